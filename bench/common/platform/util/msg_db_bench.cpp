// Message-block take, duplicate and flatten beside the same chain written with the standard
// library: slices that each hold a std::shared_ptr to their storage (an atomic count, as a
// data block's) and a window over it. Both sides share buffers when they take or duplicate,
// so those should not grow with the bytes; both copy when they flatten.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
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

// The peer: a window over shared storage, and a chain of them.
struct slice {
    std::shared_ptr<std::vector<uint8_t>> storage;
    size_t offset;
    size_t length;
};
using slice_chain = std::vector<slice>;

slice_chain four_slices(uint32_t n) {
    slice_chain chain;
    for (int i = 0; i < 4; ++i)
        chain.push_back({std::make_shared<std::vector<uint8_t>>(n / 4, 0x5A), 0, n / 4});
    return chain;
}

size_t length(const slice_chain& chain) {
    size_t all = 0;
    for (const auto& s : chain)
        all += s.length;
    return all;
}

// As msg_db_t::take: the first count bytes as a new chain sharing the storage, consumed here.
slice_chain take(slice_chain& chain, size_t count) {
    slice_chain taken;
    for (auto& s : chain) {
        if (count == 0) break;
        const size_t n = std::min(s.length, count);
        if (n == 0) continue;
        taken.push_back({s.storage, s.offset, n});
        s.offset += n;
        s.length -= n;
        count -= n;
    }
    return taken;
}

// As msg_db_t::flatten over several blocks: one new shared buffer of all the bytes.
slice flatten(const slice_chain& chain) {
    const size_t all = length(chain);
    auto flat = std::make_shared<std::vector<uint8_t>>(all);
    uint8_t* at = flat->data();
    for (const auto& s : chain) {
        std::memcpy(at, s.storage->data() + s.offset, s.length);
        at += s.length;
    }
    return {std::move(flat), 0, all};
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

void take_shared_ptr(benchmark::State& state) {
    slice_chain chain = four_slices(static_cast<uint32_t>(state.range(0)));
    const size_t all = length(chain);
    for (auto _ : state) {
        slice_chain taken = take(chain, all);
        benchmark::DoNotOptimize(taken.data());
        for (auto& s : chain) {  // readable again, as above
            s.offset = 0;
            s.length = s.storage->size();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(all));
}
BENCHMARK(take_shared_ptr)->Name("take/shared_ptr")->Arg(64)->Arg(1460)->Arg(65536);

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

void dup_shared_ptr(benchmark::State& state) {
    const slice_chain chain = four_slices(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        slice_chain copy = chain;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length(chain)));
}
BENCHMARK(dup_shared_ptr)->Name("dup/shared_ptr")->Arg(64)->Arg(1460)->Arg(65536);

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

void flatten_shared_ptr(benchmark::State& state) {
    const slice_chain chain = four_slices(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        slice flat = flatten(chain);
        benchmark::DoNotOptimize(flat.storage->data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length(chain)));
}
BENCHMARK(flatten_shared_ptr)->Name("flatten/shared_ptr")->Arg(64)->Arg(1460)->Arg(65536);

}  // namespace
