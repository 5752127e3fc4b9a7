// A stop signal in the middle of a session stops the whole receiver in its order, as the exit
// event or the closed window does: in client mode (the stand-in meeting client started it,
// with the video and audio mappings and the shared-memory reader) and standalone, during a
// native share (the test share client hears the receiver's "bye") and during an AirPlay
// mirroring session (the test sender sees its connections end). The receiver exits with 0,
// says it stops once and never that its lifetime thread outlived its wait, and leaves none
// of its mappings, and no event, behind; its logs folder holds nothing but what the log
// routing names (the monitor log, written only when the reliable datagram layer reports).
//
// The programs run in a network namespace of this test's own when it may make one, so that
// the receiver's fixed ports never meet another program's; else on the machine's loopback.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/media_clips.h"
#include "support/receiver_leftovers.h"
#include "tools/session_support.h"

namespace {

using namespace miravon::test;
using namespace miravon::test::session;

enum class road_kind { share, mirroring };
enum class mode_kind { client, standalone };

struct stop_case {
    const char* name;
    road_kind road;
    mode_kind mode;
};

// The programs' output, their error output among it, so that what the receiver says about its
// stop is seen.
std::vector<std::string> with_errors(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
    return argv;
}

bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
}

class stop_signal_session : public signed_programs_test {
protected:
    void SetUp() override {
        require_share_client();
        if (IsSkipped()) return;
        set_up_programs(MIRAVON_RECEIVER, MIRAVON_CLIENT);
        if (IsSkipped() || HasFatalFailure()) return;
        // The test sender's stream-key module.
        std::ofstream(config_ / "Vexo/data/Vexoapp.ini") << "[AS]\nstreamkeymodule=test-envelope\n";
        // Long enough that the signal comes while it streams.
        ASSERT_TRUE(make_h264_file(clip_, "testsrc2=size=640x360:rate=25", 250,
                                   "keyint=25:min-keyint=25:scenecut=0:bframes=0:cabac=0:slices=1:threads=1"));
    }

    // The share client or the sender, started once the receiver listens; it runs until the
    // receiver ends its session.
    std::unique_ptr<piped_process> start_peer(road_kind r) {
        const unsigned port = r == road_kind::share ? 8888 : 7000;
        const auto by = std::chrono::steady_clock::now() + kStepBound;
        while (!tcp_listening(port) && std::chrono::steady_clock::now() < by)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(tcp_listening(port)) << "the receiver never listened on " << port;
        if (r == road_kind::share)
            return std::make_unique<piped_process>(
                with_errors({kPython, MIRAVON_SHARE_CLIENT, "--host", "127.0.0.1", "--video", clip_}));
        return std::make_unique<piped_process>(with_errors({MIRAVON_SENDER, "--host", "127.0.0.1", "--video", clip_,
                                                            "--audio", "none", "--timeout", "10"}));
    }

    // Reads the peer's lines until it is streaming: bound to the share's data connection, or
    // some pictures mirrored.
    static bool until_streaming(road_kind r, piped_process& peer, std::vector<std::string>* said) {
        return lines_until(peer, said, r == road_kind::share ? "share-client: bound" : "video frame index=10 ");
    }

    // What the peer saw of the session's end, and that it ended.
    static void expect_the_session_ended(road_kind r, piped_process& peer, std::vector<std::string>* said) {
        while (auto line = peer.next_line(kStepBound))
            said->push_back(*line);
        const int status = peer.wait();
        if (r == road_kind::share) {
            EXPECT_TRUE(std::any_of(said->begin(), said->end(),
                                    [](const auto& l) {
                                        return l.starts_with("<- ") && l.find("cmd=\"bye\"") != std::string::npos;
                                    }))
                << "the receiver ended the share: " << testing::PrintToString(*said);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3)
                << "the receiver closed the sender's connections: " << status << testing::PrintToString(*said);
        }
    }

    // What the receiver said of its stop.
    static void expect_an_orderly_stop(const std::vector<std::string>& lines) {
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const auto& l) { return l.starts_with("miravon: SIGTERM: stopping"); }),
                  1)
            << testing::PrintToString(lines);
        EXPECT_FALSE(has_line(lines, "miravon: the lifetime thread did not end in time"));
    }

    // No mapping and no event; in the logs folder, at most the monitor log's files.
    void expect_nothing_left(pid_t receiver) {
        EXPECT_TRUE(receiver_mappings_left(receiver).empty())
            << testing::PrintToString(receiver_mappings_left(receiver));
        EXPECT_EQ(runtime_events_left(), 0u);
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(config_ / "Vexo/logs", error))
            EXPECT_TRUE(entry.path().filename().string().starts_with("monitor_")) << entry.path();
    }

    void run_client_mode(road_kind r) {
        piped_process client(with_errors({kPython, MIRAVON_SHM_READER, "--", client_, "--video-shm", "--flags", "2"}));
        ASSERT_TRUE(client.running());
        std::vector<std::string> heard;
        auto until = [&](const std::string& prefix) { return lines_until(client, &heard, prefix); };
        ASSERT_TRUE(until("start result=1")) << testing::PrintToString(heard);
        const auto started = std::find_if(heard.begin(), heard.end(),
                                          [](const auto& l) { return l.starts_with("started pid="); });
        ASSERT_NE(started, heard.end());
        const pid_t receiver = std::atoi(field(" " + *started, "pid").c_str());
        ASSERT_GT(receiver, 0);

        const auto peer = start_peer(r);
        std::vector<std::string> said;
        ASSERT_TRUE(until_streaming(r, *peer, &said)) << testing::PrintToString(said);
        // A picture reached the meeting client: the session is under way from end to end.
        ASSERT_TRUE(until("reader frame ")) << testing::PrintToString(notifications(heard));
        ASSERT_EQ(::kill(receiver, SIGTERM), 0);

        expect_the_session_ended(r, *peer, &said);
        EXPECT_TRUE(until("receiver ended")) << testing::PrintToString(notifications(heard));
        EXPECT_TRUE(until("exited ")) << testing::PrintToString(notifications(heard));
        EXPECT_EQ(heard.back(), "exited status=0");
        while (auto line = client.next_line(kStepBound))
            heard.push_back(*line);
        const int status = client.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        expect_an_orderly_stop(heard);
        expect_nothing_left(receiver);
    }

    void run_standalone(road_kind r) {
        piped_process receiver(with_errors({receiver_}));
        ASSERT_TRUE(receiver.running());
        const auto peer = start_peer(r);
        std::vector<std::string> said;
        ASSERT_TRUE(until_streaming(r, *peer, &said)) << testing::PrintToString(said);
        ASSERT_EQ(::kill(receiver.pid(), SIGTERM), 0);

        expect_the_session_ended(r, *peer, &said);
        std::vector<std::string> lines;
        while (auto line = receiver.next_line(kStepBound))
            lines.push_back(*line);
        const int status = receiver.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << testing::PrintToString(lines);
        expect_an_orderly_stop(lines);
        expect_nothing_left(receiver.pid());
    }

    const std::string clip_ = work_ / "clip.264";
};

TEST_F(stop_signal_session, sigterm_mid_session_stops_the_receiver_in_order) {
    const stop_case cases[] = {
        {"share, client mode", road_kind::share, mode_kind::client},
        {"share, standalone", road_kind::share, mode_kind::standalone},
        {"mirroring, client mode", road_kind::mirroring, mode_kind::client},
        {"mirroring, standalone", road_kind::mirroring, mode_kind::standalone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        private_network network;
        ASSERT_TRUE(network.usable()) << "a network namespace without loopback";
        if (c.mode == mode_kind::client)
            run_client_mode(c.road);
        else
            run_standalone(c.road);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
