/*
 * Fits a video frame into its window and passes it to a render frame kept per draw target.
 * CalcVideoContentRects does the geometry for both drawing and queries, which differ only in how
 * the source rect of a turned frame is reported. The manager's keyed methods find the window by
 * key and type and change or read its fields; a change shows after the next UpdateContent, and
 * DrawContent then paints what that update set.
 */
#include "source/windows/inner_wnd_video.h"

#include <utility>

#include "source/frame_attributes.h"
#include "source/geometry.h"

namespace Corvane {
namespace {

TvnRect ToTvn(const CorvaneRect& r) { return {r.x, r.y, r.width, r.height}; }
CorvaneRect ToCorvane(const TvnRect& r) { return {r.x, r.y, r.width, r.height}; }

// A half turn keeps width and height in place, so only these two angles need the swapped shape.
bool IsQuarterTurn(uint32_t rotation) { return rotation == 90 || rotation == 270; }

}  // namespace

void CalcVideoContentRects(IContainer* frame, const CorvaneRect& crop, uint32_t fitMode, const CorvaneRect& window,
                           bool forDrawing, CorvaneRect* source, CorvaneRect* dest) {
    *source = {};
    *dest = {};
    if (frame == nullptr) return;
    const TvnRect visible = GetVideoFrameValidRect(frame);
    if (visible.width == 0 || visible.height == 0) return;
    const TvnRect whole{0, 0, visible.width, visible.height};
    TvnRect s = whole;
    // A crop reaching past the frame is cut to it: (600, 0, 100, 100) on a 640x480 frame leaves
    // (600, 0, 40, 100).
    if (crop.width != 0 && crop.height != 0 && !IntersectRect(&s, whole, ToTvn(crop))) s = visible;
    const bool turned = IsQuarterTurn(GetVideoFrameRotation(frame));
    // Swapped before fitting, so that the aspect ratio is the one seen on screen. A 640x480 frame
    // turned by 90 is laid out as 480x640, which aspect fit makes 720x960 in a 960x960 window.
    if (turned) TransposeRect(&s);
    // Starting from the whole window makes stretching the result for any mode the branches below
    // do not handle.
    TvnRect d = ToTvn(window);
    if (fitMode == RenderAspectRatioMode_Fit)
        AspectFitRectSigned({s.width, s.height}, ToTvn(window), &d);
    else if (fitMode == RenderAspectRatioMode_Fill)
        AspectFillRect({s.width, s.height}, ToTvn(window), &d);
    // Undoes the swap for the renderer only; D keeps the turned shape.
    if (turned && forDrawing) TransposeRect(&s);
    *source = ToCorvane(s);
    *dest = ToCorvane(d);
}

CInnerWndForVideo::CInnerWndForVideo(InnerWndKey key, IInnerWndMgr* owner, IRenderObjCollector* collector)
    : CInnerWnd(key, owner, collector, InnerWndType_Video) {}

CInnerWndForVideo::~CInnerWndForVideo() {
    // Hands the render frames of every target to the collector instead of leaving them to the
    // member destructors.
    CollectRenderObjs(m_collector, m_render);
}

bool CInnerWndForVideo::UpdateContent(const CorvaneRect& abs, IRenderContext* context, uint32_t target) {
    // Both render objects are obtained before anything is set, so a failure here leaves the
    // previous picture in place.
    IRenderFrame* render = RenderObjFor(m_render[target], context, &IRenderContext::CreateRenderFrame);
    if (render == nullptr) return false;
    IRenderColor* background = BackgroundColor(context, target);
    if (background == nullptr) return false;
    CorvaneRect source, dest;
    if (m_frame) {
        CalcVideoContentRects(m_frame.get(), m_crop, m_fitMode, abs, true, &source, &dest);
        const uint8_t blend = (m_flags & InnerWndFlag_Blend) ? 1 : 0;
        // A refused frame ends the update before the background is touched.
        if (render->SetFrame(m_frame.get(), blend, m_verticalFlip, m_horizontalFlip, source, dest) != CORVANE_OK)
            return false;
    } else {
        render->Clear();
    }
    UpdateBackground(abs, dest, background);
    return true;
}

void CInnerWndForVideo::DrawContent(uint32_t target) {
    // Empty until an update has filled the slot for this target, and again after ReleaseTarget.
    if (m_render[target]) m_render[target]->Draw();
}

void CInnerWndForVideo::ReleaseTarget(uint32_t target) {
    CInnerWnd::ReleaseTarget(target);
    m_render[target].Reset();
}

// ---- the manager's keyed operations on video windows ----------------------------------------

CInnerWndForVideo* CInnerWndMgr::FindVideo(InnerWndKey key) const {
    CInnerWnd* w = Find(key);
    // The type check makes the downcast valid; a key that belongs to another kind of window counts
    // as not found.
    return w && w->Type() == InnerWndType_Video ? static_cast<CInnerWndForVideo*>(w) : nullptr;
}

bool CInnerWndMgr::SetVideoWndFrame(InnerWndKey key, IContainer* frame) {
    CInnerWndForVideo* w = FindVideo(key);
    if (w == nullptr || frame == nullptr) return false;
    // The reference is taken before the old frame is let go, so setting the frame already held
    // cannot free it. A null frame is refused above; ClearVideoWndFrame empties the slot.
    frame->AddRef();
    w->m_frame = CTvnPtr<IContainer>(frame);
    return true;
}

bool CInnerWndMgr::GetVideoWndFrame(InnerWndKey key, IContainer** frame) {
    CInnerWndForVideo* w = FindVideo(key);
    if (w == nullptr) return false;
    *frame = w->m_frame.get();
    // The caller owns the added reference and must release it. A window without a frame gives true
    // and null.
    if (*frame) (*frame)->AddRef();
    return true;
}

bool CInnerWndMgr::ClearVideoWndFrame(InnerWndKey key) {
    CInnerWndForVideo* w = FindVideo(key);
    if (w) w->m_frame.Reset();
    return w != nullptr;
}

bool CInnerWndMgr::SetVideoWndFitMode(InnerWndKey key, uint32_t mode) {
    CInnerWndForVideo* w = FindVideo(key);
    if (w) w->m_fitMode = mode;
    return w != nullptr;
}

bool CInnerWndMgr::GetVideoWndFitMode(InnerWndKey key, uint32_t* mode) {
    const CInnerWndForVideo* w = FindVideo(key);
    if (w) *mode = w->m_fitMode;
    return w != nullptr;
}

bool CInnerWndMgr::SetVideoWndDrawOptions(InnerWndKey key, uint8_t verticalFlip, uint8_t horizontalFlip) {
    CInnerWndForVideo* w = FindVideo(key);
    // The comma keeps both assignments under the one condition, so an unknown key changes neither
    // flag.
    if (w) w->m_verticalFlip = verticalFlip, w->m_horizontalFlip = horizontalFlip;
    return w != nullptr;
}

bool CInnerWndMgr::GetVideoWndDrawOptions(InnerWndKey key, uint8_t* verticalFlip, uint8_t* horizontalFlip) {
    const CInnerWndForVideo* w = FindVideo(key);
    if (w) *verticalFlip = w->m_verticalFlip, *horizontalFlip = w->m_horizontalFlip;
    return w != nullptr;
}

bool CInnerWndMgr::SetVideoWndCropRect(InnerWndKey key, const CorvaneRect& crop) {
    CInnerWndForVideo* w = FindVideo(key);
    // Kept as given and cut to the frame at each layout, so it may be set before the frame or
    // outlast a change of frame size. It applies to the frame before any turn.
    if (w) w->m_crop = crop;
    return w != nullptr;
}

bool CInnerWndMgr::GetVideoWndCropRect(InnerWndKey key, CorvaneRect* crop) {
    const CInnerWndForVideo* w = FindVideo(key);
    if (w) *crop = w->m_crop;
    return w != nullptr;
}

bool CInnerWndMgr::GetVideoWndContentRects(InnerWndKey key, CorvaneRect* source, CorvaneRect* dest) {
    const CInnerWndForVideo* w = FindVideo(key);
    if (w == nullptr) return false;
    // Passes false for forDrawing, where UpdateContent passes true: an uncropped 640x480 frame
    // turned by 90 is reported here as 480x640 but drawn from 640x480.
    CalcVideoContentRects(w->m_frame.get(), w->m_crop, w->m_fitMode, w->GetAbsoluteRect(), false, source, dest);
    return true;
}

}  // namespace Corvane
