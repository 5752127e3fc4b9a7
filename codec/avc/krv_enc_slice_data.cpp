/*
 * Drives the macroblock loop of an H.264 slice: it prepares position, plane pointers and QP for
 * each macroblock, lets a separate macroblock encoder code it, then handles rate control,
 * deblocking and statistics. EncodeSlice runs StartSlice once and then StartMb, EncodeMb and
 * FinishMb per address from first_mb_ to last_mb_. State passes to the encoder through enc_, and
 * to the accessor through mb_, so the fields they share must be set together. An encoder must
 * exist before SetFrameSize and SetPictureParams are called. With row counters in use,
 * neighbouring rows synchronise in WaitForRowAbove and SignalRowProgress.
 */
#include "codec/avc/krv_enc_slice_data.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "codec/avc/krv_mb_decoder.h"
#include "codec/avc/krv_sc_mb_encoder.h"
#include "codec/avc/krv_slice_header.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// Read once per CreateMbEncoder call, so a change reaches only encoders created afterwards. Null
// selects krvCreateMbEncoder.
std::atomic<krv_mb_encoder_factory> g_mb_encoder_factory{nullptr};

bool has_planes(const krvCYuvPicture* p) {
    return p->y() != nullptr && p->u() != nullptr && p->v() != nullptr;
}

// Entries in other states may sit in a list without planes; StartMb then hands out null pointers
// for them.
bool is_reference_state(int32_t state) {
    return state == kPicReference || state == kPicNonExisting;
}

}  // namespace

void krvSetMbEncoderFactory(krv_mb_encoder_factory factory) {
    g_mb_encoder_factory.store(factory);
}

// enc_ points at this object's own mb_, and the encoder later receives the address of enc_, so the
// object has to stay at one address for its whole life.
krvCEncSliceData::krvCEncSliceData(uintptr_t context, int kind, uint32_t option, krvCDeblock* filter,
                                   ns_util::krvCThreadCvWrapper* counters)
    : context_(context), kind_(kind), option_(option), filter_(filter), counters_(counters) {
    enc_.access = &mb_;
}

// The encoder is null here when CreateMbEncoder failed, hence the test.
krvCEncSliceData::~krvCEncSliceData() {
    if (mb_encoder_) mb_encoder_->FreeFrameBuffers();
}

// The low 16 bits of a result carry the error, so a value with only higher bits set still counts
// as success. An encoder from the factory is initialised here, while one from krvCreateMbEncoder
// is taken as returned. The old encoder is dropped first, so after a failure mb_encoder_ is null.
krv_result krvCEncSliceData::CreateMbEncoder() {
    mb_encoder_.reset();
    const krv_mb_encoder_factory factory = g_mb_encoder_factory.load();
    krv_result rc = 0;
    std::unique_ptr<krvCMbEncoder> encoder;
    if (factory) {
        encoder = factory(context_, kind_, option_, &enc_, &rc);
        if (encoder && (rc & 0xFFFF) == 0) rc = encoder->Init();
    } else {
        encoder = krvCreateMbEncoder(context_, kind_, option_, &enc_, &rc);
    }
    if (!encoder) return (rc & 0xFFFF) ? rc : kEncSliceNoMbEncoder;
    if ((rc & 0xFFFF) != 0) return rc;
    mb_encoder_ = std::move(encoder);
    return 0;
}

// Sizes are cut to 16 bits and the macroblock counts round down, so callers pass dimensions
// already padded to 16: a height of 1080 gives 67 rows, 1088 gives 68.
krv_result krvCEncSliceData::SetFrameSize(int width, int height) {
    width_ = width & 0xFFFF;
    height_ = height & 0xFFFF;
    width_mbs_ = width_ >> 4;
    height_mbs_ = height_ >> 4;
    mb_.width = static_cast<uint16_t>(width_);
    mb_.height = static_cast<uint16_t>(height_);
    mb_.width_mbs = static_cast<uint16_t>(width_mbs_);
    enc_.width = mb_.width;
    enc_.height = mb_.height;
    enc_.width_mbs = mb_.width_mbs;
    enc_.height_mbs = static_cast<uint16_t>(height_mbs_);
    const size_t mbs = size_t(width_mbs_) * size_t(height_mbs_);
    // One entry per macroblock. PublishPlanes falls back to these arrays when no decision store
    // supplies its own.
    own_motion_ = ns_util::krv_make_unique_array<uint32_t>(mbs);
    own_analysis_ = ns_util::krv_make_unique_array<uint8_t>(mbs);
    if (!own_motion_ || !own_analysis_) return kEncSliceNoObject;
    // Buffers of the previous size go before the new ones are allocated, and a failed allocation
    // is freed again so that no partial set remains.
    mb_encoder_->FreeFrameBuffers();
    const krv_result rc = mb_encoder_->AllocFrameBuffers(width_, height_);
    if ((rc & 0xFFFF) != 0) mb_encoder_->FreeFrameBuffers();
    return rc;
}

// Only the pointer is kept, and it is read again for each macroblock, so params must outlive the
// slices coded with it.
krv_result krvCEncSliceData::SetPictureParams(const krvLayerEncodeConfig* params) {
    if (params == nullptr) return kEncSliceNoParams;
    params_ = params;
    row_filter_ = params->thread.row_filter;
    slice_mode_ = params->slice.mode;
    // The limit is in bytes and is refreshed only in mode 2, the one mode in which EncodeSlice
    // reads it.
    if (slice_mode_ == 2) max_slice_size_ = params->slice.bytes;
    // The clamp is chosen once per picture; StartMb calls it through this member pointer.
    clamp_ = params->slice.qp_offset_map ? &krvCEncSliceData::ClampMbQpWithOffsets : &krvCEncSliceData::ClampMbQp;
    wavefront_ = params->thread.row_parallel == 1;
    // Without a rate controller the picture starts at QP 0 here, but StartSlice and the macroblock
    // loop do need one.
    const krv_result rc = mb_encoder_->SetPicture(params, rate_ ? rate_->GetFrameQp() : 0);
    if ((rc & 0xFFFF) != 0) return rc;
    // The encoder's own matrices: intra for the intra lists, inter for the inter ones.
    using namespace krv_quant_tables;
    const uint8_t* lists4x4[6] = {kWeight4[0], kWeight4[0], kWeight4[0], kWeight4[1], kWeight4[1], kWeight4[1]};
    const uint8_t* lists8x8[2] = {kWeight8[0], kWeight8[1]};
    const krv_result matrices = mb_encoder_->SetQuantMatrixMode(params->q_matrix_active, lists4x4, lists8x8);
    // An error from the matrices wins; otherwise the SetPicture result is passed on with any
    // higher bits it carries.
    return (matrices & 0xFFFF) != 0 ? matrices : rc;
}

void krvCEncSliceData::SetPpsBytes(int constrained_intra, int transform8x8, int chroma_qp_index_offset) {
    mb_.constrained_intra_pred_flag = static_cast<uint8_t>(constrained_intra);
    mb_.transform_8x8_mode_flag = static_cast<uint8_t>(transform8x8);
    mb_.chroma_qp_index_offset = static_cast<int8_t>(chroma_qp_index_offset);
    enc_.transform8x8_enabled = mb_.transform_8x8_mode_flag;
    enc_.chroma_qp_offset = mb_.chroma_qp_index_offset;
}

// Fails at the first unusable entry, leaving the earlier ones already replaced, so the list must
// be set again before encoding.
krv_result krvCEncSliceData::SetRefList0(krvCYuvPicture* const* pictures, int count) {
    ref0_count_ = count & 0xFF;
    mb_.num_ref_idx_l0_active = static_cast<uint8_t>(ref0_count_);
    enc_.ref_count_l0 = mb_.num_ref_idx_l0_active;
    for (int i = 0; i < ref0_count_ && i < 16; ++i) {
        krvCYuvPicture* p = pictures ? pictures[i] : nullptr;
        // A reference must bring its planes and its macroblock record: the macroblock
        // encoder predicts from both.
        if (p == nullptr || (is_reference_state(p->state) && (!has_planes(p) || p->picture_record == nullptr)))
            return kEncSliceBadRef0;
        ref0_[i] = p;
        mb_.ref_state[i] = static_cast<uint8_t>(p->state);
        enc_.ref_usable[i] = mb_.ref_state[i];
    }
    return 0;
}

krv_result krvCEncSliceData::SetRefList1(krvCYuvPicture* const* pictures, int count) {
    ref1_count_ = count & 0xFF;
    for (int i = 0; i < ref1_count_ && i < 16; ++i) {
        krvCYuvPicture* p = pictures ? pictures[i] : nullptr;
        // Unlike list 0, a reference here needs only its planes, not a macroblock record.
        if (p == nullptr || (is_reference_state(p->state) && !has_planes(p))) return kEncSliceBadRef1;
        ref1_[i] = p;
    }
    return 0;
}

// The luma flag of reference 0 alone decides: when it is clear the accessor gets no table at all.
// Call this before SetWeightedRef0, which acts on the flag stored here.
void krvCEncSliceData::SetWeightTable(const krvPredWeightTable* table) {
    ref0_weighted_ = table != nullptr && table->luma_weight_l0_flag[0];
    mb_.weights = ref0_weighted_ ? table : nullptr;
}

// The value is stored even without weighting, but the picture is taken only when reference 0 is
// weighted. Just its luma plane is required, because StartMb replaces only the luma pointer.
krv_result krvCEncSliceData::SetWeightedRef0(krvCYuvPicture* picture, int32_t value) {
    weighted_value_ = value;
    if (!ref0_weighted_) return 0;
    if (picture == nullptr || picture->y() == nullptr) return kEncSliceNoWeightedRef;
    weighted_ref0_ = picture;
    return 0;
}

void krvCEncSliceData::StartCabacSlice(krvCEncBitstream* bits, int init_idc, int qp) {
    // Arithmetic-coded slice data begins on a byte boundary, so the padding has to be written
    // before the coder starts.
    bits->AlignWithOnes();  // cabac_alignment_one_bit
    mb_encoder_->StartCabac(init_idc, qp);
}

// Needs source_, recon_ and rate_ in place, since it reads both strides and the frame QP.
krv_result krvCEncSliceData::StartSlice(int slice_type, int slice_tag, krvCEncBitstream* bits) {
    mb_.slice_num = slice_tag;
    enc_.slice_number = slice_tag;
    current_ = first_mb_;
    slice_type_ = slice_type;
    mb_encoder_->slice_type = slice_type;
    mb_encoder_->i_slice = slice_type == 2;
    const krv_result rc = mb_encoder_->StartSlice(bits);
    if ((rc & 0xFFFF) != 0) return rc;
    mb_encoder_->width_mbs = width_mbs_;
    // A skip run never crosses a slice boundary.
    enc_.skip_run = 0;
    // The first QP delta of a slice is taken against the slice QP, so the predictor restarts from
    // it rather than from the previous slice's last macroblock.
    mb_.qp = static_cast<int8_t>(rate_->GetFrameQp());
    enc_.qp_pred = static_cast<uint8_t>(mb_.qp);
    enc_.prev_qp_delta_nonzero = 0;
    // The accessor predicts from the neighbours' QPs and decision values.
    mb_.mb_qp = mb_info_->qp;
    mb_.neighbour_costs = mb_info_->neighbour_value;
    mb_.stride = recon_->luma_stride();
    enc_.recon_stride = mb_.stride;
    enc_.src_stride = source_->luma_stride();
    return 0;
}

// Codes first_mb_ to last_mb_. In mode 2 the slice may end earlier, and last_mb_ is then moved
// back to the last macroblock kept, so the caller can start the next slice right after it.
krv_result krvCEncSliceData::EncodeSlice(krvCYuvPicture* source, krvCYuvPicture* recon, int slice_type,
                                         int slice_tag, krvCEncBitstream* bits) {
    source_ = source;
    recon_ = recon;
    krv_result rc = StartSlice(slice_type, slice_tag, bits);
    if ((rc & 0xFFFF) != 0) return rc;
    if (slice_mode_ != 0 && slice_mode_ != 1 && slice_mode_ != 2) return kEncSliceBadMode;
    krvCMbEncoder& enc = *mb_encoder_;
    const bool deferred = enc.deferred();
    // Deferred macroblocks have no size yet: a slice cannot end by its size.
    if (deferred && slice_mode_ == 2) return kEncSliceBadMode;
    uint32_t mark = bits ? bits->GetBitPos() : 0;
    for (; current_ <= last_mb_;) {
        // Coding the macroblock may write out and clear this run, so its length is noted first in
        // case the macroblock is dropped.
        const int32_t pending_skips = enc_.skip_run;
        rc = StartMb(bits);
        if (krvIsRowAbort(rc)) return rc;
        enc.StartMb();
        const krv_result encoded = enc.EncodeMb(slice_type_);
        enc.EndMb();
        // Checked before the size test, so that an overflowed buffer ends the slice with an error
        // and is not cut and continued.
        if (bits && bits->Overflowed()) return kEncSliceOverflow;
        // Example: a limit of 1500 bytes allows 12000 bits, and only 12001 or more cuts the slice.
        // The multiplication is done in 64 bits so that a large limit cannot overflow.
        if (slice_mode_ == 2 && current_ > first_mb_ &&
            rate_->GetSliceBits(slice_index_, bits) > int64_t{max_slice_size_} * 8) {
            // Over the limit: the slice ends at the macroblock before, as it stood then. The
            // run's first macroblock is always kept, so that every slice takes at least one
            // and the next slice never starts at the same macroblock again.
            bits->RewindToBit(mark);
            // Coder state must match the rewound position before the end-of-slice mark is coded.
            // FinishMb is not reached for the dropped macroblock, so it enters neither the rate
            // control totals nor the statistics.
            enc.RestoreState();
            enc.EndOfSlice(1);
            if (pending_skips != 0) enc_.skip_run = pending_skips;
            last_mb_ = --current_;
            // A slice cut at the end of a row filters that row itself, as one planned to
            // end there does: the next slice starts below and takes it as done.
            if (RowFilterSerial() && (current_ + 1) % width_mbs_ == 0) DeblockMbRow(current_ / width_mbs_);
            rc = encoded;
            break;
        }
        if (slice_mode_ == 2) {
            // The checkpoint is taken after the macroblock but before its EndOfSlice call. A later
            // rewind therefore also removes the "not the end" mark, and EndOfSlice(1) takes its
            // place.
            enc.SaveState();
            mark = bits->GetBitPos();
        }
        enc.EndOfSlice(current_ == last_mb_);
        rc = FinishMb(bits);
        if (krvIsRowAbort(rc)) return rc;
    }
    // Deferred encoding has written nothing yet and bits may be null, so it returns before the
    // stream is touched.
    if (deferred) return rc;
    // Skipped macroblocks at the end of a slice have no coded macroblock after them to carry their
    // count, so it is written here.
    if (enc_.skip_run > 0) enc.WritePendingSkipRun();
    return bits->Overflowed() ? kEncSliceOverflow : rc;
}

// Must be called for consecutive addresses: inside a row the pointers are stepped from the
// previous macroblock, and they are computed afresh only at the first macroblock of the run and at
// column 0.
krv_result krvCEncSliceData::StartMb(krvCEncBitstream* bits) {
    const int column = current_ % width_mbs_, row = current_ / width_mbs_;
    mb_.mb_index = current_;
    mb_.mb_x = static_cast<uint16_t>(column);
    mb_.mb_y = static_cast<uint16_t>(row);
    enc_.mb_index = current_;
    enc_.mb_x = mb_.mb_x;
    enc_.mb_y = mb_.mb_y;
    enc_.transcode_record = guided_records_ ? &guided_records_[current_] : nullptr;
    enc_.guidance_record = guidance_records_ ? &guidance_records_[current_] : nullptr;
    const bool inter = slice_type_ != 2;
    if (current_ > first_mb_ && column != 0) {
        // Along a row every pointer moves by one macroblock; a non-reference entry of a list
        // may have no planes, and its pointers stay null.
        const auto advance = [](auto*& plane, int step) {
            if (plane) plane += step;
        };
        // Chroma has half the luma resolution each way, so its pointers move 8 samples where luma
        // moves 16.
        for (int p = 0; p < 3; ++p) {
            const int step = p ? 8 : 16;
            src_[p] += step;
            mb_.plane[p] += step;
            if (!inter) continue;
            for (int i = 0; i < ref0_count_; ++i)
                advance(mb_.ref_plane[i][p], step);
            for (int i = 0; i < ref1_count_; ++i)
                advance(ref1_planes_[i][p], step);
        }
        // With weighting, the list pointer walks through the weighted copy, so the pointer to the
        // unweighted luma has to be stepped separately.
        if (inter && ref0_weighted_ && weighted_ref0_) kept_ref0_luma_ += 16;
        mb_encoder_->AdvanceMbInfoPointers();
    } else {
        // Example: row 2, column 3 and stride 1920 give a luma offset of 2 * 16 * 1920 + 48 =
        // 61488 and a chroma offset of 2 * 8 * 960 + 24 = 15384.
        const int rec_stride = recon_->luma_stride(), src_stride = source_->luma_stride();
        const auto offsets = [&](int stride, int* luma, int* chroma) {
            *luma = row * 16 * stride + column * 16;
            *chroma = row * 8 * (stride / 2) + column * 8;
        };
        int luma, chroma;
        offsets(src_stride, &luma, &chroma);
        src_[0] = source_->y() + luma, src_[1] = source_->u() + chroma, src_[2] = source_->v() + chroma;
        const int src_luma = luma, src_chroma = chroma;
        // From here luma and chroma hold offsets for the reconstruction's stride. List 0 uses
        // these and list 1 the source offsets saved above, so the pictures of each list must have
        // the matching stride.
        offsets(rec_stride, &luma, &chroma);
        mb_.plane[0] = recon_->y() + luma, mb_.plane[1] = recon_->u() + chroma, mb_.plane[2] = recon_->v() + chroma;
        for (int i = 0; i < ref0_count_; ++i) {
            const krvCYuvPicture* r = ref0_[i];
            mb_.ref_plane[i][0] = r->y() ? r->y() + luma : nullptr;
            mb_.ref_plane[i][1] = r->u() ? r->u() + chroma : nullptr;
            mb_.ref_plane[i][2] = r->v() ? r->v() + chroma : nullptr;
        }
        // With explicit luma weights on reference 0 the encoder predicts from its weighted
        // copy; the unweighted luma stays at hand.
        if (ref0_count_ > 0 && ref0_weighted_ && weighted_ref0_) {
            kept_ref0_luma_ = mb_.ref_plane[0][0];
            mb_.ref_plane[0][0] = weighted_ref0_->y() + luma;
        }
        for (int i = 0; i < ref1_count_; ++i) {
            const krvCYuvPicture* r = ref1_[i];
            ref1_planes_[i][0] = r->y() ? r->y() + src_luma : nullptr;
            ref1_planes_[i][1] = r->u() ? r->u() + src_chroma : nullptr;
            ref1_planes_[i][2] = r->v() ? r->v() + src_chroma : nullptr;
        }
        mb_encoder_->SetMbInfoPointers(*mb_info_, current_);
    }
    PublishPlanes();
    // The wait comes before the QP is chosen and stored, so an aborted row leaves this
    // macroblock's entries untouched.
    if (wavefront_) {
        const krv_result rc = WaitForRowAbove();
        if (rc != 0) return rc;
    }
    int qp = 0;
    krv_result rc = 0;
    if (mb_encoder_->deferred()) {
        // The rows of one slice run at once under one rate-control index, and their sizes
        // are known only when the writer writes them: the writer reports every macroblock,
        // and the rows code at the QP the controller chose before they started.
        qp = rows_qp_ >= 0 ? rows_qp_ : rate_->GetFrameQp();
    } else {
        rc = rate_->GetMbQp(rc_index_, current_, &qp, bits);
    }
    // The clamped QP is what gets stored, because neighbour prediction and the deblocking filter
    // both read it from mb_info_.
    qp = (this->*clamp_)(qp);
    mb_info_->qp[current_] = static_cast<uint8_t>(qp);
    mb_.qp = static_cast<int8_t>(qp);
    mb_info_->qp_chroma[current_] = static_cast<uint8_t>(krvChromaQp(qp + mb_.chroma_qp_index_offset));
    return rc;
}

// The transcoder's QP is returned without clamping. Otherwise the range follows the frame QP: with
// frame QP 30, a lower limit of 10 and max_qp_ 45, low is max(4, 10, 0) = 10 and high is min(45,
// 55, 51) = 45. The limits must keep low at or below high, as std::clamp requires.
int krvCEncSliceData::ClampMbQp(int qp) const {
    // A transcoder keeps the QP its input macroblock had.
    if (trc_records_) return trc_records_[92 * current_ + 19];
    const int s = rate_->GetFrameQp(), m = rate_->GetQpLimits()[1];
    const int low = std::max(std::max(s - 26, m), 0);
    const int high = std::min({static_cast<int>(max_qp_), s + 25, 51});
    return std::clamp<int>(WithAdaptiveOffset(qp), low, high);
}

// The offset applies in P slices only. Example: 120 plus 10 wraps to -126, which the caller's
// clamp then raises to its lower bound.
int8_t krvCEncSliceData::WithAdaptiveOffset(int qp) const {
    int8_t q = static_cast<int8_t>(qp);  // the offset wraps around in 8 bits
    if (params_ && params_->aq && slice_type_ == 0 && arrays_.aq_flags && arrays_.aq_flags[current_])
        q = static_cast<int8_t>(q + arrays_.aq_offsets[current_]);
    return q;
}

// Selected only by SetPictureParams, so params_ is set whenever this runs.
int krvCEncSliceData::ClampMbQpWithOffsets(int qp) const {
    if (trc_records_) return trc_records_[92 * current_ + 19];
    const int s = rate_->GetFrameQp(), m = rate_->GetQpLimits()[1];
    const int low = std::max(std::max(s - 26, m + params_->slice.qp_low_offset), 0);
    const int high = std::min({max_qp_ + params_->slice.qp_high_offset, s + 25, 51});
    // Clamping happens before and after the map offset, so the offset counts from a legal QP. With
    // a range of 10 to 40, a QP of 50 and an offset of -5, the result is 35; a single clamp at the
    // end would give 40.
    int8_t q = static_cast<int8_t>(std::clamp<int>(WithAdaptiveOffset(qp), low, high));
    if (arrays_.qp_offsets) q = static_cast<int8_t>(q + arrays_.qp_offsets[current_]);
    return std::clamp<int>(q, low, high);
}

// Closes the macroblock at current_ and moves on. Deferred macroblocks are left out of rate
// control here, since the writer reports them.
krv_result krvCEncSliceData::FinishMb(krvCEncBitstream* bits) {
    krv_result rc = mb_encoder_->deferred()
                        ? 0
                        : rate_->EndMb(slice_type_, rc_index_, current_, mb_info_->qp[current_], bits);
    const int column = current_ % width_mbs_, row = current_ / width_mbs_;
    if (filter_ && filter_->Mode != 0) {
        // Strengths are stored either for the whole picture or as one row per slice index. In the
        // second case width 120, slice index 2 and column 5 give 245. DeblockMbRow must use the
        // same base.
        const int position = filter_->Allocated ? current_ : column + width_mbs_ * slice_index_;
        filter_->ComputeMbStrength(mb_encoder_->cursor, position, mb_encoder_->transform8x8, column, row);
        if (RowFilterSerial() && column == width_mbs_ - 1) {
            // Each row once: the row above when this one is done, and a row that ends the
            // run or the picture right away (intra prediction never crosses the slice edge,
            // and the next run filters from its own first row on).
            // The row above was filtered already where a slice ended with it: then its last
            // macroblock and this row's first belong to different slices.
            const auto slice_of = [&](int a) { return krvLoadSliceNum(mb_info_->slice_num + a); };
            if (row > 0 && slice_of(row * width_mbs_ - 1) == slice_of(row * width_mbs_)) DeblockMbRow(row - 1);
            if (row == height_mbs_ - 1 || current_ == last_mb_) DeblockMbRow(row);
        }
    }
    // Signalled only after the macroblock's strengths are computed, because the row below may go
    // on as soon as it wakes, and at a row end filtering may start.
    if (wavefront_) {
        const krv_result signal = SignalRowProgress();
        if (signal != 0) rc = signal;
    }
    // Reads the entries at current_, so it has to come before the increment.
    CollectMbStats();
    ++current_;
    return rc;
}

// Only mode 2 filters here; in other nonzero modes FinishMb computes the strengths and this
// returns 0.
krv_result krvCEncSliceData::DeblockMbRow(int row, const krvCYuvPicture& recon) {
    if (!filter_ || filter_->Mode != 2) return 0;
    const int luma_stride = recon.luma_stride(), chroma_stride = recon.chroma_stride();
    const int start = row * width_mbs_;
    return filter_->FilterRow(recon.y() + row * 16 * luma_stride, recon.u() + row * 8 * chroma_stride,
                              recon.v() + row * 8 * chroma_stride, mb_info_->qp + start,
                              mb_info_->qp_chroma + start, mb_info_->mb_type + start,
                              filter_->Allocated ? start : width_mbs_ * slice_index_);
}

// Copies the pointers StartMb has just set into enc_. Optional store arrays stay null when absent,
// while motion and analysis types always have a fallback.
void krvCEncSliceData::PublishPlanes() {
    const krvEncDecisionStore none{};
    const krvEncDecisionStore& store = store_ ? *store_ : none;
    enc_.mv_field = (store.motion_field ? store.motion_field : own_motion_.get()) + current_;
    enc_.analysis_type = (store.analysis_type ? store.analysis_type : own_analysis_.get()) + current_;
    enc_.quadrant_stats = store.quadrant_stats ? store.quadrant_stats[current_] : nullptr;
    enc_.distortion = store.distortion ? store.distortion + current_ : nullptr;
    // Reference planes lie in groups of 16 per colour plane: plane 2 of reference 2 is entry 16 *
    // 2 + 2 = 34.
    for (int p = 0; p < 3; ++p) {
        enc_.src[p] = src_[p];
        enc_.recon[p] = mb_.plane[p];
        for (int i = 0; i < ref0_count_; ++i)
            enc_.ref_plane[16 * p + i] = mb_.ref_plane[i][p];
    }
    enc_.ref_unweighted[0] = ref0_count_ > 0 && ref0_weighted_ && weighted_ref0_ ? kept_ref0_luma_ : nullptr;
}

// Lets a row advance only while the row above is far enough ahead. The count of a row is the
// number of its finished macroblocks, and the first row of the slice waits for nobody.
krv_result krvCEncSliceData::WaitForRowAbove() {
    const int row = current_ / width_mbs_, column = current_ % width_mbs_;
    if (!counters_ || counters_->Word() == 0 || row == first_row_) return 0;
    ns_util::krvCCondVariableBasic* above = counters_->GetCondVar(row - 1);
    int v = above->Wait(-1);  // reads the count
    // Two more macroblocks above than this column, or the whole row.
    while (v < width_mbs_ && column > v - 2)
        v = above->Wait(v);
    ns_util::krvCCondVariableBasic* own = counters_->GetCondVar(row);
    if (row_filter_) {
        // With row filtering a finished row counts one extra, so at width 120 a count of 121 is
        // normal and a higher one means an abort. NotifyEnd hands the abort on to the row below.
        if (v > width_mbs_ + 1) {
            own->NotifyEnd();
            return kEncRowAboveAbortedFiltering;
        }
        return 0;
    }
    // The last column is the final reader of that count, so it is reset for reuse. With row
    // filtering SignalRowProgress still needs it and resets it later.
    if (column == width_mbs_ - 1 && v <= width_mbs_) above->Reset();
    if (v > width_mbs_) {
        own->NotifyEnd();
        return kEncRowAboveAborted;
    }
    return 0;
}

krv_result krvCEncSliceData::SignalRowProgress() {
    if (!counters_ || counters_->Word() == 0) return 0;
    const int row = current_ / width_mbs_, column = current_ % width_mbs_;
    ns_util::krvCCondVariableBasic* own = counters_->GetCondVar(row);
    // Every finished macroblock wakes the row below, which rereads the count: in a row one
    // macroblock wide column 0 is the whole row.
    own->NotifyOne();
    if (!row_filter_ || column != width_mbs_ - 1) return 0;
    if (row == first_row_) {
        // A slice of one row (or a picture of one) has no row below to filter it.
        if (row == last_row_ || row == height_mbs_ - 1) DeblockMbRow(row);
        own->NotifyOne();  // width + 1: the row is done
        return 0;
    }
    // Waiting for width + 1 means the row above has finished its own filtering step too, which
    // keeps filtering in order from top to bottom. A row is filtered only after the row below it
    // is coded, because intra prediction needs its unfiltered samples.
    ns_util::krvCCondVariableBasic* above = counters_->GetCondVar(row - 1);
    int v = above->Wait(-1);
    while (v < width_mbs_ + 1)
        v = above->Wait(v);
    if (v > width_mbs_ + 1) {
        own->NotifyEnd();
        return kEncRowAboveAbortedAtEnd;
    }
    // The QPs must be settled before filtering, which reads them.
    InheritRowQp((row - 1) * width_mbs_);
    DeblockMbRow(row - 1);
    // The last row has no row below to filter it, so it does so itself.
    if (row == height_mbs_ - 1 || row == last_row_) {
        InheritRowQp(row * width_mbs_);
        DeblockMbRow(row);
    }
    // Raises the count to width + 1, which releases the row below for its own filtering step.
    own->NotifyOne();
    above->Reset();
    return 0;
}

// StartMb stored the QP asked for, but without a residual no QP delta is sent and a decoder uses
// the predicted one. Example: QP 30 with residual, then an I_PCM macroblock, then one without
// residual: the last takes 30. Going left to right matters, as each result may feed the next.
void krvCEncSliceData::InheritRowQp(int first_addr) {
    // A macroblock without residual has no QP of its own: the filter takes the one before.
    // The one before is the predictor's macroblock: I_PCM and text macroblocks (QP 0 for the
    // filter) are passed over, and a slice starts again from the slice QP.
    const auto same_slice = [&](int a, int b) {
        return krvLoadSliceNum(mb_info_->slice_num + a) == krvLoadSliceNum(mb_info_->slice_num + b);
    };
    for (int a = first_addr; a < first_addr + width_mbs_; ++a) {
        // Intra 16x16 sends a QP delta even when nothing is coded, so it keeps its own QP.
        if (mb_info_->cbp[a] != 0 || mb_info_->mb_type[a] == kMbI16x16) continue;
        int before = a - 1;
        while (before >= 0 && same_slice(a, before) &&
               (mb_info_->mb_type[before] == kMbIPcm || mb_info_->mb_type[before] == kMbText))
            --before;
        const bool slice_start = a == width_mbs_ * first_row_ || before < 0 || !same_slice(a, before);
        const int qp = slice_start ? rate_->GetFrameQp() : mb_info_->qp[before];
        mb_info_->qp[a] = static_cast<uint8_t>(qp);
        mb_info_->qp_chroma[a] = static_cast<uint8_t>(krvChromaQp(qp + mb_.chroma_qp_index_offset));
    }
}

// The flags are gathered whenever a statistics array is set; the counters need stats_on_ as well.
void krvCEncSliceData::CollectMbStats() {
    if (!stats_) return;
    stats_[4] |= mb_encoder_->mb_flags;
    if (!stats_on_) return;
    const uint8_t type = mb_info_->mb_type[current_];
    ++stats_[5];
    // Types outside the intra-to-text range are counted as inter.
    if (type < kMbI4x4 || type > kMbText) ++stats_[6];
    if (type <= kMbSkipCandidate) ++stats_[8 + type];
}

// Adds the screen content inputs on top of the base step, which must run first because the intra
// copy below uses the planes it sets.
krv_result krvCScEncSliceData::StartMb(krvCEncBitstream* bits) {
    const krv_result rc = krvCEncSliceData::StartMb(bits);
    if (krvIsRowAbort(rc)) return rc;
    if (auto* sc = dynamic_cast<krvCScMbEncoder*>(mb_encoder_.get())) {
        sc->SetScCursors(analysis_, current_);
        sc->SetCodedWords(coded_words_);
        for (int i = 0; i < 16; ++i)
            enc_.col_coded[i] = i < ref_coded_count_ && ref_coded_words_[i] ? ref_coded_words_[i] + current_ : nullptr;
    }
    enc_.skip_map = skip_map_ ? skip_map_ + current_ : nullptr;
    enc_.hint = hints_ ? hints_ + 2 * current_ : nullptr;
    enc_.regions = regions_;
    const int column = current_ % width_mbs_, row = current_ / width_mbs_;
    // Each of the 16 slots is rewritten for each macroblock, so a shorter list leaves no stale
    // pointers behind.
    for (int r = 0; r < 16; ++r) {
        const krvCYuvPicture* pic = r < sc_ref_count_ ? sc_refs_[r] : nullptr;
        const int stride = pic ? pic->luma_stride() : 0, cstride = stride / 2;
        enc_.sc_ref_plane[r] = pic ? pic->y() + row * 16 * stride + column * 16 : nullptr;
        enc_.sc_ref_plane[16 + r] = pic ? pic->u() + row * 8 * cstride + column * 8 : nullptr;
        enc_.sc_ref_plane[32 + r] = pic ? pic->v() + row * 8 * cstride + column * 8 : nullptr;
    }
    // An intra copy reads the picture being reconstructed, as reference 0.
    if (slice_type_ == 2 && params_ && params_->slice.intra_copy)
        for (int p = 0; p < 3; ++p) {
            mb_.ref_plane[0][p] = mb_.plane[p];
            enc_.ref_plane[16 * p] = mb_.plane[p];
        }
    return rc;
}

void krvCScEncSliceData::CollectMbStats() {
    krvCEncSliceData::CollectMbStats();
    if (!stats_) return;
    const uint8_t type = mb_info_->mb_type[current_];
    // Skips are counted even when stats_on_ is off.
    if (type == kMbPSkip || type == kMbSkipCandidate) ++stats_[3];
    if (!stats_on_) return;
    if (slice_type_ != 2 && motion_classes_ && motion_classes_[current_] == 2) ++stats_[7];
    // Without reference data the macroblock counts as using reference 0. Reference 3 is counted in
    // stats_[25], and a negative index is left out.
    const int ref = mb_info_->ref ? mb_info_->ref[current_][0] : 0;
    if ((type < kMbI4x4 || type > kMbText) && ref >= 0 && ref < 16) ++stats_[22 + ref];
}

krv_result krvCScEncSliceData::SetScRefPictures(krvCYuvPicture* const* pictures, int count) {
    // Zeroed first, so that after a failure StartMb sees no references instead of a half-replaced
    // list.
    sc_ref_count_ = 0;
    for (int i = 0; i < count && i < 16; ++i) {
        krvCYuvPicture* p = pictures ? pictures[i] : nullptr;
        if (p == nullptr || !has_planes(p) || (source_ && p->luma_stride() != source_->luma_stride()))
            return kEncSliceBadRef0;
        sc_refs_[i] = p;
    }
    sc_ref_count_ = std::min(count, 16);
    return 0;
}

// Kind 1 gives the screen content variant, any other value the plain one. The error pointer must
// be valid, as it is written on success too.
std::unique_ptr<krvCEncSliceData> krvCreateEncSliceData(uintptr_t context, int kind, uint32_t option,
                                                        krvCDeblock* filter, ns_util::krvCThreadCvWrapper* counters,
                                                        krv_result* error) {
    std::unique_ptr<krvCEncSliceData> data;
    if (kind == 1)
        data = ns_util::krv_make_unique<krvCScEncSliceData>(context, kind, option, filter, counters);
    else
        data = ns_util::krv_make_unique<krvCEncSliceData>(context, kind, option, filter, counters);
    if (!data) {
        *error = kEncSliceNoObject;
        return nullptr;
    }
    *error = data->CreateMbEncoder();
    // Returning null also destroys the half-built object, so the caller gets either a working one
    // or none.
    if ((*error & 0xFFFF) != 0) return nullptr;
    return data;
}

}  // namespace ns_avc
