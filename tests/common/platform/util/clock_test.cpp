#include "common/platform/util/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <thread>
#include <vector>

#include "common/platform/util/singleton_life.h"

namespace clock_test {

// A counter the test moves by hand (frequency 1000 per second: one count per ms).
int64_t g_counter = 0;
int64_t fake_counter() {
    return g_counter;
}

TEST(precise_clock, never_goes_backwards_and_ignores_absurd_jumps) {
    struct step {
        int64_t counter;
        uint32_t expect;
    };
    const step steps[] = {
        {1000, 1000},                 // first reading
        {1500, 1500},                 // forward
        {1200, 1500},                 // backwards: the last tick again
        {1600, 1600},                 // forward again from the stored value
        {1600 + 604800000001, 1600},  // more than a week ahead: ignored, not stored
        {1700, 1700},
        {1700 + 604800000000, uint32_t(1700 + 604800000000)},  // exactly a week is taken
    };
    g_counter = 0;
    tvn::precise_clock_t clock(1000, &fake_counter);
    ASSERT_TRUE(clock.usable());
    for (const auto& s : steps) {
        g_counter = s.counter;
        EXPECT_EQ(clock.read_ms(), s.expect) << "counter " << s.counter;
    }
}

TEST(precise_clock, converts_counts_to_ms_by_frequency_and_rejects_no_frequency) {
    g_counter = 3000000123;  // a 1 GHz-like counter: 3000 ms and a bit
    tvn::precise_clock_t ns_clock(1000000000, &fake_counter);
    EXPECT_EQ(ns_clock.read_ms(), 3000u);
    g_counter = 7;
    tvn::precise_clock_t odd(3, &fake_counter);  // 7 counts at 3 per second: 2333.33 ms
    EXPECT_EQ(odd.read_ms(), 2333u);
    EXPECT_FALSE(tvn::precise_clock_t(0, &fake_counter).usable());
}

uint32_t boot_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

TEST(now_ms, falls_back_to_the_system_tick_after_shutdown) {
    ASSERT_NE(tvn::precise_clock_t::get(), nullptr);
    tvn::singleton_life_t::run_all();
    EXPECT_EQ(tvn::precise_clock_t::get(), nullptr) << "not created again";
    const uint32_t before = boot_ms();
    const uint32_t tick = tvn::now_ms();
    const uint32_t after = boot_ms();
    EXPECT_LE(tick - before, after - before);
}

TEST(now_ms, published_values_win_until_withdrawn) {
    tvn::publish_clocks();
    const uint32_t published = tvn::now_ms();
    const uint64_t wall = tvn::now_epoch_ms();
    // Spin until the real clocks have moved on; the published values must not.
    while (tvn::precise_ms() == published || tvn::now_us() / 1000 == wall) {
    }
    EXPECT_EQ(tvn::now_ms(), published);
    EXPECT_EQ(tvn::now_epoch_ms(), wall);
    tvn::withdraw_published_clocks();
    EXPECT_NE(tvn::now_ms(), published);
    EXPECT_NE(tvn::now_epoch_ms(), wall);
}

TEST(now_ms, is_monotonic_across_threads) {
    std::vector<std::thread> threads;
    std::vector<int> backwards(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&backwards, t] {
            uint32_t last = tvn::now_ms();
            for (int i = 0; i < 200000; ++i) {
                const uint32_t now = tvn::now_ms();
                if (int32_t(now - last) < 0) ++backwards[t];
                last = now;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (int b : backwards)
        EXPECT_EQ(b, 0);
}

TEST(now_us, agrees_with_the_system_wall_clock) {
    const uint64_t ours = tvn::now_us();
    const uint64_t theirs = uint64_t(time(nullptr)) * 1000000;
    EXPECT_LT(ours > theirs ? ours - theirs : theirs - ours, 2000000u);
    EXPECT_EQ(tvn::now_epoch_ms() / 1000, tvn::now_us() / 1000000);
}

}  // namespace
