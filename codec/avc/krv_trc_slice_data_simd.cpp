// The SSE2 form of the transcoder's alpha blend: the same result as krvTrcAlphaBlend_c for
// every input. Every intermediate fits an unsigned 16-bit lane: under x (256 − a) + region x a
// + 128 is at most 255 x 256 + 128.
#include <emmintrin.h>

#include "codec/avc/krv_trc_slice_data.h"

namespace ns_avc {
namespace {

// Eight blended samples from eight 16-bit lanes each of under, region and alpha.
inline __m128i blend8(__m128i u, __m128i r, __m128i a) {
    const __m128i inverse = _mm_sub_epi16(_mm_set1_epi16(256), a);
    const __m128i sum =
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(u, inverse), _mm_mullo_epi16(r, a)), _mm_set1_epi16(128));
    return _mm_srli_epi16(sum, 8);
}

inline __m128i load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i load8(const uint8_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

void krvTrcAlphaBlend_sse2(uint8_t* out, const krvTrcMbPlanes& under, const krvTrcMbPlanes& region,
                           const uint8_t* alpha, int32_t alpha_stride) {
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < 16; ++y) {
        const __m128i u = load16(under.plane[0] + y * under.stride[0]);
        const __m128i r = load16(region.plane[0] + y * region.stride[0]);
        const __m128i a = load16(alpha + y * alpha_stride);
        const __m128i lo = blend8(_mm_unpacklo_epi8(u, zero), _mm_unpacklo_epi8(r, zero), _mm_unpacklo_epi8(a, zero));
        const __m128i hi = blend8(_mm_unpackhi_epi8(u, zero), _mm_unpackhi_epi8(r, zero), _mm_unpackhi_epi8(a, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * y), _mm_packus_epi16(lo, hi));
    }
    // A chroma sample takes the alpha of the even luma sample of the even row: the low byte of
    // each 16-bit lane of that row.
    const __m128i even = _mm_set1_epi16(0x00ff);
    for (int c = 1; c < 3; ++c) {
        uint8_t* to = out + 256 + 64 * (c - 1);
        for (int y = 0; y < 8; ++y) {
            const __m128i u = _mm_unpacklo_epi8(load8(under.plane[c] + y * under.stride[1]), zero);
            const __m128i r = _mm_unpacklo_epi8(load8(region.plane[c] + y * region.stride[1]), zero);
            const __m128i a = _mm_and_si128(load16(alpha + 2 * y * alpha_stride), even);
            const __m128i v = blend8(u, r, a);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 8 * y), _mm_packus_epi16(v, v));
        }
    }
}

}  // namespace ns_avc
