/*
 * Finds faces in video frames in two ways. The pipeline node's Deliver checks a frame, settles
 * whether the node counts as a running detector, and sends the frame on, as a copy carrying a face
 * record when detection worked and as it came otherwise. The counter lives in the global context
 * and is shared with other nodes, so registering and unregistering must stay paired. The second
 * class answers a direct call about a rectangle of a caller's picture and delivers nothing. Both
 * turn a rectangle into plane pointers and strides with LocatePictureSource, then choose the
 * detection by pixel format.
 */
#include "source/video_face_detector.h"

#include "source/convert2i420.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/global_context.h"
#include "source/video_background_helpers.h"

namespace Corvane {

// --- the node -------------------------------------------------------------------------------

int32_t CVideoFaceDetector::Create(ITvnUnknown** out) {
    // The lambda is the set-up step: a node whose Init finds no allocator must not be handed out,
    // since Detect needs one for its records.
    return CreateTvnInterface<CVideoFaceDetector>(IID_ITvnUnknown, out,
                                                  [](CVideoFaceDetector& node) { return node.Init(); });
}

CVideoFaceDetector::~CVideoFaceDetector() {
    // The counter outlives this node, so a registration left behind would keep raising the number
    // that other detectors pass to the library.
    Unregister();
    Uninit();
}

bool CVideoFaceDetector::Init() {
    // The guard lasts only for this call. The node's lasting hold on the allocator is the
    // reference the other Init takes.
    const CMemoryBufferAllocatorGuard shared;
    return Init(shared.Get());
}

bool CVideoFaceDetector::Init(IMemoryBufferAllocator* allocator) {
    if (allocator == nullptr) return false;
    // CTvnPtr takes over a reference without adding one, so it is added here first; without it the
    // caller's own reference would be released with the node.
    allocator->AddRef();
    m_allocator = CTvnPtr<IMemoryBufferAllocator>(allocator);
    return true;
}

int32_t CVideoFaceDetector::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    // Each cast picks the base whose interface was asked for. The bases lie at different addresses
    // in the object, so passing plain `this` would hand out the wrong pointer.
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// The pointer doubles as the registered flag. Clearing it makes a second call do nothing, so one
// registration is subtracted once, whether a frame with a record or the destructor comes first.
void CVideoFaceDetector::Unregister() {
    if (m_pRegistration == nullptr) return;
    m_pRegistration->fetch_sub(1);
    m_pRegistration = nullptr;
}

int32_t CVideoFaceDetector::Deliver(IContainer* frame) {
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Memory)) return CORVANE_E_INVALIDARG;
    void* record = nullptr;
    if (frame->GetUnknown(VFKEY_FACE_RECORD, IID_IMemoryBuffer, &record) == CORVANE_OK && record != nullptr) {
        // The lookup hands over a reference, which is given back at once because only the presence
        // of a record matters here.
        static_cast<IMemoryBuffer*>(record)->Release();
        // An earlier detector's result stands; this one no longer counts.
        Unregister();
        CVideoOutput::Deliver(frame);
        return CORVANE_OK;
    }
    // A node registers on the first frame that arrives without a record, and again after each time
    // it stepped back. Say A feeds B: A registers and the count is 1. If A fails on a frame, B
    // sees no record and registers, making 2. On the next frame A detects with 2, and B then finds
    // the record and takes the count back to 1.
    int32_t detectors = 0;
    if (m_pRegistration == nullptr) {
        m_pRegistration = &CGlobalContext::Instance().FaceDetectorCount();
        detectors = m_pRegistration->fetch_add(1) + 1;
    } else {
        // Already registered: the count is read afresh for every frame, as other nodes may have
        // come or gone since the last one.
        detectors = m_pRegistration->load();
    }
    if (EnsureInit()) SetFaceDetectParam(detectors);
    const CTvnPtr<IContainer> detected = Detect(frame);
    // A failed detection costs the frame its record but not its delivery. `detected` holds the
    // copy's reference until the call downstream returns.
    CVideoOutput::Deliver(detected ? detected.get() : frame);
    return CORVANE_OK;
}

// Builds the record in a buffer of its own and attaches it to a copy of the frame, leaving the
// input container unchanged. Any failure returns null, which Deliver takes as the sign to send the
// input itself.
CTvnPtr<IContainer> CVideoFaceDetector::Detect(IContainer* frame) {
    const uint32_t format = GetVideoFrameFormat(frame);
    const uint32_t rotation = GetVideoFrameRotation(frame);
    if (!IsValidRotation(rotation) || !IsReadableVideoFrame(frame)) return {};
    const uint8_t* data = GetVideoFrameData(frame);
    uint8_t* out = nullptr;
    const CTvnPtr<IMemoryBuffer> buffer = AllocateBufferOfLength(m_allocator.get(), sizeof(FaceRecord), &out);
    if (data == nullptr || out == nullptr) return {};
    const TvnRect r = GetVideoFrameValidRect(frame);
    const TvnSize size{static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height)};
    // Detection sees the valid rectangle alone: the pointers start at its corner and `size` is its
    // extent, while the strides still step through the whole picture.
    const PictureSourceAt s = LocatePictureSource(data, format, GetVideoFrameSize(frame), r);
    const auto d = static_cast<int>(rotation);
    auto* face = reinterpret_cast<FaceRecord*>(out);
    bool done = false;
    // YV12 shares the I420 call and the VFlip formats share the upright ones, so plane order and
    // row direction must already be settled in the pointers and strides of `s`.
    switch (format) {
        case VideoPixelFormat_I420:
        case VideoPixelFormat_YV12:
            done = DetectFaces_I420(d, s.y, s.u, s.v, s.lumaStride, s.chromaStride, size, face);
            break;
        case VideoPixelFormat_YUY2:
            done = DetectFaces_Yuy2(d, s.packed, s.packedStride, size, face);
            break;
        case VideoPixelFormat_UYVY:
            done = DetectFaces_Uyvy(d, s.packed, s.packedStride, size, face);
            break;
        case VideoPixelFormat_BGR24:
        case VideoPixelFormat_BGR24VFlip:
            done = DetectFaces_Bgr24(d, s.packed, s.packedStride, size, face);
            break;
        case VideoPixelFormat_RGB24:
        case VideoPixelFormat_RGB24VFlip:
            done = DetectFaces_Rgb24(d, s.packed, s.packedStride, size, face);
            break;
        case VideoPixelFormat_BGRA32:
            done = DetectFaces_Bgra32(d, s.packed, s.packedStride, size, face);
            break;
        case VideoPixelFormat_NV12:
            // The chroma of NV12 and NV21 is one interleaved plane, passed through s.u. The byte
            // order within it is told by the choice of function.
            done = DetectFaces_Nv12(d, s.y, s.u, s.lumaStride, size, face);
            break;
        case VideoPixelFormat_NV21:
            done = DetectFaces_Nv21(d, s.y, s.u, s.lumaStride, size, face);
            break;
        default:
            break;
    }
    if (!done) return {};

    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return {};
    CTvnPtr<IContainer> output(made);
    // The record goes in after the copied items, so nothing from the input can replace it.
    if (frame->CopyAllItems(made) != CORVANE_OK ||
        made->SetUnknown(VFKEY_FACE_RECORD, buffer.get()) != CORVANE_OK)
        return {};
    // Locked after the last change and before the copy leaves this method.
    made->Lock();
    return output;
}

// --- the effects module's detector ----------------------------------------------------------

int32_t CFrameFaceDetector_EZU::Create(IFrameFaceDetector** out) {
    return CreateTvnInterface<CFrameFaceDetector_EZU>(IID_IFrameFaceDetector, out, TvnNoInit{});
}

int32_t CFrameFaceDetector_EZU::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IFrameFaceDetector))
        return CopyOut(static_cast<IFrameFaceDetector*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

int32_t CFrameFaceDetector_EZU::QueryAgentParam(void* buffer) {
    // The base class must be named: both methods have the same name, and an unqualified call would
    // call this one again.
    return CEzuProcess_FD::QueryAgentParam(buffer) ? CORVANE_OK : CORVANE_E_FAIL;
}

// Works in the order arguments, format, sizes, detection, so the module is not reached until the
// rectangle is known to lie inside the bytes given.
int32_t CFrameFaceDetector_EZU::Detect(const uint8_t* data, uint32_t length, const FaceDetectPicture* picture,
                                       const FaceDetectRect* rect, const int32_t* rotation, void* result,
                                       uint32_t* status, uint32_t* detail) {
    if (data == nullptr || length == 0 || picture == nullptr || rect == nullptr || rotation == nullptr ||
        result == nullptr || status == nullptr || detail == nullptr || rect->width < 2 || rect->height < 2 ||
        *rotation < 0 || !IsValidRotation(static_cast<uint32_t>(*rotation)))
        return CORVANE_E_INVALIDARG;
    const uint32_t format = picture->format;
    // Tested before the length and the rectangle, so a format without a detection answers
    // CORVANE_E_FAIL even when the sizes are wrong too. A byte count of 0 for a single pixel marks
    // a format the size helper does not know.
    if (format == VideoPixelFormat_RGBA32 || VideoFrameBytesRead(format, 1, 1) == 0 ||
        format == VideoPixelFormat_I420A)
        return CORVANE_E_FAIL;
    // The picture is read at its strides and the rectangle inside it: nothing past the
    // bytes handed over.
    const TvnSize whole{picture->width, picture->height};
    // The sums are made in 64 bits because 32 would wrap: x = 4294967295 with width 2 would come
    // to 1 and pass as inside the picture.
    if (uint64_t{length} < VideoFrameBytesRead(format, whole.width, whole.height) ||
        uint64_t{rect->x} + rect->width > whole.width || uint64_t{rect->y} + rect->height > whole.height)
        return CORVANE_E_INVALIDARG;
    // Width and height are rounded down to even numbers, so 101 by 75 is detected as 100 by 74.
    // The earlier test for at least 2 keeps the result from reaching 0.
    const TvnRect r{static_cast<int32_t>(rect->x), static_cast<int32_t>(rect->y),
                    static_cast<int32_t>(rect->width & ~1u), static_cast<int32_t>(rect->height & ~1u)};
    const TvnSize size{static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height)};
    const PictureSourceAt s = LocatePictureSource(data, format, whole, r);
    const int d = *rotation;
    bool done = false;
    switch (format) {
        case VideoPixelFormat_I420:
        case VideoPixelFormat_YV12:
            done = Detect_I420(d, s.y, s.u, s.v, s.lumaStride, s.chromaStride, size, result, status, detail);
            break;
        case VideoPixelFormat_YUY2:
            done = Detect_Yuy2(d, s.packed, s.packedStride, size, result, status, detail);
            break;
        case VideoPixelFormat_UYVY:
            done = Detect_Uyvy(d, s.packed, s.packedStride, size, result, status, detail);
            break;
        case VideoPixelFormat_BGR24:
        case VideoPixelFormat_BGR24VFlip:
            done = Detect_Bgr24(d, s.packed, s.packedStride, size, result, status, detail);
            break;
        case VideoPixelFormat_RGB24:
        case VideoPixelFormat_RGB24VFlip:
            done = Detect_Rgb24(d, s.packed, s.packedStride, size, result, status, detail);
            break;
        case VideoPixelFormat_BGRA32:
            done = Detect_Bgra32(d, s.packed, s.packedStride, size, result, status, detail);
            break;
        case VideoPixelFormat_NV12:
            done = Detect_Nv12(d, s.y, s.u, s.lumaStride, size, result, status, detail);
            break;
        case VideoPixelFormat_NV21:
            done = Detect_Nv21(d, s.y, s.u, s.lumaStride, size, result, status, detail);
            break;
        default:
            return CORVANE_E_FAIL;
    }
    return done ? CORVANE_OK : CORVANE_E_FAIL;
}

}  // namespace Corvane
