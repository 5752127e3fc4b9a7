#include "common/platform/util/thread_mgr.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "common/platform/util/result.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

namespace {

using guard_t = lock_guard_t<thread_mutex_recursive>;

std::unique_ptr<thread_mgr_t> g_mgr;  // guarded by the class lock
std::atomic<thread_mgr_t*> g_mgr_ptr{nullptr};
bool g_shut_down = false;  // guarded by the class lock

}  // namespace

thread_mgr_t* thread_mgr_t::instance() {
    if (thread_mgr_t* m = g_mgr_ptr.load(std::memory_order_acquire)) return m;
    guard_t guard(class_lock());
    if (!g_mgr && !g_shut_down) {
        g_mgr = std::make_unique<thread_mgr_t>();
        g_mgr_ptr.store(g_mgr.get(), std::memory_order_release);
    }
    return g_mgr.get();
}

thread_mgr_t* thread_mgr_t::existing() {
    return g_mgr_ptr.load(std::memory_order_acquire);
}

void thread_mgr_t::shutdown() {
    if (thread_mgr_t* m = existing()) {
        // Not under the class lock: stopping threads unregister themselves through detach.
        ref_auto_ptr<thread_wrapper_t> caller(current_thread());
        std::vector<ref_auto_ptr<thread_wrapper_t>> threads;
        {
            guard_t guard(class_lock());
            threads = m->registry_;
        }
        for (auto& t : threads) {
            if (t.get() == caller.get()) continue;
            if (t->stop() == rc::busy) t->join(1000);
        }
        if (caller) caller->stop();
    }
    std::unique_ptr<thread_mgr_t> gone;
    {
        guard_t guard(class_lock());
        g_mgr_ptr.store(nullptr, std::memory_order_release);
        gone = std::move(g_mgr);
        g_shut_down = true;
    }
}

int thread_mgr_t::clear_shutdown() {
    guard_t guard(class_lock());
    if (!g_shut_down) return rc::already_done;
    g_shut_down = false;
    return rc::ok;
}

thread_mgr_t::thread_mgr_t() = default;

thread_mgr_t::~thread_mgr_t() {
    std::vector<ref_auto_ptr<thread_wrapper_t>> rest;
    {
        guard_t guard(class_lock());
        rest.swap(registry_);
    }
    slot_.reset();
}

ref_auto_ptr<thread_wrapper_t> thread_mgr_t::spawn(uint32_t flags, uint32_t channel_nodes, int32_t type,
                                                   bool needs_timer, const char* name, int32_t connect) {
    ref_auto_ptr<thread_wrapper_t> p;
    if (flags & thread_flag::attached) {
        if (auto existing = find_thread(calling_thread_id())) return existing;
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
    if (connect == -1 && channel_nodes > 0) {
        register_and_connect(p, current_thread(), channel_nodes);
    } else {
        guard_t guard(class_lock());
        registry_.push_back(p);
    }
    p->set_idle_wait(default_idle_wait_);
    return p;
}

void thread_mgr_t::register_and_connect(thread_wrapper_t* p, thread_wrapper_t* caller, uint32_t nodes) {
    if (caller && caller != p && caller->get_thread_id() == calling_thread_id())
        p->connect(caller, nodes, nodes);
    guard_t guard(class_lock());
    for (const auto& t : registry_) {
        if (t.get() == p || t->get_thread_id() == p->get_thread_id()) return;
    }
    registry_.push_back(p);
    for (const auto& x : registry_) {
        if (x.get() == p || x.get() == caller) continue;
        p->connect(x, nodes, nodes);
    }
}

ref_auto_ptr<thread_wrapper_t> thread_mgr_t::find_thread(uint32_t thread_id) {
    guard_t guard(class_lock());
    for (const auto& t : registry_) {
        if (t->get_thread_id() == thread_id) return t;
    }
    return {};
}

int thread_mgr_t::detach(thread_wrapper_t* thread) {
    if (!thread) return rc::bad_argument;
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
    ref_auto_ptr<thread_wrapper_t> t = find_thread(thread_id);
    if (!t) return rc::not_found;
    int r = t->stop();
    if (r == rc::busy) r = t->join(1000);
    if (r != rc::ok) return rc::busy;
    detach(t);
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

thread_wrapper_t* current_thread() {
    thread_mgr_t* m = thread_mgr_t::existing();
    if (!m) return nullptr;
    if (thread_wrapper_t* t = m->current()) return t;
    return m->find_thread(calling_thread_id()).get();
}

}  // namespace tvn
