// The pixel routines beside libyuv on seeded random pictures of awkward sizes: plane copies
// must match libyuv's byte for byte.
#include <gtest/gtest.h>
#include <libyuv/planar_functions.h>

#include <random>
#include <vector>

#include "source/image_kernels.h"

namespace Corvane {
namespace {

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

struct Size {
    uint32_t width, height;
};
const Size kSizes[] = {{1, 1}, {3, 3}, {17, 5}, {64, 2}, {333, 77}, {1920, 8}};

TEST(kernels_beside_libyuv, plane_copies_match_copy_plane) {
    for (const auto& s : kSizes) {
        SCOPED_TRACE(testing::Message() << s.width << " x " << s.height);
        const int32_t srcStride = static_cast<int32_t>(s.width + 13),
                      dstStride = static_cast<int32_t>(s.width + 5);
        const auto src = RandomBytes(static_cast<size_t>(srcStride) * s.height, s.width);
        std::vector<uint8_t> ours(static_cast<size_t>(dstStride) * s.height, 0x5A), theirs = ours;
        CopyPlaneRows(src.data(), srcStride, ours.data(), dstStride, s.width, s.height);
        libyuv::CopyPlane(src.data(), srcStride, theirs.data(), dstStride, static_cast<int>(s.width),
                          static_cast<int>(s.height));
        EXPECT_EQ(ours, theirs);
    }
}

}  // namespace
}  // namespace Corvane
