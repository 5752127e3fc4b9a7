// The loss-level scale, the expansion of a repair-count column, and the send-rate meter's
// budget steps and bucket.
#include <gtest/gtest.h>

#include <vector>

#include "source/rate_meter.h"

namespace rate_meter_test {

using namespace Corvane;

TEST(loss_levels, scale_percentages_and_expanded_columns) {
    const struct {
        uint16_t rate;
        // The pairs sit on both sides of a boundary, and a boundary value belongs to the lower
        // level: 20 is still level 0 and 21 is level 1. From 650 up the level stays at 9.
        uint8_t level;
    } levels[] = {{0, 0}, {20, 0}, {21, 1}, {150, 4}, {151, 5}, {650, 9}, {651, 9}, {65535, 9}};
    for (const auto& c : levels) EXPECT_EQ(FindLossLevel(c.rate), c.level) << c.rate;
    // Levels past 9 read as 9, so even 255 gives 75 percent.
    const struct {
        uint8_t level, percent;
    } percents[] = {{0, 8}, {9, 75}, {10, 75}, {255, 75}};
    for (const auto& c : percents) EXPECT_EQ(GetLossLevelPercent(c.level), c.percent) << int(c.level);

    // Two planes; column 5 of plane 1 has counts 1, 0, 2 at levels 0-2, column 7 of plane 0
    // counts that add up to 135.
    std::vector<uint8_t> table(2 * kLevelTablePlane, 0);
    // Columns are numbered from 1, hence the -1. For example, at(1, 2, 5) lies one plane, two rows
    // and four bytes into the table.
    const auto at = [&](int plane, int level, int column) -> uint8_t& {
        return table[plane * kLevelTablePlane + level * kLevelTableColumns + column - 1];
    };
    at(1, 0, 5) = 1;
    at(1, 2, 5) = 2;
    // Lies above the highest level asked for, 2, so it must not be counted: the total stays 1 + 0
    // + 2 = 3.
    at(1, 3, 5) = 9;
    // 20 + 5 * 15 + 4 * 10 = 135, which is more than the reported count may reach.
    const uint8_t big[10] = {20, 15, 15, 15, 15, 15, 10, 10, 10, 10};
    for (int level = 0; level < 10; ++level) at(0, level, 7) = big[level];
    // An empty list marks the case that is checked at chosen positions. There the count stops at
    // 128 while all 135 entries are still written, so a caller's buffer must have room for more
    // than the count says.
    struct {
        const char* name;
        uint8_t plane, highest, column, count;
        std::vector<uint8_t> list;
    } cases[] = {
        {"highest level 0", 1, 0, 5, 1, {0}},
        {"counts 1, 0, 2", 1, 2, 5, 3, {0, 2, 2}},
        {"135 entries", 0, 9, 7, 128, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The filler is not a valid level, so any entry written past the end, or left out, can be
        // told apart.
        std::vector<uint8_t> list(256, 0xEE);
        uint8_t count = 0xEE;
        ExpandLevelTableColumn(table.data(), c.plane, c.highest, c.column, &count, list.data());
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(SumLevelTableColumn(table.data(), c.plane, c.highest, c.column), c.count) << "the summed count";
        if (c.list.empty()) {
            EXPECT_EQ(list[134], 9) << "every entry is written";
            EXPECT_EQ(list[135], 0xEE);
            // Entries come in order of level: the 20 of level 0 fill places 0 to 19 and level 1
            // begins at 20.
            EXPECT_EQ(list[19], 0);
            EXPECT_EQ(list[20], 1);
        } else {
            EXPECT_EQ(std::vector<uint8_t>(list.begin(), list.begin() + c.list.size()), c.list);
            EXPECT_EQ(list[c.list.size()], 0xEE) << "nothing past the entries";
        }
    }
}

TEST(loss_levels, summed_columns_beyond_the_table) {
    std::vector<uint8_t> table(kLevelTablePlane, 0);
    for (int level = 0; level < kLossLevels; ++level) {
        // Column 64 holds 1 to 10 by level, so a sum shows which levels went into it, while column
        // 1 simply counts them.
        table[level * kLevelTableColumns + 63] = static_cast<uint8_t>(level + 1);  // column 64
        table[level * kLevelTableColumns + 0] = 1;                                 // column 1
    }
    EXPECT_EQ(SumLevelTableColumn(table.data(), 0, 3, 64), 1u + 2 + 3 + 4);
    EXPECT_EQ(SumLevelTableColumn(table.data(), 0, 3, 500), 10u) << "a larger frame reads column 64";
    EXPECT_EQ(SumLevelTableColumn(table.data(), 0, 9, 0), 0u) << "an empty frame needs nothing";
    EXPECT_EQ(SumLevelTableColumn(table.data(), 0, 200, 1), 10u) << "a level above 9 reads as 9";
}

TEST(rate_meter, budget_steps_follow_the_rate_and_window) {
    CRateMeter meter;
    EXPECT_TRUE(meter.Reset());
    meter.SetWindow(2);
    EXPECT_EQ(meter.steps[0], 128000u);
    // Graded steps are a quarter of the full budget plus a share of half of it that shrinks to
    // nothing at step 14. Here that is 32000 + 59428 = 91428. Step 0 is the full budget and
    // doesn't follow this formula.
    EXPECT_EQ(meter.steps[1], 32000u + 13 * 128000u / 2 / 14);
    EXPECT_EQ(meter.steps[14], 32000u);
    meter.SetBitrate(0);
    for (const uint32_t step : meter.steps) EXPECT_EQ(step, 0u);
    // At the highest rate, 13 times the budget of 536870911 no longer fits in 32 bits. The bounds
    // below would catch a wrapped product, and the expected value further down uses 13ull for the
    // same reason.
    meter.SetBitrate(0xFFFFFFFFu);
    meter.SetWindow(1);
    for (int i = 1; i < CRateMeter::kSteps; ++i) {
        EXPECT_GE(meter.steps[i], meter.steps[0] / 4) << "graded budgets stay above a quarter, " << i;
        EXPECT_LE(meter.steps[i], meter.steps[i - 1]) << i;
    }
    meter.Reset();
    EXPECT_EQ(meter.steps[1], 0xFFFFFFFFu / 8 / 4 + static_cast<uint32_t>(13ull * (0xFFFFFFFFu / 8) / 2 / 14))
        << "a reset keeps the steps";
}

TEST(rate_meter, drains_at_the_rate_and_reports_from_the_drained_level) {
    CRateMeter meter;
    meter.Reset();
    meter.SetBitrate(80000);  // 10000 bytes a second, a budget of 10000 bytes
    // Each row starts from the level the row before it left, so the order matters. An update first
    // drains, then compares with the budget, and only then adds the new bytes: 15000 bytes at 1000
    // are not reported until 1100.
    const struct {
        uint32_t now, bytes;
        bool over;
        uint32_t level;
    } steps[] = {
        {1000, 15000, false, 15000},  // the first update starts from empty
        {1100, 0, true, 14000},       // 1000 bytes drained in 100 ms, 14000 above the budget
        {2000, 9000, false, 14000},   // 9000 more drained; the report is of the drained level
        {3000, 0, false, 4000},       // 10000 drained
        {3600, 0, false, 0},          // drained to empty, not below
        {5200, 700, false, 700},      // a gap above 1500 ms starts again from empty
        {6700, 100, false, 100},      // 1500 ms drain 15000 bytes
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.now);
        EXPECT_EQ(meter.Update(s.now, s.bytes), s.over);
        EXPECT_EQ(meter.level, s.level);
        EXPECT_EQ(meter.lastUpdate, s.now);
    }
    meter.Reset();
    meter.SetBitrate(80000);
    EXPECT_FALSE(meter.Update(6800, 50));
    EXPECT_EQ(meter.level, 50u) << "after a reset the bucket starts empty";
}

}  // namespace
