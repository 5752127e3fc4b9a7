// SSE2 and AVX2 members of the bilinear up-sampler's kernels (krv_upsample_bilinear.cpp
// holds the plain ones and chooses among them by the CPU flags).
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_target.h"
#include "codec/vpp/krv_upsample_bilinear.h"

namespace ns_vpp {

namespace {

// Eight 16-bit lanes.
struct lanes128 {
    using reg = __m128i;
    static constexpr int N = 8;
    // Reads exactly 8 bytes and widens them without sign, so 255 stays 255 in its lane.
    static reg load8(const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    }
    static reg load16(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store16(int16_t* p, reg v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    // Saturates each signed lane to 0..255 and writes 8 bytes. The pack puts a second copy in the
    // upper half, which is not stored.
    static void store8(uint8_t* p, reg v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v)); }
    static reg set1(int32_t v) { return _mm_set1_epi16(int16_t(v)); }
    // Keeps the low 16 bits of each product, which are the same for signed and unsigned lanes.
    static reg mul(reg a, reg b) { return _mm_mullo_epi16(a, b); }
    static reg add(reg a, reg b) { return _mm_add_epi16(a, b); }
    static reg sub(reg a, reg b) { return _mm_sub_epi16(a, b); }
    // The shift is logical and takes the lane as unsigned: 0xFF00 becomes 0x00FF, not -1.
    static reg shr8(reg a) { return _mm_srli_epi16(a, 8); }

    // The R phases of eight source columns (bytes in 16-bit lanes) interleaved: 8·R bytes.
    template <int R>
    static void StorePhases(uint8_t* out, const reg (&o)[R]) {
        // Interleaving the words first gives a0 b0 a1 b1 and so on, so the pack to bytes already
        // leaves the 16 output bytes in order.
        if constexpr (R == 2) {
            const __m128i packed = _mm_packus_epi16(_mm_unpacklo_epi16(o[0], o[1]), _mm_unpackhi_epi16(o[0], o[1]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
        } else if constexpr (R == 4) {
            // Two rounds of unpacking, by words and then by pairs of words, bring the four phases
            // of a column together. Columns 0-3 make the first 16 bytes and columns 4-7 the
            // second.
            const __m128i lo01 = _mm_unpacklo_epi16(o[0], o[1]), hi01 = _mm_unpackhi_epi16(o[0], o[1]);
            const __m128i lo23 = _mm_unpacklo_epi16(o[2], o[3]), hi23 = _mm_unpackhi_epi16(o[2], o[3]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                             _mm_packus_epi16(_mm_unpacklo_epi32(lo01, lo23), _mm_unpackhi_epi32(lo01, lo23)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                             _mm_packus_epi16(_mm_unpacklo_epi32(hi01, hi23), _mm_unpackhi_epi32(hi01, hi23)));
        } else {
            // Other ratios, such as 3, pack each phase to bytes and interleave them one at a time.
            // Byte q * R + p is phase p of column q, so with R = 3 column 2 fills bytes 6, 7 and
            // 8.
            alignas(16) uint8_t phase[R][16];
            for (int p = 0; p < R; ++p)
                _mm_store_si128(reinterpret_cast<__m128i*>(phase[p]), _mm_packus_epi16(o[p], o[p]));
            for (int q = 0; q < 8; ++q)
                for (int p = 0; p < R; ++p) out[q * R + p] = phase[p][q];
        }
    }
};

namespace sse2 {
using V = lanes128;
#include "codec/vpp/krv_upsample_bilinear_simd.inc"
}  // namespace sse2

KRV_TARGET_BEGIN("avx2")

// Sixteen 16-bit lanes; the phases are interleaved a 128-bit half at a time.
struct lanes256 {
    using reg = __m256i;
    static constexpr int N = 16;
    static reg load8(const uint8_t* p) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static reg load16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store16(int16_t* p, reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static void store8(uint8_t* p, reg v) {
        // The pack works within each 128-bit half, so its quadwords are low, low, high, high. The
        // selector 0x08 brings quadwords 0 and 2 together as the 16 bytes in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
    }
    static reg set1(int32_t v) { return _mm256_set1_epi16(int16_t(v)); }
    static reg mul(reg a, reg b) { return _mm256_mullo_epi16(a, b); }
    static reg add(reg a, reg b) { return _mm256_add_epi16(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_epi16(a, b); }
    static reg shr8(reg a) { return _mm256_srli_epi16(a, 8); }

    template <int R>
    static void StorePhases(uint8_t* out, const reg (&o)[R]) {
        // Columns 0-7 sit in the low halves and 8-15 in the high ones. Splitting them first keeps
        // the output in column order, which interleaving within 256-bit lanes would not.
        __m128i lo[R], hi[R];
        for (int p = 0; p < R; ++p) {
            lo[p] = _mm256_castsi256_si128(o[p]);
            hi[p] = _mm256_extracti128_si256(o[p], 1);
        }
        lanes128::StorePhases<R>(out, lo);
        // The first eight columns filled 8 * R bytes, so with R = 3 the second half starts at byte
        // 24.
        lanes128::StorePhases<R>(out + 8 * R, hi);
    }
};

namespace avx2 {
using V = lanes256;
#include "codec/vpp/krv_upsample_bilinear_simd.inc"
}  // namespace avx2

KRV_TARGET_END

}  // namespace

// Slot i of fixed serves ratio i + 1. Both slots of across and of down receive the same function,
// which has to tell the cases apart by its argument k.
void krv_upsample_bilinear_kernels(uint32_t cpu_flags, krv_upsample_fixed_fn (&fixed)[4],
                                   krv_upsample_across_fn (&across)[2], krv_upsample_down_fn (&down)[2]) {
    fixed[0] = &krv_upsample_copy;
    fixed[1] = fixed[2] = fixed[3] = &krv_upsample_fixed;
    across[0] = across[1] = &krv_upsample_across;
    down[0] = down[1] = &krv_upsample_down;
    // Slot 0, the row copy, keeps its plain function under every flag.
    if (cpu_flags & ns_util::krv_cpu::sse2) {
        fixed[1] = &sse2::Fixed<2>, fixed[2] = &sse2::Fixed<3>, fixed[3] = &sse2::Fixed<4>;
        across[0] = across[1] = &sse2::Across;
        down[0] = down[1] = &sse2::Down;
    }
    // Tested after SSE2 so that its members replace the narrower ones when both flags are set.
    if (cpu_flags & ns_util::krv_cpu::avx2) {
        fixed[1] = &avx2::Fixed<2>, fixed[2] = &avx2::Fixed<3>, fixed[3] = &avx2::Fixed<4>;
        across[0] = across[1] = &avx2::Across;
        down[0] = down[1] = &avx2::Down;
    }
}

}  // namespace ns_vpp
