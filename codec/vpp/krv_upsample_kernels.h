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

// AVX2 vertical members for 4, 8 and 12 taps: 16 output samples per step.
void krv_upsample_vertical4_avx2(const int16_t*, const int16_t*, uint8_t*, int32_t, int32_t, int32_t);
void krv_upsample_vertical8_avx2(const int16_t*, const int16_t*, uint8_t*, int32_t, int32_t, int32_t);
void krv_upsample_vertical12_avx2(const int16_t*, const int16_t*, uint8_t*, int32_t, int32_t, int32_t);

// The horizontal pass of one-byte samples along the rows instead of down the columns: the
// first `groups` × 8 output columns of every source row, with `taps` (4, 8 or 12) weights per
// column. Column i weighs source samples starts[i] .. of each row with row i of the
// resampler's table (`table_taps` entries, zeros past the column's span) and may read
// krv_upsample_row_reach(taps) samples from starts[i], and 16 from the group's first start
// where that stays inside the row's `width`. The AVX2 member reads the weights and the
// shuffles laid out by krv_upsample_arrange_rows. Each output is the plain horizontal
// kernel's.
struct krv_upsample_row_plan {
    const int32_t* starts;
    const int16_t* table;
    int32_t table_taps;
    const int16_t* arranged;  // krv_upsample_arranged_size(groups, taps) entries
    const uint8_t* picks;     // 4 taps: 64 bytes per group
    const uint8_t* windowed;  // 4 taps: per group, 1 when its taps lie within 16 samples
    int32_t groups;
    int32_t taps;
    int32_t width;
};
using krv_upsample_rows_fn = void (*)(const uint8_t* src, int32_t src_stride, int16_t* dst,
                                      int32_t dst_stride, int32_t rows, const krv_upsample_row_plan& plan);
void krv_upsample_rows(const uint8_t* src, int32_t src_stride, int16_t* dst, int32_t dst_stride, int32_t rows,
                       const krv_upsample_row_plan& plan);
void krv_upsample_rows_avx2(const uint8_t* src, int32_t src_stride, int16_t* dst, int32_t dst_stride,
                            int32_t rows, const krv_upsample_row_plan& plan);
// 4, 8 and 16 for 4, 8 and 12 taps.
int32_t krv_upsample_row_reach(int32_t taps);
// The weights of `groups` groups of 8 columns in the AVX2 member's order. 4 taps: per group
// the columns (0, 1 | 4, 5) and then (2, 3 | 6, 7), 4 weights each, and the byte shuffles
// that spread the same taps out of the group's 16-sample window; 8 and 12 taps: the column
// pairs (0, 4), (1, 5), (2, 6), (3, 7), each as the reach of weights of both columns.
int64_t krv_upsample_arranged_size(int32_t groups, int32_t taps);
int64_t krv_upsample_picks_size(int32_t groups, int32_t taps);
void krv_upsample_arrange_rows(const int16_t* table, int32_t table_taps, const int32_t* starts,
                               int32_t groups, int32_t taps, int16_t* arranged, uint8_t* picks,
                               uint8_t* windowed);

struct krv_upsample_kernels {
    krv_upsample_vertical_fn vertical[3];         // 4, 8, 12 taps
    krv_upsample_horizontal_fn horizontal[3][3];  // 4, 8, 12 taps × 1, 3, 4 bytes per pixel
    krv_upsample_rows_fn rows;                    // null: the column kernels do the whole pass
};

// Plain members, then SSE2 in every slot with bit 0, then SSSE3 in the 8-tap one-byte
// horizontal slot with bit 2, then AVX2 in the vertical slots and the rows slot with bit 8.
krv_upsample_kernels krv_upsample_kernels_for(uint32_t cpu_flags);

}  // namespace ns_vpp
