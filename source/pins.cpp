/*
 * Frames reach a connected input through an output pin that holds one reference to it. Connecting
 * first claims the input's guard, when it has one, so a second output is turned away. The pin's
 * lock covers connecting, disconnecting, delivering and querying, so m_pSink cannot change under a
 * running delivery. The guard keeps an atomic flag of its own, because outputs with different
 * locks may reach it at once.
 */
#include "source/pins.h"

namespace Corvane {

// --- CInputGuard ----------------------------------------------------------------------------

template <class Family>
int32_t CInputGuard<Family>::Start() {
    uint32_t expected = 0;
    // Of two outputs that connect at the same moment, one swaps 0 for 1 and runs OnStart; the
    // other finds 1 and leaves without touching the node.
    if (!m_started.compare_exchange_strong(expected, 1)) return CORVANE_E_ALREADY;
    OnStart();
    return CORVANE_OK;
}

template <class Family>
int32_t CInputGuard<Family>::Stop() {
    // OnStop runs while the flag still reads 1, so no other output can start the guard until the
    // node has dropped its state.
    OnStop();
    m_started.store(0);
    return CORVANE_OK;
}

// --- COutputPin -----------------------------------------------------------------------------

template <class Family>
COutputPin<Family>::~COutputPin() {
    Disconnect();
}

template <class Family>
int32_t COutputPin<Family>::Connect(Input* sink) {
    if (sink == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    // This test has to come before the guard: a started guard would answer CORVANE_E_ALREADY for
    // the pin's own input.
    if (sink == m_pSink) return CORVANE_FALSE;
    if (m_pSink != nullptr) return CORVANE_E_ALREADY;
    CTvnPtr<typename Family::Guard> guard;
    if (guard.Query(sink, Family::kGuardId) == CORVANE_OK) {
        const int32_t started = guard->Start();
        if (started != CORVANE_OK) return started;
    }
    m_pSink = sink;
    m_pSink->AddRef();
    return CORVANE_OK;
}

template <class Family>
int32_t COutputPin<Family>::Disconnect() {
    CAutoLock hold(&m_lock);
    if (m_pSink == nullptr) return CORVANE_OK;
    CTvnPtr<typename Family::Guard> guard;
    if (guard.Query(m_pSink, Family::kGuardId) == CORVANE_OK) guard->Stop();
    // The guard's reference goes back before the pin's own, which may be the last one on the
    // input.
    guard.Reset();
    m_pSink->Release();
    m_pSink = nullptr;
    return CORVANE_OK;
}

template <class Family>
int32_t COutputPin<Family>::GetConnected(Input** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    *out = m_pSink;
    if (m_pSink != nullptr) m_pSink->AddRef();
    return CORVANE_OK;
}

template <class Family>
void COutputPin<Family>::Deliver(IContainer* frame) {
    CAutoLock hold(&m_lock);
    if (m_pSink != nullptr) m_pSink->Deliver(frame);
}

// The template bodies stand in this source file, so the families are instantiated here for other
// users to link against.
template class CInputGuard<VideoPinFamily>;
template class CInputGuard<ASPinFamily>;
template class CInputGuard<AudioPinFamily>;
template class COutputPin<VideoPinFamily>;
template class COutputPin<ASPinFamily>;
template class COutputPin<AudioPinFamily>;

// --- CVideoOutput, CASOutput ----------------------------------------------------------------

int32_t CVideoOutput::QueryAccelSupport(uint32_t* mode, uint32_t device[2]) {
    CAutoLock hold(&m_lock);
    if (m_pSink == nullptr) {
        *mode = 1;
        return CORVANE_OK;
    }
    CTvnPtr<IVideoAccelInput> accel;
    if (accel.Query(m_pSink, IID_IVideoAccelInput) != CORVANE_OK ||
        accel->QueryAccelSupport(mode, device) != CORVANE_OK)
        *mode = 0;
    return CORVANE_OK;
}

void CASOutput::DeliverCursor(IContainer* cursorFrame) {
    CAutoLock hold(&m_lock);
    if (m_pSink != nullptr) m_pSink->DeliverCursor(cursorFrame);
}

namespace {

// The input's own hint, or no limit.
template <class Family>
void AskInputHint(typename Family::Input* sink, uint32_t hint[2]) {
    CTvnPtr<typename Family::Query> query;
    if (sink == nullptr || query.Query(sink, Family::kQueryId) != CORVANE_OK ||
        query->QueryInputHint(hint) != CORVANE_OK) {
        hint[0] = 0xFFFFFFFF;
        hint[1] = 0xFFFFFFFF;
    }
}

}  // namespace

int32_t CASOutput::QueryInputHint(uint32_t hint[2]) {
    CAutoLock hold(&m_lock);
    AskInputHint<ASPinFamily>(m_pSink, hint);
    return CORVANE_OK;
}

int32_t CVideoOutput::QueryInputHint(uint32_t hint[2]) {
    CAutoLock hold(&m_lock);
    AskInputHint<VideoPinFamily>(m_pSink, hint);
    return CORVANE_OK;
}

}  // namespace Corvane
