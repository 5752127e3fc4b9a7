// An unnamed auto-reset event: a successful wait consumes the signal. Its handle is a file
// descriptor that is readable while the event is set, so a loop can poll() it with others.
#pragma once

#include <atomic>
#include <cstdint>

#include "os/sync.h"

namespace tvn {

class event_t {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFF;

    explicit event_t(bool initially_set = false);
    event_t(const event_t&) = delete;
    event_t& operator=(const event_t&) = delete;

    // 0 signalled, 16 time-out, 999 failure or no handle. kInfinite waits without limit.
    int wait(uint32_t ms);
    int set();    // 0, or 999
    int reset();  // 0, or 999
    // Releases one thread that is waiting now, if any, and leaves the event unsignalled.
    int pulse();
    int handle() const { return event_.fd(); }  // -1 when creation failed

private:
    os::auto_event event_;
    std::atomic<int> waiters_{0};
};

}  // namespace tvn
