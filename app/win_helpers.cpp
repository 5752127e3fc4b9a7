/*
 * Stateless helpers that check their arguments, ask the platform layer and report failure through
 * the result. The one value kept between calls is the system version code. The module loader
 * builds on the path helper: it turns a bare name into a path in the program's folder, opens and
 * checks that file, and loads it only after both steps succeed.
 */
#include "app/win_helpers.h"

#include "app/gmv_util_settings.h"
#include "app/verify_signature_helper.h"
#include "os/elf_image.h"
#include "os/rpc_socket.h"
#include "os/sysinfo.h"
#include "os/trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kDescriptionAt = 64;
constexpr size_t kDescriptionMaxBytes = 255;
constexpr int kModulePathCapacity = 260;

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

const char* find_option_value(const char* const* first, const char* const* last, const char* name) {
    if (first == nullptr || last == nullptr || name == nullptr) return nullptr;
    for (const char* const* it = first; it != last; ++it) {
        if (*it == nullptr || std::strcmp(*it, name) != 0) continue;
        // The search ends at the first match even when no argument follows it, so a later
        // duplicate is not consulted.
        return it + 1 == last ? nullptr : *(it + 1);
    }
    return nullptr;
}

int get_os_version_code() {
    static std::atomic<int> cached{0};
    int code = cached.load(std::memory_order_relaxed);
    if (code != 0) return code;
    code = os::version_code();
    // An unknown version (0) is not stored, so the next call asks again. Threads racing here
    // merely repeat the query.
    if (code != 0) cached.store(code, std::memory_order_relaxed);
    return code;
}

bool get_file_version_text(const char* file, uint32_t flags, std::span<char, kFileVersionTextBytes> out) {
    if (file == nullptr || flags == 0) return false;
    os::version_resource resource;
    if (!os::read_version_resource(file, &resource)) return false;
    bool written = false;
    if ((flags & kFileVersionFlag) != 0 && resource.has_fixed_info &&
        resource.signature == os::kFixedInfoSignature) {
        // Each 32-bit half holds two 16-bit numbers: 0x00050002 and 0x00010007 give "5.2.1.0007".
        // The size limit keeps the text out of the description's area at 64.
        std::snprintf(
            out.data(), kDescriptionAt, "%d.%d.%d.%04d", static_cast<int>(resource.version_ms >> 16),
            static_cast<int>(resource.version_ms & 0xFFFF), static_cast<int>(resource.version_ls >> 16),
            static_cast<int>(resource.version_ls & 0xFFFF));
        written = true;
    }
    if ((flags & kFileDescriptionFlag) != 0) {
        out[kDescriptionAt] = '\0';
        if (resource.has_description) {
            const std::string& d = resource.description;
            size_t n = std::min(d.size(), kDescriptionMaxBytes);
            // If the cut falls inside a UTF-8 character, back up to its first byte. With a
            // three-byte character at 254 to 256, byte 255 is a continuation byte, so n drops to
            // 254 and the whole character is left out. Text that fits skips the loop.
            while (n < d.size() && n > 0 && (static_cast<unsigned char>(d[n]) & 0xC0) == 0x80)
                --n;
            std::memcpy(out.data() + kDescriptionAt, d.data(), n);
            out[kDescriptionAt + n] = '\0';
        }
    }
    return written;
}

bool get_process_image_path(pid_t pid, std::string* path) {
    return path != nullptr && os::process_image_path(pid, path);
}

bool system_dll_exists(const char* name) {
    return name != nullptr && os::system_library_exists(name);
}

bool is_local_system() {
    return false;
}

bool module_path(const char* name, std::string* out, int capacity) {
    if (name == nullptr || out == nullptr || capacity <= 0) return false;
    const std::string& self = gmv_util_settings::instance().module_path();
    if (self.empty() || self.front() != '/') return false;
    // Keeps everything up to the last slash: "/opt/app/main" with "x.so" gives "/opt/app/x.so".
    std::string path = self.substr(0, self.rfind('/') + 1) + name;
    if (path.size() + 1 > static_cast<size_t>(capacity)) return false;
    *out = std::move(path);
    return true;
}

std::unique_ptr<os::module> load_trusted_module(const char* name) {
    std::string path;
    // Rejecting slashes, "." and ".." keeps the name from leading out of the program's folder.
    if (name == nullptr || !is_plain_file_name(name) || !module_path(name, &path, kModulePathCapacity))
        return nullptr;
    // Checked and loaded through one open descriptor: what loads is the file that was checked,
    // whatever its path names by the time the loader opens it.
    const os::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd || !verify_signature_helper::instance().check_open_file(fd.get(), path, kCheckModule)) return nullptr;
    if (os::trust::own_loader_redirected()) return nullptr;
    // The descriptor must stay open until the load returns, since the path refers to it; fd closes
    // only when this function exits.
    return os::module::load("/proc/self/fd/" + std::to_string(fd.get()));
}
