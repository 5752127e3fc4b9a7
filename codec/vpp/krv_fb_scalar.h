// Per-pixel steps of the face beautification kernels that the plain members use throughout
// and the SIMD members for the samples a vector step leaves over.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "codec/vpp/krv_fb_kernels.h"

namespace ns_vpp {

// One step of the guided recursion: v is pulled towards the smoothed value before it by a
// factor that falls as the guide changes (c) and vanishes where the guide steps up by 8.
inline uint16_t krv_fb_sweep_step(int32_t guide, int32_t guide_before, int32_t v, int32_t before, int32_t a,
                                  int32_t b) {
    const int32_t d = guide - guide_before;
    const int32_t c = std::max(a - b * std::abs(d), 0);
    const int32_t m = d < 0 ? 16 : d < 8 ? 16 - 2 * d : 0;
    return uint16_t(v - ((c * m * (v - before) + 16384) >> 15));
}

inline uint8_t krv_fb_blend_pixel(int32_t c, int32_t s, int32_t up, int32_t down, int32_t left, int32_t right,
                                  const krv_fb_blend_table& table, int32_t k) {
    const int32_t o = std::abs(c - s);
    const int32_t cls = std::min(o, 63) >> 4;
    const int32_t weight = 8 * std::max(table.base[cls] - o * table.slope[cls], 0);
    const int32_t adj = (weight * (c - s) + 16384) >> 15;
    const int32_t avg4 = (((up + down + 1) >> 1) + ((left + right + 1) >> 1) + 1) >> 1;
    return uint8_t(std::clamp(c - adj + (((c - avg4) * k + 16) >> 5), 0, 255));
}

// Output row 0 or 2h − 1 of the enlargement: each source pixel twice.
inline void krv_fb_up2_edge_row(uint8_t* dst, const uint8_t* src, int32_t w) {
    for (int32_t x = 0; x < 2 * w; ++x) dst[x] = src[x / 2];
}

// Output columns from `first` (at least 0) of an inner output row, whose nearer source row
// is `near` and farther one `far`.
inline void krv_fb_up2_pair(uint8_t* dst, const uint8_t* near, const uint8_t* far, int32_t first, int32_t w) {
    const int32_t last = 2 * w - 1;
    for (int32_t x = first; x <= last; ++x) {
        if (x == 0 || x == last) {
            const int32_t c = x / 2;
            dst[x] = uint8_t((3 * near[c] + far[c] + 2) >> 2);
            continue;
        }
        const int32_t c = x / 2;  // the nearer source column
        const int32_t side = x & 1 ? c + 1 : c - 1;
        dst[x] = uint8_t((9 * near[c] + 3 * near[side] + 3 * far[c] + far[side] + 8) >> 4);
    }
}

// Pixels x … w − 1 of an integral row, the row's sums so far being `run` and `run_sq`.
inline void krv_fb_integral_row(uint32_t* row, uint64_t* row_sq, int32_t stride, const uint8_t* s, int32_t x,
                                int32_t w, uint32_t run, uint64_t run_sq) {
    for (; x < w; ++x) {
        run += s[x];
        run_sq += uint32_t(s[x]) * s[x];
        row[x] = row[x - stride] + run;
        row_sq[x] = row_sq[x - stride] + run_sq;
    }
}

// Mean and variance of a (2r + 1)² window from the corners of the integral images: `sum` and
// `sum_sq` point at the entry of the window's centre.
class krv_fb_window {
public:
    krv_fb_window(int32_t stride, int32_t r)
        : n_(float((2 * r + 1) * (2 * r + 1))),
          inv_n_(1.0f / n_),
          inv_n2_(1.0f / (n_ * n_)),
          far_(int64_t(r) * stride + r),
          near_(int64_t(r + 1) * stride + r + 1),
          right_up_(-int64_t(r + 1) * stride + r),
          left_down_(int64_t(r) * stride - r - 1) {}

    void sums(const uint32_t* sum, const uint64_t* sum_sq, int32_t* s, int32_t* q) const {
        *s = int32_t(sum[far_] - sum[right_up_] - sum[left_down_] + sum[-near_]);
        *q = int32_t(uint32_t(sum_sq[far_] - sum_sq[right_up_] - sum_sq[left_down_] + sum_sq[-near_]));
    }
    void stats(const uint32_t* sum, const uint64_t* sum_sq, float* mean, float* var) const {
        int32_t s, q;
        sums(sum, sum_sq, &s, &q);
        *mean = float(s) * inv_n_;
        *var = (float(q) * n_ - float(s) * float(s)) * inv_n2_;
    }
    float n() const { return n_; }
    float inv_n() const { return inv_n_; }
    float inv_n2() const { return inv_n2_; }
    int64_t far() const { return far_; }
    int64_t near() const { return near_; }
    int64_t right_up() const { return right_up_; }
    int64_t left_down() const { return left_down_; }

private:
    float n_, inv_n_, inv_n2_;
    int64_t far_;        // (x + r, y + r)
    int64_t near_;       // minus: (x − r − 1, y − r − 1)
    int64_t right_up_;   // (x + r, y − r − 1)
    int64_t left_down_;  // (x − r − 1, y + r)
};

}  // namespace ns_vpp
