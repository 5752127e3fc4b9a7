/*
 * Runs an event loop per thread over an X11 connection, turning X events, due timers, posted items
 * and sends from other threads into numbered messages for windows. Other threads find a loop
 * through a process-wide table of window handles, append to its queues under its mutex, and write
 * to an eventfd that ends its poll. A loop has to be opened on the thread that will run it. When a
 * run ends, waiting sends are failed so that their senders wake, while posted items stay queued
 * for a later run.
 */
#include "os/ui/message_loop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "os/ui/window.h"
#include "os/ui/x_internal.h"

namespace os::ui {

namespace {

// Set by open and cleared when the loop is destroyed on the same thread. A second open on this
// thread fails while it is set.
thread_local message_loop* t_current = nullptr;
// Latest error code the X error handler saw on this thread, or 0. Kept per thread so that one
// thread's failed request is not taken for another's.
thread_local int t_last_x_error = 0;
// The input message the thread's loop handles or handled last.
thread_local uint32_t t_message_time = 0;
// Root coordinates packed by make_lparam. Posted messages refresh the time above but not this, so
// it keeps the position of the last button, motion or key event.
thread_local uint32_t t_message_pos = 0;

// What any thread may ask about a window without reaching its loop's state.
struct window_entry {
    // Followed to the loop's queues with the registry mutex held, which keeps the window
    // registered in the meantime.
    message_loop* loop = nullptr;
    std::thread::id thread;
    // Copy kept up to date by note_window_client, so other threads can read the size without a
    // server round trip.
    size client;
    bool visible = false;
    // Tested by dispatch_input for input and cursor messages. Posted and sent messages reach a
    // disabled window all the same.
    bool enabled = true;
};

// Where both locks are needed, this one is taken first and the loop's own mutex second. Taking
// them the other way round anywhere could deadlock.
std::mutex g_registry_mutex;
// Callers hold g_registry_mutex for as long as they use the map or an iterator into it.
std::unordered_map<window_handle, window_entry>& registry() {
    static std::unordered_map<window_handle, window_entry> windows;
    return windows;
}

// Unaffected by changes to the wall clock, so timers do not jump. For example, 12 s and 345678901
// ns give 12345.
uint64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Returning lets the program go on after a failed request; Xlib's default handler would end the
// process. The code waits for take_x_error.
int record_x_error(Display*, XErrorEvent* e) {
    t_last_x_error = e->error_code;
    return 0;
}

// Adds one to an eventfd's counter. Several rings before a read merge into one wake-up, so the
// reader must look through its whole queue. A write interrupted by a signal is repeated.
void ring(int fd) {
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Xlib's own I/O error handler prints and calls exit(); this one only prints. Xlib then
// marks the connection dead, and calls the connection's exit handler below.
int note_broken_connection(Display* display) {
    std::fprintf(stderr, "X connection to %s lost\n", DisplayString(display));
    return 0;
}

// A connection that no loop runs on: nothing to end.
void ignore_lost_connection(Display*, void*) {}

// The connection of a loop: the loop ends, wherever the loss was noticed.
void end_loop_on_lost_connection(Display*, void* loop_state) {
    auto* s = static_cast<message_loop::state*>(loop_state);
    // The flag is stored before the ring, so a loop woken from poll finds it set when it tests its
    // condition.
    s->connection_lost.store(true);
    if (s->wake_fd >= 0) ring(s->wake_fd);
}

// One successful read returns the whole count and resets it to zero, however many rings came
// before. The descriptor is non-blocking, so an empty counter ends the loop with an error instead
// of hanging.
void drain(int fd) {
    uint64_t value;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// Completes a send that will not be handled.
void drop(sent_message* s) {
    s->handled = false;
    // The item lives on the stack of a sender blocked on this descriptor and may vanish once it
    // rings, so nothing may touch it afterwards.
    ring(s->done_fd);
}

constexpr Time kDoubleClickMs = 500;
constexpr int kDoubleClickSlop = 4;

// Relies on the keyboard and mouse message numbers each forming one unbroken range, ends included.
bool is_input_message(uint32_t id) {
    return (id >= wm::key_down && id <= wm::sys_key_up) || (id >= wm::mouse_move && id <= wm::mouse_hwheel);
}

// The virtual key of a key symbol; 0 for keys the program has no code for.
uintptr_t virtual_key(KeySym sym) {
    // Both letter cases give the upper-case code: XK_c and XK_C both become 'A' + 2, which is 'C'.
    if (sym >= XK_a && sym <= XK_z) return 'A' + (sym - XK_a);
    if (sym >= XK_A && sym <= XK_Z) return 'A' + (sym - XK_A);
    if (sym >= XK_0 && sym <= XK_9) return '0' + (sym - XK_0);
    if (sym >= XK_F1 && sym <= XK_F12) return vk_f1 + (sym - XK_F1);
    switch (sym) {
        case XK_BackSpace: return vk_back;
        case XK_Tab: return vk_tab;
        case XK_Return:
        case XK_KP_Enter: return vk_return;
        case XK_Shift_L:
        case XK_Shift_R: return vk_shift;
        case XK_Control_L:
        case XK_Control_R: return vk_control;
        case XK_Alt_L:
        case XK_Alt_R: return vk_menu;
        case XK_Escape: return vk_escape;
        case XK_space: return vk_space;
        case XK_Left: return vk_left;
        // The arrow codes follow one another in the order left, up, right, down.
        case XK_Up: return vk_left + 1;
        case XK_Right: return vk_left + 2;
        case XK_Down: return vk_left + 3;
        case XK_Delete: return vk_delete;
        default: return 0;
    }
}

// X numbers the middle button 2 and the right button 3, so the masks are not in left, right,
// middle order.
uintptr_t mouse_state(unsigned state) {
    uintptr_t mk = 0;
    if (state & Button1Mask) mk |= mk_lbutton;
    if (state & Button3Mask) mk |= mk_rbutton;
    if (state & Button2Mask) mk |= mk_mbutton;
    if (state & ShiftMask) mk |= mk_shift;
    if (state & ControlMask) mk |= mk_control;
    return mk;
}

// Called before the event is dispatched, so that a handler asking message_time or message_pos gets
// the values of the event it is handling.
void note_input(Time time, int root_x, int root_y) {
    t_message_time = static_cast<uint32_t>(time);
    t_message_pos = static_cast<uint32_t>(make_lparam(root_x, root_y));
}

}  // namespace

Display* open_display(const char* name) {
    install_x_error_handler();
    // A busy server may not have accepted earlier connections yet: its listening queue is
    // full (EAGAIN) or it dropped the connection during set-up (ECONNRESET). That passes
    // within a few seconds. Other failures say little (the library leaves errno from any
    // call it made), so they get a short second chance, unless no display is named at all.
    const char* named = name != nullptr ? name : std::getenv("DISPLAY");
    if (named == nullptr || *named == '\0') return nullptr;
    for (int attempt = 0;; ++attempt) {
        // Cleared on each attempt so that the busy test below judges this attempt and not a value
        // left by an earlier call.
        errno = 0;
        Display* d = XOpenDisplay(name);
        if (d != nullptr) {
            // Xlib's default exit handler would end the process when the connection breaks.
            // message_loop::open later puts its own handler in place of this one.
            XSetIOErrorExitHandler(d, ignore_lost_connection, nullptr);
            return d;
        }
        const bool busy = errno == EAGAIN || errno == ECONNRESET;
        if (attempt == (busy ? 250 : 25)) return nullptr;
        const timespec pause{0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void install_x_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        // XInitThreads has to come before other Xlib calls for displays to be locked between
        // threads, which is why open_display calls this function first.
        XInitThreads();
        XSetErrorHandler(record_x_error);
        XSetIOErrorHandler(note_broken_connection);
    });
}

// Reads and clears in one step. A caller that wants the outcome of one request clears old errors
// first, then syncs so that the server's answer has arrived.
int take_x_error() {
    const int e = t_last_x_error;
    t_last_x_error = 0;
    return e;
}

// On a thread with a loop this borrows the loop's connection; elsewhere it opens one of its own,
// which may fail and leave a null display for the caller to check.
scoped_display::scoped_display() {
    if (message_loop* loop = message_loop::current()) {
        display_ = static_cast<Display*>(loop->native_display());
        return;
    }
    display_ = open_display(nullptr);
    // Makes the destructor close what was opened here. A borrowed connection still belongs to the
    // loop.
    owned_ = display_ != nullptr;
}

scoped_display::~scoped_display() {
    if (owned_) XCloseDisplay(display_);
}

// Must run on the loop's thread, because the calling thread is recorded as the window's. The entry
// starts hidden and enabled, and replaces an earlier one with the same handle.
void register_window(window_handle handle, message_loop* loop, size client) {
    std::lock_guard lock(g_registry_mutex);
    registry()[handle] = {loop, std::this_thread::get_id(), client, false};
}

void note_window_client(window_handle handle, size client) {
    std::lock_guard lock(g_registry_mutex);
    // An unknown handle is ignored, so a late size change cannot bring back an entry that was
    // already removed.
    auto it = registry().find(handle);
    if (it != registry().end()) it->second.client = client;
}

void note_window_visible(window_handle handle, bool visible) {
    std::lock_guard lock(g_registry_mutex);
    auto it = registry().find(handle);
    if (it != registry().end()) it->second.visible = visible;
}

// Waits for any post or send that holds the registry lock; after that, calls naming this handle
// fail.
void unregister_window(window_handle handle) {
    std::lock_guard lock(g_registry_mutex);
    registry().erase(handle);
}

message_loop::message_loop() : s_(std::make_unique<state>()) {
    // run and set_timer call the clock without testing it, so it is set from the start.
    s_->clock = monotonic_ms;
}

message_loop::~message_loop() {
    // Windows still open go first (each one unregisters itself), then pending work fails.
    while (!s_->windows.empty()) {
        window* w = s_->windows.begin()->second;
        w->destroy();
        // If destroy left the same window at the front, it is taken out here; otherwise this loop
        // would never end.
        if (!s_->windows.empty() && s_->windows.begin()->second == w) s_->windows.erase(s_->windows.begin());
    }
    {
        std::lock_guard lock(s_->mutex);
        // Cleared under the mutex that send_message holds while queueing, so no send can slip in
        // after the queue is emptied and wait for ever.
        s_->accepting_sends = false;
        for (sent_message* s : s_->sent)
            drop(s);
        s_->sent.clear();
        s_->posted.clear();
    }
    if (s_->display_awake_held && s_->display) XScreenSaverSuspend(s_->display, False);
    if (s_->display) XCloseDisplay(s_->display);
    // Closed after the connection, since a loss noticed while closing the display still rings this
    // descriptor.
    if (s_->wake_fd >= 0) ::close(s_->wake_fd);
    if (t_current == this) t_current = nullptr;
}

// Fails if this thread already has a loop or this loop is already open. Nothing stays open on
// failure, so the call can be repeated.
bool message_loop::open(const char* display_name) {
    if (t_current != nullptr || s_->display != nullptr) return false;
    s_->display = open_display(display_name);
    if (s_->display == nullptr) return false;
    // Non-blocking so that drain returns on an empty counter, and closed on exec so that child
    // programs do not inherit it.
    s_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s_->wake_fd < 0) {
        XCloseDisplay(s_->display);
        s_->display = nullptr;
        return false;
    }
    s_->connection_lost.store(false);
    // From here a broken connection ends this loop. The handler keeps a raw pointer to the state,
    // which therefore has to outlive the display; the destructor closes the display first.
    XSetIOErrorExitHandler(s_->display, end_loop_on_lost_connection, s_.get());
    s_->thread = std::this_thread::get_id();
    s_->wm_protocols = XInternAtom(s_->display, "WM_PROTOCOLS", False);
    s_->wm_delete_window = XInternAtom(s_->display, "WM_DELETE_WINDOW", False);
    s_->external_message = XInternAtom(s_->display, "MIRAVON_MESSAGE", False);
    // Screen changes (size, rotation, monitors) reach every window as wm::display_change.
    int rr_error_base = 0;
    // Without the extension the event base becomes -1, which translate tests before comparing
    // event types.
    if (XRRQueryExtension(s_->display, &s_->randr_event_base, &rr_error_base))
        XRRSelectInput(s_->display, DefaultRootWindow(s_->display), RRScreenChangeNotifyMask);
    else
        s_->randr_event_base = -1;
    {
        std::lock_guard lock(s_->mutex);
        // Sends are accepted from now on, so one that arrives before run starts waits for it
        // instead of failing.
        s_->accepting_sends = true;
    }
    t_current = this;
    return true;
}

message_loop* message_loop::current() {
    return t_current;
}

void* message_loop::native_display() const {
    return s_->display;
}

namespace {

// Handles the sends waiting on `s`; answers whether there were any.
bool handle_sent(message_loop::state& s) {
    bool any = false;
    for (;;) {
        sent_message* item;
        {
            std::lock_guard lock(s.mutex);
            if (s.sent.empty()) return any;
            item = s.sent.front();
            // Taken off the queue before dispatch, and the lock released, because the handler may
            // itself send a message and enter this function again. The inner call must neither
            // block on the mutex nor handle this item twice.
            s.sent.pop_front();
        }
        any = true;
        // The window may have been destroyed since the send was queued. The sender is released
        // below either way.
        auto it = s.windows.find(item->msg.window);
        if (it != s.windows.end()) {
            item->result =
                loop_access::dispatch(*it->second, item->msg.id, item->msg.wparam, item->msg.lparam);
            item->handled = true;
        }
        // Last use of the item: the sender may return and end its lifetime as soon as this rings.
        ring(item->done_fd);
    }
}

bool filtered(message_loop::state& s, const message& m) {
    return s.filter && s.filter(m);
}

void dispatch_input(message_loop::state& s, window_handle handle, uint32_t id, uintptr_t wp, intptr_t lp) {
    const message m{handle, id, wp, lp};
    // The filter comes first, so it sees input for disabled windows too. The window is looked up
    // after it because a filter may destroy windows.
    if (filtered(s, m)) return;
    // Other messages, such as timers and close requests, still reach a disabled window. A handle
    // missing from the registry counts as disabled.
    if ((is_input_message(id) || id == wm::set_cursor) && !is_window_enabled(handle)) return;
    auto it = s.windows.find(handle);
    if (it != s.windows.end()) loop_access::dispatch(*it->second, id, wp, lp);
}

// Tells every window of the loop, as the desktop tells every top-level window of a new
// display mode: wParam the bits per pixel, lParam width | height << 16.
void announce_display_change(message_loop::state& s, XEvent& e) {
    // Refreshes the screen size that Xlib keeps for the connection, which would otherwise stay at
    // the old mode.
    XRRUpdateConfiguration(&e);
    const auto& change = reinterpret_cast<const XRRScreenChangeNotifyEvent&>(e);
    const uintptr_t depth = static_cast<uintptr_t>(DefaultDepth(s.display, DefaultScreen(s.display)));
    // A change to 1920 by 1080 gives 1080 * 65536 + 1920 = 70780800.
    const intptr_t lp = make_lparam(change.width, change.height);
    std::vector<window_handle> handles;
    for (const auto& [handle, w] : s.windows)
        handles.push_back(handle);
    // A handler may destroy windows: each is looked up again.
    for (window_handle handle : handles)
        dispatch_input(s, handle, wm::display_change, depth, lp);
}

void translate(message_loop::state& s, XEvent& e) {
    // Tested before the window lookup, because these events were selected on the root window,
    // which would not be found among the loop's own.
    if (s.randr_event_base >= 0 && e.type == s.randr_event_base + RRScreenChangeNotify) {
        announce_display_change(s, e);
        return;
    }
    const window_handle handle = e.xany.window;
    auto it = s.windows.find(handle);
    if (it == s.windows.end()) return;
    window& w = *it->second;
    switch (e.type) {
        case Expose:
            // The count says how many Expose events are still to follow, so the last of a series
            // marks the window. It is listed once, and run paints it after the event queue is
            // empty.
            if (e.xexpose.count == 0 && std::find(s.dirty.begin(), s.dirty.end(), handle) == s.dirty.end())
                s.dirty.push_back(handle);
            break;
        case ConfigureNotify: {
            // Synthetic events (from a window manager) carry root coordinates; real ones are
            // relative to the parent, so ask where the window is on the screen.
            int x = e.xconfigure.x, y = e.xconfigure.y;
            if (!e.xconfigure.send_event) {
                Window child;
                XTranslateCoordinates(s.display, handle, DefaultRootWindow(s.display), 0, 0, &x, &y, &child);
            }
            loop_access::configure(w, x, y, e.xconfigure.width, e.xconfigure.height);
            break;
        }
        case ButtonPress:
        case ButtonRelease: {
            const XButtonEvent& b = e.xbutton;
            note_input(b.time, b.x_root, b.y_root);
            const bool press = e.type == ButtonPress;
            const intptr_t lp = make_lparam(b.x, b.y);
            // The state is the one before the event: the button's own bit follows the event.
            uintptr_t mk = mouse_state(b.state);
            // X reports wheel movement as buttons: 4 and 5 are vertical, 6 and 7 horizontal.
            if (b.button >= Button4 && b.button <= 7) {
                if (!press) break;  // a wheel notch is a press and a release
                const int32_t delta = (b.button == Button4 || b.button == 7) ? 120 : -120;
                // The signed notch goes into the high word. The 16-bit cast keeps the sign from
                // spilling above it: -120 becomes 0xFF88, giving 0xFF880000 plus the button and
                // key bits.
                const uintptr_t wp = (static_cast<uintptr_t>(static_cast<uint16_t>(delta)) << 16) | mk;
                // Wheel messages carry root coordinates, unlike the other button messages, which
                // use coordinates within the window.
                dispatch_input(s, handle, b.button <= Button5 ? wm::mouse_wheel : wm::mouse_hwheel, wp,
                               make_lparam(b.x_root, b.y_root));
                break;
            }
            uint32_t down = 0, bit = 0;
            uintptr_t high = 0;
            switch (b.button) {
                case Button1: down = wm::left_button_down, bit = mk_lbutton; break;
                case Button2: down = wm::middle_button_down, bit = mk_mbutton; break;
                case Button3: down = wm::right_button_down, bit = mk_rbutton; break;
                // The two extra buttons share one message and are told apart by 1 or 2 in the high
                // word. They add no bit to the low word.
                case 8: down = wm::x_button_down, high = 1; break;
                case 9: down = wm::x_button_down, high = 2; break;
                default: break;
            }
            if (down == 0) break;
            mk = press ? (mk | bit) : (mk & ~bit);
            const uintptr_t wp = mk | (high << 16);
            if (!press) {
                // Relies on the message numbering: for each button, release is the press number
                // plus 1 and double click is plus 2.
                dispatch_input(s, handle, down + 1, wp, lp);
                break;
            }
            // Needs the same window and button, at most 500 ms, and at most 4 pixels on each axis.
            // A press at (10, 10) at time 1000 and another at (13, 12) at 1400 make a double
            // click; one at (15, 10) does not.
            const bool dbl = s.last_press_window == handle && s.last_press_button == b.button &&
                             b.time - s.last_press_time <= kDoubleClickMs &&
                             std::abs(b.x - s.last_press_x) <= kDoubleClickSlop &&
                             std::abs(b.y - s.last_press_y) <= kDoubleClickSlop;
            // Forgetting the window after a double click stops a third quick press from pairing
            // with the second. Three quick presses give press, double click, press.
            s.last_press_window = dbl ? 0 : handle;
            s.last_press_button = b.button;
            s.last_press_time = b.time;
            s.last_press_x = b.x;
            s.last_press_y = b.y;
            // The cursor message goes ahead of the press and names it in its high word. Its
            // handler may destroy the window, which dispatch_input allows for by looking it up
            // again.
            dispatch_input(s, handle, wm::set_cursor, handle, make_lparam(1, static_cast<int32_t>(down)));
            dispatch_input(s, handle, dbl ? down + 2 : down, wp, lp);
            break;
        }
        case MotionNotify:
            note_input(e.xmotion.time, e.xmotion.x_root, e.xmotion.y_root);
            dispatch_input(s, handle, wm::set_cursor, handle, make_lparam(1, wm::mouse_move));
            dispatch_input(s, handle, wm::mouse_move, mouse_state(e.xmotion.state),
                           make_lparam(e.xmotion.x, e.xmotion.y));
            break;
        case KeyPress:
        case KeyRelease: {
            XKeyEvent& k = e.xkey;
            note_input(k.time, k.x_root, k.y_root);
            // Index 0 asks for the unshifted symbol, so holding Shift does not change the virtual
            // key.
            const uintptr_t vk = virtual_key(XLookupKeysym(&k, 0));
            if (vk == 0) break;
            const bool press = e.type == KeyPress;
            // The state is the one before the event, so pressing Alt itself does not show in it
            // yet; hence the second test.
            const bool alt = (k.state & Mod1Mask) != 0 || vk == vk_menu;
            // Bits 0 to 15 hold a repeat count of 1 and bits 16 to 23 the key code less X's offset
            // of 8. Key code 38 gives 30, so a press is 0x001E0001; a release also sets bits 30
            // and 31, giving 0xC01E0001.
            uint32_t flags = 1u | ((k.keycode >= 8 ? k.keycode - 8 : 0u) & 0xFFu) << 16;
            if (!press) flags |= 3u << 30;
            const uint32_t id = press ? (alt ? wm::sys_key_down : wm::key_down) : (alt ? wm::sys_key_up : wm::key_up);
            dispatch_input(s, handle, id, vk, static_cast<intptr_t>(flags));
            if (press && !alt) {
                char text[8] = {};
                KeySym sym = 0;
                const int n = XLookupString(&k, text, sizeof text, &sym, nullptr);
                // Sent after the key message, and only when the key yields exactly one byte. The
                // unsigned cast keeps a character such as 0xE9 at 233 instead of a negative
                // number.
                if (n == 1) dispatch_input(s, handle, wm::char_input, static_cast<uint8_t>(text[0]), flags);
            }
            break;
        }
        case FocusIn:
        case FocusOut:
            // The pointer's own focus changes are not the window's.
            if (e.xfocus.detail == NotifyPointer || e.xfocus.detail == NotifyPointerRoot ||
                e.xfocus.detail == NotifyDetailNone)
                break;
            dispatch_input(s, handle, e.type == FocusIn ? wm::set_focus : wm::kill_focus, 0, 0);
            break;
        case ClientMessage:
            // A window manager's close request becomes an ordinary message, so the window decides
            // what to do with it.
            if (e.xclient.message_type == s.wm_protocols && e.xclient.format == 32 &&
                static_cast<Atom>(e.xclient.data.l[0]) == s.wm_delete_window) {
                dispatch_input(s, handle, wm::close, 0, 0);
            } else if (e.xclient.message_type == s.external_message && e.xclient.format == 32) {
                // Another process may drive the window with application messages only; the
                // layer's own messages (painting, timers, destruction) are not theirs to send.
                const auto id = static_cast<uint32_t>(e.xclient.data.l[0]);
                // Other numbers are dropped without an answer. The first parameter is widened as
                // unsigned and the second as signed, so 0xFFFFFFFF arrives as 4294967295 in one
                // and -1 in the other.
                if (id >= wm::user && id <= wm::app_last)
                    dispatch_input(s, handle, id, static_cast<uint32_t>(e.xclient.data.l[1]),
                                   static_cast<int32_t>(e.xclient.data.l[2]));
            }
            break;
        default:
            break;
    }
}

// Calls the watchers whose descriptors polled ready; a callback may change the list.
void call_watchers(message_loop::state& s, std::span<const pollfd> ready) {
    for (const pollfd& p : ready) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Looked up again for each result, so a watcher removed by an earlier callback in the same
        // round is skipped.
        const auto it =
            std::find_if(s.watched.begin(), s.watched.end(), [&](const auto& w) { return w.first == p.fd; });
        if (it == s.watched.end()) continue;
        // Calls a copy, because a callback that unwatches its own descriptor would otherwise
        // destroy the function while it runs.
        const std::function<void()> call = it->second;
        call();
    }
}

}  // namespace

// Each pass takes sends, due timers, posted items, X events and painting in that order, then polls
// when none is left. Handling sends, posted items, events or painting starts a new pass, so sends
// never wait behind a long backlog of other kinds. Returns -1 if the loop is not open or the
// thread is not the one that opened it.
int message_loop::run() {
    state& s = *s_;
    if (s.display == nullptr || std::this_thread::get_id() != s.thread) return -1;
    {
        std::lock_guard lock(s.mutex);
        // The end of an earlier run turned sends off.
        s.accepting_sends = true;
    }
    s.quit_requested = false;
    const int xfd = ConnectionNumber(s.display);
    while (!s.quit_requested && !s.connection_lost.load()) {
        if (handle_sent(s)) continue;

        // Timers are looked at on every pass, so a task posted after the clock moved runs
        // after the timers that were due by then.
        const uint64_t now = s.clock();
        std::vector<loop_timer> due;
        for (auto& t : s.timers) {
            if (t.due_ms <= now) {
                // Counted from now and not from the missed time, so a late loop fires once instead
                // of catching up. A 100 ms timer due at 1000 but seen at 1350 is next due at 1450.
                t.due_ms = now + t.interval_ms;
                // Copies are collected first, because a handler may set or kill timers and so
                // change the list being walked.
                due.push_back(t);
            }
        }
        for (const auto& t : due) {
            if (has_timer(t.window, t.id))
                dispatch_input(s, t.window, wm::timer, t.id, 0);  // unless killed meanwhile
        }

        // Posted messages: those queued now, then look again at sends and input.
        std::deque<posted_item> batch;
        {
            std::lock_guard lock(s.mutex);
            // Taking the whole queue keeps the lock short and lets handlers post without blocking.
            // What they post goes into the next batch, so a task that reposts itself cannot starve
            // the rest of the loop.
            batch.swap(s.posted);
        }
        for (auto it = batch.begin(); it != batch.end(); ++it) {
            if (s.quit_requested) {
                // What came after the quit stays queued, in order, for a later run.
                std::lock_guard lock(s.mutex);
                // Put in front, since anything posted while this batch ran is newer.
                s.posted.insert(s.posted.begin(), std::make_move_iterator(it),
                                std::make_move_iterator(batch.end()));
                break;
            }
            auto& item = *it;
            if (item.task) {
                item.task();
            } else if (item.window_task) {
                auto it = s.windows.find(item.msg.window);
                if (it != s.windows.end()) item.window_task(*it->second);
            } else if (item.msg.id == wm::quit && item.msg.window == 0) {
                // Quit travels through the queue like other items, so what was posted before it
                // has already run. It is not shown to the filter.
                s.quit_requested = true;
                s.exit_code = static_cast<int>(item.msg.wparam);
            } else if (!filtered(s, item.msg) && item.msg.window != 0) {
                // Reached by messages that name a window. Those posted with window 0 go no further
                // than the filter.
                t_message_time = static_cast<uint32_t>(monotonic_ms());
                auto it = s.windows.find(item.msg.window);
                if (it != s.windows.end())
                    loop_access::dispatch(*it->second, item.msg.id, item.msg.wparam, item.msg.lparam);
            }
        }
        if (s.quit_requested) break;
        if (!batch.empty()) continue;

        // XPending also counts events Xlib has already read into its own queue. Those would not
        // make the socket readable, so polling without this check could sleep on them.
        if (XPending(s.display) > 0) {
            while (!s.quit_requested && !s.connection_lost.load() && XPending(s.display) > 0) {
                XEvent e;
                XNextEvent(s.display, &e);
                translate(s, e);
            }
            continue;
        }

        if (!s.dirty.empty()) {
            std::vector<window_handle> dirty;
            // Swapped out first, so a window marked again during painting is painted on a later
            // pass and the list being walked does not change.
            dirty.swap(s.dirty);
            for (window_handle h : dirty) {
                auto it = s.windows.find(h);
                if (it != s.windows.end()) loop_access::paint(*it->second);
            }
            XFlush(s.display);
            continue;
        }

        // Stays -1, meaning no limit, when there are no timers; otherwise it becomes the shortest
        // wait. Timers with 40 ms and 15 ms left give 15, and an overdue one gives 0. The clock is
        // read again because handlers have used up time.
        int timeout = -1;
        const uint64_t later = s.clock();
        for (const auto& t : s.timers) {
            const uint64_t left = t.due_ms > later ? t.due_ms - later : 0;
            timeout = timeout < 0 ? static_cast<int>(std::min<uint64_t>(left, INT_MAX))
                                  : std::min(timeout, static_cast<int>(std::min<uint64_t>(left, INT_MAX)));
        }
        // Requests still in Xlib's buffer have to go out before sleeping, or the server could not
        // act on them or answer.
        XFlush(s.display);
        // The connection and the wake descriptor keep the first two places; the watchers start at
        // index 2, where call_watchers is given its part.
        std::vector<pollfd> fds = {{xfd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
        for (const auto& w : s.watched)
            fds.push_back({w.first, POLLIN, 0});
        const int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR) break;
        // Drained before the next pass looks at the queues. A ring that comes later leaves the
        // descriptor readable, so the following poll returns at once and no wake-up is lost.
        if (fds[1].revents & POLLIN) drain(s.wake_fd);
        if (fds[0].revents & (POLLHUP | POLLERR)) break;
        if (r > 0) call_watchers(s, std::span(fds).subspan(2));
    }
    // Nobody will handle sends until the next run.
    std::lock_guard lock(s.mutex);
    // Cleared under the same lock that empties the queue, so a send is either dropped here or
    // refused. Senders would otherwise block until some later run.
    s.accepting_sends = false;
    for (sent_message* item : s.sent)
        drop(item);
    s.sent.clear();
    return s.connection_lost.load() ? kConnectionLost : s.exit_code;
}

// Ends the run once the items posted earlier are done, not at once. It may be called from another
// thread, and before open, in which case the request waits in the queue.
void message_loop::quit(int exit_code) {
    std::lock_guard lock(s_->mutex);
    posted_item item;
    // A negative code survives the trip through the unsigned parameter, as run converts it back to
    // int.
    item.msg = {0, wm::quit, static_cast<uintptr_t>(exit_code), 0};
    s_->posted.push_back(std::move(item));
    if (s_->wake_fd >= 0) ring(s_->wake_fd);
}

// Queues a message for window 0, which run offers to the filter and then discards. Fails before
// the loop is open.
bool message_loop::post(uint32_t id, uintptr_t wparam, intptr_t lparam) {
    std::lock_guard lock(s_->mutex);
    if (s_->wake_fd < 0) return false;
    posted_item item;
    item.msg = {0, id, wparam, lparam};
    s_->posted.push_back(std::move(item));
    ring(s_->wake_fd);
    return true;
}

bool message_loop::post_task(std::function<void()> task) {
    // run tells the kinds of item apart by which function is set, so an empty task would be taken
    // for a message.
    if (!task) return false;
    std::lock_guard lock(s_->mutex);
    if (s_->wake_fd < 0) return false;
    posted_item item;
    item.task = std::move(task);
    s_->posted.push_back(std::move(item));
    ring(s_->wake_fd);
    return true;
}

// Limited to the loop's thread because the list has no lock. Each descriptor has at most one
// callback, and it still belongs to the caller: nothing here closes it.
bool message_loop::watch(int fd, std::function<void()> on_readable) {
    if (fd < 0 || !on_readable || std::this_thread::get_id() != s_->thread) return false;
    for (const auto& w : s_->watched)
        if (w.first == fd) return false;
    s_->watched.emplace_back(fd, std::move(on_readable));
    return true;
}

// May be called from within a watcher's callback, its own included. Answers whether the descriptor
// was being watched.
bool message_loop::unwatch(int fd) {
    if (std::this_thread::get_id() != s_->thread) return false;
    return std::erase_if(s_->watched, [fd](const auto& w) { return w.first == fd; }) != 0;
}

// A filter that returns true swallows the message; an empty one turns filtering off.
void message_loop::set_filter(filter_fn filter) {
    s_->filter = std::move(filter);
}

void message_loop::set_clock(clock_fn clock) {
    // An empty clock restores the monotonic one. Timers already set keep the due times worked out
    // with the previous clock.
    s_->clock = clock ? std::move(clock) : clock_fn(monotonic_ms);
}

// Makes a sleeping loop take another pass without queueing anything, for instance to read its
// clock again.
void message_loop::wake() {
    if (s_->wake_fd >= 0) ring(s_->wake_fd);
}

bool message_loop::set_timer(window_handle window, uint32_t id, uint32_t interval_ms) {
    if (s_->windows.find(window) == s_->windows.end()) return false;
    const uint64_t due = s_->clock() + interval_ms;
    // Setting a timer that exists restarts it with the new interval instead of adding a second
    // one, so a window and id together name one timer. An interval of 0 is due on every pass.
    for (auto& t : s_->timers) {
        if (t.window == window && t.id == id) {
            t.interval_ms = interval_ms;
            t.due_ms = due;
            return true;
        }
    }
    s_->timers.push_back({window, id, interval_ms, due});
    return true;
}

// Also stops a timer that is already due in the current pass, since run checks has_timer before it
// dispatches.
bool message_loop::kill_timer(window_handle window, uint32_t id) {
    auto& t = s_->timers;
    const auto before = t.size();
    t.erase(std::remove_if(t.begin(), t.end(),
                           [&](const loop_timer& x) { return x.window == window && x.id == id; }),
            t.end());
    return t.size() != before;
}

bool message_loop::has_timer(window_handle window, uint32_t id, uint32_t* interval_ms) const {
    for (const auto& t : s_->timers) {
        if (t.window == window && t.id == id) {
            // The interval is optional for the caller and stays untouched when there is no such
            // timer.
            if (interval_ms) *interval_ms = t.interval_ms;
            return true;
        }
    }
    return false;
}

bool message_loop::keep_display_awake(bool on) {
    int event_base, error_base;
    if (s_->display == nullptr || !XScreenSaverQueryExtension(s_->display, &event_base, &error_base))
        return false;
    // The extension counts suspensions per client; hold at most one.
    if (on != s_->display_awake_held) {
        XScreenSaverSuspend(s_->display, on ? True : False);
        s_->display_awake_held = on;
    }
    // Sends the request now, as the loop may not reach its own flush for a while.
    XFlush(s_->display);
    return true;
}

// A missing extension, a failed allocation and a failed query all answer false, the same as a
// saver that is not running.
bool message_loop::screen_saver_active() {
    int event_base, error_base;
    if (s_->display == nullptr || !XScreenSaverQueryExtension(s_->display, &event_base, &error_base))
        return false;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) return false;
    bool active = false;
    if (XScreenSaverQueryInfo(s_->display, DefaultRootWindow(s_->display), info))
        active = info->state == ScreenSaverOn;
    XFree(info);
    return active;
}

bool message_loop::wake_display() {
    if (s_->display == nullptr) return false;
    // Resetting the server's idle time is what keeps the display on; a running saver is
    // ended the same way. No input is synthesised: it would reach the focused program.
    const bool was_active = screen_saver_active();
    XResetScreenSaver(s_->display);
    if (was_active) XForceScreenSaver(s_->display, ScreenSaverReset);
    XSync(s_->display, False);
    return was_active;
}

// Holding the registry lock until the ring keeps the window registered, and so its loop alive,
// while the item is queued. True means queued, not handled: the window may be gone when run gets
// to it.
bool post_message(window_handle window, uint32_t id, uintptr_t wparam, intptr_t lparam) {
    std::lock_guard registry_lock(g_registry_mutex);
    auto it = registry().find(window);
    if (it == registry().end()) return false;
    auto& s = loop_access::of(it->second.loop);
    std::lock_guard lock(s.mutex);
    posted_item item;
    item.msg = {window, id, wparam, lparam};
    s.posted.push_back(std::move(item));
    ring(s.wake_fd);
    return true;
}

// Runs the task on the window's own thread, where its methods may be called. If the window is
// destroyed first, run drops the task silently.
bool post_window_task(window_handle target, std::function<void(window&)> task) {
    if (!task) return false;
    std::lock_guard registry_lock(g_registry_mutex);
    auto it = registry().find(target);
    if (it == registry().end()) return false;
    auto& s = loop_access::of(it->second.loop);
    std::lock_guard lock(s.mutex);
    posted_item item;
    item.msg.window = target;
    item.window_task = std::move(task);
    s.posted.push_back(std::move(item));
    ring(s.wake_fd);
    return true;
}

// Asks the server instead of the registry, so it also works for windows of other programs.
// Viewable means that the window and all its ancestors are mapped.
bool is_window_visible(window_handle window) {
    if (window == 0) return false;
    scoped_display display;
    if (display.get() == nullptr) return false;
    XWindowAttributes a{};
    const bool known = XGetWindowAttributes(display.get(), window, &a) != 0;
    take_x_error();  // a window that is gone answers BadWindow
    return known && a.map_state == IsViewable;
}

// On the window's own thread the handler is called directly. From another thread the item is
// queued on the target loop and the caller blocks until it is handled or dropped, so the item can
// stay on this stack.
bool send_message(window_handle window, uint32_t id, uintptr_t wparam, intptr_t lparam, intptr_t* result) {
    message_loop* me = message_loop::current();
    sent_message item;
    item.msg = {window, id, wparam, lparam};
    bool direct = false;
    {
        std::lock_guard registry_lock(g_registry_mutex);
        auto it = registry().find(window);
        if (it == registry().end()) return false;
        direct = it->second.loop == me;
        if (!direct) {
            // Queued under the registry lock, so the target loop cannot go away meanwhile.
            auto& s = loop_access::of(it->second.loop);
            item.done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (item.done_fd < 0) return false;
            std::lock_guard lock(s.mutex);
            if (!s.accepting_sends) {
                ::close(item.done_fd);
                return false;
            }
            s.sent.push_back(&item);
            ring(s.wake_fd);
        }
    }
    // Dispatched after the registry lock is released, because the handler may call functions here
    // that take that same non-recursive mutex.
    if (direct) {
        auto& s = loop_access::of(me);
        auto w = s.windows.find(window);
        if (w == s.windows.end()) return false;
        const intptr_t r = loop_access::dispatch(*w->second, id, wparam, lparam);
        if (result) *result = r;
        return true;
    }
    // Wait, handling what is sent to our own windows meanwhile. Posted work stays queued:
    // our loop looks at its queue again before it next waits.
    auto* own = me ? &loop_access::of(me) : nullptr;
    for (;;) {
        // Watching our own wake descriptor too keeps two loops that send to each other from
        // waiting for ever. A thread without a loop polls the first entry alone.
        pollfd fds[2] = {{item.done_fd, POLLIN, 0}, {own ? own->wake_fd : -1, POLLIN, 0}};
        const int r = ::poll(fds, own ? 2 : 1, -1);
        if (r < 0 && errno != EINTR) break;
        // Tested before our own queue, so a finished send returns without first handling more
        // incoming work.
        if (fds[0].revents & POLLIN) break;
        if (own && (fds[1].revents & POLLIN)) {
            // Without this the descriptor would stay readable and the wait would spin.
            drain(own->wake_fd);
            handle_sent(*own);
        }
    }
    ::close(item.done_fd);
    if (result) *result = item.result;
    return item.handled;
}

// For a window of another loop this queues the message and returns without waiting; for one of the
// calling thread's own the handler has finished when it returns.
bool send_notify_message(window_handle window, uint32_t id, uintptr_t wparam, intptr_t lparam) {
    {
        std::lock_guard registry_lock(g_registry_mutex);
        auto it = registry().find(window);
        if (it == registry().end()) return false;
        if (it->second.loop != message_loop::current()) {
            auto& s = loop_access::of(it->second.loop);
            std::lock_guard lock(s.mutex);
            posted_item item;
            item.msg = {window, id, wparam, lparam};
            s.posted.push_back(std::move(item));
            ring(s.wake_fd);
            return true;
        }
    }
    // Called outside the block above, since send_message takes the registry lock again.
    return send_message(window, id, wparam, lparam);
}

bool send_external_message(void* display, window_handle window, uint32_t id, uint32_t wparam,
                           uint32_t lparam) {
    auto* dpy = static_cast<Display*>(display);
    if (dpy == nullptr || window == 0) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    // Has to be the same atom that open interns, or the receiving loop ignores the event.
    e.xclient.message_type = XInternAtom(dpy, "MIRAVON_MESSAGE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(id);
    e.xclient.data.l[1] = static_cast<long>(wparam);
    e.xclient.data.l[2] = static_cast<long>(lparam);
    // With an empty event mask the server delivers to the client that created the window. Success
    // means the event was sent, not that a handler ran.
    const Status ok = XSendEvent(dpy, window, False, NoEventMask, &e);
    XFlush(dpy);
    return ok != 0;
}

// The answer can be out of date as soon as the lock is released, so callers on other threads still
// have to handle a failed post or send.
bool window_alive(window_handle window) {
    std::lock_guard lock(g_registry_mutex);
    return registry().count(window) != 0;
}

// An unknown window gives the default id, which equals no running thread's id.
std::thread::id window_thread(window_handle window) {
    std::lock_guard lock(g_registry_mutex);
    auto it = registry().find(window);
    return it == registry().end() ? std::thread::id() : it->second.thread;
}

// Answers from the registry's copy, with the origin at 0, 0. The output is left alone when the
// window is unknown.
bool window_client_rect(window_handle window, rect* out) {
    if (out == nullptr) return false;
    std::lock_guard lock(g_registry_mutex);
    auto it = registry().find(window);
    if (it == registry().end()) return false;
    *out = {0, 0, it->second.client.width, it->second.client.height};
    return true;
}

// Reads the flag last noted for a window of this process, without asking the server as
// is_window_visible does.
bool window_visible(window_handle window) {
    std::lock_guard lock(g_registry_mutex);
    auto it = registry().find(window);
    return it != registry().end() && it->second.visible;
}

bool invalidate_window(window_handle window) {
    return post_window_task(window, [](os::ui::window& w) { w.invalidate(); });
}

// Changes the flag alone: the window gets no message about it, and dispatch_input reads it for the
// next input.
bool enable_window(window_handle window, bool enabled) {
    std::lock_guard lock(g_registry_mutex);
    auto it = registry().find(window);
    if (it == registry().end()) return false;
    it->second.enabled = enabled;
    return true;
}

bool is_window_enabled(window_handle window) {
    std::lock_guard lock(g_registry_mutex);
    auto it = registry().find(window);
    return it != registry().end() && it->second.enabled;
}

bool set_focus_window(window_handle window) {
    if (window == 0) return false;
    scoped_display display;
    if (display.get() == nullptr) return false;
    // Clears an error left by an earlier request, which would otherwise be reported as a failure
    // of this one.
    take_x_error();
    XSetInputFocus(display.get(), window, RevertToParent, CurrentTime);
    // Requests are sent without waiting, so the round trip is what makes a refusal arrive before
    // the error is read.
    XSync(display.get(), False);
    return take_x_error() == 0;  // BadMatch for a window that is not viewable
}

window_handle focused_window() {
    scoped_display display;
    if (display.get() == nullptr) return 0;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display.get(), &focus, &revert);
    // No focus is already 0 in X, and focus that follows the pointer names no particular window,
    // so both answer 0.
    return focus == PointerRoot ? 0 : focus;
}

uint32_t message_time() {
    return t_message_time;
}

uint32_t message_pos() {
    return t_message_pos;
}

uintptr_t message_extra_info() {
    return 0;
}

}  // namespace os::ui
