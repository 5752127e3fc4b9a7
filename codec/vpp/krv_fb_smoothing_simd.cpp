// SSE4.1 members of the default mode's smoothing kernels: eight positions a step in 16-bit
// lanes, the recursion's products in 32 bits; the transposes go in 8 × 8 blocks. Leftover
// positions and lines take the plain member's per-pixel step.
//
// The owner's ranges bound the lanes: Q7 values up to 32640, a up to 2048 and b up to 160 in
// the recursion, blend bases up to 4096 with slopes 0 to 128 and a sharpening weight up to 128.
#include <immintrin.h>

#include <algorithm>

#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"
#include "codec/vpp/krv_fb_kernels.h"
#include "codec/vpp/krv_fb_scalar.h"

// Smooths an image while keeping its edges, through planes of 16-bit Q7 values. One kernel
// transposes the pixels into two equal Q7 planes, the sweeps filter a plane line after line under
// an 8-bit guide, the averages merge two planes, either transposing them or reducing them to 8
// bits, and the last kernel blends the smoothed picture with its input and sharpens it. Each sweep
// line depends on the finished line before it, so the vectors run along a line, where positions
// are independent. The vector steps must give the same results as the scalar ones that finish a
// line.
KRV_TARGET_BEGIN("sse4.1")

namespace ns_vpp {

namespace {

inline __m128i Load8Words(const uint8_t* p) {
    return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline __m128i LoadWords(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void StoreWords(uint16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Writes the low eight bytes and nothing beyond them, so a step never touches the pixels after its
// block.
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// Eight steps of the recursion: `v` pulled towards `before` (both Q7) by the guide's change.
inline __m128i SweepStep(const uint8_t* g, const uint8_t* g_before, __m128i v, __m128i before, __m128i a, __m128i b) {
    const __m128i d = _mm_sub_epi16(Load8Words(g), Load8Words(g_before));
    // Unsigned on purpose: b · |d| reaches 160 · 255 = 40800, which is negative as a signed word.
    // The saturating subtraction supplies the max with 0: for a = 2048 and b = 160, |d| = 12
    // leaves 128 and |d| = 13 gives 0.
    const __m128i c = _mm_subs_epu16(a, _mm_mullo_epi16(b, _mm_abs_epi16(d)));
    // Clamping d to 0 … 8 folds the three cases of krv_fb_sweep_step into one formula: a falling
    // guide gives the factor 16, a rise of 8 or more gives 0.
    const __m128i up = _mm_min_epi16(_mm_max_epi16(d, _mm_setzero_si128()), _mm_set1_epi16(8));
    // At most 2048 · 16 = 32768, which fits the lane as an unsigned value but not as a signed one.
    // That is why the factor is widened with zeros below.
    const __m128i cm = _mm_mullo_epi16(c, _mm_sub_epi16(_mm_set1_epi16(16), _mm_slli_epi16(up, 1)));
    const __m128i round = _mm_set1_epi32(16384);
    const auto half = [&](__m128i vv, __m128i bb, __m128i ff) {
        const __m128i v32 = _mm_cvtepu16_epi32(vv);
        // The difference may be negative, so it is formed in 32 bits. The product stays within
        // 32768 · 32640, about 1.07 · 10^9, and leaves room for the rounding term.
        const __m128i prod = _mm_mullo_epi32(_mm_cvtepu16_epi32(ff), _mm_sub_epi32(v32, _mm_cvtepu16_epi32(bb)));
        // With cm = 16384, v = 12800 and before = 6400 the correction is 3200 and the result 9600,
        // halfway. With cm = 32768 the result is exactly `before`.
        return _mm_sub_epi32(v32, _mm_srai_epi32(_mm_add_epi32(prod, round), 15));
    };
    const __m128i lo = half(v, before, cm);
    const __m128i hi = half(_mm_srli_si128(v, 8), _mm_srli_si128(before, 8), _mm_srli_si128(cm, 8));
    // The result lies between v and before, so the unsigned saturation does not alter it.
    return _mm_packus_epi32(lo, hi);
}

// Transposes the 8 × 8 block of 16-bit rows r[0..7] in place (r[k] becomes column k).
inline void Transpose8x8Words(__m128i* r) {
    // The rows are copied first so that the helper gets separate input and output arrays.
    const __m128i rows[8] = {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]};
    ns_util::sse2_io::transpose8x8_words(rows, r);
}

}  // namespace

// Pixel (x, y) goes to position y of line x in all three outputs, so they need w lines with room
// for h elements each. The stride ts counts elements and holds for the bytes and the words alike.
void krv_fb_transpose_q7_sse41(const uint8_t* src, int32_t ss, uint8_t* t8, uint16_t* q1, uint16_t* q2, int32_t ts, int32_t w,
                               int32_t h) {
    const int32_t w8 = w / 8 * 8, h8 = h / 8 * 8;
    for (int32_t y = 0; y < h8; y += 8)
        for (int32_t x = 0; x < w8; x += 8) {
            __m128i r[8];
            for (int32_t j = 0; j < 8; ++j) r[j] = Load8Words(src + int64_t(y + j) * ss + x);
            Transpose8x8Words(r);
            for (int32_t k = 0; k < 8; ++k) {
                const int64_t at = int64_t(x + k) * ts + y;
                Store8(t8 + at, _mm_packus_epi16(r[k], r[k]));
                // Q7 scaling: 255 becomes 32640, which still fits a signed word.
                const __m128i q = _mm_slli_epi16(r[k], 7);
                StoreWords(q1 + at, q);
                StoreWords(q2 + at, q);
            }
        }
    // The columns right of the blocks for every row, the rows below them for the rest.
    const auto one = [&](int32_t x, int32_t y) {
        const uint8_t v = src[int64_t(y) * ss + x];
        const int64_t at = int64_t(x) * ts + y;
        t8[at] = v;
        q1[at] = q2[at] = uint16_t(v << 7);
    };
    // The two loops together cover each remaining pixel once. For w = 21 and h = 10 this one takes
    // columns 16 to 20 of all ten rows, the next one columns 0 to 15 of rows 8 and 9.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = w8; x < w; ++x) one(x, y);
    for (int32_t y = h8; y < h; ++y)
        for (int32_t x = 0; x < w8; ++x) one(x, y);
}

void krv_fb_recursive_sweep_sse41(const uint8_t* guide, int32_t gs, uint16_t* values, int32_t vs, int32_t width,
                                  int32_t lines, int32_t a, int32_t b) {
    const __m128i va = _mm_set1_epi16(int16_t(a)), vb = _mm_set1_epi16(int16_t(b));
    for (int32_t n = 1; n < lines; ++n) {
        const uint8_t* g = guide + int64_t(n) * gs;
        uint16_t* v = values + int64_t(n) * vs;
        int32_t i = 0;
        for (; i + 8 <= width; i += 8)
            StoreWords(v + i, SweepStep(g + i, g + i - gs, LoadWords(v + i), LoadWords(v + i - vs), va, vb));
        for (; i < width; ++i) v[i] = krv_fb_sweep_step(g[i], g[i - gs], v[i], v[i - vs], a, b);
    }
}

// The same recursion with separate input and output: the value to filter comes from src, the one
// before it from the line just written to dst.
void krv_fb_recursive_sweep_to_sse41(const uint8_t* guide, int32_t gs, const uint16_t* src, int32_t ss,
                                     uint16_t* dst, int32_t ds, int32_t width, int32_t lines, int32_t a, int32_t b) {
    std::copy(src, src + width, dst);
    const __m128i va = _mm_set1_epi16(int16_t(a)), vb = _mm_set1_epi16(int16_t(b));
    for (int32_t n = 1; n < lines; ++n) {
        const uint8_t* g = guide + int64_t(n) * gs;
        const uint16_t* s = src + int64_t(n) * ss;
        uint16_t* d = dst + int64_t(n) * ds;
        int32_t i = 0;
        for (; i + 8 <= width; i += 8)
            StoreWords(d + i, SweepStep(g + i, g + i - gs, LoadWords(s + i), LoadWords(d + i - ds), va, vb));
        for (; i < width; ++i) d[i] = krv_fb_sweep_step(g[i], g[i - gs], s[i], d[i - ds], a, b);
    }
}

void krv_fb_average_transpose_sse41(const uint16_t* f, const uint16_t* b, int32_t ss, uint16_t* dst, int32_t ds,
                                    int32_t lines, int32_t width) {
    const int32_t l8 = lines / 8 * 8, w8 = width / 8 * 8;
    for (int32_t n = 0; n < l8; n += 8)
        for (int32_t i = 0; i < w8; i += 8) {
            __m128i r[8];
            for (int32_t j = 0; j < 8; ++j) {
                const int64_t at = int64_t(n + j) * ss + i;
                // Computes (f + b + 1) >> 1 without losing the carry, the same rounding as the
                // scalar step below.
                r[j] = _mm_avg_epu16(LoadWords(f + at), LoadWords(b + at));
            }
            Transpose8x8Words(r);
            for (int32_t k = 0; k < 8; ++k) StoreWords(dst + int64_t(i + k) * ds + n, r[k]);
        }
    const auto one = [&](int32_t n, int32_t i) {
        const int64_t at = int64_t(n) * ss + i;
        dst[int64_t(i) * ds + n] = uint16_t((f[at] + b[at] + 1) >> 1);
    };
    for (int32_t n = 0; n < lines; ++n)
        for (int32_t i = w8; i < width; ++i) one(n, i);
    for (int32_t n = l8; n < lines; ++n)
        for (int32_t i = 0; i < w8; ++i) one(n, i);
}

void krv_fb_average_to8_sse41(const uint16_t* f, const uint16_t* b, int32_t ss, uint8_t* dst, int32_t ds, int32_t w,
                              int32_t h) {
    const __m128i round = _mm_set1_epi16(128);
    for (int32_t y = 0; y < h; ++y) {
        const uint16_t* fr = f + int64_t(y) * ss;
        const uint16_t* br = b + int64_t(y) * ss;
        uint8_t* d = dst + int64_t(y) * ds;
        int32_t x = 0;
        for (; x + 8 <= w; x += 8) {
            // Saturating sums: a sum past 16 bits is past 255 after the shift as well.
            const __m128i sum = _mm_adds_epu16(_mm_adds_epu16(LoadWords(fr + x), LoadWords(br + x)), round);
            // The sum of two Q7 values is their mean in Q8, so a shift by 8 yields the pixel. For
            // 100 and 102, 12800 + 13056 + 128 = 25984, and the shift gives 101.
            const __m128i v = _mm_srli_epi16(sum, 8);
            Store8(d + x, _mm_packus_epi16(v, v));
        }
        for (; x < w; ++x) d[x] = uint8_t(std::min((fr[x] + br[x] + 128) >> 8, 255));
    }
}

// Writes interior pixels alone, because the sharpening needs all four neighbours. The first and
// last row and column of `out` are left for the caller to fill.
void krv_fb_blend_sharpen_sse41(const uint8_t* in, const uint8_t* smooth, uint8_t* out, int32_t is, int32_t ss,
                                int32_t os, const krv_fb_blend_table& table, int32_t w, int32_t h, int32_t k) {
    // The four bases and the four slopes as byte tables for a 2-bit class index.
    const __m128i bases = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(table.base));
    const __m128i slopes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(table.slope));
    const __m128i vk = _mm_set1_epi16(int16_t(k)), sixteen = _mm_set1_epi16(16), round = _mm_set1_epi32(2048);
    const auto loadb = [](const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
    for (int32_t y = 1; y + 1 < h; ++y) {
        const uint8_t* c = in + int64_t(y) * is;
        const uint8_t* s = smooth + int64_t(y) * ss;
        uint8_t* o = out + int64_t(y) * os;
        int32_t x = 1;
        // The right neighbours reach column x + 8, which must not pass w − 1; the same bound keeps
        // the last column unwritten.
        for (; x + 8 <= w - 1; x += 8) {
            const __m128i cv = Load8Words(c + x), sv = Load8Words(s + x);
            const __m128i d = _mm_sub_epi16(cv, sv);
            const __m128i off = _mm_abs_epi16(d);
            const __m128i cls = _mm_srli_epi16(_mm_min_epi16(off, _mm_set1_epi16(63)), 4);
            // Turns a class into the two byte indices of its 16-bit table entry: class 2 gives
            // 0x0404 + 0x0100 = 0x0504, that is bytes 4 and 5.
            const __m128i pick = _mm_add_epi16(_mm_mullo_epi16(cls, _mm_set1_epi16(0x0202)), _mm_set1_epi16(0x0100));
            const __m128i base = _mm_shuffle_epi8(bases, pick), slope = _mm_shuffle_epi8(slopes, pick);
            // The weight over 8: (8w · d + 16384) >> 15 is (w · d + 2048) >> 12.
            const __m128i weight = _mm_max_epi16(_mm_sub_epi16(base, _mm_mullo_epi16(off, slope)), _mm_setzero_si128());
            // The product needs up to 21 bits plus sign, so its low and high words are computed
            // apart and interleaved into 32-bit lanes. For weight 2048 and d = 10, (20480 + 2048)
            // >> 12 = 5.
            const __m128i lo = _mm_mullo_epi16(weight, d), hi = _mm_mulhi_epi16(weight, d);
            const __m128i adj = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), round), 12),
                                                _mm_srai_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), round), 12));
            // Averaging in two rounded stages, vertical and horizontal first, matches
            // krv_fb_blend_pixel bit for bit; a single sum of four would round differently.
            const __m128i vert = _mm_avg_epu8(loadb(c + x - is), loadb(c + x + is));
            const __m128i horiz = _mm_avg_epu8(loadb(c + x - 1), loadb(c + x + 1));
            const __m128i avg4 = _mm_cvtepu8_epi16(_mm_avg_epu8(vert, horiz));
            // At most 255 · 128 + 16 = 32656, just inside a signed word, so k must not exceed 128.
            // With c = 120, avg4 = 110 and k = 64 the pixel gains 656 >> 5 = 20.
            const __m128i sharp = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(cv, avg4), vk), sixteen), 5);
            const __m128i v = _mm_add_epi16(_mm_sub_epi16(cv, adj), sharp);
            // The unsigned saturation does the clamp to 0 … 255 that the scalar step spells out.
            Store8(o + x, _mm_packus_epi16(v, v));
        }
        for (; x + 1 < w; ++x)
            o[x] = krv_fb_blend_pixel(c[x], s[x], c[x - is], c[x + is], c[x - 1], c[x + 1], table, k);
    }
}

}  // namespace ns_vpp

KRV_TARGET_END
