// SSE2 members of the face tracker's kernels (krv_track_kernels.cpp holds the plain ones).
#include <emmintrin.h>

#include "codec/util/krv_sse2_io.h"
#include "codec/vpp/krv_track_kernels.h"

namespace ns_vpp {

namespace {

// Two complex values a lane: (re0, im0, re1, im1).
struct lanes_sse2 {
    using reg = __m128;
    static reg add(reg a, reg b) { return _mm_add_ps(a, b); }
    static reg sub(reg a, reg b) { return _mm_sub_ps(a, b); }
    static reg scale(reg a, float k) { return _mm_mul_ps(a, _mm_set1_ps(k)); }
    // (re, im) → (−im, re) and (im, −re): swap the halves of each value, then flip one sign.
    static reg times_i(reg a) { return _mm_xor_ps(swap(a), _mm_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f)); }
    static reg times_minus_i(reg a) { return _mm_xor_ps(swap(a), _mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f)); }
    static reg swap(reg a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1)); }
};

namespace sse2 {
using V = lanes_sse2;
#include "codec/vpp/krv_track_dft20.inc"
}  // namespace sse2

// All 12 columns, two a step; every row of a column pair is read before any is written, so
// the transform may run in place.
template <bool kInverse>
void Columns(const float* src, float* dst) {
    for (int c = 0; c < kTrkSpectrumCols; c += 2) {
        __m128 x[kTrkCells], X[kTrkCells];
        for (int n = 0; n < kTrkCells; ++n) x[n] = _mm_loadu_ps(src + 2 * (n * kTrkSpectrumCols + c));
        sse2::Dft20<kInverse>(x, X);
        for (int k = 0; k < kTrkCells; ++k) _mm_storeu_ps(dst + 2 * (k * kTrkSpectrumCols + c), X[k]);
    }
}

// Four bytes widened to 32-bit lanes.
inline __m128i Load4(const uint8_t* p) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(ns_util::sse2_io::load4(p), zero), zero);
}

// The orientation histograms, four pixels of a row a step. The four pixels share their cell
// and their row phase, so their weights for each of the four cells load as one vector.
void Histograms(const uint8_t* patch, float* features, const float* table, const float* weights) {
    const __m128 k10000 = _mm_set1_ps(10000.0f), kMinus10000 = _mm_set1_ps(-10000.0f);
    const __m128 kPi = _mm_set1_ps(3.1415927f), kBins = _mm_set1_ps(2.864789f);
    const __m128 kAbs = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 zero = _mm_setzero_ps();
    constexpr int kOffset[4] = {0, 1, kTrkCells, kTrkCells + 1};
    for (int r = 2; r < kTrkPatch - 2; ++r) {
        const uint8_t* row = patch + r * kTrkPatch;
        const int i = r - 2;
        __m128 w[4];
        for (int q = 0; q < 4; ++q) w[q] = _mm_loadu_ps(weights + 16 * (i % 4) + 4 * q);
        for (int c = 2; c < kTrkPatch - 2; c += 4) {
            const __m128 dx = _mm_cvtepi32_ps(_mm_sub_epi32(Load4(row + c + 1), Load4(row + c - 1)));
            const __m128 dy =
                _mm_cvtepi32_ps(_mm_sub_epi32(Load4(row + c + kTrkPatch), Load4(row + c - kTrkPatch)));
            const __m128 m = _mm_add_ps(_mm_and_ps(dx, kAbs), _mm_and_ps(dy, kAbs));
            // The approximate reciprocal can carry |t| a few units past 10000, and 1/0 gives a
            // NaN product: both would index outside the table.
            __m128 t = _mm_and_ps(_mm_mul_ps(_mm_mul_ps(k10000, _mm_rcp_ps(m)), dx), _mm_cmpneq_ps(m, zero));
            t = _mm_min_ps(_mm_max_ps(t, kMinus10000), k10000);
            const __m128 down = _mm_cmplt_ps(dy, zero);
            const __m128i neg = _mm_castps_si128(down);
            alignas(16) int32_t idx[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(idx),
                            _mm_sub_epi32(_mm_xor_si128(_mm_cvttps_epi32(t), neg), neg));
            const __m128 angle =
                _mm_add_ps(_mm_setr_ps(table[idx[0]], table[idx[1]], table[idx[2]], table[idx[3]]),
                           _mm_and_ps(down, kPi));
            const __m128 h = _mm_mul_ps(angle, kBins);
            const __m128i bin = _mm_cvttps_epi32(h);
            const __m128 m_next = _mm_mul_ps(_mm_sub_ps(h, _mm_cvtepi32_ps(bin)), m);
            const __m128 m_own = _mm_sub_ps(m, m_next);
            alignas(16) int32_t bins[4];
            alignas(16) float own[4][4], next[4][4];  // [cell][pixel]
            _mm_store_si128(reinterpret_cast<__m128i*>(bins), bin);
            for (int q = 0; q < 4; ++q) {
                _mm_store_ps(own[q], _mm_mul_ps(m_own, w[q]));
                _mm_store_ps(next[q], _mm_mul_ps(m_next, w[q]));
            }
            const int cell = (i / 4) * kTrkCells + (c - 2) / 4;
            for (int p = 0; p < 4; ++p) {
                float* a = features + bins[p] * kTrkPlane + cell;
                float* b = features + (bins[p] == kTrkChannels - 1 ? 0 : bins[p] + 1) * kTrkPlane + cell;
                for (int q = 0; q < 4; ++q) {
                    a[kOffset[q]] += own[q][p];
                    b[kOffset[q]] += next[q][p];
                }
            }
        }
    }
}

// Cell energies, then block norms over them in increasing order (each vector reads only cells
// at or after its own before it writes).
void Norms(const float* features, float* e) {
    for (int k = 0; k < kTrkPlane; k += 4) {
        __m128 sum = _mm_setzero_ps();
        for (int o = 0; o < kTrkChannels / 2; ++o) {
            const __m128 s = _mm_add_ps(_mm_loadu_ps(features + o * kTrkPlane + k),
                                        _mm_loadu_ps(features + (o + 9) * kTrkPlane + k));
            sum = _mm_add_ps(sum, _mm_mul_ps(s, s));
        }
        _mm_storeu_ps(e + k, sum);
    }
    const __m128 eps = _mm_set1_ps(9.765625e-8f);
    for (int k = 0; k < 380; k += 4) {
        // The block of cell 379 would reach one cell past the grid; that cell counts as 0.
        const __m128 below_next = k + 21 + 4 <= kTrkPlane
                                      ? _mm_loadu_ps(e + k + 21)
                                      : _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(_mm_loadu_ps(e + k + 20)), 4));
        const __m128 sum = _mm_add_ps(
            _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_loadu_ps(e + k + 1), _mm_loadu_ps(e + k)), _mm_loadu_ps(e + k + 20)),
                       below_next),
            eps);
        _mm_storeu_ps(e + k, _mm_rsqrt_ps(sum));
    }
}

}  // namespace

void krv_trk_features_sse2(const uint8_t* patch, float* features, const float* table, const float* weights,
                           const float* window) {
    Histograms(patch, features, table, weights);
    float* n = features + kTrkChannels * kTrkPlane;
    Norms(features, n);
    const __m128 clip = _mm_set1_ps(0.2f), zero = _mm_setzero_ps();
    for (int o = 0; o < kTrkChannels; ++o) {
        float* f = features + o * kTrkPlane;
        for (int k = 0; k < 20; k += 4) _mm_storeu_ps(f + k, zero);
        for (int k = 20; k < 380; k += 4) {
            const __m128 h = _mm_loadu_ps(f + k);
            // Cell 20's block above-left would sit before the grid; it counts as 0.
            const __m128 up_left = k == 20 ? _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(_mm_loadu_ps(n)), 4))
                                           : _mm_loadu_ps(n + k - 21);
            const __m128 pair1 = _mm_add_ps(_mm_min_ps(clip, _mm_mul_ps(_mm_loadu_ps(n + k - 20), h)),
                                            _mm_min_ps(clip, _mm_mul_ps(up_left, h)));
            const __m128 pair2 = _mm_add_ps(_mm_min_ps(clip, _mm_mul_ps(_mm_loadu_ps(n + k - 1), h)),
                                            _mm_min_ps(clip, _mm_mul_ps(_mm_loadu_ps(n + k), h)));
            _mm_storeu_ps(f + k, _mm_mul_ps(_mm_add_ps(pair1, pair2), _mm_loadu_ps(window + k)));
        }
        for (int k = 380; k < kTrkPlane; k += 4) _mm_storeu_ps(f + k, zero);
    }
}

void krv_trk_dft20_fwd_sse2(const float* src, float* dst) { Columns<false>(src, dst); }

void krv_trk_dft20_inv_sse2(const float* src, float* dst) { Columns<true>(src, dst); }

void krv_trk_cross_acc_sse2(const float* a, const float* b, float* acc) {
    // Four complex values a step, split into real and imaginary vectors so that every sum is
    // formed in the plain member's order.
    for (int k = 0; k < kTrkSpectrumFloats; k += 8) {
        const __m128 a0 = _mm_loadu_ps(a + k), a1 = _mm_loadu_ps(a + k + 4);
        const __m128 b0 = _mm_loadu_ps(b + k), b1 = _mm_loadu_ps(b + k + 4);
        const __m128 c0 = _mm_loadu_ps(acc + k), c1 = _mm_loadu_ps(acc + k + 4);
        const __m128 ar = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0)), ai = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 br = _mm_shuffle_ps(b0, b1, _MM_SHUFFLE(2, 0, 2, 0)), bi = _mm_shuffle_ps(b0, b1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 cr = _mm_shuffle_ps(c0, c1, _MM_SHUFFLE(2, 0, 2, 0)), ci = _mm_shuffle_ps(c0, c1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 re = _mm_add_ps(cr, _mm_add_ps(_mm_mul_ps(ar, br), _mm_mul_ps(ai, bi)));
        const __m128 im = _mm_add_ps(ci, _mm_sub_ps(_mm_mul_ps(ai, br), _mm_mul_ps(ar, bi)));
        _mm_storeu_ps(acc + k, _mm_unpacklo_ps(re, im));
        _mm_storeu_ps(acc + k + 4, _mm_unpackhi_ps(re, im));
    }
}

}  // namespace ns_vpp
