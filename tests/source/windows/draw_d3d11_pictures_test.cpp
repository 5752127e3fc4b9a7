// The Direct3D 11 draw pictures drawn into the context's back buffer and read back: every
// layout and range beside libyuv (the GDI back-end's references), exact RGB uploads,
// rotations and flips, the alpha rules, the two-pass scaler and the DCC upscaler beside the
// CPU references of their formulas, and pictures fed from shared textures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "draw_d3d11_support.h"
#include "os/gpu/shader_reference.h"
#include "yuv_test_pictures.h"

using namespace Corvane;
using namespace Corvane::test;
namespace ref = miravon::test::gpu;

namespace draw_d3d11_pictures_test {

// Draws pictures through the Direct3D 11 context, reads the frame back and compares it with a
// reference computed on the CPU or with a second picture. A typical test makes a context the size
// of the destination, makes a picture on it, uploads content, and hands DrawFrame a list of placed
// pictures in drawing order; Pixel and WorstDistance then judge the result. Content is uploaded
// before the frame that shows it, and one upload can serve many frames. The DCC test also replaces
// the shader monitor's clock, so that the fallback to plain scaling can be forced.
class draw_d3d11_pictures : public D3d11Test {};

// The largest channel difference (blue, green, red) over `part` of a w-wide BGRA picture,
// against `want` of the same width laid at `at`.
int WorstDistance(const std::vector<uint8_t>& got, int32_t gotWidth, const std::vector<uint8_t>& want,
                  int32_t wantWidth, CorvaneRect part, CorvanePoint at = {}) {
    // Alpha is left out of the comparison, and an empty part gives 0, the same as a perfect match,
    // so callers first check that a frame came back.
    int worst = 0;
    for (int32_t r = 0; r < part.height; ++r)
        for (int32_t c = 0; c < part.width; ++c)
            for (int k = 0; k < 3; ++k) {
                // The drawn frame is read from its own origin, while the reference is shifted by
                // both `part` and `at`. With `at` = (3,5), frame pixel (0,0) is held against
                // reference pixel (3,5).
                const int a = got[(size_t(r) * gotWidth + c) * 4 + k];
                const int b = want[(size_t(part.y + r + at.y) * wantWidth + size_t(part.x + c + at.x)) * 4 + k];
                worst = std::max(worst, std::abs(a - b));
            }
    return worst;
}

// Packs one pixel as 0xRRGGBB and drops alpha, so the bytes 0, 0, 255, 255 come out as 0xFF0000.
uint32_t Pixel(const std::vector<uint8_t>& bgra, int32_t width, int32_t x, int32_t y) {
    const uint8_t* p = &bgra[(size_t(y) * width + x) * 4];
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

TEST_F(draw_d3d11_pictures, every_yuv_layout_in_both_ranges_matches_libyuv) {
    const CorvaneRect part{3, 5, 41, 27};  // odd x and y: uploaded from the even row and column before
    // The back buffer is exactly as large as the part, so the picture is drawn 1:1 and no scaling
    // filter blurs the comparison with the reference.
    Held<CDrawCtx_D3d11> c = Make({0, 0, part.width, part.height});
    ASSERT_NE(c, nullptr);
    const uint32_t formats[] = {DrawPixelFormat_I420, DrawPixelFormat_YV12, DrawPixelFormat_YUY2, DrawPixelFormat_UYVY,
                                DrawPixelFormat_NV12, DrawPixelFormat_I444, DrawPixelFormat_I420A};
    for (uint32_t format : formats)
        for (uint32_t range : {uint32_t(DrawColorRange_Limited), uint32_t(DrawColorRange_Full)})
            for (uint32_t upload : {0u, 1u}) {
                SCOPED_TRACE(testing::Message() << "format " << format << " range " << range << " upload " << upload);
                std::vector<uint8_t> content, reference(size_t(kW) * kH * 4);
                // Unblended, I420A draws its colour as it stands.
                ASSERT_TRUE(build(format, range == DrawColorRange_Limited, &content, &reference, {true, false}));
                Held<IDrawPicture> p = Picture(c.get(), format, range, {kW, kH}, part, upload);
                ASSERT_NE(p, nullptr);
                ASSERT_NE(p->UpdateContent(content.data()), 0);
                // Source rectangles count from the picture's part, not from the full frame: this
                // one starts at (0,0) although the part begins at (3,5).
                const CorvaneRect whole{0, 0, part.width, part.height};
                const std::vector<uint8_t> got = DrawFrame(c.get(), {{p.get(), whole, whole}});
                // Must hold before the comparison, which indexes the frame without checking its
                // length.
                ASSERT_EQ(got.size(), size_t(part.width) * part.height * 4);
                // libyuv's limited-range coefficients are rounded to 6 bits: it lies up to 4
                // from the exact formula the shaders compute.
                EXPECT_LE(WorstDistance(got, part.width, reference, kW, whole, {part.x, part.y}),
                          range == DrawColorRange_Limited ? 4 : 3);
            }
}

TEST_F(draw_d3d11_pictures, limited_range_extremes_come_out_as_the_formula_says) {
    Held<CDrawCtx_D3d11> c = Make({0, 0, 4, 2});
    ASSERT_NE(c, nullptr);
    struct row {
        uint8_t y, u, v;
        uint32_t rgb;
    } rows[] = {{16, 128, 128, 0x010001}, {235, 128, 128, 0xFFFEFF}};
    for (const row& r : rows) {
        SCOPED_TRACE(int(r.y));
        // Eight luma bytes, then two chroma planes of two bytes each. One fill value serves both
        // planes because u and v are equal in the rows above; a row with different values would
        // need the planes filled apart.
        std::vector<uint8_t> content(4 * 2 + 2 * 2, r.u);
        std::fill(content.begin(), content.begin() + 8, r.y);
        Held<IDrawPicture> p = Picture(c.get(), DrawPixelFormat_I420, DrawColorRange_Limited, {4, 2}, {0, 0, 4, 2});
        ASSERT_NE(p->UpdateContent(content.data()), 0);
        const std::vector<uint8_t> got = DrawFrame(c.get(), {{p.get(), {0, 0, 4, 2}, {0, 0, 4, 2}}});
        ASSERT_FALSE(got.empty());
        const auto want = ref::yuv_to_rgb_limited(r.y, r.u, r.v);
        // Checked against the reference formula and, in the next line, against a literal, so a
        // mistake made in both the shader and the reference would still show.
        EXPECT_EQ(Pixel(got, 4, 1, 1), uint32_t(want[0]) << 16 | uint32_t(want[1]) << 8 | want[2]);
        EXPECT_EQ(Pixel(got, 4, 1, 1), r.rgb);
    }
}

TEST_F(draw_d3d11_pictures, rgb_layouts_upload_exactly_and_turn_and_mirror_exactly) {
    constexpr int32_t w = 12, h = 8;
    // Every pixel distinct: x in blue, y in green, a tag in red.
    std::vector<uint8_t> bgrx(size_t(w) * h * 4);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = &bgrx[(size_t(y) * w + x) * 4];
            // The factors keep each channel within a byte at 12 × 8: blue ends at 10 * 11 + 5 =
            // 115, green at 20 * 7 + 7 = 147, red at 7 * 11 + 1 = 78. A larger picture could wrap
            // and lose the distinct pixels. Alpha is 255 throughout, so the straight and
            // premultiplied layouts below can share these bytes.
            p[0] = uint8_t(10 * x + 5), p[1] = uint8_t(20 * y + 7), p[2] = uint8_t(x * y + 1), p[3] = 255;
        }
    // The same picture as 24-bit rows (padded to 4 bytes), top-down and bottom-up.
    const int32_t stride24 = (w * 24 + 31) / 32 * 4;
    std::vector<uint8_t> bgr(size_t(stride24) * h), bgrUp(size_t(stride24) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k) {
                bgr[size_t(y) * stride24 + x * 3 + k] = bgrx[(size_t(y) * w + x) * 4 + k];
                // Row 0 goes to the last row of the buffer, row 7 to the first.
                bgrUp[size_t(h - 1 - y) * stride24 + x * 3 + k] = bgrx[(size_t(y) * w + x) * 4 + k];
            }
    // Off the origin and not square, so a wrong offset or a forgotten swap of width and height in
    // a quarter turn shows up.
    const CorvaneRect source{1, 2, 7, 5};
    // What rotation `rot` (clockwise quarter turns) then the flips make of the source.
    auto expected = [&](uint32_t rot, bool vflip, bool hflip, int32_t dx, int32_t dy) {
        const int32_t sw = source.width, sh = source.height;
        const int32_t dw = rot % 2 ? sh : sw, dh = rot % 2 ? sw : sh;
        // The flips come after the turn when drawing, so going backwards they are undone first,
        // and in the turned size dw × dh.
        if (hflip) dx = dw - 1 - dx;
        if (vflip) dy = dh - 1 - dy;
        int32_t sx = dx, sy = dy;
        if (rot == 1) sx = dy, sy = sh - 1 - dx;
        if (rot == 2) sx = sw - 1 - dx, sy = sh - 1 - dy;
        if (rot == 3) sx = sw - 1 - dy, sy = dx;
        return Pixel(bgrx, w, source.x + sx, source.y + sy);
    };
    struct layout {
        uint32_t format;
        const std::vector<uint8_t>* content;
    } layouts[] = {{DrawPixelFormat_BGRX32, &bgrx},
                   {DrawPixelFormat_BGR24, &bgr},
                   {DrawPixelFormat_BGR24VFlip, &bgrUp},
                   {DrawPixelFormat_BGRA32, &bgrx},
                   {DrawPixelFormat_BGRA32Premul, &bgrx}};
    // Seven by seven holds the source both upright (7 × 5) and turned (5 × 7), so one context
    // serves all the cases.
    Held<CDrawCtx_D3d11> c = Make({0, 0, 7, 7});
    ASSERT_NE(c, nullptr);
    for (const layout& l : layouts)
        for (uint32_t upload : {0u, 1u}) {
            Held<IDrawPicture> p = Picture(c.get(), l.format, 0, {w, h}, source, upload);
            ASSERT_NE(p->UpdateContent(l.content->data()), 0);
            for (uint32_t rot = 0; rot < 4; ++rot)
                for (int flips = 0; flips < 4; ++flips) {
                    const bool vflip = flips & 1, hflip = flips & 2;
                    SCOPED_TRACE(testing::Message() << "format " << l.format << " upload " << upload << " rotation "
                                                    << rot << " vflip " << vflip << " hflip " << hflip);
                    const int32_t dw = rot % 2 ? source.height : source.width;
                    const int32_t dh = rot % 2 ? source.width : source.height;
                    Placed placed{p.get(), {0, 0, source.width, source.height}, {0, 0, dw, dh}, rot, vflip, hflip};
                    const std::vector<uint8_t> got = DrawFrame(c.get(), {placed});
                    ASSERT_FALSE(got.empty());
                    for (int32_t y = 0; y < dh; ++y)
                        for (int32_t x = 0; x < dw; ++x)
                            ASSERT_EQ(Pixel(got, 7, x, y), expected(rot, vflip, hflip, x, y)) << x << "," << y;
                }
        }
}

TEST_F(draw_d3d11_pictures, alpha_fades_rgb_by_its_blending_and_leaves_yuv_alone) {
    Held<CDrawCtx_D3d11> c = Make({0, 0, 8, 8});
    ASSERT_NE(c, nullptr);
    const std::vector<uint8_t> red = {0, 0, 255, 255};  // a 1 × 1 opaque red background
    Held<IDrawPicture> background = Picture(c.get(), DrawPixelFormat_BGRX32, 0, {1, 1}, {0, 0, 1, 1}, 0);
    ASSERT_NE(background->UpdateContent(red.data()), 0);
    // Alpha is 200 in the grey picture as well, since one value fills all four channels. The YUV
    // buffer is 64 luma bytes, set to 180 below, and 32 chroma bytes left at the neutral 128.
    std::vector<uint8_t> grey(8 * 8 * 4, 200), yuv(8 * 8 * 3 / 2, 128);
    std::fill(yuv.begin(), yuv.begin() + 64, 180);
    struct row {
        const char* name;
        uint32_t format;
        const std::vector<uint8_t>* content;
        uint8_t blend;
        uint32_t expect;
    } rows[] = {
        {"blended straight", DrawPixelFormat_BGRA32, &grey, 1, 0xFF0000},
        {"blended premultiplied", DrawPixelFormat_BGRA32Premul, &grey, 1, 0xFF0000},
        {"unblended", DrawPixelFormat_BGRA32, &grey, 0, 0x000000},
        {"BGRX ignores blending", DrawPixelFormat_BGRX32, &grey, 1, 0x000000},
        {"YUV", DrawPixelFormat_I420, &yuv, 1, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        Held<IDrawPicture> p = Picture(c.get(), r.format, DrawColorRange_Full, {8, 8}, {0, 0, 8, 8});
        ASSERT_NE(p->UpdateContent(r.content->data()), 0);
        // The 1 × 1 background is stretched over the whole target first, so a picture that leaves
        // the target alone shows as red.
        const std::vector<uint8_t> got = DrawFrame(
            c.get(), {{background.get(), {0, 0, 1, 1}, {0, 0, 8, 8}}, {p.get(), {0, 0, 8, 8}, {0, 0, 8, 8}, 0, 0, 0, 0, r.blend}});
        ASSERT_FALSE(got.empty());
        const auto full = ref::yuv_to_rgb_full(180, 128, 128);
        const uint32_t want = r.format == DrawPixelFormat_I420
                                  ? uint32_t(full[0]) << 16 | uint32_t(full[1]) << 8 | full[2]
                                  : r.expect;
        EXPECT_EQ(Pixel(got, 8, 3, 3), want);
    }
}

TEST_F(draw_d3d11_pictures, an_alpha_plane_blends_the_picture_over_the_target) {
    Held<CDrawCtx_D3d11> c = Make({0, 0, 8, 8});
    ASSERT_NE(c, nullptr);
    const std::vector<uint8_t> red = {0, 0, 255, 255};
    Held<IDrawPicture> background = Picture(c.get(), DrawPixelFormat_BGRX32, 0, {1, 1}, {0, 0, 1, 1});
    ASSERT_NE(background->UpdateContent(red.data()), 0);
    // Left half transparent, right half opaque; the colour is a white picture.
    std::vector<uint8_t> alpha(64);
    for (int i = 0; i < 64; ++i)
        alpha[i] = i % 8 < 4 ? 0 : 255;
    // The alpha plane follows the chroma: 64 luma and 32 chroma bytes make 96, then come 64 alpha
    // bytes, one for each pixel.
    std::vector<uint8_t> i420(96, 128), i420a(96 + 64);
    std::fill(i420.begin(), i420.begin() + 64, 255);
    std::copy(i420.begin(), i420.end(), i420a.begin());
    std::copy(alpha.begin(), alpha.end(), i420a.begin() + 96);

    IDrawPicture* made = nullptr;
    ASSERT_EQ(c->CreateAlphaMaskDrawPicture(DrawPixelFormat_I420, DrawColorRange_Full, {8, 8}, {0, 0, 8, 8}, 0, &made),
              CORVANE_OK);
    Held<IDrawPicture> masked(made);
    CTvnPtr<IDrawPicture_AlphaMask> mask;
    // The mask interface belongs to the same picture, which therefore takes two updates, one for
    // the colour and one for the mask. The I420A picture further down carries both in a single
    // upload.
    ASSERT_EQ(mask.Query(masked.get(), IID_IDrawPicture_AlphaMask), CORVANE_OK);
    ASSERT_NE(masked->UpdateContent(i420.data()), 0);
    ASSERT_NE(mask->UpdateAlphaMask(alpha.data()), 0);
    Held<IDrawPicture> planar = Picture(c.get(), DrawPixelFormat_I420A, DrawColorRange_Full, {8, 8}, {0, 0, 8, 8});
    ASSERT_NE(planar->UpdateContent(i420a.data()), 0);
    for (IDrawPicture* p : {masked.get(), planar.get()}) {
        const std::vector<uint8_t> got =
            DrawFrame(c.get(), {{background.get(), {0, 0, 1, 1}, {0, 0, 8, 8}},
                                {p, {0, 0, 8, 8}, {0, 0, 8, 8}, 0, 0, 0, 255, 1}});
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(Pixel(got, 8, 1, 4), 0xFF0000u);
        // Green tells the two colours apart: it is 0 in the red background and near 255 in the
        // white picture.
        EXPECT_GE(Pixel(got, 8, 6, 4) >> 8 & 0xFF, 250u) << "white where opaque";
    }
}

TEST_F(draw_d3d11_pictures, processing_scales_cubic_between_ratios_1_and_4_and_through_mips_beyond) {
    EXPECT_TRUE(CubicScalerActive(0, 64, 48, {0, 0, 32, 24}));   // ratio 2
    EXPECT_FALSE(CubicScalerActive(0, 100, 100, {0, 0, 20, 20}));  // ratio 5
    EXPECT_FALSE(CubicScalerActive(0, 32, 24, {0, 0, 32, 24}));    // 1:1
    // A quarter turn sets the source width against the destination height, so both ratios are 2.
    // Without the swap they would be 4 and 1, the two ends of the range.
    EXPECT_TRUE(CubicScalerActive(1, 64, 32, {0, 0, 16, 32}));     // turned: 64/32, 32/16
    // Ratio 2 through the context: the cubic reference of the same BGRX picture.
    constexpr int32_t sw = 64, sh = 48, dw = 32, dh = 24;
    std::vector<uint8_t> smooth(size_t(sw) * sh * 4, 255);
    for (int32_t y = 0; y < sh; ++y)
        for (int32_t x = 0; x < sw; ++x) {
            uint8_t* p = &smooth[(size_t(y) * sw + x) * 4];
            // Blue and green swing by 100 around 128 and so stay within 28 to 228 without
            // wrapping. Red does wrap, reaching 63 * 3 + 47 * 2 = 283 at the far corner, which
            // puts a hard edge into the otherwise smooth picture.
            p[0] = uint8_t(128 + 100 * std::sin(x * 0.3)), p[1] = uint8_t(128 + 100 * std::cos(y * 0.25)),
            p[2] = uint8_t((x * 3 + y * 2) % 256);
        }
    Held<CDrawCtx_D3d11> c = Make({0, 0, dw, dh});
    ASSERT_NE(c, nullptr);
    Held<IDrawPicture> cubic = Picture(c.get(), DrawPixelFormat_BGRX32, 0, {sw, sh}, {0, 0, sw, sh}, 0,
                                       DrawPictureKind_Cubic);
    ASSERT_NE(cubic->UpdateContent(smooth.data()), 0);
    const std::vector<uint8_t> got = DrawFrame(c.get(), {{cubic.get(), {0, 0, sw, sh}, {0, 0, dw, dh}}});
    ASSERT_FALSE(got.empty());
    const std::vector<uint8_t> want = ref::cubic_scale(smooth, sw, sh, dw, dh);
    EXPECT_LE(WorstDistance(got, dw, want, dw, {0, 0, dw, dh}), 2);

    // Ratio 5 on alternating columns: the mip chain averages them to grey, while the plain
    // sampler lands on single columns, black or white.
    constexpr int32_t big = 100, small = 20;
    std::vector<uint8_t> stripes(size_t(big) * big * 4, 255);
    for (int32_t y = 0; y < big; ++y)
        for (int32_t x = 0; x < big; ++x)
            for (int k = 0; k < 3; ++k)
                stripes[(size_t(y) * big + x) * 4 + k] = x % 2 ? 255 : 0;
    Held<CDrawCtx_D3d11> s = Make({0, 0, small, small});
    ASSERT_NE(s, nullptr);
    // Gives the difference between the brightest and darkest blue along row 10. Two columns at
    // each side are left out, to keep edge effects of the filter away from the result.
    auto spread = [&](uint32_t kind) {
        Held<IDrawPicture> p = Picture(s.get(), DrawPixelFormat_BGRX32, 0, {big, big}, {0, 0, big, big}, 0, kind);
        p->UpdateContent(stripes.data());
        const std::vector<uint8_t> g = DrawFrame(s.get(), {{p.get(), {0, 0, big, big}, {0, 0, small, small}}});
        int lo = 255, hi = 0;
        for (int32_t x = 2; x < small - 2; ++x)
            lo = std::min(lo, int(g[(10 * small + x) * 4])), hi = std::max(hi, int(g[(10 * small + x) * 4]));
        return hi - lo;
    };
    EXPECT_LT(spread(DrawPictureKind_MipmapCubic), 40) << "mips average the stripes";
    // The centre of destination column x falls on source column 5x + 2, so x = 2 lands on column
    // 12, black, and x = 3 on column 17, white.
    EXPECT_GT(spread(DrawPictureKind_Plain), 200) << "a plain draw keeps them apart";
}

TEST_F(draw_d3d11_pictures, dcc_is_chosen_only_for_small_upscaled_pictures_while_the_monitor_allows) {
    // Each refusing row changes one condition of the first: the source size, the enlargement, the
    // permission or the shaders. The mirrored row has a negative width, and its size counts
    // without the sign: 640 against 320 is still an enlargement.
    struct row {
        const char* name;
        bool shaders;
        CorvaneRect source, dest;
        bool allowed, dcc;
    } rows[] = {
        {"960 × 540 into 1920 × 1080", true, {0, 0, 960, 540}, {0, 0, 1920, 1080}, true, true},
        {"1280 × 720 into 1920 × 1080", true, {0, 0, 1280, 720}, {0, 0, 1920, 1080}, true, false},
        {"same size", true, {0, 0, 960, 540}, {0, 0, 960, 540}, true, false},
        {"flag 8 not given", true, {0, 0, 960, 540}, {0, 0, 1920, 1080}, false, false},
        {"monitor tripped", false, {0, 0, 960, 540}, {0, 0, 1920, 1080}, true, false},
        {"mirrored destination", true, {0, 0, 320, 240}, {639, 0, -640, 480}, true, true},
    };
    for (const row& r : rows)
        EXPECT_EQ(UsesDccPath(r.shaders, r.source, r.dest, r.allowed), r.dcc) << r.name;
}

TEST_F(draw_d3d11_pictures, dcc_doubles_luma_as_the_reference_in_both_forms_until_the_monitor_trips) {
    constexpr int32_t w = 36, h = 20;
    const std::vector<uint8_t> luma = RandomBytes(size_t(w) * h, 5);
    std::vector<uint8_t> content = luma;
    // The added 360 chroma bytes are all neutral, so the drawn picture is grey and its green
    // channel can stand for the upscaled luma.
    content.resize(size_t(w) * h * 3 / 2, 128);
    for (bool compute : {true, false}) {
        SCOPED_TRACE(compute ? "compute" : "three passes");
        g::fault_plan f;
        f.max_feature_level = compute ? 0xb100 : 0xa100;
        // Set before the context is made, because the capped feature level decides whether it gets
        // a compute shader; the assertion below confirms which form is under test.
        g::set_faults(f);
        Held<CDrawCtx_D3d11> c = Make({0, 0, 2 * w, 2 * h});
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->ComputeShader() != nullptr, compute);
        int64_t now = 0;
        // Each reading moves the clock on by 100 ticks at 1000 ticks a second, so the monitor sees
        // 100 ms pass while the test itself waits for nothing.
        c->SetShaderMonitorCounter({[&] { return now += 100; }, [] { return int64_t(1000); }});
        Held<IDrawPicture> p = Picture(c.get(), DrawPixelFormat_I420, DrawColorRange_Full, {w, h}, {0, 0, w, h}, 1,
                                       DrawPictureKind_Dcc);
        ASSERT_NE(p->UpdateContent(content.data()), 0);
        std::vector<bool> ties;
        const std::vector<uint8_t> want =
            compute ? ref::dcc_one_pass(luma, w, h, &ties) : ref::dcc_three_pass(luma, w, h, &ties);
        auto mismatches = [&](const std::vector<uint8_t>& got) {
            int bad = 0;
            // Pixels that the reference marks as ties are skipped; the others may differ by up to
            // 2.
            for (size_t i = 0; i < want.size(); ++i)
                if (!ties[i] && std::abs(int(got[i * 4 + 1]) - int(want[i])) > 2) ++bad;
            return bad;
        };
        const Placed placed{p.get(), {0, 0, w, h}, {0, 0, 2 * w, 2 * h}, 0, 0, 0, 255, 0, kDrawFlagDccUpscale};
        const std::vector<uint8_t> first = DrawFrame(c.get(), {placed});
        // The doubled picture has 72 × 40 = 2880 pixels of 4 bytes. The size is checked first, as
        // the count of mismatches indexes the frame by the reference's length.
        ASSERT_EQ(first.size(), want.size() * 4);
        EXPECT_EQ(mismatches(first), 0);
        EXPECT_EQ(mismatches(DrawFrame(c.get(), {placed})), 0) << "a frame without new content reuses the result";
        // Slow frames (100 ms each on the injected clock) switch the upscaler off.
        for (int frame = 0; frame < 30; ++frame)
            DrawFrame(c.get(), {placed});
        EXPECT_TRUE(c->ShaderMonitor().Tripped());
        // The flag is still given, yet more than 288 of the 2880 pixels must now be off, which
        // shows that the upscaler no longer runs.
        EXPECT_GT(mismatches(DrawFrame(c.get(), {placed})), int(want.size() / 10)) << "plain scaling now";
        g::clear_faults();
    }
}

TEST_F(draw_d3d11_pictures, shared_textures_draw_as_memory_pictures_of_the_same_pixels) {
    constexpr int32_t w = 16, h = 8;
    Held<CDrawCtx_D3d11> c = Make({0, 0, w, h});
    ASSERT_NE(c, nullptr);
    const std::shared_ptr<g::device> producer = MakeProducer();
    ASSERT_NE(producer, nullptr);
    const SharedPictures pictures(*producer, w, h);
    const CorvaneRect part{2, 2, 12, 6};
    const CorvaneRect whole{0, 0, part.width, part.height};
    for (const SharedPictures::Row& r : pictures.Rows()) {
        SCOPED_TRACE(r.format);
        IDrawPicture* made = nullptr;
        ASSERT_EQ(c->CreateAccelDrawPicture(r.format, DrawColorRange_Limited, {w, h}, part, 0, &made), CORVANE_OK);
        Held<IDrawPicture> accel(made);
        // Same format, range and part as the accelerated picture and drawn by the same context, so
        // the two frames can be required to match exactly, without a tolerance.
        Held<IDrawPicture> memory = Picture(c.get(), r.format, DrawColorRange_Limited, {w, h}, part);
        // The shared handle's value is passed in place of the pixel pointer, while the memory
        // picture gets the address of its bytes.
        ASSERT_NE(accel->UpdateContent(reinterpret_cast<const void*>(uintptr_t(r.handle))), 0);
        ASSERT_NE(memory->UpdateContent(r.memory->data()), 0);
        const std::vector<uint8_t> want = DrawFrame(c.get(), {{memory.get(), whole, whole}});
        EXPECT_EQ(DrawFrame(c.get(), {{accel.get(), whole, whole}}), want);
        // A handle that opens nothing keeps the last content, and the device is not lost.
        EXPECT_NE(accel->UpdateContent(reinterpret_cast<const void*>(uintptr_t(r.handle + 1000))), 0);
        EXPECT_EQ(DrawFrame(c.get(), {{accel.get(), whole, whole}}), want);
        uint32_t state = 9;
        EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_Ready));
    }
}

}  // namespace
