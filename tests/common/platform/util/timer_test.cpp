/*
 * Checks timers on a queue whose time the tests move themselves, so intervals pass without real
 * waiting. Many cases arm a timer on the fixture's thread, raise a tick count, advance the queue
 * by the same tick and let a recording sink note the timer id with that count; the expected ticks
 * then follow from the interval at 10 ms a tick. Later cases go through process_timer with a fake
 * millisecond clock, or spawn managed threads inside short-lived std::threads. The count must go
 * up before the queue advances, because the sink reads it during the firing.
 */
#include "common/platform/util/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "msg_test_support.h"

namespace timer_test {

using tvn::ref_auto_ptr;
using tvn::thread_wrapper_t;
using tvn::timer_elem_t;
using tvn::timer_it;

// Records each firing as (timer id, wheel tick); runs an optional action.
class recording_sink : public tvn::timer_sink_it {
public:
    // The firing is stored before the action runs, so an action that counts firings sees the
    // current one too. tick has to point at a counter before the first firing, since it is read
    // here each time.
    void on_timer(timer_it* t) override {
        fired.push_back({t->id(), *tick});
        if (action) action(t);
    }
    struct firing {
        int32_t id;
        uint64_t tick;
    };
    std::vector<firing> fired;
    std::function<void(timer_it*)> action;
    const uint64_t* tick = nullptr;
};

// A counted sink: shows whether a timer still holds it.
class counted_sink final : public recording_sink, public tvn::ref_count_t<tvn::null_lock> {
public:
    void* query(uint32_t id, uint32_t version) override {
        return tvn::ref_count_t<tvn::null_lock>::query(id, version);
    }
    void on_final_release() override {}  // lives on the test's stack
};

// A thread object with a timer queue, its wheel moved by hand one tick at a time.
class wheel : public testing::Test {
protected:
    wheel()
        : thread_(tvn::make_ref<thread_wrapper_t>(tvn::thread_flag::attached, 0, nullptr, true, "wheel")) {
        thread_->create_timer_queue();
        // The sink reads the count through a pointer, so each firing is stamped with the value
        // tick_ has at that moment.
        sink_.tick = &tick_;
    }
    // Looked up on each call, as the answer is null once drop_timer_queue() has run.
    tvn::timer_queue_t* queue() { return thread_->timer_queue(); }
    // With the count raised first, a timer of one tick armed at 0 is recorded at 1. Single ticks
    // matter too: during one advance(n) the sink would read the same count for every firing.
    void step(uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) {
            ++tick_;
            queue()->advance(1);
        }
    }
    // Keeps order and repeats, so comparing the whole vector also catches an extra or doubled
    // firing.
    std::vector<uint64_t> ticks_of(int32_t id) const {
        std::vector<uint64_t> out;
        for (const auto& f : sink_.fired) {
            if (f.id == id) out.push_back(f.tick);
        }
        return out;
    }

    ref_auto_ptr<thread_wrapper_t> thread_;
    recording_sink sink_;
    uint64_t tick_ = 0;
};

// A position is held as base-64 digits, lowest first: 100 is 1 * 64 + 36, so d0 is 36 and d1 is 1.
// carry is a bit mask of the digits the addition reached, from bit 0 up: 63 + 1 empties d0 and
// moves d1, giving 3, and 4095 + 1 runs on into d2, giving 7. 10 + 64 leaves d0 at 10 yet still
// gives 3. After 16777215 + 1 the four digits wrap to 0 and the fifth stays 0.
TEST(timer_position, digits_and_carries) {
    struct add_case {
        uint32_t start, n;
        uint32_t d0, d1, d2, d3, carry;
    };
    const add_case cases[] = {
        {0, 0, 0, 0, 0, 0, 0},         {0, 1, 1, 0, 0, 0, 1},       {63, 1, 0, 1, 0, 0, 3},
        {4095, 1, 0, 0, 1, 0, 7},      {262143, 1, 0, 0, 0, 1, 15}, {10, 64, 10, 1, 0, 0, 3},
        {16777215, 1, 0, 0, 0, 0, 15}, {100, 0, 36, 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        tvn::timer_pos_t p;
        p.set(c.start);
        // A stale value, to show that add overwrites carry even when it adds 0.
        p.carry = 99;
        p.add(c.n);
        EXPECT_EQ(p.total, c.start) << "add never changes the total";
        EXPECT_EQ((std::vector<uint32_t>{p.d[0], p.d[1], p.d[2], p.d[3], p.d[4]}),
                  (std::vector<uint32_t>{c.d0, c.d1, c.d2, c.d3, 0}));
        EXPECT_EQ(p.carry, c.carry);
    }
    tvn::timer_pos_t p;
    p.set(0xFFFFFFFF);
    EXPECT_EQ(p.total, tvn::kMaxTimerTicks) << "capped";
}

// Below 640 ms the interval passes through unchanged. Off the grid the flag decides: 1000 lies
// between 640 and 1280 and becomes 640 when exact is true, 1280 when it is false.
TEST(timer_interval, rounding_to_the_640_ms_grid) {
    struct round_case {
        uint32_t ms;
        bool exact;
        uint32_t expect;
    };
    const round_case cases[] = {{639, false, 639}, {640, true, 640},    {1000, false, 1280},
                                {1000, true, 640}, {1280, false, 1280}, {0, false, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(tvn::timer_round_interval(c.ms, c.exact), c.expect) << c.ms << " " << c.exact;
}

// Exact intervals become whole ticks with a minimum of 1, so 0 and 5 ms both give 1. Inexact ones
// of 640 ms or more are cut down to a multiple of 64 ticks: 1300 ms holds two periods, hence 128.
// The table accepts 16515070 ticks and gets 8 for one more.
TEST_F(wheel, schedule_converts_and_checks_its_interval) {
    struct schedule_case {
        uint32_t ms;
        bool exact;
        int result;
        uint32_t ticks;
    };
    const schedule_case cases[] = {
        {5, true, 0, 1},         {0, true, 0, 1},
        {1000, false, 0, 64},    {1300, false, 0, 128},
        {639, false, 0, 63},     {1000, true, 0, 100},
        {5120, false, 0, 512},   {165150709, true, 0, 16515070},
        {165150710, true, 8, 0}, {0xFFFFFFFF, false, 0, 16515072 / 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        timer_elem_t t(1, thread_);
        const int r = t.schedule(&sink_, c.ms, 1, c.exact);
        if (c.ms == 0xFFFFFFFF) {
            // Rounded down to the grid first, it is still above the limit.
            EXPECT_EQ(r, 8);
            continue;
        }
        EXPECT_EQ(r, c.result);
        if (r == 0) {
            EXPECT_EQ(t.interval_ticks(), c.ticks);
            EXPECT_EQ(t.schedule(&sink_, 10, 1, true), 10) << "already armed";
            EXPECT_EQ(t.cancel(), 0);
        }
        // Reached after a refusal as well as after a cancel: with nothing armed, cancel answers 9.
        EXPECT_EQ(t.cancel(), 9);
    }
    timer_elem_t t(1, thread_);
    EXPECT_EQ(t.schedule(nullptr, 10, 1, true), 2);
    auto plain = tvn::make_ref<thread_wrapper_t>(tvn::thread_flag::attached, 0, nullptr, false, "no timers");
    timer_elem_t unbound(1, plain);
    EXPECT_EQ(unbound.schedule(&sink_, 10, 1, true), 9) << "no timer queue";
}

TEST_F(wheel, exact_timers_fire_their_own_tick_whatever_the_wheels_stand_at) {
    std::mt19937 rng(1104);
    // The lengths sit around 64, 4096 and 262144, the spans of one, two and three wheels, where an
    // entry starts to need a coarser wheel.
    const uint32_t lengths[] = {1, 2, 62, 63, 64, 65, 100, 127, 128, 4095, 4096, 4097, 5000, 262143, 262145};
    int32_t id = 0;
    for (uint32_t ticks : lengths) {
        for (int offset = 0; offset < 3; ++offset) {
            // A random start leaves the wheels at arbitrary positions, so the due tick may lie
            // across a wrap. The fixed seed makes a failure repeatable.
            step(rng() % 5000);
            timer_elem_t t(++id, thread_);
            ASSERT_EQ(t.schedule(&sink_, ticks * 10, 1, true), 0);
            const uint64_t armed = tick_;
            // Goes more than a full round of 64 slots past the due tick, so a one-shot that fired
            // again on the next round would show up as a second entry.
            step(ticks + 70);
            EXPECT_EQ(ticks_of(id), std::vector<uint64_t>{armed + ticks}) << ticks << " ticks from " << armed;
            EXPECT_FALSE(t.armed());
        }
    }
    EXPECT_EQ(queue()->entries(), 0u);
}

TEST_F(wheel, inexact_timers_land_on_the_nearer_640_ms_boundary_and_keep_the_grid) {
    int32_t id = 0;
    for (uint32_t ms : {640u, 1280u, 1300u, 5120u, 40319u, 40320u}) {
        // Armed at every kind of place within a 640 ms period, and deep in the coarser wheels.
        for (uint64_t at : {0u, 1u, 31u, 32u, 33u, 63u}) {
            // Moves to the wanted offset within a 64-tick period, then on by 0 to 54 whole periods
            // depending on id. With tick_ % 64 at 33 and at = 1 the first part is 32.
            step((at - tick_ % 64 + 64) % 64 + 64 * (id % 7) * 9);
            const uint32_t ticks = ms / 640 * 64;
            timer_elem_t t(++id, thread_);
            ASSERT_EQ(t.schedule(&sink_, ms, 3, false), 0);
            const uint64_t due = tick_ + ticks;
            // Three full periods, plus room for a first firing that lands up to 32 ticks late.
            step(3 * ticks + 128);
            const auto fired = ticks_of(id);
            ASSERT_EQ(fired.size(), 3u) << ms;
            // Armed at tick 33 with 640 ms, a timer is due at 97, which is 33 past the boundary at
            // 64, so it fires at 128. Armed at 31 it is due at 95 and fires at 64, after only 33
            // ticks. The periods after the first are full length.
            const uint64_t before = due / 64 * 64;
            const uint64_t expect = due - before < 32 ? before : before + 64;  // a tie goes later
            EXPECT_EQ(fired[0], expect) << ms << " ms due at " << due;
            EXPECT_EQ(fired[1] - fired[0], ticks);
            EXPECT_EQ(fired[2] - fired[1], ticks);
        }
    }
}

// A repeat count of 3 at 3 ticks gives firings at 3, 6 and 9. A count of 0 goes on until
// cancelled, so 2 ticks over a run of 200 give 100 firings.
TEST_F(wheel, repeat_counts_and_rearming_from_the_callback) {
    timer_elem_t three(1, thread_), forever(2, thread_), again(3, thread_), repeating(4, thread_);
    int rearm_result = -1, repeat_rearm = -1;
    sink_.action = [&](timer_it* t) {
        // The sink has already recorded the current firing, so a size of 1 means the first one.
        // Without that check the one-shot would arm itself again each time. Armed anew at tick 1
        // for 5 ticks, it fires at 6.
        if (t == &again && ticks_of(3).size() == 1) rearm_result = again.schedule(&sink_, 50, 1, true);
        if (t == &repeating) repeat_rearm = repeating.schedule(&sink_, 50, 1, true);
    };
    ASSERT_EQ(three.schedule(&sink_, 30, 3, true), 0);
    ASSERT_EQ(forever.schedule(&sink_, 20, 0, true), 0);
    ASSERT_EQ(again.schedule(&sink_, 10, 1, true), 0);
    ASSERT_EQ(repeating.schedule(&sink_, 100, 0, true), 0);
    step(200);
    EXPECT_EQ(ticks_of(1), (std::vector<uint64_t>{3, 6, 9}));
    EXPECT_FALSE(three.armed());
    EXPECT_EQ(ticks_of(2).size(), 100u);
    EXPECT_TRUE(forever.armed());
    EXPECT_EQ(rearm_result, 0) << "a one-shot timer is idle in its callback";
    EXPECT_EQ(ticks_of(3), (std::vector<uint64_t>{1, 6}));
    EXPECT_EQ(repeat_rearm, 10) << "a repeating timer is still armed";
    EXPECT_EQ(forever.cancel(), 0);
    EXPECT_EQ(repeating.cancel(), 0);
    step(200);
    EXPECT_EQ(ticks_of(2).size(), 100u) << "nothing after the cancel";
}

// 63 ticks are one short of a full round of the finest wheel. The first firing comes after 63, but
// later ones are a whole round apart: 63 + 64 = 127. A repeating 630 ms timer thus has a period of
// 640 ms.
TEST_F(wheel, a_repeating_630_ms_timer_comes_round_every_64_ticks) {
    timer_elem_t t(7, thread_);
    ASSERT_EQ(t.schedule(&sink_, 630, 0, true), 0);
    step(63 + 64 * 3);
    EXPECT_EQ(ticks_of(7), (std::vector<uint64_t>{63, 127, 191, 255}));
}

TEST_F(wheel, cancel_inside_the_callback_and_destruction_while_armed) {
    auto doomed = std::make_unique<timer_elem_t>(1, thread_);
    timer_elem_t self_cancel(2, thread_);
    sink_.action = [&](timer_it* t) {
        if (t == &self_cancel) {
            EXPECT_EQ(self_cancel.cancel(), 0);
        }
    };
    ASSERT_EQ(doomed->schedule(&sink_, 100, 0, true), 0);
    ASSERT_EQ(self_cancel.schedule(&sink_, 20, 0, true), 0);
    doomed.reset();  // its entry stays behind, cancelled
    // The destroyed timer was due at tick 10. The run takes the wheel past that slot, where the
    // entry left behind is freed, so entries() ends at 0.
    step(50);
    EXPECT_TRUE(ticks_of(1).empty());
    EXPECT_EQ(ticks_of(2), std::vector<uint64_t>{2});
    EXPECT_EQ(queue()->entries(), 0u);
}

TEST_F(wheel, deposits_delete_themselves_after_their_last_firing_or_a_cancel) {
    counted_sink sink;
    sink.tick = &tick_;
    // The count starts at 0 and is 1 from here, so the later values show what a deposit adds and
    // gives back.
    sink.add_ref();  // the test's own reference
    auto* once = tvn::timer_deposit_ref_sink_t::create(1, thread_);
    ASSERT_EQ(once->schedule(&sink, 30, 2, true), 0);
    EXPECT_EQ(sink.count(), 2) << "the deposit holds its sink";
    // The firings come at ticks 3 and 6. The second one ends the deposit, so once must not be used
    // after this.
    step(10);
    EXPECT_EQ(sink.fired.size(), 2u);
    EXPECT_EQ(sink.count(), 1) << "the deposit is gone, and its reference with it";

    auto* cancelled = tvn::timer_deposit_ref_sink_t::create(2, thread_);
    ASSERT_EQ(cancelled->schedule(&sink, 30, 5, true), 0);
    EXPECT_EQ(cancelled->cancel(), 0);
    EXPECT_EQ(sink.count(), 1) << "cancel lets go of the sink";
    // Cancel gave the sink back at once, but the entry stays until the wheel reaches its slot, 3
    // ticks on.
    step(5);
    EXPECT_EQ(queue()->entries(), 0u) << "freed (and deleted: the sanitizer build checks for leaks)";

    auto* endless = tvn::timer_deposit_t::create(3, thread_);
    // A refused schedule leaves the deposit with its creator, who has to destroy it; an accepted
    // one ends by itself.
    EXPECT_EQ(endless->schedule(&sink, 30, 0, true), 12) << "a deposit must end";
    endless->destroy();  // still the creator's

    // Cancelled and armed again: the stale entry does not take the deposit with it.
    auto* twice = tvn::timer_deposit_t::create(4, thread_);
    ASSERT_EQ(twice->schedule(&sink_, 100, 1, true), 0);
    ASSERT_EQ(twice->cancel(), 0);
    // Both entries are counted from tick 15: the cancelled one is due at 25, the new one at 35.
    // The deposit has to outlive the first being freed in order to fire at the second.
    ASSERT_EQ(twice->schedule(&sink_, 200, 1, true), 0);
    step(300);
    EXPECT_EQ(ticks_of(4), std::vector<uint64_t>{15 + 20});
    EXPECT_EQ(queue()->entries(), 0u);
}

TEST_F(wheel, a_closed_queue_fires_nothing_and_leaves_timers_harmless) {
    timer_elem_t armed(1, thread_);
    ASSERT_EQ(armed.schedule(&sink_, 20, 0, true), 0);
    auto* deposit = tvn::timer_deposit_t::create(2, thread_);
    ASSERT_EQ(deposit->schedule(&sink_, 20, 1, true), 0);
    // Taken before the drop, as the thread answers null afterwards. This reference keeps the queue
    // alive for the advances below.
    ref_auto_ptr<tvn::timer_queue_t> q = queue();
    thread_->drop_timer_queue();
    EXPECT_EQ(thread_->timer_queue(), nullptr);
    EXPECT_FALSE(armed.armed());
    EXPECT_EQ(armed.cancel(), 9);
    EXPECT_EQ(armed.schedule(&sink_, 20, 0, true), 9) << "the queue is closed";
    for (int i = 0; i < 10; ++i)
        q->advance(1);
    EXPECT_TRUE(sink_.fired.empty());
    EXPECT_EQ(q->entries(), 0u);
    EXPECT_EQ(thread_->process_timer(), 9) << "no timer queue any more";
}

// Milliseconds that fake_now shows to the threads. The tests share it, so each sets a start value
// before it installs the clock.
uint32_t g_now = 0;
uint32_t fake_now() {
    return g_now;
}

// A wheel moved in jumps of ticks_to_next() fires exactly what a wheel moved one tick at a
// time fires, at the same ticks, across all four wheels and their cascades.
TEST_F(wheel, jumping_to_the_next_occupied_slot_fires_as_stepping_does) {
    EXPECT_EQ(queue()->ticks_to_next(), tvn::timer_queue_t::kNothingArmed);
    auto jumper = tvn::make_ref<thread_wrapper_t>(tvn::thread_flag::attached, 0, nullptr, true, "jumper");
    jumper->create_timer_queue();
    tvn::timer_queue_t* jq = jumper->timer_queue();
    recording_sink jump_sink;
    uint64_t jump_tick = 0;
    jump_sink.tick = &jump_tick;

    std::mt19937 rng(64);
    std::vector<std::unique_ptr<timer_elem_t>> stepped, jumped;
    for (int i = 0; i < 300; ++i) {
        // Spread over every wheel: up to about 5,000 s (500,000 ticks).
        const uint32_t ms = 10 + rng() % (i % 3 == 0 ? 700 : i % 3 == 1 ? 300000 : 5000000);
        const uint32_t repeat = 1 + rng() % 3;
        const bool exact = rng() % 2 == 0;
        stepped.push_back(std::make_unique<timer_elem_t>(i, thread_));
        jumped.push_back(std::make_unique<timer_elem_t>(i, jumper));
        // Both queues get the same draw. The firings are later compared index by index, so those
        // of one tick must come in the same order too.
        ASSERT_EQ(stepped.back()->schedule(&sink_, ms, repeat, exact), 0);
        ASSERT_EQ(jumped.back()->schedule(&jump_sink, ms, repeat, exact), 0);
    }
    EXPECT_EQ(jq->ticks_to_next(), 1u) << "fine timers of 10 ms are due at the next tick";
    // Cancelled entries still occupy their slot until the wheel frees them there.
    stepped[0]->cancel();
    jumped[0]->cancel();

    // Longer than the longest single interval, about 500,000 ticks, so each timer that is not
    // cancelled fires at least once. Repeats can reach beyond the end, so the entries left over
    // are compared with each other and not with 0.
    constexpr uint64_t kTicks = 600000;
    step(kTicks);
    uint64_t moves = 0;
    while (jump_tick < kTicks) {
        const uint32_t next = jq->ticks_to_next();
        // Stops at kTicks so that both queues end on the same tick, and moves by at least 1 so
        // that an answer of 0 cannot stall the loop.
        const uint64_t n = std::min<uint64_t>(kTicks - jump_tick, next == 0 ? 1 : next);
        // A jump ends on the next occupied slot, so a timer fires on the jump's last tick and the
        // count set beforehand fits it. A jump that went too far would stamp the firing with a
        // later tick and fail the comparison.
        jump_tick += n;
        jq->advance(static_cast<uint32_t>(n));
        ++moves;
    }
    ASSERT_EQ(jump_sink.fired.size(), sink_.fired.size());
    for (size_t i = 0; i < sink_.fired.size(); ++i) {
        EXPECT_EQ(jump_sink.fired[i].id, sink_.fired[i].id) << "firing " << i;
        EXPECT_EQ(jump_sink.fired[i].tick, sink_.fired[i].tick) << "firing " << i;
    }
    EXPECT_LT(moves, kTicks / 100) << "the quiet stretches were crossed in single moves";
    EXPECT_EQ(jq->entries(), queue()->entries());
    stepped.clear();
    jumped.clear();
    jumper->drop_timer_queue();
}

TEST_F(wheel, process_timer_steps_with_the_clock_at_most_49_a_pass_and_jumps_a_stall) {
    g_now = 1000;
    thread_->set_timer_clock(&fake_now);
    EXPECT_EQ(queue()->step_ms(), 640u) << "coarse until the first timer";
    timer_elem_t t(1, thread_);
    // Arming brings the step down from 640 ms to one tick, so from here 10 ms of clock make one
    // firing.
    ASSERT_EQ(t.schedule(&sink_, 10, 0, true), 0);
    EXPECT_EQ(queue()->step_ms(), 10u);
    auto count = [&] { return sink_.fired.size(); };

    g_now += 9;
    ASSERT_EQ(thread_->process_timer(), 0);
    EXPECT_EQ(count(), 0u) << "less than a tick";
    g_now += 1;
    thread_->process_timer();
    EXPECT_EQ(count(), 1u);

    // One firing came before, so 49 steps bring the count to 50. The 11 ticks left over stay owed,
    // and the next pass runs them: 61.
    g_now += 600;  // 60 ticks behind
    thread_->process_timer();
    EXPECT_EQ(count(), 50u) << "49 steps in one pass";
    thread_->process_timer();
    EXPECT_EQ(count(), 61u) << "the rest in the next";

    // 500 ticks behind is treated as a stall. One tick is run, and the 4990 ms that remain are the
    // figure in the warning; they are skipped and not made up later.
    g_now += 5000;
    std::string log = msg_test::logged_during([&] { thread_->process_timer(); });
    EXPECT_EQ(count(), 62u) << "one tick's timers, then the clock jumps";
    EXPECT_NE(log.find("WARNING"), std::string::npos);
    EXPECT_NE(
        log.find("thread_wrapper_t::process_timer should wake up from sleep, hurry up, elapsed_ms = 4990"),
        std::string::npos)
        << log;
    log = msg_test::logged_during([&] {
        g_now += 20;
        thread_->process_timer();
    });
    EXPECT_EQ(count(), 64u) << "continues from the new time";
    EXPECT_EQ(log.find("WARNING"), std::string::npos);
}

// The library running for one test: its threads must not outlive the test.
struct library_running {
    library_running() { tvn::util_init(); }
    ~library_running() { tvn::util_uninit(); }
};

// The loop sleeps timer_wait_ms(); waking after it, the thread is not behind: the long quiet
// stretch is crossed at once, the timer fires on time and nothing is logged.
TEST_F(wheel, a_thread_sleeps_until_its_next_timer_and_catches_up_without_a_warning) {
    g_now = 50000;
    thread_->set_timer_clock(&fake_now);
    EXPECT_EQ(thread_->timer_wait_ms(), -1) << "no timer: no time-out";
    timer_elem_t t(1, thread_);
    ASSERT_EQ(t.schedule(&sink_, 100000, 1, true), 0);
    const uint32_t due = g_now + 100000;
    // Puts the clock inside a tick, so the sleeps have to allow for 3 ms already gone: the timer
    // is still due at 150000.
    g_now += 3;
    // Each sleep ends where the wheels reach the timer: a cascade to a finer wheel, or its
    // firing. One millisecond short of it, nothing happens.
    int sleeps = 0;
    std::string log;
    while (sink_.fired.empty() && sleeps < 10) {
        const int wait = thread_->timer_wait_ms();
        // -1 would mean no time-out and 0 already due. Above 1, the clock can stop one millisecond
        // short of the wake-up.
        ASSERT_GT(wait, 1);
        g_now += wait - 1;
        thread_->process_timer();
        ASSERT_EQ(thread_->timer_wait_ms(), 1);
        g_now += 1;
        log += msg_test::logged_during([&] { thread_->process_timer(); });
        ++sleeps;
    }
    // process_timer moves the wheel without touching tick_, so the time of the firing is checked
    // on g_now and not on the recorded tick.
    ASSERT_EQ(sink_.fired.size(), 1u);
    EXPECT_EQ(g_now, due) << "fired on its own tick";
    EXPECT_LE(sleeps, 3) << "woken only where the wheels reach it";
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    t.start(&sink_, 20, true, true);
    EXPECT_EQ(thread_->timer_wait_ms(), 20);
    g_now += 25;
    EXPECT_EQ(thread_->timer_wait_ms(), 0) << "due: no waiting";
}

// A thread that never armed a timer sleeps until a message comes, however long that takes.
// Woken then, its wheel (still on the coarse 640 ms step) stands where it would stand had
// the thread woken every 100 ms, and the long sleep is no lateness worth a warning.
TEST_F(wheel, a_thread_without_timers_wakes_late_without_a_warning_and_its_wheel_in_step) {
    g_now = 70000;
    thread_->set_timer_clock(&fake_now);
    auto awake = tvn::make_ref<thread_wrapper_t>(tvn::thread_flag::attached, 0, nullptr, true, "awake");
    awake->create_timer_queue();
    awake->set_timer_clock(&fake_now);
    ASSERT_EQ(queue()->step_ms(), 640u);
    std::string log;
    // The sleeps end off the 640 ms grid: 5000 is 7 steps and 520 ms over. The sleeper has to keep
    // that rest, since 61000 + 520 gives 96 steps where 61000 alone gives 95, and its wheel would
    // fall behind the other.
    for (const uint32_t sleep_ms : {5000u, 61000u, 1250u}) {
        for (uint32_t slept = 0; slept < sleep_ms; slept += 100) {
            g_now += std::min(100u, sleep_ms - slept);
            ASSERT_EQ(awake->process_timer(), 0);
        }
        log += msg_test::logged_during([&] { ASSERT_EQ(thread_->process_timer(), 0); });
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(queue()->index(k), awake->timer_queue()->index(k)) << "wheel " << k << " after " << sleep_ms;
    }
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    EXPECT_NE(queue()->index(1), 0u) << "the wheel did move";
    // The first timer then lands on the same 640 ms boundary in both.
    recording_sink other;
    uint64_t other_tick = 0;
    other.tick = &other_tick;
    timer_elem_t slept(1, thread_), stepped(1, awake);
    ASSERT_EQ(slept.schedule(&sink_, 1000, 1, false), 0);
    ASSERT_EQ(stepped.schedule(&other, 1000, 1, false), 0);
    // From here both queues are moved by hand. 1000 ms is cut to 64 ticks and shifted at most 32
    // later, so 200 is a loose bound.
    for (int i = 0; i < 200 && (sink_.fired.empty() || other.fired.empty()); ++i) {
        ++tick_, ++other_tick;
        queue()->advance(1);
        awake->timer_queue()->advance(1);
    }
    ASSERT_EQ(sink_.fired.size(), 1u);
    ASSERT_EQ(other.fired.size(), 1u);
    EXPECT_EQ(sink_.fired[0].tick, other.fired[0].tick);
    awake->drop_timer_queue();
}

TEST(timer_binding, the_first_schedule_binds_to_the_calling_managed_thread) {
    library_running library;
    auto* mgr = tvn::thread_mgr_t::instance();
    ASSERT_NE(mgr, nullptr);
    // None of these start values is an expected one, so a part that does not run fails its check.
    int unmanaged = -1, without_timers = -1, with_timers = -1, fired = 0;
    // Each part gets a std::thread of its own, so the managed thread that spawn ties to the caller
    // does not stay with the test runner's thread.
    std::thread([&] {
        recording_sink sink;
        uint64_t tick = 0;
        sink.tick = &tick;
        timer_elem_t a(1, nullptr);
        unmanaged = a.schedule(&sink, 10, 1, true);
        auto plain = mgr->spawn(tvn::thread_flag::attached, 0, 7, false, "plain", 0);
        // Built without a thread, the timer takes the calling one at its first schedule. That
        // thread has no timer queue here, which answers 12; a timer given such a thread in its
        // constructor answers 9.
        timer_elem_t b(2, nullptr);
        without_timers = b.schedule(&sink, 10, 1, true);
        EXPECT_EQ(b.thread(), plain.get()) << "bound even though it failed";
        plain->stop();
    }).join();
    std::thread([&] {
        recording_sink sink;
        uint64_t tick = 0;
        sink.tick = &tick;
        auto timed = mgr->spawn(tvn::thread_flag::attached, 0, 7, true, "timed", 0);
        timer_elem_t c(3, nullptr);
        with_timers = c.schedule(&sink, 10, 1, true);
        for (int i = 0; i < 20; ++i)
            timed->timer_queue()->advance(1);
        fired = static_cast<int>(sink.fired.size());
        timed->stop();
    }).join();
    EXPECT_EQ(unmanaged, 9);
    EXPECT_EQ(without_timers, 12);
    EXPECT_EQ(with_timers, 0);
    EXPECT_EQ(fired, 1);
}

// A counted object whose last release the test can see.
class releasable final : public tvn::ref_count_t<tvn::null_lock> {
public:
    // The flag is written by the destructor, so it has to outlive the last reference.
    explicit releasable(bool* gone) : gone_(gone) {}
    ~releasable() override { *gone_ = true; }

private:
    bool* gone_;
};

TEST(deferred_release, drops_the_object_from_the_calling_threads_timer) {
    bool gone = false;
    auto object = tvn::make_ref<releasable>(&gone);
    EXPECT_EQ(tvn::deferred_timer_op_t<releasable>::release_later(object.get(), 30), 9)
        << "this thread is not managed";
    EXPECT_EQ(object->count(), 1) << "nothing taken on failure";
    library_running library;
    auto* mgr = tvn::thread_mgr_t::instance();
    ASSERT_NE(mgr, nullptr);
    // An ASSERT inside the lambda leaves only the lambda. These start values are the failing ones,
    // so an early exit still shows up after the join.
    bool gone_early = true, gone_late = false;
    std::thread([&] {
        auto t = mgr->spawn(tvn::thread_flag::attached, 0, 7, true, "deferring", 0);
        ASSERT_EQ(tvn::deferred_timer_op_t<releasable>::release_later(object.get(), 30), 0);
        object.release();  // only the operation holds it now
        // Stops one tick short of the 3 that 30 ms make, to catch a release that comes early.
        for (int i = 0; i < 2; ++i)
            t->timer_queue()->advance(1);
        gone_early = gone;
        t->timer_queue()->advance(1);
        gone_late = gone;
        t->stop();
    }).join();
    EXPECT_FALSE(gone_early);
    EXPECT_TRUE(gone_late) << "released by its timer after 3 ticks";
}

TEST_F(wheel, start_and_stop_form) {
    timer_elem_t t(5, thread_);
    ASSERT_EQ(t.start(&sink_, 20, true), 0);
    step(5);
    EXPECT_EQ(ticks_of(5), (std::vector<uint64_t>{2, 4}));
    // At tick 5 the old schedule would next fire at 6. start drops it and arms a one-shot due at 5
    // + 3 = 8.
    ASSERT_EQ(t.start(&sink_, 30, false), 0) << "start re-arms an armed timer";
    step(10);
    EXPECT_EQ(ticks_of(5), (std::vector<uint64_t>{2, 4, 8}));
    EXPECT_FALSE(t.armed());
    ASSERT_EQ(t.start(&sink_, 20, true), 0);
    EXPECT_EQ(t.stop(), 0);
    EXPECT_EQ(t.stop(), 9);
    // Runs past tick 17, where the stopped timer would have fired, so the count has to stay at 3.
    step(10);
    EXPECT_EQ(ticks_of(5).size(), 3u);
}

}  // namespace
