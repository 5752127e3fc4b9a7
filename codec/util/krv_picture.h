// The picture record that the video framework, the codec and the pre-processing library
// hand to each other, and the pixel-format codes its format field carries. The record
// never owns pixel memory: its planes point into buffers of whoever filled it in.
#pragma once

#include <cstdint>

namespace ns_util {

// Pixel layouts. Codes with a non-zero low nibble are the RGB family (1-13); multiples of
// 256 with bits 8-11 set are the YUV family. 3072 and 3328 are used, unnamed, between the
// pre-processing stages and count as unknown here.
enum VIDEOFMT : int32_t {
    VIDEOFMT_BGR565 = 1,
    VIDEOFMT_BGR555 = 2,
    VIDEOFMT_BGR444 = 3,
    VIDEOFMT_BGR888 = 4,
    VIDEOFMT_BGRA = 5,
    VIDEOFMT_ARGB = 6,
    VIDEOFMT_RGB565 = 7,
    VIDEOFMT_RGB555 = 8,
    VIDEOFMT_RGB888 = 9,
    VIDEOFMT_RGBA = 10,
    VIDEOFMT_ABGR = 11,
    VIDEOFMT_RGBA4444 = 12,
    VIDEOFMT_RGB_PLANAR = 13,
    VIDEOFMT_YUY2 = 256,
    VIDEOFMT_YVYU = 512,
    VIDEOFMT_UYVY = 768,
    VIDEOFMT_I422 = 1024,
    VIDEOFMT_I420 = 1280,  // the default wherever a format is missing
    VIDEOFMT_I444 = 1536,
    VIDEOFMT_YUYV = 1792,
    VIDEOFMT_NV12 = 2048,
    VIDEOFMT_NV21 = 2304,
    VIDEOFMT_YV12 = 2560,
    VIDEOFMT_xYUV = 2816,
};

constexpr bool krv_is_rgb_format(int32_t format) {
    return (format & 0xf) != 0;
}
constexpr bool krv_is_yuv_format(int32_t format) {
    return (format & 0xff) == 0 && (format & 0xf00) != 0;
}

// Planes are in the format's storage order: Y, U, V for I420 and I444 but Y, V, U for
// YV12; NV12/NV21 put the interleaved chroma in plane 1 and its second sample in plane 2.
// Width and height are the layout the planes were made for; the region is the part of it
// that holds the picture. A negative stride names a bottom-up plane by its last row.
struct krvPicture {
    uint8_t* plane[3];
    int32_t plane_size[3];
    int32_t width;
    int32_t height;
    int32_t region_x;
    int32_t region_y;
    int32_t region_width;
    int32_t region_height;
    int32_t stride[3];
    int32_t bit_depth;
    int32_t format;
    void* side_info;  // the producer's, null when none
    int32_t side_info_size;
};

// Bytes per pixel of a format (1.5 for I420); unknown RGB-family codes count 3.0, any other
// unknown code 1.0. Buffer sizes are this times width times height, truncated.
double krv_get_bytes_per_pixel(int32_t format);

// Lays the record's width × height picture out in one contiguous buffer (of at least
// krv_get_bytes_per_pixel × width × height bytes) for the record's format: planes, plane
// sizes, strides and a region of the whole picture. 1, or 0 for a format without a layout
// (I422 and unknown codes), which leaves the record untouched.
int krv_set_picture_planes(krvPicture* picture, uint8_t* buffer);

// The code whose name occurs in `text` (case-sensitive substring; "VIDEOFMT_RGBA4444" is
// tried before "VIDEOFMT_RGBA"), or `default_format` when none does.
int32_t krv_video_format_from_name(const char* text, int32_t default_format);

}  // namespace ns_util
