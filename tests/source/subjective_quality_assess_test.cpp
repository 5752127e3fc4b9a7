// The subjective quality estimate: the three partial scores of each branch (camera, screen
// share, plain screen) with the values the score curves give by hand, seconds of frames
// closing into scored records, the 30-second statistics and the screen presets a source
// description sets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "source/subjective_quality_assess.h"

namespace subjective_quality_assess_test {

using namespace Corvane;

// Checks how encoded frames are turned into quality scores. The static scoring function is tested
// first with fixed inputs. The object tests then follow the data: AddEncodedFrame gathers frames
// until 1000 ms have passed and closes them into a scored record in History, which GetQualityStats
// sums up and empties. SetSourceInfo feeds in the source's rate, which is smoothed, and its size,
// which reshapes the screen presets. Time comes from a function passed to the constructor, so a
// test must move its clock before it adds a frame.
constexpr SizeAtRate kDefaultPresets[4] = {{320, 180, 12}, {640, 360, 24}, {1280, 720, 30}, {1920, 1080, 30}};
// Stands for "no quantiser", in which case the bitrate is scored instead. It is not clamped to 51
// as other values above 51 are; the row with 60 shows the difference.
constexpr uint8_t kNoQp = 0xFF;

TEST(subjective_quality, each_branch_scores_rate_size_and_quantiser) {
    // The frame-rate score follows 100 + 12.85 ln(frames / target), at most 100: 10 of 25 gives
    // 100 - 11.77 = 88.2257, and 10 of 12 gives 97.6572. With no frames the camera branch counts
    // one (56.29 against 30), while screen share drops to 1. The partial scores multiply: in the
    // row with 80 and 92 their untruncated values give 74.9929.
    const struct {
        const char* name;
        bool screen, share;
        int index;
        uint32_t width, height, frames, rate;
        uint8_t quantiser;
        uint32_t smoothed;
        double score;
        PartialScores partial;
    } cases[] = {
        // clang-format off
        // Camera: against the reference size and rate of the index.
        {"15 of 30 frames at 1280x720", false, false, 3, 1280, 720, 15, 0, 20, 0, 91.0931, {91, 100, 100}},
        {"a quarter of the area, quantiser 36", false, false, 3, 640, 360, 30, 0, 36, 0, 74.9929, {100, 80, 92}},
        {"an area ratio beyond 64 counts as 64", false, false, 4, 160, 90, 30, 0, 20, 0, 1.65867, {100, 1, 100}},
        {"a larger picture scores full", false, false, 0, 1920, 1080, 12, 0, 20, 0, 100, {100, 100, 100}},
        {"no frames count as one", false, false, 3, 1280, 720, 0, 0, 20, 0, 56.2946, {56, 100, 100}},
        {"no size: full resolution score", false, false, 3, 0, 0, 30, 0, 20, 0, 100, {100, 100, 100}},
        {"quantiser 42", false, false, 3, 1280, 720, 30, 0, 42, 0, 78.88, {100, 100, 78}},
        {"a quantiser above 51 reads as 51", false, false, 3, 1280, 720, 30, 0, 60, 0, 27.3915, {100, 100, 27}},
        // Without a quantiser the rate against the model: 900 kbit/s of 1800000 bit/s.
        {"half the model's rate", false, false, 3, 1280, 720, 30, 900, kNoQp, 0, 96.2882, {100, 100, 96}},
        {"beyond the model's rate", false, false, 3, 1280, 720, 30, 5000, kNoQp, 0, 100, {100, 100, 100}},
        {"no rate at all", false, false, 3, 1280, 720, 30, 0, kNoQp, 0, 1, {100, 100, 1}},
        // Screen share: 25 fps and the preset in the picture's shape.
        {"share at 10 fps", true, true, 2, 1280, 720, 10, 0, 20, 0, 88.2257, {88, 100, 100}},
        {"taller than 16:9: preset 900x720", true, true, 2, 640, 512, 25, 0, 20, 0, 92.1747, {100, 92, 100}},
        {"wider than 16:9: preset 1280x532", true, true, 2, 960, 400, 25, 0, 20, 0, 93.6441, {100, 93, 100}},
        {"no frames", true, true, 2, 1280, 720, 0, 0, 20, 0, 1, {1, 100, 100}},
        // Plain screen: the index's target rate, at most the source's.
        {"screen at 10 of 25 fps", true, false, 2, 1280, 720, 10, 0, 20, 0, 88.2257, {88, 100, 100}},
        {"the source runs at 12", true, false, 2, 1280, 720, 10, 0, 20, 12, 97.6572, {97, 100, 100}},
        {"with a source, index 3 reads as 2", true, false, 3, 1280, 720, 10, 0, 20, 12, 97.6572, {97, 100, 100}},
        {"index 4 reads as 3: 30 fps", true, false, 4, 1280, 720, 10, 0, 20, 0, 85.8828, {85, 100, 100}},
        {"the resolution is not scored", true, false, 0, 160, 90, 1, 0, 20, 0, 100, {100, 100, 100}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PartialScores partial;
        const double score = CSubjectiveQualityAssess::ScoreSubjectiveQuality(
            c.screen, c.share, c.index, c.width, c.height, c.frames, c.rate, c.quantiser, c.smoothed,
            kDefaultPresets, &partial);
        // The expected values are written to about six digits, hence a tolerance instead of
        // equality.
        EXPECT_NEAR(score, c.score, 1e-4);
        // Partial scores are whole numbers with the fraction cut off, not rounded: 97.6572 is
        // reported as 97.
        EXPECT_EQ(partial.frameRate, c.partial.frameRate);
        EXPECT_EQ(partial.resolution, c.partial.resolution);
        EXPECT_EQ(partial.quantiser, c.partial.quantiser);
    }
}

// The block the owner hands in, its description at byte 40.
std::vector<uint8_t> SourceBlock(uint32_t valid, uint32_t rate, uint32_t width, uint32_t height) {
    // The bytes around the description are 0xEE, not 0, so reading at a wrong offset would give
    // huge values and be noticed.
    std::vector<uint8_t> block(kQualitySourceInfoOffset + sizeof(QualitySourceInfo), 0xEE);
    QualitySourceInfo info;
    info.valid = valid;
    info.rate = rate;
    info.width = width;
    info.height = height;
    std::memcpy(block.data() + kQualitySourceInfoOffset, &info, sizeof info);
    return block;
}

// The lambda captures this, so an object must stay where it was built: a copy's q would go on
// reading the original's clock. now is declared before q and is therefore set by the time q is
// constructed.
struct Clocked {
    uint32_t now = 5000000;
    CSubjectiveQualityAssess q{[this] { return now; }};
};

TEST(subjective_quality, a_second_of_frames_becomes_a_scored_record) {
    Clocked c;
    c.q.SetQualityIndex(3);
    // 15 frames over 1000 ms; the last one closes the second. One frame is smaller.
    for (uint32_t i = 0; i < 15; ++i) {
        // Spreads 15 frames over 14 gaps, from 5000000 to exactly 5001000. A second closes as soon
        // as 1000 ms are reached, and the closing frame still counts in it.
        c.now = 5000000 + i * 1000 / 14;
        const bool small = i == 7;
        c.q.AddEncodedFrame(false, false, small ? 640 : 1280, small ? 360 : 720, 5000,
                            static_cast<uint8_t>(20 + i % 2));
        EXPECT_EQ(c.q.History().size(), i == 14 ? 1u : 0u) << i;
    }
    // Checked before more frames are added, because this record is among those the history drops
    // further down.
    const QualitySecond& s = c.q.History().back();
    EXPECT_EQ(s.time, 5001000u);
    EXPECT_EQ(s.frames, 15u);
    EXPECT_EQ(s.width, (7 + 14 * 1280 + 640) / 15u) << "rounded mean";
    EXPECT_EQ(s.height, (7 + 14 * 720 + 360) / 15u);
    EXPECT_EQ(s.rate, 600u) << "8 x 75000 bytes in 1000 ms";
    // Quantisers alternate between 20 and 21, eight and seven times, which sums to 307. Adding
    // half the count before dividing rounds the mean: 314 / 15 = 20.93, cut to 20.
    EXPECT_EQ(s.quantiser, 20u) << "(7 + 307) / 15";
    EXPECT_EQ(s.frameRateScore, 91u);
    EXPECT_EQ(s.resolutionScore, 99u) << "the mean size, 1237x696, is scored";
    EXPECT_EQ(s.quantiserScore, 100u);
    EXPECT_EQ(s.score, 91u);
    EXPECT_EQ(s.maxWidth, 1280u);
    EXPECT_EQ(s.minWidth, 640u);
    EXPECT_EQ(s.minHeight, 360u);

    // The history keeps the newest 30 seconds.
    for (uint32_t k = 1; k <= 32; ++k) {
        // A new second starts when the previous one closes, so a lone frame 1000 ms later closes a
        // second by itself.
        c.now = 5001000 + k * 1000;
        c.q.AddEncodedFrame(false, false, 1280, 720, 1000, 20);
    }
    // One record from the loop above and 32 from this one make 33; the three oldest, up to
    // 5003000, are gone.
    ASSERT_EQ(c.q.History().size(), 30u);
    EXPECT_EQ(c.q.History().front().time, 5004000u);
    EXPECT_EQ(c.q.History().back().time, 5033000u);
    EXPECT_EQ(c.q.History().back().frames, 1u);
}

TEST(subjective_quality, the_source_rate_is_smoothed_at_each_second) {
    Clocked c;
    c.q.SetQualityIndex(2);
    // The first rate is taken as it is. After that the new value is (rate + 7 x old + 4) / 8 in
    // whole numbers, so 28 after 19 gives 165 / 8 = 20. A rate of 0 leaves the old value.
    const uint32_t rates[] = {20, 12, 0, 28};
    const uint32_t smoothed[] = {20, 19, 19, 20};  // (12 + 140) / 8, kept, (28 + 133) / 8
    // Only opens the first second; each pass of the loop then closes one.
    c.q.AddEncodedFrame(true, false, 1280, 720, 1000, 20);
    for (int i = 0; i < 4; ++i) {
        // The description is marked not valid, yet its rate is used: that mark holds back only the
        // size.
        const auto block = SourceBlock(0, rates[i], 0, 0);
        c.q.SetSourceInfo(block.data());
        c.now += 1000;
        c.q.AddEncodedFrame(true, false, 1280, 720, 1000, 20);
        EXPECT_EQ(c.q.SmoothedRate(), smoothed[i]) << i;
    }
    // A screen second of one frame against min(25, 20): F = 100 + 12.85 ln(1 / 20) = 61.5.
    EXPECT_EQ(c.q.History().back().frames, 1u);
    EXPECT_EQ(c.q.History().back().frameRateScore, 61u);
}

TEST(subjective_quality, statistics_of_the_last_30_seconds_and_then_none) {
    Clocked c;
    c.q.SetQualityIndex(3);
    QualitySummary out;
    // With no records the summary holds zeros.
    c.q.GetQualityStats(&out);
    EXPECT_EQ(out.scoreMean, 0u);
    EXPECT_EQ(out.quantiserMax, 0u);

    // Seconds of 1 and 250 frames by turns (variance 15500: the deviation caps at 100),
    // quantisers 20, 36 and 42; every score has F = 100 at 30 frames or more.
    struct Second {
        uint32_t frames;
        uint8_t quantiser;
    };
    // The first frame opens the first second; later seconds open when one closes.
    const Second seconds[] = {{250, 20}, {1, 36}, {250, 42}, {1, 20}};
    for (const Second& s : seconds) {
        const uint32_t start = c.now;
        // Recognises the first entry by its address, so the loop has to take the entries by
        // reference.
        const bool first = &s == &seconds[0];
        for (uint32_t i = 0; i < s.frames; ++i) {
            // In each case the last frame lands 1000 ms after start and closes the second. The
            // first second has a frame at its very start, hence frames - 1 gaps; that entry
            // therefore needs at least two frames. Later seconds are already open, so their first
            // frame comes one gap in: 4 ms for 250 frames.
            c.now = start + (first ? i * 1000 / (s.frames - 1) : (i + 1) * 1000 / s.frames);
            c.q.AddEncodedFrame(false, false, 1280, 720, 100, s.quantiser);
        }
    }
    ASSERT_EQ(c.q.History().size(), 4u);
    c.q.GetQualityStats(&out);
    EXPECT_EQ(out.framesDeviation, 100u);
    // Half the count, 2, is added for rounding: 120 / 4 = 30.
    EXPECT_EQ(out.quantiserMean, (2 + 20 + 36 + 42 + 20) / 4u);
    EXPECT_EQ(out.quantiserMax, 42u);
    EXPECT_EQ(out.quantiserMin, 20u);
    EXPECT_EQ(out.quantiserDeviation, 10u) << "sqrt(94.75) = 9.73, rounded";
    EXPECT_EQ(out.resolutionScoreMean, 100u);
    // Averages the whole-number scores of the records; 92 and 78 are the values for quantisers 36
    // and 42 in the scoring test.
    EXPECT_EQ(out.quantiserScoreMean, (2 + 100 + 92 + 78 + 100) / 4u);
    EXPECT_EQ(c.q.History().size(), 0u) << "emptied by reading";
    c.q.GetQualityStats(&out);
    EXPECT_EQ(out.quantiserMax, 0u);

    // Seconds older than 30000 ms do not count; equal ones have no deviation.
    for (int i = 0; i < 3; ++i) {
        // Reading the statistics emptied the history but left the current second open, so this
        // frame, the one with quantiser 42, closes a second on its own.
        c.now += 1000;
        c.q.AddEncodedFrame(false, false, 1280, 720, 100, static_cast<uint8_t>(i == 0 ? 42 : 20));
    }
    c.now += 1000;
    c.q.AddEncodedFrame(false, false, 1280, 720, 100, 20);
    // 3000 ms have passed since that second closed, and 27000 more make exactly 30000, which
    // already counts as too old. The three left all have quantiser 20, so the deviation is 0.
    c.now += 27000;  // the second with quantiser 42 closed 30000 ms ago
    c.q.GetQualityStats(&out);
    EXPECT_EQ(out.quantiserMax, 20u);
    EXPECT_EQ(out.quantiserDeviation, 0u);
}

TEST(subjective_quality, a_source_moves_the_screen_presets) {
    // The source is first shrunk, keeping its shape, to fit 1280x720: 2560x1080 becomes 1280x540.
    // The last two presets take that size; the smaller two take it whole, halved or quartered,
    // such as 640x270 and 320x135. The preset rates stay as they are. Without the valid mark or a
    // height the defaults remain.
    const struct {
        const char* name;
        uint32_t valid, width, height;
        SizeAtRate presets[4];
    } cases[] = {
        {"1080p: reduced to 720p",
         1,
         1920,
         1080,
         {{320, 180, 12}, {640, 360, 24}, {1280, 720, 30}, {1280, 720, 30}}},
        {"800x600 as it is, nearest 640x360",
         1,
         800,
         600,
         {{400, 300, 12}, {800, 600, 24}, {800, 600, 30}, {800, 600, 30}}},
        {"a square taller than 16:9",
         1,
         2000,
         2000,
         {{360, 360, 12}, {720, 720, 24}, {720, 720, 30}, {720, 720, 30}}},
        {"wider than 16:9",
         1,
         2560,
         1080,
         {{320, 135, 12}, {640, 270, 24}, {1280, 540, 30}, {1280, 540, 30}}},
        {"at least 16x16", 1, 10, 4, {{16, 16, 12}, {16, 16, 24}, {16, 16, 30}, {16, 16, 30}}},
        {"not valid", 0, 800, 600, {{320, 180, 12}, {640, 360, 24}, {1280, 720, 30}, {1920, 1080, 30}}},
        {"no height", 1, 800, 0, {{320, 180, 12}, {640, 360, 24}, {1280, 720, 30}, {1920, 1080, 30}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so that presets moved by one source do not carry over to the
        // next. No frames are added, so a clock stuck at 0 is enough.
        CSubjectiveQualityAssess q([] { return 0u; });
        const auto block = SourceBlock(c.valid, 0, c.width, c.height);
        q.SetSourceInfo(block.data());
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(q.Presets()[k].width, c.presets[k].width) << k;
            EXPECT_EQ(q.Presets()[k].height, c.presets[k].height) << k;
            EXPECT_EQ(q.Presets()[k].frameRate, c.presets[k].frameRate) << k;
        }
    }
}

}  // namespace
