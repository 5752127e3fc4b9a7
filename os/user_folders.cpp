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
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {};
    return absolute(found->pw_dir) ? found->pw_dir : std::string();
}

}  // namespace

std::string user_config_folder() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); absolute(xdg)) return xdg;
    if (const char* home = std::getenv("HOME"); absolute(home)) return std::string(home) + "/.config";
    const std::string home = account_home();
    return home.empty() ? home : home + "/.config";
}

}  // namespace os
