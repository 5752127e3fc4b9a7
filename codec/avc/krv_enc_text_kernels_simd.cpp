// Vector members of the text quantiser's line analysis. Column extremes come from one max and
// one min per row, all columns at once. Row extremes: SSE2 folds the rows in a transpose made
// of unpacks, taking the max (and min) of the two halves at every stage so each stage halves
// the registers; SSE4.1 finds each row's extremes with the horizontal-minimum instruction
// (the maximum as the minimum of the complement).
#include <immintrin.h>

#include <cstdint>

#include "codec/avc/krv_enc_text_kernels.h"
#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"

namespace ns_avc {

namespace {

using ns_util::sse2_io::load16;
using ns_util::sse2_io::load16a;
using ns_util::sse2_io::load8;
using ns_util::sse2_io::row;
using ns_util::sse2_io::store16a;
using ns_util::sse2_io::sum64x2;

struct extremes {
    __m128i hi, lo;
};

// Column extremes over the N rows.
template <int N>
extremes column_extremes(const __m128i* r) {
    extremes e{r[0], r[0]};
    for (int y = 1; y < N; ++y) {
        e.hi = _mm_max_epu8(e.hi, r[y]);
        e.lo = _mm_min_epu8(e.lo, r[y]);
    }
    return e;
}

// One fold stage of `count` register pairs: interleave at the lane width W and keep the
// extreme of the two halves, so byte k of the result covers the bytes that the unpacks put in
// position k of either half.
template <int W>
__m128i fold_lo(__m128i a, __m128i b) {
    if constexpr (W == 8) return _mm_unpacklo_epi8(a, b);
    if constexpr (W == 16) return _mm_unpacklo_epi16(a, b);
    if constexpr (W == 32) return _mm_unpacklo_epi32(a, b);
    if constexpr (W == 64) return _mm_unpacklo_epi64(a, b);
}
template <int W>
__m128i fold_hi(__m128i a, __m128i b) {
    if constexpr (W == 8) return _mm_unpackhi_epi8(a, b);
    if constexpr (W == 16) return _mm_unpackhi_epi16(a, b);
    if constexpr (W == 32) return _mm_unpackhi_epi32(a, b);
    if constexpr (W == 64) return _mm_unpackhi_epi64(a, b);
}
template <int W>
void fold(int count, const __m128i* hi_in, const __m128i* lo_in, __m128i* hi_out, __m128i* lo_out) {
    for (int i = 0; i < count; ++i) {
        hi_out[i] = _mm_max_epu8(fold_lo<W>(hi_in[2 * i], hi_in[2 * i + 1]),
                                 fold_hi<W>(hi_in[2 * i], hi_in[2 * i + 1]));
        lo_out[i] = _mm_min_epu8(fold_lo<W>(lo_in[2 * i], lo_in[2 * i + 1]),
                                 fold_hi<W>(lo_in[2 * i], lo_in[2 * i + 1]));
    }
}

// Row extremes of 16 rows of 16 bytes, byte r for row r.
extremes row_extremes16_sse2(const __m128i* r) {
    __m128i hi1[8], lo1[8], hi2[4], lo2[4], hi3[2], lo3[2];
    for (int i = 0; i < 8; ++i) {
        const __m128i a = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]),
                      b = _mm_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
        hi1[i] = _mm_max_epu8(a, b);
        lo1[i] = _mm_min_epu8(a, b);
    }
    fold<16>(4, hi1, lo1, hi2, lo2);
    fold<32>(2, hi2, lo2, hi3, lo3);
    extremes e;
    fold<64>(1, hi3, lo3, &e.hi, &e.lo);
    return e;
}

// Row extremes of 8 rows of 8 bytes (the low halves), bytes 0-7 for rows 0-7.
extremes row_extremes8_sse2(const __m128i* r) {
    __m128i w[4], hi2[2], lo2[2], hi3, lo3;
    for (int i = 0; i < 4; ++i)
        w[i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);  // both rows whole: nothing to fold yet
    fold<16>(2, w, w, hi2, lo2);
    fold<32>(1, hi2, lo2, &hi3, &lo3);
    return {_mm_max_epu8(hi3, _mm_srli_si128(hi3, 8)), _mm_min_epu8(lo3, _mm_srli_si128(lo3, 8))};
}

int flat_count(__m128i ranges, int lanes) {
    const uint32_t zero =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(ranges, _mm_setzero_si128())));
    return __builtin_popcount(zero & ((1u << lanes) - 1));
}

// The mask, the stored flat counts and the aligned range array from the row and column ranges.
template <int N>
uint32_t finish(__m128i rows, __m128i columns, uint32_t threshold, uint16_t* flat, uint8_t* ranges) {
    const __m128i zero = _mm_setzero_si128(), limit = _mm_set1_epi8(static_cast<char>(threshold & 0xff));
    const auto within = [&](__m128i v) {
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(v, limit), zero)));
    };
    constexpr uint32_t lanes = (1u << N) - 1;
    flat[0] = static_cast<uint16_t>(flat_count(rows, N));
    flat[1] = static_cast<uint16_t>(flat_count(columns, N));
    if constexpr (N == 16) {
        store16a(ranges, rows);
        store16a(ranges + 16, columns);
    } else {
        store16a(ranges, _mm_unpacklo_epi64(rows, columns));
    }
    return (within(rows) & lanes) | (within(columns) & lanes) << 16;
}

template <int N>
void load_rows(__m128i* r, const uint8_t* block, int32_t stride) {
    for (int y = 0; y < N; ++y)
        r[y] = N == 16 ? load16(row(block, stride, y)) : load8(row(block, stride, y));
}

template <int N>
uint32_t clamped_range_sums(const uint8_t* ranges, uint32_t threshold) {
    const __m128i cap = _mm_set1_epi8(static_cast<char>((threshold + 1) & 0xff)), zero = _mm_setzero_si128();
    if constexpr (N == 8) {
        const __m128i sums = _mm_sad_epu8(_mm_min_epu8(load16a(ranges), cap), zero);
        return static_cast<uint32_t>(_mm_cvtsi128_si32(sums)) |
               static_cast<uint32_t>(_mm_extract_epi16(sums, 4)) << 16;
    } else {
        const int32_t rows = sum64x2(_mm_sad_epu8(_mm_min_epu8(load16a(ranges), cap), zero));
        const int32_t columns = sum64x2(_mm_sad_epu8(_mm_min_epu8(load16a(ranges + 16), cap), zero));
        return static_cast<uint32_t>(rows) | static_cast<uint32_t>(columns) << 16;
    }
}

}  // namespace

uint32_t krv_text_line_ranges8x8_sse2(const uint8_t* block, int32_t stride, uint32_t threshold,
                                      uint16_t* flat, uint8_t* ranges) {
    __m128i r[8];
    load_rows<8>(r, block, stride);
    const extremes c = column_extremes<8>(r), w = row_extremes8_sse2(r);
    return finish<8>(_mm_sub_epi8(w.hi, w.lo), _mm_sub_epi8(c.hi, c.lo), threshold, flat, ranges);
}

uint32_t krv_text_line_ranges16x16_sse2(const uint8_t* block, int32_t stride, uint32_t threshold,
                                        uint16_t* flat, uint8_t* ranges) {
    __m128i r[16];
    load_rows<16>(r, block, stride);
    const extremes c = column_extremes<16>(r), w = row_extremes16_sse2(r);
    return finish<16>(_mm_sub_epi8(w.hi, w.lo), _mm_sub_epi8(c.hi, c.lo), threshold, flat, ranges);
}

uint32_t krv_text_clamped_range_sums8_sse2(const uint8_t* ranges, uint32_t threshold) {
    return clamped_range_sums<8>(ranges, threshold);
}

uint32_t krv_text_clamped_range_sums16_sse2(const uint8_t* ranges, uint32_t threshold) {
    return clamped_range_sums<16>(ranges, threshold);
}

uint32_t krv_text_lowest_set_bit16_bsf(uint32_t mask) {
    return static_cast<uint32_t>(__builtin_ctz(mask));
}

KRV_TARGET_BEGIN("sse4.1")
namespace {

// The range of a row whose eight candidates for the minimum and for the maximum are the low
// bytes of `lo` and `hi`.
inline int row_range_sse41(__m128i lo, __m128i hi) {
    const __m128i lows = _mm_cvtepu8_epi16(lo);
    const __m128i complements = _mm_cvtepu8_epi16(_mm_xor_si128(hi, _mm_set1_epi8(-1)));
    const int minimum = _mm_extract_epi16(_mm_minpos_epu16(lows), 0);
    const int maximum = 255 - _mm_extract_epi16(_mm_minpos_epu16(complements), 0);
    return maximum - minimum;
}

template <int N>
__m128i row_ranges_sse41(const __m128i* r) {
    alignas(16) uint8_t ranges[16] = {};
    for (int y = 0; y < N; ++y) {
        if constexpr (N == 16) {
            const __m128i upper = _mm_srli_si128(r[y], 8);
            ranges[y] =
                static_cast<uint8_t>(row_range_sse41(_mm_min_epu8(r[y], upper), _mm_max_epu8(r[y], upper)));
        } else {
            ranges[y] = static_cast<uint8_t>(row_range_sse41(r[y], r[y]));
        }
    }
    return load16a(ranges);
}

template <int N>
uint32_t line_ranges_sse41(const uint8_t* block, int32_t stride, uint32_t threshold, uint16_t* flat,
                           uint8_t* ranges) {
    __m128i r[N];
    load_rows<N>(r, block, stride);
    const extremes c = column_extremes<N>(r);
    return finish<N>(row_ranges_sse41<N>(r), _mm_sub_epi8(c.hi, c.lo), threshold, flat, ranges);
}

}  // namespace

uint32_t krv_text_line_ranges8x8_sse41(const uint8_t* block, int32_t stride, uint32_t threshold,
                                       uint16_t* flat, uint8_t* ranges) {
    return line_ranges_sse41<8>(block, stride, threshold, flat, ranges);
}

uint32_t krv_text_line_ranges16x16_sse41(const uint8_t* block, int32_t stride, uint32_t threshold,
                                         uint16_t* flat, uint8_t* ranges) {
    return line_ranges_sse41<16>(block, stride, threshold, flat, ranges);
}
KRV_TARGET_END

KRV_TARGET_BEGIN("popcnt")
uint32_t krv_text_popcount16_popcnt(uint32_t mask) {
    return static_cast<uint32_t>(_mm_popcnt_u32(mask));
}
KRV_TARGET_END

}  // namespace ns_avc
