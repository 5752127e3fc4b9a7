// The long-term-reference background model on statistics made to order (block SADs,
// background maps, motion) and on a scene run through the real statistics and background
// detection: block geometry, the difference test at its thresholds, which blocks are chosen
// and with which QP offset, the persistence each temporal layer count needs, the late-refresh
// neighbour rule, resets and pictures that must not touch the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/avc/krv_background_detect.h"
#include "codec/avc/krv_enc_reflist.h"
#include "codec/avc/krv_ltr_background.h"
#include "codec/avc/krv_pic_stats.h"
#include "codec/util/krv_cpu.h"
#include "tests/codec/avc/analysis_pictures.h"

namespace krv_ltr_background_test {

using namespace ns_avc;
using analysis_test::make_pool;
using analysis_test::picture;

// A layer with hand-made analysis inputs: zero block SADs, every macroblock background, no
// motion, unless a test says otherwise.
struct rig {
    rig(int width, int height, int temporal_layers = 1)
        : w(width), h(height), layers(temporal_layers), pic(width, height), sad(size_t(mbs()) * 4, 0),
          map(size_t(mbs()), 1), motion(size_t(mbs()), 0) {
        krv_result rc = 1;
        ltr = krvCLtrBackground::Create(ns_util::g_krvCpuFlags, 0, 256, &rc);
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(ltr->Alloc(width, height, 1), 0u);
        stats.block_sad = sad.data();
        mb_info.mv = motion.data();
        previous.picture_record = &mb_info;
        std::mt19937 rng(1320);
        pic.randomise(rng);
    }
    int mbs() const { return (w / 16) * (h / 16); }
    // One reference P picture after the previous one; commits its reconstruction (the
    // source itself) like the core.
    krv_result frame(int percentage = 50, int weighted = 0, int is_reference = 1, int temporal_id = 0) {
        pic.get()->FrameNum = frame_num + 1;
        pic.get()->temporal_id = uint8_t(temporal_id);
        previous.FrameNum = frame_num;
        frame_num = (frame_num + 1) & 255;
        const krv_result rc =
            ltr->Update(pic.get(), weighted, &stats, &previous, layers, 1, is_reference, percentage, map.data());
        ltr->CommitFrame(pic.get());
        return rc;
    }
    // The QP offset of every macroblock of block k (all equal, else 99).
    int block_value(int k) const {
        const int bx = k % ltr->blocks_across(), by = k / ltr->blocks_across();
        int value = 99;
        for (int my = by * 4; my < std::min(by * 4 + 4, h / 16); ++my)
            for (int mx = bx * 4; mx < std::min(bx * 4 + 4, w / 16); ++mx) {
                const int v = ltr->value_map()[my * (w / 16) + mx];
                if (value != 99 && v != value) return 99;
                value = v;
            }
        return value;
    }
    std::vector<int> valid_blocks() const {
        std::vector<int> v;
        for (int k = 0; k < ltr->block_count(); ++k)
            if (ltr->block_valid(k)) v.push_back(k);
        return v;
    }
    // Marks macroblocks of block k as changed and not background.
    void unsettle_block(int k) {
        const int bx = k % ltr->blocks_across(), by = k / ltr->blocks_across();
        for (int my = by * 4; my < std::min(by * 4 + 4, h / 16); ++my)
            for (int mx = bx * 4; mx < std::min(bx * 4 + 4, w / 16); ++mx) {
                const int mb = my * (w / 16) + mx;
                map[size_t(mb)] = 0;
                std::fill_n(&sad[size_t(mb) * 4], 4, uint16_t(3000));
            }
    }

    int w, h, layers;
    picture pic;
    krvCYuvPicture previous;
    int frame_num = 0;
    std::vector<uint16_t> sad;
    std::vector<uint8_t> map;
    std::vector<uint32_t> motion;  // the reference's motion field
    krvEncPicMbInfo mb_info{};
    krvPicStatsRecord stats;
    std::unique_ptr<krvCLtrBackground> ltr;
};

TEST(ltr_background, block_geometry_of_a_720p_layer) {
    rig r(1280, 720);
    EXPECT_EQ(r.ltr->blocks_across(), 20);
    EXPECT_EQ(r.ltr->blocks_down(), 12);
    EXPECT_EQ(r.ltr->block_count(), 240);
    EXPECT_EQ(r.ltr->chosen_per_picture(), 8);
    EXPECT_EQ(r.ltr->block_height(11), 16);
    EXPECT_EQ(r.ltr->block_width(19), 64);
}

TEST(ltr_background, block_difference_thresholds) {
    // Differences of `level` over the first quadrant (or the whole block), plus `extra` in
    // one sample.
    const struct {
        const char* name;
        int width, height, level, extra;
        bool whole, differs;
    } cases[] = {
        {"quadrant at 8192", 64, 64, 8, 0, false, false},
        {"quadrant at 8193", 64, 64, 8, 1, false, true},
        {"total at 20480", 64, 64, 5, 0, true, false},
        {"total at 20481", 64, 64, 5, 1, true, true},
        {"edge block at 5120", 64, 16, 5, 0, true, false},
        {"edge block at 5121", 64, 16, 5, 1, true, true},
        {"edge block, quadrant sized change", 48, 64, 8, 0, false, false},
    };
    krv_result rc = 1;
    auto ltr = krvCLtrBackground::Create(ns_util::g_krvCpuFlags, 0, 16, &rc);
    ASSERT_EQ(rc, 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        picture cur(64, 64), model(64, 64);
        cur.fill(100, 128);
        model.fill(100, 128);
        for (int y = 0; y < (c.whole ? c.height : 32); ++y)
            for (int x = 0; x < (c.whole ? c.width : 32); ++x) cur.at(0, x, y) = uint8_t(100 + c.level);
        cur.at(0, 3, 3) = uint8_t(cur.at(0, 3, 3) + c.extra);
        EXPECT_EQ(ltr->BlockDiffers(cur.plane(0), cur.stride(0), model.plane(0), model.stride(0), c.width, c.height),
                  c.differs);
    }
}

// A 3x3 patch of still blocks in a moving picture, with one frame of persistence (four
// temporal layers): nine candidates for eight places. The best supported block gets -8, the
// others -6, and the weakest corner with the highest index is left out.
TEST(ltr_background, chosen_blocks_and_their_offsets) {
    rig r(1280, 720, 4);
    for (int k = 0; k < 240; ++k)
        if (k % 20 < 5 || k % 20 > 7 || k / 20 < 3 || k / 20 > 5) r.unsettle_block(k);
    ASSERT_EQ(r.frame(), 0u);  // the first frame resets
    EXPECT_TRUE(r.ltr->refresh_all());
    ASSERT_EQ(r.frame(), 0u);
    EXPECT_TRUE(r.ltr->blocks_chosen());
    for (int k = 0; k < 240; ++k) {
        SCOPED_TRACE(k);
        const bool patch = k % 20 >= 5 && k % 20 <= 7 && k / 20 >= 3 && k / 20 <= 5;
        const int want = !patch || k == 5 * 20 + 7 ? 0 : k == 4 * 20 + 6 ? kLtrBgStrongOffset : kLtrBgWeakOffset;
        EXPECT_EQ(r.block_value(k), want);
    }
    EXPECT_EQ(r.valid_blocks().size(), 8u);
    EXPECT_EQ(std::count(r.ltr->flag_map(), r.ltr->flag_map() + r.mbs(), 1), 0);  // cleared by the commit
}

// An unchanging picture: after four still frames every block is a candidate, and eight a
// frame are taken, in block order while their support is equal; once more than half are in
// the model, only blocks next to the model join, until it is complete.
TEST(ltr_background, the_model_fills_eight_blocks_a_frame) {
    rig r(1280, 720);
    // One macroblock of block 3 is not background: a smaller count, so block 8 goes first.
    r.map[3 * 4] = 0;
    ASSERT_EQ(r.frame(), 0u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(r.frame(), 0u);
        EXPECT_FALSE(r.ltr->blocks_chosen());
    }
    ASSERT_EQ(r.frame(), 0u);
    EXPECT_EQ(r.valid_blocks(), (std::vector<int>{0, 1, 2, 4, 5, 6, 7, 8}));
    EXPECT_EQ(r.block_value(0), kLtrBgStrongOffset);
    EXPECT_EQ(r.block_value(3), 0);
    int frames = 1;
    while (r.valid_blocks().size() < 240 && frames < 60) {
        const std::vector<int> before = r.valid_blocks();
        const bool late = r.ltr->refreshed_total() * 2 > 240;
        ASSERT_EQ(r.frame(), 0u);
        ++frames;
        const std::vector<int> after = r.valid_blocks();
        EXPECT_LE(after.size() - before.size(), 8u);
        if (!late) continue;
        for (const int k : after) {
            if (std::binary_search(before.begin(), before.end(), k)) continue;
            SCOPED_TRACE(k);
            const int bx = k % 20, by = k / 20;
            int valid4 = 0;
            const std::pair<int, int> sides[] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
            for (const auto& [dx, dy] : sides) {
                const int x = bx + dx, y = by + dy;
                valid4 += x >= 0 && x < 20 && y >= 0 && y < 12 && std::binary_search(before.begin(), before.end(), y * 20 + x);
            }
            const bool edge = bx == 0 || bx == 19 || by == 0 || by == 11;
            const bool corner = (bx == 0 || bx == 19) && (by == 0 || by == 11);
            EXPECT_GE(valid4, edge && !corner ? 2 : 1);
        }
    }
    EXPECT_EQ(r.valid_blocks().size(), 240u);
    EXPECT_EQ(std::vector<uint8_t>(r.ltr->background_plane(), r.ltr->background_plane() + 1280),
              std::vector<uint8_t>(r.pic.plane(0), r.pic.plane(0) + 1280));
}

// Frames a block must stay still before it is chosen: absent from the model, then (after
// the whole picture is in it and the picture changes) differing from it.
TEST(ltr_background, persistence_by_temporal_layer_count) {
    const int missing[6] = {18, 4, 3, 2, 1, 1}, differing[6] = {18, 8, 4, 3, 2, 2};
    for (int layers = 0; layers <= 5; ++layers) {
        SCOPED_TRACE(layers);
        rig r(128, 64, layers);  // two blocks, one chosen per picture
        ASSERT_EQ(r.frame(), 0u);
        auto frames_until_chosen = [&r] {
            for (int n = 1; n <= 30; ++n) {
                r.frame();
                if (r.ltr->blocks_chosen()) return n;
            }
            return 0;
        };
        EXPECT_EQ(frames_until_chosen(), missing[layers]);
        EXPECT_EQ(frames_until_chosen(), 1);  // the second block kept its count
        ASSERT_EQ(r.valid_blocks().size(), 2u);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 128; ++x) r.pic.at(0, x, y) = uint8_t(r.pic.at(0, x, y) ^ 0x40);
        EXPECT_EQ(frames_until_chosen(), differing[layers]);
    }
}

// The motion comes from the reference's macroblock record: a macroblock that moved by 10
// quarter samples or more in either direction keeps its block out of the model, and with
// it the other block, left without a still neighbour.
TEST(ltr_background, the_reference_motion_field_keeps_moving_blocks_out) {
    const struct {
        uint32_t mv;
        bool block0_joins;
    } cases[] = {{0, true}, {9, true}, {10, false}, {uint32_t(uint16_t(-10)) << 16, false}, {uint32_t(9) << 16, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mv);
        rig r(128, 64, 4);  // two blocks, one chosen per picture
        r.motion[0] = c.mv;
        for (int f = 0; f < 8; ++f)
            ASSERT_EQ(r.frame(), 0u);
        EXPECT_EQ(r.valid_blocks(), (c.block0_joins ? std::vector<int>{0, 1} : std::vector<int>{}));
    }
}

TEST(ltr_background, resets_and_pictures_that_leave_the_model_alone) {
    rig r(256, 128);
    ASSERT_EQ(r.frame(), 0u);
    for (int i = 0; i < 4; ++i) r.frame();
    ASSERT_FALSE(r.valid_blocks().empty());
    const std::vector<uint8_t> model(r.ltr->background_plane(), r.ltr->background_plane() + 256 * 128);
    std::mt19937 rng(1321);
    r.pic.randomise(rng);
    // Not a reference, or above the base temporal layer: nothing analysed or committed.
    const std::pair<int, int> skipped[] = {{0, 0}, {1, 1}};
    for (const auto& [is_reference, temporal_id] : skipped) {
        ASSERT_EQ(r.frame(50, 0, is_reference, temporal_id), 0u);
        EXPECT_FALSE(r.ltr->blocks_chosen());
        EXPECT_EQ(std::vector<uint8_t>(r.ltr->background_plane(), r.ltr->background_plane() + model.size()), model);
    }
    // Weighted prediction, a weak background or an intra picture reset the model: the whole
    // reconstruction goes in at the commit.
    const struct {
        int percentage, weighted, type;
    } resets[] = {{50, 1, 0}, {19, 0, 0}, {50, 0, 2}, {50, 0, 3}};
    for (const auto& c : resets) {
        SCOPED_TRACE(testing::Message() << c.percentage << " " << c.weighted << " " << c.type);
        r.pic.randomise(rng);
        r.pic.get()->picture_type = uint8_t(c.type);
        ASSERT_EQ(r.frame(c.percentage, c.weighted), 0u);
        r.pic.get()->picture_type = 0;
        EXPECT_EQ(r.ltr->refreshed_total(), 0);
        EXPECT_TRUE(r.valid_blocks().empty());
        for (int y = 0; y < 128; ++y)
            ASSERT_TRUE(std::equal(r.pic.plane(0) + y * r.pic.stride(0), r.pic.plane(0) + y * r.pic.stride(0) + 256,
                                   r.ltr->background_plane() + y * 256));
    }
}

// A still textured background with a box that moves across it, through the real statistics
// and background detection: the model fills, and no macroblock under the box is marked.
TEST(ltr_background, a_moving_box_is_never_marked) {
    constexpr int kW = 320, kH = 192;
    std::mt19937 rng(1322);
    picture ref(kW, kH), cur(kW, kH);
    ref.randomise(rng);
    auto pool = make_pool(2);
    krv_result rc = 1;
    const krvLayerEncodeConfig layer = analysis_test::layer_config(0, 0, 0, 1);
    auto stats = krvCPicStats::Create(ns_util::g_krvCpuFlags, pool.get(), &rc);
    stats->PrepareThreads();
    stats->Alloc(krvMapPicStatsFlags(0x10), kW, kH);
    auto detect = krvCBackgroundDetect::Create(0, pool.get(), &rc);
    detect->PrepareThreads();
    detect->Alloc(layer, kW, kH);
    auto ltr = krvCLtrBackground::Create(ns_util::g_krvCpuFlags, 0, 256, &rc);
    const size_t mbs = size_t((kW / 16) * (kH / 16));
    int marked = 0;
    for (int f = 0; f < 24; ++f) {
        cur.copy_with_noise(ref, rng, 1);
        const int bx = 16 + f * 4, by = 64;  // a 48x48 box moving right
        for (int y = by; y < by + 48; ++y)
            for (int x = bx; x < bx + 48; ++x) cur.at(0, x, y) = uint8_t((x * 7 + y * 3 + f * 40) & 255);
        cur.get()->FrameNum = f + 1;
        ref.get()->FrameNum = f;
        ASSERT_EQ(stats->Compute(cur.get(), ref.get(), layer, 0x10, 0x10), 0u);
        detect->SetFrameSad(stats->frame_total());
        ASSERT_EQ(detect->Detect(cur.get(), ref.get(), &stats->record(), layer), 0u);
        ASSERT_EQ(ltr->Update(cur.get(), 0, &stats->record(), ref.get(), 1, 1, 1, detect->GetPercentage(),
                              detect->map()),
                  0u);
        marked += int(std::count(ltr->flag_map(), ltr->flag_map() + mbs, 1));
        for (int my = by / 16; my <= (by + 47) / 16; ++my)
            for (int mx = bx / 16; mx <= (bx + 47) / 16; ++mx)
                EXPECT_EQ(ltr->flag_map()[my * (kW / 16) + mx], 0) << "frame " << f << " mb " << mx << "," << my;
        ltr->CommitFrame(cur.get());
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < cur.plane_height(p); ++y)
                std::copy_n(&cur.at(p, 0, y), cur.plane_width(p), &ref.at(p, 0, y));
    }
    EXPECT_GT(marked, 0);
}

TEST(ltr_background, failed_allocation_leaves_nothing) {
    krv_result rc = 1;
    auto ltr = krvCLtrBackground::Create(0, 0, 16, &rc);
    ASSERT_EQ(rc, 0u);
    for (const int nth : {1, 6, 12}) {
        ns_util::krv_aligned_malloc_fail_nth(nth);
        EXPECT_EQ(ltr->Alloc(320, 192, 1), kLtrBgAllocFailed) << nth;
        EXPECT_EQ(ltr->value_map(), nullptr);
        EXPECT_EQ(ltr->background_plane(), nullptr);
    }
    ns_util::krv_aligned_malloc_fail_nth(0);
    EXPECT_EQ(ltr->Alloc(320, 192, 0), 0u);
    EXPECT_EQ(ltr->value_map(), nullptr);
}

}  // namespace
