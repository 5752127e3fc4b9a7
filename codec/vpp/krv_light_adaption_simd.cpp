// SSE2 and AVX2 members of the light adaption's apply step (krv_light_adaption.cpp holds
// the plain one). The SSE2 member looks the gains up one by one; the AVX2 member gathers the
// pair table at (odd sample << 8) | even sample and so fetches two neighbouring gains at once.
#include <immintrin.h>

#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"
#include "codec/vpp/krv_light_adaption.h"

namespace ns_vpp {

namespace {

namespace io = ns_util::sse2_io;

struct lanes128 {
    using reg = __m128i;
    static constexpr int N = 8;
    static reg set1(int v) { return _mm_set1_epi16(int16_t(v)); }
    static reg load_bytes(const uint8_t* p) { return _mm_unpacklo_epi8(io::load8(p), _mm_setzero_si128()); }
    static void store_bytes(uint8_t* p, reg v) { io::store8(p, _mm_packus_epi16(v, v)); }
    static reg gains(const uint8_t* y, const uint32_t* pairs) {
        return _mm_setr_epi16(int16_t(pairs[y[0]]), int16_t(pairs[y[1]]), int16_t(pairs[y[2]]), int16_t(pairs[y[3]]),
                              int16_t(pairs[y[4]]), int16_t(pairs[y[5]]), int16_t(pairs[y[6]]), int16_t(pairs[y[7]]));
    }
    // Four samples, each in two neighbouring lanes.
    static reg load_chroma(const uint8_t* p) {
        const __m128i w = _mm_unpacklo_epi8(io::load4(p), _mm_setzero_si128());
        return _mm_unpacklo_epi16(w, w);
    }
    static void store_chroma(uint8_t* p, reg v) {
        const __m128i even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(v, 16), 16), _mm_setzero_si128());
        io::store4(p, _mm_packus_epi16(even, even));
    }
    static reg pair_sum(reg a) { return _mm_add_epi16(a, _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, 0xb1), 0xb1)); }
    static reg add(reg a, reg b) { return _mm_add_epi16(a, b); }
    static reg sub(reg a, reg b) { return _mm_sub_epi16(a, b); }
    static reg mullo(reg a, reg b) { return _mm_mullo_epi16(a, b); }
    static reg shr8(reg a) { return _mm_srli_epi16(a, 8); }
    static reg shr5(reg a) { return _mm_srli_epi16(a, 5); }
    static reg sra6(reg a) { return _mm_srai_epi16(a, 6); }
};

namespace sse2 {
using V = lanes128;
#include "codec/vpp/krv_light_adaption_simd.inc"
}  // namespace sse2

}  // namespace

void krv_la_apply_sse2(const krv_la_planes& p, const uint32_t* pairs, int32_t w, int32_t h) {
    sse2::Apply(p, pairs, w, h);
}

KRV_TARGET_BEGIN("avx2")

namespace {

struct lanes256 {
    using reg = __m256i;
    static constexpr int N = 16;
    static reg set1(int v) { return _mm256_set1_epi16(int16_t(v)); }
    static reg load_bytes(const uint8_t* p) { return _mm256_cvtepu8_epi16(io::load16(p)); }
    static void store_bytes(uint8_t* p, reg v) {
        io::store16(p, _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08)));
    }
    // Each 16-bit pair of samples is an index: gain[odd] << 16 | gain[even], in sample order.
    static reg gains(const uint8_t* y, const uint32_t* pairs) {
        const __m256i index = _mm256_cvtepu16_epi32(io::load16(y));
        return _mm256_i32gather_epi32(reinterpret_cast<const int*>(pairs), index, 4);
    }
    static reg load_chroma(const uint8_t* p) {
        const __m256i d = _mm256_cvtepu8_epi32(io::load8(p));
        return _mm256_or_si256(d, _mm256_slli_epi32(d, 16));
    }
    static void store_chroma(uint8_t* p, reg v) {
        const __m256i even = _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(even, even), _mm256_setzero_si256());
        io::store8(p, _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)));
    }
    static reg pair_sum(reg a) {
        return _mm256_add_epi16(a, _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(a, 0xb1), 0xb1));
    }
    static reg add(reg a, reg b) { return _mm256_add_epi16(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_epi16(a, b); }
    static reg mullo(reg a, reg b) { return _mm256_mullo_epi16(a, b); }
    static reg shr8(reg a) { return _mm256_srli_epi16(a, 8); }
    static reg shr5(reg a) { return _mm256_srli_epi16(a, 5); }
    static reg sra6(reg a) { return _mm256_srai_epi16(a, 6); }
};

namespace avx2 {
using V = lanes256;
#include "codec/vpp/krv_light_adaption_simd.inc"
}  // namespace avx2

}  // namespace

void krv_la_apply_avx2(const krv_la_planes& p, const uint32_t* pairs, int32_t w, int32_t h) {
    avx2::Apply(p, pairs, w, h);
}

KRV_TARGET_END

}  // namespace ns_vpp
