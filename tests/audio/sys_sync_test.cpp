// The engine's lock, event and thread wrappers: event waits answer signalled, timed out or
// failed; timers signal the event; a thread runs its step until told otherwise, under its
// name and priority, and is never killed: one that will not stop runs on, detached, with what
// it uses kept alive.
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "audio/sys_sync.h"
#include "common/platform/util/mem_log_file.h"

namespace sys_sync_test {

TEST(sys_event, wait_answers_signalled_once_per_set_then_timed_out) {
    auto event = SysEvent::Create();
    EXPECT_EQ(event->Wait(0), SysEvent::kTimeout);
    ASSERT_TRUE(event->Set());
    EXPECT_EQ(event->Wait(0), SysEvent::kSignaled);
    EXPECT_EQ(event->Wait(0), SysEvent::kTimeout) << "auto-reset: one wait per set";
    // This second signal is left pending and Reset drops it; without the reset the next wait would
    // be answered signalled.
    ASSERT_TRUE(event->Set());
    ASSERT_TRUE(event->Reset());
    EXPECT_EQ(event->Wait(0), SysEvent::kTimeout);
}

TEST(sys_event, timers_signal_the_event_until_stopped) {
    auto event = SysEvent::Create();
    ASSERT_TRUE(event->StartTimer(false, 1));
    EXPECT_EQ(event->Wait(10000), SysEvent::kSignaled) << "one-shot";
    EXPECT_EQ(event->Wait(20), SysEvent::kTimeout) << "a one-shot timer signals once";

    ASSERT_TRUE(event->StartTimer(true, 2));
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(event->Wait(10000), SysEvent::kSignaled) << "period " << i;
    // The 2 ms timer may fire once more between the last wait and the stop, so stopping has to
    // clear a signal already pending, not just disarm the timer.
    ASSERT_TRUE(event->StopTimer());
    EXPECT_EQ(event->Wait(0), SysEvent::kTimeout) << "a period that passed before the stop is dropped";
    EXPECT_EQ(event->Wait(30), SysEvent::kTimeout) << "no periods after the stop";
    EXPECT_FALSE(event->StartTimer(true, 0));
}

TEST(sys_event, an_event_the_system_could_not_make_fails_its_waits) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "the sanitizers check memory through descriptors of their own, which this test takes away";
#endif
    // With every descriptor number below the limit taken, the event gets no descriptors.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number, and a soft limit of n allows the numbers 0 to n - 1.
    // With 0 to 4 open it returns 5; a limit of 5 then leaves no number for a new descriptor,
    // while those already open keep working.
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto event = SysEvent::Create();
    // Restored before the first expectation, so that whatever follows can open descriptors again.
    // Create still returned an object: the failure shows in its calls, not as a null pointer.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(event->Wait(0), SysEvent::kFailed);
    EXPECT_FALSE(event->Set());
    EXPECT_FALSE(event->StartTimer(true, 10));
}

// A step that runs once, once the test lets it go (after Start has set the priority), noting
// its thread's name and scheduling policy, and ends its thread.
struct once_step {
    std::atomic<bool> ran{false};
    // Plain members written by the thread: the tests read them only after waiting for `done`,
    // which is set last.
    std::string name;
    int policy = -1;
    SysEvent go;
    SysEvent done;

    static bool step(void* p) {
        auto* self = static_cast<once_step*>(p);
        self->go.Wait(10000);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        self->name = name;
        // 0 names the calling thread, so this is the policy the thread itself runs under.
        self->policy = sched_getscheduler(0);
        self->ran = true;
        self->done.Set();
        return false;
    }
};

TEST(sys_thread, a_step_returning_false_ends_the_thread_under_its_name) {
    once_step s;
    auto thread = SysThread::Create(&once_step::step, &s, 2, "webrtc_audio_module_play_thread");
    uint32_t id = 0;
    ASSERT_TRUE(thread->Start(&id));
    EXPECT_NE(id, 0u);
    s.go.Set();
    ASSERT_EQ(s.done.Wait(10000), SysEvent::kSignaled);
    EXPECT_TRUE(thread->Stop()) << "the thread ended by itself";
    EXPECT_EQ(s.name, "webrtc_audio_mo") << "the system keeps 15 characters";
    EXPECT_EQ(s.policy, SCHED_OTHER);
}

std::string log_text() {
    std::string text;
    // The lambda captures nothing and gets the string through the context pointer; appending joins
    // the text however many pieces the dump comes in.
    tvn::mem_log_file::instance()->dump(&text, [](void* c, const char* data, uint32_t length) {
        static_cast<std::string*>(c)->append(data, length);
    });
    return text;
}

// Drops CAP_SYS_NICE from the calling thread's effective set, for the scope (capabilities
// belong to each thread).
class without_nice_capability {
public:
    without_nice_capability() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        // Version 3 spreads the capability bits over two 32-bit structures, and CAP_SYS_NICE is in
        // the first. Only the effective bit is cleared: the permitted one stays, which is what
        // lets the destructor raise it again.
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~(1u << CAP_SYS_NICE);
        dropped_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~without_nice_capability() {
        if (dropped_) syscall(SYS_capset, &header_, saved_);
    }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

TEST(sys_thread, time_critical_asks_for_real_time_and_runs_on_when_refused) {
    {
        SCOPED_TRACE("as this process may");
        once_step s;
        auto thread = SysThread::Create(&once_step::step, &s, 5, "rt_asked");
        ASSERT_TRUE(thread->Start(nullptr));
        s.go.Set();
        ASSERT_EQ(s.done.Wait(10000), SysEvent::kSignaled);
        EXPECT_TRUE(thread->Stop());
        const bool logged = log_text().find("name = rt_asked") != std::string::npos;
        // Whether real time is granted depends on the privileges the tests run with, so both
        // outcomes are accepted, but the policy and the log must agree.
        if (s.policy == SCHED_RR) {
            EXPECT_FALSE(logged) << "granted, so nothing to report";
        } else {
            EXPECT_EQ(s.policy, SCHED_OTHER);
            EXPECT_TRUE(logged) << "refused, and the refusal is logged";
        }
    }
    {
        SCOPED_TRACE("without the privilege");
        // Linux lets a thread take a real-time policy through CAP_SYS_NICE or through a non-zero
        // RLIMIT_RTPRIO, so both have to go for a certain refusal. The limit belongs to the
        // process, the capability to the calling thread.
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &saved), 0);
        rlimit none = saved;
        none.rlim_cur = 0;
        ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
        once_step s;
        std::unique_ptr<SysThread> thread;
        {
            without_nice_capability drop;
            thread = SysThread::Create(&once_step::step, &s, 5, "rt_refused");
            ASSERT_TRUE(thread->Start(nullptr));
        }
        setrlimit(RLIMIT_RTPRIO, &saved);
        s.go.Set();
        ASSERT_EQ(s.done.Wait(10000), SysEvent::kSignaled) << "the thread runs on";
        EXPECT_TRUE(thread->Stop());
        EXPECT_EQ(s.policy, SCHED_OTHER);
        const std::string log = log_text();
        const auto line = log.find("name = rt_refused");
        ASSERT_NE(line, std::string::npos) << "the refusal is logged";
        EXPECT_NE(log.rfind("SysThread::Start the system refused the priority", line), std::string::npos);
    }
}

// A step that blocks until released, and an owner reference whose end the test can see.
struct stuck_step {
    SysEvent entered;
    SysEvent release;
    SysEvent left;
    static bool step(void* p) {
        auto* self = static_cast<stuck_step*>(p);
        self->entered.Set();
        // `release` answers one wait per set, so a step taken afterwards blocks again until the
        // next set.
        self->release.Wait(SysEvent::kInfinite);
        self->left.Set();
        // True asks for another step, so this thread ends only once it has been told to.
        return true;
    }
};

TEST(sys_thread, a_thread_that_will_not_stop_runs_on_detached_with_what_it_uses) {
    auto step = std::make_shared<stuck_step>();
    auto gone = std::make_shared<SysEvent>();
    {
        // The thread holds the step's state through `hold`; the test keeps only a weak view.
        std::shared_ptr<stuck_step> hold(step.get(), [step, gone](stuck_step*) mutable {
            // Runs when the last copy of `hold` goes. The test has dropped its own reference by
            // then, so this one is the last and the state is destroyed before `gone` is signalled.
            step.reset();
            gone->Set();
        });
        auto thread = SysThread::Create(&stuck_step::step, step.get(), 2, "stuck", hold);
        hold.reset();
        ASSERT_TRUE(thread->Start(nullptr));
        ASSERT_EQ(step->entered.Wait(10000), SysEvent::kSignaled);
        EXPECT_FALSE(thread->Stop()) << "stuck beyond " << SysThread::kStopWaitMs << " ms";
        EXPECT_TRUE(thread->Terminate());
        EXPECT_TRUE(thread->Stop()) << "given up, it counts as ended";
    }  // the SysThread object is gone; the thread is not
    // The raw pointer stays valid while the thread holds the state; it serves just to release the
    // step.
    stuck_step* raw = step.get();
    step.reset();
    EXPECT_EQ(gone->Wait(0), SysEvent::kTimeout) << "the thread still holds its step";
    // Stop has already asked the thread to end. Otherwise the step's true would start another one,
    // which would block on `release`, and `gone` would not be set.
    raw->release.Set();
    EXPECT_EQ(gone->Wait(10000), SysEvent::kSignaled) << "the thread ended and let go";
}

TEST(sys_thread, join_waits_for_the_end_without_asking_for_it_and_keeps_a_thread_that_runs_on) {
    stuck_step step;  // outlives the thread
    auto thread = SysThread::Create(&stuck_step::step, &step, 2, "joined");
    // Declared last and so destroyed first. SetNotAlive comes before the release: the other way
    // round the thread could take a further step and block with nobody to release it.
    struct end_at_exit {  // whatever fails, the thread ends before the step goes
        SysThread& thread;
        stuck_step& step;
        ~end_at_exit() {
            thread.SetNotAlive();
            step.release.Set();
            thread.Join(10000);
        }
    } end{*thread, step};
    EXPECT_TRUE(thread->Join(0)) << "never started";
    ASSERT_TRUE(thread->Start(nullptr));
    ASSERT_EQ(step.entered.Wait(10000), SysEvent::kSignaled);
    EXPECT_FALSE(thread->Join(50)) << "it runs on, still held";
    step.release.Set();
    // `entered` is auto-reset and its first signal was consumed above, so this one proves a second
    // step.
    ASSERT_EQ(step.entered.Wait(10000), SysEvent::kSignaled) << "not asked to end: it takes another step";
    thread->SetNotAlive();
    step.release.Set();
    EXPECT_TRUE(thread->Join(10000));
    EXPECT_EQ(step.left.Wait(0), SysEvent::kSignaled);
    EXPECT_TRUE(thread->Join(0)) << "joined already";
}

}  // namespace
