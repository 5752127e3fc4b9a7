// A capturer without a device: the application pushes raw pictures into it, and each one,
// copied into a frame buffer and described with the capturer's fixed format, goes out
// through its output while it runs, cropped and rotated as the capturer's modes say.
#pragma once

#include <cstdint>

#include "source/clock.h"
#include "source/memory_buffer.h"
#include "source/pins.h"
#include "source/video_cap_shaping.h"

namespace Corvane {

// The picture a capturer produces: a VideoPixelFormat, its range flag and its size.
struct CaptureFormatDesc {
    uint32_t format = 0;
    uint32_t flag = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

class IVideoCapturer : public IVideoOutput {
public:
    virtual int32_t Start() = 0;
    virtual int32_t Stop() = 0;
    // Either out may be null, not both (CORVANE_E_INVALIDARG).
    virtual int32_t GetCaptureFormat(CaptureFormatDesc* desc, float* frameRate) = 0;
    // Kept for capturers with a device; CORVANE_E_NOTIMPL here.
    virtual int32_t SetDeviceOption(uint32_t option, void* value) = 0;

protected:
    ~IVideoCapturer() = default;
};

class IVideoCapturer_ExternalSource : public ITvnUnknown {
public:
    // One picture of the capture format, tightly packed in `length` bytes.
    virtual int32_t DeliverExternalFrame(const uint8_t* data, uint32_t length) = 0;

protected:
    ~IVideoCapturer_ExternalSource() = default;
};

class IVideoCapCropping : public ITvnUnknown {
public:
    virtual int32_t SetCropMode(uint32_t mode) = 0;  // 0 none, 1 4:3, 2 16:9
    virtual int32_t GetCropMode(uint32_t* mode) = 0;

protected:
    ~IVideoCapCropping() = default;
};

class IVideoCapRotation : public ITvnUnknown {
public:
    virtual int32_t SetRotationMode(uint32_t mode) = 0;  // 0-3: 0, 90, 180, 270 degrees
    virtual int32_t GetRotationMode(uint32_t* mode) = 0;

protected:
    ~IVideoCapRotation() = default;
};

class CDummyVideoCapturer final : public CTvnUnknown,
                                  public IVideoCapturer,
                                  public CVideoOutput,
                                  public IVideoCapturer_ExternalSource,
                                  public IVideoCapCropping,
                                  public CVideoCapCropping,
                                  public IVideoCapRotation,
                                  public CVideoCapRotation {
public:
    CDummyVideoCapturer() = default;

    // Answers IVideoCapturer, IVideoCapturer_ExternalSource, IVideoOutput,
    // IVideoCapCropping and IVideoCapRotation.
    TVN_DECLARE_UNKNOWN
    // False for a missing or invalid description or a missing service.
    bool Init(const CaptureFormatDesc* desc, float frameRate, IClock* clock, IMemoryBufferAllocator* allocator);

    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }
    int32_t Start() override;
    int32_t Stop() override;
    int32_t GetCaptureFormat(CaptureFormatDesc* desc, float* frameRate) override;
    int32_t SetDeviceOption(uint32_t option, void* value) override;

    // CORVANE_E_INVALIDARG for null data or a length that is not one whole picture of the
    // format; CORVANE_E_OUTOFMEMORY; otherwise CORVANE_OK, also when the capturer is stopped
    // and the picture is dropped.
    int32_t DeliverExternalFrame(const uint8_t* data, uint32_t length) override;

    int32_t SetCropMode(uint32_t mode) override;
    int32_t GetCropMode(uint32_t* mode) override;
    int32_t SetRotationMode(uint32_t mode) override;
    int32_t GetRotationMode(uint32_t* mode) override;

private:
    ~CDummyVideoCapturer() override;

    IClock* m_pClock = nullptr;                      // one reference
    IMemoryBufferAllocator* m_pAllocator = nullptr;  // one reference
    CaptureFormatDesc m_desc;
    float m_rate = 0;
    bool m_running = false;  // under the output's lock, as are both modes
};

// CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL when Init
// refuses.
int32_t CreateDummyVideoCapturer(const CaptureFormatDesc* desc, float frameRate, IClock* clock,
                                 IMemoryBufferAllocator* allocator, IVideoCapturer** out);

}  // namespace Corvane
