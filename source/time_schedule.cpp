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

}  // namespace Corvane
