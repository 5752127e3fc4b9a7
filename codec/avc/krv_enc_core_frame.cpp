// One EncodeFrame call: reconfiguration, picture numbering, references, picture analysis
// and the rate controller's frame start; the units and slices; then the loop filter (or the
// copy of a skipped picture), the counters, the rate controller's frame end and the list
// updates.
#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/krv_adapt_quant.h"
#include "codec/avc/krv_background_detect.h"
#include "codec/avc/krv_deblock.h"
#include "codec/avc/krv_enc_core.h"
#include "codec/avc/krv_enc_weighted_pred.h"
#include "codec/avc/krv_ltr_background.h"
#include "codec/avc/krv_mb_info.h"
#include "codec/avc/krv_pic_stats.h"
#include "codec/avc/krv_sc_scene_analysis.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

using ns_util::krv_failed;

namespace {

// Statistics requests (the request bits of krvCPicStats::Compute).
constexpr uint32_t kStatsAll = 31;
// Sums of single request bits: 5 is 1 + 4, 13 adds 8 to that, 30 is all of 31 except bit 1, and 12
// is 4 + 8.
constexpr uint32_t kStatsIntraSelf = 5;
constexpr uint32_t kStatsIntraCoded = 13;
constexpr uint32_t kStatsInter = 30;
constexpr uint32_t kStatsWeightedPlain = 2;
constexpr uint32_t kStatsAq = 12;
// Handed to the rate controller when the picture is intra, when list 0 is empty, or when its first
// entry has no positive QP on record.
constexpr int kDefaultRefQp = 28;

// The reconstruction's QP and whether it was an IDR picture, kept in its two spare words.
void set_qp_record(krvCYuvPicture* p, int qp, int idr) {
    // PrepareFrame reads this pair back through list 0 and uses words[1] only when words[0] is
    // above zero.
    p->words[0] = qp;
    p->words[1] = idr;
}

}  // namespace

// The weighted-prediction analysis fills the slice headers' table word by word.
static_assert(sizeof(krvPredWeightTable) == krvPredWeightWords::kWords * sizeof(int32_t));
// The pointer aliases the table inside slice_header_, so what the analysis writes is already in
// the header. The size check above is what allows the table to be treated as a plain run of words.
int32_t* krvCEncoderCore::weight_words() {
    return reinterpret_cast<int32_t*>(&slice_header_->pred_weight_table);
}

// Null until the macroblock buffers exist. The arrays stay owned by mb_, so the pointer must not
// outlive it.
const krvMbInfoArrays* krvCEncoderCore::mb_arrays() const {
    return mb_ ? &mb_->arrays : nullptr;
}

// Each step runs only if the one before it succeeded. The early return comes before any numbering,
// so such a picture uses up neither a frame_num_ nor a poc_ and reports success with zero slices.
krv_result krvCEncoderCore::EncodeFrame(krvCYuvPicture* frame, krvCEncBitstream** writers, krvEncFrameOutput* out) {
    out->slice_count = 0;
    // A picture the session marked as not coded in an upper temporal layer.
    if (frame->marking == 4 && frame->temporal_id != 0) return 0;
    krv_result rc = PrepareFrame(frame);
    if (!krv_failed(rc)) rc = PrepareDirectMbInput();
    if (!krv_failed(rc)) rc = WriteFrameNals(frame, writers, out);
    if (!krv_failed(rc)) rc = FinishFrame(frame, out);
    // The reconstruction goes back to the reference list, and the slice count is cleared so that
    // the caller does not take slices of a half-coded picture.
    if (krv_failed(rc)) {
        ReleaseReconPicture();
        out->slice_count = 0;
    }
    return rc;
}

// Returns 1 or 0. With pps_class 2, four to eight workers give 1, and three workers give 1 unless
// md and me are both 5. With another class, six to eight workers are needed. CAVLC or a worker
// count outside 0 to 8 gives 0.
int krvCEncoderCore::SelectModeTable(int cavlc, int pps_class, int workers, int md, int me) {
    if (cavlc || workers < 0 || workers > 8) return 0;
    if (pps_class == 2) return workers >= 3 && !(workers == 3 && md == 5 && me == 5);
    return workers >= 6;
}

// Clearing slice_direct_ first means that every early return leaves the slices without direct
// records, rather than with those of the previous picture. Unusable input is not an error, hence
// the 0.
krv_result krvCEncoderCore::PrepareDirectMbInput() {
    slice_direct_ = {};
    const krvTrcEncoderSide* in = direct_mb_;
    const int n = PicturesWide() * PicturesHigh();
    // Records for another grid describe other macroblocks: the picture is decided without.
    if (in == nullptr || in->records == nullptr || in->hints == nullptr || in->mb_width != PicturesWide() ||
        in->mb_height != PicturesHigh() || n <= 0)
        return 0;
    // The buffer only grows. Its old contents need not survive, since all n records are rewritten
    // below, and a failed allocation sets the capacity to 0 so that the next picture tries again.
    if (guidance_capacity_ < n) {
        guidance_ = ns_util::krv_make_unique_for_overwrite<krvTrcGuidanceRecord>(size_t(n));
        guidance_capacity_ = guidance_ ? n : 0;
        if (!guidance_) return kCoreNoGuidanceRecords;
    }
    for (int i = 0; i < n; ++i)
        krvTrcGuidanceFromHint(in->hints[i], &guidance_[size_t(i)]);
    // Published only after every hint is converted. Records and hints are borrowed from direct_mb_
    // and must stay valid until the slices are coded; the guidance belongs to this object.
    slice_direct_.records = in->records;
    slice_direct_.hints = in->hints;
    slice_direct_.guidance = guidance_.get();
    return 0;
}

// Counts macroblocks of 16 pixels, not pictures: an aligned width of 1920 gives 120.
int krvCEncoderCore::PicturesWide() const {
    return layer_->aligned_width >> 4;
}
int krvCEncoderCore::PicturesHigh() const {
    return layer_->aligned_height >> 4;
}

// The old controller is moved into the factory, so rate_ afterwards holds just what the factory
// returned. The clock, transcode hint and slice limit are then set again on the new object. A null
// result without a failure code still becomes an error.
krv_result krvCEncoderCore::ReplaceRateCtrl() {
    krv_result rc = 0;
    rate_ = krvCreateRateCtrl(owner_, &rc, layer_->rc_mode, std::move(rate_));
    if (!rate_) return krv_failed(rc) ? rc : kCoreSlicesNoRateCtrl;
    SetRateEnvironment(rate_clock_, rate_print_out_);
    rate_->SetTranscodeHint(direct_frame_);
    return rate_->SetMaxParallelSlices(kMaxSlices);
}

// The order matters: changed settings are applied first, then the references settle the final
// picture type, and only then are the stages looked up by that type. StartFrame sits between the
// second and third stages because it needs the analysis and supplies the QP that the quantiser
// analysis reads.
krv_result krvCEncoderCore::PrepareFrame(krvCYuvPicture* d) {
    frame_time_ = reported_time_[0] = reported_time_[1] = d->time16;
    layer_index_ = d->layer;
    temporal_id_ = d->temporal_id;
    picture_type_ = d->picture_type;

    // Words 17 and 19 of either block are per-frame values, not options.
    int32_t slice_now[20], thread_now[20];
    // Both blocks are compared as 20 raw words against the copies kept from the last setup, so a
    // change in any word but the two excluded ones triggers a new setup.
    std::memcpy(slice_now, &layer_->slice, sizeof slice_now);
    std::memcpy(thread_now, &layer_->thread, sizeof thread_now);
    bool blocks_changed = false;
    for (int i = 0; i < 20; ++i)
        if (i != 17 && i != 19 && (slice_now[i] != slice_block_[i] || thread_now[i] != thread_block_[i]))
            blocks_changed = true;
    // Only zero against non-zero counts: going from rc_mode 0 to 1 replaces the controller, while
    // going from 1 to 2 keeps it.
    const int kind_now = layer_->rc_mode != 0;
    const bool rate_changed = kind_now != rate_kind_;
    if (rate_changed) {
        rate_kind_ = kind_now;
        if (krv_result rc = ReplaceRateCtrl(); krv_failed(rc)) return rc;
    }
    if (blocks_changed) {
        // The copies are updated only after SetupThreads succeeds, so after a failure the next
        // picture still sees a difference and tries again.
        if (krv_result rc = SetupThreads(); krv_failed(rc)) return rc;
        std::memcpy(slice_block_, slice_now, sizeof slice_block_);
        std::memcpy(thread_block_, thread_now, sizeof thread_block_);
    }
    if (blocks_changed || rate_changed)
        if (krv_result rc = CreateSlices(0, rate_changed); krv_failed(rc)) return rc;
    if (krv_result rc = AllocExtMbBuffers(mb_capacity_); krv_failed(rc)) return rc;
    const int mbs = (d->height() >> 4) * (d->width() >> 4);
    std::memset(mb_->arrays.slice_num, 0, size_t(std::min(mbs, mb_capacity_)) * sizeof(int32_t));

    // An IDR picture starts the numbering; so does a P picture the reference list turns
    // into one.
    if (picture_type_ == kEncPicIdr) frame_num_ = poc_ = 0;
    // Needed before SetupReferences, which passes nal_ref_idc_ > 0 to ConfirmPictureType. It is
    // computed again afterwards because the reference list may have changed the picture type or
    // temporal layer.
    nal_ref_idc_ = ChooseNalRefIdc(layer_->temporal_layers, int8_t(temporal_id_));
    if (krv_result rc = SetupReferences(d); krv_failed(rc)) return rc;
    nal_ref_idc_ = ChooseNalRefIdc(layer_->temporal_layers, int8_t(temporal_id_));
    pps_class_ = picture_type_ == kEncPicIdr || picture_type_ == kEncPicRefresh ? 2 : 0;
    // Each slice writes into its own share of the output area: a share per slice the
    // partition makes, so that a picture with fewer rows than slices keeps the whole area.
    const uint32_t share = uint32_t(output_capacity_) / uint32_t(std::max(1, PartitionRows()));
    // With a capacity of 100000 bytes and four slices, the share is 25000: writer 2 starts at
    // 50000, while writers 4 and up point at the end of the area with size 0. A remainder of the
    // division stays unused.
    for (int i = 0; i < kMaxSlices; ++i)
        bits_[i]->Init(output_ + size_t(std::min(i, slices_made_)) * share, i < slices_made_ ? int32_t(share) : 0);
    layer_->thread.row_filter = SelectModeTable(layer_->cavlc, pps_class_, workers_, layer_->md, layer_->me);
    // BeginReferences numbered the source and the reconstruction before the final type was known,
    // so both are renumbered here along with the counters.
    if (picture_type_ == kEncPicIdr) {
        frame_num_ = poc_ = 0;
        d->FrameNum = d->PicNum = 0;
        d->poc = 0;
        recon_->FrameNum = recon_->PicNum = 0;
        recon_->poc = 0;
    }

    if (krv_result rc = (this->*stages_[0][picture_type_])(d); krv_failed(rc)) return rc;
    if (krv_result rc = UpdateContentMode(); krv_failed(rc)) return rc;
    if (krv_result rc = (this->*stages_[1][picture_type_])(d); krv_failed(rc)) return rc;

    const int intra = pps_class_ == 2;
    // Decides how a skipped picture is announced to StartFrame: through the third argument when
    // quality is 0, through the fourth otherwise. Other types pass false for both.
    const int quality = layer_->md_quality_enhance[0] != 0;
    int ref_qp = kDefaultRefQp, ref_idr = 0;
    if (!intra && reflist_->list0_size() > 0) {
        const krvCYuvPicture* first = reflist_->list0()[0];
        if (first->words[0] > 0) {
            ref_qp = first->words[0];
            ref_idr = first->words[1];
        }
    }
    if (krv_result rc =
            rate_->StartFrame(layer_, intra, picture_type_ == kEncPicSkipped && !quality,
                              picture_type_ == kEncPicSkipped && quality, temporal_id_, int8_t(ref_qp), ref_idr);
        krv_failed(rc))
        return rc;
    if (krv_result rc = (this->*stages_[2][picture_type_])(d); krv_failed(rc)) return rc;

    if (!reflist_->opened()) return kCoreRefsNotReady;
    if (krv_result rc = reflist_->WriteMarking(&marking_record_); krv_failed(rc)) return rc;

    deblock_->SetGeometry(d->luma_stride(), d->chroma_stride(), PicturesWide());
    const bool read_back = recon_output_ != nullptr && recon_output_->plane[0] != nullptr;
    // Filtering is left out when deblock_idc is 1, and also when the reconstruction is neither a
    // reference nor read back, since nothing would then use the filtered pixels.
    deblock_->SetMode(layer_->deblock_idc == 1 ? 0 : (nal_ref_idc_ > 0 || read_back) ? 1 : 0);
    // Maps the halved offsets to full offsets plus 12, which makes them non-negative: -6 gives 0,
    // 0 gives 12 and 6 gives 24.
    deblock_->FillMbFlags(deblock_idc_, (2 * alpha_div2_ + 12) & 0xff, (2 * beta_div2_ + 12) & 0xff, 0,
                          PicturesWide() * PicturesHigh());
    return 0;
}

// The time, layer, type and counters must already be set, as they are stamped on the picture here.
// recon_ is cleared first so that a failure leaves nothing for ReleaseReconPicture to hand back.
krv_result krvCEncoderCore::AcquireReconPicture() {
    recon_ = nullptr;
    if (!reflist_ || !reflist_->opened()) return kCoreReconNotReady;
    krvCYuvPicture* p = nullptr;
    if (krv_result rc = reflist_->AcquireCurrent(&p); krv_failed(rc)) return rc;
    if (p == nullptr) return kCoreReconNull;
    recon_ = p;
    p->time16 = frame_time_;
    p->layer = layer_index_;
    p->temporal_id = temporal_id_;
    p->sps_id = 0;
    p->FrameNum = p->PicNum = frame_num_;
    p->poc = poc_;
    p->picture_type = picture_type_;
    return 0;
}

// Does nothing when recon_ is null, so it may follow a failure at any step, including one before a
// picture was acquired.
void krvCEncoderCore::ReleaseReconPicture() {
    if (reflist_ && recon_ != nullptr) {
        if (reflist_->opened()) reflist_->ReleaseCurrent();
        recon_ = nullptr;
    }
}

krv_result krvCEncoderCore::BeginReferences(krvCYuvPicture* d) {
    d->FrameNum = d->PicNum = frame_num_;
    d->poc = poc_;
    if (krv_result rc = AcquireReconPicture(); krv_failed(rc)) return rc;
    const krvEncFrameOptions options = {0, uint8_t(layer_->temporal_layers)};
    if (krv_result rc = reflist_->BeginFrame(options, layer_, layer_->ltr); krv_failed(rc)) return rc;
    return srclist_->BeginFrame(layer_, layer_->ltr, layer_->temporal_layers);
}

// Takes over the type, layer and marking that the reference list left in the reconstruction. This
// is how a P picture turned into an IDR one reaches picture_type_ and the source picture.
krv_result krvCEncoderCore::SettlePictureKind(krvCYuvPicture* d, const krvCYuvPicture& from, krvCYuvPicture& to) {
    picture_type_ = from.picture_type;
    temporal_id_ = from.temporal_id;
    marking_ = from.marking;
    to.picture_type = picture_type_;
    to.temporal_id = temporal_id_;
    to.marking = marking_;
    d->FrameNum = d->PicNum = recon_->FrameNum;
    return 0;
}

krv_result krvCEncoderCore::SetupReferences(krvCYuvPicture* d) {
    if (krv_result rc = BeginReferences(d); krv_failed(rc)) return rc;
    // A refresh picture matches none of the three branches and goes on to ConfirmPictureType
    // without a marking decision here.
    krv_result rc = 0;
    if (picture_type_ == kEncPicIdr)
        rc = reflist_->DecideMarkingIntra();
    else if (picture_type_ == kEncPicP)
        rc = reflist_->DecideMarking();
    else if (picture_type_ == kEncPicSkipped)
        rc = reflist_->ClearMarking();
    if (krv_failed(rc)) return rc;
    if (krv_result rc2 = reflist_->ConfirmPictureType(nal_ref_idc_ > 0); krv_failed(rc2)) return rc2;
    return SettlePictureKind(d, *recon_, *d);
}

// With three temporal layers, ids 0, 1 and 2 give 3, 2 and 0. With a single layer, id 0 still
// gives 3, because that test comes before the one for the top layer.
int krvCEncoderCore::ChooseNalRefIdc(int temporal_layers, int temporal_id) const {
    if (picture_type_ == kEncPicIdr) return 3;
    if (direct_ == nullptr) {
        if (picture_type_ == kEncPicSkipped && layer_->md_quality_enhance[0] == 0) return 0;
        if (temporal_id == 0) return 3;
        if (temporal_id > 0 && temporal_id < temporal_layers - 1) return 2;
        return 0;  // the top temporal layer is not a reference
    }
    // With direct input the result is 0 only if an entry exists, its bit 0 is set and kForceMark
    // is clear. A missing entry gives 2.
    const krvDirectInputFrame* entry = direct_->frame_entry;
    if (entry != nullptr && (entry->picture_flags & krvDirectInputRefs::kForceMark) == 0 &&
        (entry->picture_flags & 1) != 0)
        return 0;
    return 2;
}

// ---- stage routines

// The source picture coded last, wherever its marking put it (a short-term or long-term
// reference, or kept behind them when it was none).
const krvCYuvPicture* krvCEncoderCore::PreviousSource(const krvCYuvPicture* d) const {
    // A failed lookup, the current picture itself and a picture without a luma plane all come back
    // as null, which the callers turn into their own error codes.
    krvCYuvPicture* coded = nullptr;
    if (krv_failed(srclist_->GetCodedPicture(&coded))) return nullptr;
    return coded != nullptr && coded != d && coded->y() != nullptr ? coded : nullptr;
}

krv_result krvCEncoderCore::PrepareIntraRefs(krvCYuvPicture*) {
    // An IDR picture keeps the time that PrepareFrame stored, its own; a refresh picture reports
    // the reference's time instead.
    if (picture_type_ == kEncPicRefresh) return reflist_->GetLayerRefTime(&reported_time_[1]);
    return 0;
}

// References are chosen on the reconstruction list, and the resulting reordering is then replayed
// on the source list so that the two correspond. That is why WriteListModification has to come
// before ApplyModification.
krv_result krvCEncoderCore::PrepareInterRefs(krvCYuvPicture* d) {
    if (krv_result rc = reflist_->BuildList0(); krv_failed(rc)) return rc;
    if (krv_result rc = srclist_->BuildList1(); krv_failed(rc)) return rc;
    if (krv_result rc = reflist_->ChooseRefs(); krv_failed(rc)) return rc;
    if (krv_result rc = reflist_->WriteListModification(&modification_); krv_failed(rc)) return rc;
    if (krv_result rc = srclist_->ApplyModification(reflist_->modification_count(), reflist_->modification_targets());
        krv_failed(rc))
        return rc;
    return FinishInterRefs(d);
}

krv_result krvCEncoderCore::FinishInterRefs(krvCYuvPicture* d) {
    if (krv_result rc = reflist_->GetNewestRefTime(&reported_time_[0]); krv_failed(rc)) return rc;
    if (krv_result rc = reflist_->GetLayerRefTime(&reported_time_[1]); krv_failed(rc)) return rc;
    if (picture_type_ == kEncPicSkipped) {
        // A skipped picture repeats the previous source picture.
        const krvCYuvPicture* previous = PreviousSource(d);
        if (previous == nullptr) return kCoreNoPreviousSourceSkip;
        // Overwrites the pixels of d, so the analysis stages that follow see the repeated picture
        // and not the one delivered.
        return d->CopyFrom(*previous);
    }
    return 0;
}

krv_result krvCEncoderCore::AnalyseIntraFrame(krvCYuvPicture* d) {
    krv_result rc = 0;
    // With frame_class 1 the picture is measured against itself and so needs no earlier source;
    // otherwise it is measured against the source coded last.
    if (layer_->frame_class == 1) {
        rc = stats_a_->Compute(d, d, *layer_, kStatsAll, kStatsIntraSelf);
    } else {
        krvCYuvPicture* coded = nullptr;
        if (krv_result r = srclist_->GetCodedPicture(&coded); krv_failed(r)) return r;
        rc = stats_a_->Compute(d, coded, *layer_, kStatsAll, kStatsIntraCoded);
    }
    if (krv_failed(rc)) return rc;
    // Points into stats_a_, so another Compute on that object would change the record under its
    // users. Second measurements of the same picture therefore go to stats_b_.
    analysis_ = &stats_a_->record();
    motion_value_ = stats_a_->frame_total();
    if (krv_result r = rate_->SetAnalysis(1, analysis_); krv_failed(r)) return r;
    weighting_on_ = 0;
    weighted_ref_ = nullptr;
    if (layer_->wp_mode == 1 && d->picture_record != nullptr)
        static_cast<krvSrcInfo*>(d->picture_record)->word0 =
            int32_t(wp_->SumPixels(d->y(), d->luma_stride(), d->width(), d->height()));
    return ltr_bg_->Update(d, 0, analysis_, nullptr, layer_->temporal_layers, layer_->bgd_long_term, nal_ref_idc_ > 0,
                           0, nullptr);
}

// Background detection must precede the weighting and long-term steps, which take its percentage.
// Weighting is tried as a second measurement and kept only if it beats the plain one by the
// IsWorthWeighting test.
krv_result krvCEncoderCore::AnalyseInterFrame(krvCYuvPicture* d) {
    const krvCYuvPicture* r = PreviousSource(d);
    if (r == nullptr) return kCoreNoPreviousSource;
    if (krv_result rc = stats_a_->Compute(d, r, *layer_, kStatsAll, kStatsInter); krv_failed(rc)) return rc;
    analysis_ = &stats_a_->record();
    motion_value_ = stats_a_->frame_total();
    bgd_->SetFrameSad(motion_value_);
    if (krv_result rc = bgd_->Detect(d, r, analysis_, *layer_); krv_failed(rc)) return rc;

    const krvCYuvPicture* first = reflist_->list0_size() > 0 ? reflist_->list0()[0] : nullptr;
    weighting_on_ = 0;
    weighted_ref_ = nullptr;
    if (layer_->wp) {
        if (krv_result rc = wp_->Analyse(*layer_, weight_words(), d, r, first, 0, bgd_->GetPercentage()); krv_failed(rc))
            return rc;
        if (wp_->weighting_on() && wp_->weighted_reference() != nullptr) {
            const int32_t unweighted = motion_value_;
            if (krv_result rc = stats_b_->Compute(d, wp_->weighted_reference(), *layer_, kStatsAll,
                                                  kStatsWeightedPlain);
                krv_failed(rc))
                return rc;
            if (krvCEncWeightedPred::IsWorthWeighting(uint32_t(unweighted), uint32_t(stats_b_->frame_total()))) {
                // Choosing weighting also sets frame_class to 1, which the quantiser analysis
                // later receives. motion_value_ keeps the unweighted total, and that is what the
                // rate controller gets below.
                weighting_on_ = 1;
                weighted_ref_ = wp_->weighted_reference();
                layer_->frame_class = 1;
            } else {
                wp_->Reset();
            }
        }
    }
    if (krv_result rc = ltr_bg_->Update(d, weighting_on_, analysis_, first, layer_->temporal_layers,
                                        layer_->bgd_long_term, nal_ref_idc_ > 0, bgd_->GetPercentage(), bgd_->map());
        krv_failed(rc))
        return rc;
    if (krv_result rc = rate_->SetAnalysis(0, analysis_); krv_failed(rc)) return rc;
    rate_->SetLtrValue(bgd_->GetPercentage());
    rate_->SetFrameSad(motion_value_);
    return 0;
}

krv_result krvCEncoderCore::AnalyseSkipFrame(krvCYuvPicture* d) {
    const krvCYuvPicture* r = PreviousSource(d);
    if (r == nullptr) return kCoreNoPreviousSourceSkip;
    if (krv_result rc = stats_a_->Compute(d, r, *layer_, kStatsAll, 0); krv_failed(rc)) return rc;
    analysis_ = &stats_a_->record();
    motion_value_ = stats_a_->frame_total();
    bgd_->SetFrameSad(motion_value_);
    if (krv_result rc = bgd_->Detect(d, r, analysis_, *layer_); krv_failed(rc)) return rc;
    // The picture is a copy of r by now, so its pixel sum is carried over instead of being added
    // up again.
    if (layer_->wp_mode == 1 && d->picture_record != nullptr && r->picture_record != nullptr)
        static_cast<krvSrcInfo*>(d->picture_record)->word0 = static_cast<const krvSrcInfo*>(r->picture_record)->word0;
    // Removes weights that an earlier picture may have left in the shared slice header.
    slice_header_->pred_weight_table = {};
    weighting_on_ = 0;
    weighted_ref_ = nullptr;
    const krvCYuvPicture* first = reflist_->list0_size() > 0 ? reflist_->list0()[0] : nullptr;
    if (krv_result rc = ltr_bg_->Update(d, 0, analysis_, first, layer_->temporal_layers, layer_->bgd_long_term,
                                        nal_ref_idc_ > 0, bgd_->GetPercentage(), bgd_->map());
        krv_failed(rc))
        return rc;
    if (krv_result rc = rate_->SetAnalysis(0, analysis_); krv_failed(rc)) return rc;
    rate_->SetLtrValue(bgd_->GetPercentage());
    rate_->SetFrameSad(motion_value_);
    return 0;
}

krv_result krvCEncoderCore::QuantAnalyseIntra(krvCYuvPicture*) {
    // Valid only after StartFrame has run for this picture. The mean offset found with this QP
    // goes back to the controller.
    const int qp = rate_->GetFrameQp();
    if (krv_result rc = aq_->Analyse(*layer_, layer_->frame_class, analysis_, picture_type_, qp); krv_failed(rc))
        return rc;
    return rate_->SetQpOffset(aq_->mean_offset());
}

krv_result krvCEncoderCore::QuantAnalyseInter(krvCYuvPicture* d) {
    const krvPicStatsRecord* analysis = analysis_;
    // With three temporal layers, ids 0 and 1 get a fresh measurement and id 2 keeps analysis_;
    // with one layer none is made. stats_b_ can be reused because its weighted total was already
    // compared in the analysis stage.
    if (layer_->aq == 2 && temporal_id_ < layer_->temporal_layers - 1) {
        krvCYuvPicture* coded = nullptr;
        if (krv_result rc = srclist_->GetCodedPicture(&coded); krv_failed(rc)) return rc;
        if (krv_result rc = stats_b_->Compute(d, coded, *layer_, kStatsAq, kStatsAq); krv_failed(rc)) return rc;
        analysis = &stats_b_->record();
    }
    const int qp = rate_->GetFrameQp();
    if (krv_result rc = aq_->Analyse(*layer_, layer_->frame_class, analysis, picture_type_, qp); krv_failed(rc))
        return rc;
    return rate_->SetQpOffset(aq_->mean_offset());
}

krv_result krvCEncoderCore::UpdateContentMode() {
    // The re-use modes follow a transcoder's input, which reaches the core with the encoder
    // session; a direct input without one leaves the levels as configured.
    return 0;
}

// ---- after the slices

krv_result krvCEncoderCore::FinishFrame(krvCYuvPicture* d, krvEncFrameOutput* out) {
    // This way out returns success with no slices. It comes before the counters and the list
    // marking, so the next picture starts from the same frame_num_ and poc_.
    if (collector_->words[4] != 0) {
        out->slice_count = 0;
        recon_ = nullptr;
        reflist_->NextPicture();
        recon_output_ = nullptr;
        return 0;
    }
    const int64_t b = collector_->words[2];
    // Rounds bits up to whole bytes: 17 bits need 3 bytes.
    if (int64_t(out->capacity) < (b + 7) / 8) return kCoreOutputTooSmall;
    const bool reference = nal_ref_idc_ > 0;
    const bool read_back = recon_output_ != nullptr && recon_output_->plane[0] != nullptr;
    if (picture_type_ == kEncPicSkipped && layer_->md_quality_enhance[0] == 0) {
        // The pixels are copied only if something will read them, as a later reference or through
        // recon_output_.
        if ((reference || read_back) && reflist_->list0_size() > 0)
            if (krv_result rc = recon_->CopyFrom(*reflist_->list0()[0]); krv_failed(rc)) return rc;
    } else if (deblock_->Deferred && deblock_->Mode != 0) {
        // Slices after the first see their upper neighbours only now.
        MarkSliceTopRows(false);
        // Starts at 1 because the first slice has no slice above it. Pair starts are macroblock
        // indices: with 120 per row, a start of 4080 is row 34. Only that top row gets new
        // strengths, and this must be done before the whole picture is filtered below.
        const int wmb = PicturesWide(), hmb = PicturesHigh();
        for (int i = 1; i < slices_made_; ++i) {
            const int first_row = int(rows_.Pairs()[size_t(i)].start) / wmb;
            deblock_->ComputeBoundaryStrength(mb_->arrays, first_row * wmb, wmb);
        }
        deblock_->FilterMbRows(recon_->y(), recon_->u(), recon_->v(), mb_->arrays.qp, mb_->arrays.qp_chroma,
                               mb_->arrays.mb_type, hmb);
    }
    if (reference) {
        // Borders are extended after filtering so that they repeat the final edge pixels for
        // motion vectors reaching outside the picture. frame_num_ advances only after a reference;
        // the mask needs a power-of-two modulus, so with 16 the value 15 wraps to 0.
        recon_->ExtendBorders();
        frame_num_ = (frame_num_ + 1) & (frame_num_modulus_ - 1);
    }
    poc_ = (poc_ + 1) & (poc_modulus_ - 1);
    // After 65535 the masked sum is 0 and is raised to 2, so the ids produced here stay within 2
    // to 65535.
    if (picture_type_ == kEncPicIdr) idr_pic_id_ = std::max((idr_pic_id_ + 1) & 0xffff, 2);
    if (layer_->bgd_long_term) ltr_bg_->CommitFrame(recon_);
    int skip = 0;
    if (krv_result rc = rate_->EndFrame(temporal_id_, &skip, int(b)); krv_failed(rc)) return rc;
    frames_to_skip_ = skip;
    layer_->frames_to_skip = skip;  // where the session takes its frame-drop countdown
    // Comes after EndFrame, and the record stays with the reconstruction for later pictures that
    // have it first in list 0.
    set_qp_record(recon_, rate_->GetLastQp(), picture_type_ == kEncPicIdr);
    srclist_->UpdateLayerCounters(collector_->words[3]);
    srclist_->SetFeedback(marking_record_.adaptive_ref_pic_marking_mode_flag, reflist_->feedback_commands());
    // The source list is marked for non-reference pictures too, since PreviousSource must still
    // find them. The slot, index and flags come from reflist_, which is itself marked only for
    // references.
    if (krv_result rc = srclist_->MarkCurrent(reference, reflist_->next_long_term_idx(), reflist_->slot_flags(),
                                              reflist_->GetRecoveryRef(), reflist_->GetLayerFlags());
        krv_failed(rc))
        return rc;
    if (reference)
        if (krv_result rc = reflist_->MarkCurrent(1); krv_failed(rc)) return rc;
    // Copied after the loop filter, so the caller receives the filtered picture.
    if (read_back) recon_->CopyToPicture(*recon_output_);
    static_mbs_ = CountStaticMbs();
    reflist_->NextPicture();
    // The picture now belongs to the list alone; clearing the pointer keeps a later
    // ReleaseReconPicture from handing it back.
    recon_ = nullptr;
    recon_output_ = nullptr;
    (void)d;
    return 0;
}

// Counts macroblocks with no coded residual, sixteen zero motion vectors and a first reference
// index of 0 or below. Types 5 and 8 to 12 are left out before their motion is looked at. Relies
// on the arrays still describing the picture just coded.
int krvCEncoderCore::CountStaticMbs() const {
    if (!mb_) return 0;
    const krvMbInfoArrays& a = mb_->arrays;
    int count = 0;
    for (int n = 0, total = PicturesWide() * PicturesHigh(); n < total; ++n) {
        const uint8_t type = a.mb_type[n];
        if (type == 5 || (type >= 8 && type <= 12)) continue;
        if (a.cbp[n] != 0) continue;
        bool moved = false;
        for (int k = 0; k < 16 && !moved; ++k)
            moved = a.mv[n][k] != 0;
        if (!moved && a.ref[n][0] <= 0) ++count;
    }
    return count;
}

}  // namespace ns_avc
