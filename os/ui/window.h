// A window on the calling thread's message loop, over an X window.
//
// A class derives from `window` and overrides on_message; messages are numbered as in
// message_loop.h. What the window is maps onto X conventions: the class name is WM_CLASS,
// the title WM_NAME and _NET_WM_NAME, a popup has no decorations (_MOTIF_WM_HINTS), a
// topmost window asks for _NET_WM_STATE_ABOVE, a tool window is a utility window that
// skips the task bar, a layered window is a 32-bit ARGB window with premultiplied pixels,
// a click-through window has an empty input shape, the owner is WM_TRANSIENT_FOR, and
// window properties are 32-bit CARDINAL X properties that other clients can read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "os/ui/geometry.h"
#include "os/ui/message_loop.h"

namespace os::ui {

class canvas;
class image;

namespace style {
inline constexpr uint32_t popup = 1u << 0;    // no frame or title bar
inline constexpr uint32_t child = 1u << 1;    // inside the parent's client area
inline constexpr uint32_t caption = 1u << 2;  // a framed window with a title bar
inline constexpr uint32_t layered = 1u << 3;  // 32-bit ARGB
inline constexpr uint32_t topmost = 1u << 4;
inline constexpr uint32_t tool = 1u << 5;
inline constexpr uint32_t click_through = 1u << 6;
inline constexpr uint32_t double_clicks = 1u << 7;  // two quick presses give wm::left_button_double_click
}  // namespace style

struct create_params {
    std::string class_name;
    std::string title;
    uint32_t styles = 0;
    rect bounds;               // screen coordinates, or the parent's client area
    window_handle owner = 0;   // a top-level window that owns this one
    window_handle parent = 0;  // with style::child
};

class window {
public:
    window();
    virtual ~window();  // destroys the X window when still open (on its thread)
    window(const window&) = delete;
    window& operator=(const window&) = delete;

    // On a thread with a message loop. The handler sees wm::create before the window is
    // shown; a result of -1 destroys it again and create answers false.
    bool create(const create_params& params);
    void destroy();  // wm::destroy, then the X window goes; no-op when not open

    window_handle handle() const { return handle_; }
    bool is_window() const { return handle_ != 0; }
    message_loop* loop() const { return loop_; }

    // wm::show_window runs before the window appears or after it went.
    bool show(bool visible);
    bool is_visible() const { return visible_; }

    rect window_rect() const;  // screen coordinates of the whole window
    size client_size() const;
    bool move(int32_t x, int32_t y);
    bool move_resize(const rect& r);
    bool resize(int32_t width, int32_t height);
    // Centres the window on `owner` when it is given and visible, else on the work area of
    // the monitor it is on, and keeps it inside that work area.
    bool center(window_handle owner = 0);

    void invalidate();  // a wm::paint follows once the queue is empty
    // Paints now when the window waits for a paint; the pixels are on the server when
    // this returns.
    void update();
    // Inside the wm::paint handler: a canvas over the client area, shown when the handler
    // returns. Null outside a paint.
    canvas* paint_canvas();

    bool set_title(std::string_view utf8);
    std::string title() const;

    bool set_property(std::string_view name, uint32_t value);
    bool get_property(std::string_view name, uint32_t* value) const;
    bool remove_property(std::string_view name);

    bool set_icons(const image* big, const image* small);
    // Keeps the window above others (_NET_WM_STATE_ABOVE), or lets it go back among them.
    bool set_topmost(bool on);
    // Raises the window and asks the desktop to give it the input focus.
    bool activate();
    // Whole-window alpha (255 opaque), for a compositing manager to apply.
    bool set_opacity(uint8_t alpha);
    // Shows `content` (premultiplied) as the window's whole surface: the window takes its
    // size, and the same pixels come back after exposure without a wm::paint.
    bool update_layered(const image& content);

    bool capture_mouse(bool on);

    bool set_timer(uint32_t id, uint32_t interval_ms);
    bool kill_timer(uint32_t id);

    // Sends `id` to this window now (same thread).
    intptr_t send(uint32_t id, uintptr_t wparam = 0, intptr_t lparam = 0);

protected:
    virtual intptr_t on_message(uint32_t id, uintptr_t wparam, intptr_t lparam);
    // Default processing: wm::close destroys the window; everything else answers 0.
    intptr_t default_message(uint32_t id, uintptr_t wparam, intptr_t lparam);

private:
    friend class message_loop;
    friend struct loop_access;
    intptr_t dispatch(uint32_t id, uintptr_t wparam, intptr_t lparam);
    void paint_now();
    void on_configure(int32_t x, int32_t y, int32_t width, int32_t height);

    message_loop* loop_ = nullptr;
    window_handle handle_ = 0;
    uint32_t styles_ = 0;
    bool visible_ = false;
    bool destroying_ = false;
    rect geometry_;  // as last configured
    struct paint_state;
    std::unique_ptr<paint_state> paint_;
};

// The first top-level window of the display whose WM_CLASS is `class_name` and, when
// `title` is not empty, whose title is `title`; 0 when there is none. Any thread.
window_handle find_window(std::string_view class_name, std::string_view title = {});

}  // namespace os::ui
