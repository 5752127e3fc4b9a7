// An interval check for periodic work (re-reading a configuration file, say): Expired says
// whether at least 3.001 s passed since the previous check, and every check restarts the
// interval. Reads the millisecond tick, which tests replace.
#pragma once

#include <cstdint>

#include "common/platform/util/clock.h"

namespace ns_util {

class krvCTimer {
public:
    using tick_fn = uint32_t (*)();  // milliseconds, wrapping after about 49.7 days

    explicit krvCTimer(tick_fn tick = &tvn::precise_ms);
    virtual ~krvCTimer() = default;

    // A tick below the previous one (it wrapped) counts as not expired.
    bool Expired();

private:
    static constexpr int64_t kIntervalUs = 3001000;

    uint64_t now_us() const { return uint64_t(tick_()) * 1000; }

    tick_fn tick_;
    uint64_t last_check_us_;
};

}  // namespace ns_util
