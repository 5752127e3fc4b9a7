// Initialisation ("profile") files with the semantics of the Windows profile functions:
// "[section]" headers and "key=value" lines, section and key names compared without
// regard to ASCII case, blanks and tabs trimmed around names and values, the first
// match winning. A value that is absent or empty reads as the default (whose trailing
// blanks are dropped). A write changes one line (or adds the key, or the section with
// the key) and keeps every other byte of the file, line endings included; the new
// file replaces the old one atomically, so a reader sees either of them whole.
//
// Text is UTF-8; a UTF-8 byte-order mark at the start is kept and ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace os::profile {

// The value, cut to at most `max_chars` characters (code points), or the default.
std::string read_string(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view default_value, size_t max_chars);

// The value read as a signed decimal (an optional sign, then digits up to the first
// other character; no digits give 0, and the value wraps at 32 bits), or the default
// when the value is absent or empty.
int32_t read_int(const std::string& path, std::string_view section, std::string_view key,
                 int32_t default_value);

// Sets `key` in `section` to `value`, creating the file (mode 0600) when it is missing;
// its folder must exist. False when the file cannot be read or replaced, the section is
// empty, or a name or the value would break the file's structure (a line break in any of
// them, '=' or a leading '[' in the key, ']' in the section).
bool write_string(const std::string& path, std::string_view section, std::string_view key,
                  std::string_view value);

// The lines of the first section named `section`, in file order, each trimmed of blanks
// and tabs; blank lines and comment lines (starting with ';') are left out. False, with
// `lines` empty, when the file or the section is missing.
bool read_section(const std::string& path, std::string_view section, std::vector<std::string>* lines);

// Removes `key` from `section`, keeping every other byte of the file. True when the key
// is gone afterwards (also when the file, the section or the key was not there); false
// when the file cannot be read or replaced.
bool delete_key(const std::string& path, std::string_view section, std::string_view key);

}  // namespace os::profile
