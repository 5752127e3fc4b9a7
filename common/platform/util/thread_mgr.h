// The process-wide registry of managed threads: creates or attaches threads, connects each
// new thread to the registered ones with one-to-one channels, finds threads by id or type,
// stops them, and owns the per-thread slot through which a thread finds its own wrapper.
//
// Creating the manager attaches the calling thread as the main thread (type 0, with timers)
// and starts the one timer thread "vexo.timer.do" (type 2), which publishes the library
// clock. Library start-up and shut-down (util_init / util_uninit) are counted: the last
// util_uninit stops every thread and tears the library down.
//
// Thread types of this system: 0 main, 2 timer, 3 DNS workers, 4 the socket I/O thread
// "vexo.network", 1024 application workers ("vexo.user").
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/platform/util/lock.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/thread_base.h"
#include "common/platform/util/tls_ptr.h"

namespace tvn {

class thread_wrapper_t;

namespace thread_type {
inline constexpr int32_t main = 0;
inline constexpr int32_t calling = 1;  // find_by_type: the calling thread's own wrapper
inline constexpr int32_t timer = 2;
inline constexpr int32_t dns = 3;
inline constexpr int32_t network = 4;
inline constexpr int32_t user = 1024;
}  // namespace thread_type

// The connect argument of spawn: -1 every registered thread; otherwise bits.
namespace spawn_connect {
inline constexpr int32_t all = -1;
inline constexpr int32_t caller = 0x1;   // the calling thread's wrapper
inline constexpr int32_t network = 0x2;  // the first thread of type 4
inline constexpr int32_t type5 = 0x4;
inline constexpr int32_t type6 = 0x8;
}  // namespace spawn_connect

class thread_mgr_t : public safe_class<thread_mgr_t>, no_copy {
public:
    static constexpr uint32_t kTimerChannelNodes = 32;  // each way, with the timer thread
    static constexpr uint32_t kRelaxedIdleWait = 500;

    // The manager, created on first use (attaching the caller as the main thread and
    // starting the timer thread); null after shutdown() until clear_shutdown().
    static thread_mgr_t* instance();
    static thread_mgr_t* existing();  // never creates
    // Stops every registered thread (the calling one last) and destroys the manager.
    static void shutdown();
    static int clear_shutdown();  // 10 when not shut down

    // A new thread, or null when no kind is given (flag 0x8 attach the caller, 0x2 event
    // thread, 0x1 socket I/O thread; 0x2 wins) or it cannot start. Type 2 is one thread
    // only. Channels of channel_nodes nodes each way: with 0 only one pair with the timer
    // thread (32 nodes); with connect -1 every registered thread (threads without timers
    // are left unconnected to the timer thread); otherwise by the spawn_connect bits.
    ref_auto_ptr<thread_wrapper_t> spawn(uint32_t flags, uint32_t channel_nodes, int32_t type,
                                         bool needs_timer, const char* name,
                                         int32_t connect = spawn_connect::all);
    // The registered, running thread with this id, or null.
    ref_auto_ptr<thread_wrapper_t> find_thread(uint32_t thread_id);
    // 0 the main thread; 1 the calling thread's wrapper; else the first running thread of
    // that type; null when none.
    ref_auto_ptr<thread_wrapper_t> find_by_type(int32_t type);
    // The default idle wait becomes 500 ms for every registered thread and those to come.
    int relax_all_threads(int32_t ignored = 0);
    // Unregisters and stops every thread of the type but the calling one. 0.
    int stop_threads_of_type(int32_t type);
    // Unregisters a thread. Called by a closing thread on itself: another thread's removal
    // is handed to the main thread when there is one. 0, 2 null, 5 not registered.
    int detach(thread_wrapper_t* thread);
    int stop_thread(uint32_t thread_id);  // 0 stopped, 16 still running, 5 not registered

    int set_current(thread_wrapper_t* thread);  // 12 without a slot
    int clear_current();
    thread_wrapper_t* current() const { return static_cast<thread_wrapper_t*>(slot_.get()); }
    thread_wrapper_t* main_thread() const { return main_; }
    uint32_t default_idle_wait() const { return default_idle_wait_; }
    size_t registered();  // threads in the registry, stopped ones not yet removed included

    thread_mgr_t();
    ~thread_mgr_t() override;

private:
    void start_up();
    int remove_from_registry(thread_wrapper_t* thread);
    void register_and_connect(thread_wrapper_t* p, thread_wrapper_t* caller, uint32_t nodes);
    ref_auto_ptr<thread_wrapper_t> first_of_type(int32_t type, bool running_only);

    thread_wrapper_t* main_ = nullptr;                      // not counted
    std::vector<ref_auto_ptr<thread_wrapper_t>> registry_;  // guarded by the class lock
    tls_ptr_t slot_;
    uint32_t default_idle_wait_ = 10;
};

// A plain operating-system thread running entry(arg), already started; null when it could
// not start.
std::unique_ptr<thread_base_t> create_thread(thread_base_t::entry_fn entry, void* arg);

// Library start-up and shut-down, counted. util_init always answers 0; util_uninit answers
// the users counted before the call while others remain (0 once torn down or without a
// user).
int util_init();
int util_uninit();
// The library's banner: "UTIL has been built on: <date> at <time>".
const char* util_banner();

}  // namespace tvn
