// The macroblock-layer syntax as the macroblock decoders read it: one interface for CAVLC
// and CABAC streams, and its CAVLC implementations (the screen-content one adds raw-bit
// reads). Residual blocks decode into coefficient descriptors whose coefficients are
// stored column by column (column x, row y at x·4 + y; 8x8: x·8 + y).
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_dec_bitstream.h"
#include "codec/avc/krv_mb_info.h"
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

// A run of CAVLC residual blocks of one macroblock that share a block size, read in one call:
// block i (when bit i of `coded` is set) decodes into blocks[i] with nC from the count cache,
// and its TotalCoeff goes into the cache at cells[i]; a block not coded leaves a 0 there.
struct krvCavlcBlockRun {
    uint8_t* nnz;                   // the count cache (kNnz… cells of krv_mb_info.h)
    krvCoeffBlock* const* blocks;
    const uint8_t* cells;
    int count;
    uint32_t coded;
    int max_num_coeff;              // 15 or 16
    uint32_t nc_too_large;          // the result when a cell's neighbours give nC above 17
};

// nC of a block from the counts above and left of its cache cell (64 where missing), or −1
// when they are out of range.
inline int krv_cavlc_nc(const uint8_t* nnz, int cell) {
    const int a = nnz[cell - 8];
    const int b = nnz[cell - 1];
    const int nc = a < kNnzMissing && b < kNnzMissing ? (a + b + 1) / 2 : (a + b) & 31;
    return nc > 17 ? -1 : nc;
}

// The bookkeeping of a run around `read(block, nc)`, which reads one block and returns 0 or
// its error: the one loop both the reader and the tests' scripted syntax go through.
template <class ReadBlock>
[[gnu::always_inline]] inline uint32_t krv_read_cavlc_run(const krvCavlcBlockRun& given, ReadBlock&& read) {
    const krvCavlcBlockRun run = given;  // a local the count stores cannot change: read once
    for (int i = 0; i < run.count; ++i) {
        const int cell = run.cells[i];
        if (!(run.coded >> i & 1)) {
            run.nnz[cell] = 0;
            continue;
        }
        const int nc = krv_cavlc_nc(run.nnz, cell);
        if (nc < 0) return run.nc_too_large;
        krvCoeffBlock* block = run.blocks[i];
        if (uint32_t rc = read(block, nc)) return rc;
        run.nnz[cell] = block->count;
    }
    return 0;
}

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
    virtual uint32_t ReadCavlcBlocks(const krvCavlcBlockRun& run) = 0;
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
    // The whole run with the slice's reader held in registers from its first block to its last.
    uint32_t ReadCavlcBlocks(const krvCavlcBlockRun& run) override;
    uint32_t ReadResidualBlockCabac(krvCoeffBlock*, int, int, int) override { return 0; }
    uint32_t ReadScResidualBlockCabac(krvCoeffBlock*, int, int) override { return 0; }
    uint32_t InitSlice(int, int) override { return 0; }
    uint32_t ReadMbSkipFlag() override { return 0; }
    uint32_t ReadEndOfSlice() override { return bits->MoreRbspData() ? 0 : 1; }

    // The screen-content reads; the plain class answers 0.
    virtual uint32_t ReadBit() { return 0; }
    virtual uint32_t ReadBits(int) { return 0; }
    virtual int32_t ReadSe() { return 0; }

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
