// The background extraction end to end on seeded clips: a person walking in front of a green
// screen (learned with the strict key variant), a blue screen and a beige wall (learned at a
// point on them), at 1280 × 720 and 640 × 360. The screens' scenes hold a grey stand too,
// which is foreground. The mask is judged against the drawing
// away from the person's outline, the output against the replacement and the camera, and
// the slices against one pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codec/vpp/bgx_clip_frames.h"

namespace ns_vpp {
namespace krv_bgx_clip_test {

using namespace bgx_test;
using ns_util::krvPicture;
using ns_util::VIDEOFMT_I420;
using ns_util::VIDEOFMT_RGB_PLANAR;

constexpr int32_t kFrames = 36;  // past the 32 frames before the temporal smoothing starts

struct clip_case {
    const char* name;
    bgx_clip::backdrop backdrop;
    int32_t width, height;
    double needed;  // of the judged pixels the mask must get right
};

struct clip_run {
    std::vector<std::vector<uint8_t>> outputs, masks;
    krv_result learned = 1;
    uint32_t word = 0;
};

// The clip through one extraction made with `cores` processors: learned from frame 0, then
// every frame processed, with a mask picture or with a grey-violet replacement picture.
clip_run RunClip(const clip_case& c, clip_frames* frames, int32_t cores, bool with_mask) {
    processors n(cores);
    clip_run run;
    auto x = NewExtraction();
    run.learned = LearnClip(x.get(), c.backdrop, frames, &run.word);
    if (run.learned != 0) return run;

    std::vector<uint8_t> mask(size_t(c.width) * c.height);
    clip_picture replacement(VIDEOFMT_I420, c.width, c.height);
    if (with_mask) {
        krvPicture m{};
        m.plane[0] = mask.data();
        m.plane_size[0] = int32_t(mask.size());
        m.stride[0] = m.width = m.region_width = c.width;
        m.height = m.region_height = c.height;
        m.format = 3328;
        EXPECT_EQ(x->SetParam(krvCBackgroundExtraction::kParamMask, &m), 0u);
    } else {
        EXPECT_EQ(StageReplacement(x.get(), &replacement), 0u);
    }
    for (clip_picture& in : frames->inputs) {
        clip_picture out(VIDEOFMT_I420, c.width, c.height);
        const krv_result code = x->Process(&in.record, &out.record);
        EXPECT_EQ(code, 0u) << "frame " << run.outputs.size();
        if (code != 0) break;
        run.outputs.push_back(out.bytes);
        if (with_mask) run.masks.push_back(mask);
    }
    return run;
}

class bgx_clip_test : public testing::TestWithParam<clip_case> {};

// Every fifth frame is judged, the temporal smoothing's first frames among them.
constexpr int32_t kJudgedStep = 5;

TEST_P(bgx_clip_test, mask_follows_the_person) {
    const clip_case& c = GetParam();
    clip_frames frames(c.backdrop, c.width, c.height, kFrames);
    const clip_run run = RunClip(c, &frames, 4, true);
    ASSERT_EQ(run.learned, 0u);
    EXPECT_EQ(run.word >> 24, c.backdrop == bgx_clip::beige_wall ? 2u : 3u) << "solid for the screens only";
    ASSERT_EQ(run.masks.size(), size_t(kFrames));
    for (int32_t f = 0; f < kFrames; f += kJudgedStep) {
        const std::vector<uint8_t>& m = run.masks[size_t(f)];
        const double share = Share(frames.clip, f, [&](int32_t x, int32_t y, bool person) {
            return (m[size_t(y) * c.width + x] >= 128) == person;
        });
        EXPECT_GE(share, c.needed) << "frame " << f;
    }
}

TEST_P(bgx_clip_test, output_shows_the_replacement_and_the_person_and_slices_agree) {
    const clip_case& c = GetParam();
    clip_frames frames(c.backdrop, c.width, c.height, kFrames);
    const clip_run four = RunClip(c, &frames, 4, false);
    ASSERT_EQ(four.outputs.size(), size_t(kFrames));
    const int32_t stride = (c.width + 15) & ~15;
    for (int32_t f = 0; f < kFrames; f += kJudgedStep) {
        const std::vector<uint8_t>& out = four.outputs[size_t(f)];
        const clip_picture& in = frames.inputs[size_t(f)];
        const double share = Share(frames.clip, f, [&](int32_t x, int32_t y, bool person) {
            const int32_t want = person ? in.Luma(x, y) : 150;
            return std::abs(int32_t(out[size_t(y) * stride + x]) - want) <= 12;
        });
        EXPECT_GE(share, c.needed) << "frame " << f;
    }
    const clip_run one = RunClip(c, &frames, 1, false);
    ASSERT_EQ(one.outputs.size(), four.outputs.size());
    for (size_t f = 0; f < one.outputs.size(); ++f)
        EXPECT_TRUE(one.outputs[f] == four.outputs[f]) << "frame " << f << ": one slice differs from four";
}

INSTANTIATE_TEST_SUITE_P(clips, bgx_clip_test,
                         testing::Values(clip_case{"green_screen", bgx_clip::green_screen, 1280, 720, 0.98},
                                         clip_case{"blue_screen", bgx_clip::blue_screen, 1280, 720, 0.98},
                                         clip_case{"beige_wall", bgx_clip::beige_wall, 1280, 720, 0.95},
                                         clip_case{"green_screen", bgx_clip::green_screen, 640, 360, 0.98},
                                         clip_case{"blue_screen", bgx_clip::blue_screen, 640, 360, 0.98},
                                         clip_case{"beige_wall", bgx_clip::beige_wall, 640, 360, 0.95}),
                         [](const testing::TestParamInfo<clip_case>& info) {
                             return std::string(info.param.name) + "_" + std::to_string(info.param.width);
                         });

}  // namespace
}  // namespace ns_vpp
