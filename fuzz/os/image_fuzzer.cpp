// Feeds arbitrary bytes, as a file, to the image reader of the trust checks: the libraries
// it needs, its notes and its version resource.
#include <sys/mman.h>
#include <unistd.h>
#include <cstdint>
#include <string>

#include "os/elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("image", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (const auto image = os::elf_image::open(path)) {
        std::vector<std::string> names;
        image->needed_libraries(&names);
        std::vector<uint8_t> descriptor;
        image->find_note(os::kVersionNoteOwner, os::kVersionNoteFixedInfo, &descriptor);
    }
    os::version_resource resource;
    os::read_version_resource(path, &resource);
    return 0;
}
