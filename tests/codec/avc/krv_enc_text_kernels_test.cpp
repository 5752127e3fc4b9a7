// The text quantiser's line analysis: worked blocks at every level this processor has, each
// member against the portable form under the owner's conditions (cleared counts, thresholds
// up to 254, non-zero 16-bit masks), and where the portable forms differ outside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/avc/krv_enc_text_kernels.h"
#include "codec/kernel_parity.h"
#include "codec/util/krv_cpu.h"

namespace krv_enc_text_kernels_test {

using namespace ns_avc;
using krv_parity::guarded;
using krv_parity::missing_level;
namespace cpu = ns_util::krv_cpu;

// The flag words whose members this processor runs, portable first.
std::vector<uint32_t> words_here() {
    std::vector<uint32_t> w{0};
    for (const uint32_t level : {cpu::sse2, cpu::sse2 | cpu::sse41, cpu::sse41, cpu::popcnt, cpu::detected})
        if (missing_level(level).empty()) w.push_back(level);
    return w;
}

// A block at an odd address and stride, as a text quantiser's macroblock copy need not be
// aligned.
struct text_block {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(16 * 37 + 3, 0xcc);
    const uint8_t* pix() const { return bytes.data() + 3; }
    void set(int y, int x, int v) { bytes[3 + y * 37 + x] = static_cast<uint8_t>(v); }
    static constexpr int32_t stride = 37;
};

struct lines {
    uint32_t mask;
    std::array<uint16_t, 2> flat;
    std::vector<uint8_t> ranges;
    bool operator==(const lines&) const = default;
};

lines analyse(krv_line_ranges_fn f, int n, const text_block& b, uint32_t threshold) {
    guarded<uint8_t> ranges(2 * n, 16);
    lines out{};
    out.mask = f(b.pix(), text_block::stride, threshold, out.flat.data(), ranges.data());
    EXPECT_TRUE(ranges.guards_intact());
    out.ranges.assign(ranges.data(), ranges.data() + 2 * n);
    return out;
}

TEST(text_lines, worked_blocks) {
    for (const uint32_t word : words_here()) {
        SCOPED_TRACE(testing::Message() << "word " << word);
        const krvTextLineKernels k = krvChooseTextLineKernels(word);
        text_block one;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                one.set(y, x, 200);
        EXPECT_EQ(analyse(k.LineRanges8x8, 8, one, 0),
                  (lines{0x00ff00ff, {8, 8}, std::vector<uint8_t>(16, 0)}));
        EXPECT_EQ(analyse(k.LineRanges16x16, 16, one, 0),
                  (lines{0xffffffff, {16, 16}, std::vector<uint8_t>(32, 0)}));

        // Constant rows of 3r: every column ranges over 45, so the columns count only from a
        // threshold of 45 on.
        text_block rows;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                rows.set(y, x, 3 * y);
        std::vector<uint8_t> ranges(16, 0);
        ranges.resize(32, 45);
        EXPECT_EQ(analyse(k.LineRanges16x16, 16, rows, 24), (lines{0x0000ffff, {16, 0}, ranges}));
        EXPECT_EQ(analyse(k.LineRanges16x16, 16, rows, 45), (lines{0xffffffff, {16, 0}, ranges}));

        // One ramp per row and column of the 8x8 block: row r rises by r, column c by 2c.
        text_block ramps;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                ramps.set(y, x, 10 + x * y + (x == 0 ? 2 * y * y : 0));
        const lines got = analyse(k.LineRanges8x8, 8, ramps, 14);
        // Row y spans 10 + y .. 10 + 7y and 10 + 2y² at x = 0; column x ≥ 1 spans 7x, column 0
        // spans 98.
        EXPECT_EQ(got.ranges,
                  (std::vector<uint8_t>{0, 6, 12, 18, 28, 45, 66, 91, 98, 7, 14, 21, 28, 35, 42, 49}));
        EXPECT_EQ(got.mask, 0x00060007u);
        EXPECT_EQ(got.flat, (std::array<uint16_t, 2>{1, 0}));

        alignas(16) const uint8_t r8[16] = {0, 5, 1, 9, 2, 3, 0, 200, 4, 4, 4, 4, 0, 0, 0, 1};
        EXPECT_EQ(k.ClampedRangeSums8(r8, 2), (0u + 3 + 1 + 3 + 2 + 3 + 0 + 3) | (3u * 4 + 1) << 16);
        alignas(16) uint8_t r16[32];
        for (int i = 0; i < 32; ++i)
            r16[i] = static_cast<uint8_t>(i * 9);
        // Rows 0, 9, ..., 135 capped at 25; columns 144 to 252 capped, then bytes 261, 270 and
        // 279, which wrap to 5, 14 and 23.
        EXPECT_EQ(k.ClampedRangeSums16(r16, 24), (0u + 9 + 18 + 13 * 25) | (13u * 25 + 5 + 14 + 23) << 16);
        EXPECT_EQ(k.ClampedRangeSums16(r16, 254), (9u * 120) | (9u * (16 + 28) * 13 / 2 + 5 + 14 + 23) << 16);

        EXPECT_EQ(k.LowestSetBit16(0x0008), 3u);
        EXPECT_EQ(k.LowestSetBit16(0x8000), 15u);
        EXPECT_EQ(k.PopCount16(0x8001), 2u);
        EXPECT_EQ(k.PopCount16(0xffff), 16u);
    }
}

TEST(text_lines, members_equal_the_portable_forms) {
    const krvTextLineKernels plain = krvChooseTextLineKernels(0);
    std::mt19937 rng(211);
    for (const uint32_t word : words_here()) {
        if (word == 0) continue;
        SCOPED_TRACE(testing::Message() << "word " << word);
        const krvTextLineKernels k = krvChooseTextLineKernels(word);
        for (int trial = 0; trial < 3000; ++trial) {
            // Random, two-colour, nearly flat and 0/255 blocks, with flat lines planted.
            text_block b;
            const int kind = trial % 4, base = static_cast<int>(rng() % 256),
                      spread = 1 + static_cast<int>(rng() % 30);
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    int v = static_cast<int>(rng() % 256);
                    if (kind == 1) v = rng() % 2 ? base : 255 - base;
                    if (kind == 2)
                        v = std::clamp(base + static_cast<int>(rng() % spread) - spread / 2, 0, 255);
                    if (kind == 3) v = rng() % 2 ? 255 : 0;
                    b.set(y, x, v);
                }
            for (int planted = static_cast<int>(rng() % 3); planted > 0; --planted) {
                const int at = static_cast<int>(rng() % 16);
                for (int i = 0; i < 16; ++i)
                    rng() % 2 ? b.set(at, i, base) : b.set(i, at, base);
            }
            const uint32_t threshold = rng() % 4 ? rng() % 25 : rng() % 255;
            ASSERT_EQ(analyse(k.LineRanges8x8, 8, b, threshold),
                      analyse(plain.LineRanges8x8, 8, b, threshold))
                << "trial " << trial;
            ASSERT_EQ(analyse(k.LineRanges16x16, 16, b, threshold),
                      analyse(plain.LineRanges16x16, 16, b, threshold))
                << "trial " << trial;
            alignas(16) uint8_t ranges[32];
            for (uint8_t& r : ranges)
                r = static_cast<uint8_t>(rng() % (trial % 2 ? 256 : 40));
            ASSERT_EQ(k.ClampedRangeSums8(ranges, threshold), plain.ClampedRangeSums8(ranges, threshold));
            ASSERT_EQ(k.ClampedRangeSums16(ranges, threshold), plain.ClampedRangeSums16(ranges, threshold));
        }
        for (uint32_t mask = 1; mask < 0x10000; ++mask) {
            ASSERT_EQ(k.PopCount16(mask), plain.PopCount16(mask)) << mask;
            ASSERT_EQ(k.LowestSetBit16(mask), plain.LowestSetBit16(mask)) << mask;
        }
    }
}

// Outside the owner's conditions the portable forms keep their own rules: counts added to the
// caller's, the whole threshold compared, 255 for an empty mask, high bits not counted.
TEST(text_lines, portable_forms_outside_the_owners_conditions) {
    const krvTextLineKernels plain = krvChooseTextLineKernels(0);
    text_block b;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            b.set(y, x, x == 5 ? 0 : 100);
    uint16_t flat[2] = {5, 7};
    alignas(16) uint8_t ranges[32];
    EXPECT_EQ(plain.LineRanges16x16(b.pix(), text_block::stride, 0x100 + 50, flat, ranges), 0xffffffffu);
    EXPECT_EQ(flat[0], 5);
    EXPECT_EQ(flat[1], 7 + 16);
    EXPECT_EQ(plain.LowestSetBit16(0), 255u);
    EXPECT_EQ(plain.PopCount16(0xffff0001), 1u);
    EXPECT_EQ(plain.ClampedRangeSums8(ranges, 255) & 0xffff, 8u * 100);
}

}  // namespace
