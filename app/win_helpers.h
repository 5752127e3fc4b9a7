// Small helpers of the application shell over the platform layer: the command-line
// option lookup, the system's version code, file version texts, process image paths,
// the system-library test, the system-account test and the trusted module loader.
// None of them raises; each reports failure by its result.
#pragma once

#include "os/module.h"

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

// The argument that follows the first one equal to `name`; null when the name is absent
// or is the last argument.
const char* find_option_value(const char* const* first, const char* const* last, const char* name);

// Major × 10 + minor of the running system's version as the program's branches know it
// (100 here, see os/sysinfo.h); 0 when unknown. Cached once known.
int get_os_version_code();

// Flags of get_file_version_text.
inline constexpr uint32_t kFileVersionFlag = 1;
inline constexpr uint32_t kFileDescriptionFlag = 2;
inline constexpr size_t kFileVersionTextBytes = 320;

// Reads the file's version resource into `out`: with flag 1 the version text
// "%d.%d.%d.%04d" at out[0], with flag 2 the description (at most 255 bytes, cut at a
// character boundary) at out[64]. True only when the version text was written; a file
// without a version resource leaves `out` untouched.
bool get_file_version_text(const char* file, uint32_t flags, std::span<char, kFileVersionTextBytes> out);

// The executable file of process `pid`; false for pid 0 or a process we cannot inspect.
bool get_process_image_path(pid_t pid, std::string* path);

// True when a library of this file name exists in the system's library folders.
bool system_dll_exists(const char* name);

// Whether the process runs as the system's service account. It never does here: the
// process always runs as the interactive user, whose own settings it reads and writes.
bool is_local_system();

// The program's folder (from the module path the settings object holds) followed by the
// file `name`. False for a null name or output, a capacity <= 0, an empty or relative
// module path, or a result that does not fit `capacity` characters with its terminator.
bool module_path(const char* name, std::string* out, int capacity);

// Loads a library that lies in the program's folder, after its code-signature check
// (imports walked, runtime libraries beside it skipped). Null when the name is not a
// plain file name, the path cannot be made, the check refuses, this process's dynamic
// loader is redirected (LD_PRELOAD, LD_LIBRARY_PATH), or the library does not load.
std::unique_ptr<os::module> load_trusted_module(const char* name);
