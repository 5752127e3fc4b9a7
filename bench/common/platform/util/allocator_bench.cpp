// Allocator ns/op against glibc malloc: 32- and 256-byte blocks, on one thread and with
// blocks allocated on one thread and freed on another.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/platform/util/allocator.h"
#include "common/platform/util/ring_queue.h"
#include "support/bench_goal.h"

namespace {

// Cross-thread blocks within 1.2 times glibc's time.
[[maybe_unused]] const bool goal_32 = bench_goal("alloc_free_cross_thread/32/real_time", 1 / 1.2);
[[maybe_unused]] const bool goal_256 = bench_goal("alloc_free_cross_thread/256/real_time", 1 / 1.2);

struct ours {
    static void* alloc(uint32_t n) { return tvn::tvn_allocator_t::instance()->alloc(n); }
    static void free(void* p, uint32_t n) { tvn::tvn_allocator_t::instance()->free(p, n); }
};
struct glibc {
    static void* alloc(uint32_t n) { return std::malloc(n); }
    static void free(void* p, uint32_t) { std::free(p); }
};

// A burst of 64 allocations then 64 frees, as a thread handling a batch of packets does.
template <class A>
void single_thread(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    void* blocks[64];
    for (auto _ : state) {
        for (auto& b : blocks) {
            b = A::alloc(size);
            benchmark::DoNotOptimize(b);
        }
        for (auto* b : blocks)
            A::free(b, size);
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(single_thread<ours>)->Name("alloc_free_single/miravon")->Arg(32)->Arg(256);
BENCHMARK(single_thread<glibc>)->Name("alloc_free_single/glibc")->Arg(32)->Arg(256);

// The benchmark thread allocates; a consumer thread frees what it receives.
template <class A>
void producer_consumer(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    tvn::ring_queue_t<void*> channel(4096);
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        void* b = nullptr;
        for (;;) {
            if (channel.pop(b) == 0) {
                A::free(b, size);
            } else if (done.load(std::memory_order_acquire)) {
                if (channel.pop(b) != 0) break;
                A::free(b, size);
            }
        }
        tvn::tvn_allocator_t::instance()->release_thread_cache();
    });
    for (auto _ : state) {
        void* b = A::alloc(size);
        while (channel.push(b) != 0) {
        }
    }
    done.store(true, std::memory_order_release);
    consumer.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(producer_consumer<ours>)->Name("alloc_free_cross_thread/miravon")->Arg(32)->Arg(256)->UseRealTime();
BENCHMARK(producer_consumer<glibc>)->Name("alloc_free_cross_thread/glibc")->Arg(32)->Arg(256)->UseRealTime();

}  // namespace
