/*
 * Works out where a picture lands in a view, turns frames into other pixel formats and keeps the
 * dirty area, overlays and cursor of a render object. Frame reads go through Locate, which
 * validates the frame and cuts the size to the picture, and then PositionPlanes, which yields
 * plane pointers at the wanted origin. Convert and the planar copies build on that pair and report
 * failure through an optional fault flag. The layout functions combine the stored view, scale,
 * scroll offset and fit modes into a destination rectangle. Resources cached for an overlay or
 * cursor are released before its description is replaced or dropped.
 */
#include "source/windows/window_render_object.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "source/image_kernels.h"

namespace Corvane {

namespace {

// The draw layer lays out the same formats: render-object format → draw-picture format.
uint32_t DrawFormatOf(uint32_t renderFormat) {
    // A format mapped here counts as a picture format and gets its plane layout from the draw
    // layer. A new one also needs its byte offsets in PositionPlanes and its route in Convert.
    switch (renderFormat) {
        case RenderPixelFormat_RGB32:
            return DrawPixelFormat_BGRX32;
        case RenderPixelFormat_RGB24:
            return DrawPixelFormat_BGR24;
        case RenderPixelFormat_I420:
            return DrawPixelFormat_I420;
        case RenderPixelFormat_YV12:
            return DrawPixelFormat_YV12;
        case RenderPixelFormat_YUY2:
            return DrawPixelFormat_YUY2;
        case RenderPixelFormat_UYVY:
            return DrawPixelFormat_UYVY;
        case RenderPixelFormat_NV12:
            return DrawPixelFormat_NV12;
        case RenderPixelFormat_I444:
            return DrawPixelFormat_I444;
        default:
            return DrawPixelFormat_Unknown;
    }
}

// Truncation toward zero that stays defined for any float: NaN → 0, the rest clamped.
int32_t Trunc(float v) {
    // NaN compares false with everything, so it would slip through both range checks below and
    // reach the cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    // 2147483520 is the largest float below 2^31. The next one is 2^31 itself, which no longer
    // fits an int32_t.
    if (v >= 2147483520.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

// Swaps the two axes; applying it twice gives back the original rectangle, which CalcRotatedLayout
// relies on.
CorvaneRect Transposed(const CorvaneRect& r) {
    return {r.y, r.x, r.height, r.width};
}

// Shared edges count as contained, so a rectangle contains itself.
bool Contains(const CorvaneEdges& outer, const CorvaneEdges& inner) {
    return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
           outer.bottom >= inner.bottom;
}

CorvaneEdges Intersect(const CorvaneEdges& a, const CorvaneEdges& b) {
    CorvaneEdges r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                   std::min(a.bottom, b.bottom)};
    // Disjoint inputs give inverted edges, for example left 30 and right 20. They are turned into
    // all zeros so that callers see one form of empty.
    return r.empty() ? CorvaneEdges{} : r;
}

// The frame's planes positioned at `source`: from the last row with negated strides for a
// bottom-up picture, then moved to the rectangle's origin.
PlanarPicture PositionPlanes(const RenderFrameDesc& frame, const DrawPictureLayout& layout,
                             const CorvaneRect& source) {
    PlanarPicture p;
    const int32_t x = source.x, y = source.y;
    for (uint32_t k = 0; k < layout.planes && k < 3; ++k) {
        const uint8_t* start = frame.data + layout.offset[k];
        ptrdiff_t stride = ptrdiff_t(layout.stride[k]);
        // With 4 rows and a stride of 100, the start moves 300 bytes on and the stride becomes
        // -100, so picture row 1 is read at byte 200. Callers can then walk every picture
        // top-down.
        if (frame.bottomUp != 0 && layout.rows[k] > 0) {
            start += stride * ptrdiff_t(layout.rows[k] - 1);
            stride = -stride;
        }
        // These presets suit planes with one byte per pixel, so I444 and the luma planes need no
        // adjustment below.
        ptrdiff_t row = y, column = x;
        switch (frame.format) {
            case RenderPixelFormat_RGB32:
                column = ptrdiff_t(x) * 4;
                break;
            case RenderPixelFormat_RGB24:
                column = ptrdiff_t(x) * 3;
                break;
            case RenderPixelFormat_YUY2:
            case RenderPixelFormat_UYVY:
                // Two bytes per pixel on average, but two neighbouring pixels share their chroma,
                // so only an even x starts on a whole group.
                column = ptrdiff_t(x) * 2;
                break;
            case RenderPixelFormat_I420:
            case RenderPixelFormat_YV12:
                // Chroma is halved both ways and the origin rounds down: x = 5 gives column 2, the
                // sample shared by pixels 4 and 5.
                if (k > 0) row = y / 2, column = x / 2;
                break;
            case RenderPixelFormat_NV12:
                // Only the row is halved. The interleaved chroma holds two bytes for two pixels,
                // so an even x is already the byte offset: x = 6 is pair 3, at byte 6.
                if (k > 0) row = y / 2;
                break;
            default:
                break;
        }
        // The stride may be negative here, so the row offset has to be added in signed arithmetic.
        p.plane[k] = start + row * stride + column;
        p.stride[k] = int32_t(stride);
    }
    return p;
}

// The frame's layout and the output size cut to the picture; false when the frame cannot be
// read at `source`.
bool Locate(const RenderFrameDesc& frame, const CorvaneRect& source, int32_t* width, int32_t* height,
            DrawPictureLayout* layout) {
    // Readability comes first, since the sizes are used in the subtractions below. The origin must
    // lie inside the frame, which leaves at least one column and one row to read.
    if (!IsRenderFrameReadable(frame) || source.x < 0 || source.y < 0 || source.x >= frame.width ||
        source.y >= frame.height)
        return false;
    *width = std::min(*width, frame.width - source.x);
    *height = std::min(*height, frame.height - source.y);
    // The size is both input and output: a width of 100 at x = 600 in a 640-wide frame becomes 40.
    // This test rejects sizes that were zero or negative when passed in.
    return *width > 0 && *height > 0 && GetRenderFrameLayout(frame.format, frame.width, frame.height, layout);
}

}  // namespace

bool IsRenderPictureFormat(uint32_t format) {
    return DrawFormatOf(format) != DrawPixelFormat_Unknown;
}

bool IsPlanar420(uint32_t format) {
    return format == RenderPixelFormat_I420 || format == RenderPixelFormat_YV12;
}

bool GetRenderFrameLayout(uint32_t format, int32_t width, int32_t height, DrawPictureLayout* layout) {
    const uint32_t drawFormat = DrawFormatOf(format);
    return drawFormat != DrawPixelFormat_Unknown && GetDrawPictureLayout(drawFormat, width, height, layout);
}

// The cut size is used for the check only and is not returned, so a caller whose source reaches
// past the frame must limit its own loops. The planes stay untouched on false.
bool GetRenderFramePlanes(const RenderFrameDesc& frame, const CorvaneRect& source, PlanarPicture* planes) {
    int32_t w = source.width, h = source.height;
    DrawPictureLayout layout;
    if (planes == nullptr || !Locate(frame, source, &w, &h, &layout)) return false;
    *planes = PositionPlanes(frame, layout, source);
    return true;
}

// Requires data, a rotation of 0 to 3, a known layout and a non-empty valid rectangle inside the
// frame. The bounds are tested as x <= width - valid width, because adding x and the valid width
// could overflow.
bool IsRenderFrameReadable(const RenderFrameDesc& frame) {
    DrawPictureLayout layout;
    const CorvaneRect& v = frame.valid;
    return frame.data != nullptr && frame.rotation <= 3 &&
           GetRenderFrameLayout(frame.format, frame.width, frame.height, &layout) && v.x >= 0 && v.y >= 0 &&
           v.width > 0 && v.height > 0 && v.x <= frame.width - v.width && v.y <= frame.height - v.height;
}

// ---- dirty region --------------------------------------------------------------------------

void CDirtyRegion::SetBounds(const CorvaneRect& bounds) {
    const CorvaneEdges edges = XywhToRect(bounds);
    // Setting the same bounds again keeps what has been collected. Different bounds discard it,
    // since those areas were clipped to the old ones.
    if (edges == m_bounds) return;
    Clear();
    m_bounds = edges;
}

// Keeps a lone rectangle in m_pending and builds a region only when one rectangle can no longer
// describe the area. Once m_region exists, m_pending stays empty and later additions are united
// with the region.
void CDirtyRegion::AddRects(const CorvaneRect* rects, uint32_t count) {
    if (rects == nullptr || count == 0) return;
    // Empty bounds mean that no clipping is done, not that everything is clipped away.
    const bool bounded = !m_bounds.empty();
    auto clipped = [&](const CorvaneRect& r) {
        const CorvaneEdges e = XywhToRect(r);
        return bounded ? Intersect(e, m_bounds) : e;
    };
    // The cheap path for a single rectangle: one that covers the pending area replaces it, and one
    // inside it adds nothing. With 0..10 pending on both axes, 5..8 is dropped, while 20..30 falls
    // through and both go into a region.
    if (count == 1 && !m_region) {
        const CorvaneEdges e = clipped(rects[0]);
        if (e.empty()) return;
        if (m_pending.empty() || Contains(e, m_pending)) {
            m_pending = e;
            return;
        }
        if (Contains(m_pending, e)) return;
    }
    std::vector<CorvaneEdges> list;
    list.reserve(count + 1);
    // The pending rectangle joins the new ones, so that the region alone describes the whole area
    // from here on.
    if (!m_pending.empty()) list.push_back(m_pending);
    m_pending = {};
    for (uint32_t i = 0; i < count; ++i)
        list.push_back(clipped(rects[i]));
    std::unique_ptr<os::gdi::region> added =
        os::gdi::region::create(list.data(), uint32_t(list.size()), &m_bounds);
    if (!added) return;
    if (!m_region)
        m_region = std::move(added);
    else
        m_region->unite(*added);
}

// The returned array belongs to the object and is overwritten by the next call. When nothing is
// dirty the result is null, the count is 0 and the bounding edges are left as they were.
const CorvaneRect* CDirtyRegion::GetRects(uint32_t* count, CorvaneEdges* bounding) {
    *count = 0;
    if (!m_region) {
        if (m_pending.empty()) return nullptr;
        if (m_rects.empty()) m_rects.resize(1);
        RectToXywh(m_pending, &m_rects[0].x, &m_rects[0].y, &m_rects[0].width, &m_rects[0].height);
        if (bounding != nullptr) *bounding = m_pending;
        *count = 1;
        return m_rects.data();
    }
    const std::vector<os::gdi::edges> rects = m_region->rects();
    if (rects.empty()) return nullptr;
    // The buffer only grows, so it can hold stale entries past the end; the count, not the
    // vector's size, tells how many are valid.
    if (m_rects.size() < rects.size()) m_rects.resize(rects.size());
    for (size_t i = 0; i < rects.size(); ++i)
        RectToXywh(rects[i], &m_rects[i].x, &m_rects[i].y, &m_rects[i].width, &m_rects[i].height);
    if (bounding != nullptr) *bounding = m_region->extents();
    *count = uint32_t(rects.size());
    return m_rects.data();
}

// Drops the collected area but keeps the bounds and the rectangle buffer for the next round.
bool CDirtyRegion::Clear() {
    m_region.reset();
    m_pending = {};
    return true;
}

// ---- base ----------------------------------------------------------------------------------

CRenderObjectBaseImp::CRenderObjectBaseImp(os::ui::window_handle window, IPixelConverter* converter)
    : m_window(window), m_converter(converter) {}

// The derived destructors have released what they cached; the records go with the map.
CRenderObjectBaseImp::~CRenderObjectBaseImp() = default;

int32_t CRenderObjectBaseImp::ReleaseResources() {
    return m_dirty.Clear() ? 1 : 0;
}

void CRenderObjectBaseImp::SetOverlay(int32_t key, const RenderOverlayDesc& overlay) {
    auto found = m_overlays.find(key);
    if (found == m_overlays.end()) {
        m_overlays[key].desc = overlay;
        return;
    }
    // Cached resources depend on the image, so a mere move or flag change keeps them. The release
    // runs while the old description is still in the entry.
    if (found->second.desc.image != overlay.image) ReleaseOverlayResources(&found->second);
    found->second.desc = overlay;
}

void CRenderObjectBaseImp::RemoveOverlay(int32_t key) {
    auto found = m_overlays.find(key);
    if (found == m_overlays.end()) return;
    // The release needs the entry, so it has to come before the erase.
    ReleaseOverlayResources(&found->second);
    m_overlays.erase(found);
}

// Without clear, the descriptions stay in the map and only what was cached for them goes.
void CRenderObjectBaseImp::ReleaseOverlays(bool clear) {
    for (auto& [key, entry] : m_overlays)
        ReleaseOverlayResources(&entry);
    if (clear) m_overlays.clear();
}

void CRenderObjectBaseImp::SetCursor(const RenderCursorDesc& cursor, const CorvaneRect& rect) {
    if (!m_cursor) {
        m_cursor = std::make_unique<RenderCursor>();
        m_cursor->desc = cursor;
    } else if (m_cursor->desc.identity != cursor.identity) {
        // A cursor with the same identity gets only its new rectangle; its other fields are not
        // copied. A changed shape therefore has to arrive with a new identity to be taken over.
        ReleaseCursorResources(m_cursor.get());
        m_cursor->desc = cursor;
    }
    m_cursor->rect = rect;
}

void CRenderObjectBaseImp::ClearCursor() {
    if (!m_cursor) return;
    ReleaseCursorResources(m_cursor.get());
    m_cursor.reset();
}

int32_t CRenderObjectBaseImp::SetViewRect(const CorvaneRect& rect) {
    m_view = rect;
    return 1;
}

void CRenderObjectBaseImp::GetSurfaceSize(CorvaneSize* size) {
    // The base class answers -1 x -1, a size no surface can have.
    if (size != nullptr) *size = {-1, -1};
}

bool CRenderObjectBaseImp::CalcDrawRects(const CorvaneSize& content, CorvaneSize* view, CorvaneRect* source,
                                         CorvaneRect* dest) {
    // A view without a side has no layout, and the outputs are left untouched.
    if (m_view.width == 0 || m_view.height == 0) return false;
    *view = {m_view.width, m_view.height};
    // The view's own origin is left out, so the destination is relative to the view's corner.
    CalcLayout({0, 0, content.width, content.height}, {0, 0, m_view.width, m_view.height}, source, dest);
    return true;
}

// K is the content and V the view. The source is the whole content in each mode, and the
// destination may reach outside the view, so cropping shows up as a destination larger than V.
void CRenderObjectBaseImp::CalcLayout(const CorvaneRect& K, const CorvaneRect& V, CorvaneRect* source,
                                      CorvaneRect* dest) {
    *source = K;
    const int32_t sw = Trunc(float(K.width) * m_scale), sh = Trunc(float(K.height) * m_scale);
    // Taken in 64 bits because Trunc can return the ends of the int32_t range, and the difference
    // could then overflow.
    const int64_t dx = int64_t(V.width) - sw, dy = int64_t(V.height) - sh;
    // Both sides must be strictly smaller than the view. Content of 800 x 300 in an 800 x 600 view
    // gives dx = 0 and so uses the second fit mode.
    const bool fits = dx > 0 && dy > 0;
    const uint32_t mode = m_fitMode[fits ? 0 : 1];
    // Aspect modes compare the content's and the view's sides; without a side there is no
    // aspect to keep and the view is filled.
    const bool aspect = K.width > 0 && K.height > 0 && V.width > 0 && V.height > 0;
    const float a = aspect ? float(K.width) / float(K.height) : 0,
                b = aspect ? float(V.width) / float(V.height) : 0;
    switch (mode) {
        // Mode 1 shows the content at its scaled size: centred when it fits, otherwise moved by
        // the scroll offset.
        case 1:
            if (fits) {
                *dest = {int32_t(V.x + dx / 2), int32_t(V.y + dy / 2), sw, sh};
            } else {
                // Limits the scroll offset to 0..content - view, so no gap opens at the far edge.
                // Content of 1000 in a view of 800 with offset 300 gives 200. The stored offset
                // itself is not changed.
                auto clamp = [](int32_t offset, int32_t content, int32_t view) {
                    if (offset < 0 || content <= view) return 0;
                    return std::min(offset, content - view);
                };
                // Each axis is treated separately, so a wide but low picture scrolls sideways
                // while it stays centred vertically.
                const int32_t cx = clamp(m_scroll.x, sw, V.width), cy = clamp(m_scroll.y, sh, V.height);
                *dest = {int32_t(dx > 0 ? V.x + dx / 2 : V.x - cx), int32_t(dy > 0 ? V.y + dy / 2 : V.y - cy),
                         sw, sh};
            }
            return;
        // Mode 2 keeps the whole content visible with its aspect. For 1600 x 900 in 800 x 600 the
        // width is the limit: the height becomes 450 and the picture starts 75 below the top.
        case 2:
            if (aspect && a > b) {
                const int32_t d = Trunc(float(V.width) / a + 0.5f);
                *dest = {V.x, V.y + (V.height - d) / 2, V.width, d};
            } else if (aspect && a < b) {
                const int32_t d = Trunc(float(V.height) * a + 0.5f);
                *dest = {V.x + (V.width - d) / 2, V.y, d, V.height};
            } else {
                *dest = V;
            }
            return;
        // Mode 3 keeps the aspect but covers the view, cropping the longer side. For 1600 x 900 in
        // 800 x 600 the width becomes 1067 and the left edge lies at -133.
        case 3:
            if (aspect && a > b) {
                const int32_t d = Trunc(float(V.height) * a + 0.5f);
                *dest = {V.x + (V.width - d) / 2, V.y, d, V.height};
            } else if (aspect && a < b) {
                const int32_t d = Trunc(float(V.width) / a + 0.5f);
                *dest = {V.x, V.y + (V.height - d) / 2, V.width, d};
            } else {
                *dest = V;
            }
            return;
        case 4:
            *dest = V;
            // The destination is preset to the full view, which stands when no callback is set or
            // the callback leaves it alone.
            if (m_layoutCallback != nullptr)
                m_layoutCallback(m_layoutUser, {K.width, K.height}, {V.width, V.height}, dest);
            return;
        default:
            *dest = V;
            return;
    }
}

void CRenderObjectBaseImp::CalcRotatedLayout(uint32_t rotation, const CorvaneRect& content,
                                             const CorvaneRect& view, CorvaneRect* source,
                                             CorvaneRect* dest) {
    // A quarter turn swaps the picture's sides on screen, so 640 x 480 is laid out as 480 x 640.
    const bool turned = rotation == 1 || rotation == 3;
    CalcLayout(turned ? Transposed(content) : content, view, source, dest);
    // The source goes back to the frame's own axes, because the pixels are read unrotated. The
    // destination stays in view coordinates.
    if (turned) *source = Transposed(*source);
}

// ---- picture conversions -------------------------------------------------------------------

void CRenderObjectBaseImp::ConvertToRgb32(const RenderFrameDesc& f, const CorvaneRect& s, int32_t w,
                                          int32_t h, uint8_t* d, int32_t ds, bool* fault) {
    Convert(Target::Rgb32, f, s, w, h, d, ds, fault);
}
void CRenderObjectBaseImp::ConvertToRgb24(const RenderFrameDesc& f, const CorvaneRect& s, int32_t w,
                                          int32_t h, uint8_t* d, int32_t ds, bool* fault) {
    Convert(Target::Rgb24, f, s, w, h, d, ds, fault);
}
void CRenderObjectBaseImp::ConvertToRgb555(const RenderFrameDesc& f, const CorvaneRect& s, int32_t w,
                                           int32_t h, uint8_t* d, int32_t ds, bool* fault) {
    Convert(Target::Rgb555, f, s, w, h, d, ds, fault);
}
void CRenderObjectBaseImp::ConvertToRgb565(const RenderFrameDesc& f, const CorvaneRect& s, int32_t w,
                                           int32_t h, uint8_t* d, int32_t ds, bool* fault) {
    Convert(Target::Rgb565, f, s, w, h, d, ds, fault);
}
void CRenderObjectBaseImp::ConvertToYuy2(const RenderFrameDesc& f, const CorvaneRect& s, int32_t w, int32_t h,
                                         uint8_t* d, int32_t ds, bool* fault) {
    Convert(Target::Yuy2, f, s, w, h, d, ds, fault);
}
void CRenderObjectBaseImp::ConvertToUyvy(const RenderFrameDesc& f, const CorvaneRect& s, int32_t w, int32_t h,
                                         uint8_t* d, int32_t ds, bool* fault) {
    Convert(Target::Uyvy, f, s, w, h, d, ds, fault);
}

// Takes one of three routes: packed 4:2:2 targets are handled first, RGB sources go through plain
// kernels, and YUV sources go to the converter. Locate may reduce w and h, so less than the
// requested size can be written. The fault flag is set either way, to false on success.
void CRenderObjectBaseImp::Convert(Target target, const RenderFrameDesc& frame, const CorvaneRect& source,
                                   int32_t w, int32_t h, uint8_t* dst, int32_t ds, bool* fault) {
    bool failed = false;
    DrawPictureLayout layout;
    if (!Locate(frame, source, &w, &h, &layout) || dst == nullptr) {
        if (fault != nullptr) *fault = true;
        return;
    }
    const PlanarPicture p = PositionPlanes(frame, layout, source);
    const bool limited = frame.colorRange == 1;
    IPixelConverter* c = m_converter;
    const uint8_t* packed = p.plane[0];
    const int32_t ps = p.stride[0];
    // The converter's operations of one target, by source layout.
    using Op =
        void (IPixelConverter::*)(bool, const PlanarPicture&, uint8_t*, int32_t, int32_t, int32_t, bool*);
    struct Ops {
        Op i444, i420, yuy2, uyvy, nv12;
    };
    // Rows are indexed by the numeric value of Target, so their order must match the enum: Rgb32,
    // Rgb24, Rgb555, Rgb565. The kernel tables below follow the same order.
    static constexpr Ops kOps[] = {
        {&IPixelConverter::ConvertI444ToRgb32, &IPixelConverter::ConvertI420ToRgb32,
         &IPixelConverter::ConvertYuy2ToRgb32, &IPixelConverter::ConvertUyvyToRgb32,
         &IPixelConverter::ConvertNv12ToRgb32},
        {&IPixelConverter::ConvertI444ToRgb24, &IPixelConverter::ConvertI420ToRgb24,
         &IPixelConverter::ConvertYuy2ToRgb24, &IPixelConverter::ConvertUyvyToRgb24,
         &IPixelConverter::ConvertNv12ToRgb24},
        {&IPixelConverter::ConvertI444ToRgb555, &IPixelConverter::ConvertI420ToRgb555,
         &IPixelConverter::ConvertYuy2ToRgb555, &IPixelConverter::ConvertUyvyToRgb555,
         &IPixelConverter::ConvertNv12ToRgb555},
        {&IPixelConverter::ConvertI444ToRgb565, &IPixelConverter::ConvertI420ToRgb565,
         &IPixelConverter::ConvertYuy2ToRgb565, &IPixelConverter::ConvertUyvyToRgb565,
         &IPixelConverter::ConvertNv12ToRgb565},
    };
    using Kernel = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t, bool*);
    static constexpr Kernel kFrom32[] = {CopyPixelRows32, ConvertRgb32ToRgb24, ConvertRgb32ToRgb555,
                                         ConvertRgb32ToRgb565};
    static constexpr Kernel kFrom24[] = {ConvertRgb24ToRgb32, CopyPixelRows24, ConvertRgb24ToRgb555,
                                         ConvertRgb24ToRgb565};

    // These two targets must leave before the table lookups, since the tables have rows for the
    // RGB targets only.
    if (target == Target::Yuy2 || target == Target::Uyvy) {
        const bool yuy2 = target == Target::Yuy2;
        switch (frame.format) {
            case RenderPixelFormat_I420:
            case RenderPixelFormat_YV12:
                // Planar sources need the converter and fail without one. The packed copies below
                // work without it.
                if (c == nullptr)
                    failed = true;
                else if (yuy2)
                    c->ConvertI420ToYuy2(p, dst, ds, w, h, &failed);
                else
                    c->ConvertI420ToUyvy(p, dst, ds, w, h, &failed);
                break;
            case RenderPixelFormat_YUY2:
            case RenderPixelFormat_UYVY:
                // True when source and target have the same byte order, for either of the two
                // formats; otherwise luma and chroma bytes trade places.
                if ((frame.format == RenderPixelFormat_YUY2) == yuy2)
                    CopyPackedRows16(packed, ps, dst, ds, uint32_t(w), uint32_t(h));
                else
                    SwapPacked422(packed, ps, dst, ds, w, h, &failed);
                break;
            default:
                break;
        }
        if (fault != nullptr) *fault = failed;
        return;
    }

    const size_t t = size_t(target);
    const Ops& ops = kOps[t];
    Op op = nullptr;
    switch (frame.format) {
        case RenderPixelFormat_RGB32:
            kFrom32[t](packed, ps, dst, ds, w, h, &failed);
            break;
        case RenderPixelFormat_RGB24:
            kFrom24[t](packed, ps, dst, ds, w, h, &failed);
            break;
        case RenderPixelFormat_I420:
        case RenderPixelFormat_YV12:
            op = ops.i420;
            break;
        case RenderPixelFormat_YUY2:
            op = ops.yuy2;
            break;
        case RenderPixelFormat_UYVY:
            op = ops.uyvy;
            break;
        case RenderPixelFormat_NV12:
            op = ops.nv12;
            break;
        case RenderPixelFormat_I444:
            op = ops.i444;
            break;
        default:
            break;
    }
    // The operation is still null for RGB sources, which their kernel has already finished, so
    // those need no converter. The colour range matters only to these YUV to RGB operations.
    if (op != nullptr) {
        if (c == nullptr)
            failed = true;
        else
            (c->*op)(limited, p, dst, ds, w, h, &failed);
    }
    if (fault != nullptr) *fault = failed;
}

std::unique_ptr<os::gdi::bitmap> CRenderObjectBaseImp::CreateFrameBitmap(const RenderFrameDesc& frame,
                                                                         const RenderCursorDesc* cursor,
                                                                         const CorvaneEdges* cursorEdges) {
    // The checks here make the valid rectangle usable for the allocations below.
    if (!IsRenderFrameReadable(frame)) return nullptr;
    CorvaneRect source = frame.valid, inTexture;
    CorvaneSize size;
    CalcTextureRect(frame.format, source, &inTexture, &size);
    // The aligned conversion starts at the even origin before the picture; the picture
    // itself keeps its place inside the texture.
    const CorvaneRect picture = inTexture;
    AlignOddOrigin(frame.format, frame.format, &source, &inTexture, &size);
    std::unique_ptr<os::gdi::bitmap> out =
        os::gdi::bitmap::create_dib_section(frame.valid.width, frame.valid.height, 32);  // bottom-up
    if (!out) return nullptr;
    bool fault = false;
    // Equal sizes mean that alignment added nothing, so the conversion can write straight into the
    // result.
    if (size.width == frame.valid.width && size.height == frame.valid.height) {
        // Written top-down: from the picture's first row, which a bottom-up section keeps last.
        ConvertToRgb32(frame, source, size.width, size.height, out->row(0), -out->stride(), &fault);
    } else {
        // The negative height asks for a top-down section, so this scratch picture is written with
        // its own stride.
        std::unique_ptr<os::gdi::bitmap> aligned =
            os::gdi::bitmap::create_dib_section(size.width, -size.height, 32);
        if (!aligned) return nullptr;
        ConvertToRgb32(frame, source, size.width, size.height, aligned->row(0), aligned->stride(), &fault);
        // Cuts the picture out of the aligned scratch, 4 bytes per pixel, leaving behind the extra
        // columns and rows that alignment added.
        for (int32_t y = 0; y < frame.valid.height && !fault; ++y)
            std::copy_n(aligned->row(picture.y + y) + size_t(picture.x) * 4, size_t(frame.valid.width) * 4,
                        out->row(y));
    }
    // A failed conversion yields no bitmap at all instead of a partly filled one.
    if (fault) return nullptr;
    // The cursor is drawn only when both its description and its edges are given. If its icon
    // cannot be made, the whole result is null.
    if (cursor != nullptr && cursorEdges != nullptr) {
        std::unique_ptr<os::gdi::icon> icon =
            os::gdi::icon::create(cursor->width, cursor->height, cursor->planes(), cursor->bitsPerPixel(),
                                  cursor->andBits, cursor->xorBits);
        if (!icon) return nullptr;
        icon->draw(*out, cursorEdges->left, cursorEdges->top, cursorEdges->right - cursorEdges->left,
                   cursorEdges->bottom - cursorEdges->top);
    }
    return out;
}

// ---- placement helpers ---------------------------------------------------------------------

void CalcOverlayRect(const CorvaneRect& rect, const RenderOverlayDesc& o, CorvaneRect* out) {
    // The right and bottom edges are inclusive here: x = 100 with width 200 ends at 299. The sums
    // are 64-bit so that large offsets do not overflow on the way.
    const int64_t l = rect.x, t = rect.y, r = int64_t(rect.x) + rect.width - 1,
                  b = int64_t(rect.y) + rect.height - 1;
    const int64_t left = (o.flags & RenderOverlayFlag_LeftFromRight) ? r - o.left : l + o.left;
    const int64_t right = (o.flags & RenderOverlayFlag_RightFromRight) ? r - o.right : l + o.right;
    const int64_t top = (o.flags & RenderOverlayFlag_TopFromBottom) ? b - o.top : t + o.top;
    const int64_t bottom = (o.flags & RenderOverlayFlag_BottomFromBottom) ? b - o.bottom : t + o.bottom;
    // Turns the inclusive distance back into a size. With left 10 and right 10 measured from the
    // right edge, 110 to 289 gives 179 + 1 = 180. Crossed edges give a negative size that counts
    // both ends too: 289 to 110 gives -180.
    const int64_t w = right - left, h = bottom - top;
    *out = {int32_t(left), int32_t(top), int32_t(w < 0 ? w - 1 : w + 1), int32_t(h < 0 ? h - 1 : h + 1)};
}

void MapCursorRect(const CorvaneSize& source, const CorvaneRect& rect, const CorvaneSize& target,
                   CorvaneRect* out) {
    // A side of 0 would divide by zero: such a space has no place to map from.
    if (source.width <= 0 || source.height <= 0) {
        *out = {};
        return;
    }
    // Each axis has its own factor, and position and size are truncated separately. From 1920 x
    // 1080 to 960 x 540, x = 101 becomes 50 and a width of 33 becomes 16.
    const float fx = float(target.width) / float(source.width),
                fy = float(target.height) / float(source.height);
    *out = {Trunc(float(rect.x) * fx), Trunc(float(rect.y) * fy), Trunc(float(rect.width) * fx),
            Trunc(float(rect.height) * fy)};
}

// ---- planar copies -------------------------------------------------------------------------

namespace {

using PlanarKernel = void (*)(const PlanarPicture&, const PlanarTarget&, int32_t, int32_t, bool*);

// I420 and YV12 through `planar420`, `otherFormat` through `other`, the rest not at all.
void CopyFramePlanes(const RenderFrameDesc& frame, const CorvaneRect& source, const CorvaneSize& size,
                     const PlanarTarget& dst, bool* fault, PlanarKernel planar420, uint32_t otherFormat,
                     PlanarKernel other) {
    // Local copies, because Locate cuts them to what the frame holds from the source origin on.
    int32_t w = size.width, h = size.height;
    DrawPictureLayout layout;
    bool failed = false;
    if (!Locate(frame, source, &w, &h, &layout))
        failed = true;
    else if (IsPlanar420(frame.format))
        planar420(PositionPlanes(frame, layout, source), dst, w, h, &failed);
    else if (frame.format == otherFormat)
        other(PositionPlanes(frame, layout, source), dst, w, h, &failed);
    // Written on success as well, so a flag left over from an earlier call is reset.
    if (fault != nullptr) *fault = failed;
}

}  // namespace

void CopyFrameToI420Planes(const RenderFrameDesc& frame, const CorvaneRect& source, const CorvaneSize& size,
                           const PlanarTarget& dst, bool* fault) {
    // I420 and YV12 planes are copied at their own resolution, while I444 has its chroma reduced
    // on the way.
    CopyFramePlanes(frame, source, size, dst, fault, CopyI420Planes, RenderPixelFormat_I444,
                    SubsampleI444ToI420);
}

void CopyFrameToNv12(const RenderFrameDesc& frame, const CorvaneRect& source, const CorvaneSize& size,
                     const PlanarTarget& dst, bool* fault) {
    // I420 and YV12 have their two chroma planes woven into one; NV12 already has that form and is
    // copied.
    CopyFramePlanes(frame, source, size, dst, fault, InterleaveI420ToNv12, RenderPixelFormat_NV12,
                    CopyNv12Planes);
}

}  // namespace Corvane
