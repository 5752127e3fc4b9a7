// Doubles of the framework clock and time schedule for node tests: the clock reads what the
// test sets, and timers fire only when the test says so, so a test counts periods instead of
// timing them. Tests wait for a node to add its timers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "source/clock.h"
#include "source/interface_ids.h"
#include "source/time_schedule.h"

namespace miravon::test {

using namespace Corvane;

// A clock the test sets.
class fake_clock final : public CTvnUnknown, public IClock {
public:
    static CTvnPtr<fake_clock> make(uint32_t now) {
        auto* clock = new fake_clock;
        clock->now = now;
        clock->AddRef();
        return CTvnPtr<fake_clock>(clock);
    }
    TVN_DECLARE_UNKNOWN
    uint32_t Now() override { return now.load(); }
    std::atomic<uint32_t> now{0};
};
inline int32_t fake_clock::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IClock)) return CopyOut(static_cast<IClock*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Timers that fire only when the test says so; it waits for the source to add them.
class fake_schedule final : public CTvnUnknown, public ITimeSchedule {
public:
    struct timer {
        uint32_t due;
        ITimeScheduleSink* sink;
        bool removed;
    };
    static CTvnPtr<fake_schedule> make() {
        auto* schedule = new fake_schedule;
        schedule->AddRef();
        return CTvnPtr<fake_schedule>(schedule);
    }
    TVN_DECLARE_UNKNOWN
    int32_t AddTimer(uint32_t due, bool periodic, ITimeScheduleSink* sink, TimerHandle* handle) override {
        std::lock_guard hold(lock_);
        if (refuse) return CORVANE_E_FAIL;
        EXPECT_FALSE(periodic);
        timers_.push_back({due, sink, false});
        *handle = timers_.size();
        changed_.notify_all();
        return CORVANE_OK;
    }
    int32_t RemoveTimer(TimerHandle handle) override {
        std::lock_guard hold(lock_);
        timers_.at(handle - 1).removed = true;
        changed_.notify_all();
        return CORVANE_OK;
    }
    // Waits until `n` timers were added; the n-th then, or a copy with due 0 on time-out.
    timer wait_added(size_t n) {
        std::unique_lock hold(lock_);
        if (!changed_.wait_for(hold, std::chrono::seconds(20), [&] { return timers_.size() >= n; }))
            return {0, nullptr, false};
        return timers_[n - 1];
    }
    bool wait_removed(size_t n) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(20),
                                 [&] { return timers_.size() >= n && timers_[n - 1].removed; });
    }
    // The n-th timer fires (it must not have been removed).
    void fire(size_t n) {
        ITimeScheduleSink* sink;
        {
            std::lock_guard hold(lock_);
            ASSERT_FALSE(timers_.at(n - 1).removed);
            sink = timers_[n - 1].sink;
        }
        sink->OnTimer();
    }
    size_t added() {
        std::lock_guard hold(lock_);
        return timers_.size();
    }
    bool refuse = false;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<timer> timers_;
};
inline int32_t fake_schedule::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_ITimeSchedule)) return CopyOut(static_cast<ITimeSchedule*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

}  // namespace miravon::test
