// Plain members of the face tracker's kernels (krv_track_kernels_simd.cpp holds the SSE2 ones).
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_track_kernels.h"

namespace ns_vpp {

namespace {

struct cpx {
    float re, im;
};

// One complex value a lane.
struct lanes_plain {
    using reg = cpx;
    static reg add(reg a, reg b) { return {a.re + b.re, a.im + b.im}; }
    static reg sub(reg a, reg b) { return {a.re - b.re, a.im - b.im}; }
    static reg scale(reg a, float k) { return {a.re * k, a.im * k}; }
    static reg times_i(reg a) { return {-a.im, a.re}; }
    static reg times_minus_i(reg a) { return {a.im, -a.re}; }
};

namespace plain {
using V = lanes_plain;
#include "codec/vpp/krv_track_dft20.inc"
}  // namespace plain

// The tracker reads the columns 0..10 only: the other horizontal frequencies of a real plane
// follow from symmetry, and column 11 holds nothing.
constexpr int kUsedColumns = 11;

template <bool kInverse>
void Columns(const float* src, float* dst) {
    for (int c = 0; c < kUsedColumns; ++c) {
        cpx x[kTrkCells], X[kTrkCells];
        for (int n = 0; n < kTrkCells; ++n) {
            const float* v = src + 2 * (n * kTrkSpectrumCols + c);
            x[n] = {v[0], v[1]};
        }
        plain::Dft20<kInverse>(x, X);
        for (int k = 0; k < kTrkCells; ++k) {
            float* v = dst + 2 * (k * kTrkSpectrumCols + c);
            v[0] = X[k].re;
            v[1] = X[k].im;
        }
    }
}

// Adds one pixel's magnitude to its two orientation bins at the four cells around it.
void AddPixel(float* features, const float* table, const float* w, int cell, int dx, int dy) {
    const float m = float(std::abs(dx) + std::abs(dy));
    if (m == 0.0f) return;  // no gradient, no contribution
    const int t = int(10000.0f / m * float(dx));
    float angle;
    if (dy < 0) angle = table[-t] + 3.1415927f;
    else angle = table[t];
    const float h = angle * 18.0f / 6.2831855f;
    const int bin = int(h);
    const int next = bin == kTrkChannels - 1 ? 0 : bin + 1;
    const float m_next = (h - float(bin)) * m;
    const float m_own = m - m_next;
    float* own = features + bin * kTrkPlane + cell;
    float* nb = features + next * kTrkPlane + cell;
    constexpr int kOffset[4] = {0, 1, kTrkCells, kTrkCells + 1};
    for (int q = 0; q < 4; ++q) {
        own[kOffset[q]] += m_own * w[4 * q];
        nb[kOffset[q]] += m_next * w[4 * q];
    }
}

}  // namespace

void krv_track_cell_features(const uint8_t* patch, float* features, const float* table, const float* weights,
                             const float* window) {
    // Orientation histograms of the 76 × 76 inner pixels, each spread over four cells.
    for (int r = 2; r < kTrkPatch - 2; ++r) {
        const uint8_t* row = patch + r * kTrkPatch;
        const int i = r - 2;
        for (int c = 2; c < kTrkPatch - 2; ++c) {
            const int j = c - 2;
            const int dx = row[c + 1] - row[c - 1], dy = row[c + kTrkPatch] - row[c - kTrkPatch];
            const int cell = (i / 4) * kTrkCells + j / 4;
            AddPixel(features, table, weights + 16 * (i % 4) + j % 4, cell, dx, dy);
        }
    }
    // Cell energies: the squared sums of opposite directions.
    float* e = features + kTrkChannels * kTrkPlane;
    for (int k = 0; k < kTrkPlane; ++k) {
        float sum = 0.0f;
        for (int o = 0; o < kTrkChannels / 2; ++o) {
            const float s = features[o * kTrkPlane + k] + features[(o + 9) * kTrkPlane + k];
            sum += s * s;
        }
        e[k] = sum;
    }
    // Block norms over E, in increasing order: each reads only cells at or after its own.
    for (int k = 0; k <= 378; ++k) {
        const float sum = e[k + 1] + e[k] + e[k + 20] + e[k + 21] + 9.765625e-8f;
        e[k] = 1.0f / float(std::sqrt(double(sum)));
    }
    // Each cell normalised by its four blocks, each term clipped at 0.2, and windowed.
    for (int o = 0; o < kTrkChannels; ++o) {
        float* f = features + o * kTrkPlane;
        std::fill(f, f + 21, 0.0f);
        for (int k = 21; k <= 378; ++k) {
            const float h = f[k];
            f[k] = (std::min(0.2f, e[k - 20] * h) + std::min(0.2f, e[k - 21] * h) + std::min(0.2f, e[k - 1] * h) +
                    std::min(0.2f, e[k] * h)) *
                   window[k];
        }
        std::fill(f + 379, f + kTrkPlane, 0.0f);
    }
}

void krv_track_dft20_rows(const float* plane, float* spectrum) {
    constexpr int kRowFloats = 2 * kTrkSpectrumCols;
    std::fill(spectrum, spectrum + kRowFloats, 0.0f);
    std::fill(spectrum + (kTrkCells - 1) * kRowFloats, spectrum + kTrkCells * kRowFloats, 0.0f);
    // Rows a and b as z = a + i·b: A[k] = (Z[k] + conj Z[−k]) / 2, B[k] = (Z[k] − conj Z[−k]) / 2i.
    for (int r = 1; r < kTrkCells - 1; r += 2) {
        const float* a = plane + r * kTrkCells;
        const float* b = a + kTrkCells;
        cpx z[kTrkCells], Z[kTrkCells];
        for (int n = 0; n < kTrkCells; ++n) z[n] = {a[n], b[n]};
        plain::Dft20<false>(z, Z);
        float* out_a = spectrum + r * kRowFloats;
        float* out_b = out_a + kRowFloats;
        for (int k = 0; k < kUsedColumns; ++k) {
            const cpx p = Z[k], m = Z[(kTrkCells - k) % kTrkCells];
            out_a[2 * k] = 0.5f * (p.re + m.re);
            out_a[2 * k + 1] = 0.5f * (p.im - m.im);
            out_b[2 * k] = 0.5f * (p.im + m.im);
            out_b[2 * k + 1] = 0.5f * (m.re - p.re);
        }
        out_a[kRowFloats - 2] = out_a[kRowFloats - 1] = 0.0f;
        out_b[kRowFloats - 2] = out_b[kRowFloats - 1] = 0.0f;
    }
}

void krv_track_idft20_rows(const float* spectrum, float* plane) {
    constexpr int kRowFloats = 2 * kTrkSpectrumCols;
    constexpr int kNyquist = kTrkCells / 2;
    // Two rows a, b a pass: Z = A + i·B over the whole Hermitian extension, a = Re z, b = Im z.
    for (int r = 0; r < kTrkCells; r += 2) {
        const float* sa = spectrum + r * kRowFloats;
        const float* sb = sa + kRowFloats;
        const auto full = [](const float* s, int k) -> cpx {
            if (k == 0 || k == kNyquist) return {s[2 * k], 0.0f};
            if (k < kNyquist) return {s[2 * k], s[2 * k + 1]};
            return {s[2 * (kTrkCells - k)], -s[2 * (kTrkCells - k) + 1]};
        };
        cpx Z[kTrkCells], z[kTrkCells];
        for (int k = 0; k < kTrkCells; ++k) {
            const cpx A = full(sa, k), B = full(sb, k);
            Z[k] = {A.re - B.im, A.im + B.re};
        }
        plain::Dft20<true>(Z, z);
        float* a = plane + r * kTrkCells;
        float* b = a + kTrkCells;
        for (int n = 0; n < kTrkCells; ++n) {
            a[n] = z[n].re;
            b[n] = z[n].im;
        }
    }
}

void krv_track_dft20_cols(const float* src, float* dst) { Columns<false>(src, dst); }

void krv_track_idft20_cols(const float* src, float* dst) { Columns<true>(src, dst); }

void krv_track_spectrum_mac(const float* a, const float* b, float* acc) {
    for (int k = 0; k < kTrkSpectrumFloats; k += 2) {
        acc[k] += a[k] * b[k] + a[k + 1] * b[k + 1];
        acc[k + 1] += a[k + 1] * b[k] - a[k] * b[k + 1];
    }
}

krv_trk_kernels krv_trk_select_kernels(uint32_t cpu_flags) {
    if (cpu_flags & ns_util::krv_cpu::sse2)
        return {&krv_trk_features_sse2, &krv_trk_dft20_fwd_sse2, &krv_trk_dft20_inv_sse2, &krv_trk_cross_acc_sse2};
    return {&krv_track_cell_features, &krv_track_dft20_cols, &krv_track_idft20_cols, &krv_track_spectrum_mac};
}

}  // namespace ns_vpp
