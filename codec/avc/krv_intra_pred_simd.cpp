// SIMD forms of the intra kernels and their export by slot group, mode and level. The
// bodies are one set of templates (krv_intra_pred_simd.inc) compiled per level; the buffer
// groups store aligned (rows of 16, two rows of 8 per 16-byte store, or four rows of 8 per
// 32-byte store under AVX2), the in-place groups store unaligned at any stride.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "codec/avc/krv_intra_pred.h"
#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"

namespace ns_avc {

namespace lv_sse2 {
namespace {
using namespace ns_util::sse2_io;
#define KRV_INTRA_LEVEL 2
#include "codec/avc/krv_intra_pred_simd.inc"
#undef KRV_INTRA_LEVEL
}  // namespace
}  // namespace lv_sse2

KRV_TARGET_BEGIN("ssse3")
namespace lv_ssse3 {
namespace {
using namespace ns_util::sse2_io;
#define KRV_INTRA_LEVEL 3
#include "codec/avc/krv_intra_pred_simd.inc"
#undef KRV_INTRA_LEVEL
}  // namespace
}  // namespace lv_ssse3
KRV_TARGET_END

KRV_TARGET_BEGIN("avx2")
namespace lv_avx2 {
namespace {
using namespace ns_util::sse2_io;
#define KRV_INTRA_LEVEL 4
#include "codec/avc/krv_intra_pred_simd.inc"
#undef KRV_INTRA_LEVEL

// A 64-byte chroma buffer written four rows (32 bytes) at a time: the first pair of rows of
// each half waits for the second.
struct rows8_avx2 {
    uint8_t* dst;
    mutable __m128i pending = _mm_setzero_si128();
    void put2(int y, __m128i a, __m128i b) const {
        const __m128i pair = _mm_unpacklo_epi64(a, b);
        if (y & 2)
            _mm256_store_si256(reinterpret_cast<__m256i*>(dst + 8 * (y - 2)), _mm256_set_m128i(pair, pending));
        else
            pending = pair;
    }
    void fill(__m128i v) const {
        const __m256i all = _mm256_broadcastsi128_si256(_mm_unpacklo_epi64(v, v));
        _mm256_store_si256(reinterpret_cast<__m256i*>(dst), all);
        _mm256_store_si256(reinterpret_cast<__m256i*>(dst + 32), all);
    }
};
}  // namespace
}  // namespace lv_avx2
KRV_TARGET_END

// ---- SSE2: every selected slot

#define KRV_INTRA_16(level, mode, token)                                                         \
    void krv_intra_16x16buf_##token##_##level(uint8_t* dst, const uint8_t* s) {                  \
        lv_##level::luma16<mode, true>(dst, 16, s);                                              \
    }                                                                                            \
    void krv_intra_16x16_##token##_##level(uint8_t* dst, int32_t stride, const uint8_t* s) {     \
        lv_##level::luma16<mode, false>(dst, stride, s);                                         \
    }
#define KRV_INTRA_CHROMA(level, mode, token)                                                     \
    void krv_intra_chromabuf_##token##_##level(uint8_t* dst, const uint8_t* s) {                 \
        lv_##level::chroma8<mode, true>(dst, 8, s);                                              \
    }                                                                                            \
    void krv_intra_chroma_##token##_##level(uint8_t* dst, int32_t stride, const uint8_t* s) {    \
        lv_##level::chroma8<mode, false>(dst, stride, s);                                        \
    }
#define KRV_INTRA_4X4(level, mode, token)                                                        \
    void krv_intra_4x4_##token##_##level(uint8_t* dst, const uint8_t* s) {                       \
        lv_##level::nxn4<mode>(dst, s);                                                          \
    }
#define KRV_INTRA_8X8REF(level, mode, token)                                                     \
    void krv_intra_8x8ref_##token##_##level(uint8_t* dst, const uint8_t* f) {                    \
        lv_##level::nxn8ref<mode>(dst, f);                                                       \
    }
#define KRV_INTRA_8X8(level, mode, token)                                                        \
    void krv_intra_8x8_##token##_##level(uint8_t* dst, uint8_t*, uint32_t avail, const uint8_t* s) { \
        lv_##level::pred8x8<mode>(dst, avail, s);                                                \
    }
#define KRV_INTRA_NXN(level, mode, token) \
    KRV_INTRA_4X4(level, mode, token)     \
    KRV_INTRA_8X8REF(level, mode, token)  \
    KRV_INTRA_8X8(level, mode, token)

KRV_INTRA_16(sse2, 0, v)
KRV_INTRA_16(sse2, 1, h)
KRV_INTRA_16(sse2, 2, dc)
KRV_INTRA_16(sse2, 3, plane)
KRV_INTRA_16(sse2, 4, dcl)
KRV_INTRA_16(sse2, 5, dct)
KRV_INTRA_16(sse2, 6, dc128)
KRV_INTRA_CHROMA(sse2, 0, dc)
KRV_INTRA_CHROMA(sse2, 1, h)
KRV_INTRA_CHROMA(sse2, 2, v)
KRV_INTRA_CHROMA(sse2, 3, plane)
KRV_INTRA_CHROMA(sse2, 4, dcl)
KRV_INTRA_CHROMA(sse2, 5, dct)
KRV_INTRA_CHROMA(sse2, 6, dc128)
KRV_INTRA_NXN(sse2, 0, v)
KRV_INTRA_NXN(sse2, 1, h)
KRV_INTRA_NXN(sse2, 2, dc)
KRV_INTRA_NXN(sse2, 3, ddl)
KRV_INTRA_NXN(sse2, 4, ddr)
KRV_INTRA_NXN(sse2, 5, vr)
KRV_INTRA_NXN(sse2, 6, hd)
KRV_INTRA_NXN(sse2, 7, vl)
KRV_INTRA_NXN(sse2, 8, hu)
KRV_INTRA_NXN(sse2, 9, dcl)
KRV_INTRA_NXN(sse2, 10, dct)
KRV_INTRA_NXN(sse2, 11, dc128)

void krv_intra_filter8x8_top_sse2(uint8_t* f, uint32_t avail, const uint8_t* s) {
    lv_sse2::filter_top(f, avail, s);
}
void krv_intra_filter8x8_left_sse2(uint8_t* f, uint32_t avail, const uint8_t* s) {
    lv_sse2::filter_left(f, avail, s);
}
void krv_intra_filter8x8_lefttop_sse2(uint8_t* f, uint32_t avail, const uint8_t* s) {
    lv_sse2::filter_left(f, avail, s);
    lv_sse2::filter_top(f, avail, s);
}
void krv_intra_filter8x8_all_sse2(uint8_t* f, uint32_t avail, const uint8_t* s) {
    krv_intra_filter8x8_lefttop_sse2(f, avail, s);
    f[15] = lv_sse2::filter_corner(s);
}

// The chroma plane has nothing a byte shuffle would speed up: its SSSE3 slots keep the SSE2
// code under their own names.
void krv_intra_chromabuf_plane_ssse3(uint8_t* dst, const uint8_t* s) {
    lv_sse2::chroma8<3, true>(dst, 8, s);
}
void krv_intra_chroma_plane_ssse3(uint8_t* dst, int32_t stride, const uint8_t* s) {
    lv_sse2::chroma8<3, false>(dst, stride, s);
}

// ---- SSSE3: the slots where byte shuffles and byte alignment help

KRV_TARGET_BEGIN("ssse3")
KRV_INTRA_16(ssse3, 1, h)
KRV_INTRA_16(ssse3, 2, dc)
KRV_INTRA_16(ssse3, 4, dcl)
KRV_INTRA_16(ssse3, 5, dct)
void krv_intra_chromabuf_h_ssse3(uint8_t* dst, const uint8_t* s) {
    lv_ssse3::chroma8<1, true>(dst, 8, s);
}
void krv_intra_chroma_h_ssse3(uint8_t* dst, int32_t stride, const uint8_t* s) {
    lv_ssse3::chroma8<1, false>(dst, stride, s);
}
KRV_INTRA_4X4(ssse3, 2, dc)
KRV_INTRA_4X4(ssse3, 4, ddr)
KRV_INTRA_4X4(ssse3, 5, vr)
KRV_INTRA_4X4(ssse3, 6, hd)
KRV_INTRA_4X4(ssse3, 7, vl)
KRV_INTRA_4X4(ssse3, 8, hu)
KRV_INTRA_8X8REF(ssse3, 3, ddl)
KRV_INTRA_8X8REF(ssse3, 8, hu)
KRV_TARGET_END

// ---- AVX2: the chroma buffer, 32-byte aligned

KRV_TARGET_BEGIN("avx2")
#define KRV_INTRA_CHROMABUF_AVX2(mode, token)                                 \
    void krv_intra_chromabuf_##token##_avx2(uint8_t* dst, const uint8_t* s) { \
        lv_avx2::chroma8<mode>(lv_avx2::rows8_avx2{dst}, s);                  \
    }
KRV_INTRA_CHROMABUF_AVX2(0, dc)
KRV_INTRA_CHROMABUF_AVX2(1, h)
KRV_INTRA_CHROMABUF_AVX2(2, v)
KRV_INTRA_CHROMABUF_AVX2(3, plane)
KRV_INTRA_CHROMABUF_AVX2(4, dcl)
KRV_INTRA_CHROMABUF_AVX2(5, dct)
KRV_INTRA_CHROMABUF_AVX2(6, dc128)
#undef KRV_INTRA_CHROMABUF_AVX2
KRV_TARGET_END

#undef KRV_INTRA_NXN
#undef KRV_INTRA_8X8
#undef KRV_INTRA_8X8REF
#undef KRV_INTRA_4X4
#undef KRV_INTRA_CHROMA
#undef KRV_INTRA_16

}  // namespace ns_avc
