// The wall renderer: several views in one window of the application, a wall of video and
// screen-share views (sub-renderers), each with its own rectangle, z-order, background,
// pictures and content, nested as the caller likes.
//
// Two trees of inner windows stand for the wall. The render tree belongs to the render
// thread, which draws it: callers never touch it but post every change as a command that
// the thread replays in order, so callers never wait for drawing and the thread never
// waits for callers. The model tree is changed at once, under a lock, and answers every
// query, hit test and snapshot; it therefore always shows what the caller did, including
// commands the thread has not run yet. A burst of changes of one kind for one view (frames,
// moves) keeps only its newest command in the queue.
//
// A hidden message window on the thread that made the wall (which must pump messages)
// brings the device back after a failed present, retrying every 100 ms while that fails,
// and rebuilds the drawing after a display change. Drawing pauses meanwhile; commands keep
// running.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "os/gdi/bitmap.h"
#include "os/ui/message_loop.h"
#include "source/buffer_pool.h"
#include "source/content.h"
#include "source/locks.h"
#include "source/os_helpers.h"
#include "source/windows/inner_wnd.h"
#include "source/windows/inner_wnd_share.h"
#include "source/windows/inner_wnd_video.h"
#include "source/windows/render_context.h"

namespace Corvane {

class IWallSubRenderer;

class IWallRenderer : public ITvnUnknown {
public:
    // Width or height 0 counts as 1. A new size pauses the render thread between frames
    // while the view changes.
    virtual int32_t SetRect(const CorvaneRect& rect) = 0;
    virtual int32_t SetBkColor(const CorvaneColor* color) = 0;
    virtual int32_t GetBkColor(CorvaneColor* color) = 0;
    // Pictures on the wall itself: place 0..2, the record's handle an os::gdi::bitmap.
    virtual int32_t AddPic(uint32_t place, uint32_t picKey, const RenderPicDesc* desc) = 0;
    virtual int32_t SetPic(uint32_t place, uint32_t picKey, const RenderPicDesc* desc) = 0;
    virtual int32_t DelPic(uint32_t place, uint32_t picKey) = 0;
    virtual int32_t GetPic(uint32_t place, uint32_t picKey, RenderPicDesc* desc) = 0;
    // Type 0 video, 1 screen share.
    virtual int32_t CreateSubRenderer(uint32_t type, IWallSubRenderer** out) = 0;
    // The deepest view under `point` (in the coordinates the wall's rect is given in), with
    // a reference; null when only the wall itself, or nothing, is there.
    virtual int32_t HitTest(const CorvanePoint& point, IWallSubRenderer** out) = 0;
    // 0 draws continuously, 1 only after a batch of changes or a Redraw.
    virtual int32_t SetRenderMode(uint32_t mode) = 0;
    virtual int32_t GetRenderMode(uint32_t* mode) = 0;
    virtual int32_t Redraw() = 0;

protected:
    ~IWallRenderer() = default;
};

class IWallSnapshot : public ITvnUnknown {
public:
    // The wall as the model stands, drawn into a new bitmap owned by the caller.
    virtual int32_t SnapshotWindow(os::gdi::bitmap** out) = 0;

protected:
    ~IWallSnapshot() = default;
};

class IWallRendererWin : public ITvnUnknown {
public:
    // 1 lets the drawing use the graphics device, 0 keeps it to GDI.
    virtual int32_t ResetDrawContext(uint32_t useHardware) = 0;
    virtual int32_t IsHardwareDraw(uint32_t* hardware) = 0;

protected:
    ~IWallRendererWin() = default;
};

// Hears once that the wall's device is lost for good. Not counted.
class IWallDeviceLostSink {
public:
    virtual void OnDeviceLost() = 0;

protected:
    ~IWallDeviceLostSink() = default;
};

class IWallRendererWin_FlipMode : public ITvnUnknown {
public:
    virtual int32_t SetDeviceLostSink(IWallDeviceLostSink* sink) = 0;

protected:
    ~IWallRendererWin_FlipMode() = default;
};

// The message the render thread posts to the message window after a failed present.
inline constexpr uint32_t kWallRecoverMessage = 36901;
// The system's display-change message.
inline constexpr uint32_t kWallDisplayChangeMessage = 0x007E;
inline constexpr uint32_t kWallRecoverTimer = 1;
inline constexpr uint32_t kWallRecoverRetryMs = 100;
// The render thread draws at most one frame every 33 ms.
inline constexpr uint32_t kWallFrameMs = 33;

// The render thread's frame pacing: a millisecond timer and a sleep. Tests hand in their own.
struct WallPacing {
    std::function<uint32_t()> now;
    std::function<void(uint32_t)> sleep;
};

class CWallRenderer final : public CTvnUnknown,
                            public IWallRenderer,
                            public IWallSnapshot,
                            public IWallRendererWin,
                            public IWallRendererWin_FlipMode {
public:
    // A change for the render tree, replayed by the render thread.
    class ICmd {
    public:
        virtual ~ICmd() = default;
        virtual void Execute() = 0;
        virtual InnerWndKey GetKey() const = 0;  // 0 for the flag commands
        // Commands of one class for one key that replace a queued one share a non-null id.
        virtual const void* ReplaceClass() const { return nullptr; }
    };

    // The commands waiting for the render thread, in posting order. A command of a
    // replacing class takes the queued one of its class and key out and goes to the end; an
    // index by (class, key) finds that one without walking the queue. No lock of its own.
    class CCmdQueue {
    public:
        using List = std::list<std::unique_ptr<ICmd>>;
        void Push(std::unique_ptr<ICmd> cmd);
        List TakeAll();
        bool Empty() const { return m_list.empty(); }
        const List& Items() const { return m_list; }

    private:
        using Slot = std::pair<const void*, InnerWndKey>;
        struct SlotHash {
            size_t operator()(const Slot& slot) const {
                return std::hash<const void*>()(slot.first) ^ (std::hash<InnerWndKey>()(slot.second) * 31);
            }
        };
        List m_list;
        std::unordered_map<Slot, List::iterator, SlotHash> m_index;
    };

    // `flip` makes the flip-presentation kind.
    explicit CWallRenderer(bool flip, WallPacing pacing = {});

    int32_t QueryInterface(const TVNGUID& iid, void** out) override;
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }

    // On a thread that pumps messages. False for a null window, when no render context or
    // message window can be made, or when the render thread cannot start.
    bool Init(os::ui::window_handle window, const CorvaneRect& rect);

    // IWallRenderer
    int32_t SetRect(const CorvaneRect& rect) override;
    int32_t SetBkColor(const CorvaneColor* color) override;
    int32_t GetBkColor(CorvaneColor* color) override;
    int32_t AddPic(uint32_t place, uint32_t picKey, const RenderPicDesc* desc) override;
    int32_t SetPic(uint32_t place, uint32_t picKey, const RenderPicDesc* desc) override;
    int32_t DelPic(uint32_t place, uint32_t picKey) override;
    int32_t GetPic(uint32_t place, uint32_t picKey, RenderPicDesc* desc) override;
    int32_t CreateSubRenderer(uint32_t type, IWallSubRenderer** out) override;
    int32_t HitTest(const CorvanePoint& point, IWallSubRenderer** out) override;
    int32_t SetRenderMode(uint32_t mode) override;
    int32_t GetRenderMode(uint32_t* mode) override;
    int32_t Redraw() override;

    int32_t SnapshotWindow(os::gdi::bitmap** out) override;

    int32_t ResetDrawContext(uint32_t useHardware) override;
    int32_t IsHardwareDraw(uint32_t* hardware) override;

    int32_t SetDeviceLostSink(IWallDeviceLostSink* sink) override;

    // ---- model operations of the views, keyed by a view's key ------------------------------
    // Each change posts its command for the render tree, then applies the same change to the
    // model under the model lock; each query reads the model.
    InnerWndKey RootKey() const { return reinterpret_cast<InnerWndKey>(this); }
    bool CreateWnd(InnerWndKey parent, InnerWndKey key, const CorvaneRect& rect, uint32_t type);
    bool DestroyWnd(InnerWndKey key);
    bool MoveWnd(InnerWndKey key, const CorvaneRect& rect);
    bool ShowWnd(InnerWndKey key, bool show);
    bool BringWndToTop(InnerWndKey key);
    bool SetWndZOrder(InnerWndKey key, InnerWndKey sibling);
    bool SetStyle(InnerWndKey key, uint32_t flags);
    bool SetBgClr(InnerWndKey key, const CorvaneColor& color);
    // The picture operations with the results of the wall's own.
    int32_t AddPicTo(InnerWndKey key, uint32_t place, uint32_t picKey, const RenderPicDesc* desc);
    int32_t SetPicOf(InnerWndKey key, uint32_t place, uint32_t picKey, const RenderPicDesc* desc);
    int32_t DelPicOf(InnerWndKey key, uint32_t place, uint32_t picKey);
    int32_t GetPicOf(InnerWndKey key, uint32_t place, uint32_t picKey, RenderPicDesc* desc);

    bool SetVideoFrame(InnerWndKey key, IContainer* frame, const CorvaneRect& crop);
    bool ClearVideo(InnerWndKey key);
    bool SetAspectRatio(InnerWndKey key, uint32_t mode);
    bool SetMirror(InnerWndKey key, uint8_t verticalFlip, uint8_t horizontalFlip);
    bool SetASFrame(InnerWndKey key, IContainer* frame);
    bool SetASCursor(InnerWndKey key, IContainer* cursor, const CorvaneRect& rect);
    bool ClearASData(InnerWndKey key);
    bool SetPresentMode(InnerWndKey key, uint32_t fitMode, uint32_t overflowMode);
    bool SetScaleFactor(InnerWndKey key, float scale);
    bool SetViewportOrg(InnerWndKey key, const CorvanePoint& origin);
    bool SetPreferVideoContent(InnerWndKey key, bool prefer);
    bool SetLayoutCallback(InnerWndKey key, ICustomizedDrawToCallback* callback);

    // Runs `read` on the model under the model lock; its result.
    template <class Read>
    auto ReadModel(Read read) {
        CAutoLock hold(&m_modelLock);
        return read(*m_modelMgr);
    }
    // The view under `point` (in its parent's coordinates) below `key`, or its parent, as
    // the view's interface with a reference, or null. The reference is taken under the model
    // lock and only from a view whose last reference has not gone: the model drops a view's
    // window before the view is freed.
    IWallSubRenderer* HitTestView(InnerWndKey key, const CorvanePoint& point);
    // CORVANE_E_FAIL when the model knows no parent; null and CORVANE_OK for a top-level view.
    int32_t GetParentView(InnerWndKey key, IWallSubRenderer** out);
    // Kind 3 and the adapter halves when accelerated frames can be drawn, else kind 0.
    int32_t QueryAccelSupport(uint32_t* kind, uint32_t device[2]);

    // ---- for tests -----------------------------------------------------------------------
    os::ui::window_handle MessageWindow() const { return m_messageHandle; }
    // The commands waiting for the render thread, as (key, replace class) in queue order.
    std::vector<std::pair<InnerWndKey, const void*>> QueuedCommands();
    // Holds the render thread before its next batch until ResumeRenderThread (tests look at
    // the queue meanwhile); the thread has stopped taking commands when this returns.
    void PauseRenderThread();
    void ResumeRenderThread();
    // The pauses now: 1 resize, 2 device, 4 draw mode, 8 display.
    uint32_t PauseFlags() const {
        return uint32_t(m_resizePause.load()) | uint32_t(m_devicePause.load()) << 1 |
               uint32_t(m_drawModePause.load()) << 2 | uint32_t(m_displayPause.load()) << 3;
    }

    // Waits until the render thread has run every command queued so far; false, at once,
    // once the thread has stopped. Never on the render thread.
    bool WaitForRenderThread();

private:
    class CMessageWnd;
    friend class CMessageWnd;

    ~CWallRenderer() override;

    // Posting: under the queue lock, a command of a replacing class first removes the queued
    // one of its class and key; then it goes to the end and the thread is woken.
    void Post(std::unique_ptr<ICmd> cmd);
    // Posts `op` for the render tree, then applies it to the model; the model's result.
    template <class Op>
    bool Apply(InnerWndKey key, Op op);
    // The flag set by a command after every command queued before it, and waited for; when
    // the thread has stopped, set at once.
    void Send_SetBool(std::atomic<uint8_t>* flag);
    void Post_SetBool(std::atomic<uint8_t>* flag);

    static void RenderLoop(void* self);
    void RenderThread();
    bool DrawingPossible() const;  // render thread, or with the thread held
    void DrawFrame();

    void ExecuteQueued();  // on the calling thread, once the render thread has ended
    void DestroyMessageWindow();
    void RefreshAccelInfo();  // under the device lock
    // The message window's work, on the Init thread.
    void OnRecoverMessage(bool fromTimer);
    void OnDisplayChange();

    CSimpleBufferPoolMostSharing m_pool{"CWallRenderer::m_pool", 0};
    CCriticalSection m_modelLock{0};
    std::unique_ptr<CInnerWndMgr> m_renderMgr;
    std::unique_ptr<CInnerWndMgr> m_modelMgr;
    CTvnPtr<IRenderContext> m_context;
    CCriticalSection m_deviceLock{0};
    uint8_t m_accelAvailable = 0;
    uint32_t m_luidHigh = 0, m_luidLow = 0;
    CThread m_thread;
    CCriticalSection m_queueLock{0};
    CConditionVariable m_wake;
    uint8_t m_stop = 0;
    uint32_t m_renderMode = 0;
    uint8_t m_redraw = 0;
    std::atomic<uint8_t> m_resizePause{0}, m_devicePause{0}, m_drawModePause{0}, m_displayPause{0};
    CCmdQueue m_queue;
    CorvaneRect m_rect;
    std::unique_ptr<CMessageWnd> m_messageWnd;
    os::ui::window_handle m_messageHandle = 0;
    const uint8_t m_flip;
    IWallDeviceLostSink* m_sink = nullptr;  // with the flag below, under the device lock
    uint8_t m_sinkNotified = 0;
    std::atomic<uint32_t> m_hardwareDraw{1};

    WallPacing m_pacing;
    uint32_t m_lastFrame = 0;
    bool m_drewBefore = false;
    uint8_t m_held = 0;  // tests: the thread waits before its next batch
    uint8_t m_holding = 0;
    CConditionVariable m_heldChanged;
};

// The factory's forms: kinds 0 and 1 make the plain kind, 2 the flip kind; `desc` is the
// wall's CorvaneRect. CORVANE_E_NOTINITIALIZED before the framework is initialised,
// CORVANE_E_INVALIDARG for another kind or a null out or rect, CORVANE_E_OUTOFMEMORY,
// CORVANE_E_FAIL when Init fails.
int32_t CreateWallRenderer(os::ui::window_handle window, const CorvaneRect* rect, int32_t kind,
                           IWallRenderer** out, WallPacing pacing = {});
int32_t CreateWallRendererStandalone(const CorvaneRect& rect, os::ui::window_handle window, bool flip,
                                     IWallRenderer** out, WallPacing pacing = {});

// Registers CreateWallRenderer as the content factory's maker of walls (the request's
// description is the wall's CorvaneRect), or takes it away.
void UseWallRenderer(bool on);

}  // namespace Corvane
