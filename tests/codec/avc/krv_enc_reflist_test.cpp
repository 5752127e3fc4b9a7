// The encoder's reference lists, script by script: every picture runs the core's calls in
// order, its list 0, modification and marking commands and the references left after it
// are checked against hand-worked expectations, and the same commands are replayed through
// the decoder's reference list, which must end every picture with the same list 0 and the
// same short-term and long-term references.
#include "codec/avc/krv_enc_reflist.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/avc/dec_test_support.h"
#include "codec/avc/krv_dec_reflist.h"
#include "codec/util/krv_memory.h"

namespace {

using namespace ns_avc;

struct setup {
    int max_refs = 3;
    int ltr = 0;
    int slots = 0;  // long-term slots
    int period = 8;
    int temporal_mode = 0;
    int usage_gt1 = 0;
    bool direct = false;
};

// One picture as the core codes it. kind 'I' IDR, 'P' reference P, 'p' non-reference P.
struct pic {
    char kind;
    int tid = 0;
    const char* want = nullptr;  // null: only the decoder replay checks the picture
    int recovery = 0;
    int lost = 0;
    int frame_num = -1;  // -1: one after the last reference
    const krvRefFeedback* feedback = nullptr;
    bool force_mark = false;
    int32_t suspend = 0;
};

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string s;
    for (const auto& p : parts)
        s += (s.empty() ? "" : separator) + p;
    return s.empty() ? "-" : s;
}

struct enc_reflist : ::testing::Test {
    counting_callback cb, dec_cb;
    std::unique_ptr<ns_util::krvCAllocator> allocator = ns_util::krvCAllocator::Create(&cb);
    std::unique_ptr<ns_util::krvCAllocator> dec_allocator = ns_util::krvCAllocator::Create(&dec_cb);
    krvCDpbMgr dpb{allocator.get()};
    krvCDpbMgr dec_dpb{dec_allocator.get()};
    std::unique_ptr<krvCEncReflist> list;
    krvCDecReflist dec{&dec_dpb};
    krvLayerEncodeConfig layer{};
    krvEncFrameOptions options{};
    krvDirectInputFrame frame_entry{};
    int32_t suspend_word = 0;
    krvDirectInputRefs direct;
    int max_frame_num = 16;
    int prev_ref_frame_num = 0;
    uint16_t time = 100;

    void open(const setup& s, int max_frame_num_ = 16, uint16_t first_time = 100) {
        max_frame_num = max_frame_num_;
        time = first_time;
        krv_result rc = 1;
        list = krvCEncReflist::Create(0, 0, &dpb, max_frame_num, &rc);
        ASSERT_EQ(rc, 0u);
        ASSERT_EQ(dpb.Init(32, 32, {0, 0, 32, 32}, s.max_refs + 1), 0u);
        ASSERT_EQ(dec_dpb.Init(32, 32, {0, 0, 32, 32}, s.max_refs + 1), 0u);
        ASSERT_EQ(list->Open(s.max_refs), 0u);
        dec.MaxFrameNum = max_frame_num;
        ASSERT_EQ(dec.Init(s.max_refs), 0u);
        layer.ltr = s.ltr;
        layer.ltr_slots_minus1 = s.slots - 1;
        layer.ltr_interval = s.period;
        layer.usage_gt1 = s.usage_gt1;
        options.temporal_layer_mode = uint8_t(s.temporal_mode);
        direct.frame_entry = &frame_entry;
        direct.suspend = &suspend_word;
        if (s.direct) list->SetDirectInput(&direct);
    }

    // The core's calls for one picture; `got` describes what the list made of it.
    krv_result code(const pic& f, std::string* got) {
        krvCYuvPicture* p = nullptr;
        if (krv_result rc = list->AcquireCurrent(&p)) return rc;
        const bool ref = f.kind != 'p';
        uint8_t type = f.kind == 'I' ? kEncPicIdr : kEncPicP;
        int fn = f.frame_num >= 0 ? f.frame_num : type == kEncPicIdr ? 0 : (prev_ref_frame_num + 1) % max_frame_num;
        p->time16 = time;
        time = uint16_t(time + 10);
        p->temporal_id = uint8_t(f.tid);
        p->FrameNum = p->PicNum = fn;
        p->picture_type = type;
        layer.recovery.state = f.recovery;
        layer.recovery.lost_frame_num = f.lost;
        direct.feedback = f.feedback;
        frame_entry.picture_flags = f.force_mark ? krvDirectInputRefs::kForceMark : 0;
        suspend_word = f.suspend;
        if (krv_result rc = list->BeginFrame(options, &layer, 0)) return rc;
        if (krv_result rc = type == kEncPicIdr ? list->DecideMarkingIntra() : list->DecideMarking()) return rc;
        if (krv_result rc = list->ConfirmPictureType(ref)) return rc;
        if (p->picture_type == kEncPicIdr && type != kEncPicIdr) fn = p->FrameNum = p->PicNum = 0;  // a new sequence
        type = p->picture_type;
        krvRefListModification mod{};
        krvDecRefPicMarking mark{};
        if (type == kEncPicP) {
            if (krv_result rc = list->BuildList0()) return rc;
            if (krv_result rc = list->ChooseRefs()) return rc;
            if (krv_result rc = list->WriteListModification(&mod)) return rc;
        }
        if (krv_result rc = list->WriteMarking(&mark)) return rc;
        std::vector<int> list0;
        for (int i = 0; i < list->list0_size(); ++i)
            list0.push_back(list->list0()[i]->FrameNum);
        *got = std::string(1, type == kEncPicIdr ? 'I' : 'P') + std::to_string(p->temporal_id);
        if (type == kEncPicP) *got += " l0=" + frames(list0) + " mod=" + modification(mod);
        *got += " mm=" + marking(mark, type == kEncPicIdr);
        if (ref) {
            if (krv_result rc = list->MarkCurrent(1)) return rc;
            prev_ref_frame_num = fn;
        }
        list->NextPicture();
        *got += " st=" + short_terms() + " lt=" + long_terms();
        replay(fn, type == kEncPicIdr, ref, list0, mod, mark);
        return 0;
    }

    // The decoder reads the same slice header: list 0 after the modification, and the
    // references after the marking.
    void replay(int fn, bool idr, bool ref, const std::vector<int>& enc_list0, const krvRefListModification& mod,
                const krvDecRefPicMarking& mark) {
        krvCYuvPicture* d = nullptr;
        ASSERT_EQ(dec.GetNewPicture(&d), 0u);
        d->FrameNum = d->PicNum = fn;
        d->kind = idr ? 2 : 0;
        if (!idr) {
            ASSERT_EQ(dec.InitRefPicList0(fn), 0u);
            ASSERT_EQ(dec.ModifyRefPicList0(int(enc_list0.size()), &mod), 0u);
            std::vector<int> dec_list0;
            for (int i = 0; i < dec.list0_length; ++i)
                dec_list0.push_back(dec.list0[i]->FrameNum);
            EXPECT_EQ(dec_list0, enc_list0) << "list 0";
        }
        ASSERT_EQ(dec.MarkReference(&mark, ref), 0u);
        d->allocator()->ReleaseBuffer(d->buffer(), 1);
        dec.SelectNextTarget();
        std::vector<int> dec_short;
        for (int i = 0; i < dec.short_count; ++i)
            dec_short.push_back(dec.short_list[i]->FrameNum);
        std::vector<std::string> dec_long;
        for (int i = 0; i < dec.long_count; ++i)
            dec_long.push_back(std::to_string(dec.long_list[i]->FrameNum) + "@" +
                               std::to_string(dec.long_list[i]->LongTermFrameIdx));
        EXPECT_EQ(frames(dec_short), short_terms()) << "short-term references";
        EXPECT_EQ(join(dec_long, ","), long_terms()) << "long-term references";
    }

    void run(const std::vector<pic>& script) {
        for (size_t i = 0; i < script.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            std::string got;
            ASSERT_EQ(code(script[i], &got), 0u);
            if (script[i].want) {
                EXPECT_EQ(got, script[i].want);
            }
        }
    }

    static std::string frames(const std::vector<int>& v) {
        std::vector<std::string> s;
        for (int f : v)
            s.push_back(std::to_string(f));
        return join(s, ",");
    }
    static std::string modification(const krvRefListModification& m) {
        if (!m.ref_pic_list_modification_flag_l0) return "-";
        std::vector<std::string> s;
        for (const auto& e : m.entries) {
            if (e.modification_of_pic_nums_idc == 3) break;
            const int v = e.modification_of_pic_nums_idc == 2 ? e.long_term_pic_num : e.abs_diff_pic_num_minus1;
            s.push_back(std::to_string(e.modification_of_pic_nums_idc) + "." + std::to_string(v));
        }
        return join(s, " ");
    }
    static std::string marking(const krvDecRefPicMarking& m, bool idr) {
        if (idr) return m.long_term_reference_flag ? "idrL" : "idr";
        if (!m.adaptive_ref_pic_marking_mode_flag) return "-";
        std::vector<std::string> s;
        for (const auto& e : m.entries) {
            const int op = e.memory_management_control_operation;
            if (op == 0) break;
            std::string c = std::to_string(op) + ".";
            if (op == 1) c += std::to_string(e.difference_of_pic_nums_minus1);
            if (op == 2) c += std::to_string(e.long_term_pic_num);
            if (op == 3)
                c += std::to_string(e.difference_of_pic_nums_minus1) + "." + std::to_string(e.long_term_frame_idx);
            if (op == 4) c += std::to_string(e.max_long_term_frame_idx_plus1);
            if (op == 6) c += std::to_string(e.long_term_frame_idx);
            s.push_back(c);
        }
        return join(s, " ");
    }
    std::string short_terms() const {
        std::vector<int> v;
        for (int i = 0; i < list->short_count(); ++i)
            v.push_back(list->short_list()[i]->FrameNum);
        return frames(v);
    }
    std::string long_terms() const {
        std::vector<std::string> v;
        for (int i = 0; i < list->long_count(); ++i)
            v.push_back(std::to_string(list->long_list()[i]->FrameNum) + "@" +
                        std::to_string(list->long_list()[i]->LongTermFrameIdx));
        return join(v, ",");
    }
};

// Without long-term references a full window pushes its oldest picture out with no
// command; a non-reference picture changes nothing. The sequence runs past a frame_num wrap.
TEST_F(enc_reflist, the_window_slides_without_commands) {
    open({.max_refs = 3});
    std::vector<pic> script = {
        {'I', 0, "I0 mm=idr st=0 lt=-"},
        {'P', 0, "P0 l0=0 mod=- mm=- st=1,0 lt=-"},
        {'P', 0, "P0 l0=1,0 mod=0.0 mm=- st=2,1,0 lt=-"},
        {'P', 0, "P0 l0=2,1,0 mod=0.0 mm=- st=3,2,1 lt=-"},
        {'p', 0, "P0 l0=3,2,1 mod=0.0 mm=- st=3,2,1 lt=-"},
        {'P', 0, "P0 l0=3,2,1 mod=0.0 mm=- st=4,3,2 lt=-"},
    };
    for (int i = 0; i < 14; ++i)
        script.push_back({'P'});
    script.push_back({'P', 0, "P0 l0=2,1,0 mod=0.0 mm=- st=3,2,1 lt=-"});  // frame_num 3 after the wrap
    run(script);
    EXPECT_EQ(cb.live(), 3) << "only the references hold buffers";
}

// Long-term mode without feedback: temporal-id-0 pictures become long-term at once while
// slots are free, then every marking period; with every slot in use the index cycles and
// skips the IDR's index in use.
TEST_F(enc_reflist, periodic_long_term_marking_cycles_the_slots) {
    open({.max_refs = 4, .ltr = 1, .slots = 3, .period = 4});
    run({
        {'I', 0, "I0 mm=idrL st=- lt=0@0"},
        {'P', 0, "P0 l0=0 mod=- mm=4.3 6.1 st=- lt=0@0,1@1"},
        {'P', 0, "P0 l0=1,0 mod=2.1 mm=4.3 6.2 st=- lt=0@0,1@1,2@2"},
        {'P', 0, "P0 l0=2,0,1 mod=2.2 mm=- st=3 lt=0@0,1@1,2@2"},
        {'P', 0, "P0 l0=3,0,1,2 mod=0.0 mm=- st=4 lt=0@0,1@1,2@2"},
        {'P', 0, "P0 l0=4,0,1,2 mod=0.0 mm=- st=5 lt=0@0,1@1,2@2"},
        {'P', 0, "P0 l0=5,0,1,2 mod=0.0 mm=4.3 6.1 st=5 lt=0@0,6@1,2@2"},
        {'P'}, {'P'}, {'P'},
        {'P', 0, "P0 l0=9,0,6,2 mod=0.0 mm=4.3 6.2 st=9 lt=0@0,6@1,10@2"},
        {'P'}, {'P'}, {'P'},
        {'P', 0, "P0 l0=13,0,6,10 mod=0.0 mm=4.3 6.1 st=13 lt=0@0,14@1,10@2"},
    });
    EXPECT_EQ(layer.long_term_count, 3);
    EXPECT_EQ(layer.long_terms[1].frame_num, uint16_t(100 + 14 * 10)) << "the info table carries times";
}

// A full buffer: the new long-term picture's index is free, so the oldest short-term
// picture is removed first. Pictures above temporal id 0 never become long-term, and a
// temporal-id-0 picture references only pictures of its layer.
TEST_F(enc_reflist, a_full_buffer_removes_the_oldest_short_term_picture) {
    open({.max_refs = 3, .ltr = 1, .slots = 2, .period = 4});
    run({
        {'I', 0, "I0 mm=idrL st=- lt=0@0"},
        {'P', 1, "P1 l0=0 mod=- mm=- st=1 lt=0@0"},
        {'P', 1, "P1 l0=1,0 mod=0.0 mm=- st=2,1 lt=0@0"},
        {'P', 0, "P0 l0=0,2,1 mod=2.0 mm=1.1 4.2 6.1 st=2 lt=0@0,3@1"},
    });
}

// A recovery request stops the long-term pictures newer than the lost one; the next P
// picture references a remaining long-term picture, or, with none left, is coded as IDR,
// which empties both lists and restarts the long-term indices at 0.
TEST_F(enc_reflist, recovery_invalidates_newer_long_term_pictures) {
    open({.max_refs = 4, .ltr = 1, .slots = 2, .period = 8});
    run({
        {'I', 0, "I0 mm=idrL st=- lt=0@0"},                        // time 100
        {'P', 0, "P0 l0=0 mod=- mm=4.2 6.1 st=- lt=0@0,1@1"},      // 110
        {'P', 0, "P0 l0=1,0 mod=2.1 mm=- st=2 lt=0@0,1@1"},        // 120
        {'P', 0, "P0 l0=2,0,1 mod=0.0 mm=- st=3,2 lt=0@0,1@1"},    // 130
        {'P', 0, "P0 l0=0,3,2,1 mod=2.0 mm=4.2 6.1 st=3,2 lt=0@0,4@1", 1, 105},
        {'P', 0, "I0 mm=idrL st=- lt=0@0", 1, 95},
    });
}

// Times compare across the 16-bit wrap: long-term pictures from before it are older than a
// lost picture after it and stay usable.
TEST_F(enc_reflist, recovery_times_compare_across_the_wrap) {
    open({.max_refs = 4, .ltr = 1, .slots = 2, .period = 8}, 16, 65500);
    run({
        {'I'},  // 65500
        {'P'},  // 65510, long-term
        {'P'},
        {'P'},
        {'P', 0, "P0 l0=1,3,2,0 mod=2.1 mm=4.2 6.1 st=3,2 lt=0@0,4@1", 1, 1},  // time 4
    });
}

// In temporal-layer mode a reference whose layer's only reference is the oldest of a full
// window takes that layer over.
TEST_F(enc_reflist, a_layer_about_to_lose_its_last_reference_is_taken_over) {
    open({.max_refs = 3, .temporal_mode = 1});
    run({
        {'I', 0, "I0 mm=idr st=0 lt=-"},
        {'P', 2, "P2 l0=0 mod=- mm=- st=1,0 lt=-"},
        {'P', 1, "P1 l0=0,1 mod=0.1 mm=- st=2,1,0 lt=-"},  // the layer-2 picture is above it
        {'P', 2, "P0 l0=0,2,1 mod=0.2 mm=- st=3,2,1 lt=-"},
        {'P', 2, "P2 l0=3,2,1 mod=0.0 mm=- st=4,3,2 lt=-"},
    });
}

// With the usage flag list 0 holds only the chosen picture, always named by a command; a
// picture whose PicNum equals predPicNum is named one whole frame_num cycle ahead.
TEST_F(enc_reflist, modification_commands) {
    open({.max_refs = 3, .usage_gt1 = 1});
    run({
        {'I'},
        {'P', 0, "P0 l0=0 mod=0.0 mm=- st=1,0 lt=-"},
        {'P', 0, "P0 l0=1 mod=0.0 mm=- st=2,1,0 lt=-"},
        {'P', 0, "P0 l0=2 mod=1.15 mm=- st=2,2,1 lt=-", 0, 0, 2},  // the same frame_num again
    });
}

// The highest PicNum wins and the earlier entry on a tie; the long-term part counts only
// its pictures in use.
TEST_F(enc_reflist, choose_refs_prefers_the_highest_pic_num) {
    open({.max_refs = 4, .ltr = 1, .slots = 2, .period = 100});
    run({{'I'}, {'P'}, {'P'}, {'P'}});  // long-term 0@0, 1@1; short-term 3, 2
    krvCYuvPicture* p = nullptr;
    ASSERT_EQ(list->AcquireCurrent(&p), 0u);
    p->FrameNum = p->PicNum = 4;
    p->time16 = time;
    ASSERT_EQ(list->BeginFrame(options, &layer, 0), 0u);
    ASSERT_EQ(list->ClearMarking(), 0u);
    ASSERT_EQ(list->BuildList0(), 0u);
    krvCYuvPicture* long1 = list->list0()[3];
    ASSERT_EQ(long1->LongTermFrameIdx, 1);
    const struct {
        int long_pic_num;
        int chosen;
    } cases[] = {{1, 3}, {3, 3}, {4, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.long_pic_num);
        long1->PicNum = c.long_pic_num;
        ASSERT_EQ(list->ChooseRefs(), 0u);
        krvRefListModification mod{};
        ASSERT_EQ(list->BuildList0(), 0u);
        ASSERT_EQ(list->WriteListModification(&mod), 0u);
        EXPECT_EQ(list->list0()[0]->FrameNum, c.chosen);
    }
}

// Acknowledgements: the reference picture named by the receiver goes first; times A keep
// their pictures, times B turn short-term pictures long-term (MMCO 3 after MMCO 4),
// unlisted long-term pictures below the reserved slot go (MMCO 2), and the picture in the
// reserved slot stays until the next unconfirmed long-term picture replaces it.
TEST_F(enc_reflist, feedback_steers_the_marking) {
    open({.max_refs = 4, .ltr = 1, .slots = 3, .direct = true});
    krvRefFeedback keep_f0{.present = 1, .reference_time = 110, .count_a = 1, .times_a = {100}};
    krvRefFeedback ack_f2{.present = 1, .reference_time = 120, .count_b = 1, .times_b = {120}, .long_term_idx = {0}};
    krvRefFeedback drop_f2{.present = 1, .reference_time = 130, .count_a = 1, .times_a = {130}};
    krvRefFeedback ack_f4{.present = 1,
                          .reference_time = 140,
                          .count_b = 1,
                          .times_b = {140},
                          .long_term_idx = {1},
                          .proposed_idx = 0};
    run({
        {'I', 0, "I0 mm=idr st=0 lt=-"},
        {'P', 0, "P0 l0=0 mod=- mm=4.3 6.2 st=0 lt=1@2"},
        {'P', 0, "P0 l0=1,0 mod=2.2 mm=- st=2,0 lt=1@2", 0, 0, -1, &keep_f0},
        {'P', 0, "P0 l0=2,0,1 mod=0.0 mm=4.3 3.0.0 st=3,0 lt=2@0,1@2", 0, 0, -1, &ack_f2},
        {'P', 0, "P0 l0=3,0,2,1 mod=0.0 mm=2.0 st=4,3,0 lt=1@2", 0, 0, -1, &drop_f2},
        {'P', 0, "P0 l0=4,3,0,1 mod=0.0 mm=4.3 3.0.1 1.4 6.0 st=3 lt=5@0,4@1,1@2", 0, 0, -1, &ack_f4, true},
    });
    EXPECT_EQ(direct.reference_not_found, 0);
    // A suspended feedback writes no commands (the full window slides); an unknown reference
    // time takes the newest picture and says so.
    krvRefFeedback unknown{.present = 1, .reference_time = 7};
    run({{'P', 0, "P0 l0=5,3,4,1 mod=2.0 mm=- st=6 lt=5@0,4@1,1@2", 0, 0, -1, &unknown, false, 1}});
    EXPECT_EQ(direct.reference_not_found, 1);
}

TEST_F(enc_reflist, feedback_faults) {
    const krvRefFeedback long_term_kept{.present = 1, .count_a = 1, .times_a = {110}};
    const krvRefFeedback reserved_acked{.present = 1, .count_b = 1, .times_b = {110}, .long_term_idx = {0}};
    const struct {
        const krvRefFeedback* feedback;
        int ltr;
        krv_result code;
    } cases[] = {
        {&long_term_kept, 1, kEncRefAckedLongTerm},
        {&reserved_acked, 1, kEncRefReservedAcked},
        {nullptr, 0, kEncRefNoFeedback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        open({.max_refs = 4, .ltr = 1, .slots = 3, .direct = true});
        run({{'I'}, {'P', 0, "P0 l0=0 mod=- mm=4.3 6.2 st=0 lt=1@2"}});
        layer.ltr = c.ltr;
        std::string got;
        EXPECT_EQ(code({'P', 0, nullptr, 0, 0, -1, c.feedback}, &got), c.code);
        list.reset();
        dpb.Uninit();
        dec_dpb.Uninit();
        dec.Uninit();
        prev_ref_frame_num = 0;
    }
}

// Feedback from the far end names slots by number: one outside the slots below the
// reserved one takes the next free slot instead of indexing past the slot table.
TEST_F(enc_reflist, feedback_indices_outside_the_slots_take_the_next_slot) {
    for (const int idx : {-5, 2, 40}) {
        SCOPED_TRACE(idx);
        open({.max_refs = 4, .ltr = 1, .slots = 3, .direct = true});
        krvRefFeedback keep{.present = 1, .reference_time = 110, .count_a = 1, .times_a = {100}};
        krvRefFeedback ack{.present = 1,
                           .reference_time = 120,
                           .count_b = 20,  // more than the record holds: 16 are read
                           .times_b = {120},
                           .long_term_idx = {idx},
                           .proposed_idx = -3};
        run({{'I'}, {'P'}, {'P', 0, nullptr, 0, 0, -1, &keep},
             {'P', 0, "P0 l0=2,0,1 mod=0.0 mm=4.3 3.0.0 st=3,0 lt=2@0,1@2", 0, 0, -1, &ack}});
        list.reset();
        dpb.Uninit();
        dec_dpb.Uninit();
        dec.Uninit();
        prev_ref_frame_num = 0;
    }
}

TEST_F(enc_reflist, codes_of_a_list_not_opened_and_of_bad_settings) {
    krv_result rc = 0;
    list = krvCEncReflist::Create(0, 0, &dpb, 16, &rc);
    ASSERT_EQ(dpb.Init(32, 32, {0, 0, 32, 32}, 4), 0u);
    krvCYuvPicture* p = nullptr;
    krvRefListModification mod{};
    krvDecRefPicMarking mark{};
    EXPECT_EQ(list->AcquireCurrent(&p), kEncRefAcquireNotOpen);
    EXPECT_EQ(list->ReleaseCurrent(), kEncRefReleaseNotOpen);
    EXPECT_EQ(list->BeginFrame(options, &layer, 0), kEncRefBeginNotOpen);
    EXPECT_EQ(list->DecideMarking(), kEncRefDecideNotOpen);
    EXPECT_EQ(list->DecideMarkingIntra(), kEncRefDecideIntraNotOpen);
    EXPECT_EQ(list->ClearMarking(), kEncRefClearNotOpen);
    EXPECT_EQ(list->ConfirmPictureType(1), kEncRefConfirmNotOpen);
    EXPECT_EQ(list->BuildList0(), kEncRefList0NotOpen);
    EXPECT_EQ(list->ChooseRefs(), kEncRefChooseNotOpen);
    EXPECT_EQ(list->WriteListModification(&mod), kEncRefModifyNotOpen);
    EXPECT_EQ(list->WriteMarking(&mark), kEncRefMarkingNotOpen);
    EXPECT_EQ(list->MarkCurrent(1), kEncRefMarkNotOpen);
    EXPECT_EQ(krvCEncReflist::Create(0, 2, &dpb, 16, &rc), nullptr);
    EXPECT_EQ(rc, kEncRefNotCreated);

    ASSERT_EQ(list->Open(3), 0u);
    ASSERT_EQ(list->AcquireCurrent(&p), 0u);
    EXPECT_EQ(list->AcquireCurrent(&p), kEncRefCurrentBusy);
    layer.ltr = 1;
    layer.ltr_slots_minus1 = 3;  // four slots, three references
    EXPECT_EQ(list->BeginFrame(options, &layer, 0), kEncRefTooManySlots);
    layer.ltr_slots_minus1 = -1;
    EXPECT_EQ(list->BeginFrame(options, &layer, 0), kEncRefNoSlot);
    layer.ltr = 0;
    EXPECT_EQ(list->BeginFrame(options, &layer, 0), 0u);
    EXPECT_EQ(list->BuildList0(), kEncRefBadList0) << "a P picture with no reference";
}

// Every picture of the buffer gets a macroblock record of picture 0's size; a failed
// allocation gives the code and leaves nothing (the sanitizer build checks for leaks).
TEST_F(enc_reflist, macroblock_records_and_their_allocation_failure) {
    ASSERT_EQ(dpb.Init(64, 48, {0, 0, 64, 48}, 3), 0u);
    krv_result rc = 0;
    list = krvCEncReflist::Create(0, 0, &dpb, 16, &rc);
    ASSERT_EQ(list->Open(2), 0u);
    for (int i = 0; i < 3; ++i) {
        auto* info = static_cast<krvEncPicMbInfo*>(dpb.picture(i)->picture_record);
        ASSERT_NE(info, nullptr);
        info->mv[4 * 3 - 1] = 1;  // 4 x 3 macroblocks
        info->sad[11] = info->type[11] = info->qp[11] = 1;
    }
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        ns_util::krv_aligned_malloc_fail_nth(n);
        EXPECT_EQ(list->Open(2), kEncRefOpenNoMemory);
        ns_util::krv_aligned_malloc_fail_nth(0);
        EXPECT_FALSE(list->opened());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(dpb.picture(i)->picture_record, nullptr);
    }
    ASSERT_EQ(list->Open(2), 0u);
    list.reset();
    EXPECT_EQ(dpb.picture(0)->picture_record, nullptr);
}

}  // namespace
