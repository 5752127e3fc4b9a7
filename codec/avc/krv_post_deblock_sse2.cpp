// SSE2 forms of the post-deblocking kernels. The 5-tap filter works on 16 bytes at a time and
// gets its exact rounded average from byte averages; the smoothing kernels keep the window's
// sums in registers and move them by one entering and one leaving sample a step.
#include <emmintrin.h>

#include <cstddef>

#include "codec/avc/krv_post_filters.h"
#include "codec/util/krv_sse2_io.h"

namespace ns_avc {
namespace {

using namespace ns_util::sse2_io;

inline __m128i absdiff8(__m128i a, __m128i b) {
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}
// floor((a + b) / 2) per byte, and the bit the halving dropped.
inline __m128i floor_avg(__m128i a, __m128i b, __m128i& dropped) {
    dropped = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
    return _mm_sub_epi8(_mm_avg_epu8(a, b), dropped);
}

// (a + b + 4c + d + e + 4) >> 3 where every tap is within `limit` of c, else c. With
// m = floor((a + b + d + e) / 4), the value is (m + c + 1) >> 1; m comes from two halvings,
// corrected upwards when both lower halvings and the outer one each dropped a bit.
inline __m128i five_tap(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i limit) {
    const __m128i spread = _mm_max_epu8(_mm_max_epu8(absdiff8(a, c), absdiff8(b, c)),
                                        _mm_max_epu8(absdiff8(d, c), absdiff8(e, c)));
    const __m128i flat = _mm_cmpeq_epi8(_mm_subs_epu8(spread, limit), _mm_setzero_si128());
    __m128i l1, l2, odd;
    const __m128i h1 = floor_avg(a, b, l1), h2 = floor_avg(d, e, l2);
    const __m128i half = floor_avg(h1, h2, odd);
    const __m128i m = _mm_add_epi8(half, _mm_and_si128(odd, _mm_and_si128(l1, l2)));
    return select(flat, _mm_avg_epu8(m, c), c);
}

// The vertical pass of 16 columns at x.
inline __m128i vertical(const uint8_t* s, ptrdiff_t stride, int x, __m128i limit) {
    return five_tap(load16a(s - 2 * stride + x), load16a(s - stride + x), load16a(s + x),
                    load16a(s + stride + x), load16a(s + 2 * stride + x), limit);
}

// Eight running sums from one base and eight increments: lane j gets base + d[0] + … + d[j].
inline __m128i prefix16(__m128i base, __m128i d) {
    d = _mm_add_epi16(d, _mm_slli_si128(d, 2));
    d = _mm_add_epi16(d, _mm_slli_si128(d, 4));
    d = _mm_add_epi16(d, _mm_slli_si128(d, 8));
    return _mm_add_epi16(base, d);
}
inline __m128i prefix32(__m128i base, __m128i d) {
    d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
    d = _mm_add_epi32(d, _mm_slli_si128(d, 8));
    return _mm_add_epi32(base, d);
}
// a × b of eight 16-bit lanes as two registers of 32-bit lanes.
inline void mul_wide(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
    const __m128i l = _mm_mullo_epi16(a, b), h = _mm_mulhi_epi16(a, b);
    lo = _mm_unpacklo_epi16(l, h);
    hi = _mm_unpackhi_epi16(l, h);
}
inline __m128i widen(const uint8_t* p) {
    return _mm_unpacklo_epi8(load8(p), _mm_setzero_si128());
}

// Eight windows with their sums and sums of squares (as two halves): the centre where
// 15·sq − sum² < limit is replaced by (centre + sum + 8) >> 4. Returns 8 bytes in the low half.
inline __m128i smooth8(__m128i centre, __m128i sum, __m128i sq_lo, __m128i sq_hi, __m128i limit) {
    __m128i s2_lo, s2_hi;
    mul_wide(sum, sum, s2_lo, s2_hi);
    const __m128i var_lo = _mm_sub_epi32(_mm_sub_epi32(_mm_slli_epi32(sq_lo, 4), sq_lo), s2_lo);
    const __m128i var_hi = _mm_sub_epi32(_mm_sub_epi32(_mm_slli_epi32(sq_hi, 4), sq_hi), s2_hi);
    const __m128i mask = _mm_packs_epi32(_mm_cmplt_epi32(var_lo, limit), _mm_cmplt_epi32(var_hi, limit));
    const __m128i smoothed = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(centre, sum), _mm_set1_epi16(8)), 4);
    const __m128i out = select(mask, smoothed, centre);
    return _mm_packus_epi16(out, out);
}

// Sum and sum of squares of the samples at p + k·step, k = −8 .. 6, per lane.
inline void window_start(const uint8_t* p, ptrdiff_t step, __m128i& sum, __m128i& sq_lo, __m128i& sq_hi) {
    sum = sq_lo = sq_hi = _mm_setzero_si128();
    for (int k = -8; k <= 6; ++k) {
        const __m128i v = widen(p + k * step);
        sum = _mm_add_epi16(sum, v);
        __m128i lo, hi;
        mul_wide(v, v, lo, hi);
        sq_lo = _mm_add_epi32(sq_lo, lo);
        sq_hi = _mm_add_epi32(sq_hi, hi);
    }
}

}  // namespace

void krv_post_deblock_down_across_sse2(const uint8_t* src, uint8_t* dst, int src_stride, int dst_stride,
                                       int rows, int width, int flatness_limit) {
    const __m128i limit = _mm_set1_epi8(static_cast<char>(flatness_limit));
    const __m128i keep_first = _mm_setr_epi8(-1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i keep_last = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1);
    for (int r = 0; r < rows; ++r) {
        const uint8_t* s = row(src, src_stride, r);
        uint8_t* d = row(dst, dst_stride, r);
        // The horizontal pass needs two vertical results either side of each 16: the chunks
        // before and after stay in registers.
        __m128i prev = _mm_setzero_si128(), cur = vertical(s, src_stride, 0, limit);
        for (int x = 0; x < width; x += 16) {
            const __m128i next = x + 16 < width ? vertical(s, src_stride, x + 16, limit) : _mm_setzero_si128();
            const __m128i a = _mm_or_si128(_mm_slli_si128(cur, 2), _mm_srli_si128(prev, 14));
            const __m128i b = _mm_or_si128(_mm_slli_si128(cur, 1), _mm_srli_si128(prev, 15));
            const __m128i e = _mm_or_si128(_mm_srli_si128(cur, 1), _mm_slli_si128(next, 15));
            const __m128i f = _mm_or_si128(_mm_srli_si128(cur, 2), _mm_slli_si128(next, 14));
            __m128i out = five_tap(a, b, cur, e, f, limit);
            if (x == 0) out = select(keep_first, cur, out);
            if (x + 16 >= width) out = select(keep_last, cur, out);
            store16a(d + x, out);
            prev = cur;
            cur = next;
        }
    }
}

void krv_post_deblock_smooth_h_sse2(uint8_t* p, int stride, int rows, int cols, int variance_limit) {
    const __m128i limit = _mm_set1_epi32(variance_limit);
    for (int r = 0; r < rows; ++r) {
        uint8_t* q = row(p, stride, r);
        int sum0 = 0, sq0 = 0;
        for (int k = -8; k <= 6; ++k) {
            sum0 += q[k];
            sq0 += q[k] * q[k];
        }
        __m128i sum = _mm_set1_epi16(static_cast<int16_t>(sum0)), sq = _mm_set1_epi32(sq0);
        // The samples leaving the windows are the ones before the pass: the previous step's
        // centres, kept from before they were written.
        __m128i leaving = widen(q - 8);
        for (int x = 0; x < cols - 8; x += 8) {
            const __m128i centre = widen(q + x), entering = widen(q + x + 7);
            const __m128i sums = prefix16(sum, _mm_sub_epi16(entering, leaving));
            __m128i d_lo, d_hi;  // entering² − leaving²
            mul_wide(_mm_sub_epi16(entering, leaving), _mm_add_epi16(entering, leaving), d_lo, d_hi);
            const __m128i sq_lo = prefix32(sq, d_lo);
            const __m128i sq_hi = prefix32(_mm_shuffle_epi32(sq_lo, _MM_SHUFFLE(3, 3, 3, 3)), d_hi);
            store8(q + x, smooth8(centre, sums, sq_lo, sq_hi, limit));
            sum = _mm_set1_epi16(static_cast<int16_t>(_mm_extract_epi16(sums, 7)));
            sq = _mm_shuffle_epi32(sq_hi, _MM_SHUFFLE(3, 3, 3, 3));
            leaving = centre;
        }
    }
}

void krv_post_deblock_smooth_v_sse2(uint8_t* p, int stride, int rows, int cols, int variance_limit) {
    const __m128i limit = _mm_set1_epi32(variance_limit);
    for (int x = 0; x < cols; x += 8) {
        uint8_t* q = p + x;
        __m128i sum, sq_lo, sq_hi;
        window_start(q, stride, sum, sq_lo, sq_hi);
        for (int y = 0; y < rows; ++y) {
            // Row y − 8 still holds its value before the pass: this step is the one that
            // writes it.
            const __m128i entering = widen(row(q, stride, y + 7)), leaving = widen(row(q, stride, y - 8));
            sum = _mm_add_epi16(sum, _mm_sub_epi16(entering, leaving));
            __m128i d_lo, d_hi;
            mul_wide(_mm_sub_epi16(entering, leaving), _mm_add_epi16(entering, leaving), d_lo, d_hi);
            sq_lo = _mm_add_epi32(sq_lo, d_lo);
            sq_hi = _mm_add_epi32(sq_hi, d_hi);
            store8(row(q, stride, y - 8), smooth8(widen(row(q, stride, y)), sum, sq_lo, sq_hi, limit));
        }
    }
}

}  // namespace ns_avc
