// The background extraction's learning (by colour and from a reference picture), the checks
// of a frame, and the two per-frame flows with their region tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/vpp/bgx_frame.h"
#include "codec/vpp/bgx_region_graph.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/krv_vpp_side.h"
#include "codec/vpp/vpp_test_picture.h"

namespace ns_vpp {
namespace krv_bg_learn_test {

namespace rc = krv_vpp_rc;
using namespace bgx_test;
using ns_util::VIDEOFMT_I420;
using ns_util::VIDEOFMT_RGB_PLANAR;

// The first bit carries the answer and the second says that the answer counts. With the second bit
// alone, the word declares a general backdrop.
constexpr uint32_t kSolidWord = kBgModelSolid | kBgModelSolidValid;

// t, upper and lower deviation and the two solid bits as one model word.
constexpr uint32_t Word(uint32_t t, uint32_t upper, uint32_t lower, uint32_t bits = 0) {
    // Each value has eight bits of room, so t, upper and lower must stay within 0..255 or they
    // spill into the next field. Word(10, 32, 20) gives 0x0014200A: 20 is 0x14, 32 is 0x20 and 10
    // is 0x0A.
    return t | upper << 8 | lower << 16 | bits;
}

// Teaches the extraction a backdrop from a colour alone, without a picture. The record is a local,
// so the pointer given to SetParam is good for the length of the call and no longer.
krv_result LearnColour(krvCBackgroundExtraction* x, uint32_t word, rgb c) {
    BackdropColour record{word, c.r, c.g, c.b, 0};
    return x->SetParam(krvCBackgroundExtraction::kParamColourModel, &record);
}

// A pixel hash for texture: every channel 0..255.
rgb Noise(int32_t x, int32_t y) {
    // The arithmetic is unsigned, so the products wrap in a defined way. The hash depends on the
    // position alone, which makes a textured picture the same on every run and lets a test ask for
    // a pixel's colour again.
    uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 2246822519u;
    h ^= h >> 13;
    h *= 3266489917u;
    return {uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16)};
}

// A planar RGB reference picture drawn pixel by pixel, with its point record.
struct reference {
    // The picture's record keeps the address of the point below, so a reference has to stay where
    // it was built for as long as its record is in use.
    picture p;
    krvVppBackgroundQuery point{};
    reference(int32_t w, int32_t h, const drawing& draw) : p(VIDEOFMT_RGB_PLANAR, w, h) {
        // The drawing is asked once per plane for the same pixel, so it must give the same colour
        // for the same x and y each time. Otherwise the three channels would come from different
        // colours.
        p.Fill([&](int k, int x, int y) {
            const rgb c = draw(x, y);
            return k == 0 ? c.r : k == 1 ? c.g : c.b;
        });
        p.record.side_info = &point;
        // This field tells the extraction which kind of record is attached. The failure test
        // changes nothing but this tag to get bgx_learn_wrong_record.
        p.record.side_info_size = kKrvBackgroundQueryTag;
    }
    // Sets the point in the shared record and returns the picture, ready for SetParam. A second
    // call moves the point for the first one's pointer too, as both are the same record.
    krvPicture* At(int32_t x, int32_t y) {
        point.input[0] = x;
        point.input[1] = y;
        return &p.record;
    }
    rgb Pixel(int32_t x, int32_t y) { return {p.at(0, x, y), p.at(1, x, y), p.at(2, x, y)}; }
    // The learning writes its answer into the point record. Before a learning that succeeded, this
    // holds no learned colour; a fresh record reads as {0, 0, 0}.
    rgb Result() const { return {point.result[0], point.result[1], point.result[2]}; }
};

bool Same(rgb a, rgb b) {
    return a.r == b.r && a.g == b.g && a.b == b.b;
}
// Reads three bytes in the order r, g, b; the array must have at least that many.
bool Same(const uint8_t* a, rgb b) {
    return Same({a[0], a[1], a[2]}, b);
}

// The red and the green are strong enough to be learned as solid backdrops, while the beige is
// expected to come out as a general one. Changing a colour here can therefore change which flow a
// test exercises.
constexpr rgb kRed = {180, 40, 40};
constexpr rgb kGreen = {40, 170, 70};
constexpr rgb kBeige = {198, 192, 180};

// ---- parameter 1

TEST(bgx_learn, colour_record_gives_the_model) {
    struct row {
        const char* name;
        uint32_t word;
        rgb colour;
        bool solid;
    };
    // With the valid bit set the solid bit decides, even against a green colour. Without it the
    // colour decides: the same word gives a general model for grey and a solid one for green.
    const row rows[] = {
        {"solid by its bits", Word(10, 32, 20, kSolidWord), {0, 177, 64}, true},
        {"grey, bits not valid", Word(10, 32, 20), {128, 128, 128}, false},
        {"green, bits not valid", Word(10, 32, 20), {0, 200, 0}, true},
        {"green, valid bits say general", Word(10, 32, 20, kBgModelSolidValid), {0, 200, 0}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto x = NewExtraction();
        ASSERT_EQ(LearnColour(x.get(), r.word, r.colour), 0u);
        EXPECT_TRUE(x->ModelLearned());
        EXPECT_EQ(x->SolidBackdrop(), r.solid);
        const krvBgGeneralModel& m = x->GeneralModel();
        // The radius is kept squared, with 4 added to the tolerance first: (10 + 4)² = 196.
        EXPECT_EQ(m.chromaRadius, 196);
        EXPECT_EQ(m.upperDeviation, 32);
        // The word holds the lower deviation as a magnitude, the model as a signed offset, so 20
        // comes back as −20.
        EXPECT_EQ(m.lowerDeviation, -20);
        EXPECT_TRUE(Same(m.colour, r.colour));
        EXPECT_TRUE(Same(m.reference, r.colour)) << "the reference is the tracked colour";
        EXPECT_EQ(x->AlignedWidth(), 1280) << "the buffers are ready for 1280 x 720";
        EXPECT_EQ(x->AlignedHeight(), 720);
    }
}

TEST(bgx_learn, colour_record_gives_its_tolerances_back) {
    // 0 and 255 are the ends of the tolerance's byte. They give squared radii of 16 and 259² =
    // 67081, and the latter no longer fits into 16 bits.
    for (const uint32_t t : {0u, 1u, 10u, 100u, 255u}) {
        SCOPED_TRACE(t);
        auto x = NewExtraction();
        ASSERT_EQ(LearnColour(x.get(), Word(t, 40, 7), {128, 128, 128}), 0u);
        const krvBgGeneralModel& m = x->GeneralModel();
        EXPECT_EQ(m.chromaRadius, int32_t((t + 4) * (t + 4)));
        // The smoothed value is the tolerance itself, without the added 4 and without the square.
        EXPECT_EQ(m.smoothedChroma, int32_t(t));
        EXPECT_EQ(m.smoothedUpper, 40);
        EXPECT_EQ(m.smoothedLower, -7);
    }
}

TEST(bgx_learn, second_colour_record_changes_nothing) {
    auto x = NewExtraction();
    ASSERT_EQ(LearnColour(x.get(), Word(10, 32, 20, kSolidWord), {0, 177, 64}), 0u);
    // Taken as a copy, since a reference would follow a change of the model and the comparison
    // below could not fail.
    const krvBgGeneralModel before = x->GeneralModel();
    // The call reports success although the record is ignored. Had it been taken, the radius would
    // be (50 + 4)² = 2916 instead of 196, and the grey would make the backdrop general.
    EXPECT_EQ(LearnColour(x.get(), Word(50, 3, 4), {128, 128, 128}), 0u);
    EXPECT_TRUE(x->SolidBackdrop());
    EXPECT_EQ(x->GeneralModel().chromaRadius, before.chromaRadius);
    EXPECT_TRUE(Same(x->GeneralModel().colour, {0, 177, 64}));
}

// ---- parameters 2, 3 and 5

TEST(bgx_learn, reference_picture_failures) {
    struct row {
        const char* name;
        krv_result code;
        bool keeps_model;  // the failure comes before the learning starts
    };
    const auto flat = ByBlock([](int32_t, int32_t) { return kBeige; });
    // Picks the defect by the row's name, so the names in the table and here must match exactly. A
    // name that is not found gets the intact picture with a point at (8, 8), which is what the
    // texture row relies on.
    auto case_picture = [&](const char* name, reference* ref) -> krvPicture* {
        const std::string n = name;
        if (n == "planes missing") {
            ref->p.record.plane[2] = nullptr;
        } else if (n == "no point record") {
            ref->p.record.side_info = nullptr;
        } else if (n == "a record of kind 28") {
            ref->p.record.side_info_size = kKrvSideInfoTag;
        } else if (n == "x = -1") {
            return ref->At(-1, 0);
        } else if (n == "y past the last block row") {
            return ref->At(0, 176);  // 11 rows of 16
        } else if (n == "x past the last block column") {
            // 320 pixels make 20 block columns, 0 to 19; x = 320 would fall into column 20.
            return ref->At(320, 0);
        }
        return ref->At(8, 8);
    };
    const row rows[] = {
        {"planes missing", rc::bgx_learn_no_planes, true},
        {"no point record", rc::bgx_learn_no_point, true},
        {"a record of kind 28", rc::bgx_learn_wrong_record, true},
        {"x = -1", rc::bgx_learn_point_outside, false},
        {"y past the last block row", rc::bgx_learn_point_outside, false},
        {"x past the last block column", rc::bgx_learn_point_outside, false},
        {"all texture", rc::bgx_learn_no_flat_region, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto x = NewExtraction();
        // A model is learned first, so that a failure which leaves it alone can be told from one
        // that has already dropped it.
        ASSERT_EQ(LearnColour(x.get(), Word(10, 20, 20), {128, 128, 128}), 0u);
        // 170 rows are no multiple of 16 and round up to 11 block rows. That is why the first y
        // outside the grid is 176 rather than 170.
        reference ref(320, 170, std::string(r.name) == "all texture" ? drawing(Noise) : flat);
        krvPicture* p = case_picture(r.name, &ref);
        EXPECT_EQ(x->SetParam(krvCBackgroundExtraction::kParamLearnAtPoint, p), r.code);
        EXPECT_EQ(x->ModelLearned(), r.keeps_model);
        if (r.keeps_model) continue;
        // Without a model every frame is refused until a learning succeeds.
        picture in(VIDEOFMT_I420, 64, 48, 16, true), out(VIDEOFMT_I420, 64, 48, 16, true);
        EXPECT_EQ(x->Process(&in.record, &out.record), rc::bgx_no_model);
        reference good(320, 170, flat);
        ASSERT_EQ(x->SetParam(krvCBackgroundExtraction::kParamLearnAtPoint, good.At(8, 8)), 0u);
        EXPECT_EQ(x->Process(&in.record, &out.record), 0u);
    }
}

// A red wall with a green patch of `columns` × `rows` blocks at the grid's left edge (a
// 20 × 11 grid of 320 × 176): which variant learns the green, keeps the wall or fails.
TEST(bgx_learn, key_variants_by_the_size_of_the_green) {
    // Of the 220 blocks, 4 × 11 = 44 are too few for the strict variant and 5 × 11 = 55, a
    // quarter, are enough. The other variant needs 11 / 2 = 5 blocks. Below its limit it falls
    // back to the wall, whereas the strict one fails.
    struct row {
        const char* name;
        int32_t columns, rows;  // of the green
        int32_t type;
        krv_result code;
        rgb learned;
    };
    constexpr int32_t kKey = krvCBackgroundExtraction::kParamLearnKey;
    constexpr int32_t kStrict = krvCBackgroundExtraction::kParamLearnKeyStrict;
    const row rows[] = {
        {"a fifth, strict", 4, 11, kStrict, rc::bgx_learn_no_key_region, {}},
        {"a fifth, key", 4, 11, kKey, 0, kGreen},
        {"a quarter, strict", 5, 11, kStrict, 0, kGreen},
        {"rows / 2 blocks, key", 5, 1, kKey, 0, kGreen},
        {"below rows / 2 blocks, key", 4, 1, kKey, 0, kRed},
        {"below rows / 2 blocks, strict", 4, 1, kStrict, rc::bgx_learn_no_key_region, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto x = NewExtraction();
        reference ref(320, 176, ByBlock([&](int32_t c, int32_t b) { return c < r.columns && b < r.rows ? kGreen : kRed; }));
        // The point (300, 100) is in block column 18, row 6, on the red wall in each row of the
        // table. A learned green therefore comes from the search for a key region and not from the
        // point.
        ASSERT_EQ(x->SetParam(r.type, ref.At(300, 100)), r.code);
        EXPECT_EQ(x->ModelLearned(), r.code == 0);
        if (r.code != 0) continue;
        EXPECT_TRUE(Same(ref.Result(), r.learned));
        // Both colours are solid: the word says so with tolerance 1 and no deviations.
        EXPECT_EQ(uint32_t(ref.point.value), 0x03000001u);
        EXPECT_TRUE(x->SolidBackdrop());
        EXPECT_TRUE(x->KeyModel().ready);
        EXPECT_TRUE(Same(x->GeneralModel().reference, r.learned));
    }
}

// A muted green as the largest flat region, the rest texture: its chroma (about 24) is
// enough for the key variant and too little for the strict one.
TEST(bgx_learn, muted_green_is_a_key_but_not_a_strict_key) {
    const rgb muted = {120, 150, 120};
    // The flat part is 6 of 20 columns, or 66 of 220 blocks. That is above the quarter the strict
    // variant asks for, so its refusal is due to the weak colour and not to the size.
    const drawing draw = [&](int32_t px, int32_t py) { return px < 96 ? muted : Noise(px, py); };
    auto x = NewExtraction();
    reference strict(320, 176, draw);
    EXPECT_EQ(x->SetParam(krvCBackgroundExtraction::kParamLearnKeyStrict, strict.At(8, 8)),
              rc::bgx_learn_no_key_region);
    reference key(320, 176, draw);
    ASSERT_EQ(x->SetParam(krvCBackgroundExtraction::kParamLearnKey, key.At(8, 8)), 0u);
    // The key variant reached the muted green as the largest flat region, which the point at (8,
    // 8) also lies in.
    EXPECT_EQ(x->BackdropRegion(), x->LargestFlatRegion());
    EXPECT_TRUE(Same(key.Result(), muted));
}

TEST(bgx_learn, point_variant_seeds_with_the_block_or_the_pixel) {
    // A beige wall with a textured poster over blocks 4..9 × 2..6.
    const drawing draw = [](int32_t px, int32_t py) {
        const bool poster = px >= 64 && px < 160 && py >= 32 && py < 112;
        return poster ? Noise(px, py) : kBeige;
    };
    struct row {
        const char* name;
        int32_t x, y;
    };
    // The first point is in block column 15, row 9, on the flat wall; the second is in column 6,
    // row 4, inside the poster.
    for (const row& r : {row{"on the wall", 250, 150}, row{"on the poster", 101, 77}}) {
        SCOPED_TRACE(r.name);
        auto x = NewExtraction();
        reference ref(320, 176, draw);
        ASSERT_EQ(x->SetParam(krvCBackgroundExtraction::kParamLearnAtPoint, ref.At(r.x, r.y)), 0u);
        // The picked colour and the backdrop region are separate results. On the poster the
        // reference is the noisy pixel at (101, 77), while the region checked below is still the
        // beige wall.
        const rgb want = std::string(r.name) == "on the wall" ? kBeige : ref.Pixel(r.x, r.y);
        EXPECT_TRUE(Same(ref.Result(), want));
        EXPECT_TRUE(Same(x->GeneralModel().reference, want));
        EXPECT_FALSE(x->SolidBackdrop()) << "a beige wall is a general backdrop";
        EXPECT_EQ(uint32_t(ref.point.value) >> 24, 2u) << "bit 25 valid, bit 24 clear";
        const krvBgRegion& backdrop = *x->Regions()[x->BackdropRegion()];
        EXPECT_NE(backdrop.label, kBgLabelExcluded) << "the backdrop is the wall, never the texture";
        EXPECT_TRUE(Same(rgb{backdrop.meanR, backdrop.meanG, backdrop.meanB}, kBeige));
    }
}

// ---- the region tests of the learning

// The region's own chroma decides outside 12..35; inside, the set grown from it: here one
// neighbour whose colour makes the set's mean clearly green (chroma above 19) or grey.
TEST(bgx_learn, solid_backdrop_test_by_chroma_and_growth) {
    struct row {
        int32_t chroma;
        bool green_set;  // the set's colour
        int32_t solid;
    };
    // 11 stays general even with a green set and 36 is solid even with a grey one, so there the
    // set has no say. At 12 and 35, the ends of the middle range, the same chroma gives both
    // answers depending on the set.
    const row rows[] = {{11, true, 0}, {12, true, 1}, {12, false, 0}, {35, true, 1},
                        {35, false, 0}, {36, false, 1}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "chroma " << r.chroma << (r.green_set ? " green" : " grey"));
        auto x = NewExtraction();
        region_graph g(x.get());
        const rgb colour = r.green_set ? rgb{100, 140, 100} : rgb{120, 124, 120};
        krvBgRegion& seed = g.Add(colour, 20);
        krvBgRegion& other = g.Add(colour, 20);
        // The growth goes from neighbour to neighbour; without this link the set would be the seed
        // alone.
        region_graph::Link(seed, other);
        // Twenty blocks in one row, to agree with the block count the region was added with.
        g.Paint(seed, 0, 0, 20, 1);
        g.Paint(other, 0, 1, 20, 1);
        // Overwrites the chroma after the region is built, so that it varies independently of the
        // colour the set's mean is made from.
        seed.chroma = int16_t(r.chroma);
        EXPECT_EQ(x->IsSolidBackdrop(&seed), r.solid);
        // The marks live in the regions themselves, so one left set would still be there for the
        // next walk over the graph.
        EXPECT_EQ(seed.queued, 0) << "the marks are cleared";
        EXPECT_EQ(other.queued, 0);
    }
}

TEST(bgx_learn, nearest_region_skips_texture_and_prefers_more_blocks) {
    auto x = NewExtraction();
    region_graph g(x.get());
    g.Add({50, 50, 50}, 30, kBgLabelExcluded);  // the colour itself, but textured
    // Both candidates are 4 away from the colour in a single channel, so the distance ties and the
    // block count decides, 9 against 5.
    krvBgRegion& small = g.Add({54, 50, 50}, 5);
    krvBgRegion& large = g.Add({50, 54, 50}, 9);  // as far in another direction
    // Has the most blocks but a distant colour: the count matters only between regions equally
    // near.
    g.Add({200, 10, 10}, 50);
    const uint8_t c[3] = {50, 50, 50};
    EXPECT_EQ(x->FindNearestRegion(c), large.index);
    // Raising the count from 5 to 10 turns the result round, which shows that the tie is not
    // settled by the order of the regions.
    small.blockCount = 10;
    EXPECT_EQ(x->FindNearestRegion(c), small.index);
    for (auto& r : x->Regions())
        r->label = kBgLabelExcluded;
    EXPECT_EQ(x->FindNearestRegion(c), kBgNoRegion);
}

// ---- the checks of a frame

// A learned general model and frames of 64 × 48.
struct frame_fixture {
    std::unique_ptr<krvCBackgroundExtraction> x = NewExtraction();
    picture in{VIDEOFMT_I420, 64, 48, 16, true};
    picture out{VIDEOFMT_I420, 64, 48, 16, true};
    picture background{VIDEOFMT_I420, 64, 48, 16, true};
    // Must stay declared before roi, whose initialiser takes this buffer's address, and must not
    // be resized afterwards. It holds 64 × 48 bytes though the region's mask uses 32 × 24, so a
    // write past the mask stays inside the buffer and can be seen.
    std::vector<uint8_t> mask = std::vector<uint8_t>(64 * 48);
    // The region as the framework hands it: a mask description in the record's seventh word.
    krvMaskDesc roi = [this] {
        krvMaskDesc d{};
        // Stride and width are equal, so the mask's rows lie back to back in the first 32 × 24
        // bytes, which is what the tests count over.
        d.width = d.mask_width = d.mask_stride = 32;
        d.height = d.mask_height = 24;
        d.mask = mask.data();
        return d;
    }();
    krvVppSideInfo side{};
    frame_fixture() {
        // A constructor can't use the ASSERT macros, because they return from the function; a
        // failed set-up is reported here and the test goes on.
        EXPECT_EQ(LearnColour(x.get(), Word(10, 20, 20), {128, 128, 128}), 0u);
        in.Random(3);
        background.Random(4);
        EXPECT_EQ(x->SetParam(krvCBackgroundExtraction::kParamBackground, &background.record), 0u);
        side.mask = &roi;
    }
    // Attaches or detaches the side record on the same input picture, so successive calls on one
    // fixture act as successive frames with and without a region. The pointer and its tag have to
    // change together.
    krv_result Run(bool with_roi) {
        in.record.side_info = with_roi ? &side : nullptr;
        in.record.side_info_size = with_roi ? kKrvSideInfoTag : 0;
        return x->Process(&in.record, &out.record);
    }
};

TEST(bgx_process, output_and_planes_are_checked) {
    struct row {
        const char* name;
        krv_result code;
    };
    for (const row& r : {row{"NV12 output", rc::bgx_bad_output}, row{"luma stride below 64", rc::bgx_bad_output},
                         row{"rows below 48", rc::bgx_bad_output}, row{"input plane 1 missing", rc::bgx_no_planes},
                         row{"output plane 2 missing", rc::bgx_no_planes}}) {
        SCOPED_TRACE(r.name);
        frame_fixture f;
        const std::string n = r.name;
        picture nv12(ns_util::VIDEOFMT_NV12, 64, 48);
        // A copy of the record whose planes are still f.out's buffers. The fields can be spoiled
        // here while f.out keeps its own description for reading the bytes back.
        krvPicture out = f.out.record;
        if (n == "NV12 output") out = nv12.record;
        if (n == "luma stride below 64") out.stride[0] = 60;
        // The number of rows is not given directly; it follows from the plane size and the stride,
        // so 47 strides describe a plane one row short.
        if (n == "rows below 48") out.plane_size[0] = out.stride[0] * 47;
        if (n == "input plane 1 missing") f.in.record.plane[1] = nullptr;
        if (n == "output plane 2 missing") out.plane[2] = nullptr;
        const std::vector<uint8_t> before = f.out.Bytes();
        EXPECT_EQ(f.x->Process(&f.in.record, &out), r.code);
        // The check must come before the first write: a refused frame leaves the output as it was.
        EXPECT_EQ(f.out.Bytes(), before);
    }
}

TEST(bgx_process, region_of_interest_is_checked_against_the_background) {
    struct row {
        const char* name;
        krvBgRect rect;
        bool mask;
        krv_result code;
    };
    // The bounds are those of the 64 × 48 background: 34 + 32 = 66 passes the right edge and 26 +
    // 24 = 50 the bottom, while a region that ends exactly at 64 and 48 is accepted.
    const row rows[] = {
        {"inside", {2, 4, 32, 24}, true, 0},
        {"the whole background", {0, 0, 64, 48}, true, 0},
        {"odd x", {1, 0, 32, 24}, true, rc::bgx_bad_roi},
        {"odd height", {0, 0, 32, 23}, true, rc::bgx_bad_roi},
        {"past the right edge", {34, 0, 32, 24}, true, rc::bgx_bad_roi},
        {"past the bottom", {0, 26, 32, 24}, true, rc::bgx_bad_roi},
        {"left of the background", {-2, 0, 32, 24}, true, rc::bgx_bad_roi},
        {"empty", {0, 0, 0, 24}, true, rc::bgx_bad_roi},
        {"no mask plane", {0, 0, 32, 24}, false, rc::bgx_roi_no_mask},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        frame_fixture f;
        // Only the region's place and size change; the mask stays 32 × 24, so the two sizes need
        // not agree.
        f.roi.x = r.rect.x, f.roi.y = r.rect.y, f.roi.width = r.rect.width, f.roi.height = r.rect.height;
        if (!r.mask) f.roi.mask = nullptr;
        EXPECT_EQ(f.Run(true), r.code);
        EXPECT_EQ(f.roi.reserved0, kBgRoiTaken) << "the block is taken before it is judged";
        // The rectangle is stored even when the frame is refused for it.
        EXPECT_EQ(krv_rect_differs(f.x->RegionOfInterest(), r.rect), 0);
    }
}

TEST(bgx_process, region_of_interest_parks_the_gpu_request) {
    frame_fixture f;
    int32_t on = 1;
    ASSERT_EQ(f.x->SetParam(krvCBackgroundExtraction::kParamGpuRequest, &on), 0u);
    ASSERT_EQ(f.Run(true), 0u);
    EXPECT_EQ(f.x->GpuRequest(), 0) << "a frame with a region of interest runs on the CPU";
    EXPECT_EQ(f.x->SavedGpuRequest(), 1);
    // A second such frame keeps the parked request rather than parking the cleared one.
    ASSERT_EQ(f.Run(true), 0u);
    EXPECT_EQ(f.x->SavedGpuRequest(), 1);
    ASSERT_EQ(f.Run(false), 0u);
    EXPECT_EQ(f.x->GpuRequest(), 1) << "the next frame without one gets the request back";
    // −1 stands for nothing parked, which keeps it apart from a parked request of 0.
    EXPECT_EQ(f.x->SavedGpuRequest(), -1);
}

TEST(bgx_process, region_of_interest_mask_receives_the_frame_mask) {
    frame_fixture f;
    std::fill(f.mask.begin(), f.mask.end(), uint8_t(77));
    // The sixth word is a face record's place: a block there is no region of interest.
    f.side.mask = nullptr;
    f.side.roi = &f.roi;
    ASSERT_EQ(f.Run(true), 0u);
    EXPECT_EQ(std::count(f.mask.begin(), f.mask.end(), uint8_t(77)), 64 * 48);
    // The mark stays clear, so the block was not even looked at as a region of interest.
    EXPECT_EQ(f.roi.reserved0, 0);
    f.side.roi = nullptr;
    f.side.mask = &f.roi;
    ASSERT_EQ(f.Run(true), 0u);
    // The 32 × 24 mask is the 64 × 48 frame's mask scaled down: no byte keeps the fill.
    EXPECT_EQ(std::count(f.mask.begin(), f.mask.begin() + 32 * 24, uint8_t(77)), 0);
    EXPECT_EQ(std::count(f.mask.begin() + 32 * 24, f.mask.end(), uint8_t(77)), 64 * 48 - 32 * 24)
        << "nothing past the mask's own rows";
}

TEST(bgx_process, mask_picture_comes_back_after_a_region_of_interest) {
    frame_fixture f;
    std::vector<uint8_t> own(64 * 48, 77);
    krvPicture m{};
    m.plane[0] = own.data();
    m.stride[0] = m.width = m.region_width = 64;
    m.height = m.region_height = 48;
    m.format = 3328;
    // Set once, before both frames. The region's mask stands in for it during the first frame and
    // must not replace it for good.
    ASSERT_EQ(f.x->SetParam(krvCBackgroundExtraction::kParamMask, &m), 0u);
    ASSERT_EQ(f.Run(true), 0u);
    EXPECT_EQ(std::count(own.begin(), own.end(), uint8_t(77)), 64 * 48) << "the region's mask took this frame";
    ASSERT_EQ(f.Run(false), 0u);
    EXPECT_EQ(std::count(own.begin(), own.end(), uint8_t(77)), 0) << "the own mask picture takes the next one";
}

TEST(bgx_process, replacement_is_staged_again_when_the_region_of_interest_comes_and_goes) {
    frame_fixture f;
    ASSERT_EQ(f.Run(false), 0u);
    // Comparing plane addresses tells which picture is staged without looking at pixels.
    // Background and frame are both 64 × 48, so the background can be used in place.
    EXPECT_EQ(f.x->StagedBackground().plane[0], f.x->Background().plane[0]) << "the whole picture, unscaled";
    ASSERT_EQ(f.Run(true), 0u);
    EXPECT_EQ(f.x->StagedBackground().plane[0], f.x->Replacement().plane[0]) << "the region, scaled to the frame";
    // The third frame has the same set-up as the first, so a staging kept from the second would
    // show here.
    ASSERT_EQ(f.Run(false), 0u);
    EXPECT_EQ(f.x->StagedBackground().plane[0], f.x->Background().plane[0]) << "the whole picture again";
}

// ---- the flows

TEST(bgx_flow, solid_flow_without_backdrop_or_key_model_passes_the_frame) {
    auto x = NewExtraction();
    // A colour record makes the model solid but brings no picture, so there is no region graph to
    // take a key model from.
    ASSERT_EQ(LearnColour(x.get(), Word(10, 32, 20, kSolidWord), {0, 177, 64}), 0u);
    picture in(VIDEOFMT_I420, 64, 48, 16, true), out(VIDEOFMT_I420, 64, 48, 16, true);
    // A flat grey frame: nothing like the key, nor coloured enough to stand in for it.
    in.Fill([](int p, int, int) { return uint8_t(p == 0 ? 90 : 128); });
    // Random content beforehand, so that equal bytes at the end prove the frame was copied.
    out.Random(9);
    ASSERT_EQ(x->Process(&in.record, &out.record), 0u);
    EXPECT_FALSE(x->KeyModel().ready);
    EXPECT_EQ(x->BackdropRegion(), kBgNoRegion);
    EXPECT_EQ(out.Bytes(), in.Bytes());
    EXPECT_TRUE(out.Guarded());
}

// A general backdrop's frame whose colours are all the wall's: no cluster, the frame keyed
// by the model as it stands. The key count is the previous frame's backdrop count, and the
// kernels' key goes back to the model's colour once nearly every block was backdrop.
TEST(bgx_flow, general_flow_without_clusters_keeps_the_previous_count) {
    struct row {
        const char* name;
        int32_t wall_columns;  // of the first frame's 8 block columns; the rest red
        bool restored;
    };
    for (const row& r : {row{"all wall before", 8, true}, row{"half wall before", 4, false}}) {
        SCOPED_TRACE(r.name);
        auto x = NewExtraction();
        ASSERT_EQ(LearnColour(x.get(), Word(10, 20, 20), {128, 128, 128}), 0u);
        picture in(VIDEOFMT_RGB_PLANAR, 128, 96), out(VIDEOFMT_I420, 128, 96, 16, true);
        const auto draw = [&in](int32_t wall_columns) {
            in.Fill([wall_columns](int p, int px, int) {
                const rgb c = px / 16 < wall_columns ? rgb{128, 128, 128} : kRed;
                return p == 0 ? c.r : p == 1 ? c.g : c.b;
            });
        };
        draw(r.wall_columns);
        ASSERT_EQ(x->Process(&in.record, &out.record), 0u);
        // Read before the second frame, which counts its own backdrop blocks.
        const int32_t previous = x->BackdropBlockCount();
        ASSERT_GT(previous, 0);
        // The key colours the kernels would take otherwise.
        const uint8_t marked[3] = {1, 2, 3};
        // {1, 2, 3} occurs in neither frame, so the kernel key tells where it was taken from:
        // these values mean the key statistics, {128, 128, 128} the model.
        std::memcpy(x->KeyStats().colour, marked, 3);
        draw(8);
        ASSERT_EQ(x->Process(&in.record, &out.record), 0u);
        ASSERT_NE(x->BackdropRegion(), kBgNoRegion);
        EXPECT_TRUE(x->Clusters().empty());
        EXPECT_FALSE(x->KeyModel().keyFrame);
        // In the second row the new frame has twice the wall of the one before, yet the key count
        // is still the earlier one.
        EXPECT_EQ(int32_t(x->KeyStats().count), previous);
        // The grid is 8 × 6 blocks, so the limit is (6 − 1) × 8 = 40. A full wall has 48 blocks
        // and passes it, half a wall has 24 and does not.
        EXPECT_EQ(previous > (x->BlockRows() - 1) * x->BlockColumns(), r.restored);
        EXPECT_TRUE(Same(x->KernelKey(), r.restored ? rgb{128, 128, 128} : rgb{1, 2, 3}));
    }
}

}  // namespace
}  // namespace ns_vpp
