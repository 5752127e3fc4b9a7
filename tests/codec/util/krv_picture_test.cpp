/*
 * Checks the format tables behind a picture record: bytes per pixel, the plane layout in one
 * contiguous buffer and the lookup of a format by name. The layout tests fill in format and size
 * first, call krv_set_picture_planes, then compare pointers, sizes and strides. It returns 1 when
 * it has set a layout and 0 when the format has none, in which case the record must stay as it
 * was.
 */
#include "codec/util/krv_picture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "picture_test_support.h"

namespace ns_util {
namespace krv_picture_test {

using test::picture_shape;

TEST(video_format, bytes_per_pixel_by_family) {
    const struct {
        int32_t format;
        double bytes;
    } cases[] = {
        {VIDEOFMT_BGR565, 2.0}, {VIDEOFMT_BGR888, 3.0}, {VIDEOFMT_RGBA, 4.0}, {VIDEOFMT_RGBA4444, 2.0},
        {VIDEOFMT_RGB_PLANAR, 3.0}, {VIDEOFMT_I422, 2.0}, {VIDEOFMT_I420, 1.5}, {VIDEOFMT_I444, 3.0},
        {VIDEOFMT_NV21, 1.5}, {VIDEOFMT_xYUV, 2.5}, {14, 3.0}, {3072, 1.0}, {3328, 1.0}, {0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // Exact comparison works because 1.5 and 2.5 have exact binary forms.
        EXPECT_EQ(krv_get_bytes_per_pixel(c.format), c.bytes);
    }
}

// The arrays are indexed by plane number, not by order in memory, so YV12 has its plane 1 offset
// above its plane 2 offset.
struct layout_case {
    const char* name;
    int32_t format;
    int width, height;
    ptrdiff_t offset[3];
    int32_t size[3];
    int32_t stride[3];
};

TEST(video_format, contiguous_layout_per_format) {
    // In the odd case the chroma size is a quarter of the luma size, 231401 / 4 = 57850, and not
    // stride times rows, which would be 320 * 180 = 57600. NV12's plane 2 starts one byte after
    // plane 1 because the two components alternate.
    const layout_case cases[] = {
        {"I420", VIDEOFMT_I420, 640, 360, {0, 230400, 288000}, {230400, 57600, 57600}, {640, 320, 320}},
        {"YV12 puts V after U", VIDEOFMT_YV12, 640, 360, {0, 288000, 230400}, {230400, 57600, 57600}, {640, 320, 320}},
        {"NV12", VIDEOFMT_NV12, 640, 360, {0, 230400, 230401}, {230400, 115200, 115200}, {640, 640, 640}},
        {"odd sizes drop the remainder", VIDEOFMT_I420, 641, 361, {0, 231401, 289251}, {231401, 57850, 57850},
         {641, 320, 320}},
        {"xYUV", VIDEOFMT_xYUV, 64, 32, {0, 4096, 4608}, {4096, 512, 512}, {64, 32, 32}},
        {"I444", VIDEOFMT_I444, 64, 32, {0, 2048, 4096}, {2048, 2048, 2048}, {64, 64, 64}},
    };
    static uint8_t buffer[16];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krvPicture p = picture_shape(c.format, c.width, c.height);
        p.bit_depth = 8;
        ASSERT_EQ(krv_set_picture_planes(&p, buffer), 1);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(p.plane[k] - buffer, c.offset[k]) << "plane " << k;
            EXPECT_EQ(p.plane_size[k], c.size[k]) << "plane " << k;
            EXPECT_EQ(p.stride[k], c.stride[k]) << "plane " << k;
        }
        EXPECT_EQ(p.region_x, 0);
        EXPECT_EQ(p.region_y, 0);
        EXPECT_EQ(p.region_width, c.width);
        EXPECT_EQ(p.region_height, c.height);
        EXPECT_EQ(p.bit_depth, 8);
        EXPECT_EQ(p.format, c.format);
    }
}

TEST(video_format, packed_layout_leaves_other_planes_alone) {
    uint8_t buffer[8];
    krvPicture p = picture_shape(VIDEOFMT_BGRA, 10, 3);
    // A marker the call must not overwrite, since a packed format uses plane 0 alone.
    p.plane[1] = buffer + 5;
    ASSERT_EQ(krv_set_picture_planes(&p, buffer), 1);
    EXPECT_EQ(p.stride[0], 40);
    EXPECT_EQ(p.plane_size[0], 120);
    EXPECT_EQ(p.plane[1], buffer + 5);
}

TEST(video_format, formats_without_layout_leave_record_untouched) {
    for (int32_t format : {int32_t{VIDEOFMT_I422}, int32_t{3072}, int32_t{0}}) {
        SCOPED_TRACE(format);
        krvPicture p{};
        std::memset(&p, 0x5a, sizeof p);
        // Set after the fill, which would overwrite it, and before the snapshot, so that the two
        // records start equal.
        p.format = format;
        krvPicture before = p;
        uint8_t buffer[4];
        EXPECT_EQ(krv_set_picture_planes(&p, buffer), 0);
        EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
    }
}

TEST(video_format, lookup_by_name) {
    const struct {
        const char* text;
        int32_t expect;
    } cases[] = {
        {"VIDEOFMT_RGBA4444", 12},
        {"VIDEOFMT_RGBA", 10},
        {"clip_VIDEOFMT_NV21_640x360.yuv", 2304},
        {"VIDEOFMT_xYUV", 2816},
        {"videofmt_i420", -7},
        {"", -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The match may lie anywhere in the text and is case-sensitive; -7 is the caller's own
        // fallback. VIDEOFMT_RGBA is also a prefix of VIDEOFMT_RGBA4444, so the longer name must
        // win there.
        EXPECT_EQ(krv_video_format_from_name(c.text, -7), c.expect);
    }
}

}  // namespace
}  // namespace ns_util
