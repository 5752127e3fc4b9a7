// The source lists beside their reference lists are checked frame by frame in the reference
// list's scripts; here: the codes of the source list, and the screen-content analysis of a
// P picture on synthetic pictures (skipped pictures, pictures without references, the order
// of list 1 by matches and the maps the slices get).
#include "codec/avc/krv_enc_source_list.h"
#include "codec/avc/krv_enc_sc_reflist.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/dec_test_support.h"

namespace krv_enc_source_list_test {

using namespace ns_avc;

struct source_list : ::testing::Test {
    counting_callback cb;
    std::unique_ptr<ns_util::krvCAllocator> allocator = ns_util::krvCAllocator::Create(&cb);
    krvCDpbMgr dpb{allocator.get()};
    ns_util::krvCThreadMgrWrapper pool;
    std::unique_ptr<krvCEncSrclist> list;
    krvLayerEncodeConfig layer{};
    int32_t targets[16] = {};

    void open(int kind, int max_refs, int width = 64, int height = 64) {
        krv_result rc = 1;
        list = krvCEncSrclist::Create(&rc, 0, kind, 0, &dpb, 256, &pool);
        ASSERT_EQ(rc, 0u);
        ASSERT_EQ(dpb.Init(width, height, {0, 0, width, height}, max_refs + 2), 0u);
        ASSERT_EQ(list->Open(max_refs), 0u);
    }
    krvCEncSceneAnalyze& analyser() { return *static_cast<krvCScEncSrclist&>(*list).analyser(); }
    krvCScEncSrclist& sc() { return static_cast<krvCScEncSrclist&>(*list); }

    // Codes one reference picture with frame_num fn, decision and temporal id, its planes
    // filled by `fill`; long-term pictures take index `idx`.
    template <class F>
    krvCYuvPicture* code(int fn, uint8_t type, uint8_t decision, int idx, F fill) {
        krvCYuvPicture* p = nullptr;
        EXPECT_EQ(list->AcquireCurrent(&p), 0u);
        p->FrameNum = p->PicNum = fn;
        p->time16 = uint16_t(100 + fn);
        p->picture_type = type;
        p->marking = decision;
        fill(p);
        EXPECT_EQ(list->BeginFrame(&layer, 0, 1), 0u);
        if (type == kEncPicP) {
            EXPECT_EQ(list->BuildList1(), 0u);
        }
        int32_t slots[16] = {1, 1, 1, 1, 1, 1, 1, 1};
        const int32_t kept[5] = {1, 1, 1, 1, 1};  // every layer keeps its short-term pictures
        EXPECT_EQ(list->MarkCurrent(1, idx, slots, -1, kept), 0u);
        list->NextPicture();
        return p;
    }
};

void fill_random(krvCYuvPicture* p, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int y = 0; y < p->height(); ++y)
        for (int x = 0; x < p->width(); ++x)
            p->y()[y * p->luma_stride() + x] = uint8_t(rng());
    for (int y = 0; y < p->height() / 2; ++y)
        for (int x = 0; x < p->width() / 2; ++x) {
            p->u()[y * p->chroma_stride() + x] = uint8_t(rng());
            p->v()[y * p->chroma_stride() + x] = uint8_t(rng());
        }
}

// Changes the first `n` macroblocks (raster order) of a 4-macroblock-wide picture.
void spoil(krvCYuvPicture* p, int n) {
    for (int mb = 0; mb < n; ++mb)
        p->y()[(mb / 4) * 16 * p->luma_stride() + (mb % 4) * 16] ^= 0x55;
}

std::string map_string(const uint8_t* m, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += char('0' + m[i]);
    return s;
}

TEST_F(source_list, codes) {
    krv_result rc = 0;
    list = krvCEncSrclist::Create(&rc, 0, 0, 0, &dpb, 16, nullptr);
    ASSERT_EQ(dpb.Init(32, 32, {0, 0, 32, 32}, 5), 0u);
    krvCYuvPicture* p = nullptr;
    EXPECT_EQ(list->BeginFrame(&layer, 0, 1), kSrcBeginNotOpen);
    EXPECT_EQ(list->BuildList1(), kSrcList1NotOpen);
    EXPECT_EQ(list->ApplyModification(0, targets), kSrcModifyNotOpen);
    EXPECT_EQ(list->MarkCurrent(1, 0, nullptr, -1, nullptr), kSrcMarkNotOpen);
    EXPECT_EQ(list->AcquireCurrent(&p), kSrcAcquireNotOpen);
    EXPECT_EQ(list->ReleaseCurrent(), kSrcReleaseNotOpen);
    EXPECT_EQ(list->GetCodedPicture(&p), kSrcCodedNotOpen);
    EXPECT_EQ(list->FindByTime(0, &p), kSrcFindNotOpen);

    ASSERT_EQ(list->Open(3), 0u);
    EXPECT_EQ(list->GetCodedPicture(&p), kSrcNoCodedPicture);
    ASSERT_EQ(list->AcquireCurrent(&p), 0u);
    EXPECT_EQ(list->AcquireCurrent(&p), kSrcCurrentBusy);
    ASSERT_EQ(list->ReleaseCurrent(), 0u);
    EXPECT_EQ(list->BeginFrame(&layer, 0, 1), 0u);
    EXPECT_EQ(list->BuildList1(), kSrcBadList1) << "a P picture without references";

    layer.ltr = 1;
    layer.ltr_slots_minus1 = 1;
    auto nothing = [](krvCYuvPicture*) {};
    krvCYuvPicture* idr = code(0, kEncPicIdr, kMarkLongTerm, 0, nothing);
    krvCYuvPicture* coded = nullptr;
    ASSERT_EQ(list->GetCodedPicture(&coded), 0u);
    EXPECT_EQ(coded, idr);
    code(1, kEncPicP, kMarkShortTerm, 0, nothing);
    krvCYuvPicture* found = nullptr;
    EXPECT_EQ(list->FindByTime(100, &found), 0u);
    EXPECT_EQ(found, idr);
    EXPECT_EQ(list->FindByTime(101, &found), kSrcNoSuchTime) << "a short-term picture";
    EXPECT_EQ(list->FindByTime(-1, &found), kSrcNegativeTime);

    // The screen-content list's own code for a list not opened.
    auto sc = krvCEncSrclist::Create(&rc, 0, 1, 0, &dpb, 16, &pool);
    ASSERT_NE(dynamic_cast<krvCScEncSrclist*>(sc.get()), nullptr);
    EXPECT_EQ(sc->BeginFrame(&layer, 0, 1), kScSrcBeginNotOpen);
}

// A skipped picture matches its reference everywhere; a P picture without references is
// coded intra: as an IDR picture in layer 0, as an intra refresh above it, long-term in
// long-term mode.
TEST_F(source_list, skipped_pictures_and_pictures_without_references) {
    open(1, 3);
    krvScreenMoveList moves{nullptr, 0};
    krvScAnalyseArgs args{&moves, 1, 0, nullptr, -1, 1, 0, 0};
    krvCYuvPicture* p = nullptr;
    ASSERT_EQ(list->AcquireCurrent(&p), 0u);
    p->picture_type = kEncPicSkipped;
    ASSERT_EQ(list->BeginFrame(&layer, 0, 2), 0u);
    krvScAnalyseArgs no_moves = args;
    no_moves.moves = nullptr;
    EXPECT_EQ(sc().Analyse(no_moves), kScSrcMissingInput);
    ASSERT_EQ(sc().Analyse(args), 0u);
    EXPECT_EQ(map_string(sc().GetMatchMap(), 16), std::string(16, '1'));
    EXPECT_EQ(static_cast<krvSrcInfo*>(p->picture_record)->match_count, 16);

    const struct {
        int ltr, tid;
        uint8_t type, decision;
    } cases[] = {{0, 0, kEncPicIdr, 0}, {0, 1, kEncPicRefresh, 0}, {1, 1, kEncPicRefresh, kMarkLongTerm}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tid);
        layer.ltr = c.ltr;
        p->picture_type = kEncPicP;
        p->temporal_id = uint8_t(c.tid);
        p->marking = kMarkShortTerm;
        ASSERT_EQ(list->BeginFrame(&layer, 0, 2), 0u);
        ASSERT_EQ(sc().Analyse(args), 0u);
        EXPECT_EQ(p->picture_type, c.type);
        EXPECT_EQ(p->marking, c.decision);
    }
}

// List 1 is ordered by how much of the picture each reference matches: clearly more
// (above 1.1 times the best so far) wins, about as much (0.8 to 1.1 times) wins when nearer
// in frame_num. The maps take the first reference's matches, and where it has none, a later
// reference's with that reference's index.
TEST_F(source_list, references_ordered_by_matches) {
    const struct {
        const char* what;
        int spoiled[3];  // changed macroblocks of the references with frame_num 7, 5, 3
        bool far_first;  // the reference list's targets start with the farthest
        const char* order;
    } cases[] = {
        {"clearly more matches win", {6, 4, 5}, false, "5,7,3"},     // 12 > 1.1 x 10
        {"about as many: the nearer", {6, 6, 5}, true, "7,5,3"},     // 10 >= 0.8 x 11
        {"clearly more, however far", {6, 6, 3}, true, "3,7,5"},     // 13 > 1.1 x 10
        {"too few, however near", {9, 6, 4}, false, "3,5,7"},        // 7 < 0.8 x 10
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open(1, 4);
        auto same = [](krvCYuvPicture* q) { fill_random(q, 5); };
        code(3, kEncPicIdr, kMarkShortTerm, 0, same);
        code(5, kEncPicP, kMarkShortTerm, 0, same);
        code(7, kEncPicP, kMarkShortTerm, 0, same);
        krvCYuvPicture* cur = nullptr;
        ASSERT_EQ(list->AcquireCurrent(&cur), 0u);
        fill_random(cur, 5);
        cur->FrameNum = cur->PicNum = 9;
        cur->picture_type = kEncPicP;
        ASSERT_EQ(list->BeginFrame(&layer, 0, 1), 0u);
        ASSERT_EQ(list->BuildList1(), 0u);
        ASSERT_EQ(list->list1_size(), 3);
        for (int i = 0; i < 3; ++i)
            spoil(list->list1()[i], c.spoiled[i]);
        for (int i = 0; i < 3; ++i)
            targets[i] = list->list1()[c.far_first ? 2 - i : i]->FrameNum;
        ASSERT_EQ(list->ApplyModification(3, targets), 0u);
        krvScreenMoveList moves{nullptr, 0};
        ASSERT_EQ(sc().Analyse({&moves, 1, 0, nullptr, -1, 1, 0, 0}), 0u);
        std::string order;
        for (int i = 0; i < list->list1_size(); ++i)
            order += (i ? "," : "") + std::to_string(list->list1()[i]->FrameNum);
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(targets[0], list->list1()[0]->FrameNum) << "the reference list's targets follow";
        EXPECT_EQ(sc().GetModificationCount(), 3);
        // Macroblocks spoiled in the first reference come from the next one that has them.
        std::string want_map, want_index;
        for (int mb = 0; mb < 16; ++mb) {
            int j = 0;
            while (j < 3) {
                const int fn = list->list1()[j]->FrameNum;
                const int spoiled = c.spoiled[(7 - fn) / 2];
                if (mb >= spoiled) break;
                ++j;
            }
            want_map += j < 3 ? '1' : '0';
            want_index += char('0' + (j < 3 ? j : 0));
        }
        EXPECT_EQ(map_string(sc().GetMatchMap(), 16), want_map);
        EXPECT_EQ(map_string(sc().GetMatchRefIndex(), 16), want_index);
    }
}

// The incremental comparison trusts the maps of the previous frame's references, so a reset
// of the lists clears them and makes the analyser forget those references.
TEST_F(source_list, a_reset_clears_the_maps_and_the_previous_references) {
    open(1, 3);
    auto noise = [](krvCYuvPicture* q) { fill_random(q, 5); };
    code(0, kEncPicIdr, kMarkShortTerm, 0, noise);
    krvCYuvPicture* cur = nullptr;
    ASSERT_EQ(list->AcquireCurrent(&cur), 0u);
    fill_random(cur, 5);
    cur->FrameNum = cur->PicNum = 3;
    cur->picture_type = kEncPicP;
    ASSERT_EQ(list->BeginFrame(&layer, 0, 1), 0u);
    ASSERT_EQ(list->BuildList1(), 0u);
    krvCYuvPicture* ref = list->list1()[0];
    targets[0] = ref->FrameNum;
    ASSERT_EQ(list->ApplyModification(1, targets), 0u);
    krvScreenMoveList moves{nullptr, 0};
    ASSERT_EQ(sc().Analyse({&moves, 1, 0, nullptr, -1, 1, 0, 0}), 0u);
    auto* info = static_cast<krvSrcInfo*>(ref->picture_record);
    EXPECT_EQ(info->match_count, 16);
    EXPECT_EQ(analyser().previous_count(), 1);
    ASSERT_EQ(list->ResetLists(), 0u);
    EXPECT_EQ(info->match_count, 0);
    EXPECT_EQ(map_string(info->match_map, 16), std::string(16, '0'));
    EXPECT_EQ(analyser().previous_count(), 0);
}

// Every allocation of a screen-content list's Open can fail: the code names the part that
// failed and nothing is left behind (the sanitizer build checks for leaks); the next Open
// works.
TEST_F(source_list, failed_allocations_of_the_screen_content_lists) {
    krv_result rc = 0;
    ASSERT_EQ(dpb.Init(32, 32, {0, 0, 32, 32}, 3), 0u);
    list = krvCEncSrclist::Create(&rc, 0, 1, 0, &dpb, 16, &pool);
    // Three source records, three analyser maps, the three frame maps, a map per picture.
    for (int n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        ns_util::krv_aligned_malloc_fail_nth(n);
        EXPECT_EQ(list->Open(1), n <= 3 ? kSrcOpenNoMemory : n <= 6 ? kSceneNoMemory : kScSrcOpenNoMemory);
        ns_util::krv_aligned_malloc_fail_nth(0);
        EXPECT_EQ(dpb.picture(0)->picture_record, nullptr);
    }
    EXPECT_EQ(list->Open(1), 0u);

    krvCDpbMgr recon{allocator.get()};
    ASSERT_EQ(recon.Init(32, 32, {0, 0, 32, 32}, 2), 0u);
    auto refs = krvCEncReflist::Create(0, 1, &recon, 16, &rc);
    for (int n : {1, 6, 12}) {  // a record, its screen array, the last picture's screen array
        ns_util::krv_aligned_malloc_fail_nth(n);
        EXPECT_EQ(refs->Open(1), kScRefOpenNoMemory) << n;
        ns_util::krv_aligned_malloc_fail_nth(0);
    }
    ASSERT_EQ(refs->Open(1), 0u);
    EXPECT_NE(static_cast<krvEncPicMbInfo*>(recon.picture(1)->picture_record)->screen, nullptr);
}

}  // namespace
