// Reads arbitrary bytes as a picture file: the first three bytes choose a small width and
// height and the format (among them codes without a file form), the rest is the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "codec/util/krv_file_io.h"

namespace {

constexpr int32_t kFormats[] = {
    ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_YV12, ns_util::VIDEOFMT_NV12,       ns_util::VIDEOFMT_NV21,
    ns_util::VIDEOFMT_I444, ns_util::VIDEOFMT_YUY2, ns_util::VIDEOFMT_RGB888,     ns_util::VIDEOFMT_BGRA,
    ns_util::VIDEOFMT_I422, ns_util::VIDEOFMT_xYUV, ns_util::VIDEOFMT_RGB_PLANAR, 3072,
    14,                     0,                      ns_util::VIDEOFMT_RGB565,    -1,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const int fd = memfd_create("picture", MFD_CLOEXEC);
    const size_t body = size - 3;
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data + 3, body, 0) != static_cast<ssize_t>(body)) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    ns_util::krvCPictureReader reader(path.c_str());
    for (int frame = 0; frame < 8; ++frame) {
        ns_util::krvPicture picture{};
        picture.width = static_cast<int8_t>(data[0]) % 65;  // -64 … 64
        picture.height = static_cast<int8_t>(data[1]) % 65;
        picture.format = kFormats[data[2] % (sizeof kFormats / sizeof kFormats[0])];
        if (reader.Read(&picture) == 0) break;
    }
    return 0;
}
