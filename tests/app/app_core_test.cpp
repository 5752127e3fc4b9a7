// The application core against a recording main window, a recording meeting client, a
// double of the control server and the other servers' stand-ins: start and stop, the server events, the
// worker messages and the activity check, the parameter setter, commands and data.
#include "app/if_miravon_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/gmv_util_settings.h"
#include "app/system_probes.h"
#include "common/platform/util/check.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/wide_mb.h"
#include "core_test_support.h"
#include "fake_main_window.h"
#include "os/byte_order.h"
#include "server/mv_app_hooks.h"
#include "server/mv_server_protocol.h"
#include "server_doubles.h"
#include "support/recording_liveplay.h"

namespace app_core_test {

using namespace miravon::test;
using strings = std::vector<std::string>;

// Gives the four bytes in the order the integer parameters take them, low byte first: 2 becomes 02
// 00 00 00. It works on the unsigned form, so a negative value keeps its bit pattern.
std::vector<uint8_t> le32(int32_t v) {
    std::vector<uint8_t> b(4);
    os::store_le32(b.data(), static_cast<uint32_t>(v));
    return b;
}

// Writes each UTF-16 unit low byte first and, unless told otherwise, a two-byte terminator.
// "Kitchen" has 7 units and makes 16 bytes. A character outside the basic plane is two units here
// and so makes four bytes.
std::vector<uint8_t> utf16le(const std::u16string& s, bool nul = true) {
    std::vector<uint8_t> b;
    for (char16_t c : s) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (nul) b.insert(b.end(), {0, 0});
    return b;
}

// The length is tested before the digits, so an empty or shortened code fails even though all_of
// holds for an empty range.
bool four_digits(const std::string& code) {
    return code.size() == 4 &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Builds the default name separately from the core, from the same user name, so that the tests
// compare two results and not one with itself. The limit of 63 counts UTF-8 bytes, not characters.
std::string expected_device_name() {
    char16_t user[kUserNameUnits] = {};
    get_user_name(user);
    std::string utf8;
    tvn::utf16_to_utf8(u"Vexo-" + std::u16string(user), utf8);
    return utf8.substr(0, 63);
}

// Lines of `all` that start with one of the prefixes, in order.
strings only(const strings& all, std::initializer_list<const char*> prefixes) {
    strings out;
    for (const auto& line : all) {
        for (const char* p : prefixes) {
            // rfind with position 0 can match only at the start of the line, which makes it a
            // prefix test that does not search the rest.
            if (line.rfind(p, 0) == 0) {
                out.push_back(line);
                // One match is enough: without the break a line that fits two prefixes would be
                // listed twice.
                break;
            }
        }
    }
    return out;
}

// Takes the list by value, so the caller's copy keeps its order. Used where two threads write to
// one record and only the set of calls is fixed.
strings sorted(strings s) {
    std::sort(s.begin(), s.end());
    return s;
}

// The registry's media session (a double that writes down its calls); null when none.
recording_liveplay* media_session() {
    return recorded_session();
}

// Each test gets a new core that is initialised but not started, so a test chooses its own
// parameters and flags before start. The core works with doubles held by the fixture, and TearDown
// lets go of it before those members are destroyed.
class app_core : public ::testing::Test {
protected:
    // util_init has to come first: the core's worker is a thread of that layer, and a core
    // initialised without it has no servers. The ASSERTs end the set-up early, so that no test
    // body runs on a half-built core.
    void SetUp() override {
        ASSERT_EQ(tvn::util_init(), 0);
        auto* object = create_miravon_object(&window, &servers);
        ASSERT_NE(object, nullptr);
        // The tests need the implementation's accessors, such as worker() and airtune_server(),
        // which they reach through this downcast from what the factory returns.
        core = static_cast<if_miravon_impl*>(object);
        ASSERT_TRUE(core->init(&client));
        ASSERT_NE(core->worker(), nullptr);
    }
    // Runs for started and stopped cores alike. The release must return 0, so a reference left
    // behind by a test or by the core shows up here. The thread layer goes down last, after its
    // user.
    void TearDown() override {
        EXPECT_EQ(core->uninit(), 1);
        EXPECT_EQ(core->release(), 0);
        tvn::util_uninit();
    }

    // A server event as the servers deliver it: on the worker thread.
    void event(mv_server_event type, int32_t kind = 0, void* data = nullptr, int32_t length = 0) {
        // The lambda captures the arguments by reference and the tests look at the effects
        // straight afterwards, so this relies on run_on coming back only when the call is done.
        run_on(core->worker(), [&] { core->on_server_event(type, kind, data, length); });
    }
    void settle() {
        // An empty job queues behind the work already posted to the worker. When it has run, the
        // effects of that earlier work can be read from the test thread.
        run_on(core->worker(), [] {});
    }
    // The core hands out its servers by their general type. The cast is valid because the fixture
    // gave the core its set of doubles to build from, and it opens their call records and
    // switches.
    airtune_server_double* airtune() const {
        return static_cast<airtune_server_double*>(core->airtune_server());
    }
    mirror_server_double* mirror() const { return static_cast<mirror_server_double*>(core->mirror_server()); }
    share_server_double* share() const { return static_cast<share_server_double*>(core->share_server()); }
    // Settles before clearing, since work still queued on the worker would otherwise write its
    // calls into the emptied records. The media session's record is not cleared here; a test that
    // compares it does so itself.
    void clear_all() {
        settle();
        window.clear();
        client.clear();
        airtune()->calls.clear();
        mirror()->calls.clear();
        share()->calls.clear();
    }

    recording_liveplay_scope recording;  // no media session: start makes one, a double
    // Handed to the core by address, like the window and the client, so these members have to live
    // until TearDown has released the core.
    server_doubles servers;
    fake_main_window window;
    recording_client client;
    // A plain pointer that stands for one reference, the one the factory returned. TearDown gives
    // it back.
    if_miravon_impl* core = nullptr;
};

TEST_F(app_core, start_runs_the_servers_on_the_user_worker_and_tells_the_client) {
    EXPECT_EQ(core->worker()->name(), "vexo.user");
    EXPECT_EQ(core->worker()->type(), 1024);
    ASSERT_TRUE(core->start(0));
    settle();

    // The order is part of the check. 770 carries the window handle and comes first, because a
    // client that refuses it makes the whole start fail before 772 and 773 are sent.
    EXPECT_EQ(client.summary(),
              (strings{"770/" + std::to_string(fake_main_window::kHandle), "772/1", "773/0"}));
    const std::vector<uint8_t> info = client.calls().back().data;
    // The record has fixed places: the network name at 0, the device name at 128 and the pairing
    // code at 256. The code's field is 8 bytes long, which gives 128 + 128 + 8 = 264.
    ASSERT_EQ(info.size(), 264u);
    char network[64] = {};
    get_wifi_network_name(network);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data())), std::string(network));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data() + 128)), expected_device_name());
    const std::string code(reinterpret_cast<const char*>(info.data() + 256));
    EXPECT_TRUE(four_digits(code)) << code;
    EXPECT_EQ(code, core->pairing_code());
    // Offset 263 is the last byte of the record and of the code's field. While it is zero, reading
    // the code as a C string cannot run past the record.
    EXPECT_EQ(info[263], 0);

    // A pairing code exists already, but the code mode is still 0, so the control server is
    // started without one.
    EXPECT_EQ(airtune()->calls.lines(),
              strings{"start code=(none) name=" + expected_device_name() + " flags=0"});
    EXPECT_EQ(mirror()->calls.lines(), strings{"start flags=0"});
    EXPECT_EQ(share()->calls.lines(),
              strings{"start name=" + expected_device_name() + " flags=0"});
    // The servers reach the core and its data handler through this record. Each cast below names
    // the base class meant, since an object with several bases can have a different address for
    // each of them.
    const mv_server_config& record = core->airtune_server()->config();
    EXPECT_EQ(record.app_value, window.get_render_node());
    EXPECT_EQ(record.sink, static_cast<mv_server_sink*>(core));
    EXPECT_EQ(record.data_handler, static_cast<mv_audio_sink*>(core->data_handler()));
    EXPECT_EQ(record.media_target, static_cast<liveplay_data_it*>(core->data_handler()));
    EXPECT_EQ(window.listener.load(), static_cast<video_render_content_sink*>(core->data_handler()));
    // Only these three kinds of call are compared, so other calls start makes on the window do not
    // matter here, while the order among the three does.
    EXPECT_EQ(only(window.calls(), {"set_receiver_name", "prepare_instruction", "update_instruction_layout"}),
              (strings{"set_receiver_name " + expected_device_name(), "prepare_instruction 0",
                       "update_instruction_layout 0"}));

    // The advertised size is the largest display mode held to 1600..1920 × 900..1080.
    int sizes[4];
    core->airtune_server()->get_sizes(sizes);
    EXPECT_TRUE(sizes[0] >= 1600 && sizes[0] <= 1920 && sizes[1] >= 900 && sizes[1] <= 1080);
    // The second pair of sizes follows the first until layout 33 is set, which puts 1600 × 900
    // there.
    EXPECT_EQ(sizes[2], sizes[0]);
    EXPECT_EQ(sizes[3], sizes[1]);
    EXPECT_TRUE(core->activity_timer().armed());
    // 2000 ticks are the 20 seconds between two activity checks, so a tick is 10 ms.
    EXPECT_EQ(core->activity_timer().interval_ticks(), 2000u);

    // A second start changes nothing.
    client.clear();
    EXPECT_TRUE(core->start(0));
    settle();
    EXPECT_TRUE(client.calls().empty());
    // The one line is left from the first start, as only the client's record was cleared. A second
    // entry would mean that the server had been started again.
    EXPECT_EQ(airtune()->calls.lines().size(), 1u);
}

TEST_F(app_core, init_gives_the_servers_the_applications_hooks_and_connection_limit) {
    char16_t text[512];
    // The servers call the application through these free functions, which work once init has put
    // the core's versions in place. No start is needed for that.
    ASSERT_GT(mv_hook_load_res_string(63004, text, 512), 0);
    EXPECT_EQ(std::u16string(text),
              u"Screen sharing failed to start because TCP port 7100 is in use. Close other applications "
              u"and try again.");
    // The two pairs begin with different values, so the comparison fails if either function leaves
    // its outputs unwritten.
    int width = -1, height = -1, expect_width = -2, expect_height = -2;
    mv_hook_primary_screen_size(&width, &height);
    get_primary_screen_size(&expect_width, &expect_height);
    EXPECT_EQ(width, expect_width);
    EXPECT_EQ(height, expect_height);
    // A library that cannot be found has to come back as null, not as a handle or an exception.
    EXPECT_EQ(mv_hook_load_signed_module("libmiravon_nowhere.so"), nullptr);
    EXPECT_EQ(core->airtune_server()->connection_limit(),
              static_cast<uint32_t>(gmv_util_settings::instance().max_connections()));
}

TEST_F(app_core, start_flags_choose_announcement_audio_and_the_required_code) {
    struct flag_case {
        const char* name;
        int32_t code_mode;
        int32_t flags;
        bool announced;
        bool audio;
    };
    // The flags are bits. Bit 1 turns the announcement off and bit 2 turns the audio on, so 0
    // announces without audio, 1 does neither and 2 does both.
    const flag_case cases[] = {
        {"announce, no audio, no code", 0, 0, true, false},
        {"no announcement", 1, 1, false, false},
        {"audio with a fixed code", 1, 2, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before start, because start decides from the code mode whether the control server
        // and the window are given the code.
        ASSERT_TRUE(core->set_params(50, le32(c.code_mode).data(), 4));
        clear_all();
        ASSERT_TRUE(core->start(c.flags));
        EXPECT_EQ(core->announced(), c.announced);
        EXPECT_EQ(core->airtune_server()->probe_allowed.load(), c.announced ? 1 : 0);
        EXPECT_EQ(core->data_handler()->audio_on(), c.audio);
        const strings codes = client.summary();
        // 773 carries the connection details and belongs to the announcement: a start with flag 1
        // succeeds without sending it.
        EXPECT_EQ(std::count(codes.begin(), codes.end(), "773/0"), c.announced ? 1 : 0);
        const std::string code = c.code_mode > 0 ? core->pairing_code() : "(none)";
        EXPECT_EQ(airtune()->calls.lines().at(0), "start code=" + code + " name=" + expected_device_name() +
                                                      " flags=" + std::to_string(c.flags));
        EXPECT_EQ(only(window.calls(), {"set_code"}),
                  c.code_mode > 0 ? strings{"set_code " + core->pairing_code()} : strings{});
        // Needed between the cases: a start on a running core returns true and changes nothing, so
        // the next flags would have no effect.
        ASSERT_TRUE(core->stop());
    }
}

TEST_F(app_core, a_start_that_fails_undoes_what_it_started) {
    struct failure_case {
        const char* name;
        int which;  // 0 control, 1 mirroring, 2 share server, 3 client refuses 770
        strings notes;
    };
    // The expected notes show the order inside start. With any of the three servers refusing, the
    // client hears nothing; 770 goes out once all of them are running. In the last case 770 itself
    // is refused and nothing follows it.
    const failure_case cases[] = {
        {"control server", 0, {}},
        {"mirroring server", 1, {}},
        {"share server", 2, {}},
        {"client gone", 3, {"770/" + std::to_string(fake_main_window::kHandle)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_all();
        // All three switches and the client's answer are set on every pass, which also lifts the
        // refusal left by the previous case.
        airtune()->refuse_start = c.which == 0;
        mirror()->refuse_start = c.which == 1;
        share()->refuse_start = c.which == 2;
        client.answer(770, c.which == 3 ? kCallbackCallFailed : 0);
        // Taken before the start. The session is destroyed again by the time the test can look, so
        // the count is the evidence that one was made.
        const int32_t sessions = mv_server_protocol::get_instance().sessions_made();
        EXPECT_FALSE(core->start(0));
        settle();
        EXPECT_FALSE(core->started());
        // Start made a media session (the last reset destroyed the one before), the reset
        // destroyed it again.
        EXPECT_EQ(mv_server_protocol::get_instance().sessions_made(), sessions + 1)
            << "media session started";
        EXPECT_EQ(media_session(), nullptr) << "registry reset";
        EXPECT_EQ(client.summary(), c.notes);
        // Holds for each kind of failure: no frame listener may stay registered at the window for
        // a core that is not started.
        EXPECT_EQ(window.listener.load(), nullptr);
        // The stop reaches the control and mirroring servers whichever part failed, including the
        // server that refused to start.
        EXPECT_EQ(airtune()->calls.lines().back(), "stop");
        EXPECT_EQ(mirror()->calls.lines().back(), "stop");
        EXPECT_FALSE(share()->running());
    }
}

TEST_F(app_core, stop_closes_sessions_and_reports_the_receiver_stopped) {
    clear_all();
    // Stopping a core that was not started counts as success and has no effect: no client note and
    // no call to the control server.
    EXPECT_TRUE(core->stop()) << "never started";
    settle();
    EXPECT_TRUE(client.calls().empty());
    EXPECT_TRUE(airtune()->calls.lines().empty());

    ASSERT_TRUE(core->start(0));
    // Gives stop a shown session to end. The hidden views and the 776 note below depend on it.
    event(mv_server_event::audio_started);
    // One connection on each double gives the close requests something to close.
    airtune()->connections = 1;
    mirror()->connections = 1;
    clear_all();
    const int32_t sessions = mv_server_protocol::get_instance().sessions_made();
    ASSERT_TRUE(core->stop());
    settle();
    EXPECT_FALSE(core->started());
    EXPECT_FALSE(core->activity_timer().armed());
    // The closing runs on the worker, the stopping here: their order is free.
    EXPECT_EQ(sorted(airtune()->calls.lines()), (strings{"close_sessions 4", "stop"}));
    EXPECT_EQ(sorted(mirror()->calls.lines()), (strings{"close_sessions 4", "stop"}));
    EXPECT_EQ(sorted(share()->calls.lines()), (strings{"end_sessions 4", "stop"}));
    // The registry reset destroyed the media session.
    EXPECT_EQ(media_session(), nullptr);
    // Stop destroys the media session and makes no replacement; the count rises only with the next
    // start.
    EXPECT_EQ(mv_server_protocol::get_instance().sessions_made(), sessions);
    // The frame listener goes first, so that no frame reaches the handler through the window while
    // the views are taken down. The last three calls are the ones a receiver_stopped event gives,
    // with 9 as its state, which is why view 1 is hidden twice.
    EXPECT_EQ(window.calls(), (strings{"set_frame_listener off", "show_view 2 0", "show_view 1 0",
                                       "set_session_state 0 9", "show_view 1 0", "show_video_windows 0 0"}));
    EXPECT_EQ(client.summary(), strings{"776/0"});
    // The session count is back to nothing, so the next session counts as a first one and shows
    // the views again.
    EXPECT_FALSE(core->session_shown());

    // The next start makes a new one and opens it on the render node.
    ASSERT_TRUE(core->start(0));
    EXPECT_EQ(mv_server_protocol::get_instance().sessions_made(), sessions + 1);
    ASSERT_NE(media_session(), nullptr);
    EXPECT_TRUE(media_session()->is_open());
}

TEST_F(app_core, server_events_drive_the_window_and_the_client) {
    std::string text_a = "alpha";
    std::u16string suffix = u"phone";
    std::u16string message = u"hi";
    // Only the first text is present. The two null texts must be left out of what the window gets,
    // not read.
    mv_media_info media{"song", nullptr, nullptr};
    uint8_t blob[3] = {1, 2, 3};
    using enum mv_server_event;
    struct event_case {
        const char* name;
        // Events in this list run before the records are cleared, so their calls do not count
        // towards the expected ones.
        std::vector<std::pair<mv_server_event, int32_t>> before;  // events that set the scene
        mv_server_event type;
        int32_t kind;
        // Points at the locals above and owns nothing. They stay alive for the whole loop, and the
        // event is handled before event() returns.
        void* data;
        int32_t length;
        strings window;
        strings notes;
    };
    // All rows use one core, so their order matters: 771 goes out with the first session only.
    // set_session_state gives on or off and a number: 0 audio, 1 playback and 3 share for a start;
    // 4 audio, 5 playback, 6 mirror, 7 share and 9 receiver for an end. Views change with the
    // first session and the last; one in between changes only the state.
    const event_case cases[] = {
        {"title_suffix", {}, title_suffix, 0, suffix.data(), 1, {"set_title_suffix phone 1"}, {}},
        {"audio_started: the first session",
         {},
         audio_started,
         0,
         nullptr,
         0,
         {"set_session_state 1 0", "hide_code_window 0", "show_view 2 1", "show_video_windows 0 1"},
         {"771/0", "775/0"}},
        {"share_started: the first session of kind 3, 771 only once per core",
         {},
         share_started,
         0,
         nullptr,
         0,
         {"set_session_state 1 3", "hide_code_window 0", "show_view 2 1", "show_video_windows 0 1"},
         {"775/1"}},
        {"playback_started beside a running session",
         {{audio_started, 0}},
         playback_started,
         0,
         nullptr,
         0,
         {"set_session_state 1 1"},
         {}},
        {"audio_ended ends the last session",
         {{audio_started, 0}},
         audio_ended,
         0,
         nullptr,
         0,
         {"show_view 2 0", "set_session_state 0 4", "show_view 1 0", "show_video_windows 0 0"},
         {"776/0"}},
        {"audio_ended leaves another session",
         {{audio_started, 0}, {playback_started, 0}},
         audio_ended,
         0,
         nullptr,
         0,
         {"set_session_state 0 4"},
         {}},
        {"share_ended kind 2",
         {{audio_started, 0}},
         share_ended,
         2,
         nullptr,
         0,
         {"show_view 2 0", "set_session_state 0 7", "show_view 1 0", "show_video_windows 0 0"},
         {"776/2"}},
        {"playback_ended kind 1",
         {{audio_started, 0}},
         playback_ended,
         1,
         nullptr,
         0,
         {"show_view 2 0", "set_session_state 0 5", "show_view 1 0", "show_video_windows 0 0"},
         {"776/1"}},
        {"mirror_ended kind 1 is not counted",
         {{audio_started, 0}},
         mirror_ended,
         1,
         nullptr,
         0,
         {"show_view 2 0", "set_session_state 0 6", "show_view 1 0", "show_video_windows 0 0"},
         {"776/0"}},
        {"receiver_stopped skips the mirror view",
         {{audio_started, 0}},
         receiver_stopped,
         1,
         nullptr,
         0,
         {"set_session_state 0 9", "show_view 1 0", "show_video_windows 0 0"},
         {"776/0"}},
        {"now_playing media texts", {}, now_playing, 0, &media, 0, {"set_media_info song"}, {}},
        {"user_message", {}, user_message, 3, message.data(), 0, {"show_message hi 3"}, {}},
        {"session_replaced resets the picture size",
         {},
         session_replaced,
         0,
         nullptr,
         0,
         {"reset_content_size"},
         {}},
        {"client_message: data for the client", {}, client_message, 0, blob, 3, {}, {"779/0"}},
        {"client_message without data", {}, client_message, 0, blob, 0, {}, {}},
        {"114 nothing", {}, static_cast<mv_server_event>(114), 0, text_a.data(), 5, {}, {}},
        {"playback_stopped nothing", {}, playback_stopped, 0, nullptr, 0, {}, {}},
        {"200 unknown", {}, static_cast<mv_server_event>(200), 0, nullptr, 0, {}, {}},
    };
    ASSERT_TRUE(core->start(0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [type, kind] : c.before)
            event(type, kind);
        // The record starts empty after the scene is set, so the comparisons below see the calls
        // of the one event under test.
        clear_all();
        event(c.type, c.kind, c.data, c.length);
        EXPECT_EQ(window.calls(), c.window);
        // An empty list is a real expectation here: events 114, 200 and playback_stopped must
        // leave both the window and the client alone.
        EXPECT_EQ(client.summary(), c.notes);
        // Back to no session.
        while (window.sessions.load() > 0)
            event(audio_ended);
    }
    // 779 carries the event's bytes; ask_code_mode reads the code mode back.
    clear_all();
    event(client_message, 0, blob, 3);
    EXPECT_EQ(client.calls().at(0).data, std::vector<uint8_t>(blob, blob + 3));
    ASSERT_TRUE(core->set_params(50, le32(2).data(), 4));
    // Starts at -1, which is no code mode, so reading 2 afterwards proves that the core wrote its
    // answer through the data pointer.
    int32_t mode = -1;
    event(ask_code_mode, 0, &mode, 4);
    EXPECT_EQ(mode, 2);
}

TEST_F(app_core, events_reach_the_servers_and_the_media_session) {
    ASSERT_TRUE(core->start(0));
    // With a connection open, the close requests for share_bound kinds 2 and 3 have something to
    // close.
    airtune()->connections = 1;
    mv_server_protocol& registry = mv_server_protocol::get_instance();
    using enum mv_server_event;
    struct server_case {
        const char* name;
        mv_server_event type;
        int32_t kind;
        strings airtune, share, liveplay;
        int32_t new_sessions;
    };
    // A restart of the media session reads as close, control 8, open 2 in its record. share_bound
    // kinds 2 and 3 cause it, as do sessions_closed and session_replaced with kind 1. Kind 0 of
    // session_replaced and kind 1 of share_bound do not.
    const server_case cases[] = {
        {"share_bound kind 1 tells the share sessions", share_bound, 1, {}, {"end_sessions 1"}, {}, 0},
        {"share_bound kind 2 closes with 1 and restarts the registry",
         share_bound,
         2,
         {"close_sessions 1"},
         {},
         {"close", "control 8", "open 2"},
         0},
        {"share_bound kind 3 closes with 2",
         share_bound,
         3,
         {"close_sessions 2"},
         {},
         {"close", "control 8", "open 2"},
         0},
        {"sessions_closed restarts the media session",
         sessions_closed,
         0,
         {},
         {},
         {"close", "control 8", "open 2"},
         0},
        {"session_replaced kind 1 restarts the media session",
         session_replaced,
         1,
         {},
         {},
         {"close", "control 8", "open 2"},
         0},
        {"session_replaced kind 0 leaves it", session_replaced, 0, {}, {}, {}, 0},
        {"activity begin tells the share sessions",
         activity,
         mv_activity::begin,
         {},
         {"end_sessions 1"},
         {},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_all();
        recording_liveplay* session = media_session();
        ASSERT_TRUE(session);
        // clear_all leaves this record alone, so the calls of the start or of the previous row
        // would otherwise still be in it.
        session->calls.clear();
        event(c.type, c.kind);
        EXPECT_EQ(airtune()->calls.lines(), c.airtune);
        EXPECT_EQ(share()->calls.lines(), c.share);
        strings lines = session->calls.lines();
        // "control 8" is nine characters long, so substr keeps exactly that part and drops the
        // folder behind it. Other lines keep their full length.
        for (auto& l : lines)
            l = l.substr(0, l.rfind("control 8", 0) == 0 ? 9 : l.size());  // the folder varies
        EXPECT_EQ(lines, c.liveplay);
    }
    // A registry reset keeps the media session object, closed, and opens it again on the
    // render node.
    liveplay_it* before = registry.liveplay();
    // Compared with the count after the reset: the same pointer alone would not prove it, since a
    // new object can be given the address of a destroyed one.
    const int32_t sessions = registry.sessions_made();
    event(share_bound, 2);
    EXPECT_EQ(registry.liveplay(), before);
    EXPECT_EQ(registry.sessions_made(), sessions);
    ASSERT_NE(media_session(), nullptr);
    EXPECT_TRUE(media_session()->is_open());
}

TEST_F(app_core, code_mode_2_renews_the_code_when_a_session_starts_or_a_sender_guessed_too_often) {
    ASSERT_TRUE(core->start(0));
    using enum mv_server_event;
    struct renew_case {
        int32_t mode;
        mv_server_event type;
        const char* name;
        bool renews;
    };
    // Only mode 2 renews, and not for every session: audio, playback and mirror starts do it and
    // share_started does not. renew_code follows the same rule, so in mode 1 the code stays
    // however often a sender guesses.
    const renew_case cases[] = {
        {2, audio_started, "audio_started", true},   {2, playback_started, "playback_started", true},
        {2, mirror_started, "mirror_started", true}, {2, share_started, "share_started", false},
        {1, audio_started, "audio_started", false},  {0, playback_started, "playback_started", false},
        {1, share_started, "share_started", false},  {2, renew_code, "renew_code", true},
        {1, renew_code, "renew_code", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", " + c.name);
        ASSERT_TRUE(core->set_params(50, le32(c.mode).data(), 4));
        // "old" is no four-digit text, so no draw can produce it by chance and a renewal is
        // certain to show. The length 4 includes the terminator.
        ASSERT_TRUE(core->set_params(49, reinterpret_cast<const uint8_t*>("old"), 4));
        clear_all();
        event(c.type);
        const std::string code = core->pairing_code();
        const auto notes = client.calls();
        // 774 carries the code with its terminator, so a four-digit code gives five bytes.
        const bool sent_774 = std::any_of(notes.begin(), notes.end(), [&](const client_call& n) {
            return n.code == 774 &&
                   n.data == std::vector<uint8_t>(code.c_str(), code.c_str() + code.size() + 1);
        });
        EXPECT_EQ(sent_774, c.renews);
        EXPECT_EQ(code != "old", c.renews);
        if (c.renews) {
            EXPECT_TRUE(four_digits(code)) << code;
            EXPECT_EQ(airtune()->calls.lines(), strings{"post_pairing_code " + code});
            EXPECT_EQ(only(window.calls(), {"set_code"}), strings{"set_code " + code});
        } else {
            // Without a renewal the control server must not be told anything, not even the
            // unchanged code.
            EXPECT_TRUE(airtune()->calls.lines().empty());
        }
        // Ends the session whichever event began it, so that sessions do not pile up from row to
        // row.
        event(audio_ended);
    }
}

TEST_F(app_core, a_code_from_the_sender_is_shown_or_forwarded) {
    ASSERT_TRUE(core->start(0));
    char code[] = "1234";
    struct code_case {
        const char* name;
        int32_t mode, forward;
        void* data;
        strings window;
        strings notes;
    };
    // The code window opens only in mode 2 without forwarding, with 1 when there is a text and 0
    // when there is none. Forwarding replaces the window by note 777. In mode 1 the forward
    // setting has no effect and the code only goes to the window.
    const code_case cases[] = {
        {"mode 2 forwarded", 2, 1, code, {"set_code 1234"}, {"777/0"}},
        {"mode 2 shown", 2, 0, code, {"show_code_window 1", "set_code 1234"}, {}},
        {"mode 2 without text", 2, 0, nullptr, {"show_code_window 0", "set_code "}, {}},
        {"mode 1", 1, 1, code, {"set_code 1234"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(core->set_params(50, le32(c.mode).data(), 4));
        ASSERT_TRUE(core->set_params(51, le32(c.forward).data(), 4));
        clear_all();
        // The length given is 4, without the terminator, yet the client gets five bytes, as
        // checked below.
        event(mv_server_event::show_code, 0, c.data, 4);
        EXPECT_EQ(window.calls(), c.window);
        EXPECT_EQ(client.summary(), c.notes);
        if (!c.notes.empty()) {
            EXPECT_EQ(client.calls()[0].data, std::vector<uint8_t>(code, code + 5));
        }
    }
}

// The worker's timers run on this clock while the activity check is tested.
std::atomic<uint32_t> g_worker_now{0};
// A plain function, since the worker takes its clock as a function pointer that cannot carry
// state. That is why the time is a global.
uint32_t worker_now() {
    return g_worker_now.load();
}

TEST_F(app_core, the_activity_check_closes_idle_airplay_sessions) {
    g_worker_now = 5000;
    // Changed on the worker, which reads the clock, and before start, so that the activity timer
    // is armed in the test's time from the beginning.
    run_on(core->worker(), [&] { core->worker()->set_timer_clock(&worker_now); });
    ASSERT_TRUE(core->start(0));  // arms the check: every 20 s of the worker's clock
    airtune()->connections = 1;
    clear_all();
    // Moves the clock on in steps that one pass of the worker's timers takes whole, and has
    // the worker run its timers after each.
    auto wait = [&](uint32_t ms) {
        // A wait of 20000 takes 50 steps of 400 ms. One of 19990 takes 49 steps and a last one of
        // 390, so it stops exactly 10 ms before the period ends.
        for (uint32_t passed = 0; passed < ms;) {
            const uint32_t step = std::min(ms - passed, 400u);
            passed += step;
            // The clock moves and the timers run in one job on the worker, so no other work of
            // that thread comes between the two.
            run_on(core->worker(), [&] {
                g_worker_now += step;
                core->worker()->process_timer();
            });
        }
    };
    struct step {
        const char* what;  // "wait", or an activity event: "arm" (begin), "active" (seen) or "disarm" (end)
        uint32_t ms;
        int32_t counter;
        int closes;  // close_sessions 4 so far
    };
    // Begin sets the counter to 2, each check takes one off, and reaching 0 closes the sessions.
    // The checks keep their own 20 s rhythm from start. The first begin comes at 25 s, so the
    // check at 40 s gives 1; activity puts it back to 2, 60 s gives 1 and 80 s gives 0. Idle
    // sessions therefore last between 20 and 40 s.
    const step steps[] = {
        {"wait", 20000, 0, 0},  // not armed
        {"wait", 5000, 0, 0},
        {"arm", 0, 2, 0},
        {"wait", 15000, 1, 0},  // the period ends: one check
        {"active", 0, 2, 0},
        {"wait", 20000, 1, 0},
        {"wait", 19990, 1, 0},  // just short of a whole period
                                // without activity
        {"wait", 10, 0, 1},     // a whole period: the sessions are closed
        {"wait", 20000, 0, 1},
        {"arm", 0, 2, 1},
        {"disarm", 0, 0, 1},
        {"wait", 20000, 0, 1},
        {"active", 0, 0, 1},  // activity does not arm
        {"arm", 0, 2, 1},
        {"wait", 20000, 1, 1},
        {"wait", 20000, 0, 2},
    };
    int i = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++) + " " + s.what);
        // Copied into a string because comparing two character pointers with == would compare
        // addresses, not texts.
        const std::string what = s.what;
        if (what == "wait") wait(s.ms);
        if (what == "arm") event(mv_server_event::activity, mv_activity::begin);
        if (what == "active") event(mv_server_event::activity, mv_activity::seen);
        if (what == "disarm") event(mv_server_event::activity, mv_activity::end);
        EXPECT_EQ(core->activity(), s.counter);
        const strings lines = airtune()->calls.lines();
        // The record is not cleared between the steps, so this is the total so far. It also shows
        // that a counter already at 0 does not close again with each further check.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "close_sessions 4"), s.closes);
    }
    // One for each of the three begin events. The two idle closings add nothing here: they go to
    // the control server.
    EXPECT_EQ(only(share()->calls.lines(), {"end_sessions"}),
              (strings{"end_sessions 1", "end_sessions 1", "end_sessions 1"}));
}

TEST_F(app_core, the_parameter_setter_follows_its_table_and_refuses_short_data) {
    ASSERT_TRUE(core->start(0));
    // Four integers in a row, 16 bytes in all. The short case below passes 12, which cuts off the
    // last value.
    const std::vector<uint8_t> rect = [] {
        std::vector<uint8_t> b;
        for (int32_t v : {10, 20, 300, 400}) {
            auto x = le32(v);
            b.insert(b.end(), x.begin(), x.end());
        }
        return b;
    }();
    // Two blocks of 132 bytes: 128 for the key and 4 for its length. The lengths lie at 128 and
    // 260, and with 2 and 3 in them only "aa" and "bbb" of the filled blocks may be used.
    std::vector<uint8_t> blocks(264, 'a');
    std::fill(blocks.begin() + 132, blocks.end(), 'b');
    os::store_le32(blocks.data() + 128, 2);
    os::store_le32(blocks.data() + 260, 3);
    std::vector<uint8_t> long_block = blocks;
    // 129 is one more than a block can hold. Accepting it would read the length field as part of
    // the key.
    os::store_le32(long_block.data() + 128, 129);
    // The 'x' behind the terminator shows that reading ends at the zero and not at the given
    // length.
    const std::vector<uint8_t> text = {'a', 'b', 'c', 0, 'x'};
    // Has no terminator at all, so only the length can end the text: with length 2 the result must
    // be "xy".
    const std::vector<uint8_t> unterminated = {'x', 'y', 'z'};
    const std::vector<uint8_t> long_code(40, '7');

    struct param_case {
        const char* name;
        int32_t key;
        std::vector<uint8_t> data;
        bool null_data;
        // The size of the data is the usual case, and -2 stands for it. Any other negative number
        // is passed on unchanged, as in the row for a negative length.
        int32_t length;  // -2: the data's size
        bool result;
        strings window, share;
        std::function<void()> check;
    };
    // The rows run on one started core and build on each other. The refused mode 3 must leave the
    // 2 set just before it, and restarting the share server uses the 63 letters set by the second
    // row. Moving a row can therefore change what a later one should expect.
    const param_case cases[] = {
        {"48 device name",
         48,
         utf16le(u"Kitchen"),
         false,
         -2,
         true,
         {},
         {},
         [&] { EXPECT_EQ(core->device_name(), u"Kitchen"); }},
        {"48 cut to 63",
         48,
         utf16le(std::u16string(80, u'n')),
         false,
         -2,
         true,
         {},
         {},
         [&] { EXPECT_EQ(core->device_name(), std::u16string(63, u'n')); }},
        {"48 one byte", 48, {'K'}, false, -2, false, {}, {}, nullptr},
        {"49 code",
         49,
         {'4', '2', 0},
         false,
         -2,
         true,
         {},
         {},
         [&] { EXPECT_EQ(core->pairing_code(), "42"); }},
        {"49 cut to 15",
         49,
         long_code,
         false,
         -2,
         true,
         {},
         {},
         [&] { EXPECT_EQ(core->pairing_code(), std::string(15, '7')); }},
        {"49 within its length",
         49,
         unterminated,
         false,
         2,
         true,
         {},
         {},
         [&] { EXPECT_EQ(core->pairing_code(), "xy"); }},
        {"49 null clears", 49, {}, true, 4, true, {}, {}, [&] { EXPECT_EQ(core->pairing_code(), ""); }},
        {"50 mode 2", 50, le32(2), false, -2, true, {}, {}, [&] { EXPECT_EQ(core->code_mode(), 2); }},
        {"50 mode 3 refused",
         50,
         le32(3),
         false,
         -2,
         false,
         {},
         {},
         [&] { EXPECT_EQ(core->code_mode(), 2); }},
        {"50 short", 50, {1, 0}, false, -2, false, {}, {}, nullptr},
        {"52 room", 52, rect, false, -2, true, {"set_room_rect 10,20,300,400"}, {}, nullptr},
        {"52 short", 52, rect, false, 12, false, {}, {}, nullptr},
        {"53 layout 33", 53, le32(33), false, -2, true, {"set_property 53 33"}, {}, nullptr},
        {"54", 54, le32(5), false, -2, true, {"set_property 54 5"}, {}, nullptr},
        {"55 text", 55, text, false, -2, true, {}, {"set_access_code abc"}, nullptr},
        {"55 within its length", 55, unterminated, false, 2, true, {}, {"set_access_code xy"}, nullptr},
        {"56 value",
         56,
         le32(9),
         false,
         -2,
         true,
         {},
         {"set_playout_device 9"},
         [&] {
             // Stops this check before the next line would use a null session.
             ASSERT_NE(media_session(), nullptr);
             // The device number goes to two places: the share server, compared through the table,
             // and the media session, which gets it as control 11.
             EXPECT_EQ(media_session()->calls.lines().back(), "control 11 9");
         }},
        {"56 null refused", 56, {}, true, 4, false, {}, {}, nullptr},
        {"56 short", 56, {9}, false, -2, false, {}, {}, nullptr},
        {"57 video on",
         57,
         {1},
         false,
         -2,
         true,
         {},
         {},
         [&] { EXPECT_TRUE(core->data_handler()->video_on()); }},
        {"58 length 0 refused", 58, {'a', 0}, false, 0, false, {}, {}, nullptr},
        {"58 length 1: the default name",
         58,
         {'a'},
         false,
         -2,
         true,
         {},
         {},
         [&] {
             // The default name ends in the process id, so two running instances do not use the
             // same one.
             EXPECT_EQ(core->data_handler()->video_mapping_name(), "miravonasshm" + std::to_string(getpid()));
         }},
        {"58 a client's name",
         58,
         utf16le(u"clientshm"),
         false,
         -2,
         true,
         {},
         {},
         [&] { EXPECT_EQ(core->data_handler()->video_mapping_name(), "clientshm"); }},
        {"59 byte", 59, {7}, false, -2, true, {}, {"set_refuse_when_busy 7"}, nullptr},
        {"60 stop the share server", 60, {0}, false, -2, true, {}, {"stop"}, nullptr},
        {"60 start it again",
         60,
         {1},
         false,
         -2,
         true,
         {},
         {"start name=" + std::string(63, 'n') + " flags=0"},
         nullptr},
        {"60 already started", 60, {1}, false, -2, true, {}, {}, nullptr},
        {"61 string", 61, text, false, -2, true, {}, {"set_permit_text abc"}, nullptr},
        {"62 allows the instruction view", 62, {1}, false, -2, false, {}, {}, nullptr},
        {"63 two blocks", 63, blocks, false, -2, true, {}, {"set_share_key aa|bbb"}, nullptr},
        {"63 a block above 128 bytes", 63, long_block, false, -2, false, {}, {}, nullptr},
        {"63 short", 63, blocks, false, 263, false, {}, {}, nullptr},
        {"47 unknown", 47, le32(1), false, -2, false, {}, {}, nullptr},
        {"64 unknown", 64, le32(1), false, -2, false, {}, {}, nullptr},
        {"51 negative length", 51, le32(1), false, -5, false, {}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_all();
        const int32_t length = c.length == -2 ? static_cast<int32_t>(c.data.size()) : c.length;
        // Short data is copied into a buffer of exactly that length, so that a read past
        // it shows under the address sanitizer.
        std::vector<uint8_t> exact(
            c.data.begin(),
            c.data.begin() + std::clamp<int32_t>(length, 0, static_cast<int32_t>(c.data.size())));
        // For a negative length the whole data is passed, so the pointer is valid and only the
        // length can be the reason for the refusal.
        const uint8_t* data = c.null_data ? nullptr : (length >= 0 ? exact.data() : c.data.data());
        EXPECT_EQ(core->set_params(c.key, data, length), c.result);
        EXPECT_EQ(window.calls(), c.window);
        // Compared for refused rows too: a refused parameter must not have reached the share
        // server or the window.
        EXPECT_EQ(share()->calls.lines(), c.share);
        if (c.check) c.check();
    }
    // Layout 33 also makes the second advertised size 1600 × 900.
    core->airtune_server()->set_display_size(1700, 950, 1700, 950);
    int sizes[4];
    // Layout 32 leaves both pairs as they were set, so the change seen after the next call comes
    // from the value 33.
    ASSERT_TRUE(core->set_params(53, le32(32).data(), 4));
    core->airtune_server()->get_sizes(sizes);
    EXPECT_EQ(std::vector<int>(sizes, sizes + 4), (std::vector<int>{1700, 950, 1700, 950}));
    ASSERT_TRUE(core->set_params(53, le32(33).data(), 4));
    core->airtune_server()->get_sizes(sizes);
    EXPECT_EQ(std::vector<int>(sizes, sizes + 4), (std::vector<int>{1700, 950, 1600, 900}));

    // Every key but 49 refuses null data.
    for (int32_t key = 48; key <= 63; ++key) {
        // 49 is left out because null data clears the pairing code there. The length of 300 is
        // more than any of these keys needs, 264 being the largest, so only the null pointer can
        // cause the refusal.
        if (key != 49) {
            EXPECT_FALSE(core->set_params(key, nullptr, 300)) << key;
        }
    }
}

TEST_F(app_core, the_device_name_fits_63_bytes_of_utf8_whole_characters) {
    // 40 two-byte characters make 80 bytes: the name loses characters until its UTF-8 form fits.
    ASSERT_TRUE(core->set_params(48, utf16le(std::u16string(40, u'\u00e9')).data(), 82));
    // 31 characters of two bytes make 62. A 32nd would make 64, above the limit of 63, so one byte
    // stays unused. The 82 passed in is 80 bytes of text and the terminator.
    EXPECT_EQ(core->device_name(), std::u16string(31, u'\u00e9'));
    uint8_t info[kConnInfoBytes];
    core->connection_info(info);
    // The record holds the same shortened name as UTF-8, 62 bytes before the terminator.
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(info + 128)), 62u);
    // A character outside the basic plane is dropped whole, never half.
    std::u16string name = std::u16string(29, u'\u00e9') + u"\U0001F600\U0001F600";
    // The length is in bytes with the terminator: 29 units and two pairs make 33 units, so 68
    // bytes.
    ASSERT_TRUE(core->set_params(48, utf16le(name).data(), static_cast<int32_t>(name.size() * 2 + 2)));
    // 29 characters take 58 bytes and the first four-byte one brings that to 62. The second would
    // make 66, so both of its units go together.
    EXPECT_EQ(core->device_name(), std::u16string(29, u'\u00e9') + u"\U0001F600");
}

TEST_F(app_core, commands_reach_the_video_windows_and_the_share_server) {
    ASSERT_TRUE(core->start(0));
    using enum mv_command_kind;
    struct command_case {
        const char* name;
        mv_command_kind kind;
        int32_t x, width, id;
        bool result;
        int32_t id_after;
        strings window;
        size_t outputs;
    };
    // The rows follow one window: creating it writes the id 7 into the record, and the later rows
    // use that id. Showing it adds an output at the share server and hiding it takes the output
    // away. A creation that fails leaves the id at 0.
    const command_case cases[] = {
        {"create_window", create_window, 5, 640, 0, true, 7, {"create_video_window 5,6,640,480"}, 0},
        {"create_window that fails", create_window, 5, 0, 0, false, 0, {"create_video_window 5,6,0,480"}, 0},
        {"show_window adds an output", show_window, 0, 0, 7, true, 7, {"show_video_window 7 1"}, 1},
        {"hide_window removes it",
         hide_window,
         0,
         0,
         7,
         true,
         7,
         {"show_video_windows 7 0", "show_video_window 7 0"},
         0},
        {"destroy_window", destroy_window, 0, 0, 7, true, 7, {"destroy_video_window 7"}, 0},
        {"move_window", move_window, 9, 0, 7, true, 7, {"move_video_window 7 9,6"}, 0},
        {"2 is not a command", static_cast<mv_command_kind>(2), 0, 0, 7, false, 7, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_all();
        mv_command_record r;
        r.kind = static_cast<int32_t>(c.kind);
        r.x = c.x;
        // The same y and height in every row, so the 6 and the 480 in the expected lines come from
        // here.
        r.y = 6;
        r.width = c.width;
        r.height = 480;
        r.window_id = c.id;
        EXPECT_EQ(core->command(&r), c.result);
        EXPECT_EQ(r.window_id, c.id_after);
        EXPECT_EQ(window.calls(), c.window);
        // The output count carries over from row to row, since clear_all empties only the call
        // records.
        EXPECT_EQ(share()->output_count(), c.outputs);
    }
    EXPECT_FALSE(core->command(nullptr));
    // While a session is shown, show_window answers for all the windows.
    event(mv_server_event::audio_started);
    clear_all();
    mv_command_record r;
    r.kind = static_cast<int32_t>(mv_command_kind::show_window);
    r.window_id = 8;
    EXPECT_TRUE(core->command(&r));
    // With a session shown, the single window's call is followed by one for all the windows. The
    // show_window row above, without a session, has only the first.
    EXPECT_EQ(window.calls(), (strings{"show_video_window 8 1", "show_video_windows 8 1"}));
}

TEST_F(app_core, data_for_the_share_server) {
    // Has no terminator, so the share server may rely on nothing but the length.
    const uint8_t block[] = {'d', 'a', 't', 'a'};
    using enum mv_data_type;
    struct data_case {
        const char* name;
        mv_data_type type;
        const uint8_t* data;
        int32_t length;
        bool result;
        strings calls;
        size_t stored;
    };
    // The 4 stored bytes come from the first row and must survive all the others: a refused call
    // and a broadcast both leave the kept block alone. Sending with length 3 gives "dat", so the
    // length decides and not the size of the array.
    const data_case cases[] = {
        {"keep_block keeps a copy", keep_block, block, 4, true, {}, 4},
        {"keep_block without data", keep_block, nullptr, 4, false, {}, 4},
        {"send_to_shares goes to the sessions", send_to_shares, block, 3, true, {"broadcast_data dat"}, 4},
        {"send_to_shares without data", send_to_shares, nullptr, 3, false, {}, 4},
        {"3 is not a type", static_cast<mv_data_type>(3), block, 4, false, {}, 4},
        {"negative length", keep_block, block, -1, false, {}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_all();
        EXPECT_EQ(core->send_data(static_cast<int32_t>(c.type), c.data, c.length), c.result);
        EXPECT_EQ(share()->calls.lines(), c.calls);
        EXPECT_EQ(share()->data_block().size(), c.stored);
    }
}

TEST_F(app_core, display_modes) {
    struct mode_case {
        const char* name;
        bool started, session, instruction;
        int32_t mode;
        bool result, mirror_view;
        strings window;
        strings airtune;
    };
    // Modes 1 and 3 turn the mirror view on and mode 2 turns it off. Mode 3 also closes the
    // sessions of a started core. Without a session, modes 1 and 2 hide the code window, and the
    // result depends on whether the instruction view is allowed; with one, they only switch view
    // 2.
    const mode_case cases[] = {
        {"3 before start only sets the mirror view", false, false, false, 3, true, true, {}, {}},
        {"3 while started closes the sessions", true, false, false, 3, true, true, {}, {"close_sessions 3"}},
        {"2 without a session or instruction view",
         true,
         false,
         false,
         2,
         false,
         false,
         {"hide_code_window 0"},
         {}},
        {"1 with the instruction view",
         true,
         false,
         true,
         1,
         true,
         true,
         {"hide_code_window 0", "show_view 1 1"},
         {}},
        {"2 with a session shown", true, true, false, 2, true, false, {"show_view 2 0"}, {}},
        {"1 with a session shown", true, true, false, 1, true, true, {"show_view 2 1"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.started) {
            ASSERT_TRUE(core->start(0));
        }
        airtune()->connections = 1;
        const uint8_t allow = c.instruction ? 1 : 0;
        // The result is not checked here, since the setter answers false for key 62 with the value
        // 1 even though the value decides the rows with the instruction view.
        core->set_params(62, &allow, 1);
        if (c.session) event(mv_server_event::audio_started);
        // Comes after the start and the session event, whose own window calls would otherwise mix
        // with those of the mode.
        clear_all();
        EXPECT_EQ(core->set_display_mode(c.mode), c.result);
        // The closing done by mode 3 is posted to the worker when asked for from this thread, so
        // the records are complete only after this.
        settle();
        EXPECT_EQ(core->mirror_view(), c.mirror_view);
        EXPECT_EQ(window.calls(), c.window);
        EXPECT_EQ(airtune()->calls.lines(), c.airtune);
        if (c.session) event(mv_server_event::audio_ended);
        // Also runs for the row that did not start, where it does nothing. For the others it lets
        // the next row start afresh.
        core->stop();
    }
}

TEST_F(app_core, worker_actions_run_at_once_there_and_in_order_from_elsewhere) {
    // Flag 1 starts without an announcement, so that set_flag(true) has a service to register.
    ASSERT_TRUE(core->start(1));
    clear_all();
    // From the worker: before set_flag returns.
    run_on(core->worker(), [&] {
        ASSERT_TRUE(core->set_flag(true));
        // Checked inside the job itself. Had the action been posted, it could not have run before
        // this job ended, and the record would still be empty.
        EXPECT_EQ(airtune()->calls.lines(), strings{"register_service " + expected_device_name()});
        EXPECT_TRUE(core->announced());
    });
    EXPECT_EQ(only(window.calls(), {"set_receiver_name"}),
              strings{"set_receiver_name " + expected_device_name()});
    // An ASSERT, because the next lines read the first call and there has to be one.
    ASSERT_EQ(client.summary(), strings{"773/0"});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(client.calls()[0].data.data() + 256)),
              core->pairing_code());

    // From this thread: posted, and run in the order posted.
    clear_all();
    airtune()->connections = 1;
    // The three calls are made without waiting between them, so the record below shows the order
    // in which the worker took them.
    ASSERT_TRUE(core->set_flag(false));
    ASSERT_TRUE(core->set_display_mode(3));
    ASSERT_TRUE(core->set_flag(true));
    settle();
    EXPECT_EQ(airtune()->calls.lines(), (strings{"unregister_service", "close_sessions 3",
                                                 "register_service " + expected_device_name()}));
    EXPECT_TRUE(core->announced());

    // A registration that fails changes nothing.
    ASSERT_TRUE(core->stop());
    clear_all();
    // True here means that the request was taken, not that the registration worked. On a stopped
    // core the client gets no 773.
    ASSERT_TRUE(core->set_flag(true));
    settle();
    EXPECT_TRUE(client.calls().empty());
}

// The worker's messages and timer touch what only the worker may: a debug build stops at one
// handled anywhere else.
TEST_F(app_core, worker_messages_off_the_worker_stop_a_debug_build) {
    // Without the checks the calls would simply run on this thread, and the expected deaths would
    // not happen.
    if (!TVN_DCHECK_IS_ON()) GTEST_SKIP() << "this build compiles the checks out";
    // This style runs the test program anew for the dying statement instead of only forking. A
    // fork copies just the calling thread, which is risky here, where the worker is running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The counterpart of the deaths below: the same message is accepted on the worker, so it is
    // the thread that stops the others.
    run_on(core->worker(), [&] { core->on_msg(mv_msg_param(kMsgCancelTimers, nullptr)); });
    EXPECT_DEATH(core->on_msg(mv_msg_param(kMsgCancelTimers, nullptr)), "TVN_DCHECK failed: worker_thread_");
    EXPECT_DEATH(core->on_timer(&core->activity_timer()), "TVN_DCHECK failed: worker_thread_");
}

TEST_F(app_core, timer_messages_arm_only_the_two_timer_kinds) {
    // The core is not started, so the timer is not armed beforehand and an armed one could only
    // come from these messages.
    for (int32_t kind : {1, 4, 0}) {
        run_on(core->worker(), [&] {
            // The payload belongs to a temporary that lives until the end of the statement. That
            // is long enough because on_msg is called directly and not posted.
            core->on_msg(mv_msg_param(kMsgArmTimer, tvn::make_ref<mv_msg_info_buf>(500, kind).get()));
        });
        EXPECT_FALSE(core->activity_timer().armed()) << kind;
    }
    const auto activity_check = static_cast<int32_t>(mv_timer_kind::activity_check);
    run_on(core->worker(), [&] {
        core->on_msg(mv_msg_param(kMsgArmTimer, tvn::make_ref<mv_msg_info_buf>(500, activity_check).get()));
    });
    EXPECT_TRUE(core->activity_timer().armed());
    run_on(core->worker(), [&] { core->on_msg(mv_msg_param(kMsgCancelTimers, nullptr)); });
    EXPECT_FALSE(core->activity_timer().armed());
}

TEST_F(app_core, pairing_codes_are_four_random_digits) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string code;
        ASSERT_TRUE(if_miravon_impl::generate_pairing_code(&code));
        ASSERT_TRUE(four_digits(code)) << code;
        seen.insert(code);
    }
    // 2000 draws from 10000 values: about 1813 distinct; a poor source falls far short.
    EXPECT_GT(seen.size(), 1600u);
    // The code is made by init, so it exists before the first start.
    EXPECT_TRUE(four_digits(core->pairing_code()));
}

// A random source that plays a script: each step answers one request (a value, a short
// read, or an error), and the last step repeats for ever.
struct random_step {
    ssize_t got;  // bytes written, or -1
    int error;    // errno when got is -1
    uint32_t value;
};
// A global, because the core takes its random source as a plain function pointer, which leaves no
// other place for the script.
std::vector<random_step> g_random_script;
// Counts the requests. It serves both as the position in the script and as the measure of how
// often the source was asked.
size_t g_random_asked = 0;

ssize_t scripted_random(void* buffer, size_t length, unsigned int) {
    // The position stops at the last step while the count goes on, which makes the last step
    // repeat. The script must hold at least one step: with none, size() - 1 would wrap round to a
    // huge number.
    const random_step& step = g_random_script[std::min(g_random_asked++, g_random_script.size() - 1)];
    if (step.got < 0) {
        errno = step.error;
        return -1;
    }
    // Writes up to four bytes even for a short read. The caller is told of it only by the return
    // value, such as 2, and must then not use the number.
    std::memcpy(buffer, &step.value, std::min(length, sizeof step.value));
    return step.got;
}

// Resets the count with the script, so that a new script begins at its first step.
void play(std::vector<random_step> script) {
    g_random_script = std::move(script);
    g_random_asked = 0;
}

TEST(pairing_code, a_source_that_fails_or_keeps_failing_is_reported_not_spun_on) {
    const random_step interrupted{-1, EINTR, 0};
    const random_step short_read{2, 0, 0};
    // There are 4294967296 possible values, which is not a multiple of 10000. Those from
    // 4294960000 up would make the codes 0000 to 7295 slightly more frequent, so they are drawn
    // again.
    const random_step top_range{4, 0, 0xFFFFFFFFu};  // outside the uniform range: drawn again
    struct source_case {
        const char* name;
        std::vector<random_step> script;
        const char* code;  // null: reported as failed
    };
    // The code is the value modulo 10000, padded with zeros: 1234567 gives 4567, 42 gives 0042 and
    // 10000 gives 0000. 4294959999 is the last value accepted and gives 9999.
    const source_case cases[] = {
        {"a value", {{4, 0, 1234567}}, "4567"},
        {"the largest uniform value", {{4, 0, 4294959999u}}, "9999"},
        {"interrupted and short reads, then a value",
         {interrupted, short_read, interrupted, {4, 0, 42}},
         "0042"},
        {"a value of the top range, then one below", {top_range, {4, 0, 10000}}, "0000"},
        {"a lasting error", {{-1, EIO, 0}}, nullptr},
        {"no system call", {{-1, ENOSYS, 0}}, nullptr},
        {"interrupted for ever", {interrupted}, nullptr},
        {"short reads for ever", {short_read}, nullptr},
        {"top-range values for ever", {top_range}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        play(c.script);
        // A text no draw can give. It must still be there after a failure, so a caller can pass
        // its current code without losing it.
        std::string code = "kept";
        const bool made = if_miravon_impl::generate_pairing_code(&code, &scripted_random);
        EXPECT_EQ(made, c.code != nullptr);
        EXPECT_EQ(code, c.code ? c.code : "kept");
        // The scripts that repeat for ever can end only because the generator limits its own
        // attempts; without a limit this test would hang.
        EXPECT_LE(g_random_asked, 1000u) << "the source is asked a bounded number of times";
    }
}

TEST(pairing_code, a_core_whose_source_fails_builds_nothing_and_does_not_start) {
    ASSERT_EQ(tvn::util_init(), 0);
    fake_main_window window;
    recording_client client;
    // One failing step that repeats, so the code that init needs cannot be made.
    play({{-1, EIO, 0}});
    // Built directly instead of through the factory, because the random source is handed to the
    // constructor.
    tvn::ref_auto_ptr<gmv_object<if_miravon_impl>> core(
        new gmv_object<if_miravon_impl>(&window, &scripted_random));
    EXPECT_FALSE(core->init(&client));
    // The failed init must leave no thread behind, and uninit below still has to work on such a
    // core.
    EXPECT_EQ(core->worker(), nullptr);
    EXPECT_EQ(core->pairing_code(), "");
    EXPECT_FALSE(core->start(0)) << "no servers without a pairing code";
    EXPECT_EQ(core->uninit(), 1);
    // Drops the last reference while the thread layer is still up; util_uninit has to come after
    // it.
    core = nullptr;
    tvn::util_uninit();
}

TEST(pairing_code, a_renewal_whose_source_fails_keeps_the_code_in_force) {
    ASSERT_EQ(tvn::util_init(), 0);
    // The registry is one object for the whole process, so it is cleared here before this test's
    // own servers are made.
    mv_server_protocol::get_instance().clear(true);
    server_doubles servers;
    fake_main_window window;
    recording_client client;
    // Init uses up the first step and gets 1234. The error then answers every later request, so
    // the renewal is the first to fail.
    play({{4, 0, 1234}, {-1, EIO, 0}});  // the first code only
    tvn::ref_auto_ptr<gmv_object<if_miravon_impl>> core(
        new gmv_object<if_miravon_impl>(&window, &scripted_random, &servers));
    ASSERT_TRUE(core->init(&client));
    auto* airtune = static_cast<airtune_server_double*>(core->airtune_server());
    ASSERT_EQ(core->pairing_code(), "1234");
    ASSERT_TRUE(core->start(0));
    // Mode 2 is the one that renews the code when an audio session starts, which the event below
    // triggers.
    ASSERT_TRUE(core->set_params(50, le32(2).data(), 4));
    run_on(core->worker(), [] {});
    client.clear();
    airtune->calls.clear();

    run_on(core->worker(), [&] { core->on_server_event(mv_server_event::audio_started, 0, nullptr, 0); });
    // A second empty job, so that work the event may have posted to the worker is done before the
    // records are read.
    run_on(core->worker(), [] {});
    EXPECT_EQ(core->pairing_code(), "1234");
    // The sender's side must keep the code in force as well: posting an empty or half-made one
    // would leave the two sides with different codes.
    EXPECT_TRUE(airtune->calls.lines().empty());
    for (const auto& call : client.calls())
        EXPECT_NE(call.code, kNotifyNewCode);
    EXPECT_EQ(core->uninit(), 1);
    core = nullptr;
    tvn::util_uninit();
}

TEST(app_core_holder, counts_references_and_answers_its_two_ids) {
    fake_main_window window;
    if_miravon* core = create_miravon_object(&window);
    ASSERT_NE(core, nullptr);
    void* out = nullptr;
    // A query that succeeds adds a reference, and the caller has to release it. The counts further
    // down include the two taken here.
    EXPECT_EQ(core->query(kMiravonObjectId, &out), kQueryOk);
    EXPECT_EQ(out, core);
    void* holder = nullptr;
    EXPECT_EQ(core->query(kMiravonHolderId, &holder), kQueryOk);
    // The pointer passes through the implementation type to the holder, because a void pointer is
    // compared by address and each base can have its own.
    EXPECT_EQ(holder, static_cast<void*>(
                          static_cast<gmv_object<if_miravon_impl>*>(static_cast<if_miravon_impl*>(core))));
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(core->query(0x12345, &out), kQueryNoInterface);
    // One reference from the factory and two from the successful queries make 3, and this one
    // makes 4. The refused query added none.
    EXPECT_EQ(core->add_ref(), 4);
    EXPECT_EQ(core->release(), 3);
    EXPECT_EQ(core->release(), 2);
    EXPECT_EQ(core->release(), 1);
    // Without a thread manager the core has no servers: start and stop refuse, set_flag is
    // harmless.
    EXPECT_TRUE(core->init(nullptr));
    EXPECT_FALSE(core->start(0));
    EXPECT_FALSE(core->stop());
    EXPECT_TRUE(core->set_flag(true));
    // Key 55 is meant for the share server, which this core does not have, so the setter must
    // refuse it instead of calling through a null pointer.
    EXPECT_FALSE(core->set_params(55, reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_EQ(core->uninit(), 1);
    EXPECT_EQ(core->release(), 0);
}

using miravon::test::kBound;

// Writes down the messages it gets on the thread that processes them.
struct message_log final : mv_msg_sink {
    void on_msg(const mv_msg_param& p) override {
        int32_t a = 0, b = 0;
        // False when the message carries no pair of numbers. A null payload and a plain one
        // without values are therefore written alike, as the bare id.
        const bool has = p.values(&a, &b);
        std::lock_guard lock(m);
        seen.push_back(std::to_string(p.id()) +
                       (has ? ":" + std::to_string(a) + "," + std::to_string(b) : ""));
        thread = tvn::current_thread();
        // Message 99 marks the end and may come only once, since a promise throws when it is set
        // twice. The lock is still held here, so the waiting test can read the list only after
        // this method is done.
        if (p.id() == 99) done.set_value();
    }
    // Guards the list and the thread pointer, which the worker writes and the test thread reads.
    std::mutex m;
    std::vector<std::string> seen;
    tvn::thread_wrapper_t* thread = nullptr;
    std::promise<void> done;
};

TEST(application_messages, reach_their_receiver_in_order_on_the_target_thread) {
    ASSERT_EQ(tvn::util_init(), 0);
    {
        auto worker = tvn::thread_mgr_t::instance()->spawn(0x1000002, 8192, 1024, true, nullptr);
        ASSERT_TRUE(worker);
        // The messages refer to the log by plain pointer, so it has to outlive their processing.
        // The thread is stopped before the log goes out of scope.
        message_log log;
        // One payload used for messages 10 and 13, with its own reference held here, so that the
        // count can be checked after both have been processed.
        tvn::ref_auto_ptr<mv_msg_info> shared = tvn::make_ref<mv_msg_info_buf>(20000, 3);
        ASSERT_EQ(mv_post_msg(worker.get(), &log, 10, shared.get()), 0);
        ASSERT_EQ(mv_post_msg(worker.get(), &log, 11, nullptr), 0);
        ASSERT_EQ(mv_post_msg(worker.get(), &log, 13, shared.get()), 0);
        // The temporary reference ends with the statement, so the queued message has to hold one
        // of its own for the payload to survive until the worker gets to it.
        ASSERT_EQ(mv_post_msg(worker.get(), &log, 14, tvn::make_ref<mv_msg_info>().get()), 0);
        ASSERT_EQ(mv_post_msg(worker.get(), &log, 99, nullptr), 0);
        // The wait has a limit, so a lost message makes the test fail instead of hanging it.
        ASSERT_EQ(log.done.get_future().wait_for(kBound), std::future_status::ready);
        {
            std::lock_guard lock(log.m);
            EXPECT_EQ(log.seen, (std::vector<std::string>{"10:20000,3", "11", "13:20000,3", "14", "99"}));
            EXPECT_EQ(log.thread, worker.get());
        }
        // The payload was shared by two messages and is back to its one holder here.
        EXPECT_EQ(shared->count(), 1);

        // A thread that has ended drops the message unprocessed and lets go of the payload.
        ASSERT_EQ(tvn::thread_mgr_t::instance()->stop_thread(worker->get_thread_id()), 0);
        EXPECT_NE(mv_post_msg(worker.get(), &log, 12, shared.get()), 0);
        // A refused post must give back the reference it took, or the payload would never be
        // freed.
        EXPECT_EQ(shared->count(), 1);
        EXPECT_NE(mv_post_msg(nullptr, &log, 12, shared.get()), 0);
        std::lock_guard lock(log.m);
        // Still the five from before: message 12 was processed neither by the ended thread nor on
        // this one.
        EXPECT_EQ(log.seen.size(), 5u);
    }
    // Outside the block, so the reference to the worker and the payload are gone before the thread
    // layer is taken down.
    tvn::util_uninit();
}

}  // namespace
