// Host names of socket contexts turned into addresses without blocking a socket thread.
//
// The provider answers at once from a cache of recent results (30 s); otherwise it hands
// the request to a "vexo.dns" worker thread, which resolves with getaddrinfo and reports
// back on the thread that asked, through the asking observer's on_notify("dns_provider",
// value) where value is the resolved socket_ctx_t* (or 0 when the name could not be
// resolved):
//
//   switch (tvn::dns_provider_t::instance()->async_resolve(remote, observer)) {
//   case 0:  /* remote is filled in, no notification follows */ break;
//   case 17: /* pending: on_notify follows on this thread */ break;
//   default: /* refused (2, 9, 504): no notification */ break;
//   }
//
// Every request gets a worker of its own; a worker returns to the idle list once its answer
// has been delivered, and at most eight wait there. The cache is swept at the start of every
// async_resolve; an entry of the lifetime's age or older never answers.
//
// One process-wide provider exists, created on first use; destroy_instance stops it, and
// allow_instance lets the next instance() create a new one.
#pragma once

#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

#include "common/platform/util/lock.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/timer.h"

namespace tvn {

class observer_it;
class socket_ctx_t;
class thread_wrapper_t;

// Counted so that an answer still on its way to the asking thread keeps the provider alive
// after it has been stopped and let go.
class dns_provider_t : public safe_obj<dns_provider_t, thread_mutex_recursive>,
                       public timer_sink_it,
                       public ref_count_t<null_lock> {
public:
    // Message types of the provider.
    static constexpr int32_t kMsgResolve = 1010;  // to a worker: resolve a context
    static constexpr int32_t kMsgResult = 1011;   // to the asking thread: the answer
    static constexpr int32_t kMsgClear = 1012;    // to the next worker at shutdown: clear the cache

    static constexpr uint32_t kCacheLifetimeMs = 30000;
    static constexpr size_t kMaxIdleThreads = 8;
    static constexpr uint32_t kWorkerFlags = 0x1000002;  // event thread, coalescing wake-ups
    static constexpr uint32_t kWorkerChannelNodes = 512;
    static constexpr const char* kWorkerName = "vexo.dns";
    static constexpr const char* kNotifyName = "dns_provider";

    // Result codes.
    static constexpr int kDone = 0;
    static constexpr int kNullContext = 2;
    static constexpr int kNotManagedThread = 9;
    static constexpr int kPending = 17;
    static constexpr int kNotResolved = 504;  // also: no worker could take the request

    // The name lookup (getaddrinfo's shape; its list is freed with freeaddrinfo) and the
    // millisecond clock, replaceable for tests.
    using lookup_fn = int (*)(const char* node, const char* service, const addrinfo* hints,
                              addrinfo** result);
    using clock_fn = uint32_t (*)();

    // The process-wide provider, created on first use; null after destroy_instance until
    // allow_instance.
    static dns_provider_t* instance();
    // Stops the provider (see stop) and destroys it; instance() answers null afterwards.
    static void destroy_instance();
    static void allow_instance();
    static bool has_instance();
    static void reset_instance();  // destroy_instance, then allow_instance

    // Spawns the first worker. lookup and clock default to getaddrinfo and the library tick.
    explicit dns_provider_t(lookup_fn lookup = nullptr, clock_fn clock = nullptr);

    void* query(uint32_t id, uint32_t version) override { return ref_count_t<null_lock>::query(id, version); }

    // 0 answered from the cache (ctx filled in place, no notification); 2 null ctx; 9 the
    // caller is not a managed thread; 17 handed to a worker, observer (may be null) told
    // later on the calling thread; 504 no worker can take it (after stop).
    int async_resolve(socket_ctx_t* ctx, observer_it* observer);
    // Blocks the caller: 0 resolved (from the cache or by a lookup); 2 null ctx; 504 failed.
    // The first answer fills ctx, further addresses are chained to it.
    int sync_resolve(socket_ctx_t* ctx);

    // The cache sweep: drops entries whose age reached the lifetime.
    void timer_work();
    void on_timer(timer_it*) override { timer_work(); }

    // Shutdown: the next worker clears the cache (synchronously), then every worker is
    // stopped. Later requests are refused with 504.
    void stop();
    void clear_cache();

    // For inspection.
    size_t idle_count();
    size_t cache_size();
    bool stopped();

protected:
    // Unless stopped: stops the idle workers and every "vexo.dns" thread. Frees the cache.
    ~dns_provider_t() override;

private:
    friend class dns_resolve_msg;
    friend class dns_observer_msg;
    friend class dns_clear_msg;

    using cache_entry = std::pair<uint32_t, ref_auto_ptr<socket_ctx_t>>;  // stored at, resolved copy

    // On a worker: resolve ctx (cache first), then post the answer to asking when there is
    // an observer. 0, 2 or 504.
    int async_resolve_i(socket_ctx_t* ctx, thread_wrapper_t* asking, observer_it* observer);
    // Fills ctx from the first live cache entry of its host → true.
    bool answer_from_cache(socket_ctx_t* ctx);
    // The worker that finished a request goes back to the idle list, or is stopped when
    // kMaxIdleThreads already wait (or the provider has stopped).
    void return_worker(uint32_t thread_id);
    ref_auto_ptr<thread_wrapper_t> spawn_worker(uint32_t channel_nodes);
    void stop_threads();

    lookup_fn lookup_;
    clock_fn clock_;
    std::list<ref_auto_ptr<thread_wrapper_t>> idle_threads_;  // first in, first out
    ref_auto_ptr<thread_wrapper_t> next_thread_;
    std::list<cache_entry> cache_;  // oldest first
    uint32_t cache_lifetime_ = kCacheLifetimeMs;
    bool stopped_ = false;
    // Held while this provider stops workers, so that no worker is stopped twice at once
    // (a finished worker turned away by a full pool, and shutdown).
    std::mutex stopping_;
};

}  // namespace tvn
