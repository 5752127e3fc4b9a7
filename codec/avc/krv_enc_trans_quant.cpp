/*
 * Turns the difference between source and prediction of a macroblock into quantised levels,
 * scanned lists, level counts and coded-block bits, and drops blocks whose few small levels are
 * not worth sending. The constructor fills the kernel pointers and selects the flat tables;
 * SetEntropyMode then binds the counting kernels, so it must run before any block is coded. The
 * encoding methods transform and quantise in place in the coefficient blocks, then pass each block
 * to Code, or to Clear when it is empty. The two skip checks follow the same thresholds but use
 * the first blocks as scratch space. The subclass at the end replaces the transform with a plain
 * scaled residual and reuses the same coding path.
 */
#include "codec/avc/krv_enc_trans_quant.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/avc/krv_scan.h"
#include "codec/util/krv_cpu.h"

namespace ns_avc {

namespace {

// ---- built-in tables

// Base multipliers by QP % 6 and position class: 4x4 classes 0 (both frequencies even),
// 1 (one odd), 2 (both odd); 8x8 classes by krvClass8x8.
constexpr int32_t kM4[6][3] = {{13107, 8066, 5243}, {11916, 7490, 4660}, {10082, 6554, 4194},
                               {9362, 5825, 3647},  {8192, 5243, 3355}, {7282, 4559, 2893}};
constexpr int32_t kM8[6][6] = {{13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
                               {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
                               {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};

// Coefficients are stored with the horizontal frequency first, at 4u + v. Index 5 is u = 1, v = 1
// and gives class 2, index 4 gives class 1, and index 2 gives class 0.
constexpr int class4(int i) {
    const int u = i >> 2, v = i & 3;
    return (u & 1) + (v & 1);
}

// The QP's scale is folded into the multiplier, rounded, so every QP shifts by 16.
constexpr uint16_t mf4(int qp, int i) {
    // The half added before the shift is 0 for QPs below 6, where nothing is shifted. At position
    // 0, QP 0 gives 2 * 13107 = 26214, QP 6 gives (26214 + 1) >> 1 = 13107, and QP 51 gives (18724
    // + 128) >> 8 = 73. Doubling still fits 16 bits.
    const int s = qp / 6, h = s ? 1 << (s - 1) : 0;
    return static_cast<uint16_t>((2 * kM4[qp % 6][class4(i)] + h) >> s);
}
constexpr uint16_t mf8(int qp, int i) {
    // The 8x8 bases are used without the doubling of mf4; the scale by QP / 6 is the same.
    const int s = qp / 6, h = s ? 1 << (s - 1) : 0;
    return static_cast<uint16_t>((kM8[qp % 6][krvClass8x8(i)] + h) >> s);
}

// Rounding offset in coefficient units (A/64 of a step), never above half a step.
constexpr uint16_t bias_of(int32_t a, int32_t mf) {
    // A step is 65536 / mf coefficient units, so a/64 of it is a * 1024 / mf, here rounded to
    // nearest. For a = 21 and mf = 73 this is 21540 / 73 = 295, below the half step of 448. The
    // multiplier must not be 0.
    const int32_t b = (a * 1024 + mf / 2) / mf, half = 32768 / mf;
    return static_cast<uint16_t>(b < half ? b : half);
}
// Shares of a step in 64ths: about a third for intra and a sixth for inter, so inter residuals
// fall to zero more readily.
constexpr int32_t kIntraRounding = 21;
constexpr int32_t kInterRounding = 11;

template <int N>
using Rows = krv_quant_tables::Rows<N>;

template <int N, uint16_t (*Mf)(int, int)>
constexpr std::array<std::array<uint16_t, N>, 52> mf_table() {
    std::array<std::array<uint16_t, N>, 52> t{};
    for (int qp = 0; qp < 52; ++qp)
        for (int i = 0; i < N; ++i)
            t[qp][i] = Mf(qp, i);
    return t;
}
// Takes the same Mf as the multiplier table, so each bias belongs to the multiplier at its own QP
// and position. The two must be changed together.
template <int N, uint16_t (*Mf)(int, int)>
constexpr std::array<std::array<uint16_t, N>, 52> bias_table(int32_t a) {
    std::array<std::array<uint16_t, N>, 52> t{};
    for (int qp = 0; qp < 52; ++qp)
        for (int i = 0; i < N; ++i)
            t[qp][i] = bias_of(a, Mf(qp, i));
    return t;
}

// ---- plain kernels

inline int16_t wrap16(int32_t v) {
    // Keeps the low 16 bits as a signed value, so 40000 becomes -25536 instead of being clipped.
    return static_cast<int16_t>(static_cast<uint16_t>(v));
}

// The quantisation rule. The block quantisers saturate |x| + bias at 65535, the DC
// quantisers take it modulo 65536.
template <bool Saturate>
inline int16_t quantise(int16_t x, uint32_t mf, uint32_t bias) {
    // The negation happens in int, so -32768 becomes 32768 and still fits the unsigned 16-bit
    // magnitude.
    const uint32_t a = static_cast<uint16_t>(x < 0 ? -x : x);
    uint32_t s = a + bias;
    s = Saturate ? (s > 65535 ? 65535 : s) : (s & 0xffff);
    // Both factors are at most 65535, so the product fits 32 unsigned bits. For x = -100, mf =
    // 26214 and bias 1 it is 101 * 26214 >> 16 = 40, and the sign is put back to give -40. Working
    // on the magnitude makes rounding symmetric around zero.
    const int32_t q = static_cast<int32_t>((s * mf) >> 16);
    return wrap16(x < 0 ? -q : q);
}

inline int magnitude(int16_t v) {
    // Widened before negating, so -32768 yields 32768 rather than overflowing.
    return v < 0 ? -int32_t{v} : v;
}

// Applies the same 2x2 butterfly as quant_chroma_dc but leaves the input untouched and only asks
// whether a result lies above the threshold. With the threshold from chroma_dc_quiet_, that is the
// same as asking whether the flat inter quantiser would leave a level.
int chroma_dc_has_level(const int16_t* c, int threshold) {
    const int16_t f[4] = {wrap16(c[0] + c[1] + c[2] + c[3]), wrap16(c[0] - c[1] + c[2] - c[3]),
                          wrap16(c[0] + c[1] - c[2] - c[3]), wrap16(c[0] - c[1] - c[2] + c[3])};
    for (const int16_t v : f)
        if (magnitude(v) > static_cast<int16_t>(threshold)) return 1;
    return 0;
}

// A 4x4 Hadamard transform, rows then columns, quantised in place. The input is in raster order,
// 4y + x, but the output is at 4u + v like other 4x4 blocks, so the same scan serves it. The
// return value is the largest magnitude, which callers use as the "has levels" flag.
int quant_luma_dc(int16_t* dc, int mf, int bias) {
    int32_t h[4][4];  // [row y][horizontal index u]
    for (int y = 0; y < 4; ++y) {
        const int32_t r0 = dc[4 * y], r1 = dc[4 * y + 1], r2 = dc[4 * y + 2], r3 = dc[4 * y + 3];
        h[y][0] = r0 + r1 + r2 + r3;
        h[y][1] = r0 + r1 - r2 - r3;
        h[y][2] = r0 - r1 - r2 + r3;
        h[y][3] = r0 - r1 + r2 - r3;
    }
    int largest = 0;
    for (int u = 0; u < 4; ++u) {
        const int32_t r0 = h[0][u], r1 = h[1][u], r2 = h[2][u], r3 = h[3][u];
        const int32_t col[4] = {r0 + r1 + r2 + r3, r0 + r1 - r2 - r3, r0 - r1 - r2 + r3, r0 - r1 + r2 - r3};
        for (int v = 0; v < 4; ++v) {
            // The column sum is halved with rounding before quantising; the chroma DC transform
            // has no such halving.
            const int16_t level = quantise<false>(wrap16((col[v] + 1) >> 1), uint32_t(mf), uint32_t(bias));
            dc[4 * u + v] = level;
            if (magnitude(level) > largest) largest = magnitude(level);
        }
    }
    return largest;
}

int quant_chroma_dc(int16_t* c, int mf, int bias) {
    // All four sums are taken before the loop overwrites c, since each of them needs every input.
    const int16_t f[4] = {wrap16(c[0] + c[1] + c[2] + c[3]), wrap16(c[0] - c[1] + c[2] - c[3]),
                          wrap16(c[0] + c[1] - c[2] - c[3]), wrap16(c[0] - c[1] - c[2] + c[3])};
    int largest = 0;
    for (int k = 0; k < 4; ++k) {
        c[k] = quantise<false>(f[k], uint32_t(mf), uint32_t(bias));
        if (magnitude(c[k]) > largest) largest = magnitude(c[k]);
    }
    return largest;
}

// One step of the 4-point forward core transform.
inline void fdct4(int32_t x0, int32_t x1, int32_t x2, int32_t x3, int32_t* y) {
    const int32_t s0 = x0 + x3, s1 = x1 + x2, t0 = x0 - x3, t1 = x1 - x2;
    y[0] = s0 + s1;
    y[1] = 2 * t0 + t1;
    y[2] = s0 - s1;
    y[3] = t0 - 2 * t1;
}

// Rows first, then columns, written out with the horizontal frequency as the major index. A
// residual is at most 255 in size and one pass gains at most 6, so results stay within 36 * 255 =
// 9180 and the 16-bit wrap changes nothing here.
void sub_dct4x4(int16_t* out, const uint8_t* src, int32_t src_stride, const uint8_t* pred, int32_t pred_stride) {
    int16_t rows[4][4];  // [row y][horizontal frequency u]
    for (int y = 0; y < 4; ++y) {
        const uint8_t* s = src + y * src_stride;
        const uint8_t* p = pred + y * pred_stride;
        int32_t r[4];
        fdct4(s[0] - p[0], s[1] - p[1], s[2] - p[2], s[3] - p[3], r);
        for (int u = 0; u < 4; ++u)
            rows[y][u] = wrap16(r[u]);
    }
    for (int u = 0; u < 4; ++u) {
        int32_t c[4];
        fdct4(rows[0][u], rows[1][u], rows[2][u], rows[3][u], c);
        for (int v = 0; v < 4; ++v)
            out[4 * u + v] = wrap16(c[v]);
    }
}

// Transforms an 8x8 area as four blocks in the order top left, top right, bottom left, bottom
// right, 16 coefficients each, which is the order of the blocks within a quadrant.
void sub_dct4x4_quad(int16_t* out, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                     int32_t pred_stride) {
    for (int k = 0; k < 4; ++k) {
        const int x = (k & 1) * 4, y = (k >> 1) * 4;
        sub_dct4x4(out + 16 * k, src + y * src_stride + x, src_stride, pred + y * pred_stride + x, pred_stride);
    }
}

// The 8-point forward transform; its shifts make the row-then-column order part of the
// result, and every value is held in 16 bits between the steps.
void fdct8(const int16_t* x, int16_t* y) {
    const int16_t s07 = wrap16(x[0] + x[7]), s16 = wrap16(x[1] + x[6]), s25 = wrap16(x[2] + x[5]),
                  s34 = wrap16(x[3] + x[4]);
    const int16_t a0 = wrap16(s07 + s34), a1 = wrap16(s16 + s25), a2 = wrap16(s07 - s34), a3 = wrap16(s16 - s25);
    const int16_t d07 = wrap16(x[0] - x[7]), d16 = wrap16(x[1] - x[6]), d25 = wrap16(x[2] - x[5]),
                  d34 = wrap16(x[3] - x[4]);
    const int16_t a4 = wrap16(d16 + d25 + (d07 + (d07 >> 1)));
    const int16_t a5 = wrap16(d07 - d34 - (d25 + (d25 >> 1)));
    const int16_t a6 = wrap16(d07 + d34 - (d16 + (d16 >> 1)));
    const int16_t a7 = wrap16(d16 - d25 + (d34 + (d34 >> 1)));
    y[0] = wrap16(a0 + a1);
    y[1] = wrap16(a4 + (a7 >> 2));
    y[2] = wrap16(a2 + (a3 >> 1));
    y[3] = wrap16(a5 + (a6 >> 2));
    y[4] = wrap16(a0 - a1);
    y[5] = wrap16(a6 - (a5 >> 2));
    y[6] = wrap16((a2 >> 1) - a3);
    y[7] = wrap16((a4 >> 2) - a7);
}

// The difference of two bytes fits 16 bits without wrapping. Like the 4x4 form, the result is
// stored with the horizontal frequency first, and the scan tables and multiplier classes rely on
// that layout.
void sub_dct8x8(int16_t* out, const uint8_t* src, int32_t src_stride, const uint8_t* pred, int32_t pred_stride) {
    int16_t rows[8][8];  // [row y][horizontal frequency u]
    for (int y = 0; y < 8; ++y) {
        int16_t d[8];
        for (int x = 0; x < 8; ++x)
            d[x] = static_cast<int16_t>(src[y * src_stride + x] - pred[y * pred_stride + x]);
        fdct8(d, rows[y]);
    }
    for (int u = 0; u < 8; ++u) {
        int16_t col[8], f[8];
        for (int y = 0; y < 8; ++y)
            col[y] = rows[y][u];
        fdct8(col, f);
        for (int v = 0; v < 8; ++v)
            out[8 * u + v] = f[v];
    }
}

// Quantises in place. OR-ing the signed levels gives zero only if all of them are zero, so the
// result is a clean 0 or 1 that quant4x4_quad can shift into its mask.
template <int N>
int quant_block(int16_t* c, const uint16_t* mf, const uint16_t* bias) {
    int any = 0;
    for (int i = 0; i < N; ++i) {
        c[i] = quantise<true>(c[i], mf[i], bias[i]);
        any |= c[i];
    }
    return any != 0;
}

int quant4x4(int16_t* c, const uint16_t* mf, const uint16_t* bias) {
    return quant_block<16>(c, mf, bias);
}
int quant8x8(int16_t* c, const uint16_t* mf, const uint16_t* bias) {
    return quant_block<64>(c, mf, bias);
}

// Bit k of the result stands for block k: levels in blocks 0 and 3 only give flags {1, 0, 0, 1}
// and a mask of 9. The same multipliers and biases serve all four blocks.
int quant4x4_quad(int16_t* c, int32_t* flags, const uint16_t* mf, const uint16_t* bias) {
    int mask = 0;
    for (int k = 0; k < 4; ++k) {
        flags[k] = quant_block<16>(c + 16 * k, mf, bias);
        mask |= flags[k] << k;
    }
    return mask;
}

// flags[k] is the OR of block k's magnitudes: 0 empty, 1 only ±1, more otherwise.
int quant4x4_quad_or(int16_t* c, int32_t* flags, const uint16_t* mf, const uint16_t* bias) {
    int all = 0;
    for (int k = 0; k < 4; ++k) {
        int bits = 0;
        for (int i = 0; i < 16; ++i) {
            int16_t& v = c[16 * k + i];
            v = quantise<true>(v, mf[i], bias[i]);
            bits |= static_cast<uint16_t>(magnitude(v));
        }
        flags[k] = bits;
        all |= bits;
    }
    return all;
}

void scan4x4(int16_t* out, const int16_t* in, const uint8_t*) {
    for (int k = 0; k < 16; ++k)
        out[k] = in[kZigzag4x4[k]];
}

void scan8x8(int16_t* out, const int16_t* in, const uint8_t* table) {
    for (int k = 0; k < 64; ++k)
        out[k] = in[table[k]];
}

// The flags are OR-ed into, not set, so the caller must zero them first. Each run of 16 outputs is
// one 4x4 list, and its flag ends up non-zero if that list holds a level.
void interleave8x8(int16_t* out, const int16_t* in, int32_t* flags, const uint8_t* table) {
    for (int k = 0; k < 64; ++k) {
        out[k] = in[table[k]];
        flags[k / 16] |= out[k];
    }
}

// Highest index below N holding a level (0 when none) and the count of levels.
template <int N>
int count_levels(int32_t* last, const int16_t* levels) {
    // An empty block and one with a level only at position 0 both report last = 0; the count, 0 or
    // 1, tells them apart.
    int i = N - 1;
    while (i > 0 && levels[i] == 0)
        --i;
    *last = i;
    int count = 0;
    for (; i >= 0; --i)
        count += levels[i] != 0;
    return count;
}

// The CAVLC lists: levels from the highest position down, and below each level the zeros
// to the next lower one. Entries 1 and 2 of the level list hold 2 when there are fewer
// levels, so a reader of three levels counts no further trailing one.
template <int N>
int run_level(int16_t* level_list, uint8_t* run_list, int32_t* last, const int16_t* levels) {
    // The block must hold a level: an all-zero one would be reported as one level of value 0,
    // which is why callers clear empty blocks instead of counting them. Levels 3, 0, -1 followed
    // by zeros give last 2, levels {-1, 3}, runs {1, 0} and a count of 2, with entry 2 of the
    // level list left at 2.
    level_list[1] = 2;
    level_list[2] = 2;
    int i = N - 1;
    while (i > 0 && levels[i] == 0)
        --i;
    *last = i;
    level_list[0] = levels[i];
    int count = 1, zeros = 0;
    for (--i; i >= 0; --i) {
        if (levels[i] == 0) {
            ++zeros;
            continue;
        }
        run_list[count - 1] = static_cast<uint8_t>(zeros);
        level_list[count++] = levels[i];
        zeros = 0;
    }
    run_list[count - 1] = static_cast<uint8_t>(zeros);
    return count;
}

// A run past the table's 16 entries scores what its tail scores: nothing.
inline int run_score(const uint8_t* table, int run) {
    return run < 16 ? table[run] : 0;
}

// Adds a cost for each level according to the zeros just before it; zeros after the last level
// cost nothing. Levels at positions 0 and 3 score 3 + 2 = 5, while a lone level at position 6
// scores 0. With at most 16 positions the run stays inside the table.
template <int N>
int decimate_score(const int16_t* scanned) {
    int score = 0, zeros = 0;
    for (int i = 0; i < N; ++i) {
        if (scanned[i] == 0) {
            ++zeros;
            continue;
        }
        score += krv_quant_tables::kDecimateRuns[zeros];
        zeros = 0;
    }
    return score;
}

// Walks down from the last level and measures each gap in the scanned levels, as the CABAC
// counting form makes no run list. It needs last to point at a level. An 8x8 block of 64 levels
// scores 64 * 3 = 192, so the mask to 8 bits loses nothing with this file's run costs.
int decimate_score_cabac(const uint8_t*, int, int, const uint8_t* table, const int16_t* scanned, int last) {
    int score = 0;
    int i = last;
    while (i >= 0) {
        int below = i - 1;
        while (below >= 0 && scanned[below] == 0)
            --below;
        score += run_score(table, i - below - 1);
        i = below;
    }
    return score & 0xff;
}

// Gives the same score from the CAVLC run list. The zeros below the lowest level are found as the
// total less the other runs: with 2 levels, 3 zeros in total and runs[0] = 1, the costs are those
// of runs 1 and 2, or 2 + 2 = 4.
int decimate_score_cavlc(const uint8_t* runs, int count, int total_zeros, const uint8_t* table, const int16_t*,
                         int) {
    int score = 0, sum = 0;
    for (int k = 0; k < count - 1; ++k) {
        score += run_score(table, runs[k]);
        sum += runs[k];
    }
    score += run_score(table, total_zeros - sum);
    return score & 0xff;
}

// The OR of the magnitudes is exactly 1 only if no level exceeds 1 in size and at least one is not
// zero; an all-zero block gives 0. This decides whether a block may be considered for dropping at
// all.
template <int N>
int is_level_one(const int16_t* levels) {
    int bits = 0;
    for (int i = 0; i < N; ++i)
        bits |= static_cast<uint16_t>(magnitude(levels[i]));
    return bits == 1;
}

}  // namespace

// Block b lies at column b & 3 and row b >> 2, so the sums come in raster order, not in the
// quadrant order of the coefficient blocks; CheckLumaSkip converts. The largest sum is 16 * 255 =
// 4080.
void krv_block_sads4x4_plain(uint16_t* sads, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                             int32_t pred_stride) {
    for (int b = 0; b < 16; ++b) {
        const uint8_t* s = src + 4 * (b >> 2) * src_stride + 4 * (b & 3);
        const uint8_t* p = pred + 4 * (b >> 2) * pred_stride + 4 * (b & 3);
        int sum = 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                sum += std::abs(s[y * src_stride + x] - p[y * pred_stride + x]);
        sads[b] = static_cast<uint16_t>(sum);
    }
}

// The signed sum of a 4x4 residual equals the DC coefficient sub_dct4x4 would give it, so
// CheckChromaSkip can use the sums as DCs without transforming.
void krv_block_diffs8x8_plain(uint16_t* sads, int16_t* sums, const uint8_t* src, int32_t src_stride,
                              const uint8_t* pred, int32_t pred_stride) {
    for (int b = 0; b < 4; ++b) {
        const uint8_t* s = src + 4 * (b >> 1) * src_stride + 4 * (b & 1);
        const uint8_t* p = pred + 4 * (b >> 1) * pred_stride + 4 * (b & 1);
        int sad = 0, sum = 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const int d = s[y * src_stride + x] - p[y * pred_stride + x];
                sad += std::abs(d);
                sum += d;
            }
        sads[b] = static_cast<uint16_t>(sad);
        sums[b] = static_cast<int16_t>(sum);
    }
}

int krvQuietSad4x4(const uint16_t* mf, const uint16_t* bias) {
    // Largest absolute factor of the 4-point transform at each frequency. A coefficient cannot
    // exceed the residual's absolute sum times the two factors for its position.
    constexpr int kBasisMax[4] = {1, 2, 1, 2};
    int quiet = 16 * 255;
    for (int i = 0; i < 16; ++i) {
        if (mf[i] == 0) continue;  // every level of the position is 0
        // A level is zero while (|c| + bias) * mf stays at or below 65535, so this is the largest
        // coefficient that vanishes. A negative limit means the bias alone makes a level, and -1
        // tells callers that no sum is quiet.
        const int limit = 65535 / mf[i] - bias[i];
        if (limit < 0) return -1;
        // For the flat inter tables at QP 28 the limits are 52, 83 and 129 for the three classes.
        // Divided by 1, 2 and 4 they give 52, 41 and 32, so a block with an absolute sum of up to
        // 32 needs no transform.
        quiet = std::min(quiet, limit / (kBasisMax[i >> 2] * kBasisMax[i & 3]));
    }
    return quiet;
}

namespace {

// In each pair of forms, entry 0 serves CABAC and entry 1 CAVLC. SetEntropyMode later copies one
// of them into the member that is called. The AC variants work on 15 levels because position 0 of
// those blocks goes to the DC block.
void install_plain(krvEncTransQuantKernels* k) {
    k->ChromaDcHasLevel = chroma_dc_has_level;
    k->QuantLumaDc = quant_luma_dc;
    k->QuantChromaDc = quant_chroma_dc;
    k->SubDct4x4 = sub_dct4x4;
    k->SubDct4x4Quad = sub_dct4x4_quad;
    k->SubDct8x8 = sub_dct8x8;
    k->Quant4x4 = quant4x4;
    k->Quant4x4Quad = quant4x4_quad;
    k->Quant4x4QuadOr = quant4x4_quad_or;
    k->Quant8x8 = quant8x8;
    k->Scan4x4 = scan4x4;
    k->Scan8x8 = scan8x8;
    k->Interleave8x8 = interleave8x8;
    k->CountChromaDcForms[0] = krvCountCabac<count_levels<4>, 0>;
    k->CountChromaDcForms[1] = krvCountCavlc<run_level<4>, 0>;
    k->CountAcForms[0] = krvCountCabac<count_levels<15>, 1>;
    k->CountAcForms[1] = krvCountCavlc<run_level<15>, 1>;
    k->Count4x4Forms[0] = krvCountCabac<count_levels<16>, 0>;
    k->Count4x4Forms[1] = krvCountCavlc<run_level<16>, 0>;
    k->Count8x8Forms[0] = krvCountCabac<count_levels<64>, 0>;
    k->Count8x8Forms[1] = krvCountCavlc<run_level<64>, 0>;
    k->CountLevelsChromaDc = count_levels<4>;
    k->CountLevelsAc = count_levels<15>;
    k->CountLevels4x4 = count_levels<16>;
    k->CountLevels8x8 = count_levels<64>;
    k->RunLevelChromaDc = run_level<4>;
    k->RunLevelAc = run_level<15>;
    k->RunLevel4x4 = run_level<16>;
    k->RunLevel8x8 = run_level<64>;
    k->DecimateScore4x4 = decimate_score<16>;
    k->DecimateScoreAc = decimate_score<15>;
    k->DecimateScoreCabac = decimate_score_cabac;
    k->DecimateScoreCavlc = decimate_score_cavlc;
    k->IsLevelOne4x4 = is_level_one<16>;
    k->IsLevelOne8x8 = is_level_one<64>;
}

// Fills a matrix-table region pair (biases, multipliers) of one list for all QPs.
template <int N>
void fill_weighted(uint16_t* bias, uint16_t* mf, const uint8_t* weights, const Rows<N>& flat,
                   int32_t rounding) {
    // A weight of 16 keeps the flat multiplier and a larger one coarsens the step: 26214 with
    // weight 20 becomes (419424 + 10) / 20 = 20971. The bias is derived from the weighted
    // multiplier, so it keeps its share of the new, larger step. Weights must not be 0.
    for (int qp = 0; qp < 52; ++qp)
        for (int i = 0; i < N; ++i) {
            const uint32_t w = weights[i];
            const uint16_t m = static_cast<uint16_t>((flat[qp][i] * 16u + w / 2) / w);
            mf[qp * N + i] = m;
            bias[qp * N + i] = bias_of(rounding, m);
        }
}

}  // namespace

namespace krv_quant_tables {
alignas(32) constinit const Rows<16> kMf4 = mf_table<16, mf4>();
alignas(32) constinit const Rows<64> kMf8 = mf_table<64, mf8>();
// Intra and inter share the flat multipliers and differ only in these biases.
alignas(32) constinit const Rows<16> kBias4Intra = bias_table<16, mf4>(kIntraRounding);
alignas(32) constinit const Rows<16> kBias4Inter = bias_table<16, mf4>(kInterRounding);
alignas(32) constinit const Rows<64> kBias8Intra = bias_table<64, mf8>(kIntraRounding);
alignas(32) constinit const Rows<64> kBias8Inter = bias_table<64, mf8>(kInterRounding);

// Row 0 is used for intra and row 1 for inter, matching kRounding in InitTables and the offsets in
// SelectQuantTables.
const uint8_t kWeight4[2][16] = {
    {16, 16, 20, 28, 16, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42},
    {16, 18, 29, 44, 18, 27, 40, 56, 29, 40, 54, 71, 44, 56, 71, 90},
};
const uint8_t kWeight8[2][64] = {
    {16, 16, 16, 16, 18, 23, 25, 27, 16, 16, 16, 18, 23, 25, 27, 29, 16, 16, 18, 23, 25, 27,
     29, 31, 16, 18, 23, 25, 27, 29, 31, 33, 18, 23, 25, 27, 29, 31, 33, 36, 23, 25, 27, 29,
     31, 33, 36, 38, 25, 27, 29, 31, 33, 36, 38, 40, 27, 29, 31, 33, 36, 38, 40, 42},
    {16, 16, 18, 23, 29, 36, 44, 53, 14, 18, 22, 28, 34, 41, 49, 59, 18, 22, 27, 33, 40, 47,
     56, 65, 23, 28, 33, 39, 46, 54, 63, 73, 29, 34, 40, 46, 54, 62, 71, 82, 36, 41, 47, 54,
     62, 71, 80, 91, 44, 49, 56, 63, 71, 80, 90, 101, 53, 59, 65, 73, 82, 91, 101, 113},
};

alignas(16) constinit const std::array<uint8_t, 16> kScan4x4 = kZigzag4x4;
alignas(16) constinit const std::array<uint8_t, 64> kScan8x8 = kZigzag8x8;
alignas(16) constinit const std::array<uint8_t, 64> kInterleave8x8 = kZigzag8x8Cavlc;
alignas(16) const uint8_t kDecimateRuns[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The screen step: the position-0 multiplier of QP − 4 (so four QPs finer than a transformed
// block, whose DC gain the residual × 4 does not have), twice that of QP + 2 below QP 4, with
// the inter bias of QP + 4 and its own last four biases.
constexpr uint16_t sc_mf(int qp, int) {
    // Keeps the sequence falling through the join: QPs 0 to 3 give 20164, 18724, 16384 and 14564,
    // and QP 4 carries on with 13107. From QP 10 on the base is shifted down with rounding.
    if (qp < 4) return static_cast<uint16_t>(2 * kM4[(qp + 2) % 6][0]);
    const int s = (qp - 4) / 6, h = s ? 1 << (s - 1) : 0;
    return static_cast<uint16_t>((kM4[(qp - 4) % 6][0] + h) >> s);
}
constexpr Rows<16> sc_bias_table() {
    // QP + 4 reaches the end of the QP range at 47, where the derived bias is 154; these four
    // values continue from there for QPs 48 to 51.
    constexpr uint16_t kTop[4] = {176, 198, 220, 242};
    Rows<16> t{};
    for (int qp = 0; qp < 52; ++qp)
        for (uint16_t& v : t[qp])
            v = qp <= 47 ? bias_of(kInterRounding, mf4(qp + 4, 0)) : kTop[qp - 48];
    return t;
}
alignas(32) constinit const Rows<16> kScMf = mf_table<16, sc_mf>();
alignas(32) constinit const Rows<16> kScBias = sc_bias_table();
}  // namespace krv_quant_tables

void krvFillEncTransQuantKernels(krvEncTransQuantKernels* kernels, uint32_t cpu_flags) {
    *kernels = {};
    // The table was cleared just above, which also wipes the pointers SetEntropyMode had bound, so
    // that call must be repeated after a refill. Level 0 receives the plain kernels and any other
    // level its own installer.
    ns_util::krv_choose_kernels(cpu_flags, [&](uint32_t level) {
        if (level == 0)
            install_plain(kernels);
        else
            krvInstallEncTransQuantMembers(kernels, level);
    });
}

// ---- the object

krvCEncTransQuant::krvCEncTransQuant(uintptr_t context, uint32_t* error, krvCoeffBlock* luma, krvCoeffBlock* chroma,
                                     krvEncCodedBlock* luma_coded, krvEncCodedBlock* chroma_coded,
                                     uint8_t** nonzero_map, uint32_t cpu_flags)
    : luma_(luma),
      chroma_(chroma),
      luma_coded_(luma_coded),
      chroma_coded_(chroma_coded),
      nonzero_map_(nonzero_map),
      context_(context) {
    if (error) *error = 0;
    krvFillEncTransQuantKernels(&kernels_, cpu_flags);
    BlockSads4x4 = krvChooseBlockSads4x4(cpu_flags);
    BlockDiffs8x8 = krvChooseBlockDiffs8x8(cpu_flags);
    // The largest transformed chroma DC that still quantises to zero with the DC's halved
    // multiplier and doubled bias. At QP 28 it is 65535 / 512 - 22 = 105: 127 * 512 stays below
    // 65536, while 106 would reach it.
    for (int qp = 0; qp < 52; ++qp)
        chroma_dc_quiet_[qp] = 65535 / (krv_quant_tables::kMf4[qp][0] >> 1) - 2 * krv_quant_tables::kBias4Inter[qp][0];
    // The flat tables are the only choice at this point, as the matrix pointers are set later by
    // SetMatrixTables.
    SelectQuantTables(1);
}

int krvCEncTransQuant::ScEncodeLuma(uint8_t*, const uint8_t*, int32_t, const uint8_t* const*, const int32_t*, int) {
    return 0;
}

int krvCEncTransQuant::ScEncodeChroma(uint8_t*, const uint8_t*, int32_t, const uint8_t*, int32_t, int, int) {
    return 0;
}

void krvCEncTransQuant::InitTables(krvEncTables* tables) {
    // The offsets are in bytes, halved because the entries are 16 bits. Each 4x4 region holds 2
    // lists * 52 QPs * 16 positions, or 3328 bytes, and each 8x8 region 13312 bytes, so the block
    // must have room for 33280 bytes. SetMatrixTables repeats these offsets and has to change with
    // them.
    uint16_t* block = tables->matrix_tables;
    tables->bias4x4 = block;
    tables->mf4x4 = block + 3328 / 2;
    tables->bias8x8 = block + 6656 / 2;
    tables->mf8x8 = block + 19968 / 2;
    constexpr int32_t kRounding[2] = {kIntraRounding, kInterRounding};
    for (int list = 0; list < 2; ++list) {
        fill_weighted<16>(tables->bias4x4 + list * 52 * 16, tables->mf4x4 + list * 52 * 16,
                          krv_quant_tables::kWeight4[list], krv_quant_tables::kMf4, kRounding[list]);
        fill_weighted<64>(tables->bias8x8 + list * 52 * 64, tables->mf8x8 + list * 52 * 64,
                          krv_quant_tables::kWeight8[list], krv_quant_tables::kMf8, kRounding[list]);
    }
}

// Points into the settings' block without copying it, so the block must stay alive while its
// tables are in use. A missing block returns the error and changes nothing. The new tables take
// effect only when SelectQuantTables is next called with 0.
uint32_t krvCEncTransQuant::SetMatrixTables(const krvMatrixTableSettings* settings) {
    if (!settings || !settings->matrix_tables) return kTransQuantNoMatrixTables;
    const uint16_t* block = settings->matrix_tables;
    matrix_bias4x4_ = block;
    matrix_mf4x4_ = block + 3328 / 2;
    matrix_bias8x8_ = block + 6656 / 2;
    matrix_mf8x8_ = block + 19968 / 2;
    decimate_ = settings->decimate;
    return 0;
}

// Fills one row of pointers per QP, so the encoding methods need not know which tables are active.
// Passing 0 requires an earlier successful SetMatrixTables.
void krvCEncTransQuant::SelectQuantTables(int flat) {
    for (int qp = 0; qp < 52; ++qp) {
        if (flat) {
            quant4x4_intra_[qp] = {krv_quant_tables::kMf4[qp].data(), krv_quant_tables::kBias4Intra[qp].data()};
            quant4x4_inter_[qp] = {krv_quant_tables::kMf4[qp].data(), krv_quant_tables::kBias4Inter[qp].data()};
            quant8x8_inter_[qp] = {krv_quant_tables::kMf8[qp].data(), krv_quant_tables::kBias8Inter[qp].data()};
            quant8x8_intra_[qp] = {krv_quant_tables::kMf8[qp].data(), krv_quant_tables::kBias8Intra[qp].data()};
            quiet_sad4x4_inter_[qp] = static_cast<int16_t>(
                krvQuietSad4x4(krv_quant_tables::kMf4[qp].data(), krv_quant_tables::kBias4Inter[qp].data()));
            continue;
        }
        // The quiet sum is worked out for the flat tables only; -1 makes both skip checks take the
        // full transform when matrices are in use.
        quiet_sad4x4_inter_[qp] = -1;
        constexpr int kList4 = 52 * 16, kList8 = 52 * 64;
        // Intra is the first list in each region and inter the second, 832 entries further on for
        // 4x4 and 3328 for 8x8.
        quant4x4_intra_[qp] = {matrix_mf4x4_ + qp * 16, matrix_bias4x4_ + qp * 16};
        quant4x4_inter_[qp] = {matrix_mf4x4_ + kList4 + qp * 16, matrix_bias4x4_ + kList4 + qp * 16};
        quant8x8_inter_[qp] = {matrix_mf8x8_ + kList8 + qp * 64, matrix_bias8x8_ + kList8 + qp * 64};
        quant8x8_intra_[qp] = {matrix_mf8x8_ + qp * 64, matrix_bias8x8_ + qp * 64};
    }
}

// Binds the counting kernels and the 8x8 score to one entropy coder. The two choices belong
// together, because the CAVLC score reads the run list that only the CAVLC counting form builds.
void krvCEncTransQuant::SetEntropyMode(int cabac) {
    const int form = cabac ? 0 : 1;
    kernels_.CountChromaDc = kernels_.CountChromaDcForms[form];
    kernels_.CountAc = kernels_.CountAcForms[form];
    kernels_.Count4x4 = kernels_.Count4x4Forms[form];
    kernels_.Count8x8 = kernels_.Count8x8Forms[form];
    kernels_.DecimateScore = cabac ? kernels_.DecimateScoreCabac : kernels_.DecimateScoreCavlc;
    entropy_mode_ = cabac ? 1 : 0;
}

// ---- one macroblock's residual

namespace {
// Raster position 4y + x of each 4x4 block in quadrant order (its own inverse).
constexpr uint8_t kRasterOf[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
// A quadrant's offset in the 16x16 source copy.
constexpr int kQuadrantSource[4] = {0, 8, 128, 136};

// The prediction has a stride of its own, so its quadrant offsets are computed here, while those
// of the source copy are fixed by its stride of 16.
inline const uint8_t* quadrant_pred(const uint8_t* pred, int32_t stride, int q) {
    return pred + (q & 1) * 8 + (q >> 1) * 8 * stride;
}
}  // namespace

// The common end of the coding paths: scans unless the caller has already filled the list, counts,
// and stores the count in the coefficient block, the coded block and the non-zero map alike. The
// block should hold at least one level, since the CAVLC form counts an empty one as 1.
int krvCEncTransQuant::Code(block_kind kind, krvCoeffBlock* block, krvEncCodedBlock* coded, bool scan,
                            uint8_t* count, int32_t* last_out) {
    if (scan) {
        if (kind == block_kind::b8x8)
            kernels_.Scan8x8(coded->scanned, block->coefficients, krv_quant_tables::kScan8x8.data());
        else
            kernels_.Scan4x4(coded->scanned, block->coefficients, krv_quant_tables::kScan4x4.data());
    }
    int32_t last = 0;
    const int n = kind == block_kind::b8x8 ? kernels_.Count8x8(coded, &last)
                  : kind == block_kind::ac ? kernels_.CountAc(coded, &last)
                                           : kernels_.Count4x4(coded, &last);
    // Turns the last scan position back into an index into the coefficient array. An AC list
    // starts at scan position 1, so its last = 4 means zigzag entry 5.
    block->last = kind == block_kind::b8x8 ? kZigzag8x8[last] : kZigzag4x4[kind == block_kind::ac ? last + 1 : last];
    block->count = coded->count = *count = static_cast<uint8_t>(n);
    NoteCount(n);
    if (last_out) *last_out = last;
    return n;
}

void krvCEncTransQuant::Clear(krvCoeffBlock* block, krvEncCodedBlock* coded, uint8_t* count) {
    // Only the counts are reset; old coefficients and lists stay in memory, so readers must look
    // at the count first.
    block->count = coded->count = *count = 0;
}

void krvCEncTransQuant::CodeBlock4x4(krvCoeffBlock* block, krvEncCodedBlock* coded, int is_coded, uint8_t* count) {
    is_coded ? void(Code(block_kind::b4x4, block, coded, true, count)) : Clear(block, coded, count);
}
void krvCEncTransQuant::CodeAcBlock(krvCoeffBlock* block, krvEncCodedBlock* coded, int is_coded, uint8_t* count) {
    is_coded ? void(Code(block_kind::ac, block, coded, true, count)) : Clear(block, coded, count);
}
void krvCEncTransQuant::CodeBlock8x8(krvCoeffBlock* block, krvEncCodedBlock* coded, uint8_t* count) {
    Code(block_kind::b8x8, block, coded, true, count);
}
// For lists that Interleave8x8 has already written: scanning here would overwrite them from
// coefficients that are not in 4x4 order.
void krvCEncTransQuant::CountBlock4x4(krvCoeffBlock* block, krvEncCodedBlock* coded, int is_coded, uint8_t* count) {
    is_coded ? void(Code(block_kind::b4x4, block, coded, false, count)) : Clear(block, coded, count);
}
// Adds to the caller's running score, so that one total covers four blocks; an empty block adds
// nothing. Four full blocks score 4 * 16 * 3 = 192, which fits the 8-bit sum.
void krvCEncTransQuant::CodeBlock4x4Scored(krvCoeffBlock* block, krvEncCodedBlock* coded, int is_coded,
                                           uint8_t* count, uint8_t* score) {
    if (!is_coded) return Clear(block, coded, count);
    Code(block_kind::b4x4, block, coded, true, count);
    *score = static_cast<uint8_t>(*score + kernels_.DecimateScore4x4(coded->scanned));
}
void krvCEncTransQuant::CodeAcBlockScored(krvCoeffBlock* block, krvEncCodedBlock* coded, int is_coded,
                                          uint8_t* count, uint8_t* score) {
    if (!is_coded) return Clear(block, coded, count);
    // The list keeps its unused DC position, so the score starts one entry later. Otherwise that
    // zero would lengthen the first run and lower its cost.
    Code(block_kind::ac, block, coded, true, count);
    *score = static_cast<uint8_t>(*score + kernels_.DecimateScoreAc(coded->scanned + 1));
}
void krvCEncTransQuant::CodeBlock8x8Scored(krvCoeffBlock* block, krvEncCodedBlock* coded, uint8_t* count,
                                           uint8_t* score) {
    int32_t last;
    // The positions up to the last level number last + 1, so last + 1 - n is the count of zeros
    // among them: last = 9 with 3 levels leaves 7.
    const int n = Code(block_kind::b8x8, block, coded, true, count, &last);
    *score = static_cast<uint8_t>(*score + kernels_.DecimateScore(coded->runs, n, last + 1 - n,
                                                                  krv_quant_tables::kDecimateRuns, coded->scanned,
                                                                  last));
}

// Empties the four blocks of a quadrant. The blocks are in quadrant order but the map is in raster
// order, hence kRasterOf.
void krvCEncTransQuant::ClearQuadrant(int q) {
    for (int k = 4 * q; k < 4 * q + 4; ++k)
        Clear(&luma_[k], &luma_coded_[k], &map()[kRasterOf[k]]);
}

void krvCEncTransQuant::CodeQuadrant8x8(int q, int cabac) {
    // CABAC codes the quadrant as one list of 64 in its first block, and the four map entries
    // share that block's count so that neighbours see a coded area.
    if (cabac) {
        uint8_t count;
        CodeBlock8x8(&luma_[4 * q], &luma_coded_[4 * q], &count);
        for (int k = 4 * q; k < 4 * q + 4; ++k)
            map()[kRasterOf[k]] = count;
        return;
    }
    // CAVLC splits the 64 levels into four interleaved lists of 16. The kernel writes them in one
    // go from the first block's list, so the lists of the four blocks must follow each other in
    // memory. The flags start at zero because the kernel ORs into them.
    int32_t flags[4] = {};
    kernels_.Interleave8x8(luma_coded_[4 * q].scanned, luma_[4 * q].coefficients, flags,
                           krv_quant_tables::kInterleave8x8.data());
    for (int k = 0; k < 4; ++k)
        CountBlock4x4(&luma_[4 * q + k], &luma_coded_[4 * q + k], flags[k] != 0, &map()[kRasterOf[4 * q + k]]);
}

// Codes block b, numbered in quadrant order, from a source with stride 16 and a prediction with
// stride 4. It sets no coded-block bit; the caller has to derive that from the counts.
int krvCEncTransQuant::EncodeIntra4x4(const uint8_t* src, const uint8_t* pred, int b, int qp) {
    int16_t* c = luma_[b].coefficients;
    kernels_.SubDct4x4(c, src, 16, pred, 4);
    const int any = kernels_.Quant4x4(c, quant4x4_intra_[qp].mf, quant4x4_intra_[qp].bias);
    CodeBlock4x4(&luma_[b], &luma_coded_[b], any, &map()[kRasterOf[b]]);
    return 0;
}

int krvCEncTransQuant::EncodeIntra8x8(uint8_t* cbp, const uint8_t* src, const uint8_t* pred, int q, int qp,
                                      int cabac) {
    int16_t* c = luma_[4 * q].coefficients;
    kernels_.SubDct8x8(c, src, 16, pred, 8);
    // An empty quadrant leaves its bit in cbp as it was; bits are only added here, so the caller
    // must start from a cleared value.
    if (!kernels_.Quant8x8(c, quant8x8_intra_[qp].mf, quant8x8_intra_[qp].bias)) {
        ClearQuadrant(q);
        return 0;
    }
    CodeQuadrant8x8(q, cabac);
    *cbp = static_cast<uint8_t>(*cbp | 1 << q);
    return 0;
}

// Fills all 256 coefficients in quadrant order, 64 for each quadrant, so block k starts at 16k.
void krvCEncTransQuant::TransformLuma16x16(int16_t* c, const uint8_t* src, const uint8_t* pred, int32_t stride) {
    for (int q = 0; q < 4; ++q)
        kernels_.SubDct4x4Quad(c + 64 * q, src + kQuadrantSource[q], 16, quadrant_pred(pred, stride, q), stride);
}

int krvCEncTransQuant::TransQuantLuma16x16(uint8_t* cbp, const uint8_t* src, const uint8_t* pred, int32_t stride,
                                           int qp) {
    int16_t* c = luma_[0].coefficients;
    TransformLuma16x16(c, src, pred, stride);
    // The DC block holds the DC of the block at (x, y) at 4y + x.
    int16_t* dc = luma_[16].coefficients;
    // Moves each DC out and leaves zero behind, so the AC quantiser's flags speak of AC levels
    // only. For i = 2, the block at column 2 of the top row, the DC comes from block 4, the first
    // of quadrant 1.
    for (int i = 0; i < 16; ++i) {
        dc[i] = c[16 * kRasterOf[i]];
        c[16 * kRasterOf[i]] = 0;
    }
    const krvQuantRow& row = quant4x4_intra_[qp];
    uint8_t dc_count;
    // The DC step is twice the AC step: half the multiplier with double the bias keeps the same
    // rounding share. The largest magnitude returned serves as the coded flag. The DC count has no
    // entry in the map and stays in the blocks.
    CodeBlock4x4(&luma_[16], &luma_coded_[16], kernels_.QuantLumaDc(dc, row.mf[0] >> 1, 2 * row.bias[0]), &dc_count);
    int any_ac = 0;
    for (int q = 0; q < 4; ++q) {
        int32_t flags[4];
        any_ac |= kernels_.Quant4x4Quad(c + 64 * q, flags, row.mf, row.bias);
        for (int k = 4 * q; k < 4 * q + 4; ++k)
            CodeAcBlock(&luma_[k], &luma_coded_[k], flags[k - 4 * q], &map()[kRasterOf[k]]);
    }
    // The four luma bits are set together: one AC level anywhere marks every quadrant as coded.
    if (any_ac) *cbp = static_cast<uint8_t>(*cbp | 15);
    return 0;
}

// Installs finished DC levels, in the same 4u + v order as quantised ones, and empties the sixteen
// AC blocks, as if the transform had left nothing but DC.
void krvCEncTransQuant::SetLuma16x16DcLevels(const int16_t* levels) {
    std::memcpy(luma_[16].coefficients, levels, 16 * sizeof(int16_t));
    const bool any = std::any_of(levels, levels + 16, [](int16_t v) { return v != 0; });
    uint8_t dc_count;
    CodeBlock4x4(&luma_[16], &luma_coded_[16], any, &dc_count);
    for (int q = 0; q < 4; ++q)
        ClearQuadrant(q);
}

// Each chroma plane owns five blocks, four for AC and the fifth for DC, and four map entries after
// the 16 luma ones; plane is 0 or 1 here. Returns 1 if a DC level exists, the same value
// TransQuantChromaPlane reports for DC only.
uint8_t krvCEncTransQuant::SetChromaDcLevels(int plane, const int16_t* levels) {
    krvCoeffBlock* blocks = chroma_ + 5 * plane;
    krvEncCodedBlock* coded = chroma_coded_ + 5 * plane;
    uint8_t* plane_map = map() + 16 + 4 * plane;
    std::memcpy(blocks[4].coefficients, levels, 4 * sizeof(int16_t));
    uint8_t dc_count = 0;
    if (std::any_of(levels, levels + 4, [](int16_t v) { return v != 0; })) {
        // The four DC levels have no zigzag, so they are copied as they stand and the last
        // position is used directly as an index.
        std::memcpy(coded[4].scanned, levels, 4 * sizeof(int16_t));
        int32_t last = 0;
        dc_count = static_cast<uint8_t>(kernels_.CountChromaDc(&coded[4], &last));
        blocks[4].last = static_cast<uint8_t>(last);
    }
    blocks[4].count = coded[4].count = dc_count;
    for (int k = 0; k < 4; ++k)
        Clear(&blocks[k], &coded[k], &plane_map[k]);
    return dc_count ? 1 : 0;
}

// Codes each quadrant with one 8x8 or four 4x4 transforms, then may drop the luma as a whole. Only
// levels of size 1 are candidates: a quadrant scoring 4 or less is dropped at once, and the rest
// if the total stays at or below 5. Both tests need decimate_.
int krvCEncTransQuant::TransQuantLumaInter(uint8_t* cbp, const uint8_t* src, const uint8_t* const* pred,
                                           const int32_t* stride, int qp, int t8, int cabac) {
    int total = 0;
    for (int q = 0; q < 4; ++q) {
        int16_t* c = luma_[4 * q].coefficients;
        uint8_t score = 0;
        if (t8) {
            kernels_.SubDct8x8(c, src + kQuadrantSource[q], 16, pred[q], stride[q]);
            if (!kernels_.Quant8x8(c, quant8x8_inter_[qp].mf, quant8x8_inter_[qp].bias)) {
                ClearQuadrant(q);
                continue;
            }
            if (decimate_ && kernels_.IsLevelOne8x8(c)) {
                uint8_t count;
                CodeBlock8x8Scored(&luma_[4 * q], &luma_coded_[4 * q], &count, &score);
                if (score <= 4) {
                    ClearQuadrant(q);
                    continue;
                }
                // The scored call has already made the CABAC list and count, so only the map is
                // missing. For CAVLC that single list is replaced by the four interleaved ones.
                if (cabac) {
                    for (int k = 4 * q; k < 4 * q + 4; ++k)
                        map()[kRasterOf[k]] = count;
                } else {
                    CodeQuadrant8x8(q, cabac);
                }
            } else {
                CodeQuadrant8x8(q, cabac);
                // 9 is above the macroblock limit of 5, so one quadrant with a larger level keeps
                // all the luma from being dropped.
                score = 9;
            }
        } else {
            kernels_.SubDct4x4Quad(c, src + kQuadrantSource[q], 16, pred[q], stride[q]);
            int32_t flags[4];
            const int any = kernels_.Quant4x4Quad(c, flags, quant4x4_inter_[qp].mf, quant4x4_inter_[qp].bias);
            total += CodeQuadrant4x4(cbp, q, any, flags);
            continue;
        }
        *cbp = static_cast<uint8_t>(*cbp | 1 << q);
        total += score;
    }
    // A single quadrant scoring 5 passes its own test but is still dropped here; two such
    // quadrants total 10 and stay.
    DecimateLuma(cbp, total);
    return 0;
}

// Returns what the quadrant adds to the macroblock's score: 0 if empty or dropped, 9 if it may not
// be dropped, otherwise its own score of 5 or more. The cbp bit is set only in the last two cases.
int krvCEncTransQuant::CodeQuadrant4x4(uint8_t* cbp, int q, int any, const int32_t* flags) {
    if (!any) {
        ClearQuadrant(q);
        return 0;
    }
    const bool decimating = decimate_ && kernels_.IsLevelOne8x8(luma_[4 * q].coefficients);
    uint8_t score = 0;
    for (int k = 0; k < 4; ++k) {
        const int b = 4 * q + k;
        if (decimating)
            CodeBlock4x4Scored(&luma_[b], &luma_coded_[b], flags[k], &map()[kRasterOf[b]], &score);
        else
            CodeBlock4x4(&luma_[b], &luma_coded_[b], flags[k], &map()[kRasterOf[b]]);
    }
    if (!decimating) {
        score = 9;
    } else if (score <= 4) {
        ClearQuadrant(q);
        return 0;
    }
    *cbp = static_cast<uint8_t>(*cbp | 1 << q);
    return score;
}

// The upper four bits of cbp are kept, as they do not belong to the luma quadrants.
void krvCEncTransQuant::DecimateLuma(uint8_t* cbp, int total) {
    if (!decimate_ || total > 5) return;
    *cbp &= 0xf0;
    for (int q = 0; q < 4; ++q)
        ClearQuadrant(q);
}

void krvCEncTransQuant::TransformChroma(krvCoeffBlock* blocks, const uint8_t* src, const uint8_t* pred,
                                        int32_t stride) {
    int16_t* ac = blocks[0].coefficients;
    kernels_.SubDct4x4Quad(ac, src, 8, pred, stride);
    // The DCs go to the fifth block in raster order, and the zeros left behind keep them out of
    // the AC levels and scores.
    for (int k = 0; k < 4; ++k) {
        blocks[4].coefficients[k] = ac[16 * k];
        ac[16 * k] = 0;
    }
}

// Reports through out 0 for nothing, 1 for DC only and 2 when AC levels are kept. DC and AC are
// decided separately: dropping weak AC levels leaves the coded DC in place.
int krvCEncTransQuant::TransQuantChromaPlane(uint8_t* out, const uint8_t* src, const uint8_t* pred, int32_t stride,
                                             int qp, int intra, int plane) {
    const krvQuantRow& row = (intra ? quant4x4_intra_ : quant4x4_inter_)[qp];
    krvCoeffBlock* blocks = chroma_ + 5 * plane;
    krvEncCodedBlock* coded = chroma_coded_ + 5 * plane;
    uint8_t* plane_map = map() + 16 + 4 * plane;
    int16_t* ac = blocks[0].coefficients;
    int16_t* dc = blocks[4].coefficients;
    TransformChroma(blocks, src, pred, stride);
    uint8_t dc_count = 0;
    if (kernels_.QuantChromaDc(dc, row.mf[0] >> 1, 2 * row.bias[0])) {
        std::memcpy(coded[4].scanned, dc, 4 * sizeof(int16_t));
        int32_t last = 0;
        dc_count = static_cast<uint8_t>(kernels_.CountChromaDc(&coded[4], &last));
        blocks[4].last = static_cast<uint8_t>(last);
        NoteCount(dc_count);
    }
    blocks[4].count = coded[4].count = dc_count;
    int32_t flags[4];
    if (kernels_.Quant4x4Quad(ac, flags, row.mf, row.bias)) {
        if (!decimate_ || !kernels_.IsLevelOne8x8(ac)) {
            for (int k = 0; k < 4; ++k)
                CodeAcBlock(&blocks[k], &coded[k], flags[k], &plane_map[k]);
            *out = 2;
            return 0;
        }
        uint8_t score = 0;
        for (int k = 0; k < 4; ++k)
            CodeAcBlockScored(&blocks[k], &coded[k], flags[k], &plane_map[k], &score);
        // Here 4 is already enough to keep the levels, whereas a luma quadrant needs 5.
        if (score >= 4) {
            *out = 2;
            return 0;
        }
    }
    // Reached when the AC levels are all zero or were dropped; either way the counts and map
    // entries must not keep earlier values.
    for (int k = 0; k < 4; ++k)
        Clear(&blocks[k], &coded[k], &plane_map[k]);
    *out = dc_count ? 1 : 0;
    return 0;
}

// A quadrant whose four 4x4 residual sums are all at or below the QP's quiet sum quantises to
// zeros without being transformed: its levels are written as zeros, as the quantiser leaves
// them.
int krvCEncTransQuant::CheckLumaSkip(const uint8_t* src, const uint8_t* pred, int32_t stride, int qp) {
    int16_t* c = luma_[0].coefficients;
    int total = 0;
    const int quiet_sad = quiet_sad4x4_inter_[qp];
    int loud = 0xf;  // quadrants that need the transform
    if (quiet_sad >= 0) {
        alignas(16) uint16_t sads[16];
        BlockSads4x4(sads, src, 16, pred, stride);
        // Raster block b maps to its quadrant through its row and column pair: b = 6 is column 2,
        // row 1, and sets bit 1, the top right quadrant.
        loud = 0;
        for (int b = 0; b < 16; ++b)
            if (sads[b] > quiet_sad) loud |= 1 << ((b >> 3) * 2 + ((b >> 1) & 1));
    }
    bool zeros = false;  // c holds a quadrant of zero levels
    for (int q = 0; q < 4; ++q) {
        if (!(loud >> q & 1)) {
            // The memset is left out when the previous quadrant already left zeros in this shared
            // space.
            if (!zeros) std::memset(c, 0, 64 * sizeof(int16_t));
            zeros = true;
            continue;
        }
        kernels_.SubDct4x4Quad(c, src + kQuadrantSource[q], 16, quadrant_pred(pred, stride, q), stride);
        int32_t flags[4];
        zeros = !kernels_.Quant4x4QuadOr(c, flags, quant4x4_inter_[qp].mf, quant4x4_inter_[qp].bias);
        if (zeros) continue;
        if (!decimate_) return 0;
        int score = 0;
        for (int k = 0; k < 4; ++k) {
            // A level beyond 1 rules out dropping, so the answer is known without looking at the
            // rest.
            if (flags[k] > 1) return 0;
            if (flags[k] == 1) {
                kernels_.Scan4x4(luma_coded_[0].scanned, c + 16 * k, krv_quant_tables::kScan4x4.data());
                score += kernels_.DecimateScore4x4(luma_coded_[0].scanned);
            }
        }
        // Mirrors the real coding path: a quadrant scoring 4 or less would be dropped and adds
        // nothing, and a macroblock total of up to 5 would be dropped as well. One quadrant with 5
        // still allows the skip; a second one ends it.
        if (score > 4) total += score;
        if (total > 5) return 0;
    }
    return 1;
}

// Where the four blocks' residual sums are all within the QP's quiet sum, their AC levels
// are zeros untransformed and their DCs are their plain sums, so only a DC level can refuse
// the skip; then the full path runs, leaving what it always left.
int krvCEncTransQuant::CheckChromaSkip(const uint8_t* src, const uint8_t* pred, int32_t stride, int qp) {
    int16_t* ac = chroma_[0].coefficients;
    int16_t* dc = chroma_[4].coefficients;
    // From the flat inter tables whatever the matrices.
    const int threshold = chroma_dc_quiet_[qp];
    if (const int quiet_sad = quiet_sad4x4_inter_[qp]; quiet_sad >= 0) {
        uint16_t sads[4];
        // The kernel writes the four residual sums straight into the DC block, where the threshold
        // test then reads them.
        BlockDiffs8x8(sads, dc, src, 8, pred, stride);
        if (std::max({sads[0], sads[1], sads[2], sads[3]}) <= quiet_sad && !kernels_.ChromaDcHasLevel(dc, threshold)) {
            std::memset(ac, 0, 64 * sizeof(int16_t));
            return 1;
        }
    }
    TransformChroma(chroma_, src, pred, stride);
    // A DC level is enough to refuse the skip, since TransQuantChromaPlane keeps DC levels
    // whatever the score.
    if (kernels_.ChromaDcHasLevel(dc, threshold)) return 0;
    int32_t flags[4];
    if (!kernels_.Quant4x4Quad(ac, flags, quant4x4_inter_[qp].mf, quant4x4_inter_[qp].bias)) return 1;
    if (!decimate_ || !kernels_.IsLevelOne8x8(ac)) return 0;
    int score = 0;
    // Stopping early does not change the answer: the result only asks whether the score is below
    // 4, and the score never falls.
    for (int k = 0; k < 4 && score < 7; ++k) {
        kernels_.Scan4x4(chroma_coded_[0].scanned, ac + 16 * k, krv_quant_tables::kScan4x4.data());
        score += kernels_.DecimateScoreAc(chroma_coded_[0].scanned + 1);
    }
    return score < 4;
}

// Keeps the luma lists, counts and map so that another coding trial can be undone. The 17 entries
// are the 16 blocks and the DC block. Coefficients, the counts stored beside them and chroma are
// not kept, so a restore does not bring those back.
void krvCEncTransQuant::SaveMbState() {
    std::memcpy(snapshot_.scanned, luma_coded_[0].scanned, sizeof snapshot_.scanned);
    std::memcpy(snapshot_.levels, luma_coded_[0].levels, sizeof snapshot_.levels);
    std::memcpy(snapshot_.runs, luma_coded_[0].runs, sizeof snapshot_.runs);
    for (int k = 0; k < 17; ++k) {
        snapshot_.count_zeros[k][0] = luma_coded_[k].count;
        snapshot_.count_zeros[k][1] = luma_coded_[k].total_zeros;
    }
    std::memcpy(snapshot_.nonzero, map(), sizeof snapshot_.nonzero);
}

// Needs an earlier SaveMbState, and writes the map back through the current map pointer, which
// must therefore refer to the same macroblock as when it was saved.
void krvCEncTransQuant::RestoreMbState() {
    std::memcpy(luma_coded_[0].scanned, snapshot_.scanned, sizeof snapshot_.scanned);
    std::memcpy(luma_coded_[0].levels, snapshot_.levels, sizeof snapshot_.levels);
    std::memcpy(luma_coded_[0].runs, snapshot_.runs, sizeof snapshot_.runs);
    for (int k = 0; k < 17; ++k) {
        luma_coded_[k].count = snapshot_.count_zeros[k][0];
        luma_coded_[k].total_zeros = snapshot_.count_zeros[k][1];
    }
    std::memcpy(map(), snapshot_.nonzero, sizeof snapshot_.nonzero);
}

// ---- the transform-free screen-content residual

krvCScEncTransQuant::krvCScEncTransQuant(uintptr_t context, uint32_t* error, krvCoeffBlock* luma,
                                         krvCoeffBlock* chroma, krvEncCodedBlock* luma_coded,
                                         krvEncCodedBlock* chroma_coded, uint8_t** nonzero_map, uint32_t cpu_flags)
    : krvCEncTransQuant(context, error, luma, chroma, luma_coded, chroma_coded, nonzero_map, cpu_flags),
      ScResidual4x4(krvChooseScResidual4x4(cpu_flags)) {}

// Lays out the four blocks as sub_dct4x4_quad does, so the quad quantiser and the code after it
// need not know that no transform took place.
void krvCScEncTransQuant::ScResidualQuad(int16_t* c, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                                         int32_t pred_stride) {
    for (int k = 0; k < 4; ++k) {
        const int x = 4 * (k & 1), y = 4 * (k >> 1);
        ScResidual4x4(c + 16 * k, src + y * src_stride + x, src_stride, pred + y * pred_stride + x, pred_stride);
    }
}

// Uses the screen tables, which have one bias set for all blocks and ignore the matrices. After
// quantising, dropping and coding are those of the 4x4 inter path, with the same limits per
// quadrant and for the macroblock.
int krvCScEncTransQuant::ScEncodeLuma(uint8_t* cbp, const uint8_t* src, int32_t src_stride,
                                      const uint8_t* const* pred, const int32_t* pred_stride, int qp) {
    int total = 0;
    for (int q = 0; q < 4; ++q) {
        int16_t* c = luma_[4 * q].coefficients;
        ScResidualQuad(c, src + (q & 1) * 8 + (q >> 1) * 8 * src_stride, src_stride, pred[q], pred_stride[q]);
        int32_t flags[4];
        const int any = kernels_.Quant4x4Quad(c, flags, krv_quant_tables::kScMf[qp].data(),
                                              krv_quant_tables::kScBias[qp].data());
        total += CodeQuadrant4x4(cbp, q, any, flags);
    }
    DecimateLuma(cbp, total);
    return 0;
}

// Without a transform there is no DC to gather, so each block is coded with all 16 levels and the
// plane's fifth block is left untouched.
int krvCScEncTransQuant::ScEncodeChroma(uint8_t* cbp, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                                        int32_t pred_stride, int qp, int plane) {
    krvCoeffBlock* blocks = chroma_ + 5 * plane;
    krvEncCodedBlock* coded = chroma_coded_ + 5 * plane;
    uint8_t* plane_map = map() + 16 + 4 * plane;
    int16_t* c = blocks[0].coefficients;
    ScResidualQuad(c, src, src_stride, pred, pred_stride);
    int32_t flags[4];
    if (kernels_.Quant4x4Quad(c, flags, krv_quant_tables::kScMf[qp].data(), krv_quant_tables::kScBias[qp].data())) {
        const bool decimating = decimate_ && kernels_.IsLevelOne8x8(c);
        uint8_t score = 0;
        for (int k = 0; k < 4; ++k) {
            if (decimating)
                CodeBlock4x4Scored(&blocks[k], &coded[k], flags[k], &plane_map[k], &score);
            else
                CodeBlock4x4(&blocks[k], &coded[k], flags[k], &plane_map[k]);
        }
        // As in the transformed chroma path, 4 is enough to keep the levels. The bit set is the
        // same for both planes, so it says only that some chroma block is coded.
        if (!decimating || score >= 4) {
            *cbp = static_cast<uint8_t>(*cbp | 0x20);
            return 0;
        }
    }
    for (int k = 0; k < 4; ++k)
        Clear(&blocks[k], &coded[k], &plane_map[k]);
    return 0;
}

krvCEncTransQuant* krvCreateEncTransQuant(int kind, uintptr_t context, uint32_t cpu_flags, krvCoeffBlock* luma,
                                          krvCoeffBlock* chroma, krvEncCodedBlock* luma_coded,
                                          krvEncCodedBlock* chroma_coded, uint8_t** nonzero_map) {
    // The constructor reports into this local value, which is not passed on. The caller learns of
    // failed memory only from a null result. Kinds other than 1 give the transforming class, and
    // the blocks and map remain the caller's.
    uint32_t error = 0;
    // The caller owns the object made.
    if (kind == 1)
        return new (std::nothrow)
            krvCScEncTransQuant(context, &error, luma, chroma, luma_coded, chroma_coded, nonzero_map, cpu_flags);
    return new (std::nothrow)
        krvCEncTransQuant(context, &error, luma, chroma, luma_coded, chroma_coded, nonzero_map, cpu_flags);
}

}  // namespace ns_avc
