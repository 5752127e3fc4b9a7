// The pixel arithmetic of the bilinear scaler: three general kernels (one per plane class),
// the NV12-to-3072 packing kernel and seven fixed-ratio reductions. Every family has a plain
// member and SIMD members that give its bytes exactly; the owner picks one member per family
// from the CPU-flag word when it is built (krv_bilinear_kernels_for).
//
// General kernels sample the source at fixed-point positions: output sample (i, j) reads the
// 2 × 2 footprint at column (x_frac + i × x_step) >> x_bits and row (y_frac + j × y_step) >>
// y_bits of the source pointer, with the fractions as weights. The footprint never leaves the
// columns and rows the bounds admit: a position outside them takes the nearest edge sample,
// so scaling a region at the edge of its plane reads nothing beyond the plane.
#pragma once

#include <cstdint>

namespace ns_vpp {

// The source columns and rows a general kernel may read, counted from its source pointer in
// samples (pixels for 32-bit planes, U,V pairs for NV12 chroma); min ≤ max.
struct krv_bilinear_bounds {
    int32_t x_min;
    int32_t x_max;
    int32_t y_min;
    int32_t y_max;
};

using krv_bilinear_general_fn = void (*)(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                         int32_t dst_stride, int32_t width, int32_t rows, int32_t x_frac,
                                         int32_t y_frac, int32_t x_step, int32_t y_step,
                                         const krv_bilinear_bounds& bounds);
// The general interface with the scaled luma of the output region, one byte per output
// pixel, rows one after another.
using krv_bilinear_pack_fn = void (*)(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                      int32_t dst_stride, int32_t width, int32_t rows, int32_t x_frac,
                                      int32_t y_frac, int32_t x_step, int32_t y_step,
                                      const krv_bilinear_bounds& bounds, const uint8_t* luma);
// Each n × n source block gives one m × m output block; 0 blocks write nothing.
using krv_bilinear_fixed_fn = void (*)(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                       int32_t dst_stride, int32_t blocks_x, int32_t blocks_y);

// ---- plain members

// Class 0: 16 fraction bits across, 15 down.
void krv_bilinear_scale_luma(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                             int32_t width, int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step,
                             int32_t y_step, const krv_bilinear_bounds& bounds);
// Class 1: 15 and 15, full-precision products.
void krv_bilinear_scale_chroma(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                               int32_t width, int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step,
                               int32_t y_step, const krv_bilinear_bounds& bounds);
// Class 2: 32-bit pixels, each byte on its own, across first, then down.
void krv_bilinear_scale_rgb32(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                              int32_t width, int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step,
                              int32_t y_step, const krv_bilinear_bounds& bounds);
// U,V pairs interpolated as class 2 bytes, written as 0, Y, U, V.
void krv_bilinear_pack_nv12(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                            int32_t width, int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step,
                            int32_t y_step, const krv_bilinear_bounds& bounds, const uint8_t* luma);

void krv_bilinear_down2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                        int32_t blocks_x, int32_t blocks_y);
void krv_bilinear_down3(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                        int32_t blocks_x, int32_t blocks_y);
void krv_bilinear_down4(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                        int32_t blocks_x, int32_t blocks_y);
void krv_bilinear_down5(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                        int32_t blocks_x, int32_t blocks_y);
void krv_bilinear_down8(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                        int32_t blocks_x, int32_t blocks_y);
void krv_bilinear_down4to3(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                           int32_t blocks_x, int32_t blocks_y);
void krv_bilinear_down3to2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                           int32_t blocks_x, int32_t blocks_y);

// ---- SIMD members (x86-64; the same bytes as the plain members)

void krv_bilinear_scale_luma_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                  int32_t width, int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step,
                                  int32_t y_step, const krv_bilinear_bounds& bounds);
void krv_bilinear_scale_chroma_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                    int32_t width, int32_t rows, int32_t x_frac, int32_t y_frac,
                                    int32_t x_step, int32_t y_step, const krv_bilinear_bounds& bounds);
void krv_bilinear_scale_rgb32_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t rows, int32_t x_frac, int32_t y_frac,
                                   int32_t x_step, int32_t y_step, const krv_bilinear_bounds& bounds);
void krv_bilinear_pack_nv12_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                 int32_t width, int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step,
                                 int32_t y_step, const krv_bilinear_bounds& bounds, const uint8_t* luma);

// 16 samples per 256-bit step: each 8-sample half's footprints picked out of 16 source bytes.
void krv_bilinear_scale_luma_avx2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                  int32_t width, int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step,
                                  int32_t y_step, const krv_bilinear_bounds& bounds);
void krv_bilinear_scale_chroma_avx2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                    int32_t width, int32_t rows, int32_t x_frac, int32_t y_frac,
                                    int32_t x_step, int32_t y_step, const krv_bilinear_bounds& bounds);

#define KRV_BILINEAR_FIXED_MEMBER(name)                                                                   \
    void name(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride, int32_t blocks_x, \
              int32_t blocks_y)
KRV_BILINEAR_FIXED_MEMBER(krv_bilinear_down2_sse2);
KRV_BILINEAR_FIXED_MEMBER(krv_bilinear_down3_sse2);
KRV_BILINEAR_FIXED_MEMBER(krv_bilinear_down4_sse2);
KRV_BILINEAR_FIXED_MEMBER(krv_bilinear_down5_sse2);
KRV_BILINEAR_FIXED_MEMBER(krv_bilinear_down8_sse2);
KRV_BILINEAR_FIXED_MEMBER(krv_bilinear_down4to3_sse2);
KRV_BILINEAR_FIXED_MEMBER(krv_bilinear_down3to2_sse2);
KRV_BILINEAR_FIXED_MEMBER(krv_bilinear_down2_avx2);
KRV_BILINEAR_FIXED_MEMBER(krv_bilinear_down3_avx2);
KRV_BILINEAR_FIXED_MEMBER(krv_bilinear_down4_avx2);
KRV_BILINEAR_FIXED_MEMBER(krv_bilinear_down5_avx2);
KRV_BILINEAR_FIXED_MEMBER(krv_bilinear_down8_avx2);
KRV_BILINEAR_FIXED_MEMBER(krv_bilinear_down4to3_avx2);
KRV_BILINEAR_FIXED_MEMBER(krv_bilinear_down3to2_avx2);
#undef KRV_BILINEAR_FIXED_MEMBER

// ---- the scaler's kernel table

// Fixed ratios in the order the scaler tries them: 3:1, 4:1, 2:1, 4:3, 3:2, 8:1, 5:1.
inline constexpr int kKrvFixedRatios = 7;

struct krv_bilinear_kernels {
    krv_bilinear_general_fn general[3];  // plane classes 0, 1, 2
    krv_bilinear_fixed_fn fixed[kKrvFixedRatios];
    krv_bilinear_pack_fn pack;
};

// Plain members, then the SSE2 members with bit 0 of the flag word, then the AVX2 members
// (fixed ratios, luma and chroma) with bit 8 (0x100).
krv_bilinear_kernels krv_bilinear_kernels_for(uint32_t cpu_flags);

}  // namespace ns_vpp
