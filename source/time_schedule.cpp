/*
 * Adapts a pool timer queue to sink callbacks and builds a waitable one-shot timer on top.
 * AddTimer hands the queue a sink as plain context, which CallSink casts back; Arm and Disarm keep
 * one such timer, whose OnTimer wakes the waiting thread.
 */
#include "source/time_schedule.h"

#include "source/interface_ids.h"

namespace Corvane {

namespace {

void CallSink(void* sink) {
    static_cast<ITimeScheduleSink*>(sink)->OnTimer();
}

}  // namespace

int32_t CTimeSchedule::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_ITimeSchedule)) return CopyOut(static_cast<ITimeSchedule*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CTimeSchedule::Init() {
    m_queue = os::pool_timer_queue::create();
    return m_queue != nullptr;
}

int32_t CTimeSchedule::AddTimer(uint32_t dueTime, bool periodic, ITimeScheduleSink* sink, TimerHandle* handle) {
    if (sink == nullptr || handle == nullptr) return CORVANE_E_INVALIDARG;
    // A period of 0 makes a one-shot timer, so a periodic one needs a nonzero dueTime.
    const uint64_t timer = m_queue->add(dueTime, periodic ? dueTime : 0, &CallSink, sink);
    if (timer == 0) return CORVANE_E_FAIL;
    *handle = timer;
    return CORVANE_OK;
}

int32_t CTimeSchedule::RemoveTimer(TimerHandle handle) {
    m_queue->remove(handle);
    return CORVANE_OK;
}

int32_t CreateTimeSchedule(ITimeSchedule** out) {
    return CreateTvnInterface<CTimeSchedule>(IID_ITimeSchedule, out, [](CTimeSchedule& s) { return s.Init(); });
}

bool CTimeScheduleSink::Arm(ITimeSchedule* schedule, uint32_t ms) {
    // Removing the old timer first waits out its OnTimer, which could otherwise raise the flag
    // again after it is cleared.
    Disarm();
    {
        CAutoLock hold(m_lock);
        m_fired = false;
    }
    if (schedule == nullptr || schedule->AddTimer(ms, false, this, &m_timer) != CORVANE_OK) return false;
    // No reference is taken: the schedule must outlive the armed timer.
    m_pSchedule = schedule;
    return true;
}

void CTimeScheduleSink::Disarm() {
    if (m_pSchedule == nullptr) return;
    m_pSchedule->RemoveTimer(m_timer);
    m_pSchedule = nullptr;
    m_timer = 0;
}

int32_t CTimeScheduleSink::OnTimer() {
    {
        CAutoLock hold(m_lock);
        m_fired = true;
    }
    m_wake->WakeAll();
    return CORVANE_OK;
}

}  // namespace Corvane
