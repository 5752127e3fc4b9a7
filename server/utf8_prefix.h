// Cutting UTF-8 texts to the fixed fields and buffers of the servers without splitting a
// character.
#pragma once

#include <cstddef>
#include <cstdint>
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
