// Worker pools: the inline pool, lazy workers within the permitted count, reuse of the most
// recently idle worker, waits and results, the maximum, the end of a pool; the wrapper that
// owns or borrows a pool; the thread-count rules and the band splitter.
#include "codec/util/krv_thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/util/no_descriptors.h"
#include "os/sync.h"
#include "support/thread_probe.h"

namespace krv_thread_pool_test {

using miravon::test::thread_ended;

using namespace ns_util;

constexpr int kBound = 10000;  // ms: generous, for sanitizer builds on a busy machine

// Waits (yielding, bounded) until `done` holds.
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        krv_thread_yield();
    }
    return true;
}

// A job that says when it has begun, then holds its worker until released, and returns a
// chosen value. Records the thread that ran it.
class held_job final : public krvIThreadRoutine {
public:
    explicit held_job(krv_result value = 0, bool held = true) : value_(value) {
        if (!held) release();
    }
    krv_result Run(void*) override {
        thread_id = tvn::calling_thread_id();
        pthread_getcpuclockid(pthread_self(), &cpu_clock);
        begun_.set();
        gate_.wait(kBound);
        ++runs;
        cpu_ms_at_end = cpu_ms(cpu_clock);
        return value_;
    }
    // Processor time a thread has taken, by its clock.
    static double cpu_ms(clockid_t clock) {
        timespec t{};
        clock_gettime(clock, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
    }
    bool begun() { return begun_.wait(kBound) == os::wait_result::signalled; }
    bool begins_within(int ms) { return begun_.wait(ms) == os::wait_result::signalled; }
    void release() { gate_.set(); }

    std::atomic<uint32_t> thread_id{0};
    std::atomic<int> runs{0};
    clockid_t cpu_clock{};
    double cpu_ms_at_end = 0;

private:
    krv_result value_;
    os::manual_event begun_{false};
    os::manual_event gate_{false};
};

// Binds the calling thread to the processor it runs on; a pool made afterwards counts one
// usable processor.
bool bind_to_this_processor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

TEST(thread_pool, kind_and_maximum_follow_the_requested_count) {
    const struct {
        int n;
        bool force;
        bool inline_pool;
        int max;
    } kCases[] = {{1, false, true, 1}, {0, false, true, 1}, {-3, false, true, 1},
                  {1, true, false, 1}, {2, false, false, 2}, {20, false, false, 8}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " force " << c.force);
        auto pool = krvCThreadMgr::Create(c.n, c.force);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(dynamic_cast<krvCFakeThread*>(pool.get()) != nullptr, c.inline_pool);
        EXPECT_EQ(pool->GetMaxThreadNum(), c.max);
        EXPECT_EQ(pool->GetThreadNum(), c.max);
    }
}

TEST(thread_pool, inline_pool_runs_on_the_caller_and_keeps_the_first_failure) {
    auto pool = krvCThreadMgr::Create(1, false);
    ASSERT_NE(pool, nullptr);
    held_job ok(0, false), five(5, false), seven(7, false);
    EXPECT_EQ(pool->Run(&ok, nullptr), 0u);
    EXPECT_EQ(pool->Run(&five, nullptr), 5u);  // the job's own value, not 0
    EXPECT_EQ(pool->Run(&seven, nullptr), 7u);
    EXPECT_EQ(seven.thread_id.load(), tvn::calling_thread_id());
    EXPECT_EQ(pool->Wait(0), 0u);
    EXPECT_EQ(pool->GetResult(), 5u);
    EXPECT_EQ(pool->GetResult(), 0u);
}

TEST(thread_pool, runs_no_more_than_the_permitted_jobs_and_reuses_the_idle_worker) {
    auto pool = krvCThreadMgr::Create(4, false);
    ASSERT_NE(pool, nullptr);
    pool->SetThreadNum(2);
    held_job first, second, third;
    ASSERT_EQ(pool->Run(&first, nullptr), 0u);
    ASSERT_EQ(pool->Run(&second, nullptr), 0u);
    ASSERT_TRUE(first.begun() && second.begun());
    EXPECT_NE(first.thread_id.load(), second.thread_id.load());

    std::atomic<bool> third_dispatched{false};
    std::thread dispatcher([&] {
        EXPECT_EQ(pool->Run(&third, nullptr), 0u);
        third_dispatched = true;
    });
    EXPECT_FALSE(third.begins_within(100));
    EXPECT_FALSE(third_dispatched.load());
    first.release();
    dispatcher.join();
    ASSERT_TRUE(third.begun());
    EXPECT_EQ(third.thread_id.load(), first.thread_id.load());  // no third thread was made

    second.release();
    third.release();
    EXPECT_EQ(pool->Wait(-1), 0u);
    EXPECT_EQ(pool->IdleWorkerNum(), 2);
}

TEST(thread_pool, wait_times_out_while_a_job_is_held) {
    auto pool = krvCThreadMgr::Create(2, false);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->Wait(0), 0u);  // nothing started
    held_job job;
    ASSERT_EQ(pool->Run(&job, nullptr), 0u);
    ASSERT_TRUE(job.begun());
    EXPECT_EQ(pool->Wait(100), krv_rc::wait_timed_out);
    job.release();
    EXPECT_EQ(pool->Wait(-1), 0u);
    EXPECT_EQ(job.runs.load(), 1);
}

// Workers go idle in the order 0, 5, 7: GetResult reads that order, and the last one idle
// takes the next job.
TEST(thread_pool, results_follow_the_idle_order_and_the_last_idle_worker_works_next) {
    auto pool = krvCThreadMgr::Create(3, false);
    ASSERT_NE(pool, nullptr);
    held_job jobs[3] = {held_job(0), held_job(5), held_job(7)};
    for (auto& job : jobs) ASSERT_EQ(pool->Run(&job, nullptr), 0u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(jobs[i].begun());
        jobs[i].release();
        ASSERT_TRUE(eventually([&] { return pool->IdleWorkerNum() == i + 1; }));
    }
    ASSERT_EQ(pool->Wait(-1), 0u);
    EXPECT_EQ(pool->GetResult(), 5u);
    EXPECT_EQ(pool->GetResult(), 0u);

    held_job next(0, false);
    ASSERT_EQ(pool->Run(&next, nullptr), 0u);
    ASSERT_EQ(pool->Wait(-1), 0u);
    EXPECT_EQ(next.thread_id.load(), jobs[2].thread_id.load());
}

TEST(thread_pool, maximum_only_grows_within_8_and_not_while_busy) {
    auto pool = krvCThreadMgr::Create(4, false);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->SetMaxThreadNum(3), 0u);
    EXPECT_EQ(pool->GetMaxThreadNum(), 4);
    EXPECT_EQ(pool->SetMaxThreadNum(9), krv_rc::pool_bad_max_threads);
    EXPECT_EQ(pool->GetMaxThreadNum(), 4);

    held_job job;
    ASSERT_EQ(pool->Run(&job, nullptr), 0u);
    ASSERT_TRUE(job.begun());
    EXPECT_EQ(pool->SetMaxThreadNum(6), krv_rc::pool_busy);
    EXPECT_EQ(pool->GetMaxThreadNum(), 4);
    job.release();
    ASSERT_EQ(pool->Wait(-1), 0u);
    EXPECT_EQ(pool->SetMaxThreadNum(6), 0u);
    EXPECT_EQ(pool->GetMaxThreadNum(), 6);
    EXPECT_EQ(pool->GetThreadNum(), 4);  // the permitted count stays
}

// Between two jobs a worker watches for the next one only a short while, then sleeps: an
// idle pool takes no processor time, and a job handed to a sleeping worker still wakes it.
// Bound to one processor, the three workers outnumber it and sleep without watching.
TEST(thread_pool, idle_workers_fall_asleep_and_the_next_job_wakes_them) {
    const auto rounds = [] {
        auto pool = krvCThreadMgr::Create(3, false);
        ASSERT_NE(pool, nullptr);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(testing::Message() << "round " << round);
            held_job jobs[3];
            for (auto& job : jobs)
                ASSERT_EQ(pool->Run(&job, nullptr), 0u);
            for (auto& job : jobs)
                ASSERT_TRUE(job.begun());
            for (auto& job : jobs)
                job.release();
            ASSERT_EQ(pool->Wait(kBound), 0u) << "a sleeping worker was not woken";
            double asleep_ms[3];
            for (int i = 0; i < 3; ++i) {
                held_job& job = jobs[i];
                EXPECT_EQ(job.runs.load(), 1);
                ASSERT_TRUE(eventually([&] { return miravon::test::thread_state(job.thread_id) == 'S'; }))
                    << "worker " << job.thread_id << " still " << miravon::test::thread_state(job.thread_id);
                asleep_ms[i] = held_job::cpu_ms(job.cpu_clock);
                // The watch is bounded in time, so its processor time is too, on any load.
                EXPECT_LT(asleep_ms[i] - job.cpu_ms_at_end, 5.0) << "worker " << i << " spun before it slept";
            }
            // An idle pool takes nothing: the window only gives a wrong spin the time to show.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (int i = 0; i < 3; ++i)
                EXPECT_LT(held_job::cpu_ms(jobs[i].cpu_clock) - asleep_ms[i], 2.0) << "idle worker " << i << " ran";
        }
    };
    {
        SCOPED_TRACE("all processors");
        rounds();
    }
    std::thread([&] {
        SCOPED_TRACE("one processor");
        ASSERT_TRUE(bind_to_this_processor());
        rounds();
    }).join();
}

// A clock the watch reads: each look moves it on by the step the case sets.
struct stepped_clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<stepped_clock, duration>;
    static inline duration at{0}, step{0};
    static time_point now() {
        at += step;
        return time_point(at);
    }
};

// The watch before a sleep ends when its thread lost the processor between two looks (the
// clock jumped), so that the pool's threads sleep at once instead of waiting for a turn on a
// busy machine; on a quiet one it lasts its window.
TEST(thread_pool, a_watch_ends_once_its_thread_lost_the_processor) {
    struct watch_case {
        const char* name;
        std::chrono::nanoseconds step;  // between two reads of the clock
        bool preempted;
        int64_t reads;  // of the clock, the first one at the start included
    } cases[] = {
        {"a quiet machine: the 50 µs window passes", std::chrono::microseconds(1), false, 51},
        {"just below the gap", std::chrono::microseconds(29), false, 3},
        {"the processor lost for 30 µs", std::chrono::microseconds(30), true, 2},
        {"the processor lost for a time slice", std::chrono::milliseconds(4), true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stepped_clock::at = {};
        stepped_clock::step = c.step;
        bool preempted = false;
        const bool held =
            krv_watch::spin_until<stepped_clock>([] { return false; }, [] { return 0; }, false, &preempted);
        EXPECT_FALSE(held);
        EXPECT_EQ(preempted, c.preempted);
        EXPECT_EQ(stepped_clock::at / c.step, c.reads);
    }
}

// Runs `body` on a thread of its own and ends the test program when it has not returned
// within a minute (generous for sanitizer builds on a busy machine): a hang there is a lost
// wake, and a thread blocked for good cannot be joined.
template <class F>
void run_bounded(const char* what, F body) {
    os::manual_event finished(false);
    std::thread runner([&] {
        SCOPED_TRACE(what);
        body();
        finished.set();
    });
    if (finished.wait(60000) != os::wait_result::signalled) {
        ADD_FAILURE() << what << ": a Run or Wait never returned";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    runner.join();
}

// Keeps the processor for `us` microseconds, as a job or a caller at work would.
void busy_for(intptr_t us) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < end)
        krv_cpu_pause();
}

// A job that works for a set while, counts its runs and returns a set value.
class timed_job final : public krvIThreadRoutine {
public:
    krv_result Run(void* micros) override {
        busy_for(reinterpret_cast<intptr_t>(micros));
        runs.fetch_add(1, std::memory_order_relaxed);
        return value;
    }
    std::atomic<int> runs{0};
    krv_result value = 0;
};

// Hand-over and return take no lock, so a wake can only be lost in a race between a thread
// going to sleep and the one that should wake it. Rounds end with the pause before the next
// one placed all around the watch a waiting thread keeps (none, about its window, past its
// limit), with jobs short and long enough that Wait and, at a permitted count below the
// jobs, Run sleep too. A lost wake shows as a job that never runs (Wait times out) or a Run
// that never returns (the watchdog ends the test).
TEST(thread_pool, no_wake_is_lost_while_workers_and_the_caller_go_to_sleep) {
    const auto rounds = [](int count) {
        auto pool = krvCThreadMgr::Create(4, false);
        ASSERT_NE(pool, nullptr);
        timed_job quick, slow;
        slow.value = 7;
        const int kPausesUs[] = {0, 3, 40, 50, 60, 120, 480, 520, 900};
        const intptr_t kJobUs[] = {0, 1, 30, 80};
        int expected_runs = 0;
        for (int round = 0; round < count; ++round) {
            const int permitted = round % 3 == 2 ? 2 : 4;
            pool->SetThreadNum(permitted);
            const int jobs = 2 + round % 5;  // up to 6: beyond the workers, and the permitted count
            for (int j = 0; j < jobs; ++j) {
                timed_job& job = j == jobs - 1 ? slow : quick;  // the last job its worker runs
                ASSERT_EQ(pool->Run(&job, reinterpret_cast<void*>(kJobUs[(round + j) % 4])), 0u);
            }
            expected_runs += jobs;
            ASSERT_EQ(pool->Wait(kBound), 0u) << "round " << round << ": a job was never started";
            ASSERT_EQ(pool->GetResult(), 7u) << "round " << round;
            ASSERT_EQ(quick.runs.load() + slow.runs.load(), expected_runs) << "round " << round;
            busy_for(kPausesUs[round % std::size(kPausesUs)]);
        }
    };
    run_bounded("all processors", [&] { rounds(600); });
    run_bounded("one processor: no watch, every wait sleeps", [&] {
        ASSERT_TRUE(bind_to_this_processor());
        rounds(150);
    });
}

TEST(thread_pool, end_waits_for_the_jobs_and_ends_every_worker) {
    auto pool = krvCThreadMgr::Create(3, false);
    ASSERT_NE(pool, nullptr);
    held_job jobs[3];
    for (auto& job : jobs) ASSERT_EQ(pool->Run(&job, nullptr), 0u);
    for (auto& job : jobs) ASSERT_TRUE(job.begun());

    os::manual_event ended(false);
    std::thread ender([&] {
        pool.reset();
        ended.set();
    });
    for (auto& job : jobs) {
        EXPECT_EQ(ended.wait(50), os::wait_result::timed_out);
        job.release();
    }
    ender.join();
    for (auto& job : jobs) {
        EXPECT_EQ(job.runs.load(), 1);
        EXPECT_TRUE(thread_ended(job.thread_id));
    }
}

// A pool's events are descriptors; its workers sleep on a word and need none.
TEST(thread_pool, without_descriptors_no_pool_is_made_but_a_pool_made_before_starts_its_workers) {
    auto pool = krvCThreadMgr::Create(2, false);
    ASSERT_NE(pool, nullptr);
    held_job job(3, false);
    {
        krv_result error = 0;
        krvCThreadMgrWrapper wrapper;  // the same steps as below, with descriptors
        ASSERT_NE(wrapper.CreateThreadMgr(4, &error), nullptr);
        EXPECT_EQ(pool->Wait(0), 0u);
    }
    {
        // A worker started once beforehand, so that the sanitizers' type check of a worker's
        // thread needs no descriptor when the pool below starts one without them.
        auto warm = krvCThreadMgr::Create(2, false);
        ASSERT_NE(warm, nullptr);
        held_job once(3, false);
        EXPECT_EQ(warm->Run(&once, nullptr), 0u);
        EXPECT_EQ(warm->Wait(-1), 0u);
    }
    {
        no_descriptors_left limit;
        EXPECT_EQ(krvCThreadMgr::Create(2, false), nullptr);
        krv_result error = 0;
        krvCThreadMgrWrapper wrapper;
        EXPECT_EQ(wrapper.CreateThreadMgr(4, &error), nullptr);
        EXPECT_EQ(error, krv_rc::wrapper_no_pool_made);
        EXPECT_EQ(pool->Run(&job, nullptr), 0u) << "a new worker";
        EXPECT_EQ(pool->Wait(-1), 0u);
        EXPECT_EQ(pool->GetResult(), 3u);
    }
    // A worker whose record cannot be had is not started; the pool stays usable.
    held_job busy;
    krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(pool->Run(&busy, nullptr), krv_rc::ok) << "the idle worker needs no record";
    EXPECT_EQ(pool->Run(&job, nullptr), krv_rc::pool_no_worker);
    krv_aligned_malloc_fail_nth(0);
    busy.release();
    EXPECT_EQ(pool->Wait(-1), 0u);
    held_job second(3, false);
    EXPECT_EQ(pool->Run(&job, nullptr), 0u);
    EXPECT_EQ(pool->Run(&second, nullptr), 0u);
    EXPECT_EQ(pool->Wait(-1), 0u);
    EXPECT_EQ(pool->GetResult(), 3u);
}

TEST(thread_pool_wrapper, owns_borrows_and_sets_the_thread_counts) {
    krvCThreadMgrWrapper lender, borrower;
    EXPECT_EQ(borrower.ShareThreadMgr(&lender), krv_rc::wrapper_lender_has_no_pool);
    EXPECT_EQ(borrower.GetThreadMgr(), nullptr);

    krv_result error = 1;
    krvCThreadMgr* lent = lender.CreateThreadMgr(2, &error);
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(lender.DefaultThreadNum(), 2);
    EXPECT_EQ(lender.CreateThreadMgr(20, &error), lent);  // the same pool, grown to 8
    EXPECT_EQ(lent->GetMaxThreadNum(), 8);

    {
        krvCThreadMgrWrapper borrower2;
        ASSERT_NE(borrower2.CreateThreadMgr(2, &error), nullptr);
        krvCThreadMgrWrapper small_lender;
        ASSERT_NE(small_lender.CreateThreadMgr(3, &error), nullptr);
        ASSERT_NE(borrower.CreateThreadMgr(5, &error), nullptr);
        EXPECT_EQ(borrower.ShareThreadMgr(&small_lender), 0u);
        EXPECT_EQ(small_lender.GetThreadMgr()->GetMaxThreadNum(), 5);  // raised to the borrower's
        EXPECT_FALSE(borrower.OwnsPool());
        borrower.Reset();  // forgets, never destroys, a borrowed pool
        EXPECT_EQ(borrower2.ShareThreadMgr(&lender), 0u);
    }
    // borrower2 has ended: the lender's pool still works.
    held_job job(9, false);
    ASSERT_EQ(lent->Run(&job, nullptr), 0u);
    ASSERT_EQ(lent->Wait(-1), 0u);
    EXPECT_EQ(lent->GetResult(), 9u);

    // GetThreadMgr hands the pool out with the active count, else the default one.
    ASSERT_EQ(borrower.ShareThreadMgr(&lender), 0u);
    int processors = 0;
    krv_get_processor_num(&processors);
    const int active = std::min(3, processors);
    EXPECT_EQ(borrower.CalcThreadNum(3, 640, 360, 1280, 720), active);
    EXPECT_EQ(borrower.GetThreadMgr(), lent);
    EXPECT_EQ(lent->GetThreadNum(), active);
    EXPECT_EQ(borrower.CalcThreadNum(3, 640, 360, 320, 240), 1);
    borrower.GetThreadMgr();
    EXPECT_EQ(lent->GetThreadNum(), 1);
    EXPECT_EQ(lender.GetThreadMgr(), lent);
    EXPECT_EQ(lent->GetThreadNum(), 2);  // the lender's default
}

TEST(thread_pool_wrapper, recreates_only_a_pool_too_small) {
    krvCThreadMgrWrapper lender, wrapper;
    krv_result error = 0;
    krvCThreadMgr* own = wrapper.CreateThreadMgr(4, &error);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(wrapper.RecreateThreadMgr(3), 0u);
    EXPECT_EQ(wrapper.GetThreadMgr(), own);
    EXPECT_EQ(wrapper.RecreateThreadMgr(6), 0u);
    ASSERT_NE(wrapper.GetThreadMgr(), nullptr);
    EXPECT_EQ(wrapper.GetThreadMgr()->GetMaxThreadNum(), 6);
    EXPECT_EQ(wrapper.DefaultThreadNum(), 6);

    krvCThreadMgr* lent = lender.CreateThreadMgr(2, &error);
    ASSERT_EQ(wrapper.ShareThreadMgr(&lender), 0u);
    EXPECT_EQ(wrapper.RecreateThreadMgr(2), 0u);  // a borrowed pool is replaced, not destroyed
    EXPECT_TRUE(wrapper.OwnsPool());
    EXPECT_NE(wrapper.GetThreadMgr(), lent);
    EXPECT_EQ(lent->Wait(-1), 0u);
}

TEST(thread_count_rules, follow_the_picture_and_the_processors) {
    EXPECT_EQ(krv_calc_thread_num(4, 640, 360, 1280, 720), 4);
    EXPECT_EQ(krv_calc_thread_num(4, 640, 360, 640, 368), 1);  // the reference in whole blocks
    EXPECT_EQ(krv_calc_thread_num(4, 640, 360, 320, 240), 1);  // smaller
    EXPECT_EQ(krv_calc_thread_num(20, 640, 360, 1920, 1080), 8);
    EXPECT_EQ(krv_calc_thread_num(8, 640, 360, 7680, 40), 2);  // two rows of blocks
    EXPECT_EQ(krv_calc_thread_num(6, 480, 270, 480, 272), 1);
    EXPECT_EQ(krv_calc_thread_num(1, 640, 360, 1920, 1080), 1);
    EXPECT_EQ(krv_calc_thread_num(0, 640, 360, 1920, 1080), 0);
    EXPECT_EQ(krv_calc_thread_num(6, 640, 360, 720, 336), 6);  // fewer rows, more area

    const krv_thread_size_limit two_to_seven{640, 360, 2, 7}, four_to_eight{640, 360, 4, 8};
    const struct {
        int n;
        const krv_thread_size_limit* limit;
        int width, height;
        bool fits;
    } kChecks[] = {
        {2, &two_to_seven, 1280, 720, true},   {7, &two_to_seven, 1280, 720, true},
        {1, &two_to_seven, 1280, 720, false},  {8, &two_to_seven, 1280, 720, false},
        {2, &two_to_seven, 640, 368, false},   {2, &two_to_seven, 320, 240, false},
        {4, &four_to_eight, 1920, 1080, true}, {3, &four_to_eight, 1920, 1080, false},
        {8, &four_to_eight, 656, 360, true},
    };
    for (const auto& c : kChecks) {
        SCOPED_TRACE(testing::Message() << c.n << " threads, " << c.width << "x" << c.height);
        EXPECT_EQ(krv_check_thread_picture_size(c.n, *c.limit, c.width, c.height), c.fits);
    }

    const struct {
        int processors, requested, threads;
    } kClamps[] = {{4, 0, 4}, {4, -1, 4}, {4, 2, 2}, {4, 9, 4}, {16, 0, 8}, {16, 12, 8}, {0, 3, 1}};
    for (const auto& c : kClamps) {
        SCOPED_TRACE(testing::Message() << c.processors << " processors, " << c.requested << " asked");
        EXPECT_EQ(krv_clamp_thread_num(c.processors, c.requested), c.threads);
    }

    const krv_thread_table_row kTable[5] = {
        {352, 288, 1}, {640, 480, 2}, {1280, 720, 4}, {1920, 1088, 6}, {4096, 2304, 12}};
    EXPECT_EQ(krv_thread_num_by_table(8, kTable, 320, 240), 1);
    EXPECT_EQ(krv_thread_num_by_table(8, kTable, 640, 360), 2);
    EXPECT_EQ(krv_thread_num_by_table(8, kTable, 1280, 721), 6);  // height decides too
    EXPECT_EQ(krv_thread_num_by_table(3, kTable, 1920, 1080), 3);
    EXPECT_EQ(krv_thread_num_by_table(20, kTable, 3840, 2160), 8);
    EXPECT_EQ(krv_thread_num_by_table(5, kTable, 8192, 4320), 5);  // no row fits
}

TEST(pair_list, splits_ranges_into_bands) {
    using bands = std::vector<std::pair<uint32_t, uint32_t>>;
    const struct {
        const char* name;
        uint32_t total;
        int count;
        int first_extra;
        int mode;
        uint32_t scale;
        bands expect;
    } kCases[] = {
        {"23 in 4", 23, 4, 0, 0, 1, {{0, 4}, {5, 10}, {11, 16}, {17, 22}}},
        {"5 in 4: bands of two, the leftover joins", 5, 4, 0, 0, 1, {{0, 1}, {2, 4}}},
        {"1 in 3", 1, 3, 0, 0, 1, {{0, 0}}},
        {"0 in 2", 0, 2, 0, 0, 1, {{0, 0}}},
        {"one band", 23, 1, 0, 0, 1, {{0, 22}}},
        {"first band one longer", 23, 4, 1, 0, 1, {{0, 5}, {6, 11}, {12, 17}, {18, 22}}},
        {"only the flag's low bit counts", 23, 4, 2, 0, 1, {{0, 4}, {5, 10}, {11, 16}, {17, 22}}},
        {"even", 24, 4, 0, 0, 1, {{0, 5}, {6, 11}, {12, 17}, {18, 23}}},
        {"68 rows in 8 to pixel rows", 68, 8, 0, 1, 16,
         {{0, 127}, {128, 255}, {256, 383}, {384, 511}, {512, 655}, {656, 799}, {800, 943}, {944, 1087}}},
        {"scaled", 23, 4, 0, 1, 16, {{0, 79}, {80, 175}, {176, 271}, {272, 367}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        krvCPairList list;
        list.SetMode(c.mode);
        int eight = 8;
        list.Partition(99, 99, &eight, 0);  // leaves 8 pairs behind, to be cleared
        int count = c.count;
        list.Partition(c.scale, c.total, &count, c.first_extra);
        ASSERT_EQ(count, int(c.expect.size()));
        const auto& pairs = list.Pairs();
        ASSERT_GE(pairs.size(), c.expect.size());
        for (size_t i = 0; i < pairs.size(); ++i) {
            SCOPED_TRACE(i);
            const auto want = i < c.expect.size() ? c.expect[i] : std::pair<uint32_t, uint32_t>{0, 0};
            EXPECT_EQ(pairs[i].start, want.first);
            EXPECT_EQ(pairs[i].end, want.second);
        }
    }
}

TEST(pair_list, set_pair_ends_the_previous_band_or_leaves_both_open) {
    krvCPairList plain;
    plain.SetPair(0, 9, 0);
    plain.SetPair(10, 30, 1);
    plain.SetPair(20, 40, 3);  // grows over an unset pair
    ASSERT_EQ(plain.Pairs().size(), 4u);
    EXPECT_EQ(plain.Pairs()[0].end, 9u);
    EXPECT_EQ(plain.Pairs()[1].start, 10u);
    EXPECT_EQ(plain.Pairs()[1].end, 30u);
    EXPECT_EQ(plain.Pairs()[2].end, 19u);
    EXPECT_EQ(plain.Pairs()[3].start, 20u);
    EXPECT_EQ(plain.Pairs()[3].end, 40u);

    EXPECT_EQ(plain.At(1)->start, 10u);
    EXPECT_EQ(plain.GetEnd(2), 19u);
    const auto* storage = plain.Pairs().data();
    plain.Clear();
    EXPECT_TRUE(plain.Pairs().empty());
    plain.SetPair(5, 6, 0);  // the storage is kept
    EXPECT_EQ(plain.Pairs().data(), storage);
    EXPECT_EQ(plain.GetEnd(0), 6u);

    krvCPairList open;
    open.SetMode(1);
    open.SetPair(0, 9, 0);
    open.SetPair(10, 30, 1);
    ASSERT_EQ(open.Pairs().size(), 2u);
    for (const auto& pair : open.Pairs()) {
        EXPECT_EQ(pair.start, 0u);
        EXPECT_EQ(pair.end, krvCPairList::kOpenEnd);
    }
}

}  // namespace
