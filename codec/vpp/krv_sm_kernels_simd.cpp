// SSE2 and AVX2 members of the special method's and the block-map helper's kernels
// (krv_sm_kernels.cpp holds the plain ones). Each runs its widest groups, then 16-byte
// groups, and leaves the last columns to the plain member, so every size gives the plain
// values and nothing outside the plane is touched.
#include <immintrin.h>

#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"
#include "codec/vpp/krv_sm_kernels.h"
#include "codec/vpp/krv_vpp_lanes.h"

namespace ns_vpp {

namespace {

namespace io = ns_util::sse2_io;

namespace sse2 {
using V = vpp_lanes::x128;
#include "codec/vpp/krv_sm_kernels_simd.inc"
}  // namespace sse2

}  // namespace

// Builds the running sum four samples at a time inside a register and hands the total so far from
// group to group. As in the plain member, each row reads the finished row above, so rows can't be
// reordered.
int32_t krv_sm_integral_rows_sse2(int32_t* t, int32_t ts, const uint8_t* src, int32_t ss, int32_t w,
                                  int32_t h) {
    const int32_t end = w / 4 * 4;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = io::row(src, ss, y);
        const int32_t* above = t + int64_t(y - 1) * ts;
        int32_t* out = t + int64_t(y) * ts;
        __m128i carry = _mm_setzero_si128();
        for (int32_t x = 0; x < end; x += 4) {
            // Interleaving with zeros twice widens four bytes to four 32-bit lanes.
            const __m128i b = _mm_unpacklo_epi8(io::load4(s + x), _mm_setzero_si128());
            __m128i v = _mm_unpacklo_epi16(b, _mm_setzero_si128());
            // Two shifted additions turn the lanes into prefix sums: 1 2 3 4 becomes 1 3 5 7 after
            // the shift by one lane, then 1 3 6 10 after the shift by two.
            v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
            v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
            // Adds the total of all earlier groups in this row; it starts at zero for each row.
            v = _mm_add_epi32(v, carry);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                             _mm_add_epi32(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + x))));
            // Copies the last lane, the row's total so far, into all four lanes. It is taken from
            // v, which doesn't include the row above; carrying the stored values instead would
            // count that row again in each later group.
            carry = _mm_shuffle_epi32(v, 0xff);
        }
        // The scalar tail continues from the same total. When w is below 4 no group has run, so it
        // starts from 0 at column 0.
        int32_t sum = _mm_cvtsi128_si32(carry);
        for (int32_t x = end; x < w; ++x) {
            sum += s[x];
            out[x] = above[x] + sum;
        }
    }
    return w;
}

// The comparison gives 0xff in bytes where the mask is 255, and the and-not clears just those
// bytes of the target. For w = 40 the groups cover columns 0 to 31 and the plain member the last
// 8; for w below 16 it does all the work.
void krv_sm_clear_where_full_sse2(uint8_t* dst, int32_t ds, const uint8_t* mask, int32_t ms, int32_t w,
                                  int32_t h) {
    const int32_t end = w / 16 * 16;
    const __m128i full = _mm_set1_epi8(char(-1));
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* d = io::row(dst, ds, y);
        const uint8_t* m = io::row(mask, ms, y);
        for (int32_t x = 0; x < end; x += 16)
            io::store16(d + x, _mm_andnot_si128(_mm_cmpeq_epi8(io::load16(m + x), full), io::load16(d + x)));
    }
    krv_sm_clear_where_full(dst + end, ds, mask + end, ms, w - end, h);
}

// The sum of absolute differences against zero adds up each half of the 16 bytes into its own
// 64-bit lane, at most 2040 per step, so the two lanes can collect the whole block without
// overflow.
int64_t krv_block_sum_sse2(const uint8_t* src, int32_t ss, int32_t w, int32_t h) {
    const int32_t end = w / 16 * 16;
    __m128i sum = _mm_setzero_si128();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = io::row(src, ss, y);
        for (int32_t x = 0; x < end; x += 16)
            sum = _mm_add_epi64(sum, _mm_sad_epu8(io::load16(s + x), _mm_setzero_si128()));
    }
    // Joins the two lanes and adds the columns past the last whole group, which the plain member
    // sums over all rows.
    return vpp_lanes::x128::sum64(sum) + krv_block_sum(src + end, ss, w - end, h);
}

// The members of one level: its WIDE groups, then NARROW 16-byte groups (none left for
// SSE2), then the plain member over the columns left.
#define KRV_SM_MEMBERS(level, WIDE, NARROW)                                                                \
    int32_t krv_sm_green_key_##level(uint8_t* mask, int32_t ms, const uint8_t* y, const uint8_t* u,        \
                                     const uint8_t* v, int32_t ys, int32_t w, int32_t h) {                 \
        int32_t x =                                                                                        \
            NARROW::GreenKey(mask, ms, y, u, v, ys, w, h, WIDE::GreenKey(mask, ms, y, u, v, ys, w, h, 0)); \
        krv_sm_green_key(mask + x / 2, ms, y + x, u + x / 2, v + x / 2, ys, w - x, h);                     \
        return w / 2;                                                                                      \
    }                                                                                                      \
    template <int R>                                                                                       \
    void krv_sm_erode_tile_##level(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss) {             \
        WIDE::ErodeTile<R>(dst, ds, src, ss);                                                              \
    }                                                                                                      \
    template void krv_sm_erode_tile_##level<1>(uint8_t*, int32_t, const uint8_t*, int32_t);                \
    template void krv_sm_erode_tile_##level<2>(uint8_t*, int32_t, const uint8_t*, int32_t);                \
    template void krv_sm_erode_tile_##level<3>(uint8_t*, int32_t, const uint8_t*, int32_t);                \
    void krv_sm_darken_highlights_##level(uint8_t* p, int32_t ps, int32_t w, int32_t h) {                  \
        const int32_t x = NARROW::Highlights<false>(p, ps, w, h, WIDE::Highlights<false>(p, ps, w, h, 0)); \
        krv_sm_darken_highlights(p + x, ps, w - x, h);                                                     \
    }                                                                                                      \
    void krv_bm_boost_highlights_##level(uint8_t* p, int32_t ps, int32_t w, int32_t h) {                   \
        const int32_t x = NARROW::Highlights<true>(p, ps, w, h, WIDE::Highlights<true>(p, ps, w, h, 0));   \
        krv_bm_boost_highlights(p + x, ps, w - x, h);                                                      \
    }                                                                                                      \
    int64_t krv_bm_key_deviation_##level(int16_t* dev, int32_t ds, const uint8_t* src, int32_t ss,         \
                                         int32_t key, int32_t w, int32_t h) {                              \
        int64_t sum = 0;                                                                                   \
        const int32_t x = NARROW::KeyDeviation(                                                            \
            dev, ds, src, ss, key, w, h, WIDE::KeyDeviation(dev, ds, src, ss, key, w, h, 0, &sum), &sum);  \
        return sum + krv_bm_key_deviation(dev + x, ds, src + x, ss, key, w - x, h);                        \
    }                                                                                                      \
    int64_t krv_bm_model_apply_##level(uint8_t* matte, int32_t ms, const uint8_t* y, int32_t ys,           \
                                       const uint8_t* u, int32_t us, const uint8_t* v, int32_t vs,         \
                                       const float* model, int32_t w, int32_t h) {                         \
        int64_t sum = 0;                                                                                   \
        const int32_t x = NARROW::ModelApply(                                                              \
            matte, ms, y, ys, u, us, v, vs, model, w, h,                                                   \
            WIDE::ModelApply(matte, ms, y, ys, u, us, v, vs, model, w, h, 0, &sum), &sum);                 \
        return sum + krv_bm_model_apply(matte + x, ms, y + x, ys, u + x, us, v + x, vs, model, w - x, h);  \
    }                                                                                                      \
    int64_t krv_bm_sum_products_##level(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs,        \
                                        int32_t w, int32_t h) {                                            \
        int64_t sum = 0;                                                                                   \
        const int32_t x =                                                                                  \
            NARROW::SumProducts(a, as, b, bs, w, h, WIDE::SumProducts(a, as, b, bs, w, h, 0, &sum), &sum); \
        return sum + krv_bm_sum_products(a + x, as, b + x, bs, w - x, h);                                  \
    }                                                                                                      \
    int64_t krv_bm_sum_squares_##level(const uint8_t* src, int32_t ss, int32_t w, int32_t h) {             \
        return krv_bm_sum_products_##level(src, ss, src, ss, w, h);                                        \
    }                                                                                                      \
    void krv_bm_erode3_##level(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w,        \
                               int32_t h) {                                                                \
        const int32_t x = NARROW::Erode3(dst, ds, src, ss, w, h, WIDE::Erode3(dst, ds, src, ss, w, h, 0)); \
        krv_bm_erode3(dst + x, ds, src + x, ss, w - x, h);                                                 \
    }                                                                                                      \
    void krv_bm_mean3_##level(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w,         \
                              int32_t h) {                                                                 \
        const int32_t x = NARROW::Mean3(dst, ds, src, ss, w, h, WIDE::Mean3(dst, ds, src, ss, w, h, 0));   \
        krv_bm_mean3(dst + x, ds, src + x, ss, w - x, h);                                                  \
    }

// In each generated member the wide call is an argument of the narrow one, so it runs first and
// its returned column is where the narrow one starts. Both passes add to the same sum, which is
// read only after both are done. The green key counts x in luma columns, so its mask and chroma
// pointers move by x / 2 and x has to be even: x = 32 skips 16 mask samples. The other kernels
// move every plane by x. At this level both passes are the same code, so the second finds no whole
// group left.
KRV_SM_MEMBERS(sse2, sse2, sse2)

KRV_TARGET_BEGIN("avx2")

namespace {

namespace avx2 {
using V = vpp_lanes::x256;
#include "codec/vpp/krv_sm_kernels_simd.inc"
}  // namespace avx2

// The 16-byte groups after the 32-byte ones, in VEX form.
namespace avx2_128 {
using V = vpp_lanes::x128;
#include "codec/vpp/krv_sm_kernels_simd.inc"
}  // namespace avx2_128

}  // namespace

// The same members with 32-byte groups first. Where a group covers as many columns as it has
// bytes, a width of 60 is split into 32 columns, then 16, then 12 for the plain member. The
// erosion tile has no narrow pass or tail, as its size is fixed at 32 × 16. For the 3 × 3 filters
// the tail starts at src + x and still reads column x − 1, which holds untouched source samples as
// long as the target is a separate plane. The sum of squares passes one plane as both factors, so
// it follows the sum of products in all respects.
KRV_SM_MEMBERS(avx2, avx2, avx2_128)

KRV_TARGET_END

#undef KRV_SM_MEMBERS

}  // namespace ns_vpp
