// The loops of managed threads that own an operating-system thread. Each pass calls the
// thread's pump (timers, channels, inbox) and then waits on the descriptors registered with
// its repository until the thread's next timer is due, without a time-out when none is
// armed:
//
//   select_t     socket I/O threads: every registered socket watched, however many (the
//                kernel keeps the interest, epoll), events delivered as read, write or
//                exception (connect failure) to an io_t in registration order;
//   events_t     event threads: up to 64 waitable descriptors, the first one signalled is
//                dispatched per wait; the loop ends when the last one is removed;
//   timer_drv_t  the timer thread: an events_t pinned to CPU 0 that publishes the library
//                clock on every wake-up.
//
// A message posted to the thread wakes its loop through its notifier, whose descriptor
// is registered like any other (notifier_handler_t). There is no limit on descriptor values.
//
// A repository belongs to its thread: add, remove and modify are called there only (the
// socket layer marshals its calls to the owning thread first).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/platform/util/lock.h"

struct epoll_event;

namespace tvn {

class thread_wrapper_t;
class notifier_it;
class notifier_handler_t;

// The event mask: the interest registered for a descriptor and the event dispatched.
inline constexpr uint32_t IO_READ = 1;
inline constexpr uint32_t IO_WRITE = 2;
inline constexpr uint32_t IO_CLOSE = 4;
inline constexpr uint32_t IO_ACCEPT = 8;
inline constexpr uint32_t IO_CONNECT = 16;
inline constexpr uint32_t IO_READ_CLASS = IO_READ | IO_CLOSE | IO_ACCEPT | IO_CONNECT;  // 0x1d
// Bit 31 rides along with some registrations (datagram sockets) and is ignored.

// The receiver of loop events. Results are ignored by the loops; the defaults answer 999.
struct io_t {
    virtual int on_read(int handle) { return 999; }
    virtual int on_write(int handle) { return 999; }
    // select_t: an event outside the registered mask.
    virtual int on_except(int handle) { return 999; }
    virtual int on_event(int handle, int value) { return 999; }  // no loop calls it
    virtual int on_close(int handle, uint32_t event) { return 999; }
    virtual ~io_t() = default;
};

class io_repo_t : no_copy {
public:
    io_repo_t(thread_wrapper_t* owner, int32_t capacity);
    virtual ~io_repo_t();

    // 0; 2 already registered (select_t); 8 full (events_t).
    virtual int add(int handle, uint32_t mask, io_t* io) = 0;
    virtual void remove(int handle) = 0;  // -1 and unknown handles are ignored
    virtual void modify(int handle, uint32_t mask) = 0;
    // The loop, on the owner's own operating-system thread.
    virtual void run() {}

    // Starts the owner's operating-system thread on run() when stopped; nothing otherwise.
    // 0, or the owner's start failure (999).
    int start();
    // The loop leaves at its next check.
    void stop() { stopped_.store(true, std::memory_order_release); }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

    thread_wrapper_t* owner() const { return owner_; }
    int32_t capacity() const { return capacity_; }
    int32_t count() const { return count_.load(std::memory_order_relaxed); }

    // Registers the notifier's descriptor through a handler of its own (replacing an earlier
    // one); unwatch removes it again. On the loop's thread once it runs.
    void watch_notifier(notifier_it* notifier);
    void unwatch_notifier();

protected:
    // The shared steps of every loop: the pump, and false when the pass must start again
    // because a parked message could not be delivered; the wait it may take.
    bool pump_pass(uint32_t* total);
    int idle_timeout(uint32_t total) const;
    // A wait of 0 ms would only look at the thread's own wake-up: nothing else is
    // registered, and the next pump takes the messages anyway.
    bool nothing_to_look_at(int timeout_ms) const;

    thread_wrapper_t* owner_;
    int32_t capacity_;
    std::atomic<bool> stopped_{true};
    std::atomic<int32_t> count_{0};

private:
    static void entry(void* self);
    std::unique_ptr<notifier_handler_t> handler_;
};

// The socket loop over epoll: every registered socket is watched for reading (mask & 0x19),
// writing (mask & 0x12) and failure (always reported; what a connect in progress, mask &
// 0x10, waits for), however many there are. The kernel keeps the interest from one wait to
// the next, so a pass costs what is ready, not what is registered; the events of one pass
// are dispatched in registration order (a revived entry keeps its place). Removal is
// deferred to the next pass so that a dispatch may remove entries while the walk goes on.
class select_t final : public io_repo_t {
public:
    explicit select_t(thread_wrapper_t* owner);
    ~select_t() override;
    // The kernel gave the loop its epoll instance; a thread without one does not start.
    bool usable() const { return epoll_ >= 0; }

    int add(int socket, uint32_t mask, io_t* io) override;
    void remove(int socket) override;
    void modify(int socket, uint32_t mask) override;
    void run() override;
    // Hands one event (1 read, 2 write, 4 exception) to the entry's receiver by the
    // entry's mask: read class → on_read; write → on_write; close → on_close; else
    // on_except.
    void dispatch(int socket, uint32_t event, io_t* io, uint32_t mask);

    // One pass without the pump: waits up to timeout_ms and dispatches. Answers the number
    // of ready sockets (0 on time-out or failure).
    int poll_once(int timeout_ms);
    // Registered entries, removed ones included until the next pass.
    size_t entries() const { return entries_.size(); }

private:
    struct entry_t {
        int socket;
        bool removed;
        uint32_t mask;
        io_t* io;
        uint64_t order;     // registration order
        uint32_t armed;     // the events the kernel watches for it; 0 when it is not in the set
        bool failed;        // the kernel would not watch it: reported on every pass until removed
        bool always_ready;  // … being a plain file, ready as select has it (else broken: closed)
    };
    struct due_t {
        uint64_t order;
        int socket;
        uint32_t events;  // the kernel's; 0 for a descriptor it refused
    };
    // Brings the kernel's interest in line with the entry's mask and receiver.
    void arm(entry_t& e);
    void purge();

    int epoll_ = -1;
    std::unordered_map<int, entry_t> entries_;  // nodes keep their address until erased
    std::vector<struct epoll_event> ready_;
    std::vector<due_t> due_;  // one pass's events, in registration order
    uint64_t next_order_ = 0;
    uint32_t armed_ = 0;   // entries in the kernel's set
    uint32_t failed_ = 0;  // entries the kernel refused
    bool purge_pending_ = false;
    bool looping_ = false;  // a stop ends the walk only inside run
};

// The event loop over poll(): at most 64 descriptors, dispatched when readable (signalled).
class events_t : public io_repo_t {
public:
    static constexpr uint32_t kMaxHandles = 64;

    explicit events_t(thread_wrapper_t* owner) : io_repo_t(owner, 64) {}
    int add(int handle, uint32_t mask, io_t* io) override;
    void remove(int handle) override;
    void modify(int handle, uint32_t mask) override;
    void run() override;
    // Entry index: mask & 0x1d → on_read; else mask & 2 → on_write.
    void dispatch(uint32_t index, uint32_t mask);

    // One wait of at most timeout_ms; dispatches the first signalled descriptor. The index
    // dispatched, or -1.
    int wait_once(int timeout_ms, bool dispatch_it = true);
    uint32_t handle_count() const { return count_handles_; }
    int handle_at(uint32_t i) const { return handles_[i]; }

protected:
    bool out_of_handles();

    uint32_t count_handles_ = 0;
    int handles_[kMaxHandles];
    struct entry_t {
        uint32_t mask;
        io_t* io;
    } entries_[kMaxHandles] = {};
};

// The timer thread's loop: publishes the library clock, runs on CPU 0 where the system
// allows, and waits a tenth of the idle wait (at least 1 ms) while the published tick is
// being read. After kUnreadPeriods such waits in which nobody read it, the clocks rest
// (readers take the precise clock) and the loop sleeps until a reader or a message wakes it.
class timer_drv_t final : public events_t {
public:
    static constexpr uint32_t kUnreadPeriods = 2;
    explicit timer_drv_t(thread_wrapper_t* owner) : events_t(owner) {}
    void run() override;
};

// Registers a notifier's descriptor in a repository (mask 5) and consumes its wake-ups.
// A wake-up socket that fails is reopened and registered again.
class notifier_handler_t final : public io_t, no_copy {
public:
    notifier_handler_t(io_repo_t* repo, notifier_it* notifier);
    ~notifier_handler_t() override;
    int on_read(int handle) override;
    int on_write(int handle) override;
    int on_close(int handle, uint32_t event) override;  // 9 without a notifier
    // The notifier's descriptor is in the repository.
    bool watching() const;

private:
    notifier_it* notifier_;
    io_repo_t* repo_;
};

}  // namespace tvn
