// The window render-object base: layout, overlay placement, cursor mapping, the dirty
// region and the overlay and cursor records; the picture conversions of every frame format
// and the pixel converter's operations beside libyuv.
#include <gtest/gtest.h>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "source/windows/window_render_object.h"

namespace Corvane {
namespace window_render_object_test {

// The base with the release operations counted.
class TestObject final : public CRenderObjectBaseImp {
public:
    // There is no window behind it, just handle 0, and the drawing methods are stubs. The
    // converter may be null, which one of the tests uses to see a conversion refused.
    explicit TestObject(IPixelConverter* converter = nullptr) : CRenderObjectBaseImp(0, converter) {}
    int32_t DrawFrame(const RenderFrameDesc&, const CorvaneRect*, uint32_t, const CorvaneSize*) override {
        return 1;
    }
    int32_t Redraw() override { return 1; }
    // Dropping `cached` as a real drawing class would lets a test see both that the base asked for
    // the release and that the entry holds nothing afterwards.
    void ReleaseOverlayResources(RenderOverlayEntry* entry) override {
        ++overlayReleases;
        entry->cached.reset();
    }
    void ReleaseCursorResources(RenderCursor* cursor) override {
        ++cursorReleases;
        cursor->cached.reset();
    }
    int overlayReleases = 0;
    int cursorReleases = 0;
};

// The rectangle arrives already filled with the stretched layout, so adding 7 moves its left edge
// from 0 to 7 and keeps the 300 × 200 size.
void Shifted(void*, const CorvaneSize&, const CorvaneSize&, CorvaneRect* dest) {
    dest->x += 7;
}

TEST(render_object_layout, places_content_by_fit_mode_scale_and_scroll) {
    struct Case {
        const char* name;
        // `fits` is the mode for content that fits the view on both axes and `not_` the one for
        // the rest: 400 × 100 in 300 × 200 is laid out by `not_`, although its height fits.
        uint32_t fits, not_;
        float scale;
        CorvaneSize content;
        CorvaneSize view;
        CorvanePoint scroll;
        RenderLayoutCallback callback;
        CorvaneRect expect;
    };
    // Mode 1 scales and centres: 100 × 50 doubled leaves (300 − 200) / 2 = 50 on both axes.
    // Scrolling stops at the overhang, so 150 becomes 400 − 300 = 100. Mode 2 keeps the whole
    // picture: 800 × 1080 / 1920 = 450, placed at 175. Mode 3 covers the view: 800 × 1920 / 1080
    // gives 1422, placed at (800 − 1422) / 2 = −311. Modes 0, 2, 3 and 4 take no account of the
    // scale.
    const Case cases[] = {
        {"centred when it fits", 1, 1, 2.0f, {100, 50}, {300, 200}, {}, nullptr, {50, 50, 200, 100}},
        {"scrolled, offset clamped",
         1,
         1,
         1.0f,
         {400, 300},
         {300, 200},
         {150, 50},
         nullptr,
         {-100, -50, 400, 300}},
        {"negative scroll is 0", 1, 1, 1.0f, {400, 300}, {300, 200}, {-5, -5}, nullptr, {0, 0, 400, 300}},
        {"centred on the axis that fits",
         0,
         1,
         1.0f,
         {400, 100},
         {300, 200},
         {30, 30},
         nullptr,
         {-30, 50, 400, 100}},
        {"aspect fit", 2, 2, 1.0f, {1920, 1080}, {800, 800}, {}, nullptr, {0, 175, 800, 450}},
        {"aspect fit, tall", 2, 2, 1.0f, {1080, 1920}, {800, 800}, {}, nullptr, {175, 0, 450, 800}},
        {"aspect fill", 3, 3, 1.0f, {1920, 1080}, {800, 800}, {}, nullptr, {-311, 0, 1422, 800}},
        {"aspect equal", 2, 2, 5.0f, {400, 400}, {800, 800}, {}, nullptr, {0, 0, 800, 800}},
        {"mode 4 without callback stretches",
         4,
         4,
         1.0f,
         {10, 10},
         {300, 200},
         {},
         nullptr,
         {0, 0, 300, 200}},
        {"mode 4 callback rewrites", 4, 4, 1.0f, {10, 10}, {300, 200}, {}, Shifted, {7, 0, 300, 200}},
        {"mode 0 stretches", 0, 0, 2.0f, {10, 10}, {300, 200}, {}, nullptr, {0, 0, 300, 200}},
        {"no content side: aspect modes stretch",
         2,
         2,
         1.0f,
         {0, 10},
         {300, 200},
         {},
         nullptr,
         {0, 0, 300, 200}},
        {"scale NaN stays defined", 1, 1, std::nanf(""), {10, 10}, {300, 200}, {}, nullptr, {150, 100, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case keeps one case's scroll offset or callback out of the next.
        TestObject o;
        o.SetFitMode(c.fits, c.not_);
        o.SetScale(c.scale);
        o.SetScrollOffset(c.scroll.x, c.scroll.y);
        o.SetLayoutCallback(c.callback, nullptr);
        o.SetViewRect({0, 0, c.view.width, c.view.height});
        CorvaneSize view;
        CorvaneRect source, dest;
        ASSERT_TRUE(o.CalcDrawRects(c.content, &view, &source, &dest));
        EXPECT_EQ(view, c.view);
        // The source is the whole content in each case. Scrolling and cropping show up in the
        // destination alone, which may start left of the view or reach beyond it.
        EXPECT_EQ(source, (CorvaneRect{0, 0, c.content.width, c.content.height}));
        EXPECT_EQ(dest, c.expect);
    }
}

TEST(render_object_layout, quarter_turns_lay_out_the_turned_content_and_empty_views_refuse) {
    TestObject o;
    o.SetFitMode(2, 2);
    for (uint32_t rotation : {1u, 3u}) {
        CorvaneRect source, dest;
        // The turned content measures 50 × 100 and the height limits it: 200 / 100 = 2 gives 100 ×
        // 200, centred at x = (300 − 100) / 2. The source rectangle comes back unturned and keeps
        // its origin.
        o.CalcRotatedLayout(rotation, {2, 4, 100, 50}, {0, 0, 300, 200}, &source, &dest);
        EXPECT_EQ(source, (CorvaneRect{2, 4, 100, 50}));
        EXPECT_EQ(dest, (CorvaneRect{100, 0, 100, 200}));  // 50 × 100 standing in 300 × 200
    }
    CorvaneRect source, dest;
    // A half turn leaves the sides as they are: 100 × 50 is limited by the width, tripled to 300 ×
    // 150, and centred at y = 25.
    o.CalcRotatedLayout(2, {0, 0, 100, 50}, {0, 0, 300, 200}, &source, &dest);
    EXPECT_EQ(dest, (CorvaneRect{0, 25, 300, 150}));

    CorvaneSize view;
    // With no width there is nothing to lay out, so the call returns false and its output must not
    // be used.
    o.SetViewRect({0, 0, 0, 200});
    EXPECT_FALSE(o.CalcDrawRects({10, 10}, &view, &source, &dest));
}

TEST(render_object_placement, overlay_edges_and_cursor_mapping) {
    const CorvaneRect view{10, 20, 300, 200};  // inclusive right 309, bottom 219
    struct Case {
        uint32_t flags;
        int32_t l, t, r, b;
        CorvaneRect expect;
    };
    // Both edges are inclusive, hence the added 1: left 10 + 5 = 15 and width 54 − 5 + 1 = 50. A
    // flagged edge counts back from the far side: 309 − 49 = 260 and 219 − 19 = 200. Mirrored, the
    // left stays the starting edge at 60 and the width is negative: columns 51-60 give −10.
    const Case cases[] = {
        {0, 5, 6, 54, 25, {15, 26, 50, 20}},
        {0b0101, 49, 19, 299, 199, {260, 200, 50, 20}},  // left and top from the right and bottom
        {0b1111, 49, 19, 0, 0, {260, 200, 50, 20}},
        {0, 50, 0, 41, 9, {60, 20, -10, 10}},  // right left of left: mirrored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        RenderOverlayDesc d;
        d.flags = c.flags, d.left = c.l, d.top = c.t, d.right = c.r, d.bottom = c.b;
        CorvaneRect out;
        CalcOverlayRect(view, d, &out);
        EXPECT_EQ(out, c.expect);
    }

    // The output is filled with ones first, so that an untouched rectangle cannot pass for a
    // computed one.
    CorvaneRect out{1, 1, 1, 1};
    // The axes scale apart: 300 / 100 = 3 across and 100 / 50 = 2 down, so x 10 and width 33
    // become 30 and 99, and y 10 and height 7 become 20 and 14.
    MapCursorRect({100, 50}, {10, 10, 33, 7}, {300, 100}, &out);
    EXPECT_EQ(out, (CorvaneRect{30, 20, 99, 14}));
    // The cursor space is what the mapping divides by, so a zero or negative side must give an
    // empty rectangle instead of a division.
    for (CorvaneSize space : {CorvaneSize{0, 50}, CorvaneSize{100, 0}, CorvaneSize{-1, 50}}) {
        out = {1, 1, 1, 1};
        MapCursorRect(space, {10, 10, 33, 7}, {300, 100}, &out);
        EXPECT_EQ(out, (CorvaneRect{}));
    }
}

TEST(render_object_dirty_region, keeps_one_rectangle_until_it_must_become_a_region) {
    CDirtyRegion d;
    d.SetBounds({0, 0, 100, 80});
    // The count starts at a value that cannot be right, so reading 0 proves the call wrote it.
    // With nothing pending the returned pointer is null and must not be read.
    uint32_t n = 9;
    EXPECT_EQ(d.GetRects(&n, nullptr), nullptr);
    EXPECT_EQ(n, 0u);

    const CorvaneRect first{10, 10, 40, 30};
    d.AddRects(&first, 1);
    // Neither of the next two rectangles changes anything: one lies inside the pending rectangle,
    // the other starts at 200 and is wholly outside the 100 × 80 bounds.
    const CorvaneRect inside{20, 20, 5, 5};
    d.AddRects(&inside, 1);
    const CorvaneRect outside{200, 200, 5, 5};
    d.AddRects(&outside, 1);
    CorvaneEdges bounding;
    const CorvaneRect* r = d.GetRects(&n, &bounding);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(r[0], first);
    EXPECT_FALSE(d.HasRegion());

    const CorvaneRect larger{5, 5, 60, 40};  // holds the pending one: replaces it
    // The new rectangle spans 5-65 by 5-45 and so contains 10-50 by 10-40. Replacing the old one
    // avoids building a region.
    d.AddRects(&larger, 1);
    r = d.GetRects(&n, nullptr);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(r[0], larger);

    const CorvaneRect disjoint{90, 70, 20, 20};  // cut to the bounds: 10 × 10
    d.AddRects(&disjoint, 1);
    // Neither rectangle holds the other, so one rectangle can no longer describe the change
    // without covering clean pixels. The list now comes from a region.
    EXPECT_TRUE(d.HasRegion());
    r = d.GetRects(&n, &bounding);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(r[0], larger);
    EXPECT_EQ(r[1], (CorvaneRect{90, 70, 10, 10}));
    // The bounding box is given as edges with right and bottom exclusive: 90 + 10 = 100 and 70 +
    // 10 = 80.
    EXPECT_EQ(bounding, (CorvaneEdges{5, 5, 100, 80}));

    // Overlapping rectangles come back disjoint, covering the union.
    const CorvaneRect more[] = {{0, 0, 10, 10}, {5, 5, 10, 10}};
    d.AddRects(more, 2);
    r = d.GetRects(&n, nullptr);
    // How a region splits its area into rectangles is left open, so the test sums areas instead of
    // checking a list. An overlap would count twice and spoil the sum.
    int64_t area = 0;
    for (uint32_t i = 0; i < n; ++i)
        area += int64_t(r[i].width) * r[i].height;
    // 60 × 40 and 10 × 10 before; of the new pair only (0, 0)-(10, 10) less its corner inside
    // `larger` adds: 100 − 25.
    EXPECT_EQ(area, 2400 + 100 + 75);
    d.Clear();
    EXPECT_EQ(d.GetRects(&n, nullptr), nullptr);
    EXPECT_FALSE(d.HasRegion());

    // Another bounds clears; the same keeps.
    d.AddRects(&first, 1);
    // Setting the same bounds again must not lose what is pending, since a caller may do so before
    // each frame. Other bounds make the old coordinates meaningless.
    d.SetBounds({0, 0, 100, 80});
    EXPECT_NE(d.GetRects(&n, nullptr), nullptr);
    d.SetBounds({0, 0, 50, 80});
    EXPECT_EQ(d.GetRects(&n, nullptr), nullptr);
}

TEST(render_object_records, overlay_and_cursor_identities_keep_or_drop_cached_objects) {
    TestObject o;
    // The two image pointers are made-up addresses that tell one image from another. They must
    // never be dereferenced, so the base has to compare images by pointer alone.
    os::gdi::bitmap* a = reinterpret_cast<os::gdi::bitmap*>(0x1000);
    os::gdi::bitmap* b = reinterpret_cast<os::gdi::bitmap*>(0x2000);
    RenderOverlayDesc d;
    d.image = a;
    o.SetOverlay(3, d);
    o.SetOverlay(-1, d);
    EXPECT_EQ(o.overlayReleases, 0);
    EXPECT_EQ(o.Overlays().begin()->first, -1);  // key order is drawing order
    // The map is handed out read-only, so the cast plants a cached object the way a drawing class
    // would, to see later whether it survives.
    const_cast<RenderOverlayEntry&>(o.Overlays().at(3)).cached = std::make_unique<RenderDeviceObjects>();

    d.left = 40;  // same image: moved, objects kept
    o.SetOverlay(3, d);
    EXPECT_EQ(o.overlayReleases, 0);
    EXPECT_NE(o.Overlays().at(3).cached, nullptr);
    EXPECT_EQ(o.Overlays().at(3).desc.left, 40);

    d.image = b;  // another image: released first
    o.SetOverlay(3, d);
    EXPECT_EQ(o.overlayReleases, 1);
    EXPECT_EQ(o.Overlays().at(3).cached, nullptr);
    EXPECT_EQ(o.Overlays().at(3).desc.image, b);

    // Removing a key that is not there does nothing, not even a release.
    o.RemoveOverlay(99);
    EXPECT_EQ(o.overlayReleases, 1);
    // The release hook is called although this entry's `cached` is already null, so an
    // implementation of the hook must cope with an entry that holds nothing.
    o.RemoveOverlay(3);
    EXPECT_EQ(o.overlayReleases, 2);
    EXPECT_EQ(o.Overlays().size(), 1u);
    // With false the entries stay in place, so the overlays can be drawn again later; with true
    // the entries go as well.
    o.ReleaseOverlays(false);
    EXPECT_EQ(o.Overlays().size(), 1u);
    o.ReleaseOverlays(true);
    EXPECT_TRUE(o.Overlays().empty());

    RenderCursorDesc c;
    c.identity = 1, c.width = 8;
    o.SetCursor(c, {1, 2, 3, 4});
    const_cast<RenderCursor*>(o.Cursor())->cached = std::make_unique<RenderDeviceObjects>();
    // The identity alone decides whether a cursor is new. The changed width is ignored and the
    // stored one stays 8, so a caller with a new shape must also give a new identity.
    c.width = 16;  // same identity: only the rectangle changes
    o.SetCursor(c, {5, 6, 7, 8});
    EXPECT_EQ(o.cursorReleases, 0);
    EXPECT_EQ(o.Cursor()->desc.width, 8);
    EXPECT_EQ(o.Cursor()->rect, (CorvaneRect{5, 6, 7, 8}));
    // A new identity releases the old cursor's objects first, and then the whole description is
    // taken over, including the width of 16.
    c.identity = 2;
    o.SetCursor(c, {5, 6, 7, 8});
    EXPECT_EQ(o.cursorReleases, 1);
    EXPECT_EQ(o.Cursor()->desc.width, 16);
    o.ClearCursor();
    EXPECT_EQ(o.cursorReleases, 2);
    EXPECT_EQ(o.Cursor(), nullptr);

    CorvaneSize surface;
    // The base has no drawing surface of its own, and −1 × −1 says so without being mistaken for
    // an empty one.
    o.GetSurfaceSize(&surface);
    EXPECT_EQ(surface, (CorvaneSize{-1, -1}));
    EXPECT_EQ(o.IsHardwareDraw(), 0);
}

// ---- conversions beside libyuv -------------------------------------------------------------

constexpr int32_t kW = 64, kH = 48;

// Both matrices are BT.601. They differ in range: the first expects limited-range samples, the
// second full-range ones. Mixing them up would shift colours far beyond the tolerance used below.
const libyuv::YuvConstants* Matrix(bool limited) {
    return limited ? &libyuv::kYuvI601Constants : &libyuv::kYuvJPEGConstants;
}

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> v(n);
    for (auto& s : v)
        s = uint8_t(random());
    return v;
}

// A frame of `format` (kW × kH, top-down) and libyuv's 32-bit picture of it.
struct Frame {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> argb = std::vector<uint8_t>(size_t(kW) * kH * 4);
};

// Each case builds the frame's bytes and the reference from the same samples, but the reference
// comes from libyuv alone. An error in the converter therefore cannot hide in both.
Frame MakeFrame(uint32_t format, bool limited) {
    Frame f;
    const size_t luma = size_t(kW) * kH;
    const libyuv::YuvConstants* m = Matrix(limited);
    uint8_t* out = f.argb.data();
    const int32_t os = kW * 4;
    // The chroma vectors are as large as the luma because 4:4:4 uses them whole; 4:2:0 takes the
    // first quarter of each and NV12 half of one. The seeds are set apart so that no two planes
    // are alike and a swap shows.
    const auto y = Random(luma, format), u = Random(luma, format + 100), v = Random(luma, format + 200);
    switch (format) {
        case RenderPixelFormat_RGB32:
            f.bytes = Random(luma * 4, 1);
            // The fourth byte is set to opaque because the frame also serves as its own reference
            // picture.
            for (size_t i = 0; i < luma; ++i)
                f.bytes[i * 4 + 3] = 0xFF;
            f.argb = f.bytes;
            break;
        case RenderPixelFormat_RGB24:
            f.bytes = Random(luma * 3, 2);
            libyuv::RGB24ToARGB(f.bytes.data(), kW * 3, out, os, kW, kH);
            break;
        case RenderPixelFormat_I420:
        case RenderPixelFormat_YV12: {
            // Only the stored order of the chroma planes changes. The libyuv call still gets `u`
            // as U and `v` as V, so a converter that forgot to swap them for YV12 would give wrong
            // colours.
            const bool yv12 = format == RenderPixelFormat_YV12;
            f.bytes.assign(y.begin(), y.end());
            f.bytes.insert(f.bytes.end(), (yv12 ? v : u).begin(), (yv12 ? v : u).begin() + luma / 4);
            f.bytes.insert(f.bytes.end(), (yv12 ? u : v).begin(), (yv12 ? u : v).begin() + luma / 4);
            libyuv::I420ToARGBMatrix(y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, out, os, m, kW, kH);
            break;
        }
        case RenderPixelFormat_YUY2:
        case RenderPixelFormat_UYVY: {
            f.bytes = Random(luma * 2, format);
            // Row pairs share their chroma, as pictures made from 4:2:0 do: the converter takes
            // one chroma row per pair (the mean of the two).
            const size_t chroma = format == RenderPixelFormat_YUY2 ? 1 : 0;
            for (size_t r = 1; r < size_t(kH); r += 2)
                for (size_t b = chroma; b < size_t(kW) * 2; b += 2)
                    f.bytes[r * kW * 2 + b] = f.bytes[(r - 1) * kW * 2 + b];
            // The chroma planes of 4:2:2 are half as wide but full height, so each holds half as
            // many samples as the luma plane.
            std::vector<uint8_t> py(luma), pu(luma / 2), pv(luma / 2);
            if (format == RenderPixelFormat_YUY2)
                libyuv::YUY2ToI422(f.bytes.data(), kW * 2, py.data(), kW, pu.data(), kW / 2, pv.data(),
                                   kW / 2, kW, kH);
            else
                libyuv::UYVYToI422(f.bytes.data(), kW * 2, py.data(), kW, pu.data(), kW / 2, pv.data(),
                                   kW / 2, kW, kH);
            libyuv::I422ToARGBMatrix(py.data(), kW, pu.data(), kW / 2, pv.data(), kW / 2, out, os, m, kW, kH);
            break;
        }
        case RenderPixelFormat_NV12:
            f.bytes.assign(y.begin(), y.end());
            // One random vector serves as the interleaved plane: 32 pairs fill 64 bytes a row over
            // 24 rows, so its stride equals the luma stride.
            f.bytes.insert(f.bytes.end(), u.begin(), u.begin() + luma / 2);
            libyuv::NV12ToARGBMatrix(y.data(), kW, f.bytes.data() + luma, kW, out, os, m, kW, kH);
            break;
        case RenderPixelFormat_I444:
            f.bytes.assign(y.begin(), y.end());
            f.bytes.insert(f.bytes.end(), u.begin(), u.end());
            f.bytes.insert(f.bytes.end(), v.begin(), v.end());
            libyuv::I444ToARGBMatrix(y.data(), kW, u.data(), kW, v.data(), kW, out, os, m, kW, kH);
            break;
    }
    return f;
}

// Worst difference of the colour bytes between `got` (w × h at `stride`) and the
// reference's part at (x, y).
int MaxDiff32(const uint8_t* got, int32_t stride, const std::vector<uint8_t>& ref, int32_t x, int32_t y,
              int32_t w, int32_t h) {
    int worst = 0;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w * 4; ++c) {
            // The fourth byte carries no colour and is left out of the comparison.
            if (c % 4 == 3) continue;
            // `got` starts at its own first pixel while the reference is a full kW-wide picture,
            // so only the reference is offset by (x, y).
            const int d = std::abs(int(got[ptrdiff_t(r) * stride + c]) -
                                   int(ref[size_t(y + r) * kW * 4 + size_t(x) * 4 + c]));
            worst = std::max(worst, d);
        }
    return worst;
}

TEST(render_object_conversion, every_frame_format_converts_a_rectangle_like_libyuv) {
    CPixelConverter converter;
    TestObject o(&converter);
    // The origin is off zero on both axes, so a conversion that ignored it would read the wrong
    // part. It is also even, so it falls on a chroma sample.
    const CorvaneRect rect{6, 4, 30, 20};
    for (uint32_t format : {0u, 1u, 4u, 5u, 6u, 7u, 8u, 13u})
        for (bool limited : {false, true})
            for (bool bottomUp : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "format " << format << " limited " << limited << " bottom-up " << bottomUp);
                Frame f = MakeFrame(format, limited);
                if (bottomUp) {  // rows stored last first, plane by plane
                    // Planes are turned over one at a time, using their own offset, stride and row
                    // count. Reversing the buffer as a whole would also swap the planes' places.
                    DrawPictureLayout l;
                    ASSERT_TRUE(GetRenderFrameLayout(format, kW, kH, &l));
                    std::vector<uint8_t> flipped(f.bytes.size());
                    for (uint32_t p = 0; p < l.planes; ++p)
                        for (size_t r = 0; r < l.rows[p]; ++r)
                            std::copy_n(f.bytes.data() + l.offset[p] + r * l.stride[p], l.stride[p],
                                        flipped.data() + l.offset[p] + (l.rows[p] - 1 - r) * l.stride[p]);
                    f.bytes = flipped;
                }
                RenderFrameDesc d;
                // In this description a colour range of 1 stands for limited and 0 for full,
                // matching the matrix the reference was made with.
                d.data = f.bytes.data(), d.format = format, d.colorRange = limited ? 1 : 0;
                d.width = kW, d.height = kH, d.bottomUp = bottomUp, d.valid = {0, 0, kW, kH};
                std::vector<uint8_t> out(size_t(rect.width) * rect.height * 4);
                // The flag starts as true, so the conversion passes only if it clears the flag
                // itself.
                bool fault = true;
                o.ConvertToRgb32(d, rect, rect.width, rect.height, out.data(), rect.width * 4, &fault);
                ASSERT_FALSE(fault);
                // The reference is the upright picture for bottom-up frames too: the rectangle is
                // always counted from the top of the picture, whatever the storage order. The
                // tolerance of 2 allows for different rounding.
                EXPECT_LE(
                    MaxDiff32(out.data(), rect.width * 4, f.argb, rect.x, rect.y, rect.width, rect.height),
                    2);
            }
}

// Packed 4:2:2 rows of a pair with chroma of their own: each pair takes the rounded-up mean.
TEST(render_object_conversion, packed_422_row_pairs_take_their_mean_chroma) {
    CPixelConverter converter;
    TestObject o(&converter);
    const size_t luma = size_t(kW) * kH;
    const std::vector<uint8_t> packed = Random(luma * 2, 77);
    std::vector<uint8_t> y(luma), u(luma / 4), v(luma / 4), argb(luma * 4);
    for (size_t r = 0; r < size_t(kH); ++r)
        for (size_t c = 0; c < size_t(kW) / 2; ++c) {
            // Four bytes hold two pixels: Y, U, Y, V. Both luma samples keep their place, and one
            // chroma pair is worked out per two rows.
            const uint8_t* q = &packed[r * kW * 2 + c * 4];
            y[r * kW + 2 * c] = q[0], y[r * kW + 2 * c + 1] = q[2];
            // The chroma is written at the lower row of a pair, once the row above can be read.
            // Adding 1 before the shift rounds halves up: 10 and 13 give 24 >> 1 = 12.
            if (r % 2 == 1) {
                const uint8_t* above = q - kW * 2;
                u[(r / 2) * (kW / 2) + c] = uint8_t((q[1] + above[1] + 1) >> 1);
                v[(r / 2) * (kW / 2) + c] = uint8_t((q[3] + above[3] + 1) >> 1);
            }
        }
    // Once the chroma is averaged the picture is plain 4:2:0, so libyuv's I420 conversion can
    // stand as the reference.
    libyuv::I420ToARGBMatrix(y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, argb.data(), kW * 4,
                             &libyuv::kYuvJPEGConstants, kW, kH);
    RenderFrameDesc d;
    d.data = packed.data(), d.format = RenderPixelFormat_YUY2, d.colorRange = 0;
    d.width = kW, d.height = kH, d.valid = {0, 0, kW, kH};
    std::vector<uint8_t> out(luma * 4);
    bool fault = true;
    o.ConvertToRgb32(d, {0, 0, kW, kH}, kW, kH, out.data(), kW * 4, &fault);
    ASSERT_FALSE(fault);
    EXPECT_LE(MaxDiff32(out.data(), kW * 4, argb, 0, 0, kW, kH), 2);
}

TEST(render_object_conversion, unreadable_frames_and_missing_conversions_fault) {
    CPixelConverter converter;
    TestObject o(&converter);
    Frame f = MakeFrame(RenderPixelFormat_I420, false);
    RenderFrameDesc d;
    d.data = f.bytes.data(), d.format = RenderPixelFormat_I420, d.width = kW, d.height = kH,
    d.valid = {0, 0, kW, kH};
    std::vector<uint8_t> out(size_t(kW) * kH * 4);
    bool fault = false;
    // A negative origin is refused even though part of that rectangle overlaps the picture, and an
    // origin at kW leaves no column inside.
    for (CorvaneRect bad : {CorvaneRect{-2, 0, 4, 4}, CorvaneRect{kW, 0, 4, 4}}) {
        o.ConvertToRgb32(d, bad, 4, 4, out.data(), kW * 4, &fault);
        EXPECT_TRUE(fault);
    }
    RenderFrameDesc unknown = d;
    unknown.format = 3;
    o.ConvertToRgb32(unknown, {0, 0, 4, 4}, 4, 4, out.data(), kW * 4, &fault);
    EXPECT_TRUE(fault);
    RenderFrameDesc outside = d;
    // The valid rectangle starts at 8 and is 64 wide, so it would end at 72 in a 64-wide frame.
    // The whole frame counts as unreadable, even for a part that lies inside it.
    outside.valid = {8, 0, kW, kH};
    o.ConvertToRgb32(outside, {0, 0, 4, 4}, 4, 4, out.data(), kW * 4, &fault);
    EXPECT_TRUE(fault);
    TestObject noConverter;
    noConverter.ConvertToRgb32(d, {0, 0, 4, 4}, 4, 4, out.data(), kW * 4, &fault);
    EXPECT_TRUE(fault);
    // A rectangle reaching past the picture converts the part inside it.
    o.ConvertToRgb32(d, {kW - 4, 0, 8, 4}, 8, 4, out.data(), kW * 4, &fault);
    EXPECT_FALSE(fault);
    EXPECT_LE(MaxDiff32(out.data(), kW * 4, f.argb, kW - 4, 0, 4, 4), 2);
    // NV12 has no packed 4:2:2 conversion: nothing converted, nothing failed.
    Frame nv12 = MakeFrame(RenderPixelFormat_NV12, false);
    RenderFrameDesc n = d;
    n.data = nv12.bytes.data(), n.format = RenderPixelFormat_NV12;
    o.ConvertToYuy2(n, {0, 0, 4, 4}, 4, 4, out.data(), kW * 2, &fault);
    EXPECT_FALSE(fault);
}

// The converter's 22 operations against libyuv on one picture: RGB depths from libyuv's
// 32-bit result (24-bit, 1-5-5-5 and 5-6-5 as libyuv packs them), packed 4:2:2 exactly.
TEST(pixel_converter, every_operation_agrees_with_libyuv) {
    CPixelConverter c;
    using Op =
        void (IPixelConverter::*)(bool, const PlanarPicture&, uint8_t*, int32_t, int32_t, int32_t, bool*);
    struct Layout {
        uint32_t format;
        // The order is 32-bit, 24-bit, 5-5-5, 5-6-5, and the calls below pick by index, so a new
        // row must keep it. Five layouts times four depths make 20 operations; the two packed
        // 4:2:2 ones follow at the end.
        Op ops[4];
    };
    const Layout layouts[] = {
        {RenderPixelFormat_I444,
         {&IPixelConverter::ConvertI444ToRgb32, &IPixelConverter::ConvertI444ToRgb24,
          &IPixelConverter::ConvertI444ToRgb555, &IPixelConverter::ConvertI444ToRgb565}},
        {RenderPixelFormat_I420,
         {&IPixelConverter::ConvertI420ToRgb32, &IPixelConverter::ConvertI420ToRgb24,
          &IPixelConverter::ConvertI420ToRgb555, &IPixelConverter::ConvertI420ToRgb565}},
        {RenderPixelFormat_YUY2,
         {&IPixelConverter::ConvertYuy2ToRgb32, &IPixelConverter::ConvertYuy2ToRgb24,
          &IPixelConverter::ConvertYuy2ToRgb555, &IPixelConverter::ConvertYuy2ToRgb565}},
        {RenderPixelFormat_UYVY,
         {&IPixelConverter::ConvertUyvyToRgb32, &IPixelConverter::ConvertUyvyToRgb24,
          &IPixelConverter::ConvertUyvyToRgb555, &IPixelConverter::ConvertUyvyToRgb565}},
        {RenderPixelFormat_NV12,
         {&IPixelConverter::ConvertNv12ToRgb32, &IPixelConverter::ConvertNv12ToRgb24,
          &IPixelConverter::ConvertNv12ToRgb555, &IPixelConverter::ConvertNv12ToRgb565}},
    };
    const size_t pixels = size_t(kW) * kH;
    for (const Layout& l : layouts)
        for (bool limited : {false, true}) {
            SCOPED_TRACE(testing::Message() << "format " << l.format << " limited " << limited);
            const Frame f = MakeFrame(l.format, limited);
            DrawPictureLayout layout;
            ASSERT_TRUE(GetRenderFrameLayout(l.format, kW, kH, &layout));
            PlanarPicture src;
            for (uint32_t p = 0; p < layout.planes; ++p)
                src.plane[p] = f.bytes.data() + layout.offset[p], src.stride[p] = int32_t(layout.stride[p]);
            // The smaller depths are packed from the 32-bit reference, so their references share
            // its colour arithmetic and differ just in how the result is stored.
            std::vector<uint8_t> ref24(pixels * 3), ref555(pixels * 2), ref565(pixels * 2);
            libyuv::ARGBToRGB24(f.argb.data(), kW * 4, ref24.data(), kW * 3, kW, kH);
            libyuv::ARGBToARGB1555(f.argb.data(), kW * 4, ref555.data(), kW * 2, kW, kH);
            libyuv::ARGBToRGB565(f.argb.data(), kW * 4, ref565.data(), kW * 2, kW, kH);

            // The buffer is sized for the widest depth and reused for the narrower ones, which
            // fill just its start.
            std::vector<uint8_t> out(pixels * 4);
            bool fault = true;
            (c.*l.ops[0])(limited, src, out.data(), kW * 4, kW, kH, &fault);
            ASSERT_FALSE(fault);
            EXPECT_LE(MaxDiff32(out.data(), kW * 4, f.argb, 0, 0, kW, kH), 2);
            for (size_t i = 0; i < pixels; ++i)
                EXPECT_EQ(out[i * 4 + 3], 0xFF);

            (c.*l.ops[1])(limited, src, out.data(), kW * 3, kW, kH, &fault);
            ASSERT_FALSE(fault);
            int worst = 0;
            for (size_t i = 0; i < pixels * 3; ++i)
                worst = std::max(worst, std::abs(int(out[i]) - int(ref24[i])));
            EXPECT_LE(worst, 2);

            for (int depth : {555, 565}) {
                (c.*l.ops[depth == 555 ? 2 : 3])(limited, src, out.data(), kW * 2, kW, kH, &fault);
                ASSERT_FALSE(fault);
                const std::vector<uint8_t>& ref = depth == 555 ? ref555 : ref565;
                // Blue takes the low 5 bits in both formats and green starts at bit 5. The sixth
                // green bit of 5-6-5 moves red from bit 10 to bit 11.
                const int greenBits = depth == 555 ? 5 : 6, redShift = depth == 555 ? 10 : 11;
                int fieldWorst = 0;
                for (size_t i = 0; i < pixels; ++i) {
                    const uint16_t a = uint16_t(out[i * 2] | out[i * 2 + 1] << 8);
                    const uint16_t b = uint16_t(ref[i * 2] | ref[i * 2 + 1] << 8);
                    // In 1-5-5-5 the top bit is alpha and must be set, as the pixels are opaque.
                    if (depth == 555) {
                        EXPECT_EQ(a & 0x8000, 0x8000);
                    }
                    // Fields are compared apart, since one step of red is 2048 in the raw 16-bit
                    // value of 5-6-5. A small 8-bit difference can cross one field step: 7 and 8
                    // shifted right by 3 give 0 and 1. That is why a difference of 1 is accepted.
                    const int fields[3][2] = {
                        {a & 31, b & 31},
                        {a >> 5 & ((1 << greenBits) - 1), b >> 5 & ((1 << greenBits) - 1)},
                        {a >> redShift & 31, b >> redShift & 31}};
                    for (const auto& fld : fields)
                        fieldWorst = std::max(fieldWorst, std::abs(fld[0] - fld[1]));
                }
                EXPECT_LE(fieldWorst, 1) << depth;
            }
        }

    // I420 to packed 4:2:2 is a rearrangement: exact.
    const Frame f = MakeFrame(RenderPixelFormat_I420, false);
    PlanarPicture src;
    // The planes follow each other without gaps: the first chroma plane begins after 3072 luma
    // bytes and the second after 3072 × 5 / 4 = 3840.
    src.plane[0] = f.bytes.data(), src.stride[0] = kW;
    src.plane[1] = f.bytes.data() + pixels, src.plane[2] = f.bytes.data() + pixels * 5 / 4;
    src.stride[1] = src.stride[2] = kW / 2;
    for (bool yuy2 : {true, false}) {
        std::vector<uint8_t> out(pixels * 2), ref(pixels * 2);
        bool fault = true;
        if (yuy2) {
            c.ConvertI420ToYuy2(src, out.data(), kW * 2, kW, kH, &fault);
            libyuv::I420ToYUY2(src.plane[0], kW, src.plane[1], kW / 2, src.plane[2], kW / 2, ref.data(),
                               kW * 2, kW, kH);
        } else {
            c.ConvertI420ToUyvy(src, out.data(), kW * 2, kW, kH, &fault);
            libyuv::I420ToUYVY(src.plane[0], kW, src.plane[1], kW / 2, src.plane[2], kW / 2, ref.data(),
                               kW * 2, kW, kH);
        }
        EXPECT_FALSE(fault);
        EXPECT_EQ(out, ref);
    }
}

// Odd sizes go through an even copy of the source: the result is libyuv's for a picture
// whose odd last column takes the chroma of the one before.
TEST(pixel_converter, odd_sizes_convert_whole) {
    CPixelConverter c;
    // Chroma sides are rounded up: (33 + 1) / 2 = 17 and (17 + 1) / 2 = 9.
    constexpr int32_t w = 33, h = 17, cw = 17, ch = 9;  // chroma as libyuv reads it
    const auto y = Random(size_t(w) * h, 5);
    auto u = Random(size_t(cw) * ch, 6), v = Random(size_t(cw) * ch, 7);
    // The last column, 16, takes column 15 and the last row, 8, takes row 7. Going upwards
    // matters: row 7 already has its last column replaced when it is copied, so the corner comes
    // out right too.
    for (int32_t r = 0; r < ch; ++r) {
        u[size_t(r) * cw + cw - 1] = u[size_t(r) * cw + cw - 2];
        v[size_t(r) * cw + cw - 1] = v[size_t(r) * cw + cw - 2];
        if (r == ch - 1)
            for (int32_t k = 0; k < cw; ++k)
                u[size_t(r) * cw + k] = u[size_t(r - 1) * cw + k],
                                   v[size_t(r) * cw + k] = v[size_t(r - 1) * cw + k];
    }
    std::vector<uint8_t> ref(size_t(w) * h * 4), out(size_t(w) * h * 4, 0);
    libyuv::I420ToARGBMatrix(y.data(), w, u.data(), cw, v.data(), cw, ref.data(), w * 4, Matrix(false), w, h);
    PlanarPicture src;
    src.plane[0] = y.data(), src.plane[1] = u.data(), src.plane[2] = v.data();
    src.stride[0] = w, src.stride[1] = src.stride[2] = cw;
    bool fault = true;
    c.ConvertI420ToRgb32(false, src, out.data(), w * 4, w, h, &fault);
    ASSERT_FALSE(fault);
    int worst = 0;
    for (size_t i = 0; i < out.size(); ++i)
        if (i % 4 != 3) worst = std::max(worst, std::abs(int(out[i]) - int(ref[i])));
    EXPECT_LE(worst, 2);

    // I444 with odd sides, bottom-up (negative strides).
    const auto u4 = Random(size_t(w) * h, 8), v4 = Random(size_t(w) * h, 9);
    // Each plane pointer starts at the last stored row, 33 × 16 = 528 bytes in, and the stride of
    // −33 walks back towards the first. The converter gets the same pointers and strides below.
    libyuv::I444ToARGBMatrix(y.data() + size_t(w) * (h - 1), -w, u4.data() + size_t(w) * (h - 1), -w,
                             v4.data() + size_t(w) * (h - 1), -w, ref.data(), w * 4, Matrix(true), w, h);
    src.plane[0] = y.data() + size_t(w) * (h - 1), src.plane[1] = u4.data() + size_t(w) * (h - 1);
    src.plane[2] = v4.data() + size_t(w) * (h - 1);
    src.stride[0] = src.stride[1] = src.stride[2] = -w;
    c.ConvertI444ToRgb32(true, src, out.data(), w * 4, w, h, &fault);
    ASSERT_FALSE(fault);
    worst = 0;
    for (size_t i = 0; i < out.size(); ++i)
        if (i % 4 != 3) worst = std::max(worst, std::abs(int(out[i]) - int(ref[i])));
    EXPECT_LE(worst, 2);

    // One column has no chroma pair to repeat.
    c.ConvertI420ToRgb32(false, src, out.data(), 4, 1, 2, &fault);
    EXPECT_TRUE(fault);
}

// A frame whose last column and row already repeat the ones before them as the odd-size
// rule says converts the same whole as through its odd view.
TEST(pixel_converter, odd_views_of_nv12_and_packed_layouts_match_their_even_frame) {
    using Op =
        void (IPixelConverter::*)(bool, const PlanarPicture&, uint8_t*, int32_t, int32_t, int32_t, bool*);
    const struct {
        uint32_t format;
        Op op;
    } cases[] = {
        {RenderPixelFormat_NV12, &IPixelConverter::ConvertNv12ToRgb32},
        {RenderPixelFormat_YUY2, &IPixelConverter::ConvertYuy2ToRgb32},
        {RenderPixelFormat_UYVY, &IPixelConverter::ConvertUyvyToRgb32},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "format " << k.format);
        Frame f = MakeFrame(k.format, false);
        uint8_t* b = f.bytes.data();
        // Overwrites the plane's last row with the one before it. It has to run after the columns
        // are changed, so that the copied row carries the new last column as well.
        const auto repeat_last_row = [](uint8_t* plane, int32_t stride, int32_t rows) {
            std::memcpy(plane + ptrdiff_t(rows - 1) * stride, plane + ptrdiff_t(rows - 2) * stride,
                        size_t(stride));
        };
        PlanarPicture src;
        src.plane[0] = b, src.stride[0] = k.format == RenderPixelFormat_NV12 ? kW : kW * 2;
        if (k.format == RenderPixelFormat_NV12) {
            uint8_t* uv = b + size_t(kW) * kH;
            for (int32_t r = 0; r < kH; ++r)
                b[size_t(r) * kW + kW - 1] = b[size_t(r) * kW + kW - 2];
            // Chroma is copied as a pair of two bytes, from 60-61 to 62-63. Copying a single byte
            // would mix U with V.
            for (int32_t r = 0; r < kH / 2; ++r)
                std::memcpy(uv + size_t(r) * kW + kW - 2, uv + size_t(r) * kW + kW - 4, 2);
            repeat_last_row(b, kW, kH);
            repeat_last_row(uv, kW, kH / 2);
            src.plane[1] = uv, src.stride[1] = kW;
        } else {
            // The last pair: the pair before's chroma, both lumas the odd pixel's.
            const int luma0 = k.format == RenderPixelFormat_YUY2 ? 0 : 1;
            for (int32_t r = 0; r < kH; ++r) {
                // This is the last group of four bytes, pixels 62 and 63. In the 63-wide view
                // pixel 62 is the odd one without a partner.
                uint8_t* last = b + size_t(r) * kW * 2 + (kW - 2) * 2;
                // The odd pixel's luma must be saved first, because the copy of the group before
                // overwrites all four bytes.
                const uint8_t odd = last[luma0];
                std::memcpy(last, last - 4, 4);
                last[luma0] = last[luma0 + 2] = odd;
            }
            repeat_last_row(b, kW * 2, kH);
        }
        CPixelConverter c;
        std::vector<uint8_t> even(size_t(kW) * kH * 4), odd(even.size(), 0);
        bool fault = true;
        (c.*k.op)(false, src, even.data(), kW * 4, kW, kH, &fault);
        ASSERT_FALSE(fault);
        (c.*k.op)(false, src, odd.data(), kW * 4, kW - 1, kH - 1, &fault);
        ASSERT_FALSE(fault);
        // Both results use the full stride of kW × 4, but the odd view fills 63 pixels a row, so
        // 252 bytes are compared. The match is exact because the same converter works on the same
        // values both times.
        for (int32_t r = 0; r < kH - 1; ++r)
            ASSERT_EQ(0, std::memcmp(odd.data() + size_t(r) * kW * 4, even.data() + size_t(r) * kW * 4,
                                     size_t(kW - 1) * 4))
                << "row " << r;
    }
}

TEST(render_object_conversion, frame_bitmap_holds_the_valid_rectangle_and_the_cursor) {
    CPixelConverter converter;
    TestObject o(&converter);
    Frame f = MakeFrame(RenderPixelFormat_I420, false);
    RenderFrameDesc d;
    d.data = f.bytes.data(), d.format = RenderPixelFormat_I420, d.width = kW, d.height = kH;
    d.valid = {3, 5, 21, 13};  // odd origin and size: converted aligned, copied from inside
    std::unique_ptr<os::gdi::bitmap> b = o.CreateFrameBitmap(d, nullptr, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->width(), 21);
    // The positive height marks the bitmap as bottom-up, so the pixels are read through the
    // top-down copy before they are compared with the reference.
    EXPECT_EQ(b->height(), 13);  // bottom-up
    std::vector<uint8_t> top(size_t(21) * 13 * 4);
    b->read_top_down_32(top.data());
    EXPECT_LE(MaxDiff32(top.data(), 21 * 4, f.argb, 3, 5, 21, 13), 2);

    // A 2 × 2 cursor, opaque white, at (4, 6)-(8, 10) scaled up.
    const uint8_t andBits[4] = {0, 0, 0, 0};
    const uint8_t xorBits[4] = {0xC0, 0, 0xC0, 0};
    RenderCursorDesc c;
    c.width = 2, c.height = 2, c.planesAndBits = 1 | 1 << 8, c.andBits = andBits, c.xorBits = xorBits;
    // The edges are exclusive on the right and bottom, so the cursor covers 4 × 4 pixels. They
    // count from the bitmap's corner, which is the valid rectangle's origin, and not from the
    // frame's.
    const CorvaneEdges at{4, 6, 8, 10};
    b = o.CreateFrameBitmap(d, &c, &at);
    ASSERT_NE(b, nullptr);
    b->read_top_down_32(top.data());
    for (int32_t yy = 0; yy < 13; ++yy)
        for (int32_t xx = 0; xx < 21; ++xx) {
            const uint8_t* p = top.data() + (size_t(yy) * 21 + size_t(xx)) * 4;
            const bool under = xx >= 4 && xx < 8 && yy >= 6 && yy < 10;
            if (under) {
                // The three colour bytes combined by AND give 0xFF only when each of them is 0xFF,
                // so one check covers the whole white pixel.
                EXPECT_EQ(p[0] & p[1] & p[2], 0xFF) << xx << "," << yy;
            }
        }
    RenderFrameDesc unreadable = d;
    // The rectangle keeps its x of 3 and would now end at 67 in a 64-wide frame. The result is
    // then a null bitmap, so callers have to test for it.
    unreadable.valid.width = kW;
    EXPECT_EQ(o.CreateFrameBitmap(unreadable, nullptr, nullptr), nullptr);
}

TEST(render_object_conversion, planar_copies_for_uploads) {
    Frame f = MakeFrame(RenderPixelFormat_YV12, false);
    RenderFrameDesc d;
    d.data = f.bytes.data(), d.format = RenderPixelFormat_YV12, d.width = kW, d.height = kH,
    d.valid = {0, 0, kW, kH};
    const size_t luma = size_t(kW) * kH;
    const uint8_t* y = f.bytes.data();
    const uint8_t* v = y + luma;  // YV12 keeps V first
    const uint8_t* u = v + luma / 4;
    // The targets hold exactly a 16 × 8 picture: 8 × 4 for each separate chroma plane, and 16 × 4
    // for the interleaved one.
    std::vector<uint8_t> oy(16 * 8), ou(8 * 4), ov(8 * 4), uv(16 * 4);
    PlanarTarget t;
    t.plane[0] = oy.data(), t.plane[1] = ou.data(), t.plane[2] = ov.data();
    t.stride[0] = 16, t.stride[1] = t.stride[2] = 8;
    bool fault = true;
    CopyFrameToI420Planes(d, {4, 2, 16, 8}, {16, 8}, t, &fault);
    ASSERT_FALSE(fault);
    EXPECT_EQ(oy[0], y[2 * kW + 4]);
    // The last target pixel (15, 7) comes from (4 + 15, 2 + 7), that is column 19 of row 9.
    EXPECT_EQ(oy[16 * 7 + 15], y[9 * kW + 19]);
    EXPECT_EQ(ou[0], u[1 * kW / 2 + 2]);
    // The chroma origin is half the luma one, (2, 1), so the last target sample (7, 3) comes from
    // column 9 of row 4.
    EXPECT_EQ(ov[8 * 3 + 7], v[4 * kW / 2 + 9]);

    // Plane 1 now takes interleaved pairs, so its stride doubles from 8 to 16. The luma target
    // stays as it was.
    t.plane[1] = uv.data(), t.stride[1] = 16;
    CopyFrameToNv12(d, {4, 2, 16, 8}, {16, 8}, t, &fault);
    ASSERT_FALSE(fault);
    // NV12 stores U before V in each pair, although the YV12 source keeps its V plane first, so
    // the copy has to pick the planes by meaning and not by position.
    EXPECT_EQ(uv[0], u[1 * kW / 2 + 2]);
    EXPECT_EQ(uv[1], v[1 * kW / 2 + 2]);
    // The valid rectangle is now two columns wider than the frame, which makes the frame
    // unreadable even though the requested part lies well inside it.
    d.valid = {0, 0, kW + 2, kH};
    CopyFrameToNv12(d, {4, 2, 16, 8}, {16, 8}, t, &fault);
    EXPECT_TRUE(fault);
}

}  // namespace
}  // namespace Corvane
