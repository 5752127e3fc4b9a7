// The background nodes for camera pictures. The extractor hands every frame to background
// extraction and sends out a new I420 frame with the backdrop replaced; the replacer does
// the same through background replacement, at most 24 frames a second. The replacement
// picture is a bitmap or the latest frame another chain delivers to the node's inner input.
//
// Both start disabled and pass frames through unchanged until they are given something to
// do; whenever a step fails, or a frame's memory does not hold its picture, the input frame
// goes out unchanged. Each node has one lock around its state and its processing; delivery
// downstream and the extractor's first-frame call happen after it is left.
#pragma once

#include <cstdint>

#include "os/gdi/bitmap.h"
#include "source/locks.h"
#include "source/memory_buffer.h"
#include "source/pins.h"
#include "source/timing.h"
#include "source/video_background_helpers.h"
#include "source/video_inner_chain.h"
#include "source/video_rhq_process.h"

namespace Corvane {

// Told when the extractor receives its first frame after creation or a start or stop of its
// input.
class FirstFrameSink {
public:
    virtual void OnFirstFrame() = 0;

protected:
    ~FirstFrameSink() = default;
};

class IVideoBackgroundExtractor : public ITvnUnknown {
public:
    // The backdrop learned from the latest frame; CORVANE_E_FAIL without a frame or when
    // learning fails, CORVANE_E_INVALIDARG for a null out.
    virtual int32_t LearnBackdrop(BackdropColour* out) = 0;
    virtual int32_t LearnBackdropStrict(BackdropColour* out) = 0;
    // The backdrop to remove (null: learn it from the next frame); enables the node.
    virtual int32_t SetBackdrop(const BackdropColour* backdrop) = 0;
    // The replacement picture; enables the node. CORVANE_E_FAIL when it cannot be read.
    virtual int32_t SetBackgroundImage(const os::gdi::bitmap* bitmap) = 0;
    // The processing mode asked of background extraction; does not enable the node.
    virtual int32_t SetGpuRequest(uint8_t value) = 0;
    // The input whose frames become the replacement picture, with a reference.
    virtual int32_t GetBackgroundInput(IVideoInput** out) = 0;

protected:
    ~IVideoBackgroundExtractor() = default;
};

class IVideoBackgroundReplacer : public ITvnUnknown {
public:
    virtual int32_t SetBackgroundImage(const os::gdi::bitmap* bitmap) = 0;
    virtual int32_t GetBackgroundInput(IVideoInput** out) = 0;
    // Not supported by this node: CORVANE_E_FAIL.
    virtual int32_t SetNoImageMode() = 0;

protected:
    ~IVideoBackgroundReplacer() = default;
};

class CVideoBackgroundExtractor : public CTvnUnknown,
                                        public IVideoBackgroundExtractor,
                                        public IVideoInput,
                                        public IVideoInputGuard,
                                        public IVideoOutput,
                                        public CVideoInputGuard,
                                        public CVideoOutput,
                                        public CVideoRhqProcess,
                                        public CVideoInnerInput::CCallback {
public:
    CVideoBackgroundExtractor() = default;

    // A node on the global context's frame allocator, handing out IVideoBackgroundExtractor;
    // CORVANE_E_FAIL when the context has no allocator.
    static int32_t Create(FirstFrameSink* sink, IVideoBackgroundExtractor** out);

    TVN_DECLARE_UNKNOWN
    // False for a null allocator.
    bool Init(FirstFrameSink* sink, IMemoryBufferAllocator* allocator);

    int32_t LearnBackdrop(BackdropColour* out) override;
    int32_t LearnBackdropStrict(BackdropColour* out) override;
    int32_t SetBackdrop(const BackdropColour* backdrop) override;
    int32_t SetBackgroundImage(const os::gdi::bitmap* bitmap) override;
    int32_t SetGpuRequest(uint8_t value) override;
    int32_t GetBackgroundInput(IVideoInput** out) override;

    // CORVANE_E_INVALIDARG for null, else CORVANE_OK whatever became of the frame.
    int32_t Deliver(IContainer* frame) override;
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }
    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

    // A memory frame becomes the replacement picture and enables the node;
    // CORVANE_E_INVALIDARG for any other.
    int32_t OnInnerDeliver(IContainer* frame) override;

protected:
    ~CVideoBackgroundExtractor() override;

private:
    int32_t OnStart() override;
    int32_t OnStop() override;

    int32_t LearnFromHeld(bool strict, BackdropColour* out);
    bool ApplyGpuRequest();
    bool ApplyBackdrop(IContainer* frame);
    void PushBackgroundPicture(IContainer* frame);
    CTvnPtr<IContainer> ExtractFrame(IContainer* frame);

    FirstFrameSink* m_pSink = nullptr;  // not counted
    CTvnPtr<IMemoryBufferAllocator> m_allocator;
    CCriticalSection m_lock{0};
    bool m_bEnabled = false;
    CTvnPtr<IContainer> m_held;
    bool m_bGpuRequestPending = false;
    uint8_t m_gpuRequest = 0;
    bool m_bBackdropPending = false;
    std::unique_ptr<BackdropColour> m_backdrop;  // null: learn from the frame
    CVideoInnerInput m_innerInput{this};
    CVideoBackgroundImageHelper m_imageHelper{"CVideoBackgroundExtractor::m_biHelper"};
};

class CVideoBackgroundReplacer : public CTvnUnknown,
                                       public IVideoBackgroundReplacer,
                                       public IVideoInput,
                                       public IVideoInputGuard,
                                       public IVideoOutput,
                                       public CVideoInputGuard,
                                       public CVideoOutput,
                                       public CVideoProcess,
                                       public CVideoInnerInput::CCallback {
public:
    CVideoBackgroundReplacer() = default;

    static int32_t Create(IVideoBackgroundReplacer** out);

    TVN_DECLARE_UNKNOWN
    bool Init(IMemoryBufferAllocator* allocator);

    int32_t SetBackgroundImage(const os::gdi::bitmap* bitmap) override;
    int32_t GetBackgroundInput(IVideoInput** out) override;
    int32_t SetNoImageMode() override { return CORVANE_E_FAIL; }

    // Frames above the rate limit are dropped; CORVANE_OK for every non-null frame.
    int32_t Deliver(IContainer* frame) override;
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }
    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }
    int32_t OnInnerDeliver(IContainer* frame) override;

protected:
    ~CVideoBackgroundReplacer() override;

private:
    void PushBackgroundPicture(IContainer* frame);
    CTvnPtr<IContainer> ReplaceFrame(IContainer* frame);

    CTvnPtr<IMemoryBufferAllocator> m_allocator;
    CCriticalSection m_lock{0};
    bool m_bEnabled = false;
    CVideoInnerInput m_innerInput{this};
    CVideoBackgroundImageHelper m_imageHelper{"CVideoBackgroundReplacer::m_biHelper"};
    CFrameRateLimiter m_limiter{24.0f};
};

}  // namespace Corvane
