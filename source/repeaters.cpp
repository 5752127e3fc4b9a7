/*
 * Turns an irregular stream of frames into a steady one: a delivered frame is parked in a single
 * pending slot, and a worker thread takes it at its next tick and sends a copy, then sends further
 * copies while nothing newer arrives. A newer frame replaces a parked one, so a fast source loses
 * frames instead of queueing them. The state lock guards the slot, the rate and the stop flag, and
 * sending happens outside it so that a slow receiver does not block delivery. At rate 0 the thread
 * has no ticks and passes each frame it takes on once. Cursor updates bypass the thread.
 */
#include "source/repeaters.h"

#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/global_context.h"

namespace Corvane {

namespace {

// A missing key or a failed read counts as an unset mark.
bool ReadMark(IContainer* frame, const TVNGUID& key) {
    uint8_t value = 0;
    return frame->GetBool(key, &value) == CORVANE_OK && value != 0;
}

// A new container holding every item of `frame`, or null.
CTvnPtr<IContainer> CopyOf(IContainer* frame) {
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return {};
    CTvnPtr<IContainer> copy(made);
    if (frame->CopyAllItems(copy.get()) != CORVANE_OK) return {};
    return copy;
}

}  // namespace

// --- the shared core ------------------------------------------------------------------------

bool CRepeaterCore::StartCore(CThread::Routine routine, void* self, const char* name) {
    // The clock must be in place before the thread starts, because the loops call m_clock->Now()
    // without a null check.
    IClock* clock = CClockGuard().Get();
    if (clock == nullptr) return false;
    clock->AddRef();
    m_clock = CTvnPtr<IClock>(clock);
    m_pending.Reset();
    m_stop = 0;
    return m_thread.Start(routine, self, name);
}

void CRepeaterCore::StopCore() {
    {
        // The flag changes under the lock, so the loop cannot test it, miss the wake and then go
        // to sleep.
        CAutoLock hold(&m_stateLock);
        m_stop = 1;
        m_wake.WakeAll();
    }
    // Join comes before the resets because the loop uses the clock outside the lock. A frame still
    // pending at this point is dropped unsent.
    m_thread.Join();
    m_clock.Reset();
    m_pending.Reset();
}

int32_t CRepeaterCore::SetRate(uint32_t framesPerSecond) {
    CAutoLock hold(&m_stateLock);
    // Setting the same rate again wakes nobody, so it does not cut the running interval short.
    if (framesPerSecond != m_rate) {
        m_rate = framesPerSecond;
        m_wake.Wake();
    }
    return CORVANE_OK;
}

// Called with the state lock held, in the same hold in which the caller read `rateSeen`, so a
// change can only slip in during the sleep. Rate 0 sleeps until a frame, a rate or a stop arrives;
// other rates sleep once, for at most the given time. False means stop.
bool CRepeaterCore::WaitTick(uint32_t rateSeen, uint32_t milliseconds, bool* changed) {
    if (rateSeen == 0) {
        while (m_stop == 0 && !m_pending && m_rate == 0)
            m_wake.SleepCS(m_stateLock);
    } else if (m_stop == 0) {
        // Skipped when stop was set while the loop was sending, since that wake has already passed
        // and the loop would sleep out a whole interval.
        m_wake.SleepCS(m_stateLock, milliseconds);
    }
    *changed = m_rate != rateSeen;
    return m_stop == 0;
}

// --- video ----------------------------------------------------------------------------------

int32_t CVideoRepeater::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoRepeater)) return CopyOut(static_cast<IVideoRepeater*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CVideoRepeater::StartRepeater() {
    return StartCore(&CVideoRepeater::RepeatLoop, this, "video.repeat");
}

// The thread works on a bare pointer to this object, so it has to be joined before any member goes
// away.
CVideoRepeater::~CVideoRepeater() {
    StopRepeater();
}

void CVideoRepeater::StopRepeater() {
    StopCore();
}

int32_t CVideoRepeater::SetFrameRate(uint32_t framesPerSecond) {
    return SetRate(framesPerSecond);
}

int32_t CVideoRepeater::Deliver(IContainer* frame) {
    if (frame == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_stateLock);
    if (m_pending) {
        // The parked frame is about to be overwritten unsent. If it was new content, a successor
        // marked as repeated must not go out as a repeat: with A new and B a repeat of A, B is
        // sent without the mark. A region jump is carried over likewise.
        if (!ReadMark(m_pending.get(), VFKEY_REPEATED)) m_contentLost = 1;
        if (ReadMark(m_pending.get(), VFKEY_REGION_JUMP)) m_jumpPending = 1;
    } else {
        m_contentLost = 0;
        m_jumpPending = 0;
    }
    frame->AddRef();
    m_pending = CTvnPtr<IContainer>(frame);
    WakeForFrame();
    return CORVANE_OK;
}

void CVideoRepeater::RepeatLoop(void* self) {
    auto* r = static_cast<CVideoRepeater*>(self);
    CTvnPtr<IContainer> held;
    for (;;) {
        bool fresh = false, contentLost = false, jump = false, changed = false;
        uint32_t rate = 0;
        {
            CAutoLock hold(&r->m_stateLock);
            rate = r->m_rate;
            if (!r->WaitTick(rate, rate ? 1000 / rate : 0, &changed)) break;
            // A pending frame stays in its slot here and is taken after a wait at the new rate;
            // going from 5 to 30 turns a 200 ms wait into one of 33 ms.
            if (changed) continue;  // the new interval applies at once
            if (r->m_pending) {
                held = std::move(r->m_pending);
                fresh = true;
                contentLost = r->m_contentLost != 0;
                jump = r->m_jumpPending != 0;
                r->m_contentLost = 0;
                r->m_jumpPending = 0;
            }
        }
        // Before the first frame `held` is empty and ticks send nothing.
        if (held && (fresh || rate != 0)) r->SendCopy(held.get(), rate, fresh, contentLost, jump);
    }
    held.Reset();
}

// Works on a copy because `held` may be sent again and must keep its own marks and timestamp. A
// fresh frame keeps the repeated mark it came with unless content was lost before it.
void CVideoRepeater::SendCopy(IContainer* held, uint32_t rate, bool fresh, bool contentLost, bool jump) {
    const CTvnPtr<IContainer> copy = CopyOf(held);
    if (!copy) return;  // this tick is skipped
    copy->SetUInt32(VFKEY_TIMESTAMP, m_clock->Now());
    if (rate != 0) copy->SetFloat(VFKEY_FRAME_RATE, static_cast<float>(rate));
    if (fresh) {
        if (contentLost) copy->DeleteItem(VFKEY_REPEATED);
        if (jump) copy->SetBool(VFKEY_REGION_JUMP, 1);
    } else {
        copy->SetBool(VFKEY_REPEATED, 1);
    }
    copy->Lock();
    CVideoOutput::Deliver(copy.get());
}

// --- screen share ---------------------------------------------------------------------------

CASRepeater::CASRepeater() : m_asFrameHelper("CASRepeater::m_asFrameHelper", CAsFrameHelper::Mode_Copy) {}

int32_t CASRepeater::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IASRepeater)) return CopyOut(static_cast<IASRepeater*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInputGuard)) return CopyOut(static_cast<IASInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASOutput)) return CopyOut(static_cast<IASOutput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CASRepeater::StartRepeater() {
    return StartCore(&CASRepeater::RepeatLoop, this, "share.repeat");
}

CASRepeater::~CASRepeater() {
    StopRepeater();
}

void CASRepeater::StopRepeater() {
    StopCore();
    m_asFrameHelper.Close();
}

int32_t CASRepeater::SetFrameRate(uint32_t framesPerSecond) {
    return SetRate(framesPerSecond);
}

// The cursor goes out at once on the caller's thread, neither parked nor repeated.
int32_t CASRepeater::DeliverCursor(IContainer* cursorFrame) {
    if (cursorFrame == nullptr) return CORVANE_E_INVALIDARG;
    const CTvnPtr<IContainer> copy = CopyOf(cursorFrame);
    if (!copy) return CORVANE_E_OUTOFMEMORY;
    // Without a running core there is no clock, and the copy keeps the timestamp it came with.
    if (m_clock) copy->SetUInt32(CURKEY_TIMESTAMP, m_clock->Now());
    copy->Lock();
    CASOutput::DeliverCursor(copy.get());
    return CORVANE_OK;
}

int32_t CASRepeater::Deliver(IContainer* frame) {
    IContainer* owned = nullptr;
    // Runs before the lock is taken, so the loop is not held up by it. On failure the frame
    // already pending stays.
    if (!m_asFrameHelper.Process(frame, &owned)) return CORVANE_E_FAIL;
    CTvnPtr<IContainer> kept(owned);
    CAutoLock hold(&m_stateLock);
    m_pending = std::move(kept);
    WakeForFrame();
    return CORVANE_OK;
}

void CASRepeater::RepeatLoop(void* self) {
    auto* r = static_cast<CASRepeater*>(self);
    CTvnPtr<IContainer> held;
    uint32_t spent = 0;  // how long the previous delivery took
    for (;;) {
        bool fresh = false, changed = false;
        uint32_t rate = 0;
        {
            CAutoLock hold(&r->m_stateLock);
            rate = r->m_rate;
            const uint32_t interval = rate ? 1000 / rate : 0;
            // The time spent sending is taken off the wait to hold the rate: at 5 fps the interval
            // is 200 ms, so a 60 ms delivery leaves 140 ms, and one of 250 ms leaves 0 rather than
            // wrapping below zero.
            if (!r->WaitTick(rate, spent >= interval ? 0 : interval - spent, &changed)) break;
            if (changed) continue;
            if (r->m_pending) {
                held = std::move(r->m_pending);
                fresh = true;
            }
        }
        if (!held || (!fresh && rate == 0)) {
            // Nothing was sent, so the next wait is a full interval.
            spent = 0;
            continue;
        }
        const uint32_t started = r->m_clock->Now();
        r->SendCopy(held.get(), fresh);
        // An unsigned difference, which stays right when the tick count wraps.
        spent = r->m_clock->Now() - started;
    }
    held.Reset();
}

void CASRepeater::SendCopy(IContainer* held, bool fresh) {
    const CTvnPtr<IContainer> copy = CopyOf(held);
    if (!copy) return;
    copy->SetUInt32(ASKEY_TIMESTAMP, m_clock->Now());
    // The dirty rectangles belong to the frame's first sending; a repeat changes nothing, so its
    // copy goes without them.
    if (!fresh) {
        copy->DeleteItem(ASKEY_DIRTY_RECTS);
        copy->DeleteItem(ASKEY_DIRTY_COUNT);
    }
    copy->Lock();
    CASOutput::Deliver(copy.get());
}

// The thread is started by the callback, not the constructor, so that a failed start can be
// reported as false.
int32_t CreateVideoRepeater(IVideoRepeater** out) {
    return CreateTvnInterface<CVideoRepeater>(IID_IVideoRepeater, out,
                                              [](CVideoRepeater& r) { return r.StartRepeater(); });
}

int32_t CreateASRepeater(IASRepeater** out) {
    return CreateTvnInterface<CASRepeater>(IID_IASRepeater, out,
                                           [](CASRepeater& r) { return r.StartRepeater(); });
}

}  // namespace Corvane
