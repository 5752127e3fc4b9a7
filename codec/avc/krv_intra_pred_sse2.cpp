// SSE2 forms of the intra kernels: all of the 16x16 luma and chroma groups, and the modes
// without a direction of the 4x4 and filtered 8x8 groups. The 16x16 and chroma kernels come
// for the buffer destinations (rows of 16 or 8, 16-byte aligned, written with aligned
// stores; two chroma rows per store) and the in-place ones (any stride, unaligned stores). DC sums come from sums of absolute
// differences against zero; plane rows run in 16-bit lanes, where every value of 8-bit
// samples fits, and the arithmetic shift with unsigned saturation clips as the portable
// kernel does.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "codec/avc/krv_intra_pred.h"
#include "codec/util/krv_sse2_io.h"

namespace ns_avc {
namespace {

using namespace ns_util::sse2_io;

constexpr int kS = kIntraNeighbourStride;

inline int left(const uint8_t* s, int y) {
    return s[kS * y - 1];
}
inline int left_sum(const uint8_t* s, int from, int count) {
    int sum = 0;
    for (int y = from; y < from + count; ++y)
        sum += left(s, y);
    return sum;
}
inline int top_sum16(const uint8_t* s) {
    const __m128i sad = _mm_sad_epu8(load16(s - kS), _mm_setzero_si128());
    return _mm_cvtsi128_si32(sad) + _mm_extract_epi16(sad, 4);
}
inline int top_sum4(const uint8_t* s, int x0) {
    return _mm_cvtsi128_si32(_mm_sad_epu8(load4(s - kS + x0), _mm_setzero_si128()));
}

// Destinations: `Buf` rows of N bytes packed and 16-byte aligned, else rows at `stride`.
template <int N, bool Buf>
struct rows;
template <bool Buf>
struct rows<16, Buf> {
    uint8_t* dst;
    int32_t stride;
    void put(int y, __m128i v) const {
        if constexpr (Buf)
            store16a(dst + 16 * y, v);
        else
            store16(row(dst, stride, y), v);
    }
    void fill(__m128i v) const {
        for (int y = 0; y < 16; ++y)
            put(y, v);
    }
};
template <bool Buf>
struct rows<8, Buf> {
    uint8_t* dst;
    int32_t stride;
    // Rows y and y + 1 from the low halves of a and b.
    void put2(int y, __m128i a, __m128i b) const {
        if constexpr (Buf) {
            store16a(dst + 8 * y, _mm_unpacklo_epi64(a, b));
        } else {
            store8(row(dst, stride, y), a);
            store8(row(dst, stride, y + 1), b);
        }
    }
    void fill(__m128i v) const {
        for (int y = 0; y < 8; y += 2)
            put2(y, v, v);
    }
};

inline __m128i splat(int value) {
    return _mm_set1_epi8(static_cast<char>(value));
}

// Plane prediction: rows of a + 16 − (N/2 − 1)(b + c) + x·b + y·c, shifted by 5 and clipped.
template <int N, class Rows>
void plane(const Rows& out, const uint8_t* s) {
    constexpr int kHalf = N / 2;
    int h = 0, v = 0;
    for (int i = 0; i < kHalf; ++i) {
        h += (i + 1) * (s[-kS + kHalf + i] - s[-kS + kHalf - 2 - i]);
        v += (i + 1) * (left(s, kHalf + i) - left(s, kHalf - 2 - i));
    }
    const int b = N == 16 ? (5 * h + 32) >> 6 : (17 * h + 16) >> 5;
    const int c = N == 16 ? (5 * v + 32) >> 6 : (17 * v + 16) >> 5;
    const int a = 16 * (left(s, N - 1) + s[-kS + N - 1]);
    const __m128i bv = _mm_set1_epi16(static_cast<int16_t>(b)), cv = _mm_set1_epi16(static_cast<int16_t>(c));
    __m128i lo = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(a - (kHalf - 1) * (b + c) + 16)),
                               _mm_mullo_epi16(bv, _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)));
    auto bytes = [](__m128i l, __m128i r) { return _mm_packus_epi16(_mm_srai_epi16(l, 5), _mm_srai_epi16(r, 5)); };
    if constexpr (N == 16) {
        __m128i hi = _mm_add_epi16(lo, _mm_slli_epi16(bv, 3));
        for (int y = 0; y < 16; ++y, lo = _mm_add_epi16(lo, cv), hi = _mm_add_epi16(hi, cv))
            out.put(y, bytes(lo, hi));
    } else {
        for (int y = 0; y < 8; y += 2) {
            const __m128i next = _mm_add_epi16(lo, cv);
            const __m128i pair = bytes(lo, next);  // row y low, row y + 1 high
            out.put2(y, pair, _mm_srli_si128(pair, 8));
            lo = _mm_add_epi16(next, cv);
        }
    }
}

// 16x16 modes 0-6: V, H, DC, plane, DC left, DC top, 128.
template <int Mode, bool Buf>
void luma16(uint8_t* dst, int32_t stride, const uint8_t* s) {
    const rows<16, Buf> out{dst, stride};
    if constexpr (Mode == 0) {
        out.fill(load16(s - kS));
    } else if constexpr (Mode == 1) {
        for (int y = 0; y < 16; ++y)
            out.put(y, splat(left(s, y)));
    } else if constexpr (Mode == 2) {
        out.fill(splat((top_sum16(s) + left_sum(s, 0, 16) + 16) >> 5));
    } else if constexpr (Mode == 3) {
        plane<16>(out, s);
    } else if constexpr (Mode == 4) {
        out.fill(splat((left_sum(s, 0, 16) + 8) >> 4));
    } else if constexpr (Mode == 5) {
        out.fill(splat((top_sum16(s) + 8) >> 4));
    } else {
        out.fill(splat(128));
    }
}

// Chroma DC by quarters; Which: 0 both, 1 left only, 2 top only.
template <int Which, bool Buf>
void chroma_dc(const rows<8, Buf>& out, const uint8_t* s) {
    int q[4];  // top-left, top-right, bottom-left, bottom-right
    if constexpr (Which == 0) {
        const int t0 = top_sum4(s, 0), t1 = top_sum4(s, 4), l0 = left_sum(s, 0, 4), l1 = left_sum(s, 4, 4);
        q[0] = (t0 + l0 + 4) >> 3;
        q[1] = (t1 + 2) >> 2;
        q[2] = (l1 + 2) >> 2;
        q[3] = (t1 + l1 + 4) >> 3;
    } else if constexpr (Which == 1) {
        q[0] = q[1] = (left_sum(s, 0, 4) + 2) >> 2;
        q[2] = q[3] = (left_sum(s, 4, 4) + 2) >> 2;
    } else {
        q[0] = q[2] = (top_sum4(s, 0) + 2) >> 2;
        q[1] = q[3] = (top_sum4(s, 4) + 2) >> 2;
    }
    const __m128i upper = _mm_unpacklo_epi32(splat(q[0]), splat(q[1]));
    const __m128i lower = _mm_unpacklo_epi32(splat(q[2]), splat(q[3]));
    out.put2(0, upper, upper);
    out.put2(2, upper, upper);
    out.put2(4, lower, lower);
    out.put2(6, lower, lower);
}

// Chroma modes 0-6: DC, H, V, plane, DC left, DC top, 128.
template <int Mode, bool Buf>
void chroma8(uint8_t* dst, int32_t stride, const uint8_t* s) {
    const rows<8, Buf> out{dst, stride};
    if constexpr (Mode == 0) {
        chroma_dc<0>(out, s);
    } else if constexpr (Mode == 1) {
        for (int y = 0; y < 8; y += 2)
            out.put2(y, splat(left(s, y)), splat(left(s, y + 1)));
    } else if constexpr (Mode == 2) {
        out.fill(load8(s - kS));
    } else if constexpr (Mode == 3) {
        plane<8>(out, s);
    } else if constexpr (Mode == 6) {
        out.fill(splat(128));
    } else {
        chroma_dc<Mode - 3>(out, s);  // 4 left, 5 top
    }
}

// 4x4 and 8x8 (from the filtered array) modes with no direction: V, H, DC, DC left, DC
// top, 128 (mode codes 0, 1, 2, 9, 10, 11). The 4x4 block is one unaligned 16-byte store;
// the 8x8 one four aligned stores of two rows.
inline __m128i rows4(int a, int b, int c, int d) {
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(splat(a), splat(b)), _mm_unpacklo_epi32(splat(c), splat(d)));
}
template <int Mode>
__m128i nxn4_rows(const uint8_t* s) {
    if constexpr (Mode == 0) return _mm_shuffle_epi32(load4(s - kS), 0);
    if constexpr (Mode == 1) return rows4(left(s, 0), left(s, 1), left(s, 2), left(s, 3));
    if constexpr (Mode == 2) return splat((top_sum4(s, 0) + left_sum(s, 0, 4) + 4) >> 3);
    if constexpr (Mode == 9) return splat((left_sum(s, 0, 4) + 2) >> 2);
    if constexpr (Mode == 10) return splat((top_sum4(s, 0) + 2) >> 2);
    if constexpr (Mode == 11) return splat(128);
}
template <int Mode>
void nxn4(uint8_t* dst, const uint8_t* s) {
    store16(dst, nxn4_rows<Mode>(s));
}
// Sums of the filtered top row (indices 16..23) and left column (7..14).
inline int filtered_sum(const uint8_t* f, int from) {
    return _mm_cvtsi128_si32(_mm_sad_epu8(load8(f + from), _mm_setzero_si128()));
}
template <int Mode>
void nxn8ref(uint8_t* dst, const uint8_t* f) {
    const rows<8, true> out{dst, 8};
    if constexpr (Mode == 0) {
        out.fill(load8(f + 16));
    } else if constexpr (Mode == 1) {
        for (int y = 0; y < 8; y += 2)
            out.put2(y, splat(f[14 - y]), splat(f[13 - y]));
    } else if constexpr (Mode == 2) {
        out.fill(splat((filtered_sum(f, 16) + filtered_sum(f, 7) + 8) >> 4));
    } else if constexpr (Mode == 9) {
        out.fill(splat((filtered_sum(f, 7) + 4) >> 3));
    } else if constexpr (Mode == 10) {
        out.fill(splat((filtered_sum(f, 16) + 4) >> 3));
    } else {
        out.fill(splat(128));
    }
}

}  // namespace

#define KRV_INTRA_SSE2(mode, token)                                                              \
    void krv_intra_16x16buf_##token##_sse2(uint8_t* dst, const uint8_t* s) {                     \
        luma16<mode, true>(dst, 16, s);                                                          \
    }                                                                                            \
    void krv_intra_16x16_##token##_sse2(uint8_t* dst, int32_t stride, const uint8_t* s) {        \
        luma16<mode, false>(dst, stride, s);                                                     \
    }
KRV_INTRA_SSE2(0, v)
KRV_INTRA_SSE2(1, h)
KRV_INTRA_SSE2(2, dc)
KRV_INTRA_SSE2(3, plane)
KRV_INTRA_SSE2(4, dcl)
KRV_INTRA_SSE2(5, dct)
KRV_INTRA_SSE2(6, dc128)
#undef KRV_INTRA_SSE2

#define KRV_INTRA_SSE2(mode, token)                                                              \
    void krv_intra_chromabuf_##token##_sse2(uint8_t* dst, const uint8_t* s) {                    \
        chroma8<mode, true>(dst, 8, s);                                                          \
    }                                                                                            \
    void krv_intra_chroma_##token##_sse2(uint8_t* dst, int32_t stride, const uint8_t* s) {       \
        chroma8<mode, false>(dst, stride, s);                                                    \
    }
KRV_INTRA_SSE2(0, dc)
KRV_INTRA_SSE2(1, h)
KRV_INTRA_SSE2(2, v)
KRV_INTRA_SSE2(3, plane)
KRV_INTRA_SSE2(4, dcl)
KRV_INTRA_SSE2(5, dct)
KRV_INTRA_SSE2(6, dc128)
#undef KRV_INTRA_SSE2

#define KRV_INTRA_SSE2(mode, token)                                                     \
    void krv_intra_4x4_##token##_sse2(uint8_t* dst, const uint8_t* s) {                 \
        nxn4<mode>(dst, s);                                                             \
    }                                                                                   \
    void krv_intra_8x8ref_##token##_sse2(uint8_t* dst, const uint8_t* f) {              \
        nxn8ref<mode>(dst, f);                                                          \
    }
KRV_INTRA_SSE2(0, v)
KRV_INTRA_SSE2(1, h)
KRV_INTRA_SSE2(2, dc)
KRV_INTRA_SSE2(9, dcl)
KRV_INTRA_SSE2(10, dct)
KRV_INTRA_SSE2(11, dc128)
#undef KRV_INTRA_SSE2

}  // namespace ns_avc
