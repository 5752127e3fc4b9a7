// Interpolation and weighted prediction against models of the standard's fractional
// sample and weighted sample clauses, written from the text with samples read by
// coordinates; edge emulation and whole-sample partition predictions against
// clamped-coordinate reads.
#include "codec/avc/krv_interpolate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/krv_mb_decoder.h"
#include "codec/avc/krv_weighted_predict.h"
#include "codec/util/krv_cpu.h"

namespace krv_interpolate_test {

using namespace ns_avc;

// The argument is 64 bits wide because the weighted prediction model passes its unclipped result
// straight in.
int clip1(int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, 0, 255));
}

// A reference picture with a 32-sample margin of random samples around a w × h area.
struct reference {
    // Margin samples are random too and not copies of the edge, so a block that starts outside the
    // area is still compared with distinct values.
    static constexpr int kMargin = 32;
    // The order of these members matters: bytes is sized from stride, so stride has to be
    // initialised first.
    int width, height, stride;
    std::vector<uint8_t> bytes;
    reference(int w, int h, int extra_stride, std::mt19937& rng)
        : width(w),
          height(h),
          stride(w + 2 * kMargin + extra_stride),
          bytes(size_t(stride) * (h + 2 * kMargin)) {
        for (auto& b : bytes)
            b = static_cast<uint8_t>(rng());
    }
    // Coordinates may be negative, down to −32, because the margin comes before the area. With
    // width 48 and no extra stride a row is 112 bytes, and (0, 0) lies at 32 × 112 + 32 = 3616.
    const uint8_t* at(int x, int y) const { return bytes.data() + (y + kMargin) * stride + x + kMargin; }
    int G(int x, int y) const { return *at(x, y); }

    // Luma at quarter position (4x + xf, 4y + yf), by the names of the standard's figure.
    int b1(int x, int y) const {
        // Unrounded and unclipped. The taps add up to 32, which is why b and h round with 16 and
        // shift by 5: a constant 77 gives 2464, then 2480 >> 5 = 77.
        return G(x - 2, y) - 5 * G(x - 1, y) + 20 * G(x, y) + 20 * G(x + 1, y) - 5 * G(x + 2, y) +
               G(x + 3, y);
    }
    int h1(int x, int y) const {
        return G(x, y - 2) - 5 * G(x, y - 1) + 20 * G(x, y) + 20 * G(x, y + 1) - 5 * G(x, y + 2) +
               G(x, y + 3);
    }
    int j1(int x, int y) const {
        // The vertical filter runs over the unrounded row sums, so nothing is lost before the end.
        // The combined gain is 32 × 32 = 1024, hence 512 and a shift by 10; clipping the rows
        // first would give other values.
        return b1(x, y - 2) - 5 * b1(x, y - 1) + 20 * b1(x, y) + 20 * b1(x, y + 1) - 5 * b1(x, y + 2) +
               b1(x, y + 3);
    }
    int b(int x, int y) const { return clip1((b1(x, y) + 16) >> 5); }
    int h(int x, int y) const { return clip1((h1(x, y) + 16) >> 5); }
    int j(int x, int y) const { return clip1((j1(x, y) + 512) >> 10); }
    int luma(int x, int y, int xf, int yf) const {
        const int G0 = G(x, y), H = G(x + 1, y), M = G(x, y + 1);
        // Each neighbour is computed whatever the fraction is. Together they read columns x − 2 to
        // x + 3 and rows y − 2 to y + 3, so a caller has to keep that window inside the margin.
        const int bb = b(x, y), hh = h(x, y), s = b(x, y + 1), m = h(x + 1, y), jj = j(x, y);
        const auto avg = [](int p, int q) { return (p + q + 1) >> 1; };
        // The fractions form one index with yf as the higher digit: xf 3 and yf 1 give 7, the mean
        // of b and of the vertical half sample one column to the right.
        switch (yf * 4 + xf) {
            case 0:
                return G0;
            case 1:
                return avg(G0, bb);  // a
            case 2:
                return bb;
            case 3:
                return avg(H, bb);  // c
            case 4:
                return avg(G0, hh);  // d
            case 5:
                return avg(bb, hh);  // e
            case 6:
                return avg(bb, jj);  // f
            case 7:
                return avg(bb, m);  // g
            case 8:
                return hh;
            case 9:
                return avg(hh, jj);  // i
            case 10:
                return jj;
            case 11:
                return avg(jj, m);  // k
            case 12:
                return avg(M, hh);  // n
            case 13:
                return avg(hh, s);  // p
            case 14:
                return avg(jj, s);  // q
            case 15:
                return avg(m, s);  // r
        }
        // Not reached for fractions 0 to 3. No 8-bit sample equals −1, so an index out of range
        // would show as a mismatch.
        return -1;
    }
    int chroma(int x, int y, int xf, int yf) const {
        // The four weights add up to 64. For xf 3 and yf 5 they are 15, 9, 25 and 15; for (0, 0)
        // the first is 64 and the sample comes back unchanged. The right and lower neighbours are
        // read even where their weight is 0.
        return ((8 - xf) * (8 - yf) * G(x, y) + xf * (8 - yf) * G(x + 1, y) + (8 - xf) * yf * G(x, y + 1) +
                xf * yf * G(x + 1, y + 1) + 32) >>
               6;
    }
};

// GoogleTest builds the fixture anew for each test, so the generator starts from the same seed
// every time and one test's draws do not shift another's.
struct interpolator : ::testing::Test {
    // Starts at 1 so that a later 0 shows that Create has written it, and stands before ip because
    // ip's initialiser takes its address.
    uint32_t rc = 1;
    std::unique_ptr<krvCInterPolate> ip{krvCInterPolate::Create(0, &rc, 16, 0)};
    std::mt19937 rng{99};
};

TEST_F(interpolator, luma_equals_the_fractional_sample_model_for_every_fraction_and_shape) {
    ASSERT_NE(ip, nullptr);
    ASSERT_EQ(rc, 0u);
    const int kShapes[][2] = {{4, 4}, {4, 8}, {8, 4}, {8, 8}, {8, 16}, {16, 8}, {16, 16}, {4, 16}, {16, 4}};
    uint8_t out[40 * 20];
    for (int round = 0; round < 6; ++round) {
        // A fresh stride and fresh samples each round, the stride 0 to 12 bytes beyond the
        // margins.
        reference ref(48, 48, static_cast<int>(rng() % 13), rng);
        for (const auto& shape : kShapes) {
            const int w = shape[0], hgt = shape[1];
            for (int f = 0; f < 16; ++f) {
                const int xf = f & 3, yf = f >> 2;
                // Positions run from −8 to 31. With 16 columns and the filter's reach the reads
                // span −10 to 49, well inside the −32 to 79 that the reference holds.
                const int x = static_cast<int>(rng() % 40) - 8, y = static_cast<int>(rng() % 40) - 8;
                const int ds = 40;
                ip->InterpolateLuma(ref.at(x, y), ref.stride, out, ds, xf, yf, w, hgt, nullptr);
                for (int r = 0; r < hgt; ++r)
                    for (int c = 0; c < w; ++c)
                        ASSERT_EQ(out[r * ds + c], ref.luma(x + c, y + r, xf, yf))
                            << w << "x" << hgt << " fraction (" << xf << "," << yf << ") at " << c << ","
                            << r;
            }
        }
    }
}

TEST_F(interpolator, constant_blocks_stay_constant_and_whole_positions_copy) {
    reference ref(32, 32, 0, rng);
    // The margin is filled as well, because the filter reads it or the area alike and one other
    // value would change the sums.
    std::fill(ref.bytes.begin(), ref.bytes.end(), 77);
    uint8_t out[16 * 16];
    for (int f = 0; f < 16; ++f) {
        ip->InterpolateLuma(ref.at(4, 4), ref.stride, out, 16, f & 3, f >> 2, 16, 16, nullptr);
        EXPECT_EQ(std::count(out, out + 256, 77), 256) << f;
    }
    // The six bits of f split into two eighth-sample fractions. The 8 × 8 result is packed at
    // stride 8, so it takes the first 64 bytes of out.
    for (int f = 0; f < 64; ++f) {
        ip->InterpolateChroma(ref.at(4, 4), ref.stride, out, 8, f & 7, f >> 3, 8, 8);
        EXPECT_EQ(std::count(out, out + 64, 77), 64) << f;
    }
    // Random samples show that position (0, 0) copies from the right place, which the constant
    // picture cannot tell; the 3 extra bytes make the source stride differ from the block's.
    reference rnd(32, 32, 3, rng);
    ip->InterpolateLuma(rnd.at(5, 6), rnd.stride, out, 16, 0, 0, 16, 16, nullptr);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            ASSERT_EQ(out[r * 16 + c], rnd.G(5 + c, 6 + r));
}

TEST_F(interpolator, chroma_equals_the_bilinear_model_for_all_64_fractions) {
    // Fraction (0, 0) puts the whole weight of 64 into the lowest byte and leaves the other three
    // at 0.
    EXPECT_EQ(ip->ChromaWeights[0], 64u);
    uint8_t out[8 * 8];
    for (int round = 0; round < 4; ++round) {
        reference ref(24, 24, static_cast<int>(rng() % 7), rng);
        for (int w : {2, 4, 8})
            for (int f = 0; f < 64; ++f) {
                const int xf = f & 7, yf = f >> 3;
                const uint32_t wt = ip->ChromaWeights[yf * 8 + xf];
                // Each word packs four weights, one to a byte. A sum of 64 is what lets a constant
                // block pass through the rounding shift by 6 unchanged.
                EXPECT_EQ((wt & 0xff) + ((wt >> 8) & 0xff) + ((wt >> 16) & 0xff) + (wt >> 24), 64u);
                const int x = static_cast<int>(rng() % 30) - 10, y = static_cast<int>(rng() % 30) - 10;
                // Width 2 is taken at height 4, the other widths as squares.
                const int hgt = w == 2 ? 4 : w;
                ip->InterpolateChroma(ref.at(x, y), ref.stride, out, 8, xf, yf, w, hgt);
                for (int r = 0; r < hgt; ++r)
                    for (int c = 0; c < w; ++c)
                        ASSERT_EQ(out[r * 8 + c], ref.chroma(x + c, y + r, xf, yf))
                            << w << " (" << xf << "," << yf << ")";
            }
        // (4, 4): the rounded mean of the four neighbours.
        ip->InterpolateChroma(ref.at(0, 0), ref.stride, out, 8, 4, 4, 2, 2);
        // All four weights are 16 here, so (16 × sum + 32) >> 6 reduces to (sum + 2) >> 2.
        EXPECT_EQ(out[0], (ref.G(0, 0) + ref.G(1, 0) + ref.G(0, 1) + ref.G(1, 1) + 2) >> 2);
    }
}

TEST(interpolator_search, kept_sums_and_the_wide_and_narrow_entries_equal_the_model) {
    std::mt19937 rng(5);
    uint32_t rc = 1;
    std::unique_ptr<krvCInterPolate> ip(krvCInterPolate::Create(0, &rc, 17, 0));
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip->ScratchWidth, 32);
    reference ref(48, 48, 5, rng);
    // Room for 17 + 6 rows; the tallest block below is 16 high and fills 22 of them.
    int16_t keep[(17 + 6) * kInterpKeepPitch];
    uint8_t out[32 * 20];
    for (int w : {9, 17}) {
        const int hgt = w - 1;
        // b for the block rows; height + 6 rows of unclipped sums from three rows above.
        ip->InterpolateLuma(ref.at(3, 4), ref.stride, out, 32, 2, 0, w, hgt, keep);
        for (int r = 0; r < hgt + 6; ++r)
            for (int c = 0; c < w; ++c)
                ASSERT_EQ(keep[r * kInterpKeepPitch + c], ref.b1(3 + c, 4 + r - 3)) << w;
        for (int r = 0; r < hgt; ++r)
            for (int c = 0; c < w; ++c)
                ASSERT_EQ(out[r * 32 + c], ref.b(3 + c, 4 + r));
        // Row r of the kept centre plane lies between source rows r − 1 and r.
        ip->InterpolateLuma(ref.at(3, 4), ref.stride, out, 32, 2, 2, w, hgt, keep);
        for (int r = 0; r < hgt; ++r)
            for (int c = 0; c < w; ++c)
                ASSERT_EQ(out[r * 32 + c], ref.j(3 + c, 4 + r - 1)) << w;
        // The plain wide entries.
        ip->LumaH[w](out, 32, ref.at(1, 2), ref.stride, w, hgt);
        for (int r = 0; r < hgt; ++r)
            for (int c = 0; c < w; ++c)
                ASSERT_EQ(out[r * 32 + c], ref.b(1 + c, 2 + r));
        // Called without the dispatcher, so the test itself hands over the object's scratch buffer
        // and a pitch derived from ScratchWidth.
        ip->LumaHV[w](out, 32, ref.at(1, 2), ref.stride, ip->Scratch, 2 * ip->ScratchWidth, w, hgt);
        for (int r = 0; r < hgt; ++r)
            for (int c = 0; c < w; ++c)
                ASSERT_EQ(out[r * 32 + c], ref.j(1 + c, 2 + r));
    }
    // One column at stride 1 packs its 17 results one after another, so out is indexed by row
    // alone.
    ip->LumaV[1](out, 1, ref.at(7, 1), ref.stride, 1, 17);
    for (int r = 0; r < 17; ++r)
        ASSERT_EQ(out[r], ref.h(7, 1 + r));
    // Entries that are not listed stay empty.
    EXPECT_EQ(ip->LumaH[5], nullptr);
    EXPECT_EQ(ip->LumaV[9], nullptr);
    EXPECT_EQ(ip->LumaHKeep[16], nullptr);
    EXPECT_EQ(ip->ChromaHV[3], nullptr);
    EXPECT_EQ(ip->Copy[1], nullptr);
}

// A picture of exactly w × h bytes: a read outside it is caught under the sanitizers.
TEST(edge_emulation, equals_clamped_reads_and_reads_only_the_picture) {
    std::mt19937 rng(17);
    const int pw = 37, ph = 29;
    std::vector<uint8_t> pic(pw * ph);
    for (auto& b : pic)
        b = static_cast<uint8_t>(rng());
    // The rule being tested: a coordinate outside the picture takes the nearest sample of the
    // border, column and row clamped separately.
    const auto clamped = [&](int x, int y) {
        return pic[std::clamp(y, 0, ph - 1) * pw + std::clamp(x, 0, pw - 1)];
    };
    uint8_t out[24 * 24];
    for (int round = 0; round < 2000; ++round) {
        // Sizes run from 1 to 21, and 21 is a 16-sample block with the five extra samples of the
        // 6-tap filter.
        const int bw = 1 + static_cast<int>(rng() % 21), bh = 1 + static_cast<int>(rng() % 21);
        // With a 37 × 29 picture x runs from −40 to 76 and y from −40 to 68, so blocks fall
        // inside, across each border and wholly outside.
        const int x = static_cast<int>(rng() % (pw + 80)) - 40, y = static_cast<int>(rng() % (ph + 80)) - 40;
        const uint8_t* src = pic.data() + (static_cast<ptrdiff_t>(y) * pw + x);
        // The function gets both the address of the block's first sample and its coordinates, and
        // the two have to describe the same place, since only the coordinates tell which part lies
        // inside.
        krv_interp_emulate_edge(out, 24, src, pw, bw, bh, x, y, pw, ph);
        for (int j = 0; j < bh; ++j)
            for (int i = 0; i < bw; ++i)
                ASSERT_EQ(out[j * 24 + i], clamped(x + i, y + j))
                    << bw << "x" << bh << " at " << x << "," << y;
    }
    // Wholly beyond a corner: copies of the corner sample.
    krv_interp_emulate_edge(out, 24, pic.data() + (static_cast<ptrdiff_t>(-30) * pw - 30), pw, 8, 8, -30, -30,
                            pw, ph);
    EXPECT_EQ(std::count(out, out + 8, pic[0]), 8);
}

TEST(edge_emulation, interpolating_from_the_edge_area_equals_the_clamped_picture) {
    std::mt19937 rng(23);
    uint32_t rc = 1;
    std::unique_ptr<krvCInterPolate> ip(krvCInterPolate::Create(0, &rc, 16, 0));
    ASSERT_NE(ip, nullptr);
    // The padding of 64 covers the farthest reads: X goes up to 87, and with 15 more columns and 3
    // filter taps that is 105, below 48 + 64 = 112.
    const int pw = 48, ph = 32, pad = 64;
    std::vector<uint8_t> pic(pw * ph);
    for (auto& b : pic)
        b = static_cast<uint8_t>(rng());
    // The clamped picture, padded far enough for every block below.
    const int cs = pw + 2 * pad;
    std::vector<uint8_t> padded(size_t(cs) * (ph + 2 * pad));
    for (int y = 0; y < ph + 2 * pad; ++y)
        for (int x = 0; x < cs; ++x)
            padded[y * cs + x] = pic[std::clamp(y - pad, 0, ph - 1) * pw + std::clamp(x - pad, 0, pw - 1)];
    uint8_t via_edge[16 * 16], direct[16 * 16];
    for (int round = 0; round < 300; ++round) {
        // Width and height are drawn separately, so shapes such as 4 × 16 and 16 × 4 come up too.
        const int w = 4 << (rng() % 3), h = 4 << (rng() % 3);
        const int xf = static_cast<int>(rng() % 4), yf = static_cast<int>(rng() % 4);
        const int X = static_cast<int>(rng() % (pw + 80)) - 40, Y = static_cast<int>(rng() % (ph + 80)) - 40;
        // The area starts two samples left of and above the block and is w + 5 by h + 5, enough
        // for any fraction. The pitch of 21 is the widest case, 16 + 5.
        krv_interp_emulate_edge(ip->EdgeLuma, 21, pic.data() + (static_cast<ptrdiff_t>(Y - 2) * pw + X - 2),
                                pw, w + 5, h + 5, X - 2, Y - 2, pw, ph);
        // 44 is 2 × 21 + 2: two rows down and two columns in, back to the block's own first
        // sample.
        ip->InterpolateLuma(ip->EdgeLuma + 44, 21, via_edge, 16, xf, yf, w, h, nullptr);
        ip->InterpolateLuma(padded.data() + (Y + pad) * cs + X + pad, cs, direct, 16, xf, yf, w, h, nullptr);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                ASSERT_EQ(via_edge[r * 16 + c], direct[r * 16 + c]) << X << "," << Y;
    }
}

// A partition predicted with a vector of whole chroma samples, as the decoder predicts it:
// every plane equals the reference read at clamped coordinates, whether the block lies
// inside the reference's margin (the margin holds the edges extended, as the decoder's
// pictures do) or reaches past it (where this reference holds other samples, which must
// never show), and nothing beside the block is written.
TEST(edge_emulation, whole_sample_partitions_equal_clamped_reads_inside_and_past_the_margin) {
    // For luma a row is 32 + 2 × 80 = 192 samples and the origin lies 80 in; the chroma planes
    // halve that to 96 and 40, and their margin to 16.
    constexpr int kW = 32, kH = 32, kMargin = 32, kBeyond = 48;  // luma; chroma has half of each
    constexpr int kStride = kW + 2 * (kMargin + kBeyond), kRows = kH + 2 * (kMargin + kBeyond);
    constexpr int kOrigin = kMargin + kBeyond;
    std::mt19937 rng(31);
    struct plane {
        int width, height, stride, origin, margin;
        std::vector<uint8_t> picture, ref, target;
        uint8_t* at(std::vector<uint8_t>& v, int x, int y) { return v.data() + (y + origin) * stride + x + origin; }
        int clamped(int x, int y) const {
            return picture[std::clamp(y, 0, height - 1) * width + std::clamp(x, 0, width - 1)];
        }
    };
    plane planes[3];
    for (int p = 0; p < 3; ++p) {
        const int s = p ? 2 : 1;
        plane& q = planes[p];
        // The braces at the end empty the three vectors; the sizes have to be set first, because
        // at and clamped calculate from them.
        q = {kW / s, kH / s, kStride / s, kOrigin / s, kMargin / s, {}, {}, {}};
        q.picture.resize(size_t(q.width) * q.height);
        for (auto& b : q.picture)
            b = static_cast<uint8_t>(rng());
        q.ref.resize(size_t(q.stride) * (kRows / s));
        for (int y = -q.origin; y < q.height + q.origin; ++y)
            for (int x = -q.origin; x < q.width + q.origin; ++x) {
                // For luma the clamped samples fill −32 to 63 and noise lies beyond, so a
                // prediction that reads past the margin without edge emulation meets wrong values.
                const bool in_margin = x >= -q.margin && x < q.width + q.margin && y >= -q.margin && y < q.height + q.margin;
                *q.at(q.ref, x, y) = in_margin ? static_cast<uint8_t>(q.clamped(x, y)) : static_cast<uint8_t>(rng());
            }
    }
    // The same cases run with the portable table and with the one for this processor's own flags.
    for (const uint32_t flags : {0u, ns_util::g_krvCpuFlags}) {
        std::unique_ptr<krvCInterPolate> ip(krvCInterPolate::Create(0, nullptr, 16, flags));
        ASSERT_NE(ip, nullptr);
        struct shape {
            int x, y, w, h;
        } const shapes[] = {{0, 0, 16, 16}, {0, 8, 16, 8}, {8, 0, 8, 16}, {8, 8, 8, 8}, {4, 8, 4, 8}, {8, 4, 8, 4}, {12, 12, 4, 4}};
        // Quarter samples, multiples of 8: around the margin's edges at -32 and +32 samples of
        // the picture for the macroblocks at (0, 0) and (1, 1), and far past them.
        const int vectors[] = {-400, -136, -128, -64, -8, 0, 8, 64, 128, 136, 192, 200, 400};
        // Steps from 0 to 3, which the remainder and quotient by 2 turn into macroblocks (0, 0)
        // and (1, 1).
        for (int mb = 0; mb < 4; mb += 3)
            for (const shape& s : shapes)
                for (const int vx : vectors)
                    for (const int vy : vectors) {
                        SCOPED_TRACE(testing::Message() << "flags " << flags << ", macroblock " << mb << ", " << s.w
                                                        << "x" << s.h << " at " << s.x << "," << s.y << ", vector "
                                                        << vx << "," << vy);
                        krvMbContext c{};
                        c.width = kW;
                        c.height = kH;
                        c.width_mbs = kW / 16;
                        c.mb_x = static_cast<uint16_t>(mb % 2);
                        c.mb_y = static_cast<uint16_t>(mb / 2);
                        c.stride = kStride;
                        for (int p = 0; p < 3; ++p) {
                            plane& q = planes[p];
                            const int size = p ? 8 : 16;
                            // The target is refilled for each vector so that no earlier prediction
                            // remains. Its address is taken afterwards, because the first assign
                            // allocates the storage.
                            q.target.assign(q.ref.size(), 0x5a);
                            c.plane[p] = q.at(q.target, size * c.mb_x, size * c.mb_y);
                            c.ref_plane[0][p] = q.at(q.ref, size * c.mb_x, size * c.mb_y);
                        }
                        krvPredictInterPartition(c, ip.get(), krvPackMv(vx, vy), s.x, s.y, s.w, s.h, 0);
                        for (int p = 0; p < 3; ++p) {
                            plane& q = planes[p];
                            // A vector unit is a quarter of a luma sample and an eighth of a
                            // chroma sample, so the divisor is 4 or 8. The vectors are multiples
                            // of 8, so negative ones divide without rounding.
                            const int d = p ? 2 : 1, size = 16 / d, vd = 4 * d;
                            const int bx = size * c.mb_x + s.x / d, by = size * c.mb_y + s.y / d;
                            int wrong = 0;
                            // The loops go one sample beyond the block on each side, and that
                            // frame must still hold the fill value 0x5a.
                            for (int y = -1; y <= s.h / d; ++y)
                                for (int x = -1; x <= s.w / d; ++x) {
                                    const bool inside = x >= 0 && y >= 0 && x < s.w / d && y < s.h / d;
                                    const int want = inside ? q.clamped(bx + x + vx / vd, by + y + vy / vd) : 0x5a;
                                    // Mismatches are counted rather than asserted one by one, so a
                                    // bad case gives one message for each plane.
                                    wrong += *q.at(q.target, bx + x, by + y) != want;
                                }
                            EXPECT_EQ(wrong, 0) << "plane " << p;
                        }
                    }
    }
}

TEST(interpolator_creation, reports_each_failed_allocation_and_leaks_nothing) {
    struct failure_case {
        int nth;
        uint32_t code;
    };
    // The first element names its type because the list's element type is deduced from it; the
    // bare braces after it could not supply one.
    for (const failure_case& c :
         {failure_case{1, kInterpNoObject}, {2, kInterpNoMemory}, {3, kInterpNoMemory}}) {
        SCOPED_TRACE(c.nth);
        // Create allocates the object first and then two buffers. The first failure has a code of
        // its own, the other two share one, and rc starts at 0 so that an unwritten code shows.
        ns_util::krv_aligned_malloc_fail_nth(c.nth);
        uint32_t rc = 0;
        EXPECT_EQ(krvCInterPolate::Create(0, &rc, 16, 0), nullptr);
        EXPECT_EQ(rc, c.code);
    }
    // Turns the forced failure off, which has to happen before the next Create and before other
    // tests allocate.
    ns_util::krv_aligned_malloc_fail_nth(0);
    uint32_t rc = 1;
    std::unique_ptr<krvCInterPolate> ip(krvCInterPolate::Create(0, &rc, 16, 0));
    ASSERT_NE(ip, nullptr);
    // 441 is 21 × 21, the luma edge area of a 16 × 16 block with its filter reach. Cb begins where
    // luma does, so emulating the edge for one overwrites the other, and luma has to be finished
    // with first.
    EXPECT_EQ(ip->EdgeCr - ip->EdgeLuma, 441);
    EXPECT_EQ(ip->EdgeCb, ip->EdgeLuma);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ip->Scratch) % 32, 0u);
}

// ---- Weighted prediction

TEST(weighted_predict, weight_entries_equal_a_64_bit_model) {
    uint32_t rc = 1;
    std::unique_ptr<krvCWeightedPredict> wp(krvCWeightedPredict::Create(0, &rc));
    ASSERT_NE(wp, nullptr);
    EXPECT_EQ(rc, 0u);
    const uint8_t kSamples[6] = {0, 1, 127, 128, 254, 255};
    uint8_t src[16 * 6], dst[16 * 6];
    for (int r = 0; r < 6; ++r)
        for (int x = 0; x < 16; ++x)
            src[r * 16 + x] = kSamples[(r + x) % 6];
    for (int log_wd = 0; log_wd <= 7; ++log_wd)
        for (int weight = -128; weight <= 127; weight += 5)
            for (int offset = -128; offset <= 127; offset += 17)
                for (int e = 0; e < 3; ++e) {
                    // Index e selects the width: 0, 1 and 2 stand for 4, 8 and 16.
                    const int width = 4 << e;
                    wp->Weight[e](dst, 16, src, 16, 6, log_wd, weight, offset);
                    for (int r = 0; r < 6; ++r)
                        for (int x = 0; x < width; ++x) {
                            const int64_t p = int64_t{src[r * 16 + x]} * weight;
                            // The rounding term exists only for a nonzero log_wd, as a shift by −1
                            // would be undefined. For sample 127, weight 7, log_wd 2 and offset 8:
                            // 889 + 2 = 891, 891 >> 2 = 222, and the result is 230.
                            const int64_t v = log_wd ? ((p + (int64_t{1} << (log_wd - 1))) >> log_wd) : p;
                            ASSERT_EQ(dst[r * 16 + x], clip1(v + offset))
                                << "logWD " << log_wd << " w " << weight << " o " << offset << " sample "
                                << int(src[r * 16 + x]);
                        }
                }
}

TEST(weighted_predict, worked_cases) {
    std::unique_ptr<krvCWeightedPredict> wp(krvCWeightedPredict::Create(1, nullptr));
    std::mt19937 rng(8);
    uint8_t src[16 * 16], dst[16 * 16];
    for (auto& b : src)
        b = static_cast<uint8_t>(rng());
    struct wcase {
        const char* name;
        int log_wd, weight, offset;
        std::function<int(int)> expect;
    };
    // In the third case sample 0 gives 10 and sample 4 gives (−15 >> 1) + 10 = 2; from sample 5 on
    // the result is 0. The shift goes down, −7.5 to −8, where a division would give −7.
    const wcase kCases[] = {
        {"2^logWD with offset 0 is the identity", 5, 32, 0, [](int s) { return s; }},
        {"logWD 0 adds no rounding", 0, 1, 3, [](int s) { return std::min(255, s + 3); }},
        {"negative weight, positive offset clips to 0", 1, -4, 10,
         [](int s) { return clip1(((-4 * s + 1) >> 1) + 10); }},
        {"the shift rounds towards minus infinity", 2, -3, 0, [](int s) { return clip1((-3 * s + 2) >> 2); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        wp->Weight[2](dst, 16, src, 16, 16, c.log_wd, c.weight, c.offset);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(dst[i], c.expect(src[i])) << i;
    }
    // Reads what the last case left in dst, so that case has to stay last: with weight −3 and
    // offset 0 no sample comes out above 0.
    EXPECT_EQ(std::count(dst, dst + 256, 0), 256) << "negative products clip to 0";
    // In place.
    uint8_t copy[16 * 16];
    std::copy(src, src + 256, copy);
    // Source and destination are the same memory here, so the kernel must not read a sample again
    // after writing it. The next call makes the reference result from the untouched source.
    wp->Weight[1](copy, 16, copy, 16, 16, 3, 9, -2);
    wp->Weight[1](dst, 16, src, 16, 16, 3, 9, -2);
    for (int r = 0; r < 16; ++r)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(copy[r * 16 + x], dst[r * 16 + x]);

    std::fill(src, src + 256, 255);
    // 256 × 255 = 65280. The 8 × 2 block of ones below gives 16, which a sum over full 16-byte
    // rows would miss.
    EXPECT_EQ(wp->BlockSum(src, 16, 16, 16), 65280u);
    std::fill(src, src + 256, 1);
    EXPECT_EQ(wp->BlockSum(src, 16, 8, 2), 16u);
    for (auto& b : src)
        b = static_cast<uint8_t>(rng());
    // A multiplier of 32 with a shift of 5 is a factor of one, so dst has to become an exact copy
    // of the freshly drawn source.
    wp->Scale(dst, src, 16, 16, 16, 32, 5);
    EXPECT_TRUE(std::equal(src, src + 256, dst));
}

}  // namespace
