// Reconstruction of residual blocks: the standard's scaling of the levels (flat, or with
// the quantisation matrices of a PPS), its inverse transforms (4x4, 8x8, the Intra 16x16
// luma DC and the 2x2 chroma DC Hadamard), addition to the prediction and clipping.
//
// The objects work on the macroblock decoder's block tables: 17 luma entries (the 4x4
// blocks in block order, then the Intra 16x16 DC block; an 8x8 block's 64 levels start at
// its first 4x4 entry) and 10 chroma entries (Cb AC 0..3, Cb DC, Cr AC 0..3, Cr DC). Levels
// are read, never changed. Destination and prediction may be the same pixels.
//
// Only the portable forms exist here: one exact path per operation, no shortcuts for
// sparse blocks.
#pragma once

#include <cstdint>

#include "codec/avc/krv_dec_mb_syntax.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

inline constexpr uint32_t kReconstructionNoMemory = 0xfe0bffef;

class krvCReconstruction : public ns_util::krv_aligned_object {
public:
    krvCReconstruction(uintptr_t context, uint32_t* error, uint32_t cpu_flags, const krvCoeffBlock* luma,
                       const krvCoeffBlock* chroma);
    virtual ~krvCReconstruction() = default;

    // The matrix class takes the six 4x4 lists (intra Y, Cb, Cr, inter Y, Cb, Cr) and the
    // two 8x8 lists (intra Y, inter Y), stored column by column; the flat class ignores them.
    virtual void SetScalingLists(uint32_t* error, const uint8_t* const* lists4x4, const uint8_t* const* lists8x8);

    // Luma 4x4 block `block` (block order) of an Intra 4x4 macroblock.
    void AddResidual4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int block,
                             int qp);
    // 8x8 block `quadrant` of an Intra 8x8 macroblock.
    void AddResidual8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                             int quadrant, int qp);
    // The whole Intra 16x16 luma residual: DC block, and the AC blocks when has_ac.
    void AddResidualIntra16x16(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int qp,
                               int has_ac);
    // The inter luma residual of the quadrants whose pattern bit is set.
    void AddResidualInter(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int qp,
                              int cbp_luma, int transform8x8);
    // One chroma plane (first entry 0 for Cb, 5 for Cr) with its chroma QP and the chroma
    // pattern (1: DC only, 2: DC and AC).
    void AddResidualChroma(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int first,
                           int qp, int pattern, int inter);

    static void CopyPred4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride);
    static void CopyPred8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride);
    // 16 rows of 16 from a buffer of stride 32.
    static void CopyBlock16x16(uint8_t* dst, int32_t dst_stride, const uint8_t* src);

protected:
    // LevelScale of the standard per list, QP % 6 and stored position (weight × normAdjust).
    int32_t scale4_[6][6][16];
    int32_t scale8_[2][6][64];
    void BuildScales(const uint8_t* const* lists4x4, const uint8_t* const* lists8x8);

private:
    void Block4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, const int16_t* levels,
                  const int32_t* scale, int qp, const int32_t* dc);
    void Block8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, const int16_t* levels,
                  const int32_t* scale, int qp);

    const krvCoeffBlock* luma_;
    const krvCoeffBlock* chroma_;
};

class krvCReconstructionQm final : public krvCReconstruction {
public:
    using krvCReconstruction::krvCReconstruction;
    void SetScalingLists(uint32_t* error, const uint8_t* const* lists4x4, const uint8_t* const* lists8x8) override;
};

// A krvCReconstructionQm when use_matrices is set, else the flat class; null on failure.
krvCReconstruction* krvCreateReconstruction(uintptr_t context, int kind, uint32_t cpu_flags, int use_matrices,
                                            const krvCoeffBlock* luma, const krvCoeffBlock* chroma);

}  // namespace ns_avc
