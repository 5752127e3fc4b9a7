/*
 * Implements the views of a wall: a common part, plus the video and screen-share kinds. A view
 * keeps little of its own; its calls go to the wall under the view's key, changes as model
 * operations and queries as reads of the model, so a getter sees an earlier setter's effect before
 * the render thread has run it. CreateWallSubRenderer makes a view, takes its first reference and
 * attaches it, which gives it a window in the wall. The last release undoes this in reverse: the
 * window goes first, then the reference to the wall, then the object. Share views also convert
 * incoming frames, map the cursor into the frame and can scroll to follow it.
 */
#include "source/windows/wall_sub_renderer.h"

#include <cmath>
#include <new>

#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/geometry.h"

namespace Corvane {

namespace {

// The style bits a caller may set. SetStyle masks with them, so other bits are dropped silently
// rather than refused.
constexpr uint32_t kStyleBits = InnerWndFlag_Blend | InnerWndFlag_NoBackground;

// For getters with several results: a caller passes null for those it does not want.
template <class T>
void Store(T* out, const T& value) {
    if (out) *out = value;
}

bool HasItem(IContainer* frame, const TVNGUID& key) {
    // The type is fetched because the call needs somewhere to put it; success alone shows that the
    // item is there.
    uint32_t type = 0;
    return frame->GetItemType(key, &type) == CORVANE_OK;
}

// Every attribute a cursor frame must carry before its image is looked at.
bool HasCursorAttributes(IContainer* cursor) {
    static const TVNGUID* const kKeys[] = {
        &CURKEY_ID,  &CURKEY_TIMESTAMP,    &CURKEY_HOTSPOT,  &CURKEY_SIZE, &CURKEY_STRIDE, &CURKEY_VISIBLE,
        &CURKEY_BPP, &CURKEY_DISPLAY_SIZE, &CURKEY_POSITION, &CURKEY_MASK, &CURKEY_COLOR};
    for (const TVNGUID* key : kKeys)
        if (!HasItem(cursor, *key)) return false;
    // Having the keys is not enough: both planes must also yield a data pointer, so a cursor with
    // just one of them is refused.
    return GetCursorFrameMaskData(cursor) != nullptr && GetCursorFrameColorData(cursor) != nullptr;
}

CorvaneRect ToCorvane(const TvnRect& r) {
    return {r.x, r.y, r.width, r.height};
}

}  // namespace

// ---- the common part -------------------------------------------------------------------------------

bool CWallSubRenderer::TryAddRef() {
    // Takes a reference only while the count is above zero; a plain increment could revive a view
    // whose last release is already under way. A failed exchange reloads `count`, so the loop
    // tests it afresh: if it read 1 and another thread drops the count to 0 first, the exchange
    // fails, `count` becomes 0 and the result is false.
    int32_t count = m_refs.load();
    while (count > 0)
        if (m_refs.compare_exchange_weak(count, count + 1)) return true;
    return false;
}

uint32_t CWallSubRenderer::ReleaseView() {
    // The new count is kept in a local because the members are gone after the delete. Taking it
    // from the decrement itself also means that exactly one caller sees 0.
    const int32_t count = --m_refs;
    if (count == 0) {
        // Runs before the delete, while the derived part is still whole; a base destructor would
        // come too late for the share view's cleanup.
        OnLastRelease();
        delete this;
    }
    return static_cast<uint32_t>(count);
}

bool CWallSubRenderer::Attach(CWallRenderer* wall, InnerWndKey parent, uint32_t windowType) {
    // This reference stays in m_wall until OnLastRelease, so the wall outlives its views and the
    // other methods can use m_wall unchecked.
    wall->AddRef();
    m_wall = CTvnPtr<CWallRenderer>(wall);
    // The result is remembered so that the release of a view whose window was never made does not
    // try to destroy one. The window starts with a default rect until SetRect is called.
    m_attached = wall->CreateWnd(parent, Key(), CorvaneRect{}, windowType);
    return m_attached;
}

void CWallSubRenderer::OnLastRelease() {
    // The window must go before the wall's reference, which may be the last one. The flag is false
    // when no window was made or when the share view has already destroyed it.
    if (m_attached) m_wall->DestroyWnd(Key());
    m_wall.Reset();
}

int32_t CWallSubRenderer::SetRect(const CorvaneRect& rect) {
    // The wall's answer is not passed on: this setter and those like it return CORVANE_OK whatever
    // the model said, and refuse nothing but bad arguments.
    m_wall->MoveWnd(Key(), rect);
    return CORVANE_OK;
}

int32_t CWallSubRenderer::GetRect(CorvaneRect* rect) {
    if (rect == nullptr) return CORVANE_E_INVALIDARG;
    m_wall->ReadModel([&](CInnerWndMgr& m) { return m.GetInnerWndRect(Key(), rect); });
    return CORVANE_OK;
}

int32_t CWallSubRenderer::Show(bool show) {
    m_wall->ShowWnd(Key(), show);
    return CORVANE_OK;
}

int32_t CWallSubRenderer::BringToTop() {
    m_wall->BringWndToTop(Key());
    return CORVANE_OK;
}

int32_t CWallSubRenderer::SetZOrder(IWallSubRenderer* sibling) {
    // The sibling's interface pointer itself serves as the key. It is not followed or counted
    // here, and null goes on as key 0.
    m_wall->SetWndZOrder(Key(), reinterpret_cast<InnerWndKey>(sibling));
    return CORVANE_OK;
}

int32_t CWallSubRenderer::SetStyle(uint32_t flags) {
    m_wall->SetStyle(Key(), flags & kStyleBits);
    return CORVANE_OK;
}

int32_t CWallSubRenderer::GetStyle(uint32_t* flags) {
    if (flags == nullptr) return CORVANE_E_INVALIDARG;
    m_wall->ReadModel([&](CInnerWndMgr& m) { return m.GetInnerWndFlags(Key(), flags); });
    return CORVANE_OK;
}

int32_t CWallSubRenderer::SetBkColor(const CorvaneColor* color) {
    if (color == nullptr) return CORVANE_E_INVALIDARG;
    m_wall->SetBgClr(Key(), *color);
    return CORVANE_OK;
}

int32_t CWallSubRenderer::GetBkColor(CorvaneColor* color) {
    if (color == nullptr) return CORVANE_E_INVALIDARG;
    m_wall->ReadModel([&](CInnerWndMgr& m) { return m.GetInnerWndBkColor(Key(), color); });
    return CORVANE_OK;
}

int32_t CWallSubRenderer::AddPic(uint32_t place, uint32_t picKey, const RenderPicDesc* desc) {
    // The picture calls, unlike the setters above, return the wall's own result, so argument
    // checks and failures are reported from there.
    return m_wall->AddPicTo(Key(), place, picKey, desc);
}
int32_t CWallSubRenderer::SetPic(uint32_t place, uint32_t picKey, const RenderPicDesc* desc) {
    return m_wall->SetPicOf(Key(), place, picKey, desc);
}
int32_t CWallSubRenderer::DelPic(uint32_t place, uint32_t picKey) {
    return m_wall->DelPicOf(Key(), place, picKey);
}
int32_t CWallSubRenderer::GetPic(uint32_t place, uint32_t picKey, RenderPicDesc* desc) {
    return m_wall->GetPicOf(Key(), place, picKey, desc);
}

int32_t CWallSubRenderer::CreateSubRenderer(uint32_t type, IWallSubRenderer** out) {
    // Passing this view's key as the parent is what nests the new view. It takes its own reference
    // to the wall.
    return CreateWallSubRenderer(m_wall.get(), Key(), type, out);
}

int32_t CWallSubRenderer::GetParent(IWallSubRenderer** out) {
    return m_wall->GetParentView(Key(), out);
}

int32_t CWallSubRenderer::HitTest(const CorvanePoint& point, IWallSubRenderer** out) {
    // Finding no view is not an error: the result is then null with CORVANE_OK. A view that is
    // found carries a reference which the caller must release.
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = m_wall->HitTestView(Key(), point);
    return CORVANE_OK;
}

int32_t CreateWallSubRenderer(CWallRenderer* wall, InnerWndKey parent, uint32_t type,
                              IWallSubRenderer** out) {
    // Checked before anything is written, so a bad type leaves the caller's pointer untouched;
    // every later failure leaves it null.
    if (type > 1 || out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    CWallSubRenderer* view = nullptr;
    if (type == 1)
        view = new (std::nothrow) CASWallSubRenderer();  // owned by its count; the caller ends with it
    else
        view = new (std::nothrow) CVideoWallSubRenderer();  // owned by its count; the caller ends with it
    if (view == nullptr) return CORVANE_E_OUTOFMEMORY;
    view->AddRef();  // the creation reference, handed out on success
    // The reference above has to come first: once Attach has made the window, a hit test on
    // another thread can find this view, and it takes references only from views with a count
    // above zero.
    if (!view->Attach(wall, parent, type == 1 ? InnerWndType_Share : InnerWndType_Video)) {
        // Takes the ordinary last-release path: m_attached is false, so no window is destroyed,
        // but the wall's reference is given back and the object freed.
        view->Release();
        return CORVANE_E_FAIL;
    }
    *out = view;
    return CORVANE_OK;
}

// ---- video ---------------------------------------------------------------------------------------

int32_t CVideoWallSubRenderer::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IWallSubRenderer)) return CopyOut(static_cast<IWallSubRenderer*>(this), out);
    // One pointer answers both ids, which relies on the view's interface extending the input
    // interface. Each cast picks the base that belongs to the id, as the bases of one object can
    // lie at different addresses.
    if (IsEqualTvnGuid(iid, IID_IVideoWallSubRenderer) || IsEqualTvnGuid(iid, IID_IVideoInput))
        return CopyOut(static_cast<IVideoWallSubRenderer*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoAccelInput)) return CopyOut(static_cast<IVideoAccelInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

void CVideoWallSubRenderer::OnLastRelease() {
    // Lets go of the wall, so m_wall is already empty when Uninit runs and Uninit must not reach
    // the wall through it.
    CWallSubRenderer::OnLastRelease();
    Uninit();
}

int32_t CVideoWallSubRenderer::Deliver(IContainer* frame) {
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Either)) return CORVANE_E_INVALIDARG;
    // This path has no crop of its own to give, so a default rect is passed.
    m_wall->SetVideoFrame(Key(), frame, CorvaneRect{});
    return CORVANE_OK;
}

int32_t CVideoWallSubRenderer::ClearVideo() {
    m_wall->ClearVideo(Key());
    return CORVANE_OK;
}

int32_t CVideoWallSubRenderer::SetAspectRatio(uint32_t mode) {
    // The mode is unsigned, so one upper bound covers the whole range; the wall is not called for
    // a bad value.
    if (mode > RenderAspectRatioMode_Fill) return CORVANE_E_INVALIDARG;
    m_wall->SetAspectRatio(Key(), mode);
    return CORVANE_OK;
}

int32_t CVideoWallSubRenderer::GetAspectRatio(uint32_t* mode) {
    if (mode == nullptr) return CORVANE_E_INVALIDARG;
    m_wall->ReadModel([&](CInnerWndMgr& m) { return m.GetVideoWndFitMode(Key(), mode); });
    return CORVANE_OK;
}

int32_t CVideoWallSubRenderer::SetMirror(uint8_t verticalFlip, uint8_t horizontalFlip) {
    m_wall->SetMirror(Key(), verticalFlip, horizontalFlip);
    return CORVANE_OK;
}

int32_t CVideoWallSubRenderer::GetMirror(uint8_t* verticalFlip, uint8_t* horizontalFlip) {
    // Locals give the model real addresses to write to even when the caller passes null, and they
    // read as 0 if the model writes nothing.
    uint8_t v = 0, h = 0;
    m_wall->ReadModel([&](CInnerWndMgr& m) { return m.GetVideoWndDrawOptions(Key(), &v, &h); });
    Store(verticalFlip, v);
    Store(horizontalFlip, h);
    return CORVANE_OK;
}

int32_t CVideoWallSubRenderer::QueryAccelSupport(uint32_t* mode, uint32_t device[2]) {
    return m_wall->QueryAccelSupport(mode, device);
}

// ---- screen share ---------------------------------------------------------------------------------

CASWallSubRenderer::CASWallSubRenderer(CVideoSharePresent::TickSource tick)
    : CVideoSharePresent(std::move(tick)),
      m_asFrameHelper("CASWallSubRenderer::m_asFrameHelper", CAsFrameHelper::Mode_Copy) {}

int32_t CASWallSubRenderer::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IWallSubRenderer)) return CopyOut(static_cast<IWallSubRenderer*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASWallSubRenderer) || IsEqualTvnGuid(iid, IID_IASInput))
        return CopyOut(static_cast<IASWallSubRenderer*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInputGuard)) return CopyOut(static_cast<IASInputGuard*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Present mode 3 lays the share out by this view's presentation rule.
bool CASWallSubRenderer::Attach(CWallRenderer* wall, InnerWndKey parent, uint32_t windowType) {
    if (!CWallSubRenderer::Attach(wall, parent, windowType)) return false;
    // The window must exist first, since the callback is filed under its key. From here on the
    // view can be called back, which OnLastRelease has to bring to an end.
    m_wall->SetLayoutCallback(Key(), this);
    return true;
}

// The render tree calls the view's layout back until the render thread has run the
// window's destruction, so the view waits for that before it goes.
void CASWallSubRenderer::OnLastRelease() {
    if (m_attached) {
        m_wall->DestroyWnd(Key());
        // GetDrawToRect uses m_wall and m_presentLock, so both must last until this returns. The
        // last reference to an attached share view must therefore not be released on the render
        // thread, which would wait for itself, nor with the model lock held, which GetDrawToRect
        // needs.
        m_wall->WaitForRenderThread();
        // Keeps the common part from destroying the window a second time; it then just drops the
        // wall.
        m_attached = false;
    }
    CWallSubRenderer::OnLastRelease();
    std::lock_guard hold(m_helperLock);
    m_asFrameHelper.Close();
}

int32_t CASWallSubRenderer::Deliver(IContainer* frame) {
    if (!IsValidASFrame(frame)) return CORVANE_E_INVALIDARG;
    IContainer* made = nullptr;
    {
        // The helper's cached state is shared with ClearASData and OnLastRelease. The lock covers
        // the conversion alone and is free again before the wall takes its own locks.
        std::lock_guard hold(m_helperLock);
        if (!m_asFrameHelper.ConvertToVideoFrame(frame, &made)) return CORVANE_E_FAIL;
    }
    // Takes over the reference that came with the converted frame and gives it back on return,
    // after the wall has been handed the frame.
    const CTvnPtr<IContainer> drawable(made);
    m_wall->SetASFrame(Key(), drawable.get());
    return CORVANE_OK;
}

// Checks the cursor, maps its rect from the sender's picture into the visible part of the current
// frame, hands it to the wall, then scrolls the view after it if following is on. Without a frame,
// or with a picture size of zero, the cursor is dropped and the call still succeeds.
int32_t CASWallSubRenderer::DeliverCursor(IContainer* cursor) {
    if (cursor == nullptr || !HasCursorAttributes(cursor)) return CORVANE_E_INVALIDARG;
    const TvnSignedSize size = GetCursorFrameSize(cursor);
    // Size, stride and bit depth are checked against the byte sizes of both planes before the wall
    // gets the image.
    if (!IsCursorImageSizeValid(size, static_cast<int32_t>(GetCursorFrameStride(cursor)),
                                GetCursorFrameBitsPerPixel(cursor), GetCursorFrameMaskSize(cursor),
                                GetCursorFrameColorSize(cursor)))
        return CORVANE_E_INVALIDARG;

    IContainer* current = nullptr;
    // The frame comes out with a reference, so it stays valid after the model lock is gone, even
    // if a newer frame replaces it in the model meanwhile.
    m_wall->ReadModel([&](CInnerWndMgr& m) { return m.GetAsWndFrame(Key(), &current); });
    const CTvnPtr<IContainer> frame(current);
    if (!frame) return CORVANE_OK;  // nothing to lay the cursor over yet
    const TvnRect valid = GetASFrameValidRect(frame.get());
    const TvnSize visible{uint32_t(valid.width), uint32_t(valid.height)};
    const TvnSize picture = GetASFramePictureSize(frame.get());
    // The picture size comes from the sender: a zero side leaves no scale to map by.
    if (picture.width == 0 || picture.height == 0) return CORVANE_OK;

    const TvnPoint hotspot = GetCursorFrameHotspot(cursor);
    const TvnSize display = GetCursorFrameDisplaySize(cursor);
    const TvnPoint position = GetCursorFramePosition(cursor);
    CorvaneRect onScreen;
    MapScrolledContentRect({hotspot.x, hotspot.y}, {size.width, size.height},
                           {int32_t(display.width), int32_t(display.height)}, {position.x, position.y},
                           &onScreen);
    // Cursor positions are in the sender's picture, which may be larger than the frame that was
    // delivered. With a picture of 1920 x 1080 and a visible part of 960 x 540, a rect at (400,
    // 200) of 32 x 32 becomes (200, 100) of 16 x 16.
    TvnRect inFrame;
    ScaleRect(picture, visible, TvnRect{onScreen.x, onScreen.y, onScreen.width, onScreen.height}, &inFrame);
    m_wall->SetASCursor(Key(), cursor, ToCorvane(inFrame));

    // A cursor wholly to the left of or above the content is not followed. With width 32, x = -10
    // still counts, as -10 + 32 = 22, while x = -40 gives -8 and does not.
    const bool onContent =
        (inFrame.x > 0 || inFrame.x + inFrame.width > 0) && (inFrame.y > 0 || inFrame.y + inFrame.height > 0);
    // Compared with the last position that FollowCursor handled, so a cursor sent again at the
    // same place, say with a new shape, does not pull back a view the user has scrolled since.
    const bool moved = position.x != m_lastCursorX || position.y != m_lastCursorY;
    if (m_followCursor != 0 && visible.width != 0 && visible.height != 0 && onContent && moved)
        FollowCursor(position, visible, picture);
    return CORVANE_OK;
}

void CASWallSubRenderer::FollowCursor(const TvnPoint& position, const TvnSize& visible,
                                      const TvnSize& picture) {
    uint32_t fitMode = 0, overflowMode = 0;
    CorvaneRect view;
    float scale = 1.0f;
    CorvanePoint scroll;
    // All four values are read under one hold of the model lock, so the rect, scale and scroll
    // position belong to the same moment.
    m_wall->ReadModel([&](CInnerWndMgr& m) {
        m.GetAsWndScaleMode(Key(), &fitMode, &overflowMode);
        m.GetInnerWndRect(Key(), &view);
        m.GetAsWndScale(Key(), &scale);
        return m.GetAsWndScrollPos(Key(), &scroll);
    });
    // The other overflow modes get no scrolling, but the position is still noted below. Switching
    // to Natural later therefore does not make the view jump until the cursor moves.
    if (overflowMode == ASPresentMode_Natural) {
        const CorvanePoint to = FollowCursorScroll(
            {position.x, position.y}, {int32_t(visible.width), int32_t(visible.height)},
            {int32_t(picture.width), int32_t(picture.height)}, {view.width, view.height}, scale, scroll, 0.5);
        // An unchanged scroll position posts no command, which spares the render thread needless
        // work.
        if (to.x != scroll.x || to.y != scroll.y) m_wall->SetViewportOrg(Key(), to);
    }
    m_lastCursorX = position.x;
    m_lastCursorY = position.y;
}

int32_t CASWallSubRenderer::ClearASData() {
    {
        // Drops the helper's cached frame as well as the window's. The lock is released before the
        // wall is called, as in Deliver.
        std::lock_guard hold(m_helperLock);
        m_asFrameHelper.ReleaseCached();
    }
    m_wall->ClearASData(Key());
    return CORVANE_OK;
}

int32_t CASWallSubRenderer::SetPresentMode(uint32_t fitMode, uint32_t overflowMode) {
    // Both modes share one range, and one bad value refuses the pair, so neither is changed alone.
    if (fitMode > ASPresentMode_Callback || overflowMode > ASPresentMode_Callback)
        return CORVANE_E_INVALIDARG;
    m_wall->SetPresentMode(Key(), fitMode, overflowMode);
    return CORVANE_OK;
}

int32_t CASWallSubRenderer::GetPresentMode(uint32_t* fitMode, uint32_t* overflowMode) {
    uint32_t fit = 0, overflow = 0;
    m_wall->ReadModel([&](CInnerWndMgr& m) { return m.GetAsWndScaleMode(Key(), &fit, &overflow); });
    Store(fitMode, fit);
    Store(overflowMode, overflow);
    return CORVANE_OK;
}

int32_t CASWallSubRenderer::GetASFrameSize(uint32_t* width, uint32_t* height) {
    IContainer* current = nullptr;
    m_wall->ReadModel([&](CInnerWndMgr& m) { return m.GetAsWndFrame(Key(), &current); });
    // The size reported is that of the frame's valid part, not of the sender's picture; without a
    // frame both sides are 0.
    const CTvnPtr<IContainer> frame(current);
    const TvnRect valid = frame ? GetASFrameValidRect(frame.get()) : TvnRect{};
    Store(width, uint32_t(valid.width));
    Store(height, uint32_t(valid.height));
    return CORVANE_OK;
}

int32_t CASWallSubRenderer::SetViewportOrg(int32_t x, int32_t y) {
    m_wall->SetViewportOrg(Key(), {x, y});
    return CORVANE_OK;
}

int32_t CASWallSubRenderer::GetViewportOrg(int32_t* x, int32_t* y) {
    CorvaneRect source, dest;
    CorvanePoint scroll;
    m_wall->ReadModel([&](CInnerWndMgr& m) {
        m.GetAsWndContentRects(Key(), &source, &dest);
        return m.GetAsWndScrollPos(Key(), &scroll);
    });
    // With content laid out, the origin is what the source rect has scrolled less where it lands
    // in the window. A source x of 100 drawn at 0 gives 100; a source x of 0 drawn at 50, with a
    // margin on the left, gives -50. If either rect is empty there is no layout to measure, so the
    // stored scroll position is returned.
    const bool empty = source.width <= 0 || source.height <= 0 || dest.width <= 0 || dest.height <= 0;
    Store(x, empty ? scroll.x : source.x - dest.x);
    Store(y, empty ? scroll.y : source.y - dest.y);
    return CORVANE_OK;
}

int32_t CASWallSubRenderer::SetScaleFactor(float scale) {
    m_wall->SetScaleFactor(Key(), scale);
    return CORVANE_OK;
}

int32_t CASWallSubRenderer::GetScaleFactor(float* scale) {
    if (scale == nullptr) return CORVANE_E_INVALIDARG;
    m_wall->ReadModel([&](CInnerWndMgr& m) { return m.GetAsWndScale(Key(), scale); });
    return CORVANE_OK;
}

int32_t CASWallSubRenderer::GetPresentInfo(CorvaneSize* frameSize, CorvaneRect* source,
                                           CorvaneSize* windowSize, CorvaneRect* dest) {
    IContainer* current = nullptr;
    CorvaneRect view, s, d;
    // One hold of the lock covers all the reads, so the frame, window size and rects describe the
    // same state. The frame's reference lets its size be read after the lock is released.
    m_wall->ReadModel([&](CInnerWndMgr& m) {
        m.GetAsWndFrame(Key(), &current);
        m.GetInnerWndRect(Key(), &view);
        return m.GetAsWndContentRects(Key(), &s, &d);
    });
    const CTvnPtr<IContainer> frame(current);
    const TvnRect valid = frame ? GetASFrameValidRect(frame.get()) : TvnRect{};
    Store(frameSize, CorvaneSize{valid.width, valid.height});
    Store(windowSize, CorvaneSize{view.width, view.height});
    Store(source, s);
    Store(dest, d);
    return CORVANE_OK;
}

int32_t CASWallSubRenderer::SetFollowCursor(uint8_t follow) {
    // Nothing scrolls here; the next DeliverCursor reads the flag. Positions that arrive while it
    // is off are not noted, so the first cursor after switching on counts as moved unless it is
    // where the last followed one was.
    m_followCursor = follow;
    return CORVANE_OK;
}

int32_t CASWallSubRenderer::SetPreferVideoContent(bool prefer) {
    m_wall->SetPreferVideoContent(Key(), prefer);
    return CORVANE_OK;
}

void CASWallSubRenderer::GetDrawToRect(const CorvaneSize& content, const CorvaneSize& window,
                                       CorvaneRect* out) {
    IContainer* current = nullptr;
    // The layout rule also needs the sender's picture size, which the arguments lack, so it is
    // taken from the model's current frame. The model lock is released before m_presentLock is
    // taken, so this method does not nest the two.
    m_wall->ReadModel([&](CInnerWndMgr& m) { return m.GetAsWndFrame(Key(), &current); });
    const CTvnPtr<IContainer> frame(current);
    const TvnSize picture = frame ? GetASFramePictureSize(frame.get()) : TvnSize{};
    uint32_t x = 0, y = 0, w = 0, h = 0;
    {
        std::lock_guard hold(m_presentLock);
        CalcPresentRect(uint32_t(content.width), uint32_t(content.height), picture.width, picture.height,
                        uint32_t(window.width), uint32_t(window.height), &x, &y, &w, &h);
    }
    *out = {int32_t(x), int32_t(y), int32_t(w), int32_t(h)};
}

}  // namespace Corvane
