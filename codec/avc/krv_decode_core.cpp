/*
 * Decodes the NAL units of an access unit into a picture. DecodeNals first parses parameter sets
 * and SEI, then slice headers; StartPicture checks that the slices belong together and sets up the
 * sequence and target, DecodeSlices runs them on one thread or a pool, and FinishPicture filters,
 * marks references and hands the picture out. The slice count, the map of first macroblocks and
 * the count of macroblocks still missing carry state between these steps, and across calls when
 * slices arrive singly. SetDecodeParam must come before the first picture. The screen-content core
 * overrides single steps of the same path.
 */
#include "codec/avc/krv_decode_core.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace err = krv_core_error;
namespace ctl = krv_core_control;
using ns_util::krv_failed;

namespace {

// One past the highest sequence parameter set id of H.264 (31), so it matches no stream's set. As
// active_sps_id_ it makes StartPicture refuse pictures until a sequence is activated again.
constexpr int kNoSps = 32;
constexpr int kMaxPpsIds = 256;
constexpr int kOwnPoolBuffers = 17;
constexpr int kTagMbArrays = 240;
constexpr int kRefRecordListCount = 2;  // the list-0 count's offset in the reference record

// Null-argument codes of the controls.
constexpr krv_result kNullFrameTag = 0xfbc8ffc0;
constexpr krv_result kNullWaitForIdr = 0xfbb6ffc0;
constexpr krv_result kNullParseControl = 0xfba9ffc0;
constexpr krv_result kNullErrorHelper = 0xfb9dffc0;
constexpr krv_result kNullStatistics = 0xfb94ffc0;
constexpr krv_result kNullStoreMode = 0xfb85ffc0;
constexpr krv_result kNullLastNal = 0xfb68ffc0;
constexpr krv_result kNullMemory = 0xfb5bffc0;
constexpr krv_result kNullSummary = 0xfb4dffc0;
constexpr krv_result kNullReference = 0xfb21ffc0;
constexpr krv_result kNoReference = 0xfb1bfff8;
constexpr krv_result kNullStatsRecord = 0xfb14ffc0;
constexpr krv_result kNoCollector = 0xfb0efff8;
constexpr krv_result kNullStream = 0xfafaffc0;
constexpr krv_result kNoNalManager = 0xfaf6fff5;
constexpr krv_result kNoSliceEntry = 0xfaf4fff5;
constexpr krv_result kNoRoiParser = 0xfae9fff5;
constexpr krv_result kNullStoreRecord = 0xfb07ffc0;
constexpr krv_result kNoStore = 0xfb01fff8;
constexpr krv_result kNullMbQp = 0xfadfffc0;
constexpr krv_result kNullBitsInfo = 0xfad5ffc0;

// Controls of the statistics switch and the transcoder's store.
constexpr uint32_t kStatisticsSwitch = 0x800005;
constexpr uint32_t kStatisticsRecord = 0x810005;
constexpr uint32_t kBitsInfo = 0x70000022;
constexpr uint32_t kSpsSize = 0x70000023;

bool is_slice(int type) {
    return type == 1 || type == 5;
}

// Types that leave the last recorded NAL type as it was.
bool unrecorded(int type) {
    // StartPicture takes the last recorded type as the picture's own, so SEI, delimiters, end
    // marks, filler and prefix units must not hide it: units 7, 8, 5, 12 leave 5, and the picture
    // counts as IDR.
    return type == 6 || type == 9 || type == 10 || type == 11 || type == 12 || type == 14;
}

template <typename T>
void set_element(T*& element, uint8_t* block) {
    element = reinterpret_cast<T*>(block);
}

}  // namespace

// The low four bits of kind choose the content and the rest the mode: 0x21 gives content 1 and
// mode 2. Without a thread wrapper from the caller the core makes its own, and only that one is
// reset at the end.
krvCDecodeCore::krvCDecodeCore(int kind, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags)
    : kind_(kind), content_(kind & 0xF), mode_(kind >> 4), cpu_flags_(cpu_flags), threads_(threads) {
    if (threads_ == nullptr) {
        own_threads_ = std::make_unique<ns_util::krvCThreadMgrWrapper>();
        threads_ = own_threads_.get();
    }
}

krvCDecodeCore::~krvCDecodeCore() {
    // The parts are tested because a failed Init leaves them empty. The reference list goes before
    // the picture buffer it was built on, and the macroblock arrays go last, as the jobs' slice
    // data point at them.
    if (reflist_ && reflist_->initialised) reflist_->Uninit();
    if (dpb_) dpb_->Uninit();
    if (deblock_) deblock_->Free();
    if (collector_) collector_->FreeBuffers();
    jobs_.clear();  // before the filter and the store they point at
    Uninit();
    first_mbs_.clear();
    if (own_threads_) own_threads_->Reset();
    FreeMbBuffers();
}

// ---- life cycle

krv_result krvCDecodeCore::Init() {
    Uninit();
    const krv_result rc = InitSteps();
    if (rc != 0) {
        Uninit();
        return krv_failed(rc) ? rc : err::kInitFailed;
    }
    return 0;
}

// Later parts are built on earlier ones: the allocator takes the buffer callback, the picture
// buffer takes the allocator, and the reference list takes the picture buffer. Parse-only mode
// puts the fake pool behind the allocator; the other modes cap the allocator's own buffers
// instead. A failure returns at once and leaves the clean-up to Init.
krv_result krvCDecodeCore::InitSteps() {
    uint32_t rc = 0;
    collector_ = krvCDecCollector::Create(reinterpret_cast<uintptr_t>(this), &rc);
    if (!collector_) return rc;
    ns_util::krvIBufferCallBack* callback = nullptr;
    if (mode_ == kCoreModeParseOnly) {
        fake_pool_ = ns_util::krv_make_unique<krvCFakePool>();
        if (!fake_pool_) return err::kInitFailed;
        callback = fake_pool_.get();
    }
    allocator_ = ns_util::krvCAllocator::Create(callback);
    if (!allocator_) return err::kInitFailed;
    if (callback == nullptr) allocator_->SetMaxBufferNum(kOwnPoolBuffers);
    dpb_ = ns_util::krv_make_unique<krvCDpbMgr>(allocator_.get());
    if (!dpb_) return err::kInitFailed;
    if (content_ == kCoreScreenContent)
        reflist_ = ns_util::krv_make_unique<krvCScDecReflist>(dpb_.get());
    else
        reflist_ = ns_util::krv_make_unique<krvCDecReflist>(dpb_.get());
    if (!reflist_) return err::kNoReflist;
    krv_result code = 0;
    nal_manager_ = krvCNalManager::Create(this, &code);
    if (!nal_manager_) return code;
    deblock_.reset(krvCDeblock::Create(reinterpret_cast<uintptr_t>(this), cpu_flags_, threads_));
    if (!deblock_) return err::kInitFailed;
    trc_.reset(krvCTrcVidHelper::Create(reinterpret_cast<uintptr_t>(this), 0, &rc));
    if (!trc_) return rc;
    if (!(assist_ = krvCVideoAssistInfoSEIParser::Create(&code))) return code;
    if (!(bits_info_ = krvCBitsInfoSEIParser::Create(&code))) return code;
    if (!(roi_ = krvCPicRoiInfoSEIParser::Create(&code))) return code;
    sps_size_ = CSpsSizeParser::Create(&code);  // the size query answers without it
    return 0;
}

// Users go before what they use: reference list, picture buffer, allocator, then the fake pool the
// allocator calls. The members may be empty, so this also serves a half-built core.
krv_result krvCDecodeCore::Uninit() {
    collector_.reset();
    reflist_.reset();
    dpb_.reset();
    allocator_.reset();
    fake_pool_.reset();
    nal_manager_.reset();
    deblock_.reset();
    trc_.reset();
    assist_.reset();
    bits_info_.reset();
    roi_.reset();
    sps_size_.reset();
    if (own_threads_) own_threads_->Reset();
    return 0;
}

krv_result krvCDecodeCore::EbspToRbsp(uint8_t* dst, const uint8_t* src, int32_t* out_length, int32_t src_length,
                                      int mode) {
    return krvEbspToRbsp(dst, src, out_length, src_length, mode);
}

// Keeps the pointer, not a copy: the caller's record must outlive its use here, and a change to it
// is seen at the next read. DecidePipelining writes perPicture back into it.
krv_result krvCDecodeCore::SetDecodeParam(krvDecodeParams* params) {
    params_ = params;
    return 0;
}

// ---- one access unit

krv_result krvCDecodeCore::DecodeNals(const krvNalSlot* items, int count, krvCYuvPicture** out) {
    krv_result rc = 0;
    // The first pass takes in every parameter set before the second reads a slice header, which
    // depends on them. The second pass relies on the unit header the first one filled. A nonzero
    // result from either drops the whole picture, not just the unit.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < count; ++i) {
            rc = pass == 0 ? ParseNal(items[i]) : CollectSlice(items[i]);
            if (rc != 0) {
                ResetPicture();
                return rc;
            }
        }
    }
    // An access unit of parameter sets or SEI alone is no error: it returns 0 and leaves *out as
    // the caller set it. The sets then count as pending until a slice unit clears the flag.
    if (slice_count_ == 0) return rc;
    // Each slice unit clears the flag, so it is set here only when a parameter set followed the
    // last slice. The first pass may by then have replaced a set the slices were coded with.
    if (params_pending_) {
        ResetPicture();
        return err::kParameterSetsAfterSlices;
    }
    rc = StartPicture();
    if (rc == 0 && viewer_) {
        rc = viewer_->OnInfo(0, 0, 0);
        if (rc == 0) rc = viewer_->OnInfo(1, 0, 0);
    }
    if (rc == 0) rc = DecodeSlices();
    if (rc != 0) {
        ResetPicture();
        return rc;
    }
    GatherSliceResults();
    // With single-slice input an unfinished picture is normal: the call returns without output and
    // keeps the slice count, map and remaining count for the next call. With 3600 macroblocks and
    // 1200 decoded, 2400 stay open. With whole access units the same state means a gap in the
    // picture.
    if (remaining_ > 0) {
        if (params_ && params_->singleNal == 1) return viewer_ ? viewer_->OnInfo(3, 0, 0) : 0;
        ResetPicture();
        return err::kPictureIncomplete;
    }
    const bool per_slice = mode_ == kCoreModeParseOnly && (parse_control_ == 1 || parse_control_ == 2);
    // Adding half the divisor rounds to nearest: a sum of 2650 over 100 gives (50 + 2650) / 100 =
    // 27. Parse-only controls 1 and 2 divide by slices, as GatherSliceResults then counts no
    // macroblocks.
    const uint32_t n = per_slice ? static_cast<uint32_t>(slice_count_) : static_cast<uint32_t>(mb_count_);
    average_qp_ = n == 0 ? 0 : static_cast<int>(std::min<uint32_t>((n / 2 + qp_sum_) / n, 51));
    rc = FinishPicture(out);
    if (rc != 0) {
        ResetPicture();
        return rc;
    }
    EndAccessUnit();
    return viewer_ ? viewer_->OnInfo(3, 0, 0) : rc;
}

void krvCDecodeCore::EndAccessUnit() {
    params_pending_ = 0;
    dispatched_ = 0;
    slice_count_ = 0;
    readers_.clear();
    first_mbs_.clear();
}

bool krvCDecodeCore::ReadPastEnd(const krvNalSlot& item) const {
    return item.reader->BitsLeft() < 0;
}

krv_result krvCDecodeCore::ParseNalHeader(const krvNalSlot& item) {
    item.header->mode = params_ ? params_->rbspMode : krvCNalHdrParser::kStrict;
    if (item.header->mode != krvCNalHdrParser::kLenient) item.header->mode = krvCNalHdrParser::kStrict;
    return item.header->Process(item.reader);
}

krv_result krvCDecodeCore::ParseNal(const krvNalSlot& item) {
    if (const krv_result rc = ParseNalHeader(item); rc != 0) return rc;
    const int type = item.header->nal_unit_type;
    krv_result rc = 0;
    switch (type) {
    case 1:
    case 5:
        params_pending_ = 0;
        break;
    case 6:
        rc = ParseSei(item);
        break;
    case 7:
        params_pending_ = 1;
        rc = ParseSps(item);
        break;
    case 8:
        params_pending_ = 1;
        rc = ParsePps(item);
        break;
    default:
        break;
    }
    if (!unrecorded(type)) {
        last_type_ = type;
        last_ref_idc_ = item.header->nal_ref_idc;
    }
    return ReadPastEnd(item) ? err::kReadPastNal : rc;
}

krv_result krvCDecodeCore::CollectSlice(const krvNalSlot& item) {
    krv_result rc = 0;
    const int type = item.header->nal_unit_type;
    if (is_slice(type)) {
        // While waiting, a type 1 slice fails the access unit and an IDR slice ends the wait, so
        // decoding resumes at a picture that needs no references.
        if (wait_idr_) {
            if (type == 1) return err::kWaitingForIdr;
            wait_idr_ = 0;
        }
        // Pushed before the header is parsed, so that readers_[i] belongs to header record i. If
        // parsing then fails, DecodeNals resets the picture and clears the list again.
        readers_.push_back(item.reader);
        rc = ParseSliceHeader(item);
    }
    return ReadPastEnd(item) ? err::kCollectPastNal : rc;
}

krv_result krvCDecodeCore::ParseSps(const krvNalSlot& item) {
    if (const krv_result rc = nal_manager_->ParseNal(item.reader, *item.header, 0); krv_failed(rc)) return rc;
    // A resent but identical set leaves the sequence active. Changed contents drop it, so a
    // picture that does not activate a sequence is refused rather than decoded with the new
    // values.
    if (nal_manager_->replaced_sps_id == active_sps_id_ && nal_manager_->sps_changed) active_sps_id_ = kNoSps;
    pps_ids_.clear();
    return 0;
}

krv_result krvCDecodeCore::ParsePps(const krvNalSlot& item) {
    if (const krv_result rc = nal_manager_->ParseNal(item.reader, *item.header, 0); krv_failed(rc)) return rc;
    const int id = nal_manager_->last_pps_id;
    // Ids are kept once each in order of arrival, because kFrameInfo reports a PPS by its
    // position: ids 3, 0, 3 give the list 3, 0, and PPS 0 stands at position 1. Each new SPS
    // restarts the list.
    if (std::find(pps_ids_.begin(), pps_ids_.end(), id) != pps_ids_.end()) return 0;
    if (static_cast<int>(pps_ids_.size()) >= kMaxPpsIds) return err::kTooManyPps;
    pps_ids_.push_back(id);
    return 0;
}

krv_result krvCDecodeCore::ParseSei(const krvNalSlot& item) {
    return krvParseCodecSei(item.reader, roi_.get(), assist_.get());
}

krv_result krvCDecodeCore::ParseSliceHeader(const krvNalSlot& item) {
    // The count before the increment is the new record's index, so slice i, its reader and its
    // header record share one number. A failed parse leaves the count unchanged.
    const krv_result rc = nal_manager_->ParseNal(item.reader, *item.header, slice_count_);
    if (krv_failed(rc)) return rc;
    ++slice_count_;
    return 0;
}

// ---- a picture

krv_result krvCDecodeCore::StartPicture() {
    const krvCSliceHdrParser* first = nal_manager_->GetRecordPayload(0);
    if (first == nullptr) return err::kMapNoEntry;
    // Slices of one picture must agree with the first. nal_ref_idc is compared only for being
    // zero, so 1 and 3 may mix but 0 and 2 may not; idr_pic_id counts only when both are IDR,
    // which the earlier test has settled.
    for (int i = 1; i < slice_count_; ++i) {
        const krvCSliceHdrParser* s = nal_manager_->GetRecordPayload(i);
        if (s == nullptr) return err::kMapNoEntry;
        const krvDecRefPicMarking& a = first->dec_ref_pic_marking;
        const krvDecRefPicMarking& b = s->dec_ref_pic_marking;
        if ((first->nal_ref_idc == 0) != (s->nal_ref_idc == 0)) return err::kDiffRefIdc;
        if ((first->nal_unit_type == 5) != (s->nal_unit_type == 5)) return err::kDiffIdr;
        if (first->frame_num != s->frame_num) return err::kDiffFrameNum;
        if (first->pic_parameter_set_id != s->pic_parameter_set_id) return err::kDiffPps;
        if (first->nal_unit_type == 5 && first->idr_pic_id != s->idr_pic_id) return err::kDiffIdrPicId;
        if (a.no_output_of_prior_pics_flag != b.no_output_of_prior_pics_flag) return err::kDiffNoOutput;
        if (a.long_term_reference_flag != b.long_term_reference_flag) return err::kDiffLongTerm;
        if (a.adaptive_ref_pic_marking_mode_flag != b.adaptive_ref_pic_marking_mode_flag) return err::kDiffAdaptive;
    }
    const bool slice_input = params_ && params_->singleNal == 1;
    // With whole access units the map is filled up front, so that each slice's end is known as the
    // next one's start. With single slices the later ones are unknown, and PrepareSlice enters
    // them one at a time.
    if (!slice_input) {
        if (remaining_ > 0) return err::kMapPictureBusy;
        if (!first_mbs_.empty()) return err::kMapNotEmpty;
        for (int i = 0; i < slice_count_; ++i) {
            const krvCSliceHdrParser* s = nal_manager_->GetRecordPayload(i);
            if (s == nullptr) return err::kMapNoEntry;
            if (!first_mbs_.emplace(s->first_mb_in_slice, i).second) return err::kFirstMbTwice;
        }
        if (first_mbs_.begin()->first != 0) return err::kFirstMbMissing;
    }
    const bool in_progress = remaining_ > 0;
    idr_ = last_type_ == 5;
    const bool activates = !in_progress && ActivatesSequence(*first);
    const krvCSpsNal& sps = *first->Sps();
    const bool changed = sps.max_num_ref_frames != max_refs_ || sps.pic_height_in_map_units_minus1 + 1 != height_mbs_ ||
                         sps.pic_width_in_mbs_minus1 + 1 != width_mbs_;
    // Sizes and buffers may change only where a sequence is activated. Any other picture must
    // match the active size, reference count and SPS id, or its references would not fit it.
    if (activates) {
        if (const krv_result rc = ActivateSequence(changed); rc != 0) return rc;
    } else if (max_refs_ < 0) {
        return err::kSpsNotActive;  // no sequence to continue
    } else if (changed) {
        return err::kSizeChanged;
    } else if (sps.seq_parameter_set_id != active_sps_id_) {
        return err::kSpsNotActive;
    }
    if (!in_progress) {
        if (const krv_result rc = NewPicture(); rc != 0) return rc;
    }
    for (auto& job : jobs_) {
        job->busy = 0;
        job->slice_index = 0;
        job->results = {};
    }
    if (in_progress) return 0;
    if (store_picture_) {
        krvTrcPictureRecord& r = *store_picture_;
        r.slice_type = static_cast<uint8_t>(first->SliceTypeMod5());
        r.mb_width = static_cast<uint16_t>(width_mbs_);
        r.mb_height = static_cast<uint16_t>(height_mbs_);
        r.slice_count = 0;
        if (r.ref) r.ref->is_reference = first->nal_ref_idc > 0;
    }
    if (collector_->enabled) {
        krvDecStats& s = collector_->stats;
        s.frame_num = static_cast<uint16_t>(first->frame_num);
        s.slice_type = static_cast<uint8_t>(first->SliceTypeMod5());
        s.picture_bytes = 0;
        s.decoded_mbs = static_cast<uint32_t>(mb_count_);
        if (s.reference_record) {
            s.reference_record[0] = first->nal_ref_idc > 0;
            s.reference_record[1] = 0;
        }
    }
    return 0;
}

bool krvCDecodeCore::ActivatesSequence(const krvCSliceHdrParser&) const {
    return idr_ != 0;
}

krv_result krvCDecodeCore::ActivateSequence(bool changed) {
    const krvCSpsNal& sps = *nal_manager_->GetFirstRecord();
    active_sps_id_ = sps.seq_parameter_set_id;
    // The SPS stores the limit as a base-2 logarithm less 4: 0 gives 16 and 4 gives 256. Frame
    // numbers wrap at this limit.
    max_frame_num_ = 1 << (sps.GetLog2MaxFrameNum() + 4);
    gaps_allowed_ = sps.GetGapsInFrameNumAllowed();
    reflist_->MaxFrameNum = max_frame_num_;
    reflist_->gaps_allowed = gaps_allowed_;
    krvFrameSize coded{};
    krvCropRect crop{};
    sps.GetFrameSize(&coded, &crop);
    region_ = {0, 0, coded.width, coded.height};
    if (sps.cropping.frame_cropping_flag) region_ = {crop.x, crop.y, crop.width, crop.height};
    // With size and reference count unchanged the picture buffers stay, and only the visible
    // region is updated. Otherwise everything sized by the picture is set up again.
    if (changed) return Reinitialise(sps);
    if (const krv_result rc = dpb_->SetRegion(region_); rc != 0) return err::kNoRegionPicture;
    return 0;
}

void krvCDecodeCore::ReleaseSequence() {
    if (reflist_->initialised) reflist_->Uninit();
    dpb_->Uninit();
    deblock_->Free();
    collector_->FreeBuffers();
    // -1 marks that no sequence is active: StartPicture then refuses a picture that does not
    // activate one. The jobs stay, to be bound again by the next Reinitialise.
    max_refs_ = -1;
    width_mbs_ = height_mbs_ = mb_count_ = 0;
}

krv_result krvCDecodeCore::Reinitialise(const krvCSpsNal& sps) {
    const bool refs_changed = sps.max_num_ref_frames != max_refs_;
    ReleaseSequence();
    if (refs_changed && fake_pool_ == nullptr) allocator_->SetBufferNumPerAlloc(sps.max_num_ref_frames + 1);
    const int width = 16 * (sps.pic_width_in_mbs_minus1 + 1);
    const int height = 16 * (sps.pic_height_in_map_units_minus1 + 1);
    // Running the steps in a lambda brings a failure at any of them to one release path. max_refs_
    // and width_mbs_ are set only after success, so a half-built sequence is not taken for an
    // active one.
    const krv_result rc = [&]() -> krv_result {
        // One picture more than the references, for the one being decoded.
        if (krv_result r = dpb_->Init(width, height, region_, sps.max_num_ref_frames + 1); r != 0) return r;
        if (krv_result r = reflist_->Init(sps.max_num_ref_frames); r != 0) return r;
        reflist_->MaxFrameNum = max_frame_num_;
        reflist_->gaps_allowed = gaps_allowed_;
        const int mbs = (sps.pic_width_in_mbs_minus1 + 1) * (sps.pic_height_in_map_units_minus1 + 1);
        // Set before AllocMbBuffers, which sizes the deferred store by it.
        height_mbs_ = sps.pic_height_in_map_units_minus1 + 1;
        if (krv_result r = AllocMbBuffers(mbs); r != 0) return r;
        store_picture_ = nullptr;
        if (trc_ && trc_->mode_ == 1 && trc_->dec_) {
            krvTrcPictureRecord* record = trc_->dec_->picture;
            if (record == nullptr) return kTrcDecReserveNoRecord;
            std::memcpy(record->region, &region_, sizeof record->region);
            if (krv_result r = trc_->Reserve(mbs); r != 0) return r;
            store_picture_ = record;
        }
        // Pictures are numbered in decode order for the store's tags.
        reflist_->numbering = store_picture_ ? 1 : 0;
        const int requested = params_ ? params_->tuning : 0;
        thread_count_ = threads_->CalcThreadNum(requested, params_ ? params_->refWidth : 0,
                                                params_ ? params_->refHeight : 0, width, height);
        if (thread_count_ < 1) thread_count_ = 1;
        krv_result made = 0;
        if (threads_->CreateThreadMgr(thread_count_, &made) == nullptr) return made;
        if (mode_ != kCoreModeParseOnly) {
            if (krv_result r = deblock_->Alloc(mbs); r != 0) return r;
            deblock_->Deferred = 1;
            deblock_->SetMode(1);
        }
        // With several threads there is one job more than threads, so a slice can be prepared
        // while each thread is busy: 4 threads get 5 jobs, 1 thread gets 1. PrepareSliceWorkers
        // adds at most one job per call, so the loop asks for 1, 2, 3 and so on, and reuses jobs
        // of an earlier sequence.
        const int workers = thread_count_ + (thread_count_ > 1 ? 1 : 0);
        for (int k = 1; k <= workers; ++k) {
            if (krv_result r = PrepareSliceWorkers(k); r != 0) return r;
            krvCDecSliceData* data = jobs_[static_cast<size_t>(k - 1)]->data.get();
            if (arrays_.slice_num == nullptr) return err::kNoArrays;
            // The slice data point at the members, not at the buffers, so arrays reallocated later
            // are seen without binding again.
            data->arrays = &arrays_;
            data->store = &store_;
            if (krv_result r = data->SetPictureSize(&sps, pipelining_allowed_); r != 0) return r;
        }
        return 0;
    }();
    if (rc != 0) {
        ReleaseSequence();
        return krv_failed(rc) ? rc : err::kSequenceFailed;
    }
    max_refs_ = sps.max_num_ref_frames;
    width_mbs_ = sps.pic_width_in_mbs_minus1 + 1;
    mb_count_ = width_mbs_ * height_mbs_;
    if (const uint32_t r = collector_->Alloc(mb_count_); r != 0) return r;
    for (auto& job : jobs_)
        job->data->SetCoreStats(&collector_->stats, &collector_->enabled);
    return 0;
}

krv_result krvCDecodeCore::NewPicture() {
    const krvCSliceHdrParser& first = *nal_manager_->GetRecordPayload(0);
    frame_num_ = first.frame_num;
    if (idr_) {
        picture_kind_ = 2;
        idr_pic_id_ = first.idr_pic_id;
    } else {
        picture_kind_ = first.SliceTypeMod5() == krvCSliceNalHeader::kSliceI ? 3 : 0;
    }
    krvCYuvPicture* p = nullptr;
    if (const krv_result rc = reflist_->GetNewPicture(&p); rc != 0) return rc;
    if (p == nullptr) return err::kNoPicture;
    // Recorded before the checks that follow, so that ResetPicture can give the buffer back if one
    // of them fails.
    picture_ = p;
    finished_ = false;
    p->level = static_cast<uint8_t>(level_);
    if (mode_ == kCoreModeParseOnly) p->tag = tag_;
    p->sps_id = active_sps_id_;
    p->FrameNum = p->PicNum = frame_num_;
    p->kind = picture_kind_;
    // Without permitted gaps the number must equal the previous reference's or follow it modulo
    // the limit: with a limit of 16 and a previous 15, 15 and 0 pass and 1 is refused. With
    // permitted gaps the missing frames are filled in. An IDR picture starts a new count and is
    // not checked.
    if (!idr_) {
        if (gaps_allowed_) {
            if (const krv_result rc = reflist_->FillFrameNumGap(mode_ == kCoreModeParseOnly, frame_num_); krv_failed(rc))
                return rc;
        } else if (frame_num_ != reflist_->PrevRefFrameNum &&
                   frame_num_ != (reflist_->PrevRefFrameNum + 1) % max_frame_num_) {
            return err::kFrameNumGap;
        }
    }
    remaining_ = mb_count_;
    qp_sum_ = 0;
    std::memset(arrays_.slice_num, 0, sizeof(int32_t) * static_cast<size_t>(mb_count_));
    std::memset(arrays_.total_coeff, 0, 24 * static_cast<size_t>(mb_count_));
    roi_->EndFrame();
    // Comes before the job loop, which copies the perPicture it decides into each job's mode.
    if (const krv_result rc = DecidePipelining(); rc != 0) return rc;
    if (params_ == nullptr) return err::kNoSettings;
    for (auto& job : jobs_) {
        krvCDecSliceData* data = job->data.get();
        data->mode = static_cast<krv_slice_mode>(params_->perPicture);
        if (data->mode == krv_slice_mode::pipelined && data->store == nullptr) return err::kNoDeferredStore;
        if (const krv_result rc = data->SetPps(first.Pps()); rc != 0) return rc;
        if (const krv_result rc = data->SetTargetPicture(p); rc != 0) return rc;
        data->SetTranscoderRecords(store_picture_ ? trc_->dec_ : nullptr);
        data->parse_control = parse_control_;
    }
    if (mode_ != kCoreModeParseOnly) deblock_->SetGeometry(p->luma_stride(), p->chroma_stride(), width_mbs_);
    return 0;
}

// With slices at 0, 1200 and 2400 in 3600 macroblocks, the one at 1200 ends at 2400 and the last
// at 3600. Ends are exclusive.
krv_result krvCDecodeCore::SliceEnd(int first_mb, int* end) const {
    auto at = first_mbs_.find(first_mb);
    if (at == first_mbs_.end()) return err::kSliceNotInMap;
    ++at;
    *end = at == first_mbs_.end() ? mb_count_ : at->first;
    return 0;
}

// Chooses the pipelined mode for a picture of one slice that covers whole rows. At 1280x720 the
// slice runs from 0 to 3600 in rows of 80: both divide evenly and 45 rows exceed 2, so with
// threadMode set and 4 to 8 active threads perPicture becomes 1.
krv_result krvCDecodeCore::DecidePipelining() {
    if (params_ == nullptr) return err::kNoSettings;
    pipelining_allowed_ = params_->threadMode;
    if (pipelining_allowed_ && (store_capacity_ < mb_count_ || store_rows_ < height_mbs_)) {
        if (store_.Alloc(mb_count_, height_mbs_) != 0) return err::kStoreNoMemory;
        store_capacity_ = mb_count_;
        store_rows_ = height_mbs_;
    }
    params_->perPicture = 0;
    const int active = threads_->ActiveThreadNum();
    const int64_t area = int64_t{16 * width_mbs_} * (16 * height_mbs_);
    // Screen-content macroblocks are rebuilt as they are parsed (text, intra copies from
    // this picture): only the serial decoder knows them.
    const bool candidate = pipelining_allowed_ && mode_ != kCoreModeParseOnly && content_ != kCoreScreenContent &&
                           deblock_->Allocated &&
                           slice_count_ == 1 && active >= 4 && active <= 8 &&
                           !(16 * width_mbs_ == 640 && 16 * height_mbs_ == 368) && area >= 640 * 368;
    if (candidate) {
        const krvCSliceHdrParser& s = *nal_manager_->GetRecordPayload(0);
        int end = mb_count_;
        // With single slices the map has no entry for this slice yet, so its end is taken as the
        // picture's end.
        if (params_->singleNal != 1) {
            if (const krv_result rc = SliceEnd(s.first_mb_in_slice, &end); rc != 0) return rc;
        }
        const int first = s.first_mb_in_slice;
        if (first % width_mbs_ == 0 && end % width_mbs_ == 0 && (end - first) / width_mbs_ > 2)
            params_->perPicture = 1;
    }
    if (mode_ != kCoreModeParseOnly) {
        deblock_->Deferred = params_->perPicture ? 0 : 1;
        deblock_->SetMode(1);
        if (params_->perPicture) store_.ClearFlags();
    }
    return 0;
}

// Runs on the calling thread, slice after slice, and changes the shared reference list, map and
// records as it goes. On success it leaves the job it claimed busy, and DecodeSlices finds that
// job again by its slice index.
krv_result krvCDecodeCore::PrepareSlice(int index) {
    const krvCSliceHdrParser* h = nal_manager_->GetRecordPayload(index);
    if (h == nullptr) return err::kMapNoEntry;
    const int first = h->first_mb_in_slice;
    int end = mb_count_;
    if (params_ && params_->singleNal == 1) {
        if (!first_mbs_.emplace(first, index).second) return err::kSliceInMapTwice;
    }
    if (const krv_result rc = SliceEnd(first, &end); rc != 0) return rc;
    slice_job* job = nullptr;
    for (auto& j : jobs_)
        if (!j->busy) {
            job = j.get();
            break;
        }
    if (job == nullptr) return err::kNoFreeJob;
    // Claimed from here on: every early return below must clear the flag, or the job is lost until
    // the next StartPicture.
    job->busy = 1;
    job->slice_index = index;
    job->reader = readers_[static_cast<size_t>(index)];
    job->header = h;
    job->data->first_mb = first;
    job->data->end_mb = end;
    job->data->header = h;
    // Hands the job to BuildRefLists, which takes no arguments; cleared at once so that no later
    // call works on a stale job.
    preparing_ = job;
    const krv_result listed = BuildRefLists();
    preparing_ = nullptr;
    if (listed != 0) {
        job->busy = 0;
        return listed;
    }
    if (viewer_) {
        if (const krv_result rc = viewer_->OnInfo(2, 0, index); rc != 0) {
            job->busy = 0;
            return rc;
        }
    }
    if (mode_ != kCoreModeParseOnly) {
        // With single slices end can be the picture's end, so the flags reach beyond this slice;
        // the next slice overwrites them from its own start on. Offsets of -6 to 6 become 0 to 24,
        // so none is negative.
        const int count = std::min(end, deblock_->MbCount) - first;
        if (count > 0)
            deblock_->FillMbFlags(h->disable_deblocking_filter_idc, 2 * h->slice_alpha_c0_offset_div2 + 12,
                                  2 * h->slice_beta_offset_div2 + 12, first, count);
    }
    // first_qp is taken from the first slice alone and wrapped into 0 to 51: a delta of 30 gives
    // 56, stored as 4, and a delta of -30 gives -4, stored as 48.
    if (store_picture_) {
        // The PPS's initial QP is not part of the record's QP.
        if (store_picture_->slice_count == 0)
            store_picture_->first_qp = static_cast<uint8_t>(((26 + h->slice_qp_delta) % 52 + 52) % 52);
        ++store_picture_->slice_count;
    }
    if (collector_->enabled) {
        krvCDecBitstream::Range range{};
        job->reader->GetRange(&range);
        collector_->stats.picture_bytes += static_cast<uint32_t>(range.length + 1);
    }
    return 0;
}

krv_result krvCDecodeCore::BuildRefLists() {
    if (!reflist_->initialised) return err::kReflistNotReady;
    const krvCSliceHdrParser* h = preparing_ ? preparing_->header : nullptr;
    reflist_->conformance_mode = params_ ? params_->rbspMode : 1;
    if (h == nullptr || h->SliceTypeMod5() == krvCSliceNalHeader::kSliceI) return 0;
    if (const krv_result rc = reflist_->InitRefPicList0(h->frame_num); krv_failed(rc)) return rc;
    const int active = h->num_ref_idx_l0_active_minus1 + 1;
    if (const krv_result rc = reflist_->ModifyRefPicList0(active, &h->ref_list_modification); krv_failed(rc))
        return rc;
    const krvCYuvPicture* entry = reflist_->list0[0];
    if (entry == nullptr) return err::kNoListEntry;
    if (entry->sps_id != active_sps_id_) return err::kListEntryOtherSps;
    // The loop filter compares pictures by their buffer slot, as one picture may stand at
    // two list indices.
    int8_t slots[16] = {};
    const int listed = std::min(active, 16);
    for (int i = 0; i < listed; ++i)
        for (int k = 0; k < dpb_->count(); ++k)
            if (dpb_->picture(k) == reflist_->list0[i]) slots[i] = static_cast<int8_t>(k);
    if (const krv_result rc = preparing_->data->SetRefList(reflist_->list0, slots, listed); rc != 0) return rc;
    if (store_picture_ && store_picture_->ref) store_picture_->ref->list0_tag = reflist_->reference_tag;
    if (collector_->enabled && collector_->stats.reference_record) {
        uint8_t* record = collector_->stats.reference_record;
        // In the record byte 2 holds the count and the frame numbers follow from byte 4, two bytes
        // each, so entry 3 lies at byte 10. StartPicture has filled bytes 0 and 1.
        record[kRefRecordListCount] = static_cast<uint8_t>(active);
        for (int i = 0; i < active && i < 16; ++i) {
            const uint16_t frame_num = reflist_->list0[i] ? static_cast<uint16_t>(reflist_->list0[i]->FrameNum) : 0;
            std::memcpy(record + 4 + 2 * i, &frame_num, 2);
        }
    }
    return 0;
}

// Handles the slices from dispatched_ up to slice_count_; with single-slice input those before it
// were dealt with by earlier calls. A lone slice runs on this thread, several run in turn or on
// the pool.
krv_result krvCDecodeCore::DecodeSlices() {
    if (parse_control_ == 2) {
        // Every slice is prepared (its list built and reported), none is read, so its job
        // is free again at once.
        for (int i = dispatched_; i < slice_count_; ++i) {
            if (const krv_result rc = PrepareSlice(i); rc != 0) return rc;
            for (auto& j : jobs_)
                if (j->busy && j->slice_index == i) j->busy = 0;
        }
        dispatched_ = slice_count_;
        return 0;
    }
    ns_util::krvCThreadMgr* pool = threads_->GetThreadMgr();
    const int left = slice_count_ - dispatched_;
    if (left == 1) {
        const int index = dispatched_;
        if (const krv_result rc = PrepareSlice(index); rc != 0) return rc;
        dispatched_ = slice_count_;
        for (auto& j : jobs_)
            if (j->busy && j->slice_index == index) return RunSliceJob(j.get());
        return err::kNoFreeJob;
    }
    // The pool takes slices only with more than one thread, outside the pipelined mode, and when
    // SerialSlices reports no need to keep their order.
    const bool parallel = !(params_ && params_->perPicture == 1) && thread_count_ > 1 && !SerialSlices();
    if (!parallel) {
        for (int i = dispatched_; i < slice_count_; ++i) {
            if (const krv_result rc = PrepareSlice(i); rc != 0) return rc;
            for (auto& j : jobs_)
                if (j->busy && j->slice_index == i) {
                    if (const krv_result rc = RunSliceJob(j.get()); rc != 0) return rc;
                    break;
                }
        }
        dispatched_ = slice_count_;
        return 0;
    }
    if (pool == nullptr) return err::kNoPool;
    // RunSliceJob records failures of slices run outside the pool too, so an old code may stand
    // here.
    job_failure_ = 0;
    krv_result failure = 0;
    for (int i = dispatched_; i < slice_count_ && failure == 0; ++i) {
        // A job frees itself when it ends: with every worker busy, wait for them first.
        bool free_job = false;
        for (auto& j : jobs_)
            free_job = free_job || !j->busy;
        if (!free_job) {
            // Waits for the whole pool rather than one job, and looks for failures at once so that
            // no more slices are started after one.
            pool->Wait(-1);
            if ((failure = pool->GetResult()) != 0 || (failure = job_failure_) != 0) break;
        }
        if ((failure = PrepareSlice(i)) != 0) break;
        for (auto& j : jobs_)
            if (j->busy && j->slice_index == i && j->reader == readers_[static_cast<size_t>(i)]) {
                failure = pool->Run(this, j.get());
                if (!krv_failed(failure)) failure = 0;
                break;
            }
    }
    // Waits even after a failure: running jobs still write to the picture that ResetPicture would
    // release.
    const krv_result waited = pool->Wait(-1);
    const krv_result result = pool->GetResult();
    if (failure == 0) failure = krv_failed(waited) ? waited : job_failure_ != 0 ? job_failure_.load() : result;
    if (failure != 0) {
        for (auto& j : jobs_)
            j->busy = 0;
        return failure;
    }
    dispatched_ = slice_count_;
    return 0;
}

krv_result krvCDecodeCore::Run(void* job) {
    return RunSliceJob(static_cast<slice_job*>(job));
}

// Runs on a pool thread or the caller's. Counts go to the job's own results, not to the picture's
// totals, so parallel slices do not collide; GatherSliceResults adds them up after the wait.
krv_result krvCDecodeCore::RunSliceJob(slice_job* job) {
    if (job == nullptr) return err::kNullJob;
    if (job->header == nullptr) {
        job->busy = 0;
        return err::kJobWithoutHeader;
    }
    krvCDecSliceData* data = job->data.get();
    data->slice_index = job->slice_index;
    data->header = job->header;
    const krv_result rc = data->DecodeSlice(job->reader);
    if (rc != 0) {
        // Kept here too: a worker may take another job before the pool is waited on.
        krv_result none = 0;
        // The exchange succeeds only while the field is 0, so the first failure stays and later
        // ones are ignored.
        job_failure_.compare_exchange_strong(none, rc);
    }
    if (rc == 0) {
        const krvDecStats& s = data->slice_stats();
        job->results.decoded += static_cast<int32_t>(s.decoded_mbs);
        job->results.static_mbs += static_cast<int32_t>(s.static_mbs);
        job->results.qp_sum += static_cast<int32_t>(s.qp_sum);
    }
    // Must be the last touch of the job, since the preparing thread may claim it at once.
    job->busy = 0;
    return rc;
}

// With parse-only control 1 or 2 the picture is taken as complete without counting macroblocks.
// Otherwise each job's count is taken off: jobs with 1200 and 2400 bring 3600 to 0. Those results
// are cleared once added, so single-slice input does not count them twice.
krv_result krvCDecodeCore::GatherSliceResults() {
    if (mode_ == kCoreModeParseOnly && parse_control_ == 1) {
        remaining_ = 0;
        for (auto& j : jobs_)
            if (j->results.decoded > 0) qp_sum_ += static_cast<uint32_t>(j->results.qp_sum);
        return 0;
    }
    if (mode_ == kCoreModeParseOnly && parse_control_ == 2) {
        remaining_ = 0;
        for (int i = 0; i < slice_count_; ++i)
            if (const krvCSliceHdrParser* h = nal_manager_->GetRecordPayload(i)) qp_sum_ += static_cast<uint32_t>(h->SliceQPY);
        return 0;
    }
    for (auto& j : jobs_) {
        if (j->results.decoded <= 0) continue;
        remaining_ -= j->results.decoded;
        qp_sum_ += static_cast<uint32_t>(j->results.qp_sum);
        j->results = {};
    }
    return 0;
}

krv_result krvCDecodeCore::FinishPicture(krvCYuvPicture** out) {
    const krvCSliceHdrParser& first = *nal_manager_->GetRecordPayload(0);
    krvCYuvPicture* p = picture_;
    if (mode_ != kCoreModeParseOnly && deblock_->Mode == 1) {
        if (idr_) validate_ranges_ = 1;
        for (auto at = first_mbs_.begin(); at != first_mbs_.end(); ++at) {
            auto next = std::next(at);
            const int end = next == first_mbs_.end() ? mb_count_ : next->first;
            const int length = end - at->first;
            if (validate_ranges_ && (length <= 0 || end > mb_count_ || end > deblock_->MbCount)) {
                validate_ranges_ = 0;
                return err::kSliceRangeInvalid;
            }
            // Covers each slice's first width_mbs_ macroblocks, whose upper neighbours lie in an
            // earlier slice that may not have been decoded when this one was. With a width of 80,
            // a slice at 1200 has 1200 to 1279 done here, before the filter runs over the whole
            // picture.
            deblock_->ComputeBoundaryStrength(arrays_, at->first, std::min(length, width_mbs_));
        }
        deblock_->FilterMbRows(p->y(), p->u(), p->v(), arrays_.qp, arrays_.qp_chroma, arrays_.mb_type, height_mbs_);
    }
    // Later pictures may point motion vectors beyond the edge, so references get their borders
    // extended, after the filter so that the copies hold final samples.
    if (first.nal_ref_idc > 0 && mode_ != kCoreModeParseOnly) p->ExtendBorders();
    // Marking may make this picture long-term, so the flag is read only after it. The records show
    // a long-term picture by adding 8 to the slice type: 2 becomes 10.
    const krv_result rc = reflist_->MarkReference(&first.dec_ref_pic_marking, first.nal_ref_idc > 0);
    if (collector_->enabled && p->long_term) collector_->stats.slice_type = static_cast<uint8_t>(collector_->stats.slice_type + 8);
    if (store_picture_) RecordReferences(*p);
    // Set even when marking fails, because the picture may already be in the reference lists;
    // ResetPicture then drops only the output hold.
    finished_ = true;
    *out = p;
    return rc;
}

// The store's picture record after marking: the picture's tag and the references as they
// stand now.
void krvCDecodeCore::RecordReferences(const krvCYuvPicture& p) {
    krvTrcPictureRecord& r = *store_picture_;
    if (p.long_term) r.slice_type = static_cast<uint8_t>(r.slice_type + 8);
    r.tag = p.tag;
    if (r.ref == nullptr) return;
    krvTrcRefRecord& refs = *r.ref;
    // Both lists are held to the records' 16 entries, and unused places are set to 0 so that
    // nothing of the previous picture stays.
    const int shorts = std::min(reflist_->short_count, 16), longs = std::min(reflist_->long_count, 16);
    refs.short_count = static_cast<uint8_t>(shorts);
    refs.long_count = static_cast<uint8_t>(longs);
    for (int i = 0; i < 16; ++i) {
        refs.short_tags[i] = i < shorts ? reflist_->short_list[i]->tag : 0;
        refs.long_tags[i] = i < longs ? reflist_->long_list[i]->tag : 0;
        refs.long_term_idx[i] = static_cast<uint8_t>(i < longs ? reflist_->long_list[i]->LongTermFrameIdx : 0);
    }
    refs.current_long_term_idx = static_cast<uint8_t>(p.long_term ? p.LongTermFrameIdx : 0);
}

// To be called when the picture from DecodeNals is no longer needed for output. Clearing picture_
// makes a second call release nothing.
krv_result krvCDecodeCore::ReleaseOutput() {
    if (picture_ != nullptr) {
        if (picture_->buffer() != nullptr) picture_->allocator()->ReleaseBuffer(picture_->buffer(), 1);
        reflist_->SelectNextTarget();
    }
    picture_ = nullptr;
    finished_ = false;
    return 0;
}

krv_result krvCDecodeCore::ResetPicture() {
    if (reflist_ && picture_ != nullptr) {
        // A finished picture is a reference by now: only its output hold goes.
        if (finished_)
            ReleaseOutput();
        else
            reflist_->ReleaseCurrent();
    }
    picture_ = nullptr;
    finished_ = false;
    EndAccessUnit();
    // Without this the next StartPicture would take the dropped picture for one still in progress.
    remaining_ = 0;
    return 0;
}

// ---- buffers and workers

krv_result krvCDecodeCore::PrepareSliceWorkers(int count) {
    // Adds one job at most, so callers must raise count step by step. A failure drops all jobs,
    // not just the new one.
    if (static_cast<int>(jobs_.size()) >= count) return 0;
    auto job = std::make_unique<slice_job>();
    uint32_t rc = 0;
    job->data.reset(krvCreateDecSliceData(reinterpret_cast<uintptr_t>(this), threads_, kind_, cpu_flags_,
                                          deblock_.get(), &rc));
    if (!job->data) {
        jobs_.clear();
        return krv_failed(rc) ? rc : err::kWorkerFailed;
    }
    jobs_.push_back(std::move(job));
    return 0;
}

krv_result krvCDecodeCore::AllocMbBuffers(int n) {
    pipelining_allowed_ = params_ ? params_->threadMode : 0;
    // Arrays only grow: a smaller picture reuses them. FreeMbBuffers also empties the deferred
    // store, so the test further down allocates that again where pipelining is allowed.
    if (capacity_ < n) {
        FreeMbBuffers();
        // Elements 0-14 but the encoder's 9, and the reference slot of each 8x8 block.
        uint8_t* blocks[16] = {};
        for (int i = 0; i < 16; ++i) {
            if (i == 9) continue;
            const size_t size = i < 15 ? kMbInfoElementSize[i] : 4;
            blocks[i] = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(size * static_cast<size_t>(n), 0, kTagMbArrays));
            if (blocks[i] == nullptr) {
                for (uint8_t* b : blocks)
                    ns_util::krv_aligned_free(b);
                return err::kArraysNoMemory;
            }
        }
        set_element(arrays_.slice_num, blocks[0]);
        set_element(arrays_.mb_type, blocks[1]);
        set_element(arrays_.intra_modes, blocks[2]);
        set_element(arrays_.intra_edge, blocks[3]);
        set_element(arrays_.qp, blocks[4]);
        set_element(arrays_.qp_chroma, blocks[5]);
        set_element(arrays_.mv, blocks[6]);
        set_element(arrays_.ref, blocks[7]);
        set_element(arrays_.total_coeff, blocks[8]);
        set_element(arrays_.cbp, blocks[10]);
        set_element(arrays_.cbf, blocks[11]);
        set_element(arrays_.mvd, blocks[12]);
        set_element(arrays_.chroma_pred_mode, blocks[13]);
        set_element(arrays_.i16_mode, blocks[14]);
        set_element(arrays_.ref_pic, blocks[15]);
        capacity_ = n;
    }
    if (pipelining_allowed_ && (store_capacity_ < n || store_rows_ < height_mbs_)) {
        if (store_.Alloc(n, height_mbs_) != 0) {
            FreeMbBuffers();
            return err::kStoreNoMemory;
        }
        store_capacity_ = n;
        store_rows_ = height_mbs_;
    }
    return 0;
}

// The list must match the members AllocMbBuffers sets: one missing here would leak, since arrays_
// is then cleared. The capacities go to 0 with them, so the next AllocMbBuffers allocates anew.
void krvCDecodeCore::FreeMbBuffers() {
    for (void* b : {static_cast<void*>(arrays_.slice_num), static_cast<void*>(arrays_.mb_type),
                    static_cast<void*>(arrays_.intra_modes), static_cast<void*>(arrays_.intra_edge),
                    static_cast<void*>(arrays_.qp), static_cast<void*>(arrays_.qp_chroma),
                    static_cast<void*>(arrays_.mv), static_cast<void*>(arrays_.ref),
                    static_cast<void*>(arrays_.total_coeff), static_cast<void*>(arrays_.cbp),
                    static_cast<void*>(arrays_.cbf), static_cast<void*>(arrays_.mvd),
                    static_cast<void*>(arrays_.chroma_pred_mode), static_cast<void*>(arrays_.i16_mode),
                    static_cast<void*>(arrays_.ref_pic)})
        ns_util::krv_aligned_free(b);
    arrays_ = {};
    capacity_ = 0;
    store_ = krvMbDeferredStore();
    store_capacity_ = 0;
    store_rows_ = 0;
}

// ---- controls

krv_result krvCDecodeCore::Control(uint32_t id, void* in, void* out) {
    // Some controls write their answer through in rather than out, so the pointer tested depends
    // on the id. Unknown ids change nothing and return 0. Pointers handed out are not copies;
    // later pictures may change what they show.
    switch (id) {
    case ctl::kSideRecord: {
        if (in == nullptr) return kNullFrameTag;
        const auto* tag = static_cast<const uint8_t*>(in);
        // Byte 3 is signed and limited to 0 to 4: 0xFF is -1 and gives 0, 7 gives 4. The tag joins
        // bytes 0 and 1, low byte first: 0x34, 0x12 give 0x1234.
        const auto level = static_cast<int8_t>(tag[3]);
        level_ = level < 0 ? 0 : level > 4 ? 4 : level;
        if (mode_ == kCoreModeParseOnly) tag_ = static_cast<uint16_t>(tag[0] | tag[1] << 8);
        return 0;
    }
    case ctl::kWaitForIdr: {
        if (in == nullptr) return kNullWaitForIdr;
        int32_t value = 0;
        std::memcpy(&value, in, sizeof value);
        wait_idr_ = value == 1;
        return ResetPicture();
    }
    case ctl::kNalSelector:
        if (in == nullptr) return kNullParseControl;
        parse_control_ = *static_cast<const uint8_t*>(in);
        return 0;
    case ctl::kErrorHelper:
        if (in == nullptr) return kNullErrorHelper;
        err_help_ = static_cast<ns_util::krvCErrHelp*>(in);
        return 0;
    case kStatisticsSwitch: {
        if (in == nullptr) return kNullStatistics;
        int32_t value = 0;
        std::memcpy(&value, in, sizeof value);
        if (collector_) collector_->SetEnabled(value);
        return 0;
    }
    case ctl::kTranscoderSetting: {
        if (in == nullptr) return kNullStoreMode;
        int32_t value = 0;
        std::memcpy(&value, in, sizeof value);
        return trc_ ? trc_->SetMode(value) : 0;
    }
    case ctl::kLastNal:
        if (in == nullptr) return kNullLastNal;
        static_cast<int32_t*>(in)[0] = last_type_;
        static_cast<int32_t*>(in)[1] = last_ref_idc_;
        return 0;
    case ctl::kPictureMemory:
        // With 1 reference and 3600 macroblocks the answer is 4 * 3600 * 768 / 2048 = 5400. The
        // product is taken in 64 bits before the division, and without an active sequence the
        // macroblock count of 0 makes it 0.
        if (in == nullptr) return kNullMemory;
        *static_cast<uint32_t*>(in) = static_cast<uint32_t>(
            uint64_t(static_cast<uint32_t>(max_refs_ < 0 ? 0 : max_refs_) + 3) * static_cast<uint32_t>(mb_count_) * 768 /
            2048);
        return 0;
    case ctl::kFrameInfo: {
        if (in == nullptr) return kNullSummary;
        auto* s = static_cast<krvPictureSummary*>(in);
        // Width in the low half, height in the high: 1280x720 gives 0x02D00500.
        s->size = static_cast<uint32_t>(16 * width_mbs_) | static_cast<uint32_t>(16 * height_mbs_) << 16;
        if (assist_) {
            s->assistValue[0] = static_cast<int32_t>(assist_->assist_word[0]);
            s->assistValue[1] = static_cast<int32_t>(assist_->assist_word[1]);
        }
        s->kind = picture_kind_;
        s->mbTypes = arrays_.mb_type;
        s->mbQps = arrays_.qp;
        s->averageQp = average_qp_;
        if (mode_ == kCoreModeParseOnly) {
            s->gapsAllowed = gaps_allowed_;
            const krvCSliceHdrParser* h = nal_manager_ ? nal_manager_->GetRecordPayload(0) : nullptr;
            s->sps = h ? h->Sps() : nullptr;
            if (h) {
                const auto at = std::find(pps_ids_.begin(), pps_ids_.end(), h->pic_parameter_set_id);
                if (at != pps_ids_.end()) s->ppsPosition = static_cast<int32_t>(at - pps_ids_.begin());
            }
            s->referenceTag = picture_kind_ != 0 ? tag_ : reflist_ && reflist_->list0[0] ? reflist_->list0[0]->tag : 0;
            s->idrPicId = idr_pic_id_;
            s->sliceCount = slice_count_;
        }
        return 0;
    }
    case ctl::kReferencePicture:
        if (out == nullptr) return kNullReference;
        if (!reflist_ || reflist_->list0[0] == nullptr) return kNoReference;
        *static_cast<krvCYuvPicture**>(out) = reflist_->list0[0];
        return 0;
    case kStatisticsRecord:
        if (out == nullptr) return kNullStatsRecord;
        if (!collector_) return kNoCollector;
        *static_cast<krvDecStats**>(out) = &collector_->stats;
        return 0;
    case ctl::kPictureExt: {
        if (in == nullptr) return kNullStream;
        if (!nal_manager_) return kNoNalManager;
        const krvCSpsNal* sps = nal_manager_->GetFirstRecord();
        if (sps == nullptr) return kNoSliceEntry;
        if (!roi_) return kNoRoiParser;
        auto* d = static_cast<krvStreamDescription*>(in);
        d->sarWidth = sps->sar_width;
        d->sarHeight = sps->sar_height;
        d->darWidth = sps->dar_width;
        d->darHeight = sps->dar_height;
        d->videoRange = static_cast<uint8_t>(sps->video_range);
        for (int i = 0; i < 2; ++i)
            d->assistValue[i] = assist_ ? static_cast<int32_t>(assist_->assist_word[i]) : 0;
        for (int i = 0; i < 4; ++i)
            d->assistExtra[i] = assist_ ? assist_->assist_extra[i] : 0;
        d->roi = roi_.get();
        d->roiCount = roi_->region_count;
        return 0;
    }
    case ctl::kTranscoderOutput:
        if (out == nullptr) return kNullStoreRecord;
        if (!trc_ || !trc_->dec_) return kNoStore;
        // The whole decoder side: the picture record with the macroblock records, as the
        // encoder's store reads it.
        *static_cast<krvTrcDecoderSide**>(out) = trc_->dec_;
        return 0;
    case ctl::kMacroblockInfo:
        if (out == nullptr) return kNullMbQp;
        *static_cast<const uint8_t**>(out) = arrays_.qp;
        return 0;
    case kBitsInfo: {
        if (out == nullptr) return kNullBitsInfo;
        *static_cast<const krvCBitsInfoSEI**>(out) = nullptr;
        // The answer was set to null above and is filled only when the query names kind 0 or 1 and
        // the parser finds its message, so null means nothing found.
        const auto* q = static_cast<const krvBitsInfoQuery*>(in);
        if (q != nullptr && (q->kind == 0 || q->kind == 1) && bits_info_ &&
            bits_info_->FindInFrame(q->data, q->length) == 1)
            *static_cast<const krvCBitsInfoSEI**>(out) = bits_info_.get();
        return 0;
    }
    case kSpsSize: {
        if (out != nullptr) *static_cast<const CSpsSizeParser::Result**>(out) = nullptr;
        if (in == nullptr) return 0;
        if (!sps_size_) return err::kInitFailed;
        const auto* unit = static_cast<const krvSpsUnit*>(in);
        const CSpsSizeParser::Result* result = nullptr;
        const krv_result rc = sps_size_->ParseSize(unit->data, unit->length, &result);
        if (rc == 0 && out != nullptr) *static_cast<const CSpsSizeParser::Result**>(out) = result;
        return rc;
    }
    default:
        return 0;
    }
}

// ---- the screen-content core

int krvCScDecodeCore::ComputeScreenFlag(uint32_t static_mbs, int mb_count) {
    // Gives 0 only when fewer than 100 macroblocks are static and they make up under 5 percent. Of
    // 3600, 99 give 9900 < 18000 and so 0, while 100 give 1; of 1000, 50 already reach 5 percent
    // and give 1.
    const uint64_t s = static_mbs;
    return s < 100 && 100 * s < 5 * static_cast<uint64_t>(mb_count < 0 ? 0 : mb_count) ? 0 : 1;
}

krv_result krvCScDecodeCore::Control(uint32_t id, void* in, void* out) {
    // The base call has refused a null in for both ids before it is written below. The caller's
    // kPictureMemory buffer needs room for a second value here.
    if (const krv_result rc = krvCDecodeCore::Control(id, in, out); rc != 0) return rc;
    if (id == ctl::kPictureMemory) static_cast<int32_t*>(in)[1] = screen_flag_;
    if (id == ctl::kPictureExt) static_cast<krvStreamDescription*>(in)->roi = nullptr;
    return 0;
}

// No wait for an IDR picture: a share stream restarts at any I picture.
krv_result krvCScDecodeCore::CollectSlice(const krvNalSlot& item) {
    krv_result rc = 0;
    if (is_slice(item.header->nal_unit_type)) {
        readers_.push_back(item.reader);
        rc = ParseSliceHeader(item);
    }
    return ReadPastEnd(item) ? kScCollectPastNal : rc;
}

bool krvCScDecodeCore::ActivatesSequence(const krvCSliceHdrParser& first) const {
    return first.SliceTypeMod5() == krvCSliceNalHeader::kSliceI;
}

// Intra copies read earlier slices of the same picture.
bool krvCScDecodeCore::SerialSlices() const {
    for (int i = 0; i < slice_count_; ++i) {
        const krvCSliceHdrParser* h = nal_manager_->GetRecordPayload(i);
        if (h && h->SliceTypeMod5() == krvCSliceNalHeader::kSliceI && !jobs_.empty() && jobs_[0]->data->sc_level == 2)
            return true;
    }
    return false;
}

krv_result krvCScDecodeCore::ActivateSequence(bool changed) {
    // Comes first because it may create the jobs that then receive the level, the low three bits
    // of constraint_tail: 0x0A gives 2.
    const krv_result rc = krvCDecodeCore::ActivateSequence(changed);
    const krvCSpsNal* sps = nal_manager_->GetFirstRecord();
    const auto level = static_cast<uint8_t>(sps ? sps->constraint_tail & 7 : 0);
    for (auto& job : jobs_)
        job->data->sc_level = level;
    return rc;
}

krv_result krvCScDecodeCore::NewPicture() {
    collector_->stats.static_mbs = 0;
    return krvCDecodeCore::NewPicture();
}

krv_result krvCScDecodeCore::GatherSliceResults() {
    // Must precede the base step, which clears the job results after adding them.
    for (auto& j : jobs_)
        if (j->results.decoded > 0) collector_->stats.static_mbs += static_cast<uint32_t>(j->results.static_mbs);
    return krvCDecodeCore::GatherSliceResults();
}

krv_result krvCScDecodeCore::FinishPicture(krvCYuvPicture** out) {
    screen_flag_ = ComputeScreenFlag(collector_->stats.static_mbs, mb_count_);
    if (auto* record = static_cast<krvScreenRecord*>(picture_ ? picture_->screen_record : nullptr))
        record->screen_flag = screen_flag_;
    return krvCDecodeCore::FinishPicture(out);
}

// ---- the factory

krvCDecodeCore* krvCreateDecoderCore(int kind, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags) {
    const int mode = kind >> 4;
    const bool screen = (kind & 0xF) == kCoreScreenContent;
    if (mode < 0 || mode > 2) return nullptr;
    std::unique_ptr<krvCDecodeCore> core;
    if (screen)
        core = ns_util::krv_make_unique<krvCScDecodeCore>(kind, threads, cpu_flags);
    else
        core = ns_util::krv_make_unique<krvCDecodeCore>(kind, threads, cpu_flags);
    // Init's result is judged by its low 16 bits. A core that failed is destroyed by the
    // unique_ptr on return.
    if (core == nullptr || (core->Init() & 0xFFFF) != 0) return nullptr;
    return core.release();  // the caller owns it
}

}  // namespace ns_avc
