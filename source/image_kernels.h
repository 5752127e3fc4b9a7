// Plain pixel routines that the framework's nodes run on the processor: copying planes and
// rectangles, converting between 24-bit and 32-bit pixels, blending pictures that carry
// alpha, rotating by quarter turns, bilinear scaling, padding a picture into a larger
// texture and filling with black.
//
// Every routine is a loop over rows of buffers that the caller owns and has sized: none
// holds state, allocates, locks or fails. A picture is its base pointer(s), a stride per
// plane in bytes (signed: each row begins stride bytes after the previous one, so a negative
// stride walks a bottom-up picture) and a size in pixels. Byte order inside a pixel is kept
// unless a routine's name says it exchanges bytes 0 and 2; byte 3 of a 32-bit pixel is its
// alpha where a routine uses alpha. 4:2:0 chroma planes are (width >> 1) x (height >> 1):
// an odd size loses its last chroma column or row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvane {

// ---- plane copies --------------------------------------------------------------------------

// `rows` rows of `rowBytes` bytes of one plane.
void CopyPlaneRows(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t rowBytes,
                   uint32_t rows);
// One 4:2:0 chroma plane, sizes given for the luma plane: height >> 1 rows of width >> 1 bytes.
void CopyChromaPlaneRows(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                         uint32_t width, uint32_t height);
// The interleaved chroma plane of NV12: height >> 1 rows of width bytes.
void CopyChromaPlaneHalfRows(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                             uint32_t width, uint32_t height);
// Packed 4:2:2 rows (YUY2, UYVY): height rows of width x 2 bytes.
void CopyPackedRows16(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                      uint32_t height);
// The three planes of an I420 picture: luma width x height, each chroma plane
// (width >> 1) x (height >> 1).
void CopyI420(const uint8_t* srcY, int32_t srcStrideY, const uint8_t* srcU, int32_t srcStrideU,
              const uint8_t* srcV, int32_t srcStrideV, uint8_t* dstY, int32_t dstStrideY, uint8_t* dstU,
              int32_t dstStrideU, uint8_t* dstV, int32_t dstStrideV, uint32_t width, uint32_t height);
// Luma width x height and the interleaved chroma plane, width bytes x (height >> 1) rows.
void CopyNV12(const uint8_t* srcY, int32_t srcStrideY, const uint8_t* srcUV, int32_t srcStrideUV,
              uint8_t* dstY, int32_t dstStrideY, uint8_t* dstUV, int32_t dstStrideUV, uint32_t width,
              uint32_t height);
// Three planes of the same width x height bytes (4:4:4, planar RGB).
void CopyPlanar3(const uint8_t* src0, int32_t srcStride0, const uint8_t* src1, int32_t srcStride1,
                 const uint8_t* src2, int32_t srcStride2, uint8_t* dst0, int32_t dstStride0, uint8_t* dst1,
                 int32_t dstStride1, uint8_t* dst2, int32_t dstStride2, uint32_t width, uint32_t height);

// ---- padded copies: a picture into a larger texture ----------------------------------------
// Each copies width x height and fills `padRight` columns to the right and `padBottom` rows
// below by repeating the edge: every row is followed by copies of its last byte (or pixel
// group), then the last written row, padding included, is repeated. The destination holds
// (width + padRight) x (height + padBottom) samples. A width or height of 0 writes nothing.

// One 8-bit plane; width and padRight are bytes.
void CopyPlanePadded(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                     uint32_t height, uint32_t padRight, uint32_t padBottom);
// One 4:2:0 chroma plane, sizes and paddings given for the luma plane and halved. A luma
// width or height of 1 still has one chroma column or row, which is copied.
void CopyChromaPlanePadded(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                           uint32_t width, uint32_t height, uint32_t padRight, uint32_t padBottom);
// The interleaved NV12 chroma plane: width bytes for height >> 1 rows (one row for a height
// of 1), padRight >> 1 copies of the row's last two-byte chroma pair, padBottom >> 1 rows.
void CopyInterleavedChromaPadded(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                                 uint32_t width, uint32_t height, uint32_t padRight, uint32_t padBottom);
// Packed 4:2:2 rows of width pixels (width x 2 bytes), padded with padRight >> 1 copies of
// the last four-byte pixel pair with both lumas set to its second one: Y1 U Y1 V for YUY2,
// U Y1 V Y1 for UYVY (the Alt form). A row narrower than one pair gets no right padding.
void CopyPacked422Padded(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                         uint32_t width, uint32_t height, uint32_t padRight, uint32_t padBottom);
void CopyPacked422PaddedAlt(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                            uint32_t width, uint32_t height, uint32_t padRight, uint32_t padBottom);
// Whole pictures: the luma plane with the given paddings, the chroma plane(s) as above.
void CopyI420Padded(const uint8_t* srcY, int32_t srcStrideY, const uint8_t* srcU, int32_t srcStrideU,
                    const uint8_t* srcV, int32_t srcStrideV, uint8_t* dstY, int32_t dstStrideY, uint8_t* dstU,
                    int32_t dstStrideU, uint8_t* dstV, int32_t dstStrideV, uint32_t width, uint32_t height,
                    uint32_t padRight, uint32_t padBottom);
void CopyNV12Padded(const uint8_t* srcY, int32_t srcStrideY, const uint8_t* srcUV, int32_t srcStrideUV,
                    uint8_t* dstY, int32_t dstStrideY, uint8_t* dstUV, int32_t dstStrideUV, uint32_t width,
                    uint32_t height, uint32_t padRight, uint32_t padBottom);

// In place: the width x height I420 picture already in the planes is extended to
// fullWidth x fullHeight by repeating its last column and its last row (chroma on its own
// grid), so that a picture converted on the even grid leaves nothing unwritten around it.
void ExtendI420Edges(uint8_t* y, int32_t strideY, uint8_t* u, int32_t strideU, uint8_t* v, int32_t strideV,
                     uint32_t width, uint32_t height, uint32_t fullWidth, uint32_t fullHeight);

// ---- 24- and 32-bit pixels -----------------------------------------------------------------
// `count` pixels a row, `rows` rows; strides in bytes.

void CopyRows32(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
                uint32_t rows);
void CopyRows24(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
                uint32_t rows);
// A width x rows rectangle of 32-bit pixels from pixel column srcX of the rows starting at
// `src` to column dstX of the rows starting at `dst`; both strides are counted in pixels.
void CopyRgbaRect(const uint8_t* src, int32_t srcStridePixels, int32_t srcX, uint8_t* dst,
                  int32_t dstStridePixels, int32_t dstX, uint32_t width, uint32_t rows);
// Widening sets byte 3 to 0; narrowing drops it.
void Copy24To32(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
                uint32_t rows);
void Copy24To32SwapRB(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
                      uint32_t rows);
void Copy32To24(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
                uint32_t rows);
void Copy32To24SwapRB(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
                      uint32_t rows);
void SwapRB24(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
              uint32_t rows);
void SwapRB32(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
              uint32_t rows);
// With a = byte 3: bytes 0-2 become (x * a) >> 8; byte 3 is copied.
void PremultiplyAlpha32(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                        uint32_t count, uint32_t rows);
// With a = byte 3: bytes 0-2 become (x * 255) / a, or 0 where a is 0; byte 3 is copied.
void UnpremultiplyAlpha32(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                          uint32_t count, uint32_t rows);
// Every pixel becomes the bytes b0, b1, b2, b3 in that order.
void FillRows32(uint8_t* dst, int32_t dstStride, uint32_t count, uint32_t rows, uint8_t b0, uint8_t b1,
                uint8_t b2, uint8_t b3);
// Luma 0 (full-range black, as the renderers expect), chroma 128.
void FillI420Black(uint8_t* dstY, int32_t dstStrideY, uint8_t* dstU, int32_t dstStrideU, uint8_t* dstV,
                   int32_t dstStrideV, uint32_t width, uint32_t height);

// ---- blending ------------------------------------------------------------------------------
// The width x rows rectangle of a packed 32-bit source (stride srcWidth x 4) that starts at
// (srcX, srcY) drawn over the destination at (dstX, dstY). Each colour byte becomes
// ((s * a) >> 8) + ((d * (255 - a)) >> 8) with a the source's byte 3, so an opaque 255
// lands as 254; a pixel with a = 0 leaves the destination as it is. The 24-bit destination
// has the rows of a device-independent bitmap (3 x dstWidth rounded up to 4 bytes); the
// 32-bit one is packed and its byte 3 is never written. The heights are not used.
void BlendRgbaOverRgb24(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, int32_t srcX, int32_t srcY,
                        uint32_t width, uint32_t rows, uint8_t* dst, uint32_t dstWidth, uint32_t dstHeight,
                        int32_t dstX, int32_t dstY);
void BlendRgbaOverRgba(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, int32_t srcX, int32_t srcY,
                       uint32_t width, uint32_t rows, uint8_t* dst, uint32_t dstWidth, uint32_t dstHeight,
                       int32_t dstX, int32_t dstY);

// ---- rotation and scaling ------------------------------------------------------------------

// The source turned clockwise by 0, 90, 180 or 270 degrees; any other angle writes nothing.
// The caller passes the destination size (srcHeight x srcWidth for the quarter turns).
void RotateCopy24(int32_t angle, const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight,
                  uint8_t* dst, int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight);
void RotateCopy32(int32_t angle, const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight,
                  uint8_t* dst, int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight);

// Bilinear resampling of the whole source onto the whole destination, every byte of a pixel
// alike. Sample centres line up ((i + 0.5) x src / dst - 0.5, at least 0, in double), the
// weights are 11-bit and the result is truncated; the edge pixels repeat, so reads stay
// inside the source. Equal sizes copy; a zero size writes nothing.
void ScaleBilinear32(const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight,
                     uint8_t* dst, int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight);
void ScaleBilinear24(const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight,
                     uint8_t* dst, int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight);

// The planes of a tightly packed 4:2:0 picture of `width` x `height` laid out plane after
// plane in `base`, from the luma position (x, y) on the even grid. The planes keep the
// storage order: for YV12 `u` is the V plane and `v` the U plane.
struct I420PlanesAt {
    I420PlanesAt(uint8_t* base, uint32_t width, uint32_t height, uint32_t x = 0, uint32_t y = 0)
        : y(base + size_t{y} * width + x),
          u(base + size_t{width} * height + size_t{y / 2} * (width / 2) + x / 2),
          v(base + size_t{width} * height * 5 / 4 + size_t{y / 2} * (width / 2) + x / 2),
          lumaStride(static_cast<int32_t>(width)),
          chromaStride(static_cast<int32_t>(width / 2)) {}
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    int32_t lumaStride;
    int32_t chromaStride;
};

}  // namespace Corvane
