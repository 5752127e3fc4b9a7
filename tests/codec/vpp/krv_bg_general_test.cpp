// The general backdrop model on drawn frames: thresholds, colour clusters and their blend
// lines, the floods that decide undecided regions, the shadow test, outlier pruning, the
// deviations and their running means, and finding the backdrop again in a new frame. The
// scenes are judged region by region against what was drawn.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "codec/util/krv_memory.h"
#include "codec/vpp/bgx_frame.h"
#include "codec/vpp/bgx_scenes.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {
namespace krv_bg_general_test {

namespace rc = krv_vpp_rc;
using namespace bgx_test;

// The frame through the block statistics, SegmentRegions and BuildRegionGraph, with the
// largest flat region as the backdrop region, as a picture learning starts.
void Prepare(krvCBackgroundExtraction* x, int32_t w, int32_t h, const drawing& draw) {
    // The steps depend on each other: segmentation works on the block statistics, the graph on the
    // regions, and the backdrop choice needs at least one flat region, hence the check on flat. A
    // failed ASSERT leaves only this function, so the calling test still goes on to its own
    // checks.
    Analyse(x, w, h, draw);
    int32_t flat = 0;
    ASSERT_EQ(x->SegmentRegions(&flat), 0u);
    ASSERT_GT(flat, 0);
    x->BuildRegionGraph();
    x->SetBackdropRegion(x->LargestFlatRegion());
}

// Makes a drawing that ignores the row, so every block of a 16-pixel column has one flat colour;
// pixel 256 is the first of block column 16. The function is copied into the drawing, but whatever
// a caller's lambda captures by reference must outlive the drawing's use.
drawing Columns(std::function<rgb(int32_t column)> colour) {
    return [colour](int32_t px, int32_t) { return colour(px / 16); };
}

// Goes from block coordinates to the region through the block's regionIndex, so tests can name a
// region by where it was drawn and need not know the order segmentation numbered it in. The
// reference is to the live record: labels read after learning are the learned ones.
krvBgRegion& RegionAt(krvCBackgroundExtraction* x, int32_t column, int32_t row) {
    return *x->Regions()[x->Block(column, row)->regionIndex];
}

// ---- scenes

TEST(bgx_general, scene_labels_agree_with_the_drawing) {
    // Each region is judged against the drawing only if its blocks lie wholly on one side. Regions
    // that straddle the outline, or that were excluded before learning, get no label check, and
    // the totals at the end make sure that enough blocks were judged anyway.
    struct scene_case {
        const char* name;
        bgx_scene::kind kind;
        int32_t width, height;
    };
    // The odd size leaves part blocks at both edges: 642 is 40 blocks and 2 pixels, 362 is 22
    // blocks and 10 pixels. This is why pixel coordinates are clamped both when drawing and when
    // judging.
    const scene_case cases[] = {
        {"person", bgx_scene::person, 1280, 720},
        {"person, odd size", bgx_scene::person, 642, 362},
        {"person with a shadow", bgx_scene::person_with_shadow, 1280, 720},
    };
    for (const scene_case& c : cases) {
        SCOPED_TRACE(c.name);
        const bgx_scene scene(c.kind, c.width, c.height);
        auto x = NewExtraction();
        // The pixels past the picture's own size repeat its edge, as the input stage pads.
        Prepare(x.get(), c.width, c.height, [&scene, &c](int32_t px, int32_t py) {
            // This clamp must match the one used for scene.Part below; otherwise the edge blocks
            // would be judged against pixels they were not drawn from.
            const scene_pixel p = scene.Colour(std::min(px, c.width - 1), std::min(py, c.height - 1));
            return rgb{p.r, p.g, p.b};
        });
        // Taken before LearnGeneralModel, which assigns labels of its own. The vector is indexed
        // like Regions(), so the check further down relies on learning to keep the regions in
        // their order.
        std::vector<int32_t> colour_region(x->Regions().size());
        for (size_t i = 0; i < x->Regions().size(); ++i)
            colour_region[i] = x->Regions()[i]->label != kBgLabelExcluded;
        ASSERT_EQ(x->LearnGeneralModel(), 0u);
        EXPECT_FALSE(x->Clusters().empty());

        // What each block is in the drawing: wall (or shadow), person, or both.
        const int32_t columns = x->BlockColumns(), rows = x->BlockRows();
        // Both flags start at 1 and a single contrary pixel clears them for the whole region. A
        // region with pixels of both kinds ends with 0 in both and is judged as neither.
        std::vector<int32_t> wall(x->Regions().size(), 1), person(x->Regions().size(), 1);
        int32_t wall_blocks = 0, person_blocks = 0, judged_wall = 0, judged_person = 0;
        std::vector<int32_t> in_shadow(x->Regions().size(), 0);
        std::vector<uint8_t> block_part(size_t(columns * rows));
        for (int32_t by = 0; by < rows; ++by)
            for (int32_t bx = 0; bx < columns; ++bx) {
                bool any_wall = false, any_person = false, any_shadow = false;
                for (int32_t y = by * 16; y < by * 16 + 16; ++y)
                    for (int32_t px = bx * 16; px < bx * 16 + 16; ++px) {
                        // Shadow pixels count as wall here, since a shadow lies on the backdrop
                        // and must be labelled background; any_shadow only records where the
                        // shadow flag may be expected.
                        const scene_part p = scene.Part(std::min(px, c.width - 1), std::min(y, c.height - 1));
                        any_person |= p == scene_part::person;
                        any_wall |= p != scene_part::person;
                        any_shadow |= p == scene_part::shadow;
                    }
                const uint16_t r = x->Block(bx, by)->regionIndex;
                if (any_person) wall[r] = 0;
                if (any_wall) person[r] = 0;
                in_shadow[r] |= any_shadow;
                // 1 is a block of wall or shadow only, 2 a block of person only, 0 a block crossed
                // by the outline. Zeros enter neither total below.
                block_part[size_t(by * columns + bx)] = uint8_t(any_wall && !any_person ? 1
                                                                : !any_wall             ? 2
                                                                                        : 0);
            }
        bool shadow_tested = false;
        for (size_t i = 0; i < x->Regions().size(); ++i) {
            const krvBgRegion& r = *x->Regions()[i];
            if (!colour_region[i]) continue;  // textured: never judged by its colour
            SCOPED_TRACE(testing::Message() << "region " << i << " (" << int(r.meanR) << ", " << int(r.meanG)
                                            << ", " << int(r.meanB) << "), " << r.blockCount << " blocks");
            if (wall[i]) {
                EXPECT_EQ(r.label, kBgLabelBackground);
                judged_wall += int32_t(r.blockCount);
            }
            if (person[i]) {
                EXPECT_EQ(r.label, kBgLabelForeground);
                judged_person += int32_t(r.blockCount);
            }
            // One flagged region that touches the shadow is enough. The soft parts of a shadow may
            // be labelled background without the flag, so the test does not ask for it on each
            // region.
            if (in_shadow[i] && r.shadow) shadow_tested = true;
        }
        for (const uint8_t p : block_part) {
            wall_blocks += p == 1;
            person_blocks += p == 2;
        }
        // Most of the picture was judged: the test is not vacuous.
        EXPECT_GT(judged_wall, wall_blocks * 8 / 10);
        // The totals count pure blocks even where their region was textured or mixed and so went
        // unjudged, which is why the bars are below 100%. With 500 person blocks, more than 300
        // must have been judged.
        EXPECT_GT(judged_person, person_blocks * 6 / 10);
        if (c.kind == bgx_scene::person_with_shadow) {
            EXPECT_TRUE(shadow_tested) << "the core is a shadow";
        }
        // The backdrop colour is the wall's, give or take its shading (and its shadow, which
        // is backdrop too).
        const uint8_t* colour = x->GeneralModel().colour;
        const int32_t near = c.kind == bgx_scene::person_with_shadow ? 12 : 6;
        EXPECT_NEAR(colour[0], bgx_scene::kWall.r, near);
        EXPECT_NEAR(colour[1], bgx_scene::kWall.g, near);
        EXPECT_NEAR(colour[2], bgx_scene::kWall.b, near);
    }
}

// With nothing but wall, learning must label each region background, form no cluster, and give the
// mean of the block means as the backdrop colour, whether the wall is one region or several.
TEST(bgx_general, one_region_gives_no_clusters_and_the_weighted_mean_of_all_regions) {
    for (const bool one_colour : {true, false}) {
        SCOPED_TRACE(one_colour ? "a wall of one colour" : "a shaded wall");
        const bgx_scene scene(bgx_scene::wall_only, 1280, 720);
        auto x = NewExtraction();
        // The shaded wall rises 2 a column of blocks: several regions, all within 16 of the
        // backdrop region.
        Prepare(x.get(), 1280, 720, [&](int32_t px, int32_t py) {
            const scene_pixel p = scene.Colour(px, py);
            // Integer division makes steps of four block columns: columns 0 to 3 add 0, columns 4
            // to 7 add 1, and the last four of the 80 columns add 19.
            const uint8_t shade = one_colour ? 0 : uint8_t((px / 16) / 4);
            return rgb{uint8_t(p.r + shade), uint8_t(p.g + shade), uint8_t(p.b + shade)};
        });
        EXPECT_EQ(x->Regions().size() == 1, one_colour);
        ASSERT_EQ(x->LearnGeneralModel(), 0u);
        EXPECT_TRUE(x->Clusters().empty());
        // The expected colour is summed from the blocks, not from the regions, so it checks the
        // weighting by block count independently. Adding n / 2 rounds to nearest; here n is 80 ×
        // 45 = 3600.
        int64_t sum[3] = {};
        for (int32_t i = 0; i < x->BlockCount(); ++i) {
            sum[0] += x->Blocks()[i].meanR;
            sum[1] += x->Blocks()[i].meanG;
            sum[2] += x->Blocks()[i].meanB;
        }
        const int64_t n = x->BlockCount();
        for (const auto& r : x->Regions())
            EXPECT_EQ(r->label, kBgLabelBackground);
        EXPECT_EQ(x->GeneralModel().count, uint32_t(n));
        EXPECT_EQ(x->GeneralModel().colour[0], (sum[0] + n / 2) / n);
        EXPECT_EQ(x->GeneralModel().colour[1], (sum[1] + n / 2) / n);
        EXPECT_EQ(x->GeneralModel().colour[2], (sum[2] + n / 2) / n);
        EXPECT_EQ(x->GeneralModel().updates, 1);
    }
}

// ---- thresholds

TEST(bgx_general, chroma_threshold_is_the_smaller_of_half_the_largest_distance_and_the_mean_clamped) {
    // A grey backdrop of 16 columns and foreground columns of red shifts: chroma distances
    // known from the colour measures.
    struct threshold_case {
        std::vector<int32_t> shifts;  // red added, one column each
        int32_t want;
    };
    // The third case also pins the rounding: 230 / 7 is 32.86 and must give 33. The mean is
    // weighted by blocks, so it does not matter whether the six equal columns form one region or
    // several. No shift may exceed 245, or 10 + shift would wrap in a uint8_t.
    const threshold_case cases[] = {
        {{30}, 20},                           // distance 18, half of it 9: the floor
        {{90}, 27},                           // half of 55, below the mean 55
        {{30, 30, 30, 30, 30, 30, 200}, 33},  // the mean (6 × 18 + 122) / 7, below 61
        {{240, 240}, 50},                     // half of 147: the ceiling
    };
    for (const threshold_case& c : cases) {
        auto x = NewExtraction();
        // Sixteen backdrop columns against at most seven others keep grey the largest flat region,
        // which Prepare takes as the backdrop.
        const int32_t columns = 16 + int32_t(c.shifts.size());
        Prepare(x.get(), columns * 16, 64, Columns([&](int32_t col) {
                    return col < 16 ? rgb{10, 10, 10} : rgb{uint8_t(10 + c.shifts[size_t(col - 16)]), 10, 10};
                }));
        x->GeneralThresholds();
        int32_t largest = 0;
        for (const int32_t shift : c.shifts)
            largest = std::max(largest, krv_bg_chroma_difference(shift, 0, 0));
        EXPECT_EQ(x->GeneralModel().largestChroma, largest);
        EXPECT_EQ(x->GeneralModel().chromaThreshold, c.want);
        EXPECT_EQ(x->GeneralModel().lumaCut, 80);
    }
}

// Only differences large enough to count enter the mean, each weighted by its blocks: (600 + 480 +
// 6) / 12 = 90, the 6 being half the divisor for rounding. Had the four blocks at 45 been counted,
// the mean would fall to about 79.
TEST(bgx_general, luma_threshold_is_the_block_weighted_mean_of_the_large_differences) {
    auto x = NewExtraction();
    // Backdrop grey 40; a 4-block column 60 brighter (luma difference 45: not counted), 8
    // blocks 100 brighter (75) and 4 blocks 160 brighter (120).
    Prepare(x.get(), 20 * 16, 64, Columns([](int32_t col) {
                const uint8_t v = col < 16 ? 40 : col == 16 ? 100 : col < 19 ? 140 : 200;
                return rgb{v, v, v};
            }));
    x->GeneralThresholds();
    EXPECT_EQ(RegionAt(x.get(), 16, 0).lumaDiff, 45);
    EXPECT_EQ(x->GeneralModel().lumaThreshold, (8 * 75 + 4 * 120 + 6) / 12);
    EXPECT_EQ(x->GeneralModel().largestLuma, 120);
    EXPECT_EQ(x->GeneralModel().chromaThreshold, 20) << "no chroma differences";
}

// ---- clusters

TEST(bgx_general, clusters_gather_close_colours_and_texture_samples) {
    auto x = NewExtraction();
    // Grey backdrop; two reds 6 apart (one cluster), a blue (another), and a column of
    // textured blocks whose centre samples are yellow.
    Prepare(x.get(), 24 * 16, 64, [](int32_t px, int32_t py) {
        // Columns 16 to 19 are the reds, 20 and 21 the blue. In column 22 a single yellow pixel at
        // (8, 8) of each block makes it textured and is also the centre sample; column 23 is plain
        // backdrop and must add no cluster.
        const int32_t col = px / 16;
        if (col < 16) return rgb{100, 100, 100};
        if (col < 18) return rgb{220, 40, 40};
        if (col < 20) return rgb{230, 40, 40};
        if (col < 22) return rgb{40, 40, 220};
        if (col == 22 && px % 16 == 8 && py % 16 == 8) return rgb{240, 240, 20};
        return rgb{100, 100, 100};
    });
    // The thresholds come before the collection, as in the helper below. PairClusters is not
    // called here, so the line distance still has its starting value, 0x40000000.
    x->GeneralThresholds();
    ASSERT_EQ(x->CollectColourClusters(), 0u);
    ASSERT_EQ(x->Clusters().size(), 3u);
    const krvBgColourCluster& red = *x->Clusters()[0];
    // Two red regions of 8 blocks each merge: the weight is 16 and the mean of 220 and 230 is 225.
    // The offsets are signed and taken from the backdrop grey, 225 - 100 = 125 and 40 - 100 = -60.
    EXPECT_EQ(red.weight, 16u);
    EXPECT_EQ(red.meanR, 225) << "two regions 10 apart";
    EXPECT_EQ(red.offR, 125);
    EXPECT_EQ(red.offG, -60);
    EXPECT_EQ(red.offSquared, 125 * 125 + 2 * 60 * 60);
    EXPECT_EQ(red.fromTexture, 0);
    EXPECT_EQ(x->Clusters()[1]->meanB, 220);
    const krvBgColourCluster& yellow = *x->Clusters()[2];
    EXPECT_EQ(yellow.weight, 4u) << "one sample of each of the 4 textured blocks";
    EXPECT_EQ(yellow.fromTexture, 1);
    EXPECT_EQ(yellow.meanR, 240);
    EXPECT_EQ(yellow.bestLineDistance, 0x40000000);

    // A record that cannot be made ends the collection.
    ns_util::krv_aligned_malloc_fail_nth(2);
    // The three clusters of the first run are gone by now, so the one that remains is the one made
    // before the failing allocation. The failure setting does not belong to x, so it goes back to
    // 0 straight after the call.
    EXPECT_EQ(x->CollectColourClusters(), rc::bgx_no_cluster);
    ns_util::krv_aligned_malloc_fail_nth(0);
    EXPECT_EQ(x->Clusters().size(), 1u);
}

// Clusters of the given colours on a backdrop of its own colour (16 columns).
std::unique_ptr<krvCBackgroundExtraction> Clustered(rgb backdrop, const std::vector<rgb>& colours) {
    // Each colour gets two columns, 8 blocks, in the order given: with two colours, columns 16 and
    // 17 show the first and 18 and 19 the second. Cluster i is therefore colours[i], provided the
    // colours are far enough apart not to merge; the size check guards that.
    auto x = NewExtraction();
    Prepare(x.get(), int32_t(16 + 2 * colours.size()) * 16, 64,
            Columns([&](int32_t col) { return col < 16 ? backdrop : colours[size_t(col - 16) / 2]; }));
    x->GeneralThresholds();
    EXPECT_EQ(x->CollectColourClusters(), 0u);
    EXPECT_EQ(x->Clusters().size(), colours.size());
    x->PairClusters();
    return x;
}

// The offsets from the backdrop are (60, -30, -30) and (120, -60, -60), exactly one direction, so
// the line distance is 0. Their dot product is 7200 + 3600 = 10800. Both orders are tried because
// the result must depend on distance from the backdrop and not on the order of collection.
TEST(bgx_general, the_nearer_of_two_clusters_on_one_line_is_on_the_blend_line) {
    const rgb backdrop{100, 100, 100}, near{160, 70, 70}, far{220, 40, 40};
    for (const bool near_first : {true, false}) {
        SCOPED_TRACE(near_first ? "near first" : "far first");
        auto x = Clustered(backdrop, near_first ? std::vector<rgb>{near, far} : std::vector<rgb>{far, near});
        const krvBgColourCluster& n = *x->Clusters()[near_first ? 0 : 1];
        const krvBgColourCluster& f = *x->Clusters()[near_first ? 1 : 0];
        EXPECT_EQ(n.onBlendLine, 1);
        // The partner is the index of the farther cluster, so it changes with the order of the
        // colours.
        EXPECT_EQ(n.partner, near_first ? 1 : 0);
        EXPECT_EQ(n.bestLineDistance, 0);
        EXPECT_EQ(n.dotProduct, 2 * (60 * 60 + 2 * 30 * 30));
        EXPECT_EQ(f.onBlendLine, 0);
        EXPECT_EQ(f.bestLineDistance, 0x40000000) << "the farther one pairs with nothing";
    }
    // Off the line, or on the other side of the backdrop, nothing pairs.
    auto off = Clustered(backdrop, {near, {220, 160, 40}});
    EXPECT_EQ(off->Clusters()[0]->onBlendLine, 0);
    // The second offset here is (120, 60, -60). Its dot product with the near one is 7200, so both
    // lie on the same side of the backdrop, but their directions differ too much for a blend.
    EXPECT_GT(off->Clusters()[0]->bestLineDistance, 18);
    // The offset (-60, 30, 30) is on the same straight line as the far one but points the other
    // way, with a dot product of -10800. Distance to the line alone would accept it; the direction
    // has to rule it out, and both distances stay at their starting value.
    auto opposite = Clustered(backdrop, {{40, 130, 130}, far});
    EXPECT_EQ(opposite->Clusters()[0]->bestLineDistance, 0x40000000);
    EXPECT_EQ(opposite->Clusters()[1]->bestLineDistance, 0x40000000);
}

TEST(bgx_general, full_range_offsets_are_far_from_each_others_lines) {
    // On black, yellow and cyan are 60° apart: the cross product's square is 2.9e9, past
    // 32 bits, and must not wrap onto the line.
    auto x = Clustered({0, 0, 0}, {{250, 250, 0}, {0, 250, 250}});
    for (const auto& c : x->Clusters()) {
        EXPECT_EQ(c->onBlendLine, 0);
        // The full cross product has components of size 62500; the expected value uses half of
        // each, 31250, so the squared figure is a quarter of the geometric one. The cast on the
        // first factor keeps the product, 2929687500, in 64 bits.
        EXPECT_EQ(c->crossSquared, 3 * int64_t(31250) * 31250);
        // The squared cross product over the squared offset length, 250² + 250² = 125000, rounded
        // by adding half the divisor: 23437.5 becomes 23438.
        EXPECT_EQ(c->bestLineDistance, (3 * int64_t(31250) * 31250 + 62500) / 125000);
    }
}

// ---- classification

TEST(bgx_general, an_undecided_region_half_way_to_a_foreground_is_a_blend_at_position_128) {
    auto x = NewExtraction();
    // Backdrop | half-way stripe | foreground stripe.
    const rgb b{20, 40, 60}, s{75, 100, 125}, f{130, 160, 190};
    // The stripe is the backdrop plus (55, 60, 65) and the foreground the backdrop plus (110, 120,
    // 130), so the stripe is the exact midpoint: half of 256 is 128, with distance 0 from the
    // line.
    Prepare(x.get(), 20 * 16, 96, Columns([&](int32_t col) { return col < 10 ? b : col < 15 ? s : f; }));
    ASSERT_EQ(x->LearnGeneralModel(), 0u);
    const krvBgRegion& blend = RegionAt(x.get(), 12, 0);
    EXPECT_EQ(blend.label, kBgLabelOffKey);
    EXPECT_EQ(blend.blendPosition, 128);
    EXPECT_EQ(blend.blendDistance, 0);
    EXPECT_EQ(blend.estR, 240) << "20 + 2 × 110";
    EXPECT_EQ(blend.estG, 255) << "40 + 2 × 120, clamped";
    EXPECT_EQ(blend.estB, 255);
    EXPECT_EQ(RegionAt(x.get(), 17, 0).label, kBgLabelForeground);
    EXPECT_EQ(RegionAt(x.get(), 0, 0).label, kBgLabelBackground);
    // Ten columns of 6 blocks. The unchanged colour in the next check shows the same from the
    // other side: had the stripe been averaged in, G would be above 40.
    EXPECT_EQ(x->GeneralModel().count, 60u) << "the blend is not backdrop";
    EXPECT_EQ(x->GeneralModel().colour[1], 40);
}

// A shadow that drives the smallest channel to 0, or a highlight that drives the largest to 255,
// distorts the hue, so a plain chroma comparison fails. The test estimates the shift from the
// other two channels and asks whether the remaining one was clipped.
TEST(bgx_general, shadow_and_highlight_tests_by_their_drops) {
    struct shadow_case {
        const char* name;
        uint8_t backdrop[3];
        rgb mean;
        int32_t luma_threshold;
        bool flag;
        rgb corrected;
        int32_t drop, luma;  // the mean drop, and the luma difference after a flag
    };
    // In the first case G and B drop by 60 and 55, rounded mean 58; R would be 40 - 58, clamped to
    // 0, so the flag is set. In the even case 100 - 58 leaves 42, nothing is clipped, and only the
    // corrected colour changes. For highlights R and G rise by 60 and 55, giving -57. A flagged
    // luma difference is held one below the threshold in size: 58 becomes 39 for 40, and -57
    // becomes -49 for 50.
    const shadow_case cases[] = {
        {"shadow", {40, 200, 60}, {5, 140, 5}, 70, true, {0, 140, 5}, 58, 58},
        {"shadow, low T_L", {40, 200, 60}, {5, 140, 5}, 40, true, {0, 140, 5}, 58, 39},
        {"highlight", {20, 120, 225}, {80, 175, 255}, 50, true, {80, 175, 255}, -57, -49},
        {"highlight, high T_L", {20, 120, 225}, {80, 175, 255}, 70, true, {80, 175, 255}, -57, -57},
        {"an even drop the smallest channel survives",
         {100, 200, 110},
         {90, 140, 55},
         70,
         false,
         {42, 140, 55},
         58,
         0},
        {"uneven drops", {40, 200, 60}, {5, 120, 5}, 70, false, {5, 120, 5}, 0, 0},
        {"too shallow", {40, 200, 60}, {10, 160, 20}, 70, false, {10, 160, 20}, 0, 0},
    };
    for (const shadow_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = NewExtraction();
        // The region is built by hand, without a frame, so its means and both differences must be
        // filled in before the call, along with the model's luma threshold.
        krvBgRegion region;
        region.meanR = c.mean.r;
        region.meanG = c.mean.g;
        region.meanB = c.mean.b;
        const uint8_t* b = c.backdrop;
        region.lumaDiff = krv_bg_luma_difference(c.mean.r - b[0], c.mean.g - b[1], c.mean.b - b[2]);
        region.chromaDiff = krv_bg_chroma_difference(c.mean.r - b[0], c.mean.g - b[1], c.mean.b - b[2]);
        // Saved first because a flagged region has both differences overwritten, the chroma one
        // with 110; an unflagged one must keep them.
        const int32_t before_luma = region.lumaDiff, before_chroma = region.chromaDiff;
        x->GeneralModel().lumaThreshold = c.luma_threshold;
        // The order is that of the backdrop's channels, not the region's. It tells the test which
        // channel may have been clipped at 0 and which at 255.
        const krv_bg_channels order = krv_bg_channel_order(b[0], b[1], b[2]);
        EXPECT_EQ(x->TestShadowHighlight(&region, b, order.smallest, order.largest, order.middle), c.drop);
        EXPECT_EQ(bool(region.shadow), c.flag);
        EXPECT_EQ(region.corrR, c.corrected.r);
        EXPECT_EQ(region.corrG, c.corrected.g);
        EXPECT_EQ(region.corrB, c.corrected.b);
        EXPECT_EQ(region.chromaDiff, c.flag ? 110 : before_chroma);
        EXPECT_EQ(region.lumaDiff, c.flag ? c.luma : before_luma);
    }
    // The example's gate: G largest and R smallest in both colours, squared chroma
    // difference 186 inside 31..1640, spread 160.
    EXPECT_EQ(krv_bg_chroma_difference(5 - 40, 140 - 200, 5 - 60), 186);
    // In the shaded colour R and B tie at 5, so the comparison also needs the tie to resolve to R,
    // the wall's smallest channel.
    const krv_bg_channels wall = krv_bg_channel_order(40, 200, 60), shade = krv_bg_channel_order(5, 140, 5);
    EXPECT_EQ(wall.largest, shade.largest);
    EXPECT_EQ(wall.smallest, shade.smallest);
}

// ---- outliers

TEST(bgx_general, pruning_cuts_sparse_far_bins_above_its_floors_and_keeps_the_backdrop) {
    // Columns of 4 blocks, every region labelled background by hand; grey 100 columns keep
    // the probed colours apart. The scan stops at the 10 columns of the second colour.
    struct probe {
        int32_t column;
        bool kept;
    };
    struct prune_case {
        const char* name;
        std::vector<std::pair<rgb, int32_t>> runs;  // colour and column count
        int32_t backdrop_column;
        uint8_t colour;  // grey the pruning starts from
        std::vector<probe> probes;
    };
    const rgb grey{100, 100, 100};
    // Grey differences show up in luma at three quarters of their size: 27, 29 and 40 above grey
    // 100 give 20, 22 and 30. The probes index columns after the runs are laid end to end, so
    // column 23 is the 129 column and 25 the 140 one.
    const prune_case cases[] = {
        // Luma 20 (40 blocks) stops the scan; 22 stays under the floor of 24, 30 goes.
        {"luma floor 24",
         {{grey, 12},
          {{127, 127, 127}, 10},
          {grey, 1},
          {{129, 129, 129}, 1},
          {grey, 1},
          {{140, 140, 140}, 1}},
         0,
         100,
         {{0, true}, {12, true}, {23, true}, {25, false}}},
        // Chroma 6 stops it; 10 stays under the floor of 10, 13 goes.
        {"chroma floor 10",
         {{grey, 12}, {{106, 97, 97}, 10}, {grey, 1}, {{110, 95, 95}, 1}, {grey, 1}, {{114, 93, 93}, 1}},
         0,
         100,
         {{0, true}, {12, true}, {23, true}, {25, false}}},
        // The backdrop region lies 30 from the colour with few blocks: its own difference is
        // the floor.
        {"the backdrop's own difference",
         {{{127, 127, 127}, 12}, {grey, 1}, {{60, 60, 60}, 2}},
         13,
         100,
         {{0, true}, {13, true}}},
    };
    for (const prune_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<rgb> columns;
        for (const auto& [colour, n] : c.runs)
            columns.insert(columns.end(), size_t(n), colour);
        auto x = NewExtraction();
        Prepare(x.get(), int32_t(columns.size()) * 16, 64,
                Columns([&](int32_t col) { return columns[size_t(col)]; }));
        // Replaces the choice made in Prepare, the largest flat region, because the last case
        // needs a small region as the backdrop.
        x->SetBackdropRegion(RegionAt(x.get(), c.backdrop_column, 0).index);
        krvBgGeneralModel& m = x->GeneralModel();
        // Count and sums are rebuilt to match the labels set by hand, so that removing a region
        // can be checked against them. The colour is set apart from the sums, which fixes the
        // point the differences are measured from whatever the mean of the runs is.
        m.count = 0;
        m.sum[0] = m.sum[1] = m.sum[2] = 0;
        for (const auto& r : x->Regions()) {
            r->label = kBgLabelBackground;
            m.count += r->blockCount;
            m.sum[0] += r->sumR, m.sum[1] += r->sumG, m.sum[2] += r->sumB;
        }
        m.colour[0] = m.colour[1] = m.colour[2] = c.colour;
        x->PruneOutliers();
        for (const probe& p : c.probes)
            EXPECT_EQ(RegionAt(x.get(), p.column, 0).label == kBgLabelBackground, p.kept)
                << "column " << p.column;
        // After pruning, the count and the colour must describe exactly the regions still labelled
        // background, so both are worked out again from the labels.
        uint32_t kept = 0;
        int64_t kept_sum = 0;
        for (const auto& r : x->Regions())
            if (r->label == kBgLabelBackground) kept += r->blockCount, kept_sum += r->sumR;
        EXPECT_EQ(m.count, kept);
        EXPECT_EQ(m.colour[0], (kept_sum + kept / 2) / kept) << "re-averaged";
    }
}

// ---- deviation and smoothing

TEST(bgx_general, deviation_spans_the_background_blocks) {
    auto x = NewExtraction();
    // Backdrop grey 100 with background columns 8 darker and 12 brighter, and a foreground.
    Prepare(x.get(), 20 * 16, 64, Columns([](int32_t col) {
                const uint8_t v = col < 12 ? 100 : col < 14 ? 92 : col < 16 ? 112 : 250;
                return rgb{v, v, uint8_t(col == 13 ? 100 : v)};
            }));
    ASSERT_EQ(x->LearnGeneralModel(), 0u);
    const krvBgGeneralModel& m = x->GeneralModel();
    // (4800 + 736 + 896 + 32) / 64 = 101, over the 64 background blocks only. The backdrop colour
    // is thus one above the wall's own 100, and the wall itself can count as a slight drop. The
    // foreground at 250 must not take part.
    ASSERT_EQ(m.colour[0], (12 * 100 * 4 + 8 * 92 + 8 * 112 + 32) / 64);
    const int32_t c = m.colour[0];
    const int32_t d_dark = krv_bg_luma_difference(92 - c, 92 - c, 92 - c);
    const int32_t d_blue = krv_bg_luma_difference(92 - c, 92 - c, 100 - c);
    const int32_t d_bright = krv_bg_luma_difference(112 - c, 112 - c, 112 - c);
    const int32_t d_wall = krv_bg_luma_difference(100 - c, 100 - c, 100 - c);
    EXPECT_EQ(m.upperDeviation, d_bright);
    EXPECT_EQ(m.lowerDeviation, std::min(d_dark, d_blue));
    const int32_t chroma = krv_bg_chroma_difference(92 - c, 92 - c, 100 - c);
    // The radius is kept squared, with a margin of 4 added to the root before squaring.
    // TemporalUpdate takes that margin off again.
    EXPECT_EQ(m.chromaRadius, (x->Sqrt10()[chroma] + 4) * (x->Sqrt10()[chroma] + 4));
    int32_t drop = 0, drops = 0, rise = 0, rises = 0;
    // Each luma difference is paired with its number of blocks, 64 together. A difference of
    // exactly 0 belongs to neither mean, so drops and rises need not add up to 64.
    for (const auto& [d, n] : {std::pair{d_dark, 4}, {d_blue, 4}, {d_bright, 8}, {d_wall, 48}}) {
        if (d < 0) drop += d * n, drops += n;
        if (d > 0) rise += d * n, rises += n;
    }
    // The drop is negative and division truncates towards zero, so it is rounded as a positive
    // size and then negated; rounding it directly would shift it towards zero.
    EXPECT_EQ(m.meanDrop, drops ? -((-drop + drops / 2) / drops) : 0);
    EXPECT_EQ(m.meanRise, rises ? (rise + rises / 2) / rises : 0);
}

// The smoothed deviations are running means over the updates, while the colour enters its tracker
// only on updates 1, 3, 5 and so on. The steps share one model, so each expected value builds on
// the updates before it.
TEST(bgx_general, temporal_update_averages_and_pushes_the_colour_on_odd_updates) {
    auto x = NewExtraction();
    ASSERT_EQ(x->EnsureSize(64, 64), 0u);
    krvBgGeneralModel& m = x->GeneralModel();
    ASSERT_EQ(x->ResetGeneralSmoothing(), 0u);
    m.colour[0] = 10, m.colour[1] = 20, m.colour[2] = 30;
    m.count = 7;
    m.sum[0] = 70, m.sum[1] = 140, m.sum[2] = 210;
    m.lowerDeviation = -20, m.upperDeviation = 12, m.chromaRadius = 14 * 14;
    x->TemporalUpdate();
    EXPECT_EQ(m.smoothedLower, -20);
    EXPECT_EQ(m.smoothedUpper, 12);
    // The root of the radius less its margin: 14 - 4 = 10. The second update adds 10 - 4 = 6,
    // hence the 16 in its mean.
    EXPECT_EQ(m.smoothedChroma, 10);
    for (int32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(x->ColourTracker(k).pushes, 1);
        EXPECT_EQ(m.tracked[k], m.colour[k]);
    }
    EXPECT_EQ(m.luma, (10 + 20 + 30 + 1) / 3);
    EXPECT_EQ(m.totalCount, 7);

    m.colour[0] = 50;
    m.lowerDeviation = -11, m.upperDeviation = 20, m.chromaRadius = 10 * 10;
    x->TemporalUpdate();
    // -20 and -11 sum to -31, and the mean of -15.5 is rounded away from zero to -16.
    EXPECT_EQ(m.smoothedLower, -((1 + 31) / 2));
    EXPECT_EQ(m.smoothedUpper, (32 + 1) / 2);
    EXPECT_EQ(m.smoothedChroma, (16 + 1) / 2);
    EXPECT_EQ(x->ColourTracker(0).pushes, 1) << "the second update does not push";
    EXPECT_EQ(m.tracked[0], 10);
    x->TemporalUpdate();
    EXPECT_EQ(x->ColourTracker(0).pushes, 2);
    // The mean of the two pushed colours, 10 and 50. The 50 was already in the model at the second
    // update but was not pushed then.
    EXPECT_EQ(m.tracked[0], 30);

    // Past 0x3FFFFFFF the count and the sums halve.
    m.updates = 9;
    // Adding 100 takes this sum past the limit, and totalSum[1] passes it too with its 140.
    // Everything is still halved just once: updates goes from 9 to 10 and then to 5. Halving the
    // count with the sums keeps the means as they were.
    m.sumUpper = 0x3FFFFFF0;
    m.upperDeviation = 100;
    m.totalSum[1] = 0x3FFFFFFF;
    // Worked out before the update changes the sums. The lower sum is -53 here, and dividing by 2
    // gives -26, so a shift, which would give -27, is not equivalent.
    const int32_t lower = m.sumLower + m.lowerDeviation, total = m.totalCount + 7;
    x->TemporalUpdate();
    EXPECT_EQ(m.updates, 5);
    EXPECT_EQ(m.sumUpper, (0x3FFFFFF0 + 100) / 2);
    EXPECT_EQ(m.sumLower, lower / 2);
    EXPECT_EQ(m.totalCount, total / 2);
    EXPECT_EQ(m.totalSum[1], (0x3FFFFFFF + 140) / 2);
    // Whether to push is decided after the halving: 10 would be even, but the 5 it becomes is odd.
    EXPECT_EQ(x->ColourTracker(0).pushes, 3) << "5 is odd";
}

// ---- the backdrop of a new frame

TEST(bgx_general, backdrop_region_by_stable_then_tracked_then_reference_colour) {
    const rgb a{120, 60, 60}, b{60, 120, 60}, c{60, 60, 120};
    struct find_case {
        const char* name;
        int32_t c_columns;  // of 20, at the right; b takes 9 before them
        rgb stable, tracked, reference;
        char want;  // 'a', 'b', 'c' or 0 for none
    };
    // The picture has 45 block rows, so one column of c is 45 blocks, not more than the rows, and
    // is refused even on an exact match; two columns make 90 and are accepted. In the second case
    // the stable colour is 6 off a in each channel, close but beaten by the exact tracked match.
    const find_case cases[] = {
        {"equal means: the stable colour", 1, a, b, c, 'a'},
        {"a strictly nearer tracked colour", 1, {126, 66, 66}, b, c, 'b'},
        {"reference as near as tracked", 1, {0, 0, 0}, b, c, 'b'},
        {"no more blocks than block rows", 1, c, c, c, 0},
        {"one more column", 2, c, c, c, 'c'},
        {"nothing matches", 1, {0, 0, 0}, {255, 255, 255}, {0, 0, 0}, 0},
    };
    for (const find_case& k : cases) {
        SCOPED_TRACE(k.name);
        auto x = NewExtraction();
        Prepare(x.get(), 320, 720, Columns([&](int32_t col) {
                    return col < 10 ? a : col < 20 - k.c_columns ? b : c;
                }));
        krvBgGeneralModel& m = x->GeneralModel();
        // No model was learned, so the tolerances of the search are set by hand.
        m.smoothedChroma = 10, m.smoothedLower = -10, m.smoothedUpper = 10;
        const auto set = [](uint8_t* to, rgb v) { to[0] = v.r, to[1] = v.g, to[2] = v.b; };
        set(m.stable, k.stable);
        set(m.tracked, k.tracked);
        set(m.reference, k.reference);
        // The wanted region is looked up by a column it covers, as its index depends on the
        // segmentation. Column 19 is c in both layouts.
        const uint16_t want = k.want == 'a'   ? RegionAt(x.get(), 0, 0).index
                              : k.want == 'b' ? RegionAt(x.get(), 10, 0).index
                              : k.want == 'c' ? RegionAt(x.get(), 19, 0).index
                                              : kBgNoRegion;
        EXPECT_EQ(x->FindBackdropRegion(), want);
    }
    // Regions of 4 blocks or fewer are not looked at.
    auto x = NewExtraction();
    // The corner of 32 × 32 pixels is 4 blocks of c, and the three remembered colours are set to c
    // exactly, so only the size of the region can turn it down.
    Prepare(x.get(), 320, 720, [&](int32_t px, int32_t py) { return px < 32 && py < 32 ? c : a; });
    krvBgGeneralModel& m = x->GeneralModel();
    m.smoothedChroma = 10, m.smoothedLower = -10, m.smoothedUpper = 10;
    m.stable[0] = m.tracked[0] = m.reference[0] = 60;
    m.stable[1] = m.tracked[1] = m.reference[1] = 60;
    m.stable[2] = m.tracked[2] = m.reference[2] = 120;
    EXPECT_EQ(x->FindBackdropRegion(), kBgNoRegion);
}

}  // namespace
}  // namespace ns_vpp
