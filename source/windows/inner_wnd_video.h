// The video inner window: a video frame laid into the window by a fit mode (stretch, aspect
// fit, aspect fill), with an optional source crop and two flips, over its background and
// under its upper picture layers.
#pragma once

#include "source/windows/inner_wnd.h"

namespace Corvane {

enum RenderAspectRatioMode : uint32_t {
    RenderAspectRatioMode_Stretch = 0,  // and any value not below
    RenderAspectRatioMode_Fit = 1,
    RenderAspectRatioMode_Fill = 2,
};

// Where the frame's source rect S lands in the absolute window rect `window` (D). Both stay
// empty without a frame or a visible rect. A crop (width and height non-zero) that misses the
// frame falls back to the frame's visible rect. A frame turned by 90 or 270 degrees is laid
// out in its turned shape; `forDrawing` hands S back in the frame's own orientation, as the
// render frame wants it, otherwise S is reported as displayed.
void CalcVideoContentRects(IContainer* frame, const CorvaneRect& crop, uint32_t fitMode, const CorvaneRect& window,
                           bool forDrawing, CorvaneRect* source, CorvaneRect* dest);

class CInnerWndForVideo final : public CInnerWnd {
public:
    CInnerWndForVideo(InnerWndKey key, IInnerWndMgr* owner, IRenderObjCollector* collector);
    ~CInnerWndForVideo() override;  // its render frames go to the collector

    bool UpdateContent(const CorvaneRect& abs, IRenderContext* context, uint32_t target) override;
    void DrawContent(uint32_t target) override;
    void ReleaseTarget(uint32_t target) override;

    CTvnPtr<IContainer> m_frame;
    uint8_t m_verticalFlip = 0;
    uint8_t m_horizontalFlip = 0;
    uint32_t m_fitMode = RenderAspectRatioMode_Stretch;
    CorvaneRect m_crop;  // width or height 0: no crop

private:
    CTvnPtr<IRenderFrame> m_render[kDrawTargetCount];
};

}  // namespace Corvane
