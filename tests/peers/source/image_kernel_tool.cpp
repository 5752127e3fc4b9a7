// Runs one image routine on pictures read from stdin and writes the destination to stdout.
//   scale32|scale24 sw sh dw dh                 in: the packed source; out: the packed result
//   blend24|blend32 sw sh sx sy w rows dw dh dx dy
//                                               in: the packed 32-bit source, then the
//                                               destination; out: the destination
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "source/image_kernels.h"

namespace {

bool ReadAll(std::vector<uint8_t>* bytes) {
    return std::fread(bytes->data(), 1, bytes->size(), stdin) == bytes->size();
}

int Fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Fail("usage: image_kernel_tool scale32|scale24|blend24|blend32 numbers...");
    std::vector<uint32_t> n;
    for (int i = 2; i < argc; ++i)
        n.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    const bool scale = std::strncmp(argv[1], "scale", 5) == 0;
    if (n.size() != (scale ? 4u : 10u)) return Fail("wrong count of numbers");

    if (scale) {
        const uint32_t pixel = std::strcmp(argv[1], "scale32") == 0 ? 4 : 3;
        std::vector<uint8_t> src(static_cast<size_t>(n[0]) * n[1] * pixel),
            dst(static_cast<size_t>(n[2]) * n[3] * pixel);
        if (!ReadAll(&src)) return Fail("short input");
        const auto scaleFn = pixel == 4 ? Corvane::ScaleBilinear32 : Corvane::ScaleBilinear24;
        scaleFn(src.data(), static_cast<int32_t>(n[0] * pixel), n[0], n[1], dst.data(),
                static_cast<int32_t>(n[2] * pixel), n[2], n[3]);
        std::fwrite(dst.data(), 1, dst.size(), stdout);
        return 0;
    }
    const bool rgb24 = std::strcmp(argv[1], "blend24") == 0;
    const size_t dstStride =
        rgb24 ? ((static_cast<size_t>(n[6]) * 24 + 31) >> 5) * 4 : static_cast<size_t>(n[6]) * 4;
    std::vector<uint8_t> src(static_cast<size_t>(n[0]) * n[1] * 4), dst(dstStride * n[7]);
    if (!ReadAll(&src) || !ReadAll(&dst)) return Fail("short input");
    const auto blend = rgb24 ? Corvane::BlendRgbaOverRgb24 : Corvane::BlendRgbaOverRgba;
    blend(src.data(), n[0], n[1], static_cast<int32_t>(n[2]), static_cast<int32_t>(n[3]), n[4], n[5],
          dst.data(), n[6], n[7], static_cast<int32_t>(n[8]), static_cast<int32_t>(n[9]));
    std::fwrite(dst.data(), 1, dst.size(), stdout);
    return 0;
}
