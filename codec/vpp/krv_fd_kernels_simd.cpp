// SSE2 and AVX2 members of the face detector's kernels (krv_fd_kernels.cpp holds the plain
// ones). One eight-float block is a pair of SSE registers or one AVX register.
#include <immintrin.h>

#include "codec/util/krv_target.h"
#include "codec/vpp/krv_fd_kernels.h"

namespace ns_vpp {

namespace {

namespace sse2 {

// Eight lanes in two registers: lo holds lanes 0 to 3 and hi lanes 4 to 7. The same .inc text is
// included after this V and after the AVX2 one, so both must offer the same operations with the
// same meaning; a change to one needs its twin in the other.
struct V {
    struct reg {
        __m128 lo, hi;
    };
    static reg zero() { return {_mm_setzero_ps(), _mm_setzero_ps()}; }
    static reg set1(float v) { return {_mm_set1_ps(v), _mm_set1_ps(v)}; }
    // Unaligned access, so p needs no 16-byte alignment, but all eight floats from p on must be
    // readable.
    static reg load(const float* p) { return {_mm_loadu_ps(p), _mm_loadu_ps(p + 4)}; }
    static void store(float* p, reg v) { _mm_storeu_ps(p, v.lo), _mm_storeu_ps(p + 4, v.hi); }
    static reg add(reg a, reg b) { return {_mm_add_ps(a.lo, b.lo), _mm_add_ps(a.hi, b.hi)}; }
    // Multiplying apart from add rounds the product before it is summed; a fused step would round
    // once and could change the last bit.
    static reg mul(reg a, reg b) { return {_mm_mul_ps(a.lo, b.lo), _mm_mul_ps(a.hi, b.hi)}; }
    // Lanes of v above 0, the other lanes of otherwise.
    static __m128 select(__m128 v, __m128 otherwise) {
        // The mask is all ones where v > 0. Zero and NaN compare false and take the other value,
        // as in the plain Activate.
        const __m128 positive = _mm_cmpgt_ps(v, _mm_setzero_ps());
        // SSE2 has no blend instruction, so the mask keeps v's bits in one operand, the other
        // value's bits in the second, and the or joins them.
        return _mm_or_ps(_mm_and_ps(positive, v), _mm_andnot_ps(positive, otherwise));
    }
    static reg select_positive(reg v, reg otherwise) {
        return {select(v.lo, otherwise.lo), select(v.hi, otherwise.hi)};
    }
    // ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)).
    static float reduce(reg v) {
        // Lane l meets lane l + 4: lanes 1 to 8 give 6, 8, 10, 12.
        const __m128 q = _mm_add_ps(v.lo, v.hi);
        // movehl brings the upper pair down, so the low two lanes become 16 and 20; the upper two
        // are not used afterwards.
        const __m128 r = _mm_add_ps(q, _mm_movehl_ps(q, q));
        // The shuffle moves lane 1 to lane 0 for the last addition, 16 + 20 = 36. The pairing has
        // to stay that of the plain head, or the sums could differ in their last bits.
        return _mm_cvtss_f32(_mm_add_ss(r, _mm_shuffle_ps(r, r, 1)));
    }
};

#include "codec/vpp/krv_fd_kernels_simd.inc"

}  // namespace sse2

}  // namespace

// The eight members of one set, each its entry's template over that set's lanes.
#define KRV_FD_MEMBERS(set)                                                                          \
    void krv_fd_conv_first_k2_##set(const krv_fd_conv_call& c) {                                     \
        set::Conv<2, 1, true>(c);                                                                    \
    }                                                                                                \
    void krv_fd_conv_first_k3_##set(const krv_fd_conv_call& c) {                                     \
        set::Conv<3, 1, true>(c);                                                                    \
    }                                                                                                \
    void krv_fd_conv_dw_k3s2_##set(const krv_fd_conv_call& c) {                                      \
        set::Conv<3, 2, false>(c);                                                                   \
    }                                                                                                \
    void krv_fd_conv_dw_k3s1_##set(const krv_fd_conv_call& c) {                                      \
        set::Conv<3, 1, false>(c);                                                                   \
    }                                                                                                \
    void krv_fd_conv_dw_k2s1_##set(const krv_fd_conv_call& c) {                                      \
        set::Conv<2, 1, false>(c);                                                                   \
    }                                                                                                \
    void krv_fd_conv_pw16_##set(const krv_fd_pointwise_call& c) {                                    \
        set::Pointwise<2>(c);                                                                        \
    }                                                                                                \
    void krv_fd_conv_pw8_##set(const krv_fd_pointwise_call& c) {                                     \
        set::Pointwise<1>(c);                                                                        \
    }                                                                                                \
    void krv_fd_fc_##set(const float* in, const float* w, int32_t in_channels, int32_t out_channels, \
                         float* out) {                                                               \
        set::Fc(in, w, in_channels, out_channels, out);                                              \
    }

// Expanded outside the unnamed namespace, so that these wrappers are the functions the header
// declares, and ahead of KRV_TARGET_BEGIN, so that they are not built for AVX2.
KRV_FD_MEMBERS(sse2)

KRV_TARGET_BEGIN("avx2")

namespace {

namespace avx2 {

// The AVX2 counterpart, with one register for all eight lanes. Its own namespace keeps this V and
// the templates built on it distinct from the SSE2 ones.
struct V {
    using reg = __m256;
    static reg zero() { return _mm256_setzero_ps(); }
    static reg set1(float v) { return _mm256_set1_ps(v); }
    static reg load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
    static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
    static reg select_positive(reg v, reg otherwise) {
        // blendv returns its second operand where the mask is set, hence v comes second. The
        // ordered compare is false for NaN, which then takes the other value as in the SSE2 set.
        return _mm256_blendv_ps(otherwise, v, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ));
    }
    static float reduce(reg v) {
        // Folds the upper half onto the lower, lane l with lane l + 4; from there the steps are
        // those of the SSE2 reduction, which keeps the order of additions equal.
        const __m128 q = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        const __m128 r = _mm_add_ps(q, _mm_movehl_ps(q, q));
        return _mm_cvtss_f32(_mm_add_ss(r, _mm_shuffle_ps(r, r, 1)));
    }
};

#include "codec/vpp/krv_fd_kernels_simd.inc"

}  // namespace avx2

}  // namespace

// Must stay before KRV_TARGET_END, so that the wrappers get the same target setting as the
// templates they instantiate. They may run only on a CPU with AVX2, which is what
// krv_fd_select_kernels checks through the flag word.
KRV_FD_MEMBERS(avx2)
#undef KRV_FD_MEMBERS

KRV_TARGET_END

}  // namespace ns_vpp
