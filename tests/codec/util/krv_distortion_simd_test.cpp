// Every SIMD form against its entry's plain kernel, at every level this processor has, and
// which form each entry holds for a few feature words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_distortion.h"

namespace ns_util {
namespace {

TEST(distortion_selection, entries_hold_the_form_of_their_level) {
    const krvCDistortion none(0);
    for (int i = 0; i < krv_distortion_sizes; ++i) {
        const krv_pixel_pair_fn sa8d_plain = i < 3 ? none.satd[i] : none.sa8d[i];
        EXPECT_EQ(none.sa8d[i], sa8d_plain);
        EXPECT_EQ(none.sad2[i], none.sad[i]);
    }
    EXPECT_EQ(none.sad[6], &krv_sad_16x16_plain);
    EXPECT_EQ(none.sa8d[0], &krv_satd_4x4_plain);
    EXPECT_EQ(none.sad_x4[0], nullptr);
    EXPECT_EQ(none.same_16x16_aligned, &krv_same_16x16_plain);

    // AVX2 alone: only its own entries; no SSE2 form comes without bit 0.
    const krvCDistortion avx(krv_cpu::avx2);
    for (int i = 0; i < krv_distortion_sizes; ++i) {
        const bool avx_entry = i >= 3 && i <= 6;
        EXPECT_EQ(avx.sad[i], none.sad[i]) << i;
        EXPECT_EQ(avx.satd[i] != none.satd[i], avx_entry) << i;
        EXPECT_EQ(avx.satd2[i] != none.satd2[i], avx_entry) << i;
        EXPECT_EQ(avx.sa8d[i] != none.sa8d[i], avx_entry) << i;
        EXPECT_EQ(avx.sa8d2[i] != none.sa8d2[i], avx_entry) << i;
    }
    EXPECT_EQ(avx.satd[3], &krv_satd_8x8_avx2);
    EXPECT_EQ(avx.sa8d2[6], &krv_sa8d_16x16_avx2);
    EXPECT_EQ(avx.diff_halves_32x16, &krv_diff_halves_32x16_avx2);
    EXPECT_EQ(avx.same_8x8, &krv_same_8x8_plain);
    EXPECT_EQ(avx.diff_halves_16x8, &krv_diff_halves_16x8_plain);

    const krvCDistortion sse(0x0d);
    EXPECT_EQ(sse.sa8d[3], &krv_sa8d_8x8_ssse3);
    EXPECT_EQ(sse.sa8d[4], &krv_sa8d_8x16_sse2);
    EXPECT_EQ(sse.sa8d2[6], &krv_sa8d_16x16_sse2);
    EXPECT_EQ(sse.satd[0], &krv_satd_4x4_sse41);
    EXPECT_EQ(sse.sad2[6], &krv_sad_16x16_aligned_sse2);
    EXPECT_EQ(sse.sad[6], &krv_sad_16x16_sse2);

    const krvCDistortion all(0x10d);
    EXPECT_EQ(all.satd[0], &krv_satd_4x4_sse41);
    EXPECT_EQ(all.satd[6], &krv_satd_16x16_avx2);
    EXPECT_EQ(all.same_8x8, &krv_same_8x8_sse41);
    EXPECT_EQ(all.same_16x16, &krv_same_16x16_sse2);
    EXPECT_EQ(all.same_16x16_aligned, &krv_same_16x16_aligned_sse41);
    EXPECT_EQ(all.diff_halves_16x8, &krv_diff_halves_16x8_sse2);
    EXPECT_EQ(all.sad_x4[6], &krv_sad_x4_16x16_sse2);
    for (int i = 7; i < krv_distortion_sizes; ++i) {
        EXPECT_EQ(all.sad[i], none.sad[i]);
        EXPECT_EQ(all.satd[i], none.satd[i]);
        EXPECT_EQ(all.sa8d[i], none.sa8d[i]);
        EXPECT_EQ(all.ssd[i], none.ssd[i]);
    }
}

// The levels this processor can run, lowest first, each with the bits below it.
std::vector<uint32_t> runnable_levels() {
    std::vector<uint32_t> words;
    uint32_t word = 0;
    for (uint32_t bit : {krv_cpu::sse2, krv_cpu::ssse3, krv_cpu::sse41, krv_cpu::avx2}) {
        if (!(g_krvCpuFlags & bit)) break;
        word |= bit;
        words.push_back(word);
        words.push_back(bit);  // each level alone too: AVX2 without SSE2 is a table of its own
    }
    return words;
}

// A 48x48 area with a border of 16 on every side, 64-byte aligned at the origin.
constexpr int kStride = 96;
struct area {
    alignas(64) uint8_t bytes[kStride * 96];
    uint8_t* origin() { return bytes + kStride * 24 + 32; }
};

enum class pattern { random, white, checker, hadamard };

void paint(area& a, area& b, pattern p, std::mt19937& rng) {
    for (int i = 0; i < kStride * 96; ++i) {
        const int x = i % kStride, y = i / kStride;
        switch (p) {
            case pattern::random:
                a.bytes[i] = static_cast<uint8_t>(rng());
                b.bytes[i] = static_cast<uint8_t>(rng());
                break;
            case pattern::white:
                a.bytes[i] = 255;
                b.bytes[i] = 0;
                break;
            case pattern::checker:
                a.bytes[i] = ((x + y) & 1) ? 255 : 0;
                b.bytes[i] = 0;
                break;
            case pattern::hadamard: {
                // A basis pattern of the 8-point transform, 255 against 0: all energy lands
                // in one coefficient, the largest a 16-bit lane holds.
                const int u = 5, v = 3;
                const bool plus = !(__builtin_popcount(u & (x & 7)) & 1) == !(__builtin_popcount(v & (y & 7)) & 1);
                a.bytes[i] = plus ? 255 : 0;
                b.bytes[i] = plus ? 0 : 255;
                break;
            }
        }
    }
}

TEST(distortion_simd, every_form_equals_its_plain_kernel) {
    const auto levels = runnable_levels();
    if (levels.empty()) GTEST_SKIP() << "this processor has no SSE2";
    const krvCDistortion plain(0);
    auto a = std::make_unique<area>(), b = std::make_unique<area>();
    std::mt19937 rng(121);
    // Strides: even, odd and negative; offsets: aligned and not (only where allowed).
    const int strides[] = {kStride, 37, -kStride, -41};
    const int offsets[] = {0, 1, 7};
    for (pattern p : {pattern::random, pattern::random, pattern::white, pattern::checker, pattern::hadamard}) {
        paint(*a, *b, p, rng);
        for (uint32_t word : levels) {
            const krvCDistortion simd(word);
            for (int sa : strides)
                for (int sb : strides)
                    for (int off : offsets) {
                        SCOPED_TRACE(testing::Message() << "word " << word << " pattern " << int(p) << " strides "
                                                        << sa << "/" << sb << " offset " << off);
                        const uint8_t* pa = a->origin() + off;
                        const uint8_t* pb = b->origin() + off + 3;
                        const uint8_t* aligned_a = a->origin();
                        const int sa16 = sa - sa % 16;  // aligned entries need aligned rows too
                        for (int i = 0; i <= 6; ++i) {
                            EXPECT_EQ(simd.sad[i](pa, sa, pb, sb), plain.sad[i](pa, sa, pb, sb)) << i;
                            const bool aligned = i == 5 || i == 6;
                            const uint8_t* first = aligned ? aligned_a : pa;
                            const int sf = aligned ? sa16 : sa;
                            EXPECT_EQ(simd.sad2[i](first, sf, pb, sb), plain.sad2[i](first, sf, pb, sb)) << i;
                            EXPECT_EQ(simd.satd[i](pa, sa, pb, sb), plain.satd[i](pa, sa, pb, sb)) << i;
                            EXPECT_EQ(simd.sa8d[i](pa, sa, pb, sb), plain.sa8d[i](pa, sa, pb, sb)) << i;
                            if (i >= 3) {
                                int32_t got[4], want[4];
                                simd.sad_x4[i](first, sf, pb, sb, got);
                                plain.sad_x4[i](first, sf, pb, sb, want);
                                for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], want[k]) << i << " " << k;
                            }
                        }
                    }
            // Equality and halves tests: equal, then one flipped byte anywhere.
            const int sa = kStride;
            for (int flip = -1; flip < 32 * 16; flip += 7) {
                auto c = std::make_unique<area>(*a);
                if (flip >= 0) c->origin()[(flip / 32) * sa + flip % 32] ^= 0x40;
                const uint8_t* pa = a->origin();
                const uint8_t* pc = c->origin();
                SCOPED_TRACE(testing::Message() << "word " << word << " flip " << flip);
                EXPECT_EQ(simd.same_8x8(pa + 1, sa, pc + 1, sa), plain.same_8x8(pa + 1, sa, pc + 1, sa));
                EXPECT_EQ(simd.same_16x16(pa, sa, pc + 3, sa), plain.same_16x16(pa, sa, pc + 3, sa));
                EXPECT_EQ(simd.same_16x16(pa, sa, pc, sa), plain.same_16x16(pa, sa, pc, sa));
                EXPECT_EQ(simd.same_16x16_aligned(pa, sa, pc, sa), plain.same_16x16_aligned(pa, sa, pc, sa));
                EXPECT_EQ(simd.diff_halves_32x16(pa, sa, pc, sa), plain.diff_halves_32x16(pa, sa, pc, sa));
                EXPECT_EQ(simd.diff_halves_16x8(pa + 5, sa, pc + 5, sa), plain.diff_halves_16x8(pa + 5, sa, pc + 5, sa));
            }
        }
    }
}

}  // namespace
}  // namespace ns_util
