/*
 * Keeps the encoder's short-term and long-term reference lists and turns each picture's marking
 * decision into the H.264 commands that let a decoder keep the same lists. After opening, a P
 * picture runs through frame setup, marking decision, type confirmation, list 0, reference choice,
 * list modification, marking commands, marking of the current picture, and the step to the next
 * picture. Later steps read what earlier ones left: the modification needs the chosen target, and
 * the final marking replays the feedback commands and reads the marking record. When `direct_` is
 * set, receiver feedback steers the long-term choices; otherwise an interval and free slots do.
 */
#include "codec/avc/krv_enc_reflist.h"

#include <algorithm>
#include <new>

#include "codec/avc/krv_enc_sc_reflist.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// A recovery picture is stored as a long-term reference too, so list handling treats both
// decisions alike.
bool is_long_term_decision(uint8_t marking) {
    return marking == kMarkLongTerm || marking == kMarkRecovery;
}

// Feedback counts index fixed arrays, so a negative count becomes 0 and a larger one stops at
// kMaxEntries.
int clamp_count(int32_t n) {
    return std::clamp<int32_t>(n, 0, krvRefFeedback::kMaxEntries);
}

int index_of(const uint16_t* times, int count, uint16_t time) {
    for (int k = 0; k < count; ++k)
        if (times[k] == time) return k;
    return -1;
}

}  // namespace

// A kind other than 0 or 1 leaves the pointer null and reports kEncRefNotCreated, the same result
// as a failed allocation.
std::unique_ptr<krvCEncReflist> krvCEncReflist::Create(uintptr_t owner, int kind, krvCDpbMgr* dpb,
                                                       int32_t max_frame_num, krv_result* result) {
    std::unique_ptr<krvCEncReflist> list;
    if (kind == 0) list = ns_util::krv_make_unique<krvCEncReflist>(owner, dpb, max_frame_num);
    if (kind == 1) list = ns_util::krv_make_unique<krvCScEncReflist>(owner, dpb, max_frame_num);
    if (result) *result = list ? 0 : kEncRefNotCreated;
    return list;
}

krvCEncReflist::krvCEncReflist(uintptr_t owner, krvCDpbMgr* manager, int32_t max_frame_num) : owner_(owner) {
    dpb = manager;
    MaxFrameNum = max_frame_num;
}

// The records are detached from the pictures through `dpb`, so the picture manager must still
// exist when an opened list is destroyed.
krvCEncReflist::~krvCEncReflist() {
    FreeMbInfo();
}

krv_result krvCEncReflist::Open(int max_refs) {
    return OpenRecords(max_refs, 2, 0, kEncRefOpenNoMemory);
}

// Allocates one macroblock record per picture and hangs it on the picture, then starts with empty
// lists and picture 0 as the current one. A third word array is made only when `word_arrays` is
// above 2. Any failure closes everything again.
krv_result krvCEncReflist::OpenRecords(int max_refs, int word_arrays, size_t padding, krv_result no_memory) {
    Close();
    this->max_refs = max_refs;
    picture_count = std::min(dpb->count(), kMaxPictures);
    if (picture_count < 1) return no_memory;
    const krvCYuvPicture* first = dpb->picture(0);
    // One entry per 16x16 macroblock: 1920x1088 gives 120 * 68 = 8160, so without padding the byte
    // arrays take 8160 bytes and the word arrays 32640.
    const size_t mbs = size_t(first->width() >> 4) * size_t(first->height() >> 4);
    for (int i = 0; i < picture_count; ++i) {
        auto* info = static_cast<krvEncPicMbInfo*>(ns_util::krv_aligned_calloc(sizeof(krvEncPicMbInfo), owner_, 0));
        if (info == nullptr) {
            Close();
            return no_memory;
        }
        mb_info_[i] = info;
        // Counted before its arrays are allocated, so that Close also reaches a record that is
        // only partly filled.
        mb_info_count_ = i + 1;
        const size_t bytes = mbs + padding, words = mbs * 4 + padding;
        info->type = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(bytes, owner_, 0));
        info->qp = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(bytes, owner_, 0));
        info->mv = static_cast<uint32_t*>(ns_util::krv_aligned_calloc(words, owner_, 0));
        info->sad = static_cast<uint32_t*>(ns_util::krv_aligned_calloc(words, owner_, 0));
        if (word_arrays > 2) info->screen = static_cast<uint32_t*>(ns_util::krv_aligned_calloc(words, owner_, 0));
        if (!info->type || !info->qp || !info->mv || !info->sad || (word_arrays > 2 && !info->screen)) {
            Close();
            return no_memory;
        }
        dpb->picture(i)->picture_record = info;
    }
    // The current picture must be set before ResetLists, which passes it to the flush as the
    // exception.
    current_ = dpb->picture(0);
    krvReleasePictureBuffer(current_);
    if (krv_result rc = ResetLists(); ns_util::krv_failed(rc)) {
        Close();
        return rc;
    }
    ClearList0();
    opened_ = 1;
    return 0;
}

krv_result krvCEncReflist::Close() {
    FreeMbInfo();
    opened_ = 0;
    return 0;
}

void krvCEncReflist::FreeMbInfo() {
    for (int i = 0; i < mb_info_count_; ++i) {
        krvEncPicMbInfo* info = mb_info_[i];
        // The picture's pointer is cleared only while it still names this record; a record
        // attached by someone else stays.
        if (i < dpb->count() && dpb->picture(i)->picture_record == info) dpb->picture(i)->picture_record = nullptr;
        ns_util::krv_aligned_free(info->type);
        ns_util::krv_aligned_free(info->qp);
        ns_util::krv_aligned_free(info->mv);
        ns_util::krv_aligned_free(info->sad);
        ns_util::krv_aligned_free(info->screen);
        ns_util::krv_aligned_free(info);
        mb_info_[i] = nullptr;
    }
    mb_info_count_ = 0;
}

// Puts every picture of the pool into the short-term array and flushes all but the current one.
// Setting both counts to 0 makes these entries spare pictures, from which NextPicture takes its
// next one.
krv_result krvCEncReflist::ResetLists() {
    for (int i = 0; i < picture_count; ++i)
        short_list_[i] = dpb->picture(i);
    const krv_result rc = FlushExcept(short_list_, &short_count_, long_list_, &long_count_, current_, 0);
    short_count_ = long_count_ = 0;
    std::fill(std::begin(long_list_), std::end(long_list_), nullptr);
    next_lt_idx_ = 0;
    last_release_limit_ = -1;
    std::fill(std::begin(lt_info_), std::end(lt_info_), krvLongTermEntry{});
    std::fill(std::begin(slot_in_use_), std::end(slot_in_use_), 0);
    frames_since_mark_ = 0;
    return rc;
}

void krvCEncReflist::ClearList0() {
    std::fill(std::begin(list0_), std::end(list0_), nullptr);
    list0_size_ = list0_short_start_ = list0_short_size_ = list0_long_start_ = list0_long_size_ = 0;
}

krv_result krvCEncReflist::AcquireCurrent(krvCYuvPicture** out) {
    if (!opened_) return kEncRefAcquireNotOpen;
    if (current_->state != kPicFree) return kEncRefCurrentBusy;
    current_->state = kPicDecoding;
    // If no buffer can be attached, the state goes back to free, so a later call is not refused as
    // busy.
    if (krv_result rc = krvAttachPictureBuffer(current_); ns_util::krv_failed(rc)) {
        current_->state = kPicFree;
        return rc;
    }
    *out = current_;
    return 0;
}

krv_result krvCEncReflist::ReleaseCurrent() {
    if (!opened_) return kEncRefReleaseNotOpen;
    return krvReleasePictureBuffer(current_);
}

// Puts 16-bit times in order across a wrap by treating a time above the current one as belonging
// to the previous cycle. With the current time 5, 3 stays 3 and 65530 becomes -6, hence older.
int32_t krvCEncReflist::unwrapped(uint16_t time) const {
    return time <= current_->time16 ? int32_t(time) : int32_t(time) - 65536;
}

// A long-term picture may be referenced only while its slot is flagged in use and its temporal
// layer is not above the current picture's.
bool krvCEncReflist::usable_long_term(const krvCYuvPicture* p) const {
    return slot_in_use(p->LongTermFrameIdx) && p->temporal_id <= current_->temporal_id;
}

// Tells whether storing at this index replaces a picture, in which case no other reference has to
// make room.
bool krvCEncReflist::long_term_holds(int idx) const {
    for (int i = 0; i < long_count_; ++i)
        if (long_list_[i]->LongTermFrameIdx == idx) return true;
    return false;
}

// ---- per frame

krv_result krvCEncReflist::BeginFrame(const krvEncFrameOptions& options, krvLayerEncodeConfig* layer,
                                      int32_t marking_mode) {
    // Takes over the layer's settings for this frame, then repairs the long-term slots after a
    // reported loss or a smaller slot count. The next long-term index is chosen again only if the
    // present one no longer fits.
    if (!opened_) return kEncRefBeginNotOpen;
    NoteModeChange(layer);
    recovery_request_ = layer->ltr == 1 && layer->recovery.state >= 1;
    // Compared before `slot_count_` is overwritten below, since it needs the previous frame's
    // count.
    slots_shrank_ = layer->ltr_slots_minus1 + 1 < slot_count_;
    layer_ = layer;
    marking_mode_ = marking_mode;
    temporal_mode_ = options.temporal_layer_mode;
    temporal_count_ = options.temporal_layer_count;
    slot_count_ = layer->ltr_slots_minus1 + 1;
    if (direct_) reserved_slot_ = layer->ltr_slots_minus1;
    // The slot flags are kept per index: a slot count above them is refused with the
    // reference count it cannot exceed either.
    if (slot_count_ > max_refs || slot_count_ > kMaxSlots) return kEncRefTooManySlots;
    if (layer->ltr == 1 && slot_count_ < 1) return kEncRefNoSlot;
    // An IDR picture empties the lists when it is marked, so there are no slots to repair.
    if (current_->picture_type == kEncPicIdr) return 0;
    if (recovery_request_) {
        InvalidateNewerLongTerm();
        if (slots_shrank_) DropExcessLongTerm();
    } else {
        if (!slots_shrank_) return 0;
        DropExcessLongTerm();
    }
    if (layer->ltr == 1 && NeedNewLongTermIdx()) return ChooseLongTermIdx();
    return 0;
}

// A change of the long-term mode restarts the interval and withdraws the table published to the
// layer. The previous mode is updated in MarkCurrent, so the change counts until a picture has
// been marked.
void krvCEncReflist::NoteModeChange(krvLayerEncodeConfig* layer) {
    if (layer->ltr == previous_mode_) return;
    frames_since_mark_ = 0;
    std::fill(std::begin(lt_info_), std::end(lt_info_), krvLongTermEntry{});
    layer->long_terms = nullptr;
    layer->long_term_count = 0;
}

// Long-term pictures later than the lost frame may depend on it, so their slot flags are cleared.
// With a lost frame at 100, a picture at 101 loses its flag and one at 100 keeps it. The pictures
// stay in the list but are no longer chosen as references.
void krvCEncReflist::InvalidateNewerLongTerm() {
    if (!recovery_request_) return;
    const int32_t lost = unwrapped(uint16_t(layer_->recovery.lost_frame_num));
    for (int i = 0; i < long_count_; ++i) {
        const krvCYuvPicture* p = long_list_[i];
        if (slot_in_use(p->LongTermFrameIdx) && unwrapped(p->time16) > lost) slot_in_use_[p->LongTermFrameIdx] = 0;
    }
}

// Only the flags are cleared here; the pictures leave the list when ReleaseBeyondMaxIdx applies
// the lower limit.
void krvCEncReflist::DropExcessLongTerm() {
    for (int i = 0; i < long_count_; ++i) {
        const int idx = long_list_[i]->LongTermFrameIdx;
        if (idx < slot_count_) continue;
        if (idx < kMaxSlots) slot_in_use_[idx] = 0;
        if (idx == lt_idx_in_use_) lt_idx_in_use_ = -1;
    }
}

// A new index is needed when the present one lies outside the slots, or when it is occupied
// although fewer pictures than slots are in use. With all slots in use, the index already picked
// for replacement stays.
int krvCEncReflist::NeedNewLongTermIdx() const {
    int n = 0;
    for (int i = 0; i < long_count_; ++i)
        n += slot_in_use(long_list_[i]->LongTermFrameIdx);
    return next_lt_idx_ >= slot_count_ || (n < slot_count_ && slot_in_use(next_lt_idx_));
}

krv_result krvCEncReflist::ChooseLongTermIdx() {
    // With acknowledgements the last slot is kept for the picture the receiver has not yet
    // confirmed.
    const int m = slot_count_ - (direct_ ? 1 : 0);
    // With acknowledgements and a single slot, nothing is left below the reserved one, and the
    // index stays as it was.
    if (m <= 0) return 0;
    for (int i = 0; i < m; ++i)
        if (!slot_in_use_[i]) {
            next_lt_idx_ = i;
            return 0;
        }
    if (!direct_) {
        // All slots are taken, so the index moves round robin and steps over the one noted in
        // `lt_idx_in_use_`. With 4 slots and index 3 the next is 0, or 1 if 0 is that noted index.
        int i = (next_lt_idx_ + 1) % m;
        if (i == lt_idx_in_use_) i = i + 1 < m ? i + 1 : 0;
        next_lt_idx_ = i;
        return 0;
    }
    // With acknowledgements, the picture with the oldest unwrapped time among the first `m`
    // long-term entries gives up its index.
    const krvCYuvPicture* oldest = nullptr;
    for (int i = 0; i < std::min(long_count_, m); ++i)
        if (!oldest || unwrapped(long_list_[i]->time16) < unwrapped(oldest->time16)) oldest = long_list_[i];
    if (oldest) next_lt_idx_ = oldest->LongTermFrameIdx;
    return 0;
}

// Decides how the current picture will be stored. A recovery request comes first; with
// acknowledgements a long-term mark needs a forced mark or absent feedback; otherwise the interval
// and the slots decide.
krv_result krvCEncReflist::DecideMarking() {
    if (!opened_) return kEncRefDecideNotOpen;
    uint8_t& decision = current_->marking;
    if (recovery_request_) {
        decision = kMarkRecovery;
        frames_since_mark_ = 0;
        return 0;
    }
    decision = kMarkShortTerm;
    if (layer_->ltr != 1) return 0;
    if (direct_) {
        if (feedback_suspended()) return 0;
        const bool force = direct_->frame_entry && (direct_->frame_entry->picture_flags & krvDirectInputRefs::kForceMark);
        if (force || !has_feedback()) {
            decision = kMarkLongTerm;
            frames_since_mark_ = 0;
        }
        return 0;
    }
    // Only temporal layer 0 becomes long-term here, because a picture of a higher layer could not
    // be referenced by the layers below it.
    if (current_->temporal_id != 0) return 0;
    // MarkCurrent counts reference pictures after the decision resets the counter, so an interval
    // of 30 puts long-term marks 30 reference pictures apart. Unfilled or reduced slots bring the
    // mark forward.
    if (frames_since_mark_ >= layer_->ltr_interval || long_count_ < slot_count_ || slots_shrank_) {
        decision = kMarkLongTerm;
        frames_since_mark_ = 0;
    }
    return 0;
}

// An intra picture does not wait for the interval: in long-term mode it is marked long-term,
// except that with acknowledgements the mark must be forced.
krv_result krvCEncReflist::DecideMarkingIntra() {
    if (!opened_) return kEncRefDecideIntraNotOpen;
    const bool force = direct_ && direct_->frame_entry && (direct_->frame_entry->picture_flags & krvDirectInputRefs::kForceMark);
    if (layer_->ltr == 1 && (!direct_ || force)) {
        current_->marking = kMarkLongTerm;
        frames_since_mark_ = 0;
    } else {
        current_->marking = kMarkShortTerm;
    }
    return 0;
}

krv_result krvCEncReflist::ClearMarking() {
    if (!opened_) return kEncRefClearNotOpen;
    current_->marking = kMarkShortTerm;
    return 0;
}

// Changes the picture type or temporal layer when the references at hand cannot carry the planned
// one. Feedback mode leaves the plan alone.
krv_result krvCEncReflist::ConfirmPictureType(int is_reference) {
    if (!opened_) return kEncRefConfirmNotOpen;
    if (direct_) return 0;
    krvCYuvPicture* c = current_;
    if (c->picture_type != kEncPicP && c->picture_type != kEncPicSkipped) return 0;
    bool usable = false;
    for (int i = 0; i < long_count_ && !usable; ++i)
        usable = usable_long_term(long_list_[i]);
    if (is_long_term_decision(c->marking)) {
        // A P picture to be stored long-term needs a usable long-term reference; without one it
        // becomes an IDR picture in temporal layer 0.
        if (!usable) {
            c->picture_type = kEncPicIdr;
            c->temporal_id = 0;
        }
        return 0;
    }
    // The layer change below matters only when the window is full, so that storing this picture
    // pushes out the oldest short-term one, and no long-term picture could stand in for it.
    if (!is_reference || temporal_mode_ != 1 || short_count_ == 0 || short_count_ < max_refs - long_count_ || usable)
        return 0;
    int per_layer[8] = {};
    for (int i = 0; i < short_count_; ++i) {
        const int t = short_list_[i]->temporal_id;
        if (t <= c->temporal_id && t < 8) ++per_layer[t];
    }
    const krvCYuvPicture* oldest = short_list_[short_count_ - 1];
    // If the picture about to fall out is the last of a lower temporal layer, the current one
    // takes over that layer. With short-term layers {1, 0}, newest first, and a current layer of
    // 1, the current picture moves to layer 0, so that layer keeps a reference.
    if (oldest->temporal_id < c->temporal_id && per_layer[oldest->temporal_id] == 1) {
        c->picture_type = kEncPicP;
        c->temporal_id = oldest->temporal_id;
    }
    return 0;
}

// Short-term pictures come first and long-term ones start at `n_short`. This also brings the
// picture numbers up to date for this frame, which ChooseRefs and the modification commands
// compare.
krv_result krvCEncReflist::BuildList0() {
    if (!opened_) return kEncRefList0NotOpen;
    ClearList0();
    int n_short = 0, n_long = 0;
    krvComputeFrameNumWrap(current_->FrameNum, MaxFrameNum, short_list_, short_count_, list0_, &n_short);
    krvComputeLongTermPicNum(long_list_, long_count_, list0_ + n_short, &n_long);
    list0_short_size_ = n_short;
    list0_long_start_ = n_short;
    list0_long_size_ = n_long;
    list0_size_ = n_short + n_long;
    if (list0_size_ == 0 || list0_size_ > max_refs) return kEncRefBadList0;
    return 0;
}

// Picks one reference from list 0 and notes its FrameNum as the target for the list modification.
krv_result krvCEncReflist::ChooseRefs() {
    if (!opened_) return kEncRefChooseNotOpen;
    const krvCYuvPicture* chosen = nullptr;
    if (!direct_) {
        auto consider = [&](const krvCYuvPicture* p) {
            if (p->temporal_id <= current_->temporal_id && (!chosen || p->PicNum > chosen->PicNum)) chosen = p;
        };
        // A recovery picture skips the short-term entries and predicts only from long-term
        // pictures whose slots survived the loss.
        if (current_->marking == kMarkShortTerm || current_->marking == kMarkLongTerm)
            for (int j = list0_short_start_; j < list0_short_start_ + list0_short_size_; ++j)
                consider(list0_[j]);
        for (int j = list0_long_start_; j < list0_long_start_ + list0_long_size_; ++j)
            if (slot_in_use(list0_[j]->LongTermFrameIdx)) consider(list0_[j]);
        if (!chosen) return kEncRefNoUsableRef;
    } else {
        if (list0_size_ == 0) return kEncRefEmptyList0;
        const krvRefFeedback* fb = has_feedback() ? direct_->feedback : nullptr;
        for (int j = 0; j < list0_size_ && fb && !chosen; ++j)
            if (list0_[j]->time16 == fb->reference_time) chosen = list0_[j];
        // Also set when there is no feedback at all; the newest picture in list 0 is used then.
        direct_->reference_not_found = chosen == nullptr;
        if (!chosen) {
            chosen = list0_[0];
            for (int j = 1; j < list0_size_; ++j)
                if (unwrapped(list0_[j]->time16) > unwrapped(chosen->time16)) chosen = list0_[j];
        }
    }
    mod_count_ = 1;
    mod_targets_[0] = chosen->FrameNum;
    return 0;
}

krv_result krvCEncReflist::WriteListModification(krvRefListModification* record) {
    if (!opened_) return kEncRefModifyNotOpen;
    record->ref_pic_list_modification_flag_l0 = 0;
    const bool only_chosen = layer_ && layer_->usage_gt1;
    // With a single entry the chosen picture is already first, so commands are written only for
    // two or more, or when the list is to be cut to the chosen picture.
    if (mod_count_ > 0 && (only_chosen || list0_size_ >= 2)) {
        record->ref_pic_list_modification_flag_l0 = 1;
        if (krv_result rc = BuildModificationCommands(record); ns_util::krv_failed(rc)) return rc;
    }
    if (only_chosen) list0_size_ = mod_count_;
    return 0;
}

// Emits one command per target and applies the same move to list 0, keeping it equal to the list a
// decoder builds.
krv_result krvCEncReflist::BuildModificationCommands(krvRefListModification* record) {
    int pred = current_->FrameNum;
    int i = 0;
    for (; i < mod_count_; ++i) {
        int j = 0;
        while (j < list0_size_ && list0_[j]->FrameNum != mod_targets_[i])
            ++j;
        if (j == list0_size_) return kEncRefTargetMissing;
        const krvCYuvPicture* p = list0_[j];
        auto& e = record->entries[i];
        e = {};
        if (p->marking == kMarkShortTerm) {
            // Each short-term number is coded relative to the previous one, starting from the
            // current FrameNum. From 10 to PicNum 7, d is 3: idc 0 with value 2. From 7 to 9, d is
            // -2: idc 1 with value 1.
            const int d = pred - p->PicNum;
            // d = 0 names the picture one whole frame_num cycle ahead, which wraps to itself.
            e.modification_of_pic_nums_idc = d > 0 ? 0 : 1;
            e.abs_diff_pic_num_minus1 = d > 0 ? d - 1 : d < 0 ? -d - 1 : MaxFrameNum - 1;
            pred = p->PicNum;
        } else if (is_long_term_decision(p->marking)) {
            e.modification_of_pic_nums_idc = 2;
            e.long_term_pic_num = p->LongTermPicNum;
        } else {
            return kEncRefBadDecision;
        }
        MoveEntry(list0_, j, i);
    }
    // Value 3 ends the command list, and a decoder reads up to it.
    record->entries[i] = {3, 0, 0};
    return 0;
}

// Times are compared unwrapped, so a wrap does not make an old picture look newest. After
// ClearList0 the first entry is null and the result is 0.
krv_result krvCEncReflist::GetNewestRefTime(uint16_t* time) const {
    const krvCYuvPicture* newest = list0_[0];
    for (int j = 1; j < list0_size_; ++j)
        if (unwrapped(list0_[j]->time16) > unwrapped(newest->time16)) newest = list0_[j];
    *time = newest ? newest->time16 : 0;
    return 0;
}

krv_result krvCEncReflist::GetLayerRefTime(uint16_t*) const {
    return 0;
}

// The record is kept by pointer and MarkNonIdr reads its adaptive flag later, so it must live
// until MarkCurrent. An IDR picture has only two flags and no commands.
krv_result krvCEncReflist::WriteMarking(krvDecRefPicMarking* record) {
    if (!opened_) return kEncRefMarkingNotOpen;
    marking_record_ = record;
    if (current_->picture_type != kEncPicIdr) return BuildMarkingCommands();
    record->no_output_of_prior_pics_flag = 0;
    record->long_term_reference_flag = is_long_term_decision(current_->marking);
    record->adaptive_ref_pic_marking_mode_flag = 0;
    return 0;
}

void krvCEncReflist::write_mmco(int* position, int op, int diff_minus1, int long_term_pic_num, int idx,
                                int max_plus1) {
    marking_record_->entries[(*position)++] = {op, diff_minus1, long_term_pic_num, idx, max_plus1};
}

// Writes the commands a decoder needs to store this non-IDR picture as decided. The encoder's own
// lists change later, in MarkCurrent, so the two must follow the same rules.
krv_result krvCEncReflist::BuildMarkingCommands() {
    krvDecRefPicMarking* m = marking_record_;
    // PicNums relative to this picture: a picture without list 0 (an I picture) has not
    // computed them.
    krvCYuvPicture* wrapped[kMaxPictures];
    int n = 0;
    krvComputeFrameNumWrap(current_->FrameNum, MaxFrameNum, short_list_, short_count_, wrapped, &n);
    if (direct_) {
        // Working counts of what the lists will hold once the feedback commands are applied; the
        // real lists stay unchanged until then.
        work_short_ = short_count_;
        work_long_ = long_count_;
        std::fill(std::begin(feedback_commands_), std::end(feedback_commands_), krvRefFeedbackCommand{});
        std::fill(std::begin(still_present_), std::end(still_present_), 0);
        std::fill(still_present_, still_present_ + short_count_, 1);
    }
    m->adaptive_ref_pic_marking_mode_flag = 0;
    mmco4_written_ = 0;
    int position = 0;
    if (current_->marking == kMarkShortTerm) {
        if (direct_ && !feedback_suspended()) {
            if (!has_feedback()) return kEncRefNoFeedback;
            if (krv_result rc = BuildFeedbackCommands(&position); ns_util::krv_failed(rc)) return rc;
            // Without any command the adaptive flag stays 0 and a decoder uses its sliding window.
            if (position > 0) {
                m->adaptive_ref_pic_marking_mode_flag = 1;
                write_mmco(&position, 0, 0, 0, 0, 0);
            }
        }
        return 0;
    }
    m->adaptive_ref_pic_marking_mode_flag = 1;
    if (direct_) {
        // With no feedback yet, the picture goes to the reserved slot, which ChooseLongTermIdx
        // leaves out of its choice.
        if (!has_feedback()) {
            next_lt_idx_ = reserved_slot_;
        } else {
            if (krv_result rc = BuildFeedbackCommands(&position); ns_util::krv_failed(rc)) return rc;
            const int proposed = direct_->feedback->proposed_idx;
            // A proposal outside the slots below the reserved one would name no slot we keep.
            if (proposed >= 0 && proposed < reserved_slot_) next_lt_idx_ = proposed;
        }
    }
    const int in_use = direct_ ? work_short_ + work_long_ : short_count_ + long_count_;
    // Adaptive marking has no sliding window, so a full set needs an explicit removal, unless the
    // new picture replaces one at the same index.
    if (in_use >= max_refs && !long_term_holds(next_lt_idx_)) {
        int oldest = -1;
        if (direct_) {
            // Searches from the oldest end for a picture the feedback commands have not moved, and
            // stops before entry 0, the newest.
            for (int i = short_count_ - 1; i > 0 && oldest < 0; --i)
                if (still_present_[i]) oldest = i;
            if (oldest < 0) return kEncRefNothingToRemove;
        } else {
            oldest = short_count_ - 1;
        }
        // Operation 1 carries the distance less one: current PicNum 12 and oldest 9 give 2.
        if (oldest >= 0)
            write_mmco(&position, 1, current_->PicNum - short_list_[oldest]->PicNum - 1, 0, 0, 0);
    }
    // The number of slots is announced once per picture, before an operation assigns an index: 4
    // slots allow indices 0 to 3. The feedback commands may already have written it.
    if (!mmco4_written_) write_mmco(&position, 4, 0, 0, 0, slot_count_);
    mmco4_written_ = 1;
    write_mmco(&position, 6, 0, 0, next_lt_idx_, 0);
    write_mmco(&position, 0, 0, 0, 0, 0);
    return 0;
}

// Walks list 0 against the feedback. A picture in `times_a` keeps its place, a short-term one in
// `times_b` becomes long-term, and a long-term one in neither, below the reserved slot, is
// released. Each change is written as a command and noted for ApplyFeedbackCommands.
krv_result krvCEncReflist::BuildFeedbackCommands(int* position) {
    const krvRefFeedback& fb = *direct_->feedback;
    const int count_a = clamp_count(fb.count_a), count_b = clamp_count(fb.count_b);
    int n = 0;
    for (int j = 0; j < list0_size_; ++j) {
        krvCYuvPicture* p = list0_[j];
        const bool long_term = is_long_term_decision(p->marking);
        if (index_of(fb.times_a, count_a, p->time16) >= 0) {
            if (long_term && p->picture_type != kEncPicIdr) return kEncRefAckedLongTerm;
            continue;
        }
        if (const int k = index_of(fb.times_b, count_b, p->time16); k >= 0) {
            if (long_term) {
                if (p->LongTermFrameIdx == reserved_slot_) return kEncRefReservedAcked;
                continue;
            }
            int c = fb.long_term_idx[k];
            // An index the slots below the reserved one do not have takes the next slot.
            if (c < 0 || c >= reserved_slot_) c = next_lt_idx_;
            // Taking the next index uses it up, so another is chosen at once for the following
            // conversion or for the current picture.
            if (c == next_lt_idx_) {
                slot_in_use_[c] = 1;
                ChooseLongTermIdx();
            }
            // Our own note keeps the plain PicNum, while the written command carries the
            // difference: current 12 and picture 10 give 1.
            feedback_commands_[n++] = {3, p->PicNum, c};
            for (int i = 0; i < short_count_; ++i)
                if (short_list_[i] == p) still_present_[i] = 0;
            --work_short_;
            ++work_long_;
            if (!mmco4_written_) write_mmco(position, 4, 0, 0, 0, slot_count_);
            mmco4_written_ = 1;
            write_mmco(position, 3, current_->PicNum - p->PicNum - 1, 0, c, 0);
            continue;
        }
        if (long_term && p->LongTermFrameIdx < reserved_slot_) {
            if (p->LongTermFrameIdx >= 0) slot_in_use_[p->LongTermFrameIdx] = 0;
            feedback_commands_[n++] = {2, 0, p->LongTermFrameIdx};
            --work_long_;
            write_mmco(position, 2, 0, p->LongTermPicNum, 0, 0);
        }
    }
    // Operation 0 marks the end for ApplyFeedbackCommands.
    feedback_commands_[n] = {};
    return 0;
}

// Repeats on the encoder's lists what BuildFeedbackCommands told the decoder. Pictures are found
// by PicNum, so those numbers must not be recomputed in between.
krv_result krvCEncReflist::ApplyFeedbackCommands() {
    for (const krvRefFeedbackCommand& c : feedback_commands_) {
        if (c.op == 0) break;
        if (c.op == 1) {
            ReleaseByFrameNum(short_list_, &short_count_, c.pic_num, long_count_);
        } else if (c.op == 2) {
            ReleaseByLongTermIdx(long_list_, &long_count_, c.idx, short_list_);
        } else if (c.op == 3) {
            int at = -1;
            for (int i = 0; i < short_count_ && at < 0; ++i)
                if (short_list_[i]->PicNum == c.pic_num) at = i;
            if (at < 0) return kEncRefFeedbackMissing;
            short_list_[at]->marking = kMarkLongTerm;
            InsertSorted(long_list_, &long_count_, c.idx, short_list_, &short_count_, at);
        }
    }
    return 0;
}

// ---- after the picture

krv_result krvCEncReflist::MarkCurrent(int is_reference) {
    if (!opened_) return kEncRefMarkNotOpen;
    // A picture that is not a reference leaves both lists untouched.
    if (is_reference) {
        const krv_result rc = current_->picture_type == kEncPicIdr ? MarkIdr() : MarkNonIdr();
        if (ns_util::krv_failed(rc)) return rc;
        if (layer_->ltr == 1) {
            PublishLongTermInfo();
            ++frames_since_mark_;
        }
    }
    previous_mode_ = layer_->ltr;
    return 0;
}

// Empties the lists first, which also puts the next long-term index at 0, the index a decoder
// gives a long-term IDR picture. The release limit follows the decoder too: 0 for a long-term IDR,
// -1 for a short-term one.
krv_result krvCEncReflist::MarkIdr() {
    if (krv_result rc = ResetLists(); ns_util::krv_failed(rc)) return rc;
    if (!is_long_term_decision(current_->marking)) {
        last_release_limit_ = -1;
        MarkShortTerm(short_list_, &short_count_, 0, long_count_);
        return 0;
    }
    last_release_limit_ = 0;
    MarkCurrentLongTerm(next_lt_idx_);
    slot_in_use_[next_lt_idx_] = 1;
    lt_idx_in_use_ = next_lt_idx_;
    return ChooseLongTermIdx();
}

krv_result krvCEncReflist::MarkNonIdr() {
    const bool adaptive = marking_record_ && marking_record_->adaptive_ref_pic_marking_mode_flag;
    if (!is_long_term_decision(current_->marking)) {
        // Feedback commands are replayed only if they were written, which the adaptive flag shows.
        if (has_feedback() && adaptive)
            if (krv_result rc = ApplyFeedbackCommands(); ns_util::krv_failed(rc)) return rc;
        // A full window keeps its count: the oldest picture falls out behind the list.
        MarkShortTerm(short_list_, &short_count_, short_count_, long_count_);
        return 0;
    }
    // Indices above the announced slot count go first, matching operation 4, before pictures are
    // converted or stored.
    ReleaseBeyondMaxIdx();
    if (has_feedback())
        if (krv_result rc = ApplyFeedbackCommands(); ns_util::krv_failed(rc)) return rc;
    MarkCurrentLongTerm(next_lt_idx_);
    if (next_lt_idx_ >= 0 && next_lt_idx_ < kMaxSlots) slot_in_use_[next_lt_idx_] = 1;
    return ChooseLongTermIdx();
}

// The last limit is remembered, so the list is searched only when the slot count has changed.
void krvCEncReflist::ReleaseBeyondMaxIdx() {
    if (layer_->ltr_slots_minus1 == last_release_limit_) return;
    last_release_limit_ = layer_->ltr_slots_minus1;
    ReleaseLongTermAbove(long_list_, &long_count_, last_release_limit_, short_list_);
}

// Makes room by the same rule as the written commands: with `max_refs` 4, three short-term and one
// long-term picture, a new index drops the oldest short-term one and leaves two of each.
void krvCEncReflist::MarkCurrentLongTerm(int idx) {
    if (long_count_ + short_count_ >= max_refs && !long_term_holds(idx) && short_count_ > 0)
        ReleaseByFrameNum(short_list_, &short_count_, short_list_[short_count_ - 1]->PicNum, long_count_);
    InsertSorted(long_list_, &long_count_, idx, short_list_, &short_count_, short_count_);
}

void krvCEncReflist::PublishLongTermInfo() {
    PublishLongTermTable(-1);
}

// The layer receives a pointer to this object's own table, which is overwritten at the next
// publication. Only slots in use are listed, and a `held_idx` of -1 flags no entry as held.
void krvCEncReflist::PublishLongTermTable(int held_idx) {
    std::fill(std::begin(lt_info_), std::end(lt_info_), krvLongTermEntry{});
    int n = 0;
    for (int i = 0; i < long_count_ && n < kMaxSlots; ++i) {
        const krvCYuvPicture* p = long_list_[i];
        const int idx = p->LongTermFrameIdx;
        if (slot_in_use(idx)) lt_info_[n++] = {p->time16, p->temporal_id, 0, held_idx >= 0 && idx == held_idx};
    }
    layer_->long_terms = lt_info_;
    layer_->long_term_count = n;
}

// The entry just behind the short-term pictures is the next spare one. This must follow
// MarkCurrent, which sets the count that locates it.
void krvCEncReflist::NextPicture() {
    krvCYuvPicture* next = short_list_[short_count_];
    krvReleasePictureBuffer(next);
    current_ = next;
}

}  // namespace ns_avc
