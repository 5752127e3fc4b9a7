// The per-pixel kernels of the special method (green key, masks, erosion tiles, integral
// rows) and of its block-map colour-key helper (deviations from the key, block statistics,
// the linear alpha model, 3 × 3 erosion and mean, highlight boost). Each family has a plain
// member that defines its results and SSE2 / AVX2 members that give the same values for
// every size: a vector member works on whole groups inside the plane and leaves the last
// columns and an odd last row to the plain rows, so nothing is read or written beyond what
// the plain member reads and writes. Sums are 64-bit: a block's statistics feed sums that
// pass 2^31 for large bright blocks.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_bilinear_2x.h"

namespace ns_vpp {

// (table at entry (1, 1), its stride in entries, source, stride, width, height): T(y + 1, x
// + 1) = T(y, x + 1) + the running sum of source row y up to x. Row 0 and column 0 are the
// caller's (zero for a summed-area table). Returns the width.
using krv_sm_integral_fn = int32_t (*)(int32_t* table, int32_t ts, const uint8_t* src, int32_t ss, int32_t w,
                                       int32_t h);
// (target, stride, mask, stride, width, height): target 0 where the mask is 255.
using krv_sm_clear_fn = void (*)(uint8_t* dst, int32_t ds, const uint8_t* mask, int32_t ms, int32_t w,
                                 int32_t h);
// (half-size mask, stride, Y, U, V, luma stride, luma width, luma height): per 2 × 2 luma
// block 0 where the chroma is green (u + v < 78, or u, v and the block's darkest luma all
// below 78), else 255. Chroma rows are luma stride / 2 apart. Returns width / 2.
using krv_sm_green_key_fn = int32_t (*)(uint8_t* mask, int32_t ms, const uint8_t* y, const uint8_t* u,
                                        const uint8_t* v, int32_t ys, int32_t w, int32_t h);
// (target, stride, source, stride): one 32 × 16 tile of the minimum over the (2r + 1)²
// window; reads r samples around the tile.
using krv_sm_erode_tile_fn = void (*)(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss);
// (source, stride, width, height): Σ s (block sum) or Σ s² (sum of squares).
using krv_block_sum_fn = int64_t (*)(const uint8_t* src, int32_t ss, int32_t w, int32_t h);
// (plane, stride, width, height), in place: v ∓ (max(v, 128) − 128)² >> 9, kept in 0..255.
using krv_highlights_fn = void (*)(uint8_t* p, int32_t ps, int32_t w, int32_t h);
// (deviations, stride in entries, source, stride, key, width, height): D = |s − key|;
// returns Σ D.
using krv_bm_key_deviation_fn = int64_t (*)(int16_t* dev, int32_t ds, const uint8_t* src, int32_t ss,
                                            int32_t key, int32_t w, int32_t h);
// (matte, stride, Y, stride, U, stride, V, stride, model cY cU cV c0, width, height): a =
// trunc(((Y·cY + U·cU) + V·cV) + c0) in single precision, 0 below 8 (and for NaN), 255
// from 256 up; returns Σ a.
using krv_bm_model_apply_fn = int64_t (*)(uint8_t* matte, int32_t ms, const uint8_t* y, int32_t ys,
                                          const uint8_t* u, int32_t us, const uint8_t* v, int32_t vs,
                                          const float* model, int32_t w, int32_t h);
// (source 1, stride, source 2, stride, width, height): Σ s1 · s2.
using krv_bm_sum_products_fn = int64_t (*)(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs,
                                           int32_t w, int32_t h);
// (target, stride, source, stride, width, height): the 3 × 3 minimum (erosion) or the mean
// (28·d + d / 2) >> 8 of the 3 × 3 sum d; the source is read one sample around the block.
using krv_bm_filter3_fn = void (*)(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w,
                                   int32_t h);

// The special method's slots.
struct krv_sm_kernels {
    krv_sm_integral_fn integral;
    krv_upsample_2x_fn upsample;
    krv_sm_clear_fn clear_where_full;
    krv_sm_green_key_fn green_key;
    krv_sm_erode_tile_fn erode[4];  // by radius 1..3; entry 0 is null
    krv_block_sum_fn block_sum;
    krv_highlights_fn darken;
};

// The block-map helper's slots.
using krv_down2_fn = void (*)(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t w, int32_t h);
struct krv_bm_kernels {
    krv_down2_fn reduce;
    krv_upsample_2x_fn upsample;
    krv_block_sum_fn block_sum;
    krv_bm_key_deviation_fn key_deviation;
    krv_bm_model_apply_fn model_apply;
    krv_block_sum_fn sum_squares;
    krv_bm_sum_products_fn sum_products;
    krv_bm_filter3_fn erode3;
    krv_bm_filter3_fn mean3;
    krv_highlights_fn boost;
};

// Members for a CPU-flag word: the plain ones, every SSE2 member with bit 0, then every
// AVX2 member with 0x100.
krv_sm_kernels krv_sm_kernels_for(uint32_t cpu_flags);
krv_bm_kernels krv_bm_kernels_for(uint32_t cpu_flags);

// Plain members.
int32_t krv_sm_integral_rows(int32_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void krv_sm_clear_where_full(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
int32_t krv_sm_green_key(uint8_t*, int32_t, const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t,
                         int32_t);
template <int R>
void krv_sm_erode_tile(uint8_t*, int32_t, const uint8_t*, int32_t);
int64_t krv_block_sum(const uint8_t*, int32_t, int32_t, int32_t);
void krv_sm_darken_highlights(uint8_t*, int32_t, int32_t, int32_t);
void krv_bm_boost_highlights(uint8_t*, int32_t, int32_t, int32_t);
int64_t krv_bm_key_deviation(int16_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t, int32_t);
int64_t krv_bm_model_apply(uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t,
                           const uint8_t*, int32_t, const float*, int32_t, int32_t);
int64_t krv_bm_sum_squares(const uint8_t*, int32_t, int32_t, int32_t);
int64_t krv_bm_sum_products(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void krv_bm_erode3(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void krv_bm_mean3(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);

// The single-sample forms the vector members' tails share.
inline uint8_t krv_sm_green_sample(int32_t y_min, int32_t u, int32_t v) {
    return (u + v < 78 || (u < 78 && v < 78 && y_min < 78)) ? 0 : 255;
}
inline uint8_t krv_bm_model_value(float a) {
    if (!(a >= 8.0f)) return 0;  // NaN too
    if (a >= 256.0f) return 255;
    return uint8_t(int32_t(a));
}

// SIMD members (x86-64).
int32_t krv_sm_integral_rows_sse2(int32_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void krv_sm_clear_where_full_sse2(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
int64_t krv_block_sum_sse2(const uint8_t*, int32_t, int32_t, int32_t);
#define KRV_SM_LEVEL_MEMBERS(level)                                                                          \
    int32_t krv_sm_green_key_##level(uint8_t*, int32_t, const uint8_t*, const uint8_t*, const uint8_t*,      \
                                     int32_t, int32_t, int32_t);                                             \
    template <int R>                                                                                         \
    void krv_sm_erode_tile_##level(uint8_t*, int32_t, const uint8_t*, int32_t);                              \
    void krv_sm_darken_highlights_##level(uint8_t*, int32_t, int32_t, int32_t);                              \
    void krv_bm_boost_highlights_##level(uint8_t*, int32_t, int32_t, int32_t);                               \
    int64_t krv_bm_key_deviation_##level(int16_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t,       \
                                         int32_t);                                                           \
    int64_t krv_bm_model_apply_##level(uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t,  \
                                       const uint8_t*, int32_t, const float*, int32_t, int32_t);             \
    int64_t krv_bm_sum_squares_##level(const uint8_t*, int32_t, int32_t, int32_t);                           \
    int64_t krv_bm_sum_products_##level(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t); \
    void krv_bm_erode3_##level(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);                \
    void krv_bm_mean3_##level(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t)
KRV_SM_LEVEL_MEMBERS(sse2);
KRV_SM_LEVEL_MEMBERS(avx2);
#undef KRV_SM_LEVEL_MEMBERS

}  // namespace ns_vpp
