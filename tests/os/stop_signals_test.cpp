// The stop signals: the first SIGTERM, SIGINT or SIGHUP makes the watch's descriptor readable
// and is remembered, a second one ends the process by that signal, signals a launcher left
// blocked are taken all the same while those the process was started with ignored stay
// ignored, and the crash signals keep whatever handler they had.
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "os/stop_signals.h"

namespace stop_signals_test {

using os::stop_signals;
using os::wait_result;

// A time-out of 0 makes this a look, not a wait, and poll consumes nothing. A hang-up or error
// alone does not count, as POLLIN must be set.
bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// A null new action makes sigaction only report the current one, so asking changes nothing.
void (*handler_of(int signal))(int) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now.sa_handler;
}

// With a null set, pthread_sigmask changes nothing and only fills in the mask. The answer is for
// the calling thread alone, so it must be called on the thread in question.
bool blocked_here(int signal) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

TEST(stop_signals, the_first_signal_makes_the_watch_readable_and_is_remembered) {
    for (const int signal : stop_signals::kSignals) {
        SCOPED_TRACE(os::stop_signal_name(signal));
        {
            stop_signals stops;
            ASSERT_TRUE(stops.valid());
            EXPECT_FALSE(readable_now(stops.fd()));
            EXPECT_EQ(stops.received(), 0);
            ASSERT_EQ(::kill(::getpid(), signal), 0);
            // The signal was sent to the whole process, so any thread that does not block it may
            // take it. The wait allows for that delay.
            EXPECT_EQ(os::wait_one(&stops, 10000), wait_result::signalled);
            EXPECT_EQ(stops.received(), signal);
            EXPECT_TRUE(readable_now(stops.fd())) << "it stays readable for a loop that looks later";
        }
        // Checked outside the inner block, because the earlier handler comes back when the watch
        // is destroyed.
        EXPECT_EQ(handler_of(signal), SIG_DFL) << "the handler it had before is back";
    }
}

TEST(stop_signals, one_watch_at_a_time) {
    stop_signals first;
    ASSERT_TRUE(first.valid());
    stop_signals second;
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(second.fd(), -1);
}

TEST(stop_signals, a_second_signal_during_the_stop_ends_the_process_by_that_signal) {
    struct twice_case {
        int first, second;
    };
    // Both equal and mixed pairs are tried: the second signal need not repeat the first, and the
    // process must die by the second. SIGTERM then SIGINT must end in SIGINT.
    const twice_case cases[] = {{SIGTERM, SIGTERM}, {SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGHUP, SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(os::stop_signal_name(c.first)) + " then " + os::stop_signal_name(c.second));
        // The statement runs in a child process, since it is meant to die. Exit codes 3 and 4 tell
        // a watch that could not start from a first signal that was not recorded, and 0 means the
        // second signal did not kill.
        EXPECT_EXIT(
            {
                stop_signals stops;
                if (!stops.valid()) std::_Exit(3);
                raise(c.first);
                if (stops.received() != c.first) std::_Exit(4);
                raise(c.second);
                std::_Exit(0);  // not reached
            },
            ::testing::KilledBySignal(c.second), "");
    }
}

TEST(stop_signals, signals_a_launcher_left_blocked_are_taken_by_every_later_thread) {
    // The blocked mask is set in the child, so the test runner's own mask is untouched.
    EXPECT_EXIT(
        {
            sigset_t blocked;
            sigemptyset(&blocked);
            for (const int signal : stop_signals::kSignals)
                sigaddset(&blocked, signal);
            pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            stop_signals stops;
            if (!stops.valid()) std::_Exit(3);
            bool later_blocks = true;
            std::thread([&] { later_blocks = blocked_here(SIGTERM) || blocked_here(SIGINT); }).join();
            if (later_blocks || blocked_here(SIGHUP)) std::_Exit(4);
            raise(SIGTERM);
            std::_Exit(stops.received() == SIGTERM ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(stop_signals, a_signal_the_process_was_started_with_ignored_stays_ignored) {
    EXPECT_EXIT(
        {
            signal(SIGHUP, SIG_IGN);  // as nohup starts a program
            stop_signals stops;
            if (!stops.valid()) std::_Exit(3);
            if (!stops.ignored(SIGHUP) || stops.ignored(SIGTERM)) std::_Exit(4);
            raise(SIGHUP);
            if (stops.received() != 0 || readable_now(stops.fd())) std::_Exit(5);
            raise(SIGTERM);
            std::_Exit(stops.received() == SIGTERM ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
}

// No crash signal is raised here; the function only supplies an address to compare.
void crash_handler(int) {}

TEST(stop_signals, the_crash_signals_keep_their_handler) {
    const int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
    // Each slot pairs by index with crash_signals, so this size and the loop bounds must change
    // with that list.
    struct sigaction before[5];
    struct sigaction ours {};
    ours.sa_handler = crash_handler;
    sigemptyset(&ours.sa_mask);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(sigaction(crash_signals[i], &ours, &before[i]), 0);
    {
        // The handlers are compared both while the watch lives and after it is gone, since either
        // installing or restoring could disturb them.
        stop_signals stops;
        ASSERT_TRUE(stops.valid());
        for (const int signal : crash_signals)
            EXPECT_EQ(handler_of(signal), crash_handler) << signal;
    }
    for (const int signal : crash_signals)
        EXPECT_EQ(handler_of(signal), crash_handler) << signal;
    // Puts back the handlers found at the start, so later tests in this process do not run with
    // the empty one.
    for (int i = 0; i < 5; ++i)
        sigaction(crash_signals[i], &before[i], nullptr);
}

}  // namespace
