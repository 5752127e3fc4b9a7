/*
 * Scalar measurements of how much each row and column of a block varies, and the function that
 * picks the implementation of each. One template per job serves 8 and 16 lines, so a change in a
 * template reaches both sizes. The clamped sums read the array that the range pass fills, so that
 * pass has to run first on the same block. The chooser starts from the scalar set and replaces
 * slots by CPU flag, so callers need not test the processor.
 */
#include "codec/avc/krv_enc_text_kernels.h"

#include <algorithm>
#include <cstddef>

#include "codec/util/krv_cpu.h"

namespace ns_avc {

namespace {

// Ranges, mask bits and flat counts of the N columns, then of the N rows.
template <int N>
uint32_t line_ranges(const uint8_t* block, int32_t stride, uint32_t threshold, uint16_t* flat,
                     uint8_t* ranges) {
    const auto at = [&](int y, int x) { return block[static_cast<ptrdiff_t>(y) * stride + x]; };
    uint32_t mask = 0;
    for (int c = 0; c < N; ++c) {
        int lo = 255, hi = 0;
        for (int y = 0; y < N; ++y) {
            lo = std::min<int>(lo, at(y, c));
            hi = std::max<int>(hi, at(y, c));
        }
        const uint32_t range = static_cast<uint32_t>(hi - lo);
        ranges[N + c] = static_cast<uint8_t>(range);
        // Columns start at bit 16 for either size, so with N = 8 bits 8-15 stay clear and the
        // halves split the same way.
        if (range <= threshold) mask |= 1u << (16 + c);
        if (range == 0) ++flat[1];
    }
    for (int r = 0; r < N; ++r) {
        const uint8_t* line = block + static_cast<ptrdiff_t>(r) * stride;
        const auto [lo, hi] = std::minmax_element(line, line + N);
        const uint32_t range = static_cast<uint32_t>(*hi - *lo);
        ranges[r] = static_cast<uint8_t>(range);
        if (range <= threshold) mask |= 1u << r;
        if (range == 0) ++flat[0];
    }
    return mask;
}

template <int N>
uint32_t clamped_range_sums(const uint8_t* ranges, uint32_t threshold) {
    // The cap makes every line beyond the threshold cost the same: with threshold 4, ranges 0, 3
    // and 200 add 0 + 3 + 5 = 8.
    const uint32_t cap = threshold + 1;
    uint32_t rows = 0, columns = 0;
    for (int i = 0; i < N; ++i) {
        rows += std::min<uint32_t>(ranges[i], cap);
        columns += std::min<uint32_t>(ranges[N + i], cap);
    }
    // Even 16 ranges of 255 sum to only 4080, so neither half can spill into the other.
    return (rows & 0xffff) | columns << 16;
}

}  // namespace

uint32_t krvTextLineRanges8x8(const uint8_t* block, int32_t stride, uint32_t threshold, uint16_t* flat,
                              uint8_t* ranges) {
    return line_ranges<8>(block, stride, threshold, flat, ranges);
}

uint32_t krvTextLineRanges16x16(const uint8_t* block, int32_t stride, uint32_t threshold, uint16_t* flat,
                                uint8_t* ranges) {
    return line_ranges<16>(block, stride, threshold, flat, ranges);
}

uint32_t krvTextClampedRangeSums8(const uint8_t* ranges, uint32_t threshold) {
    return clamped_range_sums<8>(ranges, threshold);
}

uint32_t krvTextClampedRangeSums16(const uint8_t* ranges, uint32_t threshold) {
    return clamped_range_sums<16>(ranges, threshold);
}

uint32_t krvTextPopCount16(uint32_t mask) {
    uint32_t count = 0;
    // Each step clears the lowest set bit: 0b1100 becomes 0b1000, then 0, giving 2.
    for (mask &= 0xffff; mask; mask &= mask - 1)
        ++count;
    return count;
}

uint32_t krvTextLowestSetBit16(uint32_t mask) {
    for (uint32_t i = 0; i < 16; ++i)
        if (mask & (1u << i)) return i;
    return 255;
}

krvTextLineKernels krvChooseTextLineKernels(uint32_t flags) {
    namespace cpu = ns_util::krv_cpu;
    krvTextLineKernels k{krvTextLineRanges8x8,      krvTextLineRanges16x16, krvTextClampedRangeSums8,
                         krvTextClampedRangeSums16, krvTextPopCount16,      krvTextLowestSetBit16};
    if (flags & cpu::sse2) {
        k.LineRanges8x8 = krv_text_line_ranges8x8_sse2;
        k.LineRanges16x16 = krv_text_line_ranges16x16_sse2;
        k.ClampedRangeSums8 = krv_text_clamped_range_sums8_sse2;
        k.ClampedRangeSums16 = krv_text_clamped_range_sums16_sse2;
    }
    // This must follow the SSE2 block: it replaces the line ranges set there, while the clamped
    // sums keep the earlier choice.
    if (flags & cpu::sse41) {
        k.LineRanges8x8 = krv_text_line_ranges8x8_sse41;
        k.LineRanges16x16 = krv_text_line_ranges16x16_sse41;
    }
    if (flags & cpu::popcnt) k.PopCount16 = krv_text_popcount16_popcnt;
    if (flags & cpu::detected) k.LowestSetBit16 = krv_text_lowest_set_bit16_bsf;
    return k;
}

}  // namespace ns_avc
