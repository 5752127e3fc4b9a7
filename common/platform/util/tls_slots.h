// Per-thread value slots with clean-up functions. A slot number is handed out once for the
// whole process; each thread keeps its own value in it. When a thread ends (on_thread_end
// of a managed thread, or the exit of any other thread), every value it still holds that
// has a clean-up function is handed to that function once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "common/platform/util/lock.h"
#include "common/platform/util/tls_ptr.h"

namespace tvn {

class tls_slots_allocator_t : public safe_obj<tls_slots_allocator_t, thread_mutex_recursive> {
public:
    using cleanup_fn = void (*)(void* value);
    static constexpr uint32_t kPageEntries = 256;

    // Created on first use; null once the library has shut down (its clean-up runs with the
    // other singletons').
    static tls_slots_allocator_t* instance();
    static bool exists();
    // After the library's shut-down, allows a new instance (library start-up again).
    static void clear_shutdown();

    int alloc_slot(uint32_t* slot);  // 0, or 8 when the numbers are used up
    // The number may be handed out again; the calling thread's entry is cleared.
    void free_slot(uint32_t slot);
    // The previous value's clean-up runs first when there is one. 0, or 8 for a number
    // above the ones handed out.
    int set_slot(uint32_t slot, void* value, cleanup_fn cleanup);
    // 0; 8 above the numbers handed out or beyond the thread's pages; 9 the thread has no
    // table; 5 the value is null.
    int get_slot(uint32_t slot, void** value);
    // The calling thread's clean-ups, then its table goes.
    void release_thread_slots();

    tls_slots_allocator_t();
    ~tls_slots_allocator_t() override;

private:
    struct entry_t {
        cleanup_fn cleanup;
        void* value;
    };
    struct table_t;
    static void release_table(void* table);

    tls_ptr_t tls_;
    std::atomic<uint32_t> next_{0};
    std::deque<uint32_t> free_;  // guarded by the object's lock
};

// The process-wide allocator's operations; 9 when the library has shut down.
int alloc_slot(uint32_t* slot);
void free_slot(uint32_t slot);
int set_slot(uint32_t slot, void* value, tls_slots_allocator_t::cleanup_fn cleanup);
int get_slot(uint32_t slot, void** value);
void release_thread_slots();

}  // namespace tvn
