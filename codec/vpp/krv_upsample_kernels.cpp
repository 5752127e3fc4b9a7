/*
 * Filters 8-bit pictures by weighted sums in two stages: across into 16-bit samples, shifted down
 * by 8, then down the columns into clamped bytes, shifted down by 20. Two plain functions define
 * the results; the SIMD members follow the same arithmetic and hand leftover rows or samples to a
 * narrower member. The pass across works either on one output column over many rows or on whole
 * rows in groups of eight columns described by a plan. The AVX2 row member needs that plan's
 * weights rearranged beforehand. CPU flags select the members through a table of pointers.
 */
#include "codec/vpp/krv_upsample_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_target.h"

namespace ns_vpp {

// Computes one output pixel in each of the given rows, with the same weights for every row.
// Strides count elements of their own buffer: bytes for the source, 16-bit samples for the
// destination.
void krv_upsample_horizontal(const uint8_t* src, const int16_t* w, int16_t* dst, int32_t rows,
                             int32_t src_stride, int32_t dst_stride, int32_t bpp, int32_t taps) {
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t ch = 0; ch < bpp; ++ch) {
            // Starting at 128, half of 256, makes the shift by 8 round to nearest. With weights
            // that sum to 16384, a flat 255 gives 4177920 + 128, and shifted down that is 16320.
            int32_t sum = 128;
            for (int32_t k = 0; k < taps; ++k)
                sum += w[k] * src[ch + k * bpp];
            // The cast keeps the low 16 bits without a clamp, and the SIMD members must do the
            // same to agree with it.
            dst[ch] = static_cast<int16_t>(sum >> 8);
        }
        src += src_stride;
        dst += dst_stride;
    }
}

// Computes one output row: sample j is summed over rows that lie stride 16-bit samples apart,
// starting at src.
void krv_upsample_vertical(const int16_t* src, const int16_t* w, uint8_t* dst, int32_t count, int32_t stride,
                           int32_t taps) {
    for (int32_t j = 0; j < count; ++j) {
        // Half of 1 << 20, for rounding. Continuing with weights that sum to 16384, a flat 16320
        // gives 267386880, which shifts down to 255 again.
        int32_t sum = 0x80000;
        for (int32_t k = 0; k < taps; ++k)
            sum += w[k] * src[j + int64_t(k) * stride];
        // Negative weights can carry a sum below 0 or above 255, so the clamp must come before the
        // cast to a byte.
        dst[j] = static_cast<uint8_t>(std::clamp(sum >> 20, 0, 255));
    }
}

// ---- SIMD members

namespace {

// Vertical: rows k and k + 1 interleaved, multiplied by their weight pair and summed in
// 32-bit lanes; 8 samples per step, the rest one at a time.
template <int T>
void Vertical(const int16_t* src, const int16_t* w, uint8_t* dst, int32_t count, int32_t stride) {
    __m128i pairs[T / 2];
    // The first weight goes in the low word and the second in the high word, matching the order in
    // which the rows are interleaved. The uint16_t casts stop a negative first weight from filling
    // the upper half with sign bits: (-1, 2) becomes 0x0002FFFF.
    for (int k = 0; k < T; k += 2)
        pairs[k / 2] = _mm_set1_epi32(int32_t(uint32_t(uint16_t(w[k])) | uint32_t(uint16_t(w[k + 1])) << 16));
    const __m128i round = _mm_set1_epi32(0x80000);
    int32_t j = 0;
    // Each step reads 8 whole samples from every row, so it runs only while 8 remain. With a count
    // of 19 it covers 16 and leaves 3.
    for (; j + 8 <= count; j += 8) {
        __m128i lo = round, hi = round;
        for (int k = 0; k < T; k += 2) {
            const __m128i a =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j + int64_t(k) * stride));
            const __m128i b =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j + int64_t(k + 1) * stride));
            // The low interleave holds samples 0-3 and the high one samples 4-7, so packing lo
            // before hi restores their order.
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), pairs[k / 2]));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), pairs[k / 2]));
        }
        // Saturating to 16 bits and then to 0..255 is the plain clamp.
        const __m128i words = _mm_packs_epi32(_mm_srai_epi32(lo, 20), _mm_srai_epi32(hi, 20));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + j), _mm_packus_epi16(words, words));
    }
    // Takes the 0 to 7 samples left over; a count of zero makes the plain loop do nothing.
    krv_upsample_vertical(src + j, w, dst + j, count - j, stride, T);
}

// The T pixels of a horizontal step as 16-bit lanes, channel by channel in groups of four
// lanes per pixel (a missing fourth channel is 0). Exactly T × bpp bytes are read.
template <int T>
void Gather(const uint8_t* src, int32_t bpp, int16_t* lanes) {
    // Copying byte by byte avoids a four-byte load of a three-byte pixel, which would read past
    // the last one.
    for (int k = 0; k < T; ++k)
        for (int ch = 0; ch < 4; ++ch)
            lanes[4 * k + ch] = ch < bpp ? src[k * bpp + ch] : 0;
}

// Reads four bytes and no more, at any alignment; memcpy avoids a misaligned or wrongly typed
// access.
inline __m128i Bytes4(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
// Loads eight bytes and clears the upper half. It also serves to load four 16-bit weights.
inline __m128i Bytes8(const uint8_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// (a0 + a1, a2 + a3, b0 + b1, b2 + b3) of a = (a0, a1, a2, a3), b = (b0, b1, b2, b3).
inline __m128i PairSums(__m128i a, __m128i b) {
    // SSE2 has no integer shuffle that draws from two registers, so the float one is used. The
    // casts leave the bits as they are and no float arithmetic takes place.
    const __m128 x = _mm_castsi128_ps(a), y = _mm_castsi128_ps(b);
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Rounds and shifts four finished sums, one per row, and writes them down a column ds samples
// apart.
inline void Store4Rows(int16_t* dst, int32_t ds, __m128i sums) {
    alignas(16) int32_t v[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(v),
                    _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(128)), 8));
    for (int k = 0; k < 4; ++k)
        dst[int64_t(k) * ds] = static_cast<int16_t>(v[k]);
}

// One-byte pixels. 4 taps: four rows per step, a row's 4 samples in 16-bit lanes against
// the weights; 8 and 12 taps: two rows per step. The sums of each row are added across
// its lanes; the rows the steps leave take the plain arithmetic.
template <int T>
void HorizontalBytes(const uint8_t* src, const int16_t* w, int16_t* dst, int32_t rows, int32_t ss,
                     int32_t ds) {
    const __m128i z = _mm_setzero_si128();
    int32_t r = 0;
    if constexpr (T == 4) {
        // The four weights are repeated in both halves because each register carries the samples
        // of two rows.
        const __m128i w4 = _mm_unpacklo_epi64(Bytes8(reinterpret_cast<const uint8_t*>(w)),
                                              Bytes8(reinterpret_cast<const uint8_t*>(w)));
        for (; r + 4 <= rows; r += 4) {
            const uint8_t* s = src + int64_t(r) * ss;
            // Row r fills the first four bytes and row r + 1 the next four; widened, they line up
            // with the two copies of the weights.
            const __m128i rows01 = _mm_unpacklo_epi32(Bytes4(s), Bytes4(s + ss));
            const __m128i rows23 =
                _mm_unpacklo_epi32(Bytes4(s + 2 * int64_t(ss)), Bytes4(s + 3 * int64_t(ss)));
            const __m128i a = _mm_madd_epi16(_mm_unpacklo_epi8(rows01, z), w4);  // r0: 2 sums, r1: 2 sums
            const __m128i b = _mm_madd_epi16(_mm_unpacklo_epi8(rows23, z), w4);
            // The multiply leaves two partial sums per row. Adding the neighbours gives one sum
            // for each of rows r to r + 3, in that order.
            Store4Rows(dst + int64_t(r) * ds, ds, PairSums(a, b));
        }
    } else {
        const __m128i w_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));      // taps 0..7
        const __m128i w_hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 8));  // taps 8..11
        // This branch also finishes four rows per step, each first reduced to its own register of
        // four partial sums.
        for (; r + 4 <= rows; r += 4) {
            __m128i partial[4];
            for (int k = 0; k < 4; ++k) {
                const uint8_t* s = src + int64_t(r + k) * ss;
                partial[k] = _mm_madd_epi16(_mm_unpacklo_epi8(Bytes8(s), z), w_lo);
                // Taps 8 to 11 come from a four-byte load, so a row reads exactly 12 bytes. The
                // upper lanes are zero and add nothing.
                if constexpr (T == 12)
                    partial[k] =
                        _mm_add_epi32(partial[k], _mm_madd_epi16(_mm_unpacklo_epi8(Bytes4(s + 8), z), w_hi));
            }
            // Four lanes per row: pair sums twice.
            const __m128i ab = PairSums(partial[0], partial[1]), cd = PairSums(partial[2], partial[3]);
            Store4Rows(dst + int64_t(r) * ds, ds, PairSums(ab, cd));
        }
    }
    // The 0 to 3 rows left over start at row r in both buffers.
    krv_upsample_horizontal(src + int64_t(r) * ss, w, dst + int64_t(r) * ds, rows - r, ss, ds, 1, T);
}

// Three- and four-byte pixels: (pixel k, pixel k + 1) channel pairs against (w[k], w[k + 1]).
template <int T>
void HorizontalPixels(const uint8_t* src, const int16_t* w, int16_t* dst, int32_t rows, int32_t ss,
                      int32_t ds, int32_t bpp) {
    __m128i pairs[T / 2];
    // Packs the weights as the vertical member does, low word first, here for neighbouring pixels
    // instead of neighbouring rows.
    for (int k = 0; k < T; k += 2)
        pairs[k / 2] = _mm_set1_epi32(int32_t(uint32_t(uint16_t(w[k])) | uint32_t(uint16_t(w[k + 1])) << 16));
    // The alignment is needed by the aligned loads below: k is even, so lanes + 4 * k moves in
    // steps of 16 bytes.
    alignas(16) int16_t lanes[4 * T];
    for (int32_t r = 0; r < rows; ++r) {
        Gather<T>(src + int64_t(r) * ss, bpp, lanes);
        // The rounding term goes in at the start, so the end needs only the shift.
        __m128i acc = _mm_set1_epi32(128);
        for (int k = 0; k < T; k += 2) {
            const __m128i both =
                _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 4 * k));  // pixels k, k+1
            // Shifting down by 8 bytes brings pixel k + 1 beside pixel k. Each 32-bit lane then
            // holds one channel of both pixels, and the multiply-add keeps the channels apart.
            const __m128i interleaved = _mm_unpacklo_epi16(both, _mm_srli_si128(both, 8));
            acc = _mm_add_epi32(acc, _mm_madd_epi16(interleaved, pairs[k / 2]));
        }
        alignas(16) int32_t sums[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), _mm_srai_epi32(acc, 8));
        int16_t* d = dst + int64_t(r) * ds;
        // Writes only bpp samples. For three-byte pixels the fourth sum is dropped, so the sample
        // after the pixel is left untouched.
        for (int32_t ch = 0; ch < bpp; ++ch)
            d[ch] = static_cast<int16_t>(sums[ch]);
    }
}

// Single-byte pixels can sum many samples of a row in one register, while wider pixels need one
// lane per channel, hence the two paths.
template <int T>
void Horizontal(const uint8_t* src, const int16_t* w, int16_t* dst, int32_t rows, int32_t ss, int32_t ds,
                int32_t bpp) {
    if (bpp == 1)
        HorizontalBytes<T>(src, w, dst, rows, ss, ds);
    else
        HorizontalPixels<T>(src, w, dst, rows, ss, ds, bpp);
}

}  // namespace

// The tap count is fixed by the template, and the unnamed last parameter only keeps the signature
// shared with the plain function. The weights must therefore hold exactly this many taps.
void krv_upsample_vertical4_sse2(const int16_t* s, const int16_t* w, uint8_t* d, int32_t n, int32_t st,
                                 int32_t) {
    Vertical<4>(s, w, d, n, st);
}
void krv_upsample_vertical8_sse2(const int16_t* s, const int16_t* w, uint8_t* d, int32_t n, int32_t st,
                                 int32_t) {
    Vertical<8>(s, w, d, n, st);
}
void krv_upsample_vertical12_sse2(const int16_t* s, const int16_t* w, uint8_t* d, int32_t n, int32_t st,
                                  int32_t) {
    Vertical<12>(s, w, d, n, st);
}
// Here too the last argument is ignored; bpp still selects the path for the pixel size.
void krv_upsample_horizontal4_sse2(const uint8_t* s, const int16_t* w, int16_t* d, int32_t rows, int32_t ss,
                                   int32_t ds, int32_t bpp, int32_t) {
    Horizontal<4>(s, w, d, rows, ss, ds, bpp);
}
void krv_upsample_horizontal8_sse2(const uint8_t* s, const int16_t* w, int16_t* d, int32_t rows, int32_t ss,
                                   int32_t ds, int32_t bpp, int32_t) {
    Horizontal<8>(s, w, d, rows, ss, ds, bpp);
}
void krv_upsample_horizontal12_sse2(const uint8_t* s, const int16_t* w, int16_t* d, int32_t rows, int32_t ss,
                                    int32_t ds, int32_t bpp, int32_t) {
    Horizontal<12>(s, w, d, rows, ss, ds, bpp);
}

// Eight one-byte taps with the sum across lanes by horizontal adds.
KRV_TARGET_BEGIN("ssse3")
void krv_upsample_horizontal8_ssse3(const uint8_t* s, const int16_t* w, int16_t* d, int32_t rows, int32_t ss,
                                    int32_t ds, int32_t bpp, int32_t taps) {
    // Only one-byte pixels are handled here; other sizes go to the SSE2 member with all arguments
    // unchanged.
    if (bpp != 1) return krv_upsample_horizontal8_sse2(s, w, d, rows, ss, ds, bpp, taps);
    const __m128i weights = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    for (int32_t r = 0; r < rows; ++r) {
        const __m128i samples = _mm_unpacklo_epi8(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + int64_t(r) * ss)), _mm_setzero_si128());
        __m128i acc = _mm_madd_epi16(samples, weights);
        // The first add turns four partial sums into two and the second into one, leaving the
        // total in the lowest lane.
        acc = _mm_hadd_epi32(acc, acc);
        acc = _mm_hadd_epi32(acc, acc);
        d[int64_t(r) * ds] = static_cast<int16_t>((128 + _mm_cvtsi128_si32(acc)) >> 8);
    }
}
KRV_TARGET_END

// ---- along the rows

void krv_upsample_rows(const uint8_t* src, int32_t ss, int16_t* dst, int32_t ds, int32_t rows,
                       const krv_upsample_row_plan& plan) {
    // Each column owns table_taps weights in the table. Taking the smaller count stops the sum
    // before it reaches the weights of the next column.
    const int32_t taps = std::min(plan.taps, plan.table_taps);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t i = 0; i < 8 * plan.groups; ++i)
            krv_upsample_horizontal(src + int64_t(r) * ss + plan.starts[i],
                                    plan.table + int64_t(i) * plan.table_taps, dst + int64_t(r) * ds + i, 1,
                                    ss, ds, 1, taps);
}

// Rounds the tap count up to the number of source bytes the AVX2 row member may load from a
// column's start. Twelve taps give 16, so 16 bytes must be readable there.
int32_t krv_upsample_row_reach(int32_t taps) {
    return taps <= 4 ? 4 : taps <= 8 ? 8 : 16;
}

// Counted in 16-bit weights, padding included: 3 groups with 12 taps need 3 * 8 * 16 = 384.
int64_t krv_upsample_arranged_size(int32_t groups, int32_t taps) {
    return int64_t(groups) * 8 * krv_upsample_row_reach(taps);
}

// Counted in bytes: two 32-byte shuffle masks per group. Only the four-tap layout writes picks, so
// other tap counts need none.
int64_t krv_upsample_picks_size(int32_t groups, int32_t taps) {
    return taps <= 4 ? int64_t(groups) * 64 : 0;
}

// Lays out the weights, and for four taps the shuffle masks, in the order in which the AVX2 row
// member loads them. It must run with the same taps and starts as the plan that uses the result.
void krv_upsample_arrange_rows(const int16_t* table, int32_t table_taps, const int32_t* starts,
                               int32_t groups, int32_t taps, int16_t* arranged, uint8_t* picks,
                               uint8_t* windowed) {
    // Taps beyond either count become zero weights, so the extra source bytes a full reach loads
    // add nothing to the sum.
    const auto weight = [&](int32_t column, int32_t tap) {
        return tap < taps && tap < table_taps ? table[int64_t(column) * table_taps + tap] : int16_t(0);
    };
    const int32_t reach = krv_upsample_row_reach(taps);
    for (int32_t g = 0; g < groups; ++g) {
        const int32_t* st = starts + 8 * g;
        // A group counts as windowed when its eight columns fit one 16-byte load from st[0]. With
        // starts from 10 to 22 the span is 22 + 4 - 10 = 16 and fits; a last start of 23 does not.
        // The test looks only at the first and last column, so the starts must not decrease.
        if (reach == 4) {
            // Column c: vector (c % 4) / 2, 128-bit lane c / 4, half c % 2 of the lane.
            windowed[g] = uint8_t(st[7] + 4 - st[0] <= 16);
            for (int c = 0; c < 8; ++c) {
                // Example: column 5 lands at 0 + 8 + 4 = 12 and column 6 at 16 + 8 + 0 = 24. This
                // order lets a horizontal add, which works within 128-bit halves, deliver columns
                // 0 to 7 in sequence.
                const int32_t at = 16 * ((c % 4) / 2) + 8 * (c / 4) + 4 * (c % 2);
                for (int k = 0; k < 4; ++k) {
                    arranged[int64_t(g) * 32 + at + k] = weight(8 * g + c, k);
                    // Two mask bytes per weight: the first picks the sample by its distance from
                    // st[0], and the second yields zero, which widens the sample to 16 bits.
                    uint8_t* pick = picks + int64_t(g) * 64 + 2 * (at + k);
                    pick[0] = windowed[g] ? uint8_t(st[c] - st[0] + k) : 0;
                    pick[1] = 0x80;  // a zero byte
                }
            }
            continue;
        }
        // Columns c and c + 4 share a vector, c in the low 128-bit lane: 8 weights of each
        // per lane, the first 8 taps, then (reach 16) the next 8.
        for (int c = 0; c < 8; ++c) {
            // Example with reach 16: column 5 uses the pair at 32, and its tap 9 goes to 16 + 8 +
            // 1 = 25 within it, so to weight 57 of the group.
            int16_t* pair = arranged + (int64_t(g) * 4 + c % 4) * 2 * reach;
            for (int32_t tap = 0; tap < reach; ++tap)
                pair[16 * (tap / 8) + 8 * (c / 4) + tap % 8] = weight(8 * g + c, tap);
        }
    }
}

KRV_TARGET_BEGIN("avx2")
namespace {

// 16 output samples per step: rows k and k + 1 interleaved within 128-bit lanes against
// their weight pair, so the two halves come out as samples 0-3 | 8-11 and 4-7 | 12-15; the
// rest through the SSE2 member.
template <int T>
void VerticalWide(const int16_t* src, const int16_t* w, uint8_t* dst, int32_t count, int32_t stride) {
    __m256i pairs[T / 2];
    // Same packing as in the SSE2 member, repeated across all eight 32-bit lanes.
    for (int k = 0; k < T; k += 2)
        pairs[k / 2] =
            _mm256_set1_epi32(int32_t(uint32_t(uint16_t(w[k])) | uint32_t(uint16_t(w[k + 1])) << 16));
    const __m256i round = _mm256_set1_epi32(0x80000);
    int32_t j = 0;
    for (; j + 16 <= count; j += 16) {
        __m256i lo = round, hi = round;
        for (int k = 0; k < T; k += 2) {
            const __m256i a =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + j + int64_t(k) * stride));
            const __m256i b =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + j + int64_t(k + 1) * stride));
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pairs[k / 2]));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pairs[k / 2]));
        }
        // Packing within halves puts 0-3 beside 4-7 and 8-11 beside 12-15, so the words come out
        // in order without a permute.
        const __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(lo, 20), _mm256_srai_epi32(hi, 20));
        // Packing the register with itself doubles the bytes within each half; the permute then
        // joins quadwords 0 and 2 into 16 bytes in order.
        const __m256i bytes = _mm256_packus_epi16(words, words);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j),
                         _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08)));
    }
    // Up to 15 samples remain. A count of 29 takes one step of 16 here, one of 8 in the SSE2
    // member and 5 in the plain function.
    Vertical<T>(src + j, w, dst + j, count - j, stride);
}

}  // namespace

void krv_upsample_vertical4_avx2(const int16_t* s, const int16_t* w, uint8_t* d, int32_t n, int32_t st,
                                 int32_t) {
    VerticalWide<4>(s, w, d, n, st);
}
void krv_upsample_vertical8_avx2(const int16_t* s, const int16_t* w, uint8_t* d, int32_t n, int32_t st,
                                 int32_t) {
    VerticalWide<8>(s, w, d, n, st);
}
void krv_upsample_vertical12_avx2(const int16_t* s, const int16_t* w, uint8_t* d, int32_t n, int32_t st,
                                  int32_t) {
    VerticalWide<12>(s, w, d, n, st);
}

// Eight sums in 32-bit lanes as eight 16-bit samples, their low 16 bits as the plain kernel
// keeps them.
inline void StoreRowSums(int16_t* out, __m256i sums) {
    const __m256i v = _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(128)), 8);
    // This pack saturates, so the mask must come first: -3 becomes 0xFFFD and keeps its bits,
    // where unmasked it would turn into 0. The zero operand leaves the samples in quadwords 0 and
    // 2, which the permute joins.
    const __m256i words =
        _mm256_packus_epi32(_mm256_and_si256(v, _mm256_set1_epi32(0xffff)), _mm256_setzero_si256());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(words, 0x08)));
}

// Four separate loads of four bytes each, so nothing beyond a column's own taps is read.
inline __m128i Taps4(const uint8_t* row, int32_t a, int32_t b, int32_t c, int32_t d) {
    int32_t v[4];
    std::memcpy(&v[0], row + a, 4), std::memcpy(&v[1], row + b, 4);
    std::memcpy(&v[2], row + c, 4), std::memcpy(&v[3], row + d, 4);
    return _mm_setr_epi32(v[0], v[1], v[2], v[3]);
}

// Four taps: a group whose taps lie within 16 samples takes them from one load of its window
// with two byte shuffles; any other from four-byte loads of each column.
void Rows4(const uint8_t* src, int32_t ss, int16_t* dst, int32_t ds, int32_t rows,
           const krv_upsample_row_plan& plan) {
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* row = src + int64_t(r) * ss;
        int16_t* out = dst + int64_t(r) * ds;
        for (int32_t g = 0; g < plan.groups; ++g) {
            const int32_t* st = plan.starts + 8 * g;
            __m256i lo, hi;
            // The 16-byte window must also end within the row. With a width of 100, a start of 84
            // still takes the window and 85 takes the single loads.
            if (plan.windowed[g] && st[0] + 16 <= plan.width) {
                // The byte shuffle picks only within its own 128-bit half, so both halves need a
                // copy of the window.
                const __m256i window = _mm256_broadcastsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + st[0])));
                const uint8_t* pick = plan.picks + int64_t(g) * 64;
                lo = _mm256_shuffle_epi8(window, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pick)));
                hi = _mm256_shuffle_epi8(window,
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pick + 32)));
            } else {
                // Columns 0, 1 | 4, 5 and then 2, 3 | 6, 7: the same lane order as the masks
                // produce, so one weight layout serves both branches.
                lo = _mm256_cvtepu8_epi16(Taps4(row, st[0], st[1], st[4], st[5]));
                hi = _mm256_cvtepu8_epi16(Taps4(row, st[2], st[3], st[6], st[7]));
            }
            const int16_t* w = plan.arranged + int64_t(g) * 32;
            // Columns 0, 1, 2, 3 | 4, 5, 6, 7.
            StoreRowSums(
                out + 8 * g,
                _mm256_hadd_epi32(
                    _mm256_madd_epi16(lo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w))),
                    _mm256_madd_epi16(hi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16)))));
        }
    }
}

// Eight and twelve taps: eight columns per step, columns c and c + 4 in the two 128-bit lanes of a vector:
// each lane loads the column's reach of source bytes and multiplies them, as 16-bit lanes, by its weights;
// three horizontal adds bring the four vectors' partial sums into the eight column sums in order. The sums
// keep their low 16 bits, as the plain kernel's do.
template <int Reach>
void RowsWide(const uint8_t* src, int32_t ss, int16_t* dst, int32_t ds, int32_t rows,
              const krv_upsample_row_plan& plan) {
    const __m256i z = _mm256_setzero_si256();
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* row = src + int64_t(r) * ss;
        int16_t* out = dst + int64_t(r) * ds;
        // The weights are read straight through all groups, so the pointer has to return to the
        // start for each row.
        const int16_t* w = plan.arranged;
        for (int32_t g = 0; g < plan.groups; ++g) {
            const int32_t* start = plan.starts + 8 * g;
            __m256i sums[4];
            // Each turn handles columns c and c + 4 and moves past their 2 * Reach weights.
            for (int c = 0; c < 4; ++c, w += 2 * Reach) {
                const uint8_t* a = row + start[c];
                const uint8_t* b = row + start[c + 4];
                const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
                if constexpr (Reach == 8) {
                    const __m128i both =
                        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
                    // Widening puts the eight samples of column c in the low half and those of
                    // column c + 4 in the high half, matching their weights.
                    sums[c] = _mm256_madd_epi16(_mm256_cvtepu8_epi16(both), w0);
                } else {
                    const __m256i both = _mm256_inserti128_si256(
                        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
                    const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16));
                    // Unpacking with zero widens within each half: the low part gives taps 0-7 of
                    // both columns for w0, the high part taps 8-15 for w1.
                    sums[c] = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi8(both, z), w0),
                                               _mm256_madd_epi16(_mm256_unpackhi_epi8(both, z), w1));
                }
            }
            StoreRowSums(out + 8 * g, _mm256_hadd_epi32(_mm256_hadd_epi32(sums[0], sums[1]),
                                                        _mm256_hadd_epi32(sums[2], sums[3])));
        }
    }
}

// These limits must agree with krv_upsample_row_reach, since the arranged weights are laid out by
// that reach. This member reads plan.arranged, while the plain one reads plan.table.
void krv_upsample_rows_avx2(const uint8_t* src, int32_t ss, int16_t* dst, int32_t ds, int32_t rows,
                            const krv_upsample_row_plan& plan) {
    if (plan.taps <= 4)
        Rows4(src, ss, dst, ds, rows, plan);
    else if (plan.taps <= 8)
        RowsWide<8>(src, ss, dst, ds, rows, plan);
    else
        RowsWide<16>(src, ss, dst, ds, rows, plan);
}
KRV_TARGET_END

krv_upsample_kernels krv_upsample_kernels_for(uint32_t flags) {
    krv_upsample_kernels k;
    // No plain function is placed here, so without the AVX2 flag the pointer stays null and a
    // caller must test it before the call.
    k.rows = nullptr;
    // Index t stands for 4, 8 and 12 taps. Every other slot starts with a plain function, so none
    // is left unset when no flag matches.
    for (int t = 0; t < 3; ++t) {
        k.vertical[t] = &krv_upsample_vertical;
        for (int b = 0; b < 3; ++b)
            k.horizontal[t][b] = &krv_upsample_horizontal;
    }
    if (flags & ns_util::krv_cpu::sse2) {
        k.vertical[0] = &krv_upsample_vertical4_sse2;
        k.vertical[1] = &krv_upsample_vertical8_sse2;
        k.vertical[2] = &krv_upsample_vertical12_sse2;
        for (int b = 0; b < 3; ++b) {
            k.horizontal[0][b] = &krv_upsample_horizontal4_sse2;
            k.horizontal[1][b] = &krv_upsample_horizontal8_sse2;
            k.horizontal[2][b] = &krv_upsample_horizontal12_sse2;
        }
    }
    // Replaces only the 8-tap entry with b = 0, as the member has a path of its own just for
    // one-byte pixels.
    if (flags & ns_util::krv_cpu::ssse3) k.horizontal[1][0] = &krv_upsample_horizontal8_ssse3;
    // Comes last to override the vertical entries. The horizontal ones keep their earlier choice,
    // since AVX2 goes across through rows.
    if (flags & ns_util::krv_cpu::avx2) {
        k.vertical[0] = &krv_upsample_vertical4_avx2;
        k.vertical[1] = &krv_upsample_vertical8_avx2;
        k.vertical[2] = &krv_upsample_vertical12_avx2;
        k.rows = &krv_upsample_rows_avx2;
    }
    return k;
}

}  // namespace ns_vpp
