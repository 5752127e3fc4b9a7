// Audio grabbers: a pass-through that shows every audio frame to a callback before handing it
// on, and a data grabber that aggregates one and turns each frame into its sample pointer,
// length, format numbers and timestamp. Callbacks run on the delivering thread; they are not
// reference counted and must outlive the grabber.
#pragma once

#include <cstdint>

#include "source/pins.h"

namespace Corvane {

class IContainer;

class IAudioFrameCB_RealTime {
public:
    virtual int32_t OnAudioFrame(IContainer* frame) = 0;

protected:
    ~IAudioFrameCB_RealTime() = default;
};

// The four format values of an audio frame, each 0 when the frame lacks it.
struct AudioDataFormat {
    uint32_t param1 = 0;
    uint32_t param2 = 0;
    uint32_t bitsPerSample = 0;
    uint32_t param3 = 0;
};

class IAudioDataCB_RealTime {
public:
    // The samples are valid only during the call.
    virtual int32_t OnAudioData(const uint8_t* samples, uint32_t length, const AudioDataFormat* format,
                                uint32_t timestamp) = 0;

protected:
    ~IAudioDataCB_RealTime() = default;
};

class CAudioFrameGrabber final : public CTvnUnknown2,
                                 public IAudioInput,
                                 public IAudioInputGuard,
                                 public IAudioOutput,
                                 public CAudioInputGuard,
                                 public CAudioOutput {
public:
    // A standalone grabber's ITvnUnknown: CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL for a null
    // callback, CORVANE_E_POINTER for a null out.
    static int32_t Create(IAudioFrameCB_RealTime* callback, ITvnUnknown** out);
    // A grabber inside `outer`, whose non-delegating ITvnUnknown the outer object keeps:
    // CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL for a null
    // callback.
    static int32_t CreateAggregated(ITvnUnknown* outer, IAudioFrameCB_RealTime* callback, ITvnUnknown** out);

    // Answers IAudioInput, IAudioOutput and IAudioInputGuard.
    TVN_DECLARE_UNKNOWN2

    // The callback, then the frame goes on (nowhere when unconnected); CORVANE_OK.
    int32_t Deliver(IContainer* frame) override;

    int32_t Start() override { return CAudioInputGuard::Start(); }
    int32_t Stop() override { return CAudioInputGuard::Stop(); }
    int32_t Connect(IAudioInput* sink) override { return CAudioOutput::Connect(sink); }
    int32_t Disconnect() override { return CAudioOutput::Disconnect(); }
    int32_t GetConnected(IAudioInput** out) override { return CAudioOutput::GetConnected(out); }

private:
    static int32_t Make(ITvnUnknown* outer, IAudioFrameCB_RealTime* callback, ITvnUnknown** out);
    CAudioFrameGrabber(ITvnUnknown* outer, IAudioFrameCB_RealTime* callback)
        : CTvnUnknown2(outer), m_pCallback(callback) {}
    ~CAudioFrameGrabber() override = default;

    IAudioFrameCB_RealTime* m_pCallback;
};

class CAudioDataGrabber final : public CTvnUnknown, public IAudioFrameCB_RealTime {
public:
    // The data grabber's ITvnUnknown with its frame grabber inside: CORVANE_E_INVALIDARG for a
    // null out, CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL for a null callback.
    static int32_t Create(IAudioDataCB_RealTime* callback, ITvnUnknown** out);
    // Gives an existing data grabber its frame grabber and callback; false when either is
    // missing or the grabber cannot be made.
    static bool AttachFrameGrabber(CAudioDataGrabber* grabber, IAudioDataCB_RealTime* callback);

    // IAudioInput, IAudioOutput and IAudioInputGuard are the inner frame grabber's.
    TVN_DECLARE_UNKNOWN

    // CORVANE_E_INVALIDARG for null; otherwise the callback sees the frame's values.
    int32_t OnAudioFrame(IContainer* frame) override;

private:
    CAudioDataGrabber() = default;
    ~CAudioDataGrabber() override;

    ITvnUnknown* m_pInner = nullptr;  // non-delegating, one reference
    IAudioDataCB_RealTime* m_pCallback = nullptr;
};

}  // namespace Corvane
