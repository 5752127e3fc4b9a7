#include "common/platform/util/thread_wrapper.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "common/platform/util/allocator.h"
#include "common/platform/util/log.h"
#include "common/platform/util/result.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/tls_slots.h"

namespace tvn {

namespace {

using guard_t = lock_guard_t<thread_mutex_recursive>;

// Installs the peer's side of a new channel pair, on the creating thread.
class create_ch_msg_t final : public msg_it {
public:
    create_ch_msg_t(thread_wrapper_t* first, thread_wrapper_t* second, r_msg_queue_it* read,
                    w_msg_queue_it* write)
        : msg_it(msg_type::create_channel), first_(first), second_(second), read_(read), write_(write) {}
    void process() override { second_->add_channel(first_, read_, write_); }

private:
    ref_auto_ptr<thread_wrapper_t> first_, second_;
    ref_auto_ptr<r_msg_queue_it> read_;
    ref_auto_ptr<w_msg_queue_it> write_;
};

// Tells a peer to drop its channel node for a thread that is going away.
class release_ch_msg_t final : public msg_it {
public:
    release_ch_msg_t(thread_wrapper_t* releasing, thread_wrapper_t* peer)
        : msg_it(msg_type::release_channel), releasing_(releasing), peer_(peer) {}
    void process() override { peer_->on_peer_released(releasing_); }

private:
    ref_auto_ptr<thread_wrapper_t> releasing_, peer_;
};

// Runs close on the thread being stopped.
class stop_thread_msg_t final : public msg_it {
public:
    stop_thread_msg_t(thread_wrapper_t* caller, thread_wrapper_t* target)
        : msg_it(msg_type::stop_thread), caller_(caller), target_(target) {}
    void process() override { target_->close(caller_); }

private:
    ref_auto_ptr<thread_wrapper_t> caller_, target_;
};

}  // namespace

// ---- construction

thread_wrapper_t::thread_wrapper_t(uint32_t flags, int32_t type, thread_mgr_t* mgr, bool needs_timer,
                                   const char* name)
    : idle_wait_((flags & thread_flag::event) ? 100 : 10),
      mgr_(mgr),
      channels_(std::make_shared<const channel_list>()),
      inbox_(make_ref<msg_queue_t>(nullptr, (flags & thread_flag::coalesce) != 0)),
      type_(type),
      flags_(flags),
      needs_timer_(needs_timer),
      name_(name ? name : ((flags & thread_flag::attached) ? "" : "vexo.user")) {
    timer_clock_.start();
    if ((flags & thread_flag::attached) && mgr) {
        attach();
        if (needs_timer) create_timer_queue();
    }
}

thread_wrapper_t::~thread_wrapper_t() {
    if (parked_) parked_->release();
    // Writers that still hold the inbox must not reach the notifier once it is gone.
    inbox_->set_notifier(nullptr);
}

int thread_wrapper_t::create_notifier(bool flag) {
    return install_notifier(std::make_unique<notifier_event_t>(flag, flag));
}

int thread_wrapper_t::install_notifier(std::unique_ptr<notifier_it> notifier) {
    if (notifier_) return rc::ok;
    notifier_ = std::move(notifier);
    inbox_->set_notifier(notifier_.get());
    return rc::ok;
}

void thread_wrapper_t::attach() {
    set_thread_id(calling_thread_id());
    if (mgr_) mgr_->set_current(this);
}

void thread_wrapper_t::abandon() {
    set_state(kStopped);
    inbox_->close_for_writers();
    mgr_ = nullptr;
}

bool thread_wrapper_t::on_this_thread() const {
    return get_thread_id() == calling_thread_id();
}

int thread_wrapper_t::notify() {
    return notifier_ ? notifier_->notify() : rc::not_started;
}

// ---- posting

int thread_wrapper_t::post(msg_it* msg, msg_queue_sink_it* blocked_sink) {
    if (!is_running()) return rc::bad_argument;
    thread_wrapper_t* k = current_thread();
    if (has_owner()) {
        const int r = repost_owner();
        if (r != rc::ok && r != rc::bad_argument) return r;
    }
    if (k && k->get_thread_id() != get_thread_id()) {
        w_msg_queue_it* w = k->own_channel_to(this);
        if (!w) return rc::not_found;
        return w->post(msg, blocked_sink);
    }
    return inbox_->post(msg, blocked_sink);
}

int thread_wrapper_t::send(msg_it* msg) {
    if (thread_wrapper_t* k = current_thread()) {
        if (k == this) return rc::not_allowed;
        if (!is_running()) return rc::bad_argument;
        ref_auto_ptr<w_msg_queue_it> w;
        {
            auto list = k->channels();
            for (const auto& n : *list) {
                if (n.peer.get() == this) w = n.write;
            }
        }
        if (!w) return rc::not_found;
        return w->send(msg, nullptr, kNoTimeout);
    }
    if (on_this_thread()) return rc::not_allowed;
    return send_to_inbox(msg);
}

int thread_wrapper_t::post_to_inbox(msg_it* msg) {
    if (is_stopped()) return rc::bad_argument;
    return inbox_->post(msg, nullptr);
}

int thread_wrapper_t::send_to_inbox(msg_it* msg) {
    if (is_stopped()) return rc::bad_argument;
    return inbox_->send(msg, nullptr, kNoTimeout);
}

int thread_wrapper_t::set_owner(msg_it* msg, thread_wrapper_t* destination) {
    if (!destination) return rc::bad_argument;
    guard_t guard(this);
    if (parked_) return rc::not_allowed;
    parked_ = msg;
    parked_flag_.store(true, std::memory_order_release);
    parked_destination_ = destination;
    return rc::ok;
}

bool thread_wrapper_t::has_owner() {
    // Every post asks: most of the time nothing is parked, and the lock is left alone.
    if (!parked_flag_.load(std::memory_order_acquire)) return false;
    guard_t guard(this);
    return parked_ != nullptr;
}

int thread_wrapper_t::repost_owner() {
    msg_it* m;
    ref_auto_ptr<thread_wrapper_t> dest;
    {
        guard_t guard(this);
        if (!parked_) return rc::nothing_pending;
        m = parked_;
        parked_ = nullptr;
        parked_flag_.store(false, std::memory_order_relaxed);
        dest = std::move(parked_destination_);
    }
    if (!is_connected(dest)) {
        m->release();
        return rc::ok;
    }
    const int r = dest->post(m, nullptr);
    if (r != rc::ok) {
        guard_t guard(this);
        parked_ = m;
        parked_destination_ = dest;
        parked_flag_.store(true, std::memory_order_release);
    }
    return r;
}

// ---- channels

std::shared_ptr<const thread_wrapper_t::channel_list> thread_wrapper_t::channels() {
    guard_t guard(this);
    return channels_;
}

ref_auto_ptr<w_msg_queue_it> thread_wrapper_t::get_queue_to(thread_wrapper_t* peer) {
    if (!peer || !peer->is_running()) return {};
    auto list = channels();
    for (const auto& n : *list) {
        if (n.peer.get() == peer) return n.write;
    }
    return ref_auto_ptr<w_msg_queue_it>(peer->inbox_.get());
}

w_msg_queue_it* thread_wrapper_t::own_channel_to(thread_wrapper_t* peer) {
    post_cache_t& c = post_cache_;
    if (c.peer == peer && c.version == channels_version_.load(std::memory_order_acquire)) return c.write.get();
    std::shared_ptr<const channel_list> list;
    {
        guard_t guard(this);
        list = channels_;
        c.version = channels_version_.load(std::memory_order_relaxed);
    }
    c.peer = peer;
    c.write = nullptr;
    for (const auto& n : *list) {
        if (n.peer.get() == peer) c.write = n.write;
    }
    return c.write.get();
}

ref_auto_ptr<r_msg_queue_it> thread_wrapper_t::get_read_queue_from(thread_wrapper_t* peer) {
    if (!peer || !peer->is_running()) return {};
    auto list = channels();
    for (const auto& n : *list) {
        if (n.peer.get() == peer) return n.read;
    }
    return ref_auto_ptr<r_msg_queue_it>(peer->inbox_.get());
}

ref_auto_ptr<msg_queue_t> thread_wrapper_t::get_inbox() {
    return is_running() ? inbox_ : ref_auto_ptr<msg_queue_t>();
}

bool thread_wrapper_t::is_connected(thread_wrapper_t* peer) {
    auto list = channels();
    return std::any_of(list->begin(), list->end(),
                       [&](const channel_node& n) { return n.peer.get() == peer; });
}

size_t thread_wrapper_t::channel_count() {
    return channels()->size();
}

int thread_wrapper_t::add_channel(thread_wrapper_t* peer, r_msg_queue_it* read, w_msg_queue_it* write) {
    guard_t guard(this);
    for (const auto& n : *channels_) {
        if (n.peer.get() == peer) return rc::already_done;
    }
    auto list = std::make_shared<channel_list>(*channels_);
    list->push_back({peer, read, write});
    channels_ = std::move(list);
    list_changed_.store(true, std::memory_order_release);
    channels_version_.fetch_add(1, std::memory_order_release);
    return rc::ok;
}

int thread_wrapper_t::remove_channel(thread_wrapper_t* peer) {
    std::shared_ptr<const channel_list> old;  // dropped outside the lock
    ref_auto_ptr<r_msg_queue_it> read;
    {
        guard_t guard(this);
        const auto it = std::find_if(channels_->begin(), channels_->end(),
                                     [&](const channel_node& n) { return n.peer.get() == peer; });
        if (it == channels_->end()) return rc::not_found;
        read = it->read;
        auto list = std::make_shared<channel_list>();
        for (const auto& n : *channels_) {
            if (n.peer.get() != peer) list->push_back(n);
        }
        old = std::move(channels_);
        channels_ = std::move(list);
        list_changed_.store(true, std::memory_order_release);
        channels_version_.fetch_add(1, std::memory_order_release);
    }
    // The reader lets go for good: what still comes through the channel is released. Only
    // the reading thread itself may empty it.
    if (on_this_thread()) read->close_reading();
    return rc::ok;
}

void thread_wrapper_t::on_peer_released(thread_wrapper_t* peer) {
    ref_auto_ptr<r_msg_queue_it> read;
    {
        auto list = channels();
        for (const auto& n : *list) {
            if (n.peer.get() == peer) read = n.read;
        }
    }
    if (!read) return;
    // The notice came through the inbox, which the pump may reach before the channel: what
    // the peer sent before it let go is handled first, as the pump would have.
    uint32_t total = 0;
    for (msg_it* m = nullptr; state() != kStopped && read->pop(&m) == rc::ok;)
        handle(m, total);
    remove_channel(peer);
}

int thread_wrapper_t::connect(thread_wrapper_t* peer, uint32_t nodes_out, uint32_t nodes_in) {
    if (!peer) return rc::bad_argument;
    if (peer == this || is_connected(peer)) return rc::already_done;
    const bool coalesce = (flags_ & thread_flag::coalesce) != 0;
    // q1 carries this thread's messages to peer, q2 peer's messages back.
    auto q1 = make_ref<o2o_msg_queue_t>(peer->notifier(), this, nodes_out, coalesce);
    auto q2 = make_ref<o2o_msg_queue_t>(notifier(), peer, nodes_in, coalesce);
    if (peer->on_this_thread() || on_this_thread()) {
        peer->add_channel(this, q1.get(), q2.get());
        add_channel(peer, q2.get(), q1.get());
        return rc::ok;
    }
    auto m = make_msg<create_ch_msg_t>(this, peer, q1.get(), q2.get());
    const int r = send_to_inbox(m.get());
    if (r == rc::queue_full || r == rc::bad_argument) return r;  // still ours: released by m
    m.release();                                                 // the queue took it
    if (r == rc::ok) add_channel(peer, q2.get(), q1.get());
    return r;
}

void thread_wrapper_t::release_channel(thread_wrapper_t* peer) {
    ref_auto_ptr<thread_wrapper_t> keep(peer);
    {
        msg_it* parked = nullptr;
        {
            guard_t guard(this);
            if (parked_ && parked_destination_.get() == peer) {
                parked = parked_;
                parked_ = nullptr;
                parked_flag_.store(false, std::memory_order_relaxed);
                parked_destination_ = nullptr;
            }
        }
        if (parked) parked->release();
    }
    if (peer->on_this_thread()) {
        peer->remove_channel(this);
    } else if (peer->is_running()) {
        auto m = make_msg<release_ch_msg_t>(this, peer);
        const int r = peer->post_to_inbox(m.get());
        if (r != rc::ok) return;  // m releases the message
        m.release();
    }
    remove_channel(peer);
}

// ---- the pump

void thread_wrapper_t::handle(msg_it* m, uint32_t& total) {
    if (m->is_expired()) {
        m->on_expire();
    } else {
        m->process();
        total += m->weight();
    }
    m->release();
}

uint32_t thread_wrapper_t::pump() {
    if (is_stopped() || !inbox_) return 0;
    uint32_t total = 0;
    if (needs_timer_) process_timer();
    // Holding the list keeps every channel and peer of this pass alive.
    const std::shared_ptr<const channel_list> list = channels();
    cut_short_ = false;
    bool took;
    do {
        took = false;
        for (const auto& n : *list) {
            msg_it* m = nullptr;
            if (n.read->pop(&m) != rc::ok) continue;
            took = true;
            handle(m, total);
            // Looked at before it is taken: an exchange on every message would fence each one.
            if (list_changed_.load(std::memory_order_acquire) &&
                list_changed_.exchange(false, std::memory_order_acq_rel)) {
                if (state() == kStopped) return total + discard(*list);
                // What is still queued must not wait for a wake-up that was already spent.
                cut_short_ = true;
                return total;
            }
        }
    } while (took && total < kBudget);
    for (msg_it* m = nullptr; state() != kStopped && inbox_->pop(&m) == rc::ok;)
        handle(m, total);
    if (state() != kStopped) return total;
    return total + discard(*list);
}

// A thread that closed while pumping releases what is still queued, unprocessed. Senders
// waiting on such messages are woken as if they had been processed.
uint32_t thread_wrapper_t::discard(const channel_list& list) {
    bool took;
    do {
        took = false;
        for (const auto& n : list) {
            msg_it* m = nullptr;
            if (n.read->pop(&m) == rc::ok) {
                took = true;
                m->release();
            }
        }
    } while (took);
    for (msg_it* m = nullptr; inbox_->pop(&m) == rc::ok;)
        m->release();
    return 0;
}

// ---- timers

int thread_wrapper_t::create_timer_queue() {
    if (needs_timer_ && !timer_queue_) timer_queue_ = make_ref<timer_queue_t>(this);
    return rc::ok;
}

void thread_wrapper_t::drop_timer_queue() {
    ref_auto_ptr<timer_queue_t> q = std::move(timer_queue_);
    if (q) q->close();
}

void thread_wrapper_t::set_timer_clock(stopwatch_t::tick_fn tick) {
    timer_clock_ = stopwatch_t(tick);
    timer_clock_.start();
}

int thread_wrapper_t::process_timer() {
    if (!timer_queue_) return rc::not_started;
    ref_auto_ptr<timer_queue_t> q = timer_queue_;  // a timer callback may stop the thread
    const uint32_t step = q->step_ms();
    uint32_t elapsed = timer_clock_.elapsed() / kTimerTickMs * kTimerTickMs;
    if (is_stopped()) return rc::closed;
    for (int passes = 0; elapsed >= step && passes < 49; ++passes) {
        // Whole steps in which the wheels reach nothing are crossed in one move: a thread
        // that slept until its next timer (or, with none armed, until a message came) is not
        // behind. Before the first timer every step is quiet.
        const uint32_t quiet_steps = q->ticks_to_next() / q->step_ticks();
        const uint32_t moved = std::max(1u, std::min(elapsed / step, quiet_steps));
        const uint32_t ticks = moved * q->step_ticks();
        const uint32_t ms = moved * step;
        elapsed -= ms;
        q->advance(ticks);
        if (elapsed > 1000) {
            TVN_LOG(WARNING, "thread_wrapper_t::process_timer should wake up from sleep, hurry up"
                                 << ", "
                                 << "elapsed_ms"
                                 << " = " << elapsed << ", this = " << static_cast<const void*>(this));
            // The step just taken and every whole step behind it are passed over: the
            // timers that fall in them fire that much later instead of in a burst.
            timer_clock_.advance(ms + elapsed - elapsed % step);
            elapsed = timer_clock_.elapsed();
        } else {
            timer_clock_.advance(ms);
        }
    }
    q->advance(0);
    return rc::ok;
}

int thread_wrapper_t::timer_wait_ms() {
    if (!timer_queue_ || timer_queue_->closed()) return -1;
    const uint32_t ticks = timer_queue_->ticks_to_next();
    if (ticks == timer_queue_t::kNothingArmed) return -1;
    const uint64_t due = uint64_t(ticks) * kTimerTickMs;
    const uint32_t elapsed = timer_clock_.elapsed();
    return due > elapsed ? static_cast<int>(std::min<uint64_t>(due - elapsed, 0x7FFFFFFF)) : 0;
}

int thread_wrapper_t::run(void*) {
    if (has_owner()) repost_owner();
    wait(0);
    const uint32_t total = pump();
    idle_.store(total < kBudget, std::memory_order_relaxed);
    return static_cast<int>(total);
}

int thread_wrapper_t::wait(uint32_t ms) {
    if (!idle_.load(std::memory_order_relaxed)) return rc::ok;
    if (notifier_) {
        notifier_->wait(static_cast<int32_t>(ms), false);
    } else if (ms > 0) {
        ::usleep(ms * 1000);
    } else {
        sched_yield();
    }
    return rc::ok;
}

int thread_wrapper_t::set_idle_wait(uint32_t ms) {
    if ((flags_ & thread_flag::event) && ms < 100) return rc::ok;
    if (ms < 10 || ms > 1000) return rc::bad_argument;
    idle_wait_.store(ms, std::memory_order_relaxed);
    return rc::ok;
}

// ---- the end

int thread_wrapper_t::stop() {
    if (on_this_thread() && state() != kStopped) {
        stop_here();
        return rc::ok;
    }
    if (!is_running()) return rc::not_started;
    set_state(kStopping);
    return stop_from_outside();
}

// A thread that stops itself closes at once, even when a stop from outside is already on its
// way: that stop waits in the inbox behind messages that must not run any more.
void thread_wrapper_t::stop_here() {
    set_state(kStopping);
    drop_timer_queue();
    close(this);
}

int thread_wrapper_t::stop_from_outside() {
    set_state(kStopping);
    ref_auto_ptr<thread_wrapper_t> k(current_thread());
    auto m = make_msg<stop_thread_msg_t>(k, this);
    const int r = inbox_->send(m.get(), nullptr, kNoTimeout);
    if (r == rc::queue_full) return r;
    if (r == rc::ok) m.release();  // refused (the thread closed meanwhile): still ours
    if (k) {
        k->remove_channel(this);
        remove_channel(k);
    }
    return rc::ok;
}

void thread_wrapper_t::close(thread_wrapper_t* except) {
    ref_auto_ptr<thread_wrapper_t> self(this);  // the manager may drop its reference below
    set_state(kStopped);
    inbox_->close_for_writers();
    const auto list = channels();
    for (const auto& n : *list) {
        if (n.peer.get() != except) release_channel(n.peer);
    }
    std::shared_ptr<const channel_list> old;
    {
        guard_t guard(this);
        old = std::move(channels_);
        channels_ = std::make_shared<const channel_list>();
        list_changed_.store(true, std::memory_order_release);
        channels_version_.fetch_add(1, std::memory_order_release);
    }
    // Nothing reads these channels any more; objects that keep a channel's write side (a
    // socket and its channel to this thread) have what they post released from now on.
    for (const auto& n : *old)
        n.read->close_reading();
    old.reset();
    if (flags_ & thread_flag::attached) {
        // No loop of its own will discard what is still queued for it: release it now, or
        // messages that hold this thread would keep it (and themselves) alive for ever.
        discard(*list);
        on_thread_end();
    }
    if (mgr_) mgr_->detach(this);
}

void thread_wrapper_t::on_thread_end() {
    post_cache_ = {};
    if (mgr_ && mgr_->current() == this) mgr_->clear_current();
    if (tvn_allocator_t* a = tvn_allocator_t::existing()) a->release_thread_cache();
    release_thread_slots();
}

// ---- threads with a loop of their own

thread_os_t::thread_os_t(uint32_t flags, int32_t type, thread_mgr_t* mgr, bool needs_timer, const char* name)
    : thread_wrapper_t(flags, type, mgr, needs_timer, name) {}

thread_os_t::~thread_os_t() = default;

int thread_os_t::run(void*) {
    if (loop_started_.load() || repo_.load()) return rc::bad_argument;
    std::unique_ptr<io_repo_t> repo;
    if (const int r = make_repo(&repo); r != rc::ok) return r;
    if (loop_started_.exchange(true)) return rc::bad_argument;
    repo->watch_notifier(notifier());
    io_repo_t* const raw = repo.get();
    repo_.store(raw, std::memory_order_release);
    // The loop holds its own reference until it leaves, so a caller that gives up on the
    // thread (a join that timed out) never pulls the object from under it.
    add_ref();
    repo.release();  // the loop owns it once started
    if (raw->start() != rc::ok) {
        repo_.store(nullptr, std::memory_order_release);
        loop_started_.store(false);
        raw->unwatch_notifier();
        delete raw;
        ref_count_t<null_lock>::release();
        return rc::system_failure;
    }
    return rc::ok;
}

int thread_os_t::start_thread(thread_base_t::entry_fn entry, void* arg) {
    const uint32_t id = thread_base_t::start(entry, arg);
    return id == 0 ? 0 : static_cast<int>(id);
}

void thread_os_t::close(thread_wrapper_t* except) {
    thread_wrapper_t::close(except);
    if (io_repo_t* repo = repo_.exchange(nullptr, std::memory_order_acq_rel)) {
        repo->stop();
        repo->unwatch_notifier();
    }
}

bool thread_os_t::is_running() const {
    return thread_base_t::is_started() && state() == kRunning;
}

int thread_os_t::stop() {
    if (!loop_started_.load()) return rc::not_started;
    if (thread_base_t::on_own_thread()) {
        if (state() != kStopped) stop_here();
        return rc::ok;
    }
    if (state() == kRunning) {
        set_state(kStopping);
        const int r = stop_from_outside();
        if (r != rc::ok) return r;
    }
    thread_base_t::join();
    return rc::ok;
}

int thread_event_t::make_repo(std::unique_ptr<io_repo_t>* repo) {
    if (type() == 2) {
        *repo = std::make_unique<timer_drv_t>(this);
    } else {
        *repo = std::make_unique<events_t>(this);
    }
    return rc::ok;
}

int thread_io_t::make_repo(std::unique_ptr<io_repo_t>* repo) {
    if (type() == 2) return rc::system_failure;
    if (!(flags() & thread_flag::io)) return rc::bad_argument;
    auto loop = std::make_unique<select_t>(this);
    if (!loop->usable()) return rc::bad_argument;  // the kernel gave no epoll instance
    *repo = std::move(loop);
    return rc::ok;
}

int thread_io_t::create_notifier(bool) {
    return install_notifier(std::make_unique<notifier_sock_t>(1));
}

}  // namespace tvn
