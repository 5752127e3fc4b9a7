/*
 * Tracks which decoded frames serve as H.264 references and which record the next frame is decoded
 * into. GetNewPicture gives the current record a buffer, InitRefPicList0 and then
 * ModifyRefPicList0 build list 0 for it, MarkReference files it as short-term or long-term, and
 * SelectNextTarget picks its successor. What ties these together is that the current picture
 * stands at short_list[short_count] until it is marked, so marking passes that index. The
 * screen-content list adds a record per picture, its own choice of the reference to drop, and a
 * log of the marking operations that took effect.
 */
#include "codec/avc/krv_dec_reflist.h"

#include <algorithm>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

bool used(const krvCYuvPicture* p) {
    return p && (p->state == kPicReference || p->state == kPicNonExisting);
}

}  // namespace

krv_result krvCDecReflist::Init(int max_refs) {
    Uninit();
    // dpb must already hold pictures: its count sets the extent of the lists and its first picture
    // becomes the decode target.
    picture_count = dpb->count();
    max_refs = std::min(max_refs, kMaxPictures - 1);
    this->max_refs = max_refs;
    max_num_ref_frames = max_refs;
    current = dpb->picture(0);
    // ResetLists spares the current picture, so it has to be released separately.
    krvReleasePictureBuffer(current);
    ResetLists();
    std::fill(std::begin(list0), std::end(list0), nullptr);
    list0_length = 0;
    initialised = 1;
    return 0;
}

void krvCDecReflist::ResetLists() {
    // Every picture goes back into the short list first, so that FlushExcept also reaches those
    // that were long-term. It then puts the current picture at slot 0, which with a count of 0 is
    // the decode target's position.
    for (int i = 0; i < picture_count; ++i)
        short_list[i] = dpb->picture(i);
    FlushExcept(short_list, &short_count, long_list, &long_count, current, 0);
    short_count = long_count = 0;
    MaxLongTermFrameIdx = -1;
    PrevRefFrameNum = 0;
    last_reference = nullptr;
}

krv_result krvCDecReflist::GetNewPicture(krvCYuvPicture** out) {
    if (!initialised) return kReflistNewNotInit;
    if (current->state != kPicFree) return kReflistCurrentBusy;
    if (krv_result rc = krvAcquirePictureBuffer(current); ns_util::krv_failed(rc)) return rc;
    if (numbering) current->tag = counter++;
    *out = current;
    return 0;
}

void krvCDecReflist::SelectNextTarget() {
    // This slot holds a free picture, the current one if it was not marked, or, when the window is
    // full, the oldest reference; releasing it below is what completes the sliding window.
    krvCYuvPicture* next = short_count < kMaxPictures ? short_list[short_count] : nullptr;
    if (next == nullptr) {
        // A damaged stream's marking failed with every picture left a reference and none to
        // decode into: the references go, as decoding waits for an IDR picture after the
        // failure anyway.
        ResetLists();
        next = short_list[0];
    }
    krvReleasePictureBuffer(next);
    current = next;
}

krv_result krvCDecReflist::ReleaseCurrent() {
    if (!initialised) return kReflistReleaseNotInit;
    return krvReleasePictureTwice(current);
}

krv_result krvCDecReflist::InitRefPicList0(int frame_num) {
    if (!initialised) return kReflistInitListNotInit;
    std::fill(std::begin(list0), std::end(list0), nullptr);
    int n_short = 0, n_long = 0;
    // The short list already runs from the most recently marked picture backwards, so nothing is
    // sorted. The call also stores each PicNum, which FindShortTerm needs during modification.
    krvComputeFrameNumWrap(frame_num, MaxFrameNum, short_list, short_count, list0, &n_short);
    krvComputeLongTermPicNum(long_list, long_count, list0 + n_short, &n_long);
    list0_short_start = 0;
    list0_short_length = n_short;
    list0_long_start = n_short;
    list0_long_length = n_long;
    list0_length = n_short + n_long;
    if (list0_length < 0) return kReflistNegativeLength;
    if (list0_length > max_num_ref_frames) return kReflistTooLong;
    return 0;
}

int krvCDecReflist::FindShortTerm(int pic_num) const {
    for (int i = 0; i < short_count; ++i)
        if (used(short_list[i]) && !short_list[i]->long_term && short_list[i]->PicNum == pic_num) return i;
    return -1;
}

krv_result krvCDecReflist::ModifyRefPicList0(int active, const krvRefListModification* mod) {
    if (!initialised) return kReflistModifyNotInit;
    // The upper limit is kMaxPictures - 1 because placing a picture below uses list0[active] as a
    // spare slot.
    active = std::clamp(active, 1, kMaxPictures - 1);
    modification = mod;
    const bool flag = mod && mod->ref_pic_list_modification_flag_l0;
    if (list0_length < active) {
        if (!flag) return kReflistShortWithoutModification;
        // Missing entries are padded with pictures from behind the decode target, as placeholders
        // for the modification to push out. With two short-term references, no long-term ones and
        // active 4, slots 2 and 3 receive short_list[3] and short_list[4].
        for (int i = list0_length, k = short_count + 1; i < active; ++i, ++k)
            list0[i] = k < picture_count ? short_list[k] : nullptr;
    }
    if (!flag && !used(list0[active - 1])) return kReflistLastUnused;
    if (flag) {
        const int curr = current->PicNum;
        int pred = curr;
        int ref_idx = 0;
        int ops = 0;
        for (const auto& e : mod->entries) {
            const int idc = e.modification_of_pic_nums_idc;
            if (idc == 3 || ref_idx >= active) break;
            krvCYuvPicture* pic = nullptr;
            if (idc == 0 || idc == 1) {
                // With MaxFrameNum 16, current 2 and a coded value of 3, this gives 2 - 4 = -2,
                // then 14 as the next prediction. As 14 is above 2, the number looked up is 14 -
                // 16 = -2, which is the PicNum krvComputeFrameNumWrap gave frame 14.
                int no_wrap =
                    idc == 0 ? pred - (e.abs_diff_pic_num_minus1 + 1) : pred + e.abs_diff_pic_num_minus1 + 1;
                if (no_wrap < 0) no_wrap += MaxFrameNum;
                if (no_wrap >= MaxFrameNum) no_wrap -= MaxFrameNum;
                pred = no_wrap;
                const int pic_num = no_wrap > curr ? no_wrap - MaxFrameNum : no_wrap;
                const int at = FindShortTerm(pic_num);
                if (at < 0) return kReflistNoShortTerm;
                pic = short_list[at];
            } else if (idc == 2) {
                for (int i = 0; i < long_count && !pic; ++i)
                    if (used(long_list[i]) && long_list[i]->LongTermPicNum == e.long_term_pic_num)
                        pic = long_list[i];
                if (!pic) return kReflistNoLongTerm;
            } else {
                continue;
            }
            // Clause 8.2.4.3: shift up, place the picture, then drop its later duplicate.
            for (int i = active; i > ref_idx; --i)
                list0[i] = list0[i - 1];
            list0[ref_idx++] = pic;
            // With active 3 and A B C, placing C first gives C A B C after the shift; this pass
            // keeps A and B and drops the old C. Without a duplicate it copies in place, and the
            // surplus entry at index active is cleared at the end.
            int out = ref_idx;
            for (int i = ref_idx; i <= active; ++i)
                if (list0[i] != pic) list0[out++] = list0[i];
            ++ops;
        }
        if (!used(list0[active - 1])) return kReflistModifiedLastUnused;
        modification_count = ops;
        reserved = 0;
    }
    for (int i = active; i < kMaxPictures; ++i)
        list0[i] = nullptr;
    list0_length = active;
    reference_tag = list0[0] ? list0[0]->tag : current->tag;
    return 0;
}

krv_result krvCDecReflist::MarkReference(const krvDecRefPicMarking* record, int is_reference) {
    if (!initialised) return kReflistMarkNotInit;
    marking = record;
    if (!is_reference) return 0;
    const krv_result rc = current->kind == 2 ? MarkIdr() : MarkNonIdr();
    if (ns_util::krv_failed(rc)) return rc;
    // Read after marking, because operation 5 has then set FrameNum to 0 and the next gap check
    // must count from there. A failed marking leaves the old value.
    PrevRefFrameNum = current->FrameNum;
    last_reference = current;
    return 0;
}

krv_result krvCDecReflist::MarkIdr() {
    // Brings the current picture to index 0 with no references left, which is why both branches
    // mark index 0.
    ResetLists();
    if (marking && marking->long_term_reference_flag) {
        MaxLongTermFrameIdx = 0;
        InsertSorted(long_list, &long_count, 0, short_list, &short_count, 0);
    } else {
        MaxLongTermFrameIdx = -1;
        MarkShortTerm(short_list, &short_count, 0, long_count);
    }
    return 0;
}

krv_result krvCDecReflist::MarkNonIdr() {
    if (marking && marking->adaptive_ref_pic_marking_mode_flag) {
        if (krv_result rc = ApplyMmco(); ns_util::krv_failed(rc)) return rc;
        if (short_count + long_count > max_num_ref_frames) return kReflistTooManyReferences;
        return 0;
    }
    MarkShortTerm(short_list, &short_count, short_count, long_count);
    return 0;
}

krv_result krvCDecReflist::ApplyMmco() {
    // Picture numbers relative to this picture, whether or not a list 0 was built for it.
    krvCYuvPicture* wrapped[kMaxPictures];
    int n = 0;
    // What matters here are the PicNum values this call stores in the pictures; wrapped merely
    // receives the pointers.
    krvComputeFrameNumWrap(current->FrameNum, MaxFrameNum, short_list, short_count, wrapped, &n);
    const int curr = current->PicNum;
    for (const auto& e : marking->entries) {
        const int op = e.memory_management_control_operation;
        if (op == 0) break;
        switch (op) {
            case 1:
                // With curr 10 and a coded value of 2, picture 7 is released. A number without a
                // match is passed over, unlike in operation 3.
                ReleaseByFrameNum(short_list, &short_count, curr - (e.difference_of_pic_nums_minus1 + 1),
                                  long_count);
                break;
            case 2:
                if (current->long_term && current->LongTermPicNum == e.long_term_pic_num)
                    return kReflistMmco2Current;
                ReleaseByLongTermIdx(long_list, &long_count, e.long_term_pic_num, short_list);
                break;
            case 3: {
                if (MaxLongTermFrameIdx < 0 || e.long_term_frame_idx > MaxLongTermFrameIdx)
                    return kReflistMmco3Index;
                if (current->long_term && current->LongTermFrameIdx == e.long_term_frame_idx)
                    return kReflistMmco3Current;
                const int at = FindShortTerm(curr - (e.difference_of_pic_nums_minus1 + 1));
                if (at < 0) return kReflistMmco3NoPicture;
                InsertSorted(long_list, &long_count, e.long_term_frame_idx, short_list, &short_count, at);
                break;
            }
            case 4: {
                // A coded 0 becomes -1, which releases every long-term reference and makes
                // operations 3 and 6 fail until a new maximum is set.
                const int max_idx = e.max_long_term_frame_idx_plus1 - 1;
                if (max_idx < -1 || max_idx > MaxFrameNum - 1 ||
                    (current->long_term && max_idx < current->LongTermFrameIdx))
                    return kReflistMmco4Index;
                MaxLongTermFrameIdx = max_idx;
                ReleaseLongTermAbove(long_list, &long_count, max_idx, short_list);
                break;
            }
            case 5:
                ResetLists();
                current->FrameNum = current->PicNum = 0;
                break;
            case 6: {
                if (MaxLongTermFrameIdx < 0 || e.long_term_frame_idx > MaxLongTermFrameIdx)
                    return kReflistMmco6Index;
                // The index short_count is the current picture's own position, so the short count
                // does not change.
                InsertSorted(long_list, &long_count, e.long_term_frame_idx, short_list, &short_count,
                             short_count);
                RecordOperation(e);
                if (short_count + long_count > max_num_ref_frames)
                    if (krv_result rc = DropForLongTermOverflow(); ns_util::krv_failed(rc)) return rc;
                continue;
            }
            default:
                continue;
        }
        RecordOperation(e);
    }
    // A picture still in the decoding state was not filed by operation 6, so it becomes a
    // short-term reference.
    if (current->state == kPicDecoding) {
        if (krv_result rc = MakeRoomForCurrent(); ns_util::krv_failed(rc)) return rc;
        MarkShortTerm(short_list, &short_count, short_count, long_count);
    }
    return 0;
}

krv_result krvCDecReflist::DropForLongTermOverflow() {
    if (conformance_mode != 1) return kReflistMmco6Overflow;
    // The oldest short-term reference goes; with none (long-term indices may reach
    // MaxFrameNum − 1, above the reference count) nothing can be dropped.
    if (short_count == 0) return kReflistTooManyReferences;
    krvReleasePictureBuffer(short_list[short_count - 1]);
    MoveEntry(short_list, short_count - 1, picture_count - long_count - 1);
    --short_count;
    return 0;
}

krv_result krvCDecReflist::FillFrameNumGap(int no_border_extension, int frame_num) {
    if (!gaps_allowed || MaxFrameNum <= 0) return 0;
    if (frame_num == PrevRefFrameNum || frame_num == (PrevRefFrameNum + 1) % MaxFrameNum) return 0;
    const int room = max_num_ref_frames - long_count;
    if (room <= 0) return GapNoRoomCode();
    // Counts the missing frames, adding MaxFrameNum because % can be negative: with MaxFrameNum
    // 16, previous 14 and frame 3 the gap is 4, namely 15, 0, 1 and 2. With room for only two, the
    // start moves to 1, as the earlier ones would be pushed out anyway.
    const int gap = ((frame_num - PrevRefFrameNum - 1) % MaxFrameNum + MaxFrameNum) % MaxFrameNum;
    int v = gap > room ? ((frame_num - room) % MaxFrameNum + MaxFrameNum) % MaxFrameNum
                       : (PrevRefFrameNum + 1) % MaxFrameNum;
    for (; v != frame_num; v = (v + 1) % MaxFrameNum) {
        if (short_count + long_count >= max_refs) {
            if (!GapSlidesWindow() || short_count == 0) break;  // the screen-content list stops when full
            krvReleasePictureBuffer(short_list[short_count - 1]);
            MoveEntry(short_list, short_count - 1, picture_count - long_count - 1);
            --short_count;
        }
        if (short_count + 1 >= picture_count) return GapBusyCode();
        // The slot at short_count belongs to the decode target, so a gap frame takes the record
        // behind it. Marking moves that record to the front and the target back by one, to the
        // raised count.
        krvCYuvPicture* p = short_list[short_count + 1];
        if (p->state != kPicFree) return GapBusyCode();
        if (krv_result rc = krvAttachPictureBuffer(p); ns_util::krv_failed(rc)) return rc;
        if (!no_border_extension) p->ExtendBorders();
        p->FrameNum = p->PicNum = v;
        if (numbering) p->tag = counter++;
        MarkNonExisting(short_list, &short_count, short_count + 1, long_count);
        PrevRefFrameNum = v;
    }
    return 0;
}

// ---- the screen-content list

krv_result krvCScDecReflist::Init(int max_refs) {
    if (krv_result rc = krvCDecReflist::Init(max_refs); ns_util::krv_failed(rc))
        return rc;  // frees old records
    const int n = dpb->count();
    // One 32-bit word per 16 × 16 block: 1280 × 720 needs 80 × 45 = 3600 words.
    const int words = (dpb->width_ / 16) * (dpb->height_ / 16);
    for (int i = 0; i < n && i < kMaxPictures; ++i) {
        records[i] =
            static_cast<krvScreenRecord*>(ns_util::krv_aligned_calloc(sizeof(krvScreenRecord), 0, 0));
        if (records[i])
            records[i]->static_map =
                static_cast<uint32_t*>(ns_util::krv_aligned_calloc(sizeof(uint32_t) * size_t(words), 0, 0));
        // The record is already in the array when its map fails, so Uninit frees the half-made one
        // as well.
        if (!records[i] || !records[i]->static_map) {
            Uninit();
            return kScReflistNoRecords;
        }
        dpb->picture(i)->screen_record = records[i];
    }
    return 0;
}

void krvCScDecReflist::Uninit() {
    krvCDecReflist::Uninit();
    FreeRecords();
}

void krvCScDecReflist::FreeRecords() {
    for (auto& r : records) {
        if (r) ns_util::krv_aligned_free(r->static_map);
        ns_util::krv_aligned_free(r);
        r = nullptr;
    }
    if (dpb)
        for (int i = 0; i < dpb->count(); ++i)
            if (dpb->picture(i)) dpb->picture(i)->screen_record = nullptr;
}

krv_result krvCScDecReflist::ReleaseCurrent() {
    if (!initialised) return kReflistReleaseNotInit;
    // A current picture already marked leaves its list first.
    if (current->state == kPicReference || current->state == kPicNonExisting) {
        if (current->long_term)
            ReleaseByLongTermIdx(long_list, &long_count, current->LongTermPicNum, short_list);
        else
            ReleaseByFrameNum(short_list, &short_count, current->PicNum, long_count);
    }
    const krv_result rc = krvReleasePictureTwice(current);
    // An unmarked picture still stands in this slot and stays the target; a marked one has moved
    // to the end of the short share, and another record takes its place.
    if (!ns_util::krv_failed(rc)) current = short_list[short_count];
    return rc;
}

krv_result krvCScDecReflist::MarkReference(const krvDecRefPicMarking* record, int is_reference) {
    if (!initialised) return kScReflistMarkNotInit;
    // The log starts with the flags alone. Entries are added as operations take effect, since they
    // can differ from the coded ones.
    applied = krvDecRefPicMarking{};
    applied_count_ = 0;
    if (record) {
        applied.no_output_of_prior_pics_flag = record->no_output_of_prior_pics_flag;
        applied.long_term_reference_flag = record->long_term_reference_flag;
        applied.adaptive_ref_pic_marking_mode_flag = record->adaptive_ref_pic_marking_mode_flag;
    }
    return krvCDecReflist::MarkReference(record, is_reference);
}

krv_result krvCScDecReflist::ApplyMmco() {
    const krv_result rc = krvCDecReflist::ApplyMmco();
    // Written after a failure too, so that a reader of the log finds its end.
    if (applied_count_ < 64) applied.entries[applied_count_].memory_management_control_operation = 0;
    return rc;
}

void krvCScDecReflist::RecordOperation(const krvDecRefPicMarking::entry& e) {
    // One of the 64 places is kept for the terminating 0; operations beyond 63 are left out of the
    // log.
    if (applied_count_ < 63) applied.entries[applied_count_++] = e;
}

int krvCScDecReflist::ChooseVictim(krv_result* rc) const {
    *rc = 0;
    if (conformance_mode != 1) {
        *rc = kScReflistNoVictim;
        return -1;
    }
    // Gap frames go first, as they hold no decoded content. Next comes the oldest reference on the
    // current picture's level, then the oldest on the level with the most references.
    for (int i = 0; i < short_count; ++i)
        if (short_list[i]->state == kPicNonExisting) return i;
    for (int i = short_count - 1; i >= 0; --i)
        if (short_list[i]->level == current->level) return i;
    int counts[256] = {};
    for (int i = 0; i < short_count; ++i)
        ++counts[short_list[i]->level];
    int best = -1;
    // The >= settles a tie in favour of the higher level: two pictures each on levels 1 and 2
    // select level 2.
    for (int level = 0; level < 256; ++level)
        if (counts[level] && (best < 0 || counts[level] >= counts[best])) best = level;
    for (int i = short_count - 1; i >= 0; --i)
        if (short_list[i]->level == best) return i;
    return -1;
}

// Releases the chosen reference and records it as an operation 1.
krv_result krvCScDecReflist::DropVictim() {
    krv_result rc = 0;
    const int at = ChooseVictim(&rc);
    if (ns_util::krv_failed(rc)) return rc;
    if (at < 0) return kReflistTooManyReferences;
    krvCYuvPicture* victim = short_list[at];
    // Computed before the release resets PicNum, in the form operation 1 uses: current 10 and
    // victim 7 give 2.
    const krvDecRefPicMarking::entry op{1, current->PicNum - victim->PicNum - 1, 0, 0, 0};
    krvReleasePictureBuffer(victim);
    MoveEntry(short_list, at, picture_count - long_count - 1);
    --short_count;
    RecordOperation(op);
    return 0;
}

krv_result krvCScDecReflist::MakeRoomForCurrent() {
    // With a full buffer, the marking that follows would push out the oldest reference, so the
    // chosen one is dropped first.
    if (short_count + long_count < max_num_ref_frames) return 0;
    return DropVictim();
}

}  // namespace ns_avc
