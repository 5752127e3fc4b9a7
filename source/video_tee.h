// Tees: one input fanned out to any number of inputs, for video frames (CVideoTee) and for
// screen-share pictures and cursors (CASTee). Every frame goes to every connected input, in
// the order they were connected, on the producer's thread, with the tee's lock held for the
// whole fan-out: a Connect or Disconnect from another thread waits for a fan-out in
// progress. The frame object itself is passed on, never copied.
#pragma once

#include <cstdint>
#include <vector>

#include "source/locks.h"
#include "source/pins.h"

namespace Corvane {

// The connected inputs of a tee of one family, with the lock that guards them.
template <class Family>
class CTeeSinks {
public:
    using Input = typename Family::Input;

    CTeeSinks() = default;
    // Stops every input's guard and lets them go.
    ~CTeeSinks();
    CTeeSinks(const CTeeSinks&) = delete;
    CTeeSinks& operator=(const CTeeSinks&) = delete;

    // Null: CORVANE_OK, nothing added. An input already connected: CORVANE_FALSE. Otherwise
    // the input's guard (when it has one) is started first; a refusal is returned and the
    // input is not connected.
    int32_t ConnectSink(Input* sink);
    // Stops the input's guard and lets it go; CORVANE_OK whether it was connected or not.
    int32_t DisconnectSink(Input* sink);
    // The input at `index` (0 the first connected) with a reference; CORVANE_FALSE past the
    // last one, CORVANE_E_INVALIDARG for a null out.
    int32_t GetConnectedSink(uint32_t index, Input** out);
    // CORVANE_OK when connected, CORVANE_FALSE when not, CORVANE_E_INVALIDARG for null.
    int32_t IsSinkConnected(Input* sink);
    // Per word the smallest hint of the inputs that answer (a word of 0 counts as no hint);
    // 0xFFFFFFFF where none has one. CORVANE_OK.
    int32_t QuerySinkHint(uint32_t hint[2]);
    // Calls op(input) for every input in connection order, under the lock; the inputs'
    // results are not looked at.
    template <class Op>
    void ForEachSink(Op op) {
        CAutoLock hold(&m_lock);
        // By index: an input may disconnect itself (on this thread) from inside its delivery.
        for (size_t i = 0; i < m_sinks.size(); ++i)
            op(m_sinks[i]);
    }

protected:
    std::vector<Input*> m_sinks;  // one reference each
    CCriticalSection m_lock{0};
};

class CVideoTee final : public CTvnUnknown,
                        public IVideoTeeOutput,
                        public IVideoInput,
                        public IVideoInputQuery,
                        public IVideoInputGuard,
                        public CVideoInputGuard,
                        public IVideoAccelInput,
                        private CTeeSinks<VideoPinFamily> {
public:
    CVideoTee() = default;

    // Answers IVideoInputQuery, IVideoTeeOutput, IVideoInput, IVideoInputGuard and
    // IVideoAccelInput.
    TVN_DECLARE_UNKNOWN

    int32_t Connect(IVideoInput* sink) override { return ConnectSink(sink); }
    int32_t Disconnect(IVideoInput* sink) override { return DisconnectSink(sink); }
    int32_t GetConnected(uint32_t index, IVideoInput** out) override { return GetConnectedSink(index, out); }
    int32_t IsConnected(IVideoInput* sink) override { return IsSinkConnected(sink); }

    // To every input in connection order. CORVANE_OK.
    int32_t Deliver(IContainer* frame) override;
    int32_t QueryInputHint(uint32_t hint[2]) override { return QuerySinkHint(hint); }
    // What GPU frames every input from the first one that answers on will take: they must
    // agree on the kind of surface and the device, where mode 1 (any) agrees with anything.
    // Mode 1 without inputs; the caller's values unchanged when no input answers.
    int32_t QueryAccelSupport(uint32_t* mode, uint32_t device[2]) override;

    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }

private:
    ~CVideoTee() override = default;
};

// The screen-share tee: pictures and cursor frames alike go to every input.
class CASTee final : public CTvnUnknown,
                     public IASTeeOutput,
                     public IASInput,
                     public IASInputQuery,
                     public IASInputGuard,
                     public CASInputGuard,
                     private CTeeSinks<ASPinFamily> {
public:
    CASTee() = default;

    // Answers IASTeeOutput, IASInput, IASInputQuery and IASInputGuard.
    TVN_DECLARE_UNKNOWN

    int32_t Connect(IASInput* sink) override { return ConnectSink(sink); }
    int32_t Disconnect(IASInput* sink) override { return DisconnectSink(sink); }
    int32_t GetConnected(uint32_t index, IASInput** out) override { return GetConnectedSink(index, out); }
    int32_t IsConnected(IASInput* sink) override { return IsSinkConnected(sink); }

    int32_t DeliverCursor(IContainer* cursorFrame) override;
    int32_t Deliver(IContainer* frame) override;
    int32_t QueryInputHint(uint32_t hint[2]) override { return QuerySinkHint(hint); }

    int32_t Start() override { return CASInputGuard::Start(); }
    int32_t Stop() override { return CASInputGuard::Stop(); }

private:
    ~CASTee() override = default;
};

// A new tee with one reference, handed out as its ITvnUnknown: CORVANE_E_INVALIDARG for a
// null out, CORVANE_E_OUTOFMEMORY.
int32_t CreateVideoTee(ITvnUnknown** out);
int32_t CreateASTee(ITvnUnknown** out);

}  // namespace Corvane
