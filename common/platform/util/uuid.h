// 128-bit identifiers and their text form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvn {

// Held as two 64-bit halves, the high one first. Its text is the 32 upper-case hexadecimal
// digits of the high half then of the low half, in groups of 8-4-4-4-12.
struct uuid_t {
    static constexpr size_t text_length = 36;

    uint64_t hi = 0;
    uint64_t lo = 0;

    // A new random (version 4) identifier → 0; 999 when the system gives no random bytes
    // (the identifier is then cleared).
    int generate();
    void clear() { hi = lo = 0; }
    bool is_null() const { return hi == 0 && lo == 0; }
    // −1, 0 or 1: the high halves first, then the low ones, both unsigned.
    int compare(const uuid_t& other) const;
    bool equals(const uuid_t& other) const { return hi == other.hi && lo == other.lo; }

    std::string to_string() const;
    // The same text into out (no terminator).
    void to_chars(char (&out)[text_length]) const;
    // Reads the first 36 characters of text as that form (either case) → true; false when
    // text is shorter or not hexadecimal digits in 8-4-4-4-12 groups.
    static bool parse(std::string_view text, uuid_t* out);
};

// Writes value as 16 upper-case hexadecimal digits and a zero byte, and sets *length to 17
// → 0; when *length is 16 or less writes nothing, sets *length to 17 → 3.
int u64_to_hex_upper(uint64_t value, char* buffer, uint32_t* length);

}  // namespace tvn
