/*
 * Drives a receiver with hand-built packet headers and encoded pdus, under a clock that moves only
 * when a test moves it, and checks what comes back. The fixture wires the receiver to a sink that
 * decodes what it is sent, so the tests read pdu types and fields instead of raw bytes. Packets go
 * in through one call that also sets the drop verdict, while pdus are first encoded to bytes and
 * take the receiver's own decoding path. Periodic output appears only while handling a packet, so
 * a test first advances the clock and then feeds another one.
 */
#include "asproxy/qos_receiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/asproxy/qos_test_support.h"

namespace qos_receiver_test {

using namespace tvn;

// Keeps every pdu the receiver sends, decoded, and every command.
class recording_sink final : public qos_receiver_sink_it {
public:
    int on_command(uint8_t stream, const qos_command_block_t& block) override {
        commands.emplace_back(stream, block.command);
        return 0;
    }
    // Takes over the message: it is released here even when decoding failed, because the
    // expectations do not stop the function.
    int send(int kind, uint8_t stream, msg_db_t* message) override {
        pdu_stream_t s(message);
        pdu_base_t header;
        // The header has to be read first, since its type selects the pdu class; decode is then
        // told not to read it again.
        header.read_header(s, false);
        auto pdu = make_qos_pdu(header);
        EXPECT_TRUE(pdu);
        if (pdu) {
            EXPECT_EQ(pdu->decode(s, true), 0);
        }
        message->release();
        types.push_back(header.type());
        // Stored even when null, so that types[i] and pdus[i] keep describing the same message.
        pdus.push_back(std::move(pdu));
        return 0;
    }
    std::vector<std::pair<uint8_t, uint32_t>> commands;
    std::vector<uint16_t> types;
    std::vector<std::unique_ptr<qos_pdu_t>> pdus;
};

// Packs the class into the top three bits of byte0 and the stream into bits 2 to 4: class 2 and
// stream 1 give 64 + 4 = 68. Bit 1 stays clear; tests set it by hand to address a class report.
qos_packet_header_t header(uint8_t stream, uint16_t sequence, uint32_t timestamp, uint8_t flags = 0,
                           uint8_t packet_class = 2) {
    qos_packet_header_t h;
    h.byte0 = static_cast<uint8_t>(packet_class << 5 | stream << 2);
    h.sequence = sequence;
    h.timestamp = timestamp;
    h.flags = flags;
    return h;
}

// The receiver's clock callback reads now through this, so a fixture must stay where it was built.
// The results of the latest packet stay in drop, count and out until the next call.
struct fixture {
    uint32_t now = 1000;
    recording_sink sink;
    qos_receiver_t receiver{&sink, [this] { return now; }, false};
    uint8_t drop = 0;
    uint32_t count = 0;
    const qos_packet_view_t* out = nullptr;

    int packet(const qos_packet_header_t& h, uint32_t bytes = 100) {
        return receiver.on_packet(now, h, nullptr, 0, &drop, &count, &out, bytes);
    }
    template <class Pdu>
    int pdu(const Pdu& p) {
        const auto bytes = qos_test::encode(p);
        return receiver.on_pdu(now, bytes.data(), bytes.size());
    }
};

TEST(qos_receiver, audio_duplicates_are_dropped_but_counted) {
    fixture f;
    EXPECT_EQ(f.packet(header(1, 7, 0)), 0);
    EXPECT_EQ(f.drop, 0);
    EXPECT_EQ(f.packet(header(1, 7, 0)), 0);
    EXPECT_EQ(f.drop, 255);
    // 263 and 7 are equal modulo 256, so duplicate detection has to compare the whole number and
    // not just the slot.
    EXPECT_EQ(f.packet(header(1, 7 + 256, 0)), 0);  // same slot, another number
    EXPECT_EQ(f.drop, 0);
    f.now += 300;
    f.packet(header(1, 8, 300));
    ASSERT_EQ(f.sink.types, (std::vector<uint16_t>{56, 0}));  // capability, then the report
    const auto& report = static_cast<qos_recv_report_pdu_t&>(*f.sink.pdus[1]);
    ASSERT_EQ(report.entries.size(), 1u);
    EXPECT_EQ(report.entries[0].stream, 1);
    // Refused headers change nothing.
    EXPECT_EQ(f.packet(header(7, 1, 0)), -1);
    qos_packet_header_t high = header(1, 1, 0);
    // 224 is 7 << 5, which is class 7 on stream 0, so this refusal comes from the class; the one
    // before came from stream 7.
    high.byte0 = 224;
    EXPECT_EQ(f.packet(high), -1);
}

TEST(qos_receiver, reports_every_period_with_one_capability_until_reset) {
    fixture f;
    uint16_t seq = 0;
    for (int cycle = 0; cycle < 3; ++cycle) {
        // Ten steps of 31 ms make 310 ms a cycle and 930 ms in all, enough for at least two
        // reports wherever the period starts.
        for (int i = 0; i < 10; ++i) {
            f.now += 31;
            f.packet(header(1, seq++, f.now));
        }
    }
    size_t capabilities = 0, reports = 0;
    for (uint16_t t : f.sink.types) {
        capabilities += t == 56;
        reports += t == 0;
    }
    EXPECT_EQ(capabilities, 1u);
    EXPECT_GE(reports, 2u);
    EXPECT_EQ(f.sink.types[0], 56);
    f.receiver.reset_stream(1, false, 0);
    // Only types is emptied, so its indexes no longer match pdus; what follows looks at types
    // alone.
    f.sink.types.clear();
    for (int i = 0; i < 12; ++i) {
        f.now += 31;
        f.packet(header(1, seq++, f.now));
    }
    ASSERT_FALSE(f.sink.types.empty());
    EXPECT_EQ(f.sink.types[0], 56);
}

TEST(qos_receiver, a_cycle_expecting_nothing_sends_nothing) {
    fixture f;
    // Class-report packets only: no stream report expects anything.
    for (int i = 0; i < 10; ++i) {
        f.now += 100;
        f.packet(header(2, static_cast<uint16_t>(i), f.now, 0, 2) /* stream report */);
        // Discards what the stream-report packet caused, leaving only the output of the
        // class-report packet below.
        f.sink.types.clear();
        qos_packet_header_t h = header(2, static_cast<uint16_t>(i), f.now);
        h.byte0 |= 2;  // class report
        f.packet(h);
    }
    EXPECT_TRUE(f.sink.types.empty() || f.sink.types.back() == 0);
    fixture g;
    qos_packet_header_t h = header(2, 0, 0);
    h.byte0 |= 2;
    // Half a second passes, longer than the 300 ms that yields a report elsewhere, so the silence
    // is not just a period that has yet to end.
    for (int i = 0; i < 5; ++i) {
        g.now += 100;
        g.packet(h);
    }
    EXPECT_TRUE(g.sink.types.empty());
}

TEST(qos_receiver, a_5000_jump_restarts_every_stream_report) {
    fixture f;
    for (uint16_t s = 0; s < 5; ++s)
        f.packet(header(2, s, 0));
    f.packet(header(3, 0, 0));  // a new report: every stream report starts again
    f.packet(header(2, 5, 0));  // the base of stream 2 is now 5
    f.now += 10;
    f.packet(header(2, 5005, 10));  // offset 5000: a jump
    f.now += 300;
    f.packet(header(2, 5006, 310));
    ASSERT_FALSE(f.sink.types.empty());
    const auto& report = static_cast<qos_recv_report_pdu_t&>(*f.sink.pdus.back());
    ASSERT_EQ(report.entries.size(), 1u);  // stream 3 was restarted and expects nothing now
    EXPECT_EQ(report.entries[0].stream, 2);
    // The jump makes 5005 the new base, so 5006 counts as 5006 - 5005 = 1 expected packet; with
    // the old base 5 it would have been 5001.
    EXPECT_EQ(report.entries[0].record.expected, 1u);
}

TEST(qos_receiver, probe_end_answers_with_one_report_when_4_or_more_were_expected) {
    // Tries both sides of the threshold, with a fresh fixture each time so that no counts carry
    // over. The clock stands still, which keeps periodic reports out of the exact size check.
    for (uint16_t packets : {3, 4}) {
        SCOPED_TRACE(packets);
        fixture f;
        f.packet(header(2, 0, 0));  // a stream report, to see it restarted
        for (uint16_t s = 0; s < packets; ++s) {
            qos_packet_header_t h = header(2, s, s, 0, 4);
            h.byte0 |= 2;
            f.packet(h);
        }
        qos_probe_end_pdu_t end;
        end.probe_class = 4;
        EXPECT_EQ(f.pdu(end), 0);
        EXPECT_EQ(f.sink.types.size(), packets >= 4 ? 1u : 0u);
        if (packets >= 4) {
            EXPECT_EQ(f.sink.types[0], 1);
        }
        EXPECT_TRUE(f.receiver.stream_report(2)->active());
    }
}

TEST(qos_receiver, retransmission_info_network_info_and_confirmations) {
    fixture f;
    qos_retrans_info_pdu_t rt;
    rt.stream = 2;
    rt.value = 11;
    EXPECT_EQ(f.pdu(rt), 0);
    EXPECT_EQ(f.receiver.retry_limit(2), 3);  // 11 changes nothing
    rt.value = 5;
    rt.table()->set("qos_mx_ack_num", para_value_t::scalar(para_value_t::u8, 2));
    f.pdu(rt);
    // The limit follows the pdu's value field; the 2 in the table does not replace it.
    EXPECT_EQ(f.receiver.retry_limit(2), 5);

    // Creates the report for stream 2, which the network entry below needs in order to be applied.
    f.packet(header(2, 0, 0));
    qos_network_info_pdu_t net;
    net.entries = {{2, 111, 222, 4}, {5, 1, 1, 1}};  // stream 5 has no report
    net.table()->set("bw_level_ds", para_value_t::scalar(para_value_t::u8, 6));
    EXPECT_EQ(f.pdu(net), 0);
    // The ignored stream 5 entry carries level 1, so a result of 4 shows that it took no part in
    // the minimum.
    EXPECT_EQ(f.receiver.lowest_level(), 4);
    const auto& block = f.receiver.stream_report(2)->network_block();
    EXPECT_EQ(block[1], 4);
    EXPECT_EQ(block[2], 6);

    qos_loss_congestion_confirm_request_pdu_t req;
    req.stream = 3;
    EXPECT_EQ(f.pdu(req), 0);
    // The request reaches the sink as a command; the confirmation pdu goes out only once
    // on_command is called with the answer.
    EXPECT_EQ(f.sink.commands, (std::vector<std::pair<uint8_t, uint32_t>>{{3, 210}}));
    qos_command_block_t confirm;
    confirm.command = kQosSendConfirmation;
    EXPECT_EQ(f.receiver.on_command(3, confirm), 0);
    EXPECT_EQ(f.sink.types.back(), 58);
    EXPECT_EQ(f.receiver.on_command(7, confirm), -1);
    EXPECT_EQ(f.pdu(qos_monitor_pdu_t("x")), 0);
    const uint8_t short_pdu[1] = {0x80};
    EXPECT_EQ(f.receiver.on_pdu(f.now, short_pdu, 1), 11);
}

TEST(qos_receiver, monitor_line_at_most_once_a_minute) {
    fixture f;
    const uint8_t id[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 1, 2, 3, 4, 5, 6, 7, 8};
    f.receiver.set_info(0, id, sizeof id);
    const uint32_t tag = 77;
    f.receiver.set_info(1, &tag, sizeof tag);
    uint16_t seq = 0;
    std::vector<std::string> lines;
    // 150 steps of one second leave room for two lines more than a minute apart, but not for a
    // third.
    for (int second = 0; second < 150; ++second) {
        f.now += 1000;
        f.packet(header(2, seq++, f.now, 2));
        for (size_t i = 0; i < f.sink.types.size(); ++i)
            if (f.sink.types[i] == 52) lines.push_back(static_cast<qos_monitor_pdu_t&>(*f.sink.pdus[i]).text);
        // Both lists are emptied together, so the index pairing used above holds and no line is
        // collected twice.
        f.sink.types.clear();
        f.sink.pdus.clear();
    }
    ASSERT_EQ(lines.size(), 2u);
    // id, tag, stream 2, stream value 255, now, loss, interval, dup, in, ...
    EXPECT_EQ(lines[0].substr(0, 44), "12345678-9abc-def0-0102-030405060708,CRLPS,7");
    EXPECT_NE(lines[0].find(",2,255,"), std::string::npos);
    EXPECT_NE(lines[0].find(",0,61,0,"), std::string::npos) << lines[0];  // no duplicates of 61 packets in
}

}  // namespace
