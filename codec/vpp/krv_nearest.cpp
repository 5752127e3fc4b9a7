/*
 * Shrinks a plane to a quarter of its width and height by keeping the first sample of each 4 × 4
 * block, without averaging. The constructor picks one of four kernels that give the same bytes,
 * and Process checks the output size, limits the area and runs the kernel on plane 0 only. The
 * kernels take the source size in w and h, while their step is the distance between two sampled
 * rows, four source strides.
 */
#include "codec/vpp/krv_nearest.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_target.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace {

constexpr int32_t kMethodId = 27;

// The rows and columns of the kernels: whole vector groups while they lie inside the row,
// the rest one sample at a time.
template <int Group, class Step>
void Rows(uint8_t* dst, int32_t w, int32_t h, int32_t ds, int32_t step, const uint8_t* src,
          Step vector_step) {
    // Counting down by 4 visits h / 4 rows rounded up: h = 5 takes source rows 0 and 4. A zero or
    // negative h visits none.
    for (int32_t left = h; left > 0; left -= 4, dst += ds, src += step) {
        int32_t x = 0;
        // A group is loaded only when it lies wholly inside the row, so no byte past w is read;
        // with w = 18 one group of 16 yields four samples and the loop below takes column 16.
        for (; x + Group <= w; x += Group)
            vector_step(src + x, dst + x / 4);
        for (; x < w; x += 4)
            dst[x / 4] = src[x];
    }
}

}  // namespace

void krv_nearest_quarter(uint8_t* dst, int32_t w, int32_t h, int32_t ds, int32_t step, const uint8_t* src) {
    if (h <= 0) return;
    // This is h / 4 rounded up, so h = 5 gives (4 >> 2) + 1 = 2 rows.
    const int32_t rows = ((h - 1) >> 2) + 1;
    const int32_t columns = w > 0 ? ((w - 1) >> 2) + 1 : 0;
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < columns; ++j)
            dst[int64_t(i) * ds + j] = src[int64_t(i) * step + 4 * j];
}

void krv_nearest_quarter_sse2(uint8_t* dst, int32_t w, int32_t h, int32_t ds, int32_t step,
                              const uint8_t* src) {
    Rows<16>(dst, w, h, ds, step, src, [](const uint8_t* s, uint8_t* d) {
        // Byte 0 of each 32-bit group: mask, then pack twice.
        const __m128i x =
            _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), _mm_set1_epi32(0xff));
        // Both packs saturate, so the mask must come first: with each group at 0 to 255 they pass
        // the values through unchanged.
        const __m128i words = _mm_packs_epi32(x, x);
        const int32_t v = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
        std::memcpy(d, &v, 4);
    });
}

KRV_TARGET_BEGIN("ssse3")
void krv_nearest_quarter_ssse3(uint8_t* dst, int32_t w, int32_t h, int32_t ds, int32_t step,
                               const uint8_t* src) {
    // An index of -1 has its top bit set, which makes the shuffle write zero; the four kept
    // samples gather in the low 32 bits.
    const __m128i pick = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (int32_t left = h; left > 0; left -= 4, dst += ds, src += step) {
        int32_t x = 0;
        for (; x + 16 <= w; x += 16) {
            const __m128i v =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x)), pick);
            const int32_t out = _mm_cvtsi128_si32(v);
            std::memcpy(dst + x / 4, &out, 4);
        }
        for (; x < w; x += 4)
            dst[x / 4] = src[x];
    }
}
KRV_TARGET_END

KRV_TARGET_BEGIN("avx2")
void krv_nearest_quarter_avx2(uint8_t* dst, int32_t w, int32_t h, int32_t ds, int32_t step,
                              const uint8_t* src) {
    // The 256-bit shuffle cannot move bytes across its 128-bit halves, so the pattern is repeated
    // and each half collects its own four samples.
    const __m256i pick = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4,
                                          8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (int32_t left = h; left > 0; left -= 4, dst += ds, src += step) {
        int32_t x = 0;
        for (; x + 32 <= w; x += 32) {
            const __m256i v =
                _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x)), pick);
            // The two 4-byte groups of the halves joined.
            const __m128i joined =
                _mm_unpacklo_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
            // Exactly 8 bytes are stored for 32 source columns, so the write does not run past the
            // samples produced.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x / 4), joined);
        }
        for (; x < w; x += 4)
            dst[x / 4] = src[x];
    }
}
KRV_TARGET_END

krvCNearest::krvCNearest(uint32_t cpu_flags) : krvIVppAlgoBase(kMethodId), kernel_(&krv_nearest_quarter) {
    // The tests run from narrowest to widest and each match overwrites the last, so this order
    // must be kept for the widest flagged kernel to win.
    if (cpu_flags & ns_util::krv_cpu::sse2) kernel_ = &krv_nearest_quarter_sse2;
    if (cpu_flags & ns_util::krv_cpu::ssse3) kernel_ = &krv_nearest_quarter_ssse3;
    if (cpu_flags & ns_util::krv_cpu::avx2) kernel_ = &krv_nearest_quarter_avx2;
}

krv_result krvCNearest::Process(krvPicture* in, krvPicture* out) {
    const int32_t w = in->region_width, h = in->region_height;
    // Sizes are accepted in pairs: a quarter of 480 admits 479 or 480, since 481 ^ 480 = 1, but
    // not 481, since 481 ^ 482 = 3. A quarter of 481 admits 481 or 482.
    const int32_t q = w / 4, r = h / 4;
    // The output sizes differ from the quarters in bit 0 at most, counting from one.
    if (((q + 1) ^ (out->region_width + 1)) & ~1 || ((r + 1) ^ (out->region_height + 1)) & ~1)
        return krv_vpp_rc::nearest_size_mismatch;
    // ⌈W / 4⌉ can be one more than the accepted output region (1922 wide: 481 into 480):
    // the writes stop at the output region.
    const int32_t columns = std::min(w, 4 * out->region_width), rows = std::min(h, 4 * out->region_height);
    // For 1922 columns into 480 the limit is min(1922, 1920) = 1920, which the kernel turns into
    // 480 samples.
    kernel_(out->plane[0], columns, rows, out->stride[0], 4 * in->stride[0], in->plane[0]);
    return 0;
}

}  // namespace ns_vpp
