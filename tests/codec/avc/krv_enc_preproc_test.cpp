// The encoder's pre-processing: which steps a frame gets by the tool switches, the geometry
// of rotation, scaling, offsets and padding, and the runner's library calls on a recording
// double of the pre-processing library, with the two detectors run for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codec/avc/krv_enc_preproc.h"
#include "codec/avc/krv_enc_test_control.h"
#include "codec/util/krv_memory.h"
#include "source/recording_vpp.h"
#include "support/media_clips.h"
#include "support/setup_skip.h"

namespace krv_enc_preproc_test {

using namespace ns_avc;
using miravon::test::vpp_log;
namespace step = krv_preproc_step;

// The library of every pre-processing object made here is a recorder of this log.
vpp_log* g_log = nullptr;
// Stands in for the library's create, destroy and set-up functions. The recorder is bound to
// whatever g_log points at when it is created, so g_log has to be set before a pre-processing
// object is made. Set-up reports 0, which lets construction go on.
const ns_util::krv_vpp_factory kRecorder{
    [] { return static_cast<krvIVpp*>(new miravon::test::recording_vpp(g_log)); },
    [](krvIVpp* object) { delete object; },
    [](krvIVpp*, const krvDecoderInitParam*) { return ns_util::krv_result(0); },
};

// A caller's picture of whole macroblocks in one aligned block.
class picture {
public:
    // The buffer is rounded up to multiples of 16 while the region keeps the real size: a 6x4
    // picture sits in a 16x16 buffer. Both chroma planes are set to neutral 128 in one call, which
    // relies on the second following the first directly and having the same size.
    picture(int w, int h, uint8_t luma = 0) {
        EXPECT_EQ(ns_util::krv_ensure_picture_buffer(&record_, {(w + 15) & ~15, (h + 15) & ~15}, 1280), 0u);
        record_.region_width = w;
        record_.region_height = h;
        std::memset(record_.plane[0], luma, size_t(record_.plane_size[0]));
        std::memset(record_.plane[1], 128, size_t(record_.plane_size[1]) * 2);
    }
    // The planes share the one block that starts at plane[0], so this single free releases them
    // together. Copying is deleted because two owners would free the same block twice.
    ~picture() { ns_util::krv_aligned_free(record_.plane[0]); }
    picture(const picture&) = delete;
    picture& operator=(const picture&) = delete;
    ns_util::krvPicture* record() { return &record_; }
    // Steps from row to row by the stride, which may be larger than the width; copying or checking
    // a picture as one run of w * h bytes would go wrong.
    uint8_t* luma(int x, int y) { return record_.plane[0] + size_t(y) * record_.stride[0] + x; }

private:
    ns_util::krvPicture record_{};
};

// A pre-processing object on the recorder, with a single layer of w x h fed w x h frames.
struct fixture {
    // The log and the recorder factory go in first, since creating the pre-processing object may
    // already ask the factory for its library. The factory found here is kept so that the
    // destructor can put it back.
    explicit fixture(int w = 1280, int h = 720) {
        g_log = &log;
        previous = ns_util::krv_set_vpp_factory(&kRecorder);
        // Starts non-zero, so the check for 0 below holds only if the constructor really wrote its
        // result.
        krv_result code = 1;
        pre.reset(new (std::nothrow) krvCEncPreprocess(0, &code, &init, &control));
        EXPECT_EQ(code, 0u);
        // Scales are 16-bit fixed point with 65536 as one to one: 32768 is a half, 16384 a
        // quarter, and 43690 two thirds, as from 1920 to 1280.
        seq.scale = 65536;
        seq.width = w, seq.height = h;
        // Rounds up to whole macroblocks: 720 stays 720, being 45 * 16, while 360 becomes 368.
        seq.width16 = (w + 15) & ~15, seq.height16 = (h + 15) & ~15;
        layer.width = w, layer.height = h;
        layer.scale = 65536;
        // The session carries the addresses of the fixture's own fields. A test can therefore
        // change seq, layer or roi after construction and have the next Process use it, and can
        // read the masks and flags back from the same fields. The fields must outlive the object.
        krvPreprocSession s;
        s.roi_source = &roi;
        s.layer_roi = &layer_roi;
        s.seq = &seq;
        s.layer = &layer;
        s.step_mask[0] = &mask[0];
        s.step_mask[1] = &mask[1];
        s.rebuild = &rebuild;
        s.test_layer = &test_word;
        pre->SetSession(s);
        pre->SetModes(0, 2, 2);
    }
    // The object goes first, while the factory its library came from and the log that library
    // records into are both still in place. Only then is the earlier factory restored and the
    // global log pointer cleared.
    ~fixture() {
        pre.reset();
        ns_util::krv_set_vpp_factory(previous);
        g_log = nullptr;
    }
    // Gets the planned step ids by a real Process whose library calls are made to fail: planning
    // finishes, then the run stops at the first call. The step list stays readable after the
    // failure. The marker 0x1234 lets a caller tell this forced stop from an error of the planning
    // itself.
    std::vector<int32_t> plan(ns_util::krvPicture* out, const ns_util::krvPicture& source, int pass = 0,
                              krv_result* code = nullptr) {
        krvPreprocFrame frame{source, rotation};
        pre->SetPass(pass);
        // Refused steps are counted from the start of the log, so this huge number is out of reach
        // and the hook alone decides the outcome.
        log.refuseStep = 1 << 30;  // plan only: every library call fails
        log.hook = [](const vpp_log::step&) { return std::optional<ns_util::krv_result>(0x1234); };
        const krv_result rc = pre->Process(out, &frame);
        log.hook = nullptr;
        if (code) *code = rc;
        // The array has room for the longest plan the class allows; n receives how many entries
        // were filled in.
        int32_t n = 0, ids[krvCEncPreprocess::kMaxSteps];
        pre->GetStepIds(&n, ids);
        return std::vector<int32_t>(ids, ids + n);
    }

    vpp_log log;
    const ns_util::krv_vpp_factory* previous = nullptr;
    krvDecoderInitParam init{};
    std::unique_ptr<krvCEncPreprocess> pre;
    krvSeqPreprocConfig seq{};
    krvLayerEncodeConfig layer{};
    krvRoiRecords roi{};
    krvRoiRecords layer_roi{};
    // Bits of the planned steps, one word per kind of pass: a base pass (1) reports in the first
    // word, a single full pass (0) in the second.
    uint32_t mask[2] = {};
    // Restart flag. When set, the next Process plans just the head of the chain, writes into a
    // scratch picture instead of the caller's, and sets the flag back to 0.
    int32_t rebuild = 0;
    // Quarter turns that plan() puts into the frame. Tests that build their own krvPreprocFrame
    // have to pass the rotation themselves.
    int32_t rotation = 0;
    krvCEncTestControl control{nullptr, 0};
    int32_t test_word = 0;  // the layer's down-sampler permission in test mode
};

// ---- planning

TEST(enc_preprocess, plans_steps_by_the_tool_switches) {
    // One row is a source size, a layer size, the switches to set and the plan expected from them.
    // The setup is a plain function pointer, so its lambdas cannot capture and must work on the
    // fixture they are handed.
    struct plan_case {
        const char* name;
        int src_w, src_h, layer_w, layer_h;
        void (*setup)(fixture&);
        int pass;
        std::vector<int32_t> ids;
        uint32_t mask;  // of the pass
        krv_result code;
    };
    // In the masks, colour conversion shows as 0x2, scaling as bit 3 and the down-sampler as bit
    // 17. Content detection, scene change and padding leave no bit, so the first case has three
    // steps but a mask of 0x2.
    const plan_case cases[] = {
        {"converted, text and scene on a layer-sized crop", 1280, 720, 1280, 720,
         [](fixture& f) {
             f.seq.color_convert = 2, f.seq.content_detect = 1, f.seq.detect_complx = 2;
             f.layer.scene_change_detect = 1;
         },
         0, {step::colour_convert, step::content_detect, step::scene_change}, 0x2, 0},
        {"1920 to 1280 scaled by the bilinear method", 1920, 1080, 1280, 720,
         [](fixture& f) { f.seq.color_convert = 2, f.seq.scale = 43690, f.layer.scene_change_detect = 0; }, 0,
         {step::colour_convert, step::scale}, 0x2 | 1u << 3, 0},
        {"the down-sampler for a small layer of a large frame", 1280, 720, 320, 180,
         [](fixture& f) { f.seq.color_convert = 2, f.seq.scale = 16384; }, 0, {step::colour_convert, step::downsample},
         0x2 | 1u << 17, 0},
        {"not permitted: bilinear", 1280, 720, 320, 180,
         [](fixture& f) {
             // 16384 / 65536 is a quarter, 1280x720 to 320x180, the same scale that picks the
             // down-sampler in the case above. Withdrawing the permission is the one difference,
             // and it moves the plan to the bilinear step.
             f.seq.color_convert = 2, f.seq.scale = 16384;
             f.pre->SetDownsamplerPermitted(0);
         },
         0, {step::colour_convert, step::scale}, 0x2 | 1u << 3, 0},
        {"in test mode the test control's word of the layer forbids it", 1280, 720, 320, 180,
         [](fixture& f) { f.seq.color_convert = 2, f.seq.scale = 16384, f.control.enable = 1; }, 0,
         {step::colour_convert, step::scale}, 0x2 | 1u << 3, 0},
        {"or permits it", 1280, 720, 320, 180,
         [](fixture& f) {
             // The object's own permission is withdrawn here and left granted in the case before,
             // yet the plan follows test_word both times: in test mode the layer's word overrides
             // the permission.
             f.seq.color_convert = 2, f.seq.scale = 16384, f.control.enable = 1, f.test_word = 1;
             f.pre->SetDownsamplerPermitted(0);
         },
         0, {step::colour_convert, step::downsample}, 0x2 | 1u << 17, 0},
        {"padded into a taller layer", 1280, 600, 1280, 720, [](fixture& f) { f.seq.color_convert = 2; }, 0,
         {step::colour_convert, step::crop_or_pad}, 0x2, 0},
        {"sharpened, denoised and scroll-detected", 1280, 720, 1280, 720,
         [](fixture& f) {
             f.seq.color_convert = 2, f.seq.spatial_denoise = 1, f.seq.scroll_detect = 1, f.layer.sharpen = 1;
         },
         0, {step::colour_convert, step::denoise, step::sharpen, step::scroll_detect}, 0x2 | 0x10 | 0x400 | 0x40, 0},
        {"the base pass leaves sharpen and scene to the layers", 1280, 720, 1280, 720,
         [](fixture& f) { f.seq.color_convert = 2, f.layer.sharpen = 1, f.layer.scene_change_detect = 1; }, 1,
         {step::colour_convert}, 0x2, 0},
        {"a layer at its size is copied", 1280, 720, 1280, 720, [](fixture&) {}, 2, {step::crop_copy}, 0, 0},
        {"a layer scaled and detected", 1280, 720, 640, 360,
         [](fixture& f) { f.layer.scale = 32768, f.layer.scene_change_detect = 1; }, 2,
         {step::scale, step::scene_change}, 0, 0},
        {"after a restart: the head only, into a scratch picture", 1920, 1080, 1280, 720,
         [](fixture& f) {
             // Scaling and scene change are switched on as well, so their absence from the
             // expected ids and from the mask shows that a restart cuts them off.
             f.rebuild = 1, f.seq.color_convert = 2, f.seq.scale = 43690, f.seq.content_detect = 2,
             f.seq.detect_complx = 2, f.layer.scene_change_detect = 1;
         },
         0, {step::colour_convert, step::content_detect}, 0x2, 0},
        {"content detection needs a step before it", 1280, 720, 1280, 720,
         [](fixture& f) { f.seq.content_detect = 1; }, 0, {step::content_detect}, 0,
         krv_preproc_rc::content_no_position},
        {"scroll detection too", 1280, 720, 1280, 720, [](fixture& f) { f.seq.scroll_detect = 1; }, 0,
         {step::scroll_detect}, 0x40, krv_preproc_rc::scroll_no_position},
        {"and scene change", 1280, 720, 1280, 720, [](fixture& f) { f.layer.scene_change_detect = 1; }, 0,
         {step::scene_change}, 0, krv_preproc_rc::scene_no_position},
        {"an unknown pass", 1280, 720, 1280, 720, [](fixture&) {}, 3, {}, 0, krv_preproc_rc::bad_pass},
    };
    for (const plan_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture takes the layer's size and the source picture its own, so a difference
        // between the two is what calls for scaling or padding.
        fixture f(c.layer_w, c.layer_h);
        // Cleared before the case's setup runs, so that scene change is planned just where a case
        // asks for it. Swapping these two lines would undo the setup.
        f.layer.scene_change_detect = 0;
        c.setup(f);
        picture source(c.src_w, c.src_h), out(c.layer_w, c.layer_h);
        krv_result code = 0;
        const std::vector<int32_t> ids = f.plan(out.record(), *source.record(), c.pass, &code);
        EXPECT_EQ(ids, c.ids);
        // The ids were compared above even for a failing plan, because a detection step without a
        // position is still listed. The exact code is checked next, and the mask of such a case is
        // not looked at.
        if (c.code != 0) {
            EXPECT_EQ(code, c.code);
            continue;
        }
        // The library was reached: the plan stood.
        EXPECT_TRUE(code == 0 || code == 0x1234) << std::hex << code;
        // Picks the word the pass reports in. A layer pass (2) has none here, so the expected
        // value is compared with itself and its masks go unchecked.
        EXPECT_EQ(c.pass == 1 ? f.mask[0] : c.pass == 0 ? f.mask[1] : c.mask, c.mask);
    }
}

TEST(enc_preprocess, picture_steps_chain_through_scratch_pictures_into_the_callers) {
    fixture f;
    // Two picture steps are needed to show the chaining: conversion at 1920x1080, then scaling by
    // two thirds to 1280x720.
    f.seq.color_convert = 2, f.seq.scale = 43690, f.seq.content_detect = 0;
    picture source(1920, 1080), out(1280, 720);
    f.plan(out.record(), *source.record());
    const krvPreprocStep& convert = f.pre->step(0);
    const krvPreprocStep& scale = f.pre->step(1);
    // The conversion reads the caller's source and writes a scratch picture of the source's size.
    // The scaler reads that same scratch picture, and being the last picture step it writes
    // straight into the caller's output, which saves a final copy.
    EXPECT_EQ(convert.in.plane[0], source.record()->plane[0]);
    EXPECT_NE(convert.out.plane[0], out.record()->plane[0]);
    EXPECT_EQ(convert.out.region_width, 1920);
    EXPECT_EQ(scale.in.plane[0], convert.out.plane[0]);
    EXPECT_EQ(scale.out.plane[0], out.record()->plane[0]);
    EXPECT_EQ(scale.out.region_width, 1280);
    EXPECT_EQ(scale.out.region_height, 720);

    // After a restart nothing reaches the caller's picture, and the flag is spent.
    fixture r;
    // This fixture nests inside f. It saved the recorder factory that f installed and, being
    // destroyed before f, puts it back in the right order.
    r.rebuild = 1, r.seq.color_convert = 2, r.seq.scale = 43690;
    r.plan(out.record(), *source.record());
    EXPECT_NE(r.pre->step(0).out.plane[0], out.record()->plane[0]);
    // The flag is cleared even though plan() makes the library calls fail, so a failed run after a
    // restart uses it up too.
    EXPECT_EQ(r.rebuild, 0);
}

// ---- geometry

TEST(enc_preprocess, a_companion_takes_the_parameters_and_numbers_both_instances) {
    // Needed for the recorder factory it installs and for its init parameters; the objects under
    // test are created separately below.
    fixture f;
    krvCEncTestControl control(nullptr, 0);
    krv_result code = 1;
    auto first = krvCEncPreprocess::Create(7, &f.init, &control, &code);
    ASSERT_NE(first, nullptr);
    // An object on its own has instance word 0. Making a companion changes the first one as well:
    // it becomes 1 and the companion gets 2.
    EXPECT_EQ(first->instance_word(), 0);
    auto companion = krvCEncPreprocess::CreateCompanion(first.get(), &code);
    ASSERT_NE(companion, nullptr);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(companion->instance_word(), 2);
    EXPECT_EQ(first->instance_word(), 1);
    // The companion reports owner 0 although the first object was created with 7, while the test
    // control is handed on by address.
    EXPECT_EQ(companion->owner(), 0u);
    EXPECT_EQ(companion->test_control(), &control);
    // Without the library neither factory hands out an object.
    ns_util::krv_set_vpp_factory(nullptr);
    // The factory was just set to null. The fixture's destructor restores the earlier one, so
    // later tests are not affected.
    EXPECT_EQ(krvCEncPreprocess::CreateCompanion(first.get(), &code), nullptr);
    EXPECT_EQ(code, krv_preproc_rc::no_library);
    EXPECT_EQ(krvCEncPreprocess::Create(7, &f.init, &control, &code), nullptr);
    // There is still no library at this point, so getting no_companion rather than no_library
    // shows that the missing first object is judged before the library is asked for.
    EXPECT_EQ(krvCEncPreprocess::CreateCompanion(nullptr, &code), nullptr);
    EXPECT_EQ(code, krv_preproc_rc::no_companion);
}

TEST(enc_preprocess_geometry, rotation_scaling_offsets_and_padding) {
    struct rotate_case {
        int t;
        ns_util::krv_size size;
        krvRect rect;
    };
    // The rectangle at 0,0 of 100x50 is turned inside 1280x720. One quarter turn puts its left
    // edge at 720 - 0 - 50 = 670 and swaps its sides; two give 1280 - 100 = 1180 and 720 - 50 =
    // 670; three give a top edge of 1280 - 100 = 1180.
    const rotate_case rotations[] = {
        {1, {720, 1280}, {670, 0, 50, 100}},
        {2, {1280, 720}, {1180, 670, 100, 50}},
        {3, {720, 1280}, {0, 1180, 50, 100}},
    };
    for (const rotate_case& c : rotations) {
        SCOPED_TRACE(c.t);
        ns_util::krv_size size{1280, 720};
        krvRect r{0, 0, 100, 50};
        krvRotateRect(c.t, &size, &r);
        EXPECT_EQ(size.width, c.size.width);
        EXPECT_EQ(size.height, c.size.height);
        EXPECT_FALSE(krvRectsDiffer(r, c.rect));
    }

    // The record mixes two notations: pixel regions as left, top, width and height, and table
    // rectangles as corner fractions of the picture. The record points at this array, so the calls
    // below rewrite it in place and each result feeds the next call.
    int32_t regions[] = {100, 40, 200, 80};
    krvRoiRecords roi{};
    roi.descriptor = {0, 0, 1280, 720};
    roi.regions = {regions, 0, 1};
    roi.table.count = 1;
    roi.table.rects[0] = {0.25f, 0.5f, 0.5f, 0.75f};
    krvRotateRoiRecords(1, 1280, 720, &roi);
    EXPECT_FALSE(krvRectsDiffer(roi.descriptor, {0, 0, 720, 1280}));
    // Left is 720 - 40 - 80 = 600 and top is the old left, 100; the sides swap to 80x200.
    EXPECT_EQ(std::vector<int32_t>(regions, regions + 4), (std::vector<int32_t>{600, 100, 80, 200}));
    // For fractions the new x range is one minus the old y range, 1 - 0.75 to 1 - 0.5, and the new
    // y range is the old x range, 0.25 to 0.5.
    EXPECT_FLOAT_EQ(roi.table.rects[0].x0, 0.25f);
    EXPECT_FLOAT_EQ(roi.table.rects[0].y0, 0.25f);
    EXPECT_FLOAT_EQ(roi.table.rects[0].x1, 0.5f);
    EXPECT_FLOAT_EQ(roi.table.rects[0].y1, 0.5f);

    // Two thirds, rounded; widths limited to the size.
    krvScaleRoiRecords(43690, 480, 800, &roi);
    // The width 720 becomes 480. The height 1280 would become 853 but is cut to the 800 rows of
    // the target.
    EXPECT_FALSE(krvRectsDiffer(roi.descriptor, {0, 0, 480, 800}));
    // Nearest rounding, not truncation: 600 gives 399.99 and so 400, 100 gives 66.7 and so 67, 80
    // gives 53 and 200 gives 133.
    EXPECT_EQ(std::vector<int32_t>(regions, regions + 4), (std::vector<int32_t>{400, 67, 53, 133}));

    // Centred from 1280x600 into 1280x720: 60 rows down.
    roi.descriptor = {0, 0, 1280, 600};
    roi.table.rects[0] = {0.f, 0.f, 1.f, 1.f};
    // (720 - 600) / 2 = 60 rows go above the picture. The descriptor moves by pixels, while the
    // fractions are put on the new height: 0 becomes 60 / 720 and 1 becomes (600 + 60) / 720.
    krvOffsetRoiRecords({1280, 600}, {1280, 720}, &roi);
    EXPECT_FALSE(krvRectsDiffer(roi.descriptor, {0, 60, 1280, 600}));
    EXPECT_FLOAT_EQ(roi.table.rects[0].y0, 60.f / 720.f);
    EXPECT_FLOAT_EQ(roi.table.rects[0].y1, 660.f / 720.f);

    // The luma 9 in the large picture is there to be overwritten: the border must come out as 0,
    // so leftovers of the old content would show. By the rule below, (12 - 6) / 2 + 1 and (10 - 4)
    // / 2 + 1 both give 4, which leaves two columns at the right and two rows at the bottom.
    picture small(6, 4, 200), big(12, 10, 9);
    ASSERT_EQ(krvPadCopyPicture(*small.record(), big.record()), 0u);
    // Borders ((difference / 2) + 1) rounded down to even: 4 columns left, 4 rows up.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x)
            EXPECT_EQ(*big.luma(x, y), (x >= 4 && x < 10 && y >= 4 && y < 8) ? 200 : 0) << x << "," << y;
    // Chroma is looked at in the first sample of one plane and the last of the other, column 5 of
    // row 4 in a 6x5 plane. A black border needs 128 there, as 0 would tint it.
    EXPECT_EQ(big.record()->plane[1][0], 128);
    EXPECT_EQ(big.record()->plane[2][big.record()->stride[2] * 4 + 5], 128);
    // With the roles swapped the target is smaller than the source, and the copy is refused with a
    // code.
    EXPECT_EQ(krvPadCopyPicture(*big.record(), small.record()), krv_preproc_rc::pad_too_small);

    // The view is a copy of the record that points into big's memory. Cropping moves its plane
    // pointers and sizes without copying samples, so the view must not be freed or used after big
    // is gone.
    ns_util::krvPicture view = *big.record();
    EXPECT_EQ(krvCropPictureView(&view, {4, 2, 8, 6}), 0u);
    EXPECT_EQ(view.plane[0], big.luma(4, 2));
    EXPECT_EQ(view.region_width, 8);
    EXPECT_EQ(krvCropPictureView(&view, {-2, 0, 4, 4}), krv_preproc_rc::crop_outside);
    // Halves go away from zero in both directions, unlike rounding to even, which would turn 2.5
    // into 2.
    EXPECT_EQ(krvRoundHalfAway(2.5), 3);
    EXPECT_EQ(krvRoundHalfAway(-2.5), -3);
    // Sizes are compared after rounding up to 16: 1270 becomes 1280 and 714 becomes 720, so the
    // two count as equal.
    EXPECT_EQ(krvCompareAlignedSizes({1270, 720}, {1280, 714}), 0);
    EXPECT_EQ(krvCompareAlignedSizes({640, 360}, {1280, 720}), -1);
}

// ---- running

// The luma of a page of text lines, or empty without ffmpeg.
std::string text_page_luma(int w, int h) {
    std::string graph = "color=c=white:s=" + std::to_string(w) + "x" + std::to_string(h);
    // One drawtext filter per line, 18 rows apart, with the row number in the text so that no two
    // lines are alike. The comma inside the text is escaped because a bare comma would end the
    // filter.
    for (int y = 4; y < h; y += 18)
        graph += ",drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf:text=int frame_" +
                 std::to_string(y) + " = encode(picture\\, QP) // macroblocks of text:fontsize=15:x=6:y=" +
                 std::to_string(y);
    std::string raw;
    // One grey frame must be exactly w * h bytes. A failed command or an output of another size
    // gives an empty string, which the tests take as a reason to skip.
    if (!miravon::test::run_command("ffmpeg -v error -f lavfi -i '" + graph +
                                        "' -frames:v 1 -pix_fmt gray -f rawvideo -",
                                    &raw) ||
        raw.size() != size_t(w) * h)
        return {};
    return raw;
}

TEST(enc_preprocess_runner, text_on_screen_turns_the_content_flag_on_and_skips_the_scene_change) {
    fixture f;
    f.seq.color_convert = 2, f.seq.content_detect = 2, f.seq.detect_complx = 2;
    // The 7 is a value no detection writes here: finding it unchanged afterwards shows that the
    // scene step left the result alone, which a 0 could not show.
    f.layer.scene_change_detect = 1, f.layer.scene_change_switch = 1, f.layer.scene_change_result = 7;
    f.pre->SetThreadCount(3);
    ns_util::krvCThreadMgrWrapper pool;
    krv_result rc = 0;
    ASSERT_NE(pool.CreateThreadMgr(2, &rc), nullptr);
    EXPECT_EQ(f.pre->ShareThreadPool(&pool), 1u);  // the recorder refuses controls
    const std::string page = text_page_luma(1280, 720);
    if (page.empty()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with drawtext");
    // Where the library's colour conversion would have put it.
    picture source(1280, 720), out(1280, 720);
    // The recorder does not write pictures, so the page is placed in the output beforehand. This
    // works because the conversion is the sole picture step and targets the caller's picture,
    // which the content step then reads.
    for (int y = 0; y < 720; ++y) std::memcpy(out.luma(0, y), page.data() + size_t(y) * 1280, 1280);
    int32_t rects[] = {0, 0, 1280, 720};
    f.roi.regions = {rects, 0, 1};
    krvPreprocFrame frame{*source.record(), 0};
    // Creating the object and sharing the pool may already have left entries, and the counts below
    // are for this one Process.
    f.log.calls.clear(), f.log.steps.clear(), f.log.params.clear();
    ASSERT_EQ(f.pre->Process(out.record(), &frame), 0u);
    EXPECT_EQ(f.pre->content_flag(), 1);
    EXPECT_EQ(f.seq.content_flag, 1);
    ASSERT_NE(f.seq.content_map, nullptr);
    EXPECT_EQ(f.seq.content_map->mb_width, 80);
    EXPECT_EQ(f.layer.scene_change_result, 7);
    // The library: the colour range, the thread count, then the conversion itself.
    ASSERT_EQ(f.log.params.size(), 2u);
    EXPECT_EQ(f.log.params[0].id, 1u);
    // The colour range travels as the address of the sequence's field, while the thread count goes
    // as a plain value, the 3 set above.
    EXPECT_EQ(f.log.params[0].address, &f.seq.color_range);
    EXPECT_EQ(f.log.params[1].id, 1u | 0x40u << 24);
    EXPECT_EQ(f.log.params[1].value, 3);
    // The conversion is the one picture call to the library. Content detection runs on the real
    // detector, so it leaves no entry among the calls.
    ASSERT_EQ(f.log.calls.size(), 1u);
    EXPECT_EQ(f.log.calls[0].method, 1);
    EXPECT_EQ(f.log.calls[0].out.plane[0], out.record()->plane[0]);
}

// With the companion flag the content step keeps what it saw as the next frame's reference:
// an unchanged page is then static everywhere and keeps its classes, a changed macroblock is
// looked at again, and a frame whose text flag is off detects without a reference.
TEST(enc_preprocess_runner, content_detection_compares_with_the_picture_it_saw_last) {
    const std::string page = text_page_luma(640, 360);
    if (page.empty()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with drawtext");
    fixture f(640, 360);
    f.seq.color_convert = 2, f.seq.content_detect = 2, f.seq.detect_complx = 2;
    // Without this switch the step would keep no reference picture, and there would be no static
    // mask to examine.
    f.seq.detect_complx_companion = 1;
    ns_util::krvCThreadMgrWrapper pool;
    krv_result made = 0;
    ASSERT_NE(pool.CreateThreadMgr(1, &made), nullptr);
    f.pre->ShareThreadPool(&pool);
    picture source(640, 360), out(640, 360);
    for (int y = 0; y < 360; ++y) std::memcpy(out.luma(0, y), page.data() + size_t(y) * 640, 640);
    int32_t rects[] = {0, 0, 640, 360};
    krvPreprocFrame frame{*source.record(), 0};
    // Sets the region record anew for each run, so no run depends on what the previous one left
    // there, and varies just the text flag. The output picture is kept between runs, which is what
    // makes the second one see an unchanged page.
    auto run = [&](int32_t text_flag) {
        f.roi.regions = {rects, 0, 1};
        f.seq.text_flags[0] = text_flag;
        return f.pre->Process(out.record(), &frame);
    };
    ASSERT_EQ(run(1), 0u);
    ASSERT_NE(f.seq.content_map, nullptr);
    // The reference is taken once and read after every run, so later checks see the map as the
    // latest run left it. Anything to be compared across runs has to be copied out, as is done
    // with the classes.
    const krvContentMap& map = *f.seq.content_map;
    const int mbs = map.mb_width * map.mb_height;
    // 360 rows are 22.5 macroblocks and round up to 23, which with 40 columns makes 920.
    ASSERT_EQ(mbs, 40 * 23);
    // The first reference is the working picture as it was made, black: nothing is static.
    ASSERT_NE(map.static_mask, nullptr);
    EXPECT_EQ(std::count(map.static_mask, map.static_mask + mbs, 1), 0);
    ASSERT_EQ(f.seq.content_flag, 1);
    const std::vector<uint8_t> classes(map.classes, map.classes + mbs);

    ASSERT_EQ(run(1), 0u);
    ASSERT_NE(map.static_mask, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(map.static_mask, map.static_mask + mbs), std::vector<uint8_t>(size_t(mbs), 1));
    EXPECT_EQ(std::vector<uint8_t>(map.classes, map.classes + mbs), classes);
    EXPECT_EQ(f.seq.content_flag, 1);

    // The top-left macroblock changes: only it is looked at again.
    for (int y = 0; y < 16; ++y) std::memset(out.luma(0, y), 255, 16);
    // The block held the start of the first text line, drawn from column 6 and row 4, so painting
    // it white is a real change. Macroblock 0 loses its static mark and the other 919 keep theirs.
    ASSERT_EQ(run(1), 0u);
    ASSERT_NE(map.static_mask, nullptr);
    EXPECT_EQ(map.static_mask[0], 0);
    EXPECT_EQ(std::count(map.static_mask, map.static_mask + mbs, 1), mbs - 1);

    ASSERT_EQ(run(0), 0u);
    EXPECT_EQ(map.static_mask, nullptr);
}

// A frame that is not coded is analysed: its colour conversion and content detection run
// into a picture of the pre-processing's own, the coding steps and the region output do not,
// and the detector's classes and the converted picture are what the next frame starts from.
TEST(enc_preprocess_runner, an_analysis_pass_updates_the_classes_without_making_a_picture) {
    const std::string page = text_page_luma(640, 360);
    if (page.empty()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with drawtext");
    fixture f(640, 360);
    // Scroll detection, scaling, sharpening and scene change are all switched on so that their
    // absence from the plan is the analysis pass's doing and not a matter of settings.
    f.seq.color_convert = 2, f.seq.content_detect = 2, f.seq.detect_complx = 2, f.seq.scroll_detect = 1;
    f.seq.scale = 32768;
    f.layer.width = 320, f.layer.height = 180;
    f.layer.sharpen = 1, f.layer.scene_change_detect = 1, f.layer.scene_change_switch = 1;
    // A record of this type makes a normal Process end with a control call for the region output.
    // It is supplied here so that the check for no control step has something to rule out.
    krvRoiFrameRecord record{};
    record.type = 1;
    krvPreprocSession s;
    s.roi_source = &f.roi, s.layer_roi = &f.layer_roi, s.seq = &f.seq, s.layer = &f.layer, s.frame_roi = &record;
    s.step_mask[0] = &f.mask[0], s.step_mask[1] = &f.mask[1];
    f.pre->SetSession(s);
    ns_util::krvCThreadMgrWrapper pool;
    krv_result made = 0;
    ASSERT_NE(pool.CreateThreadMgr(1, &made), nullptr);
    f.pre->ShareThreadPool(&pool);
    // The library's conversion writes the page into whatever picture it is given.
    f.log.hook = [&page](const vpp_log::step& st) -> std::optional<ns_util::krv_result> {
        // Rows are copied by the stride of the picture given, since the target is one of the
        // pre-processing's own and its layout need not match the caller's.
        if (st.kind == vpp_log::op::process && st.id == 1)
            for (int y = 0; y < 360; ++y)
                std::memcpy(st.out->plane[0] + size_t(y) * st.out->stride[0], page.data() + size_t(y) * 640, 640);
        // Control calls are accepted, so one that did happen would be recorded without failing the
        // run. An empty result leaves the call to the recorder's usual answer.
        if (st.kind == vpp_log::op::control) return 0;
        return std::nullopt;
    };
    picture source(640, 360);
    int32_t rects[] = {0, 0, 640, 360};
    f.roi.regions = {rects, 0, 1};
    krvPreprocFrame frame{*source.record(), 0};
    f.pre->SetPass(0);
    f.log.steps.clear();
    ASSERT_EQ(f.pre->Analyse(&frame), 0u);

    int32_t n = 0, ids[krvCEncPreprocess::kMaxSteps];
    f.pre->GetStepIds(&n, ids);
    EXPECT_EQ(std::vector<int32_t>(ids, ids + n), (std::vector<int32_t>{step::colour_convert, step::content_detect}));
    ASSERT_EQ(f.log.calls.size(), 1u);
    EXPECT_EQ(f.log.calls[0].method, 1);
    EXPECT_NE(f.log.calls[0].out.plane[0], nullptr);
    for (const auto& [kind, id] : f.log.steps) EXPECT_NE(kind, vpp_log::op::control) << id;
    // Both words are still at their initial 0, although a conversion ran: an analysis does not
    // report its steps as those of a coded frame.
    EXPECT_EQ(f.mask[0] | f.mask[1], 0u);
    EXPECT_EQ(f.layer.scene_change_result, 0);
    // The detector saw the page.
    ASSERT_NE(f.seq.content_map, nullptr);
    const krvContentMap& map = *f.seq.content_map;
    EXPECT_EQ(map.mb_width * map.mb_height, 40 * 23);
    EXPECT_EQ(f.seq.content_flag, 1);
    // The detector's own count must agree with the map it published, where the classes 0 and 255
    // do not count as content.
    EXPECT_EQ(f.pre->content_detector()->content_macroblocks(),
              std::count_if(map.classes, map.classes + 40 * 23, [](uint8_t c) { return c != 0 && c != 255; }));

    // Without content detection nothing is analysed.
    f.log.calls.clear();
    // Colour conversion is still switched on, but its picture would serve nobody without the
    // detector, so the plan is empty and the library is not called.
    f.seq.content_detect = 0;
    ASSERT_EQ(f.pre->Analyse(&frame), 0u);
    EXPECT_EQ(f.pre->step_count(), 0);
    EXPECT_TRUE(f.log.calls.empty());
}

TEST(enc_preprocess_runner, a_scene_step_off_its_input_fails_before_the_detector_is_made) {
    fixture f;
    f.seq.color_convert = 2, f.layer.scene_change_detect = 1, f.layer.scene_change_switch = 1;
    picture source(1280, 720), out(1280, 720), other(1280, 720);
    // The run behind plan() stops at the failing conversion, so the scene step has been planned
    // but has not run, and no detector has been made.
    f.plan(out.record(), *source.record());
    ASSERT_EQ(f.pre->step_count(), 2);
    // Scene change must have the same picture as input and output. Pointing the planned step's
    // output elsewhere breaks that rule, and RunSteps then runs the altered plan without planning
    // again.
    f.pre->step(1).out = *other.record();
    EXPECT_EQ(f.pre->RunSteps(), krv_preproc_rc::scene_not_in_place);
    EXPECT_EQ(f.pre->scene_detector(), nullptr);
}

TEST(enc_preprocess_runner, class_two_detects_on_a_quarter_picture_that_becomes_the_next_reference) {
    fixture f;
    f.seq.color_convert = 2, f.layer.scene_change_detect = 1, f.layer.scene_change_switch = 1;
    f.layer.frame_class = 2;
    // The full picture's luma of 90 differs from the 60 written by the hook, so finding 60 below
    // proves that the detector's picture came from the library's scaling call.
    picture source(1280, 720), out(1280, 720, 90);
    krvPreprocFrame frame{*source.record(), 0};
    f.log.hook = [](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
        // The library's nearest-neighbour quarter: a flat 60, an unmistakable cut from black.
        if (s.kind == vpp_log::op::process && s.id == 27)
            for (int y = 0; y < s.out->region_height; ++y)
                std::memset(s.out->plane[0] + size_t(y) * s.out->stride[0], 60, size_t(s.out->region_width));
        return std::nullopt;
    };
    ASSERT_EQ(f.pre->Process(out.record(), &frame), 0u);
    ASSERT_EQ(f.log.calls.size(), 2u);
    EXPECT_EQ(f.log.calls[1].method, 27);
    // A quarter of each side: 1280 / 4 and 720 / 4.
    EXPECT_EQ(f.log.calls[1].out.region_width, 320);
    EXPECT_EQ(f.log.calls[1].out.region_height, 180);
    EXPECT_EQ(f.log.calls[1].out.side_info_size, 16);
    EXPECT_EQ(f.layer.scene_change_result, 1);  // against the first reference, all black
    // After the run the step's auxiliary picture holds the quarter just examined. Its first and
    // last samples, the latter at column 319 of row 179, show that it is filled to the corners.
    const krvPreprocStep& scene = f.pre->step(1);
    EXPECT_EQ(scene.aux.region_width, 320);
    EXPECT_EQ(scene.aux.plane[0][0], 60);
    EXPECT_EQ(scene.aux.plane[0][size_t(179) * scene.aux.stride[0] + 319], 60);
    // The same quarter again: no change.
    ASSERT_EQ(f.pre->Process(out.record(), &frame), 0u);
    EXPECT_EQ(f.layer.scene_change_result, 0);
}

TEST(enc_preprocess_runner, the_region_output_stage_and_failing_library_codes) {
    fixture f;
    f.seq.color_convert = 2, f.seq.color_adapt = 1;
    picture source(1280, 720), out(1280, 720);
    krvPreprocFrame frame{*source.record(), 0};
    krvRoiFrameRecord record{};
    record.type = 1;
    // While the record is disabled the region output stage is passed over, which shows as a run
    // without any control call. Clearing the flag below is enough to bring the call back.
    record.disabled = 1;
    krvPreprocSession s;
    s.roi_source = &f.roi, s.layer_roi = &f.layer_roi, s.seq = &f.seq, s.layer = &f.layer, s.frame_roi = &record;
    f.pre->SetSession(s);
    ASSERT_EQ(f.pre->Process(out.record(), &frame), 0u);
    for (const auto& [kind, id] : f.log.steps) EXPECT_NE(kind, vpp_log::op::control);

    record.disabled = 0;
    f.log.steps.clear();
    f.log.hook = [](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
        // The recorder refuses controls by default, so they have to be accepted here for the run
        // to end with 0.
        if (s.kind == vpp_log::op::control) return 0;
        return std::nullopt;
    };
    ASSERT_EQ(f.pre->Process(out.record(), &frame), 0u);
    ASSERT_FALSE(f.log.steps.empty());
    // Being the last entry matters: the regions are put out after the picture steps have finished.
    EXPECT_EQ(f.log.steps.back(), std::make_pair(vpp_log::op::control, 26u));

    // The conversion's Process fails: its code ends the run, colour adaption never runs.
    f.log.steps.clear();
    // Steps count from 0 in the freshly cleared log, so the third is refused. Process passes the
    // recorder's code 1 on, and a log of exactly three entries shows that nothing was called
    // afterwards.
    f.log.refuseStep = 2;
    EXPECT_EQ(f.pre->Process(out.record(), &frame), 1u);
    EXPECT_EQ(f.log.steps.size(), 3u);
}

TEST(enc_preprocess_runner, changed_regions_convert_one_by_one_and_a_rotation_turns_the_records) {
    fixture f;
    f.seq.color_convert = 1, f.seq.rotate = 1;
    f.rotation = 1;
    picture source(1280, 720), out(720, 1280);
    // A quarter turn swaps the sides, so the layer and the output are 720x1280 for a 1280x720
    // source.
    f.layer.width = 720, f.layer.height = 1280;
    // The first rectangle has an odd width, and the second reaches beyond the right and bottom
    // edges; they exercise the evening and the clipping.
    int32_t rects[] = {10, 20, 101, 50, 1200, 700, 200, 100};
    f.roi.regions = {rects, 0, 2};
    krvPreprocFrame frame{*source.record(), f.rotation};
    f.pre->SetPass(0);
    ASSERT_EQ(f.pre->Process(out.record(), &frame), 0u);
    // One conversion per rectangle, widths made even and kept inside the picture.
    ASSERT_EQ(f.log.calls.size(), 3u);
    EXPECT_EQ(f.log.calls[0].method, 1);
    EXPECT_EQ(f.log.calls[0].out.region_x, 10);
    // 101 is raised to 102.
    EXPECT_EQ(f.log.calls[0].out.region_width, 102);
    EXPECT_EQ(f.log.calls[1].out.region_x, 1200);
    // 1200 + 200 passes the right edge, leaving 1280 - 1200 = 80 columns; likewise 720 - 700 = 20
    // rows.
    EXPECT_EQ(f.log.calls[1].out.region_width, 80);
    EXPECT_EQ(f.log.calls[1].out.region_height, 20);
    // Both rectangles land in one scratch picture, because the rotation still has to read the
    // whole of it before it writes the caller's.
    EXPECT_EQ(f.log.calls[0].out.plane[0], f.log.calls[1].out.plane[0]);
    EXPECT_NE(f.log.calls[0].out.plane[0], out.record()->plane[0]);
    // The rotation: its quarter turns first, then the picture into the caller's.
    EXPECT_EQ(f.log.calls[2].method, 2);
    EXPECT_EQ(f.log.calls[2].out.plane[0], out.record()->plane[0]);
    EXPECT_EQ(f.log.params.back().id, 2u);
    EXPECT_EQ(f.log.params.back().value, 1);
    // The record is turned from the original rectangle: left is 720 - 20 - 50 = 650, and the
    // height is the old width of 101. The 102 was for the library call alone.
    EXPECT_EQ(std::vector<int32_t>(rects, rects + 4), (std::vector<int32_t>{650, 10, 50, 101}));
    EXPECT_EQ(f.mask[1], 0x2u | 0x4u);
}

}  // namespace
