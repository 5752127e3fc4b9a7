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
// OMP_WAIT_POLICY=passive. The cases of a row are measured side by side, in alternating
// batches within the same stretch of time, so that a machine's changing load falls on both;
// each row also reports the process's processor time per round, which shows what spinning
// costs beside what it saves the caller.
// OpenMP's static schedule gives each thread the same band every round, so a band's rows
// stay in that thread's cache; the pool hands the next job to the worker idle last, so the
// bands of one round go to their workers in about the reverse order of the round before.
// The row openmp_alternating deals the bands to OpenMP's threads in that order (reversed
// every other round), to tell the cost of the moving bands from the cost of the dispatch.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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

double process_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// ---- the cases side by side
//
// On a machine other work loads, two rows measured one after the other meet different
// loads, and their ratio swings with it. So the cases of a row are measured in turn within
// the same stretch of time: batches of rounds, one batch of each case after the other (the
// order turned every batch), each after a pause longer than either side's spin before it
// sleeps (so that no side's idle spinners take processors from the other's batch) and a few
// rounds not counted, which bring its threads back. A case's figures are the medians over
// its batches of the time per round (wall clock, what a caller waits), of the whole
// process's processor time per round (spinning included) and of the sleeps per round.

// A batch runs whole rounds until kBatchTime has passed: a spinning barrier whose thread
// lost its processor can take milliseconds a round, where a round is otherwise tens of
// microseconds.
constexpr int kBatches = 21;
constexpr auto kBatchTime = std::chrono::milliseconds(25);
constexpr int kWarmRounds = 5;
constexpr auto kPause = std::chrono::milliseconds(20);

struct round_figures {
    double wall_ns = 0, cpu_ns = 0, sleeps = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<round_figures> side_by_side(const std::vector<std::function<void()>>& cases) {
    const size_t n = cases.size();
    std::vector<std::vector<double>> wall(n), cpu(n), sleeps(n);
    for (int batch = 0; batch < kBatches; ++batch)
        for (size_t turn = 0; turn < n; ++turn) {
            const size_t c = batch % 2 ? n - 1 - turn : turn;
            std::this_thread::sleep_for(kPause);
            for (int i = 0; i < kWarmRounds; ++i)
                cases[c]();
            const long switches = voluntary_switches();
            const double cpu_start = process_cpu_ns();
            const auto start = std::chrono::steady_clock::now();
            int rounds = 0;
            std::chrono::duration<double, std::nano> spent{};
            do {
                cases[c]();
                ++rounds;
                spent = std::chrono::steady_clock::now() - start;
            } while (spent < kBatchTime);
            wall[c].push_back(spent.count() / rounds);
            cpu[c].push_back((process_cpu_ns() - cpu_start) / rounds);
            sleeps[c].push_back(double(voluntary_switches() - switches) / rounds);
        }
    std::vector<round_figures> out(n);
    for (size_t c = 0; c < n; ++c)
        out[c] = {median(wall[c]), median(cpu[c]), median(sleeps[c])};
    return out;
}

// One round of the pool: a job per band, then the wait for all of them.
struct pool_rounds {
    std::unique_ptr<ns_util::krvCThreadMgr> pool = ns_util::krvCThreadMgr::Create(kBands, false);
    bool failed = pool == nullptr;
    void operator()(ns_util::krvIThreadRoutine* job) {
        if (failed) return;
        for (intptr_t band = 0; band < kBands; ++band)
            failed |= pool->Run(job, reinterpret_cast<void*>(band)) != 0;
        pool->Wait(-1);
    }
};

// The band copy: the pool, OpenMP's default policy and its alternating deal, in that order.
const std::vector<round_figures>& band_copy_figures() {
    static const std::vector<round_figures> figures = [] {
        plane_copy plane;
        band_job job(&plane);
        pool_rounds pool;
        bool reversed = false;
        auto out = side_by_side({[&] { pool(&job); }, [&] { band_copy_openmp_round(plane); },
                                 [&] {
                                     band_copy_openmp_alternating_round(plane, reversed);
                                     reversed = !reversed;
                                 }});
        benchmark::DoNotOptimize(plane.target.data());
        if (pool.failed) out.clear();
        return out;
    }();
    return figures;
}

// Empty jobs: the pool and OpenMP's default policy.
const std::vector<round_figures>& empty_figures() {
    static const std::vector<round_figures> figures = [] {
        empty_job job;
        pool_rounds pool;
        auto out = side_by_side({[&] { pool(&job); }, [] { empty_openmp_round(); }});
        if (pool.failed) out.clear();
        return out;
    }();
    return figures;
}

void report(benchmark::State& state, const std::vector<round_figures>& figures, size_t which) {
    if (figures.size() <= which) {
        state.SkipWithError("a job could not be posted to the pool");
        for (auto _ : state) {
        }
        return;
    }
    const round_figures& f = figures[which];
    for (auto _ : state)
        state.SetIterationTime(f.wall_ns * 1e-9);
    state.counters["cpu_us/round"] = f.cpu_ns * 1e-3;
    state.counters["sleeps/round"] = f.sleeps;
    // Ready threads per processor over the last minute: above 1, the scheduler, not either
    // side, sets a round's time (a spinner that loses its processor holds OpenMP's round for
    // a time slice; the pool's threads then sleep every round).
    double load = 0;
    if (getloadavg(&load, 1) == 1) state.counters["load/cpu"] = load / double(sysconf(_SC_NPROCESSORS_ONLN));
}

void band_copy_miravon(benchmark::State& state) {
    report(state, band_copy_figures(), 0);
}
void band_copy_openmp(benchmark::State& state) {
    report(state, band_copy_figures(), 1);
}
void band_copy_openmp_alternating(benchmark::State& state) {
    report(state, band_copy_figures(), 2);
}
void empty_jobs_miravon(benchmark::State& state) {
    report(state, empty_figures(), 0);
}
void empty_jobs_openmp(benchmark::State& state) {
    report(state, empty_figures(), 1);
}

// ---- libgomp's passive policy, in a child process
//
// libgomp reads its policy once, when it is loaded, so the passive rows come from a child
// started with OMP_WAIT_POLICY=passive, which measures the pool and OpenMP side by side as
// above. The parent's passive row is the child's OpenMP time scaled by the pool's time here
// over the pool's time there: its ratio to the pool's row is the one the child measured.

constexpr const char* kChildVariable = "MIRAVON_OMP_POLICY_CHILD";

// The child: prints the pool's and OpenMP's nanoseconds per round and ends before the
// benchmarks would run.
[[maybe_unused]] const bool kChild = [] {
    const char* which = std::getenv(kChildVariable);
    if (which == nullptr) return false;
    const bool copy = std::strcmp(which, "band_copy") == 0;
    const std::vector<round_figures>& f = copy ? band_copy_figures() : empty_figures();
    if (f.size() < 2) std::_Exit(1);
    std::printf("%.1f %.1f\n", f[0].wall_ns, f[1].wall_ns);
    std::fflush(stdout);
    std::_Exit(0);
}();

// The passive policy's nanoseconds per round, as measured beside the pool in the child and
// scaled to the pool's time here; negative when the child failed.
double passive_round_ns(const char* which, double pool_here_ns) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = 0;
    const std::string command =
        std::string("OMP_WAIT_POLICY=passive ") + kChildVariable + "=" + which + " '" + self + "' </dev/null";
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return -1;
    double pool_ns = -1, omp_ns = -1;
    if (std::fscanf(child, "%lf %lf", &pool_ns, &omp_ns) != 2) pool_ns = -1;
    if (pclose(child) != 0 || pool_ns <= 0 || omp_ns <= 0) return -1;
    return omp_ns * pool_here_ns / pool_ns;
}

void passive_policy_row(benchmark::State& state, const char* which, const std::vector<round_figures>& here) {
    const double ns = here.empty() ? -1 : passive_round_ns(which, here[0].wall_ns);
    if (ns <= 0) state.SkipWithError("the child process under OMP_WAIT_POLICY=passive failed");
    for (auto _ : state)
        state.SetIterationTime(ns * 1e-9);
}

void band_copy_openmp_passive(benchmark::State& state) {
    passive_policy_row(state, "band_copy", band_copy_figures());
}

void empty_jobs_openmp_passive(benchmark::State& state) {
    passive_policy_row(state, "empty", empty_figures());
}

// Goals: at most 1.2 × the time of OpenMP's default policy for the band copy and no more than
// its passive policy's, 2 × the default's for the dispatch alone.
const bool kGoal = bench_goal("band_copy_1080p_8_bands", 1.0 / 1.2, "openmp");
const bool kPassiveGoal = bench_goal("band_copy_1080p_8_bands", 1.0, "openmp_passive");
const bool kEmptyGoal = bench_goal("empty_8_jobs", 1.0 / 2.0, "openmp");

}  // namespace

// Every row reports figures measured before it (side by side, once per program).
BENCHMARK(band_copy_miravon)->Name("band_copy_1080p_8_bands/miravon")->UseManualTime()->Iterations(1);
BENCHMARK(band_copy_openmp)->Name("band_copy_1080p_8_bands/openmp")->UseManualTime()->Iterations(1);
BENCHMARK(band_copy_openmp_alternating)
    ->Name("band_copy_1080p_8_bands/openmp_alternating")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(band_copy_openmp_passive)
    ->Name("band_copy_1080p_8_bands/openmp_passive")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(empty_jobs_miravon)->Name("empty_8_jobs/miravon")->UseManualTime()->Iterations(1);
BENCHMARK(empty_jobs_openmp)->Name("empty_8_jobs/openmp")->UseManualTime()->Iterations(1);
BENCHMARK(empty_jobs_openmp_passive)->Name("empty_8_jobs/openmp_passive")->UseManualTime()->Iterations(1);
