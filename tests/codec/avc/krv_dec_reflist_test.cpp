// The decoder's reference lists, scenario by scenario over pictures with real buffers from
// a counting callback: sliding window, long-term marking, list 0 order and modification,
// the marking operations, frame_num gaps and their codes.
#include "codec/avc/krv_dec_reflist.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "codec/avc/dec_test_support.h"
#include "codec/util/krv_memory.h"

namespace krv_dec_reflist_test {

using namespace ns_avc;

// One marking operation in the order of the syntax fields. Which fields count depends on op:
// operation 3 reads the difference and the index, 4 reads max_idx_plus1, 6 reads the index, and 5
// reads none. The rest are left 0.
struct mmco {
    int op, diff_minus1, long_term_pic_num, long_term_frame_idx, max_idx_plus1;
};

krvDecRefPicMarking marking_of(std::initializer_list<mmco> ops, int long_term_flag = 0) {
    krvDecRefPicMarking m{};
    m.long_term_reference_flag = long_term_flag;
    // An empty list leaves the flag off, which selects the sliding window. With an IDR picture,
    // only the long-term flag then matters.
    m.adaptive_ref_pic_marking_mode_flag = ops.size() > 0;
    int i = 0;
    // The entries start out zeroed, so the one behind the last operation has operation 0, which
    // ends the list.
    for (const auto& o : ops)
        m.entries[i++] = {o.op, o.diff_minus1, o.long_term_pic_num, o.long_term_frame_idx, o.max_idx_plus1};
    return m;
}

struct reflist : ::testing::Test {
    counting_callback cb;
    std::unique_ptr<ns_util::krvCAllocator> allocator = ns_util::krvCAllocator::Create(&cb);
    krvCDpbMgr dpb{allocator.get()};
    // The list keeps working on dpb, so it is declared last and destroyed first.
    krvCDecReflist list{&dpb};

    void start(int max_refs, int max_frame_num = 16) {
        // One picture more than the references gives the current picture a place while every
        // reference is still held. Tests call this repeatedly to begin again with a different
        // size.
        ASSERT_EQ(dpb.Init(32, 32, {0, 0, 32, 32}, max_refs + 1), 0u);
        list.MaxFrameNum = max_frame_num;
        ASSERT_EQ(list.Init(max_refs), 0u);
    }
    // One picture: decoded, marked, its output released, the next target selected.
    krv_result picture(int frame_num, int ref_idc, const krvDecRefPicMarking& m = {}, bool idr = false,
                       krvCYuvPicture** out = nullptr) {
        krvCYuvPicture* p = nullptr;
        // Gap frames are inserted before the target is fetched, because they become references
        // themselves and must precede the current picture in decoding order.
        if (krv_result rc = list.FillFrameNumGap(1, frame_num)) return rc;
        if (krv_result rc = list.GetNewPicture(&p)) return rc;
        // Both numbers must be set before marking, since the operations name other pictures by
        // their distance from the current PicNum.
        p->FrameNum = p->PicNum = frame_num;
        p->kind = idr ? 2 : 0;
        if (out) *out = p;
        const krv_result rc = list.MarkReference(&m, ref_idc);
        if (rc) {
            // When marking fails, the current picture is given up so that its buffer is not left
            // held, and no next target is selected.
            list.ReleaseCurrent();
            return rc;
        }
        // The picture carries two references, one for reference use and one for output. Dropping
        // the output's here leaves the first, so live() can be compared with the number of
        // references.
        p->allocator()->ReleaseBuffer(p->buffer(), 1);  // the output goes back
        list.SelectNextTarget();
        return 0;
    }
    std::vector<int> short_frames() const {
        std::vector<int> f;
        for (int i = 0; i < list.short_count; ++i)
            f.push_back(list.short_list[i]->FrameNum);
        return f;
    }
    // Every buffer that is not a reference's has gone back.
    int expected_live() const { return list.short_count + list.long_count; }
};

// There are two pictures for one reference, so every decode reuses the record that the sliding
// window has just freed. Four rounds would show a buffer kept too long as a live() above 1.
TEST_F(reflist, one_reference_slides_and_recycles) {
    start(1);
    for (int f = 0; f < 4; ++f) {
        SCOPED_TRACE(f);
        ASSERT_EQ(picture(f, 1, {}, f == 0), 0u);
        EXPECT_EQ(short_frames(), std::vector<int>{f});
        EXPECT_EQ(cb.live(), 1) << "only the reference holds a buffer";
    }
    krvCYuvPicture* p = nullptr;
    ASSERT_EQ(list.GetNewPicture(&p), 0u);
    p->FrameNum = p->PicNum = 4;
    ASSERT_EQ(list.InitRefPicList0(4), 0u);
    // A null modification keeps the initial order. Frame 3 is then the whole list, since frame 4
    // is the current picture and not yet a reference.
    ASSERT_EQ(list.ModifyRefPicList0(1, nullptr), 0u);
    EXPECT_EQ(list.list0_length, 1);
    EXPECT_EQ(list.list0[0]->FrameNum, 3);
    list.ReleaseCurrent();
    EXPECT_EQ(cb.live(), 1);
}

TEST_F(reflist, idr_with_a_long_term_reference) {
    start(2);
    // The long-term flag sends the IDR picture straight to the long-term list at index 0 and
    // raises the maximum index to 0. Without it the picture would have become a short-term
    // reference.
    ASSERT_EQ(picture(0, 1, marking_of({}, 1), true), 0u);
    EXPECT_EQ(list.long_count, 1);
    EXPECT_EQ(list.short_count, 0);
    EXPECT_EQ(list.long_list[0]->LongTermFrameIdx, 0);
    EXPECT_EQ(list.MaxLongTermFrameIdx, 0);
    EXPECT_EQ(cb.live(), 1);
}

TEST_F(reflist, list0_order_across_a_wrap_and_long_term_marking) {
    start(3, 16);
    ASSERT_EQ(picture(15, 1, {}, true), 0u);
    // Frame 0 directly follows 15 when frame numbers count modulo 16, so this is no gap, even
    // though gaps have not been allowed.
    ASSERT_EQ(picture(0, 1), 0u);
    krvCYuvPicture* p = nullptr;
    ASSERT_EQ(list.GetNewPicture(&p), 0u);
    p->FrameNum = p->PicNum = 1;
    ASSERT_EQ(list.InitRefPicList0(1), 0u);
    ASSERT_EQ(list.ModifyRefPicList0(2, nullptr), 0u);
    // Short-term references are ordered by descending PicNum. Against the current frame_num 1,
    // frame 15 gets 15 - 16 = -1 and so comes after frame 0; ordering by FrameNum would put it
    // first.
    EXPECT_EQ(list.list0[0]->FrameNum, 0);
    EXPECT_EQ(list.list0[0]->PicNum, 0);
    EXPECT_EQ(list.list0[1]->FrameNum, 15);
    EXPECT_EQ(list.list0[1]->PicNum, -1);
    // Operation 4 allows index 0, then operation 3 with difference 1 makes frame_num 15
    // (PicNum −1) long-term.
    const krvDecRefPicMarking m = marking_of({{4, 0, 0, 0, 1}, {3, 1, 0, 0, 0}});
    // Operation 3 picks PicNum 1 - (1 + 1) = -1. It needs operation 4 ahead of it, because index 0
    // is refused while no long-term index is allowed.
    ASSERT_EQ(list.MarkReference(&m, 1), 0u);
    ASSERT_EQ(list.long_count, 1);
    EXPECT_EQ(list.long_list[0]->FrameNum, 15);
    EXPECT_EQ(short_frames(), (std::vector<int>{1, 0}));
}

TEST_F(reflist, operations_4_and_5_clear_references) {
    start(3);
    ASSERT_EQ(picture(0, 1, marking_of({}, 1), true), 0u);
    ASSERT_EQ(picture(1, 1), 0u);
    // The maximum index becomes 0 - 1 = -1, so the IDR picture at index 0 goes. Short-term
    // references are not affected, and the current picture joins them.
    ASSERT_EQ(picture(2, 1, marking_of({{4, 0, 0, 0, 0}})), 0u);
    EXPECT_EQ(list.long_count, 0) << "plus1 0 releases every long-term reference";
    EXPECT_EQ(list.MaxLongTermFrameIdx, -1);
    EXPECT_EQ(short_frames(), (std::vector<int>{2, 1}));
    krvCYuvPicture* p = nullptr;
    // Operation 5 drops all earlier references and turns the current picture into frame 0. The
    // previous reference number becomes 0 too, so the next gap is measured from 0 and not from 3.
    ASSERT_EQ(picture(3, 1, marking_of({{5, 0, 0, 0, 0}}), false, &p), 0u);
    EXPECT_EQ(list.short_count, 1);
    EXPECT_EQ(list.short_list[0], p);
    EXPECT_EQ(p->FrameNum, 0);
    EXPECT_EQ(list.PrevRefFrameNum, 0);
    EXPECT_EQ(cb.live(), expected_live());
}

TEST_F(reflist, frame_num_gaps_fill_only_the_room) {
    start(3);
    list.gaps_allowed = 1;
    ASSERT_EQ(picture(0, 1, {}, true), 0u);
    // frame_num 6 after 0: a gap of 5 (1..5), room 3: only 3, 4, 5 are inserted.
    krvCYuvPicture* p = nullptr;
    ASSERT_EQ(list.FillFrameNumGap(1, 6), 0u);
    // Frames 1 and 2 are skipped, since they would only be pushed out again by 3, 4 and 5. The
    // real frame 0 has left the list as well.
    EXPECT_EQ(short_frames(), (std::vector<int>{5, 4, 3}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(list.short_list[i]->state, kPicNonExisting);
    ASSERT_EQ(list.GetNewPicture(&p), 0u);
    list.ReleaseCurrent();
    // Each gap frame holds a buffer although nothing was decoded into it, so the three account for
    // the whole count once the current picture is released.
    EXPECT_EQ(cb.live(), 3);

    // No room: three long-term references and a gap.
    start(2);
    list.gaps_allowed = 1;
    ASSERT_EQ(picture(0, 1, marking_of({}, 1), true), 0u);
    // Operation 4 allows indices 0 and 1, then operation 6 puts the current picture at index 1
    // beside the IDR picture at 0. Both reference places are now long-term, and gap frames can
    // displace only short-term ones.
    ASSERT_EQ(picture(1, 1, marking_of({{4, 0, 0, 0, 2}, {6, 0, 0, 1, 0}})), 0u);
    EXPECT_EQ(list.long_count, 2);
    EXPECT_EQ(list.FillFrameNumGap(1, 5), kReflistGapNoRoom);
}

TEST_F(reflist, failures_and_their_codes) {
    start(2);
    ASSERT_EQ(picture(0, 1, {}, true), 0u);
    ASSERT_EQ(picture(1, 0), 0u);  // a non-reference picture stays unmarked
    EXPECT_EQ(short_frames(), std::vector<int>{0});
    krvCYuvPicture* p = nullptr;
    ASSERT_EQ(list.GetNewPicture(&p), 0u);
    p->FrameNum = p->PicNum = 2;
    ASSERT_EQ(list.InitRefPicList0(2), 0u);
    // Two list entries are requested but only frame 0 is a reference, because frame 1 was decoded
    // with ref_idc 0.
    EXPECT_EQ(list.ModifyRefPicList0(2, nullptr), kReflistShortWithoutModification);
    krvRefListModification mod{};
    mod.ref_pic_list_modification_flag_l0 = 1;
    // The value is one less than the distance: 2 - (0 + 1) = 1. Operation 3 in the next entry ends
    // the modification.
    mod.entries[0] = {0, 0, 0};  // PicNum 1: not a reference
    mod.entries[1] = {3, 0, 0};
    EXPECT_EQ(list.ModifyRefPicList0(1, &mod), kReflistNoShortTerm);
    mod.entries[0] = {2, 0, 4};  // no long-term picture 4
    EXPECT_EQ(list.ModifyRefPicList0(1, &mod), kReflistNoLongTerm);
    // Here the distance is 2, so 2 - (1 + 1) = 0 names a real reference. The list is initialised
    // again first, so the accepted case does not start from what the failed ones left.
    mod.entries[0] = {0, 1, 0};  // PicNum 0: the IDR picture
    ASSERT_EQ(list.InitRefPicList0(2), 0u);
    EXPECT_EQ(list.ModifyRefPicList0(1, &mod), 0u);
    EXPECT_EQ(list.list0[0]->FrameNum, 0);
    EXPECT_EQ(list.modification_count, 1);

    struct mmco_case {
        const char* name;
        krvDecRefPicMarking m;
        krv_result expect;
    };
    // The current PicNum is 2. Difference 1 names PicNum 0, a valid reference, so the first case
    // fails on the index alone, while difference 5 gives 2 - 6 = -4, which no picture has. The
    // value 17 exceeds MaxFrameNum 16 by one, and index 0 is too high while the maximum is -1.
    const mmco_case kCases[] = {
        {"operation 3 without long-term indices", marking_of({{3, 1, 0, 0, 0}}), kReflistMmco3Index},
        {"operation 3 naming no picture", marking_of({{4, 0, 0, 0, 1}, {3, 5, 0, 0, 0}}),
         kReflistMmco3NoPicture},
        {"operation 4 above MaxFrameNum", marking_of({{4, 0, 0, 0, 17}}), kReflistMmco4Index},
        {"operation 6 above the maximum index", marking_of({{6, 0, 0, 0, 0}}), kReflistMmco6Index},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The operation 4 in the second case raises the maximum to 0. Without this reset, the last
        // case would find index 0 allowed and not reach its code.
        list.MaxLongTermFrameIdx = -1;
        EXPECT_EQ(list.MarkReference(&c.m, 1), c.expect);
    }
    list.ReleaseCurrent();
}

TEST_F(reflist, operation_6_overflow_by_conformance_mode) {
    // Two short-term references fill the buffer; the current picture becomes long-term.
    const krvDecRefPicMarking m = marking_of({{4, 0, 0, 0, 1}, {6, 0, 0, 0, 0}});
    for (int mode : {2, 1}) {
        SCOPED_TRACE(mode);
        start(2);
        ASSERT_EQ(picture(0, 1, {}, true), 0u);
        ASSERT_EQ(picture(1, 1), 0u);
        list.conformance_mode = mode;
        // Mode 2 rejects the stream with a code, while mode 1 makes room by dropping a short-term
        // reference and carries on.
        if (mode == 2) {
            EXPECT_EQ(picture(2, 1, m), kReflistMmco6Overflow);
            continue;
        }
        ASSERT_EQ(picture(2, 1, m), 0u);
        EXPECT_EQ(short_frames(), std::vector<int>{1}) << "the oldest short-term reference went";
        EXPECT_EQ(list.long_count, 1);
        // The callback counts across both rounds, so the match also shows that the second start
        // gave back what the first round still held.
        EXPECT_EQ(cb.live(), expected_live());
    }
}

// Long-term indices may reach MaxFrameNum − 1, above the reference count: with only
// long-term references there is no short-term one to drop, and nothing stray is released.
TEST_F(reflist, operation_6_overflow_with_only_long_term_references_fails_cleanly) {
    start(2);
    ASSERT_EQ(picture(0, 1, marking_of({}, 1), true), 0u);
    // Indices up to 7 are allowed, so index 3 is valid with only two reference places. The index
    // limit alone therefore does not bound how many long-term references there are.
    ASSERT_EQ(picture(1, 1, marking_of({{4, 0, 0, 0, 8}, {6, 0, 0, 3, 0}})), 0u);
    ASSERT_EQ(list.long_count, 2);
    EXPECT_EQ(list.short_count, 0);
    std::vector<void*> buffers;
    for (int i = 0; i < list.long_count; ++i)
        buffers.push_back(list.long_list[i]->buffer());
    // Index 5 is free and within the limit, so it replaces no existing picture and would add a
    // third long-term reference. The helper then releases the current picture.
    EXPECT_EQ(picture(2, 1, marking_of({{6, 0, 0, 5, 0}})), kReflistTooManyReferences);
    for (void* b : buffers)
        EXPECT_EQ(cb.refs[b], 1) << "no reference was released";
}

TEST_F(reflist, numbering_tags_targets_and_the_reference_tag_follows_entry_0) {
    start(2);
    list.numbering = 1;
    std::vector<krvCYuvPicture*> pictures(3);
    // Three pictures for three frames mean that no record is reused yet, so all the tags can still
    // be read after the loop.
    for (int f = 0; f < 3; ++f)
        ASSERT_EQ(picture(f, 1, {}, f == 0, &pictures[f]), 0u);
    for (int f = 0; f < 3; ++f)
        EXPECT_EQ(pictures[f]->tag, f);
    krvCYuvPicture* p = nullptr;
    ASSERT_EQ(list.GetNewPicture(&p), 0u);
    EXPECT_EQ(p->tag, 3);
    p->FrameNum = p->PicNum = 3;
    ASSERT_EQ(list.InitRefPicList0(3), 0u);
    ASSERT_EQ(list.ModifyRefPicList0(2, nullptr), 0u);
    // Entry 0 is frame 2, the closest reference, and its tag was 2. The value comes from the
    // finished list, so it must be read after list 0 is built.
    EXPECT_EQ(list.reference_tag, 2);
    list.ReleaseCurrent();
}

// The screen-content list over the same kind of picture buffer.
struct sc_reflist : ::testing::Test {
    counting_callback cb;
    std::unique_ptr<ns_util::krvCAllocator> allocator = ns_util::krvCAllocator::Create(&cb);
    krvCDpbMgr dpb{allocator.get()};
    krvCScDecReflist list{&dpb};

    void start(int max_refs) {
        ASSERT_EQ(dpb.Init(32, 32, {0, 0, 32, 32}, max_refs + 1), 0u);
        list.MaxFrameNum = 16;
        ASSERT_EQ(list.Init(max_refs), 0u);
    }
    krv_result picture(int frame_num, int level, const krvDecRefPicMarking& m = {}, bool idr = false) {
        krvCYuvPicture* p = nullptr;
        // This helper fills no frame_num gap; the gap test calls FillFrameNumGap itself.
        if (krv_result rc = list.GetNewPicture(&p)) return rc;
        p->FrameNum = p->PicNum = frame_num;
        // The level must be set before marking, because it decides which reference is dropped when
        // the buffer is full.
        p->level = static_cast<uint8_t>(level);
        p->kind = idr ? 2 : 0;
        if (krv_result rc = list.MarkReference(&m, 1)) {
            list.ReleaseCurrent();
            return rc;
        }
        p->allocator()->ReleaseBuffer(p->buffer(), 1);
        list.SelectNextTarget();
        return 0;
    }
};

TEST_F(sc_reflist, overflow_drops_by_level_and_records_the_operation) {
    start(3);
    ASSERT_EQ(picture(0, 0, {}, true), 0u);
    ASSERT_EQ(picture(1, 1), 0u);
    ASSERT_EQ(picture(2, 0), 0u);
    ASSERT_NE(dpb.picture(1)->screen_record, nullptr);
    // The buffer is full; a level-1 picture with adaptive marking drops the level-1 reference.
    krvDecRefPicMarking adaptive{};
    // Only the flag is set and no operation is given, so the list has to choose the picture to
    // drop by itself.
    adaptive.adaptive_ref_pic_marking_mode_flag = 1;
    ASSERT_EQ(picture(3, 1, adaptive), 0u);
    std::vector<int> frames;
    for (int i = 0; i < list.short_count; ++i)
        frames.push_back(list.short_list[i]->FrameNum);
    EXPECT_EQ(frames, (std::vector<int>{3, 2, 0}));
    // The record holds the marking as applied, not as passed in: the chosen drop appears as
    // operation 1, whose difference 1 names PicNum 3 - (1 + 1) = 1. Operation 0 ends it.
    const krvDecRefPicMarking* applied = list.GetMarkingRecord();
    EXPECT_EQ(applied->entries[0].memory_management_control_operation, 1);
    EXPECT_EQ(applied->entries[0].difference_of_pic_nums_minus1, 3 - 1 - 1);
    EXPECT_EQ(applied->entries[1].memory_management_control_operation, 0);
    EXPECT_EQ(cb.live(), 3);

    // No reference of the current level: the most common level goes, the higher on a tie.
    start(4);
    ASSERT_EQ(picture(0, 0, {}, true), 0u);
    ASSERT_EQ(picture(1, 2), 0u);
    ASSERT_EQ(picture(2, 0), 0u);
    ASSERT_EQ(picture(3, 2), 0u);
    // Levels 0 and 2 have two references each and none has level 3. The tie goes to level 2, and
    // of its frames 1 and 3 the older is dropped.
    ASSERT_EQ(picture(4, 3, adaptive), 0u);
    frames.clear();
    for (int i = 0; i < list.short_count; ++i)
        frames.push_back(list.short_list[i]->FrameNum);
    EXPECT_EQ(frames, (std::vector<int>{4, 3, 2, 0})) << "frame 1, the older level-2 reference, went";

    list.conformance_mode = 2;
    krv_result rc = 0;
    // The list is full, but mode 2 forbids choosing a picture to drop, so the result is -1 with a
    // code. Callers must check for -1 before using it as an index.
    EXPECT_EQ(list.ChooseVictim(&rc), -1);
    EXPECT_EQ(rc, kScReflistNoVictim);
}

TEST_F(sc_reflist, gap_frames_go_first_and_gaps_stop_when_full) {
    start(3);
    list.gaps_allowed = 1;
    ASSERT_EQ(picture(0, 1, {}, true), 0u);
    ASSERT_EQ(list.FillFrameNumGap(1, 3), 0u);  // 1 and 2 as gap frames: the buffer is full
    ASSERT_EQ(list.short_count, 3);
    // Frames 4 and 5 would need room, yet the call succeeds without inserting them, whereas the
    // other list would push out older pictures.
    ASSERT_EQ(list.FillFrameNumGap(1, 6), 0u) << "stops instead of sliding";
    EXPECT_EQ(list.short_count, 3);
    krv_result rc = 0;
    const int victim = list.ChooseVictim(&rc);
    ASSERT_GE(victim, 0);
    // Either gap frame is acceptable, so the check is on the state and not on the position. What
    // matters is that the real frame 0 is spared.
    EXPECT_EQ(list.short_list[victim]->state, kPicNonExisting);

    start(1);
    list.gaps_allowed = 1;
    ASSERT_EQ(picture(0, 0, marking_of({}, 1), true), 0u);
    // The long-term IDR picture occupies the only reference place, so not even one gap frame fits.
    // This is an error, unlike the full list of short-term references above.
    EXPECT_EQ(list.FillFrameNumGap(1, 5), kScReflistGapNoRoom);

    ns_util::krv_aligned_malloc_fail_nth(2);
    // The first record is allocated and the second fails. Init must undo the first as well, so
    // picture 0 ends with no record and the list counts as not initialised.
    EXPECT_EQ(list.Init(1), kScReflistNoRecords);
    ns_util::krv_aligned_malloc_fail_nth(0);
    EXPECT_EQ(list.initialised, 0);
    EXPECT_EQ(dpb.picture(0)->screen_record, nullptr);
}

}  // namespace
