// The raw picture reader over arbitrary file contents, both as read and as 24-bit rows. The
// file lives in memory and is reached through its descriptor's path, as a file beside the
// program would be.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "source/message_images.h"

namespace {

int MemoryFile() {
    static const int fd = memfd_create("raw_image_fuzzer", 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = MemoryFile();
    if (fd < 0) std::abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    Corvane::CHeapMem block(16);
    uint32_t w = 0, h = 0;
    if (Corvane::ReadRawImage(path, &block, &w, &h) && block.GetSize() != uint64_t{w} * h * 4) std::abort();
    Corvane::CHeapMem rows(16);
    if (Corvane::ReadRawImageAs24(path, &rows, &w, &h) && rows.GetSize() != ((uint64_t{w} * 24 + 31) >> 5) * 4 * h)
        std::abort();
    return 0;
}
