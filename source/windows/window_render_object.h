// Window render objects: each draws one video picture straight into one window, with a
// background colour around it, keyed overlay pictures and a cursor, laid out by fit modes, a
// scale factor, a scroll offset, a quarter-turn rotation and mirrors, and converted again
// only where the picture changed.
//
// CRenderObject is the contract; CRenderObjectBaseImp keeps what every graphics back-end
// shares: the settings, the dirty region, the overlay and cursor records and the layout
// arithmetic. A render object is used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "os/gdi/bitmap.h"
#include "os/gdi/region.h"
#include "os/ui/message_loop.h"
#include "source/windows/draw_interfaces.h"
#include "source/windows/pixel_converter.h"
#include "source/windows/render_helpers.h"

namespace Corvane {

// One frame as DrawFrame receives it. The pixels lie in one buffer, planes back to back
// (GetRenderFrameLayout); the caller keeps it whole for the call.
struct RenderFrameDesc {
    const uint8_t* data = nullptr;
    uint32_t format = 0;      // RenderPixelFormat
    uint32_t colorRange = 0;  // 1 limited (video) range, anything else full range
    int32_t width = 0;        // also the luma row length in pixels
    int32_t height = 0;
    uint32_t bottomUp = 0;    // rows stored from the last one up
    CorvaneRect valid;        // the part of the picture shown
    uint32_t rotation = 0;    // quarter turns, 0-3
    uint32_t dccAllowed = 0;  // the Direct3D 11 object may double small planar pictures
};

// Whether render objects take pictures of `format` (RenderPixelFormat_*).
bool IsRenderPictureFormat(uint32_t format);
// I420 or YV12: the planar 4:2:0 formats whose luma the objects may double.
bool IsPlanar420(uint32_t format);

// Where each plane of a frame lies (the draw layer's layout of the same layout); false for
// a format render objects do not take or a size the layout refuses.
bool GetRenderFrameLayout(uint32_t format, int32_t width, int32_t height, DrawPictureLayout* layout);
// Whether `frame` can be read: a known format and size, data, a rotation of 0-3 and a valid
// rectangle of positive size inside the picture.
bool IsRenderFrameReadable(const RenderFrameDesc& frame);
// The frame's planes moved to `source`'s origin (bottom-up pictures from their last row with
// negative strides); false when the frame cannot be read there.
bool GetRenderFramePlanes(const RenderFrameDesc& frame, const CorvaneRect& source, PlanarPicture* planes);

// What SetOverlay takes: an image, its placement against the view and its alpha.
struct RenderOverlayDesc {
    os::gdi::bitmap* image = nullptr;                  // its identity too: another image drops cached objects
    uint32_t flags = 0;                                // RenderOverlayFlag bits
    int32_t left = 0, top = 0, right = 0, bottom = 0;  // edge offsets (CalcOverlayRect)
    uint32_t alpha = 255;                              // low byte, 255 opaque
};
enum RenderOverlayFlag : uint32_t {
    RenderOverlayFlag_LeftFromRight = 1,
    RenderOverlayFlag_RightFromRight = 2,
    RenderOverlayFlag_TopFromBottom = 4,
    RenderOverlayFlag_BottomFromBottom = 8,
    RenderOverlayFlag_Hidden = 0x10,
};

// A cursor picture as an icon is made: an AND mask of 1 bit a pixel and colour bits of
// `bitsPerPixel()` (1, 24 or 32), rows from the top.
struct RenderCursorDesc {
    uintptr_t instance = 0;
    uintptr_t identity = 0;  // another identity drops cached objects
    int32_t width = 0;
    int32_t height = 0;
    uint32_t stride = 0;         // bytes a row of the colour bits, for the Direct3D objects
    uint32_t planesAndBits = 0;  // planes in the low byte, bits per pixel in the next
    const uint8_t* andBits = nullptr;
    const uint8_t* xorBits = nullptr;
    uint8_t planes() const { return uint8_t(planesAndBits); }
    uint8_t bitsPerPixel() const { return uint8_t(planesAndBits >> 8); }
};

// What a back-end caches for an overlay or the cursor (pictures, textures).
class RenderDeviceObjects {
public:
    virtual ~RenderDeviceObjects() = default;
};

struct RenderOverlayEntry {
    RenderOverlayDesc desc;
    std::unique_ptr<RenderDeviceObjects> cached;
};

struct RenderCursor {
    RenderCursorDesc desc;
    CorvaneRect rect;  // in the cursor space handed to DrawFrame
    std::unique_ptr<RenderDeviceObjects> cached;
};

// May rewrite the destination of fit mode 4.
using RenderLayoutCallback = void (*)(void* user, const CorvaneSize& content, const CorvaneSize& view,
                                      CorvaneRect* dest);

class CRenderObject {
public:
    virtual ~CRenderObject() = default;

    // 1 when drawn or when there was nothing to draw, 0 on failure. `dirty` lists the parts
    // of the valid rectangle that changed since the last frame; `cursorSpace` is the size of
    // the space the cursor rectangle is given in (null: no cursor drawn).
    virtual int32_t DrawFrame(const RenderFrameDesc& frame, const CorvaneRect* dirty, uint32_t count,
                              const CorvaneSize* cursorSpace) = 0;
    // The background and the overlays again, without the picture and the cursor.
    virtual int32_t Redraw() = 0;
    virtual int32_t ReleaseResources() = 0;
    virtual void SetBkColor(uint32_t color) = 0;  // red in the low byte
    virtual void SetFitMode(uint32_t whenFits, uint32_t whenNot) = 0;
    virtual void SetScrollOffset(int32_t x, int32_t y) = 0;
    virtual void SetScale(float scale) = 0;
    virtual void SetLayoutCallback(RenderLayoutCallback callback, void* user) = 0;
    virtual void SetMirror(uint32_t verticalFlip, uint32_t horizontalFlip) = 0;
    virtual void SetOverlay(int32_t key, const RenderOverlayDesc& overlay) = 0;
    virtual void RemoveOverlay(int32_t key) = 0;
    virtual void SetCursor(const RenderCursorDesc& cursor, const CorvaneRect& rect) = 0;
    virtual void ClearCursor() = 0;
    virtual void SetScaleQuality(uint32_t mode) = 0;
    virtual int32_t SetViewRect(const CorvaneRect& rect) = 0;
    virtual int32_t IsHardwareDraw() = 0;
    virtual void GetSurfaceSize(CorvaneSize* size) = 0;
    virtual bool CalcDrawRects(const CorvaneSize& content, CorvaneSize* view, CorvaneRect* source,
                               CorvaneRect* dest) = 0;
};

// The area of a picture that changed and has not been converted yet: one rectangle while
// every addition keeps it one rectangle, a region of rectangles after that. Rectangles are
// clipped to the bounds.
class CDirtyRegion {
public:
    void SetBounds(const CorvaneRect& bounds);  // another bounds also clears
    void AddRects(const CorvaneRect* rects, uint32_t count);
    // The area as disjoint rectangles (null for none) and its bounding rectangle; the area
    // stays. The array lives until the next call.
    const CorvaneRect* GetRects(uint32_t* count, CorvaneEdges* bounding);
    bool Clear();
    const CorvaneEdges& Bounds() const { return m_bounds; }
    bool HasRegion() const { return m_region != nullptr; }

private:
    std::vector<CorvaneRect> m_rects;
    CorvaneEdges m_bounds;
    std::unique_ptr<os::gdi::region> m_region;
    CorvaneEdges m_pending;
};

class CRenderObjectBaseImp : public CRenderObject {
public:
    CRenderObjectBaseImp(os::ui::window_handle window, IPixelConverter* converter);
    ~CRenderObjectBaseImp() override;

    int32_t ReleaseResources() override;
    void SetBkColor(uint32_t color) override { m_bkColor = color; }
    void SetFitMode(uint32_t whenFits, uint32_t whenNot) override {
        m_fitMode[0] = whenFits, m_fitMode[1] = whenNot;
    }
    void SetScrollOffset(int32_t x, int32_t y) override { m_scroll = {x, y}; }
    void SetScale(float scale) override { m_scale = scale; }
    void SetLayoutCallback(RenderLayoutCallback callback, void* user) override {
        m_layoutCallback = callback, m_layoutUser = user;
    }
    void SetMirror(uint32_t verticalFlip, uint32_t horizontalFlip) override {
        m_verticalFlip = verticalFlip, m_horizontalFlip = horizontalFlip;
    }
    void SetOverlay(int32_t key, const RenderOverlayDesc& overlay) override;
    void RemoveOverlay(int32_t key) override;
    void SetCursor(const RenderCursorDesc& cursor, const CorvaneRect& rect) override;
    void ClearCursor() override;
    void SetScaleQuality(uint32_t) override {}
    int32_t SetViewRect(const CorvaneRect& rect) override;
    int32_t IsHardwareDraw() override { return 0; }
    void GetSurfaceSize(CorvaneSize* size) override;
    bool CalcDrawRects(const CorvaneSize& content, CorvaneSize* view, CorvaneRect* source,
                       CorvaneRect* dest) override;

    virtual void ReleaseOverlayResources(RenderOverlayEntry* entry) = 0;
    virtual void ReleaseCursorResources(RenderCursor* cursor) = 0;

    // Overlay records in drawing order; `clear` empties the map afterwards.
    void ReleaseOverlays(bool clear);

    // S = K; D by the fit mode that applies (the first when the scaled content fits the view
    // on both axes, else the second).
    void CalcLayout(const CorvaneRect& content, const CorvaneRect& view, CorvaneRect* source,
                    CorvaneRect* dest);
    // CalcLayout of the content as it stands after a quarter turn (rotations 1 and 3 exchange
    // its axes); the source comes back in the picture's own axes.
    void CalcRotatedLayout(uint32_t rotation, const CorvaneRect& content, const CorvaneRect& view,
                           CorvaneRect* source, CorvaneRect* dest);
    void MirrorRect(CorvaneRect* rect) const {
        Corvane::MirrorRect(rect, m_horizontalFlip != 0, m_verticalFlip != 0);
    }

    // Picture conversions: `source` of the frame (size `outWidth` × `outHeight`, cut to the
    // picture) into `dst`. Formats a target has no conversion for convert nothing.
    void ConvertToRgb32(const RenderFrameDesc& frame, const CorvaneRect& source, int32_t outWidth,
                        int32_t outHeight, uint8_t* dst, int32_t dstStride, bool* fault);
    void ConvertToRgb24(const RenderFrameDesc& frame, const CorvaneRect& source, int32_t outWidth,
                        int32_t outHeight, uint8_t* dst, int32_t dstStride, bool* fault);
    void ConvertToRgb555(const RenderFrameDesc& frame, const CorvaneRect& source, int32_t outWidth,
                         int32_t outHeight, uint8_t* dst, int32_t dstStride, bool* fault);
    void ConvertToRgb565(const RenderFrameDesc& frame, const CorvaneRect& source, int32_t outWidth,
                         int32_t outHeight, uint8_t* dst, int32_t dstStride, bool* fault);
    void ConvertToYuy2(const RenderFrameDesc& frame, const CorvaneRect& source, int32_t outWidth,
                       int32_t outHeight, uint8_t* dst, int32_t dstStride, bool* fault);
    void ConvertToUyvy(const RenderFrameDesc& frame, const CorvaneRect& source, int32_t outWidth,
                       int32_t outHeight, uint8_t* dst, int32_t dstStride, bool* fault);

    // The valid rectangle as a 32-bit bottom-up DIB section, with the cursor drawn into it
    // when both cursor arguments are given; null when the frame cannot be read or
    // converted, or the cursor's icon cannot be made.
    std::unique_ptr<os::gdi::bitmap> CreateFrameBitmap(const RenderFrameDesc& frame,
                                                       const RenderCursorDesc* cursor,
                                                       const CorvaneEdges* cursorEdges);

    const std::map<int32_t, RenderOverlayEntry>& Overlays() const { return m_overlays; }
    const RenderCursor* Cursor() const { return m_cursor.get(); }
    const CorvaneRect& ViewRect() const { return m_view; }
    uint32_t BkColor() const { return m_bkColor; }
    bool HorizontalFlip() const { return m_horizontalFlip != 0; }
    bool VerticalFlip() const { return m_verticalFlip != 0; }
    CDirtyRegion& DirtyRegion() { return m_dirty; }

protected:
    enum class Target { Rgb32, Rgb24, Rgb555, Rgb565, Yuy2, Uyvy };
    void Convert(Target target, const RenderFrameDesc& frame, const CorvaneRect& source, int32_t outWidth,
                 int32_t outHeight, uint8_t* dst, int32_t dstStride, bool* fault);

    os::ui::window_handle m_window;
    IPixelConverter* m_converter;
    CDirtyRegion m_dirty;
    std::map<int32_t, RenderOverlayEntry> m_overlays;
    CorvaneRect m_view;
    uint32_t m_bkColor = 0;
    uint32_t m_fitMode[2] = {0, 0};
    CorvanePoint m_scroll;
    float m_scale = 1.0f;
    RenderLayoutCallback m_layoutCallback = nullptr;
    void* m_layoutUser = nullptr;
    uint32_t m_verticalFlip = 0;
    uint32_t m_horizontalFlip = 0;
    std::unique_ptr<RenderCursor> m_cursor;
};

// The overlay's rectangle against `rect`: each edge measured from rect's left or top or,
// with its flag, from its inclusive right or bottom edge. A right edge left of the left one
// (or a bottom above the top) gives a negative, mirroring extent.
void CalcOverlayRect(const CorvaneRect& rect, const RenderOverlayDesc& overlay, CorvaneRect* out);
// `rect` of a space of `source` size scaled into one of `target` size, truncated; all zero
// unless both source sides are positive.
void MapCursorRect(const CorvaneSize& source, const CorvaneRect& rect, const CorvaneSize& target,
                   CorvaneRect* out);

// Planar copies of a frame's `source` (cut to the picture) for the texture uploads: I420
// and YV12 into Y, U and V planes (I444 subsampled), and I420, YV12 and NV12 into NV12.
// Other formats copy nothing; the flag is set when the frame cannot be read.
void CopyFrameToI420Planes(const RenderFrameDesc& frame, const CorvaneRect& source, const CorvaneSize& size,
                           const PlanarTarget& dst, bool* fault);
void CopyFrameToNv12(const RenderFrameDesc& frame, const CorvaneRect& source, const CorvaneSize& size,
                     const PlanarTarget& dst, bool* fault);

}  // namespace Corvane
