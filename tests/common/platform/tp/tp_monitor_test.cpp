// The transport monitors on a clock of the test's: windows, snapshots, loss and bursts, the
// report budget and the shared CPU monitor's starts and stops.
#include "common/platform/tp/src/pkg_socket/tp_monitor.h"

#include <gtest/gtest.h>

namespace tp_monitor_test {

using namespace tvn;

TEST(tp_monitor, round_trip_snapshot_waits_for_a_full_window) {
    rtt_t rtt(0);
    uint32_t now = 0;
    for (int i = 0; i < 9; ++i) {
        rtt.m_rtt = 900 + i;  // far above the first threshold
        now += 3000;
        rtt.tick(now);
    }
    EXPECT_EQ(rtt.snapshot_text(), "") << "nine samples only";
    // The loop ticked at 3000 up to 27000, so now is still 27000: 29999 is one millisecond early
    // and 30000 is due. The value is read at the tick itself, which makes this 600 the tenth
    // sample.
    rtt.m_rtt = 600;
    rtt.tick(now + 2999);
    EXPECT_EQ(rtt.text().size(), std::string("|900|901|902|903|904|905|906|907|908|").size())
        << "not due yet";
    rtt.tick(now + 3000);
    EXPECT_EQ(rtt.text(), "|900|901|902|903|904|905|906|907|908|600|");
    EXPECT_EQ(rtt.snapshot_text(), "|30|900|901|902|903|904|905|906|907|908|600|");
    rtt.m_rtt = 550;  // below the new threshold: the snapshot stays
    rtt.tick(now + 6000);
    EXPECT_EQ(rtt.snapshot_text(), "|30|900|901|902|903|904|905|906|907|908|600|");
}

TEST(tp_monitor, loss_period_counts_expected_kept_and_bursts) {
    // The newest number is 6, so 1 to 6 are expected, and 1, 2, 5 and 6 are kept. The late 4 does
    // not fill its gap: 3 and 4 stay one burst of 2, and 2 of 6 lost is 33 percent, rounded down.
    pkt_loss_t loss(0);
    for (uint16_t s : {1, 2, 5, 6, 4, 6})
        loss.record(s);
    EXPECT_EQ(loss.late(), 2u) << "4 and the second 6 are not newer";
    loss.tick(3000);
    EXPECT_EQ(loss.expected(), 6u);
    EXPECT_EQ(loss.kept(), 4u);
    EXPECT_EQ(loss.loss(), 33u);
    EXPECT_EQ(loss.bursts(), std::vector<uint32_t>{2});
    EXPECT_EQ(loss.text(), "|33-2||1:0-1:0-1:0-1:0-2:1|");

    // From 65534 to 2 the numbers run 65534, 65535, 0, 1, 2. The 0 is missing, and 1 of 5 is 20
    // percent.
    pkt_loss_t wrap(0);
    for (uint16_t s : {65534, 65535, 1, 2})
        wrap.record(s);
    wrap.tick(3000);
    EXPECT_EQ(wrap.expected(), 5u) << "across the wrap";
    EXPECT_EQ(wrap.kept(), 4u);
    EXPECT_EQ(wrap.loss(), 20u);
}

// A burst counts in the first of five buckets whose bound reaches its length, and the last bound
// is the longest burst. In {2, 2, 9} both twos land under 3; in {1, 3, 4} the 3 exceeds both
// bounds of 2 and joins the 4.
TEST(tp_monitor, burst_histogram_buckets) {
    struct histogram_case {
        std::vector<uint32_t> bursts;
        const char* text;
    } cases[] = {
        {{2, 2, 9}, "|1:0-3:2-5:0-7:0-9:1|"},
        {{}, ""},
        {{1}, "|1:1-1:0-1:0-1:0-1:0|"},
        {{1, 3, 4}, "|1:1-1:0-2:0-2:0-4:2|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(burst_histogram(c.bursts), c.text);
    }
}

TEST(tp_monitor, bandwidth_samples_kilobytes_and_packets_per_second) {
    bandwidth_t bw(0);
    // The 3100 bytes in show as 3, yet one byte out shows as 1, so a small amount does not vanish.
    // Each sample starts from zero again, hence 0-0 at 2000.
    bw.add_in(500);
    bw.add_in(2600);
    bw.add_out(1);
    bw.tick(999);
    EXPECT_EQ(bw.text_in(), "");
    bw.tick(1000);
    bw.tick(2000);
    EXPECT_EQ(bw.text_in(), "|3-2|0-0|");
    EXPECT_EQ(bw.text_out(), "|1-1|0-0|");
}

TEST(tp_monitor, third_token_within_a_refill_period_is_refused) {
    monitor_mgr mgr(0);
    EXPECT_TRUE(mgr.take_token());
    EXPECT_TRUE(mgr.take_token());
    EXPECT_FALSE(mgr.take_token());
    EXPECT_EQ(mgr.take_refused(), 1u);
    EXPECT_EQ(mgr.take_refused(), 0u) << "taken and reset";
    mgr.tick(1799999);
    EXPECT_FALSE(mgr.take_token()) << "not refilled yet";
    mgr.tick(1800000);
    EXPECT_TRUE(mgr.take_token());
    EXPECT_TRUE(mgr.take_token());
    EXPECT_FALSE(mgr.take_token());
}

TEST(tp_monitor, cpu_monitor_runs_while_any_session_holds_it) {
    thread_cpu_t cpu;
    cpu.start();
    cpu.start();
    cpu.stop();
    EXPECT_TRUE(cpu.running()) << "the first stop leaves it running";
    cpu.stop();
    EXPECT_FALSE(cpu.running());

    // Five samples in a row above 80 and the worst so far make a snapshot.
    uint32_t now = 0;
    // Samples are fed by hand while the monitor is stopped; four are one short of a snapshot.
    for (int32_t p : {90, 91, 92, 93}) {
        cpu.sample(now += 2000, p);
    }
    EXPECT_EQ(cpu.snapshot_text(), "");
    cpu.sample(now += 2000, 94);
    EXPECT_NE(cpu.snapshot_text(), "");
    EXPECT_EQ(cpu.text(), "|90|91|92|93|94|");
}

}  // namespace
