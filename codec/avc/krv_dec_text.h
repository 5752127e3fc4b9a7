// Text macroblocks of screen-content streams: each plane coded directly in samples, some
// whole lines (rows or columns) as flat or ramped colours, the other lines as a two-colour
// bitmap or as indices into a small palette that may take its colours over from the last
// text macroblock. The CAVLC form reads every element as raw bits; the CABAC form codes
// the flags with 34 contexts of its own and the values as bypass bins.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_dec_cabac_syntax.h"
#include "codec/avc/krv_dec_mb_syntax.h"
#include "codec/avc/krv_text_syntax.h"

namespace ns_avc {

inline constexpr uint32_t kTextEmptyLineMask = 0xff75ff1f;
inline constexpr uint32_t kTextColourIndexBeyondSource = 0xfe39ff20;
inline constexpr uint32_t kTextNoAlternative = 0xfdc2ff1e;
inline constexpr uint32_t kTextSignedTooLargeCavlc = 0xff26ff20;
inline constexpr uint32_t kTextSignedTooLargeCabac = 0xfec1ff20;
inline constexpr uint32_t kTextNoContexts = 0xfd46ffee;

// One plane of a palette state (Y, Cb, Cr make one state).
struct krvTextPlaneRecord {
    uint8_t colours[256];  // the palette, or the two colours in entries 0 and 1
    int32_t list_length;   // palette length, 2 for two colours, 0 when every line is coded
    uint8_t colour0, colour1;
    uint8_t line_colour_count;  // distinct colours of the coded lines, in order of first use
    uint8_t line_colours[256];
    uint8_t line_mode;  // 0 rows, 1 columns, 2 none
    uint16_t line_mask;  // bit i: line i is coded
    uint8_t coded_lines;
    uint8_t first_line;
    uint8_t neighbour_copy, flat, shared_colour;
    // The sample left of the first row and above the first column, set only where that
    // neighbour is a text macroblock.
    const uint8_t* left;
    const uint8_t* top;
};

struct krvTextPaletteState {
    krvTextPlaneRecord plane[3];
};

class krvCDecTextParseRecon {
public:
    virtual ~krvCDecTextParseRecon() = default;
    krvCDecTextParseRecon(const krvCDecTextParseRecon&) = delete;
    krvCDecTextParseRecon& operator=(const krvCDecTextParseRecon&) = delete;

    // At every slice start: the contexts (CABAC) and the target picture's luma stride.
    virtual void InitContexts() {}
    void SetLumaStride(int stride) { luma_stride_ = stride; }

    // One plane (0 Y, 1 Cb, 2 Cr) of the macroblock whose top-left sample in that plane is
    // dst: 0 or the first error. The caller swaps the palette states after all three.
    uint32_t DecodePlane(krvTextPlaneRecord* current, const krvTextPlaneRecord* previous, uint8_t* dst, int plane);

    // The palette states, used alternately as current and previous.
    krvTextPaletteState& Current() { return states_[current_]; }
    krvTextPaletteState& Previous() { return states_[current_ ^ 1]; }
    void SwapStates() { current_ ^= 1; }
    // The largest colour step of each plane of the last macroblock.
    uint32_t largest_step[3] = {};

protected:
    krvCDecTextParseRecon() = default;

    virtual void FillRow(uint8_t* dst, int value);
    virtual void FillColumn(uint8_t* dst, int value);
    virtual void RampRow(uint8_t* dst, int start, int slope);
    virtual void RampColumn(uint8_t* dst, int start, int slope);
    virtual uint32_t ReadModeFlagA() = 0;
    virtual uint32_t ReadModeFlagB() = 0;
    virtual uint32_t ReadLineMask() = 0;
    virtual uint32_t ReadNeighbourCopyFlag() = 0;
    virtual uint32_t ReadFlatFlag() = 0;
    virtual uint32_t ReadSharedColourFlag() = 0;
    virtual uint32_t ReadAllLinesFlag() = 0;
    virtual uint32_t ReadTwoColourFlag() = 0;
    virtual uint32_t ReadReuseColoursFlag() = 0;
    virtual uint32_t ReadListColourFlag() = 0;
    virtual uint32_t ReadSameAsLeftFlag() = 0;
    virtual uint32_t ReadSameAsAboveFlag() = 0;
    // kind −2: along the line, −1: against the reference line, ≥ 0: both neighbours equal.
    virtual uint32_t ReadSameAsNeighbourFlag(int kind) = 0;
    // The two-colour lines; 0 or an error.
    virtual uint32_t DecodeBitmap() = 0;
    virtual void UpdateRun(int sample, int previous) {}
    virtual void ResetRun() {}
    virtual uint32_t ReadBits(int n) = 0;
    virtual void ReadColourByte(uint8_t* out) { *out = static_cast<uint8_t>(ReadBits(8)); }
    // Colours are taken modulo 256, so the delta adds in wrapping arithmetic: a damaged stream
    // may hold any 32-bit value.
    virtual void ReadColourDelta(int* value) {
        *value = static_cast<int>(static_cast<uint32_t>(*value) + static_cast<uint32_t>(ReadSignedValue()));
    }
    virtual int32_t ReadSignedValue() = 0;

    // Where line i starts and how its samples follow each other.
    uint8_t* Line(int i) const { return dst_ + i * line_step_; }
    bool LeftIsText() const { return cur_->left != nullptr; }
    const krvTextPlaneRecord& Prev() const { return *prev_; }

    int luma_stride_ = 0;
    int size_ = 16;  // 16 luma, 8 chroma
    int log2_size_ = 4;
    int stride_ = 0;  // of the plane
    int plane_ = 0;
    krvTextPlaneRecord* cur_ = nullptr;
    const krvTextPlaneRecord* prev_ = nullptr;
    uint8_t* dst_ = nullptr;
    ptrdiff_t line_step_ = 0;    // between lines
    ptrdiff_t sample_step_ = 1;  // along a line
    uint8_t map_[256] = {};      // palette index of each sample value, 255 when absent
    uint32_t error_ = 0;

private:
    uint32_t ParseLines();
    uint32_t DecodeRemainder();
    uint32_t ReadColour(uint8_t* out);
    uint32_t DecodeIndexOneNeighbour(int a, int kind, uint8_t* out);
    uint32_t DecodeIndexTwoNeighbours(int left, int above, uint8_t* out);
    uint32_t DecodeIndexLine(int line, int reference);
    uint32_t TakeIndex(int alternatives, int raise_a, int raise_b, uint8_t* out);
    void Step(int sample, int neighbour);
    void AddLineColour(int colour);
    void FillLine(int i, int colour);

    const uint8_t* source_ = nullptr;  // the colours ReadColour chooses from
    int source_count_ = 0;
    krvTextPaletteState states_[2] = {};
    int current_ = 0;
};

class krvCDecTextParseReconCavlc final : public krvCDecTextParseRecon {
public:
    static std::unique_ptr<krvCDecTextParseReconCavlc> Create(uint32_t* result, krvCAVLCDecMBSyntax* syntax);

protected:
    uint32_t ReadModeFlagA() override { return Bit(); }
    uint32_t ReadModeFlagB() override { return Bit(); }
    uint32_t ReadLineMask() override { return ReadBits(size_); }
    uint32_t ReadNeighbourCopyFlag() override { return Bit(); }
    uint32_t ReadFlatFlag() override { return Bit(); }
    uint32_t ReadSharedColourFlag() override { return Bit(); }
    uint32_t ReadAllLinesFlag() override { return Bit(); }
    uint32_t ReadTwoColourFlag() override { return Bit(); }
    uint32_t ReadReuseColoursFlag() override { return Bit(); }
    uint32_t ReadListColourFlag() override { return Bit(); }
    uint32_t ReadSameAsLeftFlag() override { return Bit(); }
    uint32_t ReadSameAsAboveFlag() override { return Bit(); }
    uint32_t ReadSameAsNeighbourFlag(int) override { return Bit(); }
    uint32_t DecodeBitmap() override;
    uint32_t ReadBits(int n) override { return syntax_->ReadBits(n); }
    int32_t ReadSignedValue() override;

private:
    explicit krvCDecTextParseReconCavlc(krvCAVLCDecMBSyntax* syntax) : syntax_(syntax) {}
    uint32_t Bit() { return syntax_->ReadBit(); }
    krvCAVLCDecMBSyntax* syntax_;
};

class krvCDecTextParseReconCabac final : public krvCDecTextParseRecon {
public:
    static std::unique_ptr<krvCDecTextParseReconCabac> Create(uintptr_t alloc_context, uint32_t* result,
                                                              krvCABACDecMBSyntax* syntax);
    ~krvCDecTextParseReconCabac() override;

    void InitContexts() override;
    const uint8_t* contexts() const { return contexts_; }

protected:
    uint32_t ReadModeFlagA() override;
    uint32_t ReadModeFlagB() override { return Bin(2); }
    uint32_t ReadLineMask() override;
    uint32_t ReadNeighbourCopyFlag() override;
    uint32_t ReadFlatFlag() override;
    uint32_t ReadSharedColourFlag() override;
    uint32_t ReadAllLinesFlag() override;
    uint32_t ReadTwoColourFlag() override;
    uint32_t ReadReuseColoursFlag() override { return Bin(15); }
    uint32_t ReadListColourFlag() override { return Bin(16); }
    uint32_t ReadSameAsLeftFlag() override { return Bin(17 + run_); }
    uint32_t ReadSameAsAboveFlag() override { return Bin(32); }
    uint32_t ReadSameAsNeighbourFlag(int kind) override { return Bin(kind == -2 ? 17 + run_ : kind == -1 ? 32 : 33); }
    uint32_t DecodeBitmap() override;
    void UpdateRun(int sample, int previous) override { run_ = sample == previous ? run_ + 1 : 0; }
    void ResetRun() override { run_ = 0; }
    uint32_t ReadBits(int n) override { return syntax_->ReadRawBits(n); }
    int32_t ReadSignedValue() override;

private:
    explicit krvCDecTextParseReconCabac(krvCABACDecMBSyntax* syntax) : syntax_(syntax) {}
    uint32_t Bin(int context) { return syntax_->ReadBin(&contexts_[context]); }
    // The line mask the contexts compare with: the previous text macroblock's, where this
    // and it code rows and it lies on the left.
    uint32_t PreviousMask() const;

    krvCABACDecMBSyntax* syntax_;
    uint8_t* contexts_ = nullptr;
    int run_ = 0;
};

}  // namespace ns_avc
