// Scene analysis of screen content on synthetic pictures: identical pictures, a scroll given
// with its vector, a picture that changed, partial matches against several references, the
// split of the rows over 1 to 8 jobs, and the change windows of the layers.
#include "codec/avc/krv_sc_scene_analysis.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/dec_test_support.h"
#include "codec/avc/krv_enc_reflist.h"

namespace krv_sc_scene_analysis_test {

using namespace ns_avc;

// Pictures of one size with their source records, filled by the tests.
struct picture_set {
    counting_callback cb;
    std::unique_ptr<ns_util::krvCAllocator> allocator = ns_util::krvCAllocator::Create(&cb);
    krvCDpbMgr dpb{allocator.get()};
    std::vector<krvSrcInfo> info;
    std::vector<std::vector<uint8_t>> maps;

    picture_set(int width, int height, int count) {
        EXPECT_EQ(dpb.Init(width, height, {0, 0, width, height}, count), 0u);
        info.resize(size_t(count));
        maps.resize(size_t(count));
        for (int i = 0; i < count; ++i) {
            krvCYuvPicture* p = dpb.picture(i);
            EXPECT_EQ(krvAttachPictureBuffer(p), 0u);
            maps[size_t(i)].assign(size_t((width / 16) * (height / 16)), 0);
            info[size_t(i)] = {0, 0, maps[size_t(i)].data(), 0, 0};
            p->picture_record = &info[size_t(i)];
            p->FrameNum = 10 - i;  // picture 0 is the newest
        }
    }
    krvCYuvPicture* operator[](int i) const { return dpb.picture(i); }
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

// dst(x, y) = src(x + dx, y + dy) where that lies in the picture; the rest stays.
void copy_moved(krvCYuvPicture* dst, const krvCYuvPicture* src, int dx, int dy) {
    auto plane = [&](uint8_t* d, int ds, const uint8_t* s, int ss, int w, int h, int mx, int my) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (x + mx >= 0 && x + mx < w && y + my >= 0 && y + my < h) d[y * ds + x] = s[(y + my) * ss + x + mx];
    };
    plane(dst->y(), dst->luma_stride(), src->y(), src->luma_stride(), src->width(), src->height(), dx, dy);
    const int w = src->width() / 2, h = src->height() / 2;
    plane(dst->u(), dst->chroma_stride(), src->u(), src->chroma_stride(), w, h, dx / 2, dy / 2);
    plane(dst->v(), dst->chroma_stride(), src->v(), src->chroma_stride(), w, h, dx / 2, dy / 2);
}

// Changes one chroma sample of macroblock (mbx, mby).
void touch(krvCYuvPicture* p, int mbx, int mby) {
    p->v()[(mby * 8 + 3) * p->chroma_stride() + mbx * 8 + 5] ^= 0x40;
}

std::string map_of(const krvCYuvPicture* p, int across, int down) {
    std::string s;
    const uint8_t* m = static_cast<krvSrcInfo*>(p->picture_record)->match_map;
    for (int y = 0; y < down; ++y) {
        for (int x = 0; x < across; ++x)
            s += char('0' + m[y * across + x]);
        s += y + 1 < down ? "/" : "";
    }
    return s;
}

struct scene : ::testing::Test {
    krvLayerEncodeConfig layer{};
    krvScreenMove full{};
    krvScreenMoveList moves{&full, 1};
    ns_util::krvCThreadMgrWrapper pool;
    std::unique_ptr<krvCEncSceneAnalyze> a;

    void make(int width, int height, uint32_t flags = 0) {
        krv_result rc = 1;
        a = krvCEncSceneAnalyze::Create(0, &rc, flags, &pool);
        ASSERT_EQ(rc, 0u);
        ASSERT_EQ(a->Open(width, height), 0u);
        full = {0, 0, width, height, 0, 0};
    }
};

// The current picture against the previous one (frame_num one below): in place, after the
// frame's move vector, or not at all.
TEST_F(scene, the_previous_picture_in_place_and_moved) {
    const struct {
        const char* what;
        int dy;        // the content moved up by dy (0: the same picture)
        bool changed;  // a new picture
        int ltr;
        const char* map;
        int unmatched;
        uint8_t type, decision;
    } cases[] = {
        {"identical", 0, false, 1, "1111/1111/1111/1111", 0, 0, 0},
        {"scrolled by 16", 16, false, 0, "2222/2222/2222/0000", 4, 0, 0},
        {"scrolled by 24", 24, false, 0, "2222/2222/0000/0000", 8, 0, 0},
        {"all new, long-term mode", 0, true, 1, "0000/0000/0000/0000", 16, 3, 1},
        {"all new", 0, true, 0, "0000/0000/0000/0000", 16, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make(64, 64);
        picture_set pics(64, 64, 2);
        krvCYuvPicture* cur = pics[0];
        krvCYuvPicture* prev = pics[1];
        prev->FrameNum = cur->FrameNum - 1;
        fill_random(prev, 1);
        fill_random(cur, 2);
        if (!c.changed) copy_moved(cur, prev, 0, c.dy);
        full.dy = int16_t(c.dy);
        layer.ltr = c.ltr;
        ASSERT_EQ(a->SetFrame(&layer, &moves, 1, cur), 0u);
        std::vector<int32_t> motion(16, -1);
        krvCYuvPicture* refs[] = {prev};
        ASSERT_EQ(a->Analyse(refs, 1, motion.data(), nullptr), 0u);
        EXPECT_EQ(map_of(prev, 4, 4), c.map);
        EXPECT_EQ(a->unmatched(), c.unmatched);
        EXPECT_EQ(cur->picture_type, c.type);
        EXPECT_EQ(cur->marking, c.decision);
        for (int mb = 0; mb < 16; ++mb)
            EXPECT_EQ(motion[size_t(mb)], c.map[mb + mb / 4] == '2' ? c.dy << 16 : 0) << mb;
        EXPECT_EQ(pics.info[1].match_count, 16 - c.unmatched);
        EXPECT_EQ(pics.info[1].valid, c.unmatched == 0);
    }
}

// Outside the frame's changed regions the previous picture counts as identical; a caller's
// change map replaces the comparison.
TEST_F(scene, only_the_changed_regions_are_compared) {
    make(64, 32);
    picture_set pics(64, 32, 2);
    pics[1]->FrameNum = pics[0]->FrameNum - 1;
    fill_random(pics[1], 1);
    fill_random(pics[0], 2);  // every macroblock differs
    krvCYuvPicture* refs[] = {pics[1]};
    const krvScreenMove region{20, 0, 10, 20, 0, 0};  // macroblocks 1 and 5 (rounded outward)
    const krvScreenMoveList regions{&region, 1};
    ASSERT_EQ(a->SetFrame(&layer, &regions, 1, pics[0]), 0u);
    ASSERT_EQ(a->Analyse(refs, 1, nullptr, nullptr), 0u);
    EXPECT_EQ(map_of(pics[1], 4, 2), "1011/1011");
    const uint8_t change[8] = {1, 0, 0, 1, 1, 1, 1, 0};
    ASSERT_EQ(a->Analyse(refs, 1, nullptr, change), 0u);
    EXPECT_EQ(map_of(pics[1], 4, 2), "1001/1110");
    EXPECT_EQ(a->unmatched(), 3);
}

// Several references on a picture of 40 macroblock rows: every job count gives the same
// maps and counts, and a reference that the previous frame compared is re-checked only where
// the previous picture changed.
TEST_F(scene, jobs_and_the_incremental_test_agree_with_a_full_comparison) {
    auto run_frames = [&](int threads, bool forget) {
        ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(threads);
        ns_util::krvCThreadMgrWrapper local;
        ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
        krv_result rc = 0;
        EXPECT_NE(local.CreateThreadMgr(threads, &rc), nullptr);
        auto an = krvCEncSceneAnalyze::Create(0, &rc, 0, &local);
        EXPECT_EQ(an->Open(64, 640), 0u);
        EXPECT_EQ(an->PlanJobs(), 0u);
        EXPECT_EQ(an->job_count(), threads);
        picture_set pics(64, 640, 4);
        // Frame 1 (picture 1) against picture 2 (its previous) and 3; frame 2 (picture 0)
        // against picture 1 (its previous) and 3 again.
        fill_random(pics[3], 3);
        copy_moved(pics[2], pics[3], 0, 0);
        copy_moved(pics[1], pics[3], 0, 0);
        copy_moved(pics[0], pics[3], 0, 0);
        std::mt19937 rng(9);
        for (int i = 0; i < 40; ++i)
            touch(pics[2], int(rng() % 4), int(rng() % 40));
        for (int i = 0; i < 30; ++i)
            touch(pics[1], int(rng() % 4), int(rng() % 40));
        for (int i = 0; i < 30; ++i)
            touch(pics[0], int(rng() % 4), int(rng() % 40));
        pics[3]->marking = kMarkLongTerm;
        layer.ltr = 1;
        krvScreenMove all{0, 0, 64, 640, 0, 0};
        krvScreenMoveList list{&all, 1};
        std::string out;
        for (int frame = 1; frame >= 0; --frame) {
            EXPECT_EQ(an->SetFrame(&layer, &list, 1, pics[frame]), 0u);
            if (forget) an->ForgetPrevious();
            krvCYuvPicture* refs[] = {pics[frame + 1], pics[3]};
            EXPECT_EQ(an->Analyse(refs, 2, nullptr, nullptr), 0u);
            out += map_of(pics[frame + 1], 4, 40) + " " + map_of(pics[3], 4, 40) + " " +
                   std::to_string(pics.info[size_t(frame + 1)].match_count) + " " +
                   std::to_string(pics.info[3].match_count) + " " + std::to_string(an->unmatched()) + " " +
                   std::to_string(an->long_term_unmatched()) + "\n";
        }
        return out;
    };
    const std::string full = run_frames(1, true);
    EXPECT_NE(full.find('0'), std::string::npos);
    for (int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(run_frames(threads, false), full);
    }
}

TEST_F(scene, job_plan_inputs_and_layer_windows) {
    // A picture of 4 macroblock rows is one job however many threads there are.
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(8);
    ns_util::krvCThreadMgrWrapper eight;
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
    krv_result rc = 0;
    ASSERT_NE(eight.CreateThreadMgr(8, &rc), nullptr);
    auto an = krvCEncSceneAnalyze::Create(0, &rc, 0, &eight);
    ASSERT_EQ(an->Open(64, 64), 0u);
    ASSERT_EQ(an->PlanJobs(), 0u);
    EXPECT_EQ(an->job_count(), 1);
    EXPECT_EQ(an->rows_per_job(), 4);
    auto none = krvCEncSceneAnalyze::Create(0, &rc, 0, nullptr);
    EXPECT_EQ(none->PlanJobs(), kSceneNoPool);

    make(64, 64);
    picture_set pics(64, 64, 1);
    EXPECT_EQ(a->SetFrame(nullptr, &moves, 1, pics[0]), kSceneMissingInput);
    EXPECT_EQ(a->SetFrame(&layer, nullptr, 1, pics[0]), kSceneMissingInput);
    EXPECT_EQ(a->SetFrame(&layer, &moves, 1, nullptr), kSceneMissingInput);

    // Long-term mode: the counts of the picture's layer and above go up with every frame;
    // a frame that changed enough adds to the change sum, which clears once it is small for
    // the window; a long-term picture clears its layers.
    layer.ltr = 1;
    pics[0]->temporal_id = 1;
    ASSERT_EQ(a->SetFrame(&layer, &moves, 3, pics[0]), 0u);
    EXPECT_EQ(a->frame_count(0), 0);
    EXPECT_EQ(a->frame_count(1), 1);
    EXPECT_EQ(a->window_count(2), 1);
    ASSERT_EQ(a->EndFrame(16, 1, 0), 0u);  // nothing changed: the window shrinks
    EXPECT_EQ(a->window_count(1), 0);
    ASSERT_EQ(a->SetFrame(&layer, &moves, 3, pics[0]), 0u);
    ASSERT_EQ(a->EndFrame(8, 0, 1), 0u);  // 8 changed of 16: 800 / 1 is not below 80
    EXPECT_EQ(a->change_sum(1), 8);
    EXPECT_EQ(a->window_count(1), 1);
    a->set_window_count(2, 0);
    EXPECT_EQ(a->EndFrame(8, 1, 1), kSceneZeroWindow);
    pics[0]->marking = kMarkLongTerm;
    ASSERT_EQ(a->EndFrame(8, 1, 1), 0u);
    EXPECT_EQ(a->change_sum(1) + a->frame_count(1) + a->window_count(1), 0);
}

TEST(enc_collector, holds_one_zeroed_record) {
    auto c = krvCEncCollector::Create();
    int32_t record[krvCEncCollector::kWords];
    for (int i = 0; i < krvCEncCollector::kWords; ++i)
        record[i] = i + 1;
    c->Assign(record);
    EXPECT_EQ(c->words[37], 38);
    c->Clear();
    EXPECT_EQ(c->words[37], 0);
}

}  // namespace
