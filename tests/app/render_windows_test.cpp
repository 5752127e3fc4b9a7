// Render windows under Xvfb: the framework's video renderer drawing frames into a window as
// the program makes it, and the extra render popups run by their controller thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/gmv_thread.h"
#include "app/mv_video_window_controller.h"
#include "app/video_render.h"
#include "app/video_render_window.h"
#include "fake_frame.h"
#include "os/gpu/gl_context.h"
#include "os/gpu/topology.h"
#include "server/mv_server_protocol.h"
#include "source/content.h"
#include "source/frame_attributes.h"
#include "source/windows/video_renderer.h"
#include "support/recording_liveplay.h"
#include "support/service_fixture.h"
#include "support/ui_thread.h"
#include "support/x_client.h"

using miravon::test::solid_video_frame;
using miravon::test::ui_thread;
using miravon::test::x_client;

namespace render_windows_test {

constexpr uint32_t kRed = 0xFF0000, kBlue = 0x0000FF, kBlack = 0;
// BT.601 limited-range red and blue.
constexpr uint8_t kRedY = 81, kRedU = 90, kRedV = 240;
constexpr uint8_t kBlueY = 41, kBlueU = 240, kBlueV = 110;

bool near(uint32_t a, uint32_t b) {
    for (int shift = 0; shift <= 16; shift += 8) {
        const int d = int((a >> shift) & 255) - int((b >> shift) & 255);
        if (d > 3 || d < -3) return false;
    }
    return true;
}

// A shown top-level window on its own UI thread.
struct plain_window {
    ui_thread ui;
    std::unique_ptr<os::ui::window> w = std::make_unique<os::ui::window>();
    os::ui::window_handle handle = 0;
    plain_window(const char* cls, const char* title, const os::ui::rect& r) {
        if (!ui.ok()) return;
        ui.on_stop([this] { w.reset(); });
        handle = ui.call([&] {
            os::ui::create_params p;
            p.class_name = cls;
            p.title = title;
            p.styles = os::ui::style::popup;
            p.bounds = r;
            return w->create(p) && w->show(true) ? w->handle() : os::ui::window_handle(0);
        });
    }
    ~plain_window() { ui.stop(); }
};

struct renderer_ref {
    Corvane::IVideoRenderer* p = nullptr;
    ~renderer_ref() {
        if (p) p->Release();
    }
};

class render_windows : public ::testing::Test {
protected:
    void SetUp() override {
        MIRAVON_REQUIRE_SERVICE("xvfb");
        Corvane::RegisterVideoRendererMaker(true);
        initialised_ = Corvane::GetContent(0)->Init() == Corvane::CORVANE_OK;
    }
    void TearDown() override {
        if (initialised_) Corvane::GetContent(0)->Uninit();
        Corvane::RegisterVideoRendererMaker(false);
    }
    bool initialised_ = false;
};

TEST_F(render_windows, the_renderer_letterboxes_the_valid_part_of_each_frame_over_black) {
    plain_window win("MiravonRendererTest", "renderer", {1400, 600, 320, 240});
    ASSERT_NE(win.handle, 0u);
    x_client x;
    x.keep_off_screen(win.handle);
    // As the program's render node makes it: through the framework, on the window's thread,
    // opaque black, aspect fit.
    renderer_ref r;
    ASSERT_EQ(win.ui.call([&] { return Corvane::GetContent(0)->CreateVideoRendererSimple(win.handle, &r.p); }),
              Corvane::CORVANE_OK);
    const uint32_t black = 0xFF000000;
    r.p->SetBkColor(reinterpret_cast<const uint8_t*>(&black));
    r.p->SetFitMode(1);

    // 160 × 90 in 320 × 240: 320 × 180 from row 30.
    const auto f = solid_video_frame(160, 90, kRedY, kRedU, kRedV);
    ASSERT_EQ(r.p->Deliver(f.get()), Corvane::CORVANE_OK);
    EXPECT_EQ(x.pixel(win.handle, 160, 10), kBlack);
    EXPECT_TRUE(near(x.pixel(win.handle, 160, 120), kRed));
    EXPECT_TRUE(near(x.pixel(win.handle, 2, 32), kRed));
    EXPECT_EQ(x.pixel(win.handle, 160, 230), kBlack);

    // Only the valid part shows: the right half of a picture red on the left, blue on the right.
    const auto g = solid_video_frame(64, 48, kRedY, kRedU, kRedV);
    uint8_t* bytes = Corvane::GetVideoFrameData(g.get());
    for (int row = 0; row < 48; ++row)
        for (int col = 32; col < 64; ++col)
            bytes[row * 64 + col] = kBlueY;
    for (int row = 0; row < 24; ++row)
        for (int col = 16; col < 32; ++col) {
            bytes[64 * 48 + row * 32 + col] = kBlueU;
            bytes[64 * 48 * 5 / 4 + row * 32 + col] = kBlueV;
        }
    Corvane::SetVideoFrameValidRect(g.get(), {32, 0, 32, 48});
    ASSERT_EQ(r.p->Deliver(g.get()), Corvane::CORVANE_OK);
    EXPECT_TRUE(near(x.pixel(win.handle, 160, 120), kBlue));
    // 32 × 48 in 320 × 240: 160 × 240 from column 80.
    EXPECT_TRUE(near(x.pixel(win.handle, 81, 120), kBlue));
    EXPECT_EQ(x.pixel(win.handle, 78, 120), kBlack);

    // Cleared, the next repaint leaves the background.
    ASSERT_EQ(r.p->ClearFrame(), Corvane::CORVANE_OK);
    ASSERT_EQ(r.p->Repaint(), Corvane::CORVANE_OK);
    EXPECT_EQ(x.pixel(win.handle, 160, 120), kBlack);
}

// The delivery thread that hands a frame to the render node also writes it to the meeting
// client's shared memory: the node's renderer draws elsewhere, so a delivery returns while
// drawing is held up, and once drawing may go on the newest frame shows.
TEST_F(render_windows, a_delivery_to_the_render_node_does_not_wait_behind_drawing) {
    plain_window win("MiravonRendererTest", "renderer", {1400, 600, 64, 48});
    ASSERT_NE(win.handle, 0u);
    x_client x;
    x.keep_off_screen(win.handle);
    // The program's renderer, kept as the node gets it so that the test can hold its drawing.
    renderer_ref made;
    Corvane::SetNodeMaker(Corvane::ContentSlot_VideoRenderer,
                          [&](const Corvane::NodeRequest& request, Corvane::ITvnUnknown** out) {
                              const int32_t result = Corvane::CreateVideoRendererUnknown(
                                  request.mode == 2, request.window, nullptr, out);
                              void* r = nullptr;
                              if (result == Corvane::CORVANE_OK &&
                                  (*out)->QueryInterface(Corvane::IID_IVideoRenderer, &r) == Corvane::CORVANE_OK)
                                  made.p = static_cast<Corvane::IVideoRenderer*>(r);
                              return result;
                          });
    video_render node;
    ASSERT_TRUE(win.ui.call([&] { return node.bind_window(win.handle); }));
    ASSERT_NE(made.p, nullptr);

    ASSERT_EQ(made.p->Lock(), Corvane::CORVANE_OK);  // no drawing until Unlock
    const auto red = solid_video_frame(64, 48, kRedY, kRedU, kRedV);
    const auto blue = solid_video_frame(64, 48, kBlueY, kBlueU, kBlueV);
    auto delivered = std::async(std::launch::async, [&] {
        return node.ReceiveVideoFrame(red.get()) == Corvane::CORVANE_OK &&
               node.ReceiveVideoFrame(blue.get()) == Corvane::CORVANE_OK;
    });
    // A bound, not a pace: drawing on delivery would never return while the lock is held.
    const bool returned = delivered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    made.p->Unlock();
    ASSERT_TRUE(returned) << "the delivery waited for the drawing";
    EXPECT_TRUE(delivered.get());
    EXPECT_TRUE(x.wait_until([&] { return near(x.pixel(win.handle, 32, 24), kBlue); }));
    node.unbind_window();
}

// A software rasteriser is no hardware device: the program's render node draws through GDI
// there, and through Direct3D 11 only when allowed (the switch that the environment variable
// also sets).
TEST_F(render_windows, the_render_node_draws_through_gdi_on_a_software_rasteriser_unless_allowed) {
    if (!os::gpu::gl45_available()) GTEST_SKIP() << "no OpenGL 4.5 core here";
    if (!os::gpu::gl_context::software_renderer())
        GTEST_SKIP() << "a hardware driver here, never refused: " << os::gpu::gl_context::renderer();
    struct restore {
        ~restore() { os::gpu::clear_software_devices_override(); }
    } restore_after;
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "allowed" : "by default");
        os::gpu::allow_software_devices(allowed);
        os::gpu::call_log calls;
        plain_window win("MiravonRendererTest", "renderer", {1400, 600, 64, 48});
        ASSERT_NE(win.handle, 0u);
        x_client x;
        x.keep_off_screen(win.handle);
        renderer_ref r;
        ASSERT_EQ(
            win.ui.call([&] { return Corvane::GetContent(0)->CreateVideoRendererSimple(win.handle, &r.p); }),
            Corvane::CORVANE_OK);
        const auto f = solid_video_frame(64, 48, kRedY, kRedU, kRedV);
        ASSERT_EQ(r.p->Deliver(f.get()), Corvane::CORVANE_OK);
        EXPECT_TRUE(near(x.pixel(win.handle, 32, 24), kRed));

        void* part = nullptr;
        ASSERT_EQ(r.p->QueryInterface(Corvane::IID_IVideoAccelInput, &part), Corvane::CORVANE_OK);
        auto* accel = static_cast<Corvane::IVideoAccelInput*>(part);
        uint32_t kind = 9, adapter[2] = {};
        EXPECT_EQ(accel->QueryAccelSupport(&kind, adapter), Corvane::CORVANE_OK);
        accel->Release();
        EXPECT_EQ(kind, allowed ? 3u : 0u) << "3: a Direct3D device draws, 0: GDI";
        EXPECT_EQ(calls.count("CreateSwapChain") > 0, allowed) << "Direct3D 11's swap chain";
    }
}

TEST_F(render_windows, the_renderer_refuses_frames_it_cannot_read) {
    plain_window win("MiravonRendererTest", "renderer", {1400, 600, 64, 64});
    ASSERT_NE(win.handle, 0u);
    renderer_ref r;
    ASSERT_EQ(win.ui.call([&] { return Corvane::GetContent(0)->CreateVideoRendererSimple(win.handle, &r.p); }),
              Corvane::CORVANE_OK);
    struct bad {
        const char* name;
        void (*spoil)(Corvane::IContainer*);
    };
    const bad cases[] = {
        {"no format", [](Corvane::IContainer* f) { f->DeleteItem(Corvane::VFKEY_FORMAT); }},
        {"no size", [](Corvane::IContainer* f) { f->DeleteItem(Corvane::VFKEY_SIZE); }},
        {"no timestamp", [](Corvane::IContainer* f) { f->DeleteItem(Corvane::VFKEY_TIMESTAMP); }},
        {"zero height", [](Corvane::IContainer* f) { f->SetPair(Corvane::VFKEY_SIZE, 16, 0); }},
        {"larger than its memory", [](Corvane::IContainer* f) { f->SetPair(Corvane::VFKEY_SIZE, 16, 18); }},
        {"no memory", [](Corvane::IContainer* f) { f->DeleteItem(Corvane::VFKEY_BUFFER); }},
        {"valid rectangle beyond the picture",
         [](Corvane::IContainer* f) { Corvane::SetVideoFrameValidRect(f, {8, 0, 9, 16}); }},
        {"negative valid rectangle",
         [](Corvane::IContainer* f) { Corvane::SetVideoFrameValidRect(f, {-1, 0, 4, 4}); }},
    };
    uint32_t frames = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = solid_video_frame(16, 16, 128, 128, 128);
        c.spoil(f.get());
        EXPECT_EQ(r.p->Deliver(f.get()), Corvane::CORVANE_E_INVALIDARG);
    }
    EXPECT_EQ(r.p->Deliver(nullptr), Corvane::CORVANE_E_INVALIDARG);
    EXPECT_EQ(r.p->SetFitMode(3), Corvane::CORVANE_E_INVALIDARG);
    EXPECT_EQ(r.p->SetBkColor(nullptr), Corvane::CORVANE_E_INVALIDARG);
    void* part = nullptr;
    ASSERT_EQ(r.p->QueryInterface(Corvane::IID_IVideoStatistics, &part), Corvane::CORVANE_OK);
    static_cast<Corvane::IVideoStatistics*>(part)->GetFrameCount(&frames);
    static_cast<Corvane::IVideoStatistics*>(part)->Release();
    EXPECT_EQ(frames, 0u);  // none was counted
    ASSERT_EQ(r.p->QueryInterface(Corvane::IID_IVideoRendererWin, &part), Corvane::CORVANE_OK);
    static_cast<Corvane::IVideoRendererWin*>(part)->Release();
    EXPECT_EQ(r.p->QueryInterface(Corvane::IID_IVideoInputQuery, &part), Corvane::CORVANE_E_NOINTERFACE);
    EXPECT_EQ(part, nullptr);
    // A window of no thread of this process, or none at all, takes no renderer.
    renderer_ref none;
    EXPECT_EQ(Corvane::GetContent(0)->CreateVideoRendererSimple(win.handle, &none.p), Corvane::CORVANE_E_FAIL);
    EXPECT_EQ(Corvane::GetContent(0)->CreateVideoRendererSimple(0, &none.p), Corvane::CORVANE_E_FAIL);
}

// A media session of its own in the registry, to see the announcements of shown and hidden
// windows: each attaches (control 6) or detaches (7) one render node as a video observer.
struct protocol_recorder {
    protocol_recorder() { mv_server_protocol::get_instance().start_liveplay(nullptr, nullptr); }
    // The session's lines for controls 6 and 7, in order.
    std::vector<std::string> events() {
        auto* session = miravon::test::recorded_session();
        std::vector<std::string> out;
        for (const auto& line : session->calls.lines()) {
            if (line.rfind("control 6 ", 0) == 0 || line.rfind("control 7 ", 0) == 0) out.push_back(line);
        }
        return out;
    }
    // The line of a one-entry list with `node`.
    static std::string event(int32_t control, video_render* node) {
        std::ostringstream text;
        text << "control " << control << " 1 "
             << static_cast<const void*>(static_cast<Corvane::IVideoInput*>(node));
        return text.str();
    }

    miravon::test::recording_liveplay_scope recording;
};

// A render window that tells the test what the controller thread did with it.
class watched_window final : public if_video_window {
public:
    struct journal {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> calls;
        std::thread::id thread;
        std::vector<os::ui::window_handle> popups;
        void add(const char* call) {
            std::lock_guard hold(lock);
            calls.emplace_back(call);
            thread = std::this_thread::get_id();
            changed.notify_all();
        }
        // Waits (at most 20 s) until `call` was made `times` times in all.
        bool wait_for(const std::string& call, size_t times = 1) {
            std::unique_lock hold(lock);
            return changed.wait_for(hold, std::chrono::seconds(20), [&] {
                return size_t(std::count(calls.begin(), calls.end(), call)) >= times;
            });
        }
    };
    explicit watched_window(journal* j) : j_(j) {}
    bool create_popup(const mv_rect_record& r, bool topmost) override {
        const bool made = w_.create_popup(r, topmost);
        {
            std::lock_guard hold(j_->lock);
            j_->popups.push_back(w_.popup_handle());
        }
        j_->add("create_popup");
        return made;
    }
    bool move_popup(const mv_rect_record& r) override {
        const bool moved = w_.move_popup(r);
        j_->add("move_popup");
        return moved;
    }
    video_render* open_render() override {
        j_->add("open_render");
        return w_.open_render();
    }
    bool release_render() override { return w_.release_render(); }
    video_render* current_render() override { return w_.current_render(); }
    bool set_shown(bool show) override {
        const bool taken = w_.set_shown(show);
        j_->add(show ? "shown" : "hidden");
        return taken;
    }
    bool is_shown() override { return w_.is_shown(); }
    void set_topmost(bool on) override { w_.set_topmost(on); }
    bool show_popup(bool show) override {
        const bool r = w_.show_popup(show);
        j_->add(show ? "show_popup" : "hide_popup");
        return r;
    }
    bool destroy_popup() override {
        const bool r = w_.destroy_popup();
        j_->add("destroy_popup");
        return r;
    }
    os::ui::window_handle popup_handle() override { return w_.popup_handle(); }

private:
    journal* j_;
    mv_video_window w_;
};

struct controller_setup {
    protocol_recorder protocol;
    watched_window::journal journal;
    std::unique_ptr<mv_video_window_controller_win> controller;
    controller_setup() {
        controller = std::make_unique<mv_video_window_controller_win>(
            [this] { return std::make_unique<watched_window>(&journal); });
    }
    ~controller_setup() { controller.reset(); }
    // Opens a window and waits until it is registered (a later message has been handled).
    int32_t open(const mv_rect_record& r, size_t nth) {
        const int32_t id = controller->open_window(r);
        controller->move_window(id, r);
        return journal.wait_for("move_popup", nth) ? id : 0;
    }
};

mv_rect_record rect_at(int32_t x, int32_t y, int32_t w, int32_t h) {
    mv_rect_record r;
    r.x = x;
    r.y = y;
    r.width = w;
    r.height = h;
    return r;
}

TEST_F(render_windows, popups_open_on_the_controller_thread_owned_by_the_meeting_window_when_it_exists) {
    controller_setup s;
    ASSERT_TRUE(s.controller->running());
    EXPECT_EQ(gmv_thread::registered_name(s.controller->thread_id()),
              mv_video_window_controller_win::kThreadName);
    x_client x;

    // No meeting window yet: the popup stands alone.
    const int32_t lone = s.open(rect_at(1200, 300, 32, 32), 1);
    ASSERT_NE(lone, 0);
    EXPECT_EQ(x.transient_for(s.journal.popups.at(0)), 0u);

    plain_window meeting(mv_video_window::kOwnerClass, mv_video_window::kOwnerTitle, {1700, 900, 100, 100});
    ASSERT_NE(meeting.handle, 0u);
    s.controller->set_windows_topmost(true);
    const int32_t id = s.open(rect_at(1200, 40, 160, 90), 2);
    ASSERT_NE(id, 0);
    EXPECT_NE(id, lone);
    EXPECT_TRUE(s.controller->has_window(id));
    EXPECT_NE(s.journal.thread, std::this_thread::get_id());
    video_render* node = s.controller->get_window_render(id);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->bound());  // the renderer stand-in draws into it

    const os::ui::window_handle popup = s.journal.popups.at(1);
    EXPECT_EQ(x.transient_for(popup), meeting.handle);
    EXPECT_EQ(x.title(popup), mv_video_window::kTitle);
    EXPECT_EQ(x.input_rectangles(popup), 0);  // clicks go through
    EXPECT_EQ(x.longs(popup, "_NET_WM_STATE"),
              std::vector<long>{static_cast<long>(x.atom("_NET_WM_STATE_ABOVE"))});
    EXPECT_EQ(x.geometry(popup), (os::ui::rect{1200, 40, 160, 90}));
    EXPECT_FALSE(x.viewable(popup));

    // Windows made before the topmost switch follow it too.
    x.watch(s.journal.popups.at(0));
    ASSERT_TRUE(x.wait_until([&] { return !x.longs(s.journal.popups.at(0), "_NET_WM_STATE").empty(); }));

    x.watch(popup);
    s.controller->move_window(id, rect_at(1210, 50, 200, 100));
    ASSERT_TRUE(x.wait_until([&] { return x.geometry(popup) == os::ui::rect{1210, 50, 200, 100}; }));
    s.controller->close_window(id);
    ASSERT_TRUE(s.journal.wait_for("destroy_popup"));
    EXPECT_FALSE(s.controller->has_window(id));
    EXPECT_EQ(s.controller->get_window_render(id), nullptr);
    EXPECT_TRUE(s.controller->has_window(lone));
}

TEST_F(render_windows, marks_announce_windows_and_showing_all_shows_exactly_the_marked_ones) {
    controller_setup s;
    const int32_t a = s.open(rect_at(1200, 200, 64, 36), 1);
    const int32_t b = s.open(rect_at(1300, 200, 64, 36), 2);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    video_render* node_a = s.controller->get_window_render(a);
    x_client x;
    const os::ui::window_handle popup_a = s.journal.popups.at(0), popup_b = s.journal.popups.at(1);

    // Marked and announced, not shown.
    s.controller->show_window(a, true);
    ASSERT_TRUE(s.journal.wait_for("shown"));
    EXPECT_EQ(s.protocol.events(), std::vector<std::string>{protocol_recorder::event(6, node_a)});
    EXPECT_FALSE(x.viewable(popup_a));

    // Showing all shows exactly the marked window.
    s.controller->show_windows(0, true);
    ASSERT_TRUE(s.journal.wait_for("show_popup"));
    EXPECT_TRUE(x.viewable(popup_a));
    EXPECT_FALSE(x.viewable(popup_b));
    // Hiding all hides every window and keeps the marks.
    s.controller->show_windows(0, false);
    ASSERT_TRUE(s.journal.wait_for("hide_popup", 2));
    EXPECT_FALSE(x.viewable(popup_a));
    s.controller->show_windows(0, true);
    ASSERT_TRUE(s.journal.wait_for("show_popup", 2));
    EXPECT_TRUE(x.viewable(popup_a));
    EXPECT_FALSE(x.viewable(popup_b));

    // Closing all announces each window hidden.
    s.controller->close_window(0);
    ASSERT_TRUE(s.journal.wait_for("destroy_popup", 2));
    EXPECT_FALSE(s.controller->has_window(a));
    EXPECT_FALSE(s.controller->has_window(b));
    const std::vector<std::string> events = s.protocol.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].rfind("control 7 1 ", 0), 0u) << events[1];
    EXPECT_EQ(events[2].rfind("control 7 1 ", 0), 0u) << events[2];
}

TEST_F(render_windows, unknown_ids_are_refused_and_announcing_without_a_media_session_fails) {
    mv_video_window_controller plain;  // the base controller acts on the caller's thread
    EXPECT_FALSE(plain.has_window(7));
    EXPECT_EQ(plain.get_window_render(7), nullptr);
    EXPECT_FALSE(plain.close_window(7));
    EXPECT_FALSE(plain.show_window(7, true));
    EXPECT_FALSE(plain.show_windows(7, true));
    EXPECT_TRUE(plain.move_window(7, rect_at(0, 0, 10, 10)));
    EXPECT_TRUE(plain.show_windows(0, true));
    EXPECT_TRUE(plain.close_window(0));
    // This thread runs no window loop: no popup, no id.
    EXPECT_EQ(plain.open_window(rect_at(0, 0, 10, 10)), 0);

    mv_video_window w;
    EXPECT_FALSE(w.set_shown(true));  // no render node
    EXPECT_FALSE(w.show_popup(true));
    EXPECT_FALSE(w.move_popup(rect_at(0, 0, 1, 1)));
    EXPECT_TRUE(w.destroy_popup());
    ASSERT_NE(w.open_render(), nullptr);  // kept though it could not bind
    EXPECT_FALSE(w.open_render()->bound());
    mv_server_protocol::get_instance().clear(true);  // no media session
    EXPECT_FALSE(w.set_shown(true));
    EXPECT_TRUE(w.is_shown());
}

}  // namespace
