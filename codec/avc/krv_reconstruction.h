// Reconstruction of residual blocks exactly as a decoder does it: the standard's scaling of
// the levels (flat, or with the quantisation matrices of a PPS), its inverse transforms
// (4x4, 8x8, the Intra 16x16 luma DC and the 2x2 chroma DC Hadamard), addition to the
// prediction and clipping. The encoder rebuilds its reference pictures with it and the
// software decoder its output, so both see the same pixels.
//
// The objects work on block records: 17 luma entries (the 4x4 blocks in block order, then
// the Intra 16x16 DC block; an 8x8 block's 64 levels start at its first 4x4 entry) and 10
// chroma entries (Cb AC 0..3, Cb DC, Cr AC 0..3, Cr DC). The four blocks of a quadrant or of
// a chroma plane keep their 64 levels contiguous, 32-byte aligned. A record's `last` is the
// storage position of its last level in scan order and `count` its number of levels (for
// Intra 16x16 and chroma AC blocks: of AC levels).
//
// Levels are dequantised in place: after an operation the coefficient arrays hold scaled
// values, and the DC inverses leave each block's dequantised DC at its position 0. Whoever
// needs the levels afterwards copies them first.
//
// Every per-pixel step goes through the kernel tables of krv_recon_kernels.h; the fast
// paths (empty blocks, a single constant, a single level, four DC-only blocks at once, four
// blocks in one transform) all give the pixels of the full process. Destination and
// prediction may be the same pixels: nothing is copied where the residual is zero.
#pragma once

#include <cstdint>

#include "codec/avc/krv_dec_mb_syntax.h"
#include "codec/avc/krv_recon_kernels.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

inline constexpr uint32_t kReconstructionNoMemory = 0xfe0bffef;
inline constexpr uint32_t kScalingNoMemory4x4 = 0xf64affef;
inline constexpr uint32_t kScalingNoMemory8x8 = 0xf633ffef;
inline constexpr uint32_t kScalingMissingList = 0xf627ffbf;

// The single-coefficient paths: per storage position f of a 4x4 block and raster pixel k,
// the sign (0 or −1) and the number of halvings (0..2) the inverse transform applies to the
// dequantised value g; the low bits of g that the halvings lose (0, 1 or 3); and, for g's
// low bits h = 1..3 (block h − 1), the correction that makes (corr + (±g >> shift) + 32) >> 6
// the full transform's residual.
struct krv_single_coef_tables {
    alignas(32) int16_t signs[16][16];
    alignas(32) int16_t shifts[16][16];
    alignas(32) int16_t corrections[3][16][16];
    int16_t low_bits[16];
};
extern const krv_single_coef_tables kKrvSingleCoef;

class krvCReconstruction : public ns_util::krv_aligned_object {
public:
    krvCReconstruction(uintptr_t context, uint32_t* error, uint32_t cpu_flags, const krvCoeffBlock* luma,
                       const krvCoeffBlock* chroma);
    virtual ~krvCReconstruction();

    // The matrix class takes the six 4x4 lists (intra Y, Cb, Cr, inter Y, Cb, Cr) and the
    // two 8x8 lists (intra Y, inter Y), weights in storage order; the flat class ignores them.
    virtual void SetScalingMatrices(uint32_t* error, const uint8_t* const* lists4x4, const uint8_t* const* lists8x8);

    // ---- macroblock-level operations (qp: 0..51, the chroma QP for chroma)

    // Luma 4x4 block `block` (block order) of an Intra 4x4 macroblock.
    virtual void ReconstructIntra4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                     int block, int qp);
    // 8x8 block `quadrant` of an Intra 8x8 macroblock.
    virtual void ReconstructIntra8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                     int quadrant, int qp);
    // The whole Intra 16x16 luma residual: DC block, and the AC blocks when has_ac.
    virtual void ReconstructIntra16x16(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                       int qp, int has_ac);
    // One 8x8 quadrant of an inter macroblock (its pixels at dst, pred).
    virtual void ReconstructInter8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                     int quadrant, int qp, int transform8x8);
    // The inter luma residual of the quadrants whose pattern bit is set; the others copy.
    virtual void ReconstructInterLuma(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                      int qp, int cbp_luma, int transform8x8);
    // One chroma plane (first record 0 for Cb, 5 for Cr) with the chroma pattern (0: none,
    // 1: DC only, 2: DC and AC); inter picks the inter lists of the matrix class.
    virtual void ReconstructChroma(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                   int first, int qp, int pattern, int inter);

    // ---- block-level operations, also used by the mode decision

    // Four 4x4 blocks (an 8x8 area) whose position 0 already holds the dequantised DC.
    virtual void ReconstructAcQuad(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                   const krvCoeffBlock* records, int qp);
    // Four blocks holding only their dequantised DC.
    virtual void ReconstructDcQuad(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                   const krvCoeffBlock* records, int qp);
    // The current record's 8x8 block, one block, or a group of four.
    virtual void ReconstructBlock8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                     int qp);
    virtual void ReconstructAcBlock(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                    int qp);
    virtual void ReconstructFullBlock(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                      int qp);
    virtual void AddDcBlock(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride);
    virtual void AddDequantDcBlock(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                   int qp);
    virtual void ReconstructSingleCoef(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                       int qp);
    virtual void ReconstructFullQuad(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                     int qp);
    virtual void ReconstructAcQuadJoint(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                        int qp);
    virtual void AddDcQuadJoint(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride);
    // The DC inverses write each block's dequantised DC into its position 0.
    virtual void InverseLumaDc(const krvCoeffBlock* dc, int qp);
    virtual void InverseChromaDc(const krvCoeffBlock* plane, int qp);

    // ---- the transform-free screen-content residual (krvCScReconstruction; nothing here)

    // The luma quadrants whose pattern bit is set; the others copy.
    virtual void ScReconstructLuma(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int qp,
                                   int cbp_luma);
    // One quadrant (its pixels at dst, pred) from luma records 4 × quadrant on.
    virtual void ScReconstructQuad(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                   int quadrant, int qp);
    // One chroma plane (first record 0 for Cb, 5 for Cr); pattern 0 copies.
    virtual void ScReconstructChroma(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                     int first, int qp, int pattern);

    // Block 4x4 of the current record by its level count; the same for a block whose
    // position 0 holds its dequantised DC and whose count is its AC levels.
    void ReconstructBlock4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int qp);
    void ReconstructAcBlock4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int qp);

    // Plain copies (the decoder moves pixels between its own buffers with them).
    static void CopyPred4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride);
    static void CopyPred8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride);
    static void CopyBlock16x16(uint8_t* dst, int32_t dst_stride, const uint8_t* src);  // src stride 32

    const krvReconKernels& kernels() const { return kernels_; }
    const krvReconQmKernels& qm_kernels() const { return qm_kernels_; }

protected:
    using Table4 = uint16_t[52][16];
    using Table8 = uint16_t[52][64];

    // Four blocks done jointly when at least two of them have two or more levels.
    static bool QuadIsDense(const krvCoeffBlock* records, bool dc_in_place);
    // More than one of four DC values leaves a non-zero residual.
    static bool DcQuadIsDense(const krvCoeffBlock* records);
    void Copy(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int size) const;
    // The dequantised value of one level at position `at`, as the full path computes it.
    int16_t DequantOne(int16_t level, int at, int qp) const;

    krvReconKernels kernels_;
    krvReconQmKernels qm_kernels_;
    uint32_t cpu_flags_;
    const krvCoeffBlock* luma_;
    const krvCoeffBlock* chroma_;
    const krvCoeffBlock* current_ = nullptr;
    // The tables in use: the flat constants, or those of the matrix class's current list.
    const Table4* table4_;
    const Table8* table8_;
    const uint16_t* luma_dc_;    // 52 multipliers
    const uint16_t* chroma_dc_;  // 52 multipliers
    bool matrices_ = false;
    // The matrix object reconstructs nothing until its lists were set.
    bool ready_ = true;
    // DC results before they are distributed (16 values), and the joint AC path's saved DCs.
    int16_t* scratch_dc_ = nullptr;
    int16_t* scratch_ = nullptr;
};

class krvCReconstructionQm final : public krvCReconstruction {
public:
    krvCReconstructionQm(uintptr_t context, uint32_t* error, uint32_t cpu_flags, const krvCoeffBlock* luma,
                         const krvCoeffBlock* chroma);
    ~krvCReconstructionQm() override;
    // Allocates the tables on first use (kScalingNoMemory4x4, kScalingNoMemory8x8). Given
    // 4x4 lists must all be present (kScalingMissingList, nothing changed); a missing 8x8
    // list keeps the table it had.
    void SetScalingMatrices(uint32_t* error, const uint8_t* const* lists4x4, const uint8_t* const* lists8x8) override;

    // Each makes the tables of its block kind current, then does the base work.
    void ReconstructIntra4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int block,
                             int qp) override;
    void ReconstructIntra8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                             int quadrant, int qp) override;
    void ReconstructIntra16x16(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int qp,
                               int has_ac) override;
    void ReconstructInter8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                             int quadrant, int qp, int transform8x8) override;
    void ReconstructInterLuma(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int qp,
                              int cbp_luma, int transform8x8) override;
    void ReconstructChroma(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int first,
                           int qp, int pattern, int inter) override;
    void ReconstructAcQuad(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                           const krvCoeffBlock* records, int qp) override;
    void ReconstructDcQuad(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                           const krvCoeffBlock* records, int qp) override;

private:
    // The 4x4 block: six lists' tables, then the luma DC and four chroma DC multipliers.
    struct tables4 {
        Table4 lists[6];
        uint16_t dc[5][52];
    };
    struct tables8 {
        Table8 lists[2];
    };
    void UseIntraLuma();
    void UseInterLuma();

    tables4* tables4_ = nullptr;
    tables8* tables8_ = nullptr;
};

// Screen content: blocks hold pixel differences scaled by 4 and quantised with one step per
// QP, in raster order (entry 4y + x), no transform. A level l gives the residual
// (l × S(qp) + 8) >> 4, S(qp) = 13, 14, 16, 18, 20, 22 by QP % 6, doubled every 6 QPs.
class krvCScReconstruction final : public krvCReconstruction {
public:
    krvCScReconstruction(uintptr_t context, uint32_t* error, uint32_t cpu_flags, const krvCoeffBlock* luma,
                         const krvCoeffBlock* chroma);

    void ScReconstructLuma(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int qp,
                           int cbp_luma) override;
    void ScReconstructQuad(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int quadrant,
                           int qp) override;
    void ScReconstructChroma(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int first,
                             int qp, int pattern) override;

    const krvScReconKernels& sc_kernels() const { return sc_kernels_; }

private:
    // Four blocks: jointly scaled when at least two hold two or more levels, else one by one.
    void ReconstructScBlocks(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                             const krvCoeffBlock* records, int qp);

    krvScReconKernels sc_kernels_;
};

// A krvCReconstructionQm when use_matrices is set, else the screen-content class for kind 1,
// else the flat class; null on failure.
krvCReconstruction* krvCreateReconstruction(uintptr_t context, int kind, uint32_t cpu_flags, int use_matrices,
                                            const krvCoeffBlock* luma, const krvCoeffBlock* chroma);

}  // namespace ns_avc
