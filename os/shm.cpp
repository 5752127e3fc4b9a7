/*
 * Maps POSIX shared memory objects by name, either read-write with optional creation or whole and
 * read-only, and lists the ones this user owns. Both open paths check the owner and the size with
 * fstat before they map, and hand back an object whose destructor unmaps the view. Names that this
 * process created are also kept in a locked registry, which an exit handler empties for mappings
 * that were never destroyed.
 */
#include "os/shm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "os/runtime_dir.h"

namespace os {
namespace {

constexpr size_t kMaxName = 250;

// POSIX names are one path component after a leading slash.
std::string system_name(std::string_view name) {
    std::string path(1, '/');
    path.append(name);
    return path;
}

// Names this process created and still holds. A mapping that lives until the process ends
// (the process log sink) is never destroyed, so its name is removed at exit; after a crash
// it stays for a reader to inspect.
struct created_names {
    std::mutex lock;
    std::vector<std::string> paths;
};

created_names& registry() {
    static created_names names;
    // Registered after `names` is constructed, so at exit the handler runs before the destructor
    // of `names` and still finds the list intact.
    static const bool at_exit = [] {
        std::atexit([] {
            std::lock_guard<std::mutex> guard(registry().lock);
            for (const auto& path : registry().paths)
                ::shm_unlink(path.c_str());
            registry().paths.clear();
        });
        return true;
    }();
    (void)at_exit;
    return names;
}

void remember(const std::string& path) {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.paths.push_back(path);
}

void forget(const std::string& path) {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    std::erase(r.paths, path);
}

// Closes the descriptor on each way out of the open functions. The view outlives it, because mmap
// keeps its own reference to the object.
struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// The reason starts as unavailable, so a return that sets no other reports that one; running out
// of memory for the wrapper object does too.
std::unique_ptr<shared_mapping> shared_mapping::open(std::string_view name, size_t bytes, bool create,
                                                     failure* why) {
    *why = failure::unavailable;
    // The upper bound also keeps the size from turning negative when it is cast to off_t for
    // ftruncate.
    if (!valid_name(name) || bytes == 0 || bytes > static_cast<size_t>(PTRDIFF_MAX)) return nullptr;
    const std::string path = system_name(name);

    bool created = false;
    fd_closer fd{-1};
    // Two rounds: the name may be removed between a failed exclusive create and the open.
    for (int round = 0; round < 2 && fd.fd < 0; ++round) {
        fd.fd = ::shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0600);
        if (fd.fd >= 0 || errno != ENOENT || !create) break;
        // O_EXCL makes success here proof that this call created the object. If another process
        // creates it just before, this fails with EEXIST and the second round opens that one.
        fd.fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd.fd >= 0) created = true;
        if (fd.fd < 0 && errno != EEXIST) break;
    }
    if (fd.fd < 0) return nullptr;

    size_t size = bytes;
    if (created) {
        if (::ftruncate(fd.fd, static_cast<off_t>(bytes)) != 0) {  // the new pages read as zero
            ::shm_unlink(path.c_str());
            return nullptr;
        }
    } else {
        struct stat st;
        if (::fstat(fd.fd, &st) != 0) return nullptr;
        if (st.st_uid != ::geteuid()) {
            *why = failure::foreign;
            return nullptr;
        }
        // Asking for 4096 bytes of a 1024-byte object gives a view of 1024; an object of 8192 is
        // mapped for 4096 only. An object whose creator has not sized it yet counts as empty and
        // is refused below.
        if (static_cast<size_t>(st.st_size) < size) size = static_cast<size_t>(st.st_size);
        if (size == 0) {
            *why = failure::unmappable;
            return nullptr;
        }
    }
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
    if (view == MAP_FAILED) {
        if (created) ::shm_unlink(path.c_str());
        *why = failure::unmappable;
        return nullptr;
    }
    std::unique_ptr<shared_mapping> mapping;
    try {
        mapping = std::make_unique<shared_mapping>(key{}, path, static_cast<uint8_t*>(view), size, created);
        // Comes after the mapping exists, so if the list cannot grow, the destructor cleans up;
        // its forget() then simply finds nothing to erase.
        if (created) remember(path);
    } catch (const std::bad_alloc&) {
        if (!mapping) {
            ::munmap(view, size);
            if (created) ::shm_unlink(path.c_str());
        }
        return nullptr;  // a mapping already made unmaps and removes the name as it goes
    }
    *why = failure::none;
    return mapping;
}

bool shared_mapping::valid_name(std::string_view name) {
    return valid_object_name(name, kMaxName);
}

shared_mapping::shared_mapping(key, std::string path, uint8_t* data, size_t size, bool created)
    : path_(std::move(path)), data_(data), size_(size), created_(created) {}

shared_mapping::~shared_mapping() {
    ::munmap(data_, size_);
    if (created_) {
        // Without this the exit handler would unlink the name a second time, and by then it could
        // belong to a new object made by another process.
        forget(path_);
        ::shm_unlink(path_.c_str());
    }
}

std::unique_ptr<shared_mapping_reader> shared_mapping_reader::open(std::string_view name,
                                                                   shared_mapping::failure* why) {
    *why = shared_mapping::failure::unavailable;
    if (!shared_mapping::valid_name(name)) return nullptr;
    fd_closer fd{::shm_open(system_name(name).c_str(), O_RDONLY | O_CLOEXEC, 0)};
    if (fd.fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) return nullptr;
    // Whoever may read it, what another user writes there is not this user's to trust.
    if (st.st_uid != ::geteuid()) {
        *why = shared_mapping::failure::foreign;
        return nullptr;
    }
    *why = shared_mapping::failure::unmappable;
    // st_size is signed, so zero and negative values are ruled out before it is cast to unsigned.
    if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > static_cast<uint64_t>(PTRDIFF_MAX))
        return nullptr;
    const auto size = static_cast<size_t>(st.st_size);
    // The length is settled by the fstat above: if the object grows later, this view does not grow
    // with it.
    void* view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.fd, 0);
    if (view == MAP_FAILED) return nullptr;
    try {
        auto reader = std::make_unique<shared_mapping_reader>(key{}, static_cast<const uint8_t*>(view), size);
        *why = shared_mapping::failure::none;
        return reader;
    } catch (const std::bad_alloc&) {
        ::munmap(view, size);
        return nullptr;
    }
}

shared_mapping_reader::~shared_mapping_reader() {
    ::munmap(const_cast<uint8_t*>(data_), size_);
}

std::vector<std::string> shared_mapping_names(std::string_view prefix) {
    std::vector<std::string> names;
    // Where the system keeps the names shm_open() makes.
    DIR* folder = ::opendir("/dev/shm");
    if (folder == nullptr) return names;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name(entry->d_name);
        struct stat st;
        // The text tests come first, so only matching names cost a system call. An entry removed
        // since readdir returned it fails fstatat and is left out; an empty prefix matches every
        // name.
        if (!name.starts_with(prefix) || !shared_mapping::valid_name(name) ||
            ::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        names.emplace_back(name);
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace os
