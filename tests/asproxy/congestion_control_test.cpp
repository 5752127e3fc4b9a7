// The sender's rate controller driven by timed batches, as the receiver's reports would make
// them. Every expected value below is worked by hand from the controller's rules, with the
// arithmetic beside it.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "asproxy/congestion_control.h"

namespace congestion_control_test {

using namespace tvn;
using cc = congestion_control_t;

cc_entry_t entry(uint32_t rate, uint32_t lost, uint32_t delay, uint32_t rtt, uint32_t ll = 0) {
    cc_entry_t e;
    e.rate = rate;
    e.expected = 100;
    e.lost = lost;
    e.delay = delay;
    e.rtt = rtt;
    e.rl = lost - ll;
    e.ll = ll;
    e.rr = 100 - lost;
    return e;
}

struct phase_t {
    uint32_t until;  // batches every 500 ms from 1000 up to and including this time
    cc_entry_t entry;
};

struct check_t {
    uint32_t at;
    uint32_t out, target;
    uint8_t state, flag;
    uint32_t probe;
    bool request = false;
};

struct scenario_t {
    const char* name;
    uint8_t mode;
    uint32_t start;  // a successful probe sets the target first (0: the controller's own start)
    uint32_t source, rates;  // the owner's source rate; its first, second and fourth rates
    std::vector<phase_t> phases;
    std::vector<check_t> checks;
    uint32_t decrease_at = 0, decrease_out = 0;  // the owner asks for a decrease before that batch
};

struct record_t {
    cc::result_t result;
    uint32_t target;
};

// The owner confirms every loss the controller asks about.
std::map<uint32_t, record_t> run(const scenario_t& s, uint32_t* decrease_out) {
    cc c(s.mode);
    c.owner().source_rate = s.source;
    c.owner().first_rate = c.owner().second_rate = c.owner().fourth_rate = s.rates;
    if (s.start) {
        cc::probe_code_t code;
        cc::probe_result_t p;
        p.probe_rate = p.received = s.start;
        p.expected = 100;
        EXPECT_EQ(c.evaluate_probe(p, &code), s.start);
        EXPECT_EQ(code, cc::probe_code_t::success);
    }
    std::map<uint32_t, record_t> out;
    uint32_t now = 1000;
    for (const auto& phase : s.phases)
        for (; now <= phase.until; now += 500) {
            if (now == s.decrease_at) *decrease_out = c.decrease(now);
            const auto r = c.update(now, false, {500, {phase.entry}});
            if (r.confirmation_request) c.owner().confirmed = true;
            out[now] = {r, c.target()};
        }
    return out;
}

TEST(congestion_control, scenarios_follow_their_trajectories) {
    const cc_entry_t clean = entry(2000000, 0, 10, 50);
    const std::vector<scenario_t> scenarios = {
        // Clean link: light-loss and low-delay time reach 3001 ms at 4500 (500 per batch), so
        // the state is 0. The probing clock starts at the first batch (1000): 31500 is the first
        // batch more than 30000 ms later, and the probe rate is max(1.2 × 133120 = 159744,
        // 133120 + 24576 = 157696) = 159744. Steps come every 5000 ms (state 0, probe below
        // 524288); the receiver gets min(first 400000, second 400000, probe) = the probe rate.
        // 36500: target 159744 (1.2 × the previous probe's 133120, inside 0.9-1.3), so the next
        // probe is max(1.1 × 159744 = 175718, 159744 + 16384 = 176128) = 176128.
        // 41500: target 176128, handed out as max(0.9 × 176128 = 158515, 163840) = 163840; next
        // probe max(1.1 × 176128 = 193740, 176128 + 16384 = 192512) = 193740.
        {"clean link probes",
         1,
         0,
         400000,
         400000,
         {{45000, entry(130000, 0, 10, 50)}},
         {{31000, 133120, 133120, 0, 1, 0},
          {31500, 133120, 133120, 0, 4, 159744},
          {36500, 159744, 159744, 0, 4, 176128},
          {41500, 163840, 176128, 0, 4, 193740}}},
        // Loss 15 % from 11000: window rate 150 > max(2 × 0, 80), heavy. Heavy-loss time passes
        // 4000 at 15000 (9 batches × 500 = 4500): the confirmation request. The owner confirms,
        // so 15500 decreases: sustained loss 150 (150 lost of 1000 expected over the heavy
        // batches), measuring at max(min(0.4 × 2e6, 524288, 0.8 × 2e6), 2e6 × 850 / 1000)
        // = 1700000. Clean again from 16000; the sums start at 15500 + 50 + 2300 and the
        // decision falls on the first batch after 15500 + 7050, 23000: O = 0, and 0 × 2 < 150
        // with a target above 512000 restores max(probe 1700000, measured 1700000,
        // (0 - 150 + 1000) × 2e6 / 1000 = 1700000, 2e6 / 2) = 1700000, handed out as 0.9 ×.
        // Light-loss time restarts at 17000 (half-and-half 150 → 75 → 37 → 18), reaching 3001
        // at 20000: the state is 0 again, without probing (the clock restarted at 23000).
        {"loss 15 % is measured and restored",
         1,
         2000000,
         4000000,
         2000000,
         {{10500, clean}, {15500, entry(1700000, 15, 10, 50)}, {25000, entry(1700000, 0, 10, 50)}},
         {{14500, 1800000, 2000000, 1, 1, 0},
          {15000, 1800000, 2000000, 1, 1, 0, true},
          {15500, 1800000, 2000000, 4, 4, 1700000},
          {22500, 1800000, 2000000, 0, 4, 1700000},
          {23000, 1530000, 1700000, 0, 1, 0}}},
        // Loss 80 % throughout: sustained loss 800, measuring at max(min(800000, 524288,
        // 1600000), 2e6 × max(200, 200) / 1000 = 400000) = 524288. O = 800 restores nothing:
        // from 751 up the cap is 524288, and the target above it drops to max(2e6 / 2, 524288).
        {"loss 80 % caps the rate",
         1,
         2000000,
         4000000,
         2000000,
         {{10500, clean}, {25000, entry(400000, 80, 10, 50)}},
         {{15000, 1800000, 2000000, 1, 1, 0, true},
          {15500, 1800000, 2000000, 4, 4, 524288},
          {23000, 900000, 1000000, 1, 1, 0}}},
        // Delay ramp from 6000: delay 400 ≥ 351 and round trip 700 > max(2 × 50, 50 + 500), so
        // every batch is a heavy-delay one; the 16th is 13500: (b) gives min(max((2e6 + 524288)
        // / 2, 524288), 0.75 × 2e6) = 1262144. More than 5 heavy-delay batches hand out 0.8 ×
        // the target: 1600000 before, 1009715 after.
        {"delay ramp",
         1,
         2000000,
         4000000,
         2000000,
         {{5500, clean}, {14000, entry(2000000, 0, 400, 700)}},
         {{13000, 1600000, 2000000, 1, 1, 0}, {13500, 1009715, 1262144, 4, 1, 0}}},
        // Mode 0, delay 2500 and round trip 5000 from 6000: the counter climbs 1, 2, 3 (the delay
        // baseline 10 → 50 → 90 → 130), and at 7000 the counter above 2, 5000 > 50 + 4000 and
        // 2500 > 2000 start a rescue with baseline max(min(0.9 × 1e6, 2e6), 133120, 2e6 / 2)
        // = 1e6; target and output stay at 40960. Delay 50 at 9000 ends it: max(0.9 × 1e6,
        // 1e6) = 1e6 (at most the remembered 2e6), state 7, and a fast probe at max(1.2 × 1e6,
        // 1e6 + 24576). Delay 50 is below a quarter of the last accepted 2500, so the counter
        // clears, and below 100, so the heavy-delay count does: 0.9 × the target goes out.
        {"mode 0 rescue",
         0,
         2000000,
         4000000,
         2000000,
         {{5500, entry(1000000, 0, 10, 50)},
          {8500, entry(1000000, 0, 2500, 5000)},
          {10000, entry(1000000, 0, 50, 5000)}},
         {{6500, 1800000, 2000000, 1, 1, 0},
          {7000, 40960, 40960, 1, 1, 0},
          {8500, 40960, 40960, 1, 1, 0},
          {9000, 900000, 1000000, 7, 4, 1200000}}},
        // Output clamps: 0.9 × 200000 = 180000; 0.9 × 170000 = 153000 is raised to 163840.
        {"clamp 200000", 1, 200000, 4000000, 0, {{1000, clean}}, {{1000, 180000, 200000, 1, 1, 0}}},
        {"clamp 170000", 1, 170000, 4000000, 0, {{1000, clean}}, {{1000, 163840, 170000, 1, 1, 0}}},
        // Mode 2: a probe at 1.2 × 1e6 starts at 31500; a decrease asked for while it runs only
        // opens the 3000 ms reduction window (0.6 × 1e6 handed out by the decrease, 0.45 × 1e6 by
        // the batches inside it) and ends the probe; from 35000 0.9 × 1e6 goes out again.
        {"mode 2 reduction window",
         2,
         1000000,
         4000000,
         0,
         {{36000, entry(1000000, 0, 10, 50)}},
         {{31500, 900000, 1000000, 0, 4, 1200000},
          {32000, 450000, 1000000, 0, 1, 0},
          {34500, 450000, 1000000, 0, 1, 0},
          {35000, 900000, 1000000, 0, 1, 0}},
         32000,
         600000},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        uint32_t decrease_out = 0;
        const auto records = run(s, &decrease_out);
        EXPECT_EQ(decrease_out, s.decrease_out);
        for (const auto& c : s.checks) {
            SCOPED_TRACE(c.at);
            ASSERT_TRUE(records.count(c.at));
            const auto& r = records.at(c.at);
            EXPECT_EQ(r.result.target, c.out);
            EXPECT_EQ(r.target, c.target);
            EXPECT_EQ(r.result.state, c.state);
            EXPECT_EQ(r.result.flag, c.flag);
            EXPECT_EQ(r.result.probe_rate, c.probe);
            EXPECT_EQ(r.result.confirmation_request, c.request);
        }
        // The confirmation is asked for once, not on every batch of the same loss.
        size_t requests = 0;
        for (const auto& [at, r] : records) requests += r.result.confirmation_request ? 1 : 0;
        EXPECT_LE(requests, 1u);
    }
}

TEST(congestion_control, loss_measurement_caps_follow_the_loss_found) {
    const struct {
        uint32_t loss, cap, probe_cap;
    } cases[] = {{0, 4194304, 4194304},      {560, 4194304, 4194304}, {561, 4194304, 2097152},
                 {600, 4194304, 2097152},    {601, 2097152, 2097152}, {640, 2097152, 2097152},
                 {641, 2097152, 1048576},    {680, 2097152, 1048576}, {681, 1048576, 1048576},
                 {710, 1048576, 1048576},    {711, 1048576, 524288},  {750, 1048576, 524288},
                 {751, 524288, 524288},      {1000, 524288, 524288}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loss);
        EXPECT_EQ(cc::loss_caps(c.loss), std::make_pair(c.cap, c.probe_cap));
    }
}

TEST(congestion_control, round_trips_quantise_into_seven_bits) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {32, 1}, {33, 2}, {100, 4},
                                                   {4063, 127}, {4064, 127}, {100000, 127}};
    for (const auto& [v, q] : cases) EXPECT_EQ(cc::quantise(v), q) << v;
    EXPECT_EQ(cc::dequantise(4), 128u);
    EXPECT_EQ(cc::dequantise(127), 4064u);
}

TEST(congestion_control, update_rtt_marks_a_round_trip_above_the_threshold) {
    cc c(1);
    // 100 seeds the baseline: threshold max(1.2 × 100 + 20, 100 + 50) = 150.
    EXPECT_EQ(c.update_rtt(1000, {500, {entry(0, 0, 0, 100)}}), 4u);
    // 300: smoothed (3 × 100 + 300) / 4 = 150, quantised 5; max(300, 150) ≥ 150 adds 128.
    EXPECT_EQ(c.update_rtt(1500, {500, {entry(0, 0, 0, 300)}}), 5u + 128);
    EXPECT_EQ(c.rtt_baseline(), 100u);
}

TEST(congestion_control, evaluate_probe_grades_the_probe) {
    // Round trip 100 sets the baseline: success wants a delay below 100 / 8 + 20 = 32, partial
    // below 100 / 4 + 50 = 75. The base loss is 0, so any loss fails the probe; the corrected
    // rate is then the received rate itself.
    const struct {
        const char* name;
        uint32_t received, expected, lost, delay;
        cc::probe_code_t code;
        uint32_t target;
    } cases[] = {
        {"above 0.95 × probe, low delay", 960000, 100, 0, 10, cc::probe_code_t::success, 960000},
        {"above the probe rate", 1100000, 100, 0, 10, cc::probe_code_t::success, 1000000},
        {"below 0.95 × probe", 900000, 100, 0, 10, cc::probe_code_t::partial, 855000},
        {"delay too high to succeed", 960000, 100, 0, 40, cc::probe_code_t::partial, 912000},
        {"loss above the base", 960000, 100, 10, 10, cc::probe_code_t::failure, 840000},
        {"delay too high even for partial", 960000, 100, 0, 80, cc::probe_code_t::failure, 840000},
        {"nothing expected", 960000, 0, 0, 10, cc::probe_code_t::partial, 133120},
        {"everything lost", 0, 100, 100, 10, cc::probe_code_t::partial, 133120},
        {"failure is floored", 100000, 100, 10, 10, cc::probe_code_t::failure, 133120},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        cc c(1);
        c.update_rtt(1000, {500, {entry(0, 0, 0, 100)}});
        cc::probe_result_t p;
        p.probe_rate = 1000000;
        p.received = k.received;
        p.expected = k.expected;
        p.lost = k.lost;
        p.delay = k.delay;
        p.arrival = 5000;
        p.hold = 40;
        p.echoed = 4800;
        cc::probe_code_t code;
        uint32_t rtt = 0;
        EXPECT_EQ(c.evaluate_probe(p, &code, &rtt), k.target);
        EXPECT_EQ(code, k.code);
        EXPECT_EQ(c.target(), k.target);
        if (k.expected != 0 && k.lost < k.expected) {
            EXPECT_EQ(rtt, 5u + 128);  // 5000 - 40 - 4800 = 160 ms, above 150
        }
    }
}

TEST(congestion_control, a_learnt_base_loss_corrects_the_probe_rate) {
    // 5 % loss on a calm link: the window rate 50 is below 120 and the delay 10 keeps the link
    // stable from 3000 (2000 ms after the first batch), so the sums grow until 60000 ms after
    // the first batch; then the base loss becomes 5 × 1000 / 100 = 50.
    cc c(1);
    for (uint32_t now = 1000; now <= 60500; now += 500) c.update(now, false, {500, {entry(1000000, 5, 10, 100)}});
    EXPECT_EQ(c.base_loss(), 0u);
    c.update(61000, false, {500, {entry(1000000, 5, 10, 100)}});
    EXPECT_EQ(c.base_loss(), 50u);

    const struct {
        uint32_t lost;
        cc::probe_code_t code;
        uint32_t target;
    } cases[] = {
        // r = 30 ≤ B: corrected 940000 × 1000 / (1000 - 30) = 969072 > 0.95 × 1e6.
        {3, cc::probe_code_t::success, 969072},
        // r = 80 > B: corrected 940000 × 1000 / (1000 - 50) = 989473; 0.875 × 989473 = 865788.
        {8, cc::probe_code_t::failure, 865788},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.lost);
        cc probe = c;
        cc::probe_result_t p;
        p.probe_rate = 1000000;
        p.received = 940000;
        p.expected = 100;
        p.lost = k.lost;
        p.delay = 10;
        cc::probe_code_t code;
        EXPECT_EQ(probe.evaluate_probe(p, &code), k.target);
        EXPECT_EQ(code, k.code);
    }
}

TEST(congestion_control, entries_come_from_report_records) {
    qos_report_record_t r;
    r.bit_rate = 900000;
    r.expected = 120;
    r.lost = 6;
    r.delay_trend = 35;
    r.jitter = 4;
    r.last_timestamp = 10000;
    r.since_last = 20;
    r.rr = 110, r.rl = 4, r.lr = 4, r.ll = 2;
    const cc_entry_t e = entry_from_record(r, 10150);
    EXPECT_EQ(e.rtt, 130u);  // 10150 - 10000 - 20
    EXPECT_EQ(e.rate, 900000u);
    EXPECT_EQ(e.expected, 120u);
    EXPECT_EQ(e.lost, 6u);
    EXPECT_EQ(e.delay, 35u);
    EXPECT_EQ(e.delay2, 4u);
    EXPECT_EQ(e.rl + e.ll, 6u);
    // A report that claims to hold a packet longer than the round trip gives 1, not a wrap.
    EXPECT_EQ(entry_from_record(r, 10010).rtt, 1u);
}

TEST(congestion_control_statistics, score_weighted_loss_and_burst_ratio) {
    const struct {
        const char* name;
        uint32_t window_loss, rl, ll;
        uint32_t weighted, burst_ratio, score;
    } cases[] = {
        // 1,024,000 bit/s: 80; 150 ms: 80; weighted loss 0: 100 → 80 × 80 × 100 / 10000 = 64.
        // Without losses both divisors are 0: the window closes with 0 for both.
        {"loss-free", 0, 0, 0, 0, 0, 64},
        // 50 × (1 + 2 × 1) / (1 + 1) = 75: loss score 70 → 80 × 80 × 70 / 10000 = 44.
        {"weighted 75", 50, 1, 1, 75, 10, 44},
        // Losses that never follow a received packet: the burst ratio's divisor is 0.
        {"lost after lost only", 40, 0, 3, 80, 0, 44},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        cc_statistics_t s;
        for (uint32_t i = 0; i < 4; ++i)
            s.add(150, 20, 5, i == 0 ? k.window_loss : 0, 100, i == 0 ? k.rl : 0, i == 0 ? k.ll : 0, 1024000,
                  1024000, false);
        const auto c = s.close(1024000);
        EXPECT_EQ(c.batches, 4u);
        EXPECT_EQ(c.rtt, 150u);
        EXPECT_EQ(c.weighted_loss, k.weighted);
        EXPECT_EQ(c.burst_ratio, k.burst_ratio);
        EXPECT_EQ(c.score, k.score);
        EXPECT_EQ(s.batches(), 0u);  // closing starts the next window
    }
    const std::pair<uint32_t, uint32_t> rates[] = {{95999, 0}, {96000, 10}, {1023999, 70}, {2048000, 100}};
    for (const auto& [rate, score] : rates) EXPECT_EQ(cc_statistics_t::rate_score(rate), score) << rate;
    const std::pair<uint32_t, uint32_t> rtts[] = {{9, 100}, {10, 95}, {199, 80}, {1000, 40}};
    for (const auto& [rtt, score] : rtts) EXPECT_EQ(cc_statistics_t::rtt_score(rtt), score) << rtt;
    const std::pair<uint32_t, uint32_t> losses[] = {{9, 100}, {10, 90}, {399, 30}, {400, 20}};
    for (const auto& [loss, score] : losses) EXPECT_EQ(cc_statistics_t::loss_score(loss), score) << loss;
}

TEST(congestion_control_statistics, bursty_windows_mark_sustained_loss) {
    // Batches every 300 ms put 35 into a 10 s window (1000 to 11200, the first batch 10000 ms
    // after the start closing it); every 500 ms only 21 (1000 to 11000). A burst pattern is a batch with a window rate above 200
    // whose lost-lost transitions exceed max(8, 5 × received-lost): 28 > max(8, 10) does, 5 does
    // not. The window's loss (2 + 28) × 1000 / 100 = 300 is above max(80, 2 × 0).
    const struct {
        const char* name;
        uint32_t every, ll;
        bool sustained;
    } cases[] = {
        {"35 bursty batches", 300, 28, true},
        {"21 bursty batches", 500, 28, false},
        {"35 batches, losses scattered", 300, 5, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        cc c(1);
        bool closed = false;
        for (uint32_t now = 1000; !closed; now += k.every) {
            cc_entry_t e = entry(500000, 30, 10, 50, k.ll);
            if (k.ll == 5) e.rl = 25;
            closed = c.update(now, false, {k.every, {e}}).statistics_closed;
        }
        EXPECT_EQ(c.sustained_loss_seen(), k.sustained);
        EXPECT_EQ(c.last_statistics().loss_rate, 300u);
    }
}

}  // namespace
