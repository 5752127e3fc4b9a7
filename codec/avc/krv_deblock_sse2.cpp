// SSE2 forms of the in-loop deblocking kernels. The edge filters work on one byte lane per
// sample line: 16 luma lines, or 8 U and 8 V lines together, in one register; a vertical
// edge transposes the samples around it into lanes and back. No tap sum is widened: the
// bS < 4 filters keep their sums within a byte through averages and saturation (see
// normal_p0_q0_u8), the bS 4 filters build theirs from rounded means and the remainders
// those leave out (see quarter_u8). Every value is the portable kernel's; the strength
// kernels derive a macroblock's inner edges at once.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/avc/krv_deblock.h"
#include "codec/util/krv_sse2_io.h"

namespace ns_avc {
namespace {

using namespace ns_util::sse2_io;

inline __m128i absdiff16(__m128i a, __m128i b) {
    const __m128i d = _mm_sub_epi16(a, b);
    return _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
}

// Sixteen sample lines across an edge, one per byte lane: s[0..7] = p3, p2, p1, p0, q0, q1,
// q2, q3 (the chroma filters use s[2..5] only).
struct byte_lines {
    __m128i s[8];
};

// ---- the bS < 4 filters in byte lanes

inline __m128i ones_u8() {
    return _mm_set1_epi8(-1);
}
inline __m128i absdiff_u8(__m128i a, __m128i b) {
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}
// 0xff where a < limit (unsigned); a limit of 0 holds no lane.
inline __m128i less_u8(__m128i a, __m128i limit) {
    return _mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(limit, a), _mm_setzero_si128()), ones_u8());
}
// floor(v / 2) of each unsigned byte.
inline __m128i half_u8(__m128i v) {
    return _mm_and_si128(_mm_srli_epi16(v, 1), _mm_set1_epi8(0x7f));
}

// |p0 − q0| < α, |p1 − p0| < β, |q1 − q0| < β and tC0 ≥ 0.
inline __m128i filter_mask_u8(const byte_lines& l, __m128i alpha, __m128i beta, __m128i tc0) {
    const __m128i room = _mm_min_epu8(_mm_subs_epu8(alpha, absdiff_u8(l.s[3], l.s[4])),
                                      _mm_min_epu8(_mm_subs_epu8(beta, absdiff_u8(l.s[2], l.s[3])),
                                                   _mm_subs_epu8(beta, absdiff_u8(l.s[5], l.s[4]))));
    return _mm_andnot_si128(_mm_cmpeq_epi8(room, _mm_setzero_si128()), _mm_cmpgt_epi8(tc0, ones_u8()));
}

// p0 and q0 moved by Δ = Clip3(−tc, tc, (((q0 − p0) << 2) + (p1 − q1) + 4) >> 3) in the lanes
// of mask, tc at most 27 there. The sum is formed as ((q0 − p0) + 1 + ((p1 − q1) >> 2)) >> 1,
// the same floor: (p1 − q1) >> 2 comes from the rounded-up mean of p1 and 255 − q1, which is
// ((p1 − q1) >> 1) + 128, halved once more; q0 − p0 and the sum saturate at the signed byte's
// limits, which only happens when the true Δ before clipping lies beyond ±32, so the clip
// to ±tc gives the same value.
inline void normal_p0_q0_u8(byte_lines& l, __m128i tc, __m128i mask) {
    const __m128i sign = _mm_set1_epi8(-128), k64 = _mm_set1_epi8(64);
    const __m128i p1 = l.s[2], p0 = l.s[3], q0 = l.s[4], q1 = l.s[5];
    const __m128i quarter = half_u8(_mm_avg_epu8(p1, _mm_xor_si128(q1, ones_u8())));  // ((p1 − q1) >> 2) + 64
    const __m128i step = _mm_subs_epi8(_mm_xor_si128(q0, sign), _mm_xor_si128(p0, sign));
    const __m128i sum = _mm_adds_epi8(step, _mm_sub_epi8(quarter, _mm_set1_epi8(63)));
    const __m128i delta64 = half_u8(_mm_xor_si128(sum, sign));  // (sum >> 1) + 64
    const __m128i clipped = _mm_min_epu8(_mm_max_epu8(delta64, _mm_subs_epu8(k64, tc)), _mm_adds_epu8(k64, tc));
    const __m128i up = _mm_and_si128(_mm_subs_epu8(clipped, k64), mask);
    const __m128i down = _mm_and_si128(_mm_subs_epu8(k64, clipped), mask);
    l.s[3] = _mm_subs_epu8(_mm_adds_epu8(p0, up), down);
    l.s[4] = _mm_subs_epu8(_mm_adds_epu8(q0, down), up);
}

// p1 + Clip3(−tC0, tC0, (p2 + ((p0 + q0 + 1) >> 1) − (p1 << 1)) >> 1), which is p2 and the mean
// of p0 and q0 averaged rounding down, clipped to p1 ± tC0 (the saturated bounds clip the
// same, the average being a sample value).
inline __m128i normal_p1_u8(__m128i p2, __m128i p1, __m128i mean, __m128i tc0) {
    const __m128i odd = _mm_and_si128(_mm_xor_si128(p2, mean), _mm_set1_epi8(1));
    const __m128i target = _mm_sub_epi8(_mm_avg_epu8(p2, mean), odd);
    return _mm_min_epu8(_mm_max_epu8(target, _mm_subs_epu8(p1, tc0)), _mm_adds_epu8(p1, tc0));
}

// Luma, bS < 4; tC0 per lane (at most 25), negative where the segment stays.
inline void luma_normal_u8(byte_lines& l, __m128i alpha, __m128i beta, __m128i tc0) {
    const __m128i mask = filter_mask_u8(l, alpha, beta, tc0);
    const __m128i p2 = l.s[1], p1 = l.s[2], p0 = l.s[3], q0 = l.s[4], q1 = l.s[5], q2 = l.s[6];
    const __m128i ap = _mm_and_si128(less_u8(absdiff_u8(p2, p0), beta), mask);
    const __m128i aq = _mm_and_si128(less_u8(absdiff_u8(q2, q0), beta), mask);
    const __m128i mean = _mm_avg_epu8(p0, q0);
    normal_p0_q0_u8(l, _mm_sub_epi8(_mm_sub_epi8(tc0, ap), aq), mask);  // tc = tC0 + ap + aq, from p1, q1 as they were
    l.s[2] = select(ap, normal_p1_u8(p2, p1, mean, tc0), p1);
    l.s[5] = select(aq, normal_p1_u8(q2, q1, mean, tc0), q1);
}

inline void chroma_normal_u8(byte_lines& l, __m128i alpha, __m128i beta, __m128i tc0) {
    normal_p0_q0_u8(l, _mm_add_epi8(tc0, _mm_set1_epi8(1)), filter_mask_u8(l, alpha, beta, tc0));
}

// ---- the bS 4 filters in byte lanes. A sum of four samples plus 2, over 4, is the rounded
// mean of two rounded means less a correction of its lowest bit; the eight-sample taps join
// two such quarters by the sum of their remainders, which byte additions keep exactly.

inline __m128i low_bit_u8() {
    return _mm_set1_epi8(1);
}
// (x + y) >> 1.
inline __m128i mean_down_u8(__m128i x, __m128i y) {
    return _mm_sub_epi8(_mm_avg_epu8(x, y), _mm_and_si128(_mm_xor_si128(x, y), low_bit_u8()));
}
// (a + b + c + d + 2) >> 2: the mean of the two means rounds up twice, once too often when
// either pair had an odd sum and the two means differ in their lowest bit.
inline __m128i quarter_u8(__m128i a, __m128i b, __m128i c, __m128i d) {
    const __m128i ab = _mm_avg_epu8(a, b), cd = _mm_avg_epu8(c, d);
    const __m128i odd = _mm_or_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
    return _mm_sub_epi8(_mm_avg_epu8(ab, cd), _mm_and_si128(_mm_and_si128(_mm_xor_si128(ab, cd), odd), low_bit_u8()));
}
// 0xff where v, at most 7, is below 4.
inline __m128i below4_u8(__m128i v) {
    return _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(4)), _mm_setzero_si128());
}
// (m + u + 1) >> 1 less one where m + u is odd and the remainder left out is below 4 eighths:
// the eight-sample tap whose halves are m and u.
inline __m128i join_u8(__m128i m, __m128i u, __m128i remainder) {
    return _mm_sub_epi8(_mm_avg_epu8(m, u),
                        _mm_and_si128(_mm_and_si128(_mm_xor_si128(m, u), low_bit_u8()), below4_u8(remainder)));
}

// One side of the strong luma filter, from its four samples outward (x3 .. x0) and the other
// side's first two (y0, y1): x0', x1', x2' of the strong form and the weak x0'.
struct strong_side {
    __m128i x0, x1, x2, x0_weak;
};
inline strong_side luma_strong_side(__m128i x3, __m128i x2, __m128i x1, __m128i x0, __m128i y0, __m128i y1) {
    const __m128i two = _mm_set1_epi8(2), three = _mm_set1_epi8(3);
    const __m128i u = quarter_u8(x2, x1, x0, y0);  // (x2 + x1 + x0 + y0 + 2) >> 2
    const __m128i v = quarter_u8(x1, y1, x0, y0);  // (x1 + x0 + y0 + y1 + 2) >> 2
    const __m128i centre = _mm_add_epi8(x0, y0);
    const __m128i ru = _mm_and_si128(_mm_add_epi8(_mm_add_epi8(centre, _mm_add_epi8(x2, x1)), two), three);
    const __m128i rv = _mm_and_si128(_mm_add_epi8(_mm_add_epi8(centre, _mm_add_epi8(x1, y1)), two), three);
    // x2' = (2·x3 + 3·x2 + x1 + x0 + y0 + 4) >> 3, halves (x3 + x2 + 1) >> 1 and u.
    const __m128i outer = _mm_avg_epu8(x3, x2);
    const __m128i outer_even = _mm_andnot_si128(_mm_xor_si128(x3, x2), low_bit_u8());
    return {join_u8(u, v, _mm_add_epi8(ru, rv)),  // (x2 + 2·x1 + 2·x0 + 2·y0 + y1 + 4) >> 3
            u, join_u8(outer, u, _mm_add_epi8(_mm_add_epi8(outer_even, outer_even), ru)),
            _mm_avg_epu8(x1, mean_down_u8(x0, y1))};  // (2·x1 + x0 + y1 + 2) >> 2
}

// Luma, bS 4; `gap`: (α >> 2) + 2.
inline void luma_strong_u8(byte_lines& l, __m128i alpha, __m128i beta, __m128i gap) {
    const __m128i mask = filter_mask_u8(l, alpha, beta, _mm_setzero_si128());
    const __m128i p3 = l.s[0], p2 = l.s[1], p1 = l.s[2], p0 = l.s[3], q0 = l.s[4], q1 = l.s[5], q2 = l.s[6],
                  q3 = l.s[7];
    const __m128i small_gap = less_u8(absdiff_u8(p0, q0), gap);
    const __m128i ap = _mm_and_si128(small_gap, less_u8(absdiff_u8(p2, p0), beta));
    const __m128i aq = _mm_and_si128(small_gap, less_u8(absdiff_u8(q2, q0), beta));
    const strong_side p = luma_strong_side(p3, p2, p1, p0, q0, q1);
    const strong_side q = luma_strong_side(q3, q2, q1, q0, p0, p1);
    const __m128i mp = _mm_and_si128(mask, ap), mq = _mm_and_si128(mask, aq);
    l.s[1] = select(mp, p.x2, p2);
    l.s[2] = select(mp, p.x1, p1);
    l.s[3] = select(mask, select(ap, p.x0, p.x0_weak), p0);
    l.s[4] = select(mask, select(aq, q.x0, q.x0_weak), q0);
    l.s[5] = select(mq, q.x1, q1);
    l.s[6] = select(mq, q.x2, q2);
}

inline void chroma_strong_u8(byte_lines& l, __m128i alpha, __m128i beta) {
    const __m128i mask = filter_mask_u8(l, alpha, beta, _mm_setzero_si128());
    const __m128i p1 = l.s[2], p0 = l.s[3], q0 = l.s[4], q1 = l.s[5];
    l.s[3] = select(mask, _mm_avg_epu8(p1, mean_down_u8(p0, q1)), p0);
    l.s[4] = select(mask, _mm_avg_epu8(q1, mean_down_u8(q0, p1)), q0);
}

// 16 rows of 8 bytes (the low halves of r) into 8 registers of 16 lanes, and back.
void transpose_16x8(const __m128i* r, __m128i* c) {
    __m128i a[8], b[8], d[8];
    for (int i = 0; i < 8; ++i)
        a[i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
    for (int j = 0; j < 4; ++j) {
        b[j] = _mm_unpacklo_epi16(a[2 * j], a[2 * j + 1]);      // rows 4j..4j+3, columns 0-3
        b[4 + j] = _mm_unpackhi_epi16(a[2 * j], a[2 * j + 1]);  // columns 4-7
    }
    for (int h = 0; h < 2; ++h) {
        const __m128i* x = b + 4 * h;
        d[4 * h + 0] = _mm_unpacklo_epi32(x[0], x[1]);  // rows 0-7, columns 0, 1 (+4h)
        d[4 * h + 1] = _mm_unpackhi_epi32(x[0], x[1]);  // rows 0-7, columns 2, 3
        d[4 * h + 2] = _mm_unpacklo_epi32(x[2], x[3]);  // rows 8-15, columns 0, 1
        d[4 * h + 3] = _mm_unpackhi_epi32(x[2], x[3]);  // rows 8-15, columns 2, 3
        c[4 * h + 0] = _mm_unpacklo_epi64(d[4 * h + 0], d[4 * h + 2]);
        c[4 * h + 1] = _mm_unpackhi_epi64(d[4 * h + 0], d[4 * h + 2]);
        c[4 * h + 2] = _mm_unpacklo_epi64(d[4 * h + 1], d[4 * h + 3]);
        c[4 * h + 3] = _mm_unpackhi_epi64(d[4 * h + 1], d[4 * h + 3]);
    }
}

// 8 registers of 16 lanes into 16 rows of 8 bytes, rows 2i and 2i+1 in out[i].
void transpose_8x16(const __m128i* c, __m128i* out) {
    __m128i lo[4], hi[4], w[8];
    for (int i = 0; i < 4; ++i) {
        lo[i] = _mm_unpacklo_epi8(c[2 * i], c[2 * i + 1]);  // rows 0-7, columns 2i, 2i+1
        hi[i] = _mm_unpackhi_epi8(c[2 * i], c[2 * i + 1]);  // rows 8-15
    }
    w[0] = _mm_unpacklo_epi16(lo[0], lo[1]);  // rows 0-3, columns 0-3
    w[1] = _mm_unpackhi_epi16(lo[0], lo[1]);  // rows 4-7
    w[2] = _mm_unpacklo_epi16(lo[2], lo[3]);  // rows 0-3, columns 4-7
    w[3] = _mm_unpackhi_epi16(lo[2], lo[3]);
    w[4] = _mm_unpacklo_epi16(hi[0], hi[1]);  // rows 8-11
    w[5] = _mm_unpackhi_epi16(hi[0], hi[1]);
    w[6] = _mm_unpacklo_epi16(hi[2], hi[3]);
    w[7] = _mm_unpackhi_epi16(hi[2], hi[3]);
    for (int g = 0; g < 4; ++g) {
        const __m128i left = w[g < 2 ? g : g + 2], right = w[g < 2 ? g + 2 : g + 4];
        out[2 * g] = _mm_unpacklo_epi32(left, right);      // rows 4g, 4g+1
        out[2 * g + 1] = _mm_unpackhi_epi32(left, right);  // rows 4g+2, 4g+3
    }
}

// ---- luma edges

// Four lines of four bytes, one line per 32-bit lane, to rows p, p + stride, ...
inline void store4_rows(uint8_t* p, int32_t stride, __m128i v) {
    store4(p, v);
    store4(p + stride, _mm_srli_si128(v, 4));
    store4(p + 2 * stride, _mm_srli_si128(v, 8));
    store4(p + 3 * stride, _mm_srli_si128(v, 12));
}

template <class Filter>
void luma_horizontal(uint8_t* q0, int32_t stride, int first, int last, Filter&& filter) {
    byte_lines b;
    for (int i = first; i <= last; ++i)
        b.s[i] = load16(row(q0, stride, i - 4));
    filter(b);
    for (int i = first + 1; i < last; ++i)
        store16(row(q0, stride, i - 4), b.s[i]);
}

// `Wide`: the filter may change p2 and q2, and all eight positions are written back; else
// only p1..q1 change and those four are.
template <bool Wide, class Filter>
void luma_vertical(uint8_t* q0, int32_t stride, Filter&& filter) {
    __m128i r[16];
    byte_lines b;
    for (int y = 0; y < 16; ++y)
        r[y] = load8(row(q0, stride, y) - 4);
    transpose_16x8(r, b.s);
    filter(b);
    if constexpr (Wide) {
        __m128i out[8];
        transpose_8x16(b.s, out);
        for (int y = 0; y < 16; y += 2) {
            store8(row(q0, stride, y) - 4, out[y / 2]);
            store8(row(q0, stride, y + 1) - 4, _mm_srli_si128(out[y / 2], 8));
        }
    } else {
        const __m128i p_lo = _mm_unpacklo_epi8(b.s[2], b.s[3]), p_hi = _mm_unpackhi_epi8(b.s[2], b.s[3]);
        const __m128i q_lo = _mm_unpacklo_epi8(b.s[4], b.s[5]), q_hi = _mm_unpackhi_epi8(b.s[4], b.s[5]);
        store4_rows(q0 - 2, stride, _mm_unpacklo_epi16(p_lo, q_lo));
        store4_rows(row(q0, stride, 4) - 2, stride, _mm_unpackhi_epi16(p_lo, q_lo));
        store4_rows(row(q0, stride, 8) - 2, stride, _mm_unpacklo_epi16(p_hi, q_hi));
        store4_rows(row(q0, stride, 12) - 2, stride, _mm_unpackhi_epi16(p_hi, q_hi));
    }
}

// ---- chroma edges: U lines in the low 8 lanes, V lines in the high 8

template <class Filter>
void chroma_horizontal(uint8_t* u, uint8_t* v, int32_t stride, Filter&& filter) {
    byte_lines b;
    for (int i = 2; i <= 5; ++i)
        b.s[i] = _mm_unpacklo_epi64(load8(row(u, stride, i - 4)), load8(row(v, stride, i - 4)));
    filter(b);
    for (int i = 3; i <= 4; ++i) {
        store8(row(u, stride, i - 4), b.s[i]);
        store8(row(v, stride, i - 4), _mm_srli_si128(b.s[i], 8));
    }
}

template <class Filter>
void chroma_vertical(uint8_t* u, uint8_t* v, int32_t stride, Filter&& filter) {
    __m128i r[16];
    for (int y = 0; y < 8; ++y) {
        r[y] = load4(row(u, stride, y) - 2);
        r[8 + y] = load4(row(v, stride, y) - 2);
    }
    __m128i a[8], q[4];
    for (int i = 0; i < 8; ++i)
        a[i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
    for (int j = 0; j < 4; ++j)
        q[j] = _mm_unpacklo_epi16(a[2 * j], a[2 * j + 1]);  // lines 4j..4j+3, columns 0-3
    const __m128i c01 = _mm_unpacklo_epi32(q[0], q[1]), c23 = _mm_unpackhi_epi32(q[0], q[1]);
    const __m128i d01 = _mm_unpacklo_epi32(q[2], q[3]), d23 = _mm_unpackhi_epi32(q[2], q[3]);
    byte_lines b;
    b.s[2] = _mm_unpacklo_epi64(c01, d01);
    b.s[3] = _mm_unpackhi_epi64(c01, d01);
    b.s[4] = _mm_unpacklo_epi64(c23, d23);
    b.s[5] = _mm_unpackhi_epi64(c23, d23);
    filter(b);
    // Only p0 and q0 change: two bytes per line.
    const __m128i pq_lo = _mm_unpacklo_epi8(b.s[3], b.s[4]), pq_hi = _mm_unpackhi_epi8(b.s[3], b.s[4]);
    alignas(16) uint8_t pairs[32];
    _mm_store_si128(reinterpret_cast<__m128i*>(pairs), pq_lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(pairs + 16), pq_hi);
    for (int y = 0; y < 8; ++y) {
        std::memcpy(row(u, stride, y) - 1, pairs + 2 * y, 2);
        std::memcpy(row(v, stride, y) - 1, pairs + 16 + 2 * y, 2);
    }
}

inline __m128i splat_u8(int v) {
    return _mm_set1_epi8(static_cast<char>(v));
}

// The four tC0 bytes in byte lanes: tc0[k] in lanes 4k..4k + 3 (luma: a segment is four
// lines), or tc0[k] in lanes 2k, 2k + 1 and again 8 lanes on (chroma: U, then V).
inline __m128i tc0_luma_lanes(const int8_t* tc0) {
    const __m128i pairs = _mm_unpacklo_epi8(load4(reinterpret_cast<const uint8_t*>(tc0)),
                                            load4(reinterpret_cast<const uint8_t*>(tc0)));
    return _mm_unpacklo_epi16(pairs, pairs);
}
inline __m128i tc0_chroma_lanes(const int8_t* tc0) {
    const __m128i pairs = _mm_unpacklo_epi8(load4(reinterpret_cast<const uint8_t*>(tc0)),
                                            load4(reinterpret_cast<const uint8_t*>(tc0)));
    return _mm_unpacklo_epi64(pairs, pairs);
}

// ---- strength helpers

// 0xff in byte k where the count of 4x4 block k is non-zero.
inline __m128i nonzero_blocks(const uint8_t* total_coeff) {
    return _mm_xor_si128(_mm_cmpeq_epi8(load16(total_coeff), _mm_setzero_si128()), _mm_set1_epi8(-1));
}

// 4x4 bytes, row-major, to column-major.
inline __m128i transpose_4x4_bytes(__m128i v) {
    const __m128i t = _mm_unpacklo_epi8(v, _mm_srli_si128(v, 8));
    return _mm_unpacklo_epi8(t, _mm_srli_si128(t, 8));
}

// Edges 1..3 (12 bytes) of one direction.
inline void store12(uint8_t* out, __m128i v) {
    store8(out, v);
    store4(out + 8, _mm_srli_si128(v, 8));
}

// 0xff in 32-bit lane k where a horizontal or vertical component of a and b differ by 4+.
inline __m128i mv_apart(__m128i a, __m128i b) {
    const __m128i far = _mm_cmpgt_epi16(absdiff16(a, b), _mm_set1_epi16(3));
    return _mm_cmpeq_epi32(_mm_cmpeq_epi32(far, _mm_setzero_si128()), _mm_setzero_si128());
}

// Four 32-bit masks to four bytes, 16 bytes from four registers.
inline __m128i pack_masks(__m128i m0, __m128i m1, __m128i m2, __m128i m3) {
    return _mm_packs_epi16(_mm_packs_epi32(m0, m1), _mm_packs_epi32(m2, m3));
}

// The reference of each 4x4 block, by its 8x8 partition, row-major.
inline __m128i block_refs(const int8_t* refs) {
    const __m128i q = _mm_unpacklo_epi8(load4(reinterpret_cast<const uint8_t*>(refs)),
                                        load4(reinterpret_cast<const uint8_t*>(refs)));  // r0 r0 r1 r1 r2 r2 r3 r3
    return _mm_unpacklo_epi32(q, q);  // rows 0, 1 from r0 r0 r1 r1; rows 2, 3 from r2 r2 r3 r3
}

// 2 where `coded`, else 1 where `moved`, else 0.
inline __m128i strength(__m128i coded, __m128i moved) {
    return _mm_max_epu8(_mm_and_si128(coded, _mm_set1_epi8(2)), _mm_and_si128(moved, _mm_set1_epi8(1)));
}

uint32_t word_of(__m128i v) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

}  // namespace

// ---- the kernels

void krv_deblock_bs_inner_sse2(const uint8_t* total_coeff, uint8_t* vertical, uint8_t* horizontal) {
    const __m128i nz = nonzero_blocks(total_coeff);
    const __m128i two = _mm_set1_epi8(2);
    // Byte 4s + x pairs block x with x + 1 of row s; transposed, edge x + 1's segments follow.
    const __m128i across = _mm_or_si128(nz, _mm_srli_si128(nz, 1));
    store12(vertical, _mm_and_si128(transpose_4x4_bytes(across), two));
    store12(horizontal, _mm_and_si128(_mm_or_si128(nz, _mm_srli_si128(nz, 4)), two));
}

void krv_deblock_bs_inner_mv_sse2(const uint8_t* total_coeff, const uint32_t* mv, const int8_t* refs,
                                  uint8_t* vertical, uint8_t* horizontal) {
    const __m128i nz = nonzero_blocks(total_coeff);
    const __m128i ref = block_refs(refs);
    __m128i m[4];
    for (int s = 0; s < 4; ++s)
        m[s] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mv + 4 * s));
    // Vertical edges: block x against x + 1 in each row (lane 3 is not used).
    const __m128i v_mv = pack_masks(mv_apart(m[0], _mm_srli_si128(m[0], 4)), mv_apart(m[1], _mm_srli_si128(m[1], 4)),
                                    mv_apart(m[2], _mm_srli_si128(m[2], 4)), mv_apart(m[3], _mm_srli_si128(m[3], 4)));
    const __m128i v_ref = _mm_xor_si128(_mm_cmpeq_epi8(ref, _mm_srli_si128(ref, 1)), _mm_set1_epi8(-1));
    const __m128i v_nz = _mm_or_si128(nz, _mm_srli_si128(nz, 1));
    store12(vertical, transpose_4x4_bytes(strength(v_nz, _mm_or_si128(v_mv, v_ref))));
    // Horizontal edges: row s against s + 1.
    const __m128i h_mv = pack_masks(mv_apart(m[0], m[1]), mv_apart(m[1], m[2]), mv_apart(m[2], m[3]), m[3]);
    const __m128i h_ref = _mm_xor_si128(_mm_cmpeq_epi8(ref, _mm_srli_si128(ref, 4)), _mm_set1_epi8(-1));
    const __m128i h_nz = _mm_or_si128(nz, _mm_srli_si128(nz, 4));
    store12(horizontal, strength(h_nz, _mm_or_si128(h_mv, h_ref)));
}

// Bytes 0-3: the strength of an edge between blocks p_k and q_k, from their counts (bytes
// 0-3), vectors (32-bit lanes 0-3) and references (bytes 0-3).
static inline uint32_t edge_strength(__m128i counts_p, __m128i counts_q, __m128i mv_p, __m128i mv_q, __m128i ref_p,
                                     __m128i ref_q) {
    const __m128i coded = _mm_xor_si128(_mm_cmpeq_epi8(_mm_or_si128(counts_p, counts_q), _mm_setzero_si128()),
                                        _mm_set1_epi8(-1));
    const __m128i moved_mv =
        _mm_packs_epi16(_mm_packs_epi32(mv_apart(mv_p, mv_q), _mm_setzero_si128()), _mm_setzero_si128());
    const __m128i moved = _mm_or_si128(moved_mv, _mm_xor_si128(_mm_cmpeq_epi8(ref_p, ref_q), _mm_set1_epi8(-1)));
    return word_of(strength(coded, moved));
}

// Bytes 0-3 from the 32-bit lanes' low bytes (counts are at most 16, so they pack unchanged).
static inline __m128i low_bytes_of_lanes(__m128i v) {
    const __m128i words = _mm_packs_epi32(v, _mm_setzero_si128());
    return _mm_packus_epi16(words, _mm_setzero_si128());
}

// Two partition references, each twice: r_a r_a r_b r_b.
static inline __m128i ref_pairs(int8_t a, int8_t b) {
    const __m128i two = _mm_cvtsi32_si128(static_cast<uint8_t>(a) | static_cast<uint8_t>(b) << 8);
    return _mm_unpacklo_epi8(two, two);
}

// The left neighbour's right column (blocks 3, 7, 11, 15) against this macroblock's left
// column (0, 4, 8, 12).
uint32_t krv_deblock_bs_left_sse2(const uint8_t* total_coeff, const uint32_t* mv, const int8_t* refs, int) {
    const uint8_t* tc_p = total_coeff - 24;
    const uint32_t* mv_p = mv - 16;
    const int8_t* ref_p = refs - 4;
    const __m128i counts_p = low_bytes_of_lanes(_mm_srli_epi32(load16(tc_p), 24));
    const __m128i counts_q = low_bytes_of_lanes(_mm_and_si128(load16(total_coeff), _mm_set1_epi32(0xff)));
    const __m128i vp = _mm_setr_epi32(static_cast<int>(mv_p[3]), static_cast<int>(mv_p[7]),
                                      static_cast<int>(mv_p[11]), static_cast<int>(mv_p[15]));
    const __m128i vq = _mm_setr_epi32(static_cast<int>(mv[0]), static_cast<int>(mv[4]), static_cast<int>(mv[8]),
                                      static_cast<int>(mv[12]));
    return edge_strength(counts_p, counts_q, vp, vq, ref_pairs(ref_p[1], ref_p[3]), ref_pairs(refs[0], refs[2]));
}

// The upper neighbour's bottom row (blocks 12-15) against this macroblock's top row (0-3):
// both sides lie side by side in memory.
uint32_t krv_deblock_bs_top_sse2(const uint8_t* total_coeff, const uint32_t* mv, const int8_t* refs, int width_mbs) {
    const uint8_t* tc_p = total_coeff - 24 * width_mbs;
    const uint32_t* mv_p = mv - 16 * width_mbs;
    const int8_t* ref_p = refs - 4 * width_mbs;
    return edge_strength(load4(tc_p + 12), load4(total_coeff), load16(reinterpret_cast<const uint8_t*>(mv_p + 12)),
                         load16(reinterpret_cast<const uint8_t*>(mv)), ref_pairs(ref_p[2], ref_p[3]),
                         ref_pairs(refs[0], refs[1]));
}

void krv_deblock_luma_vedge_strong_sse2(uint8_t* q0, int32_t stride, int alpha, int beta) {
    const __m128i a = splat_u8(alpha), b = splat_u8(beta), g = splat_u8((alpha >> 2) + 2);
    luma_vertical<true>(q0, stride, [&](byte_lines& l) { luma_strong_u8(l, a, b, g); });
}

void krv_deblock_luma_hedge_strong_sse2(uint8_t* q0, int32_t stride, int alpha, int beta) {
    const __m128i a = splat_u8(alpha), b = splat_u8(beta), g = splat_u8((alpha >> 2) + 2);
    luma_horizontal(q0, stride, 0, 7, [&](byte_lines& l) { luma_strong_u8(l, a, b, g); });
}

void krv_deblock_luma_vedge_sse2(uint8_t* q0, int32_t stride, int alpha, int beta, const int8_t* tc0) {
    const __m128i a = splat_u8(alpha), b = splat_u8(beta), t = tc0_luma_lanes(tc0);
    luma_vertical<false>(q0, stride, [&](byte_lines& l) { luma_normal_u8(l, a, b, t); });
}

void krv_deblock_luma_hedge_sse2(uint8_t* q0, int32_t stride, int alpha, int beta, const int8_t* tc0) {
    const __m128i a = splat_u8(alpha), b = splat_u8(beta), t = tc0_luma_lanes(tc0);
    luma_horizontal(q0, stride, 1, 6, [&](byte_lines& l) { luma_normal_u8(l, a, b, t); });
}

void krv_deblock_chroma_vedge_strong_sse2(uint8_t* u, uint8_t* v, int32_t stride, int alpha, int beta) {
    const __m128i a = splat_u8(alpha), b = splat_u8(beta);
    chroma_vertical(u, v, stride, [&](byte_lines& l) { chroma_strong_u8(l, a, b); });
}

void krv_deblock_chroma_hedge_strong_sse2(uint8_t* u, uint8_t* v, int32_t stride, int alpha, int beta) {
    const __m128i a = splat_u8(alpha), b = splat_u8(beta);
    chroma_horizontal(u, v, stride, [&](byte_lines& l) { chroma_strong_u8(l, a, b); });
}

// The U half and the V half both cover the 8 lines of one plane: tc0 by pairs of lines.
void krv_deblock_chroma_vedge_sse2(uint8_t* u, uint8_t* v, int32_t stride, int alpha, int beta, const int8_t* tc0) {
    const __m128i a = splat_u8(alpha), b = splat_u8(beta), t = tc0_chroma_lanes(tc0);
    chroma_vertical(u, v, stride, [&](byte_lines& l) { chroma_normal_u8(l, a, b, t); });
}

void krv_deblock_chroma_hedge_sse2(uint8_t* u, uint8_t* v, int32_t stride, int alpha, int beta, const int8_t* tc0) {
    const __m128i a = splat_u8(alpha), b = splat_u8(beta), t = tc0_chroma_lanes(tc0);
    chroma_horizontal(u, v, stride, [&](byte_lines& l) { chroma_normal_u8(l, a, b, t); });
}

}  // namespace ns_avc
