// The transcoder's output reference list over three real lists: the input stream's decoder
// list, the transcoder's output list, and a plain decoder list that reads the output
// stream's marking as any decoder would. Pictures of input and output share their tags.
// List order is checked against the standard's modification process typed out below, and
// the marking by the decoder of the output stream ending with the output's references.
#include "codec/avc/krv_trc_reflist.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "codec/avc/dec_test_support.h"
#include "codec/util/krv_memory.h"

namespace krv_trc_reflist_test {

using namespace ns_avc;

constexpr int kMaxFrameNum = 16;

// ref_pic_list_modification applied to an initial list 0 as clause 8.2.4.3 says.
std::vector<const krvCYuvPicture*> modify(std::vector<const krvCYuvPicture*> list, const krvRefListModification& m,
                                          const std::vector<const krvCYuvPicture*>& refs, int curr_pic_num) {
    const size_t n = list.size();
    int pred = curr_pic_num;
    size_t ref_idx = 0;
    for (const auto& e : m.entries) {
        if (e.modification_of_pic_nums_idc == 3) break;
        const krvCYuvPicture* pic = nullptr;
        if (e.modification_of_pic_nums_idc == 2) {
            for (const auto* r : refs)
                if (r->long_term && r->LongTermPicNum == e.long_term_pic_num) pic = r;
        } else {
            int no_wrap = e.modification_of_pic_nums_idc == 0 ? pred - (e.abs_diff_pic_num_minus1 + 1)
                                                              : pred + (e.abs_diff_pic_num_minus1 + 1);
            if (no_wrap < 0) no_wrap += kMaxFrameNum;
            if (no_wrap >= kMaxFrameNum) no_wrap -= kMaxFrameNum;
            pred = no_wrap;
            const int pic_num = no_wrap > curr_pic_num ? no_wrap - kMaxFrameNum : no_wrap;
            for (const auto* r : refs)
                if (!r->long_term && r->PicNum == pic_num) pic = r;
        }
        if (pic == nullptr) return {};
        list.insert(list.begin() + std::ptrdiff_t(ref_idx), pic);
        ++ref_idx;
        for (size_t i = ref_idx; i < list.size(); ++i)
            if (list[i] == pic) {
                list.erase(list.begin() + std::ptrdiff_t(i));
                break;
            }
        list.resize(n);
    }
    return list;
}

struct mmco {
    int op, diff_minus1, long_term_pic_num, long_term_frame_idx, max_idx_plus1;
};

krvDecRefPicMarking adaptive(std::initializer_list<mmco> ops) {
    krvDecRefPicMarking m{};
    m.adaptive_ref_pic_marking_mode_flag = 1;
    int i = 0;
    for (const auto& o : ops)
        m.entries[i++] = {o.op, o.diff_minus1, o.long_term_pic_num, o.long_term_frame_idx, o.max_idx_plus1};
    return m;
}

// An IDR that the input keeps long-term, with the operation 6 that makes the output's
// long-term too.
krvDecRefPicMarking idr_long_term() {
    krvDecRefPicMarking m = adaptive({{6, 0, 0, 0, 0}});
    m.long_term_reference_flag = 1;
    return m;
}

std::vector<int> ops_of(const krvDecRefPicMarking& m) {
    std::vector<int> ops;
    for (const auto& e : m.entries) {
        if (e.memory_management_control_operation == 0) break;
        ops.push_back(e.memory_management_control_operation);
    }
    return ops;
}

struct input_picture {
    int frame_num;
    int ref_idc = 1;
    krvDecRefPicMarking marking{};
    bool idr = false;
    bool transcoded = true;  // false: the output never stores this picture
};

// One buffer and list, as a core holds them.
template <class List>
struct held {
    counting_callback cb;
    std::unique_ptr<ns_util::krvCAllocator> allocator = ns_util::krvCAllocator::Create(&cb);
    krvCDpbMgr dpb{allocator.get()};
};

struct trc_reflist : ::testing::Test {
    held<krvCScDecReflist> in_side, out_side, mirror_side;
    krvCScDecReflist input{&in_side.dpb};
    krvCTrcScReflist output{&out_side.dpb, &input};
    krvCDecReflist mirror{&mirror_side.dpb};
    int buffers = 0;
    int out_frame = 0;
    krvDecRefPicMarking out_marking{};

    void start(int buffer_count) {
        buffers = buffer_count;
        for (auto* side : {&in_side, &out_side, &mirror_side})
            ASSERT_EQ(side->dpb.Init(32, 32, {0, 0, 32, 32}, buffer_count + 1), 0u);
        input.MaxFrameNum = output.MaxFrameNum = mirror.MaxFrameNum = kMaxFrameNum;
        input.numbering = 1;
        ASSERT_EQ(input.Init(buffer_count), 0u);
        ASSERT_EQ(output.Init(buffer_count), 0u);
        ASSERT_EQ(mirror.Init(buffer_count), 0u);
        out_frame = 0;
    }
    krvTrcRefCount counts() const { return {buffers - 2, buffers - 3}; }

    // The input picture decoded; unless it is left out, the output picture made from it with
    // the translated marking, stored, and read back by the output stream's decoder.
    krv_result picture(const input_picture& in, krvTrcRefCount count_record = {-100, 0}) {
        krvCYuvPicture* ip = nullptr;
        if (krv_result rc = input.GetNewPicture(&ip)) return rc;
        ip->FrameNum = ip->PicNum = in.frame_num;
        ip->kind = in.idr ? 2 : 0;
        krv_result rc = 0;
        if (in.transcoded) rc = output_picture(ip->tag, in, count_record.count == -100 ? counts() : count_record);
        // An output that fails may fail on an input the input's decoder refuses too.
        const krv_result in_rc = input.MarkReference(&in.marking, in.ref_idc);
        if (rc == 0) {
            EXPECT_EQ(in_rc, 0u);
        }
        if (in.ref_idc == 0 || in_rc != 0) input.ReleaseCurrent();
        else ip->allocator()->ReleaseBuffer(ip->buffer(), 1);
        input.SelectNextTarget();
        return rc;
    }
    krv_result output_picture(uint16_t tag, const input_picture& in, const krvTrcRefCount& count_record) {
        krvCYuvPicture* op = nullptr;
        if (krv_result rc = output.GetNewPicture(&op)) return rc;
        if (in.idr) out_frame = 0;
        op->tag = tag;
        op->FrameNum = op->PicNum = out_frame;
        op->kind = in.idr ? 2 : 0;
        EXPECT_EQ(output.SetRefCount(count_record), 0u);
        if (!in.idr) {
            EXPECT_EQ(output.InitRefPicList0(out_frame), 0u);
        }
        const krv_result rc = output.TranslateMarking(&out_marking, &in.marking, in.idr, in.frame_num, in.ref_idc == 0);
        if (rc) {
            output.ReleaseCurrent();
            return rc;
        }
        EXPECT_EQ(output.MarkReference(&out_marking, 1), 0u);
        op->allocator()->ReleaseBuffer(op->buffer(), 1);
        output.SelectNextTarget();

        krvCYuvPicture* mp = nullptr;
        EXPECT_EQ(mirror.GetNewPicture(&mp), 0u);
        mp->tag = tag;
        mp->FrameNum = mp->PicNum = out_frame;
        mp->kind = op->kind;
        EXPECT_EQ(mirror.MarkReference(&out_marking, 1), 0u);
        mp->allocator()->ReleaseBuffer(mp->buffer(), 1);
        mirror.SelectNextTarget();
        out_frame = (out_frame + 1) % kMaxFrameNum;
        return 0;
    }

    // (tag, long-term, long-term index) of every reference of a list.
    static std::set<std::tuple<int, int, int>> references(const krvCDecReflist& l) {
        std::set<std::tuple<int, int, int>> s;
        for (int i = 0; i < l.short_count; ++i)
            s.insert({l.short_list[i]->tag, 0, 0});
        for (int i = 0; i < l.long_count; ++i)
            s.insert({l.long_list[i]->tag, 1, l.long_list[i]->LongTermFrameIdx});
        return s;
    }
    void expect_decoder_agrees() {
        EXPECT_EQ(references(output), references(mirror)) << "the output stream's decoder keeps other references";
        EXPECT_LE(output.short_count + output.long_count, buffers);
    }
};

TEST_F(trc_reflist, list_0_follows_the_inputs_reference_0_and_decodes_to_the_same_order) {
    struct scenario {
        const char* what;
        int pictures;  // before the one whose lists are built, from an IDR at frame 0
        int wanted_age;  // input reference 0: 0 the most recent, 1 the one before, ...
        int first_idc, first_abs_minus1;
    } const cases[] = {
        {"the second most recent", 5, 1, 0, 1},
        {"the most recent", 5, 0, 0, 0},
        {"the oldest, frame numbers wrapping", 18, 3, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(5);
        for (int i = 0; i < c.pictures; ++i)
            ASSERT_EQ(picture({i % kMaxFrameNum, 1, {}, i == 0}), 0u);
        // Frame numbers of both streams run alike here.
        const int f = c.pictures % kMaxFrameNum;
        krvCYuvPicture* ip = nullptr;
        ASSERT_EQ(input.GetNewPicture(&ip), 0u);
        ip->FrameNum = ip->PicNum = f;
        ASSERT_EQ(input.InitRefPicList0(f), 0u);
        krvRefListModification in_mod{};
        in_mod.ref_pic_list_modification_flag_l0 = 1;
        in_mod.entries[0] = {0, c.wanted_age, 0};
        in_mod.entries[1] = {3, 0, 0};
        ASSERT_EQ(input.ModifyRefPicList0(4, &in_mod), 0u);

        krvCYuvPicture* op = nullptr;
        ASSERT_EQ(output.GetNewPicture(&op), 0u);
        op->tag = ip->tag;
        op->FrameNum = op->PicNum = f;
        ASSERT_EQ(output.InitRefPicList0(f), 0u);
        std::vector<const krvCYuvPicture*> initial(output.list0, output.list0 + output.list0_length), refs = initial;
        krvRefListModification out_mod{};
        output.BuildListModification(&out_mod, true);
        EXPECT_EQ(output.input_ref0_present, 1);
        EXPECT_EQ(out_mod.ref_pic_list_modification_flag_l0, 1);
        EXPECT_EQ(out_mod.entries[0].modification_of_pic_nums_idc, c.first_idc);
        EXPECT_EQ(out_mod.entries[0].abs_diff_pic_num_minus1, c.first_abs_minus1);
        EXPECT_EQ(out_mod.entries[output.list0_length].modification_of_pic_nums_idc, 3);
        EXPECT_EQ(output.list0[0]->tag, input.list0[0]->tag) << "reference 0 names the same picture";
        const auto decoded = modify(initial, out_mod, refs, f);
        EXPECT_EQ(decoded, std::vector<const krvCYuvPicture*>(output.list0, output.list0 + output.list0_length));
        output.ReleaseCurrent();
        input.ReleaseCurrent();
    }
}

TEST_F(trc_reflist, list_0_without_the_inputs_reference_starts_with_the_most_recent) {
    start(4);
    ASSERT_EQ(picture({0, 1, {}, true}), 0u);
    ASSERT_EQ(picture({1}), 0u);
    ASSERT_EQ(picture({2, 1, {}, false, false}), 0u) << "the output never stores frame 2";
    krvCYuvPicture* ip = nullptr;
    ASSERT_EQ(input.GetNewPicture(&ip), 0u);
    ip->FrameNum = ip->PicNum = 3;
    ASSERT_EQ(input.InitRefPicList0(3), 0u);
    ASSERT_EQ(input.ModifyRefPicList0(3, nullptr), 0u);
    ASSERT_EQ(input.list0[0]->FrameNum, 2);

    krvCYuvPicture* op = nullptr;
    ASSERT_EQ(output.GetNewPicture(&op), 0u);
    op->tag = ip->tag;
    op->FrameNum = op->PicNum = 2;
    krvRefListModification out_mod{};
    ASSERT_EQ(output.PrepareInputOrderLists(&out_mod), 0u);
    EXPECT_EQ(output.input_ref0_present, 0);
    EXPECT_EQ(output.list0[0]->FrameNum, 1) << "the most recent output picture";

    // An equal prediction: a reference with the current picture's own number.
    krvRefListModification equal{};
    output.list0[0]->PicNum = op->FrameNum;
    output.BuildListModification(&equal, false);
    EXPECT_EQ(equal.entries[0].modification_of_pic_nums_idc, 1);
    EXPECT_EQ(equal.entries[0].abs_diff_pic_num_minus1, kMaxFrameNum - 1);
    output.ReleaseCurrent();
    input.ReleaseCurrent();
}

TEST_F(trc_reflist, a_run_of_non_reference_inputs_keeps_only_the_latest_as_long_term) {
    start(4);  // reference count 2: the slot is long-term index 2
    ASSERT_EQ(picture({0, 1, {}, true}), 0u);
    ASSERT_EQ(picture({1}), 0u);
    ASSERT_EQ(picture({2}), 0u);
    ASSERT_EQ(picture({3}), 0u);
    ASSERT_EQ(output.short_count, 4) << "the buffer is full";
    ASSERT_EQ(picture({4, 0}), 0u);
    EXPECT_EQ(ops_of(out_marking), (std::vector<int>{1, 4, 6})) << "the oldest short-term picture makes room";
    EXPECT_EQ(out_marking.entries[1].max_long_term_frame_idx_plus1, 3);
    EXPECT_EQ(out_marking.entries[2].long_term_frame_idx, 2);
    expect_decoder_agrees();
    for (int f = 4; f < 7; ++f) {
        SCOPED_TRACE(f);
        ASSERT_EQ(picture({4, 0}), 0u);
        EXPECT_EQ(ops_of(out_marking), (std::vector<int>{4, 6})) << "the slot is taken over";
        ASSERT_EQ(output.long_count, 1);
        EXPECT_EQ(output.long_list[0]->tag, input.counter - 1) << "the latest holds the slot";
        EXPECT_EQ(output.long_list[0]->LongTermFrameIdx, 2);
        expect_decoder_agrees();
    }
}

TEST_F(trc_reflist, input_operations_become_output_operations) {
    // Five references, reference count 3: long-term indices 0..2.
    start(5);
    ASSERT_EQ(picture({0, 1, {}, true}), 0u);
    ASSERT_EQ(picture({1}), 0u);
    ASSERT_EQ(picture({2, 1, {}, false, false}), 0u);  // never in the output
    ASSERT_EQ(picture({3}), 0u);

    // 4 caps the output's indices at its own count; 1: nothing, the output slides its own
    // window.
    ASSERT_EQ(picture({4, 1, adaptive({{4, 0, 0, 0, 8}, {1, 0, 0, 0, 0}})}), 0u);
    ASSERT_EQ(ops_of(out_marking), std::vector<int>{4});
    EXPECT_EQ(out_marking.entries[0].max_long_term_frame_idx_plus1, 4);
    expect_decoder_agrees();

    // 3 for frame 1 (difference 3 from frame 5): the output's picture of it, by its own
    // numbers, with the wished index.
    ASSERT_EQ(picture({5, 1, adaptive({{3, 3, 0, 1, 0}})}), 0u);
    ASSERT_EQ(ops_of(out_marking), std::vector<int>{3});
    EXPECT_EQ(out_marking.entries[0].long_term_frame_idx, 1);
    EXPECT_EQ(out_marking.entries[0].difference_of_pic_nums_minus1, 4 - 1 - 1) << "output frame 1 from frame 4";
    expect_decoder_agrees();
    EXPECT_EQ(output.long_term_saved[1], 1);

    // 3 for frame 2, which the output never stored: nothing.
    ASSERT_EQ(picture({6, 1, adaptive({{3, 3, 0, 0, 0}})}), 0u);
    EXPECT_EQ(ops_of(out_marking), std::vector<int>{});
    expect_decoder_agrees();

    // 6 with a wish beyond the output's maximum: the first free index.
    ASSERT_EQ(picture({7, 1, adaptive({{6, 0, 0, 7, 0}})}), 0u);
    ASSERT_EQ(ops_of(out_marking).back(), 6);
    EXPECT_EQ(out_marking.entries[ops_of(out_marking).size() - 1].long_term_frame_idx, 0);
    expect_decoder_agrees();

    // 2 for the input's long-term picture 1: the output's own long-term number, index freed.
    ASSERT_EQ(picture({8, 1, adaptive({{2, 0, 1, 0, 0}})}), 0u);
    ASSERT_EQ(ops_of(out_marking), std::vector<int>{2});
    EXPECT_EQ(out_marking.entries[0].long_term_pic_num, 1);
    expect_decoder_agrees();
    EXPECT_EQ(output.long_term_saved[1], 0);

    // 4 lowers the output's count; 5 and others are copied.
    ASSERT_EQ(picture({9, 1, adaptive({{4, 0, 0, 0, 1}})}), 0u);
    ASSERT_EQ(ops_of(out_marking), std::vector<int>{4});
    EXPECT_EQ(out_marking.entries[0].max_long_term_frame_idx_plus1, 2);
    EXPECT_EQ(output.ref_count, 1);
    expect_decoder_agrees();
    ASSERT_EQ(picture({10, 1, adaptive({{5, 0, 0, 0, 0}})}), 0u);
    EXPECT_EQ(ops_of(out_marking), std::vector<int>{5});
    expect_decoder_agrees();
}

TEST_F(trc_reflist, long_term_indices_and_idr_pictures) {
    start(5);
    ASSERT_EQ(picture({0, 1, idr_long_term(), true}), 0u);
    EXPECT_EQ(out_marking.long_term_reference_flag, 1) << "an IDR with operation 6 in the input";
    EXPECT_EQ(out_marking.adaptive_ref_pic_marking_mode_flag, 0);
    expect_decoder_agrees();
    ASSERT_EQ(picture({0, 1, {}, true}), 0u);
    EXPECT_EQ(out_marking.long_term_reference_flag, 0);
    EXPECT_EQ(output.long_count, 0);
    ASSERT_EQ(picture({1}), 0u);
    ASSERT_EQ(picture({2}), 0u);

    // Wishes: kept within the maximum (fresh when free), else the first free, else the
    // oldest long-term picture's index.
    ASSERT_EQ(output.SetRefCount(counts()), 0u);
    bool fresh = false;
    EXPECT_EQ(output.AllocLongTermIdx(1, &fresh), 1);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(output.AllocLongTermIdx(1, &fresh), 1);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(output.AllocLongTermIdx(7, &fresh), 0);
    EXPECT_TRUE(fresh);
    ASSERT_EQ(picture({3, 1, adaptive({{4, 0, 0, 0, 3}, {6, 0, 0, 1, 0}})}), 0u);
    ASSERT_EQ(picture({4, 1, adaptive({{6, 0, 0, 0, 0}})}), 0u);
    ASSERT_EQ(output.long_count, 2);
    ASSERT_EQ(picture({5}), 0u);
    ASSERT_EQ(output.SetRefCount(counts()), 0u);
    output.max_long_term_idx = 1;
    EXPECT_EQ(output.AllocLongTermIdx(5, &fresh), 1) << "all used: the oldest long-term picture's";
    EXPECT_FALSE(fresh);
    expect_decoder_agrees();
}

TEST_F(trc_reflist, failures_and_their_codes) {
    {
        krvCTrcScReflist list(&out_side.dpb, &input);
        EXPECT_EQ(list.SetRefCount({1, 0}), kTrcReflistNotReady);
        EXPECT_EQ(list.SetMarkingTargets(0, 1, &out_marking), kTrcNoMarkingTarget);
        out_marking.long_term_reference_flag = 1;
        EXPECT_EQ(list.SetMarkingTargets(1, 7, &out_marking), 0u);
        EXPECT_EQ(out_marking.long_term_reference_flag, 0);
        ASSERT_EQ(out_side.dpb.Init(32, 32, {0, 0, 32, 32}, 4), 0u);
        ns_util::krv_aligned_malloc_fail_nth(2);
        EXPECT_EQ(list.Init(3), kTrcReflistNoBlocks);
        EXPECT_EQ(out_side.dpb.picture(0)->picture_record, nullptr) << "no block is left behind";
        ASSERT_EQ(list.Init(3), 0u);
        EXPECT_NE(out_side.dpb.picture(3)->picture_record, nullptr);
        EXPECT_EQ(static_cast<krvTrcPictureBlock*>(out_side.dpb.picture(3)->picture_record)->mb_count, 4);
    }

    struct failure {
        const char* what;
        int buffers;
        int references;  // reference pictures before the failing one (frames 1..)
        krvTrcRefCount count;
        input_picture in;
        krv_result code;
    } const cases[] = {
        {"operation 3 without a reference count", 4, 2, {0, -1},
         {3, 1, adaptive({{4, 0, 0, 0, 2}, {3, 0, 0, 0, 0}})}, kTrcMmco3NoCount},
        {"operation 3 for a picture the input lacks", 4, 2, {2, 1},
         {3, 1, adaptive({{4, 0, 0, 0, 2}, {3, 5, 0, 0, 0}})}, kTrcMmco3NoInput},
        {"operation 6 without a reference count", 4, 2, {0, -1},
         {3, 1, adaptive({{4, 0, 0, 0, 2}, {6, 0, 0, 0, 0}})}, kTrcMmco6NoCount},
        {"operation 6, list full, only entry 0 short-term", 3, 2, {3, 2},
         {3, 1, adaptive({{4, 0, 0, 0, 3}, {3, 1, 0, 0, 0}, {3, 2, 0, 1, 0}, {6, 0, 0, 2, 0}})},
         kTrcMmco6OnlyEntry0},
        {"a non-reference input without a reference count", 4, 2, {0, -1}, {3, 0}, kTrcGenerateNoCount},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.buffers);
        ASSERT_EQ(picture({0, 1, {}, true}), 0u);
        for (int f = 1; f <= c.references; ++f)
            ASSERT_EQ(picture({f}), 0u);
        EXPECT_EQ(picture(c.in, c.count), c.code);
    }

    // Operation 6 and the generated marking with a full list and no short-term picture.
    start(3);
    ASSERT_EQ(picture({0, 1, idr_long_term(), true}), 0u);
    ASSERT_EQ(picture({1, 1, adaptive({{4, 0, 0, 0, 3}, {6, 0, 0, 1, 0}})}, {3, 2}), 0u);
    ASSERT_EQ(picture({2, 1, adaptive({{6, 0, 0, 2, 0}})}, {3, 2}), 0u);
    ASSERT_EQ(output.long_count, 3);
    EXPECT_EQ(picture({3, 1, adaptive({{6, 0, 0, 9, 0}})}, {4, 3}), kTrcMmco6NoShortTerm);
    EXPECT_EQ(picture({3, 0}, {3, 2}), kTrcGenerateNoRoom);

    // The combined list preparations.
    start(4);
    krvCYuvPicture* op = nullptr;
    krvRefListModification mod{};
    krvDecRefPicMarking marking{};
    ASSERT_EQ(output.GetNewPicture(&op), 0u);
    ASSERT_EQ(output.SetRefCount(counts()), 0u);
    EXPECT_EQ(output.PrepareIdrLists(&mod, &marking), kTrcIdrNoReference);
    EXPECT_EQ(output.PrepareRepeatLists(&mod, &marking), kTrcRepeatNoReference);
    output.ReleaseCurrent();
    ASSERT_EQ(picture({0, 1, {}, true}), 0u);
    ASSERT_EQ(output.GetNewPicture(&op), 0u);
    op->FrameNum = 1;
    ASSERT_EQ(output.SetRefCount({0, -1}), 0u);
    EXPECT_EQ(output.PrepareRepeatLists(&mod, &marking), kTrcRepeatNoCount);
    ASSERT_EQ(output.SetRefCount(counts()), 0u);
    ASSERT_EQ(output.PrepareRepeatLists(&mod, &marking), 0u);
    EXPECT_EQ(ops_of(marking), (std::vector<int>{4, 6}));
    EXPECT_EQ(mod.entries[0].modification_of_pic_nums_idc, 0);
    EXPECT_EQ(mod.entries[1].modification_of_pic_nums_idc, 3);
    marking.entries[0].memory_management_control_operation = 1;
    ASSERT_EQ(output.PrepareIdrLists(&mod, &marking), 0u);
    EXPECT_EQ(ops_of(marking), std::vector<int>{}) << "an IDR's marking is cleared";
    output.ReleaseCurrent();
}

}  // namespace
