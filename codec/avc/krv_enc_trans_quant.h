// Transform and quantisation of the encoder: turns one macroblock's residual into quantised
// levels ready for the entropy writers. Forward transforms (4x4 core, 8x8, the luma DC 4x4
// and chroma DC 2x2 Hadamards), quantisation by per-QP multiplier and rounding-bias tables
// (flat, or weighted by the encoder's quantisation matrices), zig-zag scan, counting, the
// CAVLC level/run lists and decimation scores.
//
// Every per-coefficient step goes through the kernel table, which the constructor fills from
// the CPU-flag word (plain kernels first, then each level the word has), so vector forms can
// replace the plain ones. Quantisation is multiply and shift with a fixed shift of 16; the
// multipliers already carry the QP's scale.
//
// Coefficient blocks are stored column by column: entry 4u + v (8u + v) holds horizontal
// frequency u and vertical frequency v. Scan tables, weight lists and positions use that
// order. The chroma DC block is DC(0,0), DC(1,0), DC(0,1), DC(1,1) of the plane's blocks.
//
// One object belongs to each macroblock encoder and is never shared between threads; the
// flat tables are constant and a matrix-table block is read-only once built.
#pragma once

#include <array>
#include <cstdint>

#include "codec/avc/krv_dec_mb_syntax.h"
#include "codec/avc/krv_enc_tables.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

inline constexpr uint32_t kTransQuantNoMatrixTables = 0xfd70ffa2;

// A coded block as the entropy writers read it: the levels in scan order and, for CAVLC,
// the level list (highest position first), the runs below each level, TotalCoeff and
// total_zeros. The arrays of the 17 luma descriptors lie 32, 32 and 16 bytes apart.
struct krvEncCodedBlock {
    int16_t* scanned;
    int16_t* levels;
    uint8_t* runs;
    uint8_t count;
    uint8_t total_zeros;
};

// ---- kernel signatures (contracts with the plain kernels in krv_enc_trans_quant.cpp)

using krv_dc_has_level_fn = int (*)(const int16_t* dc, int threshold);
using krv_quant_dc_fn = int (*)(int16_t* dc, int mf, int bias);
using krv_sub_dct_fn = void (*)(int16_t* out, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                                int32_t pred_stride);
using krv_quant_fn = int (*)(int16_t* coefficients, const uint16_t* mf, const uint16_t* bias);
using krv_quant_quad_fn = int (*)(int16_t* coefficients, int32_t* flags, const uint16_t* mf, const uint16_t* bias);
using krv_scan_fn = void (*)(int16_t* out, const int16_t* in, const uint8_t* table);
using krv_interleave_fn = void (*)(int16_t* out, const int16_t* in, int32_t* flags, const uint8_t* table);
using krv_count_fn = int (*)(krvEncCodedBlock* block, int32_t* last);
using krv_count_levels_fn = int (*)(int32_t* last, const int16_t* levels);
using krv_run_level_fn = int (*)(int16_t* level_list, uint8_t* run_list, int32_t* last, const int16_t* levels);
using krv_decimate_block_fn = int (*)(const int16_t* scanned);
using krv_decimate_fn = int (*)(const uint8_t* runs, int count, int total_zeros, const uint8_t* run_table,
                                const int16_t* scanned, int last);
using krv_level_one_fn = int (*)(const int16_t* levels);

// The 40 entries, in their fixed order.
struct krvEncTransQuantKernels {
    krv_dc_has_level_fn ChromaDcHasLevel;
    krv_quant_dc_fn QuantLumaDc;
    krv_quant_dc_fn QuantChromaDc;
    krv_sub_dct_fn SubDct4x4;
    krv_sub_dct_fn SubDct4x4Quad;
    krv_sub_dct_fn SubDct8x8;
    krv_quant_fn Quant4x4;
    krv_quant_quad_fn Quant4x4Quad;
    krv_quant_quad_fn Quant4x4QuadOr;
    krv_quant_fn Quant8x8;
    krv_scan_fn Scan4x4;
    krv_scan_fn Scan8x8;
    krv_interleave_fn Interleave8x8;
    // {CABAC form, CAVLC form} of the counting wrappers.
    krv_count_fn CountChromaDcForms[2];
    krv_count_fn CountAcForms[2];
    krv_count_fn Count4x4Forms[2];
    krv_count_fn Count8x8Forms[2];
    // The forms SetEntropyMode selected.
    krv_count_fn CountChromaDc;
    krv_count_fn CountAc;
    krv_count_fn Count4x4;
    krv_count_fn Count8x8;
    krv_count_levels_fn CountLevelsChromaDc;
    krv_count_levels_fn CountLevelsAc;
    krv_count_levels_fn CountLevels4x4;
    krv_count_levels_fn CountLevels8x8;
    krv_run_level_fn RunLevelChromaDc;
    krv_run_level_fn RunLevelAc;
    krv_run_level_fn RunLevel4x4;
    krv_run_level_fn RunLevel8x8;
    krv_decimate_block_fn DecimateScore4x4;
    krv_decimate_block_fn DecimateScoreAc;
    krv_decimate_fn DecimateScore;
    krv_decimate_fn DecimateScoreCabac;
    krv_decimate_fn DecimateScoreCavlc;
    krv_level_one_fn IsLevelOne4x4;
    krv_level_one_fn IsLevelOne8x8;
};
static_assert(sizeof(krvEncTransQuantKernels) == 40 * sizeof(void*), "forty kernel entries");

// The counting wrappers of one counting or list kernel: the CABAC form counts, the CAVLC
// form also builds the lists and total_zeros. The AC forms start at the scanned block's
// second value. Each level that replaces a kernel installs its wrappers too.
template <krv_count_levels_fn CountLevels, int First>
int krvCountCabac(krvEncCodedBlock* b, int32_t* last) {
    return CountLevels(last, b->scanned + First);
}
template <krv_run_level_fn RunLevel, int First>
int krvCountCavlc(krvEncCodedBlock* b, int32_t* last) {
    const int count = RunLevel(b->levels, b->runs, last, b->scanned + First);
    b->total_zeros = static_cast<uint8_t>(*last + 1 - count);
    return count;
}

// Fills the table for a flag word: plain kernels, then each level of the word in order.
// The entropy-selected entries are left null (SetEntropyMode fills them).
void krvFillEncTransQuantKernels(krvEncTransQuantKernels* kernels, uint32_t cpu_flags);

// Overwrites the entries that have a member at `level` (one bit of kKrvKernelLevels).
void krvInstallEncTransQuantMembers(krvEncTransQuantKernels* kernels, uint32_t level);

// One QP's quantisation row: multipliers and biases of a 4x4 (16) or 8x8 (64) block.
struct krvQuantRow {
    const uint16_t* mf;
    const uint16_t* bias;
};

// What SetMatrixTables reads: the lookup tables' matrix block and the decimation switch.
struct krvMatrixTableSettings {
    const uint16_t* matrix_tables;
    int32_t decimate;
};

// The built-in tables, exposed for the reconstruction and the tests.
namespace krv_quant_tables {
template <int N>
using Rows = std::array<std::array<uint16_t, N>, 52>;  // by QP
extern const Rows<16> kMf4;
extern const Rows<64> kMf8;
extern const Rows<16> kBias4Intra;
extern const Rows<16> kBias4Inter;
extern const Rows<64> kBias8Intra;
extern const Rows<64> kBias8Inter;
extern const uint8_t kWeight4[2][16];  // the encoder's own matrices: list 0 intra, 1 inter
extern const uint8_t kWeight8[2][64];
extern const std::array<uint8_t, 16> kScan4x4;
extern const std::array<uint8_t, 64> kScan8x8;
extern const std::array<uint8_t, 64> kInterleave8x8;  // entry 16g + j: 8x8 scan position 4j + g
extern const uint8_t kDecimateRuns[16];               // score of a level by the zeros below it
// The transform-free screen-content quantiser: one multiplier and one bias per QP, repeated
// over a row of 16 for the four-block quantiser.
extern const Rows<16> kScMf;
extern const Rows<16> kScBias;
}  // namespace krv_quant_tables

// The transform-free residual of a 4x4 area: out[4y + x] = 4 × (source − prediction), row by
// row. Plain form, or the SSE2 one when bit 0 of the flag word is set.
krv_sub_dct_fn krvChooseScResidual4x4(uint32_t cpu_flags);

// The sixteen 4x4 sums of absolute differences of a 16x16 source and prediction, the 4x4
// blocks in raster order (sads[4 by + bx]). Plain form, or the SSSE3 one when the flag word
// has SSSE3.
using krv_block_sads_fn = void (*)(uint16_t* sads, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                                   int32_t pred_stride);
krv_block_sads_fn krvChooseBlockSads4x4(uint32_t cpu_flags);
void krv_block_sads4x4_plain(uint16_t* sads, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                             int32_t pred_stride);
void krv_block_sads4x4_ssse3(uint16_t* sads, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                             int32_t pred_stride);

// The four 4x4 blocks of an 8x8 source and prediction in raster order: each block's sum of
// absolute differences and its sum of differences (source minus prediction, the block's
// transform DC). Plain form, or the SSSE3 one when the flag word has SSSE3.
using krv_block_diffs_fn = void (*)(uint16_t* sads, int16_t* sums, const uint8_t* src, int32_t src_stride,
                                    const uint8_t* pred, int32_t pred_stride);
krv_block_diffs_fn krvChooseBlockDiffs8x8(uint32_t cpu_flags);
void krv_block_diffs8x8_plain(uint16_t* sads, int16_t* sums, const uint8_t* src, int32_t src_stride,
                              const uint8_t* pred, int32_t pred_stride);
void krv_block_diffs8x8_ssse3(uint16_t* sads, int16_t* sums, const uint8_t* src, int32_t src_stride,
                              const uint8_t* pred, int32_t pred_stride);

// The largest 4x4 sum of absolute residual values whose block quantises to all zeros with
// the row's multipliers and biases whatever the residual: no coefficient of the 4x4
// transform exceeds the sum times the largest magnitudes of its two basis vectors (1 or 2),
// and a coefficient quantises to 0 at or below floor(65535 / mf) - bias. -1 when none.
int krvQuietSad4x4(const uint16_t* mf, const uint16_t* bias);

class krvCEncTransQuant : public ns_util::krv_aligned_object {
public:
    krvCEncTransQuant(uintptr_t context, uint32_t* error, krvCoeffBlock* luma, krvCoeffBlock* chroma,
                      krvEncCodedBlock* luma_coded, krvEncCodedBlock* chroma_coded, uint8_t** nonzero_map,
                      uint32_t cpu_flags);
    virtual ~krvCEncTransQuant() = default;

    // Transform-free screen-content residual of the derived class; nothing here.
    virtual int ScEncodeLuma(uint8_t* cbp, const uint8_t* src, int32_t src_stride, const uint8_t* const* pred,
                             const int32_t* pred_stride, int qp);
    virtual int ScEncodeChroma(uint8_t* cbp, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                               int32_t pred_stride, int qp, int plane);

    // Places the four regions in the record's matrix-table block and fills them.
    static void InitTables(krvEncTables* tables);
    // 0, or kTransQuantNoMatrixTables with nothing changed when the block is missing.
    uint32_t SetMatrixTables(const krvMatrixTableSettings* settings);
    // flat != 0: the built-in tables; 0: the matrix tables (SetMatrixTables first).
    void SelectQuantTables(int flat);
    void SetEmptyBlockFlag(int32_t* flag) { empty_block_flag_ = flag; }
    void SetEntropyMode(int cabac);

    // ---- one macroblock's residual. Luma sources have stride 16 (the encoder's 16x16 copy),
    // chroma sources stride 8; the intra block operations take the block's own source and
    // prediction, the whole-macroblock ones the macroblock's. A plane's four chroma AC blocks
    // lie one after another, as the 16 luma blocks do. Each block ends with its record's
    // last position and count, its descriptor's count (and CAVLC lists) and its byte of the
    // non-zero map (luma by raster position 4y + x, then U and V).

    // One intra 4x4 block b (quadrant order; prediction stride 4); the pattern is the caller's.
    int EncodeIntra4x4(const uint8_t* src, const uint8_t* pred, int block, int qp);
    // One intra 8x8 quadrant (prediction stride 8): cbp bit p when it has a level.
    int EncodeIntra8x8(uint8_t* cbp, const uint8_t* src, const uint8_t* pred, int quadrant, int qp, int cabac);
    // Intra 16x16: the DC Hadamard block (record 16) and the AC blocks; cbp |= 15 with AC.
    int TransQuantLuma16x16(uint8_t* cbp, const uint8_t* src, const uint8_t* pred, int32_t pred_stride, int qp);
    // Inter luma, one prediction per quadrant, with decimation of cheap quadrants and of a
    // cheap macroblock when the switch is on.
    int TransQuantLumaInter(uint8_t* cbp, const uint8_t* src, const uint8_t* const* pred, const int32_t* pred_stride,
                            int qp, int transform8x8, int cabac);
    // One chroma plane (0 U, 1 V): *out = 2 with AC levels, 1 with DC levels only, else 0.
    int TransQuantChromaPlane(uint8_t* out, const uint8_t* src, const uint8_t* pred, int32_t pred_stride, int qp,
                              int intra, int plane);
    // Levels given instead of quantised, coded as the quantisers code theirs: the intra 16x16
    // DC block (16 levels, the first the DC of the whole macroblock) with no AC, and one
    // chroma plane's four DC levels with no AC (1 when any is non-zero, else 0).
    void SetLuma16x16DcLevels(const int16_t* levels);
    uint8_t SetChromaDcLevels(int plane, const int16_t* levels);
    // 1 when an inter residual would be coded empty (luma with 4x4 transforms; one chroma
    // plane). Luma blocks 0-3 and descriptor 0, or the U plane's blocks, serve as scratch.
    int CheckLumaSkip(const uint8_t* src, const uint8_t* pred, int32_t pred_stride, int qp);
    int CheckChromaSkip(const uint8_t* src, const uint8_t* pred, int32_t pred_stride, int qp);
    // The luma entropy inputs and the non-zero map, kept around a trial encoding.
    void SaveMbState();
    void RestoreMbState();
    // The four quadrants' 4x4 transforms into 16 blocks (quadrant order).
    void TransformLuma16x16(int16_t* coefficients, const uint8_t* src, const uint8_t* pred, int32_t pred_stride);

    // Coding one quantised block: coded == 0 clears the counts; otherwise scan (the count
    // form takes the descriptor as scanned), count, record last position and count, and
    // *count. The scored forms add the block's decimation score to *score.
    void CodeBlock4x4(krvCoeffBlock* block, krvEncCodedBlock* coded, int is_coded, uint8_t* count);
    void CodeAcBlock(krvCoeffBlock* block, krvEncCodedBlock* coded, int is_coded, uint8_t* count);
    void CodeBlock8x8(krvCoeffBlock* block, krvEncCodedBlock* coded, uint8_t* count);
    void CountBlock4x4(krvCoeffBlock* block, krvEncCodedBlock* coded, int is_coded, uint8_t* count);
    void CodeBlock4x4Scored(krvCoeffBlock* block, krvEncCodedBlock* coded, int is_coded, uint8_t* count,
                            uint8_t* score);
    void CodeAcBlockScored(krvCoeffBlock* block, krvEncCodedBlock* coded, int is_coded, uint8_t* count,
                           uint8_t* score);
    void CodeBlock8x8Scored(krvCoeffBlock* block, krvEncCodedBlock* coded, uint8_t* count, uint8_t* score);

    // Quantisation rows by QP: 4x4 intra, 4x4 inter, 8x8 inter, 8x8 intra.
    krvQuantRow quant4x4_intra_[52];
    krvQuantRow quant4x4_inter_[52];
    krvQuantRow quant8x8_inter_[52];
    krvQuantRow quant8x8_intra_[52];
    krvEncTransQuantKernels kernels_;
    // krvQuietSad4x4 of the flat inter rows by QP; -1 with matrices, whose rows may change.
    int16_t quiet_sad4x4_inter_[52];
    // The largest chroma DC magnitude that quantises to 0, by QP, from the flat inter rows.
    int32_t chroma_dc_quiet_[52];
    krv_block_sads_fn BlockSads4x4;
    krv_block_diffs_fn BlockDiffs8x8;

protected:
    // Counting after a quantiser reported a level: ORs 1 into the empty-block flag when the
    // count came out 0.
    void NoteCount(int count) {
        if (count == 0 && empty_block_flag_) *empty_block_flag_ |= 1;
    }

    enum class block_kind { b4x4, ac, b8x8 };
    // The common step of the Code*/Count* forms; returns the count.
    int Code(block_kind kind, krvCoeffBlock* block, krvEncCodedBlock* coded, bool scan, uint8_t* count,
             int32_t* last = nullptr);
    static void Clear(krvCoeffBlock* block, krvEncCodedBlock* coded, uint8_t* count);
    // Quadrant p coded as one 8x8 block (CABAC) or as its four interleaved lists (CAVLC).
    void CodeQuadrant8x8(int quadrant, int cabac);
    // A plane's four AC blocks (source stride 8), their DCs moved into the DC block.
    void TransformChroma(krvCoeffBlock* blocks, const uint8_t* src, const uint8_t* pred, int32_t stride);
    // Quadrant q once its four 4x4 blocks are quantised (`any` and `flags` from the four-block
    // quantiser): the flagged blocks coded, a cheap quadrant dropped when decimating. Returns
    // the quadrant's score (0 when empty or dropped) and sets its pattern bit when kept.
    int CodeQuadrant4x4(uint8_t* cbp, int quadrant, int any, const int32_t* flags);
    // A macroblock whose quadrant scores total 5 or less keeps no luma when decimating.
    void DecimateLuma(uint8_t* cbp, int total);
    // Quadrant p's records, descriptors and map bytes emptied.
    void ClearQuadrant(int quadrant);
    uint8_t* map() const { return *nonzero_map_; }

    // Matrix-table regions: 4x4 biases, 4x4 multipliers, 8x8 biases, 8x8 multipliers.
    const uint16_t* matrix_bias4x4_ = nullptr;
    const uint16_t* matrix_mf4x4_ = nullptr;
    const uint16_t* matrix_bias8x8_ = nullptr;
    const uint16_t* matrix_mf8x8_ = nullptr;

    krvCoeffBlock* luma_;
    krvCoeffBlock* chroma_;
    krvEncCodedBlock* luma_coded_;
    krvEncCodedBlock* chroma_coded_;
    uint8_t** nonzero_map_;
    int32_t entropy_mode_ = 0;  // 1 CABAC, 0 CAVLC
    int32_t decimate_ = 0;
    int32_t* empty_block_flag_ = nullptr;
    // The luma entropy inputs and the non-zero map of a macroblock, kept to undo a trial.
    struct Snapshot {
        int16_t scanned[17][16];
        int16_t levels[17][16];
        uint8_t runs[17][16];
        uint8_t count_zeros[17][2];
        uint8_t nonzero[24];
    } snapshot_ = {};
    static_assert(sizeof(Snapshot) == 1418, "the snapshot area");
    uintptr_t context_;
};

// Screen content without a transform: each pixel difference × 4 is quantised with the
// screen step of its QP and coded like a 4x4 level (blocks in raster order under the same
// scan). Luma keeps the quadrant and macroblock decimation of inter luma; a chroma plane is
// coded as four such blocks with no DC of its own, so it adds chroma pattern 2 or nothing.
class krvCScEncTransQuant final : public krvCEncTransQuant {
public:
    krvCScEncTransQuant(uintptr_t context, uint32_t* error, krvCoeffBlock* luma, krvCoeffBlock* chroma,
                        krvEncCodedBlock* luma_coded, krvEncCodedBlock* chroma_coded, uint8_t** nonzero_map,
                        uint32_t cpu_flags);

    int ScEncodeLuma(uint8_t* cbp, const uint8_t* src, int32_t src_stride, const uint8_t* const* pred,
                     const int32_t* pred_stride, int qp) override;
    int ScEncodeChroma(uint8_t* cbp, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                       int32_t pred_stride, int qp, int plane) override;
    // ScResidual4x4 on the four 4x4 areas of an 8x8 area, raster order.
    void ScResidualQuad(int16_t* coefficients, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                        int32_t pred_stride);

    krv_sub_dct_fn ScResidual4x4;
};

// krvCScEncTransQuant for kind 1 (screen content), else krvCEncTransQuant; null when memory
// is exhausted.
krvCEncTransQuant* krvCreateEncTransQuant(int kind, uintptr_t context, uint32_t cpu_flags, krvCoeffBlock* luma,
                                          krvCoeffBlock* chroma, krvEncCodedBlock* luma_coded,
                                          krvEncCodedBlock* chroma_coded, uint8_t** nonzero_map);

}  // namespace ns_avc
