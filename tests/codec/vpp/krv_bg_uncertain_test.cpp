// Uncertain candidates of a solid backdrop on region graphs: the first sorting by chroma, the
// groups and their neighbour kinds, the group rules with the decision each writes, the split
// of the uncertain band, and the group records.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "codec/util/krv_memory.h"
#include "codec/vpp/bgx_region_graph.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {
namespace krv_bg_uncertain_test {

using namespace bgx_test;
namespace rc = krv_vpp_rc;

// A region of the given chroma (the colour's other measures kept), purity and luma.
krvBgRegion& Region(region_graph* g, int32_t chroma, uint32_t blocks = 6, bool thin = false,
                    int32_t purity = 300, int32_t luma = 120) {
    // The chroma is written over the one derived from the colour, so a test can place a region on
    // either side of a bound without finding a colour for it. The hue still comes from the colour
    // and is the same for all regions made here.
    krvBgRegion& r = g->Add({100, 160, 110}, blocks, kBgLabelUndecided, thin);
    r.chroma = int16_t(chroma), r.purity = int16_t(purity), r.luma = int16_t(luma);
    return r;
}

// Key chroma `chroma` and purity 600 (purity classes below 200 and above 400); the
// per-band bounds from a foreground region of chroma `o` and a background one of `u`.
void Bounds(region_graph* g, krvCBackgroundExtraction* x, int32_t chroma, int32_t o, int32_t u) {
    // The two bounding regions join the graph with their labels already decided, and the key
    // statistics point at them. They are not put among the candidates; they just supply o and u
    // for band 1.
    krvBgKeyStats& k = x->KeyStats();
    k.chroma = chroma, k.purity = 600, k.darkSpan = 50, k.brightBound = 200;
    krvBgRegion& fg = Region(g, o);
    fg.label = kBgLabelForeground;
    krvBgRegion& bg = Region(g, u);
    bg.label = kBgLabelBackground;
    k.mostSaturatedForeground[1] = &fg;
    k.leastSaturated[1] = &bg;
}

TEST(bgx_uncertain, chroma_h_is_background_and_the_ceiling_foreground) {
    auto x = NewExtraction();
    region_graph g(x.get());
    // The bounds are tried from both sides: 60 and 30 are decided at once, while 59 and 31 fall
    // between them and stay uncertain.
    Bounds(&g, x.get(), 60, 30, 50);  // H 60, L 20, fgCeil 30
    krvBgRegion& at_h = Region(&g, 60);
    krvBgRegion& below_h = Region(&g, 59, 6, true);
    krvBgRegion& at_ceiling = Region(&g, 30);
    krvBgRegion& above_ceiling = Region(&g, 31, 6, true);
    krvBgRegion* first = region_graph::Candidates({&at_h, &below_h, &at_ceiling, &above_ceiling});
    ASSERT_EQ(x->ResolveUncertainRegions(first, 4), 0u);
    EXPECT_EQ(at_h.label, kBgLabelBackground);
    EXPECT_EQ(at_ceiling.label, kBgLabelForeground);
    // The uncertain list is in ascending chroma, not in candidate order: 59 was passed before 31,
    // yet 31 comes first.
    const std::vector<krvBgRegion*>& uncertain = x->UncertainRegions();
    ASSERT_EQ(uncertain.size(), 2u);
    EXPECT_EQ(uncertain[0], &above_ceiling);
    EXPECT_EQ(uncertain[1], &below_h);
    EXPECT_EQ(at_h.chromaClass, 0);
    // The class and the label come from different tests. Chroma 30 lies in the middle tier between
    // 20 and 40, hence class 3, undecided, while the ceiling of 30 makes the label foreground.
    EXPECT_EQ(at_ceiling.chromaClass, 3);
    EXPECT_EQ(above_ceiling.grouped, 0u);  // cleared at the end
    EXPECT_EQ(above_ceiling.queued, 0);
}

TEST(bgx_uncertain, without_a_middle_tier_every_candidate_takes_its_chroma_class) {
    auto x = NewExtraction();
    region_graph g(x.get());
    // A key chroma of 60 puts the middle tier between 20 and 40. The candidates 12, 50, 70 and 4
    // all miss it, so no groups are needed and each label can be taken from the class.
    Bounds(&g, x.get(), 60, 5, 50);               // L 20, high tier above 40
    krvBgRegion& low = Region(&g, 12, 6, true);   // uncertain, low tier
    krvBgRegion& high = Region(&g, 50, 6, true);  // uncertain, high tier
    krvBgRegion& vivid = Region(&g, 70);          // background
    krvBgRegion& grey = Region(&g, 4);            // foreground
    krvBgRegion* first = region_graph::Candidates({&low, &high, &vivid, &grey});
    ns_util::krv_aligned_malloc_fail_nth(1);  // a group record would fail
    // EXPECT and not ASSERT, because a return from here would leave the allocation failure armed
    // for later tests.
    EXPECT_EQ(x->ResolveUncertainRegions(first, 4), 0u);
    ns_util::krv_aligned_malloc_fail_nth(0);
    for (const krvBgRegion* r : {&low, &high, &vivid, &grey}) {
        EXPECT_EQ(r->label, r->chromaClass) << "chroma " << r->chroma;
        // The band split marks the regions it handles with inBand, so 0 shows that it did not run
        // either.
        EXPECT_EQ(r->inBand, 0u);
    }
    EXPECT_EQ(low.label, kBgLabelForeground);
    EXPECT_EQ(high.label, kBgLabelBackground);
}

TEST(bgx_uncertain, a_failed_group_record_is_reported) {
    auto x = NewExtraction();
    region_graph g(x.get());
    Bounds(&g, x.get(), 60, 10, 50);
    // Chroma 30 and 33 lie in the middle tier between 20 and 40, which forces a group to be built
    // and its record to be allocated.
    krvBgRegion& middle = Region(&g, 30, 6, true);
    krvBgRegion& other = Region(&g, 33, 6, true);
    krvBgRegion* first = region_graph::Candidates({&middle, &other});
    // Armed after the regions and their chain are made, so that the first allocation to fail is
    // one made by the resolving itself.
    ns_util::krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(x->ResolveUncertainRegions(first, 2), rc::bgx_no_group);
    ns_util::krv_aligned_malloc_fail_nth(0);
    EXPECT_EQ(rc::bgx_no_group, 0xE198FFEEu);
    // The grouped mark has to be cleared on the failing path too, or a later pass would meet a
    // stale one.
    EXPECT_EQ(middle.grouped, 0u);
}

TEST(bgx_uncertain, neighbour_kinds_of_a_member) {
    struct kind_case {
        const char* name;
        int32_t label;
        int32_t luma, chroma, hue;  // of the neighbour; the member has 120, 30, its own hue
        bool uncertain;
        // One bit per sort of neighbour: 0x01 close background, 0x02 close foreground, 0x20 close
        // undecided, 0x40, 0x80 and 0x08 the far ones in the same order, and 0x10 for off-key and
        // excluded regions, here even at equal luma and chroma. An uncertain neighbour sets no
        // bit: it joins the group or stays out.
        uint8_t kinds;
        size_t members;
    };
    // Close: luma within 50 ((200 − 50 + 2) / 3), chroma within 20 ((60 + 1) / 3).
    const kind_case cases[] = {
        {"close background", 0, 130, 35, 0, false, 0x01, 1},
        {"far background (luma)", 0, 175, 35, 0, false, 0x40, 1},
        {"far background (chroma)", 0, 120, 55, 0, false, 0x40, 1},
        {"close foreground", 1, 100, 25, 10, false, 0x02, 1},
        {"foreground 16 degrees off", 1, 100, 25, 16, false, 0x80, 1},
        {"far foreground", 1, 60, 25, 0, false, 0x80, 1},
        {"close undecided", 3, 110, 30, 15, false, 0x20, 1},
        {"undecided off in hue", 3, 110, 30, 20, false, 0x08, 1},
        {"far undecided", 3, 20, 30, 0, false, 0x08, 1},
        {"off-key member", 2, 120, 30, 0, false, 0x10, 1},
        {"excluded", 4, 120, 30, 0, false, 0x10, 1},
        {"close uncertain joins", 3, 125, 32, 0, true, 0x00, 2},
        {"far uncertain", 3, 30, 32, 0, true, 0x00, 1},
    };
    // Against the member's luma 120 and chroma 30, a luma of 175 is 55 off and a chroma of 55 is
    // 25 off, so each alone makes a neighbour far. For foreground and undecided neighbours the hue
    // counts as well: 15 degrees is still close and 16 is not.
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = NewExtraction();
        region_graph g(x.get());
        Bounds(&g, x.get(), 60, 10, 50);
        krvBgRegion& m = Region(&g, 30);
        krvBgRegion& n = Region(&g, c.chroma, 6, false, 300, c.luma);
        n.label = c.label;
        n.hue = int16_t(m.hue + c.hue);
        region_graph::Link(m, n);
        std::vector<krvBgRegion*>& uncertain = x->UncertainRegions();
        // The grouping is called directly, so the list and the two marks that the first sorting
        // would leave behind are set by hand. A neighbour without them is treated by its label and
        // cannot join.
        uncertain = {&m};
        m.grouped = m.queued = 1;
        if (c.uncertain) {
            uncertain.push_back(&n);
            n.grouped = n.queued = 1;
        }
        krvBgRegion* first = region_graph::Candidates(c.uncertain ? std::vector{&m, &n} : std::vector{&m});
        // The chain runs through chromaNext, so with two candidates the last is the one after the
        // first, and with one it is the first itself.
        krvBgRegion* last = c.uncertain ? first->chromaNext : first;
        krvBgGroupLists lists;
        ASSERT_EQ(x->BuildUncertainGroups(&lists, &first, &last), 0u);
        EXPECT_EQ(m.neighbourKinds, c.kinds);
        krvBgRegionGroup* group = nullptr;
        for (int k = 0; k < 4; ++k)
            if (lists.first[k] != nullptr && group == nullptr) {
                group = lists.first[k];
                // The list index is the two low bits of the group's kinds, close background and
                // close foreground. A group with just far neighbours, such as 0x40, therefore
                // lands in list 0.
                EXPECT_EQ(k, group->neighbourKinds & 3);
            }
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->members.size(), c.members);
        // A neighbour is recorded in the group when it is close; a far background sets its bit but
        // adds no entry.
        EXPECT_EQ(group->bgNeighbours.size(), c.kinds == 0x01 ? 1u : 0u);
        EXPECT_EQ(group->fgNeighbours.size(), c.kinds == 0x02 ? 1u : 0u);
        EXPECT_EQ(n.grouped, 0u);  // the marks are cleared
        // The lists own the group records, so they are released for each case.
        krv_bg_free_groups(&lists);
    }
}

// A group of the given members (chroma, thin, kinds), with its mean chroma and kinds.
struct member_spec {
    int32_t chroma;
    bool thin = false;
    uint8_t kinds = 0;
};

struct group_fixture {
    // Declared before the graph, which is built from this pointer; members are initialised in
    // order of declaration and destroyed in reverse, so the extraction outlives the graph.
    std::unique_ptr<krvCBackgroundExtraction> x = NewExtraction();
    region_graph g{x.get()};
    krvBgRegionGroup group;
    std::vector<krvBgRegion*> members;

    group_fixture(std::vector<member_spec> specs, uint8_t group_kinds, int32_t key_chroma = 100) {
        x->KeyStats().chroma = key_chroma;
        int64_t chroma_blocks = 0;
        for (const member_spec& s : specs) {
            krvBgRegion& r = Region(&g, s.chroma, 3, s.thin);
            r.neighbourKinds = s.kinds;
            // Both calls are needed: PushMember counts the blocks and adds to the member vector,
            // while the insertion links the region into the chain ordered by chroma.
            group.PushMember(&r);
            krv_bg_insert_member(&group, &r);
            chroma_blocks += int64_t(s.chroma) * 3;
            members.push_back(&r);
        }
        group.neighbourKinds = group_kinds;
        // The mean is weighted by blocks and rounded to nearest. Chroma 35 and 40 at 3 blocks each
        // give (225 + 3) / 6 = 38. At least one member is required, or the division is by zero.
        group.meanChroma = int32_t((chroma_blocks + group.memberBlocks / 2) / group.memberBlocks);
        bool all_thin = true;
        for (const member_spec& s : specs)
            all_thin = all_thin && s.thin;
        // Small needs every member thin and at most 8 blocks in all. At 3 blocks a member, two
        // thin ones make 6 and qualify, while three make 9 and do not.
        group.small = all_thin && group.memberBlocks <= 8;
    }
    // The labels follow the order of the specs, not that of the chain, so the expected lists can
    // be read beside the members.
    std::vector<int32_t> Labels() const {
        std::vector<int32_t> l;
        for (const krvBgRegion* r : members)
            l.push_back(r->label);
        return l;
    }
};

TEST(bgx_uncertain, group_rules) {
    using labels = std::vector<int32_t>;
    enum rule { background, foreground, general };
    struct rule_case {
        const char* name;
        std::vector<member_spec> members;
        uint8_t kinds;
        rule which;
        int32_t mode;
        labels want;
        // The value -1 does not mean an untouched group: it is expected both where the bounds
        // settle all members at once and where a small group is left as it was.
        int32_t decision;
    };
    // o = 30, u = 60 throughout, key chroma 100.
    const rule_case cases[] = {
        {"all at or below o: foreground", {{20}, {25}, {30}}, 0, background, 3, {1, 1, 1}, -1},
        {"above (o + 2u + 1) / 3, all at or above u: background",
         {{60}, {65}, {70}},
         0,
         foreground,
         3,
         {0, 0, 0},
         -1},
        {"a largest gap of 4 does not split", {{32}, {36}, {40}}, 0x02, background, 3, {3, 3, 0}, 6},
        {"a gap of 5 splits, the member below made foreground",
         {{32}, {37}, {42}},
         0x02,
         background,
         3,
         {1, 3, 0},
         6},
        {"without close kinds: background from the bound",
         {{32}, {36}, {40}},
         0,
         background,
         3,
         {3, 3, 0},
         2},
        {"a small group close to the foreground is left alone",
         {{40, true}, {50, true}},
         0x02,
         background,
         3,
         {3, 3},
         -1},
        {"a thin member is passed over, the walk goes on",
         {{50}, {55, true, 0x02}, {58}},
         0x02,
         background,
         3,
         {0, 3, 0},
         4},
        {"a thin member close to the backdrop is passed over upward",
         {{35, true, 0x01}, {40}},
         0,
         foreground,
         3,
         {3, 1},
         3},
        {"the general rule on a grey group", {{20}, {22}, {24}}, 0, general, 3, {1, 1, 1}, 3},
        {"the general rule on a vivid group", {{55}, {58}, {62}}, 0, general, 3, {0, 0, 0}, 2},
    };
    // In the case with the gap of 5 both gaps are equal, and the split falls at the lower one: 32
    // alone becomes foreground while 37 stays undecided. The background rule walks from the
    // highest chroma down and the foreground rule from the lowest up; a thin member that is close
    // to the opposite side keeps label 3 without ending the walk.
    for (const rule_case& c : cases) {
        SCOPED_TRACE(c.name);
        group_fixture f(c.members, c.kinds);
        switch (c.which) {
            case background:
                f.x->GroupRuleBackground(&f.group, 30, 60, c.mode);
                break;
            case foreground:
                f.x->GroupRuleForeground(&f.group, 30, 60, c.mode);
                break;
            case general:
                f.x->GroupRuleGeneral(&f.group, 30, 60, c.mode);
                break;
        }
        EXPECT_EQ(f.Labels(), c.want);
        EXPECT_EQ(f.group.decision, c.decision);
    }
}

TEST(bgx_uncertain, decide_groups_by_list) {
    // A group close to the backdrop only, and one close to the foreground only.
    auto x = NewExtraction();
    region_graph g(x.get());
    Bounds(&g, x.get(), 100, 30, 60);
    // Allocated singly and not as locals, because the lists take the records over and free them at
    // the end.
    krvBgRegionGroup* near_bg = new (std::nothrow) krvBgRegionGroup();
    krvBgRegionGroup* near_fg = new (std::nothrow) krvBgRegionGroup();
    krvBgRegion& a = Region(&g, 48);
    krvBgRegion& b = Region(&g, 20);
    krvBgRegion& c = Region(&g, 25);
    for (auto [group, r] : {std::pair{near_bg, &a}, std::pair{near_fg, &b}, std::pair{near_fg, &c}}) {
        group->PushMember(r);
        krv_bg_insert_member(group, r);
    }
    // Kinds and mean are set by hand since no grouping ran. The mean of 20 and 25 at equal blocks
    // is 22.5, rounded up to 23.
    near_bg->neighbourKinds = 0x01, near_bg->meanChroma = 48;
    near_fg->neighbourKinds = 0x02, near_fg->meanChroma = 23;
    krvBgGroupLists lists;
    // The list numbers repeat the low two bits of the kinds, 1 for close background and 2 for
    // close foreground, as the grouping would file them.
    krv_bg_insert_group(&lists, 1, near_bg);
    krv_bg_insert_group(&lists, 2, near_fg);
    x->DecideGroups(&lists, 3);
    // Chroma 48 is below the background bound of 60; it is the closeness to the backdrop alone
    // that makes this region background.
    EXPECT_EQ(a.label, kBgLabelBackground);
    EXPECT_EQ(near_bg->decision, 0);
    EXPECT_EQ(b.label, kBgLabelForeground);
    EXPECT_EQ(c.label, kBgLabelForeground);
    EXPECT_EQ(near_fg->decision, 1);
    // Mind the names: chromaHigh takes the foreground bound of 30 and chromaLow the background
    // bound of 60, so the high one is the smaller here.
    EXPECT_EQ(near_bg->chromaHigh, 30);
    EXPECT_EQ(near_bg->chromaLow, 60);
    // Of the two new foreground regions the one with the higher chroma is kept, 25 over 20. The
    // background has a single new region to choose from.
    EXPECT_EQ(x->ForegroundBest(), &c);
    EXPECT_EQ(x->BackgroundBest(), &a);
    krv_bg_free_groups(&lists);
}

TEST(bgx_uncertain, a_band_of_width_15_is_not_split) {
    // F 20 (c = F), members 22, 24, 33, 34: G 36 splits at the gap below 33, G 35 does not.
    for (const int32_t g_bound : {35, 36}) {
        SCOPED_TRACE(g_bound);
        auto x = NewExtraction();
        region_graph g(x.get());
        x->KeyStats().chroma = 60;
        std::vector<krvBgRegion*>& band = x->UncertainRegions();
        band.clear();
        // The split is called directly, so the members are put in by ascending chroma, as the
        // first sorting leaves them. The gaps between them are 2, 9 and 1.
        for (const int32_t chroma : {22, 24, 33, 34})
            band.push_back(&Region(&g, chroma));
        x->SplitUncertainBand(20, g_bound);
        std::vector<int32_t> labels;
        for (const krvBgRegion* r : band)
            labels.push_back(r->label);
        // The width is G - F: 35 - 20 = 15 leaves the band undecided, 36 - 20 = 16 splits it at
        // the widest gap, between 24 and 33. What lies below becomes foreground, and 33 and above
        // background.
        const std::vector<int32_t> want =
            g_bound == 35 ? std::vector<int32_t>{3, 3, 3, 3} : std::vector<int32_t>{1, 1, 0, 0};
        EXPECT_EQ(labels, want);
        // The mark is set in both runs, so it says that a region was in the band and not that it
        // was decided.
        for (const krvBgRegion* r : band)
            EXPECT_EQ(r->inBand, 1u);
    }
}

TEST(bgx_uncertain, group_records) {
    auto x = NewExtraction();
    region_graph g(x.get());
    krvBgRegionGroup group;
    // Each push adds the region's blocks to the count of its own sort and to both totals, so 5, 3
    // and 7 give 15 twice.
    group.PushBgNeighbour(&Region(&g, 10, 5));
    group.PushFgNeighbour(&Region(&g, 10, 3));
    group.PushMember(&Region(&g, 10, 7));
    EXPECT_EQ(group.bgNeighbourBlocks, 5u);
    EXPECT_EQ(group.fgNeighbourBlocks, 3u);
    EXPECT_EQ(group.memberBlocks, 7u);
    EXPECT_EQ(group.allBlocks, 15u);
    EXPECT_EQ(group.blockTotal, 15u);

    // Members by chroma, then luma, a later equal one after the earlier.
    krvBgRegion& p = Region(&g, 30, 1, false, 300, 50);
    krvBgRegion& q = Region(&g, 20, 1, false, 300, 10);
    krvBgRegion& r = Region(&g, 30, 1, false, 300, 40);
    krvBgRegion& s = Region(&g, 30, 1, false, 300, 50);
    krvBgRegionGroup members;
    // Inserted as p, q, r, s: q leads with chroma 20, r comes before p by luma 40 against 50, and
    // s, equal to p in both, goes after it.
    for (krvBgRegion* m : {&p, &q, &r, &s})
        krv_bg_insert_member(&members, m);
    std::vector<krvBgRegion*> order;
    // The link is stored in the region itself, so a region can stand in one such chain at a time.
    for (krvBgRegion* m = members.memberFirst; m != nullptr; m = m->chromaNext)
        order.push_back(m);
    EXPECT_EQ(order, (std::vector<krvBgRegion*>{&q, &r, &p, &s}));
    EXPECT_EQ(members.memberLast, &s);

    // Groups by member blocks descending, a later equal one after the earlier.
    krvBgGroupLists lists;
    std::vector<krvBgRegionGroup*> made;
    for (const uint32_t blocks : {5u, 9u, 5u, 12u}) {
        krvBgRegionGroup* gr = new (std::nothrow) krvBgRegionGroup();
        // The block count is the sorting key and has to be set before the insertion, which places
        // the record at once.
        gr->memberBlocks = blocks;
        krv_bg_insert_group(&lists, 2, gr);
        made.push_back(gr);
    }
    std::vector<krvBgRegionGroup*> listed;
    for (krvBgRegionGroup* gr = lists.first[2]; gr != nullptr; gr = gr->next)
        listed.push_back(gr);
    // The block counts read 12, 9, 5, 5, with the first group of 5 ahead of the one inserted
    // later.
    EXPECT_EQ(listed, (std::vector<krvBgRegionGroup*>{made[3], made[1], made[0], made[2]}));
    EXPECT_EQ(lists.last[2], made[2]);
    // Freeing also clears the heads of the lists. The pointers in made and listed dangle from here
    // on and must not be followed.
    krv_bg_free_groups(&lists);
    EXPECT_EQ(lists.first[2], nullptr);
}

}  // namespace
}  // namespace ns_vpp
