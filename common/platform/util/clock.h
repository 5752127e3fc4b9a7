// The library's clocks: one monotonic millisecond tick that every message age, timer and
// time-out uses, and the wall clock since 1970.
//
// While the timer-driver thread runs it publishes the tick and the wall clock on every
// wake-up, and readers take the published values (a load) instead of asking the system.
// When nobody reads them the driver lets the clocks rest and sleeps: readers then ask the
// precise clock, and the first of them wakes the driver. The tick stays monotonic across
// these changes (a precise reading also raises the published tick).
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
// The driver stops refreshing (published values stay published): readers take the precise
// clocks, and the first one calls the waker. Cleared by the next publish_clocks.
void rest_published_clocks();
bool clocks_resting();
// Whether a reader took the published tick since the last call (which clears it).
bool published_tick_read();
// What wakes a resting driver; null when none (the driver is leaving). Called under a lock,
// so that once set_clock_waker(nullptr, ...) returns no call to the old waker is under way.
void set_clock_waker(void (*wake)(void*), void* arg);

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
