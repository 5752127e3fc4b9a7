// The background extraction's mask stage on drawn frames: which blocks are filled from
// their regions and which keyed, the recheck of uniform neighbours, the boundary marking,
// the alpha curve, the slices against one pass (also when the pool refuses them), and the
// mask handed out in the caller's mask picture with the camera picture kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codec/util/no_descriptors.h"
#include "codec/vpp/bgx_mask_rig.h"
#include "codec/vpp/bgx_scenes.h"
#include "codec/vpp/krv_bgx_kernels.h"

namespace ns_vpp {
namespace krv_bg_mask_test {

using namespace bgx_test;

constexpr rgb kWall = {60, 150, 200};
constexpr rgb kRed = {200, 40, 50};
constexpr rgb kKey = {40, 200, 60};  // a green screen

// A foreground rectangle of whole blocks on the wall: columns c0..c1, rows r0..r1.
drawing Rectangle(int32_t c0, int32_t c1, int32_t r0, int32_t r1) {
    return ByBlock(
        [=](int32_t c, int32_t r) { return c >= c0 && c <= c1 && r >= r0 && r <= r1 ? kRed : kWall; });
}

labeler All(int32_t label) {
    return [label](const krvBgRegion&) { return label; };
}

uint8_t MaskAt(const krvCBackgroundExtraction& x, int32_t column, int32_t row, int32_t dx, int32_t dy) {
    return x.Mask()[int64_t(row * 16 + dy) * x.MaskStride() + column * 16 + dx];
}

bool MaskAreaIs(const krvCBackgroundExtraction& x, int32_t column, int32_t row, uint8_t value) {
    for (int32_t dy = 0; dy < 16; ++dy)
        for (int32_t dx = 0; dx < 16; ++dx)
            if (MaskAt(x, column, row, dx, dy) != value) return false;
    return true;
}

TEST(bgx_mask, decided_blocks_are_filled_and_only_region_edges_are_keyed) {
    mask_rig rig(192, 144);  // 12 × 9 blocks
    rig.x->ChooseSlices(192, 144);
    rig.x->SetRecheck(false);
    rig.General(kWall, 6, -10, 10);
    const drawing rect = Rectangle(3, 8, 2, 6);

    // The rectangle is foreground: a block is keyed where its region meets its left or upper
    // neighbour's, every other block is filled.
    ASSERT_EQ(rig.Frame(rect, ByDistance(kWall)), 0u);
    const auto inside = [](int32_t c, int32_t r) { return c >= 3 && c <= 8 && r >= 2 && r <= 6; };
    for (int32_t r = 0; r < 9; ++r)
        for (int32_t c = 0; c < 12; ++c) {
            SCOPED_TRACE(testing::Message() << "block " << c << "," << r);
            const bool edge = inside(c, r) != inside(std::max(c - 1, 0), r) ||
                              inside(c, r) != inside(c, std::max(r - 1, 0));
            EXPECT_EQ(rig.x->Block(c, r)->uniform, edge ? 0 : 1);
        }
    // Two blocks in, the rectangle stays foreground through the boundary marking.
    EXPECT_EQ(rig.x->Block(5, 4)->composedClass, kBgClassForeground);
    EXPECT_TRUE(MaskAreaIs(*rig.x, 5, 4, 255));
    EXPECT_TRUE(MaskAreaIs(*rig.x, 0, 0, 0));
    EXPECT_FALSE(rig.x->KeyedList().empty());

    // All of it background now: nothing is keyed, and the block that was foreground gets its
    // mask area cleared although it is not listed.
    ASSERT_EQ(rig.Frame(rect, All(kBgLabelBackground)), 0u);
    EXPECT_TRUE(rig.x->KeyedList().empty());
    const std::vector<uint8_t> mask = rig.MaskBytes();
    EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](uint8_t v) { return v == 0; }));
    for (int32_t i = 0; i < rig.x->BlockCount(); ++i)
        ASSERT_EQ(rig.x->Blocks()[i].composedClass, kBgClassBackdrop) << "block " << i;

    // And all foreground: the mask is filled with 255, block by block.
    ASSERT_EQ(rig.Frame(rect, All(kBgLabelForeground)), 0u);
    EXPECT_TRUE(rig.x->KeyedList().empty());
    const std::vector<uint8_t> full = rig.MaskBytes();
    EXPECT_TRUE(std::all_of(full.begin(), full.end(), [](uint8_t v) { return v == 255; }));
}

TEST(bgx_mask, boundary_marking_makes_every_block_beside_another_class_mixed) {
    struct marking_case {
        const char* name;
        std::vector<const char*> rows;  // classes before, by block: '0', '1', '2'
        std::vector<const char*> want;  // classes after
    };
    const marking_case cases[] = {
        {"one foreground block in a backdrop field",
         {"00000", "00000", "00100", "00000", "00000"},
         {"00000", "00200", "02220", "00200", "00000"}},
        {"a vertical border", {"00111", "00111", "00111"}, {"02211", "02211", "02211"}},
        {"a mixed block spreads to its four sides", {"11111", "11211", "11111"}, {"11211", "12221", "11211"}},
        {"one class everywhere", {"1111", "1111"}, {"1111", "1111"}},
        {"a corner of the grid", {"100", "000"}, {"220", "200"}},
    };
    for (const marking_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = NewExtraction();
        const int32_t columns = int32_t(std::strlen(c.rows[0])), rows = int32_t(c.rows.size());
        ASSERT_EQ(x->EnsureSize(columns * 16, rows * 16), 0u);
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t k = 0; k < columns; ++k)
                x->Block(k, r)->blockClass = uint8_t(c.rows[size_t(r)][k] - '0');
        x->MarkBoundaries();
        for (int32_t r = 0; r < rows; ++r) {
            std::string got;
            for (int32_t k = 0; k < columns; ++k)
                got += char('0' + x->Block(k, r)->blockClass);
            EXPECT_EQ(got, c.want[size_t(r)]) << "row " << r;
        }
    }
}

TEST(bgx_mask, recheck_keys_a_uniform_block_that_a_keyed_neighbour_edge_calls_foreground) {
    // Block (5, 3) is red on its left half and wall on its right; the region below it is
    // undecided, so it is keyed, and its left column is foreground. Its left neighbour (4, 3)
    // is a uniform backdrop block.
    const drawing draw = [](int32_t x, int32_t y) {
        const int32_t c = x / 16, r = y / 16;
        if (c == 5 && r == 3 && x % 16 < 8) return kRed;
        return kWall;
    };
    for (const bool recheck : {true, false}) {
        SCOPED_TRACE(recheck ? "recheck on" : "recheck off");
        mask_rig rig(160, 96);
        rig.x->ChooseSlices(160, 96);
        rig.x->SetRecheck(recheck);
        rig.General(kWall, 6, -10, 10);
        ASSERT_EQ(rig.Frame(draw, All(kBgLabelBackground)), 0u);
        const krvBgBlock* keyed = rig.x->Block(5, 3);
        const krvBgBlock* left = rig.x->Block(4, 3);
        ASSERT_EQ(rig.x->Regions()[keyed->regionIndex]->label, kBgLabelExcluded) << "textured: never decided";
        EXPECT_EQ(keyed->uniform, 0);
        EXPECT_EQ(rig.x->Block(6, 3)->uniform, 0) << "its right neighbour: the region to its left differs";
        EXPECT_EQ(left->uniform, recheck ? 0 : 1);
        EXPECT_EQ(left->regionClass, recheck ? kBgClassMixed : kBgClassBackdrop);
    }
}

TEST(bgx_mask, the_alpha_curve_shapes_every_listed_block_after_the_up_sampling) {
    const uint8_t* curve = krvCBackgroundExtraction::AlphaCurve();
    EXPECT_EQ(curve[0], 0);
    EXPECT_EQ(curve[64], 32);
    EXPECT_EQ(curve[128], 128);
    EXPECT_EQ(curve[192], 224);
    EXPECT_EQ(curve[255], 255);
    for (int i = 1; i < 256; ++i)
        ASSERT_LE(curve[i - 1], curve[i]) << "rising at " << i;

    // A soft-edged disc: its rim is keyed and every listed block's mask area is the curve of
    // the up-sampled refined samples.
    mask_rig rig(256, 192);
    rig.x->ChooseSlices(256, 192);
    rig.x->SetTemporal(false);
    rig.General(kWall, 6, -10, 10);
    const drawing disc = [](int32_t x, int32_t y) {
        const double d = std::hypot(x - 128.0, y - 96.0), t = std::clamp((d - 40.0) / 24.0, 0.0, 1.0);
        const auto mix = [t](uint8_t a, uint8_t b) { return uint8_t(a + (b - a) * t + 0.5); };
        return rgb{mix(kRed.r, kWall.r), mix(kRed.g, kWall.g), mix(kRed.b, kWall.b)};
    };
    ASSERT_EQ(rig.Frame(disc, ByDistance(kWall, 20)), 0u);
    // The refined samples of the frame just composed: the ring has moved on by one.
    const int32_t slot = (rig.x->RingIndex() + 4) % 5;
    const uint8_t* refined = rig.x->RingPlane(slot, 3);
    ASSERT_FALSE(rig.x->KeyedList().empty());
    int32_t between = 0;
    for (const krvBgBlock* b : rig.x->KeyedList()) {
        uint8_t up[256];
        krv_bg_upsample4(up, 16, refined + b->quarterOffset, rig.x->QuarterStride());
        for (int32_t i = 0; i < 256; ++i) {
            const uint8_t got = b->maskBlock[(i / 16) * rig.x->MaskStride() + i % 16];
            ASSERT_EQ(got, curve[up[i]]) << "block " << b->column << "," << b->row << " pixel " << i;
            between += up[i] > 0 && up[i] < 255;
        }
    }
    EXPECT_GT(between, 100) << "the rim is soft";
}

// ---- whole frames

// Every block of the frame is wall, person or both, and how far (in blocks) the nearest block
// of the other kind lies.
struct block_parts {
    std::vector<int32_t> kind;  // 0 wall, 1 person, 2 both
    int32_t columns;
    int32_t Distance(int32_t column, int32_t row) const {
        const int32_t rows = int32_t(kind.size()) / columns, own = kind[size_t(row * columns + column)];
        int32_t best = 1 << 20;
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < columns; ++c)
                if (kind[size_t(r * columns + c)] != own)
                    best = std::min(best, std::max(std::abs(c - column), std::abs(r - row)));
        return best;
    }
};

block_parts PartsOf(const bgx_scene& scene, int32_t w, int32_t h) {
    block_parts p{{}, (w + 15) / 16};
    for (int32_t by = 0; by < (h + 15) / 16; ++by)
        for (int32_t bx = 0; bx < p.columns; ++bx) {
            bool wall = false, person = false;
            for (int32_t y = by * 16; y < std::min(by * 16 + 16, h); ++y)
                for (int32_t x = bx * 16; x < std::min(bx * 16 + 16, w); ++x)
                    (scene.Part(x, y) == scene_part::person ? person : wall) = true;
            p.kind.push_back(wall && person ? 2 : person ? 1 : 0);
        }
    return p;
}

TEST(bgx_mask, a_person_labelled_by_the_general_model_is_kept_and_the_wall_replaced) {
    const bgx_scene scene(bgx_scene::person, 640, 368);
    mask_rig rig(640, 368);
    rig.x->ChooseSlices(640, 368);
    auto& x = *rig.x;
    ASSERT_EQ(x.EnsureSize(640, 368), 0u);
    ASSERT_EQ(x.EnsureHelpers(), 0u);
    DrawI420(&rig.camera, Render(640, 368, [&scene](int32_t px, int32_t py) {
        const scene_pixel p = scene.Colour(px, py);
        return rgb{p.r, p.g, p.b};
    }));
    krvPicture* converted = nullptr;
    krvPicture* second = nullptr;
    ASSERT_EQ(x.ConvertInput(&converted, &second, &rig.camera.record, &rig.out.record), 0u);
    ASSERT_EQ(x.ComputeBlockStats(), 0u);
    int32_t flat = 0;
    ASSERT_EQ(x.SegmentRegions(&flat), 0u);
    x.BuildRegionGraph();
    x.SetBackdropRegion(x.LargestFlatRegion());
    ASSERT_EQ(x.LearnGeneralModel(), 0u);
    ASSERT_EQ(x.ComposeFrame(), 0u);

    const block_parts parts = PartsOf(scene, 640, 368);
    int32_t walls = 0, people = 0;
    for (int32_t row = 0; row < x.BlockRows(); ++row)
        for (int32_t column = 0; column < x.BlockColumns(); ++column) {
            const int32_t kind = parts.kind[size_t(row * parts.columns + column)];
            if (kind == 2 || parts.Distance(column, row) < 2) continue;
            SCOPED_TRACE(testing::Message()
                         << (kind ? "person" : "wall") << " block " << column << "," << row);
            EXPECT_TRUE(MaskAreaIs(x, column, row, kind ? 255 : 0));
            for (int32_t y = row * 16; y < row * 16 + 16; ++y)
                for (int32_t c = column * 16; c < column * 16 + 16; ++c)
                    ASSERT_EQ(rig.out.at(0, c, y),
                              kind ? rig.camera.at(0, c, y) : x.Replacement().plane[0][y * 640 + c]);
            (kind ? people : walls) += 1;
        }
    EXPECT_GT(walls, 300);
    EXPECT_GT(people, 40);
    EXPECT_FALSE(x.KeyedList().empty()) << "the person's outline is keyed";
}

TEST(bgx_mask, a_solid_backdrop_keys_by_its_key_and_carries_spill_only_where_it_can) {
    // The key offset record of a green key: the key less its luma level, the rounded length
    // plus one, and its luma and chroma strengths.
    mask_rig rig(320, 192);
    rig.x->ChooseSlices(320, 192);
    rig.Solid(kKey);
    const drawing person =
        ByBlock([](int32_t c, int32_t r) { return c >= 6 && c < 14 && r >= 3 && r < 12 ? kRed : kKey; });
    ASSERT_EQ(rig.Frame(person, ByDistance(kKey)), 0u);
    const int32_t want[7] = {-60, 100, -40, 124, 18, -22, -35};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(rig.x->KeyOffset()[i], want[i]) << "entry " << i;

    const krvCBackgroundExtraction& x = *rig.x;
    const int32_t qs = x.QuarterStride();
    const auto spill = [&](int32_t column, int32_t row) { return x.Block(column, row)->spillAlpha[qs + 1]; };
    EXPECT_EQ(spill(1, 1), 0) << "the backdrop";
    EXPECT_EQ(x.Block(9, 7)->guidedApplied, 0);
    EXPECT_EQ(spill(9, 7), 255) << "the person's inside, no guided coefficients";
    bool guided = false;
    for (const krvBgBlock* b : x.KeyedList())
        guided |= b->guidedApplied != 0;
    EXPECT_TRUE(guided) << "the keyed outline took the whole-frame coefficients";
    // Far from the person the output is the replacement, inside it the camera.
    EXPECT_EQ(rig.out.at(0, 20, 20), x.Replacement().plane[0][20 * 320 + 20]);
    EXPECT_EQ(rig.out.at(0, 150, 110), rig.camera.at(0, 150, 110));
    EXPECT_TRUE(MaskAreaIs(x, 9, 7, 255));
    EXPECT_TRUE(MaskAreaIs(x, 1, 1, 0));
}

// ---- slices

TEST(bgx_mask, four_slices_give_the_mask_output_and_lists_of_one_pass) {
    for (const bool solid : {false, true}) {
        SCOPED_TRACE(solid ? "solid backdrop" : "general backdrop");
        processors eight(8);
        mask_rig sliced(672, 384), single(672, 384);  // just above one slice's size
        sliced.x->ChooseSlices(672, 384);
        single.x->ChooseSlices(640, 360);
        ASSERT_EQ(sliced.x->SliceCount(), 4);
        ASSERT_FALSE(single.x->ThreadingEnabled());
        for (mask_rig* rig : {&sliced, &single}) {
            if (solid)
                rig->Solid(kSceneWall);
            else
                rig->General(kSceneWall, 8, -12, 12);
        }
        bool temporal_sliced = false;
        // The temporal step's jobs run from frame 32 on; the solid path adds no job of its own.
        const int32_t frames = solid ? 3 : 34;
        for (int32_t frame = 0; frame < frames; ++frame) {
            SCOPED_TRACE(testing::Message() << "frame " << frame);
            const rgb_frame& draw = NoisyPerson(672, 384, frame);
            ASSERT_EQ(sliced.Frame(draw, ByDistance(kSceneWall)), 0u);
            ASSERT_EQ(single.Frame(draw, ByDistance(kSceneWall)), 0u);
            ASSERT_EQ(sliced.Listed(), single.Listed());
            ASSERT_TRUE(sliced.MaskBytes() == single.MaskBytes());
            ASSERT_TRUE(sliced.out.data == single.out.data);
            if (frame >= 32) temporal_sliced |= sliced.x->KeyedList().size() > 64;
        }
        EXPECT_TRUE(solid || temporal_sliced) << "the temporal step ran as sliced jobs";
        EXPECT_FALSE(sliced.x->KeyedList().empty());
    }
}

TEST(bgx_mask, a_refused_sliced_run_is_done_in_one_pass) {
    processors eight(8);
    // The same steps with descriptors first, so that the sanitizers' runtimes have met them.
    {
        ns_util::krvCThreadMgrWrapper lender;
        krv_result error = 0;
        ASSERT_NE(lender.CreateThreadMgr(4, &error), nullptr);
        mask_rig warm(1280, 720);
        ASSERT_EQ(warm.x->SetParam(0x70001, &lender), 0u);
        warm.x->ChooseSlices(1280, 720);
        warm.General(kSceneWall, 8, -12, 12);
        ASSERT_EQ(warm.Frame(NoisyPerson(1280, 720, 0), ByDistance(kSceneWall)), 0u);
    }
    ns_util::krvCThreadMgrWrapper lender;  // a pool that has started no worker yet
    krv_result error = 0;
    ASSERT_NE(lender.CreateThreadMgr(4, &error), nullptr);
    mask_rig refused(1280, 720), single(1280, 720);
    ASSERT_EQ(refused.x->SetParam(0x70001, &lender), 0u);
    refused.x->ChooseSlices(1280, 720);
    single.x->ChooseSlices(640, 360);
    refused.General(kSceneWall, 8, -12, 12);
    single.General(kSceneWall, 8, -12, 12);
    const rgb_frame& draw = NoisyPerson(1280, 720, 0);
    // The block statistics, which are not this stage's, go first with descriptors.
    ASSERT_EQ(refused.x->EnsureSize(1280, 720), 0u);
    ASSERT_EQ(refused.x->EnsureHelpers(), 0u);
    DrawI420(&refused.camera, draw);
    krvPicture* converted = nullptr;
    krvPicture* second = nullptr;
    ASSERT_EQ(refused.x->ConvertInput(&converted, &second, &refused.camera.record, &refused.out.record), 0u);
    ASSERT_EQ(refused.x->ComputeBlockStats(), 0u);
    int32_t flat = 0;
    ASSERT_EQ(refused.x->SegmentRegions(&flat), 0u);
    const labeler label = ByDistance(kSceneWall);
    for (const std::unique_ptr<krvBgRegion>& r : refused.x->Regions())
        if (r->label != kBgLabelExcluded) r->label = label(*r);
    krv_result result = 1;
    {
        no_descriptors_left limit;
        result = refused.x->ComposeFrame();
    }
    EXPECT_EQ(result, 0u);
    ASSERT_EQ(single.Frame(draw, label), 0u);
    EXPECT_EQ(refused.Listed(), single.Listed());
    EXPECT_TRUE(refused.MaskBytes() == single.MaskBytes());
    EXPECT_TRUE(refused.out.data == single.out.data);
}

// ---- the mask picture

TEST(bgx_mask, with_a_mask_picture_the_output_is_the_camera_to_the_last_row_and_the_mask_goes_out) {
    mask_rig rig(1280, 720);
    rig.General(kSceneWall, 8, -12, 12);
    std::vector<uint8_t> plane(1280 * 720, 0x33);
    krvPicture mask{};
    mask.plane[0] = plane.data();
    mask.plane_size[0] = int32_t(plane.size());
    mask.stride[0] = 1280;
    mask.width = mask.region_width = 1280;
    mask.height = mask.region_height = 720;
    mask.bit_depth = 8;
    mask.format = 3328;
    ASSERT_EQ(rig.x->SetParam(krvCBackgroundExtraction::kParamMask, &mask), 0u);
    ASSERT_EQ(rig.Frame(NoisyPerson(1280, 720, 0), ByDistance(kSceneWall)), 0u);

    // Every block keeps the camera picture, the bottom block row (composed as the edge of
    // the picture) as well.
    for (int k = 0; k < 3; ++k) {
        const int32_t w = k == 0 ? 1280 : 640, h = k == 0 ? 720 : 360;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                ASSERT_EQ(rig.out.at(k, x, y), rig.camera.at(k, x, y))
                    << "plane " << k << " at " << x << "," << y;
    }
    // The mask, decided blocks filled, in the caller's picture of the same size.
    const std::vector<uint8_t> own = rig.MaskBytes();
    EXPECT_TRUE(plane == own);
    EXPECT_TRUE(std::any_of(own.begin(), own.end(), [](uint8_t v) { return v == 255; }));
    EXPECT_TRUE(std::any_of(own.begin(), own.end(), [](uint8_t v) { return v == 0; }));
}

TEST(bgx_mask, the_mask_is_scaled_into_a_smaller_or_a_larger_mask_picture) {
    for (const int32_t size : {320, 1920}) {
        SCOPED_TRACE(size);
        mask_rig rig(640, 368);
        rig.x->ChooseSlices(640, 368);
        rig.x->SetRecheck(false);
        rig.General(kWall, 6, -10, 10);
        const int32_t mh = size * 368 / 640;
        std::vector<uint8_t> plane(size_t(size) * mh, 0x33);
        krvPicture mask{};
        mask.plane[0] = plane.data();
        mask.plane_size[0] = int32_t(plane.size());
        mask.stride[0] = size;
        mask.width = mask.region_width = size;
        mask.height = mask.region_height = mh;
        mask.bit_depth = 8;
        mask.format = 3328;
        ASSERT_EQ(rig.x->SetParam(krvCBackgroundExtraction::kParamMask, &mask), 0u);
        // Left half foreground, right half wall, split on a block edge.
        const drawing halves = ByBlock([](int32_t c, int32_t) { return c < 20 ? kRed : kWall; });
        ASSERT_EQ(rig.Frame(halves, ByDistance(kWall)), 0u);
        // Far from the split, the picture is 255 on the left and 0 on the right.
        EXPECT_EQ(plane[size_t(mh / 2) * size + size / 8], 255);
        EXPECT_EQ(plane[size_t(mh / 2) * size + size * 7 / 8], 0);
    }
}

}  // namespace
}  // namespace ns_vpp
