// The pixel arithmetic of face beautification: scaling by two, the guided recursive smoothing
// of the default mode with its final blend, and the guided-filter, detail and brightening
// kernels of the strength mode.
//
// Planes are a pointer to their first sample and a row stride in elements (bytes for 8-bit
// planes, 16-bit units for Q7 and variance planes, 32- and 64-bit units for the integral
// images); a negative stride runs a kernel bottom-up. Every member of a kernel gives the
// plain member's result exactly, except krv_fb_box_stats, whose plain member truncates where
// the SIMD members round (one apart at most).
#pragma once

#include <cstdint>

#include "codec/vpp/krv_bilinear_kernels.h"

namespace ns_vpp {

// Blend table of the default mode: bases of the classes 0, 1, 2, 2, then their slopes; the
// class of a difference o is min(o, 63) >> 4.
struct krv_fb_blend_table {
    int16_t base[4];
    int16_t slope[4];
};

// The 2:1 average is the scaler's: (a + b + c + d + 2) >> 2 per 2 × 2 block.
using krv_fb_down2_fn = krv_bilinear_fixed_fn;
// w × h source, 2w × 2h output.
using krv_fb_up2_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride, int32_t w,
                               int32_t h);
// w × h source; t8, q1 and q2 get w rows of h samples each, `t_stride` apart.
using krv_fb_transpose_q7_fn = void (*)(const uint8_t* src, int32_t src_stride, uint8_t* t8, uint16_t* q1,
                                        uint16_t* q2, int32_t t_stride, int32_t w, int32_t h);
// Lines 1 … lines − 1 of `values` smoothed in place, each against the line before it.
using krv_fb_sweep_fn = void (*)(const uint8_t* guide, int32_t guide_stride, uint16_t* values,
                                 int32_t values_stride, int32_t width, int32_t lines, int32_t a, int32_t b);
// The same recursion reading `src` and writing `dst` (whose line 0 is src's).
using krv_fb_sweep_to_fn = void (*)(const uint8_t* guide, int32_t guide_stride, const uint16_t* src,
                                    int32_t src_stride, uint16_t* dst, int32_t dst_stride, int32_t width,
                                    int32_t lines, int32_t a, int32_t b);
// dst(i, n) = (f(n, i) + b(n, i) + 1) >> 1 for `lines` lines of `width` units.
using krv_fb_average_transpose_fn = void (*)(const uint16_t* f, const uint16_t* b, int32_t src_stride,
                                             uint16_t* dst, int32_t dst_stride, int32_t lines, int32_t width);
// dst = min((f + b + 128) >> 8, 255).
using krv_fb_average_to8_fn = void (*)(const uint16_t* f, const uint16_t* b, int32_t src_stride, uint8_t* dst,
                                       int32_t dst_stride, int32_t w, int32_t h);
// Writes 1 ≤ x ≤ w − 2, 1 ≤ y ≤ h − 2 of `out`.
using krv_fb_blend_sharpen_fn = void (*)(const uint8_t* in, const uint8_t* smooth, uint8_t* out, int32_t in_stride,
                                         int32_t smooth_stride, int32_t out_stride, const krv_fb_blend_table& table,
                                         int32_t w, int32_t h, int32_t k);
// Running sums over rows 0 … h − 1 of src; row −1 of both images must hold zeros.
using krv_fb_integral_fn = void (*)(uint32_t* sum, uint64_t* sum_sq, int32_t stride, const uint8_t* src, int32_t w,
                                    int32_t h, int32_t src_stride);
// Window mean and variance of the (2r + 1)² pixels centred on each of w × h pixels; the
// integral images must cover the window (with their zero row and column before it).
using krv_fb_box_stats_fn = void (*)(uint8_t* mean, int32_t mean_stride, int16_t* var, int32_t var_stride,
                                     const uint32_t* sum, const uint64_t* sum_sq, int32_t stride, int32_t w,
                                     int32_t h, int32_t r);
using krv_fb_guided_coefs_fn = void (*)(uint8_t* A, uint8_t* B, int32_t stride, const uint8_t* mean,
                                        int32_t mean_stride, const int16_t* var, int32_t var_stride, int32_t w,
                                        int32_t h, const float* eps, const float* gain);
using krv_fb_apply_linear_fn = void (*)(uint8_t* out, int32_t w, int32_t h, int32_t out_stride, const uint8_t* I,
                                        int32_t i_stride, const uint8_t* A, const uint8_t* B, int32_t ab_stride);
using krv_fb_detail_map_fn = void (*)(uint8_t* out, int32_t out_stride, int32_t w, int32_t h, const uint8_t* S,
                                      int32_t s_stride, const uint8_t* I, int32_t i_stride, const uint8_t* mean,
                                      int32_t mean_stride, int32_t slope, int32_t offset);
using krv_fb_brighten_fn = void (*)(uint8_t* out, int32_t w, int32_t h, int32_t out_stride, const uint8_t* I,
                                    int32_t i_stride, const uint8_t* D, int32_t d_stride, int32_t k64);

#define KRV_FB_UP2(suffix)                                                                                        \
    void krv_fb_up2##suffix(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride, int32_t w,  \
                            int32_t h);
#define KRV_FB_SMOOTHING(suffix)                                                                                  \
    void krv_fb_transpose_q7##suffix(const uint8_t* src, int32_t src_stride, uint8_t* t8, uint16_t* q1,           \
                                     uint16_t* q2, int32_t t_stride, int32_t w, int32_t h);                       \
    void krv_fb_recursive_sweep##suffix(const uint8_t* guide, int32_t guide_stride, uint16_t* values,             \
                                        int32_t values_stride, int32_t width, int32_t lines, int32_t a,           \
                                        int32_t b);                                                               \
    void krv_fb_recursive_sweep_to##suffix(const uint8_t* guide, int32_t guide_stride, const uint16_t* src,       \
                                           int32_t src_stride, uint16_t* dst, int32_t dst_stride, int32_t width,  \
                                           int32_t lines, int32_t a, int32_t b);                                  \
    void krv_fb_average_transpose##suffix(const uint16_t* f, const uint16_t* b, int32_t src_stride,               \
                                          uint16_t* dst, int32_t dst_stride, int32_t lines, int32_t width);       \
    void krv_fb_average_to8##suffix(const uint16_t* f, const uint16_t* b, int32_t src_stride, uint8_t* dst,       \
                                    int32_t dst_stride, int32_t w, int32_t h);                                    \
    void krv_fb_blend_sharpen##suffix(const uint8_t* in, const uint8_t* smooth, uint8_t* out, int32_t in_stride,  \
                                      int32_t smooth_stride, int32_t out_stride, const krv_fb_blend_table& table, \
                                      int32_t w, int32_t h, int32_t k);
#define KRV_FB_STRENGTH(suffix)                                                                                   \
    void krv_fb_integral##suffix(uint32_t* sum, uint64_t* sum_sq, int32_t stride, const uint8_t* src, int32_t w,  \
                                 int32_t h, int32_t src_stride);                                                  \
    void krv_fb_box_stats##suffix(uint8_t* mean, int32_t mean_stride, int16_t* var, int32_t var_stride,           \
                                  const uint32_t* sum, const uint64_t* sum_sq, int32_t stride, int32_t w,         \
                                  int32_t h, int32_t r);                                                          \
    void krv_fb_guided_coefs##suffix(uint8_t* A, uint8_t* B, int32_t stride, const uint8_t* mean,                 \
                                     int32_t mean_stride, const int16_t* var, int32_t var_stride, int32_t w,      \
                                     int32_t h, const float* eps, const float* gain);                             \
    void krv_fb_apply_linear##suffix(uint8_t* out, int32_t w, int32_t h, int32_t out_stride, const uint8_t* I,    \
                                     int32_t i_stride, const uint8_t* A, const uint8_t* B, int32_t ab_stride);    \
    void krv_fb_detail_map##suffix(uint8_t* out, int32_t out_stride, int32_t w, int32_t h, const uint8_t* S,      \
                                   int32_t s_stride, const uint8_t* I, int32_t i_stride, const uint8_t* mean,     \
                                   int32_t mean_stride, int32_t slope, int32_t offset);                           \
    void krv_fb_brighten##suffix(uint8_t* out, int32_t w, int32_t h, int32_t out_stride, const uint8_t* I,        \
                                 int32_t i_stride, const uint8_t* D, int32_t d_stride, int32_t k64);

// The plain members, then the SIMD ones: up2 and the strength-mode kernels in SSE2, the
// smoothing kernels in SSE4.1, the strength-mode kernels in AVX2.
KRV_FB_UP2()
KRV_FB_SMOOTHING()
KRV_FB_STRENGTH()
KRV_FB_UP2(_sse2)
KRV_FB_STRENGTH(_sse2)
KRV_FB_SMOOTHING(_sse41)
KRV_FB_STRENGTH(_avx2)
#undef KRV_FB_UP2
#undef KRV_FB_SMOOTHING
#undef KRV_FB_STRENGTH

struct krv_fb_kernels {
    krv_fb_down2_fn down2;
    krv_fb_up2_fn up2;
    krv_fb_transpose_q7_fn transpose_q7;
    krv_fb_sweep_fn recursive_sweep;
    krv_fb_sweep_to_fn recursive_sweep_to;
    krv_fb_average_transpose_fn average_transpose;
    krv_fb_average_to8_fn average_to8;
    krv_fb_blend_sharpen_fn blend_sharpen;
    krv_fb_integral_fn integral;
    krv_fb_box_stats_fn box_stats;
    krv_fb_guided_coefs_fn guided_coefs;
    krv_fb_apply_linear_fn apply_linear;
    krv_fb_detail_map_fn detail_map;
    krv_fb_brighten_fn brighten;
};

// Plain members; SSE2 ones with bit 0 (down2, up2 and the six strength-mode kernels); SSE4.1
// ones with bit 3 (the six default-mode smoothing kernels); AVX2 ones with 0x100 (down2 and
// the strength-mode kernels), each over the choice before.
krv_fb_kernels krv_fb_kernels_for(uint32_t cpu_flags);

}  // namespace ns_vpp
