/*
 * Turns the stored decisions of already coded macroblocks into slice bits. EncodeRange drives the
 * loop: StartMb loads one macroblock's records into own_, EncodeIMb or EncodePMb writes its
 * syntax, and EndMb carries the QP predictor and non-zero counts forward. The position current_
 * survives between calls, so a slice can be written in several runs as macroblocks become ready.
 * SetPicture must have chosen the entropy coder before StartSlice binds the bit writer to it.
 */
#include "codec/avc/krv_enc_wpp_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// Only the low 16 bits tell a failure; a code with a zero low half counts as success whatever its
// high half holds.
bool failed(krv_result rc) {
    return (rc & 0xFFFF) != 0;
}

// A macroblock the writer has no syntax for (text macroblocks of screen content): the slice
// fails rather than carrying a wrong stream.
constexpr krv_result kWppNoSyntax = 0xfeddfff5;

}  // namespace

krvCEncWppBsWriter::krvCEncWppBsWriter(uintptr_t owner, uint32_t cpu_flags)
    : krvCMbEncoder(owner, 0, cpu_flags, &own_) {
    records_stored_ = true;
    // The address of the pointer is handed over, not its value, so the counts follow when StartMb
    // moves deferred_counts_ to the next macroblock.
    cavlc_counts_ = &deferred_counts_;
}

krv_result krvCEncWppBsWriter::Init() {
    Uninit();
    const krv_result rc = CreateWriters();
    if (!failed(rc)) return 0;
    Uninit();
    // The base class's missing-component code is translated to this writer's own; other failures
    // pass through unchanged.
    return rc == kMbEncNoComponent ? kWppNoComponent : rc;
}

krv_result krvCEncWppBsWriter::AllocFrameBuffers(int width, int height) {
    own_.width = uint16_t(width);
    own_.height = uint16_t(height);
    // Sizes count in whole macroblocks, so 1920 gives 120 and a remainder below 16 is dropped.
    own_.width_mbs = uint16_t(width / 16);
    own_.height_mbs = uint16_t(height / 16);
    width_mbs = own_.width_mbs;
    return failed(krvCMbEncoder::AllocFrameBuffers(width, height)) ? kWppNoLine : 0;
}

krv_result krvCEncWppBsWriter::SetPicture(const krvLayerEncodeConfig* params, int /*slice_qp*/) {
    if (params == nullptr) return kWppNoPicture;
    // Checked for CABAC too: it shows whether Init has created the writers at all.
    if (!cavlc_) return kWppNoComponent;
    cabac_ = params->cavlc ? 0 : 1;
    syntax_ = cabac_ ? static_cast<krvIEncMBSyntax*>(cabac_syntax_.get()) : cavlc_.get();
    common_ = cabac_ ? static_cast<krvCommonEncMBSyntax*>(cabac_syntax_.get()) : cavlc_.get();
    residual_ = cabac_ ? cabac_residual_.get() : cavlc_residual_.get();
    return 0;
}

krv_result krvCEncWppBsWriter::SetRateCtrl(krvCRateCtrlBase* rate, int slice_index) {
    if (rate == nullptr) return kWppNoRateCtrl;
    rate_ = rate;
    rate_slice_ = slice_index;
    return 0;
}

void krvCEncWppBsWriter::SetSlice(const krvWppSliceSetup& setup) {
    // The copy keeps the recon pointer, so that picture has to live until the slice's last I_PCM
    // macroblock is written.
    slice_ = setup;
    slice_type = setup.slice_type;
    i_slice = setup.slice_type == 2 ? 1 : 0;
    own_.slice_number = setup.slice_tag;
    own_.transform8x8_enabled = uint8_t(setup.transform8x8 ? 1 : 0);
    own_.chroma_qp_offset = int8_t(setup.chroma_qp_index_offset);
    own_.ref_count_l0 = uint8_t(setup.ref_count_l0);
}

krv_result krvCEncWppBsWriter::StartSlice(krvCEncBitstream* bits) {
    bits_ = bits;
    // A null writer is stored but not bound, and EncodeRange then answers kWppNotReady.
    if (bits) common_->SetBitWriter(bits);
    residual_->SetWidthInMbs(width_mbs);
    return 0;
}

void krvCEncWppBsWriter::StartMb() {
    const int w = own_.width_mbs, column = current_ % w;
    own_.mb_index = current_;
    own_.mb_x = uint16_t(column);
    own_.mb_y = uint16_t(current_ / w);
    // Along a row the cursors move by one macroblock; a row or the range starts afresh.
    if (current_ > first_ && column != 0)
        AdvanceMbInfoPointers();
    else
        SetMbInfoPointers(*info_, current_);
    // Read only after the cursors have moved, since these pointers belong to the current
    // macroblock.
    uint8_t* const* at = deferred_cursor_.at;
    deferred_counts_ = reinterpret_cast<uint8_t(*)[24]>(at[kDeferredNonZero]);
    own_.nz_line = line_.get() + std::min(column, line_words_ - 1);
    int ignored = 0;  // the macroblock's QP is the one it was coded with
    rate_->GetMbQpWpp(rate_slice_, current_, &ignored, bits_);

    own_.avail = *at[kDeferredAvail];
    own_.avail2 = *at[kDeferredAvail2];
    const uint8_t type = *cursor.mb_type;
    // Four luma bits sit below two chroma bits: 47 splits into luma 15 and chroma 2. I_PCM counts
    // as fully coded, hence 63.
    own_.cbp = type == kMbIPcm ? 63 : uint8_t(*cursor.cbp & 63);
    own_.cbp_luma = own_.cbp & 15;
    own_.cbp_chroma = uint8_t(own_.cbp >> 4);
    own_.transform_size_8x8_flag =
        type == kMbI8x8 || (type <= kMbP8x8Ref0 && cursor.cbf && (*cursor.cbf & kCbfTransform8x8)) ? 1 : 0;
    switch (type) {
        case kMbIPcm:
            break;
        case kMbI16x16:
            own_.intra16x16_mode = *cursor.i16_mode;
            own_.chroma_pred_mode = *cursor.chroma_pred_mode;
            break;
        case kMbI4x4:
        case kMbI8x8:
            // Both sets of modes are loaded for either type; EncodeIMb later picks the 4x4 or the
            // 8x8 syntax.
            std::memcpy(own_.intra8x8_modes, at[kDeferredModes8x8], 4);
            for (int b = 0; b < 16; ++b)
                own_.predicted_modes[b] = at[kDeferredPredModes][b];
            own_.chroma_pred_mode = *cursor.chroma_pred_mode;
            break;
        default:
            std::memcpy(own_.sub_mb_type, at[kDeferredSubMbTypes], 4);
            if (cursor.mvd) std::memcpy(own_.mvd, *cursor.mvd, sizeof own_.mvd);
            break;
    }
    // Intra 16x16 always has its DC block.
    if (type == kMbI16x16 || (type != kMbIPcm && own_.cbp_luma)) LoadDeferredLuma(at);
    // I_PCM has to be excluded by type, because its pattern was set to 63 above although it has no
    // coefficients to load.
    if (type != kMbIPcm && own_.cbp_chroma) LoadDeferredChroma(at);
    // Without residual the macroblock has the predictor's QP: no mb_qp_delta says otherwise.
    qp_ = own_.cbp == 0 && type != kMbI16x16 ? own_.qp_pred : *cursor.qp;
}

krv_result krvCEncWppBsWriter::EncodeIMb() {
    residual_->SetIntra(1);
    switch (*cursor.mb_type) {
        case kMbI16x16:
            return WriteIntra16x16Mb();
        case kMbI4x4:
            return WriteIntraNxNMb(false);
        case kMbI8x8:
            return WriteIntraNxNMb(true);
        case kMbIPcm: {
            // The row worker reconstructed I_PCM as a copy of the source.
            const krvCYuvPicture& r = *slice_.recon;
            const int32_t ys = r.luma_stride(), cs = r.chroma_stride();
            const int x = own_.mb_x, y = own_.mb_y;
            // Macroblock (3, 2) at a luma stride of 1984 starts at 16 * (2 * 1984 + 3) = 63536,
            // which is row 32, column 48.
            WriteIpcmMb(r.y() + 16 * (y * ys + x), ys, r.u() + 8 * (y * cs + x), r.v() + 8 * (y * cs + x), cs);
            return 0;
        }
        default:
            return kWppNoSyntax;
    }
}

krv_result krvCEncWppBsWriter::EncodePMb() {
    // Types above kMbPSkip take the intra path, whose default case rejects those without syntax.
    if (*cursor.mb_type > kMbPSkip) return EncodeIMb();
    residual_->SetIntra(0);
    return WriteInterMb();
}

void krvCEncWppBsWriter::EndMb() {
    const uint8_t type = *cursor.mb_type;
    // I_PCM and text macroblocks leave the predictor alone, so the next QP delta is still taken
    // from the last macroblock that had a QP.
    if (type != kMbIPcm && type != kMbText) own_.qp_pred = uint8_t(qp_);
    rate_->EndMbWpp(slice_type, rate_slice_, current_, qp_, bits_);
    // The bottom row of counts is kept for the macroblock below, whose CAVLC tables depend on its
    // upper neighbour.
    if (!cabac_) std::memcpy(own_.nz_line, own_.nz_cache + kNzBottomLumaRow, 4);
    // Moves last, as the rate control call above needs the old index. It also moves after a failed
    // macroblock.
    ++current_;
}

krv_result krvCEncWppBsWriter::EncodeRange(int end) {
    if (!info_ || !deferred_info_ || !rate_ || !bits_ || !line_ || own_.width_mbs == 0) return kWppNotReady;
    if (slice_type != 0 && slice_type != 2) return kMbEncBadSliceType;
    // Only the start of the slice resets the skip run and QP predictor; a later run must continue
    // with the values the previous one left.
    if (current_ == first_) {
        own_.skip_run = 0;
        own_.qp_pred = rate_->GetFrameQp();
    }
    // With last_ at 3599, a request up to 5000 stops at 3600. An end at or before current_ writes
    // nothing and returns 0.
    end = std::min(end, last_ + 1);
    krv_result rc = 0;
    while (current_ < end) {
        StartMb();
        rc = slice_type == 2 ? EncodeIMb() : EncodePMb();
        EndMb();
        if (failed(rc)) return rc;
        // EndMb has already advanced current_, so the comparison is true just after the slice's
        // last macroblock.
        if (cabac_) syntax_->WriteEndOfSlice(current_ == last_ + 1);
        if (bits_->Overflowed()) return kEncOverflow;
    }
    return rc;
}

krv_result krvCEncWppBsWriter::FinishSlice() {
    if (!bits_) return kWppNotReady;
    // Skipped macroblocks at the end of a slice have no coded one after them to carry their run,
    // so it is written here, before the stop bit.
    if (own_.skip_run > 0) WritePendingSkipRun();
    if (!cabac_) bits_->AlignWithStopBit();
    bits_->FlushBits();
    bits_->MarkNalEnd();
    return bits_->Overflowed() ? kEncOverflow : 0;
}

std::unique_ptr<krvCEncWppBsWriter> krvCreateWppBsWriter(uintptr_t owner, int /*kind*/, uint32_t cpu_flags,
                                                         krv_result* result) {
    auto writer = ns_util::krv_make_unique<krvCEncWppBsWriter>(owner, cpu_flags);
    if (!writer) {
        *result = kWppNoComponent;
        return nullptr;
    }
    *result = writer->Init();
    // Returning null destroys the half-made writer, while *result keeps the reason.
    if (failed(*result)) return nullptr;
    return writer;
}

}  // namespace ns_avc
