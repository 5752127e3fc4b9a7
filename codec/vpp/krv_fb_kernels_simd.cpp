// SIMD members of the face beautification kernels (krv_fb_kernels.cpp holds the plain ones).
// The strength-mode kernels are written once over a lane type (krv_fb_strength_simd.inc) and
// give the SSE2 and the AVX2 member; the enlargement and the integral images are written per
// form. The SSE4.1 smoothing members are in krv_fb_smoothing_simd.cpp.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "codec/util/krv_target.h"
#include "codec/vpp/krv_fb_kernels.h"
#include "codec/vpp/krv_fb_scalar.h"
#include "codec/vpp/krv_vpp_lanes.h"

namespace ns_vpp {

namespace {

// Builds the face beautification kernels from SIMD lanes. The two lane structs give one register
// type each to the shared strength-mode source, which is included once per struct inside its own
// namespace; a macro then forwards the public members to those functions. The enlargement and
// integral kernels stand on their own: a vector loop runs while a whole step fits, and the index
// it reached, with the running sums where there are any, goes to the per-pixel code for the rest.
// Integral rows build on the row above, so rows must be processed top down.
struct fb_x128 : vpp_lanes::x128 {
    static reg unpack16_lo(reg lo, reg hi) { return _mm_unpacklo_epi16(lo, hi); }
    static reg unpack16_hi(reg lo, reg hi) { return _mm_unpackhi_epi16(lo, hi); }
    // Saturates signed 32-bit values to 16 bits. Applied to the results of unpack16_lo and
    // unpack16_hi, in that order, it restores the lane order the words had before.
    static reg pack32(reg a, reg b) { return _mm_packs_epi32(a, b); }
    template <int n>
    static reg sra32(reg a) {
        return _mm_srai_epi32(a, n);
    }
    static reg sub32(reg a, reg b) { return _mm_sub_epi32(a, b); }
    // SSE2 has no 16-bit absolute value, so the larger of a and −a is taken. −32768 has no
    // positive counterpart and stays −32768, as it does in the AVX2 form.
    static reg abs16(reg a) { return _mm_max_epi16(a, _mm_sub_epi16(_mm_setzero_si128(), a)); }
    static reg load32(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    // The low halves of four 64-bit values.
    static reg low32(const uint64_t* p) {
        const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2)));
        // Picks 32-bit elements 0 and 2 of each register, so the order of the four values is kept.
        // The float casts merely relabel the bits. Low halves are enough for differences of sums
        // taken modulo 2^32, the way krv_fb_window::sums takes them, as long as the true
        // difference fits.
        return _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    }
    static reg load_words32(const int16_t* p) {
        const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        // Doubling each word puts it in the upper half of a 32-bit lane, and the arithmetic shift
        // brings it down with its sign: −3 is 0xFFFD, becomes 0xFFFDFFFD and ends as −3.
        return _mm_srai_epi32(_mm_unpacklo_epi16(w, w), 16);
    }
    static freg to_float(reg a) { return _mm_cvtepi32_ps(a); }
    // Follows the current rounding mode, by default to nearest with ties to even: 2.5 gives 2 and
    // 3.5 gives 4. A cast to int would truncate instead.
    static reg round(freg a) { return _mm_cvtps_epi32(a); }
    static freg fsub(freg a, freg b) { return _mm_sub_ps(a, b); }
    static freg fdiv(freg a, freg b) { return _mm_div_ps(a, b); }
    // Writes exactly four words, saturated to the int16_t range; the upper half of the packed
    // register is a duplicate and is not stored.
    static void store_dwords_as_words(int16_t* p, reg v) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(v, v));
    }
};

namespace sse2 {
using V = fb_x128;
#include "codec/vpp/krv_fb_strength_simd.inc"
}  // namespace sse2

}  // namespace

// The members written once over a lane type, from the namespace that instantiates them.
#define KRV_FB_LANE_MEMBERS(ns, suffix)                                                                            \
    void krv_fb_apply_linear##suffix(uint8_t* out, int32_t w, int32_t h, int32_t os, const uint8_t* I, int32_t is,  \
                                     const uint8_t* A, const uint8_t* B, int32_t abs_) {                           \
        ns::ApplyLinear(out, w, h, os, I, is, A, B, abs_);                                                         \
    }                                                                                                              \
    void krv_fb_detail_map##suffix(uint8_t* out, int32_t os, int32_t w, int32_t h, const uint8_t* S, int32_t ss,    \
                                   const uint8_t* I, int32_t is, const uint8_t* mean, int32_t ms, int32_t slope,   \
                                   int32_t offset) {                                                               \
        ns::DetailMap(out, os, w, h, S, ss, I, is, mean, ms, slope, offset);                                       \
    }                                                                                                              \
    void krv_fb_brighten##suffix(uint8_t* out, int32_t w, int32_t h, int32_t os, const uint8_t* I, int32_t is,      \
                                 const uint8_t* D, int32_t ds, int32_t k64) {                                      \
        ns::Brighten(out, w, h, os, I, is, D, ds, k64);                                                            \
    }                                                                                                              \
    void krv_fb_box_stats##suffix(uint8_t* mean, int32_t ms, int16_t* var, int32_t vs, const uint32_t* sum,         \
                                  const uint64_t* sum_sq, int32_t stride, int32_t w, int32_t h, int32_t r) {       \
        ns::BoxStats(mean, ms, var, vs, sum, sum_sq, stride, w, h, r);                                             \
    }                                                                                                              \
    void krv_fb_guided_coefs##suffix(uint8_t* A, uint8_t* B, int32_t stride, const uint8_t* mean, int32_t ms,       \
                                     const int16_t* var, int32_t vs, int32_t w, int32_t h, const float* eps,       \
                                     const float* gain) {                                                          \
        ns::GuidedCoefs(A, B, stride, mean, ms, var, vs, w, h, eps, gain);                                         \
    }

KRV_FB_LANE_MEMBERS(sse2, _sse2)

// ---- enlargement

void krv_fb_up2_sse2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w, int32_t h) {
    namespace io = ns_util::sse2_io;
    // Doubles each source pixel horizontally by interleaving the register with itself. For w = 10
    // one step writes bytes 0 to 15 and the scalar loop fills 16 to 19 from s[8] and s[9].
    const auto edge_row = [w](uint8_t* d, const uint8_t* s) {
        int32_t c = 0;
        for (; c + 8 <= w; c += 8) {
            const __m128i v = io::load8(s + c);
            io::store16(d + 2 * c, _mm_unpacklo_epi8(v, v));
        }
        for (int32_t x = 2 * c; x < 2 * w; ++x) d[x] = s[x / 2];
    };
    edge_row(dst, src);
    // The last output row has no source row below it and repeats the last one. With h = 1 both
    // output rows come from the single source row and the loop over inner rows does not run.
    edge_row(dst + int64_t(2 * h - 1) * ds, src + int64_t(h - 1) * ss);
    const __m128i zero = _mm_setzero_si128(), three = _mm_set1_epi16(3), round = _mm_set1_epi16(8);
    // Between source columns c and c + 1: v = 3 · near + far per column, then (3 · v(c) +
    // v(c + 1) + 8) >> 4 nearer c and (v(c) + 3 · v(c + 1) + 8) >> 4 nearer c + 1.
    const auto inner_row = [&](uint8_t* d, const uint8_t* near, const uint8_t* far) {
        // The first column has no neighbour to its left, so just the vertical 3 : 1 weighting
        // applies. The last column gets the same treatment in krv_fb_up2_pair.
        d[0] = uint8_t((3 * near[0] + far[0] + 2) >> 2);
        int32_t c = 0;
        // A step also reads column c + 8 as the right neighbour, hence the bound w − 1 and not w.
        // With w = 9 one step reads columns 0 to 8 and writes d[1] to d[16], leaving d[17] to the
        // scalar helper.
        for (; c + 8 <= w - 1; c += 8) {
            const __m128i v0 = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(io::load8(near + c), zero), three),
                                             _mm_unpacklo_epi8(io::load8(far + c), zero));
            const __m128i v1 =
                _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(io::load8(near + c + 1), zero), three),
                              _mm_unpacklo_epi8(io::load8(far + c + 1), zero));
            // v is at most 4 · 255 = 1020, so the sum peaks at 4088 and fits a 16-bit lane. If
            // both rows hold 100 and 200 in neighbouring columns, v0 = 400 and v1 = 800, giving
            // left = 2008 >> 4 = 125 and right = 2808 >> 4 = 175.
            const __m128i left = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(v0, three), v1), round), 4);
            const __m128i right = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(v1, three), v0), round), 4);
            // Interleaving gives left and right of column c, then those of c + 1, which is the
            // output order from 2c + 1 on.
            const __m128i bytes = _mm_packus_epi16(_mm_unpacklo_epi16(left, right), _mm_unpackhi_epi16(left, right));
            io::store16(d + 2 * c + 1, bytes);
        }
        // Continues at the first column not yet written. It must run even when no pixels are left
        // over for a vector step, since it is what writes the last column.
        krv_fb_up2_pair(d, near, far, 2 * c + 1, w);
    };
    // Each pair of neighbouring source rows yields two output rows, the second with near and far
    // swapped. For h = 3 these are rows 1 to 4; rows 0 and 5 are the edge rows above.
    for (int32_t r = 0; r + 1 < h; ++r) {
        const uint8_t* s0 = src + int64_t(r) * ss;
        inner_row(dst + int64_t(2 * r + 1) * ds, s0, s0 + ss);
        inner_row(dst + int64_t(2 * r + 2) * ds, s0 + ss, s0);
    }
}

// ---- integral images

namespace {

// Prefix sums of four 32-bit lanes.
inline __m128i Prefix4(__m128i v) {
    // Two shifted additions replace three serial ones: 1, 2, 3, 4 becomes 1, 3, 5, 7 and then 1,
    // 3, 6, 10.
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    return _mm_add_epi32(v, _mm_slli_si128(v, 8));
}

// Four pixels of a row: the sums and the squares' sums so far along the row, in 32-bit lanes,
// with the run carried over from the pixels before.
struct integral_step {
    // Covers these four pixels alone, like sq; the integral loops add the row's run themselves.
    __m128i sum;
    __m128i sq;  // within the four pixels only
    static integral_step of(const uint8_t* s) {
        const __m128i w = _mm_unpacklo_epi8(ns_util::sse2_io::load4(s), _mm_setzero_si128());
        const __m128i sq16 = _mm_mullo_epi16(w, w);  // at most 65025, exact as unsigned
        // Unpacking with zero widens without sign, which squares above 32767 need. The largest
        // prefix of squares is 4 · 65025 = 260100, far inside 32 bits.
        return {Prefix4(_mm_unpacklo_epi16(w, _mm_setzero_si128())),
                Prefix4(_mm_unpacklo_epi16(sq16, _mm_setzero_si128()))};
    }
};

}  // namespace

// Entry (x, y) becomes the row's sum up to x plus the entry above it. Row 0 therefore reads the
// row at −stride, which must exist in both images and be zero if the entries are to be plain
// totals. The stride counts elements and is shared by both images. The 32-bit sums may wrap;
// unsigned differences between entries still come out right when the true result fits.
void krv_fb_integral_sse2(uint32_t* sum, uint64_t* sum_sq, int32_t stride, const uint8_t* src, int32_t w, int32_t h,
                          int32_t ss) {
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + int64_t(y) * ss;
        uint32_t* row = sum + int64_t(y) * stride;
        uint64_t* row_sq = sum_sq + int64_t(y) * stride;
        uint32_t run = 0;
        uint64_t run_sq = 0;
        int32_t x = 0;
        for (; x + 4 <= w; x += 4) {
            const integral_step step = integral_step::of(s + x);
            // For y > 0 this is the finished previous row, so rows cannot be reordered or run in
            // parallel.
            const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x - stride));
            const __m128i total = _mm_add_epi32(_mm_add_epi32(step.sum, _mm_set1_epi32(int32_t(run))), above);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), total);
            // About 66,000 pixels of value 255 already take the sum of squares past 32 bits, so
            // these totals are kept in 64-bit lanes, two to a register.
            const __m128i carry = _mm_set1_epi64x(int64_t(run_sq));
            const __m128i lo = _mm_add_epi64(_mm_unpacklo_epi32(step.sq, _mm_setzero_si128()), carry);
            const __m128i hi = _mm_add_epi64(_mm_unpackhi_epi32(step.sq, _mm_setzero_si128()), carry);
            const __m128i* up = reinterpret_cast<const __m128i*>(row_sq + x - stride);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row_sq + x), _mm_add_epi64(lo, _mm_loadu_si128(up)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row_sq + x + 2), _mm_add_epi64(hi, _mm_loadu_si128(up + 1)));
            // The shuffle brings the top lane, the total of the four pixels, down to lane 0. The
            // run is updated after the stores because they need the value from before this step:
            // with run 10 and pixels 1, 2, 3, 4 the row adds 11, 13, 16, 20 and the run becomes
            // 20.
            run += uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(step.sum, 0xff)));
            run_sq += uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(step.sq, 0xff)));
        }
        // Takes the up to three leftover pixels, starting from the runs reached here.
        krv_fb_integral_row(row, row_sq, stride, s, x, w, run, run_sq);
    }
}

}  // namespace ns_vpp

// The functions from here to KRV_TARGET_END use 256-bit integer instructions and may be called
// only on a processor with AVX2.
KRV_TARGET_BEGIN("avx2")

namespace ns_vpp {

namespace {

// Offers the operations of fb_x128 under the same names, so the shared source compiles against
// either. An operation added to one struct for that source is needed in the other too.
struct fb_x256 : vpp_lanes::x256 {
    static reg unpack16_lo(reg lo, reg hi) { return _mm256_unpacklo_epi16(lo, hi); }
    static reg unpack16_hi(reg lo, reg hi) { return _mm256_unpackhi_epi16(lo, hi); }
    // Unpack and pack both work within 128-bit halves, so they cancel out: words 0–3 and 8–11 go
    // to the low result, 4–7 and 12–15 to the high one, and packing returns 0 to 15 in order.
    static reg pack32(reg a, reg b) { return _mm256_packs_epi32(a, b); }
    template <int n>
    static reg sra32(reg a) {
        return _mm256_srai_epi32(a, n);
    }
    static reg sub32(reg a, reg b) { return _mm256_sub_epi32(a, b); }
    static reg abs16(reg a) { return _mm256_abs_epi16(a); }
    static reg load32(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static reg low32(const uint64_t* p) {
        const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        const __m256 b = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4)));
        const __m256i mixed = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        // The shuffle works per 128-bit half and leaves the 64-bit pairs as a, b, a, b. Swapping
        // the middle two restores the order in memory.
        return _mm256_permute4x64_epi64(mixed, _MM_SHUFFLE(3, 1, 2, 0));
    }
    static reg load_words32(const int16_t* p) {
        return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static freg to_float(reg a) { return _mm256_cvtepi32_ps(a); }
    static reg round(freg a) { return _mm256_cvtps_epi32(a); }
    static freg fsub(freg a, freg b) { return _mm256_sub_ps(a, b); }
    static freg fdiv(freg a, freg b) { return _mm256_div_ps(a, b); }
    static void store_dwords_as_words(int16_t* p, reg v) {
        // Packing the two halves with the 128-bit instruction gives eight words in order; the
        // 256-bit one would leave them split across its halves.
        const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), w);
    }
};

namespace avx2 {
using V = fb_x256;
#include "codec/vpp/krv_fb_strength_simd.inc"
}  // namespace avx2

}  // namespace

KRV_FB_LANE_MEMBERS(avx2, _avx2)
#undef KRV_FB_LANE_MEMBERS

// Eight pixels a step: the prefix of each half in 128 bits, the carries and the rows above
// in 256-bit lanes.
void krv_fb_integral_avx2(uint32_t* sum, uint64_t* sum_sq, int32_t stride, const uint8_t* src, int32_t w, int32_t h,
                          int32_t ss) {
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + int64_t(y) * ss;
        uint32_t* row = sum + int64_t(y) * stride;
        uint64_t* row_sq = sum_sq + int64_t(y) * stride;
        uint32_t run = 0;
        uint64_t run_sq = 0;
        int32_t x = 0;
        for (; x + 8 <= w; x += 8) {
            // The second half's prefixes start from zero again, so a's totals have to be added to
            // b before either is used as part of the row.
            const integral_step a = integral_step::of(s + x), b = integral_step::of(s + x + 4);
            const uint32_t a_last = uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(a.sum, 0xff)));
            const uint32_t a_last_sq = uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(a.sq, 0xff)));
            // _mm256_set_m128i takes the high half first. Pixels 1 to 8 give a = 1, 3, 6, 10 and b
            // = 5, 11, 18, 26; with 10 added, b becomes 15, 21, 28, 36.
            const __m256i sums = _mm256_add_epi32(
                _mm256_set_m128i(_mm_add_epi32(b.sum, _mm_set1_epi32(int32_t(a_last))), a.sum),
                _mm256_set1_epi32(int32_t(run)));
            const __m256i above = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x - stride));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), _mm256_add_epi32(sums, above));
            const __m256i carry = _mm256_set1_epi64x(int64_t(run_sq));
            const __m256i sq_a = _mm256_add_epi64(_mm256_cvtepu32_epi64(a.sq), carry);
            // a_last_sq is unsigned and widens to 64 bits with zeros, as the lanes of b.sq do.
            const __m256i sq_b = _mm256_add_epi64(_mm256_cvtepu32_epi64(b.sq),
                                                  _mm256_add_epi64(carry, _mm256_set1_epi64x(a_last_sq)));
            const __m256i* up = reinterpret_cast<const __m256i*>(row_sq + x - stride);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row_sq + x), _mm256_add_epi64(sq_a, _mm256_loadu_si256(up)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row_sq + x + 4),
                                _mm256_add_epi64(sq_b, _mm256_loadu_si256(up + 1)));
            run += a_last + uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(b.sum, 0xff)));
            // The cast makes the addition 64-bit before it reaches run_sq.
            run_sq += uint64_t(a_last_sq) + uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(b.sq, 0xff)));
        }
        krv_fb_integral_row(row, row_sq, stride, s, x, w, run, run_sq);
    }
}

}  // namespace ns_vpp

KRV_TARGET_END
