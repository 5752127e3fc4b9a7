#include "os/sync.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace os {

namespace {

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

auto_event::auto_event(bool initially_set)
    : fd_(::eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

auto_event::~auto_event() {
    if (fd_ >= 0) ::close(fd_);
}

bool auto_event::set() {
    if (fd_ < 0) return false;
    const uint64_t one = 1;
    // A full counter (EAGAIN) is still signalled.
    return ::write(fd_, &one, sizeof one) == sizeof one || errno == EAGAIN;
}

bool auto_event::reset() {
    if (fd_ < 0) return false;
    uint64_t value;
    return ::read(fd_, &value, sizeof value) == sizeof value || errno == EAGAIN;
}

wait_result auto_event::wait(int ms) {
    if (fd_ < 0) return wait_result::failed;
    const int64_t deadline = ms < 0 ? 0 : monotonic_ms() + ms;
    for (;;) {
        uint64_t value;
        if (::read(fd_, &value, sizeof value) == sizeof value) return wait_result::signalled;
        if (errno != EAGAIN && errno != EINTR) return wait_result::failed;
        int timeout = -1;
        if (ms >= 0) {
            const int64_t left = deadline - monotonic_ms();
            if (left <= 0) return wait_result::timed_out;
            timeout = static_cast<int>(left);
        }
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno != EINTR) return wait_result::failed;
        if (r == 0) return wait_result::timed_out;
    }
}

}  // namespace os
