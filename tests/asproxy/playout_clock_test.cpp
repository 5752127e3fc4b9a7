// The playout clock's rules, worked by hand from their formulas. Times that pass through NTP
// 32.32 values are multiples of 125 ms, which the 32.32-to-millisecond conversion keeps exact.
#include "asproxy/playout_clock.h"

#include <gtest/gtest.h>

namespace playout_clock_test {

using Corvane::PlayoutClock;

constexpr uint32_t kNow = 100000;     // local ms of the first frame
constexpr uint32_t kFirstTs = 90000;  // 1000 ms of RTP time

struct frame_result {
    uint64_t delay;
    uint8_t state;
    bool has_capture;
    uint64_t capture;
};

frame_result schedule(PlayoutClock& clock, uint32_t now, uint32_t ts, uint32_t backlog, uint8_t real_time) {
    frame_result r{};
    clock.ScheduleFrame(now, ts, backlog, real_time, &r.has_capture, &r.capture, &r.delay);
    r.state = clock.GetState();
    return r;
}

TEST(playout_real_time, spaces_close_frames_by_backlog_and_sends_others_at_once) {
    struct row {
        const char* name;
        uint32_t backlog, rtp_ticks, after_ms;
        uint64_t delay;
        uint8_t state;
    };
    const row rows[] = {
        {"33 ms later, no backlog: previous + 29 ms", 0, 2970, 10, 19, 0},
        {"33 ms later but already past", 0, 2970, 40, 0, 0},
        {"300 ms of RTP time apart", 0, 27000, 10, 0, 0},
        {"300 ms after the previous playout", 0, 2970, 300, 0, 0},
        {"backlog 12: factor 0", 12, 2970, 10, 0, 0},
        {"backlog 9: factor 0.2", 9, 9000, 10, 10, 0},  // 100 x 0.2 = 20
        {"backlog 15", 15, 2970, 10, 0, 0},
        {"backlog 16", 16, 2970, 10, 0, 1},
        {"backlog 100", 100, 2970, 10, 0, 1},
        {"backlog 101", 101, 2970, 10, 0, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        PlayoutClock clock;
        const auto first = schedule(clock, kNow, kFirstTs, r.backlog, 1);
        EXPECT_EQ(first.delay, 0u);
        const auto next = schedule(clock, kNow + r.after_ms, kFirstTs + r.rtp_ticks, r.backlog, 1);
        EXPECT_EQ(next.delay, r.delay);
        EXPECT_EQ(next.state, r.state);
    }
}

TEST(playout_real_time, raises_the_factor_to_0_7_for_3000_ms_after_entering_real_time) {
    for (const uint32_t since : {100u, 2999u, 3000u}) {
        SCOPED_TRACE(since);
        PlayoutClock clock;
        schedule(clock, kNow - 10, kFirstTs, 0, 0);  // smoothing rule first
        schedule(clock, kNow, kFirstTs + 90, 0, 1);  // real-time entered at kNow
        schedule(clock, kNow + since - 10, kFirstTs + 180, 0, 1);
        // Backlog 6 (factor 0.5), 33 ms later: 33 x 0.7 = 23 during the warm-up, else 16.
        EXPECT_EQ(schedule(clock, kNow + since, kFirstTs + 180 + 2970, 6, 1).delay, since < 3000 ? 13u : 6u);
    }
}

TEST(playout_clock, capture_time_comes_from_the_report_low_word_first) {
    PlayoutClock clock;
    clock.SetSenderReport(0x80000000, 5, 0, kNow);  // 5.5 s at RTP time 0
    auto r = schedule(clock, kNow, 90 * 250, 0, 1);
    EXPECT_TRUE(r.has_capture);
    EXPECT_EQ(r.capture, 5750u);

    clock.SetSenderReport(0, 0, 90000, kNow);  // NTP 0 at 1000 ms: earlier frames map below 0
    r = schedule(clock, kNow, 0, 0, 1);
    EXPECT_FALSE(r.has_capture);
}

// The smoothing rule. The sender report maps RTP time 0 to 1000 s, so a frame at RTP time
// `frame_ms` was captured at 1000 s + frame_ms; the local mapping says the sender's clock
// stands at 1000 s + `sender_ms` when the frame is scheduled. The previous frame was played
// 10 ms before, at RTP time 0.
struct smooth_case {
    const char* name;
    uint32_t backlog;
    int32_t frame_ms, sender_ms;  // multiples of 125
    int32_t reference_age;        // -1: no local mapping
    uint64_t delay;
    uint8_t state;
};

void set_sender_time(PlayoutClock& clock, int32_t ms, uint32_t now) {
    const int64_t total = 1000000 + ms;  // ms since NTP 0
    const auto high = static_cast<uint32_t>(total / 1000);
    const auto low = static_cast<uint32_t>((total % 1000) / 125) << 29;
    clock.SetClockReference(low, high, now);
}

TEST(playout_smoothing, holds_early_frames_and_hurries_late_ones) {
    const smooth_case cases[] = {
        // Early by 500: min(500, 3000); RTP distance 500 is not close.
        {"early 500", 0, 500, 0, 0, 500, 0},
        // Early by 375 (weight 1.3), 125 ms after the previous: capped at -10 + 162.
        {"early 375, capped", 3, 125, -250, 0, 152, 0},
        {"early 3500: 3000 at most", 0, 3500, 0, 0, 3000, 0},
        // Late by 125 (weight 0.9), 250 ms apart: -10 + 225.
        {"late 125, backlog 40", 40, 250, 375, 0, 215, 0},
        {"late 625, backlog 45: state 1", 45, 250, 875, 0, 140, 1},  // weight 0.6: 150
        {"late 625, backlog 51: state 1", 51, 250, 875, 0, 140, 1},
        {"late 1125, backlog 60: state 2", 60, 250, 1375, 0, 115, 2},  // weight 0.5: 125
        {"late 3125, backlog 151: state 3", 151, 250, 3375, 0, 15, 3},  // weight 0.1: 25
        {"late 3125, backlog 150: state 2", 150, 250, 3375, 0, 15, 2},
        // Without a local mapping the backlog alone decides: 250 ms x the factor, less 10.
        {"backlog 5: factor 1", 5, 250, 0, -1, 240, 0},
        {"backlog 12: factor 0.9", 12, 250, 0, -1, 215, 0},
        {"backlog 20: factor 0.8", 20, 250, 0, -1, 190, 0},
        {"backlog 35: factor 0.5", 35, 250, 0, -1, 115, 1},
        {"backlog 70: factor 0.1", 70, 250, 0, -1, 15, 2},
        {"backlog 150: state 3", 150, 250, 0, -1, 15, 3},
        {"a stale mapping of 6000 ms keeps 0.5", 70, 250, 0, 6000, 115, 2},
        {"a mapping of 10000 ms does not", 70, 250, 0, 10000, 15, 2},
        {"delays above 3000 are cancelled", 5, 3500, 0, -1, 0, 0},
        {"clocks 10125 ms apart are not trusted", 5, 250, 10375, 0, 240, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayoutClock clock;
        clock.SetSenderReport(0, 1000, 0, kNow - 10);
        schedule(clock, kNow - 10, 0, c.backlog, 0);
        if (c.reference_age >= 0)
            set_sender_time(clock, c.sender_ms - c.reference_age, kNow - static_cast<uint32_t>(c.reference_age));
        const auto r = schedule(clock, kNow, static_cast<uint32_t>(90 * c.frame_ms), c.backlog, 0);
        EXPECT_TRUE(r.has_capture);
        EXPECT_EQ(r.capture, 1000000u + static_cast<uint32_t>(c.frame_ms));
        EXPECT_EQ(r.delay, c.delay);
        EXPECT_EQ(r.state, c.state);
    }
}

TEST(playout_smoothing, an_old_report_gives_no_capture_time) {
    PlayoutClock clock;
    clock.SetSenderReport(0, 1000, 0, kNow - 20001);
    schedule(clock, kNow - 10, 0, 0, 0);
    set_sender_time(clock, 0, kNow);
    const auto r = schedule(clock, kNow, 90 * 250, 5, 0);
    EXPECT_FALSE(r.has_capture);
    EXPECT_EQ(r.delay, 240u);  // the backlog rule
}

// Lateness of 500 ms with a backlog of 10 that neither shrinks: catching up starts with the
// 21st late frame (20 counted over more than 2000 ms), and then the backlog's factor (0 for
// 10) replaces the lateness weight (0.8).
TEST(playout_smoothing, persistent_lateness_starts_catching_up) {
    PlayoutClock clock;
    clock.SetSenderReport(0, 1000, 0, kNow);
    schedule(clock, kNow, 0, 10, 0);
    int started_at = 0;
    uint64_t last_delay = 0;
    for (int frame = 1; frame <= 30 && started_at == 0; ++frame) {
        const uint32_t now = kNow + 125u * static_cast<uint32_t>(frame);
        set_sender_time(clock, 125 * frame + 500, now);
        last_delay = schedule(clock, now, static_cast<uint32_t>(90 * 125 * frame), 10, 0).delay;
        if (clock.IsCatchingUp()) started_at = frame;
    }
    EXPECT_EQ(started_at, 21);
    EXPECT_EQ(last_delay, 0u);  // 125 x 0.8 = 100 behind a playout 125 ms ago
    // While catching up, the factor 0 sends the next frame at once, and a backlog of 1 ends it.
    set_sender_time(clock, 125 * 22 + 500, kNow + 125 * 22 - 100);
    EXPECT_EQ(schedule(clock, kNow + 125 * 22 - 100, 90 * 125 * 22, 10, 0).delay, 0u);
    EXPECT_TRUE(clock.IsCatchingUp());
    set_sender_time(clock, 125 * 23 + 500, kNow + 125 * 23);
    schedule(clock, kNow + 125 * 23, 90 * 125 * 23, 1, 0);
    EXPECT_FALSE(clock.IsCatchingUp());
}

TEST(playout_delivery, drops_by_state_and_smoothed_delivery_time) {
    PlayoutClock clock;
    clock.AddDeliveryTime(2000);
    EXPECT_EQ(clock.GetSmoothedDeliveryTime(), 0u);
    clock.AddDeliveryTime(160);
    EXPECT_EQ(clock.GetSmoothedDeliveryTime(), 10u);

    EXPECT_FALSE(clock.ShouldDropFrame(kNow));  // state 0 never drops
    EXPECT_FALSE(clock.ShouldDropFrame(kNow + 1));
    schedule(clock, kNow, kFirstTs, 0, 1);
    schedule(clock, kNow + 1, kFirstTs + 90, 16, 1);  // state 1: within 2 x 10
    EXPECT_TRUE(clock.ShouldDropFrame(kNow + 20));
    EXPECT_FALSE(clock.ShouldDropFrame(kNow + 21));
    schedule(clock, kNow + 22, kFirstTs + 180, 101, 1);  // state 3: within 3 x 10
    EXPECT_TRUE(clock.ShouldDropFrame(kNow + 50));
    EXPECT_FALSE(clock.ShouldDropFrame(kNow + 51));
}

TEST(playout_cursor, drops_crowded_messages_and_paces_the_rest) {
    struct row {
        uint32_t left, gap, after;
        bool keep;
        uint64_t delay;
    };
    const row rows[] = {
        {6, 50, 10, false, 0},  // crowded
        {5, 50, 10, true, 30},  // 50 x 0.8 = 40 after the previous due time
        {0, 50, 10, true, 40},  // factor 1
        {0, 200, 10, true, 0},  // far apart in message time
        {0, 50, 200, true, 0},  // far apart in local time
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.left << " left, " << r.gap << " ms");
        PlayoutClock clock;
        uint64_t delay = 99;
        ASSERT_TRUE(clock.ScheduleCursor(kNow, 0, 1000, &delay));
        EXPECT_EQ(delay, 0u);
        EXPECT_EQ(clock.ScheduleCursor(kNow + r.after, r.left, 1000 + r.gap, &delay), r.keep);
        if (r.keep) {
            EXPECT_EQ(delay, r.delay);
        }
    }
}

}  // namespace
