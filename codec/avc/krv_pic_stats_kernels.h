// Per-macroblock statistics of a source picture, alone and against a second picture of the
// same size, for one band of whole macroblock rows per call: what rate control, adaptive
// quantisation and background detection read before a picture is coded.
//
// Statistics (each array indexed by macroblock in raster order, the per-block ones with four
// elements per macroblock for the 8x8 blocks top-left, top-right, bottom-left, bottom-right;
// c a current sample, r the second picture's, d = c - r, a = |d|):
//   block_sad       4 x u16   sum of a per 8x8 block
//   mb_ssd          u32       sum of d^2
//   mb_sum          u16       sum of c
//   mb_sum_sq       u32       sum of c^2
//   block_diff_sum  4 x i16   sum of d per 8x8 block
//   block_max_diff  4 x u8    largest a per 8x8 block
//   mb_over_count   u16       samples with a >= threshold (low 8 bits of the argument)
// Six kernels, one per set of statistics that an owner asks for in one pass, named by the
// OR of the statistics' request bits (1 sad, 2 ssd, 4 sum, 8 sum_sq, 16 diff_sum, 32 max_diff,
// 64 over_count). A kernel that compares two pictures adds each macroblock's SAD to the band
// total, which it never clears. Arrays are overwritten, never added to; every kernel writes
// exactly the band's elements of its own arrays.
//
// Every SIMD member gives, bit for bit, what the portable form gives. The owner guarantees
// 16-byte aligned macroblock origins (plane origin and stride multiples of 16), mb_width and
// mb_rows of at least 1, and arrays positioned at the band's first macroblock.
#pragma once

#include <cstdint>

namespace ns_avc {

// Set 1: block SADs.
using krv_pic_stats_sad_fn = void (*)(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref, int32_t ref_stride,
                                      int32_t mb_width, int32_t mb_rows, int32_t* total, uint16_t* block_sad);
// Set 12: sample sums and sums of squares of the current picture alone.
using krv_pic_stats_sums_fn = void (*)(const uint8_t* cur, int32_t cur_stride, int32_t mb_width, int32_t mb_rows,
                                       uint16_t* mb_sum, uint32_t* mb_sum_sq);
// Set 15: block SADs, sums, sums of squares and SSD.
using krv_pic_stats_sad_ssd_sums_fn = void (*)(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref,
                                               int32_t ref_stride, int32_t mb_width, int32_t mb_rows, int32_t* total,
                                               uint16_t* block_sad, uint16_t* mb_sum, uint32_t* mb_sum_sq,
                                               uint32_t* mb_ssd);
// Set 113: what background detection reads.
using krv_pic_stats_sad_diff_fn = void (*)(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref,
                                           int32_t ref_stride, int32_t mb_width, int32_t mb_rows, int32_t* total,
                                           uint16_t* block_sad, int16_t* block_diff_sum, uint8_t* block_max_diff,
                                           uint16_t* mb_over_count, uint32_t threshold);
// Set 125: set 113 plus sums and sums of squares.
using krv_pic_stats_sad_sums_diff_fn = void (*)(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref,
                                                int32_t ref_stride, int32_t mb_width, int32_t mb_rows, int32_t* total,
                                                uint16_t* block_sad, uint16_t* mb_sum, uint32_t* mb_sum_sq,
                                                int16_t* block_diff_sum, uint8_t* block_max_diff,
                                                uint16_t* mb_over_count, uint32_t threshold);
// Set 127: all seven.
using krv_pic_stats_all_fn = void (*)(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref, int32_t ref_stride,
                                      int32_t mb_width, int32_t mb_rows, int32_t* total, uint16_t* block_sad,
                                      uint16_t* mb_sum, uint32_t* mb_sum_sq, uint32_t* mb_ssd,
                                      int16_t* block_diff_sum, uint8_t* block_max_diff, uint16_t* mb_over_count,
                                      uint32_t threshold);

// The owner's six slots.
struct krvPicStatsKernels {
    krv_pic_stats_sad_fn sad;                    // set 1
    krv_pic_stats_sums_fn sums;                  // set 12
    krv_pic_stats_sad_ssd_sums_fn sad_ssd_sums;  // set 15
    krv_pic_stats_sad_diff_fn sad_diff;          // set 113
    krv_pic_stats_sad_sums_diff_fn sad_sums_diff;  // set 125
    krv_pic_stats_all_fn all;                    // set 127
};

// The portable forms, one per set.
void krvPicStatsSad(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref, int32_t ref_stride, int32_t mb_width,
                    int32_t mb_rows, int32_t* total, uint16_t* block_sad);
void krvPicStatsSum(const uint8_t* cur, int32_t cur_stride, int32_t mb_width, int32_t mb_rows, uint16_t* mb_sum,
                    uint32_t* mb_sum_sq);
void krvPicStatsSadSum(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref, int32_t ref_stride,
                       int32_t mb_width, int32_t mb_rows, int32_t* total, uint16_t* block_sad, uint16_t* mb_sum,
                       uint32_t* mb_sum_sq, uint32_t* mb_ssd);
void krvPicStatsBg(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref, int32_t ref_stride, int32_t mb_width,
                   int32_t mb_rows, int32_t* total, uint16_t* block_sad, int16_t* block_diff_sum,
                   uint8_t* block_max_diff, uint16_t* mb_over_count, uint32_t threshold);
void krvPicStatsBgSum(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref, int32_t ref_stride,
                      int32_t mb_width, int32_t mb_rows, int32_t* total, uint16_t* block_sad, uint16_t* mb_sum,
                      uint32_t* mb_sum_sq, int16_t* block_diff_sum, uint8_t* block_max_diff, uint16_t* mb_over_count,
                      uint32_t threshold);
void krvPicStatsAll(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref, int32_t ref_stride, int32_t mb_width,
                    int32_t mb_rows, int32_t* total, uint16_t* block_sad, uint16_t* mb_sum, uint32_t* mb_sum_sq,
                    uint32_t* mb_ssd, int16_t* block_diff_sum, uint8_t* block_max_diff, uint16_t* mb_over_count,
                    uint32_t threshold);

#define KRV_PIC_STATS_MEMBERS(level)                                                                    \
    void krv_pic_stats_sad_##level(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t,     \
                                   int32_t*, uint16_t*);                                                   \
    void krv_pic_stats_sums_##level(const uint8_t*, int32_t, int32_t, int32_t, uint16_t*, uint32_t*);      \
    void krv_pic_stats_sad_ssd_sums_##level(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t,     \
                                            int32_t, int32_t*, uint16_t*, uint16_t*, uint32_t*, uint32_t*); \
    void krv_pic_stats_sad_diff_##level(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t, \
                                        int32_t*, uint16_t*, int16_t*, uint8_t*, uint16_t*, uint32_t);     \
    void krv_pic_stats_sad_sums_diff_##level(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t,    \
                                             int32_t, int32_t*, uint16_t*, uint16_t*, uint32_t*, int16_t*,  \
                                             uint8_t*, uint16_t*, uint32_t);                               \
    void krv_pic_stats_all_##level(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t,     \
                                   int32_t*, uint16_t*, uint16_t*, uint32_t*, uint32_t*, int16_t*, uint8_t*, \
                                   uint16_t*, uint32_t);
KRV_PIC_STATS_MEMBERS(sse2)
KRV_PIC_STATS_MEMBERS(avx2)
#undef KRV_PIC_STATS_MEMBERS

// The slots as the vector owner fills them from a CPU-flag word: the portable forms, all six
// SSE2 members with SSE2, all six AVX2 members with AVX2 (the two sets are never mixed).
// Whether the vector owner is used at all is its factory's choice.
krvPicStatsKernels krvFillPicStatsKernels(uint32_t flags);

}  // namespace ns_avc
