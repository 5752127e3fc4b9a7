// SSE2 and AVX2 members of the light adaption's apply step (krv_light_adaption.cpp holds
// the plain one). The SSE2 member looks the gains up one by one; the AVX2 member gathers the
// pair table at (odd sample << 8) | even sample and so fetches two neighbouring gains at once.
#include <immintrin.h>

#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"
#include "codec/vpp/krv_light_adaption.h"
#include "codec/vpp/krv_vpp_lanes.h"

namespace ns_vpp {

namespace {

namespace io = ns_util::sse2_io;

struct lanes128 : vpp_lanes::x128 {
    static reg gains(const uint8_t* y, const uint32_t* pairs) {
        return _mm_setr_epi16(int16_t(pairs[y[0]]), int16_t(pairs[y[1]]), int16_t(pairs[y[2]]), int16_t(pairs[y[3]]),
                              int16_t(pairs[y[4]]), int16_t(pairs[y[5]]), int16_t(pairs[y[6]]), int16_t(pairs[y[7]]));
    }
    static reg pair_sum(reg a) { return _mm_add_epi16(a, _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, 0xb1), 0xb1)); }
};

namespace sse2 {
using V = lanes128;
#include "codec/vpp/krv_light_adaption_simd.inc"
}  // namespace sse2

}  // namespace

void krv_la_apply_sse2(const krv_la_planes& p, const uint32_t* pairs, int32_t w, int32_t h) {
    sse2::Apply(p, pairs, w, h);
}

KRV_TARGET_BEGIN("avx2")

namespace {

struct lanes256 : vpp_lanes::x256 {
    // Each 16-bit pair of samples is an index: gain[odd] << 16 | gain[even], in sample order.
    static reg gains(const uint8_t* y, const uint32_t* pairs) {
        const __m256i index = _mm256_cvtepu16_epi32(io::load16(y));
        return _mm256_i32gather_epi32(reinterpret_cast<const int*>(pairs), index, 4);
    }
    static reg pair_sum(reg a) {
        return _mm256_add_epi16(a, _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(a, 0xb1), 0xb1));
    }
};

namespace avx2 {
using V = lanes256;
#include "codec/vpp/krv_light_adaption_simd.inc"
}  // namespace avx2

}  // namespace

void krv_la_apply_avx2(const krv_la_planes& p, const uint32_t* pairs, int32_t w, int32_t h) {
    avx2::Apply(p, pairs, w, h);
}

KRV_TARGET_END

}  // namespace ns_vpp
