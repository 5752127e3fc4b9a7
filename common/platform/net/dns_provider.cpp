/*
 * Turns the host of a socket context into addresses, from a cache or by a blocking lookup on a
 * worker thread. A request travels as a dns_resolve_msg to a worker's inbox, and the outcome
 * returns as a dns_observer_msg to the asking thread, where the observer is told and the worker
 * goes back to the idle list. The cache, the idle list and next_thread_ are shared between threads
 * under the provider's own lock. That lock is not held during a lookup or while a worker is being
 * stopped. Where both locks are needed, stopping_ is taken before the provider's lock, not after
 * it.
 */
#include "common/platform/net/dns_provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "common/platform/net/socket_ctx.h"
#include "common/platform/net/socket_sys.h"
#include "common/platform/util/clock.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/observer.h"
#include "common/platform/util/singleton_life.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

namespace {

using guard_t = lock_guard_t<thread_mutex_recursive>;

// A function-local static is built on first use, so the lock is ready even when another file's
// static initialisation asks for the provider.
thread_mutex_recursive& instance_lock() {
    static thread_mutex_recursive lock;
    return lock;
}
std::atomic<dns_provider_t*> g_instance{nullptr};  // holds one reference
bool g_destroyed = false;                          // guarded by instance_lock()

// Accepts null because async_resolve logs its context before it checks it.
std::string ctx_text(const socket_ctx_t* ctx) {
    return ctx ? ctx->to_stream() : std::string("NULL");
}

// One answer of the lookup into ctx: family, version, canonical name and address; the
// port stays the context's own.
void fill(socket_ctx_t* ctx, const addrinfo* answer) {
    uint8_t stored[addr_storage_size];
    from_system_addr(answer->ai_addr, answer->ai_addrlen, stored);
    // The port sits in network byte order at offset 2 of the stored address: port 443 (0x01BB)
    // becomes the bytes 01 BB. The lookup is made without a service name, so its own port is of no
    // use here.
    const uint16_t port = htons(ctx->m_port);
    std::memcpy(stored + 2, &port, sizeof(port));
    std::memcpy(ctx->m_addr, stored, sizeof(stored));
    const bool v4 = answer->ai_family == AF_INET;
    ctx->m_family = v4 ? family_inet : family_inet6;
    ctx->m_addr_ver = v4 ? 1 : 2;
    ctx->m_addr_len = v4 ? 16 : 28;
    ctx->m_canon_name = answer->ai_canonname ? answer->ai_canonname : ctx->m_host;
    ctx->m_resolved = true;
}

// Rejects an answer that is too short for its family, so that fill does not read past the end of
// the address.
bool usable(const addrinfo* answer) {
    if (!answer->ai_addr) return false;
    if (answer->ai_family == AF_INET)
        return answer->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in));
    if (answer->ai_family == AF_INET6)
        return answer->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in6));
    return false;
}

}  // namespace

// ---- messages

// To a worker: resolve one context for the asking thread.
class dns_resolve_msg final : public msg_it {
public:
    dns_resolve_msg(dns_provider_t* provider, socket_ctx_t* ctx, thread_wrapper_t* asking,
                    observer_it* observer)
        : msg_it(dns_provider_t::kMsgResolve),
          provider_(provider),
          ctx_(ctx),
          asking_(asking),
          observer_(observer) {}
    // Runs on the worker. The context is the caller's own object, not a copy, so the caller must
    // leave it alone until the notification arrives.
    void process() override { provider_->async_resolve_i(ctx_, asking_, observer_); }

private:
    ref_auto_ptr<dns_provider_t> provider_;
    ref_auto_ptr<socket_ctx_t> ctx_;
    ref_auto_ptr<thread_wrapper_t> asking_;
    ref_auto_ptr<observer_it> observer_;
};

// To the asking thread: the answer (null when the name was not resolved) and the worker
// that found it, which goes back to the pool once the answer has been delivered.
class dns_observer_msg final : public msg_it {
public:
    dns_observer_msg(dns_provider_t* provider, socket_ctx_t* ctx, observer_it* observer, uint32_t worker_id)
        : msg_it(dns_provider_t::kMsgResult),
          provider_(provider),
          ctx_(ctx),
          observer_(observer),
          worker_id_(worker_id) {}
    void process() override { on_message(); }

    void on_message() {
        if (observer_) {
            if (observer_->detached()) {
                TVN_LOG(INFO, "dns_observer_msg::on_message , m_observer.get() = "
                                  << static_cast<const void*>(observer_.get())
                                  << "has been canceled, this = " << static_cast<const void*>(this));
            } else {
                // The message's reference keeps the context alive during the call; an observer
                // that wants it for longer needs a reference of its own.
                observer_->on_notify(dns_provider_t::kNotifyName, reinterpret_cast<intptr_t>(ctx_.get()));
            }
        }
        // Done for a detached or absent observer too, otherwise the worker would not get back to
        // the idle list.
        provider_->return_worker(worker_id_);
    }

private:
    ref_auto_ptr<dns_provider_t> provider_;
    ref_auto_ptr<socket_ctx_t> ctx_;
    ref_auto_ptr<observer_it> observer_;
    uint32_t worker_id_;
};

// To the next worker at shutdown, sent synchronously: the cache is cleared there, so the
// stopping thread does not hold the provider's lock while it waits.
class dns_clear_msg final : public msg_it {
public:
    explicit dns_clear_msg(dns_provider_t* provider)
        : msg_it(dns_provider_t::kMsgClear), provider_(provider) {}
    void process() override { provider_->clear_cache(); }

private:
    dns_provider_t* provider_;  // the sender waits, holding it
};

// ---- the process-wide provider

dns_provider_t* dns_provider_t::instance() {
    // The common case takes no lock: the acquire load pairs with the release store below, so a
    // non-null pointer leads to a fully built provider.
    if (dns_provider_t* p = g_instance.load(std::memory_order_acquire)) return p;
    guard_t guard(instance_lock());
    // Tested again under the lock, since two threads may both have seen null above and only one
    // may create the provider.
    if (!g_instance.load(std::memory_order_relaxed) && !g_destroyed) {
        g_instance.store(make_ref<dns_provider_t>().detach(), std::memory_order_release);
        singleton_life_t::add(&destroy_instance);
    }
    return g_instance.load(std::memory_order_relaxed);
}

void dns_provider_t::destroy_instance() {
    singleton_life_t::remove(&destroy_instance);
    dns_provider_t* p = nullptr;
    {
        guard_t guard(instance_lock());
        // The pointer is taken out under the lock, but the provider is stopped after the lock is
        // released. Stopping waits for threads, and callers of instance() should get their null
        // without waiting for that.
        p = g_instance.exchange(nullptr, std::memory_order_acq_rel);
        g_destroyed = true;
    }
    if (p) {
        p->stop();
        p->release();
    }
}

void dns_provider_t::allow_instance() {
    guard_t guard(instance_lock());
    g_destroyed = false;
}

bool dns_provider_t::has_instance() {
    return g_instance.load(std::memory_order_acquire) != nullptr;
}

void dns_provider_t::reset_instance() {
    destroy_instance();
    allow_instance();
}

// ---- life

dns_provider_t::dns_provider_t(lookup_fn lookup, clock_fn clock)
    : lookup_(lookup ? lookup : &::getaddrinfo), clock_(clock ? clock : &now_ms) {
    // If no worker can be had here, the pointer stays empty and async_resolve tries to spawn one
    // when a request comes.
    next_thread_ = spawn_worker(0);
}

dns_provider_t::~dns_provider_t() {
    if (!stopped_) stop_threads();
}

// An empty result means that there is no thread manager or that it gave no thread; callers must
// test for it.
ref_auto_ptr<thread_wrapper_t> dns_provider_t::spawn_worker(uint32_t channel_nodes) {
    thread_mgr_t* mgr = thread_mgr_t::instance();
    if (!mgr) return {};
    // Workers talk to nobody but through inboxes: no channels beyond the timer thread's.
    return mgr->spawn(kWorkerFlags, channel_nodes, thread_type::dns, true, kWorkerName, 0);
}

void dns_provider_t::stop_threads() {
    std::list<ref_auto_ptr<thread_wrapper_t>> idle;
    {
        guard_t guard(this);
        next_thread_ = nullptr;
        // The list is moved out under the lock and its threads are stopped outside it, because a
        // worker being joined may itself be waiting for this lock.
        idle.swap(idle_threads_);
    }
    std::lock_guard<std::mutex> stopping(stopping_);
    thread_mgr_t* mgr = thread_mgr_t::existing();
    if (!mgr) return;
    for (auto& t : idle)
        mgr->stop_thread(t->get_thread_id());
    // Also reaches the workers that were not idle, such as those busy with a lookup and the one
    // next_thread_ held.
    mgr->stop_threads_of_type(thread_type::dns);
}

void dns_provider_t::stop() {
    ref_auto_ptr<thread_wrapper_t> next;
    {
        guard_t guard(this);
        if (stopped_) return;
        stopped_ = true;
        next = next_thread_;
    }
    // A synchronous send to the current thread would wait for itself, so that case goes straight
    // to the direct clear below.
    if (next && next.get() != current_thread()) {
        auto msg = make_msg<dns_clear_msg>(this);
        // On success the inbox has taken over the message's reference; release gives it up here so
        // that it is not dropped twice. The posts below follow the same rule.
        if (next->send_to_inbox(msg.get()) == rc::ok) msg.release();
    }
    // Covers the cases where no worker took the message; clearing twice does no harm.
    clear_cache();
    stop_threads();
}

void dns_provider_t::clear_cache() {
    guard_t guard(this);
    cache_.clear();
}

size_t dns_provider_t::idle_count() {
    guard_t guard(this);
    return idle_threads_.size();
}

size_t dns_provider_t::cache_size() {
    guard_t guard(this);
    return cache_.size();
}

bool dns_provider_t::stopped() {
    guard_t guard(this);
    return stopped_;
}

// ---- resolution

int dns_provider_t::async_resolve(socket_ctx_t* ctx, observer_it* observer) {
    TVN_LOG(INFO, "dns_provider_t::async_resolve , ctx = " << ctx_text(ctx) << ", observer = "
                                                           << static_cast<const void*>(observer)
                                                           << ", this = " << static_cast<const void*>(this));
    if (!ctx) return kNullContext;
    timer_work();
    // The cache comes before the thread check, so a thread without an inbox can still get a cached
    // answer; only a real lookup needs somewhere to post the result.
    if (answer_from_cache(ctx)) return kDone;

    ref_auto_ptr<thread_wrapper_t> asking(current_thread());
    if (!asking) return kNotManagedThread;

    guard_t guard(this);
    auto msg = make_msg<dns_resolve_msg>(this, ctx, asking.get(), observer);
    // A worker stopped from elsewhere refuses the post; the next candidate is tried, so a
    // request is refused only when no worker can be had at all.
    bool posted = false;
    // The count allows for next_thread_, each idle worker and one new one: with 3 idle workers
    // that is 5 tries. A refused worker is dropped, which makes room for the next candidate.
    for (size_t tries = idle_threads_.size() + 2; tries > 0 && !posted; --tries) {
        if (!next_thread_ && !idle_threads_.empty()) {
            next_thread_ = idle_threads_.front();
            idle_threads_.pop_front();
        }
        if (!next_thread_ && !stopped_) next_thread_ = spawn_worker(kWorkerChannelNodes);
        if (!next_thread_) break;
        posted = next_thread_->post_to_inbox(msg.get()) == rc::ok;
        if (!posted) next_thread_ = nullptr;
    }
    if (!posted) return kNotResolved;
    msg.release();
    // The worker just used is given up, so the next request cannot queue behind its lookup. With
    // idle workers waiting, the next call takes the front one; otherwise a new one is started now,
    // ahead of need.
    next_thread_ =
        idle_threads_.empty() ? spawn_worker(kWorkerChannelNodes) : ref_auto_ptr<thread_wrapper_t>();
    return kPending;
}

int dns_provider_t::async_resolve_i(socket_ctx_t* ctx, thread_wrapper_t* asking, observer_it* observer) {
    TVN_LOG(INFO, "dns_provider_t::async_resolve_i, ctx = "
                      << ctx_text(ctx) << ", listener = " << static_cast<const void*>(asking)
                      << ", observer = " << static_cast<const void*>(observer)
                      << ", this = " << static_cast<const void*>(this));
    if (!ctx) return kNullContext;
    // The cache is asked again on the worker, because another worker may have resolved the same
    // host since the request was posted.
    const int rv = answer_from_cache(ctx) ? kDone : sync_resolve(ctx);
    // The answer always goes back when someone asked, even without an observer to tell:
    // delivering it is what returns this worker to the pool.
    if (asking) {
        thread_wrapper_t* self = current_thread();
        auto msg = make_msg<dns_observer_msg>(this, rv == kDone ? ctx : nullptr, observer,
                                              self ? self->get_thread_id() : 0);
        if (asking->post_to_inbox(msg.get()) == rc::ok) msg.release();
    }
    if (rv != kDone) {
        TVN_LOG(ERROR, "dns_provider_t::async_resolve_i, ctx->m_host = "
                           << ctx->m_host << ", rv = " << rv << ", get_last_errno() = " << get_last_errno()
                           << ", this = " << static_cast<const void*>(this));
        return kNotResolved;
    }
    return kDone;
}

int dns_provider_t::sync_resolve(socket_ctx_t* ctx) {
    if (!ctx) return kNullContext;
    if (answer_from_cache(ctx)) return kDone;

    const uint32_t started = clock_();
    addrinfo* list = nullptr;
    // Runs without the provider's lock, so a slow lookup does not hold up other requests or cache
    // answers.
    const int rv = lookup_(ctx->m_host.c_str(), nullptr, nullptr, &list);
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> answers(list, &freeaddrinfo);
    if (rv != 0) {
        TVN_LOG(ERROR, "dns_provider_t::sync_resolve failed, errno = " << get_last_errno() << ", rv = " << rv
                                                                       << ", this = "
                                                                       << static_cast<const void*>(this));
        return kNotResolved;
    }

    bool filled = false;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (!usable(a)) continue;
        // The first usable answer goes into the caller's context, and later ones get contexts of
        // their own chained to it. For the answers A, A, B the context holds A, the second A is
        // skipped as a duplicate, and B is appended.
        if (!filled) {
            fill(ctx, a);
            filled = true;
            continue;
        }
        ref_auto_ptr<socket_ctx_t> more(
            socket_ctx_t::create(ctx->m_url.c_str(), ctx->m_flags, ctx->m_retries, ctx->m_data));
        if (!more) continue;
        fill(more, a);
        if (ctx->is_avaialbe(more)) {
            // Without hints every address comes once per socket type.
            TVN_LOG(WARNING, "dns_provider_t::sync_resolve duplicate item, ctx = "
                                 << ctx->to_stream() << ", cursor_ctx = " << more->to_stream()
                                 << ", this = " << static_cast<const void*>(this));
            continue;
        }
        ctx->append(more);
    }
    if (!filled) return kNotResolved;  // no IPv4 or IPv6 address among the answers

    const uint32_t now = clock_();
    TVN_LOG(INFO, "dns_provider_t::sync_resolve used = " << (now - started) << ctx->to_stream()
                                                         << ", this = " << static_cast<const void*>(this));
    // The cache keeps a clone, so it does not share the object the caller goes on using. Its age
    // counts from the end of the lookup, so a slow lookup does not shorten its life.
    ref_auto_ptr<socket_ctx_t> copy(ctx->clone());
    if (copy) {
        guard_t guard(this);
        cache_.emplace_back(now, copy);
    }
    return kDone;
}

// Matches on the host name alone, so a request for another port of the same host is answered too.
// Two workers may have stored the same host; the first live entry wins.
bool dns_provider_t::answer_from_cache(socket_ctx_t* ctx) {
    guard_t guard(this);
    const uint32_t now = clock_();
    for (const auto& [stored, cached] : cache_) {
        if (!cached->m_resolved) continue;
        if (cached.get() != ctx && cached->m_host != ctx->m_host) continue;
        // Unsigned subtraction stays right when the tick wraps: stored at 0xFFFFFFF0 and read at
        // 0x10 gives an age of 32 ms. With the 30000 ms lifetime, 29999 still answers and 30000
        // does not.
        if (now - stored >= cache_lifetime_) continue;  // stale: never an answer, swept later
        if (cached.get() != ctx) ctx->merge_resolved(cached);
        return true;
    }
    return false;
}

// Uses the same age limit as answer_from_cache, so it does not remove an entry that could still
// answer.
void dns_provider_t::timer_work() {
    guard_t guard(this);
    const uint32_t now = clock_();
    for (auto it = cache_.begin(); it != cache_.end();) {
        const uint32_t age = now - it->first;
        if (it->second->m_resolved && age >= cache_lifetime_) {
            TVN_LOG(INFO, "dns_provider_t::timer_work release dns item , it->second->m_host = "
                              << it->second->m_host << ":" << it->second->get_display_addr()
                              << ", cached:" << age << "ms, this = " << static_cast<const void*>(this));
            it = cache_.erase(it);
        } else {
            ++it;
        }
    }
}

// Called on the asking thread when the answer is delivered. An id of 0 means the lookup did not
// run on a managed thread, so there is nothing to return.
void dns_provider_t::return_worker(uint32_t thread_id) {
    thread_mgr_t* mgr = thread_mgr_t::existing();
    if (!mgr || thread_id == 0) return;
    ref_auto_ptr<thread_wrapper_t> worker = mgr->find_thread(thread_id);
    if (!worker) return;
    {
        guard_t guard(this);
        for (const auto& t : idle_threads_) {
            // A worker listed twice could be handed two requests at once, and the second would
            // wait for the first.
            if (t.get() == worker.get()) return;
        }
        // With 7 workers idle this one becomes the eighth; with 8 already waiting it is stopped
        // below.
        if (!stopped_ && idle_threads_.size() < kMaxIdleThreads) {
            idle_threads_.push_back(worker);
            return;
        }
    }
    // Stopping joins the worker: done outside the lock, which the worker may still want.
    std::lock_guard<std::mutex> stopping(stopping_);
    if (stopped()) return;  // shutdown stops every worker itself
    mgr->stop_thread(thread_id);
}

}  // namespace tvn
