// Cutting UTF-8 texts to the fixed fields and buffers of the servers without splitting a
// character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// The length of the longest prefix of `text` that has at most `max` bytes and ends with a
// whole character.
inline size_t utf8_prefix_length(std::string_view text, size_t max) {
    if (text.size() <= max) return text.size();
    size_t n = max;
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

// Copies at most N - 1 bytes of `text` into the field, NUL-terminated and zero-padded, never
// half a character; null copies nothing.
template <size_t N>
void copy_utf8(char (&out)[N], const char* text) {
    std::memset(out, 0, N);
    if (!text) return;
    const std::string_view whole(text, strnlen(text, N));
    std::memcpy(out, text, utf8_prefix_length(whole, N - 1));
}
