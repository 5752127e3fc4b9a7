// Media-time arithmetic: wrap-around comparisons at and around half the range, timestamps that
// never go back, media clocks and NTP times extrapolated from a millisecond clock (before the
// anchor, across the wrap, in unsigned mode), the stream and sender clocks built on them, the
// frame-rate meter and the frame-rate limiter, each with worked values.
#include <gtest/gtest.h>

#include <vector>

#include "source/timing.h"

namespace timing_test {

using namespace Corvane;

// Every time is passed in as an argument and no real clock is read, so expectations are exact
// numbers, or a narrow range where a conversion rounds. Each test builds its own objects, so tests
// can run in any order. Within a test the steps build on each other: anchors, last values and open
// windows left by earlier calls decide later results, and moving a line changes the numbers after
// it.
constexpr uint64_t kSecond = uint64_t{1} << 32;  // one second of NTP time

// The distance a - b, taken modulo the width, decides: up to half the range a is at or after b,
// beyond that it is before. In 16 bits 65535 - 0 is 0xFFFF, past 0x8000, so 65535 is before 0,
// while 0 - 65535 wraps to 1. At exactly 0x8000 both directions say after, so these functions give
// no strict order to sort by.
TEST(wrap_comparisons, decide_by_the_difference_with_half_the_range_counting_as_after) {
    struct order_case {
        uint32_t a, b;
        bool at_or_after, before, at_or_before, after;
    };
    const order_case seq[] = {
        {5, 5, true, false, true, false},
        {6, 5, true, false, false, true},
        {65535, 0, false, true, true, false},  // 0 came just after 65535
        {0, 65535, true, false, false, true},
        {0x8000, 0, true, false, false, true},  // half the range: each after the other
        {0, 0x8000, true, false, false, true},
        {0x8001, 0, false, true, true, false},
    };
    for (const auto& c : seq) {
        SCOPED_TRACE(testing::Message() << "seq " << c.a << " vs " << c.b);
        // One row type serves both widths; the sequence values fit in 16 bits, so the casts lose
        // nothing.
        const auto a = static_cast<uint16_t>(c.a), b = static_cast<uint16_t>(c.b);
        EXPECT_EQ(IsSeqAtOrAfter(a, b), c.at_or_after);
        EXPECT_EQ(IsSeqBefore(a, b), c.before);
        EXPECT_EQ(IsSeqAtOrBefore(a, b), c.at_or_before);
        EXPECT_EQ(IsSeqAfter(a, b), c.after);
    }
    const order_case ts[] = {
        {7, 7, true, false, true, false},
        {0xFFFFFFF0u, 0x10, false, true, true, false},
        {0x10, 0xFFFFFFF0u, true, false, false, true},
        {0x80000000u, 0, true, false, false, true},
        {0, 0x80000000u, true, false, false, true},
        {0x80000001u, 0, false, true, true, false},
    };
    for (const auto& c : ts) {
        SCOPED_TRACE(testing::Message() << "timestamp " << c.a << " vs " << c.b);
        EXPECT_EQ(IsTimestampAtOrAfter(c.a, c.b), c.at_or_after);
        EXPECT_EQ(IsTimestampBefore(c.a, c.b), c.before);
        EXPECT_EQ(IsTimestampAtOrBefore(c.a, c.b), c.at_or_before);
        EXPECT_EQ(IsTimestampAfter(c.a, c.b), c.after);
    }
}

// Each input is compared with the last value handed out, not with the last input: 90 is checked
// against 101 and becomes 102.
TEST(monotonic_timestamp, replaces_a_timestamp_that_does_not_come_after_by_the_last_plus_one) {
    CMonotonicTimestamp m;
    std::vector<uint32_t> got;
    for (uint32_t t : {100u, 100u, 90u, 200u})
        got.push_back(m.Next(t));
    EXPECT_EQ(got, (std::vector<uint32_t>{100, 101, 102, 200}));
    EXPECT_EQ(m.Next(0xFFFFFFFFu), 201u) << "half the range and more before";
    // Without a last value the first timestamp passes as it is, even the one that was just
    // replaced by 201.
    m.Reset();
    EXPECT_EQ(m.Next(0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(m.Next(3), 3u) << "after, across the wrap";
}

TEST(rate_mapper, advances_rate_over_1000_units_per_millisecond_in_32_bits) {
    CRateMapper m;
    EXPECT_EQ(m.GetRate(), 1000u);
    m.Init(90000);
    EXPECT_FALSE(m.IsValid());
    // Media time 1000 is pinned to local time 500. At 90 units per millisecond, 10 ms later is
    // 1000 + 900 and 20 ms earlier is 1000 - 1800.
    m.SetAnchor(1000, 500);
    EXPECT_TRUE(m.IsValid());
    EXPECT_EQ(m.Map(510), 1900u);
    EXPECT_EQ(m.Map(490), 100u);
    EXPECT_EQ(m.Map(480), 0u - 800) << "wraps below 0";
    // From 0xFFFFFFFF to 1 two milliseconds pass, so 180 units (0xB4) are added to 0xFFFFFFA0,
    // which leaves 0x54 in 32 bits.
    m.SetAnchor(0xFFFFFFA0u, 0xFFFFFFFFu);
    EXPECT_EQ(m.Map(1), 0x54u) << "across both wraps";
    m.Reset();
    EXPECT_EQ(m.GetRate(), 1000u);
    EXPECT_FALSE(m.IsValid());
}

TEST(ntp_extrapolator, extrapolates_32_32_time_from_milliseconds) {
    CNtpExtrapolator x;
    uint64_t out = 12345;
    x.SetAnchor(0, 1000);
    // A result below 0 has no unsigned value, so Map fails and leaves the output alone; the preset
    // 12345 proves it.
    EXPECT_FALSE(x.Map(999, &out)) << "before time 0";
    EXPECT_EQ(out, 12345u);
    EXPECT_TRUE(x.Map(1000, &out));
    EXPECT_EQ(out, 0u);

    x.SetAnchor(kSecond, 1000);
    ASSERT_TRUE(x.Map(500, &out));
    EXPECT_EQ(out, kSecond / 2);
    ASSERT_TRUE(x.Map(0, &out));
    EXPECT_EQ(out, 0u) << "exactly time 0";
    ASSERT_TRUE(x.Map(1001, &out));
    EXPECT_EQ(out, kSecond + 4294967) << "2^32 / 1000, truncated";
    ASSERT_TRUE(x.Map(999, &out));
    EXPECT_EQ(out, kSecond - 4294967) << "truncated toward zero";
    // The local clock wraps here: 999 - 0xFFFFFFFF is 1000 ms, one second after the anchor.
    x.SetAnchor(kSecond, 0xFFFFFFFFu);
    ASSERT_TRUE(x.Map(999, &out));
    EXPECT_EQ(out, 2 * kSecond);

    // Unsigned: a time before the anchor is taken as almost 2^32 ms after it.
    x.Init(true);
    x.SetAnchor(kSecond, 1000);
    ASSERT_TRUE(x.Map(500, &out));
    // 500 - 1000 wraps to 0xFFFFFE0C ms. The value must be 64 bits wide before the shift, as
    // shifting a 32-bit one by 32 is undefined.
    EXPECT_EQ(out, kSecond + (uint64_t{0xFFFFFE0Cu} << 32) / 1000);
}

TEST(clock_mapper, maps_media_and_local_times_to_wall_clock_milliseconds) {
    CClockMapper video;
    uint64_t ms = 0;
    video.InitVideo();
    EXPECT_FALSE(video.MapMediaTime(90000, &ms)) << "no anchor yet";
    EXPECT_FALSE(video.MapLocalTime(0, &ms));
    // The arguments are the NTP fraction, the NTP seconds and the media time; 0x80000000 is half
    // of 2^32, hence the .5.
    video.SetAnchor(0x80000000u, 10, 90000);  // 10.5 s at media time 1 s
    ASSERT_TRUE(video.MapMediaTime(180000, &ms));
    EXPECT_EQ(ms, 11500u);
    // 45 ticks at 90 per millisecond are half a millisecond, which is dropped.
    ASSERT_TRUE(video.MapMediaTime(90000 + 45, &ms));
    EXPECT_EQ(ms, 10500u) << "media time in whole milliseconds";
    ASSERT_TRUE(video.MapMediaTime(0, &ms));
    EXPECT_EQ(ms, 9500u);
    // Media time 0 lies one second before this anchor. Unlike the NTP extrapolator, the mapper
    // still succeeds and clamps the result.
    video.SetAnchor(0, 0, 90000);
    ASSERT_TRUE(video.MapMediaTime(0, &ms));
    EXPECT_EQ(ms, 0u) << "before wall-clock time 0 gives 0";

    // Video maps local times in unsigned mode: never backwards.
    video.SetLocalAnchor(0, 100, 5000);
    ASSERT_TRUE(video.MapLocalTime(6000, &ms));
    EXPECT_EQ(ms, 101000u);
    ASSERT_TRUE(video.MapLocalTime(4000, &ms));
    const uint64_t forward = 100000 + uint64_t{0xFFFFFC18u};  // 1 s before, read as 2^32 - 1000 ms after
    EXPECT_GE(ms, forward);
    EXPECT_LE(ms, forward + 2) << "the conversion's shifts round";

    // Without InitVideo one media unit is one millisecond, and a time before either anchor maps
    // backwards: 1000 ms before 100 s is 99000.
    CClockMapper audio;  // rate 1000, signed
    audio.SetAnchor(0, 100, 7000);
    ASSERT_TRUE(audio.MapMediaTime(6000, &ms));
    EXPECT_EQ(ms, 99000u);
    audio.SetLocalAnchor(0, 100, 5000);
    ASSERT_TRUE(audio.MapLocalTime(4000, &ms));
    EXPECT_EQ(ms, 99000u);
    audio.Reset();
    EXPECT_FALSE(audio.MapMediaTime(6000, &ms));
}

TEST(sender_clock, keeps_wall_clock_and_media_time_on_one_anchor) {
    CSenderClock c;
    c.Init(90000, false);
    uint64_t wall = 0;
    uint32_t media = 0;
    c.SetWallClockAnchor(0, 100, 1000);  // 100 s at local 1000 ms
    EXPECT_FALSE(c.IsReady());
    EXPECT_FALSE(c.Map(1000, &wall, &media));
    // Setting one anchor first carries the other to the same local time, so both parts are later
    // extrapolated from one point. At 2500 ms the wall clock reads 101.5 s and the media time 5000
    // + 45000.
    c.SetMediaAnchor(5000, 2000);  // the wall clock moves to 101 s at 2000 ms
    ASSERT_TRUE(c.IsReady());
    ASSERT_TRUE(c.Map(2500, &wall, &media));
    EXPECT_EQ(wall, 101 * kSecond + kSecond / 2);
    EXPECT_EQ(media, 5000u + 90 * 500);

    // Only the wall clock jumps, from 102 s to 200 s. The media time goes on from 95000 at 3000
    // ms, and mapping back to 2000 ms still gives the 5000 set there.
    c.SetWallClockAnchor(0, 200, 3000);  // the media part moves to 3000 ms first
    ASSERT_TRUE(c.Map(3000, &wall, &media));
    EXPECT_EQ(wall, 200 * kSecond);
    EXPECT_EQ(media, 5000u + 90 * 1000);
    ASSERT_TRUE(c.Map(2000, &wall, &media));
    EXPECT_EQ(wall, 199 * kSecond);
    EXPECT_EQ(media, 5000u);

    c.Reset();
    EXPECT_FALSE(c.IsReady());
}

// A rate of -1 means that no window has ended yet. Frames at 0, 40, ... 1000 are 26, while the
// next window holds 1040 to 2000, which are 25.
TEST(fps_meter, reports_each_window_of_a_second_and_gaps) {
    CFpsMeter meter;
    std::vector<float> window_ends;
    for (uint32_t t = 0; t <= 3000; t += 40) {
        const float rate = meter.Update(t);
        if (t < 1000) {
            ASSERT_EQ(rate, -1.0f) << "at " << t;
        } else if (t % 1000 == 0) {
            window_ends.push_back(rate);
        }
    }
    // The first window counts its first frame too.
    EXPECT_EQ(window_ends, (std::vector<float>{26.0f, 25.0f, 25.0f}));
    // 3040 is inside the window begun at 3000, so the last rate stands. The next two frames come
    // 1060 and 1100 ms after their predecessors, each gap longer than a window.
    EXPECT_EQ(meter.Update(3040), 25.0f);
    EXPECT_EQ(meter.Update(4100), 25.0f) << "a first gap keeps the rate";
    EXPECT_EQ(meter.Update(5200), 1.0f) << "a second gap in a row";
    EXPECT_EQ(meter.Update(5240), 1.0f);
    EXPECT_EQ(meter.Update(6500), 1.0f);
    meter.Reset();
    EXPECT_EQ(meter.Update(7000), -1.0f);

    // Counting and reading apart give the same windows.
    CFpsMeter split;
    // This read opens the window at 0 without counting a frame, so the first window has 25 frames
    // here and not 26.
    EXPECT_EQ(split.Read(0), -1.0f) << "reading first starts the meter empty";
    for (uint32_t t = 40; t <= 2000; t += 40) {
        split.Tick(t);
        const float rate = split.Read(t);
        if (t % 1000 == 0) {
            EXPECT_EQ(rate, 25.0f) << "at " << t;
        }
    }
    split.Tick(2040);
    EXPECT_EQ(split.Read(2999), 25.0f) << "a window shorter than a second";
    // The window opened at 2000 holds only the frame at 2040 and is divided by its real length of
    // 1040 ms, not by a nominal second.
    EXPECT_FLOAT_EQ(split.Read(3040), 1000.0f / 1040.0f);
}

TEST(frame_rate_limiter, passes_one_frame_in_three_at_10_of_30_fps_over_periods_of_61) {
    CFrameRateLimiter limiter(10.0f);
    std::vector<int> passed;
    for (int i = 0; i <= 190; ++i) {
        // Multiplying before dividing keeps the average at 30 fps: the offsets run 0, 33, 66, 100.
        // A fixed step of 33 would drift.
        const uint32_t t = 1000 + static_cast<uint32_t>(i * 100 / 3);  // 30 fps
        if (!limiter.ShouldDrop(t)) passed.push_back(i);
    }
    std::vector<int> expect;
    for (int i = 0; i <= 180; i += 3)  // 61 frames counted: the period ends
        expect.push_back(i);
    // Frame 181 passes right after 180, only 33 ms later, because the new period starts its own
    // schedule; otherwise 183 would be next.
    for (int i = 181; i <= 190; i += 3)  // the next frame starts a new one
        expect.push_back(i);
    EXPECT_EQ(passed, expect);

    CFrameRateLimiter back(10.0f);
    // At 10 fps frames are due 100 ms apart, so 5050 is too early. Dropping 4050 later shows that
    // 4000 became the new start.
    EXPECT_FALSE(back.ShouldDrop(5000));
    EXPECT_TRUE(back.ShouldDrop(5050));
    EXPECT_FALSE(back.ShouldDrop(4000)) << "a time before the start starts again";
    EXPECT_TRUE(back.ShouldDrop(4050));
}

}  // namespace
