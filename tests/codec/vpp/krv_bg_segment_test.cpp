// The background extraction's colour regions on drawn frames: flat regions grown by colour,
// textured ones by connection, components by the backdrop mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "codec/util/krv_memory.h"
#include "codec/vpp/bgx_frame.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {
namespace krv_bg_segment_test {

namespace rc = krv_vpp_rc;
using namespace bgx_test;

// The frame through the block statistics and SegmentRegions; the flat-region count.
int32_t Segment(krvCBackgroundExtraction* x, int32_t w, int32_t h, const drawing& draw) {
    Analyse(x, w, h, draw);
    // Stays −1 if the segmentation returns without storing a count, which no expected count
    // matches.
    int32_t flat = -1;
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_EQ(x->SegmentRegions(&flat), 0u);
    return flat;
}

// ---- flat regions

TEST(bgx_regions, a_uniform_picture_is_one_flat_region_without_edges) {
    auto x = NewExtraction();
    // 1280 × 720 pixels make 80 × 45 = 3600 blocks.
    EXPECT_EQ(Segment(x.get(), 1280, 720, [](int32_t, int32_t) { return rgb{40, 170, 70}; }), 1);
    ASSERT_EQ(x->Regions().size(), 1u);
    const krvBgRegion& r = *x->Regions()[0];
    EXPECT_EQ(r.blockCount, 3600u);
    EXPECT_EQ(r.label, kBgLabelUndecided);
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(x->LargestFlatRegion(), 0);
    EXPECT_EQ(r.meanR, 40);
    EXPECT_EQ(r.estG, 170);
    EXPECT_EQ(r.firstColumn, 0);
    EXPECT_EQ(r.lastColumn, 79);
    EXPECT_EQ(r.lastRow, 44);
    EXPECT_FALSE(r.thin);
    int32_t runs = 0;
    // The run lengths must add up to the block count; a block listed twice or left out would
    // change the sum.
    for (const uint32_t run : r.blockRuns)
        runs += krv_bg_run_length(run);
    EXPECT_EQ(runs, 3600) << "every block once";
    for (int32_t i = 0; i < 3600; ++i) {
        EXPECT_EQ(x->Blocks()[i].regionIndex, 0);
        EXPECT_EQ(x->Blocks()[i].edgeFlags, 0);
    }
}

TEST(bgx_regions, black_and_white_halves_meet_with_edges_on_the_white_side_only) {
    auto x = NewExtraction();
    EXPECT_EQ(Segment(x.get(), 1280, 720,
                      [](int32_t px, int32_t) {
                          // Pixel 640 is the first of block column 40, so the border falls between
                          // blocks and none of them mixes both colours.
                          return px < 640 ? rgb{0, 0, 0} : rgb{255, 255, 255};
                      }),
              2);
    ASSERT_EQ(x->Regions().size(), 2u);
    EXPECT_EQ(x->Regions()[0]->meanR, 0) << "black is seeded first";
    EXPECT_EQ(x->Regions()[1]->meanR, 255);
    EXPECT_EQ(x->Regions()[0]->blockCount, 1800u);
    EXPECT_EQ(x->LargestFlatRegion(), 0) << "the first of equal sizes";
    for (int32_t row = 0; row < 45; ++row)
        for (int32_t column = 0; column < 80; ++column) {
            SCOPED_TRACE(testing::Message() << column << "," << row);
            // Both blocks along the border carry a flag, each on the side that faces the other
            // colour: column 39 on its right, column 40 on its left.
            const uint8_t want = column == 40 ? kBgEdgeLeft : column == 39 ? kBgEdgeRight : 0;
            EXPECT_EQ(x->Block(column, row)->edgeFlags, want);
        }
}

TEST(bgx_regions, a_colour_step_of_8_splits_and_smaller_steps_join_until_16_from_the_seed) {
    struct gradient_case {
        int32_t step, width;
        int32_t columns_per_region;
    };
    // Two limits are at work, the step to the neighbour and the distance from the seed. Step 8
    // already splits neighbours. Step 7 joins 0, 7 and 14, but 21 is too far from the seed; step 5
    // still takes 15 and stops at 20. The widths keep the red channel within a byte: 24 · 7 = 168
    // and 39 · 6 = 234, while 39 · 7 would overflow.
    const gradient_case cases[] = {{10, 400, 1}, {8, 400, 1}, {7, 400, 3}, {6, 640, 3}, {5, 640, 4}};
    for (const gradient_case& c : cases) {
        SCOPED_TRACE(c.step);
        auto x = NewExtraction();
        const int32_t columns = c.width / 16;
        const int32_t flat = Segment(x.get(), c.width, 48, ByBlock([&c](int32_t bx, int32_t) {
                                         return rgb{uint8_t(bx * c.step), 50, 50};
                                     }));
        // Rounded up, since the last region may be short: 25 columns in threes make 9 regions.
        const int32_t regions = (columns + c.columns_per_region - 1) / c.columns_per_region;
        EXPECT_EQ(flat, regions);
        ASSERT_EQ(int32_t(x->Regions().size()), regions);
        for (int32_t bx = 0; bx < columns; ++bx)
            EXPECT_EQ(x->Block(bx, 2)->regionIndex, bx / c.columns_per_region) << "column " << bx;
        EXPECT_EQ(x->Regions()[0]->seedR, 0);
        // The new region takes its seed from the block that was refused, so for step 7 the second
        // seed is 21.
        EXPECT_EQ(x->Regions()[1]->seedR, c.step * c.columns_per_region);
    }
}

TEST(bgx_regions, a_single_flat_block_in_texture_is_a_thin_region_of_one) {
    auto x = NewExtraction();
    const int32_t flat = Segment(x.get(), 160, 96, [](int32_t px, int32_t py) {
        // The frame has 10 × 6 blocks; one stays flat and the other 59 get hashed noise.
        if (px / 16 == 4 && py / 16 == 2) return rgb{30, 200, 90};
        const uint32_t h = uint32_t(px * 2654435761u) ^ uint32_t(py * 40503u);
        return rgb{uint8_t(h >> 3), uint8_t(h >> 11), uint8_t(h >> 19)};
    });
    EXPECT_EQ(flat, 1);
    ASSERT_EQ(x->Regions().size(), 2u) << "the texture around it is one 8-connected region";
    const krvBgRegion& texture = *x->Regions()[0];
    EXPECT_EQ(texture.label, kBgLabelExcluded);
    EXPECT_EQ(texture.blockCount, 59u);
    // The region is found through its block, so the check does not depend on where it stands in
    // the list.
    const krvBgRegion& one = *x->Regions()[x->Block(4, 2)->regionIndex];
    EXPECT_EQ(one.blockCount, 1u);
    EXPECT_EQ(one.label, kBgLabelUndecided);
    EXPECT_TRUE(one.thin);
    EXPECT_EQ(one.hue, krv_bg_hue(30, 200, 90));
    EXPECT_EQ(x->LargestFlatRegion(), one.index);
    EXPECT_EQ(x->Block(4, 2)->edgeFlags, kBgEdgeLeft | kBgEdgeRight | kBgEdgeUp | kBgEdgeDown);
    // The four direct neighbours carry the flag facing the flat block and no other, since borders
    // between textured blocks of one region are not marked.
    EXPECT_EQ(x->Block(3, 2)->edgeFlags, kBgEdgeRight);
    EXPECT_EQ(x->Block(5, 2)->edgeFlags, kBgEdgeLeft);
    EXPECT_EQ(x->Block(4, 1)->edgeFlags, kBgEdgeDown);
    EXPECT_EQ(x->Block(4, 3)->edgeFlags, kBgEdgeUp);
    EXPECT_EQ(x->Block(3, 1)->edgeFlags, 0) << "diagonal blocks get no flag";
    EXPECT_EQ(x->TextureList().size(), 59u);
}

TEST(bgx_regions, thin_patches_by_their_shape) {
    // Each shape is drawn in its own colour on a grey wall of 12 × 8 blocks.
    struct shape_case {
        const char* name;
        std::vector<std::string> rows;  // '#' marks the shape's blocks
        bool thin;
    };
    // The size of the bounding box does not settle it. The cross fills 5 blocks of a 3 × 3 box and
    // is thin, while the full square is not; the stair has two blocks in every row and is still
    // thin.
    const shape_case cases[] = {
        {"three blocks", {"###"}, true},
        {"a row", {"#####"}, true},
        {"a column", {"#", "#", "#", "#", "#"}, true},
        {"two full rows", {"###", "###"}, false},
        {"two rows, sparse", {"####", "#..."}, true},
        {"two columns, sparse", {"##", "#.", "#.", "#."}, true},
        {"two full columns", {"##", "##", "##"}, false},
        {"a square", {"###", "###", "###"}, false},
        {"a cross", {".#.", "###", ".#."}, true},
        {"a diagonal stair", {"##...", ".##..", "..##.", "...##"}, true},
        {"a thick L", {"##..", "##..", "####", "####"}, false},
    };
    for (const shape_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = NewExtraction();
        // Places the pattern's top-left corner at block (3, 2). The largest shapes then end at
        // column 7 and row 6, so the wall surrounds them and stays one region. The column test
        // uses each row's own length.
        const auto inside = [&c](int32_t bx, int32_t by) {
            const int32_t r = by - 2, col = bx - 3;
            return r >= 0 && r < int32_t(c.rows.size()) && col >= 0 &&
                   col < int32_t(c.rows[size_t(r)].size()) && c.rows[size_t(r)][size_t(col)] == '#';
        };
        Segment(x.get(), 192, 128, ByBlock([&](int32_t bx, int32_t by) {
                    return inside(bx, by) ? rgb{200, 40, 40} : rgb{120, 120, 120};
                }));
        int32_t shape_region = -1;
        // Finds the region through the shape's first block. The break leaves just the inner loop;
        // the condition on shape_region ends the outer one.
        for (int32_t by = 0; by < 8 && shape_region < 0; ++by)
            for (int32_t bx = 0; bx < 12; ++bx)
                if (inside(bx, by)) {
                    shape_region = x->Block(bx, by)->regionIndex;
                    break;
                }
        ASSERT_GE(shape_region, 0);
        EXPECT_EQ(bool(x->Regions()[size_t(shape_region)]->thin), c.thin);
        // The wall is region 0, whatever the shape.
        EXPECT_FALSE(x->Regions()[0]->thin) << "the wall";
    }
}

TEST(bgx_regions, flat_regions_are_described_by_their_mean_colour) {
    struct describe_case {
        rgb colour;
        int32_t tolerance;
    };
    // The tolerance is the expected value outside the chroma range 23 to 54. The 0 in the third
    // row is a placeholder, as the formula below replaces it.
    const describe_case cases[] = {
        {{128, 128, 128}, 5},  // grey: hue 360, purity 0, chroma 0
        {{130, 120, 120}, 5},  // chroma 8
        {{160, 100, 100}, 0},  // chroma 49, inside 23..54: ((54 − chroma) >> 3) + 6
        {{255, 0, 0}, 5},      // chroma 208
    };
    for (const describe_case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << int(c.colour.r) << ' ' << int(c.colour.g) << ' ' << int(c.colour.b));
        auto x = NewExtraction();
        Segment(x.get(), 64, 64, [&c](int32_t, int32_t) { return c.colour; });
        const krvBgRegion& r = *x->Regions()[0];
        const int32_t hue = krv_bg_hue(c.colour.r, c.colour.g, c.colour.b);
        const int32_t chroma = krv_bg_chroma(x->Sqrt10(), c.colour.r, c.colour.g, c.colour.b);
        EXPECT_EQ(r.hue, hue);
        EXPECT_EQ(r.chroma, chroma);
        EXPECT_EQ(r.luma, krv_bg_region_luma(c.colour.r, c.colour.g, c.colour.b));
        // Hue 360 means no hue, so the purity is expected to be 0 without asking the purity
        // function.
        EXPECT_EQ(r.purity, hue == 360 ? 0 : krv_colour_purity(c.colour.r, c.colour.g, c.colour.b, hue));
        // Inside the range the tolerance shrinks as chroma grows: chroma 23 gives (31 >> 3) + 6 =
        // 9, chroma 49 gives (5 >> 3) + 6 = 6.
        EXPECT_EQ(r.hueTolerance, chroma >= 23 && chroma <= 54 ? ((54 - chroma) >> 3) + 6 : c.tolerance);
        const krv_bg_channels order = krv_bg_channel_order(c.colour.r, c.colour.g, c.colour.b);
        EXPECT_EQ(r.maxChannel, order.largest);
        EXPECT_EQ(r.minChannel, order.smallest);
        if (c.colour.r == c.colour.g) {
            EXPECT_EQ(r.hue, 360);
            EXPECT_EQ(r.purity, 0);
            EXPECT_EQ(r.chroma, 0);
        }
    }
}

TEST(bgx_regions, a_backdrop_mark_bounds_flat_growth_without_edges) {
    auto x = NewExtraction();
    Analyse(x.get(), 128, 64, [](int32_t, int32_t) { return rgb{60, 60, 200}; });
    // The marks are set by hand after the block statistics and before the segmentation that reads
    // them. They cover the right half, 16 blocks of the same colour as the rest.
    for (int32_t by = 0; by < 4; ++by)
        for (int32_t bx = 4; bx < 8; ++bx)
            x->Block(bx, by)->mostlyBackdrop = 1;
    int32_t flat = 0;
    ASSERT_EQ(x->SegmentRegions(&flat), 0u);
    EXPECT_EQ(flat, 2);
    EXPECT_EQ(x->Regions()[1]->mostlyBackdrop, 1);
    EXPECT_EQ(x->Regions()[0]->mostlyBackdrop, 0);
    // The two regions differ in their mark and not in colour, and a border without a colour
    // difference must not raise edge flags.
    for (int32_t i = 0; i < x->BlockCount(); ++i)
        EXPECT_EQ(x->Blocks()[i].edgeFlags, 0);

    // The components of the mark: one of each, the backdrop labelled 0.
    ASSERT_EQ(x->SegmentByMark(), 0u);
    ASSERT_EQ(x->MarkRegions().size(), 2u);
    EXPECT_EQ(x->MarkRegions()[0]->label, kBgLabelForeground);
    EXPECT_EQ(x->MarkRegions()[1]->label, kBgLabelBackground);
    EXPECT_EQ(x->MarkRegions()[1]->blockCount, 16u);
    EXPECT_EQ(x->MarkRegions()[1]->meanB, 200);
    // The components have an index field of their own in the block, so the colour regions'
    // regionIndex can stand beside it.
    EXPECT_EQ(x->Block(5, 3)->secondRegionIndex, 1u);
    EXPECT_EQ(x->Block(0, 0)->secondRegionIndex, 0u);
}

TEST(bgx_regions, mark_components_are_four_connected) {
    auto x = NewExtraction();
    Analyse(x.get(), 64, 64, [](int32_t, int32_t) { return rgb{1, 2, 3}; });
    // A checkerboard of marks: every block is a component of its own.
    for (int32_t i = 0; i < 16; ++i)
        x->Blocks()[i].mostlyBackdrop = (i % 4 + i / 4) % 2;
    ASSERT_EQ(x->SegmentByMark(), 0u);
    // With diagonal connection the checkerboard would collapse into 2 components, one for each
    // mark value.
    EXPECT_EQ(x->MarkRegions().size(), 16u);
}

// ---- textured regions

TEST(bgx_regions, texture_of_small_variation_is_judged_as_a_colour_region) {
    auto x = NewExtraction();
    // A 4 × 3 patch of blocks whose top-left pixels are 70 brighter: luma variation
    // |(−210 + 2) >> 2| = 52, no chroma variation.
    const auto patch = [](int32_t bx, int32_t by) { return bx >= 2 && bx < 6 && by >= 1 && by < 4; };
    const int32_t flat = Segment(x.get(), 128, 96, [&](int32_t px, int32_t py) {
        // One changed pixel per block is enough to make the block count as textured while its mean
        // colour hardly moves.
        const bool corner = patch(px / 16, py / 16) && px % 16 == 0 && py % 16 == 0;
        return corner ? rgb{110, 230, 130} : rgb{40, 160, 60};
    });
    // The patch is counted too, although it was grown as texture: with so little variation it is
    // labelled and described like a flat region.
    EXPECT_EQ(flat, 2) << "the wall and the patch";
    const krvBgRegion& r = *x->Regions()[x->Block(2, 1)->regionIndex];
    EXPECT_EQ(r.blockCount, 12u);
    EXPECT_EQ(r.lumaVariation, 52);
    EXPECT_EQ(r.chromaVariation, 0);
    EXPECT_EQ(r.label, kBgLabelUndecided);
    // Hue and chroma come from the region's mean, which the bright corners shift slightly, so they
    // are compared with the mean and not with the wall's colour.
    EXPECT_EQ(r.hue, krv_bg_hue(r.meanR, r.meanG, r.meanB));
    EXPECT_EQ(r.chroma, krv_bg_chroma(x->Sqrt10(), r.meanR, r.meanG, r.meanB));
    EXPECT_GT(r.hueTolerance, 0);
    EXPECT_FALSE(r.thin);
    EXPECT_TRUE(x->TextureList().empty()) << "no block varies strongly";
    EXPECT_NE(x->LargestFlatRegion(), r.index) << "only flat-grown regions count for the largest";

    // A strong variation keeps the region excluded.
    auto strong = NewExtraction();
    Segment(strong.get(), 128, 96, [&](int32_t px, int32_t py) {
        const bool corner = patch(px / 16, py / 16) && px % 16 == 0 && py % 16 == 0;
        // The white corner differs from the wall by 215, 95 and 195, so colour varies here as well
        // as brightness.
        return corner ? rgb{255, 255, 255} : rgb{40, 160, 60};
    });
    EXPECT_EQ(strong->Regions()[strong->Block(2, 1)->regionIndex]->label, kBgLabelExcluded);
}

TEST(bgx_regions, textured_blocks_join_diagonally_up_to_the_last_column) {
    auto x = NewExtraction();
    // Textured blocks: a run in row 1 ending at column 8 of 10, one block at (9, 2) below
    // and to the right of its end, one at (0, 4) alone.
    const std::set<std::pair<int32_t, int32_t>> textured = {{5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 2}, {0, 4}};
    Segment(x.get(), 160, 96, [&](int32_t px, int32_t py) {
        // The changed pixel is the block's last one, at the bottom right, so the texture has to be
        // noticed there as well as in the top-left corner.
        const bool marked = textured.count({px / 16, py / 16}) != 0 && px % 16 == 15 && py % 16 == 15;
        return marked ? rgb{255, 255, 255} : rgb{20, 20, 20};
    });
    const uint16_t run = x->Block(5, 1)->regionIndex;
    EXPECT_EQ(x->Block(9, 2)->regionIndex, run);
    // Four blocks of the run and the diagonal one at (9, 2). A search below the run that stopped
    // at its end column, 8, would miss that block.
    EXPECT_EQ(x->Regions()[run]->blockCount, 5u);
    EXPECT_EQ(x->Regions()[run]->label, kBgLabelExcluded);
    // Column 9 is the last of the frame, so the diagonal step must be allowed up to the frame's
    // edge.
    EXPECT_EQ(x->Regions()[run]->lastColumn, 9);
    EXPECT_NE(x->Block(0, 4)->regionIndex, run);
    EXPECT_EQ(x->Regions()[x->Block(0, 4)->regionIndex]->blockCount, 1u);
}

TEST(bgx_regions, record_allocation_failures_keep_what_was_made) {
    auto x = NewExtraction();
    // Red rises by 10 per block, which puts each of the 25 columns in a region of its own, so many
    // records are needed.
    Analyse(x.get(), 400, 48, ByBlock([](int32_t bx, int32_t) { return rgb{uint8_t(bx * 10), 50, 50}; }));
    // The third record fails, so the two made before it must still be listed afterwards.
    ns_util::krv_aligned_malloc_fail_nth(3);
    int32_t flat = -1;
    EXPECT_EQ(x->SegmentRegions(&flat), rc::bgx_no_region);
    ns_util::krv_aligned_malloc_fail_nth(0);
    EXPECT_EQ(x->Regions().size(), 2u);
    ASSERT_EQ(x->SegmentRegions(&flat), 0u) << "the next call starts over";
    EXPECT_EQ(flat, 25);

    // With 25 blocks per row, an odd number, alternating marks shift by one from row to row and
    // form a checkerboard. An even width would give vertical stripes and far fewer components.
    for (int32_t i = 0; i < x->BlockCount(); ++i)
        x->Blocks()[i].mostlyBackdrop = i % 2;
    // The fifth component record fails and four remain; the repeated call then builds all 25 · 3 =
    // 75, with nothing left over from the failed one.
    ns_util::krv_aligned_malloc_fail_nth(5);
    EXPECT_EQ(x->SegmentByMark(), rc::bgx_no_component);
    ns_util::krv_aligned_malloc_fail_nth(0);
    EXPECT_EQ(x->MarkRegions().size(), 4u);
    ASSERT_EQ(x->SegmentByMark(), 0u);
    EXPECT_EQ(x->MarkRegions().size(), 75u);
}

}  // namespace
}  // namespace ns_vpp
