// Which form each distortion entry holds for a few feature words, and the table's cases of
// the conformance run: every entry at every size, on random, flat, checkered, Hadamard-basis
// and saturated pictures, at even, odd and negative strides and unaligned where allowed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_distortion.h"

namespace ns_util {
namespace krv_distortion_simd_test {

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
        EXPECT_EQ(avx.sad[i] != none.sad[i], i == 6) << i;
        EXPECT_EQ(avx.sad2[i] != none.sad2[i], i == 6) << i;
        EXPECT_EQ(avx.sad_x4[i] != none.sad_x4[i], i == 6) << i;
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
    EXPECT_EQ(all.sad[6], &krv_sad_16x16_avx2);
    EXPECT_EQ(all.sad2[6], &krv_sad_16x16_avx2);
    EXPECT_EQ(all.sad_x4[6], &krv_sad_x4_16x16_avx2);
    EXPECT_EQ(all.sad_x4[5], &krv_sad_x4_16x8_sse2);
    for (int i = 7; i < krv_distortion_sizes; ++i) {
        EXPECT_EQ(all.sad[i], none.sad[i]);
        EXPECT_EQ(all.satd[i], none.satd[i]);
        EXPECT_EQ(all.sa8d[i], none.sa8d[i]);
        EXPECT_EQ(all.ssd[i], none.ssd[i]);
    }
}

// A 64x64 block and more at any of the strides below, with a margin of a row and a column on
// every side for sad_x4's moved references; the origin is 64-byte aligned.
constexpr int kStride = 192;
struct area {
    alignas(64) uint8_t bytes[kStride * kStride];
    uint8_t* origin() { return bytes + kStride * 96 + 64; }
};

enum class pattern { random, white, checker, hadamard, saturated };

void paint(area& a, area& b, pattern p, std::mt19937& rng) {
    for (int i = 0; i < kStride * kStride; ++i) {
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
            case pattern::saturated:  // 0 and 255 in any arrangement on both sides
                a.bytes[i] = (rng() & 1) ? 255 : 0;
                b.bytes[i] = (rng() & 1) ? 255 : 0;
                break;
        }
    }
}

pattern draw_pattern(std::mt19937& rng) {
    // Random pictures twice as often as each extreme.
    static constexpr pattern kPatterns[] = {pattern::random, pattern::random, pattern::white,
                                            pattern::checker, pattern::hadamard, pattern::saturated};
    return kPatterns[krv_parity::uniform(rng, 0, 5)];
}

// Strides even, odd and negative for a block of width w; offsets aligned and not.
std::vector<int> strides_for(int w) {
    return {kStride, std::max(37, w + 5), -kStride, -std::max(41, w + 9)};
}
constexpr int kOffsets[] = {0, 1, 7};

// Which blocks of an entry must be 16-byte aligned (see krv_distortion.h).
struct alignment {
    bool first, second;
};

// Both blocks of a size at every stride pair and offset, on one drawn pattern; an aligned
// block starts at the origin with its stride cut to a multiple of 16. `call(a, sa, b, sb)`
// compares the two kernels there.
template <class Call>
void each_placement(std::mt19937& rng, int w, alignment align, Call call) {
    auto a = std::make_unique<area>(), b = std::make_unique<area>();
    const pattern p = draw_pattern(rng);
    paint(*a, *b, p, rng);
    // Also at stride w, rows back to back, as the encoder's source scratch and predictions.
    std::vector<int> strides = strides_for(w);
    strides.push_back(w);
    for (const int sa : strides)
        for (const int sb : strides)
            for (const int off : kOffsets) {
                SCOPED_TRACE(testing::Message() << "pattern " << int(p) << " strides " << sa << "/" << sb << " offset "
                                                << off);
                const uint8_t* pa = align.first ? a->origin() : a->origin() + off;
                const uint8_t* pb = align.second ? b->origin() : b->origin() + off + 3;
                call(pa, align.first ? sa - sa % 16 : sa, pb, align.second ? sb - sb % 16 : sb);
            }
}

auto pair_checker(int size, alignment align) {
    return [size, align](krv_pixel_pair_fn plain, krv_pixel_pair_fn member, std::mt19937& rng) {
        each_placement(rng, krv_distortion_width[size], align,
                       [&](const uint8_t* a, int sa, const uint8_t* b, int sb) {
                           EXPECT_EQ(member(a, sa, b, sb), plain(a, sa, b, sb));
                       });
    };
}

auto x4_checker(int size, alignment align) {
    return [size, align](krv_sad_x4_fn plain, krv_sad_x4_fn member, std::mt19937& rng) {
        each_placement(rng, krv_distortion_width[size], align,
                       [&](const uint8_t* a, int sa, const uint8_t* b, int sb) {
                           int32_t got[4], want[4];
                           member(a, sa, b, sb, got);
                           plain(a, sa, b, sb, want);
                           for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], want[k]) << k;
                       });
    };
}

// Residual blocks of 9-bit samples, random or at both ends, at an even or odd stride.
auto sample_checker(int size) {
    return [size](krv_sample_pair_fn plain, krv_sample_pair_fn member, std::mt19937& rng) {
        const int w = krv_distortion_width[size], h = krv_distortion_height[size];
        const int stride = w + krv_parity::uniform(rng, 0, 9);
        const bool extreme = krv_parity::uniform(rng, 0, 2) == 0;
        std::vector<int16_t> a(size_t(stride * h)), b(size_t(stride * h));
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = int16_t(extreme ? ((rng() & 1) ? 255 : -255) : krv_parity::uniform(rng, -255, 255));
            b[i] = int16_t(extreme ? -a[i] : krv_parity::uniform(rng, -255, 255));
        }
        EXPECT_EQ(member(a.data(), stride, b.data(), stride), plain(a.data(), stride, b.data(), stride));
    };
}

auto block_checker(int size) {
    return [size](krv_sample_block_fn plain, krv_sample_block_fn member, std::mt19937& rng) {
        const int w = krv_distortion_width[size], h = krv_distortion_height[size];
        const int stride = w + krv_parity::uniform(rng, 0, 9);
        const bool extreme = krv_parity::uniform(rng, 0, 2) == 0;
        std::vector<int16_t> a(size_t(stride * h));
        for (int16_t& v : a)
            v = int16_t(extreme ? ((rng() & 1) ? 255 : -255) : krv_parity::uniform(rng, -255, 255));
        EXPECT_EQ(member(a.data(), stride), plain(a.data(), stride));
    };
}

// Equality and halves: a block against its copy, equal and then with one byte flipped at
// every seventh position of a 32x16 area, the copy at each of `b_offsets` from its origin.
auto equality_checker(int a_offset, std::vector<int> b_offsets) {
    return [a_offset, b_offsets](krv_pixel_pair_fn plain, krv_pixel_pair_fn member, std::mt19937& rng) {
        auto a = std::make_unique<area>(), b = std::make_unique<area>();
        paint(*a, *b, draw_pattern(rng), rng);
        for (int flip = -1; flip < 32 * 16; flip += 7) {
            auto c = std::make_unique<area>(*a);
            if (flip >= 0) c->origin()[(flip / 32) * kStride + flip % 32] ^= 0x40;
            const uint8_t* pa = a->origin() + a_offset;
            for (const int b_offset : b_offsets) {
                const uint8_t* pc = c->origin() + b_offset;
                EXPECT_EQ(member(pa, kStride, pc, kStride), plain(pa, kStride, pc, kStride))
                    << "flip " << flip << " offset " << b_offset;
            }
        }
    };
}

const krvCDistortion& table(uint32_t word) {
    return krv_parity::owner_for<krvCDistortion>(word, [](uint32_t w) { return krvCDistortion::Create(w); });
}

std::vector<krv_parity::parity_case> distortion_cases() {
    std::vector<krv_parity::parity_case> cases;
    auto add = [&cases](const std::string& entry, auto get, auto checker) {
        krv_parity::add_owner_entry(cases, "distortion", entry, table, get, checker);
    };
    constexpr alignment kAny{false, false}, kFirst{true, false};
    for (int i = 0; i < krv_distortion_sizes; ++i) {
        const std::string size = std::to_string(krv_distortion_width[i]) + "x" + std::to_string(krv_distortion_height[i]);
        const alignment first = i == 5 || i == 6 ? kFirst : kAny;
        add("sad" + size, [i](const krvCDistortion& d) { return d.sad[i]; }, pair_checker(i, kAny));
        add("sad2_" + size, [i](const krvCDistortion& d) { return d.sad2[i]; }, pair_checker(i, first));
        add("satd" + size, [i](const krvCDistortion& d) { return d.satd[i]; }, pair_checker(i, kAny));
        add("satd2_" + size, [i](const krvCDistortion& d) { return d.satd2[i]; }, pair_checker(i, kAny));
        add("sa8d" + size, [i](const krvCDistortion& d) { return d.sa8d[i]; }, pair_checker(i, kAny));
        add("sa8d2_" + size, [i](const krvCDistortion& d) { return d.sa8d2[i]; }, pair_checker(i, kAny));
        add("ssd" + size, [i](const krvCDistortion& d) { return d.ssd[i]; }, pair_checker(i, kAny));
        add("ssd16_" + size, [i](const krvCDistortion& d) { return d.ssd16[i]; }, sample_checker(i));
        add("sqsum16_" + size, [i](const krvCDistortion& d) { return d.sqsum16[i]; }, block_checker(i));
        if (i > 0) add("sad_x4_" + size, [i](const krvCDistortion& d) { return d.sad_x4[i]; }, x4_checker(i, first));
    }
    add("same_8x8", [](const krvCDistortion& d) { return d.same_8x8; }, equality_checker(1, {1}));
    add("same_16x16", [](const krvCDistortion& d) { return d.same_16x16; }, equality_checker(0, {3, 0}));
    add("same_16x16_aligned", [](const krvCDistortion& d) { return d.same_16x16_aligned; }, equality_checker(0, {0}));
    add("diff_halves_32x16", [](const krvCDistortion& d) { return d.diff_halves_32x16; }, equality_checker(0, {0}));
    add("diff_halves_16x8", [](const krvCDistortion& d) { return d.diff_halves_16x8; }, equality_checker(5, {5}));
    return cases;
}

}  // namespace
}  // namespace ns_util

std::vector<krv_parity::parity_case> krv_kernel_tables::distortion() { return ns_util::krv_distortion_simd_test::distortion_cases(); }
