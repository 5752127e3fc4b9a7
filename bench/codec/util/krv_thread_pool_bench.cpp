// The worker pool beside OpenMP (libgomp) on the same work: a 1920 × 1080 plane copied in
// eight bands of 135 rows, one job per band, each round ended by a wait for all of them
// (Run × 8 + Wait(-1) beside `#pragma omp parallel for` over the bands, which ends with the
// same barrier). Both keep their threads between rounds. Empty jobs show the cost of a
// dispatch and its wait alone. Between rounds, libgomp's idle threads spin for a while
// before they sleep (its default policy), and so do the pool's workers, for a shorter while
// and not at all for a while after one of them lost its processor while it spun (a loaded
// machine, where a sleeper that is woken runs sooner than a spinner gets its turn back).
// libgomp reads its wait policy once, when it is loaded: the rows of the passive policy
// (threads that sleep at once) are measured by a child process started with
// OMP_WAIT_POLICY=passive.
// OpenMP's static schedule gives each thread the same band every round, so a band's rows
// stay in that thread's cache; the pool hands the next job to the worker idle last, so the
// bands of one round go to their workers in about the reverse order of the round before.
// The row openmp_alternating deals the bands to OpenMP's threads in that order (reversed
// every other round), to tell the cost of the moving bands from the cost of the dispatch.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

void band_copy_openmp_round(plane_copy& plane) {
#pragma omp parallel for num_threads(kBands) schedule(static, 1)
    for (int band = 0; band < kBands; ++band)
        plane.copy_band(band);
}

void band_copy_openmp_alternating_round(plane_copy& plane, bool reversed) {
#pragma omp parallel for num_threads(kBands) schedule(static, 1)
    for (int band = 0; band < kBands; ++band)
        plane.copy_band(reversed ? kBands - 1 - band : band);
}

int g_sink[kBands];
void empty_openmp_round() {
#pragma omp parallel for num_threads(kBands) schedule(static, 1)
    for (int band = 0; band < kBands; ++band)
        g_sink[band] = band;
    benchmark::DoNotOptimize(g_sink);
}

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

long voluntary_switches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// Runs `round` once per iteration and reports the sleeps per round.
template <class Round>
void timed_rounds(benchmark::State& state, Round round) {
    const long before = voluntary_switches();
    for (auto _ : state)
        round();
    state.counters["sleeps/round"] =
        benchmark::Counter(double(voluntary_switches() - before), benchmark::Counter::kAvgIterations);
}

void run_rounds(benchmark::State& state, ns_util::krvIThreadRoutine* job) {
    auto pool = ns_util::krvCThreadMgr::Create(kBands, false);
    timed_rounds(state, [&] {
        for (intptr_t band = 0; band < kBands; ++band) {
            if (pool->Run(job, reinterpret_cast<void*>(band)) != 0) state.SkipWithError("Run failed");
        }
        pool->Wait(-1);
    });
}

void band_copy_miravon(benchmark::State& state) {
    plane_copy plane;
    band_job job(&plane);
    run_rounds(state, &job);
    benchmark::DoNotOptimize(plane.target.data());
}

void band_copy_openmp(benchmark::State& state) {
    plane_copy plane;
    timed_rounds(state, [&] { band_copy_openmp_round(plane); });
    benchmark::DoNotOptimize(plane.target.data());
}

void band_copy_openmp_alternating(benchmark::State& state) {
    plane_copy plane;
    bool reversed = false;
    timed_rounds(state, [&] {
        band_copy_openmp_alternating_round(plane, reversed);
        reversed = !reversed;
    });
    benchmark::DoNotOptimize(plane.target.data());
}

void empty_jobs_miravon(benchmark::State& state) {
    empty_job job;
    run_rounds(state, &job);
}

void empty_jobs_openmp(benchmark::State& state) {
    timed_rounds(state, empty_openmp_round);
}

// ---- libgomp's passive policy, in a child process

constexpr const char* kChildVariable = "MIRAVON_OMP_POLICY_CHILD";
constexpr int kChildRounds = 3000;

// The child: times kChildRounds rounds of one case after a warm-up, prints nanoseconds per
// round and ends before the benchmarks would run.
[[maybe_unused]] const bool kChild = [] {
    const char* which = std::getenv(kChildVariable);
    if (which == nullptr) return false;
    plane_copy plane;
    const bool copy = std::strcmp(which, "band_copy") == 0;
    const auto round = [&] { copy ? band_copy_openmp_round(plane) : empty_openmp_round(); };
    for (int i = 0; i < 100; ++i)
        round();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChildRounds; ++i)
        round();
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    std::printf("%.1f\n", spent.count() / kChildRounds);
    std::fflush(stdout);
    std::_Exit(0);
}();

// Nanoseconds per round of the case under the passive policy; negative when the child failed.
double passive_round_ns(const char* which) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = 0;
    const std::string command =
        std::string("OMP_WAIT_POLICY=passive ") + kChildVariable + "=" + which + " '" + self + "' </dev/null";
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return -1;
    double ns = -1;
    if (std::fscanf(child, "%lf", &ns) != 1) ns = -1;
    return pclose(child) == 0 ? ns : -1;
}

// One measured child run, reported as the row's time per round.
void passive_policy_row(benchmark::State& state, const char* which) {
    const double ns = passive_round_ns(which);
    if (ns <= 0) state.SkipWithError("the child process under OMP_WAIT_POLICY=passive failed");
    for (auto _ : state)
        state.SetIterationTime(ns * 1e-9);
}

void band_copy_openmp_passive(benchmark::State& state) {
    passive_policy_row(state, "band_copy");
}

void empty_jobs_openmp_passive(benchmark::State& state) {
    passive_policy_row(state, "empty");
}

// Goals: at most 1.2 × the time of OpenMP's default policy for the band copy and no more than
// its passive policy's, 2 × the default's for the dispatch alone.
const bool kGoal = bench_goal("band_copy_1080p_8_bands", 1.0 / 1.2, "openmp");
const bool kPassiveGoal = bench_goal("band_copy_1080p_8_bands", 1.0, "openmp_passive");
const bool kEmptyGoal = bench_goal("empty_8_jobs", 1.0 / 2.0, "openmp");

}  // namespace

BENCHMARK(band_copy_miravon)->Name("band_copy_1080p_8_bands/miravon");
BENCHMARK(band_copy_openmp)->Name("band_copy_1080p_8_bands/openmp");
BENCHMARK(band_copy_openmp_alternating)->Name("band_copy_1080p_8_bands/openmp_alternating");
BENCHMARK(band_copy_openmp_passive)
    ->Name("band_copy_1080p_8_bands/openmp_passive")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(empty_jobs_miravon)->Name("empty_8_jobs/miravon");
BENCHMARK(empty_jobs_openmp)->Name("empty_8_jobs/openmp");
BENCHMARK(empty_jobs_openmp_passive)->Name("empty_8_jobs/openmp_passive")->UseManualTime()->Iterations(1);
