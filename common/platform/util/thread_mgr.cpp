/*
 * Keeps the process's registry of thread wrappers: creates or adopts threads, connects them with
 * channels, finds them by id or type and stops them. The first instance() call adopts the calling
 * thread as the main one and starts the timer thread. The class lock guards the registry and the
 * singleton; it is recursive, since locked methods call one another, and threads are stopped and
 * joined through copied references after it is released. util_init and util_uninit count the
 * library's users, and the first and the last of them bring the manager up and down.
 */
#include "common/platform/util/thread_mgr.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/platform/util/allocator.h"
#include "common/platform/util/log.h"
#include "common/platform/util/log_control.h"
#include "common/platform/util/result.h"
#include "common/platform/util/singleton_life.h"
#include "common/platform/util/sys_util.h"
#include "common/platform/util/thread_wrapper.h"
#include "common/platform/util/tls_slots.h"
#include "common/platform/util/ui8_dict.h"

namespace tvn {

namespace {

using guard_t = lock_guard_t<thread_mutex_recursive>;

shutdown_owned<thread_mgr_t> g_mgr;  // guarded by the class lock
std::atomic<thread_mgr_t*> g_mgr_ptr{nullptr};
bool g_shut_down = false;  // guarded by the class lock

// Unregisters a thread on the thread that processes it (the main thread).
class detach_msg_t final : public msg_it {
public:
    detach_msg_t(thread_mgr_t* mgr, thread_wrapper_t* thread)
        : msg_it(msg_type::deferred), mgr_(mgr), thread_(thread) {}
    void process() override {
        // The message may have waited in the inbox while the manager was shut down, so mgr_ is
        // compared with the present manager before it is used.
        if (thread_mgr_t::existing() == mgr_) mgr_->detach(thread_);
    }

private:
    thread_mgr_t* mgr_;
    ref_auto_ptr<thread_wrapper_t> thread_;
};

}  // namespace

// ---- the singleton

thread_mgr_t* thread_mgr_t::instance() {
    if (thread_mgr_t* m = g_mgr_ptr.load(std::memory_order_acquire)) return m;
    guard_t guard(class_lock());
    if (!g_mgr && !g_shut_down) {
        g_mgr = std::make_unique<thread_mgr_t>();
        // Published before start_up, because spawn looks up the calling thread through
        // current_thread(), which finds nothing while existing() is null.
        g_mgr_ptr.store(g_mgr.get(), std::memory_order_release);
        g_mgr->start_up();
    }
    return g_mgr.get();
}

thread_mgr_t* thread_mgr_t::existing() {
    return g_mgr_ptr.load(std::memory_order_acquire);
}

void thread_mgr_t::shutdown() {
    // Declared ahead of the last guard, so it is destroyed after the unlock and the manager's
    // destructor runs outside the class lock.
    std::unique_ptr<thread_mgr_t> gone;
    {
        guard_t guard(class_lock());
        if (!g_mgr) {
            g_shut_down = true;
            return;
        }
    }
    // Not under the class lock: stopping threads unregister themselves through detach.
    if (thread_mgr_t* m = existing()) {
        ref_auto_ptr<thread_wrapper_t> caller(current_thread());
        std::vector<ref_auto_ptr<thread_wrapper_t>> threads;
        {
            guard_t guard(class_lock());
            threads = m->registry_;
        }
        for (auto& t : threads) {
            // The thread that runs the shut-down is left for last, after the others have been
            // dealt with.
            if (t.get() == caller.get()) continue;
            if ((t->flags() & thread_flag::attached) && t->is_running()) {
                // Its owner pumps it, or not: waiting for it could wait for ever.
                t->abandon();
                continue;
            }
            if (t->stop() == rc::busy) t->join(1000);
        }
        if (caller) caller->stop();
    }
    guard_t guard(class_lock());
    g_mgr_ptr.store(nullptr, std::memory_order_release);
    gone = g_mgr.take();
    g_shut_down = true;
}

int thread_mgr_t::clear_shutdown() {
    guard_t guard(class_lock());
    if (!g_shut_down) return rc::already_done;
    g_shut_down = false;
    return rc::ok;
}

thread_mgr_t::thread_mgr_t() = default;

// The main thread (the caller, attached, with timers) and the timer thread.
void thread_mgr_t::start_up() {
    char os_text[kOsDescriptionSize];
    get_os_description(os_text);
    char when[64] = "";
    const time_t now = time(nullptr);
    tm utc;
    if (gmtime_r(&now, &utc)) strftime(when, sizeof when, "%a,%d %b %Y %H:%M:%S GMT", &utc);
    TVN_LOG(INFO, "thread_mgr_t ::thread_mgr_t() " << os_text << "," << when);
    // Main is spawned first so that the timer thread finds it in the registry and can connect to
    // it.
    main_ =
        spawn(thread_flag::attached | 0x2000000, 8192, thread_type::main, true, nullptr, spawn_connect::all);
    spawn(thread_flag::event | thread_flag::coalesce, 64, thread_type::timer, false, "vexo.timer.do",
          spawn_connect::all);
}

thread_mgr_t::~thread_mgr_t() {
    std::vector<ref_auto_ptr<thread_wrapper_t>> rest;
    {
        guard_t guard(class_lock());
        main_ = nullptr;
        rest.swap(registry_);
    }
    rest.clear();
    slot_.reset();
}

// ---- spawning

ref_auto_ptr<thread_wrapper_t> thread_mgr_t::spawn(uint32_t flags, uint32_t channel_nodes, int32_t type,
                                                   bool needs_timer, const char* name, int32_t connect) {
    // The lock covers creation and registration together, so two callers cannot both find no timer
    // thread and start one each. The result is empty when the flags name no kind of thread or the
    // new thread does not run.
    guard_t guard(class_lock());
    if (type == thread_type::timer) {
        // There is one timer thread: a registered one is returned even when it is not running, and
        // the other arguments are ignored then.
        if (auto timer = first_of_type(thread_type::timer, false)) return timer;
        flags = (flags & ~thread_flag::attached) | thread_flag::event;
    }
    ref_auto_ptr<thread_wrapper_t> p;
    if (flags & thread_flag::attached) {
        if (auto mine = find_thread(calling_thread_id())) return mine;
        p = make_ref<thread_wrapper_t>(flags, type, this, needs_timer, name);
        p->create_notifier(false);
    } else if (flags & (thread_flag::event | thread_flag::io)) {
        if (flags & thread_flag::event) {
            p = make_ref<thread_event_t>(flags, type, this, needs_timer, name).get();
        } else {
            p = make_ref<thread_io_t>(flags, type, this, needs_timer, name).get();
        }
        p->create_notifier(true);
        if (p->run(nullptr) != rc::ok) return {};
    } else {
        return {};
    }
    // Zero nodes means no channels to peers, but a thread other than the timer still gets its link
    // to a running timer thread.
    if (channel_nodes == 0) {
        registry_.push_back(p);
        if (type != thread_type::timer) {
            if (auto timer = first_of_type(thread_type::timer, true))
                p->connect(timer, kTimerChannelNodes, kTimerChannelNodes);
        }
    } else if (connect == spawn_connect::all) {
        register_and_connect(p, current_thread(), channel_nodes);
    } else {
        // Registered before the lookups, so an adopted caller can come back from current_thread()
        // as p itself; link filters that out.
        registry_.push_back(p);
        auto link = [&](thread_wrapper_t* peer) {
            if (peer && peer != p.get()) p->connect(peer, channel_nodes, channel_nodes);
        };
        if (connect & spawn_connect::caller) link(current_thread());
        if (connect & spawn_connect::network) link(first_of_type(thread_type::network, true));
        if (connect & spawn_connect::type5) link(first_of_type(5, true));
        if (connect & spawn_connect::type6) link(first_of_type(6, true));
    }
    p->set_idle_wait(default_idle_wait_);
    return p;
}

// Connects the new thread with every registered one; with the timer thread (32 nodes) only
// when it has timers of its own to drive.
void thread_mgr_t::register_and_connect(thread_wrapper_t* p, thread_wrapper_t* caller, uint32_t nodes) {
    auto link = [&](thread_wrapper_t* x) {
        if (x->type() == thread_type::timer) {
            if (p->needs_timer()) p->connect(x, kTimerChannelNodes, kTimerChannelNodes);
        } else {
            p->connect(x, nodes, nodes);
        }
    };
    if (caller && caller != p && caller->get_thread_id() == calling_thread_id() && caller->is_running())
        link(caller);
    for (const auto& t : registry_) {
        if (t.get() == p || (t->is_running() && t->get_thread_id() == p->get_thread_id())) return;
    }
    registry_.push_back(p);
    // The links are made over a copy, so a change of registry_ during connect cannot disturb the
    // loop.
    const auto peers = registry_;
    for (const auto& x : peers) {
        if (x.get() == p || x.get() == caller || !x->is_running()) continue;
        link(x);
    }
}

// ---- finding

ref_auto_ptr<thread_wrapper_t> thread_mgr_t::first_of_type(int32_t type, bool running_only) {
    guard_t guard(class_lock());
    for (const auto& t : registry_) {
        if (t->type() == type && (!running_only || t->is_running())) return t;
    }
    return {};
}

// Only running threads count, because the kernel can give the id of an ended thread to a new one.
ref_auto_ptr<thread_wrapper_t> thread_mgr_t::find_thread(uint32_t thread_id) {
    guard_t guard(class_lock());
    for (const auto& t : registry_) {
        if (t->get_thread_id() == thread_id && t->is_running()) return t;
    }
    return {};
}

ref_auto_ptr<thread_wrapper_t> thread_mgr_t::find_by_type(int32_t type) {
    if (type == thread_type::main) return main_;
    if (type == thread_type::calling) {
        if (thread_wrapper_t* t = current()) return t;
        return find_thread(calling_thread_id());
    }
    return first_of_type(type, true);
}

size_t thread_mgr_t::registered() {
    guard_t guard(class_lock());
    return registry_.size();
}

// ---- idle waits and stopping

int thread_mgr_t::relax_all_threads(int32_t) {
    std::vector<ref_auto_ptr<thread_wrapper_t>> threads;
    {
        guard_t guard(class_lock());
        // The default and the copy are taken under one lock, which spawn holds throughout, so a
        // newly spawned thread is either in the copy or starts with the relaxed wait.
        default_idle_wait_ = kRelaxedIdleWait;
        threads = registry_;
    }
    for (auto& t : threads)
        t->set_idle_wait(kRelaxedIdleWait);
    return rc::ok;
}

int thread_mgr_t::stop_threads_of_type(int32_t type) {
    std::vector<ref_auto_ptr<thread_wrapper_t>> doomed;
    {
        guard_t guard(class_lock());
        // The calling thread is skipped, since it would wait for its own end. The others leave the
        // registry before they are stopped, so lookups no longer return them, and doomed keeps
        // them alive meanwhile.
        thread_wrapper_t* self = current();
        for (auto it = registry_.begin(); it != registry_.end();) {
            if ((*it)->type() == type && it->get() != self) {
                doomed.push_back(std::move(*it));
                it = registry_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : doomed) {
        if (t->stop() == rc::busy) t->join(1000);
    }
    return rc::ok;
}

// Off the main thread the removal is posted to the main thread's inbox, so ok then means queued,
// not done. When there is no main thread, when the thread is main itself, or when the post fails,
// the entry is removed at once.
int thread_mgr_t::detach(thread_wrapper_t* thread) {
    if (!thread) return rc::bad_argument;
    thread_wrapper_t* const main = main_;
    if (main && main != thread && main->get_thread_id() != calling_thread_id()) {
        auto m = make_msg<detach_msg_t>(this, thread);
        if (main->post_to_inbox(m.get()) == rc::ok) {
            m.release();
            return rc::ok;
        }
    }
    return remove_from_registry(thread);
}

int thread_mgr_t::remove_from_registry(thread_wrapper_t* thread) {
    ref_auto_ptr<thread_wrapper_t> gone;  // the last reference may go here, outside the lock
    guard_t guard(class_lock());
    const auto it =
        std::find_if(registry_.begin(), registry_.end(), [&](const auto& t) { return t.get() == thread; });
    if (it == registry_.end()) return rc::not_found;
    gone = std::move(*it);
    registry_.erase(it);
    return rc::ok;
}

int thread_mgr_t::stop_thread(uint32_t thread_id) {
    ref_auto_ptr<thread_wrapper_t> t;
    {
        guard_t guard(class_lock());
        // The loop runs to the end, so when an id has been reused the wrapper registered last is
        // taken.
        for (const auto& x : registry_) {
            if (x->get_thread_id() == thread_id) t = x;
        }
    }
    if (!t) return rc::not_found;
    int r = t->stop();
    if (r == rc::busy) r = t->join(1000);
    // A failed stop still counts as done when the thread is no longer running; one that runs on
    // stays registered.
    if (r != rc::ok && t->is_running()) return rc::busy;
    remove_from_registry(t);
    return rc::ok;
}

int thread_mgr_t::set_current(thread_wrapper_t* thread) {
    if (!slot_.valid()) return rc::not_allowed;
    slot_.set(thread);
    return rc::ok;
}

int thread_mgr_t::clear_current() {
    return set_current(nullptr);
}

// The pointer carries no reference: the one find_thread answers ends with the statement, so a
// caller that keeps the thread must take its own, as shutdown does.
thread_wrapper_t* current_thread() {
    thread_mgr_t* m = thread_mgr_t::existing();
    if (!m) return nullptr;
    if (thread_wrapper_t* t = m->current()) return t;
    return m->find_thread(calling_thread_id()).get();
}

// The thread is not registered with the manager. The returned object joins in its destructor, so
// dropping it waits for entry to finish.
std::unique_ptr<thread_base_t> create_thread(thread_base_t::entry_fn entry, void* arg) {
    auto t = std::make_unique<thread_base_t>();
    if (t->start(entry, arg) == 0) return nullptr;
    return t;
}

// ---- library start-up and shut-down

namespace {

std::atomic<int32_t> g_users{0};

// __DATE__ is "Mmm dd yyyy" (day padded with a space), __TIME__ "hh:mm:ss".
const char* build_banner() {
    static char banner[128];
    static std::once_flag once;
    std::call_once(once, [] {
        std::snprintf(banner, sizeof banner, "UTIL has been built on: %.11s at %.8s", __DATE__, __TIME__);
    });
    return banner;
}

}  // namespace

const char* util_banner() {
    return build_banner();
}

int util_init() {
    const char* banner = build_banner();
    if (g_users.fetch_add(1, std::memory_order_acq_rel) != 0) return rc::ok;
    // After an earlier shut-down the library comes back whole.
    thread_mgr_t::clear_shutdown();
    // The shut-down marks are cleared before instance() is called, which creates nothing while its
    // mark is set.
    tls_slots_allocator_t::clear_shutdown();
    mem_log_file::restart(false);
    log_control_t::allow_instance();
    register_log_module(1, "UTIL");
    // Unless a manager exists already, the thread calling here becomes the main one.
    thread_mgr_t::instance();
    tvn_allocator_t::instance();
    ui8_dict_t::init();
    TVN_LOG(INFO, "This " << banner);
    return rc::ok;
}

int util_uninit() {
    // The compare-and-swap loop keeps the count from falling below 0 on surplus calls. The answer
    // is the count before this call, except that the last user gets 0: three users see 3, 2 and 0.
    int32_t users = g_users.load(std::memory_order_acquire);
    do {
        if (users <= 0) return 0;
    } while (!g_users.compare_exchange_weak(users, users - 1, std::memory_order_acq_rel));
    if (users > 1) return users;
    // The threads are stopped before the log is closed, so that they can still log while they end.
    thread_mgr_t::shutdown();
    // The process allocator stays: a thread whose join timed out may still allocate.
    mem_log_file::shutdown();
    singleton_life_t::run_all();
    return 0;
}

}  // namespace tvn
