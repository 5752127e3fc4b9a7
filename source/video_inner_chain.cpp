/*
 * Answers interface queries for two embedded pins and routes frames through an inner chain.
 * DeliverToChain hands a frame to the head's input, and what the tail sends comes back through
 * Deliver to the owner's output. Setup stores both ends, and Teardown drops them under the lock
 * that a running frame holds.
 */
#include "source/video_inner_chain.h"

#include <utility>

#include "source/pin_chain.h"

namespace Corvane {

namespace {

// The answers both pins give: themselves as input or identity, their guard, nothing else.
template <class Pin>
int32_t QueryPin(Pin* pin, const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IVideoInput) || IsEqualTvnGuid(iid, IID_ITvnUnknown))
        return CTvnUnknown::CopyOut(static_cast<IVideoInput*>(pin), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CTvnUnknown::CopyOut(static_cast<IVideoInputGuard*>(pin), out);
    *out = nullptr;
    return CORVANE_E_NOINTERFACE;
}

}  // namespace

int32_t CVideoInnerInput::QueryInterface(const TVNGUID& iid, void** out) {
    return QueryPin(this, iid, out);
}

CVideoInnerChain::~CVideoInnerChain() {
    Teardown();
}

int32_t CVideoInnerChain::QueryInterface(const TVNGUID& iid, void** out) {
    return QueryPin(this, iid, out);
}

bool CVideoInnerChain::Setup(ITvnUnknown* head, ITvnUnknown* tail) {
    // Holds the head's reference locally, so it is released again if the tail cannot be connected.
    CTvnPtr<IVideoInput> input;
    if (input.Query(head, IID_IVideoInput) != CORVANE_OK) return false;
    if (tail == nullptr || !VideoPinChain::Connect(tail, static_cast<IVideoInput*>(this))) return false;
    // Counted before the old tail is released, so setting up the same tail again cannot drop its
    // last reference.
    tail->AddRef();
    CAutoLock hold(&m_lock);
    if (m_pHeadInput != nullptr) m_pHeadInput->Release();
    m_pHeadInput = input.Detach();
    if (m_pTailNode != nullptr) m_pTailNode->Release();
    m_pTailNode = tail;
    return true;
}

void CVideoInnerChain::Teardown() {
    CAutoLock hold(&m_lock);
    // The members are emptied as they are released, so a second Teardown, such as the
    // destructor's, finds nothing to do.
    if (IVideoInput* head = std::exchange(m_pHeadInput, nullptr)) head->Release();
    if (ITvnUnknown* tail = std::exchange(m_pTailNode, nullptr)) {
        VideoPinChain::DisconnectAll(tail);
        tail->Release();
    }
}

void CVideoInnerChain::DeliverToChain(IContainer* frame) {
    CAutoLock hold(&m_lock);
    if (m_pHeadInput != nullptr) m_pHeadInput->Deliver(frame);
}

int32_t CVideoInnerChain::Deliver(IContainer* frame) {
    // The output's result is dropped; the tail is told CORVANE_OK regardless.
    m_pOwnerOutput->Deliver(frame);
    return CORVANE_OK;
}

}  // namespace Corvane
