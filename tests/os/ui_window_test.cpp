// The window layer under Xvfb: the loop's posts, sends, filter and timers, and how windows
// look to another X client (properties, class, hints, shape) and what it can send them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/ui/message_loop.h"
#include "os/ui/screen.h"
#include "os/ui/window.h"
#include "support/service_fixture.h"
#include "support/ui_test_window.h"
#include "support/ui_thread.h"

// Xlib last: its macros (None, Bool, Status) would break the test framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/shape.h>

using namespace os::ui;
using miravon::test::recording_window;
using miravon::test::ui_thread;

namespace ui_window_test {

// Another X client of the same display, as the meeting client would be.
struct other_client {
    // A null name makes Xlib use the DISPLAY variable. The result is null when the server cannot
    // be reached, which is why tests check d before they use it, and why the destructor does too.
    Display* d = XOpenDisplay(nullptr);
    ~other_client() {
        if (d) XCloseDisplay(d);
    }
    // False tells the server to create the atom when no client has named it yet, so asking for an
    // unused property name still gives a valid atom to look up.
    Atom atom(const char* name) { return XInternAtom(d, name, False); }

    // The 32-bit items of a property, empty when it is absent.
    std::vector<long> longs(window_handle w, const char* name, Atom type = AnyPropertyType) {
        Atom actual;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::vector<long> out;
        // Reads from the start of the property and at most 1024 units of 32 bits. When the
        // property is absent or has another type than the one asked for, the call still succeeds
        // but delivers no items, so the result is empty.
        if (XGetWindowProperty(d, w, atom(name), 0, 1024, False, type, &actual, &format, &count, &after,
                               &data) == Success &&
            data && format == 32) {
            // Xlib hands out items of format 32 as C longs, which take 8 bytes each on 64-bit
            // Linux. Reading them as 32-bit integers would give wrong values there.
            const long* v = reinterpret_cast<const long*>(data);
            out.assign(v, v + count);
        }
        if (data) XFree(data);
        return out;
    }
};

// A test window created on the UI thread and destroyed there when the test ends.
struct window_on_thread {
    // Declared first and so destroyed last, but the destructor's body stops the thread before any
    // member goes, and the stop handler has released the window by then.
    ui_thread ui;
    std::unique_ptr<recording_window> w = std::make_unique<recording_window>();
    window_handle handle = 0;

    ~window_on_thread() { ui.stop(); }  // the window goes on its own thread
    bool create(create_params p) {
        if (!ui.ok()) return false;
        // Registered before the window is created, so the object is released on its own thread
        // even when creation fails. The handler reads w when it runs, so it also releases a window
        // that a test has put in place of the first.
        ui.on_stop([this] { w.reset(); });
        // The call waits for the UI thread's answer, so capturing p by reference is sound. A
        // handle of 0 stands for a failed creation.
        handle = ui.call([&] { return w->create(p) ? w->handle() : window_handle(0); });
        return handle != 0;
    }
};

// The common starting point of the tests. Several of them rely on these numbers, such as the 200 x
// 150 client area and the position at (100, 100), so a change here changes what they must expect.
create_params plain(const char* cls = "MiravonTestWindow") {
    create_params p;
    p.class_name = cls;
    p.title = "test window";
    p.styles = style::popup;
    p.bounds = {100, 100, 200, 150};
    return p;
}

class window_layer : public ::testing::Test {
protected:
    void SetUp() override { MIRAVON_REQUIRE_SERVICE("xvfb"); }
};

TEST_F(window_layer, posts_from_other_threads_arrive_in_order_on_the_window_thread) {
    window_on_thread t;
    ASSERT_TRUE(t.create(plain()));
    const std::thread::id ui_id = t.ui.call([] { return std::this_thread::get_id(); });
    std::thread poster([&] {
        // The second argument is the negative of the first, so 49 travels with -49: a payload that
        // was mixed up between messages, or lost its sign, would be noticed.
        for (uint32_t i = 0; i < 50; ++i)
            ASSERT_TRUE(post_message(t.handle, wm::user + 1, i, -static_cast<intptr_t>(i)));
        // Posted last as a marker. As posts keep their order, all 50 numbered messages have been
        // handled once this one is seen.
        ASSERT_TRUE(post_message(t.handle, wm::user + 2, 0, 0));
    });
    poster.join();
    ASSERT_TRUE(t.w->wait_for(wm::user + 2));
    std::vector<uintptr_t> order;
    for (const auto& e : t.w->seen()) {
        if (e.id != wm::user + 1) continue;
        EXPECT_EQ(e.thread, ui_id);
        EXPECT_EQ(e.lparam, -static_cast<intptr_t>(e.wparam));
        order.push_back(e.wparam);
    }
    ASSERT_EQ(order.size(), 50u);
    for (uintptr_t i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
    // A window that is gone takes no more posts.
    t.ui.call([&] {
        // The window is destroyed on the thread that made it. The fixture keeps the old handle
        // value, which the next post then uses.
        t.w->destroy();
        return 0;
    });
    EXPECT_FALSE(post_message(t.handle, wm::user + 1, 0, 0));
}

TEST_F(window_layer, a_send_from_another_thread_waits_for_the_handler_and_returns_its_result) {
    window_on_thread t;
    ASSERT_TRUE(t.create(plain()));
    t.w->user_result = 4242;
    intptr_t result = 0;
    ASSERT_TRUE(send_message(t.handle, wm::user + 13, 7, 9, &result));
    EXPECT_EQ(result, 4242);
    // The handler has run when the send returns: no waiting needed to see it.
    const auto seen = t.w->seen();
    // Checked before back() is called, which has no defined result on an empty vector.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().id, wm::user + 13u);
    EXPECT_NE(seen.back().thread, std::this_thread::get_id());

    // Once the loop has ended, a send fails at once instead of waiting for ever.
    window_handle h = t.handle;
    // Ends the loop and releases the window with it, so no thread is left that could answer the
    // send below.
    t.ui.stop();
    EXPECT_FALSE(send_message(h, wm::user + 13, 0, 0, &result));
}

TEST_F(window_layer, two_ui_threads_can_send_to_each_other_while_one_waits) {
    window_on_thread a, b;
    ASSERT_TRUE(a.create(plain()));
    ASSERT_TRUE(b.create(plain()));
    a.w->user_result = 1;
    // b's thread sends to a; a's handler (on a's thread) sends back to b while b waits.
    struct relay : recording_window {
        window_handle peer = 0;
        // Sends back to the peer from inside the handler and adds 100 to its answer. Any other
        // message goes to the recording base class.
        intptr_t on_message(uint32_t id, uintptr_t wp, intptr_t lp) override {
            if (id == wm::user + 1) {
                intptr_t r = 0;
                // The peer's thread is itself blocked in a send to this window. It has to handle
                // this message while it waits, or the two threads would wait for each other for
                // ever.
                send_message(peer, wm::user + 2, 0, 0, &r);
                return r + 100;
            }
            return recording_window::on_message(id, wp, lp);
        }
    };
    auto r = std::make_unique<relay>();
    relay* rp = r.get();
    // The first window has to be destroyed on its own thread. After that the pointer is empty, and
    // the test's thread can put the relay in its place without destroying a window there.
    a.ui.call([&] {
        a.w.reset();
        return 0;
    });
    a.w = std::move(r);
    a.handle = a.ui.call([&] { return a.w->create(plain()) ? a.w->handle() : 0; });
    ASSERT_NE(a.handle, 0u);
    // Set before the first wm::user + 1 is sent, as the relay would otherwise send to handle 0.
    rp->peer = b.handle;
    b.w->user_result = 5;
    // The expected 105 is the peer's 5 plus the relay's 100. If the inner send failed the result
    // would be 100, and -1 if the outer one did.
    const intptr_t got = b.ui.call([&] {
        intptr_t res = 0;
        return send_message(a.handle, wm::user + 1, 0, 0, &res) ? res : -1;
    });
    EXPECT_EQ(got, 105);
}

TEST_F(window_layer, quit_ends_the_run_and_what_was_posted_after_it_waits_in_order_for_the_next) {
    // This loop runs on the test's own thread, inside run(), so nothing is handled between the
    // calls and the queue's content at each step is known.
    message_loop loop;
    ASSERT_TRUE(loop.open());
    recording_window w;
    ASSERT_TRUE(w.create(plain()));
    // Requested before the three posts, so the first run returns 5 without handling them.
    loop.quit(5);
    for (uintptr_t i = 0; i < 3; ++i)
        ASSERT_TRUE(post_message(w.handle(), wm::user + 1, i, 0));
    EXPECT_EQ(loop.run(), 5);
    EXPECT_EQ(w.count(wm::user + 1), 0u);
    // This quit is queued behind the three posts, so the second run delivers 0, 1 and 2 before it
    // returns 6.
    loop.quit(6);
    EXPECT_EQ(loop.run(), 6);
    std::vector<uintptr_t> order;
    for (const auto& e : w.seen())
        if (e.id == wm::user + 1) order.push_back(e.wparam);
    EXPECT_EQ(order, (std::vector<uintptr_t>{0, 1, 2}));
    w.destroy();
}

// A watched descriptor is polled with the loop's own: its callback runs on the loop's thread
// each time it polls readable, until it is unwatched.
TEST_F(window_layer, a_watched_descriptor_calls_back_on_the_loop_thread_until_unwatched) {
    message_loop loop;
    ASSERT_TRUE(loop.open());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int calls = 0;
    const auto thread = std::this_thread::get_id();
    bool on_loop_thread = true;
    // The callback takes one byte per call, so the two bytes of "ab" need two calls although they
    // were written at once: the descriptor stays readable until it is drained.
    ASSERT_TRUE(loop.watch(fds[0], [&] {
        // Folded with the earlier value, so a single call on a wrong thread stays visible after
        // later calls on the right one.
        on_loop_thread = on_loop_thread && std::this_thread::get_id() == thread;
        char byte;
        ASSERT_EQ(::read(fds[0], &byte, 1), 1);
        if (++calls == 2) {
            // Removes the watch from inside its own callback, which the loop must survive. The
            // third byte, "c", then stays unread in the pipe.
            loop.unwatch(fds[0]);
            loop.quit(7);
        }
    }));
    EXPECT_FALSE(loop.watch(fds[0], [] {})) << "watched already";
    EXPECT_FALSE(loop.watch(-1, [] {}));
    std::thread writer([&] {
        EXPECT_EQ(::write(fds[1], "ab", 2), 2);
        EXPECT_EQ(::write(fds[1], "c", 1), 1);
    });
    EXPECT_EQ(loop.run(), 7);
    // The third byte is certain to be in the pipe after the join, so the second run below starts
    // with a readable descriptor that is no longer watched.
    writer.join();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(on_loop_thread);
    EXPECT_FALSE(loop.unwatch(fds[0])) << "it unwatched itself";
    // The byte left over wakes nothing now.
    loop.quit(8);
    EXPECT_EQ(loop.run(), 8);
    EXPECT_EQ(calls, 2);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A connection the server drops (here another client kills it, as the server's end would)
// ends its own loop and nothing else: Xlib's default would end the whole process from the
// thread that noticed, under every other thread. The windows' calls do nothing from then on,
// and a loop of another thread, on its own connection, goes on.
TEST_F(window_layer, a_lost_connection_ends_its_own_loop_and_not_the_process) {
    window_on_thread other;
    ASSERT_TRUE(other.create(plain()));
    message_loop loop;
    ASSERT_TRUE(loop.open());
    recording_window w;
    ASSERT_TRUE(w.create(plain()));
    other_client killer;
    ASSERT_NE(killer.d, nullptr);
    // Given the id of a window, the server closes the connection of the client that created it:
    // here the connection of the loop on this thread, not that of the other window.
    XKillClient(killer.d, w.handle());
    // Waits until the server has processed the kill, so the connection is already gone when the
    // loop starts to run.
    XSync(killer.d, False);

    EXPECT_EQ(loop.run(), message_loop::kConnectionLost);
    w.show(true);
    w.destroy();
    // An ordinary quit code must not hide the loss: the next run answers kConnectionLost again and
    // not 3.
    loop.quit(3);
    EXPECT_EQ(loop.run(), message_loop::kConnectionLost) << "a lost connection stays lost";

    ASSERT_TRUE(post_message(other.handle, wm::user + 7, 0, 0));
    EXPECT_TRUE(other.w->wait_for(wm::user + 7));
}

TEST_F(window_layer, the_filter_sees_thread_and_posted_messages_and_can_consume_them) {
    window_on_thread t;
    ASSERT_TRUE(t.create(plain()));
    std::promise<uintptr_t> thread_message;
    t.ui.call([&] {
        // Installed on the loop's own thread through a call, so it is in place before any of the
        // posts below is made.
        t.ui.loop()->set_filter([&](const message& m) {
            // A message posted to the loop itself has no window, so its handle is 0. A promise
            // takes one value, so the test posts this id once.
            if (m.window == 0 && m.id == wm::user + 5) thread_message.set_value(m.wparam);
            return m.id == wm::user + 6;  // consumed: the window never sees it
        });
        return 0;
    });
    ASSERT_TRUE(t.ui.loop()->post(wm::user + 5, 77, 0));
    ASSERT_TRUE(post_message(t.handle, wm::user + 6, 0, 0));
    // Posted after the message that the filter consumes: once this one has arrived, the count of 0
    // for the earlier one means that it was dropped and not merely late.
    ASSERT_TRUE(post_message(t.handle, wm::user + 7, 0, 0));
    auto f = thread_message.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get(), 77u);
    ASSERT_TRUE(t.w->wait_for(wm::user + 7));
    EXPECT_EQ(t.w->count(wm::user + 6), 0u);
}

TEST_F(window_layer, timers_fire_by_the_loop_clock_until_killed) {
    window_on_thread t;
    ASSERT_TRUE(t.create(plain()));
    // Written by the test's thread and read by the loop's, hence atomic. The clock function holds
    // a share of its own, so the value lives as long as the loop may ask for it.
    auto now = std::make_shared<std::atomic<uint64_t>>(1000);
    t.ui.call([&] {
        // Replaced before the timer is set, so the first due time is counted from 1000: 1000 +
        // 15000 = 16000.
        t.ui.loop()->set_clock([now] { return now->load(); });
        return t.w->set_timer(7, 15000);
    });
    struct step {
        uint64_t at;
        size_t fired;
    };
    // Due 15000 ms after it was set, then every 15000 ms after each firing.
    const step steps[] = {{15999, 0}, {16000, 1}, {30999, 1}, {31000, 2}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at);
        now->store(s.at);
        // A round trip through the loop lets it look at its timers after the wake.
        t.ui.loop()->wake();
        t.ui.call([] { return 0; });
        t.ui.call([] { return 0; });
        EXPECT_EQ(t.w->count(wm::timer), s.fired);
    }
    for (const auto& e : t.w->seen())
        if (e.id == wm::timer) {
            EXPECT_EQ(e.wparam, 7u);
        }
    t.ui.call([&] { return t.w->kill_timer(7); });
    // Well past 46000, when the timer would next have been due after its firing at 31000. A timer
    // still alive would raise the count above 2.
    now->store(100000);
    t.ui.loop()->wake();
    t.ui.call([] { return 0; });
    t.ui.call([] { return 0; });
    EXPECT_EQ(t.w->count(wm::timer), 2u);
}

TEST_F(window_layer, other_clients_see_class_title_properties_and_window_kind) {
    struct kind_case {
        const char* name;
        uint32_t styles;
        // The two layered kinds expect 32 bits, which leaves room for an alpha channel beside the
        // colours; the others expect 24.
        int depth;
        bool above, utility, undecorated, no_input;
    };
    const kind_case cases[] = {
        {"plain popup", style::popup, 24, false, false, true, false},
        {"layered topmost tool", style::popup | style::layered | style::topmost | style::tool, 32, true, true,
         true, false},
        {"click-through layered", style::popup | style::layered | style::click_through, 32, false, false,
         true, true},
        {"framed", style::caption, 24, false, false, false, false},
    };
    other_client c;
    ASSERT_NE(c.d, nullptr);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        window_on_thread t;
        create_params p = plain("MiravonKindTest");
        p.styles = k.styles;
        p.title = "Share iPhone/iPad Screen";
        ASSERT_TRUE(t.create(p));
        ASSERT_TRUE(t.ui.call([&] { return t.w->set_property("Miravon", 1); }));

        XClassHint hint{};
        // Xlib allocates the two strings of the hint separately, so each is freed on its own.
        ASSERT_TRUE(XGetClassHint(c.d, t.handle, &hint));
        EXPECT_STREQ(hint.res_class, "MiravonKindTest");
        XFree(hint.res_name);
        XFree(hint.res_class);
        // Asks for the type as well: a property of the right name but another type would give an
        // empty list.
        const auto prop = c.longs(t.handle, "Miravon", XA_CARDINAL);
        ASSERT_EQ(prop.size(), 1u);
        EXPECT_EQ(prop[0], 1);

        XWindowAttributes attrs;
        ASSERT_TRUE(XGetWindowAttributes(c.d, t.handle, &attrs));
        EXPECT_EQ(attrs.depth, k.depth);

        const auto state = c.longs(t.handle, "_NET_WM_STATE");
        // The state property is a list of atoms in no fixed order, so the whole list is searched.
        // An absent property gives an empty list and counts as not above.
        const bool above =
            std::find(state.begin(), state.end(), long(c.atom("_NET_WM_STATE_ABOVE"))) != state.end();
        EXPECT_EQ(above, k.above);
        const auto type = c.longs(t.handle, "_NET_WM_WINDOW_TYPE");
        EXPECT_EQ(!type.empty() && type[0] == long(c.atom("_NET_WM_WINDOW_TYPE_UTILITY")), k.utility);
        const auto motif = c.longs(t.handle, "_MOTIF_WM_HINTS");
        // The Motif hints are five items. Bit 2 of the first says that the third, the decorations,
        // is valid, and 0 there asks for no frame. A framed window may lack the property
        // altogether, which also gives false.
        EXPECT_EQ(motif.size() == 5 && (motif[0] & 2) && motif[2] == 0, k.undecorated);

        int count = 0, ordering = 0;
        // The input shape is the area that takes the pointer. Without any rectangle, clicks go to
        // what lies below; a window whose input shape was never set reports its whole area as one
        // rectangle.
        XRectangle* input = XShapeGetRectangles(c.d, t.handle, ShapeInput, &count, &ordering);
        if (input) XFree(input);
        EXPECT_EQ(count == 0, k.no_input);

        // Removing the property is seen too.
        t.ui.call([&] { return t.w->remove_property("Miravon"); });
        EXPECT_TRUE(c.longs(t.handle, "Miravon").empty());
    }
}

TEST_F(window_layer, another_process_drives_the_window_with_application_messages_only) {
    window_on_thread t;
    ASSERT_TRUE(t.create(plain("MiravonMainWindowTest")));
    other_client c;
    ASSERT_NE(c.d, nullptr);
    // wm::close and wm::destroy from outside are dropped; 1037 and 1034 arrive whole.
    ASSERT_TRUE(send_external_message(c.d, t.handle, wm::close, 0, 0));
    ASSERT_TRUE(send_external_message(c.d, t.handle, wm::destroy, 0, 0));
    ASSERT_TRUE(send_external_message(c.d, t.handle, 1037, 0, 0));
    // The size is packed into one number, the width 1920 in the low 16 bits and the height 1080 in
    // the next 16.
    ASSERT_TRUE(send_external_message(c.d, t.handle, 1034, 1, (1080u << 16) | 1920u));
    recording_window::entry e{};
    // This message was sent last on the same connection, so the two dropped ones have been dealt
    // with by now and their counts of 0 are final.
    ASSERT_TRUE(t.w->wait_for(1034, &e));
    EXPECT_EQ(e.wparam, 1u);
    EXPECT_EQ(lparam_x(e.lparam), 1920);
    EXPECT_EQ(lparam_y(e.lparam), 1080);
    EXPECT_EQ(t.w->count(1037), 1u);
    EXPECT_EQ(t.w->count(wm::close), 0u);
    EXPECT_EQ(t.w->count(wm::destroy), 0u);
    EXPECT_TRUE(t.ui.call([&] { return t.w->is_window(); }));
}

TEST_F(window_layer, show_and_hide_tell_the_window_first_and_map_it) {
    window_on_thread t;
    ASSERT_TRUE(t.create(plain()));
    other_client c;
    auto map_state = [&] {
        XWindowAttributes a;
        // Asks the server over the other connection, so it sees the window as any client would and
        // not what the window layer remembers.
        XGetWindowAttributes(c.d, t.handle, &a);
        return a.map_state;
    };
    EXPECT_EQ(map_state(), IsUnmapped);
    ASSERT_TRUE(t.ui.call([&] { return t.w->show(true); }));
    // Viewable is more than mapped: every ancestor has to be mapped too.
    EXPECT_EQ(map_state(), IsViewable);
    ASSERT_TRUE(t.ui.call([&] { return t.w->show(false); }));
    EXPECT_EQ(map_state(), IsUnmapped);
    std::vector<uintptr_t> shows;
    for (const auto& e : t.w->seen())
        if (e.id == wm::show_window) shows.push_back(e.wparam);
    EXPECT_EQ(shows, (std::vector<uintptr_t>{1, 0}));
}

TEST_F(window_layer, any_thread_can_ask_a_handle_whether_it_lives_its_thread_size_visibility_and_repaint_it) {
    window_on_thread t;
    ASSERT_TRUE(t.create(plain()));
    const std::thread::id ui_id = t.ui.call([] { return std::this_thread::get_id(); });
    EXPECT_TRUE(window_alive(t.handle));
    EXPECT_EQ(window_thread(t.handle), ui_id);
    rect client;
    ASSERT_TRUE(window_client_rect(t.handle, &client));
    // The client area starts at (0, 0), whatever the window's position: this one stands at (100,
    // 100) on the screen.
    EXPECT_EQ(client, (rect{0, 0, 200, 150}));
    EXPECT_FALSE(window_visible(t.handle));

    ASSERT_TRUE(t.ui.call([&] { return t.w->show(true); }));
    EXPECT_TRUE(window_visible(t.handle));
    // Showing the window brings a first paint. The test waits for it before it takes the count, or
    // that paint could be mistaken for the one that invalidating causes.
    ASSERT_TRUE(t.w->wait_for_count(wm::paint, 1));
    const size_t paints = t.w->count(wm::paint);
    ASSERT_TRUE(invalidate_window(t.handle));
    EXPECT_TRUE(t.w->wait_for_count(wm::paint, paints + 1));

    // The size the server configured, once the window has heard of it.
    ASSERT_TRUE(t.ui.call([&] { return t.w->resize(120, 90); }));
    ASSERT_TRUE(t.w->wait_for(wm::size));
    ASSERT_TRUE(window_client_rect(t.handle, &client));
    EXPECT_EQ(client, (rect{0, 0, 120, 90}));

    t.ui.call([&] {
        t.w->destroy();
        return 0;
    });
    EXPECT_FALSE(window_alive(t.handle));
    // A default thread id stands for no thread, so the answer for a window that is gone cannot
    // match a running one.
    EXPECT_EQ(window_thread(t.handle), std::thread::id());
    EXPECT_FALSE(window_client_rect(t.handle, &client));
    EXPECT_FALSE(window_visible(t.handle));
    EXPECT_FALSE(invalidate_window(t.handle));
    EXPECT_FALSE(window_alive(0));
}

TEST_F(window_layer, a_screen_change_reaches_the_windows_as_a_display_change_with_the_new_mode) {
    window_on_thread t;
    ASSERT_TRUE(t.create(plain()));
    other_client c;
    int event_base = 0, error_base = 0;
    if (!XRRQueryExtension(c.d, &event_base, &error_base)) GTEST_SKIP() << "the X server has no RandR";
    // Setting the screen's own size again is a screen change the server announces, and
    // leaves the display as the other tests on it see it.
    const int width = DisplayWidth(c.d, DefaultScreen(c.d)), height = DisplayHeight(c.d, DefaultScreen(c.d));
    XRRSetScreenSize(c.d, DefaultRootWindow(c.d), width, height, DisplayWidthMM(c.d, DefaultScreen(c.d)),
                     DisplayHeightMM(c.d, DefaultScreen(c.d)));
    XSync(c.d, False);
    recording_window::entry e{};
    // The mode comes in one message: the width in the low half of lparam, the height in the high
    // half and the colour depth in wparam.
    ASSERT_TRUE(t.w->wait_for(wm::display_change, &e));
    EXPECT_EQ(lparam_x(e.lparam), width);
    EXPECT_EQ(lparam_y(e.lparam), height);
    EXPECT_EQ(e.wparam, uintptr_t(DefaultDepth(c.d, DefaultScreen(c.d))));
}

TEST_F(window_layer, waking_the_display_ends_a_running_screen_saver_without_input) {
    window_on_thread t;
    ASSERT_TRUE(t.create(plain()));
    other_client c;
    int ev, err;
    if (!XScreenSaverQueryExtension(c.d, &ev, &err))
        GTEST_SKIP() << "the X server has no screen saver extension";
    // No saver runs yet, so there is nothing to end and the answer is false. Later the same call
    // ends a running one and answers true.
    EXPECT_FALSE(t.ui.call([&] { return t.ui.loop()->wake_display(); }));
    XForceScreenSaver(c.d, ScreenSaverActive);
    // Forcing the saver is only buffered by Xlib at first. The sync makes sure that the server has
    // acted on it before the loop asks, over its own connection.
    XSync(c.d, False);
    ASSERT_TRUE(t.ui.call([&] { return t.ui.loop()->screen_saver_active(); }));
    EXPECT_TRUE(t.ui.call([&] { return t.ui.loop()->wake_display(); }));
    EXPECT_FALSE(t.ui.call([&] { return t.ui.loop()->screen_saver_active(); }));
    // Holding the display awake twice and releasing once leaves it released: one hold.
    EXPECT_TRUE(t.ui.call([&] {
        auto* l = t.ui.loop();
        // The operators keep the order: hold, hold, release. If holds were counted, one would
        // remain after this.
        return l->keep_display_awake(true) && l->keep_display_awake(true) && l->keep_display_awake(false);
    }));
    XForceScreenSaver(c.d, ScreenSaverActive);
    XSync(c.d, False);
    EXPECT_TRUE(t.ui.call([&] { return t.ui.loop()->screen_saver_active(); }));
    // Ends the saver again, as the display is shared with the tests that follow.
    t.ui.call([&] { return t.ui.loop()->wake_display(); });
}

TEST_F(window_layer, the_screen_reports_one_monitor_and_its_mode_under_xvfb) {
    const auto modes = active_display_modes();
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0], (size{1920, 1080}));
    monitor m;
    // The point lies far outside the 1920 x 1080 screen, and a monitor is still expected for it.
    ASSERT_TRUE(monitor_from_point(5000, 5000, &m));
    EXPECT_EQ(m.area, (rect{0, 0, 1920, 1080}));
    EXPECT_EQ(m.work_area, m.area);
    size s;
    ASSERT_TRUE(primary_screen_size(&s));
    EXPECT_EQ(s, (size{1920, 1080}));
    int dx = 0, dy = 0;
    ASSERT_TRUE(screen_dpi(&dx, &dy));
    EXPECT_EQ(dx, 96);
    EXPECT_EQ(dy, 96);
}

// X input events as the server would deliver them, sent by another client; a marker message
// after them tells when the window has handled them all (one client's events keep order).
struct input_sender : other_client {
    void send(window_handle w, XEvent e, long mask) {
        // All event structures have the window at the same place, so this one line serves both
        // buttons and keys.
        e.xany.window = w;
        // Without propagation the event goes to the clients that selected an event of this mask on
        // the window itself, and is not passed up to its parent.
        XSendEvent(d, w, False, mask, &e);
        XFlush(d);
    }
    void button(window_handle w, int type, unsigned button, unsigned state, Time time, int x = 5, int y = 6) {
        XEvent e{};
        e.xbutton.type = type;
        e.xbutton.button = button;
        e.xbutton.state = state;
        e.xbutton.time = time;
        e.xbutton.x = x;
        e.xbutton.y = y;
        // The root position is chosen freely and does not agree with where the window stands: a
        // window at (100, 100) would have (105, 106), while the event says (105, 206). So a test
        // can tell that the position is taken from the event.
        e.xbutton.x_root = 100 + x;
        e.xbutton.y_root = 200 + y;
        send(w, e, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask);
    }
    void key(window_handle w, int type, KeySym sym, unsigned state = 0) {
        XEvent e{};
        e.xkey.type = type;
        // Looks the key up in the server's own keyboard mapping, so the tests carry no fixed
        // keycodes.
        e.xkey.keycode = XKeysymToKeycode(d, sym);
        e.xkey.state = state;
        send(w, e, type == KeyPress ? KeyPressMask : KeyReleaseMask);
    }
    void settle(window_on_thread& t) {
        // Goes over the same connection as the input events before it, which is what keeps it
        // behind them.
        ASSERT_TRUE(send_external_message(d, t.handle, wm::user + 9, 0, 0));
        // The marker count grows with every call, so a second settle waits for its own marker and
        // is not satisfied by the first.
        ASSERT_TRUE(t.w->wait_for_count(wm::user + 9, ++markers));
    }
    size_t markers = 0;
};

TEST_F(window_layer, keys_buttons_and_wheels_arrive_as_numbered_messages_and_not_while_disabled) {
    window_on_thread t;
    ASSERT_TRUE(t.create(plain()));
    input_sender c;
    ASSERT_NE(c.d, nullptr);
    c.key(t.handle, KeyPress, XK_a);
    c.key(t.handle, KeyRelease, XK_a);
    // With Alt held, the key arrives as a system key and brings no character message, as the
    // expected list shows.
    c.key(t.handle, KeyPress, XK_F4, Mod1Mask);
    c.button(t.handle, ButtonPress, Button3, ShiftMask, 4000);
    // X reports the state just before the event, so the released button is still set in it. The
    // message gives the state afterwards, hence mk_shift alone in the expected list.
    c.button(t.handle, ButtonRelease, Button3, ShiftMask | Button3Mask, 4010);
    // X has no wheel events of its own here: buttons 4 and 5 are one notch up and one notch down.
    // They become 120 and -120, and -120 is 0xFF88 in 16 bits.
    c.button(t.handle, ButtonPress, Button4, 0, 4020);
    c.button(t.handle, ButtonPress, Button5, 0, 4030);
    c.button(t.handle, ButtonPress, 8, 0, 4040);
    c.settle(t);

    struct expected {
        uint32_t id;
        uintptr_t wparam;
    };
    // X keycodes lie 8 above the scan codes. For a keycode of 38 the scan code is 30.
    const uint32_t scan = XKeysymToKeycode(c.d, XK_a) - 8u;
    const std::vector<expected> want = {
        {wm::key_down, 'A'},
        {wm::char_input, 'a'},
        {wm::key_up, 'A'},
        {wm::sys_key_down, vk_f1 + 3},
        {wm::set_cursor, t.handle},
        {wm::right_button_down, mk_rbutton | mk_shift},
        {wm::right_button_up, mk_shift},
        {wm::mouse_wheel, 120u << 16},
        {wm::mouse_wheel, uintptr_t(0xFF88u) << 16},
        {wm::set_cursor, t.handle},
        {wm::x_button_down, 1u << 16},
    };
    std::vector<recording_window::entry> got;
    // Keeps the keyboard, mouse and cursor messages and leaves out the rest, such as the marker
    // and whatever creating the window brought.
    for (const auto& e : t.w->seen())
        if ((e.id >= wm::key_down && e.id <= wm::sys_key_up) || (e.id >= wm::mouse_move && e.id <= wm::mouse_hwheel) ||
            e.id == wm::set_cursor)
            got.push_back(e);
    // Fatal on purpose: the loop and the fixed indices below would read past the end of a shorter
    // list.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << i;
        EXPECT_EQ(got[i].wparam, want[i].wparam) << i;
    }
    // The low half is the repeat count 1 and the scan code starts at bit 16. With scan code 30 the
    // value is 0x1E0001.
    EXPECT_EQ(uint32_t(got[0].lparam), 1u | scan << 16);
    EXPECT_EQ(uint32_t(got[2].lparam), 1u | scan << 16 | 3u << 30) << "a release sets bits 30 and 31";
    EXPECT_EQ(got[5].lparam, make_lparam(5, 6));
    EXPECT_EQ(got[7].lparam, make_lparam(105, 206)) << "wheels carry the screen position";
    // The loop remembers the last input's time and position for its handlers.
    EXPECT_EQ(t.ui.call([] { return message_time(); }), 4040u);
    EXPECT_EQ(t.ui.call([] { return message_pos(); }), uint32_t(make_lparam(105, 206)));
    EXPECT_EQ(message_extra_info(), 0u);

    // Disabled, the window hears nothing of the keyboard or the mouse; enabled again, it does.
    const size_t before = t.w->seen().size();
    ASSERT_TRUE(enable_window(t.handle, false));
    EXPECT_FALSE(is_window_enabled(t.handle));
    c.key(t.handle, KeyPress, XK_a);
    c.button(t.handle, ButtonPress, Button1, 0, 5000);
    // The marker still gets through while the window is disabled: disabling holds back input, not
    // application messages.
    c.settle(t);
    EXPECT_EQ(t.w->seen().size(), before + 1) << "only the marker";
    ASSERT_TRUE(enable_window(t.handle, true));
    c.button(t.handle, ButtonPress, Button1, 0, 6000);
    // The press at time 5000 was dropped, so the first left button message the window records is
    // the one sent after it was enabled again.
    ASSERT_TRUE(t.w->wait_for(wm::left_button_down));
    EXPECT_FALSE(enable_window(0x7FFFFFF, false)) << "not one of our windows";
}

TEST_F(window_layer, focus_moves_between_windows_and_each_hears_of_it) {
    // Made before the thread that destroys it at its stop, so that it outlives that thread.
    auto second = std::make_unique<recording_window>();
    window_on_thread t;
    ASSERT_TRUE(t.create(plain()));
    create_params p = plain();
    p.bounds = {400, 100, 100, 100};
    const window_handle other = t.ui.call([&] { return second->create(p) ? second->handle() : window_handle(0); });
    ASSERT_NE(other, 0u);
    // Both windows live on this thread and must be released there before it ends. Resetting a
    // pointer that is already empty does nothing, so it would not matter if t.w had been released
    // before.
    t.ui.on_stop([&] { second.reset(); t.w.reset(); });
    EXPECT_FALSE(set_focus_window(t.handle)) << "an unmapped window cannot take the focus";
    ASSERT_TRUE(t.ui.call([&] { return t.w->show(true) && second->show(true); }));

    ASSERT_TRUE(set_focus_window(t.handle));
    EXPECT_EQ(focused_window(), t.handle);
    ASSERT_TRUE(t.w->wait_for(wm::set_focus));
    ASSERT_TRUE(set_focus_window(other));
    EXPECT_EQ(focused_window(), other);
    // The first window must hear that it lost the focus, not only the second that it gained it.
    ASSERT_TRUE(t.w->wait_for(wm::kill_focus));
    ASSERT_TRUE(second->wait_for(wm::set_focus));
}

TEST_F(window_layer, the_window_under_a_point_is_the_deepest_and_takes_a_pointer_made_from_an_image) {
    // Made before the thread that destroys it at its stop, so that it outlives that thread.
    auto child = std::make_unique<recording_window>();
    window_on_thread t;
    // A corner of the screen the other tests of the display leave alone.
    create_params corner = plain();
    corner.bounds = {40, 860, 200, 150};
    ASSERT_TRUE(t.create(corner));
    const window_handle inner = t.ui.call([&] {
        create_params p;
        p.styles = style::child;
        p.parent = t.w->handle();
        p.bounds = {50, 40, 60, 30};
        // The child is shown before its parent. It becomes visible when the parent is mapped.
        return child->create(p) && child->show(true) && t.w->show(true) ? child->handle() : window_handle(0);
    });
    t.ui.on_stop([&] { child.reset(); t.w.reset(); });
    ASSERT_NE(inner, 0u);
    // The child's place is relative to its parent, so on the screen it covers x from 90 to 149 and
    // y from 900 to 929. The point (100, 910) is inside it, while (50, 870) below hits the parent
    // alone.
    EXPECT_EQ(window_from_point(40 + 60, 860 + 50), inner);
    EXPECT_EQ(window_from_point(40 + 10, 860 + 10), t.handle);
    EXPECT_EQ(window_from_point(-1, 5), 0u);

    // A 4 x 3 shape, hotspot (1, 2): the server shows it over the child, premultiplied.
    std::vector<uint8_t> bgra(4 * 3 * 4);
    // Every pixel has the same colour, in the byte order blue, green, red, alpha. The alpha
    // alternates, half transparent on even pixels and opaque on odd ones, so the first two pixels
    // cover both cases.
    for (size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = 0x20, bgra[i + 1] = 0x40, bgra[i + 2] = 0xFF;
        bgra[i + 3] = (i / 4) % 2 ? 0xFF : 0x80;
    }
    // The stride is 16 bytes, four pixels of four bytes. The 12 tried next would hold three pixels
    // and is refused.
    auto shape = os::ui::pointer::from_image(bgra.data(), 4, 3, 16, 1, 2);
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(os::ui::pointer::from_image(bgra.data(), 4, 3, 12, 0, 0), nullptr) << "stride below a row";
    ASSERT_TRUE(set_window_pointer(inner, shape.get()));
    other_client c;
    // Moves the pointer into the child, since the server shows the shape of the window the pointer
    // is over.
    XWarpPointer(c.d, None, DefaultRootWindow(c.d), 0, 0, 0, 0, 40 + 60, 860 + 50);
    XSync(c.d, False);
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(c.d, &event_base, &error_base)) GTEST_SKIP() << "no XFixes to read the pointer back";
    XFixesCursorImage* shown = XFixesGetCursorImage(c.d);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->width, 4);
    EXPECT_EQ(shown->height, 3);
    EXPECT_EQ(shown->xhot, 1);
    EXPECT_EQ(shown->yhot, 2);
    // Each colour is scaled by the alpha 0x80 of 0xFF: red 0xFF becomes 0x80, green 0x40 becomes
    // 0x20 and blue 0x20 becomes 0x10. The opaque pixel after it keeps its colours.
    EXPECT_EQ(uint32_t(shown->pixels[0]), 0x80800000u | 0x20u << 8 | 0x10u) << std::hex << shown->pixels[0];
    EXPECT_EQ(uint32_t(shown->pixels[1]), 0xFFFF4020u) << std::hex << shown->pixels[1];
    XFree(shown);
    // Takes the shape off the window before the local pointer object is deleted at the end of the
    // test.
    ASSERT_TRUE(set_window_pointer(inner, nullptr));
}

}  // namespace
