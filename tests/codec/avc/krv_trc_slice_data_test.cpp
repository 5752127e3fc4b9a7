// The transcoder's compositing: what output macroblocks show where regions lie over the
// decoded picture and the black filler (the map words), the edge fill of region pictures that
// end inside a macroblock, and the alpha blend with its SSE2 twin.
#include "codec/avc/krv_trc_slice_data.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/avc/krv_trc_core.h"

namespace krv_trc_slice_data_test {

using namespace ns_avc;

// A region picture in storage of exactly its size, so that the sanitizers see any access
// beyond it.
struct region_picture {
    int w, h;
    // An alpha plane left empty means the picture has none, and record() then hands out a null
    // alpha pointer.
    std::vector<uint8_t> y, u, v, alpha;
    // The size may be odd or end inside a macroblock: chroma sides round up, so 20 x 16 luma has
    // 10 x 8 = 80 samples in each chroma plane. Members initialise in declaration order, so w and
    // h must stay ahead of the planes and u ahead of v, which copies it. A negative a leaves alpha
    // empty.
    region_picture(int width, int height, uint8_t luma, uint8_t chroma, int a = -1)
        : w(width), h(height), y(size_t(w) * h, luma), u(size_t((w + 1) / 2) * ((h + 1) / 2), chroma), v(u),
          alpha(a < 0 ? 0 : size_t(w) * h, uint8_t(a < 0 ? 0 : a)) {}
    // The record borrows pointers into this object's vectors, so the picture must outlive it. The
    // position and extent are in macroblocks and independent of the pixel size: the 20-pixel
    // picture recorded as 2 wide spans 32 pixels, 12 more than it has.
    krvTrcRegion record(int x, int y0, int mw, int mh, int kind) const {
        krvTrcRegion r{};
        r.plane[0] = y.data();
        r.plane[1] = u.data();
        r.plane[2] = v.data();
        r.alpha = alpha.empty() ? nullptr : alpha.data();
        r.width = w;
        r.height = h;
        // Rows are packed without padding, so a read past column w lands in the next row, and on
        // the last row beyond the vector, where a sanitizer sees it.
        r.luma_stride = w;
        r.chroma_stride = (w + 1) / 2;
        r.x = x;
        r.y = y0;
        r.w = mw;
        r.h = mh;
        r.kind = kind;
        return r;
    }
};

// A slice worker on a 4 x 2 macroblock output whose decoded picture fills columns 0 to 2.
struct compositor {
    // Declared before slice and therefore destroyed after it, so the address passed to
    // SetOutputSize stays valid for the whole life of the worker.
    krvLayerEncodeConfig params{};
    krvCTrcScSliceData slice{0, 0};
    std::vector<uint8_t> decoded = std::vector<uint8_t>(kTrcMbBytes);
    compositor() {
        EXPECT_EQ(slice.Init(), 0u);
        EXPECT_EQ(slice.SetOutputSize(64, 32, &params), 0u);
        // The arguments are the filler macroblocks at the top, bottom, left and right. One filler
        // column on the right of the four leaves columns 0 to 2 to the picture.
        slice.SetPlacement(0, 0, 0, 1);
        // Luma 200 and chroma 60 differ from the black filler (0 and 128) and from the region
        // samples of the same plane, so an output value tells which layer it came from.
        std::fill_n(decoded.begin(), 256, uint8_t(200));
        std::fill(decoded.begin() + 256, decoded.end(), uint8_t(60));
    }
    // The composited macroblock as 384 bytes.
    krv_result compose(const std::vector<krvTrcRegion>& regions, uint32_t word, int x, int y, int kind,
                       std::vector<uint8_t>* out) {
        // Regions are set again on each call, so one compositor can be asked several times with
        // different lists. A failing composition leaves out untouched.
        EXPECT_EQ(slice.SetRegions(regions.data(), int(regions.size())), 0u);
        krvTrcMbPlanes planes{};
        const krv_result rc = slice.ComposeRegions(word, x, y, krvTrcBufferPlanes(decoded.data()), kind, &planes);
        // The plane pointers are read only after success, since they start as null and a failed
        // call need not have set them.
        if (rc != 0) return rc;
        out->assign(kTrcMbBytes, 0);
        for (int r = 0; r < 16; ++r)
            std::copy_n(planes.plane[0] + r * planes.stride[0], 16, out->data() + 16 * r);
        // The two chroma planes share stride[1] and are packed behind the luma: the first at byte
        // 256, the second at 320.
        for (int c = 1; c < 3; ++c)
            for (int r = 0; r < 8; ++r)
                std::copy_n(planes.plane[c] + r * planes.stride[1], 8, out->data() + 256 + 64 * (c - 1) + 8 * r);
        return 0;
    }
};

// The expected blend weighs with a out of 256 while a ends at 255. Alpha 0 thus returns the lower
// sample exactly, but alpha 255 keeps a trace of it: blend(200, 40, 255) = (200 + 10200 + 128) >>
// 8 = 41, not 40.
uint8_t blend(int under, int region, int a) {
    return uint8_t((under * (256 - a) + region * a + 128) >> 8);
}

TEST(trc_slice_data, regions_composite_over_the_layer_below_and_fill_past_their_picture) {
    // A 20-pixel-wide region covers two macroblock columns: in the second only luma columns 0
    // to 3 (chroma 0 and 1) are its own.
    const region_picture opaque(20, 16, 90, 30);
    const region_picture half(16, 16, 40, 200, 128);
    const region_picture clear(16, 16, 40, 200, 0), full(16, 16, 40, 200, 255);
    struct row {
        const char* name;
        std::vector<krvTrcRegion> regions;
        // The word gives the kind, the index into regions and what lies below: 0 for filler, 1 for
        // the decoded picture. The longer form puts the kind and index of an opaque region before
        // that last value, for a pair that covers one.
        uint32_t word;
        // The output column composed, always in row 0. For the pair over an opaque region at
        // column 3, luma column 0 starts from 90 and goes 90, 65, 53 through the two half blends,
        // while column 15 starts from black and goes 0, 20, 30.
        int x;
        // Expected luma at columns 0 and 15, chroma at columns 0 and 7.
        int y0, y15, c0, c7;
    } const rows[] = {
        {"opaque, first column", {opaque.record(1, 0, 2, 1, kTrcRegionOpaque)}, krvTrcMapWord(kTrcMapOpaque, 0, 1), 1,
         90, 90, 30, 30},
        {"opaque, its last column over the decoded picture", {opaque.record(1, 0, 2, 1, kTrcRegionOpaque)},
         krvTrcMapWord(kTrcMapOpaque, 0, 1), 2, 90, 200, 30, 60},
        {"opaque, its last column outside the decoded picture", {opaque.record(2, 0, 2, 1, kTrcRegionOpaque)},
         krvTrcMapWord(kTrcMapOpaque, 0, 0), 3, 90, 0, 30, 128},
        {"alpha 0 shows the layer below exactly", {clear.record(1, 0, 1, 1, kTrcRegionAlpha)},
         krvTrcMapWord(kTrcMapAlpha, 0, 1), 1, 200, 200, 60, 60},
        {"alpha 255", {full.record(1, 0, 1, 1, kTrcRegionAlpha)}, krvTrcMapWord(kTrcMapAlpha, 0, 1), 1,
         blend(200, 40, 255), blend(200, 40, 255), blend(60, 200, 255), blend(60, 200, 255)},
        {"a pair: the second blended over the first", {opaque.record(1, 0, 2, 1, kTrcRegionPair),
                                                       half.record(1, 0, 1, 1, kTrcRegionPair)},
         krvTrcMapWord(kTrcMapPair, 0, 1), 1, blend(90, 40, 128), blend(90, 40, 128), blend(30, 200, 128),
         blend(30, 200, 128)},
        {"a pair over an opaque region over black",
         {opaque.record(2, 0, 2, 1, kTrcRegionOpaque), half.record(3, 0, 1, 1, kTrcRegionPair),
          half.record(3, 0, 1, 1, kTrcRegionPair)},
         krvTrcMapWord(kTrcMapPair, 1, kTrcMapOpaque, 0, 0), 3, blend(blend(90, 40, 128), 40, 128),
         blend(blend(0, 40, 128), 40, 128), blend(blend(30, 200, 128), 200, 128), blend(blend(128, 200, 128), 200, 128)},
        {"alpha where the pair's second does not reach", {half.record(1, 0, 2, 1, kTrcRegionPair),
                                                          half.record(1, 0, 1, 1, kTrcRegionPair)},
         krvTrcMapWord(kTrcMapPair, 0, 1), 2, 200, 200, 60, 60},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new worker for each row keeps the regions and buffers of one case out of the next.
        compositor c;
        const region_picture before = opaque;
        std::vector<uint8_t> mb;
        ASSERT_EQ(c.compose(r.regions, r.word, r.x, 0, 1, &mb), 0u);
        EXPECT_EQ(mb[0], r.y0);
        // The last luma sample, at 255, shows the fill to the right of the region picture's own
        // columns as well as the bottom row.
        EXPECT_EQ(mb[15 * 16 + 15], r.y15);
        // The two chroma probes come from different planes, the first sample of one and the last
        // sample (383) of the other, so a mix-up of planes or offsets shows too.
        EXPECT_EQ(mb[256], r.c0);
        EXPECT_EQ(mb[320 + 7 * 8 + 7], r.c7);
        // The caller's pictures are read, never written.
        EXPECT_EQ(opaque.y, before.y);
        EXPECT_EQ(opaque.u, before.u);
    }

    // Column 3 of the last column is the region's, column 4 the layer below.
    compositor c;
    std::vector<uint8_t> mb;
    ASSERT_EQ(c.compose({opaque.record(1, 0, 2, 1, kTrcRegionOpaque)}, krvTrcMapWord(kTrcMapOpaque, 0, 1), 2, 0, 1, &mb),
              0u);
    // The region begins at column 1, so its second macroblock holds picture columns 16 to 19 and
    // the border falls between 3 and 4. It is checked in all 16 rows, because the fill has to be
    // right on each of them.
    for (int row = 0; row < 16; ++row) {
        EXPECT_EQ(mb[16 * row + 3], 90);
        EXPECT_EQ(mb[16 * row + 4], 200);
    }
    // The chroma picture is 10 wide, 8 of them in the first macroblock, so only columns 0 and 1
    // are the region's here.
    EXPECT_EQ(mb[256 + 8 * 7 + 1], 30);
    EXPECT_EQ(mb[256 + 8 * 7 + 2], 60);
}

TEST(trc_slice_data, map_words_naming_no_layer_fail_by_job_kind) {
    const region_picture opaque(16, 16, 90, 30);
    // The list itself is well formed, an opaque region and then a pair at 1 and 2, so an error can
    // only come from the word.
    const std::vector<krvTrcRegion> regions = {opaque.record(0, 0, 1, 1, kTrcRegionOpaque),
                                               opaque.record(0, 0, 1, 1, kTrcRegionPair),
                                               opaque.record(0, 0, 1, 1, kTrcRegionPair)};
    struct row {
        uint32_t word;
        // The codes expected for job kinds 1 and 2 given the same word. The first word names 5 as
        // the layer below, the second names 3 below the opaque region under a pair, and the third
        // names region 9 of a list of three.
        krv_result decoded, repeat;
    } const rows[] = {
        {krvTrcMapWord(kTrcMapOpaque, 0, 5), kTrcBadLayerDecoded, kTrcBadLayerRepeat},
        {krvTrcMapWord(kTrcMapPair, 1, kTrcMapOpaque, 0, 3), kTrcBadUnderLayerDecoded, kTrcBadUnderLayerRepeat},
        {krvTrcMapWord(kTrcMapOpaque, 9, 0), kTrcBadLayerDecoded, kTrcBadLayerRepeat},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.word);
        compositor c;
        std::vector<uint8_t> mb;
        EXPECT_EQ(c.compose(regions, r.word, 0, 0, 1, &mb), r.decoded);
        EXPECT_EQ(c.compose(regions, r.word, 0, 0, 2, &mb), r.repeat);
    }
}

TEST(trc_slice_data, sse2_blend_equals_the_plain_one) {
    // The fixed seed makes a failing round repeat exactly, and the trace names the round.
    std::mt19937 random(7);
    for (int round = 0; round < 64; ++round) {
        SCOPED_TRACE(round);
        // Odd strides, and extremes in some rounds.
        const int us = 16 + round % 5, rs = 16 + round % 3, as = 16 + round % 7;
        // Twice 16 rows of the stride is enough for the planes: luma takes 16 strides and the two
        // chroma blocks at most 4 each, 24 of the 32 allotted.
        std::vector<uint8_t> under(size_t(us) * 16 * 2), region(size_t(rs) * 16 * 2), alpha(size_t(as) * 16);
        // Every fourth round holds only 0 and 255. By the formula of blend(), 255 over 255 reaches
        // 255 * 256 + 128 = 65408, which fits 16 bits unsigned but not signed, a limit that random
        // samples seldom test.
        const auto fill = [&](std::vector<uint8_t>& v) {
            for (uint8_t& b : v)
                b = round % 4 == 0 ? uint8_t(random() & 1 ? 255 : 0) : uint8_t(random());
        };
        fill(under);
        fill(region);
        fill(alpha);
        // The chroma stride is half the luma stride rounded down, 8 for a stride of 17, and never
        // falls below the 8 samples of a row because luma strides start at 16.
        const auto planes = [](std::vector<uint8_t>& v, int stride) {
            return krvTrcMbPlanes{{v.data(), v.data() + 16 * stride, v.data() + 16 * stride + 8 * (stride / 2)},
                                  {stride, stride / 2}};
        };
        // The two outputs start with different bytes, 0 and 1, so a sample that both functions
        // leave unwritten also makes the comparison fail.
        std::vector<uint8_t> plain(kTrcMbBytes), simd(kTrcMbBytes, 1);
        krvTrcAlphaBlend_c(plain.data(), planes(under, us), planes(region, rs), alpha.data(), as);
        krvTrcAlphaBlend_sse2(simd.data(), planes(under, us), planes(region, rs), alpha.data(), as);
        ASSERT_EQ(simd, plain);
    }
    EXPECT_EQ(krvTrcChooseAlphaBlend(ns_util::krv_cpu::sse2), &krvTrcAlphaBlend_sse2);
    EXPECT_EQ(krvTrcChooseAlphaBlend(0), &krvTrcAlphaBlend_c);
}

// A decoded P_Skip is coded where its prediction would read filler the output shows beside
// the decoded picture: within 3 samples of an edge that has filler beyond it, where the
// input's reference repeated its edge samples. The decoded picture is 4 x 3 macroblocks.
TEST(trc_slice_data, a_skip_reaching_into_filler_is_found_at_every_edge) {
    krvLayerEncodeConfig params{};
    std::vector<uint8_t> planes(64 * 48 * 3 / 2);
    ns_util::krvPicture record{};
    record.plane[0] = planes.data();
    record.plane[1] = planes.data() + 64 * 48;
    // I420 in one buffer: 3072 luma bytes, then 768 for each chroma plane, which puts the last
    // plane at 3840.
    record.plane[2] = planes.data() + 64 * 48 * 5 / 4;
    record.width = record.region_width = 64;
    record.height = record.region_height = 48;
    record.stride[0] = 64;
    record.stride[1] = record.stride[2] = 32;
    record.format = ns_util::VIDEOFMT_I420;
    const auto picture = krvCYuvPicture::Create(record);
    ASSERT_TRUE(picture);
    std::vector<uint8_t> types(12);
    krvMbInfoArrays arrays{};
    arrays.mb_type = types.data();
    struct row {
        const char* name;
        // The number of filler macroblocks on each side of the decoded picture.
        int top, bottom, left, right;
        // Index within the decoded picture, four to a row: 4, 5 and 6 are columns 0, 1 and 2 of
        // the middle row.
        int mb;
        // Macroblock 5 starts at x = 16, so -56 is 14 samples left and leaves 2 before the edge,
        // which reaches; -52 leaves 3, which does not. On the right, macroblock 6 ends at 47: +56
        // ends at 61 with 2 samples left of 64, +52 at 60 with 3 left.
        int mvx, mvy;  // quarter samples
        bool reaches;
    } const rows[] = {
        {"2 samples past the left edge", 0, 0, 1, 0, 5, -72, 0, true},
        {"the same with no filler on the left", 1, 1, 0, 1, 5, -72, 0, false},
        {"3 samples inside the left edge", 0, 0, 1, 0, 5, -52, 0, false},
        {"2 samples inside the left edge", 0, 0, 1, 0, 5, -56, 0, true},
        {"no motion at column 0", 0, 0, 1, 0, 4, 0, 0, true},
        {"past the right edge", 0, 0, 0, 1, 6, 56, 0, true},
        {"at the right edge's limit", 0, 0, 0, 1, 6, 52, 0, false},
        {"near the top edge", 1, 0, 0, 0, 5, 0, -56, true},
        {"at the top edge's limit", 1, 0, 0, 0, 5, 0, -52, false},
        {"past the bottom edge", 0, 1, 0, 0, 5, 0, 56, true},
        {"at the bottom edge's limit", 0, 1, 0, 0, 5, 0, 52, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        krvCTrcScSliceData slice{0, 0};
        ASSERT_EQ(slice.Init(), 0u);
        // The output grows by one macroblock for each side with filler, so the decoded 4 x 3
        // macroblocks exactly fill what the placement leaves.
        ASSERT_EQ(slice.SetOutputSize(64 + 16 * (r.left + r.right), 48 + 16 * (r.top + r.bottom), &params), 0u);
        slice.SetPlacement(r.top, r.bottom, r.left, r.right);
        ASSERT_EQ(slice.SetDecoded({picture.get(), &arrays, 4, 3}), 0u);
        EXPECT_EQ(slice.SkipReachesFiller(r.mb, krvPackMv(r.mvx, r.mvy)), r.reaches);
    }
}

TEST(trc_slice_data, the_map_places_regions_by_kind) {
    // 6 x 4 output macroblocks, the decoded picture 4 x 2 at column 1, row 1.
    const krvTrcLayout layout{6, 4, 1, 1, 1, 1, 4, 2};
    // Only the position, extent and kind decide the words checked here; the alpha plane is there
    // so that alpha and pair records are complete.
    const region_picture pic(32, 32, 0, 0, 1);
    const auto r = [&](int x, int y, int w, int h, int kind) { return pic.record(x, y, w, h, kind); };
    struct row {
        const char* name;
        std::vector<krvTrcRegion> regions;
        // When set, opaque positions count from the decoded picture's corner, so (0, 0) lands on
        // column 1, row 1. The alpha rows count from that corner even with false: (3, 0) becomes
        // column 4, row 1.
        bool relative;
        // The words of row 1 (columns 0 to 5), or of the row named.
        int at_row;
        // A plain 0 is filler and 1 the decoded picture alone; kinds 2, 3 and 4 appear for opaque,
        // alpha and pair. A region past the edge is shifted rather than cut: x = 5 with width 3 in
        // 6 columns moves to 3.
        std::vector<uint32_t> words;
        // The regions kept. Indices in the words refer to this shortened list, so after a dropped
        // alpha region the opaque one that followed it has index 0.
        int placed;
    } const rows[] = {
        {"opaque over filler and picture", {r(0, 1, 2, 1, kTrcRegionOpaque)}, false, 1,
         {krvTrcMapWord(2, 0, 0), krvTrcMapWord(2, 0, 1), 1, 1, 1, 0}, 1},
        {"opaque relative to the picture", {r(0, 0, 2, 1, kTrcRegionOpaque)}, true, 1,
         {0, krvTrcMapWord(2, 0, 1), krvTrcMapWord(2, 0, 1), 1, 1, 0}, 1},
        {"opaque past the right edge moves inside", {r(5, 1, 3, 1, kTrcRegionOpaque)}, false, 1,
         {0, 1, 1, krvTrcMapWord(2, 0, 1), krvTrcMapWord(2, 0, 1), krvTrcMapWord(2, 0, 0)}, 1},
        {"an earlier opaque region keeps its macroblocks",
         {r(0, 1, 2, 1, kTrcRegionOpaque), r(1, 1, 2, 1, kTrcRegionOpaque)}, false, 1,
         {krvTrcMapWord(2, 0, 0), krvTrcMapWord(2, 0, 1), krvTrcMapWord(2, 1, 1), 1, 1, 0}, 2},
        {"alpha inside the picture, placed on it", {r(3, 0, 1, 1, kTrcRegionAlpha)}, false, 1,
         {0, 1, 1, 1, krvTrcMapWord(3, 0, 1), 0}, 1},
        {"alpha reaching outside the picture is dropped",
         {r(3, 0, 2, 1, kTrcRegionAlpha), r(0, 1, 1, 1, kTrcRegionOpaque)}, false, 1,
         {krvTrcMapWord(2, 0, 0), 1, 1, 1, 1, 0}, 1},
        {"a pair over an opaque region, filler and an alpha region",
         {r(1, 0, 1, 1, kTrcRegionAlpha), r(3, 1, 1, 1, kTrcRegionOpaque), r(0, 1, 4, 1, kTrcRegionPair),
          r(0, 1, 4, 1, kTrcRegionPair)},
         false, 1,
         {krvTrcMapWord(4, 2, 0), krvTrcMapWord(4, 2, 1), krvTrcMapWord(4, 2, 1), krvTrcMapWord(4, 2, 2, 1, 1), 1,
          0},
         4},
        {"a pair moves up to end inside", {r(0, 3, 1, 2, kTrcRegionPair), r(0, 3, 1, 2, kTrcRegionPair)}, false, 3,
         {krvTrcMapWord(4, 0, 0), 0, 0, 0, 0, 0}, 2},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        // 77 is no expected word and -1 no valid count, so an entry or a count left unwritten is
        // noticed.
        std::vector<uint32_t> map(24, 77);
        krvTrcRegion placed[kTrcMaxRegions];
        int count = -1;
        ASSERT_EQ(krvTrcBuildMbMap(layout, c.regions.data(), int(c.regions.size()), c.relative, map.data(), placed,
                                   &count),
                  0u);
        EXPECT_EQ(std::vector<uint32_t>(map.begin() + 6 * c.at_row, map.begin() + 6 * c.at_row + 6), c.words);
        EXPECT_EQ(count, c.placed);
    }
    std::vector<uint32_t> map(24);
    krvTrcRegion placed[kTrcMaxRegions];
    int count = 0;
    // Kind 5 is none of the kinds the rows use and has to be refused rather than placed.
    const krvTrcRegion odd = r(0, 0, 1, 1, 5);
    EXPECT_EQ(krvTrcBuildMbMap(layout, &odd, 1, false, map.data(), placed, &count), krv_trc_error::kBadRegionKind);
}

}  // namespace
