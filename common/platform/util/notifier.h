// The wake-up object of a managed thread: writers signal it, the thread's loop waits on it.
// Its handle is a file descriptor, so a loop can poll() it together with sockets and other
// events.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/platform/util/event.h"
#include "common/platform/util/lock.h"

namespace tvn {

class notifier_it {
public:
    // 0 signalled, 16 time-out, 26 interrupted, 9 not usable, 999 failure. ms = -1 waits
    // without limit; peek leaves the signal in place.
    virtual int wait(int32_t ms, bool peek) = 0;
    virtual int notify() = 0;            // 0 or 9
    virtual int signal(bool pulse) = 0;  // 0 or 9
    virtual int reset() = 0;             // 0 or 9
    virtual int get_handle() = 0;        // the descriptor a loop waits on
    virtual int open() = 0;              // 0, 10, 999
    virtual void close() = 0;
    virtual bool is_valid() = 0;
    virtual ~notifier_it() = default;
};

// The notifier of event threads and attached threads: one auto-reset event. wait answers 0
// whatever the outcome (the loop pumps after every wake-up or time-out alike).
class notifier_event_t final : public notifier_it, no_copy {
public:
    notifier_event_t(bool always_send, bool initially_set) : event_(initially_set) {}
    int wait(int32_t ms, bool peek) override;
    int notify() override { return event_.set(); }
    int signal(bool pulse) override { return pulse ? event_.pulse() : event_.set(); }
    int reset() override { return event_.reset(); }
    int get_handle() override { return event_.handle(); }
    int open() override { return 999; }
    void close() override {}
    bool is_valid() override { return true; }

private:
    event_t event_;
};

// The notifier of socket I/O threads: a connected pair of local stream sockets. Every notify
// sends one byte on the writer; the reader end sits in the thread's loop and each wake-up
// consumes one byte, so two notifies before a wait give two wake-ups. (A socketpair leaves
// no listening port through which another process could take the wake-ups.)
class notifier_sock_t final : public notifier_it, no_copy {
public:
    explicit notifier_sock_t(int32_t always_send);
    ~notifier_sock_t() override;
    int wait(int32_t ms, bool peek) override;
    int notify() override;
    int signal(bool pulse) override;
    int reset() override;
    int get_handle() override { return reader_; }
    // 0; 10 already open; 999 when the pair cannot be made (or on the systems that refuse
    // it, none of them current).
    int open() override;
    void close() override;
    bool is_valid() override { return reader_ >= 0 && writer_ >= 0; }

    int32_t waiting() const { return always_send_.load(std::memory_order_relaxed); }

private:
    int send_byte();
    int receive_byte();

    char wake_byte_ = 0;
    std::atomic<int32_t> always_send_;
    std::atomic<int32_t> latched_{0};
    int reader_ = -1;
    int writer_ = -1;
};

}  // namespace tvn
