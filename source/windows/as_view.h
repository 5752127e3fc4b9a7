// The screen-share view: a child window of the application that shows a received screen
// share and lets the local user act on it. Frames and cursor frames arrive on the delivering
// nodes' threads; the view keeps the newest of each and draws them through one screen-share
// inner window and a window render context. It places pictures above and below the share,
// scales, scrolls and follows the remote pointer, shows the remote pointer either drawn over
// the share or as the local mouse pointer, and takes bitmap snapshots.
//
// Remote control and annotation go through the maker's optional capture/share library
// (gmvshare.so): its viewer runs a remote-control session that the view feeds with the
// window's keyboard and mouse input, and its annotation service is reached through the
// annotation base. Without the library the view cannot be made.
//
// Locking: one recursive lock serialises every operation, shared with the annotation base;
// Lock and Unlock expose it. Work that must run on the window's thread is posted to it: the
// pointer shape (kSetCursorMessage) and the re-creation of a window whose device is lost for
// good (kRecreateMessage).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "os/gdi/bitmap.h"
#include "os/ui/screen.h"
#include "os/ui/window.h"
#include "source/as_annoter.h"
#include "source/as_frame_helper.h"
#include "source/buffer_pool.h"
#include "source/gmv_share.h"
#include "source/locks.h"
#include "source/os_helpers.h"
#include "source/pins.h"
#include "source/video_process.h"
#include "source/windows/inner_wnd.h"
#include "source/windows/inner_wnd_share.h"
#include "source/windows/render_context.h"
#include "source/windows/share_present.h"

namespace Corvane {

class CGmvShareLoader;

// The application's callbacks: records whose first field is their table.
struct IASViewCallback;
struct IASViewCallbackVtbl {
    void (*OnValidSizeChanged)(IASViewCallback* self, const CorvaneSize* previous, const CorvaneSize* current);
    void (*OnSharingEvent)(IASViewCallback* self, int32_t a, int32_t b);
};
struct IASViewCallback {
    const IASViewCallbackVtbl* vtbl;
};
struct IASRemoteControlCallback;
struct IASRemoteControlCallbackVtbl {
    void (*OnRemoteControlEvent)(IASRemoteControlCallback* self, int32_t a, int32_t b, int32_t c);
};
struct IASRemoteControlCallback {
    const IASRemoteControlCallbackVtbl* vtbl;
};

class IASView : public IASInput {
public:
    virtual int32_t SetOverlayPicture(uint32_t id, const RenderPicDesc* desc) = 0;  // 5
    virtual int32_t RemoveOverlayPicture(uint32_t id) = 0;
    virtual int32_t GetOverlayPicturePlacement(uint32_t id, RenderPicDesc* desc) = 0;
    virtual int32_t Clear() = 0;
    virtual int32_t Lock() = 0;
    virtual int32_t Unlock() = 0;
    virtual int32_t Redraw() = 0;
    virtual int32_t SetBkColor(const CorvaneColor* color) = 0;
    virtual int32_t GetBkColor(CorvaneColor* color) = 0;
    virtual int32_t SetUnderlayPicture(uint32_t id, const RenderPicDesc* desc) = 0;  // 14
    virtual int32_t RemoveUnderlayPicture(uint32_t id) = 0;
    virtual int32_t GetUnderlayPicturePlacement(uint32_t id, RenderPicDesc* desc) = 0;
    virtual int32_t SetWindowRect(int32_t x, int32_t y, int32_t width, int32_t height) = 0;  // 17
    virtual int32_t SetScaleMode(uint32_t fitMode, uint32_t overflowMode) = 0;  // each 0-3
    virtual int32_t GetScaleMode(uint32_t* fitMode, uint32_t* overflowMode) = 0;
    virtual int32_t GetContentSize(uint32_t* width, uint32_t* height) = 0;  // 20
    virtual int32_t SetScrollPos(int32_t x, int32_t y) = 0;
    virtual int32_t GetScrollPos(int32_t* x, int32_t* y) = 0;
    virtual int32_t SetScale(float scale) = 0;
    virtual int32_t GetScale(float* scale) = 0;
    virtual int32_t GetLayout(CorvaneSize* contentSize, CorvaneRect* source, CorvaneSize* windowSize,
                              CorvaneRect* dest) = 0;  // 25
    virtual int32_t SetFollowCursor(uint32_t follow) = 0;
    virtual int32_t SetDrawOption(uint32_t option) = 0;

protected:
    ~IASView() = default;
};

// Control modes: 0 view only, 1 interactive, 2 remote control.
class IASViewExtension : public ITvnUnknown {
public:
    virtual int32_t SetControlMode(uint32_t mode) = 0;
    virtual int32_t GetControlMode(uint32_t* mode) = 0;

protected:
    ~IASViewExtension() = default;
};

class IASControl : public ITvnUnknown {
public:
    virtual int32_t SetRemoteControlCallback(IASRemoteControlCallback* callback) = 0;
    virtual int32_t SendRemoteControlCommand(int32_t a, int32_t b) = 0;
    virtual int32_t SetRemoteControlOption(uint32_t option) = 0;
    virtual int32_t SetRemoteControlFlag(uint32_t flag) = 0;

protected:
    ~IASControl() = default;
};

class IASViewWin : public ITvnUnknown {
public:
    virtual int32_t ResetRenderResources() = 0;
    virtual int32_t FocusWindow() = 0;
    virtual int32_t ResetDrawContext(uint32_t useDirect3d) = 0;
    virtual int32_t IsHardwareDraw(uint32_t* hardware) = 0;
    virtual int32_t EnableTouch(uint32_t enable) = 0;
    virtual int32_t SetTouchAsMouse(uint32_t asMouse) = 0;

protected:
    ~IASViewWin() = default;
};

// Snapshots owned by the caller.
class IASSnapshot : public ITvnUnknown {
public:
    // The frame alone at its valid size: CORVANE_FALSE (null) without a frame.
    virtual int32_t SnapshotFrame(bool withCursor, os::gdi::bitmap** out) = 0;
    // Everything the window shows.
    virtual int32_t SnapshotView(os::gdi::bitmap** out) = 0;

protected:
    ~IASSnapshot() = default;
};

// How the view makes its render context: on `window` with `view`, flip presentation first
// when `flip` is set. Tests put a double here.
using ASViewContextMaker =
    std::function<int32_t(os::ui::window_handle window, const CorvaneRect& view, bool flip, IRenderContext** out)>;

// The messages the view posts to its own window.
inline constexpr uint32_t kASViewSetCursorMessage = 0x8001;
inline constexpr uint32_t kASViewRecreateMessage = 0x8002;

class CASView final : public CTvnUnknown,
                      public IASView,
                      public IASViewExtension,
                      public IASControl,
                      public IASViewWin,
                      public IASInputGuard,
                      public IASSnapshot,
                      public CASAnnoter,
                      public CASInputGuard,
                      public CVideoProcess,
                      public CVideoSharePresent,
                      public ICustomizedDrawToCallback {
public:
    // `flip` asks for flip-model presentation. `os` gives the touch functions (none here).
    explicit CASView(bool flip, const OsApiTable& os = GetOsApiTable(), ASViewContextMaker contextMaker = {});

    TVN_DECLARE_UNKNOWN

    class ViewWindow;  // the window, whose messages reach the view

    // On a thread with a message loop, which becomes the window's thread: the share library,
    // its viewer, the window (a disabled child of `parent`), the render context and the
    // inner window. False on any failure; the parts already made go with the view.
    bool Init(os::ui::window_handle parent, IASViewCallback* callback);

    // IASInput: a cursor frame that fails the cursor checks is CORVANE_E_FAIL; a frame that
    // fails the screen-share checks CORVANE_E_INVALIDARG, one that cannot be kept
    // CORVANE_E_FAIL.
    int32_t DeliverCursor(IContainer* cursor) override;
    int32_t Deliver(IContainer* frame) override;

    int32_t SetOverlayPicture(uint32_t id, const RenderPicDesc* desc) override;
    int32_t RemoveOverlayPicture(uint32_t id) override;
    int32_t GetOverlayPicturePlacement(uint32_t id, RenderPicDesc* desc) override;
    int32_t Clear() override;
    int32_t Lock() override;
    int32_t Unlock() override;
    int32_t Redraw() override;
    int32_t SetBkColor(const CorvaneColor* color) override;
    int32_t GetBkColor(CorvaneColor* color) override;
    int32_t SetUnderlayPicture(uint32_t id, const RenderPicDesc* desc) override;
    int32_t RemoveUnderlayPicture(uint32_t id) override;
    int32_t GetUnderlayPicturePlacement(uint32_t id, RenderPicDesc* desc) override;
    int32_t SetWindowRect(int32_t x, int32_t y, int32_t width, int32_t height) override;
    int32_t SetScaleMode(uint32_t fitMode, uint32_t overflowMode) override;
    int32_t GetScaleMode(uint32_t* fitMode, uint32_t* overflowMode) override;
    int32_t GetContentSize(uint32_t* width, uint32_t* height) override;
    int32_t SetScrollPos(int32_t x, int32_t y) override;
    int32_t GetScrollPos(int32_t* x, int32_t* y) override;
    int32_t SetScale(float scale) override;
    int32_t GetScale(float* scale) override;
    int32_t GetLayout(CorvaneSize* contentSize, CorvaneRect* source, CorvaneSize* windowSize,
                      CorvaneRect* dest) override;
    int32_t SetFollowCursor(uint32_t follow) override;
    int32_t SetDrawOption(uint32_t option) override;

    int32_t SetControlMode(uint32_t mode) override;
    int32_t GetControlMode(uint32_t* mode) override;

    int32_t SetRemoteControlCallback(IASRemoteControlCallback* callback) override;
    int32_t SendRemoteControlCommand(int32_t a, int32_t b) override;
    int32_t SetRemoteControlOption(uint32_t option) override;
    int32_t SetRemoteControlFlag(uint32_t flag) override;

    int32_t ResetRenderResources() override;
    int32_t FocusWindow() override;
    int32_t ResetDrawContext(uint32_t useDirect3d) override;
    int32_t IsHardwareDraw(uint32_t* hardware) override;
    int32_t EnableTouch(uint32_t enable) override;
    int32_t SetTouchAsMouse(uint32_t asMouse) override;

    int32_t Start() override { return CASInputGuard::Start(); }
    int32_t Stop() override { return CASInputGuard::Stop(); }

    int32_t SnapshotFrame(bool withCursor, os::gdi::bitmap** out) override;
    int32_t SnapshotView(os::gdi::bitmap** out) override;

    // Scale mode 3: the steady presentation rule for the current frame.
    void GetDrawToRect(const CorvaneSize& content, const CorvaneSize& window, CorvaneRect* out) override;

    os::ui::window_handle WindowHandle() const { return m_window; }

    // The library's sinks. Their counting does nothing: the view's own count keeps them alive.
    gmv_sharing_sink* GetSharingSink() { return &m_sharingSink; }
    gmv_remote_control_sink* GetRemoteControlSink() { return &m_remoteSink; }

protected:
    void UpdateAnnotationLayout() override;

private:
    ~CASView() override;

    class SharingSink final : public gmv_sharing_sink {
    public:
        explicit SharingSink(CASView* view) : m_view(view) {}
        uint32_t AddRef() override { return 1; }
        uint32_t Release() override { return 1; }
        int32_t QueryInterface(uint32_t id, void** out) override { return m_view->QuerySink(id, out); }
        int32_t OnSharingData(int32_t, int32_t, int32_t, int32_t) override { return 0; }
        int32_t OnSharingEvent(int32_t a, int32_t b) override;

    private:
        CASView* m_view;
    };
    class RemoteSink final : public gmv_remote_control_sink {
    public:
        explicit RemoteSink(CASView* view) : m_view(view) {}
        uint32_t AddRef() override { return 1; }
        uint32_t Release() override { return 1; }
        int32_t QueryInterface(uint32_t id, void** out) override { return m_view->QuerySink(id, out); }
        int32_t OnRemoteControlEvent(int32_t a, int32_t b, int32_t c) override;
        int32_t OnRemoteControlData(int32_t, int32_t, int32_t, int32_t) override { return 0; }

    private:
        CASView* m_view;
    };

    // What the frame the inner window holds says about its size; `known` false without one.
    struct FrameGeometry {
        bool known = false;
        CorvaneSize valid;    // of the valid rectangle
        CorvaneSize picture;  // the sender's screen
        CorvaneSize source;
    };

    InnerWndKey Key() const { return reinterpret_cast<InnerWndKey>(this); }
    int32_t QuerySink(uint32_t id, void** out);
    void Uninit();
    bool MakeRenderContext(bool flip);
    FrameGeometry GetFrameGeometry();
    bool IsReadyToDraw();
    void Draw();
    // The cursor frame's rectangle in the share's valid pixels; false without a usable frame
    // geometry (none, or a zero size from the sender).
    bool CursorRect(IContainer* cursor, const FrameGeometry& geometry, CorvaneRect* out);
    void FollowCursor();
    void UseSystemCursor();
    void UseOverlayCursor();
    void UpdateCursor();
    const os::ui::pointer* BuildCursorIcon();
    bool HasFocus() const;
    bool OnWindowThread() const { return std::this_thread::get_id() == m_windowThread; }
    void InvalidateWindow();
    void ReleaseCapture();
    bool StartRemoteControl();
    void StopRemoteControl();

    // The window procedure and its parts; `handled` false lets the default run.
    intptr_t HandleMessage(uint32_t message, uintptr_t wparam, intptr_t lparam, bool* handled);
    intptr_t ForwardInput(uint32_t message, uintptr_t wparam, intptr_t lparam, bool* handled);
    bool ForwardKeyMessage(uint32_t message, uintptr_t wparam, intptr_t lparam);
    bool ForwardMouseMessage(uint32_t message, uintptr_t wparam, intptr_t lparam);
    bool SetRemoteCursor(uint32_t message);
    gmv_message MakeMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) const;
    bool OnTouch(uintptr_t wparam, intptr_t lparam);
    void RecreateWindow();
    bool CreateViewWindow(bool disabled);
    void ClearTouchState() { m_touch = TouchState{}; }

    std::unique_ptr<CInnerWndMgr> m_pInnerWndMgr;
    CTvnPtr<IRenderContext> m_pRenderContext;
    CTvnPtr<IRenderContextWin> m_pRenderContextWin;
    CorvaneRect m_rect{0, 0, 1, 1};
    CSimpleBufferPoolMostSharing m_pool{"CASView::m_pool", 0};
    CCriticalSection m_lock{0};
    gmv_remote_control_session* m_pSession = nullptr;  // one reference
    gmv_viewer* m_pViewer = nullptr;                    // one reference
    CGmvShareLoader* m_pLoader = nullptr;               // one use of the shared slot
    std::atomic<IASViewCallback*> m_pCallback{nullptr};
    std::atomic<IASRemoteControlCallback*> m_pRemoteCallback{nullptr};
    os::ui::window_handle m_parent = 0;
    std::unique_ptr<ViewWindow> m_pWindow;
    os::ui::window_handle m_window = 0;
    std::thread::id m_windowThread;
    const bool m_flip;
    CAsFrameHelper m_asFrameHelper{"CASView::m_asFrameHelper", CAsFrameHelper::Mode_Copy};
    CTvnPtr<IContainer> m_pCursorFrame;
    std::unique_ptr<os::ui::pointer> m_pCursorIcon;
    uint32_t m_cursorIconId = 0;
    uint32_t m_cursorMode = 0;  // 0 drawn over the share, 1 the local pointer
    uint32_t m_followCursor = 0;
    CorvanePoint m_lastCursor;
    uint32_t m_controlMode = 0;
    uint32_t m_remoteOption = 0;
    uint32_t m_remoteFlag = 0;
    bool m_captured = false;
    struct TouchState {
        int32_t downX = 0, downY = 0;
        uint32_t downTime = 0;
        int32_t tapX = 0, tapY = 0;
        uint32_t tapTime = 0;
        int32_t moveX = 0, moveY = 0;
        float dx = 0, dy = 0;
        float farX = 0, farY = 0;  // the largest distances from the down point
    } m_touch;
    uint8_t m_touchAsMouse = 0;
    uint8_t m_touchEnabled = 0;
    uint8_t m_recreateRequested = 0;
    const OsApiTable& m_os;
    ASViewContextMaker m_contextMaker;
    SharingSink m_sharingSink{this};
    RemoteSink m_remoteSink{this};
};

// A view made on `parent` (modes 0 and 1 plain, 2 flip presentation), handed out as its
// IASView: CORVANE_E_INVALIDARG for a mode out of range or a null out, CORVANE_E_OUTOFMEMORY,
// CORVANE_E_FAIL when Init fails.
int32_t CreateASView(os::ui::window_handle parent, int32_t mode, IASViewCallback* callback, IASView** out);

// Makes the framework's screen-share views (slots CreateASView and CreateASViewSimple)
// CASViews; false takes that away again.
void RegisterASViewMaker(bool on);

}  // namespace Corvane
