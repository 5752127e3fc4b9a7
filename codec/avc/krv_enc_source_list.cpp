/*
 * Keeps the encoder's reference pictures and decides which one is coded next. List A holds the
 * short-term references, then the previous picture at index A and the current one at A + 1; list B
 * holds the long-term references. A frame runs through BeginFrame, AcquireCurrent, BuildList1,
 * ApplyModification, coding, MarkCurrent and NextPicture, and the marking step keeps the A + 1
 * layout true for the next frame. The screen-content class adds Analyse between ApplyModification
 * and coding: it compares the current picture with list 1, may change its type and marking,
 * reorders the references and fills per-macroblock maps.
 */
#include "codec/avc/krv_enc_source_list.h"

#include <algorithm>
#include <new>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// A recovery mark counts as long-term too: both send the picture to list B when it is marked.
bool is_long_term_decision(uint8_t marking) {
    return marking == kMarkLongTerm || marking == kMarkRecovery;
}

}  // namespace

// Init runs after construction so that the screen-content version can make its analyser and report
// failure. When it fails the list is destroyed and null returned, with the code in *result if the
// caller passed one.
std::unique_ptr<krvCEncSrclist> krvCEncSrclist::Create(krv_result* result, uintptr_t owner, int kind,
                                                       uint32_t cpu_flags, krvCDpbMgr* dpb, int32_t max_frame_num,
                                                       ns_util::krvCThreadMgrWrapper* threads) {
    std::unique_ptr<krvCEncSrclist> list;
    if (kind == 1)
        list = ns_util::krv_make_unique<krvCScEncSrclist>(owner, dpb, max_frame_num, cpu_flags, threads);
    else
        list = ns_util::krv_make_unique<krvCEncSrclist>(owner, dpb, max_frame_num);
    krv_result rc = list ? list->Init() : kSrcNotCreated;
    if (ns_util::krv_failed(rc)) list.reset();
    if (result) *result = rc;
    return list;
}

krvCEncSrclist::krvCEncSrclist(uintptr_t owner, krvCDpbMgr* manager, int32_t max_frame_num) : owner_(owner) {
    dpb = manager;
    MaxFrameNum = max_frame_num;
}

// Calls FreeRecords rather than Close, since a virtual call made here would no longer reach a
// derived class. The screen-content destructor has already freed the maps that hang on the
// records.
krvCEncSrclist::~krvCEncSrclist() {
    FreeRecords();
}

// Closes first, so it may be called again on an open list. Close, ResetLists and ClearList1 are
// virtual and run here before a derived class has allocated its own arrays, so their overrides
// must cope with null maps.
krv_result krvCEncSrclist::Open(int max_refs) {
    Close();
    this->max_refs = max_refs;
    picture_count = std::min(dpb->count(), kMaxPictures);
    // The layout needs at least two pictures, the previous one at index 0 and the current one at
    // index 1 while there are no references.
    if (picture_count < 2) return kSrcOpenNoMemory;
    for (int i = 0; i < picture_count; ++i) {
        auto* record = static_cast<krvSrcInfo*>(ns_util::krv_aligned_calloc(sizeof(krvSrcInfo), owner_, 0));
        if (record == nullptr) {
            Close();
            return kSrcOpenNoMemory;
        }
        records_[i] = record;
        // Counted inside the loop so that Close frees exactly the records made so far when a later
        // allocation fails.
        record_count_ = i + 1;
        dpb->picture(i)->picture_record = record;
    }
    current_ = dpb->picture(0);
    krvReleasePictureBuffer(current_);
    if (krv_result rc = ResetLists(); ns_util::krv_failed(rc)) {
        Close();
        return rc;
    }
    ClearList1();
    opened_ = 1;
    return 0;
}

krv_result krvCEncSrclist::Close() {
    FreeRecords();
    opened_ = 0;
    return 0;
}

void krvCEncSrclist::FreeRecords() {
    for (int i = 0; i < record_count_; ++i) {
        // The picture's link is cleared only if it still points at this record, and only for an
        // index the picture buffer still has.
        if (i < dpb->count() && dpb->picture(i)->picture_record == records_[i]) dpb->picture(i)->picture_record = nullptr;
        ns_util::krv_aligned_free(records_[i]);
        records_[i] = nullptr;
    }
    record_count_ = 0;
}

// Drops all references and puts the pictures back in list A. It also zeroes next_idx_, slot_flags_
// and coded_, so a caller that set them beforehand finds them cleared afterwards.
krv_result krvCEncSrclist::ResetLists() {
    for (int i = 0; i < picture_count; ++i)
        list_a_[i] = dpb->picture(i);
    // The current picture stands at A + 1 with A = 0.
    const krv_result rc = FlushExcept(list_a_, &count_a_, list_b_, &count_b_, current_, 1);
    count_a_ = count_b_ = 0;
    std::fill(std::begin(list_b_), std::end(list_b_), nullptr);
    last_release_limit_ = -1;
    next_idx_ = 0;
    slot_flags_ = nullptr;
    coded_ = nullptr;
    return rc;
}

// Clears the modification count and targets as well, which is why BuildList1 has to come before
// ApplyModification.
void krvCEncSrclist::ClearList1() {
    std::fill(std::begin(list1_), std::end(list1_), nullptr);
    list1_size_ = list1_short_start_ = list1_short_size_ = list1_long_start_ = list1_long_size_ = 0;
    mod_count_ = 0;
    mod_targets_ = nullptr;
}

// The current picture must be free, so a second call without a release in between returns
// kSrcCurrentBusy. The state is put back to free if no buffer can be attached, which lets the
// caller try again.
krv_result krvCEncSrclist::AcquireCurrent(krvCYuvPicture** out) {
    if (!opened_) return kSrcAcquireNotOpen;
    if (current_->state != kPicFree) return kSrcCurrentBusy;
    current_->state = kPicDecoding;
    if (krv_result rc = krvAttachPictureBuffer(current_); ns_util::krv_failed(rc)) {
        current_->state = kPicFree;
        return rc;
    }
    *out = current_;
    return 0;
}

krv_result krvCEncSrclist::ReleaseCurrent() {
    if (!opened_) return kSrcReleaseNotOpen;
    return krvReleasePictureBuffer(current_);
}

krv_result krvCEncSrclist::GetCodedPicture(krvCYuvPicture** out) const {
    if (!opened_) return kSrcCodedNotOpen;
    if (!coded_) return kSrcNoCodedPicture;
    *out = coded_;
    return 0;
}

// Searches the long-term list only; a short-term picture with this time gives kSrcNoSuchTime.
krv_result krvCEncSrclist::FindByTime(int32_t time, krvCYuvPicture** out) const {
    if (!opened_) return kSrcFindNotOpen;
    if (time < 0) return kSrcNegativeTime;
    for (int i = 0; i < count_b_; ++i)
        if (list_b_[i]->time16 == time) {
            *out = list_b_[i];
            return 0;
        }
    return kSrcNoSuchTime;
}

// The layer's configuration is kept by pointer and read again during analysis and marking, so it
// must outlive the frame.
krv_result krvCEncSrclist::BeginFrame(const krvLayerEncodeConfig* layer, int32_t marking_mode, int layer_count) {
    if (!opened_) return kSrcBeginNotOpen;
    recovery_request_ = layer->ltr == 1 && layer->recovery.state >= 1;
    layer_ = layer;
    marking_mode_ = marking_mode;
    layer_count_ = uint8_t(layer_count);
    return 0;
}

// Short-term references come first and long-term ones follow. With two short-term and one
// long-term picture the long part starts at 2 and the size is 3. An empty list, or one longer than
// max_refs, is an error.
krv_result krvCEncSrclist::BuildList1() {
    if (!opened_) return kSrcList1NotOpen;
    ClearList1();
    int n_short = 0, n_long = 0;
    krvComputeFrameNumWrap(current_->FrameNum, MaxFrameNum, list_a_, std::min(count_a_, kMaxList1), list1_, &n_short);
    krvComputeLongTermPicNum(list_b_, std::min(count_b_, kMaxList1 - n_short), list1_ + n_short, &n_long);
    list1_short_size_ = n_short;
    list1_long_start_ = n_short;
    list1_long_size_ = n_long;
    list1_size_ = n_short + n_long;
    if (list1_size_ == 0 || list1_size_ > max_refs) return kSrcBadList1;
    return 0;
}

// The targets array stays the caller's, but its pointer is kept: the screen analysis later writes
// its own choice of frame numbers into it, so it must stay alive and writable until then.
krv_result krvCEncSrclist::ApplyModification(int count, int32_t* targets) {
    if (!opened_) return kSrcModifyNotOpen;
    mod_count_ = count;
    mod_targets_ = targets;
    const bool only_chosen = layer_ && layer_->usage_gt1;
    // A single entry is already in place, so reordering is skipped unless the layer uses only the
    // chosen references; then the target must be checked to be in the list.
    if (count > 0 && (only_chosen || list1_size_ >= 2))
        if (krv_result rc = ReorderList1(0); ns_util::krv_failed(rc)) return rc;
    if (only_chosen) list1_size_ = count;
    return 0;
}

// Brings the k-th target to place k. The search starts at k, so entries already placed are not
// matched again: with frame numbers 7, 6, 5 and first target 5, that entry goes to 0 and the
// second search starts at 1.
krv_result krvCEncSrclist::ReorderList1(int) {
    for (int k = 0; k < mod_count_; ++k) {
        int j = k;
        while (j < list1_size_ && list1_[j]->FrameNum != mod_targets_[k])
            ++j;
        if (j >= list1_size_) return kSrcTargetMissing;
        MoveEntry(list1_, j, k);
    }
    return 0;
}

// Files the coded picture according to its type and marking. coded_ is set only at the end, so
// after an error GetCodedPicture does not return this picture.
krv_result krvCEncSrclist::MarkCurrent(int is_reference, int next_idx, const int32_t* slot_flags, int,
                                       const int32_t*) {
    if (!opened_) return kSrcMarkNotOpen;
    next_idx_ = next_idx;
    slot_flags_ = slot_flags;
    krvCYuvPicture* picture = list_a_[count_a_ + 1];
    if (!is_reference) {
        // Kept as the previous picture, outside the references.
        picture->state = kSrcPrevious;
        picture->LongTermFrameIdx = picture->LongTermPicNum = 0;
        // The picture takes index A, and the former previous picture lands at A + 1, where
        // NextPicture picks it up for reuse.
        SwapEntries(list_a_, count_a_ + 1, count_a_);
    } else if (picture->picture_type == kEncPicIdr) {
        if (krv_result rc = ResetLists(); ns_util::krv_failed(rc)) return rc;
        if (is_long_term_decision(picture->marking)) {
            last_release_limit_ = 0;
            // ResetLists has just zeroed next_idx_, so a long-term IDR picture takes index 0
            // whatever index was passed in.
            MarkCurrentLongTerm(next_idx_);
        } else {
            last_release_limit_ = -1;
            AddShortTermRef();
        }
    } else if (krv_result rc = MarkNonIdr(); ns_util::krv_failed(rc)) {
        return rc;
    }
    coded_ = current_;
    return 0;
}

void krvCEncSrclist::AddShortTermRef() {
    MarkShortTerm(list_a_, &count_a_, count_a_ + 1, count_b_);
}

// Keeps a picture only if its temporal layer is below 5 and flagged; null flags release all
// short-term references. It walks backwards because a release takes entry i out and shortens the
// list.
void krvCEncSrclist::ReleaseUnkeptShortTerm(const int32_t* layer_flags) {
    for (int i = count_a_ - 1; i >= 0; --i) {
        const int l = list_a_[i]->temporal_id;
        if (!layer_flags || l >= 5 || !layer_flags[l]) ReleaseShortTermAt(i);
    }
}

krv_result krvCEncSrclist::MarkNonIdr() {
    // Feedback commands are applied to a short-term picture only when adaptive_ is set, but to a
    // long-term one whenever feedback is present. They run before the picture is filed, while it
    // still stands at A + 1.
    if (!is_long_term_decision(list_a_[count_a_ + 1]->marking)) {
        if (direct_ && direct_->feedback && direct_->feedback->present && adaptive_)
            if (krv_result rc = ApplyFeedbackCommands(); ns_util::krv_failed(rc)) return rc;
        AddShortTermRef();
        return 0;
    }
    ReleaseBeyondMaxIdx();
    if (direct_ && direct_->feedback && direct_->feedback->present)
        if (krv_result rc = ApplyFeedbackCommands(); ns_util::krv_failed(rc)) return rc;
    MarkCurrentLongTerm(next_idx_);
    return 0;
}

// Works only when the slot limit differs from the one last applied. If the highest index falls
// from 3 to 1, the long-term pictures at 2 and 3 go.
void krvCEncSrclist::ReleaseBeyondMaxIdx() {
    if (layer_->ltr_slots_minus1 == last_release_limit_) return;
    last_release_limit_ = layer_->ltr_slots_minus1;
    ReleaseLongTermAbove(list_b_, &count_b_, last_release_limit_, list_a_);
}

// The freed picture moves to the end of list A, which has picture_count - count_b_ entries: with 6
// pictures and 1 long-term that is index 4. The entries behind it close up, so after the count
// drops the current picture is still at A + 1.
void krvCEncSrclist::ReleaseShortTermAt(int i) {
    krvReleasePictureBuffer(list_a_[i]);
    MoveEntry(list_a_, i, picture_count - count_b_ - 1);
    --count_a_;
}

bool krvCEncSrclist::IsLongTermIdxFree(int idx) const {
    for (int i = 0; i < count_b_; ++i)
        if (list_b_[i]->LongTermFrameIdx == idx) return false;
    return true;
}

// Makes room first: with max_refs 4, three short-term and one long-term reference, the last
// short-term entry is released if idx is new. An index already in use releases none here, and
// neither does an empty short-term list.
void krvCEncSrclist::MarkCurrentLongTerm(int idx) {
    if (count_a_ + count_b_ >= max_refs && IsLongTermIdxFree(idx) && count_a_ > 0) ReleaseShortTermAt(count_a_ - 1);
    InsertSorted(list_b_, &count_b_, idx, list_a_, &count_a_, count_a_ + 1);
}

// Runs the commands in order until one with op 0. Op 1 releases a short-term picture, op 2 a
// long-term one, and op 3 turns a short-term picture into a long-term one. If op 3 finds no match
// it returns an error, with the earlier commands already applied.
krv_result krvCEncSrclist::ApplyFeedbackCommands() {
    if (!feedback_) return 0;
    for (const krvRefFeedbackCommand* c = feedback_; c->op != 0; ++c) {
        if (c->op == 1) {
            ReleaseByFrameNum(list_a_, &count_a_, c->pic_num, count_b_);
        } else if (c->op == 2) {
            ReleaseByLongTermIdx(list_b_, &count_b_, c->idx, list_a_);
        } else if (c->op == 3) {
            int at = -1;
            for (int i = 0; i < count_a_ && at < 0; ++i)
                if (list_a_[i]->PicNum == c->pic_num) at = i;
            if (at < 0) return kSrcFeedbackMissing;
            list_a_[at]->marking = kMarkLongTerm;
            InsertSorted(list_b_, &count_b_, c->idx, list_a_, &count_a_, at);
        }
    }
    return 0;
}

// Call this after MarkCurrent. Before marking, A + 1 is still the picture just coded, and its
// buffer would be released.
void krvCEncSrclist::NextPicture() {
    krvCYuvPicture* next = list_a_[count_a_ + 1];
    krvReleasePictureBuffer(next);
    current_ = next;
}

// ---- screen content

namespace {

// Extra bytes at the end of a map; for the vector map too they are bytes, not entries.
constexpr size_t kMapSlack = 47;

// The record exists only between Open and Close; outside that span the result is null.
krvSrcInfo* info_of(const krvCYuvPicture* p) {
    return static_cast<krvSrcInfo*>(p->picture_record);
}

}  // namespace

krvCScEncSrclist::krvCScEncSrclist(uintptr_t owner, krvCDpbMgr* manager, int32_t max_frame_num, uint32_t cpu_flags,
                                   ns_util::krvCThreadMgrWrapper* threads)
    : krvCEncSrclist(owner, manager, max_frame_num), threads_(threads), cpu_flags_(cpu_flags) {}

// Close must run here, while the records that own the match maps still exist and the override can
// still be reached.
krvCScEncSrclist::~krvCScEncSrclist() {
    Close();
    Uninit();
}

krv_result krvCScEncSrclist::Init() {
    Uninit();
    krv_result rc = 0;
    analyser_ = krvCEncSceneAnalyze::Create(owner_, &rc, cpu_flags_, threads_);
    if (!analyser_) {
        Uninit();
        return ns_util::krv_failed(rc) ? rc : kScSrcNoAnalyser;
    }
    return 0;
}

krv_result krvCScEncSrclist::Uninit() {
    analyser_.reset();
    return 0;
}

// The base Open goes first because it makes the records that the match maps are attached to. Map
// sizes follow the analyser's macroblock count for picture 0. Any failure closes everything,
// including the base part.
krv_result krvCScEncSrclist::Open(int max_refs) {
    if (krv_result rc = krvCEncSrclist::Open(max_refs); ns_util::krv_failed(rc)) return rc;
    const krvCYuvPicture* first = dpb->picture(0);
    if (krv_result rc = analyser_->Open(first->width(), first->height()); ns_util::krv_failed(rc)) {
        Close();
        return rc;
    }
    mb_count_ = analyser_->macroblocks();
    const size_t n = size_t(mb_count_);
    match_map_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(n + kMapSlack, owner_, 0));
    vector_map_ = static_cast<int32_t*>(ns_util::krv_aligned_calloc(n * sizeof(int32_t) + kMapSlack, owner_, 0));
    ref_index_map_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(n + kMapSlack, owner_, 0));
    bool ok = match_map_ && vector_map_ && ref_index_map_;
    for (int i = 0; i < record_count_ && ok; ++i) {
        records_[i]->match_map = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(n + kMapSlack, owner_, 0));
        ok = records_[i]->match_map != nullptr;
    }
    if (!ok) {
        Close();
        return kScSrcOpenNoMemory;
    }
    return 0;
}

// The maps go before the base Close, which frees the records and sets their count to zero.
krv_result krvCScEncSrclist::Close() {
    FreeMaps();
    if (analyser_) analyser_->Uninit();
    return krvCEncSrclist::Close();
}

void krvCScEncSrclist::FreeMaps() {
    for (int i = 0; i < record_count_; ++i) {
        ns_util::krv_aligned_free(records_[i]->match_map);
        records_[i]->match_map = nullptr;
    }
    ns_util::krv_aligned_free(match_map_);
    ns_util::krv_aligned_free(vector_map_);
    ns_util::krv_aligned_free(ref_index_map_);
    match_map_ = nullptr;
    vector_map_ = nullptr;
    ref_index_map_ = nullptr;
}

krv_result krvCScEncSrclist::SetAnalyserThreads() {
    return analyser_->PlanJobs();
}

krv_result krvCScEncSrclist::ResetLists() {
    const krv_result rc = krvCEncSrclist::ResetLists();
    // The maps describe pictures that are gone: the next analysis must not trust them.
    for (int i = 0; i < record_count_; ++i) {
        krvSrcInfo* info = records_[i];
        if (info->match_map) std::fill_n(info->match_map, mb_count_, uint8_t{0});
        info->match_count = info->valid = 0;
    }
    if (analyser_) analyser_->ForgetPrevious();
    return rc;
}

void krvCScEncSrclist::ClearMaps() {
    // The maps are still null when the base Open clears list 1.
    if (!match_map_) return;
    std::fill_n(match_map_, mb_count_, uint8_t{0});
    std::fill_n(vector_map_, mb_count_, 0);
    std::fill_n(ref_index_map_, mb_count_, uint8_t{0});
}

void krvCScEncSrclist::ClearList1() {
    krvCEncSrclist::ClearList1();
    ClearMaps();
}

// The maps behind the targets are cleared even if a target was missing. list1_size_ is still the
// full length here, since ApplyModification shortens it only afterwards.
krv_result krvCScEncSrclist::ReorderList1(int list) {
    const krv_result rc = krvCEncSrclist::ReorderList1(list);
    // Pictures behind the targets are not analysed this frame.
    for (int i = std::max(mod_count_, 0); i < list1_size_; ++i) {
        krvSrcInfo* info = info_of(list1_[i]);
        if (info->match_map) std::fill_n(info->match_map, mb_count_, uint8_t{0});
        info->match_count = info->valid = 0;
    }
    return rc;
}

krv_result krvCScEncSrclist::BeginFrame(const krvLayerEncodeConfig* layer, int32_t marking_mode, int layer_count) {
    if (!opened_) return kScSrcBeginNotOpen;
    // Compared before the base call, which overwrites layer_count_ with the new value.
    changed_ = layer->ltr_slots_minus1 != last_release_limit_ || layer_count != layer_count_;
    return krvCEncSrclist::BeginFrame(layer, marking_mode, layer_count);
}

// Keeps the two arguments the base class ignores, because MarkNonIdr takes none and needs both.
krv_result krvCScEncSrclist::MarkCurrent(int is_reference, int next_idx, const int32_t* slot_flags, int recovery_ref,
                                         const int32_t* layer_flags) {
    recovery_ref_ = recovery_ref;
    layer_flags_ = layer_flags;
    return krvCEncSrclist::MarkCurrent(is_reference, next_idx, slot_flags, recovery_ref, layer_flags);
}

// A short-term picture first drops the short-term references of unflagged layers, then the one
// whose frame number is recovery_ref_ if its own layer is flagged. A long-term picture follows
// marking_mode_: 2 empties both lists and takes index 0, 0 also prunes references, and other
// values only apply the slot limit.
krv_result krvCScEncSrclist::MarkNonIdr() {
    krvCYuvPicture* picture = list_a_[count_a_ + 1];
    const int t = picture->temporal_id;
    if (!is_long_term_decision(picture->marking)) {
        ReleaseUnkeptShortTerm(layer_flags_);
        if (recovery_ref_ >= 0 && layer_flags_ && t < 5 && layer_flags_[t])
            for (int i = 0; i < count_a_; ++i)
                if (list_a_[i]->FrameNum == recovery_ref_) {
                    ReleaseShortTermAt(i);
                    break;
                }
        AddShortTermRef();
        return 0;
    }
    const int idx = next_idx_;
    if (marking_mode_ == 2)
        if (krv_result rc = ResetLists(); ns_util::krv_failed(rc)) return rc;
    ReleaseBeyondMaxIdx();
    if (marking_mode_ == 0) {
        ReleaseUnkeptShortTerm(layer_flags_);
        if (recovery_request_ || changed_)
            for (int i = count_b_ - 1; i >= 0; --i)
                if (!slot_in_use(list_b_[i]->LongTermFrameIdx))
                    ReleaseByLongTermIdx(list_b_, &count_b_, list_b_[i]->LongTermPicNum, list_a_);
    }
    MarkCurrentLongTerm(marking_mode_ == 2 ? 0 : idx);
    return 0;
}

// Frame numbers wrap at MaxFrameNum: with a maximum of 16, current 2 and reference 14 give -12 +
// 16 = 4.
int32_t krvCScEncSrclist::distance(const krvCYuvPicture* p) const {
    const int32_t d = current_->FrameNum - p->FrameNum;
    return d < 0 ? d + MaxFrameNum : d;
}

// Needs BeginFrame, BuildList1 and ApplyModification to have run for this frame. Only a P picture
// is really analysed; a skipped one gets maps saying that all macroblocks are unchanged, and other
// types return at once.
krv_result krvCScEncSrclist::Analyse(const krvScAnalyseArgs& args) {
    config_value_ = args.config_value;
    layer_ref_mode_ = args.layer_ref_mode;
    long_term_base_found_ = 0;
    if (!layer_ || !args.moves || !current_) return kScSrcMissingInput;
    krvCYuvPicture* c = current_;
    if (krv_result rc = analyser_->SetFrame(layer_, args.moves, layer_count_, c); ns_util::krv_failed(rc)) return rc;
    const size_t n = size_t(mb_count_);
    // A skipped picture equals its reference, so its record is filled as a full match with zero
    // vectors and reference index 0.
    if (c->picture_type == kEncPicSkipped) {
        krvSrcInfo* info = info_of(c);
        std::fill_n(info->match_map, n, kMbSame);
        info->match_count = mb_count_;
        std::copy_n(info->match_map, n, match_map_);
        std::fill_n(vector_map_, n, 0);
        std::fill_n(ref_index_map_, n, uint8_t{0});
        return 0;
    }
    if (c->picture_type != kEncPicP) return 0;
    const uint8_t entry = c->marking;
    const bool ltr = layer_->ltr == 1;
    // A picture that becomes an intra picture keeps its decision, or becomes long-term.
    auto intra_decision = [&] { return ltr && entry == kMarkShortTerm ? kMarkLongTerm : entry; };
    // Without a chosen reference the picture cannot stay P. It becomes a refresh picture in a
    // higher temporal layer and an IDR picture in layer 0.
    if (mod_count_ <= 0) {
        c->picture_type = c->temporal_id > 0 ? kEncPicRefresh : kEncPicIdr;
        c->marking = intra_decision();
        ClearMaps();
        return 0;
    }
    if (krv_result rc = analyser_->Analyse(list1_, list1_size_, vector_map_, nullptr); ns_util::krv_failed(rc))
        return rc;
    // The type was P before the analyser ran, so a refresh here is the analyser's decision. With
    // config_value_ 0 it is not final: the branches below choose the type again.
    if (c->picture_type == kEncPicRefresh && config_value_ == 0) layer_ref_mode_ = 0;
    if (layer_ref_mode_) {
        if (c->picture_type == kEncPicP) {
            if (krv_result rc = OrderRefsByMatch(entry); ns_util::krv_failed(rc)) return rc;
            BuildMaps();
        }
    } else if (list1_[0]->time16 == uint16_t(layer_->recovery.long_term_frame_num) && args.refresh_switch) {
        c->picture_type = kEncPicRefresh;
        c->marking = intra_decision();
        ClearMaps();
    } else {
        c->picture_type = kEncPicP;
        // A layer 0 picture becomes long-term once enough frames have passed since the last mark.
        // Its marking is set before ChooseNearestRef, which then accepts only long-term
        // references.
        if (ltr && entry == kMarkShortTerm && c->temporal_id == 0 && args.frames_since_mark >= layer_->ltr_interval) {
            c->marking = kMarkLongTerm;
            if (krv_result rc = ChooseNearestRef(); ns_util::krv_failed(rc)) return rc;
        } else {
            c->marking = entry;
            mod_count_ = 1;
        }
        BuildMaps();
    }
    // Only a picture that came in as short-term and was made long-term during the analysis looks
    // for a base.
    if (entry == kMarkShortTerm && is_long_term_decision(c->marking) &&
        (c->picture_type == kEncPicRefresh || c->picture_type == kEncPicP))
        FindLongTermBase(args.slot_flags);
    if (c->picture_type == kEncPicP && layer_->usage_gt1) list1_size_ = mod_count_;
    return 0;
}

// Picks up to n of the first m references by match count and distance, stores their frame numbers
// as the new targets, then moves them to the front. One reference is kept when ref_option is set;
// a picture just made long-term keeps only long-term ones.
krv_result krvCScEncSrclist::OrderRefsByMatch(uint8_t entry) {
    const int m = std::min(mod_count_, list1_size_);
    bool excluded[kMaxList1] = {};
    int n = m;
    if (layer_->ref_option != 0) {
        n = 1;
    } else if (current_->marking == kMarkLongTerm && entry == kMarkShortTerm) {
        n = 0;
        for (int c = 0; c < m; ++c) {
            excluded[c] = !is_long_term_decision(list1_[c]->marking);
            n += !excluded[c];
        }
    }
    if (n == 1 && m == 1) return 0;
    mod_count_ = n;
    if (n == 0) return 0;
    bool taken[kMaxList1] = {};
    for (int k = 0; k < n; ++k) {
        int best = -1;
        int64_t best_count = 0;
        int32_t best_distance = INT32_MAX;
        for (int c = 0; c < m; ++c) {
            if (excluded[c] || taken[c]) continue;
            const int64_t count = info_of(list1_[c])->match_count;
            const int32_t d = distance(list1_[c]);
            // Clearly more matches win; about as many win when nearer.
            if (count * 10 > best_count * 11 || (count * 10 >= best_count * 8 && d < best_distance)) {
                best = c;
                best_count = count;
                best_distance = d;
            }
        }
        if (best < 0) break;
        taken[best] = true;
        mod_targets_[k] = list1_[best]->FrameNum;
    }
    // Moved in a second pass, because excluded and taken are indexed by the old positions.
    for (int k = 0; k < n; ++k) {
        int j = k;
        while (j < m && list1_[j]->FrameNum != mod_targets_[k])
            ++j;
        if (j >= m) return kScSrcOrderMissing;
        MoveEntry(list1_, j, k);
    }
    return 0;
}

// On equal distance the earlier entry stays. The result becomes the sole target and goes to the
// front of list 1.
krv_result krvCScEncSrclist::ChooseNearestRef() {
    const bool long_only = current_->marking == kMarkLongTerm;
    int best = -1;
    for (int j = 0; j < list1_size_; ++j) {
        if (long_only && !is_long_term_decision(list1_[j]->marking)) continue;
        if (best < 0 || distance(list1_[j]) < distance(list1_[best])) best = j;
    }
    if (best < 0) return kScSrcNearestMissing;
    mod_count_ = 1;
    mod_targets_[0] = list1_[best]->FrameNum;
    MoveEntry(list1_, best, 0);
    return 0;
}

// Starts from the first reference's map, then lets later references fill in the changed
// macroblocks. One that is changed against references 0 and 1 but moved against 2 ends as moved
// with index 2.
void krvCScEncSrclist::BuildMaps() {
    const size_t n = size_t(mb_count_);
    std::copy_n(info_of(list1_[0])->match_map, n, match_map_);
    std::fill_n(ref_index_map_, n, uint8_t{0});
    // list1_size_ has not been cut yet at this point, so the chosen count limits the search when
    // only chosen references may be used.
    const int refs = layer_->usage_gt1 ? std::min(mod_count_, list1_size_) : list1_size_;
    if (refs > 1 && current_->height() >= 16)
        for (size_t mb = 0; mb < n; ++mb) {
            if (match_map_[mb] != kMbChanged) continue;
            for (int j = 1; j < refs; ++j) {
                const uint8_t state = info_of(list1_[j])->match_map[mb];
                if (state == kMbSame || state == kMbMoved) {
                    match_map_[mb] = state;
                    ref_index_map_[mb] = uint8_t(j);
                    break;
                }
            }
        }
    // A vector has meaning only for a moved macroblock; the rest are zeroed so that no leftover of
    // the analysis is used.
    for (size_t mb = 0; mb < n; ++mb)
        if (match_map_[mb] != kMbMoved) vector_map_[mb] = 0;
}

// Takes the first reference in list order that is not short-term, has the current temporal layer,
// a flagged slot and a valid analysis. If there is none, long_term_base_found_ stays 0 and the
// index keeps its old value.
void krvCScEncSrclist::FindLongTermBase(const int32_t* slot_flags) {
    for (int j = 0; j < list1_size_; ++j) {
        const krvCYuvPicture* p = list1_[j];
        const int idx = p->LongTermFrameIdx;
        if (p->marking == kMarkShortTerm || p->temporal_id != current_->temporal_id) continue;
        if (!slot_flags || idx < 0 || idx >= 16 || !slot_flags[idx] || !info_of(p)->valid) continue;
        long_term_base_found_ = 1;
        long_term_base_idx_ = idx;
        return;
    }
}

// An IDR picture starts the analyser's layer table afresh. Otherwise the call matters only with
// long-term references on, and uses the config value and reference mode left by the last Analyse,
// which may have set the mode to 0.
krv_result krvCScEncSrclist::UpdateLayerCounters(int unmatched) {
    if (current_->picture_type == kEncPicIdr) {
        analyser_->ClearLayerTable();
        analyser_->ForgetPrevious();
        return 0;
    }
    if (!layer_ || layer_->ltr != 1) return 0;
    analyser_->SetCurrent(current_);
    return analyser_->EndFrame(unmatched, config_value_, layer_ref_mode_);
}

}  // namespace ns_avc
