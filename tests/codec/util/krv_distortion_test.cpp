/*
 * Checks the plain distortion table, the one built from feature word 0, against values worked out
 * by hand and against slow reference computations. The references form each Hadamard coefficient
 * as a direct signed sum, so they share no steps with a butterfly transform. Blocks come from a
 * plane filled with a constant or with seeded random bytes, and its margin lets the four-neighbour
 * SAD read one pixel outside the block. Further tests pin down the rounding of each 8x8 tile,
 * strides counted in samples, the result bits of the halves tests and the order of the four
 * neighbours.
 */
#include "codec/util/krv_distortion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace ns_util {
namespace krv_distortion_test {

constexpr int kStride = 80;  // a 64-wide block with room for the one-pixel border

// A 64x64 area (plus border) of bytes; `at` is the block origin inside it.
struct plane {
    // The origin lies at row 2, column 8. A 64x64 block then covers rows 2 to 65 of 70 and columns
    // 8 to 71 of 80, so moving it one pixel in any of the four directions stays inside the vector.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kStride * 70, 0);
    uint8_t* at() { return bytes.data() + kStride * 2 + 8; }
    void fill(uint8_t v) { std::fill(bytes.begin(), bytes.end(), v); }
    void random(std::mt19937& rng) {
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    }
};

// The Hadamard coefficients by matrix products: an independent route to the butterflies.
int hadamard_sign(int i, int j) { return (__builtin_popcount(i & j) & 1) ? -1 : 1; }
// Sums the absolute values of all n by n coefficients, without scaling. The sign is -1 where the
// row and column indices share an odd number of set bits: (1,1) gives -1 and (3,3) gives +1. A
// flat difference of 255 over 4x4 leaves only the u = v = 0 term, 255 * 16 = 4080.
int32_t tile_abs_sum(const uint8_t* a, const uint8_t* b, int stride, int n) {
    int32_t sum = 0;
    for (int u = 0; u < n; ++u)
        for (int v = 0; v < n; ++v) {
            int32_t c = 0;
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x)
                    c += hadamard_sign(u, y) * hadamard_sign(v, x) * (a[y * stride + x] - b[y * stride + x]);
            sum += std::abs(c);
        }
    return sum;
}
// Each 4x4 tile is halved on its own, so 4080 becomes 2040. Nothing is lost, because the 16
// coefficients are all odd or all even and their sum is even.
int32_t reference_satd(const uint8_t* a, const uint8_t* b, int w, int h) {
    int32_t s = 0;
    for (int y = 0; y < h; y += 4)
        for (int x = 0; x < w; x += 4) s += tile_abs_sum(a + y * kStride + x, b + y * kStride + x, kStride, 4) / 2;
    return s;
}
// A block with a side under 8 holds no 8x8 tile and uses the 4x4 measure instead. Otherwise each
// tile is rounded by itself: 255 * 64 = 16320 gives (16320 + 2) >> 2 = 4080.
int32_t reference_sa8d(const uint8_t* a, const uint8_t* b, int w, int h) {
    if (w < 8 || h < 8) return reference_satd(a, b, w, h);
    int32_t s = 0;
    for (int y = 0; y < h; y += 8)
        for (int x = 0; x < w; x += 8)
            s += (tile_abs_sum(a + y * kStride + x, b + y * kStride + x, kStride, 8) + 2) >> 2;
    return s;
}

// Index 12 is the 64x64 block: SAD is 255 * 4096 = 1044480, SATD is 256 tiles of 2040, SA8D is 64
// tiles of 4080, and SSD is 65025 * 4096 = 266342400.
TEST(distortion, plain_table_gives_the_worked_values_of_255_against_0) {
    krvCDistortion d(0);
    plane white, black;
    white.fill(255);
    struct {
        krv_pixel_pair_fn fn;
        int32_t expected;
    } const cases[] = {
        {d.sad[12], 1044480},  {d.satd[0], 2040},   {d.satd[12], 522240}, {d.sa8d[3], 4080},
        {d.sa8d[12], 261120},  {d.ssd[12], 266342400}, {d.sad2[12], 1044480}, {d.satd2[12], 522240},
        {d.sa8d2[3], 4080},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(white.at(), kStride, black.at(), kStride), c.expected);

    // A 4x4 checkerboard has a single coefficient too.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) white.at()[y * kStride + x] = ((x + y) & 1) ? 255 : 0;
    // The eight pixels of 255 give 2040 in the flat coefficient and -2040 in the one at u = v = 1.
    // The absolute sum of 4080 is halved to 2040.
    EXPECT_EQ(d.satd[0](white.at(), kStride, black.at(), kStride), 2040);
}

TEST(distortion, plain_measures_match_their_definitions_at_every_size) {
    krvCDistortion d(0);
    std::mt19937 rng(27);
    plane a, b;
    for (int round = 0; round < 4; ++round) {
        a.random(rng);
        b.random(rng);
        for (int i = 0; i < krv_distortion_sizes; ++i) {
            const int w = krv_distortion_width[i], h = krv_distortion_height[i];
            int32_t sad = 0, ssd = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const int diff = a.at()[y * kStride + x] - b.at()[y * kStride + x];
                    sad += std::abs(diff);
                    ssd += diff * diff;
                }
            SCOPED_TRACE(testing::Message() << w << "x" << h);
            EXPECT_EQ(d.sad[i](a.at(), kStride, b.at(), kStride), sad);
            EXPECT_EQ(d.ssd[i](a.at(), kStride, b.at(), kStride), ssd);
            EXPECT_EQ(d.satd[i](a.at(), kStride, b.at(), kStride), reference_satd(a.at(), b.at(), w, h));
            EXPECT_EQ(d.sa8d[i](a.at(), kStride, b.at(), kStride), reference_sa8d(a.at(), b.at(), w, h));
            // The smallest size is left out because its sad_x4 entry is null in the plain table.
            if (i > 0) {
                int32_t four[4];
                d.sad_x4[i](a.at(), kStride, b.at(), kStride, four);
                const uint8_t* moved[4] = {b.at() - kStride, b.at() + kStride, b.at() - 1, b.at() + 1};
                for (int k = 0; k < 4; ++k) EXPECT_EQ(four[k], d.sad[i](a.at(), kStride, moved[k], kStride)) << k;
            }
        }
    }
}

// If four tiles each had a raw sum of 6, rounding each would give 2 + 2 + 2 + 2 = 8, while
// rounding the total of 24 once would give 6. The loop looks for a 16x16 block where the two ways
// differ, since other blocks could not show which one the kernel uses.
TEST(distortion, sa8d_rounds_each_tile_before_adding) {
    krvCDistortion d(0);
    plane a, b;
    std::mt19937 rng(5);
    // Random blocks until the two roundings tell apart (tile sums of 2 mod 4 do).
    for (int tries = 0; tries < 100; ++tries) {
        a.random(rng);
        b.random(rng);
        int32_t rounded = 0, unrounded = 0;
        for (int ty = 0; ty < 2; ++ty)
            for (int tx = 0; tx < 2; ++tx) {
                const int off = ty * 8 * kStride + tx * 8;
                const int32_t raw = tile_abs_sum(a.at() + off, b.at() + off, kStride, 8);
                rounded += (raw + 2) >> 2;
                unrounded += raw;
            }
        if (rounded == (unrounded + 2) >> 2) continue;
        EXPECT_EQ(d.sa8d[6](a.at(), kStride, b.at(), kStride), rounded);
        return;
    }
    FAIL() << "no blocks where the roundings differ";
}

TEST(distortion, sample_kernels_count_strides_in_samples) {
    krvCDistortion d(0);
    // 8x8 block at stride 8 samples (16 bytes) beside a block at stride 16 samples.
    std::vector<int16_t> a(64), b(16 * 8, 9999);
    for (int i = 0; i < 64; ++i) a[i] = static_cast<int16_t>(i - 255);
    int32_t ssd = 0, sq = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            // The values run opposite to those in a, so the first difference is -255 - 255 = -510.
            // The other eight samples of each row keep the filler 9999, which would spoil the sum
            // if the stride were taken in bytes.
            b[y * 16 + x] = static_cast<int16_t>(255 - y * 8 - x);
            const int diff = a[y * 8 + x] - b[y * 16 + x];
            ssd += diff * diff;
            sq += a[y * 8 + x] * a[y * 8 + x];
        }
    EXPECT_EQ(d.ssd16[3](a.data(), 8, b.data(), 16), ssd);
    EXPECT_EQ(d.sqsum16[3](a.data(), 8), sq);
    // The largest 9-bit residuals over 64x64 still fit.
    std::vector<int16_t> big(64 * 64, -511), zero(64 * 64, 0);
    // 261121 * 4096 is 1069551616, about half of what a signed 32-bit result can hold.
    EXPECT_EQ(d.ssd16[12](big.data(), 64, zero.data(), 64), 511 * 511 * 4096);
    EXPECT_EQ(d.sqsum16[12](big.data(), 64), 511 * 511 * 4096);
}

TEST(distortion, equality_and_halves_tests) {
    krvCDistortion d(0);
    plane a, b;
    std::mt19937 rng(3);
    a.random(rng);
    b.bytes = a.bytes;
    EXPECT_EQ(d.same_8x8(a.at(), kStride, b.at(), kStride), 1);
    EXPECT_EQ(d.same_16x16(a.at(), kStride, b.at(), kStride), 1);
    // The halves tests return a mask and not a truth value: 0 means both halves match, 1 marks a
    // difference on the left and 2 one on the right.
    EXPECT_EQ(d.diff_halves_32x16(a.at(), kStride, b.at(), kStride), 0);
    EXPECT_EQ(d.diff_halves_16x8(a.at(), kStride, b.at(), kStride), 0);

    // One differing byte at the bottom-right pixel of each area.
    struct {
        krv_pixel_pair_fn fn;
        int x, y, expected;
    } const last[] = {{d.same_8x8, 7, 7, 0},
                      {d.same_16x16, 15, 15, 0},
                      {d.same_16x16_aligned, 15, 15, 0},
                      {d.diff_halves_32x16, 31, 15, 2},
                      {d.diff_halves_16x8, 15, 7, 2}};
    for (const auto& c : last) {
        plane m = b;
        // Changing the last pixel shows that the kernels read the whole area. In the 32x16 case x
        // = 31 lies in the right half, so 2 is expected.
        m.at()[c.y * kStride + c.x] ^= 1;
        EXPECT_EQ(c.fn(a.at(), kStride, m.at(), kStride), c.expected) << c.x;
    }
    // Left only → 1; both, in different rows (right first) → 3.
    struct {
        int half, rows, left_x, right_x;
        krv_pixel_pair_fn fn;
    } const halves[] = {{16, 16, 3, 20, d.diff_halves_32x16}, {8, 8, 3, 12, d.diff_halves_16x8}};
    for (const auto& h : halves) {
        plane m = b;
        m.at()[(h.rows - 1) * kStride + h.left_x] ^= 0x80;
        EXPECT_EQ(h.fn(a.at(), kStride, m.at(), kStride), 1);
        // The right half differs in row 1 and the left only in the last row, so a kernel that
        // stopped at the first differing row would return 2 and not 3.
        m.at()[1 * kStride + h.right_x] ^= 0x80;
        EXPECT_EQ(h.fn(a.at(), kStride, m.at(), kStride), 3);
    }
}

// The current block is taken from the reference one pixel up, down, left or right in turn. Only
// the result for that same direction can be 0, so the position of the zero proves the output
// order.
TEST(distortion, four_neighbour_results_come_up_down_left_right) {
    krvCDistortion d(0);
    plane ref;
    std::mt19937 rng(9);
    ref.random(rng);
    const uint8_t* r = ref.at();
    const uint8_t* positions[4] = {r - kStride, r + kStride, r - 1, r + 1};
    for (int k = 0; k < 4; ++k) {
        int32_t out[4];
        d.sad_x4[6](positions[k], kStride, r, kStride, out);  // current = the moved pixels
        for (int j = 0; j < 4; ++j)
            if (j == k) EXPECT_EQ(out[j], 0) << k;
            else EXPECT_GT(out[j], 0) << k << " " << j;
    }
}

}  // namespace
}  // namespace ns_util
