// The pre-processing library beside established implementations of the same work.
//
// Bands: a 1080p row pass (every sample inverted into a second plane) split into 8 bands of
// 135 rows with the library's band split and posted through its job helper, beside OpenMP's
// `parallel for` over the same bands. Both keep their threads between rounds; each round
// ends when every band is done.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <vector>

#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/krv_vpp_algo.h"
#include "support/bench_goal.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kBands = 8;

struct row_pass final : ns_util::krvIThreadRoutine {
    std::vector<uint8_t> source = std::vector<uint8_t>(size_t(kWidth) * kHeight, 0x5a);
    std::vector<uint8_t> target = std::vector<uint8_t>(size_t(kWidth) * kHeight);

    void Band(const ns_vpp::krv_vpp_band& band) {
        for (int y = band.first_row; y < band.first_row + band.rows; ++y) {
            const uint8_t* s = source.data() + size_t(y) * kWidth;
            uint8_t* d = target.data() + size_t(y) * kWidth;
            for (int x = 0; x < kWidth; ++x)
                d[x] = uint8_t(255 - s[x]);
        }
    }
    ns_util::krv_result Run(void* job) override {
        Band(*static_cast<const ns_vpp::krv_vpp_band*>(job));
        return 0;
    }
};

void row_pass_miravon(benchmark::State& state) {
    row_pass pass;
    ns_vpp::krv_vpp_band bands[kBands];
    ns_vpp::krv_vpp_split_bands(kHeight, kBands, bands);
    void* jobs[kBands];
    for (int i = 0; i < kBands; ++i)
        jobs[i] = &bands[i];
    auto pool = ns_util::krvCThreadMgr::Create(kBands, false);
    for (auto _ : state) {
        if (ns_vpp::krv_vpp_run_jobs(pool.get(), &pass, jobs, kBands) != 0) state.SkipWithError("Run failed");
    }
    benchmark::DoNotOptimize(pass.target.data());
}

void row_pass_openmp(benchmark::State& state) {
    row_pass pass;
    ns_vpp::krv_vpp_band bands[kBands];
    ns_vpp::krv_vpp_split_bands(kHeight, kBands, bands);
    for (auto _ : state) {
#pragma omp parallel for num_threads(kBands) schedule(static, 1)
        for (int band = 0; band < kBands; ++band)
            pass.Band(bands[band]);
    }
    benchmark::DoNotOptimize(pass.target.data());
}

// Goal: at most 1.5 × OpenMP's time, the bare pool's own goal.
const bool kBandGoal = bench_goal("row_pass_1080p_8_bands", 1.0 / 1.5);

}  // namespace

BENCHMARK(row_pass_miravon)->Name("row_pass_1080p_8_bands/miravon");
BENCHMARK(row_pass_openmp)->Name("row_pass_1080p_8_bands/openmp");
