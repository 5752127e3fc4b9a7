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

// CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY when the schedule cannot be
// made, CORVANE_E_FAIL when its timer queue cannot be made.
int32_t CreateTimeSchedule(ITimeSchedule** out);

}  // namespace Corvane
