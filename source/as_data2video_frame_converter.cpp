/*
 * Turns screen-share pictures and separately delivered cursors into finished video frames. Deliver
 * stores each new picture as I420 or 24-bit rows, and DeliverCursor keeps the latest cursor image
 * and position; both then go through ComposeAndSend, which draws the cursor, applies the region
 * policy and sends the result. The stored picture is never drawn on, so a cursor move can be
 * composed again from the same pixels. The last frame sent is kept so that an unchanged picture
 * can be repeated cheaply. Init must succeed before anything is delivered, because new buffers
 * come from the allocator it obtains.
 */
#include "source/as_data2video_frame_converter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "source/cursor_image.h"
#include "source/frame_timing.h"
#include "source/frame_keys.h"
#include "source/geometry.h"
#include "source/global_context.h"
#include "source/image_kernels.h"

namespace Corvane {

namespace {

// A region that moves further than this is a jump for consumers that animate between
// regions.
constexpr int32_t kRegionJumpPixels = 80;
// No picture is this large: cursor geometry beyond it comes from a broken sender and is not
// drawn, which also keeps every sum below in 32 bits.
constexpr int64_t kMaxCoordinate = int64_t{1} << 28;

// The frame's own pixel buffer with a reference, or null when its pixels are borrowed.
CTvnPtr<IMemoryBuffer> OwnedBuffer(IContainer* frame) {
    // GetUnknown hands over a reference, which the returned smart pointer takes on and later
    // releases.
    void* buffer = nullptr;
    if (frame->GetUnknown(ASKEY_BUFFER, IID_IMemoryBuffer, &buffer) != CORVANE_OK) return {};
    return CTvnPtr<IMemoryBuffer>(static_cast<IMemoryBuffer*>(buffer));
}

// A frame without the entry counts as having no changes, which lets Deliver treat a repeated id as
// a repeat.
uint32_t DirtyCount(IContainer* frame) {
    uint32_t count = 0;
    return frame->GetUInt32(ASKEY_DIRTY_COUNT, &count) == CORVANE_OK ? count : 0;
}

// Rows of 24-bit pixels padded to 4 bytes, as bitmaps keep them.
uint64_t Stride24(uint32_t width) {
    // Width 5 needs 15 bytes: (120 + 31) >> 3 is 18, and clearing the low two bits gives 16. The
    // 64-bit arithmetic keeps large widths from wrapping before the caller checks the total.
    return ((uint64_t{width} * 24 + 31) >> 3) & ~uint64_t{3};
}

int32_t Saturate(int64_t v) {
    // Clamping first keeps an extreme position at the edge of the range; a plain cast would wrap
    // it to the other side.
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

bool InRange(int64_t v) {
    return v > -kMaxCoordinate && v < kMaxCoordinate;
}

int32_t RoundDownEven(int32_t v) {
    // Rounds towards minus infinity for negative values too: 5 becomes 4 and -3 becomes -4.
    return v & ~1;
}

}  // namespace

// The hotspot is given in image pixels but the position in display units, so the hotspot is scaled
// before it is subtracted. With position 100, hotspot 8, a 32-pixel image and display width 64,
// the scale is 2 and the origin is 84. The image sides are divisors and must not be zero.
TvnPoint CursorOrigin(TvnPoint position, TvnPoint hotspot, TvnSize display, TvnSignedSize image) {
    const float sx = static_cast<float>(display.width) / static_cast<float>(image.width);
    const float sy = static_cast<float>(display.height) / static_cast<float>(image.height);
    return {Saturate(int64_t{position.x} - TruncateFloat(sx * static_cast<float>(hotspot.x))),
            Saturate(int64_t{position.y} - TruncateFloat(sy * static_cast<float>(hotspot.y)))};
}

int32_t CASData2VideoFrameConverter::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInputGuard)) return CopyOut(static_cast<IASInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CASData2VideoFrameConverter::Init(IASRegionPolicy* policy) {
    const CFrameBufferAllocatorGuard allocator;
    if (allocator.Get() == nullptr) return false;
    // The smart pointer takes over a reference without adding one. This extra reference keeps the
    // allocator alive after the guard leaves scope.
    allocator.Get()->AddRef();
    m_pAllocator = CTvnPtr<IMemoryBufferAllocator>(allocator.Get());
    m_lastFrameId = 0;
    m_cursorId = 0;
    m_pLastFrame.Reset();
    m_pPolicy = policy;
    return true;
}

CASData2VideoFrameConverter::~CASData2VideoFrameConverter() {
    Reset();
}

// Also gives up the allocator and the policy, so Init has to run again before another picture can
// be converted. OnStop keeps both.
void CASData2VideoFrameConverter::Reset() {
    m_lastFrameId = 0;
    m_cursorId = 0;
    CVideoProcess::Uninit();
    ForgetPicture();
    m_cursorImage.Free();
    m_scratch.Free();
    m_pLastFrame.Reset();
    m_pAllocator.Reset();
    m_pPolicy = nullptr;
}

int32_t CASData2VideoFrameConverter::OnStart() {
    // With no last frame, the first picture after a start takes the full path, even if its id
    // equals the 0 that m_lastFrameId is reset to.
    m_pLastFrame.Reset();
    return CORVANE_OK;
}

// Drops everything that belongs to the current stream but keeps the allocator and policy, so the
// converter can be started again without Init.
int32_t CASData2VideoFrameConverter::OnStop() {
    m_pLastFrame.Reset();
    m_lastFrameId = 0;
    m_cursorId = 0;
    ForgetPicture();
    m_cursorImage.Free();
    m_scratch.Free();
    return CORVANE_OK;
}

// --- pictures ----------------------------------------------------------------------------------

int32_t CASData2VideoFrameConverter::Deliver(IContainer* frame) {
    if (!IsValidASFrame(frame)) return CORVANE_E_INVALIDARG;
    const uint32_t timestamp = GetASFrameTimestamp(frame);
    const uint32_t id = GetASFrameId(frame);
    // A repeat needs all three: the same id, no dirty rectangles and a frame that was sent before.
    // If the previous attempt failed, m_pLastFrame is empty and the same id is converted again.
    if (id == m_lastFrameId && DirtyCount(frame) == 0 && m_pLastFrame) return SendRepeat(m_pLastFrame.get(), timestamp);

    // Dropped before storing, so that a failure below cannot leave an outdated frame to be
    // repeated.
    m_pLastFrame.Reset();
    if (const int32_t stored = StorePicture(frame); stored != CORVANE_OK) return stored;
    m_lastFrameId = id;
    return ComposeAndSend(timestamp);
}

// Builds a new container because the kept one is already locked and delivered. Only the copy gets
// the new timestamp and the repeated mark; m_pLastFrame stays as it was, ready for the next
// repeat.
int32_t CASData2VideoFrameConverter::SendRepeat(IContainer* lastFrame, uint32_t timestamp) {
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return CORVANE_E_FAIL;
    const CTvnPtr<IContainer> copy(made);
    if (lastFrame->CopyAllItems(copy.get()) != CORVANE_OK) return CORVANE_E_FAIL;
    SetVideoFrameTimestamp(copy.get(), timestamp);
    copy->SetBool(VFKEY_REPEATED, 1);
    copy->Lock();
    CVideoOutput::Deliver(copy.get());
    return CORVANE_OK;
}

int32_t CASData2VideoFrameConverter::StorePicture(IContainer* frame) {
    const uint32_t format = GetASFrameFormat(frame);
    const TvnSize size = GetASFrameSize(frame);
    const uint8_t* data = GetASFrameData(frame);
    const uint32_t length = GetASFrameDataSize(frame);
    // The picture block is about to change: until it holds the new picture there is none.
    m_pictureFormat = 0;
    // Stays a failure for formats the switch does not handle.
    int32_t stored = CORVANE_E_FAIL;
    switch (format) {
        case ASPixelFormat_I420:
            stored = StoreI420(frame, data, length, size.width, size.height);
            break;
        case ASPixelFormat_I444:
        case ASPixelFormat_NV12:
            stored = StoreYuvAsI420(format, data, size.width, size.height);
            break;
        case ASPixelFormat_BGRA:
        case ASPixelFormat_BGRAVFlip:
            stored = Store32As24(format, data, size.width, size.height);
            break;
        default:
            break;
    }
    if (stored != CORVANE_OK) {
        // A failed conversion may have left a partly written buffer in m_picture, so it is
        // released and a later cursor cannot be composed over it.
        ForgetPicture();
        return stored;
    }

    TvnRect valid = GetASFrameValidRect(frame);
    // I444 and NV12 were cut to even sides, so their rectangle must follow. With x = 3 and width
    // 8, x becomes 4 and the width 7, then 6: columns 4 to 9, still inside the original 3 to 10.
    if (format != ASPixelFormat_I420 && format != ASPixelFormat_BGRA && format != ASPixelFormat_BGRAVFlip) {
        // Onto the even grid of the converted picture, inside it.
        if (valid.x & 1) ++valid.x, --valid.width;
        if (valid.y & 1) ++valid.y, --valid.height;
        valid.width = std::max(0, RoundDownEven(valid.width));
        // A one-pixel rectangle at an odd position shrinks to zero here.
        valid.height = std::max(0, RoundDownEven(valid.height));
    }
    // Set only now that the pixels are complete, since a nonzero format marks the stored picture
    // as usable.
    m_pictureFormat = format;
    m_formatFlag = GetASFrameFormatFlag(frame);
    m_validRect = valid;
    // This is the coordinate space of the sender's cursor positions and can differ from the stored
    // width and height; the cursor code scales by the ratio.
    m_pictureSize = GetASFramePictureSize(frame);
    return CORVANE_OK;
}

// A frame that owns its buffer lends it for as long as the picture is held; borrowed pixels
// are gone after this delivery and are copied.
int32_t CASData2VideoFrameConverter::StoreI420(IContainer* frame, const uint8_t* data, uint32_t length,
                                               uint32_t width, uint32_t height) {
    if (CTvnPtr<IMemoryBuffer> owned = OwnedBuffer(frame)) {
        m_picture = std::move(owned);
        // The cast only suits the member's type. MakeVideoFrame copies the pixels before drawing,
        // so the lent buffer is not written to here.
        m_pictureData = const_cast<uint8_t*>(data);
        m_pictureBytes = length;
    } else {
        uint8_t* copy = nullptr;
        if (!HoldNewPicture(length, &copy)) return CORVANE_E_OUTOFMEMORY;
        std::memcpy(copy, data, length);
    }
    m_width = width;
    m_height = height;
    return CORVANE_OK;
}

// I444 (three full planes) and NV12 become I420 of the size rounded down to even.
int32_t CASData2VideoFrameConverter::StoreYuvAsI420(uint32_t format, const uint8_t* data, uint32_t width,
                                                    uint32_t height) {
    const uint32_t w = width & ~1u, h = height & ~1u;
    const size_t plane = size_t{w} * h;
    // A side of one pixel rounds down to zero and leaves nothing to convert.
    if (plane == 0) return CORVANE_E_FAIL;
    uint8_t* y = nullptr;
    if (!HoldNewPicture(static_cast<uint32_t>(plane * 3 / 2), &y)) return CORVANE_E_OUTOFMEMORY;
    uint8_t* u = y + plane;
    // The planes lie one after another. For 640x480 the luma plane is 307200 bytes, U starts at
    // 307200, V at 384000 and the total is 460800.
    uint8_t* v = y + plane * 5 / 4;
    // The source keeps its full width and height, odd or not, so its plane offsets and stride must
    // not use the rounded sizes.
    const size_t sourcePlane = size_t{width} * height;
    const auto stride = static_cast<int32_t>(width);
    const auto lumaStride = static_cast<int32_t>(w), chromaStride = static_cast<int32_t>(w / 2);
    const bool converted =
        format == ASPixelFormat_I444
            ? ConvertI444ToI420(data, data + sourcePlane, data + 2 * sourcePlane, stride, y, u, v, lumaStride,
                                chromaStride, w, h)
            : ConvertNv12ToI420(data, data + sourcePlane, stride, y, u, v, lumaStride, chromaStride, w, h);
    if (!converted) return CORVANE_E_FAIL;
    m_width = w;
    m_height = h;
    return CORVANE_OK;
}

// 32-bit pixels keep their first three bytes, in rows that always start at the top.
int32_t CASData2VideoFrameConverter::Store32As24(uint32_t format, const uint8_t* data, uint32_t width,
                                                 uint32_t height) {
    const uint64_t stride24 = Stride24(width);
    // Buffer lengths are 32-bit; without this check the cast below would silently cut a larger
    // size.
    if (stride24 * height > UINT32_MAX) return CORVANE_E_OUTOFMEMORY;
    uint8_t* rows = nullptr;
    if (!HoldNewPicture(static_cast<uint32_t>(stride24 * height), &rows)) return CORVANE_E_OUTOFMEMORY;
    const auto stride32 = static_cast<int32_t>(width * 4);
    const bool bottomUp = format == ASPixelFormat_BGRAVFlip;
    // In a bottom-up picture the top row is the last in memory, and the negative stride walks back
    // from it. With width 4 and height 3 the rows are read at offsets 32, 16 and 0.
    const uint8_t* top = bottomUp ? data + size_t{height - 1} * width * 4 : data;
    Copy32To24(top, bottomUp ? -stride32 : stride32, rows, static_cast<int32_t>(stride24), width, height);
    m_width = width;
    m_height = height;
    return CORVANE_OK;
}

// m_pictureData points into the buffer that m_picture keeps alive, so the two are cleared
// together.
void CASData2VideoFrameConverter::ForgetPicture() {
    m_pictureFormat = 0;
    m_picture.Reset();
    m_pictureData = nullptr;
    m_pictureBytes = 0;
}

// m_pictureFormat remembers the sender's format, not the stored one; all three of these are held
// as I420, and the rest as 24-bit rows.
bool CASData2VideoFrameConverter::IsI420Picture() const {
    return m_pictureFormat == ASPixelFormat_I420 || m_pictureFormat == ASPixelFormat_I444 ||
           m_pictureFormat == ASPixelFormat_NV12;
}

// --- cursors -----------------------------------------------------------------------------------

int32_t CASData2VideoFrameConverter::DeliverCursor(IContainer* cursorFrame) {
    CursorFrameFields cursor;
    if (!ReadCursorFrame(cursorFrame, &cursor)) return CORVANE_E_FAIL;
    // The cached image is always 32-bit, whatever the sender's depth. Widening first keeps the
    // product from wrapping before the limit check below.
    const uint64_t wanted = uint64_t(cursor.size.width) * uint64_t(cursor.size.height) * 4;
    // A cursor that has neither changed nor moved sends no frame. The nonzero size test makes sure
    // an image is really cached, because m_cursorId alone survives a failed allocation.
    if (cursor.id == m_cursorId && m_cursorImage.GetSize() != 0 && m_cursorImage.GetSize() == wanted &&
        cursor.position.x == m_cursorPosition.x && cursor.position.y == m_cursorPosition.y &&
        cursor.displaySize.width == m_cursorDisplaySize.width &&
        cursor.displaySize.height == m_cursorDisplaySize.height)
        return CORVANE_OK;

    if (wanted > UINT32_MAX || !m_cursorImage.SetSize(static_cast<uint32_t>(wanted))) {
        // With the image freed, the comparison above cannot take the next delivery for one already
        // cached.
        m_cursorImage.Free();
        return CORVANE_E_OUTOFMEMORY;
    }
    CopyCursorImage(uint32_t(cursor.size.width), uint32_t(cursor.size.height), cursor.stride, cursor.bitsPerPixel,
                    cursor.maskData, cursor.colorData, m_cursorImage.GetData());
    m_cursorId = cursor.id;
    m_cursorSize = cursor.size;
    m_cursorDisplaySize = cursor.displaySize;
    m_cursorPosition = cursor.position;
    m_cursorOrigin = CursorOrigin(cursor.position, cursor.hotspot, cursor.displaySize, cursor.size);

    // Before the first picture the cursor is only remembered; the next Deliver draws it.
    if (!HasPicture()) return CORVANE_OK;
    // The kept frame shows the old cursor, so it must not be repeated even if the composition
    // below fails.
    m_pLastFrame.Reset();
    return ComposeAndSend(cursor.timestamp);
}

// --- composition -------------------------------------------------------------------------------

int32_t CASData2VideoFrameConverter::ComposeAndSend(uint32_t timestamp) {
    IContainer* made = nullptr;
    if (!MakeVideoFrame(&made)) return CORVANE_E_FAIL;
    CTvnPtr<IContainer> frame(made);
    // Has to follow MakeVideoFrame, which sets the full valid rectangle that the policy then
    // narrows.
    ApplyRegionPolicy(frame.get());
    SetVideoFrameTimestamp(frame.get(), timestamp);
    if (frame_timing_log* timing = frame_timing_log::instance(); timing != nullptr)
        SetVideoFrameReceivedAt(frame.get(), timing->frame_delivered(timestamp));
    frame->SetBool(VFKEY_CONTENT_FLAG, 1);
    // All items must be set by now; the same container is both delivered and kept for repeats.
    frame->Lock();
    CVideoOutput::Deliver(frame.get());
    m_pLastFrame = std::move(frame);
    return CORVANE_OK;
}

bool CASData2VideoFrameConverter::MakeVideoFrame(IContainer** out) {
    *out = nullptr;
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return false;
    CTvnPtr<IContainer> frame(made);
    // Without a visible cursor the frame carries the held buffer itself and no pixels are copied.
    CTvnPtr<IMemoryBuffer> buffer = m_picture;
    TvnRect drawn;
    if (CursorDrawnRect(&drawn)) {
        uint8_t* pixels = nullptr;
        if (!NewBuffer(m_pictureBytes, &buffer, &pixels)) return false;
        // The cursor goes onto a copy, so the held picture stays without one and the next cursor
        // position can be drawn from it.
        std::memcpy(pixels, m_pictureData, m_pictureBytes);
        const bool drew = IsI420Picture() ? DrawCursorI420(pixels, drawn) : DrawCursorRgb24(pixels, drawn);
        if (!drew) return false;
    }

    const bool i420 = IsI420Picture();
    SetVideoFrameBuffer(frame.get(), buffer.get());
    SetVideoFrameFormat(frame.get(), i420 ? VideoPixelFormat_I420 : VideoPixelFormat_BGR24);
    SetVideoFrameFormatFlag(frame.get(), i420 ? m_formatFlag : 0);
    SetVideoFrameSize(frame.get(), m_width, m_height);
    SetVideoFrameValidRect(frame.get(), m_validRect);
    *out = frame.Detach();
    return true;
}

// Writes the outputs only on success, so a failed call leaves the caller's old buffer in place.
// The length is set explicitly because the allocator is only asked for capacity.
bool CASData2VideoFrameConverter::NewBuffer(uint32_t bytes, CTvnPtr<IMemoryBuffer>* out, uint8_t** data) {
    IMemoryBuffer* got = nullptr;
    if (m_pAllocator->Alloc(bytes, &got) != CORVANE_OK || got == nullptr) return false;
    CTvnPtr<IMemoryBuffer> buffer(got);
    uint8_t* pixels = nullptr;
    if (buffer->GetData(&pixels) != CORVANE_OK || pixels == nullptr || buffer->SetLength(bytes) != CORVANE_OK)
        return false;
    *out = std::move(buffer);
    *data = pixels;
    return true;
}

// Takes a new buffer each time instead of overwriting the old one, which frames already sent
// without a cursor may still be using.
bool CASData2VideoFrameConverter::HoldNewPicture(uint32_t bytes, uint8_t** data) {
    if (!NewBuffer(bytes, &m_picture, data)) return false;
    m_pictureData = *data;
    m_pictureBytes = bytes;
    return true;
}

bool CASData2VideoFrameConverter::CursorDrawnRect(TvnRect* out) const {
    // The picture size is the sender's frame of reference: without one the cursor has no
    // place in the picture.
    if (!HasCursor() || m_pictureSize.width == 0 || m_pictureSize.height == 0) return false;
    const float sx = static_cast<float>(static_cast<uint32_t>(m_validRect.width)) /
                     static_cast<float>(m_pictureSize.width);
    const float sy = static_cast<float>(static_cast<uint32_t>(m_validRect.height)) /
                     static_cast<float>(m_pictureSize.height);
    // The cursor is placed relative to the valid rectangle. With a sender picture 1920 wide and a
    // valid rectangle 960 wide at x = 10, the scale is 0.5: origin 200 lands at 110 and a display
    // width of 32 becomes 16. Negative results are kept, since a cursor may hang over the edge and
    // is clipped when drawn.
    const int64_t x = int64_t{m_validRect.x} + TruncateFloat(static_cast<float>(m_cursorOrigin.x) * sx);
    const int64_t y = int64_t{m_validRect.y} + TruncateFloat(static_cast<float>(m_cursorOrigin.y) * sy);
    const int64_t w = TruncateFloat(static_cast<float>(m_cursorDisplaySize.width) * sx);
    const int64_t h = TruncateFloat(static_cast<float>(m_cursorDisplaySize.height) * sy);
    // A cursor scaled below one pixel truncates to zero and is not drawn.
    if (w <= 0 || h <= 0 || !InRange(x) || !InRange(y) || !InRange(w) || !InRange(h)) return false;
    *out = {int32_t(x), int32_t(y), int32_t(w), int32_t(h)};
    return true;
}

// The clipped part of the cursor, converted to I420 with its alpha, scaled and blended into
// the picture on the even grid.
bool CASData2VideoFrameConverter::DrawCursorI420(uint8_t* picture, const TvnRect& drawnRect) {
    TvnRect drawn = drawnRect;
    TvnRect source{0, 0, m_cursorSize.width, m_cursorSize.height};
    const TvnRect whole{0, 0, static_cast<int32_t>(m_width), static_cast<int32_t>(m_height)};
    // The second intersection keeps the source inside the cursor image, whatever rounding the
    // clipping brings. Having nothing left to draw is a success; returning false would make
    // MakeVideoFrame give up the whole frame.
    if (!ClipRectPair(&drawn, whole, &source) || !IntersectRect(&source, source, TvnRect{0, 0, m_cursorSize.width,
                                                                                         m_cursorSize.height}))
        return true;
    // A single row or column would round down to zero, as chroma needs pairs.
    if (source.width <= 1 || source.height <= 1) return true;
    const uint32_t n = uint32_t(source.width) & ~1u, m = uint32_t(source.height) & ~1u;
    const int32_t x0 = RoundDownEven(drawn.x), y0 = RoundDownEven(drawn.y);
    // The edges are rounded, not the width: x = 3 and width 5 give 2 to 8, while x = 4 and width 1
    // give 4 to 4, which draws nothing.
    const int32_t x1 = RoundDownEven(drawn.x + drawn.width), y1 = RoundDownEven(drawn.y + drawn.height);
    if (x1 <= x0 || y1 <= y0) return true;

    const size_t plane = size_t{n} * m;
    // Two planes hold alpha and luma, and U and V take a quarter plane each. For a 32x32 part that
    // is 2560 bytes, with U at 2048 and V at 2304.
    if (!m_scratch.SetSize(static_cast<uint32_t>(plane * 5 / 2))) return false;
    uint8_t* alphaY = m_scratch.GetData();
    uint8_t* u = alphaY + 2 * plane;
    uint8_t* v = u + plane / 4;
    const auto cursorStride = static_cast<int32_t>(m_cursorSize.width * 4);
    // Rounding the start down and the size down to even keeps the read within the clipped source
    // rectangle.
    const uint8_t* origin = m_cursorImage.GetData() + size_t(RoundDownEven(source.y)) * uint32_t(cursorStride) +
                            size_t(RoundDownEven(source.x)) * 4;
    // Limited-range pictures get limited-range cursor colours.
    const int option = m_formatFlag == 0 ? 1 : 0;
    if (!ConvertBgra32ToI420Alpha(origin, cursorStride, option, alphaY, u, v, int32_t(n), int32_t(n / 2), n, m))
        return false;

    const size_t picturePlane = size_t{m_width} * m_height;
    uint8_t* dstY = picture;
    uint8_t* dstU = picture + picturePlane;
    uint8_t* dstV = picture + picturePlane * 5 / 4;
    return ScaleBlendI420(alphaY, u, v, int32_t(n), int32_t(n / 2), n, m, x0, y0, x1, y1, dstY, dstU, dstV,
                          int32_t(m_width), int32_t(m_width / 2), m_width, m_height);
}

bool CASData2VideoFrameConverter::DrawCursorRgb24(uint8_t* picture, const TvnRect& drawnRect) {
    TvnRect drawn = drawnRect;
    TvnRect source{0, 0, m_cursorSize.width, m_cursorSize.height};
    const TvnRect whole{0, 0, static_cast<int32_t>(m_width), static_cast<int32_t>(m_height)};
    if (!ClipRectPair(&drawn, whole, &source) || !IntersectRect(&source, source, TvnRect{0, 0, m_cursorSize.width,
                                                                                         m_cursorSize.height}))
        return true;
    // Each 24-bit pixel has its own colour, so odd positions and single pixels can be drawn and
    // only empty rectangles are skipped.
    if (source.width <= 0 || source.height <= 0 || drawn.width <= 0 || drawn.height <= 0) return true;

    const auto cw = static_cast<uint32_t>(m_cursorSize.width), ch = static_cast<uint32_t>(m_cursorSize.height);
    // At the original size the cached image is blended directly, without the scaling pass or
    // scratch memory.
    if (drawn.width == source.width && drawn.height == source.height) {
        BlendRgbaOverRgb24(m_cursorImage.GetData(), cw, ch, source.x, source.y, uint32_t(drawn.width),
                           uint32_t(drawn.height), picture, m_width, m_height, drawn.x, drawn.y);
        return true;
    }
    const auto dw = static_cast<uint32_t>(drawn.width), dh = static_cast<uint32_t>(drawn.height);
    if (!m_scratch.SetSize(dw * dh * 4)) return false;
    // Skips the clipped rows and columns: with a 32-pixel-wide cursor and source (4, 2) the offset
    // is (2 * 32 + 4) * 4 = 272 bytes.
    const uint8_t* origin = m_cursorImage.GetData() + (size_t(source.y) * cw + uint32_t(source.x)) * 4;
    ScaleBilinear32(origin, int32_t(cw * 4), uint32_t(source.width), uint32_t(source.height), m_scratch.GetData(),
                    int32_t(dw * 4), dw, dh);
    // The scratch image holds just the clipped part, so blending starts at its corner.
    BlendRgbaOverRgb24(m_scratch.GetData(), dw, dh, 0, 0, dw, dh, picture, m_width, m_height, drawn.x, drawn.y);
    return true;
}

// --- the shown region --------------------------------------------------------------------------

void CASData2VideoFrameConverter::ApplyRegionPolicy(IContainer* frame) {
    const TvnRect valid = m_validRect;
    // Regions are relative to the valid rectangle's corner, so the whole region starts at 0, 0.
    // With no policy, or when it returns nonzero, the frame keeps the valid rectangle from
    // MakeVideoFrame and this becomes the region the next one is compared with.
    const TvnRect whole{0, 0, valid.width, valid.height};
    if (m_pPolicy == nullptr) {
        m_lastRegion = whole;
        return;
    }
    TvnPoint point;
    TvnRect cursorRect;
    bool withCursor = false;
    // Without the sender's frame of reference there is no cursor to follow.
    if (HasCursor() && m_pictureSize.width != 0 && m_pictureSize.height != 0) {
        const float sx = static_cast<float>(static_cast<uint32_t>(valid.width)) /
                         static_cast<float>(m_pictureSize.width);
        const float sy = static_cast<float>(static_cast<uint32_t>(valid.height)) /
                         static_cast<float>(m_pictureSize.height);
        // Unlike CursorDrawnRect, this leaves out the valid rectangle's offset, because the policy
        // works in region coordinates.
        point = {TruncateFloat(static_cast<float>(m_cursorPosition.x) * sx),
                 TruncateFloat(static_cast<float>(m_cursorPosition.y) * sy)};
        cursorRect = {TruncateFloat(static_cast<float>(m_cursorOrigin.x) * sx),
                      TruncateFloat(static_cast<float>(m_cursorOrigin.y) * sy),
                      TruncateFloat(static_cast<float>(m_cursorDisplaySize.width) * sx),
                      TruncateFloat(static_cast<float>(m_cursorDisplaySize.height) * sy)};
        withCursor = true;
    }
    TvnRect region;
    const TvnSize size{static_cast<uint32_t>(valid.width), static_cast<uint32_t>(valid.height)};
    if (m_pPolicy->ChooseRegion(size, withCursor ? &point : nullptr, withCursor ? &cursorRect : nullptr, &region) !=
        0) {
        m_lastRegion = whole;
        return;
    }
    if (IsI420Picture()) {
        // I420 regions must start and end on whole chroma samples: (5, 7, 101, 99) becomes (4, 6,
        // 100, 98).
        region = {RoundDownEven(region.x), RoundDownEven(region.y), RoundDownEven(region.width),
                  RoundDownEven(region.height)};
    }
    // Adds the offset back, turning the region into picture coordinates: valid.x 10 and region.x 4
    // give 14.
    SetVideoFrameValidRect(frame, {valid.x + region.x, valid.y + region.y, region.width, region.height});
    // Any change of size is a jump, but a move must exceed the limit: from x = 100, 180 is not a
    // jump and 181 is. Widening to 64 bits keeps the difference from overflowing.
    const bool jumped = region.width != m_lastRegion.width || region.height != m_lastRegion.height ||
                        std::abs(int64_t{region.x} - m_lastRegion.x) > kRegionJumpPixels ||
                        std::abs(int64_t{region.y} - m_lastRegion.y) > kRegionJumpPixels;
    if (jumped) frame->SetBool(VFKEY_REGION_JUMP, 1);
    // Stored after the even rounding, so the next comparison uses the region as it was really
    // shown.
    m_lastRegion = region;
}

int32_t CreateASData2VideoFrameConverter(IASRegionPolicy* policy, ITvnUnknown** out) {
    // Init runs as part of creation and returns false when there is no frame buffer allocator to
    // share.
    return CreateTvnInterface<CASData2VideoFrameConverter>(
        IID_ITvnUnknown, out, [policy](CASData2VideoFrameConverter& converter) { return converter.Init(policy); });
}

}  // namespace Corvane
