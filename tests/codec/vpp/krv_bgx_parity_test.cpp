// The background-extraction table's twin test: every SIMD form of every slot against the
// slot's portable kernel on random, all-0, all-255 and extreme inputs, inside guarded
// buffers. Integer kernels must give the portable values exactly; each checker of a slot
// with a named difference carries its tolerance: the range keyer one degree of azimuth or
// elevation (against the approximation the SIMD forms use) and one alpha step, the distance
// keyer one ramp step, the applied fits one alpha step, the fits one unit in the last place,
// the refinement's projection in single precision, the blend's ends by the formula.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/vpp/bgx_test_support.h"
#include "codec/vpp/krv_bgx_kernels.h"

namespace ns_vpp {
namespace krv_bgx_parity_test {

using namespace bgx_test;
using krv_parity::uniform;
using T = krvBgxKernelTable;

// Only a bound of 255 goes to Sample. For a wider one, such as the 65535 of the 16-bit box sums,
// the draw modes are spelled out here against max, so full means 65535 and extremes gives 0 or
// 65535. Random is left to the default branch, which draws evenly from 0..max.
template <class V>
void Fill(plane<V>& p, draw mode, std::mt19937& rng, int max = 255) {
    p.fill([&] {
        if (max == 255) return Sample(mode, rng);
        switch (mode) {
            case draw::zeros:
                return 0;
            case draw::full:
                return max;
            case draw::extremes:
                return rng() & 1 ? max : 0;
            default:
                return uniform(rng, 0, max);
        }
    });
}
// A negative extra picks 0..24 at random. Checkers whose kernel takes a single stride for several
// planes must draw one extra and pass it for each of them, otherwise r.stride would not fit g and
// b.
plane<> Random(int w, int h, int m, std::mt19937& rng, draw mode, int extra = -1) {
    plane<> p(w, h, m, extra < 0 ? uniform(rng, 0, 24) : extra);
    Fill(p, mode, rng);
    return p;
}

// The bytes outside the block of two planes of one shape are the same.
bool SameOutside(plane<> a, const plane<>& b) {
    // The first plane is a copy, so its block can be overwritten with the other's samples; after
    // that a comparison of the whole buffers can only fail on bytes outside the block. It serves
    // where the blocks themselves may differ within a tolerance. Each side is indexed by its own
    // stride.
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            a.origin()[y * a.stride + x] = b.origin()[y * b.stride + x];
    return a.data == b.data;
}

// Floats equal, or one unit in the last place apart, or both not numbers.
bool NearFloat(float a, float b) {
    // This test has to come first, because a NaN compares unequal to everything, itself included,
    // and would fail both tests below. One NaN against a number is a mismatch.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // Covers equal infinities, and +0 against -0, which compare equal although their bits differ.
    if (a == b) return true;
    // nextafter moves a to the adjacent float in the direction of b, so equality here means that
    // no other float lies between the two.
    return std::nextafter(a, b) == b;
}

// ---- block operations

void variation_checker(krv_bg_block_variation_fn plain, krv_bg_block_variation_fn member, std::mt19937& rng) {
    const draw mode = DrawMode(rng);
    // One extra for the three colours, since the kernel gets only r.stride.
    const int extra = uniform(rng, 0, 20);
    plane<> r = Random(16, 16, 0, rng, mode, extra), g = Random(16, 16, 0, rng, mode, extra),
            b = Random(16, 16, 0, rng, mode, extra);
    // The two pairs start from different values, so a result that neither form writes shows up as
    // -1 against -2 instead of passing as equal.
    int32_t l0 = -1, c0 = -1, l1 = -2, c1 = -2;
    plain(&l0, &c0, r.origin(), g.origin(), b.origin(), r.stride);
    member(&l1, &c1, r.origin(), g.origin(), b.origin(), r.stride);
    EXPECT_EQ(l0, l1);
    EXPECT_EQ(c0, c1);
}

void radii_checker(krv_bg_ellipse_radii_fn plain, krv_bg_ellipse_radii_fn member, std::mt19937& rng) {
    const draw mode = DrawMode(rng);
    // Spreads b and d over 16 bits while a and c stay bytes. Multiplying by 257 carries a byte's
    // range onto the 16-bit one: 0 stays 0 and 255 × 257 = 65535, so the extreme modes reach both
    // ends exactly.
    const auto wide = [&] { return mode == draw::random ? uniform(rng, 0, 65535) : Sample(mode, rng) * 257; };
    const int a = Sample(mode, rng), c = Sample(mode, rng), b = wide(), d = wide();
    // Angles run from 0 to 180 with both ends included, hence 181 entries.
    uint16_t p[181], m[181];
    plain(p, a, b, c, d, krv_bg_cos2_table(), krv_bg_sin2_table());
    member(m, a, b, c, d, krv_bg_cos2_table(), krv_bg_sin2_table());
    for (int t = 0; t <= 180; ++t)
        ASSERT_EQ(p[t], m[t]) << "a " << a << " b " << b << " c " << c << " d " << d << " at " << t;
}

void copy_checker(krv_bg_copy_block_i420_fn plain, krv_bg_copy_block_i420_fn member, std::mt19937& rng) {
    // Destination rows 16-byte aligned, as the SSE2 form wants: luma strides of 32s.
    const int ds = 32 * uniform(rng, 1, 3), ss = uniform(rng, 16, 80);
    // The extra is 0 here because the kernel is given ss itself as the source stride, so the rows
    // must lie ss bytes apart.
    plane<> src = Random(ss, 24, 0, rng, DrawMode(rng), 0);
    // Room for the widest stride, 96. Sixteen luma rows are followed by two chroma planes of eight
    // rows at half stride, which take as much as four full rows each: at ds 96, U starts at 1536,
    // V at 1920, and the picture ends at 2304 = 96 × 24.
    alignas(32) uint8_t a[96 * 24], b[96 * 24];
    // Both buffers get the same filler and are compared whole, so a byte written beyond the block
    // by one form alone is a difference too.
    std::memset(a, 7, sizeof a);
    std::memset(b, 7, sizeof b);
    const uint8_t* s = src.origin();
    plain(a, s, ds, ss, a + ds * 16, s + ss * 16, a + ds * 20, s + ss * 20);
    member(b, s, ds, ss, b + ds * 16, s + ss * 16, b + ds * 20, s + ss * 20);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
}

void blend_checker(krv_bg_blend_block_i420_fn plain, krv_bg_blend_block_i420_fn member, std::mt19937& rng) {
    // Alpha 1..254, or all 0, or all 255: in between all forms agree; at the ends each form
    // gives its own exact values.
    const int kind = uniform(rng, 0, 3);
    // Even strides only, 16 to 48, because the chroma stride is taken as stride / 2.
    const int stride = 16 + 2 * uniform(rng, 0, 16);
    const auto picture = [&] {
        std::vector<uint8_t> p(size_t(stride) * 24);
        for (auto& v : p)
            v = uint8_t(rng());
        return p;
    };
    const std::vector<uint8_t> fg = picture(), bg = picture();
    plane<> alpha(16, 16, 0, uniform(rng, 0, 16));
    // Kinds 2 and 3 both give mixed alphas, so half of the rounds take the exact comparison and a
    // quarter goes to each end.
    alpha.fill([&] { return kind == 0 ? 0 : kind == 1 ? 255 : uniform(rng, 1, 254); });
    // Offsets of the chroma planes in one buffer of stride × 24 bytes: at stride 20, U starts at
    // 320, V at 320 + 10 × 8 = 400, and the end is 480.
    const size_t u = size_t(stride) * 16, v = u + size_t(stride / 2) * 8;
    const bool in_place = rng() & 1;  // the extraction blends its de-spilled output in place
    // In place the output must begin as the foreground, as it is also the input. Otherwise it
    // begins as random bytes, and out_m is copied from out_p before either form runs, so untouched
    // bytes agree.
    std::vector<uint8_t> out_p = in_place ? fg : picture(), out_m = out_p;
    // In place, the foreground pointers are taken from the output passed in, so each form reads
    // its own copy and never what the other form has already blended.
    const auto run = [&](krv_bg_blend_block_i420_fn k, std::vector<uint8_t>& out) {
        const uint8_t* f = in_place ? out.data() : fg.data();
        k(out.data(), out.data() + u, out.data() + v, stride, f, f + u, f + v, stride, bg.data(),
          bg.data() + u, bg.data() + v, stride, alpha.origin(), alpha.stride);
    };
    run(plain, out_p);
    run(member, out_m);
    // With alphas strictly between the ends the whole buffers must match, including the bytes
    // between the block's width and the stride.
    if (kind >= 2) {
        EXPECT_EQ(out_p, out_m);
        return;
    }
    // The ends: the portable form passes its source through, the SIMD forms weigh it by
    // 255 / 256 with rounding.
    const std::vector<uint8_t>& source = kind == 0 ? bg : fg;
    // The assertions return from this lambda only, so one wrong byte does not stop the walk over
    // the rest of the block.
    const auto check = [&](size_t at) {
        ASSERT_EQ(out_p[at], source[at]) << at;
        // The weighting loses one step for larger samples: 200 gives (51000 + 128) >> 8 = 199,
        // while 100 gives (25500 + 128) >> 8 = 100. Sources up to 128 come through unchanged, and
        // those from 129 up come out one lower.
        ASSERT_EQ(out_m[at], (255 * source[at] + 128) >> 8) << at;
    };
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            check(size_t(y) * stride + x);
    for (const size_t base : {u, v})
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                check(base + size_t(y) * (stride / 2) + x);
}

void mean16_checker(krv_bg_block_fn plain, krv_bg_block_fn member, std::mt19937& rng) {
    // One sample of margin on each side, so that the samples at the block's edge have neighbours
    // to read.
    const plane<> src = Random(16, 16, 1, rng, DrawMode(rng));
    // The copy is taken before either kernel runs, so comparing the whole data vectors covers the
    // bytes around the block as well as the results.
    plane<> a(16, 16, 0, uniform(rng, 0, 16)), b = a;
    plain(a.origin(), a.stride, src.origin(), src.stride);
    member(b.origin(), b.stride, src.origin(), src.stride);
    EXPECT_EQ(a.data, b.data);
}

// The 4 × 4 smoothers, apart and in place.
template <int Margin>
void quarter_checker(krv_bg_block_fn plain, krv_bg_block_fn member, std::mt19937& rng) {
    // Margin is the smoother's reach: 1 for the neighbour mean and 2 for the 5 × 5 mean.
    const plane<> src = Random(4, 4, Margin, rng, DrawMode(rng));
    plane<> a(4, 4, 0, uniform(rng, 0, 8)), b = a;
    plain(a.origin(), a.stride, src.origin(), src.stride);
    member(b.origin(), b.stride, src.origin(), src.stride);
    EXPECT_EQ(a.data, b.data);
    // Source and destination are now the same plane. A form that stores a row before it has read
    // that row for its neighbours would average already smoothed samples and differ. Both copies
    // carry the source's margin with them.
    plane<> c = src, d = src;
    plain(c.origin(), c.stride, c.origin(), c.stride);
    member(d.origin(), d.stride, d.origin(), d.stride);
    EXPECT_EQ(c.data, d.data) << "in place";
}

void upsample4_checker(krv_bg_block_fn plain, krv_bg_block_fn member, std::mt19937& rng) {
    // Sixteen source samples become a 16 × 16 block. The margin gives the samples at the edge a
    // neighbour on each side to interpolate from.
    const plane<> src = Random(4, 4, 1, rng, DrawMode(rng));
    plane<> a(16, 16, 0, uniform(rng, 0, 16)), b = a;
    plain(a.origin(), a.stride, src.origin(), src.stride);
    member(b.origin(), b.stride, src.origin(), src.stride);
    EXPECT_EQ(a.data, b.data);
}

void down4_checker(krv_bilinear_fixed_fn plain, krv_bilinear_fixed_fn member, std::mt19937& rng) {
    // Sizes are counted in output samples: bx 12 and by 6 mean a source of 48 × 24 and a result of
    // 12 × 6. Small and odd values of bx exercise the ends of rows that do not fill a vector.
    const int bx = uniform(rng, 1, 12), by = uniform(rng, 1, 6);
    const plane<> src = Random(4 * bx, 4 * by, 0, rng, DrawMode(rng));
    plane<> a(bx, by, 0, uniform(rng, 0, 8)), b = a;
    // This slot takes the source first and the destination second, the other way round from the
    // block smoothers above.
    plain(src.origin(), src.stride, a.origin(), a.stride, bx, by);
    member(src.origin(), src.stride, b.origin(), b.stride, bx, by);
    EXPECT_EQ(a.data, b.data);
}

void up2_checker(krv_upsample_2x_fn plain, krv_upsample_2x_fn member, std::mt19937& rng) {
    const bool owner = rng() & 1;  // the extraction's 4 × 4 spill samples, or any plane
    // Free sizes go down to 1 × 1, where a sample has no neighbour inside the plane, and up to 40
    // wide, so both whole vectors and leftover columns are met.
    const int w = owner ? 4 : uniform(rng, 1, 40), h = owner ? 4 : uniform(rng, 1, 9);
    const plane<> src = Random(w, h, 0, rng, DrawMode(rng));
    plane<> a(2 * w, 2 * h, 0, uniform(rng, 0, 8)), b = a;
    plain(a.origin(), a.stride, src.origin(), src.stride, w, h);
    member(b.origin(), b.stride, src.origin(), src.stride, w, h);
    EXPECT_EQ(a.data, b.data) << w << "x" << h;
}

void copy_planes_checker(krv_bg_copy_block_planes_fn plain, krv_bg_copy_block_planes_fn member,
                         std::mt19937& rng) {
    // Rows and both strides are even, so halving them for the chroma planes loses nothing.
    const int rows = 2 * uniform(rng, 1, 16), ds = 2 * uniform(rng, 8, 30), ss = 2 * uniform(rng, 8, 30);
    const plane<> src = Random(ss, rows * 2, 0, rng, DrawMode(rng), 0);
    // An I420 picture needs one and a half times the luma size, and the buffer has twice that
    // size. With ds 16 and two rows, U starts at 32, V at 40, and the picture ends at 48 of 64
    // bytes; the last 16 must keep the filler 9 in both copies.
    std::vector<uint8_t> a(size_t(ds) * rows * 2, 9), b = a;
    const uint8_t* s = src.origin();
    const size_t du = size_t(ds) * rows, dv = du + size_t(ds / 2) * (rows / 2);
    const size_t su = size_t(ss) * rows, sv = su + size_t(ss / 2) * (rows / 2);
    plain(a.data(), s, ds, ss, a.data() + du, s + su, a.data() + dv, s + sv, rows);
    member(b.data(), s, ds, ss, b.data() + du, s + su, b.data() + dv, s + sv, rows);
    EXPECT_EQ(a, b);
}

void despill_checker(krv_bg_despill_i420_fn plain, krv_bg_despill_i420_fn member, std::mt19937& rng) {
    const draw mode = DrawMode(rng);
    const int stride = 16 + 2 * uniform(rng, 0, 16);
    std::vector<uint8_t> src(size_t(stride) * 24);
    for (auto& v : src)
        v = uint8_t(Sample(mode, rng));
    // The extraction's strengths are the key's transform (within ±128); any 16-bit value
    // must agree all the same.
    int32_t k[3];
    // Three draws in four stay within ±128. Of the rest, half range over ±32767 and the other half
    // are the two ends of int16_t. The value -32768 matters most, because its negation does not
    // fit 16 bits.
    for (auto& s : k)
        s = rng() % 4   ? uniform(rng, -128, 128)
            : rng() & 1 ? uniform(rng, -32767, 32767)
            : rng() & 1 ? 32767
                        : -32768;
    // The extra is even because the saturation plane is laid out with half the alpha stride and
    // eight rows. The kernel gets no stride of its own for sat, so this relation has to hold.
    plane<> alpha(16, 16, 0, 2 * uniform(rng, 0, 8));
    Fill(alpha, DrawMode(rng), rng);
    std::vector<uint8_t> sat(size_t(alpha.stride / 2) * 8);
    // The mode is drawn again for each sample, so a single block mixes zeros, full values and
    // random ones.
    for (auto& v : sat)
        v = uint8_t(Sample(DrawMode(rng), rng));
    const size_t u = size_t(stride) * 16, v = u + size_t(stride / 2) * 8;
    const bool in_place = rng() & 1;
    // Out of place the output is prefilled with one constant in both copies; in place it starts as
    // the source, which the kernel then reads and overwrites.
    std::vector<uint8_t> a = in_place ? src : std::vector<uint8_t>(src.size(), 3), b = a;
    // The source pointers follow the output when in place, so the second run does not start from
    // pixels the first has de-spilled.
    const auto run = [&](krv_bg_despill_i420_fn f, std::vector<uint8_t>& out) {
        const uint8_t* s = in_place ? out.data() : src.data();
        f(out.data(), out.data() + u, out.data() + v, stride, s, s + u, s + v, stride, alpha.origin(),
          alpha.stride, k, sat.data());
    };
    run(plain, a);
    run(member, b);
    EXPECT_EQ(a, b) << "strengths " << k[0] << " " << k[1] << " " << k[2];
}

void rgb_checker(krv_planar_to_yuv_fn plain, krv_planar_to_yuv_fn member, std::mt19937& rng) {
    const draw mode = DrawMode(rng);
    const int extra = uniform(rng, 0, 20);
    plane<> r = Random(16, 16, 0, rng, mode, extra), g = Random(16, 16, 0, rng, mode, extra),
            b = Random(16, 16, 0, rng, mode, extra);
    // Even luma strides of 16 to 32, as ys / 2 is passed on as the chroma stride.
    const int ys = 16 + 2 * uniform(rng, 0, 8);
    // The second copy is called c because b is the blue plane. Both are compared whole, so the
    // gaps between the rows count too.
    std::vector<uint8_t> a(size_t(ys) * 24, 1), c = a;
    const size_t u = size_t(ys) * 16, v = u + size_t(ys / 2) * 8;
    plain(r.origin(), g.origin(), b.origin(), r.stride, a.data(), a.data() + u, a.data() + v, 16, 16, ys,
          ys / 2);
    member(r.origin(), g.origin(), b.origin(), r.stride, c.data(), c.data() + u, c.data() + v, 16, 16, ys,
           ys / 2);
    EXPECT_EQ(a, c);
}

// ---- keyers

// A model table of random radii: mostly lo < hi, some equal, some crossed.
std::vector<uint32_t> RandomModel(std::mt19937& rng) {
    // Stored by rows of azimuth, with one entry per elevation: the entry for a pair is at azimuth
    // × kKrvBgModelElevations + elevation, as the range checker reads it.
    std::vector<uint32_t> m(size_t(kKrvBgModelRows) * kKrvBgModelElevations);
    for (auto& e : m) {
        // Of ten kinds, one makes the radii equal and one swaps them. Equal radii leave a ramp of
        // no width and crossed ones a negative width, so the forms must agree on those cases too.
        const int kind = uniform(rng, 0, 9);
        int lo = uniform(rng, 0, 300), hi = lo + uniform(rng, 1, 200);
        if (kind == 0) hi = lo;
        if (kind == 1) std::swap(lo, hi);
        // The larger radius usually sits in the upper 16 bits: lo 40 and hi 100 pack to 100 ×
        // 65536 + 40 = 6553640. The largest value drawn is 500, so neither half spills into the
        // other.
        e = uint32_t(hi) << 16 | uint32_t(lo);
    }
    return m;
}

// Colour planes of a 4 × 4 block: random, all 0 or 255, or near the key (small differences,
// where the elevation's rounding matters most).
void KeyerPlanes(plane<>& r, plane<>& g, plane<>& b, const uint8_t* key, std::mt19937& rng) {
    const draw mode = DrawMode(rng);
    // One block in three is drawn within 12 of the key in each channel. The clamp keeps samples in
    // byte range: key 250 plus 12 gives 255, not a wrapped 6.
    const bool near = rng() % 3 == 0;
    plane<>* const p[3] = {&r, &g, &b};
    for (int c = 0; c < 3; ++c)
        p[c]->fill(
            [&] { return near ? std::clamp(key[c] + uniform(rng, -12, 12), 0, 255) : Sample(mode, rng); });
}

void range_checker(krv_bg_key_range_fn plain, krv_bg_key_range_fn member, std::mt19937& rng) {
    // Built once, from a generator of its own with a fixed seed. The table is therefore the same
    // for each call, and building it takes no draws from the caller's generator.
    static const std::vector<uint32_t> model = [] {
        std::mt19937 table_rng(77);
        return RandomModel(table_rng);
    }();
    const uint8_t key[3] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    const int extra = uniform(rng, 0, 12);
    plane<> r(4, 4, 0, extra), g(4, 4, 0, extra), b(4, 4, 0, extra), pa(4, 4, 0, extra), ma(4, 4, 0, extra);
    KeyerPlanes(r, g, b, key, rng);
    const uint32_t pc =
        plain(r.origin(), g.origin(), b.origin(), r.stride, key, model.data(), pa.origin(), pa.stride);
    const uint32_t mc =
        member(r.origin(), g.origin(), b.origin(), r.stride, key, model.data(), ma.origin(), ma.stride);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // Signed differences from the key, each within ±255. They are the common input of the
            // distance, the azimuth and both elevations computed below.
            const int32_t d[3] = {r.at(x, y) - key[0], g.at(x, y) - key[1], b.at(x, y) - key[2]};
            // Adding a half before the cast rounds to the nearest integer: d 1,1,1 has length
            // 1.73, which becomes 2. The longest possible difference, 255 in all channels, gives
            // 442.
            const int32_t dist = int32_t(std::sqrt(double(d[0] * d[0] + d[1] * d[1] + d[2] * d[2])) + 0.5);
            // The portable form: the table's elevation.
            const int32_t az = ModelAzimuth(d);
            // The portable form has no tolerance, so its alpha must be exactly the ramp for this
            // one table entry.
            ASSERT_EQ(pa.at(x, y),
                      RampAlpha(dist, model[size_t(az) * kKrvBgModelElevations + TableElevation(d)]))
                << "portable at d " << d[0] << "," << d[1] << "," << d[2];
            // The SIMD forms: the approximated elevation; azimuth and elevation one degree,
            // the ramp one step apart.
            const int32_t el = ApproximateElevation(d);
            // Accepts the SIMD alpha if any of the nine entries around the expected azimuth and
            // elevation explains it to within one step. Neighbouring entries of the random model
            // are unrelated, so comparing with the portable alpha directly would fail as soon as
            // an angle is one degree off.
            bool fits = false;
            for (int da = -1; da <= 1 && !fits; ++da)
                for (int de = -1; de <= 1 && !fits; ++de) {
                    // Keeps the neighbouring rows inside the table; at the first or last row a
                    // step outward reads the edge row again.
                    const int a = std::clamp(az + da, 0, kKrvBgModelRows - 1);
                    const int e = std::clamp(el + de, 0, kKrvBgModelElevations - 1);
                    fits = std::abs(ma.at(x, y) -
                                    RampAlpha(dist, model[size_t(a) * kKrvBgModelElevations + e])) <= 1;
                }
            ASSERT_TRUE(fits) << "member alpha " << int(ma.at(x, y)) << " at d " << d[0] << "," << d[1] << ","
                              << d[2] << " azimuth " << az << " elevation ~" << el;
        }
    // Each code is checked against the alpha of the same form. The two codes are not compared with
    // each other, because alphas that differ within the tolerance may lead to different codes.
    EXPECT_EQ(pc, krv_bgx_coverage_code(pa.origin(), pa.stride));
    EXPECT_EQ(mc, krv_bgx_coverage_code(ma.origin(), ma.stride));
    // The alpha blocks may legitimately differ, so only the bytes around them are required to
    // match.
    EXPECT_TRUE(SameOutside(pa, ma));
}

void distance_checker(krv_bg_key_distance_fn plain, krv_bg_key_distance_fn member, std::mt19937& rng) {
    // Built on the first call and reused, as it does not depend on the random inputs.
    static const std::vector<uint8_t> root = RootTable();
    const uint8_t key[3] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    // The extraction's limits: outer bands 24 beyond the inner ones, a chroma band of 8..12
    // (here 1..60).
    const int16_t il = int16_t(uniform(rng, -60, 0)), ih = int16_t(uniform(rng, 0, 60));
    // ch is at least one above cl, so the chroma band always has a width.
    const int16_t cl = int16_t(uniform(rng, 0, 40)), ch = int16_t(cl + uniform(rng, 1, 60));
    const int extra = uniform(rng, 0, 12);
    plane<> r(4, 4, 0, extra), g(4, 4, 0, extra), b(4, 4, 0, extra), pa(4, 4, 0, extra), ma(4, 4, 0, extra);
    KeyerPlanes(r, g, b, key, rng);
    // Both forms get identical limits, with the outer ones derived from the inner: il -60 gives
    // -84 and ih 60 gives 84, well inside int16_t.
    const auto run = [&](krv_bg_key_distance_fn f, plane<>& out) {
        return f(r.origin(), g.origin(), b.origin(), r.stride, out.origin(), out.stride, key[0], key[1],
                 key[2], root.data(), il, ih, cl, ch, int16_t(il - 24), int16_t(ih + 24));
    };
    const uint32_t pc = run(plain, pa), mc = run(member, ma);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            ASSERT_LE(std::abs(pa.at(x, y) - ma.at(x, y)), 1) << x << "," << y;
    // As in the range checker, each code has to describe the alphas its own form wrote, which may
    // differ by a step between the forms.
    EXPECT_EQ(pc, krv_bgx_coverage_code(pa.origin(), pa.stride));
    EXPECT_EQ(mc, krv_bgx_coverage_code(ma.origin(), ma.stride));
}

void spill_checker(krv_bg_spill_alpha_fn plain, krv_bg_spill_alpha_fn member, std::mt19937& rng) {
    int32_t key[4];
    const draw key_mode = DrawMode(rng);
    // Fills the four integers of the key record. The last one, key[3], is the divisor of the
    // projection, which the check below relies on.
    KeyRecord(Sample(key_mode, rng), Sample(key_mode, rng), Sample(key_mode, rng), key);
    const draw mode = DrawMode(rng);
    const int extra = uniform(rng, 0, 12);
    plane<> r(4, 4, 0, extra), g(4, 4, 0, extra), b(4, 4, 0, extra), prior(4, 4, 0, uniform(rng, 0, 12));
    for (plane<>* p : {&r, &g, &b})
        Fill(*p, mode, rng);
    Fill(prior, DrawMode(rng), rng);
    // ma is copied from pa before the kernels run, so both start from the same contents.
    plane<> pa(4, 4, 0, extra), ma = pa;
    plain(pa.origin(), pa.stride, r.origin(), g.origin(), b.origin(), r.stride, prior.origin(), prior.stride,
          key);
    member(ma.origin(), ma.stride, r.origin(), g.origin(), b.origin(), r.stride, prior.origin(), prior.stride,
           key);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // Redoes the projection in single precision and keeps its numerator as dot. If key[3]
            // were 100, a dot of 300 would divide to exactly 3 either way, so both forms must
            // agree; a dot of 250 leaves a remainder, where integer and float rounding can part,
            // and the SIMD form is held to f.alpha instead.
            const spill_pixel f = FloatSpill(r.at(x, y), g.at(x, y), b.at(x, y), prior.at(x, y), key);
            // Where the integer and the single-precision projection are one value, the forms
            // agree; elsewhere the SIMD forms follow the single-precision one.
            if (f.dot <= 0 || f.dot % key[3] == 0)
                ASSERT_EQ(ma.at(x, y), pa.at(x, y)) << x << "," << y;
            else
                ASSERT_EQ(ma.at(x, y), f.alpha) << x << "," << y;
        }
}

// ---- the guided filter

void products_checker(krv_bg_products_fn plain, krv_bg_products_fn member, std::mt19937& rng) {
    // Half of the widths are multiples of 16, the other half anything from 1 to 70, so rows with a
    // leftover after the last full vector are tested as well.
    const int width = rng() & 1 ? 16 * uniform(rng, 1, 4) : uniform(rng, 1, 70), rows = uniform(rng, 1, 4);
    const int stride = width + uniform(rng, 0, 20);
    const draw mode = DrawMode(rng);
    std::vector<uint8_t> a(size_t(stride) * rows), b(a.size());
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = uint8_t(Sample(mode, rng)), b[i] = uint8_t(Sample(mode, rng));
    // The gap between width and stride holds the filler in both vectors, so a form that writes
    // past a row's end differs there. A product of two bytes is at most 65025 and fits the 16-bit
    // result.
    std::vector<uint16_t> p(a.size(), 0x5a5a), m = p;
    plain(p.data(), a.data(), b.data(), stride, rows, width);
    member(m.data(), a.data(), b.data(), stride, rows, width);
    EXPECT_EQ(p, m) << width << "x" << rows;
}

void block_products_checker(krv_bg_block_products_fn plain, krv_bg_block_products_fn member,
                            std::mt19937& rng) {
    const draw mode = DrawMode(rng);
    const int extra = uniform(rng, 0, 20);
    plane<> r = Random(8, 8, 0, rng, mode, extra), g = Random(8, 8, 0, rng, mode, extra),
            b = Random(8, 8, 0, rng, mode, extra), a = Random(8, 8, 0, rng, mode, extra);
    // Nine 8 × 8 product planes one after another, then eight spare values that expose a store
    // running past the last plane.
    std::vector<uint16_t> p(9 * 64 + 8, 1), m = p;
    plain(p.data(), r.origin(), g.origin(), b.origin(), a.origin(), r.stride);
    member(m.data(), r.origin(), g.origin(), b.origin(), a.origin(), r.stride);
    EXPECT_EQ(p, m);
}

// The 5 × 5 sums of a 4 × 4 block: In samples with two of margin, Out results.
template <class In, class Out, int Max, class Fn>
void box5_checker(Fn plain, Fn member, std::mt19937& rng) {
    // Two samples of margin, since a 5 × 5 window centred on an edge sample reaches two beyond the
    // block.
    plane<In> src(4, 4, 2, uniform(rng, 0, 12));
    // The bound Max sets how large a sum can get: 25 × 65535 = 1638375 needs the 32-bit results,
    // while 25 × 255 = 6375 also fits the int16_t results of the spread slot.
    Fill(src, DrawMode(rng), rng, Max);
    const int os = uniform(rng, 4, 20);
    // Rows may be up to 20 apart but only four results belong to each; the filler -1 in between
    // has to match in both copies.
    std::vector<Out> p(size_t(os) * 4, Out(-1)), m = p;
    plain(p.data(), os, src.origin(), src.stride);
    member(m.data(), os, src.origin(), src.stride);
    EXPECT_EQ(p, m);
}

// Window sums of a 4 × 4 block from random colours and mask, as the extraction forms them.
std::vector<int32_t> WindowSums(std::mt19937& rng) {
    const draw mode = DrawMode(rng);
    // The inputs are built with the table for word 0 whatever form is being checked, so both
    // solvers see the same sums and a fault in another slot's SIMD form cannot disturb them.
    const krvBgxKernelTable t = krv_bgx_kernels_for(0);
    plane<> r = Random(4, 4, 2, rng, mode), g = Random(4, 4, 2, rng, mode), b = Random(4, 4, 2, rng, mode);
    plane<> a = Random(4, 4, 2, rng, DrawMode(rng));
    // Thirteen groups of sixteen values: groups 0 to 3 are the sums of r, g, b and the mask,
    // groups 4 to 12 those of the nine products.
    std::vector<int32_t> sums(13 * 16);
    plane<>* const planes[4] = {&r, &g, &b, &a};
    for (int k = 0; k < 4; ++k)
        t.box5_sums_u8(sums.data() + 16 * k, 4, planes[k]->origin(), planes[k]->stride);
    std::vector<uint16_t> products(9 * 64);
    // One stride for all four planes: the 8 × 8 windows one after another.
    std::vector<uint8_t> window(4 * 64);
    // Copies each plane's block together with its margin of two, so the sample at (-2, -2) lands
    // at the start of the 8 × 8 window. The separate planes may have different strides, whereas
    // the products kernel accepts a single one.
    for (int k = 0; k < 4; ++k)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                window[size_t(k) * 64 + y * 8 + x] = planes[k]->at(x - 2, y - 2);
    t.block_products(products.data(), window.data(), window.data() + 64, window.data() + 128,
                     window.data() + 192, 8);
    // The offset 18 is 2 rows × 8 + 2 columns, the place of the block's first sample within the
    // window. From there the 5 × 5 windows reach back to index 0 and, for the block's last sample
    // at (5, 5), forward to 7, so they stay inside the 8 × 8 products.
    for (int k = 0; k < 9; ++k)
        t.box5_sums_u16(sums.data() + 16 * (4 + k), 4, products.data() + 64 * k + 18, 8);
    return sums;
}

void solve_local_checker(krv_bg_solve_local_fn plain, krv_bg_solve_local_fn member, std::mt19937& rng) {
    const std::vector<int32_t> sums = WindowSums(rng);
    float scale[4];
    // Mostly 0.04 = 1 / 25, the reciprocal of the samples in a full 5 × 5 window; otherwise the
    // reciprocal of a count from 1 to 30.
    for (auto& s : scale)
        s = rng() % 3 ? 0.04f : 1.0f / float(uniform(rng, 1, 30));
    // Four coefficients for each of the sixteen pixels. Apply_checker below uses the same layout:
    // three groups of slopes, then the offsets from index 48.
    float p[64], m[64];
    plain(p, sums.data(), scale);
    member(m, sums.data(), scale);
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(NearFloat(p[i], m[i])) << i << ": " << p[i] << " vs " << m[i];
}

void solve_frame_checker(krv_bg_solve_frame_fn plain, krv_bg_solve_frame_fn member, std::mt19937& rng) {
    const int width = uniform(rng, 1, 40), height = uniform(rng, 1, 4), stride = width + uniform(rng, 0, 9);
    // The step from one sum plane to the next is at least stride × height, plus up to nine values,
    // so a form that derives it from the size instead of taking the argument reads the wrong sums.
    const int distance = stride * height + uniform(rng, 0, 9);
    // Sum planes from windows of random 4 × 4 blocks, position by position.
    std::vector<int32_t> sums(size_t(distance) * 13, 0);
    // The sixteen positions of each small block are laid side by side along a row. All thirteen
    // sums of a position come from one real window, so they belong together as independent random
    // numbers would not. With distance 100 and stride 20, sum 2 at row 1, x 16, i 3 goes to 200 +
    // 20 + 19 = 239.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; x += 16) {
            const std::vector<int32_t> w = WindowSums(rng);
            for (int i = 0; i < 16 && x + i < width; ++i)
                for (int k = 0; k < 13; ++k)
                    sums[size_t(k) * distance + size_t(y) * stride + x + i] = w[16 * k + i];
        }
    // 225 is 15 × 15, the samples in a window of radius 7; the other scales vary the window count
    // between 1 and 300.
    const float scale = rng() & 1 ? 1.0f / 225.0f : 1.0f / float(uniform(rng, 1, 300));
    // Four coefficient planes in one vector, prefilled with -7. The final loop also visits the
    // gaps between width and stride, where the filler must survive.
    std::vector<float> p(size_t(stride) * height * 4, -7.0f), m = p;
    const size_t plane_floats = size_t(stride) * height;
    const auto run = [&](krv_bg_solve_frame_fn f, std::vector<float>& out) {
        f(out.data(), out.data() + plane_floats, out.data() + 2 * plane_floats, out.data() + 3 * plane_floats,
          &scale, sums.data(), distance, width, height, stride);
    };
    run(plain, p);
    run(member, m);
    for (size_t i = 0; i < p.size(); ++i)
        ASSERT_TRUE(NearFloat(p[i], m[i])) << i << ": " << p[i] << " vs " << m[i];
}

// Coefficients of plausible fits: slopes within ±2, offsets within ±300.
float Slope(std::mt19937& rng) {
    // Slopes are drawn for the three colours. Together with the offsets they push many results
    // outside 0..255, so the clamping at both ends is exercised.
    return std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
}
float Offset(std::mt19937& rng) {
    return std::uniform_real_distribution<float>(-300.0f, 300.0f)(rng);
}

template <bool Uniform>
void apply_checker(krv_bg_apply_fn plain, krv_bg_apply_fn member, std::mt19937& rng) {
    const draw mode = DrawMode(rng);
    const int extra = uniform(rng, 0, 12);
    plane<> r = Random(4, 4, 0, rng, mode, extra), g = Random(4, 4, 0, rng, mode, extra),
            b = Random(4, 4, 0, rng, mode, extra);
    // A uniform fit has one set of four coefficients for the whole block; otherwise there are
    // sixteen sets, stored coefficient by coefficient.
    std::vector<float> c(Uniform ? 4 : 64);
    // Offsets sit at index 3 of the short form and at 48 to 63 of the long one; the rest are
    // slopes. One slope in four is multiplied by zero, which tests colours that do not contribute.
    for (size_t i = 0; i < c.size(); ++i)
        c[i] = (Uniform ? i == 3 : i >= 48) ? Offset(rng) : Slope(rng) * (rng() % 4 != 0);
    plane<> pa(4, 4, 0, extra), ma = pa;
    uint8_t pc[4], mc[4];
    const uint8_t pr = plain(pa.origin(), pc, c.data(), r.origin(), g.origin(), b.origin(), r.stride);
    const uint8_t mr = member(ma.origin(), mc, c.data(), r.origin(), g.origin(), b.origin(), r.stride);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            ASSERT_LE(std::abs(pa.at(x, y) - ma.at(x, y)), 1) << x << "," << y;
    uint8_t own[4];
    // The member's coverage is recomputed from the alphas it wrote itself, as those may be a step
    // away from the portable ones. Both its return value and its four bytes must follow from them.
    EXPECT_EQ(mr, krv_bgx_coverage_bytes(ma.origin(), ma.stride, own));
    EXPECT_EQ(std::memcmp(mc, own, 4), 0);
    // For the portable form, the return value and the last coverage byte are the same value.
    EXPECT_EQ(pr, pc[3]);
}

template <class Src, class Scratch, class Fn>
void box_sums_check(Fn plain, Fn member, std::mt19937& rng, int max) {
    // The extraction's call (radius 7, widths of 16s) mostly; other radii and widths too.
    const bool owner = rng() % 4 != 0;
    // Radius 0 is included, where each window is the sample itself, and radius 9, whose windows
    // hold 19 × 19 = 361 samples.
    const int radius = owner ? 7 : uniform(rng, 0, 9);
    const int width = owner ? 16 * uniform(rng, 1, 4) : uniform(rng, 1, 50), rows = uniform(rng, 1, 12);
    // The margin equals the radius, because the window of an edge sample reaches that far beyond
    // the plane in each direction.
    plane<Src> src(width, rows, radius, uniform(rng, 0, 8));
    Fill(src, DrawMode(rng), rng, max);
    const int os = width + uniform(rng, 0, 8);
    std::vector<int32_t> p(size_t(os) * rows, -3), m = p;
    // Width + 2 × radius is the number of columns the windows of a row touch; at least 16 spare
    // entries are given even for small radii. Radius 7 with width 16 touches 30 columns and gets
    // 32 entries, radius 9 gets width + 18.
    std::vector<Scratch> scratch(size_t(width) + std::max(2 * radius, 16));
    plain(p.data(), os, src.origin(), src.stride, rows, width, radius, scratch.data());
    member(m.data(), os, src.origin(), src.stride, rows, width, radius, scratch.data());
    EXPECT_EQ(p, m) << "radius " << radius << " width " << width << " rows " << rows;
}
// With byte samples, a line of 19, the longest here, sums to at most 4845, well within a 16-bit
// scratch entry.
void box_u8_checker(krv_bg_box_sums_u8_fn plain, krv_bg_box_sums_u8_fn member, std::mt19937& rng) {
    box_sums_check<uint8_t, uint16_t>(plain, member, rng, 255);
}
// Here a line of 19 samples can sum to 1245165, so the scratch entries are 32 bits wide. The
// largest full window, 361 × 65535 = 23658135, still fits the int32_t results.
void box_u16_checker(krv_bg_box_sums_u16_fn plain, krv_bg_box_sums_u16_fn member, std::mt19937& rng) {
    box_sums_check<uint16_t, int32_t>(plain, member, rng, 65535);
}

// ---- the temporal kernels

void sad_checker(krv_bg_block_sad3_fn plain, krv_bg_block_sad3_fn member, std::mt19937& rng) {
    // Six planes share one extra, as the kernel takes a single stride, but each draws its own
    // mode. All-0 planes against all-255 ones can thus meet, which gives the largest sum: 3 × 256
    // × 255 = 195840.
    const int extra = uniform(rng, 0, 20);
    plane<> p[6] = {
        Random(16, 16, 0, rng, DrawMode(rng), extra), Random(16, 16, 0, rng, DrawMode(rng), extra),
        Random(16, 16, 0, rng, DrawMode(rng), extra), Random(16, 16, 0, rng, DrawMode(rng), extra),
        Random(16, 16, 0, rng, DrawMode(rng), extra), Random(16, 16, 0, rng, DrawMode(rng), extra)};
    EXPECT_EQ(plain(p[0].origin(), p[1].origin(), p[2].origin(), p[3].origin(), p[4].origin(), p[5].origin(),
                    p[0].stride),
              member(p[0].origin(), p[1].origin(), p[2].origin(), p[3].origin(), p[4].origin(), p[5].origin(),
                     p[0].stride));
}

void temporal_blend_checker(krv_bg_temporal_blend_fn plain, krv_bg_temporal_blend_fn member,
                            std::mt19937& rng) {
    // Accumulators as the extraction builds them: each earlier frame 4, 3, 2 or 1 or absent.
    int16_t weights[16], values[16];
    // Each weight is the total of the frames present, and each value the alphas multiplied by
    // those weights. With frames k 0 and k 2 present at alphas 100 and 50, the weight is 4 + 2 = 6
    // and the value 400 + 100 = 500. The maxima are 10 and 2550, far below the int16_t limit.
    for (int i = 0; i < 16; ++i) {
        weights[i] = values[i] = 0;
        for (int k = 0; k < 4; ++k)
            if (rng() & 1) {
                const int a = Sample(DrawMode(rng), rng);
                weights[i] = int16_t(weights[i] + 4 - k);
                values[i] = int16_t(values[i] + (4 - k) * a);
            }
    }
    // Never 0, so this weight added to an accumulated one stays positive even where no earlier
    // frame is present.
    const int w = rng() % 4 ? 4 : uniform(rng, 1, 8);
    // The plane is both input and output of the kernel, hence a separate copy for each form.
    plane<> a = Random(4, 4, 0, rng, DrawMode(rng)), b = a;
    const uint32_t pc = plain(values, weights, a.origin(), a.stride, w);
    const uint32_t mc = member(values, weights, b.origin(), b.stride, w);
    EXPECT_EQ(a.data, b.data);
    // The alphas match exactly here, so the returned codes can be compared directly, unlike in the
    // keyers.
    EXPECT_EQ(pc, mc);
}

void gradients_checker(krv_bg_temporal_gradients_fn plain, krv_bg_temporal_gradients_fn member,
                       std::mt19937& rng) {
    const int extra = uniform(rng, 0, 16);
    const plane<> e = Random(8, 8, 0, rng, DrawMode(rng), extra),
                  c = Random(8, 8, 0, rng, DrawMode(rng), extra);
    const int kind = uniform(rng, 0, 5);
    // Most thresholds lie around the range of two byte differences, 0 to 510. The others do not
    // fit 16 bits: cut down to 16 bits, 70000 would become 4464 and 1 << 20 would become 0, so a
    // form working in narrow lanes has to limit the threshold first.
    const int t = kind == 0 ? uniform(rng, -70000, 70000) : kind == 1 ? 1 << 20 : uniform(rng, -2, 520);
    // One array for the four outputs: three of 64 bytes at 0, 64 and 128, then one of 16 at 192.
    // Comparing the whole array also catches a store that runs from one output into the next.
    uint8_t p[3 * 64 + 16], m[3 * 64 + 16];
    std::memset(p, 3, sizeof p), std::memset(m, 3, sizeof m);
    plain(p, p + 64, p + 128, p + 192, e.origin(), c.origin(), e.stride, t);
    member(m, m + 64, m + 128, m + 192, e.origin(), c.origin(), e.stride, t);
    EXPECT_EQ(std::memcmp(p, m, sizeof p), 0) << "threshold " << t;
}

void accumulate_checker(krv_bg_temporal_accumulate_fn plain, krv_bg_temporal_accumulate_fn member,
                        std::mt19937& rng) {
    int16_t wp[16], vp[16], flags[48];
    uint16_t costs[48];
    const draw mode = DrawMode(rng);
    // The accumulators start from arbitrary 16-bit values, so additions can pass the int16_t range
    // and the forms must agree on those results too.
    for (int i = 0; i < 16; ++i)
        wp[i] = int16_t(rng()), vp[i] = int16_t(rng());
    for (auto& f : flags)
        f = int16_t(rng() % 5 != 0);  // 0 or 1, as the agreement flags are
    // Random costs stay below 3000; the other modes give 0 or 255 × 257 = 65535, a value that
    // turns negative if taken as signed 16-bit.
    for (auto& c : costs)
        c = uint16_t(mode == draw::random ? rng() % 3000 : Sample(mode, rng) * 257);
    int16_t wm[16], vm[16];
    // Both forms add to what is already in the accumulators, so each needs its own copy of the
    // same starting values.
    std::memcpy(wm, wp, sizeof wp), std::memcpy(vm, vp, sizeof vp);
    // Two rounds in three use the weights 1 to 4; the others reach ±40000, beyond the int16_t
    // range of the accumulators.
    const int w = rng() % 3 ? uniform(rng, 1, 4) : uniform(rng, -40000, 40000);
    // The wide range covers negative thresholds and ones above 65535, which a 16-bit comparison
    // cannot hold as they are.
    const int t = rng() % 3 ? uniform(rng, 0, 9000) : uniform(rng, -70000, 270000);
    const plane<> e = Random(4, 4, 0, rng, DrawMode(rng));
    plain(wp, vp, e.origin(), e.stride, flags, costs, w, t);
    member(wm, vm, e.origin(), e.stride, flags, costs, w, t);
    EXPECT_EQ(std::memcmp(wp, wm, sizeof wp), 0);
    EXPECT_EQ(std::memcmp(vp, vm, sizeof vp), 0);
}

void agree_checker(krv_bg_temporal_agree_fn plain, krv_bg_temporal_agree_fn member, std::mt19937& rng) {
    int16_t a[16], b[16];
    uint8_t flat[16];
    const bool counts = rng() % 3 != 0;  // window counts 0..25, or any 16-bit value
    for (int i = 0; i < 16; ++i) {
        // The cast keeps the low 16 bits of the random word, which gives negative values as well.
        a[i] = int16_t(counts ? uniform(rng, 0, 25) : int16_t(rng()));
        b[i] = int16_t(counts ? uniform(rng, 0, 25) : int16_t(rng()));
        flat[i] = uint8_t(rng() & 1);  // the flatness flags are 0 or 1
    }
    const int kind = uniform(rng, 0, 4);
    // The common thresholds run to 27, so 26 and 27 lie above any window count. Kind 1 picks the
    // smallest int16_t or 32768, one past the largest, which would turn into -32768 if cut to 16
    // bits.
    const int t = kind == 0   ? uniform(rng, -70000, 70000)
                  : kind == 1 ? (rng() & 1 ? -32768 : 32768)
                              : uniform(rng, 0, 27);
    int16_t p[16], m[16];
    plain(p, a, b, flat, t);
    member(m, a, b, flat, t);
    EXPECT_EQ(std::memcmp(p, m, sizeof p), 0) << "threshold " << t;
}

// ---- the cases

std::vector<krv_parity::parity_case> BgxCases() {
    // Each entry pairs a slot, named by its member pointer, with the checker that knows its layout
    // and tolerance. A new slot needs an entry here to be tested, and its checker must take two
    // kernels of the slot's function type followed by the generator.
    std::vector<krv_parity::parity_case> cases;
    // Turns a word into the kernel table for it; the same function serves all the entries.
    const auto fill = [](uint32_t word) { return krv_bgx_kernels_for(word); };
    using krv_parity::add_entry;
    const char* t = "bgx";
    add_entry(cases, t, "s00_block_variation", &T::block_variation, fill, variation_checker);
    add_entry(cases, t, "s01_ellipse_radii", &T::ellipse_radii, fill, radii_checker);
    add_entry(cases, t, "s02_copy_block_i420", &T::copy_block_i420, fill, copy_checker);
    add_entry(cases, t, "s03_blend_block_i420", &T::blend_block_i420, fill, blend_checker);
    add_entry(cases, t, "s04_mask_neighbour_mean16", &T::mask_neighbour_mean16, fill, mean16_checker);
    // The template argument is the margin the smoother reads: one sample here, two for the 5 × 5
    // mean in the next entry.
    add_entry(cases, t, "s05_quarter_neighbour_mean", &T::quarter_neighbour_mean, fill, quarter_checker<1>);
    add_entry(cases, t, "s06_quarter_box5_mean", &T::quarter_box5_mean, fill, quarter_checker<2>);
    add_entry(cases, t, "s07_key_range", &T::key_range, fill, range_checker);
    add_entry(cases, t, "s08_key_distance", &T::key_distance, fill, distance_checker);
    add_entry(cases, t, "s09_upsample4", &T::upsample4, fill, upsample4_checker);
    add_entry(cases, t, "s10_downsample4", &T::downsample4, fill, down4_checker);
    add_entry(cases, t, "s11_products", &T::products, fill, products_checker);
    add_entry(cases, t, "s12_block_products", &T::block_products, fill, block_products_checker);
    add_entry(cases, t, "s13_solve_local", &T::solve_local, fill, solve_local_checker);
    // Per-pixel fits with 64 coefficients; slot 18 uses the same checker with true, for one set of
    // four shared by the block.
    add_entry(cases, t, "s14_apply_local", &T::apply_local, fill, apply_checker<false>);
    add_entry(cases, t, "s15_box5_sums_u8", &T::box5_sums_u8, fill,
              box5_checker<uint8_t, int32_t, 255, krv_bg_box5_sums_u8_fn>);
    add_entry(cases, t, "s16_box5_sums_u16", &T::box5_sums_u16, fill,
              box5_checker<uint16_t, int32_t, 65535, krv_bg_box5_sums_u16_fn>);
    add_entry(cases, t, "s17_solve_frame", &T::solve_frame, fill, solve_frame_checker);
    add_entry(cases, t, "s18_apply_block", &T::apply_block, fill, apply_checker<true>);
    add_entry(cases, t, "s19_box_sums_u8", &T::box_sums_u8, fill, box_u8_checker);
    add_entry(cases, t, "s20_box_sums_u16", &T::box_sums_u16, fill, box_u16_checker);
    add_entry(cases, t, "s21_copy_block_planes", &T::copy_block_planes, fill, copy_planes_checker);
    add_entry(cases, t, "s22_block_sad3", &T::block_sad3, fill, sad_checker);
    add_entry(cases, t, "s23_temporal_blend", &T::temporal_blend, fill, temporal_blend_checker);
    add_entry(cases, t, "s24_temporal_gradients", &T::temporal_gradients, fill, gradients_checker);
    add_entry(cases, t, "s25_temporal_accumulate", &T::temporal_accumulate, fill, accumulate_checker);
    add_entry(cases, t, "s26_temporal_agree", &T::temporal_agree, fill, agree_checker);
    // The spread slot has the same shape as the 5 × 5 sums of bytes, with int16_t results, so it
    // reuses their checker.
    add_entry(cases, t, "s27_temporal_spread", &T::temporal_spread, fill,
              box5_checker<uint8_t, int16_t, 255, krv_bg_temporal_spread_fn>);
    add_entry(cases, t, "s28_upsample2", &T::upsample2, fill, up2_checker);
    add_entry(cases, t, "s29_spill_alpha", &T::spill_alpha, fill, spill_checker);
    add_entry(cases, t, "s30_despill_i420", &T::despill_i420, fill, despill_checker);
    add_entry(cases, t, "s31_rgb_to_i420_block", &T::rgb_to_i420_block, fill, rgb_checker);
    return cases;
}

}  // namespace
}  // namespace ns_vpp

// Defined outside ns_vpp under its qualified name and only forwards, so the checkers and their
// helpers stay within the test's own namespace.
std::vector<krv_parity::parity_case> krv_kernel_tables::background_extraction() {
    return ns_vpp::krv_bgx_parity_test::BgxCases();
}
