// Plain reconstruction kernels (they define every entry's result), the sign-mask table, the
// QP bands and the filling of the tables.
#include "codec/avc/krv_recon_kernels.h"

#include <cstddef>
#include <cstring>

#include "codec/avc/krv_recon_kernels_simd.h"
#include "codec/util/krv_cpu.h"

namespace ns_avc {

namespace {

// Two's-complement wrapping, the behaviour of the 16- and 32-bit registers the kernels
// model (defined conversions since C++20).
inline int16_t w16(int64_t v) {
    // The wide parameter takes a promoted sum or product unharmed before the cut: w16(40000) is
    // -25536, while a value already in range comes back unchanged.
    return static_cast<int16_t>(v);
}
inline int32_t w32(int64_t v) {
    return static_cast<int32_t>(v);
}
inline uint8_t clip255(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}
// The row index is widened before the multiplication, so the offset is formed in pointer width,
// and a negative stride walks upward through the buffer.
inline uint8_t* row(uint8_t* p, int32_t stride, int y) {
    return p + static_cast<ptrdiff_t>(y) * stride;
}
inline const uint8_t* row(const uint8_t* p, int32_t stride, int y) {
    return p + static_cast<ptrdiff_t>(y) * stride;
}

// memmove keeps a row correct when source and destination bytes overlap, including dst equal to
// src. That guarantee holds within one row: rows go top to bottom, so a row written early may
// already have changed a later source row if the two areas are shifted against each other.
void copy_rows(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride, int width, int height) {
    for (int y = 0; y < height; ++y)
        std::memmove(row(dst, dst_stride, y), row(src, src_stride, y), static_cast<size_t>(width));
}

// residual[k] for raster position k of a 4x4 area, added and clipped.
void add_residual4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                     const int32_t* residual) {
    // Each prediction pixel is read just before the pixel at the same place is written, which is
    // what lets dst be pred with equal strides. The sum is 32-bit, so it reaches the clip intact:
    // 250 + 10 gives 260 and is stored as 255.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            row(dst, dst_stride, y)[x] = clip255(row(pred, pred_stride, y)[x] + residual[4 * y + x]);
}

// A single coefficient's contribution: ±value (by the sign row) shifted right by the
// shift row's entry, plus the bias, rounded by 6 bits.
void add_one_coef(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, const int16_t* signs,
                  const int16_t* shifts, int16_t value, const int16_t* bias) {
    int32_t residual[16];
    for (int k = 0; k < 16; ++k) {
        // The sign row is reduced to 0 or -1 first, so any negative entry means negate. With -1,
        // (100 ^ -1) - (-1) is -101 + 1 = -100; with 0 the value passes through. In 32 bits even
        // -32768 negates properly, to 32768.
        const int32_t sign = signs[k] < 0 ? -1 : 0;
        const int32_t s = (int32_t{value} ^ sign) - sign;
        // Shifting a 32-bit value by a negative count or by more than 31 is undefined, hence the
        // clamp into 0..31.
        const int shift = shifts[k] < 0 ? 0 : shifts[k] > 31 ? 31 : shifts[k];
        // The sign is applied before the shift, and an arithmetic shift rounds downward, so -5 >>
        // 1 is -3 and not -2. With value 100, shift 1 and no bias, a positive position gives (50 +
        // 32) >> 6 = 1 and a negative one (-50 + 32) >> 6 = -1.
        residual[k] = ((bias ? bias[k] : 0) + (s >> shift) + 32) >> 6;
    }
    add_residual4x4(dst, dst_stride, pred, pred_stride, residual);
}

// The 4-point inverse transform with 16-bit intermediates; the last sums stay 32-bit.
inline void idct4(int16_t d0, int16_t d1, int16_t d2, int16_t d3, int32_t* out) {
    // Only e0..e3 are wrapped; callers narrow or round the sums themselves. An input with d0 = 64
    // and zeros elsewhere gives e0 = e1 = 64 and 64 in all four outputs.
    const int16_t e0 = w16(d0 + d2), e1 = w16(d0 - d2), e2 = w16((d1 >> 1) - d3), e3 = w16(d1 + (d3 >> 1));
    out[0] = e0 + e3;
    out[1] = e1 + e2;
    out[2] = e1 - e2;
    out[3] = e0 - e3;
}

void idct4x4_add(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride, const int16_t* c) {
    int16_t t[4][4];  // [row v][column x]
    // Coefficients lie at 4u + v, so c[v], c[4 + v], c[8 + v], c[12 + v] are the four horizontal
    // frequencies of one vertical frequency, and this pass yields samples along x. The halving
    // shifts drop bits, so running the vertical pass first could change the result.
    for (int v = 0; v < 4; ++v) {
        int32_t f[4];
        idct4(c[v], c[4 + v], c[8 + v], c[12 + v], f);
        for (int x = 0; x < 4; ++x)
            t[v][x] = w16(f[x]);
    }
    int32_t residual[16];
    for (int x = 0; x < 4; ++x) {
        int32_t h[4];
        idct4(t[0][x], t[1][x], t[2][x], t[3][x], h);
        // Adding 32 before the shift rounds to nearest with ties upward: 32 becomes 1, -32 becomes
        // 0. A block holding only c[0] = 64 leaves 64 everywhere after both passes, so it adds 1
        // to each pixel.
        for (int y = 0; y < 4; ++y)
            residual[4 * y + x] = (h[y] + 32) >> 6;
    }
    add_residual4x4(dst, dst_stride, pred, pred_stride, residual);
}

// The 8-point inverse transform of the standard on s[0], s[step], ..., 16-bit intermediates;
// the eight results are the last sums, kept 32-bit.
void idct8(const int16_t* s, int step, int32_t* out) {
    const int16_t d0 = s[0], d1 = s[step], d2 = s[2 * step], d3 = s[3 * step], d4 = s[4 * step],
                  d5 = s[5 * step], d6 = s[6 * step], d7 = s[7 * step];
    // Each stage is wrapped once, after its whole sum. That equals wrapping at every addition,
    // because sums agree modulo 65536 in whatever order they are taken. Right shifts lack this
    // property, so each shifted operand must already be a 16-bit value, as the d, e and f
    // variables are.
    const int16_t e0 = w16(d0 + d4);
    const int16_t e1 = w16(-d3 + d5 - d7 - (d7 >> 1));
    const int16_t e2 = w16(d0 - d4);
    const int16_t e3 = w16(d1 + d7 - d3 - (d3 >> 1));
    const int16_t e4 = w16((d2 >> 1) - d6);
    const int16_t e5 = w16(-d1 + d7 + d5 + (d5 >> 1));
    const int16_t e6 = w16(d2 + (d6 >> 1));
    const int16_t e7 = w16(d3 + d5 + d1 + (d1 >> 1));
    const int16_t f0 = w16(e0 + e6);
    const int16_t f1 = w16(e1 + (e7 >> 2));
    const int16_t f2 = w16(e2 + e4);
    const int16_t f3 = w16(e3 + (e5 >> 2));
    const int16_t f4 = w16(e2 - e4);
    const int16_t f5 = w16((e3 >> 2) - e5);
    const int16_t f6 = w16(e0 - e6);
    const int16_t f7 = w16(e7 - (e1 >> 2));
    // Outputs k and 7 - k share one pair of terms, once added and once subtracted. With only d0 =
    // 64, the even f terms are 64 and the odd ones 0, so all eight outputs are 64.
    out[0] = f0 + f7;
    out[1] = f2 + f5;
    out[2] = f4 + f3;
    out[3] = f6 + f1;
    out[4] = f6 - f1;
    out[5] = f4 - f3;
    out[6] = f2 - f5;
    out[7] = f0 - f7;
}

// Works in place, so a second call on the same block would scale it twice. `scales` is the length
// of the scale set, reused cyclically: with count 64 and scales 16, c[17] takes s[1]. Callers use
// either rounding or a left shift, passing 0 for the other.
void dequant(int16_t* c, const uint16_t* s, int count, int scales, int round_bits, int left_shift) {
    for (int i = 0; i < count; ++i) {
        const int64_t product = int64_t{c[i]} * s[i % scales];
        // A signed 16-bit level times an unsigned 16-bit scale fits 32 bits. With round_bits 2, 7
        // × 10 gives (70 + 2) >> 2 = 18 and -7 × 10 gives (-70 + 2) >> 2 = -17. With round_bits 0
        // no half is added, since 1 << -1 would be undefined.
        const int32_t p = w32(product + (round_bits ? int64_t{1} << (round_bits - 1) : 0));
        // The left shift is done as a 64-bit multiplication, so no bits are lost until w16 keeps
        // the low 16: 3 × 10 with left_shift 4 is 480.
        c[i] = w16(int64_t{p >> round_bits} * (int64_t{1} << left_shift));
    }
}

// The Intra 16x16 luma DC transform: 16-bit pair sums, everything after in 32 bits; results
// in raster order of the blocks, then (h × scale + round) >> bits, low 16 bits.
void luma_dc(int16_t* out, const int16_t* in, uint16_t scale, int round_bits) {
    int32_t f[4][4];  // [row v][column x]
    for (int v = 0; v < 4; ++v) {
        // Input is stored at 4u + v, so this pass combines the four horizontal frequencies for one
        // v. All of `in` is consumed into f before the first write to `out`, so the two may be the
        // same array.
        const int32_t s02 = w16(in[v] + in[8 + v]), d02 = w16(in[v] - in[8 + v]);
        const int32_t s13 = w16(in[4 + v] + in[12 + v]), d13 = w16(in[4 + v] - in[12 + v]);
        f[v][0] = s02 + s13;
        f[v][1] = d02 + d13;
        f[v][2] = d02 - d13;
        f[v][3] = s02 - s13;
    }
    const int64_t round = round_bits ? int64_t{1} << (round_bits - 1) : 0;
    for (int x = 0; x < 4; ++x) {
        const int64_t y0 = f[0][x], y1 = f[1][x], y2 = f[2][x], y3 = f[3][x];
        const int64_t h[4] = {y0 + y1 + y2 + y3, y0 + y1 - y2 - y3, y0 - y1 - y2 + y3, y0 - y1 + y2 - y3};
        // A lone in[0] = 10 gives h = 10 at all 16 places; with scale 16 and round_bits 2 each
        // output is (160 + 2) >> 2 = 40, and with round_bits 0 it is 160.
        for (int y = 0; y < 4; ++y)
            out[4 * y + x] = w16(w32(w32(h[y]) * int64_t{scale} + round) >> round_bits);
    }
}

// Unlike luma_dc, no half is added before the shift, so results round downward: a product of -3
// with shift 1 becomes -2. For c = {5, 1, 0, 0}, scale 3 and shift 1, the sums 6, 4, 6, 4 become
// 9, 6, 9, 6. The sums are complete before `out` is written.
void chroma_dc(int16_t* out, const int16_t* c, uint16_t scale, int shift) {
    const int64_t f[4] = {int64_t{c[0]} + c[1] + c[2] + c[3], int64_t{c[0]} - c[1] + c[2] - c[3],
                          int64_t{c[0]} + c[1] - c[2] - c[3], int64_t{c[0]} - c[1] - c[2] + c[3]};
    for (int k = 0; k < 4; ++k)
        out[k] = w16(w32(f[k] * scale) >> shift);
}

// Sign of the 4-point Hadamard basis row `frequency` at sample `position`.
constexpr int hadamard_sign(int frequency, int position) {
    // The signs match the sums in luma_dc: frequency f changes sign f times along the four
    // positions. The table is symmetric, so swapping its two indices would give the same values.
    constexpr int kSigns[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    return kSigns[position][frequency];
}

constexpr krv_recon_sign_masks make_sign_masks() {
    krv_recon_sign_masks m{};
    for (int e = 0; e < 16; ++e)
        for (int k = 0; k < 16; ++k) {
            // The two-dimensional sign is the product of a horizontal and a vertical one. For e =
            // 4, u is 1 and v is 0, so columns 2 and 3 are negative in each row: values[66] is -1
            // and its correction values[322] is 1. Position 0 has no negative entry.
            const int u = e >> 2, v = e & 3, y = k >> 2, x = k & 3;
            const bool negative = hadamard_sign(u, x) * hadamard_sign(v, y) < 0;
            m.values[16 * e + k] = negative ? -1 : 0;
            m.values[256 + 16 * e + k] = negative ? 1 : 0;
        }
    return m;
}

}  // namespace

// constinit forces the table to be built at compile time, so it can be read even while other
// static objects are being initialised.
constinit const krv_recon_sign_masks kKrvReconSignMasks = make_sign_masks();

// ---- copies

void krv_recon_copy4x4_plain(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
    copy_rows(dst, dst_stride, src, src_stride, 4, 4);
}
void krv_recon_copy8x8_plain(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
    copy_rows(dst, dst_stride, src, src_stride, 8, 8);
}
void krv_recon_copy16x16_plain(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
    copy_rows(dst, dst_stride, src, src_stride, 16, 16);
}
void krv_recon_copy_from32_16x16_plain(uint8_t* dst, int32_t dst_stride, const uint8_t* src) {
    copy_rows(dst, dst_stride, src, 32, 16, 16);
}
// The rows land back to back, so dst needs 256 contiguous bytes.
void krv_recon_pack16x16_plain(uint8_t* dst, const uint8_t* src, int32_t src_stride) {
    copy_rows(dst, 16, src, src_stride, 16, 16);
}
void krv_recon_pack8x8_plain(uint8_t* dst, const uint8_t* src, int32_t src_stride) {
    copy_rows(dst, 8, src, src_stride, 8, 8);
}

// ---- adding to the prediction

void krv_recon_add_dc4x4_plain(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                               int16_t dc) {
    int32_t residual[16];
    // dc is added as given, without rounding or shifting, so the caller must pass a value already
    // in pixel units.
    for (int32_t& r : residual)
        r = dc;
    add_residual4x4(dst, dst_stride, pred, pred_stride, residual);
}

void krv_recon_add_dc4x4x4_plain(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                 const int16_t* dc) {
    for (int q = 0; q < 4; ++q) {
        // Bit 0 of q picks the right half and bit 1 the lower half, so q = 3 lands at x = 4, y =
        // 4.
        const int x = (q & 1) * 4, y = (q >> 1) * 4;
        krv_recon_add_dc4x4_plain(row(dst, dst_stride, y) + x, dst_stride, row(pred, pred_stride, y) + x,
                                  pred_stride, dc[q]);
    }
}

void krv_recon_add_one_coef_bias_plain(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                       const int16_t* signs, const int16_t* shifts, int16_t value,
                                       const int16_t* bias) {
    // Here a null bias counts as zeros, but the SSE2 form loads the array unconditionally, so
    // calls through the table must pass 16 real values.
    add_one_coef(dst, dst_stride, pred, pred_stride, signs, shifts, value, bias);
}

void krv_recon_add_one_coef_plain(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                  const int16_t* signs, const int16_t* shifts, int16_t value) {
    add_one_coef(dst, dst_stride, pred, pred_stride, signs, shifts, value, nullptr);
}

void krv_recon_add_residual4x4_plain(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                     const int16_t* r) {
    int32_t residual[16];
    for (int k = 0; k < 16; ++k)
        residual[k] = r[k];
    add_residual4x4(dst, dst_stride, pred, pred_stride, residual);
}

// ---- inverse transforms

void krv_recon_idct4x4_add_plain(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                 const int16_t* c) {
    idct4x4_add(dst, dst_stride, pred, pred_stride, c);
}

void krv_recon_idct4x4x4_add_plain(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                   const int16_t* c) {
    for (int q = 0; q < 4; ++q) {
        const int x = (q & 1) * 4, y = (q >> 1) * 4;
        idct4x4_add(row(dst, dst_stride, y) + x, dst_stride, row(pred, pred_stride, y) + x, pred_stride, c + 16 * q);
    }
}

void krv_recon_idct8x8_add_plain(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                 const int16_t* c) {
    int16_t t[64];  // [row v · 8 + column x]
    // Starting at c + v with step 8 picks the eight horizontal frequencies of vertical frequency
    // v. The second pass also uses step 8, this time to go down one column of t.
    for (int v = 0; v < 8; ++v) {
        int32_t f[8];
        idct8(c + v, 8, f);
        for (int x = 0; x < 8; ++x)
            t[8 * v + x] = w16(f[x]);
    }
    for (int x = 0; x < 8; ++x) {
        int32_t h[8];
        idct8(t + x, 8, h);
        for (int y = 0; y < 8; ++y)
            row(dst, dst_stride, y)[x] = clip255(row(pred, pred_stride, y)[x] + ((h[y] + 32) >> 6));
    }
}

// ---- dequantisation

void krv_recon_dequant4x4_plain(int16_t* c, const uint16_t* s) {
    dequant(c, s, 16, 16, 0, 0);
}
void krv_recon_dequant4x4x4_plain(int16_t* c, const uint16_t* s) {
    dequant(c, s, 64, 16, 0, 0);
}
void krv_recon_dequant8x8_r2_plain(int16_t* c, const uint16_t* s) {
    dequant(c, s, 64, 64, 2, 0);
}
void krv_recon_dequant4x4_r4_plain(int16_t* c, const uint16_t* s) {
    dequant(c, s, 16, 16, 4, 0);
}
void krv_recon_dequant4x4_shl4_plain(int16_t* c, const uint16_t* s) {
    dequant(c, s, 16, 16, 0, 4);
}
void krv_recon_dequant4x4x4_r4_plain(int16_t* c, const uint16_t* s) {
    dequant(c, s, 64, 16, 4, 0);
}
void krv_recon_dequant4x4x4_shl4_plain(int16_t* c, const uint16_t* s) {
    dequant(c, s, 64, 16, 0, 4);
}
void krv_recon_dequant8x8_r6_plain(int16_t* c, const uint16_t* s) {
    dequant(c, s, 64, 64, 6, 0);
}
void krv_recon_dequant8x8_r3_plain(int16_t* c, const uint16_t* s) {
    dequant(c, s, 64, 64, 3, 0);
}
void krv_recon_dequant8x8_plain(int16_t* c, const uint16_t* s) {
    dequant(c, s, 64, 64, 0, 0);
}

// ---- DC transforms

void krv_recon_luma_dc_r2_plain(int16_t* out, const int16_t* in, uint16_t scale) {
    luma_dc(out, in, scale, 2);
}
void krv_recon_luma_dc_plain(int16_t* out, const int16_t* in, uint16_t scale) {
    luma_dc(out, in, scale, 0);
}
void krv_recon_luma_dc_r6_plain(int16_t* out, const int16_t* in, uint16_t scale) {
    luma_dc(out, in, scale, 6);
}
void krv_recon_chroma_dc_half_plain(int16_t* out, const int16_t* in, uint16_t scale) {
    chroma_dc(out, in, scale, 1);
}
void krv_recon_chroma_dc_plain(int16_t* out, const int16_t* in, uint16_t scale) {
    chroma_dc(out, in, scale, 0);
}
void krv_recon_chroma_dc_r5_plain(int16_t* out, const int16_t* in, uint16_t scale) {
    chroma_dc(out, in, scale, 5);
}

// ---- a single luma DC level at a position other than 0

void krv_recon_signed_level_plain(int16_t* out, const int16_t* masks, int16_t value) {
    // For value 5 a mask of -1 gives -5 and a mask of 0 gives 5. Negating -32768 wraps back to
    // -32768.
    for (int i = 0; i < 16; ++i)
        out[i] = w16((value ^ masks[i]) - masks[i]);
}
// The correction is read 256 entries past the mask, so masks must point into the first half of the
// sign table. It turns a negated 5 into -4 and leaves positive places at 5.
void krv_recon_add_signed_level_plain(int16_t* out, const int16_t* masks, int16_t value) {
    for (int i = 0; i < 16; ++i)
        out[i] = w16((value ^ masks[i]) - masks[i] + masks[256 + i]);
}

// ---- bands and tables

krv_recon_band krvReconBand(krv_recon_step step, int qp, bool matrices) {
    using b = krv_recon_band;
    // qp is not checked: values below or above the listed ranges fall into the lowest or highest
    // band. The band chosen only names a kernel, so the scales an owner passes must be prepared
    // for that same band.
    switch (step) {
        case krv_recon_step::dequant4x4:
            if (!matrices) return b::plain;
            // QP 23 still takes round4, 24 to 47 take plain, and 48 starts shift_left4. Without
            // matrices the QP has no influence on this step.
            return qp <= 23 ? b::round4 : qp <= 47 ? b::plain : b::shift_left4;
        case krv_recon_step::dequant8x8:
            if (!matrices) return b::round2;
            return qp <= 17 ? b::round6 : qp <= 35 ? b::round3 : b::plain;
        case krv_recon_step::luma_dc:
            if (!matrices) return qp < 9 ? b::round2 : b::plain;
            return qp < 24 ? b::round6 : qp <= 35 ? b::round2 : b::plain;
        case krv_recon_step::chroma_dc:
            if (!matrices) return qp < 6 ? b::half : b::plain;
            return qp < 24 ? b::round5 : qp <= 29 ? b::half : b::plain;
    }
    // Reached only if step holds a value outside the four enumerators.
    return b::plain;
}

void krvFillReconKernels(uint32_t cpu_flags, krvReconKernels* t) {
    ns_util::krv_choose_kernels(cpu_flags, [t](uint32_t level) {
        // Level 0 replaces the whole table, so it has to come before the vector levels or it would
        // erase their choices. Vector levels overwrite just the entries they have a form for.
        if (level != 0) {
            krv_install_recon_level(level, t);
            return;
        }
        *t = krvReconKernels{
            krv_recon_copy4x4_plain,           krv_recon_copy8x8_plain,
            krv_recon_copy16x16_plain,         krv_recon_copy_from32_16x16_plain,
            krv_recon_pack16x16_plain,         krv_recon_pack8x8_plain,
            krv_recon_add_dc4x4_plain,         krv_recon_add_one_coef_bias_plain,
            krv_recon_add_one_coef_plain,      krv_recon_idct4x4_add_plain,
            krv_recon_idct4x4x4_add_plain,     krv_recon_add_dc4x4x4_plain,
            krv_recon_idct8x8_add_plain,       krv_recon_dequant4x4_plain,
            krv_recon_dequant4x4x4_plain,      krv_recon_dequant8x8_r2_plain,
            krv_recon_luma_dc_r2_plain,        krv_recon_luma_dc_plain,
            krv_recon_signed_level_plain,      krv_recon_add_signed_level_plain,
            krv_recon_chroma_dc_half_plain,    krv_recon_chroma_dc_plain,
        };
    });
}

// `base` must be filled before this call, with flags that suit the same machine, because its
// pointers are copied as they are now; filling it again later does not update this table.
void krvFillReconQmKernels(uint32_t cpu_flags, const krvReconKernels& base, krvReconQmKernels* t) {
    ns_util::krv_choose_kernels(cpu_flags, [t](uint32_t level) {
        if (level != 0) {
            krv_install_recon_qm_level(level, t);
            return;
        }
        // Entries are set singly, leaving out the six that come from base below.
        t->QmDequant4x4R4 = krv_recon_dequant4x4_r4_plain;
        t->QmDequant4x4Shl4 = krv_recon_dequant4x4_shl4_plain;
        t->QmDequant4x4x4R4 = krv_recon_dequant4x4x4_r4_plain;
        t->QmDequant4x4x4Shl4 = krv_recon_dequant4x4x4_shl4_plain;
        t->QmDequant8x8R6 = krv_recon_dequant8x8_r6_plain;
        t->QmDequant8x8R3 = krv_recon_dequant8x8_r3_plain;
        t->QmDequant8x8 = krv_recon_dequant8x8_plain;
        t->QmLumaDcR6 = krv_recon_luma_dc_r6_plain;
        t->QmChromaDcR5 = krv_recon_chroma_dc_r5_plain;
    });
    // The entries the flat table has, in whatever form it chose.
    t->QmDequant4x4 = base.Dequant4x4;
    t->QmDequant4x4x4 = base.Dequant4x4x4;
    t->QmLumaDcR2 = base.LumaDcR2;
    t->QmLumaDc = base.LumaDc;
    t->QmChromaDcHalf = base.ChromaDcHalf;
    t->QmChromaDc = base.ChromaDc;
}

void krvFillScReconKernels(uint32_t cpu_flags, krvScReconKernels* t) {
    // The dequantisers are the matrix table's: the same kernels at every level.
    krvReconQmKernels qm{};
    // With an empty base the shared entries of qm are null. That does no harm because only the two
    // R4 dequantisers, which are selected from the flags, are taken from it.
    krvFillReconQmKernels(cpu_flags, krvReconKernels{}, &qm);
    ns_util::krv_choose_kernels(cpu_flags, [t](uint32_t level) {
        if (level == 0)
            t->ScAddResidual4x4 = krv_recon_add_residual4x4_plain;
        else
            krv_install_recon_sc_level(level, t);
    });
    t->ScDequant4x4x4R4 = qm.QmDequant4x4x4R4;
    t->ScDequant4x4R4 = qm.QmDequant4x4R4;
}

}  // namespace ns_avc
