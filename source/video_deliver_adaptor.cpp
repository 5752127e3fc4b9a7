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

int32_t CVideoDeliverAdaptor::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CVideoDeliverAdaptor::Init() {
    m_state = 0;
    return m_thread.Start(&CVideoDeliverAdaptor::DeliveryLoop, this);
}

CVideoDeliverAdaptor::~CVideoDeliverAdaptor() {
    {
        CAutoLock hold(&m_lock);
        m_state = 1;
    }
    m_wake.WakeAll();
    m_thread.Join();
    if (m_pPending != nullptr) m_pPending->Release();
    m_pPending = nullptr;
}

int32_t CVideoDeliverAdaptor::Deliver(IContainer* frame) {
    if (frame == nullptr) return CORVANE_E_INVALIDARG;
    {
        CAutoLock hold(&m_lock);
        if (m_pPending != nullptr) {
            if (!ReadMark(m_pPending, VFKEY_REPEATED)) m_clearRepeat = 1;
            if (ReadMark(m_pPending, VFKEY_REGION_JUMP)) m_markRegionJump = 1;
            m_pPending->Release();
        } else {
            m_clearRepeat = 0;
            m_markRegionJump = 0;
        }
        frame->AddRef();
        m_pPending = frame;
    }
    m_wake.Wake();
    return CORVANE_OK;
}

void CVideoDeliverAdaptor::DeliveryLoop(void* self) {
    auto* adaptor = static_cast<CVideoDeliverAdaptor*>(self);
    for (;;) {
        IContainer* frame = nullptr;
        bool clearRepeat = false, markRegionJump = false;
        {
            CAutoLock hold(&adaptor->m_lock);
            while (adaptor->m_state == 0 && adaptor->m_pPending == nullptr)
                adaptor->m_wake.SleepCS(adaptor->m_lock);
            if (adaptor->m_state == 1) return;
            frame = adaptor->m_pPending;
            clearRepeat = adaptor->m_clearRepeat != 0;
            markRegionJump = adaptor->m_markRegionJump != 0;
            adaptor->m_pPending = nullptr;
            adaptor->m_clearRepeat = 0;
            adaptor->m_markRegionJump = 0;
        }
        adaptor->DeliverDownstream(frame, clearRepeat, markRegionJump);
        frame->Release();
    }
}

void CVideoDeliverAdaptor::DeliverDownstream(IContainer* frame, bool clearRepeat, bool markRegionJump) {
    if (!clearRepeat && !markRegionJump) {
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
    frame->CopyAllItems(copy.get());
    if (clearRepeat) copy->DeleteItem(VFKEY_REPEATED);
    if (markRegionJump) copy->SetBool(VFKEY_REGION_JUMP, 1);
    copy->Lock();
    CVideoOutput::Deliver(copy.get());
}

int32_t CreateVideoDeliverAdaptor(ITvnUnknown** out) {
    return CreateTvnInterface<CVideoDeliverAdaptor>(IID_ITvnUnknown, out,
                                                   [](CVideoDeliverAdaptor& adaptor) { return adaptor.Init(); });
}

}  // namespace Corvane
