// The line analysis of the screen-content text quantiser: how flat the rows and columns of a
// block are, to decide whether the block is organised in rows or in columns and where its
// first flat line lies.
//
// A line's range is its maximum minus its minimum sample. The range array holds 2N bytes,
// the N row ranges (top to bottom) followed by the N column ranges (left to right), N = 16
// for luma and 8 for chroma; the members store it with aligned stores (16-byte aligned). The
// line mask has bit r set for each row and bit 16 + c for each column whose range is at most
// the threshold. The flat counts are two 16-bit values: rows, then columns, of range 0.
//
// Where the members differ from the portable forms (none where the owner's calls are
// concerned, which clear the counts first, keep the threshold at most 24 and pass 16-bit,
// non-zero masks):
//   - LineRanges*: the portable forms add the flat counts to the caller's values and compare
//     the whole threshold; the members store the counts and use the threshold's low byte;
//   - ClampedRangeSums*: the members form threshold + 1 in 8 bits (threshold at most 254);
//   - PopCount16: the POPCNT member counts all 32 bits;
//   - LowestSetBit16: 255 for a zero mask in the portable form, undefined in the member.
#pragma once

#include <cstdint>

namespace ns_avc {

// (block, stride, threshold, flat counts, range array) -> line mask.
using krv_line_ranges_fn = uint32_t (*)(const uint8_t* block, int32_t stride, uint32_t threshold,
                                        uint16_t* flat, uint8_t* ranges);
// (range array, threshold) -> the rows' sum of min(range, threshold + 1) in bits 0-15 and
// the columns' in bits 16-31.
using krv_clamped_range_sums_fn = uint32_t (*)(const uint8_t* ranges, uint32_t threshold);
using krv_mask_bits_fn = uint32_t (*)(uint32_t mask);

uint32_t krvTextLineRanges8x8(const uint8_t* block, int32_t stride, uint32_t threshold, uint16_t* flat,
                              uint8_t* ranges);
uint32_t krvTextLineRanges16x16(const uint8_t* block, int32_t stride, uint32_t threshold, uint16_t* flat,
                                uint8_t* ranges);
uint32_t krvTextClampedRangeSums8(const uint8_t* ranges, uint32_t threshold);
uint32_t krvTextClampedRangeSums16(const uint8_t* ranges, uint32_t threshold);
uint32_t krvTextPopCount16(uint32_t mask);
uint32_t krvTextLowestSetBit16(uint32_t mask);

uint32_t krv_text_line_ranges8x8_sse2(const uint8_t*, int32_t, uint32_t, uint16_t*, uint8_t*);
uint32_t krv_text_line_ranges16x16_sse2(const uint8_t*, int32_t, uint32_t, uint16_t*, uint8_t*);
uint32_t krv_text_line_ranges8x8_sse41(const uint8_t*, int32_t, uint32_t, uint16_t*, uint8_t*);
uint32_t krv_text_line_ranges16x16_sse41(const uint8_t*, int32_t, uint32_t, uint16_t*, uint8_t*);
uint32_t krv_text_clamped_range_sums8_sse2(const uint8_t*, uint32_t);
uint32_t krv_text_clamped_range_sums16_sse2(const uint8_t*, uint32_t);
uint32_t krv_text_popcount16_popcnt(uint32_t);
uint32_t krv_text_lowest_set_bit16_bsf(uint32_t);

// The text quantiser's six slots, in its table's order.
struct krvTextLineKernels {
    krv_line_ranges_fn LineRanges8x8;
    krv_line_ranges_fn LineRanges16x16;
    krv_clamped_range_sums_fn ClampedRangeSums8;
    krv_clamped_range_sums_fn ClampedRangeSums16;
    krv_mask_bits_fn PopCount16;
    krv_mask_bits_fn LowestSetBit16;
};
// Portable forms, then SSE2 (bit 0), SSE4.1 (bit 3, the line ranges), POPCNT (bit 5) and the
// bit scan once the processor was detected at all (bit 24).
krvTextLineKernels krvChooseTextLineKernels(uint32_t flags);

}  // namespace ns_avc
