#include "common/platform/util/io_loop.h"

#include <poll.h>
#include <sched.h>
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

int select_t::add(int socket, uint32_t mask, io_t* io) {
    for (auto& e : entries_) {
        if (e.socket != socket) continue;
        if (!e.removed) return rc::bad_argument;
        // Removed and added again before the purge: the same entry, revived.
        e.removed = false;
        e.mask = mask;
        e.io = io;
        count_.fetch_add(1, std::memory_order_relaxed);
        return rc::ok;
    }
    entries_.push_back({socket, false, mask, io});
    count_.fetch_add(1, std::memory_order_relaxed);
    return rc::ok;
}

void select_t::remove(int socket) {
    if (socket == -1) return;
    for (auto& e : entries_) {
        if (e.socket == socket && !e.removed) {
            e.removed = true;
            purge_pending_ = true;
            count_.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
    }
}

void select_t::modify(int socket, uint32_t mask) {
    for (auto& e : entries_) {
        if (e.socket == socket && !e.removed) {
            e.mask = mask;
            return;
        }
    }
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
    if (purge_pending_) {
        purge_pending_ = false;
        entries_.remove_if([](const entry_t& e) { return e.removed; });
    }
    // One pollfd per watched socket; a direction that already watches 64 sockets takes no
    // more (those sockets are simply not watched in it this pass).
    std::vector<pollfd> fds;
    std::vector<entry_t*> owners;
    uint32_t readers = 0, writers = 0;
    for (auto& e : entries_) {
        if (e.removed || !e.io) continue;
        short events = 0;
        if ((e.mask & 0x19) && readers < kPerDirection) {
            events |= POLLIN;
            ++readers;
        }
        if ((e.mask & 0x12) && writers < kPerDirection) {
            events |= POLLOUT;
            ++writers;
        }
        // A connect in progress is watched for failure too (errors are always reported).
        if (!events && !(e.mask & IO_CONNECT)) continue;
        fds.push_back({e.socket, events, 0});
        owners.push_back(&e);
    }
    if (fds.empty()) {
        ::usleep(10000);
        return 0;
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready <= 0) return 0;
    int left = ready;
    // Entries removed during a dispatch stay in the list until the next pass.
    for (size_t i = 0; i < fds.size() && left > 0; ++i) {
        if (looping_ && stopped()) break;
        const short r = fds[i].revents;
        if (!r) continue;
        --left;
        entry_t* e = owners[i];
        if (e->removed || !e->io) continue;
        uint32_t event = 0;
        if ((e->mask & IO_CONNECT) && (r & POLLERR)) {
            event = IO_CLOSE;  // the connect failed: the exception set
        } else if ((fds[i].events & POLLIN) && (r & (POLLIN | POLLHUP | POLLERR))) {
            event = IO_READ;
        } else if ((fds[i].events & POLLOUT) && (r & (POLLOUT | POLLHUP | POLLERR))) {
            event = IO_WRITE;
        } else {
            event = IO_CLOSE;  // an invalid descriptor, or an error nobody reads
        }
        dispatch(e->socket, event, e->io, e->mask);
    }
    return ready;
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
