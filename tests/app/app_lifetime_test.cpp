// The lifetime thread in this process: events come from the command line by name or inherited
// descriptor, the RPC server is registered on "miravon<session><pid>" before the start event is
// set (also when registration fails), and the exit event, the parent's end, a failed
// registration or a parent already gone each lead to exactly one close of the main window; the
// standalone command line does nothing at all.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "app/app_main.h"
#include "app/gmv_rpc_object.h"
#include "os/process.h"
#include "os/rpc_server.h"
#include "os/runtime_dir.h"
#include "private_runtime.h"
#include "support/piped_process.h"

namespace app_lifetime_test {

using namespace miravon::test;
using os::named_event;
using os::reset_mode;
using os::wait_result;

// Builds the name the lifetime thread should register under. That thread runs inside the test
// process, so the session and pid are the test's own. A failed session lookup is reported but does
// not stop the test, and the name then carries session 0.
std::string own_endpoint() {
    uint32_t session = 0;
    EXPECT_TRUE(os::process_session_id(getpid(), &session));
    return make_endpoint_name("miravon", session, getpid());
}

// Checks only that an entry of that name stands in the private runtime directory, without
// connecting to it; lstat also counts a symbolic link whose target is gone. A directory that can't
// be determined gives false too, just like a missing endpoint.
bool endpoint_exists(const std::string& name) {
    std::string folder;
    struct stat st {};
    return os::private_runtime_dir(&folder) && ::lstat((folder + "/" + name).c_str(), &st) == 0;
}

TEST(event_from_command_line, prefers_the_name_and_falls_back_on_a_checked_descriptor) {
    private_runtime();
    const std::string name = unique_endpoint("start");
    auto named = named_event::create(name, reset_mode::manual, false);
    // Automatic reset: the successful wait below consumes the signal, so this event starts the
    // next case unsignalled without a reset.
    auto inherited = named_event::create(unique_endpoint("inherited"), reset_mode::automatic, false);
    ASSERT_TRUE(named && inherited);

    struct source_case {
        const char* name;
        std::vector<std::string> args;
        bool dup_descriptor;  // "-event" gets a copy of the inherited event's descriptor
        const char* expect;   // "named", "inherited" or "none"
    };
    // In the third row name + "x" matches no event made here, so the descriptor has to serve. The
    // refused descriptors differ in kind: 1 is standard output and no event, "0x5" is not plain
    // decimal, and 4000 is a number this process is not expected to have open.
    const source_case cases[] = {
        {"the name", {"miravon", "-evtname", name}, false, "named"},
        {"the name wins over a descriptor", {"miravon", "-evtname", name, "-event"}, true, "named"},
        {"an unknown name falls back on the descriptor",
         {"miravon", "-evtname", name + "x", "-event"},
         true,
         "inherited"},
        {"a descriptor alone", {"miravon", "-event"}, true, "inherited"},
        {"a descriptor that is no event", {"miravon", "-event", "1"}, false, "none"},
        {"a descriptor in hex", {"miravon", "-event", "0x5"}, false, "none"},
        {"a descriptor that is not open", {"miravon", "-event", "4000"}, false, "none"},
        {"the switch without a value", {"miravon", "-evtname"}, false, "none"},
        {"nothing", {"miravon"}, false, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // The number becomes the value of "-event", so that switch has to stand last in the row's
        // args. dup gives a new number for the same open file description, which is why a set
        // through the copy can be seen on inherited.
        if (c.dup_descriptor) args.push_back(std::to_string(dup(inherited->fd())));
        auto event = event_from_command_line(args, "-event", "-evtname");
        const std::string expect = c.expect;
        ASSERT_EQ(event != nullptr, expect != "none");
        if (!event) continue;
        // Identity is shown by effect: the returned event is set, then the expected source is
        // polled with a zero timeout, as the signal must already be there.
        ASSERT_TRUE(event->set());
        named_event* source = expect == "named" ? named.get() : inherited.get();
        EXPECT_EQ(source->wait(0), wait_result::signalled) << "the event itself, not another one";
        // This event is manual-reset and stays signalled after the wait. Left set, it would let
        // the next "named" case pass even if the wrong event had been returned.
        named->reset();
    }
}

// Runs the lifetime thread with events of the test's own making.
class lifetime_test : public ::testing::Test {
protected:
    void SetUp() override {
        private_runtime();
        start_name_ = unique_endpoint("start");
        exit_name_ = unique_endpoint("exit");
        // With manual reset a wait leaves the signal standing, so a test that runs the thread
        // again has to reset both events itself.
        start_ = named_event::create(start_name_, reset_mode::manual, false);
        exit_ = named_event::create(exit_name_, reset_mode::manual, false);
        ASSERT_TRUE(start_ && exit_);
    }

    // A parent of 0 leaves the "-pid" switch out altogether; 4321 would append "-pid", "4321"
    // after the two event names.
    std::vector<std::string> client_args(pid_t parent) const {
        std::vector<std::string> args = {"miravon", "-evtname", start_name_, "-exitevtname", exit_name_};
        if (parent != 0) args.insert(args.end(), {"-pid", std::to_string(parent)});
        return args;
    }

    // Starts the thread; its result arrives in result_.
    void run(std::vector<std::string> args) {
        lifetime_context context;
        context.args = std::move(args);
        // The factory hands out no core, so these tests cover the thread's waiting and closing,
        // not calls into a core.
        context.hooks.create_core = [] { return static_cast<if_miravon*>(nullptr); };
        context.hooks.set_exit_event = [] { set_exit_event(); };
        context.close_main_window = [this] {
            ++closes_;
            closed_.set();
        };
        // The lambda holds its own copy of context, since the local one is gone once run()
        // returns, possibly before the thread has read it.
        result_ = std::async(std::launch::async, [context] { return lifetime_thread_proc(context); });
    }

    // The thread's result once it ended, or nothing after 10 s.
    std::optional<int32_t> result() {
        // The empty optional compares unequal to every number, so a timeout fails the caller's
        // EXPECT_EQ instead of passing for a result.
        if (result_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
        // get() leaves the future without a state, so result() may be called once for each run().
        return result_.get();
    }

    std::string start_name_, exit_name_;
    std::unique_ptr<named_event> start_, exit_;
    std::future<int32_t> result_;
    std::atomic<int> closes_{0};
    os::auto_event closed_{false};
};

TEST_F(lifetime_test, the_standalone_command_line_does_nothing) {
    run({"miravon"});
    EXPECT_EQ(result(), kErrorFail);
    EXPECT_EQ(closes_.load(), 0);
    EXPECT_FALSE(set_exit_event()) << "no exit event was opened";
    EXPECT_FALSE(endpoint_exists(own_endpoint()));

    // The start event's name alone is not enough: without an exit event the thread must fail
    // before it signals or closes anything.
    run({"miravon", "-evtname", start_name_});  // no exit event
    EXPECT_EQ(result(), kErrorFail);
    EXPECT_EQ(start_->wait(0), wait_result::timed_out) << "the start event is left alone";
    EXPECT_EQ(closes_.load(), 0);
}

TEST_F(lifetime_test, serves_until_the_exit_event_or_the_parent_ends) {
    struct end_case {
        const char* name;
        bool with_parent;
        const char* end;  // "exit event", "rundown" (set through the process-wide setter), "parent"
    };
    const end_case cases[] = {
        {"no parent, the exit event", false, "exit event"},
        {"a parent, the exit event", true, "exit event"},
        {"a client ran down", true, "rundown"},
        {"the parent ends", true, "parent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rounds share these two events. A start signal left over would end the wait below
        // before the new thread had registered, and an exit signal left over would end that thread
        // at once.
        start_->reset();
        exit_->reset();
        closes_ = 0;
        // The shell blocks reading its piped input, so it lives until the test kills it. It is
        // started in the round without a parent too, where its pid is simply not passed on.
        piped_process parent({"/bin/sh", "-c", "read line"});
        run(client_args(c.with_parent ? parent.pid() : 0));
        // Everything checked next depends on this wait: registration comes before the start event,
        // so the endpoint must exist by now without polling.
        ASSERT_EQ(start_->wait(10000), wait_result::signalled);
        EXPECT_TRUE(endpoint_exists(own_endpoint())) << "registered before the start event";
        EXPECT_EQ(result_.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "it waits";
        EXPECT_EQ(closes_.load(), 0);

        const std::string end = c.end;
        if (end == "exit event") {
            exit_->set();
        } else if (end == "rundown") {
            // Goes through the process-wide setter instead of exit_, so it succeeds only while the
            // thread has its exit event open.
            EXPECT_TRUE(set_exit_event());
        } else {
            parent.kill_now();
        }

        // Waiting for the result comes first, so the checks after it see the state the finished
        // thread left behind.
        EXPECT_EQ(result(), 0);
        EXPECT_EQ(closes_.load(), 1);
        EXPECT_FALSE(endpoint_exists(own_endpoint())) << "unregistered after the close";
        EXPECT_FALSE(set_exit_event()) << "closed and cleared when the wait ended";
    }
}

TEST_F(lifetime_test, a_parent_already_gone_ends_it_at_once) {
    pid_t gone = 0;
    {
        piped_process parent({"/bin/sh", "-c", "exit 0"});
        // The child has to be over before its pid is used; the number is kept in gone because the
        // process object ends with this block.
        parent.wait();
        gone = parent.pid();
    }
    run(client_args(gone));
    // The start event is expected even though the parent is gone, so whoever waits on it is
    // released before the thread ends.
    ASSERT_EQ(start_->wait(10000), wait_result::signalled);
    EXPECT_EQ(result(), 0);
    EXPECT_EQ(closes_.load(), 1);
}

TEST_F(lifetime_test, a_taken_endpoint_still_sets_the_start_event_and_ends_it) {
    os::rpc_server other;
    // Occupies the very name the thread will ask for; other lives to the end of the test, so the
    // name stays taken during the whole run.
    ASSERT_EQ(other.listen(own_endpoint()), 0);
    run(client_args(0));
    ASSERT_EQ(start_->wait(10000), wait_result::signalled);
    const auto rc = result();
    // Tests that a result arrived in time, not that it is non-zero; the next line reads the value
    // and needs it to be there.
    ASSERT_TRUE(rc);
    EXPECT_NE(*rc, 0) << "the registration's error";
    EXPECT_EQ(closes_.load(), 1);
    EXPECT_FALSE(set_exit_event());
}

}  // namespace
