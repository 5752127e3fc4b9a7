// The filter passes of the cubic resampler. Weights are 14-bit fixed point (a row sums to
// 16384). The horizontal pass writes samples × 64 into a 16-bit intermediate, one output
// column over many rows per call; the vertical pass rounds once at the end and clamps.
// Fixed-tap members (4, 8, 12 taps) may read all their taps, so the resampler calls them
// only for spans that stay inside the plane; weights past the span are 0.
#pragma once

#include <cstdint>

namespace ns_vpp {

// dst[row][ch] = (128 + Σ k < taps of w[k] × src[row][ch + k × bpp]) >> 8, kept in 16 bits.
// Strides are in bytes (source) and 16-bit samples (destination).
using krv_upsample_horizontal_fn = void (*)(const uint8_t* src, const int16_t* w, int16_t* dst, int32_t rows,
                                            int32_t src_stride, int32_t dst_stride, int32_t bpp,
                                            int32_t taps);
// dst[j] = clamp((0x80000 + Σ k < taps of w[k] × src[j + k × stride]) >> 20) for j < count;
// the stride is in 16-bit samples.
using krv_upsample_vertical_fn = void (*)(const int16_t* src, const int16_t* w, uint8_t* dst, int32_t count,
                                          int32_t stride, int32_t taps);

void krv_upsample_horizontal(const uint8_t* src, const int16_t* w, int16_t* dst, int32_t rows,
                             int32_t src_stride, int32_t dst_stride, int32_t bpp, int32_t taps);
void krv_upsample_vertical(const int16_t* src, const int16_t* w, uint8_t* dst, int32_t count, int32_t stride,
                           int32_t taps);

// SSE2 members for 4, 8 and 12 taps: vertical, and horizontal for 1, 3 and 4 bytes per pixel;
// the SSSE3 member of 8 taps and 1 byte. Each takes the taps its name says.
void krv_upsample_vertical4_sse2(const int16_t*, const int16_t*, uint8_t*, int32_t, int32_t, int32_t);
void krv_upsample_vertical8_sse2(const int16_t*, const int16_t*, uint8_t*, int32_t, int32_t, int32_t);
void krv_upsample_vertical12_sse2(const int16_t*, const int16_t*, uint8_t*, int32_t, int32_t, int32_t);
void krv_upsample_horizontal4_sse2(const uint8_t*, const int16_t*, int16_t*, int32_t, int32_t, int32_t,
                                   int32_t, int32_t);
void krv_upsample_horizontal8_sse2(const uint8_t*, const int16_t*, int16_t*, int32_t, int32_t, int32_t,
                                   int32_t, int32_t);
void krv_upsample_horizontal12_sse2(const uint8_t*, const int16_t*, int16_t*, int32_t, int32_t, int32_t,
                                    int32_t, int32_t);
void krv_upsample_horizontal8_ssse3(const uint8_t*, const int16_t*, int16_t*, int32_t, int32_t, int32_t,
                                    int32_t, int32_t);

struct krv_upsample_kernels {
    krv_upsample_vertical_fn vertical[3];         // 4, 8, 12 taps
    krv_upsample_horizontal_fn horizontal[3][3];  // 4, 8, 12 taps × 1, 3, 4 bytes per pixel
};

// Plain members, then SSE2 in every slot with bit 0, then SSSE3 in the 8-tap one-byte
// horizontal slot with bit 2.
krv_upsample_kernels krv_upsample_kernels_for(uint32_t cpu_flags);

}  // namespace ns_vpp
