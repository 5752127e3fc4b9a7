// One AirPlay ALAC frame (352 stereo samples of music-like 16-bit audio, made by FFmpeg's
// encoder) decoded to interleaved 16-bit samples: ours beside FFmpeg's ALAC decoder, whose
// planar output is interleaved the same way.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "liveplay/alac.h"

namespace {

constexpr int kFrame = 352;
// 125 frames of 352 samples are 44000 samples, just under one second at 44100 Hz.
constexpr int kFrames = 125;  // one second, cycled

// FFmpeg's frames of two tones per channel and a little noise, and the decoder set-up
// (the 36-byte "alac" atom) they need.
struct alac_stream {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> cookie;
};

// The first call encodes everything and later calls return the same object, so both decoders get
// identical frames. The benchmarks call it ahead of their timed loops.
const alac_stream& stream() {
    static const alac_stream s = [] {
        alac_stream out;
        uint32_t noise = 1;
        int64_t sample = 0;
        for (int f = 0; f < kFrames; ++f) {
            // Each frame gets its own encoder, because sending the null frame below drains the
            // encoder and it then takes no more input.
            const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
            AVCodecContext* c = avcodec_alloc_context3(codec);
            c->sample_rate = 44100;
            c->sample_fmt = AV_SAMPLE_FMT_S16P;
            av_channel_layout_default(&c->ch_layout, 2);
            if (avcodec_open2(c, codec, nullptr) != 0) break;
            if (out.cookie.empty()) out.cookie.assign(c->extradata, c->extradata + c->extradata_size);
            AVFrame* frame = av_frame_alloc();
            frame->nb_samples = kFrame;
            frame->format = c->sample_fmt;
            av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
            av_frame_get_buffer(frame, 0);
            // sample carries on from one frame to the next, so the tones run through the whole
            // stream without a jump at frame borders.
            for (int i = 0; i < kFrame; ++i, ++sample) {
                const double t = double(sample) / 44100;
                noise = noise * 1664525u + 1013904223u;
                // The shift keeps the top 10 bits, 0 to 1023, so the noise lies between -512 and
                // 511. The left channel then peaks at no more than 9000 + 4000 + 511 = 13511, well
                // inside 16 bits.
                const double n = double(int(noise >> 22) - 512);
                reinterpret_cast<int16_t*>(frame->data[0])[i] = static_cast<int16_t>(
                    9000 * std::sin(2 * std::numbers::pi * 440 * t) + 4000 * std::sin(2 * std::numbers::pi * 3100 * t) + n);
                reinterpret_cast<int16_t*>(frame->data[1])[i] = static_cast<int16_t>(
                    7000 * std::sin(2 * std::numbers::pi * 660 * t) + 3000 * std::sin(2 * std::numbers::pi * 5200 * t) - n);
            }
            AVPacket* packet = av_packet_alloc();
            if (avcodec_send_frame(c, frame) == 0 && avcodec_send_frame(c, nullptr) == 0 &&
                avcodec_receive_packet(c, packet) == 0)
                out.frames.emplace_back(packet->data, packet->data + packet->size);
            av_packet_free(&packet);
            av_frame_free(&frame);
            avcodec_free_context(&c);
        }
        return out;
    }();
    return s;
}

void alac_frame_ours(benchmark::State& state) {
    ns_liveplay::alac_config config;  // the AirPlay stream: 352 0 16 40 10 14 2 255 0 0 44100
    auto decoder = ns_liveplay::alac_decoder::create(config);
    const auto& frames = stream().frames;
    // Two channels of two bytes each make 4 bytes per sample, 1408 for a frame.
    std::vector<uint8_t> out(kFrame * 4);
    size_t next = 0;
    for (auto _ : state) {
        const auto& f = frames[next++ % frames.size()];
        if (decoder->decode(f.data(), f.size(), out.data(), out.size()) != kFrame) state.SkipWithError("decode");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(alac_frame_ours)->Name("alac_frame_352_stereo/miravon");

void alac_frame_ffmpeg(benchmark::State& state) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    const auto& cookie = stream().cookie;
    // The context owns extradata and avcodec_free_context frees it, so it must come from FFmpeg's
    // allocator. av_mallocz also zeroes the padding that decoders may read past the end.
    c->extradata = static_cast<uint8_t*>(av_mallocz(cookie.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(cookie.begin(), cookie.end(), c->extradata);
    c->extradata_size = static_cast<int>(cookie.size());
    if (avcodec_open2(c, codec, nullptr) != 0) state.SkipWithError("no decoder");
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Padded copies, as FFmpeg's decoders want their input.
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& f : stream().frames) {
        frames.emplace_back(f);
        // resize fills the added bytes with zeros. The packet size below takes the padding off
        // again, so the decoder is told only the real length.
        frames.back().resize(f.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    }
    std::vector<int16_t> out(kFrame * 2);
    size_t next = 0;
    for (auto _ : state) {
        auto& f = frames[next++ % frames.size()];
        // The packet only borrows these bytes: it has no reference-counted buffer of its own, and
        // frames stays the owner until after the packet is freed.
        packet->data = f.data();
        packet->size = static_cast<int>(f.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        if (avcodec_send_packet(c, packet) != 0 || avcodec_receive_frame(c, frame) != 0 ||
            frame->nb_samples != kFrame || frame->format != AV_SAMPLE_FMT_S16P) {
            state.SkipWithError("decode");
            break;
        }
        const auto* left = reinterpret_cast<const int16_t*>(frame->data[0]);
        const auto* right = reinterpret_cast<const int16_t*>(frame->data[1]);
        // Interleaving is inside the timed loop because the other decoder writes interleaved
        // output directly. Sample 1 goes to out[2] and out[3].
        for (int i = 0; i < kFrame; ++i) {
            out[size_t(2 * i)] = left[i];
            out[size_t(2 * i + 1)] = right[i];
        }
        benchmark::DoNotOptimize(out.data());
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&c);
}
BENCHMARK(alac_frame_ffmpeg)->Name("alac_frame_352_stereo/ffmpeg");

}  // namespace
