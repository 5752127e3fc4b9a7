/*
 * Checks two helpers against fixed answers: colours packed into a 32-bit word and back, and UTF-8
 * turned into UTF-16 with its terminator counted.
 */
#include "asproxy/common/text_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace text_helpers_test {

TEST(annotation_colour, packs_r_g_b_then_truncated_alpha) {
    struct {
        // Red lands in the lowest byte, alpha in the top one. Alpha is scaled by 255 and cut: 0.5
        // gives 127.5, so 0x7f. Channels keep their low 8 bits: 256 becomes 0.
        annot_color_t color;
        uint32_t packed;
    } const cases[] = {
        {{1.0f, 1, 2, 3}, 0xff030201u},
        {{0.5f, 0, 0, 0}, 0x7f000000u},
        {{0.999f, 0, 0, 0}, 0xfe000000u},
        {{0.0f, 256, 255, 511}, 0x00ffff00u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(annot_color_to_rgba(c.color), c.packed) << c.color.alpha << " " << c.color.r;
    for (uint32_t alpha = 0; alpha < 256; ++alpha) {
        const uint32_t packed = alpha << 24 | 0x00a0b0c0u;
        EXPECT_EQ(annot_color_to_rgba(annot_color_from_rgba(packed)), packed) << alpha;
    }
}

TEST(annotation_text, utf8_to_utf16_answers_units_with_the_terminator) {
    char16_t out[4] = {u'x', u'x', u'x', u'x'};
    // Without a usable buffer the answer is the size to allocate: 3 units plus the terminator.
    EXPECT_EQ(utf8_to_utf16(nullptr, 0, "abc"), 4);
    EXPECT_EQ(utf8_to_utf16(out, -1, "abc"), 4);
    EXPECT_EQ(out[0], u'x');
    EXPECT_EQ(utf8_to_utf16(out, 4, "abc"), 4);
    EXPECT_EQ(std::u16string(out, 4), std::u16string(u"abc\0", 4));
    EXPECT_EQ(utf8_to_utf16(out, 3, "abc"), 0);
    EXPECT_EQ(utf8_to_utf16(out, 4, nullptr), 0);
    // Malformed input is not refused: a truncated sequence becomes one U+FFFD.
    char16_t wide[4] = {};
    EXPECT_EQ(utf8_to_utf16(wide, 4,
                            "a\xe2\x82"
                            "b"),
              4);
    EXPECT_EQ(std::u16string(wide, 3), u"a\ufffdb");
}

}  // namespace
