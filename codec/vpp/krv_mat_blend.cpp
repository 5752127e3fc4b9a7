/*
 * Blends a foreground over a background one sample at a time by an alpha plane, in plain C++. Each
 * picture is done luma first, then chroma, where one averaged alpha serves the U and the V sample
 * of a 2 × 2 block. The I420 entry point only derives chroma strides and forwards to the strided
 * form; the NV21 one has its own loops because its background and output chroma are interleaved.
 * Nothing is kept between calls.
 */
#include "codec/vpp/krv_mat_blend.h"

namespace ns_vpp {

void krv_mat_blend_i420(const uint8_t* alpha, int32_t as, const uint8_t* fy, const uint8_t* fu,
                        const uint8_t* fv, int32_t fs, const uint8_t* by, const uint8_t* bu,
                        const uint8_t* bv, int32_t bs, uint8_t* oy, uint8_t* ou, uint8_t* ov, int32_t os,
                        int32_t w, int32_t h) {
    // The halves are integer divisions: a luma stride of 641 puts chroma rows 320 bytes apart.
    // Planes spaced otherwise need the strided form.
    krv_mat_blend_i420_strided(alpha, fy, fu, fv, by, bu, bv, oy, ou, ov,
                               {as, fs, fs / 2, bs, bs / 2, os, os / 2}, w, h);
}

void krv_mat_blend_i420_strided(const uint8_t* alpha, const uint8_t* fy, const uint8_t* fu, const uint8_t* fv,
                                const uint8_t* by, const uint8_t* bu, const uint8_t* bv, uint8_t* oy,
                                uint8_t* ou, uint8_t* ov, const krv_mat_strides& s, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* a = alpha + int64_t(y) * s.alpha;
        const uint8_t* f = fy + int64_t(y) * s.fg;
        const uint8_t* b = by + int64_t(y) * s.bg;
        uint8_t* o = oy + int64_t(y) * s.out;
        for (int32_t x = 0; x < w; ++x)
            o[x] = krv_mat_mix(f[x], b[x], a[x]);
    }
    // Halving rounds down, so a 5 × 5 picture gets 2 × 2 chroma samples and reads alpha rows 0 to
    // 3; a1 stays inside the plane when h is odd.
    for (int32_t y = 0; y < h / 2; ++y) {
        const uint8_t* a0 = alpha + int64_t(2 * y) * s.alpha;
        const uint8_t* a1 = a0 + s.alpha;
        const int64_t f = int64_t(y) * s.fg_chroma, b = int64_t(y) * s.bg_chroma,
                      o = int64_t(y) * s.out_chroma;
        for (int32_t x = 0; x < w / 2; ++x) {
            // Alphas 255, 255, 0 and 0 give (510 + 2) >> 2 = 128.
            const int32_t a = krv_mat_chroma_alpha(a0, a1, x, 2);
            ou[o + x] = krv_mat_mix(fu[f + x], bu[b + x], a);
            ov[o + x] = krv_mat_mix(fv[f + x], bv[b + x], a);
        }
    }
}

void krv_mat_blend_nv21(const uint8_t* alpha, int32_t as, const uint8_t* fy, const uint8_t* fu,
                        const uint8_t* fv, int32_t fs, const uint8_t* by, const uint8_t* bvu, int32_t bs,
                        uint8_t* oy, uint8_t* ovu, int32_t os, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* a = alpha + int64_t(y) * as;
        const uint8_t* f = fy + int64_t(y) * fs;
        const uint8_t* b = by + int64_t(y) * bs;
        uint8_t* o = oy + int64_t(y) * os;
        for (int32_t x = 0; x < w; ++x)
            o[x] = krv_mat_mix(f[x], b[x], a[x]);
    }
    // Only the foreground chroma is planar at half stride; background and output rows of w / 2
    // pairs take w bytes and advance by the full stride.
    const int32_t fcs = fs / 2;
    for (int32_t y = 0; y < h / 2; ++y) {
        const uint8_t* a0 = alpha + int64_t(2 * y) * as;
        const uint8_t* a1 = a0 + as;
        const uint8_t* u = fu + int64_t(y) * fcs;
        const uint8_t* v = fv + int64_t(y) * fcs;
        const uint8_t* b = bvu + int64_t(y) * bs;
        uint8_t* o = ovu + int64_t(y) * os;
        for (int32_t x = 0; x < w / 2; ++x) {
            const int32_t a = krv_mat_chroma_alpha(a0, a1, x, 2);
            // Byte 2x of the background pair is V and byte 2x + 1 is U, so each planar sample must
            // meet its own kind.
            const uint8_t vv = krv_mat_mix(v[x], b[2 * x], a);
            const uint8_t uu = krv_mat_mix(u[x], b[2 * x + 1], a);
            o[2 * x] = vv;
            o[2 * x + 1] = uu;
        }
    }
}

}  // namespace ns_vpp
