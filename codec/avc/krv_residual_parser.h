// The residual of one macroblock, block by block through the current syntax object: fills
// the macroblock decoder's coefficient descriptors, keeps the non-zero-count cache of the
// context and the record's total_coeff element up to date, and derives nC for CAVLC.
// One parser per entropy mode and decoder kind; the screen-content ones add the text
// residual of text macroblocks.
//
// Descriptor tables: luma 17 entries (the 4x4 blocks in block order, then the Intra 16x16
// DC block); chroma 10 entries (Cb AC 0..3, Cb DC, Cr AC 0..3, Cr DC). For the 8x8
// transform the four 4x4 descriptors of an 8x8 block point at 64 consecutive values.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_dec_mb_syntax.h"
#include "codec/avc/krv_mb_info.h"

namespace ns_avc {

inline constexpr uint32_t kResidualI16NcTooLarge = 0xff46ff32;
inline constexpr uint32_t kResidualLumaNcTooLarge = 0xfee0ff32;
inline constexpr uint32_t kResidualChromaNcTooLarge = 0xfeaeff32;
inline constexpr uint32_t kResidualTextChromaNcTooLarge = 0xfd8cff32;
inline constexpr uint32_t kResidualCreateFailed = 0xffa7ffee;

// Where 8x8 CAVLC puts each of its 64 interleaved values: entry i is the source index of
// storage index i.
extern const uint8_t kCavlc8x8Permutation[64];

class krvCResidualParser {
public:
    // kind 1: screen content; cabac: the CABAC form. Null with kResidualCreateFailed.
    static std::unique_ptr<krvCResidualParser> Create(krvMbContext* context, krvMbInfoCursor** cursor,
                                                      krvIDecMBSyntax** syntax, krvCoeffBlock* luma,
                                                      krvCoeffBlock* chroma, uint32_t* result, int kind,
                                                      int cabac);
    virtual ~krvCResidualParser() = default;

    virtual uint32_t ParseIntra16x16() = 0;
    virtual uint32_t ParseLuma(int transform8x8) = 0;
    virtual uint32_t ParseChroma() = 0;
    virtual uint32_t ParseTextLuma() { return 0; }
    virtual uint32_t ParseTextChroma() { return 0; }

    // The cache's top and left cells from the neighbours (64 where missing), the current
    // luma cells 0; at the start of every macroblock residual.
    void LoadNeighbourCounts();

    int32_t width_mbs = 0;
    int32_t intra = 0;  // 1 while an intra macroblock is parsed (CABAC's rule for missing neighbours)

protected:
    krvCResidualParser(krvMbContext* context, krvMbInfoCursor** cursor, krvIDecMBSyntax** syntax,
                       krvCoeffBlock* luma, krvCoeffBlock* chroma)
        : context_(context), cursor_(cursor), syntax_(syntax), luma_(luma), chroma_(chroma) {}

    // Records a 4x4 luma block's count in the cache and the record.
    void StoreLumaCount(int block, uint8_t count);
    void CopyLumaCountsToRecord();
    void CopyChromaCountsToRecord();

    krvMbContext* context_;
    krvMbInfoCursor** cursor_;
    krvIDecMBSyntax** syntax_;
    krvCoeffBlock* luma_;
    krvCoeffBlock* chroma_;
};

}  // namespace ns_avc
