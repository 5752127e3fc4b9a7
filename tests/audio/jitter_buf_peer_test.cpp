// The jitter buffer from packets in to samples out, checked against outside programs: an L16
// stream without loss or jitter plays exactly what sox decodes from the same payloads; scapy
// traces with loss and network jitter never underrun and conceal as much as was lost; RFC 4733
// digits played as tones are read back by multimon-ng after sox resamples them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/setup_skip.h"
#include "tests/audio/jitter_buf_fixture.h"
#include "tests/audio/jitter_buf_l16.h"
#include "tests/audio/peer_tools.h"

namespace jitter_buf_peer_test {

using miravon::test::captured;
using miravon::test::read_pcap;
using miravon::test::run;
using miravon::test::temp_file;
using miravon::test::jbuf::rtp;
using namespace miravon::test::l16;

bool installed(const char* program) {
    return !run(std::string("command -v ") + program).empty();
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<int16_t> read_s16le(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), {});
    std::vector<int16_t> out(d.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = int16_t(uint16_t(d[2 * i] | d[2 * i + 1] << 8));
    return out;
}

// Plays `packets` (arrival in 8 kHz samples, in order of arrival) through one instance, one
// call per 10 ms; the output, and the calls that underran.
struct playback {
    std::vector<int16_t> output;
    std::vector<int> modes;
    int underruns = 0;
    int failures = 0;
};
playback play(instance& jb, const std::vector<captured>& packets, uint32_t start, int calls) {
    playback p;
    size_t next = 0;
    for (int call = 0; call < calls; ++call) {
        const uint32_t now = start + uint32_t(80 * call);
        while (next < packets.size() && int32_t(packets[next].arrival - now) <= 0) {
            EXPECT_EQ(jb.in(packets[next].rtp, packets[next].arrival), 0);
            ++next;
        }
        const int r = jb.out();
        if (r != 0 && jb.error() == 2003) ++p.underruns;
        if (r != 0) ++p.failures;
        p.modes.push_back(jb.mode() & 0xFF);
        p.output.insert(p.output.end(), jb.last.begin(), jb.last.end());
    }
    return p;
}

TEST(jitter_buffer_peer, an_l16_stream_plays_what_sox_decodes) {
    if (!installed("sox")) MIRAVON_SKIP_NOT_INSTALLED("sox");
    // 2 s of a chirp in 20 ms packets, the payloads also written out for sox.
    constexpr int kPackets = 100;
    std::vector<int16_t> signal(size_t(kPackets) * 160);
    for (size_t i = 0; i < signal.size(); ++i) {
        const double t = double(i) / 8000;
        signal[i] = int16_t(9000 * std::sin(2 * M_PI * (200 + 400 * t) * t) + (i % 7) * 13);
    }
    std::vector<uint8_t> payloads;
    std::vector<captured> packets;
    for (int n = 0; n < kPackets; ++n) {
        const std::vector<int16_t> frame(signal.begin() + n * 160, signal.begin() + (n + 1) * 160);
        const std::vector<uint8_t> payload = l16_payload(frame);
        payloads.insert(payloads.end(), payload.begin(), payload.end());
        packets.push_back({rtp(kL16At8k, uint16_t(n), uint32_t(160 * n), payload), uint32_t(160 * n)});
    }
    const std::string raw = temp_file("l16.raw");
    const std::string converted = temp_file("l16_sox.raw");
    write_file(raw, payloads);
    ASSERT_FALSE(run("sox -t raw -r 8000 -e signed -b 16 -B -c 1 '" + raw + "' -t raw -e signed -b 16 -L '" +
                     converted + "' && echo ok")
                     .empty());
    const std::vector<int16_t> reference = read_s16le(converted);
    ASSERT_EQ(reference.size(), signal.size());

    instance jb;
    const playback p = play(jb, packets, 0, 2 * kPackets);
    EXPECT_EQ(p.failures, 0);
    // While the buffer settles at its target the decision may stretch time, and again as it
    // drains after the last packet; in between the stream plays unchanged, sample for sample.
    const size_t drain = reference.size() - 480;
    const size_t probe = 6000;
    const auto at = std::search(p.output.begin(), p.output.end(), reference.begin() + probe,
                                reference.begin() + probe + 400);
    ASSERT_NE(at, p.output.end()) << "modes " << ::testing::PrintToString(p.modes);
    const long shift = long(at - p.output.begin()) - long(probe);
    size_t first = probe;  // the earliest sample from which the two agree
    while (first > 0 && long(first) - 1 + shift >= 0 && p.output[size_t(long(first) - 1 + shift)] == reference[first - 1])
        --first;
    size_t last = probe;
    while (last < drain && long(last) + shift < long(p.output.size()) &&
           p.output[size_t(long(last) + shift)] == reference[last])
        ++last;
    EXPECT_EQ(last, drain) << "first difference after settling at sample " << last;
    EXPECT_LT(first, 4000u) << "settled within half a second";
}

struct loss_case {
    double lossPercent;
    int seed;
};

TEST(jitter_buffer_peer, scapy_traces_with_loss_and_40_ms_jitter_never_underrun) {
    if (run("/usr/bin/python3 -c 'import scapy' && echo ok").empty())
        MIRAVON_SKIP_NOT_INSTALLED("python3-scapy");
    const loss_case cases[] = {{0, 1}, {5, 2}, {10, 3}};
    double lastRate = -1;
    for (const loss_case& c : cases) {
        SCOPED_TRACE(c.lossPercent);
        const std::string pcap = temp_file("jitter_loss.pcap");
        ASSERT_FALSE(run("/usr/bin/python3 " MIRAVON_SOURCE_DIR "/tests/peers/audio/jitter_loss_pcap.py " + pcap + " " +
                         std::to_string(c.lossPercent) + " 40 " + std::to_string(c.seed) + " && echo ok")
                         .empty());
        const std::vector<captured> packets = read_pcap(pcap);
        ASSERT_GT(packets.size(), 400u);
        const double lost = 1.0 - double(packets.size()) / 500;

        instance jb;
        ASSERT_EQ(JitterBuf_SetExtraDelay(jb.get(), 0), 0);
        // Half a second in: the estimator has seen the jitter; then 8 s of steady play.
        const uint32_t start = packets.front().arrival;
        play(jb, packets, start, 50);
        JitterBufNetworkStats stats{};
        ASSERT_EQ(JitterBuf_GetNetworkStatistics(jb.get(), &stats), 0);
        const playback p = play(jb, packets, start + 50 * 80, 750);
        EXPECT_EQ(p.underruns, 0);
        ASSERT_EQ(JitterBuf_GetNetworkStatistics(jb.get(), &stats), 0);
        const double expandRate = stats.expandRate / 16384.0;
        EXPECT_NEAR(expandRate, lost, 0.5 * lost + 0.01) << "concealment follows the loss of " << lost;
        EXPECT_GT(expandRate, lastRate) << "more loss, more concealment";
        lastRate = expandRate;
    }
}

// RFC 4733: packets every 20 ms for one digit, all with its start timestamp, the duration
// growing, the last three marked as its end.
void add_digit(std::vector<captured>* packets, uint16_t* sequence, uint8_t digit, uint32_t start, int ms) {
    const int steps = ms / 20;
    for (int s = 1; s <= steps + 2; ++s) {
        const bool end = s >= steps;
        const uint16_t duration = uint16_t(std::min(s, steps) * 160);
        const std::vector<uint8_t> event = {digit, uint8_t((end ? 0x80 : 0) | 10), uint8_t(duration >> 8),
                                            uint8_t(duration)};
        packets->push_back({rtp(kDtmf, (*sequence)++, start, event), start + uint32_t(std::min(s, steps) * 160)});
    }
}

TEST(jitter_buffer_peer, dtmf_digits_are_read_back_by_multimon_ng) {
    if (!installed("sox") || !installed("multimon-ng")) MIRAVON_SKIP_NOT_INSTALLED("sox or multimon-ng");
    // Quiet speech packets throughout, and four digits of 200 ms with 200 ms between them.
    const uint8_t digits[] = {1, 5, 9, 0};
    std::vector<captured> packets;
    uint16_t sequence = 0;
    uint16_t events = 1000;
    for (int n = 0; n < 120; ++n) {
        const uint32_t ts = uint32_t(160 * n);
        packets.push_back({rtp(kL16At8k, sequence++, ts, l16_payload(std::vector<int16_t>(160, 0))), ts});
        if (n % 20 == 5 && n / 20 < 4) add_digit(&packets, &events, digits[n / 20], ts, 200);
    }
    std::stable_sort(packets.begin(), packets.end(),
                     [](const captured& a, const captured& b) { return int32_t(a.arrival - b.arrival) < 0; });
    instance jb;
    ASSERT_EQ(JitterBuf_SetDtmfPlayout(jb.get(), 1), 0);
    const playback p = play(jb, packets, 0, 260);

    std::vector<uint8_t> bytes;
    for (const int16_t s : p.output) {
        bytes.push_back(uint8_t(s));
        bytes.push_back(uint8_t(uint16_t(s) >> 8));
    }
    const std::string raw = temp_file("dtmf.raw");
    write_file(raw, bytes);
    const std::string heard = run("sox -t raw -r 8000 -e signed -b 16 -L -c 1 '" + raw +
                                  "' -t raw -r 22050 -e signed -b 16 -L - | multimon-ng -q -a DTMF -t raw -");
    std::string got;
    for (size_t at = heard.find("DTMF: "); at != std::string::npos; at = heard.find("DTMF: ", at + 1))
        got += heard[at + 6];
    EXPECT_EQ(got, "1590") << heard;
}

}  // namespace
