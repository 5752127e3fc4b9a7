/*
 * Checks the picture helpers on small in-memory pictures: allocation, padding, scaling sums,
 * cropping, region copies and edge extension. Several tests take a zeroed I420 picture from
 * i420_over, change its region or bytes, call one helper and compare the planes by pixel or by
 * pointer offset. Refused calls are checked by their exact result code. The macroblock copies work
 * on bare planes, so there the SSE2 and plain C forms run on the same bytes and their outputs are
 * compared.
 */
#include "codec/util/krv_picture_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codec/util/krv_memory.h"

namespace ns_util {
namespace krv_picture_helpers_test {

// The picture borrows the vector's storage, so the vector must outlive it and must not be resized.
// Format and size are set before krv_set_picture_planes, which derives the plane layout from them.
krvPicture i420_over(std::vector<uint8_t>& bytes, int width, int height) {
    bytes.assign(static_cast<size_t>(width) * height * 3 / 2, 0);
    krvPicture p{};
    p.format = VIDEOFMT_I420;
    p.width = width;
    p.height = height;
    krv_set_picture_planes(&p, bytes.data());
    return p;
}

TEST(picture_helpers, ensure_buffer_keeps_the_block_for_the_same_size) {
    krvPicture p{};
    ASSERT_EQ(krv_ensure_picture_buffer(&p, {100, 50}, VIDEOFMT_I420), krv_rc::ok);
    uint8_t* const block = p.plane[0];
    ASSERT_NE(block, nullptr);
    // 100 x 50 is padded to 112 x 64, so U starts at 7168, V at 8960 and the block ends at 10752.
    EXPECT_EQ(p.stride[0], 112);
    EXPECT_EQ(p.plane[1], block + 112 * 64);
    EXPECT_EQ(p.plane[2], block + 112 * 64 * 5 / 4);
    EXPECT_EQ(p.region_width, 100);
    EXPECT_EQ(block[112 * 64 * 3 / 2 - 1], 0) << "zero-filled";

    ASSERT_EQ(krv_ensure_picture_buffer(&p, {100, 50}, VIDEOFMT_NV12), krv_rc::ok);
    EXPECT_EQ(p.plane[0], block);
    // NV12 keeps both chroma components in plane 1, at the full luma stride, so the pointer and
    // stride left from I420's third plane must be cleared.
    EXPECT_EQ(p.plane[2], nullptr);
    EXPECT_EQ(p.stride[1], 112);
    EXPECT_EQ(p.stride[2], 0);
    EXPECT_EQ(p.format, VIDEOFMT_NV12);

    ASSERT_EQ(krv_ensure_picture_buffer(&p, {32, 32}, VIDEOFMT_I420), krv_rc::ok);
    EXPECT_EQ(p.width, 32);
    EXPECT_EQ(p.stride[1], 16);
    // Freed through the picture and not through block, because the change of size may have
    // replaced the memory.
    krv_aligned_free(p.plane[0]);
}

TEST(picture_helpers, pad_picture_blackens_beyond_the_target) {
    std::vector<uint8_t> bytes;
    krvPicture p = i420_over(bytes, 336, 208);
    // 0x55 differs from both padding values, 0 and 128, so a pixel wrongly kept or wrongly padded
    // shows.
    std::fill(bytes.begin(), bytes.end(), 0x55);
    ASSERT_EQ(krv_pad_picture(&p, {320, 200}), krv_rc::ok);
    for (int k = 0; k < 3; ++k) {
        const int shift = k == 0 ? 0 : 1;
        const int w = 336 >> shift, h = 208 >> shift, tw = 320 >> shift, th = 200 >> shift;
        // Black is 0 in luma but 128 in chroma, the neutral value.
        const uint8_t fill = k == 0 ? 0 : 128;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(p.plane[k][y * p.stride[k] + x], x < tw && y < th ? 0x55 : fill)
                    << "plane " << k << " at (" << x << ", " << y << ")";
    }
    // Only the width is too large, by one column; the height of 200 still fits.
    EXPECT_EQ(krv_pad_picture(&p, {337, 200}), krv_rc::pad_target_larger);
}

// Scales are 16.16 fixed point, 65536 meaning 1. The smaller of the two ratios wins: 640/1280 is
// below 480/720, which gives 32768. 1280/1920 gives 43690.67, cut to 43690.
TEST(picture_helpers, fit_scale_and_scaled_size) {
    EXPECT_EQ(krv_calc_fit_scale(1280, 720, 640, 480), 32768);
    EXPECT_EQ(krv_calc_fit_scale(1280, 720, 1280, 360), 32768) << "limited by the height";
    EXPECT_EQ(krv_calc_fit_scale(640, 360, 640, 360), 65536);
    EXPECT_EQ(krv_calc_fit_scale(1920, 1080, 1280, 720), 43690);
    // True reports a mismatch. Heights 360 and 368 both take 23 rows of 16, so they count as
    // equal.
    EXPECT_FALSE(krv_check_scaled_size(65536, 640, 360, 640, 368)) << "same macroblock size";
    // 1920 × 1080 at 2/3 is 1280 × 720 exactly: nothing to report.
    EXPECT_FALSE(krv_check_scaled_size(43690, 1920, 1080, 1280, 720));
    // 1276 wide at the same factor rounds to 1280 but is not 1280.
    EXPECT_TRUE(krv_check_scaled_size(43690, 1916, 1080, 1280, 720));
}

TEST(picture_helpers, crop_addresses_the_region_in_whole_chroma_rows) {
    std::vector<uint8_t> bytes;
    const krvPicture source_base = i420_over(bytes, 640, 360);
    const struct {
        int x, y;
        ptrdiff_t luma, chroma;
    } cases[] = {
        {16, 8, 8 * 640 + 16, 4 * 320 + 8},
        {16, 9, 9 * 640 + 16, 4 * 320 + 8},  // odd y: row 4 of chroma, not the middle of it
        {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        krvPicture source = source_base;
        source.region_x = c.x;
        source.region_y = c.y;
        source.region_width = 320;
        source.region_height = 240;
        krvPicture cropped{};
        ASSERT_EQ(krv_crop_picture_record(&cropped, source), krv_rc::ok);
        EXPECT_EQ(cropped.plane[0] - source.plane[0], c.luma);
        EXPECT_EQ(cropped.plane[1] - source.plane[1], c.chroma);
        EXPECT_EQ(cropped.plane[2] - source.plane[2], c.chroma);
        EXPECT_EQ(cropped.width, 320);
        EXPECT_EQ(cropped.height, 240);
        // The plane pointers already start at the region, so a region origin kept here would shift
        // the picture twice.
        EXPECT_EQ(cropped.region_x, 0);
        EXPECT_EQ(cropped.region_y, 0);
    }
    krvPicture nv12 = source_base;
    nv12.format = VIDEOFMT_NV12;
    krvPicture out{};
    EXPECT_EQ(krv_crop_picture_record(&out, nv12), krv_rc::crop_bad_format);
}

TEST(picture_helpers, region_copy_moves_the_source_region) {
    std::vector<uint8_t> from_bytes, to_bytes;
    krvPicture from = i420_over(from_bytes, 64, 32);
    krvPicture to = i420_over(to_bytes, 64, 32);
    // The step of 7 makes adjacent bytes differ and repeats only after 256 bytes, so a copy
    // shifted by a column or a row is noticed.
    for (size_t i = 0; i < from_bytes.size(); ++i) from_bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    from.region_x = 8;
    from.region_y = 6;
    from.region_width = 16;
    from.region_height = 10;
    // The destination region is larger than the source's 16 x 10; the source region sets how much
    // is copied.
    to.region_x = 2;
    to.region_y = 2;
    to.region_width = 20;
    to.region_height = 12;
    ASSERT_EQ(krv_copy_picture_region(&to, from), krv_rc::ok);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(to.plane[0][(2 + y) * 64 + 2 + x], from.plane[0][(6 + y) * 64 + 8 + x]);
    // Chroma halves every number: the 8 x 5 block moves from (4, 3) to (1, 1).
    for (int k = 1; k < 3; ++k)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 8; ++x)
                ASSERT_EQ(to.plane[k][(1 + y) * 32 + 1 + x], from.plane[k][(3 + y) * 32 + 4 + x]) << "plane " << k;
    EXPECT_EQ(to.plane[0][0], 0) << "outside the region";

    to.region_width = 15;
    EXPECT_EQ(krv_copy_picture_region(&to, from), krv_rc::region_too_large);
    EXPECT_EQ(krv_copy_luma_region(&to, from), krv_rc::luma_region_too_large);
    // The region is still one column too narrow, so these codes also show that the format is
    // checked before the size.
    to.format = VIDEOFMT_YV12;
    EXPECT_EQ(krv_copy_picture_region(&to, from), krv_rc::region_bad_format);
    EXPECT_EQ(krv_copy_luma_region(&to, from), krv_rc::luma_region_bad_format);
}

TEST(picture_helpers, extend_plane_edges_repeats_right_column_and_last_row) {
    std::vector<uint8_t> plane(8 * 6, 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) plane[y * 8 + x] = static_cast<uint8_t>(10 * y + x);
    // The 8 x 6 buffer holds exactly 5 + 3 columns and 4 + 2 rows. Each value encodes its row and
    // column, so the corner at (7, 5) must repeat (4, 3), which is 34.
    krv_extend_plane_edges(plane.data(), 5, 4, 8, 3, 2);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(plane[y * 8 + x], 10 * std::min(y, 3) + std::min(x, 4)) << x << ", " << y;
}

// The SSE2 block copies against the plain ones, on random bytes and odd strides.
TEST(picture_helpers, macroblock_copies_match_plain_forms) {
    std::mt19937 rng(11);
    for (int src_stride : {16, 17, 48, 255}) {
        SCOPED_TRACE(src_stride);
        const int dst_stride = 48;
        std::vector<uint8_t> src[3];
        for (auto& s : src) {
            // Sources start one byte in, and the extra byte makes room for that: at stride 16 the
            // last byte read is 1 + 15 * 16 + 15 = 256, in a buffer of 257.
            s.resize(static_cast<size_t>(src_stride) * 16 + 1);
            for (auto& b : s) b = static_cast<uint8_t>(rng());
        }
        for (bool i444 : {false, true}) {
            // Each plane is 768 bytes with a stride of 48, both multiples of 16, so every
            // destination row is aligned. The zero fill lets the whole-array comparison catch
            // writes between the rows.
            alignas(16) uint8_t a[3][48 * 16] = {}, b[3][48 * 16] = {};
            const auto copy = i444 ? krv_copy_mb_i444_sse2 : krv_copy_mb_i420_sse2;
            const auto plain = i444 ? krv_copy_mb_i444_c : krv_copy_mb_i420_c;
            copy(a[0], src[0].data() + 1, dst_stride, src_stride, a[1], src[1].data() + 1, a[2], src[2].data() + 1);
            plain(b[0], src[0].data() + 1, dst_stride, src_stride, b[1], src[1].data() + 1, b[2], src[2].data() + 1);
            for (int k = 0; k < 3; ++k) EXPECT_EQ(std::memcmp(a[k], b[k], sizeof a[k]), 0) << "plane " << k;
            // Equal outputs could both be incomplete, so the last luma pixel is also checked
            // against the source.
            EXPECT_EQ(a[0][15 * dst_stride + 15], src[0][1 + 15 * src_stride + 15]);
        }
    }
}

}  // namespace
}  // namespace ns_util
