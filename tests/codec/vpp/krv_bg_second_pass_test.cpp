// The second classification pass of a solid backdrop on region graphs: the key measured
// again, the outer hue limits per hue band, the luma cuts, the isolated groups' hue bound and
// a group record that cannot be allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "codec/util/krv_memory.h"
#include "codec/vpp/bgx_region_graph.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {
namespace krv_bg_second_pass_test {

using namespace bgx_test;
namespace rc = krv_vpp_rc;

constexpr rgb kGreen = {60, 180, 60};  // hue 180

// The key sector test off (a key outside the middle sector by the backdrop's counts) or on.
void MidSector(krvCBackgroundExtraction* x, bool mid) {
    krvBgKeyModel& m = x->KeyModel();
    m.updates = 0;
    m.sectors[0] = mid ? 0 : 100, m.sectors[1] = mid ? 10 : 0, m.sectors[2] = 0;
}

// A saturated green-cyan colour (0, 230, b) of the given hue.
rgb OfHue(int32_t hue) {
    for (int32_t b = 0; b < 256; ++b)
        if (krv_bg_hue(0, 230, b) == hue) return {0, 230, uint8_t(b)};
    ADD_FAILURE() << "no colour of hue " << hue;
    return {0, 0, 0};
}

TEST(bgx_second_pass, without_outside_regions_only_the_key_and_the_limits_change) {
    auto x = NewExtraction();
    region_graph g(x.get());
    krvBgRegion& a = g.Add(kGreen, 20, kBgLabelBackground);
    krvBgRegion& b = g.Add({70, 190, 70}, 10, kBgLabelBackground);
    krvBgRegion& thin = g.Add({90, 200, 90}, 2, kBgLabelBackground, true);
    krvBgRegion& inside = g.Add({60, 180, 62}, 6);
    krvBgRegion& person = g.Add({200, 150, 120}, 30, kBgLabelForeground);
    g.Key({50, 150, 50}, 30, 30, 0, 0);
    MidSector(x.get(), false);
    ASSERT_LE(krv_hue_distance(inside.hue, 180, nullptr), 5);
    ns_util::krv_aligned_malloc_fail_nth(1);  // a group record would fail
    EXPECT_EQ(x->ClassifyOutsideRegions(), 0u);
    ns_util::krv_aligned_malloc_fail_nth(0);

    const krvBgKeyStats& k = x->KeyStats();
    // (60·20 + 70·10 + 90·2 + 16) / 32 per channel: the thin region counts in the key colour.
    EXPECT_EQ(k.colour[0], 65);
    EXPECT_EQ(k.colour[1], 184);
    EXPECT_EQ(k.colour[2], 65);
    EXPECT_EQ(k.count, 32u);
    EXPECT_EQ(k.hue, 180);
    EXPECT_EQ(k.luma, 105);
    EXPECT_EQ(k.darkSpan, 40);
    EXPECT_EQ(k.brightBound, 176);
    EXPECT_EQ(k.chroma, krv_bg_chroma(x->Sqrt10(), 65, 184, 65));
    // ... but not in the ranges.
    const auto& o = x->OutsideState();
    EXPECT_EQ(o.lumaMin, a.luma);
    EXPECT_EQ(o.lumaMax, b.luma);
    EXPECT_EQ(o.chromaMin, std::min(a.chroma, b.chroma));
    EXPECT_EQ(o.chromaMax, std::max(a.chroma, b.chroma));
    EXPECT_EQ(o.outerAbove, 40);
    EXPECT_EQ(o.outerBelow, 40);
    EXPECT_EQ(o.hueFirst, nullptr);
    EXPECT_EQ(inside.label, kBgLabelUndecided);
    EXPECT_EQ(person.label, kBgLabelForeground);
    EXPECT_EQ(thin.label, kBgLabelBackground);
}

TEST(bgx_second_pass, outer_limits_follow_the_key_hue_band) {
    struct row {
        int32_t hue, spread_above, spread_below, window_below;
        bool mid;
        int32_t above, below;
    };
    const row rows[] = {
        {180, 0, 0, 0, false, 40, 40},   // band 141..220 both sides far: half the band
        {148, 0, 0, 0, false, 40, 24},   // 7 from the edge: 7 + a third of the band below
        {147, 2, 3, 0, false, 18, 19},   // 6 from the edge: a third of the band at h − 7
        {214, 0, 0, 0, false, 26, 26},   // 6 from the upper edge: h − 7 in the same band
        {15, 0, 0, 0, false, 20, 20},    // the wrap band, width 60
        {180, 0, 0, 50, false, 40, 50},  // raised to the window below
        {180, 0, 0, 0, true, 87, 80},    // the middle sector's bounds
        {147, 0, 0, 0, true, 131, 36},
    };
    auto x = NewExtraction();
    region_graph g(x.get());
    for (const row& r : rows) {
        krvBgKeyStats& k = x->KeyStats();
        k.hue = r.hue, k.spreadAbove = r.spread_above, k.spreadBelow = r.spread_below;
        k.windowBelow = r.window_below;
        MidSector(x.get(), r.mid);
        x->ComputeOuterLimits();
        EXPECT_EQ(x->OutsideState().outerAbove, r.above) << "hue " << r.hue << " mid " << r.mid;
        EXPECT_EQ(x->OutsideState().outerBelow, r.below) << "hue " << r.hue << " mid " << r.mid;
    }
}

TEST(bgx_second_pass, a_region_beyond_a_luma_cut_is_foreground_whatever_its_colour) {
    enum cut { kNone, kDark, kBright };
    struct row {
        cut which;
        int32_t label;
    };
    for (const row& r : {row{kNone, kBgLabelBackground}, row{kDark, kBgLabelForeground},
                         row{kBright, kBgLabelForeground}}) {
        auto x = NewExtraction();
        region_graph g(x.get());
        krvBgRegion& key = g.Add(kGreen, 20, kBgLabelBackground);
        krvBgRegion& near = g.Add({60, 180, 64}, 6);  // hue 182, beside the backdrop
        region_graph::Link(key, near);
        krvBgRegion& bright = g.Add({150, 150, 150}, 4, kBgLabelForeground);
        krvBgRegion& dark = g.Add({40, 40, 40}, 4, kBgLabelForeground);
        g.Key(kGreen, 0, 0, 0, 0);  // a window of 0: every other hue is outside
        MidSector(x.get(), false);
        ASSERT_NE(near.hue, key.hue);
        if (r.which == kDark) x->KeyStats().darkCut = &bright;  // luma 150 above the region's
        if (r.which == kBright) x->KeyStats().brightCut = &dark;
        ASSERT_EQ(x->ClassifyOutsideRegions(), 0u);
        EXPECT_EQ(near.label, r.label) << "cut " << r.which;
        EXPECT_EQ(near.grouped, 0u);
    }
}

TEST(bgx_second_pass, a_region_greyer_than_the_foreground_ceiling_is_foreground) {
    for (bool ceiling : {true, false}) {
        auto x = NewExtraction();
        region_graph g(x.get());
        g.Add(kGreen, 20, kBgLabelBackground);
        // On the key hue: the most saturated foreground of its luma band.
        krvBgRegion& person = g.Add({100, 140, 100}, 10, ceiling ? kBgLabelForeground : kBgLabelExcluded);
        // Outside the window, small and thin: no group rule would decide it.
        krvBgRegion& greyish = g.Add({110, 130, 112}, 4, kBgLabelUndecided, true);
        g.Key(kGreen, 0, 0, 0, 0);
        MidSector(x.get(), false);
        ASSERT_EQ(person.hue, 180);
        ASSERT_LT(greyish.chroma, person.chroma - 5);
        ASSERT_EQ(x->ClassifyOutsideRegions(), 0u);
        EXPECT_EQ(greyish.label, ceiling ? kBgLabelForeground : kBgLabelUndecided) << "ceiling " << ceiling;
    }
}

TEST(bgx_second_pass, an_isolated_group_at_its_outer_limit_is_foreground) {
    auto x = NewExtraction();
    region_graph g(x.get());
    g.Add(kGreen, 20, kBgLabelBackground);
    krvBgRegion& at_limit = g.Add(OfHue(220), 6);    // 40 above the key: the outer limit
    krvBgRegion& inside = g.Add(OfHue(219), 6);      // 39: undecided by every rule
    g.Key(kGreen, 10, 50, 0, 0);
    MidSector(x.get(), false);
    ASSERT_EQ(x->ClassifyOutsideRegions(), 0u);
    ASSERT_EQ(x->OutsideState().outerAbove, 40);
    ASSERT_EQ(x->OutsideState().outerBelow, 50);  // raised to the window below
    EXPECT_EQ(at_limit.label, kBgLabelForeground);
    EXPECT_EQ(inside.label, kBgLabelUndecided);
}

TEST(bgx_second_pass, a_group_record_that_cannot_be_made_fails_the_pass) {
    EXPECT_EQ(rc::bgx_no_outside_group, 0xD1D6FFEEu);
    for (int32_t nth : {1, 2, 0}) {
        auto x = NewExtraction();
        region_graph g(x.get());
        g.Add(kGreen, 20, kBgLabelBackground);
        krvBgRegion& first = g.Add(OfHue(220), 6);
        g.Add(OfHue(230), 6);  // not close: a second group
        g.Key(kGreen, 10, 10, 0, 0);
        MidSector(x.get(), false);
        ns_util::krv_aligned_malloc_fail_nth(nth);
        const krv_result result = x->ClassifyOutsideRegions();
        ns_util::krv_aligned_malloc_fail_nth(0);
        EXPECT_EQ(result, nth != 0 ? rc::bgx_no_outside_group : 0u) << "allocation " << nth;
        // Nothing is decided before every group is made.
        EXPECT_EQ(first.label, nth != 0 ? kBgLabelUndecided : kBgLabelForeground) << "allocation " << nth;
    }
}

}  // namespace
}  // namespace ns_vpp
