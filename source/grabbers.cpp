/*
 * Puts application callbacks in the path of frames, in two layers. A frame grabber's Deliver calls
 * its callback and then sends the frame to its own output. A data grabber's Init creates such a
 * frame grabber with itself as both outer object and callback, so a frame entering the inner pins
 * comes back to the data grabber, which reads the container into plain values for the application.
 * The second video kind also lends the application a toolkit, whose filled buffer travels back as
 * the replacement frame. Init has to succeed first, since the pins are answered only once the
 * inner grabber exists.
 */
#include "source/grabbers.h"

#include <new>
#include <vector>

#include "source/as_data2video_frame_converter.h"
#include "source/container.h"
#include "source/cursor_image.h"
#include "source/frame_keys.h"
#include "source/global_context.h"
#include "source/memory_buffer.h"

namespace Corvane {

namespace {

// The creation of an aggregatable frame grabber: standalone (outer null) it hands out its
// identity, aggregated its non-delegating identity, which is the same object.
template <class Grabber, class Callback>
int32_t CreateFrameGrabber(ITvnUnknown* outer, Callback* callback, ITvnUnknown** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    auto* grabber = new (std::nothrow) Grabber(outer);  // owned by its count; the caller ends with it
    if (grabber == nullptr) return CORVANE_E_OUTOFMEMORY;
    // A temporary reference for the steps below. The query adds the caller's own, so the release
    // at the end leaves the object alive on success and destroys it on failure. The non-delegating
    // calls matter: with an outer object the ordinary ones would count on that outer object
    // instead.
    grabber->NonDelegatingAddRef();
    int32_t result = CORVANE_E_FAIL;
    // A null callback skips the query, which leaves the result at CORVANE_E_FAIL and *out null.
    if (grabber->SetCallback(callback))
        result = grabber->NonDelegatingQueryInterface(IID_ITvnUnknown, reinterpret_cast<void**>(out));
    grabber->NonDelegatingRelease();
    return result;
}

// A data grabber's answer for the pins, which are its inner frame grabber's.
template <class Family>
bool IsInnerPin(const TVNGUID& iid) {
    // Family supplies the three ids, so the same test serves the screen-share and the video pins.
    return IsEqualTvnGuid(iid, Family::kInputId) || IsEqualTvnGuid(iid, Family::kOutputId) ||
           IsEqualTvnGuid(iid, Family::kGuardId);
}

FrameDataFormat VideoFormatOf(IContainer* frame) {
    const TvnSize size = GetVideoFrameSize(frame);
    return {GetVideoFrameFormat(frame), GetVideoFrameFormatFlag(frame), size.width, size.height};
}

// The bytes of a `format` picture the toolkit hands out; 0 for a format it does not offer.
uint64_t ToolkitBytes(uint32_t format, uint64_t w, uint64_t h) {
    // Computed in 64 bits so that AllocOutputFrame can compare the result with UINT32_MAX before
    // narrowing it. Rows are packed without padding, also for the 24-bit formats.
    switch (format) {
        case VideoPixelFormat_I420:
        case VideoPixelFormat_YV12:
        case VideoPixelFormat_NV12:
        case VideoPixelFormat_NV21:
            // A full luma plane and chroma of half its size: 1280 x 720 gives 921600 * 3 / 2 =
            // 1382400 bytes.
            return w * h * 3 / 2;
        case VideoPixelFormat_YUY2:
        case VideoPixelFormat_UYVY:
            return w * h * 2;
        case VideoPixelFormat_RGBA32:
        case VideoPixelFormat_BGRA32:
            return w * h * 4;
        case VideoPixelFormat_BGR24:
        case VideoPixelFormat_BGR24VFlip:
        case VideoPixelFormat_RGB24:
        case VideoPixelFormat_RGB24VFlip:
            return w * h * 3;
        default:
            return 0;
    }
}

// Lives for one callback: at most one buffer, described as the callback asked.
class CToolkit final : public IVideoDataGrabber2Toolkit {
public:
    explicit CToolkit(IMemoryBufferAllocator* allocator) : m_pAllocator(allocator) {}

    int32_t AllocOutputFrame(uint32_t format, uint32_t flag, TvnSize size, const TvnRect& rect, uint32_t rotation,
                             uint8_t** data, uint32_t* length) override {
        // A held buffer is the mark that this callback has already had its one allocation.
        if (m_buffer) return CORVANE_E_FAIL;
        const uint64_t bytes = ToolkitBytes(format, size.width, size.height);
        if (!IsValidFrameGeometry(format, flag, size, rect) || bytes == 0) return CORVANE_E_INVALIDARG;
        IMemoryBuffer* made = nullptr;
        // The size test stands first so that the cast in the Alloc call cannot drop high bits.
        if (bytes > UINT32_MAX || m_pAllocator->Alloc(static_cast<uint32_t>(bytes), &made) != CORVANE_OK ||
            made == nullptr)
            return CORVANE_E_OUTOFMEMORY;
        // Takes over the reference from Alloc, so the early return below gives the buffer back.
        CTvnPtr<IMemoryBuffer> buffer(made);
        uint8_t* memory = nullptr;
        if (buffer->GetData(&memory) != CORVANE_OK || buffer->SetLength(static_cast<uint32_t>(bytes)) != CORVANE_OK)
            return CORVANE_E_OUTOFMEMORY;
        // Members change only after every step has succeeded. A failed call therefore leaves the
        // toolkit empty, and the callback may try again, for example with a smaller picture.
        m_buffer = std::move(buffer);
        m_format = {format, flag, size.width, size.height};
        m_rect = rect;
        m_rotation = rotation;
        if (data != nullptr) *data = memory;
        if (length != nullptr) *length = static_cast<uint32_t>(bytes);
        return CORVANE_OK;
    }

    // The picture the callback filled as a new locked frame, or null when it made none.
    CTvnPtr<IContainer> MakeFrame(IContainer* input) const {
        IContainer* made = nullptr;
        // An empty result becomes a null replacement in OnVideoFrameCB, and the original frame
        // then goes on.
        if (!m_buffer || !CreateFrameContainer(&made)) return {};
        CTvnPtr<IContainer> frame(made);
        SetVideoFrameBuffer(made, m_buffer.get());
        SetVideoFrameFormat(made, m_format.format);
        SetVideoFrameFormatFlag(made, m_format.flag);
        SetVideoFrameSize(made, m_format.width, m_format.height);
        SetVideoFrameValidRect(made, m_rect);
        SetVideoFrameRotation(made, m_rotation);
        SetVideoFrameTimestamp(made, GetVideoFrameTimestamp(input));
        float rate = 0;
        // An input without a frame rate leaves the key unset here instead of writing a rate of 0.
        if (input->GetFloat(VFKEY_FRAME_RATE, &rate) == CORVANE_OK) made->SetFloat(VFKEY_FRAME_RATE, rate);
        // The lock comes after the last attribute; a new Set call belongs above it.
        made->Lock();
        return frame;
    }

private:
    // Borrowed: CVideoDataGrabber2 holds the reference, and the toolkit lives only within one of
    // its calls.
    IMemoryBufferAllocator* m_pAllocator;
    CTvnPtr<IMemoryBuffer> m_buffer;
    // The description is written together with m_buffer and means nothing while that is empty.
    FrameDataFormat m_format;
    TvnRect m_rect;
    uint32_t m_rotation = 0;
};

}  // namespace

// --- frame grabbers -----------------------------------------------------------------------------

int32_t CASFrameGrabber::NonDelegatingQueryInterface(const TVNGUID& iid, void** out) {
    // The cast selects the right base subobject. With several interface bases their addresses
    // differ, so converting the object pointer itself to void* would give callers the wrong table.
    if (IsEqualTvnGuid(iid, IID_IASInput)) return CTvnUnknown::CopyOut(static_cast<IASInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInputGuard)) return CTvnUnknown::CopyOut(static_cast<IASInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASOutput)) return CTvnUnknown::CopyOut(static_cast<IASOutput*>(this), out);
    return CTvnUnknown2::NonDelegatingQueryInterface(iid, out);
}

bool CASFrameGrabber::SetCallback(IASFrameCB_RealTime* callback) {
    // A refused null leaves a callback set earlier in place.
    if (callback == nullptr) return false;
    m_pCallback = callback;
    return true;
}

int32_t CASFrameGrabber::DeliverCursor(IContainer* cursorFrame) {
    // The callback's result is ignored, so a cursor that the data grabber cannot read still goes
    // downstream.
    if (m_pCallback != nullptr) m_pCallback->OnASCursorFrameCB(cursorFrame);
    // The base name is needed: an unqualified call would find this override and recurse without
    // end. The same holds for both Deliver methods.
    CASOutput::DeliverCursor(cursorFrame);
    return CORVANE_OK;
}

int32_t CASFrameGrabber::Deliver(IContainer* frame) {
    if (m_pCallback != nullptr) m_pCallback->OnASFrameCB(frame);
    CASOutput::Deliver(frame);
    return CORVANE_OK;
}

int32_t CVideoFrameGrabber::NonDelegatingQueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CTvnUnknown::CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard))
        return CTvnUnknown::CopyOut(static_cast<IVideoInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CTvnUnknown::CopyOut(static_cast<IVideoOutput*>(this), out);
    return CTvnUnknown2::NonDelegatingQueryInterface(iid, out);
}

bool CVideoFrameGrabber::SetCallback(IVideoFrameCB_RealTime* callback) {
    if (callback == nullptr) return false;
    m_pCallback = callback;
    return true;
}

int32_t CVideoFrameGrabber::Deliver(IContainer* frame) {
    // Preset to null, so a callback that never writes the slot simply means no replacement.
    IContainer* replacement = nullptr;
    if (m_pCallback != nullptr) m_pCallback->OnVideoFrameCB(frame, &replacement);
    // Takes over the callback's reference and drops it when the function returns, after the
    // delivery below has used the picture.
    const CTvnPtr<IContainer> held(replacement);
    CVideoOutput::Deliver(replacement != nullptr ? replacement : frame);
    return CORVANE_OK;
}

int32_t CreateASFrameGrabber(IASFrameCB_RealTime* callback, ITvnUnknown** out) {
    return CreateFrameGrabber<CASFrameGrabber>(nullptr, callback, out);
}

int32_t CreateASFrameGrabberAggregated(ITvnUnknown* outer, IASFrameCB_RealTime* callback, ITvnUnknown** out) {
    return CreateFrameGrabber<CASFrameGrabber>(outer, callback, out);
}

int32_t CreateVideoFrameGrabber(IVideoFrameCB_RealTime* callback, ITvnUnknown** out) {
    return CreateFrameGrabber<CVideoFrameGrabber>(nullptr, callback, out);
}

int32_t CreateVideoFrameGrabberAggregated(ITvnUnknown* outer, IVideoFrameCB_RealTime* callback,
                                          ITvnUnknown** out) {
    return CreateFrameGrabber<CVideoFrameGrabber>(outer, callback, out);
}

// --- the screen-share data grabber --------------------------------------------------------------

int32_t CASDataGrabber::QueryInterface(const TVNGUID& iid, void** out) {
    // m_pInner is the non-delegating identity, so it answers from its own table. A delegating
    // query would come back to this method and loop. While Init is still running m_pInner is null,
    // and the query goes to the base.
    if (m_pInner != nullptr && IsInnerPin<ASPinFamily>(iid)) return m_pInner->QueryInterface(iid, out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CASDataGrabber::Init() {
    m_cursorId = 0;
    // The callback is tested first, so nothing is created for null. This object is passed twice:
    // as the outer identity on which the pins count, and as the callback that receives the frames.
    return m_pCallback != nullptr &&
           CreateASFrameGrabberAggregated(static_cast<CTvnUnknown*>(this), this, &m_pInner) == CORVANE_OK;
}

CASDataGrabber::~CASDataGrabber() {
    // The inner grabber calls back into this object, so it is released first, while the callback
    // pointer and the cursor image are still in place.
    if (m_pInner != nullptr) m_pInner->Release();
    m_pInner = nullptr;
    m_pCallback = nullptr;
    m_cursorId = 0;
    m_cursorImage.Free();
}

int32_t CASDataGrabber::OnASCursorFrameCB(IContainer* cursorFrame) {
    CursorFrameFields cursor;
    // On failure the application hears nothing of this cursor, and the image kept from an earlier
    // one stays as it was.
    if (!ReadCursorFrame(cursorFrame, &cursor)) return CORVANE_E_FAIL;
    const TvnPoint origin = CursorOrigin(cursor.position, cursor.hotspot, cursor.displaySize, cursor.size);
    // Four bytes for each pixel, widened before multiplying: a 32 x 32 cursor needs 4096.
    const uint64_t bytes = uint64_t(cursor.size.width) * uint64_t(cursor.size.height) * 4;
    // The image is kept between calls, because many cursor frames may only move the same shape.
    // The test for an empty image covers the first cursor: m_cursorId starts at 0, and a real id
    // may be 0 as well.
    if (m_cursorImage.GetSize() == 0 || m_cursorImage.GetSize() != bytes || cursor.id != m_cursorId) {
        if (bytes > UINT32_MAX || !m_cursorImage.SetSize(static_cast<uint32_t>(bytes))) {
            // Freeing brings the size back to 0, so the next cursor frame tries the expansion
            // again even with the same id. This cursor is dropped without an error.
            m_cursorImage.Free();
            return CORVANE_OK;
        }
        CopyCursorImage(uint32_t(cursor.size.width), uint32_t(cursor.size.height), cursor.stride,
                        cursor.bitsPerPixel, cursor.maskData, cursor.colorData, m_cursorImage.GetData());
        m_cursorId = cursor.id;
    }
    const TvnSize size{uint32_t(cursor.size.width), uint32_t(cursor.size.height)};
    const CursorPlacement placement{origin.x, origin.y, cursor.displaySize.width, cursor.displaySize.height};
    // Called for a reused image too, since position and timestamp may have changed.
    m_pCallback->OnCursorData(cursor.id, m_cursorImage.GetData(), m_cursorImage.GetSize(), &size, &placement,
                              cursor.timestamp);
    return CORVANE_OK;
}

int32_t CASDataGrabber::OnASFrameCB(IContainer* frame) {
    const TvnSize size = GetASFrameSize(frame);
    const FrameDataFormat format{GetASFrameFormat(frame), GetASFrameFormatFlag(frame), size.width, size.height};
    const TvnRect valid = GetASFrameValidRect(frame);
    const TvnSize picture = GetASFramePictureSize(frame);
    uint32_t count = 0, bytes = 0;
    std::vector<TvnRect> dirty;
    // A frame with no count, a count of 0 or no list skips the block and is delivered with no
    // dirty rectangles.
    if (frame->GetUInt32(ASKEY_DIRTY_COUNT, &count) == CORVANE_OK && count != 0 &&
        frame->GetBlobSize(ASKEY_DIRTY_RECTS, &bytes) == CORVANE_OK) {
        // The count comes from the sender: pass no more rectangles than the list holds.
        std::vector<int32_t> fields(bytes / 4);
        // The length asked for is rounded down to whole 32-bit fields. If the read fails, dirty
        // stays empty and the frame is still delivered.
        if (frame->GetBlob(ASKEY_DIRTY_RECTS, fields.data(), uint32_t(fields.size() * 4), nullptr) == CORVANE_OK) {
            // A rectangle takes four fields, 16 bytes, so a list of 48 bytes has room for 3
            // whatever the count says.
            dirty.resize(DirtyRectsHeld(count, bytes));
            for (size_t i = 0; i < dirty.size(); ++i)
                dirty[i] = {fields[4 * i], fields[4 * i + 1], fields[4 * i + 2], fields[4 * i + 3]};
        }
    }
    // The null is chosen explicitly because data() of an empty vector need not be null.
    m_pCallback->OnFrameData(GetASFrameId(frame), GetASFrameData(frame), GetASFrameDataSize(frame), &format, &valid,
                             dirty.empty() ? nullptr : dirty.data(), uint32_t(dirty.size()), &picture,
                             GetASFrameTimestamp(frame));
    return CORVANE_OK;
}

int32_t CreateASDataGrabber(IASDataCallback* callback, ITvnUnknown** out) {
    // Init runs as a second step after construction, since the constructor has no result with
    // which to report a failure.
    return CreateTvnInterface<CASDataGrabber>(IID_ITvnUnknown, out, [](CASDataGrabber& g) { return g.Init(); },
                                              callback);
}

// --- the video data grabbers --------------------------------------------------------------------

int32_t CVideoDataGrabber::QueryInterface(const TVNGUID& iid, void** out) {
    // Asks the non-delegating identity, for the same reason as in CASDataGrabber.
    if (m_pInner != nullptr && IsInnerPin<VideoPinFamily>(iid)) return m_pInner->QueryInterface(iid, out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CVideoDataGrabber::Init() {
    return m_pCallback != nullptr &&
           CreateVideoFrameGrabberAggregated(static_cast<CTvnUnknown*>(this), this, &m_pInner) == CORVANE_OK;
}

CVideoDataGrabber::~CVideoDataGrabber() {
    if (m_pInner != nullptr) m_pInner->Release();
    m_pInner = nullptr;
    m_pCallback = nullptr;
}

uint32_t CVideoDataGrabber::OnVideoFrameCB(IContainer* frame, IContainer** replacement) {
    // Cleared before the check, so that a refused frame also leaves no stale pointer. This class
    // never replaces a picture.
    if (replacement != nullptr) *replacement = nullptr;
    // The code returned here is not read by CVideoFrameGrabber::Deliver: a refused frame is hidden
    // from the application but still goes downstream.
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Memory)) return uint32_t(CORVANE_E_INVALIDARG);
    const FrameDataFormat format = VideoFormatOf(frame);
    const TvnRect valid = GetVideoFrameValidRect(frame);
    m_pCallback->OnFrameData(GetVideoFrameData(frame), GetVideoFrameDataSize(frame), &format, &valid,
                             GetVideoFrameRotation(frame), GetVideoFrameTimestamp(frame));
    return CORVANE_OK;
}

int32_t CreateVideoDataGrabber(IVideoDataCallback* callback, ITvnUnknown** out) {
    return CreateTvnInterface<CVideoDataGrabber>(IID_ITvnUnknown, out, [](CVideoDataGrabber& g) { return g.Init(); },
                                                 callback);
}

int32_t CVideoDataGrabber2::QueryInterface(const TVNGUID& iid, void** out) {
    if (m_pInner != nullptr && IsInnerPin<VideoPinFamily>(iid)) return m_pInner->QueryInterface(iid, out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CVideoDataGrabber2::Init() {
    if (m_pCallback == nullptr ||
        CreateVideoFrameGrabberAggregated(static_cast<CTvnUnknown*>(this), this, &m_pInner) != CORVANE_OK)
        return false;
    const CFrameBufferAllocatorGuard allocator;
    // The inner grabber already exists at this point; the destructor releases it when Init fails
    // here.
    if (allocator.Get() == nullptr) return false;
    // The smart pointer takes over a reference without adding one, so it is added here. It keeps
    // the allocator usable after the guard's scope ends.
    allocator.Get()->AddRef();
    m_pAllocator = CTvnPtr<IMemoryBufferAllocator>(allocator.Get());
    return true;
}

CVideoDataGrabber2::~CVideoDataGrabber2() {
    // The allocator is released by its own member after this body, so it outlives the inner
    // grabber's release.
    if (m_pInner != nullptr) m_pInner->Release();
    m_pInner = nullptr;
    m_pCallback = nullptr;
}

uint32_t CVideoDataGrabber2::OnVideoFrameCB(IContainer* frame, IContainer** replacement) {
    if (replacement != nullptr) *replacement = nullptr;
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Memory)) return uint32_t(CORVANE_E_INVALIDARG);
    const FrameDataFormat format = VideoFormatOf(frame);
    const TvnRect valid = GetVideoFrameValidRect(frame);
    // On the stack, so the application must not keep the toolkit pointer beyond OnFrameData.
    CToolkit toolkit(m_pAllocator.get());
    m_pCallback->OnFrameData(GetVideoFrameData(frame), GetVideoFrameDataSize(frame), &format, &valid,
                             GetVideoFrameRotation(frame), GetVideoFrameTimestamp(frame), &toolkit);
    // Detach passes the single reference to the caller, where Deliver releases it after use.
    // Without an allocated buffer this stores null.
    if (replacement != nullptr) *replacement = toolkit.MakeFrame(frame).Detach();
    return CORVANE_OK;
}

int32_t CreateVideoDataGrabber2(IVideoDataCallback2* callback, ITvnUnknown** out) {
    return CreateTvnInterface<CVideoDataGrabber2>(IID_ITvnUnknown, out,
                                                  [](CVideoDataGrabber2& g) { return g.Init(); }, callback);
}

}  // namespace Corvane
