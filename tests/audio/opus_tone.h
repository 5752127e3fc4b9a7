// Test streams of libopus: a tone in 20 ms packets of 48 kHz mono, as the share sends it.
#pragma once

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace miravon::test {

constexpr int kOpusRate = 48000;
constexpr int kOpusFrame = 960;  // 20 ms

// A 20 ms-packet Opus stream of a tone; with `fec` in the speech layer at a low rate, where
// libopus carries the previous frame in-band.
inline std::vector<std::vector<uint8_t>> encode_tone(int packets, double hz, int amplitude, bool fec) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_VOIP, &error);
    EXPECT_EQ(error, OPUS_OK);
    if (fec) {
        opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
        opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(30));
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(20000));
        opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
    } else {
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
    }
    std::vector<std::vector<uint8_t>> out;
    std::vector<int16_t> pcm(kOpusFrame);
    for (int p = 0; p < packets; ++p) {
        for (int i = 0; i < kOpusFrame; ++i) {
            // A little vibrato, so that the speech coder keeps a voiced signal going.
            const double t = double(p * kOpusFrame + i) / kOpusRate;
            pcm[size_t(i)] = int16_t(amplitude * std::sin(2 * std::numbers::pi * hz * t + 0.5 * std::sin(12 * t)));
        }
        uint8_t packet[1500];
        const int n = opus_encode(enc, pcm.data(), kOpusFrame, packet, sizeof packet);
        EXPECT_GT(n, 1);
        out.emplace_back(packet, packet + n);
    }
    opus_encoder_destroy(enc);
    return out;
}

}  // namespace miravon::test
