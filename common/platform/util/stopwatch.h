// A millisecond stopwatch over the precise tick. A tick that went backwards restarts it.
#pragma once

#include <cstdint>

#include "common/platform/util/clock.h"

namespace tvn {

class stopwatch_t {
public:
    using tick_fn = uint32_t (*)();

    explicit stopwatch_t(tick_fn tick = &precise_ms) : tick_(tick) {}

    uint32_t start() { return start_ = tick_(); }
    // now − start; a difference above 2^31 means the tick went backwards: restart, read 0.
    uint32_t elapsed() {
        const uint32_t now = tick_();
        const uint32_t d = now - start_;
        if (d > 0x80000000u) {
            start_ = now;
            return 0;
        }
        return d;
    }
    bool expired_200() { return elapsed() >= 200; }
    uint32_t start_tick() const { return start_; }
    // Moves the start forward by ms (a clock that catches up in steps).
    void advance(uint32_t ms) { start_ += ms; }

private:
    tick_fn tick_;
    uint32_t start_ = 0;
};

}  // namespace tvn
