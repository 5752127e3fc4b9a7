// The background nodes for camera pictures. The extractor hands every frame to background
// extraction and sends out a new I420 frame with the backdrop replaced; the replacer does
// the same through background replacement, at most 24 frames a second, and its twin through
// the effects module. The replacement picture is a bitmap or the latest frame another chain
// delivers to the node's inner input.
//
// All start disabled and pass frames through unchanged until they are given something to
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
#include "source/ezu_process.h"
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
    // Replacement without a picture, where the node supports it (CORVANE_E_FAIL otherwise).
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
    void PushBackgroundPicture(IContainer* frame);
    CTvnPtr<IContainer> ExtractFrame(IContainer* frame);

    FirstFrameSink* m_pSink = nullptr;  // not counted
    CTvnPtr<IMemoryBufferAllocator> m_allocator;
    CCriticalSection m_lock{0};
    bool m_bEnabled = false;
    CTvnPtr<IContainer> m_held;
    bool m_bGpuRequestPending = false;
    uint8_t m_gpuRequest = 0;
    CPendingBackdrop m_backdrop;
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

// The replacer's twin over the effects module: the module puts the picture behind the person
// (image mode) or replaces the background without one (no-image mode), at most `rate` frames
// a second. Neither mode is on after creation and frames pass unchanged; a picture (bitmap or
// inner-input frame) selects image mode, SetNoImageMode the other, the last call winning.
// The output is an I420 frame of the valid rectangle with its sizes made even; a frame the
// module cannot take (RGBA32 and the formats without a member) or fails on goes out as it
// came, and so does every frame once the module's object failed to open.
class CVideoBackgroundReplacer_EZU : public CTvnUnknown,
                                     public IVideoBackgroundReplacer,
                                     public IVideoInput,
                                     public IVideoInputGuard,
                                     public IVideoOutput,
                                     public CVideoInputGuard,
                                     public CVideoOutput,
                                     public CEzuProcess_BGR,
                                     public CVideoInnerInput::CCallback {
public:
    explicit CVideoBackgroundReplacer_EZU(float rate) : m_limiter(rate) {}

    // A node on the global context's frame allocator with the module's object opened in
    // `mode` and given the configuration bytes; CORVANE_E_FAIL when Init fails.
    static int32_t Create(float rate, uint32_t mode, const void* config, uint32_t size,
                          IVideoBackgroundReplacer** out);

    TVN_DECLARE_UNKNOWN
    // False for a mode other than 0, 1 or 2 (before anything is touched), a null allocator,
    // or a module that cannot open its object or refuses the configuration.
    bool Init(uint32_t mode, const void* config, uint32_t size, IMemoryBufferAllocator* allocator);

    // Image mode with the bitmap; CORVANE_E_FAIL (the mode unchanged) when it cannot be read.
    int32_t SetBackgroundImage(const os::gdi::bitmap* bitmap) override;
    int32_t GetBackgroundInput(IVideoInput** out) override;
    int32_t SetNoImageMode() override;

    // Frames above the rate limit are dropped; CORVANE_OK for every non-null frame.
    int32_t Deliver(IContainer* frame) override;
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }
    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }
    // A memory frame becomes the picture and selects image mode; CORVANE_E_INVALIDARG for
    // any other.
    int32_t OnInnerDeliver(IContainer* frame) override;

protected:
    ~CVideoBackgroundReplacer_EZU() override;

private:
    void PushBackgroundPicture(IContainer* frame);
    CTvnPtr<IContainer> ReplaceFrame(IContainer* frame);

    CTvnPtr<IMemoryBufferAllocator> m_allocator;
    CCriticalSection m_lock{0};
    bool m_bImageMode = false;
    bool m_bNoImageMode = false;
    CVideoInnerInput m_innerInput{this};
    CVideoBackgroundImageHelper m_imageHelper{"CVideoBackgroundReplacer_EZU::m_biHelper"};
    CFrameRateLimiter m_limiter;
};

}  // namespace Corvane
