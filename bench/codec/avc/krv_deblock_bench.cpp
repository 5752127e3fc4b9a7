// The loop filter's whole-picture pass over a 1920x1088 P picture of mixed macroblocks
// (skips, partitions, some intra, coefficients here and there), strengths computed
// beforehand: the SSE2 kernels beside the portable ones (goal: at most 0.35 of their time).
// No library exposes its loop filter alone.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/krv_deblock.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

namespace {

using namespace ns_avc;

// Both registered rows run this body and differ only in the flags given to Create. The fixed seed
// gives them the same picture, and all set-up, strengths included, stays outside the timed loop.
void deblock_1080p_picture(benchmark::State& state, uint32_t flags) {
    constexpr int kW = 120, kH = 68, kN = kW * kH;
    std::mt19937 rng(9);
    std::vector<uint8_t> y(256 * kN), u(64 * kN), v(64 * kN);
    for (auto& b : y)
        b = static_cast<uint8_t>(100 + rng() % 24);
    for (auto& b : u)
        b = static_cast<uint8_t>(120 + rng() % 8);
    for (auto& b : v)
        b = static_cast<uint8_t>(130 + rng() % 8);
    std::vector<int32_t> slice(kN, 1);
    std::vector<uint8_t> type(kN), qp(kN, 28), cqp(kN, 28);
    std::vector<std::array<uint32_t, 16>> mv(kN);
    std::vector<std::array<int8_t, 4>> ref(kN);
    std::vector<std::array<uint8_t, 24>> tc(kN);
    // Drawn uniformly, so type 5 falls on about three macroblocks in ten; the loop below gives
    // that type no coefficients.
    static constexpr uint8_t kTypes[] = {5, 5, 5, 0, 0, 1, 2, 3, 9, 8};
    for (int a = 0; a < kN; ++a) {
        type[a] = kTypes[rng() % std::size(kTypes)];
        // Each component lies in -4..4. The cast to int comes before the subtraction, so the
        // unsigned remainder cannot wrap.
        for (auto& m : mv[a])
            m = krvPackMv(static_cast<int>(rng() % 9) - 4, static_cast<int>(rng() % 9) - 4);
        ref[a].fill(krvIsIntraMb(type[a]) ? -1 : 0);
        for (auto& c : tc[a])
            c = type[a] != 5 && rng() % 4 == 0 ? 1 : 0;
    }
    krvMbInfoArrays arrays{};
    arrays.slice_num = slice.data();
    arrays.mb_type = type.data();
    arrays.qp = qp.data();
    arrays.qp_chroma = cqp.data();
    // Each std::array element is one row of the pointer-to-array type, so the vectors must not be
    // resized while arrays points into them.
    arrays.mv = reinterpret_cast<uint32_t(*)[16]>(mv.data());
    arrays.ref = arrays.ref_pic = reinterpret_cast<int8_t(*)[4]>(ref.data());
    arrays.total_coeff = reinterpret_cast<uint8_t(*)[24]>(tc.data());

    std::unique_ptr<krvCDeblock> d(krvCDeblock::Create(0, flags, nullptr));
    d->Alloc(kN);
    d->SetGeometry(16 * kW, 8 * kW, kW);
    d->FillMbFlags(0, 12, 12, 0, kN);
    krvMbInfoCursor mb{};
    // Raster order: address 121 is column 1, row 1.
    for (int a = 0; a < kN; ++a) {
        mb.SetPosition(arrays, a);
        d->ComputeMbStrength(mb, a, 0, a % kW, a / kW);
    }
    // The filter writes in place. Without restoring these copies, untimed, later rounds would
    // filter an already smoothed picture.
    const std::vector<uint8_t> y0 = y, u0 = u, v0 = v;
    for (auto _ : state) {
        state.PauseTiming();
        y = y0;
        u = u0;
        v = v0;
        state.ResumeTiming();
        d->FilterMbRows(y.data(), u.data(), v.data(), qp.data(), cqp.data(), type.data(), kH);
        benchmark::ClobberMemory();
    }
}
const bool kRegistered = [] {
    if (!(ns_util::g_krvCpuFlags & ns_util::krv_cpu::sse2)) return false;
    benchmark::RegisterBenchmark("deblock_1080p_picture_sse2/miravon", deblock_1080p_picture, ns_util::krv_cpu::sse2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("deblock_1080p_picture_sse2/plain", deblock_1080p_picture, 0u)
        ->Unit(benchmark::kMillisecond);
    // At most 0.35 of the plain time is a speed-up of at least 1 / 0.35, about 2.86.
    return bench_goal("deblock_1080p_picture_sse2", 1.0 / 0.35);
}();

}  // namespace
