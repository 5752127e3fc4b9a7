// SIMD forms of the interpolation kernels.
//
// SSE2: a row is done in column groups of 16, 8 or 4
// samples: the 6-tap sums of a row fit 16-bit lanes exactly; the second pass of the centre
// positions runs over those sums in 32-bit lanes. 9 columns are done as 0..7 and 1..8, 17 as
// 0..15 and 9..16; 4-wide entries load 4 bytes per tap, so no kernel reads a sample its
// portable kernel would not. The two-pass
// kernels keep their six rows of sums in registers and do not use the scratch; the vertical
// ones roll six widened rows down each column group, loading each source row once. The
// vertical entry of any width covers a row with groups of 16, then groups ending at the last
// column, and leaves rows narrower than 4 to the portable kernel.
//
// AVX2 (the luma half-sample and centre families at widths 9, 16 and 17): a group of 16
// columns is one register of sixteen 16-bit lanes; 17 columns are done as 0..15 and 1..16,
// 9 as 0..7 and 1..8 in the two halves of one register, so no load reaches past what the
// portable kernel reads. The vertical entry of any width takes its remainder of 9 to 15
// columns as one register of two overlapping 8-column halves.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "codec/avc/krv_interpolate.h"
#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"

namespace ns_avc {
namespace {

using namespace ns_util::sse2_io;

// The column groups of one row at each width: {offset, group width}. A group of 16 loads
// 16 bytes a tap and works on two registers of 8 lanes.
struct group {
    int offset, width;
};
template <int W>
struct columns;
template <>
struct columns<4> {
    static constexpr group kGroups[] = {{0, 4}};
};
template <>
struct columns<8> {
    static constexpr group kGroups[] = {{0, 8}};
};
template <>
struct columns<9> {
    static constexpr group kGroups[] = {{0, 8}, {1, 8}};
};
template <>
struct columns<16> {
    static constexpr group kGroups[] = {{0, 16}};
};
template <>
struct columns<17> {
    static constexpr group kGroups[] = {{0, 16}, {9, 8}};
};

// Calls f.template operator()<G>(offset) for each group of width W.
template <int W, class F>
inline void for_groups(F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (f.template operator()<columns<W>::kGroups[I].width>(columns<W>::kGroups[I].offset), ...);
    }(std::make_index_sequence<std::size(columns<W>::kGroups)>{});
}

// Registers of 16-bit lanes (a plain array: the vector type's alignment attribute does not
// survive as a template argument of std::array).
template <size_t N>
struct lanes {
    __m128i v[N];
    __m128i& operator[](size_t i) { return v[i]; }
    const __m128i& operator[](size_t i) const { return v[i]; }
    static constexpr size_t size() { return N; }
};
// G samples widened to 16-bit lanes: one register, two for a group of 16.
template <int G>
using vec = lanes<G == 16 ? 2 : 1>;

template <int G>
inline vec<G> px(const uint8_t* p) {
    const __m128i zero = _mm_setzero_si128();
    if constexpr (G == 16) {
        const __m128i b = load16(p);
        return {{_mm_unpacklo_epi8(b, zero), _mm_unpackhi_epi8(b, zero)}};
    } else {
        return {{_mm_unpacklo_epi8(G == 4 ? load4(p) : load8(p), zero)}};
    }
}
// Stores the group's G bytes from the low end of `bytes`.
template <int G>
inline void put(uint8_t* p, __m128i bytes) {
    if constexpr (G == 16)
        store16(p, bytes);
    else if constexpr (G == 8)
        store8(p, bytes);
    else
        store4(p, bytes);
}
template <int G>
inline __m128i load_bytes(const uint8_t* p) {
    return G == 16 ? load16(p) : G == 8 ? load8(p) : load4(p);
}
// Packs 16-bit lanes to bytes with unsigned saturation, the group's samples first.
template <size_t N>
inline __m128i pack(const lanes<N>& v) {
    return _mm_packus_epi16(v[0], v[N - 1]);
}

// a − 5b + 20c + 20d − 5e + f in 16-bit lanes.
inline __m128i six_tap16(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
    const __m128i cd = _mm_add_epi16(c, d), be = _mm_add_epi16(b, e);
    const __m128i t = _mm_sub_epi16(_mm_slli_epi16(cd, 2), be);  // 4(c + d) − (b + e)
    return _mm_add_epi16(_mm_add_epi16(a, f), _mm_add_epi16(t, _mm_slli_epi16(t, 2)));
}
template <int G>
inline vec<G> six_tap(const vec<G>& a, const vec<G>& b, const vec<G>& c, const vec<G>& d, const vec<G>& e,
                      const vec<G>& f) {
    vec<G> r;
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = six_tap16(a[i], b[i], c[i], d[i], e[i], f[i]);
    return r;
}
template <int G>
inline vec<G> h_sums(const uint8_t* p) {
    return six_tap<G>(px<G>(p - 2), px<G>(p - 1), px<G>(p), px<G>(p + 1), px<G>(p + 2), px<G>(p + 3));
}
template <int G>
inline vec<G> v_sums(const uint8_t* p, int32_t s) {
    return six_tap<G>(px<G>(p - 2 * s), px<G>(p - s), px<G>(p), px<G>(p + s), px<G>(p + 2 * s), px<G>(p + 3 * s));
}
// (v + 16) >> 5 clipped to bytes.
template <size_t N>
inline __m128i round5(const lanes<N>& v) {
    lanes<N> r;
    for (size_t i = 0; i < N; ++i)
        r[i] = _mm_srai_epi16(_mm_add_epi16(v[i], _mm_set1_epi16(16)), 5);
    return pack(r);
}
// The 6-tap sum of six rows of 16-bit sums, (sum + 512) >> 10, in 16-bit lanes. The sums
// outgrow 16 bits: pairs of rows are multiplied and added in 32-bit lanes.
inline __m128i centre8(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i r4, __m128i r5) {
    const __m128i one = _mm_set1_epi16(1), five = _mm_set1_epi16(-5), twenty = _mm_set1_epi16(20);
    const __m128i round = _mm_set1_epi32(512);
    auto half = [&](auto unpack) {
        __m128i s = _mm_madd_epi16(unpack(r0, r5), one);
        s = _mm_add_epi32(s, _mm_madd_epi16(unpack(r1, r4), five));
        s = _mm_add_epi32(s, _mm_madd_epi16(unpack(r2, r3), twenty));
        return _mm_srai_epi32(_mm_add_epi32(s, round), 10);
    };
    const __m128i lo = half([](__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); });
    const __m128i hi = half([](__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); });
    return _mm_packs_epi32(lo, hi);
}
// The centre value j of six rows of sums, clipped to bytes.
template <size_t N>
inline __m128i centre(const lanes<N> (&r)[6]) {
    lanes<N> v;
    for (size_t i = 0; i < N; ++i)
        v[i] = centre8(r[0][i], r[1][i], r[2][i], r[3][i], r[4][i], r[5][i]);
    return pack(v);
}
template <class V>
inline void shift_rows(V (&r)[6], const V& next) {
    for (int i = 0; i < 5; ++i)
        r[i] = r[i + 1];
    r[5] = next;
}

// ---- families

template <int W>
void avg(const uint8_t* a, const uint8_t* b, int32_t as, int32_t bs, uint8_t* dst, int32_t ds, int height) {
    for (int y = 0; y < height; ++y, a += as, b += bs, dst += ds)
        put<W>(dst, _mm_avg_epu8(load_bytes<W>(a), load_bytes<W>(b)));
}

template <int W>
inline void copy_row(uint8_t* dst, const uint8_t* src) {
    if constexpr (W == 16)
        store16a(dst, load16(src));
    else
        put<W>(dst, load_bytes<W>(src));
}

// Two rows a round: a row is one load and one store, so a loop of one row a round spent most
// of its instructions on the loop (whole-sample predictions are the commonest of all).
template <int W>
void copy(uint8_t* dst, const uint8_t* src, int32_t ss, int32_t ds, int height) {
    for (; height >= 2; height -= 2, src += 2 * static_cast<ptrdiff_t>(ss), dst += 2 * static_cast<ptrdiff_t>(ds)) {
        copy_row<W>(dst, src);
        copy_row<W>(dst + ds, src + ss);
    }
    if (height > 0) copy_row<W>(dst, src);
}

template <int W>
void luma_h(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int, int height) {
    for (int y = 0; y < height; ++y, src += ss, dst += ds)
        for_groups<W>([&]<int G>(int o) { put<G>(dst + o, round5(h_sums<G>(src + o))); });
}

// The vertical pass down one column group, each source row loaded once: six widened rows
// live in six named registers whose roles turn a full circle every six rows, so that no row
// is copied on. load(y) widens source row y; emit(y, r0, ..., r5) writes output row y from
// rows y − 2 .. y + 3. A macro rather than a template, so that each SIMD level's kernels
// expand it with their own vector type and target.
#define KRV_INTERP_ROLL_STEP(k, load, emit, r0, r1, r2, r3, r4, r5) \
    if (y_ + (k) >= height_) break;                                  \
    r5 = load(y_ + (k) + 3);                                          \
    emit(y_ + (k), r0, r1, r2, r3, r4, r5);
#define KRV_INTERP_ROLL_DOWN(type, height, load, emit)                                   \
    do {                                                                                 \
        const int height_ = (height);                                                    \
        type a_ = load(-2), b_ = load(-1), c_ = load(0), d_ = load(1), e_ = load(2), f_; \
        for (int y_ = 0;; y_ += 6) {                                                     \
            KRV_INTERP_ROLL_STEP(0, load, emit, a_, b_, c_, d_, e_, f_)                  \
            KRV_INTERP_ROLL_STEP(1, load, emit, b_, c_, d_, e_, f_, a_)                  \
            KRV_INTERP_ROLL_STEP(2, load, emit, c_, d_, e_, f_, a_, b_)                  \
            KRV_INTERP_ROLL_STEP(3, load, emit, d_, e_, f_, a_, b_, c_)                  \
            KRV_INTERP_ROLL_STEP(4, load, emit, e_, f_, a_, b_, c_, d_)                  \
            KRV_INTERP_ROLL_STEP(5, load, emit, f_, a_, b_, c_, d_, e_)                  \
        }                                                                                \
    } while (0)

template <int G>
void luma_v_group(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int height) {
    const auto load = [&](int y) { return px<G>(src + static_cast<ptrdiff_t>(y) * ss); };
    const auto emit = [&](int y, const vec<G>& r0, const vec<G>& r1, const vec<G>& r2, const vec<G>& r3,
                          const vec<G>& r4, const vec<G>& r5) {
        put<G>(dst + static_cast<ptrdiff_t>(y) * ds, round5(six_tap<G>(r0, r1, r2, r3, r4, r5)));
    };
    KRV_INTERP_ROLL_DOWN(vec<G>, height, load, emit);
}

template <int W>
void luma_v(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int, int height) {
    for_groups<W>([&]<int G>(int o) { luma_v_group<G>(dst + o, ds, src + o, ss, height); });
}

// The column groups of a row of any width: groups of 16 from the left; a remainder of 9 to
// 15 columns is a pair of 8-column groups, the second ending at the last column; a smaller
// one is one group ending there. Those last groups recompute a few columns of the group
// before them (the same values again) rather than read past the row. Rows narrower than 4
// columns go to the portable kernel. The block's groups are those of v_any_block or of a
// level's type derived from it.
struct v_any_block {
    uint8_t* d;
    int32_t ds;
    const uint8_t* s;
    int32_t ss;
    int h;
    void group16(int o) const { luma_v_group<16>(d + o, ds, s + o, ss, h); }
    void group8(int o) const { luma_v_group<8>(d + o, ds, s + o, ss, h); }
    // Columns o..o+7 and o+k..o+k+7.
    void pair8(int o, int k) const {
        group8(o);
        group8(o + k);
    }
    void group4(int o) const { luma_v_group<4>(d + o, ds, s + o, ss, h); }
};
template <class Groups>
void luma_v_any(int width, const Groups& g) {
    if (width < 4) return krv_interp_luma_v_any_c(g.d, g.ds, g.s, g.ss, width, g.h);
    int x = 0;
    for (; width - x >= 16; x += 16)
        g.group16(x);
    const int rest = width - x;
    if (rest > 8) {
        g.pair8(x, rest - 8);
    } else if (width >= 8) {
        if (rest > 0) g.group8(width - 8);
    } else {
        g.group4(0);
        if (width > 4) g.group4(width - 4);
    }
}

// The centre position j of each row, handed with the row's horizontal sums (rows y − 2 ..
// y + 3) to `out`, column group by column group.
template <int W, class Out>
void centre_rows(const uint8_t* src, int32_t ss, int height, Out out) {
    for_groups<W>([&]<int G>(int o) {
        const uint8_t* s = src + o;
        vec<G> r[6];
        for (int i = 0; i < 5; ++i)
            r[i + 1] = h_sums<G>(s + static_cast<ptrdiff_t>(i - 2) * ss);
        for (int y = 0; y < height; ++y) {
            shift_rows(r, h_sums<G>(s + static_cast<ptrdiff_t>(y + 3) * ss));
            out.template operator()<G>(y, o, centre(r), r);
        }
    });
}

template <int W>
void luma_hv(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int16_t*, int32_t, int, int height) {
    centre_rows<W>(src, ss, height, [&]<int G>(int y, int o, __m128i j, const vec<G>(&)[6]) {
        put<G>(dst + static_cast<ptrdiff_t>(y) * ds + o, j);
    });
}

// i (K = 0) or k (K = 1): j averaged with the vertical half sample of column x + K.
template <int W, int K>
void luma_ik(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int16_t*, int32_t, int, int height) {
    centre_rows<W>(src, ss, height, [&]<int G>(int y, int o, __m128i j, const vec<G>(&)[6]) {
        const __m128i h = round5(v_sums<G>(src + static_cast<ptrdiff_t>(y) * ss + o + K, ss));
        put<G>(dst + static_cast<ptrdiff_t>(y) * ds + o, _mm_avg_epu8(j, h));
    });
}

// f (Q = 0) or q (Q = 1): j averaged with the horizontal half sample of row y + Q.
template <int W, int Q>
void luma_fq(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int16_t*, int32_t, int, int height) {
    centre_rows<W>(src, ss, height, [&]<int G>(int y, int o, __m128i j, const vec<G>(&r)[6]) {
        put<G>(dst + static_cast<ptrdiff_t>(y) * ds + o, _mm_avg_epu8(j, round5(r[2 + Q])));
    });
}

// src three rows above the block: height + 6 rows of sums kept, b of the middle rows.
template <int W>
void luma_h_keep(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int, int height, int16_t* keep) {
    for (int y = 0; y < height + 6; ++y, src += ss, keep += kInterpKeepPitch)
        for_groups<W>([&]<int G>(int o) {
            const vec<G> sums = h_sums<G>(src + o);
            for (size_t i = 0; i < sums.size(); ++i)
                store16(reinterpret_cast<uint8_t*>(keep + o + 8 * i), sums[i]);
            if (y >= 3 && y < height + 3) put<G>(dst + static_cast<ptrdiff_t>(y - 3) * ds + o, round5(sums));
        });
}

template <int W>
void luma_hv_keep(uint8_t* dst, int32_t ds, int, int height, const int16_t* keep) {
    for_groups<W>([&]<int G>(int o) {
        auto kept = [&](int row) {
            vec<G> v;
            for (size_t i = 0; i < v.size(); ++i)
                v[i] = load16(reinterpret_cast<const uint8_t*>(keep + row * kInterpKeepPitch + o + 8 * i));
            return v;
        };
        vec<G> r[6];
        for (int i = 0; i < 5; ++i)
            r[i + 1] = kept(i);
        for (int y = 0; y < height; ++y) {
            shift_rows(r, kept(y + 5));
            put<G>(dst + static_cast<ptrdiff_t>(y) * ds + o, centre(r));
        }
    });
}

// ((8 − f)·a + f·b + 4) >> 3.
template <int W>
void chroma_1d(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int height, int f, ptrdiff_t step) {
    const __m128i wa = _mm_set1_epi16(static_cast<int16_t>(8 - f)), wb = _mm_set1_epi16(static_cast<int16_t>(f));
    for (int y = 0; y < height; ++y, src += ss, dst += ds) {
        const __m128i v = _mm_add_epi16(
            _mm_add_epi16(_mm_mullo_epi16(px<W>(src)[0], wa), _mm_mullo_epi16(px<W>(src + step)[0], wb)),
            _mm_set1_epi16(4));
        const __m128i r = _mm_srli_epi16(v, 3);
        put<W>(dst, _mm_packus_epi16(r, r));
    }
}
template <int W>
void chroma_h(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int, int height, int f) {
    chroma_1d<W>(dst, ds, src, ss, height, f, 1);
}
template <int W>
void chroma_v(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int, int height, int f) {
    chroma_1d<W>(dst, ds, src, ss, height, f, ss);
}

// Horizontal first, then (8 − yFrac)·H0 + yFrac·H1 + 32 >> 6.
template <int W>
void chroma_hv(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int, int height, int x_frac, int y_frac,
               uint32_t) {
    const __m128i xa = _mm_set1_epi16(static_cast<int16_t>(8 - x_frac));
    const __m128i xb = _mm_set1_epi16(static_cast<int16_t>(x_frac));
    const __m128i ya = _mm_set1_epi16(static_cast<int16_t>(8 - y_frac));
    const __m128i yb = _mm_set1_epi16(static_cast<int16_t>(y_frac));
    auto horizontal = [&](const uint8_t* p) {
        return _mm_add_epi16(_mm_mullo_epi16(px<W>(p)[0], xa), _mm_mullo_epi16(px<W>(p + 1)[0], xb));
    };
    __m128i upper = horizontal(src);
    for (int y = 0; y < height; ++y, src += ss, dst += ds) {
        const __m128i lower = horizontal(src + ss);
        const __m128i v = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(upper, ya), _mm_mullo_epi16(lower, yb)),
                                        _mm_set1_epi16(32));
        const __m128i r = _mm_srli_epi16(v, 6);
        put<W>(dst, _mm_packus_epi16(r, r));
        upper = lower;
    }
}

}  // namespace

#define KRV_INTERP_AVG(w) \
    void krv_interp_avg_w##w##_sse2(const uint8_t* a, const uint8_t* b, int32_t as, int32_t bs, uint8_t* d, \
                                    int32_t ds, int h) {                                                     \
        avg<w>(a, b, as, bs, d, ds, h);                                                                      \
    }
KRV_INTERP_AVG(4)
KRV_INTERP_AVG(8)
KRV_INTERP_AVG(16)

#define KRV_INTERP_COPY(w)                                                                              \
    void krv_interp_copy_w##w##_sse2(uint8_t* d, const uint8_t* s, int32_t ss, int32_t ds, int h) {     \
        copy<w>(d, s, ss, ds, h);                                                                       \
    }
KRV_INTERP_COPY(4)
KRV_INTERP_COPY(8)
KRV_INTERP_COPY(16)

#define KRV_INTERP_LUMA(name, w, fn)                                                                            \
    void krv_interp_luma_##name##_sse2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int width, int h) { \
        fn<w>(d, ds, s, ss, width, h);                                                                          \
    }
KRV_INTERP_LUMA(h_w4, 4, luma_h)
KRV_INTERP_LUMA(h_w8, 8, luma_h)
KRV_INTERP_LUMA(h_w8b, 9, luma_h)
KRV_INTERP_LUMA(h_w16, 16, luma_h)
KRV_INTERP_LUMA(h_w16b, 17, luma_h)
KRV_INTERP_LUMA(v_w4, 4, luma_v)
KRV_INTERP_LUMA(v_w8, 8, luma_v)
KRV_INTERP_LUMA(v_w16, 16, luma_v)

void krv_interp_luma_v_any_sse2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int width, int h) {
    luma_v_any(width, v_any_block{d, ds, s, ss, h});
}

#define KRV_INTERP_LUMA2(name, ...)                                                                           \
    void krv_interp_luma_##name##_sse2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int16_t* scratch, \
                                       int32_t pitch, int width, int h) {                                     \
        __VA_ARGS__(d, ds, s, ss, scratch, pitch, width, h);                                                   \
    }
KRV_INTERP_LUMA2(hv_w4, luma_hv<4>)
KRV_INTERP_LUMA2(hv_w8, luma_hv<8>)
KRV_INTERP_LUMA2(hv_w8b, luma_hv<9>)
KRV_INTERP_LUMA2(hv_w16, luma_hv<16>)
KRV_INTERP_LUMA2(hv_w16b, luma_hv<17>)
KRV_INTERP_LUMA2(i_w4, luma_ik<4, 0>)
KRV_INTERP_LUMA2(k_w4, luma_ik<4, 1>)
KRV_INTERP_LUMA2(i_w8, luma_ik<8, 0>)
KRV_INTERP_LUMA2(k_w8, luma_ik<8, 1>)
KRV_INTERP_LUMA2(i_w16, luma_ik<16, 0>)
KRV_INTERP_LUMA2(k_w16, luma_ik<16, 1>)
KRV_INTERP_LUMA2(f_w4, luma_fq<4, 0>)
KRV_INTERP_LUMA2(q_w4, luma_fq<4, 1>)
KRV_INTERP_LUMA2(f_w8, luma_fq<8, 0>)
KRV_INTERP_LUMA2(q_w8, luma_fq<8, 1>)
KRV_INTERP_LUMA2(f_w16, luma_fq<16, 0>)
KRV_INTERP_LUMA2(q_w16, luma_fq<16, 1>)

void krv_interp_luma_h_tmp_w8_sse2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int width, int h,
                                   int16_t* keep) {
    luma_h_keep<8>(d, ds, s, ss, width, h, keep);
}
void krv_interp_luma_h_tmp_w8b_sse2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int width, int h,
                                    int16_t* keep) {
    luma_h_keep<9>(d, ds, s, ss, width, h, keep);
}
void krv_interp_luma_h_tmp_w16b_sse2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int width, int h,
                                     int16_t* keep) {
    krv_interp_luma_h_tmp_w8_sse2(d, ds, s, ss, width, h, keep);
    krv_interp_luma_h_tmp_w8b_sse2(d + 8, ds, s + 8, ss, width, h, keep + 8);
}
void krv_interp_luma_hv_tmp_w8_sse2(uint8_t* d, int32_t ds, int width, int h, const int16_t* keep) {
    luma_hv_keep<8>(d, ds, width, h, keep);
}
void krv_interp_luma_hv_tmp_w8b_sse2(uint8_t* d, int32_t ds, int width, int h, const int16_t* keep) {
    luma_hv_keep<9>(d, ds, width, h, keep);
}
void krv_interp_luma_hv_tmp_w16b_sse2(uint8_t* d, int32_t ds, int width, int h, const int16_t* keep) {
    krv_interp_luma_hv_tmp_w8_sse2(d, ds, width, h, keep);
    krv_interp_luma_hv_tmp_w8b_sse2(d + 8, ds, width, h, keep + 8);
}

#define KRV_INTERP_CHROMA1(name, w, fn)                                                                        \
    void krv_interp_chroma_##name##_sse2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int width, int h, \
                                         int f) {                                                              \
        fn<w>(d, ds, s, ss, width, h, f);                                                                      \
    }
KRV_INTERP_CHROMA1(h_w4, 4, chroma_h)
KRV_INTERP_CHROMA1(h_w8, 8, chroma_h)
KRV_INTERP_CHROMA1(v_w4, 4, chroma_v)
KRV_INTERP_CHROMA1(v_w8, 8, chroma_v)

void krv_interp_chroma_hv_w4_sse2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int width, int h, int xf,
                                  int yf, uint32_t w) {
    chroma_hv<4>(d, ds, s, ss, width, h, xf, yf, w);
}
void krv_interp_chroma_hv_w8_sse2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int width, int h, int xf,
                                  int yf, uint32_t w) {
    chroma_hv<8>(d, ds, s, ss, width, h, xf, yf, w);
}

// ---- AVX2

KRV_TARGET_BEGIN("avx2")
namespace {

// Columns 0..7 of a row in the low half, k..k+7 in the high one, widened to 16-bit lanes.
inline __m256i wide_pair(const uint8_t* p, int k) {
    return _mm256_inserti128_si256(_mm256_cvtepu8_epi16(load8(p)), _mm_cvtepu8_epi16(load8(p + k)), 1);
}
// Stores the 16 result bytes of a pair: columns 0..7 and then k..k+7.
inline void put_pair(uint8_t* p, int k, __m128i bytes) {
    store8(p, bytes);
    store8(p + k, _mm_srli_si128(bytes, 8));
}
// Columns o..o+15 of a row (Pair: o..o+7 in the low half, o+1..o+8 in the high one),
// widened to 16-bit lanes.
template <bool Pair>
inline __m256i wide(const uint8_t* p) {
    if constexpr (Pair)
        return wide_pair(p, 1);
    else
        return _mm256_cvtepu8_epi16(load16(p));
}
// Stores the 16 result bytes of a group: a pair writes columns 0..7 and then 1..8.
template <bool Pair>
inline void put_wide(uint8_t* p, __m128i bytes) {
    if constexpr (Pair)
        put_pair(p, 1, bytes);
    else
        store16(p, bytes);
}
// The same for 16-bit values (kept sums).
template <bool Pair>
inline void put_sums(int16_t* p, __m256i v) {
    if constexpr (Pair) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 1), _mm256_extracti128_si256(v, 1));
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
}
template <bool Pair>
inline __m256i load_sums(const int16_t* p) {
    if constexpr (Pair)
        return _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), 1);
    else
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline __m128i bytes256(__m256i v) {
    return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}
inline __m256i six_tap256(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e, __m256i f) {
    const __m256i t = _mm256_sub_epi16(_mm256_slli_epi16(_mm256_add_epi16(c, d), 2), _mm256_add_epi16(b, e));
    return _mm256_add_epi16(_mm256_add_epi16(a, f), _mm256_add_epi16(t, _mm256_slli_epi16(t, 2)));
}
template <bool Pair>
inline __m256i h_sums256(const uint8_t* p) {
    return six_tap256(wide<Pair>(p - 2), wide<Pair>(p - 1), wide<Pair>(p), wide<Pair>(p + 1), wide<Pair>(p + 2),
                      wide<Pair>(p + 3));
}
inline __m128i round5_256(__m256i v) {
    return bytes256(_mm256_srai_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(16)), 5));
}
// (six-tap of six rows of sums + 512) >> 10 clipped to bytes, in 32-bit lanes; the
// in-lane unpacks and packs keep the column order.
template <bool Hi>
inline __m256i unpack16(__m256i a, __m256i b) {
    return Hi ? _mm256_unpackhi_epi16(a, b) : _mm256_unpacklo_epi16(a, b);
}
template <bool Hi>
inline __m256i centre_half(const __m256i (&r)[6]) {
    __m256i s = _mm256_madd_epi16(unpack16<Hi>(r[0], r[5]), _mm256_set1_epi16(1));
    s = _mm256_add_epi32(s, _mm256_madd_epi16(unpack16<Hi>(r[1], r[4]), _mm256_set1_epi16(-5)));
    s = _mm256_add_epi32(s, _mm256_madd_epi16(unpack16<Hi>(r[2], r[3]), _mm256_set1_epi16(20)));
    return _mm256_srai_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(512)), 10);
}
inline __m128i centre256(const __m256i (&r)[6]) {
    return bytes256(_mm256_packs_epi32(centre_half<false>(r), centre_half<true>(r)));
}
inline void roll(__m256i (&r)[6], __m256i next) {
    for (int i = 0; i < 5; ++i)
        r[i] = r[i + 1];
    r[5] = next;
}

// The column groups of each width: 9 one pair, 16 one group, 17 two overlapping groups.
template <int W, class F>
inline void groups256(F&& f) {
    if constexpr (W == 9) {
        f.template operator()<true>(0);
    } else {
        f.template operator()<false>(0);
        if constexpr (W == 17) f.template operator()<false>(1);
    }
}

template <int W>
void luma_h_avx2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int height) {
    for (int y = 0; y < height; ++y, src += ss, dst += ds)
        groups256<W>([&]<bool Pair>(int o) { put_wide<Pair>(dst + o, round5_256(h_sums256<Pair>(src + o))); });
}

// The vertical pass down 16 columns (Pair: 0..7 and k..k+7), one load per row (two for a
// pair).
template <bool Pair>
inline void luma_v_roll256(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int height, int k) {
    const auto load = [&](int y) {
        const uint8_t* p = src + static_cast<ptrdiff_t>(y) * ss;
        return Pair ? wide_pair(p, k) : wide<false>(p);
    };
    const auto emit = [&](int y, __m256i r0, __m256i r1, __m256i r2, __m256i r3, __m256i r4, __m256i r5) {
        uint8_t* p = dst + static_cast<ptrdiff_t>(y) * ds;
        const __m128i bytes = round5_256(six_tap256(r0, r1, r2, r3, r4, r5));
        if constexpr (Pair)
            put_pair(p, k, bytes);
        else
            store16(p, bytes);
    };
    KRV_INTERP_ROLL_DOWN(__m256i, height, load, emit);
}
void luma_v16_avx2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int height) {
    luma_v_roll256<false>(dst, ds, src, ss, height, 0);
}

// The centre value j of each row with the row's horizontal sums (rows y − 2 .. y + 3).
template <int W, class Out>
void centre_rows256(const uint8_t* src, int32_t ss, int height, Out out) {
    groups256<W>([&]<bool Pair>(int o) {
        const uint8_t* s = src + o;
        __m256i r[6];
        for (int i = 0; i < 5; ++i)
            r[i + 1] = h_sums256<Pair>(s + static_cast<ptrdiff_t>(i - 2) * ss);
        for (int y = 0; y < height; ++y) {
            roll(r, h_sums256<Pair>(s + static_cast<ptrdiff_t>(y + 3) * ss));
            out.template operator()<Pair>(y, o, centre256(r), r);
        }
    });
}

template <int W>
void luma_hv_avx2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int height) {
    centre_rows256<W>(src, ss, height, [&]<bool Pair>(int y, int o, __m128i j, const __m256i(&)[6]) {
        put_wide<Pair>(dst + static_cast<ptrdiff_t>(y) * ds + o, j);
    });
}
template <int K>
void luma_ik16_avx2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int height) {
    centre_rows256<16>(src, ss, height, [&]<bool Pair>(int y, int o, __m128i j, const __m256i(&)[6]) {
        const uint8_t* p = src + static_cast<ptrdiff_t>(y) * ss + o + K;
        const __m256i v = six_tap256(wide<false>(p - 2 * ss), wide<false>(p - ss), wide<false>(p), wide<false>(p + ss),
                                     wide<false>(p + 2 * ss), wide<false>(p + 3 * ss));
        store16(dst + static_cast<ptrdiff_t>(y) * ds + o, _mm_avg_epu8(j, round5_256(v)));
    });
}
template <int Q>
void luma_fq16_avx2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int height) {
    centre_rows256<16>(src, ss, height, [&]<bool Pair>(int y, int o, __m128i j, const __m256i(&r)[6]) {
        store16(dst + static_cast<ptrdiff_t>(y) * ds + o, _mm_avg_epu8(j, round5_256(r[2 + Q])));
    });
}

template <int W>
void luma_h_keep_avx2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int height, int16_t* keep) {
    for (int y = 0; y < height + 6; ++y, src += ss, keep += kInterpKeepPitch)
        groups256<W>([&]<bool Pair>(int o) {
            const __m256i sums = h_sums256<Pair>(src + o);
            put_sums<Pair>(keep + o, sums);
            if (y >= 3 && y < height + 3) put_wide<Pair>(dst + static_cast<ptrdiff_t>(y - 3) * ds + o, round5_256(sums));
        });
}
template <int W>
void luma_hv_keep_avx2(uint8_t* dst, int32_t ds, int height, const int16_t* keep) {
    groups256<W>([&]<bool Pair>(int o) {
        __m256i r[6];
        for (int i = 0; i < 5; ++i)
            r[i + 1] = load_sums<Pair>(keep + i * kInterpKeepPitch + o);
        for (int y = 0; y < height; ++y) {
            roll(r, load_sums<Pair>(keep + (y + 5) * kInterpKeepPitch + o));
            put_wide<Pair>(dst + static_cast<ptrdiff_t>(y) * ds + o, centre256(r));
        }
    });
}

}  // namespace

#define KRV_INTERP_LUMA_AVX2(name, call)                                                                         \
    void krv_interp_luma_##name##_avx2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int, int h) {       \
        call(d, ds, s, ss, h);                                                                                   \
    }
KRV_INTERP_LUMA_AVX2(h_w8b, luma_h_avx2<9>)
KRV_INTERP_LUMA_AVX2(h_w16, luma_h_avx2<16>)
KRV_INTERP_LUMA_AVX2(h_w16b, luma_h_avx2<17>)
KRV_INTERP_LUMA_AVX2(v_w16, luma_v16_avx2)
#undef KRV_INTERP_LUMA_AVX2

// Groups of 16 and pairs in one register each; the small groups as in SSE2.
void krv_interp_luma_v_any_avx2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int width, int h) {
    struct groups : v_any_block {
        void group16(int o) const { luma_v16_avx2(d + o, ds, s + o, ss, h); }
        void pair8(int o, int k) const { luma_v_roll256<true>(d + o, ds, s + o, ss, h, k); }
    };
    luma_v_any(width, groups{{d, ds, s, ss, h}});
}

#define KRV_INTERP_LUMA2_AVX2(name, call)                                                                      \
    void krv_interp_luma_##name##_avx2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int16_t*, int32_t, \
                                       int, int h) {                                                           \
        call(d, ds, s, ss, h);                                                                                 \
    }
KRV_INTERP_LUMA2_AVX2(hv_w8b, luma_hv_avx2<9>)
KRV_INTERP_LUMA2_AVX2(hv_w16, luma_hv_avx2<16>)
KRV_INTERP_LUMA2_AVX2(hv_w16b, luma_hv_avx2<17>)
KRV_INTERP_LUMA2_AVX2(i_w16, luma_ik16_avx2<0>)
KRV_INTERP_LUMA2_AVX2(k_w16, luma_ik16_avx2<1>)
KRV_INTERP_LUMA2_AVX2(f_w16, luma_fq16_avx2<0>)
KRV_INTERP_LUMA2_AVX2(q_w16, luma_fq16_avx2<1>)
#undef KRV_INTERP_LUMA2_AVX2

void krv_interp_luma_h_tmp_w8b_avx2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int, int h, int16_t* keep) {
    luma_h_keep_avx2<9>(d, ds, s, ss, h, keep);
}
void krv_interp_luma_h_tmp_w16b_avx2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int, int h,
                                     int16_t* keep) {
    luma_h_keep_avx2<17>(d, ds, s, ss, h, keep);
}
void krv_interp_luma_hv_tmp_w8b_avx2(uint8_t* d, int32_t ds, int, int h, const int16_t* keep) {
    luma_hv_keep_avx2<9>(d, ds, h, keep);
}
void krv_interp_luma_hv_tmp_w16b_avx2(uint8_t* d, int32_t ds, int, int h, const int16_t* keep) {
    luma_hv_keep_avx2<17>(d, ds, h, keep);
}
KRV_TARGET_END
#undef KRV_INTERP_ROLL_DOWN
#undef KRV_INTERP_ROLL_STEP

}  // namespace ns_avc
