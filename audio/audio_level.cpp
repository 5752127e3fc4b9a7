#include "audio/audio_level.h"

#include <cstdlib>

namespace {

constexpr int kPeriod = 3;  // blocks per reading
// Level by peak / 1000.
constexpr uint8_t kLevels[33] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7,
                                 7, 7, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
constexpr int kFaintestAudible = 250;  // a peak above it reads at least 1

}  // namespace

void AudioLevel::ComputeLevel(const int16_t* samples, int count) {
    int peak = 0;
    if (samples == nullptr) count = 0;
    for (int i = 0; i < count; ++i) {
        const int v = std::abs(int(samples[i]));
        if (v > peak) peak = v;
    }
    if (peak > 32767) peak = 32767;
    if (peak > max_) max_ = static_cast<int16_t>(peak);
    if (++calls_ < kPeriod) return;
    int index = max_ / 1000;
    if (index == 0 && max_ > kFaintestAudible) index = 1;
    level_.store(kLevels[index], std::memory_order_relaxed);
    max_ = static_cast<int16_t>(max_ >> 2);
    calls_ = 0;
}
