/*
 * Turns numbers into text with the help of tables built at compile time. The integer routines
 * narrow step by step: the signed ones write the sign and pass the magnitude on, 64-bit values
 * that fit go to the 32-bit routine, and small ones end in a table copy; the rest go through
 * write_decimal, two digits per division. Counts include the terminating zero, so a routine that
 * wrote a sign adds one to what the inner one reported. write_fixed reuses the signed routines for
 * the integer part of a fixed-point text.
 */
#include "common/platform/util/ui8_dict.h"

#include <array>
#include <cmath>
#include <cstring>

#include "common/platform/util/result.h"

namespace tvn {
namespace {

// Each entry holds the digits, a zero and the length including that zero: 7 gives "7" and 2, 255
// gives "255" and 4, which just fills text.
constexpr std::array<ui8_dict_t::entry, 256> make_decimal_table() {
    std::array<ui8_dict_t::entry, 256> table{};
    for (uint32_t v = 0; v < 256; ++v) {
        const int32_t digits = v >= 100 ? 3 : v >= 10 ? 2 : 1;
        auto& e = table[v];
        uint32_t rest = v;
        for (int32_t i = digits - 1; i >= 0; --i) {
            e.text[i] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        }
        e.text[digits] = 0;
        e.length = digits + 1;
    }
    return table;
}

constexpr std::array<char, 256 * 8> make_base2_table() {
    std::array<char, 256 * 8> table{};
    for (uint32_t v = 0; v < 256; ++v) {
        for (uint32_t j = 0; j < 8; ++j)
            table[v * 8 + j] = (v >> (7 - j)) & 1 ? '1' : '0';
    }
    return table;
}

// "00" to "99": the two lowest decimal digits of a number in one copy.
constexpr std::array<char, 200> make_pairs_table() {
    std::array<char, 200> table{};
    for (uint32_t v = 0; v < 100; ++v) {
        table[v * 2] = static_cast<char>('0' + v / 10);
        table[v * 2 + 1] = static_cast<char>('0' + v % 10);
    }
    return table;
}

constexpr auto kDecimal = make_decimal_table();
constexpr auto kBase2 = make_base2_table();
constexpr auto kPairs = make_pairs_table();

// Takes four digits off per division: 1234567 becomes 123 with n = 5, and the test against 100
// makes it 7. Zero counts as one digit.
template <class U>
int32_t decimal_digit_count(U v) {
    int32_t n = 1;
    for (; v >= 10000; v /= 10000)
        n += 4;
    if (v >= 1000) return n + 3;
    if (v >= 100) return n + 2;
    return v >= 10 ? n + 1 : n;
}

// Writes the digits of v from the back, two at a time, then the terminator.
template <class U>
int32_t write_decimal(U v, char* out) {
    const int32_t n = decimal_digit_count(v);
    char* p = out + n;
    *p = 0;
    // For 12345, p starts at out + 5: 45 goes to out + 3, 23 to out + 1, and the remaining 1 is
    // written just before that.
    while (v >= 100) {
        const auto pair = static_cast<uint32_t>(v % 100);
        v /= 100;
        p -= 2;
        std::memcpy(p, &kPairs[pair * 2], 2);
    }
    if (v >= 10) {
        std::memcpy(p - 2, &kPairs[static_cast<uint32_t>(v) * 2], 2);
    } else {
        p[-1] = static_cast<char>('0' + v);
    }
    return n + 1;
}

// Magnitudes as unsigned values, so that the most negative number needs no special case.
uint32_t magnitude(int32_t v) {
    return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}
uint64_t magnitude(int64_t v) {
    return v < 0 ? 0ull - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// Integer part, '.', then `decimals` digits of the fraction rounded half away from zero.
// The fraction is taken from the scaled value (v × scale, rounded to the nearest double)
// while that holds every integer exactly: so a value typed as 2.00005, held as
// 2.0000499999999998…, still rounds to 2.0001 as its decimal text promises. Larger values
// scale only their exact fraction.
template <class I>
int32_t write_fixed(double v, char* buffer, int32_t decimals, I scale,
                    void (*write_int)(I, char*, int32_t*)) {
    char* p = buffer;
    // The sign is written here because an integer part of 0 could not carry it: -0.25 has to
    // become "-0.25". With v positive, adding 0.5 below rounds away from zero.
    if (v < 0) {
        *p++ = '-';
        v = -v;
    }
    const double whole = std::trunc(v);
    const double scaled = v * static_cast<double>(scale);
    const double scaled_fraction = scaled < 9007199254740992.0 ? scaled - whole * static_cast<double>(scale)
                                                               : (v - whole) * static_cast<double>(scale);
    auto integer = static_cast<I>(whole);
    auto fraction = static_cast<I>(scaled_fraction + 0.5);
    if (fraction >= scale) {
        fraction -= scale;
        ++integer;
    }
    int32_t n = 0;
    write_int(integer, p, &n);
    // n counts the terminator, so p lands on it and the point overwrites it.
    p += n - 1;
    *p++ = '.';
    // The fixed width keeps leading zeros: a fraction of 5 with two decimals is written 05.
    for (int32_t i = decimals - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    p += decimals;
    *p = 0;
    return static_cast<int32_t>(p - buffer) + 1;
}

}  // namespace

const ui8_dict_t::entry& ui8_dict_t::decimal(uint32_t v) {
    return kDecimal[v & 0xFF];
}

const char* ui8_dict_t::base2(uint8_t v) {
    return &kBase2[v * 8u];
}

int ui8_dict_t::bit(uint32_t position, uint8_t value, uint8_t* out) {
    if (position > 7) return rc::system_failure;
    *out = (value >> position) & 1;
    return rc::ok;
}

void format_u8(uint8_t v, char* buffer, int32_t* count) {
    const auto& e = kDecimal[v];
    // All four bytes are copied whatever the length, so the buffer must hold 4 even for one digit.
    std::memcpy(buffer, e.text, sizeof e.text);
    *count = e.length;
}

void format_i8(int8_t v, char* buffer, int32_t* count) {
    if (v < 0) {
        *buffer = '-';
        // Negated as unsigned, so -128 becomes 128, which int8_t cannot hold; its count ends at 5.
        format_u8(static_cast<uint8_t>(0u - static_cast<uint32_t>(v)), buffer + 1, count);
        ++*count;
    } else {
        format_u8(static_cast<uint8_t>(v), buffer, count);
    }
}

void format_u32(uint32_t v, char* buffer, int32_t* count) {
    if (v <= 254) {
        format_u8(static_cast<uint8_t>(v), buffer, count);
    } else {
        *count = write_decimal(v, buffer);
    }
}

void format_i32(int32_t v, char* buffer, int32_t* count) {
    if (v >= -127 && v <= 126) {
        format_i8(static_cast<int8_t>(v), buffer, count);
    } else if (v < 0) {
        *buffer = '-';
        format_u32(magnitude(v), buffer + 1, count);
        ++*count;
    } else {
        format_u32(static_cast<uint32_t>(v), buffer, count);
    }
}

void format_u64(uint64_t v, char* buffer, int32_t* count) {
    if (v < 0xFFFFFFFFull) {
        format_u32(static_cast<uint32_t>(v), buffer, count);
    } else {
        *count = write_decimal(v, buffer);
    }
}

void format_i64(int64_t v, char* buffer, int32_t* count) {
    if (v < 0) {
        *buffer = '-';
        format_u64(magnitude(v), buffer + 1, count);
        ++*count;
    } else {
        format_u64(static_cast<uint64_t>(v), buffer, count);
    }
}

int32_t format_f32(float v, char* buffer) {
    // The negated comparison makes NaN fail as well. The limit keeps the integer part within
    // int32_t; when 0 is returned the buffer is untouched, without even a terminator.
    if (!(std::fabs(v) < 2147483648.0f)) return 0;
    return write_fixed<int32_t>(static_cast<double>(v), buffer, 2, 100, format_i32);
}

int32_t format_f64(double v, char* buffer) {
    if (!(std::fabs(v) < 9223372036854775808.0)) return 0;
    return write_fixed<int64_t>(v, buffer, 4, 10000, format_i64);
}

}  // namespace tvn
