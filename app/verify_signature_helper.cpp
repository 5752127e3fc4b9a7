/*
 * Decides whether an executable image may be trusted. check_file opens the image and passes the
 * descriptor to check_open_file, which looks for redirection files, then checks version and
 * product, signer and imports, stopping at the first failure. The import walk checks the signers
 * of libraries beside the image, then enters each of those through check_imports, sharing one set
 * of visited names. Settings are copied out under their own lock, so they may be replaced while a
 * check runs; check_signer verifies under a second lock. A file that cannot be opened or read
 * fails its check.
 */
#include "app/verify_signature_helper.h"

#include "app/win_helpers.h"
#include "os/elf_image.h"
#include "os/rpc_socket.h"
#include "os/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>

#ifndef MIRAVON_TRUST_PUBLISHER
#define MIRAVON_TRUST_PUBLISHER ""
#endif
#ifndef MIRAVON_TRUST_SYSTEM_PUBLISHER
#define MIRAVON_TRUST_SYSTEM_PUBLISHER ""
#endif
#ifndef MIRAVON_TRUST_MIN_VERSION
#define MIRAVON_TRUST_MIN_VERSION "0.0.0.0"
#endif
#ifndef MIRAVON_TRUST_ANCHORS
// Several files are separated by ':' and taken apart by split_list.
#define MIRAVON_TRUST_ANCHORS ""
#endif

namespace {

// An exclusive limit: the longest accepted path has 519 characters.
constexpr size_t kMaxPathChars = 520;
constexpr size_t kMaxLibraryNameChars = 259;

// The libraries an image may take from its own folder: the sonames of FFmpeg and
// OpenSSL as Debian ships them, and the maker's own libraries. Sorted for the search.
constexpr std::array<std::string_view, 15> kAllowedLibraries = {
    "libavcodec.so.59",
    "libavformat.so.59",
    "libavutil.so.57",
    "libcrypto.so.3",
    "libduilib.so",
    "libmdnsclient.so",
    "libquenlib.so",
    "libssl.so.3",
    "libswscale.so.6",
    "libtarnel.so",
    "libtp.so",
    "libutil.so",
    "libvorlib.so",
    "libvxcrashreport.so",
    "libvxcrashreport64.so",
};
// is_allowed_dll_name searches by halving, which misses names in an unsorted table; this stops the
// build instead. Order is by character code, so "libvxcrashreport.so" precedes
// "libvxcrashreport64.so" because '.' is below '6'.
static_assert(std::is_sorted(kAllowedLibraries.begin(), kAllowedLibraries.end()));

// The C and C++ runtime, by soname prefix.
constexpr std::string_view kRuntimePrefixes[] = {
    "libc.so.",  "libm.so.",       "libstdc++.so.", "libgcc_s.so.",
    "libdl.so.", "libpthread.so.", "librt.so.",     "ld-linux",
};

struct product {
    std::string_view file_name;
    std::string_view description;
};
// A file name may have several rows, one for each description it may carry; an image must match
// both values of a single row.
constexpr product kProducts[] = {
    {"GmvHost.exe", "Vexo Sharing Host"}, {"GmvInstall.exe", "Vexo Sharing Installer"},
    {"vxJob.exe", "Vexo Quarlo Job"},     {"vxUpdater.exe", "Vexo Meeting Updater"},
    {"vxUpdater.exe", "Vexo Meetings"},   {"vxUpdater.exe", "Vexo Quarlo"},
};

// Folders of the system and of installed programs, each with its trailing '/'.
constexpr std::string_view kSystemFolders[] = {"/usr/",    "/lib/", "/lib32/", "/lib64/",
                                               "/libx32/", "/bin/", "/sbin/",  "/opt/"};

// Empty items are dropped: ":a::b" gives "a" and "b", and an empty list gives no items.
std::vector<std::string> split_list(std::string_view list) {
    std::vector<std::string> items;
    while (!list.empty()) {
        const size_t colon = list.find(':');
        if (colon != 0) items.emplace_back(list.substr(0, colon));
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return items;
}

// "a.b.c.d" as four numbers; one to four parts, missing ones 0. False for anything else.
bool parse_version(std::string_view text, std::array<uint64_t, 4>* parts) {
    *parts = {};
    size_t part = 0;
    bool digits = false;
    for (const char c : text) {
        if (c == '.') {
            // A dot needs a digit before it, so "1..2" fails, and a fourth dot would open a fifth
            // part, so "1.2.3.4.5" fails too.
            if (!digits || ++part == parts->size()) return false;
            digits = false;
        } else if (c >= '0' && c <= '9') {
            uint64_t& v = (*parts)[part];
            // Tested before the multiplication: a value of at most 0xFFFFFFFF times ten plus a
            // digit still fits in 64 bits.
            if (v > 0xFFFFFFFFull) return false;
            v = v * 10 + static_cast<uint64_t>(c - '0');
            digits = true;
        } else {
            return false;
        }
    }
    // Refuses an empty text and one ending in a dot, such as "3.2.".
    return digits;
}

bool entry_exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still counts as present.
    return lstat(path.c_str(), &st) == 0;
}

std::string file_name_of(const std::string& path) {
    // Without a '/', rfind gives npos and adding 1 wraps to 0, so the whole string is the name.
    return path.substr(path.rfind('/') + 1);
}

bool acceptable_path(const std::string& path) {
    return !path.empty() && path.size() < kMaxPathChars && path.front() == '/';
}

// Without blocking, so that a pipe put where an image should be is refused, not waited on.
int open_image(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of programs started while a check runs.
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// A name that leads to the file open as `fd` itself, never to what its path names by now.
std::string open_file_name(int fd) {
    // Good only inside this process and only while `fd` stays open.
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

trust_settings trust_settings::build_defaults() {
    return {MIRAVON_TRUST_PUBLISHER, MIRAVON_TRUST_SYSTEM_PUBLISHER, MIRAVON_TRUST_MIN_VERSION,
            split_list(MIRAVON_TRUST_ANCHORS)};
}

verify_signature_helper& verify_signature_helper::instance() {
    static verify_signature_helper helper;
    return helper;
}

verify_signature_helper::verify_signature_helper() : settings_(trust_settings::build_defaults()) {}

void verify_signature_helper::set_settings(trust_settings settings) {
    std::lock_guard<std::mutex> hold(settings_lock_);
    settings_ = std::move(settings);
}

trust_settings verify_signature_helper::settings() const {
    std::lock_guard<std::mutex> hold(settings_lock_);
    // Returns a copy, so callers can use it without holding the lock.
    return settings_;
}

bool verify_signature_helper::check_file(const std::string& path, const check_options& options) {
    if (!acceptable_path(path)) return false;
    // Must stay open until check_open_file returns, because the version and import steps open the
    // image again through this descriptor's /proc name.
    const os::unique_fd fd(open_image(path));
    return fd && check_open_file(fd.get(), path, options);
}

bool verify_signature_helper::check_open_file(int fd, const std::string& path, const check_options& options) {
    if (fd < 0 || !acceptable_path(path)) return false;
    if (has_redirection_files(path)) return false;
    // The options say what to skip while the callee takes what to check, hence the negations.
    if (!check_version_and_product(fd, path, !options.skip_version, !options.skip_product_table))
        return false;
    const std::string name = file_name_of(path);
    const trust_settings s = settings();
    // A runtime library given as the image itself is held to the system publisher, just as in the
    // import walk.
    const std::string& expected = is_runtime_dll_name(name) ? s.system_publisher : s.publisher;
    if (!check_signer(fd, path, expected.c_str())) return false;
    if (options.skip_import_walk) return true;
    std::set<std::string> visited;
    // The folder keeps its trailing '/': "/opt/x/app" less the 3 characters of "app" is "/opt/x/".
    // The walk joins library names straight onto it.
    return check_imports_of(fd, path.substr(0, path.size() - name.size()), &visited,
                            options.skip_runtime_dlls_in_folder);
}

bool verify_signature_helper::verify_trust(const std::string& path) {
    return os::trust::verify_file(path, settings().anchor_files, nullptr);
}

bool verify_signature_helper::check_signer(const std::string& path, const char* expected_name) {
    const os::unique_fd fd(open_image(path));
    return fd && check_signer(fd.get(), path, expected_name);
}

bool verify_signature_helper::check_signer(int fd, const std::string& path, const char* expected_name) {
    const trust_settings s = settings();
    const std::string expected = expected_name != nullptr ? expected_name : s.publisher;
    // The settings were copied before this lock is taken, so the two locks are not held together
    // here.
    std::lock_guard<std::mutex> hold(signer_lock_);
    std::string signer;
    if (!os::trust::verify_descriptor(fd, os::trust::signature_path(path), s.anchor_files, &signer))
        return false;
    // A signature that yields no signer name is refused before the comparison, which is exact,
    // letter case included.
    return !signer.empty() && signer == expected;
}

bool verify_signature_helper::check_version_and_product(const std::string& path, bool check_version,
                                                        bool check_product_table) {
    // With nothing to check the answer is true and the file is not opened.
    if (!check_version && !check_product_table) return true;
    const os::unique_fd fd(open_image(path));
    return fd && check_version_and_product(fd.get(), path, check_version, check_product_table);
}

bool verify_signature_helper::check_version_and_product(int fd, const std::string& path, bool check_version,
                                                        bool check_product_table) {
    if (!check_version && !check_product_table) return true;
    char info[kFileVersionTextBytes] = {};
    if (!get_file_version_text(open_file_name(fd).c_str(), kFileVersionFlag | kFileDescriptionFlag, info))
        return false;

    if (check_version) {
        // Compared as four numbers, so that 10.0 is newer than 3.2 and 3.2.999 older
        // than 3.2.1000; the image must be strictly newer than the minimum.
        std::array<uint64_t, 4> have{}, minimum{};
        // A minimum that does not parse refuses the image instead of dropping the version check.
        if (!parse_version(info, &have) || !parse_version(settings().minimum_version, &minimum)) return false;
        if (!(have > minimum)) return false;
    }
    if (check_product_table) {
        const std::string name = file_name_of(path);
        // The description starts at byte 64 of the buffer, after the version text, and ends at its
        // terminator.
        const std::string_view description(info + 64);
        const bool known = std::any_of(std::begin(kProducts), std::end(kProducts), [&](const product& p) {
            return p.file_name == name && p.description == description;
        });
        if (!known) return false;
    }
    return true;
}

bool verify_signature_helper::check_imports(const std::string& file_name, const std::string& folder,
                                            std::set<std::string>* visited,
                                            bool skip_runtime_dlls_in_folder) {
    // `folder` must end in '/', since the name is appended directly.
    const os::unique_fd fd(open_image(folder + file_name));
    return fd && check_imports_of(fd.get(), folder, visited, skip_runtime_dlls_in_folder);
}

bool verify_signature_helper::check_imports_of(int fd, const std::string& folder,
                                               std::set<std::string>* visited,
                                               bool skip_runtime_dlls_in_folder) {
    const auto image = os::elf_image::open(open_file_name(fd));
    std::vector<std::string> needed;
    // An image whose library list cannot be read fails; it is not taken as needing nothing.
    if (image == nullptr || !image->needed_libraries(&needed)) return false;
    const trust_settings s = settings();
    std::vector<std::string> queued;
    for (const auto& name : needed) {
        // insert reports false for a name already seen. This ends cycles: if a library needs one
        // that needs it back, the second meeting is skipped. The same set serves the whole walk,
        // so a shared library is examined once.
        if (name.empty() || !visited->insert(name).second) continue;
        const std::string path = folder + name;
        const bool present = entry_exists(path);
        if (is_runtime_dll_name(name)) {
            if (!present) {
                if (!system_dll_exists(name.c_str())) return false;
                continue;
            }
            // Passed over entirely: its signer is not checked, and as it is not queued, its own
            // needs are not walked.
            if (skip_runtime_dlls_in_folder) continue;
            if (!check_signer(path, s.system_publisher.c_str())) return false;
            // Queued, not entered at once, so that all names on this image's list are judged
            // before any library's own list is read.
            queued.push_back(name);
        } else if (is_allowed_dll_name(name)) {
            // Not beside the image, it must come from the system's library folders,
            // where the distribution's FFmpeg and OpenSSL live.
            if (!present) {
                if (!system_dll_exists(name.c_str())) return false;
                continue;
            }
            if (!check_signer(path, s.publisher.c_str())) return false;
            queued.push_back(name);
        } else if (present) {
            return false;  // an unknown library beside the image
        }
    }
    // The recursion opens each library by name and goes one level deeper in the same folder; one
    // failure below fails the whole image.
    for (const auto& name : queued)
        if (!check_imports(name, folder, visited, skip_runtime_dlls_in_folder)) return false;
    return true;
}

bool has_redirection_files(const std::string& path) {
    return os::trust::redirection_files_present(path);
}

bool is_runtime_dll_name(std::string_view name) {
    // The dot in the prefixes matters: "libc.so.6" matches "libc.so.", while "libcrypto.so.3" does
    // not and is left to the allowed list.
    return std::any_of(std::begin(kRuntimePrefixes), std::end(kRuntimePrefixes),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

bool is_allowed_dll_name(std::string_view name) {
    // Whole names are compared, version suffix included: "libssl.so.3" is found, "libssl.so.1.1"
    // is not.
    return name.size() <= kMaxLibraryNameChars &&
           std::binary_search(kAllowedLibraries.begin(), kAllowedLibraries.end(), name);
}

bool is_in_system_folders(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    // "/usr/../home/x" is not in "/usr/".
    const std::string normal = std::filesystem::path(path).lexically_normal().string();
    // Keeping the '/' makes the prefix test stop at folder borders: "/usrlocal/x" gives
    // "/usrlocal/", which does not start with "/usr/".
    const std::string folder = normal.substr(0, normal.rfind('/') + 1);
    return std::any_of(std::begin(kSystemFolders), std::end(kSystemFolders),
                       [&](std::string_view f) { return std::string_view(folder).starts_with(f); });
}

int64_t ms_until_next_day_0230(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Rounded down to a whole second for the calendar functions; the fraction is accounted for in
    // the last line.
    const std::time_t seconds =
        system_clock::to_time_t(time_point_cast<system_clock::duration>(floor<std::chrono::seconds>(now)));
    std::tm local{};
    tzset();  // the zone in force now, as the local clock shows it
    localtime_r(&seconds, &local);
    std::tm target = local;
    // mktime carries an overflowing day into the next month, so January 32 becomes February 1. The
    // day is added even before 02:30: at 00:10 the answer is 26 h 20 min, or 94,800,000 ms, when
    // the clock does not change.
    target.tm_mday += 1;
    target.tm_hour = 2;
    target.tm_min = 30;
    target.tm_sec = 0;
    // Lets mktime find out whether daylight saving time applies on the target day, which may
    // differ from today.
    target.tm_isdst = -1;
    const std::time_t at = std::mktime(&target);
    // Subtracts the unrounded `now`, so milliseconds count: from 02:29:59.250 to 02:30 the next
    // day is 86,400,750 ms on a day of 24 hours.
    return duration_cast<milliseconds>(system_clock::from_time_t(at) - now).count();
}
