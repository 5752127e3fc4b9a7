// Conversions between wide strings (one code point per wchar_t) and multibyte strings, which
// are UTF-8 on this platform whatever the locale says.
//
// Both answer 0, or 2 for a null string. result receives a new zero-filled array of the
// converted length plus one terminator; count receives the converted length (bytes or
// characters, without the terminator). Malformed input never fails: an ill-formed UTF-8
// subsequence (the longest prefix of a valid sequence, or one byte) becomes one U+FFFD, and
// a wide character that is not a Unicode scalar value is written as U+FFFD.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tvn {

int wide_to_mb(const wchar_t* wide, std::unique_ptr<char[]>& result, size_t& count);
int mb_to_wide(const char* mb, std::unique_ptr<wchar_t[]>& result, size_t& count);

// The UTF-16 units of a UTF-8 text of known length: every byte counts, a NUL byte included,
// and ill-formed subsequences become U+FFFD as above.
void utf8_to_utf16(std::string_view mb, std::u16string& out);
// The reverse: UTF-16 units to UTF-8, a surrogate without its partner written as U+FFFD.
void utf16_to_utf8(std::u16string_view wide, std::string& out);

}  // namespace tvn
