/*
 * Keeps arming, expiry and waiting on one timerfd, which the object owns.
 */
#include "os/waitable_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

namespace os {

waitable_timer::waitable_timer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

waitable_timer::~waitable_timer() {
    if (fd_ >= 0) ::close(fd_);
}

bool waitable_timer::acquire() {
    uint64_t expiries;
    // Reading resets the expiry count; with none pending, the non-blocking read fails at once.
    return ::read(fd_, &expiries, sizeof expiries) == sizeof expiries;
}

bool waitable_timer::start(uint32_t ms, bool periodic) {
    // A zero it_value would disarm the timer, so 0 ms is refused.
    if (fd_ < 0 || ms == 0) return false;
    itimerspec setting{};
    setting.it_value.tv_sec = ms / 1000;
    // 1500 ms gives 1 s and 500000000 ns.
    setting.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    if (periodic) setting.it_interval = setting.it_value;
    // Setting the timer also clears the expiry count of the previous arming.
    return ::timerfd_settime(fd_, 0, &setting, nullptr) == 0;
}

bool waitable_timer::stop() {
    if (fd_ < 0) return false;
    const itimerspec off{};
    return ::timerfd_settime(fd_, 0, &off, nullptr) == 0;
}

}  // namespace os
