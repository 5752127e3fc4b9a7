// The framework clock and time schedule: one-shot timers fire once and periodic ones again
// and again, on pool threads that run callbacks of different timers at the same time;
// removing a timer, and the schedule's last release, return only after a running callback
// finished, and a removed timer is not called again.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "source/clock.h"
#include "source/interface_ids.h"
#include "source/locks.h"
#include "source/time_schedule.h"

namespace time_schedule_test {

using namespace Corvane;
using std::chrono::seconds;

// Generous bound for something that is meant to happen.
constexpr auto kLongWait = seconds(20);

// Counts its calls and the threads they came on; tests wait for a number of calls.
class counting_sink final : public ITimeScheduleSink {
public:
    int32_t OnTimer() override {
        std::lock_guard hold(lock_);
        ++calls_;
        threads_.insert(std::this_thread::get_id());
        changed_.notify_all();
        return 0;
    }
    bool wait_calls(int n) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, kLongWait, [&] { return calls_ >= n; });
    }
    int calls() {
        std::lock_guard hold(lock_);
        return calls_;
    }
    std::set<std::thread::id> threads() {
        std::lock_guard hold(lock_);
        return threads_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int calls_ = 0;
    std::set<std::thread::id> threads_;
};

CTvnPtr<ITimeSchedule> make_schedule() {
    ITimeSchedule* s = nullptr;
    EXPECT_EQ(CreateTimeSchedule(&s), CORVANE_OK);
    return CTvnPtr<ITimeSchedule>(s);
}

uint32_t steady_ms() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

TEST(clock, reads_the_milliseconds_of_the_monotonic_clock) {
    EXPECT_EQ(CreateClock(nullptr), CORVANE_E_INVALIDARG);
    IClock* made = nullptr;
    ASSERT_EQ(CreateClock(&made), CORVANE_OK);
    CTvnPtr<IClock> clock(made);
    const uint32_t before = steady_ms();
    const uint32_t now = clock->Now();
    const uint32_t after = steady_ms();
    EXPECT_LE(now - before, after - before) << "compared across the wrap";
    void* out = nullptr;
    EXPECT_EQ(clock->QueryInterface(IID_IClock, &out), CORVANE_OK);
    static_cast<IClock*>(out)->Release();
    EXPECT_EQ(clock->QueryInterface(IID_ITimeSchedule, &out), CORVANE_E_NOINTERFACE);
}

TEST(time_schedule, refuses_a_timer_without_a_sink_or_a_handle) {
    EXPECT_EQ(CreateTimeSchedule(nullptr), CORVANE_E_INVALIDARG);
    auto schedule = make_schedule();
    counting_sink sink;
    TimerHandle handle = 77;
    EXPECT_EQ(schedule->AddTimer(0, false, nullptr, &handle), CORVANE_E_INVALIDARG);
    EXPECT_EQ(handle, 77u);
    EXPECT_EQ(schedule->AddTimer(0, false, &sink, nullptr), CORVANE_E_INVALIDARG);
    void* out = nullptr;
    ASSERT_EQ(schedule->QueryInterface(IID_ITimeSchedule, &out), CORVANE_OK);
    static_cast<ITimeSchedule*>(out)->Release();
}

TEST(time_schedule, one_shot_timers_fire_once_and_periodic_ones_until_removed) {
    // Sinks are declared first so that the schedule, whose teardown joins its threads, goes
    // before them even when an assertion ends the test early.
    counting_sink once, periodic, witness;
    auto schedule = make_schedule();
    TimerHandle h_once = 0, h_periodic = 0, h_witness = 0;
    ASSERT_EQ(schedule->AddTimer(0, false, &once, &h_once), CORVANE_OK);
    ASSERT_EQ(schedule->AddTimer(1, true, &periodic, &h_periodic), CORVANE_OK);
    EXPECT_NE(h_once, h_periodic);
    ASSERT_TRUE(once.wait_calls(1));
    ASSERT_TRUE(periodic.wait_calls(10));

    EXPECT_EQ(schedule->RemoveTimer(h_periodic), CORVANE_OK);
    const int after_removal = periodic.calls();
    // While another periodic timer fires twenty times, the removed one and the one-shot one
    // stay silent.
    ASSERT_EQ(schedule->AddTimer(1, true, &witness, &h_witness), CORVANE_OK);
    ASSERT_TRUE(witness.wait_calls(20));
    // Removal waits for a running callback, so no call reaches the sinks once they go.
    EXPECT_EQ(schedule->RemoveTimer(h_witness), CORVANE_OK);
    EXPECT_EQ(periodic.calls(), after_removal);
    EXPECT_EQ(once.calls(), 1);
    EXPECT_EQ(schedule->RemoveTimer(h_once), CORVANE_OK);
    EXPECT_EQ(schedule->RemoveTimer(h_once), CORVANE_OK) << "an unknown handle";

    for (auto* sink : {&once, &periodic, &witness})
        EXPECT_EQ(sink->threads().count(std::this_thread::get_id()), 0u) << "callbacks run on pool threads";
}

// Two timers whose callbacks each wait for the other to be running.
class meeting_sink final : public ITimeScheduleSink {
public:
    explicit meeting_sink(std::atomic<int>* inside) : inside_(inside) {}
    int32_t OnTimer() override {
        inside_->fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + kLongWait;
        while (inside_->load() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        met = inside_->load() >= 2;
        done.Set();
        return 0;
    }
    std::atomic<bool> met{false};
    CEvent done;

private:
    std::atomic<int>* inside_;
};

TEST(time_schedule, callbacks_of_different_timers_run_at_the_same_time) {
    std::atomic<int> inside{0};
    meeting_sink a(&inside), b(&inside);
    auto schedule = make_schedule();
    TimerHandle ha = 0, hb = 0;
    ASSERT_EQ(schedule->AddTimer(0, false, &a, &ha), CORVANE_OK);
    ASSERT_EQ(schedule->AddTimer(0, false, &b, &hb), CORVANE_OK);
    ASSERT_TRUE(a.done.Wait(40000));
    ASSERT_TRUE(b.done.Wait(40000));
    EXPECT_TRUE(a.met.load());
    EXPECT_TRUE(b.met.load());
    schedule->RemoveTimer(ha);
    schedule->RemoveTimer(hb);
}

// A callback that, once running, holds on until the test lets it go.
class held_sink final : public ITimeScheduleSink {
public:
    int32_t OnTimer() override {
        entered.Set();
        gate.Wait();
        finished = true;
        return 0;
    }
    CEvent entered, gate;
    std::atomic<bool> finished{false};
};

// The scheduler state of thread `tid` of this process ('S' while it waits).
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

TEST(time_schedule, stopping_a_timer_waits_for_its_running_callback) {
    struct stop_case {
        const char* name;
        bool by_release;  // the schedule's last release rather than RemoveTimer
    };
    for (const stop_case c : {stop_case{"RemoveTimer", false}, stop_case{"last release", true}}) {
        SCOPED_TRACE(c.name);
        held_sink sink;
        auto schedule = make_schedule();
        TimerHandle handle = 0;
        ASSERT_EQ(schedule->AddTimer(0, true, &sink, &handle), CORVANE_OK);
        ASSERT_TRUE(sink.entered.Wait(20000));

        std::atomic<pid_t> stopper{0};
        std::atomic<bool> returned{false};
        bool finished_at_return = false;
        std::thread stop([&] {
            stopper = static_cast<pid_t>(syscall(SYS_gettid));
            if (c.by_release) {
                schedule.Reset();
            } else {
                schedule->RemoveTimer(handle);
            }
            finished_at_return = sink.finished;
            returned = true;
        });
        // Let the callback go only once the stopping thread is blocked.
        const auto until = std::chrono::steady_clock::now() + kLongWait;
        bool early = false;
        while (stopper.load() == 0 || thread_state(stopper.load()) != 'S') {
            early = returned.load();
            if (early || std::chrono::steady_clock::now() > until) break;
            std::this_thread::yield();
        }
        sink.gate.Set();
        stop.join();
        EXPECT_FALSE(early) << "returned while the callback was running";
        EXPECT_TRUE(finished_at_return);
    }
}

}  // namespace
