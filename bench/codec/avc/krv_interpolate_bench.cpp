// Motion-compensation kernels with this processor's members beside the portable ones: 16x16
// luma per fraction pair, 8x8 chroma, and the weighted-prediction entries (goal for the 16-wide weighting: at most 0.5
// of the portable time). No library exposes these kernels alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codec/avc/krv_interpolate.h"
#include "codec/avc/krv_weighted_predict.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

namespace {

using namespace ns_avc;

constexpr int kStride = 128;

struct reference_area {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kStride * 96);
    alignas(32) uint8_t out[16 * 16];
    reference_area() {
        std::mt19937 rng(11);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(rng());
    }
    const uint8_t* at(int k) const { return bytes.data() + 32 * kStride + 32 + (k & 7) * 5; }
};

void luma_16x16(benchmark::State& state, uint32_t flags, int xf, int yf) {
    reference_area ref;
    std::unique_ptr<krvCInterPolate> ip(krvCInterPolate::Create(0, nullptr, 16, flags));
    int k = 0;
    for (auto _ : state) {
        ip->InterpolateLuma(ref.at(k++), kStride, ref.out, 16, xf, yf, 16, 16, nullptr);
        benchmark::ClobberMemory();
    }
}

void chroma_8x8(benchmark::State& state, uint32_t flags, int xf, int yf) {
    reference_area ref;
    std::unique_ptr<krvCInterPolate> ip(krvCInterPolate::Create(0, nullptr, 16, flags));
    int k = 0;
    for (auto _ : state) {
        ip->InterpolateChroma(ref.at(k++), kStride, ref.out, 8, xf, yf, 8, 8);
        benchmark::ClobberMemory();
    }
}

// Every luma fraction pair and four chroma ones, SSE2 beside portable. Goals: the half and
// centre positions within 0.3 of the portable time, the quarter positions within 0.5; the
// whole-sample copy has none.
const bool kInterpRegistered = [] {
    const uint32_t host = ns_util::g_krvCpuFlags;
    bool goals = true;
    for (int yf = 0; yf < 4; ++yf)
        for (int xf = 0; xf < 4; ++xf) {
            const std::string key = "luma16_x" + std::to_string(xf) + "y" + std::to_string(yf);
            benchmark::RegisterBenchmark((key + "/miravon").c_str(), luma_16x16, host, xf, yf);
            benchmark::RegisterBenchmark((key + "/plain").c_str(), luma_16x16, 0u, xf, yf);
            const bool half = (xf == 2 || xf == 0) && (yf == 2 || yf == 0);
            if (xf || yf) goals &= bench_goal(key.c_str(), half ? 1.0 / 0.3 : 1.0 / 0.5);
        }
    for (const auto& [xf, yf] : {std::pair{0, 0}, {3, 0}, {0, 5}, {3, 5}}) {
        const std::string key = "chroma8_x" + std::to_string(xf) + "y" + std::to_string(yf);
        benchmark::RegisterBenchmark((key + "/miravon").c_str(), chroma_8x8, host, xf, yf);
        benchmark::RegisterBenchmark((key + "/plain").c_str(), chroma_8x8, 0u, xf, yf);
    }
    return goals;
}();

void weight(benchmark::State& state, uint32_t flags, int entry) {
    reference_area ref;
    std::unique_ptr<krvCWeightedPredict> wp(krvCWeightedPredict::Create(flags, nullptr));
    int k = 0;
    for (auto _ : state) {
        wp->Weight[entry](ref.out, 16, ref.at(k++), kStride, 4 << entry, 5, 27, -6);
        benchmark::ClobberMemory();
    }
}

const bool kWeightRegistered = [] {
    const uint32_t sse2 = ns_util::g_krvCpuFlags & ns_util::krv_cpu::sse2;
    for (int entry = 0; entry < 3; ++entry) {
        const std::string key = "weight_" + std::to_string(4 << entry) + "_sse2";
        if (sse2) benchmark::RegisterBenchmark((key + "/miravon").c_str(), weight, sse2, entry);
        benchmark::RegisterBenchmark((key + "/plain").c_str(), weight, 0u, entry);
    }
    return sse2 && bench_goal("weight_16_sse2", 1.0 / 0.5);
}();

}  // namespace
