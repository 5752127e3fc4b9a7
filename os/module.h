// Shared libraries of this process and where executable images live: loading a library
// by its absolute path, the image file of a running process, and the system's own
// library folders (root-owned, searched by the dynamic loader).
#pragma once

#include <sys/types.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// A shared library loaded into this process; unloaded when the object goes away.
class module {
public:
    // Loads the library at `absolute_path` with every symbol bound now. Null for a path
    // that is not absolute (no search is ever made) or a library that does not load.
    static std::unique_ptr<module> load(const std::string& absolute_path);

    // The address of an exported symbol, or null.
    void* symbol(const char* name) const;
    // The loader's handle, for a plug-in that is given the module to look into.
    void* native_handle() const { return handle_; }

    module(const module&) = delete;
    module& operator=(const module&) = delete;
    ~module();

private:
    struct key {};  // only load() makes modules

public:
    module(key, void* handle) :handle_(handle) {}

private:
    void* handle_;
};

// The file of the executable image of process `pid`. False when the process is gone,
// belongs to someone whose processes we may not inspect, or `pid` is 0 or negative.
bool process_image_path(pid_t pid, std::string* path);

// The system's library folders, each with its trailing '/', most specific first
// (the multiarch folders before the plain ones).
const std::vector<std::string>& system_library_folders();

// The absolute path of the library file of this name (a plain file name, no folder, such
// as a soname) in the first of the system's library folders that holds it; empty when none
// does.
std::string system_library_path(std::string_view name);

// True when system_library_path finds the file.
bool system_library_exists(std::string_view name);

}  // namespace os
