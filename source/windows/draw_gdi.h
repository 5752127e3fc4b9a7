// The draw contract with plain GDI drawing on the processor: every picture is converted into
// a 32-bit DIB section and blitted into the window's own image, which is shown at the end of
// each frame (a view that does not start at the window's origin is drawn in a 32-bit back
// buffer and copied there); a video frame whose pixels its renderer holds, placed 1:1, is
// converted straight into that image instead. It serves as a window render context's last fallback (modes 0
// and 1) and as the drawing surface of snapshots in memory (mode 2).
//
// A context and its pictures are used by one thread; pictures hold a plain pointer to their
// context, which outlives them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "os/gdi/bitmap.h"
#include "os/gdi/memory_dc.h"
#include "os/gdi/window_dc.h"
#include "os/ui/message_loop.h"
#include "source/d3d11_shared_handle_helper.h"
#include "source/video_process.h"
#include "source/windows/draw_interfaces.h"
#include "source/windows/render_helpers.h"

namespace Corvane {

enum DrawGdiMode : uint32_t {
    DrawGdiMode_Window = 0,
    DrawGdiMode_WindowPaced = 1,  // a 40 ms pause after every present (the vsync setting)
    DrawGdiMode_Memory = 2,       // no window: the back buffer is read with GetBitmap
};
inline constexpr uint32_t kDrawGdiPacedPauseMs = 40;

// Every YUV picture is converted by the processing object the context is.
class CDrawCtx_GDI final : public CTvnUnknown,
                           public CVideoProcess,
                           public IDrawContext,
                           public IDrawContextGDI,
                           public IDrawContextAccel,
                           public IDrawContext_AlphaMaskSupport {
public:
    // How the paced mode pauses; tests see the pause without waiting it.
    using SleepFn = std::function<void(uint32_t ms)>;

    explicit CDrawCtx_GDI(uint32_t mode, SleepFn sleep = {});
    // Stores the window and the view and makes the back buffer (and, in the window modes,
    // the connection that draws the window); false when either cannot be made.
    bool Init(os::ui::window_handle window, const CorvaneRect& view);

    TVN_DECLARE_UNKNOWN

    // IDrawContext
    int32_t SetViewRect(const CorvaneRect& rect) override;
    int32_t CreateDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                              const CorvaneRect& sourceRect, uint32_t uploadMode, uint32_t kind,
                              IDrawPicture** out) override;
    int32_t FillRect(const CorvaneRect& rect, const uint8_t* rgb) override;
    int32_t SetClipRect(const CorvaneRect& rect) override;
    int32_t BeginDraw() override;
    int32_t EndDraw() override;
    // IDrawContextGDI: the caller deletes the copy.
    os::gdi::bitmap* GetBitmap(os::gdi::bitmap** out) override;
    // IDrawContextAccel (memory mode only)
    int32_t GetAdapterLuid(int32_t* highPart, uint32_t* lowPart) override;
    int32_t CreateAccelDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                   const CorvaneRect& sourceRect, uint32_t kind, IDrawPicture** out) override;
    // IDrawContext_AlphaMaskSupport
    int32_t CreateAlphaMaskDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                       const CorvaneRect& sourceRect, uint32_t uploadMode,
                                       IDrawPicture** out) override;

    uint32_t Mode() const { return m_mode; }
    const os::gdi::bitmap* BackBuffer() const { return m_backBuffer.get(); }
    // Between BeginDraw and EndDraw: the context drawn into (the window's image, or the back
    // buffer's), cleared to black first, and the pictures' context.
    os::gdi::memory_dc* BackDC() {
        ClearIfPending();
        return m_target;
    }
    os::gdi::memory_dc* PictureDC() const { return m_pictureDC.get(); }
    // A picture is about to write every pixel of `area` (device pixels, no clip): when that is
    // the whole of what is drawn into and nothing was drawn yet, the frame's black clear would
    // be overwritten entirely and is left out.
    void WillCoverOpaquely(const os::ui::rect& area);

    // Writes a whole picture of `format` into 32-bit rows at `dst` (`dstStride` bytes
    // apart); false when the conversion failed and the rows may be stale.
    bool ConvertToBgra32(uint32_t format, uint32_t colorRange, const uint8_t* content, int32_t width,
                         int32_t height, uint8_t* dst, int32_t dstStride);
    // The same for `part` of the picture (inside it), giving the bytes the whole conversion
    // gives there; false, with nothing written, for a format or a part it does not take
    // (a part that splits chroma samples).
    bool ConvertPartToBgra32(uint32_t format, uint32_t colorRange, const uint8_t* content, int32_t width,
                             int32_t height, const os::ui::rect& part, uint8_t* dst, int32_t dstStride);

    // The shared-handle helper on the default adapter that accelerated pictures read their
    // shared textures through: made on first need and kept; null when it cannot be made.
    ID3d11SharedHandleHelper* EnsureSharedHandleHelper();
    // Reads a shared texture of `format` (1 or 10) and `width` × `height` back through the
    // staging texture into 32-bit rows; false when the handle does not open or the map fails.
    bool ReadAccelFrame(uint64_t handle, const std::shared_ptr<os::gpu::texture2d>& staging, uint32_t format,
                        uint32_t colorRange, int32_t width, int32_t height, uint8_t* dst, int32_t dstStride);

private:
    ~CDrawCtx_GDI() override;
    bool MakeBackBuffer();
    bool CoversTarget(const os::ui::rect& area) const;
    void ClearIfPending();
    bool ConvertYuvToBgra32(uint32_t format, bool limitedRange, const uint8_t* content,
                            const DrawPictureLayout& layout, int32_t width, int32_t height, uint8_t* dst,
                            int32_t dstStride);
    void ConvertInOneSlice();

    os::ui::window_handle m_window = 0;
    CorvaneRect m_view;
    uint32_t m_mode;
    SleepFn m_sleep;
    std::unique_ptr<os::gdi::bitmap> m_backBuffer;
    std::unique_ptr<os::gdi::window_dc> m_windowDC;   // window modes: draws the window
    std::unique_ptr<os::gdi::memory_dc> m_backDC;     // between BeginDraw and EndDraw, on the back buffer
    os::gdi::memory_dc* m_target = nullptr;           // the same, or the window's image
    // BeginDraw's clear of the view, done before the first drawing that does not cover it all.
    bool m_clearPending = false;
    bool m_oneSlice = false;  // the conversions were set to one slice
    std::unique_ptr<os::gdi::memory_dc> m_pictureDC;  // the same
    CTvnPtr<ID3d11SharedHandleHelper> m_sharedHandleHelper;
};

// A picture of any format of the contract, converted into a top-down 32-bit DIB section of
// the picture's size. Held content is read when the picture is drawn: placed 1:1, upright,
// unmirrored and opaque, it is converted straight into what the context draws into (the
// window's image), else into the section first, once per update.
class CDrawPic_GDI : public CTvnUnknown, public IDrawPicture, public IDrawPicture_HeldContent {
public:
    CDrawPic_GDI(CDrawCtx_GDI* context, bool qualityStretch);

    TVN_DECLARE_UNKNOWN

    // The picture's bitmap and its placement state; false when the bitmap cannot be made
    // (the picture then draws nothing and its updates fail).
    virtual bool CreateResources(uint32_t format, const CorvaneSize& size);
    void SetPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size, const CorvaneRect& sourceRect);

    int32_t UpdateContent(const void* content) override;
    int32_t UpdateHeldContent(const void* content) override;
    int32_t SetDrawFlags(uint32_t flags) override;
    int32_t Draw(const CorvaneRect& sourceRect, uint32_t rotation, uint8_t verticalFlip, uint8_t horizontalFlip,
                 uint8_t alpha, const CorvaneRect& destRect) override;
    int32_t SetAlphaBlend(uint8_t blend) override;
    int32_t Render() override;

    const os::gdi::bitmap* Bitmap() const { return m_bitmap.get(); }
    const os::gdi::xform& Transform() const { return m_xform; }
    bool IsSolid() const { return m_solid; }

protected:
    ~CDrawPic_GDI() override;
    virtual bool UpdateContentImpl(const void* content);
    virtual void RenderImpl();
    // Pictures that prepare their section as they are given content (masks, shared
    // textures) take no held content.
    virtual bool TakesHeldContent() const { return true; }
    // Held content placed so that it can go straight into the context's drawing: drawn, or
    // false with nothing drawn.
    bool RenderHeldStraight();
    // Whether the placed picture writes every pixel of its destination: opaque, unturned,
    // unmirrored, from inside its bitmap.
    bool CoversDestination() const;
    // A 1 × 1 source whose pixel is opaque is drawn as a fill of that colour.
    void IsSolidColor();
    bool BlendsAlpha() const;

    CDrawCtx_GDI* m_context;
    bool m_qualityStretch;
    uint32_t m_format = 0;
    uint32_t m_colorRange = 0;
    CorvaneSize m_size;
    CorvaneRect m_valid;
    bool m_alphaBlend = false;
    std::unique_ptr<os::gdi::bitmap> m_bitmap;
    os::gdi::xform m_xform;
    CorvaneRect m_placedSource;
    CorvaneRect m_placedDest;
    uint32_t m_rotation = 0;
    uint8_t m_verticalFlip = 0;
    uint8_t m_horizontalFlip = 0;
    uint8_t m_alpha = 255;
    bool m_solid = false;
    uint8_t m_solidColor[4] = {};  // red, green, blue, alpha
    const uint8_t* m_held = nullptr;  // held content, alive until the next update
    bool m_bitmapStale = false;       // the section does not show the held content yet
};

// A picture whose alpha comes as a separate plane, composed with its colour (premultiplied)
// before it is drawn.
class CDrawPic_GDI_WithAlphaMask final : public CDrawPic_GDI, public IDrawPicture_AlphaMask {
public:
    using CDrawPic_GDI::CDrawPic_GDI;

    int32_t QueryInterface(const TVNGUID& iid, void** out) override;
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }

    bool CreateResources(uint32_t format, const CorvaneSize& size) override;
    int32_t UpdateAlphaMask(const uint8_t* plane) override;
    // Writes every source pixel into the bitmap as a << 24 | (colour × a / 255).
    void ComposeAlphaMask();

private:
    bool UpdateContentImpl(const void* content) override;
    void RenderImpl() override;
    bool TakesHeldContent() const override { return false; }

    std::vector<uint8_t> m_color;  // width × height × 4
    std::vector<uint8_t> m_mask;   // width × height
    bool m_maskDirty = false;
};

// A picture fed from GPU-surface frames through a shared texture (memory mode only): each
// update copies the texture whose handle it is given into a CPU-readable staging texture of
// the picture's size and converts it into the bitmap.
class CDrawPic_GDI_Accel final : public CDrawPic_GDI {
public:
    using CDrawPic_GDI::CDrawPic_GDI;

    bool CreateResources(uint32_t format, const CorvaneSize& size) override;

private:
    bool UpdateContentImpl(const void* sharedHandle) override;
    bool TakesHeldContent() const override { return false; }

    std::shared_ptr<os::gpu::texture2d> m_staging;
};

// Factories: CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY when the object
// cannot be made, CORVANE_E_FAIL when Init fails, else QueryInterface's result.
int32_t CreateDrawCtxGdi(os::ui::window_handle window, const CorvaneRect& view, uint32_t mode, IDrawContext** out,
                         CDrawCtx_GDI::SleepFn sleep = {});
int32_t CreateDrawPicGdi(uint32_t format, uint32_t colorRange, const CorvaneSize& size, const CorvaneRect& sourceRect,
                         uint32_t uploadMode, CDrawCtx_GDI* context, bool qualityStretch, IDrawPicture** out);
int32_t CreateDrawPicGdiWithAlphaMask(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                      const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_GDI* context,
                                      bool qualityStretch, IDrawPicture** out);
int32_t CreateDrawPicGdiAccel(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                              const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_GDI* context,
                              bool qualityStretch, IDrawPicture** out);

// Whether `sourceRect`, aligned for `format`, lies inside a picture of `size` that the
// format can lay out: what every factory checks before a picture reads or writes by it.
bool IsPictureRectInside(uint32_t format, const CorvaneSize& size, const CorvaneRect& sourceRect);

}  // namespace Corvane
