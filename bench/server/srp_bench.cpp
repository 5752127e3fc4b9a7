// SRP step times of the receiver's server beside fast-srp-hap's server in Node (the same
// group and hash). Node's times are measured by a script in one run and reported through
// manual timing, so the shared main prints the ratio.
#include "server/srp.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

const std::string kUser = "Pair-Setup";
const std::string kPin = "1234";
std::span<const uint8_t> pin() {
    return text_bytes(kPin.data(), kPin.size());
}

// Both sides report manual times so that their names match for the ratio.
template <class Step>
void timed(benchmark::State& state, Step step) {
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        step();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}

void srp_start_miravon(benchmark::State& state) {
    srp_server server;
    std::span<const uint8_t> salt, B;
    timed(state, [&] { benchmark::DoNotOptimize(server.start(kUser, pin(), &salt, &B)); });
}
BENCHMARK(srp_start_miravon)->Name("srp_start/miravon")->UseManualTime()->Unit(benchmark::kMillisecond);

void srp_verify_miravon(benchmark::State& state) {
    srp_server server;
    srp_client client;
    std::span<const uint8_t> salt, B, A, M1, M2;
    while (!server.start(kUser, pin(), &salt, &B)) {
    }
    if (!client.process_challenge(kUser, pin(), salt, B, &A, &M1)) {
        state.SkipWithError("client failed");
        return;
    }
    const srp_bytes a(A.begin(), A.end()), m1(M1.begin(), M1.end());
    timed(state, [&] { benchmark::DoNotOptimize(server.verify(a, m1, &M2)); });
}
BENCHMARK(srp_verify_miravon)->Name("srp_verify/miravon")->UseManualTime()->Unit(benchmark::kMillisecond);

// {start, verify} in nanoseconds from one run of the Node script; zeros when it cannot run.
const double* node_times() {
    static double t[2] = {0, 0};
    static bool measured = false;
    if (!measured) {
        measured = true;
        const std::string dir = MIRAVON_SOURCE_DIR;
        const std::string cmd = "NODE_PATH=" + dir + "/tests/peers/node_modules node " + dir +
                                "/bench/server/srp_fast_srp_hap_bench.js 20 2>/dev/null </dev/null";
        if (FILE* p = popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%lf %lf", &t[0], &t[1]) != 2) t[0] = t[1] = 0;
            pclose(p);
        }
    }
    return t;
}

void report_node(benchmark::State& state, int which) {
    const double ns = node_times()[which];
    if (ns <= 0) {
        state.SkipWithError("node or fast-srp-hap unavailable (run scripts/setup)");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(ns * 1e-9);
}

void srp_start_node(benchmark::State& state) {
    report_node(state, 0);
}
BENCHMARK(srp_start_node)->Name("srp_start/fast-srp-hap")->UseManualTime()->Unit(benchmark::kMillisecond);

void srp_verify_node(benchmark::State& state) {
    report_node(state, 1);
}
BENCHMARK(srp_verify_node)->Name("srp_verify/fast-srp-hap")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
