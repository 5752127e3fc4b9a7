// The small threading tools: thread and event calls with their codes, the condition
// variable in both its modes, and the single-job worker with its one job slot.
#include "codec/util/krv_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "codec/util/no_descriptors.h"

namespace krv_thread_test {

using namespace ns_util;

constexpr int kBound = 10000;  // ms: generous, for sanitizer builds on a busy machine

bool held_elsewhere(krv_lock_t& lock) {
    return std::async(std::launch::async, [&] {
               const bool taken = lock.try_lock() == 0;
               if (taken) lock.unlock();
               return !taken;
           }).get();
}

TEST(thread_primitives, events_and_threads_report_their_codes) {
    krv_lock_t lock;
    krv_event_holder event;
    EXPECT_EQ(krv_event_set(&event), krv_rc::event_set_failed);  // none made
    lock.lock();
    EXPECT_EQ(krv_event_wait(&event, lock), krv_rc::event_wait_failed);
    EXPECT_EQ(krv_event_close(&event), 0u);

    ASSERT_EQ(krv_event_create(&event), 0u);
    EXPECT_EQ(krv_event_timed_wait(&event, lock, 20), krv_rc::wait_timed_out);
    EXPECT_TRUE(held_elsewhere(lock));
    EXPECT_EQ(krv_event_set(&event), 0u);
    EXPECT_EQ(krv_event_wait(&event, lock), 0u);
    EXPECT_EQ(krv_event_timed_wait(&event, lock, 0), krv_rc::wait_timed_out);  // auto-reset
    EXPECT_TRUE(held_elsewhere(lock));
    lock.unlock();
    EXPECT_EQ(krv_event_close(&event), 0u);
    EXPECT_EQ(event, nullptr);

    struct run_record {
        std::atomic<uint32_t> ran_on{0};
    } record;
    krv_thread_t thread;
    ASSERT_EQ(krv_thread_start(
                  &thread,
                  [](void* arg) -> uint32_t {
                      static_cast<run_record*>(arg)->ran_on = tvn::calling_thread_id();
                      return 0;
                  },
                  &record),
              0u);
    const uint32_t id = thread.id;
    EXPECT_NE(id, 0u);
    EXPECT_EQ(krv_thread_join(&thread, lock), 0u);
    EXPECT_EQ(record.ran_on.load(), id);
    EXPECT_EQ(thread.id, 0u);
    EXPECT_EQ(thread.handle, nullptr);
    EXPECT_EQ(krv_thread_join(&thread, lock), 0u);  // nothing left to join
    EXPECT_EQ(krv_thread_yield(), 0u);
}

// Both modes of the condition variable; the fallback is what runs where the system has no
// condition variables.
class cond_var : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        krv_hide_system_cond_var(GetParam());
        cv_.Init();
        krv_hide_system_cond_var(false);
        ASSERT_EQ(cv_.UsesSystemCondVar(), !GetParam());
    }
    void TearDown() override {
        for (auto& t : waiters_) t.join();
        cv_.Destroy();
    }

    // With lock_ held: lets the waiters run until `done` holds. (Not through the condition
    // variable itself, whose fallback could keep a signal that lost its waiter.)
    template <class F>
    bool wait_until(F done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            lock_.unlock();
            krv_thread_yield();
            lock_.lock();
        }
        return true;
    }

    krv_lock_t lock_;  // outlives the waiters
    krvCCondVar cv_;
    std::vector<std::thread> waiters_;
};

TEST_P(cond_var, broadcast_wakes_every_waiter_and_leaves_no_signal_behind) {
    int waiting = 0, woken = 0;
    bool go = false;
    for (int i = 0; i < 3; ++i) {
        waiters_.emplace_back([&] {
            tvn::lock_guard_t<krv_lock_t> guard(lock_);
            ++waiting;
            while (!go) cv_.Wait(lock_);
            ++woken;
        });
    }
    tvn::lock_guard_t<krv_lock_t> guard(lock_);
    ASSERT_TRUE(wait_until([&] { return waiting == 3; }));
    go = true;
    cv_.Broadcast();
    ASSERT_TRUE(wait_until([&] { return woken == 3; }));
    // Nobody waits now; the broadcast is spent, so a wait sees no signal.
    EXPECT_FALSE(cv_.TimedWait(lock_, 50));
    EXPECT_TRUE(held_elsewhere(lock_));
}

TEST_P(cond_var, a_signal_without_waiters_is_lost_and_the_next_one_wakes_the_waiter) {
    cv_.Signal();
    cv_.Broadcast();
    lock_.lock();
    EXPECT_FALSE(cv_.TimedWait(lock_, 50));
    EXPECT_TRUE(held_elsewhere(lock_));
    lock_.unlock();

    std::atomic<int> stage{0};
    waiters_.emplace_back([&] {
        tvn::lock_guard_t<krv_lock_t> guard(lock_);
        stage = 1;
        cv_.Wait(lock_);  // no predicate: only a signal may end this wait
        stage = 2;
    });
    tvn::lock_guard_t<krv_lock_t> guard(lock_);
    ASSERT_TRUE(wait_until([&] { return stage == 1; }));  // it now waits
    cv_.Signal();
    EXPECT_TRUE(wait_until([&] { return stage == 2; }));
}

INSTANTIATE_TEST_SUITE_P(modes, cond_var, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fallback" : "system"; });

// Progress counters in both modes of their condition variable.
class progress_counter : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { krv_hide_system_cond_var(GetParam()); }
    void TearDown() override { krv_hide_system_cond_var(false); }

    // Until `waiting` threads are inside the counter's wait (they have released its lock
    // only by waiting).
    static bool until_waiting(krvCCondVariableBasic& counter, int waiting) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
        while (counter.WaitingForTest() != waiting) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            krv_thread_yield();
        }
        return true;
    }
};

TEST_P(progress_counter, wait_returns_once_the_counter_moved_past_the_value) {
    krvCThreadCvWrapper ring;
    krvCCondVariableBasic& counter = *ring.GetCondVar(3);
    EXPECT_EQ(ring.GetCondVar(13), &counter);  // row r shares its counter with row r + 10
    EXPECT_EQ(ring.GetCondVar(-7), &counter);
    for (int i = 0; i < 6; ++i)
        counter.NotifyOne();
    EXPECT_EQ(counter.Wait(5), 6);  // already past: at once

    auto waiter = std::async(std::launch::async, [&] { return counter.Wait(6); });
    ASSERT_TRUE(until_waiting(counter, 1));
    counter.NotifyOne();
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kBound)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 7);

    ring.ResetCounters();
    EXPECT_EQ(counter.Wait(-1), 0);
    ring.SetWord(4);
    EXPECT_EQ(ring.Word(), 4);
}

// After a failed row, everyone waiting on its counter must go on: the end wakes them all.
TEST_P(progress_counter, end_releases_every_waiter_and_every_later_wait) {
    krvCCondVariableBasic counter;
    auto wait_for_row = [&](int target) {
        int seen = 0;
        while (seen <= target)
            seen = counter.Wait(seen);
        return seen;
    };
    auto first = std::async(std::launch::async, wait_for_row, 3);
    auto second = std::async(std::launch::async, wait_for_row, 5);
    ASSERT_TRUE(until_waiting(counter, 2));
    counter.NotifyEnd();
    const bool both = first.wait_for(std::chrono::milliseconds(kBound)) == std::future_status::ready &&
                      second.wait_for(std::chrono::milliseconds(kBound)) == std::future_status::ready;
    if (!both) {  // let a stuck waiter go, so the test can end
        counter.NotifyOne();
        counter.NotifyOne();
    }
    ASSERT_TRUE(both) << "a waiter stayed asleep after the end";
    EXPECT_EQ(first.get(), krvCCondVariableBasic::kEnd);
    EXPECT_EQ(second.get(), krvCCondVariableBasic::kEnd);
    for (int value : {0, 100, 0x7FFE})
        EXPECT_EQ(counter.Wait(value), 0x7FFF);
}

INSTANTIATE_TEST_SUITE_P(modes, progress_counter, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fallback" : "system"; });

// A job that records its steps, says when it completes, and may be told to wait.
class recorded_job final : public krvIAsyncThreadRoutine {
public:
    explicit recorded_job(krv_result value) : value_(value) {}
    krv_result Run(void* arg) override {
        ran_with = arg;
        ++runs;
        return value_;
    }
    void OnComplete(void*, krv_result result) override {
        completed_with = result;
        completed.set();
    }

    std::atomic<void*> ran_with{nullptr};
    std::atomic<int> runs{0};
    std::atomic<krv_result> completed_with{0};
    os::manual_event completed{false};

private:
    krv_result value_;
};

TEST(async_thread, posts_with_and_without_waiting) {
    recorded_job job(42), quiet(7);
    krvCAsyncThread worker;
    ASSERT_EQ(worker.Start(), 0u);
    int arg = 0;
    EXPECT_EQ(worker.Post(&job, &arg, 1), 42u);
    EXPECT_TRUE(job.completed.is_set());  // OnComplete ran before the result came back
    EXPECT_EQ(job.ran_with.load(), &arg);

    EXPECT_EQ(worker.Post(&quiet, nullptr, 0), 0u);
    ASSERT_EQ(quiet.completed.wait(kBound), os::wait_result::signalled);
    EXPECT_EQ(quiet.completed_with.load(), 7u);

    EXPECT_EQ(worker.Post(&job, &arg, 1), 42u);
    EXPECT_EQ(worker.Wait(), 42u);  // nothing pending: the last result at once
    EXPECT_EQ(job.runs.load(), 2);
}

TEST(async_thread, a_job_not_yet_taken_is_replaced) {
    recorded_job replaced(1), replacing(2);
    os::manual_event at_slot(false), go_on(false);  // outlive the worker
    krvCAsyncThread worker;
    worker.SetTakeJobHookForTest([&] {
        at_slot.set();
        go_on.wait(kBound);
    });
    ASSERT_EQ(worker.Start(), 0u);
    EXPECT_EQ(worker.Post(&replaced, nullptr, 0), 0u);
    ASSERT_EQ(at_slot.wait(kBound), os::wait_result::signalled);
    EXPECT_EQ(worker.Post(&replacing, nullptr, 0), 0u);
    go_on.set();
    ASSERT_EQ(replacing.completed.wait(kBound), os::wait_result::signalled);
    worker.Stop();
    EXPECT_EQ(replaced.runs.load(), 0);
    EXPECT_EQ(replacing.runs.load(), 1);
}

TEST(async_thread, stops_and_starts_again) {
    recorded_job job(5);
    {
        krvCAsyncThread never_started;
        never_started.Stop();
        never_started.Stop();
    }
    krvCAsyncThread worker;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(worker.Start(), 0u);
        EXPECT_EQ(worker.Post(&job, nullptr, 1), 5u);
        worker.Stop();
    }
    ASSERT_EQ(worker.Start(), 0u);
    ASSERT_EQ(worker.Start(), 0u);  // stops the earlier thread first
    EXPECT_EQ(worker.Post(&job, nullptr, 1), 5u);
    EXPECT_EQ(job.runs.load(), 3);
}

TEST(async_thread, start_without_descriptors_fails_and_leaves_it_idle) {
    krvCAsyncThread worker;
    ASSERT_EQ(worker.Start(), 0u);  // the same steps as below, with descriptors
    worker.Stop();
    krv_result failed;
    {
        no_descriptors_left limit;
        failed = worker.Start();
    }
    EXPECT_EQ(failed, krv_rc::event_not_created);

    worker.Stop();
    recorded_job job(3);
    ASSERT_EQ(worker.Start(), 0u);
    EXPECT_EQ(worker.Post(&job, nullptr, 1), 3u);
}

}  // namespace
