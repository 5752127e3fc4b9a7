// The process-wide registry of managed threads: creates or attaches threads, connects each
// new thread to the registered ones with one-to-one channels, finds threads by id, and owns
// the per-thread slot through which a thread finds its own wrapper.
//
// This is the part the managed threads need today: no main thread is attached and no timer
// thread is started by the construction, and only attached and event threads are spawned,
// connected to every registered thread (connect -1) or to none (0).
#pragma once

#include <cstdint>
#include <vector>

#include "common/platform/util/lock.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/tls_ptr.h"

namespace tvn {

class thread_wrapper_t;

class thread_mgr_t : public safe_class<thread_mgr_t>, no_copy {
public:
    // The manager, created on first use; null after shutdown() until clear_shutdown().
    static thread_mgr_t* instance();
    static thread_mgr_t* existing();  // never creates
    // Stops every registered thread (the calling one last) and destroys the manager.
    static void shutdown();
    static int clear_shutdown();  // 10 when not shut down

    // A new attached (flag 0x8) or event (0x2) thread with channels of channel_nodes nodes to
    // every registered thread when connect is -1 (with 0 it is only registered); null for
    // other kinds. An already registered calling thread gets its existing wrapper back.
    ref_auto_ptr<thread_wrapper_t> spawn(uint32_t flags, uint32_t channel_nodes, int32_t type,
                                         bool needs_timer, const char* name, int32_t connect = -1);
    ref_auto_ptr<thread_wrapper_t> find_thread(uint32_t thread_id);
    int detach(thread_wrapper_t* thread);  // 2 null, 5 not registered
    int stop_thread(uint32_t thread_id);   // 0 stopped, 16 still running, 5 not registered

    int set_current(thread_wrapper_t* thread);  // 12 without a slot
    int clear_current();
    thread_wrapper_t* current() const { return static_cast<thread_wrapper_t*>(slot_.get()); }

    thread_mgr_t();
    ~thread_mgr_t() override;

private:
    void register_and_connect(thread_wrapper_t* p, thread_wrapper_t* caller, uint32_t nodes);

    std::vector<ref_auto_ptr<thread_wrapper_t>> registry_;  // guarded by the class lock
    tls_ptr_t slot_;
    uint32_t default_idle_wait_ = 10;
};

}  // namespace tvn
