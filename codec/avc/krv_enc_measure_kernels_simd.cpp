// Vector members of the content, background, evaluation and adaptive-quantisation measures.
// Absolute differences of bytes are the OR of two saturating subtractions; sums of bytes
// come from the byte-SAD instruction; per-byte counters take one compare mask per row.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec/avc/krv_enc_measure_kernels.h"
#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"

namespace ns_avc {

namespace {

using ns_util::sse2_io::load16;
using ns_util::sse2_io::load16a;
using ns_util::sse2_io::load8;
using ns_util::sse2_io::row;
using ns_util::sse2_io::sum32x4;
using ns_util::sse2_io::sum64x2;

inline __m128i absdiff(__m128i a, __m128i b) {
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

inline uint32_t max_byte(__m128i m) {
    m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(m)) & 0xff;
}

inline int32_t byte_sum(__m128i v) {
    return sum64x2(_mm_sad_epu8(v, _mm_setzero_si128()));
}

// Running statistics of one direction's steps.
struct step_stats {
    __m128i sum = _mm_setzero_si128(), count = _mm_setzero_si128(), maximum = _mm_setzero_si128();
};

// All ones in the first `lanes` byte lanes, zeros after.
inline __m128i lane_mask(int lanes) {
    alignas(16) static const uint8_t ones[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(ones + 16 - lanes));
}

// ---- line tests: a row qualifies at once, a column after all rows

template <int Limit>
int32_t line16(const uint8_t* pix, int32_t stride) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i limit = _mm_set1_epi8(static_cast<char>(Limit));
    const __m128i first_15 = _mm_srli_si128(_mm_cmpeq_epi8(zero, zero), 1);
    __m128i column_bad = zero;
    __m128i prev = load16a(pix);
    for (int y = 0; y < 16; ++y) {
        const __m128i cur = y == 0 ? prev : load16a(row(pix, stride, y));
        const __m128i h = _mm_and_si128(absdiff(cur, _mm_srli_si128(cur, 1)), first_15);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(h, limit), zero)) == 0xffff) return 1;
        if (y > 0) column_bad = _mm_or_si128(column_bad, _mm_subs_epu8(absdiff(cur, prev), limit));
        prev = cur;
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi8(column_bad, zero)) != 0;
}

}  // namespace

int32_t krv_content_smooth_line16_sse2(const uint8_t* pix, int32_t stride, int32_t) {
    return line16<1>(pix, stride);
}

int32_t krv_content_flat_line16_sse2(const uint8_t* pix, int32_t stride, int32_t) {
    return line16<0>(pix, stride);
}

void krv_content_count_values_sse2(int32_t* counts, const uint8_t* map_a, const uint8_t* map_b, const uint8_t* map_c,
                                   const uint8_t* map_d) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sums[4] = {zero, zero, zero, zero};
    __m128i any = zero;
    const uint8_t* maps[4] = {map_a, map_b, map_c, map_d};
    for (int i = 0; i < 256; i += 16) {
        __m128i either = zero;
        for (int k = 0; k < 4; ++k) {
            const __m128i v = load16(maps[k] + i);
            sums[k] = _mm_add_epi64(sums[k], _mm_sad_epu8(v, zero));
            either = _mm_or_si128(either, v);
        }
        // One per marked position: at most 16 per byte lane over the 256 entries.
        any = _mm_sub_epi8(any, _mm_andnot_si128(_mm_cmpeq_epi8(either, zero), _mm_set1_epi8(-1)));
    }
    for (int k = 0; k < 4; ++k) counts[k] = sum64x2(sums[k]);
    counts[4] = byte_sum(any);
}

uint32_t krv_bg_block_diff8x8_sse2(uint32_t* total, uint32_t* magnitude, uint32_t* largest, uint32_t* count,
                                   int32_t* quarters, const uint8_t* a, const uint8_t* b, int32_t stride,
                                   uint32_t threshold) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i t = _mm_set1_epi8(static_cast<char>(threshold));
    __m128i sad = zero, big = zero, reach = zero;
    __m128i column_sum[2] = {zero, zero};  // 16-bit d sums per column, top and bottom half
    // Two rows to a register, row y in the low half: each byte lane counts at most four times.
    const auto rows = [&](const uint8_t* p, int y) {
        return _mm_unpacklo_epi64(load8(row(p, stride, y)), load8(row(p, stride, y + 1)));
    };
    for (int y = 0; y < 8; y += 2) {
        const __m128i av = rows(a, y), bv = rows(b, y);
        const __m128i ad = absdiff(av, bv);
        sad = _mm_add_epi64(sad, _mm_sad_epu8(av, bv));
        big = _mm_max_epu8(big, ad);
        reach = _mm_sub_epi8(reach, _mm_cmpeq_epi8(_mm_subs_epu8(t, ad), zero));
        const __m128i upper = _mm_sub_epi16(_mm_unpacklo_epi8(bv, zero), _mm_unpacklo_epi8(av, zero));
        const __m128i lower = _mm_sub_epi16(_mm_unpackhi_epi8(bv, zero), _mm_unpackhi_epi8(av, zero));
        column_sum[y >> 2] = _mm_add_epi16(column_sum[y >> 2], _mm_add_epi16(upper, lower));
    }
    const int32_t reached = byte_sum(reach);
    int32_t sum = 0;
    for (int h = 0; h < 2; ++h) {
        // Pairs of columns, then the two 4-column halves.
        const __m128i pairs = _mm_madd_epi16(column_sum[h], _mm_set1_epi16(1));
        alignas(16) int32_t p[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(p), pairs);
        quarters[2 * h] = p[0] + p[1];
        quarters[2 * h + 1] = p[2] + p[3];
        sum += quarters[2 * h] + quarters[2 * h + 1];
    }
    *total = static_cast<uint32_t>(sum64x2(sad));
    *largest = max_byte(big);
    *count = static_cast<uint32_t>(reached);
    *magnitude = static_cast<uint32_t>(std::abs(sum));
    return *magnitude;
}

int32_t krv_enc_eval_quality_sse2(const uint8_t* a, const uint8_t* b, int32_t stride, int32_t mb_width,
                                  int32_t mb_height, uint32_t* sse) {
    const __m128i zero = _mm_setzero_si128();
    uint32_t total = 0;
    int32_t preserved = 0;
    for (int my = 0; my < mb_height; ++my) {
        const uint8_t* ra = row(a, stride, 16 * my);
        const uint8_t* rb = row(b, stride, 16 * my);
        for (int mx = 0; mx < mb_width; ++mx) {
            const uint8_t* pa = ra + 16 * mx;
            const uint8_t* pb = rb + 16 * mx;
            __m128i sq = zero, sum_a = zero, sum_b = zero;
            for (int y = 0; y < 16; ++y) {
                const __m128i av = load16a(row(pa, stride, y)), bv = load16a(row(pb, stride, y));
                const __m128i ad = absdiff(av, bv);
                const __m128i lo = _mm_unpacklo_epi8(ad, zero), hi = _mm_unpackhi_epi8(ad, zero);
                sq = _mm_add_epi32(sq, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
                sum_a = _mm_add_epi64(sum_a, _mm_sad_epu8(av, zero));
                sum_b = _mm_add_epi64(sum_b, _mm_sad_epu8(bv, zero));
            }
            total += static_cast<uint32_t>(sum32x4(sq));
            const __m128i mean_a = _mm_set1_epi8(static_cast<char>((sum64x2(sum_a) + 128) >> 8));
            const __m128i mean_b = _mm_set1_epi8(static_cast<char>((sum64x2(sum_b) + 128) >> 8));
            __m128i dev_a = zero, dev_b = zero;
            for (int y = 0; y < 16; ++y) {
                dev_a = _mm_add_epi64(dev_a, _mm_sad_epu8(load16a(row(pa, stride, y)), mean_a));
                dev_b = _mm_add_epi64(dev_b, _mm_sad_epu8(load16a(row(pb, stride, y)), mean_b));
            }
            const int da = sum64x2(dev_a) + 1, db = sum64x2(dev_b) + 1;
            preserved += 205 * db < 256 * da && 256 * da < 320 * db;
        }
    }
    *sse = total;
    return preserved;
}

namespace {

// (squares >> 8) mod 65536 of eight entries, as 16-bit lanes.
inline __m128i squares_over_256(const uint32_t* squares) {
    const auto low16 = [](__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(_mm_srli_epi32(v, 8), 16), 16); };
    return _mm_packs_epi32(low16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(squares))),
                           low16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(squares + 4))));
}

// Stores eight variances from their sums and adds them to `acc` as 32-bit lanes.
inline void variance8(__m128i sums, const uint32_t* squares, uint16_t* out, __m128i& acc) {
    const __m128i m = _mm_srli_epi16(sums, 8);
    const __m128i v = _mm_sub_epi16(squares_over_256(squares), _mm_mullo_epi16(m, m));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    const __m128i zero = _mm_setzero_si128();
    acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_unpacklo_epi16(v, zero), _mm_unpackhi_epi16(v, zero)));
}

}  // namespace

uint32_t krv_aq_mb_variance_sse2(const uint16_t* sums, const uint32_t* squares, uint16_t* variance, int32_t count) {
    __m128i acc = _mm_setzero_si128();
    int i = 0;
    for (; i + 8 <= count; i += 8)
        variance8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i)), squares + i, variance + i, acc);
    return static_cast<uint32_t>(sum32x4(acc)) + krvAqSpatialVariance(sums + i, squares + i, variance + i, count - i);
}

uint32_t krv_aq_mb_variance_sub4_sse2(const uint16_t* quarter_sums, const uint32_t* squares, uint16_t* variance,
                                      int32_t count) {
    // Two entries of four quarter sums per load: the quarters added within each 64-bit lane
    // (16-bit wrap-around, as the sum is kept), then the two sums gathered into 32-bit lanes.
    const auto sums2 = [](const uint16_t* p) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        v = _mm_add_epi16(v, _mm_srli_epi64(v, 16));
        v = _mm_add_epi16(v, _mm_srli_epi64(v, 32));
        return _mm_shuffle_epi32(_mm_and_si128(v, _mm_set1_epi64x(0xffff)), _MM_SHUFFLE(2, 0, 2, 0));
    };
    const auto low16 = [](__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); };
    __m128i acc = _mm_setzero_si128();
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint16_t* q = quarter_sums + 4 * i;
        const __m128i lo = _mm_unpacklo_epi64(sums2(q), sums2(q + 8));
        const __m128i hi = _mm_unpacklo_epi64(sums2(q + 16), sums2(q + 24));
        variance8(_mm_packs_epi32(low16(lo), low16(hi)), squares + i, variance + i, acc);
    }
    return static_cast<uint32_t>(sum32x4(acc)) +
           krvAqTemporalVariance(quarter_sums + 4 * i, squares + i, variance + i, count - i);
}

KRV_TARGET_BEGIN("sse4.1")
namespace {

// Both directions' records of an 8x8 or 16x16 block in one pass, all columns in lanes.
inline void steps_stats(const uint8_t* pix, int32_t stride, int lanes_h, bool eight, bool ge2, uint32_t* horizontal,
                        uint32_t* vertical) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    const __m128i h_mask = lane_mask(lanes_h);
    const int n = eight ? 8 : 16;
    step_stats hs, vs;
    __m128i prev = zero;
    for (int y = 0; y < n; ++y) {
        const __m128i cur = eight ? load8(row(pix, stride, y)) : load16a(row(pix, stride, y));
        const __m128i h = _mm_and_si128(absdiff(cur, _mm_srli_si128(cur, 1)), h_mask);
        const auto add = [&](step_stats& s, __m128i step) {
            s.maximum = _mm_max_epu8(s.maximum, step);
            // Counted steps: non-zero, or 2 or more; the sum of steps of 2 or more is the
            // sum of (step - 1) over them plus their count.
            const __m128i counted = ge2 ? _mm_subs_epu8(step, one) : step;
            s.count = _mm_sub_epi8(s.count, _mm_andnot_si128(_mm_cmpeq_epi8(counted, zero), _mm_set1_epi8(-1)));
            s.sum = _mm_add_epi64(s.sum, _mm_sad_epu8(counted, zero));
        };
        add(hs, h);
        if (y > 0) add(vs, absdiff(cur, prev));
        prev = cur;
    }
    const auto record = [&](const step_stats& s) {
        const int32_t count = byte_sum(s.count);
        const int32_t sum = sum64x2(s.sum) + (ge2 ? count : 0);
        return krvGradStats(static_cast<uint32_t>(sum), static_cast<uint32_t>(count), max_byte(s.maximum));
    };
    *horizontal = record(hs);
    *vertical = record(vs);
}

}  // namespace

void krv_content_grad_stats16_sse41(uint32_t* horizontal, uint32_t* vertical, const uint8_t* pix, int32_t stride,
                                    int32_t) {
    steps_stats(pix, stride, 15, false, false, horizontal, vertical);
}
void krv_content_grad_stats8_sse41(uint32_t* horizontal, uint32_t* vertical, const uint8_t* pix, int32_t stride,
                                   int32_t) {
    steps_stats(pix, stride, 7, true, false, horizontal, vertical);
}
void krv_content_grad_stats16_ge2_sse41(uint32_t* horizontal, uint32_t* vertical, const uint8_t* pix, int32_t stride,
                                        int32_t) {
    steps_stats(pix, stride, 15, false, true, horizontal, vertical);
}
void krv_content_grad_stats8_ge2_sse41(uint32_t* horizontal, uint32_t* vertical, const uint8_t* pix, int32_t stride,
                                       int32_t) {
    steps_stats(pix, stride, 7, true, true, horizontal, vertical);
}

namespace {

// Thresholds broadcast once per call: the offsets' stores may alias them for the compiler.
struct broadcast_thresholds {
    broadcast_thresholds(const uint16_t* thresholds, int n) : n(n) {
        for (int k = 0; k < n; ++k) t[k] = _mm_set1_epi16(static_cast<int16_t>(thresholds[k]));
    }
    // -(thresholds reached) per 16-bit lane.
    __m128i minus_reached(__m128i v) const {
        __m128i acc = _mm_setzero_si128();
        for (int k = 0; k < n; ++k) acc = _mm_add_epi16(acc, _mm_cmpeq_epi16(_mm_max_epu16(v, t[k]), v));
        return acc;
    }
    __m128i t[8];
    int n;
};

inline __m128i load8x16(const uint16_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Stores eight offsets (reached - bias) as bytes and adds them to `sum` (32-bit lanes).
inline void store_offsets(__m128i minus, __m128i bias, int8_t* out, __m128i& sum) {
    const __m128i offsets = _mm_sub_epi16(_mm_setzero_si128(), _mm_add_epi16(minus, bias));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi16(offsets, offsets));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(offsets, _mm_set1_epi16(1)));
}

}  // namespace

int32_t krv_aq_offset_one_sse41(const uint16_t* measure, int8_t* offset, const uint16_t* thresholds, int32_t count) {
    const broadcast_thresholds t(thresholds, 8);
    const __m128i bias = _mm_set1_epi16(3);
    __m128i sum = _mm_setzero_si128();
    int i = 0;
    for (; i + 8 <= count; i += 8) store_offsets(t.minus_reached(load8x16(measure + i)), bias, offset + i, sum);
    return sum32x4(sum) + krvAqClassify1(measure + i, offset + i, thresholds, count - i);
}

int32_t krv_aq_offset_two_sse41(const uint16_t* first, const uint16_t* second, int8_t* offset,
                                const uint16_t* first_thresholds, const uint16_t* second_thresholds, int32_t count) {
    const broadcast_thresholds t1(first_thresholds, 6), t2(second_thresholds, 6);
    const __m128i bias = _mm_set1_epi16(6);
    __m128i sum = _mm_setzero_si128();
    int i = 0;
    for (; i + 8 <= count; i += 8)
        store_offsets(_mm_add_epi16(t1.minus_reached(load8x16(first + i)), t2.minus_reached(load8x16(second + i))), bias,
                      offset + i, sum);
    return sum32x4(sum) +
           krvAqClassify2(first + i, second + i, offset + i, first_thresholds, second_thresholds, count - i);
}
KRV_TARGET_END

// ---- texture of a 16x16 block: the byte-SAD instruction against zero sums each 8-byte half
// of a register, so two rows interleaved by 4-byte groups give the sums of two blocks' rows at
// once; means are at most 255, so their squares come from one 16-bit multiply-add.

namespace {

// The means of the four 4x4 blocks of a band, in 32-bit lanes left to right.
inline __m128i band_means_sse2(const __m128i* rows) {
    const __m128i zero = _mm_setzero_si128();
    const auto sums = [&](__m128i a, __m128i b) {
        return _mm_add_epi64(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero));
    };
    const __m128i left = sums(_mm_unpacklo_epi32(rows[0], rows[1]), _mm_unpacklo_epi32(rows[2], rows[3]));
    const __m128i right = sums(_mm_unpackhi_epi32(rows[0], rows[1]), _mm_unpackhi_epi32(rows[2], rows[3]));
    const __m128 blocks = _mm_shuffle_ps(_mm_castsi128_ps(left), _mm_castsi128_ps(right), _MM_SHUFFLE(2, 0, 2, 0));
    return _mm_srli_epi32(_mm_castps_si128(blocks), 4);
}

inline uint32_t variance_of(uint32_t sum, uint32_t squares) {
    return squares - ((sum * sum) >> 4);
}

}  // namespace

uint32_t krv_block_mean_variance16x16_sse2(const uint8_t* pix, int32_t stride) {
    __m128i sum = _mm_setzero_si128(), squares = _mm_setzero_si128();
    for (int band = 0; band < 4; ++band) {
        __m128i rows[4];
        for (int y = 0; y < 4; ++y)
            rows[y] = load16a(row(pix, stride, 4 * band + y));
        const __m128i m = band_means_sse2(rows);
        sum = _mm_add_epi32(sum, m);
        squares = _mm_add_epi32(squares, _mm_madd_epi16(m, m));
    }
    return variance_of(static_cast<uint32_t>(sum32x4(sum)), static_cast<uint32_t>(sum32x4(squares)));
}

KRV_TARGET_BEGIN("avx2")
// Two bands at once, the SSE2 form in each lane: row y of the upper band in the low lane, row
// y + 4 of the lower one in the high lane.
uint32_t krv_block_mean_variance16x16_avx2(const uint8_t* pix, int32_t stride) {
    const __m256i zero = _mm256_setzero_si256();
    const auto sums = [&](__m256i a, __m256i b) {
        return _mm256_add_epi64(_mm256_sad_epu8(a, zero), _mm256_sad_epu8(b, zero));
    };
    __m256i sum = zero, squares = zero;
    for (int half = 0; half < 2; ++half) {
        __m256i r[4];
        for (int y = 0; y < 4; ++y)
            r[y] = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(row(pix, stride, 8 * half + y))),
                                           load16(row(pix, stride, 8 * half + y + 4)), 1);
        const __m256i left = sums(_mm256_unpacklo_epi32(r[0], r[1]), _mm256_unpacklo_epi32(r[2], r[3]));
        const __m256i right = sums(_mm256_unpackhi_epi32(r[0], r[1]), _mm256_unpackhi_epi32(r[2], r[3]));
        const __m256 blocks =
            _mm256_shuffle_ps(_mm256_castsi256_ps(left), _mm256_castsi256_ps(right), _MM_SHUFFLE(2, 0, 2, 0));
        const __m256i m = _mm256_srli_epi32(_mm256_castps_si256(blocks), 4);
        sum = _mm256_add_epi32(sum, m);
        squares = _mm256_add_epi32(squares, _mm256_madd_epi16(m, m));
    }
    const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    const __m128i q = _mm_add_epi32(_mm256_castsi256_si128(squares), _mm256_extracti128_si256(squares, 1));
    _mm256_zeroupper();
    return variance_of(static_cast<uint32_t>(sum32x4(s)), static_cast<uint32_t>(sum32x4(q)));
}
KRV_TARGET_END

}  // namespace ns_avc
