// The interactive user's token, impersonation of that user around a registry access, and
// DWORD and text values under a root key. A process started by the system's service
// account would reach the interactive user's settings only by impersonating that user;
// this process always runs as the interactive user itself, so the user helpers read and
// write its own per-user values and impersonate no one.
//
// Each operation answers false on any failure, leaves no key open and no impersonation
// active; `result`, when given, receives the registry's answer (0; 2 no such key or value;
// 13 a value of another type, or a text without its terminating NUL; see os/registry.h).
#pragma once

#include "os/registry.h"

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The user a process acts for.
struct user_token {
    uid_t uid;
};

// Ends an impersonation when it goes away or is reverted; impersonates nothing itself.
class impersonation_guard {
public:
    impersonation_guard() = default;
    impersonation_guard(const impersonation_guard&) = delete;
    impersonation_guard& operator=(const impersonation_guard&) = delete;
    ~impersonation_guard() { revert(); }

    bool impersonating() const { return impersonating_; }
    void revert();

private:
    friend bool impersonate_interactive_user(impersonation_guard* guard);
    bool impersonating_ = false;
};

// The token of the user logged on to this process's session: the process's own user.
std::optional<user_token> get_interactive_user_token();

// Impersonates the interactive user when the process runs as the system's service
// account (is_local_system); the guard's flag is the result. Never needed here: false.
bool impersonate_interactive_user(impersonation_guard* guard);

bool read_user_dword(std::string_view subkey, std::string_view name, uint32_t* out, int* result = nullptr);
bool read_machine_dword(std::string_view subkey, std::string_view name, uint32_t* out, int* result = nullptr);
bool write_user_dword(std::string_view subkey, std::string_view name, uint32_t value, int* result = nullptr);
bool write_machine_dword(std::string_view subkey, std::string_view name, uint32_t value,
                         int* result = nullptr);

// A DWORD value of `subkey` under `root`; another type answers 13.
bool read_dword(os::reg_root root, std::string_view subkey, std::string_view name, uint32_t* out,
                int* result = nullptr);

// A text (or expandable text) value: it must end with its NUL and hold no other; an empty
// value reads as the empty text. Anything else answers 13.
bool read_text(os::reg_root root, std::string_view subkey, std::string_view name, std::string* out,
               int* result = nullptr);

// Writes a DWORD value into an existing key.
bool write_dword(os::reg_root root, std::string_view subkey, std::string_view name, uint32_t value,
                 int* result = nullptr);
