/*
 * Converts text between UTF-8 and wide characters or UTF-16 units and compares the results with
 * fixed tables. The null-terminated converters return a code and hand back a new array with its
 * length, which leaves out the terminator; the UTF-16 pair works on whole string objects, so a NUL
 * is ordinary data there. Input that is not valid Unicode is not refused: it becomes U+FFFD and
 * the conversion goes on.
 */
#include "common/platform/util/wide_mb.h"

#include <gtest/gtest.h>

#include <string>

namespace wide_mb_test {

TEST(wide_mb, converts_both_ways_and_terminates) {
    struct conv_case {
        const char* name;
        std::wstring wide;
        std::string mb;
    };
    const conv_case cases[] = {
        {"empty", L"", ""},
        {"ascii", L"Vexo-user", "Vexo-user"},
        {"two-byte", L"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
        {"three-byte", L"\u4e2d\u6587", "\xe4\xb8\xad\xe6\x96\x87"},
        {"four-byte", L"\U0001F600", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<char[]> mb;
        // Starts non-zero, so the empty text has to write a 0.
        size_t count = 99;
        ASSERT_EQ(tvn::wide_to_mb(c.wide.c_str(), mb, count), 0);
        EXPECT_EQ(count, c.mb.size());
        EXPECT_EQ(std::string(mb.get(), count), c.mb);
        EXPECT_EQ(mb[count], '\0');
        std::unique_ptr<wchar_t[]> wide;
        ASSERT_EQ(tvn::mb_to_wide(c.mb.c_str(), wide, count), 0);
        EXPECT_EQ(count, c.wide.size());
        EXPECT_EQ(std::wstring(wide.get(), count), c.wide);
        EXPECT_EQ(wide[count], L'\0');
    }
}

// A cut-off sequence counts as one error: E4 B8 gives a single U+FFFD and the z behind it
// survives. Bytes that cannot form the start of a valid sequence count singly, so C0 AF gives two
// and ED A0 80, an encoded surrogate, gives three.
TEST(wide_mb, malformed_input_becomes_replacement_characters) {
    struct bad_case {
        const char* name;
        std::string mb;
        std::wstring wide;
    };
    const bad_case cases[] = {
        {"lone continuation", "a\x80z", L"a\ufffdz"},
        {"truncated at the end", "a\xe4\xb8", L"a\ufffd"},
        {"truncated before ascii", "\xe4\xb8z", L"\ufffdz"},
        {"overlong", "\xc0\xaf", L"\ufffd\ufffd"},
        {"surrogate", "\xed\xa0\x80", L"\ufffd\ufffd\ufffd"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<wchar_t[]> wide;
        size_t count = 0;
        ASSERT_EQ(tvn::mb_to_wide(c.mb.c_str(), wide, count), 0);
        EXPECT_EQ(std::wstring(wide.get(), count), c.wide);
    }
    // A surrogate and a value above 0x10FFFF each turn into EF BF BD. The second one needs a
    // wchar_t wider than 16 bits.
    const wchar_t not_scalar[] = {wchar_t(0xD800), wchar_t(0x110000), 0};
    std::unique_ptr<char[]> mb;
    size_t count = 0;
    ASSERT_EQ(tvn::wide_to_mb(not_scalar, mb, count), 0);
    EXPECT_EQ(std::string(mb.get(), count), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(wide_mb, utf16_units_of_a_counted_text) {
    struct u16_case {
        const char* name;
        std::string mb;
        std::u16string units;
    };
    const u16_case cases[] = {
        {"empty", "", u""},
        {"NUL inside counts", std::string("\xc3\xa9\0z", 4), std::u16string(u"\u00e9\0z", 3)},
        {"surrogate pair", "\xf0\x9f\x98\x80", u"\U0001F600"},
        {"cut before the end", "a\xe4\xb8", u"a\ufffd"},
        {"broken then NUL", std::string("\xe4\0", 2), std::u16string(u"\ufffd\0", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Old content has to be replaced and not added to, even when the text is empty.
        std::u16string units = u"stale";
        tvn::utf8_to_utf16(c.mb, units);
        EXPECT_EQ(units, c.units);
    }
}

TEST(wide_mb, utf16_units_become_utf8_with_lone_surrogates_replaced) {
    struct units_case {
        const char* name;
        std::u16string units;
        std::string mb;
    };
    const units_case cases[] = {
        {"ascii and a NUL", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {"two- and three-byte forms", u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
        {"a pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
        {"high surrogate alone at the end", u"x\xd83d", "x\xef\xbf\xbd"},
        {"low surrogate first", u"\xde00y", "\xef\xbf\xbdy"},
        {"reversed pair", u"\xde00\xd83d", "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "stale";
        tvn::utf16_to_utf8(c.units, out);
        EXPECT_EQ(out, c.mb);
        // Well-formed text comes back unchanged.
        std::u16string back;
        tvn::utf8_to_utf16(out, back);
        // A lone surrogate cannot be recovered once it is U+FFFD, so only rows without one in the
        // output are compared with their source.
        if (out.find("\xef\xbf\xbd") == std::string::npos) {
            EXPECT_EQ(back, c.units);
        }
    }
}

TEST(wide_mb, null_string_answers_2) {
    std::unique_ptr<char[]> mb;
    std::unique_ptr<wchar_t[]> wide;
    size_t count = 0;
    // Null is an error, unlike the empty text, which answers 0 with a count of 0.
    EXPECT_EQ(tvn::wide_to_mb(nullptr, mb, count), 2);
    EXPECT_EQ(tvn::mb_to_wide(nullptr, wide, count), 2);
}

}  // namespace
