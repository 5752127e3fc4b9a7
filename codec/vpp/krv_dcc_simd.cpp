// SSE2, SSE4.1 and AVX2 members of the directional scaler's map and luma kernels
// (krv_dcc.cpp holds the plain ones).
#include <immintrin.h>

#include <cstdlib>
#include <cstring>

#include "codec/util/krv_target.h"
#include "codec/vpp/krv_dcc.h"
#include "codec/vpp/krv_dcc_samples.h"

namespace ns_vpp {

namespace {

// Eight 16-bit lanes, sixteen byte lanes.
struct lanes_sse2 {
    using reg = __m128i;
    static constexpr int N = 8;
    static constexpr int kBytes = 16;
    // All loads and stores here are the unaligned forms, so a kernel may start at any byte of a
    // row; each one touches exactly kBytes bytes.
    static reg loadb(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void storeb(uint8_t* p, reg v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    // Reads only eight bytes and interleaves them with zeros, so byte 200 becomes the 16-bit lane
    // 0x00C8.
    static reg load8(const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    }
    static reg load16(const uint8_t* p) { return loadb(p); }
    static void store16(uint8_t* p, reg v) { storeb(p, v); }
    // Only the low 16 bits of v are kept: 65535 sets every bit, which unsigned steps read as 65535
    // and cmpgt and min16 read as -1.
    static reg set1(int32_t v) { return _mm_set1_epi16(int16_t(v)); }
    static reg add(reg a, reg b) { return _mm_add_epi16(a, b); }
    // Keeps the low half of each product, the same for signed and unsigned lanes; a product above
    // 65535 wraps.
    static reg mul(reg a, reg b) { return _mm_mullo_epi16(a, b); }
    // Saturates at zero: 9 - 5 gives 4 and 5 - 9 gives 0, so the two orders OR-ed together give an
    // absolute difference.
    static reg subs_u16(reg a, reg b) { return _mm_subs_epu16(a, b); }
    static reg subs_u8(reg a, reg b) { return _mm_subs_epu8(a, b); }
    // The comparison is signed, so a lane of 0x8000 or more counts as negative and wins the
    // minimum.
    static reg min16(reg a, reg b) { return _mm_min_epi16(a, b); }
    static reg shr(reg a, int n) { return _mm_srli_epi16(a, n); }
    static reg shl(reg a, int n) { return _mm_slli_epi16(a, n); }
    static reg band(reg a, reg b) { return _mm_and_si128(a, b); }
    static reg bor(reg a, reg b) { return _mm_or_si128(a, b); }
    static reg bxor(reg a, reg b) { return _mm_xor_si128(a, b); }
    static reg cmpgt(reg a, reg b) { return _mm_cmpgt_epi16(a, b); }
    // Picks bit by bit, so each mask lane must be all ones or all zeros, as cmpgt yields; any
    // other mask would mix bits of a and b.
    static reg select(reg mask, reg a, reg b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
};

namespace sse2 {
using V = lanes_sse2;
#include "codec/vpp/krv_dcc_simd.inc"
}  // namespace sse2

KRV_TARGET_BEGIN("sse4.1")

// The SSE2 steps with SSE4.1's widening load and blend.
struct lanes_sse41 : lanes_sse2 {
    // This hides the base's static member rather than overriding it: code gets it only by naming
    // it through lanes_sse41, as the kernels do through V.
    static reg load8(const uint8_t* p) {
        return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    // The blend takes its second operand where a mask byte has its top bit set, hence b before a.
    // For masks from cmpgt the result equals the SSE2 form's.
    static reg select(reg mask, reg a, reg b) { return _mm_blendv_epi8(b, a, mask); }
};

namespace sse41 {
using V = lanes_sse41;
#include "codec/vpp/krv_dcc_simd.inc"
}  // namespace sse41

KRV_TARGET_END

KRV_TARGET_BEGIN("avx2")

// Sixteen 16-bit lanes, thirty-two byte lanes.
struct lanes_avx2 {
    using reg = __m256i;
    static constexpr int N = 16;
    static constexpr int kBytes = 32;
    static reg loadb(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void storeb(uint8_t* p, reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static reg load8(const uint8_t* p) {
        // Widens sixteen bytes in order across the whole register; a 256-bit unpack works within
        // each 128-bit half and would leave the lanes out of order.
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static reg load16(const uint8_t* p) { return loadb(p); }
    static void store16(uint8_t* p, reg v) { storeb(p, v); }
    static reg set1(int32_t v) { return _mm256_set1_epi16(int16_t(v)); }
    static reg add(reg a, reg b) { return _mm256_add_epi16(a, b); }
    static reg mul(reg a, reg b) { return _mm256_mullo_epi16(a, b); }
    static reg subs_u16(reg a, reg b) { return _mm256_subs_epu16(a, b); }
    static reg subs_u8(reg a, reg b) { return _mm256_subs_epu8(a, b); }
    static reg min16(reg a, reg b) { return _mm256_min_epi16(a, b); }
    static reg shr(reg a, int n) { return _mm256_srli_epi16(a, n); }
    static reg shl(reg a, int n) { return _mm256_slli_epi16(a, n); }
    static reg band(reg a, reg b) { return _mm256_and_si256(a, b); }
    static reg bor(reg a, reg b) { return _mm256_or_si256(a, b); }
    static reg bxor(reg a, reg b) { return _mm256_xor_si256(a, b); }
    static reg cmpgt(reg a, reg b) { return _mm256_cmpgt_epi16(a, b); }
    // The operands are swapped as in the SSE4.1 blend, so a set mask still selects a.
    static reg select(reg mask, reg a, reg b) { return _mm256_blendv_epi8(b, a, mask); }
};

namespace avx2 {
using V = lanes_avx2;
#include "codec/vpp/krv_dcc_simd.inc"
}  // namespace avx2

KRV_TARGET_END

}  // namespace

void krv_dcc_gradient_sse2(const uint8_t* src, int32_t ss, uint8_t* anti, uint8_t* diag, uint8_t* vert,
                           uint8_t* horiz, int32_t w, int32_t h) {
    sse2::Gradient(src, ss, anti, diag, vert, horiz, w, h);
}
// Must be called only on a processor with AVX2, since nothing here tests for it and the
// instructions fault elsewhere. The same holds for the other entry points and their instruction
// sets.
void krv_dcc_gradient_avx2(const uint8_t* src, int32_t ss, uint8_t* anti, uint8_t* diag, uint8_t* vert,
                           uint8_t* horiz, int32_t w, int32_t h) {
    avx2::Gradient(src, ss, anti, diag, vert, horiz, w, h);
}
void krv_dcc_luma_sse2(const uint8_t* maps, int32_t t, const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds,
                       int32_t w, int32_t h) {
    sse2::Luma(maps, t, src, ss, dst, ds, w, h);
}
void krv_dcc_luma_sse41(const uint8_t* maps, int32_t t, const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds,
                        int32_t w, int32_t h) {
    sse41::Luma(maps, t, src, ss, dst, ds, w, h);
}
void krv_dcc_luma_avx2(const uint8_t* maps, int32_t t, const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds,
                       int32_t w, int32_t h) {
    avx2::Luma(maps, t, src, ss, dst, ds, w, h);
}

}  // namespace ns_vpp
