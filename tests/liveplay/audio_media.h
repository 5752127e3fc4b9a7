// Audio test media: Apple Lossless frames from FFmpeg's own encoder (each chunk encoded
// separately, as a sender does), the audio format record the direct-play engine hands the
// decoders, and packets over byte vectors.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "liveplay/audio_decoders.h"
#include "liveplay/decoder_base.h"

namespace miravon::test {

// Channels, then the sender's ALAC format line: frame length, compatible version, bit depth,
// history multiplier, initial history, Rice limit, channels, maximum run, maximum frame
// bytes, average bit rate, sample rate.
using audio_format = std::array<int32_t, ns_liveplay::kAudioFormatFields>;
inline audio_format airplay_alac_format() {
    return {2, 352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100};
}

// How FFmpeg's ALAC encoder is set up for a chunk: 0 compression writes every frame
// verbatim; the prediction orders bound what its LPC search may choose (0: its default).
struct alac_encoding {
    int compression_level = 2;
    int min_order = 0;
    int max_order = 0;
};

// One frame of `samples` frames of interleaved 16-bit PCM (`channels` per frame) from a
// new encoder; empty when FFmpeg cannot encode it.
inline std::vector<uint8_t> ffmpeg_alac_frame(const int16_t* pcm, int samples, int channels,
                                              const alac_encoding& encoding) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    if (codec == nullptr) return {};
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_rate = 44100;
    context->sample_fmt = AV_SAMPLE_FMT_S16P;
    av_channel_layout_default(&context->ch_layout, channels);
    context->compression_level = encoding.compression_level;
    if (encoding.min_order > 0) av_opt_set_int(context->priv_data, "min_prediction_order", encoding.min_order, 0);
    if (encoding.max_order > 0) av_opt_set_int(context->priv_data, "max_prediction_order", encoding.max_order, 0);
    std::vector<uint8_t> out;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (avcodec_open2(context, codec, nullptr) == 0) {
        frame->nb_samples = samples;
        frame->format = context->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
        if (av_frame_get_buffer(frame, 0) == 0) {
            for (int ch = 0; ch < channels; ++ch) {
                auto* plane = reinterpret_cast<int16_t*>(frame->data[ch]);
                for (int i = 0; i < samples; ++i)
                    plane[i] = pcm[i * channels + ch];
            }
            if (avcodec_send_frame(context, frame) == 0 && avcodec_send_frame(context, nullptr) == 0 &&
                avcodec_receive_packet(context, packet) == 0)
                out.assign(packet->data, packet->data + packet->size);
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return out;
}

// A sink packet over bytes that the caller keeps.
class sink_packet {
public:
    explicit sink_packet(const std::vector<uint8_t>& bytes, int32_t media_type = liveplay_media::alac)
        : packet_(av_packet_alloc()) {
        packet_->data = const_cast<uint8_t*>(bytes.data());
        packet_->size = static_cast<int>(bytes.size());
        record_.media_type = media_type;
        record_.packet = packet_;
        record_.length = sizeof(AVPacket);
    }
    ~sink_packet() { av_packet_free(&packet_); }
    sink_packet(const sink_packet&) = delete;
    sink_packet& operator=(const sink_packet&) = delete;

    const ns_liveplay::liveplay_sink_packet* get() const { return &record_; }
    AVPacket* packet() const { return packet_; }

private:
    AVPacket* packet_;
    ns_liveplay::liveplay_sink_packet record_;
};

// What one decode gave: its result and the bytes it wrote.
struct decoded {
    int32_t result = 0;
    std::vector<uint8_t> pcm;
    bool untouched_after = true;  // nothing written past the reported length
};

// Decodes into `room` bytes, filled with a marker first.
inline decoded decode(ns_liveplay::decoder_base_t& decoder, const std::vector<uint8_t>& bytes, int32_t room,
                      int32_t media_type = liveplay_media::alac) {
    constexpr uint8_t kMarker = 0xA5;
    std::vector<uint8_t> buffer(static_cast<size_t>(room), kMarker);
    sink_packet packet(bytes, media_type);
    ns_liveplay::liveplay_frame frame;
    frame.pcm = buffer.data();
    frame.pcm_length = room;
    decoded out;
    out.result = decoder.decode(packet.get(), &frame);
    const size_t written = frame.pcm_length > 0 ? std::min<size_t>(static_cast<size_t>(frame.pcm_length), buffer.size())
                                                : 0;
    out.pcm.assign(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(written));
    for (size_t i = written; i < buffer.size(); ++i)
        if (buffer[i] != kMarker) out.untouched_after = false;
    return out;
}

// Interleaved 16-bit samples as little-endian bytes.
inline std::vector<uint8_t> pcm_bytes(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(samples[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) >> 8);
    }
    return bytes;
}

// `frames` stereo frames of a sine of `hz` at 44.1 kHz, starting at frame `from`.
inline std::vector<int16_t> stereo_sine(int frames, double hz, int amplitude, int from = 0) {
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        const double t = double(from + i) / 44100;
        pcm[2 * i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * t)));
        pcm[2 * i + 1] = static_cast<int16_t>(std::lround(amplitude * 0.6 * std::sin(2 * std::numbers::pi * hz * t + 1)));
    }
    return pcm;
}

}  // namespace miravon::test
