/*
 * Computes where each plane of a picture lies in one pixel buffer, and translates the format,
 * rotation and range values of frames into the draw layer's own. The layout function picks a case
 * by format and lets add_plane append the planes and grow the total. The mapping functions keep no
 * state; a format they do not list becomes Unknown, which the layout function refuses.
 */
#include "source/windows/draw_interfaces.h"

namespace Corvane {

namespace {

// The largest side any back-end makes a picture of.
constexpr int32_t kMaxPictureSide = 16384;

// The order of the calls sets the plane index, so each case adds Y, U, V, A whatever their order
// in memory, and at most four.
void add_plane(DrawPictureLayout* l, size_t offset, size_t stride, size_t rows) {
    l->offset[l->planes] = offset;
    l->stride[l->planes] = stride;
    l->rows[l->planes] = rows;
    ++l->planes;
    // Takes the furthest end, not the last plane's: YV12 adds U, which lies last in memory, before
    // V.
    if (offset + stride * rows > l->bytes) l->bytes = offset + stride * rows;
}

}  // namespace

bool GetDrawPictureLayout(uint32_t format, int32_t width, int32_t height, DrawPictureLayout* layout) {
    if (layout == nullptr || width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide)
        return false;
    // Filled locally, so a refused format leaves the caller's layout untouched.
    DrawPictureLayout l;
    // With sides up to 16384, the largest buffer (4 bytes a pixel) is 2^30 bytes, which fits even
    // a 32-bit size_t.
    const size_t w = size_t(width), h = size_t(height), luma = w * h;
    switch (format) {
        case DrawPixelFormat_BGRX32:
        case DrawPixelFormat_BGRA32:
        case DrawPixelFormat_BGRA32Premul:
            add_plane(&l, 0, w * 4, h);
            break;
        case DrawPixelFormat_BGR24:
        case DrawPixelFormat_BGR24VFlip:
            // Pads rows to a multiple of 4 bytes: width 5 gives (120 + 31) / 32 * 4 = 16.
            add_plane(&l, 0, (w * 24 + 31) / 32 * 4, h);
            break;
        case DrawPixelFormat_I420:
        case DrawPixelFormat_I420A:
            add_plane(&l, 0, w, h);
            add_plane(&l, luma, w / 2, h / 2);
            // At 640 × 480 U starts at 307200, V at 384000 and an alpha plane at 460800.
            add_plane(&l, luma + luma / 4, w / 2, h / 2);
            if (format == DrawPixelFormat_I420A) add_plane(&l, luma + luma / 2, w, h);
            break;
        case DrawPixelFormat_YV12:
            add_plane(&l, 0, w, h);
            add_plane(&l, luma + luma / 4, w / 2, h / 2);  // U after V
            add_plane(&l, luma, w / 2, h / 2);
            break;
        case DrawPixelFormat_YUY2:
        case DrawPixelFormat_UYVY:
            add_plane(&l, 0, w * 2, h);
            break;
        case DrawPixelFormat_NV12:
            add_plane(&l, 0, w, h);
            add_plane(&l, luma, w, h / 2);
            break;
        case DrawPixelFormat_I444:
            add_plane(&l, 0, w, h);
            add_plane(&l, luma, w, h);
            add_plane(&l, 2 * luma, w, h);
            break;
        default:
            return false;
    }
    *layout = l;
    return true;
}

uint32_t MapVideoPixelFormatToDrawPixelFormat(uint32_t videoFormat) {
    switch (videoFormat) {
        case VideoPixelFormat_I420: return DrawPixelFormat_I420;
        case VideoPixelFormat_YV12: return DrawPixelFormat_YV12;
        case VideoPixelFormat_YUY2: return DrawPixelFormat_YUY2;
        case VideoPixelFormat_UYVY: return DrawPixelFormat_UYVY;
        case VideoPixelFormat_BGR24: return DrawPixelFormat_BGR24;
        case VideoPixelFormat_BGR24VFlip: return DrawPixelFormat_BGR24VFlip;
        // Alpha is dropped here: the frame is drawn as BGRX32, whose fourth byte is unused.
        case VideoPixelFormat_BGRA32: return DrawPixelFormat_BGRX32;
        case VideoPixelFormat_NV12: return DrawPixelFormat_NV12;
        case VideoPixelFormat_I420A: return DrawPixelFormat_I420A;
        default: return DrawPixelFormat_Unknown;
    }
}

uint32_t MapAsPixelFormatToDrawPixelFormat(uint32_t asFormat) {
    switch (asFormat) {
        case 1: return DrawPixelFormat_I420;
        case 2: return DrawPixelFormat_BGRX32;
        case 6: return DrawPixelFormat_I444;
        case 7: return DrawPixelFormat_NV12;
        default: return DrawPixelFormat_Unknown;
    }
}

uint32_t RotationDegreesToIndex(int32_t degrees) {
    switch (degrees) {
        case 90: return 1;
        case 180: return 2;
        case 270: return 3;
        // Angles are not normalised, so -90 and 450 also mean no turn.
        default: return 0;
    }
}

uint32_t ColorRangeFromFullRangeFlag(uint32_t fullRangeFlag) {
    if (fullRangeFlag == 0) return DrawColorRange_Limited;
    if (fullRangeFlag == 1) return DrawColorRange_Full;
    return DrawColorRange_Unspecified;
}

}  // namespace Corvane
