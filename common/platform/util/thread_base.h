// One operating-system thread running entry(arg).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "common/platform/util/lock.h"

namespace tvn {

class thread_base_t : no_copy {
public:
    using entry_fn = void (*)(void* arg);

    thread_base_t() = default;
    // Joins a thread that is still held; on the thread itself, detaches it instead.
    virtual ~thread_base_t();
    // The new thread's id, or 0 when it could not be created.
    virtual uint32_t start(entry_fn entry, void* arg);
    // 9 no thread, 12 called on the thread itself, else waits without limit and answers 0.
    virtual int join();
    // 12 on the thread itself or when not joinable; 0 when no thread is held or it ended in
    // time. On time-out the thread is NOT killed (its locks and heap state would be left
    // broken): an ERROR is logged, the thread is detached and runs on, and 16 is returned;
    // whatever it still uses must be kept alive by the thread itself.
    virtual int join(uint32_t ms);
    virtual bool is_started() const { return has_handle_.load(std::memory_order_acquire); }
    virtual bool is_stopped() const { return !is_started(); }
    virtual uint32_t get_thread_id() const { return thread_id_.load(std::memory_order_acquire); }
    int clear_joinable();  // 12 when already clear

protected:
    bool on_own_thread() const;

private:
    static void* trampoline(void* self);

    entry_fn entry_ = nullptr;
    void* arg_ = nullptr;
    pthread_t handle_{};
    std::atomic<bool> has_handle_{false};
    std::atomic<uint32_t> thread_id_{0};
    bool joinable_ = true;
};

uint32_t calling_thread_id();

}  // namespace tvn
