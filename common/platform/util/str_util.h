// Small string and byte helpers of the text-protocol parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvn {

namespace rc {
inline constexpr int null_pointer = 400;
inline constexpr int first_too_short = 402;
}  // namespace rc

// Copies without the leading and/or trailing characters for which isspace is true.
std::string str_trim(const std::string& s);
std::string str_trim_left(const std::string& s);
std::string str_trim_right(const std::string& s);

// Compares count bytes of first (first_length bytes long) and second as unsigned bytes:
// result −1, 0 or 1 by the first difference → 0; 400 for a null pointer; 402 when the first
// buffer is shorter than count.
int mem_compare(size_t first_length, const void* first, const void* second, size_t count, int32_t* result);

}  // namespace tvn
