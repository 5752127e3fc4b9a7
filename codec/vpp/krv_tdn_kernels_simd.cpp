// SSE2 and AVX2 members of the temporal denoiser's kernels (krv_tdn_kernels.cpp holds the
// plain ones).
#include <immintrin.h>

#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"
#include "codec/vpp/krv_tdn_kernels.h"
#include "codec/vpp/krv_vpp_lanes.h"

namespace ns_vpp {

namespace {

namespace io = ns_util::sse2_io;

// Eight 16-bit lanes; each lane and its pair neighbour.
struct lanes128 : vpp_lanes::x128 {
    // Swaps the two lanes of each pair and ands, so a mask lane stays set only if its neighbour is
    // set too: (1, 0, 1, 1) becomes (0, 0, 1, 1).
    static reg pair_and(reg m) {
        return _mm_and_si128(m, _mm_shufflehi_epi16(_mm_shufflelo_epi16(m, 0xb1), 0xb1));
    }
};

namespace sse2 {
using V = lanes128;
#include "codec/vpp/krv_tdn_simd.inc"
}  // namespace sse2

}  // namespace

int32_t krv_tdn_sad16x16_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    __m128i sum = _mm_setzero_si128();
    for (int y = 0; y < 16; y += 2) {
        sum = _mm_add_epi32(sum, _mm_sad_epu8(io::load16(io::row(a, as, y)), io::load16(io::row(b, bs, y))));
        sum = _mm_add_epi32(sum, _mm_sad_epu8(io::load16(io::row(a, as, y + 1)), io::load16(io::row(b, bs, y + 1))));
    }
    // _mm_sad_epu8 leaves one sum in each 64-bit half, so the halves are added at the end; a half
    // reaches at most 16 · 8 · 255 = 32640, far inside its 32-bit lane.
    return (_mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum))) >> 4;
}

int32_t krv_tdn_sad8x8_sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    __m128i sum = _mm_setzero_si128();
    for (int y = 0; y < 8; y += 2) {
        // Two 8-byte rows share a register, row y in the low half and y + 1 in the high one, so
        // one instruction measures 16 samples.
        const __m128i x = _mm_unpacklo_epi64(io::load8(io::row(a, as, y)), io::load8(io::row(a, as, y + 1)));
        const __m128i r = _mm_unpacklo_epi64(io::load8(io::row(b, bs, y)), io::load8(io::row(b, bs, y + 1)));
        sum = _mm_add_epi32(sum, _mm_sad_epu8(x, r));
    }
    return (_mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum))) >> 2;
}

void krv_tdn_box5x5_sse2(const uint8_t* src, uint8_t* dst, int16_t* c, int32_t width, int32_t rows, int32_t stride) {
    sse2::Box5x5(src, dst, c, width, rows, stride);
}

void krv_tdn_blend_sse2(const krv_tdn_blend_planes& p, int32_t width, int32_t rows, const int32_t* reciprocals) {
    sse2::Blend(p, width, rows, reciprocals);
}

KRV_TARGET_BEGIN("avx2")

namespace {

// The 256-bit shuffles work inside each 128-bit half; a pair never straddles the halves, so each
// pair gets the result lanes128 gives.
struct lanes256 : vpp_lanes::x256 {
    static reg pair_and(reg m) {
        return _mm256_and_si256(m, _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(m, 0xb1), 0xb1));
    }
};

namespace avx2 {
using V = lanes256;
#include "codec/vpp/krv_tdn_simd.inc"
}  // namespace avx2

}  // namespace

// Needs a CPU with AVX2; krv_tdn_select_kernels hands it out only with that flag set. The body is
// the same include as the SSE2 member's, compiled with V as the 256-bit lanes.
void krv_tdn_box5x5_avx2(const uint8_t* src, uint8_t* dst, int16_t* c, int32_t width, int32_t rows, int32_t stride) {
    avx2::Box5x5(src, dst, c, width, rows, stride);
}

void krv_tdn_blend_avx2(const krv_tdn_blend_planes& p, int32_t width, int32_t rows, const int32_t* reciprocals) {
    avx2::Blend(p, width, rows, reciprocals);
}

KRV_TARGET_END

}  // namespace ns_vpp
