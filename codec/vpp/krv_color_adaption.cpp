/*
 * Maps every sample of a picture region through a fixed-point scale and offset, either squeezing
 * full range into video range or stretching it back. The constructor fills a table of four kernels
 * once, from the CPU flags; Process then picks one luma and one chroma entry by the current mode
 * and runs them over the three planes. Each mapping exists as a scalar function and as 16-bit SSE2
 * arithmetic. The two forms must agree bit for bit, because the SSE2 kernels finish the tail of
 * each row with the scalar function.
 */
#include "codec/vpp/krv_color_adaption.h"

#include <immintrin.h>

#include <algorithm>
#include <new>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

constexpr int32_t kMethodId = 13;

template <class Map>
void EachSample(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t w, int32_t h, Map map) {
    // The row offset is computed in 64 bits so that a large stride times a row number cannot
    // overflow; bytes between the width and the stride are left untouched.
    for (int32_t j = 0; j < h; ++j)
        for (int32_t i = 0; i < w; ++i)
            dst[int64_t(j) * ds + i] = map(src[int64_t(j) * ss + i]);
}

// Only the expanding mappings can leave 0..255: luma 0 gives -19 and luma 255 gives 278 before the
// clamp.
uint8_t Clamp(int32_t v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// 16 samples per step in 16-bit lanes through `lanes`, the rest through `map`.
template <class Lanes, class Map>
void EachSampleSse2(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t w, int32_t h,
                    Lanes lanes, Map map) {
    const __m128i z = _mm_setzero_si128();
    for (int32_t j = 0; j < h; ++j) {
        const uint8_t* s = src + int64_t(j) * ss;
        uint8_t* d = dst + int64_t(j) * ds;
        int32_t i = 0;
        for (; i + 16 <= w; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            // Unpacking against zero widens the bytes to 16-bit lanes, low eight first, and the
            // pack takes the halves in the same order, so samples keep their places. The pack
            // reads lanes as signed and saturates to 0..255, which stands in for Clamp.
            const __m128i out =
                _mm_packus_epi16(lanes(_mm_unpacklo_epi8(x, z)), lanes(_mm_unpackhi_epi8(x, z)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), out);
        }
        // Up to 15 samples remain here, or the whole row when it is narrower than 16; reading a
        // full vector instead would run past the row.
        for (; i < w; ++i)
            d[i] = map(s[i]);
    }
}

uint8_t LumaCompress(uint8_t s) {
    // The 128 rounds the division by 256. Black 0 becomes 16, and 255 becomes 218 + 16 = 234.
    return Clamp(((s * 219 + 128) >> 8) + 16);
}
uint8_t ChromaCompress(uint8_t s) {
    return Clamp(((s * 224 + 128) >> 8) + 16);
}
uint8_t LumaExpand(uint8_t s) {
    // 2320 is 16 × 149 less 64, the rounding half of the divisor 128. So 16 gives 64 >> 7 = 0 and
    // 235 gives 32695 >> 7 = 255.
    return Clamp((s * 149 - 2320) >> 7);
}
uint8_t ChromaExpand(uint8_t s) {
    // 9312 is 128 × 73 less the rounding half 32, so neutral 128 stays 128. At the ends 16 gives
    // -128 + 128 = 0, while 240 gives 256 and needs the clamp.
    return Clamp(((s * 73 - 9312) >> 6) + 128);
}

}  // namespace

void krv_range_luma_compress(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    EachSample(s, ss, d, ds, w, h, LumaCompress);
}
void krv_range_chroma_compress(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    EachSample(s, ss, d, ds, w, h, ChromaCompress);
}
void krv_range_luma_expand(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    EachSample(s, ss, d, ds, w, h, LumaExpand);
}
void krv_range_chroma_expand(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    EachSample(s, ss, d, ds, w, h, ChromaExpand);
}

// ((s × 219 >> 7) + 33) >> 1 from the unsigned 16-bit product is the rounded scalar value.
void krv_range_luma_compress_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w,
                                  int32_t h) {
    EachSampleSse2(
        s, ss, d, ds, w, h,
        [](__m128i x) {
            // The product reaches 55845, beyond the signed 16-bit range, so the shift has to be
            // the logical one.
            const __m128i p = _mm_srli_epi16(_mm_mullo_epi16(x, _mm_set1_epi16(219)), 7);
            return _mm_srli_epi16(_mm_add_epi16(p, _mm_set1_epi16(33)), 1);
        },
        LumaCompress);
}

// ((s × 224 − 28544) >> 8) + 128: the product wraps in 16 bits, the difference fits.
void krv_range_chroma_compress_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w,
                                    int32_t h) {
    EachSampleSse2(
        s, ss, d, ds, w, h,
        [](__m128i x) {
            const __m128i p = _mm_sub_epi16(_mm_mullo_epi16(x, _mm_set1_epi16(224)), _mm_set1_epi16(28544));
            // The difference lies in -28544..28576 and is signed, so this shift must be
            // arithmetic.
            return _mm_add_epi16(_mm_srai_epi16(p, 8), _mm_set1_epi16(128));
        },
        ChromaCompress);
}

// The product less 2320, saturated at 0, >> 7; the pack saturates at 255.
void krv_range_luma_expand_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w, int32_t h) {
    EachSampleSse2(
        s, ss, d, ds, w, h,
        [](__m128i x) {
            const __m128i p = _mm_subs_epu16(_mm_mullo_epi16(x, _mm_set1_epi16(149)), _mm_set1_epi16(2320));
            return _mm_srli_epi16(p, 7);
        },
        LumaExpand);
}

void krv_range_chroma_expand_sse2(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w,
                                  int32_t h) {
    EachSampleSse2(
        s, ss, d, ds, w, h,
        [](__m128i x) {
            // The largest product is 18615, so nothing wraps here; after the shift and offset the
            // lanes span -18..273, and the pack does the clamping.
            const __m128i p = _mm_sub_epi16(_mm_mullo_epi16(x, _mm_set1_epi16(73)), _mm_set1_epi16(9312));
            return _mm_add_epi16(_mm_srai_epi16(p, 6), _mm_set1_epi16(128));
        },
        ChromaExpand);
}

krvCColorAdaption* krvCColorAdaption::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCColorAdaption(cpu_flags);  // the caller owns it
}

krvCColorAdaption::krvCColorAdaption(uint32_t cpu_flags) : krvIVppAlgoBase(kMethodId) {
    const bool sse2 = (cpu_flags & ns_util::krv_cpu::sse2) != 0;
    // The order, luma pair before chroma pair with compress first in each, is what Process indexes
    // by.
    kernels_[0] = sse2 ? &krv_range_luma_compress_sse2 : &krv_range_luma_compress;
    kernels_[1] = sse2 ? &krv_range_luma_expand_sse2 : &krv_range_luma_expand;
    kernels_[2] = sse2 ? &krv_range_chroma_compress_sse2 : &krv_range_chroma_compress;
    kernels_[3] = sse2 ? &krv_range_chroma_expand_sse2 : &krv_range_chroma_expand;
}

krv_result krvCColorAdaption::SetParam(int32_t id, void* value) {
    // The null check comes first, so a null value with an unknown id reports the null.
    if (value == nullptr) return rc::adaption_null_value;
    if (id != 0) return rc::adaption_unknown_param;
    mode_ = *static_cast<const int32_t*>(value);
    return 0;
}

krv_result krvCColorAdaption::Process(krvPicture* in, krvPicture* out) {
    if (in->region_width != out->region_width || in->region_height != out->region_height)
        return rc::adaption_sizes_differ;
    if (in->format != out->format || in->format != ns_util::VIDEOFMT_I420)
        return rc::adaption_unsupported_format;
    const int32_t w = in->region_width, h = in->region_height;
    const bool expand = mode_ != 0;
    const krv_range_map_fn luma = kernels_[expand ? 1 : 0];
    const krv_range_map_fn chroma = kernels_[expand ? 3 : 2];
    luma(in->plane[0] + int64_t(in->region_y) * in->stride[0] + in->region_x, in->stride[0],
         out->plane[0] + int64_t(out->region_y) * out->stride[0] + out->region_x, out->stride[0], w, h);
    // Chroma offsets and sizes are half those of luma: region column 10 starts at chroma column 5.
    // Both chroma planes are walked with stride[1], so they must share one stride.
    for (int p = 1; p < 3; ++p)
        chroma(in->plane[p] + int64_t(in->region_y >> 1) * in->stride[1] + (in->region_x >> 1), in->stride[1],
               out->plane[p] + int64_t(out->region_y >> 1) * out->stride[1] + (out->region_x >> 1),
               out->stride[1], w / 2, h / 2);
    return 0;
}

}  // namespace ns_vpp
