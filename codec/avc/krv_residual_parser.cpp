/*
 * Reads one macroblock's residual into coefficient descriptors, with CAVLC or CABAC, and tracks
 * how many coefficients each 4x4 block has. The counts live in two places: the context's cache,
 * eight cells to a row with a border for neighbours, and the macroblock's own record, from which
 * later macroblocks load their border. LoadNeighbourCounts has to run before the Parse methods,
 * because it fills that border and zeroes the luma cells. The CAVLC classes hand whole runs of
 * blocks to the syntax object and pass on its error codes, while the CABAC classes read block by
 * block and return 0.
 */
#include "codec/avc/krv_residual_parser.h"

#include <cstring>
#include <new>

namespace ns_avc {

const uint8_t kCavlc8x8Permutation[64] = {0,  32, 48, 17, 33, 8,  24, 54, 16, 4,  1,  49, 53, 40, 38, 3,
                                          20, 52, 2,  37, 56, 22, 19, 13, 36, 18, 21, 12, 6,  35, 58, 29,
                                          34, 5,  28, 57, 51, 42, 45, 27, 50, 44, 41, 7,  26, 61, 11, 43,
                                          60, 25, 23, 10, 14, 62, 59, 47, 9,  39, 55, 30, 46, 15, 31, 63};

namespace {

// Raster position (row · 4 + column) of luma 4x4 block k in block order.
constexpr int raster_of(int k) {
    // The bits of k alternate between x and y. For k = 13 (binary 1101), x = 1 + 2 = 3 and y = 0 +
    // 2 = 2, which gives raster position 11.
    const int x = (k & 1) + ((k >> 2) & 1) * 2;
    const int y = ((k >> 1) & 1) + ((k >> 3) & 1) * 2;
    return y * 4 + x;
}

constexpr int kChromaDc[2] = {4, 9};  // chroma table entries of the DC blocks
constexpr int kChromaAc[2] = {0, 5};  // first AC entry of each plane

// Works from a copy, since reordering in place would overwrite values that later positions still
// have to read.
void permute_8x8(int16_t* values) {
    int16_t src[64];
    std::memcpy(src, values, sizeof src);
    for (int i = 0; i < 64; ++i)
        values[i] = src[kCavlc8x8Permutation[i]];
}

// The cache cells of the chroma AC blocks, Cb then Cr, in the order they are read.
constexpr uint8_t kNnzChromaCells[8] = {kNnzCbCell[0], kNnzCbCell[1], kNnzCbCell[2], kNnzCbCell[3],
                                        kNnzCrCell[0], kNnzCrCell[1], kNnzCrCell[2], kNnzCrCell[3]};

// CAVLC form. A run of blocks is described by a table of descriptor pointers, a table of cache
// cells and a bit mask of coded blocks, so luma and chroma share one reader.
class residual_cavlc : public krvCResidualParser {
public:
    residual_cavlc(krvMbContext* context, krvMbInfoCursor** cursor, krvIDecMBSyntax** syntax, krvCoeffBlock* luma,
                   krvCoeffBlock* chroma)
        : krvCResidualParser(context, cursor, syntax, luma, chroma) {
        for (int k = 0; k < 16; ++k)
            luma_blocks_[k] = &luma[k];
        // The chroma descriptors are not contiguous, as each plane's DC entry follows its four AC
        // entries. The pointer table steps over it: Cr block 2 is chroma_blocks_[6] and points at
        // chroma[7].
        for (int p = 0; p < 2; ++p)
            for (int k = 0; k < 4; ++k)
                chroma_blocks_[4 * p + k] = &chroma[kChromaAc[p] + k];
    }

    uint32_t ParseIntra16x16() override {
        krvIDecMBSyntax& s = **syntax_;
        // The DC block has no cache cell of its own; its nC is derived at the position of luma
        // block 0. A negative result is an error and ends the parse.
        const int dc_nc = krv_cavlc_nc(context_->nnz, kNnzLumaCell[0]);
        if (dc_nc < 0) return kResidualI16NcTooLarge;
        if (uint32_t rc = s.ReadResidualBlockCavlc(&luma_[16], dc_nc, 16)) return rc;
        // The luma cells then keep the zeros from LoadNeighbourCounts, and this path writes
        // nothing to the record.
        if (context_->cbp_luma == 0) return 0;
        // All sixteen blocks are read with at most 15 coefficients each, because the DC values
        // came separately in the block above.
        if (uint32_t rc = s.ReadCavlcBlocks(LumaRun(0xffff, 15, kResidualI16NcTooLarge))) return rc;
        CopyLumaCountsToRecord();
        return 0;
    }

    uint32_t ParseLuma(int transform8x8) override { return ParseLuma4x4Blocks(transform8x8); }

    uint32_t ParseChroma() override {
        krvIDecMBSyntax& s = **syntax_;
        // The DC blocks are read without consulting cbp_chroma here; only the value 2 adds AC
        // blocks. In the other case the AC cells are zeroed, or later nC derivations would see
        // counts of an earlier macroblock.
        for (int p = 0; p < 2; ++p)
            if (uint32_t rc = s.ReadChromaDcCavlc(&chroma_[kChromaDc[p]])) return rc;
        if (context_->cbp_chroma != 2) {
            ClearChromaCells();
            return 0;
        }
        return ParseChromaBlocks(15, kResidualChromaNcTooLarge);
    }

protected:
    // Every 4x4 block of the coded 8x8 blocks in one run.
    uint32_t ParseLuma4x4Blocks(int transform8x8) {
        // Each cbp_luma bit covers an 8x8 block and widens to four block bits: a cbp_luma of 5
        // becomes 0x0f0f, that is blocks 0 to 3 and 8 to 11.
        uint32_t coded = 0;
        for (int b8 = 0; b8 < 4; ++b8)
            if (context_->cbp_luma & (1 << b8)) coded |= 0xfu << (4 * b8);
        if (coded == 0) {
            for (int k = 0; k < 16; ++k)
                context_->nnz[kNnzLumaCell[k]] = 0;
            return 0;
        }
        if (uint32_t rc = (*syntax_)->ReadCavlcBlocks(LumaRun(coded, 16, kResidualLumaNcTooLarge))) return rc;
        uint8_t* total = (*cursor_)->total_coeff[0];
        for (int b8 = 0; b8 < 4; ++b8) {
            // The four bits of an 8x8 block are set together, so testing the lowest is enough.
            if (!(coded >> (4 * b8) & 1)) continue;
            // The counts are combined with OR, not added: the result is nonzero when one of the
            // four blocks has coefficients, but counts of 3 and 1 give 3.
            uint8_t counts = 0;
            for (int i = 0; i < 4; ++i) {
                const int k = 4 * b8 + i;
                total[raster_of(k)] = luma_[k].count;
                counts |= luma_[k].count;
            }
            if (transform8x8) {
                // The four interleaved parses are one 8x8 block; the record holds the 8x8
                // block's count in all four places, the cache the single counts.
                permute_8x8(luma_[4 * b8].coefficients);
                for (int i = 0; i < 4; ++i)
                    total[raster_of(4 * b8 + i)] = counts;
            }
        }
        return 0;
    }

    // The eight chroma AC blocks, Cb then Cr.
    uint32_t ParseChromaBlocks(int max_num_coeff, uint32_t nc_too_large) {
        // The mask 0xff marks all eight blocks as coded. The limit is 15 when the DC was read
        // separately and 16 when the block carries its own.
        const krvCavlcBlockRun run{context_->nnz, chroma_blocks_, kNnzChromaCells, 8, 0xff, max_num_coeff,
                                   nc_too_large};
        if (uint32_t rc = (*syntax_)->ReadCavlcBlocks(run)) return rc;
        CopyChromaCountsToRecord();
        return 0;
    }

    krvCavlcBlockRun LumaRun(uint32_t coded, int max_num_coeff, uint32_t nc_too_large) {
        return {context_->nnz, luma_blocks_, kNnzLumaCell, 16, coded, max_num_coeff, nc_too_large};
    }

    void ClearChromaCells() {
        for (int k = 0; k < 4; ++k)
            context_->nnz[kNnzCbCell[k]] = context_->nnz[kNnzCrCell[k]] = 0;
    }

private:
    krvCoeffBlock* luma_blocks_[16];
    krvCoeffBlock* chroma_blocks_[8];
};

class residual_sc_cavlc final : public residual_cavlc {
public:
    using residual_cavlc::residual_cavlc;

    // Passing 0 keeps the four blocks of each 8x8 apart, so text luma is never permuted.
    uint32_t ParseTextLuma() override { return ParseLuma4x4Blocks(0); }

    // Eight 4x4 chroma blocks of 16 coefficients, DC included.
    uint32_t ParseTextChroma() override {
        if (context_->cbp_chroma == 0) return 0;
        return ParseChromaBlocks(16, kResidualTextChromaNcTooLarge);
    }
};

// CABAC form. The second argument of ReadResidualBlockCabac separates the kinds of block: 0 Intra
// 16x16 DC, 1 its AC, 2 luma 4x4, 3 chroma DC, 4 chroma AC, 5 luma 8x8. The third is the position
// within that kind, in raster order for 4x4 luma.
class residual_cabac : public krvCResidualParser {
public:
    using krvCResidualParser::krvCResidualParser;

    uint32_t ParseIntra16x16() override {
        krvIDecMBSyntax& s = **syntax_;
        s.ReadResidualBlockCabac(&luma_[16], 0, 0, intra);
        if (context_->cbp_luma == 0) return 0;
        for (int k = 0; k < 16; ++k) {
            s.ReadResidualBlockCabac(&luma_[k], 1, raster_of(k), intra);
            StoreLumaCount(k, luma_[k].count);
        }
        return 0;
    }

    uint32_t ParseLuma(int transform8x8) override {
        krvIDecMBSyntax& s = **syntax_;
        for (int b8 = 0; b8 < 4; ++b8) {
            if (!(context_->cbp_luma & (1 << b8))) {
                for (int i = 0; i < 4; ++i)
                    context_->nnz[kNnzLumaCell[4 * b8 + i]] = 0;
                continue;
            }
            if (transform8x8) {
                // One read fills the 64 values through the first of the four descriptors. Its
                // count goes to all four blocks, so a neighbour finds it whichever edge it
                // touches.
                krvCoeffBlock& b = luma_[4 * b8];
                s.ReadResidualBlockCabac(&b, 5, b8, intra);
                for (int i = 0; i < 4; ++i)
                    StoreLumaCount(4 * b8 + i, b.count);
                continue;
            }
            for (int i = 0; i < 4; ++i) {
                const int k = 4 * b8 + i;
                s.ReadResidualBlockCabac(&luma_[k], 2, raster_of(k), intra);
                StoreLumaCount(k, luma_[k].count);
            }
        }
        return 0;
    }

    uint32_t ParseChroma() override {
        krvIDecMBSyntax& s = **syntax_;
        for (int p = 0; p < 2; ++p)
            s.ReadResidualBlockCabac(&chroma_[kChromaDc[p]], 3, p, intra);
        if (context_->cbp_chroma != 2) {
            for (int k = 0; k < 4; ++k)
                context_->nnz[kNnzCbCell[k]] = context_->nnz[kNnzCrCell[k]] = 0;
            return 0;
        }
        for (int p = 0; p < 2; ++p)
            for (int k = 0; k < 4; ++k) {
                krvCoeffBlock& b = chroma_[kChromaAc[p] + k];
                s.ReadResidualBlockCabac(&b, 4, 4 * p + k, intra);
                context_->nnz[p ? kNnzCrCell[k] : kNnzCbCell[k]] = b.count;
            }
        CopyChromaCountsToRecord();
        return 0;
    }
};

// Text blocks go through a separate reader with its own kinds, 0 for luma and 1 for chroma. It
// takes no intra flag, and there is no 8x8 case.
class residual_sc_cabac final : public residual_cabac {
public:
    using residual_cabac::residual_cabac;

    uint32_t ParseTextLuma() override {
        krvIDecMBSyntax& s = **syntax_;
        for (int b8 = 0; b8 < 4; ++b8) {
            if (!(context_->cbp_luma & (1 << b8))) {
                for (int i = 0; i < 4; ++i)
                    context_->nnz[kNnzLumaCell[4 * b8 + i]] = 0;
                continue;
            }
            for (int i = 0; i < 4; ++i) {
                const int k = 4 * b8 + i;
                s.ReadScResidualBlockCabac(&luma_[k], 0, raster_of(k));
                StoreLumaCount(k, luma_[k].count);
            }
        }
        return 0;
    }

    uint32_t ParseTextChroma() override {
        if (context_->cbp_chroma == 0) return 0;
        krvIDecMBSyntax& s = **syntax_;
        for (int p = 0; p < 2; ++p)
            for (int k = 0; k < 4; ++k) {
                krvCoeffBlock& b = chroma_[kChromaAc[p] + k];
                s.ReadScResidualBlockCabac(&b, 1, 4 * p + k);
                context_->nnz[p ? kNnzCrCell[k] : kNnzCbCell[k]] = b.count;
            }
        CopyChromaCountsToRecord();
        return 0;
    }
};

}  // namespace

std::unique_ptr<krvCResidualParser> krvCResidualParser::Create(krvMbContext* context,
                                                               krvMbInfoCursor** cursor,
                                                               krvIDecMBSyntax** syntax, krvCoeffBlock* luma,
                                                               krvCoeffBlock* chroma, uint32_t* result,
                                                               int kind, int cabac) {
    // The constructors are not public; `parser` owns the object made, then the caller.
    std::unique_ptr<krvCResidualParser> parser;
    // Any nonzero `cabac` selects CABAC, and any kind but 1 gets a plain parser, whose text
    // methods read nothing and return 0.
    if (cabac && kind == 1)
        parser.reset(new (std::nothrow) residual_sc_cabac(context, cursor, syntax, luma, chroma));
    else if (cabac)
        parser.reset(new (std::nothrow) residual_cabac(context, cursor, syntax, luma, chroma));
    else if (kind == 1)
        parser.reset(new (std::nothrow) residual_sc_cavlc(context, cursor, syntax, luma, chroma));
    else
        parser.reset(new (std::nothrow) residual_cavlc(context, cursor, syntax, luma, chroma));
    if (result) *result = parser ? 0 : kResidualCreateFailed;
    return parser;
}

// Relies on the cache still holding the macroblock to the left, and on width_mbs being set: with
// its initial 0 the row above would resolve to the current record.
void krvCResidualParser::LoadNeighbourCounts() {
    krvMbContext& c = *context_;
    const krvMbInfoCursor& cur = **cursor_;
    uint8_t* nnz = c.nnz;
    if (c.avail & kAvailTop) {
        std::memcpy(nnz + 4, c.column_coeff, 4);
        // Record entries 16 to 19 are Cb and 20 to 23 Cr, two per row, so the bottom row above is
        // 18, 19 and 22, 23. The right column of the left neighbour is 17, 19 and 21, 23.
        const uint8_t* above = cur.total_coeff[-width_mbs];
        nnz[1] = above[18];
        nnz[2] = above[19];
        nnz[25] = above[22];
        nnz[26] = above[23];
    } else {
        std::memset(nnz + 4, kNnzMissing, 4);
        nnz[1] = nnz[2] = nnz[25] = nnz[26] = kNnzMissing;
    }
    if (c.avail & kAvailLeft) {
        for (int r = 0; r < 4; ++r)
            nnz[11 + 8 * r] = nnz[15 + 8 * r];  // the previous macroblock's right column
        const uint8_t* left = cur.total_coeff[-1];
        nnz[8] = left[17];
        nnz[16] = left[19];
        nnz[32] = left[21];
        nnz[40] = left[23];
    } else {
        for (int r = 0; r < 4; ++r)
            nnz[11 + 8 * r] = kNnzMissing;
        nnz[8] = nnz[16] = nnz[32] = nnz[40] = kNnzMissing;
    }
    // This must come last: the cells cleared include the right column that was just copied to the
    // left border.
    for (int k = 0; k < 16; ++k)
        nnz[kNnzLumaCell[k]] = 0;
}

// `block` is in block order. The cache cell comes from a table, while the record is indexed in
// raster order.
void krvCResidualParser::StoreLumaCount(int block, uint8_t count) {
    context_->nnz[kNnzLumaCell[block]] = count;
    (*cursor_)->total_coeff[0][raster_of(block)] = count;
}

void krvCResidualParser::CopyLumaCountsToRecord() {
    uint8_t* total = (*cursor_)->total_coeff[0];
    // The cache's luma rows start at cell 12 and lie eight cells apart; the record packs them as 4
    // by 4.
    for (int r = 0; r < 4; ++r)
        std::memcpy(total + 4 * r, context_->nnz + 12 + 8 * r, 4);
}

void krvCResidualParser::CopyChromaCountsToRecord() {
    uint8_t* total = (*cursor_)->total_coeff[0];
    for (int k = 0; k < 4; ++k) {
        total[16 + k] = context_->nnz[kNnzCbCell[k]];
        total[20 + k] = context_->nnz[kNnzCrCell[k]];
    }
}

}  // namespace ns_avc
