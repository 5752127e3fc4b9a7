// The screen-share inner window: a shared screen at a scale factor, shown at its natural size
// (centred when it fits, scrolled when it does not), stretched, aspect-fitted or placed by a
// caller's layout, with the remote cursor over it and, when the frame carries one, an overlay
// frame blended by its alpha mask on top.
#pragma once

#include "source/windows/inner_wnd.h"

namespace Corvane {

enum ASPresentMode : uint32_t {
    ASPresentMode_Natural = 0,  // centred when it fits, scrolled when it does not
    ASPresentMode_Stretch = 1,  // and any value above 3
    ASPresentMode_AspectFit = 2,
    ASPresentMode_Callback = 3,
};

// Places shared content in its window. Not counted; the window does not own it.
class ICustomizedDrawToCallback {
public:
    // `out` relative to the window's top-left corner.
    virtual void GetDrawToRect(const CorvaneSize& content, const CorvaneSize& window, CorvaneRect* out) = 0;

protected:
    ~ICustomizedDrawToCallback() = default;
};

// Where a shared frame is drawn from and to.
struct ShareLayout {
    float scale = 1.0f;
    uint32_t fitMode = ASPresentMode_Natural;       // when the scaled content fits
    uint32_t overflowMode = ASPresentMode_Natural;  // when it does not
    CorvanePoint scroll;                            // in scaled-content pixels
    ICustomizedDrawToCallback* callback = nullptr;
};

// S and D for `frame` in the absolute window rect `window`; both empty without a frame or a
// visible rect. A callback layout without a callback stretches; a negative scale counts as 0.
void CalcShareContentRects(IContainer* frame, const ShareLayout& layout, const CorvaneRect& window,
                           CorvaneRect* source, CorvaneRect* dest);

// Off-screen position of a cursor that lies outside the drawn content.
inline constexpr int32_t kCursorOffScreen = -32000;

class CInnerWndForAs : public CInnerWnd {
public:
    CInnerWndForAs(InnerWndKey key, IInnerWndMgr* owner, IRenderObjCollector* collector);
    ~CInnerWndForAs() override;

    bool UpdateContent(const CorvaneRect& abs, IRenderContext* context, uint32_t target) override;
    void DrawContent(uint32_t target) override;
    void ReleaseTarget(uint32_t target) override;

    CTvnPtr<IContainer> m_frame;
    ShareLayout m_layout;
    uint8_t m_quality = 0;
    CTvnPtr<IContainer> m_cursor;
    CorvaneRect m_cursorRect;  // in frame pixels

private:
    bool UpdateShare(const CorvaneRect& abs, IRenderAsFrame* render, IRenderColor* background);

    CTvnPtr<IRenderAsFrame> m_render[kDrawTargetCount];
};

class CInnerWndForAs2 final : public CInnerWndForAs {
public:
    CInnerWndForAs2(InnerWndKey key, IInnerWndMgr* owner, IRenderObjCollector* collector);
    ~CInnerWndForAs2() override;

    bool UpdateContent(const CorvaneRect& abs, IRenderContext* context, uint32_t target) override;
    void DrawContent(uint32_t target) override;
    void ReleaseTarget(uint32_t target) override;

private:
    bool UpdateOverlay(const CorvaneRect& abs, IRenderFrame2* render);

    CTvnPtr<IRenderFrame2> m_overlay[kDrawTargetCount];
};

}  // namespace Corvane
