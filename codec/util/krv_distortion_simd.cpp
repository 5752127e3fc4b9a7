// SIMD forms of the distortion kernels and their selection. Each returns its plain
// kernel's value for every input. The library stays baseline x86-64: forms above SSE2 are
// compiled for their own level only (#pragma GCC target) and reached only through the
// table, which picks them from the feature word.
#include <immintrin.h>

#include <cstring>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_distortion.h"
#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"

namespace ns_util {
namespace {

using namespace sse2_io;

// The aligned load faults on an address that is not a multiple of 16, so a caller's alignment
// promise is a hard precondition wherever this is used. For a block it has to hold in every row,
// which means the stride must be a multiple of 16 as well.
inline __m128i load16_aligned(const uint8_t* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

// ---- SSE2: SAD, four-neighbour SAD, equality and halves tests

inline int32_t sad_lanes(__m128i s) {
    // _mm_sad_epu8 leaves one sum in the low bits of each 64-bit half, so adding the upper half to
    // the lower gives the total.
    return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 8)));
}

template <int W, int H, bool Aligned = false>
int32_t sad_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // Each half gains at most 8 * 255 = 2040 per row, so 32-bit lanes are far from overflowing
    // over 16 rows.
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < H; ++y) {
        const uint8_t* pa = row(a, as, y);
        const uint8_t* pb = row(b, bs, y);
        __m128i x, z;
        // Narrow rows fill only part of the register. The bytes above them must be equal in both
        // operands, or they would add to the sum.
        if constexpr (W == 4) {
            x = load4(pa), z = load4(pb);
        } else if constexpr (W == 8) {
            x = load8(pa), z = load8(pb);
        } else {
            // The Aligned form covers only the first block; the second one is loaded without an
            // alignment demand in either case.
            x = Aligned ? load16_aligned(pa) : load16(pa), z = load16(pb);
        }
        acc = _mm_add_epi32(acc, _mm_sad_epu8(x, z));
    }
    return sad_lanes(acc);
}

template <int W, int H, bool Aligned = false>
void sad_x4_sse2(const uint8_t* cur, int32_t cs, const uint8_t* ref, int32_t rs, int32_t* out) {
    // One accumulator per neighbour, all fed in a single pass over the block, so each current row
    // is loaded once and not four times as in the plain form.
    __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    for (int y = 0; y < H; ++y) {
        const uint8_t* pc = row(cur, cs, y);
        const uint8_t* pr = row(ref, rs, y);
        // Same order as the results: up, down, left, right. Since the left and right positions are
        // one byte apart from the centre, the reference loads can never all be aligned, and only
        // the current row uses the aligned form.
        const uint8_t* neighbours[4] = {pr - rs, pr + rs, pr - 1, pr + 1};
        const __m128i c = W == 8 ? load8(pc) : (Aligned ? load16_aligned(pc) : load16(pc));
        for (int k = 0; k < 4; ++k)
            acc[k] = _mm_add_epi32(acc[k], _mm_sad_epu8(c, W == 8 ? load8(neighbours[k]) : load16(neighbours[k])));
    }
    for (int k = 0; k < 4; ++k) out[k] = sad_lanes(acc[k]);
}

inline bool equal16(__m128i x, __m128i y) {
    // The compare sets equal bytes to 0xff and movemask takes one bit from each, so sixteen equal
    // bytes give 0xffff.
    return _mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) == 0xffff;
}

// The first block must be aligned in both variants; the parameter decides only about the second.
template <bool AlignedSecond>
int32_t same_16x16_sse2_impl(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    for (int y = 0; y < 16; ++y) {
        const __m128i z = AlignedSecond ? load16_aligned(row(b, bs, y)) : load16(row(b, bs, y));
        if (!equal16(load16_aligned(row(a, as, y)), z)) return 0;
    }
    return 1;
}

// ---- SATD and SA8D per level

namespace sse2 {
// The shared source is included once per instruction level, each time inside its own namespace, so
// that every level has its own satd and sa8d templates under the same names. The level number must
// be defined before the include.
#define KRV_DISTORTION_LEVEL 2
#include "codec/util/krv_distortion_hadamard.inc"
}  // namespace sse2

// The target region must enclose the include, so that the templates are compiled for the same
// level as the intrinsics they use.
KRV_TARGET_BEGIN("ssse3")
namespace ssse3 {
#define KRV_DISTORTION_LEVEL 3
#include "codec/util/krv_distortion_hadamard.inc"
}  // namespace ssse3
KRV_TARGET_END

KRV_TARGET_BEGIN("sse4.1")
namespace sse41 {
#define KRV_DISTORTION_LEVEL 4
#include "codec/util/krv_distortion_hadamard.inc"
inline bool zero16(__m128i x) {
    // testz reports whether x AND x has no bit set, which is a direct test for zero without the
    // byte mask that equal16 needs.
    return _mm_testz_si128(x, x) != 0;
}

// Halved SATD of one 4x4 block with all sixteen differences in two registers (rows 0 and 1,
// rows 2 and 3): the columns' transform across the rows takes two butterfly stages of whole
// halves, the rows' first stage pairs lanes, and the last stage folds into the maximum of
// lanes j and j + 2 of each row.
inline int32_t satd_4x4(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // Joins rows y and y + 1, four pixels each, and widens them to 16 bits: lanes 0 to 3 hold the
    // first row, lanes 4 to 7 the second.
    const auto rows = [](const uint8_t* p, int32_t stride, int y) {
        return _mm_cvtepu8_epi16(_mm_unpacklo_epi32(load4(p + static_cast<ptrdiff_t>(y) * stride),
                                                    load4(p + static_cast<ptrdiff_t>(y + 1) * stride)));
    };
    const __m128i top = _mm_sub_epi16(rows(a, as, 0), rows(b, bs, 0));
    const __m128i bottom = _mm_sub_epi16(rows(a, as, 2), rows(b, bs, 2));
    const __m128i s = _mm_add_epi16(top, bottom), d = _mm_sub_epi16(top, bottom);  // rows 0±2, 1±3
    // With rows r0 to r3, lo holds r0 + r2 and r0 - r2, and hi holds r1 + r3 and r1 - r3. Their
    // sum and difference below are therefore the four outputs of the column transform, two rows
    // per register.
    const __m128i lo = _mm_unpacklo_epi64(s, d), hi = _mm_unpackhi_epi64(s, d);
    const __m128i signs = _mm_setr_epi16(1, -1, 1, -1, 1, -1, 1, -1);
    const auto row_stage = [&](__m128i v) {
        // The shuffles swap neighbouring lanes and the sign step negates the odd ones. A pair (a,
        // b) becomes (b, a) + (a, -b) = (a + b, a - b), a butterfly inside one register.
        const __m128i pairs = _mm_add_epi16(_mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xb1), 0xb1),
                                            _mm_sign_epi16(v, signs));
        // The last butterfly is never carried out, because |x + y| + |x - y| = 2 * max(|x|, |y|).
        // Example: for 3 and -5 the outputs are -2 and 8, their sizes add to 10, and the maximum
        // is 5. Summing the maxima thus gives the halved SATD directly, with no shift at the end.
        const __m128i m = _mm_abs_epi16(pairs);
        return _mm_max_epi16(m, _mm_shuffle_epi32(m, 0xb1));  // lanes 0, 1 of each row hold the maxima
    };
    // After the swap and maximum, lanes 2 and 3 of each row repeat lanes 0 and 1. The zeros drop
    // the repeats, which would otherwise double the result, and the multiply-add widens to 32 bits
    // at the same time.
    const __m128i firsts = _mm_setr_epi16(1, 1, 0, 0, 1, 1, 0, 0);
    const __m128i sums = _mm_add_epi32(_mm_madd_epi16(row_stage(_mm_add_epi16(lo, hi)), firsts),
                                       _mm_madd_epi16(row_stage(_mm_sub_epi16(lo, hi)), firsts));
    return horizontal_sum(sums);
}
}  // namespace sse41
KRV_TARGET_END

KRV_TARGET_BEGIN("avx2")
namespace avx2 {
// Uses the same level number as the SSE4.1 section, so the 8-wide kernels come from the same
// source path, compiled for AVX2 this time. The 16-wide forms below are written separately.
#define KRV_DISTORTION_LEVEL 4
#include "codec/util/krv_distortion_hadamard.inc"

// 16-wide blocks: one 16-pixel row fills a 256-bit register, and since unpacks work within
// each 128-bit half, the left and right 8-wide halves go through the same steps side by side.
inline __m256i widen16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(load16(p));
}
// Replaces x by the sum and y by the difference. The sum waits in s, because the difference still
// needs the old x.
inline void butterfly(__m256i& x, __m256i& y) {
    const __m256i s = _mm256_add_epi16(x, y);
    y = _mm256_sub_epi16(x, y);
    x = s;
}
// Stands for the last butterfly stage and the absolute values together, at half their sum, by the
// same identity as in satd_4x4.
inline __m256i max_abs(__m256i x, __m256i y) {
    return _mm256_max_epi16(_mm256_abs_epi16(x), _mm256_abs_epi16(y));
}
inline __m256i sum_pairs(__m256i x) {
    // Multiplying by 1 and adding neighbours widens the 16-bit values to eight 32-bit sums before
    // they are accumulated.
    return _mm256_madd_epi16(x, _mm256_set1_epi16(1));
}
inline __m256i row_diff(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs, int y) {
    // The differences lie in -255 to 255. Ahead of the last stage they have grown to at most 8 *
    // 255 = 2040 in the 4x4 transform and 32 * 255 = 8160 in the 8x8 one, so 16-bit lanes hold
    // every step.
    return _mm256_sub_epi16(widen16(row(a, as, y)), widen16(row(b, bs, y)));
}

template <int H>
int32_t satd_16(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    __m256i acc = _mm256_setzero_si256();
    // Each pass covers four rows of 16 pixels, which are four 4x4 tiles, so H has to be a multiple
    // of 4.
    for (int y0 = 0; y0 < H; y0 += 4) {
        __m256i r[4];
        for (int y = 0; y < 4; ++y) r[y] = row_diff(a, as, b, bs, y0 + y);
        // Four butterflies across the rows give the column transform of all 16 columns at once.
        butterfly(r[0], r[1]);
        butterfly(r[2], r[3]);
        butterfly(r[0], r[2]);
        butterfly(r[1], r[3]);
        // The unpacks turn rows into columns inside each 4x4 tile. Within one 128-bit half, v0
        // then holds columns 0 and 4, v1 columns 1 and 5, v2 columns 2 and 6, and v3 columns 3 and
        // 7, so the row transform can use the same whole-register butterflies.
        const __m256i t0 = _mm256_unpacklo_epi16(r[0], r[1]), t1 = _mm256_unpackhi_epi16(r[0], r[1]);
        const __m256i t2 = _mm256_unpacklo_epi16(r[2], r[3]), t3 = _mm256_unpackhi_epi16(r[2], r[3]);
        const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
        const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
        __m256i v0 = _mm256_unpacklo_epi64(u0, u2), v1 = _mm256_unpackhi_epi64(u0, u2);
        __m256i v2 = _mm256_unpacklo_epi64(u1, u3), v3 = _mm256_unpackhi_epi64(u1, u3);
        butterfly(v0, v1);
        butterfly(v2, v3);
        // The missing stage would pair v0 with v2 and v1 with v3; the maxima replace it and
        // already carry the halving. Adding two of them before widening stays within 16 bits, at
        // most 2 * 2040 = 4080.
        acc = _mm256_add_epi32(acc, sum_pairs(_mm256_add_epi16(max_abs(v0, v2), max_abs(v1, v3))));
    }
    // The tiles need no separate rounding here, so both halves can be folded together at once.
    return horizontal_sum(_mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)));
}

// Two 8x8 tiles side by side, each rounded on its own.
inline int32_t sa8d_16x8(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    __m256i r[8];
    for (int y = 0; y < 8; ++y) r[y] = row_diff(a, as, b, bs, y);
    // Three stages at distances 1, 2 and 4 make the complete 8-point column transform, with the
    // same pairing as the plain hadamard.
    for (int half = 1; half < 8; half *= 2)
        for (int i = 0; i < 8; i += 2 * half)
            for (int j = i; j < i + half; ++j) butterfly(r[j], r[j + half]);
    // An 8x8 transpose in three rounds, interleaving units of 16, 32 and 64 bits. Afterwards r[j]
    // has column j of the left tile in its lower half and column j of the right tile in its upper
    // half.
    const __m256i a0 = _mm256_unpacklo_epi16(r[0], r[1]), a1 = _mm256_unpackhi_epi16(r[0], r[1]);
    const __m256i a2 = _mm256_unpacklo_epi16(r[2], r[3]), a3 = _mm256_unpackhi_epi16(r[2], r[3]);
    const __m256i a4 = _mm256_unpacklo_epi16(r[4], r[5]), a5 = _mm256_unpackhi_epi16(r[4], r[5]);
    const __m256i a6 = _mm256_unpacklo_epi16(r[6], r[7]), a7 = _mm256_unpackhi_epi16(r[6], r[7]);
    const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
    r[0] = _mm256_unpacklo_epi64(b0, b4);
    r[1] = _mm256_unpackhi_epi64(b0, b4);
    r[2] = _mm256_unpacklo_epi64(b1, b5);
    r[3] = _mm256_unpackhi_epi64(b1, b5);
    r[4] = _mm256_unpacklo_epi64(b2, b6);
    r[5] = _mm256_unpackhi_epi64(b2, b6);
    r[6] = _mm256_unpacklo_epi64(b3, b7);
    r[7] = _mm256_unpackhi_epi64(b3, b7);
    // Stops one stage early: distances 1 and 2 are done here, and the pairs at distance 4 go into
    // the maxima below.
    for (int half = 1; half < 4; half *= 2)
        for (int i = 0; i < 8; i += 2 * half)
            for (int j = i; j < i + half; ++j) butterfly(r[j], r[j + half]);
    __m256i acc = _mm256_setzero_si256();
    // The pairs r[j] and r[j + 4] are exactly those of the omitted stage. Each register half
    // gathers its own tile, so the two sums stay apart.
    for (int j = 0; j < 4; ++j) acc = _mm256_add_epi32(acc, sum_pairs(max_abs(r[j], r[j + 4])));
    const int32_t left = horizontal_sum(_mm256_castsi256_si128(acc));
    const int32_t right = horizontal_sum(_mm256_extracti128_si256(acc, 1));
    // Each sum of maxima is half the tile's coefficient sum, so it is doubled before the rounding
    // of the plain kernel. Example: differences of 1 throughout the left tile give left = 32, and
    // (64 + 2) >> 2 = 16, as in sa8d_plain.
    return ((2 * left + 2) >> 2) + ((2 * right + 2) >> 2);
}

template <int H>
int32_t sa8d_16(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    int32_t sum = 0;
    // Adding whole 16x8 results keeps the per-tile rounding. H has to be a multiple of 8.
    for (int y = 0; y < H; y += 8) sum += sa8d_16x8(row(a, as, y), as, row(b, bs, y), bs);
    return sum;
}
}  // namespace avx2
KRV_TARGET_END

}  // namespace

// ---- exported SSE2 forms

int32_t krv_sad_4x4_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    return sad_sse2<4, 4>(a, as, b, bs);
}
int32_t krv_sad_8x8_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    return sad_sse2<8, 8>(a, as, b, bs);
}
int32_t krv_sad_8x16_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    return sad_sse2<8, 16>(a, as, b, bs);
}
int32_t krv_sad_16x8_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    return sad_sse2<16, 8>(a, as, b, bs);
}
int32_t krv_sad_16x16_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    return sad_sse2<16, 16>(a, as, b, bs);
}
int32_t krv_sad_16x8_aligned_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // For the sad2 entry, where the first block is promised to be aligned; the sad entry of this
    // size gets the form without that demand.
    return sad_sse2<16, 8, true>(a, as, b, bs);
}
int32_t krv_sad_16x16_aligned_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    return sad_sse2<16, 16, true>(a, as, b, bs);
}
void krv_sad_x4_8x8_sse2(const uint8_t* c, int32_t cs, const uint8_t* r, int32_t rs, int32_t* o) {
    sad_x4_sse2<8, 8>(c, cs, r, rs, o);
}
void krv_sad_x4_8x16_sse2(const uint8_t* c, int32_t cs, const uint8_t* r, int32_t rs, int32_t* o) {
    sad_x4_sse2<8, 16>(c, cs, r, rs, o);
}
void krv_sad_x4_16x8_sse2(const uint8_t* c, int32_t cs, const uint8_t* r, int32_t rs, int32_t* o) {
    // The 16-wide four-neighbour forms use aligned loads of the current block, and there is a
    // single sad_x4 entry per size. The alignment promise therefore applies to each call of this
    // entry.
    sad_x4_sse2<16, 8, true>(c, cs, r, rs, o);
}
void krv_sad_x4_16x16_sse2(const uint8_t* c, int32_t cs, const uint8_t* r, int32_t rs, int32_t* o) {
    sad_x4_sse2<16, 16, true>(c, cs, r, rs, o);
}

// On XMM registers, two 8-byte rows per compare: leaves no MMX state behind.
int32_t krv_same_8x8_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    for (int y = 0; y < 8; y += 2) {
        // Two rows fill one register, so the compare has sixteen meaningful bytes and the full
        // 0xffff test applies.
        const __m128i x = _mm_unpacklo_epi64(load8(row(a, as, y)), load8(row(a, as, y + 1)));
        const __m128i z = _mm_unpacklo_epi64(load8(row(b, bs, y)), load8(row(b, bs, y + 1)));
        if (!equal16(x, z)) return 0;
    }
    return 1;
}
int32_t krv_same_16x16_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // Still takes an aligned load for the first block; the second may lie anywhere.
    return same_16x16_sse2_impl<false>(a, as, b, bs);
}
int32_t krv_same_16x16_aligned_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    return same_16x16_sse2_impl<true>(a, as, b, bs);
}
int32_t krv_diff_halves_32x16_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // Stepping 16 bytes to the right keeps both blocks aligned, so the same aligned kernel serves
    // the right half. Each half stops at its own first difference.
    return (krv_same_16x16_aligned_sse2(a, as, b, bs) ? 0 : 1) |
           (krv_same_16x16_aligned_sse2(a + 16, as, b + 16, bs) ? 0 : 2);
}
int32_t krv_diff_halves_16x8_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    for (int y = 0; y < 8; ++y) {
        const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(load16(row(a, as, y)), load16(row(b, bs, y))));
        if (mask == 0xffff) continue;
        // The low eight mask bits belong to the left half. Example: a mask of 0xfffe means that
        // only the first byte of the row differs, so bits becomes 1 and the later rows are
        // compared at offset 8.
        int bits = ((mask & 0xff) != 0xff ? 1 : 0) | ((mask >> 8) != 0xff ? 2 : 0);
        if (bits == 3) return 3;
        const int other = bits == 1 ? 8 : 0;  // from here on only the half not yet seen to differ
        // Rows before y were equal in full and row y has been judged, so the scan goes on from the
        // next row. Any difference in the other half completes the answer 3.
        for (int z = y + 1; z < 8; ++z)
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(load8(row(a, as, z) + other), load8(row(b, bs, z) + other))) !=
                0xffff)
                return 3;
        return bits;
    }
    return 0;
}

// ---- SATD and SA8D at each level

#define KRV_SATD_FORMS(level, W, H)                                                                            \
    int32_t krv_satd_##W##x##H##_##level(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {         \
        return level::satd<W, H>(a, as, b, bs);                                                                \
    }
// The level argument serves twice: as the suffix of the exported name and as the namespace whose
// template is called. The two therefore have to be spelled alike.
#define KRV_SA8D_FORMS(level, W, H)                                                                            \
    int32_t krv_sa8d_##W##x##H##_##level(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {         \
        return level::sa8d<W, H>(a, as, b, bs);                                                                \
    }

// The exported wrappers of each higher level stand in a target region of their own, matching the
// templates they call.
KRV_SATD_FORMS(sse2, 4, 4)
KRV_SATD_FORMS(sse2, 8, 8)
KRV_SATD_FORMS(sse2, 8, 16)
KRV_SATD_FORMS(sse2, 16, 8)
KRV_SATD_FORMS(sse2, 16, 16)
KRV_SA8D_FORMS(sse2, 8, 8)
KRV_SA8D_FORMS(sse2, 8, 16)
KRV_SA8D_FORMS(sse2, 16, 8)
KRV_SA8D_FORMS(sse2, 16, 16)

KRV_TARGET_BEGIN("ssse3")
KRV_SATD_FORMS(ssse3, 4, 4)
KRV_SATD_FORMS(ssse3, 8, 8)
KRV_SATD_FORMS(ssse3, 8, 16)
KRV_SATD_FORMS(ssse3, 16, 8)
KRV_SATD_FORMS(ssse3, 16, 16)
KRV_SA8D_FORMS(ssse3, 8, 8)
KRV_TARGET_END

KRV_TARGET_BEGIN("sse4.1")
int32_t krv_satd_4x4_sse41(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // Calls the hand-written two-register form, while the larger sizes of this level come from the
    // shared templates.
    return sse41::satd_4x4(a, as, b, bs);
}
KRV_SATD_FORMS(sse41, 8, 8)
KRV_SATD_FORMS(sse41, 8, 16)
KRV_SATD_FORMS(sse41, 16, 8)
KRV_SATD_FORMS(sse41, 16, 16)

int32_t krv_same_8x8_sse41(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    for (int y = 0; y < 8; y += 2) {
        const __m128i x = _mm_unpacklo_epi64(load8(row(a, as, y)), load8(row(a, as, y + 1)));
        const __m128i z = _mm_unpacklo_epi64(load8(row(b, bs, y)), load8(row(b, bs, y + 1)));
        // Equal blocks give an all-zero exclusive or; the first pair of rows with any bit set ends
        // the search.
        if (!sse41::zero16(_mm_xor_si128(x, z))) return 0;
    }
    return 1;
}
int32_t krv_same_16x16_aligned_sse41(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // Both loads are aligned, so this form belongs only in the same_16x16_aligned entry.
    for (int y = 0; y < 16; ++y)
        if (!sse41::zero16(_mm_xor_si128(load16_aligned(row(a, as, y)), load16_aligned(row(b, bs, y))))) return 0;
    return 1;
}
KRV_TARGET_END

KRV_TARGET_BEGIN("avx2")
KRV_SATD_FORMS(avx2, 8, 8)
KRV_SATD_FORMS(avx2, 8, 16)
KRV_SA8D_FORMS(avx2, 8, 8)
KRV_SA8D_FORMS(avx2, 8, 16)
int32_t krv_satd_16x8_avx2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // The 16-wide kernel is used here in place of the shared template, taking four tiles per pass.
    return avx2::satd_16<8>(a, as, b, bs);
}
int32_t krv_satd_16x16_avx2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    return avx2::satd_16<16>(a, as, b, bs);
}
int32_t krv_sa8d_16x8_avx2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    return avx2::sa8d_16<8>(a, as, b, bs);
}
int32_t krv_sa8d_16x16_avx2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    return avx2::sa8d_16<16>(a, as, b, bs);
}

int32_t krv_diff_halves_32x16_avx2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    for (int y = 0; y < 16; ++y) {
        // Loads without an alignment demand, because a 32-byte load would need 32-byte alignment
        // and the entry promises only 16.
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row(a, as, y)));
        const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row(b, bs, y)));
        const auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, z)));
        if (mask == 0xffffffffu) continue;
        // Mask bits 0 to 15 are the left half, bits 16 to 31 the right. Example: 0x0000ffff means
        // that the whole left row is equal and the right one is not, so bits is 2 and only offset
        // 0 is still compared.
        const int bits = ((mask & 0xffff) != 0xffff ? 1 : 0) | ((mask >> 16) != 0xffff ? 2 : 0);
        if (bits == 3) return 3;
        const int other = bits == 1 ? 16 : 0;
        for (int r = y + 1; r < 16; ++r)
            if (!equal16(load16(row(a, as, r) + other), load16(row(b, bs, r) + other))) return 3;
        return bits;
    }
    return 0;
}

// 16-wide SAD: two rows fill a 256-bit register, so a 16x16 block takes eight byte-SAD
// instructions instead of sixteen. The rows of a block at stride 16 (the encoder's source
// scratch and its intra predictions) are contiguous and come in one load; the kernels pick
// the loop for their strides once, so that no row tests them.
namespace {
template <bool Packed>
inline __m256i rows2_avx2(const uint8_t* p, int32_t stride) {
    // Valid only at stride 16, where the 32 bytes from p are exactly two rows; at another stride
    // the second half would come from the wrong place.
    if constexpr (Packed) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(p)), load16(p + stride), 1);
}
inline int32_t sum_lanes_avx2(__m256i s) {
    // The byte SADs form four 64-bit sums. The upper two are added to the lower two, and then the
    // remaining pair is joined.
    const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    return _mm_cvtsi128_si32(_mm_add_epi64(h, _mm_srli_si128(h, 8)));
}
template <bool PackedA, bool PackedB>
int32_t sad16x16_avx2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // Each of the eight passes adds two rows; the result is at most 256 * 255 = 65280.
    __m256i acc = _mm256_setzero_si256();
    for (int y = 0; y < 16; y += 2)
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(rows2_avx2<PackedA>(row(a, as, y), as),
                                                    rows2_avx2<PackedB>(row(b, bs, y), bs)));
    return sum_lanes_avx2(acc);
}
// The reference one row up for rows (y, y + 1) is rows (y - 1, y); one row down is
// (y + 1, y + 2), which is the row-up pair of rows (y + 2, y + 3): each pair of reference
// rows is built once and serves both.
template <bool PackedCur>
void sad_x4_16x16_avx2(const uint8_t* c, int32_t cs, const uint8_t* r, int32_t rs, int32_t* o) {
    __m256i up = _mm256_setzero_si256(), down = up, left = up, right = up;
    // Starts with reference rows -1 and 0, the row-up pair of current rows 0 and 1. This is where
    // the row above the block is read.
    __m256i above = rows2_avx2<false>(row(r, rs, -1), rs);
    for (int y = 0; y < 16; y += 2) {
        const __m256i cur = rows2_avx2<PackedCur>(row(c, cs, y), cs);
        const uint8_t* pr = row(r, rs, y);
        // Rows y + 1 and y + 2. In the last pass, y = 14, this reaches row 16, the one row below
        // the block that callers have to provide.
        const __m256i below = rows2_avx2<false>(row(r, rs, y + 1), rs);
        up = _mm256_add_epi64(up, _mm256_sad_epu8(cur, above));
        down = _mm256_add_epi64(down, _mm256_sad_epu8(cur, below));
        left = _mm256_add_epi64(left, _mm256_sad_epu8(cur, rows2_avx2<false>(pr - 1, rs)));
        right = _mm256_add_epi64(right, _mm256_sad_epu8(cur, rows2_avx2<false>(pr + 1, rs)));
        // Carries the pair over to the next pass: for y = 0, below is rows 1 and 2, which is what
        // current rows 2 and 3 need as their row-up pair.
        above = below;
    }
    o[0] = sum_lanes_avx2(up);
    o[1] = sum_lanes_avx2(down);
    o[2] = sum_lanes_avx2(left);
    o[3] = sum_lanes_avx2(right);
}
}  // namespace

int32_t krv_sad_16x16_avx2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // Only a stride of exactly 16 selects the packed load. Each block is judged separately, so a
    // packed source can be paired with a reference at any stride.
    if (as == 16) return bs == 16 ? sad16x16_avx2<true, true>(a, as, b, bs) : sad16x16_avx2<true, false>(a, as, b, bs);
    return bs == 16 ? sad16x16_avx2<false, true>(a, as, b, bs) : sad16x16_avx2<false, false>(a, as, b, bs);
}
void krv_sad_x4_16x16_avx2(const uint8_t* c, int32_t cs, const uint8_t* r, int32_t rs, int32_t* o) {
    // Only the current block can be packed here; the reference pairs are always loaded row by row.
    cs == 16 ? sad_x4_16x16_avx2<true>(c, cs, r, rs, o) : sad_x4_16x16_avx2<false>(c, cs, r, rs, o);
}
// The installer that follows has to stay outside the target regions, since it also runs on
// processors without those instructions.
KRV_TARGET_END

#undef KRV_SATD_FORMS
#undef KRV_SA8D_FORMS

void krv_install_distortion_level(krvCDistortion* d, uint32_t level) {
    switch (level) {
    // Covers sizes 0, 3, 4, 5 and 6. The other sizes, as well as ssd, ssd16 and sqsum16, have no
    // SIMD form at any level here and keep the plain kernels.
    case krv_cpu::sse2: {
        const krv_pixel_pair_fn sad_small[3] = {krv_sad_4x4_sse2, krv_sad_8x8_sse2, krv_sad_8x16_sse2};
        // Maps the three kernels to 4x4, 8x8 and 8x16. They make no alignment demand, so sad and
        // sad2 share them.
        const int small_index[3] = {0, 3, 4};
        for (int k = 0; k < 3; ++k) d->sad[small_index[k]] = d->sad2[small_index[k]] = sad_small[k];
        // From here sad and sad2 part: the aligned forms may go only into sad2, whose callers
        // promise alignment of the first block.
        d->sad[5] = krv_sad_16x8_sse2;
        d->sad[6] = krv_sad_16x16_sse2;
        d->sad2[5] = krv_sad_16x8_aligned_sse2;
        d->sad2[6] = krv_sad_16x16_aligned_sse2;
        d->sad_x4[3] = krv_sad_x4_8x8_sse2;
        d->sad_x4[4] = krv_sad_x4_8x16_sse2;
        d->sad_x4[5] = krv_sad_x4_16x8_sse2;
        d->sad_x4[6] = krv_sad_x4_16x16_sse2;
        d->satd[0] = d->satd2[0] = krv_satd_4x4_sse2;
        d->satd[3] = d->satd2[3] = krv_satd_8x8_sse2;
        d->satd[4] = d->satd2[4] = krv_satd_8x16_sse2;
        d->satd[5] = d->satd2[5] = krv_satd_16x8_sse2;
        d->satd[6] = d->satd2[6] = krv_satd_16x16_sse2;
        d->sa8d[3] = d->sa8d2[3] = krv_sa8d_8x8_sse2;
        d->sa8d[4] = d->sa8d2[4] = krv_sa8d_8x16_sse2;
        d->sa8d[5] = d->sa8d2[5] = krv_sa8d_16x8_sse2;
        d->sa8d[6] = d->sa8d2[6] = krv_sa8d_16x16_sse2;
        d->same_8x8 = krv_same_8x8_sse2;
        d->same_16x16 = krv_same_16x16_sse2;
        d->same_16x16_aligned = krv_same_16x16_aligned_sse2;
        d->diff_halves_32x16 = krv_diff_halves_32x16_sse2;
        d->diff_halves_16x8 = krv_diff_halves_16x8_sse2;
        break;
    }
    // SA8D gets a new form for 8x8 alone; sizes 4 to 6 keep the SSE2 kernels set earlier. This
    // case, like those after it, counts on the lower levels having run first, since it overwrites
    // without looking at what is there.
    case krv_cpu::ssse3:
        d->satd[0] = d->satd2[0] = krv_satd_4x4_ssse3;
        d->satd[3] = d->satd2[3] = krv_satd_8x8_ssse3;
        d->satd[4] = d->satd2[4] = krv_satd_8x16_ssse3;
        d->satd[5] = d->satd2[5] = krv_satd_16x8_ssse3;
        d->satd[6] = d->satd2[6] = krv_satd_16x16_ssse3;
        d->sa8d[3] = d->sa8d2[3] = krv_sa8d_8x8_ssse3;
        break;
    case krv_cpu::sse41:
        d->satd[0] = d->satd2[0] = krv_satd_4x4_sse41;
        d->satd[3] = d->satd2[3] = krv_satd_8x8_sse41;
        d->satd[4] = d->satd2[4] = krv_satd_8x16_sse41;
        d->satd[5] = d->satd2[5] = krv_satd_16x8_sse41;
        d->satd[6] = d->satd2[6] = krv_satd_16x16_sse41;
        // same_16x16 keeps its SSE2 form, because the SSE4.1 one needs both blocks aligned.
        d->same_8x8 = krv_same_8x8_sse41;
        d->same_16x16_aligned = krv_same_16x16_aligned_sse41;
        break;
    case krv_cpu::avx2:
        // Starts at size 3: the 4x4 SATD keeps the form of an earlier level.
        d->satd[3] = d->satd2[3] = krv_satd_8x8_avx2;
        d->satd[4] = d->satd2[4] = krv_satd_8x16_avx2;
        d->satd[5] = d->satd2[5] = krv_satd_16x8_avx2;
        d->satd[6] = d->satd2[6] = krv_satd_16x16_avx2;
        d->sa8d[3] = d->sa8d2[3] = krv_sa8d_8x8_avx2;
        d->sa8d[4] = d->sa8d2[4] = krv_sa8d_8x16_avx2;
        d->sa8d[5] = d->sa8d2[5] = krv_sa8d_16x8_avx2;
        d->sa8d[6] = d->sa8d2[6] = krv_sa8d_16x16_avx2;
        d->diff_halves_32x16 = krv_diff_halves_32x16_avx2;
        // These kernels load without alignment demands, so one function can serve both sad and
        // sad2.
        d->sad[6] = d->sad2[6] = krv_sad_16x16_avx2;
        d->sad_x4[6] = krv_sad_x4_16x16_avx2;
        break;
    default:  // no forms of their own for SSE4.2
        break;
    }
}

}  // namespace ns_util
