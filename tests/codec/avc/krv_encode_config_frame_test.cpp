// The encode configuration before and after each frame: the frame's own values checked and
// taken in, derivation only on change, the region-of-interest maps, the print-out, the reset
// after a frame and the codec API's setters.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "codec/avc/encode_frame_fixture.h"
#include "codec/avc/krv_enc_test_control.h"
#include "codec/avc/krv_trc_vid_helper.h"
#include "support/temp_dir.h"

namespace krv_encode_config_frame_test {

using namespace ns_avc;
using namespace miravon::test;

using frame_test = encode_config_fixture;

TEST_F(frame_test, every_bad_frame_input_gives_its_code_and_changes_nothing) {
    struct row {
        const char* name;
        int mode;
        base_kind kind;
        std::function<void(encode_frame&)> edit;
        krv_result code;
    };
    const row rows[] = {
        {"valid", 0, M0U2, [](encode_frame&) {}, 0},
        {"no width", 0, M0U2, [](encode_frame& f) { f.in.width = 0; }, 0xf2b6ffbd},
        {"odd height", 0, M0U2, [](encode_frame& f) { f.in.height = 719; }, 0xf2aeffbd},
        {"odd crop x", 0, M0U2, [](encode_frame& f) { f.in.crop_x = 1; }, 0xf2a6ffbd},
        {"crop x outside", 0, M0U2, [](encode_frame& f) { f.in.crop_x = 1280; }, 0xf29bffbd},
        {"crop wider than the picture", 0, M0U2, [](encode_frame& f) { f.in.crop_x = 2; }, 0xf29bffbd},
        {"crop height 0", 0, M0U2, [](encode_frame& f) { f.in.crop_height = 0; }, 0xf29bffbd},
        {"odd crop width in mode 0", 0, M0U2, [](encode_frame& f) { f.in.crop_width = 1279; }, 0xf291ffbd},
        {"odd crop width in mode 2", 2, M2U2, [](encode_frame& f) { f.in.crop_width = 1279; }, 0},
        {"no side information", 0, M0U2, [](encode_frame& f) { f.in.side = nullptr; }, 0xf289ffbf},
        {"region mode 2", 2, M2U2, [](encode_frame& f) { f.side.region_mode = 2; }, 0xf283ffba},
        {"region count -1", 2, M2U2, [](encode_frame& f) { f.side.region_count = -1; }, 0xf27dffba},
        {"regions without a list", 2, M2U2, [](encode_frame& f) { f.side.region_count = 1; }, 0xf277ffbf},
        {"region list in mode 0", 0, M0U2, [](encode_frame& f) { f.with_regions(1, 0); }, 0xf236ffba},
        {"a region in mode 0", 0, M0U2,
         [](encode_frame& f) {
             f.with_regions(0, 1);
             f.regions[0] = {0, 0, 1280, 720};
         },
         0xf230ffba},
        {"a region beyond the crop", 2, M2U2,
         [](encode_frame& f) {
             f.with_regions(0, 1);
             f.regions[0] = {2, 0, 1280, 720};
         },
         0xf23fffbd},
        {"rotation 4", 0, M0U2, [](encode_frame& f) { f.side.rotation = 4; }, 0xf229ffba},
        {"colour range 3 with a YUV format", 0, M0U2, [](encode_frame& f) { f.side.color_range = 3; }, 0xf223ffba},
        {"colour range 0 with a YUV format", 0, M0U2, [](encode_frame& f) { f.side.color_range = 0; }, 0xf21dffba},
        {"colour range 0 with RGB", 0, M0U2,
         [](encode_frame& f) {
             f.side.color_range = 0;
             f.in.color_format = 3;
         },
         0},
        {"rectangles in mode 2", 2, M2U2, [](encode_frame& f) { f.with_rects(1); }, 0xf1fbffbf},
        {"rectangles with usage 0", 0, M0U0, [](encode_frame& f) { f.with_rects(1); }, 0xf1fbffbf},
        {"50 rectangles", 0, M0U2, [](encode_frame& f) { f.with_rects(50); }, 0},
        {"51 rectangles", 0, M0U2, [](encode_frame& f) { f.with_rects(51); }, 0xf213ffba},
        {"a flat rectangle", 0, M0U2,
         [](encode_frame& f) {
             f.with_rects(2);
             f.rects.rects[1].x1 = f.rects.rects[1].x0 + 1e-7f;
         },
         0xf205ffbd},
        {"a rectangle beyond 2", 0, M0U2,
         [](encode_frame& f) {
             f.with_rects(1);
             f.rects.rects[0].y1 = 2.5f;
         },
         0xf205ffbd},
        {"descriptor x -1", 0, M0U2, [](encode_frame& f) { f.with_roi(0).x = -1; }, 0xf1eeffbd},
        {"descriptor type 3", 0, M0U2, [](encode_frame& f) { f.with_roi(3); }, 0xf1e3ffba},
        {"absolute descriptor in mode 0", 0, M0U2, [](encode_frame& f) { f.with_roi(0).absolute = 1; }, 0xf1daffba},
        {"relative descriptor in mode 4", 4, M4U2, [](encode_frame& f) { f.with_roi(0); }, 0xf1daffba},
        {"absolute flag 2", 2, M2U2, [](encode_frame& f) { f.with_roi(0).absolute = 2; }, 0xf1daffba},
        {"negative strength", 0, M0U2, [](encode_frame& f) { f.with_roi(0).strength = -1; }, 0xf1d0ffbd},
        {"relative descriptor without a mask", 0, M0U2, [](encode_frame& f) { f.with_roi(1).mask = nullptr; },
         0xf1d0ffbd},
        {"map kind 9 is clamped", 0, M0U2, [](encode_frame& f) { f.with_roi(0).map_kind = 9; }, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto c = Make(r.mode, valid(r.kind));
        encode_frame good(1280, 720);
        ASSERT_EQ(c->PrepareFrame(&good.in), 0u);
        const uint64_t before = c->frame().time_us;
        Advance(1000);
        encode_frame f(1280, 720);
        r.edit(f);
        EXPECT_EQ(c->PrepareFrame(&f.in), r.code);
        EXPECT_EQ(c->frame().time_us, r.code ? before : before + 1000);
        if (r.code == 0 && f.side.roi) {
            EXPECT_LE(f.roi.map_kind, 3);
        }
    }
}

TEST_F(frame_test, a_whole_picture_frame_stands_for_the_whole_crop) {
    auto c = Make(2, valid(M2U2));
    encode_frame f(1280, 720);
    f.in.crop_x = 16;
    f.in.crop_width = 1264;
    f.with_regions(0, 2);
    f.regions[0] = {0, 0, 64, 64};
    f.regions[1] = {64, 0, 64, 64};
    ASSERT_EQ(c->PrepareFrame(&f.in), 0u);
    EXPECT_EQ(c->frame().region_count, 1);
    const krvEncRegion& r = c->regions()[0];
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, 0);
    EXPECT_EQ(r.width, 1264);
    EXPECT_EQ(r.height, 720);
    // Any region counts as a large change, and the next frame sees the regions of this one.
    EXPECT_EQ(c->state(0).regions_present, 1);
    EXPECT_EQ(c->state(0).large_change, 1);

    // A list after a list keeps its regions: two small ones are no large change.
    f.side.region_mode = 1;
    ASSERT_EQ(c->PrepareFrame(&f.in), 0u);
    f.in.crop_x = 0;
    f.in.crop_width = 1280;
    ASSERT_EQ(c->PrepareFrame(&f.in), 0u);
    EXPECT_EQ(c->frame().region_count, 2);
    EXPECT_EQ(c->regions()[1].x, 64);
}

TEST_F(frame_test, update_derives_once_for_a_steady_stream_and_again_when_the_crop_changes) {
    auto c = Make(0, valid(M0U2));
    EXPECT_EQ(c->Update(), 0u);  // on the frame values it starts with
    encode_frame f(1296, 720);
    f.in.crop_width = 1280;
    for (int i = 0; i < 3; ++i)
        Frame(*c, f);
    EXPECT_EQ(c->derivations(), 2);  // the Update above ran on the default frame
    f.in.crop_width = 1282;  // two samples more
    Frame(*c, f);
    EXPECT_EQ(c->derivations(), 3);
    EXPECT_EQ(c->layer(0).source_width, 1282);
    Frame(*c, f);
    EXPECT_EQ(c->derivations(), 3);
    // A new block derives again; the same block does not.
    block b = valid(M0U2);
    ASSERT_EQ(c->UpdateParams(b.p), 0u);
    Frame(*c, f);
    EXPECT_EQ(c->derivations(), 3);
    b.l0().nFixQp = 30;
    ASSERT_EQ(c->UpdateParams(b.p), 0u);
    Frame(*c, f);
    EXPECT_EQ(c->derivations(), 4);

    krv_result rc = 1;
    std::unique_ptr<krvCEncodeConfig> empty(krvCEncodeConfig::Create(0, nullptr, 0, 0, nullptr, &rc));
    EXPECT_EQ(empty->Update(), kEncConfigNoParams);
}

TEST(roi_block_size, grows_with_the_rectangle_and_the_layer) {
    const struct {
        int width;
        int64_t area;
        int block;
    } rows[] = {{160, 921600, 8},   {2000, 921600, 16}, {8000, 921600, 48}, {0, 57599, 8},
                {480, 57599, 16},   {1040, 230399, 16}, {3120, 230399, 48}, {200, 921599, 8},
                {1000, 921599, 16}, {2880, 921599, 40}};
    for (const auto& r : rows)
        EXPECT_EQ(krvCalcRoiBlockSize(r.width, r.area), r.block) << r.width << " " << r.area;
}

TEST_F(frame_test, region_of_interest_maps_by_descriptor_type) {
    auto c = Make(0, valid(M0U2));
    encode_frame f(1280, 720);
    Frame(*c, f);
    EXPECT_EQ(c->roi_map(0), nullptr);
    EXPECT_EQ(c->roi_flag(0), 0);

    // Block maps on a 1280x720 layer.
    const struct {
        int width, block, columns;
    } blocks[] = {{160, 8, 20}, {2000, 16, 125}, {8000, 48, 167}};
    for (const auto& b : blocks) {
        krvEncRoiDescriptor& d = f.with_roi(1);
        d = {};
        d.type = 1;
        d.mask = f.mask;
        d.x = 32;
        d.width = b.width;
        d.height = 100;
        d.values[1] = 7;
        Frame(*c, f);
        const krvEncRoiMap* m = c->roi_map(0);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->block_width, b.block) << b.width;
        EXPECT_EQ(m->columns, b.columns) << b.width;
        EXPECT_EQ(m->rows, (100 + b.block - 1) / b.block) << b.width;
        EXPECT_EQ(m->rect.x, 32);
        EXPECT_EQ(m->values[1], 7);
        EXPECT_NE(m->map, nullptr);
        EXPECT_EQ(c->roi_flag(0), 1);
    }

    // A strength marks a rectangle without a block map.
    krvEncRoiDescriptor& d = f.with_roi(0);
    d.strength = 1;
    d.ref_width = 1280;
    Frame(*c, f);
    EXPECT_EQ(c->roi_map(0)->block_width, -1);
    EXPECT_EQ(c->roi_map(0)->level, 1);  // trunc(2 - 1 + 0.5)
    d.ref_width = 0;  // no reference width: the strength has nothing to scale by
    Frame(*c, f);
    EXPECT_EQ(c->roi_map(0)->level, 2);

    // A block map far beyond any layer is refused as the allocation failure it would be.
    krvEncRoiDescriptor& huge = f.with_roi(1);
    huge.width = huge.height = 1 << 30;
    ASSERT_EQ(c->PrepareFrame(&f.in), 0u);
    EXPECT_EQ(c->Update(), 0xf990fff0u);

    // A mask scaled from 640x480 onto a 320x240 layer: 8x8 blocks, the fill written back.
    block small = valid(M0U2);
    plain_layer(small.l0(), 320, 240, 30);
    auto s = Make(0, small);
    encode_frame g(320, 240);
    krvEncRoiDescriptor& mask = g.with_roi(2);
    mask.ref_width = 640;
    mask.ref_height = 480;
    Frame(*s, g);
    const krvEncRoiMap* m = s->roi_map(0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(mask.width, 320);
    EXPECT_EQ(mask.height, 240);
    EXPECT_EQ(m->block_width, 8);
    EXPECT_EQ(m->columns, 40);
    EXPECT_EQ(m->rows, 30);
    EXPECT_EQ(m->fill, 1);
    EXPECT_EQ(mask.fill_y, 255);
    EXPECT_EQ(m->fill_v, 128);

    // A rectangle table alone sets the flag but makes no map.
    encode_frame t(1280, 720);
    t.with_rects(3);
    Frame(*c, t);
    EXPECT_EQ(c->roi_map(0), nullptr);
    EXPECT_EQ(c->roi_flag(0), 1);
}

// A steady region of interest keeps its maps: they are built again only when what they are
// built from changes, whether the caller gives the same descriptor again or a fresh copy.
TEST_F(frame_test, region_of_interest_maps_are_built_again_only_when_the_region_changes) {
    auto c = Make(0, valid(M0U2));
    encode_frame f(1280, 720);
    krvEncRoiDescriptor& d = f.with_roi(1);
    d = {};
    d.type = 1;
    d.mask = f.mask;
    d.width = 160;
    d.height = 100;
    const struct {
        const char* name;
        void (*change)(krvEncRoiDescriptor&);
        int builds;  // after the frame
    } steps[] = {
        {"first frame", [](krvEncRoiDescriptor&) {}, 1},
        {"same descriptor", [](krvEncRoiDescriptor&) {}, 1},
        {"same values in place", [](krvEncRoiDescriptor& r) { r.values[0] = 9; }, 1},
        {"wider rectangle", [](krvEncRoiDescriptor& r) { r.width = 2000; }, 2},
        {"moved rectangle", [](krvEncRoiDescriptor& r) { r.x = 16; }, 3},
        {"strength, as type 0", [](krvEncRoiDescriptor& r) { r.type = 0, r.strength = 2, r.ref_width = 1280; }, 4},
        {"same strength", [](krvEncRoiDescriptor&) {}, 4},
        {"other strength", [](krvEncRoiDescriptor& r) { r.strength = 1; }, 5},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(d);
        Frame(*c, f);
        EXPECT_EQ(c->roi_builds(0), step.builds);
        ASSERT_NE(c->roi_map(0), nullptr);
        EXPECT_EQ(c->roi_map(0)->values[0], d.values[0]);  // copied every frame
    }
    EXPECT_EQ(c->roi_map(0)->level, 1);
    EXPECT_EQ(c->roi_map(0)->rect.width, 2000);

    // A frame without a descriptor drops the pointer, not the map.
    encode_frame none(1280, 720);
    Frame(*c, none);
    EXPECT_EQ(c->roi_map(0), nullptr);
    Frame(*c, f);
    EXPECT_EQ(c->roi_builds(0), 5);

    // A mask map writes its scaled size into the descriptor: a fresh copy with the caller's
    // own size is the same region and still learns the size.
    block small = valid(M0U2);
    plain_layer(small.l0(), 320, 240, 30);
    auto s = Make(0, small);
    encode_frame g(320, 240);
    krvEncRoiDescriptor& mask = g.with_roi(2);
    mask.ref_width = 640;
    mask.ref_height = 480;
    const krvEncRoiDescriptor given = mask;
    Frame(*s, g);
    Frame(*s, g);
    mask = given;
    Frame(*s, g);
    EXPECT_EQ(s->roi_builds(0), 1);
    EXPECT_EQ(mask.width, 320);
    EXPECT_EQ(mask.fill_y, 255);
    mask.ref_height = 240;
    Frame(*s, g);
    EXPECT_EQ(s->roi_builds(0), 2);
    EXPECT_EQ(mask.height, 120);
}

TEST_F(frame_test, end_frame_drops_what_was_given_for_the_frame) {
    block b = valid(M0U0);
    b.l0().nCodecMode = 4;
    auto c = Make(0, b);
    encode_frame f(1280, 720);
    Frame(*c, f);
    ns_util::krvPicture records[5] = {};
    ASSERT_EQ(c->SetLayerOutputRecords(records), 0u);
    EXPECT_EQ(c->layer_output_record(2), &records[2]);
    void* buffers[2] = {records, records};
    krvMotionHintDesc hints{0, {buffers[0], buffers[1]}, 0, nullptr};
    krvMotionHintDesc* source = &hints;
    const krvMotionHintRequest request{0, &source};
    ASSERT_EQ(c->SetExternalMeHints(&request), 0u);
    EXPECT_EQ(c->hint_flag(0), 1);
    c->mutable_state(0).frame_due = 1;
    EXPECT_EQ(c->slot_codes()[0], 2);
    c->EndFrame();
    EXPECT_EQ(c->restart(), 0);
    EXPECT_EQ(c->slot_codes()[0], 1);
    EXPECT_EQ(c->layer_output_record(2), nullptr);
    EXPECT_EQ(c->hint_flag(0), 0);
    EXPECT_EQ(c->state(0).frame_due, 0);
}

TEST_F(frame_test, setters_check_their_records) {
    block hinted = valid(M0U0);
    hinted.l0().nCodecMode = 4;
    auto c = Make(0, hinted);
    void* entry = &hinted;
    void* const entries[2] = {entry, nullptr};
    krvMotionHintDesc desc{};
    krvMotionHintDesc* source = &desc;
    krvMotionHintDesc* none = nullptr;
    const struct {
        const char* name;
        krvMotionHintDesc d;
        int layer;
        krvMotionHintDesc* const* src;
        krv_result code;
    } hints[] = {
        {"no source", {}, 0, &none, 0xfb76ffbf},
        {"layer 1 has no hints", {0, {entry, entry}, 0, nullptr}, 1, &source, 0xfb73fff5},
        {"kind 0 without its second buffer", {0, {entry, nullptr}, 0, nullptr}, 0, &source, 0xfb67ffbf},
        {"kind 2 without entries", {2, {}, 0, entries}, 0, &source, 0xfb62ffbf},
        {"kind 2 with a null entry", {2, {}, 2, entries}, 0, &source, 0xfb5cffbf},
        {"kind 2", {2, {}, 1, entries}, 0, &source, 0},
    };
    for (const auto& h : hints) {
        desc = h.d;
        const krvMotionHintRequest request{h.layer, h.src};
        EXPECT_EQ(c->SetExternalMeHints(&request), h.code) << h.name;
    }
    EXPECT_EQ(c->SetExternalMeHints(nullptr), 0xfb76ffbfu);

    uint32_t hint[7] = {1, 2, 3, 4, 5, 6, 77};
    EXPECT_EQ(c->SetHwEncoderHint(nullptr), 0xfb49ffbfu);
    EXPECT_EQ(c->SetHwEncoderHint(hint), 0u);
    EXPECT_EQ(c->hw_encoder_hint(), 77u);
    EXPECT_EQ(c->hw_hint_area()[20], 6);

    // Quantiser ranges: one entry per layer, a longer list cut to the five there are.
    std::vector<krvQpRangeEntry> five(5);
    for (auto& e : five)
        e = {1, {}, 40, 20, {}};
    const krvQpRangeList nine{9, five.data()};
    EXPECT_EQ(c->SetQpRanges(&nine), 0u);
    five[2].upper = 52;
    const krvQpRangeList bad_upper{3, five.data()};
    EXPECT_EQ(c->SetQpRanges(&bad_upper), 0xfb34ffbdu);
    five[2] = {1, {}, 20, 21, {}};
    EXPECT_EQ(c->SetQpRanges(&bad_upper), 0xfb34ffbdu);
    const krvQpRangeList no_entries{2, nullptr};
    EXPECT_EQ(c->SetQpRanges(&no_entries), 0xfb3affbfu);
    EXPECT_EQ(c->SetQpRanges(nullptr), 0xfb3affbfu);
    // The failed lists left the first one in force.
    encode_frame f(1280, 720);
    Frame(*c, f);
    EXPECT_EQ(c->layer(0).rc.qp_upper, 40);
    EXPECT_EQ(c->layer(0).rc.qp_lower, 20);

    // Without the transcoder helper the configuration is not ready for any of them.
    c->DestroyTrcHelper();
    const krvMotionHintRequest request{0, &source};
    EXPECT_EQ(c->SetExternalMeHints(&request), 0xfb79fff6u);
    EXPECT_EQ(c->SetHwEncoderHint(hint), 0xfb4cfff6u);
    EXPECT_EQ(c->SetQpRanges(&nine), 0xfb3dfff6u);
    EXPECT_EQ(c->SetLayerOutputRecords(nullptr), 0xfb26fff6u);
    EXPECT_EQ(c->PrepareFrame(&f.in), 0xfb19fff6u);
}

TEST_F(frame_test, a_decoded_stream_is_fitted_into_layer_0_before_each_frame) {
    auto camera = Make(0, valid(M0U2));
    EXPECT_EQ(camera->SetDirectBitstream(nullptr), 0xfba1fff5u);  // usage 2
    block b = valid(M0U0);
    b.usage(1, 0, 1);
    b.l0().nProfileIdx = 2;
    b.l0().stReferenceFrameCtrl.nRefFrameNum = 3;
    const struct {
        int width, height, rotation;
        int scale, scaled_width, scaled_height, offset_x, offset_y;
    } rows[] = {
        {1280, 720, 0, 256, 1280, 720, 0, 0},    // the same size
        {1920, 1080, 0, 384, 1280, 720, 0, 0},   // scaled down
        {1280, 540, 0, 256, 1280, 540, 0, 90},   // wider: bars above and below
        {960, 720, 0, 256, 960, 720, 160, 0},    // narrower: bars left and right
        {720, 1280, 1, 256, 1280, 720, 0, 0},    // turned a quarter
    };
    for (const auto& r : rows) {
        // The decoder side outlives the configuration whose helper reads its records.
        uint32_t rc = 1;
        std::unique_ptr<krvCTrcVidHelper> dec(krvCTrcVidHelper::Create(0, 0, &rc));
        auto c = Make(0, b);
        krvTrcPictureRecord& pic = *dec->dec_->picture;
        pic.mb_width = static_cast<uint16_t>((r.width + 15) / 16);
        pic.mb_height = static_cast<uint16_t>((r.height + 15) / 16);
        pic.region[2] = r.width;
        pic.region[3] = r.height;
        pic.tag = 1;
        dec->dec_->rotation = r.rotation;
        ASSERT_EQ(dec->Reserve(pic.mb_width * pic.mb_height), 0u);
        ASSERT_EQ(c->SetDirectBitstream(dec->dec_), 0u);
        encode_frame f(1280, 720);
        Frame(*c, f);
        ASSERT_EQ(c->SyncDirectInput(), 0u);
        const krvTrcEncoderSide& e = *c->trc_helper()->enc_;
        EXPECT_EQ(e.scale, r.scale) << r.width;
        EXPECT_EQ(e.scaled_width, r.scaled_width) << r.width;
        EXPECT_EQ(e.scaled_height, r.scaled_height) << r.width;
        EXPECT_EQ(e.offset_x, r.offset_x) << r.width;
        EXPECT_EQ(e.offset_y, r.offset_y) << r.width;
        EXPECT_EQ(e.mb_width, 80);
        c->EndFrame();  // the input is given per frame
        EXPECT_EQ(c->SyncDirectInput(), 0u);
    }
}

// The session codes each picture with the configuration's picture index; a decoded stream as
// input hands its own picture's index on unless its auxiliary record takes the decisions.
TEST_F(frame_test, the_picture_index_follows_a_decoded_stream_without_a_deciding_aux_record) {
    block b = valid(M0U0);
    b.usage(1, 0, 1);
    b.l0().nProfileIdx = 2;
    b.l0().stReferenceFrameCtrl.nRefFrameNum = 3;
    // The decoder side outlives the configuration that reads it.
    uint32_t rc = 1;
    std::unique_ptr<krvCTrcVidHelper> dec(krvCTrcVidHelper::Create(0, 0, &rc));
    auto c = Make(0, b);
    EXPECT_EQ(c->UpdateFromTranscodeInput(), 0u);
    c->AdvancePictureIndex();
    EXPECT_EQ(c->UpdateFromTranscodeInput(), 1u);  // nothing attached: the configuration's own

    krvTrcPictureRecord& pic = *dec->dec_->picture;
    pic.tag = 65535;
    ASSERT_EQ(c->SetDirectBitstream(dec->dec_), 0u);
    int32_t aux_on[3] = {1, 2, 7}, aux_off[3] = {1, 2, 0};
    const struct {
        const char* name;
        const int32_t* aux;
        uint32_t index;
    } rows[] = {{"no aux record", nullptr, 65535}, {"aux word 3 is 0", aux_off, 65535}, {"aux word 3 set", aux_on, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(c->SetDirectBitstreamAux(r.aux ? r.aux : aux_off), 0u);
        // Past the ring's end the index starts again at 0.
        EXPECT_EQ(c->UpdateFromTranscodeInput(), r.index);
        c->AdvancePictureIndex();
    }
    EXPECT_EQ(c->UpdateFromTranscodeInput(), 1u);  // the own index, advanced past the last picture
}

TEST_F(frame_test, a_decoded_stream_decides_what_is_reused_and_keeps_the_frame_number_of_a_key) {
    block b = valid(M0U0);
    b.usage(1, 0, 1);
    b.l0().nProfileIdx = 2;
    b.l0().stReferenceFrameCtrl.nRefFrameNum = 3;
    int32_t aux_off[3] = {1, 2, 0}, aux_on[3] = {1, 2, 7};
    auto camera = Make(0, valid(M0U2));
    EXPECT_EQ(camera->SetDirectBitstreamAux(aux_on), 0xfb88fff5u);  // usage 2

    uint32_t rc = 1;
    std::unique_ptr<krvCTrcVidHelper> dec(krvCTrcVidHelper::Create(0, 0, &rc));
    auto c = Make(0, b);
    krvTrcPictureRecord& pic = *dec->dec_->picture;
    pic.mb_width = 80;
    pic.mb_height = 45;
    pic.region[2] = 1280;
    pic.region[3] = 720;
    pic.tag = 5;
    ASSERT_EQ(dec->Reserve(80 * 45), 0u);
    ASSERT_EQ(c->SetDirectBitstream(dec->dec_), 0u);
    encode_frame f(1280, 720);
    Frame(*c, f);
    const krvTrcEncoderSide& e = *c->trc_helper()->enc_;

    // A new P frame of the source: nothing forces re-use; the layer's place is copied.
    ASSERT_EQ(c->SyncDirectInput(), 0u);
    EXPECT_EQ(e.key, 0);
    EXPECT_EQ(e.layer_offset_x, c->layer(0).x_offset);
    EXPECT_EQ(e.layer_offset_y, c->layer(0).y_offset);
    EXPECT_EQ(c->ChoosePictureType(0, 1), 0);

    // A key request takes the source's frame number, so the same frame is re-used whole.
    ASSERT_EQ(c->RequestKeyFrame(0, 0), 0u);
    EXPECT_EQ(e.last_tag, 5);
    c->mutable_state(0).key_request = 0;
    ASSERT_EQ(c->SyncDirectInput(), 0u);
    EXPECT_EQ(e.key, 2);
    EXPECT_EQ(c->ChoosePictureType(0, 1), 2);
    // A decided skip is written back into the input.
    c->mutable_state(0).skip_marker = 1;
    EXPECT_EQ(c->ChoosePictureType(0, 1), 4);
    EXPECT_EQ(e.key, 4);

    // An auxiliary record is kept only with its third word; with it even an I frame re-uses nothing.
    ASSERT_EQ(c->SetDirectBitstreamAux(aux_off), 0u);
    EXPECT_EQ(e.aux, nullptr);
    ASSERT_EQ(c->SetDirectBitstreamAux(aux_on), 0u);
    EXPECT_EQ(e.aux, aux_on);
    pic.slice_type = 2;
    ASSERT_EQ(c->SyncDirectInput(), 0u);
    EXPECT_EQ(e.key, 0);
    EXPECT_EQ(e.i_flag, 0);
    c->DestroyTrcHelper();
    EXPECT_EQ(c->SetDirectBitstreamAux(aux_on), 0xfb8cfff6u);
}

TEST_F(frame_test, test_mode_prints_the_tools_after_each_derivation) {
    krvCEncTestControl control(nullptr, 0);
    control.enable = 1;
    control.preprocOverride = 0x20;     // no enable bit: printed, not applied
    control.analyseOverride[0] = 0x4;   // likewise
    control.encodeOverride[0] = 0x400;  // likewise
    krv_result rc = 1;
    std::unique_ptr<krvCEncodeConfig> c(krvCEncodeConfig::Create(0, nullptr, 0, 0, &control, &rc));
    ASSERT_EQ(rc, 0u);
    c->SetTestMode(1);
    temp_dir dir;
    const std::string path = dir / "printout.txt";
    FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    c->SetPrintOut(out);
    block b = valid(M0U2);
    b.l0().nProfileIdx = 2;         // High, so the 8x8 transform is allowed
    b.l0().nEntropyCodingMode = 0;  // CABAC
    ASSERT_EQ(c->UpdateParams(b.p), 0u);
    encode_frame f(1280, 720);
    Frame(*c, f);
    Frame(*c, f);  // no change: printed once
    // Test mode clears adaptive quantisation of a fixed-QP layer after the overrides.
    std::fclose(out);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(
        text.str(),
        "\nSrc 1280x720, 30.0Hz, Source level = 1, Preproc level = 2"
        "\nPreproc Override Bitfield 0x20"
        "\nSequence Preprocessing Tools: \n\tColorConvert = 2, ColorRange = 0, ColorAdapt = 0, ColorRange "
        "=0, "
        "\n\tContentDetect = 0, DetectComplx = 0, ScrollDetect = 0, \n\tSpatialDenoise = 0"
        "\n\nNumber of Spatial Layers = 1"
        "\n\nS0 1280x720, 30.0Hz, ProfileIdx = 2, LevelIdx = -1, TempLayerNum = 1, QoS level = 1, "
        "Complx level = 1, RA Period = 0, LTR = 0, slice_bytes = 0"
        "\nPicture Preprocessing Tools: \n\tGvDownsample allowed = 0, Sharpen = 0"
        "\nAnalyze Override Bitfield 0x0004"
        "\nAnalysis Tools: \n\tScene Change Detect = 1, BGD = 1, BGD_L = 0, WP = 1, \n\tText Detect = 0, "
        "\n\tAQ = 0"
        "\nEncode Override Bitfield 0x0400"
        "\nEncoding Tools: \n\tMD = 4, MD_adaptive = 0, MD_quality_enhance = 1, MD_non_standard = 0, ME = 4, "
        "\n\tTrans = 8, Q-Matrix = 0, NZ = 0, \n\tCABAC = 1, \n\tDeblock = 0, \n\tIDR_reencoding = 0, "
        "\n\tThread mode = 0\n\n");
}

}  // namespace
