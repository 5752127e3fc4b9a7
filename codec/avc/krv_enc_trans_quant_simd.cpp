// SIMD members of the transform-and-quantisation kernel table. Each gives its plain
// kernel's levels and result for every table the owner builds (bias × multiplier ≤ 32768).
// Forms above SSE2 are compiled for their own level only and reached only through the table.
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "codec/avc/krv_enc_trans_quant.h"
#include "codec/avc/krv_scan.h"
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

inline __m128i magnitude_sse2(__m128i x) {
    const __m128i sign = _mm_srai_epi16(x, 15);
    return _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
}

inline int or_lanes_sse2(__m128i v) {
    v = _mm_or_si128(v, _mm_srli_si128(v, 8));
    v = _mm_or_si128(v, _mm_srli_si128(v, 4));
    v = _mm_or_si128(v, _mm_srli_si128(v, 2));
    return _mm_cvtsi128_si32(v) & 0xffff;
}

// The largest 16-bit magnitude (−32768 counts 32768): unsigned maximum through the signed
// one with the top bit flipped.
inline int max_magnitude_sse2(__m128i magnitudes) {
    const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    __m128i m = _mm_xor_si128(magnitudes, flip);
    m = _mm_max_epi16(m, _mm_srli_si128(m, 8));
    m = _mm_max_epi16(m, _mm_srli_si128(m, 4));
    m = _mm_max_epi16(m, _mm_srli_si128(m, 2));
    return (_mm_cvtsi128_si32(m) & 0xffff) ^ 0x8000;
}

// Four blocks with one row of multipliers and biases. Mask form: flags[k] is 1 when block k
// has a level and the result has bit k set; OR form: flags[k] is the OR of block k's
// magnitudes and the result the OR of all four.
template <bool Or>
int quant_quad_sse2(int16_t* c, int32_t* flags, const uint16_t* mf, const uint16_t* bias) {
    const __m128i m0 = load(mf), m1 = load(mf + 8), b0 = load(bias), b1 = load(bias + 8);
    int result = 0;
    for (int k = 0; k < 4; ++k) {
        int16_t* block = c + 16 * k;
        const __m128i l0 = quant8_sse2(load(block), m0, b0), l1 = quant8_sse2(load(block + 8), m1, b1);
        store(block, l0);
        store(block + 8, l1);
        if constexpr (Or) {
            flags[k] = or_lanes_sse2(_mm_or_si128(magnitude_sse2(l0), magnitude_sse2(l1)));
            result |= flags[k];
        } else {
            flags[k] = any_sse2(_mm_or_si128(l0, l1));
            result |= flags[k] << k;
        }
    }
    return result;
}

// The DC quantisers take |x| + bias modulo 65536: a wrapping add where the blocks saturate.
inline __m128i quant8_wrap_sse2(__m128i x, __m128i mf, __m128i bias) {
    const __m128i sign = _mm_srai_epi16(x, 15);
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
    const __m128i q = _mm_mulhi_epu16(_mm_add_epi16(a, bias), mf);
    return _mm_sub_epi16(_mm_xor_si128(q, sign), sign);
}

// The 2x2 Hadamard of four DCs in 16 bits: F0..F3 in lanes 0..3.
inline __m128i chroma_dc_hadamard_sse2(const int16_t* c) {
    // Lanes c0 c1 c2 c3 against c1 c0 c3 c2 give the row sums and differences, then the
    // same across rows.
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c));
    const __m128i swapped = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128i sums = _mm_add_epi16(v, swapped), diffs = _mm_sub_epi16(v, swapped);  // lanes 0, 2
    const __m128i pairs = _mm_unpacklo_epi16(sums, diffs);  // s01 d01 x x s23 d23 x x
    const __m128i top = _mm_shuffle_epi32(pairs, _MM_SHUFFLE(0, 0, 0, 0));
    const __m128i bottom = _mm_shuffle_epi32(pairs, _MM_SHUFFLE(2, 2, 2, 2));
    return _mm_unpacklo_epi32(_mm_add_epi16(top, bottom), _mm_sub_epi16(top, bottom));
}

int krv_quant_chroma_dc_sse2(int16_t* c, int mf, int bias) {
    const __m128i level = quant8_wrap_sse2(chroma_dc_hadamard_sse2(c), _mm_set1_epi16(static_cast<int16_t>(mf)),
                                           _mm_set1_epi16(static_cast<int16_t>(bias)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(c), level);
    return max_magnitude_sse2(_mm_unpacklo_epi64(magnitude_sse2(level), _mm_setzero_si128()));
}

inline void transpose4x32(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
    const __m128i t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t2);
    b = _mm_unpackhi_epi64(t0, t2);
    c = _mm_unpacklo_epi64(t1, t3);
    d = _mm_unpackhi_epi64(t1, t3);
}

// One Hadamard step across four 32-bit vectors (one per input index).
inline void hadamard4_lanes32(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
    const __m128i s01 = _mm_add_epi32(x0, x1), d01 = _mm_sub_epi32(x0, x1);
    const __m128i s23 = _mm_add_epi32(x2, x3), d23 = _mm_sub_epi32(x2, x3);
    x0 = _mm_add_epi32(s01, s23);  // r0 + r1 + r2 + r3
    x1 = _mm_sub_epi32(s01, s23);  // r0 + r1 − r2 − r3
    x2 = _mm_sub_epi32(d01, d23);  // r0 − r1 − r2 + r3
    x3 = _mm_add_epi32(d01, d23);  // r0 − r1 + r2 − r3
}

inline __m128i widen_lo(__m128i v) {
    return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
}
inline __m128i widen_hi(__m128i v) {
    return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
}
// The low 16 bits of each 32-bit lane, sign-extended, so that the pack cannot saturate.
inline __m128i pack_wrap(__m128i a, __m128i b) {
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}

// The sums reach 16 × 32767, so the Hadamard runs in 32 bits; (x + 1) >> 1 then keeps the
// low 16 bits as the plain kernel does.
int krv_quant_luma_dc_sse2(int16_t* dc, int mf, int bias) {
    const __m128i in0 = load(dc), in1 = load(dc + 8);
    // Rows y (lanes x), turned into columns x (lanes y) for the horizontal pass.
    __m128i x0 = widen_lo(in0), x1 = widen_hi(in0), x2 = widen_lo(in1), x3 = widen_hi(in1);
    transpose4x32(x0, x1, x2, x3);
    hadamard4_lanes32(x0, x1, x2, x3);  // per horizontal index u, lanes y
    transpose4x32(x0, x1, x2, x3);      // per row y, lanes u
    hadamard4_lanes32(x0, x1, x2, x3);  // per vertical index v, lanes u
    transpose4x32(x0, x1, x2, x3);      // per u, lanes v: the stored order 4u + v
    const __m128i one = _mm_set1_epi32(1);
    const auto halve = [&](__m128i v) { return _mm_srai_epi32(_mm_add_epi32(v, one), 1); };
    const __m128i m = _mm_set1_epi16(static_cast<int16_t>(mf)), b = _mm_set1_epi16(static_cast<int16_t>(bias));
    const __m128i l0 = quant8_wrap_sse2(pack_wrap(halve(x0), halve(x1)), m, b);
    const __m128i l1 = quant8_wrap_sse2(pack_wrap(halve(x2), halve(x3)), m, b);
    store(dc, l0);
    store(dc + 8, l1);
    const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    const __m128i m0 = _mm_xor_si128(magnitude_sse2(l0), flip), m1 = _mm_xor_si128(magnitude_sse2(l1), flip);
    return max_magnitude_sse2(_mm_xor_si128(_mm_max_epi16(m0, m1), flip));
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
    const __m128i over =
        _mm_cmpgt_epi16(magnitude_sse2(chroma_dc_hadamard_sse2(c)), _mm_set1_epi16(static_cast<int16_t>(threshold)));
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

// Two horizontally adjacent 4x4 blocks (lanes 0-3 and 4-7 of rows r0..r3) into left[16] and
// right[16], each column by column; a lone block leaves the right one out.
template <bool Pair>
inline void fdct4x4_rows(int16_t* left, int16_t* right, __m128i r0, __m128i r1, __m128i r2, __m128i r3) {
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
    if constexpr (Pair) {
        store(right, _mm_unpackhi_epi64(x0, x1));
        store(right + 8, _mm_unpackhi_epi64(x2, x3));
    }
}

void fdct4x4_pair(int16_t* left, int16_t* right, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                  int32_t pred_stride) {
    fdct4x4_rows<true>(left, right, residual8(src, pred), residual8(src + src_stride, pred + pred_stride),
                       residual8(src + 2 * src_stride, pred + 2 * pred_stride),
                       residual8(src + 3 * src_stride, pred + 3 * pred_stride));
}

// A row of four samples minus its prediction (the upper lanes zero).
inline __m128i residual4(const uint8_t* src, const uint8_t* pred) {
    int32_t s, p;
    std::memcpy(&s, src, 4);
    std::memcpy(&p, pred, 4);
    const __m128i zero = _mm_setzero_si128();
    return _mm_sub_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(s), zero), _mm_unpacklo_epi8(_mm_cvtsi32_si128(p), zero));
}

void krv_sub_fdct4x4_sse2(int16_t* out, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                          int32_t pred_stride) {
    fdct4x4_rows<false>(out, nullptr, residual4(src, pred), residual4(src + src_stride, pred + pred_stride),
                        residual4(src + 2 * src_stride, pred + 2 * pred_stride),
                        residual4(src + 3 * src_stride, pred + 3 * pred_stride));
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

// ---- SSE2 scans. The 4x4 zig-zag from word unpacks and shifts: interleaving a half with
// the other half of the same vector gives the columns pairwise (T = a0 a4 a1 a5 a2 a6 a3 a7),
// which is the scan order but for two neighbours that trade places.

void krv_zigzag4x4_sse2(int16_t* out, const int16_t* in, const uint8_t*) {
    const __m128i low3 = _mm_setr_epi16(-1, -1, -1, 0, 0, 0, 0, 0), high3 = _mm_setr_epi16(0, 0, 0, 0, 0, -1, -1, -1);
    const __m128i lane3 = _mm_setr_epi16(0, 0, 0, -1, 0, 0, 0, 0), lane4 = _mm_setr_epi16(0, 0, 0, 0, -1, 0, 0, 0);
    const __m128i a = load(in), b = load(in + 8);
    const __m128i t = _mm_unpacklo_epi16(a, _mm_srli_si128(a, 8));  // 0 4 1 5 2 6 3 7
    const __m128i u = _mm_unpacklo_epi16(b, _mm_srli_si128(b, 8));  // 8 12 9 13 10 14 11 15
    // 0 4 1 | 2 5 | 8 12 9
    const __m128i swap_t = _mm_or_si128(_mm_and_si128(_mm_srli_si128(t, 2), lane3), _mm_and_si128(_mm_slli_si128(t, 2), lane4));
    store(out, _mm_or_si128(_mm_or_si128(_mm_and_si128(t, low3), swap_t), _mm_slli_si128(u, 10)));
    // 6 3 7 | 10 13 | 14 11 15
    const __m128i swap_u = _mm_or_si128(_mm_and_si128(_mm_srli_si128(u, 2), lane3), _mm_and_si128(_mm_slli_si128(u, 2), lane4));
    store(out + 8, _mm_or_si128(_mm_or_si128(_mm_srli_si128(t, 10), swap_u), _mm_and_si128(u, high3)));
}

// Eight values picked by a fixed table, one word insert each: the positions are constants,
// so every insert reads its source word directly.
template <const std::array<uint8_t, 64>& Table, int At, size_t... Lane>
inline __m128i gather8(const int16_t* in, std::index_sequence<Lane...>) {
    __m128i v = _mm_cvtsi32_si128(static_cast<uint16_t>(in[Table[At]]));
    ((v = _mm_insert_epi16(v, in[Table[At + Lane + 1]], Lane + 1)), ...);
    return v;
}
template <const std::array<uint8_t, 64>& Table, int At>
inline __m128i gather8(const int16_t* in) {
    return gather8<Table, At>(in, std::make_index_sequence<7>());
}

void krv_zigzag8x8_sse2(int16_t* out, const int16_t* in, const uint8_t*) {
    store(out, gather8<kZigzag8x8, 0>(in));
    store(out + 8, gather8<kZigzag8x8, 8>(in));
    store(out + 16, gather8<kZigzag8x8, 16>(in));
    store(out + 24, gather8<kZigzag8x8, 24>(in));
    store(out + 32, gather8<kZigzag8x8, 32>(in));
    store(out + 40, gather8<kZigzag8x8, 40>(in));
    store(out + 48, gather8<kZigzag8x8, 48>(in));
    store(out + 56, gather8<kZigzag8x8, 56>(in));
}

// The OR of a list's levels, each sign-extended: the sign-extension of their 16-bit OR.
template <int At>
inline int32_t cavlc_list_sse2(int16_t* out, const int16_t* in) {
    const __m128i lo = gather8<kZigzag8x8Cavlc, At>(in), hi = gather8<kZigzag8x8Cavlc, At + 8>(in);
    store(out + At, lo);
    store(out + At + 8, hi);
    return static_cast<int16_t>(or_lanes_sse2(_mm_or_si128(lo, hi)));
}

void krv_zigzag8x8_cavlc_sse2(int16_t* out, const int16_t* in, int32_t* flags, const uint8_t*) {
    flags[0] |= cavlc_list_sse2<0>(out, in);
    flags[1] |= cavlc_list_sse2<16>(out, in);
    flags[2] |= cavlc_list_sse2<32>(out, in);
    flags[3] |= cavlc_list_sse2<48>(out, in);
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

// 1 when the OR of all magnitudes is exactly 1.
template <int N>
int within_one_ssse3(const int16_t* levels) {
    __m128i bits = _mm_setzero_si128();
    for (int i = 0; i < N; i += 8)
        bits = _mm_or_si128(bits, _mm_abs_epi16(load(levels + i)));
    bits = _mm_or_si128(bits, _mm_srli_si128(bits, 8));
    bits = _mm_or_si128(bits, _mm_srli_si128(bits, 4));
    bits = _mm_or_si128(bits, _mm_srli_si128(bits, 2));
    return (_mm_cvtsi128_si32(bits) & 0xffff) == 1;
}
}  // namespace
KRV_TARGET_END

KRV_TARGET_BEGIN("ssse3")
namespace {
// Byte-shuffle patterns of a zig-zag over N values: output vector h takes from input
// vector s the values whose scan position lies in s, the other lanes zero (0x80); `used`
// marks the pairs that contribute anything. Built at compile time, so the shuffles of each
// output vector unroll to those its values come from.
template <int N>
struct zigzag_shuffles {
    alignas(16) uint8_t pattern[N / 8][N / 8][16] = {};
    bool used[N / 8][N / 8] = {};
    constexpr explicit zigzag_shuffles(const std::array<uint8_t, N>& scan) {
        for (int h = 0; h < N / 8; ++h)
            for (int src = 0; src < N / 8; ++src)
                for (int lane = 0; lane < 8; ++lane) {
                    const int from = scan[8 * h + lane];
                    const bool here = from / 8 == src;
                    used[h][src] = used[h][src] || here;
                    pattern[h][src][2 * lane] = here ? static_cast<uint8_t>(2 * (from % 8)) : 0x80;
                    pattern[h][src][2 * lane + 1] = here ? static_cast<uint8_t>(2 * (from % 8) + 1) : 0x80;
                }
    }
};
constexpr zigzag_shuffles<16> kZigzag4x4Shuffles(kZigzag4x4);
constexpr zigzag_shuffles<64> kZigzag8x8Shuffles(kZigzag8x8);

template <const auto& Z, int H, int... S>
inline __m128i zigzag_vector(const __m128i* v, std::integer_sequence<int, S...>) {
    __m128i o = _mm_setzero_si128();
    ((o = Z.used[H][S] ? _mm_or_si128(o, _mm_shuffle_epi8(v[S], load(Z.pattern[H][S]))) : o), ...);
    return o;
}

template <const auto& Z, int N, int... H>
inline void zigzag_ssse3(int16_t* out, const int16_t* in, std::integer_sequence<int, H...>) {
    __m128i v[N / 8];
    for (int s = 0; s < N / 8; ++s)
        v[s] = load(in + 8 * s);
    (store(out + 8 * H, zigzag_vector<Z, H>(v, std::make_integer_sequence<int, N / 8>())), ...);
}

void krv_zigzag4x4_ssse3(int16_t* out, const int16_t* in, const uint8_t*) {
    zigzag_ssse3<kZigzag4x4Shuffles, 16>(out, in, std::make_integer_sequence<int, 2>());
}

void krv_zigzag8x8_ssse3(int16_t* out, const int16_t* in, const uint8_t*) {
    zigzag_ssse3<kZigzag8x8Shuffles, 64>(out, in, std::make_integer_sequence<int, 8>());
}
}  // namespace
KRV_TARGET_END

// ---- SSE4.1: the 4x4 zig-zag by one byte shuffle per source vector and a word blend.

KRV_TARGET_BEGIN("sse4.1")
namespace {
// Blend mask: bit `lane` set where output vector `half` takes its value from the second
// source vector.
constexpr int zigzag4x4_blend(int half) {
    int m = 0;
    for (int lane = 0; lane < 8; ++lane)
        m |= (kZigzag4x4[8 * half + lane] >= 8) << lane;
    return m;
}

// The SSSE3 patterns serve here too: lanes they zero are the ones the blend takes from the
// other source vector.
void krv_zigzag4x4_sse41(int16_t* out, const int16_t* in, const uint8_t*) {
    const auto& z = kZigzag4x4Shuffles;
    const __m128i a = load(in), b = load(in + 8);
    constexpr int kBlend0 = zigzag4x4_blend(0), kBlend1 = zigzag4x4_blend(1);
    store(out, _mm_blend_epi16(_mm_shuffle_epi8(a, load(z.pattern[0][0])), _mm_shuffle_epi8(b, load(z.pattern[0][1])),
                               kBlend0));
    store(out + 8, _mm_blend_epi16(_mm_shuffle_epi8(a, load(z.pattern[1][0])),
                                   _mm_shuffle_epi8(b, load(z.pattern[1][1])), kBlend1));
}
}  // namespace
KRV_TARGET_END

// ---- SSE4.2: table-driven CAVLC lists, four positions at a time from the top down. A
// group's 4-bit non-zero mask picks a byte shuffle that gathers its levels highest first
// (lanes without a level take 2, so fewer than three levels leave 2s behind them) and its
// packed runs: byte 0 the zeros above its highest level, which lengthen the run of the
// previous group's lowest level; then the zeros below each of its levels down to the next
// or to the group's bottom.

namespace {
struct level_run_groups {
    alignas(16) uint8_t gather[16][16] = {};
    uint32_t runs[16] = {};
    constexpr level_run_groups() {
        for (int m = 0; m < 16; ++m) {
            int lane = 0, previous = 4;
            uint32_t packed = 0;
            for (int j = 3; j >= 0; --j) {
                if (!(m >> j & 1)) continue;
                gather[m][2 * lane] = static_cast<uint8_t>(2 * j);
                gather[m][2 * lane + 1] = static_cast<uint8_t>(2 * j + 1);
                // Byte `lane`: the zeros between this level and the one above (or the top).
                packed |= static_cast<uint32_t>(previous - j - 1) << (8 * lane);
                previous = j;
                ++lane;
            }
            // Byte `lane`: the zeros below the lowest level; an empty group is four zeros.
            if (lane < 4) packed |= static_cast<uint32_t>(m ? previous : 4) << (8 * lane);
            for (; lane < 8; ++lane) {
                gather[m][2 * lane] = 8;  // the 2s in the upper half
                gather[m][2 * lane + 1] = 9;
            }
            runs[m] = packed;
        }
    }
};
constexpr level_run_groups kLevelRunGroups;
}  // namespace

KRV_TARGET_BEGIN("sse4.2,popcnt")
namespace {
// One group: its levels stored four at a time at `levels`, its runs at `runs`; returns
// the count of its levels and the zeros above its highest one in `lead`.
inline int level_run_group(int16_t* levels, uint8_t* runs, const int16_t* group, unsigned nibble, int* lead) {
    const __m128i src = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(group)), _mm_set1_epi16(2));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(levels), _mm_shuffle_epi8(src, load(kLevelRunGroups.gather[nibble])));
    const uint32_t packed = kLevelRunGroups.runs[nibble];
    const uint32_t below = packed >> 8;
    std::memcpy(runs, &below, 4);
    *lead = static_cast<int>(packed & 0xff);
    return _mm_popcnt_u32(nibble);
}

// The 15-value view is run over its aligned 16-value block with the DC's bit cleared: the
// DC then counts as one more zero under the lowest level, taken off at the end.
template <int N>
int run_level_sse42(int16_t* level_list, uint8_t* run_list, int32_t* last, const int16_t* levels) {
    if constexpr (N != 4) std::memset(run_list, 0, N == 64 ? 64 : 16);
    constexpr bool ac = N == 15;
    const int16_t* base = ac ? levels - 1 : levels;
    const uint64_t mask = ac ? nonzero_mask<16>(base) & ~uint64_t{1} : nonzero_mask<N>(base);
    if (!mask) return 0;
    const int top = highest(mask);
    *last = top - ac;
    int g = top >> 2, lead;
    int count = level_run_group(level_list, run_list, base + 4 * g, mask >> 4 * g & 15, &lead);
    while (--g >= 0) {
        const int added = level_run_group(level_list + count, run_list + count, base + 4 * g, mask >> 4 * g & 15, &lead);
        run_list[count - 1] = static_cast<uint8_t>(run_list[count - 1] + lead);
        count += added;
    }
    if constexpr (ac) --run_list[count - 1];
    return count;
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

// Rows y and y + 4 of an 8-wide area as the two 128-bit lanes: source minus prediction.
inline __m256i rows8x2_avx2(const uint8_t* p, int32_t stride) {
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4 * stride))));
}
inline __m256i residual8x2_avx2(const uint8_t* src, int32_t src_stride, const uint8_t* pred, int32_t pred_stride) {
    return _mm256_sub_epi16(rows8x2_avx2(src, src_stride), rows8x2_avx2(pred, pred_stride));
}

inline void fdct4_lanes_avx2(__m256i& x0, __m256i& x1, __m256i& x2, __m256i& x3) {
    const __m256i s0 = _mm256_add_epi16(x0, x3), s1 = _mm256_add_epi16(x1, x2);
    const __m256i t0 = _mm256_sub_epi16(x0, x3), t1 = _mm256_sub_epi16(x1, x2);
    x0 = _mm256_add_epi16(s0, s1);
    x1 = _mm256_add_epi16(_mm256_add_epi16(t0, t0), t1);
    x2 = _mm256_sub_epi16(s0, s1);
    x3 = _mm256_sub_epi16(t0, _mm256_add_epi16(t1, t1));
}

// The SSE2 pair transform with the top pair of blocks in the low lanes and the bottom pair
// in the high lanes: every unpack works within its lane, so both pairs go at once.
void krv_sub_fdct4x4_quad_avx2(int16_t* out, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                               int32_t pred_stride) {
    __m256i r0 = residual8x2_avx2(src, src_stride, pred, pred_stride);
    __m256i r1 = residual8x2_avx2(src + src_stride, src_stride, pred + pred_stride, pred_stride);
    __m256i r2 = residual8x2_avx2(src + 2 * src_stride, src_stride, pred + 2 * pred_stride, pred_stride);
    __m256i r3 = residual8x2_avx2(src + 3 * src_stride, src_stride, pred + 3 * pred_stride, pred_stride);
    fdct4_lanes_avx2(r0, r1, r2, r3);
    const __m256i a_lo = _mm256_unpacklo_epi16(r0, r1), b_lo = _mm256_unpacklo_epi16(r2, r3);
    const __m256i a_hi = _mm256_unpackhi_epi16(r0, r1), b_hi = _mm256_unpackhi_epi16(r2, r3);
    const __m256i l01 = _mm256_unpacklo_epi32(a_lo, b_lo), l23 = _mm256_unpackhi_epi32(a_lo, b_lo);
    const __m256i r01 = _mm256_unpacklo_epi32(a_hi, b_hi), r23 = _mm256_unpackhi_epi32(a_hi, b_hi);
    __m256i x0 = _mm256_unpacklo_epi64(l01, r01), x1 = _mm256_unpackhi_epi64(l01, r01);
    __m256i x2 = _mm256_unpacklo_epi64(l23, r23), x3 = _mm256_unpackhi_epi64(l23, r23);
    fdct4_lanes_avx2(x0, x1, x2, x3);
    // Per lane: left block = low halves of (x0, x1) and (x2, x3), right block = high halves.
    const __m256i left01 = _mm256_unpacklo_epi64(x0, x1), left23 = _mm256_unpacklo_epi64(x2, x3);
    const __m256i right01 = _mm256_unpackhi_epi64(x0, x1), right23 = _mm256_unpackhi_epi64(x2, x3);
    store(out, _mm256_castsi256_si128(left01));
    store(out + 8, _mm256_castsi256_si128(left23));
    store(out + 16, _mm256_castsi256_si128(right01));
    store(out + 24, _mm256_castsi256_si128(right23));
    store(out + 32, _mm256_extracti128_si256(left01, 1));
    store(out + 40, _mm256_extracti128_si256(left23, 1));
    store(out + 48, _mm256_extracti128_si256(right01, 1));
    store(out + 56, _mm256_extracti128_si256(right23, 1));
}

// The residual of two rows at once: source and prediction bytes interleaved and multiplied
// against (+1, −1) pairs give source minus prediction as words in one instruction.
inline __m256i residual_rows_avx2(const uint8_t* src, int32_t src_stride, const uint8_t* pred, int32_t pred_stride) {
    const auto row = [](const uint8_t* s, const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)),
                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    };
    const __m256i pairs = _mm256_inserti128_si256(_mm256_castsi128_si256(row(src, pred)),
                                                  row(src + src_stride, pred + pred_stride), 1);
    return _mm256_maddubs_epi16(pairs, _mm256_set1_epi16(static_cast<int16_t>(0xff01)));
}

void krv_sub_fdct8x8_avx2(int16_t* out, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                          int32_t pred_stride) {
    __m128i v[8];
    for (int y = 0; y < 8; y += 2) {
        const __m256i d = residual_rows_avx2(src + y * src_stride, src_stride, pred + y * pred_stride, pred_stride);
        v[y] = _mm256_castsi256_si128(d);
        v[y + 1] = _mm256_extracti128_si256(d, 1);
    }
    transpose8(v);
    fdct8_lanes(v);
    transpose8(v);
    fdct8_lanes(v);
    transpose8(v);
    for (int u = 0; u < 8; ++u)
        store(out + 8 * u, v[u]);
}

template <int N>
int within_one_avx2(const int16_t* levels) {
    __m256i bits = _mm256_setzero_si256();
    for (int i = 0; i < N; i += 16)
        bits = _mm256_or_si256(bits, _mm256_abs_epi16(load256(levels + i)));
    __m128i half = _mm_or_si128(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1));
    half = _mm_or_si128(half, _mm_srli_si128(half, 8));
    half = _mm_or_si128(half, _mm_srli_si128(half, 4));
    half = _mm_or_si128(half, _mm_srli_si128(half, 2));
    return (_mm_cvtsi128_si32(half) & 0xffff) == 1;
}

template <bool Or>
int quant_quad_avx2(int16_t* c, int32_t* flags, const uint16_t* mf, const uint16_t* bias) {
    const __m256i m = load256(mf), b = load256(bias);
    int result = 0;
    for (int k = 0; k < 4; ++k) {
        int16_t* block = c + 16 * k;
        const __m256i level = quant16_avx2(load256(block), m, b);
        _mm256_store_si256(reinterpret_cast<__m256i*>(block), level);
        if constexpr (Or) {
            const __m256i magnitude = _mm256_abs_epi16(level);
            __m128i bits = _mm_or_si128(_mm256_castsi256_si128(magnitude), _mm256_extracti128_si256(magnitude, 1));
            bits = _mm_or_si128(bits, _mm_srli_si128(bits, 8));
            bits = _mm_or_si128(bits, _mm_srli_si128(bits, 4));
            bits = _mm_or_si128(bits, _mm_srli_si128(bits, 2));
            flags[k] = _mm_cvtsi128_si32(bits) & 0xffff;
            result |= flags[k];
        } else {
            flags[k] = any_avx2(level);
            result |= flags[k] << k;
        }
    }
    return result;
}
}  // namespace
KRV_TARGET_END

// ---- the transform-free screen residual

namespace {
void sc_residual4x4(int16_t* out, const uint8_t* src, int32_t src_stride, const uint8_t* pred, int32_t pred_stride) {
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            out[4 * y + x] = static_cast<int16_t>(4 * (src[y * src_stride + x] - pred[y * pred_stride + x]));
}
}  // namespace

KRV_TARGET_BEGIN("sse2")
namespace {
// Rows of four differences, scaled, two rows to a vector.
void krv_sub_tskip4x4_sse2(int16_t* out, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                           int32_t pred_stride) {
    const auto row = [&](int y) { return _mm_slli_epi16(residual4(src + y * src_stride, pred + y * pred_stride), 2); };
    store(out, _mm_unpacklo_epi64(row(0), row(1)));
    store(out + 8, _mm_unpacklo_epi64(row(2), row(3)));
}
}  // namespace
KRV_TARGET_END

KRV_TARGET_BEGIN("ssse3")
// Each row's absolute differences summed in pairs, four rows to a band, then the pairs in
// fours: a band's four 4x4 sums in 32-bit lanes (at most 4080 each).
void krv_block_sads4x4_ssse3(uint16_t* sads, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                             int32_t pred_stride) {
    const __m128i ones8 = _mm_set1_epi8(1), ones16 = _mm_set1_epi16(1);
    // One row's pair sums, moving down a row (the order of rows does not matter to the sums).
    const auto pairs = [&]() {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred));
        src += src_stride;
        pred += pred_stride;
        return _mm_maddubs_epi16(_mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)), ones8);
    };
    __m128i band[4];
    for (__m128i& sum : band) {
        const __m128i top = _mm_add_epi16(pairs(), pairs());
        sum = _mm_madd_epi16(_mm_add_epi16(top, _mm_add_epi16(pairs(), pairs())), ones16);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sads), _mm_packs_epi32(band[0], band[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sads + 8), _mm_packs_epi32(band[2], band[3]));
}
KRV_TARGET_END

KRV_TARGET_BEGIN("ssse3")
// Two rows of eight to a register, the upper half of each pair of blocks in one round, the
// lower in the next: pair sums of the absolute differences and of each side's samples, then
// the pairs in fours.
void krv_block_diffs8x8_ssse3(uint16_t* sads, int16_t* sums, const uint8_t* src, int32_t src_stride,
                              const uint8_t* pred, int32_t pred_stride) {
    const __m128i ones8 = _mm_set1_epi8(1), ones16 = _mm_set1_epi16(1);
    // Two rows, moving down two rows: row y in the low half, row y + 1 in the high.
    const auto rows = [](const uint8_t*& p, int32_t stride) {
        const __m128i r = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride)));
        p += 2 * static_cast<ptrdiff_t>(stride);
        return r;
    };
    __m128i sad[2], sum[2];
    for (int half = 0; half < 2; ++half) {
        __m128i abs_pairs = _mm_setzero_si128(), diff_pairs = _mm_setzero_si128();
        for (int round = 0; round < 2; ++round) {
            const __m128i a = rows(src, src_stride), b = rows(pred, pred_stride);
            const __m128i d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
            abs_pairs = _mm_add_epi16(abs_pairs, _mm_maddubs_epi16(d, ones8));
            diff_pairs = _mm_add_epi16(diff_pairs,
                                       _mm_sub_epi16(_mm_maddubs_epi16(a, ones8), _mm_maddubs_epi16(b, ones8)));
        }
        // Lanes 0, 1: the left and right blocks' even rows; lanes 2, 3: their odd rows.
        const __m128i s = _mm_madd_epi16(abs_pairs, ones16), t = _mm_madd_epi16(diff_pairs, ones16);
        sad[half] = _mm_add_epi32(s, _mm_srli_si128(s, 8));
        sum[half] = _mm_add_epi32(t, _mm_srli_si128(t, 8));
    }
    const __m128i both = _mm_packs_epi32(_mm_unpacklo_epi64(sad[0], sad[1]), _mm_unpacklo_epi64(sum[0], sum[1]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(sads), both);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(sums), _mm_unpackhi_epi64(both, both));
}
KRV_TARGET_END

krv_block_diffs_fn krvChooseBlockDiffs8x8(uint32_t cpu_flags) {
    return cpu_flags & ns_util::krv_cpu::ssse3 ? krv_block_diffs8x8_ssse3 : krv_block_diffs8x8_plain;
}

krv_block_sads_fn krvChooseBlockSads4x4(uint32_t cpu_flags) {
    return cpu_flags & ns_util::krv_cpu::ssse3 ? krv_block_sads4x4_ssse3 : krv_block_sads4x4_plain;
}

krv_sub_dct_fn krvChooseScResidual4x4(uint32_t cpu_flags) {
    return cpu_flags & ns_util::krv_cpu::sse2 ? krv_sub_tskip4x4_sse2 : sc_residual4x4;
}

void krvInstallEncTransQuantMembers(krvEncTransQuantKernels* k, uint32_t level) {
    switch (level) {
        case ns_util::krv_cpu::sse2:
            k->ChromaDcHasLevel = krv_chroma_dc_exceeds_sse2;
            k->SubDct4x4 = krv_sub_fdct4x4_sse2;
            k->SubDct4x4Quad = krv_sub_fdct4x4_quad_sse2;
            k->SubDct8x8 = krv_sub_fdct8x8_sse2;
            k->Quant4x4 = krv_quant4x4_sse2;
            k->Quant8x8 = krv_quant8x8_sse2;
            k->Quant4x4Quad = quant_quad_sse2<false>;
            k->Quant4x4QuadOr = quant_quad_sse2<true>;
            k->QuantLumaDc = krv_quant_luma_dc_sse2;
            k->QuantChromaDc = krv_quant_chroma_dc_sse2;
            k->CountLevelsChromaDc = count_levels_sse2<4>;
            k->CountLevelsAc = count_levels_sse2<15>;
            k->CountLevels4x4 = count_levels_sse2<16>;
            k->CountLevels8x8 = count_levels_sse2<64>;
            k->RunLevelAc = run_level_sse2<15>;
            k->RunLevel4x4 = run_level_sse2<16>;
            k->CountChromaDcForms[0] = krvCountCabac<count_levels_sse2<4>, 0>;
            k->CountAcForms[0] = krvCountCabac<count_levels_sse2<15>, 1>;
            k->Count4x4Forms[0] = krvCountCabac<count_levels_sse2<16>, 0>;
            k->Count8x8Forms[0] = krvCountCabac<count_levels_sse2<64>, 0>;
            k->CountAcForms[1] = krvCountCavlc<run_level_sse2<15>, 1>;
            k->Count4x4Forms[1] = krvCountCavlc<run_level_sse2<16>, 0>;
            k->Scan4x4 = krv_zigzag4x4_sse2;
            k->Scan8x8 = krv_zigzag8x8_sse2;
            k->Interleave8x8 = krv_zigzag8x8_cavlc_sse2;
            k->DecimateScore4x4 = decimate_score_sse2<16>;
            k->DecimateScoreAc = decimate_score_sse2<15>;
            k->IsLevelOne4x4 = krv_coeffs_within_one16_sse2;
            k->IsLevelOne8x8 = krv_coeffs_within_one64_sse2;
            break;
        case ns_util::krv_cpu::ssse3:
            k->Scan4x4 = krv_zigzag4x4_ssse3;
            k->Scan8x8 = krv_zigzag8x8_ssse3;
            k->IsLevelOne4x4 = within_one_ssse3<16>;
            k->IsLevelOne8x8 = within_one_ssse3<64>;
            k->Quant8x8 = krv_quant8x8_ssse3;
            break;
        case ns_util::krv_cpu::sse41:
            k->Scan4x4 = krv_zigzag4x4_sse41;
            break;
        case ns_util::krv_cpu::sse42:
            k->RunLevelChromaDc = run_level_sse42<4>;
            k->RunLevelAc = run_level_sse42<15>;
            k->RunLevel4x4 = run_level_sse42<16>;
            k->RunLevel8x8 = run_level_sse42<64>;
            k->CountChromaDcForms[1] = krvCountCavlc<run_level_sse42<4>, 0>;
            k->CountAcForms[1] = krvCountCavlc<run_level_sse42<15>, 1>;
            k->Count4x4Forms[1] = krvCountCavlc<run_level_sse42<16>, 0>;
            k->Count8x8Forms[1] = krvCountCavlc<run_level_sse42<64>, 0>;
            break;
        case ns_util::krv_cpu::avx2:
            k->Quant4x4 = krv_quant4x4_avx2;
            k->Quant8x8 = krv_quant8x8_avx2;
            k->Quant4x4Quad = quant_quad_avx2<false>;
            k->Quant4x4QuadOr = quant_quad_avx2<true>;
            k->SubDct4x4Quad = krv_sub_fdct4x4_quad_avx2;
            k->SubDct8x8 = krv_sub_fdct8x8_avx2;
            k->IsLevelOne4x4 = within_one_avx2<16>;
            k->IsLevelOne8x8 = within_one_avx2<64>;
            break;
        default:
            break;
    }
}

}  // namespace ns_avc
