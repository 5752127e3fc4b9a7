/*
 * Wraps one POSIX thread so that it can be started, waited for and let go. start() passes a block
 * on its own stack to trampoline, waits until the new thread has reported its kernel id there,
 * then publishes the id and the handle. has_handle_ means that handle_ still has to be joined or
 * detached, which must happen exactly once; the joins and the destructor test it before they touch
 * the handle.
 */
#include "common/platform/util/thread_base.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/util/log.h"
#include "common/platform/util/result.h"

namespace tvn {

namespace {

// Passed to the new thread, which reports its id before it runs the entry.
struct start_block {
    thread_base_t::entry_fn entry;
    void* arg;
    std::atomic<uint32_t> id{0};
};

}  // namespace

uint32_t calling_thread_id() {
    return static_cast<uint32_t>(::gettid());
}

thread_base_t::~thread_base_t() {
    if (!has_handle_.load(std::memory_order_acquire)) return;
    if (on_own_thread()) {
        pthread_detach(handle_);
    } else {
        pthread_join(handle_, nullptr);
    }
}

// The thread_base_t itself is not used here, so the entry can outlive it after a detach.
void* thread_base_t::trampoline(void* p) {
    auto* block = static_cast<start_block*>(p);
    const entry_fn entry = block->entry;
    void* arg = block->arg;
    block->id.store(calling_thread_id(), std::memory_order_release);
    block->id.notify_one();  // block is gone once the starter sees the id
    entry(arg);
    return nullptr;
}

uint32_t thread_base_t::start(entry_fn entry, void* arg) {
    if (has_handle_.load(std::memory_order_acquire) || !entry) return 0;
    entry_ = entry;
    arg_ = arg;
    start_block block{entry, arg};
    if (pthread_create(&handle_, nullptr, &trampoline, &block) != 0) return 0;
    block.id.wait(0, std::memory_order_acquire);
    const uint32_t id = block.id.load(std::memory_order_acquire);
    thread_id_.store(id, std::memory_order_release);
    // Stored last and with release order: whoever reads true also sees handle_ and the id.
    has_handle_.store(true, std::memory_order_release);
    return id;
}

bool thread_base_t::on_own_thread() const {
    return has_handle_.load(std::memory_order_acquire) && pthread_equal(handle_, pthread_self());
}

int thread_base_t::join() {
    if (get_thread_id() == 0 || !has_handle_.load(std::memory_order_acquire)) return rc::not_started;
    if (on_own_thread()) return rc::not_allowed;
    pthread_join(handle_, nullptr);
    has_handle_.store(false, std::memory_order_release);
    thread_id_.store(0, std::memory_order_release);
    return rc::ok;
}

int thread_base_t::join(uint32_t ms) {
    if (on_own_thread() || !joinable_) return rc::not_allowed;
    if (get_thread_id() == 0 || !has_handle_.load(std::memory_order_acquire)) return rc::ok;
    // pthread_timedjoin_np takes an absolute wall-clock time. With ms = 1500 at 10.7 s the sum is
    // 11 s and 1200000000 ns, which the carry turns into 12.2 s; both nanosecond parts are below
    // one second, so one carry is enough.
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += long(ms % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_nsec -= 1000000000;
        ++deadline.tv_sec;
    }
    const int r = pthread_timedjoin_np(handle_, nullptr, &deadline);
    if (r == 0) {
        // Ended: the handle is gone, the id stays for the record.
        has_handle_.store(false, std::memory_order_release);
        return rc::ok;
    }
    // On any other failure the handle stays held, so a later join or the destructor can still deal
    // with it.
    if (r != ETIMEDOUT) return rc::system_failure;
    TVN_LOG(ERROR, "thread_base_t::join time-out, the thread runs on detached, ms = "
                       << ms << ", id = " << get_thread_id()
                       << ", this = " << static_cast<const void*>(this));
    pthread_detach(handle_);
    has_handle_.store(false, std::memory_order_release);
    thread_id_.store(0, std::memory_order_release);
    return rc::busy;
}

// There is no way back, and it affects join(ms) only; join() and the destructor do not look at
// joinable_.
int thread_base_t::clear_joinable() {
    if (!joinable_) return rc::not_allowed;
    joinable_ = false;
    return rc::ok;
}

}  // namespace tvn
