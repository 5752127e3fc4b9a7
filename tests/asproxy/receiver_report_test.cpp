#include "asproxy/receiver_report.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/hex.h"
#include "tests/asproxy/qos_test_support.h"

namespace receiver_report_test {

using namespace tvn;
using miravon::test::hex;

qos_packet_header_t header(uint32_t timestamp, uint8_t flags = 0) {
    qos_packet_header_t h;
    h.byte0 = 2 << 2;
    h.timestamp = timestamp;
    h.flags = flags;
    return h;
}

// Sends the sequence numbers first..first+count-1 but those in `lost`, 20 ms apart, each 100
// bytes; the clock moves with the sender.
struct feeder {
    receiver_report_t& report;
    uint32_t now = 1000;
    void run(uint16_t first, uint32_t count, const std::set<uint32_t>& lost, uint8_t flags = 0) {
        for (uint32_t i = 0; i < count; ++i) {
            now += 20;
            if (lost.count(i)) continue;
            report.account(now, header(now, flags), 100, static_cast<uint16_t>(first + i));
        }
    }
};

TEST(receiver_report, loss_map_and_transitions_of_a_plain_space) {
    receiver_report_t r(2, 2, 0, 0);
    r.restart(true, 1000);
    feeder f{r};
    f.run(0, 5, {2});
    // A retransmitted copy of the missing packet adds its bytes and nothing else.
    r.account(f.now, header(f.now, 1), 1000, 2);
    r.compute(f.now + 100);
    const auto& rec = r.record();
    EXPECT_EQ(rec.expected, 5u);
    EXPECT_EQ(rec.rr, 3);
    EXPECT_EQ(rec.rl, 1);
    EXPECT_EQ(rec.lr, 1);
    EXPECT_EQ(rec.ll, 0);
    EXPECT_EQ(rec.map_bits, 5);
    EXPECT_EQ(rec.map_bytes, 1);
    EXPECT_EQ(rec.map[0], 0x20);  // 0 0 1 0 0
    EXPECT_EQ(rec.lost, 1u);
    EXPECT_EQ(rec.duration, 200u);
    EXPECT_EQ(rec.bit_rate, (4 * 100 + 1000) * 8000u / 200);
    EXPECT_EQ(rec.since_last, 100u);
    EXPECT_EQ(rec.last_timestamp, f.now);
}

TEST(receiver_report, a_5000_number_jump_is_answered) {
    receiver_report_t r(2, 2, 0, 0);
    r.restart(true, 0);
    EXPECT_FALSE(r.account(10, header(10), 100, 60000));
    EXPECT_FALSE(r.account(20, header(20), 100, static_cast<uint16_t>(60000 + 4999)));
    EXPECT_TRUE(r.account(30, header(30), 100, static_cast<uint16_t>(60000 + 5000)));
}

TEST(receiver_report, delay_trend_grows_with_queueing_and_restarts_after_gaps) {
    receiver_report_t r(2, 2, 0, 0);
    r.restart(true, 0);
    // Sent 10 ms apart, arriving 30 ms apart: 20 ms more delay per packet.
    uint32_t now = 0, ts = 0;
    for (int i = 0; i < 20; ++i)
        r.account(now += 30, header(ts += 10), 100, static_cast<uint16_t>(i));
    EXPECT_GT(r.delay_trend(), 50u);
    r.account(now += 10001, header(ts += 10), 100, 20);  // a gap of more than 10 s
    EXPECT_EQ(r.delay_trend(), 0u);
    for (int i = 21; i < 30; ++i)
        r.account(now += 30, header(ts += 10), 100, static_cast<uint16_t>(i));
    EXPECT_GT(r.delay_trend(), 0u);
    r.account(now += 30, header(ts -= 20000), 100, 30);  // the sender's clock stepped back
    EXPECT_EQ(r.delay_trend(), 0u);
}

TEST(receiver_report, window_loss_rate_spans_about_50_packets) {
    receiver_report_t r(2, 2, 0, 0);
    r.restart(true, 0);
    feeder f{r};
    struct {
        uint32_t count;
        std::set<uint32_t> lost;
        uint32_t window;
    } const steps[] = {
        // 2 of 20 over at least 50: 40; then 6 of 60: 100; the first interval drops out once
        // the rest hold more than 50: 4 of 80 gives 50.
        {20, {3, 4}, 40},
        {40, {1, 2, 3, 4}, 100},
        {40, {}, 50},
    };
    uint16_t next = 0;
    for (const auto& s : steps) {
        f.run(next, s.count, s.lost);
        next = static_cast<uint16_t>(next + s.count);
        // The last packet of each run arrives, so every loss lies inside the map.
        r.compute(f.now);
        EXPECT_EQ(r.window_loss_rate(), s.window) << s.count;
        r.restart(false, f.now);
    }
    EXPECT_EQ(r.max_window_loss_rate(), 100u);
}

// Two full spaces of 5000 slots would make a map of 10000 bits, which no report carries: the
// oldest slot of one space goes, and the report still encodes.
TEST(receiver_report, two_full_spaces_clip_the_map_to_9999_bits) {
    receiver_report_t r(2, 2, 0, 0);
    r.restart(true, 0);
    feeder f{r};
    f.run(0, 5000, {1, 4998});
    f.run(0, 5000, {7, 9}, 2);
    r.compute(f.now);
    const auto& rec = r.record();
    EXPECT_EQ(rec.map_bits, 9999);
    EXPECT_EQ(rec.map_bytes, 1250);
    EXPECT_EQ(rec.lost, 4u);
    // The plain space lost its slot 0 (received): its slot 1 is now bit 0.
    EXPECT_EQ(rec.map[0] & 0x80, 0x80);
    qos_recv_report_pdu_t report(kQosReportMany);
    report.entries.push_back({2, 2, rec});
    int rc = 99;
    qos_test::encode(report, &rc);
    EXPECT_EQ(rc, 0);
}

class recording_sink final : public qos_receiver_sink_it {
public:
    int on_command(uint8_t stream, const qos_command_block_t& block) override {
        commands.push_back(
            {stream, block.command, std::vector<uint8_t>(block.data, block.data + block.size)});
        return 0;
    }
    int send(int, uint8_t, msg_db_t* message) override {
        message->release();
        return 0;
    }
    struct command {
        uint8_t stream;
        uint32_t code;
        std::vector<uint8_t> data;
    };
    std::vector<command> commands;
};

TEST(receiver_report, five_second_steps_set_levels_trends_and_the_network_block) {
    receiver_report_t r(2, 2, 0, 0);
    r.set_network_info(0x11111111, 0x22222222, 7, 3);
    r.restart(true, 0);
    feeder f{r};
    f.run(0, 10, {1, 2, 3, 5, 6, 7});  // 6 of 10 lost
    r.compute(f.now);
    uint8_t lowest = 255;
    uint32_t smoothed = 100;
    r.close_period(&lowest, &smoothed);
    EXPECT_EQ(r.loss_rate(), 600u);
    EXPECT_EQ(lowest, 0);
    EXPECT_EQ(smoothed, (600u + 300) / 4);
    r.update_loss_trend();
    EXPECT_EQ(r.loss_trend(), 2u);
    EXPECT_EQ(r.loss_history(), 6u);

    recording_sink sink;
    r.hand_over_network_block(&sink, lowest);
    ASSERT_EQ(sink.commands.size(), 1u);
    EXPECT_EQ(sink.commands[0].code, 201u);
    EXPECT_EQ(sink.commands[0].stream, 2);
    const auto& b = sink.commands[0].data;
    ASSERT_EQ(b.size(), 60u);
    const auto& rec = r.record();
    char jitter_delay_rate[25];
    snprintf(jitter_delay_rate, sizeof jitter_delay_rate, "%08x%08x%08x", rec.jitter, rec.delay_trend,
             rec.bit_rate);
    EXPECT_EQ(hex(b), std::string("00"
                                  "00"
                                  "03"
                                  "00") +
                          "11111111" + "00000258" + "00000078" + "0004" + "0000" + "22222222" +
                          jitter_delay_rate + std::string(32, '0') + "0000000a" + "00000006");
    EXPECT_EQ(rec.ll, 4);  // 120 per mille was the window's rate

    // The 5 s sums start again; a period without reports changes nothing.
    lowest = 255;
    r.close_period(&lowest, &smoothed);
    EXPECT_EQ(lowest, 255);
}

TEST(receiver_report, loss_trend_adds_by_rate_and_clears_at_300_or_less) {
    struct {
        uint32_t lost_of_10;
        uint32_t trend;
        uint32_t history;
    } const steps[] = {{8, 3, 8}, {6, 5, 86}, {4, 6, 864}, {3, 0, 0}, {4, 1, 4}};
    receiver_report_t r(2, 2, 0, 0);
    r.restart(true, 0);
    feeder f{r};
    uint16_t next = 0;
    for (const auto& s : steps) {
        std::set<uint32_t> lost;
        for (uint32_t i = 1; i <= s.lost_of_10; ++i)
            lost.insert(i);
        f.run(next, 10, lost);
        next = static_cast<uint16_t>(next + 10);
        r.compute(f.now);
        uint8_t lowest = 255;
        uint32_t smoothed = 0;
        r.close_period(&lowest, &smoothed);
        r.update_loss_trend();
        EXPECT_EQ(r.loss_trend(), s.trend) << s.lost_of_10;
        EXPECT_EQ(r.loss_history(), s.history) << s.lost_of_10;
        r.hand_over_network_block(nullptr, lowest);
        r.restart(false, f.now);
    }
    // Only a stream value of 0 keeps a trend.
    receiver_report_t other(2, 2, 0, 5);
    other.restart(true, 0);
    feeder g{other};
    g.run(0, 10, {1, 2, 3, 4, 5, 6, 7, 8});
    other.compute(g.now);
    uint8_t lowest = 255;
    uint32_t smoothed = 0;
    other.close_period(&lowest, &smoothed);
    other.update_loss_trend();
    EXPECT_EQ(other.loss_trend(), 0u);
}

TEST(receiver_report, an_average_delay_trend_above_5000_drops_the_level) {
    receiver_report_t r(2, 2, 0, 0);
    r.restart(true, 0);
    // Each packet 9 s later than its send time advances: the trend passes 5000 ms.
    uint32_t now = 0, ts = 0;
    for (int i = 0; i < 4; ++i)
        r.account(now += 9999, header(ts += 999), 100, static_cast<uint16_t>(i));
    r.compute(now);
    EXPECT_GT(r.record().delay_trend, 5000u);
    uint8_t lowest = 255;
    uint32_t smoothed = 0;
    r.close_period(&lowest, &smoothed);
    EXPECT_EQ(r.loss_rate(), 0u);
    EXPECT_EQ(lowest, 0);
}

}  // namespace
