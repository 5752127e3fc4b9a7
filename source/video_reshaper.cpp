/*
 * Takes checked video frames, turns the picture into upright I420 and either fits it into a
 * limited size or blends overlays onto it. Deliver checks the format, answers a re-sent frame from
 * the kept one, and otherwise calls the node's Shape under the node's lock. Shape passes the frame
 * on untouched when there is nothing to do; if not, it goes through ConvertPicture, then
 * TurnPicture for a rotated frame, draws into a newly allocated buffer and ends in
 * DeliverNewFrame. The two scratch blocks hold pictures between these steps and are reused from
 * frame to frame, so they must be touched under the lock alone.
 */
#include "source/video_reshaper.h"

#include <utility>

#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/geometry.h"
#include "source/global_context.h"
#include "source/image_kernels.h"
#include "source/video_background_helpers.h"

namespace Corvane {

namespace {

// The limited-range conversion, as the frames' flag 0 says the output is.
constexpr int kLimitedRange = 1;
// The scalers and the quarter turns work on rows that start on 16-byte boundaries.
constexpr uint32_t kRowAlignment = 16;

bool IsAcceptedFormat(uint32_t format) {
    return format == VideoPixelFormat_I420 || format == VideoPixelFormat_YV12 ||
           format == VideoPixelFormat_BGR24 || format == VideoPixelFormat_BGR24VFlip;
}

// A side already at a multiple of 16 stays as it is: 1280 gives 1280, while 1080 gives 1088.
uint32_t Pad16(uint32_t side) {
    return static_cast<uint32_t>(AlignUp(side, 16));
}

// The product is taken in 64 bits so that large sides reach the range check in Reserve without
// wrapping. 640 x 480 gives 460800.
uint64_t I420Bytes(uint32_t width, uint32_t height) {
    return uint64_t{width} * height * 3 / 2;
}

// A scratch block of at least `bytes`; false when it does not fit 32 bits or memory runs out.
bool Reserve(CHeapMem* block, uint64_t bytes) {
    // The range check has to come before the cast, which would otherwise cut a large size down to
    // a small block that the planes then overrun.
    return bytes != 0 && bytes <= UINT32_MAX && block->SetSize(static_cast<uint32_t>(bytes));
}

// A fraction of a side in pixels: rounded to the nearest in single precision, then down to
// even (toward minus infinity, so a negative edge stays outside).
int32_t EvenEdge(float fraction, int32_t side) {
    // For a side of 100, 0.51 gives 51.5, then 51, then 50; -0.1 gives -9.5, then -9, then -10.
    // Even edges keep the overlay on whole chroma samples, which cover two pixels each way.
    return TruncateFloat(fraction * static_cast<float>(side) + 0.5f) & ~1;
}

// Takes the global context's frame allocator for the node's Init.
template <class Node, class I>
int32_t CreateShaper(const TVNGUID& iid, I** out) {
    // The guard lasts for this call, so the node cannot rely on it later; Init adds a reference of
    // its own for the node to keep.
    const CFrameBufferAllocatorGuard allocator;
    return CreateTvnInterface<Node>(iid, out, [&](Node& node) { return node.Init(allocator.Get()); });
}

}  // namespace

// --- the front end --------------------------------------------------------------------------

CVideoFrameShaper::~CVideoFrameShaper() {
    Uninit();
}

bool CVideoFrameShaper::Init(IMemoryBufferAllocator* allocator) {
    if (allocator == nullptr) return false;
    uint32_t alignment = 0;
    // An alignment of 0 or 8 fails the lower bound and 24 fails the remainder test; 16, 32 and 64
    // pass.
    if (allocator->GetAlignment(&alignment) != CORVANE_OK || alignment < kRowAlignment ||
        alignment % kRowAlignment != 0)
        return false;
    // The checks run before anything changes, so a refused allocator leaves the node with the one
    // it had.
    CAutoLock hold(&m_lock);
    m_cached.Reset();
    allocator->AddRef();
    m_allocator = CTvnPtr<IMemoryBufferAllocator>(allocator);
    return true;
}

int32_t CVideoFrameShaper::OnStart() {
    CAutoLock hold(&m_lock);
    m_cached.Reset();
    return CORVANE_OK;
}

// The scratch blocks are reserved again by the next frame that needs them, so a stop costs one new
// allocation and no state besides the kept frame.
int32_t CVideoFrameShaper::OnStop() {
    CAutoLock hold(&m_lock);
    m_cached.Reset();
    m_scratchA.Free();
    m_scratchB.Free();
    return CORVANE_OK;
}

int32_t CVideoFrameShaper::Deliver(IContainer* frame) {
    // A 24-bit picture is read in rows padded to 4 bytes: memory that holds only the tightly
    // packed picture the validation asks for is refused here rather than read past its end.
    if (!IsReadableVideoFrame(frame) || !IsAcceptedFormat(GetVideoFrameFormat(frame)))
        return CORVANE_E_INVALIDARG;
    // The lock is held until the sink has returned from the frame, so a slow sink also holds up
    // Start, Stop and the setters.
    CAutoLock hold(&m_lock);
    uint8_t resent = 0;
    // With no kept frame, after a start or a settings change for instance, a re-sent frame falls
    // through and is shaped from its own picture.
    if (frame->GetBool(VFKEY_REPEATED, &resent) == CORVANE_OK && resent != 0 && m_cached) {
        // The kept container has already gone to the sink, so the new timestamp goes into a fresh
        // container and the kept one stays unchanged for further repeats.
        IContainer* made = nullptr;
        if (!CreateFrameContainer(&made)) return CORVANE_E_FAIL;
        const CTvnPtr<IContainer> copy(made);
        if (m_cached->CopyAllItems(made) != CORVANE_OK) return CORVANE_E_FAIL;
        SetVideoFrameTimestamp(made, GetVideoFrameTimestamp(frame));
        made->SetBool(VFKEY_REPEATED, 1);
        // Locked once its items are complete, so the timestamp and the repeat mark must be set
        // above this line.
        made->Lock();
        CVideoOutput::Deliver(made);
        return CORVANE_OK;
    }
    // Dropped before the work starts: if Shape fails, a later repeat cannot bring back a picture
    // older than the failed frame.
    m_cached.Reset();
    return Shape(frame);
}

// Of the input's attributes, the timestamp alone is carried over. The rotation is left out on
// purpose of the result: the buffer already holds an upright picture, and a copied rotation would
// turn it twice.
int32_t CVideoFrameShaper::DeliverNewFrame(IContainer* input, IMemoryBuffer* buffer, uint32_t flag,
                                           TvnSize size, const TvnRect* rect) {
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return CORVANE_E_FAIL;
    const CTvnPtr<IContainer> output(made);
    SetVideoFrameBuffer(made, buffer);
    SetVideoFrameFormat(made, VideoPixelFormat_I420);
    SetVideoFrameFormatFlag(made, flag);
    SetVideoFrameSize(made, size.width, size.height);
    if (rect != nullptr) SetVideoFrameValidRect(made, *rect);
    SetVideoFrameTimestamp(made, GetVideoFrameTimestamp(input));
    made->Lock();
    DeliverAndKeep(made);
    return CORVANE_OK;
}

// The added reference belongs to m_cached; the caller keeps its own. The frame is stored before it
// is delivered, and it may be the input frame itself when no work was needed.
void CVideoFrameShaper::DeliverAndKeep(IContainer* frame) {
    frame->AddRef();
    m_cached = CTvnPtr<IContainer>(frame);
    CVideoOutput::Deliver(frame);
}

CTvnPtr<IMemoryBuffer> CVideoFrameShaper::AllocOutput(uint64_t bytes, uint8_t** data) {
    *data = nullptr;
    // Success is judged by the data pointer, so callers can test the returned buffer alone and
    // then use the data without a second check.
    CTvnPtr<IMemoryBuffer> buffer = AllocateBufferOfLength(m_allocator.get(), bytes, data);
    if (*data == nullptr) return {};
    return buffer;
}

// For I420 and YV12 the result points into the frame's own memory, so it must not outlive the
// frame or be written to. For BGR24 it points into scratch A and lasts until that block is next
// reserved or freed.
bool CVideoFrameShaper::ConvertPicture(IContainer* frame, Picture* out) {
    const uint32_t format = GetVideoFrameFormat(frame);
    const TvnSize size = GetVideoFrameSize(frame);
    uint8_t* data = GetVideoFrameData(frame);
    if (data == nullptr) return false;
    Picture p;
    p.width = size.width;
    p.height = size.height;
    p.rect = GetVideoFrameValidRect(frame);
    if (format == VideoPixelFormat_I420 || format == VideoPixelFormat_YV12) {
        const I420PlanesAt planes(data, size.width, size.height);
        // YV12 stores V before U, so the plane found at the I420 position of U is really V.
        // Swapping the pointers here lets later steps ignore the difference.
        const bool yv12 = format == VideoPixelFormat_YV12;
        p.y = planes.y;
        p.u = yv12 ? planes.v : planes.u;
        p.v = yv12 ? planes.u : planes.v;
        p.lumaStride = planes.lumaStride;
        p.chromaStride = planes.chromaStride;
        p.flag = GetVideoFrameFormatFlag(frame);
        *out = p;
        return true;
    }
    // BGR24 in either row order, into scratch A at the padded size (the padding stays free
    // for the quarter turns).
    const uint32_t paddedWidth = Pad16(size.width), paddedHeight = Pad16(size.height);
    if (!Reserve(&m_scratchA, I420Bytes(paddedWidth, paddedHeight))) return false;
    const I420PlanesAt dst(m_scratchA.GetData(), paddedWidth, paddedHeight);
    // Rows are padded to 4 bytes: a width of 5 takes 15 bytes of pixels and a stride of 16.
    const auto stride = static_cast<int32_t>((size.width * 3 + 3) & ~3u);
    const bool bottomUp = format == VideoPixelFormat_BGR24VFlip;
    // In a bottom-up picture the top row is the last in memory. With 4 rows of stride 16 it starts
    // at byte 48, and the negative stride walks back from there to byte 0.
    const uint8_t* top = bottomUp ? data + size_t(size.height - 1) * static_cast<uint32_t>(stride) : data;
    if (!ConvertBgr24ToI420(top, bottomUp ? -stride : stride, kLimitedRange, dst.y, dst.u, dst.v,
                            dst.lumaStride, dst.chromaStride, size.width, size.height))
        return false;
    // The strides are those of the padded size while width and height stay the real ones.
    // TurnPicture recognises a converted picture by this combination.
    p.y = dst.y;
    p.u = dst.u;
    p.v = dst.v;
    p.lumaStride = dst.lumaStride;
    p.chromaStride = dst.chromaStride;
    p.flag = 0;
    *out = p;
    return true;
}

// 1920 x 1080 pads to 1920 x 1088 and becomes 1088 x 1920 for 90 or 270; for 180 it stays 1920 x
// 1088. Callers size the destination with this, so it must agree with the padding in TurnPicture.
TvnSize CVideoFrameShaper::TurnedSize(uint32_t rotation, const Picture& picture) {
    const uint32_t w = Pad16(picture.width), h = Pad16(picture.height);
    return rotation == 90 || rotation == 270 ? TvnSize{h, w} : TvnSize{w, h};
}

// `dst` must not lie in scratch A, because the turn may read its source from there. On failure the
// picture may be partly updated, so the caller has to give up the frame.
bool CVideoFrameShaper::TurnPicture(uint32_t rotation, Picture* picture, uint8_t* dst) {
    Picture& p = *picture;
    const uint32_t w = Pad16(p.width), h = Pad16(p.height);
    if (w != p.width || h != p.height) {
        // Tells a picture ConvertPicture left in scratch A from one in the frame's memory. Sending
        // the former through the copy below would reserve and overwrite the block it is being read
        // from.
        const bool inScratch = p.y == m_scratchA.GetData() && p.lumaStride == static_cast<int32_t>(w);
        if (inScratch) {
            // Converted already at the padded size: its padding is filled in place.
            uint8_t* y = m_scratchA.GetData();
            const I420PlanesAt planes(y, w, h);
            ExtendI420Edges(planes.y, planes.lumaStride, planes.u, planes.chromaStride, planes.v,
                            planes.chromaStride, p.width, p.height, w, h);
        } else {
            // The source is the frame's memory here, so reserving scratch A again cannot pull the
            // pixels away from under the copy.
            if (!Reserve(&m_scratchA, I420Bytes(w, h))) return false;
            const I420PlanesAt planes(m_scratchA.GetData(), w, h);
            CopyI420Padded(p.y, p.lumaStride, p.u, p.chromaStride, p.v, p.chromaStride, planes.y,
                           planes.lumaStride, planes.u, planes.chromaStride, planes.v, planes.chromaStride,
                           p.width, p.height, w - p.width, h - p.height);
            p.y = planes.y;
            p.u = planes.u;
            p.v = planes.v;
            p.lumaStride = planes.lumaStride;
            p.chromaStride = planes.chromaStride;
        }
    }
    uint32_t turnedWidth = w, turnedHeight = h;
    TvnRect rect = p.rect;
    // The rectangle is turned inside the padded size, not the real one. Padding that was on the
    // right or bottom can end up on the left or top, and the rectangle's origin then moves past
    // it.
    RotateRect(static_cast<int32_t>(rotation), &turnedWidth, &turnedHeight, &rect);
    const I420PlanesAt out(dst, turnedWidth, turnedHeight);
    if (!RotateI420(static_cast<int>(rotation), p.y, p.u, p.v, p.lumaStride, p.chromaStride, w, h, out.y,
                    out.u, out.v, out.lumaStride, out.chromaStride, turnedWidth, turnedHeight))
        return false;
    p.y = out.y;
    p.u = out.u;
    p.v = out.v;
    p.lumaStride = out.lumaStride;
    p.chromaStride = out.chromaStride;
    p.width = turnedWidth;
    p.height = turnedHeight;
    p.rect = rect;
    return true;
}

// --- the reshaper ---------------------------------------------------------------------------

int32_t CVideoReshaper::Create(IVideoReshaper** out) {
    return CreateShaper<CVideoReshaper>(IID_IVideoReshaper, out);
}

int32_t CVideoReshaper::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    // Each interface is a separate base with its own address inside the object, so the cast has to
    // name the one asked for.
    if (IsEqualTvnGuid(iid, IID_IVideoReshaper)) return CopyOut(static_cast<IVideoReshaper*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

int32_t CVideoReshaper::SetSizeLimits(uint32_t maxWidth, uint32_t maxHeight, uint32_t minWidth,
                                      uint32_t minHeight) {
    // A maximum of 1000 x 701 becomes 992 x 700 and a minimum of 100 x 101 becomes 112 x 102. A
    // maximum width below 16 rounds to 0, which counts as no maximum.
    const uint32_t limits[4] = {maxWidth & ~15u, maxHeight & ~1u,
                                static_cast<uint32_t>(AlignUp(minWidth, 16)),
                                static_cast<uint32_t>(AlignUp(minHeight, 2))};
    CAutoLock hold(&m_lock);
    // The rounded values are compared, so a call that changes nothing after rounding keeps the
    // frame for repeats.
    if (limits[0] == m_maxWidth && limits[1] == m_maxHeight && limits[2] == m_minWidth &&
        limits[3] == m_minHeight)
        return CORVANE_OK;
    m_maxWidth = limits[0];
    m_maxHeight = limits[1];
    m_minWidth = limits[2];
    m_minHeight = limits[3];
    m_cached.Reset();
    return CORVANE_OK;
}

// A limit counts when both its sides are non-zero. Above the maximum on either side gives the
// maximum, below the minimum on both sides gives the minimum; otherwise the rectangle is widened
// or heightened to the reference aspect. The minimum supplies that aspect when both limits are
// set.
TvnSize CVideoReshaper::TargetSize(TvnSize rect, bool* reshape) const {
    *reshape = false;
    const bool hasMax = m_maxWidth != 0 && m_maxHeight != 0;
    const bool hasMin = m_minWidth != 0 && m_minHeight != 0;
    if (!hasMax && !hasMin) return rect;
    const TvnSize maximum{m_maxWidth, m_maxHeight}, minimum{m_minWidth, m_minHeight};
    const TvnSize reference = hasMin ? minimum : maximum;
    const float r = static_cast<float>(reference.width) / static_cast<float>(reference.height);
    const uint32_t W = rect.width, H = rect.height;
    const float u = static_cast<float>(W) / static_cast<float>(H);
    *reshape = true;
    if (hasMax && (W > m_maxWidth || H > m_maxHeight)) return maximum;
    if (hasMin && W < m_minWidth && H < m_minHeight) return minimum;
    if (u == r) {
        *reshape = false;
        return rect;
    }
    // The side that is too short for the aspect grows, so nothing is cropped. At 4:3, 640 x 360
    // keeps its width and becomes 640 x 480; 480 x 640 needs a width of 853, padded to 864, and
    // the height follows as 648.
    const uint32_t width = u > r ? W : static_cast<uint32_t>(TruncateFloat(static_cast<float>(H) * r + 0.5f));
    const uint32_t outW = Pad16(width);
    const uint32_t outH =
        (static_cast<uint32_t>(TruncateFloat(static_cast<float>(outW) / r + 0.5f)) + 1) & ~1u;
    TvnSize out{outW, outH};
    // Padding may push the size past the maximum, so it is checked again. The minimum is tested
    // last and wins if the two limits contradict each other.
    if (hasMax && (outW > m_maxWidth || outH > m_maxHeight)) out = maximum;
    if (hasMin && (out.width < m_minWidth || out.height < m_minHeight)) out = minimum;
    return out;
}

int32_t CVideoReshaper::Shape(IContainer* frame) {
    const uint32_t rotation = GetVideoFrameRotation(frame);
    const TvnSize size = GetVideoFrameSize(frame);
    TvnRect upright = GetVideoFrameValidRect(frame);
    uint32_t frameWidth = size.width, frameHeight = size.height;
    // This turn serves the size decision alone; the pixels are still unturned. The limits
    // therefore apply to the picture as it will be seen, and a portrait frame stored sideways is
    // measured as portrait.
    RotateRect(static_cast<int32_t>(rotation), &frameWidth, &frameHeight, &upright);
    bool reshape = false;
    const TvnSize target = TargetSize(
        TvnSize{static_cast<uint32_t>(upright.width), static_cast<uint32_t>(upright.height)}, &reshape);
    if (!reshape) {
        // The input goes out with its rotation still set, since no pixel was moved.
        DeliverAndKeep(frame);
        return CORVANE_OK;
    }

    Picture p;
    if (!ConvertPicture(frame, &p)) return CORVANE_E_FAIL;
    if (rotation != 0) {
        const TvnSize turned = TurnedSize(rotation, p);
        // The turn needs a second block because scratch A may hold its source. The output buffer
        // cannot serve either, as the picture still has to be scaled into it.
        if (!Reserve(&m_scratchB, I420Bytes(turned.width, turned.height)) ||
            !TurnPicture(rotation, &p, m_scratchB.GetData()))
            return CORVANE_E_FAIL;
    }

    uint8_t* data = nullptr;
    const CTvnPtr<IMemoryBuffer> buffer = AllocOutput(I420Bytes(target.width, target.height), &data);
    if (!buffer) return CORVANE_E_FAIL;
    const I420PlanesAt whole(data, target.width, target.height);
    // The whole frame is blackened first and the picture drawn over it, so whatever the fitted
    // rectangle leaves uncovered becomes the bars.
    FillI420Black(whole.y, whole.lumaStride, whole.u, whole.chromaStride, whole.v, whole.chromaStride,
                  target.width, target.height);
    TvnRect content;
    AspectFitRect(TvnSize{static_cast<uint32_t>(p.rect.width), static_cast<uint32_t>(p.rect.height)},
                  TvnRect{0, 0, static_cast<int32_t>(target.width), static_cast<int32_t>(target.height)},
                  &content);
    // Rounded down to even so that the half-size chroma planes cover exactly the same area; an odd
    // fitted size leaves one more black row or column.
    const auto cw = static_cast<uint32_t>(content.width) & ~1u,
               ch = static_cast<uint32_t>(content.height) & ~1u;
    const I420PlanesAt dst(data, target.width, target.height, static_cast<uint32_t>(content.x),
                           static_cast<uint32_t>(content.y));
    const auto rx = static_cast<uint32_t>(p.rect.x), ry = static_cast<uint32_t>(p.rect.y);
    const uint8_t* srcY = p.y + size_t{ry} * p.lumaStride + rx;
    // Chroma has half the rows and columns. For an origin of (8, 4) with strides 1920 and 960,
    // luma starts at 4 x 1920 + 8 = 7688 and chroma at 2 x 960 + 4 = 1924.
    const size_t chromaAt = size_t{ry / 2} * p.chromaStride + rx / 2;
    const auto rw = static_cast<uint32_t>(p.rect.width), rh = static_cast<uint32_t>(p.rect.height);
    // Starts at 0 so that a frame without the key takes ScaleI420.
    uint8_t general = 0;
    frame->GetBool(VFKEY_CONTENT_FLAG, &general);
    const bool scaled =
        general != 0 ? ScaleI420General(srcY, p.u + chromaAt, p.v + chromaAt, p.lumaStride, p.chromaStride,
                                        rw, rh, dst.y, dst.u, dst.v, dst.lumaStride, dst.chromaStride, cw, ch)
                     : ScaleI420(srcY, p.u + chromaAt, p.v + chromaAt, p.lumaStride, p.chromaStride, rw, rh,
                                 dst.y, dst.u, dst.v, dst.lumaStride, dst.chromaStride, cw, ch);
    if (!scaled) return CORVANE_E_FAIL;

    // No valid rectangle is passed: the bars belong to the picture, so the whole target counts.
    return DeliverNewFrame(frame, buffer.get(), p.flag, target, nullptr);
}

// --- the effector ---------------------------------------------------------------------------

int32_t CVideoEffector::Create(IVideoEffector** out) {
    return CreateShaper<CVideoEffector>(IID_IVideoEffector, out);
}

CVideoEffector::~CVideoEffector() {
    m_effects.clear();
}

int32_t CVideoEffector::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IVideoEffector)) return CopyOut(static_cast<IVideoEffector*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// The sides must be even because the overlay's chroma planes are half its width and height. The
// record is copied but the picture is not, so its memory has to stay valid until the effect is
// replaced or removed, or the node is gone.
int32_t CVideoEffector::SetVideoEffect(uint32_t id, const VideoEffect* effect) {
    if (effect == nullptr || effect->picture == nullptr || effect->width == 0 || effect->height == 0 ||
        (effect->width & 1) != 0 || (effect->height & 1) != 0)
        return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    m_effects[id] = *effect;
    // The kept frame was drawn with the earlier effects, and a repeat would show them again.
    m_cached.Reset();
    return CORVANE_OK;
}

int32_t CVideoEffector::RemoveVideoEffect(uint32_t id) {
    CAutoLock hold(&m_lock);
    m_effects.erase(id);
    m_cached.Reset();
    return CORVANE_OK;
}

int32_t CVideoEffector::GetVideoEffect(uint32_t id, VideoEffect* out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    const auto found = m_effects.find(id);
    if (found == m_effects.end()) return 1;
    *out = found->second;
    return CORVANE_OK;
}

int32_t CVideoEffector::Shape(IContainer* frame) {
    if (m_effects.empty()) {
        DeliverAndKeep(frame);
        return CORVANE_OK;
    }
    Picture p;
    if (!ConvertPicture(frame, &p)) return CORVANE_E_FAIL;
    const uint32_t rotation = GetVideoFrameRotation(frame);
    // An unturned picture keeps its real size; a turned one takes the padded size, and its valid
    // rectangle marks where the real picture lies.
    const TvnSize size = rotation == 0 ? TvnSize{p.width, p.height} : TurnedSize(rotation, p);
    uint8_t* data = nullptr;
    const CTvnPtr<IMemoryBuffer> buffer = AllocOutput(I420Bytes(size.width, size.height), &data);
    if (!buffer) return CORVANE_E_FAIL;
    const I420PlanesAt whole(data, size.width, size.height);
    if (rotation == 0) {
        // Effects are blended in place, so the picture is copied first; the source may be the
        // input frame's own memory, which other holders can still read.
        CopyI420(p.y, p.lumaStride, p.u, p.chromaStride, p.v, p.chromaStride, whole.y, whole.lumaStride,
                 whole.u, whole.chromaStride, whole.v, whole.chromaStride, size.width, size.height);
    } else if (!TurnPicture(rotation, &p, data)) {
        return CORVANE_E_FAIL;
    }

    // Read after the turn, which replaces the rectangle with the turned one; the fractions and the
    // delivered rectangle both depend on that.
    const TvnRect rect = p.rect;
    const I420PlanesAt valid(data, size.width, size.height, static_cast<uint32_t>(rect.x),
                             static_cast<uint32_t>(rect.y));
    // The map iterates by ascending id, so where overlays overlap the higher id is blended last,
    // on top.
    for (const auto& [id, e] : m_effects) {
        const int32_t left = EvenEdge(e.left, rect.width), top = EvenEdge(e.top, rect.height);
        const int32_t right = EvenEdge(e.right, rect.width), bottom = EvenEdge(e.bottom, rect.height);
        // An overlay that rounds to nothing, or whose edges are reversed, is skipped and does not
        // cost the frame.
        if (right <= left || bottom <= top) continue;
        // Two full-size planes come before U. For 320 x 240, U starts at 153600 and V a quarter
        // plane later at 172800.
        const uint8_t* u = e.picture + size_t{e.width} * e.height * 2;
        const uint8_t* v = u + size_t{e.width / 2} * (e.height / 2);
        // The edges count from the valid rectangle's corner, matching the plane pointers, and may
        // lie outside it; its width and height are passed along as the bounds.
        if (!ScaleBlendI420(e.picture, u, v, static_cast<int32_t>(e.width), static_cast<int32_t>(e.width / 2),
                            e.width, e.height, left, top, right, bottom, valid.y, valid.u, valid.v,
                            valid.lumaStride, valid.chromaStride, static_cast<uint32_t>(rect.width),
                            static_cast<uint32_t>(rect.height)))
            return CORVANE_E_FAIL;
    }

    return DeliverNewFrame(frame, buffer.get(), p.flag, size, &rect);
}

}  // namespace Corvane
