// Measures the encoder takes of source and coded pictures, each a portable form and vector
// members that give the same results:
//
// - content detection: gradient statistics of a block (all steps, or steps of 2 or more),
//   the smooth-line and constant-line tests of a 16x16 block, and the counting of value maps;
// - background difference of two co-located 8x8 blocks;
// - the evaluation of a coded picture: squared error and preserved-texture macroblocks;
// - adaptive quantisation: per-macroblock variances and threshold-count offsets;
// - the mode decision's texture measure of a 16x16 block.
//
// None checks its arguments: sizes, alignment and array lengths are the owner's.
#pragma once

#include <cstdint>

namespace ns_avc {

// ---- content detection

// A gradient record: bits 0-15 sum, bits 16-23 count, bits 24-31 maximum of the steps (the
// absolute differences of horizontal or vertical neighbours) of one direction.
inline constexpr uint32_t krvGradStats(uint32_t sum, uint32_t count, uint32_t maximum) {
    return (sum & 0xffff) | (count & 0xff) << 16 | (maximum & 0xff) << 24;
}

// (horizontal out, vertical out, block, stride, size): the portable forms use `size` (8 or
// 16); the members work on their own block size. The 16x16 members need pix and stride
// multiples of 16.
using krv_grad_stats_fn = void (*)(uint32_t* horizontal, uint32_t* vertical, const uint8_t* pix, int32_t stride,
                                   int32_t size);
// (block, stride, size) -> 0 or 1.
using krv_line_test_fn = int32_t (*)(const uint8_t* pix, int32_t stride, int32_t size);
// (counts out[5], four 256-entry maps of 0 and 1).
using krv_count_values_fn = void (*)(int32_t* counts, const uint8_t* map_a, const uint8_t* map_b,
                                     const uint8_t* map_c, const uint8_t* map_d);

// Sum and count of every non-zero step, maximum of all.
void krvContentGradStats(uint32_t* horizontal, uint32_t* vertical, const uint8_t* pix, int32_t stride, int32_t size);
// Sum and count of the steps of 2 or more, maximum of all.
void krvContentGradStatsGe2(uint32_t* horizontal, uint32_t* vertical, const uint8_t* pix, int32_t stride,
                            int32_t size);
// 1 when a row has no horizontal step above 1 or a column no vertical step above 1.
int32_t krvContentSmoothLine(const uint8_t* pix, int32_t stride, int32_t size);
// 1 when a row or a column has all its samples equal.
int32_t krvContentFlatLine(const uint8_t* pix, int32_t stride, int32_t size);
// counts[0..3] += the marked values of each map; counts[4] += the values any map marks. The
// member stores instead of adding: the same on a cleared record, which is what owners pass.
void krvContentCountValues(int32_t* counts, const uint8_t* map_a, const uint8_t* map_b, const uint8_t* map_c,
                           const uint8_t* map_d);

void krv_content_grad_stats16_sse41(uint32_t*, uint32_t*, const uint8_t*, int32_t, int32_t);
void krv_content_grad_stats8_sse41(uint32_t*, uint32_t*, const uint8_t*, int32_t, int32_t);
void krv_content_grad_stats16_ge2_sse41(uint32_t*, uint32_t*, const uint8_t*, int32_t, int32_t);
void krv_content_grad_stats8_ge2_sse41(uint32_t*, uint32_t*, const uint8_t*, int32_t, int32_t);
int32_t krv_content_smooth_line16_sse2(const uint8_t*, int32_t, int32_t);
int32_t krv_content_flat_line16_sse2(const uint8_t*, int32_t, int32_t);
void krv_content_count_values_sse2(int32_t*, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*);

// The content detector's seven slots.
struct krvContentKernels {
    krv_grad_stats_fn grad16_ge2, grad8_ge2, grad16, grad8;  // in the owner's array order
    krv_line_test_fn smooth_line16, flat_line16;
    krv_count_values_fn count_values;
};
// Portable, SSE2 for the line tests and the counting, SSE4.1 for the statistics.
krvContentKernels krvChooseContentKernels(uint32_t flags);

// ---- background difference of two 8x8 blocks, d = b - a

// total = sum |d|; largest = max |d|; count = samples with |d| >= threshold (0..255);
// quarters = sum of d over each 4x4 quarter (TL, TR, BL, BR); returns and stores the
// magnitude of the quarters' sum.
using krv_bg_block_diff_fn = uint32_t (*)(uint32_t* total, uint32_t* magnitude, uint32_t* largest, uint32_t* count,
                                          int32_t* quarters, const uint8_t* a, const uint8_t* b, int32_t stride,
                                          uint32_t threshold);
uint32_t krvBgChromaDiff(uint32_t* total, uint32_t* magnitude, uint32_t* largest, uint32_t* count, int32_t* quarters,
                         const uint8_t* a, const uint8_t* b, int32_t stride, uint32_t threshold);
uint32_t krv_bg_block_diff8x8_sse2(uint32_t* total, uint32_t* magnitude, uint32_t* largest, uint32_t* count,
                                   int32_t* quarters, const uint8_t* a, const uint8_t* b, int32_t stride,
                                   uint32_t threshold);
krv_bg_block_diff_fn krvChooseBgDiffKernel(uint32_t flags);

// ---- evaluation of two luma planes over mb_width x mb_height macroblocks

// *sse = sum of squared differences (wrapping modulo 2^32); returns the macroblocks whose
// mean absolute deviations agree: 205 (DB + 1) < 256 (DA + 1) < 320 (DB + 1). Rows 16-byte
// aligned for the member.
using krv_eval_quality_fn = int32_t (*)(const uint8_t* a, const uint8_t* b, int32_t stride, int32_t mb_width,
                                        int32_t mb_height, uint32_t* sse);
int32_t krvEvalTextureKernel(const uint8_t* a, const uint8_t* b, int32_t stride, int32_t mb_width, int32_t mb_height,
                             uint32_t* sse);
int32_t krv_enc_eval_quality_sse2(const uint8_t* a, const uint8_t* b, int32_t stride, int32_t mb_width,
                                  int32_t mb_height, uint32_t* sse);
krv_eval_quality_fn krvChooseEvalKernel(uint32_t flags);

// ---- adaptive quantisation

// variance[i] = ((squares[i] >> 8) - (sum >> 8)^2) mod 65536, sum = sums[i] (spatial) or the
// 16-bit sum of the four quarter values of entry i (temporal); returns the sum of the
// variances. The members take an even count (the owner adds an odd last one itself).
using krv_aq_variance_fn = uint32_t (*)(const uint16_t* sums, const uint32_t* squares, uint16_t* variance,
                                        int32_t count);
// offset[i] = (thresholds of the eight reached by measure[i]) - 3; returns the offsets' sum.
using krv_aq_offset_one_fn = int32_t (*)(const uint16_t* measure, int8_t* offset, const uint16_t* thresholds,
                                         int32_t count);
// offset[i] = (of the first six thresholds of each measure, those reached) - 6.
using krv_aq_offset_two_fn = int32_t (*)(const uint16_t* first, const uint16_t* second, int8_t* offset,
                                         const uint16_t* first_thresholds, const uint16_t* second_thresholds,
                                         int32_t count);

uint32_t krvAqSpatialVariance(const uint16_t* sums, const uint32_t* squares, uint16_t* variance, int32_t count);
uint32_t krvAqTemporalVariance(const uint16_t* quarter_sums, const uint32_t* squares, uint16_t* variance,
                               int32_t count);
int32_t krvAqClassify1(const uint16_t* measure, int8_t* offset, const uint16_t* thresholds, int32_t count);
int32_t krvAqClassify2(const uint16_t* first, const uint16_t* second, int8_t* offset,
                       const uint16_t* first_thresholds, const uint16_t* second_thresholds, int32_t count);
uint32_t krv_aq_mb_variance_sse2(const uint16_t*, const uint32_t*, uint16_t*, int32_t);
uint32_t krv_aq_mb_variance_sub4_sse2(const uint16_t*, const uint32_t*, uint16_t*, int32_t);
int32_t krv_aq_offset_one_sse41(const uint16_t*, int8_t*, const uint16_t*, int32_t);
int32_t krv_aq_offset_two_sse41(const uint16_t*, const uint16_t*, int8_t*, const uint16_t*, const uint16_t*, int32_t);

struct krvAqKernels {
    krv_aq_variance_fn spatial_variance, temporal_variance;  // SSE2 members with SSE2
    krv_aq_offset_one_fn classify1;                          // SSE4.1 members with SSE4.1
    krv_aq_offset_two_fn classify2;
};
krvAqKernels krvChooseAqKernels(uint32_t flags);

// ---- texture of a 16x16 block

// With m_i the mean (sum >> 4) of each of the sixteen 4x4 blocks: sum of m_i^2 minus
// (sum of m_i)^2 >> 4, in 32-bit integers. The SSE2 member reads rows with aligned loads
// (pix and stride multiples of 16).
using krv_block_variance_fn = uint32_t (*)(const uint8_t* pix, int32_t stride);
uint32_t BlockMeanVariance16x16(const uint8_t* pix, int32_t stride);
uint32_t krv_block_mean_variance16x16_sse2(const uint8_t* pix, int32_t stride);
uint32_t krv_block_mean_variance16x16_avx2(const uint8_t* pix, int32_t stride);
// Portable, SSE2 with bit 0, AVX2 with 0x100.
krv_block_variance_fn krvChooseBlockVarianceKernel(uint32_t flags);

}  // namespace ns_avc
