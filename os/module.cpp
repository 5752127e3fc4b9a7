/*
 * Wraps dlopen in an object that owns the handle, and answers path questions from /proc and a
 * fixed list of folders. load() hands the handle to a module whose destructor closes it, so
 * addresses got from symbol() must not be used once that object is gone. The folder search loads
 * nothing: it gives an absolute path, the form load() accepts, or an empty string, for which
 * load() returns null.
 */
#include "os/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

std::unique_ptr<module> module::load(const std::string& absolute_path) {
    if (absolute_path.empty() || absolute_path.front() != '/') return nullptr;
    void* handle = dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    return std::make_unique<module>(key{}, handle);
}

void* module::symbol(const char* name) const {
    return name == nullptr ? nullptr : dlsym(handle_, name);
}

module::~module() {
    dlclose(handle_);
}

bool process_image_path(pid_t pid, std::string* path) {
    if (pid <= 0 || path == nullptr) return false;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
    // readlink adds no terminator and cuts a long target silently, so a result that fills the
    // buffer may be incomplete and counts as failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
    path->assign(buffer, static_cast<size_t>(n));
    return true;
}

namespace {

#if defined(__x86_64__)
constexpr const char* kMultiarch = "x86_64-linux-gnu";
#elif defined(__aarch64__)
constexpr const char* kMultiarch = "aarch64-linux-gnu";
#elif defined(__i386__)
constexpr const char* kMultiarch = "i386-linux-gnu";
#else
constexpr const char* kMultiarch = "";
#endif

std::vector<std::string> make_system_library_folders() {
    std::vector<std::string> folders;
    if (*kMultiarch != '\0') {
        folders.push_back(std::string("/lib/") + kMultiarch + "/");
        folders.push_back(std::string("/usr/lib/") + kMultiarch + "/");
    }
    for (const char* f : {"/lib64/", "/usr/lib64/", "/lib/", "/usr/lib/"})
        folders.emplace_back(f);
    return folders;
}

}  // namespace

const std::vector<std::string>& system_library_folders() {
    static const std::vector<std::string> folders = make_system_library_folders();
    return folders;
}

std::string system_library_path(std::string_view name) {
    // A NUL would end the path early at c_str(), so stat would test another file than the one
    // named in the result.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return {};
    struct stat st;
    for (const auto& folder : system_library_folders()) {
        std::string path = folder + std::string(name);
        // stat follows links, so a soname link to a regular file counts and the link's own path is
        // returned; a directory or a dangling link sends the search on to the next folder.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    return {};
}

bool system_library_exists(std::string_view name) {
    return !system_library_path(name).empty();
}

}  // namespace os
