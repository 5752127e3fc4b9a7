// Events: named events keep manual- and auto-reset semantics for every holder, in this
// process and in others that open them by name or inherit them; names are checked, the
// creator takes the name with it, and only real events are adopted from a descriptor
// number. An in-process manual-reset event stays set for every waiter until reset. wait_any
// gives the first signalled object.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/process.h"
#include "os/runtime_dir.h"
#include "os/sync.h"
#include "private_runtime.h"
#include "support/temp_dir.h"

namespace sync_test {

using namespace miravon::test;
using os::named_event;
using os::reset_mode;
using os::wait_result;

std::string event_name() {
    return unique_endpoint("event");
}

// Runs the probe and gives its exit code (-1 when it did not exit normally).
int run_probe(const std::vector<std::string>& args, std::span<const int> pass = {}) {
    // The program's path comes first because argv[0] is by convention the program's own name; the
    // probe's arguments follow it.
    std::vector<std::string> argv = {MIRAVON_OS_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = os::start_process(MIRAVON_OS_PROBE, argv, pass);
    // A child that cannot start, or is still running after ten seconds, gives -1. An exit code
    // lies between 0 and 255, so -1 cannot be mistaken for one.
    if (!child || child->wait(10000) != wait_result::signalled) return -1;
    int status = 0;
    if (!child->exit_status(&status) || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(named_event, each_reset_mode_lets_its_waiters_pass) {
    struct mode_case {
        const char* name;
        reset_mode mode;
        bool initially_set;
        int sets;               // before anybody waits
        int waiters_that_pass;  // of three waits with a time-out of 0, by three holders
    };
    // For "auto, set twice before a wait", the second set finds the event already set and adds
    // nothing: the first waiter takes the signal, the other two time out, and one passes. For
    // "manual, created set" no wait takes anything, so all three pass.
    const mode_case cases[] = {
        {"manual, set once: every waiter passes", reset_mode::manual, false, 1, 3},
        {"manual, never set: nobody passes", reset_mode::manual, false, 0, 0},
        {"manual, created set", reset_mode::manual, true, 0, 3},
        {"auto, set once: one waiter passes", reset_mode::automatic, false, 1, 1},
        {"auto, set twice before a wait: still one", reset_mode::automatic, false, 2, 1},
        {"auto, created set: one waiter passes", reset_mode::automatic, true, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = event_name();
        auto creator = named_event::create(name, c.mode, c.initially_set);
        ASSERT_TRUE(creator);
        // Three separate holders of one name stand in for independent users of the event. The sets
        // go through the third and the waits begin with the creator, so a result only fits if the
        // state is shared.
        auto second = named_event::open(name);
        auto third = named_event::open(name);
        ASSERT_TRUE(second && third);
        EXPECT_EQ(second->mode(), c.mode) << "the opener learns the reset mode";
        for (int i = 0; i < c.sets; ++i)
            ASSERT_TRUE(third->set());
        int passed = 0;
        // Each comparison adds 0 or 1. The waits run one after the other with no time to block, so
        // the count does not depend on scheduling.
        for (named_event* holder : {creator.get(), second.get(), third.get()})
            passed += holder->wait(0) == wait_result::signalled;
        EXPECT_EQ(passed, c.waiters_that_pass);
        // Reset from any holder clears it for all.
        ASSERT_TRUE(second->set());
        // The set just before gives the reset something to clear, even in the auto cases where the
        // waits above took the signal.
        ASSERT_TRUE(creator->reset());
        EXPECT_FALSE(third->is_set());
        EXPECT_EQ(third->wait(0), wait_result::timed_out);
    }
}

TEST(named_event, names_are_checked_and_leave_with_their_creator) {
    const std::string name = event_name();
    EXPECT_FALSE(named_event::open(name)) << "no such event yet";

    // Starts as true so that the false expected below must have been written by create.
    bool existed = true;
    auto creator = named_event::create(name, reset_mode::manual, false, &existed);
    ASSERT_TRUE(creator);
    EXPECT_FALSE(existed);
    // Asks for the other mode on purpose: the event already exists, so the requested mode gives
    // way to the one it has.
    auto again = named_event::create(name, reset_mode::automatic, false, &existed);
    ASSERT_TRUE(again);
    EXPECT_TRUE(existed);
    EXPECT_EQ(again->mode(), reset_mode::manual) << "an existing event keeps its own mode";

    auto opener = named_event::open(name);
    ASSERT_TRUE(opener);
    // The holder named again also came from create, but it did not make the event. The name goes
    // with the one that did, even while other holders remain.
    creator.reset();
    EXPECT_FALSE(named_event::open(name)) << "the name went with its creator";
    ASSERT_TRUE(opener->set());
    EXPECT_EQ(again->wait(0), wait_result::signalled) << "holders keep the event itself";

    std::string folder;
    ASSERT_TRUE(os::private_runtime_dir(&folder));
    // The word struct is needed because stat is also the name of the function called next.
    struct stat st {};
    ASSERT_EQ(stat((folder + "/events").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the owner has full access,
    // group and others none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Both create and open must refuse each of these, so neither one can be used to get round the
    // name rules.
    for (const char* bad : {"", "a/b", ".hidden", "tab\there", "..", "/abs"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(named_event::create(bad, reset_mode::manual, false));
        EXPECT_FALSE(named_event::open(bad));
    }
    // This and the next check pin the limit from both sides: one character over is refused,
    // exactly kMaxNameLength is accepted.
    EXPECT_FALSE(
        named_event::create(std::string(named_event::kMaxNameLength + 1, 'n'), reset_mode::manual, false));
    EXPECT_TRUE(
        named_event::create(std::string(named_event::kMaxNameLength, 'n'), reset_mode::manual, false));
}

TEST(named_event, other_processes_set_it_by_name_or_inherited_descriptor) {
    const std::string name = event_name();
    auto event = named_event::create(name, reset_mode::manual, false);
    ASSERT_TRUE(event);
    const int fd = event->fd();
    // An inherited descriptor keeps its number in the child, which is why the same number can be
    // handed over as text in the arguments.
    const int passed[] = {fd};

    struct probe_case {
        const char* name;
        std::vector<std::string> args;
        bool pass_descriptor;
        int expect_exit;
        bool expect_set;
    };
    // The two cases with the event's own descriptor differ only in whether it is passed on. The
    // number alone is not enough: without inheritance the probe exits with 1 and the event stays
    // unset. Descriptor 1 shows that an open descriptor is not enough either.
    const probe_case cases[] = {
        {"by name", {"event-set", name}, false, 0, true},
        {"unknown name", {"event-set", name + "x"}, false, 1, false},
        {"inherited descriptor", {"event-set-fd", std::to_string(fd)}, true, 0, true},
        {"descriptor not passed on", {"event-set-fd", std::to_string(fd)}, false, 1, false},
        {"standard output is no event", {"event-set-fd", "1"}, false, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The event is manual, so a set from an earlier case would still be there and make a
        // failing case look as if it had set it.
        ASSERT_TRUE(event->reset());
        EXPECT_EQ(
            run_probe(c.args, c.pass_descriptor ? std::span<const int>(passed) : std::span<const int>()),
            c.expect_exit);
        EXPECT_EQ(event->wait(0) == wait_result::signalled, c.expect_set);
    }
}

TEST(named_event, adopts_only_descriptors_of_real_events) {
    temp_dir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto event = named_event::create(event_name(), reset_mode::automatic, false);
    ASSERT_TRUE(event);

    struct adopt_case {
        const char* name;
        int fd;
        bool adopted;
    };
    const int regular = open((dir / "file").c_str(), O_RDWR | O_CREAT, 0600);
    // Without O_NONBLOCK, opening a FIFO for reading would block until somebody opened it for
    // writing, and nobody does here.
    const int fifo_read_only = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // A copy, so that adopting it leaves the descriptor held by event alone.
    const int event_copy = dup(event->fd());
    const adopt_case cases[] = {
        {"standard error", 2, false},
        {"closed descriptor", 1000, false},
        {"regular file", regular, false},
        {"fifo open for reading only", fifo_read_only, false},
        {"a copy of an event's descriptor", event_copy, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto adopted = named_event::adopt(c.fd);
        EXPECT_EQ(adopted != nullptr, c.adopted);
        if (!adopted) continue;
        EXPECT_EQ(adopted->mode(), reset_mode::automatic);
        // dup never copies the close-on-exec flag, so finding it set here means that adopt set it.
        EXPECT_TRUE(fcntl(c.fd, F_GETFD) & FD_CLOEXEC) << "passes no further";
        ASSERT_TRUE(adopted->set());
        // The set went through the adopted copy and the wait goes through the original, so both
        // must reach one shared event. The first wait takes the signal and the second finds none.
        EXPECT_EQ(event->wait(0), wait_result::signalled);
        EXPECT_EQ(event->wait(0), wait_result::timed_out) << "auto-reset through the adopted copy too";
    }
    // The refused descriptors are still the test's own to close; event_copy is left out because it
    // was adopted.
    close(regular);
    close(fifo_read_only);
}

TEST(manual_event, stays_set_for_every_waiter_until_reset) {
    os::manual_event event(false);
    ASSERT_TRUE(event.valid());
    EXPECT_FALSE(event.is_set());
    EXPECT_EQ(event.wait(0), wait_result::timed_out);

    ASSERT_TRUE(event.set());
    // The second set must succeed on an event that is already set, and must not need a second
    // reset later.
    ASSERT_TRUE(event.set());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(event.wait(0), wait_result::signalled) << "wait " << i << " leaves it set";
    os::waitable* const objects[] = {&event};
    // The result is an index, so 0 means the event was signalled. Coming through wait_any must not
    // clear a manual event either, which the next check confirms.
    EXPECT_EQ(os::wait_any(objects, 0), 0);
    EXPECT_TRUE(event.is_set());

    ASSERT_TRUE(event.reset());
    EXPECT_FALSE(event.is_set()) << "one reset undoes any number of sets";
    EXPECT_EQ(event.wait(0), wait_result::timed_out);
    EXPECT_TRUE(event.reset()) << "resetting a reset event is no failure";

    os::manual_event created_set(true);
    EXPECT_EQ(created_set.wait(-1), wait_result::signalled);
}

TEST(wait_any, gives_the_first_signalled_object) {
    os::auto_event a(false), b(false);
    auto manual = named_event::create(event_name(), reset_mode::manual, false);
    ASSERT_TRUE(manual);
    // The positions matter below, as wait_any answers with them: a is 0, manual is 1 and b is 2.
    os::waitable* const objects[] = {&a, manual.get(), &b};

    EXPECT_EQ(os::wait_any(objects, 0), os::kWaitTimedOut);
    // b is set before manual, yet the answer is 1, so position decides and not the order of
    // setting.
    b.set();
    manual->set();
    EXPECT_EQ(os::wait_any(objects, 0), 1) << "the lowest index of those signalled";
    EXPECT_EQ(os::wait_any(objects, 0), 1) << "manual reset stays signalled";
    manual->reset();
    // Two waits have returned 1 while b was set as well. That b is still signalled now shows that
    // wait_any takes only the signal of the object it returns.
    EXPECT_EQ(os::wait_any(objects, -1), 2);
    EXPECT_EQ(os::wait_any(objects, 0), os::kWaitTimedOut) << "the auto-reset signal was taken";

    // acquire would report success if it were asked, so only the descriptor of -1 can make the
    // wait fail.
    struct invalid : os::waitable {
        int fd() const override { return -1; }
        bool acquire() override { return true; }
    } none;
    os::waitable* const with_invalid[] = {&a, &none};
    // One invalid object fails the whole wait, even beside a valid one, instead of being passed
    // over until the time-out.
    EXPECT_EQ(os::wait_any(with_invalid, 0), os::kWaitFailed);
    // An empty list is a failure too and not a time-out, as there is nothing that could ever be
    // signalled.
    EXPECT_EQ(os::wait_any({}, 0), os::kWaitFailed);
}

}  // namespace
