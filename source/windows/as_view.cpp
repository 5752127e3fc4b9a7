/*
 * Shows a screen-share stream in a child window and, in control mode 2, sends keyboard, mouse and
 * touch input from that window back to the sharing session. Deliver and DeliverCursor hand frames
 * to the inner window manager, which keeps the picture, cursor, scale and scroll, and Draw paints
 * them through the render context. Window messages come in through ViewWindow and HandleMessage,
 * which forward input, repaint, or rebuild the window after its device is lost. m_lock guards the
 * shared state and is re-entered by nested calls on one thread. Work that belongs to the window's
 * thread is posted there when a call comes from elsewhere. Init builds the viewer, window, render
 * context and inner window in that order, and Uninit takes down whatever exists.
 */
#include "source/windows/as_view.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "source/config.h"
#include "source/content.h"
#include "source/cursor_image.h"
#include "source/dynamic_loaders.h"
#include "source/frame_attributes.h"
#include "source/geometry.h"
#include "source/global_context.h"
#include "source/windows/video_renderer.h"

namespace Corvane {

namespace {

// What the viewer is opened with; the values are the library's own.
constexpr int32_t kViewerOpenValue = 444;
constexpr uint32_t kViewerOptionValue = 1234;
constexpr int32_t kRemoteCommand = 48;

// The limit itself is excluded: a finger that strayed 4 pixels still taps, one that strayed 5 does
// not. The same holds for the limits below that are compared with "less than".
constexpr uint32_t kTapSlop = 5;          // pixels a tap may move
constexpr uint32_t kLongPressMs = 500;    // from here a press is a right click
// Measured from one lift of the finger to the next, not from lift to touch-down.
constexpr uint32_t kDoubleTapMs = 500;
constexpr int32_t kDoubleTapSlop = 20;
constexpr float kScrollTouchStep = 2.0f;  // least movement that moves the pointer or scrolls
// Windows counts one notch of the mouse wheel as 120, positive for turning away from the user.
constexpr int32_t kWheelNotch = 120;

// Negative sides count as empty too, so callers can divide or scale by the sides of a rectangle
// that passes.
bool Empty(const CorvaneRect& r) {
    return r.width <= 0 || r.height <= 0;
}

// Lets the getters take null for values the caller does not want.
template <class T>
void Store(T* out, const T& value) {
    if (out) *out = value;
}

// A negative side would wrap to a huge one, -1 to 4294967295, so sides have to be checked before
// they are converted for scaling.
TvnSize ToTvn(const CorvaneSize& s) {
    return {uint32_t(s.width), uint32_t(s.height)};
}
TvnRect ToTvn(const CorvaneRect& r) {
    return {r.x, r.y, r.width, r.height};
}
CorvaneRect ToCorvane(const TvnRect& r) {
    return {r.x, r.y, r.width, r.height};
}
gmv_rect ToGmv(const CorvaneRect& r) {
    return {r.x, r.y, r.width, r.height};
}

// Gaining focus and a change of input language go to the session along with the keys. Losing focus
// is not in the list, so ForwardInput leaves it to the default handling.
bool IsKeyboardMessage(uint32_t message) {
    switch (message) {
        case os::ui::wm::set_focus:
        case os::ui::wm::input_lang_change:
        case os::ui::wm::key_down:
        case os::ui::wm::key_up:
        case os::ui::wm::char_input:
        case os::ui::wm::sys_key_down:
        case os::ui::wm::sys_key_up:
            return true;
        default:
            return false;
    }
}

// Relies on the window system numbering its mouse messages in one run, with moves first and the
// horizontal wheel last; buttons and the vertical wheel lie between them.
bool IsMouseMessage(uint32_t message) {
    return message >= os::ui::wm::mouse_move && message <= os::ui::wm::mouse_hwheel;
}

// What a forwarded message answers the window system.
intptr_t MessageResult(uint32_t message) {
    // On Windows, 1 for a set-cursor message stops further processing, so the default handler does
    // not put the window's own pointer back over the remote one. An input language change also
    // answers nonzero when handled.
    return message == os::ui::wm::set_cursor || message == os::ui::wm::input_lang_change ? 1 : 0;
}

// The light cursor shows the remote pointer as the local one unless the setting turns it off.
bool LightCursorMode() {
    const CConfig* config = CGlobalContext::Instance().GetConfig();
    // Without a configuration the mode counts as on; just the value 2 turns it off.
    return config == nullptr || config->lightCursorMode != 2;
}

}  // namespace

// ---- the window ------------------------------------------------------------------------------------

class CASView::ViewWindow final : public os::ui::window {
public:
    explicit ViewWindow(CASView* view) : m_view(view) {}
    // A window that outlives its place in the view (its destruction is handed to its own
    // thread) no longer reaches the view.
    void Detach() { m_view = nullptr; }

protected:
    // A message falls through to the default handling when the view is gone or when HandleMessage
    // leaves it unhandled. The view pointer is read once, so a Detach during the call cannot turn
    // it to null between the test and the use.
    intptr_t on_message(uint32_t id, uintptr_t wparam, intptr_t lparam) override {
        CASView* view = m_view.load();
        bool handled = false;
        const intptr_t result = view ? view->HandleMessage(id, wparam, lparam, &handled) : 0;
        return handled ? result : default_message(id, wparam, lparam);
    }

private:
    // Atomic because Detach may run on another thread than the one handling this window's
    // messages.
    std::atomic<CASView*> m_view;
};

namespace {
// Destroys a window on its own thread, now when that is this thread.
void DestroyOnItsThread(std::unique_ptr<CASView::ViewWindow> window, bool here) {
    // Detaching comes first: until the posted task runs, the window can still receive messages,
    // and these must not reach a view that may be gone by then.
    window->Detach();
    if (here) return;  // the unique_ptr goes now
    // Ownership moves into the posted task, which deletes the window. If the task cannot be
    // posted, nobody else would free the window, so it is deleted at once.
    CASView::ViewWindow* raw = window.release();
    if (!os::ui::post_window_task(raw->handle(), [raw](os::ui::window&) { delete raw; })) delete raw;
}
}  // namespace

// ---- construction and teardown ---------------------------------------------------------------------

CASView::CASView(bool flip, const OsApiTable& os, ASViewContextMaker contextMaker)
    : m_flip(flip), m_os(os), m_contextMaker(std::move(contextMaker)) {}

// Also cleans up after an Init that failed halfway, since Init returns without undoing its earlier
// steps.
CASView::~CASView() {
    Uninit();
}

// Each interface is a separate base with its own address inside the object, so the cast to the
// exact base decides which pointer the caller gets. IID_IASInput is answered with the IASView
// pointer; unknown ids go to the base class.
int32_t CASView::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IASView)) return CopyOut(static_cast<IASView*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASViewExtension)) return CopyOut(static_cast<IASViewExtension*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASAnnoter)) return CopyOut(static_cast<IASAnnoter*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASControl)) return CopyOut(static_cast<IASControl*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASViewWin)) return CopyOut(static_cast<IASViewWin*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASSnapshot)) return CopyOut(static_cast<IASSnapshot*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASView*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInputGuard)) return CopyOut(static_cast<IASInputGuard*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Gives the sharing library the sink it asks for by id, using the library's convention of 0 for
// success and -1 for failure. The base id gets the sharing sink. The sinks are members, so the
// pointers hold only as long as the view does.
int32_t CASView::QuerySink(uint32_t id, void** out) {
    if (out == nullptr) return -1;
    if (id == kGmvSinkBaseId || id == kGmvSharingSinkId) {
        *out = static_cast<gmv_sharing_sink*>(&m_sharingSink);
    } else if (id == kGmvRemoteControlSinkId) {
        *out = static_cast<gmv_remote_control_sink*>(&m_remoteSink);
    } else if (id == kGmvAnnotationSinkId) {
        *out = AnnotationSink();
    } else {
        return -1;
    }
    return 0;
}

// Loads the callback pointer once and without m_lock, so Uninit can set it to null meanwhile
// without this call using a null pointer. Events that come while no callback is set are dropped.
int32_t CASView::SharingSink::OnSharingEvent(int32_t a, int32_t b) {
    if (IASViewCallback* callback = m_view->m_pCallback.load()) callback->vtbl->OnSharingEvent(callback, a, b);
    return 0;
}

int32_t CASView::RemoteSink::OnRemoteControlEvent(int32_t a, int32_t b, int32_t c) {
    if (IASRemoteControlCallback* callback = m_view->m_pRemoteCallback.load())
        callback->vtbl->OnRemoteControlEvent(callback, a, b, c);
    return 0;
}

bool CASView::Init(os::ui::window_handle parent, IASViewCallback* callback) {
    // The window is created on the calling thread, so that thread needs a message loop; without
    // one, the messages and tasks posted to the window would not be handled.
    if (!os::ui::window_alive(parent) || os::ui::message_loop::current() == nullptr) return false;
    m_parent = parent;
    m_pLoader = CGlobalContext::Instance().AcquireGmvShareLoader();
    if (m_pLoader == nullptr) return false;
    void* made = nullptr;
    if (m_pLoader->gmv_create_viewer(&made) != 0 || made == nullptr) return false;
    m_pViewer = static_cast<gmv_viewer*>(made);
    gmv_viewer_init open;
    open.sink = &m_sharingSink;
    open.c = kViewerOpenValue;
    if (m_pViewer->Init(&open) != 0) return false;
    gmv_viewer_options options;
    options.value = kViewerOptionValue;
    if (m_pViewer->Configure(&options) != 0) return false;
    // The annotation side works on the same viewer and under the same lock as the view. Uninit
    // calls Detach before it releases the viewer.
    Attach(&m_lock, m_pViewer);
    m_pSession = nullptr;

    // Starts disabled, in line with control mode 0: the window takes no input until SetControlMode
    // enables it.
    if (!CreateViewWindow(true)) return false;
    m_pCallback = callback;
    m_pRemoteCallback = nullptr;

    // The size is read back from the window that was made, so the render context and the inner
    // window created next share one rectangle.
    os::ui::rect client;
    os::ui::window_client_rect(m_window, &client);
    m_rect = ViewOfClientRect(client);
    if (!MakeRenderContext(m_flip)) return false;

    m_pInnerWndMgr.reset(CInnerWndMgr::Create());
    if (!m_pInnerWndMgr || !m_pInnerWndMgr->CreateInnerWnd(0, Key(), m_rect, InnerWndType_Share)) return false;
    m_pInnerWndMgr->SetAsWndLayoutCallback(Key(), this);
    return true;
}

// The window is a child of the parent; the class name carries the view's address so that
// two views never share one.
bool CASView::CreateViewWindow(bool disabled) {
    char name[80];
    std::snprintf(name, sizeof name, "CASView_0x%p", static_cast<void*>(this));
    auto window = std::make_unique<ViewWindow>(this);
    os::ui::create_params params;
    params.class_name = name;
    params.styles = os::ui::style::child | os::ui::style::double_clicks;
    params.parent = m_parent;
    params.bounds = {m_rect.x, m_rect.y, m_rect.width, m_rect.height};
    // The thread id and m_pWindow are set before create because the create message arrives during
    // that call, and its handler reaches the window through m_pWindow.
    m_windowThread = std::this_thread::get_id();
    m_pWindow = std::move(window);
    if (!m_pWindow->create(params)) {
        m_pWindow.reset();
        return false;
    }
    m_window = m_pWindow->handle();
    os::ui::enable_window(m_window, !disabled);
    m_pWindow->show(true);
    return true;
}

// A context maker passed to the constructor replaces the built-in ones completely. Otherwise flip
// mode is tried first when asked for, and the smart context is used when flip was not wanted or
// failed. The view also needs IRenderContextWin for device checks, so a context without it counts
// as failure.
bool CASView::MakeRenderContext(bool flip) {
    IRenderContext* context = nullptr;
    int32_t result = CORVANE_E_FAIL;
    if (m_contextMaker) {
        result = m_contextMaker(m_window, m_rect, flip, &context);
    } else {
        if (flip) result = CreateRenderContextWinFlipMode(m_window, m_rect, 0, &context);
        if (result != CORVANE_OK || context == nullptr)
            result = CreateRenderContextWinSmart(m_window, m_rect, 0, &context);
    }
    if (result != CORVANE_OK || context == nullptr) return false;
    m_pRenderContext = CTvnPtr<IRenderContext>(context);
    return m_pRenderContextWin.Query(context, IID_IRenderContextWin) == CORVANE_OK;
}

// Takes the view down roughly in reverse of Init, testing pointers so that a half-built view can
// be cleaned up. The inner window and render contexts go before the window they draw on, the
// remote session goes before the viewer that created it, and the loader goes last because the
// viewer's code comes from it.
void CASView::Uninit() {
    if (m_pInnerWndMgr) {
        m_pInnerWndMgr->DestroyInnerWnd(Key());
        m_pInnerWndMgr.reset();
    }
    m_pRenderContextWin.Reset();
    m_pRenderContext.Reset();
    Detach();
    m_controlMode = 0;
    CVideoProcess::Uninit();
    m_asFrameHelper.Close();
    m_pCursorFrame.Reset();
    m_pCallback = nullptr;
    m_pRemoteCallback = nullptr;
    if (m_pWindow) {
        // Touch registration belongs to the window handle, so it is undone while the handle still
        // exists.
        if (m_os.touch.Present()) {
            uint32_t flags = 0;
            if (m_os.touch.IsTouchWindow(m_window, &flags)) m_os.touch.UnregisterTouchWindow(m_window);
        }
        // Uninit may run on another thread than the window's; in that case the window is only
        // scheduled for deletion and can outlive this call, detached.
        DestroyOnItsThread(std::move(m_pWindow), OnWindowThread());
    }
    m_window = 0;
    m_windowThread = {};
    m_pCursorIcon.reset();
    m_cursorIconId = 0;
    m_cursorMode = 0;
    m_touchAsMouse = 0;
    m_touchEnabled = 0;
    ClearTouchState();
    StopRemoteControl();
    if (m_pViewer) {
        m_pViewer->Stop();
        m_pViewer->Uninit();
        m_pViewer->Release();
        m_pViewer = nullptr;
    }
    if (m_pLoader) {
        CGlobalContext::Instance().ReleaseGmvShareLoader(m_pLoader);
        m_pLoader = nullptr;
    }
}

// ---- frames ------------------------------------------------------------------------------------------

CASView::FrameGeometry CASView::GetFrameGeometry() {
    // Leaves known false when there is no manager or no frame, and callers must test it before
    // using the sizes. Three sizes describe one frame: the valid part of the picture, the picture
    // as sent, and the source screen. The position of the valid rectangle is dropped here.
    FrameGeometry g;
    IContainer* current = nullptr;
    if (!m_pInnerWndMgr || !m_pInnerWndMgr->GetAsWndFrame(Key(), &current) || current == nullptr) return g;
    // The manager hands out a reference, which the smart pointer takes over and releases on
    // return.
    const CTvnPtr<IContainer> frame(current);
    const TvnRect valid = GetASFrameValidRect(frame.get());
    const TvnSize picture = GetASFramePictureSize(frame.get());
    const TvnSize source = GetASFrameSourceSize(frame.get());
    g.known = true;
    g.valid = {valid.width, valid.height};
    g.picture = {int32_t(picture.width), int32_t(picture.height)};
    g.source = {int32_t(source.width), int32_t(source.height)};
    return g;
}

// Accepts a screen-share frame, hands it to the manager and draws at once on the calling thread
// when the device is ready. If the device is not ready the frame is still kept, so a later Redraw
// shows it.
int32_t CASView::Deliver(IContainer* frame) {
    if (!IsValidASFrame(frame)) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    if (!m_pInnerWndMgr) return CORVANE_E_FAIL;
    // Taken before the new frame replaces the old one, because the size callback and the
    // annotation update below compare the two.
    const FrameGeometry before = GetFrameGeometry();
    IContainer* kept = nullptr;
    if (!m_asFrameHelper.Process(frame, &kept)) return CORVANE_E_FAIL;
    const CTvnPtr<IContainer> owned(kept);
    m_pInnerWndMgr->SetAsWndFrame(Key(), owned.get());
    if (IsReadyToDraw()) Draw();
    const FrameGeometry after = GetFrameGeometry();
    const bool validChanged = !(before.valid == after.valid);
    if (validChanged) {
        // Runs with m_lock held, so the callback must not wait for another thread that needs this
        // view. The sizes it receives are locals and end with the call.
        if (IASViewCallback* callback = m_pCallback.load())
            callback->vtbl->OnValidSizeChanged(callback, &before.valid, &after.valid);
    }
    // The annotation mapping depends on the valid and source sizes only, so a frame that keeps
    // both needs no new layout.
    if (validChanged || !(before.source == after.source)) UpdateAnnotationLayout();
    return CORVANE_OK;
}

bool CASView::CursorRect(IContainer* cursor, const FrameGeometry& geometry, CorvaneRect* out) {
    // The sizes come from the sender: a zero side leaves nothing to map by.
    if (!geometry.known || geometry.picture.width <= 0 || geometry.picture.height <= 0 ||
        geometry.valid.width <= 0 || geometry.valid.height <= 0)
        return false;
    // The cursor arrives in the coordinates of the shared picture, while the manager places it in
    // the valid part of the frame. The rectangle is therefore first built from hotspot, size,
    // display size and position, then scaled from picture size to valid size.
    const TvnPoint hotspot = GetCursorFrameHotspot(cursor);
    const TvnSignedSize size = GetCursorFrameSize(cursor);
    const TvnSize display = GetCursorFrameDisplaySize(cursor);
    const TvnPoint position = GetCursorFramePosition(cursor);
    if (size.width <= 0 || size.height <= 0) return false;
    CorvaneRect onScreen;
    MapScrolledContentRect({hotspot.x, hotspot.y}, {size.width, size.height},
                           {int32_t(display.width), int32_t(display.height)}, {position.x, position.y}, &onScreen);
    TvnRect inFrame;
    ScaleRect(ToTvn(geometry.picture), ToTvn(geometry.valid), ToTvn(onScreen), &inFrame);
    *out = ToCorvane(inFrame);
    return true;
}

int32_t CASView::DeliverCursor(IContainer* cursor) {
    if (!IsValidCursorFrame(cursor)) return CORVANE_E_FAIL;
    CAutoLock hold(&m_lock);
    // The smart pointer takes over a reference instead of adding one, so the caller's frame is
    // counted up first.
    cursor->AddRef();
    m_pCursorFrame = CTvnPtr<IContainer>(cursor);
    // In system-cursor mode the remote pointer is shown as the window's own pointer, so nothing is
    // drawn here. The shape has to be set from the window's thread, hence the message, and it is
    // posted only while no icon exists or the cursor's id differs from the one built last.
    if (m_cursorMode == 1) {
        FollowCursor();
        if (!m_pCursorIcon || GetCursorFrameId(cursor) != m_cursorIconId)
            os::ui::post_message(m_window, kASViewSetCursorMessage, 0, 0);
        return CORVANE_OK;
    }
    if (!m_pInnerWndMgr) return CORVANE_OK;
    m_pInnerWndMgr->SetAsWndCursor(Key(), cursor);
    // Without a picture there is nothing to place the cursor on. It stays stored in the manager
    // and in m_pCursorFrame.
    const FrameGeometry geometry = GetFrameGeometry();
    if (!geometry.known) return CORVANE_OK;
    CorvaneRect rect;
    if (CursorRect(cursor, geometry, &rect)) m_pInnerWndMgr->SetAsWndCursorRect(Key(), rect);
    FollowCursor();
    if (IsReadyToDraw()) Draw();
    return CORVANE_OK;
}

// Scrolls the content so the remote pointer stays in view. That happens only when following is on
// (1), the overflow mode is natural size, and the pointer has moved since the last call.
void CASView::FollowCursor() {
    if (!m_pCursorFrame || !m_pInnerWndMgr) return;
    const FrameGeometry geometry = GetFrameGeometry();
    const TvnPoint position = GetCursorFramePosition(m_pCursorFrame.get());
    uint32_t fit = 0, overflow = 0;
    m_pInnerWndMgr->GetAsWndScaleMode(Key(), &fit, &overflow);
    const bool moved = position.x != m_lastCursor.x || position.y != m_lastCursor.y;
    // Stored before the tests below, so a move seen while following is off is used up: turning
    // following on scrolls at the next move, not at once.
    m_lastCursor = {position.x, position.y};
    if (!geometry.known || geometry.valid.width <= 0 || geometry.valid.height <= 0 ||
        geometry.picture.width <= 0 || geometry.picture.height <= 0 || m_followCursor != 1 ||
        overflow != ASPresentMode_Natural || !moved)
        return;
    CorvaneRect rect;
    if (!CursorRect(m_pCursorFrame.get(), geometry, &rect)) return;
    // A pointer lying wholly to the left of the frame or wholly above it is not followed. One at x
    // -10 with width 32 still reaches 22 pixels in and is.
    if ((rect.x <= 0 && rect.x + rect.width <= 0) || (rect.y <= 0 && rect.y + rect.height <= 0)) return;
    float scale = 1.0f;
    CorvanePoint scroll;
    m_pInnerWndMgr->GetAsWndScale(Key(), &scale);
    m_pInnerWndMgr->GetAsWndScrollPos(Key(), &scroll);
    const CorvanePoint to = FollowCursorScroll({position.x, position.y}, geometry.valid, geometry.picture,
                                               {m_rect.width, m_rect.height}, scale, scroll, 0.0);
    // Annotations are placed by the scroll position, so their layout is refreshed, but only when
    // the position really changes.
    if (to.x != scroll.x || to.y != scroll.y) {
        m_pInnerWndMgr->SetAsWndScrollPos(Key(), to);
        UpdateAnnotationLayout();
    }
}

// ---- drawing -----------------------------------------------------------------------------------------

bool CASView::IsReadyToDraw() {
    // Asks the device for its state before each draw and starts the repair when there is a fault.
    // Draw may be called only after this returned true and while the manager exists.
    if (!m_pRenderContextWin) return false;
    uint32_t state = RenderDeviceCheck_Ready;
    m_pRenderContextWin->CheckDevice(&state);
    switch (state) {
        case RenderDeviceCheck_Skip:
            return false;
        case RenderDeviceCheck_Recover:
            // The device is recovered on the window's own thread. From another thread the window
            // is invalidated instead, and the paint message leads through Redraw back to this
            // check on the right thread.
            if (OnWindowThread()) return m_pRenderContextWin->RecoverDevice() == CORVANE_OK;
            if (os::ui::is_window_visible(m_window)) os::ui::invalidate_window(m_window);
            return false;
        case RenderDeviceCheck_Lost:
            // The flag keeps a lost device from posting one message per frame: the first check
            // asks for a new window, later ones just fail until RecreateWindow clears it.
            if (m_recreateRequested == 0) {
                m_recreateRequested = 1;
                os::ui::post_message(m_window, kASViewRecreateMessage, 0, 0);
            }
            return false;
        default:
            return true;
    }
}

void CASView::Draw() {
    const CorvaneRect all{0, 0, INT_MAX, INT_MAX};
    // The manager prepares its resources before BeginDraw opens the drawing. The huge rectangle
    // means no part of the view is left out.
    m_pInnerWndMgr->PrepareDraw(all, m_pRenderContext.get());
    m_pRenderContext->BeginDraw();
    m_pInnerWndMgr->Draw(all, m_pRenderContext.get());
    m_pRenderContext->EndDraw();
}

void CASView::InvalidateWindow() {
    if (m_window != 0) os::ui::invalidate_window(m_window);
}

// A device lost for good needs a new window: the old one goes with everything drawn on it.
void CASView::RecreateWindow() {
    CAutoLock hold(&m_lock);
    if (!m_pWindow) return;
    // Focus and enabled state are read before the old window is disabled and given up, so that the
    // new window can take them over.
    const bool focused = HasFocus();
    const bool enabled = os::ui::is_window_enabled(m_window);
    os::ui::enable_window(m_window, false);
    // Resources made on the lost device are released before the contexts that own the device.
    if (m_pInnerWndMgr) m_pInnerWndMgr->ReleaseDrawResources();
    m_pRenderContextWin.Reset();
    m_pRenderContext.Reset();
    // The old window goes once this message is handled: its handler is running.
    m_pWindow->show(false);
    DestroyOnItsThread(std::move(m_pWindow), false);
    m_window = 0;
    // Runs inside the window's message handling, so the new window belongs to the same thread as
    // the old one. It is made from m_rect, at the last known place and size.
    if (!CreateViewWindow(!enabled)) return;
    if (focused) os::ui::set_focus_window(m_window);
    // The new window does without flip mode, even if the view was opened with it.
    if (!MakeRenderContext(false)) return;
    // A later loss of this window's device is recovered the same way.
    m_recreateRequested = 0;
    // The session was opened on the old window handle, so it is closed and opened again on the new
    // one.
    if (m_pSession) {
        StopRemoteControl();
        StartRemoteControl();
    }
    UpdateAnnotationLayout();
}

// ---- IASView -----------------------------------------------------------------------------------------

int32_t CASView::SetOverlayPicture(uint32_t id, const RenderPicDesc* desc) {
    // Both the description and its bitmap handle are required; this is tested before the lock is
    // taken.
    if (desc == nullptr || desc->handle == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    if (!m_pInnerWndMgr) return CORVANE_E_FAIL;
    return SetInnerPicFromBitmap(*m_pInnerWndMgr, m_pool, Key(), InnerPicPlace_OverContent, id, desc);
}

int32_t CASView::RemoveOverlayPicture(uint32_t id) {
    CAutoLock hold(&m_lock);
    if (m_pInnerWndMgr) m_pInnerWndMgr->RemoveInnerPic(Key(), InnerPicPlace_OverContent, id);
    return CORVANE_OK;
}

int32_t CASView::GetOverlayPicturePlacement(uint32_t id, RenderPicDesc* desc) {
    if (desc == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    if (!m_pInnerWndMgr) return CORVANE_FALSE;
    return GetInnerPicPlacement(*m_pInnerWndMgr, Key(), InnerPicPlace_OverContent, id, desc);
}

int32_t CASView::SetUnderlayPicture(uint32_t id, const RenderPicDesc* desc) {
    if (desc == nullptr || desc->handle == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    if (!m_pInnerWndMgr) return CORVANE_E_FAIL;
    return SetInnerPicFromBitmap(*m_pInnerWndMgr, m_pool, Key(), InnerPicPlace_UnderContent, id, desc);
}

int32_t CASView::RemoveUnderlayPicture(uint32_t id) {
    CAutoLock hold(&m_lock);
    if (m_pInnerWndMgr) m_pInnerWndMgr->RemoveInnerPic(Key(), InnerPicPlace_UnderContent, id);
    return CORVANE_OK;
}

int32_t CASView::GetUnderlayPicturePlacement(uint32_t id, RenderPicDesc* desc) {
    if (desc == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    if (!m_pInnerWndMgr) return CORVANE_FALSE;
    return GetInnerPicPlacement(*m_pInnerWndMgr, Key(), InnerPicPlace_UnderContent, id, desc);
}

// Drops the frame and the cursor in the manager as well as the copies the view keeps, so that
// neither can bring old content back. Nothing is drawn here.
int32_t CASView::Clear() {
    CAutoLock hold(&m_lock);
    if (m_pInnerWndMgr) {
        m_pInnerWndMgr->ClearAsWndFrame(Key());
        m_pInnerWndMgr->ClearAsWndCursor(Key());
    }
    m_asFrameHelper.ReleaseCached();
    m_pCursorFrame.Reset();
    return CORVANE_OK;
}

// Hands the view's own lock to the caller, who must pair it with Unlock on the same thread.
// Frames, cursor updates and redraws from other threads wait meanwhile.
int32_t CASView::Lock() {
    m_lock.Lock();
    return CORVANE_OK;
}

int32_t CASView::Unlock() {
    m_lock.Unlock();
    return CORVANE_OK;
}

int32_t CASView::Redraw() {
    CAutoLock hold(&m_lock);
    if (m_pInnerWndMgr && IsReadyToDraw()) Draw();
    return CORVANE_OK;
}

int32_t CASView::SetBkColor(const CorvaneColor* color) {
    if (color == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    if (m_pInnerWndMgr) m_pInnerWndMgr->SetInnerWndBkColor(Key(), *color);
    return CORVANE_OK;
}

int32_t CASView::GetBkColor(CorvaneColor* color) {
    if (color == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    if (m_pInnerWndMgr) m_pInnerWndMgr->GetInnerWndBkColor(Key(), color);
    return CORVANE_OK;
}

int32_t CASView::SetWindowRect(int32_t x, int32_t y, int32_t width, int32_t height) {
    CAutoLock hold(&m_lock);
    // A zero side becomes 1, so 0 by 300 is kept as 1 by 300, and neither the window nor the
    // drawing surface is given an empty side.
    const CorvaneRect rect{x, y, width == 0 ? 1 : width, height == 0 ? 1 : height};
    const os::ui::rect bounds{rect.x, rect.y, rect.width, rect.height};
    // The window is moved directly on its own thread. From elsewhere the move is posted with the
    // bounds copied into the task, so this call can return before the window has moved.
    if (OnWindowThread() && m_pWindow) {
        m_pWindow->move_resize(bounds);
    } else if (m_window != 0) {
        os::ui::post_window_task(m_window, [bounds](os::ui::window& w) { w.move_resize(bounds); });
    }
    InvalidateWindow();
    // A mere move leaves the drawing surface as it is; only a new size has to reach the inner
    // window and the render context.
    if ((rect.width != m_rect.width || rect.height != m_rect.height) && m_pInnerWndMgr) {
        m_pInnerWndMgr->SetInnerWndRect(Key(), rect);
        if (m_pRenderContext) m_pRenderContext->SetViewRect(rect);
        m_rect = rect;
    }
    UpdateAnnotationLayout();
    return CORVANE_OK;
}

int32_t CASView::SetScaleMode(uint32_t fitMode, uint32_t overflowMode) {
    // ASPresentMode_Callback is the highest mode accepted for either value.
    if (fitMode > ASPresentMode_Callback || overflowMode > ASPresentMode_Callback) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    if (m_pInnerWndMgr) m_pInnerWndMgr->SetAsWndScaleMode(Key(), fitMode, overflowMode);
    UpdateAnnotationLayout();
    return CORVANE_OK;
}

int32_t CASView::GetScaleMode(uint32_t* fitMode, uint32_t* overflowMode) {
    CAutoLock hold(&m_lock);
    uint32_t fit = 0, overflow = 0;
    if (m_pInnerWndMgr) m_pInnerWndMgr->GetAsWndScaleMode(Key(), &fit, &overflow);
    Store(fitMode, fit);
    Store(overflowMode, overflow);
    return CORVANE_OK;
}

// Reports the size of the frame's valid part, not of the window; both values are 0 while there is
// no frame.
int32_t CASView::GetContentSize(uint32_t* width, uint32_t* height) {
    CAutoLock hold(&m_lock);
    const FrameGeometry g = GetFrameGeometry();
    Store(width, uint32_t(g.valid.width));
    Store(height, uint32_t(g.valid.height));
    return CORVANE_OK;
}

int32_t CASView::SetScrollPos(int32_t x, int32_t y) {
    CAutoLock hold(&m_lock);
    if (m_pInnerWndMgr) m_pInnerWndMgr->SetAsWndScrollPos(Key(), {x, y});
    UpdateAnnotationLayout();
    return CORVANE_OK;
}

int32_t CASView::GetScrollPos(int32_t* x, int32_t* y) {
    CAutoLock hold(&m_lock);
    CorvaneRect source, dest;
    CorvanePoint scroll;
    if (m_pInnerWndMgr) {
        m_pInnerWndMgr->GetAsWndContentRects(Key(), &source, &dest);
        m_pInnerWndMgr->GetAsWndScrollPos(Key(), &scroll);
    }
    // The position is worked out from what is really shown. A source starting at x 100 and drawn
    // at 0 gives 100, while content with a 50 pixel margin on the left (source 0, dest 50) gives
    // -50. Without usable rectangles the stored scroll position is returned.
    const bool empty = Empty(source) || Empty(dest);
    Store(x, empty ? scroll.x : source.x - dest.x);
    Store(y, empty ? scroll.y : source.y - dest.y);
    return CORVANE_OK;
}

int32_t CASView::SetScale(float scale) {
    CAutoLock hold(&m_lock);
    if (m_pInnerWndMgr) m_pInnerWndMgr->SetAsWndScale(Key(), scale);
    UpdateAnnotationLayout();
    return CORVANE_OK;
}

int32_t CASView::GetScale(float* scale) {
    if (scale == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    // Without a manager the caller's value is left untouched and the call still succeeds.
    if (m_pInnerWndMgr) m_pInnerWndMgr->GetAsWndScale(Key(), scale);
    return CORVANE_OK;
}

int32_t CASView::GetLayout(CorvaneSize* contentSize, CorvaneRect* source, CorvaneSize* windowSize,
                           CorvaneRect* dest) {
    CAutoLock hold(&m_lock);
    const FrameGeometry g = GetFrameGeometry();
    CorvaneRect s, d;
    if (m_pInnerWndMgr) m_pInnerWndMgr->GetAsWndContentRects(Key(), &s, &d);
    Store(contentSize, g.valid);
    Store(windowSize, CorvaneSize{m_rect.width, m_rect.height});
    Store(source, s);
    Store(dest, d);
    return CORVANE_OK;
}

int32_t CASView::SetFollowCursor(uint32_t follow) {
    CAutoLock hold(&m_lock);
    // Only the low byte counts and only 1 turns following on: 257 becomes 1, 256 becomes 0.
    m_followCursor = follow & 0xFF;
    return CORVANE_OK;
}

int32_t CASView::SetDrawOption(uint32_t option) {
    CAutoLock hold(&m_lock);
    if (m_pInnerWndMgr) m_pInnerWndMgr->SetAsWndDrawOption(Key(), uint8_t(option));
    return CORVANE_OK;
}

void CASView::GetDrawToRect(const CorvaneSize& content, const CorvaneSize& window, CorvaneRect* out) {
    const FrameGeometry g = GetFrameGeometry();
    uint32_t x = 0, y = 0, w = 0, h = 0;
    CalcPresentRect(uint32_t(content.width), uint32_t(content.height), uint32_t(g.picture.width),
                    uint32_t(g.picture.height), uint32_t(window.width), uint32_t(window.height), &x, &y, &w, &h);
    *out = {int32_t(x), int32_t(y), int32_t(w), int32_t(h)};
}

// The annotation area follows the content: the window, where the content lands in it, and
// how many window pixels one pixel of the shared screen's source takes.
void CASView::UpdateAnnotationLayout() {
    if (!m_pInnerWndMgr) return;
    const FrameGeometry g = GetFrameGeometry();
    CorvaneRect source, dest;
    m_pInnerWndMgr->GetAsWndContentRects(Key(), &source, &dest);
    // Until there is a frame and visible content, the previous annotation layout stays in force;
    // this also keeps zero sides out of the scaling.
    if (!g.known || g.valid.width <= 0 || g.valid.height <= 0 || g.source.width <= 0 || g.source.height <= 0 ||
        Empty(source) || Empty(dest))
        return;
    // The visible part is measured in valid-size pixels and converted to source-screen pixels.
    // With a valid width of 1920, a source width of 3840 and the full width shown in 960 window
    // pixels, the part is 3840 wide and the scale is 960 / 3840 = 0.25.
    TvnRect inSource;
    ScaleRect(ToTvn(g.valid), ToTvn(g.source), ToTvn(source), &inSource);
    if (inSource.width <= 0) return;
    const float scale = static_cast<float>(dest.width) / static_cast<float>(inSource.width);
    SetAnnotationLayout(m_window, {0, 0, m_rect.width, m_rect.height}, ToGmv(dest), scale);
}

// ---- control ---------------------------------------------------------------------------------------

bool CASView::HasFocus() const {
    // The test for 0 matters when no window has focus: a missing window would otherwise compare
    // equal to it.
    return m_window != 0 && os::ui::focused_window() == m_window;
}

// Does nothing unless ForwardMouseMessage took the capture. The flag is cleared first, and the
// release itself happens on the window's thread, posted there if needed.
void CASView::ReleaseCapture() {
    if (!m_captured) return;
    m_captured = false;
    if (OnWindowThread() && m_pWindow) {
        m_pWindow->capture_mouse(false);
    } else if (m_window != 0) {
        os::ui::post_window_task(m_window, [](os::ui::window& w) { w.capture_mouse(false); });
    }
}

// Creates, opens and starts a session on the current window. A step that fails undoes the ones
// before it and leaves m_pSession null, which the rest of the class reads as "no session". An
// existing session must be stopped first, because the pointer is overwritten.
bool CASView::StartRemoteControl() {
    if (m_pViewer == nullptr || m_pViewer->CreateSession(&m_pSession) != 0 || m_pSession == nullptr) {
        m_pSession = nullptr;
        return false;
    }
    if (m_pSession->Open(m_window, &m_remoteSink, m_remoteOption) != 0) {
        m_pSession->Release();
        m_pSession = nullptr;
        return false;
    }
    if (m_pSession->Start() != 0) {
        m_pSession->Close();
        m_pSession->Release();
        m_pSession = nullptr;
        return false;
    }
    m_pSession->Slot12(1);
    m_pSession->Slot13(1);
    m_pSession->SetFlag(0, int32_t(m_remoteFlag));
    return true;
}

void CASView::StopRemoteControl() {
    if (m_pSession == nullptr) return;
    m_pSession->Stop();
    m_pSession->Close();
    m_pSession->Release();
    m_pSession = nullptr;
}

// Mode 0 shows the picture without taking input, mode 1 takes input for the window but has no
// session, and mode 2 controls the remote side through a session. Choosing the current mode again
// does nothing.
int32_t CASView::SetControlMode(uint32_t mode) {
    if (mode > 2) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    if (mode == m_controlMode) return CORVANE_OK;
    switch (mode) {
        case 0:
            // The overlay cursor comes back before the window is disabled because UpdateCursor
            // ignores a disabled window; the other way round, the remote pointer shape could stay
            // on it.
            ReleaseCapture();
            StopRemoteControl();
            UseOverlayCursor();
            os::ui::enable_window(m_window, false);
            break;
        case 1:
            ReleaseCapture();
            StopRemoteControl();
            os::ui::enable_window(m_window, true);
            UseOverlayCursor();
            os::ui::set_focus_window(m_window);
            break;
        default:
            // The one step that can refuse the mode. It comes before the window is touched, so on
            // failure the previous mode stays in force.
            if (!StartRemoteControl()) return CORVANE_E_FAIL;
            os::ui::enable_window(m_window, true);
            if (LightCursorMode()) UseSystemCursor();
            os::ui::set_focus_window(m_window);
            // Touch input needs a registered window, the setting from EnableTouch and a digitizer
            // that reports ready. Failing to register does not fail the mode; mouse and keyboard
            // still work.
            if (m_os.touch.Present() && m_touchEnabled != 0 &&
                (m_os.touch.GetDigitizerState() & kDigitizerReady) != 0 &&
                m_os.touch.RegisterTouchWindow(m_window, 0) == 1)
                ClearTouchState();
            break;
    }
    m_controlMode = mode;
    return CORVANE_OK;
}

int32_t CASView::GetControlMode(uint32_t* mode) {
    CAutoLock hold(&m_lock);
    Store(mode, m_controlMode);
    return CORVANE_OK;
}

int32_t CASView::SetRemoteControlCallback(IASRemoteControlCallback* callback) {
    // Takes no lock because the pointer is atomic, and the sink reads it without the lock too.
    m_pRemoteCallback = callback;
    return CORVANE_OK;
}

int32_t CASView::SendRemoteControlCommand(int32_t a, int32_t b) {
    CAutoLock hold(&m_lock);
    if (m_pSession == nullptr) return CORVANE_E_FAIL;
    return m_pSession->Command(kRemoteCommand, a, b) == 0 ? CORVANE_OK : CORVANE_E_FAIL;
}

int32_t CASView::SetRemoteControlOption(uint32_t option) {
    CAutoLock hold(&m_lock);
    // Kept even without a session, so the next StartRemoteControl opens with it.
    m_remoteOption = option;
    if (m_pSession != nullptr) {
        // The session takes its option when it starts.
        StopRemoteControl();
        StartRemoteControl();
    }
    return CORVANE_OK;
}

int32_t CASView::SetRemoteControlFlag(uint32_t flag) {
    if (flag > 1) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    m_remoteFlag = flag;
    if (m_pSession != nullptr && m_pSession->SetFlag(0, int32_t(flag)) != 0) return CORVANE_E_FAIL;
    return CORVANE_OK;
}

// ---- IASViewWin ------------------------------------------------------------------------------------

int32_t CASView::ResetRenderResources() {
    CAutoLock hold(&m_lock);
    return m_pRenderContextWin ? m_pRenderContextWin->OnDisplayChange() : CORVANE_E_FAIL;
}

int32_t CASView::FocusWindow() {
    return os::ui::set_focus_window(m_window) ? CORVANE_OK : CORVANE_E_FAIL;
}

int32_t CASView::ResetDrawContext(uint32_t useDirect3d) {
    if (useDirect3d > 1) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    return m_pRenderContextWin ? m_pRenderContextWin->ResetDrawContext(useDirect3d) : CORVANE_E_FAIL;
}

int32_t CASView::IsHardwareDraw(uint32_t* hardware) {
    if (hardware == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    return m_pRenderContextWin ? m_pRenderContextWin->IsHardwareDraw(hardware) : CORVANE_E_FAIL;
}

int32_t CASView::EnableTouch(uint32_t enable) {
    CAutoLock hold(&m_lock);
    // Outside mode 2 the setting is only remembered, and SetControlMode(2) registers the window
    // later. In mode 2 the registration is brought in line at once, and a window already in the
    // wanted state is left alone.
    m_touchEnabled = uint8_t(enable);
    if (m_controlMode != 2 || !m_os.touch.Present()) return CORVANE_OK;
    uint32_t flags = 0;
    const bool registered = m_os.touch.IsTouchWindow(m_window, &flags) != 0;
    if (m_touchEnabled != 1) {
        if (registered) m_os.touch.UnregisterTouchWindow(m_window);
        return CORVANE_OK;
    }
    if (registered) return CORVANE_OK;
    if ((m_os.touch.GetDigitizerState() & kDigitizerReady) != 0 && m_os.touch.RegisterTouchWindow(m_window, 0) == 1) {
        // Gestures are judged against the last finger positions and times, so a fresh registration
        // starts from a blank state.
        ClearTouchState();
        return CORVANE_OK;
    }
    return CORVANE_E_FAIL;
}

int32_t CASView::SetTouchAsMouse(uint32_t asMouse) {
    CAutoLock hold(&m_lock);
    m_touchAsMouse = uint8_t(asMouse);
    return CORVANE_OK;
}

// ---- the remote pointer ------------------------------------------------------------------------------

void CASView::UseSystemCursor() {
    if (m_cursorMode == 1) return;
    m_cursorMode = 1;
    UpdateCursor();
    if (m_pInnerWndMgr) m_pInnerWndMgr->ClearAsWndCursor(Key());
    InvalidateWindow();
}

// The reverse of UseSystemCursor: the window's pointer goes back to the default, and the last
// cursor received is drawn in the picture again without waiting for the sender's next one.
void CASView::UseOverlayCursor() {
    if (m_cursorMode != 1) return;
    m_cursorMode = 0;
    UpdateCursor();
    if (!m_pCursorFrame || !m_pInnerWndMgr) return;
    m_pInnerWndMgr->SetAsWndCursor(Key(), m_pCursorFrame.get());
    const FrameGeometry geometry = GetFrameGeometry();
    CorvaneRect rect;
    if (CursorRect(m_pCursorFrame.get(), geometry, &rect)) {
        m_pInnerWndMgr->SetAsWndCursorRect(Key(), rect);
        InvalidateWindow();
    }
}

// The pointer's shape over the view: the remote one in system-cursor mode, else the default.
void CASView::UpdateCursor() {
    // The pointer is shared by the whole desktop, so its shape is changed only when this window
    // has focus, is enabled and lies under the pointer.
    if (!HasFocus() || !os::ui::is_window_enabled(m_window)) return;
    int32_t x = 0, y = 0;
    if (!os::ui::cursor_position(&x, &y) || os::ui::window_from_point(x, y) != m_window) return;
    const os::ui::pointer* shape = nullptr;
    {
        // Callers such as SetControlMode already hold this lock, so it is re-entered here; from
        // the posted cursor message it is taken for the first time.
        CAutoLock hold(&m_lock);
        if (m_cursorMode == 1) shape = BuildCursorIcon();
    }
    os::ui::set_window_pointer(m_window, shape);
}

const os::ui::pointer* CASView::BuildCursorIcon() {
    if (!m_pCursorFrame) return nullptr;
    CursorFrameFields f;
    if (!ReadCursorFrame(m_pCursorFrame.get(), &f)) return nullptr;
    // The id identifies the shape, so a cursor that only moved reuses the icon. The icon stays
    // owned by m_pCursorIcon, and the returned pointer ends with the next rebuild or Uninit.
    if (m_pCursorIcon && f.id == m_cursorIconId) return m_pCursorIcon.get();
    m_pCursorIcon.reset();
    const auto width = uint32_t(f.size.width), height = uint32_t(f.size.height);
    // Four bytes for each pixel with no padding between rows: a 32 by 32 cursor takes 4096 bytes
    // and has a stride of 128.
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    CopyCursorImage(width, height, f.stride, f.bitsPerPixel, f.maskData, f.colorData, pixels.data());
    m_pCursorIcon = os::ui::pointer::from_image(pixels.data(), int32_t(width), int32_t(height), int32_t(width * 4),
                                                f.hotspot.x, f.hotspot.y);
    m_cursorIconId = f.id;
    return m_pCursorIcon.get();
}

bool CASView::SetRemoteCursor(uint32_t message) {
    if (m_controlMode != 2 || m_pSession == nullptr || m_cursorMode != 1 || !m_pCursorFrame ||
        message != os::ui::wm::set_cursor)
        return false;
    const os::ui::pointer* shape = BuildCursorIcon();
    os::ui::set_window_pointer(m_window, shape);
    // Without a shape the message counts as not taken, and the default handling chooses the
    // pointer.
    return shape != nullptr;
}

// ---- window messages -------------------------------------------------------------------------------

gmv_message CASView::MakeMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) const {
    gmv_message m;
    m.window = m_window;
    m.message = message;
    m.wparam = wparam;
    m.lparam = lparam;
    // Time and position belong to the message being handled now, so this may be called only from
    // within the window's message handling.
    m.time = os::ui::message_time();
    const auto pos = static_cast<intptr_t>(os::ui::message_pos());
    m.x = os::ui::lparam_x(pos);
    m.y = os::ui::lparam_y(pos);
    return m;
}

bool CASView::ForwardKeyMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    // Keys wait for a picture as well as a session, so nothing is typed into a screen the user
    // cannot see yet.
    if (m_controlMode != 2 || m_pSession == nullptr || !GetFrameGeometry().known) return false;
    const gmv_message m = MakeMessage(message, wparam, lparam);
    m_pSession->SendKey(&m);
    return true;
}

bool CASView::ForwardMouseMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    constexpr uintptr_t kPenSignature = 0xFF515700;
    // Windows also produces mouse messages from pen and touch input and marks them in the extra
    // info. While touch is enabled and handled as gestures, those are refused here, as OnTouch
    // posts its own mouse messages and the input would otherwise count twice.
    if (m_touchEnabled != 0 && m_touchAsMouse == 0 && (os::ui::message_extra_info() & kPenSignature) == kPenSignature)
        return false;
    if (m_controlMode != 2 || m_pSession == nullptr) return false;
    // Holding the mouse from button down to button up lets a drag that leaves the window continue,
    // and its button up still arrives.
    if (message == os::ui::wm::left_button_down && m_pWindow) {
        m_pWindow->capture_mouse(true);
        m_captured = true;
    } else if (message == os::ui::wm::left_button_up && m_captured) {
        ReleaseCapture();
    }
    const FrameGeometry g = GetFrameGeometry();
    if (!g.known || g.valid.width <= 0 || g.valid.height <= 0 || !m_pInnerWndMgr) return false;
    CorvaneRect source, dest;
    m_pInnerWndMgr->GetAsWndContentRects(Key(), &source, &dest);
    if (Empty(source) || Empty(dest)) return false;
    TvnRect inPicture;
    // The session needs to know which part of the shared picture lies where in the window. The
    // rectangles are set right before each message, so the event is placed by the current scale
    // and scroll and not by those of an earlier one.
    ScaleRect(ToTvn(g.valid), ToTvn(g.picture), ToTvn(source), &inPicture);
    const gmv_rect from{inPicture.x, inPicture.y, inPicture.width, inPicture.height};
    const gmv_rect to = ToGmv(dest);
    m_pSession->SetContentRects(&from, &to);
    const gmv_message m = MakeMessage(message, wparam, lparam);
    m_pSession->SendMouse(&m);
    return true;
}

// Routes keyboard, mouse and set-cursor messages to the session. Whatever is not taken leaves
// handled false, so the window falls back to the default handling.
intptr_t CASView::ForwardInput(uint32_t message, uintptr_t wparam, intptr_t lparam, bool* handled) {
    *handled = false;
    const bool keyboard = IsKeyboardMessage(message);
    const bool mouse = IsMouseMessage(message);
    if (!keyboard && !mouse && message != os::ui::wm::set_cursor) return 0;
    // Input is forwarded only while the view has focus, so moving the mouse across an unfocused
    // view does not move the remote pointer.
    if (!HasFocus()) return 0;
    CAutoLock hold(&m_lock);
    bool taken = false;
    if (keyboard)
        taken = ForwardKeyMessage(message, wparam, lparam);
    else if (mouse)
        taken = ForwardMouseMessage(message, wparam, lparam);
    else
        taken = SetRemoteCursor(message);
    if (!taken) return 0;
    *handled = true;
    return MessageResult(message);
}

intptr_t CASView::HandleMessage(uint32_t message, uintptr_t wparam, intptr_t lparam, bool* handled) {
    *handled = true;
    switch (message) {
        case os::ui::wm::create:
            // Marks the window as a screen-share view for other clients; it goes with it.
            if (m_pWindow) m_pWindow->set_property("vexo_as_view_prop_corvane", 1);
            return 0;
        case os::ui::wm::destroy:
            return 0;
        case 0x8000:  // the application's first message: nothing to do here
            return 0;
        case os::ui::wm::set_focus:
        case os::ui::wm::kill_focus: {
            {
                CAutoLock hold(&m_lock);
                // The session runs only while the window has focus: it pauses when focus goes and
                // resumes when it returns, without being closed.
                if (m_controlMode == 2 && m_pSession != nullptr) {
                    if (message == os::ui::wm::set_focus)
                        m_pSession->Start();
                    else
                        m_pSession->Stop();
                }
            }
            return ForwardInput(message, wparam, lparam, handled);
        }
        case os::ui::wm::paint:
            Redraw();
            return 0;
        case os::ui::wm::left_button_down:
            // Focus is taken before forwarding because ForwardInput drops messages of an unfocused
            // window; otherwise the click that activates the view would be lost to the remote
            // side.
            os::ui::set_focus_window(m_window);
            return ForwardInput(message, wparam, lparam, handled);
        case os::ui::wm::touch:
            *handled = OnTouch(wparam, lparam);
            return 0;
        case kASViewSetCursorMessage:
            UpdateCursor();
            return 0;
        case kASViewRecreateMessage:
            RecreateWindow();
            return 0;
        default:
            return ForwardInput(message, wparam, lparam, handled);
    }
}

// Touch gestures as mouse input: a short tap clicks, a long press right-clicks, two taps close
// in time and place double-click, one finger moving moves the pointer and two scroll.
bool CASView::OnTouch(uintptr_t wparam, intptr_t lparam) {
    const OsTouchApi& touch = m_os.touch;
    if (!touch.Present()) return false;
    CAutoLock hold(&m_lock);
    // False leaves the message to the default handling, which is what happens outside remote
    // control and when touch is set to act as mouse.
    if (m_controlMode != 2 || m_pSession == nullptr || m_touchAsMouse != 0) return false;
    const uint32_t count = wparam & 0xFFFF;
    const auto handle = static_cast<uintptr_t>(lparam);
    std::vector<OsTouchInput> points(count);
    if (count == 0 ||
        touch.GetTouchInputInfo(handle, count, points.data(), int32_t(sizeof(OsTouchInput))) == 0)
        return true;
    // Posted, not sent: the messages come back through HandleMessage after this handler has
    // finished and take the same way to the session as real mouse input.
    const auto post = [this](uint32_t message, uintptr_t wp, int32_t x, int32_t y) {
        os::ui::post_message(m_window, message, wp, os::ui::make_lparam(x, y));
    };
    for (const OsTouchInput& p : points) {
        // Only the primary finger is followed. In a two-finger gesture the second one just raises
        // the count.
        if ((p.flags & kTouchEventPrimary) == 0) continue;
        // Windows reports touch positions in hundredths of a pixel of the screen: 12345 becomes
        // 123, which is then turned into window coordinates.
        int32_t x = p.x / 100, y = p.y / 100;
        if (!os::ui::screen_to_client(m_window, &x, &y)) continue;
        TouchState& t = m_touch;
        if (p.flags & kTouchEventDown) {
            t.downX = x, t.downY = y, t.downTime = p.time;
            t.dx = t.dy = 0;
            t.farX = t.farY = 0;
            t.moveX = t.moveY = 0;
        }
        // A zero moveX means no move has been seen since the finger came down, so the first move
        // only records its position. From the second on, dx and dy hold the step since the last
        // move, and farX and farY the greatest distance from the touch-down point.
        if ((p.flags & kTouchEventMove) && t.moveX != 0) {
            t.dx = float(x - t.moveX);
            t.dy = float(y - t.moveY);
            t.farX = std::max(t.farX, std::fabs(float(x - t.downX)));
            t.farY = std::max(t.farY, std::fabs(float(y - t.downY)));
        }
        if (p.flags & kTouchEventMove) t.moveX = x, t.moveY = y;
        if (count == 1) {
            if (p.flags & kTouchEventUp) {
                // The lift point counts as well, so a finger that jumped away in its last step is
                // not taken for a tap.
                const float farX = std::max(t.farX, std::fabs(float(x - t.downX)));
                const float farY = std::max(t.farY, std::fabs(float(y - t.downY)));
                if (farX < float(kTapSlop) && farY < float(kTapSlop)) {
                    // Down at 1000 ms and up at 1300 ms makes 300, a click; up at 1600 ms makes
                    // 600, a right click. Both are posted only when the finger lifts.
                    if (p.time - t.downTime < kLongPressMs) {
                        // With an earlier lift at 1300 ms and this one at 1700 ms, the gap of 400
                        // is short enough if the two points also lie less than 20 pixels apart on
                        // each axis. A tapTime of 0 means there was no earlier lift.
                        const bool twice = p.time - t.tapTime < kDoubleTapMs && std::abs(x - t.tapX) < kDoubleTapSlop &&
                                           std::abs(y - t.tapY) < kDoubleTapSlop && t.tapTime != 0;
                        if (twice) {
                            post(os::ui::wm::left_button_double_click, 0, t.tapX, t.tapY);
                            post(os::ui::wm::left_button_up, os::ui::mk_lbutton, t.tapX, t.tapY);
                        } else {
                            post(os::ui::wm::left_button_down, os::ui::mk_lbutton, x, y);
                            post(os::ui::wm::left_button_up, 0, x, y);
                        }
                    } else {
                        post(os::ui::wm::right_button_down, os::ui::mk_rbutton, x, y);
                        post(os::ui::wm::right_button_up, os::ui::mk_rbutton, x, y);
                    }
                }
                t.tapX = x, t.tapY = y, t.tapTime = p.time;
            } else if ((p.flags & kTouchEventMove) &&
                       (std::fabs(t.dx) >= kScrollTouchStep || std::fabs(t.dy) >= kScrollTouchStep)) {
                post(os::ui::wm::mouse_move, 0, x, y);
            }
        } else if (count == 2 && (p.flags & kTouchEventMove) && std::fabs(t.dy) >= kScrollTouchStep) {
            // Each move of at least 2 pixels scrolls one notch however long it is, and a finger
            // going down the screen gives a positive notch.
            const int32_t delta = t.dy > 0 ? kWheelNotch : -kWheelNotch;
            // The wheel amount travels in the upper 16 bits: -120 becomes 0xFF88 and the parameter
            // 0xFF880000. Unlike the other messages this one carries screen coordinates, as
            // Windows defines for the wheel.
            os::ui::post_message(m_window, os::ui::wm::mouse_wheel,
                                 static_cast<uintptr_t>(static_cast<uint16_t>(delta)) << 16,
                                 os::ui::make_lparam(p.x / 100, p.y / 100));
        }
    }
    touch.CloseTouchInputHandle(handle);
    return true;
}

// ---- snapshots ---------------------------------------------------------------------------------------

int32_t CASView::SnapshotFrame(bool withCursor, os::gdi::bitmap** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    CTvnPtr<IContainer> frame, cursor;
    CorvaneRect cursorRect;
    {
        // The lock is held only while references to the frame and cursor are taken; drawing works
        // on those, so incoming frames are not held up.
        CAutoLock hold(&m_lock);
        IContainer* held = nullptr;
        if (!m_pInnerWndMgr || !m_pInnerWndMgr->GetAsWndFrame(Key(), &held) || held == nullptr) return CORVANE_FALSE;
        frame = CTvnPtr<IContainer>(held);
        if (withCursor) {
            IContainer* c = nullptr;
            // In system-cursor mode the manager's cursor has been cleared, so the snapshot then
            // normally shows none.
            if (m_pInnerWndMgr->GetAsWndCursor(Key(), &c) && c != nullptr) cursor = CTvnPtr<IContainer>(c);
            m_pInnerWndMgr->GetAsWndCursorRect(Key(), &cursorRect);
        }
    }
    const TvnRect valid = GetASFrameValidRect(frame.get());
    const CorvaneRect rect{0, 0, valid.width, valid.height};
    IRenderContext* made = nullptr;
    if (CreateRenderContextWinMemory(rect, &made) != CORVANE_OK || made == nullptr) return CORVANE_E_FAIL;
    const CTvnPtr<IRenderContext> memory(made);
    std::unique_ptr<CInnerWndMgr> manager(CInnerWndMgr::Create());
    if (!manager || !manager->CreateInnerWnd(0, Key(), rect, InnerWndType_Share) ||
        !manager->SetAsWndFrame(Key(), frame.get()))
        return CORVANE_E_FAIL;
    if (cursor && !Empty(cursorRect)) {
        manager->SetAsWndCursor(Key(), cursor.get());
        manager->SetAsWndCursorRect(Key(), cursorRect);
    }
    manager->DrawToMemory(memory.get());
    CTvnPtr<IRenderContextMemory> bitmaps;
    if (bitmaps.Query(memory.get(), IID_IRenderContextMemory) != CORVANE_OK) return CORVANE_E_FAIL;
    os::gdi::bitmap* bitmap = nullptr;
    bitmaps->GetBitmap(&bitmap);
    manager->DestroyInnerWnd(Key());
    if (bitmap == nullptr) return CORVANE_E_FAIL;
    *out = bitmap;
    return CORVANE_OK;
}

int32_t CASView::SnapshotView(os::gdi::bitmap** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    // Here the view's own manager does the drawing, with its present scale, scroll and pictures,
    // so the lock is held until the bitmap is done.
    CAutoLock hold(&m_lock);
    CorvaneRect rect;
    if (!m_pInnerWndMgr || !m_pInnerWndMgr->GetInnerWndRect(Key(), &rect)) return CORVANE_E_FAIL;
    IRenderContext* made = nullptr;
    if (CreateRenderContextWinMemory(rect, &made) != CORVANE_OK || made == nullptr) return CORVANE_E_FAIL;
    const CTvnPtr<IRenderContext> memory(made);
    m_pInnerWndMgr->DrawToMemory(memory.get());
    CTvnPtr<IRenderContextMemory> bitmaps;
    if (bitmaps.Query(memory.get(), IID_IRenderContextMemory) != CORVANE_OK) return CORVANE_E_FAIL;
    os::gdi::bitmap* bitmap = nullptr;
    bitmaps->GetBitmap(&bitmap);
    if (bitmap == nullptr) return CORVANE_E_FAIL;
    *out = bitmap;
    return CORVANE_OK;
}

// ---- making views ------------------------------------------------------------------------------------

int32_t CreateASView(os::ui::window_handle parent, int32_t mode, IASViewCallback* callback, IASView** out) {
    // Modes 0 and 1 give the same view; 2 asks for flip mode.
    if (out == nullptr || mode < 0 || mode > 2) return CORVANE_E_INVALIDARG;
    return CreateTvnInterface<CASView>(
        IID_IASView, out, [&](CASView& view) { return view.Init(parent, callback); }, mode == 2,
        GetOsApiTable(), ASViewContextMaker{});
}

void RegisterASViewMaker(bool on) {
    NodeMaker make;
    if (on) {
        // The request carries the callback as an untyped pointer, so whoever fills it in must pass
        // an IASViewCallback or null. The mode is not range-checked here: values other than 2 mean
        // no flip mode.
        make = [](const NodeRequest& request, ITvnUnknown** out) {
            return CreateTvnInterface<CASView>(
                IID_ITvnUnknown, out,
                [&](CASView& view) { return view.Init(request.window, static_cast<IASViewCallback*>(request.object)); },
                request.mode == 2, GetOsApiTable(), ASViewContextMaker{});
        };
    }
    // When turned off, an empty maker replaces the registered one in the same slot.
    SetNodeMaker(ContentSlot_ASView, std::move(make));
}

}  // namespace Corvane
