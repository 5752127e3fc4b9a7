// Timers whose callbacks run on pool threads, for the framework's periodic work. One shared
// schedule serves the framework's nodes; each user removes its timers before it lets its sink
// go.
//
// A sink's OnTimer may run on several threads at once: for different timers, and for one
// periodic timer whose callback outlasts its period. Sinks lock what they share.
#pragma once

#include <cstdint>
#include <memory>

#include "os/pool_timer.h"
#include "source/locks.h"
#include "source/tvn_unknown.h"

namespace Corvane {

class ITimeScheduleSink {
public:
    virtual int32_t OnTimer() = 0;  // the result is not looked at

protected:
    ~ITimeScheduleSink() = default;
};

using TimerHandle = uint64_t;  // 0 is never a timer

class ITimeSchedule : public ITvnUnknown {
public:
    // Calls sink->OnTimer() `dueTime` ms from now, then every `dueTime` ms when `periodic`,
    // else once (the timer stays registered until removed). CORVANE_E_INVALIDARG for a null
    // sink or handle, CORVANE_E_FAIL when the timer cannot be made.
    virtual int32_t AddTimer(uint32_t dueTime, bool periodic, ITimeScheduleSink* sink, TimerHandle* handle) = 0;
    // Deletes the timer and returns once no OnTimer of it runs; it is not called again. Must
    // not be called from that timer's own OnTimer. Always CORVANE_OK.
    virtual int32_t RemoveTimer(TimerHandle handle) = 0;

protected:
    ~ITimeSchedule() = default;
};

// Its last release stops every timer still registered and waits for running callbacks.
class CTimeSchedule final : public CTvnUnknown, public ITimeSchedule {
public:
    TVN_DECLARE_UNKNOWN
    // Makes the timer queue; false when it cannot be made.
    bool Init();

    int32_t AddTimer(uint32_t dueTime, bool periodic, ITimeScheduleSink* sink, TimerHandle* handle) override;
    int32_t RemoveTimer(TimerHandle handle) override;

private:
    ~CTimeSchedule() override = default;

    std::unique_ptr<os::pool_timer_queue> m_queue;
};

// How a node's timed wait ended.
enum WaitForResult : int32_t {
    WaitFor_NoTimer = -1,  // the timer could not be armed
    WaitFor_Exit = 0,      // the node is stopping
    WaitFor_Timeout = 1,
    WaitFor_Signal = 2,  // the node's own event came first: a trigger, a frame
};

// A one-shot timer that a node's thread waits on under the node's own lock instead of a
// timed wait, so that a test clock can drive it: the timer raises the fired flag under
// `lock` and wakes `wake`. The thread arms, waits under the lock until Fired() or its own
// conditions hold, and disarms outside the lock (removing a timer waits for a running
// OnTimer, which takes the lock). One wait at a time.
class CTimeScheduleSink final : public ITimeScheduleSink {
public:
    CTimeScheduleSink(CCriticalSection* lock, CConditionVariable* wake) : m_lock(lock), m_wake(wake) {}
    ~CTimeScheduleSink() { Disarm(); }
    CTimeScheduleSink(const CTimeScheduleSink&) = delete;
    CTimeScheduleSink& operator=(const CTimeScheduleSink&) = delete;

    // Clears the flag and arms a timer of `ms` on the schedule; false when it refuses.
    bool Arm(ITimeSchedule* schedule, uint32_t ms);
    // Removes the armed timer, if any; without the lock held.
    void Disarm();
    // Under the lock.
    bool Fired() const { return m_fired; }

    int32_t OnTimer() override;

private:
    CCriticalSection* m_lock;
    CConditionVariable* m_wake;
    ITimeSchedule* m_pSchedule = nullptr;  // while armed
    TimerHandle m_timer = 0;
    bool m_fired = false;
};

// CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY when the schedule cannot be
// made, CORVANE_E_FAIL when its timer queue cannot be made.
int32_t CreateTimeSchedule(ITimeSchedule** out);

}  // namespace Corvane
