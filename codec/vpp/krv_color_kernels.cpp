/*
 * Converts pictures between packed RGB, planar RGB and several YUV layouts with scalar integer
 * arithmetic, and gathers the converters in a table of function pointers. Pixel format, value
 * range and chroma layout are template arguments, so the inner loops carry no run-time choice of
 * format. A conversion reads pixels through the format's traits, applies the BT.601 helpers, and
 * writes planes or packed pixels. krv_color_plain_kernels builds the table by filling the entries
 * of both ranges, then those that do not depend on range. The kernels keep no state; sizes,
 * strides and buffers are the caller's responsibility.
 */
#include "codec/vpp/krv_color_kernels.h"

#include <algorithm>
#include <cstring>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_picture.h"

namespace ns_vpp {

namespace {

using namespace ns_util;  // the VIDEOFMT values

uint8_t Clip(int32_t v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// ---- pixels of the packed RGB formats

struct rgb {
    // Components are 8-bit values held in 32 bits so that sums and weighted products need no
    // casts; a is 0 where the format has no alpha.
    int32_t r, g, b, a;
};

// Reading byte by byte, low byte first, fixes the word's byte order and needs no alignment.
uint16_t Load16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
void Store16(uint8_t* p, uint32_t w) {
    p[0] = uint8_t(w);
    p[1] = uint8_t(w >> 8);
}

// Each format reads its components scaled to 8 bits by a left shift (not by repeating bits)
// and writes 8-bit components shifted right to its widths, spare bits 0.
template <int F>
struct pixel;

template <>
struct pixel<VIDEOFMT_BGR565> {
    static constexpr int kBytes = 2;
    static rgb Read(const uint8_t* p) {
        const uint32_t w = Load16(p);
        // The word has 16 bits, so the top field needs no mask. White, 0xFFFF, reads as 248, 252,
        // 248 because the vacated low bits stay 0.
        return {int32_t(w >> 11) << 3, int32_t((w >> 5) & 63) << 2, int32_t(w & 31) << 3, 0};
    }
    static void Write(uint8_t* p, int r, int g, int b) {
        // The fields are not masked, so components must already lie in 0..255; a larger value
        // would spill into the neighbouring field. RgbOf guarantees this by clipping.
        Store16(p, uint32_t(b >> 3) | (g >> 2) << 5 | (r >> 3) << 11);
    }
};
template <>
struct pixel<VIDEOFMT_BGR555> {
    static constexpr int kBytes = 2;
    static rgb Read(const uint8_t* p) {
        const uint32_t w = Load16(p);
        // The masks drop the spare top bit, so whatever the source holds there does not reach red.
        return {int32_t((w >> 10) & 31) << 3, int32_t((w >> 5) & 31) << 3, int32_t(w & 31) << 3, 0};
    }
    static void Write(uint8_t* p, int r, int g, int b) {
        Store16(p, uint32_t(b >> 3) | (g >> 3) << 5 | (r >> 3) << 10);
    }
};
template <>
struct pixel<VIDEOFMT_BGR444> {
    static constexpr int kBytes = 2;
    static rgb Read(const uint8_t* p) {
        const uint32_t w = Load16(p);
        return {int32_t((w >> 8) & 15) << 4, int32_t((w >> 4) & 15) << 4, int32_t(w & 15) << 4, 0};
    }
    static void Write(uint8_t* p, int r, int g, int b) {
        // Four bits per component survive: 200 is stored as 12 and reads back as 192.
        Store16(p, uint32_t(b >> 4) | (g >> 4) << 4 | (r >> 4) << 8);
    }
};
template <>
struct pixel<VIDEOFMT_RGB565> {
    static constexpr int kBytes = 2;
    static rgb Read(const uint8_t* p) {
        const uint32_t w = Load16(p);
        // Same widths as the BGR form with red and blue exchanged: here red sits in the low bits.
        return {int32_t(w & 31) << 3, int32_t((w >> 5) & 63) << 2, int32_t(w >> 11) << 3, 0};
    }
    static void Write(uint8_t* p, int r, int g, int b) {
        Store16(p, uint32_t(r >> 3) | (g >> 2) << 5 | (b >> 3) << 11);
    }
};
template <>
struct pixel<VIDEOFMT_RGB555> {
    static constexpr int kBytes = 2;
    static rgb Read(const uint8_t* p) {
        const uint32_t w = Load16(p);
        return {int32_t(w & 31) << 3, int32_t((w >> 5) & 31) << 3, int32_t((w >> 10) & 31) << 3, 0};
    }
    static void Write(uint8_t* p, int r, int g, int b) {
        Store16(p, uint32_t(r >> 3) | (g >> 3) << 5 | (b >> 3) << 10);
    }
};
template <>
struct pixel<VIDEOFMT_RGBA4444> {
    static constexpr int kBytes = 2;
    static rgb Read(const uint8_t* p) {
        const uint32_t w = Load16(p);
        // The top nibble is alpha, scaled like the colours, so 15 reads as 240.
        return {int32_t(w & 15) << 4, int32_t((w >> 4) & 15) << 4, int32_t((w >> 8) & 15) << 4,
                int32_t(w >> 12) << 4};
    }
    static void Write(uint8_t* p, int r, int g, int b) {
        // Alpha is written as 0, since the kernels hand over only three components.
        Store16(p, uint32_t(r >> 4) | (g >> 4) << 4 | (b >> 4) << 8);
    }
};

// Byte formats: the byte positions of R, G, B and A (-1: none).
template <int Bytes, int R, int G, int B, int A>
struct byte_pixel {
    static constexpr int kBytes = Bytes;
    static constexpr int kR = R, kG = G, kB = B;
    // With A at -1 the condition picks 0, so no byte ahead of the pixel is read.
    static rgb Read(const uint8_t* p) { return {p[R], p[G], p[B], A >= 0 ? p[A] : 0}; }
    // An alpha byte is left as it was; YuvToRgb does not come through here for 4-byte formats but
    // stores the whole word itself.
    static void Write(uint8_t* p, int r, int g, int b) {
        p[R] = uint8_t(r);
        p[G] = uint8_t(g);
        p[B] = uint8_t(b);
    }
};
// For the byte formats the name gives the order in memory from the lowest address, while the
// template arguments list where R, G and B are: blue is byte 0 here and red byte 2.
template <>
struct pixel<VIDEOFMT_BGR888> : byte_pixel<3, 2, 1, 0, -1> {};
template <>
struct pixel<VIDEOFMT_BGRA> : byte_pixel<4, 2, 1, 0, 3> {};
template <>
struct pixel<VIDEOFMT_ARGB> : byte_pixel<4, 1, 2, 3, 0> {};
template <>
struct pixel<VIDEOFMT_RGB888> : byte_pixel<3, 0, 1, 2, -1> {};
template <>
struct pixel<VIDEOFMT_RGBA> : byte_pixel<4, 0, 1, 2, 3> {};
template <>
struct pixel<VIDEOFMT_ABGR> : byte_pixel<4, 3, 2, 1, 0> {};

// ---- BT.601 in fixed point

template <int Range>
uint8_t LumaOf(int32_t r, int32_t g, int32_t b) {
    // The weights sum to 220, so white gives (56100 + 128) >> 8 = 219, plus 16 is 235. The result
    // stays within 16..235 and needs no clip.
    if constexpr (Range == kKrvRangeLimitedIndex)
        return uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    // These weights sum to exactly 256, so a grey pixel keeps its value and 255 cannot overflow.
    return uint8_t((77 * r + 150 * g + 29 * b + 128) >> 8);
}

// Full-range chroma saturates at 255; the xYUV kernels also map t below -128 to 0.
uint8_t FullChroma(int32_t t, bool floor_at_zero) {
    // Pure blue yields t = (32640 + 128) >> 8 = 128 for U; adding 128 would make 256 and wrap to 0
    // in a byte, hence the test.
    if (t > 127) return 255;
    if (floor_at_zero && t < -128) return 0;
    return uint8_t(t + 128);
}

// U and V of sums over `n` pixels (4 for a 2 × 2 block, 1 for one pixel): the rounding and
// the shift grow with the block.
template <int Range, int Shift>
uint8_t ChromaU(int32_t sr, int32_t sg, int32_t sb, bool floor_at_zero = false) {
    // Dividing the sum of four pixels once, by 1024, rounds only once; averaging the pixels first
    // would lose precision. Shift must therefore be 8 plus the base-2 logarithm of the pixel
    // count.
    constexpr int32_t round = 1 << (Shift - 1);
    // The weights cancel, 112 - 74 - 38 = 0, so any grey gives exactly 128. The extremes are 16
    // and 240, which is why this branch has no clip.
    if constexpr (Range == kKrvRangeLimitedIndex)
        return uint8_t(((112 * sb - 74 * sg - 38 * sr + round) >> Shift) + 128);
    return FullChroma((128 * sb - 85 * sg - 43 * sr + round) >> Shift, floor_at_zero);
}
// The same scheme with red as the positive weight; these weights also cancel for grey in both
// ranges.
template <int Range, int Shift>
uint8_t ChromaV(int32_t sr, int32_t sg, int32_t sb, bool floor_at_zero = false) {
    constexpr int32_t round = 1 << (Shift - 1);
    if constexpr (Range == kKrvRangeLimitedIndex)
        return uint8_t(((112 * sr - 94 * sg - 18 * sb + round) >> Shift) + 128);
    return FullChroma((128 * sr - 107 * sg - 21 * sb + round) >> Shift, floor_at_zero);
}

// Factors are scaled by 128, and the 64 in each term rounds the shift by 7. In limited range, luma
// 16 gives 0 and 235 gives (32631 + 64) >> 7 = 255.
template <int Range>
rgb RgbOf(int32_t y, int32_t u, int32_t v) {
    const int32_t d = u - 128, e = v - 128;
    if constexpr (Range == kKrvRangeLimitedIndex) {
        const int32_t c = 149 * (y - 16);
        // Clipping is needed because many Y, U, V triples lie outside the RGB cube: Y 235 with V
        // 240 gives red 433. Luma below 16 makes c negative and ends at 0.
        return {Clip((c + 204 * e + 64) >> 7), Clip((c - 104 * e - 50 * d + 64) >> 7),
                Clip((c + 258 * d + 64) >> 7), 0};
    }
    const int32_t c = 128 * y;
    return {Clip((c + 179 * e + 64) >> 7), Clip((c - 91 * e - 44 * d + 64) >> 7),
            Clip((c + 227 * d + 64) >> 7), 0};
}

// ---- RGB to YUV

// Pixels of a 2 × 2 block: read by `at(dx, dy)`; writes Y per pixel and the block's U, V.
template <int Range, class At>
void Block420(At at, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, bool floor_at_zero) {
    // The four pixels are summed before any chroma arithmetic, so the block's U and V stand for
    // their average; a sum is at most 1020.
    int32_t sr = 0, sg = 0, sb = 0;
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            // Each pixel is fetched once and serves both its own luma and the block's sums.
            const rgb c = at(dx, dy);
            (dy == 0 ? y0 : y1)[dx] = LumaOf<Range>(c.r, c.g, c.b);
            sr += c.r, sg += c.g, sb += c.b;
        }
    *u = ChromaU<Range, 10>(sr, sg, sb, floor_at_zero);
    *v = ChromaV<Range, 10>(sr, sg, sb, floor_at_zero);
}

template <int F, int Range>
void RgbToI420(const uint8_t* src, int32_t ss, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
               int32_t rows, int32_t ys, int32_t cs) {
    using P = pixel<F>;
    // Only whole 2 × 2 blocks are converted, so a lone last row or column is not written. The
    // block at row 4, column 6 fills luma rows 4 and 5 and chroma sample 3 of chroma row 2.
    for (int32_t j = 0; j + 1 < rows; j += 2) {
        const uint8_t* s0 = src + int64_t(j) * ss;
        uint8_t* y0 = y + int64_t(j) * ys;
        for (int32_t i = 0; i + 1 < width; i += 2)
            Block420<Range>(
                [&](int dx, int dy) { return P::Read(s0 + int64_t(dy) * ss + (i + dx) * P::kBytes); }, y0 + i,
                y0 + ys + i, u + int64_t(j / 2) * cs + i / 2, v + int64_t(j / 2) * cs + i / 2, false);
    }
}

template <int Range>
void PlanarToI420(const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t ps, uint8_t* y, uint8_t* u,
                  uint8_t* v, int32_t width, int32_t rows, int32_t ys, int32_t cs) {
    for (int32_t j = 0; j + 1 < rows; j += 2) {
        uint8_t* y0 = y + int64_t(j) * ys;
        for (int32_t i = 0; i + 1 < width; i += 2)
            Block420<Range>(
                [&](int dx, int dy) {
                    // One offset serves the three colour planes, so they must share the stride ps.
                    const int64_t at = int64_t(j + dy) * ps + i + dx;
                    return rgb{r[at], g[at], b[at], 0};
                },
                y0 + i, y0 + ys + i, u + int64_t(j / 2) * cs + i / 2, v + int64_t(j / 2) * cs + i / 2, false);
    }
}

template <int F, int Range>
void RgbToXyuv(const uint8_t* src, int32_t ss, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
               int32_t rows, int32_t ys, int32_t cs) {
    using P = pixel<F>;
    for (int32_t j = 0; j + 1 < rows; j += 2) {
        const uint8_t* s0 = src + int64_t(j) * ss;
        uint8_t* y0 = y + int64_t(j) * ys;
        for (int32_t i = 0; i + 1 < width; i += 2) {
            // Alpha is copied unscaled at full resolution into plane x, which uses the luma stride
            // ys. It takes a separate pass over the block because Block420 ignores the a
            // component.
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    x[int64_t(j + dy) * ys + i + dx] =
                        uint8_t(P::Read(s0 + int64_t(dy) * ss + (i + dx) * P::kBytes).a);
            Block420<Range>(
                [&](int dx, int dy) { return P::Read(s0 + int64_t(dy) * ss + (i + dx) * P::kBytes); }, y0 + i,
                y0 + ys + i, u + int64_t(j / 2) * cs + i / 2, v + int64_t(j / 2) * cs + i / 2, true);
        }
    }
}

template <int F, int Range>
void RgbToI444(const uint8_t* src, int32_t ss, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
               int32_t rows, int32_t ys, int32_t cs) {
    using P = pixel<F>;
    // Every pixel gets its own chroma sample, so there is no pairing and odd sizes are converted
    // completely. The shift of 8 is the one-pixel form of the chroma formulas.
    for (int32_t j = 0; j < rows; ++j)
        for (int32_t i = 0; i < width; ++i) {
            const rgb c = P::Read(src + int64_t(j) * ss + i * P::kBytes);
            y[int64_t(j) * ys + i] = LumaOf<Range>(c.r, c.g, c.b);
            u[int64_t(j) * cs + i] = ChromaU<Range, 8>(c.r, c.g, c.b);
            v[int64_t(j) * cs + i] = ChromaV<Range, 8>(c.r, c.g, c.b);
        }
}

// ---- YUV to RGB

// Rows of packed pixels from a picture whose chroma sample of pixel (i, j) is at column
// i >> Xs of chroma row j >> Ys.
// The chroma terms of one chroma sample, added to the scaled luma of each of its pixels.
template <int Range>
struct chroma_terms {
    // The rounding 64 is already part of each term. A user adds only Luma and shifts by 7; adding
    // 64 again would brighten the result.
    int32_t r, g, b;
    // The factors must stay equal to those in RgbOf, so that 4-byte formats, which use these
    // terms, and the smaller formats, which use RgbOf, produce the same colours.
    chroma_terms(int32_t u, int32_t v) {
        const int32_t d = u - 128, e = v - 128;
        if constexpr (Range == kKrvRangeLimitedIndex)
            r = 204 * e + 64, g = -104 * e - 50 * d + 64, b = 258 * d + 64;
        else
            r = 179 * e + 64, g = -91 * e - 44 * d + 64, b = 227 * d + 64;
    }
    int32_t Luma(int32_t y) const { return Range == kKrvRangeLimitedIndex ? 149 * (y - 16) : 128 * y; }
};

// Xs and Ys are the chroma shifts: 1, 1 for 4:2:0 and 0, 0 for 4:4:4. Chroma is repeated, not
// interpolated, so with shifts of 1 the pixels at columns 6 and 7 both use chroma column 3.
template <int F, int Range, int Xs, int Ys>
void YuvToRgb(uint8_t* dst, int32_t ds, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
              int32_t rows, int32_t ys, int32_t cs) {
    using P = pixel<F>;
    for (int32_t j = 0; j < rows; ++j) {
        uint8_t* out = dst + int64_t(j) * ds;
        const uint8_t* yr = y + int64_t(j) * ys;
        const uint8_t* ur = u + int64_t(j >> Ys) * cs;
        const uint8_t* vr = v + int64_t(j >> Ys) * cs;
        if constexpr (P::kBytes == 4) {
            // Whole 32-bit pixels with alpha 0, the layout's byte positions in one word.
            for (int32_t i = 0; i < width; ++i) {
                const chroma_terms<Range> t(ur[i >> Xs], vr[i >> Xs]);
                const int32_t c = t.Luma(yr[i]);
                // On a little-endian machine a shift of 8 × kR lands red in byte kR: for BGRA that
                // is 16 bits, byte 2. Each component must be clipped first, or it would run into
                // the next byte.
                const uint32_t word = uint32_t(Clip((c + t.r) >> 7)) << (8 * P::kR) |
                                      uint32_t(Clip((c + t.g) >> 7)) << (8 * P::kG) |
                                      uint32_t(Clip((c + t.b) >> 7)) << (8 * P::kB);
                // Copying through memcpy lets the destination have any alignment.
                std::memcpy(out + 4 * i, &word, 4);
            }
        } else {
            std::memset(out, 0, size_t(width) * P::kBytes);  // spare bits come out 0
            for (int32_t i = 0; i < width; ++i) {
                const rgb c = RgbOf<Range>(yr[i], ur[i >> Xs], vr[i >> Xs]);
                P::Write(out + i * P::kBytes, c.r, c.g, c.b);
            }
        }
    }
}

template <int Range>
void I420ToPlanar(uint8_t* r, uint8_t* g, uint8_t* b, int32_t ps, const uint8_t* y, const uint8_t* u,
                  const uint8_t* v, int32_t width, int32_t rows, int32_t ys, int32_t cs) {
    for (int32_t j = 0; j < rows; ++j)
        for (int32_t i = 0; i < width; ++i) {
            // Four luma samples share one chroma sample, found by halving row and column, so an
            // odd last row or column is still converted.
            const rgb c = RgbOf<Range>(y[int64_t(j) * ys + i], u[int64_t(j / 2) * cs + i / 2],
                                       v[int64_t(j / 2) * cs + i / 2]);
            const int64_t at = int64_t(j) * ps + i;
            r[at] = uint8_t(c.r), g[at] = uint8_t(c.g), b[at] = uint8_t(c.b);
        }
}

template <int Range, int UByte>
void NvToPlanar(uint8_t* r, uint8_t* g, uint8_t* b, int32_t ps, const uint8_t* y, const uint8_t* pairs,
                int32_t width, int32_t rows, int32_t ys, int32_t cs) {
    for (int32_t j = 0; j < rows; ++j)
        for (int32_t i = 0; i < width; ++i) {
            // Halving and doubling the column finds the start of its pair: pixels 4 and 5 both use
            // bytes 4 and 5 of the chroma row.
            const uint8_t* pair = pairs + int64_t(j / 2) * cs + (i / 2) * 2;
            // UByte is the position of U within the pair, 0 or 1, so 1 - UByte is always the
            // position of V.
            const rgb c = RgbOf<Range>(y[int64_t(j) * ys + i], pair[UByte], pair[1 - UByte]);
            const int64_t at = int64_t(j) * ps + i;
            r[at] = uint8_t(c.r), g[at] = uint8_t(c.g), b[at] = uint8_t(c.b);
        }
}

// Writes a half-size map holding the largest of R, G and B for each chroma sample. width and rows
// count output samples, so the luma plane must be twice as wide.
template <int Range>
void Brightness(uint8_t* dst, int32_t ds, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                int32_t rows, int32_t ys, int32_t cs) {
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < width; ++j) {
            // Here i is the row and j the column. Luma is not averaged but taken from the block's
            // top right pixel: output row 3, column 5 reads luma row 6, column 11.
            const rgb c = RgbOf<Range>(y[int64_t(2 * i) * ys + 2 * j + 1], u[int64_t(i) * cs + j],
                                       v[int64_t(i) * cs + j]);
            dst[int64_t(i) * ds + j] = uint8_t(std::max({c.r, c.g, c.b}));
        }
}

// ---- YUV rearrangements

// Byte positions of Y0, U, Y1, V in a packed 4:2:2 pair of pixels.
template <int Y0, int U, int Y1, int V>
struct packed_order {};
using yuy2_order = packed_order<0, 1, 2, 3>;
using yvyu_order = packed_order<0, 3, 2, 1>;
using uyvy_order = packed_order<1, 0, 3, 2>;

// The unnamed first argument carries no data; it only lets the compiler deduce the four byte
// positions.
template <int Y0, int U, int Y1, int V>
void PackedToI420(packed_order<Y0, U, Y1, V>, const uint8_t* src, int32_t ss, uint8_t* y, uint8_t* u,
                  uint8_t* v, int32_t width, int32_t rows, int32_t ys, int32_t cs) {
    for (int32_t j = 0; j + 1 < rows; j += 2) {
        const uint8_t* a = src + int64_t(j) * ss;
        const uint8_t* b = a + ss;
        for (int32_t i = 0; i + 1 < width; i += 2) {
            // Two pixels take four bytes, so the pair starting at pixel i begins at byte 2 × i.
            const uint8_t* pa = a + 2 * i;
            const uint8_t* pb = b + 2 * i;
            y[int64_t(j) * ys + i] = pa[Y0], y[int64_t(j) * ys + i + 1] = pa[Y1];
            y[int64_t(j + 1) * ys + i] = pb[Y0], y[int64_t(j + 1) * ys + i + 1] = pb[Y1];
            // 4:2:2 has chroma on each row and 4:2:0 on every second one, so two rows are averaged
            // with halves rounded up: 10 and 13 give 12.
            u[int64_t(j / 2) * cs + i / 2] = uint8_t((pa[U] + pb[U] + 1) >> 1);
            v[int64_t(j / 2) * cs + i / 2] = uint8_t((pa[V] + pb[V] + 1) >> 1);
        }
    }
}

template <int Y0, int U, int Y1, int V>
void I420ToPacked(packed_order<Y0, U, Y1, V>, uint8_t* dst, int32_t ds, const uint8_t* y, const uint8_t* u,
                  const uint8_t* v, int32_t width, int32_t rows, int32_t ys, int32_t cs) {
    for (int32_t j = 0; j < rows; ++j) {
        uint8_t* out = dst + int64_t(j) * ds;
        for (int32_t i = 0; i + 1 < width; i += 2) {
            uint8_t* p = out + 2 * i;
            p[Y0] = y[int64_t(j) * ys + i];
            p[Y1] = y[int64_t(j) * ys + i + 1];
            // Rows j and j + 1 of a block receive the same chroma row. Averaging those equal
            // values in PackedToI420 returns them unchanged, so an even-sized I420 picture
            // survives the round trip.
            p[U] = u[int64_t(j / 2) * cs + i / 2];
            p[V] = v[int64_t(j / 2) * cs + i / 2];
        }
    }
}

template <class Order>
void PackedToI420Of(const uint8_t* src, int32_t ss, uint8_t* y, uint8_t* u, uint8_t* v, int32_t w,
                    int32_t rows, int32_t ys, int32_t cs) {
    // The wrapper hides the tag argument, giving each byte order the signature that its table
    // entry needs.
    PackedToI420(Order{}, src, ss, y, u, v, w, rows, ys, cs);
}
template <class Order>
void I420ToPackedOf(uint8_t* dst, int32_t ds, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t w,
                    int32_t rows, int32_t ys, int32_t cs) {
    I420ToPacked(Order{}, dst, ds, y, u, v, w, rows, ys, cs);
}

// Direction 0 gathers every second byte of two inputs into two dense planes; any other value
// spreads two dense planes out again. With the second interleaved pointer one byte past the first,
// this splits or joins a plane of chroma pairs.
void ChromaShuffle(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2, int32_t cw,
                   int32_t crows, int32_t os, int32_t is, int32_t direction) {
    for (int32_t j = 0; j < crows; ++j) {
        uint8_t* o1 = out1 + int64_t(j) * os;
        uint8_t* o2 = out2 + int64_t(j) * os;
        const uint8_t* i1 = in1 + int64_t(j) * is;
        const uint8_t* i2 = in2 + int64_t(j) * is;
        for (int32_t i = 0; i < cw; ++i) {
            if (direction == 0) {
                o1[i] = i1[2 * i];
                o2[i] = i2[2 * i];
            } else {
                // Only even offsets from each pointer are written, so two outputs one byte apart
                // do not overwrite each other.
                o1[2 * i] = i1[i];
                o2[2 * i] = i2[i];
            }
        }
    }
}

void ChromaSwap(uint8_t* dy, int32_t dys, uint8_t* dc, int32_t dcs, const uint8_t* sy, int32_t sys,
                const uint8_t* sc, int32_t scs, int32_t width, int32_t rows) {
    for (int32_t j = 0; j < rows; ++j)
        std::memcpy(dy + int64_t(j) * dys, sy + int64_t(j) * sys, size_t(width));
    // There is one chroma row for two luma rows, and width is also its length in bytes, as each
    // pair covers two pixels. Swapping twice restores the original order, so one kernel serves
    // both directions.
    for (int32_t j = 0; j < rows / 2; ++j) {
        uint8_t* d = dc + int64_t(j) * dcs;
        const uint8_t* s = sc + int64_t(j) * scs;
        for (int32_t i = 0; i + 1 < width; i += 2) {
            const uint8_t a = s[i], b = s[i + 1];  // the same row may be both
            d[i] = b;
            d[i + 1] = a;
        }
    }
}

template <int F>
void RgbToPlanar(uint8_t* r, uint8_t* g, uint8_t* b, int32_t ps, const uint8_t* src, int32_t ss,
                 int32_t width, int32_t rows) {
    using P = pixel<F>;
    for (int32_t j = 0; j < rows; ++j)
        for (int32_t i = 0; i < width; ++i) {
            // This only separates components without colour arithmetic, so byte formats keep their
            // exact values.
            const rgb c = P::Read(src + int64_t(j) * ss + i * P::kBytes);
            const int64_t at = int64_t(j) * ps + i;
            r[at] = uint8_t(c.r), g[at] = uint8_t(c.g), b[at] = uint8_t(c.b);
        }
}

void PlanarToRgba(const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t ps, uint8_t* dst, int32_t ds,
                  int32_t width, int32_t rows) {
    for (int32_t j = 0; j < rows; ++j)
        for (int32_t i = 0; i < width; ++i) {
            const int64_t at = int64_t(j) * ps + i;
            uint8_t* p = dst + int64_t(j) * ds + 4 * i;
            // Alpha is set opaque here, unlike in YuvToRgb, which writes 0.
            p[0] = r[at], p[1] = g[at], p[2] = b[at], p[3] = 255;
        }
}

// ---- the table

template <int Range, int F>
void FillRgb(krv_color_kernels& k) {
    // The format's numeric value is the array index, so a new format needs a pixel specialisation,
    // a line in FillRange and a value that fits the table.
    k.rgb_to_i420[Range][F] = &RgbToI420<F, Range>;
    k.i420_to_rgb[Range][F] = &YuvToRgb<F, Range, 1, 1>;
    k.i444_to_rgb[Range][F] = &YuvToRgb<F, Range, 0, 0>;
    // Only 4-byte formats get these two kernels; for the others the entries stay as the table was
    // initialised, so callers must not assume they are set.
    if constexpr (pixel<F>::kBytes == 4) {
        k.rgb_to_xyuv[Range][F] = &RgbToXyuv<F, Range>;
        k.rgb_to_i444[Range][F] = &RgbToI444<F, Range>;
    }
}

template <int Range>
void FillRange(krv_color_kernels& k) {
    FillRgb<Range, VIDEOFMT_BGR565>(k);
    FillRgb<Range, VIDEOFMT_BGR555>(k);
    FillRgb<Range, VIDEOFMT_BGR444>(k);
    FillRgb<Range, VIDEOFMT_BGR888>(k);
    FillRgb<Range, VIDEOFMT_BGRA>(k);
    FillRgb<Range, VIDEOFMT_ARGB>(k);
    FillRgb<Range, VIDEOFMT_RGB565>(k);
    FillRgb<Range, VIDEOFMT_RGB555>(k);
    FillRgb<Range, VIDEOFMT_RGB888>(k);
    FillRgb<Range, VIDEOFMT_RGBA>(k);
    FillRgb<Range, VIDEOFMT_ABGR>(k);
    FillRgb<Range, VIDEOFMT_RGBA4444>(k);
    k.planar_to_i420[Range] = &PlanarToI420<Range>;
    k.i420_to_planar[Range] = &I420ToPlanar<Range>;
    // The second argument is U's place in the pair: first for NV12, second for NV21.
    k.nv12_to_planar[Range] = &NvToPlanar<Range, 0>;
    k.nv21_to_planar[Range] = &NvToPlanar<Range, 1>;
    k.brightness[Range] = &Brightness<Range>;
}

}  // namespace

// The result indexes packed_to_i420 and i420_to_packed, so these numbers must match the order in
// which krv_color_plain_kernels fills them. YUY2 and YUYV name one byte order and share entry 0. A
// caller has to check for -1 before indexing.
int krv_packed422_index(int32_t format) {
    switch (format) {
        case VIDEOFMT_YUY2:
        case VIDEOFMT_YUYV:
            return 0;
        case VIDEOFMT_YVYU:
            return 1;
        case VIDEOFMT_UYVY:
            return 2;
        default:
            return -1;
    }
}

krv_color_kernels krv_color_plain_kernels() {
    // Value initialisation comes first, so plain pointer entries that no step below fills are
    // null, not indeterminate.
    krv_color_kernels k{};
    FillRange<kKrvRangeLimitedIndex>(k);
    FillRange<kKrvRangeFullIndex>(k);
    k.packed_to_i420[0] = &PackedToI420Of<yuy2_order>;
    k.packed_to_i420[1] = &PackedToI420Of<yvyu_order>;
    k.packed_to_i420[2] = &PackedToI420Of<uyvy_order>;
    k.i420_to_packed[0] = &I420ToPackedOf<yuy2_order>;
    k.i420_to_packed[1] = &I420ToPackedOf<yvyu_order>;
    k.i420_to_packed[2] = &I420ToPackedOf<uyvy_order>;
    for (auto& entry : k.chroma_shuffle)
        entry = &ChromaShuffle;
    k.chroma_swap = &ChromaSwap;
    // Entry 0 is BGR888, 1 is RGB888 and 2 is RGBA; these are positions of their own, not format
    // values as in the RGB tables.
    k.rgb_to_planar[0] = &RgbToPlanar<VIDEOFMT_BGR888>;
    k.rgb_to_planar[1] = &RgbToPlanar<VIDEOFMT_RGB888>;
    k.rgb_to_planar[2] = &RgbToPlanar<VIDEOFMT_RGBA>;
    k.planar_to_rgba = &PlanarToRgba;
    k.chroma_444_to_420 = &krv_bilinear_down2;
    return k;
}

}  // namespace ns_vpp
