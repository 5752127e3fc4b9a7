// The loudness of 16-bit audio as a level from 0 to 9, as a meter shows it: the loudest
// sample of every block is held, and every third block the level is read from the held peak,
// which then falls to a quarter, so the meter rises at once and decays over a few periods.
// The engine keeps one for the audio it plays (its output level) and one for decoded input.
#pragma once

#include <atomic>
#include <cstdint>

class AudioLevel {
public:
    virtual ~AudioLevel() = default;

    // Takes one block of `count` samples (any channels).
    void ComputeLevel(const int16_t* samples, int count);
    // 0..9; safe to read from any thread.
    int Level() const { return level_.load(std::memory_order_relaxed); }
    // The level one block of `count` samples reads on its own, with no peak held from before.
    static int LevelOf(const int16_t* samples, int count);

private:
    int16_t max_ = 0;  // the held peak
    int16_t calls_ = 0;
    std::atomic<uint8_t> level_{0};
};
