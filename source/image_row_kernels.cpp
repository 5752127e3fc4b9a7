// Plain row kernels and their SIMD forms. The library stays baseline x86-64: forms above
// SSE2 are compiled for their own level only and reached only through the selected set.
#include "source/image_row_kernels.h"

#include <immintrin.h>

#include <cstring>

#include "codec/util/krv_cpu.h"

namespace Corvane {
namespace {

// ---- plain forms ---------------------------------------------------------------------------

template <int B0, int B2>
void Copy32To24Plain(const uint8_t* src, uint8_t* dst, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i, src += 4, dst += 3) {
        dst[0] = src[B0];
        dst[1] = src[1];
        dst[2] = src[B2];
    }
}

inline uint8_t Bilinear(uint32_t tl, uint32_t tr, uint32_t bl, uint32_t br, uint32_t fx, uint32_t fy) {
    const uint32_t top = tl * (2048 - fx) + tr * fx;
    const uint32_t bottom = bl * (2048 - fx) + br * fx;
    return static_cast<uint8_t>((bottom * fy + top * (2048 - fy)) >> 22);
}

template <uint32_t P>
void BilinearPlain(const uint8_t* top, const uint8_t* bottom, uint32_t fy, const BilinearColumn* columns,
                   uint32_t count, uint8_t* dst) {
    for (uint32_t j = 0; j < count; ++j, dst += P) {
        const BilinearColumn& c = columns[j];
        for (uint32_t k = 0; k < P; ++k) {
            dst[k] = Bilinear(top[c.x0 + k], top[c.x1 + k], bottom[c.x0 + k], bottom[c.x1 + k], c.fx, fy);
        }
    }
}

template <size_t P>
void GatherPlain(const uint8_t* origin, ptrdiff_t rowStep, ptrdiff_t columnStep, uint8_t* dst,
                 ptrdiff_t dstStride, uint32_t rows, uint32_t count) {
    for (uint32_t i = 0; i < rows; ++i, origin += rowStep, dst += dstStride) {
        const uint8_t* s = origin;
        uint8_t* d = dst;
        for (uint32_t j = 0; j < count; ++j, s += columnStep, d += P)
            std::memcpy(d, s, P);
    }
}

// ---- SSE2: quarter turns of 32-bit pixels, 4 x 4 a step ------------------------------------

// Where the pixels of a destination column lie side by side in the source (rowStep of one
// pixel forwards or backwards: the quarter turns), four source loads and a transpose make
// four destination rows; the rest is the plain form's.
void Gather32Sse2(const uint8_t* origin, ptrdiff_t rowStep, ptrdiff_t columnStep, uint8_t* dst,
                  ptrdiff_t dstStride, uint32_t rows, uint32_t count) {
    if (rowStep != 4 && rowStep != -4)
        return GatherPlain<4>(origin, rowStep, columnStep, dst, dstStride, rows, count);
    const bool backwards = rowStep < 0;
    const uint32_t rows4 = rows & ~3u, count4 = count & ~3u;
    for (uint32_t i = 0; i < rows4; i += 4) {
        // Four pixels of the source line that feeds destination rows i..i+3, in order.
        const uint8_t* line = origin + static_cast<ptrdiff_t>(i) * rowStep - (backwards ? 12 : 0);
        uint8_t* d = dst + static_cast<ptrdiff_t>(i) * dstStride;
        for (uint32_t j = 0; j < count4; j += 4, d += 16) {
            __m128i v[4];
            for (int k = 0; k < 4; ++k) {
                v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + (j + k) * columnStep));
                if (backwards) v[k] = _mm_shuffle_epi32(v[k], 0x1B);
            }
            const __m128i t0 = _mm_unpacklo_epi32(v[0], v[1]), t1 = _mm_unpackhi_epi32(v[0], v[1]);
            const __m128i t2 = _mm_unpacklo_epi32(v[2], v[3]), t3 = _mm_unpackhi_epi32(v[2], v[3]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi64(t0, t2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + dstStride), _mm_unpackhi_epi64(t0, t2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * dstStride), _mm_unpacklo_epi64(t1, t3));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * dstStride), _mm_unpackhi_epi64(t1, t3));
        }
        GatherPlain<4>(origin + i * rowStep + count4 * columnStep, rowStep, columnStep,
                       dst + i * dstStride + count4 * 4, dstStride, 4, count - count4);
    }
    GatherPlain<4>(origin + rows4 * rowStep, rowStep, columnStep, dst + rows4 * dstStride, dstStride,
                   rows - rows4, count);
}

// ---- SSSE3: 32-bit to 24-bit, sixteen pixels a step ----------------------------------------

template <int B0, int B2>
__attribute__((target("ssse3"))) void Copy32To24Ssse3(const uint8_t* src, uint8_t* dst, uint32_t count) {
    const __m128i pick =
        _mm_setr_epi8(B0, 1, B2, B0 + 4, 5, B2 + 4, B0 + 8, 9, B2 + 8, B0 + 12, 13, B2 + 12, -1, -1, -1, -1);
    uint32_t i = 0;
    for (; i + 16 <= count; i += 16, src += 64, dst += 48) {
        const __m128i* s = reinterpret_cast<const __m128i*>(src);
        // Each register packs its four pixels into its low 12 bytes.
        const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(s + 0), pick);
        const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(s + 1), pick);
        const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(s + 2), pick);
        const __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(s + 3), pick);
        __m128i* o = reinterpret_cast<__m128i*>(dst);
        _mm_storeu_si128(o + 0, _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_storeu_si128(o + 1, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        _mm_storeu_si128(o + 2, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
    }
    Copy32To24Plain<B0, B2>(src, dst, count - i);
}

// ---- SSE4.1: bilinear, two pixels a step ---------------------------------------------------

// The four channels of one pixel as 32-bit lanes: (left x (2048 - fx) + right x fx), by one
// multiply-add of the interleaved 16-bit samples and weights.
__attribute__((target("sse4.1"))) inline __m128i HorizontalSse41(const uint8_t* row,
                                                                 const BilinearColumn& c) {
    int32_t l, r;
    std::memcpy(&l, row + c.x0, 4);
    std::memcpy(&r, row + c.x1, 4);
    const __m128i pairs =
        _mm_cvtepu8_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(l), _mm_cvtsi32_si128(r)));  // l0 r0 l1 r1 ...
    const __m128i weights = _mm_set1_epi32(static_cast<int32_t>((c.fx << 16) | (2048 - c.fx)));
    return _mm_madd_epi16(pairs, weights);
}

__attribute__((target("sse4.1"))) inline __m128i VerticalSse41(const uint8_t* top, const uint8_t* bottom,
                                                               const BilinearColumn& c, __m128i fy,
                                                               __m128i gy) {
    const __m128i t = HorizontalSse41(top, c);
    const __m128i b = HorizontalSse41(bottom, c);
    // Below 2^30: the unsigned sum of the plain form fits a signed lane.
    const __m128i sum = _mm_add_epi32(_mm_mullo_epi32(b, fy), _mm_mullo_epi32(t, gy));
    return _mm_srli_epi32(sum, 22);
}

__attribute__((target("sse4.1"))) void Bilinear32Sse41(const uint8_t* top, const uint8_t* bottom, uint32_t fy,
                                                       const BilinearColumn* columns, uint32_t count,
                                                       uint8_t* dst) {
    const __m128i vfy = _mm_set1_epi32(static_cast<int32_t>(fy));
    const __m128i vgy = _mm_set1_epi32(static_cast<int32_t>(2048 - fy));
    uint32_t j = 0;
    for (; j + 2 <= count; j += 2, dst += 8) {
        const __m128i p0 = VerticalSse41(top, bottom, columns[j], vfy, vgy);
        const __m128i p1 = VerticalSse41(top, bottom, columns[j + 1], vfy, vgy);
        const __m128i words = _mm_packus_epi32(p0, p1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(words, words));
    }
    if (j < count) {
        const __m128i p = VerticalSse41(top, bottom, columns[j], vfy, vgy);
        const __m128i words = _mm_packus_epi32(p, p);
        const int32_t px = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
        std::memcpy(dst, &px, 4);
    }
}

}  // namespace

ImageRowKernels SelectImageRowKernels(uint32_t cpuFlags) {
    ImageRowKernels k{Copy32To24Plain<0, 2>, Copy32To24Plain<2, 0>, BilinearPlain<4>,
                      GatherPlain<4>,        BilinearPlain<3>,      GatherPlain<3>};
    if (cpuFlags & ns_util::krv_cpu::sse2) k.gather32 = Gather32Sse2;
    if (cpuFlags & ns_util::krv_cpu::ssse3) {
        k.copy32To24 = Copy32To24Ssse3<0, 2>;
        k.copy32To24SwapRB = Copy32To24Ssse3<2, 0>;
    }
    if (cpuFlags & ns_util::krv_cpu::sse41) k.bilinear32 = Bilinear32Sse41;
    return k;
}

const ImageRowKernels& ActiveImageRowKernels() {
    static const ImageRowKernels kernels = SelectImageRowKernels(ns_util::g_krvCpuFlags);
    return kernels;
}

}  // namespace Corvane
