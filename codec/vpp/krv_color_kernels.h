// The colour-space converter's kernels: the row loops of one slice of one conversion stage,
// between buffers the converter has sized and placed. RGB and YUV meet in ITU-R BT.601,
// limited (video) or full range, in fixed point; 2 × 2 blocks give one 4:2:0 chroma sample
// (centred), 4:2:0 to RGB takes the block's one sample (no interpolation). YUV to packed RGB
// clears every destination row first, so alpha and spare bits come out 0. Widths and rows
// are even wherever a kernel subsamples. Strides are in bytes.
//
// The owner keeps one pointer per table entry (krv_color_kernels_for); SIMD members, where an
// entry has them, give the plain member's bytes.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_bilinear_kernels.h"

namespace ns_vpp {

// Packed RGB into I420 or I444: source, source stride, Y, U, V, width, rows, Y stride, chroma stride.
using krv_rgb_to_yuv_fn = void (*)(const uint8_t* src, int32_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                   int32_t width, int32_t rows, int32_t y_stride, int32_t c_stride);
// Packed RGB with alpha into xYUV: alpha to the x plane, which shares the Y stride.
using krv_rgb_to_xyuv_fn = void (*)(const uint8_t* src, int32_t src_stride, uint8_t* x, uint8_t* y,
                                    uint8_t* u, uint8_t* v, int32_t width, int32_t rows, int32_t y_stride,
                                    int32_t c_stride);
// RGB_PLANAR into I420: R, G, B planes with one stride.
using krv_planar_to_yuv_fn = void (*)(const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t p_stride,
                                      uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t rows,
                                      int32_t y_stride, int32_t c_stride);
// I420 or I444 into packed RGB, and I420 into the brightness map: destination first.
using krv_yuv_to_rgb_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* y, const uint8_t* u,
                                   const uint8_t* v, int32_t width, int32_t rows, int32_t y_stride,
                                   int32_t c_stride);
using krv_yuv_to_planar_fn = void (*)(uint8_t* r, uint8_t* g, uint8_t* b, int32_t p_stride, const uint8_t* y,
                                      const uint8_t* u, const uint8_t* v, int32_t width, int32_t rows,
                                      int32_t y_stride, int32_t c_stride);
// NV12 or NV21 into RGB_PLANAR: the chroma pairs in one plane.
using krv_nv_to_planar_fn = void (*)(uint8_t* r, uint8_t* g, uint8_t* b, int32_t p_stride, const uint8_t* y,
                                     const uint8_t* pairs, int32_t width, int32_t rows, int32_t y_stride,
                                     int32_t c_stride);
// Packed 4:2:2 into I420 (source first) and back (destination first).
using krv_packed_to_i420_fn = void (*)(const uint8_t* src, int32_t src_stride, uint8_t* y, uint8_t* u,
                                       uint8_t* v, int32_t width, int32_t rows, int32_t y_stride,
                                       int32_t c_stride);
using krv_i420_to_packed_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* y, const uint8_t* u,
                                       const uint8_t* v, int32_t width, int32_t rows, int32_t y_stride,
                                       int32_t c_stride);
// Direction 0: out1[i] = in1[2i], out2[i] = in2[2i]; 1: out1[2i] = in1[i], out2[2i] = in2[i].
// in 1 and in 2 share the in stride, out 1 and out 2 the out stride.
using krv_chroma_shuffle_fn = void (*)(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2,
                                       int32_t c_width, int32_t c_rows, int32_t out_stride, int32_t in_stride,
                                       int32_t direction);
// NV12 and NV21 into each other: luma copied, the two bytes of every chroma pair exchanged;
// each picture with its own strides.
using krv_chroma_swap_fn = void (*)(uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_c,
                                    int32_t dst_c_stride, const uint8_t* src_y, int32_t src_y_stride,
                                    const uint8_t* src_c, int32_t src_c_stride, int32_t width, int32_t rows);
// Packed RGB into RGB_PLANAR (alpha dropped) and RGB_PLANAR into RGBA (alpha 255).
using krv_rgb_to_planar_fn = void (*)(uint8_t* r, uint8_t* g, uint8_t* b, int32_t p_stride,
                                      const uint8_t* src, int32_t src_stride, int32_t width, int32_t rows);
using krv_planar_to_rgba_fn = void (*)(const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t p_stride,
                                       uint8_t* dst, int32_t dst_stride, int32_t width, int32_t rows);

// Range index of the range-dependent entries: the converter's output range.
inline constexpr int kKrvRangeLimitedIndex = 0;
inline constexpr int kKrvRangeFullIndex = 1;
// Packed RGB entries are indexed by their VIDEOFMT value (1-12); others stay null.
inline constexpr int kKrvRgbFormats = 13;
// The packed 4:2:2 entries: YUY2 and YUYV, YVYU, UYVY.
inline constexpr int kKrvPacked422 = 3;

struct krv_color_kernels {
    krv_rgb_to_yuv_fn rgb_to_i420[2][kKrvRgbFormats];
    krv_planar_to_yuv_fn planar_to_i420[2];
    krv_rgb_to_xyuv_fn rgb_to_xyuv[2][kKrvRgbFormats];  // 32-bit formats only
    krv_rgb_to_yuv_fn rgb_to_i444[2][kKrvRgbFormats];   // 32-bit formats only
    krv_yuv_to_rgb_fn i420_to_rgb[2][kKrvRgbFormats];
    krv_yuv_to_planar_fn i420_to_planar[2];
    krv_nv_to_planar_fn nv12_to_planar[2];
    krv_nv_to_planar_fn nv21_to_planar[2];
    krv_yuv_to_rgb_fn i444_to_rgb[2][kKrvRgbFormats];
    // The maximum of R, G and B of luma at row 2i, column 2j + 1 with chroma (i, j); the
    // caller passes half its width and height.
    krv_yuv_to_rgb_fn brightness[2];
    krv_packed_to_i420_fn packed_to_i420[kKrvPacked422];
    krv_i420_to_packed_fn i420_to_packed[kKrvPacked422];
    // NV12 to I420, NV21 to I420, I420 to NV12, I420 to NV21: one kernel, four entries.
    krv_chroma_shuffle_fn chroma_shuffle[4];
    krv_chroma_swap_fn chroma_swap;
    krv_rgb_to_planar_fn rgb_to_planar[3];  // BGR888, RGB888, RGBA (BGRA with R and B planes exchanged)
    krv_planar_to_rgba_fn planar_to_rgba;
    krv_bilinear_fixed_fn chroma_444_to_420;  // the 2 × 2 box average
};

// The plain members.
krv_color_kernels krv_color_plain_kernels();
// The table for a CPU-flag word: plain members, SIMD members where the flags allow.
krv_color_kernels krv_color_kernels_for(uint32_t cpu_flags);

// The packed 4:2:2 index of a format (YUY2 and YUYV 0, YVYU 1, UYVY 2), or -1.
int krv_packed422_index(int32_t format);

}  // namespace ns_vpp
