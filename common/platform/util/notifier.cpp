/*
 * Wakes a waiting thread through a pollable descriptor, either an auto-reset event or a connected
 * socket pair. In the socket version a wake-up travels as a byte or as the latched_ flag, which
 * wait() checks before it touches the socket. always_send_ ties the two together: while it is
 * non-zero, notify() and signal() send a byte even if the flag is set, and wait() raises it for
 * its own duration. open() must have succeeded before bytes can flow.
 */
#include "common/platform/util/notifier.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/util/result.h"
#include "common/platform/util/sys_util.h"

namespace tvn {

int notifier_event_t::wait(int32_t ms, bool peek) {
    // Polling the descriptor leaves the event set, whereas event_.wait() would consume it.
    if (peek) {
        pollfd p{event_.handle(), POLLIN, 0};
        ::poll(&p, 1, ms);
        return 0;
    }
    event_.wait(ms < 0 ? event_t::kInfinite : static_cast<uint32_t>(ms));
    return 0;
}

// ---- socket notifier

notifier_sock_t::notifier_sock_t(int32_t always_send) : always_send_(always_send) {
    // The result is dropped: after a failure both descriptors stay -1, which is_valid() reports.
    open();
}

notifier_sock_t::~notifier_sock_t() {
    close();
}

int notifier_sock_t::open() {
    // The design's old systems had no usable wake-up socket; this one reports itself newer.
    uint32_t major = 0, minor = 0;
    get_system_info(&major, &minor, nullptr, nullptr, nullptr);
    if (major == 6 && minor <= 3) return rc::system_failure;
    if (reader_ >= 0 || writer_ >= 0) return rc::already_done;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return rc::system_failure;
    reader_ = pair[0];
    writer_ = pair[1];
    return rc::ok;
}

void notifier_sock_t::close() {
    if (reader_ >= 0) ::close(reader_);
    if (writer_ >= 0) ::close(writer_);
    // Back to -1, so a second close, such as the destructor's, does nothing and open() can run
    // again.
    reader_ = writer_ = -1;
}

int notifier_sock_t::send_byte() {
    // A full socket buffer still leaves the reader woken.
    const ssize_t n = ::send(writer_, &wake_byte_, 1, MSG_NOSIGNAL);
    return n == 1 || errno == EAGAIN ? rc::ok : rc::system_failure;
}

int notifier_sock_t::receive_byte() {
    char byte;
    const ssize_t n = ::recv(reader_, &byte, 1, 0);
    // Zero bytes means the writer end is closed, so it counts as failure.
    return n > 0 ? rc::ok : rc::system_failure;
}

int notifier_sock_t::notify() {
    if (!is_valid()) return rc::not_started;
    // With the flag set and no forced sending, wait() returns without reading the socket, so a
    // byte would be superfluous.
    if (always_send_.load(std::memory_order_acquire) == 0 && latched_.load(std::memory_order_acquire) != 0)
        return rc::ok;
    send_byte();
    return rc::ok;
}

int notifier_sock_t::wait(int32_t ms, bool peek) {
    if (!is_valid()) {
        sched_yield();
        return rc::not_started;
    }
    // Raised before blocking, so a signal() arriving during the poll sends a byte instead of only
    // setting the flag.
    always_send_.fetch_add(1, std::memory_order_acq_rel);
    int r;
    // The flag is not consumed: with always_send_ built as 0, one signal(false) sets it to 1
    // without a byte, and two successive waits both return ok.
    if (latched_.load(std::memory_order_acquire) != 0) {
        r = rc::ok;
    } else if (ms == 0 && !peek) {
        // The loop's handler asks once the socket polled readable: a receive on the
        // non-blocking reader answers what a zero-time poll and a receive would, in one call.
        char byte;
        const ssize_t n = ::recv(reader_, &byte, 1, 0);
        if (n > 0) {
            latched_.store(0, std::memory_order_release);
            r = rc::ok;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            r = rc::busy;
        } else if (n < 0 && errno == EINTR) {
            r = rc::wait_abandoned;
        } else {
            r = rc::system_failure;
        }
    } else {
        pollfd p{reader_, POLLIN | POLLPRI, 0};
        const int n = ::poll(&p, 1, ms < 0 ? -1 : ms);
        if (n == 0) {
            r = rc::busy;
        } else if (n < 0) {
            r = errno == EINTR ? rc::wait_abandoned : rc::system_failure;
        } else if ((p.revents & (POLLERR | POLLNVAL)) || !(p.revents & POLLIN)) {
            r = rc::system_failure;
        } else if (peek) {
            r = rc::ok;
        } else if (receive_byte() == rc::ok) {
            latched_.store(0, std::memory_order_release);
            r = rc::ok;
        } else {
            r = rc::system_failure;
        }
    }
    always_send_.fetch_sub(1, std::memory_order_acq_rel);
    return r;
}

int notifier_sock_t::signal(bool pulse) {
    if (pulse) {
        if (!is_valid()) return rc::not_started;
        latched_.store(1, std::memory_order_release);
        send_byte();
        // Takes the byte back unless a waiter got it first; the reader is non-blocking, so an
        // empty socket cannot stall this.
        receive_byte();
        latched_.store(0, std::memory_order_release);
        return rc::ok;
    }
    latched_.store(1, std::memory_order_release);
    if (always_send_.load(std::memory_order_acquire) != 0) {
        if (!is_valid()) return rc::not_started;
        send_byte();
    }
    return rc::ok;
}

int notifier_sock_t::reset() {
    if (always_send_.load(std::memory_order_acquire) == 0) return rc::ok;
    latched_.store(0, std::memory_order_release);
    if (!is_valid()) return rc::not_started;
    receive_byte();
    return rc::ok;
}

}  // namespace tvn
