// A millisecond counter (frequency 1000) for pacing the dummy device: tests set its reading
// and wait until the play thread has read it, since each tick of the play thread reads the
// clock once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace miravon::test {

class fake_clock {
public:
    static constexpr int64_t kFrequency = 1000;

    static int64_t counter() {
        std::lock_guard<std::mutex> hold(lock());
        ++state().reads;
        changed().notify_all();
        return state().ms;
    }
    static void set(int64_t ms) {
        std::lock_guard<std::mutex> hold(lock());
        state().ms = ms;
    }
    static uint64_t reads() {
        std::lock_guard<std::mutex> hold(lock());
        return state().reads;
    }
    // Waits (up to 10 s) for `n` more reads: after two, a whole tick has run on the reading
    // set before.
    static bool wait_reads(uint64_t n) {
        std::unique_lock<std::mutex> hold(lock());
        const uint64_t goal = state().reads + n;
        return changed().wait_for(hold, std::chrono::seconds(10), [&] { return state().reads >= goal; });
    }

private:
    struct values {
        int64_t ms = 0;
        uint64_t reads = 0;
    };
    static values& state() {
        static values v;
        return v;
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& changed() {
        static std::condition_variable c;
        return c;
    }
};

}  // namespace miravon::test
