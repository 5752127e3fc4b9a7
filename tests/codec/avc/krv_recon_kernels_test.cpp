// Reconstruction kernels: worked values of the plain kernels, the differences the vector
// forms are allowed outside 16-bit ranges, the sign-mask table, the QP bands, which form
// each level installs, and every vector form against its plain kernel through the harness.
#include "codec/avc/krv_recon_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/util/krv_cpu.h"

namespace ns_avc {
namespace krv_recon_kernels_test {

using krv_parity::guarded;
using krv_parity::pixel_area;
using ns_util::g_krvCpuFlags;
namespace cpu = ns_util::krv_cpu;

// Builds the table for a word of the test's choosing, not the processor's. Comparing its pointers
// works on any machine; calling a vector entry needs a processor with that level.
krvReconKernels flat_table(uint32_t word) {
    krvReconKernels t{};
    krvFillReconKernels(word, &t);
    return t;
}
// The flat table is built from the same word because the matrix table copies its shared entries
// from it.
krvReconQmKernels qm_table(uint32_t word) {
    krvReconQmKernels t{};
    krvFillReconQmKernels(word, flat_table(word), &t);
    return t;
}
krvScReconKernels sc_table(uint32_t word) {
    krvScReconKernels t{};
    krvFillScReconKernels(word, &t);
    return t;
}

// Both ends are included, so uniform(rng, 0, 1) is a coin toss and uniform(rng, 0, 3) is non-zero
// three times in four.
int uniform(std::mt19937& rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// ---- worked values of the plain kernels

TEST(recon_kernels, plain_worked_values) {
    const krvReconKernels k = flat_table(0);
    alignas(32) uint8_t pred[4 * 8], dst[4 * 8];
    alignas(32) int16_t c[64] = {};

    // A lone DC d moves every pixel by (d + 32) >> 6, clipped.
    for (const int d : {1000, -1000, 31, 32, -33}) {
        std::fill(std::begin(pred), std::end(pred), uint8_t{100});
        // The shift rounds towards minus infinity: 1000 gives 1032 >> 6 = 16, -1000 gives -968 >>
        // 6 = -16. 31 and 32 sit on either side of the rounding point (0 and 1), and -33 is the
        // first value to give -1.
        c[0] = static_cast<int16_t>(d);
        k.Idct4x4Add(dst, 8, pred, 8, c);
        const int want = std::clamp(100 + ((d + 32) >> 6), 0, 255);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(dst[8 * y + x], want) << d;
    }

    std::fill(std::begin(pred), std::end(pred), uint8_t{255});
    // The value is added as it stands, already rounded: 255 - 300 clips to 0, whereas a further
    // shift by 6 would leave 250.
    k.AddDc4x4(dst, 8, pred, 8, -300);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[3 * 8 + 3], 0);
    std::fill(std::begin(pred), std::end(pred), uint8_t{0});
    k.AddDc4x4(dst, 8, pred, 8, 300);
    EXPECT_EQ(dst[8 + 2], 255);

    alignas(32) int16_t out[16];
    alignas(32) int16_t masks[512] = {};
    for (int i = 1; i < 16; i += 2) {
        // A mask of -1 negates and 0 keeps. The correction for each position lies 256 entries
        // further on, so the kernels reach both from a single pointer.
        masks[i] = -1;
        masks[256 + i] = 1;
    }
    k.SignedLevel4x4(out, masks, 5);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(out[i], i % 2 ? -5 : 5) << i;
    // The correction turns ±((D + 2) >> 2) into (±D + 2) >> 2 where D ≡ 2 mod 4.
    k.AddSignedLevel4x4(out, masks, 5);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(out[i], i % 2 ? -4 : 5) << i;

    // The four-block forms apply one set of 16 scales to every block.
    alignas(32) uint16_t scales[64];
    // Entries past the first 16 are set to 999, so a kernel that walks on through the scales gives
    // 1998 and fails.
    for (int i = 0; i < 64; ++i)
        scales[i] = static_cast<uint16_t>(i < 16 ? i + 1 : 999);
    for (int i = 0; i < 64; ++i)
        c[i] = 2;
    k.Dequant4x4x4(c, scales);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(c[i], 2 * (i % 16 + 1)) << i;

    // One coefficient, by shift row: value 640 gives (640 >> s + 32) >> 6 for s = 0, 1, 2.
    alignas(32) int16_t signs[16] = {}, shifts[16], bias[16];
    // Shifts 0, 1 and 2 turn 640 into 10, 5 and 3 after rounding. 640 divides by 4, so it makes no
    // difference here whether the sign is applied before or after the shift.
    for (int i = 0; i < 16; ++i) {
        shifts[i] = static_cast<int16_t>(i % 3);
        signs[i] = i >= 8 ? -1 : 0;
        // 64 is one whole pixel step before the final >> 6, so the biased form must come out
        // exactly one higher at each position.
        bias[i] = 64;
    }
    std::fill(std::begin(pred), std::end(pred), uint8_t{100});
    k.AddOneCoef4x4(dst, 8, pred, 8, signs, shifts, 640);
    // Writes to the right half of the same 8-byte rows, so both results stay in dst for the checks
    // below.
    k.AddOneCoef4x4Bias(dst + 4, 8, pred, 8, signs, shifts, 640, bias);
    for (int i = 0; i < 16; ++i) {
        const int s = (i >= 8 ? -640 : 640) >> (i % 3);
        EXPECT_EQ(dst[8 * (i / 4) + i % 4], 100 + ((s + 32) >> 6)) << i;
        EXPECT_EQ(dst[8 * (i / 4) + 4 + i % 4], 100 + ((64 + s + 32) >> 6)) << i;
    }
}

TEST(recon_kernels, copies_and_packs_move_the_right_rows) {
    const krvReconKernels k = flat_table(0);
    alignas(32) uint8_t wide[16 * 32], out[16 * 24] = {}, packed[16 * 16];
    for (int i = 0; i < 16 * 32; ++i)
        wide[i] = static_cast<uint8_t>(i * 5 + 1);
    // There is no source stride to pass: the kernel itself takes source rows as 32 bytes apart.
    // Neighbouring rows of the pattern differ by 5 x 32 = 160, so a wrong step shows.
    k.CopyBlock16x16(out, 24, wide);
    for (int y = 0; y < 16; ++y) {
        EXPECT_EQ(std::memcmp(out + 24 * y, wide + 32 * y, 16), 0) << y;
        // The byte just past the block must still be 0, so a store wider than 16 bytes is caught.
        EXPECT_EQ(out[24 * y + 16], 0) << y;
    }
    k.Pack16x16(packed, wide, 32);
    for (int y = 0; y < 16; ++y)
        EXPECT_EQ(std::memcmp(packed + 16 * y, wide + 32 * y, 16), 0) << y;
    // The offset of 3 gives the 8x8 form an unaligned source, which the 16x16 call above does not
    // do.
    k.Pack8x8(packed, wide + 3, 32);
    for (int y = 0; y < 8; ++y)
        EXPECT_EQ(std::memcmp(packed + 8 * y, wide + 32 * y + 3, 8), 0) << y;
}

// Beyond 16-bit results the rounding dequantisers of the vector forms saturate while the
// plain ones keep the low bits; the single-coefficient forms know shifts 0 to 2 only. Pinned
// here and nowhere else: everywhere else the forms must agree.
TEST(recon_kernels, vector_forms_differ_only_as_stated_out_of_range) {
    const krvReconQmKernels plain = qm_table(0);
    alignas(32) uint16_t s[64];
    alignas(32) int16_t c[64];
    // Refills both arrays on each call because the dequantisers work in place on c.
    auto r4 = [&](krv_dequant_fn f) {
        std::fill(std::begin(c), std::end(c), int16_t{1000});
        std::fill(std::begin(s), std::end(s), uint16_t{1000});
        f(c, s);
        return c[0];
    };
    // (1000 x 1000 + 8) >> 4 = 62500, and 62500 - 65536 = -3036.
    EXPECT_EQ(r4(plain.QmDequant4x4R4), -3036);  // low 16 bits of 62500
    for (const uint32_t level : {cpu::sse2, cpu::avx2}) {
        // Calling a form the processor lacks would fault, so that level is passed over and the
        // other still runs.
        if (!krv_parity::missing_level(level).empty()) continue;
        const krvReconQmKernels v = qm_table(level);
        EXPECT_EQ(r4(v.QmDequant4x4R4), 32767) << krv_parity::level_name(level);
        EXPECT_EQ(r4(v.QmDequant4x4x4R4), 32767) << krv_parity::level_name(level);
        // (1000 x 1000 + 32) >> 6 = 15625 fits in 16 bits, so nothing saturates.
        EXPECT_EQ(r4(v.QmDequant8x8R6), 15625) << "in range, so equal";
        std::fill(std::begin(c), std::end(c), int16_t{-30000});
        // s still holds the 1000s from the last r4 call. The product, about -30 million, is far
        // below the 16-bit range even after the shift by 3, and reading c[63] checks the end of
        // the block.
        v.QmDequant8x8R3(c, s);
        EXPECT_EQ(c[63], -32768);
    }
    // GTEST_SKIP leaves the test at once, so this check stands after the loop, which does its own
    // skipping.
    if (!krv_parity::missing_level(cpu::sse2).empty()) GTEST_SKIP() << krv_parity::missing_level(cpu::sse2);
    const krvReconKernels flat = flat_table(0), sse2 = flat_table(cpu::sse2);
    alignas(32) int16_t signs[16] = {}, shifts[16];
    std::fill(std::begin(shifts), std::end(shifts), int16_t{3});
    alignas(32) uint8_t pred[4 * 4], a[4 * 4], b[4 * 4];
    std::fill(std::begin(pred), std::end(pred), uint8_t{100});
    // The plain form gives 6400 >> 3 = 800 and (800 + 32) >> 6 = 13, hence 113. Shift 3 lies
    // outside what the vector form takes, so callers must keep to 0 to 2.
    flat.AddOneCoef4x4(a, 4, pred, 4, signs, shifts, 6400);
    sse2.AddOneCoef4x4(b, 4, pred, 4, signs, shifts, 6400);
    EXPECT_EQ(a[0], 100 + ((800 + 32) >> 6));
    EXPECT_EQ(b[0], 100) << "shift 3 contributes nothing in the vector form";
}

// The masks against the Hadamard basis built independently as an outer product.
TEST(recon_kernels, sign_masks_follow_the_hadamard_basis) {
    const int h[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};  // h[position][freq]
    for (int e = 0; e < 16; ++e)
        for (int k = 0; k < 16; ++k) {
            // The index e is split crosswise: e / 4 goes with the column and e % 4 with the row.
            // For e = 1 the sign depends on the row alone, so rows 2 and 3 (k from 8 to 15) are
            // negative.
            const int u = e / 4, v = e % 4, row = k / 4, col = k % 4;
            const bool negative = h[col][u] * h[row][v] < 0;
            EXPECT_EQ(kKrvReconSignMasks.values[16 * e + k], negative ? -1 : 0) << e << " " << k;
            // The second half repeats the layout with +1 wherever the first half has -1. With e =
            // 15 the last entry read is 256 + 240 + 15 = 511.
            EXPECT_EQ(kKrvReconSignMasks.values[256 + 16 * e + k], negative ? 1 : 0) << e << " " << k;
        }
    // A luma DC block with one level at e transforms to that level with e's signs.
    const krvReconKernels k = flat_table(0);
    for (int e = 1; e < 16; ++e) {
        alignas(32) int16_t in[16] = {}, hadamard[16], signed_level[16];
        in[e] = 7;
        // Scale 1 in the form without rounding shift leaves the bare transform, so the output can
        // be compared with the signed level directly.
        k.LumaDc(hadamard, in, 1);
        k.SignedLevel4x4(signed_level, kKrvReconSignMasks.values + 16 * e, 7);
        EXPECT_TRUE(std::equal(hadamard, hadamard + 16, signed_level)) << e;
    }
}

TEST(recon_kernels, qp_bands) {
    using b = krv_recon_band;
    using s = krv_recon_step;
    struct band_case {
        s step;
        bool matrices;
        int first, last;
        b band;
    };
    // First and last are both included, and the rows of each step and matrix setting cover QP 0 to
    // 51 without a gap, such as 0-23, 24-47 and 48-51 for dequant4x4 with matrices. Keep that when
    // a band moves, since a QP left out of the rows is not checked at all.
    const band_case cases[] = {
        {s::dequant4x4, false, 0, 51, b::plain},     {s::dequant8x8, false, 0, 51, b::round2},
        {s::luma_dc, false, 0, 8, b::round2},        {s::luma_dc, false, 9, 51, b::plain},
        {s::chroma_dc, false, 0, 5, b::half},        {s::chroma_dc, false, 6, 51, b::plain},
        {s::dequant4x4, true, 0, 23, b::round4},     {s::dequant4x4, true, 24, 47, b::plain},
        {s::dequant4x4, true, 48, 51, b::shift_left4}, {s::dequant8x8, true, 0, 17, b::round6},
        {s::dequant8x8, true, 18, 35, b::round3},    {s::dequant8x8, true, 36, 51, b::plain},
        {s::luma_dc, true, 0, 23, b::round6},        {s::luma_dc, true, 24, 35, b::round2},
        {s::luma_dc, true, 36, 51, b::plain},        {s::chroma_dc, true, 0, 23, b::round5},
        {s::chroma_dc, true, 24, 29, b::half},       {s::chroma_dc, true, 30, 51, b::plain},
    };
    for (const band_case& c : cases)
        for (int qp = c.first; qp <= c.last; ++qp)
            EXPECT_EQ(krvReconBand(c.step, qp, c.matrices), c.band)
                << "step " << int(c.step) << " matrices " << c.matrices << " qp " << qp;
}

TEST(recon_kernels, levels_install_their_forms_only) {
    // Only the addresses are compared and nothing here is called, so the test needs no vector
    // support from the processor.
    const krvReconKernels plain = flat_table(0), sse2 = flat_table(cpu::sse2), avx2 = flat_table(cpu::avx2),
                          both = flat_table(cpu::sse2 | cpu::avx2);
    EXPECT_EQ(plain.Idct8x8Add, &krv_recon_idct8x8_add_plain);
    EXPECT_EQ(plain.ChromaDc, &krv_recon_chroma_dc_plain);
    EXPECT_NE(sse2.Idct8x8Add, plain.Idct8x8Add);
    EXPECT_NE(both.Idct8x8Add, sse2.Idct8x8Add);
    // An AVX2 form replaces the SSE2 one where both exist, so the entry is the same with or
    // without the SSE2 bit.
    EXPECT_EQ(both.Idct8x8Add, avx2.Idct8x8Add);
    EXPECT_EQ(both.AddDc4x4, sse2.AddDc4x4) << "no AVX2 form: the SSE2 one stays";
    EXPECT_EQ(avx2.AddDc4x4, plain.AddDc4x4) << "no SSE2 form without bit 0";
    EXPECT_EQ(both.ChromaDcHalf, &krv_recon_chroma_dc_half_plain);
    // Entries shared with the flat table come from it; the screen-content dequantisers are
    // the matrix ones at every level.
    for (const uint32_t word : {0u, cpu::sse2, cpu::sse2 | cpu::avx2}) {
        const krvReconKernels f = flat_table(word);
        const krvReconQmKernels q = qm_table(word);
        const krvScReconKernels sc = sc_table(word);
        EXPECT_EQ(q.QmDequant4x4, f.Dequant4x4);
        EXPECT_EQ(q.QmDequant4x4x4, f.Dequant4x4x4);
        EXPECT_EQ(q.QmLumaDcR2, f.LumaDcR2);
        EXPECT_EQ(q.QmLumaDc, f.LumaDc);
        EXPECT_EQ(q.QmChromaDc, &krv_recon_chroma_dc_plain);
        EXPECT_EQ(q.QmChromaDcR5, &krv_recon_chroma_dc_r5_plain);
        // The screen-content table is filled without a flat or matrix table at hand, so this
        // equality has to be kept by its own filler.
        EXPECT_EQ(sc.ScDequant4x4R4, q.QmDequant4x4R4);
        EXPECT_EQ(sc.ScDequant4x4x4R4, q.QmDequant4x4x4R4);
    }
    // Adding AVX2 must leave this entry alone, as with AddDc4x4 above.
    EXPECT_EQ(qm_table(cpu::sse2 | cpu::avx2).QmDequant4x4Shl4, qm_table(cpu::sse2).QmDequant4x4Shl4);
    EXPECT_EQ(sc_table(cpu::avx2).ScAddResidual4x4, &krv_recon_add_residual4x4_plain);
}

// ---- the harness cases

// A destination and a prediction of w x h at random strides, random or extreme pixels;
// member and plain write into copies of one destination (and, in place, of the prediction).
template <class Call>
void compare_pixels(int w, int h, int pred_tail, std::mt19937& rng, Call call) {
    // Runs both forms on equal data, first into a separate destination and then over the
    // prediction itself. The last argument of `call` picks the form: false for plain, true for the
    // member. Strides are the block width, 13 more, or 64, so rows may be tight or unaligned.
    const int strides[] = {w, w + 13, 64};
    const int ds = strides[uniform(rng, 0, 2)], ps = strides[uniform(rng, 0, 2)];
    pixel_area pred(w, h, ps, pred_tail), dst(w, h, ds);
    // One run in four has an all-black prediction and one in four an all-white one, which pushes
    // the sums against both ends of the clip.
    const int mode = uniform(rng, 0, 3);
    pred.fill([&] { return mode == 0 ? 0 : mode == 1 ? 255 : uniform(rng, 0, 255); });
    dst.fill([&] { return uniform(rng, 0, 255); });
    pixel_area a(dst), b(dst);
    call(a.origin(), ds, pred.origin(), ps, false);
    call(b.origin(), ds, pred.origin(), ps, true);
    EXPECT_TRUE(a == b) << "strides " << ds << "/" << ps << " mode " << mode;
    // Compared with the untouched destination, so a store that spills past the block is caught
    // even if both forms spill alike.
    EXPECT_TRUE(b.only_block_changed(dst));
    // In place, source and destination share one stride, and a kernel that stores pixels before it
    // has loaded all that depend on them gives a different picture.
    pixel_area pa(pred), pb(pred);
    call(pa.origin(), ps, pa.origin(), ps, false);
    call(pb.origin(), ps, pb.origin(), ps, true);
    EXPECT_TRUE(pa == pb) << "in place, stride " << ps;
}

template <class T>
void expect_same(const guarded<T>& a, const guarded<T>& b) {
    // The length comes from a alone, so both buffers must have been made with the same size.
    // Guards are checked on each side because an overrun leaves the values inside equal.
    EXPECT_TRUE(std::equal(a.data(), a.data() + a.size(), b.data()));
    EXPECT_TRUE(a.guards_intact());
    EXPECT_TRUE(b.guards_intact());
}

// Coefficients whose inverse transform keeps every intermediate within 16 bits: random up to
// `limit`, sparse with large values, or all at ±limit.
void conforming_coefficients(int16_t* c, int count, int limit, std::mt19937& rng) {
    // Modes 0 and 1 draw over the whole range, mode 2 keeps only the first of each 16 values, and
    // mode 3 puts every value at one limit or the other.
    const int mode = uniform(rng, 0, 3);
    for (int i = 0; i < count; ++i) {
        int v = 0;
        if (mode == 0 || mode == 1) v = uniform(rng, -limit, limit);
        if (mode == 2 && i % 16 == 0) v = uniform(rng, -32000, 32000);  // DC alone
        if (mode == 3) v = (rng() & 1) ? limit : -limit;
        // Keeps about one value in four. Mode is tested first, so no other mode spends a random
        // draw here.
        if (mode == 1 && uniform(rng, 0, 3)) v = 0;
        c[i] = static_cast<int16_t>(v);
    }
}

// The size is captured by value because the returned checker is stored in a case and runs long
// after this call has ended.
auto copy_checker(int n) {
    return [n](krv_recon_copy_fn plain, krv_recon_copy_fn member, std::mt19937& rng) {
        compare_pixels(n, n, 0, rng, [&](uint8_t* d, int ds, const uint8_t* p, int ps, bool m) {
            (m ? member : plain)(d, ds, p, ps);
        });
    };
}

void copy_from32_checker(krv_copy_from32_fn plain, krv_copy_from32_fn member, std::mt19937& rng) {
    guarded<uint8_t> src(16 * 32);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>(rng());
    // Multiples of 16 give every destination row the alignment of the first, so other strides are
    // not covered for this kernel.
    const int ds = 16 * uniform(rng, 1, 4);
    pixel_area dst(16, 16, ds), a(dst), b(dst);
    plain(a.origin(), ds, src.data());
    member(b.origin(), ds, src.data());
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(b.only_block_changed(dst));
}

auto pack_checker(int n) {
    return [n](krv_pack_fn plain, krv_pack_fn member, std::mt19937& rng) {
        // The 16x16 form gets strides in multiples of 16 only, while the 8x8 form gets any from 8
        // to 40 and so must accept unaligned rows.
        const int ss = n == 16 ? 16 * uniform(rng, 1, 4) : uniform(rng, n, 40);
        pixel_area src(n, n, ss);
        src.fill([&] { return rng(); });
        // The output is packed without gaps, n bytes a row, so a store past the last row lands in
        // a guard.
        guarded<uint8_t> a(n * n), b(n * n);
        plain(a.data(), src.origin(), ss);
        member(b.data(), src.origin(), ss);
        expect_same(a, b);
    };
}

void add_dc_checker(krv_add_dc_fn plain, krv_add_dc_fn member, std::mt19937& rng) {
    // Covers the full 16-bit range, so the sum has to saturate: 255 + 32767 wrapped to 16 bits
    // would be negative and clip to 0 instead of 255.
    const int16_t dc = static_cast<int16_t>(rng());
    compare_pixels(4, 4, 0, rng, [&](uint8_t* d, int ds, const uint8_t* p, int ps, bool m) {
        (m ? member : plain)(d, ds, p, ps, dc);
    });
}

void add_dc4_checker(krv_add_dc4_fn plain, krv_add_dc4_fn member, std::mt19937& rng) {
    guarded<int16_t> dc(4);
    // Half the values stay within ±300, where pixels land on both sides of the clip; the rest may
    // be any 16-bit number. Each of the four belongs to one 4x4 block of the 8x8 area.
    for (int i = 0; i < 4; ++i)
        dc[i] = static_cast<int16_t>(uniform(rng, 0, 1) ? uniform(rng, -300, 300) : static_cast<int16_t>(rng()));
    compare_pixels(8, 8, 0, rng, [&](uint8_t* d, int ds, const uint8_t* p, int ps, bool m) {
        (m ? member : plain)(d, ds, p, ps, dc.data());
    });
}

// Inputs for the single-coefficient kernels, shared by the forms with and without bias. The ranges
// keep the largest sum within 16 bits: 30000 + 2000 + 32 = 32032.
struct one_coef_inputs {
    guarded<int16_t> signs{16}, shifts{16}, bias{16};
    int16_t value;
    explicit one_coef_inputs(std::mt19937& rng) : value(static_cast<int16_t>(uniform(rng, -30000, 30000))) {
        for (int k = 0; k < 16; ++k) {
            signs[k] = static_cast<int16_t>(-uniform(rng, 0, 1));
            // Stops at 2 because plain and vector forms part ways from shift 3 on, which the
            // out-of-range test pins down.
            shifts[k] = static_cast<int16_t>(uniform(rng, 0, 2));
            bias[k] = static_cast<int16_t>(uniform(rng, -2000, 2000));
        }
    }
};

void one_coef_bias_checker(krv_add_one_coef_bias_fn plain, krv_add_one_coef_bias_fn member, std::mt19937& rng) {
    one_coef_inputs in(rng);
    compare_pixels(4, 4, 0, rng, [&](uint8_t* d, int ds, const uint8_t* p, int ps, bool m) {
        (m ? member : plain)(d, ds, p, ps, in.signs.data(), in.shifts.data(), in.value, in.bias.data());
    });
}

void one_coef_checker(krv_add_one_coef_fn plain, krv_add_one_coef_fn member, std::mt19937& rng) {
    one_coef_inputs in(rng);
    compare_pixels(4, 4, 0, rng, [&](uint8_t* d, int ds, const uint8_t* p, int ps, bool m) {
        (m ? member : plain)(d, ds, p, ps, in.signs.data(), in.shifts.data(), in.value);
    });
}

// n x n pixels from `count` coefficients within `limit`; `tail` readable bytes after the
// prediction's last row.
auto idct_checker(int n, int count, int limit, int tail) {
    return [=](krv_idct_add_fn plain, krv_idct_add_fn member, std::mt19937& rng) {
        guarded<int16_t> c(count);
        // Drawn once and then read by four calls, two of each form, so a kernel that changed its
        // coefficients would spoil the input of the next.
        conforming_coefficients(c.data(), count, limit, rng);
        compare_pixels(n, n, tail, rng, [&](uint8_t* d, int ds, const uint8_t* p, int ps, bool m) {
            (m ? member : plain)(d, ds, p, ps, c.data());
        });
        EXPECT_TRUE(c.guards_intact());
    };
}

void residual_checker(krv_add_residual_fn plain, krv_add_residual_fn member, std::mt19937& rng) {
    guarded<int16_t> r(16);
    for (int k = 0; k < 16; ++k)
        r[k] = static_cast<int16_t>(uniform(rng, 0, 1) ? uniform(rng, -300, 300) : static_cast<int16_t>(rng()));
    compare_pixels(4, 4, 0, rng, [&](uint8_t* d, int ds, const uint8_t* p, int ps, bool m) {
        (m ? member : plain)(d, ds, p, ps, r.data());
    });
}

// `bits` is the entry's rounding shift: the products stay within what a 16-bit result after
// that shift holds (-1: the low 16 bits are kept, any values agree).
auto dequant_checker(int count, int scale_count, int bits) {
    // Draws the scales first and then bounds the coefficients by the largest of them, so that no
    // product leaves the range where both forms agree. The count of scales may be smaller than
    // that of coefficients, since the four-block 4x4 forms use one set of 16 for all 64.
    return [=](krv_dequant_fn plain, krv_dequant_fn member, std::mt19937& rng) {
        guarded<int16_t> a(count), b(count);
        guarded<uint16_t> s(scale_count);
        for (int i = 0; i < scale_count; ++i)
            s[i] = static_cast<uint16_t>(uniform(rng, 0, 3) ? uniform(rng, 1, 4000) : uniform(rng, 1, 32767));
        const int largest = *std::max_element(s.data(), s.data() + scale_count);
        // The 64 taken off leaves room for the rounding term, at most 32 for a shift of 6. With a
        // shift of 4 and a largest scale of 4000 the limit is 524208 / 4000 = 131, and (131 x 4000
        // + 8) >> 4 = 32750 still fits.
        const int limit = bits < 0 ? 32767 : std::min<int64_t>(32767, ((int64_t{32767} << bits) - 64) / largest);
        for (int i = 0; i < count; ++i)
            a[i] = b[i] = static_cast<int16_t>(uniform(rng, 0, 7) ? uniform(rng, -limit, limit)
                                                                   : (i & 1 ? limit : -limit));
        plain(a.data(), s.data());
        member(b.data(), s.data());
        expect_same(a, b);
    };
}

auto luma_dc_checker(int bits) {
    return [=](krv_dc_fn plain, krv_dc_fn member, std::mt19937& rng) {
        guarded<int16_t> in(16), a(16), b(16);
        // 16 inputs sum to at most 16 × limit; that times the scale must fit after the shift.
        const int64_t room = (int64_t{32767} << bits) - 64;
        // Capping the scale at room / 16 keeps the limit below from becoming 0. Without a shift,
        // room is 32703 and the scale at most 2043, which still leaves a limit of 1.
        const uint16_t scale = static_cast<uint16_t>(
            std::min<int64_t>(room / 16, uniform(rng, 0, 1) ? uniform(rng, 1, 80) : uniform(rng, 1, 32767)));
        // 16 x 2047 = 32752, so the transform fits in 16 bits even before scaling. With no shift
        // and a scale of 80 the limit drops to 32703 / 1280 = 25.
        const int limit = static_cast<int>(std::min<int64_t>(2047, room / (16 * scale)));
        for (int i = 0; i < 16; ++i)
            in[i] = static_cast<int16_t>(uniform(rng, 0, 5) ? uniform(rng, -limit, limit) : (i & 1 ? limit : -limit));
        plain(a.data(), in.data(), scale);
        member(b.data(), in.data(), scale);
        expect_same(a, b);
    };
}

// Serves both signed-level kernels, which have one signature. The value may be -32768, whose
// negation does not fit in 16 bits, so the two forms must wrap alike.
void signed_level_checker(krv_signed_level_fn plain, krv_signed_level_fn member, std::mt19937& rng) {
    const int e = uniform(rng, 1, 15);
    const int16_t value = static_cast<int16_t>(rng());
    guarded<int16_t> a(16), b(16);
    plain(a.data(), kKrvReconSignMasks.values + 16 * e, value);
    member(b.data(), kKrvReconSignMasks.values + 16 * e, value);
    expect_same(a, b);
}

// Lists each entry under its table and name with the function that builds the table and the
// checker that compares two forms. A checker's numbers must fit its entry: too wide a range
// reports differences that the kernels are allowed to have.
std::vector<krv_parity::parity_case> reconstruction_cases() {
    std::vector<krv_parity::parity_case> cases;
    using T = krvReconKernels;
    using krv_parity::add_entry;
    const char* t = "reconstruction";
    add_entry(cases, t, "CopyPred4x4", &T::CopyPred4x4, flat_table, copy_checker(4));
    add_entry(cases, t, "CopyPred8x8", &T::CopyPred8x8, flat_table, copy_checker(8));
    add_entry(cases, t, "Copy16x16", &T::Copy16x16, flat_table, copy_checker(16));
    add_entry(cases, t, "CopyBlock16x16", &T::CopyBlock16x16, flat_table, copy_from32_checker);
    add_entry(cases, t, "Pack16x16", &T::Pack16x16, flat_table, pack_checker(16));
    add_entry(cases, t, "Pack8x8", &T::Pack8x8, flat_table, pack_checker(8));
    add_entry(cases, t, "AddDc4x4", &T::AddDc4x4, flat_table, add_dc_checker);
    add_entry(cases, t, "AddOneCoef4x4Bias", &T::AddOneCoef4x4Bias, flat_table, one_coef_bias_checker);
    add_entry(cases, t, "AddOneCoef4x4", &T::AddOneCoef4x4, flat_table, one_coef_checker);
    // Each pass of the 4x4 transform can grow a value by 3.5, so 2600 x 3.5 x 3.5 = 31850 stays
    // below 32767.
    add_entry(cases, t, "Idct4x4Add", &T::Idct4x4Add, flat_table, idct_checker(4, 16, 2600, 0));
    add_entry(cases, t, "Idct4x4x4Add", &T::Idct4x4x4Add, flat_table, idct_checker(8, 64, 2600, 0));
    add_entry(cases, t, "AddDc4x4x4", &T::AddDc4x4x4, flat_table, add_dc4_checker);
    // Each pass of the 8x8 transform can grow a value by 7.375, so 550 ends near 29900. The tail
    // of 8 lets a form read past the last prediction row, so callers must have those bytes
    // readable too.
    add_entry(cases, t, "Idct8x8Add", &T::Idct8x8Add, flat_table, idct_checker(8, 64, 550, 8));
    add_entry(cases, t, "Dequant4x4", &T::Dequant4x4, flat_table, dequant_checker(16, 16, -1));
    // 64 coefficients but 16 scales, as the same set is applied to each of the four blocks.
    add_entry(cases, t, "Dequant4x4x4", &T::Dequant4x4x4, flat_table, dequant_checker(64, 16, -1));
    add_entry(cases, t, "Dequant8x8R2", &T::Dequant8x8R2, flat_table, dequant_checker(64, 64, 2));
    add_entry(cases, t, "LumaDcR2", &T::LumaDcR2, flat_table, luma_dc_checker(2));
    add_entry(cases, t, "LumaDc", &T::LumaDc, flat_table, luma_dc_checker(0));
    add_entry(cases, t, "SignedLevel4x4", &T::SignedLevel4x4, flat_table, signed_level_checker);
    add_entry(cases, t, "AddSignedLevel4x4", &T::AddSignedLevel4x4, flat_table, signed_level_checker);

    using Q = krvReconQmKernels;
    const char* q = "reconstruction_qm";
    // The number passed is the rounding shift in the entry's name, R4 here. The Shl4 entries take
    // -1, since a left shift simply keeps the low 16 bits.
    add_entry(cases, q, "QmDequant4x4R4", &Q::QmDequant4x4R4, qm_table, dequant_checker(16, 16, 4));
    add_entry(cases, q, "QmDequant4x4Shl4", &Q::QmDequant4x4Shl4, qm_table, dequant_checker(16, 16, -1));
    add_entry(cases, q, "QmDequant4x4x4R4", &Q::QmDequant4x4x4R4, qm_table, dequant_checker(64, 16, 4));
    add_entry(cases, q, "QmDequant4x4x4Shl4", &Q::QmDequant4x4x4Shl4, qm_table, dequant_checker(64, 16, -1));
    add_entry(cases, q, "QmDequant8x8R6", &Q::QmDequant8x8R6, qm_table, dequant_checker(64, 64, 6));
    add_entry(cases, q, "QmDequant8x8R3", &Q::QmDequant8x8R3, qm_table, dequant_checker(64, 64, 3));
    add_entry(cases, q, "QmDequant8x8", &Q::QmDequant8x8, qm_table, dequant_checker(64, 64, -1));
    // With a shift of 6 there is room for any scale up to 32767, and the limit is then 2097024 /
    // (16 x 32767) = 3.
    add_entry(cases, q, "QmLumaDcR6", &Q::QmLumaDcR6, qm_table, luma_dc_checker(6));

    add_entry(cases, "reconstruction_sc", "ScAddResidual4x4", &krvScReconKernels::ScAddResidual4x4, sc_table,
              residual_checker);
    return cases;
}


// What an owner builds from this processor's word: every entry against plain at once, so a
// member above the detected level would fault here.
TEST(recon_kernels, detected_word_runs_every_entry) {
    // Built from the detected word, so these calls need no level check of their own.
    const krvReconKernels plain = flat_table(0), host = flat_table(g_krvCpuFlags);
    // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
    std::mt19937 rng(1);
    // Calls the checkers directly, outside the harness. The sizes and limits repeat those in
    // reconstruction_cases and have to be changed together with them.
    idct_checker(8, 64, 550, 8)(plain.Idct8x8Add, host.Idct8x8Add, rng);
    idct_checker(8, 64, 2600, 0)(plain.Idct4x4x4Add, host.Idct4x4x4Add, rng);
    idct_checker(4, 16, 2600, 0)(plain.Idct4x4Add, host.Idct4x4Add, rng);
    dequant_checker(64, 16, -1)(plain.Dequant4x4x4, host.Dequant4x4x4, rng);
    dequant_checker(64, 64, 2)(plain.Dequant8x8R2, host.Dequant8x8R2, rng);
    luma_dc_checker(2)(plain.LumaDcR2, host.LumaDcR2, rng);
    signed_level_checker(plain.AddSignedLevel4x4, host.AddSignedLevel4x4, rng);
    add_dc_checker(plain.AddDc4x4, host.AddDc4x4, rng);
    const krvReconQmKernels qplain = qm_table(0), qhost = qm_table(g_krvCpuFlags);
    dequant_checker(64, 64, 6)(qplain.QmDequant8x8R6, qhost.QmDequant8x8R6, rng);
    dequant_checker(16, 16, -1)(qplain.QmDequant4x4Shl4, qhost.QmDequant4x4Shl4, rng);
}

}  // namespace
}  // namespace ns_avc

// Defined outside ns_avc because it belongs to krv_kernel_tables, through which code beyond this
// namespace obtains the cases.
std::vector<krv_parity::parity_case> krv_kernel_tables::reconstruction() { return ns_avc::krv_recon_kernels_test::reconstruction_cases(); }
