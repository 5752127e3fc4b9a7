// The matting blend: an I420 foreground laid over an I420 background by an 8-bit alpha plane
// (255 foreground). Its portable form lives here; its vector forms join it beside this one.
#pragma once

#include <cstdint>

namespace ns_vpp {

// (alpha, alpha stride, foreground Y, U, V, foreground luma stride, background Y, U, V,
// background luma stride, output Y, U, V, output luma stride, width, height): every luma
// sample (fg·a + bg·(255 − a) + 128) >> 8; every chroma sample the same with a = the rounded
// mean (a1 + a2 + a3 + a4 + 2) >> 2 of its 2 × 2 luma block. Chroma strides are half the
// luma strides; width and height are luma sizes (even). The output may be the foreground.
void krv_mat_blend_i420(const uint8_t* alpha, int32_t as, const uint8_t* fy, const uint8_t* fu, const uint8_t* fv,
                        int32_t fs, const uint8_t* by, const uint8_t* bu, const uint8_t* bv, int32_t bs, uint8_t* oy,
                        uint8_t* ou, uint8_t* ov, int32_t os, int32_t w, int32_t h);

// The same over pictures whose chroma strides are their own: {luma, chroma} strides of the
// alpha (chroma unused), foreground, background and output.
struct krv_mat_strides {
    int32_t alpha, fg, fg_chroma, bg, bg_chroma, out, out_chroma;
};
void krv_mat_blend_i420_strided(const uint8_t* alpha, const uint8_t* fy, const uint8_t* fu, const uint8_t* fv,
                                const uint8_t* by, const uint8_t* bu, const uint8_t* bv, uint8_t* oy, uint8_t* ou,
                                uint8_t* ov, const krv_mat_strides& s, int32_t w, int32_t h);

}  // namespace ns_vpp
