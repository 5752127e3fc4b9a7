// The frame zig-zag scans of 4x4 and 8x8 blocks as positions in the stored (column by
// column) order: entry j is where the j-th coefficient of the scan is kept. Coefficient
// blocks and scaling lists share this order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ns_avc {

namespace krv_scan_detail {
// Zigzag scans in raster order (row × size + column), turned into the stored column order.
template <size_t N>
constexpr std::array<uint8_t, N> stored_scan(const std::array<uint8_t, N>& raster, int size) {
    std::array<uint8_t, N> out{};
    for (size_t j = 0; j < N; ++j)
        out[j] = static_cast<uint8_t>(raster[j] % size * size + raster[j] / size);
    return out;
}
template <size_t N>
constexpr std::array<uint8_t, N> stored_list(const std::array<uint8_t, N>& zigzag, const std::array<uint8_t, N>& scan) {
    std::array<uint8_t, N> out{};
    for (size_t j = 0; j < N; ++j)
        out[scan[j]] = zigzag[j];
    return out;
}
}  // namespace krv_scan_detail

// Position in the stored list of the j-th coefficient in zigzag order.
inline constexpr std::array<uint8_t, 16> kZigzag4x4 =
    krv_scan_detail::stored_scan<16>({0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15}, 4);
inline constexpr std::array<uint8_t, 64> kZigzag8x8 = krv_scan_detail::stored_scan<64>(
    {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
     41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
     30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63},
    8);

// CAVLC codes an 8x8 block as four 4x4 blocks: entry 16g + j is the stored position of
// zigzag position 4j + g, so list g takes every fourth scan position from g on.
inline constexpr std::array<uint8_t, 64> kZigzag8x8Cavlc = [] {
    std::array<uint8_t, 64> t{};
    for (int g = 0; g < 4; ++g)
        for (int j = 0; j < 16; ++j)
            t[16 * g + j] = kZigzag8x8[4 * j + g];
    return t;
}();

// The class of stored 8x8 position 8u + v that picks its scaling factor (the standard's
// normAdjust8x8 columns, and the quantiser's multipliers in the same order).
constexpr int krvClass8x8(int stored) {
    const int u = stored >> 3, v = stored & 7;
    if (u % 4 == 0 && v % 4 == 0) return 0;
    if (u % 2 == 1 && v % 2 == 1) return 1;
    if (u % 4 == 2 && v % 4 == 2) return 2;
    if ((u % 4 == 0 && v % 2 == 1) || (u % 2 == 1 && v % 4 == 0)) return 3;
    if ((u % 4 == 0 && v % 4 == 2) || (u % 4 == 2 && v % 4 == 0)) return 4;
    return 5;
}

}  // namespace ns_avc
