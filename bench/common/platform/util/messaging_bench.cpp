// Messages between two managed threads against Boost.Asio's io_context::post between two
// threads that each run an io_context: throughput of a burst of posts, and the round trip
// of a ping-pong between threads that sleep between rounds (wake-up latency from idle).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <optional>
#include <thread>

#include "common/platform/util/event.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "support/bench_goal.h"

namespace {

// A burst at least as fast as Asio's.
[[maybe_unused]] const bool burst_goal = bench_goal("post_burst_between_threads/real_time", 1.0);

// Each burst iteration passes this many messages from the first thread to the second. The receiver
// counts up to the same number, so sender and receiver must both use it or the wait never ends.
constexpr int kBurst = 1000;

class fn_msg final : public tvn::msg_it {
public:
    explicit fn_msg(std::function<void()> fn) : msg_it(0), fn_(std::move(fn)) {}
    void process() override { fn_(); }

private:
    std::function<void()> fn_;
};

// Offers the same message again for as long as post returns 3, yielding in between so that other
// threads can run. m keeps ownership through the retries and gives it up only after the loop, once
// the receiver has the message.
void post_fn(tvn::thread_wrapper_t* to, std::function<void()> fn) {
    auto m = tvn::make_msg<fn_msg>(std::move(fn));
    while (to->post(m.get()) == 3)
        std::this_thread::yield();
    m.release();
}

struct two_threads {
    two_threads() {
        auto* mgr = tvn::thread_mgr_t::instance();
        const uint32_t flags = tvn::thread_flag::event | tvn::thread_flag::coalesce;
        a = mgr->spawn(flags, 8192, 1024, false, "bench.a");
        b = mgr->spawn(flags, 8192, 1024, false, "bench.b");
    }
    // The body runs before the members a and b are destroyed, so both references are still held
    // during shutdown. clear_shutdown comes second because the manager is a single shared instance
    // that the next benchmark spawns from again.
    ~two_threads() { tvn::thread_mgr_t::shutdown(), tvn::thread_mgr_t::clear_shutdown(); }
    tvn::ref_auto_ptr<tvn::thread_wrapper_t> a, b;
};

struct asio_pair {
    asio_pair() {
        for (int i = 0; i < 2; ++i)
            threads[i] = std::thread([this, i] { ctx[i].run(); });
    }
    // Each guard counts as outstanding work, which keeps run() from returning while its context is
    // idle. Both must be reset before the joins, or join would wait for ever on a run() that never
    // ends.
    ~asio_pair() {
        for (auto& g : guards)
            g.reset();
        for (auto& t : threads)
            t.join();
    }
    boost::asio::io_context ctx[2];
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards[2] = {
        boost::asio::make_work_guard(ctx[0]), boost::asio::make_work_guard(ctx[1])};
    std::thread threads[2];
};

void burst_miravon(benchmark::State& state) {
    two_threads t;
    tvn::event_t done(false);
    // A plain int is enough: the benchmark thread writes it only before the first post of a round,
    // and after that only handlers on the second thread touch it until done is set.
    int received = 0;
    for (auto _ : state) {
        received = 0;
        post_fn(t.a, [&] {
            for (int i = 0; i < kBurst; ++i) {
                // The inner closure refers only to received and done, which live in the benchmark
                // function, so it may still run after the outer closure has returned. The 1000th
                // call makes the count equal kBurst and wakes the benchmark thread.
                post_fn(t.b, [&] {
                    if (++received == kBurst) done.set();
                });
            }
        });
        done.wait(tvn::event_t::kInfinite);
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(burst_miravon)->Name("post_burst_between_threads/miravon")->UseRealTime();

void burst_asio(benchmark::State& state) {
    asio_pair p;
    tvn::event_t done(false);
    int received = 0;
    for (auto _ : state) {
        received = 0;
        boost::asio::post(p.ctx[0], [&] {
            for (int i = 0; i < kBurst; ++i) {
                boost::asio::post(p.ctx[1], [&] {
                    if (++received == kBurst) done.set();
                });
            }
        });
        done.wait(tvn::event_t::kInfinite);
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(burst_asio)->Name("post_burst_between_threads/asio")->UseRealTime();

void ping_pong_miravon(benchmark::State& state) {
    two_threads t;
    tvn::event_t done(false);
    for (auto _ : state) {
        // Three posts make a round: the benchmark thread to a, a to b, and b back to a, which sets
        // the event. Nothing else is queued meanwhile, so each hop finds its receiver idle.
        post_fn(t.a, [&] { post_fn(t.b, [&] { post_fn(t.a, [&] { done.set(); }); }); });
        done.wait(tvn::event_t::kInfinite);
    }
}
BENCHMARK(ping_pong_miravon)->Name("ping_pong_from_idle/miravon")->UseRealTime();

void ping_pong_asio(benchmark::State& state) {
    asio_pair p;
    tvn::event_t done(false);
    for (auto _ : state) {
        boost::asio::post(p.ctx[0], [&] {
            boost::asio::post(p.ctx[1], [&] { boost::asio::post(p.ctx[0], [&] { done.set(); }); });
        });
        done.wait(tvn::event_t::kInfinite);
    }
}
BENCHMARK(ping_pong_asio)->Name("ping_pong_from_idle/asio")->UseRealTime();

}  // namespace
