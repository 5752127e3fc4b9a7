/*
 * Maps pixel-format codes to bytes per pixel, to plane addresses inside one contiguous buffer, and
 * back from names found in text. The size and layout functions have to agree: a caller sizes the
 * buffer with the first, and the second places planes in it without knowing its length. A new
 * format therefore needs matching entries in both switches, and one in the name table if it is to
 * be found by name.
 */
#include "codec/util/krv_picture.h"

#include <cstring>

namespace ns_util {

namespace {

struct named_format {
    const char* name;
    int32_t code;
};

// In lookup order: a name that contains another must come first.
constexpr named_format kNames[] = {
    {"VIDEOFMT_BGR565", VIDEOFMT_BGR565},     {"VIDEOFMT_BGR555", VIDEOFMT_BGR555},
    {"VIDEOFMT_BGR444", VIDEOFMT_BGR444},     {"VIDEOFMT_BGR888", VIDEOFMT_BGR888},
    {"VIDEOFMT_BGRA", VIDEOFMT_BGRA},         {"VIDEOFMT_ARGB", VIDEOFMT_ARGB},
    {"VIDEOFMT_RGB565", VIDEOFMT_RGB565},     {"VIDEOFMT_RGB555", VIDEOFMT_RGB555},
    {"VIDEOFMT_RGB888", VIDEOFMT_RGB888},     {"VIDEOFMT_RGBA4444", VIDEOFMT_RGBA4444},
    {"VIDEOFMT_RGBA", VIDEOFMT_RGBA},         {"VIDEOFMT_ABGR", VIDEOFMT_ABGR},
    {"VIDEOFMT_RGB_PLANAR", VIDEOFMT_RGB_PLANAR}, {"VIDEOFMT_YUY2", VIDEOFMT_YUY2},
    {"VIDEOFMT_YVYU", VIDEOFMT_YVYU},         {"VIDEOFMT_UYVY", VIDEOFMT_UYVY},
    {"VIDEOFMT_I422", VIDEOFMT_I422},         {"VIDEOFMT_I420", VIDEOFMT_I420},
    {"VIDEOFMT_I444", VIDEOFMT_I444},         {"VIDEOFMT_YUYV", VIDEOFMT_YUYV},
    {"VIDEOFMT_NV12", VIDEOFMT_NV12},         {"VIDEOFMT_NV21", VIDEOFMT_NV21},
    {"VIDEOFMT_YV12", VIDEOFMT_YV12},         {"VIDEOFMT_xYUV", VIDEOFMT_xYUV},
};

// One plane's place in the contiguous buffer.
struct plane_layout {
    // Kept in 64 bits, unlike stride and size, because offsets reach 9/4 of the pixel count.
    int64_t offset;
    int32_t stride;
    int32_t size;
};

void set_plane(krvPicture* p, int k, uint8_t* buffer, plane_layout l) {
    p->plane[k] = buffer + l.offset;
    p->stride[k] = l.stride;
    p->plane_size[k] = l.size;
}

}  // namespace

double krv_get_bytes_per_pixel(int32_t format) {
    switch (format) {
        case VIDEOFMT_BGR565: case VIDEOFMT_BGR555: case VIDEOFMT_BGR444: case VIDEOFMT_RGB565:
        case VIDEOFMT_RGB555: case VIDEOFMT_RGBA4444: case VIDEOFMT_YUY2: case VIDEOFMT_YVYU:
        case VIDEOFMT_UYVY: case VIDEOFMT_I422: case VIDEOFMT_YUYV:
            return 2.0;
        case VIDEOFMT_BGRA: case VIDEOFMT_ARGB: case VIDEOFMT_RGBA: case VIDEOFMT_ABGR:
            return 4.0;
        case VIDEOFMT_I420: case VIDEOFMT_NV12: case VIDEOFMT_NV21: case VIDEOFMT_YV12:
            return 1.5;
        case VIDEOFMT_I444:
            return 3.0;
        case VIDEOFMT_xYUV:
            return 2.5;
        default:
            // The three-byte formats have no case of their own: BGR888 (4), RGB888 (9) and
            // RGB_PLANAR (13) have a non-zero low nibble and get 3.0 here.
            return krv_is_rgb_format(format) ? 3.0 : 1.0;
    }
}

int krv_set_picture_planes(krvPicture* p, uint8_t* buffer) {
    const int32_t w = p->width;
    const int32_t h = p->height;
    // Widened before multiplying, so that the plane offsets below are computed in 64 bits.
    const int64_t a64 = static_cast<int64_t>(w) * h;
    const auto a = static_cast<int32_t>(a64);
    switch (p->format) {
        case VIDEOFMT_BGR565: case VIDEOFMT_BGR555: case VIDEOFMT_BGR444: case VIDEOFMT_RGB565:
        case VIDEOFMT_RGB555: case VIDEOFMT_RGBA4444: case VIDEOFMT_YUY2: case VIDEOFMT_YVYU:
        case VIDEOFMT_UYVY: case VIDEOFMT_YUYV:
            // Packed formats set plane 0 alone; planes 1 and 2 keep whatever the record held
            // before.
            set_plane(p, 0, buffer, {0, 2 * w, 2 * a});
            break;
        case VIDEOFMT_BGR888: case VIDEOFMT_RGB888:
            set_plane(p, 0, buffer, {0, 3 * w, 3 * a});
            break;
        case VIDEOFMT_BGRA: case VIDEOFMT_ARGB: case VIDEOFMT_RGBA: case VIDEOFMT_ABGR:
            set_plane(p, 0, buffer, {0, 4 * w, 4 * a});
            break;
        case VIDEOFMT_RGB_PLANAR: case VIDEOFMT_I444:
            set_plane(p, 0, buffer, {0, w, a});
            set_plane(p, 1, buffer, {a64, w, a});
            set_plane(p, 2, buffer, {2 * a64, w, a});
            break;
        case VIDEOFMT_NV12: case VIDEOFMT_NV21:
            set_plane(p, 0, buffer, {0, w, a});
            set_plane(p, 1, buffer, {a64, w, a / 2});
            // Planes 1 and 2 are two views of the same interleaved bytes, one byte apart, so their
            // sizes must not be added up. Stepping either by two stays on one chroma component.
            set_plane(p, 2, buffer, {a64 + 1, w, a / 2});
            break;
        case VIDEOFMT_I420:
            set_plane(p, 0, buffer, {0, w, a});
            set_plane(p, 1, buffer, {a64, w / 2, a / 4});
            // Multiplying before dividing gives a + a/4 when a is a multiple of 4. For 640 × 360,
            // a is 230400: plane 1 starts at 230400, plane 2 at 288000, and the picture ends at
            // 345600, which is 1.5 × a.
            set_plane(p, 2, buffer, {a64 * 5 / 4, w / 2, a / 4});
            break;
        case VIDEOFMT_YV12:  // V (plane 1) after U (plane 2): Y, U, V in memory
            set_plane(p, 0, buffer, {0, w, a});
            set_plane(p, 1, buffer, {a64 * 5 / 4, w / 2, a / 4});
            set_plane(p, 2, buffer, {a64, w / 2, a / 4});
            break;
        case VIDEOFMT_xYUV:  // two rows of w per picture row, then two quarter planes
            set_plane(p, 0, buffer, {0, w, 2 * a});
            set_plane(p, 1, buffer, {2 * a64, w / 2, a / 4});
            // For 640 × 360 the planes start at 0, 460800 and 518400 and end at 576000, matching
            // the 2.5 bytes per pixel reported for this format.
            set_plane(p, 2, buffer, {a64 * 9 / 4, w / 2, a / 4});
            break;
        default:
            // Leaves before the region is written, so a failed call changes nothing in the record.
            return 0;
    }
    p->region_x = 0;
    p->region_y = 0;
    p->region_width = w;
    p->region_height = h;
    return 1;
}

int32_t krv_video_format_from_name(const char* text, int32_t default_format) {
    if (text == nullptr) return default_format;
    // Table order decides, not the position in the text: if two names occur, the one listed
    // earlier wins.
    for (const auto& n : kNames)
        if (std::strstr(text, n.name) != nullptr) return n.code;
    return default_format;
}

}  // namespace ns_util
