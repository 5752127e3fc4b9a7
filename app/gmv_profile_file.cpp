/*
 * Answers reads and writes of single values by passing them to os::profile with the stored path;
 * no value is cached, so each call goes to that layer again. The methods add the handling of null
 * arguments, the length limits and the trimming of blanks. set_int goes through set_string and so
 * shares its checks.
 */
#include "app/gmv_profile_file.h"

#include "os/profile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kMaxValueChars = 255;

// A string_view must not be built from a null pointer, so a null default becomes an empty text.
std::string_view text(const char* s) {
    return s == nullptr ? std::string_view() : std::string_view(s);
}

}  // namespace

bool gmv_profile_file::set_path(const char* path, int32_t flag) {
    if (path != nullptr) path_ = path;
    flag_ = flag;
    return true;
}

int32_t gmv_profile_file::get_int(const char* section, const char* key, int32_t default_value) const {
    if (section == nullptr || key == nullptr) return default_value;
    return os::profile::read_int(path_, section, key, default_value);
}

uint32_t gmv_profile_file::get_string_raw(const char* section, const char* key, const char* default_value,
                                          char* buffer, size_t size) const {
    if (buffer == nullptr || size == 0) return 0;
    // The read is not limited here, so that the cut below can look at the byte that follows it.
    std::string value = section == nullptr || key == nullptr
                            ? std::string(text(default_value))
                            : os::profile::read_string(path_, section, key, text(default_value), SIZE_MAX);
    size_t n = std::min(value.size(), size - 1);
    // Steps back while the first byte left out continues a UTF-8 character. With "aé" (61 C3 A9)
    // and size 3, n starts at 2, A9 is a continuation byte, and only "a" is copied.
    while (n < value.size() && n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80)
        --n;
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return static_cast<uint32_t>(n);
}

std::string gmv_profile_file::get_string(const char* section, const char* key,
                                         const char* default_value) const {
    std::string value =
        section == nullptr || key == nullptr
            ? std::string(text(default_value))
            : os::profile::read_string(path_, section, key, text(default_value), kMaxValueChars);
    // Nothing read (a default of blanks reads as nothing): the default as given.
    if (value.empty()) value = text(default_value);
    // Only spaces count as blanks; tabs stay. "  ab " gives first 2 and last 3, so two characters
    // are kept.
    const size_t first = value.find_first_not_of(' ');
    if (first == std::string::npos) return value;
    return value.substr(first, value.find_last_not_of(' ') - first + 1);
}

bool gmv_profile_file::set_string(const char* section, const char* key, const char* value) const {
    if (key == nullptr || value == nullptr || section == nullptr || *section == '\0') return false;
    return os::profile::write_string(path_, section, key, value);
}

bool gmv_profile_file::set_int(const char* section, const char* key, int32_t value) const {
    return set_string(section, key, std::to_string(value).c_str());
}
