// A window render object that draws nothing: the base's layout, conversions and overlay and
// cursor records, with device records a test hands in, for tests of the back-end parts.
#pragma once

#include <memory>

#include "source/windows/window_render_object.h"

namespace Corvane {

class RenderObjectHost final : public CRenderObjectBaseImp {
public:
    explicit RenderObjectHost(IPixelConverter* c) : CRenderObjectBaseImp(0, c) {}
    int32_t DrawFrame(const RenderFrameDesc&, const CorvaneRect*, uint32_t, const CorvaneSize*) override { return 1; }
    int32_t Redraw() override { return 1; }
    void ReleaseOverlayResources(RenderOverlayEntry* e) override { e->cached.reset(); }
    void ReleaseCursorResources(RenderCursor* c) override { c->cached.reset(); }
    void GiveOverlay(int32_t key, std::unique_ptr<RenderDeviceObjects> r) { m_overlays[key].cached = std::move(r); }
};

}  // namespace Corvane
