// The text formatter: numbers in every radix against printf, std::to_chars and std::bitset;
// the room rules; cutting at the end of the buffer.
#include <gtest/gtest.h>

#include <bitset>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/platform/util/text_stream.h"
#include "common/platform/util/uuid.h"

namespace text_stream_test {

using tvn::text_stream_t;

// What printf and the standard library make of v in the given radix.
template <class T>
std::string reference(T v, int radix) {
    using U = std::make_unsigned_t<T>;
    // Widening goes through the unsigned type of the same size, so a negative value gains no extra
    // sign bits: int8_t -1 becomes 0xFF, which prints as "FF" in hex and as eight ones in binary.
    const auto bits = static_cast<unsigned long long>(static_cast<U>(v));
    char buf[80];
    switch (radix) {
        case 16:
            // The field width is two digits per byte, filled with zeros: uint32_t 255 gives
            // "000000FF".
            std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(2 * sizeof(T)), bits);
            return buf;
        // Radix 256 is the stream's code for hexadecimal in lower case, not a number base.
        case 256:
            std::snprintf(buf, sizeof buf, "%0*llx", static_cast<int>(2 * sizeof(T)), bits);
            return buf;
        case 2:
            return std::bitset<8 * sizeof(T)>(bits).to_string();
        case 8: {
            // Octal is signed and unpadded, unlike hex and binary, which show the bit pattern. For
            // an unsigned T the test is false, so bits is used as it stands.
            const bool negative = v < 0;
            // The negation is done in unsigned arithmetic because the lowest int64_t has no
            // positive counterpart. int8_t -128 widens to long long -128, and 0 minus that is 128,
            // printed as "-200".
            const auto magnitude =
                negative ? 0ull - static_cast<unsigned long long>(static_cast<long long>(v)) : bits;
            std::snprintf(buf, sizeof buf, "%s%llo", negative ? "-" : "", magnitude);
            return buf;
        }
        default: {
            // to_chars writes no terminating zero, so the end of the text comes from r.ptr. It
            // also prints the 8-bit types as numbers, not as characters.
            const auto r = std::to_chars(buf, buf + sizeof buf, v);
            return std::string(buf, r.ptr);
        }
    }
}

// Writes v to a fresh stream and returns the text. The expectations run for each value passed in,
// so the callers need not look at good() or the terminator themselves.
template <class T>
std::string written(T v, int radix) {
    // The widest text is 64 binary digits, so 128 bytes leave room for any type and radix used
    // here and good() has to hold.
    char buf[128];
    text_stream_t s(buf, sizeof buf);
    s.set_radix(radix);
    s << v;
    EXPECT_TRUE(s.good());
    EXPECT_EQ(s.length(), std::strlen(buf)) << "text is zero-terminated at its length";
    return std::string(buf, s.length());
}

template <class T>
void check_type(uint64_t seed) {
    using L = std::numeric_limits<T>;
    // Besides the limits, these sit where the digit count changes: 7 is one octal digit and 8 is
    // two.
    std::vector<T> values = {L::min(), L::max(), T(0), T(1), T(7), T(8), T(126), T(127)};
    if constexpr (L::is_signed) {
        for (T v : {T(-1), T(-8), T(-127), T(-128)})
            values.push_back(v);
    }
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 rng(seed);
    // The random shift of 0 to 63 bits spreads the values over short and long numbers. Without it
    // nearly all 64-bit values would have close to the full number of digits.
    for (int i = 0; i < 3000; ++i)
        values.push_back(static_cast<T>(rng() >> (rng() % 64)));
    for (int radix : {2, 8, 10, 16, 256}) {
        // The unary plus promotes int8_t and uint8_t to int, so a failure shows the number and not
        // a character.
        for (T v : values)
            ASSERT_EQ(written(v, radix), reference(v, radix)) << "radix " << radix << " value " << +v;
    }
}

TEST(text_stream, integers_in_every_radix_agree_with_printf) {
    check_type<int8_t>(1);
    check_type<uint8_t>(2);
    check_type<int16_t>(3);
    check_type<uint16_t>(4);
    check_type<int32_t>(5);
    check_type<uint32_t>(6);
    check_type<int64_t>(7);
    check_type<uint64_t>(8);
}

TEST(text_stream, small_cases_from_the_rules) {
    struct c {
        const char* name;
        std::string text;
        const char* expect;
    };
    // These expectations are written out by hand, so they also catch an error that written() and
    // reference() might share.
    const c cases[] = {
        {"int8 -1 dec", written(int8_t(-1), 10), "-1"},
        {"int8 -1 hex", written(int8_t(-1), 16), "FF"},
        {"int8 -1 lower hex", written(int8_t(-1), 256), "ff"},
        {"int8 -1 bin", written(int8_t(-1), 2), "11111111"},
        {"int32 -8 oct", written(int32_t(-8), 8), "-10"},
        {"uint32 255 hex", written(uint32_t(255), 16), "000000FF"},
        {"uint32 0 oct", written(uint32_t(0), 8), "0"},
        {"int64 min oct", written(std::numeric_limits<int64_t>::min(), 8), "-1000000000000000000000"},
    };
    for (const auto& t : cases)
        EXPECT_EQ(t.text, t.expect) << t.name;
}

// The numeric writers check the room against the widest value of the type, whatever the
// value: one byte less than the table's figure refuses, the figure itself accepts.
template <class T>
void check_room(int radix, uint32_t need) {
    // room counts the bytes for text only. The stream is given room + 1 because the terminating
    // zero takes the last one.
    for (uint32_t room : {need - 1, need}) {
        // The eight '#' bytes behind the stream's part are a guard: buf[room + 1] is the first
        // byte that the stream must leave alone.
        std::vector<char> buf(room + 1 + 8, '#');
        text_stream_t s(buf.data(), room + 1);
        s.set_radix(radix);
        // The value 1 is one digit in decimal, yet a refusal at need - 1 is expected, which shows
        // that the type decides and not the value.
        s << T(1);
        const bool fits = room >= need;
        EXPECT_EQ(s.good(), fits) << "radix " << radix << " size " << sizeof(T) << " room " << room;
        EXPECT_EQ(s.length() > 0, fits);
        EXPECT_EQ(buf[room + 1], '#') << "wrote past the buffer";
    }
}

TEST(text_stream, numbers_need_room_for_the_widest_value) {
    // Outside octal each figure is the longest text of the type plus one. Decimal int8_t is
    // "-128", so 4 + 1 = 5, while uint8_t is "255", so 3 + 1 = 4. From 16 bits up both signs share
    // a column: uint32_t needs 12 as int32_t does, though its longest text is a character shorter.
    struct need {
        int radix;
        uint32_t i8, u8, i16, i32, i64;
    };
    // Octal needs the actual digits: 1 is one digit.
    const need table[] = {{2, 9, 9, 17, 33, 65},
                          {10, 5, 4, 7, 12, 21},
                          {16, 3, 3, 5, 9, 17},
                          {256, 3, 3, 5, 9, 17},
                          {8, 2, 2, 2, 2, 2}};
    for (const auto& n : table) {
        check_room<int8_t>(n.radix, n.i8);
        check_room<uint8_t>(n.radix, n.u8);
        check_room<int16_t>(n.radix, n.i16);
        check_room<uint16_t>(n.radix, n.i16);
        check_room<int32_t>(n.radix, n.i32);
        check_room<uint32_t>(n.radix, n.i32);
        check_room<int64_t>(n.radix, n.i64);
        check_room<uint64_t>(n.radix, n.i64);
    }
}

TEST(text_stream, good_tells_whether_the_last_number_fitted) {
    char buf[12];
    text_stream_t s(buf, sizeof buf);  // room 11
    // A decimal int32_t needs room 12, one more than there is, so even a single digit is refused
    // and nothing is written.
    s << int32_t(7);
    EXPECT_FALSE(s.good());
    EXPECT_EQ(s.length(), 0u);
    s << "abc" << std::string("xyz");
    EXPECT_FALSE(s.good()) << "texts leave good as it is";
    // Six of the 11 bytes are used, which leaves 5, and a decimal uint8_t needs 4. The success
    // sets good again.
    s << uint8_t(7);
    EXPECT_TRUE(s.good());
    EXPECT_STREQ(buf, "abcxyz7");
    s.set_radix(16) << "x";
    EXPECT_TRUE(s.good());
}

TEST(text_stream, texts_are_cut_and_blocks_are_all_or_nothing) {
    char buf[8];
    text_stream_t s(buf, sizeof buf);  // room 7
    s << "hello, world";
    EXPECT_STREQ(buf, "hello, ");
    EXPECT_EQ(s.room(), 0u);

    s.reset();
    s << std::string("0123456") << "";
    EXPECT_STREQ(buf, "0123456") << "a block that fills the room exactly";
    s.reset();
    s << "ab";
    // write takes the whole block or nothing, unlike the literal above, which was cut after 7
    // characters.
    s.write("0123456789", 6);
    EXPECT_STREQ(buf, "ab") << "6 bytes in room 5: nothing";
    s.write("0123456789", 5);
    EXPECT_STREQ(buf, "ab01234");
}

TEST(text_stream, hexadecimal_radixes_dump_texts) {
    struct c {
        int radix;
        const char* text;
        uint32_t size;
        const char* expect;
    };
    const c cases[] = {
        {16, "ab", 64, "6162"},
        {256, "\xfe\x01", 64, "fe01"},
        {16, "abc", 6, "6162"},  // room 5: the third pair no longer fits
        {10, "ab", 64, "ab"},
    };
    for (const auto& t : cases) {
        std::vector<char> buf(t.size);
        text_stream_t s(buf.data(), t.size);
        s.set_radix(t.radix);
        s << t.text;
        EXPECT_STREQ(buf.data(), t.expect) << t.text;
        // good stays true even for the text that was cut, because only numbers change it.
        EXPECT_TRUE(s.good());
    }
}

TEST(text_stream, capacity_zero_stays_empty) {
    // The 'x' makes the last check meaningful: buf[0] can be 0 only if the stream wrote its
    // terminator.
    char buf[1] = {'x'};
    text_stream_t s(buf, 1);
    s << "abc" << int8_t(1) << 1.5 << 2.5f << static_cast<const void*>(buf) << std::string("z");
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(buf[0], 0);
}

TEST(text_stream, pointers_print_all_sixteen_digits_and_keep_the_radix) {
    char buf[64];
    text_stream_t s(buf, sizeof buf);
    // Radix 2 is set to show that the pointer writer uses hexadecimal whatever the radix is, and
    // leaves the setting as it found it.
    s.set_radix(2);
    s << reinterpret_cast<const void*>(0x1a2b) << " " << reinterpret_cast<const void*>(0xFEDCBA9876543210ull);
    EXPECT_STREQ(buf, "0x0000000000001a2b 0xfedcba9876543210");
    EXPECT_EQ(s.radix(), 2);
    char ref[32];
    std::snprintf(ref, sizeof ref, "0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(buf)));
    s.reset();
    s << static_cast<const void*>(buf);
    EXPECT_STREQ(buf, ref);
}

TEST(text_stream, floating_point_values) {
    struct c {
        std::string text;
        const char* expect;
    };
    auto f = [](auto v, uint32_t size = 64) {
        std::vector<char> buf(size);
        text_stream_t s(buf.data(), size);
        // The "<" goes first so that a refused number shows up as "<" alone, distinct from a
        // stream that wrote nothing at all. It also takes one byte of the room.
        s << "<" << v;
        return std::string(buf.data());
    };
    // A float gets two decimals and the double 0.125 gets four, but the double -1e19 comes out
    // with two. In the last case size 6 means room 5, and after "<" four characters of the number
    // remain.
    const c cases[] = {
        {f(1.999f), "<2.00"},
        {f(-0.5f), "<-0.50"},
        {f(0.125), "<0.1250"},
        {f(3e9f), "<3000000000.00"},
        {f(-1e19), "<-10000000000000000000.00"},
        {f(std::numeric_limits<double>::infinity()), "<inf"},
        {f(std::numeric_limits<float>::quiet_NaN()), "<"},
        {f(12.5f, 7), "<"},  // "12.50" and its zero need room 6; room is 5
        {f(12.5f, 8), "<12.50"},
        {f(3e9f, 6), "<3000"},  // beyond the fixed-point range: printf's text, cut
    };
    for (const auto& t : cases)
        EXPECT_EQ(t.text, t.expect);
}

TEST(text_stream, identifiers_addresses_and_wide_texts) {
    char buf[128];
    text_stream_t s(buf, sizeof buf);
    const uint16_t words[8] = {0xfe80, 0, 0, 0, 0x1, 0x2ab, 0xcdef, 0x1};
    s.set_radix(10).write_ipv6(words);
    EXPECT_STREQ(buf, "FE80:0000:0000:0000:0001:02AB:CDEF:0001");
    EXPECT_EQ(s.radix(), 10);

    s.reset();
    // The first 64-bit half fills the groups of 8, 4 and 4 digits, the second those of 4 and 12.
    s << tvn::uuid_t{0x0123456789abcdefull, 0xfedcba9876543210ull} << " " << true << false;
    EXPECT_STREQ(buf, "01234567-89AB-CDEF-FEDC-BA9876543210 truefalse");

    s.reset();
    s << L"w\u0141x" << std::wstring(L"yz");
    EXPECT_STREQ(buf, "wAxyz") << "U+0141 narrows to its low byte 0x41";
}

}  // namespace
