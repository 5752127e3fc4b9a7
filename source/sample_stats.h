// The statistics the encode-side collectors keep over their per-second records: rounded
// means, ranges and a standard deviation capped at 100.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

namespace Corvane {

// (n / 2 + sum) / n; 0 for none.
inline uint32_t RoundedMean(uint64_t sum, uint64_t n) {
    return n == 0 ? 0 : static_cast<uint32_t>((n / 2 + sum) / n);
}

struct SampleStats {
    uint32_t mean = 0;
    uint32_t max = 0;
    uint32_t min = 0;
    uint32_t deviation = 0;
};

// The variance is the mean of the squares less the square of the mean; the deviation is
// truncate(sqrt(min(variance, 10000)) + 0.5), 0 when the variance is at most 1e-6.
inline SampleStats StatsOf(std::span<const uint32_t> values) {
    SampleStats s;
    if (values.empty()) return s;
    uint64_t sum = 0;
    double squares = 0;
    s.min = values[0];
    for (const uint32_t v : values) {
        sum += v;
        squares += static_cast<double>(v) * v;
        s.max = std::max(s.max, v);
        s.min = std::min(s.min, v);
    }
    const double n = static_cast<double>(values.size());
    const double mean = static_cast<double>(sum) / n;
    const double variance = squares / n - mean * mean;
    s.mean = RoundedMean(sum, values.size());
    s.deviation = variance <= 1e-6 ? 0 : static_cast<uint32_t>(std::sqrt(std::min(variance, 10000.0)) + 0.5);
    return s;
}

}  // namespace Corvane
