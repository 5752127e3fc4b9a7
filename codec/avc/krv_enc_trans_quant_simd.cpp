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

// ---- SSE2 counting: levels packed to bytes with signed saturation (non-zero stays
// non-zero), compared with zero and moved to a bit mask, bit i for value i.

inline uint32_t nonzero_mask16(const int16_t* v) {
    const __m128i bytes = _mm_packs_epi16(load(v), load(v + 8));
    return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) & 0xffff;
}

// Mask of N values; the 15-value view starts one value into an aligned 16-value block.
template <int N>
uint64_t nonzero_mask(const int16_t* v) {
    if constexpr (N == 4) {
        const __m128i bytes = _mm_packs_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)), _mm_setzero_si128());
        return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) & 0xf;
    } else if constexpr (N == 15) {
        return nonzero_mask16(v - 1) >> 1;
    } else if constexpr (N == 16) {
        return nonzero_mask16(v);
    } else {
        return uint64_t{nonzero_mask16(v)} | uint64_t{nonzero_mask16(v + 16)} << 16 |
               uint64_t{nonzero_mask16(v + 32)} << 32 | uint64_t{nonzero_mask16(v + 48)} << 48;
    }
}

inline int highest(uint64_t mask) {
    return 63 - __builtin_clzll(mask);
}

template <int N>
int count_levels_sse2(int32_t* last, const int16_t* levels) {
    const uint64_t mask = nonzero_mask<N>(levels);
    *last = mask ? highest(mask) : 0;
    return __builtin_popcountll(mask);
}

// Walks the non-zero values by bit scan from the highest down; the last run comes from the
// position of the lowest level instead of a scan.
template <int N>
int run_level_sse2(int16_t* level_list, uint8_t* run_list, int32_t* last, const int16_t* levels) {
    level_list[1] = 2;
    level_list[2] = 2;
    uint64_t mask = nonzero_mask<N>(levels);
    int i = highest(mask);
    *last = i;
    level_list[0] = levels[i];
    mask &= ~(uint64_t{1} << i);
    int count = 1;
    while (mask) {
        const int j = highest(mask);
        run_list[count - 1] = static_cast<uint8_t>(i - j - 1);
        level_list[count++] = levels[j];
        mask &= ~(uint64_t{1} << j);
        i = j;
    }
    run_list[count - 1] = static_cast<uint8_t>(i);
    return count;
}

// Decimation score: each level scores by the zeros directly below it, found from the bit
// mask lowest first (runs stay inside the 16-entry table for these lengths).
template <int N>
int decimate_score_sse2(const int16_t* scanned) {
    uint64_t mask = nonzero_mask<N>(scanned);
    int score = 0, next = 0;
    while (mask) {
        const int j = __builtin_ctzll(mask);
        score += krv_quant_tables::kDecimateRuns[j - next];
        next = j + 1;
        mask &= mask - 1;
    }
    return score;
}

int krv_chroma_dc_exceeds_sse2(const int16_t* c, int threshold) {
    // Lanes c0 c1 c2 c3 against c1 c0 c3 c2 give the row sums and differences, then the
    // same across rows: F0..F3 in 16 bits.
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c));
    const __m128i swapped = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128i sums = _mm_add_epi16(v, swapped), diffs = _mm_sub_epi16(v, swapped);  // lanes 0, 2
    const __m128i pairs = _mm_unpacklo_epi16(sums, diffs);  // s01 d01 x x s23 d23 x x
    const __m128i top = _mm_shuffle_epi32(pairs, _MM_SHUFFLE(0, 0, 0, 0));
    const __m128i bottom = _mm_shuffle_epi32(pairs, _MM_SHUFFLE(2, 2, 2, 2));
    const __m128i f = _mm_unpacklo_epi32(_mm_add_epi16(top, bottom), _mm_sub_epi16(top, bottom));
    const __m128i sign = _mm_srai_epi16(f, 15);
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(f, sign), sign);
    const __m128i over = _mm_cmpgt_epi16(magnitude, _mm_set1_epi16(static_cast<int16_t>(threshold)));
    return (_mm_movemask_epi8(over) & 0xff) != 0;
}

// ---- SSE2 forward transforms. The 4-point transform is exact in 16 bits, so it runs down
// the columns first (whole rows as vectors), then along the rows after a transpose; the
// 8-point one has shifts, so it keeps the rows-then-columns order with a transpose on each
// side.

inline __m128i residual8(const uint8_t* src, const uint8_t* pred) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)), zero),
                         _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred)), zero));
}

inline void fdct4_lanes(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
    const __m128i s0 = _mm_add_epi16(x0, x3), s1 = _mm_add_epi16(x1, x2);
    const __m128i t0 = _mm_sub_epi16(x0, x3), t1 = _mm_sub_epi16(x1, x2);
    x0 = _mm_add_epi16(s0, s1);
    x1 = _mm_add_epi16(_mm_add_epi16(t0, t0), t1);
    x2 = _mm_sub_epi16(s0, s1);
    x3 = _mm_sub_epi16(t0, _mm_add_epi16(t1, t1));
}

// Two horizontally adjacent 4x4 blocks (lanes 0-3 and 4-7 of each row) into left[16] and
// right[16], each column by column.
void fdct4x4_pair(int16_t* left, int16_t* right, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                  int32_t pred_stride) {
    __m128i r0 = residual8(src, pred), r1 = residual8(src + src_stride, pred + pred_stride),
            r2 = residual8(src + 2 * src_stride, pred + 2 * pred_stride),
            r3 = residual8(src + 3 * src_stride, pred + 3 * pred_stride);
    fdct4_lanes(r0, r1, r2, r3);  // r_v: vertical frequency v of every pixel column
    // Transpose: per pixel column x, the four vertical frequencies.
    const __m128i a_lo = _mm_unpacklo_epi16(r0, r1), b_lo = _mm_unpacklo_epi16(r2, r3);
    const __m128i a_hi = _mm_unpackhi_epi16(r0, r1), b_hi = _mm_unpackhi_epi16(r2, r3);
    const __m128i l01 = _mm_unpacklo_epi32(a_lo, b_lo), l23 = _mm_unpackhi_epi32(a_lo, b_lo);
    const __m128i r01 = _mm_unpacklo_epi32(a_hi, b_hi), r23 = _mm_unpackhi_epi32(a_hi, b_hi);
    // Columns 0 and 1 of both blocks side by side: low half left block, high half right.
    __m128i x0 = _mm_unpacklo_epi64(l01, r01), x1 = _mm_unpackhi_epi64(l01, r01);
    __m128i x2 = _mm_unpacklo_epi64(l23, r23), x3 = _mm_unpackhi_epi64(l23, r23);
    fdct4_lanes(x0, x1, x2, x3);  // x_u: horizontal frequency u, lanes v
    store(left, _mm_unpacklo_epi64(x0, x1));
    store(left + 8, _mm_unpacklo_epi64(x2, x3));
    store(right, _mm_unpackhi_epi64(x0, x1));
    store(right + 8, _mm_unpackhi_epi64(x2, x3));
}

void krv_sub_fdct4x4_sse2(int16_t* out, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                          int32_t pred_stride) {
    // Rows of 4: the other block's lanes come from zeros and are dropped.
    alignas(16) uint8_t s[32] = {}, p[32] = {};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            s[8 * y + x] = src[y * src_stride + x];
            p[8 * y + x] = pred[y * pred_stride + x];
        }
    alignas(16) int16_t unused[16];
    fdct4x4_pair(out, unused, s, 8, p, 8);
}

void krv_sub_fdct4x4_quad_sse2(int16_t* out, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                               int32_t pred_stride) {
    fdct4x4_pair(out, out + 16, src, src_stride, pred, pred_stride);
    fdct4x4_pair(out + 32, out + 48, src + 4 * src_stride, src_stride, pred + 4 * pred_stride, pred_stride);
}

inline void transpose8(__m128i* v) {
    const __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]), a1 = _mm_unpackhi_epi16(v[0], v[1]);
    const __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]), a3 = _mm_unpackhi_epi16(v[2], v[3]);
    const __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]), a5 = _mm_unpackhi_epi16(v[4], v[5]);
    const __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]), a7 = _mm_unpackhi_epi16(v[6], v[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    v[0] = _mm_unpacklo_epi64(b0, b4);
    v[1] = _mm_unpackhi_epi64(b0, b4);
    v[2] = _mm_unpacklo_epi64(b1, b5);
    v[3] = _mm_unpackhi_epi64(b1, b5);
    v[4] = _mm_unpacklo_epi64(b2, b6);
    v[5] = _mm_unpackhi_epi64(b2, b6);
    v[6] = _mm_unpacklo_epi64(b3, b7);
    v[7] = _mm_unpackhi_epi64(b3, b7);
}

// The 8-point step across eight vectors (one per input index), in 16-bit lanes.
inline void fdct8_lanes(__m128i* x) {
    const __m128i s07 = _mm_add_epi16(x[0], x[7]), s16 = _mm_add_epi16(x[1], x[6]);
    const __m128i s25 = _mm_add_epi16(x[2], x[5]), s34 = _mm_add_epi16(x[3], x[4]);
    const __m128i a0 = _mm_add_epi16(s07, s34), a1 = _mm_add_epi16(s16, s25);
    const __m128i a2 = _mm_sub_epi16(s07, s34), a3 = _mm_sub_epi16(s16, s25);
    const __m128i d07 = _mm_sub_epi16(x[0], x[7]), d16 = _mm_sub_epi16(x[1], x[6]);
    const __m128i d25 = _mm_sub_epi16(x[2], x[5]), d34 = _mm_sub_epi16(x[3], x[4]);
    const auto half_more = [](__m128i d) { return _mm_add_epi16(d, _mm_srai_epi16(d, 1)); };
    const __m128i a4 = _mm_add_epi16(_mm_add_epi16(d16, d25), half_more(d07));
    const __m128i a5 = _mm_sub_epi16(_mm_sub_epi16(d07, d34), half_more(d25));
    const __m128i a6 = _mm_sub_epi16(_mm_add_epi16(d07, d34), half_more(d16));
    const __m128i a7 = _mm_add_epi16(_mm_sub_epi16(d16, d25), half_more(d34));
    x[0] = _mm_add_epi16(a0, a1);
    x[1] = _mm_add_epi16(a4, _mm_srai_epi16(a7, 2));
    x[2] = _mm_add_epi16(a2, _mm_srai_epi16(a3, 1));
    x[3] = _mm_add_epi16(a5, _mm_srai_epi16(a6, 2));
    x[4] = _mm_sub_epi16(a0, a1);
    x[5] = _mm_sub_epi16(a6, _mm_srai_epi16(a5, 2));
    x[6] = _mm_sub_epi16(_mm_srai_epi16(a2, 1), a3);
    x[7] = _mm_sub_epi16(_mm_srai_epi16(a4, 2), a7);
}

void krv_sub_fdct8x8_sse2(int16_t* out, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                          int32_t pred_stride) {
    __m128i v[8];
    for (int y = 0; y < 8; ++y)
        v[y] = residual8(src + y * src_stride, pred + y * pred_stride);  // per row y, lanes x
    transpose8(v);       // per pixel column x, lanes y
    fdct8_lanes(v);      // along the rows: per horizontal frequency u, lanes y
    transpose8(v);       // per row y, lanes u
    fdct8_lanes(v);      // down the columns: per vertical frequency v, lanes u
    transpose8(v);       // per u, lanes v: the stored order 8u + v
    for (int u = 0; u < 8; ++u)
        store(out + 8 * u, v[u]);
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

KRV_TARGET_BEGIN("ssse3")
namespace {
// Byte-shuffle patterns of the 4x4 zig-zag: output half h takes from input half s the values
// whose scan position lies in s, the other lanes zero (0x80).
struct zigzag_shuffles {
    alignas(16) uint8_t pattern[2][2][16];
    zigzag_shuffles() {
        for (int h = 0; h < 2; ++h)
            for (int src = 0; src < 2; ++src)
                for (int lane = 0; lane < 8; ++lane) {
                    const int from = krv_quant_tables::kScan4x4[8 * h + lane];
                    const bool here = from / 8 == src;
                    pattern[h][src][2 * lane] = here ? static_cast<uint8_t>(2 * (from % 8)) : 0x80;
                    pattern[h][src][2 * lane + 1] = here ? static_cast<uint8_t>(2 * (from % 8) + 1) : 0x80;
                }
    }
};

void krv_zigzag4x4_ssse3(int16_t* out, const int16_t* in, const uint8_t*) {
    static const zigzag_shuffles z;
    const __m128i lo = load(in), hi = load(in + 8);
    for (int h = 0; h < 2; ++h)
        store(out + 8 * h, _mm_or_si128(_mm_shuffle_epi8(lo, load(z.pattern[h][0])),
                                        _mm_shuffle_epi8(hi, load(z.pattern[h][1]))));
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
            k->ChromaDcHasLevel = krv_chroma_dc_exceeds_sse2;
            k->SubDct4x4 = krv_sub_fdct4x4_sse2;
            k->SubDct4x4Quad = krv_sub_fdct4x4_quad_sse2;
            k->SubDct8x8 = krv_sub_fdct8x8_sse2;
            k->Quant4x4 = krv_quant4x4_sse2;
            k->Quant8x8 = krv_quant8x8_sse2;
            k->Quant4x4Quad = krv_quant4x4_x4_mask_sse2;
            k->CountLevelsChromaDc = count_levels_sse2<4>;
            k->CountLevelsAc = count_levels_sse2<15>;
            k->CountLevels4x4 = count_levels_sse2<16>;
            k->CountLevels8x8 = count_levels_sse2<64>;
            k->RunLevelAc = run_level_sse2<15>;
            k->RunLevel4x4 = run_level_sse2<16>;
            k->DecimateScore4x4 = decimate_score_sse2<16>;
            k->DecimateScoreAc = decimate_score_sse2<15>;
            k->IsLevelOne4x4 = krv_coeffs_within_one16_sse2;
            k->IsLevelOne8x8 = krv_coeffs_within_one64_sse2;
            break;
        case ns_util::krv_cpu::ssse3:
            k->Scan4x4 = krv_zigzag4x4_ssse3;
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
