/*
 * Runs a caller's runnable on a pthread that shares one reference-counted record with the handles.
 * start creates the thread and holds it back until its id is known and its name has been offered
 * to the table; then run executes and may take posted messages. The record's one lock and
 * condition variable serve the start handshake, the message queue and the wait in join. A second
 * lock guards the process-wide table from thread id to name, whose entries are freed by release.
 * The static queue functions find the calling thread's record through a thread-local pointer.
 */
#include "app/gmv_thread.h"

#include "common/platform/util/log.h"
#include "common/platform/util/sys_util.h"
#include "common/platform/util/thread_base.h"

#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// A queue holds at most this many messages; further posts fail until the thread takes some.
constexpr size_t kQueueLimit = 10000;

struct name_entry {
    char name[64];
    uint32_t thread_id;  // 0: free
};

std::mutex& name_lock() {
    static std::mutex lock;
    return lock;
}

name_entry (&name_table())[gmv_thread::kNameEntries] {
    static name_entry table[gmv_thread::kNameEntries] = {};
    return table;
}

// The id of the thread whose join timed out most recently, 0 while none has.
std::atomic<uint32_t> g_last_forced{0};

// Takes the first free entry. When all entries are in use the name is left out without an error:
// start still succeeds, and registered_name answers empty for that thread.
void register_name(const std::string& name, uint32_t thread_id) {
    std::lock_guard<std::mutex> hold(name_lock());
    for (auto& e : name_table()) {
        if (e.thread_id != 0) continue;
        // At most 63 bytes of the name are kept, which leaves room for the NUL.
        const size_t n = std::min(name.size(), sizeof e.name - 1);
        std::memcpy(e.name, name.data(), n);
        e.name[n] = 0;
        e.thread_id = thread_id;
        return;
    }
}

void free_name(uint32_t thread_id) {
    // Id 0 marks a free entry, so a search for it would match one that nobody holds.
    if (thread_id == 0) return;
    std::lock_guard<std::mutex> hold(name_lock());
    for (auto& e : name_table()) {
        if (e.thread_id != thread_id) continue;
        e.thread_id = 0;
        e.name[0] = 0;
        return;
    }
}

}  // namespace

struct gmv_thread::record {
    record(gmv_runnable* r, std::shared_ptr<void> keep) : runnable(r), keep_alive(std::move(keep)) {}
    // Runs when the last handle and the body have dropped their shares. A pthread that is neither
    // joined nor detached would keep its resources after it ended.
    ~record() {
        if (has_handle && !joined && !detached) pthread_detach(handle);
    }

    gmv_runnable* runnable;
    std::shared_ptr<void> keep_alive;
    std::string name;
    pthread_t handle{};
    // 0 until the body stores its id. Atomic, so that thread_id() can read it without the lock.
    std::atomic<uint32_t> thread_id{0};

    // Guards the flags and the queue below.
    std::mutex lock;
    std::condition_variable changed;
    bool has_handle = false;
    bool started = false;  // the starter let the body run
    bool finished = false;
    bool joined = false;
    bool detached = false;
    bool queue_open = false;
    std::deque<gmv_thread_msg> queue;
};

namespace {

// Set only while run executes; null on threads that were not started here, which is how open_queue
// and get_message recognise them.
thread_local gmv_thread::record* t_current = nullptr;

void* thread_body(void* arg) {
    // The body holds its own share of the record, so a handle released or a join that gave
    // up never frees what the thread still uses.
    const std::shared_ptr<gmv_thread::record> self = *std::unique_ptr<std::shared_ptr<gmv_thread::record>>(
        static_cast<std::shared_ptr<gmv_thread::record>*>(arg));
    {
        std::unique_lock<std::mutex> hold(self->lock);
        // The id is published before the wait for started, because start needs it to register the
        // name. run therefore begins after the registration.
        self->thread_id.store(tvn::calling_thread_id(), std::memory_order_release);
        self->changed.notify_all();
        self->changed.wait(hold, [&] { return self->started; });
    }
    // The kernel keeps 15 characters of a thread's name; the table keeps the whole name.
    pthread_setname_np(pthread_self(), self->name.substr(0, 15).c_str());
    t_current = self.get();
    self->runnable->run();
    t_current = nullptr;
    std::lock_guard<std::mutex> hold(self->lock);
    // Set under the lock together with closing the queue, so a post either gets in before this or
    // fails. Messages not taken by now are dropped.
    self->finished = true;
    self->queue_open = false;
    self->queue.clear();
    self->changed.notify_all();
    return nullptr;
}

}  // namespace

gmv_thread::gmv_thread(gmv_runnable* runnable, std::shared_ptr<void> keep_alive)
    : record_(std::make_shared<record>(runnable, std::move(keep_alive))) {}

gmv_thread::~gmv_thread() = default;

bool gmv_thread::start(const std::string& name) {
    if (!record_ || record_->runnable == nullptr) return false;
    record& r = *record_;
    std::unique_lock<std::mutex> hold(r.lock);
    // A record starts once at most: has_handle is never reset, not even after a join, so a new run
    // needs a new gmv_thread.
    if (r.has_handle || r.finished) return false;
    r.name = name;
    // pthread_create passes one raw pointer, so a share of the record travels in a heap box. If
    // creation fails, the unique_ptr frees the box; otherwise thread_body does.
    auto arg = std::make_unique<std::shared_ptr<record>>(record_);
    if (pthread_create(&r.handle, nullptr, thread_body, arg.get()) != 0) return false;
    arg.release();  // the body owns it now
    r.has_handle = true;
    // The lock is held since before the thread was created, and the body needs it to store its id.
    // This wait is what lets the body in.
    r.changed.wait(hold, [&] { return r.thread_id.load(std::memory_order_acquire) != 0; });
    register_name(name, r.thread_id.load(std::memory_order_acquire));
    r.started = true;
    r.changed.notify_all();
    return true;
}

bool gmv_thread::post(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    if (!record_) return false;
    record& r = *record_;
    std::lock_guard<std::mutex> hold(r.lock);
    // The limit keeps a thread that stops reading from growing its queue without end: with 10000
    // messages waiting, the next post fails until one is taken.
    if (!r.queue_open || r.finished || r.queue.size() >= kQueueLimit) return false;
    r.queue.push_back({message, wparam, lparam});
    // Wakes all waiters, because joining threads wait on the same condition variable and a single
    // wake-up could reach one of them instead of the reader.
    r.changed.notify_all();
    return true;
}

uint32_t gmv_thread::join(uint32_t timeout_ms) {
    if (!record_) return 1;
    record& r = *record_;
    std::unique_lock<std::mutex> hold(r.lock);
    if (!r.has_handle) return 1;
    if (t_current == &r) return 1;  // a thread cannot wait for its own end
    const bool ended =
        r.changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return r.finished; });
    if (!ended) {
        const uint32_t id = r.thread_id.load(std::memory_order_acquire);
        g_last_forced.store(id, std::memory_order_relaxed);
        // The flags are shared by all copies of the handle, and a pthread may be detached only
        // once, so a second timed-out join skips this.
        if (!r.detached && !r.joined) {
            pthread_detach(r.handle);
            r.detached = true;
        }
        hold.unlock();
        TVN_LOG(WARNING, "gmv_thread::join, the thread did not end in time and is left to finish, name = "
                             << r.name.c_str() << ", id = " << id << ", timeout = " << timeout_ms);
        return 1;
    }
    // After a join that timed out the thread is detached and must not be joined any more. A later
    // join that finds it finished skips this step and still answers 0.
    if (!r.joined && !r.detached) {
        const pthread_t handle = r.handle;
        hold.unlock();
        pthread_join(handle, nullptr);  // the body has returned or is returning now
        hold.lock();
        r.joined = true;
    }
    return 0;
}

bool gmv_thread::handle() const {
    if (!record_) return false;
    std::lock_guard<std::mutex> hold(record_->lock);
    return record_->has_handle;
}

uint32_t gmv_thread::thread_id() const {
    return record_ ? record_->thread_id.load(std::memory_order_acquire) : 0;
}

const std::string& gmv_thread::name() const {
    static const std::string none;
    return record_ ? record_->name : none;
}

// Affects this handle only; other copies keep the record. The name entry goes even if the thread
// is still running, so registered_name no longer finds it.
void gmv_thread::release() {
    if (!record_) return;
    record& r = *record_;
    {
        std::lock_guard<std::mutex> hold(r.lock);
        if (r.has_handle) {
            if (!r.joined && !r.detached) {
                pthread_detach(r.handle);
                r.detached = true;
            }
            free_name(r.thread_id.load(std::memory_order_acquire));
        }
    }
    record_.reset();
}

uint32_t gmv_thread::processor_count() {
    return tvn::get_processor_count();
}

bool gmv_thread::open_queue() {
    record* r = t_current;
    if (r == nullptr) return false;
    std::lock_guard<std::mutex> hold(r->lock);
    r->queue_open = true;
    return true;
}

bool gmv_thread::get_message(gmv_thread_msg* out, int timeout_ms) {
    record* r = t_current;
    if (r == nullptr || out == nullptr) return false;
    std::unique_lock<std::mutex> hold(r->lock);
    // Opens the queue before waiting, since posts would otherwise be refused and the wait could
    // not be satisfied.
    r->queue_open = true;
    const auto ready = [&] { return !r->queue.empty(); };
    // A negative timeout waits until a message comes; 0 only looks whether one is there already.
    if (timeout_ms < 0) {
        r->changed.wait(hold, ready);
    } else if (!r->changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), ready)) {
        return false;
    }
    *out = r->queue.front();
    r->queue.pop_front();
    return true;
}

std::string gmv_thread::registered_name(uint32_t thread_id) {
    if (thread_id == 0) return {};
    std::lock_guard<std::mutex> hold(name_lock());
    for (const auto& e : name_table())
        if (e.thread_id == thread_id) return e.name;
    return {};
}

uint32_t gmv_thread::last_forced_thread() {
    return g_last_forced.load(std::memory_order_relaxed);
}
