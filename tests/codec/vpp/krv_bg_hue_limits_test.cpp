// A solid backdrop's hue limits: the trims by the backdrop's hues, the gap extensions, the
// histogram and outer limits, and the whole key model update on a small graph.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "codec/vpp/bgx_key_fixture.h"

namespace ns_vpp {
namespace krv_bg_hue_limits_test {

using namespace bgx_test;

// The key graph with the histograms to fill.
struct limit_fixture : sample_fixture {
    krvBgKeyModel& m = x->KeyModel();
    void Fill(uint16_t* bins, int32_t from, int32_t to, int32_t value) {
        for (int32_t h = from; h <= to; ++h) bins[(h + 360) % 360] = uint16_t(value);
    }
    // The sector counts that make the key mid-sector (1) or not (0) while the history is short.
    void Mid(int32_t mid) {
        m.sectors[0] = mid ? 0 : 50, m.sectors[1] = mid ? 50 : 0, m.sectors[2] = 0;
        ASSERT_EQ(x->IsMidSectorKey(), mid);
    }
};

TEST(bgx_hue_limits, trims_by_the_backdrop) {
    struct row {
        const char* name;
        bool upper;
        int32_t limit;
        int32_t b_from, b_to, b_value;  // backdrop hues
        int32_t f_hue;                  // a crowded foreground hue (6 samples), -1 for none
        int32_t expected;
        int32_t frame_hue = 100;  // the lower trim's pull stops 5 short of it
    };
    // kc = 100.
    const row rows[] = {
        // An empty backdrop with the limit at the key hue (its start when the backdrop has
        // no hues): no bins to find a run in, the foreground pull has nothing in reach.
        {"empty backdrop, limit at the key", true, 100, 0, -1, 0, -1, 100},
        {"empty backdrop, 3 bins short of a run", true, 103, 0, -1, 0, -1, 103},
        {"empty backdrop, limit far out: a run from the key", true, 130, 0, -1, 0, -1, 100},
        {"crowded to 115, then empty", true, 130, 100, 115, 5, -1, 116},
        {"crowded to the limit: the foreground pull", true, 130, 100, 130, 5, 127, 126},
        {"crowded, foreground beyond the pull's reach", true, 130, 100, 130, 5, 124, 130},
        {"below: crowded to 85, then empty", false, 70, 85, 100, 5, -1, 84},
        {"below: crowded to the limit, the pull", false, 70, 70, 100, 5, 73, 74},
        {"below: empty, far out", false, 70, 0, -1, 0, -1, 100},
        // Too near the key for a run: the pull, which reaches to 5 short of the frame key hue.
        {"below: empty, near the key, the frame key far", false, 97, 0, -1, 0, 99, 100, 120},
        {"below: empty, near the key, the frame key at it", false, 97, 0, -1, 0, 99, 97},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        limit_fixture f;
        f.m.hue = w.frame_hue;
        std::memset(f.m.hueHist, 0, sizeof f.m.hueHist);
        std::memset(f.m.hueF, 0, sizeof f.m.hueF);
        f.Fill(f.m.hueHist, w.b_from, w.b_to, w.b_value);
        if (w.f_hue >= 0) f.m.hueF[w.f_hue] = 6;
        const int32_t got = w.upper ? f.x->TrimUpperByBackground(100, w.limit, 1)
                                    : f.x->TrimLowerByBackground(100, w.limit, 1);
        EXPECT_EQ(got, w.expected);
    }
}

TEST(bgx_hue_limits, gap_above_a_limit_and_its_extension) {
    limit_fixture f;
    std::memset(f.m.hueHist, 0, sizeof f.m.hueHist);
    std::memset(f.m.hueF, 0, sizeof f.m.hueF);
    uint16_t t[360] = {}, s2[360] = {};
    // Nothing above: six steps near the limit, then 60 over empty bins.
    EXPECT_EQ(f.x->GapAboveLimit(t, 100, 1), 66);
    t[120] = 9;
    EXPECT_EQ(f.x->GapAboveLimit(t, 100, 1), 20);
    // Backdrop hues carry the walk to at most 10 above the limit.
    f.Fill(f.m.hueHist, 100, 130, 3);
    f.Fill(t, 100, 130, 3);
    // Beyond them, bins of at most min(m, 4) count as empty.
    EXPECT_EQ(f.x->GapAboveLimit(t, 100, 4), 70);
    EXPECT_EQ(f.x->GapAboveLimit(t, 100, 1), 10);

    // A gap of 20 (≥ 15): the limit steps up to the first foreground hue, at most 7 steps.
    std::memset(f.m.hueHist, 0, sizeof f.m.hueHist);
    std::memset(t, 0, sizeof t);
    t[120] = 9;
    f.m.hueF[104] = 1;
    EXPECT_EQ(f.x->ExtendUpperOverGap(t, s2, 1, 200, 100, 0), 104);
    f.m.hueF[104] = 0;
    EXPECT_EQ(f.x->ExtendUpperOverGap(t, s2, 1, 200, 100, 0), 107);
    // A limit above the histogram limit comes down to it.
    EXPECT_EQ(f.x->ExtendUpperOverGap(t, s2, 1, 95, 100, 0), 95);
    // Near the histogram limit and not mid-sector: only the final bound applies.
    EXPECT_EQ(f.x->ExtendUpperOverGap(t, s2, 1, 108, 100, 0), 100);
    // A small gap, not near, not mid: the sampled pixels' hues, at most 5 steps.
    t[120] = 0;
    t[107] = 9;
    s2[103] = 5;
    EXPECT_EQ(f.x->ExtendUpperOverGap(t, s2, 1, 200, 100, 0), 103);

    // Below: a gap of 66 steps down to the first foreground hue, at most 15 steps.
    std::memset(t, 0, sizeof t);
    std::memset(s2, 0, sizeof s2);
    f.m.hueF[90] = 4;
    EXPECT_EQ(f.x->ExtendLowerOverGap(t, s2, 1, 0, 100), 90);
    f.m.hueF[90] = 0;
    EXPECT_EQ(f.x->ExtendLowerOverGap(t, s2, 1, 0, 100), 85);
    EXPECT_EQ(f.x->ExtendLowerOverGap(t, s2, 1, 95, 100), 95);
}

TEST(bgx_hue_limits, histogram_limits_stop_at_260_for_a_mid_sector_key) {
    struct row {
        const char* name;
        int32_t mid;
        int32_t occupied;  // a filled bin of T, -1 for none
        int32_t expected;
    };
    const row rows[] = {
        {"mid, empty: the candidate 320 stops at 260", 1, -1, 260},
        {"not mid, empty: the band's end", 0, -1, 320},
        {"mid, a filled bin far below 260: taken to 260", 1, 215, 260},
        {"not mid, a filled bin: stops there", 0, 215, 215},
        {"mid, a filled bin close to 260: stops there", 1, 240, 240},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        limit_fixture f;
        f.Mid(w.mid);
        f.m.limit[kBgInnerUpper] = 200;  // the start value: the walk begins at 210
        krvBgRegion& far = f.g.Add({60, 170, 70}, 8, kBgLabelBackground);
        far.hue = 270;  // c = 275 in [241, 320], far from both ends
        uint16_t t[360] = {};
        if (w.occupied >= 0) t[w.occupied] = 9;
        EXPECT_EQ(f.x->UpperLimitFromHistogram(t, &far, 0), w.expected);
    }
    // A region hue 3 below a band's end widens the band by a third of the next one: c = 88
    // in [21, 90] → 90 + (30 + 1) / 3 = 100.
    limit_fixture f;
    f.Mid(0);
    f.m.limit[kBgInnerUpper] = 60;
    krvBgRegion& near_end = f.g.Add({60, 170, 70}, 8, kBgLabelBackground);
    near_end.hue = 83;
    uint16_t t[360] = {};
    EXPECT_EQ(f.x->UpperLimitFromHistogram(t, &near_end, 0), 100);
    // Below, the wrap band: c = 325 near its start 321 moves the start down by a third of
    // [241, 320] and the limit is kc − min(120, dist(s, kc)).
    f.x->KeyStats().hue = 330;
    f.m.limit[kBgInnerLower] = 320;
    EXPECT_EQ(f.x->LowerLimitFromHistogram(t, nullptr, 0), 330 - (330 - (321 - 27)));
}

TEST(bgx_hue_limits, outer_limits_stop_in_front_of_filled_hues) {
    limit_fixture f;
    f.Mid(0);
    uint16_t t[360] = {};
    f.m.limit[kBgInnerUpper] = 100;
    f.m.limit[kBgInnerLower] = 100;
    // Empty: the outer limits reach the histogram limits.
    EXPECT_EQ(f.x->OuterUpperLimit(t, 130, 0, 0), 130);
    EXPECT_EQ(f.x->OuterLowerLimit(t, 70, 0, 0), 70);
    // A filled hue inside the first window: one short of it, on its side.
    t[115] = 5;
    t[85] = 5;
    EXPECT_EQ(f.x->OuterUpperLimit(t, 130, 0, 0), 114);
    EXPECT_EQ(f.x->OuterLowerLimit(t, 70, 0, 0), 86);
    // Across hue 0.
    std::memset(t, 0, sizeof t);
    f.m.limit[kBgInnerUpper] = 350;
    f.m.limit[kBgInnerLower] = 10;
    EXPECT_EQ(f.x->OuterUpperLimit(t, 20, 0, 0), 20);
    EXPECT_EQ(f.x->OuterLowerLimit(t, 340, 0, 0), 340);
}

TEST(bgx_hue_limits, key_model_update_keeps_inner_limits_within_60) {
    struct row {
        const char* name;
        int32_t spread;  // backdrop hues from k − spread to k + spread, every third
    };
    for (const row& w : {row{"narrow backdrop", 6}, row{"wide backdrop", 90}}) {
        SCOPED_TRACE(w.name);
        limit_fixture f;
        const int32_t k = f.m.hue;
        // Spread the backdrop blocks' hues over the range, the foreground stays.
        int32_t n = 0;
        for (int32_t i = 0; i < f.x->BlockCount(); ++i) {
            krvBgBlock* b = f.x->Blocks() + i;
            if (b->regionIndex == f.bg->index) b->hue = uint16_t((k - w.spread + 3 * (n++ % (2 * w.spread / 3 + 1)) + 360) % 360);
        }
        if (w.spread == 90) {
            // A background region 85 above the key (too far to be sampled) carries the
            // histogram limit into the next hue band, up to 260 for this mid-sector key.
            krvBgRegion& far = f.g.Add({60, 170, 70}, 8, kBgLabelBackground);
            far.hue = uint16_t(k + 85);
            f.g.Paint(far, 0, 0, 4, 2);
            for (int32_t c = 0; c < 4; ++c)
                for (int32_t r = 0; r < 2; ++r) f.x->Block(c, r)->hue = uint16_t(k + 85);
        }
        f.x->UpdateKeyModel();
        const int32_t* lim = f.m.limit;
        const int32_t iu = krv_hue_distance(lim[kBgInnerUpper], k, nullptr);
        const int32_t il = krv_hue_distance(lim[kBgInnerLower], k, nullptr);
        EXPECT_LE(iu, 60);
        EXPECT_LE(il, 60);
        for (int copy = 0; copy < 2; ++copy) {
            EXPECT_EQ(f.m.distance[copy][kBgInnerUpper], iu);
            EXPECT_EQ(f.m.distance[copy][kBgInnerLower], il);
            EXPECT_EQ(f.m.distance[copy][kBgOuterUpper], krv_hue_distance(lim[kBgOuterUpper], k, nullptr));
            EXPECT_EQ(f.m.distance[copy][kBgOuterLower], krv_hue_distance(lim[kBgOuterLower], k, nullptr));
        }
        if (w.spread == 90) {
            EXPECT_EQ(iu, 60);  // the backdrop reaches beyond: clamped
        }
        // The foreground's hue (about 23) lies outside the inner limits.
        EXPECT_GT(krv_hue_distance(f.fg->hue, k, nullptr), iu);
    }
}

}  // namespace
}  // namespace ns_vpp
