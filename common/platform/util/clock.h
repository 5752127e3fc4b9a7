// The library's clocks: one monotonic millisecond tick that every message age, timer and
// time-out uses, and the wall clock since 1970.
//
// While the timer-driver thread runs it publishes the tick and the wall clock on every
// wake-up, and readers take the published values (a load) instead of asking the system.
#pragma once

#include <atomic>
#include <cstdint>

namespace tvn {

// The tick in milliseconds. Wraps after about 49.7 days: compare ticks by unsigned
// difference. Never goes backwards.
uint32_t now_ms();
// The tick read from the precise clock itself, ignoring any published value.
uint32_t precise_ms();
uint64_t now_us();        // microseconds since 1970-01-01 00:00 UTC
uint64_t now_epoch_ms();  // milliseconds since 1970-01-01 00:00 UTC

// Called by the timer-driver thread: publish (and refresh) both values, or withdraw them.
void publish_clocks();
void withdraw_published_clocks();
bool clocks_published();

// The process's precise clock: a counter and its frequency, turned into a millisecond tick
// that never goes backwards. The counter is injectable so that odd readings can be tested.
class precise_clock_t {
public:
    using counter_fn = int64_t (*)();

    // A frequency of 0 or less makes the clock unusable.
    precise_clock_t(int64_t frequency, counter_fn counter);

    bool usable() const { return usable_; }
    // The current reading in ms; a reading below the last one, or more than a week past it,
    // answers the last tick again and is not stored.
    uint32_t read_ms();

    // The process-wide clock over the monotonic system clock: created on first use, null
    // once the library has shut down (its clean-up runs with the other singletons').
    static precise_clock_t* get();

private:
    uint64_t counter_ms() const;

    int64_t frequency_;
    counter_fn counter_;
    bool usable_;
    std::atomic<uint64_t> last_tick_{0};
};

}  // namespace tvn
