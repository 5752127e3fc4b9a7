// The receiver's one top-level window. It shows the mirrored picture in its child
// "air render", a band of media texts under the picture while audio metadata is known,
// and owns the instruction window, the pairing-code window, the message dialog and the
// controller of the extra render windows.
//
// The application core drives it through if_main_window from its own threads. Those calls
// reach the window only through messages: posted (show, hide, texts), or sent and waited
// for when the caller needs the window's answer. The meeting client, in another process,
// may send it messages 1034 to 1039 (see CMainDlg) and reads two of its properties:
// "Miravon" (1 while the window exists) and "Miravon-Close" (1 once the user closed it in
// client mode).
//
// The process runs in client mode (the meeting client drives the core) or standalone mode
// (the window embeds its own core); closing the window hides it in client mode and ends
// the message loop in standalone mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/if_miravon.h"
#include "app/instruction_window.h"
#include "app/message_dlg.h"
#include "app/mv_video_window_controller.h"
#include "app/password_window.h"
#include "app/video_render.h"
#include "app/video_render_window.h"
#include "os/ui/window.h"

// Three optional UTF-8 texts of the playing audio (null or empty: keep the line as it is).
struct mv_media_info {
    const char* first = nullptr;
    const char* second = nullptr;
    const char* third = nullptr;
};

// What the main window shows: the mirrored picture or the instruction window.
enum class mv_view : int32_t {
    instruction = 1,
    picture = 2,
};

class if_main_window {
public:
    virtual Corvane::IVideoInput* get_render_node() = 0;
    virtual void set_frame_listener(video_render_content_sink* listener) = 0;
    // Session counting: true exactly on the first start and on the end that ends the last.
    virtual bool set_session_state(bool on, int32_t kind) = 0;
    virtual bool is_last_session(int32_t kind) = 0;
    virtual os::ui::window_handle get_window_handle() = 0;
    // Shows `view` (and hides the other one); false for a value that is no view.
    virtual bool show_view(mv_view view, bool activate) = 0;
    virtual bool is_visible() = 0;
    virtual bool is_window() = 0;
    virtual bool destroy_video_window(int32_t id) = 0;
    virtual bool show_video_window(int32_t id, bool show) = 0;
    virtual bool show_video_windows(int32_t id, bool show) = 0;
    virtual video_render* get_video_window_render(int32_t id) = 0;
    virtual int32_t create_video_window(const mv_rect_record& r) = 0;
    virtual bool move_video_window(int32_t id, const mv_rect_record& r) = 0;
    virtual os::ui::window_handle create_window() = 0;
    virtual bool prepare_instruction() = 0;
    virtual void set_code(const char* text, size_t length) = 0;
    virtual bool show_code_window(bool flag) = 0;
    virtual bool hide_code_window() = 0;
    virtual void set_receiver_name(const char16_t* text, size_t length) = 0;
    virtual void set_network_name(const char* utf8, size_t length) = 0;
    virtual void set_title_suffix(const char16_t* text, int32_t flag) = 0;
    virtual void set_media_info(const mv_media_info* info) = 0;
    virtual void show_message(const char16_t* text, int32_t kind) = 0;
    virtual bool update_instruction_layout() = 0;
    virtual bool set_room_rect(const os::ui::rect* r) = 0;
    virtual bool set_property(int32_t key, int32_t value) = 0;
    virtual int32_t reset_content_size() = 0;
    virtual ~if_main_window() = default;
};

// What every main window has: the main render node, the session count and the controller
// of the extra render windows.
class if_main_window_impl_base : public if_main_window {
public:
    Corvane::IVideoInput* get_render_node() override { return &main_render_; }
    void set_frame_listener(video_render_content_sink* listener) override;
    bool set_session_state(bool on, int32_t kind) override;
    bool is_last_session(int32_t kind) override;
    bool destroy_video_window(int32_t id) override { return controller_.close_window(id); }
    bool show_video_window(int32_t id, bool show) override { return controller_.show_window(id, show); }
    bool show_video_windows(int32_t id, bool show) override { return controller_.show_windows(id, show); }
    video_render* get_video_window_render(int32_t id) override { return controller_.get_window_render(id); }
    int32_t create_video_window(const mv_rect_record& r) override { return controller_.open_window(r); }
    bool move_video_window(int32_t id, const mv_rect_record& r) override {
        return controller_.move_window(id, r);
    }

    main_video_render& main_render() { return main_render_; }
    mv_video_window_controller_win& controller() { return controller_; }
    int32_t session_count() const { return session_count_.load(); }

protected:
    explicit if_main_window_impl_base(video_render_sink* size_sink) : main_render_(size_sink) {}

    main_video_render main_render_;
    std::atomic<int32_t> session_count_{0};
    std::atomic<bool> kind2_started_{false};
    std::atomic<bool> kind1_started_{false};
    mv_video_window_controller_win controller_;
};

class CMainDlg final : public os::ui::window, public if_main_window_impl_base, public video_render_sink {
public:
    static constexpr const char* kClassName = "MiravonMainWindow";
    static constexpr const char* kPropertyOpen = "Miravon";
    static constexpr const char* kPropertyClosed = "Miravon-Close";
    static constexpr const char* kDefaultTitle = "Share iPhone/iPad Screen";

    // Messages the window answers; the meeting client may send them too.
    static constexpr uint32_t kFitContent = os::ui::wm::user + 10;  // 1034: lParam width | height << 16
    static constexpr uint32_t kClose = os::ui::wm::user + 11;       // 1035: destroy, end the loop
    static constexpr uint32_t kRefit = os::ui::wm::user + 12;       // 1036: fit to the last picture
    static constexpr uint32_t kPrepare = os::ui::wm::user + 13;     // 1037: prepare the instruction view
    static constexpr uint32_t kRoomPlace = os::ui::wm::user + 14;   // 1038: place at the room rectangle
    static constexpr uint32_t kHide = os::ui::wm::user + 15;        // 1039: hide

    static constexpr int32_t kLayoutNormal = 32;
    static constexpr int32_t kLayoutRoom = 33;
    static constexpr int32_t kBandHeight = 150;
    static constexpr int32_t kMinimumHeight = 120;

    // Hit-test codes of the frameless window's surface.
    enum hit_code : int32_t {
        hit_nowhere = -2,
        hit_caption = 2,
        hit_left = 10,
        hit_right = 11,
        hit_top = 12,
        hit_top_left = 13,
        hit_top_right = 14,
        hit_bottom = 15,
        hit_bottom_left = 16,
        hit_bottom_right = 17,
    };

    CMainDlg();
    ~CMainDlg() override;

    // Standalone mode: the window embeds the core `make_core` makes (with one reference),
    // starting it when the window is created. Before create_window.
    void set_standalone(std::function<if_miravon*()> make_core);
    bool standalone() const { return static_cast<bool>(make_core_); }

    os::ui::window_handle get_window_handle() override { return handle_.load(); }
    bool show_view(mv_view view, bool activate) override;
    bool is_visible() override { return visible_.load(); }
    bool is_window() override { return handle_.load() != 0; }
    // On the thread that runs the message loop.
    os::ui::window_handle create_window() override;
    bool prepare_instruction() override;
    void set_code(const char* text, size_t length) override;
    bool show_code_window(bool flag) override;
    bool hide_code_window() override;
    void set_receiver_name(const char16_t* text, size_t length) override;
    void set_network_name(const char* utf8, size_t length) override;
    void set_title_suffix(const char16_t* text, int32_t flag) override;
    void set_media_info(const mv_media_info* info) override;
    void show_message(const char16_t* text, int32_t kind) override;
    bool update_instruction_layout() override;
    bool set_room_rect(const os::ui::rect* r) override;
    bool set_property(int32_t key, int32_t value) override;
    int32_t reset_content_size() override;

    void on_video_size(int32_t& width, int32_t& height) override;

    // What the window holds now, for the program's own checks.
    int32_t layout_mode() const { return layout_mode_.load(); }
    int32_t band_height() const { return band_height_.load(); }
    int32_t media_text_width() const { return media_text_width_.load(); }
    os::ui::size picture_area() const;
    std::u16string media_line(int line) const;  // 1 to 3, as drawn from the top
    float aspect_ratio() const { return aspect_; }
    int32_t hit_test(int32_t x, int32_t y) const;  // screen coordinates
    video_render_window& picture_window() { return picture_; }
    instruction_window& instruction() { return instruction_; }
    password_window& code_window() { return password_; }
    CMessageDlg& message_dialog() { return message_; }
    if_miravon* embedded_core() const { return core_; }

    // The layout arithmetic, on its own.
    // Fit to content: the window size for a picture of `width` × `height` on `work`, or the
    // current size unchanged. Also gives the aspect ratio of the picture's window.
    static os::ui::size fit_size(int32_t width, int32_t height, const os::ui::rect& work, float* aspect);
    // Interactive sizing: keeps the aspect ratio and the minimum size; the edge that stays
    // is the one the current rectangle shares with the sizing one.
    static os::ui::rect constrain_sizing(os::ui::rect sizing, const os::ui::rect& current, float aspect);
    // The regions of the window's surface by hit-test code, for a border of `border` pixels.
    static std::map<int32_t, os::ui::rect> hit_regions(const os::ui::rect& window, int32_t border);

protected:
    intptr_t on_message(uint32_t id, uintptr_t wparam, intptr_t lparam) override;

private:
    static constexpr uint32_t kRunTask = 0x8001;  // lParam: a std::function<void()>*; ours only

    // Runs `fn` on the window's thread and waits for it (directly when already there).
    bool run_on_window(const std::function<void()>& fn);
    void post_to_window(std::function<void(CMainDlg&)> fn);

    intptr_t on_create();
    void on_destroy();
    void on_close();
    void fit_content(int32_t width, int32_t height);
    void place_in_room();
    void layout_picture(int32_t width, int32_t height);
    void paint_band();
    void apply_media_info();
    int32_t measure_media_text();
    void rebuild_hit_regions();
    void mouse_down(int32_t x, int32_t y);
    void mouse_move();
    void mouse_up();
    void repaint_instruction();

    CMessageDlg message_;
    // Dragging: the cursor's offset from the window's corner, or the edge being moved.
    int32_t drag_x_ = 0, drag_y_ = 0;
    bool dragging_ = false;
    int32_t sizing_edge_ = 0;
    std::function<if_miravon*()> make_core_;
    if_miravon* core_ = nullptr;
    video_render_window picture_;
    instruction_window instruction_;
    password_window password_;
    mutable std::mutex room_lock_;
    os::ui::rect room_;
    os::ui::size picture_area_;
    std::atomic<int32_t> media_text_width_{0};
    std::atomic<int32_t> band_height_{0};
    std::atomic<int32_t> layout_mode_{kLayoutNormal};
    bool title_suffixed_ = false;
    bool room_mode_ = false;
    mutable std::mutex media_lock_;
    std::u16string media_lines_[3];
    std::map<int32_t, os::ui::rect> hit_regions_;
    int32_t border_;
    os::ui::rect window_rect_;
    float aspect_ = 1.0f;
    std::atomic<os::ui::window_handle> handle_{0};
    std::atomic<bool> visible_{false};
};

// The process's main window, made on first use.
CMainDlg& get_main_window();
