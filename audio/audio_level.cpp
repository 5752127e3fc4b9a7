/*
 * Reads a block's largest sample magnitude as a meter level through a table that is finer for
 * quiet sound than for loud, either for one block alone or from a peak held over several.
 */
#include "audio/audio_level.h"

#include "audio/jitter_buf_spl.h"

namespace {

constexpr int kPeriod = 3;  // blocks per reading
// Level by peak / 1000.
constexpr uint8_t kLevels[33] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7,
                                 7, 7, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
constexpr int kFaintestAudible = 250;  // a peak above it reads at least 1

// A peak of 32767 gives index 32, the last entry; 251 to 999 is lifted from index 0 to 1.
uint8_t LevelOfPeak(int peak) {
    int index = peak / 1000;
    if (index == 0 && peak > kFaintestAudible) index = 1;
    return kLevels[index];
}

}  // namespace

int AudioLevel::LevelOf(const int16_t* samples, int count) {
    return LevelOfPeak(samples != nullptr ? jbspl::PeakMagnitude(samples, count) : 0);
}

void AudioLevel::ComputeLevel(const int16_t* samples, int count) {
    const int peak = samples != nullptr ? jbspl::PeakMagnitude(samples, count) : 0;
    if (peak > max_) max_ = static_cast<int16_t>(peak);
    if (++calls_ < kPeriod) return;
    level_.store(LevelOfPeak(max_), std::memory_order_relaxed);
    max_ = static_cast<int16_t>(max_ >> 2);
    calls_ = 0;
}
