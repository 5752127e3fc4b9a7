// The encoder's transforms and quantisers at the processor's best level ("miravon") beside
// the plain kernels ("portable") on the same blocks and tables: the 8x8 and four-block
// residual transforms over the 8x8 areas of a 128x16 strip (the 4x4 one over its 4x4 areas),
// the 8x8 quantiser and the four-block 4x4 quantiser over 256 blocks of transform-sized
// values at QP 28; the 8x8 zig-zag and the CAVLC level/run lists of 4x4 and 8x8 blocks over
// those blocks once quantised. No library exports an encoder's transforms, quantisers or
// scans, so the plain kernel is the reference. Goals: 8x8 transform and four-block quantiser
// ≤ 0.3 of plain, the others ≤ 0.5.
//
// The owner: one Intra 16x16 macroblock (luma and both chroma planes: residual transforms,
// the DC Hadamards with their quantisers, the AC quantisers and the zig-zag scans) through
// the kernel table of a krvCEncTransQuant at the best level and at plain ("enc_intra_mb");
// goal 0.35.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/krv_enc_trans_quant.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "support/bench_goal.h"

namespace {

using namespace ns_avc;
namespace qt = krv_quant_tables;

constexpr int kBlocks = 256;
constexpr int kQp = 28;

// Room for the bench's blocks, 32-byte aligned as the AVX2 members need.
struct block_array {
    int16_t* const p = ns_util::krv_aligned_array<int16_t>(kBlocks * 64, 0);
    ~block_array() { ns_util::krv_aligned_free(p); }
    operator int16_t*() const { return p; }
};

struct blocks {
    block_array source, work;
    blocks() {
        std::mt19937 rng(28);
        std::normal_distribution<double> spread(0.0, 120.0);
        for (int i = 0; i < kBlocks * 64; ++i)
            source[i] = static_cast<int16_t>(spread(rng) / (1 + i % 64 / 8));
    }
};

const blocks& data() {
    static const blocks b;
    return b;
}

krvEncTransQuantKernels table(bool best) {
    krvEncTransQuantKernels k;
    krvFillEncTransQuantKernels(&k, best ? ns_util::g_krvCpuFlags : 0);
    return k;
}

void quant8x8(benchmark::State& state, bool best) {
    const auto k = table(best);
    const blocks& b = data();
    for (auto _ : state) {
        std::memcpy(b.work, b.source, kBlocks * 128);
        int any = 0;
        for (int i = 0; i < kBlocks; ++i)
            any += k.Quant8x8(b.work + 64 * i, qt::kMf8[kQp].data(), qt::kBias8Inter[kQp].data());
        benchmark::DoNotOptimize(any);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlocks);
}

void quant4x4_quad(benchmark::State& state, bool best) {
    const auto k = table(best);
    const blocks& b = data();
    int32_t flags[4];
    for (auto _ : state) {
        std::memcpy(b.work, b.source, kBlocks * 128);
        int any = 0;
        for (int i = 0; i < kBlocks; ++i)
            any += k.Quant4x4Quad(b.work + 64 * i, flags, qt::kMf4[kQp].data(), qt::kBias4Inter[kQp].data());
        benchmark::DoNotOptimize(any);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlocks);
}

struct strip {
    uint8_t src[16 * 128], pred[16 * 128];
    strip() {
        std::mt19937 rng(8);
        for (int i = 0; i < 16 * 128; ++i) {
            src[i] = static_cast<uint8_t>(rng());
            pred[i] = static_cast<uint8_t>(src[i] + int(rng() % 31) - 15);
        }
    }
};

enum class transform_kind { sub4x4, quad, sub8x8 };

void transform(benchmark::State& state, bool best, transform_kind kind) {
    const auto k = table(best);
    static const strip s;
    const krv_sub_dct_fn fn = kind == transform_kind::sub4x4 ? k.SubDct4x4
                              : kind == transform_kind::quad ? k.SubDct4x4Quad
                                                             : k.SubDct8x8;
    const int step = kind == transform_kind::sub4x4 ? 4 : 8;
    alignas(32) int16_t out[64];
    for (auto _ : state) {
        for (int y = 0; y < 16; y += step)
            for (int x = 0; x < 128; x += step) {
                fn(out, s.src + y * 128 + x, 128, s.pred + y * 128 + x, 128);
                benchmark::DoNotOptimize(out);
            }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (16 / step) * (128 / step));
}

// A 16x16 luma area and two 8x8 chroma areas of source and prediction.
struct macroblock {
    uint8_t src[32 * 16], pred[32 * 16];
    macroblock() {
        std::mt19937 rng(16);
        for (int i = 0; i < 32 * 16; ++i) {
            src[i] = static_cast<uint8_t>(rng());
            pred[i] = static_cast<uint8_t>(src[i] + int(rng() % 41) - 20);
        }
    }
};

void intra_mb(benchmark::State& state, bool best) {
    static const macroblock mb;
    std::unique_ptr<krvCEncTransQuant> owner(
        krvCreateEncTransQuant(0, 0, best ? ns_util::g_krvCpuFlags : 0, nullptr, nullptr, nullptr, nullptr, nullptr));
    const krvEncTransQuantKernels& k = owner->kernels_;
    const krvQuantRow luma = owner->quant4x4_intra_[kQp], chroma = owner->quant4x4_intra_[kQp - 2];
    alignas(32) int16_t coef[24 * 16], dc[3][16], scanned[24 * 16 + 32];
    int32_t flags[4];
    const auto plane = [&](const uint8_t* src, const uint8_t* pred, int16_t* c, int16_t* d, int quadrants,
                           const krvQuantRow& row, krv_quant_dc_fn quant_dc, int16_t* out) {
        for (int q = 0; q < quadrants; ++q) {
            const int at = (q >> 1) * 8 * 32 + (q & 1) * 8;
            k.SubDct4x4Quad(c + 64 * q, src + at, 32, pred + at, 32);
        }
        for (int b = 0; b < 4 * quadrants; ++b)
            d[b] = c[16 * b];
        int any = quant_dc(d, row.mf[0], row.bias[0]);
        for (int q = 0; q < quadrants; ++q)
            any |= k.Quant4x4Quad(c + 64 * q, flags, row.mf, row.bias);
        for (int b = 0; b < 4 * quadrants; ++b)
            k.Scan4x4(out + 16 * b, c + 16 * b, qt::kScan4x4.data());
        return any;
    };
    for (auto _ : state) {
        int any = plane(mb.src, mb.pred, coef, dc[0], 4, luma, k.QuantLumaDc, scanned);
        any |= plane(mb.src + 16, mb.pred + 16, coef + 256, dc[1], 1, chroma, k.QuantChromaDc, scanned + 256);
        any |= plane(mb.src + 24, mb.pred + 24, coef + 320, dc[2], 1, chroma, k.QuantChromaDc, scanned + 320);
        benchmark::DoNotOptimize(any);
        benchmark::DoNotOptimize(scanned);
    }
}

// The bench blocks quantised at QP 28 and scanned: what the scans and list builders see.
struct levels {
    block_array block;    // stored order
    block_array scanned;  // zig-zag order
    levels() {
        const auto k = table(false);
        std::memcpy(block, data().source, kBlocks * 128);
        for (int i = 0; i < kBlocks; ++i) {
            k.Quant8x8(block + 64 * i, qt::kMf8[kQp].data(), qt::kBias8Inter[kQp].data());
            k.Scan8x8(scanned + 64 * i, block + 64 * i, qt::kScan8x8.data());
            if (std::all_of(scanned + 64 * i, scanned + 64 * i + 64, [](int16_t v) { return v == 0; }))
                scanned[64 * i + 3] = 1;  // the list builders take blocks with a level
            if (std::all_of(scanned + 64 * i, scanned + 64 * i + 16, [](int16_t v) { return v == 0; }))
                scanned[64 * i] = -1;
        }
    }
};

const levels& quantised() {
    static const levels l;
    return l;
}

void scan8x8(benchmark::State& state, bool best) {
    const auto k = table(best);
    const levels& l = quantised();
    alignas(32) int16_t out[64];
    for (auto _ : state)
        for (int i = 0; i < kBlocks; ++i) {
            k.Scan8x8(out, l.block + 64 * i, qt::kScan8x8.data());
            benchmark::DoNotOptimize(out);
        }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlocks);
}

void run_level(benchmark::State& state, bool best, bool eight) {
    const auto k = table(best);
    const levels& l = quantised();
    alignas(32) int16_t level_list[64];
    alignas(32) uint8_t runs[64];
    int32_t last;
    for (auto _ : state)
        for (int i = 0; i < kBlocks; ++i) {
            const int16_t* v = l.scanned + 64 * i;
            benchmark::DoNotOptimize(eight ? k.RunLevel8x8(level_list, runs, &last, v)
                                           : k.RunLevel4x4(level_list, runs, &last, v));
            benchmark::DoNotOptimize(level_list);
        }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlocks);
}

const bool kGoalMb = bench_goal("enc_intra_mb", 1.0 / 0.35);
const bool kGoalT8x8 = bench_goal("enc_sub_dct8x8", 1.0 / 0.3);
const bool kGoalTQuad = bench_goal("enc_sub_dct4x4_quad", 1.0 / 0.5);
const bool kGoal8x8 = bench_goal("enc_quant8x8", 1.0 / 0.5);
const bool kGoalQuad = bench_goal("enc_quant4x4_quad", 1.0 / 0.3);
const bool kGoalT4x4 = bench_goal("enc_sub_dct4x4", 1.0 / 0.5);
const bool kGoalScan = bench_goal("enc_scan8x8", 1.0 / 0.5);
const bool kGoalRun16 = bench_goal("enc_run_level16", 1.0 / 0.5);
const bool kGoalRun64 = bench_goal("enc_run_level64", 1.0 / 0.5);

}  // namespace

BENCHMARK_CAPTURE(intra_mb, best, true)->Name("enc_intra_mb/miravon");
BENCHMARK_CAPTURE(intra_mb, plain, false)->Name("enc_intra_mb/portable");
BENCHMARK_CAPTURE(transform, best8, true, transform_kind::sub8x8)->Name("enc_sub_dct8x8/miravon");
BENCHMARK_CAPTURE(transform, plain8, false, transform_kind::sub8x8)->Name("enc_sub_dct8x8/portable");
BENCHMARK_CAPTURE(transform, best4, true, transform_kind::quad)->Name("enc_sub_dct4x4_quad/miravon");
BENCHMARK_CAPTURE(transform, plain4, false, transform_kind::quad)->Name("enc_sub_dct4x4_quad/portable");
BENCHMARK_CAPTURE(transform, best1, true, transform_kind::sub4x4)->Name("enc_sub_dct4x4/miravon");
BENCHMARK_CAPTURE(transform, plain1, false, transform_kind::sub4x4)->Name("enc_sub_dct4x4/portable");
BENCHMARK_CAPTURE(quant8x8, best, true)->Name("enc_quant8x8/miravon");
BENCHMARK_CAPTURE(quant8x8, plain, false)->Name("enc_quant8x8/portable");
BENCHMARK_CAPTURE(quant4x4_quad, best, true)->Name("enc_quant4x4_quad/miravon");
BENCHMARK_CAPTURE(quant4x4_quad, plain, false)->Name("enc_quant4x4_quad/portable");
BENCHMARK_CAPTURE(scan8x8, best, true)->Name("enc_scan8x8/miravon");
BENCHMARK_CAPTURE(scan8x8, plain, false)->Name("enc_scan8x8/portable");
BENCHMARK_CAPTURE(run_level, best16, true, false)->Name("enc_run_level16/miravon");
BENCHMARK_CAPTURE(run_level, plain16, false, false)->Name("enc_run_level16/portable");
BENCHMARK_CAPTURE(run_level, best64, true, true)->Name("enc_run_level64/miravon");
BENCHMARK_CAPTURE(run_level, plain64, false, true)->Name("enc_run_level64/portable");
