#include "common/platform/util/singleton_life.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/platform/util/allocator.h"
#include "common/platform/util/clock.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "common/platform/util/tls_slots.h"

namespace singleton_life_test {

std::string g_calls;
void f() {
    g_calls += 'f';
}
void g() {
    g_calls += 'g';
}
void h() {
    g_calls += 'h';
}
void late() {
    g_calls += 'l';
}
// Registers another function while the run goes on: it runs in the same run.
void adds_late() {
    g_calls += 'a';
    tvn::singleton_life_t::add(&late);
}
// A clean-up that removes itself first, as every singleton's clean-up does.
void removes_itself() {
    tvn::singleton_life_t::remove(&removes_itself);
    g_calls += 'r';
}

TEST(singleton_life, runs_newest_first_each_once) {
    struct run_case {
        const char* name;
        std::vector<tvn::singleton_life_t::cleanup_fn> added;
        std::vector<tvn::singleton_life_t::cleanup_fn> removed;
        const char* expect;
    };
    const run_case cases[] = {
        {"reverse order", {&f, &g, &h}, {}, "hgf"},
        {"duplicate registers once", {&f, &f, &g}, {}, "gf"},
        {"removed is not called", {&f, &g, &h}, {&g, &late}, "hf"},
        {"added during the run", {&f, &adds_late}, {}, "alf"},
        {"self-removing clean-up", {&removes_itself, &g}, {}, "gr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        for (auto fn : c.added)
            tvn::singleton_life_t::add(fn);
        for (auto fn : c.removed)
            tvn::singleton_life_t::remove(fn);
        tvn::singleton_life_t::run_all();
        EXPECT_EQ(g_calls, c.expect);
        EXPECT_EQ(tvn::singleton_life_t::count(), 0u);
    }
}

// A singleton registers under its own lock, and its clean-up takes that lock: while a clean-up
// runs, another thread must still be able to register, or the two lock each other out.
std::atomic<bool> g_registered{false};
bool g_registered_meanwhile = false;
void registers_from_another_thread() {
    std::thread([] {
        tvn::singleton_life_t::add(&late);
        g_registered.store(true);
    }).detach();  // not joined: held up by the registry, it would never end
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_registered.load() && std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
    g_registered_meanwhile = g_registered.load();
}

TEST(singleton_life, a_clean_up_runs_without_the_registrys_lock) {
    g_calls.clear();
    tvn::singleton_life_t::add(&registers_from_another_thread);
    tvn::singleton_life_t::run_all();
    EXPECT_TRUE(g_registered_meanwhile) << "the other thread waited for the clean-up to end";
    EXPECT_EQ(g_calls, "l") << "and what it registered ran in the same run";
    while (!g_registered.load())
        std::this_thread::yield();
    tvn::singleton_life_t::run_all();
}

TEST(singleton_life, count_reports_registered_functions) {
    tvn::singleton_life_t::add(&f);
    tvn::singleton_life_t::add(&g);
    tvn::singleton_life_t::add(&f);
    EXPECT_EQ(tvn::singleton_life_t::count(), 2u);
    tvn::singleton_life_t::remove(&f);
    EXPECT_EQ(tvn::singleton_life_t::count(), 1u);
    tvn::singleton_life_t::run_all();
}

// A program that exits without shutting the library down leaves its threads running while
// exit runs the static destructors. Each case starts a thread that uses a process-wide object
// without pause, then exits: the object must still be there, or the child crashes. Several
// children per case, as the thread has to be caught inside the object at the wrong moment.
TEST(singleton_life_DeathTest, process_wide_objects_outlive_threads_still_running_at_exit) {
    struct use_case {
        const char* name;
        bool (*ready)();  // makes the object; false when it cannot exist here
        void (*use)();
    };
    static uint32_t slot = 0;
    const use_case cases[] = {
        {"precise clock", [] { return tvn::precise_clock_t::get() != nullptr; }, [] { tvn::publish_clocks(); }},
        {"process allocator", [] { return tvn::tvn_allocator_t::instance() != nullptr; },
         [] {
             // More than the thread's own cache holds: the rest goes through the shared one.
             tvn::tvn_allocator_t* a = tvn::tvn_allocator_t::instance();
             uint8_t* blocks[512];
             for (auto& b : blocks)
                 b = a->alloc(64);
             for (auto* b : blocks)
                 a->free(b, 64);
         }},
        {"thread manager", [] { return tvn::thread_mgr_t::instance() != nullptr; },
         [] { tvn::thread_mgr_t::instance()->find_by_type(tvn::thread_type::timer); }},
        {"thread slots", [] { return tvn::alloc_slot(&slot) == 0; },
         [] {
             void* value = nullptr;
             tvn::set_slot(slot, &slot, nullptr);
             tvn::get_slot(slot, &value);
         }},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 10; ++round) {
            EXPECT_EXIT(
                {
                    if (!c.ready()) std::exit(2);
                    std::atomic<bool> running{false};
                    std::thread([&running, use = c.use] {
                        for (;;) {
                            use();
                            running.store(true, std::memory_order_relaxed);
                        }
                    }).detach();
                    while (!running.load(std::memory_order_relaxed)) {
                    }
                    std::exit(0);
                },
                testing::ExitedWithCode(0), "")
                << c.name << ", round " << round;
        }
    }
}

// Library shut-down gives up on a thread whose join times out (a DNS-SD event thread after
// 2 s, the lifetime thread after 10 s), and that thread goes on allocating: shut-down must
// leave the process allocator in place: a thread's round through a destroyed one crashes, or
// stops going round (the child then fails with 3).
TEST(singleton_life_DeathTest, the_process_allocator_outlives_library_shut_down) {
    for (int round = 0; round < 10; ++round) {
        EXPECT_EXIT(
            {
                tvn::util_init();
                tvn::tvn_allocator_t::instance();
                std::atomic<uint32_t> rounds{0};
                std::thread([&rounds] {
                    for (;;) {
                        tvn::tvn_allocator_t* a = tvn::tvn_allocator_t::instance();
                        uint8_t* blocks[512];  // more than the thread's cache: the shared one too
                        for (auto& b : blocks)
                            b = a->alloc(64);
                        for (auto* b : blocks)
                            a->free(b, 64);
                        rounds.fetch_add(1, std::memory_order_relaxed);
                    }
                }).detach();
                while (rounds.load(std::memory_order_relaxed) == 0) {
                }
                if (tvn::util_uninit() != 0) std::exit(4);
                const uint32_t seen = rounds.load(std::memory_order_relaxed);
                const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (rounds.load(std::memory_order_relaxed) < seen + 3) {
                    if (std::chrono::steady_clock::now() > bound) std::exit(3);
                }
                std::exit(0);
            },
            testing::ExitedWithCode(0), "")
            << "round " << round;
    }
}

}  // namespace
