// The colour-space converter and the colour range adaption: BT.601 edge values in both
// ranges, the routes and their codes, region checks, copies that stay inside the regions,
// range adaption driven by the side record, slices against one pass, and libyuv and
// libswscale as independent references.
#include <gtest/gtest.h>
#include <libyuv.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_color_adaption.h"
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/krv_vpp_side.h"
#include "codec/vpp/vpp_test_picture.h"

namespace krv_color_test {

using ns_util::krv_result;
using ns_util::krvPicture;
using namespace ns_vpp;
using namespace ns_util;  // VIDEOFMT values

// Builds a converter for the host's CPU flags with the output range and thread count already set.
// Range 1 is full and 0 limited. One thread is the default, so a test that doesn't ask for slicing
// gets the same single pass on every machine. SetParam takes the address of an int32_t, which is
// why the by-value arguments can be passed on directly.
std::unique_ptr<krvCColorSpaceCvt> Converter(int32_t range = 1, int32_t threads = 1) {
    std::unique_ptr<krvCColorSpaceCvt> c(krvCColorSpaceCvt::Create(g_krvCpuFlags));
    c->SetParam(krvCColorSpaceCvt::kParamRange, &range);
    c->SetParam(krvCColorSpaceCvt::kParamThreads, &threads);
    return c;
}

// Runs the algorithm on shallow copies of the two records, since Process takes them by mutable
// pointer. The plane pointers in the copies still lead to the pictures' own samples, so the output
// lands in out while its record keeps its format, sizes and region for later use.
krv_result Convert(krvIVppAlgoBase& algo, const picture& in, picture& out) {
    krvPicture a = in.record, b = out.record;
    return algo.Process(&a, &b);
}

// One 2 × 2 picture of an RGB colour in a packed format.
void FillRgb(picture& p, int r, int g, int b) {
    // The format comes from the picture, so the caller gives only the colour. FAIL() in the
    // default branch contains a return statement and therefore needs this function to return void;
    // it ends the filler, not the calling test.
    const int32_t f = p.record.format;
    for (int y = 0; y < p.record.height; ++y)
        for (int x = 0; x < p.record.width; ++x) {
            // The x coordinate of at() counts bytes within the row, not pixels, hence the
            // multiplication: in a 3-byte format pixel 1 begins at byte 3.
            uint8_t* px = &p.at(0, x * picture::BytesPerPixel(f), y);
            switch (f) {
                case VIDEOFMT_RGB888:
                    px[0] = uint8_t(r), px[1] = uint8_t(g), px[2] = uint8_t(b);
                    break;
                case VIDEOFMT_BGRA:
                    // Alpha is 77, a value no expected colour sample has, so the BGRA into xYUV
                    // test below can recognise it in the x plane.
                    px[0] = uint8_t(b), px[1] = uint8_t(g), px[2] = uint8_t(r), px[3] = 77;
                    break;
                default:
                    FAIL() << "no filler for " << f;
            }
        }
}

struct yuv {
    int y, u, v;
};

// Pins exact results at the ends of the scale, where a wrong offset, coefficient set or missing
// clamp shows at once. For blue in full range, luma is 0.114 × 255 = 29.07, so 29, and U is 128 +
// 0.5 × 255 = 255.5, which has to stay at 255. In limited range the same blue gives 16 + 0.098 ×
// 255, about 41, and U 240.
TEST(color_space_cvt, bt601_edge_values_in_both_ranges) {
    struct {
        const char* name;
        int r, g, b;
        int range;
        yuv expect;
    } const to_yuv[] = {
        {"blue, full", 0, 0, 255, 1, {29, 255, 107}}, {"blue, limited", 0, 0, 255, 0, {41, 240, 110}},
        {"red, full", 255, 0, 0, 1, {77, 85, 255}},   {"white, limited", 255, 255, 255, 0, {235, 128, 128}},
        {"black, full", 0, 0, 0, 1, {0, 128, 128}},   {"black, limited", 0, 0, 0, 0, {16, 128, 128}},
    };
    for (const auto& c : to_yuv) {
        SCOPED_TRACE(c.name);
        // The picture has one colour only, so chroma averaging can't alter the result, and 2 × 2
        // is the smallest 4:2:0 picture with a whole chroma sample.
        picture in(VIDEOFMT_RGB888, 2, 2), out(VIDEOFMT_I420, 2, 2);
        FillRgb(in, c.r, c.g, c.b);
        ASSERT_EQ(Convert(*Converter(c.range), in, out), 0u);
        // Luma is read at the last pixel, column 1 of row 1, so a conversion that stops after the
        // first pixel or row fails.
        EXPECT_EQ(out.at(0, 1, 1), c.expect.y);
        EXPECT_EQ(out.at(1, 0, 0), c.expect.u);
        EXPECT_EQ(out.at(2, 0, 0), c.expect.v);
    }
    // The way back exercises the clamps. With Y 128 and V 255 in full range, red is 128 + 1.402 ×
    // 127, about 306, and is held at 255. Limited luma 15 lies below black at 16 and must end at 0
    // rather than wrap to a large byte.
    struct {
        const char* name;
        yuv in;
        int range;
        int r, g, b;
    } const to_rgb[] = {
        {"limited black", {16, 128, 128}, 0, 0, 0, 0},
        {"full black", {0, 128, 128}, 1, 0, 0, 0},
        {"full, V 255", {128, 128, 255}, 1, 255, 38, 128},
        {"limited white", {235, 128, 128}, 0, 255, 255, 255},
        {"limited below black", {15, 128, 128}, 0, 0, 0, 0},
    };
    for (const auto& c : to_rgb) {
        SCOPED_TRACE(c.name);
        picture in(VIDEOFMT_I420, 2, 2), out(VIDEOFMT_RGBA, 2, 2);
        in.Fill([&](int p, int, int) { return uint8_t(p == 0 ? c.in.y : p == 1 ? c.in.u : c.in.v); });
        // The output starts as 0xee, so the alpha check passes only if the converter really writes
        // 0 there.
        out.Fill([](int, int, int) { return uint8_t(0xee); });
        ASSERT_EQ(Convert(*Converter(c.range), in, out), 0u);
        // Bytes 4 to 7 of row 1 are the second RGBA pixel of the last row, in the order red,
        // green, blue, alpha.
        EXPECT_EQ(out.at(0, 4, 1), c.r);
        EXPECT_EQ(out.at(0, 5, 1), c.g);
        EXPECT_EQ(out.at(0, 6, 1), c.b);
        EXPECT_EQ(out.at(0, 7, 1), 0) << "alpha 0";
    }
}

// Covers both directions of the 16-bit formats: how narrow channels are widened on input, and what
// the unused top bits hold on output.
TEST(color_space_cvt, sixteen_bit_pixels_scale_by_shifts_and_write_no_spare_bits) {
    for (const int range : {1, 0}) {
        picture in(VIDEOFMT_RGB565, 2, 2), out(VIDEOFMT_I420, 2, 2);
        in.Fill([](int, int, int) { return uint8_t(0xff); });
        ASSERT_EQ(Convert(*Converter(range), in, out), 0u);
        // All bits set gives 31 << 3 = 248 for red and blue and 63 << 2 = 252 for green.
        // Full-range luma is then 248 + 0.587 × 4 = 250.3, so 250, and limited luma is 16 + 250.3
        // × 219 / 255 = 231. Widening that repeats the high bits would give 255 and 235 instead.
        EXPECT_EQ(out.at(0, 0, 0), range == 1 ? 250 : 231);
    }
    for (const int32_t f : {VIDEOFMT_BGR555, VIDEOFMT_RGB555, VIDEOFMT_BGR444, VIDEOFMT_RGBA4444}) {
        SCOPED_TRACE(f);
        picture in(VIDEOFMT_I420, 2, 2), out(f, 2, 2);
        in.Fill([](int p, int, int) { return uint8_t(p == 0 ? 255 : 128); });
        // Every output bit starts as 1, so a spare bit can only read 0 below if the converter
        // cleared it.
        out.Fill([](int, int, int) { return uint8_t(0xff); });
        ASSERT_EQ(Convert(*Converter(1), in, out), 0u);
        // The word is put together low byte first, so the check reads the stored little-endian
        // layout whatever the host's byte order. White fills 15 bits in the 555 formats, 0x7fff,
        // and 12 bits in the 444 ones, 0x0fff.
        const int word = out.at(0, 0, 0) | out.at(0, 1, 0) << 8;
        EXPECT_EQ(word, f == VIDEOFMT_BGR555 || f == VIDEOFMT_RGB555 ? 0x7fff : 0x0fff);
    }
}

// Calls the kernels directly, without a converter around them, so strides and sizes are passed by
// hand and must match the small arrays.
TEST(color_kernels, alpha_of_planar_rgb_and_the_brightness_map) {
    const krv_color_kernels k = krv_color_kernels_for(g_krvCpuFlags);
    // RGB_PLANAR into RGBA sets alpha 255.
    const uint8_t r[4] = {1, 2, 3, 4}, g[4] = {5, 6, 7, 8}, b[4] = {9, 10, 11, 12};
    uint8_t rgba[16] = {};
    // The source rows are 2 samples apart and the output rows 8 bytes. Byte 8 is therefore the
    // first pixel of row 1, taken from index 2 of each plane: 3, 7, 11, with alpha 255 added.
    k.planar_to_rgba(r, g, b, 2, rgba, 8, 2, 2);
    EXPECT_EQ(std::vector<int>(rgba + 8, rgba + 12), (std::vector<int>{3, 7, 11, 255}));
    // The brightness map of grey is the luma at odd columns of even rows (full range).
    uint8_t y[4 * 8], u[2 * 4], v[2 * 4], map[2 * 4] = {};
    // The largest value is 7 × 31 = 217, so nothing wraps and all 32 samples differ. A map entry
    // taken from the wrong position can't match by chance.
    for (int i = 0; i < 32; ++i)
        y[i] = uint8_t(7 * i);
    // With chroma at the neutral 128, red, green and blue all equal the luma in full range, so the
    // expected brightness is a plain luma sample.
    std::fill(std::begin(u), std::end(u), 128), std::fill(std::begin(v), std::end(v), 128);
    k.brightness[kKrvRangeFullIndex](map, 4, y, u, v, 4, 2, 8, 4);
    // Each map entry stands for a 2 × 2 luma block and takes the right-hand sample of its upper
    // row. For i = 1 and j = 2 that is y[16 + 5] = y[21] = 147.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(map[i * 4 + j], y[2 * i * 8 + 2 * j + 1]) << i << "," << j;
}

TEST(color_space_cvt, packed_422_chroma_rounds_the_row_pair_up) {
    picture in(VIDEOFMT_YUY2, 2, 2), out(VIDEOFMT_I420, 2, 2);
    // The filler also counts bytes: even bytes of YUY2 are luma, odd ones chroma. Chroma is 10 in
    // row 0 and 11 in row 1, and (10 + 11 + 1) / 2 = 11, whereas a truncating mean would give 10.
    in.Fill([](int, int x, int y) { return uint8_t(x % 2 == 0 ? 100 : (y == 0 ? 10 : 11)); });
    ASSERT_EQ(Convert(*Converter(), in, out), 0u);
    EXPECT_EQ(out.at(1, 0, 0), 11);
    EXPECT_EQ(out.at(0, 1, 1), 100);
}

// Fixes which format pairs are supported and the exact code for each refused one. Support isn't
// symmetric: I444 into I420 works but I420 into I444 is refused. The code can depend on the
// destination as well as the source, as the two RGB565 rows show.
TEST(color_space_cvt, routes_and_their_codes) {
    struct {
        int32_t from, to;
        krv_result expect;
    } const cases[] = {
        {VIDEOFMT_I420, VIDEOFMT_I444, 0xf8e3ffff},
        {VIDEOFMT_I444, VIDEOFMT_I420, 0},
        {VIDEOFMT_RGB565, VIDEOFMT_RGBA, 0xfb8effff},
        {VIDEOFMT_RGB565, VIDEOFMT_RGB_PLANAR, 0xfa88ffff},
        {VIDEOFMT_RGB888, VIDEOFMT_I444, 0xfa5fffff},
        {VIDEOFMT_RGBA, VIDEOFMT_I444, 0},
        {VIDEOFMT_NV12, VIDEOFMT_NV21, 0},
        {VIDEOFMT_NV21, VIDEOFMT_NV12, 0},
        {VIDEOFMT_YV12, VIDEOFMT_I420, 0},
        {VIDEOFMT_I420, VIDEOFMT_YV12, 0},
        {VIDEOFMT_I444, VIDEOFMT_NV12, 0xfb9bffff},
        {VIDEOFMT_YUY2, VIDEOFMT_NV12, 0},
        {VIDEOFMT_UYVY, VIDEOFMT_RGB_PLANAR, 0},
        {VIDEOFMT_I444, VIDEOFMT_RGB_PLANAR, 0},
        {VIDEOFMT_RGB_PLANAR, VIDEOFMT_NV12, 0},
        {VIDEOFMT_I422, VIDEOFMT_I420, 0xfc61ffff},
        {VIDEOFMT_BGRA, 14, 0xfc40ffff},
        {VIDEOFMT_I420, VIDEOFMT_XYUV444, 0},
        {VIDEOFMT_BGR888, VIDEOFMT_xYUV, 0xfaa7ffff},
        {VIDEOFMT_NV12, VIDEOFMT_BGR565, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        picture in(c.from, 8, 4), out(c.to, 8, 4);
        // The seed comes from the source format, so a failing pair sees the same samples on each
        // run.
        in.Random(uint32_t(c.from));
        EXPECT_EQ(Convert(*Converter(), in, out), c.expect);
        // The guard is checked for refused routes too: a conversion that returns an error must
        // still not have written outside the output picture.
        EXPECT_TRUE(out.Guarded());
    }
}

TEST(color_space_cvt, rearrangements_keep_their_samples) {
    // I444 into I420: the 2 × 2 mean of each chroma block, rounded.
    picture i444(VIDEOFMT_I444, 4, 2), i420(VIDEOFMT_I420, 4, 2);
    // Chroma changes with the column and the plane but not the row: U is 1, 11, 21, 31 and V is 2,
    // 12, 22, 32. Averaging the wrong columns or mixing up the planes therefore changes the
    // result.
    i444.Fill([](int p, int x, int) { return uint8_t(p == 0 ? 50 : 10 * x + p); });
    ASSERT_EQ(Convert(*Converter(), i444, i420), 0u);
    // The + 2 rounds the division by 4 to nearest: 26 / 4 gives 6 for the first U block, and 110 /
    // 4 gives 27 for the second V block.
    EXPECT_EQ(i420.at(1, 0, 0), (1 + 11 + 1 + 11 + 2) / 4);
    EXPECT_EQ(i420.at(2, 1, 0), (22 + 32 + 22 + 32 + 2) / 4);
    // NV12 into NV21 exchanges every pair; YV12 into I420 the chroma planes.
    picture nv12(VIDEOFMT_NV12, 4, 2), nv21(VIDEOFMT_NV21, 4, 2);
    nv12.Random(8);
    ASSERT_EQ(Convert(*Converter(), nv12, nv21), 0u);
    // NV12 stores U before V and NV21 V before U, so byte 0 of the output pair comes from byte 1
    // of the input pair. Luma is expected unchanged.
    EXPECT_EQ(nv21.at(1, 0, 0), nv12.at(1, 1, 0));
    EXPECT_EQ(nv21.at(1, 3, 0), nv12.at(1, 2, 0));
    EXPECT_EQ(nv21.at(0, 3, 1), nv12.at(0, 3, 1));
    picture yv12(VIDEOFMT_YV12, 4, 2), back(VIDEOFMT_I420, 4, 2);
    yv12.Random(9);
    ASSERT_EQ(Convert(*Converter(), yv12, back), 0u);
    // The second plane of each picture must come from the third of the other, because YV12 stores
    // V ahead of U.
    EXPECT_EQ(back.at(1, 1, 0), yv12.at(2, 1, 0));
    EXPECT_EQ(back.at(2, 1, 0), yv12.at(1, 1, 0));
    // RGBA into I444 per pixel; BGRA into xYUV: alpha into the x plane, luma after it.
    picture bgra(VIDEOFMT_BGRA, 2, 2), xyuv(VIDEOFMT_xYUV, 2, 2);
    FillRgb(bgra, 255, 255, 255);
    ASSERT_EQ(Convert(*Converter(), bgra, xyuv), 0u);
    EXPECT_EQ(xyuv.at(0, 1, 1), 77) << "alpha";
    // In xYUV the luma follows the x plane inside plane 0. With a height of 2, row 3 of that plane
    // is therefore luma row 1.
    EXPECT_EQ(xyuv.at(0, 1, 3), 255) << "luma at x plane + stride × height";
    EXPECT_EQ(xyuv.at(1, 0, 0), 128);
}

// Each case edits copies of two valid 8 × 4 records and expects the code of one particular check.
// An empty destination region must succeed even with a null plane and an odd width, so that test
// has to stay ahead of the others.
TEST(color_space_cvt, region_checks_come_in_order) {
    struct {
        const char* name;
        std::function<void(krvPicture&, krvPicture&)> change;
        krv_result expect;
    } const cases[] = {
        {"empty destination region before anything",
         [](krvPicture& a, krvPicture& b) { b.region_height = 0, a.plane[0] = nullptr, a.region_width = 3; },
         0},
        {"null source plane", [](krvPicture& a, krvPicture&) { a.plane[0] = nullptr; }, 0xfd99ffbf},
        {"null destination plane", [](krvPicture&, krvPicture& b) { b.plane[0] = nullptr; }, 0xfd94ffbf},
        {"odd width", [](krvPicture& a, krvPicture& b) { a.region_width = b.region_width = 5; }, 0xfd8fffbd},
        {"sizes differ", [](krvPicture&, krvPicture& b) { b.region_width = 4; }, 0xfd8affbd},
        {"source past its picture", [](krvPicture& a, krvPicture&) { a.region_x = 4; }, 0xfd84ffbd},
        {"destination past its picture", [](krvPicture&, krvPicture& b) { b.region_y = 2; }, 0xfd7effbd},
        {"negative source x", [](krvPicture& a, krvPicture&) { a.region_x = -2; }, 0xfd84ffbd},
        {"negative destination y", [](krvPicture&, krvPicture& b) { b.region_y = -2; }, 0xfd7effbd},
    };
    // Apart from the first case, each change breaks a single rule. The odd width is set on both
    // sides so that the sizes still agree, and the shifted offsets are even, so only the bounds
    // are in question: source x 4 plus width 8 passes a picture 8 wide. Negative offsets share the
    // codes of regions that run past the picture.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        picture in(VIDEOFMT_I420, 8, 4), out(VIDEOFMT_BGRA, 8, 4);
        krvPicture a = in.record, b = out.record;
        c.change(a, b);
        EXPECT_EQ(Converter()->Process(&a, &b), c.expect);
        EXPECT_TRUE(out.Guarded());
    }
}

// A region inside larger pictures, ending at their last row, through every copying step:
// nothing beside the region changes, in either picture.
TEST(color_space_cvt, copies_stay_inside_the_region) {
    // The pairs mix same-format copies, exchanged chroma planes, exchanged chroma pairs and split
    // chroma, for both 4:2:0 and full-size planes.
    const std::pair<int32_t, int32_t> pairs[] = {
        {VIDEOFMT_I420, VIDEOFMT_I420},
        {VIDEOFMT_YV12, VIDEOFMT_I420},
        {VIDEOFMT_I420, VIDEOFMT_YV12},
        {VIDEOFMT_NV12, VIDEOFMT_NV21},
        {VIDEOFMT_I444, VIDEOFMT_I444},
        {VIDEOFMT_NV12, VIDEOFMT_I420},
        {VIDEOFMT_RGB_PLANAR, VIDEOFMT_RGB_PLANAR},
    };
    for (const auto& [from, to] : pairs) {
        SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
        picture in(from, 20, 12), out(to, 20, 12);
        in.Random(4);
        out.Fill([](int, int, int) { return uint8_t(0x3c); });
        const std::vector<uint8_t> before = out.Bytes();
        krvPicture a = in.record, b = out.record;
        // The region is 8 × 8 at (6, 4) in a 20 × 12 picture. It ends at row 12, the picture's
        // end, so a copy of one row too many leaves the plane, while columns remain free on both
        // sides to expose a row copy that is too wide.
        a.region_x = b.region_x = 6, a.region_y = b.region_y = 4;
        a.region_width = b.region_width = 8, a.region_height = b.region_height = 8;
        ASSERT_EQ(Converter()->Process(&a, &b), 0u);
        EXPECT_TRUE(out.Guarded());
        // Luma: rows 4..11, columns 6..13 converted; every other luma sample as before.
        const std::vector<uint8_t> after = out.Bytes();
        // Differences are counted rather than asserted one by one, so a stray copy yields a single
        // failure with its extent.
        int changed_outside = 0;
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 20; ++x) {
                // No lower edge is tested because the region reaches the last row.
                const bool inside = y >= 4 && x >= 6 && x < 14;
                // The index relies on Bytes() starting with plane 0 and using shape[0].bytes for
                // each of its rows.
                const size_t at = size_t(y) * out.shape[0].bytes + x;
                if (!inside && after[at] != before[at]) ++changed_outside;
            }
        EXPECT_EQ(changed_outside, 0);
    }
}

// The declared range travels in a side record attached to the source picture. The converter
// compares it with its own output range and adapts the samples only when the two differ and the
// record qualifies.
TEST(color_space_cvt, a_declared_range_other_than_the_output_range_is_adapted) {
    krvVppSideInfo side{};
    side.range = kKrvRangeFull;
    picture in(VIDEOFMT_NV12, 4, 2), out(VIDEOFMT_I420, 4, 2);
    in.Fill([](int p, int, int) { return uint8_t(p == 0 ? 255 : 128); });
    krvPicture a = in.record, b = out.record;
    a.side_info = &side, a.side_info_size = kKrvSideInfoTag;
    ASSERT_EQ(Converter(0)->Process(&a, &b), 0u);
    // The adaption has its own rounding: full white becomes 234, as in the mode 0 case of the
    // adaption test further down, while the RGB conversion above gives 235 for limited white.
    EXPECT_EQ(out.at(0, 0, 0), 234) << "full white compressed to the video range";
    EXPECT_EQ(out.at(1, 0, 0), 128);

    // Not adapted: a side size other than 28, a range byte 0, a null record, full into full.
    for (const auto& [size, range, record, out_range] :
         {std::tuple{16, kKrvRangeFull, true, 0}, std::tuple{28, kKrvRangeUnstated, true, 0},
          std::tuple{28, kKrvRangeFull, false, 0}, std::tuple{28, kKrvRangeFull, true, 1}}) {
        // The source record holds a pointer to this one side record, so changing the range here is
        // enough for the next Process call to see it.
        side.range = range;
        a.side_info = record ? &side : nullptr, a.side_info_size = size;
        ASSERT_EQ(Converter(out_range)->Process(&a, &b), 0u);
        // Without adaption, the NV12 luma is copied as it is and 255 survives. The last tuple
        // declares a valid full range but also asks for full output, so there is nothing to adapt.
        EXPECT_EQ(out.at(0, 0, 0), 255) << size << " " << int(range) << " " << record;
    }
    // An adaption needs an I420 destination.
    side.range = kKrvRangeLimited;
    picture nv12(VIDEOFMT_NV12, 4, 2);
    krvPicture c = nv12.record;
    // The loop left other values behind, so the side record is attached again with its accepted
    // size. The source now declares limited and the converter wants full, which calls for an
    // adaption, and the NV12 destination must then be refused.
    a.side_info = &side, a.side_info_size = kKrvSideInfoTag;
    EXPECT_EQ(Converter(1)->Process(&a, &c), 0xfc97ffffu);
}

// A refused value must leave the setting alone: after 2 and -1 the output range is still the 1 set
// by Converter(), and only the valid 0 changes it. A null value and an unknown parameter number
// have codes of their own.
TEST(color_space_cvt, parameters) {
    auto c = Converter();
    int32_t two = 2, minus = -1, zero = 0;
    EXPECT_EQ(c->SetParam(0, &two), 0xfdb8ffbbu);
    EXPECT_EQ(c->SetParam(0, &minus), 0xfdb8ffbbu);
    EXPECT_EQ(c->OutputRange(), 1);
    EXPECT_EQ(c->SetParam(0, &zero), 0u);
    EXPECT_EQ(c->OutputRange(), 0);
    EXPECT_EQ(c->SetParam(0, nullptr), 0xfdd6ffbfu);
    EXPECT_EQ(c->SetParam(7, &zero), 0xfdb2ffbbu);
    // The argument is the integer 8 carried in a pointer, not the address of an object. Run has to
    // refuse it by value, without reading through it.
    EXPECT_EQ(c->Run(reinterpret_cast<void*>(intptr_t(8))), 0xfb47ffbfu);
}

TEST(color_space_cvt, slices_give_the_bytes_of_one_pass) {
    // The reported processor count is fixed at 8 so the slicing doesn't depend on the host. The
    // setting belongs to the process, not to this test, so it is put back with 0 at the end.
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(8);
    const std::pair<int32_t, int32_t> routes[] = {
        {VIDEOFMT_I420, VIDEOFMT_BGRA},       {VIDEOFMT_BGRA, VIDEOFMT_I420},
        {VIDEOFMT_YUY2, VIDEOFMT_RGB_PLANAR}, {VIDEOFMT_NV12, VIDEOFMT_I420},
        {VIDEOFMT_RGB_PLANAR, VIDEOFMT_I444},
    };
    for (const auto& [from, to] : routes) {
        SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
        picture in(from, 1920, 1080);
        in.Random(12);
        picture one(to, 1920, 1080), many(to, 1920, 1080);
        // The one-thread result is the reference. Both outputs come from the same random source,
        // so a difference can only come from the slicing.
        ASSERT_EQ(Convert(*Converter(1, 1), in, one), 0u);
        auto sliced = Converter(1, 8);
        ASSERT_EQ(Convert(*sliced, in, many), 0u);
        // Each slice has 1080 / 4 = 270 rows. That is an even number, so no 4:2:0 chroma row is
        // shared by two slices.
        EXPECT_EQ(sliced->SliceCount(), 4) << "1080 rows are no multiple of 16: 4 slices of 270";
        EXPECT_EQ(many.Bytes(), one.Bytes());
    }
    // More routes, smaller pictures (still more than one slice).
    const std::pair<int32_t, int32_t> more[] = {
        {VIDEOFMT_I420, VIDEOFMT_NV12},  {VIDEOFMT_I444, VIDEOFMT_BGRA},       {VIDEOFMT_UYVY, VIDEOFMT_I420},
        {VIDEOFMT_I420, VIDEOFMT_YUY2},  {VIDEOFMT_RGBA, VIDEOFMT_RGB_PLANAR}, {VIDEOFMT_NV21, VIDEOFMT_BGRA},
        {VIDEOFMT_BGR888, VIDEOFMT_I420}, {VIDEOFMT_I420, VIDEOFMT_RGB_PLANAR},
    };
    for (const auto& [from, to] : more) {
        SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
        picture in(from, 720, 400);
        in.Random(13);
        picture one(to, 720, 400), many(to, 720, 400);
        ASSERT_EQ(Convert(*Converter(1, 1), in, one), 0u);
        auto sliced = Converter(1, 8);
        ASSERT_EQ(Convert(*sliced, in, many), 0u);
        // Only more than one slice is required here. With a single slice, the byte comparison
        // after it would compare two identical passes and prove nothing.
        EXPECT_GT(sliced->SliceCount(), 1);
        EXPECT_EQ(many.Bytes(), one.Bytes());
    }
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
}

// A copy into the same format wakes no pool thread, whatever the thread count: its bytes
// still equal the source's.
TEST(color_space_cvt, same_format_copies_run_as_one_slice) {
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(8);
    for (const int32_t format : {VIDEOFMT_I420, VIDEOFMT_I444}) {
        SCOPED_TRACE(format);
        picture in(format, 1280, 720), out(format, 1280, 720);
        in.Random(17);
        auto c = Converter(1, 8);
        ASSERT_EQ(Convert(*c, in, out), 0u);
        // This picture is larger than the 720 × 400 ones that are sliced in the previous test, so
        // the single slice comes from the matching formats, not from the size.
        EXPECT_EQ(c->SliceCount(), 1);
        EXPECT_EQ(out.Bytes(), in.Bytes());
    }
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
}

TEST(color_space_cvt, a_thread_count_of_0_or_less_returns_to_the_default) {
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(8);
    picture in(VIDEOFMT_I420, 1920, 1080), out(VIDEOFMT_BGRA, 1920, 1080);
    // This converter skips the helper on purpose: with no thread count ever set, its slice count
    // shows the default.
    std::unique_ptr<krvCColorSpaceCvt> fresh(krvCColorSpaceCvt::Create(g_krvCpuFlags));
    ASSERT_EQ(Convert(*fresh, in, out), 0u);
    // The default must differ from the single slice forced below, or returning to it couldn't be
    // told apart from staying at 1.
    ASSERT_GT(fresh->SliceCount(), 1);
    for (const int32_t threads : {0, -3}) {
        SCOPED_TRACE(threads);
        // Starts from an explicit count of 1 and converts once, so the later change is seen on a
        // converter already in use. Unlike an invalid range, 0 and -3 are accepted with code 0.
        auto c = Converter(1, 1);
        ASSERT_EQ(Convert(*c, in, out), 0u);
        EXPECT_EQ(c->SliceCount(), 1);
        int32_t value = threads;
        EXPECT_EQ(c->SetParam(krvCColorSpaceCvt::kParamThreads, &value), 0u);
        ASSERT_EQ(Convert(*c, in, out), 0u);
        EXPECT_EQ(c->SliceCount(), fresh->SliceCount());
    }
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
}

// libyuv rearranges 4:2:0 pictures and reduces 4:4:4 chroma the same way, byte for byte.
TEST(color_space_cvt, rearrangements_equal_libyuv) {
    const int w = 64, h = 36;
    picture i420(VIDEOFMT_I420, w, h);
    i420.Random(21);
    const krvPicture& s = i420.record;
    // Each entry pairs a destination format with the libyuv call that writes the same format into
    // the given picture. The lambdas hold references to the shared source, which has to outlive
    // the table.
    struct {
        int32_t to;
        std::function<void(picture&)> peer;
    } const forward[] = {
        {VIDEOFMT_NV12,
         [&](picture& p) {
             libyuv::I420ToNV12(s.plane[0], s.stride[0], s.plane[1], s.stride[1], s.plane[2], s.stride[2],
                                p.record.plane[0], p.record.stride[0], p.record.plane[1], p.record.stride[1],
                                w, h);
         }},
        {VIDEOFMT_NV21,
         [&](picture& p) {
             libyuv::I420ToNV21(s.plane[0], s.stride[0], s.plane[1], s.stride[1], s.plane[2], s.stride[2],
                                p.record.plane[0], p.record.stride[0], p.record.plane[1], p.record.stride[1],
                                w, h);
         }},
        {VIDEOFMT_YUY2,
         [&](picture& p) {
             libyuv::I420ToYUY2(s.plane[0], s.stride[0], s.plane[1], s.stride[1], s.plane[2], s.stride[2],
                                p.record.plane[0], p.record.stride[0], w, h);
         }},
        {VIDEOFMT_UYVY,
         [&](picture& p) {
             libyuv::I420ToUYVY(s.plane[0], s.stride[0], s.plane[1], s.stride[1], s.plane[2], s.stride[2],
                                p.record.plane[0], p.record.stride[0], w, h);
         }},
    };
    for (const auto& c : forward) {
        SCOPED_TRACE(c.to);
        picture ours(c.to, w, h), theirs(c.to, w, h);
        ASSERT_EQ(Convert(*Converter(), i420, ours), 0u);
        c.peer(theirs);
        EXPECT_EQ(ours.Bytes(), theirs.Bytes());
        // And back into I420.
        picture again(VIDEOFMT_I420, w, h), peer_again(VIDEOFMT_I420, w, h);
        // Both return conversions read our packed or semi-planar picture, so a difference in the
        // forward step can't show up a second time here.
        ASSERT_EQ(Convert(*Converter(), ours, again), 0u);
        const krvPicture& o = ours.record;
        krvPicture& d = peer_again.record;
        if (c.to == VIDEOFMT_NV12)
            libyuv::NV12ToI420(o.plane[0], o.stride[0], o.plane[1], o.stride[1], d.plane[0], d.stride[0],
                               d.plane[1], d.stride[1], d.plane[2], d.stride[2], w, h);
        else if (c.to == VIDEOFMT_NV21)
            libyuv::NV21ToI420(o.plane[0], o.stride[0], o.plane[1], o.stride[1], d.plane[0], d.stride[0],
                               d.plane[1], d.stride[1], d.plane[2], d.stride[2], w, h);
        else if (c.to == VIDEOFMT_YUY2)
            libyuv::YUY2ToI420(o.plane[0], o.stride[0], d.plane[0], d.stride[0], d.plane[1], d.stride[1],
                               d.plane[2], d.stride[2], w, h);
        else
            libyuv::UYVYToI420(o.plane[0], o.stride[0], d.plane[0], d.stride[0], d.plane[1], d.stride[1],
                               d.plane[2], d.stride[2], w, h);
        EXPECT_EQ(again.Bytes(), peer_again.Bytes());
    }
    // The 4:4:4 chroma reduction is libyuv's box filter per plane.
    picture i444(VIDEOFMT_I444, w, h), reduced(VIDEOFMT_I420, w, h);
    i444.Random(22);
    ASSERT_EQ(Convert(*Converter(), i444, reduced), 0u);
    // The reference plane is packed without padding, with a stride of w / 2, and is indexed that
    // way in the comparison.
    std::vector<uint8_t> box(size_t(w / 2) * (h / 2));
    // At exactly half size in both directions, the box filter is the mean of each 2 × 2 block, the
    // same reduction the converter makes. Only plane 1 is compared.
    libyuv::ScalePlane(i444.record.plane[1], i444.record.stride[1], w, h, box.data(), w / 2, w / 2, h / 2,
                       libyuv::kFilterBox);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x)
            ASSERT_EQ(reduced.at(1, x, y), box[size_t(y) * (w / 2) + x]) << x << "," << y;
}

// libyuv's BT.601 conversions round differently: within 1 in luma and 2 in chroma (to YUV)
// and within 2 per channel (to RGB).
TEST(color_space_cvt, rgb_conversions_agree_with_libyuv_within_rounding) {
    const int w = 64, h = 36;
    for (const int range : {0, 1}) {
        SCOPED_TRACE(range);
        // libyuv names its formats after the little-endian word, so its ARGB lies in memory as B,
        // G, R, A and matches VIDEOFMT_BGRA. Its J420 functions are the full-range counterparts of
        // the I420 ones, picked below by the range.
        picture argb(VIDEOFMT_BGRA, w, h), ours(VIDEOFMT_I420, w, h), theirs(VIDEOFMT_I420, w, h);
        argb.Random(30);
        ASSERT_EQ(Convert(*Converter(range), argb, ours), 0u);
        const krvPicture& a = argb.record;
        krvPicture& t = theirs.record;
        (range == 0 ? libyuv::ARGBToI420 : libyuv::ARGBToJ420)(a.plane[0], a.stride[0], t.plane[0],
                                                               t.stride[0], t.plane[1], t.stride[1],
                                                               t.plane[2], t.stride[2], w, h);
        const std::vector<uint8_t> o = ours.Bytes(), p = theirs.Bytes();
        // The bytes run plane after plane, so the first 64 × 36 = 2304 are luma with a tolerance
        // of 1 and the rest are chroma with 2.
        for (size_t i = 0; i < o.size(); ++i)
            ASSERT_LE(std::abs(o[i] - p[i]), i < size_t(w * h) ? 1 : 2) << i;

        picture i420(VIDEOFMT_I420, w, h), rgb(VIDEOFMT_BGRA, w, h), peer(VIDEOFMT_BGRA, w, h);
        i420.Random(31);
        ASSERT_EQ(Convert(*Converter(range), i420, rgb), 0u);
        const krvPicture& s = i420.record;
        (range == 0 ? libyuv::I420ToARGB : libyuv::J420ToARGB)(
            s.plane[0], s.stride[0], s.plane[1], s.stride[1], s.plane[2], s.stride[2], peer.record.plane[0],
            peer.record.stride[0], w, h);
        const std::vector<uint8_t> x = rgb.Bytes(), y = peer.Bytes();
        // Every fourth byte is alpha and is left out: libyuv writes 255 there, while the edge
        // value test above expects 0 from the converter for RGBA.
        for (size_t i = 0; i < x.size(); ++i)
            if (i % 4 != 3) {
                ASSERT_LE(std::abs(x[i] - y[i]), 2) << i;
            }
    }
}

// libswscale with exact rounding, a second reference, within the same rounding. Smooth
// pictures: its chroma filters interpolate between chroma samples (sited otherwise than
// ours), which on gradients of a step or two lands within rounding of the 2 × 2 average
// and of the shared chroma sample.
TEST(color_space_cvt, rgb_conversions_agree_with_libswscale_within_rounding) {
    const int w = 64, h = 36;
    // Converts a whole picture with libswscale, given the format and range of each side. It
    // returns nothing, as the ASSERT inside requires, and a failed ASSERT leaves only this lambda.
    const auto scale = [](const krvPicture& from, AVPixelFormat from_format, int from_range, krvPicture& to,
                          AVPixelFormat to_format, int to_range) {
        SwsContext* sws = sws_getContext(from.width, from.height, from_format, to.width, to.height, to_format,
                                         SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr,
                                         nullptr);
        ASSERT_NE(sws, nullptr);
        const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
        // Both sides use the BT.601 table, since the default needn't be the matrix under test. A
        // range of 1 means full and 0 limited. Brightness 0 and contrast and saturation of 1 <<
        // 16, which is 1.0 in 16.16 fixed point, leave the colours untouched.
        sws_setColorspaceDetails(sws, bt601, from_range, bt601, to_range, 0, 1 << 16, 1 << 16);
        const uint8_t* const planes[3] = {from.plane[0], from.plane[1], from.plane[2]};
        const int strides[3] = {from.stride[0], from.stride[1], from.stride[2]};
        uint8_t* const out[3] = {to.plane[0], to.plane[1], to.plane[2]};
        const int out_strides[3] = {to.stride[0], to.stride[1], to.stride[2]};
        // The return value is the number of output rows, so equality shows that a single call
        // produced the full picture.
        EXPECT_EQ(sws_scale(sws, planes, strides, 0, from.height, out, out_strides), to.height);
        sws_freeContext(sws);
    };
    for (const int range : {0, 1}) {
        SCOPED_TRACE(range);
        picture argb(VIDEOFMT_BGRA, w, h), ours(VIDEOFMT_I420, w, h), theirs(VIDEOFMT_I420, w, h);
        argb.Fill([](int, int b, int y) {
            // The filler gets a byte column, so the pixel is b / 4 and b % 4 picks blue, green,
            // red or alpha. Over 64 × 36 pixels the channels stay between 40 and 228, so no
            // clipping disturbs the gradients.
            const int x = b / 4;
            const int channel[4] = {40 + 2 * x + y, 200 - x - 2 * y, 60 + x + 3 * y, 255};
            return uint8_t(channel[b % 4]);
        });
        ASSERT_EQ(Convert(*Converter(range), argb, ours), 0u);
        // The RGB side is full range in both runs; only the YUV side follows the range under test.
        // The call for the opposite direction keeps to the same rule.
        scale(argb.record, AV_PIX_FMT_BGRA, 1, theirs.record, AV_PIX_FMT_YUV420P, range);
        const std::vector<uint8_t> o = ours.Bytes(), p = theirs.Bytes();
        for (size_t i = 0; i < o.size(); ++i)
            ASSERT_LE(std::abs(o[i] - p[i]), i < size_t(w * h) ? 1 : 2) << i;

        picture i420(VIDEOFMT_I420, w, h), rgb(VIDEOFMT_BGRA, w, h), peer(VIDEOFMT_BGRA, w, h);
        std::mt19937 rng(32);
        // Luma may be random, from 16 to 235, because each pixel has its own sample and nothing is
        // interpolated. Chroma changes by 1 per sample, so libswscale's interpolated values stay
        // close to the shared sample the converter uses.
        i420.Fill([&](int plane, int x, int y) {
            return uint8_t(plane == 0 ? 16 + rng() % 220 : plane == 1 ? 80 + x + y : 170 - x - y);
        });
        ASSERT_EQ(Convert(*Converter(range), i420, rgb), 0u);
        scale(i420.record, AV_PIX_FMT_YUV420P, range, peer.record, AV_PIX_FMT_BGRA, 1);
        const std::vector<uint8_t> x = rgb.Bytes(), y = peer.Bytes();
        for (size_t i = 0; i < x.size(); ++i)
            if (i % 4 != 3) {
                ASSERT_LE(std::abs(x[i] - y[i]), 2) << i;
            }
    }
}

// ---- colour range adaption

TEST(color_adaption, compresses_and_expands_the_ranges) {
    // Mode 0 compresses full range into limited and mode 1 expands it; mode 5 expands as well, so
    // other values than 1 are accepted for that direction. Inputs outside the limited range must
    // clamp when expanded: luma 15 ends at 0, not at a wrapped value.
    struct {
        int mode;
        yuv in, out;
    } const cases[] = {
        {0, {0, 128, 128}, {16, 128, 128}}, {0, {255, 255, 255}, {234, 239, 239}},
        {1, {16, 16, 240}, {0, 0, 255}},    {1, {235, 128, 128}, {255, 128, 128}},
        {5, {15, 239, 16}, {0, 255, 0}},
    };
    // Flags of 0 select the plain code and the host's flags whatever it supports, and both must
    // meet the same table.
    for (const uint32_t flags : {0u, g_krvCpuFlags}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(flags) + " mode " + std::to_string(c.mode) + " " +
                         std::to_string(c.in.y));
            std::unique_ptr<krvCColorAdaption> a(krvCColorAdaption::Create(flags));
            int32_t mode = c.mode;
            ASSERT_EQ(a->SetParam(0, &mode), 0u);
            picture in(VIDEOFMT_I420, 34, 4), out(VIDEOFMT_I420, 34, 4);  // vector steps and a tail
            in.Fill([&](int p, int, int) { return uint8_t(p == 0 ? c.in.y : p == 1 ? c.in.u : c.in.v); });
            ASSERT_EQ(Convert(*a, in, out), 0u);
            // With steps of 16 samples, 34 luma columns are two steps and a tail of 2, and 17
            // chroma columns are one step and a tail of 1. Luma column 33 and U column 16 are thus
            // tail samples, while V at 0 comes from the first step.
            EXPECT_EQ(out.at(0, 33, 3), c.out.y);
            EXPECT_EQ(out.at(1, 16, 1), c.out.u);
            EXPECT_EQ(out.at(2, 0, 0), c.out.v);
        }
    }
    // The SIMD members equal the plain ones over every sample value.
    std::vector<uint8_t> all(256), plain(256), simd(256);
    for (int i = 0; i < 256; ++i)
        all[i] = uint8_t(i);
    std::unique_ptr<krvCColorAdaption> p(krvCColorAdaption::Create(0)), s(krvCColorAdaption::Create(1));
    for (int k = 0; k < 4; ++k) {
        // The 256 values are laid out as a 16 × 16 block, so each row is one full vector step. All
        // four kernels run on the same input, and the whole output blocks are compared.
        p->Kernels()[k](all.data(), 16, plain.data(), 16, 16, 16);
        s->Kernels()[k](all.data(), 16, simd.data(), 16, 16, 16);
        EXPECT_EQ(simd, plain) << k;
    }
}

// The codes follow a pattern seen in the converter's tests too: the upper half tells which check
// failed and the lower half the kind of failure, ffbf for a null pointer, ffbd for sizes or
// regions, ffbb for a parameter and ffff for an unsupported format.
TEST(color_adaption, codes) {
    std::unique_ptr<krvCColorAdaption> a(krvCColorAdaption::Create(g_krvCpuFlags));
    picture a360(VIDEOFMT_I420, 640, 360), a368(VIDEOFMT_I420, 640, 368);
    picture nv12(VIDEOFMT_NV12, 8, 8), i444(VIDEOFMT_I444, 8, 8);
    EXPECT_EQ(Convert(*a, a360, a368), 0xffa6ffbdu);
    // The same picture serves as source and destination, so sizes and formats agree and only the
    // format itself can be the reason for the refusal.
    EXPECT_EQ(Convert(*a, nv12, nv12), 0xffa1ffffu);
    EXPECT_EQ(Convert(*a, i444, i444), 0xffa1ffffu);
    int32_t v = 0;
    EXPECT_EQ(a->SetParam(0, nullptr), 0xffbaffbfu);
    EXPECT_EQ(a->SetParam(krv_vpp_param::thread_mgr, &v), 0xffb0ffbbu);
}

}  // namespace
