// The two share helpers that the video framework's screen-share annotation adaptor calls:
// the packing of an annotation colour and the conversion of annotation text to UTF-16.
#pragma once

#include <cstdint>

// An annotation's colour: alpha 0.0 to 1.0, then r, g and b holding 0 to 255.
struct annot_color_t {
    float alpha = 0.0f;
    uint16_t r = 0, g = 0, b = 0;
};

// Four bytes r, g, b, alpha (alpha in bits 24-31 of the little-endian word): each channel's
// low 8 bits, alpha as alpha x 255 truncated toward zero (0.5 packs as 127).
uint32_t annot_color_to_rgba(const annot_color_t& color);
// The inverse: alpha = byte / 255.
annot_color_t annot_color_from_rgba(uint32_t rgba);

// A NUL-terminated UTF-8 text as UTF-16 units, the terminator included. With a null buffer or
// a capacity of 0 or less only the count is answered; otherwise the whole text is written and
// its count answered, or 0 when the capacity is too small (the buffer is then undefined). A
// null text answers 0. Malformed input is not refused: each maximal ill-formed subsequence
// becomes U+FFFD.
int32_t utf8_to_utf16(char16_t* buffer, int32_t capacity, const char* text);
