/*
 * Maps the outcomes of an os::auto_event to the library's result codes and counts the threads
 * inside wait, which is how pulse chooses between setting and clearing the event.
 */
#include "common/platform/util/event.h"

#include "common/platform/util/result.h"

namespace tvn {

event_t::event_t(bool initially_set) : event_(initially_set) {}

int event_t::wait(uint32_t ms) {
    if (!event_.valid()) return rc::system_failure;
    waiters_.fetch_add(1, std::memory_order_acq_rel);
    // A negative time-out means no limit here, so finite waits are capped at 0x7FFFFFFF: a larger
    // value cast to int would turn negative.
    const auto r = event_.wait(ms == kInfinite ? -1 : static_cast<int>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms));
    waiters_.fetch_sub(1, std::memory_order_acq_rel);
    switch (r) {
        case os::wait_result::signalled:
            return rc::ok;
        case os::wait_result::timed_out:
            return rc::busy;
        default:
            return rc::system_failure;
    }
}

int event_t::set() {
    return event_.set() ? rc::ok : rc::system_failure;
}

int event_t::reset() {
    return event_.reset() ? rc::ok : rc::system_failure;
}

int event_t::pulse() {
    if (!event_.valid()) return rc::system_failure;
    // A waiter consumes the signal; with nobody waiting the event stays clear.
    return waiters_.load(std::memory_order_acquire) > 0 ? set() : reset();
}

}  // namespace tvn
