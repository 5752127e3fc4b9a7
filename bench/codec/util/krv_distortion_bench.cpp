// Distortion kernels beside established libraries and our own plain forms:
// - SAD 8x8 and 16x16 of the table (best level) beside libavutil's pixelutils (goal: at
//   most 1.2 × its time);
// - SSD 16x16, a plain kernel at every level, beside libyuv's ComputeSumSquareErrorPlane
//   (goal: at most 2 × its time);
// - SATD and SA8D 8x8 to 16x16 at each SIMD level this processor has, beside the plain
//   kernel (goal: at most 0.25 × its time).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixelutils.h>
}
#include <libyuv/compare.h>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_distortion.h"
#include "support/bench_goal.h"

namespace {

using ns_util::krv_pixel_pair_fn;
using ns_util::krvCDistortion;

constexpr int kStride = 128;

// Blocks spread over an area larger than the caches' first level, so that every call
// reads fresh rows as an encoder's search does.
struct blocks {
    blocks() : a(kStride * 256), b(kStride * 256) {
        std::mt19937 rng(1);
        for (auto& x : a) x = static_cast<uint8_t>(rng());
        for (auto& x : b) x = static_cast<uint8_t>(rng());
    }
    const uint8_t* at(const std::vector<uint8_t>& v, int k) const { return v.data() + (k & 15) * 16 * kStride + (k & 3) * 16; }
    std::vector<uint8_t> a, b;
};

template <typename Call>
void run(benchmark::State& state, Call call) {
    const blocks bl;
    int k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(call(bl.at(bl.a, k), bl.at(bl.b, k + 5)));
        ++k;
    }
}

void pair_kernel(benchmark::State& state, krv_pixel_pair_fn fn) {
    run(state, [fn](const uint8_t* a, const uint8_t* b) { return fn(a, kStride, b, kStride); });
}

void pixelutils_sad(benchmark::State& state, int bits) {
    const av_pixelutils_sad_fn fn = av_pixelutils_get_sad_fn(bits, bits, 0, nullptr);
    if (fn == nullptr) {
        state.SkipWithError("libavutil without pixelutils");
        return;
    }
    run(state, [fn](const uint8_t* a, const uint8_t* b) { return fn(a, kStride, b, kStride); });
}

void libyuv_ssd(benchmark::State& state) {
    run(state, [](const uint8_t* a, const uint8_t* b) {
        return libyuv::ComputeSumSquareErrorPlane(a, kStride, b, kStride, 16, 16);
    });
}

const krvCDistortion& best() {
    static const krvCDistortion d(ns_util::g_krvCpuFlags);
    return d;
}
const krvCDistortion& plain() {
    static const krvCDistortion d(0);
    return d;
}

const bool kRegistered = [] {
    benchmark::RegisterBenchmark("sad_8x8/miravon", pair_kernel, best().sad[3]);
    benchmark::RegisterBenchmark("sad_8x8/pixelutils", pixelutils_sad, 3);
    benchmark::RegisterBenchmark("sad_16x16/miravon", pair_kernel, best().sad[6]);
    benchmark::RegisterBenchmark("sad_16x16/pixelutils", pixelutils_sad, 4);
    bench_goal("sad_8x8", 1.0 / 1.2);
    bench_goal("sad_16x16", 1.0 / 1.2);
    benchmark::RegisterBenchmark("ssd_16x16/miravon", pair_kernel, plain().ssd[6]);
    benchmark::RegisterBenchmark("ssd_16x16/libyuv", libyuv_ssd);
    bench_goal("ssd_16x16", 1.0 / 2.0);

    // Each level alone: a table built from one bit holds that level's forms where it has
    // them (SSSE3 has no SA8D beyond 8x8, SSE4.1 none at all; those keep the SSE2 form
    // only when bit 0 is set too, so they are measured with it).
    const struct {
        const char* name;
        uint32_t word;
    } levels[] = {{"sse2", 0x1}, {"ssse3", 0x5}, {"sse41", 0xd}, {"avx2", 0x10d}};
    const char* const sizes[] = {"8x8", "8x16", "16x8", "16x16"};
    for (const auto& level : levels) {
        if ((ns_util::g_krvCpuFlags & level.word) != level.word) continue;
        static std::vector<std::unique_ptr<krvCDistortion>> tables;
        tables.push_back(std::make_unique<krvCDistortion>(level.word));
        const krvCDistortion& t = *tables.back();
        for (int s = 0; s < 4; ++s) {
            for (const bool satd : {true, false}) {
                const krv_pixel_pair_fn ours = satd ? t.satd[3 + s] : t.sa8d[3 + s];
                const krv_pixel_pair_fn base = satd ? plain().satd[3 + s] : plain().sa8d[3 + s];
                const std::string key = std::string(satd ? "satd_" : "sa8d_") + sizes[s] + "_" + level.name;
                benchmark::RegisterBenchmark((key + "/miravon").c_str(), pair_kernel, ours);
                benchmark::RegisterBenchmark((key + "/plain").c_str(), pair_kernel, base);
                bench_goal(key.c_str(), 4.0);
            }
        }
    }
    return true;
}();

}  // namespace
