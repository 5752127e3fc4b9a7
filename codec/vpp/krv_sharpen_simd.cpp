// SSE2 and AVX2 members of the sharpening kernels (krv_sharpen.cpp holds the plain ones).
// The AVX2 members take 16 samples a step, then 8, then single samples.
#include <immintrin.h>

#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"
#include "codec/vpp/krv_sharpen.h"
#include "codec/vpp/krv_sharpen_row.h"
#include "codec/vpp/krv_vpp_lanes.h"

namespace ns_vpp {

namespace {

namespace io = ns_util::sse2_io;

using lanes128 = vpp_lanes::x128;

namespace sse2 {
using V = lanes128;
#include "codec/vpp/krv_sharpen_simd.inc"
}  // namespace sse2

}  // namespace

// The edge columns are copied here because the finishing Blur call always starts at column 1 or
// later, where its own edge copy is skipped. Both copies run unconditionally, so w must be at
// least 1. Each row also reads the source rows directly above and below it, so src needs one
// readable row beyond each end of the block, and dst must not overlap it.
void krv_sharpen_blur_sse2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w, int32_t rows) {
    for (int32_t r = 0; r < rows; ++r) {
        uint8_t* d = dst + int64_t(r) * ds;
        const uint8_t* s = src + int64_t(r) * ss;
        d[0] = s[0];
        d[w - 1] = s[w - 1];
        sharpen_row::Blur(d, s, ss, std::max(sse2::BlurRow(d, s, ss, 1, w), 1), w);
    }
}

// On entry dst must already hold the blurred picture: each sample is replaced by a result computed
// from its difference to src. With filter 0x00400004 the threshold is 4 and the gain 64, so source
// 100 over blur 90 gives 100 + ((64 * 10) >> 7) = 105, while blur 97 leaves 100.
void krv_sharpen_mask_sse2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w, int32_t h,
                           uint32_t filter) {
    for (int32_t r = 0; r < h; ++r) {
        uint8_t* d = dst + int64_t(r) * ds;
        const uint8_t* s = src + int64_t(r) * ss;
        sharpen_row::Mask(d, s, sse2::MaskRow(d, s, 0, w, filter), w, filter);
    }
}

KRV_TARGET_BEGIN("avx2")

namespace {

using lanes256 = vpp_lanes::x256;

namespace avx2 {
using V = lanes256;
#include "codec/vpp/krv_sharpen_simd.inc"
}  // namespace avx2

namespace avx2_128 {
using V = lanes128;
#include "codec/vpp/krv_sharpen_simd.inc"
}  // namespace avx2_128

}  // namespace

void krv_sharpen_blur_avx2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w, int32_t rows) {
    for (int32_t r = 0; r < rows; ++r) {
        uint8_t* d = dst + int64_t(r) * ds;
        const uint8_t* s = src + int64_t(r) * ss;
        d[0] = s[0];
        d[w - 1] = s[w - 1];
        // The inner call runs first, and the column it returns is where the narrower pass starts.
        const int32_t x = avx2_128::BlurRow(d, s, ss, avx2::BlurRow(d, s, ss, 1, w), w);
        sharpen_row::Blur(d, s, ss, std::max(x, 1), w);
    }
}

void krv_sharpen_mask_avx2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w, int32_t h,
                           uint32_t filter) {
    for (int32_t r = 0; r < h; ++r) {
        uint8_t* d = dst + int64_t(r) * ds;
        const uint8_t* s = src + int64_t(r) * ss;
        const int32_t x = avx2_128::MaskRow(d, s, avx2::MaskRow(d, s, 0, w, filter), w, filter);
        sharpen_row::Mask(d, s, x, w, filter);
    }
}

KRV_TARGET_END

}  // namespace ns_vpp
