// The receiver as a process, driven from outside as the meeting client drives it: the launcher
// starts a signed receiver and returns once its start event is set, the endpoint then exists
// and lets in only the signed meeting client, the exit event ends the receiver with exit code
// 0, the meeting client's end ends it too, a taken endpoint still sets the start event before
// the receiver ends, a launch that fails leaves nothing behind, and the standalone receiver ends
// with exit code 0 when its window is closed. A stop signal ends it in either mode as the exit
// event or the closed window does, and a second one during a stop that hangs ends it at once.
//
// Both programs run as signed copies in a scratch folder: the receiver under test (the real
// start-up with the fake core) as "miravon", the meeting client as "meeting-client".
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/gmv_rpc_object.h"
#include "app/mv_rpc_server.h"
#include "app/rpc_object_proxy.h"
#include "app/verify_signature_helper.h"
#include "os/process.h"
#include "os/rpc_client.h"
#include "os/rpc_ndr.h"
#include "os/rpc_server.h"
#include "os/runtime_dir.h"
#include "os/ui/window.h"
#include "private_runtime.h"
#include "support/code_signing.h"
#include "support/piped_process.h"
#include "support/receiver_leftovers.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"
#include "support/x_client.h"  // last: Xlib's macros would clash with the names above

namespace {

using namespace miravon::test;
using os::wait_result;

constexpr const char* kPublisher = "Miravon Test Publisher";

// Bounds for what the programs report, set by the programs' own waits rather than by how fast
// this machine happens to be. A launch may take the launcher's whole start bound (30 s)
// before the receiver is up and the meeting client prints its next line; a stopping
// receiver may wait 2 s for its responder's thread and 10 s for its lifetime thread. Under
// the sanitizers, on a loaded machine, start-up and exit (with its leak check) take several
// seconds on top.
constexpr int kStartBoundMs = 45000;  // the start event, and each line of a program
constexpr int kEndBoundMs = 30000;

std::string endpoint_of(pid_t pid) {
    uint32_t session = 0;
    os::process_session_id(getpid(), &session);
    return make_endpoint_name("miravon", session, pid);
}

bool runtime_entry_exists(const std::string& name) {
    std::string folder;
    struct stat st {};
    return os::private_runtime_dir(&folder) && ::lstat((folder + "/" + name).c_str(), &st) == 0;
}

int ignore_x_error(Display*, XErrorEvent*) {
    return 0;  // windows of the other tests on the display come and go during a walk
}

// The top-level window of class `class_name` that process `pid` made; 0 when there is none.
os::ui::window_handle window_of(x_client& x, pid_t pid, const char* class_name) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x.d, DefaultRootWindow(x.d), &root, &parent, &children, &count)) return 0;
    os::ui::window_handle found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        if (x.wm_class(children[i]) == class_name &&
            x.longs(children[i], "_NET_WM_PID") == std::vector<long>{pid})
            found = children[i];
    }
    if (children) XFree(children);
    return found;
}

// Waits for a line that starts with `prefix`; the line, or empty.
// The names its threads are listed under (/proc/<pid>/task/*/comm), the first thread's first.
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (task.path().filename() == std::to_string(pid))
            names.insert(names.begin(), name);
        else
            names.push_back(name);
    }
    return names;
}

std::string line_starting(piped_process& p, const std::string& prefix) {
    while (auto line = p.next_line(std::chrono::milliseconds(kStartBoundMs)))
        if (line->starts_with(prefix)) return *line;
    return {};
}

class process_test : public ::testing::Test {
protected:
    void SetUp() override {
        MIRAVON_REQUIRE_SERVICE("xvfb");
        XSetErrorHandler(ignore_x_error);
        private_runtime();
        ASSERT_TRUE(kit_.ok());
        ASSERT_TRUE(kit_.make_signer("publisher", std::string("/CN=") + kPublisher));
        receiver_ = install(MIRAVON_RECEIVER_UNDER_TEST, "miravon");
        client_ = install(MIRAVON_CLIENT_UNDER_TEST, "meeting-client");
        // This process launches like the meeting client, and so do the programs it starts.
        verify_signature_helper::instance().set_settings({kPublisher, "", "0.0.0.0", {kit_.anchors()}});
        setenv("MIRAVON_TEST_TRUST_ANCHORS", kit_.anchors().c_str(), 1);
        setenv("MIRAVON_TEST_TRUST_PUBLISHER", kPublisher, 1);
    }
    void TearDown() override {
        verify_signature_helper::instance().set_settings(trust_settings::build_defaults());
    }

    // A signed copy of `from` in the scratch folder.
    std::string install(const std::string& from, const std::string& name, bool sign = true) {
        const std::string to = programs_ / name;
        // A new file, not an overwrite: the program of an earlier case may still be running
        // from the old one, and a running program's file cannot be opened for writing.
        std::filesystem::remove(to);
        std::filesystem::copy_file(from, to);
        std::filesystem::permissions(to, std::filesystem::perms::owner_all);
        std::filesystem::remove(to + ".p7s");
        if (sign) {
            EXPECT_TRUE(kit_.sign(to, "publisher"));
        }
        return to;
    }

    temp_dir keys_;
    temp_dir programs_;
    signing_kit kit_{keys_.path()};
    std::string receiver_, client_;
};

TEST(receiver_program, tells_how_to_run_it_in_client_mode_and_refuses_unknown_options) {
    piped_process help({MIRAVON_PROGRAM, "--help"});
    std::string text;
    while (auto line = help.next_line())
        text += *line + "\n";
    EXPECT_EQ(help.wait(), 0);
    for (const char* needle : {"-evtname", "-exitevtname", "-pid", "-event", "-exitevent", "client mode",
                               "meeting-client", "SIGTERM", "Ctrl-C", "miravon-log"})
        EXPECT_NE(text.find(needle), std::string::npos) << needle;

    piped_process typo({MIRAVON_PROGRAM, "--evtname", "x"});
    const int status = typo.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "a mistyped option ends it at once";
}

TEST_F(process_test, the_launcher_returns_once_started_and_the_exit_event_ends_the_receiver) {
    rpc_object_proxy_base launcher("miravon", "test-");
    launcher.set_program_folder(programs_.path());
    ASSERT_TRUE(launcher.launch());
    EXPECT_TRUE(launcher.launched());
    const pid_t receiver = launcher.child_pid();
    ASSERT_GT(receiver, 0);
    EXPECT_TRUE(runtime_entry_exists(endpoint_of(receiver))) << "the endpoint exists once the launch returns";
    // Started through the descriptor of its checked file, it still lists as its program, and
    // so do the threads it started (those that name themselves aside).
    const std::vector<std::string> names = thread_names(receiver);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "miravon");
    for (const std::string& name : names)
        EXPECT_FALSE(!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            << "a thread listed under a descriptor's number: " << name;

    // This process is the admitted one, but its own image is not signed: refused before any
    // procedure runs.
    os::rpc_client link(endpoint_of(receiver), miravon_server_interface_id());
    std::vector<uint8_t> request, reply;
    os::ndr_writer(&request).put_i32(1);
    EXPECT_EQ(link.call(kOpConnect, request, &reply), os::rpc_status::access_denied);

    EXPECT_TRUE(launcher.stop_child());
    int status = -1;
    ASSERT_TRUE(launcher.wait_child_exit(kEndBoundMs, &status)) << "ends once the exit event is set";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(runtime_entry_exists(endpoint_of(receiver)));
    EXPECT_EQ(runtime_events_left(), 0u);
}

TEST_F(process_test, the_receiver_finds_its_events_by_the_inherited_descriptors_alone) {
    scoped_env no_names("MIRAVON_TEST_NO_NAMES", std::optional<std::string>("1"));
    rpc_object_proxy_base launcher("miravon", "test-");
    launcher.set_program_folder(programs_.path());
    ASSERT_TRUE(launcher.launch()) << "the start event came through the inherited descriptor";
    EXPECT_TRUE(runtime_entry_exists(endpoint_of(launcher.child_pid())));
    EXPECT_TRUE(launcher.stop_child());
    int status = -1;
    ASSERT_TRUE(launcher.wait_child_exit(kEndBoundMs, &status)) << "the exit event came the same way";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(process_test, a_launch_that_fails_leaves_nothing_behind) {
    struct failure_case {
        const char* name;
        std::string program;  // what lies in the folder as "miravon"
        bool sign;
        const char* silent;  // MIRAVON_TEST_SILENT
    };
    const failure_case cases[] = {
        {"an unsigned receiver is not started", MIRAVON_RECEIVER_UNDER_TEST, false, nullptr},
        {"a receiver that ends before its start event", MIRAVON_APP_RPC_PEER, true, nullptr},
        {"a receiver that never sets its start event is stopped", MIRAVON_RECEIVER_UNDER_TEST, true, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install(c.program, "miravon", c.sign);
        scoped_env silent("MIRAVON_TEST_SILENT",
                          c.silent ? std::optional<std::string>(c.silent) : std::nullopt);
        rpc_object_proxy_base launcher("miravon", "test-");
        launcher.set_program_folder(programs_.path());
        launcher.set_start_timeout(std::chrono::milliseconds(500));
        EXPECT_FALSE(launcher.launch());
        EXPECT_FALSE(launcher.launched());
        EXPECT_EQ(launcher.child_pid(), 0);
        EXPECT_EQ(runtime_events_left(), 0u) << "both events closed";
        int status = 0;
        if (launcher.wait_child_exit(0, &status)) {
            EXPECT_TRUE(WIFEXITED(status) || WIFSIGNALED(status)) << "the child was reaped";
        }
    }
}

TEST_F(process_test, the_signed_meeting_client_is_let_in_and_stops_the_receiver) {
    piped_process client({client_, "--cookie", "7", "--flags", "3"});
    ASSERT_TRUE(client.running());
    const std::string started = line_starting(client, "started pid=");
    ASSERT_FALSE(started.empty()) << "skipped: " << testing::PrintToString(client.skipped());
    const std::string pid = started.substr(12, started.find(' ', 12) - 12);
    EXPECT_EQ(started, "started pid=" + pid + " endpoint=" + endpoint_of(std::stoi(pid)));

    // In this order (the receiver's own lines may come between them).
    EXPECT_EQ(line_starting(client, "notify"), "notify cookie=7 code=769 value=" + pid + " len=0")
        << "the receiver called back";
    EXPECT_EQ(line_starting(client, "connect"), "connected");
    // The fake core reports its start with 772 before it answers.
    EXPECT_EQ(line_starting(client, "notify"), "notify cookie=7 code=772 value=1 len=0");
    EXPECT_EQ(line_starting(client, "start"), "start result=1");

    client.send_line("");
    EXPECT_EQ(line_starting(client, "exited"), "exited status=0");
    const int status = client.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(process_test, the_meeting_client_sets_the_code_mode_forwarding_and_video_before_the_start) {
    piped_process client({client_, "--code-mode", "2", "--forward-code", "--video-shm", "--flags", "2"});
    ASSERT_FALSE(line_starting(client, "started pid=").empty()) << testing::PrintToString(client.skipped());
    // The core's line comes before the client's answer line, all before the start.
    std::vector<std::string> seen;
    while (auto line = client.next_line(std::chrono::milliseconds(kStartBoundMs))) {
        for (const char* kind : {"core1 set_params", "set_params", "core1 start", "start"})
            if (line->starts_with(kind)) seen.push_back(*line);
        if (line->starts_with("start")) break;
    }
    const std::vector<std::string> expected{
        "core1 set_params key=50 data=02000000 len=4",
        "set_params key=50 result=1",
        "core1 set_params key=51 data=01000000 len=4",
        "set_params key=51 result=1",
        "core1 set_params key=57 data=01 len=1",
        "set_params key=57 result=1",
        "core1 start flags=2",
        "start result=1",
    };
    EXPECT_EQ(seen, expected);
    client.send_line("");
    EXPECT_EQ(line_starting(client, "exited"), "exited status=0");
    EXPECT_EQ(client.wait(), 0);
}

TEST_F(process_test, the_meeting_client_refuses_bad_options_before_starting_anything) {
    const std::string not_a_pipe = programs_ / "plain-file";
    { std::ofstream(not_a_pipe) << "x"; }
    struct option_case {
        std::vector<std::string> args;
        int status;
    };
    const option_case cases[] = {
        {{"--code-mode", "3"}, 2},
        {{"--code-to"}, 2},
        {{"--frame-ack", not_a_pipe}, 1},
        {{"--code-to", programs_ / "no-such-folder/codes"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> argv{client_};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        piped_process client(argv);
        EXPECT_TRUE(line_starting(client, "started").empty()) << "no receiver was started";
        const int status = client.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
    }
}

TEST_F(process_test, the_receiver_ends_with_its_meeting_client) {
    piped_process client({client_, "--no-connect"});
    const std::string started = line_starting(client, "started pid=");
    ASSERT_FALSE(started.empty());
    const pid_t receiver = std::stoi(started.substr(12));
    auto watch = os::process_handle::open(receiver);
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->wait(0), wait_result::timed_out);
    client.kill_now();
    client.wait();
    EXPECT_EQ(watch->wait(kEndBoundMs), wait_result::signalled);
}

TEST_F(process_test, a_taken_endpoint_still_sets_the_start_event_and_the_receiver_ends) {
    const std::string start_name = unique_endpoint("start"), exit_name = unique_endpoint("exit");
    auto start = os::named_event::create(start_name, os::reset_mode::manual, false);
    auto exit = os::named_event::create(exit_name, os::reset_mode::manual, false);
    ASSERT_TRUE(start && exit);
    // The shell keeps its process id when it becomes the receiver, so the endpoint of that id
    // can be taken first.
    piped_process shell({"/bin/sh", "-c", "read line; exec \"$0\" \"$@\"", receiver_, "-evtname", start_name,
                         "-exitevtname", exit_name, "-pid", std::to_string(getpid())});
    ASSERT_TRUE(shell.running());
    os::rpc_server other;
    ASSERT_EQ(other.listen(endpoint_of(shell.pid())), 0);
    shell.send_line("go");
    ASSERT_EQ(start->wait(kStartBoundMs), wait_result::signalled);
    auto watch = os::process_handle::open(shell.pid());
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->wait(kEndBoundMs), wait_result::signalled) << "it ends without the exit event";
    const int status = shell.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(process_test, without_a_display_the_receiver_sets_its_start_event_and_ends_with_an_error) {
    const std::string start_name = unique_endpoint("start"), exit_name = unique_endpoint("exit");
    auto start = os::named_event::create(start_name, os::reset_mode::manual, false);
    auto exit = os::named_event::create(exit_name, os::reset_mode::manual, false);
    ASSERT_TRUE(start && exit);
    // Its error output comes through the pipe too.
    piped_process receiver({"/bin/sh", "-c", "unset DISPLAY; exec \"$0\" \"$@\" 2>&1", receiver_, "-evtname",
                            start_name, "-exitevtname", exit_name, "-pid", std::to_string(getpid())});
    ASSERT_TRUE(receiver.running());
    std::vector<std::string> lines;
    while (auto line = receiver.next_line(std::chrono::seconds(30)))
        lines.push_back(*line);
    const int status = receiver.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "no window is no success";
    EXPECT_EQ(start->wait(0), wait_result::signalled);
    EXPECT_EQ(exit->wait(0), wait_result::signalled) << "the stop reached the lifetime thread";
    for (const auto& line : lines)
        EXPECT_EQ(line.find("did not end in time"), std::string::npos) << line;
}

TEST_F(process_test, the_standalone_receiver_ends_when_its_window_is_closed) {
    piped_process receiver({receiver_});
    ASSERT_TRUE(receiver.running());
    // The main window starts its own core once it is created.
    ASSERT_FALSE(line_starting(receiver, "core1 start flags=0").empty());
    EXPECT_FALSE(runtime_entry_exists(endpoint_of(receiver.pid()))) << "no endpoint when standalone";

    x_client x;
    ASSERT_NE(x.d, nullptr);
    const os::ui::window_handle window = window_of(x, receiver.pid(), "MiravonMainWindow");
    ASSERT_NE(window, 0u);
    x.close_like_a_desktop(window);

    EXPECT_FALSE(line_starting(receiver, "core1 stop").empty()) << "the window stops its core";
    const int status = receiver.wait();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(process_test, the_program_standalone_shows_its_instructions_and_ends_when_they_are_closed) {
    x_client x;
    ASSERT_NE(x.d, nullptr);
    XSelectInput(x.d, DefaultRootWindow(x.d), SubstructureNotifyMask);
    XSync(x.d, False);
    piped_process receiver({MIRAVON_PROGRAM});
    ASSERT_TRUE(receiver.running());
    auto watch = os::process_handle::open(receiver.pid());
    ASSERT_TRUE(watch);

    // Its own core shows the instructions for connecting once the window is up.
    os::ui::window_handle instructions = 0;
    ASSERT_TRUE(x.wait_until([&] {
        instructions = window_of(x, receiver.pid(), "MiravonInstructionWindow");
        return instructions != 0 && x.viewable(instructions);
    }));
    EXPECT_EQ(watch->wait(0), wait_result::timed_out);
    EXPECT_FALSE(runtime_entry_exists(endpoint_of(receiver.pid()))) << "no endpoint when standalone";

    x.close_like_a_desktop(instructions);
    ASSERT_EQ(watch->wait(kEndBoundMs), wait_result::signalled);
    const int status = receiver.wait();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// In client mode a stop signal wakes the lifetime thread as the exit event does: the meeting
// client's context is run down (its core released), the endpoint goes, and the receiver exits
// with 0, its log ring gone with it.
TEST_F(process_test, a_stop_signal_ends_the_receiver_in_client_mode_as_its_exit_event_does) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        piped_process client({client_});
        const std::string started = line_starting(client, "started pid=");
        ASSERT_FALSE(started.empty()) << testing::PrintToString(client.skipped());
        const pid_t receiver = std::stoi(started.substr(12));
        EXPECT_EQ(receiver_mappings_left(receiver),
                  std::vector<std::string>{"miravonlog" + std::to_string(receiver)});
        ASSERT_FALSE(line_starting(client, "start result=1").empty());
        ASSERT_EQ(::kill(receiver, signal), 0);
        EXPECT_FALSE(line_starting(client, "core1 destroyed").empty()) << "the context was run down";
        EXPECT_FALSE(line_starting(client, "receiver ended").empty());
        EXPECT_EQ(line_starting(client, "exited"), "exited status=0");
        EXPECT_EQ(client.wait(), 0);
        EXPECT_FALSE(runtime_entry_exists(endpoint_of(receiver)));
        EXPECT_TRUE(receiver_mappings_left(receiver).empty())
            << testing::PrintToString(receiver_mappings_left(receiver));
        EXPECT_EQ(runtime_events_left(), 0u);
    }
}

// Standalone, a stop signal closes the main window as the user would: it stops its core and
// the receiver exits with 0.
TEST_F(process_test, a_stop_signal_ends_the_standalone_receiver_as_closing_its_window_does) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        piped_process receiver({receiver_});
        ASSERT_FALSE(line_starting(receiver, "core1 start flags=0").empty());
        ASSERT_EQ(::kill(receiver.pid(), signal), 0);
        EXPECT_FALSE(line_starting(receiver, "core1 stop").empty()) << "the window stops its core";
        const int status = receiver.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(receiver_mappings_left(receiver.pid()).empty());
    }
}

// A stop that hangs (here the core's stop never returns) is no reason to keep the process: the
// next signal ends it at once, by that signal, for whoever sent it to see.
TEST_F(process_test, a_second_signal_ends_a_stop_that_hangs_at_once) {
    scoped_env hang("MIRAVON_TEST_HANG_STOP", std::optional<std::string>("1"));
    piped_process receiver({receiver_});
    ASSERT_FALSE(line_starting(receiver, "core1 start flags=0").empty());
    ASSERT_EQ(::kill(receiver.pid(), SIGTERM), 0);
    ASSERT_FALSE(line_starting(receiver, "core1 stop").empty()) << "the stop began";
    auto watch = os::process_handle::open(receiver.pid());
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->wait(0), wait_result::timed_out) << "the stop hangs";
    ASSERT_EQ(::kill(receiver.pid(), SIGINT), 0);
    const int status = receiver.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

}  // namespace
