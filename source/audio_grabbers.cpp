/*
 * Passes audio frames through to the next pin while showing each one to a callback first. The
 * frame grabber does the passing; the data grabber aggregates one, registers itself as its
 * callback and unpacks each frame into plain values for its own callback. A frame thus runs from
 * the inner Deliver to OnAudioFrame, to OnAudioData, and only then on to the connected sink. A
 * slow callback therefore holds up delivery.
 */
#include "source/audio_grabbers.h"

#include <new>

#include "source/container.h"
#include "source/frame_attributes.h"

namespace Corvane {

// --- CAudioFrameGrabber --------------------------------------------------------------------------

int32_t CAudioFrameGrabber::Make(ITvnUnknown* outer, IAudioFrameCB_RealTime* callback, ITvnUnknown** out) {
    // Owned by its count; the caller ends with it.
    auto* grabber = new (std::nothrow) CAudioFrameGrabber(outer, callback);
    if (grabber == nullptr) return CORVANE_E_OUTOFMEMORY;
    // Non-delegating calls count on the grabber itself and not on an outer object. This reference
    // spans the query, so the release below destroys the grabber when the callback is null or the
    // query fails.
    grabber->NonDelegatingAddRef();
    const int32_t result = callback == nullptr ? CORVANE_E_FAIL
                                               : grabber->NonDelegatingQueryInterface(IID_ITvnUnknown,
                                                                                      reinterpret_cast<void**>(out));
    grabber->NonDelegatingRelease();
    return result;
}

int32_t CAudioFrameGrabber::Create(IAudioFrameCB_RealTime* callback, ITvnUnknown** out) {
    return Make(nullptr, callback, out);
}

int32_t CAudioFrameGrabber::CreateAggregated(ITvnUnknown* outer, IAudioFrameCB_RealTime* callback,
                                             ITvnUnknown** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    // Asking for ITvnUnknown without delegation gives the outer object a handle to the grabber's
    // own lifetime.
    return Make(outer, callback, out);
}

int32_t CAudioFrameGrabber::NonDelegatingQueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IAudioInput)) return CTvnUnknown::CopyOut(static_cast<IAudioInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IAudioOutput)) return CTvnUnknown::CopyOut(static_cast<IAudioOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IAudioInputGuard))
        return CTvnUnknown::CopyOut(static_cast<IAudioInputGuard*>(this), out);
    return CTvnUnknown2::NonDelegatingQueryInterface(iid, out);
}

int32_t CAudioFrameGrabber::Deliver(IContainer* frame) {
    // Needs no null check, because Make never hands out a grabber without a callback. The results
    // of the callback and of the sink are both dropped, so neither can stop the stream.
    m_pCallback->OnAudioFrame(frame);
    CAudioOutput::Deliver(frame);
    return CORVANE_OK;
}

// --- CAudioDataGrabber ---------------------------------------------------------------------------

int32_t CAudioDataGrabber::Create(IAudioDataCB_RealTime* callback, ITvnUnknown** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    auto* grabber = new (std::nothrow) CAudioDataGrabber;  // owned by its count; the caller ends with it
    if (grabber == nullptr) return CORVANE_E_OUTOFMEMORY;
    grabber->AddRef();
    // The callback is checked first, so a failed attach can only mean that the inner grabber was
    // not made, which is reported as out of memory.
    const int32_t result = callback == nullptr                   ? CORVANE_E_FAIL
                           : !AttachFrameGrabber(grabber, callback) ? CORVANE_E_OUTOFMEMORY
                                                                    : grabber->QueryInterface(IID_ITvnUnknown,
                                                                                              reinterpret_cast<void**>(out));
    grabber->Release();
    return result;
}

bool CAudioDataGrabber::AttachFrameGrabber(CAudioDataGrabber* grabber, IAudioDataCB_RealTime* callback) {
    if (grabber == nullptr || callback == nullptr) return false;
    ITvnUnknown* inner = nullptr;
    if (CAudioFrameGrabber::CreateAggregated(static_cast<CTvnUnknown*>(grabber), grabber, &inner) != CORVANE_OK)
        return false;
    // The old inner grabber goes only once the new one exists, so a failure leaves the previous
    // pair working.
    if (grabber->m_pInner != nullptr) grabber->m_pInner->Release();
    grabber->m_pInner = inner;
    grabber->m_pCallback = callback;
    return true;
}

CAudioDataGrabber::~CAudioDataGrabber() {
    // Releases the inner grabber's own count, so the outer object, already being destroyed, is not
    // called back.
    if (m_pInner != nullptr) m_pInner->Release();
    m_pInner = nullptr;
    m_pCallback = nullptr;
}

int32_t CAudioDataGrabber::QueryInterface(const TVNGUID& iid, void** out) {
    // The pins come from the inner grabber, everything else, ITvnUnknown included, from this
    // object. Before a grabber is attached the pins go to the base as well.
    if (m_pInner != nullptr && (IsEqualTvnGuid(iid, IID_IAudioInput) || IsEqualTvnGuid(iid, IID_IAudioOutput) ||
                                IsEqualTvnGuid(iid, IID_IAudioInputGuard)))
        return m_pInner->QueryInterface(iid, out);
    return CTvnUnknown::QueryInterface(iid, out);
}

int32_t CAudioDataGrabber::OnAudioFrame(IContainer* frame) {
    if (frame == nullptr) return CORVANE_E_INVALIDARG;
    // The values follow the field order of AudioDataFormat, with the bit depth third. The struct
    // lives on the stack, so a callback that needs it later must copy it.
    const AudioDataFormat format{GetAudioFrameParam1(frame), GetAudioFrameParam2(frame),
                                 GetAudioFrameBitsPerSample(frame), GetAudioFrameParam3(frame)};
    if (m_pCallback != nullptr)
        m_pCallback->OnAudioData(GetAudioFrameData(frame), GetAudioFrameDataSize(frame), &format,
                                 GetAudioFrameTimestamp(frame));
    return CORVANE_OK;
}

}  // namespace Corvane
