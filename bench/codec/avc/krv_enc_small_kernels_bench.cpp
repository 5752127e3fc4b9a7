// The encoder's small kernels, each member beside its portable form (no library exports the
// same work): the CABAC decision over ten million seeded bins, 90 % of them the likely
// symbol; the 16x16 block variance over every macroblock of a 1080p picture; the text
// quantiser's 16x16 line ranges over the same macroblocks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/krv_cabac_encode.h"
#include "codec/avc/krv_enc_measure_kernels.h"
#include "codec/avc/krv_enc_text_kernels.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

namespace {

using namespace ns_avc;
namespace cpu = ns_util::krv_cpu;

// The test asks for every bit of level, so one absent feature skips the run, while level 0 passes
// on any processor and lets the portable members run. After a true result the caller must return
// before it picks or calls a kernel.
bool lacks(benchmark::State& state, uint32_t level) {
    if ((ns_util::g_krvCpuFlags & level) == level) return false;
    state.SkipWithError(
        ("this processor lacks the level (feature word " + std::to_string(ns_util::g_krvCpuFlags) + ")")
            .c_str());
    return true;
}

// ---- CABAC decision

constexpr int kBins = 10000000;

// Each op packs a context index and a bin in one byte: context 5 with bin 1 is stored as 5 << 1 |
// 1 = 11. The index stays below 64, so the largest op is 127.
struct bin_run {
    bin_run() {
        std::mt19937 rng(2012);
        for (uint8_t& c : start)
            c = static_cast<uint8_t>(rng() % 126);
        std::vector<uint8_t> ctx = start;
        for (int i = 0; i < kBins; ++i) {
            // The low bit of a context is its likely symbol, and one draw in ten flips it.
            // Encoding each bin here moves ctx[c] on, so a later bin on that context is chosen
            // against the state a kernel will have reached by then. Drawing from start alone would
            // lose the 90 % share once a context changed its likely symbol.
            const uint32_t c = rng() % 64;
            // The likely symbol of the context as it will be when the bin is coded.
            const uint32_t bin = (ctx[c] & 1) ^ (rng() % 10 == 0);
            ops[i] = static_cast<uint8_t>(c << 1 | bin);
            EncodeDecision(bin, &scratch_state, &scratch_out, &ctx[c]);
            scratch_out = scratch.data() + 2;  // only the contexts matter here
        }
    }
    // Members are initialised in this order, before the constructor body runs. scratch must stay
    // above scratch_out, which takes its address.
    std::vector<uint8_t> start = std::vector<uint8_t>(64), ops = std::vector<uint8_t>(kBins);
    std::vector<uint8_t> scratch = std::vector<uint8_t>(kBins / 2);
    krvCabacEncState scratch_state{510, 0, 9, 0, 0};
    uint8_t* scratch_out = scratch.data();
};
const bin_run& bins() {
    static const bin_run b;
    return b;
}

void encode_decision(benchmark::State& state, krv_encode_decision_fn kernel) {
    std::vector<uint8_t> out(kBins / 2 + 16);
    for (auto _ : state) {
        // The kernel changes contexts, coder state and output pointer, so each iteration begins
        // from fresh ones. Carried over, they would no longer match the states the bins were drawn
        // for.
        std::vector<uint8_t> ctx = bins().start;
        krvCabacEncState st{510, 0, 9, 0, 0};
        uint8_t* p = out.data();
        for (const uint8_t op : bins().ops)
            kernel(op & 1, &st, &p, &ctx[op >> 1]);
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBins);
}

BENCHMARK_CAPTURE(encode_decision, cmov, krv_encode_decision_cmov)
    ->Name("cabac_encode_decision_10M/miravon")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_decision, portable, EncodeDecision)
    ->Name("cabac_encode_decision_10M/portable")
    ->Unit(benchmark::kMillisecond);
// The goal is written as a speed-up: 1 / 0.8 = 1.25 times the portable form, or at most 0.8 of its
// time. The constant exists so that the call runs during static initialisation.
const bool kDecisionGoal = bench_goal("cabac_encode_decision_10M", 1.0 / 0.8);

// ---- 16x16 measures over a 1080p picture of text-like and natural content

constexpr int kMbs = 120 * 68;

struct mbs {
    mbs() {
        std::mt19937 rng(1080);
        for (int mb = 0; mb < kMbs; ++mb) {
            const int kind = mb % 3, base = static_cast<int>(rng() % 200);
            for (int i = 0; i < 256; ++i) {
                const int x = i % 16;
                // The noise is drawn for every pixel, also where a stroke or ramp then replaces
                // it. Values stay within a byte: base is at most 199, so noise reaches 222 and the
                // ramp 214.
                int v = base + static_cast<int>(rng() % 24);
                if (kind == 1) v = (x / 3) % 2 ? base : 255 - base;  // text strokes
                if (kind == 2) v = base + x;                         // a ramp
                pix[256 * mb + i] = static_cast<uint8_t>(v);
            }
        }
    }
    std::vector<uint8_t> storage = std::vector<uint8_t>(256 * kMbs + 16);
    // Rounds the start up to a multiple of 16, which the 16 spare bytes of storage allow: an
    // address ending in 8 moves on by 8, an aligned one by 0. Blocks are 256 bytes each, so all of
    // them are then aligned. storage must be declared first.
    uint8_t* pix = storage.data() + (16 - reinterpret_cast<uintptr_t>(storage.data()) % 16) % 16;
};
const mbs& blocks() {
    static const mbs m;
    return m;
}

void block_variance(benchmark::State& state, uint32_t level) {
    if (lacks(state, level)) return;
    const krv_block_variance_fn k = krvChooseBlockVarianceKernel(level);
    for (auto _ : state) {
        // The sum may wrap, which is harmless for an unsigned value; it only keeps the calls from
        // being removed.
        uint32_t sum = 0;
        for (int mb = 0; mb < kMbs; ++mb)
            sum += k(blocks().pix + 256 * mb, 16);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kMbs);
}

BENCHMARK_CAPTURE(block_variance, sse2, cpu::sse2)->Name("block_variance_sse2_1080p/miravon");
// The portable run is registered once for each level, because a pair is matched by the part of the
// name before the slash.
BENCHMARK_CAPTURE(block_variance, portable, 0u)->Name("block_variance_sse2_1080p/portable");
BENCHMARK_CAPTURE(block_variance, avx2, cpu::sse2 | cpu::avx2)->Name("block_variance_avx2_1080p/miravon");
BENCHMARK_CAPTURE(block_variance, portable, 0u)->Name("block_variance_avx2_1080p/portable");
const bool kVarianceSse2Goal = bench_goal("block_variance_sse2_1080p", 1.0 / 0.3);
const bool kVarianceAvx2Goal = bench_goal("block_variance_avx2_1080p", 1.0 / 0.3);

void line_ranges16(benchmark::State& state, uint32_t level) {
    if (lacks(state, level)) return;
    const krvTextLineKernels k = krvChooseTextLineKernels(level);
    alignas(16) uint8_t ranges[32];
    for (auto _ : state) {
        uint32_t masks = 0;
        for (int mb = 0; mb < kMbs; ++mb) {
            uint16_t flat[2] = {};
            // The returned mask and one flat word are folded into a value that is kept, so the
            // work cannot be dropped. flat is cleared for each block.
            masks ^= k.LineRanges16x16(blocks().pix + 256 * mb, 16, 12, flat, ranges) + flat[0];
        }
        benchmark::DoNotOptimize(masks);
    }
    state.SetItemsProcessed(state.iterations() * kMbs);
}

BENCHMARK_CAPTURE(line_ranges16, sse41, cpu::sse2 | cpu::sse41)
    ->Name("text_line_ranges16_sse41_1080p/miravon");
BENCHMARK_CAPTURE(line_ranges16, portable, 0u)->Name("text_line_ranges16_sse41_1080p/portable");
BENCHMARK_CAPTURE(line_ranges16, sse2, cpu::sse2)->Name("text_line_ranges16_sse2_1080p/miravon");
BENCHMARK_CAPTURE(line_ranges16, portable, 0u)->Name("text_line_ranges16_sse2_1080p/portable");
const bool kRangesGoal = bench_goal("text_line_ranges16_sse41_1080p", 1.0 / 0.4);

}  // namespace
