// A solid backdrop's key model: the fixed tables, the chroma edge of a histogram, the outline
// tables around the key point, the chroma bands with their trackers, the boundary table, the
// votes, the key history and the kernels' key parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/util/krv_err_help.h"
#include "codec/vpp/bgx_key_fixture.h"
#include "codec/vpp/bgx_region_graph.h"
#include "codec/vpp/krv_bgx_kernels.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {
namespace krv_bg_outline_test {

using namespace bgx_test;
namespace rc = krv_vpp_rc;

// ---- fixed tables

TEST(bgx_key_tables, sine_cosine_and_directions) {
    const int16_t* c = krv_bg_int_cos_table();
    const int16_t* s = krv_bg_int_sin_table();
    EXPECT_EQ(c[0], 4096);
    EXPECT_EQ(c[60], 2048);
    EXPECT_EQ(c[180], -4096);
    EXPECT_EQ(s[0], 1);  // so that it can divide
    EXPECT_EQ(s[180], 1);
    EXPECT_EQ(s[90], 4096);
    EXPECT_EQ(s[30], 2048);
    EXPECT_EQ(s[270], -4096);
    struct row {
        int32_t hue, r, g, b;
    };
    for (const row& w : {row{60, 105, -52, -52}, row{90, 91, 0, -91}, row{180, -52, 105, -52}}) {
        SCOPED_TRACE(w.hue);
        const int8_t* d = krv_bg_direction_table() + 4 * w.hue;
        EXPECT_EQ(d[0], w.b);
        EXPECT_EQ(d[1], w.g);
        EXPECT_EQ(d[2], w.r);
        EXPECT_EQ(d[3], 0);
    }
}

// ---- the chroma edge of a histogram

TEST(bgx_key_samples, chroma_edge) {
    struct row {
        const char* name;
        std::vector<std::pair<int, int>> bins;  // chroma, count
        int32_t a, expected;
    };
    const row rows[] = {
        {"sparse first bin: the next one", {{5, 2}, {9, 1}}, 40, 9},
        {"well-populated first bin", {{5, 4}, {9, 1}}, 40, 5},
        {"empty", {}, 40, 39},
        {"next bin beyond the key chroma", {{5, 3}, {60, 7}}, 40, 39},
        {"sparse bin alone", {{5, 1}}, 40, 39},
        {"only bins at or above the key chroma", {{40, 9}}, 40, 39},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        uint16_t bins[210] = {};
        for (const auto& [c, n] : w.bins) bins[c] = uint16_t(n);
        EXPECT_EQ(krv_bg_chroma_edge(bins, w.a), w.expected);
    }
}

// ---- key samples

TEST(bgx_key_samples, backdrop_block_test) {
    struct row {
        const char* name;
        int32_t column, row, chroma, luma, hue_offset;  // hue offset from the key hue
        int32_t a;                                      // frame chroma
        bool sampled;
    };
    const row rows[] = {
        {"grey inside the key's luma range", 2, 2, 10, 100, 0, 40, false},
        {"just chromatic enough", 2, 2, 14, 100, 0, 40, true},
        {"grey but darker than the dark span", 2, 2, 10, 30, 0, 40, true},
        {"grey but at the bright bound", 2, 2, 10, 185, 0, 40, true},
        {"next to the foreground", 7, 4, 60, 100, 0, 40, false},
        {"at the window + 60 above", 2, 2, 60, 100, 80, 40, true},
        {"beyond the window + 60 above", 2, 2, 60, 100, 81, 40, false},
        {"beyond below", 2, 2, 60, 100, -81, 40, false},
        {"at the grid border", 0, 0, 60, 100, 0, 40, true},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        sample_fixture f;
        f.x->KeyModel().chroma = w.a;
        krvBgBlock* b = f.x->Block(w.column, w.row);
        b->chroma = uint8_t(w.chroma), b->luma = uint8_t(w.luma);
        b->hue = uint16_t((f.x->KeyModel().hue + w.hue_offset + 360) % 360);
        EXPECT_EQ(f.x->IsKeySampleBlock(b), w.sampled);
    }
}

TEST(bgx_key_samples, lists_histograms_and_extents) {
    sample_fixture f;
    krvBgKeyModel& m = f.x->KeyModel();
    const int32_t k = m.hue;
    // Every backdrop hue lies 8 above the key: nothing below it.
    for (int32_t i = 0; i < f.x->BlockCount(); ++i) {
        krvBgBlock* b = f.x->Blocks() + i;
        if (b->regionIndex == f.bg->index) b->hue = uint16_t(k + 8);
    }
    f.x->CollectKeySamples();
    // The 16 backdrop blocks beside the patch are not interior; the patch's 4 inner
    // blocks are, and its 12 border blocks are not.
    const size_t backdrop = f.x->KeySamples(krvCBackgroundExtraction::kKeyBackdropBright).size() +
                            f.x->KeySamples(krvCBackgroundExtraction::kKeyBackdropDark).size();
    EXPECT_EQ(backdrop, 184u - 16u);
    EXPECT_EQ(f.x->KeySamples(krvCBackgroundExtraction::kKeyForegroundBright).size() +
                  f.x->KeySamples(krvCBackgroundExtraction::kKeyForegroundDark).size(),
              4u);
    f.x->ChromaEdge(0);
    f.x->ChromaEdge(1);
    f.x->CountKeySamples();
    EXPECT_EQ(m.sampleCount, int32_t(backdrop));
    EXPECT_EQ(m.distance[0][kBgInnerUpper], 8 + 5);
    EXPECT_EQ(m.distance[0][kBgInnerLower], 5);
    EXPECT_EQ(m.distance[1][kBgInnerUpper], 8 + 5);
    EXPECT_EQ(m.distance[1][kBgInnerLower], 5);
    EXPECT_EQ(m.hueHist[k + 8], uint16_t(backdrop));
    EXPECT_EQ(m.hueHist[k + 8 + 360], uint16_t(backdrop));
}

// ---- the outline tables

TEST(bgx_key_outline, angle_at_key) {
    auto x = NewExtraction();
    recorded_events events;
    ns_util::krvCErrHelp reporter(&events);
    ASSERT_EQ(x->SetParam(0x70002, &reporter), 0u);
    // The point on the key hue at the key's own distance: the distance 0 counts as 1.
    EXPECT_EQ(x->AngleAtKey(0, 208), 90);
    ASSERT_EQ(events.texts.size(), 1u);
    EXPECT_EQ(events.texts[0], "[VB]=" + std::to_string(int32_t(rc::bgx_trace_key_point_on_hue)) +
                                   ", b=208, c=208, agl=0");
    // Straight along the hue line beyond the key (x = −4095.5 truncates to −4095, one step
    // short of straight), and with P between grey and the key.
    EXPECT_EQ(x->AngleAtKey(0, 100), 179);
    EXPECT_EQ(x->AngleAtKey(0, 300), 0);
    // Against the geometry: angle at the key in the triangle grey, key, P.
    for (const int32_t alpha : {10, 30, 60, 120}) {
        SCOPED_TRACE(alpha);
        const double ax = 100, px = 208 * std::cos(alpha * M_PI / 180), py = 208 * std::sin(alpha * M_PI / 180);
        const double angle = std::atan2(py, ax - px) * 180 / M_PI;
        EXPECT_NEAR(x->AngleAtKey(alpha, 100), angle, 1.0);
    }
    EXPECT_EQ(events.texts.size(), 1u);
}

TEST(bgx_key_outline, refused_inputs_leave_the_table) {
    auto x = NewExtraction();
    struct row {
        int32_t a0, a1, a, b;
    };
    for (const row& w : {row{30, 30, 60, 60}, row{30, 30, 60, 70}, row{176, 30, 100, 60}, row{30, 176, 100, 60},
                         row{-1, 30, 100, 60}}) {
        for (const bool inner : {true, false}) {
            SCOPED_TRACE(testing::Message() << w.a0 << " " << w.a1 << " " << w.a << " " << w.b << " " << inner);
            uint8_t t[360];
            std::memset(t, 77, sizeof t);
            if (inner)
                x->BuildAngleTableInner(t, 120, w.a0, w.a1, w.a, w.b);
            else
                x->BuildAngleTableOuter(t, 120, w.a0, w.a1, w.a, w.b);
            for (int i = 0; i < 360; ++i) ASSERT_EQ(t[i], 77) << i;
        }
    }
}

// α0 = α1 = 30, A = 100, B = 60: the band circle meets the key's direction to grey at t = 53°,
// and each side has 32 circle entries before the hue line takes over.
TEST(bgx_key_outline, circle_then_hue_lines) {
    auto x = NewExtraction();
    const int32_t k = 120, o = 300, a = 100, b = 60;
    EXPECT_EQ(krv_bg_acos_table()[int32_t(0.6 * 4096 + 0.5)], 53);
    EXPECT_EQ(90 - krv_bg_acos_table()[2170], 32);
    const int32_t h = x->AngleAtKey(30, a);
    for (const bool inner : {true, false}) {
        SCOPED_TRACE(inner);
        const int32_t e = inner ? 1 : 0;
        uint8_t t[360];
        std::memset(t, 0, sizeof t);
        if (inner)
            x->BuildAngleTableInner(t, k, 30, 30, a, b);
        else
            x->BuildAngleTableOuter(t, k, 30, 30, a, b);
        EXPECT_EQ(t[o], 40);
        for (int i = 1; i <= h; ++i) {
            SCOPED_TRACE(i);
            int32_t expected;
            if (i <= 32) {
                const double c = std::cos(i * M_PI / 180), s = std::sin(i * M_PI / 180);
                expected = int32_t(a * c - std::sqrt(std::max(0.0, b * b - a * a * s * s))) + e;
            } else {
                expected = a * 2048 / krv_bg_int_sin_table()[30 + i] + e;
            }
            // No junction smoothing: both sides are symmetric and exact.
            EXPECT_EQ(t[(o + i) % 360], expected);
            EXPECT_EQ(t[(o - i + 360) % 360], expected);
        }
        // The far side: from direction o − h down to o + h + 1 around the circle.
        const int32_t n = 359 - 2 * h;
        const int32_t end = t[(o + h) % 360];
        for (int i = 1; i <= n; ++i) EXPECT_EQ(t[((o - h - i) % 360 + 360) % 360], end) << i;
    }
}

TEST(bgx_key_outline, far_side_flat_inside_linear_outside) {
    auto x = NewExtraction();
    const int32_t k = 200, o = 20, a = 120, b = 40;
    uint8_t inner[360] = {}, outer[360] = {};
    x->BuildAngleTableInner(inner, k, 20, 60, a, b);
    x->BuildAngleTableOuter(outer, k, 20, 60, a, b);
    const int32_t h = x->AngleAtKey(20, a), l = x->AngleAtKey(60, a);
    const int32_t s0 = (o + h) % 360, s1 = (o - l + 360) % 360;
    const int32_t n = 359 - l - h;
    ASSERT_GT(n, 10);
    for (const auto* t : {inner, outer}) ASSERT_NE(t[s0], t[s1]);
    const int32_t xi = inner[s1], yi = inner[s0];
    const int32_t xo = outer[s1], yo = outer[s0];
    for (int i = 1; i <= n; ++i) {
        SCOPED_TRACE(i);
        const int32_t at = ((s1 - i) % 360 + 360) % 360;
        EXPECT_EQ(inner[at], std::max(xi, yi));
        const double linear = xo + (yo - xo) * double(i) / (n + 1);
        EXPECT_NEAR(outer[at], linear, 0.51);
    }
}

// ---- chroma bands and the boundary table

// An object with its tables, a green key and the trackers readied.
struct band_fixture {
    std::unique_ptr<krvCBackgroundExtraction> x = NewExtraction();
    explicit band_fixture(int32_t chroma = 40) {
        EXPECT_EQ(x->EnsureSize(320, 160), 0u);
        EXPECT_EQ(x->ResetKeyTracking(), 0u);
        x->ResetFrameStats();
        krvBgKeyStats& key = x->KeyStats();
        key = krvBgKeyStats{};
        key.colour[0] = 60, key.colour[1] = 170, key.colour[2] = 70;
        key.darkSpan = 40, key.brightBound = 185;
        x->MeasureFrameKey();
        krvBgKeyModel& m = x->KeyModel();
        m.chroma = chroma;
        m.lumaTop = m.lumaBottom = m.luma;
        for (auto& d : m.distance) d[0] = d[1] = 15, d[2] = d[3] = 40;
    }
};

TEST(bgx_key_bands, frame_stats_reset) {
    band_fixture f;
    krvBgKeyModel& m = f.x->KeyModel();
    m.hueHist[7] = 3, m.inner[1][200] = 90, m.outer[0][5] = 1, m.greyDark = 12;
    f.x->ResetFrameStats();
    EXPECT_EQ(m.hueHist[7], 0);
    EXPECT_EQ(m.inner[1][200], 4);
    EXPECT_EQ(m.outer[0][5], 8);
    EXPECT_EQ(m.greyDark, 65535);
    EXPECT_TRUE(m.keyFrame);
    EXPECT_GE(f.x->KeySamples(krvCBackgroundExtraction::kKeyBackdropDark).capacity(), 900u);
    EXPECT_GE(f.x->KeySamples(krvCBackgroundExtraction::kKeyForegroundBright).capacity(), 450u);
}

TEST(bgx_key_bands, bounds_pass_without_history_then_are_tracked) {
    band_fixture f;
    krvBgKeyModel& m = f.x->KeyModel();
    m.band[0].upper = 20, m.band[0].lower = 19;
    f.x->UpdateChromaBand(0);
    // Nothing to smooth against: both stay (and are pushed).
    EXPECT_EQ(m.band[0].upper, 20);
    EXPECT_EQ(m.band[0].lower, 19);
    EXPECT_EQ(f.x->BandTracker(0, 1).pushes, 1);
    EXPECT_EQ(f.x->BandTracker(0, 0).pushes, 1);
    // With history the lower bound may not come closer than 2 to the upper one.
    f.x->UpdateChromaBand(0);
    EXPECT_EQ(m.band[0].upper, 20);
    EXPECT_EQ(m.band[0].lower, 18);
    // The thresholds: a third of the band either way, kept 2 apart.
    EXPECT_EQ(m.band[0].midHigh, 19);
    EXPECT_EQ(m.band[0].midLow, 17);
}

TEST(bgx_key_bands, thresholds) {
    struct row {
        const char* name;
        int32_t upper, lower, cap1, cap2, high, low;
    };
    // e = ((upper − L) × 341 + 512) >> 10; then min(A − 3) and min(high − 2).
    const row rows[] = {
        {"plain thirds", 35, 5, 0, 0, 25, 15},
        {"lower under 5", 35, 2, 0, 0, 25, 15},
        {"caps pull", 35, 5, 12, 33, 34, 9},
        {"a first cap above the lower third", 35, 5, 30, 0, 25, 15},
        {"capped at the key chroma", 39, 36, 0, 0, 37, 35},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        band_fixture f;
        krvBgChromaBand& b = f.x->KeyModel().band[1];
        b.upper = w.upper, b.lower = w.lower, b.cap1 = w.cap1, b.cap2 = w.cap2;
        f.x->UpdateChromaBand(1);
        EXPECT_EQ(b.midHigh, w.high);
        EXPECT_EQ(b.midLow, w.low);
    }
}

TEST(bgx_key_bands, boundary_table_from_the_outlines) {
    band_fixture f;
    krvBgKeyModel& m = f.x->KeyModel();
    m.band[0].upper = 30, m.band[0].lower = 8;
    m.band[1].upper = 28, m.band[1].lower = 6;
    EXPECT_FALSE(m.ready);
    f.x->UpdateChromaBands();
    EXPECT_TRUE(m.ready);
    const uint32_t* rows = f.x->BoundaryTable();
    EXPECT_EQ(std::memcmp(rows, rows + 360 * 181, 181 * sizeof(uint32_t)), 0);
    for (const int32_t hue : {0, 100, 190, 359}) {
        SCOPED_TRACE(hue);
        uint16_t first[181], second[181];
        EXPECT_GE(m.outer[0][hue], uint8_t(m.inner[0][hue] + 2));
        krv_bg_ellipse_radii(first, m.inner[0][hue], m.band[0].lumaLimit[0], m.inner[1][hue],
                             m.band[1].lumaLimit[0], krv_bg_cos2_table(), krv_bg_sin2_table());
        krv_bg_ellipse_radii(second, m.outer[0][hue], m.band[0].lumaLimit[1], m.outer[1][hue],
                             m.band[1].lumaLimit[1], krv_bg_cos2_table(), krv_bg_sin2_table());
        const uint32_t* row = rows + hue * 181;
        EXPECT_EQ(row[0] & 0xffff, uint32_t(m.band[0].lumaLimit[0]));
        EXPECT_EQ(row[180] >> 16, uint32_t(m.band[1].lumaLimit[1]));
        EXPECT_EQ(row[90] & 0xffff, uint32_t((m.inner[0][hue] + m.inner[1][hue] + 1) >> 1));
        for (int t = 0; t < 181; ++t) ASSERT_EQ(row[t], uint32_t(second[t]) << 16 | first[t]) << t;
    }
    EXPECT_GE(m.band[0].lumaLimit[1], m.band[0].lumaLimit[0]);
    EXPECT_LE(m.band[0].lumaLimit[1], 1023);
}

// The bright band of a backdrop that stays darker than its bright bound: the inner limit is
// at least 3 × (A − mid-high) and the outer one 28 beyond it, unless a brightening of the key
// along grey is nearer, which then caps both.
TEST(bgx_key_bands, luma_limits_stop_at_the_grey_distance) {
    struct row {
        int32_t grey, inner, outer;  // outer -1: at least inner + 28
    };
    for (const row& w : {row{65535, 51, -1}, row{40, 12, 40}}) {
        SCOPED_TRACE(w.grey);
        band_fixture f;
        krvBgKeyModel& m = f.x->KeyModel();
        m.band[0].upper = 30, m.band[0].lower = 8;
        m.greyBright = w.grey;
        f.x->UpdateChromaBand(0);
        ASSERT_EQ(m.band[0].midHigh, 23);
        if (w.outer < 0) {
            EXPECT_GE(m.band[0].lumaLimit[0], w.inner);
            EXPECT_GE(m.band[0].lumaLimit[1], m.band[0].lumaLimit[0] + 28);
        } else {
            EXPECT_EQ(m.band[0].lumaLimit[0], w.inner);
            EXPECT_EQ(m.band[0].lumaLimit[1], w.outer);
        }
    }
}

TEST(bgx_key_bands, hue_limit_trackers) {
    band_fixture f;
    krvBgKeyModel& m = f.x->KeyModel();
    m.hue = 120;
    int32_t iu = 15, il = 15, ou = 40, ol = 40;
    f.x->UpdateHueLimitTrackers(&iu, &il, &ou, &ol, 0);  // no history: as they are
    EXPECT_EQ(f.x->HueLimitTracker(kBgOuterUpper).cursor->reference, 160);
    EXPECT_EQ(f.x->HueLimitTracker(kBgOuterLower).cursor->reference, 80);
    // With history each moves at most one step (margins 25, trend 0) from its last limit.
    iu = 30, il = 2, ou = 90, ol = 40;
    f.x->UpdateHueLimitTrackers(&iu, &il, &ou, &ol, 0);
    EXPECT_EQ(iu, 16);
    EXPECT_EQ(il, 14);
    EXPECT_EQ(ou, 41);
    EXPECT_EQ(ol, 40);
    // Band 1 reads the limits back.
    int32_t b[4] = {0, 0, 0, 0};
    f.x->UpdateHueLimitTrackers(&b[0], &b[1], &b[2], &b[3], 1);
    EXPECT_EQ(b[0], 16);
    EXPECT_EQ(b[1], 14);
    EXPECT_EQ(b[2], 41);
    EXPECT_EQ(b[3], 40);

    // An outer limit 176 or more from the key is pushed raw and the values stay.
    band_fixture g;
    g.x->KeyModel().hue = 120;
    iu = 15, il = 15, ou = 176, ol = 40;
    g.x->UpdateHueLimitTrackers(&iu, &il, &ou, &ol, 0);
    EXPECT_EQ(ou, 176);
    EXPECT_EQ(g.x->HueLimitTracker(kBgOuterUpper).cursor->reference, 296);
    EXPECT_EQ(g.x->HueLimitTracker(kBgOuterUpper).cursor->value, 296);
}

TEST(bgx_key_bands, track_bound_steps) {
    krvValueTrack t;
    ASSERT_EQ(t.Init(210), 0u);
    t.Push(30, 30);  // no trend: one step either way when the margin allows
    EXPECT_EQ(krv_track_bound(t, 50, 40), 31);
    EXPECT_EQ(krv_track_bound(t, 10, 40), 29);
    EXPECT_EQ(krv_track_bound(t, 30, 40), 30);
    EXPECT_EQ(krv_track_bound(t, 50, 20), 30);  // margin' = 1: the changes seen so far (none)
    t.Push(36, 30);                             // trend 1, mean change 6 / 2 = 3
    EXPECT_EQ(krv_track_bound(t, 50, 40), 33);
}

// ---- votes, key history and kernel parameters

TEST(bgx_key_tracking, flag_votes_follow_then_decide) {
    band_fixture f;
    int32_t flag = 0;
    for (int i = 0; i < 31; ++i) {
        flag = 1;
        f.x->PushFlagHistory(&flag, 0);
        EXPECT_EQ(flag, 1);
    }
    flag = 0;
    f.x->PushFlagHistory(&flag, 0);  // the 32nd: still the latest input
    EXPECT_EQ(flag, 0);
    flag = 0;
    f.x->PushFlagHistory(&flag, 0);  // the 33rd: 31 of the last 32 were 1
    EXPECT_EQ(flag, 1);
    // Vote 1 is its own.
    flag = 0;
    f.x->PushFlagHistory(&flag, 1);
    EXPECT_EQ(flag, 0);
}

TEST(bgx_key_tracking, history_pushes_every_second_key) {
    band_fixture f;
    ASSERT_EQ(f.x->ResetGeneralSmoothing(), 0u);
    krvBgKeyStats& key = f.x->KeyStats();
    krvBgKeyModel& m = f.x->KeyModel();
    const uint8_t colours[3][3] = {{60, 170, 70}, {90, 200, 90}, {70, 180, 80}};
    for (const auto& c : colours) {
        std::memcpy(key.colour, c, 3);
        key.count = 100;
        for (int j = 0; j < 3; ++j) key.sum[j] = c[j] * 100;
        f.x->AccumulateKeyHistory();
    }
    EXPECT_EQ(m.updates, 3);
    EXPECT_EQ(m.historyCount, 300);
    EXPECT_EQ(f.x->ColourTracker(1).pushes, 2);  // the first and the third
    EXPECT_EQ(m.smoothed[0], 65);
    EXPECT_EQ(m.smoothed[1], 175);
    EXPECT_EQ(m.smoothed[2], 75);
    EXPECT_EQ(m.last[1], 180);
    EXPECT_EQ(m.votes[2].count, 3);
}

TEST(bgx_key_tracking, kernel_parameters_only_while_stable) {
    band_fixture f;
    krvBgKeyModel& m = f.x->KeyModel();
    m.hue = 60;  // outside 121..239: nothing stored
    f.x->UpdateKernelKeyParams();
    EXPECT_EQ(m.stableResult, 0);
    EXPECT_EQ(m.kernelParams[6], 0u);
    m.hue = 200;
    m.distance[0][kBgOuterUpper] = 30, m.distance[0][kBgOuterLower] = 150;
    f.x->UpdateKernelKeyParams();
    ASSERT_EQ(m.stableResult, 1);
    EXPECT_EQ(m.kernelParams[0], 200u);
    EXPECT_EQ(m.kernelParams[1], 150u << 16 | 30u);
    const int32_t y = m.luma;
    EXPECT_EQ(int16_t(m.kernelParams[2] >> 16), 170 - y);
    EXPECT_EQ(int16_t(m.kernelParams[2] & 0xffff), 60 - y);
    EXPECT_EQ(int32_t(m.kernelParams[3]), 70 - y);
    const int8_t* up = krv_bg_direction_table() + 4 * 230;
    const int8_t* down = krv_bg_direction_table() + 4 * 80;  // 200 − min(150, 120)
    EXPECT_EQ(int16_t(m.kernelParams[4] >> 16), up[1]);
    EXPECT_EQ(int16_t(m.kernelParams[4] & 0xffff), up[2]);
    EXPECT_EQ(int16_t(m.kernelParams[5] >> 16), down[1]);
    EXPECT_EQ(int16_t(m.kernelParams[5] & 0xffff), down[2]);
    EXPECT_EQ(m.kernelParams[6], 81u);
}

// ---- hue limits: bands, ranges, the mid-sector key, the hue histograms

TEST(bgx_key_hue_limits, band_table_and_ranges) {
    struct row {
        int32_t hue, band, lower, upper, width;
    };
    for (const row& w : {row{20, 4, 321, 20, 60}, row{321, 4, 321, 20, 60}, row{360, 4, 321, 20, 60},
                         row{21, 0, 21, 90, 70}, row{120, 1, 91, 120, 30}, row{121, 2, 121, 240, 120},
                         row{320, 3, 241, 320, 80}}) {
        SCOPED_TRACE(w.hue);
        const krv_bg_hue_band b = krv_bg_key_hue_band(w.hue);
        EXPECT_EQ(b.band, w.band);
        EXPECT_EQ(b.lower, w.lower);
        EXPECT_EQ(b.upper, w.upper);
        EXPECT_EQ(b.width, w.width);
    }
    uint16_t bins[360];
    for (int i = 0; i < 360; ++i) bins[i] = uint16_t(i);
    EXPECT_EQ(krv_bg_sum_hue_range(bins, 350, 370, 1), (350 + 359) * 5 + (0 + 9) * 5);  // across 0
    EXPECT_EQ(krv_bg_sum_hue_range(bins, 5, -5, -1), 15 + 359 + 358 + 357 + 356);
    EXPECT_EQ(krv_bg_sum_hue_range(bins, 100, 100, 1), 0);
    EXPECT_EQ(krv_bg_sum_hue_range(bins, 100, 101, -1), 0);
}

TEST(bgx_key_hue_limits, mid_sector_key_from_sectors_then_vote) {
    band_fixture f;
    krvBgKeyModel& m = f.x->KeyModel();
    struct row {
        int32_t s0, s1, s2, mid;
    };
    for (const row& w : {row{1, 10, 2, 1}, row{3, 10, 3, 1}, row{4, 10, 2, 0}, row{0, 0, 0, 1}, row{1, 0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << w.s0 << " " << w.s1 << " " << w.s2);
        m.sectors[0] = w.s0, m.sectors[1] = w.s1, m.sectors[2] = w.s2;
        EXPECT_EQ(f.x->IsMidSectorKey(), w.mid);
    }
    // A blue-green key for 33 updates: the vote decides, the sectors no longer do.
    krvBgKeyStats& key = f.x->KeyStats();
    key.colour[0] = 40, key.colour[1] = 200, key.colour[2] = 120;
    f.x->MeasureFrameKey();
    key.hue = f.x->KeyModel().hue;
    ASSERT_GT(key.hue, 120);
    ASSERT_LT(key.hue, 240);
    ASSERT_EQ(f.x->ResetGeneralSmoothing(), 0u);
    for (int i = 0; i < 32; ++i) f.x->AccumulateKeyHistory();
    m.sectors[0] = 50, m.sectors[1] = 0, m.sectors[2] = 50;
    EXPECT_EQ(f.x->IsMidSectorKey(), 0);  // 32 updates: still the sectors
    f.x->AccumulateKeyHistory();
    EXPECT_EQ(f.x->IsMidSectorKey(), 1);
}

TEST(bgx_key_hue_limits, hue_histograms_and_grey_distances) {
    sample_fixture f;
    // A brightening of the key along grey (3 × 3 blocks, its centre interior) and a
    // foreground of another hue.
    krvBgRegion& light = f.g.Add({120, 230, 130}, 9, kBgLabelForeground);
    f.g.Paint(light, 2, 2, 3, 3);
    f.x->CollectKeySamples();
    const int32_t chroma[2] = {12, 12}, previous[2] = {10, 10};
    f.x->BuildHueHistograms(chroma, previous);
    const krvBgKeyModel& m = f.x->KeyModel();
    EXPECT_EQ(m.greyBright, int32_t(std::sqrt(3.0 * 60 * 60) + 0.5));
    EXPECT_EQ(m.greyDark, 65535);
    // The patch of (200, 150, 120) has 4 interior blocks, all brighter than the key.
    EXPECT_EQ(m.hueF[f.fg->hue], 4);
    EXPECT_EQ(m.hueF[light.hue], 0);
    // With a higher chroma threshold the foreground samples are left out.
    const int32_t strict[2] = {200, 200};
    f.x->BuildHueHistograms(strict, previous);
    EXPECT_EQ(m.greyBright, 65535);
    EXPECT_EQ(m.hueF[f.fg->hue], 0);
}

}  // namespace
}  // namespace ns_vpp
