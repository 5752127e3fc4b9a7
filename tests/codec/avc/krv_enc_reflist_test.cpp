// The encoder's reference lists, script by script: every picture runs the core's calls in
// order, its list 0, modification and marking commands and the references left after it
// are checked against hand-worked expectations, and the same commands are replayed through
// the decoder's reference list, which must end every picture with the same list 0 and the
// same short-term and long-term references.
#include "codec/avc/krv_enc_reflist.h"
#include "codec/avc/krv_enc_sc_reflist.h"
#include "codec/avc/krv_enc_source_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/avc/dec_test_support.h"
#include "codec/avc/krv_dec_reflist.h"
#include "codec/util/krv_memory.h"

namespace krv_enc_reflist_test {

using namespace ns_avc;

struct setup {
    int max_refs = 3;
    int ltr = 0;
    int slots = 0;  // long-term slots
    int period = 8;
    int temporal_mode = 0;
    int usage_gt1 = 0;
    bool direct = false;
    int kind = 0;    // 1: the screen-content list
    int layers = 1;  // temporal layers
};

// One picture as the core codes it. kind 'I' IDR, 'P' reference P, 'p' non-reference P,
// 'R' an intra refresh (screen content), 'S' a skipped picture (screen content).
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
    int marking_mode = 0;
    int threshold = 0;       // recovery kind 1: the lowest temporal id + 1 it frees
    int second_time = 0;     // recovery kind 3: the base-layer picture kept
    int layer_ref_mode = 1;  // screen content: every usable reference follows the chosen one
    int decision = -1;       // 'R': the scene analysis' marking decision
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
    counting_callback src_cb;
    std::unique_ptr<ns_util::krvCAllocator> src_allocator = ns_util::krvCAllocator::Create(&src_cb);
    krvCDpbMgr dpb{allocator.get()};
    krvCDpbMgr src_dpb{src_allocator.get()};
    std::unique_ptr<krvCEncSrclist> src;
    krvCDpbMgr dec_dpb{dec_allocator.get()};
    std::unique_ptr<krvCEncReflist> list;
    krvCDecReflist plain_dec{&dec_dpb};
    krvCScDecReflist sc_dec{&dec_dpb};
    krvCDecReflist* dec_list = &plain_dec;
    int kind = 0;
    int s_layers = 1;
    krvLayerEncodeConfig layer{};
    krvEncFrameOptions options{};
    krvDirectInputFrame frame_entry{};
    int32_t suspend_word = 0;
    krvDirectInputRefs direct;
    int max_frame_num = 16;
    int prev_ref_frame_num = 0;
    uint16_t time = 100;

    void open(const setup& s, int max_frame_num_ = 16, uint16_t first_time = 100) {
        if (list) {  // a table of cases opens one list after another
            list.reset();
            src.reset();
            src_dpb.Uninit();
            dpb.Uninit();
            dec_dpb.Uninit();
            dec_list->Uninit();
            prev_ref_frame_num = 0;
        }
        max_frame_num = max_frame_num_;
        time = first_time;
        krv_result rc = 1;
        kind = s.kind;
        list = krvCEncReflist::Create(0, s.kind, &dpb, max_frame_num, &rc);
        ASSERT_EQ(rc, 0u);
        ASSERT_EQ(dpb.Init(32, 32, {0, 0, 32, 32}, s.max_refs + 1), 0u);
        ASSERT_EQ(dec_dpb.Init(32, 32, {0, 0, 32, 32}, s.max_refs + 1), 0u);
        ASSERT_EQ(list->Open(s.max_refs), 0u);
        src = krvCEncSrclist::Create(&rc, 0, s.kind, 0, &src_dpb, max_frame_num, nullptr);
        ASSERT_EQ(rc, 0u);
        ASSERT_EQ(src_dpb.Init(32, 32, {0, 0, 32, 32}, s.max_refs + 2), 0u);
        ASSERT_EQ(src->Open(s.max_refs), 0u);
        dec_list = s.kind == 1 ? &sc_dec : &plain_dec;
        dec_list->MaxFrameNum = max_frame_num;
        ASSERT_EQ(dec_list->Init(s.max_refs), 0u);
        layer.ltr = s.ltr;
        layer.ltr_slots_minus1 = s.slots - 1;
        layer.ltr_interval = s.period;
        layer.usage_gt1 = s.usage_gt1;
        options.temporal_layer_mode = uint8_t(s.temporal_mode);
        options.temporal_layer_count = uint8_t(s.layers);
        s_layers = s.layers;
        direct.frame_entry = &frame_entry;
        direct.suspend = &suspend_word;
        if (s.direct) {
            list->SetDirectInput(&direct);
            src->SetDirectInput(&direct);
        }
    }

    // The core's calls for one picture; `got` describes what the list made of it.
    krv_result code(const pic& f, std::string* got) {
        krvCYuvPicture* p = nullptr;
        krvCYuvPicture* s = nullptr;
        if (krv_result rc = list->AcquireCurrent(&p)) return rc;
        if (krv_result rc = src->AcquireCurrent(&s)) return rc;
        const bool ref = f.kind != 'p' && f.kind != 'S';
        uint8_t type = f.kind == 'I' ? kEncPicIdr : f.kind == 'R' ? kEncPicRefresh : kEncPicP;
        int fn = f.frame_num >= 0 ? f.frame_num : type == kEncPicIdr ? 0 : (prev_ref_frame_num + 1) % max_frame_num;
        p->time16 = time;
        time = uint16_t(time + 10);
        p->temporal_id = uint8_t(f.tid);
        p->FrameNum = p->PicNum = fn;
        p->picture_type = type;
        layer.recovery.state = f.recovery;
        layer.recovery.lost_frame_num = f.lost;
        layer.recovery.counter = f.threshold;
        layer.recovery.reported_frame_num = f.second_time;
        direct.feedback = f.feedback;
        frame_entry.picture_flags = f.force_mark ? krvDirectInputRefs::kForceMark : 0;
        suspend_word = f.suspend;
        if (krv_result rc = list->BeginFrame(options, &layer, f.marking_mode)) return rc;
        if (krv_result rc = src->BeginFrame(&layer, f.marking_mode, s_layers)) return rc;
        list->SetLayerRefMode(f.layer_ref_mode);
        if (f.kind == 'R')
            p->marking = uint8_t(f.decision);
        else if (krv_result rc = f.kind == 'S'        ? list->ClearMarking()
                                 : type == kEncPicIdr ? list->DecideMarkingIntra()
                                                      : list->DecideMarking())
            return rc;
        // The screen-content core leaves the picture type to its scene analysis.
        if (kind == 0)
            if (krv_result rc = list->ConfirmPictureType(ref)) return rc;
        if (p->picture_type == kEncPicIdr && type != kEncPicIdr) fn = p->FrameNum = p->PicNum = 0;  // a new sequence
        type = p->picture_type;
        // The source picture carries what the reconstruction carries.
        s->time16 = p->time16;
        s->temporal_id = p->temporal_id;
        s->FrameNum = s->PicNum = p->FrameNum;
        s->picture_type = p->picture_type;
        s->marking = p->marking;
        krvRefListModification mod{};
        krvDecRefPicMarking mark{};
        if (type == kEncPicP) {
            if (krv_result rc = list->BuildList0()) return rc;
            if (krv_result rc = src->BuildList1()) return rc;
            if (krv_result rc = list->ChooseRefs()) return rc;
            // The screen-content core orders list 1 before it writes the commands; the
            // plain core after.
            if (kind == 0)
                if (krv_result rc = list->WriteListModification(&mod)) return rc;
            if (krv_result rc = src->ApplyModification(list->modification_count(), list->modification_targets()))
                return rc;
            if (kind == 1)
                if (krv_result rc = list->WriteListModification(&mod)) return rc;
            EXPECT_EQ(src->list1_size(), list->list0_size()) << "list 1";
            for (int i = 0; i < std::min(src->list1_size(), list->list0_size()); ++i)
                EXPECT_EQ(src->list1()[i]->FrameNum, list->list0()[i]->FrameNum) << "list 1 entry " << i;
        }
        if (krv_result rc = list->WriteMarking(&mark)) return rc;
        std::vector<int> list0;
        for (int i = 0; type == kEncPicP && i < list->list0_size(); ++i)
            list0.push_back(list->list0()[i]->FrameNum);
        *got = std::string(1, type == kEncPicIdr ? 'I' : type == kEncPicRefresh ? 'R' : 'P') + std::to_string(p->temporal_id);
        if (type == kEncPicP) *got += " l0=" + frames(list0) + " mod=" + modification(mod);
        *got += " mm=" + marking(mark, type == kEncPicIdr);
        src->SetFeedback(mark.adaptive_ref_pic_marking_mode_flag, list->feedback_commands());
        if (krv_result rc = src->MarkCurrent(ref, list->next_long_term_idx(), list->slot_flags(), list->GetRecoveryRef(),
                                             list->GetLayerFlags()))
            return rc;
        if (ref) {
            if (krv_result rc = list->MarkCurrent(1)) return rc;
            prev_ref_frame_num = fn;
        } else {
            // The source picture stays behind the references as the previous picture.
            EXPECT_EQ(src->short_list()[src->short_count()], s);
            EXPECT_EQ(s->state, kSrcPrevious);
        }
        list->NextPicture();
        src->NextPicture();
        EXPECT_EQ(short_terms(*src), short_terms(*list)) << "short-term sources";
        EXPECT_EQ(long_terms(*src), long_terms(*list)) << "long-term sources";
        if (!ref) {
            EXPECT_NE(src->current(), s) << "the next source picture is the one after the previous";
        }
        *got += " st=" + short_terms() + " lt=" + long_terms();
        replay(fn, type == kEncPicIdr, ref, list0, mod, mark);
        return 0;
    }

    // The decoder reads the same slice header: list 0 after the modification, and the
    // references after the marking.
    void replay(int fn, bool idr, bool ref, const std::vector<int>& enc_list0, const krvRefListModification& mod,
                const krvDecRefPicMarking& mark) {
        krvCDecReflist& dec = *dec_list;
        krvCYuvPicture* d = nullptr;
        ASSERT_EQ(dec.GetNewPicture(&d), 0u);
        d->FrameNum = d->PicNum = fn;
        d->kind = idr ? 2 : 0;
        if (!enc_list0.empty()) {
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
    template <class L>
    static std::string short_terms(const L& l) {
        std::vector<int> v;
        for (int i = 0; i < l.short_count(); ++i)
            v.push_back(l.short_list()[i]->FrameNum);
        return frames(v);
    }
    template <class L>
    static std::string long_terms(const L& l) {
        std::vector<std::string> v;
        for (int i = 0; i < l.long_count(); ++i)
            v.push_back(std::to_string(l.long_list()[i]->FrameNum) + "@" + std::to_string(l.long_list()[i]->LongTermFrameIdx));
        return join(v, ",");
    }
    std::string short_terms() const { return short_terms(*list); }
    std::string long_terms() const { return long_terms(*list); }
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

// ---- screen content

// The long-term slots are dealt out to the temporal layers by a fixed table; the short-term
// share of layer 0 is what the slots and the other layers leave.
TEST_F(enc_reflist, screen_content_layer_budgets) {
    // Accepted slot counts per layer count, and the sum of the table's row.
    const struct {
        int lowest, highest, row_sum;
    } accepted[6] = {{}, {2, 9, 9}, {4, 8, 8}, {4, 7, 7}, {5, 6, 6}, {99, 0, 5}};
    for (int layers = 1; layers <= 5; ++layers)
        for (int slots = 2; slots <= 10; ++slots) {
            SCOPED_TRACE(std::to_string(layers) + " layers, " + std::to_string(slots) + " slots");
            open({.max_refs = 16, .ltr = 1, .slots = slots, .kind = 1, .layers = layers});
            const auto& a = accepted[layers];
            const krv_result want = slots >= a.lowest && slots <= a.highest ? 0
                                    : slots > a.row_sum                      ? kScRefSlotsLeftOver
                                                                             : kScRefLayerWithoutSlot;
            EXPECT_EQ(list->BeginFrame(options, &layer, 0), want);
        }

    const struct {
        int layers, slots, max_refs, ltr;
        krv_result code;
        int lt[3], st[3];
    } cases[] = {
        {3, 7, 16, 1, 0, {2, 1, 4}, {7, 1, 1}},
        {3, 8, 16, 1, kScRefSlotsLeftOver, {}, {}},
        {3, 4, 6, 1, kScRefNoShortTermRoom, {}, {}},  // needs 4 slots + 3 layers
        {3, 4, 7, 1, 0, {2, 1, 1}, {1, 1, 1}},
        {1, 1, 4, 1, kScRefTooFewSlots, {}, {}},
        {1, 5, 4, 1, kScRefTooManySlots, {}, {}},
        {2, 0, 3, 0, 0, {0, 0, 0}, {2, 1, 0}},  // no long-term slots without the mode
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.layers) + " layers, " + std::to_string(c.slots) + " slots");
        open({.max_refs = c.max_refs, .ltr = c.ltr, .slots = c.slots, .kind = 1, .layers = c.layers});
        ASSERT_EQ(list->BeginFrame(options, &layer, 0), c.code);
        if (c.code) continue;
        auto& sc = static_cast<krvCScEncReflist&>(*list);
        for (int l = 0; l < 3; ++l) {
            EXPECT_EQ(sc.long_term_budget(l), c.lt[l]) << l;
            EXPECT_EQ(sc.short_term_budget(l), c.st[l]) << l;
        }
    }
}

// Two temporal layers, four slots dealt 3 and 1: pictures become long-term while their
// layer has slots left; later ones stay short-term, list 0 carries every usable reference
// of the layer behind the preferred one, and a layer's short-term pictures beyond its share
// are removed by MMCO 1 (frame 5 once frame 7 of its layer arrives).
TEST_F(enc_reflist, screen_content_marks_per_layer) {
    open({.max_refs = 7, .ltr = 1, .slots = 4, .kind = 1, .layers = 2});
    run({
        {'I', 0, "I0 mm=idrL st=- lt=0@0"},
        {'P', 1, "P1 l0=0 mod=- mm=4.4 6.1 st=- lt=0@0,1@1"},
        {'P', 0, "P0 l0=0,1 mod=2.0 mm=4.4 6.2 st=- lt=0@0,1@1,2@2"},
        {'P', 1, "P1 l0=2,0,1 mod=2.2 2.0 2.1 mm=- st=3 lt=0@0,1@1,2@2"},
        {'P', 0, "P0 l0=2,0,3,1 mod=2.2 2.0 mm=4.4 1.0 6.3 st=- lt=0@0,1@1,2@2,4@3"},
        {'P', 1, "P1 l0=4,0,1,2 mod=2.3 2.0 2.1 2.2 mm=- st=5 lt=0@0,1@1,2@2,4@3"},
        {'P', 0, "P0 l0=4,0,2,5,1 mod=2.3 2.0 2.2 mm=- st=6,5 lt=0@0,1@1,2@2,4@3"},
        {'P', 1, "P1 l0=6,5,0,1,2,4 mod=0.0 0.0 2.0 2.1 2.2 2.3 mm=1.1 st=7,6 lt=0@0,1@1,2@2,4@3"},
        {'P', 0, "P0 l0=6,0,2,4,7,1 mod=0.1 2.0 2.2 2.3 mm=- st=8,7,6 lt=0@0,1@1,2@2,4@3"},
    });
}

// A single reference slides without commands; marking mode 2 drops every other reference
// and restarts the long-term indices; marking mode 1 marks without clearing anything.
TEST_F(enc_reflist, screen_content_marking_modes) {
    open({.max_refs = 1, .kind = 1, .layers = 1});
    run({
        {'I', 0, "I0 mm=idr st=0 lt=-"},
        {'P', 0, "P0 l0=0 mod=- mm=- st=1 lt=-"},
        {'P', 0, "P0 l0=1 mod=- mm=- st=2 lt=-"},
        {'p', 0, "P0 l0=2 mod=- mm=- st=2 lt=-"},
        {'P', 0, "P0 l0=2 mod=- mm=- st=3 lt=-"},
    });
    open({.max_refs = 6, .ltr = 1, .slots = 3, .kind = 1, .layers = 1});
    run({
        {'I', 0, "I0 mm=idrL st=- lt=0@0"},
        {'P', 0, "P0 l0=0 mod=- mm=4.3 6.1 st=- lt=0@0,1@1"},
        {'P', 0, "P0 l0=1,0 mod=2.1 2.0 mm=4.3 6.2 st=- lt=0@0,1@1,2@2"},
        {'P', 0, "P0 l0=2,0,1 mod=2.2 2.0 2.1 mm=- st=3 lt=0@0,1@1,2@2"},
        {'P', 0, "P0 l0=3,0,1,2 mod=0.0 2.0 2.1 2.2 mm=- st=4,3 lt=0@0,1@1,2@2"},
        {.kind = 'P', .want = "P0 l0=2,0,1,4,3 mod=2.2 2.0 2.1 mm=4.3 1.0 1.1 2.0 2.1 2.2 6.0 st=- lt=5@0",
         .marking_mode = 2},
        {'P', 0, "P0 l0=5 mod=- mm=4.3 6.1 st=- lt=5@0,6@1"},
        {.kind = 'P', .want = "P0 l0=6,5 mod=2.1 2.0 mm=4.3 6.1 st=- lt=5@0,7@1", .marking_mode = 1},
    });
}

// Recovery kinds free different long-term slots; the picture held for recovery always
// stays. Three layers with 7 slots: long-term pictures 0 (layer 0, held), 1 (layer 2),
// 2 (layer 1), 3 (layer 2), 4 (layer 0), at times 100, 110, ..., 140.
TEST_F(enc_reflist, screen_content_recovery_kinds) {
    const struct {
        int kind, threshold, lost, second;
        const char* in_use;  // slot flag per long-term picture, in long-list order
    } cases[] = {
        {1, 3, 105, 0, "10101"},  // layer 2 and above, newer than 105: frames 1 and 3
        {1, 1, 115, 0, "11000"},  // every layer newer than 115
        {2, 0, 145, 0, "10001"},  // every layer above 0, and layer 0 newer than 145 (none)
        {2, 0, 125, 0, "10000"},
        {3, 0, 0, 140, "10001"},  // layer 0 keeps the picture at the second time
        {3, 0, 0, 130, "10000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.lost) + "/" + std::to_string(c.second));
        open({.max_refs = 10, .ltr = 1, .slots = 7, .kind = 1, .layers = 3});
        run({{'I', 0, "I0 mm=idrL st=- lt=0@0"}, {'P', 2}, {'P', 1}, {'P', 2},
             {'P', 0, "P0 l0=0,1,2,3 mod=2.0 mm=4.7 6.4 st=- lt=0@0,1@1,2@2,3@3,4@4"}});
        krvCYuvPicture* p = nullptr;
        ASSERT_EQ(list->AcquireCurrent(&p), 0u);
        p->time16 = time;
        p->FrameNum = p->PicNum = 5;
        layer.recovery = {c.kind, c.threshold, c.lost, c.second, 0};
        ASSERT_EQ(list->BeginFrame(options, &layer, 0), 0u);
        std::string in_use;
        for (int i = 0; i < list->long_count(); ++i)
            in_use += list->slot_in_use(list->long_list()[i]->LongTermFrameIdx) ? '1' : '0';
        EXPECT_EQ(in_use, c.in_use);
        EXPECT_EQ(list->GetInUseLongTermIdx(), 0);
        ASSERT_EQ(list->DecideMarking(), 0u);
        EXPECT_EQ(p->marking, kMarkRecovery);
    }
}

// The picture held for recovery by layer 0 stays reported when its slot goes; a layer
// above 0 gives its own up.
TEST_F(enc_reflist, screen_content_in_use_index_of_layer_0_stays) {
    open({.max_refs = 6, .ltr = 1, .slots = 4, .kind = 1, .layers = 1});
    run({
        {'I', 0, "I0 mm=idrL st=- lt=0@0"},
        {'P', 0, "P0 l0=0 mod=- mm=4.4 6.1 st=- lt=0@0,1@1"},
        {'P', 0, "P0 l0=1,0 mod=2.1 2.0 mm=4.4 6.2 st=- lt=0@0,1@1,2@2"},
        {.kind = 'R', .want = "R0 mm=4.4 6.3 st=- lt=0@0,1@1,2@2,3@3", .decision = kMarkLongTerm},
    });
    EXPECT_EQ(list->GetInUseLongTermIdx(), 3);
    layer.ltr_slots_minus1 = 1;  // two slots: 2 and 3 go
    run({{'P', 0, "P0 l0=1,0,2,3 mod=2.1 2.0 mm=4.2 6.0 st=- lt=4@0,1@1"}});
    EXPECT_EQ(list->GetInUseLongTermIdx(), 3);
    EXPECT_FALSE(list->slot_in_use(3));
}

// A picture whose only references are long-term pictures of a higher layer has nothing to
// use.
TEST_F(enc_reflist, screen_content_no_usable_long_term_picture) {
    open({.max_refs = 7, .ltr = 1, .slots = 4, .kind = 1, .layers = 2});
    run({{'I', 0, "I0 mm=idrL st=- lt=0@0"},
         {.kind = 'P', .tid = 1, .want = "P1 l0=0 mod=- mm=4.4 2.0 6.0 st=- lt=1@0", .marking_mode = 2}});
    std::string got;
    EXPECT_EQ(code({.kind = 'S', .tid = 0}, &got), kScRefNoUsableLongTerm);
}

}  // namespace
