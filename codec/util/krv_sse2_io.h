// Row addressing, unaligned SSE2 loads and stores of 4, 8 and 16 bytes, aligned ones of 16,
// lane sums and a lane select, shared by the codec's SIMD kernel files.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ns_util::sse2_io {
// Internal linkage on purpose: the includers compile parts of themselves for wider targets,
// and an out-of-line copy shared between files could be emitted with another target's
// instructions.
namespace {

inline uint8_t* row(uint8_t* p, int32_t stride, int y) {
    return p + static_cast<ptrdiff_t>(y) * stride;
}
inline const uint8_t* row(const uint8_t* p, int32_t stride, int y) {
    return p + static_cast<ptrdiff_t>(y) * stride;
}
inline __m128i load4(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
inline void store4(uint8_t* p, __m128i v) {
    const int32_t x = _mm_cvtsi128_si32(v);
    std::memcpy(p, &x, 4);
}
inline __m128i load8(const uint8_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void store8(uint8_t* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}
inline __m128i load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store16(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
inline __m128i load16a(const uint8_t* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store16a(uint8_t* p, __m128i v) {
    _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
}
// The sum of the four 32-bit lanes, and of the two 64-bit lanes (low 32 bits).
inline int32_t sum32x4(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}
inline int32_t sum64x2(__m128i v) {
    return _mm_cvtsi128_si32(_mm_add_epi64(v, _mm_unpackhi_epi64(v, v)));
}
// The 8 × 8 block of 16-bit lanes r[0..7] transposed into o[0..7] (o[k] is column k).
inline void transpose8x8_words(const __m128i* r, __m128i* o) {
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    o[0] = _mm_unpacklo_epi64(b0, b4);
    o[1] = _mm_unpackhi_epi64(b0, b4);
    o[2] = _mm_unpacklo_epi64(b1, b5);
    o[3] = _mm_unpackhi_epi64(b1, b5);
    o[4] = _mm_unpacklo_epi64(b2, b6);
    o[5] = _mm_unpackhi_epi64(b2, b6);
    o[6] = _mm_unpacklo_epi64(b3, b7);
    o[7] = _mm_unpackhi_epi64(b3, b7);
}

// `yes` where the mask's bits are set, `no` elsewhere.
inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

}  // namespace
}  // namespace ns_util::sse2_io
