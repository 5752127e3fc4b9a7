/*
 * Holds the portable scaling kernels and builds the table that swaps in their SIMD forms. The
 * general kernels share one walk over the output: EachSample turns fixed-point positions into
 * clamped rows, clamped columns and fractions, and a lambda blends the four samples. The
 * fixed-ratio kernels cut the source into blocks instead and use integer weights that add up to a
 * power of two, so that a shift divides. Callers reach both kinds through the table.
 */
#include "codec/vpp/krv_bilinear_kernels.h"

#include <algorithm>

#include "codec/util/krv_cpu.h"

namespace ns_vpp {

namespace {

// The weights used here add up to at most the divisor, so results already fit a byte; the clamp
// guards the narrowing cast.
uint8_t Clamp255(int64_t v) {
    return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

// The two neighbouring source columns (or rows) of a position, kept inside the bounds.
struct pair_index {
    int32_t first;
    int32_t second;
};
pair_index Pair(int64_t position, int bits, int32_t lo, int32_t hi) {
    // The two indices are clamped separately, so beyond an edge they coincide: position 0 with lo
    // = 1 gives (1, 1), the fraction loses its effect and the edge sample is repeated. lo must not
    // exceed hi, as std::clamp demands.
    const int64_t i = position >> bits;
    return {static_cast<int32_t>(std::clamp<int64_t>(i, lo, hi)),
            static_cast<int32_t>(std::clamp<int64_t>(i + 1, lo, hi))};
}

// Across then down, the arithmetic of 32-bit pixels and of NV12 chroma bytes.
uint8_t Separable(int p00, int p01, int p10, int p11, int32_t fx, int32_t fy) {
    // Dropping 8 bits leaves 7 fraction bits; the second weighting brings them to 22, where
    // 0x200000 is one half. The weights add up to 32767, not 32768, and the rounding absorbs this:
    // a flat 200 at zero fractions gives 25599 across, then about 200.49, stored as 200.
    const int32_t top = (p00 * (0x7fff - fx) + p01 * fx) >> 8;
    const int32_t bottom = (p10 * (0x7fff - fx) + p11 * fx) >> 8;
    return Clamp255((int64_t(top) * (0x7fff - fy) + int64_t(bottom) * fy + 0x200000) >> 22);
}

// Visits every output sample of a general kernel: `sample` gets the clamped upper and lower
// source rows, the clamped column pair, both fractions and the sample's index in its row.
template <int XBits, class Sample>
void EachSample(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step, int32_t y_step,
                const krv_bilinear_bounds& b, Sample sample) {
    for (int32_t j = 0; j < rows; ++j) {
        // Positions are computed from the index in 64 bits and not accumulated: with 16 fraction
        // bits, a horizontal position of 32768 columns is already 2^31.
        const int64_t y = y_frac + int64_t(j) * y_step;
        const pair_index r = Pair(y, 15, b.y_min, b.y_max);
        const int32_t fy = int32_t(y & 0x7fff);
        const uint8_t* row0 = src + int64_t(r.first) * src_stride;
        const uint8_t* row1 = src + int64_t(r.second) * src_stride;
        uint8_t* out = dst + int64_t(j) * dst_stride;
        // Samples are visited left to right and rows top to bottom; the NV12 packing counts on
        // this order.
        for (int32_t i = 0; i < width; ++i) {
            const int64_t x = x_frac + int64_t(i) * x_step;
            sample(row0, row1, Pair(x, XBits, b.x_min, b.x_max), int32_t(x & ((1 << XBits) - 1)), fy, out, i);
        }
    }
}

}  // namespace

void krv_bilinear_scale_luma(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                             int32_t width, int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step,
                             int32_t y_step, const krv_bilinear_bounds& b) {
    EachSample<16>(src, src_stride, dst, dst_stride, width, rows, x_frac, y_frac, x_step, y_step, b,
                   [](const uint8_t* row0, const uint8_t* row1, pair_index c, int32_t fx, int32_t fy,
                      uint8_t* out, int32_t i) {
                       // The complements are one below the units: the weights add up to 32763-32766.
                       const uint32_t ux = uint32_t(fx), uy = uint32_t(fy);
                       // A 15-bit times a 16-bit factor stays below 2^31, and the shift leaves
                       // 15-bit weights. At zero fractions w00 is 32766, so a sample of 200 gives
                       // (200 × 32766 + 16384) >> 15 = 200.
                       const uint32_t w00 = ((0x7fff - uy) * (0xffff - ux)) >> 16;
                       const uint32_t w01 = ((0x7fff - uy) * ux) >> 16;
                       const uint32_t w10 = (uy * (0xffff - ux)) >> 16;
                       const uint32_t w11 = (uy * ux) >> 16;
                       const uint32_t sum = w00 * row0[c.first] + w01 * row0[c.second] + w10 * row1[c.first] +
                                            w11 * row1[c.second] + 0x4000;
                       out[i] = Clamp255(sum >> 15);
                   });
}

void krv_bilinear_scale_chroma(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                               int32_t width, int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step,
                               int32_t y_step, const krv_bilinear_bounds& b) {
    EachSample<15>(src, src_stride, dst, dst_stride, width, rows, x_frac, y_frac, x_step, y_step, b,
                   [](const uint8_t* row0, const uint8_t* row1, pair_index c, int32_t fx, int32_t fy,
                      uint8_t* out, int32_t i) {
                       // The weights are not cut to 15 bits here: they reach almost 2^30, and a
                       // sample of 255 takes the sum near 2^38, hence the 64-bit operands. Adding
                       // 2^29 rounds to nearest.
                       const int64_t x = fx, y = fy;
                       const int64_t sum =
                           row0[c.first] * (0x7fff - x) * (0x7fff - y) + row0[c.second] * x * (0x7fff - y) +
                           row1[c.first] * (0x7fff - x) * y + row1[c.second] * x * y + (int64_t(1) << 29);
                       out[i] = Clamp255(sum >> 30);
                   });
}

void krv_bilinear_scale_rgb32(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                              int32_t width, int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step,
                              int32_t y_step, const krv_bilinear_bounds& b) {
    EachSample<15>(src, src_stride, dst, dst_stride, width, rows, x_frac, y_frac, x_step, y_step, b,
                   [](const uint8_t* row0, const uint8_t* row1, pair_index c, int32_t fx, int32_t fy,
                      uint8_t* out, int32_t i) {
                       for (int k = 0; k < 4; ++k)
                           out[4 * i + k] = Separable(row0[4 * c.first + k], row0[4 * c.second + k],
                                                      row1[4 * c.first + k], row1[4 * c.second + k], fx, fy);
                   });
}

void krv_bilinear_pack_nv12(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                            int32_t width, int32_t rows, int32_t x_frac, int32_t y_frac, int32_t x_step,
                            int32_t y_step, const krv_bilinear_bounds& b, const uint8_t* luma) {
    // The luma pointer is captured by reference, so it moves on one byte per output sample and
    // carries over from row to row. The luma must therefore already have the output size, with
    // exactly width bytes per row and no padding; only the chroma is interpolated.
    EachSample<15>(src, src_stride, dst, dst_stride, width, rows, x_frac, y_frac, x_step, y_step, b,
                   [&luma](const uint8_t* row0, const uint8_t* row1, pair_index c, int32_t fx, int32_t fy,
                           uint8_t* out, int32_t i) {
                       out[4 * i] = 0;
                       out[4 * i + 1] = *luma++;
                       for (int k = 0; k < 2; ++k)
                           out[4 * i + 2 + k] =
                               Separable(row0[2 * c.first + k], row0[2 * c.second + k], row1[2 * c.first + k],
                                         row1[2 * c.second + k], fx, fy);
                   });
}

// ---- fixed ratios

namespace {

// Runs `block` over every n × n source block; it writes the m × m output block.
template <int n, int m, class Block>
void EachBlock(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride, int32_t blocks_x,
               int32_t blocks_y, Block block) {
    // Source blocks advance by n and output blocks by m. With n = 4 and m = 3, the block at bx =
    // 1, by = 2 reads from column 4, row 8 and writes from column 3, row 6.
    for (int32_t by = 0; by < blocks_y; ++by) {
        const uint8_t* s = src + int64_t(by) * n * src_stride;
        uint8_t* d = dst + int64_t(by) * m * dst_stride;
        for (int32_t bx = 0; bx < blocks_x; ++bx)
            block(s + bx * n, d + bx * m);
    }
}

}  // namespace

void krv_bilinear_down2(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t bx, int32_t by) {
    // Adding 2, half the divisor, rounds the mean: 10, 11, 12 and 14 give 49 >> 2 = 12.
    EachBlock<2, 1>(src, ss, dst, ds, bx, by, [ss](const uint8_t* s, uint8_t* d) {
        *d = Clamp255((s[0] + s[1] + s[ss] + s[ss + 1] + 2) >> 2);
    });
}

void krv_bilinear_down3(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t bx, int32_t by) {
    EachBlock<3, 1>(src, ss, dst, ds, bx, by, [ss](const uint8_t* s, uint8_t* d) {
        const uint8_t* r1 = s + ss;
        const uint8_t* r2 = s + 2 * ss;
        // Corners weigh 3 and the other five samples 4, which makes 4 × 3 + 5 × 4 = 32 and allows
        // a shift where equal weights would need a division by 9.
        const int corners = s[0] + s[2] + r2[0] + r2[2];
        const int cross = s[1] + r1[0] + r1[1] + r1[2] + r2[1];
        *d = Clamp255((3 * corners + 4 * cross + 16) >> 5);
    });
}

namespace {
// The largest sum here is small for an int: 64 samples of 255 are 16320. Callers add half their
// divisor before the shift.
template <int n>
int BoxSum(const uint8_t* s, int32_t ss) {
    int sum = 0;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            sum += s[r * ss + c];
    return sum;
}
}  // namespace

void krv_bilinear_down4(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t bx, int32_t by) {
    EachBlock<4, 1>(src, ss, dst, ds, bx, by,
                    [ss](const uint8_t* s, uint8_t* d) { *d = Clamp255((BoxSum<4>(s, ss) + 8) >> 4); });
}

void krv_bilinear_down8(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t bx, int32_t by) {
    EachBlock<8, 1>(src, ss, dst, ds, bx, by,
                    [ss](const uint8_t* s, uint8_t* d) { *d = Clamp255((BoxSum<8>(s, ss) + 32) >> 6); });
}

void krv_bilinear_down5(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t bx, int32_t by) {
    // The rows add up to 5, 6, 10, 6 and 5, together 32, to match the shift by 5; a change to one
    // weight has to be balanced by another. The sum below starts at 16 for rounding.
    static constexpr int kWeights[5][5] = {
        {1, 1, 1, 1, 1}, {1, 1, 2, 1, 1}, {1, 2, 4, 2, 1}, {1, 1, 2, 1, 1}, {1, 1, 1, 1, 1}};
    EachBlock<5, 1>(src, ss, dst, ds, bx, by, [ss](const uint8_t* s, uint8_t* d) {
        int sum = 16;
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 5; ++c)
                sum += kWeights[r][c] * s[r * ss + c];
        *d = Clamp255(sum >> 5);
    });
}

void krv_bilinear_down3to2(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t bx, int32_t by) {
    EachBlock<3, 2>(src, ss, dst, ds, bx, by, [ss, ds](const uint8_t* s, uint8_t* d) {
        const uint8_t* r1 = s + ss;
        const uint8_t* r2 = s + 2 * ss;
        // Output centres fall at (0 + 0.5) × 1.5 − 0.5 = 0.25 and (1 + 0.5) × 1.5 − 0.5 = 1.75, so
        // each axis weighs 3/4 and 1/4, and the products are 9, 3, 3 and 1 sixteenths. The middle
        // sample enters all four outputs.
        d[0] = Clamp255((9 * s[0] + 3 * s[1] + 3 * r1[0] + r1[1] + 8) >> 4);
        d[1] = Clamp255((3 * s[1] + 9 * s[2] + r1[1] + 3 * r1[2] + 8) >> 4);
        d[ds] = Clamp255((3 * r1[0] + r1[1] + 9 * r2[0] + 3 * r2[1] + 8) >> 4);
        d[ds + 1] = Clamp255((r1[1] + 3 * r1[2] + 3 * r2[1] + 9 * r2[2] + 8) >> 4);
    });
}

void krv_bilinear_down4to3(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t bx, int32_t by) {
    // Phase weights in sixteenths: output k blends source k and k + 1 as (12, 4), (8, 8), (4, 12).
    static constexpr int kPhase[3][2] = {{12, 4}, {8, 8}, {4, 12}};
    EachBlock<4, 3>(src, ss, dst, ds, bx, by, [ss, ds](const uint8_t* s, uint8_t* d) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                // The row and column phases are multiplied, giving weights that add up to 256, and
                // 128 is half of that. For row 0, column 1 they are 12 × 8 twice and 4 × 8 twice.
                int sum = 128;
                for (int y = 0; y < 2; ++y)
                    for (int x = 0; x < 2; ++x)
                        sum += kPhase[r][y] * kPhase[c][x] * s[(r + y) * ss + c + x];
                d[r * ds + c] = Clamp255(sum >> 8);
            }
    });
}

// ---- the table

krv_bilinear_kernels krv_bilinear_kernels_for(uint32_t flags) {
    // The order of the fixed entries must match kRatios in krvCBilinear::ScaleFixedRatio, whose
    // index is the slot: entry 4 is 3:2 there and down3to2 here.
    krv_bilinear_kernels k = {
        {&krv_bilinear_scale_luma, &krv_bilinear_scale_chroma, &krv_bilinear_scale_rgb32},
        {&krv_bilinear_down3, &krv_bilinear_down4, &krv_bilinear_down2, &krv_bilinear_down4to3,
         &krv_bilinear_down3to2, &krv_bilinear_down8, &krv_bilinear_down5},
        &krv_bilinear_pack_nv12,
    };
    if (flags & ns_util::krv_cpu::sse2) {
        k.general[0] = &krv_bilinear_scale_luma_sse2;
        k.general[1] = &krv_bilinear_scale_chroma_sse2;
        k.general[2] = &krv_bilinear_scale_rgb32_sse2;
        k.pack = &krv_bilinear_pack_nv12_sse2;
        k.fixed[0] = &krv_bilinear_down3_sse2;
        k.fixed[1] = &krv_bilinear_down4_sse2;
        k.fixed[2] = &krv_bilinear_down2_sse2;
        k.fixed[3] = &krv_bilinear_down4to3_sse2;
        k.fixed[4] = &krv_bilinear_down3to2_sse2;
        k.fixed[5] = &krv_bilinear_down8_sse2;
        k.fixed[6] = &krv_bilinear_down5_sse2;
    }
    // This comes after the SSE2 block so that its entries win. The 32-bit pixel kernel and the
    // NV12 packing are not replaced here and stay SSE2 or, without that flag, portable.
    if (flags & ns_util::krv_cpu::avx2) {
        k.general[0] = &krv_bilinear_scale_luma_avx2;
        k.general[1] = &krv_bilinear_scale_chroma_avx2;
        k.fixed[0] = &krv_bilinear_down3_avx2;
        k.fixed[1] = &krv_bilinear_down4_avx2;
        k.fixed[2] = &krv_bilinear_down2_avx2;
        k.fixed[3] = &krv_bilinear_down4to3_avx2;
        k.fixed[4] = &krv_bilinear_down3to2_avx2;
        k.fixed[5] = &krv_bilinear_down8_avx2;
        k.fixed[6] = &krv_bilinear_down5_avx2;
    }
    return k;
}

}  // namespace ns_vpp
