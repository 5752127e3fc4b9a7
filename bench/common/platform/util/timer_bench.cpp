// Timers beside Boost.Asio's steady_timer and libuv's timers: arming and cancelling a
// million timers on one thread, and the CPU a thread burns while 10,000 long timers wait
// (each iteration is 200 ms of wall time; its reported time is the process CPU time used
// in it, so the ratio compares idle cost).
#include <benchmark/benchmark.h>
#include <time.h>
#include <uv.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "common/platform/util/event.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "common/platform/util/timer.h"
#include "support/bench_goal.h"

namespace {

// Idle cost within twice that of either library.
[[maybe_unused]] const bool idle_goal = bench_goal("idle_cpu_10k_timers/iterations:5/manual_time", 1 / 2.0);

constexpr int kArmed = 1000000;
constexpr int kIdleTimers = 10000;
constexpr auto kIdleWindow = std::chrono::milliseconds(200);

// The fixed seed gives all three libraries the same sequence of delays. Values run from 10 to
// 600009 ms: a draw of 600000 leaves remainder 0 and becomes 10.
std::vector<uint32_t> intervals_ms(int n) {
    std::mt19937 rng(1104);
    std::vector<uint32_t> out(n);
    for (auto& v : out)
        v = 10 + rng() % 600000;
    return out;
}

struct null_sink : tvn::timer_sink_it {
    void on_timer(tvn::timer_it*) override {}
};

// This clock adds up the CPU time of all threads in the process, so work done on a worker thread
// is counted although the benchmark thread makes the call.
double process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void arm_cancel_miravon(benchmark::State& state) {
    const auto ms = intervals_ms(kArmed);
    null_sink sink;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh wheel each round: cancelled entries wait in it until the wheel passes them.
        auto thread = tvn::make_ref<tvn::thread_wrapper_t>(tvn::thread_flag::attached, 0, nullptr, true,
                                                           "bench.timers");
        thread->create_timer_queue();
        std::vector<std::unique_ptr<tvn::timer_elem_t>> timers;
        timers.reserve(kArmed);
        // The timer objects are built before timing resumes, so the measured part holds only
        // scheduling and cancelling, not a million allocations.
        for (int i = 0; i < kArmed; ++i)
            timers.push_back(std::make_unique<tvn::timer_elem_t>(i, thread));
        state.ResumeTiming();
        for (int i = 0; i < kArmed; ++i)
            timers[i]->schedule(&sink, ms[i], 1, true);
        for (auto& t : timers)
            t->cancel();
        state.PauseTiming();
        // The timers go first, while the queue they were scheduled on still exists; the queue is
        // dropped after them. Both happen with the clock paused.
        timers.clear();
        thread->drop_timer_queue();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kArmed);
}
BENCHMARK(arm_cancel_miravon)->Name("timer_arm_cancel_1M/miravon")->Unit(benchmark::kMillisecond);

void arm_cancel_asio(benchmark::State& state) {
    const auto ms = intervals_ms(kArmed);
    for (auto _ : state) {
        state.PauseTiming();
        // A context that has run out of work stays stopped until it is restarted. Making a new one
        // each round lets the run() below work without a restart.
        boost::asio::io_context ctx;
        std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
        timers.reserve(kArmed);
        for (int i = 0; i < kArmed; ++i)
            timers.push_back(std::make_unique<boost::asio::steady_timer>(ctx));
        state.ResumeTiming();
        for (int i = 0; i < kArmed; ++i) {
            timers[i]->expires_after(std::chrono::milliseconds(ms[i]));
            // Setting the expiry alone starts nothing in Asio; the wait is what queues the timer.
            // Cancelling then completes this empty handler with an error code.
            timers[i]->async_wait([](const boost::system::error_code&) {});
        }
        for (auto& t : timers)
            t->cancel();
        ctx.run();  // the cancelled waits complete here: part of what cancelling costs
        state.PauseTiming();
        timers.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kArmed);
}
BENCHMARK(arm_cancel_asio)->Name("timer_arm_cancel_1M/asio")->Unit(benchmark::kMillisecond);

void arm_cancel_libuv(benchmark::State& state) {
    const auto ms = intervals_ms(kArmed);
    for (auto _ : state) {
        state.PauseTiming();
        uv_loop_t loop;
        uv_loop_init(&loop);
        // The vector gets its full size at once because libuv keeps pointers to the handles, which
        // must not move after uv_timer_init.
        std::vector<uv_timer_t> timers(kArmed);
        for (auto& t : timers)
            uv_timer_init(&loop, &t);
        state.ResumeTiming();
        for (int i = 0; i < kArmed; ++i)
            uv_timer_start(
                &timers[i], [](uv_timer_t*) {}, ms[i], 0);
        for (auto& t : timers)
            uv_timer_stop(&t);
        state.PauseTiming();
        // Closing a handle finishes only when the loop runs, so the uv_run below is needed before
        // uv_loop_close, which refuses a loop that still has open handles. The vector must outlive
        // that run.
        for (auto& t : timers)
            uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kArmed);
}
BENCHMARK(arm_cancel_libuv)->Name("timer_arm_cancel_1M/libuv")->Unit(benchmark::kMillisecond);

// Each iteration: 200 ms of wall time; the time reported is the CPU the process used.
template <class Wait>
void idle_windows(benchmark::State& state, Wait&& settle) {
    // Set-up finishes before the first window opens, so arming the timers is not charged to the
    // idle cost.
    settle();
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        std::this_thread::sleep_for(kIdleWindow);
        // Reports CPU time in place of wall time: if the process used 1 ms of CPU during the 200
        // ms sleep, the iteration counts as 1 ms.
        state.SetIterationTime(process_cpu_seconds() - before);
    }
}

void idle_miravon(benchmark::State& state) {
    tvn::util_init();
    auto* mgr = tvn::thread_mgr_t::instance();
    auto worker = mgr->spawn(tvn::thread_flag::event | tvn::thread_flag::coalesce, 64, tvn::thread_type::user,
                             true, "bench.idle");
    null_sink sink;
    std::vector<std::unique_ptr<tvn::timer_elem_t>> timers;
    tvn::event_t armed(false);
    struct arm_msg final : tvn::msg_it {
        std::function<void()> fn;
        explicit arm_msg(std::function<void()> f) : msg_it(0), fn(std::move(f)) {}
        void process() override { fn(); }
    };
    // The timers are made and armed inside a message so that this happens on the worker thread.
    // The benchmark thread does not touch the vector until armed is set.
    auto m = tvn::make_msg<arm_msg>([&] {
        for (int i = 0; i < kIdleTimers; ++i) {
            timers.push_back(std::make_unique<tvn::timer_elem_t>());
            // Delays run from 600000 to 609999 ms, while the five windows last about one second
            // together, so no timer falls due during the measurement.
            timers.back()->schedule(&sink, 600000 + i, 0, false);
        }
        armed.set();
    });
    if (worker->post_to_inbox(m.get()) == 0) m.release();
    idle_windows(state, [&] { armed.wait(tvn::event_t::kInfinite); });
    // The timers are destroyed by a second message to the same worker that armed them, ahead of
    // stop.
    auto done = tvn::make_msg<arm_msg>([&] { timers.clear(); });
    if (worker->send_to_inbox(done.get()) == 0) done.release();
    worker->stop();
    tvn::util_uninit();
}
BENCHMARK(idle_miravon)
    ->Name("idle_cpu_10k_timers/miravon")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void idle_asio(benchmark::State& state) {
    boost::asio::io_context ctx;
    std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
    for (int i = 0; i < kIdleTimers; ++i) {
        timers.push_back(std::make_unique<boost::asio::steady_timer>(ctx));
        timers.back()->expires_after(std::chrono::milliseconds(600000 + i));
        timers.back()->async_wait([](const boost::system::error_code&) {});
    }
    // The pending waits are themselves outstanding work, so run() stays blocked without a work
    // guard. It must start after the waits are queued, or it could return at once.
    std::thread runner([&] { ctx.run(); });
    idle_windows(state, [] {});
    // Cancelling completes every wait, which leaves the context without work; run() then returns
    // and the join can finish.
    for (auto& t : timers)
        t->cancel();
    runner.join();
}
BENCHMARK(idle_asio)
    ->Name("idle_cpu_10k_timers/asio")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void idle_libuv(benchmark::State& state) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    std::vector<uv_timer_t> timers(kIdleTimers);
    for (int i = 0; i < kIdleTimers; ++i) {
        uv_timer_init(&loop, &timers[i]);
        uv_timer_start(
            &timers[i], [](uv_timer_t*) {}, 600000 + i, 0);
    }
    // uv_async_send is the libuv call meant for use from another thread, so the request to stop
    // goes through this handle and uv_stop itself runs on the loop's thread.
    uv_async_t stop;
    uv_async_init(&loop, &stop, [](uv_async_t* a) { uv_stop(a->loop); });
    std::thread runner([&] { uv_run(&loop, UV_RUN_DEFAULT); });
    idle_windows(state, [] {});
    uv_async_send(&stop);
    runner.join();
    // The runner has been joined, so this thread may now use the loop. uv_stop left the timers
    // active; they and the async handle must be closed, and the loop run once more, before
    // uv_loop_close can succeed.
    for (auto& t : timers)
        uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&stop), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
}
BENCHMARK(idle_libuv)
    ->Name("idle_cpu_10k_timers/libuv")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
