// Comfort noise beside FFmpeg's RFC 3389 decoder on the same descriptors. The two draw their
// noise differently, so they are compared by level and by where the spectrum peaks, not
// sample by sample.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "audio/jitter_buf_cng.h"

namespace jitter_buf_cng_ffmpeg_test {

constexpr int kRate = 8000;
constexpr int kSamples = 8000;  // one second
constexpr int kSettled = 800;   // both decoders glide towards a new descriptor first
// The two place a level differently: both read it as -dBov over the full-scale power of about
// 2^30 of the level table, but this decoder plays 0.625 of that power (the target energy the
// descriptors in use expect) and FFmpeg's a quarter of it, 10 log10(2.5) dB less.
const double kReferenceOffsetDb = 10 * std::log10(0.625 / 0.25);
// Below an RMS of 2 (6 dB) FFmpeg's output is a sample or two of rounding, silence in effect.
constexpr double kSilentDb = 6.0;

// FFmpeg's decoding of `sid`, sent again for every frame, until kSamples are out.
std::vector<int16_t> FfmpegNoise(const std::vector<uint8_t>& sid) {
    std::vector<int16_t> out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_COMFORT_NOISE);
    if (codec == nullptr) return out;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = kRate;
    av_channel_layout_default(&ctx->ch_layout, 1);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        for (int guard = 0; out.size() < size_t(kSamples) && guard < 1000; ++guard) {
            av_new_packet(packet, int(sid.size()));
            std::copy(sid.begin(), sid.end(), packet->data);
            if (avcodec_send_packet(ctx, packet) != 0) break;
            av_packet_unref(packet);
            while (avcodec_receive_frame(ctx, frame) == 0) {
                const auto* samples = reinterpret_cast<const int16_t*>(frame->data[0]);
                out.insert(out.end(), samples, samples + frame->nb_samples);
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    out.resize(std::min(out.size(), size_t(kSamples)));
    return out;
}

std::vector<int16_t> OurNoise(std::vector<uint8_t> sid) {
    CngDecInst* dec = nullptr;
    EXPECT_EQ(Cng_CreateDecoder(&dec), 0);
    EXPECT_EQ(Cng_InitDecoder(dec), 0);
    EXPECT_EQ(Cng_UpdateSid(dec, sid.data(), int16_t(sid.size())), 0);
    std::vector<int16_t> out(kSamples);
    for (int i = 0; i < kSamples; i += 160)
        EXPECT_EQ(Cng_Generate(dec, out.data() + i, 160, i == 0), 0);
    Cng_FreeDecoder(dec);
    return out;
}

double RmsDb(const std::vector<int16_t>& x) {
    double s = 0;
    for (size_t i = kSettled; i < x.size(); ++i)
        s += double(x[i]) * x[i];
    return 10 * std::log10(s / double(x.size() - kSettled) + 1e-12);
}

// Which of four 1 kHz bands holds the most energy (averaged 256-point DFT magnitudes).
int PeakBand(const std::vector<int16_t>& x) {
    double band[4] = {};
    for (size_t start = kSettled; start + 256 <= x.size(); start += 256) {
        for (int k = 1; k < 128; ++k) {
            std::complex<double> acc;
            for (int n = 0; n < 256; ++n)
                acc += double(x[start + n]) * std::polar(1.0, -2 * M_PI * k * n / 256);
            band[k * 4 / 128] += std::norm(acc);
        }
    }
    return int(std::max_element(band, band + 4) - band);
}

TEST(comfort_noise_peer, level_follows_ffmpeg_within_one_and_a_half_db) {
    if (avcodec_find_decoder(AV_CODEC_ID_COMFORT_NOISE) == nullptr)
        GTEST_SKIP() << "FFmpeg without comfortnoise";
    for (int level = 0; level <= 93; level += 3) {
        const std::vector<uint8_t> sid = {uint8_t(level)};
        const auto theirs = FfmpegNoise(sid);
        ASSERT_EQ(theirs.size(), size_t(kSamples)) << level;
        const auto ours = OurNoise(sid);
        const double their = RmsDb(theirs), our = RmsDb(ours);
        if (their < kSilentDb) continue;
        EXPECT_NEAR(our - kReferenceOffsetDb, their, 1.5) << "level " << level;
    }
}

TEST(comfort_noise_peer, tilted_descriptor_peaks_in_the_same_band) {
    if (avcodec_find_decoder(AV_CODEC_ID_COMFORT_NOISE) == nullptr)
        GTEST_SKIP() << "FFmpeg without comfortnoise";
    // Level 40 with a strong first reflection coefficient of either sign (bytes centred on
    // 127), then weaker ones.
    for (uint8_t first : {uint8_t(10), uint8_t(245)}) {
        const std::vector<uint8_t> sid = {40, first, 150, 120, 127, 127};
        const int theirs = PeakBand(FfmpegNoise(sid)), ours = PeakBand(OurNoise(sid));
        EXPECT_EQ(ours, theirs) << int(first);
        EXPECT_NEAR(RmsDb(OurNoise(sid)) - kReferenceOffsetDb, RmsDb(FfmpegNoise(sid)), 1.5) << int(first);
    }
}

}  // namespace
