// Small exact routines shared by the draw back-ends and the window render objects:
// rectangle conversions, the rotation-and-mirror transform, the alignment that subsampled
// chroma needs, pixel kernels that copy or convert picture rows and the FourCC preference
// lists.
//
// The pixel kernels take a source and a destination with strides in bytes (either may be
// negative, to walk a bottom-up picture) and a size in pixels, and report a fault through an
// out flag: set when the arguments cannot describe the work (a null plane, a stride shorter
// than a row), in which case nothing is written. Callers treat a set flag as a failed
// conversion. What the flag cannot see is a buffer shorter than its size says: callers check
// the sizes of what they hand over before they call.
#pragma once

#include <cstdint>

#include "os/gdi/memory_dc.h"
#include "os/gdi/region.h"
#include "source/windows/draw_interfaces.h"

namespace Corvane {

// Left, top, right and bottom, right and bottom exclusive: the graphics layer's region edges.
using CorvaneEdges = os::gdi::edges;

// ---- rectangles and transforms -------------------------------------------------------------

// A negative width gives left = x + 1, right = x + width + 1 (the same vertically).
void XywhToRect(int32_t x, int32_t y, int32_t width, int32_t height, CorvaneEdges* out);
CorvaneEdges XywhToRect(const CorvaneRect& rect);
// The inverse: x = left, width = right − left, and x = left − 1 for a negative width.
void RectToXywh(const CorvaneEdges& edges, int32_t* x, int32_t* y, int32_t* width, int32_t* height);
// A horizontal flip moves x to x + width − 1 and negates the width; a vertical one the same
// with y and height.
void MirrorRect(CorvaneRect* rect, bool horizontal, bool vertical);

// The product of two transforms, `first` applied first.
os::gdi::xform CombineTransform(const os::gdi::xform& first, const os::gdi::xform& second);
// A quarter-turn rotation (0-3, clockwise) followed by mirrors, with unit translations that
// the caller scales to its destination.
void MakeRotateMirrorXform(uint32_t rotation, bool horizontal, bool vertical, os::gdi::xform* out);
// The transform that undoes MakeRotateMirrorXform of the same arguments.
void MakeRotateMirrorXformInverse(uint32_t rotation, bool horizontal, bool vertical, os::gdi::xform* out);

// ---- alignment of subsampled pictures ------------------------------------------------------

// Render-object pixel formats, distinct from DrawPixelFormat.
enum RenderPixelFormat : uint32_t {
    RenderPixelFormat_RGB32 = 0,
    RenderPixelFormat_RGB24 = 1,
    RenderPixelFormat_I420 = 4,
    RenderPixelFormat_YV12 = 5,
    RenderPixelFormat_YUY2 = 6,
    RenderPixelFormat_UYVY = 7,
    RenderPixelFormat_NV12 = 8,
    RenderPixelFormat_I444 = 13,
};

// The source rectangle's place inside a texture with even origin and size: for formats
// 4-12 the rectangle starts at (x & 1, y & 1) and the texture is rounded up to even sides.
void CalcTextureRect(uint32_t renderFormat, const CorvaneRect& source, CorvaneRect* textureRect,
                     CorvaneSize* textureSize);
// Moves odd origins of the source and texture rectangles one left (up), widening the
// texture, then rounds an odd texture width (height) up, when either format needs it.
void AlignOddOrigin(uint32_t renderFormatA, uint32_t renderFormatB, CorvaneRect* source, CorvaneRect* textureRect,
                    CorvaneSize* textureSize);
// The area a draw picture uploads for `source`: for formats 6, 7, 10 and 12 an odd y moves
// the area up one row and an odd height grows by one; for 6-10 and 12 the same for x and
// width. The shifts (0 or 1) are what the picture adds to every later source rectangle.
void AlignPictureRect(uint32_t drawFormat, const CorvaneRect& source, CorvanePoint* origin, CorvaneSize* size,
                      CorvanePoint* shifts);

// ---- pixel kernels -------------------------------------------------------------------------

void CopyPixelRows32(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                     int32_t height, bool* fault);
void CopyPixelRows24(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                     int32_t height, bool* fault);
// B, G, R → B, G, R, 255.
void ConvertRgb24ToRgb32(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                         int32_t height, bool* fault);
void ConvertRgb32ToRgb24(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                         int32_t height, bool* fault);
// 0x8000 | R5 << 10 | G5 << 5 | B5, little-endian words.
void ConvertRgb24ToRgb555(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                          int32_t height, bool* fault);
void ConvertRgb32ToRgb555(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                          int32_t height, bool* fault);
// R5 << 11 | G6 << 5 | B5.
void ConvertRgb24ToRgb565(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                          int32_t height, bool* fault);
void ConvertRgb32ToRgb565(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                          int32_t height, bool* fault);
// YUY2 ↔ UYVY: the two bytes of every 16-bit pair exchanged, width / 2 groups a row.
void SwapPacked422(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                   int32_t height, bool* fault);
// Each bit, most significant first, → a 32-bit word 0xFFFFFFFF (set) or 0.
void ExpandMonoMask32(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t width,
                      int32_t height, bool* fault);

// Planar copies: luma width × height; 4:2:0 chroma (width / 2) × (height / 2), written only
// when the height is at least 2.
struct PlanarPicture {
    const uint8_t* plane[3] = {};
    int32_t stride[3] = {};
};
struct PlanarTarget {
    uint8_t* plane[3] = {};
    int32_t stride[3] = {};
};
void CopyI420Planes(const PlanarPicture& src, const PlanarTarget& dst, int32_t width, int32_t height, bool* fault);
// Y, then the two chroma planes interleaved (first byte from plane 1, second from plane 2).
void InterleaveI420ToNv12(const PlanarPicture& src, const PlanarTarget& dst, int32_t width, int32_t height,
                          bool* fault);
void CopyI444Planes(const PlanarPicture& src, const PlanarTarget& dst, int32_t width, int32_t height, bool* fault);
// Y, then every second sample of every second row of U and V.
void SubsampleI444ToI420(const PlanarPicture& src, const PlanarTarget& dst, int32_t width, int32_t height,
                         bool* fault);
// Y, then height / 2 rows of width bytes of U, V pairs (planes 0 and 1).
void CopyNv12Planes(const PlanarPicture& src, const PlanarTarget& dst, int32_t width, int32_t height, bool* fault);

// ---- FourCC preferences --------------------------------------------------------------------

using FourCC = uint32_t;
constexpr FourCC MakeFourCC(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}
inline constexpr uint32_t kMaxFourccCandidates = 9;
// The surface formats tried for `source`, best first; 0 (out untouched) for a null out or
// a source without candidates. `out` holds kMaxFourccCandidates.
uint32_t GetFourccCandidates(FourCC source, FourCC* out);
uint32_t GetAllFourccCandidates(FourCC* out);  // 9

}  // namespace Corvane
