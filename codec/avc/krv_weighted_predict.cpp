/*
 * Applies weights and offsets to blocks of samples, and sums or scales whole planes, with portable
 * and SSE2 kernels for each job. Constructing the object fills its function slots with the
 * portable kernels and then replaces them if the SSE2 level is chosen. SumPixels and ScalePixels
 * send the columns a vector kernel can take through the slots and finish the rest with the
 * portable code. The block weighting slots are indexed by width: 4, 8, then 16.
 */
#include "codec/avc/krv_weighted_predict.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

inline uint8_t clip1(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

template <int W>
void weight_rows(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd, int weight,
                 int offset) {
    // With log_wd 0 there is nothing to round, and 1 << -1 would be undefined. For sample 100,
    // weight 40, log_wd 5 and offset 3, the result is (4000 + 16) >> 5 = 125, plus 3 = 128.
    const int round = log_wd > 0 ? 1 << (log_wd - 1) : 0;
    for (int y = 0; y < rows; ++y, dst += ds, src += ss)
        for (int x = 0; x < W; ++x)
            dst[x] = clip1(((src[x] * weight + round) >> log_wd) + offset);
}

}  // namespace

// Returns null if the object cannot be made; error is optional and is set to 0 on success.
krvCWeightedPredict* krvCWeightedPredict::Create(uint32_t flags, uint32_t* error) {
    auto wp = ns_util::krv_make_unique<krvCWeightedPredict>(flags);
    if (error) *error = wp ? 0 : kWeightedPredictNoObject;
    return wp.release();  // the caller owns it
}

krvCWeightedPredict::krvCWeightedPredict(uint32_t flags)
    : BlockSum(krv_wp_sum_generic),
      Scale(krv_wp_scale_generic),
      Weight{krv_wp_weight_w4_generic, krv_wp_weight_w8_generic, krv_wp_weight_w16_generic} {
    // The slots already hold portable kernels, so a level other than SSE2 leaves them callable.
    ns_util::krv_choose_kernels(flags, [this](uint32_t level) {
        if (level != ns_util::krv_cpu::sse2) return;
        BlockSum = krv_wp_sum_sse2;
        Scale = krv_wp_scale_sse2;
        Weight[0] = krv_wp_weight_w4_sse2;
        Weight[1] = krv_wp_weight_w8_sse2;
        Weight[2] = krv_wp_weight_w16_sse2;
    });
}

namespace {

// The columns the vector slots may take.
int vector_width(int width) {
    // Widths from 16 up are rounded down to a multiple of 8, since the SSE2 kernels take 16
    // columns at a time and at most one group of 8 after them: 30 gives 24, 16 to 23 give 16.
    // Narrower planes use only the portable code.
    return width >= 16 ? width & ~7 : 0;
}

}  // namespace

uint32_t krvCWeightedPredict::SumPixels(const uint8_t* plane, int32_t stride, int width, int height) const {
    const int body = vector_width(width);
    uint32_t sum = body ? BlockSum(plane, stride, body, height) : 0;
    if (body < width) sum += krv_wp_sum_generic(plane + body, stride, width - body, height);
    return sum;
}

// The weight is in 1/32 steps, from the fixed shift of 5: 32 leaves the samples unchanged and 40
// turns 100 into 125.
void krvCWeightedPredict::ScalePixels(uint8_t* dst, const uint8_t* src, int32_t stride, int width, int height,
                                      int weight) const {
    const int body = vector_width(width);
    if (body) Scale(dst, src, stride, body, height, weight, 5);
    if (body < width) krv_wp_scale_generic(dst + body, src + body, stride, width - body, height, weight, 5);
}

// The 32-bit sum has room for 16843009 samples of 255, so a 4096x4096 plane still fits.
uint32_t krv_wp_sum_generic(const uint8_t* src, int32_t stride, int width, int height) {
    uint32_t sum = 0;
    for (int y = 0; y < height; ++y, src += stride)
        for (int x = 0; x < width; ++x)
            sum += src[x];
    return sum;
}

void krv_wp_scale_generic(uint8_t* dst, const uint8_t* src, int32_t stride, int width, int height, int weight,
                          int shift) {
    // shift must be at least 1 here; unlike weight_rows there is no case for 0.
    const int round = 1 << (shift - 1);
    for (int y = 0; y < height; ++y, dst += stride, src += stride)
        for (int x = 0; x < width; ++x)
            dst[x] = clip1((src[x] * weight + round) >> shift);
}

void krv_wp_weight_w4_generic(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd,
                              int weight, int offset) {
    weight_rows<4>(dst, ds, src, ss, rows, log_wd, weight, offset);
}
void krv_wp_weight_w8_generic(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd,
                              int weight, int offset) {
    weight_rows<8>(dst, ds, src, ss, rows, log_wd, weight, offset);
}
void krv_wp_weight_w16_generic(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd,
                               int weight, int offset) {
    weight_rows<16>(dst, ds, src, ss, rows, log_wd, weight, offset);
}

// ---- SSE2: 16-bit lanes hold every intermediate for the slice header's weights, offsets
// and shifts, so the results are the portable ones.

namespace {

// Reads exactly 8 bytes, with no alignment needed, and zero-extends them to 16 bits.
inline __m128i widen8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// ((s · weight + round) >> shift) + offset for 8 widened samples.
inline __m128i weigh(__m128i s, __m128i weight, __m128i round, __m128i shift, __m128i offset) {
    // Only the low 16 bits of the product are kept, so it must fit a signed lane: 255 * 127 + 64 =
    // 32449 does. The shift is arithmetic, so negative products round down as in the portable
    // code.
    return _mm_add_epi16(_mm_sra_epi16(_mm_add_epi16(_mm_mullo_epi16(s, weight), round), shift), offset);
}

// Holds the spread constants so that they are set up once per block, not once per row. The shift
// count sits in the low part of its register, where _mm_sra_epi16 expects it.
struct weight_terms {
    __m128i weight, round, shift, offset;
    weight_terms(int log_wd, int w, int offset_value)
        : weight(_mm_set1_epi16(static_cast<int16_t>(w))),
          round(_mm_set1_epi16(static_cast<int16_t>(log_wd > 0 ? 1 << (log_wd - 1) : 0))),
          shift(_mm_cvtsi32_si128(log_wd)),
          offset(_mm_set1_epi16(static_cast<int16_t>(offset_value))) {}
    __m128i operator()(__m128i s) const { return weigh(s, weight, round, shift, offset); }
};

}  // namespace

void krv_wp_weight_w4_sse2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd,
                           int weight, int offset) {
    const weight_terms t(log_wd, weight, offset);
    for (int y = 0; y < rows; ++y, dst += ds, src += ss) {
        int32_t in;
        // Copying 4 bytes avoids reading past a narrow block and needs no alignment.
        std::memcpy(&in, src, 4);
        const __m128i s = _mm_unpacklo_epi8(_mm_cvtsi32_si128(in), _mm_setzero_si128());
        // Packing with unsigned saturation does the work of clip1. Only the low 4 bytes are used,
        // so the second operand does not matter.
        const int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(t(s), s));
        std::memcpy(dst, &out, 4);
    }
}

void krv_wp_weight_w8_sse2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd,
                           int weight, int offset) {
    const weight_terms t(log_wd, weight, offset);
    for (int y = 0; y < rows; ++y, dst += ds, src += ss) {
        const __m128i r = t(widen8(src));
        // r fills both halves of the pack, and just the low 8 bytes are stored.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(r, r));
    }
}

void krv_wp_weight_w16_sse2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd,
                            int weight, int offset) {
    const weight_terms t(log_wd, weight, offset);
    for (int y = 0; y < rows; ++y, dst += ds, src += ss) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i zero = _mm_setzero_si128();
        // The low and high halves are weighted apart and packed in the same order, so the samples
        // keep their places.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                         _mm_packus_epi16(t(_mm_unpacklo_epi8(s, zero)), t(_mm_unpackhi_epi8(s, zero))));
    }
}

// width must be a multiple of 8, as SumPixels ensures. The absolute difference from zero is the
// sample itself, so each _mm_sad_epu8 yields two sums of 8 samples, one in each 64-bit half.
uint32_t krv_wp_sum_sse2(const uint8_t* src, int32_t stride, int width, int height) {
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (int y = 0; y < height; ++y, src += stride) {
        int x = 0;
        for (; x + 16 <= width; x += 16)
            acc = _mm_add_epi32(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x)), zero));
        if (x < width)  // the odd eighth
            acc = _mm_add_epi32(acc, _mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + x)), zero));
    }
    // Joins the two halves' running sums, each held in the low 32 bits of its half.
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
}

void krv_wp_scale_sse2(uint8_t* dst, const uint8_t* src, int32_t stride, int width, int height, int weight,
                       int shift) {
    // The constructor takes the shift first and the weight second, the reverse of this function's
    // parameters.
    const weight_terms t(shift, weight, 0);
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < height; ++y, dst += stride, src += stride) {
        int x = 0;
        for (; x + 16 <= width; x += 16) {
            const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
            // An aligned store: dst must lie on a 16-byte boundary in each row, so the stride must
            // keep that alignment too. The source may be unaligned.
            _mm_store_si128(reinterpret_cast<__m128i*>(dst + x),
                            _mm_packus_epi16(t(_mm_unpacklo_epi8(s, zero)), t(_mm_unpackhi_epi8(s, zero))));
        }
        // Handles the single group of 8 left over when width is not a multiple of 16.
        if (x < width) {
            const __m128i r = t(widen8(src + x));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(r, r));
        }
    }
}

}  // namespace ns_avc
