/*
 * Passes screen-share frames to the connected input and makes oversized I420 pictures smaller on
 * the way. Deliver validates the frame, asks downstream for its size limits and calls Fit when
 * either side is too large. Fit crops or scales into a buffer from GetOutputBuffer and wraps it in
 * a new frame that carries the original's other items. When Fit returns null, Deliver sends the
 * original frame.
 */
#include "source/as_coordinator.h"

#include "source/container.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/geometry.h"
#include "source/image_kernels.h"
#include "source/memory_buffer.h"
#include "source/recyclable_memory_buffer.h"

namespace Corvane {

namespace {

constexpr uint32_t kPoolAlignment = 64;
constexpr const char* kPoolName = "CASCoordinator::m_pAllocator";

uint32_t RoundUpEven(uint32_t v) {
    // 5 becomes 6 and 6 stays 6. I420 shares one chroma sample between two columns and two rows,
    // so output sides must be even.
    return (v + 1) & ~1u;
}

}  // namespace

int32_t CASCoordinator::QueryInterface(const TVNGUID& iid, void** out) {
    // Each interface is a separate base, so the cast must pick the matching one before the pointer
    // loses its type in CopyOut.
    if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInputGuard)) return CopyOut(static_cast<IASInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASOutput)) return CopyOut(static_cast<IASOutput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

CASCoordinator::~CASCoordinator() {
    Close();
}

void CASCoordinator::Close() {
    CVideoProcess::Uninit();
    m_pAllocator.Reset();
}

int32_t CASCoordinator::DeliverCursor(IContainer* cursorFrame) {
    CASOutput::DeliverCursor(cursorFrame);
    return CORVANE_OK;
}

int32_t CASCoordinator::Deliver(IContainer* frame) {
    if (!IsValidASFrame(frame)) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    if (m_pSink == nullptr) return CORVANE_OK;
    const TvnSize size = GetASFrameSize(frame);
    // These maxima stay in force if the query writes nothing; no size exceeds them, so the frame
    // then passes unchanged.
    uint32_t hint[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    QueryInputHint(hint);
    CTvnPtr<IContainer> fitted;
    if (GetASFrameFormat(frame) == ASPixelFormat_I420 && (size.width > hint[0] || size.height > hint[1]))
        fitted = Fit(frame, hint[0], hint[1]);
    CASOutput::Deliver(fitted ? fitted.get() : frame);
    return CORVANE_OK;
}

CTvnPtr<IContainer> CASCoordinator::Fit(IContainer* frame, uint32_t maxWidth, uint32_t maxHeight) {
    const TvnSize size = GetASFrameSize(frame);
    const TvnRect valid = GetASFrameValidRect(frame);
    uint8_t* data = GetASFrameData(frame);
    // A chroma sample cannot be split, so copying starts at the even column or row before an odd
    // one. With x = 5 and width 10, oddX is 1, x0 is 4 and the output is 12 wide; the valid
    // rectangle then starts at 1.
    const uint32_t oddX = uint32_t(valid.x) & 1, oddY = uint32_t(valid.y) & 1;
    const uint32_t x0 = uint32_t(valid.x) - oddX, y0 = uint32_t(valid.y) - oddY;
    const auto rw = static_cast<uint32_t>(valid.width), rh = static_cast<uint32_t>(valid.height);
    const I420PlanesAt source(data, size.width, size.height, x0, y0);

    const bool crop = RoundUpEven(rw + oddX) <= maxWidth && RoundUpEven(rh + oddY) <= maxHeight;
    uint32_t outWidth = RoundUpEven(rw + oddX), outHeight = RoundUpEven(rh + oddY);
    if (!crop) {
        const TvnSize scaled = FitSizeEven(rw, rh, maxWidth, maxHeight);
        outWidth = scaled.width;
        outHeight = scaled.height;
    }
    // An empty result cannot be allocated or scaled; the caller falls back to the original.
    if (outWidth == 0 || outHeight == 0) return {};

    IMemoryBuffer* got = nullptr;
    if (!GetOutputBuffer(outWidth * outHeight * 3 / 2, &got)) return {};
    const CTvnPtr<IMemoryBuffer> buffer(got);
    uint8_t* pixels = nullptr;
    if (buffer->GetData(&pixels) != CORVANE_OK || pixels == nullptr ||
        buffer->SetLength(outWidth * outHeight * 3 / 2) != CORVANE_OK)
        return {};
    const I420PlanesAt target(pixels, outWidth, outHeight, 0, 0);
    TvnRect outValid{int32_t(oddX), int32_t(oddY), valid.width, valid.height};
    if (crop) {
        CopyI420(source.y, source.lumaStride, source.u, source.chromaStride, source.v, source.chromaStride, target.y,
                 target.lumaStride, target.u, target.chromaStride, target.v, target.chromaStride, outWidth, outHeight);
    } else {
        if (!ScaleI420Bilinear(source.y, source.u, source.v, source.lumaStride, source.chromaStride, rw, rh, target.y,
                               target.u, target.v, target.lumaStride, target.chromaStride, outWidth, outHeight))
            return {};
        // The odd offset of the region stays; the content ends one sample earlier where it
        // would reach past the picture.
        const auto Visible = [](uint32_t scaled, uint32_t odd, uint32_t length) {
            // With scaled = 640 and odd = 1, an odd length gives 639 and an even length 638; with
            // odd = 0 it stays 640.
            return int32_t(scaled) - int32_t(odd) - int32_t(odd != 0 && (length & 1) == 0);
        };
        outValid.width = Visible(outWidth, oddX, rw);
        outValid.height = Visible(outHeight, oddY, rh);
    }

    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return {};
    CTvnPtr<IContainer> fitted(made);
    if (frame->CopyAllItems(made) != CORVANE_OK) return {};
    // CopyAllItems also brought the raw pixel entries, which describe the source picture and not
    // the new buffer.
    made->DeleteItem(ASKEY_RAW_DATA);
    made->DeleteItem(ASKEY_RAW_SIZE);
    if (!SetASFrameBuffer(made, buffer.get()) || !SetASFrameSize(made, outWidth, outHeight) ||
        !SetASFrameValidRect(made, outValid))
        return {};
    if (!crop) {
        // Scaling invalidates the copied dirty rectangles, so one rectangle of the whole visible
        // size replaces them. A crop keeps the copied list.
        const int32_t dirty[4] = {0, 0, outValid.width, outValid.height};
        if (made->SetBlob(ASKEY_DIRTY_RECTS, dirty, sizeof dirty) != CORVANE_OK ||
            made->SetUInt32(ASKEY_DIRTY_COUNT, 1) != CORVANE_OK)
            return {};
    }
    made->Lock();
    return fitted;
}

bool CASCoordinator::GetOutputBuffer(uint32_t length, IMemoryBuffer** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    if (!m_pAllocator) {
        IMemoryBufferAllocator* made = nullptr;
        if (CreateRecyclableMemoryBufferAllocator(kPoolAlignment, kPoolName, &made) != CORVANE_OK || made == nullptr)
            return false;
        m_pAllocator = CTvnPtr<IMemoryBufferAllocator>(made);
    }
    // Success with a null buffer counts as failure, so callers may use the buffer whenever this
    // returns true.
    return m_pAllocator->Alloc(length, out) == CORVANE_OK && *out != nullptr;
}

int32_t CreateASCoordinator(ITvnUnknown** out) {
    return CreateTvnInterface<CASCoordinator>(IID_ITvnUnknown, out, TvnNoInit{});
}

}  // namespace Corvane
