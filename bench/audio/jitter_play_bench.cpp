// One 10 ms step of the jitter buffer at 48 kHz, a packet in and a call out, with a
// pass-through (L16) codec, beside libopus decoding 10 ms of 48 kHz mono in the same run: the
// jitter buffer's own work should cost at most half a decode without loss (goal ratio 0.5)
// and at most one decode with 10 % loss, where it conceals and merges (goal 1).
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "audio/jitter_buf.h"
#include "support/bench_goal.h"

namespace {

constexpr int kRate = 48000;
constexpr int kSamples = 480;  // 10 ms

[[maybe_unused]] const bool lossless_goal = bench_goal("jitter_step_10ms_loss0", 1 / 0.5, "libopus");
[[maybe_unused]] const bool lossy_goal = bench_goal("jitter_step_10ms_loss10", 1 / 1.0, "libopus");

int l16_decode(void*, const uint8_t* payload, int16_t length, int16_t* out, int16_t* speechType) {
    *speechType = 1;
    const int n = payload == nullptr ? 0 : length / 2;
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<int16_t>((payload[2 * i] << 8) | payload[2 * i + 1]);
    return n;
}

// A voiced-sounding 10 ms frame n of a long tone.
std::vector<int16_t> frame(int n) {
    std::vector<int16_t> x(kSamples);
    for (int i = 0; i < kSamples; ++i) {
        const double t = double(n * kSamples + i) / kRate;
        x[size_t(i)] = int16_t(6000 * std::sin(2 * std::numbers::pi * 220 * t) + 2000 * std::sin(2 * std::numbers::pi * 1760 * t));
    }
    return x;
}

class jitter_player {
public:
    jitter_player() {
        int32_t size = 0;
        JitterBuf_AssignSize(&size);
        memory_.resize(size_t(size) / sizeof(std::max_align_t) + 1);
        packets_.resize(412800 / sizeof(std::max_align_t) + 1);
        JitterBuf_Assign(&jb_, memory_.data());
        JitterBuf_AssignBuffer(jb_, 600, packets_.data(), 412800);
        JitterBuf_Init(jb_, kRate, 0);
        JitterBufCodecDef def;
        def.codecType = 9;
        def.payloadType = 99;
        def.sampleRate = kRate;
        def.decode = &l16_decode;
        JitterBuf_CodecDbAdd(jb_, &def);
        // 50 distinct frames, sent as RTP packets with their sequence numbers set per step.
        for (int n = 0; n < 50; ++n) {
            std::vector<uint8_t> p(12 + 2 * kSamples);
            p[0] = 0x80;
            p[1] = 99;
            const std::vector<int16_t> x = frame(n);
            for (int i = 0; i < kSamples; ++i) {
                p[size_t(12 + 2 * i)] = uint8_t(uint16_t(x[size_t(i)]) >> 8);
                p[size_t(13 + 2 * i)] = uint8_t(x[size_t(i)]);
            }
            frames_.push_back(std::move(p));
        }
        out_.resize(kSamples);
    }

    // Packet n (unless lost) in, one call out.
    void Step(bool lost) {
        std::vector<uint8_t>& p = frames_[size_t(n_ % 50)];
        const uint32_t ts = uint32_t(n_) * kSamples;
        p[2] = uint8_t(n_ >> 8);
        p[3] = uint8_t(n_);
        for (int i = 0; i < 4; ++i)
            p[size_t(4 + i)] = uint8_t(ts >> (24 - 8 * i));
        if (!lost) JitterBuf_RecIn(jb_, p.data(), int32_t(p.size()), ts);
        int16_t samples = 0;
        JitterBuf_RecOut(jb_, out_.data(), &samples);
        benchmark::DoNotOptimize(out_.data());
        ++n_;
    }

private:
    std::vector<std::max_align_t> memory_;
    std::vector<std::max_align_t> packets_;
    JitterBufInst* jb_ = nullptr;
    std::vector<std::vector<uint8_t>> frames_;
    std::vector<int16_t> out_;
    int n_ = 0;
};

void jitter_step(benchmark::State& state, int lossPercent) {
    jitter_player player;
    for (int i = 0; i < 20; ++i)
        player.Step(false);  // past the start
    uint32_t step = 0;
    for (auto _ : state)
        player.Step(lossPercent > 0 && (step++ * 7919u) % 100u < uint32_t(lossPercent));
}

// libopus decoding 10 ms frames of the same tone.
void opus_10ms(benchmark::State& state) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
    std::vector<std::vector<uint8_t>> packets;
    for (int n = 0; n < 50; ++n) {
        uint8_t p[1500];
        const int len = opus_encode(enc, frame(n).data(), kSamples, p, sizeof p);
        packets.emplace_back(p, p + (len > 0 ? len : 0));
    }
    opus_encoder_destroy(enc);
    OpusDecoder* dec = opus_decoder_create(kRate, 1, &error);
    std::vector<int16_t> out(kSamples);
    size_t n = 0;
    for (auto _ : state) {
        const auto& p = packets[n++ % packets.size()];
        benchmark::DoNotOptimize(opus_decode(dec, p.data(), int(p.size()), out.data(), kSamples, 0));
    }
    opus_decoder_destroy(dec);
}

BENCHMARK_CAPTURE(jitter_step, loss0, 0)->Name("jitter_step_10ms_loss0/miravon");
BENCHMARK(opus_10ms)->Name("jitter_step_10ms_loss0/libopus");
BENCHMARK_CAPTURE(jitter_step, loss10, 10)->Name("jitter_step_10ms_loss10/miravon");
BENCHMARK(opus_10ms)->Name("jitter_step_10ms_loss10/libopus");

}  // namespace
