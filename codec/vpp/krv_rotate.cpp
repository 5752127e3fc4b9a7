#include "codec/vpp/krv_rotate.h"

#include <immintrin.h>

#include <new>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_target.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

constexpr int32_t kMethodId = 2;
constexpr int32_t kFormatLuma = 3328;

bool Aligned16(int64_t v) {
    return (v & 15) == 0;
}

// Eight rows of bytes (r[0] the first) transposed a 4-column group at a time: c[0] holds
// columns 0 and 1 (eight bytes each, rows in order), c[1] columns 2 and 3, and so on.
inline void Transpose8Rows(const __m128i (&r)[8], bool high, __m128i (&c)[4]) {
    const auto bytes = [high](__m128i x, __m128i y) { return high ? _mm_unpackhi_epi8(x, y) : _mm_unpacklo_epi8(x, y); };
    const __m128i a0 = bytes(r[0], r[1]), a1 = bytes(r[2], r[3]);
    const __m128i a2 = bytes(r[4], r[5]), a3 = bytes(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    c[0] = _mm_unpacklo_epi32(b0, b2), c[1] = _mm_unpackhi_epi32(b0, b2);
    c[2] = _mm_unpacklo_epi32(b1, b3), c[3] = _mm_unpackhi_epi32(b1, b3);
}

// Stores column pairs: column n to out + n · step (step negative for the counter-clockwise
// turn, whose destination rows run upwards).
inline void StoreColumns(const __m128i (&c)[4], uint8_t* out, int64_t step) {
    for (int n = 0; n < 4; ++n) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (2 * n) * step), c[n]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (2 * n + 1) * step), _mm_unpackhi_epi64(c[n], c[n]));
    }
}

// Half-size planes (sides multiples of 8): blocks of 8 source rows by 16 columns (8 at the
// end of a row). Clockwise, source column k becomes destination row k with the rows
// bottom up at column h - 8 - i; counter-clockwise, destination row w - 1 - k with the rows
// top down at column i. Unaligned loads and stores throughout.
template <bool Clockwise>
void QuarterTurn(const uint8_t* s, uint8_t* d, int32_t w, int32_t h, int32_t ss, int32_t ds) {
    const int64_t step = Clockwise ? ds : -int64_t(ds);
    for (int32_t i = 0; i + 8 <= h; i += 8) {
        const uint8_t* rows[8];
        for (int n = 0; n < 8; ++n) rows[n] = s + int64_t(Clockwise ? i + 7 - n : i + n) * ss;
        uint8_t* out = Clockwise ? d + (h - 8 - i) : d + int64_t(w - 1) * ds + i;
        int32_t k = 0;
        __m128i r[8], c[4];
        for (; k + 16 <= w; k += 16, out += 16 * step) {
            for (int n = 0; n < 8; ++n) r[n] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[n] + k));
            Transpose8Rows(r, false, c);
            StoreColumns(c, out, step);
            Transpose8Rows(r, true, c);
            StoreColumns(c, out + 8 * step, step);
        }
        if (k + 8 <= w) {
            for (int n = 0; n < 8; ++n) r[n] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[n] + k));
            Transpose8Rows(r, false, c);
            StoreColumns(c, out, step);
        }
    }
}

// Full-size planes (sides multiples of 16): blocks of 16 rows by 16 columns, each column a
// whole 16-byte store. Four rounds of pairwise interleaving (bytes, words, double words,
// quad words) leave column c in register bit-reverse(c).
template <bool Clockwise>
void QuarterTurn16(const uint8_t* s, uint8_t* d, int32_t w, int32_t h, int32_t ss, int32_t ds) {
    static constexpr int kColumnAt[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    const int64_t step = Clockwise ? ds : -int64_t(ds);
    for (int32_t i = 0; i + 16 <= h; i += 16) {
        const uint8_t* rows[16];
        for (int n = 0; n < 16; ++n) rows[n] = s + int64_t(Clockwise ? i + 15 - n : i + n) * ss;
        uint8_t* out = Clockwise ? d + (h - 16 - i) : d + int64_t(w - 1) * ds + i;
        for (int32_t k = 0; k + 16 <= w; k += 16, out += 16 * step) {
            __m128i r[16], t[16];
#pragma GCC unroll 16
            for (int n = 0; n < 16; ++n) r[n] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[n] + k));
#pragma GCC unroll 8
            for (int m = 0; m < 8; ++m)
                t[m] = _mm_unpacklo_epi8(r[2 * m], r[2 * m + 1]), t[m + 8] = _mm_unpackhi_epi8(r[2 * m], r[2 * m + 1]);
#pragma GCC unroll 8
            for (int m = 0; m < 8; ++m)
                r[m] = _mm_unpacklo_epi16(t[2 * m], t[2 * m + 1]), r[m + 8] = _mm_unpackhi_epi16(t[2 * m], t[2 * m + 1]);
#pragma GCC unroll 8
            for (int m = 0; m < 8; ++m)
                t[m] = _mm_unpacklo_epi32(r[2 * m], r[2 * m + 1]), t[m + 8] = _mm_unpackhi_epi32(r[2 * m], r[2 * m + 1]);
#pragma GCC unroll 8
            for (int m = 0; m < 8; ++m)
                r[m] = _mm_unpacklo_epi64(t[2 * m], t[2 * m + 1]), r[m + 8] = _mm_unpackhi_epi64(t[2 * m], t[2 * m + 1]);
#pragma GCC unroll 16
            for (int c = 0; c < 16; ++c) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c * step), r[kColumnAt[c]]);
        }
    }
}

// The bytes of a 16-byte group in reverse order: words reversed, then the bytes of each word.
inline __m128i Reverse16Sse2(__m128i x) {
    x = _mm_shufflelo_epi16(x, 0x1b);
    x = _mm_shufflehi_epi16(x, 0x1b);
    x = _mm_shuffle_epi32(x, 0x4e);
    return _mm_or_si128(_mm_srli_epi16(x, 8), _mm_slli_epi16(x, 8));
}

// Half turns in groups of G bytes; the width a multiple of G.
template <int G>
void HalfTurnSse2(const uint8_t* s, uint8_t* d, int32_t w, int32_t h, int32_t ss, int32_t ds) {
    for (int32_t i = 0; i < h; ++i) {
        const uint8_t* row = s + int64_t(i) * ss;
        uint8_t* mirror = d + int64_t(h - 1 - i) * ds;
        for (int32_t k = 0; k + G <= w; k += G) {
            if constexpr (G == 16) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(mirror + w - 16 - k), Reverse16Sse2(x));
            } else {
                const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k));
                // The eight bytes in the high half reversed come down to the low half.
                _mm_storel_epi64(reinterpret_cast<__m128i*>(mirror + w - 8 - k),
                                 Reverse16Sse2(_mm_slli_si128(x, 8)));
            }
        }
    }
}

}  // namespace

// ---- plain members

void krv_rotate90(const uint8_t* s, uint8_t* d, int32_t w, int32_t h, int32_t ss, int32_t ds) {
    for (int32_t i = 0; i < h; ++i)
        for (int32_t k = 0; k < w; ++k)
            d[int64_t(k) * ds + (h - 1 - i)] = s[int64_t(i) * ss + k];
}

void krv_rotate180(const uint8_t* s, uint8_t* d, int32_t w, int32_t h, int32_t ss, int32_t ds) {
    for (int32_t i = 0; i < h; ++i)
        for (int32_t k = 0; k < w; ++k)
            d[int64_t(h - 1 - i) * ds + (w - 1 - k)] = s[int64_t(i) * ss + k];
}

void krv_rotate270(const uint8_t* s, uint8_t* d, int32_t w, int32_t h, int32_t ss, int32_t ds) {
    for (int32_t i = 0; i < h; ++i)
        for (int32_t k = 0; k < w; ++k)
            d[int64_t(w - 1 - k) * ds + i] = s[int64_t(i) * ss + k];
}

// ---- SIMD members (unaligned accesses: planes 1 and 2 are not checked for alignment)

void krv_rotate90_sse2(const uint8_t* s, uint8_t* d, int32_t w, int32_t h, int32_t ss, int32_t ds) {
    QuarterTurn16<true>(s, d, w, h, ss, ds);
}
void krv_rotate90_half_sse2(const uint8_t* s, uint8_t* d, int32_t w, int32_t h, int32_t ss, int32_t ds) {
    QuarterTurn<true>(s, d, w, h, ss, ds);
}
void krv_rotate270_sse2(const uint8_t* s, uint8_t* d, int32_t w, int32_t h, int32_t ss, int32_t ds) {
    QuarterTurn16<false>(s, d, w, h, ss, ds);
}
void krv_rotate270_half_sse2(const uint8_t* s, uint8_t* d, int32_t w, int32_t h, int32_t ss, int32_t ds) {
    QuarterTurn<false>(s, d, w, h, ss, ds);
}
void krv_rotate180_sse2(const uint8_t* s, uint8_t* d, int32_t w, int32_t h, int32_t ss, int32_t ds) {
    HalfTurnSse2<16>(s, d, w, h, ss, ds);
}
void krv_rotate180_half_sse2(const uint8_t* s, uint8_t* d, int32_t w, int32_t h, int32_t ss, int32_t ds) {
    HalfTurnSse2<8>(s, d, w, h, ss, ds);
}

KRV_TARGET_BEGIN("ssse3")
// One byte shuffle reverses a group.
void krv_rotate180_ssse3(const uint8_t* s, uint8_t* d, int32_t w, int32_t h, int32_t ss, int32_t ds) {
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    for (int32_t i = 0; i < h; ++i)
        for (int32_t k = 0; k + 16 <= w; k += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + int64_t(i) * ss + k));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + int64_t(h - 1 - i) * ds + w - 16 - k),
                             _mm_shuffle_epi8(x, reverse));
        }
}
void krv_rotate180_half_ssse3(const uint8_t* s, uint8_t* d, int32_t w, int32_t h, int32_t ss, int32_t ds) {
    const __m128i reverse = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1);
    for (int32_t i = 0; i < h; ++i)
        for (int32_t k = 0; k + 8 <= w; k += 8) {
            const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + int64_t(i) * ss + k));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + int64_t(h - 1 - i) * ds + w - 8 - k),
                             _mm_shuffle_epi8(x, reverse));
        }
}
KRV_TARGET_END

// ---- the algorithm

krvCRotate* krvCRotate::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCRotate(cpu_flags);  // the caller owns it
}

krvCRotate::krvCRotate(uint32_t cpu_flags) : krvIVppAlgoBase(kMethodId) {
    kernels_[1][0] = kernels_[1][1] = &krv_rotate90;
    kernels_[2][0] = kernels_[2][1] = &krv_rotate180;
    kernels_[3][0] = kernels_[3][1] = &krv_rotate270;
    if (cpu_flags & ns_util::krv_cpu::sse2) {
        kernels_[1][0] = &krv_rotate90_sse2;
        kernels_[1][1] = &krv_rotate90_half_sse2;
        kernels_[2][0] = &krv_rotate180_sse2;
        kernels_[2][1] = &krv_rotate180_half_sse2;
        kernels_[3][0] = &krv_rotate270_sse2;
        kernels_[3][1] = &krv_rotate270_half_sse2;
    }
    if (cpu_flags & ns_util::krv_cpu::ssse3) {
        kernels_[2][0] = &krv_rotate180_ssse3;
        kernels_[2][1] = &krv_rotate180_half_ssse3;
    }
}

krv_result krvCRotate::SetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::rotate_null_value;
    if (id != 0) return rc::rotate_unknown_param;
    mode_ = *static_cast<const int32_t*>(value);
    return 0;
}

krv_result krvCRotate::Process(krvPicture* in, krvPicture* out) {
    const int32_t w = in->width, h = in->height;
    if (!Aligned16(w) || !Aligned16(h) || !Aligned16(in->stride[0]) ||
        !Aligned16(int64_t(reinterpret_cast<uintptr_t>(in->plane[0]))) || !Aligned16(out->stride[0]) ||
        !Aligned16(int64_t(reinterpret_cast<uintptr_t>(out->plane[0]))))
        return rc::rotate_unaligned;
    // Any stored mode but 1-3 names no kernel.
    if (mode_ < 1 || mode_ > 3) return rc::rotate_no_mode;
    const krv_rotate_fn full = kernels_[mode_][0], half = kernels_[mode_][1];
    full(in->plane[0], out->plane[0], w, h, in->stride[0], out->stride[0]);
    if (in->format == kFormatLuma) return 0;
    const bool full_size = in->format == ns_util::VIDEOFMT_I444 || in->format == ns_util::VIDEOFMT_RGB_PLANAR;
    for (int p = 1; p < 3; ++p) {
        if (full_size)
            full(in->plane[p], out->plane[p], w, h, in->stride[1], out->stride[1]);
        else
            half(in->plane[p], out->plane[p], w / 2, h / 2, in->stride[1], out->stride[1]);
    }
    return 0;
}

}  // namespace ns_vpp
