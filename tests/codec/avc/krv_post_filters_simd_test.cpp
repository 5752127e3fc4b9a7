// The deringing and post-deblocking kernels: worked values and threshold edges on both the
// portable and the SSE2 kernels, a plain model of the 5-tap filter, and the SSE2 kernels
// against the portable ones through the kernel-parity harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/avc/krv_post_filters.h"
#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/util/krv_cpu.h"

namespace ns_avc {
namespace krv_post_filters_simd_test {

using krv_parity::pixel_area;
using ns_util::krv_cpu::detected;
using ns_util::krv_cpu::sse2;

int uniform(std::mt19937& rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// The feature words whose kernels run on this processor: the portable one, and SSE2 where it
// is there (with the detection field that the post-deblocking choice asks for).
std::vector<uint32_t> runnable_words() {
    std::vector<uint32_t> words{0};
    if (ns_util::g_krvCpuFlags & sse2) words.push_back(sse2 | detected);
    return words;
}

// An 8x8 block inside a picture with a margin of 3 on every side.
struct block8 {
    static constexpr int kMargin = 3, kSize = 8 + 2 * kMargin;
    std::array<uint8_t, kSize * kSize> px{};
    uint8_t& operator()(int y, int x) { return px[(y + kMargin) * kSize + x + kMargin]; }
    uint8_t* origin() { return &(*this)(0, 0); }
    template <class F>
    static block8 of(F f) {
        block8 b;
        for (int y = -kMargin; y < 8 + kMargin; ++y)
            for (int x = -kMargin; x < 8 + kMargin; ++x)
                b(y, x) = static_cast<uint8_t>(f(y, x));
        return b;
    }
};

// ---- Deringing

TEST(dering_kernels, direction_search_worked_values) {
    struct dir_case {
        const char* name;
        int (*sample)(int y, int x);
        int direction;
        uint32_t variance;
    };
    const dir_case cases[] = {
        {"columns 4-7 at 100", [](int, int x) { return x >= 4 ? 100 : 0; }, 3, 131250},
        {"rows 4-7 at 100", [](int y, int) { return y >= 4 ? 100 : 0; }, 1, 131250},
        {"100 where x > y", [](int y, int x) { return x > y ? 100 : 0; }, 2, 124375},
        {"100 where x + y > 7", [](int y, int x) { return x + y > 7 ? 100 : 0; }, 0, 124375},
        {"all zero", [](int, int) { return 0; }, -1, ~0u},
        // Four equal costs of 53,760·v²: the first direction wins and nothing is left over.
        {"constant 255", [](int, int) { return 255; }, 0, 0},
        {"constant 1", [](int, int) { return 1; }, 0, 0},
        {"horizontal stripes", [](int y, int) { return 40 + 25 * (y % 3); }, 1, 19995},
    };
    for (const uint32_t word : runnable_words()) {
        const krv_dering_kernels k = krv_choose_dering_kernels(word);
        for (const dir_case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", word " + std::to_string(word));
            block8 b = block8::of(c.sample);
            uint32_t variance = 12345;
            EXPECT_EQ(k.FindDir(b.origin(), block8::kSize, &variance), c.direction);
            EXPECT_EQ(variance, c.variance);
        }
    }
}

TEST(dering_kernels, strength_from_variance) {
    const std::pair<uint32_t, int> cases[] = {{1, 7},          {63, 7},       {64, 7},
                                              {127, 7},       {128, 8},        {256, 10},     {64u << 11, 24}, {64u << 12, 26},
                                              {0xfffffffe, 26}};
    for (const auto& [variance, strength] : cases)
        EXPECT_EQ(krv_dering_strength(variance), strength) << variance;
}

// One sample of a flat block of 100 stands out by `step` along a row; the first pass along
// the rows at strength S.
std::array<uint8_t, 64> first_pass_of_spike(const krv_dering_kernels& k, int step, int strength) {
    block8 src = block8::of([&](int y, int x) { return y == 4 && x == 4 ? 100 + step : 100; });
    block8 dst = src;
    k.Filter(dst.origin(), block8::kSize, src.origin(), block8::kSize, strength, 1);
    std::array<uint8_t, 64> out{};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            out[y * 8 + x] = dst(y, x);
    return out;
}

TEST(dering_kernels, first_pass_thresholds_and_rounding) {
    for (const uint32_t word : runnable_words()) {
        SCOPED_TRACE(word);
        const krv_dering_kernels k = krv_choose_dering_kernels(word);
        // A difference equal to the strength does not take part; one below it does:
        // (3·7 + 8) >> 4 = 1 for the spike's neighbours.
        auto out = first_pass_of_spike(k, 7, 7);
        EXPECT_EQ(out[4 * 8 + 3], 100);
        EXPECT_EQ(out[4 * 8 + 4], 107);
        out = first_pass_of_spike(k, 7, 8);
        EXPECT_EQ(out[4 * 8 + 3], 101);
        EXPECT_EQ(out[4 * 8 + 2], 101);  // (2·7 + 8) >> 4
        EXPECT_EQ(out[4 * 8 + 1], 100);  // (7 + 8) >> 4
        EXPECT_EQ(out[4 * 8 + 4], 102);  // (−7·12 + 8) >> 4 = −5, flooring
        // The shift floors: a sum of −9 is (−9 + 8) >> 4 = −1.
        out = first_pass_of_spike(k, -3, 8);
        EXPECT_EQ(out[4 * 8 + 3], 99);
        // Strength 0 keeps everything.
        out = first_pass_of_spike(k, 5, 0);
        EXPECT_EQ(out[4 * 8 + 4], 105);
        EXPECT_EQ(out[4 * 8 + 3], 100);
        // A direction outside 0..3 writes nothing.
        block8 src = block8::of([](int y, int x) { return (y * 31 + x * 17) & 255; }), dst{};
        k.Filter(dst.origin(), block8::kSize, src.origin(), block8::kSize, 20, -1);
        k.Filter(dst.origin(), block8::kSize, src.origin(), block8::kSize, 20, 4);
        EXPECT_EQ(dst.px, block8{}.px);
    }
}

TEST(dering_kernels, second_pass_taps_across_the_direction) {
    // Rows alternate by 2: a horizontal-line block whose cross pass (vertical taps) smooths
    // it, while the pass along rows sees nothing to do.
    block8 f = block8::of([](int y, int) { return 100 + 2 * (y & 1); });
    const block8 ref = f;
    for (const uint32_t word : runnable_words()) {
        SCOPED_TRACE(word);
        const krv_dering_kernels k = krv_choose_dering_kernels(word);
        uint32_t variance = 0;
        EXPECT_EQ(k.FindDir(f.origin(), block8::kSize, &variance), 1);
        block8 across{}, along{}, none{}, still{};
        block8 r = ref;
        k.Cross(across.origin(), block8::kSize, f.origin(), block8::kSize, r.origin(), block8::kSize, 8, 1);
        k.Cross(along.origin(), block8::kSize, f.origin(), block8::kSize, r.origin(), block8::kSize, 8, 3);
        k.Cross(none.origin(), block8::kSize, f.origin(), block8::kSize, r.origin(), block8::kSize, 8, -1);
        k.Cross(still.origin(), block8::kSize, f.origin(), block8::kSize, r.origin(), block8::kSize, 0, 1);
        // T = min(8, 3 + 0) = 3: taps 2 away count. Row 0 (100): +2 +2 from rows ±1,
        // 0 from rows ±2: 3·4 = 12, (12 + 8) >> 4 = 1.
        EXPECT_EQ(across(0, 0), 101);
        EXPECT_EQ(across(1, 5), 101);  // 102 with −2 −2: (−12 + 8) >> 4 = −1
        EXPECT_EQ(along(0, 0), 100);
        EXPECT_EQ(along(1, 0), 102);
        EXPECT_EQ(none.px, block8{}.px);
        EXPECT_EQ(still(0, 0), 100);
        EXPECT_EQ(still(1, 0), 102);
    }
}

// ---- Post-deblocking

TEST(post_deblock_kernels, simd_form_needs_sse2_and_a_detected_word) {
    for (const auto& [word, simd] : std::initializer_list<std::pair<uint32_t, bool>>{
             {0x1000001, true}, {0x2000001, true}, {0x3000001, false}, {0x1, false}, {0x1000000, false}}) {
        EXPECT_EQ(krv_choose_post_deblock_kernels(word).SmoothV != nullptr, simd) << word;
        EXPECT_EQ(dynamic_cast<krvCPostDeblockASM*>(krvCreatePostDeblock(word).get()) != nullptr, simd) << word;
    }
    EXPECT_EQ(krv_choose_dering_kernels(0x1).Filter, &krv_dering_filter_sse2);
    EXPECT_EQ(krv_choose_dering_kernels(0x1000000).Filter, &krv_dering_filter_c);
}

// The 5-tap filter written out for a whole band: the vertical pass of every sample, then
// the horizontal pass over the vertical results.
std::vector<uint8_t> five_tap_model(pixel_area& src_area, int stride, int rows, int width, int limit) {
    const uint8_t* src = src_area.origin() + 2 * stride;
    auto rule = [limit](int a, int b, int c, int d, int e) {
        const bool flat = std::abs(a - c) <= limit && std::abs(b - c) <= limit && std::abs(d - c) <= limit &&
                          std::abs(e - c) <= limit;
        return flat ? (a + b + 4 * c + d + e + 4) >> 3 : c;
    };
    std::vector<uint8_t> v(static_cast<size_t>(rows * width)), out(v.size());
    for (int r = 0; r < rows; ++r)
        for (int x = 0; x < width; ++x) {
            const uint8_t* c = src + r * stride + x;
            v[r * width + x] = static_cast<uint8_t>(rule(c[-2 * stride], c[-stride], c[0], c[stride], c[2 * stride]));
        }
    for (int r = 0; r < rows; ++r)
        for (int x = 0; x < width; ++x) {
            const uint8_t* c = &v[r * width + x];
            out[r * width + x] =
                x < 2 || x >= width - 2 ? *c : static_cast<uint8_t>(rule(c[-2], c[-1], c[0], c[1], c[2]));
        }
    return out;
}

TEST(post_deblock_kernels, five_tap_filter_matches_its_model) {
    constexpr int kWidth = 64, kRows = 12, kStride = 96;
    std::mt19937 rng(30);
    for (const uint32_t word : runnable_words()) {
        const krv_post_deblock_kernels k = krv_choose_post_deblock_kernels(word);
        for (const int limit : {0, 1, 3, 8, 40, 255}) {
            SCOPED_TRACE("word " + std::to_string(word) + ", limit " + std::to_string(limit));
            // Flat areas with a little noise, steps between them, and with the widest limit
            // any bytes at all: every sum of the average is reached.
            pixel_area src(kWidth, kRows + 4, kStride), dst(kWidth, kRows, kStride);
            const int base = uniform(rng, 0, 255);
            int i = 0;
            src.fill([&] {
                ++i;
                if (limit == 255) return uniform(rng, 0, 255);
                return std::clamp(base + ((i / 16) % 3) * 9 + uniform(rng, -limit, limit), 0, 255);
            });
            const std::vector<uint8_t> want = five_tap_model(src, kStride, kRows, kWidth, limit);
            k.DownAcross(src.origin() + 2 * kStride, dst.origin(), kStride, kStride, kRows, kWidth, limit);
            int changed = 0;
            for (int r = 0; r < kRows; ++r)
                for (int x = 0; x < kWidth; ++x) {
                    const uint8_t got = dst.origin()[r * kStride + x];
                    ASSERT_EQ(got, want[r * kWidth + x]) << "row " << r << " column " << x;
                    changed += got != src.origin()[(r + 2) * kStride + x];
                }
            // Limit 0 leaves everything as it was; wider limits do filter.
            if (limit == 0) {
                EXPECT_EQ(changed, 0);
            } else if (limit >= 3) {
                EXPECT_GT(changed, 0);
            }
        }
    }
}

TEST(post_deblock_kernels, five_tap_difference_at_the_limit_filters) {
    // Columns of 100 with one row at 100 + limit: the rows around it average it in.
    constexpr int kWidth = 32, kStride = 32;
    for (const uint32_t word : runnable_words()) {
        SCOPED_TRACE(word);
        const krv_post_deblock_kernels k = krv_choose_post_deblock_kernels(word);
        pixel_area src(kWidth, 9, kStride), dst(kWidth, 5, kStride);
        int i = 0;
        src.fill([&] { return i++ / kWidth == 4 ? 104 : 100; });
        k.DownAcross(src.origin() + 2 * kStride, dst.origin(), kStride, kStride, 5, kWidth, 4);
        EXPECT_EQ(dst.origin()[1 * kStride + 10], 101);  // (104 + 4·100 + 300 + 4) >> 3
        EXPECT_EQ(dst.origin()[2 * kStride + 10], 102);  // (400 + 416 + 4) >> 3
        k.DownAcross(src.origin() + 2 * kStride, dst.origin(), kStride, kStride, 5, kWidth, 3);
        EXPECT_EQ(dst.origin()[1 * kStride + 10], 100);
        EXPECT_EQ(dst.origin()[2 * kStride + 10], 104);
    }
}

// Vertical smoothing as the filter runs it: in place with the portable kernel, or through the
// SIMD filter's save, shift and restore step around the SSE2 kernel.
void smooth_vertical(uint32_t word, uint8_t* p, int32_t stride, int rows, int cols, int32_t limit) {
    krvCreatePostDeblock(word)->VerticalFlatSmooth(p, stride, rows, cols, limit);
}

TEST(post_deblock_kernels, smoothing_thresholds_and_range) {
    // One sample 2 above a flat 100: every window holding it has 15·sq − sum² = 14·2² = 56;
    // smoothed, it becomes (102 + 1502 + 8) >> 4 = 100, and its neighbours stay 100.
    constexpr int kCols = 48, kRows = 24, kStride = 64;
    struct spike_case {
        int32_t limit;
        int along_row, along_column;  // position in the range of each pass
        bool smoothed;
    };
    const spike_case cases[] = {
        {56, 20, 12, false},
        {57, 20, 12, true},
        {57, 0, 0, true},
        {57, kCols - 9, kRows - 1, true},
        // Outside the ranges: positions m − 8 .. m − 1 of a row, rows above and below.
        {100000, kCols - 5, -3, false},
        {100000, kCols - 8, kRows + 2, false},
    };
    for (const uint32_t word : runnable_words()) {
        const krv_post_deblock_kernels k = krv_choose_post_deblock_kernels(word);
        for (const bool vertical : {false, true})
            for (const spike_case& c : cases) {
                SCOPED_TRACE("word " + std::to_string(word) + (vertical ? " vertical" : " horizontal") +
                             ", limit " + std::to_string(c.limit) + ", at " +
                             std::to_string(vertical ? c.along_column : c.along_row));
                // Horizontal: p at column 8 of a row of kCols + 8, columns −8 .. kCols − 2
                // read. Vertical: p at row 8, rows −8 .. kRows + 6 readable.
                const int h = vertical ? kRows + 15 : 4, w = vertical ? kCols : kCols + 8;
                pixel_area a(w, h, kStride);
                a.fill([] { return 100; });
                const ptrdiff_t spike = vertical ? (8 + c.along_column) * kStride + 5 : kStride + 8 + c.along_row;
                a.origin()[spike] = 102;
                pixel_area want(a);
                if (c.smoothed) want.origin()[spike] = 100;
                if (vertical)
                    smooth_vertical(word, a.origin() + 8 * kStride, kStride, kRows, kCols, c.limit);
                else
                    k.SmoothH(a.origin() + 8, kStride, 4, kCols, c.limit);
                EXPECT_EQ(a.origin()[spike], want.origin()[spike]);
                EXPECT_TRUE(a == want) << "only the spike may change";
            }
    }
}

// ---- SSE2 against portable, through the harness

struct dering_slots {
    krv_dering_find_dir_fn FindDir;
    krv_dering_filter_fn Filter;
    krv_dering_cross_fn Cross;
};
dering_slots dering(uint32_t word) {
    const krv_dering_kernels k = krv_choose_dering_kernels(word);
    return {k.FindDir, k.Filter, k.Cross};
}

// Blocks the direction search and the passes meet: noise, constant, stripes, edges along
// each direction, ramps and near-flat texture, with some samples at 0 and 255.
void paint_block(pixel_area& a, std::mt19937& rng) {
    const int mode = uniform(rng, 0, 5), base = uniform(rng, 0, 255), amp = uniform(rng, 1, 120);
    const int noise = uniform(rng, 0, 12), angle = uniform(rng, 0, 3);
    int i = 0;
    const int w = 16;
    a.fill([&] {
        const int y = i / w, x = i % w;
        ++i;
        int v = base;
        switch (mode) {
            case 0: return uniform(rng, 0, 255);
            case 1: break;
            case 2: v += (y % 2) * amp; break;
            case 3: v += ((angle == 0 ? x + y : angle == 1 ? y : angle == 2 ? x - y : x) > 3) * amp; break;
            case 4: v += (x * amp) / 16 - (y * amp) / 24; break;
            default: v = uniform(rng, 0, 3) == 0 ? uniform(rng, 0, 1) * 255 : v; break;
        }
        return std::clamp(v + uniform(rng, -noise, noise), 0, 255);
    });
}

int draw_strength(std::mt19937& rng) {
    const int kind = uniform(rng, 0, 7);
    return kind == 0 ? 0 : kind == 1 ? uniform(rng, 27, 10922) : uniform(rng, 7, 26);
}

void find_dir_checker(krv_dering_find_dir_fn plain, krv_dering_find_dir_fn member, std::mt19937& rng) {
    const int stride = 8 + uniform(rng, 0, 40);
    pixel_area a(16, 8, std::max(stride, 16));
    paint_block(a, rng);
    uint32_t vp = 1, vm = 2;
    EXPECT_EQ(member(a.origin(), a.stride(), &vm), plain(a.origin(), a.stride(), &vp));
    EXPECT_EQ(vm, vp);
}

void filter_checker(krv_dering_filter_fn plain, krv_dering_filter_fn member, std::mt19937& rng) {
    const int stride = 16 + uniform(rng, 0, 40);
    pixel_area src(16, 14, stride), dst(8, 8, 8 + uniform(rng, 0, 24));
    paint_block(src, rng);
    const int strength = draw_strength(rng), direction = uniform(rng, -1, 4);
    pixel_area a(dst), b(dst);
    const uint8_t* block = src.origin() + 3 * stride + 3;
    plain(a.origin(), a.stride(), block, stride, strength, direction);
    member(b.origin(), b.stride(), block, stride, strength, direction);
    EXPECT_TRUE(a == b) << "strength " << strength << " direction " << direction;
    EXPECT_TRUE(b.only_block_changed(dst));
}

void cross_checker(krv_dering_cross_fn plain, krv_dering_cross_fn member, std::mt19937& rng) {
    const int stride = 16 + uniform(rng, 0, 40);
    pixel_area src(16, 12, stride), ref(8, 8, 8 + uniform(rng, 0, 9)), dst(8, 8, 8 + uniform(rng, 0, 24));
    paint_block(src, rng);
    // The reference is the first pass's input: close to the source, sometimes far.
    const int spread = uniform(rng, 0, 1) ? 4 : 255;
    int i = 0;
    ref.fill([&] {
        const int v = src.origin()[(2 + i / 8) * stride + 2 + i % 8];
        ++i;
        return std::clamp(v + uniform(rng, -spread, spread), 0, 255);
    });
    const int strength = draw_strength(rng), direction = uniform(rng, -1, 3);
    pixel_area a(dst), b(dst);
    const uint8_t* block = src.origin() + 2 * stride + 2;
    plain(a.origin(), a.stride(), block, stride, ref.origin(), ref.stride(), strength, direction);
    member(b.origin(), b.stride(), block, stride, ref.origin(), ref.stride(), strength, direction);
    EXPECT_TRUE(a == b) << "strength " << strength << " direction " << direction;
    EXPECT_TRUE(b.only_block_changed(dst));
}

struct post_deblock_slots {
    krv_post_deblock_down_across_fn DownAcross;
    krv_post_deblock_smooth_fn SmoothH;
    krv_post_deblock_smooth_fn Vertical;  // the filter's whole vertical step
};
void vertical_plain(uint8_t* p, int32_t stride, int rows, int cols, int32_t limit) {
    smooth_vertical(0, p, stride, rows, cols, limit);
}
void vertical_simd(uint8_t* p, int32_t stride, int rows, int cols, int32_t limit) {
    smooth_vertical(sse2 | detected, p, stride, rows, cols, limit);
}
post_deblock_slots post_deblock(uint32_t word) {
    const krv_post_deblock_kernels k = krv_choose_post_deblock_kernels(word ? word | detected : 0);
    return {k.DownAcross, k.SmoothH, k.SmoothV ? vertical_simd : vertical_plain};
}

// Blocky pictures: flat 8x8 blocks with small noise, so that both limits are met and missed.
void paint_blocky(pixel_area& a, int width, std::mt19937& rng) {
    const int noise = uniform(rng, 0, 6), step = uniform(rng, 0, 30), base = uniform(rng, 0, 255);
    const bool random = uniform(rng, 0, 5) == 0;
    int i = 0;
    a.fill([&] {
        const int y = i / width, x = i % width;
        ++i;
        if (random) return uniform(rng, 0, 255);
        return std::clamp(base + (((x / 8) * 7 + (y / 8) * 3) % 4) * step + uniform(rng, -noise, noise), 0, 255);
    });
}

void down_across_checker(krv_post_deblock_down_across_fn plain, krv_post_deblock_down_across_fn member,
                         std::mt19937& rng) {
    const int width = 16 * uniform(rng, 2, 6), rows = uniform(rng, 1, 20);
    const int src_stride = width + 16 * uniform(rng, 0, 2), dst_stride = width + 16 * uniform(rng, 0, 2);
    pixel_area src(width, rows + 4, src_stride), dst(width, rows, dst_stride);
    paint_blocky(src, width, rng);
    const int limit = uniform(rng, 0, 3) == 0 ? uniform(rng, 0, 255) : kPostDeblockFlatness[uniform(rng, 0, 51)];
    pixel_area a(dst), b(dst);
    plain(src.origin() + 2 * src_stride, a.origin(), src_stride, dst_stride, rows, width, limit);
    member(src.origin() + 2 * src_stride, b.origin(), src_stride, dst_stride, rows, width, limit);
    EXPECT_TRUE(a == b) << "width " << width << " rows " << rows << " limit " << limit;
    EXPECT_TRUE(b.only_block_changed(dst));
}

int32_t draw_variance_limit(std::mt19937& rng) {
    const int kind = uniform(rng, 0, 5);
    return kind == 0 ? uniform(rng, -5, 100000) : kind == 1 ? 0x7fffffff : kPostDeblockVariance[uniform(rng, 0, 51)];
}

void smooth_h_checker(krv_post_deblock_smooth_fn plain, krv_post_deblock_smooth_fn member, std::mt19937& rng) {
    const int cols = 8 + 8 * uniform(rng, 1, 8), rows = uniform(rng, 1, 6);
    const int stride = cols + 8 + uniform(rng, 0, 20);
    pixel_area area(cols + 7, rows, stride);  // p[−8] .. p[cols − 2] of each row
    paint_blocky(area, cols + 7, rng);
    const int32_t limit = draw_variance_limit(rng);
    pixel_area a(area), b(area);
    plain(a.origin() + 8, stride, rows, cols, limit);
    member(b.origin() + 8, stride, rows, cols, limit);
    EXPECT_TRUE(a == b) << "cols " << cols << " rows " << rows << " limit " << limit;
}

void vertical_checker(krv_post_deblock_smooth_fn plain, krv_post_deblock_smooth_fn member, std::mt19937& rng) {
    const int cols = 8 * uniform(rng, 1, 8), rows = uniform(rng, 1, 40);
    const int stride = cols + uniform(rng, 0, 20);
    pixel_area area(cols, rows + 15, stride);  // rows −8 .. rows + 6
    paint_blocky(area, cols, rng);
    const int32_t limit = draw_variance_limit(rng);
    pixel_area a(area), b(area);
    plain(a.origin() + 8 * stride, stride, rows, cols, limit);
    member(b.origin() + 8 * stride, stride, rows, cols, limit);
    EXPECT_TRUE(a == b) << "cols " << cols << " rows " << rows << " limit " << limit;
}

std::vector<krv_parity::parity_case> post_filter_cases() {
    std::vector<krv_parity::parity_case> cases;
    using krv_parity::add_entry;
    add_entry(cases, "dering", "FindDir", &dering_slots::FindDir, dering, find_dir_checker);
    add_entry(cases, "dering", "Filter", &dering_slots::Filter, dering, filter_checker);
    add_entry(cases, "dering", "Cross", &dering_slots::Cross, dering, cross_checker);
    using P = post_deblock_slots;
    add_entry(cases, "post_deblock", "DownAcross", &P::DownAcross, post_deblock, down_across_checker);
    add_entry(cases, "post_deblock", "SmoothH", &P::SmoothH, post_deblock, smooth_h_checker);
    add_entry(cases, "post_deblock", "Vertical", &P::Vertical, post_deblock, vertical_checker);
    return cases;
}


TEST(dering_kernels, block_copy) {
    pixel_area src(8, 8, 24), dst(8, 8, 40);
    int i = 0;
    src.fill([&] { return i++ * 3; });
    const pixel_area before(dst);
    krv_copy_block8x8_sse2(dst.origin(), dst.stride(), src.origin(), src.stride());
    for (int y = 0; y < 8; ++y)
        EXPECT_EQ(std::memcmp(dst.origin() + y * 40, src.origin() + y * 24, 8), 0) << y;
    EXPECT_TRUE(dst.only_block_changed(before));
}

}  // namespace
}  // namespace ns_avc

std::vector<krv_parity::parity_case> krv_kernel_tables::post_filters() { return ns_avc::krv_post_filters_simd_test::post_filter_cases(); }
