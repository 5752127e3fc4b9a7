// The pins by which framework nodes are joined into chains, in three families built alike:
// video frames, screen-share ("AS": screen frames and cursor frames) and audio.
//
// An output pin holds at most one connected input and forwards every frame to it on the
// producer's thread, with the pin's lock held for the whole downstream call: a disconnect
// waits for a delivery in progress, so no frame reaches an input after Disconnect returned.
// The downstream node must therefore not connect or disconnect this output from inside its
// Deliver. An input that must be fed by one output at a time carries an input guard, which
// an output starts when it connects and stops when it disconnects; a second output's
// Connect fails with the guard's CORVANE_E_ALREADY.
#pragma once

#include <atomic>
#include <cstdint>

#include "source/interface_ids.h"
#include "source/locks.h"
#include "source/tvn_unknown.h"

namespace Corvane {

class IContainer;

class IVideoInput : public ITvnUnknown {
public:
    // Called on the producer's thread; the frame is locked and only read.
    virtual int32_t Deliver(IContainer* frame) = 0;

protected:
    ~IVideoInput() = default;
};

class IVideoOutput : public ITvnUnknown {
public:
    virtual int32_t Connect(IVideoInput* sink) = 0;
    virtual int32_t Disconnect() = 0;
    virtual int32_t GetConnected(IVideoInput** out) = 0;  // null when unconnected

protected:
    ~IVideoOutput() = default;
};

class IVideoInputGuard : public ITvnUnknown {
public:
    virtual int32_t Start() = 0;
    virtual int32_t Stop() = 0;

protected:
    ~IVideoInputGuard() = default;
};

class IASInput : public ITvnUnknown {
public:
    virtual int32_t DeliverCursor(IContainer* cursorFrame) = 0;
    virtual int32_t Deliver(IContainer* frame) = 0;

protected:
    ~IASInput() = default;
};

class IASOutput : public ITvnUnknown {
public:
    virtual int32_t Connect(IASInput* sink) = 0;
    virtual int32_t Disconnect() = 0;
    virtual int32_t GetConnected(IASInput** out) = 0;

protected:
    ~IASOutput() = default;
};

class IASInputGuard : public ITvnUnknown {
public:
    virtual int32_t Start() = 0;
    virtual int32_t Stop() = 0;

protected:
    ~IASInputGuard() = default;
};

class IAudioInput : public ITvnUnknown {
public:
    virtual int32_t Deliver(IContainer* frame) = 0;

protected:
    ~IAudioInput() = default;
};

class IAudioOutput : public ITvnUnknown {
public:
    virtual int32_t Connect(IAudioInput* sink) = 0;
    virtual int32_t Disconnect() = 0;
    virtual int32_t GetConnected(IAudioInput** out) = 0;

protected:
    ~IAudioOutput() = default;
};

class IAudioInputGuard : public ITvnUnknown {
public:
    virtual int32_t Start() = 0;
    virtual int32_t Stop() = 0;

protected:
    ~IAudioInputGuard() = default;
};

// Whether an input takes frames that carry a GPU surface instead of memory: mode 0 refuses
// them, 1 takes any, any other mode names the one kind of surface it wants, which must
// belong to the device of the two identity words.
class IVideoAccelInput : public ITvnUnknown {
public:
    virtual int32_t QueryAccelSupport(uint32_t* mode, uint32_t device[2]) = 0;

protected:
    ~IVideoAccelInput() = default;
};

class IVideoInputQuery : public ITvnUnknown {
public:
    // Two words the input offers to its upstream; 0xFFFFFFFF in a word means no hint.
    virtual int32_t QueryInputHint(uint32_t hint[2]) = 0;

protected:
    ~IVideoInputQuery() = default;
};

class IASInputQuery : public ITvnUnknown {
public:
    virtual int32_t QueryInputHint(uint32_t hint[2]) = 0;

protected:
    ~IASInputQuery() = default;
};

// A tee's output: any number of inputs, fed in the order they were connected.
class IVideoTeeOutput : public ITvnUnknown {
public:
    virtual int32_t Connect(IVideoInput* sink) = 0;
    virtual int32_t Disconnect(IVideoInput* sink) = 0;
    // The input at `index` (0 the first connected) with a reference; CORVANE_FALSE past the
    // last one.
    virtual int32_t GetConnected(uint32_t index, IVideoInput** out) = 0;
    // CORVANE_OK when connected, CORVANE_FALSE when not.
    virtual int32_t IsConnected(IVideoInput* sink) = 0;

protected:
    ~IVideoTeeOutput() = default;
};

class IASTeeOutput : public ITvnUnknown {
public:
    virtual int32_t Connect(IASInput* sink) = 0;
    virtual int32_t Disconnect(IASInput* sink) = 0;
    virtual int32_t GetConnected(uint32_t index, IASInput** out) = 0;
    virtual int32_t IsConnected(IASInput* sink) = 0;

protected:
    ~IASTeeOutput() = default;
};

class IAudioTeeOutput : public ITvnUnknown {
public:
    virtual int32_t Connect(IAudioInput* sink) = 0;
    virtual int32_t Disconnect(IAudioInput* sink) = 0;
    virtual int32_t GetConnected(uint32_t index, IAudioInput** out) = 0;
    virtual int32_t IsConnected(IAudioInput* sink) = 0;

protected:
    ~IAudioTeeOutput() = default;
};

// What tells the three families apart: the input they feed, its guard, the two kinds of
// output and (video and screen-share) the input's size hint, each with its id.
struct VideoPinFamily {
    using Input = IVideoInput;
    using Guard = IVideoInputGuard;
    using Output = IVideoOutput;
    using TeeOutput = IVideoTeeOutput;
    using Query = IVideoInputQuery;
    static constexpr const TVNGUID& kQueryId = IID_IVideoInputQuery;
    static constexpr const TVNGUID& kInputId = IID_IVideoInput;
    static constexpr const TVNGUID& kGuardId = IID_IVideoInputGuard;
    static constexpr const TVNGUID& kOutputId = IID_IVideoOutput;
    static constexpr const TVNGUID& kTeeOutputId = IID_IVideoTeeOutput;
};
struct ASPinFamily {
    using Input = IASInput;
    using Guard = IASInputGuard;
    using Output = IASOutput;
    using TeeOutput = IASTeeOutput;
    using Query = IASInputQuery;
    static constexpr const TVNGUID& kQueryId = IID_IASInputQuery;
    static constexpr const TVNGUID& kInputId = IID_IASInput;
    static constexpr const TVNGUID& kGuardId = IID_IASInputGuard;
    static constexpr const TVNGUID& kOutputId = IID_IASOutput;
    static constexpr const TVNGUID& kTeeOutputId = IID_IASTeeOutput;
};
struct AudioPinFamily {
    using Input = IAudioInput;
    using Guard = IAudioInputGuard;
    using Output = IAudioOutput;
    using TeeOutput = IAudioTeeOutput;
    static constexpr const TVNGUID& kInputId = IID_IAudioInput;
    static constexpr const TVNGUID& kGuardId = IID_IAudioInputGuard;
    static constexpr const TVNGUID& kOutputId = IID_IAudioOutput;
    static constexpr const TVNGUID& kTeeOutputId = IID_IAudioTeeOutput;
};

// The guard a node derives from, beside the matching guard interface, whose Start and Stop
// it forwards here. Start succeeds once until Stop; the hooks let the node prepare for input
// and drop what it cached from it.
template <class Family>
class CInputGuard {
public:
    virtual ~CInputGuard() = default;

    // CORVANE_E_ALREADY, without OnStart, when started; else OnStart (its result is not
    // looked at) and CORVANE_OK.
    int32_t Start();
    // OnStop, then not started; CORVANE_OK whether or not it was started.
    int32_t Stop();

protected:
    virtual int32_t OnStart() { return CORVANE_OK; }
    virtual int32_t OnStop() { return CORVANE_OK; }

    std::atomic<uint32_t> m_started{0};
};

using CVideoInputGuard = CInputGuard<VideoPinFamily>;
using CASInputGuard = CInputGuard<ASPinFamily>;
using CAudioInputGuard = CInputGuard<AudioPinFamily>;

// The output a node derives from, beside the matching output interface, whose Connect,
// Disconnect and GetConnected it forwards here; the node sends frames with Deliver.
template <class Family>
class COutputPin {
public:
    using Input = typename Family::Input;

    COutputPin() = default;
    // Disconnects, which stops the input's guard.
    virtual ~COutputPin();
    COutputPin(const COutputPin&) = delete;
    COutputPin& operator=(const COutputPin&) = delete;

    // CORVANE_E_INVALIDARG for null; CORVANE_FALSE for the input already connected (its
    // guard is not touched again); CORVANE_E_ALREADY while another input is connected;
    // otherwise the input's guard, when it has one, is started, and a failing start is
    // returned with the output left unconnected.
    int32_t Connect(Input* sink);
    // Stops the input's guard and lets the input go; CORVANE_OK also when unconnected.
    int32_t Disconnect();
    // The connected input with a reference, or null; CORVANE_E_INVALIDARG for a null out.
    int32_t GetConnected(Input** out);
    // Hands the frame to the connected input (its result is not looked at); nothing when
    // unconnected.
    void Deliver(IContainer* frame);

protected:
    Input* m_pSink = nullptr;  // one reference
    CCriticalSection m_lock{0};
};

class CVideoOutput : public COutputPin<VideoPinFamily> {
public:
    // Mode 1 when unconnected; 0 when the input does not answer IVideoAccelInput or its
    // answer fails; otherwise the input's own answer.
    int32_t QueryAccelSupport(uint32_t* mode, uint32_t device[2]);
    // The connected input's hint; both words 0xFFFFFFFF when unconnected, without
    // IVideoInputQuery, or when its answer fails.
    int32_t QueryInputHint(uint32_t hint[2]);
};

class CASOutput : public COutputPin<ASPinFamily> {
public:
    void DeliverCursor(IContainer* cursorFrame);
    // The connected input's hint; both words 0xFFFFFFFF when unconnected, without
    // IASInputQuery, or when its answer fails.
    int32_t QueryInputHint(uint32_t hint[2]);
};

using CAudioOutput = COutputPin<AudioPinFamily>;

// A node with pins of both the video and the screen-share family cannot name their
// operations once: both inputs call their delivery Deliver, both guards Start and Stop (and
// their hooks OnStart and OnStop), both outputs Disconnect. These facets give each family's
// operations names of their own; a node derives from the facets of the pins it has.
class CVideoInputFacet : public IVideoInput, public IVideoInputGuard, public CVideoInputGuard {
public:
    int32_t Deliver(IContainer* frame) final { return DeliverVideo(frame); }
    int32_t Start() final { return CVideoInputGuard::Start(); }
    int32_t Stop() final { return CVideoInputGuard::Stop(); }

protected:
    virtual int32_t DeliverVideo(IContainer* frame) = 0;
    virtual int32_t OnVideoStart() { return CORVANE_OK; }
    virtual int32_t OnVideoStop() { return CORVANE_OK; }

private:
    int32_t OnStart() final { return OnVideoStart(); }
    int32_t OnStop() final { return OnVideoStop(); }
};

class CASInputFacet : public IASInput, public IASInputGuard, public CASInputGuard {
public:
    int32_t Deliver(IContainer* frame) final { return DeliverAS(frame); }
    int32_t Start() final { return CASInputGuard::Start(); }
    int32_t Stop() final { return CASInputGuard::Stop(); }

protected:
    virtual int32_t DeliverAS(IContainer* frame) = 0;
    virtual int32_t OnASStart() { return CORVANE_OK; }
    virtual int32_t OnASStop() { return CORVANE_OK; }

private:
    int32_t OnStart() final { return OnASStart(); }
    int32_t OnStop() final { return OnASStop(); }
};

class CVideoOutputFacet : public IVideoOutput, public CVideoOutput {
public:
    int32_t Connect(IVideoInput* sink) final { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() final { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) final { return CVideoOutput::GetConnected(out); }
};

class CASOutputFacet : public IASOutput, public CASOutput {
public:
    int32_t Connect(IASInput* sink) final { return CASOutput::Connect(sink); }
    int32_t Disconnect() final { return CASOutput::Disconnect(); }
    int32_t GetConnected(IASInput** out) final { return CASOutput::GetConnected(out); }
};

}  // namespace Corvane
