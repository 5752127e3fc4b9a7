// Per-user registry values: keys and typed values kept in one file per hive under the
// user's config folder ($XDG_CONFIG_HOME, else ~/.config), in miravon/registry/, with the
// keys spelled as the program spells them ("Software\Vexo\Sharing"). The folder is the
// user's alone (0700) and each hive file is readable by its owner only (0600), which is
// what keeps per-user secrets such as the receiver's identity seed private.
//
// Every read sees the file as it is now and every write replaces it atomically under a
// lock shared with other processes of the user, so values written by another process are
// never lost. Key paths and value names compare without regard to ASCII case, as the
// program's callers expect. Results are the integers those callers know from the registry:
// 0, 2 (no such key or value), 5 (the store is not the user's own), 13 (a value of another
// type than asked for, or a malformed store, which is then left untouched), 87 (a bad
// argument), 1117 (the file system failed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace os {

enum class reg_root { current_user, local_machine };

enum class reg_type : uint32_t { text = 1, expand_text = 2, binary = 3, dword = 4 };

namespace reg_result {
inline constexpr int ok = 0;
inline constexpr int not_found = 2;
inline constexpr int access_denied = 5;
inline constexpr int invalid_data = 13;
inline constexpr int bad_argument = 87;
inline constexpr int io_failure = 1117;
}  // namespace reg_result

// The folder that holds the hive files (not created by this call).
std::string registry_folder();

// An open key: a root and a path. Values are read from and written to the hive file on
// each call; the object holds no file open.
class registry_key {
public:
    // Opens `subkey` (components separated by "\"; empty for the root itself). With
    // `create`, makes the key and its parents when missing and tells through `created`.
    int open(reg_root root, std::string_view subkey, bool create, bool* created = nullptr);
    bool is_open() const { return open_; }
    void close() { open_ = false; }

    // Any value with its type and raw bytes.
    int read_value(std::string_view name, reg_type* type, std::vector<uint8_t>* data) const;
    int write_value(std::string_view name, reg_type type, const uint8_t* data, size_t size);
    int delete_value(std::string_view name);

    // 13 unless the value is a DWORD (4 bytes).
    int read_dword(std::string_view name, uint32_t* value) const;
    int write_dword(std::string_view name, uint32_t value);

    // Texts are UTF-8 stored with one terminating NUL; reading gives 13 unless the value is a
    // text (or expandable text) that ends in its NUL and holds no other.
    int read_text(std::string_view name, std::string* value) const;
    int write_text(std::string_view name, std::string_view value);

    // 13 unless the value is binary.
    int read_binary(std::string_view name, std::vector<uint8_t>* value) const;
    int write_binary(std::string_view name, const uint8_t* data, size_t size);

private:
    bool open_ = false;
    reg_root root_ = reg_root::current_user;
    std::string path_;
};

}  // namespace os
