// The window layer under Xvfb: the loop's posts, sends, filter and timers, and how windows
// look to another X client (properties, class, hints, shape) and what it can send them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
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
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/shape.h>

using namespace os::ui;
using miravon::test::recording_window;
using miravon::test::ui_thread;

namespace {

// Another X client of the same display, as the meeting client would be.
struct other_client {
    Display* d = XOpenDisplay(nullptr);
    ~other_client() {
        if (d) XCloseDisplay(d);
    }
    Atom atom(const char* name) { return XInternAtom(d, name, False); }

    // The 32-bit items of a property, empty when it is absent.
    std::vector<long> longs(window_handle w, const char* name, Atom type = AnyPropertyType) {
        Atom actual;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::vector<long> out;
        if (XGetWindowProperty(d, w, atom(name), 0, 1024, False, type, &actual, &format, &count, &after,
                               &data) == Success &&
            data && format == 32) {
            const long* v = reinterpret_cast<const long*>(data);
            out.assign(v, v + count);
        }
        if (data) XFree(data);
        return out;
    }
};

// A test window created on the UI thread and destroyed there when the test ends.
struct window_on_thread {
    ui_thread ui;
    std::unique_ptr<recording_window> w = std::make_unique<recording_window>();
    window_handle handle = 0;

    ~window_on_thread() { ui.stop(); }  // the window goes on its own thread
    bool create(create_params p) {
        if (!ui.ok()) return false;
        ui.on_stop([this] { w.reset(); });
        handle = ui.call([&] { return w->create(p) ? w->handle() : window_handle(0); });
        return handle != 0;
    }
};

create_params plain(const char* cls = "MiravonTestWindow") {
    create_params p;
    p.class_name = cls;
    p.title = "test window";
    p.styles = style::popup;
    p.bounds = {100, 100, 200, 150};
    return p;
}

}  // namespace

class window_layer : public ::testing::Test {
protected:
    void SetUp() override { MIRAVON_REQUIRE_SERVICE("xvfb"); }
};

TEST_F(window_layer, posts_from_other_threads_arrive_in_order_on_the_window_thread) {
    window_on_thread t;
    ASSERT_TRUE(t.create(plain()));
    const std::thread::id ui_id = t.ui.call([] { return std::this_thread::get_id(); });
    std::thread poster([&] {
        for (uint32_t i = 0; i < 50; ++i)
            ASSERT_TRUE(post_message(t.handle, wm::user + 1, i, -static_cast<intptr_t>(i)));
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
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().id, wm::user + 13u);
    EXPECT_NE(seen.back().thread, std::this_thread::get_id());

    // Once the loop has ended, a send fails at once instead of waiting for ever.
    window_handle h = t.handle;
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
        intptr_t on_message(uint32_t id, uintptr_t wp, intptr_t lp) override {
            if (id == wm::user + 1) {
                intptr_t r = 0;
                send_message(peer, wm::user + 2, 0, 0, &r);
                return r + 100;
            }
            return recording_window::on_message(id, wp, lp);
        }
    };
    auto r = std::make_unique<relay>();
    relay* rp = r.get();
    a.ui.call([&] {
        a.w.reset();
        return 0;
    });
    a.w = std::move(r);
    a.handle = a.ui.call([&] { return a.w->create(plain()) ? a.w->handle() : 0; });
    ASSERT_NE(a.handle, 0u);
    rp->peer = b.handle;
    b.w->user_result = 5;
    const intptr_t got = b.ui.call([&] {
        intptr_t res = 0;
        return send_message(a.handle, wm::user + 1, 0, 0, &res) ? res : -1;
    });
    EXPECT_EQ(got, 105);
}

TEST_F(window_layer, quit_ends_the_run_and_what_was_posted_after_it_waits_in_order_for_the_next) {
    message_loop loop;
    ASSERT_TRUE(loop.open());
    recording_window w;
    ASSERT_TRUE(w.create(plain()));
    loop.quit(5);
    for (uintptr_t i = 0; i < 3; ++i)
        ASSERT_TRUE(post_message(w.handle(), wm::user + 1, i, 0));
    EXPECT_EQ(loop.run(), 5);
    EXPECT_EQ(w.count(wm::user + 1), 0u);
    loop.quit(6);
    EXPECT_EQ(loop.run(), 6);
    std::vector<uintptr_t> order;
    for (const auto& e : w.seen())
        if (e.id == wm::user + 1) order.push_back(e.wparam);
    EXPECT_EQ(order, (std::vector<uintptr_t>{0, 1, 2}));
    w.destroy();
}

TEST_F(window_layer, the_filter_sees_thread_and_posted_messages_and_can_consume_them) {
    window_on_thread t;
    ASSERT_TRUE(t.create(plain()));
    std::promise<uintptr_t> thread_message;
    t.ui.call([&] {
        t.ui.loop()->set_filter([&](const message& m) {
            if (m.window == 0 && m.id == wm::user + 5) thread_message.set_value(m.wparam);
            return m.id == wm::user + 6;  // consumed: the window never sees it
        });
        return 0;
    });
    ASSERT_TRUE(t.ui.loop()->post(wm::user + 5, 77, 0));
    ASSERT_TRUE(post_message(t.handle, wm::user + 6, 0, 0));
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
    auto now = std::make_shared<std::atomic<uint64_t>>(1000);
    t.ui.call([&] {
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
        ASSERT_TRUE(XGetClassHint(c.d, t.handle, &hint));
        EXPECT_STREQ(hint.res_class, "MiravonKindTest");
        XFree(hint.res_name);
        XFree(hint.res_class);
        const auto prop = c.longs(t.handle, "Miravon", XA_CARDINAL);
        ASSERT_EQ(prop.size(), 1u);
        EXPECT_EQ(prop[0], 1);

        XWindowAttributes attrs;
        ASSERT_TRUE(XGetWindowAttributes(c.d, t.handle, &attrs));
        EXPECT_EQ(attrs.depth, k.depth);

        const auto state = c.longs(t.handle, "_NET_WM_STATE");
        const bool above =
            std::find(state.begin(), state.end(), long(c.atom("_NET_WM_STATE_ABOVE"))) != state.end();
        EXPECT_EQ(above, k.above);
        const auto type = c.longs(t.handle, "_NET_WM_WINDOW_TYPE");
        EXPECT_EQ(!type.empty() && type[0] == long(c.atom("_NET_WM_WINDOW_TYPE_UTILITY")), k.utility);
        const auto motif = c.longs(t.handle, "_MOTIF_WM_HINTS");
        EXPECT_EQ(motif.size() == 5 && (motif[0] & 2) && motif[2] == 0, k.undecorated);

        int count = 0, ordering = 0;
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
    ASSERT_TRUE(send_external_message(c.d, t.handle, 1034, 1, (1080u << 16) | 1920u));
    recording_window::entry e{};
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
        XGetWindowAttributes(c.d, t.handle, &a);
        return a.map_state;
    };
    EXPECT_EQ(map_state(), IsUnmapped);
    ASSERT_TRUE(t.ui.call([&] { return t.w->show(true); }));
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
    EXPECT_EQ(client, (rect{0, 0, 200, 150}));
    EXPECT_FALSE(window_visible(t.handle));

    ASSERT_TRUE(t.ui.call([&] { return t.w->show(true); }));
    EXPECT_TRUE(window_visible(t.handle));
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
    EXPECT_FALSE(t.ui.call([&] { return t.ui.loop()->wake_display(); }));
    XForceScreenSaver(c.d, ScreenSaverActive);
    XSync(c.d, False);
    ASSERT_TRUE(t.ui.call([&] { return t.ui.loop()->screen_saver_active(); }));
    EXPECT_TRUE(t.ui.call([&] { return t.ui.loop()->wake_display(); }));
    EXPECT_FALSE(t.ui.call([&] { return t.ui.loop()->screen_saver_active(); }));
    // Holding the display awake twice and releasing once leaves it released: one hold.
    EXPECT_TRUE(t.ui.call([&] {
        auto* l = t.ui.loop();
        return l->keep_display_awake(true) && l->keep_display_awake(true) && l->keep_display_awake(false);
    }));
    XForceScreenSaver(c.d, ScreenSaverActive);
    XSync(c.d, False);
    EXPECT_TRUE(t.ui.call([&] { return t.ui.loop()->screen_saver_active(); }));
    t.ui.call([&] { return t.ui.loop()->wake_display(); });
}

TEST_F(window_layer, the_screen_reports_one_monitor_and_its_mode_under_xvfb) {
    const auto modes = active_display_modes();
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0], (size{1920, 1080}));
    monitor m;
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
