// The encoder's transforms and quantisers at the processor's best level ("miravon") beside
// the plain kernels ("portable") on the same blocks and tables: the 8x8 and four-block
// residual transforms over the 8x8 areas of a 128x16 strip, the 8x8 quantiser and the
// four-block 4x4 quantiser over 256 blocks of transform-sized values at QP 28. No library
// exports an encoder's transforms or quantisers, so the plain kernel is the reference.
// Goals: 8x8 transform and four-block quantiser ≤ 0.3 of plain, the others ≤ 0.5.
//
// The owner: one Intra 16x16 macroblock (luma and both chroma planes: residual transforms,
// the DC Hadamards with their quantisers, the AC quantisers and the zig-zag scans) through
// the kernel table of a krvCEncTransQuant at the best level and at plain ("enc_intra_mb");
// goal 0.35.
#include <benchmark/benchmark.h>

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

struct blocks {
    int16_t* source = ns_util::krv_aligned_array<int16_t>(kBlocks * 64, 0);
    int16_t* work = ns_util::krv_aligned_array<int16_t>(kBlocks * 64, 0);
    blocks() {
        std::mt19937 rng(28);
        std::normal_distribution<double> spread(0.0, 120.0);
        for (int i = 0; i < kBlocks * 64; ++i)
            source[i] = static_cast<int16_t>(spread(rng) / (1 + i % 64 / 8));
    }
    ~blocks() {
        ns_util::krv_aligned_free(source);
        ns_util::krv_aligned_free(work);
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

void transform(benchmark::State& state, bool best, bool eight) {
    const auto k = table(best);
    static const strip s;
    alignas(32) int16_t out[64];
    for (auto _ : state) {
        for (int y = 0; y < 16; y += 8)
            for (int x = 0; x < 128; x += 8) {
                (eight ? k.SubDct8x8 : k.SubDct4x4Quad)(out, s.src + y * 128 + x, 128, s.pred + y * 128 + x, 128);
                benchmark::DoNotOptimize(out);
            }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 32);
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

const bool kGoalMb = bench_goal("enc_intra_mb", 1.0 / 0.35);
const bool kGoalT8x8 = bench_goal("enc_sub_dct8x8", 1.0 / 0.3);
const bool kGoalTQuad = bench_goal("enc_sub_dct4x4_quad", 1.0 / 0.5);
const bool kGoal8x8 = bench_goal("enc_quant8x8", 1.0 / 0.5);
const bool kGoalQuad = bench_goal("enc_quant4x4_quad", 1.0 / 0.3);

}  // namespace

BENCHMARK_CAPTURE(intra_mb, best, true)->Name("enc_intra_mb/miravon");
BENCHMARK_CAPTURE(intra_mb, plain, false)->Name("enc_intra_mb/portable");
BENCHMARK_CAPTURE(transform, best8, true, true)->Name("enc_sub_dct8x8/miravon");
BENCHMARK_CAPTURE(transform, plain8, false, true)->Name("enc_sub_dct8x8/portable");
BENCHMARK_CAPTURE(transform, best4, true, false)->Name("enc_sub_dct4x4_quad/miravon");
BENCHMARK_CAPTURE(transform, plain4, false, false)->Name("enc_sub_dct4x4_quad/portable");
BENCHMARK_CAPTURE(quant8x8, best, true)->Name("enc_quant8x8/miravon");
BENCHMARK_CAPTURE(quant8x8, plain, false)->Name("enc_quant8x8/portable");
BENCHMARK_CAPTURE(quant4x4_quad, best, true)->Name("enc_quant4x4_quad/miravon");
BENCHMARK_CAPTURE(quant4x4_quad, plain, false)->Name("enc_quant4x4_quad/portable");
