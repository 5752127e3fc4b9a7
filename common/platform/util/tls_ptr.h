// A thread-local pointer slot: each thread sees its own value.
#pragma once

#include <atomic>

namespace tvn {

class tls_ptr_t {
public:
    using cleanup_fn = void (*)(void*);

    tls_ptr_t();
    // at_thread_exit receives each thread's non-null value when that thread exits while the
    // slot still exists.
    explicit tls_ptr_t(cleanup_fn at_thread_exit);
    ~tls_ptr_t();  // resets the destroying thread's value and frees the slot
    tls_ptr_t(const tls_ptr_t&) = delete;
    tls_ptr_t& operator=(const tls_ptr_t&) = delete;

    void* get() const;
    // Stores value for the calling thread and returns the previous one. Clears the
    // clean-up function: whoever stores a value decides again how it goes away.
    void* set(void* value);
    // Hands the calling thread's value to the clean-up function (when one is set), clears
    // the function and stores null.
    void reset();
    void set_cleanup(cleanup_fn fn) { cleanup_.store(fn, std::memory_order_release); }
    bool valid() const { return index_ >= 0; }

private:
    long index_ = -1;  // -1 when no slot could be allocated
    // One for the slot, shared by every thread that uses it: threads that only store values
    // (and never set a clean-up) do not write it.
    std::atomic<cleanup_fn> cleanup_{nullptr};
};

}  // namespace tvn
