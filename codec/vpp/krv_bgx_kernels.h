// The background extraction's pixel kernels: one table of 32 entry points that the
// extraction fills once from its CPU-flag word and then calls by slot. Every slot has a
// portable kernel and an SSE2 form; 24 have an AVX2 form. Four slots are kernels of
// other parts of the library: the block copy of the codec utilities (2), the bilinear
// scaler's 4:1 box reduction (10), the 2x bilinear up-sampler (28) and the colour
// converter's full-range RGB_PLANAR to I420 rows (31).
//
// Shared conventions. Colour planes come in the order red, green, blue and share one
// stride; the caller guarantees that every sample a kernel reads, margins included, lies in
// its buffers. Alpha 255 keeps the picture (the person), 0 shows the backdrop. Output
// pictures are I420 with chroma strides half the luma stride. Kernels that produce a 4 × 4
// block of alpha also classify it (krv_bgx_coverage_code).
//
// The forms of a slot compute the same values except where a kernel's comment names a
// difference: the keyers and the colour-direction refinement evaluate some steps in single
// precision in their SIMD forms, the SIMD blend uses its formula at alpha 0 and 255, the
// SIMD agreement flags copy the flatness flag where the portable one writes 1, and the
// temporal blend divides in single precision where the portable one uses double.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_bilinear_2x.h"
#include "codec/vpp/krv_bilinear_kernels.h"
#include "codec/vpp/krv_color_kernels.h"

namespace ns_vpp {

// ---- the coverage code of a 4 × 4 alpha block

// Class of a row or column of four alphas by their sum: 0 below 16, 1 above 1004, else 2.
inline constexpr uint32_t krv_bgx_edge_class(int32_t sum) {
    return sum < 16 ? 0u : sum > 1004 ? 1u : 2u;
}

// Packed form: bits 0–1 bottom row, 2–3 top row, 4–5 right column, 6–7 left column, 8–9
// the block (0 all zero, 1 all 255, else 2), bits 16 and up the number of alphas below 16.
uint32_t krv_bgx_coverage_code(const uint8_t* alpha, int32_t stride);
// Byte form: left column, right column, top row, bottom row; answers the bottom row's class.
uint8_t krv_bgx_coverage_bytes(const uint8_t* alpha, int32_t stride, uint8_t* classes);

// The parts of a packed code.
inline constexpr uint32_t krv_bgx_code_bottom(uint32_t code) {
    return code & 3;
}
inline constexpr uint32_t krv_bgx_code_top(uint32_t code) {
    return (code >> 2) & 3;
}
inline constexpr uint32_t krv_bgx_code_right(uint32_t code) {
    return (code >> 4) & 3;
}
inline constexpr uint32_t krv_bgx_code_left(uint32_t code) {
    return (code >> 6) & 3;
}
inline constexpr uint32_t krv_bgx_code_block(uint32_t code) {
    return (code >> 8) & 3;
}
inline constexpr uint32_t krv_bgx_code_low_count(uint32_t code) {
    return code >> 16;
}

// ---- constant tables

// cos²θ and sin²θ for θ = 0..90 whole degrees, single precision (slot 1's last arguments).
const float* krv_bg_cos2_table();
const float* krv_bg_sin2_table();
// acos(i / 4096) in whole degrees rounded to the nearest, i = 0..4096 (slot 7 reads it).
const uint8_t* krv_bg_acos_table();

// Elevations per azimuth row of slot 7's model table; rows 0..360, row 360 a copy of row 0
// (an azimuth rounds up to 360 when the middle channel lies one below the largest).
inline constexpr int32_t kKrvBgModelElevations = 181;
inline constexpr int32_t kKrvBgModelRows = 361;

// ---- kernel types, in slot order

// 0: five samples of a 16 × 16 block — (0, 0), (15, 0), (0, 15), (15, 15), (8, 8) as (row,
// column) — and the ten differences of each later sample minus each earlier one: the
// largest brightness difference |(dR + dG + dB + 2) >> 2| and the largest chroma energy
// (min 65535) of cR = (2dR − dG − dB + 2) >> 2 and its two rotations.
using krv_bg_block_variation_fn = void (*)(int32_t* luma_variation, int32_t* chroma_variation,
                                           const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                           int32_t stride);
// 1: two quarter-ellipses joined at 90°: out[0] = b, out[180] = d, out[90] = (a + c + 1)
// >> 1; out[θ] = a·b / √(b²·sin²θ + a²·cos²θ) and out[180 − θ] likewise from c and d, in
// single precision rounded half up; the joint smoothed over 88..92. a, c are 0..255; b, d
// 16-bit. A zero denominator (a = b = 0) gives 0.
using krv_bg_ellipse_radii_fn = void (*)(uint16_t* out, int32_t a, int32_t b, int32_t c, int32_t d,
                                         const float* cos2, const float* sin2);
// 2: 16 rows of 16 luma bytes and 8 rows of 8 of each chroma plane. The SSE2 form wants
// 16-byte aligned luma destination rows (the extraction's planes are 32-byte aligned, their
// strides multiples of 16).
using krv_bg_copy_block_i420_fn = void (*)(uint8_t* dst_y, const uint8_t* src_y, int dst_stride,
                                           int src_stride, uint8_t* dst_u, const uint8_t* src_u,
                                           uint8_t* dst_v, const uint8_t* src_v);
// 3: out = (fg·a + bg·(255 − a) + 128) >> 8 per luma pixel; chroma with the rounded mean of
// its four alphas. The portable form passes bg through at alpha 0 and fg at 255; the SIMD
// forms use the formula there too ((255·v + 128) >> 8). out may be fg or bg.
using krv_bg_blend_block_i420_fn = void (*)(uint8_t* out_y, uint8_t* out_u, uint8_t* out_v,
                                            int32_t out_stride, const uint8_t* fg_y, const uint8_t* fg_u,
                                            const uint8_t* fg_v, int32_t fg_stride, const uint8_t* bg_y,
                                            const uint8_t* bg_u, const uint8_t* bg_v, int32_t bg_stride,
                                            const uint8_t* alpha, int32_t alpha_stride);
// 4, 5, 6, 9: (destination, its stride, source, its stride).
// 4, 5: (sum of the 8 neighbours + 4) >> 3 of a 16 × 16 or 4 × 4 block, the one-sample
// border read. Slot 5 may run in place: every output comes from the block as it was.
// 6: (41·S + 512) >> 10 of the 5 × 5 sum S, the two-sample border read; in place allowed.
// 9: a 4 × 4 block (one-sample border read) up-sampled 4x into 16 × 16: each output lies
// 3/8 or 1/8 of a sample before or after its source sample on each axis and mixes it with
// that neighbour by 5:3 or 7:1 per axis, (Σ wx·wy·sample + 32) >> 6.
using krv_bg_block_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride);
// 7: per pixel of a 4 × 4 block, d = pixel − key: distance r, azimuth (hue of d turned by
// 60°, 1..360) and elevation (angle to the grey axis, 0..180) pick the model entry
// (inner radius lo in the low, outer hi in the high 16 bits, row azimuth, column elevation);
// alpha 0 at r ≤ lo, 255 at r ≥ hi, else the rounded ramp. Answers the packed coverage code.
// The SIMD forms approximate the elevation without the arc-cosine table and round the
// azimuth quotient and the ramp in single precision: one degree or one alpha step apart.
using krv_bg_key_range_fn = uint32_t (*)(const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t stride,
                                         const uint8_t* key, const uint32_t* model, uint8_t* alpha,
                                         int32_t alpha_stride);
// 8: per pixel, brightness D and chroma distance w = sqrt8[E] of d = pixel − key: 255
// outside the outer luma band or above chroma high; 0 at or below chroma low or inside the
// inner band; between, the ramp ((w − chroma low)·X·255) / (((chroma high − chroma low) mod
// 256)·Z) by the distance X into the outer band of width Z. Answers the packed coverage code.
// The SIMD forms take the outer bands as 24 wide (as the extraction passes them) and divide
// in single precision: one ramp step apart.
using krv_bg_key_distance_fn = uint32_t (*)(const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                            int32_t stride, uint8_t* alpha, int32_t alpha_stride,
                                            int32_t key_r, int32_t key_g, int32_t key_b, const uint8_t* sqrt8,
                                            int16_t inner_low, int16_t inner_high, int16_t chroma_low,
                                            int16_t chroma_high, int16_t outer_low, int16_t outer_high);
// 10: krv_bilinear_fixed_fn, (sum of each 4 × 4 source block + 8) >> 4.
// 11: out[y][x] = a[y][x]·b[y][x]; the stride counts bytes in a and b, elements in out.
using krv_bg_products_fn = void (*)(uint16_t* out, const uint8_t* a, const uint8_t* b, int32_t stride,
                                    int32_t rows, int32_t width);
// 12: the nine 8 × 8 product arrays R·R, G·G, B·B, R·G, R·B, G·B, R·α, G·α, B·α (row stride
// 8, one after another) of the window at the pointers.
using krv_bg_block_products_fn = void (*)(uint16_t* out, const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                          const uint8_t* alpha, int32_t stride);
// 13: per position of a 4 × 4 block, the guided fit of the mask on the colours from the
// thirteen window sums ΣR, ΣG, ΣB, Σα, ΣRR, ΣGG, ΣBB, ΣRG, ΣRB, ΣGB, ΣRα, ΣGα, ΣBα (16
// values each) with one scale per column, 25 added to each colour variance; out holds aR,
// aG, aB and b, 16 floats each.
using krv_bg_solve_local_fn = void (*)(float* out, const int32_t* sums, const float* scale);
// 14, 18: alpha = clamp(trunc(aR·R + aG·G + aB·B + b + 0.5), 0, 255) per pixel, written at the
// colour planes' stride, then the byte-form coverage classes; answers the bottom class.
// 14 takes 16 coefficients of each kind (aR, aG, aB, b one after another), 18 one of each.
using krv_bg_apply_fn = uint8_t (*)(uint8_t* alpha, uint8_t* classes, const float* coefficients,
                                    const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t stride);
// 15, 16: 5 × 5 sums of the 16 positions of a 4 × 4 block, rows and columns −2..5 read;
// strides in elements.
using krv_bg_box5_sums_u8_fn = void (*)(int32_t* out, int32_t out_stride, const uint8_t* src,
                                        int32_t src_stride);
using krv_bg_box5_sums_u16_fn = void (*)(int32_t* out, int32_t out_stride, const uint16_t* src,
                                         int32_t src_stride);
// 17: the guided fit of 13 over a plane: sum planes `distance` elements apart in the order
// of 13, one scale, coefficient planes aR, aG, aB, b; all planes share the row stride.
using krv_bg_solve_frame_fn = void (*)(float* a_r, float* a_g, float* a_b, float* b, const float* scale,
                                       const int32_t* sums, int32_t distance, int32_t width, int32_t height,
                                       int32_t stride);
// 19, 20: out(y, x) = the sum of src over the (2·radius + 1)² window centred on (y, x), by
// running column sums; src readable `radius` samples beyond every edge; strides in
// elements; scratch holds width + max(2·radius, 16) column sums. The SIMD forms take
// radius 7 (the extraction's) a vector of columns at a time and hand other radii to the
// portable kernel.
using krv_bg_box_sums_u8_fn = void (*)(int32_t* out, int32_t out_stride, const uint8_t* src,
                                       int32_t src_stride, int32_t rows, int32_t width, int32_t radius,
                                       uint16_t* scratch);
using krv_bg_box_sums_u16_fn = void (*)(int32_t* out, int32_t out_stride, const uint16_t* src,
                                        int32_t src_stride, int32_t rows, int32_t width, int32_t radius,
                                        int32_t* scratch);
// 21: a column 16 pixels wide and `rows` (even, ≥ 2) tall: 16 luma bytes per row, rows / 2
// rows of 8 bytes of each chroma plane; argument order as slot 2, then rows.
using krv_bg_copy_block_planes_fn = void (*)(uint8_t* dst_y, const uint8_t* src_y, int32_t dst_stride,
                                             int32_t src_stride, uint8_t* dst_u, const uint8_t* src_u,
                                             uint8_t* dst_v, const uint8_t* src_v, int32_t rows);
// 22: (S + 128) >> 8, S the sum of |a − b| over a 16 × 16 block of three planes.
using krv_bg_block_sad3_fn = int32_t (*)(const uint8_t* a_r, const uint8_t* a_g, const uint8_t* a_b,
                                         const uint8_t* b_r, const uint8_t* b_g, const uint8_t* b_b,
                                         int32_t stride);
// 23: alpha = min(255, trunc((value + w·alpha) / (weight + w))) per pixel of a 4 × 4 block
// (a quotient below 0 or undefined gives 0), in double precision (portable) or single
// (SSE2); answers the packed coverage code. The accumulators stay as they are.
using krv_bg_temporal_blend_fn = uint32_t (*)(const int16_t* values, const int16_t* weights, uint8_t* alpha,
                                              int32_t stride, int32_t w);
// 24: d = current − earlier over an 8 × 8 block: |d|, d < 0 and d > 0 as bytes (row stride
// 8) and, for the 4 × 4 positions (y, x), 1 where max − min of d at (y, x), (y, x + 4),
// (y + 4, x), (y + 4, x + 4) is below the threshold (row stride 4).
using krv_bg_temporal_gradients_fn = void (*)(uint8_t* magnitude, uint8_t* negative, uint8_t* positive,
                                              uint8_t* flat, const uint8_t* earlier, const uint8_t* current,
                                              int32_t stride, int32_t threshold);
// 25: where all three flags of a position are set and its three costs sum to less than the
// threshold: weight += w, value += w·earlier alpha (16-bit accumulators). The SIMD forms
// combine the flags bitwise, so flags must be 0 or 1.
using krv_bg_temporal_accumulate_fn = void (*)(int16_t* weights, int16_t* values, const uint8_t* earlier,
                                               int32_t earlier_stride, const int16_t* flags,
                                               const uint16_t* costs, int32_t w, int32_t threshold);
// 26: out[i] = 1 where flat[i] is set and a[i], b[i] are below the threshold, else 0; the
// SIMD forms write flat[i] in place of 1 (the same for 0-or-1 flags).
using krv_bg_temporal_agree_fn = void (*)(int16_t* out, const int16_t* a, const int16_t* b,
                                          const uint8_t* flat, int32_t threshold);
// 27: 5 × 5 byte sums of a 4 × 4 block into 16-bit values; out stride in elements.
using krv_bg_temporal_spread_fn = void (*)(int16_t* out, int32_t out_stride, const uint8_t* src,
                                           int32_t src_stride);
// 28: krv_upsample_2x_fn.
// 29: per pixel with prior alpha p, g = 255 − p, chroma c of the pixel about its mean and
// the key record (kR, kG, kB, L): projection P = max(k·c, 0) / L, N = |c|² − P²; 255 when
// P > (g·L) >> 8, else 0 when N / |c|² < 0.1, else min(255, 255·√(N / (|c − (g·k) >> 8|² +
// 1))). The direction's components lie within ±255 and L within 1..1023 (the extraction
// passes the key less its mean and the rounded length plus one). The portable form divides
// P in integers, the SIMD forms in single precision.
using krv_bg_spill_alpha_fn = void (*)(uint8_t* alpha, int32_t alpha_stride, const uint8_t* r,
                                       const uint8_t* g, const uint8_t* b, int32_t stride,
                                       const uint8_t* prior, int32_t prior_stride, const int32_t* key);
// 30: Y' = clamp(Y + (((a − 255)·kY) >> 7)); per chroma sample with its four alphas, t =
// (Σ(255 − a) + 2) >> 2, U1 = clamp(U − ((t·kU) >> 7)), U' = clamp(((U1·s) >> 8) + 128 −
// (s >> 1)) with the group's saturation byte s (8 × 8 bytes at half the alpha stride), V
// likewise; strengths within ±32767. out may be src.
using krv_bg_despill_i420_fn = void (*)(uint8_t* out_y, uint8_t* out_u, uint8_t* out_v, int32_t out_stride,
                                        const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                        int32_t src_stride, const uint8_t* alpha, int32_t alpha_stride,
                                        const int32_t* strengths, const uint8_t* saturation);
// 31: krv_planar_to_yuv_fn, full range: (R, G, B, stride, Y, U, V, 16, 16, Y stride, chroma stride).

// ---- the table

struct krvBgxKernelTable {
    krv_bg_block_variation_fn block_variation;          // 0
    krv_bg_ellipse_radii_fn ellipse_radii;              // 1
    krv_bg_copy_block_i420_fn copy_block_i420;          // 2
    krv_bg_blend_block_i420_fn blend_block_i420;        // 3
    krv_bg_block_fn mask_neighbour_mean16;              // 4
    krv_bg_block_fn quarter_neighbour_mean;             // 5
    krv_bg_block_fn quarter_box5_mean;                  // 6
    krv_bg_key_range_fn key_range;                      // 7
    krv_bg_key_distance_fn key_distance;                // 8
    krv_bg_block_fn upsample4;                          // 9
    krv_bilinear_fixed_fn downsample4;                  // 10
    krv_bg_products_fn products;                        // 11
    krv_bg_block_products_fn block_products;            // 12
    krv_bg_solve_local_fn solve_local;                  // 13
    krv_bg_apply_fn apply_local;                        // 14
    krv_bg_box5_sums_u8_fn box5_sums_u8;                // 15
    krv_bg_box5_sums_u16_fn box5_sums_u16;              // 16
    krv_bg_solve_frame_fn solve_frame;                  // 17
    krv_bg_apply_fn apply_block;                        // 18
    krv_bg_box_sums_u8_fn box_sums_u8;                  // 19
    krv_bg_box_sums_u16_fn box_sums_u16;                // 20
    krv_bg_copy_block_planes_fn copy_block_planes;      // 21
    krv_bg_block_sad3_fn block_sad3;                    // 22
    krv_bg_temporal_blend_fn temporal_blend;            // 23
    krv_bg_temporal_gradients_fn temporal_gradients;    // 24
    krv_bg_temporal_accumulate_fn temporal_accumulate;  // 25
    krv_bg_temporal_agree_fn temporal_agree;            // 26
    krv_bg_temporal_spread_fn temporal_spread;          // 27
    krv_upsample_2x_fn upsample2;                       // 28
    krv_bg_spill_alpha_fn spill_alpha;                  // 29
    krv_bg_despill_i420_fn despill_i420;                // 30
    krv_planar_to_yuv_fn rgb_to_i420_block;             // 31
};
inline constexpr int kKrvBgxKernelSlots = 32;

// The table for a CPU-flag word: the portable kernel in every slot, then the SSE2 form in
// every slot when bit 0 is set, then the AVX2 form in the slots that have one when bit
// 0x100 is set (the others keep what they hold).
krvBgxKernelTable krv_bgx_kernels_for(uint32_t cpu_flags);

// ---- the kernels (portable, then the SIMD forms; slots 2, 10, 28 and 31 are named above)

void krv_bg_block_variation(int32_t*, int32_t*, const uint8_t*, const uint8_t*, const uint8_t*, int32_t);
void krv_bg_ellipse_radii(uint16_t*, int32_t, int32_t, int32_t, int32_t, const float*, const float*);
void krv_bg_blend_block_i420(uint8_t*, uint8_t*, uint8_t*, int32_t, const uint8_t*, const uint8_t*,
                             const uint8_t*, int32_t, const uint8_t*, const uint8_t*, const uint8_t*, int32_t,
                             const uint8_t*, int32_t);
void krv_bg_mask_neighbour_mean16(uint8_t*, int32_t, const uint8_t*, int32_t);
void krv_bg_quarter_neighbour_mean(uint8_t*, int32_t, const uint8_t*, int32_t);
void krv_bg_quarter_box5_mean(uint8_t*, int32_t, const uint8_t*, int32_t);
uint32_t krv_bg_key_range(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, const uint8_t*,
                          const uint32_t*, uint8_t*, int32_t);
uint32_t krv_bg_key_distance(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, uint8_t*, int32_t,
                             int32_t, int32_t, int32_t, const uint8_t*, int16_t, int16_t, int16_t, int16_t,
                             int16_t, int16_t);
void krv_bg_upsample4(uint8_t*, int32_t, const uint8_t*, int32_t);
void krv_bg_products(uint16_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, int32_t);
void krv_bg_block_products(uint16_t*, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*,
                           int32_t);
void krv_bg_solve_local(float*, const int32_t*, const float*);
uint8_t krv_bg_apply_local(uint8_t*, uint8_t*, const float*, const uint8_t*, const uint8_t*, const uint8_t*,
                           int32_t);
void krv_bg_box5_sums_u8(int32_t*, int32_t, const uint8_t*, int32_t);
void krv_bg_box5_sums_u16(int32_t*, int32_t, const uint16_t*, int32_t);
void krv_bg_solve_frame(float*, float*, float*, float*, const float*, const int32_t*, int32_t, int32_t,
                        int32_t, int32_t);
uint8_t krv_bg_apply_block(uint8_t*, uint8_t*, const float*, const uint8_t*, const uint8_t*, const uint8_t*,
                           int32_t);
void krv_bg_box_sums_u8(int32_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t, int32_t, uint16_t*);
void krv_bg_box_sums_u16(int32_t*, int32_t, const uint16_t*, int32_t, int32_t, int32_t, int32_t, int32_t*);
void krv_bg_copy_block_planes(uint8_t*, const uint8_t*, int32_t, int32_t, uint8_t*, const uint8_t*, uint8_t*,
                              const uint8_t*, int32_t);
int32_t krv_bg_block_sad3(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*,
                          const uint8_t*, int32_t);
uint32_t krv_bg_temporal_blend(const int16_t*, const int16_t*, uint8_t*, int32_t, int32_t);
void krv_bg_temporal_gradients(uint8_t*, uint8_t*, uint8_t*, uint8_t*, const uint8_t*, const uint8_t*,
                               int32_t, int32_t);
void krv_bg_temporal_accumulate(int16_t*, int16_t*, const uint8_t*, int32_t, const int16_t*, const uint16_t*,
                                int32_t, int32_t);
void krv_bg_temporal_agree(int16_t*, const int16_t*, const int16_t*, const uint8_t*, int32_t);
void krv_bg_temporal_spread(int16_t*, int32_t, const uint8_t*, int32_t);
void krv_bg_spill_alpha(uint8_t*, int32_t, const uint8_t*, const uint8_t*, const uint8_t*, int32_t,
                        const uint8_t*, int32_t, const int32_t*);
void krv_bg_despill_i420(uint8_t*, uint8_t*, uint8_t*, int32_t, const uint8_t*, const uint8_t*,
                         const uint8_t*, int32_t, const uint8_t*, int32_t, const int32_t*, const uint8_t*);

// The SIMD forms: for each level, the kernels of the slots that have one at that level.
#define KRV_BG_SIMD_FORMS(level)                                                                             \
    void krv_bg_block_variation_##level(int32_t*, int32_t*, const uint8_t*, const uint8_t*, const uint8_t*,  \
                                        int32_t);                                                            \
    void krv_bg_blend_block_i420_##level(uint8_t*, uint8_t*, uint8_t*, int32_t, const uint8_t*,              \
                                         const uint8_t*, const uint8_t*, int32_t, const uint8_t*,            \
                                         const uint8_t*, const uint8_t*, int32_t, const uint8_t*, int32_t);  \
    void krv_bg_mask_neighbour_mean16_##level(uint8_t*, int32_t, const uint8_t*, int32_t);                   \
    void krv_bg_quarter_box5_mean_##level(uint8_t*, int32_t, const uint8_t*, int32_t);                       \
    uint32_t krv_bg_key_range_##level(const uint8_t*, const uint8_t*, const uint8_t*, int32_t,               \
                                      const uint8_t*, const uint32_t*, uint8_t*, int32_t);                   \
    uint32_t krv_bg_key_distance_##level(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, uint8_t*,  \
                                         int32_t, int32_t, int32_t, int32_t, const uint8_t*, int16_t,        \
                                         int16_t, int16_t, int16_t, int16_t, int16_t);                       \
    void krv_bg_upsample4_##level(uint8_t*, int32_t, const uint8_t*, int32_t);                               \
    void krv_bg_products_##level(uint16_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, int32_t);      \
    void krv_bg_block_products_##level(uint16_t*, const uint8_t*, const uint8_t*, const uint8_t*,            \
                                       const uint8_t*, int32_t);                                             \
    void krv_bg_solve_local_##level(float*, const int32_t*, const float*);                                   \
    uint8_t krv_bg_apply_local_##level(uint8_t*, uint8_t*, const float*, const uint8_t*, const uint8_t*,     \
                                       const uint8_t*, int32_t);                                             \
    void krv_bg_box5_sums_u8_##level(int32_t*, int32_t, const uint8_t*, int32_t);                            \
    void krv_bg_box5_sums_u16_##level(int32_t*, int32_t, const uint16_t*, int32_t);                          \
    void krv_bg_solve_frame_##level(float*, float*, float*, float*, const float*, const int32_t*, int32_t,   \
                                    int32_t, int32_t, int32_t);                                              \
    void krv_bg_box_sums_u8_##level(int32_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t, int32_t,   \
                                    uint16_t*);                                                              \
    void krv_bg_box_sums_u16_##level(int32_t*, int32_t, const uint16_t*, int32_t, int32_t, int32_t, int32_t, \
                                     int32_t*);                                                              \
    void krv_bg_temporal_gradients_##level(uint8_t*, uint8_t*, uint8_t*, uint8_t*, const uint8_t*,           \
                                           const uint8_t*, int32_t, int32_t);                                \
    void krv_bg_temporal_accumulate_##level(int16_t*, int16_t*, const uint8_t*, int32_t, const int16_t*,     \
                                            const uint16_t*, int32_t, int32_t);                              \
    void krv_bg_temporal_agree_##level(int16_t*, const int16_t*, const int16_t*, const uint8_t*, int32_t);   \
    void krv_bg_temporal_spread_##level(int16_t*, int32_t, const uint8_t*, int32_t);                         \
    void krv_bg_spill_alpha_##level(uint8_t*, int32_t, const uint8_t*, const uint8_t*, const uint8_t*,       \
                                    int32_t, const uint8_t*, int32_t, const int32_t*);                       \
    void krv_bg_despill_i420_##level(uint8_t*, uint8_t*, uint8_t*, int32_t, const uint8_t*, const uint8_t*,  \
                                     const uint8_t*, int32_t, const uint8_t*, int32_t, const int32_t*,       \
                                     const uint8_t*)
KRV_BG_SIMD_FORMS(sse2);
KRV_BG_SIMD_FORMS(avx2);
#undef KRV_BG_SIMD_FORMS

// The slots with an SSE2 form only.
void krv_bg_ellipse_radii_sse2(uint16_t*, int32_t, int32_t, int32_t, int32_t, const float*, const float*);
void krv_bg_quarter_neighbour_mean_sse2(uint8_t*, int32_t, const uint8_t*, int32_t);
uint8_t krv_bg_apply_block_sse2(uint8_t*, uint8_t*, const float*, const uint8_t*, const uint8_t*,
                                const uint8_t*, int32_t);
void krv_bg_copy_block_planes_sse2(uint8_t*, const uint8_t*, int32_t, int32_t, uint8_t*, const uint8_t*,
                                   uint8_t*, const uint8_t*, int32_t);
int32_t krv_bg_block_sad3_sse2(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*,
                               const uint8_t*, int32_t);
uint32_t krv_bg_temporal_blend_sse2(const int16_t*, const int16_t*, uint8_t*, int32_t, int32_t);

}  // namespace ns_vpp
