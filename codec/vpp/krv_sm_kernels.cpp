// Plain members of the special method's and the block-map helper's kernels, and the choice
// of members by CPU flags. The vector members (krv_sm_kernels_simd.cpp) give these values.
#include "codec/vpp/krv_sm_kernels.h"

#include <algorithm>
#include <cstdlib>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_bilinear_kernels.h"

namespace ns_vpp {

namespace {

// The row number is widened before the multiplication so that a tall plane with a large stride
// can't overflow 32 bits. A negative y reaches rows above p, which the erosion relies on.
inline const uint8_t* Row(const uint8_t* p, int32_t stride, int32_t y) {
    return p + int64_t(y) * stride;
}
inline uint8_t* Row(uint8_t* p, int32_t stride, int32_t y) {
    return p + int64_t(y) * stride;
}

// The amount by which a highlight is moved: 0 up to 150, since 22 * 22 = 484 is still below 512,
// then growing with the square. For 200 it is 72 * 72 = 5184 >> 9 = 10, and for 255 it is 31.
inline int32_t Bright(int32_t v) {
    const int32_t t = std::max(v, 128) - 128;
    return (t * t) >> 9;
}

}  // namespace

// Each entry adds the current row's running sum to the finished entry above it, so rows must go
// top to bottom, and the row before t must be filled in beforehand. With zeros there, source rows
// 1 2 3 and 4 5 6 give 1 3 6 and 5 12 21. Entries are 32-bit: a table starting from zero holds at
// most 8421504 samples of 255.
int32_t krv_sm_integral_rows(int32_t* t, int32_t ts, const uint8_t* src, int32_t ss, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = Row(src, ss, y);
        const int32_t* above = t + int64_t(y - 1) * ts;
        int32_t* out = t + int64_t(y) * ts;
        int32_t sum = 0;
        for (int32_t x = 0; x < w; ++x) {
            sum += s[x];
            out[x] = above[x] + sum;
        }
    }
    return w;
}

// Only an exact 255 clears the target; a mask value of 254 leaves it as it was.
void krv_sm_clear_where_full(uint8_t* dst, int32_t ds, const uint8_t* mask, int32_t ms, int32_t w,
                             int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* d = Row(dst, ds, y);
        const uint8_t* m = Row(mask, ms, y);
        for (int32_t x = 0; x < w; ++x)
            if (m[x] == 255) d[x] = 0;
    }
}

// Works on whole 2 × 2 luma blocks, so an odd last column or row gets no mask sample. Chroma 40
// and 37 add up to 77 and give 0 whatever the luma is. Chroma 70 and 70 give 0 only if the block's
// darkest luma is below 78.
int32_t krv_sm_green_key(uint8_t* mask, int32_t ms, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                         int32_t ys, int32_t w, int32_t h) {
    const int32_t cs = ys / 2;
    for (int32_t r = 0; r < h / 2; ++r) {
        const uint8_t* y0 = Row(y, ys, 2 * r);
        const uint8_t* y1 = y0 + ys;
        const uint8_t* ur = Row(u, cs, r);
        const uint8_t* vr = Row(v, cs, r);
        uint8_t* m = Row(mask, ms, r);
        for (int32_t x = 0; x < w / 2; ++x) {
            // Taking the minimum means that one dark luma sample out of four is enough for the
            // luma condition.
            const int32_t darkest = std::min({y0[2 * x], y0[2 * x + 1], y1[2 * x], y1[2 * x + 1]});
            m[x] = krv_sm_green_sample(darkest, ur[x], vr[x]);
        }
    }
    return w / 2;
}

// The square minimum is split into a horizontal pass and a vertical one, which for R = 3 takes 7 +
// 7 samples per result in place of 49. The horizontal pass also covers R rows above and below the
// tile, because the vertical pass needs them.
template <int R>
void krv_sm_erode_tile(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss) {
    uint8_t rows[16 + 2 * R][32];
    for (int32_t y = -R; y < 16 + R; ++y) {
        const uint8_t* s = Row(src, ss, y);
        for (int32_t x = 0; x < 32; ++x) {
            uint8_t m = s[x - R];
            for (int32_t k = -R + 1; k <= R; ++k)
                m = std::min(m, s[x + k]);
            rows[y + R][x] = m;
        }
    }
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 32; ++x) {
            // Entry y of the buffer holds source row y − R, so entries y to y + 2R are centred on
            // source row y. For R = 2 and y = 0 these are source rows −2 to 2.
            uint8_t m = rows[y][x];
            for (int32_t k = 1; k <= 2 * R; ++k)
                m = std::min(m, rows[y + k][x]);
            Row(dst, ds, y)[x] = m;
        }
}
// The header only declares the template, so other source files can link just the radii
// instantiated here. A new radius needs its own line here, and a wider table in krv_sm_kernels.
template void krv_sm_erode_tile<1>(uint8_t*, int32_t, const uint8_t*, int32_t);
template void krv_sm_erode_tile<2>(uint8_t*, int32_t, const uint8_t*, int32_t);
template void krv_sm_erode_tile<3>(uint8_t*, int32_t, const uint8_t*, int32_t);

int64_t krv_block_sum(const uint8_t* src, int32_t ss, int32_t w, int32_t h) {
    int64_t sum = 0;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = Row(src, ss, y);
        for (int32_t x = 0; x < w; ++x)
            sum += s[x];
    }
    return sum;
}

// Works in place, as each result depends on its own sample alone: 200 becomes 190 and 255 becomes
// 224.
void krv_sm_darken_highlights(uint8_t* p, int32_t ps, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* r = Row(p, ps, y);
        for (int32_t x = 0; x < w; ++x)
            r[x] = uint8_t(r[x] - Bright(r[x]));  // never below 0
    }
}

// The counterpart of the darkening: 200 becomes 210. The cap is needed because the sum reaches 255
// at 234 and passes it from 235 up.
void krv_bm_boost_highlights(uint8_t* p, int32_t ps, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* r = Row(p, ps, y);
        for (int32_t x = 0; x < w; ++x)
            r[x] = uint8_t(std::min(r[x] + Bright(r[x]), 255));
    }
}

// The stride ds counts 16-bit entries, not bytes. For a key within 0..255 the deviation is at most
// 255, so it fits the entry.
int64_t krv_bm_key_deviation(int16_t* dev, int32_t ds, const uint8_t* src, int32_t ss, int32_t key, int32_t w,
                             int32_t h) {
    int64_t sum = 0;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = Row(src, ss, y);
        int16_t* d = dev + int64_t(y) * ds;
        for (int32_t x = 0; x < w; ++x) {
            d[x] = int16_t(std::abs(s[x] - key));
            sum += d[x];
        }
    }
    return sum;
}

// Chroma is read at the same column as luma, so all three planes must have the matte's size. With
// the model 1, 0, 0, −16, luma 100 gives 84, and luma 23 gives 7, which is stored as 0.
int64_t krv_bm_model_apply(uint8_t* matte, int32_t ms, const uint8_t* y, int32_t ys, const uint8_t* u,
                           int32_t us, const uint8_t* v, int32_t vs, const float* model, int32_t w,
                           int32_t h) {
    int64_t sum = 0;
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* yr = Row(y, ys, r);
        const uint8_t* ur = Row(u, us, r);
        const uint8_t* vr = Row(v, vs, r);
        uint8_t* m = Row(matte, ms, r);
        for (int32_t x = 0; x < w; ++x) {
            // Single precision, added in this order (the vector members add the same way).
            const float a =
                ((float(yr[x]) * model[0] + float(ur[x]) * model[1]) + float(vr[x]) * model[2]) + model[3];
            // The sum takes the stored byte, so it counts values after the cut-off at 8 and the
            // cap at 255.
            m[x] = krv_bm_model_value(a);
            sum += m[x];
        }
    }
    return sum;
}

// One square is at most 65025 and fits 32 bits, but the total doesn't: a 182 × 182 block of 255
// already passes 2^31.
int64_t krv_bm_sum_squares(const uint8_t* src, int32_t ss, int32_t w, int32_t h) {
    int64_t sum = 0;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = Row(src, ss, y);
        for (int32_t x = 0; x < w; ++x)
            sum += int32_t(s[x]) * s[x];
    }
    return sum;
}

int64_t krv_bm_sum_products(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs, int32_t w,
                            int32_t h) {
    int64_t sum = 0;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* ra = Row(a, as, y);
        const uint8_t* rb = Row(b, bs, y);
        for (int32_t x = 0; x < w; ++x)
            sum += int32_t(ra[x]) * rb[x];
    }
    return sum;
}

// Both 3 × 3 filters read the three source rows around each target row directly, so they
// need no row buffer and no width limit. `Fold` combines the window's nine samples (in row
// order), `Done` turns the result into the target sample.
template <class Fold, class Done>
void Window3(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w, int32_t h, int32_t first,
             Fold fold, Done done) {
    // The source must not overlap the target, because later windows read again the samples around
    // those already done. The start value has to be neutral for the fold: 255 for a minimum, 0 for
    // a sum.
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = Row(src, ss, y);
        uint8_t* d = Row(dst, ds, y);
        for (int32_t x = 0; x < w; ++x) {
            int32_t acc = first;
            for (int32_t j = -1; j <= 1; ++j)
                for (int32_t i = -1; i <= 1; ++i)
                    acc = fold(acc, s[int64_t(j) * ss + x + i]);
            d[x] = done(acc);
        }
    }
}

void krv_bm_erode3(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w, int32_t h) {
    Window3(
        dst, ds, src, ss, w, h, 255, [](int32_t m, uint8_t v) { return std::min<int32_t>(m, v); },
        [](int32_t m) { return uint8_t(m); });
}

// Multiplying by 28.5 / 256 stands in for the division by 9 and keeps flat areas unchanged: nine
// samples of 100 give d = 900 and (25200 + 450) >> 8 = 100. The largest d, 2295, gives 65407
// before the shift, so the result stays at 255 and the intermediate fits 16 unsigned bits.
void krv_bm_mean3(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w, int32_t h) {
    Window3(
        dst, ds, src, ss, w, h, 0, [](int32_t sum, uint8_t v) { return sum + v; },
        [](int32_t d) { return uint8_t((28 * d + (d >> 1)) >> 8); });
}

// Starts from a complete plain table and lets each CPU level overwrite the slots it has, so the
// order of the checks matters: the widest level comes last. The entry for radius 0 stays null at
// every level and must not be called.
krv_sm_kernels krv_sm_kernels_for(uint32_t cpu_flags) {
    namespace cpu = ns_util::krv_cpu;
    krv_sm_kernels k{&krv_sm_integral_rows,
                     krv_bilinear_upsample_2x_for(cpu_flags),
                     &krv_sm_clear_where_full,
                     &krv_sm_green_key,
                     {nullptr, &krv_sm_erode_tile<1>, &krv_sm_erode_tile<2>, &krv_sm_erode_tile<3>},
                     &krv_block_sum,
                     &krv_sm_darken_highlights};
    if (cpu_flags & cpu::sse2) {
        k.integral = &krv_sm_integral_rows_sse2;
        k.clear_where_full = &krv_sm_clear_where_full_sse2;
        k.green_key = &krv_sm_green_key_sse2;
        k.erode[1] = &krv_sm_erode_tile_sse2<1>;
        k.erode[2] = &krv_sm_erode_tile_sse2<2>;
        k.erode[3] = &krv_sm_erode_tile_sse2<3>;
        k.block_sum = &krv_block_sum_sse2;
        k.darken = &krv_sm_darken_highlights_sse2;
    }
    // The integral, clearing and block-sum slots have no AVX2 member and keep what was chosen
    // above.
    if (cpu_flags & cpu::avx2) {
        k.green_key = &krv_sm_green_key_avx2;
        k.erode[1] = &krv_sm_erode_tile_avx2<1>;
        k.erode[2] = &krv_sm_erode_tile_avx2<2>;
        k.erode[3] = &krv_sm_erode_tile_avx2<3>;
        k.darken = &krv_sm_darken_highlights_avx2;
    }
    return k;
}

krv_bm_kernels krv_bm_kernels_for(uint32_t cpu_flags) {
    namespace cpu = ns_util::krv_cpu;
    krv_bm_kernels k{&krv_bilinear_down2,  krv_bilinear_upsample_2x_for(cpu_flags),
                     &krv_block_sum,       &krv_bm_key_deviation,
                     &krv_bm_model_apply,  &krv_bm_sum_squares,
                     &krv_bm_sum_products, &krv_bm_erode3,
                     &krv_bm_mean3,        &krv_bm_boost_highlights};
    // The new table is built in full before it is assigned, so k.upsample on the right still reads
    // the earlier choice. The entries are positional and must follow the field order of
    // krv_bm_kernels; neighbouring slots such as erode3 and mean3 share a type, so swapping them
    // would still compile.
    if (cpu_flags & cpu::sse2) {
        k = {&krv_bilinear_down2_sse2,  k.upsample,
             &krv_block_sum_sse2,       &krv_bm_key_deviation_sse2,
             &krv_bm_model_apply_sse2,  &krv_bm_sum_squares_sse2,
             &krv_bm_sum_products_sse2, &krv_bm_erode3_sse2,
             &krv_bm_mean3_sse2,        &krv_bm_boost_highlights_sse2};
    }
    // The block sum has no AVX2 member, so the pointer already in the table is carried over.
    if (cpu_flags & cpu::avx2) {
        k = {&krv_bilinear_down2_avx2,
             k.upsample,
             k.block_sum,
             &krv_bm_key_deviation_avx2,
             &krv_bm_model_apply_avx2,
             &krv_bm_sum_squares_avx2,
             &krv_bm_sum_products_avx2,
             &krv_bm_erode3_avx2,
             &krv_bm_mean3_avx2,
             &krv_bm_boost_highlights_avx2};
    }
    return k;
}

}  // namespace ns_vpp
