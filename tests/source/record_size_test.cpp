// Level-capped encode sizes: the H.264 level rows against the standard's table, the level
// and profile words, the camera family's fixed sizes and candidates, the screen-share
// family's budget, aspect fitting and size limits, the negotiated-format record, and far-end
// custom limits at both ends of their ranges. The framework's helper interface is the door.
// libx264 judges the chosen sizes against its own level limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "source/content.h"
#include "source/record_size.h"
#include "support/media_clips.h"

namespace record_size_test {

using namespace Corvane;

GHelper* Helper() {
    return GetContent(0)->GetHelper();
}

// The custom limits go in as raw far-end units, not macroblocks: a rate of 1000 becomes 1000 x 500
// = 500000 macroblocks/s, a size of 16 becomes 16 x 256 = 4096 macroblocks, and a DPB of 100
// becomes 100 x 256 / 3 = 8533. Zero leaves the level's own limit in force.
H241Capability Capability(uint32_t level, uint32_t mbps = 0, uint32_t fs = 0, uint32_t dpb = 0) {
    H241Capability c;
    c.level = level;
    c.customMaxMbps = mbps;
    c.customMaxFs = fs;
    c.customMaxDpb = dpb;
    // Words the functions do not read carry noise.
    c.unread0 = c.unread2 = c.unread4 = 0xDEADBEEF;
    return c;
}

// The two results can differ for one call. A camera at level 3.1 without candidates gets a level
// size of 1280x720 but an encode size of 640x360, so tests have to say which one they mean.
struct Sizes {
    TvnSize level, encode;
};

// An empty candidate list is passed as a null pointer with a count of zero, since data() of an
// empty vector need not be null. The check is an EXPECT because gtest's fatal ASSERT macros cannot
// be used in a function that returns a value.
Sizes VideoSizes(const H241Capability& c, const std::vector<TvnSignedSize>& candidates = {},
                 uint32_t flags = 0, bool allow1080 = false) {
    Sizes s;
    EXPECT_EQ(
        Helper()->CalcVideoRecordSize(&c, candidates.empty() ? nullptr : candidates.data(),
                                      static_cast<uint32_t>(candidates.size()), 0xAAAA, flags, allow1080, 1,
                                      2, &s.level.width, &s.level.height, &s.encode.width, &s.encode.height),
        CORVANE_OK);
    return s;
}

// The planning rate follows from the two flags: highRate plans at 30 fps, lowRate at 5, and
// neither at 10. A source of {} means that no source size is known. Note that the interface takes
// lowRate and highRate far apart and in the opposite order to this helper.
Sizes ShareSizes(const H241Capability& c, TvnSize source, bool highRate, bool lowRate = false,
                 bool fitToSource = false, const std::vector<TvnSignedSize>& candidates = {},
                 uint32_t flags = 0) {
    Sizes s;
    EXPECT_EQ(
        Helper()->CalcShareRecordSize(&c, candidates.empty() ? nullptr : candidates.data(),
                                      static_cast<uint32_t>(candidates.size()), lowRate, flags, 0xAAAA,
                                      fitToSource, highRate, source.width, source.height, &s.level.width,
                                      &s.level.height, &s.encode.width, &s.encode.height),
        CORVANE_OK);
    return s;
}

::testing::AssertionResult Is(TvnSize got, uint32_t w, uint32_t h) {
    if (got.width == w && got.height == h) return ::testing::AssertionSuccess();
    // Returning an AssertionResult rather than a bool lets EXPECT_TRUE print both sizes on
    // failure, and callers can still append the name of their case.
    return ::testing::AssertionFailure()
           << got.width << " x " << got.height << ", wanted " << w << " x " << h;
}

// These are H.241 level codes, not level_idc values: level 3 is 64 here and 30 as a level_idc.
// From level 1.1 upward the codes rise by 7 per table row, so row 8 is 22 + 6 x 7 = 64.
constexpr uint32_t kLevel3 = 64, kLevel31 = 71, kLevel4 = 85, kLevel42 = 99, kLevel51 = 113, kLevel1 = 15;

TEST(level_rows, equal_the_standards_table_but_for_level_4_2) {
    // ITU-T H.264 Table A-1 as published: level_idc, MaxMBPS, MaxFS, MaxDpbMbs, MaxBR.
    const struct {
        const char* name;
        uint32_t idc, mbps, fs, dpb, br;
    } published[16] = {
        {"1", 10, 1485, 99, 396, 64},
        {"1b", 9, 1485, 99, 396, 128},
        {"1.1", 11, 3000, 396, 900, 192},
        {"1.2", 12, 6000, 396, 2376, 384},
        {"1.3", 13, 11880, 396, 2376, 768},
        {"2", 20, 11880, 396, 2376, 2000},
        {"2.1", 21, 19800, 792, 4752, 4000},
        {"2.2", 22, 20250, 1620, 8100, 4000},
        {"3", 30, 40500, 1620, 8100, 10000},
        {"3.1", 31, 108000, 3600, 18000, 14000},
        {"3.2", 32, 216000, 5120, 20480, 20000},
        {"4", 40, 245760, 8192, 32768, 20000},
        {"4.1", 41, 245760, 8192, 32768, 50000},
        {"4.2", 42, 522240, 8704, 34816, 50000},
        {"5", 50, 589824, 22080, 110400, 135000},
        {"5.1", 51, 983040, 36864, 184320, 240000},
    };
    // Listed in the same order as the published rows, so one index serves the row, its code and
    // its level_idc. Level 1b sits between 1 and 1.1 although its level_idc, 9, is below level 1's
    // 10.
    const uint32_t codes[16] = {15, 19, 22, 29, 36, 43, 50, 57, 64, 71, 78, 85, 92, 99, 106, 113};
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(published[i].name);
        const H264LevelRow& r = LevelRow(i);
        EXPECT_EQ(r.levelIdc, published[i].idc);
        EXPECT_EQ(r.maxDpbMbs, published[i].dpb);
        EXPECT_EQ(r.maxBr, published[i].br);
        if (i == 13) {
            // Level 4.2 is planned at level 4.1's frame size and twice its rate.
            EXPECT_EQ(r.maxMbps, 491520u);
            EXPECT_EQ(r.maxFs, 8192u);
        } else {
            EXPECT_EQ(r.maxMbps, published[i].mbps);
            EXPECT_EQ(r.maxFs, published[i].fs);
        }
        EXPECT_EQ(LevelCode(i), codes[i]);
        EXPECT_EQ(FindLevelRow(codes[i]), i) << "H.241 level code";
        // A level word may carry the level_idc in its high half instead of a code in its low half.
        // Level 3 can thus arrive as 64 or as 30 << 16, and both must lead to row 8.
        EXPECT_EQ(FindLevelRow(published[i].idc << 16), i) << "level_idc";
        // The high half here names level 3.1, row 9, so the lookup gives the wrong row for the
        // other codes if it reads that half first.
        EXPECT_EQ(FindLevelRow(codes[i] | 0x1F0000), i) << "a code wins over the high half";
    }
    EXPECT_EQ(ResolveLevelRow(0x1F0000), 9) << "level_idc 31";
    // The values lie just outside what is known: 16 falls between codes 15 and 19, 114 follows the
    // last code, 0x340000 carries level_idc 52 and 0x10000 level_idc 1. Resolving falls back to
    // the highest row, while FindLevelRow reports -1, so a caller that must notice an unknown
    // level needs the latter.
    for (const uint32_t unknown : {0u, 16u, 114u, 0x0FFFFu, 0x340000u, 0x10000u})
        EXPECT_EQ(ResolveLevelRow(unknown), kLevelRow51) << std::hex << unknown;
    EXPECT_EQ(FindLevelRow(0x340000), -1);
}

TEST(level_rows, profile_words_resolve_bits_in_order_or_the_high_half) {
    // The low bits are tried from 0x40 down to 0x01 and the first one set wins, so 0x7F gives 66
    // and 0x06 gives 110. They also go before the high half: 0x640040 has 100 up there and still
    // gives 66. A word with only 0x80 or 0x8000 set gives 100, and zero stays 0.
    const struct {
        uint32_t word, profileIdc;
    } cases[] = {
        {0x40, 66},      {0x7F, 66},      {0x20, 77},  {0x30, 77},     {0x10, 88},        {0x08, 100},
        {0x04, 110},     {0x06, 110},     {0x02, 122}, {0x01, 244},    {0x80, 100},       {0x8000, 100},
        {66u << 16, 66}, {77u << 16, 77}, {0, 0},      {0x640040, 66}, {244u << 16, 244},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolveProfile(c.word), c.profileIdc) << std::hex << c.word;
}

TEST(camera_sizes, level_3_stops_at_640x360_for_its_frame_size) {
    // 1280x720 needs 3600 macroblocks, above level 3's 1620.
    const CameraSizeChoice c = SelectCameraSize(ResolveLevelRow(kLevel3), 0, 0, 0, 0, 0, false, nullptr, 0);
    EXPECT_TRUE(Is(c.size, 640, 360));
    EXPECT_EQ(c.index, 3);
    Sizes s = VideoSizes(Capability(kLevel3));
    EXPECT_TRUE(Is(s.level, 640, 360));
    EXPECT_TRUE(Is(s.encode, 640, 360));
    // At 1 fps, 1280x720 needs just 3600 macroblocks/s, well under level 3's 40500, but its 3600
    // macroblocks per frame still exceed 1620. Lowering the rate relaxes only the rate limit.
    s = VideoSizes(Capability(kLevel3), {}, kPlanOneFps);
    EXPECT_TRUE(Is(s.level, 640, 360)) << "at 1 fps the frame size still binds";

    s = VideoSizes(Capability(0x1F0000));
    EXPECT_TRUE(Is(s.level, 1280, 720)) << "level_idc 31: level 3.1";
    EXPECT_TRUE(Is(s.encode, 640, 360)) << "without candidates the camera encodes at most 640x360";
}

TEST(camera_sizes, fixed_sizes_by_level_rate_and_flags) {
    // Sizes are counted in macroblocks rounded up, and a limit that is met exactly still fits:
    // 1280x720 is 80 x 45 = 3600, which at 30 fps is level 3.1's 108000. 640x360 is 40 x 23 = 920,
    // and at its 24 fps it needs 22080, over level 2.2's 20250. With custom limits, level 1
    // reaches 720p only once its DPB of 396 macroblocks is raised or ignored too.
    const struct {
        const char* name;
        H241Capability capability;
        uint32_t flags;
        bool allow1080;
        uint32_t w, h;
    } cases[] = {
        {"4.2 with 1080: 8160 macroblocks fit 8192", Capability(kLevel42), 0, true, 1920, 1080},
        {"4.2 without 1080", Capability(kLevel42), 0, false, 1280, 720},
        {"4 with 1080: 244800 macroblocks/s", Capability(kLevel4), 0, true, 1920, 1080},
        {"3.1: 108000 macroblocks/s exactly", Capability(kLevel31), 0, true, 1280, 720},
        {"5.1 with 1080", Capability(kLevel51), 0, true, 1920, 1080},
        {"2.2: 640x360 at 24 needs 22080/s", Capability(57), 0, false, 352, 288},
        {"2.2 ignoring the rate", Capability(57), kIgnoreMbps, false, 640, 360},
        {"1: nothing fits, the first entry", Capability(kLevel1), 0, false, 352, 288},
        {"1 with custom rate and size, DPB binds", Capability(kLevel1, 1000, 16), 0, false, 352, 288},
        {"1 with custom rate and size, no DPB", Capability(kLevel1, 1000, 16), kIgnoreDpb, false, 1280, 720},
        {"1 with custom rate, size and DPB", Capability(kLevel1, 1000, 16, 100), 0, false, 1280, 720},
        {"custom rate below the level's is the level's", Capability(kLevel3, 1), 0, false, 640, 360},
    };
    for (const auto& c : cases) {
        const Sizes s = VideoSizes(c.capability, {}, c.flags, c.allow1080);
        EXPECT_TRUE(Is(s.level, c.w, c.h)) << c.name;
    }
}

TEST(camera_sizes, candidates_largest_fitting_then_mapped_to_encoded_sizes) {
    // Candidates are ranked by pixels, not macroblocks: 800x450 and 600x600 both have 360000
    // pixels, so the later one wins, although they cover 1450 and 1444 macroblocks. The winner is
    // then kept if it is at most 1280x768, and otherwise becomes 1280x720, or 1920x1080 when that
    // is allowed and the candidate is 1920 wide and 1080 high.
    const struct {
        const char* name;
        uint32_t level;
        std::vector<TvnSignedSize> candidates;
        bool allow1080;
        uint32_t w, h;
    } cases[] = {
        {"largest fitting", kLevel31, {{320, 180}, {960, 540}, {1920, 1080}, {640, 480}}, false, 960, 540},
        {"a later one on a tie", kLevel31, {{800, 450}, {600, 600}, {320, 180}}, false, 600, 600},
        {"none fits", kLevel3, {{1920, 1080}, {1280, 720}}, false, 352, 288},
        {"no pixels are no candidate", kLevel3, {{0, 0}, {-640, -360}, {640, 0}}, false, 352, 288},
        {"1280x768 stands", kLevel4, {{1280, 768}}, false, 1280, 768},
        {"wider than 1280: 720p", kLevel4, {{1440, 720}}, false, 1280, 720},
        {"taller than 768: 720p", kLevel4, {{1024, 1024}}, false, 1280, 720},
        {"1080 allowed, 1920 wide and 1080 high", kLevel4, {{1920, 1080}}, true, 1920, 1080},
        {"1080 allowed, 1920 wide but 1072 high", kLevel4, {{1920, 1072}}, true, 1280, 720},
        {"1080 not allowed", kLevel4, {{1920, 1080}}, false, 1280, 720},
        {"1080 allowed, 1440 wide", kLevel4, {{1440, 1080}}, true, 1280, 720},
        {"under one macroblock", kLevel1, {{8, 8}}, false, 8, 8},
    };
    for (const auto& c : cases) {
        const Sizes s = VideoSizes(Capability(c.level), c.candidates, 0, c.allow1080);
        EXPECT_TRUE(Is(s.level, c.w, c.h)) << c.name;
        EXPECT_TRUE(Is(s.encode, c.w, c.h)) << c.name << ": with candidates the level size is encoded";
    }
}

// The limits arrive as separate words here rather than in a capability. The sevens fill positions
// that no case varies, and value is the caller's own number, expected back unchanged in the
// record.
EncodeFormatRecord VideoRecord(uint32_t profile, uint32_t level, uint32_t mbps, uint32_t fs, uint32_t dpb,
                               uint16_t value, const std::vector<TvnSignedSize>& candidates = {},
                               uint32_t flags = 0, bool allow1080 = false) {
    EncodeFormatRecord r;
    EXPECT_EQ(
        Helper()->CalcVideoRecordParams(profile, level, 7, mbps, 7, fs, dpb, 7, value,
                                        candidates.empty() ? nullptr : candidates.data(),
                                        static_cast<uint32_t>(candidates.size()), 7, flags, allow1080, &r),
        CORVANE_OK);
    return r;
}

// No source size is passed on this path, so the share sizes in the records come from the level
// budget and the default shape alone.
EncodeFormatRecord ShareRecord(uint32_t profile, uint32_t level, uint32_t mbps, uint32_t fs, uint32_t dpb,
                               uint16_t value, bool lowRate, bool highRate, uint32_t flags = 0) {
    EncodeFormatRecord r;
    EXPECT_EQ(Helper()->CalcShareRecordParams(profile, level, 7, mbps, 7, fs, dpb, 7, value, nullptr, 0,
                                              lowRate, 7, highRate, flags, &r),
              CORVANE_OK);
    return r;
}

// Only what differs between cases is listed. The fields one6 and one7 are expected to be 1 in each
// record, so ExpectRecord checks them against that constant.
struct RecordWant {
    uint8_t profile, row;
    uint16_t widthMbs, heightMbs, value;
};
void ExpectRecord(const EncodeFormatRecord& r, const RecordWant& w, const char* name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(r.profileIdc, w.profile);
    EXPECT_EQ(r.levelRow, w.row);
    EXPECT_EQ(r.widthMbs, w.widthMbs);
    EXPECT_EQ(r.heightMbs, w.heightMbs);
    EXPECT_EQ(r.one6, 1);
    EXPECT_EQ(r.one7, 1);
    EXPECT_EQ(r.value, w.value);
}

TEST(format_record, carries_profile_row_size_in_macroblocks_and_the_callers_value) {
    // The record holds the level size, not the encode size: level 3.1 gives 80 x 45 macroblocks
    // although the camera encodes at most 640x360 there. Partial macroblocks round up, so 1000x370
    // becomes 63 x 24. Nothing goes below 40 x 23, which is why level 1's 352x288, only 22 x 18,
    // is recorded as 640x360.
    ExpectRecord(VideoRecord(0x40, kLevel3, 0, 0, 0, 1100), {66, 8, 40, 23, 1100}, "640x360: the minimums");
    ExpectRecord(VideoRecord(0x08, kLevel1, 0, 0, 0, 7), {100, 0, 40, 23, 7},
                 "352x288 is below the minimums");
    ExpectRecord(VideoRecord(77u << 16, kLevel31, 0, 0, 0, 0xFFFF), {77, 9, 80, 45, 0xFFFF}, "1280x720");
    ExpectRecord(VideoRecord(0x01, kLevel42, 0, 0, 0, 0, {}, 0, true), {244, 13, 120, 68, 0}, "1920x1080");
    ExpectRecord(VideoRecord(0x40, kLevel31, 0, 0, 0, 0, {{1000, 370}}), {66, 9, 63, 24, 0}, "a candidate");
    // Custom FS and DPB count their low 24 bits: 0x1000000 is none, 0x1000010 is 16 x 256.
    ExpectRecord(VideoRecord(0x40, kLevel3, 300, 0x1000000, 0, 0), {66, 8, 40, 23, 0}, "FS bit 24 dropped");
    // With bit 24 dropped, 16 remains and gives 4096 macroblocks, enough for the 3600 of 1280x720.
    // The rate of 300 x 500 = 150000 is needed as well, because level 3's own 40500 would refuse
    // 720p at 30 fps.
    ExpectRecord(VideoRecord(0x40, kLevel3, 300, 0x1000010, 0, 0), {66, 8, 80, 45, 0}, "FS low bits kept");
    ExpectRecord(VideoRecord(0x40, kLevel1, 1000, 16, 0x1000000, 0), {66, 0, 40, 23, 0},
                 "DPB bit 24 dropped");

    ExpectRecord(ShareRecord(0x40, kLevel51, 0, 0, 0, 5, false, true), {66, 15, 120, 68, 5},
                 "5.1 at 30: 1920x1088");
    // At 10 fps the rate would allow 40500 / 10 = 4050 macroblocks, so the frame size of 1620
    // binds and 53 x 30 = 1590 fits. At 30 fps only 1350 are left, which gives 48 x 27 = 1296.
    ExpectRecord(ShareRecord(0x40, kLevel3, 0, 0, 0, 5, false, false), {66, 8, 53, 30, 5},
                 "3 at 10: 848x480");
    ExpectRecord(ShareRecord(0x40, kLevel3, 0, 0, 0, 5, false, true), {66, 8, 48, 27, 5}, "3 at 30: 768x432");
    ExpectRecord(ShareRecord(0x40, kLevel3, 0, 0, 0, 5, false, true, kPlanOneFps), {66, 8, 53, 30, 5},
                 "3 at 1 fps: the frame size binds");
    ExpectRecord(ShareRecord(0x40, kLevel31, 0, 0, 0, 5, true, false), {66, 9, 80, 45, 5}, "3.1 at 5: 720p");
}

TEST(share_sizes, a_1440p_source_at_level_5_1_and_the_high_rate) {
    // 983040 / 30 = 32768 macroblocks, below MaxFS 36864 and MaxDpbMbs 184320.
    const ShareSizeChoice c =
        SelectShareSize(30, kLevelRow51, {2560, 1440}, 0, 0, 0, 0, nullptr, 0, {1920, 1088});
    EXPECT_EQ(c.budget, 32768u);
    EXPECT_TRUE(Is(c.size, 1920, 1088));
    EXPECT_FALSE(c.changed);
    // The last argument is the size to compare with: the same choice counts as unchanged against
    // 1920x1088 and as changed against an empty size. The 2560x1440 source needs 160 x 90 = 14400
    // macroblocks, well within the budget, so it is the 1920 width cap that holds the size down.
    EXPECT_TRUE(SelectShareSize(30, kLevelRow51, {2560, 1440}, 0, 0, 0, 0, nullptr, 0, {}).changed);
    const Sizes s = ShareSizes(Capability(kLevel51), {2560, 1440}, true);
    EXPECT_TRUE(Is(s.level, 1920, 1088));
    EXPECT_TRUE(Is(s.encode, 1920, 1080));
}

TEST(share_sizes, budget_by_rate_frame_size_and_dpb) {
    // The budget is the smallest of rate limit / fps, frame size and DPB, in macroblocks. Row 8 at
    // 30 fps gives 40500 / 30 = 1350; a rate cap of 15 gives 2700, so the frame size of 1620 takes
    // over. Unlike the capability words, the custom limits here are already in macroblocks: 60000
    // means 60000 per second.
    const struct {
        const char* name;
        double rate;
        int row;
        uint64_t mbps, fs, dpb;
        float rateCap;
        uint64_t budget;
    } cases[] = {
        {"rate binds", 30, 8, 0, 0, 0, 0, 1350},
        {"frame size binds", 10, 8, 0, 0, 0, 0, 1620},
        {"rate cap lowers the rate", 30, 8, 0, 0, 0, 15, 1620},
        {"rate cap above the rate", 10, 8, 0, 0, 0, 15, 1620},
        {"custom rate", 30, 8, 60000, 0, 0, 0, 1620},
        {"custom size and rate, DPB binds", 1, 8, 0, 10000, 0, 0, 8100},
        {"no DPB", 1, 8, 0, 10000, kUnlimited, 0, 10000},
        {"custom DPB", 1, 8, 0, 10000, 9000, 0, 9000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SelectShareSize(c.rate, c.row, {}, c.mbps, c.fs, c.dpb, c.rateCap, nullptr, 0, {}).budget,
                  c.budget)
            << c.name;
}

TEST(share_sizes, aspect_fitting_into_a_budget) {
    // Widths come out in multiples of 16, but heights need not, since whole macroblocks are made
    // later. For 21:9 at 1000, a width of 768 gives 329 lines, or 48 x 21 = 1008 macroblocks, over
    // the budget; one step down to 752x322 takes 47 x 21 = 987. For 1:4 the height stops at 1080
    // and the width of 270 becomes 272. A zero in the aspect yields 0x0 instead of a division by
    // zero.
    const struct {
        const char* name;
        uint64_t a, b, budget;
        uint32_t w, h;
    } cases[] = {
        {"16:9 at 920", 16, 9, 920, 640, 360},
        {"taller than 16:9", 9, 16, 3600, 608, 1080},
        {"4:3 is taller", 4, 3, 1000, 576, 432},
        {"wider than 16:9, shrunk once", 21, 9, 1000, 752, 322},
        {"capped at 1920 wide", 16, 9, 32768, 1920, 1080},
        {"capped at 1080 high", 1, 4, 32768, 272, 1080},
        {"no aspect", 0, 9, 1000, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(Is(FitAspect(c.a, c.b, c.budget), c.w, c.h)) << c.name;
}

TEST(share_sizes, level_sizes_in_whole_macroblocks_within_the_budget) {
    // Without a source, a small budget starts from 352x288 and shrinks until it fits. Level 1 has
    // 99 macroblocks at 10 fps and ends at 12 x 8 = 96; at 30 fps it has 1485 / 30 = 49 and ends
    // at 9 x 5 = 45. A source supplies its own aspect, so 1024x768 at level 3 gives 46 x 34 = 1564
    // of 1620.
    const struct {
        const char* name;
        uint32_t level;
        TvnSize source;
        bool highRate, lowRate;
        uint32_t w, h;
    } cases[] = {
        {"no source, small budget: 352x288", 50, {}, false, false, 352, 288},
        {"no source, 16:9 fitted", kLevel3, {}, false, false, 848, 480},
        {"no source, 720p", kLevel31, {}, false, true, 1280, 720},
        {"no source, 1088 lines", kLevel4, {}, true, false, 1920, 1088},
        {"352x288 shrunk by 16s into 99 macroblocks", kLevel1, {}, false, false, 192, 128},
        {"352x288 shrunk into 49 macroblocks", kLevel1, {}, true, false, 144, 80},
        {"4:3 source", kLevel3, {1024, 768}, false, false, 736, 544},
    };
    for (const auto& c : cases) {
        const Sizes s = ShareSizes(Capability(c.level), c.source, c.highRate, c.lowRate);
        EXPECT_TRUE(Is(s.level, c.w, c.h)) << c.name;
        EXPECT_EQ(s.level.width % 16, 0u) << c.name;
        EXPECT_EQ(s.level.height % 16, 0u) << c.name;
    }
}

TEST(share_sizes, encode_size_limits_with_and_without_1080_and_fit_to_source) {
    // The encode size is cut down from the level size. 1080 lines need a level of at least 8160
    // macroblocks and a large source; otherwise the limit is 1280x720. Fitting to the source
    // raises that to 768 lines, but only where the level size covers the source: 1200x768 does not
    // cover 1400x900, so 720 lines remain. Below 720p, a size of 640x360 = 230400 pixels or more
    // becomes 640x360, as 848x480 does.
    const struct {
        const char* name;
        uint32_t level;
        TvnSize source;
        bool highRate, fitToSource;
        uint32_t levelW, levelH, w, h;
    } cases[] = {
        {"1080 for a source wider than 1440", kLevel4, {1920, 1200}, true, false, 1728, 1088, 1728, 1080},
        {"1080 within the source", kLevel51, {2560, 1000}, true, false, 1920, 752, 1920, 752},
        {"no 1080 for a source neither wide nor high",
         kLevel4,
         {1366, 768},
         true,
         false,
         1920,
         1088,
         1280,
         720},
        {"fit to a covered source: 768 lines", kLevel4, {1366, 768}, true, true, 1920, 1088, 1280, 768},
        {"no 1080 below 8160 macroblocks", 78, {1920, 1080}, true, false, 1504, 848, 1280, 720},
        {"fit to a small source", kLevel51, {1000, 562}, true, true, 1920, 1088, 1000, 562},
        {"a small source without fit", kLevel51, {1000, 562}, true, false, 1920, 1088, 1280, 720},
        {"fit to an uncovered source keeps 720", kLevel31, {1400, 900}, false, true, 1200, 768, 1200, 720},
        {"fit to a covered source", kLevel31, {1200, 768}, false, true, 1200, 768, 1200, 768},
        {"below 720p above 230399 pixels: 640x360", kLevel3, {}, false, false, 848, 480, 640, 360},
        {"below 720p at 101376 pixels stays", 50, {}, false, false, 352, 288, 352, 288},
    };
    for (const auto& c : cases) {
        const Sizes s = ShareSizes(Capability(c.level), c.source, c.highRate, false, c.fitToSource);
        EXPECT_TRUE(Is(s.level, c.levelW, c.levelH)) << c.name;
        EXPECT_TRUE(Is(s.encode, c.w, c.h)) << c.name;
    }
    // The direct calls isolate the clamp's inputs. 1920x1088 covers 1280x800, so 768 lines are
    // allowed, but it does not cover a width of 2000. With 1080 allowed, the result still stays
    // within the source, as 1600x900 shows.
    EXPECT_TRUE(Is(ClampShareSize({1920, 1088}, false, true, {1280, 800}), 1280, 768));
    EXPECT_TRUE(Is(ClampShareSize({1920, 1088}, false, true, {2000, 800}), 1280, 720))
        << "source not covered";
    EXPECT_TRUE(Is(ClampShareSize({1920, 1088}, true, false, {2560, 1440}), 1920, 1080));
    EXPECT_TRUE(Is(ClampShareSize({1920, 1088}, true, false, {1600, 900}), 1600, 900));
}

TEST(share_sizes, candidates_fit_the_budget_and_stop_at_1080p) {
    // At level 3 and 30 fps, 720x480 takes 45 x 30 = 1350 macroblocks, exactly the budget, and is
    // accepted. A candidate of 2560x1440 fits level 5.1's budget of 32768 and is reduced only by
    // the 1080p cap. As in the camera family, a fallback of 352x288 is used when nothing fits.
    const struct {
        const char* name;
        uint32_t level;
        std::vector<TvnSignedSize> candidates;
        uint32_t w, h;
    } cases[] = {
        {"largest within 1350 macroblocks", kLevel3, {{640, 480}, {1280, 720}, {720, 480}}, 720, 480},
        {"a later one on a tie", kLevel3, {{480, 640}, {640, 480}}, 640, 480},
        {"none fits", kLevel3, {{1280, 720}}, 352, 288},
        {"no pixels", kLevel3, {{0, 480}, {-640, 480}}, 352, 288},
        {"larger than 1080p", kLevel51, {{2560, 1440}}, 1920, 1080},
        {"under one macroblock", kLevel1, {{8, 8}}, 8, 8},
    };
    for (const auto& c : cases) {
        const Sizes s = ShareSizes(Capability(c.level), {2560, 1440}, true, false, false, c.candidates);
        EXPECT_TRUE(Is(s.level, c.w, c.h)) << c.name;
        EXPECT_TRUE(Is(s.encode, c.w, c.h)) << c.name << ": the level size stands";
    }
}

// Far-end custom limits at the top of what 32 bits hold and just beyond: the limits are
// computed in 64 bits, so a value beyond never wraps into a small one.
TEST(custom_limits, hold_at_both_ends_of_each_range) {
    // 176x144 is 11 x 9 = 99 macroblocks, level 1's exact frame size, but needs 2970 macroblocks/s
    // at 30 fps against 1485. So the result tells which limits took effect: 352x288 means none
    // helped, 176x144 that only the rate did, and 1280x720 that rate, size and DPB all count.
    const std::vector<TvnSignedSize> candidates = {{176, 144}, {1280, 720}};
    const struct {
        const char* name;
        uint32_t mbps, fs, dpb;
        uint32_t w, h;
    } cases[] = {
        {"level 1 alone: nothing at 30 fps", 0, 0, 0, 352, 288},
        {"a small custom rate", 100, 0, 0, 176, 144},
        {"rate x 500 at 4294967000", 8589934, 16, 0x1000, 1280, 720},
        {"rate x 500 beyond 32 bits", 8589935, 16, 0x1000, 1280, 720},
        {"size x 256 at 4294967040", 8589934, 16777215, 0x1000, 1280, 720},
        {"size x 256 at 2^32", 8589934, 16777216, 0x1000, 1280, 720},
        {"8 x size at 2^32", 8589934, 2097152, 0x1000, 1280, 720},
        {"DPB x 256 at 4294967040", 8589934, 16, 16777215, 1280, 720},
        {"DPB x 256 at 2^32", 8589934, 16, 16777216, 1280, 720},
        {"all at their maximum", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1280, 720},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(Is(VideoSizes(Capability(kLevel1, c.mbps, c.fs, c.dpb), candidates).level, c.w, c.h))
            << c.name;
    }
    // In 32 bits the rate would wrap to 204, below level 1's own 1485, and the frame size to 0.
    // The DPB is multiplied by 256 before it is divided by 3, and the remainder is dropped:
    // 4294967296 / 3 gives 1431655765. Dividing first would give a smaller number.
    EXPECT_EQ(CustomMbps(8589935), 4294967500u);
    EXPECT_EQ(CustomFs(16777216), 4294967296u);
    EXPECT_EQ(CustomDpb(16777216), 1431655765u);
    EXPECT_EQ(CustomDpb(0xFFFFFFFF), 366503875840u);

    // A share budget from a custom rate beyond 32 bits.
    const struct {
        const char* name;
        uint32_t mbps;
        uint32_t w, h;
    } share[] = {
        {"level 1's own rate", 0, 144, 80},
        {"rate x 500 at 4294967000", 8589934, 1920, 1088},
        {"rate x 500 beyond 32 bits", 8589935, 1920, 1088},
    };
    for (const auto& c : share) {
        // Size and DPB are set far above any share size, so only the rate decides. Were 8589935 x
        // 500 to wrap, the budget would fall back to level 1's 49 macroblocks and the size to
        // 144x80.
        const Sizes s = ShareSizes(Capability(kLevel1, c.mbps, 0x100000, 0x100000), {}, true);
        EXPECT_TRUE(Is(s.level, c.w, c.h)) << c.name;
    }
}

TEST(record_sizes, null_outputs_and_capability_are_skipped) {
    GHelper* h = Helper();
    EXPECT_EQ(h->CalcVideoRecordSize(nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
              CORVANE_OK);
    const H241Capability c = Capability(kLevel3);
    uint32_t w = 0;
    // Just one output pointer is given, to show that each output is written independently of the
    // others. The 848 is level 3's share width at 10 fps, since both rate flags are zero.
    EXPECT_EQ(h->CalcShareRecordSize(&c, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, &w, nullptr, nullptr, nullptr),
              CORVANE_OK);
    EXPECT_EQ(w, 848u);
    EXPECT_EQ(h->CalcVideoRecordParams(0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr), CORVANE_OK);
    EXPECT_EQ(h->CalcShareRecordParams(0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, 0, 0, nullptr),
              CORVANE_OK);
}

// What libx264 says of one frame of w x h at `rate` under `level`: true when it warns that a
// level limit is exceeded.
bool X264WarnsOfLevelLimit(uint32_t w, uint32_t h, int rate, const char* level) {
    std::string text;
    // ffmpeg logs to stderr, so 2>&1 is needed to bring the warnings into the captured text, and
    // piping through cat makes the shell report cat's exit status. One frame is enough, because
    // libx264 checks the level against the configured size and rate. The search relies on the
    // words "level limit" in its warnings.
    miravon::test::run_command(
        "ffmpeg -hide_banner -nostats -loglevel warning -f lavfi -i color=size=" + std::to_string(w) +
            "x" + std::to_string(h) + ":rate=" + std::to_string(rate) +
            " -frames:v 1 -c:v libx264 -preset ultrafast -level " + level + " -f null - 2>&1 | cat",
        &text);
    return text.find("level limit") != std::string::npos;
}

TEST(level_sizes_peer, libx264_accepts_each_chosen_size_and_refuses_the_next_larger) {
    if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    // The refused sizes break different limits. 2048x1088 is 128 x 68 = 8704 macroblocks, over
    // level 4's 8192. 4096x2304 is 256 x 144 = 36864, exactly level 5.1's frame size, but at 30
    // fps it needs 1105920 macroblocks/s against 983040.
    const struct {
        const char* level;
        uint32_t code;
        TvnSize chosen;
        TvnSize next;  // the next larger size the level's limits refuse
    } cases[] = {
        {"3", kLevel3, VideoSizes(Capability(kLevel3)).level, {1280, 720}},
        {"3.1", kLevel31, VideoSizes(Capability(kLevel31)).level, {1920, 1080}},
        {"4", kLevel4, VideoSizes(Capability(kLevel4), {}, 0, true).level, {2048, 1088}},
        {"5.1", kLevel51, ShareSizes(Capability(kLevel51), {2560, 1440}, true).level, {4096, 2304}},
    };
    const TvnSize expected[] = {{640, 360}, {1280, 720}, {1920, 1080}, {1920, 1088}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.level);
        // The chosen sizes are computed, so they are first pinned to known values. The ASSERT ends
        // the test on a mismatch, before libx264 is asked about a size that was not meant.
        ASSERT_TRUE(Is(c.chosen, expected[i].width, expected[i].height));
        // Our own fit test agrees on both sides.
        const LevelLimits limits = CameraLimits(ResolveLevelRow(c.code), 0, 0, 0, 0);
        EXPECT_TRUE(SizeFits(limits, c.chosen.width, c.chosen.height, 30));
        EXPECT_FALSE(SizeFits(limits, c.next.width, c.next.height, 30));
        EXPECT_FALSE(X264WarnsOfLevelLimit(c.chosen.width, c.chosen.height, 30, c.level));
        EXPECT_TRUE(X264WarnsOfLevelLimit(c.next.width, c.next.height, 30, c.level));
    }
}

}  // namespace
