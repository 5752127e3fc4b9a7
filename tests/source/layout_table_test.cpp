// The encode level table's pieces (the bitrate for a quality, the step of a ladder), the
// configuration of each recording mode, and the table's limits: layouts it refuses, a full
// table and many intermediate layouts. Whole tables are checked against a Python model
// (tests/peers/source/layout_ladder_numpy.py).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "source/content.h"
#include "source/layout_table.h"

namespace layout_table_test {

using namespace Corvane;

TEST(layout_table, bitrate_for_quality_and_ladder_steps) {
    // At 1280 x 720 and 30 frames a second, quality 1 gives 1800000, and the quality scales it
    // linearly: 0.5 gives 900000.
    for (const float q : {0.25f, 0.5f, 1.0f})
        EXPECT_EQ(CalcBitrateForQuality(1280, 720, 30, q), static_cast<uint32_t>(q * 1800000.0f)) << q;
    EXPECT_LT(CalcBitrateForQuality(1280, 720, 15, 1), CalcBitrateForQuality(1280, 720, 30, 1));
    // base 0.25, exponent 0.75: 1800000 x 0.25^0.75 = 636396.1; numpy's float32 gives the
    // same over a whole table (tests/peers/source/layout_ladder_numpy.py).
    EXPECT_EQ(CalcBitrateForQuality(640, 360, 30, 1), 636396u);
    // A zero or negative input gives a bitrate of 0, and a result too large for 32 bits stops at
    // the highest value instead of wrapping.
    const struct {
        const char* name;
        uint32_t w, h;
        float fps, q;
        uint32_t bitrate;
    } edges[] = {
        {"no frames", 640, 360, 0, 1, 0},           {"no width", 0, 360, 30, 1, 0},
        {"no height", 640, 0, 30, 1, 0},            {"negative quality", 640, 360, 30, -1, 0},
        {"negative frame rate", 640, 360, -30, 1, 0}, {"beyond 32 bits", 65535, 65535, 60, 1, 0xFFFFFFFFu},
    };
    for (const auto& e : edges)
        EXPECT_EQ(CalcBitrateForQuality(e.w, e.h, e.fps, e.q), e.bitrate) << e.name;
    // Both values go unchanged into every call below; the second is about 27.86.
    const double l = 1.0, m = std::pow(64.0, 0.8);
    // The step depends on more than the size. At 320 x 240 a quality of 0.8 still gets 5000 while
    // 0.81 gets 20000, and at 1920 x 1080 the fixed flag lowers 40000 to 20000.
    const struct {
        uint32_t w, h;
        float q;
        bool fixed;
        uint32_t step;
    } cases[] = {
        {160, 90, 1.0f, false, 20000},    {320, 240, 0.8f, false, 5000},   {320, 240, 0.81f, false, 20000},
        {640, 360, 1.0f, false, 25000},   {960, 540, 1.0f, false, 30000},  {1280, 720, 1.0f, false, 40000},
        {1920, 1080, 1.0f, false, 40000}, {2560, 1440, 1.0f, false, 60000}, {1920, 1080, 1.0f, true, 20000},
    };
    for (const auto& c : cases) {
        const LayerBitrateRange r = CalcLayerBitrateRange(c.w, c.h, 30, c.q, 0.5f, 1.5f, 15, 30, l, m, c.fixed);
        EXPECT_EQ(r.step, c.step) << c.w << " x " << c.h << " at " << c.q << (c.fixed ? " fixed" : "");
        // The upper factor passed in is 1.5, so the highest rate is compared with one and a half
        // times the base, truncated, and not with a multiple of the step.
        EXPECT_EQ(r.high, static_cast<uint32_t>(r.base * 1.5)) << "the highest rate is the layout's own";
    }
}

TEST(layout_table, recording_modes_fill_their_words_and_leave_the_rest) {
    // Modes 0 to 4 are accepted; 5 is the first one refused.
    for (uint32_t mode = 0; mode <= 5; ++mode) {
        SCOPED_TRACE(mode);
        uint32_t words[14];
        // Every byte gets a known pattern, so a word the call does not write can be told from one
        // it sets to zero.
        std::memset(words, 0xAB, sizeof words);
        EncodeControlConfig config;
        std::memcpy(&config, words, sizeof words);
        const int32_t result = GetContent(0)->GetHelper()->ComputeLayoutParams(mode, 7, 9, 11, 13, &config);
        std::memcpy(words, &config, sizeof words);
        if (mode == 5) {
            EXPECT_EQ(result, CORVANE_E_FAIL);
            // A refused mode must fail before it writes anything, so the caller's configuration
            // stays as it was.
            for (const uint32_t w : words) EXPECT_EQ(w, 0xABABABABu) << "untouched";
            continue;
        }
        ASSERT_EQ(result, CORVANE_OK);
        // Word 2 is 0 only for mode 0, and word 4 is 1 only for mode 1. In word 10 just the two
        // low bytes are written, 7 in the lowest and 9 above it, so the upper half keeps the
        // pattern: 0xABAB0907.
        const uint32_t want[14] = {mode,        0xABABABABu, mode != 0,   1,          mode == 1,
                                   0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xABABABABu, 0xABABABABu,
                                   0xABAB0907u, 0xABABABABu, 11,          13};
        for (int i = 0; i < 14; ++i) EXPECT_EQ(words[i], want[i]) << "word " << i;
    }
}

// Fills the first stream's fields only, which is enough while the count is 1. The highest frame
// rate is the stream's own and the lowest is 6.
LayoutRecord OneStream(uint32_t w, uint32_t h, float fps) {
    LayoutRecord r;
    r.count = 1;
    r.width[0] = w;
    r.height[0] = h;
    r.frameRate[0] = fps;
    r.quality[0] = 0.8f;
    r.lowFactor[0] = 0.3f;
    r.highFactor[0] = 1.5f;
    r.lowestFrameRate[0] = 6;
    r.highestFrameRate[0] = fps;
    return r;
}

TEST(layout_table, refuses_bad_stream_counts_and_stops_at_the_callers_room) {
    std::vector<EncodeLevelEntry> settings(kMaxLayoutSettings);
    // The indices start at 0xFFFFFFFF, the value that the last loop takes to mean no setting.
    std::vector<uint32_t> indices(8, 0xFFFFFFFFu);
    uint32_t count = 0;
    // Zero streams and six are refused. 0x100 has a low byte of zero, so the whole word matters.
    for (const uint32_t streams : {0u, 6u, 0x100u}) {
        LayoutRecord bad = OneStream(640, 360, 24);
        bad.count = streams;
        EXPECT_FALSE(ComputeLayout(&bad, 1, false, indices.data(), settings.data(), &count, false)) << streams;
    }
    const LayoutRecord one = OneStream(640, 360, 24);
    EXPECT_FALSE(ComputeLayout(&one, 1, false, nullptr, settings.data(), &count, false));
    // Through the helper a missing output array gives an error code, where the plain function
    // returns false.
    EXPECT_EQ(GetContent(0)->GetHelper()->ComputeLayout(&one, 1, 0, indices.data(), nullptr, &count, 0),
              CORVANE_E_FAIL);

    // Small and large by turns: every gap adds intermediate layouts, far beyond eight in all, and the
    // ladders together hold more settings than the caller has room for.
    std::vector<LayoutRecord> layouts;
    // Even places hold the small layout and odd places the large one, so each neighbouring pair
    // differs in size.
    for (int i = 0; i < 8; ++i) layouts.push_back(i % 2 ? OneStream(1920, 1080, 30) : OneStream(640, 360, 24));
    ASSERT_EQ(GetContent(0)->GetHelper()->ComputeLayout(layouts.data(), 8, 0, indices.data(), settings.data(), &count,
                                                        0),
              CORVANE_OK);
    // Running out of room is no error: the call succeeds and the count stops exactly at the limit.
    EXPECT_EQ(count, kMaxLayoutSettings);
    // Settings are ordered by their summed counts, and equal sums may stand next to each other.
    for (uint32_t i = 1; i < count; ++i)
        ASSERT_GE(CLayoutTable::SumCounts(settings[i]), CLayoutTable::SumCounts(settings[i - 1])) << i;
    for (int i = 0; i < 8; ++i) {
        // With a table cut short, a layout may have no setting. Any other index must point at a
        // row that was really written.
        if (indices[i] != 0xFFFFFFFFu) {
            EXPECT_LT(indices[i], count) << i;
        }
    }
}

}  // namespace
