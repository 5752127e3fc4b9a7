// Whole pictures written by the macroblock-layer writers, with the macroblock choices made
// here (every intra and inter type, I_PCM, P_Skip runs, random modes, vectors, QP changes
// and levels) and the records kept as the macroblock encoder keeps them: FFmpeg must decode
// them without a complaint, and to the same pictures as the codec's own decoder.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/avc/core_driver.h"
#include "codec/avc/krv_enc_cabac_syntax.h"
#include "codec/avc/krv_enc_residual_writer.h"
#include "codec/avc/syntax_builder.h"
#include "support/media_clips.h"
#include "support/temp_dir.h"

using namespace ns_avc;

namespace krv_enc_writers_stream_test {

// Builds short H.264 streams of random macroblocks and requires two decoders to agree on the
// result. The stream_maker constructor ties the context, record arrays, level descriptors and
// writers together by address and emits the parameter sets. After that, picture() writes a slice
// header and calls macroblock() for each address in raster order. macroblock() updates the records
// first, then writes syntax elements, and fill_block() supplies the levels that the residual
// writer reads through its descriptors. QP and the random generator carry over from picture to
// picture, so the order of calls determines the stream.
constexpr int kW = 8, kH = 6, kMbs = kW * kH;

// coded_block_pattern by codeNum for 4:2:0, intra NxN and inter columns (H.264 Table 9-4).
constexpr uint8_t kCbpIntraByCode[48] = {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                                         16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                                         8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
constexpr uint8_t kCbpInterByCode[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                         14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                         17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};
// Inverts the table by linear search, because CAVLC writes the pattern's codeNum rather than the
// pattern. Pattern 15 gives 2 for intra and 11 for inter. Luma 0-15 with chroma 0-2 stays below
// 48, so -1 would mean a pattern outside that range.
int code_num(int cbp, bool intra) {
    const uint8_t* t = intra ? kCbpIntraByCode : kCbpInterByCode;
    for (int i = 0; i < 48; ++i)
        if (t[i] == cbp) return i;
    return -1;
}

// Backing memory for one descriptor, which holds pointers into it, so it must outlive the
// descriptor's use. Only `scanned` has room for the 64 values of an 8x8 block; the CAVLC lists
// stop at 16.
struct block_store {
    int16_t scanned[64];
    int16_t levels[16];
    uint8_t runs[16];
};

// Sparse random levels over positions [first, n) of a block in scan order; the CAVLC lists.
void fill_block(std::mt19937& rng, block_store& s, krvEncCodedBlock& d, int first, int n, int density) {
    // All 64 values are cleared, not just n, so that levels of an earlier macroblock cannot remain
    // in a reused store.
    std::fill(std::begin(s.scanned), std::end(s.scanned), int16_t{0});
    for (int i = first; i < n; ++i) {
        const uint32_t r = rng();
        // The chance of a level falls with frequency by integer division: density 40 gives 40% at
        // positions 0-3, 20% at 4-7 and 13% at 8-11.
        if (static_cast<int>(r % 100) < density / (1 + i / 4)) {
            // Small enough that no decoder's arithmetic leaves its range.
            const int m = r % 16 < 12 ? 1 : 2 + static_cast<int>(r >> 8) % 2;
            // One draw serves for everything: its remainders decide presence and size class, bits
            // from 8 up choose between 2 and 3, and bit 16 gives the sign.
            s.scanned[i] = static_cast<int16_t>(r & 0x10000 ? -m : m);
        }
    }
    int count = 0, last = -1, zeros = 0;
    // CAVLC lists levels from the highest frequency down, hence the backward walk. A block of more
    // than 16 values skips the loop, and n = 0 leaves an empty descriptor.
    for (int i = (n > 16 ? 16 : n) - 1; i >= first && n <= 16; --i) {
        if (s.scanned[i] == 0) {
            if (count) ++zeros;
            continue;
        }
        // The zeros just passed lie below the level stored before this one, so they are its run.
        // Scan 3,0,0,1 gives levels 1,3 and runs 2,0, with 2 zeros in total.
        if (count) s.runs[count - 1] = static_cast<uint8_t>(zeros);
        // Measured from `first`, so the unused DC slot of an AC block is not counted as a zero: a
        // lone level at position 1 gives a total of 0.
        if (last < 0) last = i - first;
        s.levels[count++] = s.scanned[i];
        zeros = 0;
    }
    // The lowest level's run is closed here, since no further level follows to do it in the loop.
    if (count) s.runs[count - 1] = static_cast<uint8_t>(zeros);
    // The 64-value block of CABAC needs only its number of non-zero levels; the level and run
    // lists stay unfilled.
    if (n > 16) {
        count = 0;
        for (int i = 0; i < n; ++i)
            count += s.scanned[i] != 0;
    }
    // The descriptor's scan starts at the block's first value, the DC slot of an AC block.
    d = {s.scanned, s.levels, s.runs, static_cast<uint8_t>(count),
         static_cast<uint8_t>(count ? last + 1 - count : 0)};
}

// The context, cursor and residual setup point into this object's own members, so an instance has
// to stay where it was constructed. `residual` is declared after the syntax writers and is
// therefore destroyed before them.
struct stream_maker {
    bool cabac;
    bool t8x8;
    std::mt19937 rng;
    // The records the writers read, kept as the macroblock encoder keeps them.
    std::vector<int32_t> slice_num = std::vector<int32_t>(kMbs);
    std::vector<uint8_t> type = std::vector<uint8_t>(kMbs), chroma_mode = std::vector<uint8_t>(kMbs);
    std::vector<uint32_t> cbp = std::vector<uint32_t>(kMbs), cbf = std::vector<uint32_t>(kMbs);
    std::vector<uint32_t> mvd = std::vector<uint32_t>(16 * kMbs);
    std::vector<int8_t> ref = std::vector<int8_t>(4 * kMbs);
    // Per macroblock, 16 luma counts in raster order and then four for each chroma plane.
    std::vector<uint8_t> counts = std::vector<uint8_t>(24 * kMbs);
    krvMbInfoArrays arrays{};
    krvEncMbInfoCursor cursor{};
    krvEncMbContext context{};
    // The bottom row of luma counts for each macroblock column, four bytes to a word, which the
    // CAVLC path saves for the row below.
    uint32_t line[kW] = {};
    // Slots 0-15 are luma blocks, 16 is the luma DC block, and 17-26 are two chroma planes of four
    // AC blocks followed by one DC block.
    block_store store[27];
    krvEncCodedBlock luma[17]{}, chroma[10]{};
    uint8_t (*count_entry)[24] = nullptr;
    uint8_t cbp_luma = 0, cbp_chroma = 0;
    std::unique_ptr<krvCAVLCEncMBSyntax> cavlc = krvCreateCavlcMbSyntax(0, 0);
    std::unique_ptr<krvCABACEncMBSyntax> cabac_w;
    std::unique_ptr<krvCResidualWriter> residual;
    krvIEncMBSyntax* syntax = nullptr;
    krvCommonEncMBSyntax* common = nullptr;
    std::string stream;
    int qp = 26;

    stream_maker(bool use_cabac, bool transform8x8, uint32_t seed, uint32_t cpu)
        : cabac(use_cabac), t8x8(transform8x8), rng(seed) {
        // The flat vectors are viewed as one fixed-size row per macroblock. They must never be
        // resized after this, or these pointers would dangle.
        arrays.slice_num = slice_num.data();
        arrays.mb_type = type.data();
        arrays.cbp = cbp.data();
        arrays.cbf = cbf.data();
        arrays.mvd = reinterpret_cast<uint32_t(*)[16]>(mvd.data());
        arrays.ref = reinterpret_cast<int8_t(*)[4]>(ref.data());
        arrays.total_coeff = reinterpret_cast<uint8_t(*)[24]>(counts.data());
        arrays.chroma_pred_mode = chroma_mode.data();
        context.width_mbs = kW;
        krv_result rc = 0;
        cabac_w = krvCreateCabacMbSyntax(0, cpu, &rc, 0, &context, &cursor);
        // Both pointers refer to the same writer through two interfaces, so calls through either
        // go into one bit stream.
        syntax = cabac ? static_cast<krvIEncMBSyntax*>(cabac_w.get()) : cavlc.get();
        common = cabac ? static_cast<krvCommonEncMBSyntax*>(cabac_w.get()) : cavlc.get();
        // The count entry and patterns are passed by address, so the residual writer can follow
        // the values macroblock() sets without a new setup each time.
        const krvResidualWriterSetup setup{&context,     syntax,    luma,        chroma,
                                           &count_entry, &cbp_luma, &cbp_chroma, &context.avail};
        residual = krvCreateResidualWriter(setup, 0, cabac);
        residual->SetWidthInMbs(kW);

        avc_test::sps_desc sps;
        // High profile, which the 8x8 transform requires; it is used for the streams without that
        // transform as well.
        sps.profile_idc = 100;
        sps.width_mbs = kW;
        sps.height_mbs = kH;
        add_unit(sps.unit());
        avc_test::pps_desc pps;
        pps.cabac = cabac;
        pps.transform_8x8 = t8x8 ? 1 : 0;
        add_unit(pps.unit());
    }

    void add_unit(const std::vector<uint8_t>& rbsp) {
        // Emulation prevention adds at most one byte for every two of payload, so twice the size
        // plus 8 leaves room for it and the start code.
        std::vector<uint8_t> packed(2 * rbsp.size() + 8);
        int32_t length = 0;
        ASSERT_EQ(krvPackNalUnit(packed.data(), rbsp.data(), &length, static_cast<int32_t>(rbsp.size())), 0u);
        stream.append(reinterpret_cast<const char*>(packed.data()), static_cast<size_t>(length));
    }

    // Fills the descriptors for the quarters set in cbp_luma. Quarter q owns blocks 4q to 4q+3 in
    // coding order, while the counts are recorded in raster order.
    void coded_luma(bool transform8x8) {
        for (int q = 0; q < 4; ++q) {
            if (!(cbp_luma >> q & 1)) {
                for (int b = 4 * q; b < 4 * q + 4; ++b)
                    luma[b] = {store[b].scanned, store[b].levels, store[b].runs, 0, 0};
                continue;
            }
            // Only CABAC codes an 8x8 transform block as one list of 64. CAVLC carries it as four
            // interleaved lists of 16, so the ordinary 4x4 filling below serves there too.
            if (transform8x8 && cabac) {
                fill_block(rng, store[4 * q], luma[4 * q], 0, 64, 40);
                // All four 4x4 positions receive the count of the whole 8x8 block. Quarters
                // without levels keep the zeros set at the start of the macroblock.
                for (int b = 4 * q; b < 4 * q + 4; ++b)
                    (*count_entry)[kLumaRasterOfCoding[b]] = luma[4 * q].count;
                continue;
            }
            for (int b = 4 * q; b < 4 * q + 4; ++b)
                fill_block(rng, store[b], luma[b], 0, 16, 50);
        }
        if (!(transform8x8 && cabac))
            for (int b = 0; b < 16; ++b)
                (*count_entry)[kLumaRasterOfCoding[b]] = luma[b].count;
    }
    // Chroma pattern 0 leaves all descriptors empty, 1 fills only the four DC values of each
    // plane, and 2 adds AC levels from position 1. The fills run even when nothing is coded, so
    // old counts are replaced.
    void coded_chroma() {
        for (int p = 0; p < 2; ++p) {
            fill_block(rng, store[17 + 5 * p + 4], chroma[5 * p + 4], 0, cbp_chroma ? 4 : 0, 60);
            for (int k = 0; k < 4; ++k) {
                fill_block(rng, store[17 + 5 * p + k], chroma[5 * p + k], 1, cbp_chroma == 2 ? 16 : 0, 40);
                (*count_entry)[16 + 4 * p + k] = chroma[5 * p + k].count;
            }
        }
    }
    // The difference written is the one left after clamping: at QP 45 a drawn +2 is written as 0.
    // Call this only where the syntax has a QP delta, so that `qp` stays the decoder's value.
    void qp_delta() {
        const int delta = static_cast<int>(rng() % 5) - 2;
        const int next = std::clamp(qp + delta, 10, 45);
        syntax->WriteQpDelta(next - qp);
        qp = next;
    }
    // Zeroes the current macroblock's cached counts but leaves the first eight bytes alone. Paths
    // that write no luma residual need it, or the previous macroblock's counts would be copied
    // into `line`.
    void clear_rows() { std::memset(context.nz_cache + 8, 0, 32); }

    // One macroblock of the kind `kind` (0 I16x16, 1 I4x4, 2 I8x8, 3 I_PCM, 4 P_Skip,
    // 5.. P types 0-3).
    void macroblock(int a, bool p_slice, int kind, krvCEncBitstream& bits) {
        const int x = a % kW, y = a / kW;
        // The picture is a single slice, so a neighbour is missing only at the top or left picture
        // edge.
        context.avail = static_cast<uint8_t>((y ? kAvailTop : 0) | (x ? kAvailLeft : 0));
        context.nz_line = line + x;
        cursor.SetPosition(arrays, a);
        count_entry = cursor.total_coeff;
        std::memset(*count_entry, 0, 24);
        *cursor.cbf = 0;
        *cursor.cbp = 0;
        *cursor.chroma_pred_mode = 0;
        std::memset(*cursor.mvd, 0, 64);
        // Inter macroblocks and skips refer to picture 0; intra ones are marked -1.
        std::memset(*cursor.ref, p_slice && kind >= 4 ? 0 : -1, 4);
        cbp_luma = cbp_chroma = 0;
        const bool intra = kind < 4;
        residual->SetIntra(intra);
        // In a P slice the intra types are numbered after the five P types, so I_NxN becomes 5 and
        // I_PCM becomes 30.
        const int offset = p_slice ? 5 : 0;
        if (p_slice && kind != 4) {
            if (cabac) {
                syntax->WriteSkipFlag(0);
            } else {
                // mb_skip_run comes before every coded macroblock of a P slice, 0 included.
                common->WriteUe(static_cast<uint32_t>(context.skip_run));
                context.skip_run = 0;
            }
        }
        switch (kind) {
            case 0: {  // Intra 16x16, DC prediction
                // Intra 16x16 can signal only no luma AC or all of it, because its pattern is part
                // of mb_type.
                cbp_luma = rng() % 2 ? 15 : 0;
                cbp_chroma = static_cast<uint8_t>(rng() % 3);
                *cursor.mb_type = kMbI16x16;
                syntax->WriteMbType(offset + 1 + 2 + 4 * cbp_chroma + (cbp_luma ? 12 : 0), !p_slice);
                syntax->WriteChromaPredMode(0);
                // This type carries a QP delta even when both patterns are 0, since its luma DC
                // block is still coded.
                qp_delta();
                fill_block(rng, store[16], luma[kLumaDcDescriptor], 0, 16, 60);
                for (int b = 0; b < 16; ++b) {
                    fill_block(rng, store[b], luma[b], 1, cbp_luma ? 16 : 0, 40);
                    (*count_entry)[kLumaRasterOfCoding[b]] = luma[b].count;
                }
                coded_chroma();
                *cursor.cbp = static_cast<uint32_t>(cbp_luma | cbp_chroma << 4);
                residual->WriteLuma16x16();
                if (cbp_chroma) residual->WriteChroma();
                break;
            }
            case 1:
            case 2: {  // Intra NxN with every block at its predicted mode (DC everywhere)
                // Without the 8x8 transform in the parameter set, kind 2 becomes another I4x4. The
                // two types share one mb_type and differ only in the transform flag, which must
                // precede the prediction modes.
                const bool eight = kind == 2 && t8x8;
                *cursor.mb_type = eight ? kMbI8x8 : kMbI4x4;
                syntax->WriteMbType(offset, !p_slice);
                if (t8x8) syntax->WriteTransform8x8Flag(eight);
                for (int b = 0; b < (eight ? 4 : 16); ++b)
                    syntax->WritePrevIntraPredFlag(1);
                syntax->WriteChromaPredMode(0);
                cbp_luma = static_cast<uint8_t>(rng() % 16);
                cbp_chroma = static_cast<uint8_t>(rng() % 3);
                write_coded(eight, true);
                break;
            }
            case 3: {  // I_PCM
                *cursor.mb_type = kMbIPcm;
                syntax->WriteMbType(25 + offset, !p_slice);
                // Raw samples start on a byte boundary, so CAVLC pads with zero bits first.
                if (!cabac) common->AlignZero();
                // 256 luma samples and two chroma planes of 64.
                for (int i = 0; i < 384; ++i) {
                    // CAVLC goes on through the bit writer's accumulator, CABAC's flush left it empty.
                    if (cabac) {
                        bits.PutByte(static_cast<uint8_t>(rng()));
                    } else {
                        common->WriteByte(static_cast<uint8_t>(rng()));
                    }
                }
                // The samples bypassed the arithmetic coder, which has to start afresh before the
                // next CABAC element.
                if (cabac) cabac_w->RestartAfterPcm();
                *cursor.cbf = kCbfIpcm;
                *cursor.cbp = 63;
                // Neighbours must see 16 coefficients in every block of an I_PCM macroblock,
                // although no residual was written.
                std::memset(*count_entry, 16, 24);
                std::memset(context.nz_cache + 8, 16, 32);
                break;
            }
            case 4:  // P_Skip
                *cursor.mb_type = kMbPSkip;
                if (cabac) {
                    syntax->WriteSkipFlag(1);
                } else {
                    // CAVLC writes nothing for the skip itself; the run goes out before the next
                    // coded macroblock or at the end of the slice.
                    ++context.skip_run;
                }
                clear_rows();
                break;
            default: {
                const int t = kind - 5;
                *cursor.mb_type = static_cast<uint8_t>(t);
                syntax->WriteMbType(t, 0);
                uint8_t sub[4] = {};
                // Sub-partitions smaller than 8x8 rule out the 8x8 transform flag, so with that
                // transform enabled the sub-types stay 0, meaning whole 8x8 parts.
                if (t == 3 && !t8x8)
                    for (uint8_t& s : sub)
                        s = static_cast<uint8_t>(rng() % 4);
                if (t == 3) syntax->WriteSubMbTypes(sub);
                // The vectors' differences, copied into the record before they are written.
                struct part {
                    int block, w, h;
                };
                // Each part is its first 4x4 block in raster order and its size in 4x4 units. No
                // reference index is written for any of them, which is valid only while the slice
                // has one active reference.
                std::vector<part> parts;
                if (t == 0) parts = {{0, 4, 4}};
                if (t == 1) parts = {{0, 4, 2}, {8, 4, 2}};
                if (t == 2) parts = {{0, 2, 4}, {2, 2, 4}};
                if (t == 3)
                    for (int q = 0; q < 4; ++q) {
                        // First block of quarter q: 0, 2, 8 and 10. The table below adds offsets
                        // inside the quarter, where 4 means one row down.
                        const int b0 = (q & 1) * 2 + (q >> 1) * 8;
                        static constexpr int kSub[4][4][3] = {{{0, 2, 2}},
                                                              {{0, 2, 1}, {4, 2, 1}},
                                                              {{0, 1, 2}, {1, 1, 2}},
                                                              {{0, 1, 1}, {1, 1, 1}, {4, 1, 1}, {5, 1, 1}}};
                        for (int k = 0; k < kEncSubPartitionCount[sub[q]]; ++k)
                            parts.push_back(
                                {b0 + kSub[sub[q]][k][0], kSub[sub[q]][k][1], kSub[sub[q]][k][2]});
                    }
                std::vector<int32_t> values;
                for (const part& p : parts) {
                    const int32_t v =
                        krvPackMvd(static_cast<int>(rng() % 13) - 6, static_cast<int>(rng() % 13) - 6);
                    values.push_back(v);
                    // Every covered 4x4 block gets the difference: the right half of an 8x16
                    // split, block 2, fills 2, 3, 6, 7, 10, 11, 14 and 15.
                    for (int j = 0; j < p.h; ++j)
                        for (int i = 0; i < p.w; ++i)
                            (*cursor.mvd)[p.block + 4 * j + i] = static_cast<uint32_t>(v);
                }
                for (size_t k = 0; k < parts.size(); ++k)
                    syntax->WriteMvd(parts[k].block, values[k]);
                cbp_luma = static_cast<uint8_t>(rng() % 16);
                cbp_chroma = static_cast<uint8_t>(rng() % 3);
                // The 8x8 transform is drawn only when luma is coded, the same condition under
                // which write_coded() emits the flag for inter macroblocks.
                write_coded(t8x8 && cbp_luma && rng() % 2, false);
                break;
            }
        }
        // What the macroblock encoder records at the end of a macroblock.
        if (!cabac) std::memcpy(line + x, context.nz_cache + kNzBottomLumaRow, 4);
    }

    // Pattern, transform flag, QP delta and residual of I_NxN and inter macroblocks.
    void write_coded(bool transform8x8, bool intra_nxn) {
        // Luma takes the low four bits and chroma the two above: luma 5 with chroma 2 is 37. CABAC
        // codes that value directly; CAVLC sends codeNum 26 for intra or 21 for inter.
        const int pattern = cbp_luma | cbp_chroma << 4;
        *cursor.cbp = static_cast<uint32_t>(pattern);
        syntax->WriteCodedBlockPattern(cabac ? pattern : code_num(pattern, intra_nxn));
        if (!intra_nxn && cbp_luma && t8x8) syntax->WriteTransform8x8Flag(transform8x8);
        // With an empty pattern the syntax ends here: no QP delta may follow, so `qp` also stays
        // unchanged.
        if (!pattern) {
            clear_rows();
            return;
        }
        qp_delta();
        coded_luma(transform8x8);
        coded_chroma();
        if (cbp_luma) {
            residual->WriteLuma(transform8x8);
        } else {
            // WriteLuma is not called here, so the luma rows must be zeroed before the chroma
            // blocks are written.
            clear_rows();
        }
        if (cbp_chroma) residual->WriteChroma();
    }

    void picture(bool p_slice, int frame) {
        std::vector<uint8_t> buffer(1 << 20);
        krvCEncBitstream bits;
        bits.Init(buffer.data(), static_cast<int32_t>(buffer.size()));
        bits.PutBits(8, p_slice ? 0x41 : 0x65);  // nal_ref_idc 2 or 3, type 1 or 5
        bits.WriteUe(0);                         // first_mb_in_slice
        bits.WriteUe(p_slice ? 5 : 7);
        bits.WriteUe(0);  // pic_parameter_set_id
        // The width of this field and of the order count below must match what the sequence
        // parameter set declares.
        bits.PutBits(8, static_cast<uint32_t>(frame));
        if (!p_slice) bits.WriteUe(0);  // idr_pic_id
        // The order count advances by two per frame, so frame 3 carries 6.
        bits.PutBits(8, static_cast<uint32_t>(2 * frame));
        if (p_slice) bits.PutBits(2, 0);        // no override, no list modification
        bits.PutBits(p_slice ? 1 : 2, 0);       // dec_ref_pic_marking
        if (cabac && p_slice) bits.WriteUe(0);  // cabac_init_idc
        // The header and InitContexts below both use the QP left by the previous picture, which
        // keeps the decoder's starting QP and context states equal to the writer's.
        bits.WriteSe(qp - 26);
        bits.WriteUe(1);  // no deblocking
        if (cabac) {
            bits.AlignWithOnes();
            // Table 0 matches the cabac_init_idc of 0 in the P slice header; 3 selects the intra
            // set.
            syntax->InitContexts(p_slice ? 0 : 3, qp);
        }
        common->SetBitWriter(&bits);
        context.skip_run = 0;
        context.prev_qp_delta_nonzero = 0;
        // All macroblocks belong to slice 1, so no neighbour inside the picture counts as part of
        // another slice.
        std::fill(slice_num.begin(), slice_num.end(), 1);
        for (int a = 0; a < kMbs; ++a) {
            const uint32_t r = rng();
            // In P pictures about 30% are skips, 50% inter and 20% intra. The second choice uses
            // the bits from 8 up, apart from the remainder that made the first.
            const int kind = p_slice ? (r % 10 < 3   ? 4
                                        : r % 10 < 8 ? 5 + static_cast<int>(r >> 8) % 4
                                                     : static_cast<int>(r >> 8) % 4)
                                     : static_cast<int>(r % 4);
            macroblock(a, p_slice, kind, bits);
            if (cabac) syntax->WriteEndOfSlice(a == kMbs - 1);
        }
        if (!cabac) {
            // Skips at the end of the picture have no coded macroblock after them to carry their
            // run, so it is written here.
            if (context.skip_run) common->WriteUe(static_cast<uint32_t>(context.skip_run));
            bits.AlignWithStopBit();
        }
        ASSERT_FALSE(bits.Overflowed());
        // Bits still in the accumulator must reach the buffer before its length is taken for
        // packing.
        bits.FlushBits();
        add_unit({buffer.begin(), buffer.begin() + bits.GetBitPos() / 8});
    }
};

TEST(enc_writers, ffmpeg_decodes_every_macroblock_type_like_the_codec) {
    if (!miravon::test::run_command("ffmpeg -hide_banner -version"))
        GTEST_SKIP() << "ffmpeg is not installed";
    for (const bool cabac : {false, true}) {
        for (const bool t8x8 : {false, true}) {
            SCOPED_TRACE(std::string(cabac ? "CABAC" : "CAVLC") + (t8x8 ? ", 8x8 transform" : ""));
            // Each combination has its own fixed seed, 146 to 149, so a failure can be reproduced.
            stream_maker m(cabac, t8x8, 146 + 2 * cabac + t8x8, cabac ? 1u : 0u);
            m.picture(false, 0);
            for (int f = 1; f < 4; ++f)
                m.picture(true, f);
            miravon::test::temp_dir dir;
            const std::string path = dir / "writers.264";
            miravon::test::write_file(path, m.stream);
            std::string complaints;
            // Error output is merged into the captured text, and -xerror turns a decoding error
            // into a failing exit code, so both can be checked.
            const bool decoded = miravon::test::run_command(
                "{ ffmpeg -v error -err_detect explode -xerror -i '" + path + "' -f null - 2>&1; }",
                &complaints);
            EXPECT_TRUE(decoded && complaints.empty()) << complaints;
            const auto theirs = miravon::test::ffmpeg_frame_md5s(path, "yuv420p");
            miravon::test::core_driver ours;
            EXPECT_EQ(ours.DecodeStream(m.stream), 0u);
            // One intra and three P pictures were written. Comparing the hashes alone would miss a
            // picture that both decoders dropped.
            EXPECT_EQ(theirs.size(), 4u);
            EXPECT_EQ(ours.md5s, theirs);
        }
    }
}

}  // namespace
