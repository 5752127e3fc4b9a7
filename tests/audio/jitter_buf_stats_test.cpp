// The jitter buffer's statistics: the quality score and its 10-second rhythm, the short-term
// rates in Q14, the delays at every rate, and the long-term accelerate total.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/jitter_buf_stats.h"
#include "tests/audio/jitter_buf_fixture.h"

namespace jitter_buf_stats_test {

using miravon::test::jbuf::jitter_instance;

// 10 s at 8 kHz of 20 ms packets: 500 expected, 10 of them lost one at a time.
JitterBufQualityInputs two_percent_isolated_loss() {
    JitterBufQualityInputs in{};
    in.playedSamples = 80000;
    in.packetLength = 160;
    // Loss is measured in samples, not packets: 1600 of the 80000 played samples are missing,
    // which makes 2 % or 20 per mille.
    in.gapTotal = 10 * 160;
    in.longestGap = 160;
    in.packets = 490;
    // The 490 packets that arrived have 489 gaps between them, so the sum and the count must both
    // use 489 for the mean to be exactly 20 ms.
    in.interArrivalSumMs = 20 * 489;
    in.interArrivalCount = 489;
    in.longestInterArrivalMs = 20;
    in.levelCount = 1000;
    // Levels are summed in Q8 packets, 256 to a packet, so 1000 readings of 512 average to 2
    // packets.
    in.levelSum = int64_t(2 * 256) * in.levelCount;
    in.delayMs = 150;
    return in;
}

TEST(quality_score, two_percent_isolated_loss_at_150_ms_scores_847) {
    const JitterBufQualityFigures f = JitterBufQuality_Rate(two_percent_isolated_loss());
    // The score is ten times the rating, cut to an integer and not rounded: 93.2 - 7.851 - 0.585 =
    // 84.764, so 847.6 becomes 847. The literal 847 below holds the result even if this formula is
    // edited together with the code.
    const double expected = 10 * (93.2 - 95 * 2 / 24.2 - std::log2(1.5));
    EXPECT_EQ(f.score, int(expected));
    EXPECT_EQ(f.score, 847);
    EXPECT_EQ(f.lossPermille, 20);
    EXPECT_EQ(f.meanInterArrivalMs, 20);
    EXPECT_EQ(f.meanLevel, 2);
    EXPECT_EQ(f.longestGap, 1);
    EXPECT_EQ(f.burstPermille, 0);
    EXPECT_EQ(f.packets, 500) << "the packets the loss took are counted as expected";
}

// The expected drops are in score units, ten to a rating point, so an impairment worth 3 points is
// written as baseline - 30. The inputs behind the baseline cost nothing for bursts, gaps, FEC,
// arrivals or level, which lets each drop be read off directly.
TEST(quality_score, each_impairment_lowers_the_rating) {
    const auto base = two_percent_isolated_loss();
    const int baseline = JitterBufQuality_Rate(base).score;
    const struct {
        const char* name;
        void (*change)(JitterBufQualityInputs&);
        int expect;
    } cases[] = {
        // 0.1 B with B = bursts per lost packet in percent: 3 of 10 → 30 % → 3.
        {"bursts", [](JitterBufQualityInputs& in) { in.burstCount = 3; }, baseline - 30},
        // Longest gap of 15 packets: 0.1 x (15 - 5) = 1.
        {"a long gap", [](JitterBufQualityInputs& in) { in.longestGap = 15 * 160; }, baseline - 10},
        // FEC share 25 of 500 = 5 %: 0.5.
        {"FEC copies", [](JitterBufQualityInputs& in) { in.fecCopies = 25; }, baseline - 5},
        // Mean inter-arrival 60 ms: 2 log2(2) = 2.
        {"slow arrivals", [](JitterBufQualityInputs& in) { in.interArrivalSumMs = 60 * 489; }, baseline - 20},
        // Longest inter-arrival 350 ms: 0.01 x 200 = 2.
        {"one long wait", [](JitterBufQualityInputs& in) { in.longestInterArrivalMs = 350; }, baseline - 20},
        // Mean level 15 packets: 0.1 x 10 = 1.
        {"a deep buffer", [](JitterBufQualityInputs& in) { in.levelSum = int64_t(15 * 256) * in.levelCount; },
         baseline - 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps the impairments from adding up.
        auto in = base;
        c.change(in);
        // Both scores were cut to integers, so their difference can be one off the exact penalty.
        EXPECT_NEAR(JitterBufQuality_Rate(in).score, c.expect, 1);
    }
}

// With both counts at 0 the means have no divisor and must come out as 0. The score stays at 847
// because the usual means, 20 ms and 2 packets, cost nothing either.
TEST(quality_score, an_interval_without_arrivals_or_levels_rates_their_means_as_0) {
    auto in = two_percent_isolated_loss();
    in.interArrivalSumMs = 0;
    in.interArrivalCount = 0;
    in.levelSum = 0;
    in.levelCount = 0;
    const JitterBufQualityFigures f = JitterBufQuality_Rate(in);
    EXPECT_EQ(f.meanInterArrivalMs, 0);
    EXPECT_EQ(f.meanLevel, 0);
    EXPECT_EQ(f.score, 847);
    // The other inputs keep their values here, so the 0 comes from the missing playout alone.
    in.playedSamples = 0;
    EXPECT_EQ(JitterBufQuality_Rate(in).score, 0) << "nothing played: all 0";
}

TEST(quality_score, scores_every_10_s_and_reports_the_worst_interval) {
    jitter_instance jb;
    JitterBufInst* inst = jb.get();
    const int64_t t0 = 1'000'000;
    JitterBufQuality_Init(&inst->decision.quality, t0);
    // The running counters live in the estimator while the scoring record lives in
    // decision.quality. This is a reference, so the test sees the report call reset the instance's
    // own counters.
    JitterBufQualityCounters& c = inst->decision.estimator.quality;
    const auto fill = [&](int64_t lost) {
        c.playedSamples = 80000;
        c.packetLength = 160;
        c.gapTotal = lost * 160;
        c.longestGap = 160;
        c.packetCount = 490;
    };
    // The first report comes 1 ms before the interval ends and must leave the counters alone. The
    // second, at exactly 10000 ms, scores and clears them, which is why they have to be filled
    // again before each later interval.
    fill(10);
    JitterBufQualityReport report{};
    ASSERT_EQ(JitterBufQuality_Report(inst, &report, t0 + 9999, 150, 0), 0);
    EXPECT_EQ(c.playedSamples, 80000) << "within 10 s nothing changes";
    EXPECT_EQ(inst->decision.quality.last.score, 0);

    ASSERT_EQ(JitterBufQuality_Report(inst, &report, t0 + 10000, 150, 0), 0);
    EXPECT_EQ(c.playedSamples, 0) << "the interval restarts";
    const int first = inst->decision.quality.last.score;
    EXPECT_GT(first, 0);
    fill(40);  // a worse interval
    ASSERT_EQ(JitterBufQuality_Report(inst, &report, t0 + 20000, 150, 0), 0);
    const int second = inst->decision.quality.last.score;
    EXPECT_LT(second, first);
    fill(0);
    // The third interval has no loss and is the best, so getting the second score back shows that
    // the worst is kept and not the latest. Its loss is 40 x 160 = 6400 of 80000 samples, or 80
    // per mille. The last argument, 1, restarts the record after it is reported.
    ASSERT_EQ(JitterBufQuality_Report(inst, &report, t0 + 30000, 150, 1), 0);
    EXPECT_EQ(report.score, second) << "the worst of the three";
    EXPECT_EQ(report.lossPermille, 80);
    EXPECT_EQ(report.delayMs, 150u);
    EXPECT_GT(report.packets, 3 * 490 - 1);
    ASSERT_EQ(JitterBufQuality_Report(inst, &report, t0 + 30001, 150, 1), 0);
    // The worst score is a running minimum, so an empty record starts from a value well above
    // scores like 847.
    EXPECT_EQ(report.score, 10000) << "a fresh record";
    EXPECT_EQ(report.packets, 0);
}

TEST(network_statistics, rates_are_q14_shares_of_the_played_timestamps) {
    jitter_instance jb;
    JitterBufInst* inst = jb.get();
    // In Q14 a share of 1.0 is 16384. Lost samples are 800 / 8000 = 0.1, cut from 1638.4 to 1638;
    // the 5 discarded packets of 160 samples make the same 800. Expansion is 4000 / 8000 = 0.5, or
    // 8192, and 9000 / 8000 goes over 1.0.
    inst->decision.stats.playedTimestamps = 8000;
    inst->decision.stats.lostTimestamps = 800;
    inst->decision.packets.packetSamples = 160;
    inst->decision.packets.discardedInInterval = 5;
    inst->signal.counters.expandedSamples = 4000;
    inst->signal.counters.preemptiveSamples = 9000;
    inst->signal.counters.acceleratedSamples = 0;
    JitterBufNetworkStats s{};
    ASSERT_EQ(JitterBuf_GetNetworkStatistics(inst, &s), 0);
    EXPECT_EQ(s.packetLossRate, 1638);
    EXPECT_EQ(s.discardRate, 1638);
    EXPECT_EQ(s.expandRate, 8192);
    EXPECT_EQ(s.preemptiveRate, 16384) << "capped at 1.0";
    EXPECT_EQ(s.accelerateRate, 0);
    // Reading the rates closes the interval, so a second read straight away finds nothing counted.
    ASSERT_EQ(JitterBuf_GetNetworkStatistics(inst, &s), 0);
    EXPECT_EQ(s.packetLossRate, 0) << "a new interval";
    EXPECT_EQ(s.expandRate, 0);
}

TEST(network_statistics, buffer_sizes_are_reported_at_every_rate) {
    for (const int rate : {8000, 16000, 32000, 48000}) {
        SCOPED_TRACE(rate);
        jitter_instance jb;
        JitterBufInst* inst = jb.get();
        const int perMs = rate / 1000;
        inst->decision.sampleRate = rate;
        inst->decision.packets.packetSamples = uint16_t(20 * perMs);
        inst->decision.packets.primaryPacketsHeld = 3;
        // This Q8 level is about 2.4 packets. Only the whole packets count towards the preferred
        // size: 2 x 20 ms = 40, not 47.
        inst->decision.estimator.optimalLevel = 2 * 256 + 100;
        inst->signal.end = 565 * (rate / 8000);
        // The 15 ms not yet played from the signal buffer add to the 3 held packets of 20 ms: 60 +
        // 15 = 75 ms. Everything is scaled by the rate, so the answer in ms must not change with
        // it.
        inst->signal.current = inst->signal.end - 15 * perMs;
        JitterBufNetworkStats s{};
        ASSERT_EQ(JitterBuf_GetNetworkStatistics(inst, &s), 0);
        EXPECT_EQ(s.currentBufferSize, 75);
        EXPECT_EQ(s.preferredBufferSize, 40);
        uint16_t current = 0, target = 0;
        ASSERT_EQ(JitterBuf_GetCurrentDelay(inst, &current), 0);
        ASSERT_EQ(JitterBuf_GetTargetDelay(inst, &target), 0);
        EXPECT_EQ(current, 75);
        EXPECT_EQ(target, 40) << "no extra delay set";
    }
}

TEST(jitter_statistics, the_accelerate_total_moves_only_with_the_network_statistics) {
    jitter_instance jb;
    JitterBufInst* inst = jb.get();
    inst->signal.counters.acceleratedSamples = 800;  // 100 ms at 8 kHz
    JitterBufJitterStats a{}, b{};
    ASSERT_EQ(JitterBuf_GetJitterStatistics(inst, &a), 0);
    ASSERT_EQ(JitterBuf_GetJitterStatistics(inst, &b), 0);
    EXPECT_EQ(a.acceleratedMs, 100u);
    EXPECT_EQ(b.acceleratedMs, a.acceleratedMs);
    // This call is made for its side effect: it closes the interval and moves its 100 ms into the
    // long-term total. The two jitter reads before it left the total alone, so they agree.
    JitterBufNetworkStats n{};
    ASSERT_EQ(JitterBuf_GetNetworkStatistics(inst, &n), 0);
    inst->signal.counters.acceleratedSamples = 400;
    ASSERT_EQ(JitterBuf_GetJitterStatistics(inst, &a), 0);
    EXPECT_EQ(a.acceleratedMs, 150u) << "the closed interval's 100 plus the open one's 50";

    // The reset drops the 100 ms already in the total, but the 400 samples still being counted
    // remain and give 50 ms. The minima restart at the largest 32-bit value so that a first
    // measurement can replace them.
    ASSERT_EQ(JitterBuf_ResetJitterStatistics(inst), 0);
    ASSERT_EQ(JitterBuf_GetJitterStatistics(inst, &a), 0);
    EXPECT_EQ(a.levelMinMs, 0xFFFFFFFFu);
    EXPECT_EQ(a.leadMinMs, 0xFFFFFFFFu);
    EXPECT_EQ(a.acceleratedMs, 50u) << "the open interval still counts";
}

}  // namespace
