// Locks and system helpers: the condition variable behaves alike with the kernel's and with
// its two-event substitute (time-outs, wake one, wake all, a wake-all that does not outlive
// its waiters); the event stays set; a thread object waits for its previous thread; NTP time
// follows the wall clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "source/locks.h"
#include "source/os_helpers.h"

namespace locks_test {

using namespace Corvane;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Generous bound for a thread that is meant to wake.
constexpr uint32_t kLongWait = 20000;

class condition_variable_test : public testing::TestWithParam<bool> {
protected:
    // GetParam() chooses the implementation: true leaves the kernel's condition variables on
    // offer, false forces the two-event substitute.
    condition_variable_test() : api_{.conditionVariables = GetParam()}, cv_(api_) {}

    // Starts `count` waiters that each make one SleepCS with `ms` and record its result, and
    // returns once all of them wait: each holds the lock from before it counts itself until
    // SleepCS lets go, so taking the lock afterwards means every one of them waits.
    void start_waiters(int count, uint32_t ms) {
        // The counter runs on through the whole test, so the target is relative. After three
        // earlier waiters, starting one more waits for a count of 4.
        const int before = waiting_.load();
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, ms] {
                lock_.Lock();
                waiting_.fetch_add(1);
                waiting_.notify_all();
                const bool woken = cv_.SleepCS(lock_, ms);
                // The results stand in the order in which the waiters got the lock back, not the
                // order they were started.
                results_.push_back(woken);  // under the lock
                lock_.Unlock();
                // Counted only after the result is stored and the lock given up, so whoever sees
                // the count knows the result is in the list.
                done_.fetch_add(1);
                done_.notify_all();
            });
        }
        // An atomic wait returns once the value differs from the one passed in, so each round
        // loads it again until all have arrived.
        for (int w = waiting_.load(); w < before + count; w = waiting_.load())
            waiting_.wait(w);
        lock_.Lock();
        lock_.Unlock();
    }
    // The count is a total since the fixture was made, not since the last start_waiters. There is
    // no time limit here; the waiters' own time-outs end it.
    void wait_done(int count) {
        for (int d = done_.load(); d < count; d = done_.load())
            done_.wait(d);
    }
    void join() {
        for (auto& t : threads_)
            t.join();
        // Joined threads are dropped so that a later round does not join them twice. After the
        // joins the results can be read without the lock.
        threads_.clear();
    }

    // Declared before cv_ because members are initialised in order of declaration and cv_ is built
    // from this table.
    OsApiTable api_;
    CCriticalSection lock_;
    CConditionVariable cv_;
    std::atomic<int> waiting_{0};
    std::atomic<int> done_{0};
    std::vector<bool> results_;
    std::vector<std::thread> threads_;
};

TEST_P(condition_variable_test, times_out_after_about_the_time) {
    EXPECT_EQ(cv_.UsesKernel(), GetParam());
    // SleepCS gives the lock up and takes it back, so the caller has to hold it.
    CAutoLock hold(&lock_);
    const auto start = steady_clock::now();
    EXPECT_FALSE(cv_.SleepCS(lock_, 50));
    // The substitute's clock counts whole milliseconds.
    EXPECT_GE(steady_clock::now() - start, milliseconds(49));
    // A time of zero does not wait for a wake and reports a time-out.
    EXPECT_FALSE(cv_.SleepCS(lock_, 0));
}

TEST_P(condition_variable_test, wake_releases_one_waiter_at_a_time) {
    start_waiters(2, kLongWait);
    cv_.Wake();
    // The first waiter must be through before the next wake, so that the two wakes cannot fall
    // together on one waiter.
    wait_done(1);
    cv_.Wake();
    wait_done(2);
    join();
    // A waiter that nobody woke would return false after its 20 seconds, so two true results mean
    // that both were woken.
    EXPECT_EQ(results_, (std::vector<bool>{true, true}));
}

TEST_P(condition_variable_test, wake_all_releases_current_waiters_only) {
    start_waiters(3, kLongWait);
    cv_.WakeAll();
    wait_done(3);
    join();
    EXPECT_EQ(results_, (std::vector<bool>{true, true, true}));

    // A waiter that comes after the wake-all is not released by it.
    results_.clear();
    // A short time is enough here, because this waiter is expected to time out.
    start_waiters(1, 100);
    // Three waiters of the first round and this one make 4.
    wait_done(4);
    join();
    EXPECT_EQ(results_, (std::vector<bool>{false}));

    // Nor is a wake without waiters kept for a later one.
    cv_.Wake();
    cv_.WakeAll();
    results_.clear();
    start_waiters(1, 100);
    wait_done(5);
    join();
    EXPECT_EQ(results_, (std::vector<bool>{false}));
}

TEST_P(condition_variable_test, guards_a_condition_between_threads) {
    // A bounded queue of one slot, filled and drained 100 times.
    int slot = 0;
    // Says whose turn it is: the producer waits while it is true and the consumer while it is
    // false. It is touched only under the lock.
    bool full = false;
    constexpr int kItems = 100;
    std::thread producer([&] {
        for (int i = 1; i <= kItems; ++i) {
            CAutoLock hold(&lock_);
            // The condition is tested again after every return from SleepCS, since returning does
            // not by itself prove that the slot is free.
            while (full)
                cv_.SleepCS(lock_);
            slot = i;
            full = true;
            // Both sides sleep on the same condition variable, so a change of the flag wakes
            // whoever is there.
            cv_.WakeAll();
        }
    });
    long sum = 0;
    for (int i = 1; i <= kItems; ++i) {
        CAutoLock hold(&lock_);
        while (!full)
            cv_.SleepCS(lock_);
        sum += slot;
        full = false;
        cv_.WakeAll();
    }
    producer.join();
    // The numbers 1 to 100 add up to 5050; an item lost or read twice would change the sum.
    EXPECT_EQ(sum, long{kItems} * (kItems + 1) / 2);
}

INSTANTIATE_TEST_SUITE_P(kernel_and_substitute, condition_variable_test, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "kernel" : "substitute";
                         });

TEST(condition_variable, the_system_offers_kernel_condition_variables) {
    CConditionVariable cv;
    EXPECT_TRUE(cv.UsesKernel());
}

TEST(condition_variable, substitute_lets_go_of_the_lock_while_it_waits) {
    // Locks nothing and only writes down the calls, so their order can be checked on a single
    // thread.
    struct recording_lock final : ILockable {
        void Lock() override { calls.push_back("Lock"); }
        void Unlock() override { calls.push_back("Unlock"); }
        std::vector<std::string> calls;
    } lock;
    CEventConditionVariable cv;
    // Nobody wakes it, so it returns false after 5 ms, and even then it must take the lock again
    // before returning.
    EXPECT_FALSE(cv.Wait(lock, 5));
    EXPECT_EQ(lock.calls, (std::vector<std::string>{"Unlock", "Lock"}));
}

TEST(event, stays_set_for_every_wait) {
    CEvent event;
    EXPECT_FALSE(event.Wait(0)) << "not set: false at once";
    const auto start = steady_clock::now();
    EXPECT_FALSE(event.Wait(30));
    // One millisecond less than asked for, which leaves room for a clock that counts whole
    // milliseconds.
    EXPECT_GE(steady_clock::now() - start, milliseconds(29));

    std::thread setter([&] { event.Set(); });
    // It does not matter whether the other thread sets the event before or after this wait begins,
    // because a set event stays set.
    EXPECT_TRUE(event.Wait());
    setter.join();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(10));
    EXPECT_TRUE(event.Wait()) << "a set event stays set";
}

TEST(thread, start_waits_for_the_previous_thread) {
    struct run {
        CEvent gate;
        std::atomic<bool> first_done{false};
        // -1 means the second routine never ran, 0 that it ran too early and 1 that it ran after
        // the first had finished.
        std::atomic<int> second_saw_first_done{-1};
        CEvent second_ran;
    } r;
    CThread thread;
    EXPECT_FALSE(thread.IsRunning());
    // The routines capture nothing and get their state through the argument, which must therefore
    // outlive both threads.
    ASSERT_TRUE(thread.Start(
        [](void* arg) {
            auto* r = static_cast<run*>(arg);
            r->gate.Wait();
            r->first_done = true;
        },
        &r));
    EXPECT_TRUE(thread.IsRunning());

    // The second Start blocks until the first thread ends, so it runs on a helper thread and
    // leaves this one free to open the gate.
    std::thread starter([&] {
        thread.Start(
            [](void* arg) {
                auto* r = static_cast<run*>(arg);
                r->second_saw_first_done = r->first_done.load();
                r->second_ran.Set();
            },
            &r);
    });
    EXPECT_FALSE(r.second_ran.Wait(100)) << "the second routine waits for the first thread";
    r.gate.Set();
    EXPECT_TRUE(r.second_ran.Wait(kLongWait));
    // The helper must have left Start before the same thread object is used from here again.
    starter.join();
    EXPECT_EQ(r.second_saw_first_done.load(), 1);
    EXPECT_EQ(thread.Join(), 0);
    EXPECT_FALSE(thread.IsRunning());
}

TEST(thread, runs_under_the_name_it_was_given) {
    struct run {
        char name[32] = {};
        CEvent ran;
    } r;
    CThread thread;
    ASSERT_TRUE(thread.Start(
        [](void* arg) {
            auto* r = static_cast<run*>(arg);
            // Read from inside the thread, so it is the name the system holds for it.
            pthread_getname_np(pthread_self(), r->name, sizeof r->name);
            r->ran.Set();
        },
        &r, "share.frames.and.more"));
    ASSERT_TRUE(r.ran.Wait(kLongWait));
    EXPECT_EQ(thread.Join(), 0);
    // Linux keeps 16 bytes with the terminator, so 15 characters of the name remain.
    EXPECT_STREQ(r.name, "share.frames.an") << "the name, cut to what the system keeps";
}

TEST(os_helpers, ntp_time_follows_the_wall_clock) {
    struct ntp_case {
        const char* name;
        uint64_t file_time;  // 100 ns units since 1601
        uint64_t ntp;
    };
    constexpr uint64_t k1970 = 116444736000000000ull;
    // The seconds since 1900 stand in the upper 32 bits and the fraction in the lower. 5000000
    // units are half a second, thus 0x80000000.
    const ntp_case cases[] = {
        {"1970-01-01", k1970, uint64_t{2208988800} << 32},
        {"and a half second", k1970 + 5000000, uint64_t{2208988800} << 32 | 0x80000000},
        {"and one unit", k1970 + 1, uint64_t{2208988800} << 32 | 429},  // 2^32 / 10^7, truncated
        {"1900-01-01", 94354848000000000ull, 0},
        {"2036-02-07 06:28:16, the seconds wrap", 94354848000000000ull + (uint64_t{1} << 32) * 10000000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NtpTimeFromFileTime(c.file_time), c.ntp);
    }

    const auto before = std::chrono::system_clock::now();
    const uint64_t ntp = GetNtpTime();
    const auto after = std::chrono::system_clock::now();
    const auto seconds = [](std::chrono::system_clock::time_point t) {
        return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()) +
               2208988800u;
    };
    // The clock is read before and after, so the NTP seconds must lie between the two. The mask
    // cuts them to 32 bits as NTP does.
    EXPECT_GE(ntp >> 32, seconds(before) & 0xFFFFFFFF);
    EXPECT_LE(ntp >> 32, seconds(after) & 0xFFFFFFFF);
}

TEST(os_helpers, small_arithmetic) {
    // Zero has no logarithm; the function answers 0 for it, the same as for 1.
    const uint32_t logs[][2] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {1023, 9}, {1024, 10}, {0xFFFFFFFF, 31}};
    for (const auto& l : logs)
        EXPECT_EQ(floor_log2(l[0]), l[1]) << l[0];
    // 5 - 0xFFFFFFFB is 10 modulo 2^32, and reading the difference as signed gives the right order
    // across the wrap.
    EXPECT_EQ(TimeDiff(5, 0xFFFFFFFB), 10) << "across the wrap";
    EXPECT_EQ(TimeDiff(0xFFFFFFFB, 5), -10);
    const uint32_t t0 = GetTickCountMs();
    SleepMs(20);
    EXPECT_GE(TimeDiff(GetTickCountMs(), t0), 20);
}

}  // namespace
