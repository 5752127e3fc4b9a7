// Worker threads for the work on one picture. A caller splits the picture into bands
// (krvCPairList), dispatches one job per band with Run and waits for all of them with Wait.
// krvCThreadMgr starts up to eight workers lazily and reuses them, the most recently idle
// first. Hand-over and return take no lock: the idle list and the counts live in one atomic
// word that Run, a returning worker and Wait each change or read in one step. A worker that
// ends a job watches for the next one until the pool has been quiet for a few tens of
// microseconds (half a millisecond at most, only while the workers do not outnumber the
// processors the process may use, and not for a while after a watching thread lost its
// processor to another), then sleeps on the pool's wake word. Run wakes the sleepers only
// when it hands a job to one of them, and then all of them in one call, since the other jobs
// of the round follow at once. Run and Wait likewise watch the word before they sleep on the
// worker-idle or all-idle event, and only after marking themselves in the word as
// sleepers: only a worker that finds the mark sets the event. An idle pool takes no
// processor time. krvCFakeThread runs jobs inline for single-threaded use.
// krvCThreadMgrWrapper owns or borrows a pool and picks the thread count from the processor
// count and the picture size.
//
// Run, Wait, SetMaxThreadNum and the destructor belong to one controlling thread per pool.
// A job that never returns blocks Wait(-1) and the destructor: nothing ends a worker early.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/util/krv_result.h"
#include "codec/util/krv_thread.h"

namespace ns_util {

class krvIThreadRoutine {
public:
    virtual ~krvIThreadRoutine() = default;
    virtual krv_result Run(void* param) = 0;
};

class krvCThreadMgr;

// One worker thread; an aligned block (tag 232). The fields of a hand-over and its result
// fill the first 32 bytes, which the block's alignment keeps on one cache line: handing a
// job over and back moves that one line.
struct krvThreadWorker {
    // Between two jobs a worker spins a little before it sleeps on the pool's wake word, so
    // that a job handed over meanwhile starts without a system call on either side.
    enum hand_over : int { kSpinning = 0, kSleeping = 1, kHandedOver = 2 };

    std::atomic<int> state{kSpinning};
    krv_result result = 0;  // of the last job
    void* param = nullptr;
    krvIThreadRoutine* routine = nullptr;
    krvCThreadMgr* manager = nullptr;
    int slot = 0;  // the worker's index in the manager's table
    krv_lock_holder lock;
    krv_thread_t thread;
};

class krvCThreadMgr {
public:
    static constexpr int kMaxThreads = 8;

    // A pool of up to n workers when n > 1 or `force`, else the inline krvCFakeThread;
    // null when its events cannot be made.
    static std::unique_ptr<krvCThreadMgr> Create(int n, bool force);

    // Maximum = n within 1..8, permitted = maximum. *error: 0 or event_not_created.
    krvCThreadMgr(int n, krv_result* error);
    // Waits for the jobs, ends and joins every worker.
    virtual ~krvCThreadMgr();
    krvCThreadMgr(const krvCThreadMgr&) = delete;
    krvCThreadMgr& operator=(const krvCThreadMgr&) = delete;

    // Hands the job to the most recently idle worker, or to a new one while fewer than the
    // maximum exist; blocks while the permitted count of jobs runs. 0 once handed over, or
    // pool_no_worker (the pool stays usable). A job's own result is kept for GetResult.
    virtual krv_result Run(krvIThreadRoutine* routine, void* param);
    // 0 once every started worker is idle; wait_timed_out when one wait of ms milliseconds
    // (ms < 0: no limit) ends unsignalled. The limit bounds each wait on the all-idle event,
    // not the total.
    virtual krv_result Wait(int ms);
    // After Wait returned 0: the first non-zero last-job result in idle-list order; clears
    // them all.
    virtual krv_result GetResult();
    virtual int GetMaxThreadNum();
    // Permitted count = min(n, maximum); callers pass n >= 1. Idle workers stay.
    virtual void SetThreadNum(int n);
    // Raises the maximum (a lower n is ignored): 0, pool_bad_max_threads (n outside 1..8) or
    // pool_busy (a worker runs a job).
    virtual krv_result SetMaxThreadNum(int n);

    int GetThreadNum() const { return permitted_; }
    int IdleWorkerNum();  // workers in the idle list now

    // Makes a worker that runs routine(param) at once, counted as started; null when the
    // maximum is started already or its record or thread cannot be had.
    krvThreadWorker* StartWorker(krvIThreadRoutine* routine, void* param);
    // Appends a worker to the idle list as a returning worker does: 0 or pool_idle_list_full.
    krv_result PutIdle(krvThreadWorker* worker);
    // Waits for the jobs, ends every worker and frees them. The pool runs no job afterwards.
    void StopAll();

protected:
    int max_threads_;
    int permitted_;

private:
    static uint32_t WorkerLoop(void* worker);
    // Returns once Run handed the idle worker a job or the pool quits: watches a bounded
    // while, then sleeps on the pool's wake word.
    static void AwaitHandOver(krvThreadWorker* worker, krvCThreadMgr* manager);
    // Wakes every sleeping worker at once: one system call for a round's sleepers.
    void WakeSleepers();
    // The word after a wait on `event` for `ready`: a bounded watch, then, when the word
    // still says no, `sleeper` is set in it and the thread sleeps until a worker that finds
    // the mark sets the event (ms < 0: no limit). *timed_out tells a bounded wait that ended
    // unsignalled.
    template <class Ready>
    uint64_t AwaitWord(Ready ready, uint64_t sleeper, krv_event_holder* event, int ms, bool* timed_out);
    // Fills a worker record for `slot` (already counted as started) and starts its thread;
    // null, with the started count taken back, when the record or the thread cannot be had.
    krvThreadWorker* LaunchWorker(int slot, krvIThreadRoutine* routine, void* param);
    // spin_until, pausing every thread's watch for a while when this one lost its processor.
    template <class Ready, class Activity>
    bool Watch(Ready ready, Activity activity, bool yields);
    bool Spins(uint64_t word) const;   // whether idle workers, Run and Wait watch before sleeping
    bool Yields(uint64_t word) const;  // whether they let other threads run while they watch
    static void FreeWorker(krvThreadWorker* worker);

    // The idle list (a stack: the last one in takes the next job), the idle and started
    // counts and the sleeper marks, in the layout krv_thread_pool.cpp gives. Alone on its
    // cache line: every hand-over and return writes it.
    alignas(64) std::atomic<uint64_t> idle_word_{0};
    alignas(64) std::atomic<int> quit_{0};
    // Sleeping workers wait for it to change; a hand-over to a sleeper moves it on and wakes
    // them all, so that the wakes of a round overlap instead of queuing behind each other.
    alignas(64) std::atomic<uint32_t> wake_word_{0};
    // Steady-clock ticks before which nobody watches: a watcher lost its processor.
    std::atomic<int64_t> spin_paused_until_{0};
    int usable_processors_ = 1;                   // by the affinity of the thread that made the pool
    krvThreadWorker* workers_[kMaxThreads] = {};  // by slot; slots 0 .. started - 1 are in use
    krv_event_holder worker_idle_;
    krv_event_holder all_idle_;
    krv_event_holder all_exited_;
};

// The one-thread substitute: Run calls the job on the caller's thread and returns its
// value; Wait returns 0 at once; GetResult gives the first non-zero result since the last
// GetResult.
class krvCFakeThread final : public krvCThreadMgr {
public:
    explicit krvCFakeThread(krv_result* error) : krvCThreadMgr(1, error) {}

    krv_result Run(krvIThreadRoutine* routine, void* param) override;
    krv_result Wait(int ms) override;
    krv_result GetResult() override;

private:
    krv_result kept_result_ = 0;
};

// Owns a pool or borrows another wrapper's (the lender must outlive the borrower, which
// never destroys it), and holds the thread counts for it.
class krvCThreadMgrWrapper {
public:
    // Default thread count = the processor count within 1..8.
    krvCThreadMgrWrapper();
    // Tests: the processor count that wrappers made from now on take instead of measuring
    // it (0: measure again).
    static void SetTestProcessorCount(int n);
    virtual ~krvCThreadMgrWrapper();  // destroys an owned pool
    krvCThreadMgrWrapper(const krvCThreadMgrWrapper&) = delete;
    krvCThreadMgrWrapper& operator=(const krvCThreadMgrWrapper&) = delete;

    // The pool, made when there is none, with its maximum raised to min(n, 8); null on
    // failure, with *error = wrapper_no_pool_made or the pool's SetMaxThreadNum code.
    krvCThreadMgr* CreateThreadMgr(int n, krv_result* error);
    // Borrows other's pool, raising its maximum to this wrapper's own pool's, which is
    // destroyed: 0, wrapper_lender_has_no_pool or a SetMaxThreadNum failure.
    krv_result ShareThreadMgr(krvCThreadMgrWrapper* other);
    // The active thread count for a picture of width × height.
    int CalcThreadNum(int requested, int reference_width, int reference_height, int width, int height);
    // The pool with its permitted count set to the active (else the default) count; null
    // without a pool.
    krvCThreadMgr* GetThreadMgr();
    void Reset();  // destroys an owned pool and forgets the pool
    // A new own pool of n unless the own pool already allows n: 0 or wrapper_no_pool_made.
    krv_result RecreateThreadMgr(int n);

    // Sets both counts as an owner decided them (each at least 1, at most 8).
    void SetThreadCounts(int default_n, int active_n);

    int DefaultThreadNum() const { return default_threads_; }
    int ActiveThreadNum() const { return active_threads_; }
    bool OwnsPool() const { return owned_ != nullptr; }

private:
    krvCThreadMgr* pool_ = nullptr;  // owned_.get(), or a lender's pool
    std::unique_ptr<krvCThreadMgr> owned_;
    int processors_ = 1;
    int default_threads_ = 1;
    int active_threads_ = 0;  // 0: the default applies
};

// ---- watching before sleeping: the pool's threads, and its tests with a clock of their own

namespace krv_watch {

// How long a waiting thread (a worker between two jobs, Run's caller in Run or Wait)
// watches the pool after its last hand-over or return before it sleeps: about the gap
// between the rounds of a picture's bands. While the pool stays in use the watch goes on,
// up to kLimit in all: a worker woken from its sleep takes tens of microseconds to run
// on this kind of machine, so a round with one sleeper would otherwise outlast the others'
// watch and put them all to sleep for the next round.
inline constexpr std::chrono::microseconds kWindow{50};
inline constexpr std::chrono::microseconds kLimit{500};
// Pause instructions between two looks at the clock and the pool.
inline constexpr int kPausesPerLook = 16;
// Two looks lie well under a microsecond apart. A longer gap means that the watching thread
// lost its processor: the machine has more ready threads than processors. A thread that
// watches there only waits for its next turn on a processor, while one that sleeps is run
// soon after it is woken; so once a watcher loses its processor, the pool's threads sleep at
// once for a while, then try watching again.
inline constexpr std::chrono::microseconds kPreemptedGap{30};
inline constexpr std::chrono::milliseconds kPause{100};

// Watches `ready` until it holds (true), or until a spin window passes in which `activity`
// stayed the same, or the limit passes, or the thread lost its processor between two looks
// (*preempted; false unless `ready` holds then). Activity is read once a window, not at every
// look: it is the pool's busiest word. `yields` lets another ready thread run at each look,
// so that a spinning thread does not keep one with work off a processor when the pool's
// threads may outnumber them.
template <class Clock = std::chrono::steady_clock, class Ready, class Activity>
bool spin_until(Ready ready, Activity activity, bool yields, bool* preempted) {
    auto now = Clock::now();
    const auto limit = now + kLimit;
    auto window_end = now + kWindow;
    auto seen = activity();
    for (;;) {
        for (int i = 0; i < kPausesPerLook; ++i) {
            if (ready()) return true;
            krv_cpu_pause();
        }
        const auto last = now;
        now = Clock::now();
        if (now - last >= kPreemptedGap) {
            *preempted = true;
            return ready();
        }
        if (now >= window_end) {
            const auto current = activity();
            if (current == seen || now >= limit) return ready();
            seen = current;
            window_end = now + kWindow;
        }
        if (yields) krv_thread_yield();
    }
}

}  // namespace krv_watch

// ---- thread-count rules

// The thread count for a width × height picture: 1 when the picture, in whole 16 × 16
// blocks, equals the reference or is smaller in area; else n limited by the rows of blocks
// and by 8. n <= 1 is returned as it is.
int krv_calc_thread_num(int n, int reference_width, int reference_height, int width, int height);

struct krv_thread_size_limit {
    int reference_width;
    int reference_height;
    int min_threads;
    int max_threads;
};
// Whether n threads within the limit's bounds suit the picture: it must differ from the
// reference in whole 16 × 16 blocks and be at least as large in area.
bool krv_check_thread_picture_size(int n, const krv_thread_size_limit& limit, int width, int height);
// requested within 1..processors, or processors when none is requested; at most 8.
int krv_clamp_thread_num(int processors, int requested);

struct krv_thread_table_row {
    int max_width;
    int max_height;
    int threads;
};
// The first row that the picture fits limits n (no row: n itself); at most 8.
int krv_thread_num_by_table(int n, const krv_thread_table_row (&table)[5], int width, int height);

// ---- bands

template <class T>
struct krv_pair_t {
    virtual ~krv_pair_t() = default;
    T start = 0;
    T end = 0;  // inclusive
};

// Cuts a range of units into per-thread bands. With the mode flag set, Partition scales
// its bands (macroblock rows to pixel rows, say) and SetPair marks open ends.
class krvCPairList {
public:
    static constexpr uint32_t kOpenEnd = 4294967295u;

    krvCPairList() = default;
    virtual ~krvCPairList() = default;

    // Splits `total` units into *count bands (*count >= 1) of at least 2 units, the last
    // ones a unit longer where the division leaves a rest; the first band takes one more
    // when first_extra's lowest bit is set. *count becomes the number of bands made; pairs
    // beyond it are (0, 0).
    void Partition(uint32_t scale, uint32_t total, int* count, int first_extra);
    // Sets pair `index` and ends the previous pair where it starts (mode flag set: the pair
    // and the previous one's end are open).
    void SetPair(uint32_t start, uint32_t end, uint32_t index);

    krv_pair_t<uint32_t>* At(int index) { return &pairs_[size_t(index)]; }
    uint32_t GetEnd(int index) const { return pairs_[size_t(index)].end; }
    void Clear() { pairs_.clear(); }  // keeps the storage for the next partition

    void SetMode(int mode) { mode_ = mode; }
    int Mode() const { return mode_; }
    const std::vector<krv_pair_t<uint32_t>>& Pairs() const { return pairs_; }

private:
    std::vector<krv_pair_t<uint32_t>> pairs_;
    int mode_ = 0;
};

}  // namespace ns_util
