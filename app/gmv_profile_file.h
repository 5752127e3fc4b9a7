// Reads and writes the values of one initialisation file (section, key, value). Made on
// the stack for each access with the file's path; the file's semantics are those of
// os/profile.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class gmv_profile_file {
public:
    gmv_profile_file(std::string path, int32_t flag) : flag_(flag), path_(std::move(path)) {}

    // A non-null path replaces the stored one; the flag is stored. Always true.
    bool set_path(const char* path, int32_t flag);

    int32_t get_int(const char* section, const char* key, int32_t default_value) const;

    // Copies the value (or the default) into `buffer` of `size` bytes, cut at a character
    // boundary to fit with its NUL; answers the number of bytes copied.
    uint32_t get_string_raw(const char* section, const char* key, const char* default_value, char* buffer,
                            size_t size) const;

    // The value of at most 255 characters (the default when it is absent or empty), with
    // blanks trimmed at both ends unless it is made only of blanks.
    std::string get_string(const char* section, const char* key, const char* default_value) const;

    // False for a null key or value, an empty or null section, or a failed write.
    bool set_string(const char* section, const char* key, const char* value) const;
    bool set_int(const char* section, const char* key, int32_t value) const;

    int32_t flag() const { return flag_; }
    const std::string& path() const { return path_; }

private:
    int32_t flag_;
    std::string path_;
};
