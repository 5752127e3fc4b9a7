// What the text-macroblock syntax of screen-content streams fixes for both its writer and
// its reader: the ramp weights, the initial states of its 34 CABAC contexts and the width
// of a palette index.
#pragma once

#include <cstdint>

namespace ns_avc {

inline constexpr int kTextContexts = 34;

// Ramp weights by sample position; 7 is skipped so the last sample of an 8- or 16-sample
// line gets the full slope: sample i = start + ((slope x weight + n / 2) >> log2 n).
inline constexpr uint8_t kTextRampWeight[16] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// 2 x pStateIdx + valMPS, the same at every QP.
inline constexpr uint8_t kTextContextStates[kTextContexts] = {
    0x1D, 0x59, 0x71, 0x10, 0x59, 0x08, 0x31, 0x29, 0x61, 0x30, 0x39, 0x30, 0x40, 0x20, 0x21, 0x08, 0x08,
    0x20, 0x0E, 0x00, 0x0F, 0x0F, 0x0F, 0x0F, 0x11, 0x0F, 0x0F, 0x09, 0x0F, 0x09, 0x08, 0x7C, 0x07, 0x39};

// Bits of an index among n alternatives: ceil(log2 n), 0 for one or none.
constexpr int krvTextIndexBits(int n) {
    int bits = 0;
    while ((1 << bits) < n)
        ++bits;
    return bits;
}

}  // namespace ns_avc
