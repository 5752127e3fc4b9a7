// Background detection on constructed pictures: unchanged pictures, picture types that skip
// the analysis, a colour shift, a lone candidate, the moving-edge and edge-change rules, the
// noise level of a layer with more macroblocks than 16 bits count, and the same map for
// every job count. The per-macroblock features are checked against numpy by the analysis
// peer (tests/peers/codec/avc/analysis_numpy.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <random>
#include <vector>

#include "codec/avc/krv_background_detect.h"
#include "codec/avc/krv_pic_stats.h"
#include "codec/util/krv_cpu.h"
#include "tests/codec/avc/analysis_pictures.h"

namespace krv_background_detect_test {

using namespace ns_avc;
using analysis_test::layer_config;
using analysis_test::make_pool;
using analysis_test::picture;

const krvLayerEncodeConfig kBackground = layer_config(0, 0, 0, 1);

// Statistics and detection of one layer on one pool.
struct detector {
    detector(int width, int height, int jobs, uint32_t flags = ns_util::g_krvCpuFlags) : pool(make_pool(jobs)) {
        krv_result rc = 1;
        stats = krvCPicStats::Create(flags, pool.get(), &rc);
        detect.reset(new (std::nothrow) krvCBackgroundDetect(0, pool.get(), flags));
        EXPECT_EQ(stats->PrepareThreads(), 0u);
        EXPECT_EQ(detect->PrepareThreads(), 0u);
        EXPECT_EQ(stats->Alloc(krvMapPicStatsFlags(0x10), width, height), 0u);
        EXPECT_EQ(detect->Alloc(kBackground, width, height), 0u);
    }
    krv_result run(picture& cur, const picture& ref) {
        if (const krv_result rc = stats->Compute(cur.get(), ref.get(), kBackground, 0x10, 0x10)) return rc;
        detect->SetFrameSad(stats->frame_total());
        return detect->Detect(cur.get(), ref.get(), &stats->record(), kBackground);
    }
    std::vector<uint8_t> map() const {
        const int n = stats->mb_width() * stats->mb_height();
        return {detect->map(), detect->map() + n};
    }
    std::unique_ptr<ns_util::krvCThreadMgrWrapper> pool;
    std::unique_ptr<krvCPicStats> stats;
    std::unique_ptr<krvCBackgroundDetect> detect;
};

// Adds `delta` to `count` luma samples of macroblock (x, y), spread over its four blocks.
void touch_mb(picture& p, int x, int y, int delta, int count) {
    for (int i = 0; i < count; ++i) {
        uint8_t& s = p.at(0, x * 16 + (i * 7) % 16, y * 16 + (i * 5 + i / 16) % 16);
        s = uint8_t(std::clamp(s + delta, 0, 255));
    }
}

TEST(background_detection, an_unchanged_picture_is_all_background) {
    std::mt19937 rng(1211);
    picture ref(160, 96), cur(160, 96);
    ref.randomise(rng);
    cur.copy_with_noise(ref, rng, 0);
    ref.info().noise_level = 777;
    detector d(160, 96, 2);
    ASSERT_EQ(d.run(cur, ref), 0u);
    const std::vector<uint8_t> map = d.map();
    EXPECT_EQ(std::count(map.begin(), map.end(), 1), std::ssize(map));
    EXPECT_EQ(d.detect->GetPercentage(), 100);
    EXPECT_EQ(d.detect->noise_level(), 0);
    EXPECT_EQ(cur.info().noise_level, 777);  // nothing measured: the reference's level carries on
}

TEST(background_detection, intra_and_skipped_pictures_need_no_analysis) {
    picture cur(64, 64), other(96, 64);
    detector d(64, 64, 1);
    const std::pair<int, int> cases[] = {{2, 0}, {3, 0}, {4, 1}};
    for (const auto& [type, value] : cases) {
        SCOPED_TRACE(type);
        cur.get()->picture_type = uint8_t(type);
        // Neither statistics nor a matching reference are looked at.
        ASSERT_EQ(d.detect->Detect(cur.get(), other.get(), nullptr, kBackground), 0u);
        const std::vector<uint8_t> map = d.map();
        EXPECT_EQ(std::count(map.begin(), map.end(), value), std::ssize(map));
    }
    cur.get()->picture_type = 0;
    EXPECT_EQ(d.detect->Detect(cur.get(), other.get(), &d.stats->record(), kBackground), kBgdPicturesDiffer);
    picture padded(64, 64, 64);  // same size, other strides
    EXPECT_EQ(d.detect->Detect(cur.get(), padded.get(), &d.stats->record(), kBackground), kBgdPicturesDiffer);
}

TEST(background_detection, a_uniform_colour_shift_is_not_background) {
    picture ref(64, 64), cur(64, 64);
    ref.fill(100, 128);
    cur.fill(100, 128);
    for (int y = 8; y < 16; ++y)
        for (int x = 8; x < 16; ++x) cur.at(1, x, y) = 133;  // +5 over macroblock (1, 1)'s U block
    detector d(64, 64, 1);
    ASSERT_EQ(d.run(cur, ref), 0u);
    const krvBgFeature& f = d.detect->features()[4 + 1];
    EXPECT_EQ(f.decision, 0);
    EXPECT_EQ(f.colour, 1);
    EXPECT_EQ(d.map()[5], 0);
    EXPECT_EQ(d.map()[0], 1);
}

TEST(background_detection, a_lone_strong_candidate_is_dropped) {
    // Macroblock (2, 2) changes by 1 in 200 samples (SAD 200, a candidate); the others change
    // strongly (peak 80) unless `quiet`, which makes them candidates too.
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        picture ref(80, 80), cur(80, 80);
        ref.fill(100, 128);
        cur.fill(100, 128);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x)
                if (x != 2 || y != 2) touch_mb(cur, x, y, quiet ? 1 : 80, quiet ? 10 : 200);
        touch_mb(cur, 2, 2, 1, 200);
        detector d(80, 80, 1);
        ASSERT_EQ(d.run(cur, ref), 0u);
        EXPECT_EQ(d.detect->features()[12].decision, 1);
        EXPECT_EQ(d.detect->features()[12].sad, 200);
        EXPECT_EQ(d.map()[12], quiet ? 1 : 0);
    }
}

TEST(background_detection, moving_edges_by_neighbour_peaks) {
    auto feature = [](uint8_t floor, uint8_t peak, uint8_t decision) {
        return krvBgFeature{0, 0, 0, peak, floor, decision, 0};
    };
    const struct {
        const char* name;
        uint8_t floor, peak;
        uint8_t side_peak[4];
        uint8_t side_decision[4];
        bool moving;
    } cases[] = {
        {"even block (2 floor >= peak)", 10, 20, {60, 1, 1, 1}, {0, 1, 1, 1}, false},
        {"louder non-candidate beside it", 4, 20, {17, 1, 1, 1}, {0, 1, 1, 1}, true},
        {"a candidate as loud as half the peak", 5, 20, {10, 10, 1, 1}, {0, 1, 1, 1}, false},
        {"non-candidate far below the peak", 5, 20, {13, 2, 2, 2}, {0, 1, 1, 1}, false},
        {"quiet candidates, a non-candidate near the peak", 5, 20, {14, 9, 2, 2}, {0, 1, 1, 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const krvBgFeature mb = feature(c.floor, c.peak, 0);
        krvBgFeature sides[4];
        const krvBgFeature* n[4];
        for (int i = 0; i < 4; ++i) {
            sides[i] = feature(0, c.side_peak[i], c.side_decision[i]);
            n[i] = &sides[i];
        }
        EXPECT_EQ(krvCBackgroundDetect::IsMovingEdge(mb, n), c.moving);
    }
}

TEST(background_detection, edge_changes_by_side) {
    // Macroblock (1, 1) of 48x48: one line of its V block's left column or U block's bottom
    // row raised by 5 per sample (40 over the line) or by 4 (32, not a change).
    const struct {
        int plane, delta;
        uint32_t changed_line, asked;
        bool changed;
    } cases[] = {
        {2, 5, kBgSideLeft, kBgSideLeft, true},     {2, 4, kBgSideLeft, kBgSideLeft, false},
        {2, 5, kBgSideLeft, kBgSideRight | kBgSideTop, false},
        {1, 5, kBgSideBottom, kBgSideBottom, true}, {1, 5, kBgSideBottom, kBgSideLeft | kBgSideBottom, true},
        {1, 5, kBgSideTop, kBgSideTop | kBgSideRight, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "plane " << c.plane << " line " << c.changed_line << " asked " << c.asked);
        picture ref(48, 48), cur(48, 48);
        ref.fill(100, 128);
        cur.fill(100, 128);
        for (int i = 0; i < 8; ++i) {
            const int x = c.changed_line == kBgSideLeft ? 8 : c.changed_line == kBgSideRight ? 15 : 8 + i;
            const int y = c.changed_line == kBgSideTop ? 8 : c.changed_line == kBgSideBottom ? 15 : 8 + i;
            cur.at(c.plane, x, y) = uint8_t(128 + c.delta);
        }
        detector d(48, 48, 1);
        ASSERT_EQ(d.run(cur, ref), 0u);
        EXPECT_EQ(d.detect->EdgeChanged(1, 1, c.asked), c.changed);
    }
}

// Pictures with noise everywhere, strong changes, colour shifts and lone candidates, so
// that both passes decide on every side of the band borders.
void make_scene(picture& ref, picture& cur, std::mt19937& rng) {
    ref.randomise(rng);
    cur.copy_with_noise(ref, rng, 1);
    const int mbw = ref.width() / 16, mbh = ref.height() / 16;
    for (int y = 0; y < mbh; ++y)
        for (int x = 0; x < mbw; ++x) {
            const unsigned kind = rng() % 8;
            if (kind == 0) touch_mb(cur, x, y, 70, 40);
            if (kind == 1) touch_mb(cur, x, y, 3, 120);
            if (kind == 2)
                for (int i = 0; i < 64; ++i) {
                    uint8_t& s = cur.at(1 + int(rng() % 2), x * 8 + i % 8, y * 8 + i / 8);
                    s = uint8_t(std::min(s + 6, 255));
                }
        }
}

TEST(background_detection, every_job_count_gives_the_same_map) {
    std::mt19937 rng(1212);
    for (int trial = 0; trial < 50; ++trial) {
        picture ref(160, 288), cur(160, 288);
        make_scene(ref, cur, rng);
        ref.info().noise_level = uint16_t(rng() % 2000);
        const std::vector<int> job_counts = trial < 5 ? std::vector<int>{1, 2, 3, 5, 8} : std::vector<int>{1, 8};
        std::vector<uint8_t> first_map;
        int first_percentage = -1, first_noise = -1;
        for (const int jobs : job_counts) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << " jobs " << jobs);
            detector d(160, 288, jobs);
            ASSERT_EQ(d.detect->job_count(), jobs);
            ASSERT_EQ(d.run(cur, ref), 0u);
            if (first_map.empty()) {
                first_map = d.map();
                first_percentage = d.detect->GetPercentage();
                first_noise = cur.info().noise_level;
                EXPECT_GT(first_percentage, 0);
                EXPECT_LT(first_percentage, 100);
                continue;
            }
            EXPECT_EQ(d.map(), first_map);
            EXPECT_EQ(d.detect->GetPercentage(), first_percentage);
            EXPECT_EQ(cur.info().noise_level, first_noise);
        }
    }
}

// 512 x 272 macroblocks: more below the mean than 16 bits count. All but 100 change by 1 in
// 10 samples (SAD 10), the 100 by 255 everywhere, so the noise level is exactly 10.
TEST(background_detection, noise_level_of_a_layer_beyond_sixteen_bit_counts) {
    constexpr int kWidth = 8192, kHeight = 4352;
    picture ref(kWidth, kHeight, 0), cur(kWidth, kHeight, 0);
    ref.fill(0, 128);
    cur.fill(0, 128);
    int loud = 0;
    for (int y = 0; y < kHeight / 16; ++y)
        for (int x = 0; x < kWidth / 16; ++x) {
            if ((y * 512 + x) % 1393 != 0) {
                touch_mb(cur, x, y, 1, 10);
                continue;
            }
            ++loud;
            for (int r = 0; r < 16; ++r) std::fill_n(&cur.at(0, x * 16, y * 16 + r), 16, uint8_t(255));
        }
    ASSERT_EQ(loud, 100);
    detector d(kWidth, kHeight, 8);
    ASSERT_EQ(d.run(cur, ref), 0u);
    EXPECT_EQ(d.detect->noise_level(), 10);
    EXPECT_EQ(cur.info().noise_level, 10);
}

TEST(background_detection, missing_pool_job_and_modes) {
    krvCBackgroundDetect detect(0, nullptr, 0);
    EXPECT_EQ(detect.PrepareThreads(), kBgdNoPool);
    EXPECT_EQ(detect.Run(nullptr), kBgdNoJob);
    ASSERT_EQ(detect.Alloc(kBackground, 32, 32), 0u);
    picture p(32, 32);
    krvPicStatsRecord none;
    EXPECT_EQ(detect.Detect(p.get(), p.get(), &none, kBackground), kBgdDetectNoPool);
    // Switching the layer's detection off frees the map; other values detect nothing.
    for (const int mode : {0, 2}) {
        EXPECT_EQ(detect.Detect(p.get(), p.get(), &none, layer_config(0, 0, 0, mode)), 0u);
        EXPECT_EQ(detect.map(), nullptr);
        EXPECT_EQ(detect.GetPercentage(), 0);
    }
    ns_util::krv_aligned_malloc_fail_nth(2);
    EXPECT_EQ(detect.Alloc(kBackground, 32, 32), kBgdAllocFailed);
    EXPECT_EQ(detect.map(), nullptr);
    ns_util::krv_aligned_malloc_fail_nth(0);
}

}  // namespace
