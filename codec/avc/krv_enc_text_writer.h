// The text writers of the screen-content encoder: one plane of a text macroblock (16x16
// luma, 8x8 Cb, 8x8 Cr) from its text record and its reconstructed samples, which are line
// values, ramps and palette colours. The line structure goes first (mode, flat-line mask,
// the line flags and values), then the other lines as a two-colour bitmap or as palette
// indices predicted from the samples beside and above; colours can come from the previous
// text macroblock's palette. The CAVLC writer puts every element as plain bits, the CABAC
// writer codes the flags with 34 contexts of its own and the values as bypass bins.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_enc_mb_syntax.h"
#include "codec/avc/krv_enc_text_quant.h"
#include "codec/avc/krv_text_syntax.h"

namespace ns_avc {

inline constexpr krv_result kTextWriterNoContexts = 0xfe3cffef;

class krvCEncTextWriter {
public:
    virtual ~krvCEncTextWriter() = default;
    krvCEncTextWriter(const krvCEncTextWriter&) = delete;
    krvCEncTextWriter& operator=(const krvCEncTextWriter&) = delete;

    // At every slice start, with the macroblock contexts.
    virtual void InitTextContexts() {}
    void SetLumaStride(int32_t stride) { luma_stride_ = stride; }

    // One plane (0 Y, 1 Cb, 2 Cr): previous is the same plane of the last text macroblock,
    // recon the block's top-left sample in the reconstructed plane. Leaves the palette the
    // block was written with in the record's colour table and count, for the next block.
    // Returns 0.
    krv_result WriteBlock(krvTextRecord* record, const krvTextRecord* previous, const uint8_t* recon, int plane);

protected:
    explicit krvCEncTextWriter(krvIEncMBSyntax* syntax) : syntax_(syntax) {}

    // A flag and the context the CABAC form codes it with (CAVLC: one bit).
    virtual void Flag(int bin, int context) = 0;
    virtual void FlatMask(uint32_t mask, uint32_t previous_mask) = 0;
    virtual void TwoColourMap() = 0;
    virtual void UpdateRun(int, int) {}
    virtual void ResetRun() {}
    // The context of "equals the sample before it along the line".
    virtual int RunContext() const { return 17; }

    void WriteValue(uint32_t value, int bits) {
        if (bits > 0) syntax_->WriteBits(bits, value);
    }
    void WriteSigned(int value) { syntax_->WriteSignedValue(value); }
    bool RowNeighbour() const { return cur_->row_neighbour != nullptr; }
    const uint8_t* Sample(int line, int k) const { return recon_ + line * line_step_ + k * sample_step_; }

    krvIEncMBSyntax* syntax_;
    int32_t size_ = 16;
    int32_t luma_stride_ = 0;
    int32_t stride_ = 0;
    int32_t plane_ = 0;
    const uint8_t* recon_ = nullptr;
    krvTextRecord* cur_ = nullptr;
    const krvTextRecord* prev_ = nullptr;
    ptrdiff_t line_step_ = 0, sample_step_ = 1;

private:
    void WriteLinePart();
    void WriteColour(int colour);
    void WriteTwoColours();
    void WritePalette();
    void WritePixel(int sample, int predictor, int kind);
    void WritePixel3(int sample, int left, int above);
    void WriteLine(int line, int reference);
    void AddColour(int colour);

    // The palette colours may come from: colour -> index, and how many.
    const uint8_t* reference_ = nullptr;
    int reference_size_ = 0;
};

class krvCEncTextWriterCavlc final : public krvCEncTextWriter {
public:
    explicit krvCEncTextWriterCavlc(krvIEncMBSyntax* syntax) : krvCEncTextWriter(syntax) {}

protected:
    void Flag(int bin, int) override { syntax_->WriteFlag(bin); }
    void FlatMask(uint32_t mask, uint32_t) override { WriteValue(mask, size_); }
    void TwoColourMap() override;
};

class krvCEncTextWriterCabac final : public krvCEncTextWriter {
public:
    explicit krvCEncTextWriterCabac(krvIEncMBSyntax* syntax) : krvCEncTextWriter(syntax) {}
    ~krvCEncTextWriterCabac() override;
    krv_result AllocContexts();

    void InitTextContexts() override;
    const uint8_t* contexts() const { return contexts_; }

protected:
    void Flag(int bin, int context) override { syntax_->WriteContextBin(bin, &contexts_[context]); }
    void FlatMask(uint32_t mask, uint32_t previous_mask) override;
    void TwoColourMap() override;
    void UpdateRun(int sample, int previous) override { run_ = sample == previous ? run_ + 1 : 0; }
    void ResetRun() override { run_ = 0; }
    int RunContext() const override { return 17 + run_; }

private:
    uint8_t* contexts_ = nullptr;
    int run_ = 0;
};

// Null with kTextWriterNoContexts in *result when memory runs out.
std::unique_ptr<krvCEncTextWriter> krvCreateTextWriterCavlc(krv_result* result, krvIEncMBSyntax* syntax);
std::unique_ptr<krvCEncTextWriter> krvCreateTextWriterCabac(krv_result* result, krvIEncMBSyntax* syntax);

}  // namespace ns_avc
