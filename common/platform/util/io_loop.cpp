#include "common/platform/util/io_loop.h"

#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/platform/util/clock.h"
#include "common/platform/util/notifier.h"
#include "common/platform/util/result.h"
#include "common/platform/util/thread_wrapper.h"
#include "os/sysinfo.h"

namespace tvn {

// ---- the repository

io_repo_t::io_repo_t(thread_wrapper_t* owner, int32_t capacity) : owner_(owner), capacity_(capacity) {}

io_repo_t::~io_repo_t() = default;

int io_repo_t::start() {
    if (!stopped()) return rc::ok;
    stopped_.store(false, std::memory_order_release);
    if (!owner_ || owner_->start_thread(&io_repo_t::entry, this) == 0) {
        stopped_.store(true, std::memory_order_release);
        return rc::system_failure;
    }
    return rc::ok;
}

// The operating-system thread of a loop: runs it, then deletes the repository (the loop owns
// it from here on) and drops the reference its thread object took for it.
void io_repo_t::entry(void* self) {
    std::unique_ptr<io_repo_t> repo(static_cast<io_repo_t*>(self));
    thread_wrapper_t* owner = repo->owner_;
    pthread_setname_np(pthread_self(), owner->name().substr(0, 15).c_str());
    repo->run();
    repo->unwatch_notifier();
    repo.reset();
    owner->release();  // may be the last reference
}

void io_repo_t::watch_notifier(notifier_it* notifier) {
    unwatch_notifier();
    handler_ = std::make_unique<notifier_handler_t>(this, notifier);
}

void io_repo_t::unwatch_notifier() {
    handler_.reset();
}

bool io_repo_t::pump_pass(uint32_t* total) {
    *total = owner_->pump();
    if (owner_->has_owner() && owner_->repost_owner() != rc::ok) {
        sched_yield();
        return false;
    }
    owner_->set_idle(*total < thread_wrapper_t::kBudget);
    return true;
}

// An idle loop sleeps until its next timer is due, or until woken when none is armed: a
// thread does not wake only to find nothing to do.
int io_repo_t::idle_timeout(uint32_t total) const {
    if (total >= thread_wrapper_t::kBudget || owner_->cut_short()) return 0;
    return owner_->timer_wait_ms();
}

bool io_repo_t::nothing_to_look_at(int timeout_ms) const {
    return timeout_ms == 0 && handler_ && handler_->watching() && count() == 1;
}

// ---- the socket loop

namespace {

// The kernel's events for a registration mask. Failures (EPOLLERR, EPOLLHUP) come whatever
// is asked, as they did for a socket in any set of the former select.
uint32_t epoll_interest(uint32_t mask) {
    return ((mask & 0x19) ? EPOLLIN : 0u) | ((mask & 0x12) ? EPOLLOUT : 0u);
}

}  // namespace

select_t::select_t(thread_wrapper_t* owner) : io_repo_t(owner, 1024), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    ready_.resize(16);
}

select_t::~select_t() {
    if (epoll_ >= 0) ::close(epoll_);
}

int select_t::add(int socket, uint32_t mask, io_t* io) {
    auto [it, inserted] =
        entries_.try_emplace(socket, entry_t{socket, false, mask, io, next_order_, 0, false, false});
    entry_t& e = it->second;
    if (inserted) {
        ++next_order_;
    } else {
        if (!e.removed) return rc::bad_argument;
        // Removed and added again before the purge: the same entry, in its place, revived.
        e.removed = false;
        e.mask = mask;
        e.io = io;
    }
    arm(e);
    count_.fetch_add(1, std::memory_order_relaxed);
    return rc::ok;
}

void select_t::remove(int socket) {
    if (socket == -1) return;
    const auto it = entries_.find(socket);
    if (it == entries_.end() || it->second.removed) return;
    entry_t& e = it->second;
    e.removed = true;
    // Out of the kernel's set at once: the descriptor may be closed (and its number reused)
    // before the next pass.
    arm(e);
    purge_pending_ = true;
    count_.fetch_sub(1, std::memory_order_relaxed);
}

void select_t::modify(int socket, uint32_t mask) {
    const auto it = entries_.find(socket);
    if (it == entries_.end() || it->second.removed) return;
    it->second.mask = mask;
    arm(it->second);
}

void select_t::arm(entry_t& e) {
    const uint32_t want = e.removed || !e.io ? 0u : epoll_interest(e.mask);
    if (e.failed) {  // tried afresh below, when still wanted
        e.failed = false;
        --failed_;
    }
    if (want == e.armed || epoll_ < 0) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = e.socket;
    int op = EPOLL_CTL_MOD;
    if (want == 0) {
        op = EPOLL_CTL_DEL;
    } else if (e.armed == 0) {
        op = EPOLL_CTL_ADD;
    }
    int r = ::epoll_ctl(epoll_, op, e.socket, &ev);
    if (r != 0 && op == EPOLL_CTL_ADD && errno == EEXIST)
        r = ::epoll_ctl(epoll_, EPOLL_CTL_MOD, e.socket, &ev);
    if (op == EPOLL_CTL_DEL) {
        // A descriptor already closed left the set by itself.
        --armed_;
        e.armed = 0;
        return;
    }
    if (r == 0) {
        if (e.armed == 0) ++armed_;
        e.armed = want;
        return;
    }
    // Not a descriptor the kernel can watch: a plain file, which is always ready, as select
    // and poll have it, or a closed one, which is reported broken. Either way its receiver hears
    // of it on every pass until it lets go.
    const bool plain_file = errno == EPERM;
    if (e.armed != 0) {
        --armed_;
        e.armed = 0;
    }
    e.failed = true;
    e.always_ready = plain_file;
    ++failed_;
}

void select_t::purge() {
    purge_pending_ = false;
    std::erase_if(entries_, [](const auto& item) { return item.second.removed; });
}

void select_t::dispatch(int socket, uint32_t event, io_t* io, uint32_t mask) {
    const uint32_t m = event & mask;
    if (m & 0x19) {
        io->on_read(socket);
    } else if (m & IO_WRITE) {
        io->on_write(socket);
    } else if (m & IO_CLOSE) {
        io->on_close(socket, event);
    } else {
        io->on_except(socket);
    }
}

int select_t::poll_once(int timeout_ms) {
    if (purge_pending_) purge();
    if (armed_ == 0 && failed_ == 0) {
        ::usleep(10000);
        return 0;
    }
    std::vector<due_t>& ready = due_;
    ready.clear();
    if (failed_ != 0) {
        timeout_ms = 0;  // what cannot be watched is reported at once
        for (const auto& [socket, e] : entries_)
            if (e.failed && !e.removed) ready.push_back({e.order, socket, 0});
    }
    if (ready_.size() < armed_) ready_.resize(armed_);
    const int n =
        armed_ ? ::epoll_wait(epoll_, ready_.data(), static_cast<int>(ready_.size()), timeout_ms) : 0;
    for (int i = 0; i < n; ++i) {
        const auto it = entries_.find(ready_[size_t(i)].data.fd);
        if (it != entries_.end()) ready.push_back({it->second.order, it->first, ready_[size_t(i)].events});
    }
    if (ready.empty()) return 0;
    std::sort(ready.begin(), ready.end(), [](const due_t& a, const due_t& b) { return a.order < b.order; });
    // Entries removed during a dispatch stay in the table until the next pass.
    for (const due_t& r : ready) {
        if (looping_ && stopped()) break;
        const auto it = entries_.find(r.socket);
        if (it == entries_.end()) continue;
        entry_t& e = it->second;
        if (e.removed || !e.io) continue;
        uint32_t event = 0;
        if (r.events == 0) {
            if (!e.failed) continue;
            event = !e.always_ready ? IO_CLOSE : (e.mask & 0x19) ? IO_READ : IO_WRITE;
        } else if ((e.mask & IO_CONNECT) && (r.events & EPOLLERR)) {
            event = IO_CLOSE;  // the connect failed: the exception set
        } else if ((e.armed & EPOLLIN) && (r.events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
            event = IO_READ;
        } else if ((e.armed & EPOLLOUT) && (r.events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
            event = IO_WRITE;
        } else {
            continue;  // ready for what an earlier dispatch of this pass stopped asking for
        }
        dispatch(e.socket, event, e.io, e.mask);
    }
    return static_cast<int>(ready.size());
}

void select_t::run() {
    looping_ = true;
    owner_->attach();
    owner_->create_timer_queue();
    while (!stopped()) {
        uint32_t total;
        if (!pump_pass(&total)) continue;
        if (stopped()) break;
        const int timeout = idle_timeout(total);
        if (nothing_to_look_at(timeout)) continue;
        poll_once(timeout);
    }
    owner_->drop_timer_queue();
    owner_->on_thread_end();
}

// ---- the event loop

int events_t::add(int handle, uint32_t mask, io_t* io) {
    if (count_handles_ >= kMaxHandles) return rc::out_of_range;
    handles_[count_handles_] = handle;
    entries_[count_handles_] = {mask, io};
    ++count_handles_;
    count_.fetch_add(1, std::memory_order_relaxed);
    return rc::ok;
}

void events_t::remove(int handle) {
    if (handle == -1 || count_handles_ == 0) return;
    for (uint32_t i = 0; i < count_handles_; ++i) {
        if (handles_[i] != handle) continue;
        for (uint32_t j = i + 1; j < count_handles_; ++j) {
            handles_[j - 1] = handles_[j];
            entries_[j - 1] = entries_[j];
        }
        --count_handles_;
        handles_[count_handles_] = -1;
        entries_[count_handles_] = {};
        count_.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
}

void events_t::modify(int handle, uint32_t mask) {
    for (uint32_t i = 0; i < count_handles_; ++i) {
        if (handles_[i] == handle) {
            entries_[i].mask = mask;
            return;
        }
    }
}

void events_t::dispatch(uint32_t index, uint32_t mask) {
    if (index >= count_handles_ || index >= kMaxHandles || !entries_[index].io) return;
    if (mask & IO_READ_CLASS) {
        entries_[index].io->on_read(handles_[index]);
    } else if (mask & IO_WRITE) {
        entries_[index].io->on_write(handles_[index]);
    }
}

int events_t::wait_once(int timeout_ms, bool dispatch_it) {
    pollfd fds[kMaxHandles];
    const uint32_t n = count_handles_;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t mask = entries_[i].mask;
        // Signalled is readable; a handle registered for writing only waits to be writable.
        fds[i] = {handles_[i],
                  static_cast<short>((mask & IO_READ_CLASS) || !(mask & IO_WRITE) ? POLLIN : POLLOUT), 0};
    }
    const int ready = ::poll(fds, n, timeout_ms);
    if (ready <= 0) return -1;
    for (uint32_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (dispatch_it) dispatch(i, entries_[i].mask);
        return static_cast<int>(i);
    }
    return -1;
}

// Nothing left to wait on, not even the wake-up: the loop ends and the thread closes, so
// that posts are refused from now on instead of queueing for nobody.
bool events_t::out_of_handles() {
    if (count_handles_ != 0) return false;
    stop();
    owner_->stop();
    return true;
}

void events_t::run() {
    owner_->attach();
    owner_->create_timer_queue();
    while (!stopped()) {
        uint32_t total;
        if (!pump_pass(&total)) continue;
        if (stopped()) break;
        if (out_of_handles()) break;
        const int timeout = idle_timeout(total);
        if (nothing_to_look_at(timeout)) continue;
        wait_once(timeout);
    }
    owner_->drop_timer_queue();
    owner_->on_thread_end();
}

// ---- the timer thread

void timer_drv_t::run() {
    owner_->attach();
    publish_clocks();
    set_clock_waker([](void* owner) { static_cast<thread_wrapper_t*>(owner)->notify(); }, owner_);
    os::pin_calling_thread(0);  // where the system allows; running elsewhere is no error
    uint32_t unread = 0;
    while (!stopped()) {
        // Resting until a reader wakes the loop (a message alone does not).
        const bool resting = clocks_resting();
        if (!resting) publish_clocks();
        uint32_t total;
        if (!pump_pass(&total)) continue;
        if (stopped()) break;
        const int period = std::max<int>(1, static_cast<int>(owner_->idle_wait() / 10));
        const int timeout = total >= thread_wrapper_t::kBudget || owner_->cut_short() ? 0 : resting ? -1 : period;
        if (out_of_handles()) break;
        const int index = wait_once(timeout, false);
        if (timeout > 0 && index < 0) {
            // A whole period passed: did anyone read what was published?
            unread = published_tick_read() ? 0 : unread + 1;
            if (unread >= kUnreadPeriods) {
                unread = 0;
                rest_published_clocks();
            }
        }
        if (index < 0 || owner_->is_stopping()) continue;
        dispatch(static_cast<uint32_t>(index), entries_[index].mask);
    }
    set_clock_waker(nullptr, nullptr);
    withdraw_published_clocks();
    owner_->on_thread_end();
}

// ---- the notifier's handler

notifier_handler_t::notifier_handler_t(io_repo_t* repo, notifier_it* notifier)
    : notifier_(notifier), repo_(repo) {
    if (repo_ && notifier_ && notifier_->is_valid())
        repo_->add(notifier_->get_handle(), IO_READ | IO_CLOSE, this);
}

notifier_handler_t::~notifier_handler_t() {
    if (repo_ && notifier_ && notifier_->is_valid()) repo_->remove(notifier_->get_handle());
}

int notifier_handler_t::on_read(int) {
    if (!notifier_) return rc::not_started;
    if (notifier_->wait(0, false) == rc::system_failure) {
        // A broken wake-up socket: reopen it and watch the new one.
        repo_->remove(notifier_->get_handle());
        notifier_->close();
        notifier_->open();
        if (notifier_->is_valid()) repo_->add(notifier_->get_handle(), IO_READ | IO_CLOSE, this);
    }
    return rc::ok;
}

bool notifier_handler_t::watching() const {
    return notifier_ && notifier_->is_valid();
}

int notifier_handler_t::on_write(int) {
    return notifier_ ? notifier_->notify() : rc::not_started;
}

int notifier_handler_t::on_close(int handle, uint32_t) {
    if (!notifier_) return rc::not_started;
    repo_->remove(handle);
    notifier_ = nullptr;
    return rc::ok;
}

}  // namespace tvn
