/*
 * Writes a macroblock's luma and chroma coefficient blocks through the syntax writer, in CAVLC or
 * CABAC form, with screen-content variants of both. CAVLC luma and chroma AC first fill the count
 * cache from the neighbours' and the current counts, then take each block's nC from it, so the
 * current counts must be in place before the write. The CABAC methods skip the cache and pass a
 * block category and index instead. The setup's pointers are followed anew in each call, so one
 * writer serves successive macroblocks as the caller updates what they point to.
 */
#include "codec/avc/krv_enc_residual_writer.h"

#include <cstring>
#include <new>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// Cache rows are eight cells wide, so a block's left neighbour is cell - 1 and its upper one cell
// - 8. Coding position 2 lies below position 0: 12 + 8 = 20.
constexpr uint8_t kLumaCell[16] = {12, 13, 20, 21, 14, 15, 22, 23, 28, 29, 36, 37, 30, 31, 38, 39};
constexpr uint8_t kChromaCell[2][4] = {{9, 10, 17, 18}, {33, 34, 41, 42}};
static_assert(kLumaCell[5] == krvNzLuma(3, 0) && kLumaCell[10] == krvNzLuma(0, 3),
              "coding order in the cache");
static_assert(kChromaCell[1][3] == krvNzChroma(1, 1, 1), "Cr in rows 4 and 5");

}  // namespace

// ---- CAVLC

void krvCResidualCAVLCWriter::LoadLumaCache() {
    uint8_t* cache = s_.context->nz_cache;
    const uint8_t avail = *s_.avail;
    if (avail & kAvailTop) {
        std::memcpy(cache + krvNzLuma(0, -1), s_.context->nz_line, 4);
    } else {
        // The mark drops out in Nc's & 31: left 64 and top 5 give 69 & 31 = 5, and two missing
        // neighbours give 128 & 31 = 0.
        std::memset(cache + krvNzLuma(0, -1), kNzUnavailable, 4);
    }
    const uint8_t* counts = **s_.counts;
    for (int y = 0; y < 4; ++y) {
        // The previous macroblock's right column must be saved before the next statement
        // overwrites it. Loading twice for one macroblock would make it its own left neighbour.
        cache[krvNzLuma(-1, y)] = avail & kAvailLeft ? cache[krvNzLuma(3, y)] : kNzUnavailable;
        std::memcpy(cache + krvNzLuma(0, y), counts + 4 * y, 4);
    }
}

// Chroma neighbours can come from the records because WriteLuma merges only the 16 luma counts.
// The width must be set first, as the macroblock above is found width_mbs_ entries back.
void krvCResidualCAVLCWriter::LoadChromaCache() {
    uint8_t* cache = s_.context->nz_cache;
    const uint8_t avail = *s_.avail;
    const uint8_t(*counts)[24] = *s_.counts;
    for (int p = 0; p < 2; ++p) {
        const int base = 16 + 4 * p;
        for (int x = 0; x < 2; ++x)
            cache[krvNzChroma(p, x, -1)] =
                avail & kAvailTop ? counts[-width_mbs_][base + 2 + x] : kNzUnavailable;
        for (int y = 0; y < 2; ++y) {
            // Takes the right column of the left macroblock's 2x2 counts: for Cr, base is 20 and
            // entries 21 and 23 are read.
            cache[krvNzChroma(p, -1, y)] = avail & kAvailLeft ? counts[-1][base + 2 * y + 1] : kNzUnavailable;
            for (int x = 0; x < 2; ++x)
                cache[krvNzChroma(p, x, y)] = counts[0][base + 2 * y + x];
        }
    }
}

krv_result krvCResidualCAVLCWriter::WriteBlock(const krvEncCodedBlock& block, int cell, int max_num_coeff) {
    return s_.syntax->WriteResidualBlockCavlc(block.count, Nc(s_.context->nz_cache, cell), max_num_coeff,
                                              block.total_zeros, block.levels, block.runs);
}

krv_result krvCResidualCAVLCWriter::WriteLuma16x16() {
    LoadLumaCache();
    // The DC block takes its nC from the neighbours of block 0. The AC blocks below hold at most
    // 15 coefficients, since their DC is coded here.
    krv_result rc = WriteBlock(s_.luma[kLumaDcDescriptor], kLumaCell[0], 16);
    if (*s_.cbp_luma)
        for (int b = 0; b < 16; ++b)
            rc = WriteBlock(s_.luma[b], kLumaCell[b], 15);
    return rc;
}

krv_result krvCResidualCAVLCWriter::WriteLuma(int32_t transform8x8) {
    LoadLumaCache();
    krv_result rc = 0;
    for (int q = 0; q < 4; ++q) {
        // Bit q covers the four blocks from 4 * q: a pattern of 5 writes blocks 0-3 and 8-11.
        if (!(*s_.cbp_luma & 1 << q)) continue;
        for (int b = 4 * q; b < 4 * q + 4; ++b)
            rc = WriteBlock(s_.luma[b], kLumaCell[b], 16);
        if (transform8x8) {
            // Later readers of the record (the loop filter) only ask whether the 8x8 block
            // has coefficients; nC keeps the separate counts in the cache and the line.
            uint8_t* counts = **s_.counts;
            // The OR is a flag, not a sum: counts 0, 3, 4, 0 become 7 in all four entries.
            uint8_t merged = 0;
            for (int b = 4 * q; b < 4 * q + 4; ++b)
                merged |= counts[kLumaRasterOfCoding[b]];
            for (int b = 4 * q; b < 4 * q + 4; ++b)
                counts[kLumaRasterOfCoding[b]] = merged;
        }
    }
    return rc;
}

// The 5 * p + k index steps over the DC descriptor that follows each plane's four AC blocks.
krv_result krvCResidualCAVLCWriter::WriteChromaAc(int max_num_coeff) {
    LoadChromaCache();
    krv_result rc = 0;
    for (int p = 0; p < 2; ++p)
        for (int k = 0; k < 4; ++k)
            rc = WriteBlock(s_.chroma[5 * p + k], kChromaCell[p][k], max_num_coeff);
    return rc;
}

// Both DC blocks precede any AC block. They use a fixed nC, so the cache is loaded only when the
// pattern is 2, which adds AC.
krv_result krvCResidualCAVLCWriter::WriteChroma() {
    krv_result rc = 0;
    for (const int dc : {kCbDcDescriptor, kCrDcDescriptor}) {
        const krvEncCodedBlock& b = s_.chroma[dc];
        rc = s_.syntax->WriteResidualBlockCavlc(b.count, kNcChromaDc, 4, b.total_zeros, b.levels, b.runs);
    }
    if (*s_.cbp_chroma == 2) rc = WriteChromaAc(15);
    return rc;
}

krv_result krvCScResidualCAVLCWriter::WriteScChroma() {
    // Screen-content chroma has no separate DC block, so each block may hold all 16 coefficients.
    return WriteChromaAc(16);
}

// ---- CABAC

krv_result krvCResidualCABACWriter::WriteLuma16x16() {
    const krvEncCodedBlock& dc = s_.luma[kLumaDcDescriptor];
    krv_result rc = s_.syntax->WriteResidualBlockCabac(dc.scanned, dc.count, 0, 0, intra_);
    // Category 1 is Intra 16x16 AC; scanned + 1 skips the DC position, already sent under category
    // 0.
    if (*s_.cbp_luma)
        for (int b = 0; b < 16; ++b)
            rc = s_.syntax->WriteResidualBlockCabac(s_.luma[b].scanned + 1, s_.luma[b].count, 1,
                                                    kLumaRasterOfCoding[b], intra_);
    return rc;
}

krv_result krvCResidualCABACWriter::WriteLuma(int32_t transform8x8) {
    krv_result rc = 0;
    for (int q = 0; q < 4; ++q) {
        if (!(*s_.cbp_luma & 1 << q)) continue;
        if (transform8x8) {
            // With the 8x8 transform, the quadrant's first descriptor stands for the whole block:
            // q = 2 reads s_.luma[8].
            rc = s_.syntax->WriteResidualBlock8x8Cabac(s_.luma[4 * q].scanned, s_.luma[4 * q].count, 4 * q,
                                                       intra_);
            continue;
        }
        for (int b = 4 * q; b < 4 * q + 4; ++b)
            rc = s_.syntax->WriteResidualBlockCabac(s_.luma[b].scanned, s_.luma[b].count, 2,
                                                    kLumaRasterOfCoding[b], intra_);
    }
    return rc;
}

krv_result krvCResidualCABACWriter::WriteChroma() {
    krv_result rc = 0;
    for (int p = 0; p < 2; ++p) {
        const krvEncCodedBlock& dc = s_.chroma[5 * p + 4];
        rc = s_.syntax->WriteResidualBlockCabac(dc.scanned, dc.count, 3, p, intra_);
    }
    if (*s_.cbp_chroma == 2)
        for (int p = 0; p < 2; ++p)
            for (int k = 0; k < 4; ++k) {
                // Descriptor and block index differ for Cr, as only descriptors count the DC
                // entries: p = 1, k = 1 reads descriptor 6 but passes index 5.
                const krvEncCodedBlock& b = s_.chroma[5 * p + k];
                rc = s_.syntax->WriteResidualBlockCabac(b.scanned + 1, b.count, 4, 4 * p + k, intra_);
            }
    return rc;
}

krv_result krvCScResidualCABACWriter::WriteScLuma() {
    krv_result rc = 0;
    for (int q = 0; q < 4; ++q) {
        if (!(*s_.cbp_luma & 1 << q)) continue;
        for (int b = 4 * q; b < 4 * q + 4; ++b)
            rc = s_.syntax->WriteScResidualBlock(s_.luma[b].scanned, s_.luma[b].count, 0,
                                                 kLumaRasterOfCoding[b]);
    }
    return rc;
}

krv_result krvCScResidualCABACWriter::WriteScChroma() {
    krv_result rc = 0;
    // Any non-zero pattern sends all eight blocks from their first coefficient; values 1 and 2 are
    // not told apart here.
    if (*s_.cbp_chroma)
        for (int p = 0; p < 2; ++p)
            for (int k = 0; k < 4; ++k)
                rc = s_.syntax->WriteScResidualBlock(s_.chroma[5 * p + k].scanned, s_.chroma[5 * p + k].count,
                                                     1, 4 * p + k);
    return rc;
}

// The setup struct is copied but what it points to is borrowed, so that must outlive the writer.
// Kinds other than 1 get the plain writers.
std::unique_ptr<krvCResidualWriter> krvCreateResidualWriter(const krvResidualWriterSetup& setup, int kind,
                                                            int cabac) {
    if (cabac && kind == 1) return ns_util::krv_make_unique<krvCScResidualCABACWriter>(setup);
    if (cabac) return ns_util::krv_make_unique<krvCResidualCABACWriter>(setup);
    if (kind == 1) return ns_util::krv_make_unique<krvCScResidualCAVLCWriter>(setup);
    return ns_util::krv_make_unique<krvCResidualCAVLCWriter>(setup);
}

}  // namespace ns_avc
