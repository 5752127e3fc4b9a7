/*
 * Compares successive tick readings, keeping only the latest.
 */
#include "codec/util/krv_timer.h"

namespace ns_util {

// now_us() needs tick_, which must stay declared first.
krvCTimer::krvCTimer(tick_fn tick) : tick_(tick), last_check_us_(now_us()) {}

bool krvCTimer::Expired() {
    const uint64_t now = now_us();
    // Signed, so a wrapped tick gives a negative gap.
    const int64_t elapsed = static_cast<int64_t>(now - last_check_us_);
    last_check_us_ = now;
    return elapsed >= kIntervalUs;
}

}  // namespace ns_util
