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
// How long a worker between two jobs, or Run's caller in Wait, watches before it sleeps:
// about the gap between the rounds of a picture's bands.
constexpr std::chrono::microseconds kSpinWindow{50};
// Pause instructions between two looks at the clock; the thread yields its processor there
// too, so that a spinning thread never keeps a thread with work off it.
constexpr int kPausesPerLook = 16;

// Watches `ready` for at most the spin window: true once it holds.
template <class Ready>
bool spin_until(Ready ready) {
    const auto end = std::chrono::steady_clock::now() + kSpinWindow;
    for (;;) {
        for (int i = 0; i < kPausesPerLook; ++i) {
            if (ready()) return true;
            krv_cpu_pause();
        }
        if (std::chrono::steady_clock::now() >= end) return ready();
        krv_thread_yield();
    }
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

krv_result krvCThreadMgr::Run(krvIThreadRoutine* routine, void* param) {
    lock_.lock();
    while (started_ - idle_count_ >= permitted_)
        krv_event_wait(&worker_idle_, lock_);

    if (idle_count_ == 0) {
        const bool started = StartWorker(routine, param) != nullptr;
        lock_.unlock();
        return started ? krv_rc::ok : krv_rc::pool_no_worker;
    }
    krvThreadWorker* worker = idle_[--idle_count_];
    idle_[idle_count_] = nullptr;
    busy_.fetch_add(1, std::memory_order_relaxed);
    lock_.unlock();  // the record is ours alone now

    worker->manager = this;
    worker->routine = routine;
    worker->param = param;
    // A spinning worker sees the hand-over and reads the record at once; only a sleeping one
    // needs its event.
    if (worker->state.exchange(krvThreadWorker::kHandedOver, std::memory_order_acq_rel) ==
        krvThreadWorker::kSleeping) {
        // The worker takes its lock again before it reads the record. The event is set after
        // the lock is let go, so that the woken worker does not find it held.
        worker->lock->lock();
        worker->lock->unlock();
        krv_event_set(&worker->wake);
    }
    return krv_rc::ok;
}

krv_result krvCThreadMgr::Wait(int ms) {
    // The jobs of a band round end within microseconds of each other: watching for the last
    // one a short while spares the sleep and the wake on the all-idle event.
    if (spin_.load(std::memory_order_relaxed))
        spin_until([this] { return busy_.load(std::memory_order_acquire) == 0; });
    lock_.lock();
    krv_result result = krv_rc::ok;
    while (idle_count_ < started_) {
        const krv_result waited =
            ms < 0 ? krv_event_wait(&all_idle_, lock_) : krv_event_timed_wait(&all_idle_, lock_, ms);
        if (ms >= 0 && waited != krv_rc::ok) {
            result = krv_rc::wait_timed_out;
            break;
        }
    }
    lock_.unlock();
    return result;
}

krv_result krvCThreadMgr::GetResult() {
    krv_result first = krv_rc::ok;
    for (int i = 0; i < idle_count_; ++i) {
        if (first == krv_rc::ok) first = idle_[i]->result;
        idle_[i]->result = 0;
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
    tvn::lock_guard_t<krv_lock_t> guard(lock_);
    if (n <= 0 || n > kMaxThreads) return krv_rc::pool_bad_max_threads;
    if (started_ > 0 && idle_count_ < started_) return krv_rc::pool_busy;
    max_threads_ = n;
    return krv_rc::ok;
}

int krvCThreadMgr::IdleWorkerNum() {
    tvn::lock_guard_t<krv_lock_t> guard(lock_);
    return idle_count_;
}

krvThreadWorker* krvCThreadMgr::StartWorker(krvIThreadRoutine* routine, void* param) {
    void* block = krv_aligned_calloc(sizeof(krvThreadWorker), 0, kWorkerTag);
    if (block == nullptr) return nullptr;
    auto* worker = new (block) krvThreadWorker;
    krv_lock_init(&worker->lock);
    worker->param = param;
    worker->routine = routine;
    worker->manager = this;
    tvn::lock_guard_t<krv_lock_t> guard(lock_);
    if (krv_event_create(&worker->wake) != krv_rc::ok ||
        krv_thread_start(&worker->thread, &WorkerLoop, worker) != krv_rc::ok) {
        FreeWorker(worker);
        return nullptr;
    }
    ++started_;  // before the worker can come back idle: it needs this lock to do so
    busy_.fetch_add(1, std::memory_order_relaxed);
    UpdateSpin();
    return worker;
}

krv_result krvCThreadMgr::PutIdle(krvThreadWorker* worker) {
    lock_.lock();
    if (idle_count_ >= max_threads_) {
        lock_.unlock();
        return krv_rc::pool_idle_list_full;
    }
    idle_[idle_count_++] = worker;
    busy_.fetch_sub(1, std::memory_order_release);
    const bool all_idle = idle_count_ == started_;
    lock_.unlock();
    // Set once the lock is let go, so that a woken Run or Wait does not find it held; both
    // test the counts under the lock, and an event set late only costs them a round.
    krv_event_set(&worker_idle_);
    if (all_idle) krv_event_set(&all_idle_);
    return krv_rc::ok;
}

void krvCThreadMgr::StopAll() {
    Wait(-1);
    lock_.lock();
    quit_ = 1;
    for (int i = 0; i < idle_count_; ++i) {
        krvThreadWorker* worker = idle_[i];
        worker->lock->lock();
        krv_event_set(&worker->wake);
        worker->lock->unlock();
    }
    if (started_ > 0) krv_event_wait(&all_exited_, lock_);
    for (int i = 0; i < idle_count_; ++i) {
        krvThreadWorker* worker = idle_[i];
        krv_thread_join(&worker->thread, *worker->lock);
        FreeWorker(worker);
        idle_[i] = nullptr;
    }
    idle_count_ = 0;  // the records are gone
    lock_.unlock();
}

uint32_t krvCThreadMgr::WorkerLoop(void* record) {
    auto* worker = static_cast<krvThreadWorker*>(record);
    krvCThreadMgr* manager = worker->manager;
    while (!manager->quit_) {
        worker->result = worker->routine->Run(worker->param);
        if (manager->quit_) break;

        // Set before the worker is listed idle: Run may hand it a job as soon as it is.
        worker->state.store(krvThreadWorker::kSpinning, std::memory_order_relaxed);
        // A worker never holds its own lock together with the manager's (the dispatcher
        // takes the manager's, then the worker's), so the two orders cannot meet.
        manager->PutIdle(worker);  // always has room: no more workers than the maximum
        if (!AwaitHandOver(worker, manager)) {
            worker->lock->lock();
            // Returns with the lock taken again, so after the dispatcher, which filled the
            // record before it set the wake event under this lock, has let go of it. A wake
            // that comes before the wait stays in the event; so does the one StopAll sets.
            krv_event_wait(&worker->wake, *worker->lock);
            worker->lock->unlock();
        }
        manager = worker->manager;
    }
    tvn::lock_guard_t<krv_lock_t> guard(manager->lock_);
    if (--manager->started_ <= 0) krv_event_set(&manager->all_exited_);
    manager->UpdateSpin();
    return 0;
}

void krvCThreadMgr::UpdateSpin() {
    // A spinning worker holds a processor: with more workers than processors it would keep
    // one that has a job off its processor, and the round would end later, not sooner.
    spin_.store(started_ <= usable_processors_, std::memory_order_relaxed);
}

bool krvCThreadMgr::AwaitHandOver(krvThreadWorker* worker, const krvCThreadMgr* manager) {
    if (manager->spin_.load(std::memory_order_relaxed))
        spin_until([&] {
            return worker->state.load(std::memory_order_acquire) == krvThreadWorker::kHandedOver ||
                   manager->quit_.load(std::memory_order_relaxed) != 0;
        });
    int expected = krvThreadWorker::kSpinning;
    // Fails only when Run handed a job over meanwhile, without setting the event.
    return !worker->state.compare_exchange_strong(expected, krvThreadWorker::kSleeping,
                                                  std::memory_order_acq_rel);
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
