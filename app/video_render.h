// Render nodes: the last node of the video pipeline inside the program. The framework
// delivers each decoded frame to a node as to any frame input; the node hands it to the
// renderer bound to its window, to the process-wide frame listener (the shared-memory
// writer) and, for the main window's node, reports picture size changes to the main window.
//
// Frames arrive on the framework's delivery thread; the window sink runs on the thread
// that owns the window. The renderer is held by reference under the node's lock, so a
// window that unbinds while a frame is being drawn does not pull it away mid-call. The
// listener is held by reference too, and replacing it waits until deliveries to the old
// one have returned (unless the replacement comes from inside such a delivery).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "app/video_render_window.h"
#include "source/container.h"
#include "source/pins.h"
#include "source/renderer_interfaces.h"

// Receives the picture size from the main render node; may change both values, and the
// node keeps the changed values as the size it knows.
class video_render_sink {
public:
    virtual void on_video_size(int32_t& width, int32_t& height) = 0;

protected:
    ~video_render_sink() = default;
};

// The process-wide frame listener: reference counted by its implementer.
class video_render_content_sink {
public:
    virtual int32_t add_ref() = 0;
    virtual int32_t release() = 0;
    virtual void on_render_start() = 0;
    virtual void on_render_stop() = 0;
    virtual void on_window_changed() = 0;
    virtual void on_video_frame(Corvane::IContainer* frame) = 0;

protected:
    virtual ~video_render_content_sink() = default;
};

class video_render : public Corvane::IVideoInput,
                     public Corvane::IVideoInputQuery,
                     public video_render_window_sink {
public:
    explicit video_render(video_render_sink* size_sink = nullptr) : size_sink_(size_sink) {}
    virtual ~video_render();
    video_render(const video_render&) = delete;
    video_render& operator=(const video_render&) = delete;

    // The node is not reference counted: its holder owns it, and AddRef and Release answer 1.
    int32_t QueryInterface(const Corvane::TVNGUID& iid, void** out) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    int32_t Deliver(Corvane::IContainer* frame) override { return ReceiveVideoFrame(frame); }
    // Both words preset to 0xFFFFFFFF; the renderer's own hint when it answers one, with 0
    // words reported as 0xFFFFFFFF. Always 0.
    int32_t QueryInputHint(uint32_t hint[2]) override;

    // The renderer's result for the frame, or 0 without a renderer.
    int32_t ReceiveVideoFrame(Corvane::IContainer* frame);

    // Makes a renderer on `window` (opaque black background, aspect fit); true when it also
    // answers for window events. False for no window or no renderer.
    bool bind_window(os::ui::window_handle window);
    bool unbind_window();  // true
    bool bound() const;

    bool on_paint(os::ui::window_handle window) override;
    void on_size(int32_t width, int32_t height) override;
    void on_display_change() override;

    // Drops the renderer's picture and repaints the empty view.
    void clear_picture();
    // Forgets the known picture size, so that the next frame reports its size again.
    void reset_known_size();
    int32_t known_width() const { return known_width_.load(std::memory_order_relaxed); }
    int32_t known_height() const { return known_height_.load(std::memory_order_relaxed); }

    // The process-wide rendering state shared by every node.
    static bool rendering_active();

protected:
    static void set_rendering_active(bool on);

private:
    Corvane::IVideoRenderer* renderer(Corvane::IVideoRendererWin** win = nullptr) const;  // with a reference

    mutable std::mutex lock_;
    Corvane::IVideoRenderer* renderer_ = nullptr;
    Corvane::IVideoRendererWin* renderer_win_ = nullptr;
    std::atomic<int32_t> known_width_{0};
    std::atomic<int32_t> known_height_{0};
    video_render_sink* size_sink_;
};

class main_video_render final : public video_render {
public:
    explicit main_video_render(video_render_sink* size_sink) : video_render(size_sink) {}

    // Rendering becomes active (or inactive) and the listener hears of it.
    void start_rendering();
    void stop_rendering();
    void window_changed();

    // Replaces the process-wide frame listener (null: none). Returns once every delivery to
    // an earlier listener has returned; from inside a delivery it returns at once.
    static void set_frame_listener(video_render_content_sink* listener);
};
