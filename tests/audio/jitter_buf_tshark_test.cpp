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

#include "tests/audio/jitter_buf_fixture.h"

namespace {

using namespace miravon::test::jbuf;

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    if (pclose(pipe) != 0) out.clear();
    return out;
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct captured {
    std::vector<uint8_t> rtp;
    uint32_t arrival;  // 8 kHz samples
};

// Reads a classic little-endian Ethernet pcap of IPv4/UDP packets.
std::vector<captured> read_pcap(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), {});
    std::vector<captured> out;
    if (d.size() < 24 || le32(d.data()) != 0xA1B2C3D4u) return out;
    constexpr size_t kHeaders = 14 + 20 + 8;
    for (size_t at = 24; at + 16 <= d.size();) {
        const uint32_t sec = le32(&d[at]);
        const uint32_t usec = le32(&d[at + 4]);
        const uint32_t length = le32(&d[at + 8]);
        at += 16;
        if (at + length > d.size()) break;
        if (length > kHeaders) {
            const uint64_t us = uint64_t(sec) * 1000000 + usec;
            out.push_back({std::vector<uint8_t>(d.begin() + long(at + kHeaders), d.begin() + long(at + length)),
                           static_cast<uint32_t>(us * 8000 / 1000000)});
        }
        at += length;
    }
    return out;
}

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
        if (line.find("0x11223344") == std::string::npos) continue;
        std::istringstream fields(line);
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
    if (run("command -v tshark").empty() || run("/usr/bin/python3 -c 'import scapy' && echo ok").empty())
        GTEST_SKIP() << "tshark or python3-scapy is missing (scripts/setup installs them)";
    const std::string pcap = ::testing::TempDir() + "jitter_rtp.pcap";
    ASSERT_FALSE(run("/usr/bin/python3 " MIRAVON_SOURCE_DIR "/tests/peers/audio/jitter_rtp_pcap.py " + pcap +
                     " 7 && echo ok")
                     .empty());
    const wireshark_stream ws =
        parse_streams(run("tshark -r " + pcap + " -q -o rtp.heuristic_rtp:TRUE -z rtp,streams 2>/dev/null"));
    ASSERT_GT(ws.packets, 300) << "no stream in tshark's table";

    const std::vector<captured> packets = read_pcap(pcap);
    ASSERT_EQ(long(packets.size()), ws.packets);
    jitter_instance jb;
    double maxMs = 0, sumMs = 0;
    for (const captured& c : packets) {
        ASSERT_EQ(jb.in(c.rtp, c.arrival), 0);
        const double ms = jb.decision().rtcp.jitter / 16.0 / 8.0;
        maxMs = std::max(maxMs, ms);
        sumMs += ms;
    }
    JitterBufRtcpStats stats{};
    ASSERT_EQ(JitterBuf_GetRtcpStatisticsNoReset(jb.get(), &stats), 0);
    const long expected = long(stats.extendedHighest) - long(jb.decision().rtcp.baseSequence) + 1;
    EXPECT_EQ(long(stats.cumulativeLost), ws.lost);
    EXPECT_EQ(expected, ws.packets + ws.lost);
    EXPECT_NEAR(maxMs, ws.maxJitter, 0.1);
    EXPECT_NEAR(sumMs / double(packets.size()), ws.meanJitter, 0.1);
}

}  // namespace
