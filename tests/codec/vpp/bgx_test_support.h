// What the background-extraction kernel tests share: buffers with margins, the forms this
// processor runs, and models written from the kernels' definitions (the root table, the
// keyer's azimuth and elevation, the refinement's single-precision projection).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_bgx_kernels.h"

namespace ns_vpp::bgx_test {

// A w × h block with `margin` samples on every side, rows `stride` apart, in a buffer that
// ends with the last margin row, so that an address checker sees any read past it. Bytes
// start as a pattern; `at(x, y)` addresses the block (negative coordinates reach the margin).
template <class T = uint8_t>
struct plane {
    int32_t width, height, margin, stride;
    std::vector<T> data;

    plane(int32_t w, int32_t h, int32_t m, int32_t extra = 0)
        : width(w),
          height(h),
          margin(m),
          stride(w + 2 * m + extra),
          data(size_t(stride) * (h + 2 * m) - extra) {
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = T(0x5a ^ (i * 7));
    }
    T* origin() { return data.data() + size_t(margin) * stride + margin; }
    const T* origin() const { return data.data() + size_t(margin) * stride + margin; }
    T& at(int x, int y) { return origin()[ptrdiff_t(y) * stride + x]; }
    // Every sample of block and margin from `gen()`.
    template <class Gen>
    void fill(Gen&& gen) {
        for (int y = -margin; y < height + margin; ++y)
            for (int x = -margin; x < width + margin; ++x)
                at(x, y) = T(gen());
    }
};

// Ways of drawing the samples of one round: random, all 0, all 255, or only 0 and 255.
enum class draw { random, zeros, full, extremes };

inline draw DrawMode(std::mt19937& rng) {
    const int k = std::uniform_int_distribution<int>(0, 7)(rng);
    return k < 5 ? draw::random : k == 5 ? draw::zeros : k == 6 ? draw::full : draw::extremes;
}
inline int Sample(draw mode, std::mt19937& rng) {
    switch (mode) {
        case draw::zeros:
            return 0;
        case draw::full:
            return 255;
        case draw::extremes:
            return rng() & 1 ? 255 : 0;
        default:
            return int(rng() & 0xff);
    }
}

// The kernel tables of the levels this processor runs: the portable one first.
struct form {
    std::string name;
    uint32_t word;
    krvBgxKernelTable table;
};
inline std::vector<form> Forms() {
    using namespace ns_util::krv_cpu;
    std::vector<form> forms = {{"portable", 0, krv_bgx_kernels_for(0)}};
    if (ns_util::g_krvCpuFlags & sse2) forms.push_back({"sse2", sse2, krv_bgx_kernels_for(sse2)});
    if ((ns_util::g_krvCpuFlags & (sse2 | avx2)) == (sse2 | avx2))
        forms.push_back({"avx2", sse2 | avx2, krv_bgx_kernels_for(sse2 | avx2)});
    return forms;
}

// The 8-bit root table: for each i the integer whose square lies nearest to i, at most 255.
inline std::vector<uint8_t> RootTable() {
    std::vector<uint8_t> t(65536);
    for (int64_t i = 0; i < 65536; ++i) {
        int64_t k = 0;
        while ((k + 1) * (k + 1) <= i)
            ++k;  // floor of the root, counted up
        if (i - k * k > (k + 1) * (k + 1) - i) ++k;
        t[size_t(i)] = uint8_t(std::min<int64_t>(k, 255));
    }
    return t;
}

// ---- the range keyer's geometry, from its definition

struct keyer_geometry {
    int32_t distance, azimuth, elevation;
};

inline int32_t ModelAzimuth(const int32_t d[3]) {
    // The largest channel, the lowest index on a tie; the other two by value.
    int imax = 0;
    for (int i = 1; i < 3; ++i)
        if (d[i] > d[imax]) imax = i;
    const int next = (imax + 1) % 3, prev = (imax + 2) % 3;
    const bool next_is_mid = d[next] >= d[prev];
    const int imid = next_is_mid ? next : prev, imin = next_is_mid ? prev : next;
    int32_t range = d[imax] - d[imin];
    if (range == 0) range = 1;
    const int64_t num = range / 2 + (next_is_mid ? 1 : -1) * 60 * (d[imid] - d[imin]);
    return 120 * imax + 60 + int32_t(num / range);  // C++ division truncates toward zero
}

// The elevation through the arc-cosine table (checked on its own against acos), its index
// from the rounded norms.
inline int32_t TableElevation(const int32_t d[3]) {
    const int64_t energy = int64_t(d[0]) * d[0] + int64_t(d[1]) * d[1] + int64_t(d[2]) * d[2];
    const int32_t s = d[0] + d[1] + d[2], mag = std::abs(s);
    const int32_t v = energy == 0 ? 1 : int32_t(std::floor(std::sqrt(3.0 * double(energy)) + 0.5));
    const int32_t index = v < mag ? 4096 : int32_t((int64_t(mag) * 4096 + v / 2) / v);
    const int32_t e = krv_bg_acos_table()[index];
    return s < 0 ? 180 - e : e;
}

// The SIMD forms' elevation: 90·(x² + 0.909·(√x − x²)) with x = 1 − |S| / (√3·|d|), here in
// double precision.
inline int32_t ApproximateElevation(const int32_t d[3]) {
    const double norm = std::sqrt(double(d[0]) * d[0] + double(d[1]) * d[1] + double(d[2]) * d[2]);
    const int32_t s = d[0] + d[1] + d[2];
    const double c = norm == 0 ? 1.0 : std::min(std::abs(s) / (1.7320508 * norm), 1.0);
    const double x = 1.0 - c;
    const int32_t e = int32_t(90.0 * (x * x + 0.909 * (std::sqrt(x) - x * x)) + 0.5);
    return s < 0 ? 180 - e : e;
}

inline int32_t RampAlpha(int32_t dist, uint32_t entry) {
    const int32_t lo = int32_t(entry & 0xffff), hi = int32_t(entry >> 16);
    if (dist <= lo) return 0;
    if (dist >= hi) return 255;
    return ((dist - lo) * 255 + (hi - lo) / 2) / (hi - lo);
}

// ---- the refinement's projection in single precision, as its SIMD forms compute it

// The key record the extraction passes for a key colour: the key less its mean, and the
// rounded length plus one.
inline void KeyRecord(int32_t r, int32_t g, int32_t b, int32_t* record) {
    const int32_t mean = ((r + g + b) * 341 + 512) >> 10;
    record[0] = r - mean, record[1] = g - mean, record[2] = b - mean;
    record[3] = int32_t(std::lround(std::sqrt(
                    double(record[0] * record[0] + record[1] * record[1] + record[2] * record[2])))) +
                1;
}

struct spill_pixel {
    int32_t dot;    // the projection's numerator
    int32_t alpha;  // with the projection in single precision
};

inline spill_pixel FloatSpill(int32_t r, int32_t g, int32_t b, int32_t prior, const int32_t* key) {
    const int32_t rest = 255 - prior;
    const int32_t mean = ((r + g + b) * 341 + 512) >> 10;
    const int32_t c[3] = {r - mean, g - mean, b - mean};
    const int32_t dot = key[0] * c[0] + key[1] * c[1] + key[2] * c[2];
    const float proj = float(std::max(dot, 0)) / float(key[3]);
    const float c2 = float(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    const float off = c2 - proj * proj;
    if (proj > float((rest * key[3]) >> 8)) return {dot, 255};
    if (off / c2 < 0.1f) return {dot, 0};  // false for c2 = 0 (not a number)
    int32_t e2 = 0;
    for (int i = 0; i < 3; ++i) {
        const int32_t e = c[i] - ((rest * key[i]) >> 8);
        e2 += e * e;
    }
    const float q = 255.0f * std::sqrt(std::max(off, 0.0f) / (float(e2) + 1.0f));
    return {dot, q >= 255.0f ? 255 : int32_t(q)};
}

}  // namespace ns_vpp::bgx_test
