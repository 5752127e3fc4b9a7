// The audio engine's own small platform wrappers: a recursive lock, an auto-reset event that
// a timer can also signal, and a thread that runs a step function in a loop. Every engine,
// feeder and device object holds SysLocks; a device's play loop runs on a SysThread woken by
// a periodic SysEvent timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/platform/util/lock.h"
#include "common/platform/util/thread_base.h"
#include "os/sync.h"
#include "os/waitable_timer.h"

// Recursive: the owning thread may enter again.
class SysLock final {
public:
    static std::unique_ptr<SysLock> Create() { return std::make_unique<SysLock>(); }
    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }

private:
    tvn::thread_mutex_recursive mutex_;
};

// Enters the lock at construction and leaves it at destruction; Leave and Enter in between
// let a scope drop the lock for a call out and take it back.
class SysLockGuard final : tvn::no_copy {
public:
    explicit SysLockGuard(SysLock& lock) : lock_(lock) { lock_.Enter(); }
    ~SysLockGuard() {
        if (held_) lock_.Leave();
    }
    void Leave() {
        if (held_) lock_.Leave();
        held_ = false;
    }
    void Enter() {
        if (!held_) lock_.Enter();
        held_ = true;
    }

private:
    SysLock& lock_;
    bool held_ = true;
};

// An auto-reset event, unsignalled at creation, with a timer of its own: a one-shot timer
// sets the event when it expires; a periodic one signals it once per period (a period that
// nobody waits for is taken by the next wait together with any others, never queued up).
// An event whose system objects could not be made still exists; its waits answer kFailed.
class SysEvent final {
public:
    static constexpr int kSignaled = 1;
    static constexpr int kFailed = 2;
    static constexpr int kTimeout = 3;
    static constexpr uint32_t kInfinite = 0xFFFFFFFF;

    static std::unique_ptr<SysEvent> Create() { return std::make_unique<SysEvent>(); }

    bool Set() { return event_.set(); }
    bool Reset() { return event_.reset(); }
    // kSignaled, kTimeout after `ms` (kInfinite waits for ever), kFailed.
    int Wait(uint32_t ms);
    // Stops a running timer, then starts one of `ms` milliseconds; false when none started.
    bool StartTimer(bool periodic, uint32_t ms);
    bool StopTimer() {
        timer_.stop();
        return true;
    }

private:
    os::auto_event event_{false};
    os::waitable_timer timer_;
};

// A thread that calls step(argument) until the step returns false or the thread is told to
// end (SetNotAlive, Stop). Priorities 1 to 5 are below normal, normal, above normal, highest
// and time critical (real-time scheduling, when the system grants it).
//
// No thread is ever killed. A thread that will not end in time (Stop) or that its owner gives
// up on (Terminate) is detached and runs on until its step returns; what it uses stays alive
// until then: the thread's own state, and `hold`, an owner reference given at creation that
// the thread keeps for as long as it runs. The step's argument must stay valid through
// `hold` (or outlive the thread by other means).
class SysThread final {
public:
    using StepFn = bool (*)(void* argument);

    // Not started. A null name leaves the thread unnamed; the system keeps 15 characters.
    static std::unique_ptr<SysThread> Create(StepFn step, void* argument, int priority, const char* name,
                                             std::shared_ptr<void> hold = nullptr);
    SysThread(StepFn step, void* argument, int priority, const char* name, std::shared_ptr<void> hold);
    // A thread still running is stopped as by Stop, and left to run on detached when it will
    // not end in time.
    ~SysThread();
    SysThread(const SysThread&) = delete;
    SysThread& operator=(const SysThread&) = delete;

    // Asks the thread to end after its current step.
    void SetNotAlive();
    // Starts the thread and waits until it runs; its kernel id goes to *id. False when no
    // thread could be made or one is already held.
    bool Start(uint32_t* id);
    // Asks the thread to end and waits up to 2000 ms for it. True when it ended (or had
    // ended); false when it runs on, which it then does detached.
    bool Stop();
    // Gives the thread up without waiting: it runs on detached, the object forgets it and
    // counts it as ended. True.
    bool Terminate();
    // Waits up to `ms` for the thread to end, without asking it to and without giving it up:
    // true when it ended (or never ran), then joined; false while it runs on, still held, so
    // that its owner can wait again.
    bool Join(uint32_t ms);

    static constexpr uint32_t kStopWaitMs = 2000;

private:
    struct State;
    static void Run(void* state);

    StepFn step_;
    void* argument_;
    int priority_;
    std::string name_;
    std::shared_ptr<void> hold_;
    std::shared_ptr<State> state_;  // of the thread last started
    std::unique_ptr<tvn::thread_base_t> thread_;
};
