// The background extraction's noise estimate and the temporal smoothing of the mask: the
// history entries and the level taken from their mean, the weights of the four past frames,
// the wait of 32 frames (again after a size change), and a static noisy scene whose mask
// changes less from frame to frame with the smoothing than without.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "codec/vpp/bgx_mask_rig.h"
#include "codec/vpp/bgx_test_support.h"

namespace ns_vpp {
namespace krv_bg_temporal_test {

using namespace bgx_test;

// Every block a backdrop block now and at the start of the frame; the current frame all
// `level`, the previous one `level + step`.
void StaticBackdrop(krvCBackgroundExtraction* x, uint8_t level, int32_t step) {
    // The planes are filled through the first block's pointers, so the three channels must lie
    // directly behind one another in each of the two frame buffers. A memset value is cut to a
    // byte, so level + step has to stay at or below 255.
    const int32_t current = x->DoubleBufferIndex(), plane = x->AlignedWidth() * x->AlignedHeight();
    krvBgBlock* first = x->Blocks();
    std::memset(first->frameInput[current][0], level, size_t(plane) * 3);
    std::memset(first->frameInput[1 - current][0], level + step, size_t(plane) * 3);
    for (int32_t i = 0; i < x->BlockCount(); ++i)
        x->Blocks()[i].blockClass = x->Blocks()[i].previousClass = kBgClassBackdrop;
}

TEST(bgx_temporal, noise_level_from_the_mean_of_32_entries) {
    struct level_case {
        int32_t step;      // per pixel and channel between the frames
        uint8_t backdrop;  // grey level of the backdrop colour
        int32_t want;
    };
    // The mean of the history equals the step. Against a backdrop of 200, a mean of 3 gives 10,
    // means of 5 to 16 give 16, 20 to 24 stand as they are, and 30 is held at 24. The dark
    // backdrops test the ratio mean / (backdrop + 1) against 0.15.
    const level_case cases[] = {
        {3, 200, 10},  {5, 200, 16},  {15, 200, 16}, {16, 200, 16},
        {20, 200, 20}, {23, 200, 23}, {24, 200, 24}, {30, 200, 24},  // 30 / 201 stays below 0.15
        {5, 20, 3},   // 5 / 21 > 0.15: a dark backdrop, trunc(0.15 · 20) = 3
        {2, 10, 1},   // 2 / 11 > 0.15: trunc(1.5)
        {3, 20, 10},  // 3 / 21 is just below 0.15
    };
    for (const level_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << c.step << ", backdrop " << int(c.backdrop));
        // A new extraction for each case, since entries left by the previous step would shift the
        // mean.
        auto x = NewExtraction();
        ASSERT_EQ(x->EnsureSize(320, 320), 0u);
        std::memset(x->GeneralModel().colour, c.backdrop, 3);
        StaticBackdrop(x.get(), 100, c.step);
        // Each call adds one entry, and 32 equal ones fill the window the level is taken from.
        // With a step of 3 the sum is 96 and the mean 3 again.
        for (int i = 0; i < 32; ++i)
            x->EstimateNoise();
        EXPECT_EQ(x->NoiseEntry(0), c.step);
        EXPECT_EQ(x->NoiseSum(), 32 * c.step);
        EXPECT_EQ(x->NoiseLevel(), c.want);
    }
}

TEST(bgx_temporal, an_empty_sample_or_a_jump_enters_the_history_as_0) {
    struct entry_case {
        const char* name;
        int32_t step;
        bool backdrop;
        int32_t want;
    };
    // The limit is on the rise above the running mean, which is 0 before the first entry: 127 is
    // taken as it is, while 128 is replaced by 0.
    const entry_case cases[] = {
        {"no backdrop block sampled", 10, false, 0},
        {"127 above a mean of 0", 127, true, 127},
        {"128 above a mean of 0", 128, true, 0},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = NewExtraction();
        ASSERT_EQ(x->EnsureSize(320, 320), 0u);
        std::memset(x->GeneralModel().colour, 200, 3);
        StaticBackdrop(x.get(), 0, c.step);
        // Just the present class is changed; previousClass stays backdrop. A step of 10 would
        // otherwise enter as 10, so the 0 shows that a block must be backdrop now to be sampled.
        if (!c.backdrop)
            for (int32_t i = 0; i < x->BlockCount(); ++i)
                x->Blocks()[i].blockClass = kBgClassMixed;
        x->EstimateNoise();
        EXPECT_EQ(x->NoiseEntry(0), c.want);
        EXPECT_EQ(x->NoiseSum(), c.want);
    }
}

TEST(bgx_temporal, agreeing_past_frames_weigh_4_3_2_1_beside_4_for_the_present) {
    for (const form& f : Forms()) {
        for (const int32_t level : {10, 0}) {
            SCOPED_TRACE(testing::Message() << f.name << ", noise level " << level);
            auto x = NewExtraction(f.word);
            ASSERT_EQ(x->EnsureSize(64, 64), 0u);
            std::mt19937 rng(183);
            // The ring index names the slot of the present frame. Planes 0 to 2 of a slot hold
            // colour and plane 3 the alpha.
            const int32_t qs = x->QuarterStride(), ring = x->RingIndex();
            krvBgBlock* b = x->Block(1, 1);
            // The same colours in every frame: nothing moved.
            for (int32_t k = 0; k < 3; ++k) {
                // One 8 × 8 patch per channel covers the block's 4 × 4 samples and a margin of 2
                // around them. Writing it to all five slots makes the past frames agree with the
                // present, so each keeps its full weight.
                std::vector<uint8_t> colour(64);
                for (uint8_t& v : colour)
                    v = uint8_t(rng());
                for (int32_t s = 0; s < 5; ++s)
                    for (int32_t y = -2; y < 6; ++y)
                        for (int32_t c = -2; c < 6; ++c)
                            x->RingPlane(s, k)[b->quarterOffset + y * qs + c] =
                                colour[size_t((y + 2) * 8 + c + 2)];
            }
            int32_t alpha[5][16];  // the present, then 1 .. 4 frames before
            for (int32_t f_back = 0; f_back < 5; ++f_back)
                for (int32_t i = 0; i < 16; ++i) {
                    alpha[f_back][i] = int32_t(rng() & 0xff);
                    // Going back f_back slots wraps round the ring of five; the added 5 keeps the
                    // remainder from turning negative. With ring 1, three frames back is slot (1 +
                    // 5 - 3) % 5 = 3.
                    x->RingPlane((ring + 5 - f_back) % 5, 3)[b->quarterOffset + (i / 4) * qs + i % 4] =
                        uint8_t(alpha[f_back][i]);
                }
            x->SetNoiseLevel(level);
            x->SmoothBlockTemporal(b);
            EXPECT_EQ(b->temporalDone, 1);
            for (int32_t i = 0; i < 16; ++i) {
                // At noise level 0 the present alpha passes through, though temporalDone is still
                // set. Otherwise the weights add up to 14 and the division truncates: a present
                // alpha of 255 over four past zeros gives 1020 / 14 = 72.
                const int32_t want = level == 0 ? alpha[0][i]
                                                : (4 * alpha[1][i] + 3 * alpha[2][i] + 2 * alpha[3][i] +
                                                   alpha[4][i] + 4 * alpha[0][i]) /
                                                      14;
                EXPECT_EQ(b->refinedAlpha[(i / 4) * qs + i % 4], want) << "sample " << i;
            }
        }
    }
}

// A soft disc on the wall: its rim is keyed every frame.
drawing SoftDisc(int32_t w, int32_t h) {
    // The sizes are captured by value because the returned drawing outlives this call.
    return [w, h](int32_t x, int32_t y) {
        // t is 0 within h / 6 of the centre and reaches 1 ten pixels further out. At 96 × 96 the
        // rim therefore runs from radius 16 to 26.
        const double d = std::hypot(x - w / 2.0, y - h / 2.0), t = std::clamp((d - h / 6.0) / 10.0, 0.0, 1.0);
        const auto mix = [t](uint8_t a, uint8_t b) { return uint8_t(a + (b - a) * t + 0.5); };
        return rgb{mix(200, kSceneWall.r), mix(40, kSceneWall.g), mix(50, kSceneWall.b)};
    };
}

// An empty keyed list also gives false, so the caller checks separately that there are keyed
// blocks; without that check the first 32 frames would pass on nothing.
bool AnySmoothed(const krvCBackgroundExtraction& x) {
    for (const krvBgBlock* b : x.KeyedList())
        if (b->temporalDone) return true;
    return false;
}

TEST(bgx_temporal, the_smoothing_waits_32_frames_and_again_after_a_size_change) {
    mask_rig rig(96, 96);
    rig.x->ChooseSlices(96, 96);
    rig.General(kSceneWall, 8, -12, 12);
    const rgb_frame disc = Render(96, 96, SoftDisc(96, 96));
    for (int32_t frame = 0; frame < 33; ++frame) {
        ASSERT_EQ(rig.Frame(disc, ByDistance(kSceneWall, 20)), 0u);
        ASSERT_FALSE(rig.x->KeyedList().empty());
        // Frames 0 to 31 go unsmoothed and the 33rd, index 32, is the first with smoothed blocks.
        EXPECT_EQ(AnySmoothed(*rig.x), frame >= 32) << "frame " << frame;
    }
    EXPECT_EQ(rig.x->FrameCounter(), 33);

    // A new 16-aligned size starts the count again.
    ASSERT_EQ(rig.x->EnsureSize(112, 96), 0u);
    EXPECT_EQ(rig.x->FrameCounter(), 0);
    // Returning to 96 × 96 lets the same disc picture be used again. No frame ran in between, so
    // the count is still 0 and the full wait has to be repeated.
    ASSERT_EQ(rig.x->EnsureSize(96, 96), 0u);
    EXPECT_EQ(rig.x->FrameCounter(), 0);
    for (int32_t frame = 0; frame < 33; ++frame) {
        ASSERT_EQ(rig.Frame(disc, ByDistance(kSceneWall, 20)), 0u);
        EXPECT_EQ(AnySmoothed(*rig.x), frame >= 32) << "frame " << frame << " after the change";
    }
}

TEST(bgx_temporal, a_static_noisy_scene_flickers_less_with_the_smoothing) {
    double change[2] = {};
    for (const bool temporal : {true, false}) {
        mask_rig rig(320, 192);
        rig.x->ChooseSlices(320, 192);
        rig.x->SetTemporal(temporal);
        rig.General(kSceneWall, 8, -12, 12);
        std::vector<uint8_t> before;
        int64_t total = 0, samples = 0;
        for (int32_t frame = 0; frame < 40; ++frame) {
            ASSERT_EQ(rig.Frame(NoisyPerson(320, 192, frame), ByDistance(kSceneWall)), 0u);
            const std::vector<uint8_t> mask = rig.MaskBytes();
            // Smoothing begins at frame 32, so 32 to 33 is the first pair with both masks
            // smoothed. Seven pairs are summed, up to 38 to 39, and the same ones are used without
            // smoothing so that the two means compare.
            if (frame >= 33)
                for (size_t i = 0; i < mask.size(); ++i) {
                    total += std::abs(int32_t(mask[i]) - int32_t(before[i]));
                    ++samples;
                }
            before = mask;
        }
        change[temporal ? 0 : 1] = double(total) / double(samples);
    }
    // If the unsmoothed mask stood still, there would be no flicker to reduce; this tells that
    // case apart from a smoothing that fails to help.
    EXPECT_GT(change[1], 0.0) << "the noise moves the mask";
    EXPECT_LT(change[0], change[1]) << "with " << change[0] << ", without " << change[1];
}

}  // namespace
}  // namespace ns_vpp
