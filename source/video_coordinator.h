// Fits video frames to what the downstream input can take. The connected input's size hint
// (IVideoInputQuery; none means no limit) decides for I420 and YV12 frames: a frame that
// fits passes as it is; a larger one is cropped to its valid rectangle when that fits, and
// otherwise scaled down into the hint keeping the rectangle's aspect, into memory from the
// framework's shared frame allocator. GPU frames and other formats pass unchanged.
//
// Deliver holds the output pin's lock across the hint, the conversion and the delivery, so
// a Connect or Disconnect waits for the frame in progress. A frame that cannot be converted
// (no memory, a failed scale) goes on unchanged.
#pragma once

#include <cstdint>

#include "source/pins.h"
#include "source/video_process.h"

namespace Corvane {

class IContainer;

class CVideoCoordinator final : public CTvnUnknown,
                                public IVideoInput,
                                public IVideoInputGuard,
                                public IVideoOutput,
                                public CVideoInputGuard,
                                public CVideoOutput,
                                public CVideoProcess,
                                public CVideoHelper,
                                public IVideoAccelInput {
public:
    CVideoCoordinator() : CVideoHelper(this) {}

    // Answers IVideoInput, IVideoInputGuard, IVideoOutput and IVideoAccelInput.
    TVN_DECLARE_UNKNOWN

    // A GPU frame: passed on at once. A frame that fails the memory-frame checks:
    // CORVANE_E_INVALIDARG, nothing delivered. Otherwise CORVANE_OK, delivered or (without
    // a consumer) dropped.
    int32_t Deliver(IContainer* frame) override;

    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }
    // The connected input's answer (mode 1 when none is connected); CORVANE_OK.
    int32_t QueryAccelSupport(uint32_t* mode, uint32_t device[2]) override;

private:
    ~CVideoCoordinator() override = default;
    // The frame cropped or scaled into a new frame; null when that cannot be done.
    CTvnPtr<IContainer> Fit(IContainer* frame, uint32_t maxWidth, uint32_t maxHeight);
};

// A coordinator holding the shared frame allocator, with one reference, handed out as its
// ITvnUnknown: CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL
// when the framework has no frame allocator.
int32_t CreateVideoCoordinator(ITvnUnknown** out);

}  // namespace Corvane
