#include "asproxy/common/app_data_path.h"

#include <string_view>
#include <vector>

#include "os/user_folders.h"

namespace {

constexpr size_t kPathCapacity = 260;
constexpr const char* kVendorFolder = "Vexo";

// Resolves "." and ".." and repeated slashes of an absolute path without touching the
// file system; ".." above the root stays at the root.
std::string canonical_path(std::string_view path) {
    std::vector<std::string_view> parts;
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (const std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

}  // namespace

bool GetAppDataFilePath(const char* subFolder, const char* fileName, std::string* outPath) {
    if (subFolder == nullptr || fileName == nullptr || outPath == nullptr) return false;
    const std::string base = os::user_config_folder();
    if (base.empty()) return false;
    std::string path = canonical_path(base + "/" + kVendorFolder + "/" + subFolder + "/" + fileName);
    if (path.size() + 1 > kPathCapacity) return false;
    *outPath = std::move(path);
    return true;
}
