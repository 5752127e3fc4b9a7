// The codec's small threading tools: thin thread, lock and event calls whose failures come
// back as result codes; a condition variable over a critical section, with an event-based
// fallback; and a single background thread that runs one posted job at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "codec/util/krv_result.h"
#include "common/platform/util/lock.h"
#include "common/platform/util/thread_base.h"
#include "os/sync.h"

namespace ns_util {

// ---- primitives

// The critical section: recursive, as the codec's callers may re-enter it. A holder is
// empty until krv_lock_init; its emptiness is its "initialised" flag.
using krv_lock_t = tvn::thread_mutex_recursive;
using krv_lock_holder = std::optional<krv_lock_t>;
// An auto-reset event, unset when made; null until krv_event_create.
using krv_event_holder = std::unique_ptr<os::auto_event>;
using krv_thread_proc = uint32_t (*)(void* arg);

// A started thread: its handle (null when there is none), its id, and what it runs.
struct krv_thread_t {
    std::unique_ptr<tvn::thread_base_t> handle;
    uint32_t id = 0;
    krv_thread_proc proc = nullptr;
    void* arg = nullptr;
};

// Starts proc(arg) on a new thread with the default stack: 0 or thread_not_started. The
// record must stay where it is until krv_thread_join.
krv_result krv_thread_start(krv_thread_t* thread, krv_thread_proc proc, void* arg);
// Waits without limit for a started thread, then forgets it. `lock` is taken and released
// once before and once after the wait, so that a thread that is just leaving a section
// guarded by it has left. Always 0.
krv_result krv_thread_join(krv_thread_t* thread, krv_lock_t& lock);
krv_result krv_thread_yield();  // lets another ready thread run; 0
void krv_cpu_pause();           // one spin-wait hint
krv_result krv_lock_init(krv_lock_holder* lock);  // 0
krv_result krv_event_create(krv_event_holder* event);  // 0 or event_not_created
krv_result krv_event_close(krv_event_holder* event);   // 0; nothing for an empty holder
krv_result krv_event_set(krv_event_holder* event);     // 0 or event_set_failed
// Releases `lock` (held once by the caller), waits for the event and takes the lock again:
// 0 or event_wait_failed.
krv_result krv_event_wait(krv_event_holder* event, krv_lock_t& lock);
// The same for at most ms milliseconds: 0 or wait_timed_out (time-out or failure).
krv_result krv_event_timed_wait(krv_event_holder* event, krv_lock_t& lock, int ms);

// ---- condition variable

// Waits for a signal while the caller's critical section is released. Uses the system's
// condition variable; where the system offers none (krv_hide_system_cond_var), it falls
// back to an auto-reset signal event and a manual-reset broadcast event with a count of
// waiters: Signal and Broadcast set nothing when nobody waits, and the last waiter that a
// broadcast woke resets the broadcast event. As with any condition variable, a waiter
// re-tests its predicate after waking.
class krvCCondVar {
public:
    krvCCondVar() = default;
    krvCCondVar(const krvCCondVar&) = delete;
    krvCCondVar& operator=(const krvCCondVar&) = delete;

    void Init();     // once, before the first wait
    void Destroy();  // once, after the last waiter has left; frees the fallback's objects
    // The caller holds `lock` (once); it is held again on return.
    void Wait(krv_lock_t& lock);
    // False on time-out or failure, true otherwise.
    bool TimedWait(krv_lock_t& lock, int ms);
    void Signal();     // wakes one waiter
    void Broadcast();  // wakes every waiter

    bool UsesSystemCondVar() const { return mode_ == 1; }

private:
    bool WaitFallback(krv_lock_t& lock, int ms);
    bool AnyWaiter();

    int mode_ = 0;  // 1 the system's condition variable, 0 the fallback
    std::optional<std::condition_variable_any> system_;
    std::unique_ptr<os::auto_event> signal_;
    std::unique_ptr<os::manual_event> broadcast_;
    krv_lock_holder own_lock_;
    int waiters_ = 0;
};

// Test switch: Init then behaves as on a system without condition variables and takes the
// event fallback. Affects objects initialised afterwards.
void krv_hide_system_cond_var(bool hide);

// ---- progress counters

// A counter that one thread advances and the next waits on to move past a value: the
// encoder's rows and slices run in wavefront order, row r behind row r - 1.
class krvCCondVariableBasic {
public:
    static constexpr int kEnd = 0x7FFF;  // beyond any row number

    krvCCondVariableBasic();
    virtual ~krvCCondVariableBasic();
    krvCCondVariableBasic(const krvCCondVariableBasic&) = delete;
    krvCCondVariableBasic& operator=(const krvCCondVariableBasic&) = delete;

    // When the counter equals value, waits once for a notification. Returns the counter as
    // it then stands: callers call again with the value returned until it passes their
    // target.
    int Wait(int value);
    void NotifyOne();  // counter + 1; wakes one waiter
    // Counter = kEnd, so that every wait ends: after a failed row nobody waits for it. Wakes
    // every waiter, however many wait on this counter.
    void NotifyEnd();
    // The counter before adding 1, under the lock: hands out rows one by one.
    int FetchIncrement();

    // Without the lock: nobody may wait meanwhile, though a row below may read it.
    void Reset() { counter_.store(0, std::memory_order_relaxed); }
    int WaitingForTest();           // threads inside Wait now

private:
    // Changed under the lock except by Reset: atomic, so that the unlocked store races with
    // nothing.
    std::atomic<int> counter_{0};
    krv_lock_t lock_;
    krvCCondVar cond_;
    int waiting_ = 0;
};

// Ten counters as a ring, one per row or slice in flight: row r waits on the counter of
// row r - 1, and shares its own with row r + 10.
class krvCThreadCvWrapper {
public:
    static constexpr int kCounters = 10;

    krvCThreadCvWrapper() = default;
    virtual ~krvCThreadCvWrapper() = default;

    krvCCondVariableBasic* GetCondVar(int index) { return &counters_[((index % kCounters) + kCounters) % kCounters]; }
    void ResetCounters() {
        for (auto& c : counters_) c.Reset();
    }
    void SetWord(int value) { word_ = value; }
    int Word() const { return word_; }

private:
    krvCCondVariableBasic counters_[kCounters];
    int word_ = 0;
};

// ---- single-job worker

class krvIAsyncThreadRoutine {
public:
    virtual ~krvIAsyncThreadRoutine() = default;
    virtual krv_result Run(void* arg) = 0;
    // On the worker thread, right after Run, with Run's value.
    virtual void OnComplete(void* arg, krv_result result) = 0;
};

// One background thread that runs posted jobs one at a time. There is one job slot: a job
// posted before the thread has taken up the previous one replaces it (the replaced job
// never runs), and a Post made while a job runs waits until that job has finished.
class krvCAsyncThread {
public:
    krvCAsyncThread();
    ~krvCAsyncThread();  // Stop
    krvCAsyncThread(const krvCAsyncThread&) = delete;
    krvCAsyncThread& operator=(const krvCAsyncThread&) = delete;

    // Stops an earlier thread, then makes the locks and events and starts the thread:
    // 0, event_not_created or thread_not_started. A failed Start leaves nothing behind.
    krv_result Start();
    // Ends the thread (after the job it runs) and frees whatever locks and events exist.
    void Stop();
    // After Start. Without `wait` returns 0 at once; with it, the job's result once
    // OnComplete has run.
    krv_result Post(krvIAsyncThreadRoutine* routine, void* arg, int wait);
    // Waits until no job is pending and returns the last result. Only jobs posted with
    // `wait` signal their end, so this follows such a Post.
    krv_result Wait();

    // Test hook: runs on the thread each time it is about to take the job from the slot.
    void SetTakeJobHookForTest(std::function<void()> hook) { take_job_hook_ = std::move(hook); }

private:
    struct job_slot {
        void* arg = nullptr;
        krvIAsyncThreadRoutine* routine = nullptr;
        krvCAsyncThread* owner = nullptr;
        krv_result result = 0;
        int wait = 0;
    };

    static uint32_t ThreadProc(void* slot);
    void ReleaseObjects();

    krv_thread_t thread_;
    int started_ = 0;
    krv_lock_holder wake_lock_;  // guards quit, pending and the wake handshake
    krv_event_holder wake_event_;
    krv_lock_holder job_lock_;  // guards the slot; held by the thread while a job runs
    krv_event_holder done_event_;
    job_slot slot_;
    std::atomic<int> quit_{0};
    std::atomic<int> pending_{0};  // posted and not yet finished
    std::function<void()> take_job_hook_;
};

}  // namespace ns_util
