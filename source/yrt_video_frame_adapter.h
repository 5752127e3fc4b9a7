// Turns an irregular video stream into a steady one for consumers that must see a frame at
// least every 80 ms. Producers only copy their frame's items into a new container and queue
// it; the adapter's own thread passes queued frames on, oldest first and each with a fresh
// timestamp, and when no new frame came for 80 ms it sends the last one again, marked as
// repeated. Nothing goes out before the first frame.
//
// The queue has no limit: the thread takes one frame per wake-up, so a producer faster than
// the consumer lets frames pile up. Every delivery downstream happens on the adapter's
// thread, one at a time. Its periods are one-shot timers of the shared time schedule.
#pragma once

#include <cstdint>
#include <deque>

#include "source/clock.h"
#include "source/container.h"
#include "source/locks.h"
#include "source/os_helpers.h"
#include "source/pins.h"
#include "source/time_schedule.h"

namespace Corvane {

class CYrtVideoFrameAdapter final : public CTvnUnknown,
                                    public IVideoInput,
                                    public IVideoInputGuard,
                                    public IVideoOutput,
                                    public CVideoInputGuard,
                                    public CVideoOutput {
public:
    static constexpr uint32_t kRepeatInterval = 80;  // ms

    CYrtVideoFrameAdapter() = default;

    // Answers IVideoInput, IVideoOutput and IVideoInputGuard.
    TVN_DECLARE_UNKNOWN
    // Keeps the services and starts the thread; false when one is missing or the thread
    // cannot start.
    bool Init(IClock* clock, ITimeSchedule* schedule);

    // Queues a copy of the frame's items: CORVANE_OK; CORVANE_E_INVALIDARG for null,
    // CORVANE_E_OUTOFMEMORY (nothing queued) when the copy cannot be made. The frame is not
    // checked.
    int32_t Deliver(IContainer* frame) override;

    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }

private:
    // Stops and joins the thread, then lets the services and the queue go.
    ~CYrtVideoFrameAdapter() override;

    static void Run(void* self);
    void Loop();
    // Signal: the oldest queued frame was taken into *out. With 0 ms only looks.
    WaitForResult WaitForFrameAndExitAndTimeout(CTvnPtr<IContainer>* out, uint32_t ms);
    // Takes the oldest queued frame, under m_lock.
    CTvnPtr<IContainer> TakeOldest();

    IClock* m_pClock = nullptr;            // one reference
    ITimeSchedule* m_pSchedule = nullptr;  // one reference
    CThread m_thread;
    CCriticalSection m_queueLock{0};  // the queue and the stop flag
    CConditionVariable m_wake;
    CTimeScheduleSink m_timer{&m_queueLock, &m_wake};
    std::deque<CTvnPtr<IContainer>> m_queue;
    bool m_stop = false;
};

// A running adapter on the clock and schedule, handed out as its ITvnUnknown with one
// reference: CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL
// when Init fails.
int32_t CreateYrtVideoFrameAdapter(IClock* clock, ITimeSchedule* schedule, ITvnUnknown** out);

}  // namespace Corvane
