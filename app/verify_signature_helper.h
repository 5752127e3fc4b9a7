// Code-signature checks of other executable images. Before the program trusts an image
// (the meeting client calling it, a library it loads, a program it starts) the image
// must carry a valid signature by the expected publisher; optionally its version must be
// newer than a minimum and its name and description must be those of a known product,
// and optionally every library it needs from its own folder must pass too, with no
// unknown library beside it. An image is opened once and all its bytes are read from that
// descriptor; the libraries beside it are checked by name, as the loader finds them by name.
// Each check opens and closes its own files; nothing is cached between checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// What the checks trust. Defaults come from the build's configuration
// (MIRAVON_TRUST_* in app/CMakeLists.txt); there is no built-in key.
struct trust_settings {
    std::string publisher;                  // signer name of the maker's images
    std::string system_publisher;           // signer name of runtime libraries shipped beside an image
    std::string minimum_version;            // "a.b.c.d"; a checked image must be newer
    std::vector<std::string> anchor_files;  // PEM files of the trusted root certificates

    static trust_settings build_defaults();
};

struct check_options {
    bool skip_version;
    bool skip_product_table;
    bool skip_import_walk;
    bool skip_runtime_dlls_in_folder;
};

// The meeting client calling the RPC interface: signer and version.
inline constexpr check_options kCheckRpcClient{false, true, true, false};
// A program the shell starts: signer, version and imports.
inline constexpr check_options kCheckChildExecutable{false, true, false, true};
// A library the shell loads, or a companion program it starts: signer and imports.
inline constexpr check_options kCheckModule{true, true, false, true};

class verify_signature_helper {
public:
    static verify_signature_helper& instance();

    void set_settings(trust_settings settings);
    trust_settings settings() const;

    // The full check of the image at `path` (absolute, shorter than 520 characters,
    // without redirection files beside it), opened once.
    bool check_file(const std::string& path, const check_options& options);

    // The same check of the image open as `fd`, which `path` names (or named when it was
    // opened). What goes by name comes from `path`: its length, the redirection files and
    // the signature beside it, the file name the product table knows, the folder whose
    // libraries are checked. Every byte checked comes from `fd`: the version resource, the
    // signed content and the list of libraries the image needs. The verdict is therefore about
    // the file that is open (the one a caller then runs), whatever `path` names by now.
    bool check_open_file(int fd, const std::string& path, const check_options& options);

    // The signature verifies against the trust anchors, whoever signed.
    bool verify_trust(const std::string& path);

    // The signature verifies and its signer is `expected_name` exactly (null: the
    // publisher setting). Checks are serialised here. The first form opens `path` once; the
    // second reads the bytes of `fd` against the signature beside `path`.
    bool check_signer(const std::string& path, const char* expected_name);
    bool check_signer(int fd, const std::string& path, const char* expected_name);

    // The version resource of the image at `path`, or of the image open as `fd` with the
    // file name of `path`.
    bool check_version_and_product(const std::string& path, bool check_version, bool check_product_table);
    bool check_version_and_product(int fd, const std::string& path, bool check_version,
                                   bool check_product_table);

    // Walks the libraries `file_name` in `folder` needs, and theirs in turn; `visited`
    // holds the names already seen.
    bool check_imports(const std::string& file_name, const std::string& folder,
                       std::set<std::string>* visited, bool skip_runtime_dlls_in_folder);

    verify_signature_helper(const verify_signature_helper&) = delete;
    verify_signature_helper& operator=(const verify_signature_helper&) = delete;

private:
    verify_signature_helper();

    bool check_imports_of(int fd, const std::string& folder, std::set<std::string>* visited,
                          bool skip_runtime_dlls_in_folder);

    mutable std::mutex settings_lock_;
    trust_settings settings_;
    std::mutex signer_lock_;
};

// True when "<path>.local", "<path>.manifest" or "<path>.config" exists.
bool has_redirection_files(const std::string& path);

// A library of the C or C++ runtime (the system publisher signs these when they ship
// beside an image).
bool is_runtime_dll_name(std::string_view name);

// A library of the maker or one the program depends on that an image may take from its
// own folder (names of at most 259 characters).
bool is_allowed_dll_name(std::string_view name);

// The path's folder lies in a folder of the system or of installed programs.
bool is_in_system_folders(std::string_view path);

// Milliseconds from `now` until 02:30:00.000 local time on the next calendar day.
int64_t ms_until_next_day_0230(std::chrono::system_clock::time_point now);
