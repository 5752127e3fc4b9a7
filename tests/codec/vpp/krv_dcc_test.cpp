// The directional cubic 2x scaler: every member against a model written straight from the
// row-class rules (luma) and the 9-3-3-1 weights (chroma), the values that tell the rules
// apart, codes, the map block, and the processor test and run-time watch with injected
// facts and clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_dcc.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/vpp_test_picture.h"

namespace krv_dcc_test {

using ns_util::krv_result;
using ns_util::krvPicture;
using namespace ns_vpp;
using namespace ns_util;

// Plain, SSE2, SSE4.1 and AVX2, as far as this processor has them.
std::vector<uint32_t> FlagWords() {
    std::vector<uint32_t> words = {0};
    uint32_t word = 0;
    for (const uint32_t level : {krv_cpu::sse2, krv_cpu::sse41, krv_cpu::avx2 | krv_cpu::avx}) {
        // The walk stops at the first level this processor lacks, so no higher level is tried
        // after a gap. The last level needs both its bits, avx2 and avx.
        if ((g_krvCpuFlags & level) != level) break;
        // The word accumulates, so an entry for a higher level also carries the bits of the levels
        // below it.
        words.push_back(word |= level);
    }
    return words;
}

std::unique_ptr<krvCDCC> Scaler(uint32_t flags = g_krvCpuFlags) {
    return std::unique_ptr<krvCDCC>(krvCDCC::Create(flags));
}

// Process gets copies of the two records, so the test's own pictures keep their regions whatever
// it does to the structures it is handed.
krv_result Apply(krvCDCC& dcc, const picture& in, picture& out) {
    krvPicture a = in.record, b = out.record;
    return dcc.Process(&a, &b);
}

// ---- the model

using plane = std::vector<std::vector<int>>;

plane PlaneOf(picture& pic, int p, int x0, int y0, int w, int h) {
    plane s(static_cast<size_t>(h), std::vector<int>(static_cast<size_t>(w)));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) s[y][x] = pic.at(p, x0 + x, y0 + y);
    return s;
}

// Builds the doubled plane in passes. Input samples land on even rows and columns, odd/odd
// positions are filled from them, and the remaining positions then read both kinds. The passes
// cannot be swapped, because a rule would then average cells that are still -1.
plane ModelLuma(const plane& s) {
    const int h = int(s.size()), w = int(s[0].size()), H = 2 * h, W = 2 * w;
    // No output byte can equal -1, so a position that a pass forgot shows up as a mismatch.
    plane d(static_cast<size_t>(H), std::vector<int>(static_cast<size_t>(W), -1));
    // These four take input coordinates and name the sample pair being compared; the averages
    // below take output coordinates, where input sample (y, x) sits at (2y, 2x).
    const auto anti = [&](int y, int x) { return std::abs(s[y][x] - s[y + 1][x - 1]); };
    const auto diag = [&](int y, int x) { return std::abs(s[y][x] - s[y + 1][x + 1]); };
    const auto vert = [&](int y, int x) { return std::abs(s[y][x] - s[y + 1][x]); };
    const auto horiz = [&](int y, int x) { return std::abs(s[y][x] - s[y][x + 1]); };
    const auto vavg = [&](int i, int j) { return (d[i - 1][j] + d[i + 1][j] + 1) >> 1; };
    const auto havg = [&](int i, int j) { return (d[i][j - 1] + d[i][j + 1] + 1) >> 1; };
    const auto davg = [&](int i, int j) {
        return (d[i - 1][j - 1] + d[i - 1][j + 1] + d[i + 1][j - 1] + d[i + 1][j + 1] + 2) >> 2;
    };
    const auto four = [&](int i, int j) { return (d[i - 1][j] + d[i + 1][j] + d[i][j - 1] + d[i][j + 1] + 2) >> 2; };
    // Compares two sums of nine differences, both taken from the same 4x4 block of input samples
    // around the output position. For i = j = 7, y0 = x0 = 2 and the block is rows and columns 2
    // to 5.
    const auto diagonal_rule = [&](int i, int j) {
        const int y0 = (i - 3) / 2, x0 = (j - 3) / 2;
        int a = 0, b = 0;
        for (int y = y0; y <= y0 + 2; ++y)
            for (int k = 0; k < 3; ++k) a += anti(y, x0 + 1 + k), b += diag(y, x0 + k);
        int v;
        // One direction must exceed the other by more than 15 percent. With b = 100, a = 115 gives
        // 11500 on both sides and falls through to the average, while a = 116 selects the cubic.
        // Large differences along the anti-diagonal mean the edge runs along the other diagonal,
        // so the cubic follows that one.
        if (100 * a > 115 * b)
            v = (9 * (d[i - 1][j - 1] + d[i + 1][j + 1]) - d[i - 3][j - 3] - d[i + 3][j + 3]) / 16;
        else if (115 * a < 100 * b)
            v = (9 * (d[i - 1][j + 1] + d[i + 1][j - 1]) - d[i - 3][j + 3] - d[i + 3][j - 3]) / 16;
        else
            v = (d[i - 1][j - 1] + d[i - 1][j + 1] + d[i + 1][j - 1] + d[i + 1][j + 1]) >> 2;
        // The cubic weights 9, 9, -1, -1 can overshoot the byte range at strong edges, so the
        // clamp is part of the rule.
        return std::clamp(v, 0, 255);
    };
    // Even row, odd column: the position lies between s[y][x] and s[y][x + 1]. Its vertical
    // neighbours are odd/odd results from the first pass, its horizontal neighbours are input
    // samples.
    const auto rule_e = [&](int i, int j) {
        const int y = i / 2, x = (j - 1) / 2;
        const int hs = horiz(y - 1, x) + horiz(y, x - 1) + horiz(y, x) + horiz(y, x + 1) + horiz(y + 1, x);
        int vs = 0;
        for (int r = y - 1; r <= y; ++r)
            for (int c = x - 1; c <= x + 2; ++c) vs += vert(r, c);
        // hs sums 5 differences and vs sums 8, so the factors bring both to a mean: 800 * 5 = 4000
        // against 575 * 8 = 4600, again a 15 percent margin. The added 5 and 8 raise each mean by
        // one, which keeps flat areas on the four-way average (4000 > 4600 fails). With hs = 5 and
        // vs = 0, 8000 > 4600 picks the vertical average.
        if ((hs + 5) * 800 > (vs + 8) * 575) return vavg(i, j);
        if ((vs + 8) * 500 > (hs + 5) * 920) return havg(i, j);
        return four(i, j);
    };
    // The counterpart of rule_e for odd rows and even columns, between s[y][x] and s[y + 1][x].
    // Here hs has 8 terms and vs has 5, so the factors change places; the vertical average reads
    // input samples and the horizontal one reads first-pass results.
    const auto rule_o = [&](int i, int j) {
        const int y = (i - 1) / 2, x = j / 2;
        int hs = 0;
        for (int r = y - 1; r <= y + 2; ++r)
            for (int c = x - 1; c <= x; ++c) hs += horiz(r, c);
        const int vs = vert(y - 1, x) + vert(y, x - 1) + vert(y, x) + vert(y, x + 1) + vert(y + 1, x);
        if ((hs + 8) * 500 > (vs + 5) * 920) return vavg(i, j);
        if ((vs + 5) * 800 > (hs + 8) * 575) return havg(i, j);
        return four(i, j);
    };

    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) d[2 * y][2 * x] = s[y][x];
    // Odd rows, odd columns first (they read known samples only).
    for (int i = 1; i <= H - 3; i += 2)
        for (int j = 1; j <= W - 3; j += 2) {
            // The rule reads three output positions away in each direction, so these limits are
            // exactly where its 4x4 input block still fits. With H = 4 no row qualifies and the
            // border average serves the whole plane.
            const bool rule = i >= 3 && i <= H - 5 && j >= 3 && j <= W - 5;
            d[i][j] = rule ? diagonal_rule(i, j) : davg(i, j);
        }
    // Then the rest of the odd rows and the even rows.
    for (int i = 1; i <= H - 3; i += 2)
        for (int j = 0; j <= W - 2; j += 2)
            d[i][j] = i >= 5 && i <= H - 5 && j >= 4 && j <= W - 6 ? rule_o(i, j) : vavg(i, j);
    // Columns 3 to W - 5 are those where the four-column window of rule_e fits. Rows 0, 2 and the
    // last even rows take the horizontal average, which needs input samples only. This loop and
    // the one before it do not read each other's results, so their order is free.
    for (int i = 0; i <= H - 2; i += 2)
        for (int j = 1; j <= W - 3; j += 2)
            d[i][j] = i >= 4 && i <= H - 6 && j >= 3 && j <= W - 5 ? rule_e(i, j) : havg(i, j);
    // Column W - 1 has no right-hand neighbour to average with. It must be copied before the last
    // row, which then takes its corner from the finished row above.
    for (int i = 0; i <= H - 2; ++i) d[i][W - 1] = d[i][W - 2];
    d[H - 1] = d[H - 2];
    return d;
}

// Each input sample becomes a 2x2 group, and every interior output mixes the four nearest inputs,
// with the largest weight on the closest one.
plane ModelChroma(const plane& s) {
    const int h = int(s.size()), w = int(s[0].size());
    plane d(static_cast<size_t>(2 * h), std::vector<int>(static_cast<size_t>(2 * w)));
    // The first and last output rows repeat samples without any mixing. With h = 1 they are the
    // whole result and the loop below does not run.
    for (int x = 0; x < w; ++x)
        for (int k = 0; k < 2; ++k) d[0][2 * x + k] = s[0][x], d[2 * h - 1][2 * x + k] = s[h - 1][x];
    for (int y = 0; y + 1 < h; ++y) {
        // The outer columns have neighbours above and below but none to one side, so they mix 3 to
        // 1 vertically. With w = 1 the two pairs are columns 0 and 1 of the same input column.
        for (const auto& [x, j] : {std::pair{0, 0}, std::pair{w - 1, 2 * w - 1}}) {
            d[2 * y + 1][j] = (3 * s[y][x] + s[y + 1][x] + 2) >> 2;
            d[2 * y + 2][j] = (s[y][x] + 3 * s[y + 1][x] + 2) >> 2;
        }
        for (int x = 0; x + 1 < w; ++x) {
            const int a = s[y][x], b = s[y][x + 1], c = s[y + 1][x], e = s[y + 1][x + 1];
            // The weights add up to 16 and 8 rounds to nearest. With a = 16 and the other three 0,
            // the four outputs are 9, 3, 3 and 1.
            d[2 * y + 1][2 * x + 1] = (9 * a + 3 * b + 3 * c + e + 8) >> 4;
            d[2 * y + 1][2 * x + 2] = (3 * a + 9 * b + c + 3 * e + 8) >> 4;
            d[2 * y + 2][2 * x + 1] = (3 * a + b + 9 * c + 3 * e + 8) >> 4;
            d[2 * y + 2][2 * x + 2] = (a + 3 * b + 3 * c + 9 * e + 8) >> 4;
        }
    }
    return d;
}

// The 2x kernel alone on sizes the scaler never gives it (the chroma up-sampler does).
TEST(bilinear_2x, every_member_gives_the_model) {
    std::mt19937 rng(6);
    // Without SSE2 the second word is 0 as well, and the plain kernel simply runs twice.
    for (const uint32_t flags : {0u, uint32_t(g_krvCpuFlags & krv_cpu::sse2)}) {
        const krv_upsample_2x_fn kernel = krv_bilinear_upsample_2x_for(flags);
        // Widths just below, at and just above 8, and around 16 and 32, give a kernel that works
        // in column groups full groups, remainders and rows shorter than a group.
        for (const int32_t w : {1, 2, 7, 8, 9, 15, 17, 33})
            for (const int32_t h : {1, 2, 3}) {
                SCOPED_TRACE(std::to_string(flags) + " " + std::to_string(w) + "x" + std::to_string(h));
                // Strides wider than the rows, and different for input and output, expose a kernel
                // that steps by the width or mixes up the two strides.
                const int32_t ss = w + 3, ds = 2 * w + 5;
                std::vector<uint8_t> src(size_t(ss) * h);
                for (auto& v : src) v = uint8_t(rng());
                plane s(static_cast<size_t>(h), std::vector<int>(static_cast<size_t>(w)));
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) s[y][x] = src[size_t(y * ss + x)];
                // Four guard bytes lie before the picture and four after it; the padding at the
                // end of each row holds the guard value too.
                std::vector<uint8_t> dst(size_t(ds) * 2 * h + 8, kGuard);
                kernel(dst.data() + 4, ds, src.data(), ss, w, h);
                const plane want = ModelChroma(s);
                for (int i = 0; i < 2 * h; ++i)
                    for (int j = 0; j < ds; ++j) {
                        const uint8_t got = dst[size_t(4 + i * ds + j)];
                        // Columns from 2 * w up to the stride are padding and must still hold the
                        // guard value.
                        ASSERT_EQ(got, j < 2 * w ? want[i][j] : kGuard) << i << "," << j;
                    }
                for (int k = 0; k < 4; ++k) {
                    ASSERT_EQ(dst[size_t(k)], kGuard);
                    ASSERT_EQ(dst[dst.size() - 1 - size_t(k)], kGuard);
                }
            }
    }
}

// ---- scaling

struct image_case {
    const char* what;
    int32_t w, h;
    // A plain function pointer, so the lambdas in the table cannot capture; their randomness comes
    // in through noise.
    uint8_t (*sample)(int x, int y, uint32_t noise);
};

// The model is computed once per image and every flag word must reproduce it exactly, so the
// members are also proved equal to each other.
TEST(dcc, every_member_follows_the_rules) {
    // Noise mixes every branch; stripes along each direction make one side of each test win.
    const image_case cases[] = {
        {"noise", 64, 36, [](int, int, uint32_t n) { return uint8_t(n); }},
        {"diagonal stripes", 48, 20, [](int x, int y, uint32_t n) { return uint8_t((x - y) & 4 ? 220 : 20 + n % 8); }},
        {"anti-diagonal stripes", 32, 16,
         [](int x, int y, uint32_t n) { return uint8_t((x + y) & 4 ? 230 : 10 + n % 8); }},
        {"horizontal stripes", 48, 12, [](int, int y, uint32_t n) { return uint8_t(y & 2 ? 240 : n % 16); }},
        {"vertical stripes", 16, 10, [](int x, int, uint32_t n) { return uint8_t(x & 2 ? 250 : n % 16); }},
        {"one row pair", 16, 2, [](int, int, uint32_t n) { return uint8_t(n); }},
        {"four rows", 80, 4, [](int, int, uint32_t n) { return uint8_t(n); }},
    };
    for (const image_case& c : cases) {
        // The region sits at (16, 2) of a bigger input and at (8, 4) of the output.
        picture in(VIDEOFMT_I420, c.w + 32, c.h + 4), out(VIDEOFMT_I420, 2 * c.w + 16, 2 * c.h + 8);
        // The seed comes from the size, so a failing case repeats with the same samples.
        std::mt19937 rng(uint32_t(c.w * c.h));
        // The whole input is filled, not just the region. The model sees region samples only, so a
        // member that reads across the region's edge into the surroundings gives different values.
        in.Fill([&](int p, int x, int y) { return p == 0 ? c.sample(x, y, rng()) : uint8_t(rng()); });
        in.record.region_x = 16, in.record.region_y = 2, in.record.region_width = c.w, in.record.region_height = c.h;
        out.record.region_x = 8, out.record.region_y = 4;
        const plane luma = ModelLuma(PlaneOf(in, 0, 16, 2, c.w, c.h));
        // Chroma planes have half the luma size, so the region origin (16, 2) becomes (8, 1).
        const plane u = ModelChroma(PlaneOf(in, 1, 8, 1, c.w / 2, c.h / 2));
        const plane v = ModelChroma(PlaneOf(in, 2, 8, 1, c.w / 2, c.h / 2));
        for (const uint32_t flags : FlagWords()) {
            SCOPED_TRACE(std::string(c.what) + " flags " + std::to_string(flags));
            // The refill wipes the previous member's result; otherwise a member that wrote nothing
            // would pass on leftovers.
            out.Fill([](int, int, int) { return uint8_t(0x33); });
            ASSERT_EQ(Apply(*Scaler(flags), in, out), 0u);
            EXPECT_EQ(PlaneOf(out, 0, 8, 4, 2 * c.w, 2 * c.h), luma);
            EXPECT_EQ(PlaneOf(out, 1, 4, 2, c.w, c.h), u);
            EXPECT_EQ(PlaneOf(out, 2, 4, 2, c.w, c.h), v);
            // Nothing outside the output region.
            for (int p = 0; p < 3; ++p) {
                // The shift applies after the doubling. For the 64 wide case the luma region spans
                // 128 bytes from 8 and the chroma region 64 bytes from 4.
                const int sh = p ? 1 : 0, x0 = 8 >> sh, y0 = 4 >> sh, rw = 2 * c.w >> sh, rh = 2 * c.h >> sh;
                for (int y = 0; y < out.shape[p].rows; ++y)
                    for (int x = 0; x < out.shape[p].bytes; ++x)
                        if (x < x0 || y < y0 || x >= x0 + rw || y >= y0 + rh) {
                            ASSERT_EQ(out.at(p, x, y), 0x33) << p << " " << x << "," << y;
                        }
            }
            EXPECT_TRUE(out.Guarded());
        }
    }
}

TEST(dcc, values_that_tell_the_rules_apart) {
    // 16x8 luma of 255 on which (3, 3) and (4, 4) are 0: the anti-diagonal differences
    // dominate, the cubic along the diagonal gives (0 - 510) / 16, clamped to 0 at output
    // (7, 7); the inverse picture gives 286, clamped to 255. A picture of 2 with 1 at (3, 3)
    // and at (0, 0): neither diagonal dominates; the rule's average has no rounding term
    // (1 at (7, 7)) while the border average has (2 at (1, 1)).
    struct value_case {
        uint8_t background, marked;
        std::vector<std::pair<int, int>> marks;
        // A negative expect_11 means that output (1, 1) is not checked.
        int expect_77, expect_11;
    };
    // In the first two rows the anti-diagonal sum is 4 * 255 = 1020 and the diagonal sum 510, well
    // past the margin. In the third both sums are 2, so (7, 7) is (1 + 2 + 2 + 2) >> 2 = 1, and
    // (1, 1) is (7 + 2) >> 2 = 2.
    const value_case cases[] = {
        {255, 0, {{3, 3}, {4, 4}}, 0, -1},
        {0, 255, {{3, 3}, {4, 4}}, 255, -1},
        {2, 1, {{3, 3}, {0, 0}}, 1, 2},
    };
    for (const value_case& c : cases) {
        SCOPED_TRACE(int(c.background));
        picture in(VIDEOFMT_I420, 16, 8);
        in.Fill([&](int, int x, int y) {
            for (const auto& [mx, my] : c.marks)
                if (x == mx && y == my) return c.marked;
            return c.background;
        });
        for (const uint32_t flags : FlagWords()) {
            picture out(VIDEOFMT_I420, 32, 16);
            ASSERT_EQ(Apply(*Scaler(flags), in, out), 0u);
            EXPECT_EQ(out.at(0, 7, 7), c.expect_77) << flags;
            if (c.expect_11 >= 0) {
                EXPECT_EQ(out.at(0, 1, 1), c.expect_11) << flags;
            }
        }
    }
}

TEST(dcc, flat_edges_and_one_row_chroma) {
    // Flat stays flat; a 16x2 region has one chroma row, which doubles to two equal rows of
    // each sample twice; the last output row and column repeat their neighbours.
    picture flat(VIDEOFMT_I420, 32, 6), out(VIDEOFMT_I420, 64, 12);
    flat.Fill([](int, int, int) { return uint8_t(77); });
    ASSERT_EQ(Apply(*Scaler(), flat, out), 0u);
    // The weights of each average add up to its divisor, so a constant must come through
    // unchanged, for example (16 * 77 + 8) >> 4 = 77 in chroma.
    for (const uint8_t b : out.Bytes()) ASSERT_EQ(b, 77);

    picture in(VIDEOFMT_I420, 16, 2), small(VIDEOFMT_I420, 32, 4);
    in.Random(5);
    ASSERT_EQ(Apply(*Scaler(), in, small), 0u);
    for (int p = 1; p < 3; ++p)
        for (int x = 0; x < 16; ++x) {
            EXPECT_EQ(small.at(p, x, 0), in.at(p, x / 2, 0));
            EXPECT_EQ(small.at(p, x, 1), in.at(p, x / 2, 0));
        }
    for (int x = 0; x < 32; ++x) EXPECT_EQ(small.at(0, x, 3), small.at(0, x, 2));
    for (int y = 0; y < 4; ++y) EXPECT_EQ(small.at(0, 31, y), small.at(0, 30, y));
}

TEST(dcc, codes_leave_everything_alone) {
    // Widths that are not whole 16-column groups, odd heights, and empty regions (which the
    // kernels cannot serve: they would write before the output).
    const std::pair<int32_t, int32_t> bad[] = {{24, 8}, {32, 9}, {0, 8}, {16, 0}, {8, 8}, {-16, 8}};
    // -16 is a multiple of 16 and 0 is even, so remainder tests alone would let these through; the
    // sign and zero have to be checked as well.
    for (const auto& [w, h] : bad) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        picture in(VIDEOFMT_I420, 32, 10), out(VIDEOFMT_I420, 64, 20);
        in.Random(1);
        in.record.region_width = w, in.record.region_height = h;
        const std::vector<uint8_t> before = out.Bytes();
        // A new scaler for each size, so a zero frame count and a null block show that the refusal
        // comes before any counting or allocation.
        auto dcc = Scaler();
        EXPECT_EQ(Apply(*dcc, in, out), krv_vpp_rc::dcc_bad_region);
        EXPECT_EQ(out.Bytes(), before);
        EXPECT_EQ(dcc->Frames(), 0);
        EXPECT_EQ(dcc->MapBlock(), nullptr);
    }
    auto dcc = Scaler();
    // 7 is a marker: a GetParam call that fails must not write through the pointer.
    int32_t value = 7;
    EXPECT_EQ(dcc->GetParam(0, nullptr), krv_vpp_rc::dcc_null_value);
    EXPECT_EQ(dcc->GetParam(1, &value), krv_vpp_rc::dcc_unknown_param);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(dcc->SetParam(0x70001, &value), 0u);
}

TEST(dcc, the_map_block_follows_the_region_size) {
    auto dcc = Scaler();
    picture in(VIDEOFMT_I420, 48, 12), out(VIDEOFMT_I420, 96, 24);
    in.Random(3);
    ASSERT_EQ(Apply(*dcc, in, out), 0u);
    EXPECT_EQ(dcc->MapSize(), 48 * 12 + 32);
    const uint8_t* block = dcc->MapBlock();
    // The same size again makes no new block: a failing allocation would show.
    krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(Apply(*dcc, in, out), 0u);
    // The reused block made no allocation, so the failure is still armed and has to be switched
    // off before anything else allocates.
    krv_aligned_malloc_fail_nth(0);
    EXPECT_EQ(dcc->MapBlock(), block);
    // A new size (40 columns round up to 48) that cannot be allocated: nothing is kept
    // and nothing written; the next call allocates.
    in.record.region_width = 32, in.record.region_height = 10;
    picture fresh(VIDEOFMT_I420, 96, 24);
    // The output picture and this copy are made before the failure is armed, so that it strikes
    // inside Process.
    const std::vector<uint8_t> before = fresh.Bytes();
    krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(Apply(*dcc, in, fresh), krv_vpp_rc::dcc_no_maps);
    krv_aligned_malloc_fail_nth(0);
    // The old block is gone and the size is 0 too, so the next call cannot mistake stale maps for
    // a match and has to allocate again.
    EXPECT_EQ(dcc->MapBlock(), nullptr);
    EXPECT_EQ(dcc->MapSize(), 0);
    EXPECT_EQ(fresh.Bytes(), before);
    ASSERT_EQ(Apply(*dcc, in, fresh), 0u);
    EXPECT_EQ(dcc->MapSize(), 32 * 10 + 32);
    // Process refuses a width of 40, so the rounding is checked on the size function directly: 48
    // * 10 + 32 = 512.
    EXPECT_EQ(krv_dcc_map_size(40, 10), 48 * 10 + 32);
}

// ---- worth using: the processor test and the run-time watch

TEST(dcc, processor_test_by_injected_facts) {
    struct facts_case {
        const char* what;
        int32_t cores;
        float ghz;
        uint32_t flags;
        const char* brand;  // null: the brand cannot be read
        int32_t expect;
    };
    // The i7 row has two slow cores and no flags, so the brand alone is enough there. The 2.3 row
    // depends on 2.3f being slightly less than the double 2.3; a limit held as a float would
    // compare equal instead.
    const facts_case cases[] = {
        {"four cores at 2.4 with SSE2", 4, 2.4f, krv_cpu::sse2, nullptr, 1},
        {"2.3 measured lies below 2.3", 4, 2.3f, krv_cpu::sse2, nullptr, 0},
        {"three cores", 3, 3.5f, krv_cpu::sse2, "AMD Ryzen 7 5800X", 0},
        {"no SSE2", 8, 3.5f, 0, nullptr, 0},
        {"a Core i7", 2, 1.2f, 0, "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz", 1},
        {"a Core i5", 2, 1.2f, krv_cpu::sse2, "Intel(R) Core(TM) i5-4570 CPU", 0},
    };
    for (const facts_case& c : cases) {
        SCOPED_TRACE(c.what);
        krv_vpp_cpu_facts facts;
        facts.processors = facts.logical_processors = c.cores;
        facts.ghz = c.ghz;
        facts.has_brand = c.brand != nullptr;
        if (c.brand) std::snprintf(facts.brand, sizeof facts.brand, "%s", c.brand);
        // A named object, so the injected facts stay in place through both the creation of the
        // scaler and the GetParam call.
        krv_vpp_cpu_facts_override in_force(facts);
        int32_t value = -1;
        EXPECT_EQ(Scaler(c.flags)->GetParam(0, &value), 0u);
        EXPECT_EQ(value, c.expect);
    }
}

// A clock that reads the given frame lengths: each Process reads it twice.
struct scripted_clock {
    static inline std::vector<uint64_t> lengths;
    static inline size_t reads = 0;
    static inline uint64_t now = 0;
    static uint64_t Read() {
        const size_t frame = reads++ / 2;
        // Reads 2k and 2k + 1 belong to frame k, counted from 0. The counter has already been
        // raised, so an even value marks the closing read, and the clock moves there by the
        // frame's length. Frames past the end of the script last 1000.
        if (reads % 2 == 0) now += frame < lengths.size() ? lengths[frame] : 1000;
        return now;
    }
};

TEST(dcc, run_time_watch_clears_the_flag_for_good) {
    struct watch_case {
        const char* what;
        std::vector<int> slow_frames;  // 1-based frame numbers over the limit
        uint64_t slow_us;
        std::vector<std::pair<int, int32_t>> expect;  // after frame n, GetParam gives
    };
    std::vector<int> first11, first10;
    for (int n = 1; n <= 11; ++n) first11.push_back(n);
    for (int n = 1; n <= 10; ++n) first10.push_back(n);
    std::vector<int> then105 = first10;
    then105.push_back(105);
    // The limits show at the edges of this table: 11 slow frames leave the flag at 1 until frame
    // 101, 10 never clear it, and after frame 101 an 11th clears it at once.
    const watch_case cases[] = {
        {"11 slow among the first 101", first11, 3001, {{100, 1}, {101, 0}, {130, 0}}},
        {"10 slow among 109", first10, 3001, {{101, 1}, {109, 1}}},
        {"an 11th at 105", then105, 3001, {{104, 1}, {105, 0}}},
        {"exactly 3.0 ms is not slow", first11, 3000, {{101, 1}, {120, 1}}},
    };
    krv_vpp_cpu_facts facts;
    // With the SSE2 flag these facts pass the processor test, so the flag starts at 1 and a later
    // 0 can only come from the watch.
    facts.processors = 4, facts.ghz = 3.0f;
    facts.clock_us = &scripted_clock::Read;
    krv_vpp_cpu_facts_override in_force(facts);
    picture in(VIDEOFMT_I420, 16, 2), out(VIDEOFMT_I420, 32, 4);
    for (const watch_case& c : cases) {
        SCOPED_TRACE(c.what);
        // 200 entries cover the highest frame checked, 130, and 500 is far below the limit of
        // 3000.
        scripted_clock::lengths.assign(200, 500);
        for (const int n : c.slow_frames) scripted_clock::lengths[size_t(n - 1)] = c.slow_us;
        // Resetting the count lines the script up with the first frame of the new scaler. The time
        // itself runs on, since only the difference between two reads matters.
        scripted_clock::reads = 0;
        auto dcc = Scaler(krv_cpu::sse2);
        int frame = 0;
        for (const auto& [after, want] : c.expect) {
            // The frame counter carries on between checkpoints, so the expect entries must be in
            // rising order: from 100 to 101 exactly one more frame is processed.
            for (; frame < after; ++frame) ASSERT_EQ(Apply(*dcc, in, out), 0u);
            int32_t value = -1;
            ASSERT_EQ(dcc->GetParam(0, &value), 0u);
            EXPECT_EQ(value, want) << "after frame " << after;
        }
    }
}

}  // namespace
