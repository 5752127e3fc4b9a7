/*
 * Decouples producers from the sink through a queue and a thread. Deliver copies a frame's items
 * and queues the copy; Loop waits for the next one, keeps it in a local as the frame to repeat,
 * and sends a stamped copy downstream. m_queueLock guards the queue and the stop flag, and m_wake
 * signals changes to either as well as the timer.
 */
#include "source/yrt_video_frame_adapter.h"

#include "source/frame_attributes.h"
#include "source/frame_keys.h"

namespace Corvane {

int32_t CYrtVideoFrameAdapter::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CYrtVideoFrameAdapter::Init(IClock* clock, ITimeSchedule* schedule) {
    if (clock == nullptr || schedule == nullptr) return false;
    clock->AddRef();
    m_pClock = clock;
    schedule->AddRef();
    m_pSchedule = schedule;
    // Everything Loop reads is set before the thread starts, as it may run at once.
    m_stop = false;
    return m_thread.Start(&CYrtVideoFrameAdapter::Run, this, "frame.adapter");
}

CYrtVideoFrameAdapter::~CYrtVideoFrameAdapter() {
    {
        CAutoLock hold(&m_queueLock);
        m_stop = true;
    }
    m_wake.WakeAll();
    // The thread uses the timer, the schedule and the clock, so it is joined before they are let
    // go.
    m_thread.Join();
    m_timer.Disarm();
    if (m_pSchedule != nullptr) m_pSchedule->Release();
    if (m_pClock != nullptr) m_pClock->Release();
}

int32_t CYrtVideoFrameAdapter::Deliver(IContainer* frame) {
    if (frame == nullptr) return CORVANE_E_INVALIDARG;
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return CORVANE_E_OUTOFMEMORY;
    CTvnPtr<IContainer> copy(made);
    // Copied outside the lock, so a slow copy does not hold up the thread or other producers.
    if (frame->CopyAllItems(made) != CORVANE_OK) return CORVANE_E_OUTOFMEMORY;
    {
        CAutoLock hold(&m_queueLock);
        m_queue.push_back(std::move(copy));
    }
    m_wake.WakeAll();
    return CORVANE_OK;
}

// The caller must hold m_queueLock and have seen that the queue is not empty.
CTvnPtr<IContainer> CYrtVideoFrameAdapter::TakeOldest() {
    CTvnPtr<IContainer> oldest = std::move(m_queue.front());
    m_queue.pop_front();
    return oldest;
}

WaitForResult CYrtVideoFrameAdapter::WaitForFrameAndExitAndTimeout(CTvnPtr<IContainer>* out, uint32_t ms) {
    if (ms == 0) {
        CAutoLock hold(&m_queueLock);
        if (m_stop) return WaitFor_Exit;
        if (m_queue.empty()) return WaitFor_Timeout;
        *out = TakeOldest();
        return WaitFor_Signal;
    }
    if (!m_timer.Arm(m_pSchedule, ms)) return WaitFor_NoTimer;
    WaitForResult result = WaitFor_Timeout;
    {
        CAutoLock hold(&m_queueLock);
        while (!m_stop && !m_timer.Fired() && m_queue.empty()) m_wake.SleepCS(m_queueLock);
        // A stop wins over queued frames, and a queued frame wins over a timer that fired at the
        // same moment.
        if (m_stop) {
            result = WaitFor_Exit;
        } else if (!m_queue.empty()) {
            *out = TakeOldest();
            result = WaitFor_Signal;
        }
    }
    m_timer.Disarm();
    return result;
}

void CYrtVideoFrameAdapter::Run(void* self) {
    static_cast<CYrtVideoFrameAdapter*>(self)->Loop();
}

void CYrtVideoFrameAdapter::Loop() {
    CTvnPtr<IContainer> held;
    bool fresh = false;
    uint32_t elapsed = 0;  // what the previous delivery took
    for (;;) {
        CTvnPtr<IContainer> next;
        const WaitForResult woke =
            WaitForFrameAndExitAndTimeout(&next, elapsed < kRepeatInterval ? kRepeatInterval - elapsed : 0);
        if (woke == WaitFor_Exit || woke == WaitFor_NoTimer) return;
        fresh = woke == WaitFor_Signal;
        if (fresh) held = std::move(next);
        if (!held) {
            elapsed = 0;
            continue;
        }
        const uint32_t t0 = m_pClock->Now();
        IContainer* made = nullptr;
        if (CreateFrameContainer(&made)) {
            const CTvnPtr<IContainer> copy(made);
            // Stamp and repeat mark go on a copy, so the held frame stays as it was queued for
            // later repeats.
            if (held->CopyAllItems(made) == CORVANE_OK && SetVideoFrameTimestamp(made, t0) &&
                (fresh || made->SetBool(VFKEY_REPEATED, 1) == CORVANE_OK)) {
                made->Lock();
                CVideoOutput::Deliver(made);
            }
        }
        // Unsigned subtraction stays right when the 32-bit clock wraps: from 0xFFFFFFF0 to 0x10 is
        // 32.
        elapsed = m_pClock->Now() - t0;
    }
}

int32_t CreateYrtVideoFrameAdapter(IClock* clock, ITimeSchedule* schedule, ITvnUnknown** out) {
    return CreateTvnInterface<CYrtVideoFrameAdapter>(
        IID_ITvnUnknown, out, [&](CYrtVideoFrameAdapter& node) { return node.Init(clock, schedule); });
}

}  // namespace Corvane
