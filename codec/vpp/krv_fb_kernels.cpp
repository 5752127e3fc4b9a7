// The plain members of the face beautification kernels and the table that picks a member per
// kernel (krv_fb_kernels_simd.cpp holds the SIMD members).
#include "codec/vpp/krv_fb_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_fb_scalar.h"

namespace ns_vpp {

// Plain pixel loops for two ways of smoothing an image, and the table that picks between them and
// their SIMD counterparts. In the first, pixels are widened and transposed, swept line by line
// against a guide, averaged over two results and blended with the input. In the second, integral
// images give a window mean and variance, these give the coefficients A and B of a linear filter,
// and a detail map holds a weighted difference from the input that brightening adds back. The
// kernels keep no state between calls; the caller owns the planes and runs the steps in order.
void krv_fb_up2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w, int32_t h) {
    krv_fb_up2_edge_row(dst, src, w);
    krv_fb_up2_edge_row(dst + int64_t(2 * h - 1) * ds, src + int64_t(h - 1) * ss, w);
    // Each pair of neighbouring source rows yields the two output rows between them, the pair
    // being swapped for the second. With h = 3 the edge calls write rows 0 and 5, and the loop
    // writes 1, 2 and then 3, 4.
    for (int32_t r = 0; r + 1 < h; ++r) {
        const uint8_t* s0 = src + int64_t(r) * ss;
        krv_fb_up2_pair(dst + int64_t(2 * r + 1) * ds, s0, s0 + ss, 0, w);
        krv_fb_up2_pair(dst + int64_t(2 * r + 2) * ds, s0 + ss, s0, 0, w);
    }
}

void krv_fb_transpose_q7(const uint8_t* src, int32_t ss, uint8_t* t8, uint16_t* q1, uint16_t* q2, int32_t ts, int32_t w,
                         int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t v = src[int64_t(y) * ss + x];
            const int64_t at = int64_t(x) * ts + y;
            t8[at] = v;
            // Seven fraction bits take 255 to 32640, which still fits in 15 bits. The two copies
            // are equal, so one can be smoothed in place without disturbing the other.
            q1[at] = q2[at] = uint16_t(v << 7);
        }
}

void krv_fb_recursive_sweep(const uint8_t* guide, int32_t gs, uint16_t* values, int32_t vs, int32_t width,
                            int32_t lines, int32_t a, int32_t b) {
    for (int32_t n = 1; n < lines; ++n) {
        const uint8_t* g = guide + int64_t(n) * gs;
        uint16_t* v = values + int64_t(n) * vs;
        for (int32_t i = 0; i < width; ++i) v[i] = krv_fb_sweep_step(g[i], g[i - gs], v[i], v[i - vs], a, b);
    }
}

void krv_fb_recursive_sweep_to(const uint8_t* guide, int32_t gs, const uint16_t* src, int32_t ss, uint16_t* dst,
                               int32_t ds, int32_t width, int32_t lines, int32_t a, int32_t b) {
    std::copy(src, src + width, dst);
    for (int32_t n = 1; n < lines; ++n) {
        const uint8_t* g = guide + int64_t(n) * gs;
        const uint16_t* s = src + int64_t(n) * ss;
        uint16_t* d = dst + int64_t(n) * ds;
        for (int32_t i = 0; i < width; ++i) d[i] = krv_fb_sweep_step(g[i], g[i - gs], s[i], d[i - ds], a, b);
    }
}

void krv_fb_average_transpose(const uint16_t* f, const uint16_t* b, int32_t ss, uint16_t* dst, int32_t ds,
                              int32_t lines, int32_t width) {
    for (int32_t n = 0; n < lines; ++n)
        for (int32_t i = 0; i < width; ++i) {
            const int64_t at = int64_t(n) * ss + i;
            // The sum is formed in int and cannot overflow; 100 and 101 average to 101. Line n
            // becomes column n, so a following sweep over lines runs along the image's other axis.
            dst[int64_t(i) * ds + n] = uint16_t((f[at] + b[at] + 1) >> 1);
        }
}

void krv_fb_average_to8(const uint16_t* f, const uint16_t* b, int32_t ss, uint8_t* dst, int32_t ds, int32_t w,
                        int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int64_t at = int64_t(y) * ss + x;
            // Adding two values with seven fraction bits gives eight, so one shift both averages
            // and converts: 32640 + 32640 + 128 = 65408 gives 255. Sums from 65408 up would reach
            // 256, hence the limit.
            dst[int64_t(y) * ds + x] = uint8_t(std::min((f[at] + b[at] + 128) >> 8, 255));
        }
}

void krv_fb_blend_sharpen(const uint8_t* in, const uint8_t* smooth, uint8_t* out, int32_t is, int32_t ss,
                          int32_t os, const krv_fb_blend_table& table, int32_t w, int32_t h, int32_t k) {
    // A pixel needs all four direct neighbours, so the outermost rows and columns of out are left
    // for the caller to fill. A plane under three pixels wide or high gets nothing written.
    for (int32_t y = 1; y + 1 < h; ++y) {
        const uint8_t* c = in + int64_t(y) * is;
        const uint8_t* s = smooth + int64_t(y) * ss;
        uint8_t* o = out + int64_t(y) * os;
        for (int32_t x = 1; x + 1 < w; ++x)
            o[x] = krv_fb_blend_pixel(c[x], s[x], c[x - is], c[x + is], c[x - 1], c[x + 1], table, k);
    }
}

// Rows must go top-down, as each builds on the one above. Squares need the 64-bit image: a white
// pixel adds 65025, so about 66,000 of them would already overflow 32 bits.
void krv_fb_integral(uint32_t* sum, uint64_t* sum_sq, int32_t stride, const uint8_t* src, int32_t w, int32_t h,
                     int32_t ss) {
    for (int32_t y = 0; y < h; ++y)
        krv_fb_integral_row(sum + int64_t(y) * stride, sum_sq + int64_t(y) * stride, stride, src + int64_t(y) * ss, 0,
                            w, 0, 0);
}

void krv_fb_box_stats(uint8_t* mean, int32_t ms, int16_t* var, int32_t vs, const uint32_t* sum,
                      const uint64_t* sum_sq, int32_t stride, int32_t w, int32_t h, int32_t r) {
    const krv_fb_window window(stride, r);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int64_t at = int64_t(y) * stride + x;
            float m, v;
            window.stats(sum + at, sum_sq + at, &m, &v);
            mean[int64_t(y) * ms + x] = uint8_t(int32_t(m));
            // The variance of 8-bit samples peaks near 127.5², about 16256, so it fits in 16
            // signed bits.
            var[int64_t(y) * vs + x] = int16_t(int32_t(v));
        }
}

void krv_fb_guided_coefs(uint8_t* A, uint8_t* B, int32_t stride, const uint8_t* mean, int32_t ms, const int16_t* var,
                         int32_t vs, int32_t w, int32_t h, const float* eps, const float* gain) {
    // The floor on eps keeps a flat window, where v is 0, from dividing 0 by 0. The gain is scaled
    // by 256 so that A comes out as a fraction of 256.
    const float e = std::max(*eps, 1e-6f), g = *gain * 256.0f;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const float v = var[int64_t(y) * vs + x];
            // For v = 300, eps = 100 and gain 1 this is 192. With a mean of 100, B is then 100 ·
            // 64 >> 8 = 25. A flat window gives A = 0 and B = mean.
            float af = v * g / (v + e);
            const int32_t a = int32_t(std::floor(af));
            // Reached with a gain above 1, or when eps is too small to change v in float. Without
            // it 256 - af could turn negative and B would wrap in the cast to 8 bits.
            if (a >= 256) af = 255.0f;
            A[int64_t(y) * stride + x] = uint8_t(std::min(a, 255));
            B[int64_t(y) * stride + x] = uint8_t(int32_t(std::floor(mean[int64_t(y) * ms + x] * (256.0f - af))) >> 8);
        }
}

void krv_fb_apply_linear(uint8_t* out, int32_t w, int32_t h, int32_t os, const uint8_t* I, int32_t is,
                         const uint8_t* A, const uint8_t* B, int32_t abs_) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int64_t ab = int64_t(y) * abs_ + x;
            // With A = 192 and B = 25, an input of 100 gives 25 + 75 = 100, the window mean it
            // started from. A = 200, B = 100 and input 255 would give 299, so the sum is limited.
            out[int64_t(y) * os + x] = uint8_t(std::min(B[ab] + ((A[ab] * I[int64_t(y) * is + x] + 128) >> 8), 255));
        }
}

void krv_fb_detail_map(uint8_t* out, int32_t os, int32_t w, int32_t h, const uint8_t* S, int32_t ss,
                       const uint8_t* I, int32_t is, const uint8_t* mean, int32_t ms, int32_t slope, int32_t offset) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t i = I[int64_t(y) * is + x];
            // The weight grows with the pixel's distance from its window mean, and 256 stands for
            // the full difference. Offset 64, slope 4, mean 110 and pixel 100 give 104.
            const int32_t weight = std::clamp(offset + slope * std::abs(mean[int64_t(y) * ms + x] - i), 0, 256);
            // Stored around 128 so that both signs fit in a byte: weight 104 and S 20 above the
            // pixel give 8 + 128 = 136. The full range runs past a byte at both ends, hence the
            // clamp.
            const int32_t d = ((weight * (S[int64_t(y) * ss + x] - i)) >> 8) + 128;
            out[int64_t(y) * os + x] = uint8_t(std::clamp(d, 0, 255));
        }
}

void krv_fb_brighten(uint8_t* out, int32_t w, int32_t h, int32_t os, const uint8_t* I, int32_t is, const uint8_t* D,
                     int32_t ds, int32_t k64) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Takes the 128 back off the detail map before scaling, so D = 128 means no change.
            // k64 counts in 64ths: 70 with I = 200 and D = 136 gives 70 · 208 = 14560, which
            // becomes 227.
            const int32_t v = k64 * (I[int64_t(y) * is + x] + D[int64_t(y) * ds + x] - 128);
            // 16384 is 256 · 64, the first value whose shifted result would no longer fit in a
            // byte.
            out[int64_t(y) * os + x] = uint8_t(v < 0 ? 0 : v >= 16384 ? 255 : v >> 6);
        }
}

krv_fb_kernels krv_fb_kernels_for(uint32_t cpu_flags) {
    using namespace ns_util::krv_cpu;
    // The initializers follow the field order of krv_fb_kernels. Every entry is filled here, so
    // the table is complete even with no flag set.
    krv_fb_kernels k = {krv_bilinear_down2, krv_fb_up2, krv_fb_transpose_q7, krv_fb_recursive_sweep,
                        krv_fb_recursive_sweep_to, krv_fb_average_transpose, krv_fb_average_to8,
                        krv_fb_blend_sharpen, krv_fb_integral, krv_fb_box_stats, krv_fb_guided_coefs,
                        krv_fb_apply_linear, krv_fb_detail_map, krv_fb_brighten};
#if defined(__x86_64__)
    if (cpu_flags & sse2) {
        k.down2 = krv_bilinear_down2_sse2;
        k.up2 = krv_fb_up2_sse2;
        k.integral = krv_fb_integral_sse2;
        k.box_stats = krv_fb_box_stats_sse2;
        k.guided_coefs = krv_fb_guided_coefs_sse2;
        k.apply_linear = krv_fb_apply_linear_sse2;
        k.detail_map = krv_fb_detail_map_sse2;
        k.brighten = krv_fb_brighten_sse2;
    }
    if (cpu_flags & sse41) {
        k.transpose_q7 = krv_fb_transpose_q7_sse41;
        k.recursive_sweep = krv_fb_recursive_sweep_sse41;
        k.recursive_sweep_to = krv_fb_recursive_sweep_to_sse41;
        k.average_transpose = krv_fb_average_transpose_sse41;
        k.average_to8 = krv_fb_average_to8_sse41;
        k.blend_sharpen = krv_fb_blend_sharpen_sse41;
    }
    // Must stay after the SSE2 block, whose entries it replaces. up2 is not among them and keeps
    // its earlier choice.
    if (cpu_flags & avx2) {
        k.down2 = krv_bilinear_down2_avx2;
        k.integral = krv_fb_integral_avx2;
        k.box_stats = krv_fb_box_stats_avx2;
        k.guided_coefs = krv_fb_guided_coefs_avx2;
        k.apply_linear = krv_fb_apply_linear_avx2;
        k.detail_map = krv_fb_detail_map_avx2;
        k.brighten = krv_fb_brighten_avx2;
    }
#else
    (void)cpu_flags;
#endif
    return k;
}

}  // namespace ns_vpp
