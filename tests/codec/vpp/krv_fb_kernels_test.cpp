// The face beautification kernels: their edge cases in every member this processor runs, and
// every SIMD member against the plain one on random, flat and extreme planes of odd sizes,
// with negative strides where a kernel walks lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_face_beautification.h"
#include "codec/vpp/krv_fb_kernels.h"

namespace ns_vpp {
namespace krv_fb_kernels_test {

using krv_parity::uniform;
namespace krv_cpu = ns_util::krv_cpu;

// The tables this processor can run, with their names.
std::vector<std::pair<std::string, krv_fb_kernels>> RunnableTables() {
    // Word 0 selects the plain table, so the list is never empty. It comes first, and each test
    // therefore checks its expected values on the plain code before the SIMD tables.
    std::vector<std::pair<std::string, krv_fb_kernels>> tables = {{"plain", krv_fb_kernels_for(0)}};
    // A level is added only when missing_level returns an empty string for it, because calling a
    // kernel the processor lacks instructions for would crash the whole test program.
    for (const uint32_t level : {krv_cpu::sse2, krv_cpu::sse41, krv_cpu::avx2})
        if (krv_parity::missing_level(level).empty())
            tables.push_back({krv_parity::level_name(level), krv_fb_kernels_for(level)});
    return tables;
}

// The smallest planes, where rounding and edge handling can be worked out by hand: one output
// pixel for down2, then a 1 × 1 and a 2 × 2 source for up2.
TEST(fb_kernels, scaling_by_two_edge_cases) {
    for (const auto& [name, k] : RunnableTables()) {
        SCOPED_TRACE(name);
        // Together the blocks pin down a single rounding: a sums to 7, so (7 + 2) >> 2 is 2 where
        // truncation gives 1; b sums to 1, so (1 + 2) >> 2 is 0. Averaging in pairs and rounding
        // up each time would turn b into 1.
        const uint8_t a[4] = {1, 2, 2, 2}, b[4] = {0, 0, 0, 1};
        // 99 is neither expected result, so a kernel that writes nothing fails at the first check.
        uint8_t out = 99;
        k.down2(a, 2, &out, 1, 1, 1);
        EXPECT_EQ(out, 2);
        k.down2(b, 2, &out, 1, 1, 1);
        EXPECT_EQ(out, 0);

        // A 1 × 1 source has no neighbours at all, so each of the four outputs must repeat its
        // only pixel.
        const uint8_t one = 77;
        uint8_t copy[4] = {};
        k.up2(copy, 2, &one, 1, 1, 1);
        EXPECT_EQ(std::vector<uint8_t>(copy, copy + 4), std::vector<uint8_t>(4, 77));
        // The output at row 1, column 1 mixes all four source pixels with weights 9, 3, 3 and 1,
        // while the corners of the 4 × 4 output have only their nearest source pixel to draw on.
        const uint8_t src[4] = {0, 16, 16, 32};
        uint8_t big[16] = {};
        k.up2(big, 4, src, 2, 2, 2);
        EXPECT_EQ(big[1 * 4 + 1], 8);  // (9·0 + 3·16 + 3·16 + 32 + 8) >> 4
        EXPECT_EQ(big[0], 0);
        EXPECT_EQ(big[3], 16);  // row 0 repeats the nearest source pixel
    }
}

TEST(fb_kernels, recursion_follows_the_guide) {
    // Two lines of eight positions: line 1's guide steps by the given amount over line 0.
    struct sweep_case {
        const char* what;
        int32_t step;   // guide(1) − guide(0)
        int32_t r;      // a = 128 r, b = 10 r
        int32_t expect; // line 1 after the sweep, line 0 at 1280 and line 1 at 2560
    };
    const auto smooth = [](int32_t c, int32_t m) { return 2560 - ((c * m * 1280 + 16384) >> 15); };
    const sweep_case cases[] = {
        {"up by 8: m = 0", 8, 14, 2560},
        {"up by 9: m = 0", 9, 14, 2560},
        {"up by 3: m = 10", 3, 14, smooth(128 * 14 - 30 * 14, 10)},
        {"down by 2: m = 16", -2, 14, smooth(128 * 14 - 20 * 14, 16)},
        {"flat: full c and m", 0, 14, smooth(128 * 14, 16)},
        {"down by 13: c = 0", -13, 14, 2560},
        {"down by 12: c > 0", -12, 14, smooth(128 * 14 - 120 * 14, 16)},
        {"up by 13: c = 0", 13, 13, 2560},
    };
    for (const auto& [name, k] : RunnableTables()) {
        for (const sweep_case& c : cases) {
            SCOPED_TRACE(name + ": " + c.what);
            // Nine positions are one more than eight, so a member that works in groups also has to
            // handle a remainder.
            uint8_t guide[2][9];
            uint16_t values[2][9], to[2][9];
            for (int i = 0; i < 9; ++i) {
                guide[0][i] = 100, guide[1][i] = uint8_t(100 + c.step);
                values[0][i] = 1280, values[1][i] = 2560;
            }
            // This call must come before the in-place sweep: it reads values and writes to another
            // buffer, whereas recursive_sweep overwrites values, and the second call would then
            // smooth lines that are already smoothed.
            k.recursive_sweep_to(guide[0], 9, values[0], 9, to[0], 9, 9, 2, 128 * c.r, 10 * c.r);
            k.recursive_sweep(guide[0], 9, values[0], 9, 9, 2, 128 * c.r, 10 * c.r);
            for (int i = 0; i < 9; ++i) {
                EXPECT_EQ(values[0][i], 1280);
                EXPECT_EQ(values[1][i], c.expect) << i;
                EXPECT_EQ(to[0][i], 1280);
                EXPECT_EQ(to[1][i], c.expect) << i;
            }
            // Started from line 1 with negative strides, the sweep smooths line 0 instead.
            for (int i = 0; i < 9; ++i) values[0][i] = 2560, values[1][i] = 1280;
            // With the guide lines swapped, the start line again has guide 100 and the other one
            // 100 + step, so the same expected value holds in the opposite direction.
            std::swap_ranges(guide[0], guide[0] + 9, guide[1]);
            k.recursive_sweep(guide[1], -9, values[1], -9, 9, 2, 128 * c.r, 10 * c.r);
            for (int i = 0; i < 9; ++i) EXPECT_EQ(values[0][i], c.expect) << "backwards " << i;
        }
    }
}

// In a constant window the sum is 9v and the sum of squares 9v², so mean and variance have no
// remainder and truncating and rounding members must agree exactly.
TEST(fb_kernels, box_stats_of_a_constant_window) {
    for (const auto& [name, k] : RunnableTables()) {
        for (const uint8_t v : {uint8_t(0), uint8_t(1), uint8_t(128), uint8_t(254), uint8_t(255)}) {
            SCOPED_TRACE(name + " value " + std::to_string(v));
            // A 21 × 5 plane with its zero row and column before it.
            const int32_t w = 21, h = 5, stride = w + 1;
            std::vector<uint8_t> plane(size_t(w) * h, v);
            // Entry (y + 1) · stride + x + 1 belongs to pixel (x, y). The extra row and column
            // stay 0, so windows touching the top or left edge need no special case.
            std::vector<uint32_t> sum(size_t(stride) * (h + 1), 0);
            std::vector<uint64_t> sq(sum.size(), 0);
            k.integral(sum.data() + stride + 1, sq.data() + stride + 1, stride, plane.data(), w, h, w);
            // Only pixels with a full 3 × 3 window get an output, hence w − 2 by h − 2. The fill
            // of 7 differs from each expected mean and variance, so an output left unwritten shows
            // up.
            std::vector<uint8_t> mean(size_t(w - 2) * (h - 2), 7);
            std::vector<int16_t> var(mean.size(), 7);
            // The sums are passed at the entry of the first window's centre, pixel (1, 1): 2 · 22
            // + 2 = 46. The corners of that window are then entries 0, 3, 66 and 69, all inside
            // the table.
            k.box_stats(mean.data(), w - 2, var.data(), w - 2, sum.data() + 2 * stride + 2, sq.data() + 2 * stride + 2,
                        stride, w - 2, h - 2, 1);
            EXPECT_EQ(mean, std::vector<uint8_t>(mean.size(), v));
            EXPECT_EQ(var, std::vector<int16_t>(var.size(), 0));
        }
    }
}

TEST(fb_kernels, box_stats_plain_truncates_simd_rounds) {
    // Exact window means and variances as fractions: the plain member gives their floor, the
    // SIMD members the nearest integer (no ties: n and n² are odd).
    std::mt19937 rng(5);
    const int32_t w = 37, h = 9, stride = w + 1;
    std::vector<uint8_t> plane(size_t(w) * h);
    for (auto& p : plane) p = uint8_t(rng());
    std::vector<uint32_t> sum(size_t(stride) * (h + 1), 0);
    std::vector<uint64_t> sq(sum.size(), 0);
    // The plain integral feeds every member, so a mismatch below comes from box_stats and not from
    // the sums.
    krv_fb_integral(sum.data() + stride + 1, sq.data() + stride + 1, stride, plane.data(), w, h, w);
    const int32_t ow = w - 2, oh = h - 2;
    for (const auto& [name, k] : RunnableTables()) {
        SCOPED_TRACE(name);
        // The rounding rule follows the function actually stored in the table and not the level's
        // name, so a table that shares the plain function is held to truncation.
        const bool plain = k.box_stats == &krv_fb_box_stats;
        std::vector<uint8_t> mean(size_t(ow) * oh);
        std::vector<int16_t> var(mean.size());
        k.box_stats(mean.data(), ow, var.data(), ow, sum.data() + 2 * stride + 2, sq.data() + 2 * stride + 2, stride,
                    ow, oh, 1);
        for (int32_t y = 0; y < oh; ++y)
            for (int32_t x = 0; x < ow; ++x) {
                // Output (x, y) has its centre at pixel (x + 1, y + 1), so its window starts at
                // plane position (x, y). The sums are recomputed from the pixels, independent of
                // the integral tables.
                int64_t s = 0, q = 0;
                for (int dy = 0; dy < 3; ++dy)
                    for (int dx = 0; dx < 3; ++dx) {
                        const int64_t p = plane[size_t(y + dy) * w + x + dx];
                        s += p, q += p * p;
                    }
                // The variance is q/9 − (s/9)², and multiplying by 81 keeps it a whole number, so
                // the expected values involve no floating point.
                const int64_t vn = q * 9 - s * s;  // variance × 81
                // Adding half a divisor, written as (2s + 9) / 18, rounds to nearest. For s = 14
                // the exact mean is 1.56: the plain member must give 1 and a SIMD member 2.
                const int64_t want_mean = plain ? s / 9 : (2 * s + 9) / 18;
                const int64_t want_var = plain ? vn / 81 : (2 * vn + 81) / 162;
                ASSERT_EQ(mean[size_t(y) * ow + x], want_mean) << x << "," << y;
                ASSERT_EQ(var[size_t(y) * ow + x], want_var) << x << "," << y;
            }
    }
}

TEST(fb_kernels, strength_kernels_at_their_edges) {
    for (const auto& [name, k] : RunnableTables()) {
        SCOPED_TRACE(name);
        // 19 pixels: one SIMD step and a tail in every member.
        const int32_t w = 19;
        std::vector<uint8_t> mean(w), A(w), B(w), out(w);
        std::vector<int16_t> var(w, 0);
        // The largest mean is 13 · 18 = 234, so the ramp doesn't wrap and each pixel has its own
        // value, which would reveal outputs in the wrong place.
        for (int32_t x = 0; x < w; ++x) mean[x] = uint8_t(13 * x);
        const float eps = 60.0f, gain = 1.46875f;
        k.guided_coefs(A.data(), B.data(), w, mean.data(), w, var.data(), w, w, 1, &eps, &gain);
        EXPECT_EQ(A, std::vector<uint8_t>(w, 0));  // no variance: A = 0, B = μ
        EXPECT_EQ(B, mean);
        // A very large variance: A saturates at 255 and B at 0.
        std::fill(var.begin(), var.end(), int16_t(16000));
        const float big_gain = 3.0f;
        k.guided_coefs(A.data(), B.data(), w, mean.data(), w, var.data(), w, w, 1, &eps, &big_gain);
        EXPECT_EQ(A, std::vector<uint8_t>(w, 255));
        EXPECT_EQ(B, std::vector<uint8_t>(w, 0));

        // A = 255 is slightly less than a factor of one: 255 · 200 / 256 gives 199, not 200.
        // Adding B = 100 makes 299, which must be capped and not wrap to 43.
        std::vector<uint8_t> I(w, 200), full(w, 255), half(w, 100);
        k.apply_linear(out.data(), w, 1, w, I.data(), w, full.data(), half.data(), w);
        EXPECT_EQ(out, std::vector<uint8_t>(w, 255));  // 100 + 199 capped
        k.detail_map(out.data(), w, w, 1, I.data(), w, I.data(), w, I.data(), w, -64, 512);
        EXPECT_EQ(out, std::vector<uint8_t>(w, 128));  // S = I: no detail
        // A detail of 128 is neutral, so k64 alone scales the pixel: 64 stands for one and leaves
        // it as it is, and 73 gives 14600 >> 6 = 228.
        std::vector<uint8_t> d(w, 128);
        k.brighten(out.data(), w, 1, w, I.data(), w, d.data(), w, 64);
        EXPECT_EQ(out, I);
        k.brighten(out.data(), w, 1, w, I.data(), w, d.data(), w, 73);
        EXPECT_EQ(out, std::vector<uint8_t>(w, 228));  // (73 · 200) >> 6
        // A detail under 128 darkens, and on a black pixel that would go negative, so the result
        // has to stop at 0 and not wrap to a bright value.
        std::vector<uint8_t> dark(w, 0), zero(w, 0);
        k.brighten(out.data(), w, 1, w, zero.data(), w, dark.data(), w, 73);
        EXPECT_EQ(out, zero);  // below 0 gives 0
    }
}

// ---- every SIMD member against the plain one

// A plane with guard samples around it; at(flip) is its first row, or its last with the
// stride negated.
template <class T>
struct plane {
    // There are two guard rows above and two below, one guard sample to the left of each row and,
    // with the default extra, two to the right. They hold 0x5a, and the checks compare the whole
    // of data, so a stray write near the image fails the comparison just like a wrong pixel.
    plane(int32_t w, int32_t h, int32_t extra = 3)
        : w(w), h(h), stride(w + extra), data(size_t(stride) * (h + 4), T(0x5a)) {}
    T* row0() { return data.data() + 2 * stride + 1; }
    T* at(bool flip) { return flip ? row0() + int64_t(h - 1) * stride : row0(); }
    int32_t st(bool flip) const { return flip ? -stride : stride; }
    // Only the w × h image is filled; the guards keep their value, which two planes of equal size
    // need in order to compare equal.
    template <class Gen>
    void fill(Gen gen) {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) row0()[int64_t(y) * stride + x] = T(gen());
    }
    // stride must stay declared before data: members are initialised in declaration order, and the
    // size of data is computed from stride.
    int32_t w, h, stride;
    std::vector<T> data;
};

// Random, flat or extreme samples up to `top`.
struct pattern {
    int kind;
    int top;
    // The flat value is a third of top, 85 for bytes, so it is neither end of the range. The
    // extreme kind picks 0 or top for each sample, which gives the largest steps between
    // neighbours.
    int operator()(std::mt19937& rng) const {
        switch (kind) {
            case 0: return uniform(rng, 0, top);
            case 1: return top / 3;
            default: return rng() & 1 ? top : 0;
        }
    }
};

// The kind is drawn once per pattern and not per sample, so a whole plane is random, flat or
// extreme.
pattern AnyPattern(std::mt19937& rng, int top) { return {uniform(rng, 0, 2), top}; }

// w and h are the source size, and the output has twice as many pixels each way. Sizes start at 1,
// so sources without any neighbour in a direction occur too.
void CheckUp2(krv_fb_up2_fn plain, krv_fb_up2_fn member, std::mt19937& rng) {
    const int32_t w = uniform(rng, 1, 45), h = uniform(rng, 1, 7);
    const pattern p = AnyPattern(rng, 255);
    plane<uint8_t> src(w, h);
    src.fill([&] { return p(rng); });
    plane<uint8_t> want(2 * w, 2 * h), got(2 * w, 2 * h);
    plain(want.row0(), want.stride, src.row0(), src.stride, w, h);
    member(got.row0(), got.stride, src.row0(), src.stride, w, h);
    EXPECT_EQ(got.data, want.data) << w << " x " << h;
}

// Here w and h are the output size, the reverse of up2, so the source is made twice as large and
// is always even.
void CheckDown2(krv_fb_down2_fn plain, krv_fb_down2_fn member, std::mt19937& rng) {
    const int32_t w = uniform(rng, 1, 45), h = uniform(rng, 1, 5);
    const pattern p = AnyPattern(rng, 255);
    plane<uint8_t> src(2 * w, 2 * h);
    src.fill([&] { return p(rng); });
    plane<uint8_t> want(w, h), got(w, h);
    plain(src.row0(), src.stride, want.row0(), want.stride, w, h);
    member(src.row0(), src.stride, got.row0(), got.stride, w, h);
    EXPECT_EQ(got.data, want.data) << w << " x " << h;
}

void CheckTranspose(krv_fb_transpose_q7_fn plain, krv_fb_transpose_q7_fn member, std::mt19937& rng) {
    const int32_t w = uniform(rng, 1, 35), h = uniform(rng, 1, 27);
    const pattern p = AnyPattern(rng, 255);
    plane<uint8_t> src(w, h);
    src.fill([&] { return p(rng); });
    const auto run = [&](krv_fb_transpose_q7_fn f) {
        plane<uint8_t> t8(h, w);
        // The outputs are h wide and w high. As the kernel takes one stride for all three, these
        // planes need the same width and extra as t8.
        plane<uint16_t> q1(h, w), q2(h, w);
        f(src.row0(), src.stride, t8.row0(), q1.row0(), q2.row0(), t8.stride, w, h);
        // One stride serves the three outputs.
        EXPECT_EQ(t8.stride, q1.stride);
        return std::make_tuple(t8.data, q1.data, q2.data);
    };
    EXPECT_EQ(run(member), run(plain)) << w << " x " << h;
}

void CheckSweep(krv_fb_sweep_fn plain, krv_fb_sweep_fn member, std::mt19937& rng) {
    const int32_t width = uniform(rng, 1, 37), lines = uniform(rng, 1, 9);
    // Values go up to 255 · 128 = 32640, which still fits a signed 16-bit number, and so does the
    // difference of any two.
    const pattern pg = AnyPattern(rng, 255), pv = AnyPattern(rng, 255 * 128);
    // At r = 16 a flat guide gives c · m = 2048 · 16 = 32768, a weight of exactly one, so a line
    // takes over the line before it completely. At r = 0 nothing is smoothed.
    const int32_t r = uniform(rng, 0, 16);
    const bool flip = rng() & 1;
    plane<uint8_t> guide(width, lines);
    guide.fill([&] { return pg(rng); });
    plane<uint16_t> want(width, lines);
    want.fill([&] { return pv(rng); });
    // The sweep works in place, so the copy has to be taken before the plain call changes want.
    plane<uint16_t> got = want;
    plain(guide.at(flip), guide.st(flip), want.at(flip), want.st(flip), width, lines, 128 * r, 10 * r);
    member(guide.at(flip), guide.st(flip), got.at(flip), got.st(flip), width, lines, 128 * r, 10 * r);
    EXPECT_EQ(got.data, want.data) << width << " x " << lines << (flip ? " backwards" : "");
}

void CheckSweepTo(krv_fb_sweep_to_fn plain, krv_fb_sweep_to_fn member, std::mt19937& rng) {
    const int32_t width = uniform(rng, 1, 37), lines = uniform(rng, 1, 9);
    const pattern pg = AnyPattern(rng, 255), pv = AnyPattern(rng, 255 * 128);
    // Unlike in CheckSweep, a and b are drawn independently, so the members must also agree when c
    // falls faster or slower than the ratio 128 to 10.
    const int32_t a = uniform(rng, 0, 2048), b = uniform(rng, 0, 160);
    const bool flip = rng() & 1;
    plane<uint8_t> guide(width, lines);
    guide.fill([&] { return pg(rng); });
    plane<uint16_t> src(width, lines), want(width, lines), got(width, lines);
    src.fill([&] { return pv(rng); });
    plain(guide.at(flip), guide.st(flip), src.at(flip), src.st(flip), want.at(flip), want.st(flip), width, lines, a, b);
    member(guide.at(flip), guide.st(flip), src.at(flip), src.st(flip), got.at(flip), got.st(flip), width, lines, a, b);
    EXPECT_EQ(got.data, want.data) << width << " x " << lines << (flip ? " backwards" : "");
}

void CheckAverageTranspose(krv_fb_average_transpose_fn plain, krv_fb_average_transpose_fn member,
                           std::mt19937& rng) {
    const int32_t width = uniform(rng, 1, 29), lines = uniform(rng, 1, 29);
    // Two samples can add up to 131070, which no longer fits 16 bits, so a member that loses the
    // carry before halving is caught.
    const pattern p = AnyPattern(rng, 65535);
    plane<uint16_t> f(width, lines), b(width, lines);
    f.fill([&] { return p(rng); });
    b.fill([&] { return p(rng); });
    // The output is transposed: lines wide and width high. The kernel takes the sizes in that
    // order too, lines before width.
    plane<uint16_t> want(lines, width), got(lines, width);
    plain(f.row0(), b.row0(), f.stride, want.row0(), want.stride, lines, width);
    member(f.row0(), b.row0(), f.stride, got.row0(), got.stride, lines, width);
    EXPECT_EQ(got.data, want.data) << width << " x " << lines;
}

void CheckAverageTo8(krv_fb_average_to8_fn plain, krv_fb_average_to8_fn member, std::mt19937& rng) {
    const int32_t w = uniform(rng, 1, 37), h = uniform(rng, 1, 5);
    // The full 16-bit range goes beyond 255 · 128, so the members must also agree on how larger
    // averages are reduced to a byte.
    const pattern p = AnyPattern(rng, 65535);
    plane<uint16_t> f(w, h), b(w, h);
    f.fill([&] { return p(rng); });
    b.fill([&] { return p(rng); });
    plane<uint8_t> want(w, h), got(w, h);
    plain(f.row0(), b.row0(), f.stride, want.row0(), want.stride, w, h);
    member(f.row0(), b.row0(), f.stride, got.row0(), got.stride, w, h);
    EXPECT_EQ(got.data, want.data) << w << " x " << h;
}

void CheckBlend(krv_fb_blend_sharpen_fn plain, krv_fb_blend_sharpen_fn member, std::mt19937& rng) {
    // Sizes start at 3, so each plane has at least one pixel with all eight neighbours, next to
    // the border pixels that lack some.
    const int32_t w = uniform(rng, 3, 41), h = uniform(rng, 3, 6);
    const pattern pc = AnyPattern(rng, 255);
    plane<uint8_t> in(w, h), smooth(w, h);
    in.fill([&] { return pc(rng); });
    // Smoothed values near the input as well as far from it, so that every class occurs.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int c = in.row0()[y * in.stride + x];
            // About three pixels in four stay within 70 of the input, clamped to a byte, and the
            // rest fall anywhere.
            smooth.row0()[y * smooth.stride + x] =
                uint8_t(rng() & 3 ? std::clamp(c + uniform(rng, -70, 70), 0, 255) : uniform(rng, 0, 255));
        }
    krv_fb_blend_table table = krv_fb_coefficients(uniform(rng, 180, 4000), 720).table;
    // Half of the runs replace the computed table with arbitrary entries, so agreement doesn't
    // depend on the relations between entries that krv_fb_coefficients produces.
    if (rng() & 1)
        for (int i = 0; i < 4; ++i) table.base[i] = int16_t(uniform(rng, 0, 4096)), table.slope[i] = int16_t(uniform(rng, 0, 128));
    plane<uint8_t> want(w, h), got(w, h);
    const int32_t k = rng() & 1 ? 18 : uniform(rng, 0, 128);
    plain(in.row0(), smooth.row0(), want.row0(), in.stride, smooth.stride, want.stride, table, w, h, k);
    member(in.row0(), smooth.row0(), got.row0(), in.stride, smooth.stride, got.stride, table, w, h, k);
    EXPECT_EQ(got.data, want.data) << w << " x " << h;
}

void CheckIntegral(krv_fb_integral_fn plain, krv_fb_integral_fn member, std::mt19937& rng) {
    const int32_t w = uniform(rng, 1, 45), h = uniform(rng, 1, 6);
    const pattern p = AnyPattern(rng, 255);
    plane<uint8_t> src(w, h);
    src.fill([&] { return p(rng); });
    const auto run = [&](krv_fb_integral_fn f) {
        plane<uint32_t> sum(w, h + 1);
        plane<uint64_t> sq(w, h + 1);
        // Only the row above is cleared. The column to the left keeps its guard value, so a member
        // that reads it where the plain one doesn't gives different sums.
        std::fill(sum.row0(), sum.row0() + w, 0u);  // the zero row above
        std::fill(sq.row0(), sq.row0() + w, 0u);
        f(sum.row0() + sum.stride, sq.row0() + sq.stride, sum.stride, src.row0(), w, h, src.stride);
        return std::make_pair(sum.data, sq.data);
    };
    EXPECT_EQ(run(member), run(plain)) << w << " x " << h;
}

// Plain and SIMD differ by their rounding (one apart at most; the exact values are checked
// above), so the members are compared with each other's bounds here.
void CheckBoxStats(krv_fb_box_stats_fn plain, krv_fb_box_stats_fn member, std::mt19937& rng) {
    const int32_t w = uniform(rng, 1, 37), h = uniform(rng, 1, 6), r = uniform(rng, 1, 2);
    const pattern p = AnyPattern(rng, 255);
    const int32_t iw = w + 2 * r, ih = h + 2 * r, stride = iw + 1;
    plane<uint8_t> src(iw, ih);
    src.fill([&] { return p(rng); });
    std::vector<uint32_t> sum(size_t(stride) * (ih + 1), 0);
    std::vector<uint64_t> sq(sum.size(), 0);
    // Both members read the same sums from the plain integral, over a source that is r pixels
    // larger on each side so that each output has its full window.
    krv_fb_integral(sum.data() + stride + 1, sq.data() + stride + 1, stride, src.row0(), iw, ih, src.stride);
    // The entry of pixel (r, r), the centre of the first window. For r = 2 it is 3 · stride + 3,
    // and stepping back r + 1 rows and columns lands on entry 0, the first one of the table.
    const int64_t centre = int64_t(r + 1) * stride + r + 1;
    plane<uint8_t> mp(w, h), mm(w, h);
    plane<int16_t> vp(w, h), vm(w, h);
    plain(mp.row0(), mp.stride, vp.row0(), vp.stride, sum.data() + centre, sq.data() + centre, stride, w, h, r);
    member(mm.row0(), mm.stride, vm.row0(), vm.stride, sum.data() + centre, sq.data() + centre, stride, w, h, r);
    for (size_t i = 0; i < mp.data.size(); ++i) {
        ASSERT_LE(std::abs(mp.data[i] - mm.data[i]), 1) << i;
        ASSERT_LE(std::abs(vp.data[i] - vm.data[i]), 1) << i;
    }
    // In a flat window the mean is exactly 85 and the variance 0, so there is nothing to round and
    // the tolerance of one doesn't apply.
    if (p.kind == 1) {
        EXPECT_EQ(mm.data, mp.data);  // a flat plane: exact in both
        EXPECT_EQ(vm.data, vp.data);
    }
}

void CheckGuided(krv_fb_guided_coefs_fn plain, krv_fb_guided_coefs_fn member, std::mt19937& rng) {
    const int32_t w = uniform(rng, 1, 37), h = uniform(rng, 1, 5);
    // 16384 is just above 16256, the largest variance of byte samples, so the whole range that can
    // occur is covered.
    const pattern pm = AnyPattern(rng, 255), pv = AnyPattern(rng, 16384);
    plane<uint8_t> mean(w, h);
    plane<int16_t> var(w, h);
    mean.fill([&] { return pm(rng); });
    var.fill([&] { return pv(rng); });
    // Half of the runs use an eps of 0 or a few millionths, which together with a variance of 0
    // tests the corner where both terms vanish. Members must match bit for bit there as well.
    const float eps = rng() & 1 ? float(uniform(rng, 0, 3000)) : 1e-6f * float(uniform(rng, 0, 4));
    const float gain = 1.0f + float(uniform(rng, 0, 1000)) / 400.0f;
    plane<uint8_t> aw(w, h), bw(w, h), ag(w, h), bg(w, h);
    plain(aw.row0(), bw.row0(), aw.stride, mean.row0(), mean.stride, var.row0(), var.stride, w, h, &eps, &gain);
    member(ag.row0(), bg.row0(), ag.stride, mean.row0(), mean.stride, var.row0(), var.stride, w, h, &eps, &gain);
    EXPECT_EQ(ag.data, aw.data);
    EXPECT_EQ(bg.data, bw.data);
}

void CheckApply(krv_fb_apply_linear_fn plain, krv_fb_apply_linear_fn member, std::mt19937& rng) {
    const int32_t w = uniform(rng, 1, 45), h = uniform(rng, 1, 5);
    const pattern p = AnyPattern(rng, 255);
    plane<uint8_t> I(w, h), A(w, h), B(w, h), want(w, h), got(w, h);
    // One pattern fills all three planes, so an extreme run meets I, A and B at 255 together,
    // where the sum has to be capped.
    for (auto* q : {&I, &A, &B}) q->fill([&] { return p(rng); });
    plain(want.row0(), w, h, want.stride, I.row0(), I.stride, A.row0(), B.row0(), A.stride);
    member(got.row0(), w, h, got.stride, I.row0(), I.stride, A.row0(), B.row0(), A.stride);
    EXPECT_EQ(got.data, want.data);
}

void CheckDetail(krv_fb_detail_map_fn plain, krv_fb_detail_map_fn member, std::mt19937& rng) {
    const int32_t w = uniform(rng, 1, 45), h = uniform(rng, 1, 5);
    const pattern p = AnyPattern(rng, 255);
    plane<uint8_t> S(w, h), I(w, h), M(w, h), want(w, h), got(w, h);
    for (auto* q : {&S, &I, &M}) q->fill([&] { return p(rng); });
    // The slope is zero or negative and the offset zero or positive, the same signs as the −64 and
    // 512 of the edge test.
    const int32_t slope = -uniform(rng, 0, 128), offset = uniform(rng, 0, 1024);
    plain(want.row0(), want.stride, w, h, S.row0(), S.stride, I.row0(), I.stride, M.row0(), M.stride, slope, offset);
    member(got.row0(), got.stride, w, h, S.row0(), S.stride, I.row0(), I.stride, M.row0(), M.stride, slope, offset);
    EXPECT_EQ(got.data, want.data);
}

void CheckBrighten(krv_fb_brighten_fn plain, krv_fb_brighten_fn member, std::mt19937& rng) {
    const int32_t w = uniform(rng, 1, 45), h = uniform(rng, 1, 5);
    const pattern p = AnyPattern(rng, 255);
    plane<uint8_t> I(w, h), D(w, h), want(w, h), got(w, h);
    for (auto* q : {&I, &D}) q->fill([&] { return p(rng); });
    // With 64 as one, this covers factors from 0 to just over 3. The product can reach 200 · 255 =
    // 51000, more than a signed 16-bit number holds, so a member that multiplies too narrowly is
    // exposed.
    const int32_t k64 = uniform(rng, 0, 200);
    plain(want.row0(), w, h, want.stride, I.row0(), I.stride, D.row0(), D.stride, k64);
    member(got.row0(), w, h, got.stride, I.row0(), I.stride, D.row0(), D.stride, k64);
    EXPECT_EQ(got.data, want.data);
}

// Each entry ties a field of the kernel table to the check that compares a member with the plain
// one. A kernel added to krv_fb_kernels needs its own entry here, or its SIMD members go
// uncompared.
std::vector<krv_parity::parity_case> FbCases() {
    std::vector<krv_parity::parity_case> cases;
    using krv_parity::add_entry;
    const auto table = [](uint32_t word) { return krv_fb_kernels_for(word); };
    add_entry(cases, "fb", "down2", &krv_fb_kernels::down2, table, CheckDown2);
    add_entry(cases, "fb", "up2", &krv_fb_kernels::up2, table, CheckUp2);
    add_entry(cases, "fb", "transpose_q7", &krv_fb_kernels::transpose_q7, table, CheckTranspose);
    add_entry(cases, "fb", "recursive_sweep", &krv_fb_kernels::recursive_sweep, table, CheckSweep);
    add_entry(cases, "fb", "recursive_sweep_to", &krv_fb_kernels::recursive_sweep_to, table, CheckSweepTo);
    add_entry(cases, "fb", "average_transpose", &krv_fb_kernels::average_transpose, table, CheckAverageTranspose);
    add_entry(cases, "fb", "average_to8", &krv_fb_kernels::average_to8, table, CheckAverageTo8);
    add_entry(cases, "fb", "blend_sharpen", &krv_fb_kernels::blend_sharpen, table, CheckBlend);
    add_entry(cases, "fb", "integral", &krv_fb_kernels::integral, table, CheckIntegral);
    add_entry(cases, "fb", "box_stats", &krv_fb_kernels::box_stats, table, CheckBoxStats);
    add_entry(cases, "fb", "guided_coefs", &krv_fb_kernels::guided_coefs, table, CheckGuided);
    add_entry(cases, "fb", "apply_linear", &krv_fb_kernels::apply_linear, table, CheckApply);
    add_entry(cases, "fb", "detail_map", &krv_fb_kernels::detail_map, table, CheckDetail);
    add_entry(cases, "fb", "brighten", &krv_fb_kernels::brighten, table, CheckBrighten);
    return cases;
}

}  // namespace
}  // namespace ns_vpp

// The Check functions are reached only through the cases returned here; the tests above call none
// of them.
std::vector<krv_parity::parity_case> krv_kernel_tables::face_beautification() { return ns_vpp::krv_fb_kernels_test::FbCases(); }
