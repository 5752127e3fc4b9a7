/*
 * Sets up and tears down the encoder core and answers its controls. Init makes the tools, Open
 * sizes them for one layer configuration, Close gives their buffers back and Uninit destroys the
 * tools. Open works in a fixed order: picture buffers, then the lists that draw on them, analysis
 * arrays, macroblock information, rate control, threads, and last the slices, which are given
 * pointers to much of what came before. Large buffers, bit writers and slice objects outlive a
 * Close, so a later Open reuses what is big enough. Failing steps undo the work done so far and
 * return a result code.
 */
#include "codec/avc/krv_enc_core.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/krv_adapt_quant.h"
#include "codec/avc/krv_background_detect.h"
#include "codec/avc/krv_deblock.h"
#include "codec/avc/krv_enc_slice.h"
#include "codec/avc/krv_enc_weighted_pred.h"
#include "codec/avc/krv_ltr_background.h"
#include "codec/avc/krv_mb_info.h"
#include "codec/avc/krv_pic_stats.h"
#include "codec/avc/krv_sc_enc_core.h"
#include "codec/avc/krv_sc_scene_analysis.h"
#include "codec/avc/krv_video_rate_ctrl.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

using ns_util::krv_failed;

namespace {

constexpr int kJobTag = 251;
constexpr int kMbInfoTag = 252;
constexpr int kOutputTag = 253;

// Bytes per macroblock of the shared information arrays, in krvMbInfoArrays order (the
// chroma mode and the 16x16 mode too, and the reference slots the loop filter compares).
constexpr int kMbArrayBytes[] = {4, 1, 16, 8, 1, 1, 64, 4, 24, 4, 4, 4, 64, 1, 1, 4};

}  // namespace

// Also runs after an Alloc that stopped part-way, when the later entries are still null.
krvCEncoderCore::mb_buffers::~mb_buffers() {
    for (void* b : blocks)
        ns_util::krv_aligned_free(b);
}

// Makes one zeroed block per array, 205 bytes per macroblock in total; a 1280x720 layer has 80 *
// 45 = 3600 macroblocks, so its mv block takes 3600 * 64 = 230400 bytes. On false the blocks
// already made stay with the object, and its destructor frees them.
bool krvCEncoderCore::mb_buffers::Alloc(int n, uintptr_t owner) {
    // The size table and the block list are matched by index, so a new array needs an entry in
    // both, and this stops the build if only one grew.
    static_assert(std::size(kMbArrayBytes) == std::size(decltype(blocks){}));
    for (size_t i = 0; i < std::size(kMbArrayBytes); ++i) {
        blocks[i] = ns_util::krv_aligned_calloc(size_t(n) * kMbArrayBytes[i], owner, kMbInfoTag);
        if (blocks[i] == nullptr) return false;
    }
    // Each index here must name the entry of kMbArrayBytes with that element's size: blocks[6] has
    // 64 bytes per macroblock because one mv element is 16 words of 4 bytes. Swapping two lines of
    // different sizes would let writes run past a block.
    arrays.slice_num = static_cast<int32_t*>(blocks[0]);
    arrays.mb_type = static_cast<uint8_t*>(blocks[1]);
    arrays.intra_modes = static_cast<uint8_t(*)[16]>(blocks[2]);
    arrays.intra_edge = static_cast<uint8_t(*)[8]>(blocks[3]);
    arrays.qp = static_cast<uint8_t*>(blocks[4]);
    arrays.qp_chroma = static_cast<uint8_t*>(blocks[5]);
    arrays.mv = static_cast<uint32_t(*)[16]>(blocks[6]);
    arrays.ref = static_cast<int8_t(*)[4]>(blocks[7]);
    arrays.total_coeff = static_cast<uint8_t(*)[24]>(blocks[8]);
    arrays.neighbour_value = static_cast<uint32_t*>(blocks[9]);
    arrays.cbp = static_cast<uint32_t*>(blocks[10]);
    arrays.cbf = static_cast<uint32_t*>(blocks[11]);
    arrays.mvd = static_cast<uint32_t(*)[16]>(blocks[12]);
    arrays.chroma_pred_mode = static_cast<uint8_t*>(blocks[13]);
    arrays.i16_mode = static_cast<uint8_t*>(blocks[14]);
    arrays.ref_pic = static_cast<int8_t(*)[4]>(blocks[15]);
    return true;
}

// ---- construction and tools

std::unique_ptr<krvCEncoderCore> krvCEncoderCore::Create(int kind, ns_util::krvCThreadMgrWrapper* threads,
                                                         krv_result* code) {
    std::unique_ptr<krvCEncoderCore> core;
    // Only the low four bits choose the class, so 0x21 makes a screen-content core just as 1 does.
    // The higher bits are still passed on in kind.
    if ((kind & 0xf) == 1)
        core = ns_util::krv_make_unique<krvCScEncoderCore>(kind, threads, ns_util::g_krvCpuFlags);
    else
        core = ns_util::krv_make_unique<krvCEncoderCore>(kind, threads, ns_util::g_krvCpuFlags);
    if (!core) {
        *code = kCoreInitFailed;
        return nullptr;
    }
    *code = core->Init();
    // Leaving here destroys the half-made core through its unique_ptr, so the caller gets either a
    // fully initialised core or null with the code.
    if (krv_failed(*code)) return nullptr;
    return core;
}

krvCEncoderCore::krvCEncoderCore(int kind, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags)
    : kind_(kind), cpu_flags_(cpu_flags), threads_(threads) {
    // Per picture type: references, analysis, quantisation analysis. Type 1 has none.
    stages_[0][kEncPicP] = &krvCEncoderCore::PrepareInterRefs;
    stages_[1][kEncPicP] = &krvCEncoderCore::AnalyseInterFrame;
    stages_[2][kEncPicP] = &krvCEncoderCore::QuantAnalyseInter;
    for (uint8_t type : {kEncPicIdr, kEncPicRefresh}) {
        stages_[0][type] = &krvCEncoderCore::PrepareIntraRefs;
        stages_[1][type] = &krvCEncoderCore::AnalyseIntraFrame;
        stages_[2][type] = &krvCEncoderCore::QuantAnalyseIntra;
    }
    // A skipped picture takes its references as a P picture does, but gets its own analysis and
    // the intra quantisation stage.
    stages_[0][kEncPicSkipped] = &krvCEncoderCore::PrepareInterRefs;
    stages_[1][kEncPicSkipped] = &krvCEncoderCore::AnalyseSkipFrame;
    stages_[2][kEncPicSkipped] = &krvCEncoderCore::QuantAnalyseIntra;
}

krvCEncoderCore::~krvCEncoderCore() {
    // The session's pool goes with its core: the next core makes a fresh one.
    if (threads_ != nullptr && threads_->OwnsPool()) threads_->Reset();
    // Close calls into the tools, so it must come before Uninit destroys them. Virtual calls made
    // from a destructor reach this class's versions, so a derived core has to release its own
    // additions in its own destructor.
    Close();
    Uninit();
    FreeBitstreams();
    FreeMbBuffers();
    // The job vector holds plain pointers to its counter blocks and would not free them by itself.
    ClearJobs();
    slices_created_ = 0;
}

// Builds the tools in order of dependence: the allocator, the two picture buffers that take it,
// the lists that take those, and later the NAL header writer before the parameter-set writers made
// from it. No picture size is known yet, so sized buffers and the rate controller wait for Open.
krv_result krvCEncoderCore::Init() {
    Uninit();
    // Screen content keeps its references per temporal layer and analyses its sources.
    const int list_kind = (kind_ & 0xf) == 1 ? 1 : 0;
    // Every failure after this point goes through here, so a failed Init leaves no tools behind
    // and can be run again.
    const auto fail = [this](krv_result rc) {
        Uninit();
        return rc;
    };
    krv_result rc = 0;
    allocator_ = ns_util::krvCAllocator::Create(nullptr);
    if (!allocator_) return fail(kCoreInitFailed);
    allocator_->SetMaxBufferNum(kPoolMaxBuffers);
    dpb_a_ = ns_util::krv_make_unique<krvCDpbMgr>(allocator_.get());
    dpb_b_ = ns_util::krv_make_unique<krvCDpbMgr>(allocator_.get());
    if (!dpb_a_ || !dpb_b_) return fail(kCoreInitFailed);
    // The reference list gets dpb_a_ and the source list dpb_b_; Open sizes the two differently.
    reflist_ = krvCEncReflist::Create(owner_, list_kind, dpb_a_.get(), frame_num_modulus_, &rc);
    if (!reflist_) return fail(kCoreInitNoReflist);
    srclist_ = krvCEncSrclist::Create(&rc, owner_, list_kind, cpu_flags_, dpb_b_.get(), frame_num_modulus_, threads_);
    if (!srclist_) return fail(krv_failed(rc) ? rc : kCoreInitNoSrclist);
    stats_a_ = krvCPicStats::Create(cpu_flags_, threads_, &rc);
    if (!stats_a_) return fail(rc);
    stats_b_ = krvCPicStats::Create(cpu_flags_, threads_, &rc);
    if (!stats_b_) return fail(rc);
    aq_ = krvCAdaptQuant::Create(cpu_flags_, owner_, &rc);
    if (!aq_) return fail(kCoreInitNoAq);
    bgd_ = krvCBackgroundDetect::Create(owner_, threads_, &rc);
    if (!bgd_) return fail(krv_failed(rc) ? rc : kCoreInitFailed);
    ltr_bg_ = krvCLtrBackground::Create(cpu_flags_, owner_, frame_num_modulus_, &rc);
    if (!ltr_bg_) return fail(kCoreInitNoDistortion);
    wp_ = krvCEncWeightedPred::Create(owner_, cpu_flags_);
    if (!wp_) return fail(kCoreInitFailed);
    nal_header_ = krvCNalHdrWriter::Create(&rc);
    if (!nal_header_) return fail(krv_failed(rc) ? rc : kCoreInitFailed);
    sps_ = krvCSpsWriter::Create(*nal_header_, &rc);
    if (!sps_) return fail(krv_failed(rc) ? rc : kCoreInitFailed);
    for (auto& pps : pps_) {
        pps = krvCPpsWriter::Create(*nal_header_, &rc);
        if (!pps) return fail(krv_failed(rc) ? rc : kCoreInitFailed);
    }
    slice_header_ = krvCSliceHdrWriter::Create(&rc);
    if (!slice_header_) return fail(krv_failed(rc) ? rc : kCoreInitFailed);
    deblock_.reset(krvCDeblock::Create(owner_, cpu_flags_, threads_));
    if (!deblock_) return fail(kCoreInitFailed);
    collector_ = krvCEncCollector::Create();
    assist_sei_ = krvCVideoAssistInfoSEIWriter::Create(&rc);
    roi_sei_ = krvCPicRoiInfoSEIWriter::Create(&rc);
    bits_info_sei_ = krvCBitsInfoSEIWriter::Create(&rc);
    if (!collector_ || !assist_sei_ || !roi_sei_ || !bits_info_sei_) return fail(kCoreInitFailed);
    return 0;
}

// Destroys the lists before the picture buffers they were given, and those before their allocator.
// The output buffer, bit writers, macroblock buffers and job records are left alone; the
// destructor releases those separately.
krv_result krvCEncoderCore::Uninit() {
    srclist_.reset();
    reflist_.reset();
    dpb_a_.reset();
    dpb_b_.reset();
    allocator_.reset();
    stats_a_.reset();
    stats_b_.reset();
    deblock_.reset();
    aq_.reset();
    wp_.reset();
    bgd_.reset();
    ltr_bg_.reset();
    sps_.reset();
    for (auto& pps : pps_)
        pps.reset();
    // This points at one of the writers just destroyed, so it has to be cleared with them.
    frame_pps_ = nullptr;
    slice_header_.reset();
    nal_header_.reset();
    collector_.reset();
    assist_sei_.reset();
    roi_sei_.reset();
    bits_info_sei_.reset();
    rate_.reset();
    DeleteSlices();
    return 0;
}

uint32_t krvCEncoderCore::ToolMask() const {
    // Bit i stands for entry i, and with 20 entries a complete Init gives 0xfffff. pps_[9] speaks
    // for all ten PPS writers, because Init fills them in order and stops at the first failure.
    // The rate controller has no bit, as Open makes it.
    const bool tools[] = {allocator_ != nullptr, dpb_a_ != nullptr,      dpb_b_ != nullptr,  reflist_ != nullptr,
                          srclist_ != nullptr,   stats_a_ != nullptr,    stats_b_ != nullptr, aq_ != nullptr,
                          bgd_ != nullptr,       ltr_bg_ != nullptr,     wp_ != nullptr,      nal_header_ != nullptr,
                          sps_ != nullptr,       pps_[9] != nullptr,     slice_header_ != nullptr,
                          deblock_ != nullptr,   collector_ != nullptr,  assist_sei_ != nullptr,
                          roi_sei_ != nullptr,   bits_info_sei_ != nullptr};
    uint32_t mask = 0;
    for (size_t i = 0; i < std::size(tools); ++i)
        mask |= uint32_t(tools[i]) << i;
    return mask;
}

// A test for equality, not an ordering as memcmp gives: records that differ only in word 17 return
// 0, and any other difference returns 1 whichever side is larger.
int krvCEncoderCore::CompareRefState(const int32_t* a, const int32_t* b) {
    if (a[16] != b[16]) return 1;
    for (int i = 0; i < 16; ++i)
        if (a[i] != b[i]) return 1;
    return a[18] != b[18] ? 1 : 0;
}

// The values are kept as well as passed on, because Open may put a new controller in place and
// calls this again with the stored pair. Before the first Open rate_ is null, the cast gives null,
// and the values are only stored.
void krvCEncoderCore::SetRateEnvironment(ns_util::krv_clock_fn clock, FILE* print_out) {
    rate_clock_ = clock;
    rate_print_out_ = print_out;
    if (auto* video = dynamic_cast<krvCVideoRateCtrl*>(rate_.get())) {
        video->SetClock(clock);
        video->SetPrintOut(print_out);
    }
}

// ---- opening a layer

krv_result krvCEncoderCore::Open(krvLayerEncodeConfig* layer) {
    if (layer == nullptr) return kCoreOpenFailed;
    // Macroblocks are 16x16, so a 1920x1088 layer has 120 * 68 = 8160 of them.
    const int n = (layer->aligned_width >> 4) * (layer->aligned_height >> 4);
    const int r = layer->ref_frames;
    Close();
    layer_ = layer;
    SetLayerConfig(layer);
    // A step can fail without a failing code, for instance a null object with rc still 0. That is
    // turned into kCoreOpenFailed so the caller does not take it for success.
    const auto fail = [this](krv_result rc) {
        Close();
        return krv_failed(rc) ? rc : kCoreOpenFailed;
    };
    if (!allocator_ || !dpb_a_ || !srclist_ || !reflist_) return fail(kCoreOpenFailed);
    // This is the sum of the two picture counts requested below, (r + 2) + (r + 1). With one
    // reference that is 3 + 2 = 5, and with 16 references it reaches 35, which equals
    // kPoolMaxBuffers.
    allocator_->SetBufferNumPerAlloc(2 * r + 3);
    const krvRegion region = {0, 0, layer->aligned_width, layer->aligned_height};
    if (krv_result rc = dpb_b_->Init(layer->aligned_width, layer->aligned_height, region, r + 2); krv_failed(rc))
        return fail(rc);
    if (krv_result rc = dpb_a_->Init(layer->aligned_width, layer->aligned_height, region, r + 1); krv_failed(rc))
        return fail(rc);
    // The lists are opened only after both picture buffers have been initialised for the new size.
    if (krv_result rc = srclist_->Open(r); krv_failed(rc)) return fail(rc);
    if (krv_result rc = reflist_->Open(r); krv_failed(rc)) return fail(rc);
    const int w = layer->aligned_width, h = layer->aligned_height;
    if (krv_result rc = wp_->Alloc(*layer, &w, &h); krv_failed(rc)) return fail(rc);
    // Every statistics array the analyses ask for.
    if (krv_result rc = stats_a_->Alloc(0x7f, w, h); krv_failed(rc)) return fail(rc);
    if (krv_result rc = stats_b_->Alloc(0x7f, w, h); krv_failed(rc)) return fail(rc);
    if (krv_result rc = aq_->Alloc(*layer, w, h); krv_failed(rc)) return fail(rc);
    if (krv_result rc = bgd_->Alloc(*layer, w, h); krv_failed(rc)) return fail(rc);
    if (krv_result rc = ltr_bg_->Alloc(w, h, layer->bgd_long_term); krv_failed(rc)) return fail(rc);
    if (krv_result rc = AllocBitstreams(n); krv_failed(rc)) return fail(rc);
    // Has to come before CreateSlices, since AttachMbInfo refuses to set up a slice while these
    // arrays are missing.
    if (krv_result rc = AllocMbBuffers(n); krv_failed(rc)) return fail(rc);
    if (krv_result rc = AllocDeblock(n); krv_failed(rc)) return fail(rc);
    krv_result rc = 0;
    // Any earlier controller is moved into the call and the result takes its place, so the clock,
    // print-out and transcode hint are set again below.
    rate_ = krvCreateRateCtrl(owner_, &rc, layer->rc_mode, std::move(rate_));
    if (!rate_) return fail(rc);
    SetRateEnvironment(rate_clock_, rate_print_out_);
    rate_->SetTranscodeHint(direct_frame_);
    if (krv_result rc2 = rate_->SetMaxParallelSlices(kMaxSlices); krv_failed(rc2)) return fail(rc2);
    // Sets slice_count_, which tells CreateSlices how many slices to make, so the two cannot
    // change places.
    if (krv_result rc2 = SetupThreads(); krv_failed(rc2)) return fail(rc2);
    if (krv_result rc2 = CreateSlices(1, 0); krv_failed(rc2)) return fail(rc2);
    // layer_ points at the caller's structure, which may change later. These copies keep the 80
    // bytes of slice settings and 80 bytes of thread settings that this Open worked with.
    std::memcpy(slice_block_, &layer->slice, sizeof slice_block_);
    std::memcpy(thread_block_, &layer->thread, sizeof thread_block_);
    rate_kind_ = layer->rc_mode != 0;
    return 0;
}

// Gives back the layer's buffers but keeps the tools, so Open may follow without another Init.
// Each tool is tested because Close also runs when Init has failed or has not run. The lists close
// before the picture buffers they use.
krv_result krvCEncoderCore::Close() {
    if (srclist_) srclist_->Close();
    if (reflist_) reflist_->Close();
    if (stats_a_) stats_a_->Free();
    if (stats_b_) stats_b_->Free();
    if (aq_) aq_->Free();
    if (ltr_bg_) ltr_bg_->Free();
    if (bgd_) bgd_->Free();
    if (wp_) wp_->Free();
    if (dpb_b_) dpb_b_->Uninit();
    if (dpb_a_) dpb_a_->Uninit();
    if (deblock_) deblock_->Free();
    recon_ = nullptr;
    return 0;
}

// Stores the pointer and not a copy, so the configuration must stay alive while the core uses it.
// Null detaches the layer but leaves the last deblocking values in place.
krv_result krvCEncoderCore::SetLayerConfig(krvLayerEncodeConfig* layer) {
    layer_ = layer;
    if (layer != nullptr) {
        deblock_idc_ = static_cast<uint8_t>(layer->deblock_idc);
        alpha_div2_ = layer->alpha_offset_div2;
        beta_div2_ = layer->beta_offset_div2;
    }
    return 0;
}

krv_result krvCEncoderCore::SetupThreads() {
    const krvLayerThreadBlock& t = layer_->thread;
    int workers = 1;
    if (threads_ != nullptr) {
        // The requested count is held between 1 and the pool's maximum, and the workers between 1
        // and that result. If 4 are requested and the maximum allows it, a thread setting of 8
        // gives 4 workers and a setting of 0 gives 1.
        const int wanted = std::clamp(std::min(t.requested, int(ns_util::krvCThreadMgr::kMaxThreads)), 1,
                                      int(ns_util::krvCThreadMgr::kMaxThreads));
        workers = std::clamp(std::min(t.threads, wanted), 1, wanted);
        krv_result rc = 0;
        if (threads_->CreateThreadMgr(workers, &rc) == nullptr) {
            // Only a pool that belongs to this wrapper is reset; one that is not its own is left
            // as it is.
            if (threads_->OwnsPool()) threads_->Reset();
            return krv_failed(rc) ? rc : kCoreOpenFailed;
        }
        threads_->SetThreadCounts(wanted, workers);
    }
    workers_ = workers;
    // With several workers there is one record more than workers: 4 workers get 5 records, a
    // single worker gets 1.
    const int jobs = workers + (workers > 1 ? 1 : 0);
    for (int k = 1; k <= jobs; ++k)
        if (krv_result rc = GrowJobs(k); krv_failed(rc)) return rc;
    slice_count_ = std::max(1, layer_->slice.count);
    // The slice and bit-writer arrays have kMaxSlices entries, so a larger count would index past
    // their ends.
    if (layer_->slice.count > kMaxSlices) return kCoreTooManySlices;
    // Row-parallel slices run one after another and filter their own rows.
    if (t.row_parallel == 1) {
        deblock_->Deferred = 0;
        if (rate_) rate_->SetParallelSlices(1);
    } else {
        // Slices may run side by side here, so filtering is marked deferred, and the rate
        // controller is told how many slices can be under way at once.
        deblock_->Deferred = 1;
        if (rate_) rate_->SetParallelSlices(workers);
    }
    if (stats_a_) stats_a_->PrepareThreads();
    if (stats_b_) stats_b_->PrepareThreads();
    if (bgd_ && krv_failed(bgd_->PrepareThreads())) return kCoreBgdNoPool;
    return 0;
}

// Adds at most one record per call, so the caller steps k up from 1. If more than k records exist,
// all are dropped first: going from 5 records to 3, the call with k = 1 clears them and adds one,
// and the next two calls add the rest.
krv_result krvCEncoderCore::GrowJobs(int k) {
    if (int(jobs_.size()) > k) ClearJobs();
    if (int(jobs_.size()) < k) {
        krvEncSliceJob job;
        job.counters = static_cast<krvEncJobCounters*>(
            ns_util::krv_aligned_calloc(sizeof(krvEncJobCounters), owner_, kJobTag));
        if (job.counters == nullptr) {
            ClearJobs();
            return kCoreJobNoMemory;
        }
        jobs_.push_back(job);
    }
    return 0;
}

void krvCEncoderCore::ClearJobs() {
    for (krvEncSliceJob& job : jobs_)
        ns_util::krv_aligned_free(job.counters);
    // Pointers into the vector end here, so current_job_ is cleared along with it.
    jobs_.clear();
    current_job_ = nullptr;
}

// Reopens the slices that exist when the layer or the rate control changed, then makes those still
// lacking. With 2 slices made and 4 wanted, slices 0 and 1 are reopened and 2 and 3 created. Any
// failure deletes all of them, so no mixed set remains.
krv_result krvCEncoderCore::CreateSlices(int open, int rate_control_changed) {
    const auto fail = [this](krv_result rc) {
        DeleteSlices();
        return krv_failed(rc) ? rc : kCoreSlicesFailed;
    };
    if (open || rate_control_changed) {
        if (!rate_) return fail(kCoreSlicesNoRateCtrl);
        if (krv_result rc = rate_->Init(layer_); krv_failed(rc)) return fail(rc);
        for (int i = 0; i < slices_created_; ++i) {
            krvCEncSlice& s = *slices_[i];
            if (krv_result rc = s.Open(layer_); krv_failed(rc)) return fail(rc);
            if (krv_result rc = AttachMbInfo(&s); krv_failed(rc)) return fail(rc);
            // Slices are given a plain pointer to the controller, so each existing one must be
            // told again when the controller may have been replaced.
            if (krv_result rc = s.SetRateCtrl(rate_.get()); krv_failed(rc)) return fail(rc);
        }
    }
    // Slices beyond a count that has since fallen are kept, ready for when it rises again.
    for (int i = slices_created_; i < slice_count_; ++i) {
        krv_result rc = 0;
        slices_[i] = krvCEncSlice::Create(owner_, kind_ & 0xf, cpu_flags_, nal_header_.get(), slice_header_.get(),
                                          deblock_.get(), threads_, &rc);
        if (!slices_[i]) return fail(rc);
        if (krv_result r = slices_[i]->Open(layer_); krv_failed(r)) return fail(r);
        if (krv_result r = AttachMbInfo(slices_[i].get()); krv_failed(r)) return fail(r);
        if (!rate_) return fail(kCoreSlicesNoRateCtrl);
        if (krv_result r = slices_[i]->SetRateCtrl(rate_.get()); krv_failed(r)) return fail(r);
        // Counted only once the slice is opened, attached and given its rate controller.
        slices_created_ = i + 1;
    }
    slices_created_ = std::max(slices_created_, slice_count_);
    return 0;
}

// Hands out addresses inside mb_, so slices must be attached again whenever AllocMbBuffers
// replaces that object; Open does so through CreateSlices.
krv_result krvCEncoderCore::AttachMbInfo(krvCEncSlice* slice) {
    if (!mb_ || mb_->arrays.slice_num == nullptr) return kCoreMbInfoMissing;
    return slice->SetSharedMbInfo(&mb_->arrays, &mb_->deferred);
}

void krvCEncoderCore::DeleteSlices() {
    for (auto& s : slices_)
        s.reset();
    slices_created_ = 0;
}

krv_result krvCEncoderCore::AllocBitstreams(int mb_count) {
    // 512 bytes per macroblock, so 8160 macroblocks need 4177920 bytes. The product is formed in
    // 64 bits so that a large count does not overflow before the comparison.
    const int64_t need = int64_t(mb_count & 0xffffff) * kOutputBytesPerMb;
    const auto fail = [this] {
        FreeBitstreams();
        return kCoreBitstreamsNoMemory;
    };
    if (output_capacity_ < need) {
        // The old buffer goes first, so both are not held at once and its contents are lost.
        // Capacity drops to 0 until the new one is in hand.
        ns_util::krv_aligned_free(output_);
        output_capacity_ = 0;
        output_ = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(size_t(need), owner_, kOutputTag));
        if (output_ == nullptr) return fail();
        output_capacity_ = int32_t(need);
    }
    // All eight writers are made whatever the slice count. The counter is set only after the last
    // one succeeds, so later calls skip this step.
    if (bit_writer_count_ != kMaxSlices) {
        for (int i = 0; i < kMaxSlices; ++i) {
            bits_[i] = krvCEncBitstream::Create();
            if (!bits_[i]) return fail();
        }
        bit_writer_count_ = kMaxSlices;
    }
    return 0;
}

void krvCEncoderCore::FreeBitstreams() {
    ns_util::krv_aligned_free(output_);
    output_ = nullptr;
    output_capacity_ = 0;
    for (auto& b : bits_)
        b.reset();
    bit_writer_count_ = 0;
}

krv_result krvCEncoderCore::AllocMbBuffers(int mb_count) {
    // Buffers large enough for an earlier, bigger layer are kept, with the contents they had.
    if (mb_ && mb_capacity_ >= mb_count) return 0;
    FreeMbBuffers();
    mb_ = ns_util::krv_make_unique<mb_buffers>();
    if (!mb_ || !mb_->Alloc(mb_count, owner_)) {
        FreeMbBuffers();
        return kCoreMbBuffersNoMemory;
    }
    mb_capacity_ = mb_count;
    return AllocExtMbBuffers(mb_count);
}

krv_result krvCEncoderCore::AllocExtMbBuffers(int mb_count) {
    // Nothing is needed without a thread mode, and that counts as success. The deferred records
    // live inside mb_, so they also need that object to exist.
    if (layer_ == nullptr || layer_->thread.thread_mode == 0 || ext_mb_capacity_ >= mb_count || !mb_) return 0;
    ext_mb_capacity_ = 0;
    if (!mb_->deferred.Alloc(mb_count)) return kCoreExtMbBuffersNoMemory;
    ext_mb_capacity_ = mb_count;
    return 0;
}

void krvCEncoderCore::FreeMbBuffers() {
    mb_.reset();
    mb_capacity_ = 0;
    ext_mb_capacity_ = 0;
}

krv_result krvCEncoderCore::AllocDeblock(int mb_count) {
    deblock_->Deferred = 1;
    const int width_mbs = layer_->aligned_width >> 4;
    // Asks for at least eight macroblock rows, which matters for low pictures: 320x64 has 20 * 4 =
    // 80 macroblocks but asks for 160.
    if (krv_result rc = deblock_->Alloc(std::max(mb_count, width_mbs * 8)); krv_failed(rc)) return rc;
    // The halved offsets become table positions that start at 0: H.264 allows -6 to 6, which gives
    // 0 to 24, and an offset of 0 gives 12.
    deblock_->FillMbFlags(deblock_idc_, (2 * alpha_div2_ + 12) & 0xff, (2 * beta_div2_ + 12) & 0xff, 0, mb_count);
    return 0;
}

// ---- source pictures

krv_result krvCEncoderCore::GetSourcePicture(krvCYuvPicture** out) {
    if (!srclist_) return kCoreGetSourceNoList;
    return srclist_->AcquireCurrent(out);
}

krv_result krvCEncoderCore::AdvanceSourcePicture(krvCYuvPicture* picture) {
    // The picture is only checked for null; the source list itself knows which one is current.
    if (!srclist_ || picture == nullptr) return kCoreAdvanceSourceNoList;
    srclist_->NextPicture();
    return 0;
}

krv_result krvCEncoderCore::ReleaseSourcePicture(krvCYuvPicture* picture) {
    if (!srclist_ || picture == nullptr) return kCoreReleaseSourceNoList;
    return srclist_->ReleaseCurrent();
}

krv_result krvCEncoderCore::FindSourcePicture(krvCYuvPicture** out, int by_time, int32_t time) {
    if (!srclist_) return kCoreFindSourceNoList;
    if (by_time == 0) return srclist_->GetCodedPicture(out);
    return srclist_->FindByTime(time, out);
}

// ---- controls

krv_result krvCEncoderCore::Control(uint32_t id, void* in, void* out) {
    namespace id_ = krv_enc_core_control;
    switch (id) {
        case id_::kDirectInput:
            direct_ = static_cast<krvDirectInputRefs*>(in);
            direct_frame_ = direct_ ? direct_->frame_entry : nullptr;
            // Lists and controller are told only if they exist. Open passes direct_frame_ to the
            // controller it makes, so a hint attached earlier still reaches it.
            if (reflist_) reflist_->SetDirectInput(direct_);
            if (srclist_) srclist_->SetDirectInput(direct_);
            if (rate_) rate_->SetTranscodeHint(direct_frame_);
            return 0;
        case id_::kIdrPicId:
            if (in == nullptr) return kCoreCtrlIdrIdNull;
            idr_pic_id_ = *static_cast<const int*>(in);
            return 0;
        case id_::kBitsInfo:
            if (in == nullptr) return kCoreCtrlBitsInfoNull;
            if (!bits_info_sei_) return kCoreCtrlNoBitsInfoWriter;
            // Copies 28 bytes, so the caller's block must be at least that long and may be reused
            // afterwards.
            std::memcpy(bits_info_payload_, in, sizeof bits_info_payload_);
            bits_info_sei_->SetPayloadWords(bits_info_payload_);
            return 0;
        case id_::kRoiData:
            if (in == nullptr) return kCoreCtrlRoiNull;
            // Kept as a pointer, so the record must stay valid until another one is attached.
            roi_ = static_cast<const krvEncRoiAssist*>(in);
            return 0;
        case id_::kReconOutput:
            if (out == nullptr) return kCoreCtrlReconNull;
            // The out argument is read here, not written: it must point at a variable that already
            // holds the picture's address.
            recon_output_ = *static_cast<ns_util::krvPicture**>(out);
            return 0;
        case id_::kFrameInfo: {
            if (in == nullptr) return kCoreCtrlFrameInfoNull;
            // In this query and those below, the answer is written through in, and out is unused.
            auto* info = static_cast<krvEncFrameInfo*>(in);
            info->frame_time = frame_time_;
            info->layer = layer_index_;
            info->temporal_id = temporal_id_;
            // An IDR picture reports key_picture, idr and intra class 2. A refresh picture reports
            // intra class 1 with idr 0, and is a key picture only when its marking is
            // kMarkRecovery.
            info->key_picture = picture_type_ == kEncPicIdr || marking_ == kMarkRecovery;
            info->base_temporal_layer = temporal_id_ == 0;
            info->reference_time = reported_time_[0];
            info->idr = picture_type_ == kEncPicIdr;
            info->intra_class = picture_type_ == kEncPicIdr ? 2 : picture_type_ == kEncPicRefresh ? 1 : 0;
            info->qp = rate_ ? rate_->GetLastQp() : 0;
            info->spare = 0;
            return 0;
        }
        // Pictures coded with a weighted-prediction PPS report 0 static macroblocks, whatever
        // static_mbs_ holds.
        case id_::kStaticMbs:
            if (in == nullptr) return kCoreCtrlStaticNull;
            *static_cast<int*>(in) = frame_pps_ && frame_pps_->weighted_pred_flag ? 0 : static_mbs_;
            return 0;
        case id_::kSliceCount:
            if (in == nullptr) return kCoreCtrlSlicesNull;
            *static_cast<uint8_t*>(in) = static_cast<uint8_t>(slice_count_);
            return 0;
        case id_::kFrameDropped:
            if (in == nullptr) return kCoreCtrlDroppedNull;
            *static_cast<int*>(in) = collector_ ? collector_->words[4] != 0 : 0;
            return 0;
        default:
            // An unknown id is ignored and reported as success, so a caller cannot use the result
            // to find out whether a control exists.
            return 0;
    }
}

}  // namespace ns_avc
