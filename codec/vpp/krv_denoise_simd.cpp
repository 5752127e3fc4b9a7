// SSE2 and AVX2 members of the spatial denoiser's filters over runs of whole groups
// (krv_denoise.cpp holds the plain filters and the row ends). Samples widen to 16-bit
// lanes; every sum fits unsigned 16 bits: the luma's A + (256 − W)·c is at most 256·255,
// the chroma's weighted sum at most 64·255.
#include <immintrin.h>

#include "codec/util/krv_target.h"
#include "codec/vpp/krv_denoise.h"

namespace ns_vpp {

namespace {

struct lanes128 {
    using reg = __m128i;
    static constexpr int N = 8;
    static reg load(const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    }
    static void store(uint8_t* p, reg v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v)); }
    static reg set1(int v) { return _mm_set1_epi16(int16_t(v)); }
    static reg add(reg a, reg b) { return _mm_add_epi16(a, b); }
    static reg sub(reg a, reg b) { return _mm_sub_epi16(a, b); }
    static reg mul(reg a, reg b) { return _mm_mullo_epi16(a, b); }
    static reg subs(reg a, reg b) { return _mm_subs_epu16(a, b); }
    static reg bor(reg a, reg b) { return _mm_or_si128(a, b); }
    template <int S>
    static reg shr(reg a) { return _mm_srli_epi16(a, S); }
    template <int S>
    static reg shl(reg a) { return _mm_slli_epi16(a, S); }
};

namespace sse2 {
using V = lanes128;
#include "codec/vpp/krv_denoise_simd.inc"
}  // namespace sse2

}  // namespace

void krv_dn_luma_run_sse2(const uint8_t* s, uint8_t* d, int32_t ss, int32_t n) {
    for (int32_t g = 0; g < n; ++g) sse2::Luma(s + sse2::V::N * g, d + sse2::V::N * g, ss);
}
void krv_dn_chroma_run_sse2(const uint8_t* s, uint8_t* d, int32_t ss, int32_t n) {
    for (int32_t g = 0; g < n; ++g) sse2::Chroma(s + sse2::V::N * g, d + sse2::V::N * g, ss);
}

KRV_TARGET_BEGIN("avx2")

namespace {

struct lanes256 {
    using reg = __m256i;
    static constexpr int N = 16;
    static reg load(const uint8_t* p) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static void store(uint8_t* p, reg v) {
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
    }
    static reg set1(int v) { return _mm256_set1_epi16(int16_t(v)); }
    static reg add(reg a, reg b) { return _mm256_add_epi16(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_epi16(a, b); }
    static reg mul(reg a, reg b) { return _mm256_mullo_epi16(a, b); }
    static reg subs(reg a, reg b) { return _mm256_subs_epu16(a, b); }
    static reg bor(reg a, reg b) { return _mm256_or_si256(a, b); }
    template <int S>
    static reg shr(reg a) { return _mm256_srli_epi16(a, S); }
    template <int S>
    static reg shl(reg a) { return _mm256_slli_epi16(a, S); }
};

namespace avx2 {
using V = lanes256;
#include "codec/vpp/krv_denoise_simd.inc"
}  // namespace avx2

namespace avx2_128 {
using V = lanes128;
#include "codec/vpp/krv_denoise_simd.inc"
}  // namespace avx2_128

}  // namespace

void krv_dn_luma_run_avx2(const uint8_t* s, uint8_t* d, int32_t ss, int32_t n) {
    for (int32_t g = 0; g < n; ++g) avx2::Luma(s + avx2::V::N * g, d + avx2::V::N * g, ss);
}
void krv_dn_chroma_run_avx2(const uint8_t* s, uint8_t* d, int32_t ss, int32_t n) {
    for (int32_t g = 0; g < n; ++g) avx2::Chroma(s + avx2::V::N * g, d + avx2::V::N * g, ss);
}
// The 128-bit forms, compiled for AVX2.
void krv_dn_luma8_avx2(const uint8_t* s, uint8_t* d, int32_t ss) {
    avx2_128::Luma(s, d, ss);
}
void krv_dn_chroma8_avx2(const uint8_t* s, uint8_t* d, int32_t ss) {
    avx2_128::Chroma(s, d, ss);
}

KRV_TARGET_END

}  // namespace ns_vpp
