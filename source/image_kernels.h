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

}  // namespace Corvane
