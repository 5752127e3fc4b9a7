// One row of the sharpening kernels in plain form, from column x to column end: the kernels'
// own work and the SIMD members' tails.
#pragma once

#include <algorithm>
#include <cstdint>

namespace ns_vpp::sharpen_row {

// The blurred row over columns x..end − 1 of a row `width` long, with columns 0 and width − 1
// copied; `end` is the row's width.
inline void Blur(uint8_t* d, const uint8_t* s, int32_t ss, int32_t x, int32_t width) {
    const uint8_t* a = s - ss;
    const uint8_t* b = s + ss;
    if (x == 0) {
        d[0] = s[0];
        d[width - 1] = s[width - 1];
        x = 1;
    }
    for (; x < width - 1; ++x)
        d[x] = uint8_t((a[x - 1] + 2 * a[x] + a[x + 1] + 2 * (s[x - 1] + 2 * s[x] + s[x + 1]) + b[x - 1] + 2 * b[x] +
                        b[x + 1]) >>
                       4);
}

inline void Mask(uint8_t* d, const uint8_t* s, int32_t x, int32_t end, uint32_t filter) {
    const int32_t threshold = int16_t(filter & 0xffff), gain = int32_t(filter >> 16);
    for (; x < end; ++x) {
        const int32_t diff = s[x] - d[x];
        d[x] = diff > threshold || diff < -threshold ? uint8_t(std::clamp(s[x] + ((gain * diff) >> 7), 0, 255)) : s[x];
    }
}

}  // namespace ns_vpp::sharpen_row
