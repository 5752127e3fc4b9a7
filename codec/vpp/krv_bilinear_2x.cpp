/*
 * Doubles a plane by taking the gap between two neighbouring source rows at a time: each gap gives
 * two output rows, outer and inner columns being written apart, while the first and last output
 * rows repeat a source row. The SSE2 form keeps this order and hands the columns left after its
 * vector steps to the same scalar helpers. The selector picks the form from the CPU flags.
 */
#include "codec/vpp/krv_bilinear_2x.h"

#include <emmintrin.h>

#include "codec/util/krv_cpu.h"

namespace ns_vpp {

namespace {

// An outer output row: each source sample twice.
void RepeatRow(uint8_t* d, const uint8_t* s, int32_t w) {
    for (int32_t x = 0; x < w; ++x) d[2 * x] = d[2 * x + 1] = s[x];
}

// The two outer columns of the output rows between source rows s0 and s1.
void OuterColumns(uint8_t* d0, uint8_t* d1, const uint8_t* s0, const uint8_t* s1, int32_t w) {
    // With w = 1 both entries read source column 0 and write output columns 0 and 1, so a single
    // column is still doubled.
    const int32_t columns[2][2] = {{0, 0}, {w - 1, 2 * w - 1}};  // source, output
    for (const auto& [x, j] : columns) {
        d0[j] = uint8_t((3 * s0[x] + s1[x] + 2) >> 2);
        d1[j] = uint8_t((s0[x] + 3 * s1[x] + 2) >> 2);
    }
}

// Inner columns of the two output rows from source columns x and x + 1.
inline void InnerPair(uint8_t* d0, uint8_t* d1, const uint8_t* s0, const uint8_t* s1, int32_t x) {
    const int32_t a = s0[x], b = s0[x + 1], c = s1[x], d = s1[x + 1];
    d0[2 * x + 1] = uint8_t((9 * a + 3 * b + 3 * c + d + 8) >> 4);
    d0[2 * x + 2] = uint8_t((3 * a + 9 * b + c + 3 * d + 8) >> 4);
    d1[2 * x + 1] = uint8_t((3 * a + b + 9 * c + 3 * d + 8) >> 4);
    d1[2 * x + 2] = uint8_t((a + 3 * b + 3 * c + 9 * d + 8) >> 4);
}

}  // namespace

void krv_bilinear_upsample_2x(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w, int32_t h) {
    if (w < 1 || h < 1) return;
    RepeatRow(dst, src, w);
    // Gap y fills output rows 2y + 1 and 2y + 2, between the repeated rows 0 and 2h − 1. A plane
    // of one row has no gap and gets its row twice.
    for (int32_t y = 0; y + 1 < h; ++y) {
        const uint8_t* s0 = src + int64_t(y) * ss;
        const uint8_t* s1 = s0 + ss;
        uint8_t* d0 = dst + int64_t(2 * y + 1) * ds;
        uint8_t* d1 = d0 + ds;
        OuterColumns(d0, d1, s0, s1, w);
        for (int32_t x = 0; x + 1 < w; ++x) InnerPair(d0, d1, s0, s1, x);
    }
    RepeatRow(dst + int64_t(2 * h - 1) * ds, src + int64_t(h - 1) * ss, w);
}

void krv_bilinear_upsample_2x_sse2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w,
                                   int32_t h) {
    if (w < 1 || h < 1) return;
    const auto repeat = [w](uint8_t* d, const uint8_t* s) {
        int32_t x = 0;
        for (; x + 16 <= w; x += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * x), _mm_unpacklo_epi8(v, v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * x + 16), _mm_unpackhi_epi8(v, v));
        }
        RepeatRow(d + 2 * x, s + x, w - x);
    };
    const __m128i zero = _mm_setzero_si128(), three = _mm_set1_epi16(3), eight = _mm_set1_epi16(8);
    const auto load = [zero](const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    };
    // (9p + 3q + 3r + s + 8) >> 4 as 8·p + (p + 3(q + r)) + s + 8.
    const auto weigh = [&](__m128i p, __m128i q, __m128i r, __m128i s) {
        // Sixteen-bit lanes suffice: four samples of 255 reach 16 × 255 + 8 = 4088.
        const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p, 3), p),
                                          _mm_mullo_epi16(_mm_add_epi16(q, r), three));
        return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(sum, s), eight), 4);
    };
    // Two output values per source column, interleaved (both at most 255).
    const auto store = [](uint8_t* d, __m128i first, __m128i second) {
        // The second value is shifted into the high byte of its lane, so in memory it follows the
        // first.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(first, _mm_slli_epi16(second, 8)));
    };
    repeat(dst, src);
    for (int32_t y = 0; y + 1 < h; ++y) {
        const uint8_t* s0 = src + int64_t(y) * ss;
        const uint8_t* s1 = s0 + ss;
        uint8_t* d0 = dst + int64_t(2 * y + 1) * ds;
        uint8_t* d1 = d0 + ds;
        OuterColumns(d0, d1, s0, s1, w);
        int32_t x = 0;
        // The strict comparison keeps column x + 8 inside the row. The last byte stored is 2x +
        // 16, at most 2w − 2, so the outer column at 2w − 1 stays as written.
        for (; x + 8 < w; x += 8) {  // reads columns x .. x + 8
            const __m128i a = load(s0 + x), b = load(s0 + x + 1), c = load(s1 + x), d = load(s1 + x + 1);
            // The order of the arguments sets the weights: the nearest sample, its two side
            // neighbours, then the diagonal.
            store(d0 + 2 * x + 1, weigh(a, b, c, d), weigh(b, a, d, c));
            store(d1 + 2 * x + 1, weigh(c, a, d, b), weigh(d, b, c, a));
        }
        for (; x + 1 < w; ++x) InnerPair(d0, d1, s0, s1, x);
    }
    repeat(dst + int64_t(2 * h - 1) * ds, src + int64_t(h - 1) * ss);
}

krv_upsample_2x_fn krv_bilinear_upsample_2x_for(uint32_t cpu_flags) {
    return (cpu_flags & ns_util::krv_cpu::sse2) ? &krv_bilinear_upsample_2x_sse2 : &krv_bilinear_upsample_2x;
}

}  // namespace ns_vpp
