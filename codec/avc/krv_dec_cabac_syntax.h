// The macroblock-layer syntax of CABAC slices: the standard's binarisations and context
// choices for frame macroblocks, reading the neighbours' decisions from the macroblock
// record, and the screen-content class with one more macroblock type, three flags with
// contexts of their own and raw bypass reads.
//
// The initial context states of every slice QP and initialisation model are computed once,
// so a slice starts with a 460-byte copy. Decisions go through one function pointer: the
// plain routine, or the branch-free one on processors with SSE2.
//
// Reads stay inside the slice data: every unary and Exp-Golomb loop stops at the largest
// value its element can have, and the engine reads zeros past the data, so a corrupt
// macroblock ends with BitsConsumed beyond the data for the slice decoder to see.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_cabac_engine.h"
#include "codec/avc/krv_dec_mb_syntax.h"
#include "codec/avc/krv_mb_info.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

inline constexpr uint32_t kCabacSyntaxNoMemory = 0xffa0ffef;
inline constexpr uint32_t kCabacSyntaxCreateFailed = 0xffc5ffee;

// Initial states of the screen-content context bytes, set at every slice start.
inline constexpr uint8_t kScTextFlagStates[3] = {0x44, 0x09, 0x59};  // by text neighbours 0..2
inline constexpr uint8_t kScFlagState = 0x7d;

class krvCABACDecMBSyntax : public krvIDecMBSyntax, public krvCommonDecMBSyntax, public ns_util::krv_aligned_object {
public:
    // A krvScCABACDecMBSyntax for kind 1, else the plain class. The decision routine is the
    // branch-free one when bit 0 of cpu_flags is set. Null with *result set on failure.
    static std::unique_ptr<krvCABACDecMBSyntax> Create(uintptr_t alloc_context, uint32_t* result,
                                                       krvMbContext* context, krvMbInfoCursor** cursor,
                                                       uint32_t cpu_flags, int kind);
    ~krvCABACDecMBSyntax() override;

    uint32_t ReadMbType(int i_slice) override;
    uint32_t ReadTextResidualFlag() override { return 0; }
    uint32_t ReadIntraCopyFlag() override { return 0; }
    uint32_t ReadNeighbourVectorFlag() override { return 0; }
    uint32_t ReadCodedBlockPattern() override;
    int32_t ReadMbQpDelta() override;
    uint32_t ReadTransformSize8x8Flag() override;
    uint32_t ReadPrevIntraPredModeFlag() override { return Decide(68); }
    uint32_t ReadRemIntraPredMode() override;
    uint32_t ReadIntraChromaPredMode() override;
    uint32_t ReadRefIdx(int largest, int block8x8) override;
    uint32_t ReadMvd(int block4x4, int16_t* out_pair) override;
    uint32_t ReadSubMbTypes(uint8_t* out_four) override;
    uint32_t ReadResidualBlockCavlc(krvCoeffBlock*, int, int) override { return 0; }
    uint32_t ReadChromaDcCavlc(krvCoeffBlock*) override { return 0; }
    uint32_t ReadCavlcBlocks(const krvCavlcBlockRun&) override { return 0; }
    uint32_t ReadResidualBlockCabac(krvCoeffBlock* block, int category, int block_index, int intra) override;
    uint32_t ReadScResidualBlockCabac(krvCoeffBlock*, int, int) override { return 0; }
    uint32_t InitSlice(int model, int qp) override;
    uint32_t ReadMbSkipFlag() override;
    uint32_t ReadEndOfSlice() override { return engine_.Terminate(); }

    // The screen-content reads; the plain class answers 0.
    virtual uint32_t ReadRawBin() { return 0; }
    virtual uint32_t ReadBin(uint8_t*) { return 0; }
    virtual uint32_t ReadRawBits(int) { return 0; }
    virtual int32_t ReadRawSe() { return 0; }
    virtual void SetScMode(int) {}
    // The I mb_type binarisation with the six contexts of its first bin, luma-pattern bin,
    // two chroma bins and two prediction-mode bins: 0 (I_NxN), 1..24 (I_16x16), 25 (I_PCM).
    virtual uint32_t ReadIMbTypeBins(const uint16_t* contexts);

    // I_PCM: hands the engine's position to the reader at the byte boundary where the
    // samples start, and restarts the engine at the reader's byte boundary after them.
    void HandBackToReader();
    void RestartEngine();

    // Bits of the slice data the macroblocks have read so far.
    int64_t BitsConsumed() const { return engine_.BitsConsumed(); }
    uint8_t* States() { return states_; }
    krvCabacEngine& engine() { return engine_; }
    const uint8_t* ContextTable() const { return table_; }
    krvCabacDecisionFn decision() const { return decide_; }

protected:
    krvCABACDecMBSyntax(krvMbContext* context, krvMbInfoCursor** cursor, uint32_t cpu_flags);
    uint32_t Allocate(uintptr_t alloc_context);

    uint32_t Decide(int ctx) { return decide_(&engine_, &states_[ctx]); }
    uint32_t Bypass() { return engine_.Bypass(); }
    uint32_t ExpGolombBypass(int k, int max_prefix);
    // A coded block after its coded_block_flag: the significance map over levelListIdx
    // 0..max_index, then the levels, written at storage[levelListIdx].
    uint32_t ReadBlockBody(krvCoeffBlock* block, int sig_base, int last_base, int abs_base, int max_index,
                           const uint8_t* sig_inc, const uint8_t* last_inc, const uint8_t* storage);
    // The levels, last coefficient first: `positions` holds the levelListIdx of each
    // coefficient in scan order.
    void ReadLevels(krvCoeffBlock* block, const uint8_t* positions, int count, int abs_base, const uint8_t* storage);
    // Bit of element 11 of the left or top neighbour, or `missing` when it does not exist.
    uint32_t NeighbourCbf(int neighbour, int bit, uint32_t missing) const;
    bool Exists(int neighbour) const;
    const krvMbInfoCursor& cursor() const { return **cursor_; }
    int32_t width_mbs() const { return context_->width_mbs; }

    krvCabacDecisionFn decide_;
    krvCabacEngine engine_{};
    uint8_t* states_ = nullptr;  // 460 working states
    const uint8_t* table_ = nullptr;  // initial states by QP, model and context, shared
    int32_t not_ipcm_ = 1;       // the current macroblock is not I_PCM
    int32_t prev_not_ipcm_ = 1;  // nor the previous one
    krvMbContext* context_;
    krvMbInfoCursor** cursor_;
};

class krvScCABACDecMBSyntax final : public krvCABACDecMBSyntax {
public:
    uint32_t ReadTextResidualFlag() override { return ReadBin(&sc_states_[3]); }
    uint32_t ReadIntraCopyFlag() override { return ReadBin(&sc_states_[4]); }
    uint32_t ReadNeighbourVectorFlag() override { return ReadBin(&sc_states_[5]); }
    uint32_t ReadScResidualBlockCabac(krvCoeffBlock* block, int plane, int block_index) override;
    uint32_t InitSlice(int model, int qp) override;

    uint32_t ReadRawBin() override { return Bypass(); }
    uint32_t ReadBin(uint8_t* state) override { return decide_(&engine_, state); }
    uint32_t ReadRawBits(int n) override;
    int32_t ReadRawSe() override;
    void SetScMode(int level) override { sc_level_ = static_cast<uint8_t>(level); }
    uint32_t ReadIMbTypeBins(const uint16_t* contexts) override;

    uint8_t sc_level() const { return sc_level_; }
    // The text flag's three states, then the three flags'.
    const uint8_t* sc_states() const { return sc_states_; }

private:
    friend class krvCABACDecMBSyntax;
    using krvCABACDecMBSyntax::krvCABACDecMBSyntax;

    uint8_t sc_level_ = 2;
    uint8_t sc_states_[6] = {};
};

}  // namespace ns_avc
