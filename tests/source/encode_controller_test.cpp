// The encode controller, driven through its calls with a scripted millisecond clock: the
// level table and its caps, probing up and down on delivery, the hold after a resolution
// change, bandwidth jumps, the processor ladder, encode-time windows and their action lists,
// quantiser-driven reductions, the estimate mode and the status record. Every scripted
// scenario also runs with the clock started shortly before its 2^32 wrap.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "source/encode_controller.h"
#include "tests/source/encode_rig.h"

namespace encode_controller_test {

using namespace Corvane;
using namespace encode_rig;

// The working table's total (or top-layer) bitrate of level k >= 1, read through the level
// searches: the smallest bitrate at which the search from k stops at k.
uint32_t SmallestReaching(int32_t k, const std::function<int32_t(uint32_t)>& search) {
    // A binary search over all 32-bit bitrates, which relies on the level not falling as the
    // bitrate rises. The bounds are 64 bits wide because lo + hi can pass 2^32. If no bitrate
    // reaches k, the result is 0xFFFFFFFF, the same as for a level that needs exactly that much.
    uint64_t lo = 0, hi = 0xFFFFFFFFu;
    while (lo < hi) {
        const uint64_t mid = (lo + hi) / 2;
        if (search(static_cast<uint32_t>(mid)) >= k)
            hi = mid;
        else
            lo = mid + 1;
    }
    return static_cast<uint32_t>(lo);
}
uint32_t TotalOf(const CEncodeController& c, int32_t k) {
    return SmallestReaching(k, [&](uint32_t x) { return c.LevelForTotalBitrate(k, x); });
}
// The two level searches take their arguments in opposite order: level then bitrate for the total,
// bitrate then level for the top layer. Both are plain integers, so a swap would compile.
uint32_t TopOf(const CEncodeController& c, int32_t k) {
    return SmallestReaching(k, [&](uint32_t x) { return c.LevelForTopBitrate(x, k); });
}

// --- The table and its caps ---

TEST(encode_controller, table_refusals_and_a_repeated_table) {
    FakeClock clock{1000000};
    OnClock<CEncodeController> c(&clock);
    ASSERT_TRUE(c.Init(0));
    const auto table = SameSizeTable(6);
    const EncodeControlConfig config{};
    // The first entry is good, so the refusal has to come from looking at the second one as well.
    EncodeLevelEntry bad[2] = {table[0], table[1]};
    bad[1].count = 0;
    EncodeLevelEntry six = table[0];
    // Six is the smallest count refused for being too large; the status test below has a table
    // entry of five layers accepted.
    six.count = 6;
    EXPECT_FALSE(c.SetLevelTable(table.data(), 6, nullptr));
    EXPECT_FALSE(c.SetLevelTable(nullptr, 6, &config));
    EXPECT_FALSE(c.SetLevelTable(table.data(), 0, &config));
    EXPECT_FALSE(c.SetLevelTable(bad, 2, &config)) << "an entry without layers";
    EXPECT_FALSE(c.SetLevelTable(&six, 1, &config)) << "an entry of six layers";
    EXPECT_FALSE(c.SetCaptureSize(640, 360, 30)) << "no table yet";

    ASSERT_TRUE(c.SetLevelTable(table.data(), 6, &config));
    EXPECT_FALSE(c.SetCaptureSize(640, 360, 30)) << "no cap yet";
    EXPECT_FALSE(c.SetMaxLevel(6));
    EXPECT_FALSE(c.SetMaxLevel(-1));
    ASSERT_TRUE(c.SetMaxLevel(5));
    EXPECT_TRUE(c.SetCaptureSize(640, 360, 30));
    // The bandwidth moves the level off its start, so that a table wrongly taken as new would show
    // up in the status compared below.
    c.OnBandwidth(BandwidthForLevel(3), 0, 1);
    const EncodeControlStatus before = StatusOf(c);
    EXPECT_EQ(Current(c), 3);

    EXPECT_FALSE(c.SetLevelTable(table.data(), 6, &config)) << "the same bytes and configuration";
    const EncodeControlStatus after = StatusOf(c);
    for (int w = 1; w <= 12; ++w)
        EXPECT_EQ(after.word[w], before.word[w]) << "word " << w;

    // The table bytes are the same as before; a difference in the configuration alone makes it a
    // new table, which drops the caps and the current level.
    EncodeControlConfig other = config;
    other.extraOption = 1;
    EXPECT_TRUE(c.SetLevelTable(table.data(), 6, &other)) << "another configuration";
    // Three bytes of 0xFF are three signed caps of -1, the value for unset.
    EXPECT_EQ(StatusOf(c).word[2] & 0xFFFFFFu, 0xFFFFFFu) << "effective, size and requested caps unset again";
    EXPECT_EQ(Current(c), -1);
}

TEST(encode_controller, size_cap_counts_leading_entries_only) {
    const struct {
        const char* name;
        uint32_t width, height;
        bool accepted;
        int8_t sizeCap;
        bool noLevelFits;
    } cases[] = {
        {"first entry larger than the capture", 160, 90, false, -1, true},
        {"a later small entry does not count", 320, 240, true, 0, false},
        {"every entry fits", 640, 360, true, 3, false},
        {"width alone is not enough", 640, 200, true, 0, false},
    };
    // Level 2 is as small as level 0 on purpose. A 320x240 capture takes level 0, fails at level 1
    // and stops there, so the cap is 0 although level 2 would fit. At 640x200 level 1 fails on its
    // height alone.
    const std::vector<EncodeLevelEntry> table = {
        Level({{320, 180, 30, 100000}}), Level({{640, 360, 30, 200000}}), Level({{320, 180, 30, 300000}}),
        Level({{640, 360, 30, 400000}})};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig s(1000000, table);
        ASSERT_TRUE(s.ctl.SetMaxLevel(3));
        EXPECT_EQ(s.ctl.SetCaptureSize(c.width, c.height, 30), c.accepted);
        const EncodeControlStatus st = StatusOf(s.ctl);
        // The cap is a signed byte, so the cast is needed to read 255 as -1, no entry fitting.
        EXPECT_EQ(static_cast<int8_t>(ByteOf(st.word[2], 1)), c.sizeCap);
        EXPECT_EQ((st.word[1] >> 3) & 1, c.noLevelFits ? 1u : 0u);
    }
}

TEST(encode_controller, the_first_cap_takes_forty_percent_off_every_layer) {
    // Two layers; 100001 and 333335 bit/s scale to 60000.6 and 200001 and are truncated.
    const std::vector<EncodeLevelEntry> table = {
        Level({{160, 90, 15, 10000}}),
        Level({{160, 90, 15, 50000}, {320, 180, 30, 100001}}),
        Level({{160, 90, 15, 50000}, {640, 360, 30, 333335}}),
    };
    Rig s(1000000, table);
    // 50000 + 333335: before SetMaxLevel the searches see the bitrates as the table gives them.
    EXPECT_EQ(TotalOf(s.ctl, 2), 383335u) << "the table as given before a cap";
    ASSERT_TRUE(s.ctl.SetMaxLevel(2));
    EXPECT_EQ(TotalOf(s.ctl, 1), 30000u + 60000u);
    // 333335 x 0.6 is exactly 200001, so arithmetic that lands a hair below it would truncate to
    // 200000 and fail here. Layers are scaled one by one and then added.
    EXPECT_EQ(TotalOf(s.ctl, 2), 30000u + 200001u);
    EXPECT_EQ(TopOf(s.ctl, 2), 200001u) << "the top layer alone";
}

TEST(encode_controller, level_cap_from_bandwidth_loss_processor_estimate_and_hd_cap) {
    // Two layers each: 160x90 at 50000 and a top layer; level i totals (i + 1) x 100000.
    const std::pair<uint32_t, uint32_t> sizes[10] = {{320, 180},  {320, 180}, {640, 360}, {640, 360},
                                                     {640, 360},  {960, 540}, {960, 540}, {960, 540},
                                                     {1280, 720}, {1280, 720}};
    // Level i totals (i + 1) x 100000 and its top layer has 50000 less, so a limit on the total
    // and one on the top layer pick different levels. 450000 is level 4 as a top layer, but only
    // level 3 as a total.
    std::vector<EncodeLevelEntry> table;
    for (uint32_t i = 0; i < 10; ++i)
        table.push_back(
            Level({{160, 90, 15, 50000}, {sizes[i].first, sizes[i].second, 30, (i + 1) * 100000 - 50000}}));
    EncodeControlConfig hd{};
    hd.hdFlag = 1;
    EncodeControlConfig two{};
    two.twoDirections = 1;
    const uint32_t kNone = 0xFFFFFFFFu;
    // Usable bandwidth is 95 % of what loss leaves, truncated after each step. 315790 gives
    // 300000, level 2, and 315789 gives 299999, level 1. 631579 at 50 % loss becomes 315789 and
    // then 299999, still level 1, though without the first truncation it would reach 300000.
    const struct {
        const char* name;
        EncodeControlConfig config;
        uint32_t bandwidth[2];
        uint8_t loss[2];
        int32_t cpuCap;
        uint32_t hdCap;
        uint32_t estimate, widthMb, heightMb;  // estimate 0: no estimate mode
        int32_t result;
        uint8_t indices[4];  // bandwidth 0 and 1, HD, processor (255 unset)
    } cases[] = {
        // clang-format off
        {"bandwidth", {}, {300000, kNone}, {0, 0}, -1, 512000, 0, 0, 0, 1, {1, 255, 255, 255}},
        {"usable just reaches level 2", {}, {315790, kNone}, {0, 0}, -1, 512000, 0, 0, 0, 2, {2, 255, 255, 255}},
        {"one bit/s less", {}, {315789, kNone}, {0, 0}, -1, 512000, 0, 0, 0, 1, {1, 255, 255, 255}},
        {"loss, then usage, each truncated", {}, {631579, kNone}, {50, 0}, -1, 512000, 0, 0, 0, 1, {1, 255, 255, 255}},
        {"one direction only", {}, {1000000, 300000}, {0, 0}, -1, 512000, 0, 0, 0, 8, {8, 255, 255, 255}},
        {"two directions, the smaller", two, {1000000, 300000}, {0, 0}, -1, 512000, 0, 0, 0, 1, {8, 1, 255, 255}},
        {"second direction's loss", two, {1000000, 1000000}, {0, 85}, -1, 512000, 0, 0, 0, 0, {8, 0, 255, 255}},
        {"processor cap on the top layer", {}, {10000000, kNone}, {0, 0}, 450000, 512000, 0, 0, 0, 4, {9, 255, 255, 4}},
        {"estimate: 95 % on the top layer", {}, {10000000, kNone}, {0, 0}, -1, 512000, 473685, 120, 68, 4, {9, 255, 255, 255}},
        {"estimate: a bit/s less", {}, {10000000, kNone}, {0, 0}, -1, 512000, 473684, 120, 68, 3, {9, 255, 255, 255}},
        {"estimate: macroblock limits", {}, {10000000, kNone}, {0, 0}, -1, 512000, 10000000, 40, 23, 4, {9, 255, 255, 255}},
        {"estimate: one row too few", {}, {10000000, kNone}, {0, 0}, -1, 512000, 10000000, 40, 22, 1, {9, 255, 255, 255}},
        {"HD cap on a 720p result", hd, {10000000, kNone}, {0, 0}, -1, 850000, 0, 0, 0, 8, {9, 255, 8, 255}},
        {"HD cap of 512000 is none", hd, {10000000, kNone}, {0, 0}, -1, 512000, 0, 0, 0, 9, {9, 255, 255, 255}},
        {"HD cap below 720p does not apply", hd, {900000, kNone}, {0, 0}, -1, 600000, 0, 0, 0, 7, {7, 255, 255, 255}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller for each case, with no SetMaxLevel, so the table keeps its full
        // bitrates and no limit carries over from the case before.
        Rig s(1000000, table, c.config);
        s.ctl.SetCpuBitrateCap(c.cpuCap);
        s.ctl.SetHdBitrateCap(c.hdCap);
        // The estimate's picture limits count 16-pixel macroblocks, the width in the upper half of
        // its word. 640x360 needs 40 x 23 because 22.5 rows round up; with 22 rows only the
        // 320x180 levels are left, the highest being level 1.
        if (c.estimate != 0)
            s.ctl.SetBandwidthEstimate(0, {1, 0, c.estimate, (c.widthMb << 16) | 77, c.heightMb, 0});
        EXPECT_EQ(s.ctl.ComputeLevelCap(9, c.bandwidth, c.loss), c.result);
        // The index bytes hold the level each limit allows by itself, before the smallest is
        // taken. That shows which one decided: with the processor cap, bandwidth reads 9, the
        // processor 4, and the result is 4.
        const EncodeControlStatus st = StatusOf(s.ctl);
        for (int b = 0; b < 4; ++b)
            EXPECT_EQ(ByteOf(st.word[5], b), c.indices[b]) << "index byte " << b;
        EXPECT_EQ(static_cast<int32_t>(ByteOf(st.word[3], 3)), c.result) << "recorded result";
    }
    // The HD cap stays off under each of its exclusions.
    for (const auto& change :
         {+[](EncodeControlConfig& c) { c.modeFlag = 1; }, +[](EncodeControlConfig& c) { c.noHdCap = 1; },
          +[](EncodeControlConfig& c) { c.streamKind = 1; }}) {
        // Each change is made to a fresh copy of hd, so one exclusion is tested at a time. Without
        // it the cap of 850000 would give level 8, as in the table above.
        EncodeControlConfig config = hd;
        change(config);
        Rig s(1000000, table, config);
        s.ctl.SetHdBitrateCap(850000);
        const uint32_t bw[2] = {10000000, kNone};
        const uint8_t loss[2] = {0, 0};
        EXPECT_EQ(s.ctl.ComputeLevelCap(9, bw, loss), 9);
    }
    // The caps in 64 kbit/s units, 255 for none.
    Rig s(1000000, table, hd);
    s.ctl.SetCpuBitrateCap(450000);
    s.ctl.SetHdBitrateCap(850000);
    s.ctl.OnBandwidth(300000, 125, 1);
    const EncodeControlStatus st = StatusOf(s.ctl);
    // Units are rounded up: 300000 / 64000 = 4.7 gives 5, 850000 gives 13.3 and so 14, and 450000
    // gives 7.03 and so 8. The second byte is 255 because direction 0 has reported nothing.
    EXPECT_EQ(st.word[4], 5u | 255u << 8 | 14u << 16 | 8u << 24);
    // Tens are cut off, not rounded: 125 reads as 12.
    EXPECT_EQ(ByteOf(st.word[6], 0), 12) << "companion value in tens";
}

// --- Probing on delivery, bandwidth jumps, holds after a resolution change ---

enum Action { kSend, kBandwidth, kForceDown, kCpuCap };
// One timed call and the level expected after it. What a, b and c mean depends on the action: a
// send report passes all three, bandwidth and processor cap use a alone, and a forced step down
// uses none.
struct Step {
    uint32_t at;
    Action action;
    uint32_t a, b, c;
    int8_t current;
    int stepping = -1;  // -1: not checked
};

// Plays the steps on one controller, so an expectation rests on all the steps before it and a row
// cannot be moved or dropped alone. Times are offsets from the rig's base and must rise from row
// to row.
void RunScript(Rig& s, const std::vector<Step>& script) {
    for (size_t i = 0; i < script.size(); ++i) {
        const Step& step = script[i];
        SCOPED_TRACE(testing::Message() << "step " << i << " at +" << step.at << " ms");
        s.At(step.at);
        switch (step.action) {
            case kSend:
                s.ctl.OnSendStats(step.a, step.b, step.c, 100, 1);
                break;
            case kBandwidth:
                s.ctl.OnBandwidth(step.a, 0, 1);
                break;
            case kForceDown:
                s.ctl.ForceStepDown(0);
                break;
            case kCpuCap:
                s.ctl.SetCpuBitrateCap(static_cast<int32_t>(step.a));
                break;
        }
        EXPECT_EQ(Current(s.ctl), step.current);
        if (step.stepping >= 0) {
            EXPECT_EQ(s.ctl.IsSteppingDown(), step.stepping == 1);
        }
    }
}

TEST(encode_controller, probes_up_and_down_on_delivery) {
    // 24 levels of one size; after the first cap level k totals (k + 1) x 60000.
    for (const uint32_t base : kBases) {
        SCOPED_TRACE(base);
        Rig s(base, SameSizeTable(24));
        // 95 % of 700000 is 665000, which covers level 10 at 660000 but not level 11 at 720000.
        // The later 760000 leaves 722000 and so allows level 11.
        s.Place(23, 640, 360, 700000);
        ASSERT_EQ(Current(s.ctl), 10) << "placed at the bandwidth's level";
        // A jump aims four levels below what the bandwidth allows. 1150000 leaves 1092500, level
        // 17, so the aim is 13, only 60000 above level 12 and not taken. Room for level 20 makes
        // the aim 16, which is 240000 more and is taken.
        RunScript(
            s,
            {
                {1000, kSend, 1000, 1000, 0, 10, 0},
                {2100, kSend, 1000, 1000, 0, 10, 0},                  // at the bandwidth cap: nowhere to go
                {2200, kBandwidth, 760000, 0, 0, 10},                 // one level more room: no jump
                {4200, kSend, 1000, 1000, 0, 11, 0},                  // 2000 ms of full delivery: one step up
                {5000, kSend, 1000, 532, 0, 10, 1},                   // 74 %: down to what fits
                {5100, kBandwidth, BandwidthForLevel(20), 0, 0, 10},  // far more room, but just decided down
                {5700, kSend, 1000, 0, 0, 8, 1},                      // 43 %: no more than 12 below the cap
                {8000, kSend, 1000, 1000, 0, 16, 0},                  // far below the cap: to four below it
                {8600, kSend, 1000, 600, 0, 16, 0},                   // 77 %: hold
                {9200, kSend, 1000, 354, 0, 12, 1},                   // 60 %: at most four down
                {12300, kBandwidth, 1150000, 0, 0, 12},  // five more levels: 60000 extra is too little
                {12400, kBandwidth, BandwidthForLevel(20), 0, 0, 16},  // 240000 extra, 3200 ms on: jump
                {13000, kForceDown, 0, 0, 0, 12, 1},                   // forced: as at 65 %
                {13200, kForceDown, 0, 0, 0, 12, 0},  // not within 500 ms of the last move down
                {13900, kCpuCap, 300000, 0, 0, 4},    // the processor allows 300000 on the top
            });
        EXPECT_EQ(ByteOf(StatusOf(s.ctl).word[5], 3), 4) << "processor index";
        s.At(14000);
        // The third argument is loss in thousandths and the last one the direction. 1000 would be
        // 100 % but is held at 85; 300 reads as 30.
        s.ctl.OnSendStats(1000, 1000, 1000, 100, 1);
        EXPECT_EQ(ByteOf(StatusOf(s.ctl).word[6], 2), 85) << "all lost reads as 85 %";
        s.ctl.OnSendStats(1000, 1000, 300, 100, 0);
        EXPECT_EQ(ByteOf(StatusOf(s.ctl).word[6], 3), 30) << "direction 0 fills the second index";
    }
}

TEST(encode_controller, a_resolution_change_holds_small_moves) {
    // Levels 0-5 at 320x180, 6-11 at 640x360, 12-17 at 1280x720.
    const struct {
        const char* name;
        // The start level is reached through the bandwidth given to Place, with the cap at 17 in
        // both cases.
        int8_t start;
        std::vector<Step> script;
    } cases[] = {
        {"down",
         12,
         {
             {1000, kSend, 1000, 1000, 0, 12},
             {1600, kSend, 1000, 250, 0, 8, 1},                  // 58 %: four down, to 640x360
             {2200, kSend, 1000, 0, 0, 6, 1},                    // four more would reach 320x180: stays
             {2900, kBandwidth, BandwidthForLevel(2), 0, 0, 2},  // a cap below the resolution is not held off
         }},
        {"up",
         8,
         {
             {1000, kBandwidth, BandwidthForLevel(4), 0, 0, 4},    // to 320x180: the size changes now
             {1500, kBandwidth, BandwidthForLevel(10), 0, 0, 5},   // a jump to 640x360 stops at 320x180's top
             {1600, kBandwidth, BandwidthForLevel(13), 0, 0, 5},   // four up: still held
             {3100, kBandwidth, BandwidthForLevel(11), 0, 0, 7},   // 2100 ms on: two up to 640x360
             {3200, kBandwidth, BandwidthForLevel(17), 0, 0, 13},  // six up passes within the new hold
         }},
    };
    for (const auto& c : cases) {
        for (const uint32_t base : kBases) {
            SCOPED_TRACE(testing::Message() << c.name << ", base " << base);
            Rig s(base, SteppedTable());
            s.Place(17, 1280, 720, BandwidthForLevel(c.start));
            ASSERT_EQ(Current(s.ctl), c.start);
            // In the first script the move from 12 to 8 at 1600 changes the size and starts a
            // hold, so 600 ms later the level stops at 6, the lowest of 640x360. In the second the
            // aims are again four below the bandwidth's level: 10 gives 6 and 13 gives 9, both
            // held at 5, then 11 gives 7 once the hold is over, and 17 gives 13, a move large
            // enough to pass.
            RunScript(s, c.script);
        }
    }
}

// --- Encode time and complexity ---

int ComplexityPos(const CEncodeController& c) {
    return static_cast<int>((Word(c, 12) >> 4) & 3);
}
// 0 stands for overloaded and 1 for underloaded, once enough windows in a row agree; 2 means
// neither. It states the load, not the action: it stays 0 or 1 while a change is still held back.
int Verdict(const CEncodeController& c) {
    return static_cast<int>((Word(c, 12) >> 6) & 15);
}
// 0 until the controller has first chosen a thread count.
int Threads(const CEncodeController& c) {
    return static_cast<int>((Word(c, 12) >> 10) & 63);
}
bool QosOff(const CEncodeController& c) {
    return (Word(c, 1) >> 7) & 1;
}
// A set bit means that the tool is off: tool 2 alone off reads as 4, all three off as 7.
int ToolMask(const CEncodeController& c) {
    return static_cast<int>(Word(c, 1) >> 29);
}
bool ToolStep(const CEncodeController& c) {
    return (Word(c, 1) >> 1) & 1;
}

// One-second encode-time windows; the first frame only opens the first window.
struct Windows {
    explicit Windows(Rig& rig) : s(rig) {
        s.At(t);
        s.ctl.OnFrameEncodeTime(10);
    }
    // Spreads the frames evenly over one second so that the last one lands exactly 1000 ms after
    // the previous window's end and closes this window. With 100 frames they come 10 ms apart. An
    // empty list would only move t, with no frame to close anything.
    void Run(const std::vector<uint32_t>& frameMs) {
        for (size_t i = 1; i <= frameMs.size(); ++i) {
            s.At(t + static_cast<uint32_t>(1000 * i / frameMs.size()));
            s.ctl.OnFrameEncodeTime(frameMs[i - 1]);
        }
        t += 1000;
    }
    // Windows of a single frame, whose time is then both the mean and the whole distribution.
    // Naming the vector type picks the overload above, and its braces make one frame of ms
    // milliseconds; parentheses would make ms frames of zero.
    void Run(uint32_t ms, int count = 1) {
        for (int i = 0; i < count; ++i)
            Run(std::vector<uint32_t>{ms});
    }
    // Twelve processor samples of one load, so that its average is exactly that load.
    void Load(uint32_t load, uint32_t cores = 4, uint32_t machineClass = 0) {
        // The samples carry no opinion, so they change the average load without moving the size
        // ladder.
        s.At(t);
        for (int i = 0; i < 12; ++i)
            s.ctl.OnCpuStatus({CpuStatusSample::kNoOpinion, cores, load, load, 0, machineClass});
    }
    Rig& s;
    uint32_t t = 100;
};

// 40 ms lies above the 33 ms limit for slow frames and 10 ms below the 18 ms one, so a single
// frame of either kind settles its window.
constexpr uint32_t kSlow = 40, kFast = 10;

TEST(encode_controller, overloaded_windows_lower_complexity_and_underloaded_ones_raise_it) {
    for (const uint32_t base : kBases) {
        SCOPED_TRACE(base);
        Rig s(base, {});
        Windows w(s);
        // A change needs six overloaded or eleven underloaded windows in a row, and more than 5000
        // ms since the last change. The first comes at 6100; the window at 11100 is exactly 5000
        // ms later and still too early, so the next change comes at 12100.
        const struct {
            uint32_t ms;
            int count, pos, verdict;
        } script[] = {
            {kSlow, 5, 2, 2},   // five overloaded windows: not yet
            {kSlow, 1, 1, 0},   // the sixth lowers the complexity
            {kSlow, 5, 1, 0},   // still overloaded, but within 5000 ms of the change
            {kSlow, 1, 0, 0},   // 6000 ms on
            {kFast, 10, 0, 2},  // ten underloaded windows hold
            {kFast, 1, 1, 1},   // the eleventh raises it
            {kFast, 5, 1, 1},   // not within 5000 ms
            {kFast, 1, 2, 1},
        };
        for (const auto& step : script) {
            w.Run(step.ms, step.count);
            EXPECT_EQ(ComplexityPos(s.ctl), step.pos) << "after +" << w.t;
            EXPECT_EQ(Verdict(s.ctl), step.verdict) << "after +" << w.t;
        }
    }
}

TEST(encode_controller, a_window_is_overloaded_by_its_slow_frames_or_its_mean) {
    Rig s(1000000, {});
    Windows w(s);
    const auto frames = [](int slow, uint32_t slowMs, int rest, uint32_t restMs) {
        // Here parentheses are meant: slow copies of slowMs, followed by the rest.
        std::vector<uint32_t> f(static_cast<size_t>(slow), slowMs);
        f.insert(f.end(), static_cast<size_t>(rest), restMs);
        return f;
    };
    // The windows run on one controller, so the counts build up and fall back: two overloaded
    // windows read 1 and 2, and the neutral third clears them. More than 20 % of frames above 33
    // ms overloads, as does a mean above 28. At 29 ms no frame is above 33, so the mean alone
    // decides.
    const struct {
        const char* name;
        std::vector<uint32_t> frames;
        uint8_t overRun, underRun;
    } script[] = {
        {"21 % above 33 ms, mean 16", frames(21, 40, 79, 10), 1, 0},
        {"again", frames(21, 40, 79, 10), 2, 0},
        {"20 % above 33 ms: neither", frames(20, 40, 80, 10), 0, 0},
        {"19 % above 18 ms: underloaded", frames(19, 40, 81, 10), 0, 1},
        {"mean 29", frames(0, 0, 50, 29), 1, 0},
        {"mean 28, every frame above 18 ms", frames(0, 0, 50, 28), 0, 0},
        {"mean 22 of fast frames", frames(10, 19, 40, 23), 0, 0},
    };
    for (const auto& step : script) {
        w.Run(step.frames);
        // Bytes 2 and 3 count consecutive overloaded and underloaded windows.
        const uint32_t word10 = Word(s.ctl, 10);
        EXPECT_EQ(ByteOf(word10, 2), step.overRun) << step.name;
        EXPECT_EQ(ByteOf(word10, 3), step.underRun) << step.name;
    }
}

TEST(encode_controller, machine_class_thresholds_apply_once) {
    enum { kOver, kUnder, kNeither };
    const struct {
        const char* name;
        uint8_t hdFlag;
        std::vector<std::pair<uint32_t, uint32_t>> samples;  // machine class, load
        int verdict;
    } cases[] = {
        {"class 1 above 35", 0, {{1, 36}}, kOver},
        {"class 1 below 28", 0, {{1, 27}}, kUnder},
        {"class 1 between", 0, {{1, 30}}, kNeither},
        {"class 3 above 45", 0, {{3, 46}}, kOver},
        {"class 3 below 36", 0, {{3, 35}}, kUnder},
        {"class 3 between", 0, {{3, 40}}, kNeither},
        {"other above 55", 0, {{5, 56}}, kOver},
        {"other below 44", 0, {{5, 43}}, kUnder},
        {"other between", 0, {{5, 50}}, kNeither},
        {"no class yet", 0, {{0, 56}}, kOver},
        {"HD: 45", 1, {{5, 46}}, kOver},
        {"HD, class 1: 35", 1, {{1, 36}}, kOver},
        {"the first class stays", 0, {{1, 40}, {3, 40}}, kOver},
        {"class 0 does not count", 0, {{0, 40}, {3, 40}}, kNeither},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EncodeControlConfig config{};
        config.hdFlag = c.hdFlag;
        Rig s(1000000, SameSizeTable(2), config);
        Windows w(s);
        for (const auto& [machineClass, load] : c.samples)
            s.ctl.OnCpuStatus({CpuStatusSample::kNoOpinion, 4, load, load, 0, machineClass});
        // The frame is a fast one, so an overloaded verdict can only come from the processor load.
        // In the cases between the limits the load also keeps the window from counting as
        // underloaded.
        w.Run(kFast);
        const uint32_t word10 = Word(s.ctl, 10);
        EXPECT_EQ(ByteOf(word10, 2), c.verdict == kOver ? 1 : 0);
        EXPECT_EQ(ByteOf(word10, 3), c.verdict == kUnder ? 1 : 0);
    }
}

TEST(encode_controller, complexity_actions_in_their_order) {
    // Load, window kind and count; then complexity position, threads, QoS off, tool mask.
    struct Step {
        const char* name;
        uint32_t load, ms;
        int count, pos, threads;
        bool qosOff;
        int toolMask;
    };
    // The counts follow from the waiting rule. Six windows pass the 5000 ms hold after a change.
    // One is enough after a row in which nothing changed, since the hold has run out and the
    // overload goes on. The first underloaded row needs eleven, because its run starts from zero.
    const Step script[] = {
        {"complexity down", 10, kSlow, 6, 1, 0, false, 0},
        {"complexity down again", 10, kSlow, 6, 0, 0, false, 0},
        {"QoS off", 10, kSlow, 6, 0, 0, true, 0},
        {"cool processor: more threads", 10, kSlow, 6, 0, 6, true, 0},
        {"up to 2 x cores", 10, kSlow, 6, 0, 8, true, 0},
        {"nothing left while cool", 10, kSlow, 6, 0, 8, true, 0},
        {"hot: fewer threads", 80, kSlow, 1, 0, 6, true, 0},
        {"down to the cores", 80, kSlow, 6, 0, 4, true, 0},
        {"hot: tool 2 off", 80, kSlow, 6, 0, 4, true, 4},
        {"tool 1 off", 80, kSlow, 6, 0, 4, true, 6},
        {"tool 0 off", 80, kSlow, 6, 0, 4, true, 7},
        {"no tool left", 80, kSlow, 6, 0, 4, true, 7},
        {"warm: threads again", 40, kSlow, 1, 0, 6, true, 7},
        {"and more", 40, kSlow, 6, 0, 8, true, 7},
        {"underloaded: tool 0 back", 10, kFast, 11, 0, 8, true, 6},
        {"tool 1 back", 10, kFast, 6, 0, 8, true, 4},
        {"tool 2 back", 10, kFast, 6, 0, 8, true, 0},
        {"QoS back as requested", 10, kFast, 6, 0, 8, false, 0},
        {"fewer threads", 10, kFast, 6, 0, 6, false, 0},
        {"down to the cores", 10, kFast, 6, 0, 4, false, 0},
        {"complexity up", 10, kFast, 6, 1, 4, false, 0},
        {"complexity up again", 10, kFast, 6, 2, 4, false, 0},
        {"no tool step below the cap", 10, kFast, 6, 2, 4, false, 0},
    };
    for (const uint32_t base : kBases) {
        SCOPED_TRACE(base);
        Rig s(base, SameSizeTable(24));
        // 95 % of 512000 is 486400, which puts the level at 7, well below the cap of 23. That is
        // why the tool step has to stay off through the whole script.
        s.Place(23, 640, 360, 512000);
        Windows w(s);
        for (const Step& step : script) {
            SCOPED_TRACE(step.name);
            // The load is replaced before the windows run, since it decides what an overload does
            // to the threads: with 4 cores they climb by two to 8 at a load of 10 or 40, and fall
            // by two to 4 at a load of 80.
            w.Load(step.load);
            w.Run(step.ms, step.count);
            EXPECT_EQ(ComplexityPos(s.ctl), step.pos);
            EXPECT_EQ(Threads(s.ctl), step.threads);
            EXPECT_EQ(QosOff(s.ctl), step.qosOff);
            EXPECT_EQ(ToolMask(s.ctl), step.toolMask);
            EXPECT_FALSE(ToolStep(s.ctl));
        }
    }
}

TEST(encode_controller, the_tool_step_goes_before_qos_in_mode_one) {
    for (const uint32_t base : kBases) {
        SCOPED_TRACE(base);
        Rig s(base, {}, {}, 1);
        EXPECT_TRUE(QosOff(s.ctl)) << "mode 1 starts with QoS off";
        Windows w(s);
        w.Load(10);
        // Complexity starts at its highest position, 2, so eleven underloaded windows have no
        // complexity left to raise and set the tool step instead.
        w.Run(kFast, 11);
        EXPECT_TRUE(ToolStep(s.ctl)) << "at the highest complexity the last raise is the tool step";
        EXPECT_EQ((Word(s.ctl, 12) >> 28) & 1, 1u);
        w.Run(kSlow, 6);
        EXPECT_EQ(ComplexityPos(s.ctl), 1);
        w.Run(kSlow, 6);
        EXPECT_EQ(ComplexityPos(s.ctl), 0);
        EXPECT_TRUE(ToolStep(s.ctl));
        // The order on the way down is complexity twice, then the tool step, then QoS. QoS is
        // already off in this mode, so that stage changes nothing visible, and the unchanged
        // thread count is what proves it took a turn.
        w.Run(kSlow, 6);
        EXPECT_FALSE(ToolStep(s.ctl));
        w.Run(kSlow, 6);
        EXPECT_EQ(Threads(s.ctl), 0) << "QoS off is taken as pending first";
        // One window is enough, so taking the pending QoS off did not start a new 5000 ms hold.
        w.Run(kSlow, 1);
        EXPECT_EQ(Threads(s.ctl), 4) << "mode 1 runs at most four threads";
        w.Run(kFast, 11);
        EXPECT_FALSE(QosOff(s.ctl)) << "the pending QoS off gives way to the request";
    }
}

// --- Processor ladder ---

TEST(encode_controller, processor_load_moves_the_size_ladder) {
    // The ladder has one position per picture size, each standing for that size's highest level:
    // 5, 11 and 17 for positions 0, 1 and 2. Overload lowers the cap and the level together;
    // headroom raises only the cap, so the level stays at 5 to the end.
    const struct {
        const char* name;
        uint32_t state, load, own;
        int ladderPos;
        int8_t current;
    } script[] = {
        {"overloaded: 640x360", CpuStatusSample::kOverloaded, 80, 70, 1, 11},
        {"again: 320x180", CpuStatusSample::kOverloaded, 80, 70, 0, 5},
        {"cannot go lower", CpuStatusSample::kOverloaded, 80, 70, 0, 5},
        {"headroom: the cap rises, the level waits for probing", CpuStatusSample::kHeadroom, 20, 10, 1, 5},
        {"no opinion", CpuStatusSample::kNoOpinion, 20, 10, 1, 5},
        {"hold", 3, 20, 10, 1, 5},
        {"headroom", CpuStatusSample::kHeadroom, 20, 10, 2, 5},
    };
    for (const uint32_t base : kBases) {
        SCOPED_TRACE(base);
        Rig s(base, SteppedTable());
        s.Place(17, 1280, 720, BandwidthForLevel(17));
        ASSERT_EQ(Current(s.ctl), 17);
        uint32_t t = 0;
        for (const auto& step : script) {
            SCOPED_TRACE(step.name);
            // The clock moves a second for each sample, and the offset starts again from zero with
            // every base.
            s.At(t += 1000);
            s.ctl.OnCpuStatus({step.state, 4, step.load, step.own, 0, 0});
            EXPECT_EQ(static_cast<int>((Word(s.ctl, 12) >> 20) & 15), step.ladderPos);
            EXPECT_EQ(static_cast<int>((Word(s.ctl, 12) >> 24) & 15), 2) << "last position";
            EXPECT_EQ(Current(s.ctl), step.current);
        }
    }
    // Midpoints enter the ladder where they change the frame rate; the first step counts
    // only from 320x180 up, and a midpoint is never the first.
    std::vector<EncodeLevelEntry> rates = SteppedTable();
    // The lower three levels of each size run at 15 frames a second and the upper three at 30, so
    // each size now has two steps, such as 8 and 11 for 640x360.
    for (size_t i = 0; i < rates.size(); ++i)
        rates[i].frameRate[0] = i % 6 < 3 ? 15.0f : 30.0f;
    Rig m(1000000, rates);
    m.Place(17, 1280, 720, BandwidthForLevel(17));
    EXPECT_EQ(static_cast<int>((Word(m.ctl, 12) >> 24) & 15), 5) << "steps 2, 5, 8, 11, 14, 17";
    // Six overloads, but only four moves: from position 5 down to 1, level 5. The remaining two
    // must not reach position 0, level 2.
    for (int i = 0; i < 6; ++i)
        m.ctl.OnCpuStatus({CpuStatusSample::kOverloaded, 4, 80, 70, 0, 0});
    EXPECT_EQ(static_cast<int>((Word(m.ctl, 12) >> 20) & 15), 1) << "not below level 5";
    EXPECT_EQ(Current(m.ctl), 5);

    // When the load is not this process's, the picture stays at 360p.
    Rig s(1000000, SteppedTable());
    s.Place(17, 1280, 720, BandwidthForLevel(17));
    // The process's own share is 10 of a load of 80. The first overload still takes 1280x720 down
    // to level 11; the second leaves it there, where the script above, with a share of 70, went on
    // to level 5.
    s.ctl.OnCpuStatus({CpuStatusSample::kOverloaded, 4, 80, 10, 0, 0});
    EXPECT_EQ(Current(s.ctl), 11) << "from 720p the rule does not hold";
    s.ctl.OnCpuStatus({CpuStatusSample::kOverloaded, 4, 80, 10, 0, 0});
    EXPECT_EQ(Current(s.ctl), 11);
}

// --- Quantisers and reductions ---

FrameStatsRecord Frame(uint8_t layer, uint8_t quantiser, uint8_t end = 0) {
    FrameStatsRecord r;
    r.layer = layer;
    r.quantiser = quantiser;
    r.endOfBatch = end;
    return r;
}

TEST(encode_controller, low_quantisers_raise_the_reduction_of_a_cap_that_does_not_fit) {
    EncodeControlConfig hd{};
    hd.hdFlag = 1;
    EncodeControlConfig ltr{};
    ltr.ltrMode = 1;
    // Level 3's full bitrate is 400000, so 240000 is the usual four tenths off and 200000 one
    // tenth more. At 80 % loss 1000000 bit/s leave 190000, too little for either, so low
    // quantisers may raise the reduction. 1300000 leave 247000, which covers 240000, and nothing
    // is raised.
    const struct {
        const char* name;
        uint32_t width, height;
        EncodeControlConfig config;
        std::vector<FrameStatsRecord> batch;
        int batches;
        uint32_t bandwidth;
        uint32_t total;  // level 3's total afterwards
    } cases[] = {
        // clang-format off
        {"averages of 19 at 320x180", 320, 180, {}, {Frame(0, 19)}, 5, 1000000, 200000},
        {"20 is still low", 320, 180, {}, {Frame(0, 20)}, 5, 1000000, 200000},
        {"21 is not", 320, 180, {}, {Frame(0, 21)}, 5, 1000000, 240000},
        {"four averages are too few", 320, 180, {}, {Frame(0, 19)}, 4, 1000000, 240000},
        {"the cap would fit after the raise", 320, 180, {}, {Frame(0, 19)}, 5, 1300000, 240000},
        {"with long-term references", 320, 180, ltr, {Frame(0, 20)}, 5, 1000000, 200000},
        {"320x240: 26", 320, 240, {}, {Frame(0, 26)}, 5, 1000000, 200000},
        {"320x240: 27 is not", 320, 240, {}, {Frame(0, 27)}, 5, 1000000, 240000},
        {"160x90: 19", 160, 90, {}, {Frame(0, 19)}, 5, 1000000, 200000},
        {"160x90: 20 is not", 160, 90, {}, {Frame(0, 20)}, 5, 1000000, 240000},
        {"HD top layer: 26 - 6", 1280, 720, hd, {Frame(0, 20)}, 5, 1000000, 200000},
        {"HD top layer: 21 is not", 1280, 720, hd, {Frame(0, 21)}, 5, 1000000, 240000},
        {"without the HD flag: 26", 1280, 720, {}, {Frame(0, 26)}, 5, 1000000, 200000},
        {"batch for a layer above the top", 320, 180, {}, {Frame(0, 19), Frame(1, 19)}, 5, 1000000, 240000},
        {"a quantiser above 51 ends the batch", 320, 180, {}, {Frame(0, 52), Frame(0, 19)}, 5, 1000000, 240000},
        {"an end marker ends the batch", 320, 180, {}, {Frame(0, 19, 1), Frame(0, 19)}, 5, 1000000, 240000},
        {"the averages before the end count", 320, 180, {}, {Frame(0, 19), Frame(0, 45, 1)}, 5, 1000000, 200000},
        {"a record of no layer position is passed over", 320, 180, {}, {Frame(9, 45), Frame(0, 19)}, 5, 1000000, 200000},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const uint32_t base : {kBases[0], kBases[2]}) {
            SCOPED_TRACE(base);
            const auto table = Table(4, [&](int) {
                return std::pair<uint32_t, uint32_t>{c.width, c.height};
            });
            // The table and the limits depend on the picture size, so each case builds its own
            // controller, once for each of two clock bases.
            Rig s(base, table, c.config);
            s.Place(3, c.width, c.height, c.bandwidth);
            // Both preconditions matter: the level sits at the cap, and the cap has its first
            // reduction of four tenths. Otherwise the totals below would not show a raise.
            ASSERT_EQ(Current(s.ctl), 3);
            ASSERT_EQ(TotalOf(s.ctl, 3), 240000u);
            // Each batch gives one average, and the batches come 1100 ms apart. The fifth comes at
            // 5400, still before the send report at 7000 that weighs them.
            for (int i = 0; i < c.batches; ++i) {
                s.At(1000 + 1100 * static_cast<uint32_t>(i));
                s.ctl.OnFrameStats(c.batch.data(), static_cast<uint32_t>(c.batch.size()));
            }
            // 80 % loss: the cap level no longer fits, and the reductions are weighed.
            s.At(7000);
            s.ctl.OnSendStats(1000, 1000, 800, 100, 1);
            EXPECT_EQ(TotalOf(s.ctl, 3), c.total);
        }
    }
}

TEST(encode_controller, reductions_stay_within_their_floor_and_seven) {
    for (const uint32_t base : kBases) {
        SCOPED_TRACE(base);
        // Stream kind 1 may run a layer at up to 150 % where the bandwidth allows.
        EncodeControlConfig kind1{};
        kind1.streamKind = 1;
        Rig s(base, Table(4, [](int) { return std::pair<uint32_t, uint32_t>{320, 180}; }), kind1);
        s.Place(3, 320, 180, 100000000);
        s.At(100);
        s.ctl.OnBandwidth(100000000, 0, 1);
        EXPECT_EQ(TotalOf(s.ctl, 3), 600000u);
        // The same bandwidth is reported again to show that the limit holds: 400000 x 1.5 = 600000
        // is a reduction of -5 tenths, and a second report must not take it further.
        s.At(200);
        s.ctl.OnBandwidth(100000000, 0, 1);
        EXPECT_EQ(TotalOf(s.ctl, 3), 600000u) << "not below -5";

        // Stream kind 0 hands its reduction back down to 0 when the bandwidth allows.
        Rig k0(base, Table(4, [](int) { return std::pair<uint32_t, uint32_t>{320, 180}; }));
        k0.Place(3, 320, 180, 100000000);
        k0.At(100);
        k0.ctl.OnBandwidth(100000000, 0, 1);
        EXPECT_EQ(TotalOf(k0.ctl, 3), 400000u);

        // Low quantisers under heavy loss raise it round by round, to 7 at most.
        Rig r(base, Table(4, [](int) { return std::pair<uint32_t, uint32_t>{320, 180}; }));
        r.Place(3, 320, 180, 400000);
        // Reductions of 5, 6, 7 and again 7 tenths of 400000. With 80 % loss only 76000 bit/s are
        // usable, so the level does not fit in any round and only the limit of seven stops the
        // raises.
        const uint32_t totals[] = {200000, 160000, 120000, 120000};
        const FrameStatsRecord low = Frame(0, 19);
        uint32_t t = 1000;
        for (const uint32_t total : totals) {
            // Each round brings five new averages before its report, and t runs on across the
            // rounds.
            for (int i = 0; i < 5; ++i) {
                r.At(t += 1100);
                r.ctl.OnFrameStats(&low, 1);
            }
            r.At(t += 100);
            r.ctl.OnSendStats(1000, 1000, 800, 100, 1);
            EXPECT_EQ(TotalOf(r.ctl, 3), total) << "at +" << t;
        }
    }
}

TEST(encode_controller, a_level_below_the_cap_keeps_its_bitrate_when_reductions_grow) {
    for (const uint32_t base : kBases) {
        SCOPED_TRACE(base);
        Rig s(base, Table(8, [](int) { return std::pair<uint32_t, uint32_t>{320, 180}; }));
        // Room for level 5 (360000), too little for the cap level even at half its bitrate.
        s.Place(7, 320, 180, 390000);
        // 95 % of 390000 is 370500: enough for level 5 at 360000, but not for level 7 at 480000,
        // nor at the 400000 that half its table bitrate would make.
        ASSERT_EQ(Current(s.ctl), 5);
        const FrameStatsRecord low = Frame(0, 19);
        for (uint32_t i = 0; i < 5; ++i) {
            s.At(1000 + 1100 * i);
            s.ctl.OnFrameStats(&low, 1);
        }
        s.At(7000);
        // The report carries no loss, so the reduction grows only because the cap level does not
        // fit the bandwidth.
        s.ctl.OnSendStats(1000, 1000, 0, 100, 1);
        // Half the table's bitrates now: level 5's 360000 is level 6's, which the bandwidth takes.
        EXPECT_EQ(TotalOf(s.ctl, 6), 350000u);
        // At half the table's bitrates level 5 would drop to 300000. Moving to level 6 at 350000
        // keeps the stream close to what it had and still within 370500.
        EXPECT_EQ(Current(s.ctl), 6);
    }
}

// --- Estimate mode ---

TEST(encode_controller, a_pause_restarts_the_send_bucket) {
    // After 1600 ms 16000 of the 30000 bytes would have drained, and the 14000 left would still be
    // over the bucket. That the controller does not step down there can only come from the
    // restart, so the pause limit lies between the two gaps.
    const struct {
        uint32_t gap;
        bool steppingDown;
    } cases[] = {{1400, true}, {1600, false}};
    for (const auto& c : cases) {
        for (const uint32_t base : kBases) {
            SCOPED_TRACE(testing::Message() << "gap " << c.gap << ", base " << base);
            Rig s(base, SameSizeTable(24));
            s.Place(23, 640, 360, 10000000);
            // 80000 bit/s: a bucket of 10000 bytes.
            s.ctl.SetBandwidthEstimate(0, {1, 0, 80000, (120u << 16) | 66, 68, 0});
            // A report before the bytes are sent, so that the second one covers only what
            // OnSentBytes counts in between.
            s.At(500);
            s.ctl.OnSendStats(1000, 1000, 0, 100, 1);
            s.At(1000);
            s.ctl.OnSentBytes(30000);
            // Drained to 16000 after 1400 ms, over the bucket: these bytes did not fit.
            s.At(1000 + c.gap);
            s.ctl.OnSentBytes(100000);
            s.At(1100 + c.gap);
            s.ctl.OnSendStats(1000, 1000, 0, 100, 1);
            EXPECT_EQ(s.ctl.IsSteppingDown(), c.steppingDown);
        }
    }
}

TEST(encode_controller, an_estimate_limits_the_level_and_trims_the_top_layer) {
    Rig s(1000000, SameSizeTable(24));
    s.Place(23, 640, 360, 10000000);
    ASSERT_EQ(Current(s.ctl), 23);
    // 0.95 x 700000 = 665000 on the top layer: level 10 (660000).
    s.ctl.SetBandwidthEstimate(0, {1, 0, 700000, (120u << 16) | 66, 68, 0});
    EXPECT_EQ(Current(s.ctl), 10);
    // Level 23 keeps its 24 x 60000 = 1440000: the estimate lowered the level in use and left the
    // table alone.
    EXPECT_EQ(TotalOf(s.ctl, 23), 1440000u) << "a top layer reduced by 4 tenths is not trimmed";
    s.ctl.SetBandwidthEstimate(0, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Current(s.ctl), 23) << "estimate mode off";

    // A cap level that fitted gives up at most two tenths of its top layer to the estimate.
    const struct {
        // 95 % of the estimate is compared with the top layer's 400000 in tenths. 380000 leaves
        // 361000, one tenth off; 350000 leaves 332500, two tenths off; 200000 would need more but
        // stops at two; 500000 leaves 475000, and nothing is trimmed.
        uint32_t estimate, total;
    } cases[] = {{380000, 360000}, {350000, 320000}, {200000, 320000}, {500000, 400000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.estimate);
        Rig t(1000000, SameSizeTable(4));
        t.Place(3, 640, 360, 10000000);
        t.At(100);
        // This report has to come before the estimate. Place leaves the level reduced by four
        // tenths, and a top layer so reduced would not be trimmed.
        t.ctl.OnBandwidth(10000000, 0, 1);
        ASSERT_EQ(TotalOf(t.ctl, 3), 400000u) << "the reduction handed back at the cap";
        t.ctl.SetBandwidthEstimate(0, {1, 0, c.estimate, (120u << 16) | 66, 68, 0});
        EXPECT_EQ(TotalOf(t.ctl, 3), c.total);
    }
}

// --- Status, forced level, options, applied record ---

TEST(encode_controller, status_carries_one_byte_per_output_layer) {
    Rig s(1000000, {});
    // Sizes and bitrates are chosen to need rounding up, and the fifth layer has no byte in the
    // words checked below.
    const std::vector<EncodeLevelEntry> five = {Level({{1280, 720, 30, 1500000},
                                                       {640, 360, 30, 600000},
                                                       {320, 180, 15, 150000},
                                                       {160, 90, 15, 1000},
                                                       {100, 100, 15, 50000000}})};
    const EncodeControlConfig config{};
    ASSERT_TRUE(s.ctl.SetLevelTable(five.data(), 1, &config));
    // Has to precede Place, whose cap would otherwise take 40 % off: 1500000 would become 900000
    // and read as 15 instead of 24.
    s.ctl.ClearInitialReduction();
    s.Place(0, 1280, 720, 0xFFFFFFFFu);
    ASSERT_NE(Issue(s.ctl), nullptr);
    const EncodeControlStatus st = StatusOf(s.ctl);
    // Bitrates in units of 64000, rounded up: 23.4 gives 24, 9.4 gives 10, 2.3 gives 3, and even
    // 1000 bit/s gives 1. The next two words hold width and height in macroblocks of 16, so a
    // height of 360 is 22.5 and reads as 23.
    EXPECT_EQ(st.word[7], 24u | 10u << 8 | 3u << 16 | 1u << 24);
    EXPECT_EQ(st.word[8], 80u | 40u << 8 | 20u << 16 | 10u << 24);
    EXPECT_EQ(st.word[9], 45u | 23u << 8 | 12u << 16 | 6u << 24);
    EXPECT_EQ(st.word[11], 0u);
    // The 2 at bit 4 is the highest complexity position and the 2 at bit 6 the verdict of neither,
    // as ComplexityPos and Verdict read them.
    EXPECT_EQ(st.word[12], 0u | 2u << 2 | 2u << 4 | 2u << 6 | 2u << 16) << "start values";
    EncodeControlStatus untouched;
    untouched.word[0] = 0xCAFE;
    s.ctl.GetStatus(&untouched);
    EXPECT_EQ(untouched.word[0], 0xCAFEu);
}

TEST(encode_controller, forced_level_option_flags_and_the_applied_record) {
    Rig s(1000000, SameSizeTable(6));
    EXPECT_EQ(s.ctl.ForceLevel(4), 4) << "no cap yet";
    s.Place(5, 640, 360, 10000000);
    // A level above the cap is brought down to it: 9 becomes 5.
    EXPECT_EQ(s.ctl.ForceLevel(9), 5);
    EXPECT_EQ(StatusBit(s.ctl, 2), 1u);

    // A second controller, so that the forced level plays no part in what follows.
    Rig f(1000000, SameSizeTable(6));
    f.Place(5, 640, 360, 10000000);
    ASSERT_NE(Issue(f.ctl), nullptr);
    EXPECT_EQ(f.ctl.UpdateOptionFlags(2, 0), 2u);
    EXPECT_TRUE(f.ctl.IsChanged());
    // Taking the record clears the change mark; without this the next check could not tell a new
    // change from the old one.
    ASSERT_NE(Issue(f.ctl), nullptr);
    // The arguments are a set mask and a clear mask. The result is the old flags with the set bits
    // added, before any are cleared: 2 | 4 = 6, while only 2 is kept. So the next call, clearing
    // 2, still returns 2, and the one after it, starting from 0, returns 8.
    EXPECT_EQ(f.ctl.UpdateOptionFlags(4, 4), 6u) << "the set mask with the old flags";
    EXPECT_FALSE(f.ctl.IsChanged()) << "bit 2 set and cleared at once";
    EXPECT_EQ(f.ctl.UpdateOptionFlags(0, 2), 2u);
    EXPECT_EQ(f.ctl.UpdateOptionFlags(8, 8), 8u);
    ASSERT_NE(Issue(f.ctl), nullptr);
    EXPECT_EQ(f.ctl.UpdateOptionFlags(0, 0), 0u);
    EXPECT_FALSE(f.ctl.IsChanged());

    const EncodeLevelEntry wide = Level({{1280, 720, 30, 100000}});
    // The record holds two sizes: width is the 640 given to Place, topWidth the 1280 of the entry
    // passed in.
    f.ctl.RecordAppliedParams(2, wide);
    AppliedParams a = f.ctl.GetAppliedParams();
    EXPECT_EQ(a.word, 1);
    EXPECT_EQ(a.kind, 2);
    EXPECT_EQ(a.frameRate, 30u);
    EXPECT_EQ(a.width, 640u);
    EXPECT_EQ(a.topWidth, 1280u);
    // A new kind by itself does not count as a difference, so the record keeps kind 2.
    f.ctl.RecordAppliedParams(4, wide);
    EXPECT_EQ(f.ctl.GetAppliedParams().kind, 2) << "nothing differs: kept";
    // With parameters issued, a new capture rate refreshes it from the table's last level.
    f.ctl.SetCaptureSize(640, 360, 24.9f);
    a = f.ctl.GetAppliedParams();
    EXPECT_EQ(a.kind, 0);
    EXPECT_EQ(a.frameRate, 24u);
    EXPECT_EQ(a.topWidth, 640u);
    EXPECT_EQ(a.topHeight, 360u);
}

TEST(encode_controller, a_new_capture_rate_reaches_the_output_layers) {
    Rig s(1000000, SameSizeTable(6));
    s.Place(5, 640, 360, 10000000);
    // The pointer stays the same for later records, and the controller writes new values through
    // it. A holder therefore sees the rate change below without taking a new record.
    const krvEncodeParam* out = Issue(s.ctl);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->pSpatialLayer[0].nTemporalLayerNum, 3);
    s.ctl.SetCaptureSize(640, 360, 25);
    EXPECT_FALSE(s.ctl.IsChanged());
    EXPECT_FLOAT_EQ(out->nInputFrameRate, 25);
    EXPECT_FLOAT_EQ(out->pSpatialLayer[0].nFrameRate, 25);
    EXPECT_EQ(out->pSpatialLayer[0].nTemporalLayerNum, 3) << "the count stays";
    EXPECT_EQ(out->pSpatialLayer[0].pTemporalFrameRate[0], 0);
    // Across 18 frames a second the temporal structure changes: a new record is due.
    s.ctl.SetCaptureSize(640, 360, 15);
    // 30 and 25 frames a second share three temporal layers, 15 has two. Such a change is only
    // marked here, and the record keeps 25 and three layers until Issue is called again.
    EXPECT_TRUE(s.ctl.IsChanged());
    EXPECT_FLOAT_EQ(out->pSpatialLayer[0].nFrameRate, 25) << "left for the new record";
    ASSERT_EQ(Issue(s.ctl), out);
    EXPECT_FLOAT_EQ(out->pSpatialLayer[0].nFrameRate, 15);
    EXPECT_EQ(out->pSpatialLayer[0].nTemporalLayerNum, 2);
}

TEST(encode_controller, reports_of_other_directions_and_entries_without_layers_are_ignored) {
    Rig s(1000000, SameSizeTable(6));
    s.Place(5, 640, 360, 700000);
    // Sets a loss that differs from the start values, so that a report wrongly taken from another
    // direction would overwrite something visible.
    s.ctl.OnSendStats(1000, 1000, 500, 100, 1);
    const EncodeControlStatus before = StatusOf(s.ctl);
    // The reports with directions 2 and 3 carry values that would lower the level and raise the
    // loss if they counted.
    s.ctl.OnBandwidth(100000, 990, 2);
    s.ctl.OnSendStats(1000, 0, 1000, 100, 3);
    const EncodeControlStatus after = StatusOf(s.ctl);
    for (int w = 1; w <= 12; ++w)
        EXPECT_EQ(after.word[w], before.word[w]) << "word " << w;

    // An entry without layers has no top layer to read: the kind is recorded and the top size is
    // 0.
    s.ctl.RecordAppliedParams(1, EncodeLevelEntry{});
    EXPECT_EQ(s.ctl.GetAppliedParams().kind, 1);
    EXPECT_EQ(s.ctl.GetAppliedParams().topWidth, 0u);
}

// --- Temporal-layer decision ---

TEST(encode_controller, round_trips_and_protection_rows_for_stream_kind_two) {
    EncodeControlConfig kind2{};
    kind2.streamKind = 2;
    Rig s(1000000, SameSizeTable(6), kind2);
    EXPECT_EQ((Word(s.ctl, 1) >> 5) & 1, 1u) << "the decision is on";
    // The call returns false because there is no cap, but the rate of 15 is kept. The stall below
    // shows it: 15 frames a second x 150 ms = 2.25, rounded up to 3.
    EXPECT_FALSE(s.ctl.SetCaptureSize(640, 360, 15)) << "kept for the cap to come";
    s.ctl.SetRoundTrip(0);
    EXPECT_EQ(s.ctl.GetFecModel().GetStallFrames(), 3u) << "without a level the capture rate paces";
    s.ctl.ClearInitialReduction();  // layer 0 at its table bitrate, 600000
    s.Place(5, 640, 360, 10000000);
    s.ctl.SetRoundTrip(0);
    EXPECT_EQ(s.ctl.GetFecModel().GetStallFrames(), 5u) << "30 fps x 150 ms, rounded up";
    s.ctl.SetRoundTrip(1000);
    // The stall covers the round trip and 150 ms more: 30 frames a second x 1150 ms = 34.5,
    // rounded up to 35.
    EXPECT_EQ(s.ctl.GetFecModel().GetStallFrames(), 35u);

    // The record carries the temporal layers the model chose; the protection rows follow
    // the stall frames of the round trip.
    s.ctl.SetFecEnabled(true);
    s.ctl.SetLossClass(5);
    s.ctl.SetRoundTrip(3000);
    const krvEncodeParam* out = Issue(s.ctl);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->pSpatialLayer[0].nTemporalLayerNum, 3);
    // This pointer is read again after later records and after a new table, so it has to stay
    // valid and show the current rows.
    const uint8_t* p = s.ctl.GetProtectionBytes();
    // One row for each of the three temporal layers; 0xFF marks a row that has not been set.
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{4, 5, 6, 0xFF}));
    // A short round trip: one temporal layer is worth more; layer 0's row follows the 6
    // stall frames and the rows above it stay as they were.
    s.ctl.SetRoundTrip(20);
    ASSERT_NE(Issue(s.ctl), nullptr);
    EXPECT_EQ(out->pSpatialLayer[0].nTemporalLayerNum, 1);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{1, 5, 6, 0xFF}));

    // Two output layers: not refreshed.
    Rig two(1000000, {Level({{320, 180, 30, 100000}, {640, 360, 30, 400000}})}, kind2);
    two.Place(0, 640, 360, 10000000);
    two.ctl.SetRoundTrip(300);
    ASSERT_NE(Issue(two.ctl), nullptr);
    EXPECT_EQ(two.ctl.GetProtectionBytes()[0], 0xFF);

    // The setters re-run the decision and flag a change; only the next record stores it.
    Rig d(1000000, SameSizeTable(6), kind2);
    uint32_t count = 0;
    // The decision needs layer 0's bitrate, which is not there before Place.
    EXPECT_FALSE(d.ctl.ApplyTemporalDecision(&count)) << "not ready before a bitrate";
    d.ctl.ClearInitialReduction();
    d.Place(5, 640, 360, 10000000);
    ASSERT_NE(Issue(d.ctl), nullptr);
    d.ctl.SetFecEnabled(true);
    // Repair and loss class alone do not change the number of temporal layers, so no new record is
    // due. The long round trip does change it.
    d.ctl.SetLossClass(5);
    EXPECT_FALSE(d.ctl.IsChanged()) << "still one temporal layer";
    d.ctl.SetRoundTrip(3000);
    EXPECT_TRUE(d.ctl.IsChanged());
    EXPECT_TRUE(d.ctl.ApplyTemporalDecision(&count));
    // The count handed back is not the number of temporal layers: it is 4 where the record below
    // gets three.
    EXPECT_EQ(count, 4u) << "three temporal layers";
    EXPECT_EQ(StatusBit(d.ctl, 6), 1u) << "repair on";
    out = Issue(d.ctl);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->pSpatialLayer[0].nTemporalLayerNum, 3) << "stored by the record";

    // A new table: default rows again.
    const auto other = SameSizeTable(7);
    ASSERT_TRUE(s.ctl.SetLevelTable(other.data(), 7, &kind2));
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>(4, 0xFF)));

    // Other stream kinds leave the model alone.
    Rig k0(1000000, SameSizeTable(6));
    k0.Place(5, 640, 360, 10000000);
    // The same calls as for stream kind 2, where a round trip of 0 gave 5 stall frames. Here the
    // model must keep its 0 and stay disabled.
    k0.ctl.SetRoundTrip(0);
    k0.ctl.SetFecEnabled(true);
    EXPECT_EQ(k0.ctl.GetFecModel().GetStallFrames(), 0u);
    EXPECT_FALSE(k0.ctl.GetFecModel().IsFecEnabled());
}

// --- Stream dumps ---

TEST(encode_controller, stream_dumps_append_start_coded_units) {
    // mkdtemp writes the folder's name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char folder[] = "/tmp/encode_dump_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const uint8_t buffer[] = {9, 8, 7};
    // A plain buffer is appended byte for byte, without a start code.
    DumpEncodedBuffer(0xab, 640, 360, 7, buffer, 3, folder);
    uint8_t sps[] = {0x67, 1}, pps[] = {0x68};
    ns_util::krvNalEntry units[2] = {{sps, 2, 2, nullptr, 0}, {pps, 1, 1, nullptr, 0}};
    ns_util::krvBitstreamDesc items[2] = {};
    // An item of kind 2 lists separate units, and each is written after a start code 0, 0, 0, 1.
    // The item of kind 0 already carries its own start code in its data and is written as it
    // stands.
    items[0].kind = 2;
    items[0].entries = units;
    items[0].capacity = 2;
    items[0].count = 2;
    uint8_t annexB[] = {0, 0, 1, 0x65};
    items[1].kind = 0;
    items[1].data = annexB;
    items[1].length = 4;
    DumpEncodedItems(0xab, 640, 360, 7, items, 2, folder);
    // The name is built from the arguments, the first one in hexadecimal. Both calls pass the same
    // four numbers, so they write to one file, the second after the first.
    const std::string path = std::string(folder) + "/video_ab_640x360_7.264";
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Three plain bytes, then the two units with a start code each, then the four bytes of the
    // last item. The order shows that the second call appended and did not overwrite.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{9, 8, 7, 0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 0, 0, 1, 0x65}));
    DumpEncodedBuffer(1, 2, 3, 4, buffer, 3, "/nonexistent/folder");  // skipped
    std::filesystem::remove_all(folder);
}

}  // namespace
