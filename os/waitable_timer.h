// A timer that threads wait for like an event: its descriptor polls readable once the timer
// has expired, so that wait_any() can wait for the timer and for other objects at once.
#pragma once

#include <cstdint>

#include "os/sync.h"

namespace os {

// Built on a monotonic timerfd. A one-shot timer stays signalled from its expiry until a
// wait takes the signal. A periodic timer signals once per period; periods that pass while
// nobody waits are not queued up: the next wait takes all of them at once and passes once.
class waitable_timer final : public waitable {
public:
    waitable_timer();
    ~waitable_timer();
    waitable_timer(const waitable_timer&) = delete;
    waitable_timer& operator=(const waitable_timer&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const override { return fd_; }
    bool acquire() override;  // takes the pending expiries; false when another waiter did

    // (Re)arms the timer: first expiry `ms` from now, then every `ms` when periodic. A pending
    // signal of the previous arming is dropped. False for 0 ms or an invalid timer.
    bool start(uint32_t ms, bool periodic);
    // Disarms the timer and drops a pending signal.
    bool stop();

private:
    int fd_ = -1;
};

}  // namespace os
