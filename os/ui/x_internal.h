// Shared inside the window layer only: the loop's state and small Xlib helpers.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "os/ui/message_loop.h"
#include "os/ui/window.h"

namespace os::ui {

// A send waiting on another thread's loop.
struct sent_message {
    message msg;
    intptr_t result = 0;
    bool handled = false;
    int done_fd = -1;  // an eventfd the loop rings once the message is handled or dropped
};

struct posted_item {
    message msg;
    std::function<void()> task;  // set for post_task; msg is unused then
    std::function<void(window&)> window_task;
};

struct loop_timer {
    window_handle window;
    uint32_t id;
    uint32_t interval_ms;
    uint64_t due_ms;
};

struct message_loop::state {
    Display* display = nullptr;
    int wake_fd = -1;
    std::thread::id thread;

    std::mutex mutex;  // guards the queues and accepting_sends
    std::deque<posted_item> posted;
    std::deque<sent_message*> sent;
    bool accepting_sends = false;

    filter_fn filter;
    clock_fn clock;
    std::vector<loop_timer> timers;
    std::unordered_map<window_handle, window*> windows;  // loop thread only
    std::vector<window_handle> dirty;                    // windows waiting for wm::paint
    // Descriptors the loop polls besides its own, each with what it calls (loop thread only).
    std::vector<std::pair<int, std::function<void()>>> watched;
    bool quit_requested = false;
    int exit_code = 0;
    // Set by whichever thread's Xlib call found the connection broken; the loop then ends.
    std::atomic<bool> connection_lost{false};
    bool display_awake_held = false;

    // Double clicks: the last button press.
    window_handle last_press_window = 0;
    unsigned last_press_button = 0;
    Time last_press_time = 0;
    int last_press_x = 0, last_press_y = 0;

    Atom wm_protocols = 0, wm_delete_window = 0, external_message = 0;
    int randr_event_base = -1;  // -1 without the RandR extension
};

// The one error handler of the layer records the last X error code per thread instead
// of ending the process, so that a call on a window another client destroyed fails softly.
// A broken connection (the server went away, or killed this client) does not end the
// process either: Xlib's default would call exit() from whatever thread noticed, running
// the process's teardown under threads that are still working. The connection's calls do
// nothing from then on, and a loop on it ends (see message_loop::run).
void install_x_error_handler();
// XOpenDisplay, tried again for a while when the server is too busy to accept at once.
// The connection survives its own loss, as above.
Display* open_display(const char* name);
int take_x_error();  // the code recorded since the last take, 0 for none

// A display for a one-off query: the calling thread's loop connection, else a connection
// of its own that closes with the object.
class scoped_display {
public:
    scoped_display();
    ~scoped_display();
    scoped_display(const scoped_display&) = delete;
    scoped_display& operator=(const scoped_display&) = delete;
    Display* get() const { return display_; }

private:
    Display* display_ = nullptr;
    bool owned_ = false;
};

// Window registry shared by all loops: which loop and thread own a window handle, and what
// the handle-level queries answer (kept up to date by the window on its thread).
void register_window(window_handle handle, message_loop* loop, size client);
void unregister_window(window_handle handle);
void note_window_client(window_handle handle, size client);
void note_window_visible(window_handle handle, bool visible);

struct loop_access {
    static message_loop::state& of(message_loop* loop) { return *loop->s_; }
    static intptr_t dispatch(window& w, uint32_t id, uintptr_t wp, intptr_t lp) {
        return w.dispatch(id, wp, lp);
    }
    static void paint(window& w) { w.paint_now(); }
    static void configure(window& w, int32_t x, int32_t y, int32_t width, int32_t height) {
        w.on_configure(x, y, width, height);
    }
};

}  // namespace os::ui
