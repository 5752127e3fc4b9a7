// The block kernels of residual reconstruction: scaling of quantised levels, the H.264
// inverse transforms (4x4, 8x8, the Intra 16x16 luma DC and the 2x2 chroma DC Hadamard),
// addition to the prediction with clipping, and the pixel copies around them.
//
// The reconstruction owners (flat scaling, quantisation matrices, screen content) hold one
// of the tables below and reach every per-pixel step through it, so that vector forms can
// replace the plain ones. A table is filled from a CPU-flag word: plain kernels first, then
// the SSE2 forms (bit 0), then the AVX2 forms (0x100). The plain kernel of an entry defines
// its result; the vector forms equal it wherever the intermediate values fit 16 bits, which
// conforming streams guarantee. Outside that range the rounding dequantisers of the vector
// forms saturate where the plain ones keep the low 16 bits, and the single-coefficient
// kernels of the vector forms sum in 16 bits and know only shifts 0, 1 and 2.
//
// Layouts: pixels are 8-bit with a stride per buffer, dst may be pred. A 4x4 coefficient
// block is stored column after column (horizontal frequency u, vertical v at 4u + v), an
// 8x8 block at 8u + v, a four-block group is 64 values, 16 per block, in the order
// top-left, top-right, bottom-left, bottom-right. Coefficient, scale, sign, shift, bias and
// mask arrays are 16-byte aligned for SSE2 and 32-byte aligned for AVX2; the 16x16 copies
// to and from fixed strides need 16-byte aligned rows there. Prediction rows of the 8x8
// transform keep 8 readable bytes after the block. No kernel allocates.
#pragma once

#include <cstdint>

namespace ns_avc {

using krv_recon_copy_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride);
using krv_copy_from32_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* src);  // src stride 32
using krv_pack_fn = void (*)(uint8_t* dst, const uint8_t* src, int32_t src_stride);  // dst stride = width
using krv_add_dc_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                               int16_t dc);
using krv_add_dc4_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                const int16_t* dc);  // four values, quarters in raster order
using krv_add_one_coef_bias_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                          int32_t pred_stride, const int16_t* signs, const int16_t* shifts,
                                          int16_t value, const int16_t* bias);
using krv_add_one_coef_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                     const int16_t* signs, const int16_t* shifts, int16_t value);
using krv_idct_add_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                 const int16_t* coefficients);
using krv_add_residual_fn = krv_idct_add_fn;  // 16 residuals in raster order
// In place; scales below 32768 (the plain kernels read them unsigned, the vector forms signed).
using krv_dequant_fn = void (*)(int16_t* coefficients, const uint16_t* scales);
using krv_dc_fn = void (*)(int16_t* out, const int16_t* in, uint16_t scale);
// masks points at a position's 16 masks inside kKrvReconSignMasks (corrections 256 after).
using krv_signed_level_fn = void (*)(int16_t* out, const int16_t* masks, int16_t value);

// The flat owner's table.
struct krvReconKernels {
    krv_recon_copy_fn CopyPred4x4;
    krv_recon_copy_fn CopyPred8x8;
    krv_recon_copy_fn Copy16x16;
    krv_copy_from32_fn CopyBlock16x16;
    krv_pack_fn Pack16x16;
    krv_pack_fn Pack8x8;
    krv_add_dc_fn AddDc4x4;                     // clip(pred + dc)
    krv_add_one_coef_bias_fn AddOneCoef4x4Bias;  // clip(pred + ((bias + (±value >> shift) + 32) >> 6))
    krv_add_one_coef_fn AddOneCoef4x4;           // clip(pred + (((±value >> shift) + 32) >> 6))
    krv_idct_add_fn Idct4x4Add;
    krv_idct_add_fn Idct4x4x4Add;  // the four 4x4 blocks of an 8x8 area
    krv_add_dc4_fn AddDc4x4x4;
    krv_idct_add_fn Idct8x8Add;
    krv_dequant_fn Dequant4x4;     // c × s, low 16 bits
    krv_dequant_fn Dequant4x4x4;   // the same on four blocks with one set of 16 scales
    krv_dequant_fn Dequant8x8R2;   // (c × s + 2) >> 2
    krv_dc_fn LumaDcR2;            // Hadamard, (h × scale + 2) >> 2, raster order of the blocks
    krv_dc_fn LumaDc;              // Hadamard, h × scale
    krv_signed_level_fn SignedLevel4x4;     // (value ^ m) − m
    krv_signed_level_fn AddSignedLevel4x4;  // the same plus the correction 256 entries after m
    krv_dc_fn ChromaDcHalf;                 // 2x2 Hadamard, (h × scale) >> 1
    krv_dc_fn ChromaDc;                     // 2x2 Hadamard, h × scale
};

// The quantisation-matrix owner's own entries (its base table stays a krvReconKernels).
struct krvReconQmKernels {
    krv_dequant_fn QmDequant4x4R4;  // (c × s + 8) >> 4
    krv_dequant_fn QmDequant4x4;
    krv_dequant_fn QmDequant4x4Shl4;  // (c × s) << 4
    krv_dequant_fn QmDequant4x4x4R4;
    krv_dequant_fn QmDequant4x4x4;
    krv_dequant_fn QmDequant4x4x4Shl4;
    krv_dequant_fn QmDequant8x8R6;  // (c × s + 32) >> 6
    krv_dequant_fn QmDequant8x8R3;  // (c × s + 4) >> 3
    krv_dequant_fn QmDequant8x8;    // c × s
    krv_dc_fn QmLumaDcR6;           // Hadamard, (h × scale + 32) >> 6
    krv_dc_fn QmLumaDcR2;
    krv_dc_fn QmLumaDc;
    krv_dc_fn QmChromaDcR5;  // 2x2 Hadamard, (h × scale) >> 5
    krv_dc_fn QmChromaDcHalf;
    krv_dc_fn QmChromaDc;
};

// The screen-content owner's own entries.
struct krvScReconKernels {
    krv_add_residual_fn ScAddResidual4x4;  // clip(pred + r), r in raster order
    krv_dequant_fn ScDequant4x4x4R4;       // as QmDequant4x4x4R4
    krv_dequant_fn ScDequant4x4R4;         // as QmDequant4x4R4
};

void krvFillReconKernels(uint32_t cpu_flags, krvReconKernels* table);
// The entries shared with the flat table are copied from `base` after its selection.
void krvFillReconQmKernels(uint32_t cpu_flags, const krvReconKernels& base, krvReconQmKernels* table);
void krvFillScReconKernels(uint32_t cpu_flags, krvScReconKernels* table);

// For each coefficient position e (4u + v) of a 4x4 luma DC block: at [16e + k] the masks
// (−1 where the Hadamard basis function of e is negative at raster position k, else 0),
// and at [256 + 16e + k] the corrections (1 where the mask is −1).
struct krv_recon_sign_masks {
    alignas(32) int16_t values[512];
};
extern const krv_recon_sign_masks kKrvReconSignMasks;

// The scaling and rounding an owner applies in a QP band, naming the entry it takes:
// plain is the entry without suffix (Dequant4x4, Dequant8x8R2 of the flat owner, LumaDc,
// ChromaDc, QmDequant4x4, QmDequant8x8, ...).
enum class krv_recon_band : uint8_t { plain, round2, half, round4, shift_left4, round6, round3, round5 };
enum class krv_recon_step : uint8_t { dequant4x4, dequant8x8, luma_dc, chroma_dc };
// qp is the chroma QP for chroma_dc; matrices selects the quantisation-matrix owner's bands.
krv_recon_band krvReconBand(krv_recon_step step, int qp, bool matrices);

// ---- the kernels, by name, for tests and benchmarks

void krv_recon_copy4x4_plain(uint8_t*, int32_t, const uint8_t*, int32_t);
void krv_recon_copy8x8_plain(uint8_t*, int32_t, const uint8_t*, int32_t);
void krv_recon_copy16x16_plain(uint8_t*, int32_t, const uint8_t*, int32_t);
void krv_recon_copy_from32_16x16_plain(uint8_t*, int32_t, const uint8_t*);
void krv_recon_pack16x16_plain(uint8_t*, const uint8_t*, int32_t);
void krv_recon_pack8x8_plain(uint8_t*, const uint8_t*, int32_t);
void krv_recon_add_dc4x4_plain(uint8_t*, int32_t, const uint8_t*, int32_t, int16_t);
void krv_recon_add_one_coef_bias_plain(uint8_t*, int32_t, const uint8_t*, int32_t, const int16_t*, const int16_t*,
                                       int16_t, const int16_t*);
void krv_recon_add_one_coef_plain(uint8_t*, int32_t, const uint8_t*, int32_t, const int16_t*, const int16_t*,
                                  int16_t);
void krv_recon_idct4x4_add_plain(uint8_t*, int32_t, const uint8_t*, int32_t, const int16_t*);
void krv_recon_idct4x4x4_add_plain(uint8_t*, int32_t, const uint8_t*, int32_t, const int16_t*);
void krv_recon_add_dc4x4x4_plain(uint8_t*, int32_t, const uint8_t*, int32_t, const int16_t*);
void krv_recon_idct8x8_add_plain(uint8_t*, int32_t, const uint8_t*, int32_t, const int16_t*);
void krv_recon_add_residual4x4_plain(uint8_t*, int32_t, const uint8_t*, int32_t, const int16_t*);
void krv_recon_dequant4x4_plain(int16_t*, const uint16_t*);
void krv_recon_dequant4x4x4_plain(int16_t*, const uint16_t*);
void krv_recon_dequant8x8_r2_plain(int16_t*, const uint16_t*);
void krv_recon_dequant4x4_r4_plain(int16_t*, const uint16_t*);
void krv_recon_dequant4x4_shl4_plain(int16_t*, const uint16_t*);
void krv_recon_dequant4x4x4_r4_plain(int16_t*, const uint16_t*);
void krv_recon_dequant4x4x4_shl4_plain(int16_t*, const uint16_t*);
void krv_recon_dequant8x8_r6_plain(int16_t*, const uint16_t*);
void krv_recon_dequant8x8_r3_plain(int16_t*, const uint16_t*);
void krv_recon_dequant8x8_plain(int16_t*, const uint16_t*);
void krv_recon_luma_dc_r2_plain(int16_t*, const int16_t*, uint16_t);
void krv_recon_luma_dc_plain(int16_t*, const int16_t*, uint16_t);
void krv_recon_luma_dc_r6_plain(int16_t*, const int16_t*, uint16_t);
void krv_recon_chroma_dc_half_plain(int16_t*, const int16_t*, uint16_t);
void krv_recon_chroma_dc_plain(int16_t*, const int16_t*, uint16_t);
void krv_recon_chroma_dc_r5_plain(int16_t*, const int16_t*, uint16_t);
void krv_recon_signed_level_plain(int16_t*, const int16_t*, int16_t);
void krv_recon_add_signed_level_plain(int16_t*, const int16_t*, int16_t);

}  // namespace ns_avc
