// Content, background, evaluation, adaptive-quantisation and block-variance measures: worked
// values at every level this processor has, and their tables in the conformance run (each
// member against its portable form on seeded inputs).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/avc/krv_enc_measure_kernels.h"
#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/util/krv_cpu.h"

namespace krv_enc_measure_kernels_test {

using namespace ns_avc;
using krv_parity::missing_level;
namespace cpu = ns_util::krv_cpu;

// The flag words whose members this processor runs, portable first.
std::vector<uint32_t> words_here() {
    // Word 0 stands for the portable kernels and is listed unconditionally, so the loops over this
    // list run at least once even on a processor with no vector level.
    std::vector<uint32_t> w{0};
    // Levels accumulate: the SSE4.1 entry carries the SSE2 bit too, so it selects tables as a
    // processor with both would.
    for (const uint32_t level : {cpu::sse2, cpu::sse2 | cpu::sse41})
        if (missing_level(level).empty()) w.push_back(level);
    return w;
}

// A 16x16 block at a 16-byte aligned address with stride 32, filled by f(y, x).
struct block16 {
    // Writes columns 0 to 15 of each 32-byte row. Columns 16 to 31 keep the zeros of the member
    // initialiser, which runs before this body, so f is never called for them.
    template <class F>
    explicit block16(F f) {
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) pix[y * 32 + x] = static_cast<uint8_t>(f(y, x));
    }
    alignas(16) uint8_t pix[32 * 16] = {};
};

// ---- content detection

TEST(content_measures, worked_blocks) {
    // h and v are the packed words expected from grad16, and h_ge2 and v_ge2 those from
    // grad16_ge2. smooth and flat are the answers of the two line tests.
    struct row {
        const char* name;
        int (*f)(int, int);
        uint32_t h, v, h_ge2, v_ge2;
        int smooth, flat;
    };
    // A 16x16 block has 15 * 16 = 240 neighbour pairs per direction. Columns 0 and 255 give 240 *
    // 255 = 61200 horizontally and 0 vertically. With steps of 1 the ge2 form reports sum 0 and
    // count 0 but still the maximum 1; with steps of 2 both forms agree on 480, 240, 2. The line
    // tests accept the 255 jump between columns, while the ramp of 1 fails flat and the step of 2
    // fails both.
    const row rows[] = {
        {"constant", [](int, int) { return 90; }, 0, 0, 0, 0, 1, 1},
        {"columns 0 and 255", [](int, int x) { return x % 2 ? 255 : 0; }, krvGradStats(61200, 240, 255), 0,
         krvGradStats(61200, 240, 255), 0, 1, 1},
        {"ramp of steps of 1", [](int y, int x) { return 10 + x + y; }, krvGradStats(240, 240, 1),
         krvGradStats(240, 240, 1), krvGradStats(0, 0, 1), krvGradStats(0, 0, 1), 1, 0},
        {"a step of 2 in every row and column", [](int y, int x) { return 2 * (x + y); }, krvGradStats(480, 240, 2),
         krvGradStats(480, 240, 2), krvGradStats(480, 240, 2), krvGradStats(480, 240, 2), 0, 0},
    };
    for (const uint32_t word : words_here()) {
        const krvContentKernels k = krvChooseContentKernels(word);
        for (const row& r : rows) {
            SCOPED_TRACE(testing::Message() << r.name << ", word " << word);
            const block16 b(r.f);
            // Nonzero starting values show that grad16 overwrites its outputs: if it added to
            // them, the constant block would give 1 instead of 0.
            uint32_t h = 1, v = 1;
            k.grad16(&h, &v, b.pix, 32, 16);
            EXPECT_EQ(h, r.h);
            EXPECT_EQ(v, r.v);
            // h and v still hold the grad16 results here, so this call too has to replace them and
            // not accumulate.
            k.grad16_ge2(&h, &v, b.pix, 32, 16);
            EXPECT_EQ(h, r.h_ge2);
            EXPECT_EQ(v, r.v_ge2);
            EXPECT_EQ(k.smooth_line16(b.pix, 32, 16), r.smooth);
            EXPECT_EQ(k.flat_line16(b.pix, 32, 16), r.flat);
        }
        // Four value maps of 256 bytes lie end to end, one byte per sample value; a nonzero byte
        // marks the value as present.
        std::vector<uint8_t> maps(4 * 256, 0);
        int32_t counts[5] = {};
        k.count_values(counts, &maps[0], &maps[256], &maps[512], &maps[768]);
        EXPECT_EQ(std::vector<int32_t>(counts, counts + 5), std::vector<int32_t>(5, 0));
        for (int m = 0; m < 4; ++m)
            for (const int v : {0, 7, 128, 200, 255}) maps[m * 256 + v] = 1;
        // The same five values are marked in all four maps. The first four counts are 5 for the
        // separate maps, and the fifth is also 5, not 20, because a value found in several maps
        // counts once there.
        k.count_values(counts, &maps[0], &maps[256], &maps[512], &maps[768]);
        EXPECT_EQ(std::vector<int32_t>(counts, counts + 5), std::vector<int32_t>(5, 5)) << "word " << word;
    }
}

// ---- background difference

struct bg_result {
    // Gathers the five scalar results and the four signed quarter sums of one call, so that a test
    // can compare them in a single expectation.
    uint32_t total, magnitude, largest, count, returned;
    int32_t quarters[4];
    bool operator==(const bg_result& o) const {
        // The quarters go through std::equal because == on two C arrays would compare their
        // addresses, not their contents.
        return total == o.total && magnitude == o.magnitude && largest == o.largest && count == o.count &&
               returned == o.returned && std::equal(quarters, quarters + 4, o.quarters);
    }
};

// Adapts the kernel's output pointers to a value. The result starts zeroed, so a field the kernel
// failed to write would show as 0 and not as stack garbage.
bg_result bg(krv_bg_block_diff_fn f, const uint8_t* a, const uint8_t* b, int stride, uint32_t threshold) {
    bg_result r{};
    r.returned = f(&r.total, &r.magnitude, &r.largest, &r.count, r.quarters, a, b, stride, threshold);
    return r;
}

TEST(bg_block_diff, worked_blocks) {
    // Rows at odd addresses: the member reads them unaligned.
    std::vector<uint8_t> a(16 * 8 + 1, 0), b(16 * 8 + 1, 0);
    // The vectors hold 16 * 8 + 1 bytes, so from this odd start even the last row has 16 readable
    // bytes: 1 + 7 * 16 + 16 = 129.
    uint8_t* pa = a.data() + 1;
    uint8_t* pb = b.data() + 1;
    // Takes plain function pointers, so the lambdas passed in may not capture. It rewrites the 8x8
    // samples of both blocks and leaves columns 8 to 15 of the stride at 0, which must not affect
    // any result.
    const auto fill = [&](int (*fa)(int, int), int (*fb)(int, int)) {
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                pa[y * 16 + x] = static_cast<uint8_t>(fa(y, x));
                pb[y * 16 + x] = static_cast<uint8_t>(fb(y, x));
            }
    };
    for (const uint32_t word : words_here()) {
        SCOPED_TRACE(testing::Message() << "word " << word);
        const krv_bg_block_diff_fn f = krvChooseBgDiffKernel(word);
        fill([](int y, int x) { return 40 + x * y; }, [](int y, int x) { return 40 + x * y; });
        EXPECT_EQ(bg(f, pa, pb, 16, 6), (bg_result{0, 0, 0, 0, 0, {0, 0, 0, 0}}));
        // With threshold 0 even the equal samples count, giving 64: a difference is counted when
        // it reaches the threshold, not when it exceeds it.
        EXPECT_EQ(bg(f, pa, pb, 16, 0).count, 64u);
        // Raising b by 1 makes the quarters +16, so differences are taken as b minus a. All 64
        // differences of 1 stay below the threshold 6, hence count 0.
        fill([](int y, int x) { return 40 + x * y; }, [](int y, int x) { return 41 + x * y; });
        EXPECT_EQ(bg(f, pa, pb, 16, 6), (bg_result{64, 64, 1, 0, 64, {16, 16, 16, 16}}));
        // The left half differs by +30 and the right by -30. Absolute differences add up to 64 *
        // 30 = 1920, while the signed sum cancels to magnitude 0. A 4x4 quarter gives 16 * 30 =
        // 480, and the alternating signs show the order left, right, left, right.
        fill([](int, int) { return 100; }, [](int, int x) { return x < 4 ? 130 : 70; });
        EXPECT_EQ(bg(f, pa, pb, 16, 6), (bg_result{1920, 0, 30, 64, 0, {480, -480, 480, -480}}));
        // Column 2 differs by 255 in rows 0 to 2 and by 1 below, and the other columns differ by
        // 254. At threshold 255 exactly 3 samples count, so a comparison that is off by one, or
        // that treats bytes as signed, would show.
        fill([](int, int x) { return x == 2 ? 0 : 255; }, [](int y, int x) { return x == 2 && y < 3 ? 255 : 1; });
        EXPECT_EQ(bg(f, pa, pb, 16, 255).count, 3u) << "only differences of 255";
    }
}

// ---- evaluation

struct planes {
    // Rows are 16 bytes wider than the picture, and 16 more bytes follow the last row. Both planes
    // start at the value 64, padding included.
    planes(int mb_width, int mb_height)
        : stride(mb_width * 16 + 16), a(static_cast<size_t>(stride) * mb_height * 16 + 16, 64),
          b(a.size(), 64) {}
    // Must stay declared before a and b: members are initialised in declaration order, and the
    // size of a is computed from stride, as the size of b is from a.
    int stride;
    krv_parity::guarded<uint8_t> a, b;
};

TEST(eval_quality, worked_planes) {
    for (const uint32_t word : words_here()) {
        SCOPED_TRACE(testing::Message() << "word " << word);
        const krv_eval_quality_fn f = krvChooseEvalKernel(word);
        planes p(11, 2);
        std::mt19937 rng(123);
        // Samples stay at 199 or below so that adding 1 to them further down cannot wrap past 255.
        for (size_t i = 0; i < p.a.size(); ++i) p.a[i] = p.b[i] = static_cast<uint8_t>(rng() % 200);
        // The starting 7 must be replaced by 0 for identical planes, which shows that the kernel
        // sets the total and does not add to it.
        uint32_t sse = 7;
        EXPECT_EQ(f(p.a.data(), p.b.data(), p.stride, 11, 2, &sse), 22);
        EXPECT_EQ(sse, 0u);
        // A uniform shift of 1 leaves the deviations from the mean unchanged, so all 22
        // macroblocks still count as preserved, while each adds 256 * 1 to the squared error.
        for (size_t i = 0; i < p.b.size(); ++i) p.b[i] = static_cast<uint8_t>(p.a[i] + 1);
        EXPECT_EQ(f(p.a.data(), p.b.data(), p.stride, 11, 2, &sse), 22);
        EXPECT_EQ(sse, 256u * 22);
        // With a width of 0 no macroblock is visited, yet the error output must still be written
        // as 0, replacing the 5632 of the previous call.
        EXPECT_EQ(f(p.a.data(), p.b.data(), p.stride, 0, 2, &sse), 0);
        EXPECT_EQ(sse, 0u);
        // Deviations by count of samples one above a flat 100: (DA, DB) = (40, 50) preserved,
        // (39, 50) not, (0, 100) and (100, 0) not.
        const struct {
            // The rows pin the limit of the ratio between the smaller and the larger deviation: 40
            // / 50 = 0.80 passes and 39 / 50 = 0.78 does not. (50, 40) passes like (40, 50), so
            // the order of the planes does not matter.
            int da, db;
            int preserved;
        } rows[] = {{40, 50, 1}, {39, 50, 0}, {0, 100, 0}, {100, 0, 0}, {50, 40, 1}};
        for (const auto& r : rows) {
            planes q(1, 1);
            // Raises the first da or db samples in raster order from 100 to 101. At most 100 of
            // 256 are raised, so the mean stays below 100.5 and comes to 100 whether truncated or
            // rounded.
            for (int i = 0; i < 256; ++i) {
                q.a[static_cast<size_t>(i / 16) * q.stride + i % 16] = static_cast<uint8_t>(100 + (i < r.da));
                q.b[static_cast<size_t>(i / 16) * q.stride + i % 16] = static_cast<uint8_t>(100 + (i < r.db));
            }
            EXPECT_EQ(f(q.a.data(), q.b.data(), q.stride, 1, 1, &sse), r.preserved) << r.da << " against " << r.db;
        }
    }
}

TEST(eval_quality, the_total_wraps) {
    // Opposite planes of 20 x 14 macroblocks: 255² · 256 per macroblock, modulo 2^32.
    planes p(20, 14);
    for (size_t i = 0; i < p.a.size(); ++i) {
        p.a[i] = 0;
        p.b[i] = 255;
    }
    for (const uint32_t word : words_here()) {
        uint32_t sse = 0;
        krvChooseEvalKernel(word)(p.a.data(), p.b.data(), p.stride, 20, 14, &sse);
        // One macroblock adds 65025 * 256 = 16646400, and 280 of them make 4660992000, which is
        // above 2^32 and leaves 366024704. The product is formed in 64 bits before the cast, so
        // the expected value does not itself rest on an overflow of int.
        EXPECT_EQ(sse, static_cast<uint32_t>(uint64_t{255 * 255} * 256 * 20 * 14)) << "word " << word;
    }
}

// ---- adaptive quantisation

TEST(aq_measures, variances_and_offsets) {
    // Six thresholds give seven classes, from -3 to 3: the offset is the number of thresholds
    // reached, minus 3. The last two entries fill the array to eight, and no measure in this test
    // reaches 65535.
    const uint16_t thresholds[8] = {10, 20, 30, 40, 50, 60, 65535, 65535};
    const uint16_t second_thresholds[8] = {1, 2, 3, 4, 5, 6, 65535, 65535};
    for (const uint32_t word : words_here()) {
        SCOPED_TRACE(testing::Message() << "word " << word);
        const krvAqKernels k = krvChooseAqKernels(word);
        // Flat 77 and alternating 0/255 macroblocks, as sums and as quarter sums.
        const uint16_t sums[2] = {77 * 256, 255 * 128};
        // Four consecutive entries belong to one macroblock and add up to its entry in sums: 4 *
        // 4928 = 19712 for the flat one and 4 * 8160 = 32640 for the alternating one.
        const uint16_t quarters[8] = {77 * 64, 77 * 64, 77 * 64, 77 * 64, 255 * 32, 255 * 32, 255 * 32, 255 * 32};
        const uint32_t squares[2] = {77 * 77 * 256, 255 * 255 * 128};
        uint16_t variance[2];
        // For the alternating macroblock the mean square is 255 * 255 * 128 / 256 = 32512 and the
        // mean 32640 / 256 = 127, both truncated, so the variance is 32512 - 127 * 127 = 16383.
        // Keeping the fractions would give about 16256 instead.
        EXPECT_EQ(k.spatial_variance(sums, squares, variance, 2), 16383u);
        EXPECT_EQ(variance[0], 0);
        EXPECT_EQ(variance[1], 16383);
        // The quarter sums describe the same samples as sums, so the whole-macroblock variance has
        // to come out the same.
        EXPECT_EQ(k.temporal_variance(quarters, squares, variance, 2), 16383u);
        const uint16_t measures[6] = {30, 9, 60, 0, 65000, 0};
        int8_t offsets[6] = {};
        // 30 reaches the thresholds 10, 20 and 30, giving 3 - 3 = 0; 9 reaches none, giving -3; 60
        // reaches six, giving 3. A measure equal to a threshold counts as reaching it. The return
        // value is the sum of the offsets, 0 - 3 + 3 = 0.
        EXPECT_EQ(k.classify1(measures, offsets, thresholds, 3), 0);
        EXPECT_EQ(std::vector<int8_t>(offsets, offsets + 3), (std::vector<int8_t>{0, -3, 3}));
        EXPECT_EQ(offsets[3], 0) << "a count of 3 covers three macroblocks";
        const uint16_t seconds[6] = {0, 0, 6, 0, 9, 0};
        // The offset is the sum of both classifications, so it ranges from -6 to 6. The first
        // macroblock has 0 from the measure 30 and -3 from the second measure 0, together -3. The
        // earlier offsets are overwritten, and the sixth entry stays 0 because the count is 5.
        EXPECT_EQ(k.classify2(measures, seconds, offsets, thresholds, second_thresholds, 5), -3 - 6 + 6 - 6 + 6);
        EXPECT_EQ(std::vector<int8_t>(offsets, offsets + 6), (std::vector<int8_t>{-3, -6, 6, -6, 6, 0}));
    }
}

}  // namespace
using namespace krv_enc_measure_kernels_test;

// ---- texture of a 16x16 block

TEST(block_variance, worked_blocks) {
    // The mode decision's buffer: stride 16, 16-byte aligned.
    struct mb16 {
        alignas(16) uint8_t pix[256];
    };
    // Builds a block from f(y, x) and returns it by value; the alignment belongs to the type, so
    // the copies kept in the table below are aligned as well.
    const auto make = [](auto f) {
        mb16 b;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) b.pix[y * 16 + x] = static_cast<uint8_t>(f(y, x));
        return b;
    };
    // This kernel is tried at SSE2 and AVX2, not SSE4.1, so the list from words_here does not fit
    // and a separate one is built.
    std::vector<uint32_t> words{0};
    for (const uint32_t level : {cpu::sse2, cpu::sse2 | cpu::avx2})
        if (missing_level(level).empty()) words.push_back(level);
    // The measure works on the sixteen means of the 4x4 blocks: sum of squares minus squared sum
    // over 16. For the two halves that is 8 * 65025 - (2040 * 2040 >> 4) = 520200 - 260100 =
    // 260100. In the last row, means rounded to 2 instead of truncated to 1 would give 32 - 16 =
    // 16.
    const struct {
        const char* name;
        mb16 block;
        uint32_t variance;
    } worked[] = {
        {"one value", make([](int, int) { return 77; }), 0},
        {"left half 0, right half 255", make([](int, int x) { return x < 8 ? 0 : 255; }), 260100},
        // A checkerboard of 4x4 blocks summing to 31 and to 0: means 1 (truncated) and 0,
        // 8 - (8 * 8 >> 4).
        {"means truncate",
         make([](int y, int x) { return (x / 4 + y / 4) % 2 ? (x % 4 || y % 4 ? 1 : 16) : 0; }), 4},
    };
    for (const uint32_t word : words) {
        const krv_block_variance_fn k = krvChooseBlockVarianceKernel(word);
        for (const auto& w : worked) EXPECT_EQ(k(w.block.pix, 16), w.variance) << w.name << ", word " << word;
    }
    // Compares function addresses: without any level bits the chooser has to return the portable
    // function itself, not merely one with equal results.
    EXPECT_EQ(krvChooseBlockVarianceKernel(0), &BlockMeanVariance16x16);
}

// ---- the measures' tables in the conformance run

namespace krv_enc_measure_kernels_test {

using krv_parity::parity_case;
using krv_parity::pixel_area;
using krv_parity::uniform;

// A 16x16 block at stride 32, 32-byte aligned, whose buffer ends a row's stride after its
// start (as the owner's macroblock copies do): random, small-step, nearly flat, or 0/255
// samples, so that every test answers both ways.
pixel_area content_block(std::mt19937& rng) {
    pixel_area b(16, 16, 32, 16);
    // The base stops at 199 so that the small-step kind, which adds up to 3 + 15, peaks at 217 and
    // does not wrap when stored as a byte.
    const int kind = uniform(rng, 0, 3), base = uniform(rng, 0, 199);
    int x = 0;
    // The lambda runs once per sample and finds its column from a running counter, which relies on
    // the samples being filled row by row, 16 to a row. Its return statements must all have type
    // int for the return type to be deduced, hence the casts on rng().
    b.fill([&] {
        const int col = x++ % 16;
        switch (kind) {
            case 0:
                return int(rng() % 256);
            case 1:
                return base + int(rng() % 4) + col;
            case 2:
                return base + (rng() % 40 == 0);
            default:
                return rng() & 1 ? 255 : 0;
        }
    });
    return b;
}

// Like the other checkers it returns void, as the ASSERT macros of GoogleTest require. Offset 32 *
// 3 + 5 is row 3, column 5, and 32 * 8 + 8 is the lower right quarter; an 8x8 block at either
// stays inside the 16x16 samples.
void grad_checker(krv_grad_stats_fn plain, krv_grad_stats_fn member, std::mt19937& rng, int size) {
    pixel_area b = content_block(rng);
    // The 8x8 forms also at an unaligned quarter.
    for (const int offset : size == 16 ? std::vector<int>{0} : std::vector<int>{0, 32 * 3 + 5, 32 * 8 + 8}) {
        // The two pairs start from different values, so an output that the member leaves
        // unwritten, or adds to, cannot match by chance.
        uint32_t want[2] = {7, 7}, got[2] = {9, 9};
        plain(&want[0], &want[1], b.origin() + offset, 32, size);
        member(&got[0], &got[1], b.origin() + offset, 32, size);
        ASSERT_EQ(got[0], want[0]) << "horizontal at " << offset;
        ASSERT_EQ(got[1], want[1]) << "vertical at " << offset;
    }
}

void line_checker(krv_line_test_fn plain, krv_line_test_fn member, std::mt19937& rng) {
    pixel_area b = content_block(rng);
    ASSERT_EQ(member(b.origin(), 32, 16), plain(b.origin(), 32, 16));
}

void count_checker(krv_count_values_fn plain, krv_count_values_fn member, std::mt19937& rng) {
    // Value maps from empty to full, each in a buffer of its own.
    const int density = uniform(rng, 0, 30);
    // Four separate guarded buffers, not one array of 1024 bytes, so that a read beyond one map
    // does not simply land in the next.
    krv_parity::guarded<uint8_t> maps[4] = {
        krv_parity::guarded<uint8_t>(256), krv_parity::guarded<uint8_t>(256),
        krv_parity::guarded<uint8_t>(256), krv_parity::guarded<uint8_t>(256)};
    // A value is marked with a chance of one in density + 1, so larger densities give sparser
    // maps: at 29 about 8 or 9 of the 256 values are set. Density 30 is the exception and marks
    // them all.
    for (auto& m : maps)
        for (size_t i = 0; i < 256; ++i)
            m[i] = density == 30 ? 1 : uniform(rng, 0, density) == 0;
    krv_parity::guarded<int32_t> want(5), got(5);
    // The member starts from -9 where the portable form starts from 0, so a count that is skipped
    // or accumulated shows as a mismatch.
    for (size_t i = 0; i < 5; ++i)
        want[i] = 0, got[i] = -9;
    plain(want.data(), maps[0].data(), maps[1].data(), maps[2].data(), maps[3].data());
    member(got.data(), maps[0].data(), maps[1].data(), maps[2].data(), maps[3].data());
    ASSERT_TRUE(std::equal(want.data(), want.data() + 5, got.data())) << "density " << density;
    // Equal counts alone would not reveal a write past the fifth entry, for instance from storing
    // whole vectors; the guards around the buffer do.
    ASSERT_TRUE(got.guards_intact());
}

void bg_diff_checker(krv_bg_block_diff_fn plain, krv_bg_block_diff_fn member, std::mt19937& rng) {
    // Two 8x8 blocks at stride 16 from odd addresses, the member reading 16 bytes a row:
    // near, far apart or opposite.
    const int spread = std::array{12, 256, 0}[uniform(rng, 0, 2)];
    // Nine columns hold the 8 samples plus the byte skipped by starting at origin() + 1.
    pixel_area a(9, 8, 16, 7), b(9, 8, 16, 7);
    a.fill([&] { return spread == 0 ? 0 : int(rng() % 256); });
    uint8_t* pa = a.origin() + 1;
    uint8_t* pb = b.origin() + 1;
    // A spread of 12 moves b by -6 to 5 from a, and 256 by -128 to 127, clamped to the byte range.
    // Spread 0 is the opposite case, 0 against 255, and has to be tested first because rng() % 0
    // is undefined.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            pb[y * 16 + x] =
                spread == 0 ? 255
                            : uint8_t(std::clamp(pa[y * 16 + x] + int(rng() % spread) - spread / 2, 0, 255));
    const uint32_t threshold = uniform(rng, 0, 255);
    ASSERT_EQ(bg(member, pa, pb, 16, threshold), bg(plain, pa, pb, 16, threshold)) << "spread " << spread;
}

void eval_checker(krv_eval_quality_fn plain, krv_eval_quality_fn member, std::mt19937& rng) {
    const int w = uniform(rng, 1, 21), h = uniform(rng, 1, 9);
    // Kind 0 moves b by up to 15 either way, kind 1 by up to 1, kind 2 copies a, and kind 3 sets 0
    // against 255. The largest total here, 189 macroblocks of kind 3, is 3146169600 and still fits
    // in 32 bits; the wrap is covered by the_total_wraps.
    const int kind = uniform(rng, 0, 3);
    planes p(w, h);
    for (size_t i = 0; i < p.a.size(); ++i) {
        p.a[i] = kind == 3 ? 0 : uint8_t(rng());
        p.b[i] = kind == 3 ? 255
                 : kind == 2
                     ? p.a[i]
                     : uint8_t(std::clamp(p.a[i] + int(rng() % (kind ? 3 : 31)) - (kind ? 1 : 15), 0, 255));
    }
    // Different starting values make an unwritten error total fail the comparison below.
    uint32_t want_sse = 1, got_sse = 2;
    ASSERT_EQ(member(p.a.data(), p.b.data(), p.stride, w, h, &got_sse),
              plain(p.a.data(), p.b.data(), p.stride, w, h, &want_sse))
        << w << " x " << h << " kind " << kind;
    ASSERT_EQ(got_sse, want_sse) << w << " x " << h << " kind " << kind;
    ASSERT_TRUE(p.a.guards_intact() && p.b.guards_intact());
}

// The statistics of `count` real macroblocks (a mean and a spread of samples), two measures
// and thresholds.
struct aq_inputs {
    // Both measures hold count + 1 entries because aq_offset_checker also classifies one entry
    // more than the macroblock count.
    int count;
    std::vector<uint16_t> sums, quarters, first, second;
    std::vector<uint32_t> squares;
    uint16_t t1[8], t2[8];
    aq_inputs(std::mt19937& rng, int count)
        : count(count),
          sums(count),
          quarters(4 * count),
          first(count + 1),
          second(count + 1),
          squares(count) {
        // One set in four is extreme: its macroblocks are flat at 0 or 255, and its first measures
        // are 0 or 65535, the ends of their range.
        const bool extreme = rng() % 4 == 0;
        for (int i = 0; i < count; ++i) {
            const uint32_t mean = extreme ? (rng() & 1) * 255 : rng() % 256,
                           spread = extreme ? 0 : rng() % 64;
            uint32_t s = 0, sq = 0;
            // Sums and squares come from the same drawn samples, so they form a pair that real
            // pixels can produce. A quarter is at most 64 * 255 = 16320 and a macroblock 65280, so
            // both fit in 16 bits; the squares reach 16646400 and need 32.
            for (int q = 0; q < 4; ++q) {
                uint32_t qs = 0;
                for (int j = 0; j < 64; ++j) {
                    const uint32_t v = std::min<uint32_t>(255, mean + rng() % (spread + 1));
                    qs += v;
                    sq += v * v;
                }
                quarters[4 * i + q] = static_cast<uint16_t>(qs);
                s += qs;
            }
            sums[i] = static_cast<uint16_t>(s);
            squares[i] = sq;
        }
        for (auto& m : first)
            m = extreme ? uint16_t(rng() & 1 ? 65535 : 0) : static_cast<uint16_t>(rng() % 80);
        for (auto& m : second)
            m = static_cast<uint16_t>(rng());
        // The six thresholds are drawn independently and are not sorted, so a member that stops at
        // the first threshold not reached would disagree with one that tests them all.
        for (int i = 0; i < 8; ++i) {
            t1[i] = i < 6 ? static_cast<uint16_t>(rng() % 80) : 65535;
            t2[i] = i < 6 ? static_cast<uint16_t>(rng()) : 65535;
        }
    }
};

// Holds multiples of eight (8, 16, 120) as well as other counts, so a member that works in groups
// of eight meets whole groups, remainders and inputs shorter than a group.
constexpr int kAqCounts[] = {1, 2, 6, 7, 8, 10, 16, 38, 120};

// temporal selects the input layout: four quarter sums per macroblock when true, one sum when
// false. The squares are the same for both.
void aq_variance_checker(krv_aq_variance_fn plain, krv_aq_variance_fn member, std::mt19937& rng,
                         bool temporal) {
    for (const int count : kAqCounts) {
        const aq_inputs in(rng, count);
        krv_parity::guarded<uint16_t> want(count), got(count);
        const uint16_t* s = temporal ? in.quarters.data() : in.sums.data();
        // This assertion also does the work: evaluating its arguments fills got and want, so it
        // has to come before the comparison of the arrays.
        ASSERT_EQ(member(s, in.squares.data(), got.data(), count),
                  plain(s, in.squares.data(), want.data(), count))
            << count;
        ASSERT_TRUE(std::equal(want.data(), want.data() + count, got.data())) << count;
        ASSERT_TRUE(got.guards_intact()) << count;
    }
}

// call hides the different parameter lists of the one-measure and two-measure classifiers: it
// receives the function, the inputs, the output and the count, and returns the function's result.
template <class Fn, class Call>
void aq_offset_checker(Fn plain, Fn member, std::mt19937& rng, Call call) {
    for (const int count : kAqCounts) {
        const aq_inputs in(rng, count);
        for (const int n : {count, count + 1}) {
            krv_parity::guarded<int8_t> want(n), got(n);
            // 99 lies outside the offsets of either classifier, which range from -6 to 6, so an
            // entry that the member skips and the portable form writes is noticed.
            std::fill(want.data(), want.data() + n, int8_t{99});
            std::fill(got.data(), got.data() + n, int8_t{99});
            ASSERT_EQ(call(member, in, got.data(), n), call(plain, in, want.data(), n)) << n;
            ASSERT_TRUE(std::equal(want.data(), want.data() + n, got.data())) << n;
            ASSERT_TRUE(got.guards_intact()) << n;
        }
    }
}

void block_variance_checker(krv_block_variance_fn plain, krv_block_variance_fn member, std::mt19937& rng) {
    // The mode decision's buffer: stride 16, 32-byte aligned, ending with the block. Four
    // blocks a round, each of a drawn spread around a drawn base.
    for (int block = 0; block < 4; ++block) {
        // Shift 0 gives a spread of 1 and therefore a flat block at the base; shift 8 covers the
        // full range of -128 to 127 around it, clamped to 0 and 255.
        const int shift = uniform(rng, 0, 8), base = uniform(rng, 0, 255);
        const int spread = shift == 8 ? 256 : 1 << shift;
        pixel_area b(16, 16, 16);
        b.fill([&] { return std::clamp(base + int(rng() % spread) - spread / 2, 0, 255); });
        ASSERT_EQ(member(b.origin(), 16), plain(b.origin(), 16)) << "spread " << spread;
    }
}

// An entry names its group and member and passes three callables: one that chooses the kernels for
// a flag word, one that picks the function from that choice, and the checker that compares two
// such functions.
std::vector<parity_case> measure_cases() {
    std::vector<parity_case> cases;
    const auto content = [](uint32_t word) { return krvChooseContentKernels(word); };
    // Binds the block size, so that the 16x16 and 8x8 gradients share grad_checker while the
    // entries receive a checker of the usual three arguments.
    const auto grad = [](int size) {
        return [size](krv_grad_stats_fn p, krv_grad_stats_fn m, std::mt19937& rng) {
            grad_checker(p, m, rng, size);
        };
    };
    using K = const krvContentKernels&;
    krv_parity::add_owner_entry(
        cases, "content", "grad16", content, [](K k) { return k.grad16; }, grad(16));
    krv_parity::add_owner_entry(
        cases, "content", "grad16_ge2", content, [](K k) { return k.grad16_ge2; }, grad(16));
    krv_parity::add_owner_entry(
        cases, "content", "grad8", content, [](K k) { return k.grad8; }, grad(8));
    krv_parity::add_owner_entry(
        cases, "content", "grad8_ge2", content, [](K k) { return k.grad8_ge2; }, grad(8));
    krv_parity::add_owner_entry(
        cases, "content", "smooth_line16", content, [](K k) { return k.smooth_line16; }, line_checker);
    krv_parity::add_owner_entry(
        cases, "content", "flat_line16", content, [](K k) { return k.flat_line16; }, line_checker);
    krv_parity::add_owner_entry(
        cases, "content", "count_values", content, [](K k) { return k.count_values; }, count_checker);
    // These choosers return the function itself and not a table, so the picking step has nothing
    // to select and passes it through.
    const auto same = [](auto f) { return f; };
    krv_parity::add_owner_entry(
        cases, "background_difference", "block8x8", [](uint32_t word) { return krvChooseBgDiffKernel(word); },
        same, bg_diff_checker);
    krv_parity::add_owner_entry(
        cases, "evaluation", "quality", [](uint32_t word) { return krvChooseEvalKernel(word); }, same,
        eval_checker);
    const auto aq = [](uint32_t word) { return krvChooseAqKernels(word); };
    using A = const krvAqKernels&;
    // The lambda fixes temporal to false, so this kernel is fed one sum per macroblock; the next
    // entry passes true and feeds quarter sums.
    krv_parity::add_owner_entry(
        cases, "adaptive_quant", "spatial_variance", aq, [](A k) { return k.spatial_variance; },
        [](krv_aq_variance_fn p, krv_aq_variance_fn m, std::mt19937& rng) {
            aq_variance_checker(p, m, rng, false);
        });
    krv_parity::add_owner_entry(
        cases, "adaptive_quant", "temporal_variance", aq, [](A k) { return k.temporal_variance; },
        [](krv_aq_variance_fn p, krv_aq_variance_fn m, std::mt19937& rng) {
            aq_variance_checker(p, m, rng, true);
        });
    krv_parity::add_owner_entry(
        cases, "adaptive_quant", "classify1", aq, [](A k) { return k.classify1; },
        [](krv_aq_offset_one_fn p, krv_aq_offset_one_fn m, std::mt19937& rng) {
            aq_offset_checker(p, m, rng, [](auto f, const aq_inputs& in, int8_t* o, int n) {
                return f(in.first.data(), o, in.t1, n);
            });
        });
    // The inner lambda passes the second measure and its own thresholds t2 in the order the
    // two-measure classifier expects.
    krv_parity::add_owner_entry(
        cases, "adaptive_quant", "classify2", aq, [](A k) { return k.classify2; },
        [](krv_aq_offset_two_fn p, krv_aq_offset_two_fn m, std::mt19937& rng) {
            aq_offset_checker(p, m, rng, [](auto f, const aq_inputs& in, int8_t* o, int n) {
                return f(in.first.data(), in.second.data(), o, in.t1, in.t2, n);
            });
        });
    krv_parity::add_owner_entry(
        cases, "block_variance", "mean16x16",
        [](uint32_t word) { return krvChooseBlockVarianceKernel(word); }, same, block_variance_checker);
    return cases;
}

}  // namespace

// A qualified definition has to stand in an enclosing scope, so it comes after the test namespace
// is closed. measure_cases is still found unqualified through the using directive placed earlier
// at file scope.
std::vector<krv_parity::parity_case> krv_kernel_tables::measures() {
    return measure_cases();
}
