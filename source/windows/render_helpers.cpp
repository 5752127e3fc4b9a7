/*
 * Converts rectangles and transforms, aligns subsampled pictures to even positions, copies and
 * converts pixel rows, and lists surface formats in order of preference. The functions keep no
 * state between calls; results go to the caller's out parameters or come back by value. Each pixel
 * kernel first passes its sizes, strides and planes through a shared check that settles the fault
 * flag. Only when that check reports work to do does it walk the rows itself or hand them to the
 * bulk copy routines of image_kernels. The plane order and byte order of the format lists tie in
 * with what these kernels can convert.
 */
#include "source/windows/render_helpers.h"

#include "source/image_kernels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Corvane {

// ---- rectangles and transforms -------------------------------------------------------------

namespace {

// A negative extent marks a mirrored span whose start is its last pixel, so both edges shift by
// one to stay exclusive. Start 9 with extent -10 gives from 10 and to 0, the edges of start 0 with
// extent 10, swapped.
void edges_of(int32_t at, int32_t extent, int32_t* from, int32_t* to) {
    if (extent >= 0) {
        *from = at, *to = at + extent;
    } else {
        *from = at + 1, *to = at + extent + 1;
    }
}

// Undoes edges_of: from 10 and to 0 give extent -10 and start 9. An empty span counts as
// unmirrored and keeps from as its start.
void extent_of(int32_t from, int32_t to, int32_t* at, int32_t* extent) {
    *extent = to - from;
    *at = *extent < 0 ? from - 1 : from;
}

}  // namespace

void XywhToRect(int32_t x, int32_t y, int32_t width, int32_t height, CorvaneEdges* out) {
    edges_of(x, width, &out->left, &out->right);
    edges_of(y, height, &out->top, &out->bottom);
}

CorvaneEdges XywhToRect(const CorvaneRect& rect) {
    CorvaneEdges edges;
    XywhToRect(rect.x, rect.y, rect.width, rect.height, &edges);
    return edges;
}

void RectToXywh(const CorvaneEdges& edges, int32_t* x, int32_t* y, int32_t* width, int32_t* height) {
    extent_of(edges.left, edges.right, x, width);
    extent_of(edges.top, edges.bottom, y, height);
}

void MirrorRect(CorvaneRect* rect, bool horizontal, bool vertical) {
    // The origin must move before the sign changes, because it is computed from the old width.
    // With x 0 and width 10 the result is x 9 and width -10, which XywhToRect turns into left 10
    // and right 0.
    if (horizontal) rect->x += rect->width - 1, rect->width = -rect->width;
    if (vertical) rect->y += rect->height - 1, rect->height = -rect->height;
}

// Points are row vectors here: x' = x * m11 + y * m21 + dx, and y' = x * m12 + y * m22 + dy. The
// product is therefore a times b, and the translation of a passes through the matrix of b before
// that of b is added. Swapping the arguments gives a different transform.
os::gdi::xform CombineTransform(const os::gdi::xform& a, const os::gdi::xform& b) {
    os::gdi::xform r;
    r.m11 = a.m11 * b.m11 + a.m12 * b.m21;
    r.m12 = a.m11 * b.m12 + a.m12 * b.m22;
    r.m21 = a.m21 * b.m11 + a.m22 * b.m21;
    r.m22 = a.m21 * b.m12 + a.m22 * b.m22;
    r.dx = a.dx * b.m11 + a.dy * b.m21 + b.dx;
    r.dy = a.dx * b.m12 + a.dy * b.m22 + b.dy;
    return r;
}

void MakeRotateMirrorXform(uint32_t rotation, bool horizontal, bool vertical, os::gdi::xform* out) {
    // Each entry maps the unit square onto itself, which is why the turns carry translations.
    // Entry 1 is x' = 1 - y, y' = x, so the top-left corner (0, 0) goes to the top-right corner
    // (1, 0) when y points down.
    static constexpr os::gdi::xform kRotations[4] = {
        {1, 0, 0, 1, 0, 0}, {0, 1, -1, 0, 1, 0}, {-1, 0, 0, -1, 1, 1}, {0, -1, 1, 0, 0, 1}};
    // Only the fields that a mirror changes are set below, so this relies on a default xform being
    // the identity. The translation of 1 brings the negated axis back into the unit square: x' = 1
    // - x.
    os::gdi::xform mirror;
    if (horizontal) mirror.m11 = -1, mirror.dx = 1;
    if (vertical) mirror.m22 = -1, mirror.dy = 1;
    *out = CombineTransform(kRotations[rotation & 3], mirror);
}

void MakeRotateMirrorXformInverse(uint32_t rotation, bool horizontal, bool vertical, os::gdi::xform* out) {
    // Undoing a quarter turn takes the opposite turn, 1 for 3 and 3 for 1. The undo would have to
    // mirror before turning, while the builder turns first; moving a mirror across a quarter turn
    // exchanges its axis, hence the swapped flags. With rotation 1 and a horizontal mirror, (1, 0)
    // goes to (0, 1), and rotation 3 with a vertical mirror takes it back.
    if (rotation == 1 || rotation == 3) {
        MakeRotateMirrorXform(4 - rotation, vertical, horizontal, out);
    } else {
        // No turn and a half turn are their own inverses and give the same result before or after
        // a mirror, so the same arguments undo the transform.
        MakeRotateMirrorXform(rotation, horizontal, vertical, out);
    }
}

// ---- alignment of subsampled pictures ------------------------------------------------------

void CalcTextureRect(uint32_t renderFormat, const CorvaneRect& source, CorvaneRect* textureRect,
                     CorvaneSize* textureSize) {
    *textureRect = {0, 0, source.width, source.height};
    *textureSize = {source.width, source.height};
    // Other formats keep the values set above: origin 0, 0 and the exact source size, odd or not.
    if (renderFormat < 4 || renderFormat > 12) return;
    textureRect->x = source.x & 1;
    textureRect->y = source.y & 1;
    // The offset is added before rounding so that the texture covers the extra leading column as
    // well. Source x 3 and width 5 give offset 1 and texture width 6, which stands for source
    // columns 2 to 7.
    textureSize->width = (source.width + textureRect->x + 1) & ~1;
    textureSize->height = (source.height + textureRect->y + 1) & ~1;
}

namespace {

// The one caller, AlignOddOrigin, only asks whether the larger class is zero, so classes 1 and 2
// lead to the same alignment.
int alignment_class(uint32_t renderFormat) {
    if (renderFormat == 4 || renderFormat == 5 || (renderFormat >= 8 && renderFormat <= 12)) return 2;
    if (renderFormat == 6 || renderFormat == 7) return 1;
    return 0;
}

// Source and texture origins step back together, so the same source pixel still lands on the same
// texel. The origin goes first because it changes the size that is then rounded: source 3, texture
// 1 and size 5 become 2, 0 and 6, with nothing left to round.
void align_axis(int32_t* source, int32_t* texture, int32_t* size) {
    if (*source & 1) --*source, --*texture, ++*size;
    if (*size & 1) ++*size;
}

}  // namespace

// Only the origins of the two rectangles and the texture size change; the widths and heights
// inside the rectangles stay as they were.
void AlignOddOrigin(uint32_t renderFormatA, uint32_t renderFormatB, CorvaneRect* source, CorvaneRect* textureRect,
                    CorvaneSize* textureSize) {
    if (std::max(alignment_class(renderFormatA), alignment_class(renderFormatB)) == 0) return;
    align_axis(&source->x, &textureRect->x, &textureSize->width);
    align_axis(&source->y, &textureRect->y, &textureSize->height);
}

void AlignPictureRect(uint32_t drawFormat, const CorvaneRect& source, CorvanePoint* origin, CorvaneSize* size,
                      CorvanePoint* shifts) {
    *origin = {source.x, source.y};
    *size = {source.width, source.height};
    *shifts = {0, 0};
    // Formats 8 and 9 are aligned across columns only, so an odd y or height passes through
    // unchanged for them.
    const bool halves_rows = drawFormat == 6 || drawFormat == 7 || drawFormat == 10 || drawFormat == 12;
    const bool halves_columns = halves_rows || drawFormat == 8 || drawFormat == 9;
    if (halves_rows) {
        shifts->y = source.y & 1;
        // The height takes in the extra leading row before it is rounded. With y 3 and height 4
        // the shift is 1, the origin becomes 2 and the height goes through 5 to 6, so rows 2 to 7
        // cover the wanted 3 to 6.
        origin->y -= shifts->y, size->height += shifts->y;
        size->height += size->height & 1;
    }
    if (halves_columns) {
        shifts->x = source.x & 1;
        origin->x -= shifts->x, size->width += shifts->x;
        size->width += size->width & 1;
    }
}

// ---- pixel kernels -------------------------------------------------------------------------

namespace {

// Whether the rows can be walked: planes present and no row reaching into the next one.
bool rows_ok(const void* src, int32_t srcStride, int64_t srcRowBytes, const void* dst, int32_t dstStride,
             int64_t dstRowBytes, int32_t width, int32_t height) {
    if (width < 0 || height < 0) return false;
    // An empty picture is valid even with null planes or short strides, since no row will be
    // touched.
    if (width == 0 || height == 0) return true;
    // Strides count by their absolute value, so bottom-up pictures pass; for those the pointer
    // must be at the first row walked, the highest in memory. Widening before abs keeps the most
    // negative 32-bit stride from overflowing.
    return src != nullptr && dst != nullptr && std::abs(int64_t(srcStride)) >= srcRowBytes &&
           std::abs(int64_t(dstStride)) >= dstRowBytes;
}

// The check with its verdict in the fault flag; true when there is work to do.
bool rows_checked(const void* src, int32_t srcStride, int64_t srcRowBytes, const void* dst, int32_t dstStride,
                  int64_t dstRowBytes, int32_t width, int32_t height, bool* fault) {
    const bool ok = rows_ok(src, srcStride, srcRowBytes, dst, dstStride, dstRowBytes, width, height);
    // An empty picture clears the flag although the function returns false, so a caller can tell
    // nothing to do from a failure.
    if (fault != nullptr) *fault = !ok;
    return ok && width > 0 && height > 0;
}

// Runs `row(src_row, dst_row)` over `height` rows after the check.
template <class Row>
void for_rows(const uint8_t* src, int32_t srcStride, int64_t srcRowBytes, uint8_t* dst, int32_t dstStride,
              int64_t dstRowBytes, int32_t width, int32_t height, bool* fault, Row row) {
    if (!rows_checked(src, srcStride, srcRowBytes, dst, dstStride, dstRowBytes, width, height, fault)) return;
    // The row offset is computed in ptrdiff_t because the product can exceed 32 bits: on a 64-bit
    // build, row 40000 at a stride of 61440 lies 2457600000 bytes in. Negative strides walk
    // backwards through the same formula.
    for (int32_t y = 0; y < height; ++y) row(src + ptrdiff_t(y) * srcStride, dst + ptrdiff_t(y) * dstStride);
}

// The low bits are cut off, not rounded, and the top bit is always set. Red 255, green 128, blue 0
// gives 0x8000 | 0x7C00 | 0x0200 = 0xFE00.
uint16_t to_555(const uint8_t* bgr) {
    return uint16_t(0x8000 | (bgr[2] >> 3) << 10 | (bgr[1] >> 3) << 5 | bgr[0] >> 3);
}
// Green keeps six bits and there is no spare bit to set. Red 255, green 128, blue 0 gives 0xF800 |
// 0x0400 = 0xFC00.
uint16_t to_565(const uint8_t* bgr) {
    return uint16_t((bgr[2] >> 3) << 11 | (bgr[1] >> 2) << 5 | bgr[0] >> 3);
}
// Writing single bytes fixes the order as low byte first and puts no alignment demand on the
// destination row.
void store16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
}

// SrcBytes is both the step between source pixels and the factor in the stride check. Pack reads
// only the first three bytes, so the fourth byte of a 32-bit pixel is dropped.
template <int SrcBytes, uint16_t (*Pack)(const uint8_t*)>
void convert_to_16(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                   int32_t height, bool* fault) {
    for_rows(src, srcStride, int64_t(width) * SrcBytes, dst, dstStride, int64_t(width) * 2, width, height, fault,
             [width](const uint8_t* s, uint8_t* d) {
                 for (int32_t x = 0; x < width; ++x, s += SrcBytes, d += 2) store16(d, Pack(s));
             });
}

// Checks every plane pair (luma full size, the others `chromaWidth` × `chromaRows`).
bool planes_ok(const PlanarPicture& src, const PlanarTarget& dst, int planes, int32_t width, int32_t height,
               int64_t srcChromaBytes, int64_t dstChromaBytes, int32_t chromaRows, bool* fault) {
    bool ok = rows_ok(src.plane[0], src.stride[0], width, dst.plane[0], dst.stride[0], width, width, height);
    // Chroma planes are looked at only when there is a chroma row and the width is above 1, and
    // the loop stops at the first bad plane. The byte counts carry the chroma extent; width and
    // height are passed on merely for the sign and zero tests in rows_ok.
    for (int p = 1; ok && p < planes && chromaRows > 0 && width > 1; ++p)
        ok = rows_ok(src.plane[p], src.stride[p], srcChromaBytes, dst.plane[p], dst.stride[p], dstChromaBytes,
                     width, height);
    *fault = !ok;
    return ok && width > 0 && height > 0;
}

}  // namespace

void CopyPixelRows32(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                     int32_t height, bool* fault) {
    const int64_t bytes = int64_t(width) * 4;
    // The casts to unsigned below depend on this check, which returns true only for positive
    // sizes.
    if (rows_checked(src, srcStride, bytes, dst, dstStride, bytes, width, height, fault))
        CopyRows32(src, srcStride, dst, dstStride, uint32_t(width), uint32_t(height));
}

void CopyPixelRows24(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                     int32_t height, bool* fault) {
    const int64_t bytes = int64_t(width) * 3;
    if (rows_checked(src, srcStride, bytes, dst, dstStride, bytes, width, height, fault))
        CopyRows24(src, srcStride, dst, dstStride, uint32_t(width), uint32_t(height));
}

void ConvertRgb24ToRgb32(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                         int32_t height, bool* fault) {
    for_rows(src, srcStride, int64_t(width) * 3, dst, dstStride, int64_t(width) * 4, width, height, fault,
             [width](const uint8_t* s, uint8_t* d) {
                 for (int32_t x = 0; x < width; ++x, s += 3, d += 4) d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
             });
}

void ConvertRgb32ToRgb24(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                         int32_t height, bool* fault) {
    if (rows_checked(src, srcStride, int64_t(width) * 4, dst, dstStride, int64_t(width) * 3, width, height, fault))
        Copy32To24(src, srcStride, dst, dstStride, uint32_t(width), uint32_t(height));
}

void ConvertRgb24ToRgb555(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                          int32_t height, bool* fault) {
    convert_to_16<3, to_555>(src, srcStride, dst, dstStride, width, height, fault);
}
void ConvertRgb32ToRgb555(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                          int32_t height, bool* fault) {
    convert_to_16<4, to_555>(src, srcStride, dst, dstStride, width, height, fault);
}
void ConvertRgb24ToRgb565(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                          int32_t height, bool* fault) {
    convert_to_16<3, to_565>(src, srcStride, dst, dstStride, width, height, fault);
}
void ConvertRgb32ToRgb565(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                          int32_t height, bool* fault) {
    convert_to_16<4, to_565>(src, srcStride, dst, dstStride, width, height, fault);
}

void SwapPacked422(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                   int32_t height, bool* fault) {
    // Two pixels share one four-byte group, so the last pixel of an odd width is neither read nor
    // written: width 5 handles 2 groups, 8 bytes a row.
    const int32_t groups = width / 2;
    for_rows(src, srcStride, int64_t(groups) * 4, dst, dstStride, int64_t(groups) * 4, width, height, fault,
             [groups](const uint8_t* s, uint8_t* d) {
                 for (int32_t g = 0; g < groups; ++g, s += 4, d += 4) {
                     // All four bytes are read before any is written, so a row can also be swapped
                     // in place. Y0 U Y1 V becomes U Y0 V Y1, and a second pass restores it.
                     const uint8_t a = s[0], b = s[1], c = s[2], e = s[3];
                     d[0] = b, d[1] = a, d[2] = e, d[3] = c;
                 }
             });
}

void ExpandMonoMask32(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                      int32_t height, bool* fault) {
    // Source rows are whole bytes, rounded up: 10 pixels need 2 bytes. The sum is done in 64 bits
    // so that adding 7 cannot overflow.
    for_rows(src, srcStride, (int64_t(width) + 7) / 8, dst, dstStride, int64_t(width) * 4, width, height, fault,
             [width](const uint8_t* s, uint8_t* d) {
                 for (int32_t x = 0; x < width; ++x, d += 4) {
                     // Pixel 0 is the top bit of byte 0; pixel 9 is in byte 1, shifted down by 6.
                     const uint8_t v = (s[x >> 3] >> (7 - (x & 7))) & 1 ? 0xFF : 0;
                     d[0] = d[1] = d[2] = d[3] = v;
                 }
             });
}

void CopyI420Planes(const PlanarPicture& src, const PlanarTarget& dst, int32_t width, int32_t height, bool* fault) {
    // A height of 1 yields no chroma rows, so the check then leaves the chroma planes alone. An
    // odd height rounds down: 5 luma rows go with 2 chroma rows.
    const int32_t chromaRows = height >= 2 ? height / 2 : 0;
    if (!planes_ok(src, dst, 3, width, height, width / 2, width / 2, chromaRows, fault)) return;
    CopyI420(src.plane[0], src.stride[0], src.plane[1], src.stride[1], src.plane[2], src.stride[2], dst.plane[0],
             dst.stride[0], dst.plane[1], dst.stride[1], dst.plane[2], dst.stride[2], uint32_t(width),
             uint32_t(height));
}

void InterleaveI420ToNv12(const PlanarPicture& src, const PlanarTarget& dst, int32_t width, int32_t height,
                          bool* fault) {
    const int32_t pairs = width / 2, rows = height / 2;
    // The target's chroma plane is plane 1; check it against both sources.
    PlanarTarget check = dst;
    // The check compares source and target planes of equal index. Pointing entry 2 at the
    // interleaved plane lets the V source be tested against it too, while plane 2 of the caller's
    // target is never used.
    check.plane[2] = dst.plane[1], check.stride[2] = dst.stride[1];
    if (!planes_ok(src, check, 3, width, height, pairs, int64_t(pairs) * 2, rows, fault)) return;
    CopyPlaneRows(src.plane[0], src.stride[0], dst.plane[0], dst.stride[0], uint32_t(width), uint32_t(height));
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* u = src.plane[1] + ptrdiff_t(y) * src.stride[1];
        const uint8_t* v = src.plane[2] + ptrdiff_t(y) * src.stride[2];
        uint8_t* uv = dst.plane[1] + ptrdiff_t(y) * dst.stride[1];
        // Each target row takes 2 * pairs bytes, so an odd width leaves its last column without
        // chroma: width 5 writes 4 bytes.
        for (int32_t x = 0; x < pairs; ++x) uv[2 * x] = u[x], uv[2 * x + 1] = v[x];
    }
}

void CopyI444Planes(const PlanarPicture& src, const PlanarTarget& dst, int32_t width, int32_t height, bool* fault) {
    // Chroma has the full luma size here, so the row bytes and row count are not halved.
    if (!planes_ok(src, dst, 3, width, height, width, width, height, fault)) return;
    CopyPlanar3(src.plane[0], src.stride[0], src.plane[1], src.stride[1], src.plane[2], src.stride[2], dst.plane[0],
                dst.stride[0], dst.plane[1], dst.stride[1], dst.plane[2], dst.stride[2], uint32_t(width),
                uint32_t(height));
}

void SubsampleI444ToI420(const PlanarPicture& src, const PlanarTarget& dst, int32_t width, int32_t height,
                         bool* fault) {
    const int32_t half = width / 2, rows = height / 2;
    if (!planes_ok(src, dst, 3, width, height, width, half, rows, fault)) return;
    CopyPlaneRows(src.plane[0], src.stride[0], dst.plane[0], dst.stride[0], uint32_t(width), uint32_t(height));
    for (int p = 1; p < 3; ++p) {
        for (int32_t y = 0; y < rows; ++y) {
            // Samples are picked, not averaged: chroma sample (x, y) is the source sample at (2x,
            // 2y). Rounding rows and half down keeps both indices inside the source for odd sizes.
            const uint8_t* s = src.plane[p] + ptrdiff_t(2 * y) * src.stride[p];
            uint8_t* d = dst.plane[p] + ptrdiff_t(y) * dst.stride[p];
            for (int32_t x = 0; x < half; ++x) d[x] = s[2 * x];
        }
    }
}

void CopyNv12Planes(const PlanarPicture& src, const PlanarTarget& dst, int32_t width, int32_t height, bool* fault) {
    const int32_t rows = height / 2;
    // A chroma row holds U and V side by side, so it is checked against the full width in bytes,
    // not half. Plane 2 is not looked at.
    if (!planes_ok(src, dst, 2, width, height, width, width, rows, fault)) return;
    CopyNV12(src.plane[0], src.stride[0], src.plane[1], src.stride[1], dst.plane[0], dst.stride[0], dst.plane[1],
             dst.stride[1], uint32_t(width), uint32_t(height));
}

// ---- FourCC preferences --------------------------------------------------------------------

namespace {

constexpr FourCC kPlanar420[] = {MakeFourCC("I420"), MakeFourCC("IYUV"), MakeFourCC("YV12"), MakeFourCC("NV12"),
                                 MakeFourCC("IMC1"), MakeFourCC("IMC3"), MakeFourCC("IMC2"), MakeFourCC("IMC4")};
// The planar list above without NV12: the kernels here take I444 to three-plane targets and have
// none that interleaves its chroma.
constexpr FourCC kFromI444[] = {MakeFourCC("I420"), MakeFourCC("IYUV"), MakeFourCC("YV12"), MakeFourCC("IMC1"),
                                MakeFourCC("IMC3"), MakeFourCC("IMC2"), MakeFourCC("IMC4")};
constexpr FourCC kNv12[] = {MakeFourCC("NV12")};
// The first four codes share the byte order of YUY2; the last four have each byte pair exchanged,
// which is the conversion SwapPacked422 does. The UYVY list puts the same two groups the other way
// round.
constexpr FourCC kYuy2[] = {MakeFourCC("YUY2"), MakeFourCC("YUNV"), MakeFourCC("V422"), MakeFourCC("YUYV"),
                            MakeFourCC("UYVY"), MakeFourCC("Y422"), MakeFourCC("UYNV"), MakeFourCC("HDYC")};
constexpr FourCC kUyvy[] = {MakeFourCC("UYVY"), MakeFourCC("Y422"), MakeFourCC("UYNV"), MakeFourCC("HDYC"),
                            MakeFourCC("YUY2"), MakeFourCC("YUNV"), MakeFourCC("V422"), MakeFourCC("YUYV")};
// This is the longest list, and its nine entries fill kMaxFourccCandidates exactly; a longer list
// needs that constant raised as well.
constexpr FourCC kAll[] = {MakeFourCC("I420"), MakeFourCC("YV12"), MakeFourCC("YUY2"),
                           MakeFourCC("UYVY"), MakeFourCC("NV12"), MakeFourCC("IMC1"),
                           MakeFourCC("IMC3"), MakeFourCC("IMC2"), MakeFourCC("IMC4")};

// N comes from the array itself, so the returned count follows any edit to a list. Nothing here
// knows the capacity of out, which must hold all N entries.
template <size_t N>
uint32_t copy_list(const FourCC (&list)[N], FourCC* out) {
    std::copy(list, list + N, out);
    return uint32_t(N);
}

}  // namespace

uint32_t GetFourccCandidates(FourCC source, FourCC* out) {
    if (out == nullptr) return 0;
    // Sources are matched by exact code. IYUV, for example, appears among the candidates but gets
    // none itself when passed as the source.
    if (source == MakeFourCC("I420") || source == MakeFourCC("YV12")) return copy_list(kPlanar420, out);
    if (source == MakeFourCC("NV12")) return copy_list(kNv12, out);
    if (source == MakeFourCC("YUY2")) return copy_list(kYuy2, out);
    if (source == MakeFourCC("UYVY")) return copy_list(kUyvy, out);
    if (source == MakeFourCC("I444")) return copy_list(kFromI444, out);
    return 0;
}

uint32_t GetAllFourccCandidates(FourCC* out) {
    if (out == nullptr) return 0;
    return copy_list(kAll, out);
}

}  // namespace Corvane
