// The portable background-extraction kernels, the constant tables and the table fill
// (krv_bgx_kernels_simd.cpp holds the SIMD forms).
#include "codec/vpp/krv_bgx_kernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_picture_helpers.h"
#include "codec/vpp/krv_bgx_scalar.h"

namespace ns_vpp {

using namespace bgx_scalar;

// ---- coverage code

namespace {

// Tallies for one 4 by 4 alpha block, gathered in a single pass so that both coverage functions
// classify edges from the same numbers. A row or column sum reaches at most 1020 and the total
// 4080; low counts the samples under 16, so it runs from 0 to 16.
struct block_sums {
    int32_t rows[4] = {}, cols[4] = {}, total = 0;
    uint32_t low = 0;
};

block_sums SumBlock(const uint8_t* alpha, int32_t stride) {
    block_sums s;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const int32_t v = alpha[y * stride + x];
            s.rows[y] += v;
            s.cols[x] += v;
            s.total += v;
            s.low += v < 16;
        }
    return s;
}

}  // namespace

// Packs the block's state into one word: edge classes for the bottom row from bit 0, the top row
// from bit 2, the right column from bit 4 and the left column from bit 6, then the block state
// from bit 8 and the count of low samples from bit 16. The keyers and the temporal blend return
// this word for the alpha they have just written.
uint32_t krv_bgx_coverage_code(const uint8_t* alpha, int32_t stride) {
    const block_sums s = SumBlock(alpha, stride);
    // The total alone settles the state: it is 0 only if all sixteen samples are 0, and 4080 only
    // if all are 255, because no sample can exceed 255. Anything else is mixed and gives 2.
    const uint32_t block = s.total == 0 ? 0u : s.total == 16 * 255 ? 1u : 2u;
    return krv_bgx_edge_class(s.rows[3]) | krv_bgx_edge_class(s.rows[0]) << 2 |
           krv_bgx_edge_class(s.cols[3]) << 4 | krv_bgx_edge_class(s.cols[0]) << 6 | block << 8 | s.low << 16;
}

// The byte form used by the guided filter's apply steps. The order here is left, right, top,
// bottom, which differs from the bit order of the coverage code, and the return value repeats the
// bottom row's class alone.
uint8_t krv_bgx_coverage_bytes(const uint8_t* alpha, int32_t stride, uint8_t* classes) {
    const block_sums s = SumBlock(alpha, stride);
    classes[0] = uint8_t(krv_bgx_edge_class(s.cols[0]));
    classes[1] = uint8_t(krv_bgx_edge_class(s.cols[3]));
    classes[2] = uint8_t(krv_bgx_edge_class(s.rows[0]));
    classes[3] = uint8_t(krv_bgx_edge_class(s.rows[3]));
    return classes[3];
}

// ---- constant tables

namespace {

constexpr double kPi = 3.14159265358979323846;

// Lookup tables by whole degree for the squared cosine and sine, and an arc-cosine table whose
// index is the cosine scaled by 4096. Both ends are included, so index 0 gives 90 degrees and
// index 4096 gives 0.
struct trig_tables {
    float cos2[91], sin2[91];
    uint8_t acos[4097];
    trig_tables() {
        for (int t = 0; t <= 90; ++t) {
            const double c = std::cos(t * kPi / 180.0), s = std::sin(t * kPi / 180.0);
            cos2[t] = float(c * c);
            sin2[t] = float(s * s);
        }
        // In single precision, as the table has always been made: acos(2320 / 4096) is
        // 55.4999991 degrees, which single precision rounds to 55.5 and so to 56.
        const float degrees = float(180.0 / kPi);
        for (int i = 0; i <= 4096; ++i)
            acos[i] = uint8_t(int32_t(std::acos(float(i) / 4096.0f) * degrees + 0.5f));
    }
};

const trig_tables& Trig() {
    // Built on the first call and kept until the program ends, so the pointers handed out by the
    // three accessors stay valid. The language makes this first initialisation happen once even
    // when several threads arrive together.
    static const trig_tables t;
    return t;
}

}  // namespace

const float* krv_bg_cos2_table() {
    return Trig().cos2;
}
const float* krv_bg_sin2_table() {
    return Trig().sin2;
}
const uint8_t* krv_bg_acos_table() {
    return Trig().acos;
}

// ---- 0, 1: block variation and the radius profile

void krv_bg_block_variation(int32_t* luma, int32_t* chroma, const uint8_t* r, const uint8_t* g,
                            const uint8_t* b, int32_t stride) {
    // Offsets of the four corners of a 16 by 16 block and of the sample at row 8, column 8. The
    // loops compare all ten pairs of these five points and keep the largest luma and chroma
    // differences separately, so the two results may come from different pairs.
    const int32_t at[5] = {0, 15 * stride, 15, 15 * stride + 15, 8 * stride + 8};
    int32_t best_luma = 0, best_chroma = 0;
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j) {
            // The direction, later point minus earlier, affects the result: the rounding below is
            // applied to the signed sum before the absolute value. A sum of 2 gives (2 + 2) >> 2 =
            // 1, while a sum of -2 gives 0.
            const int32_t dr = r[at[j]] - r[at[i]], dg = g[at[j]] - g[at[i]], db = b[at[j]] - b[at[i]];
            best_luma = std::max(best_luma, std::abs((dr + dg + db + 2) >> 2));
            best_chroma = std::max(best_chroma, ChromaEnergy(dr, dg, db));
        }
    *luma = best_luma;
    *chroma = best_chroma;
}

void krv_bg_ellipse_radii(uint16_t* out, int32_t a, int32_t b, int32_t c, int32_t d, const float* cos2,
                          const float* sin2) {
    EllipseEnds(out, a, b, c, d);
    // The loop fills 1 to 89 from a and b and, mirrored, 179 down to 91 from c and d; t = 30 sets
    // entries 30 and 150. It does not touch 0, 90 or 180, which are left to the helpers called
    // before and after it.
    for (int t = 1; t < 90; ++t) {
        out[t] = EllipseRadius(a, b, cos2[t], sin2[t]);
        out[180 - t] = EllipseRadius(c, d, cos2[t], sin2[t]);
    }
    EllipseJoint(out, c);
}

// ---- 3, 4, 5, 6, 9: blend, smoothing, up-sampling

namespace {

uint8_t BlendSample(int32_t fg, int32_t bg, int32_t a) {
    // The two ends are returned directly because the weights add up to 255 while the shift divides
    // by 256. Without these tests a fully opaque 255 would come out as (65025 + 128) >> 8 = 254.
    if (a == 0) return uint8_t(bg);
    if (a == 255) return uint8_t(fg);
    return uint8_t((fg * a + bg * (255 - a) + 128) >> 8);
}

// Adds the four full-resolution alpha samples that cover one chroma position, giving 0 to 1020.
// The rounding is left to the callers, since the blend wants the mean alpha and the de-spill the
// mean of its complement.
int32_t ChromaAlphaSum(const uint8_t* alpha, int32_t stride, int x, int y) {
    const uint8_t* a = alpha + 2 * y * stride + 2 * x;
    return a[0] + a[1] + a[stride] + a[stride + 1];
}

}  // namespace

void krv_bg_blend_block_i420(uint8_t* out_y, uint8_t* out_u, uint8_t* out_v, int32_t out_stride,
                             const uint8_t* fg_y, const uint8_t* fg_u, const uint8_t* fg_v, int32_t fg_stride,
                             const uint8_t* bg_y, const uint8_t* bg_u, const uint8_t* bg_v, int32_t bg_stride,
                             const uint8_t* alpha, int32_t alpha_stride) {
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            out_y[y * out_stride + x] =
                BlendSample(fg_y[y * fg_stride + x], bg_y[y * bg_stride + x], alpha[y * alpha_stride + x]);
    // The chroma planes are stepped at half of their picture's luma stride, so each stride passed
    // in has to be even for the rows to line up.
    const int32_t os = out_stride / 2, fs = fg_stride / 2, bs = bg_stride / 2;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            // Rounded mean of the four alphas, used for both U and V. Two opaque and two
            // transparent samples give (510 + 2) >> 2 = 128.
            const int32_t a = (ChromaAlphaSum(alpha, alpha_stride, x, y) + 2) >> 2;
            out_u[y * os + x] = BlendSample(fg_u[y * fs + x], bg_u[y * bs + x], a);
            out_v[y * os + x] = BlendSample(fg_v[y * fs + x], bg_v[y * bs + x], a);
        }
}

namespace {

// (sum of the 8 neighbours + 4) >> 3 of n × n samples from `src` into `dst`.
void NeighbourMean(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int n) {
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // The centre sample is left out of the mean, and a border of one sample is read on
            // each side of the n by n area. Results are stored while later positions still read
            // the source, so the two areas must not overlap.
            const uint8_t* s = src + y * ss + x;
            const int32_t sum =
                s[-ss - 1] + s[-ss] + s[-ss + 1] + s[-1] + s[1] + s[ss - 1] + s[ss] + s[ss + 1];
            dst[y * ds + x] = uint8_t((sum + 4) >> 3);
        }
}

}  // namespace

void krv_bg_mask_neighbour_mean16(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
    // This works straight from the source without a copy, so unlike the quarter-size version below
    // it must not be run in place.
    NeighbourMean(dst, dst_stride, src, src_stride, 16);
}

// Called in place by the extraction: the block and its border are taken first, so that no
// output reads a sample already smoothed.
void krv_bg_quarter_neighbour_mean(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
    uint8_t copy[6 * 6];
    for (int y = 0; y < 6; ++y)
        std::memcpy(copy + 6 * y, src + (y - 1) * src_stride - 1, 6);
    // Index 7 is row 1, column 1 of the 6-wide copy, the first sample inside the border.
    NeighbourMean(dst, dst_stride, copy + 7, 6, 4);
}

void krv_bg_quarter_box5_mean(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
    // Holds the 4 by 4 block with two border samples on each side, which is all that the 5 by 5
    // windows reach. Taking it before any output is written lets the destination overlap the
    // source.
    uint8_t copy[8 * 8];
    for (int y = 0; y < 8; ++y)
        std::memcpy(copy + 8 * y, src + (y - 2) * src_stride - 2, 8);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            int32_t sum = 0;
            for (int dy = 0; dy < 5; ++dy)
                for (int dx = 0; dx < 5; ++dx)
                    sum += copy[(y + dy) * 8 + x + dx];
            // Divides by 25 through 41 / 1024, which is slightly more than 1 / 25. The excess does
            // not overflow a byte: 25 samples of 255 sum to 6375, and (41 * 6375 + 512) >> 10 is
            // still 255.
            dst[y * dst_stride + x] = uint8_t((41 * sum + 512) >> 10);
        }
}

// Turns 4 by 4 samples into 16 by 16 by bilinear weighting. The outer outputs lean on neighbours
// outside the block, so the source needs a valid border of one sample on all four sides, corners
// included.
void krv_bg_upsample4(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
    // Output i = 0..3 of a source sample lies 3/8, 1/8 before it or 1/8, 3/8 after it: the
    // sample's weight in eighths, and which neighbour takes the rest.
    static constexpr int32_t kNear[4] = {5, 7, 7, 5};
    static constexpr int32_t kSide[4] = {-1, -1, 1, 1};
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i < 4; ++i) {
            const uint8_t* m_row = src + r * src_stride;
            const uint8_t* n_row = m_row + kSide[i] * src_stride;
            const int32_t wy = kNear[i];
            for (int c = 0; c < 4; ++c)
                for (int j = 0; j < 4; ++j) {
                    const int32_t wx = kNear[j], n = c + kSide[j];
                    const int32_t near_row = wx * m_row[c] + (8 - wx) * m_row[n];
                    const int32_t far_row = wx * n_row[c] + (8 - wx) * n_row[n];
                    // The weights in each direction add up to 8, so the four products add up to 64
                    // and the shift by 6 restores the scale. At i = 0, j = 0 they are 25, 15, 15
                    // and 9, so a lone sample of 64 among zeros gives 25.
                    dst[(4 * r + i) * dst_stride + 4 * c + j] =
                        uint8_t((wy * near_row + (8 - wy) * far_row + 32) >> 6);
                }
        }
}

// ---- 7, 8, 29: keyers and the colour-direction refinement

namespace {

// The hue of a colour difference turned by 60°: the largest channel (the lowest index on a
// tie) sets the sector, the middle one's distance from the smallest the place in it.
int32_t Azimuth(const int32_t d[3]) {
    int imax = 0;
    if (d[1] > d[imax]) imax = 1;
    if (d[2] > d[imax]) imax = 2;
    const int next = (imax + 1) % 3, prev = (imax + 2) % 3;
    const int imid = d[next] >= d[prev] ? next : prev;
    const int imin = imid == next ? prev : next;
    // The floor of 1 avoids a division by zero when all three differences are equal; such a colour
    // lands at 60.
    const int32_t range = std::max(d[imax] - d[imin], 1);
    const int32_t s = imid == next ? 1 : -1;
    // Red alone gives 60, and (100, 50, 0) gives 60 + (50 + 3000) / 100 = 90. Both 0 and 360 can
    // occur: (199, 0, 200) has a range of 200 and gives 300 + 12040 / 200 = 360. A table indexed
    // by this angle therefore needs 361 rows, as the result is not wrapped.
    return 120 * imax + 60 + (range / 2 + s * 60 * (d[imid] - d[imin])) / range;
}

// The angle between a colour difference and the grey axis through the arc-cosine table.
int32_t Elevation(const int32_t d[3], int32_t energy, const uint8_t* acos) {
    const int32_t sum = d[0] + d[1] + d[2], mag = std::abs(sum);
    // The cosine of the angle is |sum| / sqrt(3 * energy). With no difference at all the divisor
    // becomes 1 and the sum is 0, so the index is 0 and the angle 90.
    const int32_t v = energy == 0 ? 1 : int32_t(std::sqrt(3.0 * energy) + 0.5);
    // The first case keeps the index inside the 4097-entry table.
    const int32_t index = v < mag ? 4096 : (mag * 4096 + v / 2) / v;
    const int32_t e = acos[index];
    // The table covers only 0 to 90 degrees, so colours darker than the key are mirrored into the
    // other half. A difference of (10, 10, 10) gives 0 and (-10, -10, -10) gives 180.
    return sum < 0 ? 180 - e : e;
}

}  // namespace

// Keys a 4 by 4 block against a model of radii that depend on direction. Each pixel's difference
// from the key colour is turned into two angles, these select a pair of radii, and the pixel's
// distance is placed between them to give its alpha.
uint32_t krv_bg_key_range(const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t stride,
                          const uint8_t* key, const uint32_t* model, uint8_t* alpha, int32_t alpha_stride) {
    const uint8_t* acos = krv_bg_acos_table();
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const int32_t at = y * stride + x;
            const int32_t d[3] = {r[at] - key[0], g[at] - key[1], b[at] - key[2]};
            const int32_t energy = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            const int32_t dist = int32_t(std::sqrt(double(energy)) + 0.5);
            // One entry packs the inner radius in the low 16 bits and the outer radius in the high
            // 16 bits. Azimuth selects the row and elevation the place in it, so the model must be
            // laid out with that row length.
            const uint32_t entry = model[Azimuth(d) * kKrvBgModelElevations + Elevation(d, energy, acos)];
            const int32_t lo = int32_t(entry & 0xffff), hi = int32_t(entry >> 16);
            uint8_t& out = alpha[y * alpha_stride + x];
            // Testing the inner radius first makes an entry with equal or reversed radii act as a
            // hard threshold, and the division is reached only when hi exceeds lo. With radii 10
            // and 20, a distance of 15 gives (5 * 255 + 5) / 10 = 128.
            if (dist <= lo)
                out = 0;
            else if (dist >= hi)
                out = 255;
            else
                out = uint8_t(((dist - lo) * 255 + (hi - lo) / 2) / (hi - lo));
        }
    return krv_bgx_coverage_code(alpha, alpha_stride);
}

// Keys by brightness and chroma distance apart. Inside the inner brightness band or the low chroma
// limit a pixel is transparent, outside the outer limits it is opaque, and between them alpha
// grows with the product of both excesses.
uint32_t krv_bg_key_distance(const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t stride,
                             uint8_t* alpha, int32_t alpha_stride, int32_t key_r, int32_t key_g,
                             int32_t key_b, const uint8_t* sqrt8, int16_t inner_low, int16_t inner_high,
                             int16_t chroma_low, int16_t chroma_high, int16_t outer_low, int16_t outer_high) {
    // The chroma band's width as a byte, as the ramp's divisor has always taken it.
    const int32_t band = (chroma_high - chroma_low) & 0xff;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const int32_t at = y * stride + x;
            const int32_t dr = r[at] - key_r, dg = g[at] - key_g, db = b[at] - key_b;
            const int32_t bright = (dr + dg + db + 2) >> 2;
            const int32_t w = sqrt8[ChromaEnergy(dr, dg, db)];
            uint8_t& out = alpha[y * alpha_stride + x];
            // The outer limits are tested before the transparent case, so a pixel that is far too
            // bright or dark stays opaque even when its chroma matches the key exactly.
            if (bright < outer_low || bright > outer_high || w > chroma_high) {
                out = 255;
            } else if (w <= chroma_low || (inner_low <= bright && bright <= inner_high)) {
                out = 0;
            } else {
                const bool below = bright < inner_low;
                const int32_t into = below ? inner_low - bright : bright - inner_high;
                // This width is at least 1 here: brightness has already passed the outer test and
                // lies outside the inner band, so the two limits on that side differ.
                const int32_t width = below ? inner_low - outer_low : outer_high - inner_high;
                // A band 256 wide reads as 0: the ramp then stands at its top.
                const int32_t den = band * width;
                // With a chroma band of 10 to 30, inner and outer brightness limits of 40 and 60,
                // w = 20 and brightness 50, alpha is 10 * 10 * 255 / 400 = 63. The cap is needed
                // because the band was cut to a byte: a true width of 260 divides as 4 and pushes
                // the quotient over 255.
                out = den == 0 ? 255 : uint8_t(std::min((w - chroma_low) * into * 255 / den, 255));
            }
        }
    return krv_bgx_coverage_code(alpha, alpha_stride);
}

// Refines alpha from the direction of each pixel's colour relative to the key's. The first three
// key values are the direction and the fourth its length, which is used as a divisor and so must
// not be 0.
void krv_bg_spill_alpha(uint8_t* alpha, int32_t alpha_stride, const uint8_t* r, const uint8_t* g,
                        const uint8_t* b, int32_t stride, const uint8_t* prior, int32_t prior_stride,
                        const int32_t* key) {
    const int32_t k_r = key[0], k_g = key[1], k_b = key[2], len = key[3];
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const int32_t at = y * stride + x;
            const int32_t rest = 255 - prior[y * prior_stride + x];
            // Multiplying by 341 / 1024 stands in for a division by 3; a white pixel still gives
            // 255. Subtracting this mean leaves only the colour part, so brightness does not
            // affect the comparison.
            const int32_t mean = ((r[at] + g[at] + b[at]) * 341 + 512) >> 10;
            const int32_t c_r = r[at] - mean, c_g = g[at] - mean, c_b = b[at] - mean;
            const int32_t proj = std::max(k_r * c_r + k_g * c_g + k_b * c_b, 0) / len;
            const int32_t c2 = c_r * c_r + c_g * c_g + c_b * c_b;
            // By Pythagoras this is the squared distance from the key axis. It can fall below zero
            // if the stored length is a little shorter than the real one, which is why it is
            // floored at 0 before the square root further down.
            const float off_axis = float(int64_t(c2) - int64_t(proj) * proj);
            uint8_t& out = alpha[y * alpha_stride + x];
            // The pixel reaches further along the key direction than the share of key that the
            // prior alpha leaves room for, so it is taken as having that colour itself and made
            // opaque. This test has to precede the next one, which would clear the same pixels.
            if (proj > (rest * len) >> 8) {
                // Less than a tenth of the colour energy lies off the key axis, an angle of
                // roughly 18 degrees, so the pixel counts as key. A grey pixel has c2 = 0, skips
                // the division and gets 0 from the last branch, where off_axis is 0.
                out = 255;
            } else if (c2 != 0 && off_axis / float(c2) < 0.1f) {
                out = 0;
            } else {
                // What remains of the colour after taking away the key's expected share. Alpha
                // then follows the ratio of the off-axis part to this remainder, and the added 1
                // keeps the divisor above zero.
                const int32_t e_r = c_r - ((rest * k_r) >> 8), e_g = c_g - ((rest * k_g) >> 8),
                              e_b = c_b - ((rest * k_b) >> 8);
                const float left = float(e_r * e_r + e_g * e_g + e_b * e_b) + 1.0f;
                const float q = 255.0f * std::sqrt(std::max(off_axis, 0.0f) / left);
                out = q >= 255.0f ? 255 : uint8_t(int32_t(q));
            }
        }
}

// ---- 11 .. 20: the guided filter

void krv_bg_products(uint16_t* out, const uint8_t* a, const uint8_t* b, int32_t stride, int32_t rows,
                     int32_t width) {
    // The largest product, 255 * 255 = 65025, still fits 16 bits. The output is stepped with the
    // same stride as the inputs, counted in elements.
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < width; ++x)
            out[int64_t(y) * stride + x] = uint16_t(a[int64_t(y) * stride + x] * b[int64_t(y) * stride + x]);
}

void krv_bg_block_products(uint16_t* out, const uint8_t* r, const uint8_t* g, const uint8_t* b,
                           const uint8_t* alpha, int32_t stride) {
    // These two lists fix the order of the nine output planes: the three squares, then rg, rb and
    // gb, then each channel times alpha. Every plane is a packed 8 by 8 block of 64 values
    // whatever the input stride, so the output needs 576 entries.
    const uint8_t* const first[9] = {r, g, b, r, r, g, r, g, b};
    const uint8_t* const second[9] = {r, g, b, g, b, b, alpha, alpha, alpha};
    for (int k = 0; k < 9; ++k)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                out[k * 64 + y * 8 + x] = uint16_t(first[k][y * stride + x] * second[k][y * stride + x]);
}

void krv_bg_solve_local(float* out, const int32_t* sums, const float* scale) {
    for (int i = 0; i < 16; ++i) {
        // The sums of one position lie 16 entries apart, one per plane, and the scale is chosen by
        // column, so the four rows share the same four values. The output is four planes of 16:
        // three channel coefficients, then the offset.
        const guided_fit fit = SolveGuided(sums + i, 16, scale[i & 3]);
        out[i] = fit.a_r;
        out[16 + i] = fit.a_g;
        out[32 + i] = fit.a_b;
        out[48 + i] = fit.b;
    }
}

// Applies a separate fit to each pixel, reading the coefficients in the plane layout written by
// krv_bg_solve_local.
uint8_t krv_bg_apply_local(uint8_t* alpha, uint8_t* classes, const float* c, const uint8_t* r,
                           const uint8_t* g, const uint8_t* b, int32_t stride) {
    for (int i = 0; i < 16; ++i) {
        const int32_t at = (i >> 2) * stride + (i & 3);
        alpha[at] = ApplyGuided(c[i], c[16 + i], c[32 + i], c[48 + i], r[at], g[at], b[at]);
    }
    return krv_bgx_coverage_bytes(alpha, stride, classes);
}

// Uses a single set of four coefficients for the whole block, so the array here is only four long
// and not laid out in planes.
uint8_t krv_bg_apply_block(uint8_t* alpha, uint8_t* classes, const float* c, const uint8_t* r,
                           const uint8_t* g, const uint8_t* b, int32_t stride) {
    for (int i = 0; i < 16; ++i) {
        const int32_t at = (i >> 2) * stride + (i & 3);
        alpha[at] = ApplyGuided(c[0], c[1], c[2], c[3], r[at], g[at], b[at]);
    }
    return krv_bgx_coverage_bytes(alpha, stride, classes);
}

namespace {

// Plain sums over the 5 by 5 window centred on each of 16 positions, so the source needs two valid
// samples beyond each side. Byte input reaches at most 6375, which fits a 16-bit output; products
// of two bytes can reach 1625625 and need 32 bits.
template <class Out, class In>
void Box5Sums(Out* out, int32_t os, const In* src, int32_t ss) {
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            int32_t sum = 0;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    sum += src[(y + dy) * ss + x + dx];
            out[y * os + x] = Out(sum);
        }
}

// Column sums over 2r + 1 rows for the width + 2r columns of the windows, slid across for
// each output row and moved down by the entering and the leaving row.
template <class In, class Sum>
void BoxSums(int32_t* out, int32_t os, const In* src, int32_t ss, int32_t rows, int32_t width, int32_t radius,
             Sum* cols) {
    // The row loop below checks for its end only after writing a row, so empty sizes have to be
    // turned away here.
    if (rows <= 0 || width <= 0) return;
    const int32_t n = width + 2 * radius;
    const In* left = src - radius;
    for (int32_t k = 0; k < n; ++k) {
        int32_t sum = 0;
        for (int32_t dy = -radius; dy <= radius; ++dy)
            sum += left[int64_t(dy) * ss + k];
        // The scratch array needs width + 2 * radius entries. With the 16-bit columns used for
        // byte input, a column sum fits as long as 2 * radius + 1 is at most 257, that is up to a
        // radius of 128.
        cols[k] = Sum(sum);
    }
    for (int32_t y = 0;; ++y) {
        int32_t* o = out + int64_t(y) * os;
        int32_t acc = 0;
        for (int32_t k = 0; k <= 2 * radius; ++k)
            acc += cols[k];
        o[0] = acc;
        for (int32_t x = 1; x < width; ++x) {
            // Moves the window one column right. With radius 2, x = 1 adds column 5 and drops
            // column 0.
            acc += int32_t(cols[x + 2 * radius]) - int32_t(cols[x - 1]);
            o[x] = acc;
        }
        // Leaving before the columns move down matters: after the last row the entering row would
        // lie one beyond the border that the windows need.
        if (y + 1 == rows) break;
        // For y = 0 and radius 2, row 3 enters and row -2 leaves, which makes the columns cover
        // rows -1 to 3 for the next output row.
        const In* enter = left + int64_t(y + radius + 1) * ss;
        const In* leave = left + int64_t(y - radius) * ss;
        for (int32_t k = 0; k < n; ++k)
            cols[k] = Sum(int32_t(cols[k]) + enter[k] - leave[k]);
    }
}

}  // namespace

void krv_bg_box5_sums_u8(int32_t* out, int32_t out_stride, const uint8_t* src, int32_t src_stride) {
    Box5Sums(out, out_stride, src, src_stride);
}

void krv_bg_box5_sums_u16(int32_t* out, int32_t out_stride, const uint16_t* src, int32_t src_stride) {
    Box5Sums(out, out_stride, src, src_stride);
}

void krv_bg_solve_frame(float* a_r, float* a_g, float* a_b, float* b, const float* scale, const int32_t* sums,
                        int32_t distance, int32_t width, int32_t height, int32_t stride) {
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int64_t at = int64_t(y) * stride + x;
            // The same fit as the block version, but with planes a caller-given distance apart and
            // one scale for the whole frame. Sums and all four outputs share one stride.
            const guided_fit fit = SolveGuided(sums + at, distance, *scale);
            a_r[at] = fit.a_r;
            a_g[at] = fit.a_g;
            a_b[at] = fit.a_b;
            b[at] = fit.b;
        }
}

void krv_bg_box_sums_u8(int32_t* out, int32_t out_stride, const uint8_t* src, int32_t src_stride,
                        int32_t rows, int32_t width, int32_t radius, uint16_t* scratch) {
    BoxSums(out, out_stride, src, src_stride, rows, width, radius, scratch);
}

void krv_bg_box_sums_u16(int32_t* out, int32_t out_stride, const uint16_t* src, int32_t src_stride,
                         int32_t rows, int32_t width, int32_t radius, int32_t* scratch) {
    BoxSums(out, out_stride, src, src_stride, rows, width, radius, scratch);
}

// ---- 21 .. 27: copies and the temporal kernels

void krv_bg_copy_block_planes(uint8_t* dst_y, const uint8_t* src_y, int32_t dst_stride, int32_t src_stride,
                              uint8_t* dst_u, const uint8_t* src_u, uint8_t* dst_v, const uint8_t* src_v,
                              int32_t rows) {
    for (int32_t y = 0; y < rows; ++y)
        std::memcpy(dst_y + int64_t(y) * dst_stride, src_y + int64_t(y) * src_stride, 16);
    // Chroma uses half strides and half the rows, rounded down: 15 luma rows copy 7 chroma rows.
    const int32_t dc = dst_stride / 2, sc = src_stride / 2;
    for (int32_t y = 0; y < rows / 2; ++y) {
        std::memcpy(dst_u + int64_t(y) * dc, src_u + int64_t(y) * sc, 8);
        std::memcpy(dst_v + int64_t(y) * dc, src_v + int64_t(y) * sc, 8);
    }
}

int32_t krv_bg_block_sad3(const uint8_t* a_r, const uint8_t* a_g, const uint8_t* a_b, const uint8_t* b_r,
                          const uint8_t* b_g, const uint8_t* b_b, int32_t stride) {
    int32_t sum = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const int32_t at = y * stride + x;
            sum += std::abs(a_r[at] - b_r[at]) + std::abs(a_g[at] - b_g[at]) + std::abs(a_b[at] - b_b[at]);
        }
    // The shift divides by the 256 pixels of the block, with rounding, but not by the three
    // channels. The result is the mean summed difference per pixel, from 0 to 765.
    return (sum + 128) >> 8;
}

uint32_t krv_bg_temporal_blend(const int16_t* values, const int16_t* weights, uint8_t* alpha, int32_t stride,
                               int32_t w) {
    for (int i = 0; i < 16; ++i) {
        uint8_t& a = alpha[(i >> 2) * stride + (i & 3)];
        // Alpha is both input and output: the current value joins the weighted sums with weight w.
        // Values of 200 with weight 2, w = 2 and a current alpha of 200 give 600 / 4 = 150. A
        // total weight of 0 avoids the division and picks an end by the sign of the numerator.
        const int32_t num = values[i] + w * a, den = weights[i] + w;
        a = QuotientAlpha(den != 0 ? double(num) / double(den) : num > 0 ? 255.0 : 0.0);
    }
    return krv_bgx_coverage_code(alpha, stride);
}

void krv_bg_temporal_gradients(uint8_t* magnitude, uint8_t* negative, uint8_t* positive, uint8_t* flat,
                               const uint8_t* earlier, const uint8_t* current, int32_t stride,
                               int32_t threshold) {
    int32_t d[8][8];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            d[y][x] = current[y * stride + x] - earlier[y * stride + x];
            magnitude[y * 8 + x] = uint8_t(std::abs(d[y][x]));
            negative[y * 8 + x] = d[y][x] < 0;
            positive[y * 8 + x] = d[y][x] > 0;
        }
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // The changes at the same place in each of the four 4 by 4 quadrants. The position
            // counts as flat when they differ by less than the threshold, however large the common
            // change is: 43, 45, 44 and 40 spread by 5.
            const int32_t v[4] = {d[y][x], d[y][x + 4], d[y + 4][x], d[y + 4][x + 4]};
            const auto [lo, hi] = std::minmax_element(v, v + 4);
            flat[y * 4 + x] = *hi - *lo < threshold;
        }
}

void krv_bg_temporal_accumulate(int16_t* weights, int16_t* values, const uint8_t* earlier,
                                int32_t earlier_stride, const int16_t* flags, const uint16_t* costs,
                                int32_t w, int32_t threshold) {
    for (int i = 0; i < 16; ++i) {
        // A position contributes only if all three flag planes are set and the three costs
        // together stay under the threshold. The costs are added as 32-bit values, so the sum
        // cannot wrap at 16 bits.
        if (flags[i] == 0 || flags[16 + i] == 0 || flags[32 + i] == 0) continue;
        if (int32_t(costs[i]) + costs[16 + i] + costs[32 + i] >= threshold) continue;
        weights[i] = int16_t(weights[i] + w);
        // Both accumulators are 16 bits wide and carry over between calls, so they must be cleared
        // before a new series. With alphas up to 255, the values fit while the accumulated weight
        // stays at or below 128.
        values[i] = int16_t(values[i] + w * earlier[(i >> 2) * earlier_stride + (i & 3)]);
    }
}

void krv_bg_temporal_agree(int16_t* out, const int16_t* a, const int16_t* b, const uint8_t* flat,
                           int32_t threshold) {
    // Writes 1 only where the position is flat and both inputs are under the threshold, otherwise
    // 0.
    for (int i = 0; i < 16; ++i)
        out[i] = flat[i] != 0 && a[i] < threshold && b[i] < threshold;
}

void krv_bg_temporal_spread(int16_t* out, int32_t out_stride, const uint8_t* src, int32_t src_stride) {
    Box5Sums(out, out_stride, src, src_stride);
}

// ---- 30: de-spill

namespace {

uint8_t Clamp255(int32_t v) {
    return uint8_t(std::clamp(v, 0, 255));
}

}  // namespace

void krv_bg_despill_i420(uint8_t* out_y, uint8_t* out_u, uint8_t* out_v, int32_t out_stride,
                         const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride,
                         const uint8_t* alpha, int32_t alpha_stride, const int32_t* strengths,
                         const uint8_t* saturation) {
    const int32_t k_y = strengths[0], k_u = strengths[1], k_v = strengths[2];
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const int32_t a = alpha[y * alpha_stride + x];
            // A fully opaque pixel is left as it is, and the correction grows with transparency.
            // With a strength of 64, an alpha of 155 shifts luma by (-100 * 64) >> 7 = -50.
            out_y[y * out_stride + x] = Clamp255(src_y[y * src_stride + x] + (((a - 255) * k_y) >> 7));
        }
    // The saturation plane is stepped at half the alpha stride, not at the half stride of the
    // source chroma.
    const int32_t os = out_stride / 2, ss = src_stride / 2, sat = alpha_stride / 2;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            // Rounded mean transparency of the four pixels under this chroma sample, 0 when all
            // are opaque and 255 when all are clear.
            const int32_t t = (4 * 255 - ChromaAlphaSum(alpha, alpha_stride, x, y) + 2) >> 2;
            const int32_t s = saturation[y * sat + x];
            const int32_t u1 = Clamp255(src_u[y * ss + x] - ((t * k_u) >> 7));
            const int32_t v1 = Clamp255(src_v[y * ss + x] - ((t * k_v) >> 7));
            // Scales the chroma's distance from the neutral 128 by s / 256. With s = 128, a value
            // of 200 becomes 100 + 128 - 64 = 164, half as far from neutral; s = 0 gives 128,
            // which removes the colour.
            out_u[y * os + x] = Clamp255(((u1 * s) >> 8) + 128 - (s >> 1));
            out_v[y * os + x] = Clamp255(((v1 * s) >> 8) + 128 - (s >> 1));
        }
}

// ---- the table

krvBgxKernelTable krv_bgx_kernels_for(uint32_t cpu_flags) {
    using namespace ns_util::krv_cpu;
    // The entries are matched to the table's members by position, so their order must follow the
    // declaration. Several neighbours have the same signature, such as the three mean filters, and
    // swapping them would still compile.
    krvBgxKernelTable k = {
        &krv_bg_block_variation,
        &krv_bg_ellipse_radii,
        &ns_util::krv_copy_mb_i420_c,
        &krv_bg_blend_block_i420,
        &krv_bg_mask_neighbour_mean16,
        &krv_bg_quarter_neighbour_mean,
        &krv_bg_quarter_box5_mean,
        &krv_bg_key_range,
        &krv_bg_key_distance,
        &krv_bg_upsample4,
        &krv_bilinear_down4,
        &krv_bg_products,
        &krv_bg_block_products,
        &krv_bg_solve_local,
        &krv_bg_apply_local,
        &krv_bg_box5_sums_u8,
        &krv_bg_box5_sums_u16,
        &krv_bg_solve_frame,
        &krv_bg_apply_block,
        &krv_bg_box_sums_u8,
        &krv_bg_box_sums_u16,
        &krv_bg_copy_block_planes,
        &krv_bg_block_sad3,
        &krv_bg_temporal_blend,
        &krv_bg_temporal_gradients,
        &krv_bg_temporal_accumulate,
        &krv_bg_temporal_agree,
        &krv_bg_temporal_spread,
        &krv_bilinear_upsample_2x,
        &krv_bg_spill_alpha,
        &krv_bg_despill_i420,
        krv_color_plain_kernels().planar_to_i420[kKrvRangeFullIndex],
    };
// The argument serves twice: it is pasted on as the name suffix, and in the last line it is used
// as the CPU flag of the same name. The macro expands to many statements and leaves the final
// semicolon to the caller, so it belongs inside braces.
#define KRV_BG_SIMD_LEVEL(level)                                     \
    k.block_variation = &krv_bg_block_variation_##level;             \
    k.blend_block_i420 = &krv_bg_blend_block_i420_##level;           \
    k.mask_neighbour_mean16 = &krv_bg_mask_neighbour_mean16_##level; \
    k.quarter_box5_mean = &krv_bg_quarter_box5_mean_##level;         \
    k.key_range = &krv_bg_key_range_##level;                         \
    k.key_distance = &krv_bg_key_distance_##level;                   \
    k.upsample4 = &krv_bg_upsample4_##level;                         \
    k.downsample4 = &krv_bilinear_down4_##level;                     \
    k.products = &krv_bg_products_##level;                           \
    k.block_products = &krv_bg_block_products_##level;               \
    k.solve_local = &krv_bg_solve_local_##level;                     \
    k.apply_local = &krv_bg_apply_local_##level;                     \
    k.box5_sums_u8 = &krv_bg_box5_sums_u8_##level;                   \
    k.box5_sums_u16 = &krv_bg_box5_sums_u16_##level;                 \
    k.solve_frame = &krv_bg_solve_frame_##level;                     \
    k.box_sums_u8 = &krv_bg_box_sums_u8_##level;                     \
    k.box_sums_u16 = &krv_bg_box_sums_u16_##level;                   \
    k.temporal_gradients = &krv_bg_temporal_gradients_##level;       \
    k.temporal_accumulate = &krv_bg_temporal_accumulate_##level;     \
    k.temporal_agree = &krv_bg_temporal_agree_##level;               \
    k.temporal_spread = &krv_bg_temporal_spread_##level;             \
    k.spill_alpha = &krv_bg_spill_alpha_##level;                     \
    k.despill_i420 = &krv_bg_despill_i420_##level;                   \
    k.rgb_to_i420_block = krv_color_kernels_for(level).planar_to_i420[kKrvRangeFullIndex]
    // The levels are applied from lower to higher, each overwriting what came before. The entries
    // set here outside the macro have no AVX2 replacement below, so they keep their SSE2 form on
    // an AVX2 machine, or the portable one if the SSE2 flag is not given.
    if (cpu_flags & sse2) {
        KRV_BG_SIMD_LEVEL(sse2);
        k.ellipse_radii = &krv_bg_ellipse_radii_sse2;
        k.copy_block_i420 = &ns_util::krv_copy_mb_i420_sse2;
        k.quarter_neighbour_mean = &krv_bg_quarter_neighbour_mean_sse2;
        k.apply_block = &krv_bg_apply_block_sse2;
        k.copy_block_planes = &krv_bg_copy_block_planes_sse2;
        k.block_sad3 = &krv_bg_block_sad3_sse2;
        k.temporal_blend = &krv_bg_temporal_blend_sse2;
        k.upsample2 = &krv_bilinear_upsample_2x_sse2;
    }
    if (cpu_flags & avx2) {
        KRV_BG_SIMD_LEVEL(avx2);
    }
#undef KRV_BG_SIMD_LEVEL
    return k;
}

}  // namespace ns_vpp
