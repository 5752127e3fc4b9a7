// The pixel routines beside libyuv on seeded random pictures of awkward sizes: copies,
// quarter turns and 32-to-24-bit narrowing must match libyuv's byte for byte; bilinear
// scaling, whose sample weights differ in precision, within 2 on smooth pictures beyond
// libyuv's own loss.
#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <random>
#include <vector>

#include "source/image_kernels.h"

namespace Corvane {
namespace image_kernels_peer_test {

// The standard fixes the output sequence of mt19937, so a seed gives the same picture with every
// library and a failure can be repeated. The low 8 bits of each draw are taken directly; a
// standard distribution could give different bytes elsewhere.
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
// Widths 3, 17 and 333 leave a remainder after blocks of 16 (333 is 20 blocks and 13 over), while
// 64 and 1920 leave none. The 1 x 1 picture has no neighbours in either direction.
const Size kSizes[] = {{1, 1}, {3, 3}, {17, 5}, {64, 2}, {333, 77}, {1920, 8}};

TEST(kernels_beside_libyuv, plane_copies_match_copy_plane) {
    for (const auto& s : kSizes) {
        SCOPED_TRACE(testing::Message() << s.width << " x " << s.height);
        // The two strides differ from each other and from the width, so a routine that mixes them
        // up goes wrong from the second row on.
        const int32_t srcStride = static_cast<int32_t>(s.width + 13),
                      dstStride = static_cast<int32_t>(s.width + 5);
        const auto src = RandomBytes(static_cast<size_t>(srcStride) * s.height, s.width);
        // Both buffers start with the same filler and are compared whole, so a byte written into
        // the 5 spare bytes of a row also fails the test.
        std::vector<uint8_t> ours(static_cast<size_t>(dstStride) * s.height, 0x5A), theirs = ours;
        CopyPlaneRows(src.data(), srcStride, ours.data(), dstStride, s.width, s.height);
        libyuv::CopyPlane(src.data(), srcStride, theirs.data(), dstStride, static_cast<int>(s.width),
                          static_cast<int>(s.height));
        EXPECT_EQ(ours, theirs);
    }
}

TEST(kernels_beside_libyuv, quarter_turns_match_argb_rotate) {
    // The same clockwise turn in each side's terms: an angle in degrees for RotateCopy32, an enum
    // value for libyuv.
    const std::pair<int32_t, libyuv::RotationMode> kTurns[] = {
        {90, libyuv::kRotate90}, {180, libyuv::kRotate180}, {270, libyuv::kRotate270}};
    for (const auto& s : kSizes) {
        const int32_t srcStride = static_cast<int32_t>(s.width * 4 + 8);
        const auto src = RandomBytes(static_cast<size_t>(srcStride) * s.height, s.height);
        for (const auto& [angle, mode] : kTurns) {
            SCOPED_TRACE(testing::Message() << s.width << " x " << s.height << ", " << angle);
            // Turns by 90 and 270 exchange the sides, so 17 x 5 becomes 5 x 17; a turn by 180
            // keeps them. RotateCopy32 is given the resulting size explicitly.
            const bool quarter = angle != 180;
            const uint32_t dw = quarter ? s.height : s.width, dh = quarter ? s.width : s.height;
            const int32_t dstStride = static_cast<int32_t>(dw * 4);
            std::vector<uint8_t> ours(static_cast<size_t>(dstStride) * dh, 0), theirs = ours;
            RotateCopy32(angle, src.data(), srcStride, s.width, s.height, ours.data(), dstStride, dw, dh);
            libyuv::ARGBRotate(src.data(), srcStride, theirs.data(), dstStride, static_cast<int>(s.width),
                               static_cast<int>(s.height), mode);
            // Fatal, so the first differing picture ends the test instead of printing the later
            // ones too.
            ASSERT_EQ(ours, theirs);
        }
    }
}

TEST(kernels_beside_libyuv, narrowing_matches_argb_to_rgb24) {
    for (const auto& s : kSizes) {
        SCOPED_TRACE(testing::Message() << s.width << " x " << s.height);
        // The odd byte on the destination stride puts rows at unaligned addresses: at width 3 they
        // start at bytes 0, 10 and 20.
        const int32_t srcStride = static_cast<int32_t>(s.width * 4 + 4),
                      dstStride = static_cast<int32_t>(s.width * 3 + 1);
        const auto src = RandomBytes(static_cast<size_t>(srcStride) * s.height, s.width + 1);
        std::vector<uint8_t> ours(static_cast<size_t>(dstStride) * s.height, 0), theirs = ours;
        Copy32To24(src.data(), srcStride, ours.data(), dstStride, s.width, s.height);
        libyuv::ARGBToRGB24(src.data(), srcStride, theirs.data(), dstStride, static_cast<int>(s.width),
                            static_cast<int>(s.height));
        ASSERT_EQ(ours, theirs);
    }
}

// A smooth picture: each channel its own slow wave, so neighbours differ by a few levels.
std::vector<uint8_t> SmoothPicture(uint32_t width, uint32_t height) {
    // Rows are packed without padding, which is why the scaling test passes width * 4 as the
    // stride.
    std::vector<uint8_t> p(static_cast<size_t>(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* px = &p[(static_cast<size_t>(y) * width + x) * 4];
            // Runs from 0 in the first column to 255 in the last. The max keeps the divisor at 1
            // for a picture one pixel wide.
            px[0] = static_cast<uint8_t>(x * 255 / std::max(width - 1, 1u));
            px[1] = static_cast<uint8_t>(y * 255 / std::max(height - 1, 1u));
            // Stays within 0 to 255, and moves by at most about 1.1 levels per column and 2.1 per
            // row.
            px[2] = static_cast<uint8_t>(127.5 + 127.5 * std::sin((x + 2.0 * y) / 120.0));
            px[3] = static_cast<uint8_t>((x + y) * 255 / std::max(width + height - 2, 1u));
        }
    }
    return p;
}

TEST(kernels_beside_libyuv, bilinear_scaling_within_2_of_argb_scale) {
    // In order: shrinking by 1.5, enlarging by 3, shrinking across while enlarging down, and a
    // change of one pixel each way.
    const struct {
        uint32_t sw, sh, dw, dh;
    } kScales[] = {{1920, 1080, 1280, 720}, {640, 360, 1920, 1080}, {333, 77, 100, 200}, {64, 64, 63, 65}};
    for (const auto& c : kScales) {
        SCOPED_TRACE(testing::Message() << c.sw << " x " << c.sh << " to " << c.dw << " x " << c.dh);
        const auto src = SmoothPicture(c.sw, c.sh);
        std::vector<uint8_t> ours(static_cast<size_t>(c.dw) * c.dh * 4), theirs(ours.size());
        ScaleBilinear32(src.data(), static_cast<int32_t>(c.sw * 4), c.sw, c.sh, ours.data(),
                        static_cast<int32_t>(c.dw * 4), c.dw, c.dh);
        libyuv::ARGBScale(src.data(), static_cast<int>(c.sw * 4), static_cast<int>(c.sw),
                          static_cast<int>(c.sh), theirs.data(), static_cast<int>(c.dw * 4),
                          static_cast<int>(c.dw), static_cast<int>(c.dh), libyuv::kFilterBilinear);
        // libyuv's column filter weighs the two pixels by 127/128 in all (a constant 100 comes
        // out as 99), so it runs low by up to value / 128; beyond that the two agree within 2.
        int worst = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            // Adding 127 before the division rounds value / 128 up: 0 allows nothing, 100 allows 1
            // and 255 allows 2. With ours 100 and theirs 98 the excess is 2 - 1 = 1.
            worst = std::max(worst, std::abs(ours[i] - theirs[i]) - (ours[i] + 127) / 128);
        }
        // One check on the largest excess, as a per-byte check could fail up to 8,294,400 times
        // for the 1920 x 1080 result.
        EXPECT_LE(worst, 2);
    }
}

}  // namespace
}  // namespace Corvane
