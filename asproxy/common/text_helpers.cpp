/*
 * Packs annotation colours into single 32-bit words and back, and converts NUL-terminated UTF-8 to
 * UTF-16 in a caller's buffer.
 */
#include "asproxy/common/text_helpers.h"

#include <cstring>
#include <string>

#include "common/platform/util/wide_mb.h"

uint32_t annot_color_to_rgba(const annot_color_t& color) {
    // Going through int32_t keeps a negative alpha defined before the mask: -0.5 becomes -127,
    // then 129.
    const auto alpha = static_cast<uint32_t>(static_cast<int32_t>(color.alpha * 255.0f)) & 0xff;
    return (color.r & 0xffu) | (color.g & 0xffu) << 8 | (color.b & 0xffu) << 16 | alpha << 24;
}

annot_color_t annot_color_from_rgba(uint32_t rgba) {
    annot_color_t c;
    c.alpha = static_cast<float>(rgba >> 24) / 255.0f;
    c.r = rgba & 0xff;
    c.g = rgba >> 8 & 0xff;
    c.b = rgba >> 16 & 0xff;
    return c;
}

int32_t utf8_to_utf16(char16_t* buffer, int32_t capacity, const char* text) {
    if (text == nullptr) return 0;
    std::u16string units;
    // One more than strlen takes the NUL into the conversion, so the counts below include it.
    tvn::utf8_to_utf16(std::string_view(text, std::strlen(text) + 1), units);  // with the NUL
    const auto count = static_cast<int32_t>(units.size());
    if (buffer == nullptr || capacity <= 0) return count;
    if (capacity < count) return 0;
    std::memcpy(buffer, units.data(), units.size() * sizeof(char16_t));
    return count;
}
