// SIMD members of the bilinear kernels: the same integer weights, rounding terms and shifts
// as the plain members, so the same bytes. General kernels take 8 samples (luma, chroma) or
// one pixel (32-bit, NV12) per step wherever the 2 × 2 footprints of the step lie inside
// the bounds, and the plain arithmetic where a footprint needs clamping.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "codec/util/krv_target.h"
#include "codec/vpp/krv_bilinear_kernels.h"

namespace ns_vpp {

namespace {

// The footprints of samples first .. last of a row start at columns (x_frac + i × step) >>
// bits; the step is vector-safe when all of them and their right neighbours are inside.
bool Inside(int64_t x_frac, int32_t x_step, int32_t first, int32_t last, int bits,
            const krv_bilinear_bounds& b) {
    return ((x_frac + int64_t(first) * x_step) >> bits) >= b.x_min &&
           ((x_frac + int64_t(last) * x_step) >> bits) + 1 <= b.x_max;
}

// One row of sources: the clamped upper and lower rows and the vertical fraction.
struct row_pair {
    const uint8_t* upper;
    const uint8_t* lower;
    int32_t fy;
};
row_pair Rows(const uint8_t* src, int32_t stride, int64_t y, const krv_bilinear_bounds& b) {
    const int64_t r = y >> 15;
    const int64_t r0 = std::clamp<int64_t>(r, b.y_min, b.y_max);
    const int64_t r1 = std::clamp<int64_t>(r + 1, b.y_min, b.y_max);
    return {src + r0 * stride, src + r1 * stride, int32_t(y & 0x7fff)};
}

// One output sample through the plain member: a 1 × 1 call at its own position.
template <int XBits>
void PlainSample(krv_bilinear_general_fn plain, const uint8_t* src, int32_t ss, uint8_t* dst, int64_t x,
                 int64_t y, const krv_bilinear_bounds& b) {
    const int32_t col = int32_t(x >> XBits), row = int32_t(y >> 15);
    plain(src + col + int64_t(row) * ss, ss, dst, 0, 1, 1, int32_t(x & ((1 << XBits) - 1)),
          int32_t(y & 0x7fff), 0, 0, {b.x_min - col, b.x_max - col, b.y_min - row, b.y_max - row});
}

// The fractions and the (left, right) sample pairs of output samples i .. i + 7 of a row, as
// 16-bit lanes: the left sample in the low byte, the right one in the high byte.
struct eight_pairs {
    __m128i fx;
    __m128i upper;
    __m128i lower;
};
template <int XBits>
eight_pairs Gather8(const row_pair& r, int64_t x_frac, int32_t x_step, int32_t i) {
    alignas(16) uint16_t fx[8], upper[8], lower[8];
    for (int k = 0; k < 8; ++k) {
        const int64_t x = x_frac + int64_t(i + k) * x_step;
        const int64_t c = x >> XBits;
        fx[k] = uint16_t(x & ((1 << XBits) - 1));
        std::memcpy(&upper[k], r.upper + c, 2);
        std::memcpy(&lower[k], r.lower + c, 2);
    }
    return {_mm_load_si128(reinterpret_cast<const __m128i*>(fx)),
            _mm_load_si128(reinterpret_cast<const __m128i*>(upper)),
            _mm_load_si128(reinterpret_cast<const __m128i*>(lower))};
}

}  // namespace

// The products of the 16-bit weights are their high halves (mulhi of unsigned lanes), the
// four terms add up in 32-bit lanes by multiply-adds of (left, right) sample pairs.
void krv_bilinear_scale_luma_sse2(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t width,
                                  int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step,
                                  int32_t y_step, const krv_bilinear_bounds& b) {
    const __m128i round = _mm_set1_epi32(0x4000);
    for (int32_t j = 0; j < rows; ++j) {
        const int64_t y = y_frac + int64_t(j) * y_step;
        const row_pair r = Rows(src, ss, y, b);
        const __m128i wy0 = _mm_set1_epi16(int16_t(0x7fff - r.fy));
        const __m128i wy1 = _mm_set1_epi16(int16_t(r.fy));
        uint8_t* out = dst + int64_t(j) * ds;
        int32_t i = 0;
        for (; i + 8 <= width; i += 8) {
            if (!Inside(x_frac, x_step, i, i + 7, 16, b)) {
                for (int k = 0; k < 8; ++k)
                    PlainSample<16>(&krv_bilinear_scale_luma, src, ss, out + i + k,
                                    x_frac + int64_t(i + k) * x_step, y, b);
                continue;
            }
            const eight_pairs g = Gather8<16>(r, x_frac, x_step, i);
            const __m128i wx1 = g.fx;
            const __m128i wx0 = _mm_xor_si128(wx1, _mm_set1_epi16(-1));  // 0xffff - fx
            const __m128i w00 = _mm_mulhi_epu16(wy0, wx0), w01 = _mm_mulhi_epu16(wy0, wx1);
            const __m128i w10 = _mm_mulhi_epu16(wy1, wx0), w11 = _mm_mulhi_epu16(wy1, wx1);
            const __m128i up = g.upper, down = g.lower;
            const __m128i z = _mm_setzero_si128();
            const __m128i lo = _mm_add_epi32(
                _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(up, z), _mm_unpacklo_epi16(w00, w01)),
                              _mm_madd_epi16(_mm_unpacklo_epi8(down, z), _mm_unpacklo_epi16(w10, w11))),
                round);
            const __m128i hi = _mm_add_epi32(
                _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi8(up, z), _mm_unpackhi_epi16(w00, w01)),
                              _mm_madd_epi16(_mm_unpackhi_epi8(down, z), _mm_unpackhi_epi16(w10, w11))),
                round);
            const __m128i words = _mm_packs_epi32(_mm_srli_epi32(lo, 15), _mm_srli_epi32(hi, 15));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
        }
        for (; i < width; ++i)
            PlainSample<16>(&krv_bilinear_scale_luma, src, ss, out + i, x_frac + int64_t(i) * x_step, y, b);
    }
}

namespace {

// (h0 × wy0 + h1 × wy1 + 2^29) >> 30 in 64-bit lanes, for four non-negative 32-bit h.
__m128i ChromaBlend(__m128i h0, __m128i h1, __m128i wy0, __m128i wy1) {
    const __m128i round = _mm_set1_epi64x(int64_t(1) << 29);
    const __m128i even = _mm_srli_epi64(
        _mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(h0, wy0), _mm_mul_epu32(h1, wy1)), round), 30);
    const __m128i odd =
        _mm_srli_epi64(_mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(h0, 32), wy0),
                                                   _mm_mul_epu32(_mm_srli_epi64(h1, 32), wy1)),
                                     round),
                       30);
    return _mm_or_si128(even, _mm_slli_epi64(odd, 32));
}

}  // namespace

// The full-precision blend splits exactly into an across step of 32-bit multiply-adds and a
// down step of 64-bit products.
void krv_bilinear_scale_chroma_sse2(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t width,
                                    int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step,
                                    int32_t y_step, const krv_bilinear_bounds& b) {
    for (int32_t j = 0; j < rows; ++j) {
        const int64_t y = y_frac + int64_t(j) * y_step;
        const row_pair r = Rows(src, ss, y, b);
        const __m128i wy0 = _mm_set1_epi32(0x7fff - r.fy);
        const __m128i wy1 = _mm_set1_epi32(r.fy);
        uint8_t* out = dst + int64_t(j) * ds;
        int32_t i = 0;
        for (; i + 8 <= width; i += 8) {
            if (!Inside(x_frac, x_step, i, i + 7, 15, b)) {
                for (int k = 0; k < 8; ++k)
                    PlainSample<15>(&krv_bilinear_scale_chroma, src, ss, out + i + k,
                                    x_frac + int64_t(i + k) * x_step, y, b);
                continue;
            }
            const eight_pairs g = Gather8<15>(r, x_frac, x_step, i);
            const __m128i wx1 = g.fx;
            const __m128i wx0 = _mm_sub_epi16(_mm_set1_epi16(0x7fff), wx1);
            const __m128i wlo = _mm_unpacklo_epi16(wx0, wx1), whi = _mm_unpackhi_epi16(wx0, wx1);
            const __m128i up = g.upper, down = g.lower;
            const __m128i z = _mm_setzero_si128();
            const __m128i lo = ChromaBlend(_mm_madd_epi16(_mm_unpacklo_epi8(up, z), wlo),
                                           _mm_madd_epi16(_mm_unpacklo_epi8(down, z), wlo), wy0, wy1);
            const __m128i hi = ChromaBlend(_mm_madd_epi16(_mm_unpackhi_epi8(up, z), whi),
                                           _mm_madd_epi16(_mm_unpackhi_epi8(down, z), whi), wy0, wy1);
            const __m128i words = _mm_packs_epi32(lo, hi);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
        }
        for (; i < width; ++i)
            PlainSample<15>(&krv_bilinear_scale_chroma, src, ss, out + i, x_frac + int64_t(i) * x_step, y, b);
    }
}

namespace {

// Bytes k of two neighbouring samples of `bytes` bytes each, as (left, right) 16-bit pairs
// for every k: 4 pairs from 8 bytes of a 32-bit pixel pair, 2 from 4 bytes of U,V pairs.
template <int bytes>
__m128i PixelPairs(const uint8_t* p) {
    __m128i x;
    if constexpr (bytes == 4) {
        x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    } else {
        int32_t v;
        std::memcpy(&v, p, 4);
        x = _mm_cvtsi32_si128(v);
    }
    return _mm_unpacklo_epi8(_mm_unpacklo_epi8(x, _mm_srli_si128(x, bytes)), _mm_setzero_si128());
}

// Across, then down, for up to four bytes of one pixel: (top × wy0 + bottom × wy1 +
// 0x200000) >> 22 with top and bottom the across blends >> 8.
__m128i SeparablePixel(__m128i up_pairs, __m128i down_pairs, __m128i wx, __m128i wy) {
    const __m128i top = _mm_srai_epi32(_mm_madd_epi16(up_pairs, wx), 8);
    const __m128i bottom = _mm_srai_epi32(_mm_madd_epi16(down_pairs, wx), 8);
    const __m128i tb = _mm_packs_epi32(top, bottom);  // t0 t1 t2 t3 b0 b1 b2 b3
    const __m128i pairs = _mm_unpacklo_epi16(tb, _mm_srli_si128(tb, 8));
    const __m128i v = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, wy), _mm_set1_epi32(0x200000)), 22);
    const __m128i words = _mm_packs_epi32(v, v);
    return _mm_packus_epi16(words, words);
}

// 32-bit pixels (bytes 4) or U,V pairs (bytes 2) one pixel per step; `luma` set for NV12.
template <int bytes>
void SeparableRows(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t width, int32_t rows,
                   int32_t x_frac, int32_t y_frac, int32_t x_step, int32_t y_step,
                   const krv_bilinear_bounds& b, const uint8_t* luma) {
    for (int32_t j = 0; j < rows; ++j) {
        const int64_t y = y_frac + int64_t(j) * y_step;
        const row_pair r = Rows(src, ss, y, b);
        const __m128i wy = _mm_set1_epi32(int32_t(uint32_t(0x7fff - r.fy) | uint32_t(r.fy) << 16));
        uint8_t* out = dst + int64_t(j) * ds;
        for (int32_t i = 0; i < width; ++i) {
            const int64_t x = x_frac + int64_t(i) * x_step;
            const int32_t fx = int32_t(x & 0x7fff);
            const int64_t c = x >> 15;
            const __m128i wx = _mm_set1_epi32(int32_t(uint32_t(0x7fff - fx) | uint32_t(fx) << 16));
            __m128i px;
            if (c >= b.x_min && c + 1 <= b.x_max) {
                px = SeparablePixel(PixelPairs<bytes>(r.upper + c * bytes),
                                    PixelPairs<bytes>(r.lower + c * bytes), wx, wy);
            } else {  // at the edge the neighbour is the clamped sample
                alignas(16) uint8_t edge[2][8];
                const int64_t c0 = std::clamp<int64_t>(c, b.x_min, b.x_max);
                const int64_t c1 = std::clamp<int64_t>(c + 1, b.x_min, b.x_max);
                for (int k = 0; k < bytes; ++k) {
                    edge[0][k] = r.upper[c0 * bytes + k], edge[0][bytes + k] = r.upper[c1 * bytes + k];
                    edge[1][k] = r.lower[c0 * bytes + k], edge[1][bytes + k] = r.lower[c1 * bytes + k];
                }
                px = SeparablePixel(PixelPairs<bytes>(edge[0]), PixelPairs<bytes>(edge[1]), wx, wy);
            }
            if constexpr (bytes == 4) {
                const int32_t v = _mm_cvtsi128_si32(px);
                std::memcpy(out + 4 * i, &v, 4);
            } else {
                const int32_t v = _mm_cvtsi128_si32(px);
                out[4 * i] = 0;
                out[4 * i + 1] = *luma++;
                out[4 * i + 2] = uint8_t(v);
                out[4 * i + 3] = uint8_t(v >> 8);
            }
        }
    }
}

}  // namespace

void krv_bilinear_scale_rgb32_sse2(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t width,
                                   int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step,
                                   int32_t y_step, const krv_bilinear_bounds& b) {
    SeparableRows<4>(src, ss, dst, ds, width, rows, x_frac, y_frac, x_step, y_step, b, nullptr);
}

void krv_bilinear_pack_nv12_sse2(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t width,
                                 int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step, int32_t y_step,
                                 const krv_bilinear_bounds& b, const uint8_t* luma) {
    SeparableRows<2>(src, ss, dst, ds, width, rows, x_frac, y_frac, x_step, y_step, b, luma);
}

// ---- general kernels, 16 samples per 256-bit step

namespace {

KRV_TARGET_BEGIN("avx2")
namespace avx2 {

// The row-invariant half of 16 output samples: where each 8-sample half loads the 16 source
// bytes that hold its footprints, the byte shuffles that spread each sample's (left, right)
// pair out of them as 16-bit lanes, and the across weights of those pairs. Lane h of a vector
// serves half h; the "lo" vectors samples 0-3 of the half, the "hi" vectors samples 4-7.
struct column_group {
    __m256i pick_lo, pick_hi;
    __m256i wx_lo, wx_hi;  // (unit - 1 - fx, fx) per sample
    int32_t start[2];
    bool vector;  // false: a footprint needs clamping or the half spans more than 16 bytes
};

template <int XBits>
column_group Group(int64_t x_frac, int32_t x_step, int32_t i, const krv_bilinear_bounds& b) {
    column_group g{};
    alignas(32) uint8_t pick[2][32];
    alignas(32) uint16_t wx[2][16];
    for (int h = 0; h < 2; ++h) {
        const int64_t first = (x_frac + int64_t(i + 8 * h) * x_step) >> XBits;
        const int64_t last = (x_frac + int64_t(i + 8 * h + 7) * x_step) >> XBits;
        // The 16 bytes start at the first footprint, or end at the last where the row does.
        const int64_t start = first + 15 <= b.x_max ? first : last + 1 - 15;
        if (x_step < 0 || first < b.x_min || last + 1 > b.x_max || last + 1 - start > 15 || start < b.x_min)
            return g;
        g.start[h] = int32_t(start);
        for (int k = 0; k < 8; ++k) {
            const int64_t x = x_frac + int64_t(i + 8 * h + k) * x_step;
            const uint8_t rel = uint8_t((x >> XBits) - start);
            const uint16_t fx = uint16_t(x & ((1 << XBits) - 1));
            uint8_t* p = pick[k / 4] + 16 * h + 4 * (k % 4);
            p[0] = rel, p[1] = 0x80, p[2] = uint8_t(rel + 1), p[3] = 0x80;  // 0x80: a zero byte
            uint16_t* w = wx[k / 4] + 8 * h + 2 * (k % 4);
            w[0] = uint16_t(((1 << XBits) - 1) - fx), w[1] = fx;
        }
    }
    g.pick_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(pick[0]));
    g.pick_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(pick[1]));
    g.wx_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(wx[0]));
    g.wx_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(wx[1]));
    g.vector = true;
    return g;
}

// The (left, right) pairs of a group's samples in one source row, for samples 0-3 and 4-7
// of each half.
struct pairs16 {
    __m256i lo, hi;
};
inline pairs16 Pairs(const uint8_t* row, const column_group& g) {
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + g.start[0]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + g.start[1])), 1);
    return {_mm256_shuffle_epi8(bytes, g.pick_lo), _mm256_shuffle_epi8(bytes, g.pick_hi)};
}

// Sixteen 32-bit results (samples 0-3 | 8-11 and 4-7 | 12-15) as 16 bytes in order.
inline void Store16Samples(uint8_t* out, __m256i lo, __m256i hi) {
    const __m256i words = _mm256_packs_epi32(lo, hi);  // lane h: samples 8h .. 8h + 7
    const __m256i bytes = _mm256_packus_epi16(words, words);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08)));
}

// Class 0: the weights are the high halves of the fraction products, as in the plain member;
// the (w00, w01) and (w10, w11) pairs meet the sample pairs in one multiply-add each.
struct luma_blend {
    __m256i wy0, wy1;
    explicit luma_blend(int32_t fy)
        : wy0(_mm256_set1_epi16(int16_t(0x7fff - fy))), wy1(_mm256_set1_epi16(int16_t(fy))) {}
    __m256i operator()(__m256i up, __m256i down, __m256i wx) const {
        const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(up, _mm256_mulhi_epu16(wy0, wx)),
                                             _mm256_madd_epi16(down, _mm256_mulhi_epu16(wy1, wx)));
        return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(0x4000)), 15);
    }
};

// Class 1: with h0, h1 the across blends of the rows (below 2^23) split as a × 2^15 + b,
// (h0 wy0 + h1 wy1 + 2^29) >> 30 = (A + ((B + 2^29) >> 15)) >> 15 for A = a0 wy0 + a1 wy1
// and B = b0 wy0 + b1 wy1: the plain member's 64-bit products in 32-bit lanes.
struct chroma_blend {
    __m256i wy;  // (0x7fff - fy, fy) in every 32-bit lane
    explicit chroma_blend(int32_t fy)
        : wy(_mm256_set1_epi32(int32_t(uint32_t(0x7fff - fy) | uint32_t(fy) << 16))) {}
    __m256i operator()(__m256i up, __m256i down, __m256i wx) const {
        const __m256i h0 = _mm256_madd_epi16(up, wx), h1 = _mm256_madd_epi16(down, wx);
        const __m256i low = _mm256_set1_epi32(0x7fff);
        const __m256i a =
            _mm256_or_si256(_mm256_srli_epi32(h0, 15), _mm256_slli_epi32(_mm256_srli_epi32(h1, 15), 16));
        const __m256i b =
            _mm256_or_si256(_mm256_and_si256(h0, low), _mm256_slli_epi32(_mm256_and_si256(h1, low), 16));
        const __m256i big = _mm256_madd_epi16(a, wy);
        const __m256i small =
            _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(b, wy), _mm256_set1_epi32(1 << 29)), 15);
        return _mm256_srli_epi32(_mm256_add_epi32(big, small), 15);
    }
};

// Strips of up to 1024 samples: the strip's groups once, then every row through them; the
// samples of groups that need clamping and the last width mod 16 through the plain member.
template <int XBits, class Blend>
void GeneralRows(krv_bilinear_general_fn plain, const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds,
                 int32_t width, int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step, int32_t y_step,
                 const krv_bilinear_bounds& b) {
    constexpr int32_t kGroups = 64;
    column_group groups[kGroups];
    for (int32_t strip = 0; strip < width; strip += 16 * kGroups) {
        const int32_t count = std::min(16 * kGroups, width - strip);
        const int32_t full = count / 16;
        for (int32_t g = 0; g < full; ++g)
            groups[g] = Group<XBits>(x_frac, x_step, strip + 16 * g, b);
        for (int32_t j = 0; j < rows; ++j) {
            const int64_t y = y_frac + int64_t(j) * y_step;
            const row_pair r = Rows(src, ss, y, b);
            const Blend blend(r.fy);
            uint8_t* out = dst + int64_t(j) * ds;
            for (int32_t g = 0; g < full; ++g) {
                const int32_t i = strip + 16 * g;
                if (!groups[g].vector) {
                    for (int k = 0; k < 16; ++k)
                        PlainSample<XBits>(plain, src, ss, out + i + k, x_frac + int64_t(i + k) * x_step, y,
                                           b);
                    continue;
                }
                const pairs16 up = Pairs(r.upper, groups[g]), down = Pairs(r.lower, groups[g]);
                Store16Samples(out + i, blend(up.lo, down.lo, groups[g].wx_lo),
                               blend(up.hi, down.hi, groups[g].wx_hi));
            }
            for (int32_t i = strip + 16 * full; i < strip + count; ++i)
                PlainSample<XBits>(plain, src, ss, out + i, x_frac + int64_t(i) * x_step, y, b);
        }
    }
}

}  // namespace avx2
KRV_TARGET_END

}  // namespace

void krv_bilinear_scale_luma_avx2(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t width,
                                  int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step,
                                  int32_t y_step, const krv_bilinear_bounds& b) {
    avx2::GeneralRows<16, avx2::luma_blend>(&krv_bilinear_scale_luma, src, ss, dst, ds, width, rows, x_frac,
                                            y_frac, x_step, y_step, b);
}

void krv_bilinear_scale_chroma_avx2(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t width,
                                    int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step,
                                    int32_t y_step, const krv_bilinear_bounds& b) {
    avx2::GeneralRows<15, avx2::chroma_blend>(&krv_bilinear_scale_chroma, src, ss, dst, ds, width, rows,
                                              x_frac, y_frac, x_step, y_step, b);
}

// ---- fixed ratios

namespace {

namespace sse2 {
#define KRV_FIXED_NAME(name) name
#include "codec/vpp/krv_bilinear_fixed.inc"
#undef KRV_FIXED_NAME
}  // namespace sse2

KRV_TARGET_BEGIN("avx2")
namespace avx2 {
#define KRV_FIXED_NAME(name) name
#include "codec/vpp/krv_bilinear_fixed.inc"
#undef KRV_FIXED_NAME

// 2:1 with 32 outputs per 256-bit step; the rest through the 128-bit steps.
void down2_wide(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t bx, int32_t by) {
    const __m256i low = _mm256_set1_epi16(0x00ff);
    const __m256i two = _mm256_set1_epi16(2);
    for (int32_t y = 0; y < by; ++y) {
        const uint8_t* s0 = src + int64_t(y) * 2 * ss;
        const uint8_t* s1 = s0 + ss;
        uint8_t* d = dst + int64_t(y) * ds;
        int32_t x = 0;
        for (; x + 32 <= bx; x += 32) {
            __m256i half[2];
            for (int h = 0; h < 2; ++h) {
                const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + 2 * x + 32 * h));
                const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 2 * x + 32 * h));
                const __m256i sa = _mm256_add_epi16(_mm256_and_si256(a, low), _mm256_srli_epi16(a, 8));
                const __m256i sc = _mm256_add_epi16(_mm256_and_si256(c, low), _mm256_srli_epi16(c, 8));
                half[h] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(sa, sc), two), 2);
            }
            // The pack works within 128-bit halves: put the quarters back in order.
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(half[0], half[1]), 0xd8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), packed);
        }
        down2(s0 + 2 * x, ss, d + x, ds, bx - x, 1);
    }
}

// 4:1 with 32 outputs per 256-bit step; the rest through the 128-bit steps. The packs work
// within 128-bit halves and leave groups of four outputs in the order 0, 2, 4, 6 | 1, 3, 5,
// 7: one dword permutation puts them back.
void down4_wide(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t bx, int32_t by) {
    const __m256i ones8 = _mm256_set1_epi8(1);  // the unsigned samples times signed ones
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i eight = _mm256_set1_epi16(8);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int32_t y = 0; y < by; ++y) {
        const uint8_t* s = src + int64_t(y) * 4 * ss;
        uint8_t* d = dst + int64_t(y) * ds;
        int32_t x = 0;
        for (; x + 32 <= bx; x += 32) {
            __m256i quads[4];
            for (int c = 0; c < 4; ++c) {
                __m256i pairs = _mm256_setzero_si256();
                for (int r = 0; r < 4; ++r) {
                    const __m256i v = _mm256_loadu_si256(
                        reinterpret_cast<const __m256i*>(s + int64_t(r) * ss + 4 * x + 32 * c));
                    pairs = _mm256_add_epi16(pairs, _mm256_maddubs_epi16(v, ones8));
                }
                quads[c] = _mm256_madd_epi16(pairs, ones);
            }
            const __m256i lo =
                _mm256_srli_epi16(_mm256_add_epi16(_mm256_packs_epi32(quads[0], quads[1]), eight), 4);
            const __m256i hi =
                _mm256_srli_epi16(_mm256_add_epi16(_mm256_packs_epi32(quads[2], quads[3]), eight), 4);
            const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), packed);
        }
        down4(s + 4 * x, ss, d + x, ds, bx - x, 1);
    }
}
}  // namespace avx2
KRV_TARGET_END

}  // namespace

#define KRV_FIXED_MEMBER(name, level, impl)                                                   \
    void name(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t bx, int32_t by) { \
        level::impl(s, ss, d, ds, bx, by);                                                    \
    }
KRV_FIXED_MEMBER(krv_bilinear_down2_sse2, sse2, down2)
KRV_FIXED_MEMBER(krv_bilinear_down3_sse2, sse2, down3)
KRV_FIXED_MEMBER(krv_bilinear_down4_sse2, sse2, down4)
KRV_FIXED_MEMBER(krv_bilinear_down5_sse2, sse2, down5)
KRV_FIXED_MEMBER(krv_bilinear_down8_sse2, sse2, down8)
KRV_FIXED_MEMBER(krv_bilinear_down4to3_sse2, sse2, down4to3)
KRV_FIXED_MEMBER(krv_bilinear_down3to2_sse2, sse2, down3to2)
KRV_FIXED_MEMBER(krv_bilinear_down2_avx2, avx2, down2_wide)
KRV_FIXED_MEMBER(krv_bilinear_down3_avx2, avx2, down3)
KRV_FIXED_MEMBER(krv_bilinear_down4_avx2, avx2, down4_wide)
KRV_FIXED_MEMBER(krv_bilinear_down5_avx2, avx2, down5)
KRV_FIXED_MEMBER(krv_bilinear_down8_avx2, avx2, down8)
KRV_FIXED_MEMBER(krv_bilinear_down4to3_avx2, avx2, down4to3)
KRV_FIXED_MEMBER(krv_bilinear_down3to2_avx2, avx2, down3to2)
#undef KRV_FIXED_MEMBER

}  // namespace ns_vpp
