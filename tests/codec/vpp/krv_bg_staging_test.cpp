// The background extraction's helper objects and its input stage: the aspect fit, the
// staged replacement (fill, crop, fit, scale, rotation) beside libyuv's rotation and bilinear
// scaling, and the input conversion with its padding to whole blocks.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/util/krv_memory.h"
#include "codec/vpp/bgx_frame.h"
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_upsample_bilinear.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/vpp_test_picture.h"

namespace ns_vpp {
namespace krv_bg_staging_test {

namespace rc = krv_vpp_rc;
using namespace bgx_test;
using ns_util::krv_aligned_malloc_fail_nth;

// ---- helpers

TEST(bgx_staging, helpers_are_made_once_in_order_and_each_failure_has_its_code) {
    // The n-th allocation fails, for every n: the codes appear in the order of making.
    std::vector<krv_result> codes;
    // Runs past the number of allocations the call makes: once n exceeds it nothing fails, the
    // result is 0 and no code is added, so 64 only has to be large enough.
    for (int n = 1; n <= 64; ++n) {
        // Made before the failure is armed, so the count starts with the first allocation inside
        // EnsureHelpers and each n meets an extraction that has no helpers yet.
        auto x = NewExtraction();
        krv_aligned_malloc_fail_nth(n);
        const krv_result result = x->EnsureHelpers();
        krv_aligned_malloc_fail_nth(0);
        // One helper may allocate several times and give the same code for neighbouring n, so only
        // a change of code is recorded. A code that came back later would be added a second time
        // and break the comparison below.
        if (result != 0 && (codes.empty() || codes.back() != result)) codes.push_back(result);
    }
    EXPECT_EQ(codes, (std::vector<krv_result>{rc::bgx_no_converter, rc::bgx_no_rotator, rc::bgx_no_scaler,
                                              rc::bgx_no_upsampler}));

    // A failure keeps what was made; the next call makes the rest, and then nothing anew.
    auto x = NewExtraction();
    // Only the first allocation fails, so the converter is the helper that is lacking. The call
    // after disarming has to succeed on the same object, not on a new one.
    krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(x->EnsureHelpers(), rc::bgx_no_converter);
    krv_aligned_malloc_fail_nth(0);
    ASSERT_EQ(x->EnsureHelpers(), 0u);
    const void* made[4] = {x->Converter(), x->Rotator(), x->Scaler(), x->UpSampler()};
    for (const void* m : made)
        EXPECT_NE(m, nullptr);
    ASSERT_EQ(x->EnsureHelpers(), 0u);
    const void* again[4] = {x->Converter(), x->Rotator(), x->Scaler(), x->UpSampler()};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(made[i], again[i]) << "made once";
}

// ---- the aspect fit

TEST(bgx_staging, aspect_fit_centres_the_largest_rectangle_of_even_values) {
    // w × h is the picture, tw : th the wanted aspect, of which only the ratio counts; want is the
    // rectangle inside the picture.
    struct fit_case {
        int32_t w, h, tw, th;
        krvBgRect want;
    };
    // The side that is too long is cut and the rest centred, then values are cleared to even. 1920
    // × 1080 into 4:3 keeps 1080 × 4 / 3 = 1440 columns from (1920 − 1440) / 2 = 240. For 1280 ×
    // 726 into 16:9 the 720 rows would start at 3, which becomes 2; for 360 × 640 the height 202.5
    // becomes 202 and the start 219 becomes 218.
    const fit_case cases[] = {
        {1920, 1080, 4, 3, {240, 0, 1440, 1080}},
        {640, 480, 16, 9, {0, 60, 640, 360}},
        {1280, 720, 1280, 720, {0, 0, 1280, 720}},
        {1280, 722, 16, 9, {0, 0, 1280, 722}},      // 1.7729 against 1.7778: within 0.01
        {1280, 724, 16, 9, {0, 0, 1280, 724}},      // 1.7680: still within
        {1280, 726, 16, 9, {0, 2, 1280, 720}},      // 1.7631: cropped
        {641, 480, 641, 480, {0, 0, 640, 480}},     // odd values cleared to even
        {641, 481, 4, 3, {0, 0, 640, 480}},         // within 0.01: the whole, cleared to even
        {1001, 500, 16, 9, {56, 0, 888, 500}},      // 500 × 16 / 9 = 888.9 truncated; (1001 − 888) >> 1
        {360, 640, 1280, 720, {0, 218, 360, 202}},  // a portrait picture into a landscape frame
    };
    for (const fit_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " into " << c.tw << ":" << c.th);
        const krvBgRect r = krv_fit_aspect_rect(c.w, c.h, c.tw, c.th);
        EXPECT_EQ(r.x, c.want.x);
        EXPECT_EQ(r.y, c.want.y);
        EXPECT_EQ(r.width, c.want.width);
        EXPECT_EQ(r.height, c.want.height);
    }
}

// ---- the replacement

// A smooth I420 picture (gradients of at most 2 a pixel), as a replacement is.
void Smooth(picture* p) {
    p->Fill([](int k, int x, int y) {
        // The wave runs 0..199 and back to 0, with 199 and 0 each given twice at the turns, so
        // samples stay within 20..219 and one step in x or y changes them by at most 1. Two
        // bilinear scalers can then be compared with a small tolerance.
        const int v = (k * 40 + x + y) % 400;  // a triangle wave: no jumps
        return uint8_t(20 + (v < 200 ? v : 399 - v));
    });
}

// Gives an extraction ready for StageBackgroundPicture: background set, working size w × h,
// helpers made. The source picture ends with this function, so tests must read the background
// through x->Background() and not through the source.
std::unique_ptr<krvCBackgroundExtraction> WithBackground(int32_t bw, int32_t bh, int32_t w, int32_t h) {
    auto x = NewExtraction();
    picture source(ns_util::VIDEOFMT_I420, bw, bh);
    Smooth(&source);
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(x->SetParam(krvCBackgroundExtraction::kParamBackground, &source.record), 0u);
    EXPECT_EQ(x->EnsureSize(w, h), 0u);
    EXPECT_EQ(x->EnsureHelpers(), 0u);
    return x;
}

// Borrows the samples and owns nothing; it is valid only as long as the picture's buffer.
struct plane_view {
    const uint8_t* data;
    int32_t stride;
};
// Gives the first sample of the record's region in plane k. The region is kept in luma samples, so
// the chroma planes halve both offsets: a region at 20,10 starts at 10,5 in planes 1 and 2.
plane_view PlaneAt(const krvPicture& p, int k) {
    const int32_t shift = k == 0 ? 0 : 1;
    return {p.plane[k] + int64_t(p.region_y >> shift) * p.stride[k] + (p.region_x >> shift), p.stride[k]};
}

// The largest difference between the staged region and libyuv's picture (I420, w × h).
int32_t LargestDifference(const krvPicture& staged, const std::vector<uint8_t> planes[3], int32_t w,
                          int32_t h) {
    // Compares samples only within the region, so padding is not looked at. The peer planes are
    // expected without gaps between rows, each row as long as the plane is wide.
    int32_t largest = 0;
    for (int k = 0; k < 3; ++k) {
        // Chroma sizes round up, so 642 × 362 gives 321 × 181 and an odd luma size still has its
        // last chroma column and row.
        const int32_t pw = k == 0 ? w : (w + 1) / 2, ph = k == 0 ? h : (h + 1) / 2;
        const plane_view s = PlaneAt(staged, k);
        for (int32_t y = 0; y < ph; ++y)
            for (int32_t c = 0; c < pw; ++c)
                largest = std::max(
                    largest, std::abs(s.data[int64_t(y) * s.stride + c] - planes[k][size_t(y * pw + c)]));
    }
    return largest;
}

// libyuv's bilinear scaling of a rectangle of an I420 record into w × h.
void PeerScale(const krvPicture& from, const krvBgRect& r, int32_t w, int32_t h,
               std::vector<uint8_t> out[3]) {
    // A copy of the record that shares its planes: only the region's origin moves, by r relative
    // to the region already there, and the caller's record keeps its own.
    krvPicture region = from;
    region.region_x += r.x;
    region.region_y += r.y;
    const plane_view y = PlaneAt(region, 0), u = PlaneAt(region, 1), v = PlaneAt(region, 2);
    out[0].assign(size_t(w * h), 0);
    out[1].assign(size_t((w + 1) / 2 * ((h + 1) / 2)), 0);
    out[2].assign(out[1].size(), 0);
    // A failing ASSERT leaves only this helper; the calling test goes on with the planes zeroed
    // above, so a further mismatch there can follow from this one.
    ASSERT_EQ(libyuv::I420Scale(y.data, y.stride, u.data, u.stride, v.data, v.stride, r.width, r.height,
                                out[0].data(), w, out[1].data(), (w + 1) / 2, out[2].data(), (w + 1) / 2, w,
                                h, libyuv::kFilterBilinear),
              0);
}

TEST(bgx_staging, fill_mode_fills_the_three_planes_once_per_change) {
    auto x = NewExtraction();
    picture mask(3328, 64, 48);
    ASSERT_EQ(x->SetParam(krvCBackgroundExtraction::kParamMask, &mask.record), 0u);
    uint8_t green[3] = {0, 255, 0};
    ASSERT_EQ(x->SetParam(krvCBackgroundExtraction::kParamFillColour, green), 0u);
    ASSERT_EQ(x->EnsureSize(64, 48), 0u);
    ASSERT_EQ(x->StageBackgroundPicture(), 0u);
    EXPECT_FALSE(x->BackgroundChanged());
    const krvPicture& r = x->Replacement();
    // Y, U and V of pure green with the full-range BT.601 weights, fractions dropped: 0.587 × 255
    // = 149.7, 128 − 0.331 × 255 = 43.6 and 128 − 0.419 × 255 = 21.2.
    const uint8_t want[3] = {149, 43, 21};
    for (int k = 0; k < 3; ++k) {
        // Each plane is read as one run of n bytes, which needs a stride equal to the plane's
        // width at this size.
        const int32_t n = k == 0 ? 64 * 48 : 64 * 48 / 4;
        for (int32_t i = 0; i < n; ++i)
            ASSERT_EQ(r.plane[k][i], want[k]) << "plane " << k << " at " << i;
    }
    EXPECT_EQ(x->StagedBackground().plane[0], r.plane[0]);
    // A sample no fill would give: if the second call filled again, it would turn back to 149.
    r.plane[0][0] = 7;
    ASSERT_EQ(x->StageBackgroundPicture(), 0u);
    EXPECT_EQ(r.plane[0][0], 7) << "no change, no fill";
}

TEST(bgx_staging, a_crop_of_the_working_size_is_the_record_and_others_are_scaled) {
    auto x = WithBackground(320, 180, 160, 90);
    const krvPicture& bg = x->Background();
    const krvPicture& replacement = x->Replacement();
    const uint8_t untouched = replacement.plane[0][0];

    // The frame's size: the staged record points into the background, no pixel moves.
    const krvBgRect same{20, 10, 160, 90};
    // Crop and working size are both 160 × 90, so there is nothing to scale and the record only
    // needs its region moved.
    x->SetCropRectangle(&same);
    ASSERT_EQ(x->StageBackgroundPicture(), 0u);
    EXPECT_FALSE(x->BackgroundChanged());
    EXPECT_EQ(x->StagedBackground().plane[0], bg.plane[0]);
    EXPECT_EQ(x->StagedBackground().region_x, 20);
    EXPECT_EQ(x->StagedBackground().region_y, 10);
    EXPECT_EQ(x->StagedBackground().region_width, 160);
    EXPECT_EQ(replacement.plane[0][0], untouched);

    // Larger: the bilinear scaler, beside libyuv's bilinear scale.
    std::vector<uint8_t> peer[3];
    // Larger than the frame in both directions, 240 to 160 and 134 to 90, so the picture is
    // reduced.
    const krvBgRect larger{40, 20, 240, 134};
    x->SetCropRectangle(&larger);
    ASSERT_EQ(x->StageBackgroundPicture(), 0u);
    EXPECT_EQ(x->StagedBackground().plane[0], replacement.plane[0]);
    PeerScale(bg, larger, 160, 90, peer);
    EXPECT_LE(LargestDifference(x->StagedBackground(), peer, 160, 90), 2);

    // The same rectangle again with nothing changed stages nothing.
    replacement.plane[0][0] = uint8_t(replacement.plane[0][0] ^ 0x55);
    // The flipped sample stands for a result that a new staging would overwrite; as long as it
    // survives, the call did no scaling.
    const uint8_t marked = replacement.plane[0][0];
    ASSERT_EQ(x->StageBackgroundPicture(), 0u);
    EXPECT_EQ(replacement.plane[0][0], marked);

    // Narrower: the up-sampler, beside libyuv too.
    const krvBgRect narrower{100, 50, 100, 60};
    x->SetCropRectangle(&narrower);
    ASSERT_EQ(x->StageBackgroundPicture(), 0u);
    PeerScale(bg, narrower, 160, 90, peer);
    EXPECT_LE(LargestDifference(x->StagedBackground(), peer, 160, 90), 2);

    // Which object scaled: the up-sampler takes a source half as wide and high in one pass,
    // and a source that is only lower too; the scaler leaves it alone.
    auto y = WithBackground(320, 180, 160, 96);
    // Against the 160 × 96 frame, half doubles exactly in both directions, lower has too many
    // columns but too few rows, and wider is reduced in both.
    const krvBgRect half{0, 0, 80, 48}, lower{0, 0, 240, 48}, wider{0, 0, 240, 134};
    y->SetCropRectangle(&half);
    ASSERT_EQ(y->StageBackgroundPicture(), 0u);
    EXPECT_EQ(y->UpSampler()->Mode(), krvCUpSampleBilinear::kModeFixed | 1);
    y->SetCropRectangle(&wider);
    ASSERT_EQ(y->StageBackgroundPicture(), 0u);
    // Only the up-sampler's own work changes its mode, so the value left by the half crop shows
    // that it was not used here. This check therefore has to come after the half crop and before
    // the lower one.
    EXPECT_EQ(y->UpSampler()->Mode(), krvCUpSampleBilinear::kModeFixed | 1) << "the scaler reduced it";
    y->SetCropRectangle(&lower);
    ASSERT_EQ(y->StageBackgroundPicture(), 0u);
    EXPECT_EQ(y->UpSampler()->Mode(), krvCUpSampleBilinear::kModeFallback);
}

TEST(bgx_staging, without_a_crop_the_output_aspect_is_fitted_and_staged_once_per_change) {
    auto x = WithBackground(320, 240, 160, 90);  // 4:3 into 16:9: rows 30..209
    ASSERT_EQ(x->StageBackgroundPicture(), 0u);
    // Two separate flags: the staging takes up the pending background change and at the same time
    // marks the staged picture as new.
    EXPECT_TRUE(x->StagedChanged());
    EXPECT_FALSE(x->BackgroundChanged());
    std::vector<uint8_t> peer[3];
    // The whole width is kept and 320 × 9 / 16 = 180 rows remain, starting at (240 − 180) / 2 =
    // 30.
    PeerScale(x->Background(), {0, 30, 320, 180}, 160, 90, peer);
    EXPECT_LE(LargestDifference(x->StagedBackground(), peer, 160, 90), 2);

    const krvPicture& replacement = x->Replacement();
    replacement.plane[1][0] = uint8_t(replacement.plane[1][0] ^ 0x55);
    const uint8_t marked = replacement.plane[1][0];
    ASSERT_EQ(x->StageBackgroundPicture(), 0u);
    EXPECT_EQ(replacement.plane[1][0], marked) << "unchanged";
    int32_t code = 0;  // a rotation code given anew changes the background
    // The code's value need not differ: setting the parameter is enough to have the picture staged
    // again, and that overwrites the flipped sample.
    ASSERT_EQ(x->SetParam(krvCBackgroundExtraction::kParamRotation, &code), 0u);
    ASSERT_EQ(x->StageBackgroundPicture(), 0u);
    EXPECT_NE(replacement.plane[1][0], marked);

    // A picture of the frame's own size is staged as its record.
    auto same = WithBackground(160, 90, 160, 90);
    ASSERT_EQ(same->StageBackgroundPicture(), 0u);
    EXPECT_EQ(same->StagedBackground().plane[0], same->Background().plane[0]);
}

TEST(bgx_staging, rotations_turn_the_background_as_libyuv_does) {
    struct rotation_case {
        // Counts quarter turns against libyuv's clockwise ones, so code c pairs with (4 − c) × 90
        // degrees: 3 with 90, 2 with 180, 1 with 270.
        int32_t code;  // parameter 4: the replacement turns the other way
        libyuv::RotationMode peer;
        int32_t bw, bh, w, h;
    };
    // 362 and 642 are not multiples of 16, so the turn has to cope with a partial last block. In
    // the first three cases the turned size is the frame's and the samples must match exactly.
    const rotation_case cases[] = {
        {3, libyuv::kRotate90, 362, 642, 642, 362},
        {2, libyuv::kRotate180, 642, 362, 642, 362},
        {1, libyuv::kRotate270, 362, 642, 642, 362},
        {3, libyuv::kRotate90, 360, 640, 320, 180},  // turned, then halved
    };
    for (const rotation_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << ", " << c.bw << "x" << c.bh);
        auto x = WithBackground(c.bw, c.bh, c.w, c.h);
        int32_t code = c.code;
        ASSERT_EQ(x->SetParam(krvCBackgroundExtraction::kParamRotation, &code), 0u);
        ASSERT_EQ(x->StageBackgroundPicture(), 0u);
        // Both sides are rounded up to 16 and given 16 more, with half as much again for chroma:
        // 362 × 642 becomes 368 × 656, and 384 × 672 × 3 / 2 = 387072 bytes.
        const int32_t aw = (c.bw + 15) & ~15, ah = (c.bh + 15) & ~15;
        EXPECT_EQ(x->RotationBufferSize(), int64_t(aw + 16) * (ah + 16) * 3 / 2);

        const bool quarter = c.code != 2;
        // A quarter turn swaps width and height; a half turn keeps them.
        const int32_t tw = quarter ? c.bh : c.bw, th = quarter ? c.bw : c.bh;
        std::vector<uint8_t> turned[3] = {std::vector<uint8_t>(size_t(tw * th)),
                                          std::vector<uint8_t>(size_t((tw + 1) / 2 * ((th + 1) / 2))),
                                          std::vector<uint8_t>(size_t((tw + 1) / 2 * ((th + 1) / 2)))};
        const krvPicture& bg = x->Background();
        // Reads from the start of each plane without the region's offset, so it fits only a
        // background whose region begins at 0,0.
        ASSERT_EQ(libyuv::I420Rotate(bg.plane[0], bg.stride[0], bg.plane[1], bg.stride[1], bg.plane[2],
                                     bg.stride[2], turned[0].data(), tw, turned[1].data(), (tw + 1) / 2,
                                     turned[2].data(), (tw + 1) / 2, c.bw, c.bh, c.peer),
                  0);
        // Equal widths mean equal sizes in these cases, so no scaling follows and the staged
        // record points straight at the rotation buffer.
        if (tw == c.w) {
            EXPECT_EQ(x->StagedBackground().plane[0], x->RotationBuffer()) << "the turned picture's record";
            EXPECT_EQ(LargestDifference(x->StagedBackground(), turned, tw, th), 0);
        } else {
            // libyuv's turned picture scaled by libyuv.
            std::vector<uint8_t> peer[3] = {std::vector<uint8_t>(size_t(c.w * c.h)),
                                            std::vector<uint8_t>(size_t(c.w * c.h / 4)),
                                            std::vector<uint8_t>(size_t(c.w * c.h / 4))};
            ASSERT_EQ(libyuv::I420Scale(turned[0].data(), tw, turned[1].data(), tw / 2, turned[2].data(),
                                        tw / 2, tw, th, peer[0].data(), c.w, peer[1].data(), c.w / 2,
                                        peer[2].data(), c.w / 2, c.w, c.h, libyuv::kFilterBilinear),
                      0);
            EXPECT_LE(LargestDifference(x->StagedBackground(), peer, c.w, c.h), 2);
        }
    }
}

TEST(bgx_staging, a_rotation_buffer_that_cannot_be_made_is_reported_and_tried_again) {
    auto x = WithBackground(362, 642, 642, 362);
    int32_t code = 1;
    ASSERT_EQ(x->SetParam(krvCBackgroundExtraction::kParamRotation, &code), 0u);
    // WithBackground has already made the helpers, so the first allocation from here on is the
    // rotation buffer's.
    krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(x->StageBackgroundPicture(), rc::bgx_no_rotation_buffer);
    krv_aligned_malloc_fail_nth(0);
    // The change must stay pending after the failure; were it cleared, the next call would find
    // nothing to do and never make the buffer.
    EXPECT_TRUE(x->BackgroundChanged());
    EXPECT_EQ(x->RotationBufferSize(), 0);
    ASSERT_EQ(x->StageBackgroundPicture(), 0u);
    EXPECT_GT(x->RotationBufferSize(), 0);
}

// ---- the input

TEST(bgx_staging, input_is_converted_and_padded_by_its_last_column_then_its_last_row) {
    auto x = NewExtraction();
    // 642 × 362 fills no whole number of 16 × 16 blocks, so 14 columns and 6 rows of padding are
    // needed to reach 656 × 368.
    ASSERT_EQ(x->EnsureSize(642, 362), 0u);
    ASSERT_EQ(x->EnsureHelpers(), 0u);
    picture in(ns_util::VIDEOFMT_I420, 642, 362);
    in.Random(5);
    picture out(ns_util::VIDEOFMT_I420, 642, 362);
    krvPicture* converted = nullptr;
    krvPicture* second = nullptr;
    ASSERT_EQ(x->ConvertInput(&converted, &second, &in.record, &out.record), 0u);
    EXPECT_EQ(converted, &x->ConvertedInput());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->plane[0], converted->plane[0]);
    EXPECT_EQ(x->CurrentInput(), &in.record);
    EXPECT_EQ(x->CurrentOutput(), &out.record);

    // The region as the converter gives it on its own.
    picture want(ns_util::VIDEOFMT_RGB_PLANAR, 642, 362);
    // A converter of its own gives the expected samples, so the loop below tests the padding and
    // the placing, not the colour arithmetic.
    std::unique_ptr<krvCColorSpaceCvt> cvt(krvCColorSpaceCvt::Create(ns_util::g_krvCpuFlags));
    ASSERT_EQ(cvt->Process(&in.record, &want.record), 0u);
    for (int k = 0; k < 3; ++k) {
        const uint8_t* plane = converted->plane[k];
        const int32_t stride = converted->stride[k];
        ASSERT_EQ(stride, 656);
        for (int32_t y = 0; y < 368; ++y) {
            // Rows 362..367 repeat row 361 as columns 642..655 repeat column 641, so the lower
            // right corner holds the sample at 641,361 throughout.
            const int32_t from_y = std::min(y, 361);
            for (int32_t c = 0; c < 656; ++c)
                ASSERT_EQ(plane[y * stride + c], want.at(k, std::min(c, 641), from_y))
                    << "plane " << k << " at " << c << "," << y;
        }
    }
}

}  // namespace
}  // namespace ns_vpp
