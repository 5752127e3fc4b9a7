// Off-key colour clusters on region graphs: a chain of small regions on the RGB line from a
// green key to a skin colour, between the key's region and the person's, and copies of it
// that each break one gate. The correlation is also checked against numpy.corrcoef
// (bgx_offkey_numpy.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "codec/vpp/bgx_region_graph.h"

namespace ns_vpp {
namespace krv_bg_offkey_test {

using namespace bgx_test;
using gate = krvCBackgroundExtraction::offkey_gate;

constexpr rgb kKey = {40, 180, 70};     // hue 193, chroma 104
constexpr rgb kSkin = {220, 170, 140};  // hue 83: 110 below the key

// A point of the line from the key to a foreground colour.
rgb OnLine(double t, rgb to) {
    const int32_t k[3] = {kKey.r, kKey.g, kKey.b}, q[3] = {to.r, to.g, to.b};
    uint8_t c[3];
    for (int i = 0; i < 3; ++i)
        c[i] = uint8_t(std::lround(k[i] + t * (q[i] - k[i])));
    return {c[0], c[1], c[2]};
}

struct chain_shape {
    std::vector<double> t = {0.2, 0.3, 0.4, 0.5, 0.6};  // along the line
    std::vector<uint32_t> blocks = {};                  // per member, 2 when not given
    int32_t spread_below = 6;
    int32_t window_below = 60;
    int32_t window_above = 20;
    bool person = true;
    rgb person_colour = kSkin;
    bool background_neighbour = true;
    rgb background = kKey;
};

struct chain {
    std::vector<krvBgRegion*> members;
    krvBgRegion* background;
    krvBgRegion* person;
};

// The key's region — the chain — the person; the window 60 below the key and 20 above.
chain Build(region_graph* graph, const chain_shape& s) {
    chain c;
    graph->Key(kKey, s.window_above, s.window_below, 4, s.spread_below);
    c.background = &graph->Add(s.background, 200, kBgLabelBackground);
    c.person = &graph->Add(s.person_colour, 30, kBgLabelForeground);
    for (size_t i = 0; i < s.t.size(); ++i)
        c.members.push_back(
            &graph->Add(OnLine(s.t[i], s.person_colour), i < s.blocks.size() ? s.blocks[i] : 2, 3, true));
    if (s.background_neighbour) region_graph::Link(*c.background, *c.members.front());
    for (size_t i = 1; i < c.members.size(); ++i)
        region_graph::Link(*c.members[i - 1], *c.members[i]);
    if (s.person) region_graph::Link(*c.members.back(), *c.person);
    return c;
}

TEST(bgx_offkey, a_blend_chain_is_marked) {
    auto x = NewExtraction();
    region_graph graph(x.get());
    const chain c = Build(&graph, {});
    ASSERT_EQ(x->KeyStats().hue, 193);
    ASSERT_EQ(x->KeyStats().chroma, 104);
    x->FindOffKeyClusters();
    for (const krvBgRegion* m : c.members)
        EXPECT_EQ(m->label, kBgLabelOffKey) << "member " << m->index;
    EXPECT_EQ(c.background->label, kBgLabelBackground);
    EXPECT_EQ(c.person->label, kBgLabelForeground);
    ASSERT_EQ(x->OffKeyOutcomes().size(), 1u);
    EXPECT_EQ(x->OffKeyOutcomes()[0].gate, krvCBackgroundExtraction::kOffKeyMarked);
    // The offsets of the decided regions were measured too.
    EXPECT_EQ(c.person->offR, kSkin.r - kKey.r);
    EXPECT_EQ(c.person->offWeight, c.person->offLength * 30);
}

TEST(bgx_offkey, copies_that_break_one_gate_stay_undecided) {
    struct gate_case {
        const char* name;
        chain_shape shape;
        gate want;
        int32_t detail;
    };
    const gate_case cases[] = {
        {"two regions", {.t = {0.3, 0.5}}, krvCBackgroundExtraction::kOffKeyTooSmall, 0},
        {"within the background's spread", {.spread_below = 50}, krvCBackgroundExtraction::kOffKeyWithin, 0},
        {"beyond the window from the start",
         {.window_below = 8},
         krvCBackgroundExtraction::kOffKeyOutside,
         0},
        {"no foreground at its end", {.person = false}, krvCBackgroundExtraction::kOffKeyNoColour, 0},
        // A blue foreground (hue 260) lies above the key's hue of 193, which is in 181..239.
        {"towards blue from a cyan-green key",
         {.window_above = 80, .person_colour = {40, 150, 200}},
         krvCBackgroundExtraction::kOffKeyCyanAbove,
         0},
        {"a single member near the key",
         {.t = {0.2, 0.45, 0.55, 0.6}},
         krvCBackgroundExtraction::kOffKeyRampFailed,
         2},
        {"too short a hue run", {.t = {0.2, 0.25, 0.3}}, krvCBackgroundExtraction::kOffKeyRampFailed, 5},
        {"blocks more than 20 per member",
         {.blocks = {21, 21, 21, 21, 21}},
         krvCBackgroundExtraction::kOffKeyRampFailed,
         9},
        {"too few blocks in the middle", {.blocks = {30}}, krvCBackgroundExtraction::kOffKeyRampFailed, 11},
    };
    for (const gate_case& k : cases) {
        SCOPED_TRACE(k.name);
        auto x = NewExtraction();
        region_graph graph(x.get());
        const chain c = Build(&graph, k.shape);
        x->FindOffKeyClusters();
        for (const krvBgRegion* m : c.members)
            EXPECT_EQ(m->label, kBgLabelUndecided) << "member " << m->index;
        ASSERT_EQ(x->OffKeyOutcomes().size(), 1u);
        EXPECT_EQ(x->OffKeyOutcomes()[0].gate, k.want);
        EXPECT_EQ(x->OffKeyOutcomes()[0].detail, k.detail);
    }
}

TEST(bgx_offkey, the_reference_is_the_background_neighbour_or_the_key) {
    const rgb wall = {46, 176, 76};
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "a background neighbour" : "none");
        auto x = NewExtraction();
        region_graph graph(x.get());
        Build(&graph, {.background_neighbour = linked, .background = wall});
        x->FindOffKeyClusters();
        const rgb want = linked ? wall : kKey;
        const uint8_t* ref = x->ClusterReferenceColour();
        EXPECT_EQ(ref[0], want.r);
        EXPECT_EQ(ref[1], want.g);
        EXPECT_EQ(ref[2], want.b);
        EXPECT_EQ(x->ClusterReferenceHue(), krv_bg_hue(want.r, want.g, want.b));
    }
}

// ---- the blend line on hand-made distance lists

// Members (40, 60, blue) at given hue distances, linked as a distance list.
struct line_member {
    int32_t blue;
    int32_t distance;
};

std::vector<krvBgRegion*> DistanceList(region_graph* graph, const std::vector<line_member>& members) {
    std::vector<krvBgRegion*> list;
    for (const line_member& m : members) {
        krvBgRegion& r = graph->Add({40, 60, uint8_t(m.blue)}, 2);
        r.sideCode = int16_t(m.distance);
        if (!list.empty()) {
            list.back()->distanceNext = &r;
            r.distancePrev = list.back();
        }
        list.push_back(&r);
    }
    return list;
}

TEST(bgx_offkey, the_blend_line_marks_from_16_to_239) {
    auto x = NewExtraction();
    region_graph graph(x.get());
    // From P = (40, 60, 0) to Q = (40, 60, 255) blue b lies at (65280 b + 32512) / 65025:
    // along 15, 16, 99, 239 and 240.
    const std::vector<krvBgRegion*> list =
        DistanceList(&graph, {{15, 2}, {16, 3}, {99, 10}, {238, 20}, {239, 21}});
    const uint8_t p[3] = {40, 60, 0}, q[3] = {40, 60, 255};
    EXPECT_TRUE(x->MarkBlendLine(list.front(), p, q));
    const int32_t want[5] = {3, 2, 2, 2, 3};
    for (size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(list[i]->label, want[i]) << "member " << i;
    // 28 off the line is too far: red moved by 28 (an offset square to the axis).
    x->Regions().clear();
    krvBgRegion& off = graph.Add({68, 60, 99}, 2);
    krvBgRegion& near = graph.Add({67, 60, 120}, 2);
    krvBgRegion& on = graph.Add({40, 60, 140}, 2);
    off.sideCode = 1, near.sideCode = 2, on.sideCode = 3;
    off.distanceNext = &near, near.distanceNext = &on;
    EXPECT_TRUE(x->MarkBlendLine(&off, p, q));
    EXPECT_EQ(off.label, kBgLabelUndecided);
    EXPECT_EQ(near.label, kBgLabelOffKey);
    EXPECT_EQ(on.label, kBgLabelOffKey);
}

TEST(bgx_offkey, the_blend_line_stands_on_its_correlation) {
    // Nine members from P = (40, 60, 50) towards blue; blue below 50 lies behind P (a
    // negative position). The weak orders correlate at r² of about 0.59 and 0.62: above
    // 550, not above 650.
    struct corr_case {
        const char* name;
        std::vector<line_member> members;
        bool stands;
    };
    const std::vector<int32_t> blues = {60, 80, 100, 120, 140, 160, 180, 200, 220};
    const auto make = [&blues](std::vector<int32_t> distances, int32_t behind) {
        std::vector<line_member> m;
        for (size_t i = 0; i < blues.size(); ++i)
            m.push_back({int32_t(i) < behind ? 30 + 10 * int32_t(i) : blues[i], distances[i]});
        return m;
    };
    const std::vector<int32_t> ordered = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<int32_t> shuffled = {1, 3, 6, 5, 4, 3, 9, 7, 8};
    const corr_case cases[] = {
        {"strong", make(ordered, 0), true},
        {"weak, none behind", make(shuffled, 0), true},
        {"weak, one behind", make(shuffled, 1), false},
        {"strong, one behind", make(ordered, 1), true},
        {"two of nine behind", make(ordered, 2), false},
        {"falling", make({9, 8, 7, 6, 5, 4, 3, 2, 1}, 0), false},
    };
    const uint8_t p[3] = {40, 60, 50}, q[3] = {40, 60, 255};
    for (const corr_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = NewExtraction();
        region_graph graph(x.get());
        const std::vector<krvBgRegion*> list = DistanceList(&graph, c.members);
        EXPECT_EQ(x->MarkBlendLine(list.front(), p, q), c.stands);
        int32_t marked = 0;
        for (const krvBgRegion* r : list)
            marked += r->label == kBgLabelOffKey;
        EXPECT_EQ(marked > 0, c.stands);
    }
}

TEST(bgx_offkey, correlation_permille) {
    struct corr_case {
        std::vector<int32_t> x, y;
        int32_t want;
    };
    const corr_case cases[] = {
        {{1, 2, 3, 4}, {2, 4, 6, 8}, 1000}, {{1, 2, 3, 4}, {8, 6, 4, 2}, int32_t(0x80000000u | 1000u)},
        {{1, 2, 3, 4}, {5, 5, 5, 5}, 0},  // no variance: the caller's value stands
        {{7, 7, 7}, {1, 2, 3}, 0},          {{1, 2, 3, 4, 5}, {2, 1, 4, 3, 5}, 640},
    };
    for (const corr_case& c : cases) {
        int32_t result = 0;
        krv_correlation_permille(c.x.data(), c.y.data(), int32_t(c.x.size()), &result);
        EXPECT_EQ(result, c.want);
    }
}

}  // namespace
}  // namespace ns_vpp
