// The video tee: one input fanned out to any number of inputs. Every frame goes to every
// connected input, in the order they were connected, on the producer's thread, with the
// tee's lock held for the whole fan-out: a Connect or Disconnect from another thread waits
// for a fan-out in progress. The frame object itself is passed on, never copied.
#pragma once

#include <cstdint>
#include <vector>

#include "source/locks.h"
#include "source/pins.h"

namespace Corvane {

class CVideoTee final : public CTvnUnknown,
                        public IVideoTeeOutput,
                        public IVideoInput,
                        public IVideoInputQuery,
                        public IVideoInputGuard,
                        public CVideoInputGuard,
                        public IVideoAccelInput {
public:
    CVideoTee() = default;

    // Answers IVideoInputQuery, IVideoTeeOutput, IVideoInput, IVideoInputGuard and
    // IVideoAccelInput.
    TVN_DECLARE_UNKNOWN

    // Null: CORVANE_OK, nothing added. An input already connected: CORVANE_FALSE. Otherwise
    // the input's guard (when it has one) is started first; a refusal is returned and the
    // input is not connected.
    int32_t Connect(IVideoInput* sink) override;
    // Stops the input's guard and lets it go; CORVANE_OK whether it was connected or not.
    int32_t Disconnect(IVideoInput* sink) override;
    int32_t GetConnected(uint32_t index, IVideoInput** out) override;
    // CORVANE_E_INVALIDARG for null.
    int32_t IsConnected(IVideoInput* sink) override;

    // To every input in connection order; their results are not looked at. CORVANE_OK.
    int32_t Deliver(IContainer* frame) override;
    // Per word the smallest hint of the inputs that answer (a word of 0 counts as no hint);
    // 0xFFFFFFFF where none has one.
    int32_t QueryInputHint(uint32_t hint[2]) override;
    // What GPU frames every input from the first one that answers on will take: they must
    // agree on the kind of surface and the device, where mode 1 (any) agrees with anything.
    // Mode 1 without inputs; the caller's values unchanged when no input answers.
    int32_t QueryAccelSupport(uint32_t* mode, uint32_t device[2]) override;

    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }

private:
    // Stops every input's guard and lets them go.
    ~CVideoTee() override;

    std::vector<IVideoInput*> m_sinks;  // one reference each
    CCriticalSection m_lock{0};
};

// A new tee with one reference, handed out as its ITvnUnknown: CORVANE_E_INVALIDARG for a
// null out, CORVANE_E_OUTOFMEMORY.
int32_t CreateVideoTee(ITvnUnknown** out);

}  // namespace Corvane
