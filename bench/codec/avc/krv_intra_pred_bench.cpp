// Intra prediction: one call per group and mode over a neighbour buffer of stride 32 with the
// portable kernels, and the groups that have SIMD kernels beside them. No library exposes
// these kernels alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <random>

#include "codec/avc/krv_intra_pred.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

namespace {

using ns_avc::krvCIntraPred;

// Starts with the portable kernels; the comparisons further down replace pred. As a member it is
// made before the constructor's body runs, and the body needs it to filter.
struct bench_buffers {
    alignas(32) uint8_t nb[32 * 20];
    alignas(32) uint8_t out[256];
    alignas(16) uint8_t filtered[32];
    std::unique_ptr<krvCIntraPred> pred{krvCIntraPred::Create(0, 0)};
    bench_buffers() {
        std::mt19937 rng(3);
        for (auto& b : nb)
            b = static_cast<uint8_t>(rng());
        // Must follow the filling of nb, which it reads. It leaves filtered ready for the
        // benchmark that only predicts from it.
        pred->FilterRef8x8[4](filtered, 0x33, s());
    }
    // Row 2, column 16 of the buffer, byte 80. The left neighbour of row 15 is byte 79 + 15 * 32 =
    // 559, within the 640 bytes.
    const uint8_t* s() const { return nb + 64 + 16; }
};

void BM_intra_4x4(benchmark::State& state) {
    bench_buffers b;
    const int mode = static_cast<int>(state.range(0));
    for (auto _ : state) {
        b.pred->Pred4x4[mode](b.out, b.s());
        benchmark::ClobberMemory();
    }
}
// Both ends are included, so this makes twelve rows, one per table entry.
BENCHMARK(BM_intra_4x4)->DenseRange(0, 11);

// Each call filters the neighbours into the predictor's own scratch and then predicts, so the time
// holds both steps.
void BM_intra_8x8_filtering(benchmark::State& state) {
    bench_buffers b;
    const int mode = static_cast<int>(state.range(0));
    for (auto _ : state) {
        b.pred->Pred8x8[mode](b.out, b.pred->FilterScratch, 0x33, b.s());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_intra_8x8_filtering)->DenseRange(0, 11);

// Only the prediction is timed, as the constructor has already filtered the neighbours.
void BM_intra_8x8_from_filtered(benchmark::State& state) {
    bench_buffers b;
    const int mode = static_cast<int>(state.range(0));
    for (auto _ : state) {
        b.pred->Pred8x8Ref[mode](b.out, b.filtered);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_intra_8x8_from_filtered)->DenseRange(0, 11);

void BM_intra_8x8_filter(benchmark::State& state) {
    bench_buffers b;
    const int cls = static_cast<int>(state.range(0));
    for (auto _ : state) {
        b.pred->FilterRef8x8[cls](b.filtered, 0x33, b.s());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_intra_8x8_filter)->DenseRange(1, 4);

// Each group with this processor's kernels beside the portable ones, every mode of the
// group in one iteration (goal: at most 0.5 of the portable time for the 16x16 with chroma
// and for the 4x4 group; the 8x8 rows show the gain without a goal).
void luma16_and_chroma(benchmark::State& state, uint32_t flags) {
    bench_buffers b;
    // Replaces the portable predictor the constructor made. What that one left in filtered stays
    // there until it is filtered again.
    b.pred.reset(krvCIntraPred::Create(0, flags));
    for (auto _ : state) {
        // Fourteen predictions make one iteration. They all write to the same output, each over
        // the last, since only the time matters.
        for (int mode = 0; mode < 7; ++mode) {
            b.pred->Pred16x16Buf[mode](b.out, b.s());
            b.pred->PredChromaBuf[mode](b.out, b.s());
        }
        benchmark::ClobberMemory();
    }
}
void all_4x4(benchmark::State& state, uint32_t flags) {
    bench_buffers b;
    b.pred.reset(krvCIntraPred::Create(0, flags));
    for (auto _ : state) {
        for (int mode = 0; mode < 12; ++mode)
            b.pred->Pred4x4[mode](b.out, b.s());
        benchmark::ClobberMemory();
    }
}
void all_8x8_filtering(benchmark::State& state, uint32_t flags) {
    bench_buffers b;
    b.pred.reset(krvCIntraPred::Create(0, flags));
    for (auto _ : state) {
        for (int mode = 0; mode < 12; ++mode)
            b.pred->Pred8x8[mode](b.out, b.pred->FilterScratch, 0x33, b.s());
        benchmark::ClobberMemory();
    }
}
void all_8x8_from_filtered(benchmark::State& state, uint32_t flags) {
    bench_buffers b;
    b.pred.reset(krvCIntraPred::Create(0, flags));
    for (auto _ : state) {
        // The neighbours are filtered once for all twelve modes, inside the timing and with the
        // kernels under test, whereas all_8x8_filtering goes through the filtering entry for every
        // mode.
        b.pred->FilterRef8x8[4](b.filtered, 0x33, b.s());
        for (int mode = 0; mode < 12; ++mode)
            b.pred->Pred8x8Ref[mode](b.out, b.filtered);
        benchmark::ClobberMemory();
    }
}
// Runs during static initialisation, so the rows exist before the benchmarks are started. Flags of
// 0 select the portable kernels.
const bool kRegistered = [] {
    const uint32_t host = ns_util::g_krvCpuFlags;
    using run = void (*)(benchmark::State&, uint32_t);
    const std::pair<const char*, run> rows[] = {{"intra_16x16_chroma", luma16_and_chroma},
                                                {"intra_4x4", all_4x4},
                                                {"intra_8x8_filtering", all_8x8_filtering},
                                                {"intra_8x8_filter_then_predict", all_8x8_from_filtered}};
    for (const auto& [name, fn] : rows) {
        benchmark::RegisterBenchmark((std::string(name) + "/miravon").c_str(), fn, host);
        benchmark::RegisterBenchmark((std::string(name) + "/plain").c_str(), fn, 0u);
    }
    // 1 / 0.5 is a ratio of 2: a portable time of 8 us allows 4 us.
    return bench_goal("intra_16x16_chroma", 1.0 / 0.5) && bench_goal("intra_4x4", 1.0 / 0.5);
}();

}  // namespace
