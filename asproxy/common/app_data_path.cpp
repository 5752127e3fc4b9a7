/*
 * Builds the per-user file paths as text and hands each one back through an out argument. The
 * vendor-folder functions start from VendorFolder, while the temporary one starts from the runtime
 * folder; both routes end in StoreFitting, which canonicalises the joined string before measuring
 * it. A failed call leaves the caller's string as it was.
 */
#include "asproxy/common/app_data_path.h"

#include <string_view>
#include <vector>

#include "os/runtime_dir.h"
#include "os/user_folders.h"

namespace {

constexpr size_t kPathCapacity = 260;
constexpr const char* kVendorFolder = "Vexo";

// Resolves "." and ".." and repeated slashes of an absolute path without touching the
// file system; ".." above the root stays at the root.
std::string canonical_path(std::string_view path) {
    // The parts are views into `path`, so its characters must stay alive until `out` is built. For
    // "/home/u/../x//y" the list ends as home, x, y and gives "/home/x/y".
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

// Stores the canonical form of `path` when it fits.
bool StoreFitting(std::string_view path, std::string* outPath) {
    std::string canonical = canonical_path(path);
    // The 1 is for the terminator, so 259 characters fit and 260 do not. The canonical length
    // counts, not that of the raw input.
    if (canonical.size() + 1 > kPathCapacity) return false;
    *outPath = std::move(canonical);
    return true;
}

// An empty base is passed on as empty; appending to it would give "/Vexo" at the root and hide the
// failure from callers.
std::string VendorFolder() {
    const std::string base = os::user_config_folder();
    return base.empty() ? base : base + "/" + kVendorFolder;
}

}  // namespace

bool GetAppDataFolderPath(std::string* outPath) {
    const std::string folder = VendorFolder();
    return outPath != nullptr && !folder.empty() && StoreFitting(folder, outPath);
}

bool GetAppDataFilePath(const char* subFolder, const char* fileName, std::string* outPath) {
    if (subFolder == nullptr || fileName == nullptr || outPath == nullptr) return false;
    const std::string folder = VendorFolder();
    return !folder.empty() && StoreFitting(folder + "/" + subFolder + "/" + fileName, outPath);
}

bool GetLogFilePath(const char* fileName, std::string* outPath) {
    return GetAppDataFilePath("logs", fileName, outPath);
}

bool GetTempFilePath(const char* fileName, std::string* outPath) {
    std::string folder;
    // The arguments are tested first, so a call that cannot succeed does not get as far as making
    // the folder.
    if (fileName == nullptr || outPath == nullptr || !os::private_runtime_dir(&folder)) return false;
    return StoreFitting(folder + "/" + fileName, outPath);
}
