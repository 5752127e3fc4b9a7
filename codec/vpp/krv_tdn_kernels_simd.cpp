// SSE2 and AVX2 members of the temporal denoiser's kernels (krv_tdn_kernels.cpp holds the
// plain ones).
#include <immintrin.h>

#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"
#include "codec/vpp/krv_tdn_kernels.h"

namespace ns_vpp {

namespace {

namespace io = ns_util::sse2_io;

// Eight 16-bit lanes.
struct lanes128 {
    using reg = __m128i;
    static constexpr int N = 8;
    static reg zero() { return _mm_setzero_si128(); }
    static reg set1(int v) { return _mm_set1_epi16(int16_t(v)); }
    static reg load_bytes(const uint8_t* p) { return _mm_unpacklo_epi8(io::load8(p), _mm_setzero_si128()); }
    static void store_bytes(uint8_t* p, reg v) { io::store8(p, _mm_packus_epi16(v, v)); }
    static reg load_words(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store_words(int16_t* p, reg v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    // Four samples, each in two neighbouring lanes.
    static reg load_chroma(const uint8_t* p) {
        const __m128i w = _mm_unpacklo_epi8(io::load4(p), _mm_setzero_si128());
        return _mm_unpacklo_epi16(w, w);
    }
    static void store_chroma(uint8_t* p, reg v) {
        const __m128i even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(v, 16), 16), _mm_setzero_si128());
        io::store4(p, _mm_packus_epi16(even, even));
    }
    static reg add(reg a, reg b) { return _mm_add_epi16(a, b); }
    static reg sub(reg a, reg b) { return _mm_sub_epi16(a, b); }
    static reg mullo(reg a, reg b) { return _mm_mullo_epi16(a, b); }
    static reg mulhi(reg a, reg b) { return _mm_mulhi_epi16(a, b); }
    static reg max(reg a, reg b) { return _mm_max_epi16(a, b); }
    static reg min(reg a, reg b) { return _mm_min_epi16(a, b); }
    static reg cmpgt(reg a, reg b) { return _mm_cmpgt_epi16(a, b); }
    static reg band(reg a, reg b) { return _mm_and_si128(a, b); }
    static reg shl2(reg a) { return _mm_slli_epi16(a, 2); }
    static reg shr1(reg a) { return _mm_srli_epi16(a, 1); }
    // Each lane and its pair neighbour.
    static reg pair_and(reg m) {
        return _mm_and_si128(m, _mm_shufflehi_epi16(_mm_shufflelo_epi16(m, 0xb1), 0xb1));
    }
};

namespace sse2 {
using V = lanes128;
#include "codec/vpp/krv_tdn_simd.inc"
}  // namespace sse2

}  // namespace

int32_t krv_tdn_sad16x16_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    __m128i sum = _mm_setzero_si128();
    for (int y = 0; y < 16; y += 2) {
        sum = _mm_add_epi32(sum, _mm_sad_epu8(io::load16(io::row(a, as, y)), io::load16(io::row(b, bs, y))));
        sum = _mm_add_epi32(sum, _mm_sad_epu8(io::load16(io::row(a, as, y + 1)), io::load16(io::row(b, bs, y + 1))));
    }
    return (_mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum))) >> 4;
}

int32_t krv_tdn_sad8x8_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    __m128i sum = _mm_setzero_si128();
    for (int y = 0; y < 8; y += 2) {
        const __m128i x = _mm_unpacklo_epi64(io::load8(io::row(a, as, y)), io::load8(io::row(a, as, y + 1)));
        const __m128i r = _mm_unpacklo_epi64(io::load8(io::row(b, bs, y)), io::load8(io::row(b, bs, y + 1)));
        sum = _mm_add_epi32(sum, _mm_sad_epu8(x, r));
    }
    return (_mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum))) >> 2;
}

void krv_tdn_box5x5_sse2(const uint8_t* src, uint8_t* dst, int16_t* c, int32_t width, int32_t rows, int32_t stride) {
    sse2::Box5x5(src, dst, c, width, rows, stride);
}

void krv_tdn_blend_sse2(const krv_tdn_blend_planes& p, int32_t width, int32_t rows, const int32_t* reciprocals) {
    sse2::Blend(p, width, rows, reciprocals);
}

KRV_TARGET_BEGIN("avx2")

namespace {

// Sixteen 16-bit lanes.
struct lanes256 {
    using reg = __m256i;
    static constexpr int N = 16;
    static reg zero() { return _mm256_setzero_si256(); }
    static reg set1(int v) { return _mm256_set1_epi16(int16_t(v)); }
    static reg load_bytes(const uint8_t* p) { return _mm256_cvtepu8_epi16(io::load16(p)); }
    static void store_bytes(uint8_t* p, reg v) {
        io::store16(p, _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08)));
    }
    static reg load_words(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store_words(int16_t* p, reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    // Eight samples, each in two neighbouring lanes.
    static reg load_chroma(const uint8_t* p) {
        const __m256i d = _mm256_cvtepu8_epi32(io::load8(p));
        return _mm256_or_si256(d, _mm256_slli_epi32(d, 16));
    }
    static void store_chroma(uint8_t* p, reg v) {
        const __m256i even = _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(even, even), _mm256_setzero_si256());
        // Samples 0..3 lead the low half, 4..7 the high half.
        io::store8(p, _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)));
    }
    static reg add(reg a, reg b) { return _mm256_add_epi16(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_epi16(a, b); }
    static reg mullo(reg a, reg b) { return _mm256_mullo_epi16(a, b); }
    static reg mulhi(reg a, reg b) { return _mm256_mulhi_epi16(a, b); }
    static reg max(reg a, reg b) { return _mm256_max_epi16(a, b); }
    static reg min(reg a, reg b) { return _mm256_min_epi16(a, b); }
    static reg cmpgt(reg a, reg b) { return _mm256_cmpgt_epi16(a, b); }
    static reg band(reg a, reg b) { return _mm256_and_si256(a, b); }
    static reg shl2(reg a) { return _mm256_slli_epi16(a, 2); }
    static reg shr1(reg a) { return _mm256_srli_epi16(a, 1); }
    static reg pair_and(reg m) {
        return _mm256_and_si256(m, _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(m, 0xb1), 0xb1));
    }
};

namespace avx2 {
using V = lanes256;
#include "codec/vpp/krv_tdn_simd.inc"
}  // namespace avx2

}  // namespace

void krv_tdn_box5x5_avx2(const uint8_t* src, uint8_t* dst, int16_t* c, int32_t width, int32_t rows, int32_t stride) {
    avx2::Box5x5(src, dst, c, width, rows, stride);
}

void krv_tdn_blend_avx2(const krv_tdn_blend_planes& p, int32_t width, int32_t rows, const int32_t* reciprocals) {
    avx2::Blend(p, width, rows, reciprocals);
}

KRV_TARGET_END

}  // namespace ns_vpp
