// The worker pool beside OpenMP (libgomp) on the same work: a 1920 × 1080 plane copied in
// eight bands of 135 rows, one job per band, each round ended by a wait for all of them
// (Run × 8 + Wait(-1) beside `#pragma omp parallel for` over the bands, which ends with the
// same barrier). Both keep their threads between rounds. Empty jobs show the cost of a
// dispatch and its wait alone; they have no goal. libgomp's idle threads spin for a while
// before they sleep, while the pool's workers sleep on their events at once.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstring>
#include <vector>

#include "codec/util/krv_thread_pool.h"
#include "support/bench_goal.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kBands = 8;
constexpr int kBandRows = kHeight / kBands;

struct plane_copy {
    std::vector<uint8_t> source = std::vector<uint8_t>(size_t(kWidth) * kHeight, 0x5a);
    std::vector<uint8_t> target = std::vector<uint8_t>(size_t(kWidth) * kHeight);

    void copy_band(int band) {
        const size_t offset = size_t(band) * kBandRows * kWidth;
        std::memcpy(target.data() + offset, source.data() + offset, size_t(kBandRows) * kWidth);
    }
};

class band_job final : public ns_util::krvIThreadRoutine {
public:
    explicit band_job(plane_copy* plane) : plane_(plane) {}
    ns_util::krv_result Run(void* band) override {
        plane_->copy_band(static_cast<int>(reinterpret_cast<intptr_t>(band)));
        return 0;
    }

private:
    plane_copy* plane_;
};

class empty_job final : public ns_util::krvIThreadRoutine {
public:
    ns_util::krv_result Run(void*) override { return 0; }
};

void run_rounds(benchmark::State& state, ns_util::krvIThreadRoutine* job) {
    auto pool = ns_util::krvCThreadMgr::Create(kBands, false);
    for (auto _ : state) {
        for (intptr_t band = 0; band < kBands; ++band) {
            if (pool->Run(job, reinterpret_cast<void*>(band)) != 0) state.SkipWithError("Run failed");
        }
        pool->Wait(-1);
    }
}

void band_copy_miravon(benchmark::State& state) {
    plane_copy plane;
    band_job job(&plane);
    run_rounds(state, &job);
    benchmark::DoNotOptimize(plane.target.data());
}

void band_copy_openmp(benchmark::State& state) {
    plane_copy plane;
    for (auto _ : state) {
#pragma omp parallel for num_threads(kBands) schedule(static, 1)
        for (int band = 0; band < kBands; ++band) plane.copy_band(band);
    }
    benchmark::DoNotOptimize(plane.target.data());
}

void empty_jobs_miravon(benchmark::State& state) {
    empty_job job;
    run_rounds(state, &job);
}

void empty_jobs_openmp(benchmark::State& state) {
    int sink[kBands] = {};
    for (auto _ : state) {
#pragma omp parallel for num_threads(kBands) schedule(static, 1)
        for (int band = 0; band < kBands; ++band) sink[band] = band;
        benchmark::DoNotOptimize(sink);
    }
}

// Goal: at most 1.5 × OpenMP's time for the band copy.
const bool kGoal = bench_goal("band_copy_1080p_8_bands", 1.0 / 1.5);

}  // namespace

BENCHMARK(band_copy_miravon)->Name("band_copy_1080p_8_bands/miravon");
BENCHMARK(band_copy_openmp)->Name("band_copy_1080p_8_bands/openmp");
BENCHMARK(empty_jobs_miravon)->Name("empty_8_jobs/miravon");
BENCHMARK(empty_jobs_openmp)->Name("empty_8_jobs/openmp");
