/*
 * Turns screen-share frames that may borrow their pixels into frames a caller can keep. Process
 * takes one of three roads: it hands back the last result, keeps the incoming frame itself, or
 * makes a new container by copying or converting. Kept and new frames both pass through Keep,
 * which sets the last result that later repeats are answered from; calling CopyToOwnedBuffer or
 * ConvertToI420Frame directly leaves it unchanged. New pixels come from one pool made on first
 * need.
 */
#include "source/as_frame_helper.h"

#include <cstring>

#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/geometry.h"
#include "source/image_kernels.h"
#include "source/recyclable_memory_buffer.h"

namespace Corvane {

namespace {

constexpr uint32_t kPoolAlignment = 64;

// A missing count reads as 0, so a frame without one is a repeat as soon as its id matches.
uint32_t DirtyCount(IContainer* frame) {
    uint32_t count = 0;
    return frame->GetUInt32(ASKEY_DIRTY_COUNT, &count) == CORVANE_OK ? count : 0;
}

bool HasBuffer(IContainer* frame) {
    uint32_t type = CVT_EMPTY;
    return frame->GetItemType(ASKEY_BUFFER, &type) == CORVANE_OK && type == CVT_UNKNOWN;
}

// Bytes a w x h picture of the format occupies as the conversion reads it; 0 for a format
// it does not read.
uint64_t SourceBytes(uint32_t format, uint64_t w, uint64_t h) {
    switch (format) {
        case ASPixelFormat_I420:
        case ASPixelFormat_NV12:
            // Rounds down for odd sizes and still covers what is read: 5 by 3 gives 22 bytes,
            // while the I420 copy takes 4 by 2 pixels with U at offset 15 and V at 18, two bytes
            // each, ending at 20.
            return w * h * 3 / 2;
        case ASPixelFormat_BGRA:
        case ASPixelFormat_BGRAVFlip:
        case ASPixelFormat_RGBA:
        case ASPixelFormat_RGBAVFlip:
            return w * h * 4;
        case ASPixelFormat_I444:
            return w * h * 3;
        default:
            return 0;
    }
}

}  // namespace

CAsFrameHelper::CAsFrameHelper(std::string name, uint8_t mode) : m_mode(mode), m_name(std::move(name)) {}

CAsFrameHelper::~CAsFrameHelper() {
    Close();
}

bool CAsFrameHelper::Process(IContainer* frame, IContainer** out) {
    if (frame == nullptr || out == nullptr) return false;
    *out = nullptr;
    // Comparing with the result's id works for converted frames because they carry the source's
    // items, the id included.
    if (m_lastResult && GetASFrameId(frame) == GetASFrameId(m_lastResult.get()) && DirtyCount(frame) == 0) {
        m_lastResult->AddRef();
        *out = m_lastResult.get();
        return true;
    }
    // Copy mode accepts an owned frame of any format, convert mode only one that is already I420.
    if (HasBuffer(frame) && (m_mode == Mode_Copy || GetASFrameFormat(frame) == ASPixelFormat_I420))
        return Keep(frame, out);
    IContainer* made = nullptr;
    const bool done =
        m_mode == Mode_ConvertToI420 ? ConvertToI420Frame(frame, &made) : CopyToOwnedBuffer(frame, &made);
    if (!done) return false;
    // Gives up the creation reference on return; by then Keep has added one for the last result
    // and one for the caller.
    const CTvnPtr<IContainer> result(made);
    return Keep(made, out);
}

bool CAsFrameHelper::Keep(IContainer* frame, IContainer** out) {
    // The reference comes before the old last result is let go, so keeping the same frame again
    // cannot destroy it.
    frame->AddRef();
    m_lastResult = CTvnPtr<IContainer>(frame);
    frame->AddRef();
    *out = frame;
    return true;
}

bool CAsFrameHelper::CopyToOwnedBuffer(IContainer* frame, IContainer** out) {
    if (frame == nullptr || out == nullptr) return false;
    *out = nullptr;
    IMemoryBufferAllocator* pool = Pool();
    IContainer* made = nullptr;
    if (pool == nullptr || !CreateFrameContainer(&made)) return false;
    CTvnPtr<IContainer> copy(made);
    if (!CopyASFrameOwningData(frame, pool, copy.get())) return false;
    copy->Lock();
    *out = copy.Detach();
    return true;
}

bool CAsFrameHelper::ConvertToI420Frame(IContainer* frame, IContainer** out) {
    if (frame == nullptr || out == nullptr) return false;
    *out = nullptr;
    const uint32_t format = GetASFrameFormat(frame);
    uint32_t flag = GetASFrameFormatFlag(frame);
    const TvnSize size = GetASFrameSize(frame);
    const uint32_t w = size.width, h = size.height;
    // Clearing the lowest bit rounds down to even, as I420 has one chroma sample per 2 by 2 block.
    // A 5 by 3 picture becomes 4 by 2; a side of 1 becomes 0 and is refused below.
    const uint32_t ew = w & ~1u, eh = h & ~1u;
    const uint8_t* src = GetASFrameData(frame);
    const uint64_t need = SourceBytes(format, w, h);
    // The sender's size is outside input: the pixels must cover it before anything is read.
    if (src == nullptr || ew == 0 || eh == 0 || need == 0 || need > GetASFrameDataSize(frame)) return false;
    const uint64_t outBytes = uint64_t(ew) * eh * 3 / 2;
    // The pool takes a 32-bit length, and the cast below would otherwise cut a larger one to a
    // buffer that is too small.
    if (outBytes > 0xFFFFFFFFu) return false;

    IMemoryBuffer* got = nullptr;
    if (!GetOutputBuffer(static_cast<uint32_t>(outBytes), &got)) return false;
    const CTvnPtr<IMemoryBuffer> buffer(got);
    uint8_t* dst = nullptr;
    buffer->GetData(&dst);
    uint8_t* dstY = dst;
    // U follows the Y plane and V follows U, a quarter plane each: for 1280 by 720, U starts at
    // 921600, V at 1152000 and the end is 1382400.
    uint8_t* dstU = dst + size_t(ew) * eh;
    uint8_t* dstV = dst + size_t(ew) * eh * 5 / 4;
    const int32_t ys = int32_t(ew), cs = int32_t(ew / 2);
    // Source offsets and strides use the full size, the output the rounded one; mixing them would
    // skew every row of an odd-width picture.
    const size_t plane = size_t(w) * h;

    bool converted = false;
    switch (format) {
        case ASPixelFormat_I420:
            CopyI420(src, int32_t(w), src + plane, int32_t(w / 2), src + plane * 5 / 4, int32_t(w / 2), dstY,
                     ys, dstU, cs, dstV, cs, ew, eh);
            converted = true;
            break;
        case ASPixelFormat_BGRA:
        case ASPixelFormat_BGRAVFlip:
        case ASPixelFormat_RGBA:
        case ASPixelFormat_RGBAVFlip: {
            const bool bottomUp = format == ASPixelFormat_BGRAVFlip || format == ASPixelFormat_RGBAVFlip;
            const int32_t stride = int32_t(w) * 4;
            // Starting at the last stored row and stepping backwards turns bottom-up pixels
            // top-down. It counts from h, not eh, so an odd height loses the bottom row of the
            // picture, not the top one.
            const uint8_t* top = bottomUp ? src + size_t(h - 1) * stride : src;
            const int32_t step = bottomUp ? -stride : stride;
            // Relies on the format values' order: both BGRA values at or below BGRAVFlip, both
            // RGBA values above it.
            converted = format <= ASPixelFormat_BGRAVFlip
                            ? ConvertBgra32ToI420(top, step, 1, dstY, dstU, dstV, ys, cs, ew, eh)
                            : ConvertRgba32ToI420(top, step, 1, dstY, dstU, dstV, ys, cs, ew, eh);
            // Only the 32-bit formats lose their flag; the YUV ones pass theirs on.
            flag = 0;
            break;
        }
        case ASPixelFormat_I444:
            converted = ConvertI444ToI420(src, src + plane, src + 2 * plane, int32_t(w), dstY, dstU, dstV, ys,
                                          cs, ew, eh);
            break;
        case ASPixelFormat_NV12:
            converted = ConvertNv12ToI420(src, src + plane, int32_t(w), dstY, dstU, dstV, ys, cs, ew, eh);
            break;
        default:
            break;
    }
    if (!converted) return false;

    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return false;
    CTvnPtr<IContainer> result(made);
    if (frame->CopyAllItems(result.get()) != CORVANE_OK) return false;
    // The copied items still point at the sender's pixels, which may not outlive the delivery.
    result->DeleteItem(ASKEY_RAW_DATA);
    result->DeleteItem(ASKEY_RAW_SIZE);
    SetASFrameBuffer(result.get(), buffer.get());
    SetASFrameFormat(result.get(), ASPixelFormat_I420);
    SetASFrameFormatFlag(result.get(), flag);
    if (ew != w || eh != h) {
        // The changed rectangles may reach into the dropped column or row, so they go, while the
        // valid area is clipped to the new size, or emptied when nothing of it is left.
        result->DeleteItem(ASKEY_DIRTY_RECTS);
        result->DeleteItem(ASKEY_DIRTY_COUNT);
        SetASFrameSize(result.get(), ew, eh);
        TvnRect clipped{};
        if (!IntersectRect(&clipped, GetASFrameValidRect(frame), TvnRect{0, 0, int32_t(ew), int32_t(eh)}))
            clipped = {};
        SetASFrameValidRect(result.get(), clipped);
    }
    // Locked only after the last item is set, since Process may hand this same container out again
    // for repeats.
    result->Lock();
    *out = result.Detach();
    return true;
}

bool CAsFrameHelper::GetOutputBuffer(uint32_t length, IMemoryBuffer** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    IMemoryBufferAllocator* pool = Pool();
    return pool != nullptr && pool->Alloc(length, out) == CORVANE_OK && *out != nullptr;
}

// The pointer is lent without a reference of its own and must not be used after ReleaseCached.
IMemoryBufferAllocator* CAsFrameHelper::Pool() {
    if (!m_pool) {
        IMemoryBufferAllocator* made = nullptr;
        if (CreateRecyclableMemoryBufferAllocator(kPoolAlignment, m_name.c_str(), &made) != CORVANE_OK)
            return nullptr;
        m_pool = CTvnPtr<IMemoryBufferAllocator>(made);
    }
    return m_pool.get();
}

void CAsFrameHelper::GetLastResult(IContainer** out) {
    if (out == nullptr) return;
    *out = m_lastResult.get();
    if (*out != nullptr) (*out)->AddRef();
}

void CAsFrameHelper::ReleaseCached() {
    m_lastResult.Reset();
    m_pool.Reset();
}

void CAsFrameHelper::Close() {
    ReleaseCached();
    Uninit();
}

}  // namespace Corvane
