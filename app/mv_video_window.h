// One extra render window: an "aux air render" popup at a screen rectangle the meeting
// client chose, with a render node of its own that is announced to the receiver when the
// window is marked shown. The popup is owned by the meeting client's main window when
// that exists and lets every click through to whatever lies beneath.
//
// All operations run on the thread that creates the popup (the video window controller
// thread), except set_topmost, which may come from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "app/video_render.h"
#include "app/video_render_window.h"

// A rectangle as the meeting client sends it; `extra` is kept with it and not read here.
struct mv_rect_record {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t extra = 0;
};

class if_video_window {
public:
    virtual ~if_video_window() = default;

    virtual bool create_popup(const mv_rect_record& r, bool topmost) = 0;
    virtual bool move_popup(const mv_rect_record& r) = 0;  // false without a popup
    // The render node, made and bound to the popup on first call (kept even when binding
    // fails); null when it cannot be made.
    virtual video_render* open_render() = 0;
    virtual bool release_render() = 0;  // unbinds and deletes the node; true
    virtual video_render* current_render() = 0;
    // Announces the window shown (event 6) or hidden (7) and marks it so; the result is
    // whether the announcement was taken. False without a render node.
    virtual bool set_shown(bool show) = 0;
    virtual bool is_shown() = 0;
    virtual void set_topmost(bool on) = 0;
    // Hiding answers whether it was visible; showing answers true only when it already was
    // (and then brings it to the front).
    virtual bool show_popup(bool show) = 0;
    virtual bool destroy_popup() = 0;  // true without a popup
    virtual os::ui::window_handle popup_handle() = 0;
};

// The render-node half of a render window.
class mv_video_window_base : public if_video_window {
public:
    ~mv_video_window_base() override;

    video_render* open_render() override;
    bool release_render() override;
    video_render* current_render() override { return render_.get(); }
    bool set_shown(bool show) override;
    bool is_shown() override { return shown_; }

protected:
    std::unique_ptr<video_render> render_;
    bool shown_ = false;
};

class mv_video_window final : public mv_video_window_base, public video_render_window_sink {
public:
    static constexpr const char* kTitle = "aux air render";
    // The meeting client's window that owns the popups.
    static constexpr const char* kOwnerClass = "QuarloFTEWndClass";
    static constexpr const char* kOwnerTitle = "VEXO Video Meetings";

    mv_video_window();
    ~mv_video_window() override;

    bool create_popup(const mv_rect_record& r, bool topmost) override;
    bool move_popup(const mv_rect_record& r) override;
    void set_topmost(bool on) override;
    bool show_popup(bool show) override;
    bool destroy_popup() override;
    os::ui::window_handle popup_handle() override;

    bool on_paint(os::ui::window_handle window) override;
    void on_size(int32_t width, int32_t height) override;
    void on_display_change() override {}

private:
    std::unique_ptr<video_render_window> popup_;
};
