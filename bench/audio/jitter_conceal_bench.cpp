// Concealment and comfort noise beside the established libraries doing the same job:
// - Expand concealing the first 10 ms of a loss at 48 kHz beside libopus concealing 10 ms
//   (opus_decode without data) on a mono decoder warmed on the same kind of signal. Each
//   iteration starts both from the state they had at the loss (a copy of it), so both pay
//   their analysis of the history. Goal: at most their time.
// - Comfort noise beside FFmpeg's RFC 3389 decoder: the same descriptor, then the same amount
//   of noise. FFmpeg makes 80 ms per descriptor, so both make 80 ms per iteration, ours as the
//   jitter buffer asks for it (eight 10 ms calls). Goal: at most their time.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_cng.h"
#include "audio/jitter_buf_expand.h"
#include "audio/jitter_buf_inst.h"
#include "support/bench_goal.h"

namespace {

constexpr int kRate = 48000;
constexpr int k10ms = 480;

[[maybe_unused]] const bool expand_goal = bench_goal("conceal_10ms_48k", 1.0, "libopus");
[[maybe_unused]] const bool cng_goal = bench_goal("comfort_noise_80ms", 1.0, "ffmpeg");

// Voiced, speech-like 48 kHz: two harmonics of 140 Hz and some noise.
std::vector<int16_t> Voice(size_t n, size_t start = 0) {
    std::mt19937 rng(3);
    std::vector<int16_t> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(start + i) / kRate;
        x[i] = static_cast<int16_t>(6000 * std::sin(2 * std::numbers::pi * 140 * t) +
                                    2500 * std::sin(2 * std::numbers::pi * 280 * t) + int(rng() % 801) - 400);
    }
    return x;
}

void BM_ExpandOurs(benchmark::State& state) {
    int32_t size = 0;
    JitterBuf_AssignSize(&size);
    std::vector<std::max_align_t> memory(size_t(size) / sizeof(std::max_align_t) + 1);
    JitterBufInst* inst = nullptr;
    JitterBuf_Assign(&inst, memory.data());
    JitterBuf_Init(inst, kRate, 0);
    JitterBuf_ConcealmentInit(inst);
    JitterBufMasterSlaveInfo block{};
    inst->signal.masterSlave = &block;
    auto history = Voice(565 * 6);
    JitterBuf_BgnUpdate(inst, history.data(), int32_t(history.size()));
    const std::vector<std::max_align_t> atLoss = memory;
    const auto historyAtLoss = history;
    int16_t out[kJitterBufExpandMaxOut];
    for (auto _ : state) {
        memory = atLoss;
        history = historyAtLoss;
        for (int produced = 0; produced < k10ms;) {
            int16_t length = 0;
            JitterBuf_Expand(inst, history.data(), int32_t(history.size()), out, &length, false);
            produced += length;
            benchmark::DoNotOptimize(out);
        }
    }
}
BENCHMARK(BM_ExpandOurs)->Name("conceal_10ms_48k/miravon");

void BM_ExpandOpus(benchmark::State& state) {
    const int bytes = opus_decoder_get_size(1);
    std::vector<std::max_align_t> memory(size_t(bytes) / sizeof(std::max_align_t) + 1);
    auto* dec = reinterpret_cast<OpusDecoder*>(memory.data());
    opus_decoder_init(dec, kRate, 1);
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
    std::vector<int16_t> pcm(k10ms);
    for (int p = 0; p < 50; ++p) {
        const auto in = Voice(k10ms, size_t(p) * k10ms);
        uint8_t packet[1500];
        const int n = opus_encode(enc, in.data(), k10ms, packet, sizeof packet);
        if (opus_decode(dec, packet, n, pcm.data(), k10ms, 0) != k10ms)
            state.SkipWithError("opus warm-up failed");
    }
    opus_encoder_destroy(enc);
    const std::vector<std::max_align_t> atLoss = memory;  // the decoder is position independent
    for (auto _ : state) {
        memory = atLoss;
        benchmark::DoNotOptimize(opus_decode(dec, nullptr, 0, pcm.data(), k10ms, 0));
        benchmark::DoNotOptimize(pcm.data());
    }
}
BENCHMARK(BM_ExpandOpus)->Name("conceal_10ms_48k/libopus");

const uint8_t kSid[] = {40, 100, 150, 120, 130, 127, 127, 127, 127, 127};

void BM_CngOurs(benchmark::State& state) {
    CngDecInst* dec = nullptr;
    Cng_CreateDecoder(&dec);
    Cng_InitDecoder(dec);
    int16_t out[640];
    for (auto _ : state) {
        uint8_t sid[sizeof kSid];
        std::memcpy(sid, kSid, sizeof sid);
        Cng_UpdateSid(dec, sid, sizeof sid);
        for (int i = 0; i < 8; ++i)
            Cng_Generate(dec, out + 80 * i, 80, 0);
        benchmark::DoNotOptimize(out);
    }
    Cng_FreeDecoder(dec);
}
BENCHMARK(BM_CngOurs)->Name("comfort_noise_80ms/miravon");

void BM_CngFfmpeg(benchmark::State& state) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_COMFORT_NOISE);
    if (codec == nullptr) {
        state.SkipWithError("FFmpeg without comfortnoise");
        return;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 8000;
    av_channel_layout_default(&ctx->ch_layout, 1);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (auto _ : state) {
        av_new_packet(packet, sizeof kSid);
        std::memcpy(packet->data, kSid, sizeof kSid);
        avcodec_send_packet(ctx, packet);
        av_packet_unref(packet);
        while (avcodec_receive_frame(ctx, frame) == 0)
            benchmark::DoNotOptimize(frame->data[0]);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
}
BENCHMARK(BM_CngFfmpeg)->Name("comfort_noise_80ms/ffmpeg");

}  // namespace
