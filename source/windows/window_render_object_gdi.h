// The window render object that needs no graphics device: each frame's changed parts are
// converted on the processor into a 32-bit picture bitmap, the cursor is drawn into that
// bitmap, and the picture is stretched (turned, mirrored) into a view-sized back buffer with
// the background colour and the overlay bitmaps, which is then copied to the window.
//
// Layout, background and overlays are placed in back-buffer coordinates, (0, 0) to the
// view's size; the back buffer lands on the window at the view's origin.
#pragma once

#include <memory>

#include "os/gdi/bitmap.h"
#include "os/gdi/memory_dc.h"
#include "os/gdi/window_dc.h"
#include "source/windows/window_render_object.h"

namespace Corvane {

class CRenderObject_GDI final : public CRenderObjectBaseImp {
public:
    CRenderObject_GDI(os::ui::window_handle window, IPixelConverter* converter);
    ~CRenderObject_GDI() override;

    // Always 1: a window that cannot be drawn, a picture that cannot be made or converted
    // leave the window as it was (and the dirty area for the next frame).
    int32_t DrawFrame(const RenderFrameDesc& frame, const CorvaneRect* dirty, uint32_t count,
                      const CorvaneSize* cursorSpace) override;
    int32_t Redraw() override;
    int32_t ReleaseResources() override;
    void ReleaseOverlayResources(RenderOverlayEntry* entry) override;
    void ReleaseCursorResources(RenderCursor* cursor) override;

    // What the last frame left: the back buffer (view-sized, bottom-up), the picture bitmap
    // and an overlay's cached scaled copy (null when it has none).
    const os::gdi::bitmap* BackBuffer() const { return m_backBitmap.get(); }
    const os::gdi::bitmap* PictureBitmap() const { return m_pictureBitmap.get(); }
    const CorvaneRect& PictureRect() const { return m_pictureRect; }
    const os::gdi::bitmap* ScaledOverlayCopy(int32_t key) const;

private:
    bool OpenWindow();
    void EnsureBackBuffer();
    bool EnsurePictureBitmap(const RenderFrameDesc& frame, bool* refreshAll);
    bool ConvertRects(const RenderFrameDesc& frame, const CorvaneRect* rects, uint32_t count);
    void CreateCursorIcon();
    void DrawCursor(const CorvaneSize* space);
    void DrawPicture(uint32_t rotation);
    void FillBackground();
    void DrawOverlays();
    os::gdi::bitmap* PrepareOverlayBitmap(RenderOverlayEntry& entry, CorvaneRect* source, CorvaneRect* dest,
                                          std::unique_ptr<os::gdi::bitmap>* temporary);
    void Present();
    void ReleasePictureBitmap();
    CorvaneRect LocalView() const { return {0, 0, m_view.width, m_view.height}; }

    std::unique_ptr<os::gdi::window_dc> m_windowDC;  // kept: a display connection per frame costs
    std::unique_ptr<os::gdi::memory_dc> m_backDC;
    std::unique_ptr<os::gdi::bitmap> m_backBitmap;
    std::unique_ptr<os::gdi::memory_dc> m_pictureDC;
    std::unique_ptr<os::gdi::bitmap> m_pictureBitmap;
    CorvaneRect m_pictureRect;
};

}  // namespace Corvane
