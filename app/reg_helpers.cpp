/*
 * Reads and writes DWORD and text values under a root key and turns each registry code into a bool
 * plus an optional result. The user and machine helpers only choose the root and hand on to
 * read_dword or write_dword; the user ones hold an impersonation_guard across the access. The
 * operations keep no shared state, since key and guard are locals of each call.
 */
#include "app/reg_helpers.h"

#include "app/win_helpers.h"

#include <unistd.h>

namespace {

// Callers may pass a null result and still learn success from the return value; only ok counts as
// true.
bool answer(int code, int* result) {
    if (result != nullptr) *result = code;
    return code == os::reg_result::ok;
}

// The user helpers read the impersonated user's hive while impersonating; a process of
// the interactive user never impersonates, so that is always its own.
constexpr os::reg_root kUserRoot = os::reg_root::current_user;

}  // namespace

void impersonation_guard::revert() {
    impersonating_ = false;
}

std::optional<user_token> get_interactive_user_token() {
    return user_token{getuid()};
}

// Clears the guard first, so one used before cannot keep a stale flag. The user helpers ignore the
// false answer and go on as the process's own user.
bool impersonate_interactive_user(impersonation_guard* guard) {
    if (guard == nullptr) return false;
    guard->impersonating_ = false;
    if (!is_local_system()) return false;
    return guard->impersonating_;
}

bool read_dword(os::reg_root root, std::string_view subkey, std::string_view name, uint32_t* out,
                int* result) {
    // Refused before a key is opened, so a null target never reaches the registry call.
    if (out == nullptr) return answer(os::reg_result::bad_argument, result);
    os::registry_key key;
    int code = key.open(root, subkey, false);
    // Runs only after a successful open, so the reported code is that of the first step that
    // failed.
    if (code == os::reg_result::ok) code = key.read_dword(name, out);
    return answer(code, result);
}

bool read_text(os::reg_root root, std::string_view subkey, std::string_view name, std::string* out,
               int* result) {
    if (out == nullptr) return answer(os::reg_result::bad_argument, result);
    os::registry_key key;
    int code = key.open(root, subkey, false);
    if (code == os::reg_result::ok) code = key.read_text(name, out);
    return answer(code, result);
}

bool write_dword(os::reg_root root, std::string_view subkey, std::string_view name, uint32_t value,
                 int* result) {
    os::registry_key key;
    int code = key.open(root, subkey, false);
    if (code == os::reg_result::ok) code = key.write_dword(name, value);
    return answer(code, result);
}

bool read_user_dword(std::string_view subkey, std::string_view name, uint32_t* out, int* result) {
    // Must stay in scope until the return expression is evaluated; its destructor then ends the
    // impersonation.
    impersonation_guard guard;
    impersonate_interactive_user(&guard);
    return read_dword(kUserRoot, subkey, name, out, result);
}

bool read_machine_dword(std::string_view subkey, std::string_view name, uint32_t* out, int* result) {
    return read_dword(os::reg_root::local_machine, subkey, name, out, result);
}

bool write_user_dword(std::string_view subkey, std::string_view name, uint32_t value, int* result) {
    impersonation_guard guard;
    impersonate_interactive_user(&guard);
    return write_dword(kUserRoot, subkey, name, value, result);
}

bool write_machine_dword(std::string_view subkey, std::string_view name, uint32_t value, int* result) {
    return write_dword(os::reg_root::local_machine, subkey, name, value, result);
}
