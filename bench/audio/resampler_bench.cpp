// The block resampler beside speexdsp (quality 3) and soxr (low quality, its setting nearest
// ours: 16-bit, a short filter) on the same 10 ms blocks of 44.1 kHz stereo, each to 48 kHz
// stereo, interleaved 16-bit in and out, filter history carried from block to block. Goal:
// at most 1.5 times speexdsp's time.
#include <benchmark/benchmark.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/pcm_block_resampler.h"
#include "support/bench_goal.h"

namespace {

// Runs three resamplers over one shared second of generated input, one 10 ms block per pass, going
// back to the first block after the last. Each keeps a single state for the whole run, set up
// before timing starts, so only steady block-to-block work is measured. The input is generated on
// first use, which falls in the untimed setup.
constexpr int kInFrames = 441;
constexpr int kOutFrames = 480;
constexpr int kBlocks = 100;  // one second of input, cycled

// As a speed ratio, 1.5 times the time is about 0.67.
[[maybe_unused]] const bool goal = bench_goal("resample_44k1_48k_stereo_10ms", 1 / 1.5, "speexdsp");

// Music-like input: two tones per channel and a little noise.
const std::vector<int16_t>& input() {
    static const std::vector<int16_t> in = [] {
        std::vector<int16_t> v(size_t(kInFrames) * 2 * kBlocks);
        // The fixed seed makes the noise, and so the input, the same in each run.
        uint32_t noise = 1;
        for (size_t i = 0; i < v.size() / 2; ++i) {
            const double t = double(i) / 44100;
            // A linear congruential step that relies on unsigned 32-bit wraparound.
            noise = noise * 1664525u + 1013904223u;
            // The top 12 bits give 0 to 4095, shifted to -2048 to 2047. With tones of 9000 and
            // 5000 the sum stays within about 16048, so the casts to 16 bits cannot overflow.
            const double n = double(int(noise >> 20) - 2048);
            v[2 * i] = static_cast<int16_t>(9000 * std::sin(2 * std::numbers::pi * 440 * t) +
                                            5000 * std::sin(2 * std::numbers::pi * 6300 * t) + n);
            v[2 * i + 1] = static_cast<int16_t>(9000 * std::sin(2 * std::numbers::pi * 554 * t) + n);
        }
        return v;
    }();
    return in;
}

void resample_ours(benchmark::State& state) {
    PcmBlockResampler r;
    r.Configure(44100, 48000, 2);
    std::vector<int16_t> out(kOutFrames * 2);
    const int16_t* in = input().data();
    int block = 0;
    for (auto _ : state) {
        // Lengths here count 16-bit values, not frames: 882 in and 960 out. As 441 * 160 / 147 is
        // exactly 480, each block should fill the output, and any other count stops the run with
        // an error.
        const int n =
            r.Resample(in + size_t(block) * kInFrames * 2, kInFrames * 2, out.data(), int(out.size()));
        if (n != kOutFrames * 2) state.SkipWithError("short block");
        benchmark::DoNotOptimize(out.data());
        // The tones make whole numbers of cycles in the one second, so they run on smoothly from
        // block 99 to block 0; only the noise breaks off.
        block = (block + 1) % kBlocks;
    }
}
BENCHMARK(resample_ours)->Name("resample_44k1_48k_stereo_10ms/miravon");

void resample_speexdsp(benchmark::State& state) {
    int error = 0;
    SpeexResamplerState* s = speex_resampler_init(2, 44100, 48000, 3, &error);
    std::vector<int16_t> out(kOutFrames * 2 + 64);
    const int16_t* in = input().data();
    int block = 0;
    for (auto _ : state) {
        // Both lengths are in frames per channel and are overwritten by the call, hence set again
        // in each pass. The 32 spare frames leave room for a block that yields slightly more than
        // 480.
        spx_uint32_t in_len = kInFrames;
        spx_uint32_t out_len = kOutFrames + 32;
        speex_resampler_process_interleaved_int(s, in + size_t(block) * kInFrames * 2, &in_len, out.data(),
                                                &out_len);
        benchmark::DoNotOptimize(out.data());
        block = (block + 1) % kBlocks;
    }
    speex_resampler_destroy(s);
}
BENCHMARK(resample_speexdsp)->Name("resample_44k1_48k_stereo_10ms/speexdsp");

void resample_soxr(benchmark::State& state) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_LQ, 0);
    soxr_t s = soxr_create(44100, 48000, 2, &error, &io, &quality, nullptr);
    // 1216 values hold 608 stereo frames, the 480 + 128 offered to soxr below. It buffers
    // internally, so one call may return more or less than a block.
    std::vector<int16_t> out(kOutFrames * 2 + 256);
    const int16_t* in = input().data();
    int block = 0;
    for (auto _ : state) {
        size_t done_in = 0, done_out = 0;
        soxr_process(s, in + size_t(block) * kInFrames * 2, kInFrames, &done_in, out.data(), kOutFrames + 128,
                     &done_out);
        benchmark::DoNotOptimize(out.data());
        block = (block + 1) % kBlocks;
    }
    soxr_delete(s);
}
BENCHMARK(resample_soxr)->Name("resample_44k1_48k_stereo_10ms/soxr");

}  // namespace
