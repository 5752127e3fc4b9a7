// Rebuilding lost media packets of one FEC group (k = 10, m = 4, 1400-byte packets) with 2, 3
// and 4 of them lost: the decode matrix of the received blocks, its inverse and the lost
// blocks from it. Beside it ISA-L (libisal) doing the same work on the same code's matrix:
// gf_invert_matrix, ec_init_tables and ec_encode_data, its SIMD kernels against ours (split
// tables at the processor's best level). Goal: at most 1.5 times ISA-L's time (at least 0.67
// of its rate). The rate of each is printed as bytes rebuilt per second.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstring>
#include <random>
#include <vector>

#include "asproxy/fec_code.h"
#include "support/bench_goal.h"

namespace {

constexpr uint32_t kK = 10, kM = 4, kBytes = 1400;

constexpr double kGoal = 1.0 / 1.5;
[[maybe_unused]] const bool goal2 = bench_goal("fec_rebuild_2_of_10", kGoal);
[[maybe_unused]] const bool goal3 = bench_goal("fec_rebuild_3_of_10", kGoal);
[[maybe_unused]] const bool goal4 = bench_goal("fec_rebuild_4_of_10", kGoal);

struct group_t {
    const Corvane::FecCode* code = Corvane::NewFecCode(kK + kM, kK);
    std::vector<std::vector<uint8_t>> blocks;  // k source blocks, then m FEC blocks
    std::vector<uint32_t> received, missing;

    explicit group_t(uint32_t lost) {
        std::mt19937 rng(lost);
        blocks.assign(kK + kM, std::vector<uint8_t>(kBytes));
        for (uint32_t i = 0; i < kK; ++i)
            for (auto& b : blocks[i])
                b = static_cast<uint8_t>(rng());
        std::vector<const uint8_t*> in;
        std::vector<uint8_t*> out;
        for (uint32_t i = 0; i < kK; ++i)
            in.push_back(blocks[i].data());
        for (uint32_t i = kK; i < kK + kM; ++i)
            out.push_back(blocks[i].data());
        Corvane::FecEncode(code, in.data(), nullptr, kBytes, out.data());
        for (uint32_t i = 0; i < kK + kM && received.size() < kK; ++i) {
            if (i >= 1 && i <= lost)  // lose packets 1 .. lost
                missing.push_back(i);
            else
                received.push_back(i);
        }
    }
    std::vector<const uint8_t*> received_blocks() const {
        std::vector<const uint8_t*> r;
        for (uint32_t i : received)
            r.push_back(blocks[i].data());
        return r;
    }
};

void rebuild_ours(benchmark::State& state, uint32_t lost) {
    const group_t g(lost);
    const auto in = g.received_blocks();
    const std::vector<uint32_t> lengths(kK, kBytes);
    std::vector<std::vector<uint8_t>> out(g.missing.size(), std::vector<uint8_t>(kBytes));
    std::vector<uint8_t*> outs;
    for (auto& o : out)
        outs.push_back(o.data());
    for (auto _ : state) {
        if (Corvane::FecDecodeBlocks(g.code, in.data(), lengths.data(), g.received.data(), g.missing.data(),
                                     static_cast<uint32_t>(g.missing.size()), outs.data(), kBytes) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(outs[0][0]);
    }
    for (size_t q = 0; q < out.size(); ++q)
        if (out[q] != g.blocks[g.missing[q]]) state.SkipWithError("wrong rebuild");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size() * kBytes));
}

void rebuild_isal(benchmark::State& state, uint32_t lost) {
    const group_t g(lost);
    const auto in = g.received_blocks();
    std::vector<unsigned char*> in_ptrs;
    for (const uint8_t* p : in)
        in_ptrs.push_back(const_cast<unsigned char*>(p));
    const auto rows = static_cast<int>(g.missing.size());
    std::vector<std::vector<uint8_t>> out(g.missing.size(), std::vector<uint8_t>(kBytes));
    std::vector<unsigned char*> outs;
    for (auto& o : out)
        outs.push_back(o.data());
    std::vector<unsigned char> matrix(kK * kK), inverse(kK * kK), decode(kK * g.missing.size()),
        tables(32 * kK * g.missing.size());
    for (auto _ : state) {
        for (uint32_t j = 0; j < kK; ++j)
            std::memcpy(&matrix[j * kK], g.code->Row(g.received[j]), kK);
        if (gf_invert_matrix(matrix.data(), inverse.data(), kK) != 0) state.SkipWithError("singular");
        for (size_t q = 0; q < g.missing.size(); ++q)
            std::memcpy(&decode[q * kK], &inverse[g.missing[q] * kK], kK);
        ec_init_tables(kK, rows, decode.data(), tables.data());
        ec_encode_data(kBytes, kK, rows, tables.data(), in_ptrs.data(), outs.data());
        benchmark::DoNotOptimize(outs[0][0]);
    }
    for (size_t q = 0; q < out.size(); ++q)
        if (out[q] != g.blocks[g.missing[q]]) state.SkipWithError("wrong rebuild");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size() * kBytes));
}

}  // namespace

BENCHMARK_CAPTURE(rebuild_ours, l2, 2)->Name("fec_rebuild_2_of_10/miravon");
BENCHMARK_CAPTURE(rebuild_isal, l2, 2)->Name("fec_rebuild_2_of_10/isa-l");
BENCHMARK_CAPTURE(rebuild_ours, l3, 3)->Name("fec_rebuild_3_of_10/miravon");
BENCHMARK_CAPTURE(rebuild_isal, l3, 3)->Name("fec_rebuild_3_of_10/isa-l");
BENCHMARK_CAPTURE(rebuild_ours, l4, 4)->Name("fec_rebuild_4_of_10/miravon");
BENCHMARK_CAPTURE(rebuild_isal, l4, 4)->Name("fec_rebuild_4_of_10/isa-l");
