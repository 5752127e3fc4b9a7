// SSE2 and AVX2 members of the picture statistics. One pass per macroblock produces every
// statistic of the kernel's set:
// - block SADs come from the byte-SAD instruction, whose two 64-bit results already split a
//   16-sample row into its left and right 8x8 block;
// - sample sums from the same instruction against zero, and block difference sums as the
//   current block's sum minus the second picture's (exact, and no 16-bit widening);
// - squares and squared differences from 16-bit widening and a multiply-add;
// - a = max(c, r) - min(c, r) as the OR of two saturating byte subtractions; a >= t exactly
//   when t - a saturates to 0, and each hit adds one to a byte counter (at most 16 per lane
//   and macroblock), summed once per macroblock with the byte-SAD instruction.
// Reductions across lanes happen once per macroblock, never per row.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "codec/avc/krv_pic_stats_kernels.h"
#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"

namespace ns_avc {

namespace {

using ns_util::sse2_io::load16;
using ns_util::sse2_io::row;
using ns_util::sse2_io::sum32x4;
using ns_util::sse2_io::sum64x2;

// The bits add up to a kernel's set number, and that number is the template argument, so each
// combination compiles to its own loop with the untaken branches removed.
enum : unsigned { kSad = 1, kSsd = 2, kSum = 4, kSumSq = 8, kDiff = 16, kMax = 32, kOver = 64 };
// Set 12, the one set that reads no second picture. The per-macroblock functions test for any bit
// outside this mask before they load from r.
constexpr unsigned kSums = kSum | kSumSq;
// 1 + 16 + 32 + 64 = 113. OR-ing in kSums gives 125.
constexpr unsigned kBg = kSad | kDiff | kMax | kOver;

// Where a kernel stores; only its set's arrays are non-null.
struct stats_out {
    // Four elements per macroblock, each at most 64 * 255 = 16320.
    uint16_t* block_sad;
    // At most 256 * 255 = 65280, which just fits 16 unsigned bits.
    uint16_t* mb_sum;
    // At most 256 * 255 * 255 = 16646400, so 32 bits are needed and are enough.
    uint32_t* mb_sum_sq;
    uint32_t* mb_ssd;
    // Four signed elements per macroblock, from -16320 to 16320.
    int16_t* block_diff_sum;
    uint8_t* block_max_diff;
    // From 0 to 256. A macroblock where every sample hits needs one more value than a byte has.
    uint16_t* mb_over_count;
};

// The low 32 bits of the two 64-bit lanes of `top` then of `bottom`: blocks 0, 1, 2, 3.
inline __m128i blocks_of(__m128i top, __m128i bottom) {
    // The shuffle brings dwords 0 and 2 into the low half, so the result is top-left, top-right,
    // bottom-left, bottom-right. Dropping the upper 32 bits is also right for negative 64-bit
    // differences, because the low word of a small two's complement value is that same value in 32
    // bits.
    return _mm_unpacklo_epi64(_mm_shuffle_epi32(top, _MM_SHUFFLE(2, 0, 2, 0)),
                              _mm_shuffle_epi32(bottom, _MM_SHUFFLE(2, 0, 2, 0)));
}

// Four 32-bit values that fit 16 bits, stored as four 16-bit elements.
inline void store4x16(void* p, __m128i v32) {
    // The pack saturates to signed 16 bits, so it is exact only from -32768 to 32767. Block SADs
    // and block difference sums stay within 16320 either way. A whole macroblock's sum, up to
    // 65280, would be clipped to 32767 and must not go through here.
    _mm_storel_epi64(static_cast<__m128i*>(p), _mm_packs_epi32(v32, v32));
}

// The largest byte of each 8-byte half, into out[0] and out[1].
inline void store_half_maxima(uint8_t* out, __m128i m) {
    // Each step folds the upper part of a half onto its lower part; the shifts stay inside the
    // 64-bit halves, so left and right blocks never mix. For bytes 3 9 1 7 0 4 2 8, the low four
    // become 3 9 2 8, then the low two 3 9, then the lowest 9.
    m = _mm_max_epu8(m, _mm_srli_epi64(m, 32));
    m = _mm_max_epu8(m, _mm_srli_epi64(m, 16));
    m = _mm_max_epu8(m, _mm_srli_epi64(m, 8));
    // Only the lowest byte of each half is the maximum; the bytes above it are leftovers, which
    // the cast cuts off.
    out[0] = static_cast<uint8_t>(_mm_cvtsi128_si32(m));
    // Word 4 holds bytes 8 and 9, and the cast keeps byte 8, the lowest of the upper half.
    out[1] = static_cast<uint8_t>(_mm_extract_epi16(m, 4));
}

// Takes the 16 widened samples or differences of one row. The multiply-add squares each lane and
// adds neighbours, at most 2 * 65025 = 130050 per pair. Which lane a square lands in does not
// matter, since all four are summed at the end.
inline __m128i squares16(__m128i lo, __m128i hi) {
    return _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
}

// ---- SSE2: one macroblock per step, in two halves of 8 rows

template <unsigned Set>
inline int32_t mb_sse2(const uint8_t* c, int32_t cs, const uint8_t* r, int32_t rs, const stats_out& o, int mb,
                       __m128i thr) {
    const __m128i zero = _mm_setzero_si128();
    // Index 0 is the upper 8 rows and index 1 the lower 8; the two 64-bit lanes of a sum, like the
    // two 8-byte halves of maxd, are the left and right block.
    __m128i sad[2], csum[2], rsum[2], maxd[2];
    // These three are kept for the whole macroblock, so they are not split by half.
    __m128i sq = zero, ssd = zero, cnt = zero;
    for (int h = 0; h < 2; ++h) {
        sad[h] = csum[h] = rsum[h] = maxd[h] = zero;
        for (int y = 8 * h; y < 8 * h + 8; ++y) {
            const __m128i cv = load16(row(c, cs, y));
            __m128i rv = zero;
            // For set 12 r is null and must not be read; rv then stays zero and no branch uses it.
            if constexpr ((Set & ~kSums) != 0) rv = load16(row(r, rs, y));
            if constexpr ((Set & kSad) != 0) sad[h] = _mm_add_epi64(sad[h], _mm_sad_epu8(cv, rv));
            // The sum of c serves both the macroblock sum and the block difference sums, so it is
            // built once if either is asked for.
            if constexpr ((Set & (kSum | kDiff)) != 0) csum[h] = _mm_add_epi64(csum[h], _mm_sad_epu8(cv, zero));
            if constexpr ((Set & kDiff) != 0) rsum[h] = _mm_add_epi64(rsum[h], _mm_sad_epu8(rv, zero));
            if constexpr ((Set & kSumSq) != 0)
                sq = _mm_add_epi32(sq, squares16(_mm_unpacklo_epi8(cv, zero), _mm_unpackhi_epi8(cv, zero)));
            if constexpr ((Set & kSsd) != 0) {
                // Widening comes before the subtraction because a difference runs from -255 to 255
                // and would wrap in a byte.
                const __m128i dlo = _mm_sub_epi16(_mm_unpacklo_epi8(cv, zero), _mm_unpacklo_epi8(rv, zero));
                const __m128i dhi = _mm_sub_epi16(_mm_unpackhi_epi8(cv, zero), _mm_unpackhi_epi8(rv, zero));
                ssd = _mm_add_epi32(ssd, squares16(dlo, dhi));
            }
            if constexpr ((Set & (kMax | kOver)) != 0) {
                // One of the two subtractions is 0 in every lane: c = 10, r = 14 gives 0 | 4 = 4.
                const __m128i a = _mm_or_si128(_mm_subs_epu8(cv, rv), _mm_subs_epu8(rv, cv));
                if constexpr ((Set & kMax) != 0) maxd[h] = _mm_max_epu8(maxd[h], a);
                // A compare hit is 0xff, or -1, so subtracting it adds one. With threshold 5, a =
                // 7 saturates to 0 and counts, while a = 3 leaves 2 and does not. Threshold 0
                // counts every sample.
                if constexpr ((Set & kOver) != 0)
                    cnt = _mm_sub_epi8(cnt, _mm_cmpeq_epi8(_mm_subs_epu8(thr, a), zero));
            }
        }
    }
    int32_t mb_sad = 0;
    if constexpr ((Set & kSad) != 0) {
        const __m128i b = blocks_of(sad[0], sad[1]);
        store4x16(o.block_sad + 4 * mb, b);
        // The macroblock's SAD is summed from the 32-bit lanes, before any narrowing, and goes
        // back to the band loop.
        mb_sad = sum32x4(b);
    }
    if constexpr ((Set & kSum) != 0) o.mb_sum[mb] = static_cast<uint16_t>(sum64x2(_mm_add_epi64(csum[0], csum[1])));
    if constexpr ((Set & kSumSq) != 0) o.mb_sum_sq[mb] = static_cast<uint32_t>(sum32x4(sq));
    if constexpr ((Set & kSsd) != 0) o.mb_ssd[mb] = static_cast<uint32_t>(sum32x4(ssd));
    // Subtracting sums equals summing differences: a block of 100s against 103s gives 6400 - 6592
    // = -192.
    if constexpr ((Set & kDiff) != 0)
        store4x16(o.block_diff_sum + 4 * mb,
                  blocks_of(_mm_sub_epi64(csum[0], rsum[0]), _mm_sub_epi64(csum[1], rsum[1])));
    if constexpr ((Set & kMax) != 0) {
        store_half_maxima(o.block_max_diff + 4 * mb, maxd[0]);
        // Blocks 2 and 3 come from the lower 8 rows, hence the offset of 2.
        store_half_maxima(o.block_max_diff + 4 * mb + 2, maxd[1]);
    }
    // Byte-SAD against zero adds up the 16 counters without overflow, up to 16 * 16 = 256.
    if constexpr ((Set & kOver) != 0) o.mb_over_count[mb] = static_cast<uint16_t>(sum64x2(_mm_sad_epu8(cnt, zero)));
    return mb_sad;
}

// Walks the band in raster order and hands each macroblock to mb_sse2, collecting the SADs in a
// local that is added to the caller's total once at the end.
template <unsigned Set>
void band_sse2(const uint8_t* cur, int32_t cs, const uint8_t* ref, int32_t rs, int32_t mb_width, int32_t mb_rows,
               int32_t* total, const stats_out& o, uint32_t threshold) {
    // Only the low byte is used, so an argument of 256 behaves as 0.
    const __m128i thr = _mm_set1_epi8(static_cast<char>(threshold & 0xff));
    int32_t band = 0;
    // Runs on across rows without a reset, so the output arrays are packed with no gap between
    // macroblock rows.
    int mb = 0;
    for (int y = 0; y < mb_rows; ++y) {
        const uint8_t* c = row(cur, cs, 16 * y);
        // Set 12 passes no second picture; the null is carried through as it is, with no offset
        // added to it.
        const uint8_t* r = ref ? row(ref, rs, 16 * y) : nullptr;
        for (int x = 0; x < mb_width; ++x, ++mb) band += mb_sse2<Set>(c + 16 * x, cs, r ? r + 16 * x : r, rs, o, mb, thr);
    }
    // The sums kernel passes a null total, so it may be touched only when the set contains the
    // SAD.
    if constexpr ((Set & kSad) != 0) *total += band;
}

}  // namespace

// The braces in these wrappers fill stats_out by position, so their order must follow its fields.
// The trailing 0 is a threshold that this set never uses.
void krv_pic_stats_sad_sse2(const uint8_t* cur, int32_t cs, const uint8_t* ref, int32_t rs, int32_t w, int32_t rows,
                            int32_t* total, uint16_t* block_sad) {
    band_sse2<kSad>(cur, cs, ref, rs, w, rows, total, {block_sad, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
                    0);
}
void krv_pic_stats_sums_sse2(const uint8_t* cur, int32_t cs, int32_t w, int32_t rows, uint16_t* mb_sum,
                             uint32_t* mb_sum_sq) {
    // No second picture, no stride for it and no total: set 12 touches none of them.
    band_sse2<kSums>(cur, cs, nullptr, 0, w, rows, nullptr, {nullptr, mb_sum, mb_sum_sq, nullptr, nullptr, nullptr, nullptr},
                     0);
}
void krv_pic_stats_sad_ssd_sums_sse2(const uint8_t* cur, int32_t cs, const uint8_t* ref, int32_t rs, int32_t w,
                                     int32_t rows, int32_t* total, uint16_t* block_sad, uint16_t* mb_sum,
                                     uint32_t* mb_sum_sq, uint32_t* mb_ssd) {
    band_sse2<kSad | kSsd | kSums>(cur, cs, ref, rs, w, rows, total,
                                   {block_sad, mb_sum, mb_sum_sq, mb_ssd, nullptr, nullptr, nullptr}, 0);
}
void krv_pic_stats_sad_diff_sse2(const uint8_t* cur, int32_t cs, const uint8_t* ref, int32_t rs, int32_t w,
                                 int32_t rows, int32_t* total, uint16_t* block_sad, int16_t* block_diff_sum,
                                 uint8_t* block_max_diff, uint16_t* mb_over_count, uint32_t threshold) {
    band_sse2<kBg>(cur, cs, ref, rs, w, rows, total,
                   {block_sad, nullptr, nullptr, nullptr, block_diff_sum, block_max_diff, mb_over_count}, threshold);
}
void krv_pic_stats_sad_sums_diff_sse2(const uint8_t* cur, int32_t cs, const uint8_t* ref, int32_t rs, int32_t w,
                                      int32_t rows, int32_t* total, uint16_t* block_sad, uint16_t* mb_sum,
                                      uint32_t* mb_sum_sq, int16_t* block_diff_sum, uint8_t* block_max_diff,
                                      uint16_t* mb_over_count, uint32_t threshold) {
    band_sse2<kBg | kSums>(cur, cs, ref, rs, w, rows, total,
                           {block_sad, mb_sum, mb_sum_sq, nullptr, block_diff_sum, block_max_diff, mb_over_count},
                           threshold);
}
void krv_pic_stats_all_sse2(const uint8_t* cur, int32_t cs, const uint8_t* ref, int32_t rs, int32_t w, int32_t rows,
                            int32_t* total, uint16_t* block_sad, uint16_t* mb_sum, uint32_t* mb_sum_sq,
                            uint32_t* mb_ssd, int16_t* block_diff_sum, uint8_t* block_max_diff,
                            uint16_t* mb_over_count, uint32_t threshold) {
    // 127 is all seven bits, so every array must be supplied.
    band_sse2<127>(cur, cs, ref, rs, w, rows, total,
                   {block_sad, mb_sum, mb_sum_sq, mb_ssd, block_diff_sum, block_max_diff, mb_over_count}, threshold);
}

// ---- AVX2: rows y and y + 1 of a macroblock in the two halves of a register; the SAD-only
// kernel instead takes two adjacent macroblocks per row (32 samples), and a macroblock left
// over at the end of a row with 128-bit registers.

KRV_TARGET_BEGIN("avx2")
namespace {

// Row y goes to the low half and row y + 1 to the high half. The cast leaves the high half
// undefined until the insert fills it.
inline __m256i load_row_pair(const uint8_t* p, int32_t stride, int y) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(row(p, stride, y))), load16(row(p, stride, y + 1)),
                                   1);
}

// The two 128-bit halves added: per-row-pair sums become per-macroblock ones.
inline __m128i fold64(__m256i v) {
    // Column positions are the same in both halves, so adding them keeps the left and right block
    // lanes apart.
    return _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}
// The 32-bit counterpart, for the sums of squares.
inline __m128i fold32(__m256i v) {
    return _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

inline __m256i squares16_avx2(__m256i lo, __m256i hi) {
    return _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi));
}

// Follows mb_sse2 step by step. The unpack, byte-SAD and multiply-add instructions work within
// each 128-bit half, so each row is treated as it is there, and the halves are folded together
// only after the loops.
template <unsigned Set>
inline int32_t mb_avx2(const uint8_t* c, int32_t cs, const uint8_t* r, int32_t rs, const stats_out& o, int mb,
                       __m256i thr) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i sad[2], csum[2], rsum[2], maxd[2];
    __m256i sq = zero, ssd = zero, cnt = zero;
    for (int h = 0; h < 2; ++h) {
        sad[h] = csum[h] = rsum[h] = maxd[h] = zero;
        // Four row pairs make up each 8-row half; as it starts on an even row, no pair straddles
        // the upper and lower blocks.
        for (int y = 8 * h; y < 8 * h + 8; y += 2) {
            const __m256i cv = load_row_pair(c, cs, y);
            __m256i rv = zero;
            if constexpr ((Set & ~kSums) != 0) rv = load_row_pair(r, rs, y);
            if constexpr ((Set & kSad) != 0) sad[h] = _mm256_add_epi64(sad[h], _mm256_sad_epu8(cv, rv));
            if constexpr ((Set & (kSum | kDiff)) != 0) csum[h] = _mm256_add_epi64(csum[h], _mm256_sad_epu8(cv, zero));
            if constexpr ((Set & kDiff) != 0) rsum[h] = _mm256_add_epi64(rsum[h], _mm256_sad_epu8(rv, zero));
            if constexpr ((Set & kSumSq) != 0)
                sq = _mm256_add_epi32(sq, squares16_avx2(_mm256_unpacklo_epi8(cv, zero), _mm256_unpackhi_epi8(cv, zero)));
            if constexpr ((Set & kSsd) != 0) {
                const __m256i dlo = _mm256_sub_epi16(_mm256_unpacklo_epi8(cv, zero), _mm256_unpacklo_epi8(rv, zero));
                const __m256i dhi = _mm256_sub_epi16(_mm256_unpackhi_epi8(cv, zero), _mm256_unpackhi_epi8(rv, zero));
                ssd = _mm256_add_epi32(ssd, squares16_avx2(dlo, dhi));
            }
            if constexpr ((Set & (kMax | kOver)) != 0) {
                const __m256i a = _mm256_or_si256(_mm256_subs_epu8(cv, rv), _mm256_subs_epu8(rv, cv));
                if constexpr ((Set & kMax) != 0) maxd[h] = _mm256_max_epu8(maxd[h], a);
                // Each byte counter sees every other row only, so it reaches at most 8.
                if constexpr ((Set & kOver) != 0)
                    cnt = _mm256_sub_epi8(cnt, _mm256_cmpeq_epi8(_mm256_subs_epu8(thr, a), zero));
            }
        }
    }
    int32_t mb_sad = 0;
    if constexpr ((Set & kSad) != 0) {
        const __m128i b = blocks_of(fold64(sad[0]), fold64(sad[1]));
        store4x16(o.block_sad + 4 * mb, b);
        mb_sad = sum32x4(b);
    }
    if constexpr ((Set & kSum) != 0)
        o.mb_sum[mb] = static_cast<uint16_t>(sum64x2(fold64(_mm256_add_epi64(csum[0], csum[1]))));
    if constexpr ((Set & kSumSq) != 0) o.mb_sum_sq[mb] = static_cast<uint32_t>(sum32x4(fold32(sq)));
    if constexpr ((Set & kSsd) != 0) o.mb_ssd[mb] = static_cast<uint32_t>(sum32x4(fold32(ssd)));
    // Both sums are folded to 128 bits before the subtraction, which leaves one signed difference
    // per block.
    if constexpr ((Set & kDiff) != 0)
        store4x16(o.block_diff_sum + 4 * mb, blocks_of(_mm_sub_epi64(fold64(csum[0]), fold64(rsum[0])),
                                                       _mm_sub_epi64(fold64(csum[1]), fold64(rsum[1]))));
    if constexpr ((Set & kMax) != 0) {
        // The halves hold different rows of the same columns, so their bytewise maximum still has
        // the left block in bytes 0 to 7 and the right in 8 to 15.
        const auto fold_max = [](__m256i v) {
            return _mm_max_epu8(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        };
        store_half_maxima(o.block_max_diff + 4 * mb, fold_max(maxd[0]));
        store_half_maxima(o.block_max_diff + 4 * mb + 2, fold_max(maxd[1]));
    }
    if constexpr ((Set & kOver) != 0)
        o.mb_over_count[mb] = static_cast<uint16_t>(sum64x2(fold64(_mm256_sad_epu8(cnt, zero))));
    return mb_sad;
}

// Serves the five sets other than the SAD-only one, with the same walk and the same null handling
// as band_sse2.
template <unsigned Set>
void band_avx2(const uint8_t* cur, int32_t cs, const uint8_t* ref, int32_t rs, int32_t mb_width, int32_t mb_rows,
               int32_t* total, const stats_out& o, uint32_t threshold) {
    const __m256i thr = _mm256_set1_epi8(static_cast<char>(threshold & 0xff));
    int32_t band = 0;
    int mb = 0;
    for (int y = 0; y < mb_rows; ++y) {
        const uint8_t* c = row(cur, cs, 16 * y);
        const uint8_t* r = ref ? row(ref, rs, 16 * y) : nullptr;
        for (int x = 0; x < mb_width; ++x, ++mb) band += mb_avx2<Set>(c + 16 * x, cs, r ? r + 16 * x : r, rs, o, mb, thr);
    }
    if constexpr ((Set & kSad) != 0) *total += band;
}

// Block SADs of one macroblock with 128-bit registers, the band's SAD lanes kept in `acc`.
inline void sad_mb_128(const uint8_t* c, int32_t cs, const uint8_t* r, int32_t rs, uint16_t* out, __m128i& acc) {
    // Rows y and y + 8 are handled in the same iteration, each feeding its own pair of blocks.
    __m128i top = _mm_setzero_si128(), bottom = _mm_setzero_si128();
    for (int y = 0; y < 8; ++y) {
        top = _mm_add_epi64(top, _mm_sad_epu8(load16(row(c, cs, y)), load16(row(r, rs, y))));
        bottom = _mm_add_epi64(bottom, _mm_sad_epu8(load16(row(c, cs, y + 8)), load16(row(r, rs, y + 8))));
    }
    store4x16(out, blocks_of(top, bottom));
    // Only the lanes are accumulated here; the caller reduces them once per band.
    acc = _mm_add_epi64(acc, _mm_add_epi64(top, bottom));
}

// Unaligned on purpose: macroblock origins are multiples of 16 only, so a pair may start off a
// 32-byte boundary, where an aligned load would fault.
inline __m256i load32(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

}  // namespace

void krv_pic_stats_sad_avx2(const uint8_t* cur, int32_t cs, const uint8_t* ref, int32_t rs, int32_t mb_width,
                            int32_t mb_rows, int32_t* total, uint16_t* block_sad) {
    // Totals of the paired macroblocks and of the single ones are kept apart, because their
    // registers differ in width, and meet in the final sum.
    __m256i acc = _mm256_setzero_si256();
    __m128i acc_single = _mm_setzero_si128();
    uint16_t* out = block_sad;
    for (int y = 0; y < mb_rows; ++y) {
        const uint8_t* c = row(cur, cs, 16 * y);
        const uint8_t* r = row(ref, rs, 16 * y);
        int x = 0;
        // Stops before a pair would read past the row: a width of 5 takes pairs at 0 and 2 and
        // leaves macroblock 4, and a width of 1 takes no pair at all.
        for (; x + 2 <= mb_width; x += 2, out += 8) {
            // Lanes: left and right block of macroblock x, then of macroblock x + 1.
            __m256i top = _mm256_setzero_si256(), bottom = _mm256_setzero_si256();
            for (int k = 0; k < 8; ++k) {
                top = _mm256_add_epi64(top, _mm256_sad_epu8(load32(row(c, cs, k) + 16 * x), load32(row(r, rs, k) + 16 * x)));
                bottom = _mm256_add_epi64(
                    bottom, _mm256_sad_epu8(load32(row(c, cs, k + 8) + 16 * x), load32(row(r, rs, k + 8) + 16 * x)));
            }
            // The low half holds macroblock x and the high half x + 1, so the halves are stored
            // separately here and not folded as in mb_avx2.
            store4x16(out, blocks_of(_mm256_castsi256_si128(top), _mm256_castsi256_si128(bottom)));
            store4x16(out + 4, blocks_of(_mm256_extracti128_si256(top, 1), _mm256_extracti128_si256(bottom, 1)));
            acc = _mm256_add_epi64(acc, _mm256_add_epi64(top, bottom));
        }
        // At most one macroblock is left, when the width is odd. Moving out on by its 4 elements
        // keeps the next row's output in place.
        if (x < mb_width) {
            sad_mb_128(c + 16 * x, cs, r + 16 * x, rs, out, acc_single);
            out += 4;
        }
    }
    *total += sum64x2(_mm_add_epi64(fold64(acc), acc_single));
}

void krv_pic_stats_sums_avx2(const uint8_t* cur, int32_t cs, int32_t w, int32_t rows, uint16_t* mb_sum,
                             uint32_t* mb_sum_sq) {
    // As in the SSE2 form, the null picture and null total are never touched for this set.
    band_avx2<kSums>(cur, cs, nullptr, 0, w, rows, nullptr, {nullptr, mb_sum, mb_sum_sq, nullptr, nullptr, nullptr, nullptr},
                     0);
}
void krv_pic_stats_sad_ssd_sums_avx2(const uint8_t* cur, int32_t cs, const uint8_t* ref, int32_t rs, int32_t w,
                                     int32_t rows, int32_t* total, uint16_t* block_sad, uint16_t* mb_sum,
                                     uint32_t* mb_sum_sq, uint32_t* mb_ssd) {
    band_avx2<kSad | kSsd | kSums>(cur, cs, ref, rs, w, rows, total,
                                   {block_sad, mb_sum, mb_sum_sq, mb_ssd, nullptr, nullptr, nullptr}, 0);
}
void krv_pic_stats_sad_diff_avx2(const uint8_t* cur, int32_t cs, const uint8_t* ref, int32_t rs, int32_t w,
                                 int32_t rows, int32_t* total, uint16_t* block_sad, int16_t* block_diff_sum,
                                 uint8_t* block_max_diff, uint16_t* mb_over_count, uint32_t threshold) {
    band_avx2<kBg>(cur, cs, ref, rs, w, rows, total,
                   {block_sad, nullptr, nullptr, nullptr, block_diff_sum, block_max_diff, mb_over_count}, threshold);
}
void krv_pic_stats_sad_sums_diff_avx2(const uint8_t* cur, int32_t cs, const uint8_t* ref, int32_t rs, int32_t w,
                                      int32_t rows, int32_t* total, uint16_t* block_sad, uint16_t* mb_sum,
                                      uint32_t* mb_sum_sq, int16_t* block_diff_sum, uint8_t* block_max_diff,
                                      uint16_t* mb_over_count, uint32_t threshold) {
    // mb_ssd is the one null array, as set 125 lacks only the SSD bit: 127 - 2.
    band_avx2<kBg | kSums>(cur, cs, ref, rs, w, rows, total,
                           {block_sad, mb_sum, mb_sum_sq, nullptr, block_diff_sum, block_max_diff, mb_over_count},
                           threshold);
}
void krv_pic_stats_all_avx2(const uint8_t* cur, int32_t cs, const uint8_t* ref, int32_t rs, int32_t w, int32_t rows,
                            int32_t* total, uint16_t* block_sad, uint16_t* mb_sum, uint32_t* mb_sum_sq,
                            uint32_t* mb_ssd, int16_t* block_diff_sum, uint8_t* block_max_diff,
                            uint16_t* mb_over_count, uint32_t threshold) {
    band_avx2<127>(cur, cs, ref, rs, w, rows, total,
                   {block_sad, mb_sum, mb_sum_sq, mb_ssd, block_diff_sum, block_max_diff, mb_over_count}, threshold);
}
KRV_TARGET_END

}  // namespace ns_avc
