/*
 * Wraps each pushed picture in a frame container and hands it to the connected sink. The format,
 * rate, clock and allocator are set once by Init and then only read, so they need no lock. The
 * running flag and the crop and rotation modes can change at run time and are guarded by m_lock. A
 * picture is checked, copied and described before the lock is taken, then shaped and delivered
 * while it is held.
 */
#include "source/dummy_video_capturer.h"

#include <cstring>

#include "source/frame_attributes.h"
#include "source/frame_keys.h"

namespace Corvane {

int32_t CDummyVideoCapturer::QueryInterface(const TVNGUID& iid, void** out) {
    // Each interface is a separate base with its own address, so each identifier gets its own
    // cast.
    if (IsEqualTvnGuid(iid, IID_IVideoCapturer)) return CopyOut(static_cast<IVideoCapturer*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoCapturer_ExternalSource))
        return CopyOut(static_cast<IVideoCapturer_ExternalSource*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoCapCropping)) return CopyOut(static_cast<IVideoCapCropping*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoCapRotation)) return CopyOut(static_cast<IVideoCapRotation*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CDummyVideoCapturer::Init(const CaptureFormatDesc* desc, float frameRate, IClock* clock,
                               IMemoryBufferAllocator* allocator) {
    // Everything is checked before a member is set or a reference taken, so a refused Init leaves
    // both service pointers null for the destructor. Init is meant to run once per object, as it
    // does not release earlier services.
    if (desc == nullptr || !IsValidFormatSize(desc->format, desc->flag, {desc->width, desc->height}) ||
        clock == nullptr || allocator == nullptr)
        return false;
    m_desc = *desc;
    m_rate = frameRate;
    clock->AddRef();
    m_pClock = clock;
    allocator->AddRef();
    m_pAllocator = allocator;
    return true;
}

CDummyVideoCapturer::~CDummyVideoCapturer() {
    if (m_pAllocator != nullptr) m_pAllocator->Release();
    if (m_pClock != nullptr) m_pClock->Release();
}

int32_t CDummyVideoCapturer::Start() {
    CAutoLock hold(&m_lock);
    m_running = true;
    return CORVANE_OK;
}

// A delivery holds the same lock to its end, so this waits for one in progress, and after it
// returns no picture goes out until Start.
int32_t CDummyVideoCapturer::Stop() {
    CAutoLock hold(&m_lock);
    m_running = false;
    return CORVANE_OK;
}

int32_t CDummyVideoCapturer::GetCaptureFormat(CaptureFormatDesc* desc, float* frameRate) {
    if (desc == nullptr && frameRate == nullptr) return CORVANE_E_INVALIDARG;
    if (desc != nullptr) *desc = m_desc;
    if (frameRate != nullptr) *frameRate = m_rate;
    return CORVANE_OK;
}

int32_t CDummyVideoCapturer::SetDeviceOption(uint32_t, void*) {
    return CORVANE_E_NOTIMPL;
}

int32_t CDummyVideoCapturer::DeliverExternalFrame(const uint8_t* data, uint32_t length) {
    if (data == nullptr) return CORVANE_E_INVALIDARG;
    const TvnSize size{m_desc.width, m_desc.height};
    const TvnRect whole{0, 0, static_cast<int32_t>(m_desc.width), static_cast<int32_t>(m_desc.height)};
    // The rectangle spans the whole picture, so the length is checked against the full size and
    // not a cropped part.
    if (!IsValidFrameBuffer(m_desc.format, m_desc.flag, size, whole, length)) return CORVANE_E_INVALIDARG;
    uint8_t* pixels = nullptr;
    const CTvnPtr<IMemoryBuffer> buffer = AllocateBufferOfLength(m_pAllocator, length, &pixels);
    if (!buffer) return CORVANE_E_OUTOFMEMORY;
    // The pixels are copied, so the caller may reuse its memory as soon as the call returns.
    std::memcpy(pixels, data, length);

    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return CORVANE_E_OUTOFMEMORY;
    const CTvnPtr<IContainer> frame(made);
    // The time stamp is the clock's reading during this call, not a value from the application. An
    // attribute that cannot be stored ends the call before anything reaches the sink.
    if (!SetVideoFrameBuffer(made, buffer.get()) || !SetVideoFrameFormat(made, m_desc.format) ||
        !SetVideoFrameFormatFlag(made, m_desc.flag) || !SetVideoFrameSize(made, m_desc.width, m_desc.height) ||
        !SetVideoFrameTimestamp(made, m_pClock->Now()) || made->SetFloat(VFKEY_FRAME_RATE, m_rate) != CORVANE_OK)
        return CORVANE_E_OUTOFMEMORY;

    // The modes change between two frames, never during one.
    CAutoLock hold(&m_lock);
    // Tested under the lock that also covers the delivery, so Stop cannot slip in between. Coming
    // after the checks, it lets bad input be reported even while stopped.
    if (!m_running) return CORVANE_OK;
    // Cropping comes first, so its ratio applies to the picture as pushed: 16:9 followed by a 90
    // degree turn is seen as 9:16.
    CVideoCapCropping::Apply(made);
    CVideoCapRotation::Apply(made);
    // Follows the last change to the container and precedes the sink's first sight of it; new
    // attributes belong above this line.
    made->Lock();
    CVideoOutput::Deliver(made);
    return CORVANE_OK;
}

// Waits for a delivery in progress, so the new mode first shapes the next picture.
int32_t CDummyVideoCapturer::SetCropMode(uint32_t mode) {
    CAutoLock hold(&m_lock);
    CVideoCapCropping::SetMode(mode);
    return CORVANE_OK;
}

int32_t CDummyVideoCapturer::GetCropMode(uint32_t* mode) {
    if (mode == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    *mode = CVideoCapCropping::GetMode();
    return CORVANE_OK;
}

// Kept apart from the crop mode, so the two may be set in either order.
int32_t CDummyVideoCapturer::SetRotationMode(uint32_t mode) {
    CAutoLock hold(&m_lock);
    CVideoCapRotation::SetMode(mode);
    return CORVANE_OK;
}

int32_t CDummyVideoCapturer::GetRotationMode(uint32_t* mode) {
    if (mode == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    *mode = CVideoCapRotation::GetMode();
    return CORVANE_OK;
}

int32_t CreateDummyVideoCapturer(const CaptureFormatDesc* desc, float frameRate, IClock* clock,
                                 IMemoryBufferAllocator* allocator, IVideoCapturer** out) {
    return CreateTvnInterface<CDummyVideoCapturer>(IID_IVideoCapturer, out, [&](CDummyVideoCapturer& capturer) {
        return capturer.Init(desc, frameRate, clock, allocator);
    });
}

}  // namespace Corvane
