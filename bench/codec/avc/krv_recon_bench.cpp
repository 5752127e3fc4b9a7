// Reconstruction kernels: each vector form beside its entry's plain kernel on the same
// blocks, one level per case ("Idct8x8Add_avx2/miravon" against ".../plain"). Goals: the
// four-block 4x4 and the 8x8 transform at most 0.3 of the plain time in AVX2 and 0.5 in
// SSE2; the dequantisers at most 0.5. No library exposes these kernels alone.
//
// The owner: one typical inter macroblock (luma pattern 15 with empty, single-level and
// dense 4x4 blocks, both chroma planes with AC) through krvCReconstruction with the best
// level against the same object on plain kernels ("recon_inter_mb"); goal 0.35.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "codec/avc/krv_recon_kernels.h"
#include "codec/avc/krv_reconstruction.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

namespace {

using namespace ns_avc;

constexpr int kBlocks = 16;  // distinct inputs cycled through, as a macroblock's blocks are

// Inputs for the single-kernel runs. A coefficient slot holds 64 values, enough for one 8x8 block
// or four 4x4 blocks, and pred and dst are 16 rows at a stride of 64, enough for the 16x16 copy.
// The 32-byte alignment is the width of an AVX2 register.
struct recon_inputs {
    alignas(32) int16_t coef[kBlocks][64];
    alignas(32) int16_t work[64];
    alignas(32) uint16_t scales[64];
    alignas(32) int16_t signs[16], shifts[16], bias[16];
    alignas(32) uint8_t pred[16 * 64];
    alignas(32) uint8_t dst[16 * 64];
    recon_inputs() {
        // The fixed seed gives the same blocks in each process. Coefficients fall in -400..400,
        // since rng() % 801 is 0..800 before the subtraction.
        std::mt19937 rng(210);
        for (auto& block : coef)
            for (int16_t& c : block)
                c = static_cast<int16_t>(static_cast<int>(rng() % 801) - 400);
        for (int i = 0; i < 64; ++i)
            scales[i] = static_cast<uint16_t>(10 + rng() % 60);
        for (int k = 0; k < 16; ++k) {
            // Even positions get 0 and odd ones -1, which is a mask with all bits set.
            signs[k] = static_cast<int16_t>(-(k & 1));
            shifts[k] = static_cast<int16_t>(k % 3);
            bias[k] = static_cast<int16_t>(k - 8);
        }
        for (uint8_t& p : pred)
            p = static_cast<uint8_t>(rng());
    }
};

// One mutable set, built at the first call and shared by the runners, so the buffers keep what
// earlier kernels wrote to them.
recon_inputs& inputs() {
    static recon_inputs in;
    return in;
}

void idct(benchmark::State& state, krv_idct_add_fn fn) {
    recon_inputs& in = inputs();
    int i = 0;
    for (auto _ : state) {
        // Prediction and destination are separate buffers, so the result of one call does not
        // become the prediction of the next.
        fn(in.dst, 64, in.pred, 64, in.coef[i]);
        i = (i + 1) % kBlocks;
        benchmark::ClobberMemory();
    }
}

void dequant(benchmark::State& state, krv_dequant_fn fn) {
    recon_inputs& in = inputs();
    int i = 0;
    // In place on the blocks themselves: the values drift from run to run, the work does not.
    for (auto _ : state) {
        fn(in.coef[i], in.scales);
        i = (i + 1) % kBlocks;
        benchmark::ClobberMemory();
    }
}

void dc(benchmark::State& state, krv_dc_fn fn) {
    recon_inputs& in = inputs();
    int i = 0;
    for (auto _ : state) {
        // The work buffer is kept apart from the coefficient slots, which are cycled through as in
        // the other runners.
        fn(in.work, in.coef[i], 40);
        i = (i + 1) % kBlocks;
        benchmark::ClobberMemory();
    }
}

void signed_level(benchmark::State& state, krv_signed_level_fn fn) {
    recon_inputs& in = inputs();
    int e = 1;
    for (auto _ : state) {
        fn(in.work, kKrvReconSignMasks.values + 16 * e, 37);
        // Cycles through mask rows 1 to 15 and back to 1 (15 % 15 + 1), so row 0 is never used;
        // each row is 16 values long.
        e = e % 15 + 1;
        benchmark::ClobberMemory();
    }
}

void add_dc(benchmark::State& state, krv_add_dc_fn fn) {
    recon_inputs& in = inputs();
    int16_t v = -40;
    for (auto _ : state) {
        fn(in.dst, 64, in.pred, 64, v);
        // Sweeps -40 to 40 and starts again, 81 different values, so the kernel sees both signs
        // and zero.
        v = static_cast<int16_t>(v == 40 ? -40 : v + 1);
        benchmark::ClobberMemory();
    }
}

void add_one_coef(benchmark::State& state, krv_add_one_coef_fn fn) {
    recon_inputs& in = inputs();
    int16_t v = -2000;
    for (auto _ : state) {
        // Signs and shifts stay fixed while the value sweeps -2000 to 2000, so only the
        // coefficient changes between calls.
        fn(in.dst, 64, in.pred, 64, in.signs, in.shifts, v);
        v = static_cast<int16_t>(v == 2000 ? -2000 : v + 1);
        benchmark::ClobberMemory();
    }
}

void copy(benchmark::State& state, krv_recon_copy_fn fn) {
    recon_inputs& in = inputs();
    for (auto _ : state) {
        fn(in.dst, 64, in.pred, 64);
        benchmark::ClobberMemory();
    }
}

// Levels of a P macroblock at QP 28: per 4x4 block none, one, or a handful; the objects
// scale them in place, so every run starts from this copy.
struct inter_mb {
    // The two _levels arrays are the master copy and are not written after construction; luma and
    // chroma are the working copies that the coefficient blocks point to. Chroma slots form two
    // groups of five, 0 to 4 and 5 to 9.
    alignas(32) int16_t luma_levels[17 * 16] = {};
    alignas(32) int16_t chroma_levels[10 * 16] = {};
    alignas(32) int16_t luma[17 * 16];
    alignas(32) int16_t chroma[10 * 16];
    uint8_t luma_count[17] = {}, chroma_count[10] = {};
    uint8_t luma_last[17] = {}, chroma_last[10] = {};
    alignas(32) uint8_t picture[16 * 64];
    inter_mb() {
        std::mt19937 rng(113);
        // Makes n - first draws at random positions in first..15, with values in -4..4. A draw of
        // zero is not counted, and last takes the position of the first nonzero draw only, because
        // the increment is tested against the old count. With a single draw, that is the block's
        // one nonzero position.
        const auto fill = [&](int16_t* block, uint8_t* count, uint8_t* last, int n, int first) {
            for (int i = first; i < n; ++i) {
                const int at = static_cast<int>(rng() % (16 - first)) + first;
                block[at] = static_cast<int16_t>(static_cast<int>(rng() % 9) - 4);
                if (block[at] && (*count)++ == 0) *last = static_cast<uint8_t>(at);
            }
        };
        // Draws per luma block: six blocks stay empty, five get one draw and five get two to
        // eight, so that the different block densities all occur. Slot 16 receives no levels.
        const int kLevels[16] = {0, 1, 6, 0, 1, 0, 3, 1, 8, 0, 1, 2, 0, 1, 5, 0};
        for (int k = 0; k < 16; ++k)
            fill(luma_levels + 16 * k, &luma_count[k], &luma_last[k], kLevels[k], 0);
        // Position 0 is left out of these blocks, and n counts from it: k = 2 gives n = 3, hence
        // two draws at positions 1 to 15, while k = 0 gives n = 1 and no draw.
        for (int k : {0, 1, 2, 3, 5, 6, 7, 8})
            fill(chroma_levels + 16 * k, &chroma_count[k], &chroma_last[k], k % 3 + 1, 1);
        // The last slot of each chroma group gets fixed levels at positions 0 and 2 instead of
        // random ones.
        for (int k : {4, 9}) {
            chroma_levels[16 * k] = 3;
            chroma_levels[16 * k + 2] = -1;
            chroma_count[k] = 2;
        }
        for (uint8_t& p : picture)
            p = static_cast<uint8_t>(rng());
    }
};

void recon_inter_mb(benchmark::State& state, uint32_t flags) {
    static inter_mb mb;
    krvCoeffBlock luma[17], chroma[10];
    // The descriptors point into the working copies, not the master levels. Both arrays are
    // declared before the reconstruction object, so they are destroyed after it.
    for (int k = 0; k < 17; ++k)
        luma[k] = {mb.luma + 16 * k, mb.luma_last[k], mb.luma_count[k]};
    for (int k = 0; k < 10; ++k)
        chroma[k] = {mb.chroma + 16 * k, mb.chroma_last[k], mb.chroma_count[k]};
    std::unique_ptr<krvCReconstruction> r(krvCreateReconstruction(0, 0, flags, 0, luma, chroma));
    for (auto _ : state) {
        // Without this restore, later iterations would work on already scaled levels. The copy,
        // 544 bytes of luma and 320 of chroma, is timed in both variants alike.
        std::memcpy(mb.luma, mb.luma_levels, sizeof mb.luma);
        std::memcpy(mb.chroma, mb.chroma_levels, sizeof mb.chroma);
        // Source and destination are the same samples, so the picture changes from one iteration
        // to the next. Luma uses columns 0 to 15 of the 64-byte rows; the chroma planes start at
        // columns 16 and 24, so the three do not overlap.
        r->ReconstructInterLuma(mb.picture, 64, mb.picture, 64, 28, 15, 0);
        r->ReconstructChroma(mb.picture + 16, 64, mb.picture + 16, 64, 0, 29, 2, 1);
        r->ReconstructChroma(mb.picture + 24, 64, mb.picture + 24, 64, 5, 29, 2, 1);
        benchmark::ClobberMemory();
    }
}

// Registers the two sides under one key, told apart by the suffix. A goal of 0 means the pair is
// timed without a target; otherwise the time ratio is inverted, so 0.5 becomes a factor of 2.
template <class Fn>
void pair(const std::string& key, void (*run)(benchmark::State&, Fn), Fn member, Fn plain, double goal) {
    benchmark::RegisterBenchmark((key + "/miravon").c_str(), run, member);
    benchmark::RegisterBenchmark((key + "/plain").c_str(), run, plain);
    if (goal > 0) bench_goal(key.c_str(), 1.0 / goal);
}

// Runs during static initialisation, so the benchmarks are registered before main starts. The
// plain tables are filled first because they are the baseline for each level, and the matrix table
// takes the ordinary one as input.
const bool kRegistered = [] {
    krvReconKernels plain{};
    krvFillReconKernels(0, &plain);
    krvReconQmKernels qm_plain{};
    krvFillReconQmKernels(0, plain, &qm_plain);
    const struct {
        const char* name;
        uint32_t bit;
        double transform_goal;
    } levels[] = {{"sse2", ns_util::krv_cpu::sse2, 0.5}, {"avx2", ns_util::krv_cpu::avx2, 0.3}};
    for (const auto& level : levels) {
        if ((ns_util::g_krvCpuFlags & level.bit) != level.bit) continue;
        krvReconKernels t{};
        // Only this level's bit is passed, not all the host's flags, so the sse2 case is not given
        // AVX2 on a processor that has both.
        krvFillReconKernels(level.bit, &t);
        krvReconQmKernels q{};
        krvFillReconQmKernels(level.bit, t, &q);
        const std::string at = std::string("_") + level.name;
        // Only the entries this level replaces: the others would measure the plain kernel twice.
        auto add = [&](const char* entry, auto run, auto member, auto base, double goal) {
            if (member != base) pair(entry + at, run, member, base, goal);
        };
        // The generic lambda lets one call shape serve the different kernel signatures; the runner
        // must match the entry's function type.
        add("Idct4x4Add", idct, t.Idct4x4Add, plain.Idct4x4Add, 0);
        add("Idct4x4x4Add", idct, t.Idct4x4x4Add, plain.Idct4x4x4Add, level.transform_goal);
        add("Idct8x8Add", idct, t.Idct8x8Add, plain.Idct8x8Add, level.transform_goal);
        add("Dequant4x4", dequant, t.Dequant4x4, plain.Dequant4x4, 0.5);
        add("Dequant4x4x4", dequant, t.Dequant4x4x4, plain.Dequant4x4x4, 0.5);
        add("Dequant8x8R2", dequant, t.Dequant8x8R2, plain.Dequant8x8R2, 0.5);
        add("QmDequant4x4R4", dequant, q.QmDequant4x4R4, qm_plain.QmDequant4x4R4, 0.5);
        add("QmDequant4x4x4Shl4", dequant, q.QmDequant4x4x4Shl4, qm_plain.QmDequant4x4x4Shl4, 0.5);
        add("QmDequant8x8R6", dequant, q.QmDequant8x8R6, qm_plain.QmDequant8x8R6, 0.5);
        add("LumaDcR2", dc, t.LumaDcR2, plain.LumaDcR2, 0);
        add("QmLumaDcR6", dc, q.QmLumaDcR6, qm_plain.QmLumaDcR6, 0);
        add("AddSignedLevel4x4", signed_level, t.AddSignedLevel4x4, plain.AddSignedLevel4x4, 0);
        add("AddDc4x4", add_dc, t.AddDc4x4, plain.AddDc4x4, 0);
        add("AddOneCoef4x4", add_one_coef, t.AddOneCoef4x4, plain.AddOneCoef4x4, 0);
        add("Copy16x16", copy, t.Copy16x16, plain.Copy16x16, 0);
    }
    // With no flags set, both runs would use the plain kernels, so the comparison is left out.
    if (ns_util::g_krvCpuFlags) {
        benchmark::RegisterBenchmark("recon_inter_mb/miravon", recon_inter_mb, ns_util::g_krvCpuFlags);
        benchmark::RegisterBenchmark("recon_inter_mb/plain", recon_inter_mb, 0u);
        bench_goal("recon_inter_mb", 1.0 / 0.35);
    }
    return true;
}();

}  // namespace
