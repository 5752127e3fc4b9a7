// The temporal denoiser's kernels: block differences for its noise statistics, the 5 × 5
// box filter that smooths the history for the similarity test, and the blend of the current
// picture with up to four earlier ones. All arithmetic is integer, and every member of a
// family gives the plain member's bytes.
#pragma once

#include <cstdint>

namespace ns_vpp {

// (current, current stride, reference, reference stride): the sum of absolute differences
// of a 16 × 16 block >> 4, of an 8 × 8 block >> 2: 16 times the mean difference, truncated.
using krv_tdn_sad_fn = int32_t (*)(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref, int32_t ref_stride);

// (source, destination, column-sum row, width, rows, stride): the 5 × 5 box mean
// (sum · 2621) >> 16 of rows × width samples; source and destination share the stride.
// The source must be readable two rows above and below the area and two columns left of
// it; right of it the plain member reads two columns, the SIMD members up to 14. The
// column-sum row holds at least width + 16 values.
using krv_tdn_box_fn = void (*)(const uint8_t* src, uint8_t* dst, int16_t* column_sums, int32_t width, int32_t rows,
                                int32_t stride);

// The planes one blend reads and writes. cur_* and smooth_* hold five plane pointers:
// index 0 the current picture, index k the picture k steps back, all at the first row of the
// area with the luma stride and the chroma stride. The threshold maps hold one byte per
// 16 × 16 luma block, at the area's first block row.
struct krv_tdn_blend_planes {
    const uint8_t* cur_y[5];
    const uint8_t* cur_u[5];
    const uint8_t* cur_v[5];
    const uint8_t* smooth_y[5];
    const uint8_t* smooth_u[5];
    const uint8_t* smooth_v[5];
    int32_t luma_stride, chroma_stride;
    const uint8_t* map_y;
    const uint8_t* map_u;
    const uint8_t* map_v;
    int32_t map_stride;
    uint8_t* out_y;
    uint8_t* out_u;
    uint8_t* out_v;
    int32_t out_y_stride, out_u_stride, out_v_stride;
};

// (planes, width, rows, reciprocal table): every 2 × 2 luma group with its U and V sample
// becomes the weighted mean of the current picture (weight 4) and each earlier picture k
// (weight 5 − k) whose smoothed samples all lie within the block's thresholds of the
// current smoothed ones: ((sum + weights / 2) · table[weights]) >> 16. Width and rows are
// even luma counts; the SIMD members take 8 or 16 luma columns a step and finish the rest
// with the plain formula, so that the whole width is written.
using krv_tdn_blend_fn = void (*)(const krv_tdn_blend_planes& planes, int32_t width, int32_t rows,
                                  const int32_t* reciprocals);

// floor(65536 / w) for the weight sums w = 4..14 (0 below).
extern const int32_t kKrvTdnReciprocals[15];

int32_t krv_tdn_sad16x16(const uint8_t*, int32_t, const uint8_t*, int32_t);
int32_t krv_tdn_sad16x16_sse2(const uint8_t*, int32_t, const uint8_t*, int32_t);
int32_t krv_tdn_sad8x8(const uint8_t*, int32_t, const uint8_t*, int32_t);
int32_t krv_tdn_sad8x8_sse2(const uint8_t*, int32_t, const uint8_t*, int32_t);

void krv_tdn_box5x5(const uint8_t*, uint8_t*, int16_t*, int32_t, int32_t, int32_t);
void krv_tdn_box5x5_sse2(const uint8_t*, uint8_t*, int16_t*, int32_t, int32_t, int32_t);
void krv_tdn_box5x5_avx2(const uint8_t*, uint8_t*, int16_t*, int32_t, int32_t, int32_t);

void krv_tdn_blend(const krv_tdn_blend_planes&, int32_t, int32_t, const int32_t*);
void krv_tdn_blend_sse2(const krv_tdn_blend_planes&, int32_t, int32_t, const int32_t*);
void krv_tdn_blend_avx2(const krv_tdn_blend_planes&, int32_t, int32_t, const int32_t*);

// The plain blend of the chroma columns first..end (luma columns 2·first..2·end) of one pair
// of luma rows at luma row 2·pair; the SIMD members finish their rows with it.
void krv_tdn_blend_columns(const krv_tdn_blend_planes& planes, int32_t pair, int32_t first, int32_t end,
                           const int32_t* reciprocals);

// The denoiser's four kernel slots.
struct krv_tdn_kernels {
    krv_tdn_sad_fn sad16x16;
    krv_tdn_sad_fn sad8x8;
    krv_tdn_box_fn box5x5;
    krv_tdn_blend_fn blend;
};

// Plain members; SSE2 with bit 0 of the CPU-flag word; the AVX2 box filter and blend with
// bit 0x100.
krv_tdn_kernels krv_tdn_select_kernels(uint32_t cpu_flags);

}  // namespace ns_vpp
