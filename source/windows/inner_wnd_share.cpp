/*
 * Lays out a shared screen in its window and feeds the result to render objects kept per draw
 * target. CalcShareContentRects turns frame, layout and window rect into a source rect S and a
 * destination rect D; the frame, the cursor and the masked overlay are placed through that same
 * pair, so they stay aligned. An update pushes the overlay first, then frame, cursor and
 * background, and stops with false at the first refusal, while drawing paints the share before the
 * overlay. The manager's keyed setters only store state on the window, which the next
 * UpdateContent picks up.
 */
#include "source/windows/inner_wnd_share.h"

#include <cmath>
#include <cstring>

#include "source/frame_attributes.h"
#include "source/geometry.h"
#include "source/mask_record.h"

namespace Corvane {
namespace {

TvnRect ToTvn(const CorvaneRect& r) { return {r.x, r.y, r.width, r.height}; }
CorvaneRect ToCorvane(const TvnRect& r) { return {r.x, r.y, r.width, r.height}; }
bool HasArea(const TvnRect& r) { return r.width != 0 && r.height != 0; }

// Truncation toward zero that saturates; NaN and negatives give 0 (a size).
int32_t ScaledSide(int32_t side, float scale) {
    const float v = static_cast<float>(side) * scale;
    // Written as a negated comparison so that NaN, for which every comparison is false, also ends
    // here.
    if (!(v > 0.0f)) return 0;
    // 2^31 is the first float beyond int32_t, and casting it or more would be undefined. Below it
    // the fraction is dropped: 101 at 0.5 gives 50.
    if (v >= 2147483648.0f) return 0x7FFFFFFF;
    return static_cast<int32_t>(v);
}

// The scroll position along one axis, clamped so that the content's far edge is the furthest
// that shows.
int32_t ClampScroll(int32_t pos, int32_t window, int32_t content) {
    if (pos < 0 || window > content) return 0;
    // The sum is taken in 64 bits because pos may be near the int32_t maximum. With window 800 and
    // content 1600, a position of 900 would end at 1700, so 800 is returned.
    if (int64_t{pos} + window > content) return content - window;
    return pos;
}

// `r` (frame pixels) mapped from S onto D and clipped to D, `image` (the picture drawn there)
// cropped in proportion. False when the mapped rect misses D; then r keeps the mapped rect.
bool MapAndClip(const TvnRect& s, const TvnRect& d, TvnRect* r, TvnRect* image) {
    TvnRect mapped;
    // A cursor at (100, 100, 32, 32) in a 1920x1080 S, drawn onto a 960x540 D at the origin,
    // becomes (50, 50, 16, 16).
    MapRect(s, d, *r, &mapped);
    *r = mapped;
    return ClipRectPair(r, d, image);
}

}  // namespace

void CalcShareContentRects(IContainer* frame, const ShareLayout& layout, const CorvaneRect& a, CorvaneRect* source,
                           CorvaneRect* dest) {
    *source = {};
    *dest = {};
    if (frame == nullptr) return;
    const TvnRect visible = GetASFrameValidRect(frame);
    if (visible.width == 0 || visible.height == 0) return;
    // S starts at (0, 0): only the size of the visible rect is used, not its offset.
    const CorvaneRect k{0, 0, visible.width, visible.height};
    // The scaled size decides between fitMode and overflowMode, but it sets the drawn size only in
    // the natural mode. Stretch, aspect fit and the callback work from the window and the unscaled
    // size.
    const int32_t sw = ScaledSide(k.width, layout.scale), sh = ScaledSide(k.height, layout.scale);
    const int32_t dx = a.width - sw, dy = a.height - sh;
    *source = k;
    uint32_t mode;
    // Both axes need room to spare. Content that exactly fills one axis therefore takes
    // overflowMode.
    if (dx > 0 && dy > 0) {
        mode = layout.fitMode;
        if (mode == ASPresentMode_Natural) {
            *dest = {a.x + dx / 2, a.y + dy / 2, sw, sh};
            return;
        }
    } else {
        mode = layout.overflowMode;
        if (mode == ASPresentMode_Natural) {
            // Each axis is settled on its own: one with room is centred, the other scrolled. At
            // scale 1 in a 1000x600 window, a 1920x1080 frame with scroll (1200, 100) gets cx 920
            // and cy 100. The rect keeps its full 1920x1080 size and so reaches past the window.
            const int32_t cx = ClampScroll(layout.scroll.x, a.width, sw);
            const int32_t cy = ClampScroll(layout.scroll.y, a.height, sh);
            *dest = {dx > 0 ? a.x + dx / 2 : a.x - cx, dy > 0 ? a.y + dy / 2 : a.y - cy, sw, sh};
            return;
        }
    }
    *dest = a;
    if (mode == ASPresentMode_AspectFit) {
        TvnRect d;
        AspectFitRectSigned({k.width, k.height}, ToTvn(a), &d);
        *dest = ToCorvane(d);
    } else if (mode == ASPresentMode_Callback && layout.callback != nullptr) {
        CorvaneRect d = a;
        // The answer is relative to the window, so the window's origin is added afterwards: (10,
        // 20) in a window at (100, 50) becomes (110, 70).
        layout.callback->GetDrawToRect({k.width, k.height}, {a.width, a.height}, &d);
        *dest = {d.x + a.x, d.y + a.y, d.width, d.height};
    }
}

// ---- the share window ----------------------------------------------------------------------

CInnerWndForAs::CInnerWndForAs(InnerWndKey key, IInnerWndMgr* owner, IRenderObjCollector* collector)
    : CInnerWnd(key, owner, collector, InnerWndType_Share) {}

CInnerWndForAs::~CInnerWndForAs() {
    // The render objects go to the collector rather than being left to the member destructors.
    // m_collector belongs to the base class, which is destroyed later, so it is still usable here.
    CollectRenderObjs(m_collector, m_render);
}

bool CInnerWndForAs::UpdateContent(const CorvaneRect& abs, IRenderContext* context, uint32_t target) {
    // Both render objects are obtained before UpdateShare sets anything, so failing to get one
    // leaves the frame and cursor set earlier in place.
    IRenderAsFrame* render = RenderObjFor(m_render[target], context, &IRenderContext::CreateRenderAsFrame);
    if (render == nullptr) return false;
    IRenderColor* background = BackgroundColor(context, target);
    if (background == nullptr) return false;
    return UpdateShare(abs, render, background);
}

bool CInnerWndForAs::UpdateShare(const CorvaneRect& abs, IRenderAsFrame* render, IRenderColor* background) {
    CorvaneRect source, dest;
    if (m_frame) {
        CalcShareContentRects(m_frame.get(), m_layout, abs, &source, &dest);
        // Reduced to exactly 0 or 1, so the result does not depend on which bit the flag occupies.
        const uint8_t blend = (m_flags & InnerWndFlag_Blend) ? 1 : 0;
        if (render->SetFrame(m_frame.get(), blend, m_quality, source, dest) != CORVANE_OK) return false;
    } else {
        render->Clear();
    }
    const TvnRect s = ToTvn(source), d = ToTvn(dest);
    // Mapping needs a real S and D. Without a frame, or with a scale of 0 in the natural mode,
    // there is no such pair and the cursor is cleared even though m_cursor stays held.
    if (m_cursor && HasArea(s) && HasArea(d)) {
        const TvnSignedSize size = GetCursorFrameSize(m_cursor.get());
        TvnRect image{0, 0, size.width, size.height};
        TvnRect placed = ToTvn(m_cursorRect);
        // A cursor that misses D is still set, with its mapped size, but parked off screen. One
        // that is partly outside has its image cropped to match.
        if (!MapAndClip(s, d, &placed, &image)) placed.x = placed.y = kCursorOffScreen;
        if (render->SetCursor(m_cursor.get(), ToCorvane(image), ToCorvane(placed)) != CORVANE_OK) return false;
    } else {
        render->ClearCursor();
    }
    // Comes last because it needs the final D, and is reached only once the frame and cursor have
    // been accepted.
    UpdateBackground(abs, dest, background);
    return true;
}

void CInnerWndForAs::DrawContent(uint32_t target) {
    // The slot is empty until an update has filled it for this target, and again after
    // ReleaseTarget.
    if (m_render[target]) m_render[target]->Draw();
}

void CInnerWndForAs::ReleaseTarget(uint32_t target) {
    CInnerWnd::ReleaseTarget(target);
    m_render[target].Reset();
}

// ---- with the mask overlay -----------------------------------------------------------------

CInnerWndForAs2::CInnerWndForAs2(InnerWndKey key, IInnerWndMgr* owner, IRenderObjCollector* collector)
    : CInnerWndForAs(key, owner, collector) {}

CInnerWndForAs2::~CInnerWndForAs2() {
    // Runs before the base destructor, so the overlays are handed over ahead of the share's own
    // render objects.
    CollectRenderObjs(m_collector, m_overlay);
}

bool CInnerWndForAs2::UpdateContent(const CorvaneRect& abs, IRenderContext* context, uint32_t target) {
    IRenderFrame2* overlay = RenderObjFor(m_overlay[target], context, &IRenderContext::CreateRenderFrame2);
    if (overlay == nullptr) return false;
    // An overlay without a usable mask is cleared and counts as success, so the share is still
    // updated. Only a refused SetFrameWithMask stops the update here.
    if (!UpdateOverlay(abs, overlay)) return false;
    return CInnerWndForAs::UpdateContent(abs, context, target);
}

// The person frame hangs off the share frame, and its mask hangs off the person frame. ps is the
// part of the person frame to draw, pd its place: first in share pixels, then in window
// coordinates. An empty rect in either leads to Clear.
bool CInnerWndForAs2::UpdateOverlay(const CorvaneRect& abs, IRenderFrame2* render) {
    CTvnPtr<IContainer> frame;
    CTvnPtr<IMemoryBuffer> mask;
    if (m_frame) {
        void* out = nullptr;
        // No AddRef here, unlike in Hold: the result is treated as a reference already counted for
        // the caller, which the smart pointer then releases.
        if (m_frame->GetUnknown(ASKEY_PERSON_FRAME, IID_IContainer, &out) == CORVANE_OK)
            frame = CTvnPtr<IContainer>(static_cast<IContainer*>(out));
        out = nullptr;
        if (frame && frame->GetUnknown(VFKEY_BACKGROUND_MASK, IID_IMemoryBuffer, &out) == CORVANE_OK)
            mask = CTvnPtr<IMemoryBuffer>(static_cast<IMemoryBuffer*>(out));
    }
    TvnRect ps, pd;
    if (frame && mask) {
        const TvnRect valid = GetVideoFrameValidRect(frame.get());
        ps = {0, 0, valid.width, valid.height};
        // The header and the plane behind it come from the sender: read them only when the
        // record holds both, and map only from a reference size that is not zero.
        uint8_t* data = nullptr;
        uint32_t length = 0;
        mask->GetData(&data);
        mask->GetLength(&length);
        // One mask byte per pixel, counted in 64 bits so that large sides cannot wrap. A 640x360
        // person frame needs 230400 bytes after the header.
        const uint64_t plane = uint64_t(uint32_t(ps.width)) * uint32_t(ps.height);
        if (data != nullptr && ps.width > 0 && ps.height > 0 && length >= kMaskRecordHeaderBytes + plane) {
            MaskRecordHeader header;
            // Copied out because the buffer promises no alignment for the header type.
            std::memcpy(header.bytes, data, kMaskRecordHeaderBytes);
            // Empty when the header's reference size is zero.
            const TvnRect shareVisible = GetASFrameValidRect(m_frame.get());
            pd = MapRectToSize(header, {uint32_t(shareVisible.width), uint32_t(shareVisible.height)});
            CorvaneRect s, d;
            // The same call with the same inputs as in UpdateShare, so the overlay follows the
            // share's scale, scroll and mode.
            CalcShareContentRects(m_frame.get(), m_layout, abs, &s, &d);
            // With S 1920x1080 and D (100, 0, 960, 540), a pd of (960, 540, 480, 270) becomes
            // (580, 270, 240, 135). If part of it falls outside D, ps is cropped in proportion; if
            // it misses D, both are emptied.
            if (!HasArea(pd) || !HasArea(ToTvn(s)) || !MapAndClip(ToTvn(s), ToTvn(d), &pd, &ps)) ps = pd = {};
        } else {
            ps = pd = {};
        }
    }
    if (frame && mask && HasArea(ps) && HasArea(pd)) {
        // The header size is passed as the offset at which the mask plane begins in the buffer.
        if (render->SetFrameWithMask(frame.get(), mask.get(), kMaskRecordHeaderBytes, 0, 0, ToCorvane(ps),
                                     ToCorvane(pd)) != CORVANE_OK)
            return false;
    } else {
        render->Clear();
    }
    return true;
}

void CInnerWndForAs2::DrawContent(uint32_t target) {
    // The share is painted first so that the overlay ends up on top of it.
    CInnerWndForAs::DrawContent(target);
    if (m_overlay[target]) m_overlay[target]->Draw();
}

void CInnerWndForAs2::ReleaseTarget(uint32_t target) {
    CInnerWndForAs::ReleaseTarget(target);
    m_overlay[target].Reset();
}

// ---- the manager's keyed operations on screen-share windows ---------------------------------

CInnerWndForAs* CInnerWndMgr::FindShare(InnerWndKey key) const {
    CInnerWnd* w = Find(key);
    // The type check is what makes the downcast valid. CInnerWndForAs2 is built through the same
    // base constructor, so it has this type too and is found as well.
    return w && w->Type() == InnerWndType_Share ? static_cast<CInnerWndForAs*>(w) : nullptr;
}

namespace {

// A null object is refused and the slot keeps what it had; emptying a slot is left to the Clear
// methods.
bool Hold(CTvnPtr<IContainer>* slot, IContainer* object) {
    if (object == nullptr) return false;
    // Counted before the slot lets go of its old object, so setting the same object again cannot
    // drop its last reference.
    object->AddRef();
    *slot = CTvnPtr<IContainer>(object);
    return true;
}

void HandOut(const CTvnPtr<IContainer>& slot, IContainer** out) {
    *out = slot.get();
    // The caller receives its own reference and must release it. An empty slot yields null.
    if (*out) (*out)->AddRef();
}

}  // namespace

bool CInnerWndMgr::SetAsWndFrame(InnerWndKey key, IContainer* frame) {
    CInnerWndForAs* w = FindShare(key);
    return w && Hold(&w->m_frame, frame);
}

bool CInnerWndMgr::GetAsWndFrame(InnerWndKey key, IContainer** frame) {
    CInnerWndForAs* w = FindShare(key);
    // A window without a frame still gives true, with null in *frame. For an unknown key *frame is
    // not written.
    if (w) HandOut(w->m_frame, frame);
    return w != nullptr;
}

bool CInnerWndMgr::ClearAsWndFrame(InnerWndKey key) {
    CInnerWndForAs* w = FindShare(key);
    if (w) w->m_frame.Reset();
    return w != nullptr;
}

bool CInnerWndMgr::SetAsWndScale(InnerWndKey key, float scale) {
    CInnerWndForAs* w = FindShare(key);
    if (w) w->m_layout.scale = scale;
    return w != nullptr;
}

bool CInnerWndMgr::GetAsWndScale(InnerWndKey key, float* scale) {
    CInnerWndForAs* w = FindShare(key);
    if (w) *scale = w->m_layout.scale;
    return w != nullptr;
}

bool CInnerWndMgr::SetAsWndScrollPos(InnerWndKey key, const CorvanePoint& pos) {
    CInnerWndForAs* w = FindShare(key);
    // Stored unclamped; the clamping happens at each layout. The getter may therefore return a
    // position beyond what is shown, and it takes effect again once the content grows.
    if (w) w->m_layout.scroll = pos;
    return w != nullptr;
}

bool CInnerWndMgr::GetAsWndScrollPos(InnerWndKey key, CorvanePoint* pos) {
    CInnerWndForAs* w = FindShare(key);
    if (w) *pos = w->m_layout.scroll;
    return w != nullptr;
}

bool CInnerWndMgr::SetAsWndScaleMode(InnerWndKey key, uint32_t fitMode, uint32_t overflowMode) {
    CInnerWndForAs* w = FindShare(key);
    if (w) w->m_layout.fitMode = fitMode, w->m_layout.overflowMode = overflowMode;
    return w != nullptr;
}

bool CInnerWndMgr::GetAsWndScaleMode(InnerWndKey key, uint32_t* fitMode, uint32_t* overflowMode) {
    CInnerWndForAs* w = FindShare(key);
    if (w) *fitMode = w->m_layout.fitMode, *overflowMode = w->m_layout.overflowMode;
    return w != nullptr;
}

bool CInnerWndMgr::SetAsWndDrawOption(InnerWndKey key, uint8_t quality) {
    CInnerWndForAs* w = FindShare(key);
    if (w) w->m_quality = quality;
    return w != nullptr;
}

bool CInnerWndMgr::SetAsWndLayoutCallback(InnerWndKey key, ICustomizedDrawToCallback* callback) {
    CInnerWndForAs* w = FindShare(key);
    // Kept as a plain pointer, so the callback must outlive its use here or be replaced by null
    // first.
    if (w) w->m_layout.callback = callback;
    return w != nullptr;
}

bool CInnerWndMgr::GetAsWndContentRects(InnerWndKey key, CorvaneRect* source, CorvaneRect* dest) {
    CInnerWndForAs* w = FindShare(key);
    // Computed afresh from the current state, so it can differ from what was last drawn, and it
    // calls the layout callback when that mode applies.
    if (w) CalcShareContentRects(w->m_frame.get(), w->m_layout, w->GetAbsoluteRect(), source, dest);
    return w != nullptr;
}

bool CInnerWndMgr::SetAsWndCursor(InnerWndKey key, IContainer* cursor) {
    CInnerWndForAs* w = FindShare(key);
    return w && Hold(&w->m_cursor, cursor);
}

bool CInnerWndMgr::GetAsWndCursor(InnerWndKey key, IContainer** cursor) {
    CInnerWndForAs* w = FindShare(key);
    if (w) HandOut(w->m_cursor, cursor);
    return w != nullptr;
}

bool CInnerWndMgr::SetAsWndCursorRect(InnerWndKey key, const CorvaneRect& rect) {
    CInnerWndForAs* w = FindShare(key);
    if (w) w->m_cursorRect = rect;
    return w != nullptr;
}

bool CInnerWndMgr::GetAsWndCursorRect(InnerWndKey key, CorvaneRect* rect) {
    CInnerWndForAs* w = FindShare(key);
    if (w) *rect = w->m_cursorRect;
    return w != nullptr;
}

bool CInnerWndMgr::ClearAsWndCursor(InnerWndKey key) {
    CInnerWndForAs* w = FindShare(key);
    // The rect goes with the cursor, so a cursor set later needs its rect set again.
    // ClearAsWndFrame, by contrast, leaves layout and cursor alone.
    if (w) w->m_cursor.Reset(), w->m_cursorRect = {};
    return w != nullptr;
}

}  // namespace Corvane
