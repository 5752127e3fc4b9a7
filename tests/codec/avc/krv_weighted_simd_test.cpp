// Weighted prediction's SSE2 kernels against the portable ones through the kernel-parity
// harness: the slice header's whole ranges of weights, offsets and shifts (with the corner
// of weight −128, offset 127, logWD 7 on samples 0 and 255), and the sum and scale at
// widths 8 to 40 touching nothing past the width.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "codec/avc/krv_weighted_predict.h"
#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"

namespace ns_avc {
namespace krv_weighted_simd_test {

using krv_parity::pixel_area;

// One CPU word's choice of kernels, flattened into plain members so that weighted_cases can name
// each slot by member pointer and a checker can be handed the same slot from two different words.
struct wp_slots {
    krv_wp_sum_fn BlockSum;
    krv_wp_scale_fn Scale;
    krv_wp_weight_fn Weight4, Weight8, Weight16;
};

// Word 0 stands for the portable set in these tests. The Weight array is indexed by block width: 0
// is 4 samples, 1 is 8 and 2 is 16.
wp_slots slots(uint32_t word) {
    const krvCWeightedPredict wp(word);
    return {wp.BlockSum, wp.Scale, wp.Weight[0], wp.Weight[1], wp.Weight[2]};
}

int uniform(std::mt19937& rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// The mode is drawn once per call, so a whole area is all 0, all 255, a random mix of those two,
// or random bytes. The first three keep the sums and the clipping at their extremes, which random
// bytes seldom reach.
void paint(pixel_area& a, std::mt19937& rng) {
    const int mode = uniform(rng, 0, 3);
    a.fill([&] { return mode == 0 ? 0 : mode == 1 ? 255 : mode == 2 ? (rng() & 1) * 255 : rng() & 255; });
}

// The weight kernels take no width argument, so the closure carries it and sizes the areas to
// match the slot under test.
auto weight_checker(int width) {
    return [width](krv_wp_weight_fn plain, krv_wp_weight_fn member, std::mt19937& rng) {
        const int rows = 1 << uniform(rng, 0, 4);
        // Drawn independently, this one triple would come up once in 8 * 256 * 256 = 524288
        // rounds; forcing it makes it about one round in eight.
        const bool corner = uniform(rng, 0, 7) == 0;
        const int log_wd = corner ? 7 : uniform(rng, 0, 7);
        const int weight = corner ? -128 : uniform(rng, -128, 127), offset = corner ? 127 : uniform(rng, -128, 127);
        const int ss = width + uniform(rng, 0, 40), ds = width + uniform(rng, 0, 40);
        pixel_area src(width, rows, ss), dst(width, rows, ds);
        paint(src, rng);
        // Both outputs start as copies of dst, which stays unwritten as the reference for
        // only_block_changed.
        pixel_area a(dst), b(dst);
        plain(a.origin(), ds, src.origin(), ss, rows, log_wd, weight, offset);
        member(b.origin(), ds, src.origin(), ss, rows, log_wd, weight, offset);
        EXPECT_TRUE(a == b) << "logWD " << log_wd << " weight " << weight << " offset " << offset;
        EXPECT_TRUE(b.only_block_changed(dst));
        // In place, as the owner may call it.
        pixel_area pa(src), pb(src);
        // Source and destination are one area here, so both strides must be ss, not ds.
        plain(pa.origin(), ss, pa.origin(), ss, rows, log_wd, weight, offset);
        member(pb.origin(), ss, pb.origin(), ss, rows, log_wd, weight, offset);
        EXPECT_TRUE(pa == pb);
    };
}

// 24 and 40 are not multiples of 16, so a kernel stepping 16 samples at a time is left with 8 at
// the end of each row.
constexpr int kWidths[] = {8, 16, 24, 40};

void sum_checker(krv_wp_sum_fn plain, krv_wp_sum_fn member, std::mt19937& rng) {
    const int w = kWidths[uniform(rng, 0, 3)], h = uniform(rng, 1, 16), stride = w + uniform(rng, 0, 24);
    pixel_area src(w, h, stride);
    paint(src, rng);
    EXPECT_EQ(member(src.origin(), stride, w, h), plain(src.origin(), stride, w, h)) << w << "x" << h;
}

void scale_checker(krv_wp_scale_fn plain, krv_wp_scale_fn member, std::mt19937& rng) {
    // The stride is 48, 64 or 80, so even the widest block, 40, leaves at least 8 bytes after each
    // row where an overrun would show.
    const int w = kWidths[uniform(rng, 0, 3)], h = uniform(rng, 1, 16), stride = 16 * uniform(rng, 3, 5);
    const int weight = uniform(rng, -128, 127), shift = uniform(rng, 1, 7);
    pixel_area area(w, h, stride);
    paint(area, rng);
    pixel_area a(area), b(area);
    // One stride for both: the destination is the area itself, scaled in place.
    plain(a.origin(), a.origin(), stride, w, h, weight, shift);
    member(b.origin(), b.origin(), stride, w, h, weight, shift);
    EXPECT_TRUE(a == b) << w << "x" << h << " weight " << weight << " shift " << shift;
    EXPECT_TRUE(b.only_block_changed(area));
}

std::vector<krv_parity::parity_case> weighted_cases() {
    std::vector<krv_parity::parity_case> cases;
    using krv_parity::add_entry;
    const char* t = "weighted_predict";
    add_entry(cases, t, "BlockSum", &wp_slots::BlockSum, slots, sum_checker);
    add_entry(cases, t, "Scale", &wp_slots::Scale, slots, scale_checker);
    add_entry(cases, t, "Weight4", &wp_slots::Weight4, slots, weight_checker(4));
    add_entry(cases, t, "Weight8", &wp_slots::Weight8, slots, weight_checker(8));
    add_entry(cases, t, "Weight16", &wp_slots::Weight16, slots, weight_checker(16));
    return cases;
}


// The parity cases would also pass if a slot still held the portable kernel, so this checks that
// the SSE2 word really replaces each one.
TEST(weighted_kernels, sse2_fills_all_five_entries) {
    const wp_slots plain = slots(0), sse2 = slots(ns_util::krv_cpu::sse2);
    EXPECT_EQ(sse2.Weight16, &krv_wp_weight_w16_sse2);
    EXPECT_EQ(sse2.BlockSum, &krv_wp_sum_sse2);
    EXPECT_EQ(sse2.Scale, &krv_wp_scale_sse2);
    EXPECT_NE(sse2.Weight4, plain.Weight4);
    EXPECT_NE(sse2.Weight8, plain.Weight8);
    EXPECT_EQ(slots(ns_util::krv_cpu::avx2).Weight16, plain.Weight16) << "no forms above SSE2";
}

}  // namespace
}  // namespace ns_avc

std::vector<krv_parity::parity_case> krv_kernel_tables::weighted_prediction() { return ns_avc::krv_weighted_simd_test::weighted_cases(); }
