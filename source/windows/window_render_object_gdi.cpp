/*
 * Draws pictures, cursor and overlays with GDI through two off-screen bitmaps. Changed rectangles
 * are converted to RGB in the picture bitmap and the cursor is drawn over them; the result is
 * scaled, mirrored or rotated into a back bitmap of the view's size, overlays go on top, and the
 * view is copied to the window. Changes gather in m_dirty until a conversion succeeds, so a
 * skipped frame's changes come along with a later one. Both bitmaps live on between frames, each
 * selected into its own memory context, which has to let go of it before it is destroyed.
 */
#include "source/windows/window_render_object_gdi.h"

#include <cstdlib>

namespace Corvane {

namespace {

// A scaled copy of an overlay, mirrored by the sign of its size.
struct GdiOverlayObjects final : RenderDeviceObjects {
    std::unique_ptr<os::gdi::bitmap> copy;
    // The signed size the copy was made for, so that a change of mirroring alone also makes it
    // stale.
    int32_t width = 0;
    int32_t height = 0;
};

struct GdiCursorObjects final : RenderDeviceObjects {
    std::unique_ptr<os::gdi::icon> icon;
};

// Only such a section is taken to carry alpha; a 32-bit device bitmap is drawn opaque.
bool Is32BitSection(const os::gdi::bitmap* b) {
    return b->type() == os::gdi::bitmap::kind::dib_section && b->bits_per_pixel() == 32;
}

// Blits take 32-bit pictures: any other one is read through a 32-bit copy (a device bitmap,
// so that it is still drawn as a picture without alpha).
os::gdi::bitmap* Readable(os::gdi::bitmap* b, std::unique_ptr<os::gdi::bitmap>* holder) {
    // The result is either `b` itself or owned by `holder`, which must therefore outlive its use.
    // Null means no copy could be made.
    if (b->bits_per_pixel() == 32) return b;
    *holder = os::gdi::bitmap::create_device(b->width(), b->rows());
    if (!*holder) return nullptr;
    b->read_top_down_32((*holder)->row(0));
    return holder->get();
}

void CopyBitmap(os::gdi::memory_dc& dst, const CorvaneRect& d, const os::gdi::memory_dc& src,
                const CorvaneRect& s) {
    // A mirrored source has negative sides, so it differs from its destination and takes the
    // stretching path even at 1:1.
    if (d.width == s.width && d.height == s.height)
        dst.bit_blt(d.x, d.y, d.width, d.height, src, s.x, s.y);
    else
        dst.stretch_blt(d.x, d.y, d.width, d.height, src, s.x, s.y, s.width, s.height);
}

void BlendBitmap(os::gdi::memory_dc& dst, const CorvaneRect& d, const os::gdi::memory_dc& src,
                 const CorvaneRect& s, uint8_t alpha) {
    dst.alpha_blend(d.x, d.y, d.width, d.height, src, s.x, s.y, s.width, s.height, alpha, true);
}

// The whole of `source` stretched into a 32-bit section of |width| × |height|, mirrored by
// negative sides; a source without alpha gets opaque alpha bytes.
std::unique_ptr<os::gdi::bitmap> MakeScaledBitmap(os::gdi::bitmap* source, int32_t width, int32_t height) {
    const int32_t w = std::abs(width), h = std::abs(height);
    std::unique_ptr<os::gdi::bitmap> out = os::gdi::bitmap::create_dib_section(w, h, 32);  // bottom-up
    std::unique_ptr<os::gdi::bitmap> holder;
    os::gdi::bitmap* readable = out ? Readable(source, &holder) : nullptr;
    if (readable == nullptr) return nullptr;
    auto dst = os::gdi::memory_dc::create_compatible();
    auto src = os::gdi::memory_dc::create_compatible();
    dst->select(out.get());
    src->select(readable);
    // GDI's default mode combines dropped lines with a bitwise AND, which spoils colours when
    // scaling down; this one just drops them.
    dst->set_stretch_mode(os::gdi::stretch_mode::color_on_color);
    // A negative side runs backwards from the last pixel: a width of -4 starts at column 3 and
    // fills 3 to 0.
    dst->stretch_blt(width < 0 ? w - 1 : 0, height < 0 ? h - 1 : 0, width, height, *src, 0, 0,
                     readable->width(), readable->rows());
    // A bitmap can be selected into only one context at a time, and DrawOverlays will select `out`
    // into its own.
    dst->select(nullptr);
    src->select(nullptr);
    // The copy is a 32-bit section and is later blended by its alpha bytes, which mean nothing
    // when the source had no alpha.
    if (!Is32BitSection(source))
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                out->row(y)[size_t(x) * 4 + 3] = 0xFF;
    return out;
}

}  // namespace

CRenderObject_GDI::CRenderObject_GDI(os::ui::window_handle window, IPixelConverter* converter)
    : CRenderObjectBaseImp(window, converter) {}

CRenderObject_GDI::~CRenderObject_GDI() {
    // Released here because calls made from the base destructor would no longer reach this class's
    // overrides.
    ClearCursor();
    ReleaseOverlays(true);
    ReleasePictureBitmap();
    // GDI does not delete a bitmap that is still selected into a context.
    if (m_backDC) m_backDC->select(nullptr);
    m_backDC.reset();
    m_backBitmap.reset();
}

int32_t CRenderObject_GDI::DrawFrame(const RenderFrameDesc& frame, const CorvaneRect* dirty, uint32_t count,
                                     const CorvaneSize* cursorSpace) {
    if (!IsRenderFrameReadable(frame)) return 1;
    m_dirty.SetBounds({0, 0, frame.valid.width, frame.valid.height});
    // Recorded before the tests of view and window, so changes that arrive while nothing can be
    // drawn are not lost.
    m_dirty.AddRects(dirty, count);
    if (m_view.width <= 0 || m_view.height <= 0) return 1;
    if (!OpenWindow()) return 1;
    EnsureBackBuffer();

    bool refreshAll = false;
    if (!EnsurePictureBitmap(frame, &refreshAll)) return 1;
    if (refreshAll) {
        const CorvaneRect whole{0, 0, frame.valid.width, frame.valid.height};
        if (!ConvertRects(frame, &whole, 1)) return 1;
    } else {
        // With no changed rectangles the drawing below still runs, since the cursor, overlays or
        // view may have changed.
        uint32_t n = 0;
        const CorvaneRect* rects = m_dirty.GetRects(&n, nullptr);
        if (n > 0 && !ConvertRects(frame, rects, n)) return 1;
    }
    // Must stand between conversion and DrawCursor: earlier, a failed conversion would lose its
    // rectangles; later, it would wipe the rectangle that DrawCursor adds for the next frame.
    m_dirty.Clear();
    CreateCursorIcon();
    DrawCursor(cursorSpace);
    DrawPicture(frame.rotation);
    DrawOverlays();
    Present();
    return 1;
}

int32_t CRenderObject_GDI::Redraw() {
    if (m_view.width <= 0 || m_view.height <= 0) return 1;
    if (!OpenWindow()) return 1;
    EnsureBackBuffer();
    // No frame is at hand, so only background and overlays appear. The picture bitmap keeps its
    // content, and the next DrawFrame still converts just the changes.
    FillBackground();
    DrawOverlays();
    Present();
    return 1;
}

int32_t CRenderObject_GDI::ReleaseResources() {
    // Without a bitmap the next frame is converted whole, so the gathered rectangles can be
    // dropped.
    ReleasePictureBitmap();
    return m_dirty.Clear() ? 1 : 0;
}

void CRenderObject_GDI::ReleaseOverlayResources(RenderOverlayEntry* entry) {
    entry->cached.reset();
}

void CRenderObject_GDI::ReleaseCursorResources(RenderCursor* cursor) {
    cursor->cached.reset();
}

const os::gdi::bitmap* CRenderObject_GDI::ScaledOverlayCopy(int32_t key) const {
    auto found = m_overlays.find(key);
    if (found == m_overlays.end() || !found->second.cached) return nullptr;
    // The cast holds because PrepareOverlayBitmap is what fills an overlay's cache, with this
    // type.
    return static_cast<const GdiOverlayObjects*>(found->second.cached.get())->copy.get();
}

bool CRenderObject_GDI::OpenWindow() {
    if (!m_windowDC) m_windowDC = os::gdi::window_dc::open(m_window);
    return m_windowDC != nullptr;
}

void CRenderObject_GDI::EnsureBackBuffer() {
    if (!m_backDC) {
        m_backDC = os::gdi::memory_dc::create_compatible();
        m_backDC->set_stretch_mode(os::gdi::stretch_mode::color_on_color);
    }
    // After a failed creation the bitmap is null, so the drawing steps skip themselves and the
    // next call tries again.
    if (m_backBitmap && m_backBitmap->width() == m_view.width && m_backBitmap->rows() == m_view.height)
        return;
    m_backDC->select(nullptr);
    m_backBitmap = os::gdi::bitmap::create_dib_section(m_view.width, m_view.height, 32);  // bottom-up
    if (m_backBitmap) m_backDC->select(m_backBitmap.get());
}

bool CRenderObject_GDI::EnsurePictureBitmap(const RenderFrameDesc& frame, bool* refreshAll) {
    CorvaneRect inside;
    CorvaneSize size;
    CalcTextureRect(frame.format, frame.valid, &inside, &size);
    // Releasing drops the context along with the bitmap, so this has to come before the context is
    // made.
    if (m_pictureBitmap && (m_pictureBitmap->width() != size.width || m_pictureBitmap->rows() != size.height))
        ReleasePictureBitmap();
    if (!m_pictureDC) {
        m_pictureDC = os::gdi::memory_dc::create_compatible();
        m_pictureDC->set_stretch_mode(os::gdi::stretch_mode::color_on_color);
    }
    if (!m_pictureBitmap) {
        m_pictureBitmap = os::gdi::bitmap::create_dib_section(size.width, -size.height, 32);  // top-down
        if (!m_pictureBitmap) return false;
        m_pictureDC->select(m_pictureBitmap.get());
        *refreshAll = true;
    }
    // A picture that moved inside the bitmap is converted whole, as a resized one is.
    if (*refreshAll || !(inside == m_pictureRect)) {
        *refreshAll = true;
        m_pictureRect = inside;
    }
    return true;
}

bool CRenderObject_GDI::ConvertRects(const RenderFrameDesc& frame, const CorvaneRect* rects, uint32_t count) {
    if (!m_pictureBitmap) return false;
    for (uint32_t i = 0; i < count; ++i) {
        // Rectangles are relative to the valid area, which has its own origin in the frame and in
        // the bitmap. With valid at (16, 8) and the picture at (0, 0), a rectangle at (4, 2) is
        // read from (20, 10) and written to (4, 2).
        CorvaneRect source{frame.valid.x + rects[i].x, frame.valid.y + rects[i].y, rects[i].width,
                           rects[i].height};
        CorvaneRect dest{m_pictureRect.x + rects[i].x, m_pictureRect.y + rects[i].y, rects[i].width,
                         rects[i].height};
        CorvaneSize size{rects[i].width, rects[i].height};
        // May change origins and size, so the target address and the converted extent are taken
        // only afterwards.
        AlignOddOrigin(frame.format, frame.format, &source, &dest, &size);
        bool fault = false;
        uint8_t* at = m_pictureBitmap->row(dest.y) + size_t(dest.x) * 4;
        ConvertToRgb32(frame, source, size.width, size.height, at, m_pictureBitmap->stride(), &fault);
        // Rectangles already converted stay in the bitmap, but DrawFrame keeps the whole list and
        // converts them all again next time.
        if (fault) return false;
    }
    return true;
}

void CRenderObject_GDI::CreateCursorIcon() {
    if (!m_cursor || m_cursor->cached) return;
    const RenderCursorDesc& d = m_cursor->desc;
    auto objects = std::make_unique<GdiCursorObjects>();
    objects->icon =
        os::gdi::icon::create(d.width, d.height, d.planes(), d.bitsPerPixel(), d.andBits, d.xorBits);
    // A failed icon leaves the cache empty: DrawCursor skips it and the next frame tries again.
    if (objects->icon) m_cursor->cached = std::move(objects);
}

void CRenderObject_GDI::DrawCursor(const CorvaneSize* space) {
    if (space == nullptr || !m_cursor || !m_cursor->cached || !m_pictureBitmap) return;
    CorvaneRect r;
    MapCursorRect(*space, m_cursor->rect, {m_pictureRect.width, m_pictureRect.height}, &r);
    if (r.width <= 0 || r.height <= 0) return;
    // Drawn into the picture rather than the view, so the cursor is scaled, mirrored and rotated
    // with it.
    static_cast<GdiCursorObjects*>(m_cursor->cached.get())
        ->icon->draw(*m_pictureBitmap, m_pictureRect.x + r.x, m_pictureRect.y + r.y, r.width, r.height);
    // Converted again with the next frame, so that the cursor leaves no trace where it moved.
    m_dirty.AddRects(&r, 1);
}

void CRenderObject_GDI::DrawPicture(uint32_t rotation) {
    if (!m_backBitmap || !m_pictureBitmap) return;
    const CorvaneRect view = LocalView();
    CorvaneRect source, dest;
    CalcRotatedLayout(rotation, m_pictureRect, view, &source, &dest);
    // The back bitmap still holds the previous frame, so any uncovered part must be filled. In a
    // view of 800 × 600 at the origin, a picture of 800 × 450 at (0, 75) fails the test on y. The
    // sums are 64-bit so that large positions cannot overflow.
    const bool covers = dest.x <= view.x && dest.y <= view.y && int64_t(dest.x) + dest.width >= view.width &&
                        int64_t(dest.y) + dest.height >= view.height;
    if (!covers) FillBackground();
    if (rotation == 0) {
        // Without rotation, flips are expressed through the source rectangle; in the rotated path
        // they are part of the transform instead.
        MirrorRect(&source);
        CopyBitmap(*m_backDC, dest, *m_pictureDC, source);
        return;
    }
    os::gdi::xform t;
    MakeRotateMirrorXform(rotation, m_horizontalFlip != 0, m_verticalFlip != 0, &t);
    // Half turns map pixels (the last one lands on the first); quarter turns map the area.
    const int32_t pixels = rotation == 2 ? 1 : 0;
    // The offsets arrive in units of the view. For a half turn with an offset of 1, a width of 800
    // gives 799, so column 0 lands on column 799.
    t.dx *= float(view.width - pixels);
    t.dy *= float(view.height - pixels);
    // GDI accepts a rotating world transform only in advanced mode.
    const bool advanced = m_backDC->set_advanced_mode(true);
    m_backDC->set_world_transform(t);
    // A quarter turn exchanges the axes, so the destination is given as it lies before turning:
    // (0, 75) with 800 × 450 becomes (75, 0) with 450 × 800.
    if (rotation == 1 || rotation == 3) dest = {dest.y, dest.x, dest.height, dest.width};
    CopyBitmap(*m_backDC, dest, *m_pictureDC, source);
    // The transform is reset first, because GDI refuses to leave advanced mode while one is in
    // effect.
    m_backDC->reset_world_transform();
    m_backDC->set_advanced_mode(advanced);
}

void CRenderObject_GDI::FillBackground() {
    if (!m_backBitmap) return;
    // The colour keeps red in its low byte; the context takes 0xRRGGBB.
    const uint32_t c = m_bkColor;
    // For example, 0x332211 has red 0x11 and becomes 0x112233.
    m_backDC->fill({0, 0, m_view.width, m_view.height}, (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF));
}

void CRenderObject_GDI::DrawOverlays() {
    if (m_overlays.empty() || !m_backBitmap) return;
    auto overlays = os::gdi::memory_dc::create_compatible();
    for (auto& [key, entry] : m_overlays) {
        if (entry.desc.flags & RenderOverlayFlag_Hidden || entry.desc.image == nullptr) continue;
        CorvaneRect source, dest;
        // Lives for one round of the loop, so the bitmap has to be deselected before the round
        // ends.
        std::unique_ptr<os::gdi::bitmap> temporary;
        os::gdi::bitmap* b = PrepareOverlayBitmap(entry, &source, &dest, &temporary);
        if (b == nullptr) continue;
        overlays->select(b);
        // An image without alpha reaches the plain copy only at full opacity; at any other opacity
        // it comes back as a scaled 32-bit section and is blended.
        if (Is32BitSection(b))
            BlendBitmap(*m_backDC, dest, *overlays, source, uint8_t(entry.desc.alpha));
        else
            CopyBitmap(*m_backDC, dest, *overlays, source);
        overlays->select(nullptr);
    }
}

os::gdi::bitmap* CRenderObject_GDI::PrepareOverlayBitmap(RenderOverlayEntry& entry, CorvaneRect* source,
                                                         CorvaneRect* dest,
                                                         std::unique_ptr<os::gdi::bitmap>* temporary) {
    os::gdi::bitmap* image = entry.desc.image;
    const bool is32 = Is32BitSection(image);
    CorvaneRect r;
    CalcOverlayRect(LocalView(), entry.desc, &r);
    // These cases need no scaled copy. GDI's alpha blend cannot mirror, so a mirrored image with
    // alpha needs one; an opaque image can be mirrored by the stretch itself, but needs alpha
    // bytes once its opacity is below 255.
    if ((is32 && r.width >= 0 && r.height >= 0) || (!is32 && uint8_t(entry.desc.alpha) == 255)) {
        *source = {0, 0, image->width(), image->rows()};
        *dest = r;
        return Readable(image, temporary);
    }
    auto* objects = static_cast<GdiOverlayObjects*>(entry.cached.get());
    // Compared with signs, so an overlay that keeps its size and mirroring reuses its copy from
    // frame to frame.
    if (objects == nullptr || !objects->copy || objects->width != r.width || objects->height != r.height) {
        auto made = std::make_unique<GdiOverlayObjects>();
        made->copy = MakeScaledBitmap(image, r.width, r.height);
        if (!made->copy) return nullptr;
        made->width = r.width;
        made->height = r.height;
        objects = made.get();
        entry.cached = std::move(made);
    }
    *source = {0, 0, std::abs(r.width), std::abs(r.height)};
    *dest = r;
    // The copy is already mirrored, so the destination is turned into the same pixels with
    // positive sides: x 99 with width -100 becomes x 0 with width 100.
    if (dest->width < 0) dest->x += dest->width + 1, dest->width = -dest->width;
    if (dest->height < 0) dest->y += dest->height + 1, dest->height = -dest->height;
    return objects->copy.get();
}

void CRenderObject_GDI::Present() {
    if (!m_backBitmap) return;
    const os::ui::rect area{m_view.x, m_view.y, m_view.width, m_view.height};
    // The buffer must reach the view's far corner in the window: a view of 320 × 240 at (10, 20)
    // needs 330 × 260.
    os::gdi::memory_dc* window = m_windowDC->back_buffer({area.right(), area.bottom()});
    // Only the view's area is shown, and only after the copy into the window's buffer succeeded.
    if (window != nullptr && window->bit_blt(area.x, area.y, area.width, area.height, *m_backDC, 0, 0))
        m_windowDC->present(area);
}

void CRenderObject_GDI::ReleasePictureBitmap() {
    // The context lets go of the bitmap before either is destroyed. EnsurePictureBitmap later
    // makes both anew and asks for a full conversion.
    if (m_pictureDC) m_pictureDC->select(nullptr);
    m_pictureDC.reset();
    m_pictureBitmap.reset();
    m_pictureRect = {};
}

}  // namespace Corvane
