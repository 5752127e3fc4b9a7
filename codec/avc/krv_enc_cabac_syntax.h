// The CABAC writer of the macroblock layer: binarises each element, picks its context from
// the neighbouring macroblocks' records, and codes the bins into the slice's buffer 16 bits
// at a time (krv_cabac_encode.h). The arithmetic code writes through the bit writer's byte
// position, so the writer's bit count follows the code and a rewind of the bit writer plus
// RestoreState undoes a macroblock.
//
// Neighbours come from the MB info cursor (left −1, top −width) and the context's
// availability bits; the coded-block-flags word of each macroblock (bits 0-15 luma 4x4 by
// raster index, 16-23 chroma AC, 24 luma DC, 25-26 chroma DC, 31 transform_size_8x8_flag)
// carries what coded_block_flag and transform_size_8x8_flag read of their neighbours.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_cabac_encode.h"
#include "codec/avc/krv_cabac_engine.h"
#include "codec/avc/krv_enc_mb_records.h"
#include "codec/avc/krv_enc_mb_syntax.h"

namespace ns_avc {

inline constexpr krv_result kCabacSyntaxNoTables = 0xff8fffef;
inline constexpr krv_result kCabacSyntaxNoObject = 0xffb3ffee;
inline constexpr krv_result kCabacSyntaxNullBitWriter = 0xff3bffbf;
inline constexpr uint32_t kCbfIpcm = 0x0fffffff;
inline constexpr uint32_t kCbfTransform8x8 = 0x80000000u;

class krvCABACEncMBSyntax : public krvIEncMBSyntax, public krvCommonEncMBSyntax {
public:
    krvCABACEncMBSyntax(uintptr_t owner, uint32_t cpu_flags, krvEncMbContext* context,
                        krvEncMbInfoCursor* cursor);
    // The initial-state table and the working states: 0 or kCabacSyntaxNoTables.
    krv_result AllocTables();

    krv_result WriteMbType(int32_t mb_type, int32_t i_slice) override;
    krv_result WriteCodedBlockPattern(int32_t pattern) override;
    krv_result WriteQpDelta(int32_t delta) override;
    krv_result WriteTransform8x8Flag(int32_t flag) override;
    krv_result WritePrevIntraPredFlag(int32_t flag) override {
        Decision(static_cast<uint32_t>(flag), 68);
        return 0;
    }
    krv_result WriteRemIntraPredMode(int32_t mode) override;
    krv_result WriteChromaPredMode(int32_t mode) override;
    krv_result WriteRefIdx(int32_t largest, int32_t ref_idx, int32_t block8x8) override;
    krv_result WriteMvd(int32_t block4x4, int32_t mvd) override;
    krv_result WriteSubMbTypes(const uint8_t* types) override;
    krv_result WriteResidualBlockCavlc(uint8_t, int32_t, int32_t, int32_t, const int16_t*,
                                       const uint8_t*) override {
        return 0;
    }
    krv_result WriteResidualBlockCabac(const int16_t* coefficients, int32_t count, int32_t cat, int32_t block,
                                       int32_t intra) override;
    krv_result WriteResidualBlock8x8Cabac(const int16_t* coefficients, int32_t count, int32_t block,
                                          int32_t intra) override;
    krv_result WriteScResidualFlag(int32_t) override { return 0; }
    krv_result WriteScCopyFlag(int32_t) override { return 0; }
    krv_result WriteScNoDisplacementFlag(int32_t) override { return 0; }
    krv_result WriteScResidualBlock(const int16_t*, int32_t, int32_t, int32_t) override { return 0; }
    krv_result InitContexts(int32_t model, int32_t qp) override;
    krv_result WriteEndOfSlice(int32_t last) override;
    krv_result WriteSkipFlag(int32_t flag) override;
    krv_result SaveState() override {
        snapshot_ = state_;
        return 0;
    }
    krv_result RestoreState() override {
        state_ = snapshot_;
        return 0;
    }

    // Takes the bit writer and starts the code after what it holds (byte-aligned: the slice
    // header ends with cabac_alignment_one_bit); a writer without a buffer is only stored.
    // kCabacSyntaxNullBitWriter for null.
    krv_result SetBitWriter(krvCEncBitstream* bits) override;
    // After I_PCM samples (byte-aligned): a new code follows them directly.
    void RestartAfterPcm();

    // The whole coder before a macroblock: engine, context states and the I_PCM history,
    // so that the macroblock can be taken back (with the bit writer rewound to where it
    // stood) and coded another way.
    struct mb_snapshot {
        krvCabacEncState engine;
        int32_t not_ipcm, prev_not_ipcm;
        bool spilling;
        uint8_t states[kCabacContexts + 6];
    };
    void SaveMb(mb_snapshot* to) const;
    void RestoreMb(const mb_snapshot& from);
    // The bits of the code so far, counted from the start of the bit writer's buffer:
    // what is out, the pending and held words, and the shifts still in `low`.
    uint64_t CodedBits() const;

    krv_encode_decision_fn decision_kernel() const { return encode_; }
    const krvCabacEncState& engine() const { return state_; }
    const uint8_t* states() const { return states_.get(); }
    uintptr_t owner() const { return owner_; }

protected:
    // Makes sure `need` bytes of output (plus the held words) fit the bit writer's buffer
    // before an element is coded. Once they do not, the bit writer's overflow flag is set
    // and the rest of the code goes to a scratch area, restarted at every check, so
    // nothing lands outside the buffer; the slice then fails.
    void Room(int need);
    void StartCode();
    void Decision(uint32_t bin, int ctx) { encode_(bin, &state_, bits_->ByteCursor(), &states_[ctx]); }
    void Bypass(uint32_t bin) { EncodeBypass(bin, &state_, bits_->ByteCursor()); }
    void Terminate(uint32_t bin) { EncodeTerminate(bin, &state_, bits_->ByteCursor()); }
    // count 1 bins (the first at `first`, the rest at `next`) and a 0 at `next`.
    void EncodeUnary(int count, int first, int next);
    void EncodeExpGolombSuffix(uint32_t value, int k);
    virtual void WriteIMbTypeBins(int32_t type, int first_ctx, const uint8_t* contexts);
    void WriteBlockBody(const int16_t* coefficients, int32_t count, int max_index, int sig_base,
                        int last_base, int level_base, const uint8_t* sig_inc, const uint8_t* last_inc);
    // The neighbour's value of a bit of its coded-block-flags word, or `missing`.
    uint32_t NeighbourCbf(int neighbour, int bit, uint32_t missing) const;
    bool Available(uint8_t bit) const { return (context_->avail & bit) != 0; }
    // Left (kAvailLeft) or top (kAvailTop) entry offset in the cursor's arrays.
    int32_t Offset(uint8_t bit) const {
        return bit == kAvailLeft ? -1 : -static_cast<int32_t>(context_->width_mbs);
    }

    krv_encode_decision_fn encode_;
    uintptr_t owner_;
    std::unique_ptr<uint8_t[]> table_;   // initial states by QP, model and ctxIdx
    std::unique_ptr<uint8_t[]> states_;  // 460 working states, then the screen-content six
    std::unique_ptr<uint8_t[]> spill_;   // where the code goes after an overflow
    bool spilling_ = false;
    krvCabacEncState state_{};
    krvCabacEncState snapshot_{};
    int32_t not_ipcm_ = 1;       // the current macroblock is not I_PCM
    int32_t prev_not_ipcm_ = 1;  // nor the previous one
    krvEncMbContext* context_;
    krvEncMbInfoCursor* cursor_;
};

// Screen content: three flags with contexts of their own, bypass bits and values, bins at a
// caller's context, and the text macroblock (I-type 26) announced by a bin of its own before
// the I binarisation while the text mode is on. The six extra states follow the 460.
class krvScCABACEncMBSyntax final : public krvCABACEncMBSyntax {
public:
    using krvCABACEncMBSyntax::krvCABACEncMBSyntax;
    krv_result InitContexts(int32_t model, int32_t qp) override;
    krv_result WriteScResidualFlag(int32_t value) override { return ScBin(value, 3); }
    krv_result WriteScCopyFlag(int32_t value) override { return ScBin(value, 4); }
    krv_result WriteScNoDisplacementFlag(int32_t value) override { return ScBin(value, 5); }
    krv_result WriteScResidualBlock(const int16_t* coefficients, int32_t count, int32_t kind,
                                    int32_t block) override;
    // A text plane can outgrow the room the macroblock type reserved: each of these checks
    // for its own.
    krv_result WriteFlag(int32_t bit) override;
    krv_result WriteBits(int32_t count, uint32_t value) override;
    krv_result WriteSignedValue(int32_t value) override;
    krv_result WriteContextBin(int32_t bin, uint8_t* context) override;
    krv_result SetTextMode(int32_t mode) override {
        text_mode_ = static_cast<uint8_t>(mode);
        return 0;
    }

protected:
    void WriteIMbTypeBins(int32_t type, int first_ctx, const uint8_t* contexts) override;

private:
    krv_result ScBin(int32_t value, int extra) {
        Decision(value != 0, kCabacContexts + extra);
        return 0;
    }
    uint8_t text_mode_ = 2;
};

// kind 1 makes the screen-content writer. Null when memory runs out, with the code in
// *result (0 on success).
std::unique_ptr<krvCABACEncMBSyntax> krvCreateCabacMbSyntax(uintptr_t owner, uint32_t cpu_flags,
                                                            krv_result* result, int kind,
                                                            krvEncMbContext* context,
                                                            krvEncMbInfoCursor* cursor);

}  // namespace ns_avc
