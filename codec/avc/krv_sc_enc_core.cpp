/*
 * Extends krvCEncoderCore for screen content: it adds the block matcher for intra pictures, the
 * match maps for inter pictures, its own choice of PPS, and a repeated encoding of one picture.
 * Init creates the evaluator and the matcher, and Open then sizes the save areas and the matcher
 * for a layer, so Open fails without a prior Init. SetupReferences lets the reference list and the
 * source list settle the picture's kind and marking, which the later steps read back. EncodeSlices
 * either codes once or hands over to RunPasses, where SavePass, RewindWriters and RestorePass
 * share pass_writers_, save_area_ and filter_map_ to go back to an earlier pass.
 */
#include "codec/avc/krv_sc_enc_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "codec/avc/krv_deblock.h"
#include "codec/avc/krv_enc_sc_reflist.h"
#include "codec/avc/krv_enc_slice.h"
#include "codec/avc/krv_enc_source_list.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

using ns_util::krv_failed;

namespace {

// Tags handed to the aligned allocator with owner_: one for the per-macroblock maps, the other
// shared by both areas that hold a saved pass.
constexpr int kMapTag = 254;
constexpr int kSaveTag = 255;

// PPS variants by index, which is also their pic_parameter_set_id when several are written.
constexpr krvEncPpsFlags kScPpsVariants[krvCScEncoderCore::kPpsVariants] = {
    {0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, 1, 1},
    {1, 0, 1, 1}, {1, 0, 1, 0}, {1, 0, 0, 1}, {1, 1, 0, 0}, {1, 0, 0, 0}};

}  // namespace

krvCScEncoderCore::krvCScEncoderCore(int kind, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags)
    : krvCEncoderCore(kind, threads, cpu_flags) {}

// The maps and the save areas have to go here: once the base destructor runs, a virtual call no
// longer reaches this class's FreeMbBuffers. Neither Close nor Uninit releases the save areas.
krvCScEncoderCore::~krvCScEncoderCore() {
    Close();
    if (screen_me_) screen_me_->Uninit();
    evaluation_.reset();
    screen_me_.reset();
    krvCEncoderCore::Uninit();
    FreeScBuffers();
    FreeMbBuffers();
}

// ---- tools

krv_result krvCScEncoderCore::Init() {
    Uninit();
    // Undoes a half-finished Init. A code that does not count as a failure is replaced, so a
    // failed step can't be reported as success.
    const auto fail = [this](krv_result rc) {
        Uninit();
        return krv_failed(rc) ? rc : kScCoreInitFailed;
    };
    if (krv_result rc = krvCEncoderCore::Init(); krv_failed(rc)) return fail(rc);
    evaluation_ = krvCEncEvaluation::Create(cpu_flags_);
    if (!evaluation_) return fail(kScCoreInitFailed);
    krv_result rc = 0;
    // The matcher gets the address of the map slot, not the map: AllocMbBuffers frees and replaces
    // the map later, and the matcher must see the pointer of the moment.
    screen_me_ = krvCScreenMeAnalyze::Create(&rc, owner_, cpu_flags_, &maps_.maps[0], threads_);
    if (!screen_me_) return fail(rc);
    return 0;
}

// Drops the evaluator and the matcher, so Init has to run again before the next Open. The save
// areas stay allocated for reuse.
krv_result krvCScEncoderCore::Uninit() {
    evaluation_.reset();
    screen_me_.reset();
    return krvCEncoderCore::Uninit();
}

// ---- opening a layer

krv_result krvCScEncoderCore::Open(krvLayerEncodeConfig* layer) {
    if (krv_result rc = krvCEncoderCore::Open(layer); krv_failed(rc)) return rc;
    // Macroblocks are 16x16, so a 1920x1088 aligned size gives 120 across, 68 down and n = 8160.
    const int across = layer->aligned_width >> 4, down = layer->aligned_height >> 4;
    const int n = across * down;
    if (krv_result rc = AllocBitstreams(n); krv_failed(rc)) {
        Close();
        return rc;
    }
    if (krv_failed(AllocScBuffers(n))) {
        FreeScBuffers();
        FreeBitstreams();
        Close();
        return kScCoreOpenNoMemory;
    }
    // The matcher exists from a successful Init until Uninit; a layer can't be opened outside that
    // span.
    if (!screen_me_) {
        Close();
        return kScCoreOpenFailed;
    }
    // On failure Close undoes the base's opening and the matcher's arrays; the save areas are
    // kept, and the next Open reuses them if they are large enough.
    if (krv_result rc = screen_me_->Alloc(layer, across, down); krv_failed(rc)) {
        Close();
        return rc;
    }
    return 0;
}

// Grows the two areas SavePass writes to and never shrinks them, so reopening at the same or a
// smaller size allocates nothing. The sizes are computed in 64 bits to keep the product from
// overflowing an int.
krv_result krvCScEncoderCore::AllocScBuffers(int mb_count) {
    const int64_t save = int64_t(mb_count) * kSaveBytesPerMb;
    const int64_t filter = int64_t(mb_count) * kFilterBytesPerMb;
    if (save_capacity_ < save) {
        ns_util::krv_aligned_free(save_area_);
        // Zeroed before the allocation, so that after a failure the capacity does not claim room
        // behind a null pointer and the next call tries again.
        save_capacity_ = 0;
        save_area_ = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(size_t(save), owner_, kSaveTag));
        if (save_area_ == nullptr) return kScCoreOpenNoMemory;
        save_capacity_ = int(save);
    }
    // SavePass puts 35 bytes per macroblock here (three single bytes and 32 of edge strengths), so
    // kFilterBytesPerMb must not fall below that.
    if (filter_capacity_ < filter) {
        ns_util::krv_aligned_free(filter_map_);
        filter_capacity_ = 0;
        filter_map_ = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(size_t(filter), owner_, kSaveTag));
        if (filter_map_ == nullptr) return kScCoreOpenNoMemory;
        filter_capacity_ = int(filter);
    }
    return 0;
}

void krvCScEncoderCore::FreeScBuffers() {
    ns_util::krv_aligned_free(save_area_);
    save_area_ = nullptr;
    save_capacity_ = 0;
    ns_util::krv_aligned_free(filter_map_);
    filter_map_ = nullptr;
    filter_capacity_ = 0;
}

// Reports 0 whatever the base returns. The matcher object survives, emptied, and the next Open
// allocates it anew.
krv_result krvCScEncoderCore::Close() {
    krvCEncoderCore::Close();
    if (screen_me_) screen_me_->Uninit();
    return 0;
}

// Keeps the present buffers when they hold at least mb_count macroblocks, so a map may be longer
// than the current picture. Otherwise everything is replaced, and a failure at any step frees the
// base's buffers and the maps together.
krv_result krvCScEncoderCore::AllocMbBuffers(int mb_count) {
    if (mb_ && maps_capacity_ >= mb_count) return 0;
    ClearScreenMaps();
    if (krv_result rc = krvCEncoderCore::AllocMbBuffers(mb_count); krv_failed(rc)) {
        FreeMbBuffers();
        return rc;
    }
    for (uint8_t*& map : maps_.maps) {
        map = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(size_t(mb_count), owner_, kMapTag));
        if (map == nullptr) {
            FreeMbBuffers();
            return kScCoreMapsNoMemory;
        }
    }
    maps_.external_stride = 0;
    // Set only once every map exists: a partial allocation can't pass the capacity test at the
    // top.
    maps_capacity_ = mb_count;
    return 0;
}

void krvCScEncoderCore::ClearScreenMaps() {
    for (uint8_t*& map : maps_.maps) {
        ns_util::krv_aligned_free(map);
        map = nullptr;
    }
    maps_capacity_ = 0;
}

void krvCScEncoderCore::FreeMbBuffers() {
    ClearScreenMaps();
    maps_.width_mbs = maps_.height_mbs = 0;
    krvCEncoderCore::FreeMbBuffers();
}

// The matcher takes up a new band count at its next Alloc, so a call made after Open leaves the
// bands already laid out as they are until then.
krv_result krvCScEncoderCore::SetupThreads() {
    if (krv_result rc = krvCEncoderCore::SetupThreads(); krv_failed(rc)) return rc;
    if (krv_result rc = sc_srclist()->SetAnalyserThreads(); krv_failed(rc)) return rc;
    if (!screen_me_) return kScCoreOpenFailed;
    // Several slices already keep the workers busy: the block matching then runs on the
    // calling thread in as many bands as slices. One slice lends it the pool.
    if (slice_count_ > 1) return screen_me_->SetThreads(slice_count_);
    // Only the single-slice case needs this check, because SetThreads(1) takes its band count from
    // the pool's threads.
    if (threads_ == nullptr || threads_->GetThreadMgr() == nullptr) return kScCoreThreadsNoPool;
    return screen_me_->SetThreads(1);
}

// ---- controls

krv_result krvCScEncoderCore::Control(uint32_t id, void* in, void* out) {
    // Every other id goes straight to the base. For this one the base runs first, and the fields
    // assigned below then override what it left in them.
    if (id != krv_enc_core_control::kFrameInfo) return krvCEncoderCore::Control(id, in, out);
    if (in == nullptr) return kScCoreCtrlFrameInfoNull;
    if (krv_result rc = krvCEncoderCore::Control(id, in, out); krv_failed(rc)) return rc;
    // Screen content marks its base pictures long-term, whatever their temporal layer, and
    // reports the time of the current layer's reference.
    auto* info = static_cast<krvEncFrameInfo*>(in);
    info->base_temporal_layer = marking_ == kMarkLongTerm || marking_ == kMarkRecovery;
    info->reference_time = reported_time_[1];
    info->intra_class = picture_type_ == kEncPicIdr ? 2 : picture_type_ == kEncPicRefresh ? 1 : 0;
    info->idr = picture_type_ == kEncPicIdr;
    return 0;
}

// ---- parameter sets

krv_result krvCScEncoderCore::WritePpsSet(krvCEncBitstream* bits, krvCNalHdrWriter* header) {
    // Rows of kScPpsVariants written when several PPS are in use. Every id SelectPpsId may return
    // for a profile has to be in that profile's list, or the slices would name a PPS the stream
    // lacks.
    static constexpr int kHigh[] = {0, 2, 3, 4, 5, 6, 7, 9};
    static constexpr int kMain[] = {0, 9};
    const int profile = layer_->profile_idc;
    // Row 0 is the default, and Baseline (66) keeps it in both modes, as that profile has no
    // CABAC.
    int one[1] = {0};
    const int* variants = one;
    int count = 1;
    if (MultiPps()) {
        if (profile == 77) {
            variants = kMain;
            count = int(std::size(kMain));
        } else if (profile == 100) {
            variants = kHigh;
            count = int(std::size(kHigh));
        } else if (profile != 66) {
            return kScCorePpsSetBadProfile;
        }
    } else if (profile == 77 || profile == 100) {
        // With a single PPS the row follows the layer: CAVLC takes 0, or 1 with wp; CABAC takes 9,
        // or 8 with wp.
        one[0] = layer_->cavlc ? (layer_->wp ? 1 : 0) : (layer_->wp ? 8 : 9);
    } else if (profile != 66) {
        return kScCorePpsBadProfile;
    }
    for (int i = 0; i < count; ++i)
        if (krv_result rc = WritePps(bits, header, i, variants[i]); krv_failed(rc)) return rc;
    return 0;
}

krv_result krvCScEncoderCore::WritePps(krvCEncBitstream* bits, krvCNalHdrWriter* header, int index, int variant) {
    // A lone PPS gets id 0 whatever row it was built from: row 8 is written as id 0, and
    // SelectPpsId returns 0 to match. The modulo keeps the table index in range.
    return WritePpsUnit(bits, header, index, MultiPps() ? variant : 0, kScPpsVariants[variant % kPpsVariants]);
}

// Maps the layer's settings to a row of kScPpsVariants, whose flags stand for CABAC, wp, trans 2
// and q_matrix_active in that order. CABAC without wp, with trans 2 and the matrix on, gives 5,
// the row {1, 0, 1, 1}. Reordering the table means changing these returns too.
int krvCScEncoderCore::SelectPpsId() const {
    if (!MultiPps()) return 0;
    const bool q = layer_->q_matrix_active != 0, wp = layer_->wp != 0;
    const int t = layer_->trans;
    if (layer_->cavlc) {
        if (wp) return !q && t == 1 ? 1 : 0;
        if (t == 1) return q ? 2 : 0;
        if (t == 2) return q ? 4 : 3;
        return 0;
    }
    if (wp) return !q && t == 1 ? 8 : 0;
    if (t == 2) return q ? 5 : 6;
    if (t == 1) return q ? 7 : 9;
    // Without a variant of their own the slices take PPS 0 and code with its CAVLC.
    return 0;
}

// ---- the frame flow

krv_result krvCScEncoderCore::PrepareFrame(krvCYuvPicture* d) {
    maps_.width_mbs = PicturesWide();
    maps_.height_mbs = PicturesHigh();
    // No capture of this system hands screen maps with its frames: they stay invalid.
    maps_.valid = 0;
    maps_.external_stride = 0;
    return krvCEncoderCore::PrepareFrame(d);
}

// Only the base's code for a missing reconstruction picture is translated into this core's own;
// other results pass unchanged.
krv_result krvCScEncoderCore::AcquireReconPicture() {
    const krv_result rc = krvCEncoderCore::AcquireReconPicture();
    return rc == kCoreReconNull ? kScCoreReconNull : rc;
}

krv_result krvCScEncoderCore::SetupReferences(krvCYuvPicture* d) {
    if (krv_result rc = BeginReferences(d); krv_failed(rc)) return rc;
    // Shared by P and skipped pictures. The references are chosen after both lists are built, and
    // the resulting reordering is then applied to the source list so that it stays in step with
    // the reference list.
    const auto inter_lists = [this]() -> krv_result {
        if (krv_result rc = reflist_->BuildList0(); krv_failed(rc)) return rc;
        if (krv_result rc = srclist_->BuildList1(); krv_failed(rc)) return rc;
        if (krv_result rc = reflist_->ChooseRefs(); krv_failed(rc)) return rc;
        return srclist_->ApplyModification(reflist_->modification_count(), reflist_->modification_targets());
    };
    krv_result rc = 0;
    // The marking is decided before the lists are built. A picture of any other kind takes none of
    // the branches and keeps the marking recon_ already has.
    if (picture_type_ == kEncPicIdr) {
        reflist_->SetLayerRefMode(1);
        rc = reflist_->DecideMarkingIntra();
    } else if (picture_type_ == kEncPicP) {
        reflist_->SetLayerRefMode(1);
        rc = reflist_->DecideMarking();
        if (!krv_failed(rc)) rc = inter_lists();
    } else if (picture_type_ == kEncPicSkipped) {
        reflist_->SetLayerRefMode(0);
        rc = reflist_->ClearMarking();
        if (!krv_failed(rc)) rc = inter_lists();
    }
    if (krv_failed(rc)) return rc;
    d->marking = recon_->marking;

    // The scene analysis may turn the picture into an intra one and change its marking.
    krvScAnalyseArgs args{};
    // Without moves from the region data an empty set stands in, so the analysis gets a valid
    // pointer either way.
    args.moves = roi_ != nullptr && roi_->moves != nullptr ? roi_->moves : &no_moves_;
    args.config_value = layer_->always1_a;
    args.refresh_switch = layer_->always1_b;
    args.slot_flags = reflist_->slot_flags();
    args.in_use_idx = reflist_->GetInUseLongTermIdx();
    args.layer_ref_mode = reflist_->GetLayerRefMode();
    args.frames_since_mark = reflist_->frames_since_mark();
    if (krv_result r = sc_srclist()->Analyse(args); krv_failed(r)) return r;

    // Has to follow Analyse, since the picture type and marking it works from may have just
    // changed.
    return SettlePictureKind(d, *d, *recon_);
}

// IDR is tested first because H.264 forbids a nal_ref_idc of 0 there, which a negative ltr would
// otherwise give. For the rest, ltr above 0 gives 3, 0 gives 2 and below 0 gives 0. Both arguments
// are ignored.
int krvCScEncoderCore::ChooseNalRefIdc(int, int) const {
    if (picture_type_ == kEncPicIdr) return 3;
    if (picture_type_ == kEncPicSkipped && layer_->md_quality_enhance[0] == 0) return 0;
    // The marking mode the reference lists work by: long-term marking keeps the picture
    // most firmly, none leaves it out of the references.
    const int mode = layer_->ltr;
    return mode > 0 ? 3 : mode == 0 ? 2 : 0;
}

krv_result krvCScEncoderCore::PrepareIntraRefs(krvCYuvPicture* d) {
    // Replaces the mode set in SetupReferences with the source list's, which may differ after the
    // scene analysis.
    reflist_->SetLayerRefMode(sc_srclist()->GetRefMode());
    return krvCEncoderCore::PrepareIntraRefs(d);
}

krv_result krvCScEncoderCore::PrepareInterRefs(krvCYuvPicture* d) {
    krvCScEncSrclist& src = *sc_srclist();
    // The source list has the last word after its analysis: its mode, long-term base and
    // modification count are copied over before WriteListModification turns the reference list's
    // state into modification_.
    reflist_->SetLayerRefMode(src.GetRefMode());
    reflist_->SetNextLongTermIdx(src.HasLongTermBase(), src.GetLongTermBaseIdx());
    reflist_->SetModificationCount(src.GetModificationCount());
    if (krv_result rc = reflist_->WriteListModification(&modification_); krv_failed(rc)) return rc;
    return FinishInterRefs(d);
}

krv_result krvCScEncoderCore::AnalyseIntraFrame(krvCYuvPicture* d) {
    if (krv_result rc = krvCEncoderCore::AnalyseIntraFrame(d); krv_failed(rc)) return rc;
    // Clears only the current picture's macroblocks; the map can be longer when the buffers were
    // kept from a larger size.
    if (!maps_.valid && maps_.maps[0] != nullptr) std::memset(maps_.maps[0], 0, size_t(MbCount()));
    if (!screen_me_) return kScCoreOpenFailed;
    return screen_me_->Analyse(d, layer_);
}

// No block matching inside the picture here: inter pictures use the source list's match map
// instead, passed on in AttachAnalysisMaps.
krv_result krvCScEncoderCore::AnalyseInterFrame(krvCYuvPicture* d) {
    if (krv_result rc = krvCEncoderCore::AnalyseInterFrame(d); krv_failed(rc)) return rc;
    if (!maps_.valid && maps_.maps[0] != nullptr) std::memset(maps_.maps[0], 0, size_t(MbCount()));
    return 0;
}

void krvCScEncoderCore::AttachAnalysisMaps(int slice) {
    krvCEncoderCore::AttachAnalysisMaps(slice);
    krvCEncSlice& s = *slices_[slice];
    // Inter slices get the matches against reference pictures. Other slices get null maps and a
    // flag telling whether the matcher holds vectors, which it does not while the layer's switch
    // is off.
    if (picture_type_ == kEncPicP || picture_type_ == kEncPicSkipped) {
        const krvCScEncSrclist& src = *sc_srclist();
        s.SetScreenParams(src.GetMatchMap(), reinterpret_cast<const uint32_t*>(src.GetMatchPointers()),
                          src.GetMatchRefIndex(), 0);
    } else {
        s.SetScreenParams(nullptr, nullptr, nullptr, screen_me_ && screen_me_->vectors() != nullptr);
    }
}

krv_result krvCScEncoderCore::AttachMbInfo(krvCEncSlice* slice) {
    if (krv_result rc = krvCEncoderCore::AttachMbInfo(slice); krv_failed(rc)) return rc;
    // The slice receives the address of maps_ itself, viewed as an array of pointers, so the order
    // and types of that structure's leading members are part of this call's contract.
    return slice->SetScreenRefInfo(reinterpret_cast<const void* const*>(&maps_));
}

// ---- the slices of an IDR picture

krv_result krvCScEncoderCore::EncodeSlices(krvCYuvPicture* frame, krvCEncBitstream** writers,
                                           krvEncFrameOutput* out) {
    // Only the first IDR picture of the core's life: it sets the quality the stream starts
    // from, and later ones must not cost the time.
    const int passes = multi_pass_allowed_ && layer_->idr_reencoding ? kMaxPasses : 1;
    // Cleared even when this picture is coded once, so a layer that starts with idr_reencoding off
    // does not get the extra passes on a later picture.
    multi_pass_allowed_ = 0;
    passes_run_ = 0;
    evaluations_run_ = 0;
    if (threads_ == nullptr || threads_->GetThreadMgr() == nullptr) return kScCoreSlicesNoPool;
    if (passes == 1) {
        passes_run_ = 1;
        return EncodeSliceJobs(frame, writers, out);
    }
    if (recon_ == nullptr || recon_->allocator() == nullptr) return kScCoreNoBufferCallback;
    // Covers all writers, not just those the picture will use, as the slice count is known only
    // after a pass. What a writer holds before its start position survives every rewind.
    for (int i = 0; i < kMaxSlices; ++i) {
        pass_writers_[i].start_bit = bits_[i]->GetBitPos();
        pass_writers_[i].start_nals = bits_[i]->NalCount();
    }
    ns_util::krvPicture buffers[kMaxPasses] = {};
    krv_result rc = 0;
    for (ns_util::krvPicture& b : buffers)
        if (krv_failed(recon_->AllocPictureRecord(&b)) || b.plane[0] == nullptr) {
            // A null plane marks a buffer as not owned, so the release loop below skips it and
            // frees just the ones obtained before the failure.
            b.plane[0] = nullptr;
            rc = kScCoreNoPassBuffer;
            break;
        }
    if (rc == 0) rc = RunPasses(frame, writers, out, passes, buffers);
    for (const ns_util::krvPicture& b : buffers)
        if (b.plane[0] != nullptr) recon_->FreePictureRecord(b);
    return rc;
}

// Codes the picture up to `passes` times with a rising QP. Pass k > 0 is reached only after pass k
// - 1 was saved, so buffers[0] holds the first pass whenever ComputePsnr compares against it.
krv_result krvCScEncoderCore::RunPasses(krvCYuvPicture* frame, krvCEncBitstream** writers, krvEncFrameOutput* out,
                                        int passes, ns_util::krvPicture* buffers) {
    ns_util::krvCYuvPicBase first_pass;
    first_pass.SetFromPicture(buffers[0]);
    int saved = -1;
    for (int k = 0; k < passes; ++k) {
        // Every pass starts from the state the picture's first pass saw.
        std::memset(mb_->arrays.slice_num, 0, size_t(std::min(MbCount(), mb_capacity_)) * sizeof(int32_t));
        // A pass works on a copy, so one that fails leaves the caller's output untouched.
        krvEncFrameOutput pass_out = *out;
        if (krv_result rc = EncodeSliceJobs(frame, writers, &pass_out); krv_failed(rc)) return rc;
        passes_run_ = k + 1;
        *out = pass_out;
        // The first pass has nothing to be compared with and counts as a perfect, acceptable one:
        // 100 hundredths.
        double score = 1.0;
        int32_t acceptable = 1;
        if (k > 0) {
            ++evaluations_run_;
            if (krv_result rc = evaluation_->ComputePsnr(*recon_, first_pass, &acceptable, &score); krv_failed(rc))
                return rc;
        }
        // The controllers take the score in hundredths.
        const int hundredths = int(std::lround(std::clamp(score, 0.0, 1.0) * 100.0));
        const int again = rate_->CheckReencode(collector_->words[2], acceptable, hundredths);
        // Another pass needs the controller's wish, a pass left to run, and an acceptable result
        // now. The last pass is therefore never saved, and a saved one was always acceptable.
        if (again && k + 1 < passes && acceptable) {
            if (krv_result rc = SavePass(pass_out, buffers[k]); krv_failed(rc)) return rc;
            saved = k;
            // Comes after SavePass, so the raised QP affects the next pass and not the one just
            // stored.
            rate_->RaiseQpForReencode(hundredths, 0);
            continue;
        }
        // A later pass that strayed too far from the first gives way to the last one kept.
        if (!acceptable && saved >= 0) return RestorePass(out, buffers[saved]);
        return 0;
    }
    return 0;
}

// Stores all that RestorePass needs, then rewinds the writers so that the next pass writes over
// the same place. Slices are packed one after another in save_area_, each with its own offset.
krv_result krvCScEncoderCore::SavePass(const krvEncFrameOutput& out, const ns_util::krvPicture& buffer) {
    int32_t offset = 0;
    for (int i = 0; i < slices_made_; ++i) {
        krvCEncBitstream& b = *bits_[i];
        pass_writer& w = pass_writers_[i];
        const int32_t nals = b.NalCount() - w.start_nals;
        if (nals <= 0) return kScCoreNoNalEntries;
        // A slice's units end on whole bytes, and so does what was written before them.
        const uint32_t start_byte = w.start_bit / 8;
        const int32_t bytes = int32_t((b.GetBitPos() + 7) / 8 - start_byte);
        // Checked before the copy: a slice that does not fit, or a writer that ran out of room,
        // fails the whole picture instead of saving a cut-off pass.
        if (bytes < 0 || offset + bytes > save_capacity_ || b.Overflowed()) return kScCoreNoNalEntries;
        std::memcpy(save_area_ + offset, b.BufferStart() + start_byte, size_t(bytes));
        if (w.saved_nal_room < nals) {
            w.saved_nal_ends = ns_util::krv_make_unique_for_overwrite<uint32_t>(size_t(nals));
            w.saved_nal_room = w.saved_nal_ends ? nals : 0;
            if (!w.saved_nal_ends) return kScCoreOpenNoMemory;
        }
        // Ends are kept in bits relative to the slice's start. With start_bit 800 and ends at 1600
        // and 2400, this stores 800 and 1600, and bytes is 300 - 100 = 200.
        for (int32_t j = 0; j < nals; ++j)
            w.saved_nal_ends[j] = b.NalEnds()[w.start_nals + j] - w.start_bit;
        w.saved_nal_count = nals;
        w.saved_bytes = bytes;
        w.save_offset = offset;
        offset += bytes;
    }
    saved_result_.out = out;
    // Words 2 to 4 of the collector belong to this pass; word 2 is also what CheckReencode judges,
    // so they must go back together with the bits.
    std::copy_n(collector_->words + 2, 3, saved_result_.collector);
    if (krv_result rc = recon_->CopyToPicture(buffer); krv_failed(rc)) return rc;
    // The loop filter runs after the last pass over what the slices left for it: a restored
    // pass needs its own QPs, types and edge strengths back, not only its samples.
    const size_t n = size_t(MbCount());
    // Layout for n macroblocks: luma QP at 0, chroma QP at n, types at 2n, strengths from 3n to
    // 35n. For n = 8160 the strengths start at 24480 and the total is 285600 bytes. RestorePass
    // reads the same offsets.
    uint8_t* at = filter_map_;
    std::memcpy(at, mb_->arrays.qp, n);
    std::memcpy(at + n, mb_->arrays.qp_chroma, n);
    std::memcpy(at + 2 * n, mb_->arrays.mb_type, n);
    std::memcpy(at + 3 * n, deblock_->Strength, 32 * n);
    // Must stay last: the copies above need the NAL ends and the bit position that this discards.
    RewindWriters();
    return 0;
}

// Returns each writer to where it stood before the first pass. Writers that were not used since
// are left as they are.
void krvCScEncoderCore::RewindWriters() {
    for (int i = 0; i < kMaxSlices; ++i) {
        krvCEncBitstream& b = *bits_[i];
        const pass_writer& w = pass_writers_[i];
        // Ends grow with the position: the last one recorded goes first.
        while (b.NalCount() > w.start_nals)
            b.RemoveNalEnd(b.NalEnds()[b.NalCount() - 1]);
        if (b.GetBitPos() > w.start_bit) b.RewindToBit(w.start_bit);
    }
}

// Throws away the rejected pass and puts the saved one in its place: bits, NAL ends, output
// record, collector words, samples and loop filter inputs. Leaving one out would mix two passes in
// one picture.
krv_result krvCScEncoderCore::RestorePass(krvEncFrameOutput* out, const ns_util::krvPicture& buffer) {
    RewindWriters();
    for (int i = 0; i < slices_made_; ++i) {
        krvCEncBitstream& b = *bits_[i];
        const pass_writer& w = pass_writers_[i];
        if (w.saved_nal_count <= 0) return kScCoreNoNalEntries;
        const uint8_t* from = save_area_ + w.save_offset;
        uint32_t written = 0;
        for (int32_t j = 0; j < w.saved_nal_count; ++j) {
            // Continues the example in SavePass: the stored ends 800 and 1600 become bytes 100 and
            // 200, so two units of 100 bytes are copied. The cursor moves before MarkNalEnd, which
            // records the end at the current position.
            const uint32_t end = w.saved_nal_ends[j] / 8;
            std::memcpy(*b.ByteCursor(), from + written, end - written);
            *b.ByteCursor() += end - written;
            written = end;
            b.MarkNalEnd();
        }
    }
    *out = saved_result_.out;
    std::copy_n(saved_result_.collector, 3, collector_->words + 2);
    if (krv_result rc = recon_->CopyFromPicture(buffer); krv_failed(rc)) return rc;
    const size_t n = size_t(MbCount());
    // Offsets must match those in SavePass.
    const uint8_t* at = filter_map_;
    std::memcpy(mb_->arrays.qp, at, n);
    std::memcpy(mb_->arrays.qp_chroma, at + n, n);
    std::memcpy(mb_->arrays.mb_type, at + 2 * n, n);
    std::memcpy(deblock_->Strength, at + 3 * n, 32 * n);
    return 0;
}

}  // namespace ns_avc
