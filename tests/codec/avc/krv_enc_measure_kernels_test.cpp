// Content, background, evaluation and adaptive-quantisation measures: worked values at every
// level this processor has, and each member against its portable form on seeded inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/avc/krv_enc_measure_kernels.h"
#include "codec/kernel_parity.h"
#include "codec/util/krv_cpu.h"

namespace {

using namespace ns_avc;
using krv_parity::missing_level;
namespace cpu = ns_util::krv_cpu;

// The flag words whose members this processor runs, portable first.
std::vector<uint32_t> words_here() {
    std::vector<uint32_t> w{0};
    for (const uint32_t level : {cpu::sse2, cpu::sse2 | cpu::sse41})
        if (missing_level(level).empty()) w.push_back(level);
    return w;
}

// A 16x16 block at a 16-byte aligned address with stride 32, filled by f(y, x).
struct block16 {
    template <class F>
    explicit block16(F f) {
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) pix[y * 32 + x] = static_cast<uint8_t>(f(y, x));
    }
    alignas(16) uint8_t pix[32 * 16] = {};
};

// ---- content detection

TEST(content_measures, worked_blocks) {
    struct row {
        const char* name;
        int (*f)(int, int);
        uint32_t h, v, h_ge2, v_ge2;
        int smooth, flat;
    };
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
            uint32_t h = 1, v = 1;
            k.grad16(&h, &v, b.pix, 32, 16);
            EXPECT_EQ(h, r.h);
            EXPECT_EQ(v, r.v);
            k.grad16_ge2(&h, &v, b.pix, 32, 16);
            EXPECT_EQ(h, r.h_ge2);
            EXPECT_EQ(v, r.v_ge2);
            EXPECT_EQ(k.smooth_line16(b.pix, 32, 16), r.smooth);
            EXPECT_EQ(k.flat_line16(b.pix, 32, 16), r.flat);
        }
        std::vector<uint8_t> maps(4 * 256, 0);
        int32_t counts[5] = {};
        k.count_values(counts, &maps[0], &maps[256], &maps[512], &maps[768]);
        EXPECT_EQ(std::vector<int32_t>(counts, counts + 5), std::vector<int32_t>(5, 0));
        for (int m = 0; m < 4; ++m)
            for (const int v : {0, 7, 128, 200, 255}) maps[m * 256 + v] = 1;
        k.count_values(counts, &maps[0], &maps[256], &maps[512], &maps[768]);
        EXPECT_EQ(std::vector<int32_t>(counts, counts + 5), std::vector<int32_t>(5, 5)) << "word " << word;
    }
}

TEST(content_measures, members_equal_the_portable_forms) {
    std::mt19937 rng(103);
    const krvContentKernels plain = krvChooseContentKernels(0);
    for (const uint32_t word : words_here()) {
        if (word == 0) continue;
        const krvContentKernels k = krvChooseContentKernels(word);
        for (int trial = 0; trial < 300; ++trial) {
            // Random, small-step and nearly flat blocks, so every test answers both ways.
            const int kind = trial % 3;
            const int base = static_cast<int>(rng() % 200);
            std::vector<int> noise(256);
            for (int& n : noise) n = kind == 0 ? static_cast<int>(rng() % 256) : kind == 1 ? static_cast<int>(rng() % 4) : (rng() % 40 == 0);
            const block16 b([&](int y, int x) { return kind == 0 ? noise[y * 16 + x] : base + noise[y * 16 + x] + (kind == 1 ? x : 0); });
            uint32_t want[2], got[2];
            const std::pair<krv_grad_stats_fn, krv_grad_stats_fn> grads[] = {
                {plain.grad16, k.grad16}, {plain.grad16_ge2, k.grad16_ge2}};
            for (const auto& [p, m] : grads) {
                p(&want[0], &want[1], b.pix, 32, 16);
                m(&got[0], &got[1], b.pix, 32, 16);
                ASSERT_EQ(std::vector<uint32_t>(got, got + 2), std::vector<uint32_t>(want, want + 2)) << trial;
            }
            // The 8x8 forms at an unaligned quarter.
            const std::pair<krv_grad_stats_fn, krv_grad_stats_fn> grads8[] = {
                {plain.grad8, k.grad8}, {plain.grad8_ge2, k.grad8_ge2}};
            for (const auto& [p, m] : grads8) {
                p(&want[0], &want[1], b.pix + 32 * 3 + 5, 32, 8);
                m(&got[0], &got[1], b.pix + 32 * 3 + 5, 32, 8);
                ASSERT_EQ(std::vector<uint32_t>(got, got + 2), std::vector<uint32_t>(want, want + 2)) << trial;
            }
            ASSERT_EQ(k.smooth_line16(b.pix, 32, 16), plain.smooth_line16(b.pix, 32, 16)) << trial;
            ASSERT_EQ(k.flat_line16(b.pix, 32, 16), plain.flat_line16(b.pix, 32, 16)) << trial;
        }
        std::vector<uint8_t> maps(4 * 256);
        for (int trial = 0; trial < 20; ++trial) {
            for (uint8_t& m : maps) m = (rng() % (trial + 2)) == 0;
            int32_t want[5] = {}, got[5] = {-9, -9, -9, -9, -9};
            plain.count_values(want, &maps[0], &maps[256], &maps[512], &maps[768]);
            k.count_values(got, &maps[0], &maps[256], &maps[512], &maps[768]);
            EXPECT_EQ(std::vector<int32_t>(got, got + 5), std::vector<int32_t>(want, want + 5)) << "the member stores";
        }
    }
}

// ---- background difference

struct bg_result {
    uint32_t total, magnitude, largest, count, returned;
    int32_t quarters[4];
    bool operator==(const bg_result& o) const {
        return total == o.total && magnitude == o.magnitude && largest == o.largest && count == o.count &&
               returned == o.returned && std::equal(quarters, quarters + 4, o.quarters);
    }
};

bg_result bg(krv_bg_block_diff_fn f, const uint8_t* a, const uint8_t* b, int stride, uint32_t threshold) {
    bg_result r{};
    r.returned = f(&r.total, &r.magnitude, &r.largest, &r.count, r.quarters, a, b, stride, threshold);
    return r;
}

TEST(bg_block_diff, worked_blocks_and_parity) {
    // Rows at odd addresses: the member reads them unaligned.
    std::vector<uint8_t> a(16 * 8 + 1, 0), b(16 * 8 + 1, 0);
    uint8_t* pa = a.data() + 1;
    uint8_t* pb = b.data() + 1;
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
        EXPECT_EQ(bg(f, pa, pb, 16, 0).count, 64u);
        fill([](int y, int x) { return 40 + x * y; }, [](int y, int x) { return 41 + x * y; });
        EXPECT_EQ(bg(f, pa, pb, 16, 6), (bg_result{64, 64, 1, 0, 64, {16, 16, 16, 16}}));
        fill([](int, int) { return 100; }, [](int, int x) { return x < 4 ? 130 : 70; });
        EXPECT_EQ(bg(f, pa, pb, 16, 6), (bg_result{1920, 0, 30, 64, 0, {480, -480, 480, -480}}));
        fill([](int, int x) { return x == 2 ? 0 : 255; }, [](int y, int x) { return x == 2 && y < 3 ? 255 : 1; });
        EXPECT_EQ(bg(f, pa, pb, 16, 255).count, 3u) << "only differences of 255";
    }
    std::mt19937 rng(122);
    const krv_bg_block_diff_fn member = krvChooseBgDiffKernel(cpu::sse2);
    if (!missing_level(cpu::sse2).empty()) GTEST_SKIP() << missing_level(cpu::sse2);
    for (int trial = 0; trial < 500; ++trial) {
        const int spread = trial % 2 ? 256 : 12;
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = static_cast<uint8_t>(rng());
            b[i] = static_cast<uint8_t>(std::clamp(a[i] + static_cast<int>(rng() % spread) - spread / 2, 0, 255));
        }
        const uint32_t threshold = rng() % 256;
        ASSERT_EQ(bg(member, pa, pb, 16, threshold), bg(krvBgChromaDiff, pa, pb, 16, threshold)) << trial;
    }
}

// ---- evaluation

struct planes {
    planes(int mb_width, int mb_height)
        : stride(mb_width * 16 + 16), a(static_cast<size_t>(stride) * mb_height * 16 + 16, 64),
          b(a.size(), 64) {}
    int stride;
    krv_parity::guarded<uint8_t> a, b;
};

TEST(eval_quality, worked_planes) {
    for (const uint32_t word : words_here()) {
        SCOPED_TRACE(testing::Message() << "word " << word);
        const krv_eval_quality_fn f = krvChooseEvalKernel(word);
        planes p(11, 2);
        std::mt19937 rng(123);
        for (size_t i = 0; i < p.a.size(); ++i) p.a[i] = p.b[i] = static_cast<uint8_t>(rng() % 200);
        uint32_t sse = 7;
        EXPECT_EQ(f(p.a.data(), p.b.data(), p.stride, 11, 2, &sse), 22);
        EXPECT_EQ(sse, 0u);
        for (size_t i = 0; i < p.b.size(); ++i) p.b[i] = static_cast<uint8_t>(p.a[i] + 1);
        EXPECT_EQ(f(p.a.data(), p.b.data(), p.stride, 11, 2, &sse), 22);
        EXPECT_EQ(sse, 256u * 22);
        EXPECT_EQ(f(p.a.data(), p.b.data(), p.stride, 0, 2, &sse), 0);
        EXPECT_EQ(sse, 0u);
        // Deviations by count of samples one above a flat 100: (DA, DB) = (40, 50) preserved,
        // (39, 50) not, (0, 100) and (100, 0) not.
        const struct {
            int da, db;
            int preserved;
        } rows[] = {{40, 50, 1}, {39, 50, 0}, {0, 100, 0}, {100, 0, 0}, {50, 40, 1}};
        for (const auto& r : rows) {
            planes q(1, 1);
            for (int i = 0; i < 256; ++i) {
                q.a[static_cast<size_t>(i / 16) * q.stride + i % 16] = static_cast<uint8_t>(100 + (i < r.da));
                q.b[static_cast<size_t>(i / 16) * q.stride + i % 16] = static_cast<uint8_t>(100 + (i < r.db));
            }
            EXPECT_EQ(f(q.a.data(), q.b.data(), q.stride, 1, 1, &sse), r.preserved) << r.da << " against " << r.db;
        }
    }
}

TEST(eval_quality, member_equals_the_portable_form_and_the_total_wraps) {
    if (!missing_level(cpu::sse2).empty()) GTEST_SKIP() << missing_level(cpu::sse2);
    std::mt19937 rng(2);
    for (const auto& [w, h, opposite] : {std::tuple{11, 3, false}, std::tuple{8, 1, false}, std::tuple{20, 14, true}}) {
        planes p(w, h);
        for (size_t i = 0; i < p.a.size(); ++i) {
            p.a[i] = opposite ? 0 : static_cast<uint8_t>(rng());
            p.b[i] = opposite ? 255 : static_cast<uint8_t>(std::clamp(p.a[i] + static_cast<int>(rng() % 31) - 15, 0, 255));
        }
        uint32_t want_sse = 0, got_sse = 0;
        const int want = krvEvalTextureKernel(p.a.data(), p.b.data(), p.stride, w, h, &want_sse);
        EXPECT_EQ(krv_enc_eval_quality_sse2(p.a.data(), p.b.data(), p.stride, w, h, &got_sse), want);
        EXPECT_EQ(got_sse, want_sse);
        if (opposite) {
            EXPECT_EQ(got_sse, static_cast<uint32_t>(uint64_t{255 * 255} * 256 * w * h)) << "modulo 2^32";
        }
    }
}

// ---- adaptive quantisation

TEST(aq_measures, variances_and_offsets) {
    const uint16_t thresholds[8] = {10, 20, 30, 40, 50, 60, 65535, 65535};
    const uint16_t second_thresholds[8] = {1, 2, 3, 4, 5, 6, 65535, 65535};
    for (const uint32_t word : words_here()) {
        SCOPED_TRACE(testing::Message() << "word " << word);
        const krvAqKernels k = krvChooseAqKernels(word);
        // Flat 77 and alternating 0/255 macroblocks, as sums and as quarter sums.
        const uint16_t sums[2] = {77 * 256, 255 * 128};
        const uint16_t quarters[8] = {77 * 64, 77 * 64, 77 * 64, 77 * 64, 255 * 32, 255 * 32, 255 * 32, 255 * 32};
        const uint32_t squares[2] = {77 * 77 * 256, 255 * 255 * 128};
        uint16_t variance[2];
        EXPECT_EQ(k.spatial_variance(sums, squares, variance, 2), 16383u);
        EXPECT_EQ(variance[0], 0);
        EXPECT_EQ(variance[1], 16383);
        EXPECT_EQ(k.temporal_variance(quarters, squares, variance, 2), 16383u);
        const uint16_t measures[6] = {30, 9, 60, 0, 65000, 0};
        int8_t offsets[6] = {};
        EXPECT_EQ(k.classify1(measures, offsets, thresholds, 3), 0);
        EXPECT_EQ(std::vector<int8_t>(offsets, offsets + 3), (std::vector<int8_t>{0, -3, 3}));
        EXPECT_EQ(offsets[3], 0) << "a count of 3 covers three macroblocks";
        const uint16_t seconds[6] = {0, 0, 6, 0, 9, 0};
        EXPECT_EQ(k.classify2(measures, seconds, offsets, thresholds, second_thresholds, 5), -3 - 6 + 6 - 6 + 6);
        EXPECT_EQ(std::vector<int8_t>(offsets, offsets + 6), (std::vector<int8_t>{-3, -6, 6, -6, 6, 0}));
    }
}

TEST(aq_measures, members_equal_the_portable_forms) {
    if (!missing_level(cpu::sse2 | cpu::sse41).empty()) GTEST_SKIP() << missing_level(cpu::sse2 | cpu::sse41);
    const krvAqKernels plain = krvChooseAqKernels(0), k = krvChooseAqKernels(cpu::sse2 | cpu::sse41);
    std::mt19937 rng(124);
    for (const int count : {2, 6, 8, 10, 16, 38, 120}) {
        std::vector<uint16_t> sums(count), quarters(4 * count), first(count + 1), second(count + 1);
        std::vector<uint32_t> squares(count);
        for (int i = 0; i < count; ++i) {
            // The statistics of a real macroblock: a mean and a spread of samples.
            const uint32_t mean = rng() % 256, spread = rng() % 64;
            uint32_t s = 0, sq = 0;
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
        for (auto& m : first) m = static_cast<uint16_t>(rng() % 80);
        for (auto& m : second) m = static_cast<uint16_t>(rng());
        uint16_t t1[8], t2[8];
        for (int i = 0; i < 8; ++i) {
            t1[i] = i < 6 ? static_cast<uint16_t>(rng() % 80) : 65535;
            t2[i] = i < 6 ? static_cast<uint16_t>(rng()) : 65535;
        }
        std::vector<uint16_t> want_v(count), got_v(count);
        EXPECT_EQ(k.spatial_variance(sums.data(), squares.data(), got_v.data(), count),
                  plain.spatial_variance(sums.data(), squares.data(), want_v.data(), count));
        EXPECT_EQ(got_v, want_v);
        EXPECT_EQ(k.temporal_variance(quarters.data(), squares.data(), got_v.data(), count),
                  plain.temporal_variance(quarters.data(), squares.data(), want_v.data(), count));
        EXPECT_EQ(got_v, want_v);
        for (const int n : {count, count + 1}) {
            std::vector<int8_t> want_o(n + 8, 99), got_o(n + 8, 99);
            EXPECT_EQ(k.classify1(first.data(), got_o.data(), t1, n), plain.classify1(first.data(), want_o.data(), t1, n));
            EXPECT_EQ(got_o, want_o) << n;
            EXPECT_EQ(k.classify2(first.data(), second.data(), got_o.data(), t1, t2, n),
                      plain.classify2(first.data(), second.data(), want_o.data(), t1, t2, n));
            EXPECT_EQ(got_o, want_o) << n;
        }
    }
}

}  // namespace

// ---- texture of a 16x16 block

TEST(block_variance, worked_blocks_and_parity) {
    // The mode decision's buffer: stride 16, 16-byte aligned.
    struct mb16 {
        alignas(16) uint8_t pix[256];
    };
    const auto make = [](auto f) {
        mb16 b;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) b.pix[y * 16 + x] = static_cast<uint8_t>(f(y, x));
        return b;
    };
    std::vector<uint32_t> words{0};
    for (const uint32_t level : {cpu::sse2, cpu::sse2 | cpu::avx2})
        if (missing_level(level).empty()) words.push_back(level);
    const struct {
        const char* name;
        mb16 block;
        uint32_t variance;
    } worked[] = {
        {"one value", make([](int, int) { return 77; }), 0},
        {"left half 0, right half 255", make([](int, int x) { return x < 8 ? 0 : 255; }), 260100},
        // A checkerboard of 4x4 blocks summing to 31 and to 0: means 1 (truncated) and 0,
        // 8 - (8 * 8 >> 4).
        {"means truncate", make([](int y, int x) { return (x / 4 + y / 4) % 2 ? (x % 4 || y % 4 ? 1 : 16) : 0; }), 4},
    };
    std::mt19937 rng(212);
    for (const uint32_t word : words) {
        const krv_block_variance_fn k = krvChooseBlockVarianceKernel(word);
        for (const auto& w : worked) EXPECT_EQ(k(w.block.pix, 16), w.variance) << w.name << ", word " << word;
        for (int trial = 0; trial < 2000; ++trial) {
            const int spread = trial % 4 == 0 ? 256 : 1 << (trial % 8);
            const int base = static_cast<int>(rng() % 256);
            const mb16 b = make([&](int, int) { return std::clamp(base + static_cast<int>(rng() % spread) - spread / 2, 0, 255); });
            ASSERT_EQ(k(b.pix, 16), BlockMeanVariance16x16(b.pix, 16)) << "word " << word << ", trial " << trial;
        }
    }
}
