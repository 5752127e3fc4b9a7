// The matting blend: a foreground laid over a background by an 8-bit alpha plane (255
// foreground), every sample (fg·a + bg·(255 − a) + 128) >> 8. Chroma takes the mean alpha of
// its 2 × 2 luma block. The portable forms live in krv_mat_blend.cpp, the SSE2 and AVX2 forms
// of the I420 kernel, written once over the lane types, in krv_mat_blend_simd.cpp.
#pragma once

#include <cstdint>

namespace ns_vpp {

// One sample of the blend.
inline uint8_t krv_mat_mix(int32_t fg, int32_t bg, int32_t a) {
    return uint8_t((fg * a + bg * (255 - a) + 128) >> 8);
}

// The alpha of chroma sample x: the mean of its block's four alphas on the two alpha rows,
// rounded by `round` (2 to the nearest, 0 down).
inline int32_t krv_mat_chroma_alpha(const uint8_t* a0, const uint8_t* a1, int32_t x, int32_t round) {
    return (a0[2 * x] + a0[2 * x + 1] + a1[2 * x] + a1[2 * x + 1] + round) >> 2;
}

// (alpha, alpha stride, foreground Y, U, V, foreground luma stride, background Y, U, V,
// background luma stride, output Y, U, V, output luma stride, width, height): every luma
// sample blended by its alpha; every chroma sample the same with a = the rounded mean
// (a1 + a2 + a3 + a4 + 2) >> 2 of its 2 × 2 luma block. Chroma strides are half the luma
// strides; chroma covers width / 2 × height / 2 samples. The output may be the foreground or
// the background, sample for sample. Nothing outside the width × height rectangle (and its
// chroma) is written.
using krv_mat_blend_i420_fn = void (*)(const uint8_t* alpha, int32_t as, const uint8_t* fy, const uint8_t* fu,
                                       const uint8_t* fv, int32_t fs, const uint8_t* by, const uint8_t* bu,
                                       const uint8_t* bv, int32_t bs, uint8_t* oy, uint8_t* ou, uint8_t* ov,
                                       int32_t os, int32_t w, int32_t h);

void krv_mat_blend_i420(const uint8_t* alpha, int32_t as, const uint8_t* fy, const uint8_t* fu,
                        const uint8_t* fv, int32_t fs, const uint8_t* by, const uint8_t* bu,
                        const uint8_t* bv, int32_t bs, uint8_t* oy, uint8_t* ou, uint8_t* ov, int32_t os,
                        int32_t w, int32_t h);
// 16 pixels a step; the same bytes as the portable form.
void krv_mat_blend_i420_sse2(const uint8_t* alpha, int32_t as, const uint8_t* fy, const uint8_t* fu,
                             const uint8_t* fv, int32_t fs, const uint8_t* by, const uint8_t* bu,
                             const uint8_t* bv, int32_t bs, uint8_t* oy, uint8_t* ou, uint8_t* ov, int32_t os,
                             int32_t w, int32_t h);
// 32 pixels a step. Its chroma alpha is the truncated mean (a1 + a2 + a3 + a4) >> 2, so its
// chroma may be one below the other forms'; its luma is theirs.
void krv_mat_blend_i420_avx2(const uint8_t* alpha, int32_t as, const uint8_t* fy, const uint8_t* fu,
                             const uint8_t* fv, int32_t fs, const uint8_t* by, const uint8_t* bu,
                             const uint8_t* bv, int32_t bs, uint8_t* oy, uint8_t* ou, uint8_t* ov, int32_t os,
                             int32_t w, int32_t h);

// The portable I420 blend over pictures whose chroma strides are their own: {luma, chroma}
// strides of the alpha (chroma unused), foreground, background and output.
struct krv_mat_strides {
    int32_t alpha, fg, fg_chroma, bg, bg_chroma, out, out_chroma;
};
void krv_mat_blend_i420_strided(const uint8_t* alpha, const uint8_t* fy, const uint8_t* fu, const uint8_t* fv,
                                const uint8_t* by, const uint8_t* bu, const uint8_t* bv, uint8_t* oy,
                                uint8_t* ou, uint8_t* ov, const krv_mat_strides& s, int32_t w, int32_t h);

// (alpha, alpha stride, foreground Y, U, V, foreground luma stride, background Y, VU,
// background stride, output Y, VU, output stride, width, height): the I420 blend onto an
// NV21 background, whose chroma is one plane of V, U pairs at the luma stride; the pairs of
// the output keep V first. Foreground chroma strides are half its luma stride.
using krv_mat_blend_nv21_fn = void (*)(const uint8_t* alpha, int32_t as, const uint8_t* fy, const uint8_t* fu,
                                       const uint8_t* fv, int32_t fs, const uint8_t* by, const uint8_t* bvu,
                                       int32_t bs, uint8_t* oy, uint8_t* ovu, int32_t os, int32_t w,
                                       int32_t h);

void krv_mat_blend_nv21(const uint8_t* alpha, int32_t as, const uint8_t* fy, const uint8_t* fu,
                        const uint8_t* fv, int32_t fs, const uint8_t* by, const uint8_t* bvu, int32_t bs,
                        uint8_t* oy, uint8_t* ovu, int32_t os, int32_t w, int32_t h);

}  // namespace ns_vpp
