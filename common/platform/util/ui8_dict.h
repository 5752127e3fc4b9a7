// Number-to-text routines of the base library and the byte-value dictionaries under them.
//
// Log lines and protocol text write numbers all the time, so the small ones are never
// divided: the decimal text of every byte value (and its base-2 digits) sits in a table and
// one 4-byte copy writes it. Every routine writes into a caller buffer large enough for the
// widest value of its type and reports in `count` the characters written plus one: the
// terminating zero byte is always written and counted.
//
// Widest buffers needed: u8 4, i8 5, u32 11, i32 12, u64 and i64 21, f32 and f64 32.
#pragma once

#include <cstdint>

#include "common/platform/util/lock.h"

namespace tvn {

// The digit lookups: lower-case hexadecimal digits, then the upper-case ones.
inline constexpr char kDigits[] = "0123456789abcdef0123456789ABCDEF";

class ui8_dict_t : public safe_class<ui8_dict_t, thread_mutex_recursive> {
public:
    // Decimal digits of one byte value and a terminating zero; length counts the zero.
    struct entry {
        char text[4];
        int32_t length;
    };

    ~ui8_dict_t() override = default;

    static const entry& decimal(uint32_t v);  // v taken modulo 256
    static const char* base2(uint8_t v);      // eight '0'/'1', most significant first, no zero
    // out = bit `position` of value (0 = least significant) → 0; 999 when position > 7.
    static int bit(uint32_t position, uint8_t value, uint8_t* out);
    // The tables are constant data built by the compiler; start-up still calls this so that
    // the moment they become usable is explicit.
    static void init() {}
};

void format_u8(uint8_t v, char* buffer, int32_t* count);
void format_i8(int8_t v, char* buffer, int32_t* count);
void format_u32(uint32_t v, char* buffer, int32_t* count);
void format_i32(int32_t v, char* buffer, int32_t* count);
void format_u64(uint64_t v, char* buffer, int32_t* count);
void format_i64(int64_t v, char* buffer, int32_t* count);

// Fixed-point texts: two decimals for float, four for double, rounded half away from zero
// with the carry into the integer part ("1.999" → "2.00", "2.00005" → "2.0001"; the scaled
// value is rounded to a double first, so a value within half its unit of a tie rounds up). Values whose
// magnitude reaches 2^31 (float) or 2^63 (double), and NaN, write nothing: the result is then 0, otherwise
// the characters written plus one.
int32_t format_f32(float v, char* buffer);
int32_t format_f64(double v, char* buffer);

}  // namespace tvn
