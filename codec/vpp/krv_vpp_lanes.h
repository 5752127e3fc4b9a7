// Lane types shared by the pre-processing library's SIMD kernel files: x128 (SSE2) and x256
// (AVX2) hold B bytes, N 16-bit lanes or N / 2 32-bit lanes of one register. A kernel
// written once over a lane type V (an .inc file included in a namespace that names V) gives
// the SSE2 and the AVX2 member; files add their special operations by deriving.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"

namespace ns_vpp::vpp_lanes {
// Internal linkage, as in sse2_io: each includer compiles its own copy for its targets.
namespace {

namespace io = ns_util::sse2_io;

// Static wrappers only, with the same names and meanings as in x256, so a kernel must step its
// pointers by B, N or N / 2 and not by fixed numbers. A member added here needs its twin there if
// shared kernels are to use it.
struct x128 {
    using reg = __m128i;
    static constexpr int B = 16;  // bytes
    static constexpr int N = 8;   // 16-bit lanes
    static reg zero() { return _mm_setzero_si128(); }
    static reg set1_8(int v) { return _mm_set1_epi8(char(v)); }
    // Keeps the low 16 bits of v: 65535 fills the lanes with -1, which the signed max, min and
    // cmpgt then see as negative.
    static reg set1(int v) { return _mm_set1_epi16(int16_t(v)); }
    static reg set1_32(int v) { return _mm_set1_epi32(v); }
    static reg load(const uint8_t* p) { return io::load16(p); }
    static void store(uint8_t* p, reg v) { io::store16(p, v); }
    // N bytes in 16-bit lanes, and back with unsigned saturation.
    static reg load_bytes(const uint8_t* p) { return _mm_unpacklo_epi8(io::load8(p), _mm_setzero_si128()); }
    // Lanes are read as signed: -3 stores 0 and 300 stores 255. Packing v with itself only fills
    // the upper half, which is not stored.
    static void store_bytes(uint8_t* p, reg v) { io::store8(p, _mm_packus_epi16(v, v)); }
    static reg load_words(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store_words(int16_t* p, reg v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    // Two 16-bit registers to B bytes with unsigned saturation, in order.
    static reg pack_bytes(reg lo, reg hi) { return _mm_packus_epi16(lo, hi); }
    // N / 2 chroma samples, each in two neighbouring lanes, and back from the even lanes.
    static reg load_chroma(const uint8_t* p) {
        // Four samples a b c d become the lanes a a b b c c d d, so each chroma sample lines up
        // with the two luma pixels it covers.
        const __m128i w = _mm_unpacklo_epi8(io::load4(p), _mm_setzero_si128());
        return _mm_unpacklo_epi16(w, w);
    }
    static void store_chroma(uint8_t* p, reg v) {
        // The shift pair drops the odd lane and sign-extends the even one, so the signed pack
        // cannot change its value. Lanes (300, 7) give 300, which the byte pack then clamps to
        // 255; lanes (-3, 9) give 0.
        const __m128i even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(v, 16), 16), _mm_setzero_si128());
        io::store4(p, _mm_packus_epi16(even, even));
    }
    // Zero-extends, so pack_bytes(lo_words(x), hi_words(x)) gives x back.
    static reg lo_words(reg bytes) { return _mm_unpacklo_epi8(bytes, _mm_setzero_si128()); }
    static reg hi_words(reg bytes) { return _mm_unpackhi_epi8(bytes, _mm_setzero_si128()); }

    // With cmpeq8 this makes an unsigned test: cmpeq8(min_u8(a, b), a) is 0xff in the bytes where
    // a <= b.
    static reg min_u8(reg a, reg b) { return _mm_min_epu8(a, b); }
    static reg cmpeq8(reg a, reg b) { return _mm_cmpeq_epi8(a, b); }
    // Wraps modulo 2^16 and does not saturate, so a kernel has to keep its sums within 16 bits.
    static reg add(reg a, reg b) { return _mm_add_epi16(a, b); }
    static reg sub(reg a, reg b) { return _mm_sub_epi16(a, b); }
    static reg mullo(reg a, reg b) { return _mm_mullo_epi16(a, b); }
    // Signed product shifted right by 16, rounding down: 1000 times 16384 gives 250, and -1 times
    // 1 gives -1.
    static reg mulhi(reg a, reg b) { return _mm_mulhi_epi16(a, b); }
    static reg max(reg a, reg b) { return _mm_max_epi16(a, b); }
    static reg min(reg a, reg b) { return _mm_min_epi16(a, b); }
    static reg cmpgt(reg a, reg b) { return _mm_cmpgt_epi16(a, b); }
    static reg band(reg a, reg b) { return _mm_and_si128(a, b); }
    static reg bxor(reg a, reg b) { return _mm_xor_si128(a, b); }
    static reg bor(reg a, reg b) { return _mm_or_si128(a, b); }
    // The inverted operand is the first one. For a compare mask m, bor(band(m, a), andnot(m, b))
    // takes a where m is set and b elsewhere.
    static reg andnot(reg a, reg b) { return _mm_andnot_si128(a, b); }  // ~a & b
    // Shifts in zeros, so it suits unsigned lanes: -4 shifted by 1 becomes 32766 here, but -2 with
    // sra.
    template <int n>
    static reg shr(reg a) {
        return _mm_srli_epi16(a, n);
    }
    template <int n>
    static reg shl(reg a) {
        return _mm_slli_epi16(a, n);
    }
    template <int n>
    static reg sra(reg a) {
        return _mm_srai_epi16(a, n);
    }
    // Adds the products of neighbouring lanes into N / 2 signed 32-bit lanes. The sum wraps only
    // when all four factors are -32768.
    static reg madd(reg a, reg b) { return _mm_madd_epi16(a, b); }
    static reg add32(reg a, reg b) { return _mm_add_epi32(a, b); }
    static reg cmpgt32(reg a, reg b) { return _mm_cmpgt_epi32(a, b); }
    // 32-bit lanes, each at most 2^31 − 1, added into 64-bit lanes.
    static reg add_wide(reg acc, reg v) {
        // Interleaving with zero widens without sign, so a lane of -1 would add 4294967295.
        return _mm_add_epi64(acc, _mm_add_epi64(_mm_unpacklo_epi32(v, _mm_setzero_si128()),
                                                _mm_unpackhi_epi32(v, _mm_setzero_si128())));
    }
    // Adds the two 64-bit halves, the closing step after a run of add_wide.
    static int64_t sum64(reg v) { return _mm_cvtsi128_si64(v) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)); }

    // Single precision over N / 2 lanes.
    using freg = __m128;
    static freg load_floats(const uint8_t* p) {
        const __m128i w = _mm_unpacklo_epi8(io::load4(p), _mm_setzero_si128());
        return _mm_cvtepi32_ps(_mm_unpacklo_epi16(w, _mm_setzero_si128()));
    }
    static freg fset1(float v) { return _mm_set1_ps(v); }
    static freg fmul(freg a, freg b) { return _mm_mul_ps(a, b); }
    static freg fadd(freg a, freg b) { return _mm_add_ps(a, b); }
    // The operand order matters: with the limit as b, a NaN in a comes out as the limit.
    static freg fmin(freg a, freg b) { return _mm_min_ps(a, b); }  // b where either is NaN
    // Rounds toward zero, 2.9 to 2 and -2.9 to -2; add 0.5 first to round non-negative values to
    // nearest. NaN and values beyond int32 become -2^31.
    static reg truncate(freg a) { return _mm_cvttps_epi32(a); }
    // 32-bit lanes (0..255 each) to N / 2 bytes.
    static void store_dwords_as_bytes(uint8_t* p, reg v) {
        // Both packs saturate, so a stray 300 is stored as 255 and a negative lane as 0.
        const __m128i w = _mm_packs_epi32(v, v);
        io::store4(p, _mm_packus_epi16(w, w));
    }
};

}  // namespace
}  // namespace ns_vpp::vpp_lanes

KRV_TARGET_BEGIN("avx2")

namespace ns_vpp::vpp_lanes {
namespace {

// The AVX2 twin of x128, to be run only where the processor has AVX2. The 256-bit pack and unpack
// instructions work inside each 128-bit half, so members that must keep sample order across the
// register permute afterwards or widen from a 128-bit half.
struct x256 {
    using reg = __m256i;
    static constexpr int B = 32;
    static constexpr int N = 16;
    static reg zero() { return _mm256_setzero_si256(); }
    static reg set1_8(int v) { return _mm256_set1_epi8(char(v)); }
    static reg set1(int v) { return _mm256_set1_epi16(int16_t(v)); }
    static reg set1_32(int v) { return _mm256_set1_epi32(v); }
    static reg load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(uint8_t* p, reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static reg load_bytes(const uint8_t* p) { return _mm256_cvtepu8_epi16(io::load16(p)); }
    static void store_bytes(uint8_t* p, reg v) {
        // Packing leaves the 64-bit quarters low, low, high, high. Selector 0x08 brings quarters 0
        // and 2 together in the lower half, giving the 16 bytes in order.
        io::store16(p, _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08)));
    }
    static reg load_words(const int16_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    static void store_words(int16_t* p, reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static reg pack_bytes(reg lo, reg hi) {
        // The pack yields lo's first half, hi's first half, lo's second, hi's second; 0xd8 picks
        // quarters 0, 2, 1, 3 to put all of lo before hi.
        return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xd8);
    }
    static reg load_chroma(const uint8_t* p) {
        // Each sample is widened to 32 bits and copied into the upper lane: 0xc8 becomes
        // 0x00c800c8.
        const __m256i d = _mm256_cvtepu8_epi32(io::load8(p));
        return _mm256_or_si256(d, _mm256_slli_epi32(d, 16));
    }
    static void store_chroma(uint8_t* p, reg v) {
        const __m256i even = _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
        // After both packs the first four bytes of each 128-bit half hold that half's samples, so
        // interleaving the halves by 32 bits joins the eight bytes in order.
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(even, even), _mm256_setzero_si256());
        io::store8(p, _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)));
    }
    // Widening a whole 128-bit half keeps bytes 0 to 15 here and 16 to 31 in hi_words; a 256-bit
    // unpack would mix the two ranges.
    static reg lo_words(reg bytes) { return _mm256_cvtepu8_epi16(_mm256_castsi256_si128(bytes)); }
    static reg hi_words(reg bytes) { return _mm256_cvtepu8_epi16(_mm256_extracti128_si256(bytes, 1)); }

    static reg min_u8(reg a, reg b) { return _mm256_min_epu8(a, b); }
    static reg cmpeq8(reg a, reg b) { return _mm256_cmpeq_epi8(a, b); }
    static reg add(reg a, reg b) { return _mm256_add_epi16(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_epi16(a, b); }
    static reg mullo(reg a, reg b) { return _mm256_mullo_epi16(a, b); }
    static reg mulhi(reg a, reg b) { return _mm256_mulhi_epi16(a, b); }
    static reg max(reg a, reg b) { return _mm256_max_epi16(a, b); }
    static reg min(reg a, reg b) { return _mm256_min_epi16(a, b); }
    static reg cmpgt(reg a, reg b) { return _mm256_cmpgt_epi16(a, b); }
    static reg band(reg a, reg b) { return _mm256_and_si256(a, b); }
    static reg bxor(reg a, reg b) { return _mm256_xor_si256(a, b); }
    static reg bor(reg a, reg b) { return _mm256_or_si256(a, b); }
    static reg andnot(reg a, reg b) { return _mm256_andnot_si256(a, b); }
    template <int n>
    static reg shr(reg a) {
        return _mm256_srli_epi16(a, n);
    }
    template <int n>
    static reg shl(reg a) {
        return _mm256_slli_epi16(a, n);
    }
    template <int n>
    static reg sra(reg a) {
        return _mm256_srai_epi16(a, n);
    }
    static reg madd(reg a, reg b) { return _mm256_madd_epi16(a, b); }
    static reg add32(reg a, reg b) { return _mm256_add_epi32(a, b); }
    static reg cmpgt32(reg a, reg b) { return _mm256_cmpgt_epi32(a, b); }
    static reg add_wide(reg acc, reg v) {
        // The unpacks pair lanes within each half (0 with 2, 1 with 3, 4 with 6, 5 with 7). Only
        // the total from sum64 has a meaning, not a single 64-bit lane.
        return _mm256_add_epi64(acc, _mm256_add_epi64(_mm256_unpacklo_epi32(v, _mm256_setzero_si256()),
                                                      _mm256_unpackhi_epi32(v, _mm256_setzero_si256())));
    }
    static int64_t sum64(reg v) {
        // Folds the upper half onto the lower, then adds the remaining two lanes as x128 does.
        const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        return _mm_cvtsi128_si64(s) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s));
    }

    using freg = __m256;
    static freg load_floats(const uint8_t* p) {
        return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(io::load8(p)));
    }
    static freg fset1(float v) { return _mm256_set1_ps(v); }
    static freg fmul(freg a, freg b) { return _mm256_mul_ps(a, b); }
    static freg fadd(freg a, freg b) { return _mm256_add_ps(a, b); }
    static freg fmin(freg a, freg b) { return _mm256_min_ps(a, b); }
    static reg truncate(freg a) { return _mm256_cvttps_epi32(a); }
    static void store_dwords_as_bytes(uint8_t* p, reg v) {
        // Packing the two halves as separate 128-bit operands keeps the eight values in order, so
        // no permute is needed.
        const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        io::store8(p, _mm_packus_epi16(w, w));
    }
};

}  // namespace
}  // namespace ns_vpp::vpp_lanes

KRV_TARGET_END
