// SSE2 forms of the deringing kernels. A block row is one register of eight 16-bit lanes;
// thresholds are compare masks, so no sample takes a branch. The direction search reads each
// row once and builds the fifteen sums of each diagonal family in two registers by adding
// every row shifted by its row index.
#include <emmintrin.h>

#include <cstddef>
#include <utility>

#include "codec/avc/krv_post_filters.h"
#include "codec/util/krv_sse2_io.h"

namespace ns_avc {
namespace {

using namespace ns_util::sse2_io;

inline __m128i widen(__m128i bytes) {
    return _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
}
inline __m128i load_row(const uint8_t* p, int stride, int y, int x) {
    return widen(load8(row(p, stride, y) + x));
}
inline __m128i abs16(__m128i v) {
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}
// t − c where |t − c| < limit, else 0.
inline __m128i kept_difference(__m128i t, __m128i c, __m128i limit) {
    const __m128i d = _mm_sub_epi16(t, c);
    return _mm_and_si128(d, _mm_cmplt_epi16(abs16(d), limit));
}
// c + ((sum + 8) >> 4), flooring, clamped to a byte, stored as 8 bytes.
inline void store_result(uint8_t* p, __m128i c, __m128i sum) {
    const __m128i v = _mm_add_epi16(c, _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(8)), 4));
    store8(p, _mm_packus_epi16(v, v));
}

// ---- Direction search

// Adds a row into the 15 line sums of a diagonal family, lanes shifted by `Shift`: the low
// register holds lines 0..7, the high one lines 8..14.
template <int Shift>
inline void add_shifted(__m128i r, __m128i& lo, __m128i& hi) {
    lo = _mm_add_epi16(lo, _mm_slli_si128(r, 2 * Shift));
    if constexpr (Shift > 0) hi = _mm_add_epi16(hi, _mm_srli_si128(r, 16 - 2 * Shift));
}

template <int... Y>
inline void add_diagonals(const __m128i (&r)[8], __m128i& lo0, __m128i& hi0, __m128i& lo2, __m128i& hi2,
                          std::integer_sequence<int, Y...>) {
    (add_shifted<Y>(r[Y], lo0, hi0), ...);      // x + y
    (add_shifted<7 - Y>(r[Y], lo2, hi2), ...);  // x − y + 7
}

// Squares of eight 16-bit sums (below 32768) as two registers of 32-bit lanes.
inline void square(__m128i v, __m128i& lo, __m128i& hi) {
    const __m128i l = _mm_mullo_epi16(v, v), h = _mm_mulhi_epi16(v, v);
    lo = _mm_unpacklo_epi16(l, h);
    hi = _mm_unpackhi_epi16(l, h);
}
// Four 32-bit lanes times four weights, low 32 bits of each product.
inline __m128i mul32(__m128i a, __m128i w) {
    const __m128i even = _mm_mul_epu32(a, w);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(w, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}
inline uint hsum32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}
// Σ L² × 840 / n over the 15 lines of a diagonal family (line k has min(k + 1, 15 − k) samples).
inline uint diagonal_cost(__m128i lo, __m128i hi) {
    const __m128i w0 = _mm_setr_epi32(840, 420, 280, 210), w1 = _mm_setr_epi32(168, 140, 120, 105);
    const __m128i w2 = _mm_setr_epi32(120, 140, 168, 210), w3 = _mm_setr_epi32(280, 420, 840, 0);
    __m128i a, b, c, d;
    square(lo, a, b);
    square(hi, c, d);
    const __m128i s = _mm_add_epi32(_mm_add_epi32(mul32(a, w0), mul32(b, w1)),
                                    _mm_add_epi32(mul32(c, w2), mul32(d, w3)));
    return hsum32(s);
}

// ---- Passes

// First pass along (DY, DX): taps at ±1, ±2, ±3 steps with weights 3, 2, 1.
template <int DY, int DX>
void first_pass(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int strength) {
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(strength));
    for (int y = 0; y < 8; ++y) {
        const __m128i c = load_row(src, src_stride, y, 0);
        __m128i sum = _mm_setzero_si128();
        for (int k = 3; k >= 1; --k) {
            // Weight 4 − k by repeated adds.
            const __m128i pair = _mm_add_epi16(kept_difference(load_row(src, src_stride, y + k * DY, k * DX), c, limit),
                                               kept_difference(load_row(src, src_stride, y - k * DY, -k * DX), c, limit));
            for (int w = 4 - k; w > 0; --w)
                sum = _mm_add_epi16(sum, pair);
        }
        store_result(row(dst, dst_stride, y), c, sum);
    }
}

// Second pass with taps at ±1 and ±2 steps of (DY, DX).
template <int DY, int DX>
void second_pass(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, const uint8_t* ref,
                 int ref_stride, int strength) {
    const __m128i s = _mm_set1_epi16(static_cast<int16_t>(strength));
    const __m128i base = _mm_set1_epi16(static_cast<int16_t>((3 * strength) >> 3));
    for (int y = 0; y < 8; ++y) {
        const __m128i c = load_row(src, src_stride, y, 0);
        const __m128i limit = _mm_min_epi16(s, _mm_add_epi16(base, abs16(_mm_sub_epi16(c, load_row(ref, ref_stride, y, 0)))));
        __m128i sum = _mm_setzero_si128();
        for (int k = 1; k <= 2; ++k) {
            sum = _mm_add_epi16(sum, kept_difference(load_row(src, src_stride, y + k * DY, k * DX), c, limit));
            sum = _mm_add_epi16(sum, kept_difference(load_row(src, src_stride, y - k * DY, -k * DX), c, limit));
        }
        store_result(row(dst, dst_stride, y), c, _mm_add_epi16(sum, _mm_add_epi16(sum, sum)));
    }
}

}  // namespace

int krv_dering_find_dir_sse2(const uint8_t* src, int src_stride, uint32_t* variance) {
    const __m128i zero = _mm_setzero_si128();
    __m128i r[8];
    __m128i columns = zero, rows = zero;
    for (int y = 0; y < 8; y += 2) {
        const __m128i pair = _mm_unpacklo_epi64(load8(row(src, src_stride, y)), load8(row(src, src_stride, y + 1)));
        r[y] = widen(pair);
        r[y + 1] = _mm_unpackhi_epi8(pair, zero);
        columns = _mm_add_epi16(columns, _mm_add_epi16(r[y], r[y + 1]));
        // The two row sums land in 16-bit lanes y / 2 and 4 + y / 2: their order does not
        // matter to the sum of their squares.
        rows = _mm_or_si128(rows, _mm_slli_epi64(_mm_sad_epu8(pair, zero), 8 * y));
    }
    __m128i lo0 = zero, hi0 = zero, lo2 = zero, hi2 = zero;
    add_diagonals(r, lo0, hi0, lo2, hi2, std::make_integer_sequence<int, 8>{});

    // Every row and column has 8 samples: weight 105.
    const uint cost[4] = {diagonal_cost(lo0, hi0), 105u * hsum32(_mm_madd_epi16(rows, rows)),
                              diagonal_cost(lo2, hi2), 105u * hsum32(_mm_madd_epi16(columns, columns))};
    return krv_dering_pick_direction(cost, variance);
}

void krv_dering_filter_d0_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                               int strength) {
    first_pass<-1, 1>(dst, dst_stride, src, src_stride, strength);
}
void krv_dering_filter_d1_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                               int strength) {
    first_pass<0, 1>(dst, dst_stride, src, src_stride, strength);
}
void krv_dering_filter_d2_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                               int strength) {
    first_pass<1, 1>(dst, dst_stride, src, src_stride, strength);
}
void krv_dering_filter_d3_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                               int strength) {
    first_pass<1, 0>(dst, dst_stride, src, src_stride, strength);
}

void krv_dering_cross_v_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                             const uint8_t* ref, int ref_stride, int strength) {
    second_pass<1, 0>(dst, dst_stride, src, src_stride, ref, ref_stride, strength);
}
void krv_dering_cross_h_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                             const uint8_t* ref, int ref_stride, int strength) {
    second_pass<0, 1>(dst, dst_stride, src, src_stride, ref, ref_stride, strength);
}

void krv_dering_filter_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                            int strength, int direction) {
    switch (direction) {
        case 0: return krv_dering_filter_d0_sse2(dst, dst_stride, src, src_stride, strength);
        case 1: return krv_dering_filter_d1_sse2(dst, dst_stride, src, src_stride, strength);
        case 2: return krv_dering_filter_d2_sse2(dst, dst_stride, src, src_stride, strength);
        case 3: return krv_dering_filter_d3_sse2(dst, dst_stride, src, src_stride, strength);
        default: return;
    }
}

void krv_dering_cross_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                           const uint8_t* ref, int ref_stride, int strength, int direction) {
    if (direction < 0) return;
    if (direction == 1) return krv_dering_cross_v_sse2(dst, dst_stride, src, src_stride, ref, ref_stride, strength);
    krv_dering_cross_h_sse2(dst, dst_stride, src, src_stride, ref, ref_stride, strength);
}

void krv_copy_block8x8_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride) {
    for (int y = 0; y < 8; ++y)
        store8(row(dst, dst_stride, y), load8(row(src, src_stride, y)));
}

}  // namespace ns_avc
