// The background-extraction kernels against their definitions, every form this processor
// runs: the form choice of the table, the coverage code, the block operations, the keyers,
// the guided filter and the temporal kernels. krv_bgx_parity_test.cpp holds the twin test;
// tests/peers/codec/vpp checks the box sums against OpenCV and the fits against numpy.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_picture_helpers.h"
#include "codec/vpp/bgx_test_support.h"
#include "codec/vpp/krv_bgx_kernels.h"

namespace ns_vpp {
namespace krv_bgx_kernels_test {

using namespace bgx_test;

// ---- the table

using slot_words = std::array<uintptr_t, kKrvBgxKernelSlots>;
// Words() below copies the table over an array of integers, so the table must be exactly one
// pointer per slot, with no padding and no other member. A kernel added to the table without
// raising kKrvBgxKernelSlots stops the build here.
static_assert(sizeof(krvBgxKernelTable) == sizeof(slot_words));

// Lays the table out as plain integers so that a slot can be compared by its index. Slot numbers
// are therefore the order of the table's members, and moving a member renumbers the slots that the
// test below spells out. The copy avoids reading the table through a foreign type.
slot_words Words(const krvBgxKernelTable& t) {
    slot_words w;
    std::memcpy(w.data(), &t, sizeof t);
    return w;
}
// A template because the kernels have many signatures: the address becomes an integer, which lets
// unlike function types share one array of expected values.
template <class Fn>
uintptr_t Word(Fn f) {
    return reinterpret_cast<uintptr_t>(f);
}

// Builds the expected address of the three forms per slot by hand and compares them with what
// krv_bgx_kernels_for hands out for four flag words. The rows of `slots` have to follow the
// table's member order.
TEST(bgx_kernels, the_flag_word_picks_the_forms) {
    using namespace ns_util::krv_cpu;
    // The last slot is a colour conversion kernel taken from another table, so its three forms are
    // looked up there, at the full-range index, with one flag word per form.
    const uintptr_t plain31 = Word(krv_color_kernels_for(0).planar_to_i420[kKrvRangeFullIndex]);
    const uintptr_t sse2_31 = Word(krv_color_kernels_for(sse2).planar_to_i420[kKrvRangeFullIndex]);
    const uintptr_t avx2_31 = Word(krv_color_kernels_for(avx2).planar_to_i420[kKrvRangeFullIndex]);
    // Per slot: the portable kernel, the SSE2 form and the AVX2 form (0: none).
    const std::array<uintptr_t, 3> slots[kKrvBgxKernelSlots] = {
        {Word(&krv_bg_block_variation), Word(&krv_bg_block_variation_sse2),
         Word(&krv_bg_block_variation_avx2)},
        {Word(&krv_bg_ellipse_radii), Word(&krv_bg_ellipse_radii_sse2), 0},
        {Word(&ns_util::krv_copy_mb_i420_c), Word(&ns_util::krv_copy_mb_i420_sse2), 0},
        {Word(&krv_bg_blend_block_i420), Word(&krv_bg_blend_block_i420_sse2),
         Word(&krv_bg_blend_block_i420_avx2)},
        {Word(&krv_bg_mask_neighbour_mean16), Word(&krv_bg_mask_neighbour_mean16_sse2),
         Word(&krv_bg_mask_neighbour_mean16_avx2)},
        {Word(&krv_bg_quarter_neighbour_mean), Word(&krv_bg_quarter_neighbour_mean_sse2), 0},
        {Word(&krv_bg_quarter_box5_mean), Word(&krv_bg_quarter_box5_mean_sse2),
         Word(&krv_bg_quarter_box5_mean_avx2)},
        {Word(&krv_bg_key_range), Word(&krv_bg_key_range_sse2), Word(&krv_bg_key_range_avx2)},
        {Word(&krv_bg_key_distance), Word(&krv_bg_key_distance_sse2), Word(&krv_bg_key_distance_avx2)},
        {Word(&krv_bg_upsample4), Word(&krv_bg_upsample4_sse2), Word(&krv_bg_upsample4_avx2)},
        {Word(&krv_bilinear_down4), Word(&krv_bilinear_down4_sse2), Word(&krv_bilinear_down4_avx2)},
        {Word(&krv_bg_products), Word(&krv_bg_products_sse2), Word(&krv_bg_products_avx2)},
        {Word(&krv_bg_block_products), Word(&krv_bg_block_products_sse2), Word(&krv_bg_block_products_avx2)},
        {Word(&krv_bg_solve_local), Word(&krv_bg_solve_local_sse2), Word(&krv_bg_solve_local_avx2)},
        {Word(&krv_bg_apply_local), Word(&krv_bg_apply_local_sse2), Word(&krv_bg_apply_local_avx2)},
        {Word(&krv_bg_box5_sums_u8), Word(&krv_bg_box5_sums_u8_sse2), Word(&krv_bg_box5_sums_u8_avx2)},
        {Word(&krv_bg_box5_sums_u16), Word(&krv_bg_box5_sums_u16_sse2), Word(&krv_bg_box5_sums_u16_avx2)},
        {Word(&krv_bg_solve_frame), Word(&krv_bg_solve_frame_sse2), Word(&krv_bg_solve_frame_avx2)},
        {Word(&krv_bg_apply_block), Word(&krv_bg_apply_block_sse2), 0},
        {Word(&krv_bg_box_sums_u8), Word(&krv_bg_box_sums_u8_sse2), Word(&krv_bg_box_sums_u8_avx2)},
        {Word(&krv_bg_box_sums_u16), Word(&krv_bg_box_sums_u16_sse2), Word(&krv_bg_box_sums_u16_avx2)},
        {Word(&krv_bg_copy_block_planes), Word(&krv_bg_copy_block_planes_sse2), 0},
        {Word(&krv_bg_block_sad3), Word(&krv_bg_block_sad3_sse2), 0},
        {Word(&krv_bg_temporal_blend), Word(&krv_bg_temporal_blend_sse2), 0},
        {Word(&krv_bg_temporal_gradients), Word(&krv_bg_temporal_gradients_sse2),
         Word(&krv_bg_temporal_gradients_avx2)},
        {Word(&krv_bg_temporal_accumulate), Word(&krv_bg_temporal_accumulate_sse2),
         Word(&krv_bg_temporal_accumulate_avx2)},
        {Word(&krv_bg_temporal_agree), Word(&krv_bg_temporal_agree_sse2), Word(&krv_bg_temporal_agree_avx2)},
        {Word(&krv_bg_temporal_spread), Word(&krv_bg_temporal_spread_sse2),
         Word(&krv_bg_temporal_spread_avx2)},
        {Word(&krv_bilinear_upsample_2x), Word(&krv_bilinear_upsample_2x_sse2), 0},
        {Word(&krv_bg_spill_alpha), Word(&krv_bg_spill_alpha_sse2), Word(&krv_bg_spill_alpha_avx2)},
        {Word(&krv_bg_despill_i420), Word(&krv_bg_despill_i420_sse2), Word(&krv_bg_despill_i420_avx2)},
        {plain31, sse2_31, avx2_31},
    };
    // The slots with an AVX2 form, as the extraction's owner lists them.
    const std::vector<int> with_avx2 = {0,  3,  4,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                        15, 16, 17, 19, 20, 24, 25, 26, 27, 29, 30, 31};
    // The count and the list pin the same set from two sides: 24 slots have an AVX2 form, and the
    // 24 distinct slots listed all have one, so no unlisted slot can. A kernel that gains or loses
    // an AVX2 form needs both changed.
    int count = 0;
    for (int s = 0; s < kKrvBgxKernelSlots; ++s)
        count += slots[s][2] != 0;
    EXPECT_EQ(count, 24);
    for (const int s : with_avx2)
        EXPECT_NE(slots[s][2], 0u) << "slot " << s;

    // What one flag word should pick: 0 is the portable kernel, 1 the SSE2 form, 2 the AVX2 form.
    // Two levels are needed because a slot lacking an AVX2 form has to fall back.
    struct word_case {
        uint32_t word;
        int level_with_avx2, level_without;  // index into a slot's forms
    };
    // The last case sets AVX2 without SSE2: a slot with an AVX2 form takes it, while one without
    // drops to the portable kernel and not to SSE2. The two flags are judged separately; neither
    // implies the other.
    const word_case kCases[] = {{0, 0, 0}, {sse2, 1, 1}, {sse2 | avx2, 2, 1}, {avx2, 2, 0}};
    for (const word_case& c : kCases) {
        const slot_words got = Words(krv_bgx_kernels_for(c.word));
        for (int s = 0; s < kKrvBgxKernelSlots; ++s) {
            // Slot 1, for instance, has no AVX2 form: with both flags set its expected level is 1,
            // the SSE2 form, where slot 0 expects level 2.
            const int level = slots[s][2] != 0 ? c.level_with_avx2 : c.level_without;
            EXPECT_EQ(got[s], slots[s][level])
                << "flags 0x" << std::hex << c.word << std::dec << " slot " << s;
        }
    }
    // Every portable, SSE2 and AVX2 kernel is a different function.
    for (int s = 0; s < kKrvBgxKernelSlots; ++s) {
        // If two forms shared an address, the comparisons above would pass whichever of them was
        // picked.
        EXPECT_NE(slots[s][0], slots[s][1]) << s;
        EXPECT_NE(slots[s][0], 0u) << s;
    }
}

// ---- the coverage code

TEST(bgx_kernels, coverage_code_classifies_rows_columns_and_block) {
    // One 4 × 4 alpha block and its expected classes. A row or column sum below 16 is class 0,
    // above 1004 class 1, and 2 in between; four samples reach 1020 at most. `low` counts the
    // single samples below 16.
    struct coverage_case {
        const char* name;
        std::array<uint8_t, 16> alpha;  // rows top to bottom
        uint32_t bottom, top, right, left, block, low;
    };
    // The cases sit on the limits. In "sums 15 and 16" the top row sums to 15 and is class 0, the
    // bottom row to 16 and is class 2, and the left column to 31, also class 2; the sample of 16
    // itself is not low, which leaves 15 low ones.
    const coverage_case kCases[] = {
        {"all zero", {}, 0, 0, 0, 0, 0, 16},
        {"all 255",
         {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
         1,
         1,
         1,
         1,
         1,
         0},
        // A single 20 in the top row of zeros: that row and the left column are mixed.
        {"one 20 in a row of zeros", {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 2, 0, 2, 2, 15},
        // Row sums 15 (class 0) and 16 (class 2): the limit is "below 16".
        {"sums 15 and 16", {15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0}, 2, 0, 0, 2, 2, 15},
        // 1004 is not above 1004; 1005 is.
        {"sums 1004 and 1005",
         {251, 251, 251, 251, 0, 0, 0, 0, 0, 0, 0, 0, 255, 250, 250, 250},
         1,
         2,
         2,
         2,
         2,
         8},
        // Three samples below 16 in bits 16 and up.
        {"low count",
         {15, 16, 200, 7, 255, 255, 255, 255, 255, 255, 255, 255, 0, 255, 255, 255},
         2,
         2,
         2,
         2,
         2,
         3},
    };
    for (const coverage_case& c : kCases) {
        SCOPED_TRACE(c.name);
        // In a block with a stride of 7: the other bytes of the rows must not count.
        uint8_t buffer[4 * 7];
        // The filler is 99, so one stray byte read into a row of zeros would lift its sum past 16
        // and change the class.
        std::memset(buffer, 99, sizeof buffer);
        for (int i = 0; i < 16; ++i)
            buffer[(i / 4) * 7 + i % 4] = c.alpha[i];
        // One call gives all six results packed in a word, which the accessors below take apart.
        const uint32_t code = krv_bgx_coverage_code(buffer, 7);
        EXPECT_EQ(krv_bgx_code_bottom(code), c.bottom);
        EXPECT_EQ(krv_bgx_code_top(code), c.top);
        EXPECT_EQ(krv_bgx_code_right(code), c.right);
        EXPECT_EQ(krv_bgx_code_left(code), c.left);
        EXPECT_EQ(krv_bgx_code_block(code), c.block);
        EXPECT_EQ(krv_bgx_code_low_count(code), c.low);
        // The classes lie below bit 10 and the count starts at bit 16; a bit set between them
        // would mean that a field has run over.
        EXPECT_EQ(code & 0xfc00u, 0u) << "bits 10-15";
        uint8_t classes[4];
        // The byte form has to agree with the packed code. It returns the bottom class and stores
        // left, right, top, bottom in that order, the order in which the guided filter's apply
        // kernels are checked further down.
        EXPECT_EQ(krv_bgx_coverage_bytes(buffer, 7, classes), c.bottom);
        EXPECT_EQ(classes[0], c.left);
        EXPECT_EQ(classes[1], c.right);
        EXPECT_EQ(classes[2], c.top);
        EXPECT_EQ(classes[3], c.bottom);
    }
}

// ---- block operations

TEST(bgx_kernels, a_constant_block_stays_constant) {
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        for (const int v : {0, 1, 77, 200, 255}) {
            SCOPED_TRACE(v);
            // The sources have a margin because the window kernels read around the block: one
            // sample for the neighbour mean, two for the 5 × 5 box. The margin has to hold v as
            // well, or the outputs at the edge would differ.
            plane<> src(16, 16, 4), dst(16, 16, 0);
            src.fill([&] { return v; });
            // Tells whether the w × h samples of the plane all equal v, leaving at the first that
            // does not; v is the loop's current value, taken by reference.
            const auto all = [&](const plane<>& p, int w, int h) {
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        if (p.origin()[y * p.stride + x] != v) return false;
                return true;
            };
            f.table.mask_neighbour_mean16(dst.origin(), dst.stride, src.origin(), src.stride);
            EXPECT_TRUE(all(dst, 16, 16)) << "slot 4";
            plane<> quarter(4, 4, 2), out4(4, 4, 0);
            quarter.fill([&] { return v; });
            f.table.quarter_neighbour_mean(out4.origin(), out4.stride, quarter.origin(), quarter.stride);
            EXPECT_TRUE(all(out4, 4, 4)) << "slot 5";
            // The extreme is 255: 25·41·255 + 512 = 261887, and shifted right by 10 that is 255,
            // so the slightly large weight does not push a white block out of the byte range.
            f.table.quarter_box5_mean(out4.origin(), out4.stride, quarter.origin(), quarter.stride);
            // 41/1024 stands for 1/25: 25·41·v + 512 >> 10 is v for every byte.
            EXPECT_TRUE(all(out4, 4, 4)) << "slot 6";
            f.table.upsample4(dst.origin(), dst.stride, quarter.origin(), quarter.stride);
            EXPECT_TRUE(all(dst, 16, 16)) << "slot 9";
            // This kernel takes its source first and its destination second, the reverse of its
            // neighbours here. The 4, 4 is the size of the destination, while the same pair passed
            // to upsample2 below is the size of the source.
            f.table.downsample4(src.origin(), src.stride, out4.origin(), out4.stride, 4, 4);
            EXPECT_TRUE(all(out4, 4, 4)) << "slot 10";
            plane<> up(8, 8, 0);
            f.table.upsample2(up.origin(), up.stride, quarter.origin(), quarter.stride, 4, 4);
            EXPECT_TRUE(all(up, 8, 8)) << "slot 28";
        }
    }
}

// Enlarging four times puts the output samples at eighths of a source step. Columns 0 and 3 of a
// cell lie 3/8 from its centre and weigh 5:3, columns 1 and 2 lie 1/8 away and weigh 7:1. The
// product of the row and column weights gives 64ths, hence the + 32 and the shift by 6.
TEST(bgx_kernels, upsample4_weighs_eighths_of_the_neighbours) {
    std::mt19937 rng(9);
    // One sample of margin is enough: the outermost outputs mix in the neighbour just outside the
    // 4 × 4 block.
    plane<> src(4, 4, 1);
    src.fill([&] { return rng() & 0xff; });
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        plane<> dst(16, 16, 0);
        f.table.upsample4(dst.origin(), dst.stride, src.origin(), src.stride);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                // The corner of a cell leans on the neighbours above and to the left: 5·5 = 25 for
                // the cell itself, 5·3 = 15 for each side and 3·3 = 9 for the diagonal, 64 in all.
                const int m = src.at(c, r), left = src.at(c - 1, r), up = src.at(c, r - 1),
                          ul = src.at(c - 1, r - 1);
                EXPECT_EQ(dst.at(4 * c, 4 * r), (25 * m + 15 * left + 15 * up + 9 * ul + 32) >> 6)
                    << r << "," << c;
                // One step further in the weights are 7 and 1: 49, 7, 7 and 1.
                EXPECT_EQ(dst.at(4 * c + 1, 4 * r + 1), (49 * m + 7 * left + 7 * up + ul + 32) >> 6)
                    << r << "," << c;
                // The opposite corner must lean right and down with the same weights, which
                // catches a kernel that shifts the picture by one sample.
                const int right = src.at(c + 1, r), down = src.at(c, r + 1), dr = src.at(c + 1, r + 1);
                EXPECT_EQ(dst.at(4 * c + 3, 4 * r + 3), (25 * m + 15 * right + 15 * down + 9 * dr + 32) >> 6);
                // Column 2 of row 0 joins both kinds: 7:1 towards the right and 5:3 towards the
                // row above give 35, 5, 21 and 3. Swapped axes would pass the symmetric checks
                // before it, but not this one.
                EXPECT_EQ(dst.at(4 * c + 2, 4 * r),
                          (35 * m + 5 * right + 21 * up + 3 * src.at(c + 1, r - 1) + 32) >> 6);
            }
    }
}

// The extraction smooths its keyed quarter samples in place: every output must come from
// the block as it was, in every form.
TEST(bgx_kernels, quarter_means_in_place_read_the_block_as_it_was) {
    std::mt19937 rng(5);
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        // Several random blocks, because a form that reads back its own output may by chance round
        // to the same bytes in one of them.
        for (int round = 0; round < 20; ++round) {
            plane<> src(4, 4, 2);
            src.fill([&] { return rng() & 0xff; });
            for (const auto slot :
                 {&krvBgxKernelTable::quarter_neighbour_mean, &krvBgxKernelTable::quarter_box5_mean}) {
                // `inside` starts as a copy of the source, margin included, so the two calls see
                // equal input and differ only in that the second writes over what it reads. A form
                // that stored row 0 before loading it for row 1 would give other bytes.
                plane<> apart(4, 4, 0), inside = src;
                (f.table.*slot)(apart.origin(), apart.stride, src.origin(), src.stride);
                (f.table.*slot)(inside.origin(), inside.stride, inside.origin(), inside.stride);
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 4; ++x)
                        ASSERT_EQ(inside.at(x, y), apart.at(x, y)) << x << "," << y;
            }
        }
    }
}

TEST(bgx_kernels, neighbour_means_leave_the_centre_out) {
    // A single bright sample: its own output ignores it, its eight neighbours get 255 / 8.
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        plane<> src(16, 16, 1), dst(16, 16, 0);
        src.fill([] { return 0; });
        src.at(5, 7) = 255;
        f.table.mask_neighbour_mean16(dst.origin(), dst.stride, src.origin(), src.stride);
        EXPECT_EQ(dst.at(5, 7), 0);
        // The eight neighbours are added with 4 for rounding and shifted by 3: 259 >> 3 = 32. At
        // (7, 7), two columns from the bright sample, nothing of it may arrive.
        EXPECT_EQ(dst.at(4, 6), (255 + 4) >> 3);
        EXPECT_EQ(dst.at(6, 8), (255 + 4) >> 3);
        EXPECT_EQ(dst.at(7, 7), 0);
        plane<> q(4, 4, 1), out(4, 4, 0);
        q.fill([] { return 0; });
        // The sample lies outside the block, diagonal to its corner, so it is one of the eight
        // neighbours of (0, 0) alone: 204 >> 3 = 25 there and 0 at (1, 0).
        q.at(-1, -1) = 200;  // a border sample reaches only the corner
        f.table.quarter_neighbour_mean(out.origin(), out.stride, q.origin(), q.stride);
        EXPECT_EQ(out.at(0, 0), (200 + 4) >> 3);
        EXPECT_EQ(out.at(1, 0), 0);
    }
}

// The forms are allowed to differ at alpha 0 and 255, and the expected value below follows the
// form. A change that made them agree would have to change this test too.
TEST(bgx_kernels, blend_mixes_by_alpha_and_portable_passes_the_ends_through) {
    std::mt19937 rng(3);
    plane<> fy(16, 16, 0), by(16, 16, 0), fu(8, 8, 0), fv(8, 8, 0), bu(8, 8, 0), bv(8, 8, 0);
    for (plane<>* p : {&fy, &by, &fu, &fv, &bu, &bv})
        p->fill([&] { return rng() & 0xff; });
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        for (const int a : {0, 128, 255}) {
            SCOPED_TRACE(a);
            plane<> alpha(16, 16, 0), oy(16, 16, 0), ou(8, 8, 0), ov(8, 8, 0);
            alpha.fill([&] { return a; });
            // One stride for the three pictures' luma (chroma at half of it).
            std::vector<uint8_t> out(32 * 16 + 16 * 8 * 2), fg(out.size()), bg(out.size());
            // A picture is 768 bytes: 16 luma rows at stride 32, then U at 512 and V at 640 with 8
            // rows each at stride 16. The kernel gets only the luma stride, so the chroma rows
            // must lie at half of it.
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x)
                    fg[y * 32 + x] = fy.at(x, y), bg[y * 32 + x] = by.at(x, y);
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    fg[512 + y * 16 + x] = fu.at(x, y), bg[512 + y * 16 + x] = bu.at(x, y);
                    fg[640 + y * 16 + x] = fv.at(x, y), bg[640 + y * 16 + x] = bv.at(x, y);
                }
            f.table.blend_block_i420(out.data(), out.data() + 512, out.data() + 640, 32, fg.data(),
                                     fg.data() + 512, fg.data() + 640, 32, bg.data(), bg.data() + 512,
                                     bg.data() + 640, 32, alpha.origin(), alpha.stride);
            const bool portable = f.word == 0;
            // The shift by 8 divides by 256 while the weights add to 255, so the plain formula
            // cannot reproduce white: at alpha 255 a sample of 255 gives (65025 + 128) >> 8 = 254.
            // The portable kernel copies at the two ends and returns 255; the other forms apply
            // the formula throughout.
            const auto want = [&](int fv_, int bv_) {
                if (a == 255 && portable) return fv_;
                if (a == 0 && portable) return bv_;
                return (fv_ * a + bv_ * (255 - a) + 128) >> 8;
            };
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x)
                    ASSERT_EQ(out[y * 32 + x], want(fg[y * 32 + x], bg[y * 32 + x]));
            for (const int base : {512, 640})
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) {
                        const int i = base + y * 16 + x;
                        ASSERT_EQ(out[i], want(fg[i], bg[i])) << "chroma " << x << "," << y;
                    }
        }
        // Chroma takes the rounded mean of its four alphas: (1 + 2 + 2 + 2 + 2) >> 2 = 2,
        // where the truncated mean would be 1.
        plane<> alpha(16, 16, 0);
        // Only the top left 2 × 2 group of alphas is uneven, so the first chroma sample alone
        // tells the rounded from the truncated mean.
        alpha.fill([] { return 2; });
        alpha.at(0, 0) = 1;
        std::vector<uint8_t> out(32 * 16 + 256, 0), fg(out.size(), 255), bg(out.size(), 0);
        f.table.blend_block_i420(out.data(), out.data() + 512, out.data() + 640, 32, fg.data(),
                                 fg.data() + 512, fg.data() + 640, 32, bg.data(), bg.data() + 512,
                                 bg.data() + 640, 32, alpha.origin(), alpha.stride);
        // A foreground of 255 over a background of 0 makes the alpha used readable from the
        // output: 638 >> 8 = 2 for an alpha of 2, and 383 >> 8 = 1 for an alpha of 1, the one luma
        // sample (0, 0) uses.
        EXPECT_EQ(out[512], (255 * 2 + 128) >> 8);
        EXPECT_EQ(out[0], (255 * 1 + 128) >> 8);
    }
}

// The three entries of k are scaled by the missing alpha and taken off luma, U and V in turn; the
// chroma is then pulled towards grey by the saturation byte s. Only the first row of each plane is
// compared with the formula.
TEST(bgx_kernels, despill_darkens_and_desaturates_by_the_mask) {
    std::mt19937 rng(4);
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        struct despill_case {
            const char* name;
            int alpha, s;
            int32_t k[3];
        };
        // At alpha 255 nothing is taken off, so saturation can be seen alone. The last case has
        // negative entries, which add instead: 155·(−60) subtracted over 128 lifts luma by 9300 >>
        // 7 = 72, up to the clamp.
        const despill_case kCases[] = {
            {"opaque keeps luma", 255, 200, {40, -30, 17}},
            {"saturation 0 gives grey chroma", 255, 0, {40, -30, 17}},
            {"transparent", 0, 256 - 1, {40, -30, 17}},
            {"half", 100, 128, {-60, 90, -128}},
        };
        for (const despill_case& c : kCases) {
            SCOPED_TRACE(c.name);
            std::vector<uint8_t> src(32 * 16 + 256), out(src.size(), 0);
            for (auto& v : src)
                v = uint8_t(rng());
            plane<> alpha(16, 16, 0, 16);  // stride 32: the saturation bytes at stride 16
            alpha.fill([&] { return c.alpha; });
            // One saturation byte per chroma sample, 8 rows at stride 16, half the stride of the
            // alpha plane. The assertion on 32 further down guards that layout: with another alpha
            // stride the kernel would step through these bytes wrongly.
            std::vector<uint8_t> sat(16 * 8, uint8_t(c.s));
            f.table.despill_i420(out.data(), out.data() + 512, out.data() + 640, 32, src.data(),
                                 src.data() + 512, src.data() + 640, 32, alpha.origin(), alpha.stride, c.k,
                                 sat.data());
            ASSERT_EQ(alpha.stride, 32);
            // The chroma weight is the rounded mean of four missing alphas. The plane is uniform
            // here, so it comes down to 255 − alpha, 155 in the "half" case.
            const int t = (4 * (255 - c.alpha) + 2) >> 2;
            for (int i = 0; i < 16; ++i) {
                const int y = src[i];
                // The shift rounds towards minus infinity: for the transparent case −255·40 =
                // −10200 gives −80 and not −79, and a form that truncates towards zero would be
                // one off.
                EXPECT_EQ(out[i], std::clamp(y + (((c.alpha - 255) * c.k[0]) >> 7), 0, 255));
            }
            for (int i = 0; i < 8; ++i)
                for (int p = 0; p < 2; ++p) {
                    const int at = 512 + 128 * p + i;
                    // The subtraction is clamped before the saturation is applied, and the order
                    // matters: with t = 155 and k = −128 the V sample rises by 155 and may pass
                    // 255, which has to be cut before it is scaled.
                    const int u1 = std::clamp(src[at] - ((t * c.k[1 + p]) >> 7), 0, 255);
                    // Scaling about 128 keeps grey where it is: with s = 128 a sample of 128 gives
                    // 64 + 128 − 64 = 128, and with s = 0 the result is 128 for any input.
                    EXPECT_EQ(out[at], std::clamp(((u1 * c.s) >> 8) + 128 - (c.s >> 1), 0, 255))
                        << "plane " << p;
                }
            if (c.alpha == 255) {
                EXPECT_EQ(std::memcmp(out.data(), src.data(), 16), 0);
            }
            if (c.s == 0) {
                EXPECT_EQ(out[512], 128);
            }
        }
    }
}

TEST(bgx_kernels, copies_take_their_rows) {
    std::mt19937 rng(8);
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        // 32-byte strides keep the SSE2 copy's destination rows aligned (chroma at 16).
        alignas(32) uint8_t src[64 * 24], dst[32 * 24];
        for (auto& v : src)
            v = uint8_t(rng());
        std::memset(dst, 0, sizeof dst);
        // The strides passed are those of luma, 32 and 64; the chroma rows are taken at 16 and 32.
        // U and V start at 512 and 640 in the destination, at 1024 and 1280 in the source, right
        // behind the luma rows.
        f.table.copy_block_i420(dst, src, 32, 64, dst + 512, src + 1024, dst + 640, src + 1280);
        for (int y = 0; y < 16; ++y)
            EXPECT_EQ(std::memcmp(dst + 32 * y, src + 64 * y, 16), 0) << y;
        for (int y = 0; y < 8; ++y) {
            EXPECT_EQ(std::memcmp(dst + 512 + 16 * y, src + 1024 + 32 * y, 8), 0) << y;
            EXPECT_EQ(std::memcmp(dst + 640 + 16 * y, src + 1280 + 32 * y, 8), 0) << y;
            // The destination was cleared, so a copy that moves 16 bytes per chroma row would
            // leave random bytes in the unused half of it.
            EXPECT_EQ(dst[512 + 16 * y + 8], 0) << "nothing past 8 chroma bytes";
        }
        // Cleared again, since the rows of the full copy would otherwise hide both a missing row
        // and one too many.
        std::memset(dst, 0, sizeof dst);
        // The last argument counts luma rows, and half as many chroma rows follow: 6 and 3.
        f.table.copy_block_planes(dst, src, 32, 64, dst + 512, src + 1024, dst + 640, src + 1280, 6);
        for (int y = 0; y < 6; ++y)
            EXPECT_EQ(std::memcmp(dst + 32 * y, src + 64 * y, 16), 0) << y;
        EXPECT_EQ(dst[32 * 6], 0) << "6 rows only";
        // This is chroma row 2, the last one to be copied; row 3, at 512 + 48, has to stay clear.
        EXPECT_EQ(std::memcmp(dst + 512 + 32, src + 1024 + 64, 8), 0);
        EXPECT_EQ(dst[512 + 48], 0) << "3 chroma rows only";
    }
}

// ---- colour model and keyers

TEST(bgx_kernels, block_variation_compares_the_five_samples) {
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        plane<> r(16, 16, 0), g(16, 16, 0), b(16, 16, 0);
        for (plane<>* p : {&r, &g, &b})
            p->fill([] { return 100; });
        // Started at −1, which the kernel should not produce, so a result left unwritten is told
        // from a true 0.
        int32_t luma = -1, chroma = -1;
        f.table.block_variation(&luma, &chroma, r.origin(), g.origin(), b.origin(), r.stride);
        EXPECT_EQ(luma, 0);
        EXPECT_EQ(chroma, 0);
        // Only the five samples count: a sample between them changes nothing.
        r.at(3, 3) = 0;
        f.table.block_variation(&luma, &chroma, r.origin(), g.origin(), b.origin(), r.stride);
        EXPECT_EQ(luma, 0);
        // The centre 40 above in red alone: d = ±(40, 0, 0) against the four corners.
        // Later minus earlier: centre − corner = +40 gives (42 >> 2) = 10; chroma (82 >> 2)² +
        // 2·(−38 >> 2)² = 400 + 2·100.
        r.at(8, 8) = 140;
        // Four pairs differ here, centre against each corner, and the luma result is 10 and not
        // 40: the largest pair counts, not their sum.
        f.table.block_variation(&luma, &chroma, r.origin(), g.origin(), b.origin(), r.stride);
        EXPECT_EQ(luma, 10);
        EXPECT_EQ(chroma, 20 * 20 + 2 * 10 * 10);
        // Colours far apart cap the chroma energy at 65535.
        r.at(0, 0) = 255, g.at(0, 0) = 0, b.at(0, 0) = 0;
        r.at(15, 15) = 0, g.at(15, 15) = 255, b.at(15, 15) = 255;
        f.table.block_variation(&luma, &chroma, r.origin(), g.origin(), b.origin(), r.stride);
        // From (255, 0, 0) to (0, 255, 255) the red term is (−1020 + 2) >> 2 = −255 and the other
        // two are 512 >> 2 = 128. The squares add up to 65025 + 2·16384 = 97793, past the cap.
        EXPECT_EQ(chroma, 65535);
        EXPECT_EQ(luma, (255 + 2) >> 2);
    }
}

// The output has one radius per whole degree from 0 to 180. The first pair of half-axes shapes 0
// to 90, the second 90 to 180; in a pair the first value is the radius at 90° and the second the
// one at the outer end.
TEST(bgx_kernels, ellipse_radii_join_two_quarter_ellipses) {
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        uint16_t out[181];
        f.table.ellipse_radii(out, 40, 300, 40, 300, krv_bg_cos2_table(), krv_bg_sin2_table());
        EXPECT_EQ(out[0], 300);
        EXPECT_EQ(out[180], 300);
        // Both quarters meet at 90°, where the entry is the rounded mean of their two radii. With
        // 40 on both sides the mean hides the rule; the 10 and 31 further down show it, giving 42
        // >> 1 = 21.
        EXPECT_EQ(out[90], (40 + 40 + 1) >> 1);
        for (int t = 0; t <= 90; ++t)
            EXPECT_EQ(out[t], out[180 - t]) << t;
        // At 45°: a·b / √((a² + b²) / 2), rounded.
        EXPECT_NEAR(out[45], 40.0 * 300 / std::sqrt((40.0 * 40 + 300.0 * 300) / 2), 0.5 + 1e-3);
        f.table.ellipse_radii(out, 10, 20, 31, 50, krv_bg_cos2_table(), krv_bg_sin2_table());
        EXPECT_EQ(out[90], (10 + 31 + 1) >> 1);
        EXPECT_EQ(out[0], 20);
        EXPECT_EQ(out[180], 50);
        // Both half-axes zero: the radius is 0, not a division by zero.
        f.table.ellipse_radii(out, 0, 0, 0, 0, krv_bg_cos2_table(), krv_bg_sin2_table());
        for (int t = 0; t <= 180; ++t)
            ASSERT_EQ(out[t], 0) << t;
    }
    // The arc-cosine table: whole degrees rounded to the nearest; entry 2320 (55.4999991°)
    // holds 56, as single precision rounds it.
    const uint8_t* acos = krv_bg_acos_table();
    // The index is the cosine in steps of 1/4096, so entry 0 is 90° and entry 4096 is 0°. The
    // table has 4097 entries, and an index of 4096 is valid.
    EXPECT_EQ(acos[0], 90);
    EXPECT_EQ(acos[4096], 0);
    EXPECT_EQ(acos[2320], 56);
    // The extra 1e-5 lets entry 2320 through: 56 stands for 55.4999991, which is 0.5000009 away.
    for (int i = 0; i <= 4096; ++i)
        ASSERT_NEAR(acos[i], std::acos(i / 4096.0) * 180.0 / M_PI, 0.5 + 1e-5) << i;
    // The tables hold squares by whole degree: both cos² 60° and sin² 30° are 0.25.
    EXPECT_FLOAT_EQ(krv_bg_cos2_table()[60], 0.25f);
    EXPECT_FLOAT_EQ(krv_bg_sin2_table()[30], 0.25f);
}

// A model table of one entry everywhere; an entry holds hi above lo.
std::vector<uint32_t> ModelTable(uint32_t entry) {
    // One entry per azimuth row and elevation, the rows one after another, so an entry is found at
    // azimuth · kKrvBgModelElevations + elevation.
    return std::vector<uint32_t>(size_t(kKrvBgModelRows) * kKrvBgModelElevations, entry);
}
// Packs the two radii of a model entry. Both must lie in 0..65535: a larger or negative lo would
// set bits in the half that holds hi.
uint32_t Entry(int lo, int hi) {
    return uint32_t(hi) << 16 | uint32_t(lo);
}

// Finds out which entry a colour leads to without asking the kernel: a single marked entry, or a
// marked row or column, is the only place that can turn the alpha to 0.
TEST(bgx_kernels, range_keyer_looks_up_azimuth_and_elevation) {
    // Every entry keeps the picture (lo = hi = 0) except the one under test, which clears
    // it: alpha 0 shows that exactly that entry was read.
    struct geometry_case {
        const char* name;
        int d[3];
        // −1 means that this coordinate is not pinned and the whole row or column is marked; the
        // case then tests the other one alone.
        int azimuth, elevation;
    };
    // The differences are chosen so that key plus d stays within a byte: 50 + 200 = 250 is the
    // largest component, 40 − 30 = 10 the smallest. Equal components lie on the grey axis,
    // elevation 0 upwards and 180 downwards, and a difference summing to zero lies at 90.
    const geometry_case kCases[] = {
        {"equal positive", {30, 30, 30}, 60, 0},
        {"equal negative", {-30, -30, -30}, 60, 180},
        {"red largest, green = blue", {50, 10, 10}, 60, -1},
        {"red = blue largest", {50, 10, 50}, 1, -1},
        {"green largest", {0, 40, 0}, 180, -1},
        {"middle one below the largest: row 360", {199, 0, 200}, 360, -1},
        {"across the grey axis", {20, -20, 0}, -1, 90},
    };
    const uint8_t key[3] = {40, 60, 50};
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        for (const geometry_case& c : kCases) {
            SCOPED_TRACE(c.name);
            plane<> r(4, 4, 0), g(4, 4, 0), b(4, 4, 0), alpha(4, 4, 0);
            const int pixel[3] = {key[0] + c.d[0], key[1] + c.d[1], key[2] + c.d[2]};
            r.fill([&] { return pixel[0]; }), g.fill([&] { return pixel[1]; }),
                b.fill([&] { return pixel[2]; });
            std::vector<uint32_t> model = ModelTable(Entry(0, 0));
            // The marked entries have both radii at 1000, beyond the longest distance between two
            // byte colours, about 442, so a pixel that reads one of them is cleared however far
            // from the key it is.
            for (int az = 0; az < kKrvBgModelRows; ++az)
                for (int el = 0; el < kKrvBgModelElevations; ++el)
                    if ((c.azimuth < 0 || az == c.azimuth) && (c.elevation < 0 || el == c.elevation))
                        model[size_t(az) * kKrvBgModelElevations + el] = Entry(1000, 1000);
            const uint32_t code = f.table.key_range(r.origin(), g.origin(), b.origin(), r.stride, key,
                                                    model.data(), alpha.origin(), alpha.stride);
            EXPECT_EQ(alpha.at(2, 1), 0);
            EXPECT_EQ(krv_bgx_code_block(code), 0u);
        }
        // A pixel equal to the key is 0 for any entry; lo = hi = 10 gives 0 up to distance
        // 10 and 255 beyond.
        const std::vector<uint32_t> model = ModelTable(Entry(10, 10));
        // One distance per row: 0, 10, again 10 as √(36 + 64), and 11. The third checks that the
        // distance is Euclidean, since its components add up to 14.
        const int rows[4][3] = {{0, 0, 0}, {10, 0, 0}, {6, 8, 0}, {11, 0, 0}};
        plane<> r(4, 4, 0), g(4, 4, 0), b(4, 4, 0), alpha(4, 4, 0);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                r.at(x, y) = uint8_t(key[0] + rows[y][0]), g.at(x, y) = uint8_t(key[1] + rows[y][1]),
                        b.at(x, y) = uint8_t(key[2] + rows[y][2]);
        const uint32_t code = f.table.key_range(r.origin(), g.origin(), b.origin(), r.stride, key,
                                                model.data(), alpha.origin(), alpha.stride);
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(alpha.at(x, 0), 0);
            EXPECT_EQ(alpha.at(x, 1), 0);
            EXPECT_EQ(alpha.at(x, 2), 0);
            EXPECT_EQ(alpha.at(x, 3), 255);
        }
        // The coverage code comes with the matte: the bottom row of four 255s sums to 1020, class
        // 1, and the three rows of zeros supply the 12 low samples.
        EXPECT_EQ(krv_bgx_code_bottom(code), 1u);
        EXPECT_EQ(krv_bgx_code_top(code), 0u);
        EXPECT_EQ(krv_bgx_code_low_count(code), 12u);
    }
}

TEST(bgx_kernels, range_keyer_ramps_between_the_radii) {
    // lo 10, hi 30 everywhere: distance 20 lies half-way, (10·255 + 10) / 20 = 128.
    const std::vector<uint32_t> model = ModelTable(Entry(10, 30));
    const uint8_t key[3] = {100, 100, 100};
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        plane<> r(4, 4, 0), g(4, 4, 0), b(4, 4, 0), alpha(4, 4, 0);
        r.fill([] { return 120; }), g.fill([] { return 100; }), b.fill([] { return 100; });
        f.table.key_range(r.origin(), g.origin(), b.origin(), r.stride, key, model.data(), alpha.origin(),
                          alpha.stride);
        // The portable kernel has to hit 128 exactly. The other forms may be one off on the ramp,
        // but not at its ends, which the tests around this one compare exactly.
        EXPECT_NEAR(alpha.at(0, 0), 128, f.word == 0 ? 0 : 1);
    }
}

TEST(bgx_kernels, distance_keyer_bands) {
    // The table replaces a square root and rounds to the nearest integer. Its last entry is held
    // at 255, as √65535 is about 255.998 and rounding it would give 256, which does not fit the
    // byte.
    const std::vector<uint8_t> root = RootTable();
    EXPECT_EQ(root[0], 0);
    EXPECT_EQ(root[2], 1);
    EXPECT_EQ(root[3], 2);   // 3 lies nearer 4 than 1
    EXPECT_EQ(root[12], 3);  // 12 nearer 9 than 16
    EXPECT_EQ(root[13], 4);
    EXPECT_EQ(root[65535], 255);
    const uint8_t key[3] = {60, 160, 60};
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        // d = (a, −a, 0): brightness (0 + 2) >> 2 = 0, inside the inner band −10..10.
        for (const int a : {3, 9, 20, 41}) {
            SCOPED_TRACE(a);
            // The chroma of a component is twice itself less the other two, quartered with
            // rounding: 3a for red, −3a for green, 0 for blue. For a = 20 that is 62 >> 2 = 15 and
            // −58 >> 2 = −15, energy 450 and root 21.
            const int cr = (3 * a + 2) >> 2, cg = (-3 * a + 2) >> 2;
            const int w = root[size_t(cr * cr + cg * cg)];
            plane<> r(4, 4, 0), g(4, 4, 0), b(4, 4, 0), alpha(4, 4, 0);
            r.fill([&] { return key[0] + a; }), g.fill([&] { return key[1] - a; }),
                b.fill([&] { return key[2]; });
            // Keys the flat block with only the upper chroma limit changing. The inner brightness
            // band is −10 to 10, the outer one −34 to 34, and the lower chroma limit is 0.
            const auto run = [&](int chroma_high) {
                f.table.key_distance(r.origin(), g.origin(), b.origin(), r.stride, alpha.origin(),
                                     alpha.stride, key[0], key[1], key[2], root.data(), -10, 10, 0,
                                     int16_t(chroma_high), -34, 34);
                return alpha.at(1, 2);
            };
            EXPECT_EQ(run(w), 0) << "at chroma high: inside the band, not keyed by chroma";
            EXPECT_EQ(run(w + 5), 0);
            // The limit itself still belongs to the band: w equal to it gives 0, and w one above
            // it gives 255 at once, with no ramp inside the inner brightness band.
            EXPECT_EQ(run(w - 1), 255) << "above chroma high";
        }
        // Outside the inner band, the ramp: d = (24, 24, 24) → brightness (72 + 2) >> 2 = 18,
        // 8 into the outer band above inner high 10, chroma 0 → w = 0 ≤ chroma low: 0.
        plane<> r(4, 4, 0), g(4, 4, 0), b(4, 4, 0), alpha(4, 4, 0);
        // The 12 added to red and taken from green leave the brightness sum at 72 but bring in
        // chroma, so that the pixel lands on the ramp.
        r.fill([&] { return key[0] + 24 + 12; }), g.fill([&] { return key[1] + 24 - 12; }),
            b.fill([&] { return key[2] + 24; });
        // d = (36, 12, 24): brightness (72 + 2) >> 2 = 18; chroma (2·36 − 36 + 2) >> 2 = 9,
        // (24 − 60 + 2) >> 2 = −9, (48 − 48 + 2) >> 2 = 0 → energy 162, w = 13.
        const int w = root[162];
        ASSERT_EQ(w, 13);
        f.table.key_distance(r.origin(), g.origin(), b.origin(), r.stride, alpha.origin(), alpha.stride,
                             key[0], key[1], key[2], root.data(), -10, 10, 3, 20, -34, 34);
        // ((13 − 3)·8·255) / (17·24) = 50.
        EXPECT_NEAR(alpha.at(0, 0), (10 * 8 * 255) / (17 * 24), f.word == 0 ? 0 : 1);
        // Brightness 18 above outer high 17: kept.
        f.table.key_distance(r.origin(), g.origin(), b.origin(), r.stride, alpha.origin(), alpha.stride,
                             key[0], key[1], key[2], root.data(), -31, -7, 3, 20, -55, 17);
        EXPECT_EQ(alpha.at(3, 3), 255);
        // At outer high exactly: not 255 by the brightness test.
        f.table.key_distance(r.origin(), g.origin(), b.origin(), r.stride, alpha.origin(), alpha.stride,
                             key[0], key[1], key[2], root.data(), -30, -6, 3, 20, -54, 18);
        // With an inner limit of −6 and an outer one of 18 the pixel is 24 of 24 into the band, so
        // the brightness factor cancels and 10·255 / 17 = 150 remains. The limit is therefore
        // inclusive, and this result is exact in all forms tested.
        EXPECT_EQ(alpha.at(3, 3), (10 * 24 * 255) / (17 * 24));
    }
}

// The ramp divides by the chroma band's width taken as a byte: a band 256 wide would divide
// by zero, one 300 wide by 44, which can leave the byte range. The portable kernel stands at
// the ramp's top in both.
TEST(bgx_kernels, distance_keyer_band_wider_than_a_byte) {
    const std::vector<uint8_t> root = RootTable();
    const uint8_t key[3] = {60, 160, 60};
    plane<> r(4, 4, 0), g(4, 4, 0), b(4, 4, 0), alpha(4, 4, 0);
    // d = (36, 12, 24) as above: brightness 18, w = 13.
    r.fill([&] { return key[0] + 36; }), g.fill([&] { return key[1] + 12; }),
        b.fill([&] { return key[2] + 24; });
    for (const int width : {256, 300}) {
        SCOPED_TRACE(width);
        // For a width of 256 the limits are −233 and 23, for 300 they are −277 and 23. With the
        // width cut to 44 the ramp would give 290·8·255 / (44·24) = 560, which has to be held at
        // 255.
        const int16_t low = int16_t(3 - width + 20);  // w = 13 lies inside (low, low + width]
        // Called directly and not through a table, because what is fixed here is the behaviour of
        // the portable kernel alone.
        krv_bg_key_distance(r.origin(), g.origin(), b.origin(), r.stride, alpha.origin(), alpha.stride,
                            key[0], key[1], key[2], root.data(), -10, 10, low, int16_t(low + width), -34, 34);
        EXPECT_EQ(alpha.at(1, 1), 255);
    }
}

TEST(bgx_kernels, spill_alpha_by_the_key_direction) {
    int32_t key[4];
    // The record is the key colour less the mean of its components, 100 here, with a length beside
    // it. The vector's true length is about 123.3, so L is not below it.
    KeyRecord(40, 200, 60, key);  // green: (−60, 100, −40), L = 124
    EXPECT_EQ(key[3], 124);
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        plane<> r(4, 4, 0), g(4, 4, 0), b(4, 4, 0), prior(4, 4, 0), alpha(4, 4, 0);
        // A grey pixel: no chroma, no projection: 0 for any prior alpha.
        r.fill([] { return 90; }), g.fill([] { return 90; }), b.fill([] { return 90; });
        // With no chroma there is nothing to divide by, and the result must not depend on the
        // prior alpha; 37 stands for an arbitrary one.
        prior.fill([] { return 37; });
        f.table.spill_alpha(alpha.origin(), alpha.stride, r.origin(), g.origin(), b.origin(), r.stride,
                            prior.origin(), prior.stride, key);
        EXPECT_EQ(alpha.at(1, 1), 0);
        // Prior alpha 255 (g = 0, limit 0): any positive projection keeps the pixel.
        g.fill([] { return 92; });
        prior.fill([] { return 255; });
        f.table.spill_alpha(alpha.origin(), alpha.stride, r.origin(), g.origin(), b.origin(), r.stride,
                            prior.origin(), prior.stride, key);
        EXPECT_EQ(alpha.at(2, 3), 255);
        // Chroma along the key direction (off-axis share below 0.1) with a limit above the
        // projection: 0, not a value between.
        r.fill([] { return 40; }), g.fill([] { return 200; }), b.fill([] { return 60; });
        prior.fill([] { return 0; });  // limit (255·124) >> 8 = 123 ≥ P = 15200 / 124
        f.table.spill_alpha(alpha.origin(), alpha.stride, r.origin(), g.origin(), b.origin(), r.stride,
                            prior.origin(), prior.stride, key);
        EXPECT_EQ(alpha.at(0, 0), 0);
        // Chroma across the key direction: the share of it left after removing the key.
        r.fill([] { return 150; }), g.fill([] { return 100; }), b.fill([] { return 50; });
        f.table.spill_alpha(alpha.origin(), alpha.stride, r.origin(), g.origin(), b.origin(), r.stride,
                            prior.origin(), prior.stride, key);
        // The expected value comes from the floating-point model in the test support, with the
        // same prior alpha of 0.
        EXPECT_EQ(alpha.at(0, 0), FloatSpill(150, 100, 50, 0, key).alpha);
        // Guards the comparison above: if the colour were to saturate at 0 or 255, equality would
        // say little about the share computed in between.
        EXPECT_GT(alpha.at(0, 0), 0);
        EXPECT_LT(alpha.at(0, 0), 255);
    }
}

// ---- the guided filter

// The thirteen window sums of a 5 × 5 window per position of a 4 × 4 block, from the block
// kernels of each form, for colour planes and a mask with two samples of margin.
std::vector<int32_t> BlockSums(const krvBgxKernelTable& t, plane<>& r, plane<>& g, plane<>& b, plane<>& a) {
    // Returns 13 groups of 16 sums, the layout solve_local reads: R, G, B and the mask first, then
    // the nine products. The mask's sums therefore start at 48. The planes need two samples of
    // margin, and the four must share one stride, since only r's is passed on for the products.
    std::vector<int32_t> sums(13 * 16);
    plane<>* const planes[4] = {&r, &g, &b, &a};
    for (int k = 0; k < 4; ++k)
        t.box5_sums_u8(sums.data() + 16 * k, 4, planes[k]->origin(), planes[k]->stride);
    std::vector<uint16_t> products(9 * 64);
    const int32_t s = r.stride;
    // Starts two rows up and two columns left, so the 8 × 8 products cover the 4 × 4 block with
    // its margin; one product fills 64 values.
    t.block_products(products.data(), r.origin() - 2 * s - 2, g.origin() - 2 * s - 2, b.origin() - 2 * s - 2,
                     a.origin() - 2 * s - 2, s);
    // The offset 2·8 + 2 steps back over that margin to the block's first sample, this time in the
    // 8-wide product plane.
    for (int k = 0; k < 9; ++k)
        t.box5_sums_u16(sums.data() + 16 * (4 + k), 4, products.data() + 64 * k + 2 * 8 + 2, 8);
    return sums;
}

TEST(bgx_kernels, guided_fit_of_a_constant_mask_and_a_constant_colour) {
    std::mt19937 rng(6);
    // 1/25, which turns the sum of a 5 × 5 window into its mean.
    const float scale[4] = {0.04f, 0.04f, 0.04f, 0.04f};
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        // A constant mask m over textured colour: a = 0, b = m, the applied alpha m.
        for (const int m : {0, 90, 255}) {
            plane<> r(4, 4, 2), g(4, 4, 2), b(4, 4, 2), a(4, 4, 2);
            for (plane<>* p : {&r, &g, &b})
                p->fill([&] { return rng() & 0xff; });
            a.fill([&] { return m; });
            const std::vector<int32_t> sums = BlockSums(f.table, r, g, b, a);
            float coef[64];
            f.table.solve_local(coef, sums.data(), scale);
            for (int i = 0; i < 16; ++i) {
                // A solution is four groups of 16: the three colour slopes, then the offset at 48.
                // The mask has no relation to the colours, so the slope is rounding noise and the
                // offset carries m, within small tolerances that cover single precision.
                EXPECT_NEAR(coef[i], 0.0f, 1e-5f) << i;
                EXPECT_NEAR(coef[48 + i], float(m), 2e-3f) << i;
            }
            uint8_t classes[4];
            // Writes over the mask it was fitted to. That is allowed here because the sums were
            // taken beforehand and the result depends only on the fit and the colours.
            f.table.apply_local(a.origin(), classes, coef, r.origin(), g.origin(), b.origin(), r.stride);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x)
                    EXPECT_EQ(a.at(x, y), m);
            // A row or column of four m sums to 1020, 360 or 0, which gives class 1, 2 or 0.
            EXPECT_EQ(classes[0], m == 255 ? 1 : m == 0 ? 0 : 2);
        }
        // A black window solves exactly: variances 25, covariances 0, so a = 0 and b is the
        // mean mask.
        plane<> r(4, 4, 2), g(4, 4, 2), b(4, 4, 2), a(4, 4, 2);
        for (plane<>* p : {&r, &g, &b})
            p->fill([] { return 0; });
        a.fill([&] { return rng() & 0xff; });
        const std::vector<int32_t> sums = BlockSums(f.table, r, g, b, a);
        float coef[64];
        f.table.solve_local(coef, sums.data(), scale);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(coef[i], 0.0f);
            EXPECT_EQ(coef[16 + i], 0.0f);
            EXPECT_EQ(coef[32 + i], 0.0f);
            // Compared exactly: with no colour the solver's terms vanish, and the offset is the
            // window's mask sum times the scale, in the same single-precision product.
            EXPECT_EQ(coef[48 + i], float(sums[48 + i]) * 0.04f);
        }
        // A window of one grey level but a varying mask: the fit still solves to its mean.
        for (plane<>* p : {&r, &g, &b})
            p->fill([] { return 140; });
        const std::vector<int32_t> grey = BlockSums(f.table, r, g, b, a);
        f.table.solve_local(coef, grey.data(), scale);
        for (int i = 0; i < 16; ++i) {
            EXPECT_NEAR(coef[i], 0.0f, 1e-3f);
            // One grey level cannot tell the slopes from the offset, so the fit is judged by its
            // value at that colour, 140 in all three channels, which has to be the mean mask.
            EXPECT_NEAR(coef[i] * 140 + coef[16 + i] * 140 + coef[32 + i] * 140 + coef[48 + i],
                        grey[48 + i] * 0.04f, 0.05f);
        }
    }
}

TEST(bgx_kernels, applied_fits_round_half_up_and_clamp) {
    // The fitted value and its alpha: k − 0.5 rounds up to k; out of range clamps.
    struct apply_case {
        float b;
        int want;
    };
    // The alpha is the fit plus 0.5, cut to an integer after clamping: 41.5 becomes 42, 41.4999
    // gives 41.9999 and stays 41, −0.4 gives 0.1 and so 0. A NaN from a fit must end as 0 in each
    // form tested, not as whatever a conversion makes of it.
    const apply_case kCases[] = {{41.5f, 42},   {41.4999f, 41}, {-0.4f, 0},        {-10.0f, 0},
                                 {254.5f, 255}, {300.0f, 255},  {std::nanf(""), 0}};
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        plane<> r(4, 4, 0), g(4, 4, 0), b(4, 4, 0);
        r.fill([] { return 200; }), g.fill([] { return 10; }), b.fill([] { return 99; });
        for (const apply_case& c : kCases) {
            SCOPED_TRACE(c.b);
            // A fit of c.b everywhere (a = 0).
            float local[64] = {};
            // apply_local takes a fit per sample and apply_block one fit for the whole block; the
            // same offset goes to both, so they must round alike.
            for (int i = 0; i < 16; ++i)
                local[48 + i] = c.b;
            plane<> alpha(4, 4, 0);
            uint8_t classes[4];
            f.table.apply_local(alpha.origin(), classes, local, r.origin(), g.origin(), b.origin(), r.stride);
            EXPECT_EQ(alpha.at(3, 2), c.want) << "slot 14";
            const float uniform[4] = {0.0f, 0.0f, 0.0f, c.b};
            f.table.apply_block(alpha.origin(), classes, uniform, r.origin(), g.origin(), b.origin(),
                                r.stride);
            EXPECT_EQ(alpha.at(0, 1), c.want) << "slot 18";
        }
        // A fit on the colours: 0.5·R − 2·G + B/3.
        const float fit[4] = {0.5f, -2.0f, 1.0f / 3.0f, 0.0f};
        plane<> alpha(4, 4, 0);
        uint8_t classes[4];
        // The return value repeats the bottom class, the fourth byte stored.
        EXPECT_EQ(
            f.table.apply_block(alpha.origin(), classes, fit, r.origin(), g.origin(), b.origin(), r.stride),
            classes[3]);
        // 100 − 20 + 33 + 0.5 = 113.5, cut to 113.
        EXPECT_EQ(alpha.at(2, 2), int(0.5f * 200 - 2.0f * 10 + 99.0f / 3.0f + 0.5f));
        // All 255 → classes 1, 1, 1, 1; all below 4 → 0, 0, 0, 0.
        const float top[4] = {0, 0, 0, 900.0f}, low[4] = {0, 0, 0, 3.0f};
        EXPECT_EQ(
            f.table.apply_block(alpha.origin(), classes, top, r.origin(), g.origin(), b.origin(), r.stride),
            1);
        EXPECT_EQ(classes[0] + classes[1] + classes[2], 3);
        EXPECT_EQ(
            f.table.apply_block(alpha.origin(), classes, low, r.origin(), g.origin(), b.origin(), r.stride),
            0);
        EXPECT_EQ(classes[0] + classes[1] + classes[2], 0);
    }
}

TEST(bgx_kernels, box_sums_add_their_windows) {
    std::mt19937 rng(7);
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        // Windows of 15 × 15 and 5 × 5. The largest sum, 225·65535 = 14745375, still fits the
        // 32-bit output.
        for (const int radius : {7, 2}) {
            // The height of 9 is less than the larger window, so all its windows reach into the
            // margin, which is as wide as the radius.
            const int w = 48, h = 9;
            plane<> src(w, h, radius);
            src.fill([&] { return rng() & 0xff; });
            plane<uint16_t> wide(w, h, radius);
            wide.fill([&] { return rng() & 0xffff; });
            std::vector<int32_t> out(size_t(w) * h), out16(out.size());
            // Room for the width with both margins and 16 entries to spare. The byte kernel takes
            // 16-bit scratch and the word kernel 32-bit: a column 15 high reaches 3825 in the one
            // and 983025 in the other.
            std::vector<uint16_t> scratch(w + 16 + 2 * radius);
            std::vector<int32_t> scratch32(scratch.size());
            f.table.box_sums_u8(out.data(), w, src.origin(), src.stride, h, w, radius, scratch.data());
            f.table.box_sums_u16(out16.data(), w, wide.origin(), wide.stride, h, w, radius, scratch32.data());
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // The reference adds the window up sample by sample in 64 bits, so it shares
                    // neither running sums nor overflow with the kernels.
                    int64_t s8 = 0, s16 = 0;
                    for (int dy = -radius; dy <= radius; ++dy)
                        for (int dx = -radius; dx <= radius; ++dx)
                            s8 += src.at(x + dx, y + dy), s16 += wide.at(x + dx, y + dy);
                    ASSERT_EQ(out[size_t(y) * w + x], s8) << "radius " << radius << " at " << x << "," << y;
                    ASSERT_EQ(out16[size_t(y) * w + x], s16)
                        << "radius " << radius << " at " << x << "," << y;
                }
        }
        // Products: a·b of two byte planes into 16 bits.
        std::vector<uint8_t> a(40 * 3), b(a.size());
        // One factor in three is 255, the byte that would come out negative if a form widened it
        // with its sign. The largest product, 65025, fits 16 bits unsigned but not signed.
        for (size_t i = 0; i < a.size(); ++i)
            a[i] = uint8_t(rng()), b[i] = uint8_t(i % 3 ? rng() : 255);
        // Filled with 7 to show what was written: the stride is 40 and the width 33, so columns 33
        // to 39 have to keep the 7. An odd 33rd column also makes a form that works in groups of
        // 16 or 32 finish a single sample.
        std::vector<uint16_t> p(a.size(), 7);
        f.table.products(p.data(), a.data(), b.data(), 40, 3, 33);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 40; ++x)
                ASSERT_EQ(p[y * 40 + x], x < 33 ? a[y * 40 + x] * b[y * 40 + x] : 7) << x << "," << y;
    }
}

// ---- the temporal kernels

TEST(bgx_kernels, frame_differences_of_a_still_and_a_brighter_block) {
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        std::mt19937 rng(11);
        plane<> earlier(8, 8, 0, 8), current(8, 8, 0, 8);
        // Values from 10 to 209, so the +10, +30 and −1 applied below stay within a byte and the
        // differences are what the test says.
        earlier.fill([&] { return 10 + rng() % 200; });
        current = earlier;
        uint8_t mag[64], neg[64], pos[64], flat[16];
        f.table.temporal_gradients(mag, neg, pos, flat, earlier.origin(), current.origin(), earlier.stride,
                                   1);
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(mag[i] + neg[i] + pos[i], 0) << i;
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(flat[i], 1) << i;
        // +10 everywhere: spread 0, so flat, but 25 positive differences in every window,
        // which no threshold of 21 accepts.
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                current.at(x, y) = uint8_t(earlier.at(x, y) + 10);
        f.table.temporal_gradients(mag, neg, pos, flat, earlier.origin(), current.origin(), earlier.stride,
                                   1);
        for (int i = 0; i < 64; ++i)
            ASSERT_TRUE(mag[i] == 10 && neg[i] == 0 && pos[i] == 1) << i;
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(flat[i], 1) << i;
        int16_t negatives[16], positives[16], stable[16];
        // The 8 × 8 area has a margin of two around the 4 × 4 block; the offset 2·8 + 2 is the
        // block's first sample.
        f.table.temporal_spread(negatives, 4, neg + 2 * 8 + 2, 8);
        f.table.temporal_spread(positives, 4, pos + 2 * 8 + 2, 8);
        int16_t magnitudes[16];
        f.table.temporal_spread(magnitudes, 4, mag + 2 * 8 + 2, 8);
        for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(positives[i], 25);
            ASSERT_EQ(negatives[i], 0);
            // 25 differences of 10 each. The same kernel adds flags and magnitudes, so its output
            // has to be wider than a byte.
            ASSERT_EQ(magnitudes[i], 250);
        }
        f.table.temporal_agree(stable, negatives, positives, flat, 21);
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(stable[i], 0) << i;
        // One sample changed by ±30 spreads the four positions it meets: with threshold 20,
        // the position (1, 2) sees d from (1, 2), (5, 2), (1, 6), (5, 6).
        current = earlier;
        current.at(5, 6) = uint8_t(earlier.at(5, 6) + 30);
        current.at(1, 2) = uint8_t(earlier.at(1, 2) - 1);
        f.table.temporal_gradients(mag, neg, pos, flat, earlier.origin(), current.origin(), earlier.stride,
                                   20);
        // Position (1, 2) sees −1, 0, 0 and +30, a spread of 31. Sample (5, 6) belongs to no other
        // position of the 4 × 4 block, so index 9 alone loses its flag.
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(flat[i], i == 2 * 4 + 1 ? 0 : 1) << i;
        EXPECT_EQ(neg[2 * 8 + 1], 1);
        f.table.temporal_gradients(mag, neg, pos, flat, earlier.origin(), current.origin(), earlier.stride,
                                   32);
        EXPECT_EQ(flat[2 * 4 + 1], 1) << "a spread of 31 is below 32";
        // Counts below 21 with the flat flag set are stable.
        int16_t few[16];
        // The counts run from 5 to 20, so the last position holds the largest count that a
        // threshold of 21 accepts, and all sixteen are expected stable. The flat flags are those
        // of the call with threshold 32, all set.
        for (int i = 0; i < 16; ++i)
            few[i] = int16_t(i + 5);
        f.table.temporal_agree(stable, few, few, flat, 21);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(stable[i], i + 5 < 21 ? 1 : 0) << i;
    }
}

TEST(bgx_kernels, temporal_blend_weighs_the_earlier_alphas) {
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        // No earlier frame accepted: the alpha stays.
        plane<> alpha(4, 4, 0, 3);
        std::mt19937 rng(12);
        alpha.fill([&] { return rng() & 0xff; });
        const plane<> before = alpha;
        int16_t weights[16] = {}, values[16] = {};
        // The 4 is the weight of the current alpha: with nothing accumulated the result is 4·alpha
        // / 4. This kernel takes the values before the weights, while temporal_accumulate takes
        // the weights first; both are int16_t arrays, so the compiler would not notice a swap.
        f.table.temporal_blend(values, weights, alpha.origin(), alpha.stride, 4);
        // Compares the whole buffer, including the three bytes behind each row, which the kernel
        // must not touch.
        EXPECT_EQ(alpha.data, before.data);

        // Four earlier frames with weights 4, 3, 2, 1, all accepted (flags 1, costs 0).
        int16_t flags[48];
        uint16_t costs[48] = {};
        for (auto& v : flags)
            v = 1;
        const int earlier[4] = {200, 100, 40, 255};
        for (int k = 0; k < 4; ++k) {
            plane<> e(4, 4, 0, 5);
            e.fill([&] { return earlier[k]; });
            // The costs are 0 and the threshold 1, so all positions pass, with weights 4, 3, 2 and
            // 1 from the first frame to the last.
            f.table.temporal_accumulate(weights, values, e.origin(), e.stride, flags, costs, 4 - k, 1);
        }
        for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(weights[i], 10);
            ASSERT_EQ(values[i], 4 * 200 + 3 * 100 + 2 * 40 + 255);
        }
        alpha.fill([] { return 90; });
        const uint32_t code = f.table.temporal_blend(values, weights, alpha.origin(), alpha.stride, 4);
        // (1435 + 360) / 14 = 128.2, cut to 128; the 14 is the accumulated 10 plus the current
        // frame's 4.
        const int want = (4 * 200 + 3 * 100 + 2 * 40 + 255 + 4 * 90) / 14;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(alpha.at(x, y), want);
        EXPECT_EQ(krv_bgx_code_block(code), 2u);
        EXPECT_EQ(weights[3], 10) << "the accumulators stay";

        // A cleared flag, or costs reaching the threshold, keep a frame out.
        int16_t w2[16] = {}, v2[16] = {};
        // Cleared in the second group only, which must be enough to shut out position 5.
        flags[16 + 5] = 0;
        // Position 7 costs 10 in each group, 30 together: a threshold of 30 refuses it, so the sum
        // has to lie strictly below.
        costs[7] = 10, costs[16 + 7] = 10, costs[32 + 7] = 10;
        plane<> e(4, 4, 0);
        e.fill([] { return 60; });
        f.table.temporal_accumulate(w2, v2, e.origin(), e.stride, flags, costs, 3, 30);
        for (int i = 0; i < 16; ++i) {
            const bool out = i == 5 || i == 7;
            EXPECT_EQ(w2[i], out ? 0 : 3) << i;
            EXPECT_EQ(v2[i], out ? 0 : 180) << i;
        }
        // Adds to the same accumulators. Position 7 was refused before and now holds 3 from this
        // call alone.
        f.table.temporal_accumulate(w2, v2, e.origin(), e.stride, flags, costs, 3, 31);
        EXPECT_EQ(w2[7], 3) << "costs 30 are below 31";
    }
}

// The result is the sum of absolute differences over three 16 × 16 planes, 768 samples, divided by
// 256 with rounding.
TEST(bgx_kernels, block_difference_of_three_planes) {
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        std::mt19937 rng(13);
        plane<> a[3] = {{16, 16, 0, 4}, {16, 16, 0, 4}, {16, 16, 0, 4}};
        for (auto& p : a)
            p.fill([&] { return 1 + rng() % 254; });
        plane<> b[3] = {a[0], a[1], a[2]};
        const auto sad = [&] {
            return f.table.block_sad3(a[0].origin(), a[1].origin(), a[2].origin(), b[0].origin(),
                                      b[1].origin(), b[2].origin(), a[0].stride);
        };
        EXPECT_EQ(sad(), 0);
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x)
                    b[p].at(x, y) = uint8_t(a[p].at(x, y) + ((x + y + p) % 2 ? 1 : -1));
        EXPECT_EQ(sad(), (768 + 128) >> 8);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                b[0].at(x, y) = 255, a[0].at(x, y) = 0;
        // One plane differs fully and the other two by one: 65280 + 512 + 128 = 65920, and over
        // 256 that is 257. The result can exceed a byte.
        EXPECT_EQ(sad(), (256 * 255 + 512 + 128) >> 8);
    }
}

TEST(bgx_kernels, rgb_block_to_i420) {
    std::mt19937 rng(14);
    plane<> r(16, 16, 0), g(16, 16, 0), b(16, 16, 0);
    for (plane<>* p : {&r, &g, &b})
        p->fill([&] { return rng() & 0xff; });
    // Pure blue in the first 2 × 2 group gives U = 128 + ((1020 + 4)·128 >> 10) = 256, one above
    // the byte range.
    r.at(0, 0) = r.at(1, 0) = r.at(0, 1) = r.at(1, 1) = 0;  // a block whose U saturates
    g.at(0, 0) = g.at(1, 0) = g.at(0, 1) = g.at(1, 1) = 0;
    b.at(0, 0) = b.at(1, 0) = b.at(0, 1) = b.at(1, 1) = 255;
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        uint8_t out[16 * 16 + 2 * 64];
        f.table.rgb_to_i420_block(r.origin(), g.origin(), b.origin(), r.stride, out, out + 256, out + 320, 16,
                                  16, 16, 8);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(out[y * 16 + x], (77 * r.at(x, y) + 150 * g.at(x, y) + 29 * b.at(x, y) + 128) >> 8);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                int sr = 0, sg = 0, sb = 0;
                // k runs over the 2 × 2 group, k % 2 being the column and k / 2 the row. The
                // chroma formulas work on these sums and not on means, which is why they shift by
                // 10 and not by 8.
                for (int k = 0; k < 4; ++k)
                    sr += r.at(2 * x + k % 2, 2 * y + k / 2), sg += g.at(2 * x + k % 2, 2 * y + k / 2),
                        sb += b.at(2 * x + k % 2, 2 * y + k / 2);
                // Only the top needs a clamp. With no blue and full red and green the term is (512
                // − 130560) >> 10 = −127, which leaves 1. V has the same shape, with 107 + 21 =
                // 128 against its own 128.
                ASSERT_EQ(out[256 + y * 8 + x],
                          std::min(128 + (((sb + 4) * 128 - 85 * sg - 43 * sr) >> 10), 255));
                ASSERT_EQ(out[320 + y * 8 + x],
                          std::min(128 + (((sr + 4) * 128 - 107 * sg - 21 * sb) >> 10), 255));
            }
        // Makes sure that the group prepared above does reach the clamp; a wrapped 256 would read
        // 0.
        EXPECT_EQ(out[256], 255);
    }
}

}  // namespace
}  // namespace ns_vpp
