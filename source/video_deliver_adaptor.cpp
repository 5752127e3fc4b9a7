/*
 * Decouples a frame producer from its consumer: Deliver leaves the frame in a slot for one, and a
 * thread takes it out and passes it on, so a newer frame can replace one still waiting. The slot
 * and the delivery state are guarded by one lock. The video adaptor carries the marks of replaced
 * frames over to the survivor; the other adaptor queues a frame made by its helper and carries
 * nothing over.
 */
#include "source/video_deliver_adaptor.h"

#include "source/container.h"
#include "source/frame_keys.h"

namespace Corvane {

namespace {

bool ReadMark(IContainer* frame, const TVNGUID& key) {
    uint8_t value = 0;
    return frame->GetBool(key, &value) == CORVANE_OK && value != 0;
}

}  // namespace

// --- CPendingFrameThread -------------------------------------------------------------------------

bool CPendingFrameThread::StartDelivery() {
    m_state = 0;
    return m_thread.Start(&CPendingFrameThread::DeliveryLoop, this, "frame.deliver");
}

void CPendingFrameThread::StopDelivery() {
    {
        // Changed under the lock, so the loop cannot test the state and then miss the wake-up. The
        // lock is dropped before Join because the loop needs it to finish.
        CAutoLock hold(&m_lock);
        m_state = 1;
    }
    m_wake.WakeAll();
    m_delivered.WakeAll();
    m_thread.Join();
    CAutoLock hold(&m_lock);
    ReleasePending();
}

bool CPendingFrameThread::WaitDelivered(uint32_t timeoutMs) {
    const uint32_t start = GetTickCountMs();
    CAutoLock hold(&m_lock);
    while (m_state == 0 && (m_pPending != nullptr || m_delivering != 0)) {
        // Unsigned subtraction survives the wrap of the tick counter: from 0xFFFFFFF0 to 0x10 it
        // gives 32 ms. Working it out again after each wake-up keeps early ones from lengthening
        // the wait.
        const uint32_t waited = GetTickCountMs() - start;
        if (waited >= timeoutMs) return false;
        m_delivered.SleepCS(m_lock, timeoutMs - waited);
    }
    return m_pPending == nullptr && m_delivering == 0;
}

void CPendingFrameThread::ReleasePending() {
    if (m_pPending != nullptr) m_pPending->Release();
    m_pPending = nullptr;
}

void CPendingFrameThread::DeliveryLoop(void* self) {
    auto* owner = static_cast<CPendingFrameThread*>(self);
    for (;;) {
        IContainer* frame = nullptr;
        {
            CAutoLock hold(&owner->m_lock);
            while (owner->m_state == 0 && owner->m_pPending == nullptr)
                owner->m_wake.SleepCS(owner->m_lock);
            // A stop wins over a waiting frame, which stays in the slot for StopDelivery to
            // release.
            if (owner->m_state == 1) return;
            frame = owner->m_pPending;
            owner->m_pPending = nullptr;
            // Set under the same hold of the lock that empties the slot, so WaitDelivered cannot
            // see an idle moment while the frame is on its way.
            owner->m_delivering = 1;
            owner->OnTaken();
        }
        // Runs without the lock, so a slow consumer does not block those who need it.
        owner->DeliverTaken(frame);
        frame->Release();
        bool idle = false;
        {
            CAutoLock hold(&owner->m_lock);
            owner->m_delivering = 0;
            idle = owner->m_pPending == nullptr;
        }
        if (idle) owner->m_delivered.WakeAll();
    }
}

// --- CVideoDeliverAdaptor ------------------------------------------------------------------------

int32_t CVideoDeliverAdaptor::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoDeliverIdle))
        return CopyOut(static_cast<IVideoDeliverIdle*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

int32_t CVideoDeliverAdaptor::Deliver(IContainer* frame) {
    if (frame == nullptr) return CORVANE_E_INVALIDARG;
    // Say a new picture waits and two repeats of it replace it in turn: the first replacement sets
    // m_clearRepeat and the second leaves it set, so the last repeat goes out as new, since the
    // consumer never saw the original. A region jump is kept the same way.
    Queue(frame, [this](IContainer* replaced) {
        if (replaced == nullptr) {
            m_clearRepeat = 0;
            m_markRegionJump = 0;
            return;
        }
        if (!ReadMark(replaced, VFKEY_REPEATED)) m_clearRepeat = 1;
        if (ReadMark(replaced, VFKEY_REGION_JUMP)) m_markRegionJump = 1;
    });
    return CORVANE_OK;
}

// The loop calls this under the lock. DeliverTaken then works from the taken values while Deliver
// gathers marks for the next frame.
void CVideoDeliverAdaptor::OnTaken() {
    m_takenClearRepeat = m_clearRepeat != 0;
    m_takenMarkRegionJump = m_markRegionJump != 0;
    m_clearRepeat = 0;
    m_markRegionJump = 0;
}

void CVideoDeliverAdaptor::DeliverTaken(IContainer* frame) {
    if (!m_takenClearRepeat && !m_takenMarkRegionJump) {
        CVideoOutput::Deliver(frame);
        return;
    }
    // Without a container for the copy the frame goes out as it is: the newest picture
    // still reaches the consumer.
    IContainer* made = nullptr;
    if (CreateContainer(&made) != CORVANE_OK) {
        CVideoOutput::Deliver(frame);
        return;
    }
    const CTvnPtr<IContainer> copy(made);
    // The marks are changed on a copy, leaving the producer's frame as it was; Lock comes after
    // the last change.
    frame->CopyAllItems(copy.get());
    if (m_takenClearRepeat) copy->DeleteItem(VFKEY_REPEATED);
    if (m_takenMarkRegionJump) copy->SetBool(VFKEY_REGION_JUMP, 1);
    copy->Lock();
    CVideoOutput::Deliver(copy.get());
}

int32_t CreateVideoDeliverAdaptor(ITvnUnknown** out) {
    return CreateTvnInterface<CVideoDeliverAdaptor>(IID_ITvnUnknown, out,
                                                   [](CVideoDeliverAdaptor& adaptor) { return adaptor.Init(); });
}

// --- CASDeliverAdaptor ---------------------------------------------------------------------------

CASDeliverAdaptor::CASDeliverAdaptor()
    : m_asFrameHelper("CASDeliverAdaptor::m_asFrameHelper", CAsFrameHelper::Mode_Copy) {}

CASDeliverAdaptor::~CASDeliverAdaptor() {
    // The thread calls DeliverTaken of this class, so it must have ended before anything here is
    // closed or destroyed.
    StopDelivery();
    m_asFrameHelper.Close();
}

int32_t CASDeliverAdaptor::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInputGuard)) return CopyOut(static_cast<IASInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASOutput)) return CopyOut(static_cast<IASOutput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Cursor frames skip the slot and go out on the caller's thread, so one can overtake a picture
// still waiting.
int32_t CASDeliverAdaptor::DeliverCursor(IContainer* cursorFrame) {
    CASOutput::DeliverCursor(cursorFrame);
    return CORVANE_OK;
}

int32_t CASDeliverAdaptor::Deliver(IContainer* frame) {
    if (frame == nullptr) return CORVANE_E_INVALIDARG;
    IContainer* owned = nullptr;
    if (!m_asFrameHelper.Process(frame, &owned)) return CORVANE_E_FAIL;
    const CTvnPtr<IContainer> held(owned);
    Queue(owned, [](IContainer*) {});
    return CORVANE_OK;
}

void CASDeliverAdaptor::DeliverTaken(IContainer* frame) {
    CASOutput::Deliver(frame);
}

int32_t CreateASDeliverAdaptor(ITvnUnknown** out) {
    return CreateTvnInterface<CASDeliverAdaptor>(IID_ITvnUnknown, out,
                                                [](CASDeliverAdaptor& adaptor) { return adaptor.Init(); });
}

}  // namespace Corvane
