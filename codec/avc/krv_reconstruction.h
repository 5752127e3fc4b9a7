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
inline constexpr uint32_t kScalingNoMemory4x4 = 0xf64affef;
inline constexpr uint32_t kScalingNoMemory8x8 = 0xf633ffef;
inline constexpr uint32_t kScalingMissingList = 0xf627ffbf;

class krvCReconstruction : public ns_util::krv_aligned_object {
public:
    krvCReconstruction(uintptr_t context, uint32_t* error, uint32_t cpu_flags, const krvCoeffBlock* luma,
                       const krvCoeffBlock* chroma);
    virtual ~krvCReconstruction();

    // The matrix class takes the six 4x4 lists (intra Y, Cb, Cr, inter Y, Cb, Cr) and the
    // two 8x8 lists (intra Y, inter Y), stored column by column; the flat class ignores them.
    virtual void SetScalingMatrices(uint32_t* error, const uint8_t* const* lists4x4, const uint8_t* const* lists8x8);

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
    using Scale4 = int32_t[6][16];  // LevelScale of one list by QP % 6 and stored position
    using Scale8 = int32_t[6][64];
    // Weight × normAdjust for `count` lists; a null list (or none) weighs 16 everywhere.
    static void BuildScales4(Scale4* out, const uint8_t* const* lists, int count);
    static void BuildScales8(Scale8* out, const uint8_t* const* lists, int count);

    // The lists in use: the flat ones, or the matrix class's own. The matrix object stays
    // `ready_` false, and reconstructs nothing, until its lists were set.
    Scale4* scale4_;
    Scale8* scale8_;
    bool ready_ = true;
    Scale4 flat4_[6];
    Scale8 flat8_[2];

private:
    void Block4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, const int16_t* levels,
                  const int32_t* scale, int qp, const int32_t* dc);
    void Block8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, const int16_t* levels,
                  const int32_t* scale, int qp);

    const krvCoeffBlock* luma_;
    const krvCoeffBlock* chroma_;
    // Working space of the DC transforms (32 and 64 bytes, aligned).
    int16_t* scratch_dc_ = nullptr;
    int16_t* scratch_ = nullptr;
};

class krvCReconstructionQm final : public krvCReconstruction {
public:
    krvCReconstructionQm(uintptr_t context, uint32_t* error, uint32_t cpu_flags, const krvCoeffBlock* luma,
                         const krvCoeffBlock* chroma);
    ~krvCReconstructionQm() override;
    // Allocates the list tables on first use (kScalingNoMemory4x4, kScalingNoMemory8x8).
    // Given 4x4 lists must all be present (kScalingMissingList, nothing changed); a missing
    // 8x8 list keeps the table it had.
    void SetScalingMatrices(uint32_t* error, const uint8_t* const* lists4x4, const uint8_t* const* lists8x8) override;

private:
    Scale4* tables4_ = nullptr;
    Scale8* tables8_ = nullptr;
};

// A krvCReconstructionQm when use_matrices is set, else the flat class; null on failure.
krvCReconstruction* krvCreateReconstruction(uintptr_t context, int kind, uint32_t cpu_flags, int use_matrices,
                                            const krvCoeffBlock* luma, const krvCoeffBlock* chroma);

}  // namespace ns_avc
