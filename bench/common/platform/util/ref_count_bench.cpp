// Taking and dropping a reference, ours against std::shared_ptr's control block.
#include "common/platform/util/ref_count.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Both benchmarks count references to this one type. std::shared_ptr keeps its own control block
// and leaves the inherited count alone.
struct object : tvn::ref_count_t<tvn::null_lock> {
    int value = 0;
};

void ref_copy_miravon(benchmark::State& state) {
    tvn::ref_auto_ptr<object> held(new object);
    for (auto _ : state) {
        // The copy dies at the end of the iteration, so each round is one increment and one
        // decrement; held keeps the object alive.
        tvn::ref_auto_ptr<object> copy = held;
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(ref_copy_miravon)->Name("ref_copy/miravon");

void ref_copy_shared_ptr(benchmark::State& state) {
    auto held = std::make_shared<object>();
    for (auto _ : state) {
        std::shared_ptr<object> copy = held;
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(ref_copy_shared_ptr)->Name("ref_copy/shared_ptr");

}  // namespace
