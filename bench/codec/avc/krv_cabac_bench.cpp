// The CABAC decision routines side by side: the branch-free routine ("miravon") beside the
// plain one ("portable") over the same bytes, contexts and bypass bins.
//
// The sequence stands in for a 1280x720 slice at QP 22 (about a million bins over the 460
// contexts, one in ten bypass): every context has its own skew, and the bins are encoded once by the test encoder so
// both routines decode exactly what it wrote. Goal: the branch-free routine takes at most
// 0.9 of the plain routine's time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/avc/krv_cabac_engine.h"
#include "support/bench_goal.h"
#include "tests/codec/avc/cabac_test_encoder.h"

namespace {

using namespace ns_avc;

constexpr int kQp = 22;
constexpr int kBins = 1 << 20;

struct recorded_slice {
    std::vector<uint8_t> initial;   // the P slice states of model 0 at the slice QP
    std::vector<int16_t> contexts;  // per bin: its context, or -1 for a bypass bin
    std::vector<uint8_t> bytes;

    recorded_slice() : initial(kCabacContexts), contexts(kBins) {
        for (int c = 0; c < kCabacContexts; ++c)
            initial[c] = krv_cabac_initial_state(kCabacInitValues[0][c][0], kCabacInitValues[0][c][1], kQp);
        std::mt19937 rng(22);
        // Probability of a 1 per context, skewed one way or the other: on average a context
        // coded bin costs about 0.72 bits, as in slices at medium QP.
        std::vector<double> p_one(kCabacContexts);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (auto& p : p_one) {
            const double skew = 0.02 + 0.43 * unit(rng);
            p = rng() & 1 ? skew : 1.0 - skew;
        }
        miravon::test::cabac_test_encoder enc(initial.data());
        std::uniform_int_distribution<int> pick(0, kCabacContexts - 1);
        for (auto& ctx : contexts) {
            if (rng() % 10 == 0) {
                ctx = -1;
                enc.bypass(static_cast<int>(rng() & 1));
            } else {
                ctx = static_cast<int16_t>(pick(rng));
                enc.decision(ctx, unit(rng) < p_one[ctx] ? 1 : 0);
            }
        }
        enc.terminate(1);
        bytes = enc.bytes();
    }
};

const recorded_slice& slice() {
    static const recorded_slice s;
    return s;
}

void replay(benchmark::State& state, krvCabacDecisionFn decide) {
    const recorded_slice& s = slice();
    uint8_t states[kCabacContexts];
    uint32_t sum = 0;
    for (auto _ : state) {
        std::memcpy(states, s.initial.data(), sizeof states);
        krvCabacEngine engine{};
        engine.Start(s.bytes.data(), static_cast<int32_t>(s.bytes.size()), 0);
        for (int16_t ctx : s.contexts)
            sum += ctx < 0 ? engine.Bypass() : decide(&engine, &states[ctx]);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBins);
}

void decisions_branch_free(benchmark::State& state) {
    replay(state, krv_cabac_decision_asm);
}
void decisions_portable(benchmark::State& state) {
    replay(state, krv_cabac_decision_c);
}

const bool kGoal = bench_goal("cabac_slice_720p_qp22", 1.0 / 0.9);

}  // namespace

BENCHMARK(decisions_branch_free)->Name("cabac_slice_720p_qp22/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK(decisions_portable)->Name("cabac_slice_720p_qp22/portable")->Unit(benchmark::kMillisecond);
