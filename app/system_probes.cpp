/*
 * Asks the os:: layer about the system and turns the answers into plain results, written through
 * the caller's pointers. The functions stand alone, apart from two: get_max_display_mode hands the
 * active modes to pick_max_display_mode, and find_cache_folder tries the configuration folder
 * through make_folders, then the temporary folder through temp_folder and private_folder. The two
 * display calls act through the calling thread's message loop, so on a thread without one they do
 * nothing.
 */
#include "app/system_probes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/ui_resources.h"
#include "common/platform/util/wide_mb.h"
#include "os/system_services.h"
#include "os/ui/message_loop.h"
#include "os/ui/screen.h"
#include "os/user_folders.h"

namespace {

// Creates each missing folder of `path` (mode 0700); true when it is a folder at the end.
bool make_folders(const std::string& path) {
    // Starting at 1 skips the root '/'. For "/a/b" this makes "/a" and then "/a/b", because the
    // end of the string counts as a separator too.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    // EEXIST above may also mean a plain file of that name, so the last word belongs to stat.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Our own folder in a shared place: a real folder (not a link), owned by us, closed to others.
bool private_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    // lstat looks at the entry itself, so a link fails the S_ISDIR test. The mask 077 covers group
    // and others: an existing folder of mode 0750 leaves 050 and is refused.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

std::string temp_folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    // "/var/tmp//" becomes "/var/tmp"; the size test keeps a lone "/" from becoming empty.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base;
}

}  // namespace

bool is_apple_bonjour_available() {
    return os::system_dnssd_available();
}

os::ui::size pick_max_display_mode(const std::vector<os::ui::size>& modes) {
    os::ui::size best;
    for (const auto& m : modes) {
        // One larger dimension is enough, so order matters: 1920 × 1080 followed by 1080 × 1920
        // ends with the second, which is taller though narrower.
        if (m.width > best.width || m.height > best.height) best = m;
    }
    return best;
}

void get_max_display_mode(int* width, int* height) {
    const os::ui::size best = pick_max_display_mode(os::ui::active_display_modes());
    if (width) *width = best.width;
    if (height) *height = best.height;
}

bool find_cache_folder(std::string* path) {
    if (path == nullptr) return false;
    const std::string config = os::user_config_folder();
    if (!config.empty()) {
        const std::string folder = config + "/Vexo/data/mvcache/";
        const std::string probe = folder + "mvtest.tmp";
        if (make_folders(folder.substr(0, folder.size() - 1))) {
            // Creating a file is the proof that the folder can be written; a failure here falls
            // through to the temporary folder.
            if (FILE* f = std::fopen(probe.c_str(), "w+")) {
                std::fclose(f);
                std::remove(probe.c_str());
                *path = folder;
                return true;
            }
        }
    }
    const std::string folder = temp_folder() + "/mvcache-" + std::to_string(::getuid());
    if (!private_folder(folder)) return false;
    std::string name = folder + "/mvtmpXXXXXX";
    // mkstemp replaces the X's in place, so the name must be writable, and unlink then removes the
    // file really made.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(name.c_str());
    *path = folder + "/";
    return true;
}

void get_wifi_network_name(char* out) {
    if (out == nullptr) return;
    for (const auto& ssid : os::connected_wifi_ssids()) {
        std::memcpy(out, ssid.data(), ssid.size());  // 1 to 32 bytes
        out[ssid.size()] = 0;
    }
}

bool set_display_required(bool on) {
    if (auto* loop = os::ui::message_loop::current()) loop->keep_display_awake(on);
    return true;
}

void wake_display() {
    if (auto* loop = os::ui::message_loop::current()) loop->wake_display();
}

void get_user_name(char16_t* buffer) {
    if (buffer == nullptr) return;
    std::u16string name;
    tvn::utf8_to_utf16(os::user_name(), name);
    copy_utf16(name, buffer, kUserNameUnits);
}

void get_primary_screen_size(int* width, int* height) {
    os::ui::size s;
    // A failed query answers 0 × 0.
    if (!os::ui::primary_screen_size(&s)) s = {};
    if (width) *width = s.width;
    if (height) *height = s.height;
}
