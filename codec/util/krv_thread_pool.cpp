#include "codec/util/krv_thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "os/sysinfo.h"

namespace ns_util {

namespace {

constexpr int kWorkerTag = 232;
// The idle word. Bits 0..23 hold the idle list, three bits a worker slot, the worker idle
// longest lowest; bits 32..35 the idle count, 36..39 the started count. Bit 40 marks Wait
// asleep on the all-idle event, bit 41 Run asleep on the worker-idle event. Every change is
// one compare-exchange of the whole word, so a return that would wake a sleeper and that
// sleeper's mark are ordered against each other: either the mark is there when the worker
// returns, and the worker sets the event, or the sleeper sees the return and does not sleep.
constexpr int kSlotBits = 3;
constexpr uint64_t kSlotMask = 7;
constexpr int kIdleShift = 32;
constexpr int kStartedShift = 36;
constexpr uint64_t kCountMask = 15;
constexpr uint64_t kOneIdle = uint64_t(1) << kIdleShift;
constexpr uint64_t kOneStarted = uint64_t(1) << kStartedShift;
constexpr uint64_t kWaitSleeps = uint64_t(1) << 40;
constexpr uint64_t kRunSleeps = uint64_t(1) << 41;
static_assert(krvCThreadMgr::kMaxThreads <= int(kSlotMask) + 1 && krvCThreadMgr::kMaxThreads * kSlotBits <= kIdleShift);

int idle_of(uint64_t word) {
    return int((word >> kIdleShift) & kCountMask);
}
int started_of(uint64_t word) {
    return int((word >> kStartedShift) & kCountMask);
}
int busy_of(uint64_t word) {
    return started_of(word) - idle_of(word);
}
int slot_at(uint64_t word, int index) {
    return int((word >> (index * kSlotBits)) & kSlotMask);
}
// The word with `slot` on top of the idle list.
uint64_t pushed(uint64_t word, int slot) {
    const int top = idle_of(word);
    return ((word & ~(kSlotMask << (top * kSlotBits))) | (uint64_t(slot) << (top * kSlotBits))) + kOneIdle;
}
// The word without the top of its (non-empty) idle list.
uint64_t popped(uint64_t word) {
    const int top = idle_of(word) - 1;
    return (word & ~(kSlotMask << (top * kSlotBits))) - kOneIdle;
}

}  // namespace

// ---- the pool

std::unique_ptr<krvCThreadMgr> krvCThreadMgr::Create(int n, bool force) {
    krv_result error = krv_rc::ok;
    std::unique_ptr<krvCThreadMgr> pool;
    if (n > 1 || force)
        pool = std::make_unique<krvCThreadMgr>(n, &error);
    else
        pool = std::make_unique<krvCFakeThread>(&error);
    if (krv_failed(error)) return nullptr;
    return pool;
}

krvCThreadMgr::krvCThreadMgr(int n, krv_result* error) {
    max_threads_ = std::min(n, kMaxThreads);
    if (max_threads_ < 2) max_threads_ = 1;
    permitted_ = max_threads_;
    usable_processors_ = static_cast<int>(os::usable_processor_count());
    const bool made = krv_event_create(&worker_idle_) == krv_rc::ok &&
                      krv_event_create(&all_idle_) == krv_rc::ok &&
                      krv_event_create(&all_exited_) == krv_rc::ok;
    *error = made ? krv_rc::ok : krv_rc::event_not_created;
}

krvCThreadMgr::~krvCThreadMgr() {
    StopAll();
}

bool krvCThreadMgr::Spins(uint64_t word) const {
    // A spinning worker holds a processor: with more workers than processors it would keep
    // one that has a job off its processor, and the round would end later, not sooner.
    return started_of(word) <= usable_processors_ &&
           std::chrono::steady_clock::now().time_since_epoch().count() >=
               spin_paused_until_.load(std::memory_order_relaxed);
}

bool krvCThreadMgr::Yields(uint64_t word) const {
    // With a worker for every processor, the controlling thread makes one thread more.
    return started_of(word) >= usable_processors_;
}

template <class Ready, class Activity>
bool krvCThreadMgr::Watch(Ready ready, Activity activity, bool yields) {
    bool preempted = false;
    const bool held = krv_watch::spin_until(ready, activity, yields, &preempted);
    if (preempted) {
        const auto until = std::chrono::steady_clock::now() + krv_watch::kPause;
        spin_paused_until_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
    }
    return held;
}

template <class Ready>
uint64_t krvCThreadMgr::AwaitWord(Ready ready, uint64_t sleeper, krv_event_holder* event, int ms, bool* timed_out) {
    *timed_out = false;
    uint64_t word = idle_word_.load(std::memory_order_acquire);
    if (ready(word)) return word;
    if (Spins(word) && Watch([&] { return ready(word = idle_word_.load(std::memory_order_acquire)); },
                             [&] { return word; }, Yields(word)))
        return word;
    for (;;) {
        // The mark goes in only while the word still says no: a worker that returns after it
        // finds the mark; one that returned before changed the word, and the exchange fails.
        while (!ready(word) && !(word & sleeper) &&
               !idle_word_.compare_exchange_weak(word, word | sleeper, std::memory_order_seq_cst,
                                                 std::memory_order_acquire)) {
        }
        if (ready(word)) return word;
        // A set left over from an earlier mark only costs a look at the word.
        const os::wait_result waited = (*event)->wait(ms);
        word = idle_word_.load(std::memory_order_acquire);
        if (ms >= 0 && waited != os::wait_result::signalled) {
            *timed_out = !ready(word);
            return word;
        }
        if (ready(word)) return word;
    }
}

krv_result krvCThreadMgr::Run(krvIThreadRoutine* routine, void* param) {
    if (quit_.load(std::memory_order_relaxed)) return krv_rc::pool_no_worker;
    const int permitted = permitted_;
    uint64_t word = idle_word_.load(std::memory_order_acquire);
    int slot;
    for (;;) {
        if (busy_of(word) >= permitted) {
            bool timed_out;
            word = AwaitWord([permitted](uint64_t w) { return busy_of(w) < permitted; }, kRunSleeps,
                             &worker_idle_, -1, &timed_out);
            continue;
        }
        if (idle_of(word) == 0) {
            // No idle worker: a new one, counted as started before it can come back idle.
            slot = started_of(word);
            if (idle_word_.compare_exchange_weak(word, word + kOneStarted, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
                return LaunchWorker(slot, routine, param) != nullptr ? krv_rc::ok : krv_rc::pool_no_worker;
            }
            continue;
        }
        slot = slot_at(word, idle_of(word) - 1);
        if (idle_word_.compare_exchange_weak(word, popped(word), std::memory_order_acq_rel,
                                             std::memory_order_acquire))
            break;
    }

    krvThreadWorker* worker = workers_[slot];  // the record is ours alone now
    worker->manager = this;
    worker->routine = routine;
    worker->param = param;
    // A spinning worker sees the hand-over and reads the record at once; only a sleeping one
    // needs its event.
    if (worker->state.exchange(krvThreadWorker::kHandedOver, std::memory_order_acq_rel) ==
        krvThreadWorker::kSleeping)
        WakeSleepers();
    return krv_rc::ok;
}

krv_result krvCThreadMgr::Wait(int ms) {
    // The jobs of a band round end within microseconds of each other: watching for the last
    // one a short while spares the sleep and the wake on the all-idle event.
    bool timed_out;
    AwaitWord([](uint64_t w) { return busy_of(w) <= 0; }, kWaitSleeps, &all_idle_, ms, &timed_out);
    return timed_out ? krv_rc::wait_timed_out : krv_rc::ok;
}

krv_result krvCThreadMgr::GetResult() {
    const uint64_t word = idle_word_.load(std::memory_order_acquire);
    krv_result first = krv_rc::ok;
    for (int i = 0; i < idle_of(word); ++i) {
        krvThreadWorker* worker = workers_[slot_at(word, i)];
        if (first == krv_rc::ok) first = worker->result;
        worker->result = 0;
    }
    return first;
}

int krvCThreadMgr::GetMaxThreadNum() {
    return max_threads_;
}

void krvCThreadMgr::SetThreadNum(int n) {
    permitted_ = std::min(n, max_threads_);
}

krv_result krvCThreadMgr::SetMaxThreadNum(int n) {
    if (max_threads_ >= n) return krv_rc::ok;
    if (n <= 0 || n > kMaxThreads) return krv_rc::pool_bad_max_threads;
    if (busy_of(idle_word_.load(std::memory_order_acquire)) > 0) return krv_rc::pool_busy;
    max_threads_ = n;
    return krv_rc::ok;
}

int krvCThreadMgr::IdleWorkerNum() {
    return idle_of(idle_word_.load(std::memory_order_acquire));
}

krvThreadWorker* krvCThreadMgr::StartWorker(krvIThreadRoutine* routine, void* param) {
    uint64_t word = idle_word_.load(std::memory_order_acquire);
    do {
        if (started_of(word) >= max_threads_) return nullptr;  // no slot, and no room in the idle list
    } while (!idle_word_.compare_exchange_weak(word, word + kOneStarted, std::memory_order_acq_rel,
                                               std::memory_order_acquire));
    return LaunchWorker(started_of(word), routine, param);
}

krvThreadWorker* krvCThreadMgr::LaunchWorker(int slot, krvIThreadRoutine* routine, void* param) {
    // A worker that cannot be had gives its slot back.
    const auto give_back = [this] {
        idle_word_.fetch_sub(kOneStarted, std::memory_order_acq_rel);
        return nullptr;
    };
    void* block = krv_aligned_calloc(sizeof(krvThreadWorker), 0, kWorkerTag);
    if (block == nullptr) return give_back();
    auto* worker = new (block) krvThreadWorker;  // in codec memory; the pool ends and frees it
    krv_lock_init(&worker->lock);
    worker->slot = slot;
    worker->param = param;
    worker->routine = routine;
    worker->manager = this;
    workers_[slot] = worker;
    if (krv_thread_start(&worker->thread, &WorkerLoop, worker) != krv_rc::ok) {
        workers_[slot] = nullptr;
        FreeWorker(worker);
        return give_back();
    }
    return worker;
}

krv_result krvCThreadMgr::PutIdle(krvThreadWorker* worker) {
    uint64_t word = idle_word_.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        if (idle_of(word) >= max_threads_) return krv_rc::pool_idle_list_full;
        next = pushed(word, worker->slot) & ~kRunSleeps;
        // The last worker back wakes a sleeping Wait; any worker back wakes a sleeping Run.
        if (busy_of(next) <= 0) next &= ~kWaitSleeps;
    } while (!idle_word_.compare_exchange_weak(word, next, std::memory_order_seq_cst, std::memory_order_relaxed));
    // The marks were taken out with the return, so each event is set once for its sleeper.
    if ((word & ~next) & kRunSleeps) krv_event_set(&worker_idle_);
    if ((word & ~next) & kWaitSleeps) krv_event_set(&all_idle_);
    return krv_rc::ok;
}

void krvCThreadMgr::StopAll() {
    Wait(-1);
    // Read before the flag is raised: from then on the workers count themselves out.
    const int started = started_of(idle_word_.load(std::memory_order_acquire));
    quit_.store(1, std::memory_order_seq_cst);
    // Every started worker is idle now; a spinning one sees the flag, a sleeping one wakes
    // and sees it.
    WakeSleepers();
    if (started > 0) all_exited_->wait(-1);
    for (int slot = 0; slot < started; ++slot) {
        krvThreadWorker* worker = workers_[slot];
        krv_thread_join(&worker->thread, *worker->lock);
        FreeWorker(worker);
        workers_[slot] = nullptr;
    }
    idle_word_.store(0, std::memory_order_release);  // the records are gone
}

uint32_t krvCThreadMgr::WorkerLoop(void* record) {
    auto* worker = static_cast<krvThreadWorker*>(record);
    krvCThreadMgr* manager = worker->manager;
    while (!manager->quit_.load(std::memory_order_acquire)) {
        worker->result = worker->routine->Run(worker->param);
        if (manager->quit_.load(std::memory_order_acquire)) break;

        // Set before the worker is listed idle: Run may hand it a job as soon as it is.
        worker->state.store(krvThreadWorker::kSpinning, std::memory_order_relaxed);
        manager->PutIdle(worker);  // always has room: no more workers than the maximum
        AwaitHandOver(worker, manager);
        manager = worker->manager;
    }
    // The started count drops as each worker ends; the last one out lets StopAll join them.
    if (started_of(manager->idle_word_.fetch_sub(kOneStarted, std::memory_order_acq_rel)) == 1)
        krv_event_set(&manager->all_exited_);
    return 0;
}

void krvCThreadMgr::WakeSleepers() {
    wake_word_.fetch_add(1, std::memory_order_seq_cst);
    wake_word_.notify_all();
}

void krvCThreadMgr::AwaitHandOver(krvThreadWorker* worker, krvCThreadMgr* manager) {
    const auto handed_over = [&] {
        return worker->state.load(std::memory_order_acquire) == krvThreadWorker::kHandedOver ||
               manager->quit_.load(std::memory_order_relaxed) != 0;
    };
    for (;;) {
        const uint64_t word = manager->idle_word_.load(std::memory_order_relaxed);
        if (manager->Spins(word))
            manager->Watch(handed_over, [&] { return manager->idle_word_.load(std::memory_order_relaxed); },
                           manager->Yields(word));
        // Read before the mark: a hand-over that finds the mark moves the word past it, so the
        // wait below cannot miss it.
        uint32_t wakes = manager->wake_word_.load(std::memory_order_seq_cst);
        int expected = krvThreadWorker::kSpinning;
        // Fails only when Run handed a job over meanwhile, without a wake.
        if (!worker->state.compare_exchange_strong(expected, krvThreadWorker::kSleeping,
                                                   std::memory_order_seq_cst))
            return;
        while (worker->state.load(std::memory_order_acquire) == krvThreadWorker::kSleeping &&
               !manager->quit_.load(std::memory_order_seq_cst)) {
            manager->wake_word_.wait(wakes, std::memory_order_seq_cst);
            wakes = manager->wake_word_.load(std::memory_order_seq_cst);
            // Woken with the others for another worker's job: the round has begun, and this
            // worker's job is likely the next one. It watches for it again before it sleeps.
            expected = krvThreadWorker::kSleeping;
            if (worker->state.compare_exchange_strong(expected, krvThreadWorker::kSpinning,
                                                      std::memory_order_seq_cst))
                break;
        }
        if (handed_over()) return;
    }
}

void krvCThreadMgr::FreeWorker(krvThreadWorker* worker) {
    worker->~krvThreadWorker();
    krv_aligned_free(worker);
}

// ---- the inline substitute

krv_result krvCFakeThread::Run(krvIThreadRoutine* routine, void* param) {
    const krv_result result = routine->Run(param);
    if (kept_result_ == krv_rc::ok) kept_result_ = result;
    return result;
}

krv_result krvCFakeThread::Wait(int) {
    return krv_rc::ok;
}

krv_result krvCFakeThread::GetResult() {
    const krv_result result = kept_result_;
    kept_result_ = krv_rc::ok;
    return result;
}

// ---- the wrapper

namespace {
std::atomic<int> g_test_processor_count{0};
}  // namespace

void krvCThreadMgrWrapper::SetTestProcessorCount(int n) {
    g_test_processor_count = n;
}

krvCThreadMgrWrapper::krvCThreadMgrWrapper() {
    processors_ = g_test_processor_count;
    if (processors_ <= 0) krv_get_processor_num(&processors_);
    default_threads_ = std::clamp(processors_, 1, krvCThreadMgr::kMaxThreads);
}

krvCThreadMgrWrapper::~krvCThreadMgrWrapper() = default;

krvCThreadMgr* krvCThreadMgrWrapper::CreateThreadMgr(int n, krv_result* error) {
    n = std::min(n, krvCThreadMgr::kMaxThreads);
    if (pool_ == nullptr) {
        default_threads_ = n;
        owned_ = krvCThreadMgr::Create(n, false);
        pool_ = owned_.get();
        if (pool_ == nullptr) {
            *error = krv_rc::wrapper_no_pool_made;
            return nullptr;
        }
    }
    *error = pool_->SetMaxThreadNum(n);
    if (krv_failed(*error)) {
        Reset();
        return nullptr;
    }
    return pool_;
}

krv_result krvCThreadMgrWrapper::ShareThreadMgr(krvCThreadMgrWrapper* other) {
    const int own_max = owned_ ? owned_->GetMaxThreadNum() : 0;
    if (other->pool_ == nullptr) return krv_rc::wrapper_lender_has_no_pool;
    if (other->pool_->GetMaxThreadNum() < own_max) {
        const krv_result rc = other->pool_->SetMaxThreadNum(own_max);
        if (krv_failed(rc)) return rc;
    }
    Reset();
    pool_ = other->pool_;
    processors_ = other->processors_;
    return krv_rc::ok;
}

int krvCThreadMgrWrapper::CalcThreadNum(int requested, int reference_width, int reference_height, int width,
                                        int height) {
    default_threads_ = krv_clamp_thread_num(processors_, requested);
    active_threads_ = krv_calc_thread_num(default_threads_, reference_width, reference_height, width, height);
    return active_threads_;
}

void krvCThreadMgrWrapper::SetThreadCounts(int default_n, int active_n) {
    default_threads_ = std::clamp(default_n, 1, krvCThreadMgr::kMaxThreads);
    active_threads_ = std::clamp(active_n, 1, krvCThreadMgr::kMaxThreads);
}

krvCThreadMgr* krvCThreadMgrWrapper::GetThreadMgr() {
    if (pool_ == nullptr) return nullptr;
    pool_->SetThreadNum(active_threads_ != 0 ? active_threads_ : default_threads_);
    return pool_;
}

void krvCThreadMgrWrapper::Reset() {
    owned_.reset();
    pool_ = nullptr;
}

krv_result krvCThreadMgrWrapper::RecreateThreadMgr(int n) {
    if (owned_ && owned_->GetMaxThreadNum() >= n) return krv_rc::ok;
    Reset();  // a borrowed pool is only forgotten
    default_threads_ = n;
    owned_ = krvCThreadMgr::Create(n, false);
    pool_ = owned_.get();
    return pool_ ? krv_rc::ok : krv_rc::wrapper_no_pool_made;
}

// ---- thread-count rules

namespace {

constexpr int64_t round_up_16(int v) {
    return (int64_t(v) + 15) & ~int64_t(15);
}

// Whether the picture, in whole 16 × 16 blocks, differs from the reference and is at least
// as large in area.
bool larger_than_reference(int reference_width, int reference_height, int width, int height) {
    const int64_t rw = round_up_16(reference_width), rh = round_up_16(reference_height);
    const int64_t w = round_up_16(width), h = round_up_16(height);
    return !(w == rw && h == rh) && w * h >= rw * rh;
}

}  // namespace

int krv_calc_thread_num(int n, int reference_width, int reference_height, int width, int height) {
    if (n <= 1) return n;
    if (!larger_than_reference(reference_width, reference_height, width, height)) return 1;
    return std::min({n, height / 16, krvCThreadMgr::kMaxThreads});
}

bool krv_check_thread_picture_size(int n, const krv_thread_size_limit& limit, int width, int height) {
    return n >= limit.min_threads && n <= limit.max_threads &&
           larger_than_reference(limit.reference_width, limit.reference_height, width, height);
}

int krv_clamp_thread_num(int processors, int requested) {
    const int count = requested > 0 ? std::max(std::min(requested, processors), 1) : processors;
    return std::min(count, krvCThreadMgr::kMaxThreads);
}

int krv_thread_num_by_table(int n, const krv_thread_table_row (&table)[5], int width, int height) {
    int limit = n;
    for (const krv_thread_table_row& row : table) {
        if (width <= row.max_width && height <= row.max_height) {
            limit = row.threads;
            break;
        }
    }
    return std::min({n, limit, krvCThreadMgr::kMaxThreads});
}

// ---- bands

void krvCPairList::Partition(uint32_t scale, uint32_t total, int* count, int first_extra) {
    const int requested = *count;
    const int64_t last = int64_t(total) - 1;
    const int64_t per = std::max<int64_t>(total / uint32_t(requested), 2);
    const int64_t rem = int64_t(total) - requested * per;  // negative when per was raised
    if (pairs_.size() < size_t(requested)) pairs_.resize(requested);

    const int64_t extra = first_extra & 1;
    pairs_[0].start = 0;
    pairs_[0].end = uint32_t(std::max<int64_t>(std::min(per + extra - 1, last), 0));
    for (int j = 1; j < requested; ++j) {
        *count = j;
        const int64_t start = int64_t(pairs_[j - 1].end) + 1;
        if (start >= int64_t(total)) break;
        // The last `rem` bands take one unit more.
        const bool longer = rem > 0 && j >= requested - rem;
        const int64_t end = std::min(start + per - (longer ? 0 : 1), last);
        if (end == start) {  // a single unit left: the previous band takes it
            pairs_[j - 1].end = uint32_t(last);
            break;
        }
        pairs_[j].start = uint32_t(start);
        pairs_[j].end = uint32_t(end);
        *count = j + 1;
    }
    for (size_t i = size_t(*count); i < pairs_.size(); ++i)
        pairs_[i].start = pairs_[i].end = 0;
    if (mode_) {
        for (int i = 0; i < *count; ++i) {
            pairs_[i].start *= scale;
            pairs_[i].end = (pairs_[i].end + 1) * scale - 1;
        }
    }
}

void krvCPairList::SetPair(uint32_t start, uint32_t end, uint32_t index) {
    if (pairs_.size() < size_t(index) + 1) pairs_.resize(size_t(index) + 1);
    if (mode_) {
        pairs_[index].start = 0;
        pairs_[index].end = kOpenEnd;
        if (index > 0) pairs_[index - 1].end = kOpenEnd;
        return;
    }
    pairs_[index].start = start;
    pairs_[index].end = end;
    if (index > 0) pairs_[index - 1].end = start - 1;
}

}  // namespace ns_util
