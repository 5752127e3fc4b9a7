// Host pictures for the GPU layer's tests, described as a GPU method describes them.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "codec/vpp/rhq_buffer.h"

namespace rhq_test {

// The picture record's format codes. The switch below must list any new one, or it falls to the
// default and gets a single plane of width × height bytes.
inline constexpr int32_t kRgb24 = 9;
inline constexpr int32_t kRgbPlanar = 13;
inline constexpr int32_t kI420 = 1280;
inline constexpr int32_t kYuyv = 1792;
inline constexpr int32_t kNv12 = 2048;

// A width × height picture in one block of its own (or at `host`), top-down.
struct test_picture {
    // Chroma sizes are whole-number divisions, so the 4:2:0 formats need an even width and height.
    // I420 at 64 × 16 gives planes of 1024, 256 and 256 bytes at offsets 0, 1024 and 1280. A
    // caller's `host` must hold their sum, 1536 bytes here, and outlive the picture.
    test_picture(int32_t format, int32_t width, int32_t height, uint8_t* host = nullptr) {
        const int32_t area = width * height;
        int32_t sizes[3] = {area, 0, 0};
        int32_t strides[3] = {width, 0, 0};
        switch (format) {
            case kI420:
            case 2560:  // YV12
                sizes[1] = sizes[2] = area / 4;
                strides[1] = strides[2] = width / 2;
                break;
            case kNv12:
            case 2304:  // NV21
                sizes[1] = area / 2;
                strides[1] = width;
                break;
            case kYuyv:
            case 768:  // UYVY
                sizes[0] = 2 * area;
                strides[0] = 2 * width;
                break;
            case kRgb24:
                sizes[0] = 3 * area;
                strides[0] = 3 * width;
                break;
            case kRgbPlanar:
                sizes[1] = sizes[2] = area;
                strides[1] = strides[2] = width;
                break;
            default:
                break;
        }
        if (host == nullptr) {
            bytes.assign(static_cast<size_t>(sizes[0] + sizes[1] + sizes[2]), 0);
            host = bytes.data();
        }
        desc = {};
        int32_t offset = 0;
        for (int i = 0; i < 3; ++i) {
            // A plane without bytes is null, not a pointer past the end of the block.
            desc.plane[i] = sizes[i] != 0 ? host + offset : nullptr;
            desc.plane_size[i] = sizes[i];
            desc.stride[i] = strides[i];
            offset += sizes[i];
        }
        desc.width = width;
        desc.height = height;
        desc.region[2] = width;
        desc.region[3] = height;
        desc.format = format;
    }

    // Fills the picture's own block, the same bytes for the same seed; over a caller's `host`,
    // `bytes` is empty and nothing is written.
    void fill_random(uint32_t seed) {
        std::mt19937 random(seed);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    }

    std::vector<uint8_t> bytes;
    ns_rhq::rhqPictureDesc desc;
};

}  // namespace rhq_test
