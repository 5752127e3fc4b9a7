// The writers of the macroblock layer. The macroblock encoder writes every syntax element
// through krvIEncMBSyntax, so one encoding path produces CAVLC, CABAC or nothing at all (the
// null writer of wavefront rows, whose bitstream is written later). Each writer also carries
// krvCommonEncMBSyntax: the slice's bit writer and the ue(v) the P_Skip run is written with.
//
// Elements take 32-bit values and return 0. A residual block for CAVLC is its TotalCoeff, nC
// (0-16, or kNcChromaDc for chroma DC), maxNumCoeff, total_zeros, the levels (non-zero
// coefficients in reverse scan order) and the run below each level.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_enc_bitstream.h"

namespace ns_avc {

// mb_qp_delta must lie in -26..25: a QP step beyond that (a macroblock that keeps a decoded
// stream's QP, say) is the same QP reached the other way round the 52 values.
inline int32_t krvWrapQpDelta(int32_t delta) {
    return delta > 25 ? delta - 52 : delta < -26 ? delta + 52 : delta;
}

inline constexpr krv_result kMbSyntaxNullBitWriter = 0xffadffbf;
inline constexpr int kNcChromaDc = 17;  // nC of the chroma DC blocks (the standard's −1)

class krvIEncMBSyntax {
public:
    virtual ~krvIEncMBSyntax() = default;

    // mb_type with the intra offset already added in P slices; i_slice selects CABAC's
    // binarisation.
    virtual krv_result WriteMbType(int32_t mb_type, int32_t i_slice) = 0;
    // CAVLC: the codeNum of the pattern; CABAC: the pattern itself.
    virtual krv_result WriteCodedBlockPattern(int32_t value) = 0;
    virtual krv_result WriteQpDelta(int32_t delta) = 0;
    virtual krv_result WriteTransform8x8Flag(int32_t flag) = 0;
    virtual krv_result WritePrevIntraPredFlag(int32_t flag) = 0;
    virtual krv_result WriteRemIntraPredMode(int32_t mode) = 0;
    virtual krv_result WriteChromaPredMode(int32_t mode) = 0;
    virtual krv_result WriteRefIdx(int32_t largest, int32_t ref_idx, int32_t block8x8) = 0;
    // mvd packed as krvPackMvd (horizontal low, vertical high); block4x4 in raster order.
    virtual krv_result WriteMvd(int32_t block4x4, int32_t mvd) = 0;
    virtual krv_result WriteSubMbTypes(const uint8_t* types) = 0;
    virtual krv_result WriteResidualBlockCavlc(uint8_t total_coeff, int32_t nc, int32_t max_num_coeff,
                                               int32_t total_zeros, const int16_t* levels,
                                               const uint8_t* runs) = 0;
    // coefficients in scan order; cat is ctxBlockCat 0-4; block the raster (or chroma) index.
    virtual krv_result WriteResidualBlockCabac(const int16_t* coefficients, int32_t count, int32_t cat,
                                               int32_t block, int32_t intra) = 0;
    // 64 coefficients in 8x8 zig-zag order; block = 4 × quadrant.
    virtual krv_result WriteResidualBlock8x8Cabac(const int16_t* coefficients, int32_t count, int32_t block,
                                                  int32_t intra) = 0;
    // Screen content: the residual-kind, region-copy and copy-without-residual flags, and a
    // full 16-coefficient block (kind 0 luma, 1 chroma).
    virtual krv_result WriteScResidualFlag(int32_t value) = 0;
    virtual krv_result WriteScCopyFlag(int32_t value) = 0;
    virtual krv_result WriteScNoDisplacementFlag(int32_t value) = 0;
    virtual krv_result WriteScResidualBlock(const int16_t* coefficients, int32_t count, int32_t kind,
                                            int32_t block) = 0;
    // model: cabac_init_idc 0-2, 3 for I slices.
    virtual krv_result InitContexts(int32_t model, int32_t qp) = 0;
    virtual krv_result WriteEndOfSlice(int32_t last) = 0;
    virtual krv_result WriteSkipFlag(int32_t flag) = 0;
    virtual krv_result SaveState() = 0;
    virtual krv_result RestoreState() = 0;

    // The screen-content extras (the plain writers do nothing): one bit, the low `count` bits
    // of a value, a signed Exp-Golomb value, a bin at a caller's context, and the text mode.
    virtual krv_result WriteFlag(int32_t) { return 0; }
    virtual krv_result WriteBits(int32_t, uint32_t) { return 0; }
    virtual krv_result WriteSignedValue(int32_t) { return 0; }
    virtual krv_result WriteContextBin(int32_t, uint8_t*) { return 0; }
    virtual krv_result SetTextMode(int32_t) { return 0; }
};

class krvCommonEncMBSyntax {
public:
    virtual ~krvCommonEncMBSyntax() = default;
    virtual krv_result WriteUe(uint32_t value) {
        bits_->WriteUe(value);
        return 0;
    }

    // kMbSyntaxNullBitWriter (nothing changed) for null.
    virtual krv_result SetBitWriter(krvCEncBitstream* bits);
    krvCEncBitstream* bit_writer() const { return bits_; }
    // Zero bits to the next byte boundary.
    void AlignZero() { bits_->AlignWithZeros(); }
    void WriteByte(uint8_t value) { bits_->PutBits(8, value); }

protected:
    krvCEncBitstream* bits_ = nullptr;
};

// Writes nothing: the macroblock layer of wavefront rows is written afterwards from the
// stored decisions.
class krvEncMBSyntaxFake final : public krvIEncMBSyntax, public krvCommonEncMBSyntax {
public:
    explicit krvEncMBSyntaxFake(uintptr_t owner) : owner_(owner) {}
    uintptr_t owner() const { return owner_; }
    krv_result WriteUe(uint32_t) override { return 0; }
    krv_result WriteMbType(int32_t, int32_t) override { return 0; }
    krv_result WriteCodedBlockPattern(int32_t) override { return 0; }
    krv_result WriteQpDelta(int32_t) override { return 0; }
    krv_result WriteTransform8x8Flag(int32_t) override { return 0; }
    krv_result WritePrevIntraPredFlag(int32_t) override { return 0; }
    krv_result WriteRemIntraPredMode(int32_t) override { return 0; }
    krv_result WriteChromaPredMode(int32_t) override { return 0; }
    krv_result WriteRefIdx(int32_t, int32_t, int32_t) override { return 0; }
    krv_result WriteMvd(int32_t, int32_t) override { return 0; }
    krv_result WriteSubMbTypes(const uint8_t*) override { return 0; }
    krv_result WriteResidualBlockCavlc(uint8_t, int32_t, int32_t, int32_t, const int16_t*,
                                       const uint8_t*) override {
        return 0;
    }
    krv_result WriteResidualBlockCabac(const int16_t*, int32_t, int32_t, int32_t, int32_t) override {
        return 0;
    }
    krv_result WriteResidualBlock8x8Cabac(const int16_t*, int32_t, int32_t, int32_t) override { return 0; }
    krv_result WriteScResidualFlag(int32_t) override { return 0; }
    krv_result WriteScCopyFlag(int32_t) override { return 0; }
    krv_result WriteScNoDisplacementFlag(int32_t) override { return 0; }
    krv_result WriteScResidualBlock(const int16_t*, int32_t, int32_t, int32_t) override { return 0; }
    krv_result InitContexts(int32_t, int32_t) override { return 0; }
    krv_result WriteEndOfSlice(int32_t) override { return 0; }
    krv_result WriteSkipFlag(int32_t) override { return 0; }
    krv_result SaveState() override { return 0; }
    krv_result RestoreState() override { return 0; }

private:
    uintptr_t owner_;
};

class krvCAVLCEncMBSyntax : public krvIEncMBSyntax, public krvCommonEncMBSyntax {
public:
    explicit krvCAVLCEncMBSyntax(uintptr_t owner) : owner_(owner) {}
    uintptr_t owner() const { return owner_; }

    krv_result WriteMbType(int32_t mb_type, int32_t) override {
        bits_->WriteUe(static_cast<uint32_t>(mb_type));
        return 0;
    }
    krv_result WriteCodedBlockPattern(int32_t code_num) override {
        bits_->WriteUe(static_cast<uint32_t>(code_num));
        return 0;
    }
    krv_result WriteQpDelta(int32_t delta) override {
        bits_->WriteSe(krvWrapQpDelta(delta));
        return 0;
    }
    krv_result WriteTransform8x8Flag(int32_t flag) override {
        bits_->PutBits(1, static_cast<uint32_t>(flag));
        return 0;
    }
    krv_result WritePrevIntraPredFlag(int32_t flag) override {
        bits_->PutBits(1, static_cast<uint32_t>(flag));
        return 0;
    }
    krv_result WriteRemIntraPredMode(int32_t mode) override {
        bits_->PutBits(3, static_cast<uint32_t>(mode));
        return 0;
    }
    krv_result WriteChromaPredMode(int32_t mode) override {
        bits_->WriteUe(static_cast<uint32_t>(mode));
        return 0;
    }
    krv_result WriteRefIdx(int32_t largest, int32_t ref_idx, int32_t) override {
        bits_->WriteTe(largest, static_cast<uint32_t>(ref_idx));
        return 0;
    }
    krv_result WriteMvd(int32_t block4x4, int32_t mvd) override;
    krv_result WriteSubMbTypes(const uint8_t* types) override;
    krv_result WriteResidualBlockCavlc(uint8_t total_coeff, int32_t nc, int32_t max_num_coeff,
                                       int32_t total_zeros, const int16_t* levels,
                                       const uint8_t* runs) override;
    krv_result WriteResidualBlockCabac(const int16_t*, int32_t, int32_t, int32_t, int32_t) override {
        return 0;
    }
    krv_result WriteResidualBlock8x8Cabac(const int16_t*, int32_t, int32_t, int32_t) override { return 0; }
    krv_result WriteScResidualFlag(int32_t) override { return 0; }
    krv_result WriteScCopyFlag(int32_t) override { return 0; }
    krv_result WriteScNoDisplacementFlag(int32_t) override { return 0; }
    krv_result WriteScResidualBlock(const int16_t*, int32_t, int32_t, int32_t) override { return 0; }
    krv_result InitContexts(int32_t, int32_t) override { return 0; }
    krv_result WriteEndOfSlice(int32_t) override { return 0; }  // CAVLC has no end_of_slice_flag
    krv_result WriteSkipFlag(int32_t) override { return 0; }    // skips are counted into mb_skip_run
    krv_result SaveState() override { return 0; }
    krv_result RestoreState() override { return 0; }

private:
    uintptr_t owner_;
};

// The screen-content elements in CAVLC: the three flags as ue(v), and u(1), u(n) and se(v).
class krvScCAVLCEncMBSyntax final : public krvCAVLCEncMBSyntax {
public:
    using krvCAVLCEncMBSyntax::krvCAVLCEncMBSyntax;
    krv_result WriteScResidualFlag(int32_t value) override { return WriteUe(static_cast<uint32_t>(value)); }
    krv_result WriteScCopyFlag(int32_t value) override { return WriteUe(static_cast<uint32_t>(value)); }
    krv_result WriteScNoDisplacementFlag(int32_t value) override {
        return WriteUe(static_cast<uint32_t>(value));
    }
    krv_result WriteFlag(int32_t bit) override {
        bits_->PutBits(1, static_cast<uint32_t>(bit) & 1);
        return 0;
    }
    krv_result WriteBits(int32_t count, uint32_t value) override;
    krv_result WriteSignedValue(int32_t value) override {
        bits_->WriteSe(value);
        return 0;
    }
};

// kind 1: the screen-content writer. Null only when memory runs out.
std::unique_ptr<krvCAVLCEncMBSyntax> krvCreateCavlcMbSyntax(uintptr_t owner, int kind);
std::unique_ptr<krvEncMBSyntaxFake> krvCreateNullMbSyntax(uintptr_t owner);

}  // namespace ns_avc
