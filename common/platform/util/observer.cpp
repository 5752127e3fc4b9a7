#include "common/platform/util/observer.h"

#include <algorithm>
#include <utility>

#include "common/platform/util/result.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

namespace {

// Whether a failed delivery still queued the message (the receiving thread then releases
// it): a send can fail in its wait after the message went in; every refusal happens before.
bool queued(bool sync, int r) {
    if (!sync) return false;
    return r != rc::bad_argument && r != rc::queue_full && r != rc::not_found && r != rc::not_allowed;
}

}  // namespace

// ---- observer_it

observer_it::observer_it(int32_t kind) : kind_(kind), creator_thread_(current_thread()) {}

observer_it::~observer_it() = default;

int observer_it::set_thread(int32_t kind, thread_wrapper_t* thread) {
    if (!thread || (kind != kBindThread && kind != kSetCreator)) return rc::bad_argument;
    lock_guard_t<thread_mutex_recursive> guard(threads_lock_);
    (kind == kBindThread ? bound_thread_ : creator_thread_) = thread;
    return rc::ok;
}

int observer_it::get_thread(int32_t kind, ref_auto_ptr<thread_wrapper_t>* thread) {
    if (!thread || (kind != kBoundThread && kind != kCreatorThread)) return rc::bad_argument;
    lock_guard_t<thread_mutex_recursive> guard(threads_lock_);
    const ref_auto_ptr<thread_wrapper_t>& t = kind == kBoundThread ? bound_thread_ : creator_thread_;
    if (!t) return rc::not_found;
    *thread = t;
    return rc::ok;
}

void observer_it::detach() {
    detached_.store(true, std::memory_order_release);
}

// ---- observer_msg_t

observer_holder_t::observer_msg_t::observer_msg_t(observer_it* observer, ref_count_it* ref, intptr_t value,
                                                  const char* name)
    : msg_it(0), observer_(observer), ref_(ref), value_(value), name_(name) {}

void observer_holder_t::observer_msg_t::process() {
    if (observer_ && !observer_->detached()) observer_->on_notify(name_, value_);
}

// ---- observer_holder_t

observer_holder_t::~observer_holder_t() {
    lock_guard_t<thread_mutex_recursive> guard(*this);
    observers_.clear();
}

int observer_holder_t::add_observer(observer_it* observer, int32_t, const char* name,
                                    thread_wrapper_t* thread) {
    if (!observer) return rc::bad_argument;
    observer->set_thread(observer_it::kBindThread, current_thread());
    lock_guard_t<thread_mutex_recursive> guard(*this);
    for (const auto& e : observers_) {
        if (e.observer == observer) return rc::already_done;
    }
    if (!thread) return rc::not_allowed;
    // The count may live in another base of the derived class: ask the observer for it.
    auto* ref = static_cast<ref_count_it*>(observer->query(iid_ref_count, iid_ref_count_ver));
    if (!ref) ref = observer;
    observers_.push_back(
        {observer, ref_auto_ptr<ref_count_it>(ref), 0, name, ref_auto_ptr<thread_wrapper_t>(thread)});
    return rc::ok;
}

int observer_holder_t::remove_observer(observer_it* observer) {
    lock_guard_t<thread_mutex_recursive> guard(*this);
    const auto it = std::find_if(observers_.begin(), observers_.end(),
                                 [observer](const observer_entry_t& e) { return e.observer == observer; });
    if (it == observers_.end()) return rc::not_found;
    it->observer->detach();
    observers_.erase(it);
    return rc::ok;
}

int observer_holder_t::notify(bool inbox, bool sync) {
    lock_guard_t<thread_mutex_recursive> guard(*this);
    thread_wrapper_t* const self = current_thread();
    while (!observers_.empty()) {
        observer_entry_t& e = observers_.front();
        thread_wrapper_t* const target = e.thread.get();
        // A synchronous delivery to the calling thread would never be answered.
        if (!(sync && target == self)) {
            // A thread has no channel to itself: its own observers go through its inbox.
            const bool via_inbox = inbox || target == self;
            auto m = make_msg<observer_msg_t>(e.observer, e.ref.get(), e.value, e.name);
            int r;
            if (sync) {
                r = via_inbox ? target->send_to_inbox(m.get()) : target->send(m.get());
            } else {
                r = via_inbox ? target->post_to_inbox(m.get()) : target->post(m.get());
            }
            if (r != rc::ok) {
                if (!queued(sync, r)) return r;  // m releases the message
                m.release();
                return r;
            }
            m.release();  // the receiving thread releases it now
        }
        observers_.erase(observers_.begin());
    }
    return rc::ok;
}

size_t observer_holder_t::size() {
    lock_guard_t<thread_mutex_recursive> guard(*this);
    return observers_.size();
}

}  // namespace tvn
