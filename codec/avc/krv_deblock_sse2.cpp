// SSE2 forms of the in-loop deblocking kernels. The edge filters work on 16-bit lanes, one
// lane per sample line: 16 luma lines (two halves of 8), or 8 U and 8 V lines together; a
// vertical edge transposes the samples around it into lanes and back. Every value is the
// portable kernel's; the strength kernels derive a macroblock's inner edges at once.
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
inline __m128i clamp16(__m128i v, __m128i lo, __m128i hi) {
    return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
}

// Eight sample lines across an edge, one per 16-bit lane: s[0..7] = p3, p2, p1, p0, q0, q1,
// q2, q3 (the chroma filters use s[2..5] only).
struct lines {
    __m128i s[8];
};

// |p0 − q0| < α, |p1 − p0| < β and |q1 − q0| < β.
inline __m128i filter_mask(const lines& l, __m128i alpha, __m128i beta) {
    const __m128i a = _mm_cmplt_epi16(absdiff16(l.s[3], l.s[4]), alpha);
    const __m128i b = _mm_cmplt_epi16(absdiff16(l.s[2], l.s[3]), beta);
    const __m128i c = _mm_cmplt_epi16(absdiff16(l.s[5], l.s[4]), beta);
    return _mm_and_si128(_mm_and_si128(a, b), c);
}

// Δ = Clip3(−tc, tc, (((q0 − p0) << 2) + (p1 − q1) + 4) >> 3); p0 and q0 moved by it.
inline void normal_p0_q0(lines& l, __m128i tc, __m128i mask) {
    const __m128i p1 = l.s[2], p0 = l.s[3], q0 = l.s[4], q1 = l.s[5];
    __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
    delta = _mm_srai_epi16(_mm_add_epi16(delta, _mm_set1_epi16(4)), 3);
    delta = clamp16(delta, _mm_sub_epi16(_mm_setzero_si128(), tc), tc);
    const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(255);
    l.s[3] = select(mask, clamp16(_mm_add_epi16(p0, delta), zero, top), p0);
    l.s[4] = select(mask, clamp16(_mm_sub_epi16(q0, delta), zero, top), q0);
}

// Luma, bS < 4; tc0 per lane, negative where the segment stays.
inline void luma_normal(lines& l, __m128i alpha, __m128i beta, __m128i tc0) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    const __m128i mask = _mm_and_si128(filter_mask(l, alpha, beta), _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1)));
    const __m128i p2 = l.s[1], p1 = l.s[2], p0 = l.s[3], q0 = l.s[4], q1 = l.s[5], q2 = l.s[6];
    const __m128i ap = _mm_cmplt_epi16(absdiff16(p2, p0), beta);
    const __m128i aq = _mm_cmplt_epi16(absdiff16(q2, q0), beta);
    const __m128i tc = _mm_add_epi16(tc0, _mm_add_epi16(_mm_and_si128(ap, one), _mm_and_si128(aq, one)));
    const __m128i avg = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(p0, q0), one), 1);
    const __m128i neg_tc0 = _mm_sub_epi16(zero, tc0);
    const __m128i dp = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(p2, avg), _mm_slli_epi16(p1, 1)), 1);
    const __m128i dq = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(q2, avg), _mm_slli_epi16(q1, 1)), 1);
    normal_p0_q0(l, tc, mask);  // from p1 and q1 as they were
    l.s[2] = select(_mm_and_si128(mask, ap), _mm_add_epi16(p1, clamp16(dp, neg_tc0, tc0)), p1);
    l.s[5] = select(_mm_and_si128(mask, aq), _mm_add_epi16(q1, clamp16(dq, neg_tc0, tc0)), q1);
}

// Luma, bS 4.
inline void luma_strong(lines& l, __m128i alpha, __m128i beta) {
    const __m128i mask = filter_mask(l, alpha, beta);
    const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
    const __m128i p3 = l.s[0], p2 = l.s[1], p1 = l.s[2], p0 = l.s[3], q0 = l.s[4], q1 = l.s[5], q2 = l.s[6],
                  q3 = l.s[7];
    const __m128i gap = _mm_cmplt_epi16(absdiff16(p0, q0), _mm_add_epi16(_mm_srai_epi16(alpha, 2), two));
    const __m128i ap = _mm_and_si128(gap, _mm_cmplt_epi16(absdiff16(p2, p0), beta));
    const __m128i aq = _mm_and_si128(gap, _mm_cmplt_epi16(absdiff16(q2, q0), beta));
    const __m128i pq = _mm_add_epi16(p0, q0);
    // p side, strong: sums shared by the three taps
    const __m128i p_sum = _mm_add_epi16(_mm_add_epi16(p1, pq), p2);  // p2 + p1 + p0 + q0
    const __m128i p0s = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(p1, pq), 1), _mm_add_epi16(p2, q1)), four), 3);
    const __m128i p1s = _mm_srli_epi16(_mm_add_epi16(p_sum, two), 2);
    const __m128i p2s = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(p3, p2), 1), p_sum), four), 3);
    const __m128i p0w = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), _mm_add_epi16(q1, two)), 2);
    const __m128i q_sum = _mm_add_epi16(_mm_add_epi16(q1, pq), q2);
    const __m128i q0s = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(q1, pq), 1), _mm_add_epi16(q2, p1)), four), 3);
    const __m128i q1s = _mm_srli_epi16(_mm_add_epi16(q_sum, two), 2);
    const __m128i q2s = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(q3, q2), 1), q_sum), four), 3);
    const __m128i q0w = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), _mm_add_epi16(p1, two)), 2);
    const __m128i mp = _mm_and_si128(mask, ap), mq = _mm_and_si128(mask, aq);
    l.s[1] = select(mp, p2s, p2);
    l.s[2] = select(mp, p1s, p1);
    l.s[3] = select(mask, select(ap, p0s, p0w), p0);
    l.s[4] = select(mask, select(aq, q0s, q0w), q0);
    l.s[5] = select(mq, q1s, q1);
    l.s[6] = select(mq, q2s, q2);
}

inline void chroma_strong(lines& l, __m128i alpha, __m128i beta) {
    const __m128i mask = filter_mask(l, alpha, beta), two = _mm_set1_epi16(2);
    const __m128i p1 = l.s[2], p0 = l.s[3], q0 = l.s[4], q1 = l.s[5];
    const __m128i p0w = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), _mm_add_epi16(q1, two)), 2);
    const __m128i q0w = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), _mm_add_epi16(p1, two)), 2);
    l.s[3] = select(mask, p0w, p0);
    l.s[4] = select(mask, q0w, q0);
}

inline void chroma_normal(lines& l, __m128i alpha, __m128i beta, __m128i tc0) {
    const __m128i mask = _mm_and_si128(filter_mask(l, alpha, beta), _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1)));
    normal_p0_q0(l, _mm_add_epi16(tc0, _mm_set1_epi16(1)), mask);
}

// Both halves of 16 byte lanes, rows first .. last of the 8 positions p3..q3.
struct byte_lines {
    __m128i s[8];
};

template <class Filter>
void filter_halves(byte_lines& b, int first, int last, Filter&& filter) {
    const __m128i zero = _mm_setzero_si128();
    lines lo{}, hi{};
    for (int i = first; i <= last; ++i) {
        lo.s[i] = _mm_unpacklo_epi8(b.s[i], zero);
        hi.s[i] = _mm_unpackhi_epi8(b.s[i], zero);
    }
    filter(lo, 0);
    filter(hi, 1);
    for (int i = first; i <= last; ++i)
        b.s[i] = _mm_packus_epi16(lo.s[i], hi.s[i]);
}

// tc0 bytes spread over 16-bit lanes: each of the 8 lanes of half h takes tc0[(8h + lane) / run].
inline __m128i tc0_lanes(const int8_t* tc0, int half, int run) {
    alignas(16) int16_t v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = tc0[((8 * half + i) / run) & 3];
    return _mm_load_si128(reinterpret_cast<const __m128i*>(v));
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

template <class Filter>
void luma_horizontal(uint8_t* q0, int32_t stride, int first, int last, Filter&& filter) {
    byte_lines b;
    for (int i = first; i <= last; ++i)
        b.s[i] = load16(row(q0, stride, i - 4));
    filter_halves(b, first, last, filter);
    for (int i = first + 1; i < last; ++i)
        store16(row(q0, stride, i - 4), b.s[i]);
}

template <class Filter>
void luma_vertical(uint8_t* q0, int32_t stride, Filter&& filter) {
    __m128i r[16], out[8];
    byte_lines b;
    for (int y = 0; y < 16; ++y)
        r[y] = load8(row(q0, stride, y) - 4);
    transpose_16x8(r, b.s);
    filter_halves(b, 0, 7, filter);
    transpose_8x16(b.s, out);
    for (int y = 0; y < 16; y += 2) {
        store8(row(q0, stride, y) - 4, out[y / 2]);
        store8(row(q0, stride, y + 1) - 4, _mm_srli_si128(out[y / 2], 8));
    }
}

// ---- chroma edges: U lines in the low 8 lanes, V lines in the high 8

template <class Filter>
void chroma_horizontal(uint8_t* u, uint8_t* v, int32_t stride, Filter&& filter) {
    byte_lines b;
    for (int i = 2; i <= 5; ++i)
        b.s[i] = _mm_unpacklo_epi64(load8(row(u, stride, i - 4)), load8(row(v, stride, i - 4)));
    filter_halves(b, 2, 5, filter);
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
    filter_halves(b, 2, 5, filter);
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

inline __m128i splat(int v) {
    return _mm_set1_epi16(static_cast<int16_t>(v & 0xff));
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
    const __m128i a = splat(alpha), b = splat(beta);
    luma_vertical(q0, stride, [&](lines& l, int) { luma_strong(l, a, b); });
}

void krv_deblock_luma_hedge_strong_sse2(uint8_t* q0, int32_t stride, int alpha, int beta) {
    const __m128i a = splat(alpha), b = splat(beta);
    luma_horizontal(q0, stride, 0, 7, [&](lines& l, int) { luma_strong(l, a, b); });
}

void krv_deblock_luma_vedge_sse2(uint8_t* q0, int32_t stride, int alpha, int beta, const int8_t* tc0) {
    const __m128i a = splat(alpha), b = splat(beta);
    luma_vertical(q0, stride, [&](lines& l, int half) { luma_normal(l, a, b, tc0_lanes(tc0, half, 4)); });
}

void krv_deblock_luma_hedge_sse2(uint8_t* q0, int32_t stride, int alpha, int beta, const int8_t* tc0) {
    const __m128i a = splat(alpha), b = splat(beta);
    luma_horizontal(q0, stride, 1, 6, [&](lines& l, int half) { luma_normal(l, a, b, tc0_lanes(tc0, half, 4)); });
}

void krv_deblock_chroma_vedge_strong_sse2(uint8_t* u, uint8_t* v, int32_t stride, int alpha, int beta) {
    const __m128i a = splat(alpha), b = splat(beta);
    chroma_vertical(u, v, stride, [&](lines& l, int) { chroma_strong(l, a, b); });
}

void krv_deblock_chroma_hedge_strong_sse2(uint8_t* u, uint8_t* v, int32_t stride, int alpha, int beta) {
    const __m128i a = splat(alpha), b = splat(beta);
    chroma_horizontal(u, v, stride, [&](lines& l, int) { chroma_strong(l, a, b); });
}

// The U half and the V half both cover the 8 lines of one plane: tc0 by pairs of lines.
void krv_deblock_chroma_vedge_sse2(uint8_t* u, uint8_t* v, int32_t stride, int alpha, int beta, const int8_t* tc0) {
    const __m128i a = splat(alpha), b = splat(beta), t = tc0_lanes(tc0, 0, 2);
    chroma_vertical(u, v, stride, [&](lines& l, int) { chroma_normal(l, a, b, t); });
}

void krv_deblock_chroma_hedge_sse2(uint8_t* u, uint8_t* v, int32_t stride, int alpha, int beta, const int8_t* tc0) {
    const __m128i a = splat(alpha), b = splat(beta), t = tc0_lanes(tc0, 0, 2);
    chroma_horizontal(u, v, stride, [&](lines& l, int) { chroma_normal(l, a, b, t); });
}

}  // namespace ns_avc
