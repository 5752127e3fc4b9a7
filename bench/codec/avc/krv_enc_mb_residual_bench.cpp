// One macroblock's luma residual step over the macroblocks of a 720p picture: inter luma
// with 4x4 transforms, with the 8x8 transform, and the transform-free screen luma, through
// an owner at the processor's best level ("miravon") beside one at the SSE2 level ("sse2")
// and one with the plain kernels ("portable"). No library codes a transform-free residual or
// exposes an encoder's macroblock residual step, so the plain owner is the reference.
// Goal: the best level at ≤ 0.5 of plain.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "codec/avc/krv_enc_trans_quant.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

namespace {

using namespace ns_avc;

constexpr int kMbs = 80 * 45;
constexpr int kQp = 28;

// Each macroblock's 16x16 source copy and a prediction off by a little noise, as motion
// search leaves it.
struct picture {
    std::vector<uint8_t> src = std::vector<uint8_t>(kMbs * 256), pred = std::vector<uint8_t>(kMbs * 256);
    picture() {
        std::mt19937 rng(720);
        for (int i = 0; i < kMbs * 256; ++i) {
            src[i] = static_cast<uint8_t>(64 + (i / 256 % 80) + int(rng() % 24));
            const int p = src[i] + int(rng() % 9) - 4;
            pred[i] = static_cast<uint8_t>(p < 0 ? 0 : p > 255 ? 255 : p);
        }
    }
};

const picture& pic() {
    static const picture p;
    return p;
}

// The macroblock encoder's workspace around one owner.
struct workspace {
    alignas(32) int16_t luma_coef[17 * 16] = {};
    alignas(32) int16_t chroma_coef[2][5 * 16] = {};
    alignas(32) int16_t scanned[27][16] = {};
    alignas(32) int16_t levels[27][16] = {};
    alignas(16) uint8_t runs[27][16] = {};
    krvCoeffBlock luma[17] = {}, chroma[10] = {};
    krvEncCodedBlock luma_coded[17] = {}, chroma_coded[10] = {};
    uint8_t map[24] = {};
    uint8_t* map_ptr = map;
    uint16_t matrix_block[1] = {};
    std::unique_ptr<krvCEncTransQuant> owner;

    workspace(int kind, uint32_t flags) {
        for (int k = 0; k < 17; ++k) {
            luma[k].coefficients = luma_coef + 16 * k;
            luma_coded[k] = {scanned[k], levels[k], runs[k], 0, 0};
        }
        for (int k = 0; k < 10; ++k) {
            chroma[k].coefficients = chroma_coef[k / 5] + 16 * (k % 5);
            chroma_coded[k] = {scanned[17 + k], levels[17 + k], runs[17 + k], 0, 0};
        }
        owner.reset(krvCreateEncTransQuant(kind, 0, flags, luma, chroma, luma_coded, chroma_coded, &map_ptr));
        const krvMatrixTableSettings settings{matrix_block, 1};
        owner->SetMatrixTables(&settings);
        owner->SelectQuantTables(1);
        owner->SetEntropyMode(1);
    }
};

enum class path { inter4x4, inter8x8, screen };

uint32_t level_flags(int level) {
    return level < 0 ? ns_util::g_krvCpuFlags : level == 0 ? 0 : ns_util::g_krvCpuFlags & ns_util::krv_cpu::sse2;
}

// level: −1 the best the processor has, 0 plain, 1 SSE2.
void luma_step(benchmark::State& state, path p, int level) {
    workspace w(p == path::screen ? 1 : 0, level_flags(level));
    const picture& pc = pic();
    const int32_t strides[4] = {16, 16, 16, 16};
    for (auto _ : state) {
        int coded = 0;
        for (int mb = 0; mb < kMbs; ++mb) {
            const uint8_t* src = pc.src.data() + 256 * mb;
            const uint8_t* pred = pc.pred.data() + 256 * mb;
            const uint8_t* preds[4] = {pred, pred + 8, pred + 128, pred + 136};
            uint8_t cbp = 0;
            if (p == path::screen)
                w.owner->ScEncodeLuma(&cbp, src, 16, preds, strides, kQp);
            else
                w.owner->TransQuantLumaInter(&cbp, src, preds, strides, kQp, p == path::inter8x8, 1);
            coded += cbp;
        }
        benchmark::DoNotOptimize(coded);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMbs);
}

const bool kGoal4x4 = bench_goal("enc_luma_inter4x4", 1.0 / 0.5, "portable");
const bool kGoal8x8 = bench_goal("enc_luma_inter8x8", 1.0 / 0.5, "portable");
const bool kGoalScreen = bench_goal("enc_luma_screen", 1.0 / 0.5, "portable");

}  // namespace

BENCHMARK_CAPTURE(luma_step, i4best, path::inter4x4, -1)->Name("enc_luma_inter4x4/miravon");
BENCHMARK_CAPTURE(luma_step, i4sse2, path::inter4x4, 1)->Name("enc_luma_inter4x4/sse2");
BENCHMARK_CAPTURE(luma_step, i4plain, path::inter4x4, 0)->Name("enc_luma_inter4x4/portable");
BENCHMARK_CAPTURE(luma_step, i8best, path::inter8x8, -1)->Name("enc_luma_inter8x8/miravon");
BENCHMARK_CAPTURE(luma_step, i8sse2, path::inter8x8, 1)->Name("enc_luma_inter8x8/sse2");
BENCHMARK_CAPTURE(luma_step, i8plain, path::inter8x8, 0)->Name("enc_luma_inter8x8/portable");
BENCHMARK_CAPTURE(luma_step, scbest, path::screen, -1)->Name("enc_luma_screen/miravon");
BENCHMARK_CAPTURE(luma_step, scsse2, path::screen, 1)->Name("enc_luma_screen/sse2");
BENCHMARK_CAPTURE(luma_step, scplain, path::screen, 0)->Name("enc_luma_screen/portable");
