// The residual writers: after a macroblock's header they walk the blocks the
// coded_block_pattern marks, in the standard's order, derive each block's context (nC for
// CAVLC, the coded_block_flag neighbours for CABAC, which the CABAC syntax writer reads from
// the coded-block-flags words) and hand the block to the syntax writer.
//
// nC comes from the context's non-zero-count cache (krvNzLuma, krvNzChroma), 64 marking a
// missing neighbour: the top luma row from the column's count-line word, the left column
// from the cache itself, which still holds the previous macroblock's counts (the record's
// counts of an 8x8-transform macroblock are merged per quadrant and would not do).
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_enc_mb_records.h"
#include "codec/avc/krv_enc_mb_syntax.h"
#include "codec/avc/krv_enc_trans_quant.h"

namespace ns_avc {

// Luma descriptors: the sixteen 4x4 blocks in coding order, then the Intra 16x16 DC block;
// chroma: Cb AC 0-3, Cb DC, Cr AC 0-3, Cr DC.
inline constexpr int kLumaDcDescriptor = 16;
inline constexpr int kCbDcDescriptor = 4;
inline constexpr int kCrDcDescriptor = 9;

// Raster index of the 4x4 luma block at each coding position.
inline constexpr uint8_t kLumaRasterOfCoding[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

struct krvResidualWriterSetup {
    krvEncMbContext* context;
    krvIEncMBSyntax* syntax;
    krvEncCodedBlock* luma;    // 17 descriptors
    krvEncCodedBlock* chroma;  // 10 descriptors
    uint8_t (**counts)[24];    // the cursor's non-zero-count entry: 16 luma raster, 4 Cb, 4 Cr
    const uint8_t* cbp_luma;
    const uint8_t* cbp_chroma;
    const uint8_t* avail;  // bit 0 top, bit 1 left
};

class krvCResidualWriter {
public:
    explicit krvCResidualWriter(const krvResidualWriterSetup& setup) : s_(setup) {}
    virtual ~krvCResidualWriter() = default;

    virtual krv_result WriteLuma16x16() = 0;
    virtual krv_result WriteLuma(int32_t transform8x8) = 0;
    virtual krv_result WriteChroma() = 0;
    virtual krv_result WriteScLuma() = 0;
    virtual krv_result WriteScChroma() = 0;

    void SetWidthInMbs(int32_t width) { width_mbs_ = width; }
    void SetIntra(int32_t intra) { intra_ = intra; }

protected:
    int32_t width_mbs_ = 0;
    int32_t intra_ = 0;
    krvResidualWriterSetup s_;
};

class krvCResidualCAVLCWriter : public krvCResidualWriter {
public:
    using krvCResidualWriter::krvCResidualWriter;
    krv_result WriteLuma16x16() override;
    krv_result WriteLuma(int32_t transform8x8) override;
    krv_result WriteChroma() override;
    krv_result WriteScLuma() override { return 0; }
    krv_result WriteScChroma() override { return 0; }

    // nC of the block at cache cell `cell`: the mean of the left and top counts, the one that
    // exists, or 0.
    static int Nc(const uint8_t* cache, int cell) {
        const int a = cache[cell - 1], b = cache[cell - 8];
        const int both = a < kNzUnavailable && b < kNzUnavailable ? 1 : 0;
        return ((a + b + both) >> both) & 31;
    }

protected:
    void LoadLumaCache();
    void LoadChromaCache();
    krv_result WriteBlock(const krvEncCodedBlock& block, int cell, int max_num_coeff);
    krv_result WriteChromaAc(int max_num_coeff);
};

// Screen content: luma as plain 4x4 blocks, chroma as eight full 4x4 blocks.
class krvCScResidualCAVLCWriter final : public krvCResidualCAVLCWriter {
public:
    using krvCResidualCAVLCWriter::krvCResidualCAVLCWriter;
    krv_result WriteScLuma() override { return WriteLuma(0); }
    krv_result WriteScChroma() override;
};

class krvCResidualCABACWriter : public krvCResidualWriter {
public:
    using krvCResidualWriter::krvCResidualWriter;
    krv_result WriteLuma16x16() override;
    krv_result WriteLuma(int32_t transform8x8) override;
    krv_result WriteChroma() override;
    krv_result WriteScLuma() override { return 0; }
    krv_result WriteScChroma() override { return 0; }
};

class krvCScResidualCABACWriter final : public krvCResidualCABACWriter {
public:
    using krvCResidualCABACWriter::krvCResidualCABACWriter;
    krv_result WriteScLuma() override;
    krv_result WriteScChroma() override;
};

// kind 1: the screen-content writers. Null only when memory runs out.
std::unique_ptr<krvCResidualWriter> krvCreateResidualWriter(const krvResidualWriterSetup& setup, int kind,
                                                            int cabac);

}  // namespace ns_avc
