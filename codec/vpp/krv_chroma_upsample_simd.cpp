// SIMD members of the chroma up-sampler's kernels (krv_chroma_upsample.cpp holds the plain
// ones). Each gives the plain member's bytes: the model fit forms the same doubles in the
// same order (the AVX2 member each one times 512, which rounds alike) and rounds an exact
// half away from zero as std::round does, so that every processor shows the same picture.
#include <immintrin.h>

#include <cstring>

#include "codec/util/krv_target.h"
#include "codec/vpp/krv_chroma_upsample.h"

namespace ns_vpp {

void krv_cu_reduce_sse2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int32_t w, int32_t h) {
    const __m128i low = _mm_set1_epi16(0xff), two = _mm_set1_epi16(2);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* a = s + int64_t(2 * y) * ss;
        const uint8_t* b = a + ss;
        uint8_t* o = d + int64_t(y) * ds;
        int32_t x = 0;
        for (; x + 8 <= w; x += 8) {
            const __m128i ra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * x));
            const __m128i rb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * x));
            // Even and odd samples of each row as 16-bit lanes: the pair sums of both rows.
            const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(ra, low), _mm_srli_epi16(ra, 8)),
                                              _mm_add_epi16(_mm_and_si128(rb, low), _mm_srli_epi16(rb, 8)));
            const __m128i mean = _mm_srli_epi16(_mm_add_epi16(sum, two), 2);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o + x), _mm_packus_epi16(mean, mean));
        }
        for (; x < w; ++x)
            o[x] = uint8_t((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
}

KRV_TARGET_BEGIN("sse4.1")

namespace {

inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint16_t Load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline __m128i Load4x32(const int32_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i Load4x16(const uint16_t* p) {
    return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline __m128i Load8x8(const uint8_t* p) {
    return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Rounds to the nearest integer, an exact half away from zero (x − trunc(x) is exact).
inline __m128d RoundAway(__m128d x) {
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d whole = _mm_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m128d frac = _mm_andnot_pd(sign, _mm_sub_pd(x, whole));
    const __m128d step = _mm_or_pd(_mm_and_pd(x, sign), _mm_set1_pd(1.0));
    return _mm_add_pd(whole, _mm_and_pd(_mm_cmpge_pd(frac, _mm_set1_pd(0.5)), step));
}

// Lanes 0, 1 (half 0) or 2, 3 (half 1) of four int32 lanes as doubles.
inline __m128d Half(__m128i v, int half) {
    return _mm_cvtepi32_pd(half == 0 ? v : _mm_unpackhi_epi64(v, v));
}

// Four int32 lanes from the whole doubles f(0) (lanes 0, 1) and f(1) (lanes 2, 3).
template <class F>
inline __m128i Whole4(F f) {
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(f(0)), _mm_cvttpd_epi32(f(1)));
}

}  // namespace

int32_t krv_cu_test_sse41(const uint8_t* c, int32_t cs, int32_t w, int32_t h) {
    __m128i hi = _mm_setzero_si128(), lo = _mm_set1_epi8(char(0xff));
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* r = c + int64_t(y) * cs;
        int32_t x = 0;
        // Groups broadcast over every lane, so that no lane holds a sample from outside.
        for (; x + 4 <= w; x += 4) {
            const __m128i v = _mm_set1_epi32(int32_t(Load32(r + x)));
            hi = _mm_max_epu8(hi, v), lo = _mm_min_epu8(lo, v);
        }
        if (x + 2 <= w) {
            const __m128i v = _mm_set1_epi16(int16_t(Load16(r + x)));
            hi = _mm_max_epu8(hi, v), lo = _mm_min_epu8(lo, v);
            x += 2;
        }
        if (x < w) {
            const __m128i v = _mm_set1_epi8(char(r[x]));
            hi = _mm_max_epu8(hi, v), lo = _mm_min_epu8(lo, v);
        }
    }
    // The four byte lanes of one 32-bit word.
    hi = _mm_max_epu8(hi, _mm_srli_epi32(hi, 16)), hi = _mm_max_epu8(hi, _mm_srli_epi32(hi, 8));
    lo = _mm_min_epu8(lo, _mm_srli_epi32(lo, 16)), lo = _mm_min_epu8(lo, _mm_srli_epi32(lo, 8));
    const int32_t max = _mm_cvtsi128_si32(hi) & 0xff, min = _mm_cvtsi128_si32(lo) & 0xff;
    return max - min > 4 && (max > 160 || min < 96);
}

int32_t krv_cu_model_sse41(const int32_t* vy, const int32_t* scc, const int32_t* syc, const uint16_t* sy,
                           const uint16_t* sc, int32_t stride, int32_t w, int32_t h, const uint8_t* luma,
                           int32_t ls, uint8_t* dst, int32_t ds, uint8_t* flags) {
    const __m128i nine = _mm_set1_epi32(9), zero = _mm_setzero_si128(), max8 = _mm_set1_epi32(255);
    const __m128i round = _mm_set1_epi32(256), one = _mm_set1_epi32(1);
    const __m128d offset = _mm_set1_pd(105.3405), scale = _mm_set1_pd(512), ninth = _mm_set1_pd(9);
    __m128i rejected = zero;
    int32_t tail_rejected = 0;
    for (int32_t y = 0; y < h; ++y) {
        int32_t x = 0;
        for (; x + 4 <= w; x += 4) {
            const int32_t k = y * stride + x;
            const __m128i v_y = Load4x32(vy + k), s_y = Load4x16(sy + k), s_c = Load4x16(sc + k);
            const __m128i t =
                _mm_sub_epi32(_mm_mullo_epi32(nine, Load4x32(syc + k)), _mm_mullo_epi32(s_y, s_c));
            const __m128d t_d[2] = {Half(t, 0), Half(t, 1)};
            const __m128d y_d[2] = {Half(s_y, 0), Half(s_y, 1)};
            const __m128d c_d[2] = {Half(s_c, 0), Half(s_c, 1)};
            const __m128d vy_d[2] = {Half(v_y, 0), Half(v_y, 1)};
            __m128d alpha[2];
            for (int half = 0; half < 2; ++half)
                alpha[half] = _mm_div_pd(t_d[half], _mm_add_pd(vy_d[half], offset));
            const __m128i a = Whole4([&](int half) { return RoundAway(_mm_mul_pd(alpha[half], scale)); });
            const __m128i b = Whole4([&](int half) {
                return RoundAway(_mm_mul_pd(
                    _mm_div_pd(_mm_sub_pd(c_d[half], _mm_mul_pd(y_d[half], alpha[half])), ninth), scale));
            });
            // Per luma column: a and b of positions 0 0 1 1 and 2 2 3 3.
            const __m128i a01 = _mm_unpacklo_epi32(a, a), a23 = _mm_unpackhi_epi32(a, a);
            const __m128i b01 = _mm_add_epi32(_mm_unpacklo_epi32(b, b), round);
            const __m128i b23 = _mm_add_epi32(_mm_unpackhi_epi32(b, b), round);
            __m128i outside01 = zero, outside23 = zero;
            for (int32_t dy = 0; dy < 2; ++dy) {
                const uint8_t* l = luma + int64_t(2 * y + dy) * ls + 2 * x;
                const __m128i l8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(l));
                const __m128i p01 =
                    _mm_srai_epi32(_mm_add_epi32(_mm_mullo_epi32(a01, _mm_cvtepu8_epi32(l8)), b01), 9);
                const __m128i p23 = _mm_srai_epi32(
                    _mm_add_epi32(_mm_mullo_epi32(a23, _mm_cvtepu8_epi32(_mm_srli_si128(l8, 4))), b23), 9);
                outside01 = _mm_or_si128(
                    outside01, _mm_or_si128(_mm_cmplt_epi32(p01, zero), _mm_cmpgt_epi32(p01, max8)));
                outside23 = _mm_or_si128(
                    outside23, _mm_or_si128(_mm_cmplt_epi32(p23, zero), _mm_cmpgt_epi32(p23, max8)));
                const __m128i p16 = _mm_packs_epi32(p01, p23);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + int64_t(2 * y + dy) * ds + 2 * x),
                                 _mm_packus_epi16(p16, p16));
            }
            // Both columns of a position into one lane: 16-bit halves 0 0 1 1 2 2 3 3, or-ed.
            const __m128i packed = _mm_packs_epi32(outside01, outside23);
            const __m128i outside = _mm_or_si128(packed, _mm_srli_epi32(packed, 16));

            const __m128i s_cc = Load4x32(scc + k);
            const __m128i vc = _mm_sub_epi32(_mm_mullo_epi32(nine, s_cc), _mm_mullo_epi32(s_c, s_c));
            const __m128i at = _mm_mullo_epi32(a, t);  // |a·t| < 2^31: t² ≤ VY·VC
            const __m128i bound =
                _mm_add_epi32(_mm_mullo_epi32(_mm_set1_epi32(192), vc), _mm_set1_epi32(20225));
            const __m128i accepted = _mm_or_si128(
                _mm_or_si128(_mm_cmpgt_epi32(v_y, _mm_set1_epi32(5625)), _mm_cmpeq_epi32(at, zero)),
                _mm_cmpgt_epi32(at, bound));
            rejected = _mm_or_si128(rejected, _mm_andnot_si128(accepted, one));
            const __m128i flag = _mm_and_si128(_mm_andnot_si128(outside, accepted), one);
            const __m128i f16 = _mm_packs_epi32(flag, flag);
            const int32_t f4 = _mm_cvtsi128_si32(_mm_packus_epi16(f16, f16));
            std::memcpy(flags + y * w + x, &f4, 4);
        }
        if (x < w)
            tail_rejected |= krv_cu_model(vy + y * stride + x, scc + y * stride + x, syc + y * stride + x,
                                          sy + y * stride + x, sc + y * stride + x, stride, w - x, 1,
                                          luma + int64_t(2 * y) * ls + 2 * x, ls,
                                          dst + int64_t(2 * y) * ds + 2 * x, ds, flags + y * w + x);
    }
    return tail_rejected | int32_t(!_mm_testz_si128(rejected, rejected));
}

void krv_cu_merge_sse41(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, const uint8_t* flags,
                        int32_t fs, int32_t w, int32_t h) {
    const __m128i zero = _mm_setzero_si128();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* f = flags + y * fs;
        int32_t x = 0;
        for (int32_t dy = 0; dy < 2; ++dy) {
            uint8_t* o = d + int64_t(2 * y + dy) * ds;
            const uint8_t* i = s + int64_t(2 * y + dy) * ss;
            x = 0;
            // Each flag covers two samples of the row; a zero flag takes the scratch.
            for (; x + 8 <= w; x += 8) {
                const __m128i f8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(f + x));
                const __m128i take = _mm_cmpeq_epi8(_mm_unpacklo_epi8(f8, f8), zero);
                const __m128i mine = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + 2 * x));
                const __m128i theirs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(i + 2 * x));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * x), _mm_blendv_epi8(mine, theirs, take));
            }
            if (x + 4 <= w) {
                const __m128i f4 = _mm_cvtsi32_si128(int32_t(Load32(f + x)));
                const __m128i take = _mm_cmpeq_epi8(_mm_unpacklo_epi8(f4, f4), zero);
                const __m128i mine = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(o + 2 * x));
                const __m128i theirs = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(i + 2 * x));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 2 * x), _mm_blendv_epi8(mine, theirs, take));
                x += 4;
            }
            for (int32_t c = x; c < w; ++c)
                if (!f[c]) o[2 * c] = i[2 * c], o[2 * c + 1] = i[2 * c + 1];
        }
    }
}

void krv_cu_replicate_sse41(uint8_t* d, int32_t ds, const uint8_t* c, int32_t cs, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = c + int64_t(y) * cs;
        uint8_t* o0 = d + int64_t(2 * y) * ds;
        uint8_t* o1 = o0 + ds;
        int32_t x = 0;
        if (w == 8) {
            const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
            const __m128i twice = _mm_unpacklo_epi8(v, v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o0), twice);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o1), twice);
            continue;
        }
        if (x + 4 <= w) {
            const __m128i v = _mm_cvtsi32_si128(int32_t(Load32(s)));
            const __m128i twice = _mm_unpacklo_epi8(v, v);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o0), twice);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o1), twice);
            x += 4;
        }
        for (; x < w; ++x)
            o0[2 * x] = o0[2 * x + 1] = o1[2 * x] = o1[2 * x + 1] = s[x];
    }
}

void krv_cu_stats_sse41(const uint8_t* yp, int32_t ys, const uint8_t* cp, int32_t cs, uint16_t* sy,
                        int32_t* vy, uint16_t* sc, int32_t* scc, int32_t* syc, int32_t w, int32_t h) {
    // One position at a time: three columns of three rows in the low 32-bit lanes (the
    // fourth sample read is masked off), summed across the lanes at the end.
    const __m128i three = _mm_setr_epi32(-1, -1, -1, 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            __m128i s_y = _mm_setzero_si128(), s_c = s_y, s_yy = s_y, s_cc = s_y, s_yc = s_y;
            for (int32_t dy = -1; dy <= 1; ++dy) {
                const __m128i l = _mm_and_si128(
                    _mm_cvtepu8_epi32(_mm_cvtsi32_si128(int32_t(Load32(yp + int64_t(y + dy) * ys + x - 1)))),
                    three);
                const __m128i c = _mm_and_si128(
                    _mm_cvtepu8_epi32(_mm_cvtsi32_si128(int32_t(Load32(cp + int64_t(y + dy) * cs + x - 1)))),
                    three);
                s_y = _mm_add_epi32(s_y, l), s_c = _mm_add_epi32(s_c, c);
                s_yy = _mm_add_epi32(s_yy, _mm_mullo_epi32(l, l));
                s_cc = _mm_add_epi32(s_cc, _mm_mullo_epi32(c, c));
                s_yc = _mm_add_epi32(s_yc, _mm_mullo_epi32(l, c));
            }
            // Lane sums: (SY, SC, SYY, SCC) and SYC.
            const __m128i pairs = _mm_hadd_epi32(_mm_hadd_epi32(s_y, s_c), _mm_hadd_epi32(s_yy, s_cc));
            const __m128i yc = _mm_hadd_epi32(_mm_hadd_epi32(s_yc, s_yc), s_yc);
            alignas(16) int32_t sums[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(sums), pairs);
            const int32_t k = y * krvCChromaUpsample::kBlock + x;
            sy[k] = uint16_t(sums[0]), sc[k] = uint16_t(sums[1]);
            vy[k] = 9 * sums[2] - sums[0] * sums[0], scc[k] = sums[3], syc[k] = _mm_cvtsi128_si32(yc);
        }
}

void krv_cu_stats8_sse41(const uint8_t* yp, int32_t ys, const uint8_t* cp, int32_t cs, uint16_t* sy,
                         int32_t* vy, uint16_t* sc, int32_t* scc, int32_t* syc, int32_t, int32_t h) {
    // Horizontal 3-sums of the rows −1..h (8 positions each; products of two samples fit 16
    // bits unsigned, their sums are widened), then vertical 3-sums.
    struct row_sums {
        __m128i y, c;                 // 16-bit
        __m128i yy[2], cc[2], yc[2];  // 32-bit, positions 0-3 and 4-7
    };
    row_sums rows[10];
    const auto widen_add3 = [](__m128i a, __m128i b, __m128i c, __m128i* out) {
        const __m128i z = _mm_setzero_si128();
        out[0] = _mm_add_epi32(_mm_add_epi32(_mm_unpacklo_epi16(a, z), _mm_unpacklo_epi16(b, z)),
                               _mm_unpacklo_epi16(c, z));
        out[1] = _mm_add_epi32(_mm_add_epi32(_mm_unpackhi_epi16(a, z), _mm_unpackhi_epi16(b, z)),
                               _mm_unpackhi_epi16(c, z));
    };
    for (int32_t r = 0; r < h + 2; ++r) {
        const uint8_t* yr = yp + int64_t(r - 1) * ys;
        const uint8_t* cr = cp + int64_t(r - 1) * cs;
        const __m128i l0 = Load8x8(yr - 1), l1 = Load8x8(yr), l2 = Load8x8(yr + 1);
        const __m128i c0 = Load8x8(cr - 1), c1 = Load8x8(cr), c2 = Load8x8(cr + 1);
        row_sums& s = rows[r];
        s.y = _mm_add_epi16(_mm_add_epi16(l0, l1), l2);
        s.c = _mm_add_epi16(_mm_add_epi16(c0, c1), c2);
        widen_add3(_mm_mullo_epi16(l0, l0), _mm_mullo_epi16(l1, l1), _mm_mullo_epi16(l2, l2), s.yy);
        widen_add3(_mm_mullo_epi16(c0, c0), _mm_mullo_epi16(c1, c1), _mm_mullo_epi16(c2, c2), s.cc);
        widen_add3(_mm_mullo_epi16(l0, c0), _mm_mullo_epi16(l1, c1), _mm_mullo_epi16(l2, c2), s.yc);
    }
    const auto add3 = [](__m128i a, __m128i b, __m128i c) { return _mm_add_epi32(_mm_add_epi32(a, b), c); };
    const __m128i nine = _mm_set1_epi32(9), z = _mm_setzero_si128();
    for (int32_t y = 0; y < h; ++y) {
        const row_sums &a = rows[y], &b = rows[y + 1], &c = rows[y + 2];
        const __m128i s_y = _mm_add_epi16(_mm_add_epi16(a.y, b.y), c.y);
        const __m128i s_c = _mm_add_epi16(_mm_add_epi16(a.c, b.c), c.c);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sy + 8 * y), s_y);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sc + 8 * y), s_c);
        const __m128i s_y32[2] = {_mm_unpacklo_epi16(s_y, z), _mm_unpackhi_epi16(s_y, z)};
        for (int half = 0; half < 2; ++half) {
            const __m128i yy = add3(a.yy[half], b.yy[half], c.yy[half]);
            const __m128i spread =
                _mm_sub_epi32(_mm_mullo_epi32(nine, yy), _mm_mullo_epi32(s_y32[half], s_y32[half]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(vy + 8 * y + 4 * half), spread);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(scc + 8 * y + 4 * half),
                             add3(a.cc[half], b.cc[half], c.cc[half]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(syc + 8 * y + 4 * half),
                             add3(a.yc[half], b.yc[half], c.yc[half]));
        }
    }
}

KRV_TARGET_END

// ---- the model fit, eight positions per step

KRV_TARGET_BEGIN("avx2")

namespace {

// x moved away from zero by the double just below one half: for |x| < 2^52 its truncation
// is x rounded with an exact half away from zero. (A fraction below one half stays below the
// next integer after the sum's rounding, one of one half or more reaches it, ties to even
// included.) The truncation is the conversion to int32 that follows.
inline __m256d BiasAway4(__m256d x) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    return _mm256_add_pd(x, _mm256_or_pd(_mm256_and_pd(x, sign), _mm256_set1_pd(0.49999999999999994)));
}

// Lanes 0-3 (half 0) or 4-7 (half 1) of eight int32 lanes as doubles.
inline __m256d Half4(__m256i v, int half) {
    return _mm256_cvtepi32_pd(half == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1));
}

// Eight int32 lanes from the doubles f(0) (lanes 0-3) and f(1) (lanes 4-7), truncated.
template <class F>
inline __m256i Whole8(F f) {
    return _mm256_set_m128i(_mm256_cvttpd_epi32(f(1)), _mm256_cvttpd_epi32(f(0)));
}

// Eight bytes of four rows from `p` on, one row per 64-bit lane.
inline __m256i Rows4(const uint8_t* p, int32_t stride) {
    int64_t q[4];
    for (int32_t i = 0; i < 4; ++i)
        std::memcpy(&q[i], p + int64_t(i) * stride, 8);
    return _mm256_setr_epi64x(q[0], q[1], q[2], q[3]);
}

inline __m256i Load8x32(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline __m256i Load8x32(const int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline __m256i Load8x16(const uint16_t* p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline __m256i Add3(__m256i a, __m256i b, __m256i c) {
    return _mm256_add_epi32(_mm256_add_epi32(a, b), c);
}

}  // namespace

// 16 outputs per step: each row's byte pairs summed by one multiply-add against ones; the
// rest of a row through the SSE2 member.
void krv_cu_reduce_avx2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int32_t w, int32_t h) {
    const __m256i ones = _mm256_set1_epi8(1), two = _mm256_set1_epi16(2);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* a = s + int64_t(2 * y) * ss;
        const uint8_t* b = a + ss;
        uint8_t* o = d + int64_t(y) * ds;
        int32_t x = 0;
        for (; x + 16 <= w; x += 16) {
            const __m256i ra = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2 * x));
            const __m256i rb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * x));
            const __m256i sum =
                _mm256_add_epi16(_mm256_maddubs_epi16(ra, ones), _mm256_maddubs_epi16(rb, ones));
            const __m256i mean = _mm256_srli_epi16(_mm256_add_epi16(sum, two), 2);
            // Outputs 0-7 | 8-15 as the low bytes of each lane, then side by side.
            const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(mean, mean), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), _mm256_castsi256_si128(bytes));
        }
        if (x < w) krv_cu_reduce_sse2(o + x, ds, a + 2 * x, ss, w - x, 1);
    }
}

// Max and min of a full 8 × 8 block, four rows per vector; any other size takes the
// SSE4.1 member, which reads no sample outside the block.
int32_t krv_cu_test_avx2(const uint8_t* c, int32_t cs, int32_t w, int32_t h) {
    if (w != 8 || h != 8) return krv_cu_test_sse41(c, cs, w, h);
    const __m256i a = Rows4(c, cs), b = Rows4(c + int64_t(4) * cs, cs);
    const __m256i hi4 = _mm256_max_epu8(a, b), lo4 = _mm256_min_epu8(a, b);
    __m128i hi = _mm_max_epu8(_mm256_castsi256_si128(hi4), _mm256_extracti128_si256(hi4, 1));
    __m128i lo = _mm_min_epu8(_mm256_castsi256_si128(lo4), _mm256_extracti128_si256(lo4, 1));
    hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 8)), lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 8));
    // The least of eight 16-bit lanes: the minimum, and 255 less the maximum.
    const __m128i ones = _mm_set1_epi16(0xff);
    const int32_t min = _mm_cvtsi128_si32(_mm_minpos_epu16(_mm_cvtepu8_epi16(lo))) & 0xffff;
    const int32_t max =
        255 - (_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_xor_si128(_mm_cvtepu8_epi16(hi), ones))) & 0xffff);
    return max - min > 4 && (max > 160 || min < 96);
}

// The SSE4.1 full-block statistics with the eight positions of a row in one vector of
// 32-bit lanes; the squares and products come from 16-bit multiply-adds of sample pairs
// (two neighbours per lane, the third alone), exact in 32 bits.
void krv_cu_stats8_avx2(const uint8_t* yp, int32_t ys, const uint8_t* cp, int32_t cs, uint16_t* sy,
                        int32_t* vy, uint16_t* sc, int32_t* scc, int32_t* syc, int32_t, int32_t h) {
    struct row_sums {
        __m256i y, c, yy, cc, yc;
    };
    row_sums rows[10];
    for (int32_t r = 0; r < h + 2; ++r) {
        const uint8_t* yr = yp + int64_t(r - 1) * ys;
        const uint8_t* cr = cp + int64_t(r - 1) * cs;
        const __m256i l0 = Load8x32(yr - 1), l1 = Load8x32(yr), l2 = Load8x32(yr + 1);
        const __m256i c0 = Load8x32(cr - 1), c1 = Load8x32(cr), c2 = Load8x32(cr + 1);
        // (left, centre) as the two 16-bit halves of a lane; the right sample alone.
        const __m256i lp = _mm256_or_si256(l0, _mm256_slli_epi32(l1, 16));
        const __m256i cq = _mm256_or_si256(c0, _mm256_slli_epi32(c1, 16));
        row_sums& s = rows[r];
        s.y = _mm256_add_epi32(_mm256_add_epi32(l0, l1), l2);
        s.c = _mm256_add_epi32(_mm256_add_epi32(c0, c1), c2);
        s.yy = _mm256_add_epi32(_mm256_madd_epi16(lp, lp), _mm256_madd_epi16(l2, l2));
        s.cc = _mm256_add_epi32(_mm256_madd_epi16(cq, cq), _mm256_madd_epi16(c2, c2));
        s.yc = _mm256_add_epi32(_mm256_madd_epi16(lp, cq), _mm256_madd_epi16(l2, c2));
    }
    for (int32_t y = 0; y < h; ++y) {
        const row_sums &a = rows[y], &b = rows[y + 1], &c = rows[y + 2];
        const __m256i s_y = Add3(a.y, b.y, c.y), s_c = Add3(a.c, b.c, c.c);
        const __m256i yy = Add3(a.yy, b.yy, c.yy);
        // 9·SYY − SY², SY below 2^12 so its square is one multiply-add.
        const __m256i spread =
            _mm256_sub_epi32(_mm256_add_epi32(_mm256_slli_epi32(yy, 3), yy), _mm256_madd_epi16(s_y, s_y));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(vy + 8 * y), spread);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(scc + 8 * y), Add3(a.cc, b.cc, c.cc));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(syc + 8 * y), Add3(a.yc, b.yc, c.yc));
        // The 16-bit sums, lanes in order after the pack's in-lane split.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(s_y, s_c), 0xd8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sy + 8 * y), _mm256_castsi256_si128(packed));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sc + 8 * y), _mm256_extracti128_si256(packed, 1));
    }
}

// A full row of eight positions at a time, in two passes over the block. The first forms
// every position's slope and intercept: its chain (a division, a product, a second division,
// the roundings) is long, and the eight rows' chains overlap only when no prediction work
// sits between them. The doubles are the plain member's scaled by 512: 512·t / D rounds to
// 512 times the rounded t / D, and so on down the chain, scaling by a power of two being
// exact, so the rounded integers are the plain member's. The second pass forms the
// predictions of a row's 16 luma columns and the flags. Narrower blocks take the SSE4.1
// member.
int32_t krv_cu_model_avx2(const int32_t* vy, const int32_t* scc, const int32_t* syc, const uint16_t* sy,
                          const uint16_t* sc, int32_t stride, int32_t w, int32_t h, const uint8_t* luma,
                          int32_t ls, uint8_t* dst, int32_t ds, uint8_t* flags) {
    if (w != krvCChromaUpsample::kBlock)
        return krv_cu_model_sse41(vy, scc, syc, sy, sc, stride, w, h, luma, ls, dst, ds, flags);
    const __m256i nine = _mm256_set1_epi32(9), zero = _mm256_setzero_si256();
    const __m256d offset = _mm256_set1_pd(105.3405), ninth = _mm256_set1_pd(9);
    // Per row of the block: t, a and b + 256.
    alignas(32) int32_t ts[64], as[64], bs[64];
    for (int32_t y = 0; y < h; ++y) {
        const int32_t k = y * stride;
        const __m256i s_y = Load8x16(sy + k), s_c = Load8x16(sc + k);
        const __m256i t =
            _mm256_sub_epi32(_mm256_mullo_epi32(nine, Load8x32(syc + k)), _mm256_mullo_epi32(s_y, s_c));
        const __m256i t512 = _mm256_slli_epi32(t, 9), c512 = _mm256_slli_epi32(s_c, 9);  // |t| < 2^21
        __m256d alpha[2];                                                                // 512·α
        for (int half = 0; half < 2; ++half)
            alpha[half] = _mm256_div_pd(
                Half4(t512, half), _mm256_add_pd(_mm256_cvtepi32_pd(Load4x32(vy + k + 4 * half)), offset));
        const __m256i a = Whole8([&](int half) { return BiasAway4(alpha[half]); });
        const __m256i b = Whole8([&](int half) {
            return BiasAway4(_mm256_div_pd(
                _mm256_sub_pd(Half4(c512, half), _mm256_mul_pd(Half4(s_y, half), alpha[half])), ninth));
        });
        _mm256_store_si256(reinterpret_cast<__m256i*>(ts + 8 * y), t);
        _mm256_store_si256(reinterpret_cast<__m256i*>(as + 8 * y), a);
        _mm256_store_si256(reinterpret_cast<__m256i*>(bs + 8 * y),
                           _mm256_add_epi32(b, _mm256_set1_epi32(256)));
    }

    const __m256i max8 = _mm256_set1_epi16(255), low = _mm256_set1_epi32(0xffff);
    const __m256i one = _mm256_set1_epi32(1), one16 = _mm256_set1_epi16(1);
    // Each 128-bit lane's bytes 0, 4, 1, 5, 2, 6, 3, 7 and 8, 12, 9, 13, ...: even and odd
    // columns interleaved.
    const __m256i interleave = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1,
                                                5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    __m256i rejected = zero;
    for (int32_t y = 0; y < h; ++y) {
        const int32_t k = y * stride;
        const __m256i t = Load8x32(ts + 8 * y), a = Load8x32(as + 8 * y), b = Load8x32(bs + 8 * y);
        // The even and the odd luma columns of the row's positions, one lane per position,
        // each against the position's own a and b: a fits 16 bits (|α| ≤ √VC / (2·√105.3405)
        // < 56, so |a| < 2^15), so a 16-bit multiply-add against (a, 0) or (0, a) takes the
        // column's sample out of the lane's pair. After the pack: the even columns of
        // positions 0-3, the odd ones | the same of 4-7.
        const __m256i a_even = _mm256_and_si256(a, low), a_odd = _mm256_slli_epi32(a, 16);
        __m256i p16[2];
        for (int32_t dy = 0; dy < 2; ++dy) {
            const __m256i l = _mm256_cvtepu8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + int64_t(2 * y + dy) * ls)));
            const __m256i even = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(l, a_even), b), 9);
            const __m256i odd = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(l, a_odd), b), 9);
            p16[dy] = _mm256_packs_epi32(even, odd);
        }
        // Both rows' bytes: columns 0-7 of the first, of the second | 8-15 of each, then in
        // row order.
        const __m256i p8 = _mm256_permute4x64_epi64(
            _mm256_shuffle_epi8(_mm256_packus_epi16(p16[0], p16[1]), interleave), 0xd8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + int64_t(2 * y) * ds), _mm256_castsi256_si128(p8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + int64_t(2 * y + 1) * ds),
                         _mm256_extracti128_si256(p8, 1));
        // A prediction is inside 0..255 when its 16-bit saturation is, as an unsigned value
        // (a negative one reads above 255), and so all four of a position are when their
        // bitwise or is: both rows, then both columns into words 0-3 of each lane.
        const __m256i rows = _mm256_or_si256(p16[0], p16[1]);
        const __m256i all = _mm256_or_si256(rows, _mm256_srli_si256(rows, 8));
        const __m256i fits = _mm256_cmpeq_epi16(_mm256_min_epu16(all, max8), all);

        const __m256i s_c = Load8x16(sc + k);
        const __m256i vc =
            _mm256_sub_epi32(_mm256_mullo_epi32(nine, Load8x32(scc + k)), _mm256_mullo_epi32(s_c, s_c));
        const __m256i at = _mm256_mullo_epi32(a, t);  // |a·t| < 2^31: t² ≤ VY·VC
        const __m256i bound =
            _mm256_add_epi32(_mm256_mullo_epi32(_mm256_set1_epi32(192), vc), _mm256_set1_epi32(20225));
        const __m256i accepted =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(Load8x32(vy + k), _mm256_set1_epi32(5625)),
                                            _mm256_cmpeq_epi32(at, zero)),
                            _mm256_cmpgt_epi32(at, bound));
        rejected = _mm256_or_si256(rejected, _mm256_andnot_si256(accepted, one));
        // Positions 0-3 | 4-7 in words 0-3 of each lane, as the fits.
        const __m256i accepted16 = _mm256_packs_epi32(accepted, accepted);
        const __m256i flag = _mm256_and_si256(_mm256_and_si256(fits, accepted16), one16);
        const __m256i f8 = _mm256_packus_epi16(flag, flag);  // 0-3 | 4-7 in each lane's first dword
        _mm_storel_epi64(reinterpret_cast<__m128i*>(flags + y * w),
                         _mm256_castsi256_si128(
                             _mm256_permutevar8x32_epi32(f8, _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0))));
    }
    return int32_t(!_mm256_testz_si256(rejected, rejected));
}

KRV_TARGET_END

}  // namespace ns_vpp
