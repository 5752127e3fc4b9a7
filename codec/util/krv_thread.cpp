/*
 * Starts and joins threads, wraps locks and events so that failures come back as codes, and builds
 * three waiting tools on them. The condition variable chooses its backing in Init, and its later
 * calls branch on mode_. The progress counter changes and sleeps under one lock, using that
 * condition variable. The single-job worker hands one slot from Post to ThreadProc: Post fills it
 * under the job lock, marks it pending and sets the wake event, and the thread runs it under the
 * same job lock.
 */
#include "codec/util/krv_thread.h"

#include <immintrin.h>
#include <sched.h>

#include <chrono>

#include "os/thread_priority.h"

namespace ns_util {

// ---- primitives

namespace {

// Every codec thread shows as one name: the codec's pools and its own helper threads.
void run_thread_proc(void* record) {
    auto* thread = static_cast<krv_thread_t*>(record);
    os::set_thread_name("codec.worker");
    thread->proc(thread->arg);
}

}  // namespace

krv_result krv_thread_start(krv_thread_t* thread, krv_thread_proc proc, void* arg) {
    // The new thread may run before its id and handle are stored below, so proc and arg go in
    // first; run_thread_proc reads nothing else from the record.
    thread->proc = proc;
    thread->arg = arg;
    auto handle = std::make_unique<tvn::thread_base_t>();
    const uint32_t id = handle->start(&run_thread_proc, thread);
    if (id == 0) return krv_rc::thread_not_started;
    thread->id = id;
    thread->handle = std::move(handle);
    return krv_rc::ok;
}

krv_result krv_thread_join(krv_thread_t* thread, krv_lock_t& lock) {
    if (thread->handle) {
        lock.lock();
        lock.unlock();
        thread->handle->join();
        lock.lock();
        lock.unlock();
        thread->handle.reset();
    }
    thread->id = 0;
    return krv_rc::ok;
}

krv_result krv_thread_yield() {
    sched_yield();
    return krv_rc::ok;
}

void krv_cpu_pause() {
    _mm_pause();
}

krv_result krv_lock_init(krv_lock_holder* lock) {
    // Emplacing destroys a lock already in the holder, so nobody may hold or wait for it here.
    lock->emplace();
    return krv_rc::ok;
}

krv_result krv_event_create(krv_event_holder* event) {
    auto made = std::make_unique<os::auto_event>(false);
    if (!made->valid()) return krv_rc::event_not_created;
    *event = std::move(made);
    return krv_rc::ok;
}

krv_result krv_event_close(krv_event_holder* event) {
    event->reset();
    return krv_rc::ok;
}

krv_result krv_event_set(krv_event_holder* event) {
    return *event && (*event)->set() ? krv_rc::ok : krv_rc::event_set_failed;
}

krv_result krv_event_wait(krv_event_holder* event, krv_lock_t& lock) {
    lock.unlock();
    // A set that falls between the unlock and this wait is not lost: the auto-reset event stays
    // set until a wait consumes it. An empty holder counts as a failed wait, and the lock is still
    // taken back.
    const bool signalled = *event && (*event)->wait(-1) == os::wait_result::signalled;
    lock.lock();
    return signalled ? krv_rc::ok : krv_rc::event_wait_failed;
}

krv_result krv_event_timed_wait(krv_event_holder* event, krv_lock_t& lock, int ms) {
    lock.unlock();
    const bool signalled = *event && (*event)->wait(ms) == os::wait_result::signalled;
    lock.lock();
    return signalled ? krv_rc::ok : krv_rc::wait_timed_out;
}

// ---- condition variable

namespace {

std::atomic<bool> g_hide_system_cond_var{false};

}  // namespace

void krv_hide_system_cond_var(bool hide) {
    g_hide_system_cond_var.store(hide, std::memory_order_relaxed);
}

void krvCCondVar::Init() {
    mode_ = 0;
    if (!g_hide_system_cond_var.load(std::memory_order_relaxed)) {
        mode_ = 1;
        system_.emplace();
        return;
    }
    krv_lock_init(&own_lock_);
    waiters_ = 0;
    signal_ = std::make_unique<os::auto_event>(false);
    broadcast_ = std::make_unique<os::manual_event>(false);
}

void krvCCondVar::Destroy() {
    if (mode_ == 1) return;
    signal_.reset();
    broadcast_.reset();
    own_lock_.reset();
}

void krvCCondVar::Wait(krv_lock_t& lock) {
    if (mode_ == 1) {
        system_->wait(lock);
        return;
    }
    WaitFallback(lock, -1);
}

bool krvCCondVar::TimedWait(krv_lock_t& lock, int ms) {
    if (mode_ == 1) return system_->wait_for(lock, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
    return WaitFallback(lock, ms);
}

// The own lock guards only the count, never a wait; the caller's lock is released while
// waiting.
bool krvCCondVar::WaitFallback(krv_lock_t& lock, int ms) {
    own_lock_->lock();
    ++waiters_;
    own_lock_->unlock();
    // The waiter is counted before this release, so a thread that takes the caller's lock next and
    // signals finds a count above 0 and sets the event.
    lock.unlock();

    os::waitable* const events[] = {signal_.get(), broadcast_.get()};  // a signal first
    const int woken_by = os::wait_any(events, ms);

    own_lock_->lock();
    --waiters_;
    // The index follows the array above: 0 is the signal, 1 the broadcast, and a negative value a
    // time-out or failure. With three waiters woken by a broadcast the count goes 2, 1, 0, and the
    // third one resets the event.
    const bool last_of_broadcast = woken_by == 1 && waiters_ == 0;
    own_lock_->unlock();
    if (last_of_broadcast) broadcast_->reset();
    // Taken only after the own lock is released: Signal may be called with the caller's lock held
    // and then takes the own lock, so the opposite order here could deadlock.
    lock.lock();
    return woken_by >= 0;
}

void krvCCondVar::Signal() {
    if (mode_ == 1) {
        system_->notify_one();
        return;
    }
    if (AnyWaiter()) signal_->set();
}

void krvCCondVar::Broadcast() {
    if (mode_ == 1) {
        system_->notify_all();
        return;
    }
    if (AnyWaiter()) broadcast_->set();
}

// A signal with nobody waiting is dropped, not kept for a later waiter.
bool krvCCondVar::AnyWaiter() {
    tvn::lock_guard_t<krv_lock_t> guard(*own_lock_);
    return waiters_ != 0;
}

// ---- progress counters

krvCCondVariableBasic::krvCCondVariableBasic() {
    cond_.Init();
}

krvCCondVariableBasic::~krvCCondVariableBasic() {
    cond_.Destroy();
}

int krvCCondVariableBasic::Wait(int value) {
    tvn::lock_guard_t<krv_lock_t> guard(lock_);
    // A single test, not a loop: a spurious wake returns the unchanged value, and the caller calls
    // again.
    if (counter_ == value) {
        ++waiting_;
        cond_.Wait(lock_);
        --waiting_;
    }
    return counter_;
}

void krvCCondVariableBasic::NotifyOne() {
    tvn::lock_guard_t<krv_lock_t> guard(lock_);
    // The count changes under the lock that Wait holds from its test until it sleeps, so the
    // signal cannot fall between the two. A thread in Wait(4) gets 5 back.
    ++counter_;
    cond_.Signal();
}

void krvCCondVariableBasic::NotifyEnd() {
    tvn::lock_guard_t<krv_lock_t> guard(lock_);
    counter_ = kEnd;
    cond_.Broadcast();
}

// Sends no signal, so it does not wake a thread asleep in Wait. After Reset, successive calls
// return 0, 1, 2.
int krvCCondVariableBasic::FetchIncrement() {
    tvn::lock_guard_t<krv_lock_t> guard(lock_);
    return counter_++;
}

int krvCCondVariableBasic::WaitingForTest() {
    tvn::lock_guard_t<krv_lock_t> guard(lock_);
    return waiting_;
}

// ---- single-job worker

krvCAsyncThread::krvCAsyncThread() {
    slot_.owner = this;
}

krvCAsyncThread::~krvCAsyncThread() {
    Stop();
}

krv_result krvCAsyncThread::Start() {
    Stop();
    krv_lock_init(&job_lock_);
    krv_result rc = krv_event_create(&done_event_);
    if (rc == krv_rc::ok) {
        krv_lock_init(&wake_lock_);
        rc = krv_event_create(&wake_event_);
    }
    // The thread starts last because ThreadProc uses the locks and the wake event at once.
    if (rc == krv_rc::ok) rc = krv_thread_start(&thread_, &ThreadProc, &slot_);
    if (rc != krv_rc::ok) {
        ReleaseObjects();
        return rc;
    }
    started_ = 1;
    return krv_rc::ok;
}

void krvCAsyncThread::Stop() {
    if (started_) {
        wake_lock_->lock();
        quit_ = 1;
        krv_event_set(&wake_event_);
        // Released before the join: the worker must take this lock again to leave its event wait.
        wake_lock_->unlock();
        krv_thread_join(&thread_, *wake_lock_);
        // A job posted but not yet taken is dropped on quit; clearing the mark keeps it from
        // running after the next Start.
        pending_ = 0;
        quit_ = 0;
        started_ = 0;
    }
    ReleaseObjects();
}

// Call this only when no worker is running, since the thread uses these objects without checking
// them.
void krvCAsyncThread::ReleaseObjects() {
    wake_lock_.reset();
    krv_event_close(&wake_event_);
    job_lock_.reset();
    krv_event_close(&done_event_);
}

krv_result krvCAsyncThread::Post(krvIAsyncThreadRoutine* routine, void* arg, int wait) {
    job_lock_->lock();
    slot_.routine = routine;
    slot_.result = 0;
    slot_.arg = arg;
    slot_.wait = wait;  // the owner is set once, at construction: the thread reads it unlocked
    wake_lock_->lock();
    pending_ = 1;
    krv_event_set(&wake_event_);
    wake_lock_->unlock();
    job_lock_->unlock();
    // Waits with the job lock released. The lock is recursive and krv_event_wait gives up one
    // hold, so a second hold would keep the worker from ever taking the job.
    return wait ? Wait() : krv_rc::ok;
}

krv_result krvCAsyncThread::Wait() {
    job_lock_->lock();
    while (pending_) krv_event_wait(&done_event_, *job_lock_);
    // The job may have ended before the loop's first test, which leaves the done event set; a
    // later Wait then wakes early and tests pending_ again.
    const krv_result result = slot_.result;
    job_lock_->unlock();
    return result;
}

uint32_t krvCAsyncThread::ThreadProc(void* slot) {
    krvCAsyncThread* self = static_cast<job_slot*>(slot)->owner;
    while (!self->quit_) {
        self->wake_lock_->lock();
        while (!self->quit_ && !self->pending_) krv_event_wait(&self->wake_event_, *self->wake_lock_);
        // Released before the job lock is taken, because Post takes the two in the order job,
        // wake.
        self->wake_lock_->unlock();
        if (self->quit_) break;

        if (self->take_job_hook_) self->take_job_hook_();
        self->job_lock_->lock();
        job_slot& job = self->slot_;
        job.result = job.routine->Run(job.arg);
        job.routine->OnComplete(job.arg, job.result);
        // Cleared after OnComplete and still under the job lock, so Wait sees the final result and
        // a new Post cannot have its mark wiped out.
        self->pending_ = 0;
        if (job.wait) krv_event_set(&self->done_event_);
        self->job_lock_->unlock();
    }
    return 0;
}

}  // namespace ns_util
