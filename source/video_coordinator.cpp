/*
 * Passes video frames downstream, first shrinking I420 and YV12 memory frames that exceed the size
 * the connected input hints at. Deliver sorts the frames and asks for the hint; Fit builds a
 * replacement frame by cropping or scaling. Accelerated frames bypass both the lock and the size
 * check. When Fit comes back empty, the original frame goes out instead.
 */
#include "source/video_coordinator.h"

#include "source/container.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/geometry.h"
#include "source/image_kernels.h"
#include "source/memory_buffer.h"

namespace Corvane {

int32_t CVideoCoordinator::QueryInterface(const TVNGUID& iid, void** out) {
    // Each interface is a separate base, so the cast picks the pointer that matches the requested
    // id.
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoAccelInput)) return CopyOut(static_cast<IVideoAccelInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

int32_t CVideoCoordinator::QueryAccelSupport(uint32_t* mode, uint32_t device[2]) {
    return CVideoOutput::QueryAccelSupport(mode, device);
}

int32_t CVideoCoordinator::Deliver(IContainer* frame) {
    if (frame != nullptr && HasVideoFrameAccelFrame(frame)) {
        CVideoOutput::Deliver(frame);
        return CORVANE_OK;
    }
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Memory)) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    if (m_pSink == nullptr) return CORVANE_OK;
    CTvnPtr<IContainer> fitted;
    const uint32_t format = GetVideoFrameFormat(frame);
    if (format == VideoPixelFormat_I420 || format == VideoPixelFormat_YV12) {
        // The hint starts at the largest value, so a query that leaves it untouched imposes no
        // limit.
        uint32_t hint[2] = {0xFFFFFFFF, 0xFFFFFFFF};
        QueryInputHint(hint);
        const TvnSize size = GetVideoFrameSize(frame);
        // This compares the whole frame, not its valid rectangle, so a 1920x1080 frame showing
        // only 1280x720 still goes to Fit under a 1280x720 hint and is copied there unscaled.
        if (size.width > hint[0] || size.height > hint[1]) fitted = Fit(frame, hint[0], hint[1]);
    }
    CVideoOutput::Deliver(fitted ? fitted.get() : frame);
    return CORVANE_OK;
}

CTvnPtr<IContainer> CVideoCoordinator::Fit(IContainer* frame, uint32_t maxWidth, uint32_t maxHeight) {
    const TvnSize size = GetVideoFrameSize(frame);
    const TvnRect valid = GetVideoFrameValidRect(frame);  // even after the frame checks
    const auto w = static_cast<uint32_t>(valid.width), h = static_cast<uint32_t>(valid.height);
    // Planes are taken by position, so the swapped chroma order of YV12 carries over to the target
    // unchanged.
    const I420PlanesAt source(GetVideoFrameData(frame), size.width, size.height,
                              static_cast<uint32_t>(valid.x), static_cast<uint32_t>(valid.y));
    const bool crop = w <= maxWidth && h <= maxHeight;
    const TvnSize out = crop ? TvnSize{w, h} : FitSizeEven(w, h, maxWidth, maxHeight);
    if (out.width == 0 || out.height == 0 || GetAllocator() == nullptr) return {};

    uint8_t* pixels = nullptr;
    // The 64-bit operand keeps the product from wrapping; a 1280x720 target needs 1382400 bytes, a
    // full luma plane plus two quarter-size chroma planes.
    const CTvnPtr<IMemoryBuffer> buffer =
        AllocateBufferOfLength(GetAllocator(), uint64_t{out.width} * out.height * 3 / 2, &pixels);
    if (!buffer) return {};
    const I420PlanesAt target(pixels, out.width, out.height, 0, 0);
    if (crop) {
        CopyI420(source.y, source.lumaStride, source.u, source.chromaStride, source.v, source.chromaStride,
                 target.y, target.lumaStride, target.u, target.chromaStride, target.v, target.chromaStride,
                 out.width, out.height);
    } else if (!ScaleI420(source.y, source.u, source.v, source.lumaStride, source.chromaStride, w, h,
                          target.y, target.u, target.v, target.lumaStride, target.chromaStride, out.width,
                          out.height)) {
        return {};
    }

    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return {};
    CTvnPtr<IContainer> fitted(made);
    // The copy comes first so that the new buffer, size and valid rectangle replace the values
    // taken from the source frame. The rectangle restarts at 0,0 because the target holds only the
    // visible part.
    if (frame->CopyAllItems(made) != CORVANE_OK || !SetVideoFrameBuffer(made, buffer.get()) ||
        !SetVideoFrameSize(made, out.width, out.height) ||
        !SetVideoFrameValidRect(
            made, TvnRect{0, 0, static_cast<int32_t>(out.width), static_cast<int32_t>(out.height)}))
        return {};
    return fitted;
}

int32_t CreateVideoCoordinator(ITvnUnknown** out) {
    // Init runs on the new node through the callback; callers receive the base interface and reach
    // the video ones through QueryInterface.
    return CreateTvnInterface<CVideoCoordinator>(IID_ITvnUnknown, out,
                                                 [](CVideoCoordinator& node) { return node.Init(); });
}

}  // namespace Corvane
