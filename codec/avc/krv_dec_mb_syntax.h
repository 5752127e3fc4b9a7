// The macroblock-layer syntax as the macroblock decoders read it: one interface for CAVLC
// and CABAC streams, and its CAVLC implementations (the screen-content one adds raw-bit
// reads). Residual blocks decode into coefficient descriptors whose coefficients are
// stored column by column (column x, row y at x·4 + y; 8x8: x·8 + y).
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_dec_bitstream.h"
#include "codec/avc/krv_scan.h"

namespace ns_avc {

struct krvCoeffBlock {
    int16_t* coefficients;  // 16, 4 (chroma DC) or 64
    uint8_t last;           // storage index of the last coefficient in scan order (chroma DC: its scan index)
    uint8_t count;          // TotalCoeff
};

// Result codes of the CAVLC block decoders.
inline constexpr uint32_t kCavlcBadCoeffToken = 0xff4fff34;
inline constexpr uint32_t kCavlcLevelPrefixTooLong = 0xfe8bff34;  // past any valid level, or past the data
inline constexpr uint32_t kCavlcTooManyCoeffs = 0xfe88ff31;
inline constexpr uint32_t kCavlcNegativeZeros = 0xfe93ff35;
inline constexpr uint32_t kCavlcRunPastStart = 0xfea4ff30;
inline constexpr uint32_t kCavlcPositionBelowZero = 0xfe9cff30;
inline constexpr uint32_t kCavlcDcTooManyCoeffs = 0xfde3ff31;
inline constexpr uint32_t kCavlcDcNegativeZeros = 0xfde8ff35;
inline constexpr uint32_t kCavlcDcPositionBelowZero = 0xfdecff30;
inline constexpr uint32_t kCavlcDcRunTooLong = 0xfdf3ff30;

class krvIDecMBSyntax {
public:
    virtual ~krvIDecMBSyntax() = default;
    virtual uint32_t ReadMbType(int i_slice) = 0;
    virtual uint32_t ReadTextResidualFlag() = 0;
    virtual uint32_t ReadIntraCopyFlag() = 0;
    virtual uint32_t ReadNeighbourVectorFlag() = 0;
    virtual uint32_t ReadCodedBlockPattern() = 0;  // CAVLC: the codeNum
    virtual int32_t ReadMbQpDelta() = 0;
    virtual uint32_t ReadTransformSize8x8Flag() = 0;
    virtual uint32_t ReadPrevIntraPredModeFlag() = 0;
    virtual uint32_t ReadRemIntraPredMode() = 0;
    virtual uint32_t ReadIntraChromaPredMode() = 0;
    virtual uint32_t ReadRefIdx(int largest, int partition) = 0;
    virtual uint32_t ReadMvd(int partition_block, int16_t* out_pair) = 0;
    virtual uint32_t ReadSubMbTypes(uint8_t* out_four) = 0;
    virtual uint32_t ReadResidualBlockCavlc(krvCoeffBlock* block, int nc, int max_num_coeff) = 0;
    virtual uint32_t ReadChromaDcCavlc(krvCoeffBlock* block) = 0;
    virtual uint32_t ReadResidualBlockCabac(krvCoeffBlock* block, int category, int block_index,
                                            int intra) = 0;
    virtual uint32_t ReadScResidualBlockCabac(krvCoeffBlock* block, int plane, int block_index) = 0;
    virtual uint32_t InitSlice(int model, int qp) = 0;
    virtual uint32_t ReadMbSkipFlag() = 0;
    virtual uint32_t ReadEndOfSlice() = 0;
};

// Holds the slice's bit reader for the macroblock decoders.
class krvCommonDecMBSyntax {
public:
    virtual ~krvCommonDecMBSyntax() = default;
    krvCDecBitstream* bits = nullptr;
};

class krvCAVLCDecMBSyntax : public krvIDecMBSyntax, public krvCommonDecMBSyntax {
public:
    // A krvScCAVLCDecMBSyntax for kind 1, else the plain class; the reader is set per slice.
    static std::unique_ptr<krvCAVLCDecMBSyntax> Create(int kind);

    uint32_t ReadMbType(int) override { return bits->ReadUe(); }
    uint32_t ReadTextResidualFlag() override { return 0; }
    uint32_t ReadIntraCopyFlag() override { return 0; }
    uint32_t ReadNeighbourVectorFlag() override { return 0; }
    uint32_t ReadCodedBlockPattern() override { return bits->ReadUe(); }
    int32_t ReadMbQpDelta() override { return bits->ReadSe(); }
    uint32_t ReadTransformSize8x8Flag() override { return bits->ReadBit(); }
    uint32_t ReadPrevIntraPredModeFlag() override { return bits->ReadBit(); }
    uint32_t ReadRemIntraPredMode() override { return bits->ReadBits(3); }
    uint32_t ReadIntraChromaPredMode() override { return bits->ReadUe(); }
    uint32_t ReadRefIdx(int largest, int) override { return bits->ReadTe(largest); }
    uint32_t ReadMvd(int, int16_t* out) override;
    uint32_t ReadSubMbTypes(uint8_t* out) override;
    uint32_t ReadResidualBlockCavlc(krvCoeffBlock* block, int nc, int max_num_coeff) override;
    uint32_t ReadChromaDcCavlc(krvCoeffBlock* block) override;
    uint32_t ReadResidualBlockCabac(krvCoeffBlock*, int, int, int) override { return 0; }
    uint32_t ReadScResidualBlockCabac(krvCoeffBlock*, int, int) override { return 0; }
    uint32_t InitSlice(int, int) override { return 0; }
    uint32_t ReadMbSkipFlag() override { return 0; }
    uint32_t ReadEndOfSlice() override { return bits->MoreRbspData() ? 0 : 1; }

    // The screen-content reads; the plain class answers 0.
    virtual uint32_t ReadBit() { return 0; }
    virtual uint32_t ReadBits(int) { return 0; }
    virtual int32_t ReadSe() { return 0; }

protected:
    int16_t levels_[16] = {};  // the block's levels, highest scan position first
    int16_t spare_[2] = {};
};

class krvScCAVLCDecMBSyntax final : public krvCAVLCDecMBSyntax {
public:
    uint32_t ReadTextResidualFlag() override { return bits->ReadUe() ? 1 : 0; }
    uint32_t ReadIntraCopyFlag() override { return bits->ReadUe() ? 1 : 0; }
    uint32_t ReadNeighbourVectorFlag() override { return bits->ReadUe() ? 1 : 0; }
    uint32_t ReadBit() override { return bits->ReadBit(); }
    uint32_t ReadBits(int n) override {
        if (n <= 0) return 0;
        if (n <= 16) return bits->ReadBits(n);
        const uint32_t high = bits->ReadBits(n - 16);
        return high << 16 | bits->ReadBits(16);
    }
    int32_t ReadSe() override { return bits->ReadSe(); }
};

}  // namespace ns_avc
