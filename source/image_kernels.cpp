#include "source/image_kernels.h"

#include <cstddef>
#include <cstring>

namespace Corvane {
namespace {

inline const uint8_t* Row(const uint8_t* base, int32_t stride, uint32_t y) {
    return base + static_cast<ptrdiff_t>(stride) * static_cast<ptrdiff_t>(y);
}
inline uint8_t* Row(uint8_t* base, int32_t stride, uint32_t y) {
    return base + static_cast<ptrdiff_t>(stride) * static_cast<ptrdiff_t>(y);
}

void CopyRowBytes(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, size_t rowBytes,
                  uint32_t rows) {
    if (rowBytes == 0 || rows == 0) return;
    if (srcStride == dstStride && static_cast<size_t>(srcStride) == rowBytes) {
        std::memcpy(dst, src, rowBytes * rows);  // both pictures are one run of bytes
        return;
    }
    for (uint32_t y = 0; y < rows; ++y)
        std::memcpy(Row(dst, dstStride, y), Row(src, srcStride, y), rowBytes);
}

// A 4:2:0 chroma size from its luma size: halved, but a luma size of 1 keeps one sample, so
// that the padded copies have a last row and column to repeat.
inline uint32_t ChromaSize(uint32_t luma) {
    return luma == 1 ? 1 : luma >> 1;
}

// Copies `rows` rows of `rowBytes`, follows each with `groups` copies of a G-byte group that
// `makeGroup` builds from the source row, then repeats the last written row `padBottom` times.
template <size_t G, typename MakeGroup>
void CopyRowsPadded(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, size_t rowBytes,
                    uint32_t rows, uint32_t groups, uint32_t padBottom, MakeGroup makeGroup) {
    if (rowBytes == 0 || rows == 0) return;
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* s = Row(src, srcStride, y);
        uint8_t* d = Row(dst, dstStride, y);
        std::memcpy(d, s, rowBytes);
        if (groups == 0) continue;
        uint8_t group[G];
        makeGroup(s, rowBytes, group);
        uint8_t* pad = d + rowBytes;
        if constexpr (G == 1) {
            std::memset(pad, group[0], groups);
        } else {
            for (uint32_t k = 0; k < groups; ++k, pad += G)
                std::memcpy(pad, group, G);
        }
    }
    const size_t outBytes = rowBytes + static_cast<size_t>(groups) * G;
    const uint8_t* last = Row(dst, dstStride, rows - 1);
    for (uint32_t k = 0; k < padBottom; ++k)
        std::memcpy(Row(dst, dstStride, rows + k), last, outBytes);
}

void LastByte(const uint8_t* row, size_t rowBytes, uint8_t* group) {
    group[0] = row[rowBytes - 1];
}
void LastPair(const uint8_t* row, size_t rowBytes, uint8_t* group) {
    std::memcpy(group, row + rowBytes - 2, 2);
}

// `copyLuma` and `lumaOf` name the byte of the last pixel pair that takes the other's value.
void CopyPacked422PaddedWith(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                             uint32_t width, uint32_t height, uint32_t padRight, uint32_t padBottom,
                             int copyLuma, int lumaOf) {
    if (width == 0 || height == 0) return;
    const size_t lastPair = (static_cast<size_t>(width >> 1) - 1) * 4;  // the last whole pair
    const uint32_t groups = width >= 2 ? padRight >> 1 : 0;
    CopyRowsPadded<4>(src, srcStride, dst, dstStride, static_cast<size_t>(width) * 2, height, groups,
                      padBottom, [&](const uint8_t* row, size_t, uint8_t* group) {
                          std::memcpy(group, row + lastPair, 4);
                          group[copyLuma] = group[lumaOf];
                      });
}

}  // namespace

// ---- plane copies --------------------------------------------------------------------------

void CopyPlaneRows(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t rowBytes,
                   uint32_t rows) {
    CopyRowBytes(src, srcStride, dst, dstStride, rowBytes, rows);
}

void CopyChromaPlaneRows(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                         uint32_t width, uint32_t height) {
    CopyRowBytes(src, srcStride, dst, dstStride, width >> 1, height >> 1);
}

void CopyChromaPlaneHalfRows(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                             uint32_t width, uint32_t height) {
    CopyRowBytes(src, srcStride, dst, dstStride, width, height >> 1);
}

void CopyPackedRows16(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                      uint32_t height) {
    CopyRowBytes(src, srcStride, dst, dstStride, static_cast<size_t>(width) * 2, height);
}

void CopyI420(const uint8_t* srcY, int32_t srcStrideY, const uint8_t* srcU, int32_t srcStrideU,
              const uint8_t* srcV, int32_t srcStrideV, uint8_t* dstY, int32_t dstStrideY, uint8_t* dstU,
              int32_t dstStrideU, uint8_t* dstV, int32_t dstStrideV, uint32_t width, uint32_t height) {
    CopyPlaneRows(srcY, srcStrideY, dstY, dstStrideY, width, height);
    CopyChromaPlaneRows(srcU, srcStrideU, dstU, dstStrideU, width, height);
    CopyChromaPlaneRows(srcV, srcStrideV, dstV, dstStrideV, width, height);
}

void CopyNV12(const uint8_t* srcY, int32_t srcStrideY, const uint8_t* srcUV, int32_t srcStrideUV,
              uint8_t* dstY, int32_t dstStrideY, uint8_t* dstUV, int32_t dstStrideUV, uint32_t width,
              uint32_t height) {
    CopyPlaneRows(srcY, srcStrideY, dstY, dstStrideY, width, height);
    CopyChromaPlaneHalfRows(srcUV, srcStrideUV, dstUV, dstStrideUV, width, height);
}

void CopyPlanar3(const uint8_t* src0, int32_t srcStride0, const uint8_t* src1, int32_t srcStride1,
                 const uint8_t* src2, int32_t srcStride2, uint8_t* dst0, int32_t dstStride0, uint8_t* dst1,
                 int32_t dstStride1, uint8_t* dst2, int32_t dstStride2, uint32_t width, uint32_t height) {
    CopyPlaneRows(src0, srcStride0, dst0, dstStride0, width, height);
    CopyPlaneRows(src1, srcStride1, dst1, dstStride1, width, height);
    CopyPlaneRows(src2, srcStride2, dst2, dstStride2, width, height);
}

// ---- padded copies -------------------------------------------------------------------------

void CopyPlanePadded(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                     uint32_t height, uint32_t padRight, uint32_t padBottom) {
    CopyRowsPadded<1>(src, srcStride, dst, dstStride, width, height, padRight, padBottom, LastByte);
}

void CopyChromaPlanePadded(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                           uint32_t width, uint32_t height, uint32_t padRight, uint32_t padBottom) {
    if (width == 0 || height == 0) return;
    CopyPlanePadded(src, srcStride, dst, dstStride, ChromaSize(width), ChromaSize(height), padRight >> 1,
                    padBottom >> 1);
}

void CopyInterleavedChromaPadded(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                                 uint32_t width, uint32_t height, uint32_t padRight, uint32_t padBottom) {
    if (width == 0 || height == 0) return;
    const uint32_t pairs = width >= 2 ? padRight >> 1 : 0;
    CopyRowsPadded<2>(src, srcStride, dst, dstStride, width, ChromaSize(height), pairs, padBottom >> 1,
                      LastPair);
}

void CopyPacked422Padded(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                         uint32_t width, uint32_t height, uint32_t padRight, uint32_t padBottom) {
    // Y0 U Y1 V: the first luma takes the second's value.
    CopyPacked422PaddedWith(src, srcStride, dst, dstStride, width, height, padRight, padBottom, 0, 2);
}

void CopyPacked422PaddedAlt(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                            uint32_t width, uint32_t height, uint32_t padRight, uint32_t padBottom) {
    // U Y0 V Y1.
    CopyPacked422PaddedWith(src, srcStride, dst, dstStride, width, height, padRight, padBottom, 1, 3);
}

void CopyI420Padded(const uint8_t* srcY, int32_t srcStrideY, const uint8_t* srcU, int32_t srcStrideU,
                    const uint8_t* srcV, int32_t srcStrideV, uint8_t* dstY, int32_t dstStrideY, uint8_t* dstU,
                    int32_t dstStrideU, uint8_t* dstV, int32_t dstStrideV, uint32_t width, uint32_t height,
                    uint32_t padRight, uint32_t padBottom) {
    CopyPlanePadded(srcY, srcStrideY, dstY, dstStrideY, width, height, padRight, padBottom);
    CopyChromaPlanePadded(srcU, srcStrideU, dstU, dstStrideU, width, height, padRight, padBottom);
    CopyChromaPlanePadded(srcV, srcStrideV, dstV, dstStrideV, width, height, padRight, padBottom);
}

void CopyNV12Padded(const uint8_t* srcY, int32_t srcStrideY, const uint8_t* srcUV, int32_t srcStrideUV,
                    uint8_t* dstY, int32_t dstStrideY, uint8_t* dstUV, int32_t dstStrideUV, uint32_t width,
                    uint32_t height, uint32_t padRight, uint32_t padBottom) {
    CopyPlanePadded(srcY, srcStrideY, dstY, dstStrideY, width, height, padRight, padBottom);
    CopyInterleavedChromaPadded(srcUV, srcStrideUV, dstUV, dstStrideUV, width, height, padRight, padBottom);
}

}  // namespace Corvane
