// SSE2 and AVX2 members of the spatial denoiser's filters over runs of whole groups
// (krv_denoise.cpp holds the plain filters and the row ends). Samples widen to 16-bit
// lanes; every sum fits unsigned 16 bits: the luma's A + (256 − W)·c is at most 256·255,
// the chroma's weighted sum at most 64·255.
#include <immintrin.h>

#include "codec/util/krv_target.h"
#include "codec/vpp/krv_denoise.h"
#include "codec/vpp/krv_vpp_lanes.h"

namespace ns_vpp {

namespace {

struct lanes128 : vpp_lanes::x128 {
    static reg subs(reg a, reg b) { return _mm_subs_epu16(a, b); }
};

namespace sse2 {
using V = lanes128;
#include "codec/vpp/krv_denoise_simd.inc"
}  // namespace sse2

}  // namespace

void krv_dn_luma_run_sse2(const uint8_t* s, uint8_t* d, int32_t ss, int32_t n) {
    for (int32_t g = 0; g < n; ++g) sse2::Luma(s + sse2::V::N * g, d + sse2::V::N * g, ss);
}
void krv_dn_chroma_run_sse2(const uint8_t* s, uint8_t* d, int32_t ss, int32_t n) {
    for (int32_t g = 0; g < n; ++g) sse2::Chroma(s + sse2::V::N * g, d + sse2::V::N * g, ss);
}

KRV_TARGET_BEGIN("avx2")

namespace {

struct lanes256 : vpp_lanes::x256 {
    static reg subs(reg a, reg b) { return _mm256_subs_epu16(a, b); }
};

namespace avx2 {
using V = lanes256;
#include "codec/vpp/krv_denoise_simd.inc"
}  // namespace avx2

namespace avx2_128 {
using V = lanes128;
#include "codec/vpp/krv_denoise_simd.inc"
}  // namespace avx2_128

}  // namespace

void krv_dn_luma_run_avx2(const uint8_t* s, uint8_t* d, int32_t ss, int32_t n) {
    for (int32_t g = 0; g < n; ++g) avx2::Luma(s + avx2::V::N * g, d + avx2::V::N * g, ss);
}
void krv_dn_chroma_run_avx2(const uint8_t* s, uint8_t* d, int32_t ss, int32_t n) {
    for (int32_t g = 0; g < n; ++g) avx2::Chroma(s + avx2::V::N * g, d + avx2::V::N * g, ss);
}
// The 128-bit forms, compiled for AVX2.
void krv_dn_luma8_avx2(const uint8_t* s, uint8_t* d, int32_t ss) {
    avx2_128::Luma(s, d, ss);
}
void krv_dn_chroma8_avx2(const uint8_t* s, uint8_t* d, int32_t ss) {
    avx2_128::Chroma(s, d, ss);
}

KRV_TARGET_END

}  // namespace ns_vpp
