/*
 * Builds per-user folder paths from environment variables first and the account database second,
 * without touching the folders themselves.
 */
#include "os/user_folders.h"

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>
#include <vector>

namespace os {

namespace {

bool absolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

std::string account_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no fixed limit; 16384 bytes serve then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // A missing account is reported as success with `found` null, so both are tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {};
    return absolute(found->pw_dir) ? found->pw_dir : std::string();
}

// $<variable> when absolute, else the home folder + `under`; empty when no home is known.
std::string xdg_folder(const char* variable, const char* under) {
    // Unset, empty and relative values all fail absolute(), so the next source is tried.
    if (const char* xdg = std::getenv(variable); absolute(xdg)) return xdg;
    if (const char* home = std::getenv("HOME"); absolute(home)) return std::string(home) + under;
    const std::string home = account_home();
    return home.empty() ? home : home + under;
}

}  // namespace

std::string user_config_folder() {
    return xdg_folder("XDG_CONFIG_HOME", "/.config");
}

std::string user_cache_folder() {
    return xdg_folder("XDG_CACHE_HOME", "/.cache");
}

}  // namespace os
