// SSE2 and AVX2 members of the sharpening kernels (krv_sharpen.cpp holds the plain ones).
// The AVX2 members take 16 samples a step, then 8, then single samples.
#include <immintrin.h>

#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"
#include "codec/vpp/krv_sharpen.h"
#include "codec/vpp/krv_sharpen_row.h"

namespace ns_vpp {

namespace {

namespace io = ns_util::sse2_io;

// Eight 16-bit lanes.
struct lanes128 {
    using reg = __m128i;
    static constexpr int N = 8;
    static reg zero() { return _mm_setzero_si128(); }
    static reg set1(int16_t v) { return _mm_set1_epi16(v); }
    static reg load(const uint8_t* p) { return _mm_unpacklo_epi8(io::load8(p), _mm_setzero_si128()); }
    static void store(uint8_t* p, reg v) { io::store8(p, _mm_packus_epi16(v, v)); }
    static reg add(reg a, reg b) { return _mm_add_epi16(a, b); }
    static reg sub(reg a, reg b) { return _mm_sub_epi16(a, b); }
    static reg mullo(reg a, reg b) { return _mm_mullo_epi16(a, b); }
    static reg max(reg a, reg b) { return _mm_max_epi16(a, b); }
    static reg cmpgt(reg a, reg b) { return _mm_cmpgt_epi16(a, b); }
    static reg band(reg a, reg b) { return _mm_and_si128(a, b); }
    static reg shl1(reg a) { return _mm_slli_epi16(a, 1); }
    static reg shr4(reg a) { return _mm_srli_epi16(a, 4); }
    static reg shr7_signed(reg a) { return _mm_srai_epi16(a, 7); }
};

namespace sse2 {
using V = lanes128;
#include "codec/vpp/krv_sharpen_simd.inc"
}  // namespace sse2

}  // namespace

void krv_sharpen_blur_sse2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w, int32_t rows) {
    for (int32_t r = 0; r < rows; ++r) {
        uint8_t* d = dst + int64_t(r) * ds;
        const uint8_t* s = src + int64_t(r) * ss;
        d[0] = s[0];
        d[w - 1] = s[w - 1];
        sharpen_row::Blur(d, s, ss, std::max(sse2::BlurRow(d, s, ss, 1, w), 1), w);
    }
}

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

// Sixteen 16-bit lanes.
struct lanes256 {
    using reg = __m256i;
    static constexpr int N = 16;
    static reg zero() { return _mm256_setzero_si256(); }
    static reg set1(int16_t v) { return _mm256_set1_epi16(v); }
    static reg load(const uint8_t* p) { return _mm256_cvtepu8_epi16(io::load16(p)); }
    static void store(uint8_t* p, reg v) {
        io::store16(p, _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08)));
    }
    static reg add(reg a, reg b) { return _mm256_add_epi16(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_epi16(a, b); }
    static reg mullo(reg a, reg b) { return _mm256_mullo_epi16(a, b); }
    static reg max(reg a, reg b) { return _mm256_max_epi16(a, b); }
    static reg cmpgt(reg a, reg b) { return _mm256_cmpgt_epi16(a, b); }
    static reg band(reg a, reg b) { return _mm256_and_si256(a, b); }
    static reg shl1(reg a) { return _mm256_slli_epi16(a, 1); }
    static reg shr4(reg a) { return _mm256_srli_epi16(a, 4); }
    static reg shr7_signed(reg a) { return _mm256_srai_epi16(a, 7); }
};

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
