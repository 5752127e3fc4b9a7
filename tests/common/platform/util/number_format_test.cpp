// Number-to-text routines, checked against std::to_chars and printf.
#include <gtest/gtest.h>

#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "common/platform/util/str_util.h"
#include "common/platform/util/ui8_dict.h"

namespace number_format_test {

template <class T>
std::string to_chars_text(T v) {
    // to_chars adds no terminator, so the string is cut at r.ptr. The longest 64-bit text has 20
    // characters, so 32 bytes hold every integer type used here and the error code needs no check.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Runs one of the format_* routines into a buffer whose tail is poisoned, so that the test
// sees the terminator and any write past the widest text.
template <class T>
std::pair<std::string, int32_t> run(void (*fn)(T, char*, int32_t*), T v, size_t widest) {
    // The tail must reach past index widest, so widest has to stay below 40; the largest one
    // passed is 21.
    char buf[40];
    std::memset(buf, '#', sizeof buf);
    int32_t count = -1;
    fn(v, buf, &count);
    // widest counts the terminator, which makes buf[widest] the first byte no value may touch. For
    // uint8_t, "255" and its terminator take indexes 0 to 3, and index 4 must still hold the
    // poison.
    EXPECT_EQ(buf[widest], '#') << "wrote past the widest text";
    EXPECT_EQ(buf[std::strlen(buf)], 0);
    return {std::string(buf), count};
}

template <class T>
void check_against_to_chars(void (*fn)(T, char*, int32_t*), size_t widest, uint64_t seed) {
    using L = std::numeric_limits<T>;
    // The 8-bit limits and the changes from one to two and from two to three digits are tried for
    // every type; for unsigned types min() simply repeats 0.
    std::vector<T> values = {L::min(), L::max(), T(0),   T(1),   T(7),  T(9),
                             T(10),    T(99),    T(100), T(126), T(127)};
    // These do not fit in 8 bits and would only wrap round to values that are already covered.
    if constexpr (sizeof(T) > 1) {
        for (T v : {T(254), T(255), T(256), T(999), T(1000)})
            values.push_back(v);
    }
    if constexpr (L::is_signed) {
        for (T v : {T(-1), T(-9), T(-10), T(-127), T(-128), T(L::min() + 1)})
            values.push_back(v);
        if constexpr (sizeof(T) > 1) values.push_back(T(-129));
    }
    if constexpr (sizeof(T) >= 4) {
        // p - 1 and p lie on the two sides of a change in digit count, such as 99999 and 100000.
        // Stopping at max / 10 keeps p from growing past T: for uint32_t the last p is 100000000,
        // and the next one, 1000000000, ends the loop.
        for (uint64_t p = 10; p <= static_cast<uint64_t>(L::max()) / 10; p *= 10) {
            values.push_back(T(p - 1));
            values.push_back(T(p));
            if constexpr (L::is_signed) values.push_back(T(-static_cast<int64_t>(p)));
        }
        // Both sides of the point where a value stops fitting in 32 bits.
        if constexpr (sizeof(T) == 8) {
            values.push_back(T(0xFFFFFFFEull));
            values.push_back(T(0xFFFFFFFFull));
            values.push_back(T(0x100000000ull));
        }
    }
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 20000; ++i) {
        // Random magnitudes of every length, not only huge ones.
        const uint64_t bits = rng() >> (rng() % 64);
        // The cast keeps the low bits, so signed types get negative values as well.
        values.push_back(static_cast<T>(bits));
    }
    for (T v : values) {
        const auto [text, count] = run(fn, v, widest);
        const std::string expect = to_chars_text(v);
        // The unary plus promotes 8-bit values to int; without it a failure would print them as
        // characters.
        ASSERT_EQ(text, expect) << "value " << +v;
        // The routines report the length with the terminator, so 255 gives 4.
        ASSERT_EQ(count, static_cast<int32_t>(expect.size() + 1)) << "value " << +v;
    }
}

TEST(number_format, integers_agree_with_to_chars) {
    // Each widest is the longest text plus its terminator: "-128" needs 5, "-2147483648" needs 12,
    // and both 64-bit types reach 20 characters and need 21.
    check_against_to_chars<uint8_t>(tvn::format_u8, 4, 1);
    check_against_to_chars<int8_t>(tvn::format_i8, 5, 2);
    check_against_to_chars<uint32_t>(tvn::format_u32, 11, 3);
    check_against_to_chars<int32_t>(tvn::format_i32, 12, 4);
    check_against_to_chars<uint64_t>(tvn::format_u64, 21, 5);
    check_against_to_chars<int64_t>(tvn::format_i64, 21, 6);
}

TEST(number_format, byte_dictionaries_hold_every_value) {
    for (uint32_t v = 0; v < 256; ++v) {
        const auto& e = tvn::ui8_dict_t::decimal(v);
        EXPECT_EQ(std::string(e.text), to_chars_text(v));
        EXPECT_EQ(e.length, static_cast<int32_t>(to_chars_text(v).size() + 1));
        // The text is read with an explicit length of 8, so the test does not depend on a
        // terminator. The highest bit comes first: 5 reads "00000101".
        EXPECT_EQ(std::string(tvn::ui8_dict_t::base2(static_cast<uint8_t>(v)), 8),
                  std::bitset<8>(v).to_string());
    }
    // 300 - 256 is 44, and comparing addresses shows that both calls reach the same entry.
    EXPECT_EQ(&tvn::ui8_dict_t::decimal(300), &tvn::ui8_dict_t::decimal(44)) << "taken modulo 256";
}

TEST(number_format, bit_reads_one_position) {
    // 9 is neither possible bit value, so the first call has to write its answer. In 0x81 only the
    // two end bits are set: positions 0 and 7 read 1 and position 6 reads 0. Position 8 is outside
    // the byte and gives 999.
    uint8_t out = 9;
    EXPECT_EQ(tvn::ui8_dict_t::bit(0, 0x81, &out), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(tvn::ui8_dict_t::bit(6, 0x81, &out), 0);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(tvn::ui8_dict_t::bit(7, 0x81, &out), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(tvn::ui8_dict_t::bit(8, 0x81, &out), 999);
}

std::string f32(float v) {
    char buf[40];
    std::memset(buf, '#', sizeof buf);
    const int32_t count = tvn::format_f32(v, buf);
    // A count of 0 means the value was refused. The first poisoned byte then tells whether the
    // buffer was left alone, which is what the refused cases expect.
    if (count == 0) return buf[0] == '#' ? "<nothing>" : "<touched>";
    EXPECT_EQ(count, static_cast<int32_t>(std::strlen(buf) + 1));
    return buf;
}

std::string f64(double v) {
    char buf[40];
    std::memset(buf, '#', sizeof buf);
    const int32_t count = tvn::format_f64(v, buf);
    if (count == 0) return buf[0] == '#' ? "<nothing>" : "<touched>";
    EXPECT_EQ(count, static_cast<int32_t>(std::strlen(buf) + 1));
    return buf;
}

TEST(number_format, fixed_point_edges) {
    struct c32 {
        float v;
        const char* text;
    };
    // Rounding may carry into the whole part (99.999 becomes 100.00), and exact ties go away from
    // zero, so 0.125 gives 0.13. -1.005f is stored as about -1.004999995, just short of a tie, and
    // gives -1.00. 2147483520 is the largest float below 2^31; from 2^31 on, in either direction,
    // nothing is written.
    const c32 floats[] = {
        {1.999f, "2.00"},
        {0.995f, "1.00"},
        {-0.5f, "-0.50"},
        {3e9f, "<nothing>"},
        {0.0f, "0.00"},
        {0.125f, "0.13"},
        {-0.125f, "-0.13"},
        {-1.005f, "-1.00"},
        {99.999f, "100.00"},
        {2147483520.0f, "2147483520.00"},
        {-2147483520.0f, "-2147483520.00"},
        {-2147483648.0f, "<nothing>"},
        {std::numeric_limits<float>::quiet_NaN(), "<nothing>"},
        {std::numeric_limits<float>::infinity(), "<nothing>"},
    };
    for (const auto& c : floats)
        EXPECT_EQ(f32(c.v), c.text) << "float " << c.v;

    struct c64 {
        double v;
        const char* text;
    };
    // The same edges with four decimals and a limit of 2^63. -0.00004 rounds to zero but keeps its
    // sign. 1e18 must work although ten thousand times that value no longer fits in 64 bits.
    const c64 doubles[] = {
        {2.00005, "2.0001"},
        {0.125, "0.1250"},
        {-0.00004, "-0.0000"},
        {0.99995, "1.0000"},
        {-3.25, "-3.2500"},
        {1e18, "1000000000000000000.0000"},
        {9.3e18, "<nothing>"},
        {-9223372036854774784.0, "-9223372036854774784.0000"},
        {-9223372036854775808.0, "<nothing>"},
        {std::numeric_limits<double>::quiet_NaN(), "<nothing>"},
    };
    for (const auto& c : doubles)
        EXPECT_EQ(f64(c.v), c.text) << "double " << c.v;
}

// printf rounds the exact binary value to nearest; ours rounds half away from zero after
// scaling in double precision. They agree except where the exact value lies within a unit
// of the scaled double of a tie; the reference finds those from printf's own exact
// expansion and skips them.
bool near_half(double v, int decimals) {
    char longer[400];
    // Thirty digits beyond the rounding position are printed, and tail starts at the first digit
    // that rounding drops. For 0.125 with 2 decimals tail is "500...", t is 0.5 and the value
    // counts as a tie.
    std::snprintf(longer, sizeof longer, "%.*f", decimals + 30, std::fabs(v));
    const char* tail = std::strchr(longer, '.') + 1 + decimals;
    const double t = std::strtod((std::string("0.") + tail).c_str(), nullptr);
    const double scaled = std::fabs(v) * std::pow(10.0, decimals);
    const double unit = std::nextafter(scaled, INFINITY) - scaled;
    // unit is the gap between neighbouring doubles at the scaled size, so the tolerance grows with
    // the value; 1e-15 is the floor for small ones.
    return std::fabs(t - 0.5) <= 2 * unit + 1e-15;
}

TEST(number_format, fixed_point_agrees_with_printf) {
    std::mt19937_64 rng(42);
    int compared = 0;
    for (int i = 0; i < 50000; ++i) {
        // Magnitudes from tiny to near the limit, both signs.
        const double scale = std::ldexp(1.0, static_cast<int>(rng() % 40) - 10);
        // The fraction lies in [-1, 1) and scale runs from 2^-10 to 2^29, so every value stays
        // well inside the range both routines accept.
        const double d = (static_cast<double>(rng() >> 11) / 9007199254740992.0 - 0.5) * 2 * scale;
        const float f = static_cast<float>(d);
        char expect[400];
        if (!near_half(f, 2)) {
            std::snprintf(expect, sizeof expect, "%.2f", static_cast<double>(f));
            ASSERT_EQ(f32(f), std::string(expect)) << "float " << f;
            ++compared;
        }
        if (!near_half(d, 4)) {
            std::snprintf(expect, sizeof expect, "%.4f", d);
            ASSERT_EQ(f64(d), std::string(expect)) << "double " << d;
        }
    }
    // Guards against a reference that skips too much: at least four fifths of the float values
    // must really have been compared.
    EXPECT_GT(compared, 40000);
}

TEST(str_util, trims_white_space) {
    struct c {
        const char* in;
        const char* both;
        const char* left;
        const char* right;
    };
    // Only the ends are trimmed; the blank between a and b stays. Text made of white space alone
    // becomes empty from either side.
    const c cases[] = {
        {"", "", "", ""},     {"   ", "", "", ""},    {" \t\r\n a b \v\f", "a b", "a b \v\f", " \t\r\n a b"},
        {"x", "x", "x", "x"}, {"x ", "x", "x ", "x"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.in);
        EXPECT_EQ(tvn::str_trim(t.in), t.both);
        EXPECT_EQ(tvn::str_trim_left(t.in), t.left);
        EXPECT_EQ(tvn::str_trim_right(t.in), t.right);
    }
}

TEST(str_util, mem_compare_orders_unsigned_bytes) {
    // The last bytes differ in the top bit: as unsigned bytes 0x80 is greater than 0x7F, while a
    // signed comparison would turn the order round.
    const uint8_t a[] = {1, 2, 0x80};
    const uint8_t b[] = {1, 2, 0x7F};
    struct c {
        // The size of the first buffer, which count may not exceed: length 2 with count 3 gives
        // 402.
        size_t first_length;
        const void* first;
        const void* second;
        size_t count;
        int rc;
        int32_t result;
    };
    const c cases[] = {
        {3, a, b, 0, 0, 0},   {3, a, b, 2, 0, 0},         {3, a, b, 3, 0, 1},         {3, b, a, 3, 0, -1},
        {2, a, b, 3, 402, 7}, {3, nullptr, b, 1, 400, 7}, {3, a, nullptr, 1, 400, 7},
    };
    for (const auto& t : cases) {
        // 7 is no comparison result, so finding it afterwards proves that a failed call left the
        // output alone.
        int32_t result = 7;
        EXPECT_EQ(tvn::mem_compare(t.first_length, t.first, t.second, t.count, &result), t.rc);
        EXPECT_EQ(result, t.result);
    }
}

}  // namespace
