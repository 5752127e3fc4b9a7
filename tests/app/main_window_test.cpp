// The main window under Xvfb (one 1920 × 1080 monitor, no desktop): what another process
// sees of it and what its messages do, closing in both modes, the media band and the title,
// and a frame that reaches the window through the main render node.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/if_miravon.h"
#include "app/main_window.h"
#include "fake_frame.h"
#include "os/ui/screen.h"
#include "source/content.h"
#include "source/windows/video_renderer.h"
#include "support/service_fixture.h"
#include "support/setup_skip.h"
#include "support/ui_thread.h"
#include "support/x_client.h"

using miravon::test::ui_thread;
using miravon::test::x_client;

namespace main_window_test {

// Sends a message to the window of `title` from another process.
int send_from_another_process(const std::string& title, uint32_t message, uint32_t wparam, uint32_t lparam) {
    char command[512];
    // The title and class name are wrapped in single quotes for the shell, so neither may contain
    // one. Text beyond 511 characters would be cut off, so titles have to stay short.
    std::snprintf(command, sizeof command, "'%s' '%s' '%s' %u %u %u", MIRAVON_X_SENDER, CMainDlg::kClassName,
                  title.c_str(), message, wparam, lparam);
    // This is the wait status of the shell, not the plain exit code: 0 means the sender succeeded,
    // and an exit code of 1 comes back as 256. Callers that want the code itself shift right by 8.
    return std::system(command);
}

// Packs the width into the low 16 bits and the height into the high 16, so 400 × 300 becomes 300 ·
// 65536 + 400 = 19661200. Both must lie in 0 to 65535; a larger width would spill into the height.
uint32_t size_word(int w, int h) {
    return static_cast<uint32_t>(w) | static_cast<uint32_t>(h) << 16;
}

// A main window on its own UI thread, titled so that this test's messages find it.
struct main_setup {
    ui_thread ui;
    std::unique_ptr<CMainDlg> dlg = std::make_unique<CMainDlg>();
    os::ui::window_handle handle = 0;
    std::string title;
    x_client x;

    // Fatal assertions cannot be used in a constructor, so each failure leaves `handle` at 0 and
    // every test checks that first. An empty `core` leaves the window in client mode.
    explicit main_setup(const char* name, std::function<if_miravon*()> core = {}) {
        Corvane::RegisterVideoRendererMaker(true);
        Corvane::GetContent(0)->Init();
        if (!ui.ok()) return;
        // Registered before the window exists, so the dialog is also destroyed through the stop
        // hook when a later step here returns early. After `ui.stop()` the pointer is null and
        // tests must no longer use `dlg`.
        ui.on_stop([this] { dlg.reset(); });
        // The core maker has to be in place before `create_window` runs.
        if (core) dlg->set_standalone(std::move(core));
        handle = ui.call([this] { return dlg->create_window(); });
        if (handle == 0) return;
        x.keep_off_screen(handle);
        x.watch(handle);
        title = std::string("air render - ") + name;
        // Widens byte by byte, which is right for ASCII names only.
        const std::u16string suffix(name, name + std::strlen(name));
        dlg->set_title_suffix(suffix.c_str(), 1);
        // Other processes look the window up by this title, so the constructor waits until the X
        // server shows it. A message sent earlier could miss the window.
        if (!x.wait_until([&] { return x.title(handle) == title; })) handle = 0;
    }
    // The window goes first, then the content and the renderer maker it may use, in the reverse
    // order of the constructor. Some tests have already stopped the thread, so `stop` is called a
    // second time there.
    ~main_setup() {
        ui.stop();
        Corvane::GetContent(0)->Uninit();
        Corvane::RegisterVideoRendererMaker(false);
    }
};

// The embedded core of standalone mode, recording what the window asks of it.
class recording_core final : public if_miravon {
public:
    std::vector<std::string>* log;
    // The log is borrowed and must outlive the core.
    explicit recording_core(std::vector<std::string>* l) : log(l) {}
    int32_t add_ref() override { return ++refs; }
    // Only counts down and never deletes, because the test keeps this object on its stack. Each
    // call is logged, so a release too many shows up as an extra entry; `add_ref` leaves no entry.
    int32_t release() override {
        log->push_back("release");
        return --refs;
    }
    int32_t query(uint32_t, void**) override { return kQueryNoInterface; }
    bool init(if_miravon_sink* client) override {
        // The two texts tell whether a sink was passed; the standalone test expects the one
        // without.
        log->push_back(client ? "init client" : "init");
        return true;
    }
    int32_t uninit() override {
        log->push_back("uninit");
        return 1;
    }
    bool start(int32_t flags) override {
        log->push_back("start " + std::to_string(flags));
        return true;
    }
    bool stop() override {
        log->push_back("stop");
        return true;
    }
    // Not logged, so a call to it would not show in the expected sequence.
    bool set_flag(bool) override { return true; }
    bool set_display_mode(int32_t mode) override {
        log->push_back("display mode " + std::to_string(mode));
        return true;
    }
    bool command(mv_command_record* r) override {
        log->push_back("command " + std::to_string(r->kind) + " " + std::to_string(r->window_id));
        return true;
    }
    bool set_params(int32_t key, const uint8_t* data, int32_t length) override {
        // Records just the first byte of the value, or -1 when there is no data, which is enough
        // to check one-byte parameters such as "param 62 1".
        log->push_back("param " + std::to_string(key) + " " +
                       std::to_string(data && length > 0 ? data[0] : -1));
        return false;
    }
    bool send_data(int32_t, const uint8_t*, int32_t) override { return false; }
    // A plain integer without locking: the test reads it only after the UI thread has stopped.
    int32_t refs = 0;
};

class main_window : public ::testing::Test {
protected:
    void SetUp() override {
        MIRAVON_REQUIRE_SERVICE("xvfb");
        os::ui::monitor m;
        ASSERT_TRUE(os::ui::monitor_from_point(0, 0, &m));
        // The rectangles expected below are worked out from this exact work area, so a panel or
        // another resolution would break them all; it is better to stop here with a clear message.
        ASSERT_EQ(m.work_area, (os::ui::rect{0, 0, 1920, 1080})) << "the fixture's screen";
    }
};

TEST_F(main_window, another_process_sees_its_class_and_properties) {
    main_setup s("properties");
    ASSERT_NE(s.handle, 0u);
    EXPECT_EQ(s.x.wm_class(s.handle), "MiravonMainWindow");
    EXPECT_EQ(s.x.longs(s.handle, CMainDlg::kPropertyOpen), std::vector<long>{1});
    EXPECT_TRUE(s.x.longs(s.handle, CMainDlg::kPropertyClosed).empty());
    // Creating the window does not show it; that takes `show_view`.
    EXPECT_FALSE(s.x.viewable(s.handle));
    // Centred on the work area at its first size (924 × 668).
    EXPECT_EQ(s.x.geometry(s.handle), (os::ui::rect{498, 206, 924, 668}));
    // The checks above need only the X connection and have run by now; just the cross-check with
    // an independent tool depends on xprop.
    if (std::system("command -v xprop >/dev/null 2>&1") != 0) MIRAVON_SKIP_NOT_INSTALLED("xprop");
    char command[256];
    std::snprintf(command, sizeof command, "xprop -id 0x%lx WM_CLASS Miravon", s.handle);
    FILE* p = popen(command, "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p))
        out += buffer;
    pclose(p);
    EXPECT_NE(out.find("WM_CLASS(STRING) = \"MiravonMainWindow\", \"MiravonMainWindow\""), std::string::npos)
        << out;
    EXPECT_NE(out.find("Miravon(CARDINAL) = 1"), std::string::npos) << out;
}

TEST_F(main_window, messages_from_another_process_fit_hide_and_end_it) {
    main_setup s("messages");
    ASSERT_NE(s.handle, 0u);
    s.dlg->show_view(mv_view::picture, true);
    ASSERT_TRUE(s.x.wait_until([&] { return s.x.viewable(s.handle); }));

    // A small picture grows to two thirds of the work area with its aspect, centred.
    ASSERT_EQ(send_from_another_process(s.title, CMainDlg::kFitContent, 0, size_word(400, 300)), 0);
    // Two thirds of 1920 × 1080 is 1280 × 720. The factors are 1280 / 400 = 3.2 and 720 / 300 =
    // 2.4; the smaller one gives 960 × 720, and centring leaves 480 at the sides and 180 above and
    // below.
    const os::ui::rect grown{480, 180, 960, 720};
    ASSERT_TRUE(s.x.wait_until([&] { return s.x.geometry(s.handle) == grown; }));
    EXPECT_FLOAT_EQ(s.ui.call([&] { return s.dlg->aspect_ratio(); }), 400.0f / 300.0f);

    // A picture without a size changes nothing; a large one shrinks to the work area.
    s.x.drain();
    // Forgets the earlier resize, so that the loop below sees only what the next three messages
    // cause.
    s.x.configures.clear();
    ASSERT_EQ(send_from_another_process(s.title, CMainDlg::kFitContent, 0, size_word(4000, 0)), 0);
    ASSERT_EQ(send_from_another_process(s.title, CMainDlg::kFitContent, 0, size_word(0, 3000)), 0);
    ASSERT_EQ(send_from_another_process(s.title, CMainDlg::kFitContent, 0, size_word(4000, 3000)), 0);
    // The factors are 1920 / 4000 = 0.48 and 1080 / 3000 = 0.36; the smaller one gives 1440 ×
    // 1080, with (1920 - 1440) / 2 = 240 on the left.
    const os::ui::rect shrunk{240, 0, 1440, 1080};
    ASSERT_TRUE(s.x.wait_until([&] { return s.x.geometry(s.handle) == shrunk; }));
    // The final geometry alone would not reveal a resize caused by one of the two zero-sized
    // messages, since the third would cover it. Any such step would have left an event with
    // another size here.
    for (const auto& c : s.x.configures)
        EXPECT_TRUE(c.width == 1440 && c.height == 1080)
            << c.x << "," << c.y << " " << c.width << " x " << c.height;

    // 1039 hides it; 1035 destroys it and ends the message loop.
    ASSERT_EQ(send_from_another_process(s.title, CMainDlg::kHide, 0, 0), 0);
    ASSERT_TRUE(s.x.wait_until([&] { return !s.x.viewable(s.handle); }));
    EXPECT_FALSE(s.dlg->is_visible());
    ASSERT_EQ(send_from_another_process(s.title, CMainDlg::kClose, 0, 0), 0);
    XWindowAttributes a;
    // The call returns 0 once the server no longer knows the window, which tells destroyed from
    // merely hidden.
    ASSERT_TRUE(s.x.wait_until([&] { return !XGetWindowAttributes(s.x.d, s.handle, &a); }));
    EXPECT_EQ(s.ui.stop(), 0);
    // The shift takes the sender's exit code out of the wait status.
    EXPECT_EQ(send_from_another_process(s.title, CMainDlg::kHide, 0, 0) >> 8, 1);  // nobody to find
}

TEST_F(main_window, in_room_mode_it_takes_the_room_rectangle_and_the_whole_monitor) {
    main_setup s("room");
    ASSERT_NE(s.handle, 0u);
    // The layout is chosen before `prepare_instruction`, after which the code window must exist.
    s.dlg->set_property(53, CMainDlg::kLayoutRoom);
    s.dlg->prepare_instruction();
    EXPECT_TRUE(s.ui.call([&] { return s.dlg->code_window().is_window(); }));
    const os::ui::rect room{100, 50, 800, 600};
    // A null rectangle is refused.
    EXPECT_FALSE(s.dlg->set_room_rect(nullptr));
    EXPECT_TRUE(s.dlg->set_room_rect(&room));
    ASSERT_TRUE(s.x.wait_until([&] { return s.x.geometry(s.handle) == room; }));
    ASSERT_EQ(send_from_another_process(s.title, CMainDlg::kFitContent, 0, size_word(400, 300)), 0);
    // The same message with the same size gives 960 × 720 outside room mode; here the picture size
    // does not matter.
    ASSERT_TRUE(s.x.wait_until([&] { return s.x.geometry(s.handle) == os::ui::rect{0, 0, 1920, 1080}; }));
    // The message carries no rectangle, so the window must have kept the one from `set_room_rect`
    // while it covered the monitor.
    ASSERT_EQ(send_from_another_process(s.title, CMainDlg::kRoomPlace, 0, 0), 0);
    ASSERT_TRUE(s.x.wait_until([&] { return s.x.geometry(s.handle) == room; }));
}

TEST_F(main_window, closing_hides_it_in_client_mode) {
    main_setup s("client close");
    ASSERT_NE(s.handle, 0u);
    s.dlg->show_view(mv_view::picture, true);
    ASSERT_TRUE(s.x.wait_until([&] { return s.x.viewable(s.handle); }));
    s.x.close_like_a_desktop(s.handle);
    // The property is how another process learns of the close request, as the window itself is
    // only hidden and lives on.
    ASSERT_TRUE(s.x.wait_until([&] { return !s.x.longs(s.handle, CMainDlg::kPropertyClosed).empty(); }));
    EXPECT_EQ(s.x.longs(s.handle, CMainDlg::kPropertyClosed), std::vector<long>{1});
    ASSERT_TRUE(s.x.wait_until([&] { return !s.x.viewable(s.handle); }));
    EXPECT_TRUE(s.dlg->is_window());  // the process keeps running
}

TEST_F(main_window, standalone_it_drives_its_own_core_and_closing_ends_the_loop) {
    // The log and the core are declared before `s`, so they still exist while its destructor takes
    // the window down.
    std::vector<std::string> log;  // written on the UI thread only
    recording_core core(&log);
    main_setup s("standalone", [&] {
        // The window receives one counted reference, which it must give back: the count goes from
        // 0 to 1 here and has to be 0 at the end.
        core.add_ref();
        return &core;
    });
    ASSERT_NE(s.handle, 0u);
    s.x.close_like_a_desktop(s.handle);
    XWindowAttributes a;
    ASSERT_TRUE(s.x.wait_until([&] { return !XGetWindowAttributes(s.x.d, s.handle, &a); }));
    EXPECT_EQ(s.ui.stop(), 0);
    // The order matters as much as the entries: the core is started before it gets its parameters,
    // and it is stopped, then uninitialised, then released. Comparing the whole list also catches
    // repeated or additional calls.
    const std::vector<std::string> expected = {"init",           "start 0",     "param 62 1",
                                               "display mode 1", "command 4 0", "command 5 0",
                                               "stop",           "uninit",      "release"};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(core.refs, 0);
}

TEST_F(main_window, the_media_band_is_added_once_and_the_title_suffixed_once) {
    main_setup s("band");
    ASSERT_NE(s.handle, 0u);
    s.dlg->show_view(mv_view::picture, true);
    ASSERT_TRUE(s.x.wait_until([&] { return s.x.viewable(s.handle); }));

    mv_media_info empty;
    // An empty text counts as no text, so the band must not appear.
    empty.first = "";
    s.dlg->set_media_info(&empty);
    EXPECT_EQ(s.ui.call([&] { return s.dlg->band_height(); }), 0);

    mv_media_info one;
    one.first = "A Song Title";
    s.dlg->set_media_info(&one);
    // The window's height comes from the server and the picture's from the UI thread. They agree
    // only once the new layout is complete, so this is polled rather than checked once.
    auto laid_out = [&] {
        const os::ui::rect g = s.x.geometry(s.handle);
        return s.ui.call([&] { return s.dlg->picture_area().height == g.height - CMainDlg::kBandHeight; });
    };
    ASSERT_TRUE(s.x.wait_until(laid_out));
    EXPECT_EQ(s.dlg->band_height(), CMainDlg::kBandHeight);
    EXPECT_GT(s.dlg->media_text_width(), 0);
    const os::ui::rect with_band = s.x.geometry(s.handle);

    // Later texts change the lines and repaint; the band stays as it is.
    mv_media_info more;
    more.second = "An Album";
    more.third = "An Artist";
    s.dlg->set_media_info(&more);
    const std::u16string artist = s.ui.call([&] { return s.dlg->media_line(2); });
    EXPECT_EQ(artist, u"An Artist");
    EXPECT_EQ(s.ui.call([&] { return s.dlg->media_line(3); }), u"An Album");
    EXPECT_EQ(s.ui.call([&] { return s.dlg->media_line(1); }), u"A Song Title");
    EXPECT_EQ(s.x.geometry(s.handle), with_band);
    // The band is black with light text under the picture.
    s.ui.call([&] {
        s.dlg->update();
        return 0;
    });
    // The repaint reaches the server after the call returns: wait for it to show.
    const int band_top = with_band.height - CMainDlg::kBandHeight;
    // Column 10 lies left of the area searched for text below, so this samples the background.
    const auto band_black = [&] { return s.x.pixel(s.handle, 10, band_top + 5) == 0u; };
    EXPECT_TRUE(s.x.wait_until(band_black));
    // Glyph edges are blended with the background, so one pixel of the full text colour is enough.
    // The search covers 40 rows and 300 columns and does not depend on the font's exact shapes.
    const auto has_text = [&] {
        for (int y = band_top + 20; y < band_top + 60; ++y)
            for (int x = 100; x < 400; ++x)
                if (s.x.pixel(s.handle, x, y) == 0xE9E9E9) return true;
        return false;
    };
    EXPECT_TRUE(s.x.wait_until(has_text));

    // The title takes one suffix; flag 0 restores the plain title.
    s.dlg->set_title_suffix(u"again", 1);
    s.dlg->set_title_suffix(nullptr, 0);
    ASSERT_TRUE(s.x.wait_until([&] { return s.x.title(s.handle) == CMainDlg::kDefaultTitle; }));
}

TEST_F(main_window, a_frame_through_the_main_render_node_sizes_the_window_and_shows) {
    main_setup s("frame");
    ASSERT_NE(s.handle, 0u);
    s.dlg->show_view(mv_view::picture, true);
    ASSERT_TRUE(s.x.wait_until([&] { return s.x.viewable(s.handle); }));
    EXPECT_TRUE(s.dlg->set_session_state(true, 0));
    // In BT.601 limited range this is red: 1.164 · (81 - 16) + 1.596 · (240 - 128) is about 254,
    // while green and blue come out around 0. Rounding is why the check below allows a small
    // tolerance.
    const auto f = miravon::test::solid_video_frame(400, 300, 81, 90, 240);  // red
    EXPECT_EQ(s.dlg->get_render_node()->Deliver(f.get()), Corvane::CORVANE_OK);
    // The frame's own size drives the window here, with the same result as a fit message for 400 ×
    // 300.
    ASSERT_TRUE(s.x.wait_until([&] { return s.x.geometry(s.handle) == os::ui::rect{480, 180, 960, 720}; }));
    const os::ui::window_handle picture = s.ui.call([&] { return s.dlg->picture_window().handle(); });
    // The resize reaches the server before the picture is painted into the new size: wait for
    // the paint rather than reading the first pixel the server has.
    uint32_t centre = 0;
    const auto red = [&] {
        // A point near the middle of the 960 × 720 picture, well away from its edges. The value is
        // kept outside the lambda so that a failure prints the last colour seen.
        centre = s.x.pixel(picture, 450, 320);
        return ((centre >> 16) & 255) >= 250 && (centre & 0xFFFF) <= 0x0303;
    };
    EXPECT_TRUE(s.x.wait_until(red)) << std::hex << centre;
    EXPECT_TRUE(s.dlg->set_session_state(false, 9));
}

TEST(main_window_sessions, only_the_first_start_and_the_last_end_answer_true) {
    struct call {
        bool on;
        int32_t kind;
        bool answer;
        int32_t count_after;
    };
    struct sequence {
        const char* name;
        std::vector<call> calls;
    };
    // Each step gives the on flag, the kind, the expected answer and the count afterwards. A
    // refused end answers false and leaves the count alone: after a start of kind 0, an end of
    // kind 5 keeps it at 1. An end that leaves other sessions running also answers false, but
    // lowers the count.
    const sequence sequences[] = {
        {"two sessions end one by one",
         {{true, 0, true, 1}, {true, 3, false, 2}, {false, 4, false, 1}, {false, 7, true, 0}}},
        {"kind 9 ends everything",
         {{true, 0, true, 1}, {true, 1, false, 2}, {true, 2, false, 3}, {false, 9, true, 0}}},
        {"an end of kind 6 needs a kind-2 start",
         {{true, 0, true, 1}, {false, 6, false, 1}, {false, 4, true, 0}}},
        {"an end of kind 5 needs a kind-1 start",
         {{true, 1, true, 1}, {false, 5, true, 0}, {true, 0, true, 1}, {false, 5, false, 1}}},
        {"nothing to end", {{false, 4, false, 0}, {false, 9, false, 0}}},
    };
    for (const auto& seq : sequences) {
        SCOPED_TRACE(seq.name);
        CMainDlg dlg;  // no window needed
        for (size_t i = 0; i < seq.calls.size(); ++i) {
            SCOPED_TRACE(i);
            const call& c = seq.calls[i];
            EXPECT_EQ(dlg.set_session_state(c.on, c.kind), c.answer);
            EXPECT_EQ(dlg.session_count(), c.count_after);
            // This state belongs to the process rather than to one dialog, and it must follow the
            // count at every step.
            EXPECT_EQ(video_render::rendering_active(), c.count_after > 0);
        }
        // The kind-5 sequence finishes with one session open. Ending it keeps the process-wide
        // rendering state from leaking into the next sequence, which expects it to be off.
        if (dlg.session_count() > 0) dlg.set_session_state(false, 9);
    }
    CMainDlg dlg;
    dlg.set_session_state(true, 0);
    // Asks whether an end of this kind would be the last one, without ending anything: the session
    // is still counted when the second one starts below.
    EXPECT_TRUE(dlg.is_last_session(4));
    EXPECT_FALSE(dlg.is_last_session(6));
    EXPECT_FALSE(dlg.is_last_session(5));
    dlg.set_session_state(true, 2);
    // The kind-2 start that kind 6 needs is there now, so only the count of two makes the answer
    // false.
    EXPECT_FALSE(dlg.is_last_session(6));  // two sessions
    dlg.set_session_state(false, 9);
}

TEST(main_window_sessions, codes_of_16_characters_are_ignored) {
    CMainDlg dlg;
    dlg.set_code("123456789012345", 15);
    EXPECT_EQ(instruction_content::instance().snapshot().code, "123456789012345");
    // An overlong code is dropped whole rather than cut to 15 characters, and the previous one
    // stays. A null pointer is ignored in the same way, whatever length comes with it.
    dlg.set_code("1234567890123456", 16);
    EXPECT_EQ(instruction_content::instance().snapshot().code, "123456789012345");
    dlg.set_code(nullptr, 4);
    EXPECT_EQ(instruction_content::instance().snapshot().code, "123456789012345");
}

TEST(main_window_layout, fits_small_pictures_to_two_thirds_and_large_ones_into_the_work_area) {
    struct fit {
        const char* name;
        int32_t w, h;
        os::ui::rect work;
        os::ui::size expected;
    };
    // Two thirds of 1920 × 1040 is 1280 × 693.3. For 400 × 300 the height limits: 693.3 / 300 =
    // 2.311, so the width is 924.4, and fractions are dropped to give 924 × 693. 1400 × 800
    // exceeds that size but fits the work area, so it is left as it is.
    const fit cases[] = {
        {"small grows, height limits", 400, 300, {0, 0, 1920, 1040}, {924, 693}},
        {"small grows, width limits", 400, 100, {0, 0, 1920, 1040}, {1280, 320}},
        {"large shrinks, height limits", 4000, 3000, {0, 0, 1920, 1040}, {1386, 1040}},
        {"wide shrinks, width limits", 3840, 1000, {0, 0, 1920, 1040}, {1920, 500}},
        {"between two thirds and the whole stays", 1400, 800, {0, 0, 1920, 1040}, {1400, 800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        float aspect = 0;
        EXPECT_EQ(CMainDlg::fit_size(c.w, c.h, c.work, &aspect), c.expected);
        // The aspect comes from the picture, not from the rounded result: 4000 / 3000 is 1.3333,
        // while 1386 / 1040 would be 1.3327.
        EXPECT_FLOAT_EQ(aspect, float(c.w) / float(c.h));
    }
}

TEST(main_window_layout, sizing_keeps_the_aspect_and_the_minimum) {
    using os::ui::rect;
    struct sizing {
        const char* name;
        rect proposed, current;
        float aspect;
        rect expected;
    };
    // In the first case 500 / (4.0f / 3) falls just below 375 as a float and is cut to 374; the
    // top moves to 100 + (300 - 374) / 2 = 63. In the fourth, width 50 at aspect 2 would be only
    // 25 high, so the size becomes 240 × 120, and the fixed right edge at 500 puts the left at
    // 260.
    const sizing cases[] = {
        {"right edge out: height follows, centred",
         {100, 100, 500, 300},
         {100, 100, 400, 300},
         4.0f / 3,
         {100, 63, 500, 374}},
        {"bottom edge out: width follows, centred",
         {100, 100, 400, 360},
         {100, 100, 400, 300},
         4.0f / 3,
         {60, 100, 480, 360}},
        {"too narrow, left stays", {100, 100, 50, 300}, {100, 100, 400, 300}, 2.0f, {100, 190, 240, 120}},
        {"too narrow, right stays", {450, 100, 50, 300}, {100, 100, 400, 300}, 2.0f, {260, 190, 240, 120}},
        {"too low, top stays", {100, 100, 400, 60}, {100, 100, 400, 300}, 1.0f, {240, 100, 120, 120}},
        {"unchanged", {100, 100, 400, 300}, {100, 100, 400, 300}, 4.0f / 3, {100, 100, 400, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The current rectangle shows which edge is being dragged: the side that differs leads and
        // the other follows.
        const rect r = CMainDlg::constrain_sizing(c.proposed, c.current, c.aspect);
        EXPECT_EQ(r, c.expected) << r.x << "," << r.y << " " << r.width << "x" << r.height;
        EXPECT_GE(r.height, CMainDlg::kMinimumHeight);
    }
}

TEST(main_window_layout, the_border_sizes_and_the_rest_moves) {
    const auto regions = CMainDlg::hit_regions({100, 200, 400, 300}, 5);
    struct point {
        int32_t x, y, code;
    };
    // The window covers x 100 to 499 and y 200 to 499. With a border of 5, 104,204 is the last
    // pixel of the corner and 105,205 the first that moves the window; 500 is already outside on
    // either axis.
    const point points[] = {
        {100, 200, CMainDlg::hit_top_left},     {104, 204, CMainDlg::hit_top_left},
        {105, 205, CMainDlg::hit_caption},      {300, 350, CMainDlg::hit_caption},
        {100, 300, CMainDlg::hit_left},         {499, 300, CMainDlg::hit_right},
        {300, 200, CMainDlg::hit_top},          {300, 499, CMainDlg::hit_bottom},
        {499, 200, CMainDlg::hit_top_right},    {100, 499, CMainDlg::hit_bottom_left},
        {499, 499, CMainDlg::hit_bottom_right}, {500, 300, CMainDlg::hit_nowhere},
        {300, 500, CMainDlg::hit_nowhere},      {99, 300, CMainDlg::hit_nowhere},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        int32_t code = CMainDlg::hit_nowhere;
        // The first region that contains the point wins, so the order of the list decides wherever
        // regions overlap. A point in none of them keeps `hit_nowhere`.
        for (const auto& [c, r] : regions) {
            if (r.contains(p.x, p.y)) {
                code = c;
                break;
            }
        }
        EXPECT_EQ(code, p.code);
    }
}

}  // namespace
