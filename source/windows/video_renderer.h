// The video render node: a video input that shows the latest frame in a window its owner
// made. It does not draw by itself: one video inner window holds the frame, the background,
// the fit mode, the flips and the pictures over and under the frame, and a window render
// context (Direct3D or GDI, device loss hidden) draws that tree.
//
// A delivered frame is drawn at once on the delivering thread, on the window's next paint or
// on the framework's task worker (VideoRendererDrawMode). In the last two only the latest
// undrawn frame is kept, and at most one task is queued for it.
//
// Locking: one recursive main lock serialises every operation and the whole draw pass, from
// handing the frame to the inner window to EndDraw; Lock and Unlock expose it. A second lock
// guards only the pending frame and is never held while the main lock is taken. The task
// worker's task takes the main lock too, so nothing waits for that task while holding it:
// leaving the task worker's mode only changes the mode, and a task that runs afterwards
// gives up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/platform/util/ref_count.h"
#include "os/gdi/bitmap.h"
#include "os/ui/message_loop.h"
#include "source/buffer_pool.h"
#include "source/locks.h"
#include "source/renderer_interfaces.h"
#include "source/task_worker.h"
#include "source/windows/inner_wnd.h"
#include "source/windows/render_context.h"

namespace Corvane {

// Told when the displayed frame size changes; the pairs are {width, height}. Not counted.
class IVideoSizeSink {
public:
    virtual void OnVideoSizeChanged(const uint32_t* previous, const uint32_t* current) = 0;

protected:
    ~IVideoSizeSink() = default;
};

// Told once when a flip-model renderer's device is lost for good. Not counted.
class IVideoDeviceLostSink {
public:
    virtual void OnDeviceLost() = 0;

protected:
    ~IVideoDeviceLostSink() = default;
};

class IVideoRendererWin_FlipMode : public ITvnUnknown {
public:
    // Stores the sink (null: none) and arms it again.
    virtual int32_t SetDeviceLostSink(IVideoDeviceLostSink* sink) = 0;

protected:
    ~IVideoRendererWin_FlipMode() = default;
};

class IVideoStatistics : public ITvnUnknown {
public:
    virtual int32_t GetFrameCount(uint32_t* count) = 0;  // frames Deliver accepted

protected:
    ~IVideoStatistics() = default;
};

class IVideoSnapshot : public ITvnUnknown {
public:
    // The frame the window shows, with a reference, or null.
    virtual int32_t GetCurrentFrame(IContainer** frame) = 0;
    // The current frame alone at its displayed size, owned by the caller: CORVANE_FALSE
    // (null) without a frame, CORVANE_E_FAIL when it cannot be drawn.
    virtual int32_t SnapshotFrame(os::gdi::bitmap** bitmap) = 0;
    // The displayed frame size, the frame's source rect as displayed, the window size and
    // where the frame lands in it.
    virtual int32_t GetLayout(CorvaneSize* frameSize, CorvaneRect* source, CorvaneSize* windowSize,
                              CorvaneRect* dest) = 0;
    // Everything the window shows, at its size, owned by the caller.
    virtual int32_t SnapshotWindow(os::gdi::bitmap** bitmap) = 0;

protected:
    ~IVideoSnapshot() = default;
};

// The view of a client rect: width and height 0 become 1.
CorvaneRect ViewOfClientRect(const os::ui::rect& client);

// The picture of a placement record (its handle an os::gdi::bitmap) on `layer` of the inner
// window `key`, its pixels copied into a buffer of `pool`: CORVANE_E_INVALIDARG for a null
// record or handle, CORVANE_E_FAIL when the bitmap cannot be read or the picture kept. The
// caller serialises the manager.
int32_t SetInnerPicFromBitmap(CInnerWndMgr& manager, CSimpleBufferPoolMostSharing& pool, InnerWndKey key,
                              uint32_t layer, uint32_t picKey, const RenderPicDesc* desc);
// CORVANE_OK with the record when the picture exists, CORVANE_FALSE when not;
// CORVANE_E_INVALIDARG for a null record.
int32_t GetInnerPicPlacement(CInnerWndMgr& manager, InnerWndKey key, uint32_t layer, uint32_t picKey,
                             RenderPicDesc* desc);

class CVideoRenderer final : public CTvnUnknown,
                             public IVideoRenderer,
                             public IVideoRendererWin,
                             public IVideoRendererWin_FlipMode,
                             public IVideoStatistics,
                             public IVideoSnapshot,
                             public IVideoInputGuard,
                             public IVideoAccelInput,
                             public CVideoInputGuard,
                             private ITaskSink {
public:
    // `flipMode` makes it draw through a flip-model context.
    explicit CVideoRenderer(bool flipMode);

    // Answers the interfaces above; IVideoInput at IVideoRenderer's place, and
    // IVideoRendererWin_FlipMode only for a flip-model renderer.
    TVN_DECLARE_UNKNOWN

    // On the window's own thread, once: false when the window is not a live window of this
    // thread, or its render context or inner window cannot be made.
    bool Init(os::ui::window_handle window, IVideoSizeSink* sizeSink);

    // IVideoRenderer.
    int32_t Deliver(IContainer* frame) override;
    int32_t SetOverlayPic(uint32_t picKey, const RenderPicDesc* desc) override;
    int32_t RemoveOverlayPic(uint32_t picKey) override;
    int32_t GetOverlayPic(uint32_t picKey, RenderPicDesc* desc) override;
    int32_t ClearFrame() override;
    int32_t Lock() override;
    int32_t Unlock() override;
    int32_t Repaint() override;
    int32_t SetBkColor(const uint8_t* rgba) override;
    int32_t GetBkColor(uint8_t* rgba) override;
    int32_t SetUnderlayPic(uint32_t picKey, const RenderPicDesc* desc) override;
    int32_t RemoveUnderlayPic(uint32_t picKey) override;
    int32_t GetUnderlayPic(uint32_t picKey, RenderPicDesc* desc) override;
    int32_t SetFitMode(uint32_t mode) override;
    int32_t GetFitMode(uint32_t* mode) override;
    int32_t SetDrawOptions(uint8_t verticalFlip, uint8_t horizontalFlip) override;
    int32_t GetDrawOptions(uint8_t* verticalFlip, uint8_t* horizontalFlip) override;

    // IVideoRendererWin.
    int32_t OnDisplayChange() override;
    int32_t OnSize() override;
    int32_t ResetDrawContext(uint32_t useDirect3d) override;
    int32_t IsHardwareDraw(uint32_t* hardware) override;
    int32_t SetMode(uint32_t mode) override;
    int32_t GetMode(uint32_t* mode) override;
    int32_t SetFlags(uint32_t flags) override;
    int32_t GetFlags(uint32_t* flags) override;

    int32_t SetDeviceLostSink(IVideoDeviceLostSink* sink) override;
    int32_t GetFrameCount(uint32_t* count) override;

    int32_t GetCurrentFrame(IContainer** frame) override;
    int32_t SnapshotFrame(os::gdi::bitmap** bitmap) override;
    int32_t GetLayout(CorvaneSize* frameSize, CorvaneRect* source, CorvaneSize* windowSize,
                      CorvaneRect* dest) override;
    int32_t SnapshotWindow(os::gdi::bitmap** bitmap) override;

    // The guard's Start and Stop; they prepare and drop nothing.
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }

    // Kind 3 and the draw context's adapter when the context takes GPU-surface frames,
    // else kind 0 and a zero adapter.
    int32_t QueryAccelSupport(uint32_t* kind, uint32_t adapter[2]) override;

private:
    ~CVideoRenderer() override;
    // Takes the task off the worker before anything goes, so no task runs on a dying object.
    void OnFinalRelease() override;

    // The worker's task: the pending frame drawn, unless the mode changed meanwhile.
    void Run() override;
    void Cancel() override {}

    InnerWndKey Key() const { return reinterpret_cast<InnerWndKey>(this); }
    IContainer* TakePending();  // with the reference the slot held, or null
    bool ReplacePending(IContainer* frame);  // true when it replaced one
    bool HasPending();
    // Enters the main lock, hands `frame` (may be null) to the inner window, draws.
    void DrawPass(IContainer* frame);
    // The frame's valid size, turned for 90 and 270 degrees; (0, 0) without a frame.
    CorvaneSize DisplayedSize();
    int32_t SetPic(uint32_t layer, uint32_t picKey, const RenderPicDesc* desc);
    int32_t GetPic(uint32_t layer, uint32_t picKey, RenderPicDesc* desc);

    const bool m_flipMode;
    std::unique_ptr<CInnerWndMgr> m_pInnerWndMgr;
    CTvnPtr<IRenderContext> m_pRenderContext;
    CTvnPtr<IRenderContextWin> m_pRenderContextWin;
    CSimpleBufferPoolMostSharing m_pool{"CVideoRenderer::m_pool", 0};
    IVideoSizeSink* m_pSizeSink = nullptr;
    os::ui::window_handle m_window = 0;
    tvn::thread_checker m_windowThread;  // Init's, the window's own
    // Set without the main lock, read in the draw pass.
    std::atomic<IVideoDeviceLostSink*> m_pDeviceLostSink{nullptr};
    std::atomic<uint8_t> m_deviceLostTold{0};

    CCriticalSection m_lock{0};
    CCriticalSection m_pendingLock{0};
    IContainer* m_pPending = nullptr;  // one reference; under m_pendingLock
    std::atomic<uint32_t> m_frameCount{0};
    std::atomic<uint32_t> m_mode{VideoRendererDrawMode_OnDelivery};
    // Taken on the first switch to the task worker's mode and kept until the end: a task that outlives
    // its mode still finds it, and nothing ever has to wait for that task under the lock.
    std::atomic<ITaskWorker*> m_pTaskWorker{nullptr};  // one reference
};

// A renderer made and initialised on `window`, handed out as its IVideoRenderer:
// CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL when Init fails.
int32_t CreateVideoRenderer(bool flipMode, os::ui::window_handle window, IVideoSizeSink* sizeSink,
                            IVideoRenderer** out);
// The same, handed out as its ITvnUnknown.
int32_t CreateVideoRendererUnknown(bool flipMode, os::ui::window_handle window, IVideoSizeSink* sizeSink,
                                   ITvnUnknown** out);

// Makes the framework's video renderers (kinds 0 and 1 over the smart context, 2 over the
// flip-model one) CVideoRenderers; false takes that away again.
void RegisterVideoRendererMaker(bool on);

}  // namespace Corvane
