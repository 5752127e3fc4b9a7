#include "common/platform/util/msg_queue.h"

#include <sched.h>

#include <algorithm>

#include "common/platform/util/notifier.h"
#include "common/platform/util/result.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

namespace {

// Runs a queue's notify_sinks on the writer thread; keeps the queue alive until then.
class drain_notice_msg_t final : public msg_it {
public:
    drain_notice_msg_t(msg_queue_base_t* queue, ref_count_it* keep_alive)
        : msg_it(msg_type::deferred), queue_(queue), keep_alive_(keep_alive) {}
    void process() override { queue_->notify_sinks(); }

private:
    msg_queue_base_t* queue_;
    ref_auto_ptr<ref_count_it> keep_alive_;
};

// The synchronous send shared by both queue kinds. write queues a message and wakes the
// reader: 0, 2 (closed) or 3 (full); on 2 and 3 msg stays with the caller.
template <class Ring, class Write>
int send_through(Ring& ring, msg_it* msg, uint32_t timeout_ms, Write write) {
    if (ring.is_full()) return rc::queue_full;
    ref_auto_ptr<sync_msg_t> wrapper = make_ref<sync_msg_t>(msg);  // the queue's and ours
    const int pushed = write(wrapper.get());
    if (pushed != rc::ok) {
        wrapper->release();  // the queue's reference; msg stays with the caller
        return pushed;
    }
    return wrapper->wait(timeout_ms);
}

void release_all(ring_queue_t<msg_it*>& ring) {
    for (msg_it* m = nullptr; ring.pop(m) == rc::ok;)
        m->release();
}

}  // namespace

// ---- shared part

int msg_queue_base_t::add_sink_impl(msg_queue_sink_it* sink) {
    if (!sink) return rc::bad_argument;
    lock_guard_t<msg_queue_base_t> guard(this);
    if (std::find(sinks_.begin(), sinks_.end(), sink) != sinks_.end()) return rc::already_done;
    sinks_.push_back(sink);
    return rc::ok;
}

int msg_queue_base_t::remove_sink_impl(msg_queue_sink_it* sink) {
    if (!sink) return rc::bad_argument;
    lock_guard_t<msg_queue_base_t> guard(this);
    const auto it = std::find(sinks_.begin(), sinks_.end(), sink);
    if (it == sinks_.end()) return rc::not_found;
    sinks_.erase(it);
    return rc::ok;
}

void msg_queue_base_t::notify_sinks() {
    lock_guard_t<msg_queue_base_t> guard(this);
    std::vector<msg_queue_sink_it*> sinks;
    sinks.swap(sinks_);
    for (auto* s : sinks)
        s->on_message_push(0);
}

void msg_queue_base_t::signal_reader() {
    if (notifier_it* n = notifier_.load(std::memory_order_acquire)) n->notify();
}

int msg_queue_base_t::on_drain(thread_wrapper_t* owner, ref_count_it* self) {
    const int32_t was = state_.exchange(kNormal, std::memory_order_acq_rel);
    if (!owner) return rc::not_allowed;
    if (was != kWasFull) return rc::ok;
    {
        lock_guard_t<msg_queue_base_t> guard(this);
        if (sinks_.empty()) return rc::ok;
    }
    if (!owner->is_running()) return rc::not_started;
    auto notice = make_msg<drain_notice_msg_t>(this, self);
    if (owner->post_to_inbox(notice.get()) == rc::ok) notice.release();
    return rc::ok;
}

// ---- inbox

msg_queue_t::msg_queue_t(notifier_it* notifier, bool coalesce)
    : msg_queue_base_t(notifier), ring_(kNodes), coalesce_(coalesce) {}

msg_queue_t::~msg_queue_t() {
    release_all(ring_);
}

int msg_queue_t::push(msg_it* msg, bool* alone) {
    // Under the writers' lock, so that no write lands after close_for_writers.
    lock_guard_t<ring_queue_or_mw_t<msg_it*>> guard(ring_);
    if (closed_) return rc::bad_argument;
    return ring_.push(msg, alone) == rc::ok ? rc::ok : rc::queue_full;
}

void msg_queue_t::close_for_writers() {
    lock_guard_t<ring_queue_or_mw_t<msg_it*>> guard(ring_);
    closed_ = true;
}

void msg_queue_t::close_reading() {
    close_for_writers();
    release_all(ring_);
}

int msg_queue_t::post(msg_it* msg, msg_queue_sink_it*) {
    bool alone = true;
    const int pushed = push(msg, &alone);
    if (pushed == rc::queue_full) state_.store(kWasFull, std::memory_order_release);
    // Coalescing: only a message the reader may be sleeping on wakes it.
    if (!coalesce_ || (pushed == rc::ok && alone)) signal_reader();
    return pushed;
}

int msg_queue_t::send(msg_it* msg, msg_queue_sink_it*, uint32_t timeout_ms) {
    return send_through(ring_, msg, timeout_ms, [this](msg_it* m) { return post(m, nullptr); });
}

int msg_queue_t::pop(msg_it** msg) {
    msg_it* m = nullptr;
    const int r = ring_.pop(m);
    if (r == rc::ok) *msg = m;
    if (state_.load(std::memory_order_acquire) == kWasFull)
        on_drain(nullptr, static_cast<ref_count_t<null_lock>*>(this));
    return r;
}

void* msg_queue_t::query(uint32_t id, uint32_t version) {
    if (id == iid_queriable && version == iid_queriable_ver) return static_cast<rw_msg_queue_it*>(this);
    return ref_count_t<null_lock>::query(id, version);
}

// ---- one-to-one channel

o2o_msg_queue_t::o2o_msg_queue_t(notifier_it* reader_wakeup, thread_wrapper_t* writer, uint32_t nodes,
                                 bool coalesce)
    : msg_queue_base_t(reader_wakeup), owner_(writer), ring_(nodes), coalesce_(coalesce) {}

o2o_msg_queue_t::~o2o_msg_queue_t() {
    release_all(ring_);
}

int o2o_msg_queue_t::post(msg_it* msg, msg_queue_sink_it* blocked_sink) {
    const int r = write(msg, blocked_sink);
    if (r != rc::bad_argument) return r;
    msg->release();  // nobody reads any more: discarded
    return rc::ok;
}

int o2o_msg_queue_t::send(msg_it* msg, msg_queue_sink_it*, uint32_t timeout_ms) {
    const int r = send_through(ring_, msg, timeout_ms, [this](msg_it* m) { return write(m, nullptr); });
    if (r != rc::bad_argument) return r;
    msg->release();
    return rc::ok;
}

int o2o_msg_queue_t::write(msg_it* msg, msg_queue_sink_it* blocked_sink) {
    // Counted in before the look at closed_: a reader that closes after that look waits
    // until this write is in the ring and its wake-up sent.
    writing_.fetch_add(1, std::memory_order_seq_cst);
    int r = rc::bad_argument;
    if (!closed_.load(std::memory_order_seq_cst)) {
        bool alone = true;
        if (ring_.push(msg, &alone) == rc::ok) {
            r = rc::ok;
        } else {
            // Before the wake-up, so that the reader's next read sees it.
            if (blocked_sink) add_sink_impl(blocked_sink);
            state_.store(kWasFull, std::memory_order_release);
            r = rc::queue_full;
        }
        // Coalescing: only a message the reader may be sleeping on wakes it.
        if (!coalesce_ || (r == rc::ok && alone)) signal_reader();
    }
    // One writer thread: the count is its own, so leaving is a plain store that publishes
    // the write (and its wake-up) to a reader waiting for it in close_reading.
    writing_.store(writing_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    return r;
}

void o2o_msg_queue_t::close_reading() {
    closed_.store(true, std::memory_order_seq_cst);
    // A writer in flight saw the queue open: its message is in the ring once it leaves.
    while (writing_.load(std::memory_order_seq_cst) != 0)
        sched_yield();
    release_all(ring_);
}

int o2o_msg_queue_t::pop(msg_it** msg) {
    msg_it* m = nullptr;
    const int r = ring_.pop(m);
    if (r == rc::ok) *msg = m;
    if (state_.load(std::memory_order_acquire) == kWasFull)
        on_drain(owner_, static_cast<ref_count_t<null_lock>*>(this));
    return r;
}

void* o2o_msg_queue_t::query(uint32_t id, uint32_t version) {
    if (id == iid_queriable && version == iid_queriable_ver) return static_cast<rw_msg_queue_it*>(this);
    return ref_count_t<null_lock>::query(id, version);
}

}  // namespace tvn
