// Other processes: a started program gets exactly the descriptors passed to it, its handle
// tells when it ended and how, a process that is gone cannot be opened, and processes of one
// login session share its id while another login gets its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "os/process.h"
#include "support/piped_process.h"

namespace process_test {

using os::process_handle;
using os::wait_result;

std::unique_ptr<process_handle> shell(const std::string& script) {
    return os::start_process("/bin/sh", {"sh", "-c", script});
}

TEST(process_handle, tells_when_and_how_a_child_ended) {
    struct end_case {
        const char* name;
        const char* script;
        bool kill_it;
        bool exited;
        int code;  // exit code, or the signal
    };
    const end_case cases[] = {
        {"exit 0", "exit 0", false, true, 0},
        {"exit 3", "exit 3", false, true, 3},
        // Not `read`: a test run with standard input at its end would see the child end first.
        {"killed", "exec sleep 60", true, false, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = shell(c.script);
        ASSERT_TRUE(child);
        int status = 0;
        if (c.kill_it) {
            EXPECT_FALSE(child->ended());
            EXPECT_FALSE(child->exit_status(&status)) << "still running";
            EXPECT_TRUE(child->signal(SIGKILL));
        }
        ASSERT_EQ(child->wait(10000), wait_result::signalled);
        EXPECT_TRUE(child->ended());
        ASSERT_TRUE(child->exit_status(&status));
        EXPECT_EQ(WIFEXITED(status), c.exited);
        EXPECT_EQ(c.exited ? WEXITSTATUS(status) : WTERMSIG(status), c.code);
        EXPECT_FALSE(child->exit_status(&status)) << "reaped once";
        EXPECT_FALSE(child->signal(SIGTERM)) << "gone";
    }
}

TEST(process_handle, watches_a_process_it_did_not_start) {
    // The shell's child is not ours: only its end can be seen, not its status.
    miravon::test::piped_process parent({"/bin/sh", "-c", "sleep 1000 & echo $!; wait"});
    ASSERT_TRUE(parent.running());
    const auto line = parent.next_line();
    ASSERT_TRUE(line);
    const pid_t grandchild = std::stoi(*line);
    auto handle = process_handle::open(grandchild);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->wait(0), wait_result::timed_out);
    int status = 0;
    EXPECT_FALSE(handle->exit_status(&status));
    kill(grandchild, SIGKILL);
    EXPECT_EQ(handle->wait(10000), wait_result::signalled);
    parent.wait();

    process_handle::open_failure why = process_handle::open_failure::none;
    EXPECT_FALSE(process_handle::open(grandchild, &why)) << "reaped by its parent";
    EXPECT_EQ(why, process_handle::open_failure::gone);
    EXPECT_FALSE(process_handle::open(0, &why));
    EXPECT_EQ(why, process_handle::open_failure::other);
}

TEST(process_handle, a_program_that_cannot_start_gives_no_handle) {
    EXPECT_FALSE(os::start_process("/nonexistent/program", {"program"}));
    EXPECT_FALSE(os::start_process("/bin/sh", {}));
}

TEST(process_session_id, one_login_shares_it_and_another_login_has_its_own) {
    uint32_t ours = 0, child = 0, grandchild = 0;
    ASSERT_TRUE(os::process_session_id(getpid(), &ours));
    {
        miravon::test::piped_process same({"/bin/sh", "-c", "echo ready; read line"});
        ASSERT_EQ(same.next_line(), "ready");
        ASSERT_TRUE(os::process_session_id(same.pid(), &child));
        EXPECT_EQ(child, ours);
    }
    uint32_t none = 0;
    EXPECT_FALSE(os::process_session_id(0, &none));
    EXPECT_FALSE(os::process_session_id(-1, &none));

    // A new login: setting the login user of a process starts a new login session, which only
    // a privileged process may do.
    miravon::test::piped_process login({"/bin/sh", "-c",
                                        "echo $(id -u) > /proc/self/loginuid 2>/dev/null || "
                                        "{ echo denied; exit 0; }; echo ready; "
                                        "sh -c 'echo $$; read line'"});
    const auto first = login.next_line();
    ASSERT_TRUE(first);
    if (*first == "denied") GTEST_SKIP() << "this process may not start a login session";
    ASSERT_EQ(*first, "ready");
    const auto inner = login.next_line();
    ASSERT_TRUE(inner);
    ASSERT_TRUE(os::process_session_id(login.pid(), &child));
    ASSERT_TRUE(os::process_session_id(std::stoi(*inner), &grandchild));
    EXPECT_NE(child, ours);
    EXPECT_EQ(grandchild, child) << "the login's processes share it";
}

}  // namespace
