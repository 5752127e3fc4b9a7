// `make run` without a display: scripts/run-under-xvfb starts an X server of its own and the
// receiver under it. A SIGTERM to the script (as make passes one on) or a Ctrl-C to its process
// group (as a terminal sends it) reaches the receiver once: it stops in order and exits 0, and
// the script then stops its X server, waits for it and exits with the receiver's status. This
// process takes in what the script leaves behind (it is the subreaper of its descendants), so
// an X server the script did not wait for would show here, as a zombie or still running.
//
// The receiver runs in a network namespace of this test's own when it may make one.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/process.h"
#include "os/shm.h"
#include "os/stop_signals.h"
#include "support/piped_process.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"
#include "tools/session_support.h"

namespace {

using namespace miravon::test;
using namespace miravon::test::session;

// The processes `pid` started, as the system lists them.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; in >> child;)
        out.push_back(child);
    return out;
}

std::string command_of(pid_t pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

bool exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// What a failed case leaves running is this process's to end and take in.
struct left_behind {
    std::vector<pid_t> pids;
    ~left_behind() {
        for (const pid_t pid : pids) {
            if (pid > 0 && exists(pid)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
};

TEST(run_under_xvfb, a_stop_signal_reaches_the_receiver_once_and_its_x_server_goes_with_it) {
    for (const char* tool : {"Xvfb", "xauth", "mcookie", "setsid"})
        if (program_path(tool).empty()) MIRAVON_SKIP_NOT_INSTALLED(tool);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    private_network network;
    ASSERT_TRUE(network.usable()) << "a network namespace without loopback";
    temp_dir config;
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);

    struct stop_case {
        const char* name;
        int signal;
        bool to_group;
    };
    const stop_case cases[] = {
        {"SIGTERM to the script", SIGTERM, false},
        {"Ctrl-C to the script's process group", SIGINT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In a session and process group of its own, as under a terminal; its error output too.
        piped_process script({program_path("setsid"), "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                              MIRAVON_SOURCE_DIR "/scripts/run-under-xvfb", MIRAVON_PROGRAM});
        ASSERT_TRUE(script.running());
        std::vector<std::string> said;
        while (auto line = script.next_line(kStepBound)) {
            said.push_back(*line);
            if (line->find("running standalone") != std::string::npos) break;
        }
        pid_t receiver = 0, xvfb = 0;
        for (const pid_t child : children_of(script.pid())) {
            if (command_of(child) == "miravon") receiver = child;
            if (command_of(child) == "Xvfb") xvfb = child;
        }
        left_behind leftovers{{receiver, xvfb}};
        ASSERT_NE(receiver, 0) << testing::PrintToString(said);
        ASSERT_NE(xvfb, 0);
        // Its log ring is there once it has taken the stop signals.
        const std::string ring = "miravonlog" + std::to_string(receiver);
        const auto by = std::chrono::steady_clock::now() + kStepBound;
        while (os::shared_mapping_names(ring).empty() && std::chrono::steady_clock::now() < by)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(os::shared_mapping_names(ring).empty()) << "the receiver never came up";

        const auto watch = os::process_handle::open(script.pid());
        ASSERT_TRUE(watch);
        ASSERT_EQ(::kill(c.to_group ? -script.pid() : script.pid(), c.signal), 0);
        ASSERT_EQ(watch->wait(static_cast<int>(kStepBound.count())), os::wait_result::signalled)
            << "the script did not end: " << testing::PrintToString(said);
        while (auto line = script.next_line(kStepBound))
            said.push_back(*line);
        const int status = script.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << testing::PrintToString(said);
        const std::string stopping = std::string("miravon: ") + os::stop_signal_name(c.signal) + ": stopping";
        int stops = 0;
        for (const auto& line : said)
            if (line.starts_with("miravon: SIG")) {
                ++stops;
                EXPECT_TRUE(line.starts_with(stopping)) << line;
            }
        EXPECT_EQ(stops, 1) << "the signal reached the receiver once: " << testing::PrintToString(said);
        EXPECT_FALSE(exists(receiver));
        EXPECT_FALSE(exists(xvfb)) << "the script stopped its X server and waited for it";
        EXPECT_TRUE(os::shared_mapping_names(ring).empty());
    }
}

}  // namespace
