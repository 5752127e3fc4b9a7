/*
 * Turns the bits of one macroblock into prediction modes, vectors and coefficients, and then into
 * samples. DecodeMb claims the macroblock, derives its neighbours, parses it by slice type and
 * closes its record. The stages share the context, the cursor over per-picture records and the
 * neighbour cache, so syntax must be read in stream order. Samples are rebuilt at once, or parsing
 * saves its results in a store and ReconstructDeferred rebuilds from that and the records. A new
 * decoder needs Init, then its reader, entropy mode, row buffer and cursor before the first
 * macroblock. Parse-only variants stop before reconstruction and translate some error codes.
 */
#include "codec/avc/krv_mb_decoder.h"

#include <cstring>
#include <new>

#include "codec/avc/krv_slice_header.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// QPc by qPI (the chroma QP of luma QP plus offset, for 30 and above).
constexpr uint8_t kChromaQpHigh[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                       36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

// coded_block_pattern by codeNum: Intra 4x4 / 8x8 macroblocks, then inter ones.
constexpr uint8_t kCbpIntra[48] = {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                                   16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                                   8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
constexpr uint8_t kCbpInter[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                   14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                   17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};

// Allowed modes by availability index (top + 2 · left + 4 · top-left).
constexpr uint16_t kAllowedNxN[8] = {4, 141, 262, 399, 4, 141, 262, 511};
// Bit m of an entry tells whether mode m may be used. With top and left but no corner the index is
// 1 + 2 = 3 and the entry 7 allows modes 0 to 2; mode 3 needs index 7, whose entry is 15. Bit 2,
// the DC mode, is set in each entry because DC has forms for missing neighbours.
constexpr uint16_t kAllowed16x16[8] = {4, 5, 6, 7, 4, 5, 6, 15};
// Chroma numbers its modes differently from 16x16 luma: DC is mode 0 here, so bit 0 is the one set
// in each entry.
constexpr uint16_t kAllowedChroma[8] = {1, 5, 3, 7, 1, 5, 3, 15};

// Intra 16x16 coded_block_pattern by (mb_type − 1) >> 2.
constexpr uint8_t kI16Cbp[6] = {0, 16, 32, 15, 31, 47};

// Raster position of luma 4x4 block k (block order), and the inverse.
constexpr int block_x(int k) {
    // Blocks run in Z order inside each 8x8 quadrant and over the quadrants, so bits 0 and 2 of k
    // give the column and bits 1 and 3 the row. Block 10 (binary 1010) has column 0 and row 1 + 2
    // = 3, so its raster position is 12.
    return (k & 1) + ((k >> 2) & 1) * 2;
}
constexpr int block_y(int k) {
    return ((k >> 1) & 1) + ((k >> 3) & 1) * 2;
}
constexpr int raster_of(int k) {
    return block_y(k) * 4 + block_x(k);
}

// Turns the availability flags into the index of the three tables of allowed modes. Top-right has
// no part in it: where it is missing, reconstruction repeats the last top sample instead of
// forbidding the mode.
constexpr int avail_index(uint8_t a) {
    return (a & kAvailTop ? 1 : 0) + (a & kAvailLeft ? 2 : 0) + (a & kAvailTopLeft ? 4 : 0);
}

// The reduced DC forms: 4x4 and 8x8 (11 none, 10 top, 9 left), 16x16 and chroma (6, 5, 4).
constexpr int dc_variant_nxn(uint8_t a) {
    // Mode 2 in the stream means DC whatever neighbours exist; the kernel tables hold a separate
    // function for each case, so the mode is exchanged just before the call and the recorded mode
    // stays 2.
    const bool t = a & kAvailTop, l = a & kAvailLeft;
    return t && l ? 2 : t ? 10 : l ? 9 : 11;
}
// `both` is the mode number when top and left exist, which differs by caller: 2 for 16x16 luma and
// 0 for chroma.
constexpr int dc_variant_16(uint8_t a, int both) {
    const bool t = a & kAvailTop, l = a & kAvailLeft;
    return t && l ? both : t ? 5 : l ? 4 : 6;
}

// Offsets of the three sample blocks in the scratch buffer, whose rows are 32 bytes long. Each
// block leaves a row above it and a column to its left for neighbours: luma starts at 64, so its
// top row is at 32 and its corner at 31. Cr starts at 960 and its 8 rows end at 960 + 8 * 32 =
// 1216, the buffer's size.
constexpr int kLumaS = 64;
constexpr int kCbS = 640;
constexpr int kCrS = 960;
constexpr int kNeighbourBytes = 1216;
// 17 luma blocks of 16 two-byte coefficients make 544 bytes. The chroma blocks use 136 values, or
// 272 bytes, of their 288.
constexpr int kLumaCoeffBytes = 544;
constexpr int kChromaCoeffBytes = 288;

}  // namespace

// Clamps before the lookup, so a luma QP plus a negative or large offset stays inside the table:
// 51 is the highest index, 51 - 30 = 21, the last of its 22 entries. Below 30 the chroma QP equals
// the clamped input.
int krvChromaQp(int q) {
    q = q < 0 ? 0 : q > 51 ? 51 : q;
    return q < 30 ? q : kChromaQpHigh[q - 30];
}

void krvMbDeferredStore::free_aligned::operator()(void* p) const {
    ns_util::krv_aligned_free(p);
}

// Makes one slot per macroblock in each array, so a slot is found from the macroblock index alone.
// The public flag pointers and the counts are set only after every allocation has succeeded.
uint32_t krvMbDeferredStore::Alloc(int mb_count, int rows) {
    const auto bytes = [&](size_t per) {
        return block<uint8_t>(static_cast<uint8_t*>(ns_util::krv_aligned_calloc(per * mb_count, 0, 0)));
    };
    const auto values = [&](size_t per) {
        return block<int16_t>(
            static_cast<int16_t*>(ns_util::krv_aligned_calloc(per * sizeof(int16_t) * mb_count, 0, 0)));
    };
    avail_ = bytes(1);
    avail8x8_ = bytes(4);
    avail4x4_ = bytes(16);
    sub_mb_type_ = bytes(4);
    // Three bytes for each of 17 luma blocks and, below, of 10 chroma blocks; StoreDeferred fills
    // the first two of each three with the block's `last` and `count`.
    luma_bytes_ = bytes(51);
    chroma_bytes_ = bytes(30);
    luma_ = values(272);
    chroma_ = values(144);
    // One allocation holds three flag arrays end to end: parsed, reconstructed, then one byte per
    // row. With 10 macroblocks in 2 rows it has 22 bytes, and the arrays start at 0, 10 and 20.
    // ClearFlags depends on their being adjacent.
    flags_.reset(static_cast<uint8_t*>(ns_util::krv_aligned_calloc(2 * static_cast<size_t>(mb_count) + rows, 0, 0)));
    // A single failure gives up the arrays already made as well, by assigning an empty store, so
    // no half-built store is left behind.
    if (!avail_ || !avail8x8_ || !avail4x4_ || !sub_mb_type_ || !luma_bytes_ || !chroma_bytes_ || !luma_ || !chroma_ ||
        !flags_) {
        *this = krvMbDeferredStore();
        return kDeferredStoreNoMemory;
    }
    mb_count_ = mb_count;
    rows_ = rows;
    parsed = flags_.get();
    reconstructed = parsed + mb_count;
    row_finished = reconstructed + mb_count;
    return 0;
}

// Clears the three flag arrays with one write, and does nothing on a store without flags. The
// coefficients and modes are left as they are.
void krvMbDeferredStore::ClearFlags() {
    if (parsed) std::memset(parsed, 0, 2 * static_cast<size_t>(mb_count_) + rows_);
}

// A constructor cannot return an error, so a failed allocation is reported through `result`, and
// the caller must look at it before calling Init. Only the low four bits of `kind` are kept; the
// higher ones choose the class in krvCreateMbDecoder.
krvCMbDecoder::krvCMbDecoder(uintptr_t alloc_context, int kind, uint32_t cpu_flags, krvMbContext* context,
                             uint32_t* result)
    : alloc_context_(alloc_context), context_(context), kind_(kind & 15), cpu_flags_(cpu_flags) {
    // Starts every reference cell as missing, so a cell not yet filled from a neighbour or a
    // partition cannot pass for reference 0.
    std::memset(cache_.ref, kRefMissing, sizeof cache_.ref);
    luma_coeff_ = static_cast<int16_t*>(ns_util::krv_aligned_calloc(kLumaCoeffBytes, alloc_context, 0));
    chroma_coeff_ = static_cast<int16_t*>(ns_util::krv_aligned_calloc(kChromaCoeffBytes, alloc_context, 0));
    cursor_ = static_cast<krvMbInfoCursor*>(ns_util::krv_aligned_calloc(sizeof(krvMbInfoCursor), alloc_context, 0));
    pred4x4_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(16, alloc_context, 0));
    pred8x8_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(64, alloc_context, 0));
    const bool ok = luma_coeff_ && chroma_coeff_ && cursor_ && pred4x4_ && pred8x8_;
    if (ok) {
        SetLumaCoeffBase(luma_coeff_);
        SetChromaCoeffBase(chroma_coeff_);
    }
    if (result) *result = ok ? 0 : kMbDecNoBuffers;
}

// Only the buffers held by raw pointer are released here; the tools held by smart pointers go when
// the members are destroyed, after this body.
krvCMbDecoder::~krvCMbDecoder() {
    FreeRowBuffers();
    ns_util::krv_aligned_free(neighbours_);
    ns_util::krv_aligned_free(luma_coeff_);
    ns_util::krv_aligned_free(chroma_coeff_);
    ns_util::krv_aligned_free(cursor_);
    ns_util::krv_aligned_free(pred4x4_);
    ns_util::krv_aligned_free(pred8x8_);
}

// Gives each macroblock column four bytes for the coefficient counts of its bottom luma row, plus
// 16 spare bytes. A width of 1920 samples gives 480 + 16 bytes for 120 columns. The old buffer is
// freed first, so the call can be repeated for a new width, and a failure leaves no buffer at all.
uint32_t krvCMbDecoder::AllocRowBuffers(int width) {
    FreeRowBuffers();
    column_buffer_ =
        static_cast<uint32_t*>(ns_util::krv_aligned_calloc(static_cast<size_t>(width / 4 + 16), alloc_context_, 0));
    return column_buffer_ ? 0 : row_buffers_failed_;
}

void krvCMbDecoder::FreeRowBuffers() {
    ns_util::krv_aligned_free(column_buffer_);
    column_buffer_ = nullptr;
}

// Goes to the syntax reader selected at the time, so SelectEntropy(1, ...) must come first; Init
// leaves the CAVLC reader selected.
uint32_t krvCMbDecoder::InitCabac(int model, int qp) {
    return syntax_->InitSlice(model, qp);
}

// The syntax reader, its holder and the residual parser must change together, since they read the
// same bits. The residual parsers were created with the address of `syntax_`, not its value, so
// they follow this switch without being told.
void krvCMbDecoder::SelectEntropy(int use_cabac, int) {
    cabac = use_cabac ? 1 : 0;
    if (cabac) {
        syntax_ = cabac_syntax_.get();
        reader_holder_ = cabac_syntax_.get();
        residual_ = cabac_residual_.get();
    } else {
        syntax_ = cavlc_syntax_.get();
        reader_holder_ = cavlc_syntax_.get();
        residual_ = cavlc_residual_.get();
    }
}

// Both syntax readers get the bitstream, so switching the entropy mode later needs no second call.
// Call this after Init: before it neither reader exists and only `reader_` is set.
void krvCMbDecoder::SetBitReader(krvCDecBitstream* reader) {
    reader_ = reader;
    if (cavlc_syntax_) cavlc_syntax_->bits = reader;
    if (cabac_syntax_) cabac_syntax_->bits = reader;
}

// A parse-only decoder makes no tool that predicts between pictures or rebuilds samples.
uint32_t krvCMbDecoder::Init() {
    // Builds the tools in order of dependence and stops at the first failure, returning the tool's
    // own code where it gave one and otherwise the class's `init_failed_`. The object is then only
    // partly built, and krvCreateMbDecoder deletes it.
    uint32_t rc = 0;
    const uint32_t failed = init_failed_;
    intra_.reset(krvCIntraPred::Create(alloc_context_, cpu_flags_, &rc));
    if (!intra_ || rc) return rc ? rc : failed;
    if (!parse_only_) {
        interp_.reset(krvCInterPolate::Create(alloc_context_, &rc, 16, cpu_flags_));
        if (!interp_) return rc ? rc : failed;
    }
    cavlc_syntax_ = krvCAVLCDecMBSyntax::Create(kind_);
    if (!cavlc_syntax_) return failed;
    cabac_syntax_ = krvCABACDecMBSyntax::Create(alloc_context_, &rc, context_, &cursor_, cpu_flags_, kind_);
    if (!cabac_syntax_) return rc ? rc : failed;
    access_ = krvCMbAccess::Create(context_, &cache_, &cursor_, &rc);
    if (!access_) return rc ? rc : failed;
    // The two parsers write into the same `luma_` and `chroma_` blocks that reconstruction reads.
    // They are given addresses of the cursor and syntax pointers, which ties them to this object:
    // it must not move in memory while they live.
    cavlc_residual_ = krvCResidualParser::Create(context_, &cursor_, &syntax_, luma_, chroma_, &rc, kind_, 0);
    if (!cavlc_residual_) return rc ? rc : failed;
    cabac_residual_ = krvCResidualParser::Create(context_, &cursor_, &syntax_, luma_, chroma_, &rc, kind_, 1);
    if (!cabac_residual_) return rc ? rc : failed;
    // The tools below exist only in a decoder that rebuilds samples, so any path that uses them
    // has to test `parse_only_` first.
    if (!parse_only_) {
        plain_recon_.reset(krvCreateReconstruction(alloc_context_, kind_, cpu_flags_, 0, luma_, chroma_));
        matrix_recon_.reset(krvCreateReconstruction(alloc_context_, kind_, cpu_flags_, 1, luma_, chroma_));
        if (!plain_recon_ || !matrix_recon_) return kReconstructionNoMemory;
        weights_.reset(krvCWeightedPredict::Create(cpu_flags_, &rc));
        if (!weights_) return rc ? rc : failed;
        neighbours_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(kNeighbourBytes, alloc_context_, 0));
        if (!neighbours_) return failed;
    }
    recon_ = plain_recon_.get();
    SelectEntropy(0, 0);
    return 0;
}

// Points the 17 luma blocks at consecutive groups of 16 values; block 16 starts at value 256.
// ReconstructDeferred uses this to read coefficients in place from the store, and the pointers
// stay there until the next call.
void krvCMbDecoder::SetLumaCoeffBase(int16_t* address) {
    for (int i = 0; i < 17; ++i)
        luma_[i].coefficients = address + 16 * i;
}

// Blocks 0 to 3 are Cb and 5 to 8 are Cr, 64 values for each plane. Blocks 4 and 9 follow with
// four values each, at 128 and 132, so the used part ends at value 136. The index offset between
// the planes is 5, which is what the reconstruction calls pass for Cr.
void krvCMbDecoder::SetChromaCoeffBase(int16_t* address) {
    for (int i = 0; i < 4; ++i) {
        chroma_[i].coefficients = address + 16 * i;
        chroma_[5 + i].coefficients = address + 64 + 16 * i;
    }
    chroma_[4].coefficients = address + 128;
    chroma_[9].coefficients = address + 132;
}

// Chooses between plain and matrix scaling. The matrix tool becomes current before its lists are
// set, so it stays selected even when a nonzero code comes back.
uint32_t krvCMbDecoder::SelectReconstruction(int with_matrices, const uint8_t* const* lists4x4,
                                             const uint8_t* const* lists8x8) {
    if (!with_matrices) {
        recon_ = plain_recon_.get();
        return 0;
    }
    recon_ = matrix_recon_.get();
    uint32_t rc = 0;
    recon_->SetScalingMatrices(&rc, lists4x4, lists8x8);
    return rc;
}

// ---- cursor

void krvCMbDecoder::SetMbInfoCursor(const krvMbInfoArrays* arrays, int mb, int width_mbs) {
    // With null arrays the cursor keeps its place. Otherwise the macroblock index is remembered
    // beside the cursor, which lets SyncMbInfoCursor tell whether the two still agree.
    if (!arrays) return;
    arrays_ = arrays;
    cursor_->SetPosition(*arrays, mb);
    cursor_mb_ = mb;
    cavlc_residual_->width_mbs = width_mbs;
    cabac_residual_->width_mbs = width_mbs;
}

// The cheap step for macroblocks in raster order; the remembered index must move with the cursor,
// or the next sync would reposition it needlessly or miss a jump.
void krvCMbDecoder::AdvanceMbInfoCursor() {
    cursor_->Advance();
    ++cursor_mb_;
}

// Repositions only where the context's macroblock is not the one the cursor stands on, as after a
// jump in macroblock order. After a plain advance the two are equal and nothing is done.
void krvCMbDecoder::SyncMbInfoCursor() {
    if (arrays_ && context_->mb_index != cursor_mb_) {
        cursor_->SetPosition(*arrays_, context_->mb_index);
        cursor_mb_ = context_->mb_index;
    }
}

// ---- macroblock frame

void krvCMbDecoder::SetQp(int qp) {
    // Keeps the running QP, the recorded QP and the recorded chroma QP in step. For QP 40 and
    // offset -2 the chroma index is 38, and table entry 38 - 30 = 8 gives 35.
    context_->qp = static_cast<int8_t>(qp);
    *cursor_->qp = static_cast<uint8_t>(qp);
    *cursor_->qp_chroma = static_cast<uint8_t>(krvChromaQp(qp + context_->chroma_qp_index_offset));
}

uint32_t krvCMbDecoder::DecodeMb(int type) {
    slice_type = type;
    i_slice = type == 2;
    uint32_t rc = StartMb();
    if (rc) return rc;
    access_->UpdateNeighbourAvailability();
    rc = i_slice ? DecodeIMb() : DecodePMb();
    const uint32_t finish = FinishMb();
    return rc ? rc : finish;
}

uint32_t krvCMbDecoder::StartMb() {
    // A nonzero slice number means that some slice already decoded this macroblock. The check
    // works only if the numbers are zeroed before each picture and slices are numbered from above
    // zero.
    if (krvLoadSliceNum(cursor_->slice_num) != 0) return kMbDecDecodedTwice;
    ResetMbInfo();
    // The macroblock starts with the QP of the one before it, which is also its final QP if the
    // stream carries no delta for it.
    SetQp(context_->qp);
    context_->column_coeff = column_buffer_ + context_->mb_x;
    context_->transform_8x8 = 0;
    return 0;
}

void krvCMbDecoder::ResetMbInfo() {
    // Claims the macroblock for this slice. From here until FinishMb the record is only partly
    // filled.
    krvStoreSliceNum(cursor_->slice_num, context_->slice_num);
    // 24 counts: 16 for luma and 4 for each chroma plane. Skipped and uncoded macroblocks write
    // none, so these zeros are their final values.
    std::memset(cursor_->total_coeff[0], 0, 24);
    // The contexts for vector differences read those of the neighbours. Intra and skipped
    // macroblocks write none, so old values would otherwise leak into the next macroblock's
    // contexts.
    if (cabac) std::memset(cursor_->mvd[0], 0, 64);
    // Two users need these fields: CABAC contexts of later macroblocks, and ReconstructDeferred,
    // which takes the pattern from the record. A skipped macroblock leaves them at the zeros
    // written here.
    if (cabac || deferred) {
        *cursor_->cbp = 0;
        *cursor_->cbf = 0;
        *cursor_->chroma_pred_mode = 0;
    }
}

uint32_t krvCMbDecoder::FinishMb() {
    krvMbInfoCursor& c = *cursor_;
    const uint8_t type = *c.mb_type;
    // A macroblock without 4x4 or 8x8 modes counts as DC, mode 2, when a neighbour predicts its
    // own mode from it.
    if (type != kMbI4x4 && type != kMbI8x8) std::memset(c.intra_modes[0], 2, 16);
    // Marks all four quadrants as intra, so they cannot be taken for a real reference left over in
    // the record.
    if (krvIsIntraMb(type)) {
        std::memset(c.ref[0], kRefIntra, 4);
        if (c.ref_pic) std::memset(c.ref_pic[0], kRefIntra, 4);
    }
    if (type == kMbI4x4 || type == kMbI8x8) {
        // Bottom row (blocks 10, 11, 14, 15), right column (5, 7, 13): the next macroblocks'
        // mode predictions.
        const uint8_t* m = c.intra_modes[0];
        const uint8_t edge[8] = {m[10], m[11], m[14], m[15], m[5], m[7], m[13], 0};
        std::memcpy(c.intra_edge[0], edge, 8);
    } else {
        // 0xff is -1 as a signed byte. ParseIntra4x4Modes predicts mode 2 as soon as one neighbour
        // is negative, while a neighbour of mode 2 merely takes part in the minimum: beside a
        // neighbour of mode 0 the prediction is 0 with a 2, but 2 with a -1.
        std::memset(c.intra_edge[0], context_->constrained_intra_pred_flag && !krvIsIntraMb(type) ? 0xff : 2, 8);
    }
    // Keeps the bottom row of luma counts for the macroblock below. The count cache has rows of 8
    // cells with luma starting at cell 12, so the fourth row starts at 12 + 3 * 8 = 36.
    if (!cabac) std::memcpy(context_->column_coeff, context_->nnz + 36, 4);
    if (StatsRecord()) CollectMbInfo();
    if (trc) RecordForTranscoder();
    return 0;
}

void krvCMbDecoder::RecordForTranscoder() {
    const int m = context_->mb_index;
    // Recording is optional and must not disturb decoding, so a missing array or an index outside
    // its capacity is silently ignored.
    if (!trc->records || m < 0 || m >= trc->capacity) return;
    krvTrcMbRecord& r = trc->records[m];
    const krvMbInfoCursor& c = *cursor_;
    const uint8_t type = *c.mb_type;
    const bool intra = krvIsIntraMb(type);
    r.type = type;
    // The context keeps the mode of the last macroblock that had one, so fields that do not apply
    // to this type are written as 0 instead of being copied.
    r.i16_mode = type == kMbI16x16 ? context_->i16_mode : 0;
    r.chroma_mode = intra && type != kMbIPcm ? context_->chroma_pred_mode : 0;
    // The modes are kept in block order; the record has them row by row (DC where the
    // macroblock has no 4x4 or 8x8 modes).
    static constexpr uint8_t kRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
    for (int i = 0; i < 16; ++i)
        r.intra_modes[kRaster[i]] = c.intra_modes[0][i];
    // Taken from the context, not the record: for a PCM macroblock the record says QP 0, while
    // this keeps the QP that the next delta builds on.
    r.qp = static_cast<uint8_t>(context_->qp);
    for (int b = 0; b < 16; ++b) {
        // An intra macroblock writes no vectors, so those in the record may be old; zeros are
        // given instead.
        const uint32_t v = intra ? 0 : c.mv[0][b];
        r.mv[b][0] = static_cast<int16_t>(krvMvX(v));
        r.mv[b][1] = static_cast<int16_t>(krvMvY(v));
    }
    for (int k = 0; k < 4; ++k)
        r.ref[k] = intra ? 0 : c.ref[0][k];
}

// Serves as both the test and the address: null when statistics are off or have no buffer, so
// callers need no other check. Records lie at a fixed size apart, by macroblock index.
uint8_t* krvCMbDecoder::StatsRecord() const {
    if (!core_enabled || !*core_enabled || !core_stats || !core_stats->mb_records) return nullptr;
    return core_stats->mb_records + kMbRecordBytes * static_cast<size_t>(context_->mb_index);
}

// Copies from the picture itself, so it must run after the prediction is written there and before
// the residual is added on top.
void krvCMbDecoder::RecordLumaPrediction() {
    if (uint8_t* r = StatsRecord())
        for (int y = 0; y < 16; ++y)
            std::memcpy(r + mb_record::kLumaPrediction + 16 * y, context_->plane[0] + y * context_->stride, 16);
}

// The Cb prediction goes into both chroma areas.
void krvCMbDecoder::RecordChromaPrediction() {
    if (uint8_t* r = StatsRecord())
        for (int y = 0; y < 8; ++y) {
            const uint8_t* row = context_->plane[1] + y * (context_->stride / 2);
            std::memcpy(r + mb_record::kCbPrediction + 8 * y, row, 8);
            std::memcpy(r + mb_record::kSecondChromaPrediction + 8 * y, row, 8);
        }
}

void krvCMbDecoder::CollectMbInfo() {
    using namespace mb_record;
    uint8_t* r = StatsRecord();
    const krvMbInfoCursor& c = *cursor_;
    // Copies bytes instead of storing through a pointer, as a field's offset need not be aligned
    // for a 32-bit write.
    const auto put32 = [&](size_t at, int32_t v) { std::memcpy(r + at, &v, 4); };
    put32(kIndex, context_->mb_index);
    put32(kColumn, context_->mb_x);
    put32(kRow, context_->mb_y);
    put32(kSliceTag, context_->slice_num);
    const uint8_t type = *c.mb_type;
    r[kType] = type;
    // The modes are rearranged from block order to raster order: block 10 goes to position 12. For
    // other types these bytes keep what they held.
    if (type == kMbI4x4 || type == kMbI8x8)
        for (int k = 0; k < 16; ++k)
            r[kIntraModes + raster_of(k)] = c.intra_modes[0][k];
    r[kCbpLuma] = static_cast<uint8_t>(context_->cbp & 15);
    r[kCbpChroma] = static_cast<uint8_t>((context_->cbp >> 4) & 3);
    r[kQp] = *c.qp;
    r[kChromaQp] = *c.qp_chroma;
    std::memcpy(r + kMv, c.mv[0], 64);
    // References are widened with their sign to 16 bits, so an intra or missing mark keeps its
    // negative value if it has one.
    for (int i = 0; i < 4; ++i) {
        const int16_t ref = c.ref[0][i];
        std::memcpy(r + kRef + 2 * i, &ref, 2);
    }
    // Coefficients of blocks the macroblock coded; zeros for the others.
    const bool luma = (context_->cbp & 15) || type == kMbI16x16;
    // Only pattern value 2 announces chroma AC coefficients. With value 1 (DC alone) and for PCM,
    // whose pattern gives 3, the area is filled with zeros.
    const bool chroma_ac = ((context_->cbp >> 4) & 3) == 2 && type != kMbIPcm;
    if (luma && type != kMbIPcm)
        std::memcpy(r + kLumaCoefficients, luma_[0].coefficients, 512);
    else
        std::memset(r + kLumaCoefficients, 0, 512);
    if (chroma_ac)
        std::memcpy(r + kChromaCoefficients, chroma_[0].coefficients, 256);
    else
        std::memset(r + kChromaCoefficients, 0, 256);
    std::memset(r + kZero, 0, 2030 - kZero);
}

// Clears just what the pattern says will be parsed, so the pattern must be set in the context
// first. Intra 16x16 always needs its luma cleared, because its DC block is coded even when the
// luma pattern is 0. The 272 chroma bytes are the 136 values in use.
void krvCMbDecoder::ZeroCoefficients() {
    if (context_->cbp_luma || *cursor_->mb_type == kMbI16x16) std::memset(luma_[0].coefficients, 0, kLumaCoeffBytes);
    if (context_->cbp_chroma) std::memset(chroma_[0].coefficients, 0, 272);
}

// The 4x4 luma counts sit in the 8-wide cache at cells 12, 20, 28 and 36. The cells around them
// belong to neighbours and must be kept.
void krvCMbDecoder::ClearLumaCounts() {
    for (int r = 0; r < 4; ++r)
        std::memset(context_->nnz + 12 + 8 * r, 0, 4);
}

// ---- slice types

uint32_t krvCMbDecoder::DecodeIMb() {
    const uint32_t mb_type = syntax_->ReadMbType(1);
    if (mb_type > 25) return kMbDecIMbTypeTooLarge;
    residual_->intra = 1;
    return DecodeIntraMb(mb_type);
}

uint32_t krvCMbDecoder::DecodePMb() {
    bool skipped;
    if (cabac) {
        skipped = syntax_->ReadMbSkipFlag() != 0;
    } else {
        // A negative run means that a new one has to be read. With a run of 2 the count goes 2, 1,
        // 0 over two skipped macroblocks; the third finds 0, is coded, and leaves -1, so the
        // macroblock after it reads the next run. A slice must therefore start with a negative
        // value.
        if (context_->skip_run < 0) context_->skip_run = static_cast<int32_t>(reader_->ReadUe());
        skipped = context_->skip_run > 0;
        --context_->skip_run;
    }
    if (skipped) {
        *cursor_->mb_type = kMbPSkip;
        return DecodePSkip();
    }
    const uint32_t mb_type = syntax_->ReadMbType(0);
    if (mb_type > p_type_limit_) return p_type_error_;
    if (mb_type < 5) {
        residual_->intra = 0;
        return DecodeInterMb(mb_type);
    }
    residual_->intra = 1;
    return DecodeIntraMb(mb_type - 5);
}

uint32_t krvCMbDecoder::DecodeIntraMb(uint32_t mb_type) {
    // Under constrained intra prediction, inter neighbours may not serve as prediction samples, so
    // the neighbours' types must be known before the availability flags are derived.
    if (context_->constrained_intra_pred_flag) access_->LoadNeighbourMbTypes();
    if (mb_type >= 1 && mb_type <= 24) {
        *cursor_->mb_type = kMbI16x16;
        return DecodeI16x16(mb_type);
    }
    if (mb_type == 25) {
        *cursor_->mb_type = kMbIPcm;
        return DecodePcm();
    }
    // The flag is in the stream only when the picture parameters allow the 8x8 transform, and it
    // comes before the prediction modes. Reading it at any other point would shift everything
    // after it.
    if (context_->transform_8x8_mode_flag && syntax_->ReadTransformSize8x8Flag()) {
        *cursor_->mb_type = kMbI8x8;
        context_->transform_8x8 = 1;
        return DecodeI8x8();
    }
    *cursor_->mb_type = kMbI4x4;
    return DecodeI4x4();
}

// ---- intra

uint32_t krvCMbDecoder::ParseChromaMode(uint32_t too_large) {
    const uint32_t mode = syntax_->ReadIntraChromaPredMode();
    if (mode > 3) return too_large;
    // A legal mode number can still ask for samples that do not exist here; it is refused before
    // prediction would read them. `intra_avail` must have been set by UpdateIntraNeighbourFlags.
    if (!((kAllowedChroma[avail_index(context_->intra_avail)] >> mode) & 1)) return kMbDecChromaModeNotAllowed;
    context_->chroma_pred_mode = static_cast<uint8_t>(mode);
    if (cabac || deferred) *cursor_->chroma_pred_mode = static_cast<uint8_t>(mode);
    return 0;
}

uint32_t krvCMbDecoder::ParseIntra4x4Modes() {
    uint8_t* modes = cursor_->intra_modes[0];
    int8_t* cache = cache_.intra_mode;
    for (int k = 0; k < 16; ++k) {
        const int cell = krvIntraModeCell(block_x(k), block_y(k));
        // The mode cache has 8 cells per row, so the block above is 8 cells back. Each decoded
        // mode is put into the cache at once, because later blocks of the same macroblock predict
        // from it.
        const int left = cache[cell - 1], top = cache[cell - 8];
        const int predicted = left < 0 || top < 0 ? 2 : (left < top ? left : top);
        int mode = predicted;
        if (!syntax_->ReadPrevIntraPredModeFlag()) {
            const int rem = static_cast<int>(syntax_->ReadRemIntraPredMode());
            // The remainder skips the predicted mode, which would have been sent by the flag
            // alone. With a prediction of 2, a remainder of 1 means mode 1 and a remainder of 2
            // means mode 3.
            mode = rem < predicted ? rem : rem + 1;
        }
        modes[k] = static_cast<uint8_t>(mode);
        cache[cell] = static_cast<int8_t>(mode);
        // Checked per block, since inner blocks have neighbours inside the macroblock even at a
        // picture edge where the outer blocks have none.
        if (!((kAllowedNxN[avail_index(context_->avail4x4[k])] >> mode) & 1)) return kMbDecIntra4x4ModeNotAllowed;
    }
    return ParseChromaMode(kMbDecChromaMode4x4TooLarge);
}

uint32_t krvCMbDecoder::ParseIntra8x8Modes() {
    uint8_t* modes = cursor_->intra_modes[0];
    int8_t* cache = cache_.intra_mode;
    for (int q = 0; q < 4; ++q) {
        const int predicted = access_->PredictIntraMode(q);
        int mode = predicted;
        if (!syntax_->ReadPrevIntraPredModeFlag()) {
            const int rem = static_cast<int>(syntax_->ReadRemIntraPredMode());
            mode = rem < predicted ? rem : rem + 1;
        }
        // One 8x8 mode is stored as four equal 4x4 modes, here in block order and below in the
        // cache, so that neighbours using 4x4 prediction can read it without knowing the transform
        // size.
        std::memset(modes + 4 * q, mode, 4);
        const int x = (q & 1) * 2, y = (q >> 1) * 2;
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i)
                cache[krvIntraModeCell(x + i, y + j)] = static_cast<int8_t>(mode);
        if (!((kAllowedNxN[avail_index(context_->avail8x8[q])] >> mode) & 1)) return kMbDecIntra4x4ModeNotAllowed;
    }
    return ParseChromaMode(kMbDecChromaMode8x8TooLarge);
}

uint32_t krvCMbDecoder::ParseCbp(int intra_nxn) {
    uint32_t cbp = syntax_->ReadCodedBlockPattern();
    // Tested before the mapping, as the value indexes tables of 48 entries.
    if (cbp > 47) return kMbDecCbpTooLarge;
    // CAVLC sends a code number whose meaning depends on the prediction type; CABAC decodes the
    // pattern directly. In the pattern the low four bits are one per 8x8 luma block and the bits
    // above them are the chroma value.
    if (!cabac) cbp = intra_nxn ? kCbpIntra[cbp] : kCbpInter[cbp];
    if (cabac || deferred) *cursor_->cbp = cbp;
    context_->cbp = static_cast<uint8_t>(cbp);
    context_->cbp_luma = static_cast<uint8_t>(cbp & 15);
    context_->cbp_chroma = static_cast<uint8_t>(cbp >> 4);
    return 0;
}

uint32_t krvCMbDecoder::ParseQpDelta() {
    const int32_t delta = syntax_->ReadMbQpDelta();
    if (delta < -26 || delta > 25) return kMbDecQpDeltaOutOfRange;
    // The QP wraps round within 0 to 51. From 50 a delta of 5 gives (50 + 5 + 52) % 52 = 3. Adding
    // 52 keeps the sum from going negative: 10 with -20 gives 42.
    SetQp((context_->qp + delta + 52) % 52);
    return 0;
}

// The residual of an Intra NxN or inter macroblock after its pattern.
#define KRV_RETURN_IF(rc) \
    if (const uint32_t krv_rc_ = (rc)) return krv_rc_

// The residual of an Intra NxN or inter macroblock after its coded block pattern: the QP delta
// and the blocks the pattern announces, or, with none, cleared counts. An inter macroblock
// whose partitions allow it reads its transform size first (`may_choose_8x8`).
uint32_t krvCMbDecoder::ParseResidualAfterCbp(int transform_8x8, bool may_choose_8x8) {
    // Comes before any block is parsed, because the code for a block's coefficient count depends
    // on the counts of its left and top neighbours.
    residual_->LoadNeighbourCounts();
    if (!context_->cbp) {
        ClearLumaCounts();
        // The CABAC context of the next QP delta depends on whether the previous macroblock had a
        // nonzero one. This one carries none, so an older value must not survive.
        if (cabac) context_->prev_qp_delta_nonzero = 0;
        return 0;
    }
    ZeroCoefficients();
    // The transform size matters only for luma residual, so the stream omits the flag when no luma
    // block is coded. It stands before the QP delta, and the order of reads here must match.
    if (may_choose_8x8 && context_->cbp_luma) {
        context_->transform_8x8 = static_cast<uint8_t>(syntax_->ReadTransformSize8x8Flag());
        transform_8x8 = context_->transform_8x8;
    }
    KRV_RETURN_IF(ParseQpDelta());
    KRV_RETURN_IF(residual_->ParseLuma(transform_8x8));
    if (context_->cbp_chroma) KRV_RETURN_IF(residual_->ParseChroma());
    return 0;
}

uint32_t krvCMbDecoder::DecodeI4x4() {
    // The availability calls come first because mode parsing checks each mode against `avail4x4`,
    // and the chroma mode against `intra_avail`.
    access_->UpdateIntraNeighbourFlags(0);
    access_->SetupBlockAvailability();
    KRV_RETURN_IF(ParseIntra4x4Modes());
    KRV_RETURN_IF(ParseCbp(1));
    KRV_RETURN_IF(ParseResidualAfterCbp(0, false));
    if (parse_only_) return 0;
    // The argument selects which arrays the store needs for this type: 0 inter, 1 Intra 8x8, 2
    // Intra 4x4, 3 Intra 16x16.
    if (deferred)
        StoreDeferred(2);
    else
        ReconstructI4x4();
    return 0;
}

uint32_t krvCMbDecoder::DecodeI8x8() {
    access_->UpdateIntraNeighbourFlags(0);
    access_->SetupIntraAvailability();
    KRV_RETURN_IF(ParseIntra8x8Modes());
    KRV_RETURN_IF(ParseCbp(1));
    KRV_RETURN_IF(ParseResidualAfterCbp(1, false));
    if (parse_only_) return 0;
    if (deferred)
        StoreDeferred(1);
    else
        ReconstructI8x8();
    return 0;
}

uint32_t krvCMbDecoder::DecodeI16x16(uint32_t mb_type) {
    access_->UpdateIntraNeighbourFlags(0);
    // Types 1 to 24 pack the prediction mode and the pattern. Type 18 gives 17: 17 & 3 = 1 is the
    // mode, and 17 >> 2 = 4 selects pattern 31, which is all of luma and chroma value 1.
    const int mode = static_cast<int>((mb_type - 1) & 3);
    if (!((kAllowed16x16[avail_index(context_->intra_avail)] >> mode) & 1)) return kMbDecIntra16x16ModeNotAllowed;
    context_->i16_mode = static_cast<uint8_t>(mode);
    *cursor_->i16_mode = static_cast<uint8_t>(mode);
    const uint8_t cbp = kI16Cbp[(mb_type - 1) >> 2];
    context_->cbp = cbp;
    context_->cbp_luma = cbp & 15;
    context_->cbp_chroma = cbp >> 4;
    ZeroCoefficients();
    KRV_RETURN_IF(ParseChromaMode(kMbDecChromaMode16x16TooLarge));
    if (cabac || deferred) *cursor_->cbp = cbp;
    // Read even when the pattern is 0, unlike in the other macroblock types, because the luma DC
    // block is always present and needs its QP.
    KRV_RETURN_IF(ParseQpDelta());
    residual_->LoadNeighbourCounts();
    KRV_RETURN_IF(residual_->ParseIntra16x16());
    if (context_->cbp_chroma) KRV_RETURN_IF(residual_->ParseChroma());
    if (parse_only_) return 0;
    if (deferred)
        StoreDeferred(3);
    else
        ReconstructI16x16WithResidual();
    return 0;
}

// The prediction is written straight into the picture and the residual is added in place, so
// source and destination are the same. Neighbours had to be copied to the scratch buffer before
// that.
void krvCMbDecoder::ReconstructI16x16WithResidual() {
    ReconstructI16x16();
    const int stride = context_->stride;
    recon_->ReconstructIntra16x16(context_->plane[0], stride, context_->plane[0], stride, context_->qp,
                                  context_->cbp_luma);
    if (context_->cbp_chroma) {
        const int cqp = *cursor_->qp_chroma;
        recon_->ReconstructChroma(context_->plane[1], stride / 2, context_->plane[1], stride / 2, 0, cqp,
                                  context_->cbp_chroma, 0);
        recon_->ReconstructChroma(context_->plane[2], stride / 2, context_->plane[2], stride / 2, 5, cqp,
                                  context_->cbp_chroma, 0);
    }
}

uint32_t krvCMbDecoder::DecodePcm() {
    access_->UpdateIntraNeighbourFlags(0);
    // PCM samples are raw bytes at a byte boundary. The arithmetic decoder has read ahead of its
    // position, so it must hand the true position back to the reader; in CAVLC the reader skips to
    // the boundary itself.
    if (cabac)
        cabac_syntax_->HandBackToReader();
    else
        reader_->ByteAlign();
    // The samples must lie inside the slice data before any is copied.
    if (reader_->BitsLeft() < 384 * 8) return kMbDecPcmPastData;
    const int stride = context_->stride;
    // A parse-only decoder steps over the samples, so the next macroblock still starts at the
    // right bit.
    if (parse_only_) reader_->SeekBits(reader_->BitsConsumed() + 384 * 8);
    for (int y = 0; y < 16 && !parse_only_; ++y)
        for (int x = 0; x < 16; ++x)
            context_->plane[0][y * stride + x] = static_cast<uint8_t>(reader_->ReadBits(8));
    for (int p = 1; p < 3 && !parse_only_; ++p)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                context_->plane[p][y * (stride / 2) + x] = static_cast<uint8_t>(reader_->ReadBits(8));
    // The filter sees QP 0; the next macroblock's QP still follows the one before.
    *cursor_->qp = 0;
    *cursor_->qp_chroma = static_cast<uint8_t>(krvChromaQp(context_->chroma_qp_index_offset));
    // Neighbours must see a PCM macroblock as having full blocks, 16 coefficients each, when they
    // choose tables or contexts from its counts.
    std::memset(cursor_->total_coeff[0], 16, 24);
    for (int r = 0; r < 4; ++r)
        std::memset(context_->nnz + 12 + 8 * r, 16, 4);
    for (int k = 0; k < 4; ++k)
        context_->nnz[kNnzCbCell[k]] = context_->nnz[kNnzCrCell[k]] = 16;
    // The arithmetic decoder starts anew after the raw samples, so this has to follow the reads
    // above. Setting the low 28 flag bits leaves bit 31 clear, which inter macroblocks use for the
    // transform size.
    if (cabac) {
        cabac_syntax_->RestartEngine();
        *cursor_->cbf = 0x0fffffff;
    }
    // 63 is luma 15 plus chroma 3 << 4, a chroma value that coded patterns do not reach, since
    // they end at 47.
    if (cabac || deferred) *cursor_->cbp = 63;
    context_->cbp = 63;
    return 0;
}

// ---- intra reconstruction

// Only the neighbours prediction may use are read: a macroblock of another slice may be
// under reconstruction on another thread.
void krvCMbDecoder::LoadNeighbourSamples() {
    const int stride = context_->stride, cstride = stride / 2;
    const uint8_t a = context_->intra_avail;
    // `s` is the first sample of the macroblock inside the scratch buffer: s - 32 is the row
    // above, s - 16 its continuation over the top-right macroblock, s - 33 the corner, and s - 1
    // the left column. Prediction uses samples as they were before deblocking, so the filter must
    // not yet have changed them.
    uint8_t* s = neighbours_ + kLumaS;
    const uint8_t* y = context_->plane[0];
    if (a & kAvailTop) std::memcpy(s - 32, y - stride, 16);
    if (a & kAvailTopRight) std::memcpy(s - 16, y - stride + 16, 8);
    if (a & kAvailTopLeft) s[-33] = y[-stride - 1];
    if (a & kAvailLeft)
        for (int r = 0; r < 16; ++r)
            s[32 * r - 1] = y[r * stride - 1];
    for (int p = 1; p < 3; ++p) {
        uint8_t* c = neighbours_ + (p == 1 ? kCbS : kCrS);
        const uint8_t* src = context_->plane[p];
        if (a & kAvailTop) std::memcpy(c - 32, src - cstride, 8);
        if (a & kAvailTopLeft) c[-33] = src[-cstride - 1];
        if (a & kAvailLeft)
            for (int r = 0; r < 8; ++r)
                c[32 * r - 1] = src[r * cstride - 1];
    }
}

void krvCMbDecoder::PredictChroma() {
    int mode = context_->chroma_pred_mode;
    if (mode == 0) mode = dc_variant_16(context_->intra_avail, 0);
    const int cstride = context_->stride / 2;
    intra_->PredChroma[mode](context_->plane[1], cstride, neighbours_ + kCbS);
    intra_->PredChroma[mode](context_->plane[2], cstride, neighbours_ + kCrS);
    RecordChromaPrediction();
}

// Works wholly inside the scratch buffer, because each block predicts from the finished samples of
// the blocks before it. Blocks must therefore be predicted and completed one at a time, in block
// order, and the picture receives the macroblock only when the sixteenth is done.
void krvCMbDecoder::ReconstructI4x4() {
    LoadNeighbourSamples();
    const uint8_t* modes = cursor_->intra_modes[0];
    for (int k = 0; k < 16; ++k) {
        uint8_t* s = neighbours_ + kLumaS + 32 * 4 * block_y(k) + 4 * block_x(k);
        const uint8_t a = context_->avail4x4[k];
        int mode = modes[k];
        if (mode == 2) mode = dc_variant_nxn(a);
        // Repeats the last top sample where the top-right is missing. The four cells overwritten
        // lie outside the macroblock or in a block decoded later: for block 3 they are in the
        // bottom row of block 4, which writes its own samples afterwards.
        if ((a & kAvailTop) && !(a & kAvailTopRight)) std::memset(s - 32 + 4, s[-32 + 3], 4);
        intra_->Pred4x4[mode](pred4x4_, s);
        // The pattern bit covers a whole 8x8 quadrant, so the block's own count decides whether it
        // has any residual. The pattern is tested first because counts of an uncoded quadrant may
        // be left from an earlier macroblock.
        if ((context_->cbp_luma >> (k >> 2)) & 1 && luma_[k].count)
            recon_->ReconstructIntra4x4(s, 32, pred4x4_, 4, k, context_->qp);
        else
            krvCReconstruction::CopyPred4x4(s, 32, pred4x4_, 4);
    }
    krvCReconstruction::CopyBlock16x16(context_->plane[0], context_->stride, neighbours_ + kLumaS);
    PredictChroma();
    if (context_->cbp_chroma) {
        const int cstride = context_->stride / 2, cqp = *cursor_->qp_chroma;
        recon_->ReconstructChroma(context_->plane[1], cstride, context_->plane[1], cstride, 0, cqp,
                                  context_->cbp_chroma, 0);
        recon_->ReconstructChroma(context_->plane[2], cstride, context_->plane[2], cstride, 5, cqp,
                                  context_->cbp_chroma, 0);
    }
}

void krvCMbDecoder::ReconstructI8x8() {
    LoadNeighbourSamples();
    const uint8_t* modes = cursor_->intra_modes[0];
    for (int q = 0; q < 4; ++q) {
        uint8_t* s = neighbours_ + kLumaS + 32 * 8 * (q >> 1) + 8 * (q & 1);
        const uint8_t a = context_->avail8x8[q];
        // Each quadrant's mode was stored four times in block order, so its first copy is at 4 *
        // q.
        int mode = modes[4 * q];
        if (mode == 2) mode = dc_variant_nxn(a);
        if ((a & kAvailTop) && !(a & kAvailTopRight)) std::memset(s - 32 + 8, s[-32 + 7], 8);
        // The 8x8 predictor smooths its neighbours before using them, which is why it takes the
        // availability flags and a scratch area besides the samples.
        intra_->Pred8x8[mode](pred8x8_, intra_->FilterScratch, a, s);
        if ((context_->cbp_luma >> q) & 1)
            recon_->ReconstructIntra8x8(s, 32, pred8x8_, 8, q, context_->qp);
        else
            krvCReconstruction::CopyPred8x8(s, 32, pred8x8_, 8);
    }
    krvCReconstruction::CopyBlock16x16(context_->plane[0], context_->stride, neighbours_ + kLumaS);
    PredictChroma();
    if (context_->cbp_chroma) {
        const int cstride = context_->stride / 2, cqp = *cursor_->qp_chroma;
        recon_->ReconstructChroma(context_->plane[1], cstride, context_->plane[1], cstride, 0, cqp,
                                  context_->cbp_chroma, 0);
        recon_->ReconstructChroma(context_->plane[2], cstride, context_->plane[2], cstride, 5, cqp,
                                  context_->cbp_chroma, 0);
    }
}

void krvCMbDecoder::ReconstructI16x16() {
    LoadNeighbourSamples();
    int mode = context_->i16_mode;
    // DC becomes 2 with both neighbours, 5 with the top alone, 4 with the left alone and 6 with
    // none.
    if (mode == 2) mode = dc_variant_16(context_->intra_avail, 2);
    intra_->Pred16x16[mode](context_->plane[0], context_->stride, neighbours_ + kLumaS);
    RecordLumaPrediction();
    PredictChroma();
}

// ---- inter

uint32_t krvCMbDecoder::DecodePSkip() {
    // A skipped macroblock carries no syntax of its own, so every value that parsing would have
    // set is set here: no residual, zero counts, reference 0 and one vector for the whole
    // macroblock.
    context_->cbp = context_->cbp_luma = context_->cbp_chroma = 0;
    ClearLumaCounts();
    for (int k = 0; k < 4; ++k)
        context_->nnz[kNnzCbCell[k]] = context_->nnz[kNnzCrCell[k]] = 0;
    std::memset(cursor_->ref[0], 0, 4);
    if (cursor_->ref_pic) std::memset(cursor_->ref_pic[0], context_->ref_pic_id[0], 4);
    access_->LoadNeighbourMotion();
    // The predictor compares neighbours' references with the current one, which it reads from the
    // cache, so the macroblock's own four cells must hold 0 before it is called.
    std::memset(&cache_.ref[1][1], 0, 2);
    std::memset(&cache_.ref[2][1], 0, 2);
    access_->SelectPredictor(5);
    uint32_t mv = 0;
    // When vectors are not derived the recorded vector stays 0, and is not the true motion.
    if (derive_vectors_) access_->PredictPartition(0, 0, 0, 16, &mv);
    for (uint32_t& v : cursor_->mv[0])
        v = mv;
    // Nothing is stored for a deferred skip: its type, reference and vector are in the record, and
    // ReconstructDeferred needs no more.
    if (!deferred && !parse_only_) ReconstructP16x16();
    return 0;
}

uint32_t krvCMbDecoder::ParseRefIdx(int count, uint8_t* out, uint32_t out_of_range, uint32_t not_usable) {
    const int refs = context_->num_ref_idx_l0_active;
    int8_t* record = cursor_->ref[0];
    // The quadrant that holds the first block of each partition: 16x8 starts its second partition
    // in quadrant 2 and 8x16 in quadrant 1. The shape must be taken before the loop, which
    // overwrites out[0] with the first index.
    static constexpr int kFirstBlock[4][4] = {{0, 0, 0, 0}, {0, 2, 0, 0}, {0, 1, 0, 0}, {0, 1, 2, 3}};
    const int shape = count == 4 ? 3 : count == 1 ? 0 : out[0];  // caller leaves 1 (16x8) or 2 (8x16) in out[0]
    for (int i = 0; i < count; ++i) {
        const int block = kFirstBlock[shape][i];
        // With a single active reference the stream has no index and 0 is meant.
        const uint32_t idx = refs > 1 ? syntax_->ReadRefIdx(refs - 1, block) : 0;
        // The signed test comes first and catches codes too large for an int, which would
        // otherwise turn negative and pass the second comparison. Only after both tests is the
        // index used on `ref_state`, where 2 marks a usable reference.
        if (static_cast<int32_t>(idx) < 0 || static_cast<int>(idx) >= refs) return out_of_range;
        if (context_->ref_state[idx] != 2) return not_usable;
        out[i] = static_cast<uint8_t>(idx);
        // The next ref_idx's contexts read this partition's blocks.
        if (shape == 0) std::memset(record, static_cast<int>(idx), 4);
        if (shape == 1) record[2 * i] = record[2 * i + 1] = static_cast<int8_t>(idx);
        if (shape == 2) record[i] = record[i + 2] = static_cast<int8_t>(idx);
        if (shape == 3) record[i] = static_cast<int8_t>(idx);
    }
    return 0;
}

uint32_t krvCMbDecoder::DecodeInterMb(uint32_t mb_type) {
    *cursor_->mb_type = static_cast<uint8_t>(mb_type);
    // Partition vectors are predicted from the cache, so the neighbours' motion must be in place
    // before the first one is read.
    access_->LoadNeighbourMotion();
    if (mb_type <= 2) {
        KRV_RETURN_IF(ParseInterPartitions(static_cast<int>(mb_type)));
    } else {
        KRV_RETURN_IF(ParseSubMbPartitions(static_cast<int>(mb_type)));
    }
    KRV_RETURN_IF(ParseCbp(0));
    // The 8x8 transform may not cross a partition edge. It is allowed for 16x16, 16x8 and 8x16,
    // and for 8x8 only when all four sub types are 0, which the OR tests in one step.
    const bool may_choose_8x8 =
        context_->transform_8x8_mode_flag &&
        (mb_type <= 2 ||
         (context_->sub_mb_type[0] | context_->sub_mb_type[1] | context_->sub_mb_type[2] | context_->sub_mb_type[3]) == 0);
    KRV_RETURN_IF(ParseInterResidual(may_choose_8x8));
    if (parse_only_) return 0;
    // The transform size has no field of its own in the record, so it travels in the top bit of
    // the coded block flags; ReconstructDeferred takes it from there.
    if (deferred) {
        *cursor_->cbf |= static_cast<uint32_t>(context_->transform_8x8) << 31;
        StoreDeferred(0);
    } else if (context_->cbp || mb_type != 0) {
        ReconstructInter();
    } else {
        ReconstructP16x16();
    }
    return 0;
}

uint32_t krvCMbDecoder::ParseInterResidual(bool may_choose_8x8) {
    return ParseResidualAfterCbp(context_->transform_8x8, may_choose_8x8);
}

void krvCMbDecoder::StoreDeferred(int avail_array) {
    const int m = context_->mb_index;
    *store->avail(m) = context_->intra_avail;
    if (avail_array == 1) std::memcpy(store->avail8x8(m), context_->avail8x8, 4);
    if (avail_array == 2) std::memcpy(store->avail4x4(m), context_->avail4x4, 16);
    if (avail_array == 0) std::memcpy(store->sub_mb_type(m), context_->sub_mb_type, 4);
    // Intra 16x16 saves its luma even with a luma pattern of 0, because the DC block may still
    // hold coefficients. Other types skip the copy when nothing was coded.
    if (context_->cbp_luma || avail_array == 3) {
        std::memcpy(store->luma(m), luma_[0].coefficients, kLumaCoeffBytes);
        for (int i = 0; i < 17; ++i) {
            store->luma_bytes(m)[3 * i] = luma_[i].last;
            store->luma_bytes(m)[3 * i + 1] = luma_[i].count;
        }
    }
    if (context_->cbp_chroma) {
        std::memcpy(store->chroma(m), chroma_[0].coefficients, 272);
        for (int i = 0; i < 10; ++i) {
            store->chroma_bytes(m)[3 * i] = chroma_[i].last;
            store->chroma_bytes(m)[3 * i + 1] = chroma_[i].count;
        }
    }
}

// Rebuilds a macroblock parsed earlier, possibly by another decoder. The caller must have placed
// the context and cursor on it. Everything comes from the record or the store, as this context
// holds whatever its previous macroblock left.
uint32_t krvCMbDecoder::ReconstructDeferred(krvMbDeferredStore* from) {
    const int m = context_->mb_index;
    const krvMbInfoCursor& c = *cursor_;
    const uint8_t type = *c.mb_type;
    const uint32_t cbp = *c.cbp;
    context_->cbp = static_cast<uint8_t>(cbp);
    context_->cbp_luma = static_cast<uint8_t>(cbp & 15);
    context_->cbp_chroma = static_cast<uint8_t>((cbp >> 4) & 3);
    context_->qp = static_cast<int8_t>(*c.qp);
    // Points the coefficient blocks into the store instead of copying them, so the store must
    // outlive the reconstruction. Blocks the pattern leaves out are not restored; their old counts
    // do no harm, because reconstruction tests the pattern first.
    const auto restore = [&](bool luma) {
        if (luma) {
            SetLumaCoeffBase(from->luma(m));
            for (int i = 0; i < 17; ++i) {
                luma_[i].last = from->luma_bytes(m)[3 * i];
                luma_[i].count = from->luma_bytes(m)[3 * i + 1];
            }
        }
        if (context_->cbp_chroma) {
            SetChromaCoeffBase(from->chroma(m));
            for (int i = 0; i < 10; ++i) {
                chroma_[i].last = from->chroma_bytes(m)[3 * i];
                chroma_[i].count = from->chroma_bytes(m)[3 * i + 1];
            }
        }
    };
    switch (type) {
        case kMbI4x4:
        case kMbI8x8:
            context_->intra_avail = *from->avail(m);
            if (type == kMbI4x4)
                std::memcpy(context_->avail4x4, from->avail4x4(m), 16);
            else
                std::memcpy(context_->avail8x8, from->avail8x8(m), 4);
            context_->chroma_pred_mode = *c.chroma_pred_mode;
            context_->transform_8x8 = type == kMbI8x8;
            restore(context_->cbp_luma != 0);
            if (type == kMbI4x4)
                ReconstructI4x4();
            else
                ReconstructI8x8();
            return 0;
        case kMbI16x16:
            context_->intra_avail = *from->avail(m);
            context_->i16_mode = *c.i16_mode;
            context_->chroma_pred_mode = *c.chroma_pred_mode;
            context_->transform_8x8 = 0;
            restore(true);
            ReconstructI16x16WithResidual();
            return 0;
        // The samples were written to the picture while parsing, even in deferred mode, so nothing
        // is left to do.
        case kMbIPcm:
            return 0;
        case kMbPSkip:
            ReconstructP16x16();
            return 0;
        case kMbP16x16:
        case kMbP16x8:
        case kMbP8x16:
        case kMbP8x8:
        case kMbP8x8Ref0:
            // The same shortcut as in DecodeInterMb: without residual a 16x16 partition is
            // finished by prediction and weighting.
            if (type == kMbP16x16 && cbp == 0) {
                ReconstructP16x16();
                return 0;
            }
            std::memcpy(context_->sub_mb_type, from->sub_mb_type(m), 4);
            context_->transform_8x8 = static_cast<uint8_t>(*c.cbf >> 31);
            restore(context_->cbp_luma != 0);
            ReconstructInter();
            return 0;
        default:
            return kMbDecDeferredType;
    }
}

uint32_t krvCMbDecoder::ParseInterPartitions(int type) {
    // The first entry carries the partition shape into ParseRefIdx (1 for 16x8, 2 for 8x16) and
    // comes back as a reference index. For 16x16 the type is 0, which is also a valid start value.
    uint8_t refs[2] = {static_cast<uint8_t>(type), 0};
    const int parts = type == 0 ? 1 : 2;
    const uint32_t single = context_->num_ref_idx_l0_active > 1 ? kMbDecRefNotUsable : kMbDecSingleRefNotUsable;
    KRV_RETURN_IF(ParseRefIdx(parts, refs, kMbDecRefIdxOutOfRange, single));
    int8_t* record = cursor_->ref[0];
    // Spreads the indices over the quadrants. For 16x8, r >> 1 gives partition 0 to quadrants 0
    // and 1; for 8x16, r & 1 gives it to 0 and 2.
    for (int r = 0; r < 4; ++r)
        record[r] = static_cast<int8_t>(type == 0 ? refs[0] : type == 1 ? refs[r >> 1] : refs[r & 1]);
    // The cache has a border row and column for neighbours, so the macroblock's own cells start at
    // [1][1]. They are filled before any vector is predicted, because the predictor looks up the
    // current reference there.
    for (int r = 0; r < 4; ++r)
        cache_.ref[1 + (r >> 1)][1 + (r & 1)] = record[r];
    if (cursor_->ref_pic)
        for (int r = 0; r < 4; ++r)
            cursor_->ref_pic[0][r] = context_->ref_pic_id[record[r]];
    access_->SelectPredictor(type);
    uint32_t* mv = cursor_->mv[0];
    uint32_t* mvd = cabac ? cursor_->mvd[0] : nullptr;
    for (int p = 0; p < parts; ++p) {
        // Partition 1 of a 16x8 macroblock starts at (0, 8), so its vector difference is read for
        // raster block (8 / 4) * 4 + 0 = 8.
        const int x = type == 2 ? 8 * p : 0, y = type == 1 ? 8 * p : 0;
        const int w = type == 2 ? 8 : 16, h = type == 1 ? 8 : 16;
        int16_t d[2];
        syntax_->ReadMvd((y / 4) * 4 + x / 4, d);
        uint32_t pred = 0;
        if (derive_vectors_) access_->PredictPartition(p, x, y, w, &pred);
        const uint32_t v = krvPackMv(krvMvX(pred) + d[0], krvMvY(pred) + d[1]);
        const uint32_t dv = krvPackMv(d[0], d[1]);
        // The vector goes to the record for later macroblocks and to the cache for the next
        // partition, whose prediction may use it. It must be written before the loop goes on.
        for (int by = y / 4; by < (y + h) / 4; ++by)
            for (int bx = x / 4; bx < (x + w) / 4; ++bx) {
                mv[4 * by + bx] = v;
                cache_.mv[by + 1][bx + 1] = v;
                if (mvd) mvd[4 * by + bx] = dv;
            }
    }
    return 0;
}

uint32_t krvCMbDecoder::ParseSubMbPartitions(int type) {
    uint8_t* sub = context_->sub_mb_type;
    // The stream gives all four sub types first, then all references, then all vector differences,
    // so the three steps cannot be merged into one loop over the quadrants.
    KRV_RETURN_IF(syntax_->ReadSubMbTypes(sub));
    for (int i = 0; i < 4; ++i)
        if (sub[i] > 3) return kMbDecSubMbTypeTooLarge;
    uint8_t refs[4] = {0, 0, 0, 0};
    // The Ref0 type and a single active reference both mean that no index was sent; reference 0 is
    // then used, but it still has to be usable.
    if (type == kMbP8x8 && context_->num_ref_idx_l0_active > 1) {
        KRV_RETURN_IF(ParseRefIdx(4, refs, kMbDecSubRefIdxOutOfRange, kMbDecSubRefNotUsable));
    } else {
        if (context_->ref_state[0] != 2) return kMbDecSubSingleRefNotUsable;
        std::memset(cursor_->ref[0], 0, 4);
    }
    int8_t* record = cursor_->ref[0];
    if (cursor_->ref_pic)
        for (int r = 0; r < 4; ++r)
            cursor_->ref_pic[0][r] = context_->ref_pic_id[record[r]];
    // Quadrants 1 to 3 count as missing until their turn comes, so a predictor cannot take a
    // vector that has not been decoded yet. Each quadrant's reference is entered at the top of the
    // loop below, just before its first prediction.
    cache_.ref[1][2] = cache_.ref[2][1] = cache_.ref[2][2] = kRefMissing;
    uint32_t* mv = cursor_->mv[0];
    uint32_t* mvd = cabac ? cursor_->mvd[0] : nullptr;
    static constexpr int kSubCount[4] = {1, 2, 2, 4};
    for (int q = 0; q < 4; ++q) {
        cache_.ref[1 + (q >> 1)][1 + (q & 1)] = record[q];
        access_->SelectSubPartitionFill(sub[q]);
        const int qx = (q & 1) * 8, qy = (q >> 1) * 8;
        const int sw = sub[q] == 0 || sub[q] == 1 ? 8 : 4;
        const int sh = sub[q] == 0 || sub[q] == 2 ? 8 : 4;
        for (int s = 0; s < kSubCount[sub[q]]; ++s) {
            // Halves of 8x4 go down, halves of 4x8 go across, and 4x4 blocks do both. In quadrant
            // 3 with 4x4 blocks, s = 2 gives x = 8 and y = 8 + 4 = 12, which is raster block 14.
            const int x = qx + (sw == 8 ? 0 : 4 * (s & 1)), y = qy + (sh == 8 ? 0 : 4 * (sw == 8 ? s : s >> 1));
            int16_t d[2];
            const int block = (y / 4) * 4 + x / 4;
            syntax_->ReadMvd(block, d);
            uint32_t pred = 0;
            // The width is passed because it fixes where the top-right neighbour lies. Earlier
            // sub-partitions are already in the cache and serve as neighbours.
            if (derive_vectors_) access_->PredictSubMv(x, y, sw, record[q], &pred);
            const uint32_t v = krvPackMv(krvMvX(pred) + d[0], krvMvY(pred) + d[1]);
            const uint32_t dv = krvPackMv(d[0], d[1]);
            for (int by = y / 4; by < (y + sh) / 4; ++by)
                for (int bx = x / 4; bx < (x + sw) / 4; ++bx) {
                    mv[4 * by + bx] = v;
                    cache_.mv[by + 1][bx + 1] = v;
                    if (mvd) mvd[4 * by + bx] = dv;
                }
        }
    }
    return 0;
}

namespace {

// A block copy of W × H samples, inline and unrolled: the copies of whole-sample predictions
// are a few rows each, where a call through the kernel table, or a loop, cost as much as the
// copy. The shapes of whole macroblocks and their chroma have their own forms.
template <int W, int H>
inline void copy_rows(uint8_t* dst, const uint8_t* src, ptrdiff_t stride) {
    for (int r = 0; r < H; ++r)
        std::memcpy(dst + r * stride, src + r * stride, W);
}

template <int W>
inline void copy_rows(uint8_t* dst, const uint8_t* src, ptrdiff_t stride, int rows) {
    for (int r = 0; r < rows; ++r, dst += stride, src += stride)
        std::memcpy(dst, src, W);
}

// Turns the run-time width into a compile-time one, so each memcpy has a constant size. Widths are
// 16, 8 or 4 for luma and half that for chroma, which leaves 2 for the default case.
inline void copy_block(uint8_t* dst, const uint8_t* src, ptrdiff_t stride, int width, int rows) {
    if (width == 16 && rows == 16) return copy_rows<16, 16>(dst, src, stride);
    if (width == 8 && rows == 8) return copy_rows<8, 8>(dst, src, stride);
    switch (width) {
        case 16: return copy_rows<16>(dst, src, stride, rows);
        case 8: return copy_rows<8>(dst, src, stride, rows);
        case 4: return copy_rows<4>(dst, src, stride, rows);
        default: return copy_rows<2>(dst, src, stride, rows);
    }
}

// The reference picture was decoded a whole picture ago and has left the nearer caches, so the
// first load of each of its rows waits. A macroblock asks for rows that the macroblocks a cache
// line to its right will read, taking its own vector for theirs (neighbours' vectors are
// alike): a quarter of the luma and of the chroma rows, by its column, so that four
// macroblocks in a row, which share that line, ask for each row once. The addresses are
// integers: near an edge they may lie outside the planes, which a prefetch never reads.
// Always inlined: GCC takes a function of prefetches alone for one without effects and drops
// its calls.
[[gnu::always_inline]] inline void prefetch_reference(const krvMbContext& c, int mvx, int mvy, int ref) {
    const auto at = [](const uint8_t* plane, ptrdiff_t offset) {
        return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(plane) + static_cast<uintptr_t>(offset));
    };
    // Macroblock column 5 gives quarter 1, so it asks for luma rows 4 to 7 and chroma rows 2 and
    // 3. The offsets of 64 luma and 32 chroma samples both mean four macroblocks to the right.
    const int quarter = c.mb_x & 3;
    const ptrdiff_t stride = c.stride, cstride = stride / 2;
    const ptrdiff_t luma = ((mvy >> 2) + 4 * quarter) * stride + (mvx >> 2) + 64;
    for (int r = 0; r < 4; ++r)
        __builtin_prefetch(at(c.ref_plane[ref][0], luma + r * stride));
    const ptrdiff_t chroma = ((mvy >> 3) + 2 * quarter) * cstride + (mvx >> 3) + 32;
    for (int p = 1; p < 3; ++p) {
        __builtin_prefetch(at(c.ref_plane[ref][p], chroma));
        __builtin_prefetch(at(c.ref_plane[ref][p], chroma + cstride));
    }
}

}  // namespace

void krvPredictInterPartition(const krvMbContext& c, krvCInterPolate* interp, uint32_t v, int x, int y, int w,
                               int h, int ref) {
    const int mvx = krvMvX(v), mvy = krvMvY(v);
    const int stride = c.stride, cstride = stride / 2;
    const int width = c.width, height = c.height;
    // Vectors count quarter samples, and the arithmetic shift rounds down, so the fraction is
    // never negative. With mb_x 2, x 8 and mvx -5 the whole part is -2 and the fraction 3: ax is
    // 38, and 38.75 is indeed 40 - 1.25.
    const int ax = c.mb_x * 16 + x + (mvx >> 2), ay = c.mb_y * 16 + y + (mvy >> 2);
    // Only the partition at the macroblock's origin prefetches, so the request is made once per
    // macroblock.
    if ((x | y) == 0) prefetch_reference(c, mvx, mvy, ref);

    // A vector of whole chroma samples (so of even luma samples) makes every plane's
    // prediction a copy, and where the luma block lies inside the margin so do the chroma
    // blocks (the margins are the edges extended, so this reads what the clamped reads of the
    // general path give). Screen content predicts most of its blocks so, skips above all.
    if (((mvx | mvy) & 7) == 0 && ax >= -32 && ax + w <= width + 32 && ay >= -32 && ay + h <= height + 32) {
        const ptrdiff_t luma_at = y * static_cast<ptrdiff_t>(stride) + x;
        const ptrdiff_t luma_from = luma_at + (mvy >> 2) * static_cast<ptrdiff_t>(stride) + (mvx >> 2);
        copy_block(c.plane[0] + luma_at, c.ref_plane[ref][0] + luma_from, stride, w, h);
        const ptrdiff_t chroma_at = (y / 2) * static_cast<ptrdiff_t>(cstride) + x / 2;
        const ptrdiff_t chroma_from = chroma_at + (mvy >> 3) * static_cast<ptrdiff_t>(cstride) + (mvx >> 3);
        for (int p = 1; p < 3; ++p)
            copy_block(c.plane[p] + chroma_at, c.ref_plane[ref][p] + chroma_from, cstride, w / 2, h / 2);
        return;
    }

    // Luma: the 6-tap filter reaches 2 samples before and 3 after a fractional block.
    const int mx = (mvx & 3) ? 3 : 0, my = (mvy & 3) ? 3 : 0;
    const uint8_t* src = c.ref_plane[ref][0] + (y + (mvy >> 2)) * static_cast<ptrdiff_t>(stride) + x + (mvx >> 2);
    int32_t src_stride = stride;
    // The picture has a margin of 32 samples, and the plain path may read within it. Beyond that
    // the block is first assembled in a buffer; the test includes the filter's reach only in a
    // direction that has a fraction.
    if (ax - mx < -32 || ax + w + mx > width + 32 || ay - my < -32 || ay + h + my > height + 32) {
        // The block's first sample, 2 before and 2 above its position, may lie outside the
        // plane: the copy reads only inside it.
        const uint8_t* first = src - 2 * static_cast<ptrdiff_t>(stride) - 2;
        // The copy takes 5 extra rows and columns whatever the fraction, so the widest block needs
        // 16 + 5 = 21 bytes per row. The source pointer then moves 2 rows and 2 columns in, back
        // to the block's first sample.
        krv_interp_emulate_edge(interp->EdgeLuma, 21, first, stride, w + 5, h + 5, ax - 2, ay - 2, width, height);
        src = interp->EdgeLuma + 2 * 21 + 2;
        src_stride = 21;
    }
    uint8_t* dst = c.plane[0] + y * stride + x;
    interp->InterpolateLuma(src, src_stride, dst, stride, mvx & 3, mvy & 3, w, h, nullptr);

    // Chroma: eighth samples, bilinear, one sample after the block.
    const int cw = w / 2, ch = h / 2, cx = x / 2, cy = y / 2;
    // A quarter luma sample is an eighth of a chroma sample, so the same vector is split at 3
    // bits. For mvx -5 the whole part is -1 and the fraction 3, and -1 + 3/8 is -5/8.
    const int bx = c.mb_x * 8 + cx + (mvx >> 3), by = c.mb_y * 8 + cy + (mvy >> 3);
    // The extra row and column are counted even for a whole-sample vector, so some blocks at the
    // margin's end take the copied path without needing it; the result is the same.
    const bool emulate = bx < -16 || bx + cw + 1 > width / 2 + 16 || by < -16 || by + ch + 1 > height / 2 + 16;
    for (int p = 1; p < 3; ++p) {
        const uint8_t* csrc = c.ref_plane[ref][p] + (cy + (mvy >> 3)) * static_cast<ptrdiff_t>(cstride) + cx + (mvx >> 3);
        int32_t csrc_stride = cstride;
        if (emulate) {
            uint8_t* edge = p == 1 ? interp->EdgeCb : interp->EdgeCr;
            // 8 chroma samples and one more for the filter make rows of 9. Unlike luma, the filter
            // does not read before the block, so the source starts at the buffer's first byte.
            krv_interp_emulate_edge(edge, 9, csrc, cstride, cw + 1, ch + 1, bx, by, width / 2, height / 2);
            csrc = edge;
            csrc_stride = 9;
        }
        interp->InterpolateChroma(csrc, csrc_stride, c.plane[p] + cy * cstride + cx, cstride, mvx & 7, mvy & 7, cw,
                                   ch);
    }
}

// Applies explicit weights in place to a prediction already written, so it must follow
// krvPredictInterPartition and precede the residual. Without a table, or with a reference's flag
// clear, the samples stay as they are.
void krvWeightInterPartition(const krvMbContext& c, const krvCWeightedPredict* weights, int x, int y, int w, int h,
                             int ref) {
    const krvPredWeightTable* t = c.weights;
    if (!t) return;
    const int stride = c.stride, cstride = stride / 2;
    // The kernel index grows with the width: 4, 8 and 16 give 0, 1 and 2. Chroma is half as wide
    // and so takes the index below, which a 4-wide luma block does not have; the chroma test on
    // `wi` guards against that.
    const int wi = w == 16 ? 2 : w == 8 ? 1 : 0;
    if (t->luma_weight_l0_flag[ref]) {
        uint8_t* d = c.plane[0] + y * stride + x;
        weights->Weight[wi](d, stride, d, stride, h, t->luma_log2_weight_denom, t->luma_weight_l0[ref],
                             t->luma_offset_l0[ref]);
    }
    if (t->chroma_weight_l0_flag[ref] && wi > 0) {
        uint8_t* cb = c.plane[1] + (y / 2) * cstride + x / 2;
        uint8_t* cr = c.plane[2] + (y / 2) * cstride + x / 2;
        weights->Weight[wi - 1](cb, cstride, cb, cstride, h / 2, t->chroma_log2_weight_denom,
                                 t->chroma_weight_l0_cb[ref], t->chroma_offset_l0_cb[ref]);
        weights->Weight[wi - 1](cr, cstride, cr, cstride, h / 2, t->chroma_log2_weight_denom,
                                 t->chroma_weight_l0_cr[ref], t->chroma_offset_l0_cr[ref]);
    }
}

// Takes the vector of the partition's first 4x4 block, which is enough because parsing gave every
// block of a partition the same vector.
void krvCMbDecoder::PredictPartition(int x, int y, int w, int h, int ref) {
    krvPredictInterPartition(*context_, interp_.get(), cursor_->mv[0][(y / 4) * 4 + x / 4], x, y, w, h, ref);
}

void krvCMbDecoder::WeightPartition(int x, int y, int w, int h, int ref) {
    krvWeightInterPartition(*context_, weights_.get(), x, y, w, h, ref);
}

void krvCMbDecoder::ReconstructP16x16() {
    const int ref = cursor_->ref[0][0];
    PredictPartition(0, 0, 16, 16, ref);
    WeightPartition(0, 0, 16, 16, ref);
    RecordLumaPrediction();
    RecordChromaPrediction();
}

// Prediction fills the picture first and the residual is added on top in place. The statistics are
// recorded inside PredictInter, before the residual changes the samples.
void krvCMbDecoder::ReconstructInter() {
    PredictInter();
    if (context_->cbp_luma)
        recon_->ReconstructInterLuma(context_->plane[0], context_->stride, context_->plane[0], context_->stride,
                                 context_->qp, context_->cbp_luma, context_->transform_8x8);
    if (context_->cbp_chroma) {
        const int cstride = context_->stride / 2, cqp = *cursor_->qp_chroma;
        recon_->ReconstructChroma(context_->plane[1], cstride, context_->plane[1], cstride, 0, cqp,
                                  context_->cbp_chroma, 1);
        recon_->ReconstructChroma(context_->plane[2], cstride, context_->plane[2], cstride, 5, cqp,
                                  context_->cbp_chroma, 1);
    }
}

void krvCMbDecoder::PredictInter() {
    const uint8_t type = *cursor_->mb_type;
    const int8_t* refs = cursor_->ref[0];
    if (type == kMbP16x16) {
        ReconstructP16x16();
    } else if (type == kMbP16x8) {
        for (int p = 0; p < 2; ++p) {
            // References are kept per quadrant, so the lower 16x8 partition finds its own at index
            // 2; for 8x16 the right partition's is at index 1.
            PredictPartition(0, 8 * p, 16, 8, refs[2 * p]);
            WeightPartition(0, 8 * p, 16, 8, refs[2 * p]);
        }
    } else if (type == kMbP8x16) {
        for (int p = 0; p < 2; ++p) {
            PredictPartition(8 * p, 0, 8, 16, refs[p]);
            WeightPartition(8 * p, 0, 8, 16, refs[p]);
        }
    } else {
        for (int q = 0; q < 4; ++q) {
            const int qx = (q & 1) * 8, qy = (q >> 1) * 8;
            const int sub = context_->sub_mb_type[q];
            const int sw = sub == 0 || sub == 1 ? 8 : 4, sh = sub == 0 || sub == 2 ? 8 : 4;
            for (int y = qy; y < qy + 8; y += sh)
                for (int x = qx; x < qx + 8; x += sw)
                    PredictPartition(x, y, sw, sh, refs[q]);
            // Weighting waits until the whole quadrant is predicted. Its sub-partitions share one
            // reference and so one set of weights, and an 8x8 block keeps its chroma at a width
            // the kernels have.
            WeightPartition(qx, qy, 8, 8, refs[q]);
        }
    }
    // ReconstructP16x16 has already recorded its own prediction.
    if (type != kMbP16x16) {
        RecordLumaPrediction();
        RecordChromaPrediction();
    }
}

#undef KRV_RETURN_IF

krvCMbDecoder* krvCreateMbDecoder(uintptr_t alloc_context, int kind, uint32_t cpu_flags, krvMbContext* context,
                                  uint32_t* result) {
    // The low four bits of `kind` equal to 1 mean screen content and the bits above them equal to
    // 2 mean parse only, so 0x21 gives the parse-only screen decoder.
    uint32_t rc = 0;
    const bool screen = (kind & 15) == 1;
    const bool parse_only = kind >> 4 == 2;
    std::unique_ptr<krvCMbDecoder> decoder;
    if (parse_only && screen)
        decoder =
            ns_util::krv_make_unique<krvCParseScMbDecoder>(alloc_context, kind, cpu_flags, context, &rc);
    else if (parse_only)
        decoder = ns_util::krv_make_unique<krvCParseMbDecoder>(alloc_context, kind, cpu_flags, context, &rc);
    else if (screen)
        decoder = ns_util::krv_make_unique<krvCScMbDecoder>(alloc_context, kind, cpu_flags, context, &rc);
    else
        decoder = ns_util::krv_make_unique<krvCMbDecoder>(alloc_context, kind, cpu_flags, context, &rc);
    if (!decoder) rc = kMbDecNotCreated;
    // Init is a separate step because the derived constructors set `parse_only_` and the error
    // codes after the base constructor has run; Init needs those values to choose its tools. On
    // any failure the decoder is deleted and null is returned with the code in `result`.
    if (decoder && rc == 0) rc = decoder->Init();
    if (rc) decoder.reset();
    if (result) *result = rc;
    return decoder.release();  // the caller owns it
}

// ---- parse only

krvCParseMbDecoder::krvCParseMbDecoder(uintptr_t alloc_context, int kind, uint32_t cpu_flags, krvMbContext* context,
                                       uint32_t* result)
    : krvCMbDecoder(alloc_context, kind, cpu_flags, context, result) {
    parse_only_ = true;
    // No prediction is added to the vector differences, so the vectors this decoder records are
    // the bare differences, and those of skipped macroblocks are 0.
    derive_vectors_ = false;
    init_failed_ = kParseMbInitFailed;
    row_buffers_failed_ = kParseMbNoRowBuffers;
}

krvCParseScMbDecoder::krvCParseScMbDecoder(uintptr_t alloc_context, int kind, uint32_t cpu_flags,
                                           krvMbContext* context, uint32_t* result)
    : krvCScMbDecoder(alloc_context, kind, cpu_flags, context, result) {
    // Unlike the plain parse-only decoder, this one does not turn off vector derivation here.
    parse_only_ = true;
    init_failed_ = kParseScMbInitFailed;
    row_buffers_failed_ = kParseScMbNoRowBuffers;
}

namespace {

// The parse-only decoders report the full decoder's failures under codes of their own.
uint32_t parse_only_code(uint32_t rc, bool screen) {
    // Codes without a case, 0 among them, pass through unchanged. The separate codes for a single
    // unusable reference are merged with the general ones, so the two cases cannot be told apart
    // afterwards.
    switch (rc) {
        case kMbDecDecodedTwice: return screen ? kParseScMbDecodedTwice : kParseMbDecodedTwice;
        case kMbDecChromaMode16x16TooLarge:
            return screen ? kParseScMbChromaMode16x16TooLarge : kParseMbChromaMode16x16TooLarge;
        case kMbDecRefIdxOutOfRange: return screen ? kParseScMbRefIdxOutOfRange : kParseMbRefIdxOutOfRange;
        case kMbDecRefNotUsable:
        case kMbDecSingleRefNotUsable: return screen ? kParseScMbRefNotUsable : kParseMbRefNotUsable;
        case kMbDecSubMbTypeTooLarge: return screen ? kParseScMbSubMbTypeTooLarge : kParseMbSubMbTypeTooLarge;
        case kMbDecSubRefIdxOutOfRange: return screen ? kParseScMbSubRefIdxOutOfRange : kParseMbSubRefIdxOutOfRange;
        case kMbDecSubRefNotUsable:
        case kMbDecSubSingleRefNotUsable: return screen ? kParseScMbSubRefNotUsable : kParseMbSubRefNotUsable;
        case kScMbNoTextObjects: return screen ? kParseScMbInitFailed : rc;
        default: return rc;
    }
}

}  // namespace

// This override and those below run the normal stage and only translate its result, so parsing
// behaviour has to be changed in the base class. Errors from stages without an override keep the
// full decoder's codes.
uint32_t krvCParseMbDecoder::StartMb() {
    return parse_only_code(krvCMbDecoder::StartMb(), false);
}

uint32_t krvCParseMbDecoder::DecodeI16x16(uint32_t mb_type) {
    return parse_only_code(krvCMbDecoder::DecodeI16x16(mb_type), false);
}

uint32_t krvCParseMbDecoder::ParseInterPartitions(int type) {
    return parse_only_code(krvCMbDecoder::ParseInterPartitions(type), false);
}

uint32_t krvCParseMbDecoder::ParseSubMbPartitions(int type) {
    return parse_only_code(krvCMbDecoder::ParseSubMbPartitions(type), false);
}

// Init has an override only in the screen variant, because the text object failure is reported
// there under the general initialisation code.
uint32_t krvCParseScMbDecoder::Init() {
    return parse_only_code(krvCScMbDecoder::Init(), true);
}

uint32_t krvCParseScMbDecoder::StartMb() {
    return parse_only_code(krvCScMbDecoder::StartMb(), true);
}

uint32_t krvCParseScMbDecoder::DecodeI16x16(uint32_t mb_type) {
    return parse_only_code(krvCScMbDecoder::DecodeI16x16(mb_type), true);
}

uint32_t krvCParseScMbDecoder::ParseInterPartitions(int type) {
    return parse_only_code(krvCScMbDecoder::ParseInterPartitions(type), true);
}

uint32_t krvCParseScMbDecoder::ParseSubMbPartitions(int type) {
    return parse_only_code(krvCScMbDecoder::ParseSubMbPartitions(type), true);
}

}  // namespace ns_avc
