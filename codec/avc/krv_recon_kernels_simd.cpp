// SSE2 and AVX2 forms of the reconstruction kernels. Within 16-bit intermediates each equals
// its entry's plain kernel; the AVX2 forms are compiled for that level alone and reached only
// through the tables, which pick them from the CPU-flag word.
#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/avc/krv_recon_kernels_simd.h"
#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_target.h"

namespace ns_avc {
namespace {

using namespace ns_util::sse2_io;
// An aligned load faults on an address that is not a multiple of 16, so pointers passed here carry
// the header's alignment rule. The same goes for store_coef.
inline __m128i load_coef(const void* p) {
    return _mm_load_si128(static_cast<const __m128i*>(p));
}
inline void store_coef(void* p, __m128i v) {
    _mm_store_si128(static_cast<__m128i*>(p), v);
}

// (x + 32) >> 6 for every 16-bit x, the sum never leaving 16 bits.
inline __m128i round6(__m128i x) {
    // Bit 5 of x is exactly the carry that adding 32 would send into bit 6. For x = 100 this is 1
    // + 1 = 2, equal to 132 >> 6. For x = 32767 it is 511 + 1 = 512, where a direct 16-bit
    // addition of 32 would have wrapped to a negative number.
    return _mm_add_epi16(_mm_srai_epi16(x, 6), _mm_and_si128(_mm_srai_epi16(x, 5), _mm_set1_epi16(1)));
}

// 8 pixels of pred plus 8 residuals, clipped; the result in the low 8 bytes. The saturating
// add keeps the sign of any sum, so the clip is exact for every residual.
inline __m128i add8(const uint8_t* pred, __m128i residual) {
    const __m128i p = _mm_unpacklo_epi8(load8(pred), _mm_setzero_si128());
    // With a wrapping add, 200 + 32767 would turn negative and clip to 0; saturated it stays 32767
    // and clips to 255. The second pack operand is only filler, since callers use the low 8 bytes.
    return _mm_packus_epi16(_mm_adds_epi16(p, residual), p);
}

// A 4x4 area plus residuals, rows 0-1 in r01 and rows 2-3 in r23.
inline void add4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, __m128i r01,
                   __m128i r23) {
    const __m128i zero = _mm_setzero_si128();
    // All four prediction rows are loaded before the first store, so dst may be pred.
    const __m128i p01 = _mm_unpacklo_epi32(load4(row(pred, pred_stride, 0)), load4(row(pred, pred_stride, 1)));
    const __m128i p23 = _mm_unpacklo_epi32(load4(row(pred, pred_stride, 2)), load4(row(pred, pred_stride, 3)));
    const __m128i o = _mm_packus_epi16(_mm_adds_epi16(_mm_unpacklo_epi8(p01, zero), r01),
                                       _mm_adds_epi16(_mm_unpacklo_epi8(p23, zero), r23));
    // o holds the four finished rows one after another, 4 bytes each; the byte shifts bring each
    // row down to the low end for store4.
    store4(row(dst, dst_stride, 0), o);
    store4(row(dst, dst_stride, 1), _mm_srli_si128(o, 4));
    store4(row(dst, dst_stride, 2), _mm_srli_si128(o, 8));
    store4(row(dst, dst_stride, 3), _mm_srli_si128(o, 12));
}

// ---- SSE2: copies

void copy4x4_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
    // The whole block is in registers before anything is written, so source and destination may
    // overlap in any way.
    const __m128i r0 = load4(row(src, src_stride, 0)), r1 = load4(row(src, src_stride, 1));
    const __m128i r2 = load4(row(src, src_stride, 2)), r3 = load4(row(src, src_stride, 3));
    store4(row(dst, dst_stride, 0), r0);
    store4(row(dst, dst_stride, 1), r1);
    store4(row(dst, dst_stride, 2), r2);
    store4(row(dst, dst_stride, 3), r3);
}

void copy8x8_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
    for (int y = 0; y < 8; ++y)
        store8(row(dst, dst_stride, y), load8(row(src, src_stride, y)));
}

void copy16x16_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
    // Unaligned access is needed because neither pointer nor stride is bound to multiples of 16
    // for this entry.
    for (int y = 0; y < 16; ++y)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row(dst, dst_stride, y)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(row(src, src_stride, y))));
}

// Both sides use aligned access, so dst and src must start on 16-byte boundaries and dst_stride
// must be a multiple of 16. A misaligned row faults instead of merely running slower.
void copy_from32_16x16_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* src) {
    for (int y = 0; y < 16; ++y)
        _mm_store_si128(reinterpret_cast<__m128i*>(row(dst, dst_stride, y)),
                        _mm_load_si128(reinterpret_cast<const __m128i*>(src + 32 * y)));
}

void pack16x16_sse2(uint8_t* dst, const uint8_t* src, int32_t src_stride) {
    for (int y = 0; y < 16; ++y)
        _mm_store_si128(reinterpret_cast<__m128i*>(dst + 16 * y),
                        _mm_load_si128(reinterpret_cast<const __m128i*>(row(src, src_stride, y))));
}

void pack8x8_sse2(uint8_t* dst, const uint8_t* src, int32_t src_stride) {
    // Two 8-byte rows fill one register, and because dst has stride 8 they go out with a single
    // store at offsets 0, 16, 32 and 48. That store is unaligned, unlike those of pack16x16_sse2.
    for (int y = 0; y < 8; y += 2)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * y),
                         _mm_unpacklo_epi64(load8(row(src, src_stride, y)), load8(row(src, src_stride, y + 1))));
}

// ---- SSE2: constant and single-coefficient residuals

void add_dc4x4_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int16_t dc) {
    // Every residual is the same, so one register serves as both row pairs.
    const __m128i d = _mm_set1_epi16(dc);
    add4x4(dst, dst_stride, pred, pred_stride, d, d);
}

void add_dc4x4x4_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                      const int16_t* dc) {
    // Lanes 0-3 carry the value of the left quarter and lanes 4-7 that of the right one, so one
    // register covers a full 8-pixel row. dc[0] and dc[1] serve rows 0-3, dc[2] and dc[3] rows
    // 4-7.
    const __m128i top = _mm_unpacklo_epi64(_mm_set1_epi16(dc[0]), _mm_set1_epi16(dc[1]));
    const __m128i bottom = _mm_unpacklo_epi64(_mm_set1_epi16(dc[2]), _mm_set1_epi16(dc[3]));
    for (int y = 0; y < 8; ++y)
        store8(row(dst, dst_stride, y), add8(row(pred, pred_stride, y), y < 4 ? top : bottom));
}

// ±value by the sign lanes, shifted right by the shift lanes (0, 1 or 2; others give 0).
inline __m128i one_coef_terms(__m128i value, __m128i signs, __m128i shifts) {
    const __m128i s = _mm_sub_epi16(_mm_xor_si128(value, signs), signs);
    // SSE2 shifts all lanes of a register by one common count, so the three possible shifts are
    // all computed and a comparison keeps the matching one per lane. At most one of the three is
    // non-zero in a lane, which makes OR a valid merge. For value 100, sign -1 and shift 2 the
    // lane is -100 >> 2 = -25.
    const __m128i t0 = _mm_and_si128(s, _mm_cmpeq_epi16(shifts, _mm_setzero_si128()));
    const __m128i t1 = _mm_and_si128(_mm_srai_epi16(s, 1), _mm_cmpeq_epi16(shifts, _mm_set1_epi16(1)));
    const __m128i t2 = _mm_and_si128(_mm_srai_epi16(s, 2), _mm_cmpeq_epi16(shifts, _mm_set1_epi16(2)));
    return _mm_or_si128(_mm_or_si128(t0, t1), t2);
}

void add_one_coef_bias_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                            const int16_t* signs, const int16_t* shifts, int16_t value, const int16_t* bias) {
    const __m128i v = _mm_set1_epi16(value);
    // The bias joins before round6, so the sum is rounded once; rounding the two parts separately
    // could give another result. signs, shifts and bias are each read as 16 aligned values, rows
    // 0-1 first.
    const __m128i r01 = _mm_add_epi16(one_coef_terms(v, load_coef(signs), load_coef(shifts)), load_coef(bias));
    const __m128i r23 =
        _mm_add_epi16(one_coef_terms(v, load_coef(signs + 8), load_coef(shifts + 8)), load_coef(bias + 8));
    add4x4(dst, dst_stride, pred, pred_stride, round6(r01), round6(r23));
}

void add_one_coef_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                       const int16_t* signs, const int16_t* shifts, int16_t value) {
    const __m128i v = _mm_set1_epi16(value);
    const __m128i r01 = one_coef_terms(v, load_coef(signs), load_coef(shifts));
    const __m128i r23 = one_coef_terms(v, load_coef(signs + 8), load_coef(shifts + 8));
    add4x4(dst, dst_stride, pred, pred_stride, round6(r01), round6(r23));
}

void add_residual4x4_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                          const int16_t* r) {
    // The residuals are loaded unaligned, so r needs no particular alignment, unlike the
    // coefficient arrays. They are added as given, without rounding.
    add4x4(dst, dst_stride, pred, pred_stride, _mm_loadu_si128(reinterpret_cast<const __m128i*>(r)),
           _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 8)));
}

// ---- SSE2: inverse transforms

inline void idct4_pass(__m128i d0, __m128i d1, __m128i d2, __m128i d3, __m128i* out) {
    // Each of the eight lanes is a separate 4-point transform, with the inputs spread over d0..d3.
    // The same routine therefore does both directions, provided the data is transposed between the
    // calls. Here the last sums are 16-bit too, where the plain idct4 keeps them in 32 bits.
    const __m128i e0 = _mm_add_epi16(d0, d2), e1 = _mm_sub_epi16(d0, d2);
    const __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(d1, 1), d3), e3 = _mm_add_epi16(d1, _mm_srai_epi16(d3, 1));
    out[0] = _mm_add_epi16(e0, e3);
    out[1] = _mm_add_epi16(e1, e2);
    out[2] = _mm_sub_epi16(e1, e2);
    out[3] = _mm_sub_epi16(e0, e3);
}

// Two 4x4 blocks side by side: h[y] holds the rounded residuals of row y of block a in
// lanes 0-3 and of block b in lanes 4-7.
inline void idct4_pair(const int16_t* a, const int16_t* b, __m128i* h) {
    const __m128i a0 = load_coef(a), a1 = load_coef(a + 8), b0 = load_coef(b), b1 = load_coef(b + 8);
    __m128i t[4];  // t[x]: column x of the first pass, lanes by row
    // A loaded register holds two horizontal frequencies of one block. The 64-bit unpacks regroup
    // them so that each argument is one frequency, block a in lanes 0-3 and block b in lanes 4-7,
    // with the vertical frequency running along the lanes.
    idct4_pass(_mm_unpacklo_epi64(a0, b0), _mm_unpackhi_epi64(a0, b0), _mm_unpacklo_epi64(a1, b1),
               _mm_unpackhi_epi64(a1, b1), t);
    // Transposes both blocks. The low unpacks gather block a and the high ones block b; a01 then
    // holds rows 0 and 1 of block a and b01 those of block b. The second call pairs them up again,
    // so that it transforms vertically.
    const __m128i m = _mm_unpacklo_epi16(t[0], t[1]), n = _mm_unpacklo_epi16(t[2], t[3]);
    const __m128i p = _mm_unpackhi_epi16(t[0], t[1]), q = _mm_unpackhi_epi16(t[2], t[3]);
    const __m128i a01 = _mm_unpacklo_epi32(m, n), a23 = _mm_unpackhi_epi32(m, n);
    const __m128i b01 = _mm_unpacklo_epi32(p, q), b23 = _mm_unpackhi_epi32(p, q);
    idct4_pass(_mm_unpacklo_epi64(a01, b01), _mm_unpackhi_epi64(a01, b01), _mm_unpacklo_epi64(a23, b23),
               _mm_unpackhi_epi64(a23, b23), h);
    // Rounding comes only after both passes; doing it in between would lose precision that the
    // second pass needs.
    for (int y = 0; y < 4; ++y)
        h[y] = round6(h[y]);
}

void idct4x4_add_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                      const int16_t* c) {
    __m128i h[4];
    // The block is passed twice to fill the pair. Lanes 4-7 then merely repeat lanes 0-3, and the
    // low unpacks below discard them while joining two rows per register.
    idct4_pair(c, c, h);
    add4x4(dst, dst_stride, pred, pred_stride, _mm_unpacklo_epi64(h[0], h[1]), _mm_unpacklo_epi64(h[2], h[3]));
}

void idct4x4x4_add_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                        const int16_t* c) {
    __m128i h[4];
    for (int half = 0; half < 2; ++half) {
        // Each turn takes two neighbouring blocks of 16 coefficients: half 0 the top pair, half 1
        // the bottom pair at c + 32 and c + 48. With half 1 and y = 2 the output row is 6.
        idct4_pair(c + 32 * half, c + 32 * half + 16, h);
        for (int y = 0; y < 4; ++y) {
            const int r = 4 * half + y;
            store8(row(dst, dst_stride, r), add8(row(pred, pred_stride, r), h[y]));
        }
    }
}

inline void idct8_pass(const __m128i* d, __m128i* out) {
    const auto add = _mm_add_epi16, sub = _mm_sub_epi16;
    const __m128i e0 = add(d[0], d[4]);
    // The terms are added in another order than in the plain idct8. In wrapping 16-bit arithmetic
    // the order of additions does not affect the result, but the shifts must stay on the same
    // operands as there.
    const __m128i e1 = sub(sub(sub(d[5], d[3]), d[7]), _mm_srai_epi16(d[7], 1));
    const __m128i e2 = sub(d[0], d[4]);
    const __m128i e3 = sub(sub(add(d[1], d[7]), d[3]), _mm_srai_epi16(d[3], 1));
    const __m128i e4 = sub(_mm_srai_epi16(d[2], 1), d[6]);
    const __m128i e5 = add(add(sub(d[7], d[1]), d[5]), _mm_srai_epi16(d[5], 1));
    const __m128i e6 = add(d[2], _mm_srai_epi16(d[6], 1));
    const __m128i e7 = add(add(add(d[3], d[5]), d[1]), _mm_srai_epi16(d[1], 1));
    const __m128i f0 = add(e0, e6), f1 = add(e1, _mm_srai_epi16(e7, 2));
    const __m128i f2 = add(e2, e4), f3 = add(e3, _mm_srai_epi16(e5, 2));
    const __m128i f4 = sub(e2, e4), f5 = sub(_mm_srai_epi16(e3, 2), e5);
    const __m128i f6 = sub(e0, e6), f7 = sub(e7, _mm_srai_epi16(e1, 2));
    out[0] = add(f0, f7);
    out[1] = add(f2, f5);
    out[2] = add(f4, f3);
    out[3] = add(f6, f1);
    out[4] = sub(f6, f1);
    out[5] = sub(f4, f3);
    out[6] = sub(f2, f5);
    out[7] = sub(f0, f7);
}

// The rounded 8x8 residual, h[y] = row y. The stored order (8u + v) makes each register a
// horizontal frequency across the rows, so the first pass runs across registers.
inline void idct8x8_residual(const int16_t* c, __m128i* h) {
    __m128i d[8], t[8], g[8];
    for (int u = 0; u < 8; ++u)
        d[u] = load_coef(c + 8 * u);
    idct8_pass(d, t);
    // After the first pass t[x] holds column x with the vertical frequencies along its lanes. The
    // transpose makes each register one vertical frequency, so the second pass can again work
    // across registers and leave complete rows in h. Without it the horizontal direction would be
    // the wrong one to combine.
    ns_util::sse2_io::transpose8x8_words(t, g);
    idct8_pass(g, h);
    for (int y = 0; y < 8; ++y)
        h[y] = round6(h[y]);
}

void idct8x8_add_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                      const int16_t* c) {
    __m128i h[8];
    idct8x8_residual(c, h);
    // The residual is complete before the first store, and each prediction row is read before its
    // own row is written, so dst may be pred.
    for (int y = 0; y < 8; ++y)
        store8(row(dst, dst_stride, y), add8(row(pred, pred_stride, y), h[y]));
}

// ---- SSE2: dequantisation

// (c × s + 2^(bits−1)) >> bits per lane, the 32-bit result saturated to 16 bits.
inline __m128i mul_round(__m128i c, __m128i s, __m128i round, __m128i bits) {
    // Interleaving the low and high halves of the products rebuilds full 32-bit values. mulhi
    // treats both factors as signed, so a scale of 32768 or more would enter as a negative number.
    const __m128i lo = _mm_mullo_epi16(c, s), hi = _mm_mulhi_epi16(c, s);
    const __m128i p0 = _mm_sra_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), round), bits);
    const __m128i p1 = _mm_sra_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), round), bits);
    // Saturation shows only on large results: 400 × 500 with bits 2 gives 50000 and is stored as
    // 32767, where the plain kernel stores -15536.
    return _mm_packs_epi32(p0, p1);
}

inline void dequant_round(int16_t* c, const uint16_t* s, int count, int scales, int bits) {
    // bits must be at least 1, since the rounding constant is 1 << (bits - 1); unrounded cases go
    // to dequant_low. The shift count sits in a register because it is not a compile-time constant
    // in this function.
    const __m128i round = _mm_set1_epi32(1 << (bits - 1)), shift = _mm_cvtsi32_si128(bits);
    // Eight coefficients go per step, so count and scales must be multiples of 8. With 16 scales,
    // i % scales alternates between 0 and 8, which restarts the scale set for each 4x4 block.
    for (int i = 0; i < count; i += 8)
        store_coef(c + i, mul_round(load_coef(c + i), load_coef(s + i % scales), round, shift));
}

// The low 16 bits of a product do not depend on whether the factors are read as signed or
// unsigned, and bits shifted out above bit 15 cannot come back. This path therefore equals the
// plain kernel for all inputs, including scales from 32768 up.
inline void dequant_low(int16_t* c, const uint16_t* s, int count, int scales, int left_shift) {
    const __m128i shift = _mm_cvtsi32_si128(left_shift);
    for (int i = 0; i < count; i += 8)
        store_coef(c + i, _mm_sll_epi16(_mm_mullo_epi16(load_coef(c + i), load_coef(s + i % scales)), shift));
}

void dequant4x4_sse2(int16_t* c, const uint16_t* s) {
    dequant_low(c, s, 16, 16, 0);
}
void dequant4x4x4_sse2(int16_t* c, const uint16_t* s) {
    dequant_low(c, s, 64, 16, 0);
}
void dequant8x8_r2_sse2(int16_t* c, const uint16_t* s) {
    dequant_round(c, s, 64, 64, 2);
}
void dequant4x4_r4_sse2(int16_t* c, const uint16_t* s) {
    dequant_round(c, s, 16, 16, 4);
}
void dequant4x4_shl4_sse2(int16_t* c, const uint16_t* s) {
    dequant_low(c, s, 16, 16, 4);
}
void dequant4x4x4_r4_sse2(int16_t* c, const uint16_t* s) {
    dequant_round(c, s, 64, 16, 4);
}
void dequant4x4x4_shl4_sse2(int16_t* c, const uint16_t* s) {
    dequant_low(c, s, 64, 16, 4);
}
void dequant8x8_r6_sse2(int16_t* c, const uint16_t* s) {
    dequant_round(c, s, 64, 64, 6);
}
void dequant8x8_r3_sse2(int16_t* c, const uint16_t* s) {
    dequant_round(c, s, 64, 64, 3);
}
void dequant8x8_sse2(int16_t* c, const uint16_t* s) {
    dequant_low(c, s, 64, 64, 0);
}

// ---- SSE2: luma DC and single-level DC

// The luma DC Hadamard: 16-bit pair sums, 32-bit after; o[y] is result row y (32-bit lanes).
inline void luma_dc_hadamard(const int16_t* in, __m128i* o) {
    const __m128i r0 = load_coef(in), r1 = load_coef(in + 8);
    // Lanes 0-3 of s and d combine inputs v and 8 + v, lanes 4-7 combine 4 + v and 12 + v. One
    // addition and one subtraction thus supply all the 16-bit pair sums.
    const __m128i s = _mm_add_epi16(r0, r1), d = _mm_sub_epi16(r0, r1);
    // SSE2 has no widening instruction for signed words. Doubling each word and shifting right by
    // 16 arithmetically leaves its sign-extended 32-bit value.
    const __m128i s02 = _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16), s13 = _mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16);
    const __m128i d02 = _mm_srai_epi32(_mm_unpacklo_epi16(d, d), 16), d13 = _mm_srai_epi32(_mm_unpackhi_epi16(d, d), 16);
    const __m128i f0 = _mm_add_epi32(s02, s13), f1 = _mm_add_epi32(d02, d13);
    const __m128i f2 = _mm_sub_epi32(d02, d13), f3 = _mm_sub_epi32(s02, s13);
    // Transposes the 4x4 matrix, so that v0..v3 each hold one vertical frequency with x along the
    // lanes, ready for the vertical sums.
    const __m128i t0 = _mm_unpacklo_epi32(f0, f1), t1 = _mm_unpacklo_epi32(f2, f3);
    const __m128i t2 = _mm_unpackhi_epi32(f0, f1), t3 = _mm_unpackhi_epi32(f2, f3);
    const __m128i v0 = _mm_unpacklo_epi64(t0, t1), v1 = _mm_unpackhi_epi64(t0, t1);
    const __m128i v2 = _mm_unpacklo_epi64(t2, t3), v3 = _mm_unpackhi_epi64(t2, t3);
    // Four terms of up to 17 bits can exceed 16 bits by far, which is why this stage stays in
    // 32-bit lanes. Row 1 comes out as v0 - v2 + v1 - v3, the same signs as h[1] in the plain
    // kernel.
    const __m128i a = _mm_add_epi32(v0, v2), b = _mm_sub_epi32(v0, v2);
    const __m128i c = _mm_add_epi32(v1, v3), e = _mm_sub_epi32(v1, v3);
    o[0] = _mm_add_epi32(a, c);
    o[1] = _mm_add_epi32(b, e);
    o[2] = _mm_sub_epi32(b, e);
    o[3] = _mm_sub_epi32(a, c);
}

// Low 32 bits of a × b per 32-bit lane.
inline __m128i mullo32_sse2(__m128i a, __m128i b) {
    // _mm_mul_epu32 multiplies only lanes 0 and 2, so the odd lanes are first shifted down into
    // those places. It is an unsigned multiply, but the low 32 bits of a product are the same for
    // signed factors, so negative sums come out right.
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    // The shuffles move the low halves of the two 64-bit products together, and the unpack puts
    // even and odd lanes back in their order.
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// Scaled, rounded by `bits` (0: the low 16 bits of the product, else saturated), stored.
inline void luma_dc_store(int16_t* out, __m128i* o, int bits) {
    if (bits == 0) {
        // Sign-extending the low 16 bits first keeps the saturating pack below from changing
        // anything: 40000 becomes -25536, as in the plain kernel, instead of 32767.
        for (int y = 0; y < 4; ++y)
            o[y] = _mm_srai_epi32(_mm_slli_epi32(o[y], 16), 16);
    } else {
        // On this branch the pack does saturate, so a rounded result beyond 16 bits stops at the
        // limit where the plain kernel would wrap.
        const __m128i round = _mm_set1_epi32(1 << (bits - 1)), shift = _mm_cvtsi32_si128(bits);
        for (int y = 0; y < 4; ++y)
            o[y] = _mm_sra_epi32(_mm_add_epi32(o[y], round), shift);
    }
    store_coef(out, _mm_packs_epi32(o[0], o[1]));
    store_coef(out + 8, _mm_packs_epi32(o[2], o[3]));
}

void luma_dc_sse2(int16_t* out, const int16_t* in, uint16_t scale, int bits) {
    __m128i o[4];
    luma_dc_hadamard(in, o);
    // The unsigned scale is widened with zeros, so scales of 32768 and more stay positive here,
    // unlike in the rounding dequantisers.
    const __m128i s = _mm_set1_epi32(scale);
    for (__m128i& v : o)
        v = mullo32_sse2(v, s);
    luma_dc_store(out, o, bits);
}

void luma_dc_r2_sse2(int16_t* out, const int16_t* in, uint16_t scale) {
    luma_dc_sse2(out, in, scale, 2);
}
void luma_dc_plain_sse2(int16_t* out, const int16_t* in, uint16_t scale) {
    luma_dc_sse2(out, in, scale, 0);
}
void luma_dc_r6_sse2(int16_t* out, const int16_t* in, uint16_t scale) {
    luma_dc_sse2(out, in, scale, 6);
}

void signed_level_sse2(int16_t* out, const int16_t* masks, int16_t value) {
    const __m128i v = _mm_set1_epi16(value);
    for (int i = 0; i < 16; i += 8) {
        const __m128i m = load_coef(masks + i);
        store_coef(out + i, _mm_sub_epi16(_mm_xor_si128(v, m), m));
    }
}

void add_signed_level_sse2(int16_t* out, const int16_t* masks, int16_t value) {
    const __m128i v = _mm_set1_epi16(value);
    for (int i = 0; i < 16; i += 8) {
        const __m128i m = load_coef(masks + i);
        // The corrections lie 512 bytes after the masks, so both loads have the same alignment.
        store_coef(out + i, _mm_add_epi16(_mm_sub_epi16(_mm_xor_si128(v, m), m), load_coef(masks + 256 + i)));
    }
}

}  // namespace

// ---- AVX2

KRV_TARGET_BEGIN("avx2")
namespace {

// The address must be a multiple of 32 or the load faults. The sign table meets this for each
// coefficient position, because it is aligned to 32 bytes and 16 masks take exactly 32.
inline __m256i load_coef256(const void* p) {
    return _mm256_load_si256(static_cast<const __m256i*>(p));
}
inline void store_coef256(void* p, __m256i v) {
    _mm256_store_si256(static_cast<__m256i*>(p), v);
}
// Splits the rounding as round6 does, so that 32 is never added directly and large values cannot
// wrap.
inline __m256i round6_avx2(__m256i x) {
    return _mm256_add_epi16(_mm256_srai_epi16(x, 6), _mm256_and_si256(_mm256_srai_epi16(x, 5), _mm256_set1_epi16(1)));
}

inline void idct4_pass_avx2(__m256i d0, __m256i d1, __m256i d2, __m256i d3, __m256i* out) {
    const __m256i e0 = _mm256_add_epi16(d0, d2), e1 = _mm256_sub_epi16(d0, d2);
    const __m256i e2 = _mm256_sub_epi16(_mm256_srai_epi16(d1, 1), d3);
    const __m256i e3 = _mm256_add_epi16(d1, _mm256_srai_epi16(d3, 1));
    out[0] = _mm256_add_epi16(e0, e3);
    out[1] = _mm256_add_epi16(e1, e2);
    out[2] = _mm256_sub_epi16(e1, e2);
    out[3] = _mm256_sub_epi16(e0, e3);
}

// The four blocks of an 8x8 area at once: the 128-bit lanes hold the top and the bottom
// pair, so h[y] carries row y in its low lane and row y + 4 in its high lane.
inline void idct4_quad_avx2(const int16_t* c, __m256i* h) {
    const __m256i tl = load_coef256(c), tr = load_coef256(c + 16), bl = load_coef256(c + 32),
                  br = load_coef256(c + 48);
    // Selector 0x20 joins the low halves of two registers and 0x31 the high halves. a0 thus holds
    // horizontal frequencies 0 and 1 of the top-left block below and of the bottom-left block
    // above. AVX2 unpacks stay inside each 128-bit half, so the remaining steps are those of
    // idct4_pair, done for both pairs at once.
    const __m256i a0 = _mm256_permute2x128_si256(tl, bl, 0x20), a1 = _mm256_permute2x128_si256(tl, bl, 0x31);
    const __m256i b0 = _mm256_permute2x128_si256(tr, br, 0x20), b1 = _mm256_permute2x128_si256(tr, br, 0x31);
    __m256i t[4];
    idct4_pass_avx2(_mm256_unpacklo_epi64(a0, b0), _mm256_unpackhi_epi64(a0, b0), _mm256_unpacklo_epi64(a1, b1),
                    _mm256_unpackhi_epi64(a1, b1), t);
    const __m256i m = _mm256_unpacklo_epi16(t[0], t[1]), n = _mm256_unpacklo_epi16(t[2], t[3]);
    const __m256i p = _mm256_unpackhi_epi16(t[0], t[1]), q = _mm256_unpackhi_epi16(t[2], t[3]);
    const __m256i a01 = _mm256_unpacklo_epi32(m, n), a23 = _mm256_unpackhi_epi32(m, n);
    const __m256i b01 = _mm256_unpacklo_epi32(p, q), b23 = _mm256_unpackhi_epi32(p, q);
    idct4_pass_avx2(_mm256_unpacklo_epi64(a01, b01), _mm256_unpackhi_epi64(a01, b01),
                    _mm256_unpacklo_epi64(a23, b23), _mm256_unpackhi_epi64(a23, b23), h);
    for (int y = 0; y < 4; ++y)
        h[y] = round6_avx2(h[y]);
}

// Rows y and y + k of pred plus the residuals of one register (low lane row y), clipped.
inline void add_two_rows_avx2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, int y,
                              int k, __m256i residual) {
    // Both rows are read before either is written. Zero-extension puts row y in the low 128-bit
    // half and row y + k in the high one, matching the residual layout.
    const __m256i p = _mm256_cvtepu8_epi16(
        _mm_unpacklo_epi64(load8(row(pred, pred_stride, y)), load8(row(pred, pred_stride, y + k))));
    // The pack works per 128-bit half, so each finished row ends up in the low 8 bytes of its own
    // half, where the two stores pick it up.
    const __m256i o = _mm256_packus_epi16(_mm256_adds_epi16(p, residual), p);
    store8(row(dst, dst_stride, y), _mm256_castsi256_si128(o));
    store8(row(dst, dst_stride, y + k), _mm256_extracti128_si256(o, 1));
}

void idct4x4x4_add_avx2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                        const int16_t* c) {
    __m256i h[4];
    idct4_quad_avx2(c, h);
    // The distance is 4 because h[y] pairs row y of the top blocks with the same row of the bottom
    // blocks.
    for (int y = 0; y < 4; ++y)
        add_two_rows_avx2(dst, dst_stride, pred, pred_stride, y, 4, h[y]);
}

// A single block gains nothing from 256-bit lanes; the VEX form of the pair transform.
void idct4x4_add_avx2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                      const int16_t* c) {
    __m128i h[4];
    idct4_pair(c, c, h);
    add4x4(dst, dst_stride, pred, pred_stride, _mm_unpacklo_epi64(h[0], h[1]), _mm_unpacklo_epi64(h[2], h[3]));
}

void idct8x8_add_avx2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                      const int16_t* c) {
    __m128i h[8];
    idct8x8_residual(c, h);
    // The 8x8 residual has one row per 128-bit register, so neighbouring rows are joined and the
    // distance is 1. _mm256_set_m128i takes the high half first, hence h[y + 1] before h[y].
    for (int y = 0; y < 8; y += 2)
        add_two_rows_avx2(dst, dst_stride, pred, pred_stride, y, 1, _mm256_set_m128i(h[y + 1], h[y]));
}

inline __m256i mul_round_avx2(__m256i c, __m256i s, __m256i round, __m128i bits) {
    const __m256i lo = _mm256_mullo_epi16(c, s), hi = _mm256_mulhi_epi16(c, s);
    const __m256i p0 = _mm256_sra_epi32(_mm256_add_epi32(_mm256_unpacklo_epi16(lo, hi), round), bits);
    const __m256i p1 = _mm256_sra_epi32(_mm256_add_epi32(_mm256_unpackhi_epi16(lo, hi), round), bits);
    return _mm256_packs_epi32(p0, p1);  // lane-wise: undoes the lane-wise unpacks
}

inline void dequant_round_avx2(int16_t* c, const uint16_t* s, int count, int scales, int bits) {
    const __m256i round = _mm256_set1_epi32(1 << (bits - 1));
    const __m128i shift = _mm_cvtsi32_si128(bits);
    // Sixteen coefficients go per step, so a 4x4 block takes one step. With 16 scales the index i
    // % scales stays 0 and the same scale register serves each block of a group.
    for (int i = 0; i < count; i += 16)
        store_coef256(c + i, mul_round_avx2(load_coef256(c + i), load_coef256(s + i % scales), round, shift));
}

// Multiplies and shifts within 16 bits like dequant_low, so it too keeps the low bits and does not
// saturate.
inline void dequant_low_avx2(int16_t* c, const uint16_t* s, int count, int scales, int left_shift) {
    const __m128i shift = _mm_cvtsi32_si128(left_shift);
    for (int i = 0; i < count; i += 16)
        store_coef256(c + i,
                      _mm256_sll_epi16(_mm256_mullo_epi16(load_coef256(c + i), load_coef256(s + i % scales)), shift));
}

void dequant4x4x4_avx2(int16_t* c, const uint16_t* s) {
    dequant_low_avx2(c, s, 64, 16, 0);
}
void dequant8x8_r2_avx2(int16_t* c, const uint16_t* s) {
    dequant_round_avx2(c, s, 64, 64, 2);
}
void dequant4x4_r4_avx2(int16_t* c, const uint16_t* s) {
    dequant_round_avx2(c, s, 16, 16, 4);
}
void dequant4x4x4_r4_avx2(int16_t* c, const uint16_t* s) {
    dequant_round_avx2(c, s, 64, 16, 4);
}
void dequant4x4x4_shl4_avx2(int16_t* c, const uint16_t* s) {
    dequant_low_avx2(c, s, 64, 16, 4);
}
void dequant8x8_r6_avx2(int16_t* c, const uint16_t* s) {
    dequant_round_avx2(c, s, 64, 64, 6);
}
void dequant8x8_r3_avx2(int16_t* c, const uint16_t* s) {
    dequant_round_avx2(c, s, 64, 64, 3);
}
void dequant8x8_avx2(int16_t* c, const uint16_t* s) {
    dequant_low_avx2(c, s, 64, 64, 0);
}

// Shares the 128-bit transform and the storing step with the SSE2 form. What differs is the
// multiplication: _mm_mullo_epi32 came with SSE4.1, which AVX2 processors have, and does in one
// instruction what mullo32_sse2 assembles from several.
void luma_dc_avx2(int16_t* out, const int16_t* in, uint16_t scale, int bits) {
    __m128i o[4];
    luma_dc_hadamard(in, o);
    const __m128i s = _mm_set1_epi32(scale);
    for (__m128i& v : o)
        v = _mm_mullo_epi32(v, s);
    luma_dc_store(out, o, bits);
}

void luma_dc_r2_avx2(int16_t* out, const int16_t* in, uint16_t scale) {
    luma_dc_avx2(out, in, scale, 2);
}
void luma_dc_plain_avx2(int16_t* out, const int16_t* in, uint16_t scale) {
    luma_dc_avx2(out, in, scale, 0);
}
void luma_dc_r6_avx2(int16_t* out, const int16_t* in, uint16_t scale) {
    luma_dc_avx2(out, in, scale, 6);
}

void signed_level_avx2(int16_t* out, const int16_t* masks, int16_t value) {
    // All 16 masks of a position fit one register, so no loop is needed.
    const __m256i v = _mm256_set1_epi16(value), m = load_coef256(masks);
    store_coef256(out, _mm256_sub_epi16(_mm256_xor_si256(v, m), m));
}

void add_signed_level_avx2(int16_t* out, const int16_t* masks, int16_t value) {
    const __m256i v = _mm256_set1_epi16(value), m = load_coef256(masks);
    store_coef256(out, _mm256_add_epi16(_mm256_sub_epi16(_mm256_xor_si256(v, m), m), load_coef256(masks + 256)));
}

}  // namespace
// The installers below stay outside the AVX2 region, since they also run on machines that have
// only SSE2.
KRV_TARGET_END

// ---- installation

void krv_install_recon_level(uint32_t level, krvReconKernels* t) {
    // Each call sets only the entries of the level named, and any other level changes nothing. The
    // table must already hold the plain kernels, because ChromaDcHalf and ChromaDc are not
    // assigned here and stay as they were.
    if (level == ns_util::krv_cpu::sse2) {
        t->CopyPred4x4 = copy4x4_sse2;
        t->CopyPred8x8 = copy8x8_sse2;
        t->Copy16x16 = copy16x16_sse2;
        t->CopyBlock16x16 = copy_from32_16x16_sse2;
        t->Pack16x16 = pack16x16_sse2;
        t->Pack8x8 = pack8x8_sse2;
        t->AddDc4x4 = add_dc4x4_sse2;
        t->AddOneCoef4x4Bias = add_one_coef_bias_sse2;
        t->AddOneCoef4x4 = add_one_coef_sse2;
        t->Idct4x4Add = idct4x4_add_sse2;
        t->Idct4x4x4Add = idct4x4x4_add_sse2;
        t->AddDc4x4x4 = add_dc4x4x4_sse2;
        t->Idct8x8Add = idct8x8_add_sse2;
        t->Dequant4x4 = dequant4x4_sse2;
        t->Dequant4x4x4 = dequant4x4x4_sse2;
        t->Dequant8x8R2 = dequant8x8_r2_sse2;
        t->LumaDcR2 = luma_dc_r2_sse2;
        t->LumaDc = luma_dc_plain_sse2;
        t->SignedLevel4x4 = signed_level_sse2;
        t->AddSignedLevel4x4 = add_signed_level_sse2;
    } else if (level == ns_util::krv_cpu::avx2) {
        // Entries missing from this branch, such as the copies, AddDc4x4, the single-coefficient
        // kernels and Dequant4x4, keep their SSE2 form. The SSE2 level therefore has to be
        // installed before this one, or it would overwrite these choices.
        t->Idct4x4Add = idct4x4_add_avx2;
        t->Idct4x4x4Add = idct4x4x4_add_avx2;
        t->Idct8x8Add = idct8x8_add_avx2;
        t->Dequant4x4x4 = dequant4x4x4_avx2;
        t->Dequant8x8R2 = dequant8x8_r2_avx2;
        t->LumaDcR2 = luma_dc_r2_avx2;
        t->LumaDc = luma_dc_plain_avx2;
        t->SignedLevel4x4 = signed_level_avx2;
        t->AddSignedLevel4x4 = add_signed_level_avx2;
    }
}

// QmChromaDcR5 has no vector form here and keeps the plain kernel. The entries shared with the
// flat table are not touched either; krvFillReconQmKernels copies them from its base afterwards.
void krv_install_recon_qm_level(uint32_t level, krvReconQmKernels* t) {
    if (level == ns_util::krv_cpu::sse2) {
        t->QmDequant4x4R4 = dequant4x4_r4_sse2;
        t->QmDequant4x4Shl4 = dequant4x4_shl4_sse2;
        t->QmDequant4x4x4R4 = dequant4x4x4_r4_sse2;
        t->QmDequant4x4x4Shl4 = dequant4x4x4_shl4_sse2;
        t->QmDequant8x8R6 = dequant8x8_r6_sse2;
        t->QmDequant8x8R3 = dequant8x8_r3_sse2;
        t->QmDequant8x8 = dequant8x8_sse2;
        t->QmLumaDcR6 = luma_dc_r6_sse2;
    } else if (level == ns_util::krv_cpu::avx2) {
        // QmDequant4x4Shl4 is left at its SSE2 form.
        t->QmDequant4x4R4 = dequant4x4_r4_avx2;
        t->QmDequant4x4x4R4 = dequant4x4x4_r4_avx2;
        t->QmDequant4x4x4Shl4 = dequant4x4x4_shl4_avx2;
        t->QmDequant8x8R6 = dequant8x8_r6_avx2;
        t->QmDequant8x8R3 = dequant8x8_r3_avx2;
        t->QmDequant8x8 = dequant8x8_avx2;
        t->QmLumaDcR6 = luma_dc_r6_avx2;
    }
}

void krv_install_recon_sc_level(uint32_t level, krvScReconKernels* t) {
    // At the AVX2 level nothing is assigned, so the SSE2 kernel stays in place. The two
    // dequantisers of this table are set by krvFillScReconKernels itself.
    if (level == ns_util::krv_cpu::sse2) t->ScAddResidual4x4 = add_residual4x4_sse2;
}

}  // namespace ns_avc
