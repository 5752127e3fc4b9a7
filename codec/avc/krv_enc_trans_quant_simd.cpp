// SIMD members of the transform-and-quantisation kernel table. Each gives its plain
// kernel's levels and result for every table the owner builds (bias × multiplier ≤ 32768).
// Forms above SSE2 are compiled for their own level only and reached only through the table.
#include <immintrin.h>

#include "codec/avc/krv_enc_trans_quant.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_target.h"

namespace ns_avc {
namespace {

inline __m128i load(const void* p) {
    return _mm_load_si128(static_cast<const __m128i*>(p));
}
inline void store(void* p, __m128i v) {
    _mm_store_si128(static_cast<__m128i*>(p), v);
}

// ---- SSE2: magnitude by compare-and-xor, saturating add of the bias, high-half multiply.

inline __m128i quant8_sse2(__m128i x, __m128i mf, __m128i bias) {
    const __m128i sign = _mm_srai_epi16(x, 15);
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
    const __m128i q = _mm_mulhi_epu16(_mm_adds_epu16(a, bias), mf);
    return _mm_sub_epi16(_mm_xor_si128(q, sign), sign);
}

inline bool any_sse2(__m128i v) {
    return _mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) != 0xffff;
}

template <int N>
int quant_sse2(int16_t* c, const uint16_t* mf, const uint16_t* bias) {
    __m128i any = _mm_setzero_si128();
    for (int i = 0; i < N; i += 8) {
        const __m128i level = quant8_sse2(load(c + i), load(mf + i), load(bias + i));
        store(c + i, level);
        any = _mm_or_si128(any, level);
    }
    return any_sse2(any);
}

int krv_quant4x4_sse2(int16_t* c, const uint16_t* mf, const uint16_t* bias) {
    return quant_sse2<16>(c, mf, bias);
}
int krv_quant8x8_sse2(int16_t* c, const uint16_t* mf, const uint16_t* bias) {
    return quant_sse2<64>(c, mf, bias);
}

int krv_quant4x4_x4_mask_sse2(int16_t* c, int32_t* flags, const uint16_t* mf, const uint16_t* bias) {
    const __m128i m0 = load(mf), m1 = load(mf + 8), b0 = load(bias), b1 = load(bias + 8);
    int mask = 0;
    for (int k = 0; k < 4; ++k) {
        int16_t* block = c + 16 * k;
        const __m128i l0 = quant8_sse2(load(block), m0, b0), l1 = quant8_sse2(load(block + 8), m1, b1);
        store(block, l0);
        store(block + 8, l1);
        flags[k] = any_sse2(_mm_or_si128(l0, l1));
        mask |= flags[k] << k;
    }
    return mask;
}

// 1 when the OR of all magnitudes is exactly 1.
template <int N>
int within_one_sse2(const int16_t* levels) {
    __m128i bits = _mm_setzero_si128();
    for (int i = 0; i < N; i += 8) {
        const __m128i x = load(levels + i), sign = _mm_srai_epi16(x, 15);
        bits = _mm_or_si128(bits, _mm_sub_epi16(_mm_xor_si128(x, sign), sign));
    }
    bits = _mm_or_si128(bits, _mm_srli_si128(bits, 8));
    bits = _mm_or_si128(bits, _mm_srli_si128(bits, 4));
    bits = _mm_or_si128(bits, _mm_srli_si128(bits, 2));
    return (_mm_cvtsi128_si32(bits) & 0xffff) == 1;
}

int krv_coeffs_within_one16_sse2(const int16_t* levels) {
    return within_one_sse2<16>(levels);
}
int krv_coeffs_within_one64_sse2(const int16_t* levels) {
    return within_one_sse2<64>(levels);
}

}  // namespace

// ---- SSSE3: absolute value and sign instructions

KRV_TARGET_BEGIN("ssse3")
namespace {
int krv_quant8x8_ssse3(int16_t* c, const uint16_t* mf, const uint16_t* bias) {
    __m128i any = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8) {
        const __m128i x = load(c + i);
        const __m128i q = _mm_mulhi_epu16(_mm_adds_epu16(_mm_abs_epi16(x), load(bias + i)), load(mf + i));
        const __m128i level = _mm_sign_epi16(q, x);
        store(c + i, level);
        any = _mm_or_si128(any, level);
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xffff;
}
}  // namespace
KRV_TARGET_END

// ---- AVX2: sixteen lanes per step

KRV_TARGET_BEGIN("avx2")
namespace {
inline __m256i load256(const void* p) {
    return _mm256_load_si256(static_cast<const __m256i*>(p));
}

inline __m256i quant16_avx2(__m256i x, __m256i mf, __m256i bias) {
    const __m256i q = _mm256_mulhi_epu16(_mm256_adds_epu16(_mm256_abs_epi16(x), bias), mf);
    return _mm256_sign_epi16(q, x);
}

inline bool any_avx2(__m256i v) {
    return !_mm256_testz_si256(v, v);
}

template <int N>
int quant_avx2(int16_t* c, const uint16_t* mf, const uint16_t* bias) {
    __m256i any = _mm256_setzero_si256();
    for (int i = 0; i < N; i += 16) {
        const __m256i level = quant16_avx2(load256(c + i), load256(mf + i), load256(bias + i));
        _mm256_store_si256(reinterpret_cast<__m256i*>(c + i), level);
        any = _mm256_or_si256(any, level);
    }
    return any_avx2(any);
}

int krv_quant4x4_avx2(int16_t* c, const uint16_t* mf, const uint16_t* bias) {
    return quant_avx2<16>(c, mf, bias);
}
int krv_quant8x8_avx2(int16_t* c, const uint16_t* mf, const uint16_t* bias) {
    return quant_avx2<64>(c, mf, bias);
}

int krv_quant4x4_x4_mask_avx2(int16_t* c, int32_t* flags, const uint16_t* mf, const uint16_t* bias) {
    const __m256i m = load256(mf), b = load256(bias);
    int mask = 0;
    for (int k = 0; k < 4; ++k) {
        int16_t* block = c + 16 * k;
        const __m256i level = quant16_avx2(load256(block), m, b);
        _mm256_store_si256(reinterpret_cast<__m256i*>(block), level);
        flags[k] = any_avx2(level);
        mask |= flags[k] << k;
    }
    return mask;
}
}  // namespace
KRV_TARGET_END

void krvInstallEncTransQuantMembers(krvEncTransQuantKernels* k, uint32_t level) {
    switch (level) {
        case ns_util::krv_cpu::sse2:
            k->Quant4x4 = krv_quant4x4_sse2;
            k->Quant8x8 = krv_quant8x8_sse2;
            k->Quant4x4Quad = krv_quant4x4_x4_mask_sse2;
            k->IsLevelOne4x4 = krv_coeffs_within_one16_sse2;
            k->IsLevelOne8x8 = krv_coeffs_within_one64_sse2;
            break;
        case ns_util::krv_cpu::ssse3:
            k->Quant8x8 = krv_quant8x8_ssse3;
            break;
        case ns_util::krv_cpu::avx2:
            k->Quant4x4 = krv_quant4x4_avx2;
            k->Quant8x8 = krv_quant8x8_avx2;
            k->Quant4x4Quad = krv_quant4x4_x4_mask_avx2;
            break;
        default:
            break;
    }
}

}  // namespace ns_avc
