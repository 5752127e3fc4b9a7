/*
 * Pins down the edge behaviour of small text, geometry, comparison and thread helpers. The text
 * cases treat a zero capacity as a size query and a zero result as failure. Each test builds its
 * own data, so order does not matter.
 */
#include "asproxy/share_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace share_helpers_test {

TEST(share_helpers, utf8_to_utf16_bytes_halves_the_capacity) {
    char16_t out[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
    EXPECT_EQ(utf8_to_utf16_bytes(out, 9, "abc"), 8u);
    EXPECT_EQ(std::u16string(out, 4), std::u16string(u"abc\0", 4));
    EXPECT_EQ(out[4], u'x');
    char16_t untouched[2] = {u'x', u'x'};
    // One byte halves to zero units, so the call only reports the size needed, 4 units or 8 bytes,
    // and writes nothing.
    EXPECT_EQ(utf8_to_utf16_bytes(untouched, 1, "abc"), 8u);
    EXPECT_EQ(untouched[0], u'x');
    EXPECT_EQ(utf8_to_utf16_bytes(out, 7, "abc"), 0u);  // 3 units do not hold 4
    EXPECT_EQ(utf8_to_utf16_bytes(out, 8, nullptr), 0u);
}

TEST(share_helpers, utf16_to_utf8_counts_bytes_with_the_nul) {
    char out[16] = {};
    const char16_t text[] = {u'a', 0x00e9, 0x20ac, 0xd83d, 0xde00, 0};  // a é € 😀
    EXPECT_EQ(utf16_to_utf8(nullptr, 0, text), 1 + 2 + 3 + 4 + 1);
    EXPECT_EQ(utf16_to_utf8(out, sizeof out, text), 11);
    EXPECT_STREQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(utf16_to_utf8(out, 10, text), 0);
    EXPECT_EQ(utf16_to_utf8_bytes(out, sizeof out, text), 11);
    EXPECT_EQ(utf16_to_utf8(out, sizeof out, nullptr), 0);
    // An unpaired surrogate becomes U+FFFD: 3 bytes, plus 1 for b and 1 for the NUL, makes 5.
    const char16_t lone[] = {0xd800, u'b', 0};
    EXPECT_EQ(utf16_to_utf8(out, sizeof out, lone), 5);
    // The literal is split because \xbd followed directly by b would be read as one longer hex
    // escape.
    EXPECT_STREQ(out,
                 "\xef\xbf\xbd"
                 "b");
}

TEST(share_helpers, affine_transform_adds_the_offset_last) {
    // In the last case x = 2*4 - 1*2 + 10 = 16 and y = 0.5*4 + 3*2 + 20 = 28; floats hold these
    // values exactly, so plain equality works.
    struct {
        affine_matrix_t m;
        float x, y, want_x, want_y;
    } const cases[] = {
        {{1, 0, 0, 1, 5, -3}, 2, 2, 7, -1},
        {{0, 1, -1, 0, 0, 0}, 1, 0, 0, 1},
        {{2, 0.5f, -1, 3, 10, 20}, 4, 2, 16, 28},
    };
    for (const auto& c : cases) {
        float x = c.x, y = c.y;
        transform_point_affine(&x, &y, c.m);
        EXPECT_EQ(x, c.want_x);
        EXPECT_EQ(y, c.want_y);
    }
}

TEST(share_helpers, float_near_is_strict_and_refuses_nan) {
    EXPECT_TRUE(float_near(0.01f, 0.0f));  // float 0.01 lies just below the double 0.01
    EXPECT_FALSE(float_near(0.0101f, 0.0f));
    EXPECT_TRUE(float_near(-1.005f, -1.0f));
    EXPECT_FALSE(float_near(std::numeric_limits<float>::quiet_NaN(), 0.0f));
    EXPECT_FALSE(float_near(0.0f, std::numeric_limits<float>::quiet_NaN()));
}

TEST(share_helpers, owner_thread_is_the_one_that_made_the_object) {
    const tvn::thread_checker object;
    EXPECT_EQ(is_owner_thread(object), 1);
    // Starts at -1, which is neither expected answer; the join makes the thread's write visible
    // before the check.
    int other = -1;
    std::thread([&] { other = is_owner_thread(object); }).join();
    EXPECT_EQ(other, 0);
}

}  // namespace
