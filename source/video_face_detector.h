// Face detection for the effect nodes. CVideoFaceDetector is a pipeline node: it runs the
// pre-processing library's face detection on each frame and passes the frame on with the
// 1004-byte face record attached, which the beautifier, light adaption and filter nodes
// downstream read. CFrameFaceDetector_EZU has no pins: its Detect runs the effects module's
// face detection on a picture the caller hands over and answers at once.
//
// The nodes that run detection are counted in the global context, and the count goes to
// the library with every detection (it spaces its full searches by it). A node that meets a
// frame that already has a record passes it on untouched and stops counting itself, so two
// detectors in one chain count as one.
#pragma once

#include <atomic>
#include <cstdint>

#include "source/ezu_process.h"
#include "source/memory_buffer.h"
#include "source/pins.h"
#include "source/tvn_unknown.h"
#include "source/video_process.h"

namespace Corvane {

class CVideoFaceDetector : public CTvnUnknown,
                           public IVideoInput,
                           public IVideoInputGuard,
                           public IVideoOutput,
                           public CVideoInputGuard,
                           public CVideoOutput,
                           public CVideoProcess {
public:
    CVideoFaceDetector() = default;

    // A node on the global context's plain allocator, handing out its ITvnUnknown.
    static int32_t Create(ITvnUnknown** out);
    // Takes the global context's plain allocator; false when it has none.
    bool Init();
    // The same with an allocator the node is given; false for null.
    bool Init(IMemoryBufferAllocator* allocator);

    TVN_DECLARE_UNKNOWN
    // CORVANE_E_INVALIDARG, nothing delivered, for a frame that fails validation; else
    // CORVANE_OK with the frame delivered, with a record when detection succeeded.
    int32_t Deliver(IContainer* frame) override;
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }
    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

    bool IsRegistered() const { return m_pRegistration != nullptr; }

protected:
    ~CVideoFaceDetector() override;

private:
    void Unregister();
    // The input with its record, or null when detection fails.
    CTvnPtr<IContainer> Detect(IContainer* frame);

    std::atomic<int32_t>* m_pRegistration = nullptr;
    CTvnPtr<IMemoryBufferAllocator> m_allocator;
};

// The picture Detect is given: its format, a word Detect does not read, its size.
struct FaceDetectPicture {
    uint32_t format;
    uint32_t reserved;
    uint32_t width;
    uint32_t height;
};

// Rectangles of Detect: x, y, width, height.
struct FaceDetectRect {
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
};

class IFrameFaceDetector : public ITvnUnknown {
public:
    // The module's 4-byte result for the rectangle of the picture, turned by *rotation,
    // into `result`; *status and *detail as the module's adapter writes them. CORVANE_OK;
    // CORVANE_E_INVALIDARG before the module is touched for null pointers, a length of 0 or
    // one shorter than the picture, a rectangle under 2 pixels wide or high or outside the
    // picture, or a rotation other than 0, 90, 180, 270; CORVANE_E_FAIL for a format
    // without a detection or a failed detection.
    virtual int32_t Detect(const uint8_t* data, uint32_t length, const FaceDetectPicture* picture,
                           const FaceDetectRect* rect, const int32_t* rotation, void* result,
                           uint32_t* status, uint32_t* detail) = 0;
    // The module's 4-byte face-detection parameter; CORVANE_E_FAIL without the module.
    virtual int32_t QueryAgentParam(void* buffer) = 0;

protected:
    ~IFrameFaceDetector() = default;
};

class CFrameFaceDetector_EZU : public CTvnUnknown, public IFrameFaceDetector, public CEzuProcess_FD {
public:
    CFrameFaceDetector_EZU() = default;

    // A new detector handing out IFrameFaceDetector; the module opens on the first Detect.
    static int32_t Create(IFrameFaceDetector** out);

    TVN_DECLARE_UNKNOWN
    int32_t Detect(const uint8_t* data, uint32_t length, const FaceDetectPicture* picture,
                   const FaceDetectRect* rect, const int32_t* rotation, void* result, uint32_t* status,
                   uint32_t* detail) override;
    int32_t QueryAgentParam(void* buffer) override;

protected:
    ~CFrameFaceDetector_EZU() override = default;
};

}  // namespace Corvane
