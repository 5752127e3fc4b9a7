// The program's own resources, compiled into it: its table of built-in texts (English,
// UTF-8) and its PNG and JPEG pictures. Localized texts and the program icon of the optional
// resource modules are looked up by the application, which falls back to these.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace os::resources {

// The built-in text `id`, or an empty view when the table has none.
std::string_view text(uint32_t id);

// Picture resources of type "PNG" (201, 204, 205, 206), or an empty span.
std::span<const uint8_t> png(uint32_t id);
// Picture resources of type "JPG" (200, the content-not-supported notice), as JPEG files,
// or an empty span.
std::span<const uint8_t> jpg(uint32_t id);
// Icon resources (128), as PNG files, or an empty span.
std::span<const uint8_t> icon(uint32_t id);

// The user's interface language as a Windows language identifier (1033 for US English),
// from the locale the environment names (LC_ALL, LC_MESSAGES, LANG); 1033 when it names
// none or one this table does not know.
uint16_t user_ui_language();

}  // namespace os::resources
