// Message-block take, duplicate and flatten against copying the same bytes in std::vector:
// splitting and duplicating share buffers, so their cost should not grow with the bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/platform/util/msg_db.h"

namespace {

// A chain of four equal blocks holding n bytes in all.
tvn::msg_db_t* four_blocks(uint32_t n) {
    tvn::msg_db_t* chain = nullptr;
    const std::vector<uint8_t> bytes(n / 4 + 1, 0x5A);
    for (int i = 0; i < 4; ++i) {
        tvn::msg_db_t* b = tvn::msg_db_t::alloc(static_cast<int32_t>(n / 4));
        b->write(bytes.data(), n / 4, nullptr);
        if (chain) {
            chain->append(b);
        } else {
            chain = b;
        }
    }
    return chain;
}

std::vector<std::vector<uint8_t>> four_vectors(uint32_t n) {
    return std::vector<std::vector<uint8_t>>(4, std::vector<uint8_t>(n / 4, 0x5A));
}

void take_miravon(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    tvn::msg_db_t* chain = four_blocks(n);
    const uint32_t all = chain->length();
    for (auto _ : state) {
        tvn::msg_db_t* taken = chain->take(all);
        benchmark::DoNotOptimize(taken);
        taken->release();
        chain->reset();  // the bytes are still there: mark them readable again
        chain->wr_advance(all);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * all);
    chain->release();
}
BENCHMARK(take_miravon)->Name("take/miravon")->Arg(64)->Arg(1460)->Arg(65536);

void take_vector(benchmark::State& state) {
    auto parts = four_vectors(static_cast<uint32_t>(state.range(0)));
    size_t all = 0;
    for (auto& p : parts)
        all += p.size();
    for (auto _ : state) {
        std::vector<uint8_t> taken;
        taken.reserve(all);
        for (auto& p : parts)
            taken.insert(taken.end(), p.begin(), p.end());
        benchmark::DoNotOptimize(taken.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(all));
}
BENCHMARK(take_vector)->Name("take/vector")->Arg(64)->Arg(1460)->Arg(65536);

void dup_miravon(benchmark::State& state) {
    tvn::msg_db_t* chain = four_blocks(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        tvn::msg_db_t* copy = chain->duplicate();
        benchmark::DoNotOptimize(copy);
        copy->release();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * chain->length());
    chain->release();
}
BENCHMARK(dup_miravon)->Name("dup/miravon")->Arg(64)->Arg(1460)->Arg(65536);

void dup_vector(benchmark::State& state) {
    const auto parts = four_vectors(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        auto copy = parts;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(parts[0].size() * 4));
}
BENCHMARK(dup_vector)->Name("dup/vector")->Arg(64)->Arg(1460)->Arg(65536);

void flatten_miravon(benchmark::State& state) {
    tvn::msg_db_t* chain = four_blocks(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        tvn::msg_db_t* flat = chain->flatten();
        benchmark::DoNotOptimize(flat);
        flat->release();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * chain->length());
    chain->release();
}
BENCHMARK(flatten_miravon)->Name("flatten/miravon")->Arg(64)->Arg(1460)->Arg(65536);

void flatten_vector(benchmark::State& state) {
    const auto parts = four_vectors(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<uint8_t> flat;
        flat.reserve(parts[0].size() * 4);
        for (const auto& p : parts)
            flat.insert(flat.end(), p.begin(), p.end());
        benchmark::DoNotOptimize(flat.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(parts[0].size() * 4));
}
BENCHMARK(flatten_vector)->Name("flatten/vector")->Arg(64)->Arg(1460)->Arg(65536);

}  // namespace
