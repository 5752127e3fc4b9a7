// A solid backdrop's key region: the coarse hue bands, the chromatic test, the chroma floor,
// and the three matching passes on region graphs and on drawn frames.
#include <gtest/gtest.h>

#include <cstdint>

#include "codec/vpp/bgx_frame.h"
#include "codec/vpp/bgx_region_graph.h"

namespace ns_vpp {
namespace krv_bg_solid_test {

using namespace bgx_test;

TEST(bgx_solid, hue_bands) {
    struct band_case {
        int32_t hue, band, lower, upper, width;
    };
    const band_case cases[] = {
        {20, 5, 321, 20, 60},   {21, 0, 21, 90, 70},    {90, 0, 21, 90, 70},    {91, 1, 91, 140, 50},
        {140, 1, 91, 140, 50},  {141, 2, 141, 220, 80}, {221, 3, 221, 250, 30}, {250, 3, 221, 250, 30},
        {251, 4, 251, 320, 70}, {320, 4, 251, 320, 70}, {321, 5, 321, 20, 60},  {0, 5, 321, 20, 60},
        {360, 5, 321, 20, 60},
    };
    for (const band_case& c : cases) {
        SCOPED_TRACE(c.hue);
        const krv_bg_hue_band b = krv_bg_fine_hue_band(c.hue);
        EXPECT_EQ(b.band, c.band);
        EXPECT_EQ(b.lower, c.lower);
        EXPECT_EQ(b.upper, c.upper);
        EXPECT_EQ(b.width, c.width);
    }
}

TEST(bgx_solid, hue_bands_close) {
    struct close_case {
        int32_t a, b, close;
    };
    const close_case cases[] = {
        {130, 145, 1},                // |130 − 140| < 16 and |145 − 141| < 26
        {145, 130, 1},                // the other order
        {120, 145, 0},                // 20 from the border
        {130, 170, 0},                // the second hue too far into band 2
        {25, 10, 1},                  // bands 0 and 5 across red
        {10, 25, 1},   {25, 350, 0},  // band 5's other border
        {100, 230, 0},                // two bands apart
        {300, 305, 1},                // one band
        {318, 330, 1},                // bands 4 and 5 at 320 / 321
    };
    for (const close_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
        EXPECT_EQ(krv_bg_fine_hue_bands_close(c.a, c.b), c.close);
    }
}

TEST(bgx_solid, offset_features) {
    // The offset's hue by the hue's sector rule without the wrap (60 for equal offsets), its
    // angle to the grey axis (0 towards white, 180 towards black) and its rounded length.
    struct offset_case {
        uint8_t pixel[3];
        int32_t hue, tilt, length;
    };
    const offset_case cases[] = {
        {{100, 100, 100}, 60, 90, 0},    // no offset
        {{110, 110, 110}, 60, 0, 17},    // straight towards white
        {{90, 90, 90}, 60, 180, 17},     // towards black
        {{130, 70, 100}, 31, 90, 42},    // square to the grey axis: a sum of 0
        {{100, 150, 100}, 180, 55, 50},  // green: acos(50 / 87) rounded
    };
    const uint8_t reference[3] = {100, 100, 100};
    for (const offset_case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << int(c.pixel[0]) << "," << int(c.pixel[1]) << "," << int(c.pixel[2]));
        int32_t hue = -1, tilt = -1, length = -1;
        krv_bg_offset_features(&hue, &tilt, &length, c.pixel, reference);
        EXPECT_EQ(hue, c.hue);
        EXPECT_EQ(tilt, c.tilt);
        EXPECT_EQ(length, c.length);
    }
}

TEST(bgx_solid, chromatic_above_a_root_of_67) {
    auto x = NewExtraction();
    ASSERT_EQ(x->EnsureSize(64, 64), 0u);
    // (x + a, x + b, x) has the squared distance 6 (a² − ab + b²) from grey.
    const uint8_t at[3] = {128, 101, 100};     // 4542: root 67
    const uint8_t above[3] = {129, 103, 100};  // 4578: root 68
    const uint8_t grey[3] = {90, 90, 90};
    EXPECT_EQ(x->IsChromatic(at), 0);
    EXPECT_EQ(x->IsChromatic(above), 1);
    EXPECT_EQ(x->IsChromatic(grey), 0);
}

TEST(bgx_solid, chroma_floor_follows_the_tracked_colour) {
    auto x = NewExtraction();
    region_graph graph(x.get());
    struct floor_case {
        int32_t tracked_chroma, floor;
    };
    const floor_case cases[] = {{10, 16}, {19, 16}, {20, 17}, {23, 20}, {24, 21}, {25, 22}, {60, 22}};
    for (const floor_case& c : cases) {
        SCOPED_TRACE(c.tracked_chroma);
        const rgb t = GreenOfChroma(x->Sqrt10(), c.tracked_chroma);
        ASSERT_NE(t.g, 0);
        krvBgGeneralModel& m = x->GeneralModel();
        m.tracked[0] = t.r, m.tracked[1] = t.g, m.tracked[2] = t.b;
        x->FindKeyRegion();
        EXPECT_EQ(x->ChromaFloor(), c.floor);
    }
}

void SetColours(krvCBackgroundExtraction* x, rgb stable, rgb tracked, rgb reference) {
    krvBgGeneralModel& m = x->GeneralModel();
    const auto set = [](uint8_t* to, rgb v) { to[0] = v.r, to[1] = v.g, to[2] = v.b; };
    set(m.stable, stable);
    set(m.tracked, tracked);
    set(m.reference, reference);
}

// A saturated reference and tracked green, and a duller stable one of the same hue band: a
// region of the stable colour matches only it.
constexpr rgb kVivid = {0, 220, 40};
constexpr rgb kDull = {90, 160, 100};

TEST(bgx_solid, pass_one_needs_a_block_row_of_matches_from_its_colour) {
    struct pass_case {
        const char* name;
        uint32_t blocks;
        bool found;
    };
    const pass_case cases[] = {{"ten blocks on ten rows", 10, true}, {"nine blocks", 9, false}};
    for (const pass_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = NewExtraction();
        region_graph graph(x.get());  // 10 block rows
        graph.Add({200, 160, 140}, 40, kBgLabelUndecided);
        krvBgRegion& backdrop = graph.Add(kDull, c.blocks);
        backdrop.mostlyBackdrop = 1;
        SetColours(x.get(), kDull, kVivid, kVivid);
        EXPECT_EQ(x->FindKeyRegion(), c.found ? backdrop.index : kBgNoRegion);
        // The stable colour stayed: its hue is close to the others' and it is not faded.
        EXPECT_EQ(x->GeneralModel().stable[1], kDull.g);
    }
}

TEST(bgx_solid, a_short_last_colour_empties_pass_one) {
    // The dull colour finds its 12 blocks (a colour takes regions at least three quarters as
    // saturated); the vivid one last finds only its own 3, and the pass is empty.
    auto x = NewExtraction();
    region_graph graph(x.get());
    krvBgRegion& dull = graph.Add(kDull, 12);
    krvBgRegion& vivid = graph.Add(kVivid, 3);
    vivid.mostlyBackdrop = dull.mostlyBackdrop = 1;
    uint16_t index = kBgNoRegion;
    uint32_t best = 4;
    const uint8_t v[3] = {kVivid.r, kVivid.g, kVivid.b}, d[3] = {kDull.r, kDull.g, kDull.b};
    EXPECT_EQ(x->MatchKeyRegions(&index, &best, d), 15);
    EXPECT_EQ(index, dull.index);
    EXPECT_EQ(x->MatchKeyRegions(&index, &best, v), 3);
    EXPECT_EQ(index, kBgNoRegion);
    EXPECT_EQ(best, 12u);
}

TEST(bgx_solid, the_stable_colour_gives_way_when_it_strays_or_fades) {
    struct stray_case {
        const char* name;
        rgb stable;
        bool kept;
    };
    const stray_case cases[] = {
        {"close and vivid", kDull, true},
        {"another band", {200, 60, 60}, false},
        {"faded", {100, 106, 100}, false},
    };
    for (const stray_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = NewExtraction();
        region_graph graph(x.get());
        SetColours(x.get(), c.stable, kVivid, kVivid);
        x->FindKeyRegion();
        const uint8_t* s = x->GeneralModel().stable;
        const rgb want = c.kept ? c.stable : kVivid;
        EXPECT_EQ(s[0], want.r);
        EXPECT_EQ(s[1], want.g);
        EXPECT_EQ(s[2], want.b);
    }
}

TEST(bgx_solid, a_grey_colour_compares_hues_by_their_plain_difference) {
    // Hue 360 against vivid regions: its distance to hue 5 is 5 across the circle, and band 5
    // (321..20) holds both; hue 35 lies in band 0.
    struct grey_case {
        rgb region;
        int32_t hue;
        bool matched;
    };
    const grey_case cases[] = {
        {{190, 60, 200}, 356, true},  // 4 away
        {{200, 60, 190}, 5, true},    // 5 away, the same band
        {{200, 60, 120}, 35, false},  // 35 away in another band
    };
    auto x = NewExtraction();
    region_graph graph(x.get());
    const uint8_t grey[3] = {128, 128, 128};
    for (const grey_case& c : cases) {
        SCOPED_TRACE(c.hue);
        x->Regions().clear();
        krvBgRegion& r = graph.Add(c.region, 20);
        r.mostlyBackdrop = 1;
        ASSERT_EQ(r.hue, c.hue);
        uint16_t index = kBgNoRegion;
        uint32_t best = 4;
        x->MatchKeyRegions(&index, &best, grey);
        EXPECT_EQ(index, c.matched ? r.index : kBgNoRegion);
    }
}

TEST(bgx_solid, pass_three_widens_the_hue_window_near_a_band_border) {
    const rgb key = {105, 140, 40};    // hue 142, 1 from band 2's lower border
    const rgb region = {71, 140, 40};  // hue 162: 20 away
    auto x = NewExtraction();
    region_graph graph(x.get());
    krvBgRegion& r = graph.Add(region, 30);
    r.mostlyBackdrop = 1;
    ASSERT_EQ(krv_bg_hue(key.r, key.g, key.b), 142);
    ASSERT_EQ(r.hue, 162);
    SetColours(x.get(), key, key, key);
    const uint8_t k[3] = {key.r, key.g, key.b};
    uint16_t index = kBgNoRegion;
    uint32_t best = 4;
    EXPECT_EQ(x->MatchKeyRegions(&index, &best, k), 0);
    EXPECT_EQ(x->MatchOtherRegions(&index, &best, k), 0);  // the region is on the backdrop mark
    EXPECT_EQ(x->MatchKeyRegionsLoose(&index, &best, k), 30);
    EXPECT_EQ(x->FindKeyRegion(), r.index);
}

// A green screen with a person, through the block statistics and the segmentation; the
// backdrop mark is drawn where the screen is (as the block keying leaves it), or nowhere.
TEST(bgx_solid, finds_the_green_screen_of_a_drawn_frame) {
    const rgb screen = {50, 170, 70}, skin = {220, 170, 140}, shirt = {40, 50, 160};
    const auto person = [](int32_t column, int32_t row) { return column >= 8 && column < 12 && row >= 3; };
    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "marked" : "unmarked");
        auto x = NewExtraction();
        Analyse(x.get(), 320, 176, ByBlock([&](int32_t column, int32_t row) {
                    return person(column, row) ? (row < 6 ? skin : shirt) : screen;
                }));
        for (int32_t row = 0; row < x->BlockRows(); ++row)
            for (int32_t column = 0; column < x->BlockColumns(); ++column)
                x->Block(column, row)->mostlyBackdrop = marked && !person(column, row);
        int32_t flat = 0;
        ASSERT_EQ(x->SegmentRegions(&flat), 0u);
        SetColours(x.get(), {52, 168, 72}, {48, 172, 66}, screen);
        const uint16_t found = x->FindKeyRegion();
        ASSERT_NE(found, kBgNoRegion);
        EXPECT_EQ(found, x->Block(0, 0)->regionIndex);
    }
}

}  // namespace
}  // namespace ns_vpp
