// Intra prediction, portable kernels: one call per group and mode over a neighbour buffer
// of stride 32. The baseline beside which the SIMD kernels print their ratios; no library
// exposes these kernels alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "codec/avc/krv_intra_pred.h"

namespace {

using ns_avc::krvCIntraPred;

struct bench_buffers {
    alignas(32) uint8_t nb[32 * 20];
    alignas(32) uint8_t out[256];
    alignas(16) uint8_t filtered[32];
    std::unique_ptr<krvCIntraPred> pred{krvCIntraPred::Create(0, 0)};
    bench_buffers() {
        std::mt19937 rng(3);
        for (auto& b : nb)
            b = static_cast<uint8_t>(rng());
        pred->FilterRef8x8[4](filtered, 0x33, s());
    }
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
BENCHMARK(BM_intra_4x4)->DenseRange(0, 11);

void BM_intra_8x8_filtering(benchmark::State& state) {
    bench_buffers b;
    const int mode = static_cast<int>(state.range(0));
    for (auto _ : state) {
        b.pred->Pred8x8[mode](b.out, b.pred->FilterScratch, 0x33, b.s());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_intra_8x8_filtering)->DenseRange(0, 11);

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

void BM_intra_16x16(benchmark::State& state) {
    bench_buffers b;
    const int mode = static_cast<int>(state.range(0));
    for (auto _ : state) {
        b.pred->Pred16x16Buf[mode](b.out, b.s());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_intra_16x16)->DenseRange(0, 6);

void BM_intra_chroma(benchmark::State& state) {
    bench_buffers b;
    const int mode = static_cast<int>(state.range(0));
    for (auto _ : state) {
        b.pred->PredChromaBuf[mode](b.out, b.s());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_intra_chroma)->DenseRange(0, 6);

}  // namespace
