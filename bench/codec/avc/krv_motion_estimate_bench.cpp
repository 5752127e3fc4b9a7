// One 16x16 motion search per macroblock of a 720p picture against the previous picture
// (full-sample candidates and diamond, half- and quarter-sample refinement) through the
// estimator at the processor's best level ("miravon") beside one with the plain kernels
// ("portable") and one at the SSE2 level ("sse2"), for each search method. The costs come from the encoder's
// own cost table. No library exposes an encoder's motion search step, so the plain estimator is the
// reference. Goal: the best level at ≤ 0.5 of plain.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/krv_enc_tables.h"
#include "codec/avc/krv_motion_estimate.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "support/bench_goal.h"

namespace {

using namespace ns_avc;

constexpr int kW = 1280, kH = 720, kMargin = 48, kStride = kW + 2 * kMargin;
constexpr int kQp = 28;

// Smooth content with fine noise; the current picture is the previous one moved by
// (1.75, -0.5) samples plus a little noise, as a slow pan gives.
struct pictures {
    std::vector<uint8_t> ref = std::vector<uint8_t>(size_t(kStride) * (kH + 2 * kMargin));
    std::vector<uint8_t> cur = std::vector<uint8_t>(size_t(kStride) * (kH + 2 * kMargin));
    krvEncTables tables{};
    pictures() {
        std::mt19937 rng(720);
        const auto value = [&](double x, double y) {
            return 128 + 60 * std::sin(x * 0.05) * std::cos(y * 0.07) + 30 * std::sin((x - y) * 0.11);
        };
        for (int y = 0; y < kH + 2 * kMargin; ++y)
            for (int x = 0; x < kStride; ++x) {
                const double r = value(x, y) + int(rng() % 7) - 3;
                const double c = value(x + 1.75, y - 0.5) + int(rng() % 7) - 3;
                ref[size_t(y) * kStride + x] = uint8_t(std::clamp(r, 0.0, 255.0));
                cur[size_t(y) * kStride + x] = uint8_t(std::clamp(c, 0.0, 255.0));
            }
        krvInitEncTables(&tables, 0);
    }
    const uint8_t* at(const std::vector<uint8_t>& p, int x, int y) const {
        return p.data() + size_t(kMargin + y) * kStride + kMargin + x;
    }
};

const pictures& pics() {
    static const pictures p;
    return p;
}

// level: −1 the best the processor has, 0 plain, 1 SSE2.
void search(benchmark::State& state, int method, int level) {
    const pictures& p = pics();
    const uint32_t flags = level < 0    ? ns_util::g_krvCpuFlags
                           : level == 0 ? 0
                                        : ns_util::g_krvCpuFlags & ns_util::krv_cpu::sse2;
    std::unique_ptr<krvCEncDistortion> distortion(krvCEncDistortion::Create(flags));
    uint32_t err = 0;
    std::unique_ptr<krvCInterPolate> interp(krvCInterPolate::Create(0, &err, 17, flags));
    std::unique_ptr<krvCMotionEstimate> me(
        new (std::nothrow) krvCMotionEstimate(0, &err, distortion.get(), interp.get(), flags));
    uint8_t* planes = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(kMeSearchPlaneBytes, 0, 0));
    me->SetSearchPlanes(planes);
    me->SetMethod(method, p.tables.mv_cost, p.tables.range);
    me->SetCostRow(kQp);
    alignas(32) uint8_t src[256];
    for (auto _ : state) {
        uint32_t total = 0;
        for (int my = 0; my < kH / 16; ++my)
            for (int mx = 0; mx < kW / 16; ++mx) {
                for (int r = 0; r < 16; ++r)
                    std::copy_n(p.at(p.cur, 16 * mx, 16 * my + r), 16, src + 16 * r);
                krvMeSearch s{};
                s.block_size = kMeBlock16x16;
                s.qp = kQp;
                s.src = src;
                s.src_stride = 16;
                s.ref = p.at(p.ref, 16 * mx, 16 * my);
                s.ref_stride = kStride;
                s.threshold = kMeNoThreshold;
                s.pred = {6, -2};
                s.candidates[0] = {0, 0};
                s.candidates[1] = {2, 0};
                s.candidate_count = 2;
                me->CheckCandidates(&s);
                me->RunSearchFunction(2, &s);
                me->RunSearchFunction(0, &s);
                me->RunSearchFunction(1, &s);
                total += s.cost;
            }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (kW / 16) * (kH / 16));
    ns_util::krv_aligned_free(planes);
}

const bool kGoals[] = {
    bench_goal("enc_me16x16_m1", 1.0 / 0.5, "portable"), bench_goal("enc_me16x16_m3", 1.0 / 0.5, "portable"),
    bench_goal("enc_me16x16_m4", 1.0 / 0.5, "portable"), bench_goal("enc_me16x16_m5", 1.0 / 0.5, "portable")};

}  // namespace

BENCHMARK_CAPTURE(search, m1best, 1, -1)->Name("enc_me16x16_m1/miravon");
BENCHMARK_CAPTURE(search, m1sse2, 1, 1)->Name("enc_me16x16_m1/sse2");
BENCHMARK_CAPTURE(search, m1plain, 1, 0)->Name("enc_me16x16_m1/portable");
BENCHMARK_CAPTURE(search, m3best, 3, -1)->Name("enc_me16x16_m3/miravon");
BENCHMARK_CAPTURE(search, m3sse2, 3, 1)->Name("enc_me16x16_m3/sse2");
BENCHMARK_CAPTURE(search, m3plain, 3, 0)->Name("enc_me16x16_m3/portable");
BENCHMARK_CAPTURE(search, m4best, 4, -1)->Name("enc_me16x16_m4/miravon");
BENCHMARK_CAPTURE(search, m4sse2, 4, 1)->Name("enc_me16x16_m4/sse2");
BENCHMARK_CAPTURE(search, m4plain, 4, 0)->Name("enc_me16x16_m4/portable");
BENCHMARK_CAPTURE(search, m5best, 5, -1)->Name("enc_me16x16_m5/miravon");
BENCHMARK_CAPTURE(search, m5sse2, 5, 1)->Name("enc_me16x16_m5/sse2");
BENCHMARK_CAPTURE(search, m5plain, 5, 0)->Name("enc_me16x16_m5/portable");
