/*
 * Finds or makes the per-user folder and checks names meant for it. A failure at any step under
 * XDG_RUNTIME_DIR falls through to the /tmp path, and only a failure there is reported to the
 * caller.
 */
#include "os/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace os {
namespace {

bool private_to_us(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Makes `path` or accepts it when it is already a private folder of ours.
bool ensure_private_folder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // Unlike stat, lstat does not follow a symbolic link, so a link under this name fails the
    // S_ISDIR test instead of passing for its target.
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

}  // namespace

bool private_runtime_dir(std::string* path) {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
        struct stat st {};
        if (stat(xdg, &st) == 0 && private_to_us(st)) {
            std::string folder = std::string(xdg) + "/miravon";
            if (ensure_private_folder(folder)) {
                *path = std::move(folder);
                return true;
            }
        }
    }
    std::string folder = "/tmp/miravon-" + std::to_string(geteuid());
    if (!ensure_private_folder(folder)) return false;
    *path = std::move(folder);
    return true;
}

bool valid_object_name(std::string_view name, size_t max_length) {
    if (name.empty() || name.size() > max_length || name.front() == '.') return false;
    for (char c : name) {
        // Where char is signed, bytes from 0x80 up (UTF-8 names) would otherwise compare below
        // 0x20 and be refused.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '/') return false;
    }
    return true;
}

}  // namespace os
