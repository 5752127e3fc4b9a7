/*
 * Carries the input stream's reference picture handling over to the re-encoded output. Pictures
 * are paired across the two streams' lists by tag, since frame numbers and long-term indices may
 * differ between them. For a picture, SetRefCount restores the working long-term table from the
 * saved one, a Prepare method sets up and reorders list 0 and writes the matching commands, and
 * TranslateMarking or GenerateLongTermMarking produces the marking operations. These claim slots
 * in long_term_used ahead of the real marking; a successful MarkReference then rebuilds both
 * tables from the lists. The per-picture macroblock maps are also allocated and owned here.
 */
#include "codec/avc/krv_trc_reflist.h"

#include <algorithm>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

using Op = krvDecRefPicMarking::entry;

// Non-existing frames, the ones inferred for gaps in frame_num, count as references too, because
// they occupy places in the short-term list.
bool is_reference(const krvCYuvPicture* p) {
    return p && (p->state == kPicReference || p->state == kPicNonExisting);
}

}  // namespace

// Gives each picture of the buffer, up to kMaxPictures, one zeroed block for its macroblock
// records and map. Blocks of an earlier Init are released first, so calling it again does not leak
// them.
krv_result krvCTrcScReflist::Init(int n) {
    FreeBlocks();
    // The plain list's set-up: the transcoder keeps its maps in its own blocks, so the
    // screen records of the decoder's list are not made.
    if (krv_result rc = krvCDecReflist::Init(n); ns_util::krv_failed(rc)) return rc;
    const int mbs = (dpb->width_ / 16) * (dpb->height_ / 16);
    // One allocation holds the header, three words and two bytes per macroblock. For 1920x1088
    // that is 120 * 68 = 8160 macroblocks, so 14 * 8160 = 114240 bytes after the header.
    const size_t bytes = sizeof(krvTrcPictureBlock) + size_t(mbs) * (2 * sizeof(uint8_t) + 3 * sizeof(uint32_t));
    for (int i = 0; i < dpb->count() && i < kMaxPictures; ++i) {
        auto* block = static_cast<krvTrcPictureBlock*>(ns_util::krv_aligned_calloc(bytes, 0, 0));
        if (block == nullptr) {
            // Uninit also releases the blocks already made for earlier pictures, so a failed Init
            // leaves none behind.
            Uninit();
            return kTrcReflistNoBlocks;
        }
        // Words first, so every array keeps its natural alignment.
        auto* words = reinterpret_cast<uint32_t*>(block + 1);
        block->mb.mv = words;
        block->mb.sad = words + mbs;
        block->map = words + 2 * mbs;
        auto* bytes_at = reinterpret_cast<uint8_t*>(words + 3 * mbs);
        block->mb.type = bytes_at;
        block->mb.qp = bytes_at + mbs;
        block->mb_count = mbs;
        blocks[i] = block;
        // The picture merely borrows the block; ownership stays with blocks[], and FreeBlocks
        // clears this pointer.
        dpb->picture(i)->picture_record = block;
    }
    std::fill(std::begin(long_term_used), std::end(long_term_used), 0);
    std::fill(std::begin(long_term_saved), std::end(long_term_saved), 0);
    return 0;
}

void krvCTrcScReflist::Uninit() {
    krvCScDecReflist::Uninit();
    FreeBlocks();
}

// Runs at the start of Init as well as from Uninit, so it has to work with empty entries and
// without a dpb. The pictures' records are cleared because they would otherwise point into freed
// memory.
void krvCTrcScReflist::FreeBlocks() {
    for (auto& b : blocks) {
        ns_util::krv_aligned_free(b);
        b = nullptr;
    }
    if (dpb)
        for (int i = 0; i < dpb->count(); ++i)
            if (dpb->picture(i)) dpb->picture(i)->picture_record = nullptr;
}

// Starts a picture's reference decisions. The index limit is held to the last slot so that it can
// bound loops over the table.
krv_result krvCTrcScReflist::SetRefCount(const krvTrcRefCount& counts) {
    if (!initialised) return kTrcReflistNotReady;
    ref_count = counts.count;
    max_long_term_idx = std::min(counts.max_long_term_idx, kLongTermSlots - 1);
    // Drops the slots claimed for a picture that was prepared but never stored as a reference.
    std::copy(std::begin(long_term_saved), std::end(long_term_saved), long_term_used);
    return 0;
}

// The record is kept by pointer, so it must outlive its later use; null is accepted. With flag 0
// the earlier targets stay as they were.
krv_result krvCTrcScReflist::SetMarkingTargets(int flag, int32_t value, krvDecRefPicMarking* out) {
    if (flag == 0) return kTrcNoMarkingTarget;
    marking_value = value;
    out_marking = out;
    if (out) out->no_output_of_prior_pics_flag = out->long_term_reference_flag = 0;
    return 0;
}

// Orders pictures by a tag that wraps at 65536: a larger result is a younger picture. A tag above
// the current one must come from before the wrap, so with current tag 3, tag 65534 becomes -2 and
// sorts as older than tag 1. The picture must not be null.
int krvCTrcScReflist::Age(const krvCYuvPicture* p) const {
    const int own = current ? current->tag : 0;
    return p->tag > own ? p->tag - 65536 : p->tag;
}

bool krvCTrcScReflist::FindInputRef0() const {
    const krvCYuvPicture* wanted = input_ && input_->list0_length > 0 ? input_->list0[0] : nullptr;
    if (wanted == nullptr) return false;
    for (int i = 0; i < list0_length; ++i)
        if (list0[i] && list0[i]->tag == wanted->tag) return true;
    return false;
}

// Finds the output's copy of an input picture, or null when the output no longer holds it in the
// list asked for. The caller chooses the list, since a picture may be short-term on one side and
// long-term on the other.
const krvCYuvPicture* krvCTrcScReflist::OutputOf(const krvCYuvPicture* in, bool long_term) const {
    if (in == nullptr) return nullptr;
    if (long_term) {
        for (int i = 0; i < long_count; ++i)
            if (long_list[i]->tag == in->tag) return long_list[i];
    } else {
        for (int i = 0; i < short_count; ++i)
            if (is_reference(short_list[i]) && !short_list[i]->long_term && short_list[i]->tag == in->tag)
                return short_list[i];
    }
    return nullptr;
}

// Gives the output's frame_num for an input short-term picture. The result -1 has two meanings
// that missing_input separates: true when the input's own list lacks the picture, false when the
// input has it but the output does not. TranslateMmcos fails on the first and skips the operation
// on the second.
int krvCTrcScReflist::FindShortTermMatch(int input_frame_num, bool* missing_input) const {
    *missing_input = true;
    if (input_ == nullptr) return -1;
    const krvCYuvPicture* in = nullptr;
    for (int i = 0; i < input_->short_count && !in; ++i) {
        const krvCYuvPicture* p = input_->short_list[i];
        if (is_reference(p) && !p->long_term && p->FrameNum == input_frame_num) in = p;
    }
    if (in == nullptr) return -1;
    *missing_input = false;
    const krvCYuvPicture* out = OutputOf(in, false);
    return out ? out->FrameNum : -1;
}

const krvCYuvPicture* krvCTrcScReflist::FindLongTermMatch(int input_long_term_pic_num) const {
    if (input_ == nullptr) return nullptr;
    for (int i = 0; i < input_->long_count; ++i)
        if (input_->long_list[i]->LongTermPicNum == input_long_term_pic_num)
            return OutputOf(input_->long_list[i], true);
    return nullptr;
}

// Tries the wished index, then the lowest free slot, then the slot of the oldest long-term
// picture. fresh tells whether the slot was empty, that is, whether using it adds a reference
// instead of replacing one. With top 1, slot 0 taken and wish 3, the result is 1 and fresh.
int krvCTrcScReflist::AllocLongTermIdx(int wish, bool* fresh) {
    *fresh = false;
    const int top = std::min(max_long_term_idx, kLongTermSlots - 1);
    if (wish >= 0 && wish <= top) {
        *fresh = !long_term_used[wish];
        long_term_used[wish] = 1;
        return wish;
    }
    for (int i = 0; i <= top; ++i)
        if (!long_term_used[i]) {
            long_term_used[i] = 1;
            *fresh = true;
            return i;
        }
    const krvCYuvPicture* oldest = nullptr;
    for (int i = 0; i < long_count; ++i)
        if (!oldest || Age(long_list[i]) < Age(oldest)) oldest = long_list[i];
    // Reusing an occupied slot leaves fresh false, so the caller makes no extra room for it.
    return oldest ? oldest->LongTermFrameIdx : 0;
}

// Reorders list0 in place and writes commands that make a decoder arrive at the same order. Only
// entry 0 is chosen: the input's first reference when follow_input is set and it is found,
// otherwise the youngest picture. The others keep their relative order but are still written out.
void krvCTrcScReflist::BuildListModification(krvRefListModification* out, bool follow_input) {
    const int count = std::min(list0_length, kMaxPictures - 1);
    const int curr = current->FrameNum;
    int pred = curr;
    int written = 0;
    input_ref0_present = 0;
    for (int i = 0; i < count; ++i) {
        int at = -1;
        if (i == 0 && follow_input) {
            const krvCYuvPicture* wanted = input_ && input_->list0_length > 0 ? input_->list0[0] : nullptr;
            for (int k = 0; wanted && k < count && at < 0; ++k)
                if (list0[k] && list0[k]->tag == wanted->tag) at = k;
            input_ref0_present = at >= 0;
        }
        // Long-term pictures compete here as well, since age goes by tag and not by picture
        // number.
        if (i == 0 && at < 0)
            for (int k = 0; k < count; ++k)
                if (list0[k] && (at < 0 || Age(list0[k]) > Age(list0[at]))) at = k;
        // Later entries stay where they are; the move is then from a position to itself.
        if (at < 0) at = i;
        MoveEntry(list0, at, i);
        const krvCYuvPicture* p = list0[i];
        if (p == nullptr) break;
        auto& e = out->entries[written++];
        e = {};
        if (p->long_term) {
            e.modification_of_pic_nums_idc = 2;
            // Long-term entries are named directly and leave pred alone, as the difference chain
            // runs through short-term pictures.
            e.long_term_pic_num = p->LongTermPicNum;
            continue;
        }
        // Each short-term picture is coded as a difference from the one before it, starting at the
        // current frame_num. With current 10 and picture numbers 9, 7, 8 this gives idc 0 with 0,
        // idc 0 with 1, and idc 1 with 0.
        const int f = p->PicNum;
        if (pred - f > 0) {
            e.modification_of_pic_nums_idc = 0;
            e.abs_diff_pic_num_minus1 = pred - f - 1;
        } else if (pred - f < 0) {
            e.modification_of_pic_nums_idc = 1;
            e.abs_diff_pic_num_minus1 = f - pred - 1;
        } else {
            e.modification_of_pic_nums_idc = 1;
            // A difference of zero cannot be coded because the field holds the difference minus 1,
            // so a full turn of MaxFrameNum leads back to the same number.
            e.abs_diff_pic_num_minus1 = MaxFrameNum - 1;
        }
        pred = f;
    }
    // Operation 3 ends the command list and is written even when no entry precedes it.
    out->entries[written] = {3, 0, 0};
    out->ref_pic_list_modification_flag_l0 = written > 0;
}

krv_result krvCTrcScReflist::PrepareInputOrderLists(krvRefListModification* out) {
    if (krv_result rc = InitRefPicList0(current->FrameNum); ns_util::krv_failed(rc)) return rc;
    BuildListModification(out, true);
    return 0;
}

// Predicts from the youngest picture regardless of the input's order, and stores the current
// picture as long-term. The list must be initialised first, since both the commands and the
// marking read list0.
krv_result krvCTrcScReflist::PrepareRepeatLists(krvRefListModification* out, krvDecRefPicMarking* marking) {
    if (krv_result rc = InitRefPicList0(current->FrameNum); ns_util::krv_failed(rc)) return rc;
    if (list0_length <= 0) return kTrcRepeatNoReference;
    if (ref_count <= 0) return kTrcRepeatNoCount;
    BuildListModification(out, false);
    *marking = krvDecRefPicMarking{};
    return GenerateLongTermMarking(marking);
}

krv_result krvCTrcScReflist::PrepareIdrLists(krvRefListModification* out, krvDecRefPicMarking* marking) {
    if (krv_result rc = InitRefPicList0(current->FrameNum); ns_util::krv_failed(rc)) return rc;
    if (list0_length <= 0) return kTrcIdrNoReference;
    BuildListModification(out, false);
    *marking = krvDecRefPicMarking{};
    return 0;
}

// Rewrites the input's marking for the output; a null input counts as an empty record. In an IDR
// picture operations are not allowed, so an operation 6 in the input turns into
// long_term_reference_flag, which claims slot 0 of an emptied table.
krv_result krvCTrcScReflist::TranslateMarking(krvDecRefPicMarking* out, const krvDecRefPicMarking* in, bool idr,
                                              int input_frame_num, bool input_was_non_reference) {
    const krvDecRefPicMarking none{};
    const krvDecRefPicMarking& input = in ? *in : none;
    *out = krvDecRefPicMarking{};
    if (idr) {
        bool op6 = false;
        for (int i = 0; input.adaptive_ref_pic_marking_mode_flag && i < 64; ++i) {
            const int op = input.entries[i].memory_management_control_operation;
            if (op == 0) break;
            op6 |= op == 6;
        }
        out->long_term_reference_flag = op6;
        std::fill(std::begin(long_term_used), std::end(long_term_used), 0);
        if (op6) long_term_used[0] = 1;
        return 0;
    }
    out->no_output_of_prior_pics_flag = input.no_output_of_prior_pics_flag;
    out->long_term_reference_flag = input.long_term_reference_flag;
    out->adaptive_ref_pic_marking_mode_flag = input.adaptive_ref_pic_marking_mode_flag;
    if (input.long_term_reference_flag) {
        std::fill(std::begin(long_term_used), std::end(long_term_used), 0);
        long_term_used[0] = 1;
    }
    if (input.adaptive_ref_pic_marking_mode_flag) return TranslateMmcos(out, input, input_frame_num);
    // A picture the input did not keep as a reference has no marking to translate, so a long-term
    // marking is generated for it.
    if (input_was_non_reference) {
        out->adaptive_ref_pic_marking_mode_flag = 1;
        if (ref_count <= 0) return kTrcGenerateNoCount;
        return GenerateLongTermMarking(out);
    }
    return 0;
}

// Searches list0 from the end, where the oldest short-term pictures stand, and returns an index or
// -1. Pictures that an operation 3 written earlier has already turned long-term are passed over:
// with current 10 and a coded difference of 2, that is picture number 10 - 3 = 7.
int krvCTrcScReflist::OldestShortTermInList0(const krvDecRefPicMarking& so_far, int written) const {
    const int curr = current->FrameNum;
    for (int i = list0_length - 1; i >= 0; --i) {
        const krvCYuvPicture* p = list0[i];
        if (p == nullptr || p->long_term) continue;
        bool turned = false;
        for (int k = 0; k < written && !turned; ++k) {
            const Op& e = so_far.entries[k];
            turned = e.memory_management_control_operation == 3 && curr - (e.difference_of_pic_nums_minus1 + 1) ==
                                                                        p->PicNum;
        }
        if (!turned) return i;
    }
    return -1;
}

krv_result krvCTrcScReflist::TranslateMmcos(krvDecRefPicMarking* out, const krvDecRefPicMarking& input,
                                            int input_frame_num) {
    int n = 0;
    const int curr = current->FrameNum;
    const int input_max = input_ && input_->MaxFrameNum > 0 ? input_->MaxFrameNum : 65536;
    const int output_max = MaxFrameNum > 0 ? MaxFrameNum : 65536;
    // Room is kept for an operation 1 in front of every operation and the closing 0.
    for (int i = 0; i < 64 && n < 62; ++i) {
        const Op& e = input.entries[i];
        const int op = e.memory_management_control_operation;
        if (op == 0) break;
        switch (op) {
            // The input's short-term removals are dropped; the output writes its own where it
            // needs room.
            case 1:
                break;
            case 2: {
                const krvCYuvPicture* p = FindLongTermMatch(e.long_term_pic_num);
                if (p == nullptr) break;
                // The fields are operation, difference, long-term picture number, long-term index
                // and index limit. The number must be the output's own, as its indices can differ
                // from the input's.
                out->entries[n++] = {2, 0, p->LongTermPicNum, 0, 0};
                if (p->LongTermFrameIdx >= 0 && p->LongTermFrameIdx < kLongTermSlots)
                    long_term_used[p->LongTermFrameIdx] = 0;
                break;
            }
            case 3: {
                if (ref_count < 1) return kTrcMmco3NoCount;
                // Recovers the input picture's frame_num with wrapping. For input_frame_num 2, a
                // coded difference of 4 and a maximum of 16, 2 - 4 - 1 = -3 becomes 13.
                const int frame_num =
                    ((input_frame_num - e.difference_of_pic_nums_minus1 - 1) % input_max + input_max) % input_max;
                bool missing = false;
                const int own = FindShortTermMatch(frame_num, &missing);
                if (missing) return kTrcMmco3NoInput;
                if (own < 0) break;
                bool fresh = false;
                const int idx = AllocLongTermIdx(e.long_term_frame_idx, &fresh);
                // The difference of picture numbers wraps as frame_num does.
                const int diff = ((curr - own - 1) % output_max + output_max) % output_max;
                out->entries[n++] = {3, diff, 0, idx, 0};
                break;
            }
            case 4: {
                // The limit can only shrink here. With ref_count 2 and an input value of 1,
                // ref_count becomes 1, the value written is 2, and the slots from 2 upwards are
                // freed.
                ref_count = std::min(ref_count, e.max_long_term_frame_idx_plus1);
                out->entries[n++] = {4, 0, 0, 0, ref_count + 1};
                for (int k = std::max(ref_count + 1, 0); k < kLongTermSlots; ++k)
                    long_term_used[k] = 0;
                break;
            }
            case 6: {
                if (ref_count < 1) return kTrcMmco6NoCount;
                bool fresh = false;
                const int idx = AllocLongTermIdx(e.long_term_frame_idx, &fresh);
                // A fresh slot adds a reference, so when list0 is full the oldest short-term
                // picture has to go first, and its operation 1 must stand before the 6. Entry 0 is
                // not given up for this: the call fails instead.
                if (fresh && list0_length >= max_num_ref_frames) {
                    const int at = OldestShortTermInList0(*out, n);
                    if (at < 0) return kTrcMmco6NoShortTerm;
                    if (at == 0) return kTrcMmco6OnlyEntry0;
                    out->entries[n++] = {1, curr - list0[at]->PicNum - 1, 0, 0, 0};
                }
                out->entries[n++] = {6, 0, 0, idx, 0};
                break;
            }
            default:
                out->entries[n++] = e;
                break;
        }
    }
    out->entries[n].memory_management_control_operation = 0;
    // When all operations were dropped, clearing the flag brings back sliding window marking; an
    // empty adaptive list would remove nothing.
    if (n == 0) out->adaptive_ref_pic_marking_mode_flag = 0;
    return 0;
}

// Stores the current picture as long-term in slot ref_count. Operation 4 has to precede operation
// 6 because it raises the limit that makes the index legal: for ref_count 2 it writes 3, and
// operation 6 then uses index 2.
krv_result krvCTrcScReflist::GenerateLongTermMarking(krvDecRefPicMarking* out) {
    const int slot = ref_count;
    int n = 0;
    const bool slot_free = slot >= 0 && slot < kLongTermSlots && !long_term_used[slot];
    // Room is needed only when the slot is free; an occupied slot is replaced and the number of
    // references stays the same.
    if (slot_free && list0_length >= max_num_ref_frames) {
        const int at = OldestShortTermInList0(*out, 0);
        if (at < 0 || list0_long_length >= ref_count + 1) return kTrcGenerateNoRoom;
        out->entries[n++] = {1, current->FrameNum - list0[at]->PicNum - 1, 0, 0, 0};
    }
    out->adaptive_ref_pic_marking_mode_flag = 1;
    out->entries[n++] = {4, 0, 0, 0, ref_count + 1};
    out->entries[n++] = {6, 0, 0, slot, 0};
    out->entries[n].memory_management_control_operation = 0;
    if (slot >= 0 && slot < kLongTermSlots) long_term_used[slot] = 1;
    return 0;
}

// The table is rebuilt only after a reference was stored successfully. In the other cases
// long_term_saved keeps its state, and the next SetRefCount returns to it.
krv_result krvCTrcScReflist::MarkReference(const krvDecRefPicMarking* record, int is_reference) {
    const krv_result rc = krvCScDecReflist::MarkReference(record, is_reference);
    if (!ns_util::krv_failed(rc) && is_reference) SyncLongTermTable();
    return rc;
}

// After a stored picture the table is what the lists hold; the next picture starts from it.
void krvCTrcScReflist::SyncLongTermTable() {
    std::fill(std::begin(long_term_used), std::end(long_term_used), 0);
    for (int i = 0; i < long_count; ++i) {
        const int idx = long_list[i]->LongTermFrameIdx;
        // Indices outside the table are skipped, which keeps the write within its bounds.
        if (idx >= 0 && idx < kLongTermSlots) long_term_used[idx] = 1;
    }
    std::copy(std::begin(long_term_used), std::end(long_term_used), long_term_saved);
}

}  // namespace ns_avc
