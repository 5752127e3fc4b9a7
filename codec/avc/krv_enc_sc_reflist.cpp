/*
 * Keeps the encoder's H.264 reference pictures per temporal layer and writes the marking commands
 * that make a decoder keep the same ones. For a frame, BeginFrame takes over the settings and
 * settles the budgets, DecideMarking stores a long- or short-term decision in the current picture,
 * and ChooseRefs and BuildMarkingCommands read it from there. MarkCurrent then carries out on the
 * encoder's own lists what the commands tell the decoder, so the two must stay in step. Clearing a
 * slot_in_use_ or kept_ flag only condemns a picture; a later marking step removes it.
 */
#include "codec/avc/krv_enc_sc_reflist.h"

#include <algorithm>
#include <climits>

namespace ns_avc {

namespace {

// Long-term slots per temporal layer, by the number of temporal layers.
constexpr int kLongTermBudget[5][5] = {
    {9, 0, 0, 0, 0}, {3, 5, 0, 0, 0}, {2, 1, 4, 0, 0}, {2, 1, 1, 2, 0}, {2, 1, 1, 1, 0},
};

bool is_long_term_decision(uint8_t marking) {
    return marking == kMarkLongTerm || marking == kMarkRecovery;
}

}  // namespace

krvCScEncReflist::krvCScEncReflist(uintptr_t owner, krvCDpbMgr* dpb, int32_t max_frame_num)
    : krvCEncReflist(owner, dpb, max_frame_num) {}

krv_result krvCScEncReflist::Open(int max_refs) {
    return OpenRecords(max_refs, 3, 47, kScRefOpenNoMemory);
}

krv_result krvCScEncReflist::ResetLists() {
    // The per-layer state is cleared even when the base class reports a failure. Zero is a valid
    // slot index and frame number, so "none" is -1 in oldest_, last_marked_ and in_use_.
    const krv_result rc = krvCEncReflist::ResetLists();
    recovery_ref_ = -1;
    std::fill(std::begin(kept_), std::end(kept_), 0);
    std::fill(std::begin(lt_count_), std::end(lt_count_), 0);
    std::fill(std::begin(layer_next_idx_), std::end(layer_next_idx_), 0);
    std::fill(std::begin(oldest_), std::end(oldest_), -1);
    std::fill(std::begin(last_marked_), std::end(last_marked_), -1);
    std::fill(std::begin(in_use_), std::end(in_use_), -1);
    return rc;
}

// Runs from BeginFrame after layer_, temporal_count_ and slot_count_ are stored, since it reads
// all three. Layers beyond the active count keep a budget of 0.
krv_result krvCScEncReflist::ComputeLayerBudgets() {
    if (!opened_) return kScRefBudgetNotOpen;
    std::fill(std::begin(st_budget_), std::end(st_budget_), 0);
    std::fill(std::begin(lt_budget_), std::end(lt_budget_), 0);
    const int layers = std::clamp<int>(temporal_count_, 1, kLayers);
    if (layer_->ltr == 1) {
        // Slots are dealt from the base layer up, each layer taking its table entry or what is
        // left. With 3 layers and 4 slots the row 2, 1, 4 gives 2, 1 and 1, and nothing is left
        // over.
        int left = slot_count_;
        for (int l = 0; l < layers; ++l) {
            lt_budget_[l] = std::min(kLongTermBudget[layers - 1][l], left);
            left -= lt_budget_[l];
        }
        // More slots than the row adds up to are refused: 2 layers hold 3 + 5 = 8, so a ninth slot
        // would belong to no layer.
        if (left > 0) return kScRefSlotsLeftOver;
        if (lt_budget_[0] < 2) return kScRefBaseLayerShort;
        for (int l = 0; l < layers; ++l)
            if (lt_budget_[l] == 0) return kScRefLayerWithoutSlot;
    }
    // References not set aside for slots go to short-term pictures, one for each upper layer and
    // the rest for the base. With max_refs 8, 4 slots and 3 layers, free_refs_ is 4 and the shares
    // are 2, 1 and 1.
    free_refs_ = max_refs - slot_count_;
    st_budget_[0] = free_refs_ - layers + 1;
    for (int l = 1; l < layers; ++l)
        st_budget_[l] = 1;
    if (st_budget_[0] < 1) return kScRefNoShortTermRoom;
    return 0;
}

// Sets the state the other per-frame methods read, so it comes first. For an IDR picture it stops
// after the budgets, because MarkIdr empties the lists anyway; otherwise slots are revised only on
// a recovery request or a changed slot or layer count.
krv_result krvCScEncReflist::BeginFrame(const krvEncFrameOptions& options, krvLayerEncodeConfig* layer,
                                        int32_t marking_mode) {
    if (!opened_) return kScRefBeginNotOpen;
    NoteModeChange(layer);
    recovery_request_ = layer->ltr == 1 && layer->recovery.state >= 1;
    // Both comparisons need the previous frame's counts, so they stand before temporal_count_ and
    // slot_count_ are overwritten.
    layer_count_changed_ = options.temporal_layer_count != temporal_count_;
    changed_ = layer->ltr_slots_minus1 + 1 != slot_count_ || layer_count_changed_;
    layer_ = layer;
    marking_mode_ = marking_mode;
    temporal_mode_ = options.temporal_layer_mode;
    temporal_count_ = options.temporal_layer_count;
    slot_count_ = layer->ltr_slots_minus1 + 1;
    if (slot_count_ > max_refs || slot_count_ > kMaxSlots) return kScRefTooManySlots;
    if (layer->ltr == 1 && slot_count_ < 2) return kScRefTooFewSlots;
    if (changed_)
        if (krv_result rc = ComputeLayerBudgets(); ns_util::krv_failed(rc)) return rc;
    if (current_->picture_type == kEncPicIdr) return 0;
    if (recovery_request_) {
        InvalidateNewerLongTerm();
        if (changed_) DropExcessLongTerm();
    } else {
        if (!changed_) return 0;
        DropExcessLongTerm();
    }
    // The picture held for recovery by layer 0 stays reported even when its slot went.
    for (int l = 1; l < kLayers; ++l)
        if (in_use_[l] >= 0 && !slot_in_use(in_use_[l])) in_use_[l] = -1;
    if (layer->ltr == 1 && NeedNewLongTermIdx())
        if (krv_result rc = ChooseLongTermIdx(); ns_util::krv_failed(rc)) return rc;
    // With every flag cleared, ComputeOldestPerLayer leaves all of oldest_ at -1, and the
    // short-term pictures present now go at the next short-term marking or long-term marking in
    // mode 0.
    ClearLayerFlags(0);
    return ComputeOldestPerLayer();
}

void krvCScEncReflist::ClearLayerFlags(int from) {
    for (int l = std::max(from, 0); l < kLayers; ++l)
        kept_[l] = 0;
}

// Finds, for each kept layer that has used up its short-term budget, the picture to give up when
// the layer gains another; -1 means nothing has to go.
krv_result krvCScEncReflist::ComputeOldestPerLayer() {
    int count[kLayers] = {};
    for (int i = 0; i < short_count_; ++i)
        if (short_list_[i]->temporal_id < kLayers) ++count[short_list_[i]->temporal_id];
    for (int l = 0; l < kLayers; ++l) {
        oldest_[l] = -1;
        // With a budget of 2 and pictures of PicNum 4 and 6, the one with 4 is picked and its
        // FrameNum stored; with one picture the layer is skipped. PicNum decides the age, since
        // FrameNum starts over at MaxFrameNum.
        if (!kept_[l] || count[l] < st_budget_[l] || l >= temporal_count_) continue;
        const krvCYuvPicture* oldest = nullptr;
        for (int i = 0; i < short_count_; ++i)
            if (short_list_[i]->temporal_id == l && (!oldest || short_list_[i]->PicNum < oldest->PicNum))
                oldest = short_list_[i];
        if (!oldest) return kScRefKeptLayerEmpty;
        oldest_[l] = oldest->FrameNum;
    }
    return 0;
}

// Only clears slot flags. The pictures stay in long_list_ until BuildMarkingCommands has written
// their removal and MarkNonIdr releases them.
void krvCScEncReflist::InvalidateNewerLongTerm() {
    if (!recovery_request_) return;
    const krvLayerRecovery& r = layer_->recovery;
    const int32_t lost = unwrapped(uint16_t(r.lost_frame_num));
    for (int i = 0; i < long_count_; ++i) {
        const krvCYuvPicture* p = long_list_[i];
        const int idx = p->LongTermFrameIdx;
        if (!slot_in_use(idx) || idx == in_use_[0]) continue;
        bool free = false;
        // With a counter of 2 this frees pictures of temporal id 1 and up that are newer than the
        // lost frame, and base-layer pictures stay. Times are compared through unwrapped() because
        // 16-bit values start over after 65535.
        if (r.state == 1) free = p->temporal_id >= r.counter - 1 && unwrapped(p->time16) > lost;
        if (r.state == 2) free = p->temporal_id > 0 || unwrapped(p->time16) > lost;
        if (r.state == 3) free = p->temporal_id > 0 || p->time16 != uint16_t(r.reported_frame_num);
        if (free) slot_in_use_[idx] = 0;
    }
}

// An index at or past the new slot count has no slot any more: going from 4 slots to 2 drops
// indexes 2 and 3. After a change of the layer count, long-term pictures above layer 0 go as well.
void krvCScEncReflist::DropExcessLongTerm() {
    for (int i = 0; i < long_count_; ++i) {
        const krvCYuvPicture* p = long_list_[i];
        if (p->LongTermFrameIdx >= slot_count_ || (layer_count_changed_ && p->temporal_id != 0))
            if (p->LongTermFrameIdx >= 0 && p->LongTermFrameIdx < kMaxSlots) slot_in_use_[p->LongTermFrameIdx] = 0;
    }
}

// An index needs replacing when it lies outside the slots, or when its layer is under budget but
// would overwrite a slot in use. A layer at its budget may point at a used slot, since it has to
// replace a picture.
int krvCScEncReflist::NeedNewLongTermIdx() const {
    for (int l = 0; l < std::min<int>(temporal_count_, kLayers); ++l) {
        if (layer_next_idx_[l] >= slot_count_) return 1;
        if (lt_count_[l] < lt_budget_[l] && slot_in_use(layer_next_idx_[l])) return 1;
    }
    return 0;
}

// Gives each active layer the slot its next long-term picture will take. Nothing is reserved: two
// layers under budget can both get the lowest free slot, which works because one picture is marked
// at a time and each long-term mark ends by choosing again.
krv_result krvCScEncReflist::ChooseLongTermIdx() {
    // Counted anew from the slot flags, so pictures condemned by a recovery or a drop no longer
    // weigh on their layer's budget.
    std::fill(std::begin(lt_count_), std::end(lt_count_), 0);
    for (int i = 0; i < long_count_; ++i)
        if (slot_in_use(long_list_[i]->LongTermFrameIdx) && long_list_[i]->temporal_id < kLayers)
            ++lt_count_[long_list_[i]->temporal_id];
    // The long-term picture with the smallest PicNum among those `eligible` admits, leaving
    // out the one held for recovery and any outside the slots.
    auto oldest_of = [&](auto eligible) {
        const krvCYuvPicture* best = nullptr;
        for (int i = 0; i < long_count_; ++i) {
            const krvCYuvPicture* p = long_list_[i];
            if (!eligible(p) || p->LongTermFrameIdx == in_use_[0] || p->LongTermFrameIdx >= slot_count_) continue;
            if (!best || p->PicNum < best->PicNum) best = p;
        }
        return best;
    };
    for (int l = 0; l < std::min<int>(temporal_count_, kLayers); ++l) {
        if (lt_count_[l] < lt_budget_[l]) {
            int free_slot = -1;
            for (int i = 0; i < slot_count_ && free_slot < 0; ++i)
                if (!slot_in_use_[i]) free_slot = i;
            if (free_slot >= 0) {
                layer_next_idx_[l] = free_slot;
                continue;
            }
            // Every slot is taken: the layer takes one back from itself or from a layer
            // holding more than its share.
            const krvCYuvPicture* p = oldest_of([&](const krvCYuvPicture* q) {
                // With budgets 2, 1, 1 on 4 slots and counts 2, 2, 0, layer 2 may take the older
                // picture of layer 1, which holds one too many, but none of layer 0.
                const int t = q->temporal_id;
                return t == l || (t < kLayers && lt_count_[t] > lt_budget_[t]);
            });
            if (!p) return kScRefNoSlotToShare;
            layer_next_idx_[l] = p->LongTermFrameIdx;
        } else {
            // A full layer replaces its own oldest: of PicNum 10 and 30, the slot of 10 is written
            // next. This fails if the layer's only picture is the one held for recovery.
            const krvCYuvPicture* p = oldest_of([&](const krvCYuvPicture* q) { return q->temporal_id == l; });
            if (!p) return kScRefNoSlotToReuse;
            layer_next_idx_[l] = p->LongTermFrameIdx;
        }
    }
    return 0;
}

// Needs BeginFrame's flags and must run before ChooseRefs, GetLayerRefTime, BuildMarkingCommands
// and MarkCurrent, which branch on current_->marking.
krv_result krvCScEncReflist::DecideMarking() {
    if (!opened_) return kScRefDecideNotOpen;
    uint8_t& decision = current_->marking;
    const int t = std::min<int>(current_->temporal_id, kLayers - 1);
    if (recovery_request_) {
        decision = kMarkRecovery;
    } else if (layer_->ltr == 1) {
        // The three conditions are joined before the choice is made. A layer with a budget of 2
        // marks long-term until two are held and short-term after that, unless slots or layers
        // changed or the marking mode is 2.
        decision = lt_count_[t] < lt_budget_[t] || changed_ || marking_mode_ == 2 ? kMarkLongTerm : kMarkShortTerm;
    } else {
        decision = kMarkShortTerm;
    }
    return 0;
}

// Fills mod_targets_ with FrameNum values, the preferred reference first. Only pictures of the
// same or a lower temporal layer qualify, so a stream can lose its upper layers and still decode;
// a long-term decision leaves short-term pictures out altogether.
krv_result krvCScEncReflist::ChooseRefs() {
    if (!opened_) return kScRefChooseNotOpen;
    const int t = current_->temporal_id;
    const int lt = std::min(t, kLayers - 1);
    const bool long_only = is_long_term_decision(current_->marking);
    auto usable = [&](const krvCYuvPicture* p, bool long_term) {
        return p->temporal_id <= t && (!long_term || slot_in_use(p->LongTermFrameIdx));
    };
    // Short-term references must be newer than the last long-term mark of this layer or
    // below.
    int32_t floor = INT32_MIN;
    if (!long_only && last_marked_[lt] >= 0) {
        // A mark with a FrameNum above the current one dates from before the numbers started over:
        // with MaxFrameNum 16, a mark at 14 and a current 3, the floor is 14 - 16 = -2.
        floor = last_marked_[lt] > current_->FrameNum ? last_marked_[lt] - MaxFrameNum : last_marked_[lt];
        for (int j = list0_long_start_; j < list0_long_start_ + list0_long_size_; ++j)
            if (list0_[j]->FrameNum == last_marked_[lt]) floor = list0_[j]->PicNum;
    }
    const int short_end = list0_short_start_ + list0_short_size_;
    const int long_end = list0_long_start_ + list0_long_size_;
    const krvCYuvPicture* chosen = nullptr;
    if (!long_only)
        for (int j = list0_short_start_; j < short_end; ++j)
            if (usable(list0_[j], false) && list0_[j]->PicNum > floor && (!chosen || list0_[j]->PicNum > chosen->PicNum))
                chosen = list0_[j];
    int usable_long = 0;
    for (int j = list0_long_start_; j < long_end; ++j) {
        if (!usable(list0_[j], true)) continue;
        ++usable_long;
        if (!chosen || list0_[j]->PicNum > chosen->PicNum) chosen = list0_[j];
    }
    mod_count_ = 0;
    if (!chosen) return long_only || list0_long_size_ == 0 ? 0 : kScRefNoUsableLongTerm;
    mod_targets_[mod_count_++] = chosen->FrameNum;
    if (layer_ref_mode_ != 1) return 0;
    if (!long_only)
        for (int j = list0_short_start_; j < short_end; ++j)
            if (list0_[j] != chosen && usable(list0_[j], false) && list0_[j]->PicNum > floor)
                mod_targets_[mod_count_++] = list0_[j]->FrameNum;
    if (!long_only || usable_long > 1)
        for (int j = list0_long_start_; j < long_end; ++j)
            if (list0_[j] != chosen && usable(list0_[j], true)) mod_targets_[mod_count_++] = list0_[j]->FrameNum;
    return 0;
}

// Reports the time of the newest picture of exactly the current layer. The one held for recovery
// counts only when there is no other, and without either the current picture's own time is given,
// so *time is always written.
krv_result krvCScEncReflist::GetLayerRefTime(uint16_t* time) const {
    const int t = current_->temporal_id;
    const int holder_idx = in_use_[std::min(t, kLayers - 1)];
    const krvCYuvPicture* newest = nullptr;
    const krvCYuvPicture* holder = nullptr;
    auto consider = [&](const krvCYuvPicture* p) {
        if (!newest || unwrapped(p->time16) > unwrapped(newest->time16)) newest = p;
    };
    if (!is_long_term_decision(current_->marking))
        for (int i = 0; i < short_count_; ++i)
            if (short_list_[i]->temporal_id == t) consider(short_list_[i]);
    for (int i = 0; i < long_count_; ++i) {
        const krvCYuvPicture* p = long_list_[i];
        if (holder_idx >= 0 && p->LongTermFrameIdx == holder_idx) {
            holder = p;
            continue;
        }
        if (p->temporal_id == t && slot_in_use(p->LongTermFrameIdx)) consider(p);
    }
    *time = newest ? newest->time16 : holder ? holder->time16 : current_->time16;
    return 0;
}

// Turns the decision into H.264 memory management commands. On the way it clears kept_ and sets
// recovery_ref_ and next_lt_idx_, which MarkNonIdr then applies to the encoder's lists, so it has
// to run before MarkCurrent.
krv_result krvCScEncReflist::BuildMarkingCommands() {
    krvDecRefPicMarking* m = marking_record_;
    krvCYuvPicture* wrapped[kMaxPictures];
    int n = 0;
    krvComputeFrameNumWrap(current_->FrameNum, MaxFrameNum, short_list_, short_count_, wrapped, &n);
    m->adaptive_ref_pic_marking_mode_flag = 0;
    mmco4_written_ = 0;
    int position = 0;
    const int t = std::min<int>(current_->temporal_id, kLayers - 1);
    auto remove_short = [&](const krvCYuvPicture* p) {
        // Command 1 carries the distance less one: from a current PicNum of 10, picture 7 is
        // written as 2.
        write_mmco(&position, 1, current_->PicNum - p->PicNum - 1, 0, 0, 0);
    };
    auto not_kept = [&](const krvCYuvPicture* p) { return p->temporal_id >= kLayers || !kept_[p->temporal_id]; };
    if (!is_long_term_decision(current_->marking)) {
        // A single reference slides without commands.
        if (max_refs == 1) return 0;
        m->adaptive_ref_pic_marking_mode_flag = 1;
        for (int i = 0; i < short_count_; ++i)
            if (not_kept(short_list_[i])) remove_short(short_list_[i]);
        // A full layer gives up its oldest picture for the current one. The test of kept_ matters,
        // as a layer not kept has just had all its pictures removed above and one would be named
        // twice.
        recovery_ref_ = oldest_[t];
        if (recovery_ref_ >= 0 && kept_[t]) {
            const krvCYuvPicture* p = nullptr;
            for (int i = 0; i < short_count_ && !p; ++i)
                if (short_list_[i]->FrameNum == recovery_ref_) p = short_list_[i];
            if (!p) return kScRefRecoveryRefMissing;
            remove_short(p);
        }
        write_mmco(&position, 0, 0, 0, 0, 0);
        return 0;
    }
    m->adaptive_ref_pic_marking_mode_flag = 1;
    // Command 4 limits long-term indexes to the slot count and so drops those beyond it; the mode
    // 0 loop therefore writes command 2 only for freed indexes within the limit.
    write_mmco(&position, 4, 0, 0, 0, layer_->ltr_slots_minus1 + 1);
    mmco4_written_ = 1;
    if (marking_mode_ == 2) {
        for (int i = 0; i < short_count_; ++i)
            remove_short(short_list_[i]);
        for (int i = 0; i < long_count_; ++i)
            write_mmco(&position, 2, 0, long_list_[i]->LongTermPicNum, 0, 0);
        next_lt_idx_ = 0;
    } else if (marking_mode_ == 0) {
        // A long-term mark on layer t also ends the short-term pictures of t and above, while
        // lower layers keep theirs: at t = 1 only layer 0 can keep any. MarkNonIdr reads the same
        // flags afterwards.
        ClearLayerFlags(t);
        for (int i = 0; i < short_count_; ++i)
            if (not_kept(short_list_[i])) remove_short(short_list_[i]);
        if (recovery_request_ || changed_)
            for (int i = 0; i < long_count_; ++i) {
                const krvCYuvPicture* p = long_list_[i];
                if (!slot_in_use(p->LongTermFrameIdx) && p->LongTermFrameIdx <= layer_->ltr_slots_minus1)
                    write_mmco(&position, 2, 0, p->LongTermPicNum, 0, 0);
            }
        next_lt_idx_ = layer_next_idx_[t];
    }
    // Command 6 gives the current picture its index, after the removals so that room is made
    // first, and command 0 closes the list. In marking mode 1 the index is whatever next_lt_idx_
    // already holds.
    write_mmco(&position, 6, 0, 0, next_lt_idx_, 0);
    write_mmco(&position, 0, 0, 0, 0, 0);
    return 0;
}

krv_result krvCScEncReflist::MarkCurrent(int is_reference) {
    if (!opened_) return kScRefMarkNotOpen;
    if (is_reference) {
        const krv_result rc = current_->picture_type == kEncPicIdr ? MarkIdr() : MarkNonIdr();
        if (ns_util::krv_failed(rc)) return rc;
        if (layer_->ltr == 1) {
            PublishLongTermInfo();
            if (layer_ref_mode_ == 1)
                frames_since_mark_ = 0;
            else if (current_->temporal_id == 0)
                ++frames_since_mark_;
        }
    }
    previous_mode_ = layer_->ltr;
    return 0;
}

krv_result krvCScEncReflist::MarkIdr() {
    if (krv_result rc = ResetLists(); ns_util::krv_failed(rc)) return rc;
    const int t = std::min<int>(current_->temporal_id, kLayers - 1);
    if (!is_long_term_decision(current_->marking)) {
        last_release_limit_ = -1;
        MarkShortTerm(short_list_, &short_count_, 0, long_count_);
        // ResetLists has just cleared the flag. Without setting it the next short-term marking
        // would release the IDR picture as unkept.
        kept_[t] = 1;
        return ComputeOldestPerLayer();
    }
    last_release_limit_ = 0;
    const int idx = next_lt_idx_;
    MarkCurrentLongTerm(idx);
    slot_in_use_[idx] = 1;
    // The mark counts for this layer and those above, which may all reference it; ChooseRefs takes
    // last_marked_ as the lower bound for their short-term references.
    for (int l = t; l < kLayers; ++l)
        last_marked_[l] = current_->FrameNum;
    in_use_[t] = idx;
    return ChooseLongTermIdx();
}

void krvCScEncReflist::ReleaseShortTermAt(int i) {
    krvReleasePictureBuffer(short_list_[i]);
    MoveEntry(short_list_, i, picture_count - long_count_ - 1);
    --short_count_;
}

void krvCScEncReflist::ReleaseUnkeptShortTerm() {
    // Runs from the back because ReleaseShortTermAt moves entries, and a forward walk could skip
    // the one that takes the freed place.
    for (int i = short_count_ - 1; i >= 0; --i) {
        const int l = short_list_[i]->temporal_id;
        if (l >= kLayers || !kept_[l]) ReleaseShortTermAt(i);
    }
}

// Repeats on the encoder's lists what BuildMarkingCommands wrote: the same kept_ flags, the same
// recovery_ref_ and the same index. A removal added to one of the two methods has to be added to
// the other.
krv_result krvCScEncReflist::MarkNonIdr() {
    const int t = std::min<int>(current_->temporal_id, kLayers - 1);
    if (!is_long_term_decision(current_->marking)) {
        ReleaseUnkeptShortTerm();
        if (recovery_ref_ >= 0 && kept_[t])
            for (int i = 0; i < short_count_; ++i)
                if (short_list_[i]->FrameNum == recovery_ref_) {
                    ReleaseShortTermAt(i);
                    break;
                }
        MarkShortTerm(short_list_, &short_count_, short_count_, long_count_);
        kept_[t] = 1;
        return ComputeOldestPerLayer();
    }
    if (marking_mode_ == 2)
        if (krv_result rc = ResetLists(); ns_util::krv_failed(rc)) return rc;
    ReleaseBeyondMaxIdx();
    if (marking_mode_ == 0) {
        ReleaseUnkeptShortTerm();
        // Indexes above the limit are already gone through ReleaseBeyondMaxIdx. The walk is
        // backward because the release shortens the list.
        if (recovery_request_ || changed_)
            for (int i = long_count_ - 1; i >= 0; --i) {
                const krvCYuvPicture* p = long_list_[i];
                if (!slot_in_use(p->LongTermFrameIdx) && p->LongTermFrameIdx <= layer_->ltr_slots_minus1)
                    ReleaseByLongTermIdx(long_list_, &long_count_, p->LongTermPicNum, short_list_);
            }
    }
    const int idx = next_lt_idx_;
    MarkCurrentLongTerm(idx);
    if (idx >= 0 && idx < kMaxSlots) slot_in_use_[idx] = 1;
    for (int l = t; l < kLayers; ++l)
        last_marked_[l] = current_->FrameNum;
    // The slot's former picture is replaced, so no layer may go on naming it as held. This has to
    // come before a refresh picture is entered as the held one, or that entry would be wiped at
    // once.
    for (int l = 0; l < kLayers; ++l)
        if (in_use_[l] == idx) in_use_[l] = -1;
    if (current_->picture_type == kEncPicRefresh) in_use_[t] = idx;
    if (t == 0) frames_since_mark_ = 0;
    return ChooseLongTermIdx();
}

void krvCScEncReflist::PublishLongTermInfo() {
    PublishLongTermTable(in_use_[0]);
}

}  // namespace ns_avc
