// Makes I420 screen-share pictures fit what the downstream can take. The connected input's
// size hint (the smallest maxima behind a tee or a view) decides: a picture that fits passes
// as it is; a larger one is cropped to its valid rectangle when that fits, and otherwise
// scaled down into the hint keeping the valid rectangle's aspect, into a buffer of the
// coordinator's own pool. Other formats and cursor frames pass straight through.
//
// Deliver holds the output pin's lock for the whole conversion and delivery, so pictures,
// cursors and connection changes are serialised. Any failure after validation sends the
// picture on unchanged.
#pragma once

#include <cstdint>

#include "source/pins.h"
#include "source/video_process.h"

namespace Corvane {

class IContainer;
class IMemoryBuffer;
class IMemoryBufferAllocator;

class CASCoordinator final : public CTvnUnknown,
                             public IASInput,
                             public IASInputGuard,
                             public IASOutput,
                             public CASInputGuard,
                             public CASOutput,
                             public CVideoProcess {
public:
    CASCoordinator() = default;

    // Answers IASInput, IASInputGuard and IASOutput.
    TVN_DECLARE_UNKNOWN

    // Passed on at once; CORVANE_OK.
    int32_t DeliverCursor(IContainer* cursorFrame) override;
    // CORVANE_E_INVALIDARG for a frame that fails IsValidASFrame (nothing delivered);
    // otherwise CORVANE_OK, delivered or (without a consumer) dropped.
    int32_t Deliver(IContainer* frame) override;

    int32_t Connect(IASInput* sink) override { return CASOutput::Connect(sink); }
    int32_t Disconnect() override { return CASOutput::Disconnect(); }
    int32_t GetConnected(IASInput** out) override { return CASOutput::GetConnected(out); }
    int32_t Start() override { return CASInputGuard::Start(); }
    int32_t Stop() override { return CASInputGuard::Stop(); }

    // A buffer of the coordinator's pool, made on first use (and tried again after a
    // failure).
    bool GetOutputBuffer(uint32_t length, IMemoryBuffer** out);
    // The processing instance and the pool go.
    void Close();

private:
    ~CASCoordinator() override;
    // The picture cropped or scaled into a new frame; null when it cannot be made.
    CTvnPtr<IContainer> Fit(IContainer* frame, uint32_t maxWidth, uint32_t maxHeight);

    CTvnPtr<IMemoryBufferAllocator> m_pAllocator;
};

// A coordinator with one reference, handed out as its ITvnUnknown: CORVANE_E_INVALIDARG for a
// null out, CORVANE_E_OUTOFMEMORY.
int32_t CreateASCoordinator(ITvnUnknown** out);

}  // namespace Corvane
