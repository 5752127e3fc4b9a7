// One X connection and one message loop per UI thread.
//
// Windows belong to the thread that created them and their handlers run only there. Other
// threads reach a window by its handle: post_message queues a message, send_message waits
// until the window's thread has handled it (and keeps handling messages sent to its own
// windows while it waits, so two UI threads that send to each other do not lock up).
//
// The loop waits in poll() on the X connection, on an eventfd that every post rings and on
// the descriptors it was asked to watch.
// Timers run from the same wait, against a clock that tests can replace. Messages that
// another process sends to one of our windows arrive as X client messages of type
// "MIRAVON_MESSAGE" carrying {message, wParam, lParam} (format 32); only application
// messages (wm::user to wm::app_last) are accepted that way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "os/ui/geometry.h"

namespace os::ui {

// The X window id of a window; 0 is no window. Stable for the window's lifetime and
// meaningful to other X clients of the same display.
using window_handle = unsigned long;

// Message numbers keep the values the windows of the program are written against.
namespace wm {
inline constexpr uint32_t create = 0x0001;
inline constexpr uint32_t destroy = 0x0002;
inline constexpr uint32_t move = 0x0003;  // lParam: client x | y << 16 (screen)
inline constexpr uint32_t size = 0x0005;  // lParam: client width | height << 16
inline constexpr uint32_t paint = 0x000F;
inline constexpr uint32_t close = 0x0010;
inline constexpr uint32_t quit = 0x0012;         // never dispatched: ends run()
inline constexpr uint32_t show_window = 0x0018;  // wParam: 1 shown, 0 hidden
inline constexpr uint32_t display_change = 0x007E;  // wParam: bits per pixel; lParam: width | height << 16
inline constexpr uint32_t set_focus = 0x0007;   // the window got the keyboard focus
inline constexpr uint32_t kill_focus = 0x0008;  // ...and lost it
inline constexpr uint32_t set_cursor = 0x0020;  // the pointer moved over the window: set its shape
inline constexpr uint32_t input_lang_change = 0x0051;
// Keys: wParam the virtual key (vk_*, letters and digits as their upper-case character);
// lParam repeat count 1 | scan code << 16, bit 30 on a release, bit 31 on a release.
inline constexpr uint32_t key_down = 0x0100;
inline constexpr uint32_t key_up = 0x0101;
inline constexpr uint32_t char_input = 0x0102;  // after key_down: wParam the UTF-16 unit typed
inline constexpr uint32_t sys_key_down = 0x0104;  // a key with Alt held
inline constexpr uint32_t sys_key_up = 0x0105;
inline constexpr uint32_t command = 0x0111;      // wParam: low word the control id
inline constexpr uint32_t timer = 0x0113;        // wParam: timer id
// Mouse: lParam client x | y << 16 (16-bit signed), wParam the mk_* state after the event.
inline constexpr uint32_t mouse_move = 0x0200;
inline constexpr uint32_t left_button_down = 0x0201;
inline constexpr uint32_t left_button_up = 0x0202;
inline constexpr uint32_t left_button_double_click = 0x0203;
inline constexpr uint32_t right_button_down = 0x0204;
inline constexpr uint32_t right_button_up = 0x0205;
inline constexpr uint32_t right_button_double_click = 0x0206;
inline constexpr uint32_t middle_button_down = 0x0207;
inline constexpr uint32_t middle_button_up = 0x0208;
inline constexpr uint32_t middle_button_double_click = 0x0209;
// Wheels: wParam high word the signed distance (120 a notch), lParam screen x | y << 16.
inline constexpr uint32_t mouse_wheel = 0x020A;
inline constexpr uint32_t x_button_down = 0x020B;  // wParam high word 1 back, 2 forward
inline constexpr uint32_t x_button_up = 0x020C;
inline constexpr uint32_t x_button_double_click = 0x020D;
inline constexpr uint32_t mouse_hwheel = 0x020E;
inline constexpr uint32_t touch = 0x0240;  // never raised here: the system has no touch input
inline constexpr uint32_t user = 0x0400;
inline constexpr uint32_t app_last = 0x7FFF;
}  // namespace wm

inline constexpr uintptr_t vk_back = 0x08;
inline constexpr uintptr_t vk_tab = 0x09;
inline constexpr uintptr_t vk_return = 0x0D;
inline constexpr uintptr_t vk_shift = 0x10;
inline constexpr uintptr_t vk_control = 0x11;
inline constexpr uintptr_t vk_menu = 0x12;  // Alt
inline constexpr uintptr_t vk_escape = 0x1B;
inline constexpr uintptr_t vk_space = 0x20;
inline constexpr uintptr_t vk_left = 0x25;  // then up, right, down
inline constexpr uintptr_t vk_delete = 0x2E;
inline constexpr uintptr_t vk_f1 = 0x70;  // to F12 at 0x7B

// Mouse-message wParam state bits.
inline constexpr uintptr_t mk_lbutton = 0x01;
inline constexpr uintptr_t mk_rbutton = 0x02;
inline constexpr uintptr_t mk_shift = 0x04;
inline constexpr uintptr_t mk_control = 0x08;
inline constexpr uintptr_t mk_mbutton = 0x10;

// Low and high 16-bit halves of a packed lParam, sign-extended as coordinates are.
inline int32_t lparam_x(intptr_t lp) {
    return static_cast<int16_t>(lp & 0xFFFF);
}
inline int32_t lparam_y(intptr_t lp) {
    return static_cast<int16_t>((lp >> 16) & 0xFFFF);
}
inline intptr_t make_lparam(int32_t low, int32_t high) {
    return static_cast<intptr_t>(static_cast<uint32_t>((low & 0xFFFF) | ((high & 0xFFFF) << 16)));
}

struct message {
    window_handle window = 0;  // 0 for a thread message
    uint32_t id = 0;
    uintptr_t wparam = 0;
    intptr_t lparam = 0;
};

class window;

class message_loop {
public:
    // The loop's time source in milliseconds; timers fire when it reaches their due time.
    using clock_fn = std::function<uint64_t()>;
    // Sees every posted message and every input message before dispatch; true consumes it.
    using filter_fn = std::function<bool(const message&)>;

    message_loop();
    ~message_loop();  // destroys the windows still open on it; pending sends fail
    message_loop(const message_loop&) = delete;
    message_loop& operator=(const message_loop&) = delete;

    // Connects to the X display (null: $DISPLAY) and makes this the calling thread's loop.
    // False when the display cannot be opened or the thread already has a loop.
    bool open(const char* display_name = nullptr);
    static message_loop* current();  // the calling thread's loop, or null

    // Runs until quit() is handled; answers its exit code. When the X connection breaks
    // (the server ends, or kills this client) the loop ends at once, answering
    // kConnectionLost; the windows' calls do nothing from then on.
    static constexpr int kConnectionLost = -2;
    int run();
    void quit(int exit_code);  // any thread

    // Thread messages (window 0) go to the filter only. Any thread.
    bool post(uint32_t id, uintptr_t wparam, intptr_t lparam);
    // Runs `task` on the loop's thread between messages. Any thread.
    bool post_task(std::function<void()> task);

    void set_filter(filter_fn filter);
    void set_clock(clock_fn clock);
    void wake();  // re-evaluates timers now, e.g. after a test clock moved. Any thread.

    // Calls `on_readable` on the loop's thread each time `fd` polls readable (or hung up)
    // while the loop runs, until unwatch(fd): the callback takes what made it readable, or
    // unwatches. Loop thread only; false for a negative descriptor or one watched already.
    bool watch(int fd, std::function<void()> on_readable);
    bool unwatch(int fd);

    // Periodic window timers, replaced when the id is set again. Loop thread only.
    bool set_timer(window_handle window, uint32_t id, uint32_t interval_ms);
    bool kill_timer(window_handle window, uint32_t id);
    bool has_timer(window_handle window, uint32_t id, uint32_t* interval_ms = nullptr) const;

    // Keeps the display from blanking while `on` (the screen saver extension's suspend,
    // held once per loop). Loop thread only; false without the extension.
    bool keep_display_awake(bool on);
    // Resets the idle time and ends a running screen saver. Answers whether one ran.
    bool wake_display();
    bool screen_saver_active();

    // The X connection (a Display*), for the window and screen code of this layer.
    void* native_display() const;

    struct state;

private:
    friend class window;
    friend struct loop_access;
    std::unique_ptr<state> s_;
};

// Any thread. False when the window does not exist (or its loop stopped pumping).
bool post_message(window_handle window, uint32_t id, uintptr_t wparam, intptr_t lparam);
// Handles the message on the window's thread and waits for it; the handler's result goes
// to `result`. On the window's own thread the handler is called directly.
bool send_message(window_handle window, uint32_t id, uintptr_t wparam, intptr_t lparam,
                  intptr_t* result = nullptr);
// Direct call on the window's own thread, a post from any other.
bool send_notify_message(window_handle window, uint32_t id, uintptr_t wparam, intptr_t lparam);
// Runs `task` with the window on its thread, unless the window is gone by then.
bool post_window_task(window_handle target, std::function<void(window&)> task);

// Handle-level questions about a window of this process, from any thread; a handle that is
// not (or no longer) one of our windows answers false, or the empty thread id.
bool window_alive(window_handle window);
std::thread::id window_thread(window_handle window);  // the thread whose loop owns it
bool window_client_rect(window_handle window, rect* out);  // (0, 0, width, height)
bool window_visible(window_handle window);                 // shown by its owner
// A wm::paint follows on the window's thread once its queue is empty.
bool invalidate_window(window_handle window);
// Whether the window is shown and so are its ancestors (the X map state "viewable"); false
// for a window that does not exist.
bool is_window_visible(window_handle window);

// Disabled windows get no keyboard or mouse input; windows start enabled. Any thread.
bool enable_window(window_handle window, bool enabled);
bool is_window_enabled(window_handle window);  // false for a window that is not ours
// The keyboard focus of the display: set_focus_window gives it to a viewable window (the
// window hears wm::set_focus, the one that had it wm::kill_focus); focused_window answers
// the window holding it (any client's), 0 for none. Any thread.
bool set_focus_window(window_handle window);
window_handle focused_window();
// The time (milliseconds, wrapping) and the pointer's screen position (x | y << 16, each a
// signed 16-bit half) of the input message the calling thread's loop handles or handled
// last; a posted message takes its time of posting and keeps the last position.
uint32_t message_time();
uint32_t message_pos();
// What the system puts in a message's extra information: here always 0, as no pen or touch
// device marks its mouse messages.
uintptr_t message_extra_info();

// What another process does to reach one of our windows: an X client message of type
// "MIRAVON_MESSAGE" to `window` on `display` (a Display*). Used by tools and tests.
bool send_external_message(void* display, window_handle window, uint32_t id, uint32_t wparam,
                           uint32_t lparam);

}  // namespace os::ui
