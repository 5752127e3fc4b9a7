// The block resampler: its block sizes and refusals, a sine that keeps its frequency and
// purity through 44.1 → 48 kHz and arrives half a filter late, no aliasing when
// downsampling, the SSE and plain convolutions giving the same output, and its helpers (the
// CPU feature query against the kernel's view, aligned blocks).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audio/pcm_block_resampler.h"
#include "audio/windowed_sinc_resampler.h"

namespace resampler_test {

constexpr double kPi = std::numbers::pi;

// `blocks` blocks of 10 ms at `rate` of a sine per channel (interleaved), resampled.
struct tone {
    double hz;
    double amplitude;
    double phase = 0.0;
};

std::vector<int16_t> resample_tones(PcmBlockResampler& r, int rate, int out_rate,
                                    const std::vector<tone>& tones, int blocks) {
    const int channels = static_cast<int>(tones.size());
    const int in_frames = rate / 100;
    const int out_samples = out_rate / 100 * channels;
    std::vector<int16_t> in(size_t(in_frames * channels));
    std::vector<int16_t> out;
    std::vector<int16_t> block(static_cast<size_t>(out_samples));
    for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < in_frames; ++i) {
            const double t = double(b * in_frames + i) / rate;
            for (int c = 0; c < channels; ++c)
                in[size_t(i * channels + c)] = static_cast<int16_t>(
                    std::lround(tones[c].amplitude * std::sin(2 * kPi * tones[c].hz * t + tones[c].phase)));
        }
        EXPECT_EQ(r.Resample(in.data(), int(in.size()), block.data(), int(block.size())), out_samples);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

// One channel of interleaved samples from `first` frame on.
std::vector<double> channel(const std::vector<int16_t>& s, int channels, int c, size_t first) {
    std::vector<double> out;
    for (size_t i = first * channels + c; i < s.size(); i += channels)
        out.push_back(s[i]);
    return out;
}

// Least-squares fit of a·sin + b·cos + d at `hz` (sample i at time (first + i) / rate) →
// signal-to-residual ratio in dB; the fitted amplitude and phase go to *amplitude, *phase.
double sine_fit_snr_db(const std::vector<double>& x, double hz, int rate, size_t first, double* amplitude,
                       double* phase) {
    // Normal equations of the three columns.
    double m[3][4] = {};
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * kPi * hz * double(first + i) / rate;
        const double col[3] = {std::sin(w), std::cos(w), 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                m[r][c] += col[r] * col[c];
            m[r][3] += col[r] * x[i];
        }
    }
    for (int p = 0; p < 3; ++p)
        for (int r = 0; r < 3; ++r) {
            if (r == p) continue;
            const double f = m[r][p] / m[p][p];
            for (int c = 0; c < 4; ++c)
                m[r][c] -= f * m[p][c];
        }
    const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], d = m[2][3] / m[2][2];
    double signal = 0, residual = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * kPi * hz * double(first + i) / rate;
        const double fit = a * std::sin(w) + b * std::cos(w);
        signal += fit * fit;
        residual += (x[i] - fit - d) * (x[i] - fit - d);
    }
    *amplitude = std::hypot(a, b);
    *phase = std::atan2(b, a);
    return 10 * std::log10(signal / residual);
}

TEST(block_resampler, takes_and_gives_exactly_10_ms) {
    PcmBlockResampler r;
    ASSERT_EQ(r.Configure(44100, 48000, 2), 0);
    std::vector<int16_t> in(882, 100), out(960);
    EXPECT_EQ(r.Resample(in.data(), 882, out.data(), 960), 960);
    EXPECT_EQ(r.Resample(in.data(), 880, out.data(), 960), -1) << "not 10 ms";
    EXPECT_EQ(r.Resample(in.data(), 882, out.data(), 959), -1) << "no room for 10 ms";

    SCOPED_TRACE("equal rates copy");
    ASSERT_EQ(r.Configure(48000, 48000, 2), 0);
    std::vector<int16_t> ramp(960);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<int16_t>(i * 31 - 15000);
    EXPECT_EQ(r.Resample(ramp.data(), 960, out.data(), 960), 960);
    EXPECT_EQ(out, ramp);

    struct configure_case {
        int from, to, channels, result;
    };
    const configure_case cases[] = {
        {48000, 44100, 3, -1}, {48000, 44100, 0, -1}, {0, 48000, 1, -1},
        {48000, -1, 1, -1},    {1600, 48000, 1, -1},  // 16 frames per 10 ms: the filter could not advance
        {1700, 48000, 1, 0},   {1600, 1600, 1, 0},    // copied: no filter
        {8000, 48000, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + " x" +
                     std::to_string(c.channels));
        EXPECT_EQ(r.Configure(c.from, c.to, c.channels), c.result);
    }
}

TEST(block_resampler, a_1_khz_sine_keeps_its_frequency_and_purity_and_arrives_half_a_filter_late) {
    PcmBlockResampler r;
    ASSERT_EQ(r.Configure(44100, 48000, 2), 0);
    const std::vector<tone> tones = {{1000, 12000}, {1000, 6000, 1.0}};  // a second phase on the right
    const std::vector<int16_t> out = resample_tones(r, 44100, 48000, tones, 100);  // 1 s
    // From the very first block on (the priming pass gives no block of silence) once the
    // filter has seen a whole kernel of the sine.
    const size_t first = 40;
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c == 0 ? "left" : "right");
        double amplitude = 0, phase = 0;
        const double snr = sine_fit_snr_db(channel(out, 2, c, first), 1000, 48000, first, &amplitude, &phase);
        EXPECT_GE(snr, 60.0) << "against the best 1 kHz sine";
        EXPECT_NEAR(amplitude, tones[c].amplitude, tones[c].amplitude * 0.01);
        // Half the filter (16 source frames) and the part of a frame the priming pass leaves.
        const double lag_frames = std::remainder(tones[c].phase - phase, 2 * kPi) / (2 * kPi * 1000) * 44100;
        EXPECT_GE(lag_frames, 16.0);
        EXPECT_LT(lag_frames, 17.0);
    }
}

TEST(block_resampler, downsampling_filters_out_what_would_alias) {
    WindowedSincResampler::ConvolveFn plain = &WindowedSincResampler::ConvolvePlain;
    struct nothing final : SincReadCallback {
        void Run(int, float*) override {}
    } none;
    WindowedSincResampler to_8k(6.0, 480, &none, plain);
    EXPECT_FLOAT_EQ(to_8k.Kernel(0)[16], 0.15f) << "cutoff 0.9 of 4 kHz, at the window's centre";
    WindowedSincResampler to_48k(44100.0 / 48000, 441, &none, plain);
    EXPECT_FLOAT_EQ(to_48k.Kernel(0)[16], 0.9f);

    // 48 → 8 kHz: a 1 kHz tone passes, a 10 kHz tone (it would fold to 2 kHz) is gone.
    for (const double hz : {1000.0, 10000.0}) {
        SCOPED_TRACE(hz);
        PcmBlockResampler r;
        ASSERT_EQ(r.Configure(48000, 8000, 1), 0);
        const std::vector<int16_t> out = resample_tones(r, 48000, 8000, {{hz, 10000}}, 50);
        double peak = 0;
        for (size_t i = 80; i < out.size(); ++i)
            peak = std::max(peak, std::abs(double(out[i])));
        if (hz < 4000)
            EXPECT_NEAR(peak, 10000, 500) << "the short filter droops a little";
        else
            EXPECT_LT(peak, 10000 * 0.02) << "below -34 dB";
    }
}

TEST(block_resampler, sse_and_plain_convolutions_agree) {
    const WindowedSincResampler::ConvolveFn sse = WindowedSincResampler::SseConvolve();
    if (sse == nullptr || !CpuHasFeature(0)) GTEST_SKIP() << "no SSE2 here";
    std::mt19937 rng(47);
    std::uniform_real_distribution<float> any(-32768.0f, 32767.0f);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    struct nothing final : SincReadCallback {
        void Run(int, float*) override {}
    } none;
    WindowedSincResampler kernels(44100.0 / 48000, 441, &none);
    // Aligned and unaligned input, random and full-scale values, every phase.
    std::vector<float> input(64 + 4);
    for (int phase = 0; phase < WindowedSincResampler::kKernelPhases; ++phase) {
        for (size_t offset = 0; offset < 4; ++offset) {
            for (float& v : input)
                v = phase % 4 == 3 ? (rng() % 2 ? 32767.0f : -32768.0f) : any(rng);
            const float* in = input.data() + offset;
            const double f = phase == 0 ? 0.0 : phase == 1 ? 1.0 : fraction(rng);
            const float p =
                WindowedSincResampler::ConvolvePlain(in, kernels.Kernel(phase), kernels.Kernel(phase + 1), f);
            const float s = sse(in, kernels.Kernel(phase), kernels.Kernel(phase + 1), f);
            ASSERT_NEAR(s, p, 0.05f) << "phase " << phase << " offset " << offset;
        }
    }

    SCOPED_TRACE("whole streams, each convolution forced");
    PcmBlockResampler with_sse(sse), with_plain(&WindowedSincResampler::ConvolvePlain);
    ASSERT_EQ(with_sse.Configure(44100, 48000, 2), 0);
    ASSERT_EQ(with_plain.Configure(44100, 48000, 2), 0);
    std::vector<int16_t> in(882), a(960), b(960);
    for (int block = 0; block < 20; ++block) {
        for (auto& v : in)
            v = static_cast<int16_t>(rng());
        ASSERT_EQ(with_sse.Resample(in.data(), 882, a.data(), 960), 960);
        ASSERT_EQ(with_plain.Resample(in.data(), 882, b.data(), 960), 960);
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_NEAR(a[i], b[i], 1) << "block " << block << " sample " << i;
    }
}

TEST(block_resampler, cpu_features_match_the_kernels_view) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string w; words >> w;)
            flags.insert(w);
        break;
    }
    if (flags.empty()) GTEST_SKIP() << "no x86 flags line in /proc/cpuinfo";
    const char* const names[] = {"sse2",     "pni",      "sse4_1",   "sse4_2",     "avx",
                                 "avx2",     "avx512f",  "avx512cd", "avx512pf",   "avx512er",
                                 "avx512vl", "avx512bw", "avx512dq", "avx512ifma", "avx512vbmi"};
    for (int i = 0; i < int(std::size(names)); ++i)
        EXPECT_EQ(CpuHasFeature(i), flags.count(names[i]) ? 1 : 0) << names[i];
    EXPECT_EQ(CpuHasFeature(15), 0);
    EXPECT_EQ(CpuHasFeature(-1), 0);
}

TEST(block_resampler, aligned_blocks_hold_their_whole_size) {
    EXPECT_EQ(AlignedAlloc(100, 24), nullptr) << "not a power of two";
    EXPECT_EQ(AlignedAlloc(100, 0), nullptr);
    AlignedFree(nullptr);
    for (const size_t alignment : {1u, 2u, 16u, 64u, 4096u}) {
        SCOPED_TRACE(alignment);
        std::vector<void*> blocks;
        for (size_t size : {1u, 100u, 4097u}) {
            void* p = AlignedAlloc(size, alignment);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
            std::memset(p, 0xA5, size);  // the sanitizer build sees any overrun
            blocks.push_back(p);
        }
        for (void* p : blocks)
            AlignedFree(p);  // a truncated address would free the wrong block
    }
}

}  // namespace
