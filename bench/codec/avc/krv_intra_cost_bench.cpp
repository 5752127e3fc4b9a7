// The fused intra-cost kernels beside the path they replace at the same processor level:
// predicting every candidate through the intra table and measuring each with the
// distortion table's per-size kernels, adding the penalties, choosing and copying the
// winner. No library exports fused intra costs. Each case runs the slot the distortion
// table holds for this processor over 64 blocks of natural-looking content.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/krv_enc_distortion.h"
#include "codec/avc/krv_intra_pred.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

namespace {

using namespace ns_avc;

// Must stay even for the chroma cases, which take the blocks in pairs: 64 blocks make 32 pairs.
constexpr int kBlocks = 64;

// The seed is fixed, so every run measures the same blocks. Neighbours and source of a block share
// one base level, which keeps the predictions near the source as in a real picture.
struct inputs {
    inputs() {
        std::mt19937 rng(1323);
        for (int b = 0; b < kBlocks; ++b) {
            // A base of at most 199 keeps every sum within a byte: neighbours reach 199 + 39 = 238
            // and the source 199 + 15 + 23 = 237, so no sample wraps round to a dark value.
            const int base = static_cast<int>(rng() % 200);
            for (int i = 0; i < 40 + 32 * 16; ++i)
                nb[b][i] = static_cast<uint8_t>(base + rng() % 40);
            // Rows are 16 samples wide, so i % 16 is a ramp from left to right under the noise.
            for (int i = 0; i < 256; ++i)
                src[b][i] = static_cast<uint8_t>(base + (i % 16) + rng() % 24);
            for (int i = 0; i < 32; ++i)
                filtered[b][i] = static_cast<uint8_t>(base + rng() % 40);
            // Bytes 6 and 7 are equal in every block, so a kernel may read either for the same
            // sample.
            filtered[b][6] = filtered[b][7];
        }
    }
    // The block's first sample in a buffer of stride 32. The row above starts at byte 40 - 32 = 8
    // with the corner at byte 7, and the left neighbour of row 15 is byte 39 + 15 * 32 = 519,
    // inside the 552 bytes that are filled.
    const uint8_t* s(int b) const { return nb[b] + 40; }
    alignas(32) uint8_t nb[kBlocks][40 + 32 * 16 + 24];
    alignas(32) uint8_t src[kBlocks][256];
    alignas(32) uint8_t filtered[kBlocks][32];
};
const inputs& in() {
    static const inputs i;
    return i;
}

// Both tables are made for the same processor flags, so the separate path also runs the best
// kernels its tables hold. The ratio then shows what fusing gains and not what SIMD gains.
struct tables {
    std::unique_ptr<krvCEncDistortion> dist{krvCEncDistortion::Create(ns_util::g_krvCpuFlags)};
    std::unique_ptr<krvCIntraPred> pred{krvCIntraPred::Create(0, ns_util::g_krvCpuFlags)};
};
const tables& t() {
    static const tables x;
    return x;
}

// Indexed by a candidate's place in the order of trial, not by its mode number: place 3 costs 20
// and belongs to mode 8.
constexpr int32_t kPenalties[9] = {0, 12, 12, 20, 24, 24, 24, 24, 28};
// The shorter cases use a prefix of this list: three candidates are modes 2, 1 and 0, and four add
// mode 8. A change of order has to be made in the penalties as well, and must match the order the
// fused kernels use.
constexpr int kCandidateMode[9] = {2, 1, 0, 8, 3, 7, 4, 5, 6};

// Called before the timed loop, since a null slot must not be called. On true the caller returns
// at once, and the row is reported as skipped with this message.
bool empty(benchmark::State& state, const void* slot) {
    if (slot) return false;
    state.SkipWithError("this processor's level leaves the slot empty");
    return true;
}

// ---- 16x16 and chroma

void fused16(benchmark::State& state, bool satd) {
    const krv_intra_cost16_fn k = satd ? t().dist->IntraCost16x16Satd : t().dist->IntraCost16x16Sad;
    if (empty(state, reinterpret_cast<const void*>(k))) return;
    alignas(16) uint8_t out[256];
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b) {
            int32_t costs[3] = {0, 12, 12};
            benchmark::DoNotOptimize(k(out, in().s(b), in().src[b], costs));
        }
}
// Each candidate is predicted into its own buffer, so the winner is copied at the end without
// being predicted again. Entry 6 of the size tables serves 16x16 here; the cases below use entry 3
// for 8x8 and entry 0 for 4x4.
void separate16(benchmark::State& state, bool satd) {
    const auto measure = satd ? t().dist->SatdBySize[6] : t().dist->SadBySize[6];
    alignas(16) uint8_t pred[3][256], out[256];
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b) {
            // The penalties are the starting values and the measurements are added on top, so the
            // array has to be made afresh for every block.
            int32_t costs[3] = {0, 12, 12};
            for (int m = 0; m < 3; ++m) {
                t().pred->Pred16x16Buf[m](pred[m], in().s(b));
                costs[m] += measure(in().src[b], 16, pred[m], 16);
            }
            // On a tie the lower index wins: totals of 500, 500 and 510 choose 0, and 510, 500 and
            // 500 choose 1.
            const int best = costs[0] <= costs[1] && costs[0] <= costs[2] ? 0 : costs[1] <= costs[2] ? 1 : 2;
            std::memcpy(out, pred[best], 256);
            benchmark::DoNotOptimize(out);
        }
}

void fused_chroma(benchmark::State& state, bool satd) {
    const krv_intra_cost_chroma_fn k = satd ? t().dist->IntraCostChromaSatd : t().dist->IntraCostChromaSad;
    if (empty(state, reinterpret_cast<const void*>(k))) return;
    alignas(16) uint8_t out[128];
    for (auto _ : state)
        for (int b = 0; b + 1 < kBlocks; b += 2) {
            int32_t costs[4] = {0, 12, 12, 0};
            benchmark::DoNotOptimize(k(out, in().s(b), in().s(b + 1), in().src[b], in().src[b + 1], costs));
        }
}
void separate_chroma(benchmark::State& state, bool satd) {
    const auto measure = satd ? t().dist->SatdBySize[3] : t().dist->SadBySize[3];
    alignas(32) uint8_t pred[3][2][64], out[128];
    for (auto _ : state)
        for (int b = 0; b + 1 < kBlocks; b += 2) {
            int32_t costs[3] = {0, 12, 12};
            // Both planes add to the same total, because one mode is chosen for the two together.
            for (int m = 0; m < 3; ++m)
                for (int p = 0; p < 2; ++p) {
                    t().pred->PredChromaBuf[m](pred[m][p], in().s(b + p));
                    costs[m] += measure(in().src[b + p], 8, pred[m][p], 8);
                }
            // Here the higher index wins a tie, unlike the 16x16 case: three equal totals choose
            // 2.
            const int best = costs[2] <= costs[1] && costs[2] <= costs[0] ? 2 : costs[1] <= costs[0] ? 1 : 0;
            // The two planes of a candidate lie one after the other, so one copy of 128 bytes
            // takes both.
            std::memcpy(out, pred[best], 128);
            benchmark::DoNotOptimize(out);
        }
}

// ---- 4x4

void fused4_four(benchmark::State& state, bool satd) {
    const krv_intra_cost4x4_4_fn k = satd ? t().dist->IntraCost4x4Satd4 : t().dist->IntraCost4x4Sad4;
    if (empty(state, reinterpret_cast<const void*>(k))) return;
    uint8_t out[16];
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            benchmark::DoNotOptimize(k(out, in().s(b), in().src[b], kPenalties));
}
// The nine-candidate kernel takes its output last, after the scratch, while the four-candidate one
// takes it first. Both are plain byte pointers, so the compiler would not notice an exchange.
void fused4_nine(benchmark::State& state, bool satd) {
    const krv_intra_cost4x4_9_fn k = satd ? t().dist->IntraCost4x4Satd9 : t().dist->IntraCost4x4Sad9;
    if (empty(state, reinterpret_cast<const void*>(k))) return;
    alignas(16) uint8_t out[16], scratch[160];
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            benchmark::DoNotOptimize(k(in().s(b), in().src[b], kPenalties, scratch, out));
}
void separate4(benchmark::State& state, bool satd, int candidates) {
    const auto measure = satd ? t().dist->SatdBySize[0] : t().dist->SadBySize[0];
    uint8_t pred[9][16], out[16];
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b) {
            int best = 0;
            int32_t best_total = 0;
            for (int k = 0; k < candidates; ++k) {
                t().pred->Pred4x4[kCandidateMode[k]](pred[k], in().s(b));
                // The source has stride 16, so the 4x4 block measured is the top left corner of
                // the 16x16 one. The prediction is packed at stride 4.
                const int32_t total = kPenalties[k] + measure(in().src[b], 16, pred[k], 4);
                // The first candidate is always taken, so the zero in best_total is never
                // compared. Later ones must be strictly cheaper: if mode 2 measures 100, mode 1 at
                // 88 + 12 = 100 does not replace it, but 87 + 12 = 99 does.
                if (k == 0 || total < best_total) best = k, best_total = total;
            }
            std::memcpy(out, pred[best], 16);
            benchmark::DoNotOptimize(out);
        }
}

// ---- 8x8

void fused8_three(benchmark::State& state, bool sa8d) {
    // The neighbours come in already filtered, here and in the separate path, so neither side's
    // time includes the filter.
    const krv_intra_cost8x8_3_fn k = sa8d ? t().dist->IntraCost8x8Sa8d3 : t().dist->IntraCost8x8Sad3;
    if (empty(state, reinterpret_cast<const void*>(k))) return;
    alignas(16) uint8_t out[64];
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            benchmark::DoNotOptimize(k(out, in().filtered[b], in().src[b], kPenalties));
}
// Source and filtered neighbours stand in the opposite order to the three-candidate kernel's, and
// an exchange would still compile.
void fused8_nine(benchmark::State& state, bool sa8d) {
    const krv_intra_cost8x8_9_fn k = sa8d ? t().dist->IntraCost8x8Sa8d9 : t().dist->IntraCost8x8Sad9;
    if (empty(state, reinterpret_cast<const void*>(k))) return;
    alignas(16) uint8_t out[64], scratch[612];
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            benchmark::DoNotOptimize(k(out, in().src[b], in().filtered[b], scratch, kPenalties));
}
void separate8(benchmark::State& state, bool sa8d, int candidates) {
    const auto measure = sa8d ? t().dist->Sa8dBySize[3] : t().dist->SadBySize[3];
    alignas(16) uint8_t pred[9][64], out[64];
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b) {
            int best = 0;
            int32_t best_total = 0;
            for (int k = 0; k < candidates; ++k) {
                // Reads the filtered buffer directly, in place of the stride-32 neighbours the 4x4
                // case uses.
                t().pred->Pred8x8Ref[kCandidateMode[k]](pred[k], in().filtered[b]);
                const int32_t total = kPenalties[k] + measure(in().src[b], 16, pred[k], 8);
                if (k == 0 || total < best_total) best = k, best_total = total;
            }
            std::memcpy(out, pred[best], 64);
            benchmark::DoNotOptimize(out);
        }
}

// Registers the two rows of a case with the same arguments for both functions. The 4x4 and 8x8
// cases are written out by hand, because their separate side also takes the number of candidates.
#define KRV_COST_CASE(name, fused, separate, ...)                                      \
    BENCHMARK_CAPTURE(fused, name, __VA_ARGS__)->Name("intra_cost_" #name "/miravon"); \
    BENCHMARK_CAPTURE(separate, name, __VA_ARGS__)->Name("intra_cost_" #name "/separate");

KRV_COST_CASE(16x16_sad, fused16, separate16, false)
KRV_COST_CASE(16x16_satd, fused16, separate16, true)
KRV_COST_CASE(chroma_sad, fused_chroma, separate_chroma, false)
KRV_COST_CASE(chroma_satd, fused_chroma, separate_chroma, true)
BENCHMARK_CAPTURE(fused4_four, 4x4_sad4, false)->Name("intra_cost_4x4_sad4/miravon");
// The count must equal the number of modes the fused kernel tries, or the two rows would do
// different work.
BENCHMARK_CAPTURE(separate4, 4x4_sad4, false, 4)->Name("intra_cost_4x4_sad4/separate");
BENCHMARK_CAPTURE(fused4_four, 4x4_satd4, true)->Name("intra_cost_4x4_satd4/miravon");
BENCHMARK_CAPTURE(separate4, 4x4_satd4, true, 4)->Name("intra_cost_4x4_satd4/separate");
BENCHMARK_CAPTURE(fused4_nine, 4x4_sad9, false)->Name("intra_cost_4x4_sad9/miravon");
BENCHMARK_CAPTURE(separate4, 4x4_sad9, false, 9)->Name("intra_cost_4x4_sad9/separate");
BENCHMARK_CAPTURE(fused4_nine, 4x4_satd9, true)->Name("intra_cost_4x4_satd9/miravon");
BENCHMARK_CAPTURE(separate4, 4x4_satd9, true, 9)->Name("intra_cost_4x4_satd9/separate");
BENCHMARK_CAPTURE(fused8_three, 8x8_sad3, false)->Name("intra_cost_8x8_sad3/miravon");
BENCHMARK_CAPTURE(separate8, 8x8_sad3, false, 3)->Name("intra_cost_8x8_sad3/separate");
BENCHMARK_CAPTURE(fused8_three, 8x8_sa8d3, true)->Name("intra_cost_8x8_sa8d3/miravon");
BENCHMARK_CAPTURE(separate8, 8x8_sa8d3, true, 3)->Name("intra_cost_8x8_sa8d3/separate");
BENCHMARK_CAPTURE(fused8_nine, 8x8_sad9, false)->Name("intra_cost_8x8_sad9/miravon");
BENCHMARK_CAPTURE(separate8, 8x8_sad9, false, 9)->Name("intra_cost_8x8_sad9/separate");
BENCHMARK_CAPTURE(fused8_nine, 8x8_sa8d9, true)->Name("intra_cost_8x8_sa8d9/miravon");
BENCHMARK_CAPTURE(separate8, 8x8_sa8d9, true, 9)->Name("intra_cost_8x8_sa8d9/separate");
#undef KRV_COST_CASE

// A goal of 2.0 asks the fused kernel for at most half the separate time, 5 us against 10 us. The
// array is there so that the calls run during static initialisation.
const bool kGoals[] = {
    bench_goal("intra_cost_16x16_sad", 2.0),  bench_goal("intra_cost_16x16_satd", 2.0),
    bench_goal("intra_cost_chroma_sad", 2.0), bench_goal("intra_cost_chroma_satd", 2.0),
    bench_goal("intra_cost_4x4_sad4", 2.0),   bench_goal("intra_cost_4x4_satd4", 2.0),
    bench_goal("intra_cost_4x4_sad9", 2.0),   bench_goal("intra_cost_4x4_satd9", 2.0),
    bench_goal("intra_cost_8x8_sad3", 2.0),   bench_goal("intra_cost_8x8_sa8d3", 2.0),
    bench_goal("intra_cost_8x8_sad9", 2.0),   bench_goal("intra_cost_8x8_sa8d9", 2.0),
};

}  // namespace
