// Hexadecimal text to bytes and back, for test vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace miravon::test {

// Turns hex text into bytes and back, two digits per byte with the high one first; unhex expects
// only hex digits in either case, without separators, and ignores an unpaired last one, so "7Fa"
// gives the single byte 127, which hex writes as "7f".
inline std::vector<uint8_t> unhex(std::string_view s) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(digit(s[i]) * 16 + digit(s[i + 1])));
    return out;
}

inline std::string hex(std::span<const uint8_t> b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += kDigits[x >> 4];
        s += kDigits[x & 15];
    }
    return s;
}

inline std::string hex(const uint8_t* p, size_t n) {
    return hex(std::span<const uint8_t>(p, n));
}

}  // namespace miravon::test
