// The directional scaler's luma samples one at a time: the plain kernel is made of these,
// and the SIMD kernels use them for the columns their vector steps do not cover, so every
// member gives the same bytes. Internal to the scaler's kernels.
//
// Output row i, column j of the doubled picture; y and x name source samples S(y, x).
// Odd rows are made before the even row above them, and within an odd row the odd columns
// before the even ones, so each rule reads only samples already written.
#pragma once

#include <cstdint>

namespace ns_vpp::dcc {

// The four maps, `stride` bytes per row.
struct maps {
    const uint8_t* anti;
    const uint8_t* diag;
    const uint8_t* vert;
    const uint8_t* horiz;
    int32_t stride;
    int32_t at(int32_t y, int32_t x) const { return y * stride + x; }
};

inline maps MapsOf(const uint8_t* block, int32_t map_size, int32_t w) {
    return {block, block + map_size, block + 2 * int64_t(map_size), block + 3 * int64_t(map_size), w};
}

// The source picture.
struct source {
    const uint8_t* p;
    int32_t stride;
    int32_t operator()(int32_t y, int32_t x) const { return p[int64_t(y) * stride + x]; }
};

inline uint8_t Clamp255(int32_t v) {
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Where the rules apply (H = 2h, W = 2w): the diagonal rule on odd rows 3..H−5, odd
// columns 3..W−5; rule O on odd rows 5..H−5, even columns 4..W−6; rule E on even rows
// 4..H−6, odd columns 3..W−5. Elsewhere the plain averages.
inline bool DiagonalRows(int32_t y, int32_t h) {
    return 2 * y + 1 >= 3 && 2 * y + 1 <= 2 * h - 5;
}
inline bool RuleORows(int32_t y, int32_t h) {
    return 2 * y + 1 >= 5 && 2 * y + 1 <= 2 * h - 5;
}
inline bool RuleERows(int32_t y, int32_t h) {
    return 2 * y >= 4 && 2 * y <= 2 * h - 6;
}

// Odd row 2y + 1, odd column 2x + 1: between S(y, x) and S(y + 1, x + 1).
inline uint8_t DiagonalAverage(const source& s, int32_t y, int32_t x) {
    return uint8_t((s(y, x) + s(y, x + 1) + s(y + 1, x) + s(y + 1, x + 1) + 2) >> 2);
}

inline uint8_t DiagonalRule(const source& s, const maps& m, int32_t y, int32_t x) {
    int32_t a = 0, b = 0;
    for (int32_t r = y - 1; r <= y + 1; ++r)
        for (int32_t k = 0; k < 3; ++k) {
            a += m.anti[m.at(r, x + k)];
            b += m.diag[m.at(r, x - 1 + k)];
        }
    int32_t v;
    if (100 * a > 115 * b)  // strong change across the anti-diagonal: along the diagonal
        v = (9 * (s(y, x) + s(y + 1, x + 1)) - s(y - 1, x - 1) - s(y + 2, x + 2)) / 16;
    else if (115 * a < 100 * b)
        v = (9 * (s(y, x + 1) + s(y + 1, x)) - s(y - 1, x + 2) - s(y + 2, x - 1)) / 16;
    else
        v = (s(y, x) + s(y, x + 1) + s(y + 1, x) + s(y + 1, x + 1)) >> 2;
    return Clamp255(v);
}

inline uint8_t OddRowOddColumn(const source& s, const maps& m, int32_t y, int32_t x, int32_t w, int32_t h) {
    return DiagonalRows(y, h) && x >= 1 && x <= w - 3 ? DiagonalRule(s, m, y, x) : DiagonalAverage(s, y, x);
}

// Odd row 2y + 1, even column 2x, between S(y, x) and S(y + 1, x); left and right are the
// row's samples at columns 2x − 1 and 2x + 1.
inline uint8_t OddRowEvenColumn(const source& s, const maps& m, int32_t y, int32_t x, int32_t w, int32_t h,
                                int32_t left, int32_t right) {
    const int32_t up = s(y, x), down = s(y + 1, x);
    if (!(RuleORows(y, h) && x >= 2 && x <= w - 3)) return uint8_t((up + down + 1) >> 1);
    int32_t hs = 0;
    for (int32_t r = y - 1; r <= y + 2; ++r) hs += m.horiz[m.at(r, x - 1)] + m.horiz[m.at(r, x)];
    const int32_t vs = m.vert[m.at(y - 1, x)] + m.vert[m.at(y, x - 1)] + m.vert[m.at(y, x)] +
                       m.vert[m.at(y, x + 1)] + m.vert[m.at(y + 1, x)];
    if ((hs + 8) * 500 > (vs + 5) * 920) return uint8_t((up + down + 1) >> 1);
    if ((vs + 5) * 800 > (hs + 8) * 575) return uint8_t((left + right + 1) >> 1);
    return uint8_t((up + down + left + right + 2) >> 2);
}

// Even row 2y, odd column 2x + 1, between S(y, x) and S(y, x + 1); up and down are the
// samples of rows 2y − 1 and 2y + 1 in that column.
inline uint8_t EvenRowOddColumn(const source& s, const maps& m, int32_t y, int32_t x, int32_t w, int32_t h,
                                int32_t up, int32_t down) {
    const int32_t left = s(y, x), right = s(y, x + 1);
    if (!(RuleERows(y, h) && x >= 1 && x <= w - 3)) return uint8_t((left + right + 1) >> 1);
    const int32_t hs = m.horiz[m.at(y - 1, x)] + m.horiz[m.at(y, x - 1)] + m.horiz[m.at(y, x)] +
                       m.horiz[m.at(y, x + 1)] + m.horiz[m.at(y + 1, x)];
    int32_t vs = 0;
    for (int32_t r = y - 1; r <= y; ++r)
        for (int32_t k = -1; k <= 2; ++k) vs += m.vert[m.at(r, x + k)];
    if ((hs + 5) * 800 > (vs + 8) * 575) return uint8_t((up + down + 1) >> 1);
    if ((vs + 8) * 500 > (hs + 5) * 920) return uint8_t((left + right + 1) >> 1);
    return uint8_t((up + down + left + right + 2) >> 2);
}

}  // namespace ns_vpp::dcc
