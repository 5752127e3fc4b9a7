// Packet reception against Wireshark's RTP analysis: a scapy-made capture of one payload
// type 0 stream at 8 kHz with loss, reordering, a sequence wrap and network jitter goes into
// the jitter buffer packet by packet at its capture times; the lost and expected counts and the
// maximum and mean of the interarrival jitter (queried after every packet) must equal what
// `tshark -z rtp,streams` reports for the same capture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/setup_skip.h"
#include "tests/audio/jitter_buf_fixture.h"
#include "tests/audio/peer_tools.h"

namespace jitter_buf_tshark_test {

using namespace miravon::test::jbuf;
using miravon::test::captured;
using miravon::test::read_pcap;
using miravon::test::run;

// Each figure starts at -1, a value no real table row can give, so a stream that was not found
// shows up in the test's first check on packets instead of passing as zero loss and zero jitter.
struct wireshark_stream {
    long packets = -1;
    long lost = -1;
    double meanJitter = -1;
    double maxJitter = -1;
};

// The figures of the one stream in tshark's RTP stream table.
wireshark_stream parse_streams(const std::string& text) {
    wireshark_stream s;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the row with this SSRC is parsed, which skips the table's headings and rules.
        // Nothing stops the loop after a hit, so a second row with the same SSRC would overwrite
        // the first.
        if (line.find("0x11223344") == std::string::npos) continue;
        std::istringstream fields(line);
        // Splitting on white space makes the loss percentage a word of its own (index 10), which
        // is why the mean and maximum jitter stand at 15 and 16.
        std::vector<std::string> w{std::istream_iterator<std::string>(fields), {}};
        // start end src sport dst dport ssrc payload pkts lost (pct) min/mean/max delta,
        // min/mean/max jitter, problems
        if (w.size() < 17) break;
        s.packets = std::stol(w[8]);
        s.lost = std::stol(w[9]);
        s.meanJitter = std::stod(w[15]);
        s.maxJitter = std::stod(w[16]);
    }
    return s;
}

TEST(jitter_buffer_reception_peer, loss_and_jitter_equal_wiresharks_rtp_analysis) {
    // The Python import prints nothing itself, so the echo supplies the output that tells success
    // from failure.
    if (run("command -v tshark").empty() || run("/usr/bin/python3 -c 'import scapy' && echo ok").empty())
        MIRAVON_SKIP_NOT_INSTALLED("tshark or python3-scapy");
    const std::string pcap = miravon::test::temp_file("jitter_rtp.pcap");
    ASSERT_FALSE(run("/usr/bin/python3 " MIRAVON_SOURCE_DIR "/tests/peers/audio/jitter_rtp_pcap.py " + pcap +
                     " 7 && echo ok")
                     .empty());
    const wireshark_stream ws =
        parse_streams(run("tshark -r " + pcap + " -q -o rtp.heuristic_rtp:TRUE -z rtp,streams 2>/dev/null"));
    // This also catches the -1 left when no row could be parsed.
    ASSERT_GT(ws.packets, 300) << "no stream in tshark's table";

    const std::vector<captured> packets = read_pcap(pcap);
    // Both sides must have seen the same packets, as the mean below divides by this count.
    ASSERT_EQ(long(packets.size()), ws.packets);
    jitter_instance jb;
    double maxMs = 0, sumMs = 0;
    for (const captured& c : packets) {
        ASSERT_EQ(jb.in(c.rtp, c.arrival), 0);
        // The jitter is held in sixteenths of a timestamp unit, and 8 kHz has 8 units per ms: a
        // value of 128 is 8 units, or 1 ms.
        const double ms = jb.decision().rtcp.jitter / 16.0 / 8.0;
        maxMs = std::max(maxMs, ms);
        sumMs += ms;
    }
    JitterBufRtcpStats stats{};
    ASSERT_EQ(JitterBuf_GetRtcpStatisticsNoReset(jb.get(), &stats), 0);
    // Both ends of the sequence range count, hence the + 1: a base of 65530 and an extended
    // highest of 65540, past the wrap, make 11 expected packets.
    const long expected = long(stats.extendedHighest) - long(jb.decision().rtcp.baseSequence) + 1;
    EXPECT_EQ(long(stats.cumulativeLost), ws.lost);
    EXPECT_EQ(expected, ws.packets + ws.lost);
    // The tolerance of 0.1 ms is 12.8 of the raw sixteenths.
    EXPECT_NEAR(maxMs, ws.maxJitter, 0.1);
    EXPECT_NEAR(sumMs / double(packets.size()), ws.meanJitter, 0.1);
}

// Empty fields are kept, so positions stay fixed: "a;;b" gives three parts and an empty line gives
// one.
std::vector<std::string> split(const std::string& line, char by) {
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == by)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

TEST(jitter_buffer_reception_peer, red_blocks_and_events_equal_wiresharks_dissectors) {
    if (run("command -v tshark").empty() || run("/usr/bin/python3 -c 'import scapy' && echo ok").empty())
        MIRAVON_SKIP_NOT_INSTALLED("tshark or python3-scapy");
    const std::string pcap = miravon::test::temp_file("jitter_events.pcap");
    ASSERT_FALSE(
        run("/usr/bin/python3 " MIRAVON_SOURCE_DIR "/tests/peers/audio/jitter_rtp_pcap.py " + pcap + " events && echo ok")
            .empty());
    // The order of the -e options fixes the indexes used below, from f[0] for the timestamp to
    // f[7] for the event duration. A field that occurs several times in a packet comes out joined
    // by commas.
    const std::string fields =
        run("tshark -r " + pcap +
            " -o rtp.heuristic_rtp:TRUE -d rtp.pt==100,rtp_rfc2198 -d rtp.pt==101,rtpevent -T fields -E 'separator=;'"
            " -e rtp.timestamp -e rtp.p_type -e rtp.timestamp-offset -e rtp.block-length -e rtpevent.event_id"
            " -e rtpevent.end_of_event -e rtpevent.volume -e rtpevent.duration 2>/dev/null");
    const std::vector<captured> packets = read_pcap(pcap);
    std::istringstream lines(fields);
    std::string line;
    size_t i = 0, red = 0, events = 0;
    // Line i describes packet i, so both advance together. If tshark prints fewer lines than there
    // are packets, the check on i after the loop fails.
    for (; std::getline(lines, line) && i < packets.size(); ++i) {
        SCOPED_TRACE(line);
        const std::vector<std::string> f = split(line, ';');
        ASSERT_EQ(f.size(), 8u);
        const uint32_t ts = uint32_t(std::stoul(f[0]));
        // A new instance for each packet keeps the positions in contents() and the event count
        // independent of earlier packets.
        jitter_instance jb;
        ASSERT_EQ(JitterBuf_SetDtmfPlayout(jb.get(), 1), 0);
        // A RED packet lists its outer type 100 first and then the types of its blocks, so the
        // prefix with the comma picks these out.
        if (f[1].rfind("100,", 0) == 0) {
            // A packet far behind first, so that the redundant block is not late.
            std::vector<uint8_t> first = rtp(kWhole, 0, 0, bytes(10), 0x55);
            ASSERT_EQ(jb.in(first), 0);
            ASSERT_EQ(jb.in(packets[i].rtp), 0);
            const std::vector<std::string> types = split(f[1], ',');
            ASSERT_EQ(types.size(), 3u);
            const auto held = jb.contents();
            ASSERT_EQ(held.size(), 3u);
            EXPECT_EQ(held[1].level, 1);
            EXPECT_EQ(held[1].payloadType, std::stoi(types[1]));
            // The subtraction is on unsigned 32-bit values, so it gives the right offset even
            // across a timestamp wrap.
            EXPECT_EQ(ts - held[1].timestamp, std::stoul(f[2]));
            EXPECT_EQ(held[1].length, std::stoi(f[3]));
            EXPECT_EQ(held[2].payloadType, std::stoi(types[2]));
            EXPECT_EQ(held[2].timestamp, ts);
            // Taken off are the 12-byte RTP header, 5 bytes of RED headers (4 for the redundant
            // block, 1 for the primary) and the redundant data. A 67-byte packet with 20 redundant
            // bytes leaves 30.
            EXPECT_EQ(held[2].length, int(packets[i].rtp.size()) - 12 - 5 - std::stoi(f[3]));
            ++red;
        } else {
            ASSERT_EQ(jb.in(packets[i].rtp), 0);
            const JitterBufDtmfQueue& q = jb.decision().dtmf;
            ASSERT_EQ(q.count, 1);
            EXPECT_EQ(q.entries[0].event, std::stoi(f[4]));
            EXPECT_EQ(q.entries[0].ended, std::stoi(f[5]));
            EXPECT_EQ(q.entries[0].volume, std::stoi(f[6]));
            EXPECT_EQ(q.entries[0].start, ts);
            // The queue keeps an end timestamp where the packet carries a duration: a start of
            // 1000 and a duration of 160 give an end of 1160.
            EXPECT_EQ(q.entries[0].end - q.entries[0].start, std::stoul(f[7]));
            ++events;
        }
    }
    EXPECT_EQ(i, packets.size());
    // The two totals make sure that both branches really ran.
    EXPECT_EQ(red, 20u);
    EXPECT_EQ(events, 20u);
}

}  // namespace
