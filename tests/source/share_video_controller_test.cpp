// The screen-share encode controller: the configured source size, the frame-rate steps at
// the lowest level, the down-step limit from the sending rate's excess over the bandwidth,
// no level rise on bandwidth alone, the temporal layers built from the share options and the
// layer reduction under a low HD cap, and the record and status it gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "source/share_video_controller.h"
#include "tests/source/encode_rig.h"

namespace share_video_controller_test {

using namespace Corvane;
using namespace encode_rig;

// Exposes the layer-reduction mode so that every starting mode can be tried.
class ReductionProbe : public CShareVideoController {
public:
    using CShareVideoController::CShareVideoController;
    void StartReductionAt(uint32_t mode) {
        m_reductionMode = mode;
        m_reductionActive = mode > 1;
    }
    void Rerun() { UpdateLayerReduction(); }
};

using ShareRig = BasicRig<CShareVideoController>;

EncodeControlConfig ShareConfig(uint32_t width = 1280, uint32_t height = 720, uint8_t modeFlag = 0,
                                uint32_t streamKind = 0) {
    EncodeControlConfig c;
    c.expectedWidth = width;
    c.expectedHeight = height;
    c.modeFlag = modeFlag;
    c.streamKind = streamKind;
    return c;
}

// n one-layer levels of width x height at `fps`, level k at (k + 1) x 100000 bit/s.
std::vector<EncodeLevelEntry> Levels(int n, uint32_t width = 1280, uint32_t height = 720, float fps = 30) {
    std::vector<EncodeLevelEntry> t;
    for (int i = 0; i < n; ++i)
        t.push_back(Level({{width, height, fps, static_cast<uint32_t>(i + 1) * 100000}}));
    return t;
}

std::vector<float> RatesOf(const krvEncodeLayerParam& l) {
    return {l.pTemporalFrameRate, l.pTemporalFrameRate + l.nTemporalLayerNum};
}

TEST(share_video_controller, takes_only_the_configured_source_size) {
    ShareRig s(1000000, Levels(6), ShareConfig(1280, 720));
    EXPECT_FALSE(s.ctl.SetCaptureSize(1280, 720, 30)) << "no cap yet";
    EXPECT_TRUE(s.ctl.SetMaxLevel(5));
    EXPECT_TRUE(s.ctl.SetCaptureSize(1280, 720, 30));
    EXPECT_TRUE(s.ctl.SetCaptureSize(1279, 719, 30)) << "rounded up to even";
    EXPECT_FALSE(s.ctl.SetCaptureSize(1920, 1080, 30));
    EXPECT_FALSE(s.ctl.SetCaptureSize(1282, 720, 30));
    EXPECT_EQ(StatusBit(s.ctl, 0), 1u) << "the screen-share controller";
    EXPECT_EQ(s.ctl.GetMaxDownStep(), 2);

    // The usage share is 90 % and the table keeps its bitrates from the first cap on:
    // 1100000 x 0.9 = 990000 reaches level 8 (900000), where 95 % would reach level 9.
    ShareRig u(1000000, Levels(12), ShareConfig());
    u.Place(11, 1280, 720, 1100000);
    EXPECT_EQ(Current(u.ctl), 8);
    krvEncodeParam* record = Issue(u.ctl);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->pSpatialLayer[0].nBitrate, 900000);

    // No level fits a capture smaller than the table: no one-layer stand-in is built.
    ShareRig small(1000000, Levels(6), ShareConfig(640, 360));
    small.ctl.OnBandwidth(300000, 0, 1);
    EXPECT_TRUE(small.ctl.SetMaxLevel(5));
    EXPECT_FALSE(small.ctl.SetCaptureSize(640, 360, 30));
    EXPECT_EQ(StatusBit(small.ctl, 3), 1u) << "no level fits";
    krvEncodeParam* none = Issue(small.ctl);
    EXPECT_TRUE(none == nullptr || none->pSpatialLayer[0].nWidth == 1280) << "never the capture's size";
}

TEST(share_video_controller, the_record_has_mode_word_1_and_complexity_2) {
    ShareRig s(1000000, Levels(6), ShareConfig());
    s.ctl.SetSpecialMode1(true);
    s.ctl.SetModeOption(0);
    s.Place(5, 1280, 720, 10000000);
    krvEncodeParam* record = Issue(s.ctl);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->nSourceLevel, 1);
    EXPECT_EQ(record->nSourceProcFlag, 0u);
    EXPECT_EQ(record->pSpatialLayer[0].nLayerComplexityLevel, 2);
    EXPECT_EQ(record->pSpatialLayer[0].nEntropyCodingMode, 0);
    EXPECT_EQ(record->pSpatialLayer[0].nTemporalLayerNum, 2);
    EXPECT_EQ(RatesOf(record->pSpatialLayer[0]), (std::vector<float>{15, 30}));
    EXPECT_EQ(s.ctl.GetAppliedParams().kind, 1);
    EXPECT_EQ(StatusBit(s.ctl, 23), 1u) << "mode word 1 without special flags";
}

TEST(share_video_controller, poor_delivery_at_level_0_lowers_the_frame_rate) {
    for (const uint32_t base : kBases) {
        SCOPED_TRACE(base);
        ShareRig s(base, Levels(6), ShareConfig());
        s.Place(5, 1280, 720, 150000);  // 135000 usable: level 0
        ASSERT_EQ(Current(s.ctl), 0);
        ASSERT_NE(Issue(s.ctl), nullptr);
        uint8_t low = 9;

        s.At(1000);
        s.ctl.OnShareSendStats(1000, 600, 0, 100, 1, &low);
        EXPECT_EQ(s.ctl.GetFrameRateStep(), 1u);
        EXPECT_EQ(Current(s.ctl), 0);
        EXPECT_EQ(low, 1) << "80 kbit/s sent against 150";
        krvEncodeParam* record = Issue(s.ctl);
        ASSERT_NE(record, nullptr) << "the new rate is issued";
        EXPECT_FLOAT_EQ(record->pSpatialLayer[0].nFrameRate, 30 * 0.85f);
        EXPECT_EQ(RatesOf(record->pSpatialLayer[0]), (std::vector<float>{30 * 0.85f / 2, 30 * 0.85f}));

        s.At(2900);
        s.ctl.OnShareSendStats(1000, 600, 0, 100, 1, &low);
        EXPECT_EQ(s.ctl.GetFrameRateStep(), 1u) << "within 2000 ms of the last rise";
        s.At(3100);
        s.ctl.OnShareSendStats(1000, 600, 0, 100, 1, &low);
        EXPECT_EQ(s.ctl.GetFrameRateStep(), 2u);

        // Full delivery over the whole window clears the step at once.
        s.At(5400);
        s.ctl.OnShareSendStats(1000, 1000, 0, 100, 1, &low);
        EXPECT_EQ(s.ctl.GetFrameRateStep(), 0u);
        record = Issue(s.ctl);
        ASSERT_NE(record, nullptr);
        EXPECT_FLOAT_EQ(record->pSpatialLayer[0].nFrameRate, 30);
    }
    constexpr float kFactors[] = {1.0f, 0.85f, 0.7f, 0.55f, 0.45f, 0.3f, 0.3f, 0.3f};
    for (uint32_t step = 0; step < 8; ++step)
        EXPECT_FLOAT_EQ(CShareVideoController::FrameRateFactor(step), kFactors[step]);

    // While the frame rate is reduced, delivery good enough for a step up leaves the level.
    ShareRig up(1000000, Levels(6), ShareConfig());
    up.Place(5, 1280, 720, 150000);
    up.At(1000);
    up.ctl.OnShareSendStats(1000, 600, 0, 100, 1, nullptr);
    ASSERT_EQ(up.ctl.GetFrameRateStep(), 1u);
    up.At(1100);
    up.ctl.OnBandwidth(340000, 0, 1);  // room up to level 2
    EXPECT_EQ(Current(up.ctl), 0);
    up.At(3200);
    up.ctl.OnShareSendStats(1000, 990, 0, 100, 1, nullptr);  // 99 %: a probe up
    EXPECT_EQ(Current(up.ctl), 0);
    EXPECT_EQ(up.ctl.GetFrameRateStep(), 1u);

    // Above level 0 poor delivery moves the level and leaves the frame rate alone.
    ShareRig high(1000000, Levels(6), ShareConfig());
    high.Place(5, 1280, 720, 450000);  // level 3
    ASSERT_EQ(Current(high.ctl), 3);
    high.At(1000);
    high.ctl.OnShareSendStats(1000, 1000, 0, 100, 1, nullptr);
    high.At(1600);
    high.ctl.OnShareSendStats(1000, 0, 0, 100, 1, nullptr);
    EXPECT_LT(Current(high.ctl), 3);
    EXPECT_EQ(high.ctl.GetFrameRateStep(), 0u);
}

TEST(share_video_controller, the_sending_rates_excess_limits_a_down_decision) {
    // 24 levels; 800000 bit/s (720000 usable) places the controller at level 6.
    ShareRig s(1000000, Levels(24), ShareConfig());
    s.Place(23, 1280, 720, 800000);
    ASSERT_EQ(Current(s.ctl), 6);
    uint8_t low = 9;
    s.At(100);
    s.ctl.OnShareSendStats(8000, 8000, 0, 80, 1, &low);  // 800 kbit/s: no excess
    EXPECT_EQ(low, 0);
    EXPECT_EQ(s.ctl.GetMaxDownStep(), 1) << "a sum of 0: e = 0";

    // 1000 kbit/s, 25 % above the bandwidth: 25 x 3 / 30 + 1 = 3 levels at most, where the
    // delivered share (39 %) alone would fit level 2.
    s.At(700);
    s.ctl.OnShareSendStats(10000, 0, 0, 80, 1, &low);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(s.ctl.GetMaxDownStep(), 3);
    EXPECT_EQ(Current(s.ctl), 3);

    // Three such samples sum to 75 %: the limit is 4.
    s.At(800);
    s.ctl.OnShareSendStats(10000, 10000, 0, 80, 1, &low);
    s.At(900);
    s.ctl.OnShareSendStats(10000, 10000, 0, 80, 1, &low);
    EXPECT_EQ(s.ctl.GetMaxDownStep(), 4);

    // Once they are older than 3000 ms, samples below the bandwidth sum below 0.
    s.At(4000);
    s.ctl.OnShareSendStats(4000, 4000, 0, 80, 1, &low);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(s.ctl.GetMaxDownStep(), 1);

    // Without a valid direction the limit is 2.
    s.ctl.OnShareSendStats(4000, 4000, 0, 80, 3, &low);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(s.ctl.GetMaxDownStep(), 2);
    // A bandwidth below 1000 bit/s counts as the full excess.
    s.ctl.OnBandwidth(900, 0, 1);
    s.ctl.OnShareSendStats(4000, 4000, 0, 80, 1, &low);
    EXPECT_EQ(s.ctl.GetMaxDownStep(), 4);
}

TEST(share_video_controller, the_share_rate_flag_needs_coarse_frames_sent_well_above_the_bandwidth) {
    ShareRig s(1000000, Levels(6), ShareConfig());
    s.Place(5, 1280, 720, 10000000);  // level 5
    ASSERT_NE(Issue(s.ctl), nullptr);
    s.At(100);
    s.ctl.OnBandwidth(800000, 0, 1);
    s.ctl.OnShareSendStats(12100, 12100, 0, 100, 1, nullptr);  // 968 kbit/s, 121 %
    EXPECT_TRUE(s.ctl.GetShareRateFlag()) << "no quantiser yet";
    FrameStatsRecord frame;
    frame.quantiser = 32;
    s.ctl.OnFrameStats(&frame, 1);
    s.At(200);
    s.ctl.OnShareSendStats(12100, 12100, 0, 100, 1, nullptr);
    EXPECT_FALSE(s.ctl.GetShareRateFlag());
    s.ctl.OnShareSendStats(12000, 12000, 0, 100, 1, nullptr);  // 960 kbit/s: exactly 120 %
    EXPECT_TRUE(s.ctl.GetShareRateFlag());
    EXPECT_EQ(StatusBit(s.ctl, 12), 1u);
}

TEST(share_video_controller, a_bandwidth_rise_alone_moves_no_level_up) {
    struct Case {
        const char* what;
        uint32_t confirmed;  // of 1000 bytes sent shortly before; 0: nothing sent
        bool rises;
    };
    const Case cases[] = {
        {"no delivery measured", 0, true},
        {"full delivery", 1000, true},
        {"90 % delivered", 900, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShareRig s(1000000, Levels(24), ShareConfig());
        s.Place(23, 1280, 720, 350000);  // level 2
        ASSERT_EQ(Current(s.ctl), 2);
        s.At(4000);
        if (c.confirmed != 0) s.ctl.OnShareSendStats(1000, c.confirmed, 0, 100, 1, nullptr);
        s.At(4100);
        s.ctl.OnBandwidth(2000000, 0, 1);
        EXPECT_EQ(Current(s.ctl) > 2, c.rises);
        // A fall is always followed.
        s.ctl.OnBandwidth(200000, 0, 1);
        EXPECT_EQ(Current(s.ctl), 0);
    }
}

TEST(share_video_controller, share_options_build_the_temporal_rates) {
    struct Case {
        const char* what;
        std::vector<uint8_t> options;
        float fps;
        std::vector<float> rates;
        bool flag;
    };
    const Case cases[] = {
        {"1 fps and full rate at 10 fps", {1, 0, 1}, 10, {1, 10}, true},
        {"all three at 10 fps", {1, 1, 1}, 10, {1, 5, 10}, true},
        {"1 and 5 fps at 10 fps", {1, 1, 0}, 10, {1, 5}, true},
        {"all three at 6 fps", {1, 1, 1}, 6, {1, 6}, true},
        {"5 fps alone at 6 fps", {0, 1}, 6, {6}, false},
        {"all three at 1.5 fps", {1, 1, 1}, 1.5f, {1.5f}, true},
        {"full rate alone: the usual two layers", {0, 0, 1}, 10, {5, 10}, false},
        {"a longer list: its tail is the full-rate option", {1, 0, 0, 0, 7}, 10, {1, 10}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShareRig s(1000000, Levels(6, 1280, 720, c.fps), ShareConfig(1280, 720, 1));
        EXPECT_EQ(s.ctl.SetShareOptions(static_cast<uint32_t>(c.options.size()), c.options.data()), c.flag);
        EXPECT_EQ(StatusBit(s.ctl, 22), c.flag ? 1u : 0u);
        s.Place(5, 1280, 720, 10000000);
        krvEncodeParam* record = Issue(s.ctl);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(RatesOf(record->pSpatialLayer[0]), c.rates);
        EXPECT_FLOAT_EQ(record->pSpatialLayer[0].nFrameRate, c.rates.back());
    }

    // Without modeFlag the options only count for the flag's sake: not set.
    ShareRig plain(1000000, Levels(6, 1280, 720, 10), ShareConfig());
    const uint8_t both[] = {1, 0, 1};
    EXPECT_FALSE(plain.ctl.SetShareOptions(3, both));
    plain.Place(5, 1280, 720, 10000000);
    krvEncodeParam* record = Issue(plain.ctl);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(RatesOf(record->pSpatialLayer[0]), (std::vector<float>{5, 10}));

    // Only a change of an option marks the record for rebuilding.
    ShareRig again(1000000, Levels(6, 1280, 720, 10), ShareConfig(1280, 720, 1));
    again.Place(5, 1280, 720, 10000000);
    ASSERT_NE(Issue(again.ctl), nullptr);
    EXPECT_TRUE(again.ctl.SetShareOptions(3, both));
    EXPECT_TRUE(again.ctl.IsChanged());
    ASSERT_NE(Issue(again.ctl), nullptr);
    EXPECT_TRUE(again.ctl.SetShareOptions(3, both));
    EXPECT_FALSE(again.ctl.IsChanged());
}

TEST(share_video_controller, a_low_hd_cap_puts_a_slower_first_layer_under_the_options) {
    // 5 fps alone at 10 fps gives {5}; t = sqrt(5 / 15) of the bandwidth is the cap's bound.
    struct Case {
        uint32_t cap;
        std::vector<float> rates;
    };
    const Case cases[] = {
        {100000, {1, 5}},  // (0.1)^2 x 15 = 0.15, raised to 1
        {400000, {0.16f * 15, 5}},
        {600000, {5}},  // above 0.577 of the bandwidth
        {kNoBitrateLimit, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cap);
        ShareRig s(1000000, Levels(6, 1280, 720, 10), ShareConfig(1280, 720, 1));
        const uint8_t five[] = {0, 1, 0};
        s.ctl.SetShareOptions(3, five);
        s.ctl.SetHdBitrateCap(c.cap);
        s.Place(5, 1280, 720, 1000000);
        krvEncodeParam* record = Issue(s.ctl);
        ASSERT_NE(record, nullptr);
        const std::vector<float> rates = RatesOf(record->pSpatialLayer[0]);
        ASSERT_EQ(rates.size(), c.rates.size());
        for (size_t k = 0; k < rates.size(); ++k)
            EXPECT_NEAR(rates[k], c.rates[k], 1e-5);
    }
}

TEST(share_video_controller, the_layer_reduction_follows_the_hd_cap_against_the_bandwidth) {
    // b = 1000000 (the last level's top layer carries more); the cap in % of b.
    struct Case {
        uint32_t from;
        uint32_t capPercent;
        uint32_t to;
    };
    const Case cases[] = {
        // A result of 0 or 1 is held as 2.
        {1, 30, 3}, {1, 50, 2}, {1, 95, 2},  {2, 30, 3}, {2, 50, 2}, {2, 120, 2},
        {0, 30, 2}, {0, 50, 2}, {0, 120, 2}, {3, 30, 3}, {3, 50, 2}, {3, 120, 2},
    };
    std::vector<EncodeLevelEntry> table = Levels(6);
    table.back().bitrate[0][0] = 3000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " at " << c.capPercent << " %");
        FakeClock clock{1000000};
        OnClock<ReductionProbe> ctl(&clock);
        ASSERT_TRUE(ctl.Init(0));
        const EncodeControlConfig config = ShareConfig(1280, 720, 1);
        ASSERT_TRUE(ctl.SetLevelTable(table.data(), static_cast<uint32_t>(table.size()), &config));
        clock.offset = 2000;
        ctl.OnBandwidth(1000000, 0, 1);
        ctl.StartReductionAt(c.from);
        clock.offset = 4000;
        ctl.SetHdBitrateCap(c.capPercent * 10000);
        EXPECT_EQ(ctl.GetLayerReductionMode(), c.to);
        EXPECT_EQ(ctl.IsLayerReductionActive(), c.to > 1);
    }

    // At most once per 2000 ms after a change.
    FakeClock clock{1000000};
    OnClock<ReductionProbe> ctl(&clock);
    ASSERT_TRUE(ctl.Init(0));
    const EncodeControlConfig config = ShareConfig(1280, 720, 1);
    ASSERT_TRUE(ctl.SetLevelTable(table.data(), static_cast<uint32_t>(table.size()), &config));
    EXPECT_EQ(ctl.GetLayerReductionMode(), 2u) << "512000 against 512000";
    clock.offset = 1999;
    ctl.OnBandwidth(1000000, 0, 1);
    ctl.SetHdBitrateCap(300000);
    EXPECT_EQ(ctl.GetLayerReductionMode(), 2u);
    clock.offset = 2000;
    ctl.Rerun();
    EXPECT_EQ(ctl.GetLayerReductionMode(), 3u);

    // Other stream kinds, or no modeFlag, have no reduction.
    ctl.StartReductionAt(3);
    const EncodeControlConfig kind1 = ShareConfig(1280, 720, 1, 1);
    ASSERT_TRUE(ctl.SetLevelTable(table.data(), static_cast<uint32_t>(table.size()), &kind1));
    EXPECT_EQ(ctl.GetLayerReductionMode(), 0u);
    EXPECT_FALSE(ctl.IsLayerReductionActive());
}

TEST(share_video_controller, layer_reduction_mode_3_runs_1_fps_half_and_full_rate) {
    struct Case {
        float fps;
        std::vector<float> rates;
    };
    const Case cases[] = {
        {30, {1, 15, 30}}, {5, {1, 2.5f, 5}}, {4, {1, 2, 4}}, {3, {1.5f, 3}}, {1.5f, {1.5f}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fps);
        ShareRig s(1000000, Levels(6, 1280, 720, c.fps), ShareConfig(1280, 720, 1));
        s.Place(5, 1280, 720, 500000);
        s.At(2000);
        s.ctl.SetHdBitrateCap(150000);  // mode 2, then 30 % of the bandwidth: 3
        ASSERT_EQ(s.ctl.GetLayerReductionMode(), 3u);
        EXPECT_EQ(ByteOf(Word(s.ctl, 1), 3) & 7, 3) << "bits 24 (active) and 25 (modeFlag)";
        krvEncodeParam* record = Issue(s.ctl);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(RatesOf(record->pSpatialLayer[0]), c.rates);
    }

    // Stream kind 4 runs one temporal layer; a layer above 1280x720 at most two, where mode 3
    // at 4 fps would give three.
    ShareRig kind4(1000000, Levels(6), ShareConfig(1280, 720, 0, 4));
    kind4.Place(5, 1280, 720, 10000000);
    krvEncodeParam* record = Issue(kind4.ctl);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(RatesOf(record->pSpatialLayer[0]), (std::vector<float>{30}));
    ShareRig wide(1000000, Levels(6, 1920, 1080, 4), ShareConfig(1920, 1080, 1));
    wide.Place(5, 1920, 1080, 500000);
    wide.At(2000);
    wide.ctl.SetHdBitrateCap(150000);
    ASSERT_EQ(wide.ctl.GetLayerReductionMode(), 3u);
    record = Issue(wide.ctl);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(RatesOf(record->pSpatialLayer[0]), (std::vector<float>{2, 4}));

    EncodeControlConfig hd = ShareConfig();
    hd.hdFlag = 1;
    ShareRig flagged(1000000, Levels(6), hd);
    EXPECT_EQ(StatusBit(flagged.ctl, 26), 1u);
    EXPECT_EQ(StatusBit(flagged.ctl, 25), 0u);
    EXPECT_EQ(StatusBit(flagged.ctl, 24), 0u);
}

}  // namespace
