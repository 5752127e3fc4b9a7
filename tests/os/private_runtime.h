// Gives a test process its own runtime folder (XDG_RUNTIME_DIR), so endpoints of parallel test
// processes never meet, and endpoint names unique within the process.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace miravon::test {

inline const std::string& private_runtime() {
    struct folder {
        std::string path;
        folder() {
            char tmpl[] = "/tmp/vx-os-test-XXXXXX";
            path = mkdtemp(tmpl);  // mode 0700
            setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
        }
        ~folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static folder f;
    return f.path;
}

inline std::string unique_endpoint(const char* stem = "ep") {
    static std::atomic<int> counter{0};
    private_runtime();
    return std::string(stem) + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

}  // namespace miravon::test
