/*
 * Trims text by finding the first and the end index to keep and copying what lies between, and
 * compares byte blocks with a length check first.
 */
#include "common/platform/util/str_util.h"

#include <cctype>
#include <cstring>

namespace tvn {
namespace {

bool is_space(char c) {
    // The cast matters: isspace is undefined for a negative char, which bytes above 127 can be.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

size_t first_kept(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i]))
        ++i;
    return i;
}

// Stopping at from keeps the length in str_trim from going below zero: for three blanks both
// indexes are 3, giving an empty copy.
size_t end_kept(const std::string& s, size_t from) {
    size_t end = s.size();
    while (end > from && is_space(s[end - 1]))
        --end;
    return end;
}

}  // namespace

std::string str_trim(const std::string& s) {
    const size_t begin = first_kept(s);
    return s.substr(begin, end_kept(s, begin) - begin);
}

std::string str_trim_left(const std::string& s) {
    return s.substr(first_kept(s));
}

std::string str_trim_right(const std::string& s) {
    return s.substr(0, end_kept(s, 0));
}

int mem_compare(size_t first_length, const void* first, const void* second, size_t count, int32_t* result) {
    if (!first || !second || !result) return rc::null_pointer;
    if (first_length < count) return rc::first_too_short;
    const int d = count ? std::memcmp(first, second, count) : 0;
    *result = d < 0 ? -1 : d > 0 ? 1 : 0;
    return 0;
}

}  // namespace tvn
