/*
 * Copies, pads, converts, blends, rotates and scales pictures given as plane pointers, strides and
 * sizes. Most public functions are thin: they turn pixel counts into bytes, or luma sizes into
 * chroma sizes, and pass the work to a shared helper or template in the unnamed namespaces. The
 * heavier inner loops come from the table that ActiveImageRowKernels returns, while the code here
 * decides which rows, tiles or column chunks they see. Nothing is allocated and no buffer size is
 * checked, so the caller answers for pointers, strides and room for padding.
 */
#include "source/image_kernels.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "source/image_row_kernels.h"

namespace Corvane {
namespace {

inline const uint8_t* Row(const uint8_t* base, int32_t stride, uint32_t y) {
    // Both factors are widened as signed values. A negative stride then walks upwards from base,
    // where mixing int32_t with uint32_t would turn it into a huge positive number.
    return base + static_cast<ptrdiff_t>(stride) * static_cast<ptrdiff_t>(y);
}
inline uint8_t* Row(uint8_t* base, int32_t stride, uint32_t y) {
    return base + static_cast<ptrdiff_t>(stride) * static_cast<ptrdiff_t>(y);
}

void CopyRowBytes(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, size_t rowBytes,
                  uint32_t rows) {
    if (rowBytes == 0 || rows == 0) return;
    // One copy is right only when rows have no gap: otherwise it would overwrite the bytes between
    // destination rows. A negative stride becomes a huge size_t here and so falls through to the
    // row loop.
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
    // Odd sizes round down and 0 stays 0: 6 gives 3, 5 gives 2, 1 gives 1.
    return luma == 1 ? 1 : luma >> 1;
}

// Copies `rows` rows of `rowBytes`, follows each with `groups` copies of a G-byte group that
// `makeGroup` builds from the source row, then repeats the last written row `padBottom` times.
template <size_t G, typename MakeGroup>
void CopyRowsPadded(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, size_t rowBytes,
                    uint32_t rows, uint32_t groups, uint32_t padBottom, MakeGroup makeGroup) {
    // Also guards rows - 1 below, which would wrap for a picture without rows.
    if (rowBytes == 0 || rows == 0) return;
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* s = Row(src, srcStride, y);
        uint8_t* d = Row(dst, dstStride, y);
        std::memcpy(d, s, rowBytes);
        // No padding on the right; the bottom rows are still added after the loop.
        if (groups == 0) continue;
        uint8_t group[G];
        // Built anew for each row, so every row repeats its own edge.
        makeGroup(s, rowBytes, group);
        uint8_t* pad = d + rowBytes;
        if constexpr (G == 1) {
            std::memset(pad, group[0], groups);
        } else {
            for (uint32_t k = 0; k < groups; ++k, pad += G)
                std::memcpy(pad, group, G);
        }
    }
    // The width with its padding, so that the copies below fill the bottom right corner too.
    const size_t outBytes = rowBytes + static_cast<size_t>(groups) * G;
    // Taken from the destination, where the last row already has its right padding; the source row
    // has none.
    const uint8_t* last = Row(dst, dstStride, rows - 1);
    for (uint32_t k = 0; k < padBottom; ++k)
        std::memcpy(Row(dst, dstStride, rows + k), last, outBytes);
}

void LastByte(const uint8_t* row, size_t rowBytes, uint8_t* group) {
    group[0] = row[rowBytes - 1];
}
void LastPair(const uint8_t* row, size_t rowBytes, uint8_t* group) {
    // Needs at least two bytes in the row; CopyInterleavedChromaPadded asks for no groups when the
    // width is 1.
    std::memcpy(group, row + rowBytes - 2, 2);
}

// `copyLuma` and `lumaOf` name the byte of the last pixel pair that takes the other's value.
void CopyPacked422PaddedWith(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                             uint32_t width, uint32_t height, uint32_t padRight, uint32_t padBottom,
                             int copyLuma, int lumaOf) {
    if (width == 0 || height == 0) return;
    // For width 6 this is (3 - 1) * 4 = 8, the pair in bytes 8 to 11. For width 1 the subtraction
    // wraps, but groups is then 0 and the value is never used.
    const size_t lastPair = (static_cast<size_t>(width >> 1) - 1) * 4;  // the last whole pair
    // One 4-byte group covers two pixels, so an odd padding loses its last pixel: 5 gives 2
    // groups, or 4 pixels.
    const uint32_t groups = width >= 2 ? padRight >> 1 : 0;
    CopyRowsPadded<4>(src, srcStride, dst, dstStride, static_cast<size_t>(width) * 2, height, groups,
                      padBottom, [&](const uint8_t* row, size_t, uint8_t* group) {
                          std::memcpy(group, row + lastPair, 4);
                          // Both pixels of the padding must look like the last one. A pair Y0 U Y1
                          // V is therefore repeated as Y1 U Y1 V; without this the padding would
                          // alternate between two brightness values.
                          group[copyLuma] = group[lumaOf];
                      });
}

// Applies `op` to every pixel: SP source bytes to DP destination bytes.
template <size_t SP, size_t DP, typename Op>
void MapPixels(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
               uint32_t rows, Op op) {
    // Source and destination may be the same rows only if SP equals DP and op reads what it needs
    // before writing. From 3 to 4 bytes in place, the fourth byte written would destroy the next
    // source pixel.
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* s = Row(src, srcStride, y);
        uint8_t* d = Row(dst, dstStride, y);
        for (uint32_t i = 0; i < count; ++i, s += SP, d += DP)
            op(s, d);
    }
}

// Passes whole rows to a row kernel; count is handed on as given, in pixels rather than bytes.
template <typename RowOp>
void EachRow(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
             uint32_t rows, RowOp op) {
    for (uint32_t y = 0; y < rows; ++y)
        op(Row(src, srcStride, y), Row(dst, dstStride, y), count);
}

// Nothing is clipped: the rectangle has to lie inside both pictures once the offsets are added.
// The source is tightly packed, four bytes for each pixel, while the destination stride comes from
// the wrapper.
template <size_t DP>
void BlendRgba(const uint8_t* src, uint32_t srcWidth, int32_t srcX, int32_t srcY, uint32_t width,
               uint32_t rows, uint8_t* dst, size_t dstStride, int32_t dstX, int32_t dstY) {
    const size_t srcStride = static_cast<size_t>(srcWidth) * 4;
    for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t* s = src + (static_cast<ptrdiff_t>(srcY) + r) * static_cast<ptrdiff_t>(srcStride) +
                           static_cast<ptrdiff_t>(srcX) * 4;
        uint8_t* d = dst + (static_cast<ptrdiff_t>(dstY) + r) * static_cast<ptrdiff_t>(dstStride) +
                     static_cast<ptrdiff_t>(dstX) * static_cast<ptrdiff_t>(DP);
        for (uint32_t i = 0; i < width; ++i, s += 4, d += DP) {
            const uint32_t a = s[3];
            // Skipping is more than a shortcut. With alpha 0 the formula below would still darken
            // the destination, as 200 * 255 >> 8 is 199.
            if (a == 0) continue;
            // Each product is divided by 256 and rounded down on its own. With alpha 128, source
            // 200 and destination 100 the result is 100 + 49 = 149. Only three bytes are written,
            // so a 32-bit destination keeps its fourth byte.
            for (int k = 0; k < 3; ++k)
                d[k] = static_cast<uint8_t>(((s[k] * a) >> 8) + ((d[k] * (255 - a)) >> 8));
        }
    }
}

// Every rotation walks the destination in rows and reads the source along a line: pixel
// (i, j) of the destination is origin + i * rowStep + j * columnStep of the source. Square
// tiles keep the lines that a quarter turn reads across in the cache.
template <size_t P>
void RotateCopy(int32_t angle, const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight,
                uint8_t* dst, int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight) {
    // Signed and pointer-sized, because the steps below can be negative.
    const ptrdiff_t stride = srcStride, pixel = P;
    const ptrdiff_t lastRow = stride * (static_cast<ptrdiff_t>(srcHeight) - 1);
    const ptrdiff_t lastColumn = pixel * (static_cast<ptrdiff_t>(srcWidth) - 1);
    ptrdiff_t origin, rowStep, columnStep;
    switch (angle) {
        // No turn: the destination size is not looked at, and the whole source is copied.
        case 0:
            CopyRowBytes(src, srcStride, dst, dstStride, static_cast<size_t>(srcWidth) * P, srcHeight);
            return;
        case 90:  // destination row i: source column i from the bottom up
            // A 3 x 2 picture of 4-byte pixels with stride 12 has its origin at 12, the bottom
            // left pixel. Destination row 0 reads offsets 12 and 0, row 1 reads 16 and 4. For this
            // turn and for 270 the destination must be as wide as the source is high, and as high
            // as the source is wide.
            origin = lastRow, rowStep = pixel, columnStep = -stride;
            break;
        case 180:  // destination row i: source row height - 1 - i from right to left
            origin = lastRow + lastColumn, rowStep = -stride, columnStep = -pixel;
            break;
        case 270:  // destination row i: source column width - 1 - i from the top down
            origin = lastColumn, rowStep = -pixel, columnStep = stride;
            break;
        default:
            // Other angles, negative ones included, leave the destination untouched.
            return;
    }
    const ImageRowKernels& kernels = ActiveImageRowKernels();
    // The kernel has to match the pixel size; the wrappers use this template for 3 and 4 bytes
    // only.
    const auto gather = P == 4 ? kernels.gather32 : kernels.gather24;
    constexpr uint32_t kTile = 32;
    for (uint32_t i0 = 0; i0 < dstHeight; i0 += kTile) {
        // The last tile takes what is left: a height of 70 is worked as 32, 32 and 6 rows.
        const uint32_t rows = dstHeight - i0 < kTile ? dstHeight - i0 : kTile;
        for (uint32_t j0 = 0; j0 < dstWidth; j0 += kTile) {
            const uint32_t count = dstWidth - j0 < kTile ? dstWidth - j0 : kTile;
            // The origin formula applied to the tile's first pixel. The kernel gets the same two
            // steps and continues from there, so tiles join without a special case.
            gather(src + origin + rowStep * i0 + columnStep * j0, rowStep, columnStep,
                   Row(dst, dstStride, i0) + P * j0, dstStride, rows, count);
        }
    }
}

struct SourceStep {
    uint32_t index;   // the first of the two source samples
    uint32_t weight;  // 11-bit weight of the second
};

// Sample centres line up: (i + 0.5) x src / dst - 0.5, at least 0.
SourceStep SourcePosition(uint32_t i, uint32_t srcSize, uint32_t dstSize) {
    // Scaling 4 samples to 8, position 3 gives 3.5 * 4 / 8 - 0.5 = 1.25: index 1 and weight 512 of
    // 2048. The largest position stays below srcSize, so index is a valid sample.
    double s = (i + 0.5) * srcSize / dstSize - 0.5;
    // Enlarging makes the first positions negative, such as -0.25 here for i = 0, and converting a
    // negative double to an unsigned integer is undefined.
    if (s < 0) s = 0;
    const auto index = static_cast<uint32_t>(s);
    // The fraction is below 1, so the weight runs from 0 to 2047.
    return {index, static_cast<uint32_t>((s - index) * 2048)};
}

// Columns are worked in chunks whose positions are computed once on the stack, then every
// destination row of the chunk is interpolated from them.
template <uint32_t P>
void ScaleBilinear(const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight, uint8_t* dst,
                   int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight,
                   void (*rowKernel)(const uint8_t*, const uint8_t*, uint32_t, const BilinearColumn*,
                                     uint32_t, uint8_t*)) {
    // An empty source has no sample to read, and an empty destination leaves nothing to write.
    if (srcWidth == 0 || srcHeight == 0 || dstWidth == 0 || dstHeight == 0) return;
    // Equal sizes need no interpolation, so the rows are copied unchanged.
    if (srcWidth == dstWidth && srcHeight == dstHeight) {
        CopyRowBytes(src, srcStride, dst, dstStride, static_cast<size_t>(srcWidth) * P, srcHeight);
        return;
    }
    constexpr uint32_t kChunk = 512;
    BilinearColumn columns[kChunk];
    for (uint32_t j0 = 0; j0 < dstWidth; j0 += kChunk) {
        // A width of 1300 is worked as chunks of 512, 512 and 276 columns, which bounds the stack
        // array.
        const uint32_t n = dstWidth - j0 < kChunk ? dstWidth - j0 : kChunk;
        for (uint32_t j = 0; j < n; ++j) {
            // Uses the column number within the whole picture, not within the chunk, so no seam
            // appears where chunks meet.
            const SourceStep x = SourcePosition(j0 + j, srcWidth, dstWidth);
            // The last column has no right neighbour and is blended with itself, which keeps the
            // read inside the row.
            const uint32_t x1 = x.index + 1 < srcWidth ? x.index + 1 : x.index;
            // Both sample positions are stored as byte offsets, hence the factor P.
            columns[j] = {x.index * P, x1 * P, x.weight};
        }
        for (uint32_t i = 0; i < dstHeight; ++i) {
            // Depends on i alone, so each chunk finds the same two source rows for a given
            // destination row.
            const SourceStep y = SourcePosition(i, srcHeight, dstHeight);
            const uint8_t* top = Row(src, srcStride, y.index);
            // The last row likewise serves as its own lower neighbour.
            const uint8_t* bottom = y.index + 1 < srcHeight ? Row(src, srcStride, y.index + 1) : top;
            rowKernel(top, bottom, y.weight, columns, n,
                      Row(dst, dstStride, i) + static_cast<size_t>(j0) * P);
        }
    }
}

}  // namespace

// ---- plane copies --------------------------------------------------------------------------

void CopyPlaneRows(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t rowBytes,
                   uint32_t rows) {
    CopyRowBytes(src, srcStride, dst, dstStride, rowBytes, rows);
}

void CopyChromaPlaneRows(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                         uint32_t width, uint32_t height) {
    // Takes the luma size and halves it, rounding down: 5 x 5 copies 2 x 2 samples. Unlike the
    // padded copies, a luma size of 1 copies nothing.
    CopyRowBytes(src, srcStride, dst, dstStride, width >> 1, height >> 1);
}

void CopyChromaPlaneHalfRows(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                             uint32_t width, uint32_t height) {
    // Interleaved chroma has half as many pairs as luma pixels but two bytes in each, so a row is
    // width bytes long; only the row count is halved.
    CopyRowBytes(src, srcStride, dst, dstStride, width, height >> 1);
}

void CopyPackedRows16(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                      uint32_t height) {
    // Widened before doubling, so a large width cannot wrap.
    CopyRowBytes(src, srcStride, dst, dstStride, static_cast<size_t>(width) * 2, height);
}

void CopyI420(const uint8_t* srcY, int32_t srcStrideY, const uint8_t* srcU, int32_t srcStrideU,
              const uint8_t* srcV, int32_t srcStrideV, uint8_t* dstY, int32_t dstStrideY, uint8_t* dstU,
              int32_t dstStrideU, uint8_t* dstV, int32_t dstStrideV, uint32_t width, uint32_t height) {
    CopyPlaneRows(srcY, srcStrideY, dstY, dstStrideY, width, height);
    // The chroma copies take the luma size and halve it themselves; passing halved values would
    // copy a quarter of each side.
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
    // All three planes have full size here, with no halving for the second and third.
    CopyPlaneRows(src0, srcStride0, dst0, dstStride0, width, height);
    CopyPlaneRows(src1, srcStride1, dst1, dstStride1, width, height);
    CopyPlaneRows(src2, srcStride2, dst2, dstStride2, width, height);
}

// ---- padded copies -------------------------------------------------------------------------

void CopyPlanePadded(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                     uint32_t height, uint32_t padRight, uint32_t padBottom) {
    // One byte for each sample, so width is also the row length, and the padding is written with a
    // single fill.
    CopyRowsPadded<1>(src, srcStride, dst, dstStride, width, height, padRight, padBottom, LastByte);
}

void CopyChromaPlanePadded(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                           uint32_t width, uint32_t height, uint32_t padRight, uint32_t padBottom) {
    if (width == 0 || height == 0) return;
    // The padding is halved like the size, so the totals agree: luma 6 + 2 = 8 goes with chroma 3
    // + 1 = 4.
    CopyPlanePadded(src, srcStride, dst, dstStride, ChromaSize(width), ChromaSize(height), padRight >> 1,
                    padBottom >> 1);
}

void CopyInterleavedChromaPadded(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                                 uint32_t width, uint32_t height, uint32_t padRight, uint32_t padBottom) {
    if (width == 0 || height == 0) return;
    // One pair stands for two luma columns. A width of 1 holds no whole pair to repeat, so its
    // rows get no padding on the right.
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
    // Luma sizes and paddings go to all three calls; the chroma version does its own halving.
    CopyPlanePadded(srcY, srcStrideY, dstY, dstStrideY, width, height, padRight, padBottom);
    CopyChromaPlanePadded(srcU, srcStrideU, dstU, dstStrideU, width, height, padRight, padBottom);
    CopyChromaPlanePadded(srcV, srcStrideV, dstV, dstStrideV, width, height, padRight, padBottom);
}

void CopyNV12Padded(const uint8_t* srcY, int32_t srcStrideY, const uint8_t* srcUV, int32_t srcStrideUV,
                    uint8_t* dstY, int32_t dstStrideY, uint8_t* dstUV, int32_t dstStrideUV, uint32_t width,
                    uint32_t height, uint32_t padRight, uint32_t padBottom) {
    CopyPlanePadded(srcY, srcStrideY, dstY, dstStrideY, width, height, padRight, padBottom);
    // The row length stays at width bytes in this call, while rows and padding are halved inside
    // it.
    CopyInterleavedChromaPadded(srcUV, srcStrideUV, dstUV, dstStrideUV, width, height, padRight, padBottom);
}

namespace {

void ExtendPlaneEdges(uint8_t* plane, int32_t stride, uint32_t width, uint32_t height, uint32_t fullWidth,
                      uint32_t fullHeight) {
    if (width == 0 || height == 0) return;
    // Works in place, with the final size given instead of an amount of padding. The test also
    // keeps the unsigned subtraction below from wrapping when fullWidth is smaller.
    if (fullWidth > width) {
        for (uint32_t y = 0; y < height; ++y) {
            uint8_t* row = Row(plane, stride, y);
            std::memset(row + width, row[width - 1], fullWidth - width);
        }
    }
    // If fullWidth is the smaller one, the rows added below still take the full picture width.
    const size_t rowBytes = std::max(width, fullWidth);
    // Runs after the right edge is filled, so the copied last row brings the corner with it.
    for (uint32_t y = height; y < fullHeight; ++y)
        std::memcpy(Row(plane, stride, y), Row(plane, stride, height - 1), rowBytes);
}

}  // namespace

void ExtendI420Edges(uint8_t* y, int32_t strideY, uint8_t* u, int32_t strideU, uint8_t* v, int32_t strideV,
                     uint32_t width, uint32_t height, uint32_t fullWidth, uint32_t fullHeight) {
    ExtendPlaneEdges(y, strideY, width, height, fullWidth, fullHeight);
    // Extending 1918 x 1078 to 1920 x 1080 takes chroma from 959 x 539 to 960 x 540.
    ExtendPlaneEdges(u, strideU, ChromaSize(width), ChromaSize(height), fullWidth >> 1, fullHeight >> 1);
    ExtendPlaneEdges(v, strideV, ChromaSize(width), ChromaSize(height), fullWidth >> 1, fullHeight >> 1);
}

// ---- 24- and 32-bit pixels -----------------------------------------------------------------

void CopyRows32(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
                uint32_t rows) {
    CopyRowBytes(src, srcStride, dst, dstStride, static_cast<size_t>(count) * 4, rows);
}

void CopyRows24(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
                uint32_t rows) {
    CopyRowBytes(src, srcStride, dst, dstStride, static_cast<size_t>(count) * 3, rows);
}

void CopyRgbaRect(const uint8_t* src, int32_t srcStridePixels, int32_t srcX, uint8_t* dst,
                  int32_t dstStridePixels, int32_t dstX, uint32_t width, uint32_t rows) {
    // The strides are in pixels here, not in bytes as in the other copies. Only horizontal offsets
    // are given, so both pointers must already stand on the first row wanted.
    const ptrdiff_t srcStride = static_cast<ptrdiff_t>(srcStridePixels) * 4;
    const ptrdiff_t dstStride = static_cast<ptrdiff_t>(dstStridePixels) * 4;
    src += static_cast<ptrdiff_t>(srcX) * 4;
    dst += static_cast<ptrdiff_t>(dstX) * 4;
    for (uint32_t y = 0; y < rows; ++y, src += srcStride, dst += dstStride) {
        std::memcpy(dst, src, static_cast<size_t>(width) * 4);
    }
}

void Copy24To32(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
                uint32_t rows) {
    // The fourth byte becomes 0. Read as alpha that is fully transparent, and BlendRgba would skip
    // every such pixel.
    MapPixels<3, 4>(src, srcStride, dst, dstStride, count, rows,
                    [](const uint8_t* s, uint8_t* d) { d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 0; });
}

void Copy24To32SwapRB(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
                      uint32_t rows) {
    // Bytes 0 and 2 change places and the fourth becomes 0, as in Copy24To32.
    MapPixels<3, 4>(src, srcStride, dst, dstStride, count, rows,
                    [](const uint8_t* s, uint8_t* d) { d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 0; });
}

void Copy32To24(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
                uint32_t rows) {
    // The kernel is looked up once for the picture, not for each row.
    EachRow(src, srcStride, dst, dstStride, count, rows, ActiveImageRowKernels().copy32To24);
}

void Copy32To24SwapRB(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
                      uint32_t rows) {
    EachRow(src, srcStride, dst, dstStride, count, rows, ActiveImageRowKernels().copy32To24SwapRB);
}

void SwapRB24(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
              uint32_t rows) {
    MapPixels<3, 3>(src, srcStride, dst, dstStride, count, rows, [](const uint8_t* s, uint8_t* d) {
        const uint8_t b0 = s[0], b1 = s[1], b2 = s[2];  // source and destination may be one
        d[0] = b2, d[1] = b1, d[2] = b0;
    });
}

void SwapRB32(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t count,
              uint32_t rows) {
    MapPixels<4, 4>(src, srcStride, dst, dstStride, count, rows, [](const uint8_t* s, uint8_t* d) {
        // All four bytes are read before the first write, so this works in place like SwapRB24.
        const uint8_t b0 = s[0], b1 = s[1], b2 = s[2], b3 = s[3];
        d[0] = b2, d[1] = b1, d[2] = b0, d[3] = b3;
    });
}

void PremultiplyAlpha32(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                        uint32_t count, uint32_t rows) {
    MapPixels<4, 4>(src, srcStride, dst, dstStride, count, rows, [](const uint8_t* s, uint8_t* d) {
        // Alpha is read before anything is written, so in place is possible. A colour of 200 with
        // alpha 128 becomes 100; division by 256 rounds down, so 255 with alpha 255 becomes 254.
        const uint32_t a = s[3];
        for (int k = 0; k < 3; ++k)
            d[k] = static_cast<uint8_t>((s[k] * a) >> 8);
        d[3] = static_cast<uint8_t>(a);
    });
}

void UnpremultiplyAlpha32(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                          uint32_t count, uint32_t rows) {
    MapPixels<4, 4>(src, srcStride, dst, dstStride, count, rows, [](const uint8_t* s, uint8_t* d) {
        const uint32_t a = s[3];
        // A colour above its alpha (not a premultiplied pixel) keeps the low 8 bits.
        for (int k = 0; k < 3; ++k)
            d[k] = a == 0 ? 0 : static_cast<uint8_t>(s[k] * 255u / a);
        d[3] = static_cast<uint8_t>(a);
    });
}

void FillRows32(uint8_t* dst, int32_t dstStride, uint32_t count, uint32_t rows, uint8_t b0, uint8_t b1,
                uint8_t b2, uint8_t b3) {
    // The bytes are stored in the order of the arguments, whatever the byte order of the machine.
    const uint8_t pixel[4] = {b0, b1, b2, b3};
    for (uint32_t y = 0; y < rows; ++y) {
        uint8_t* d = Row(dst, dstStride, y);
        for (uint32_t i = 0; i < count; ++i, d += 4)
            std::memcpy(d, pixel, 4);
    }
}

void FillI420Black(uint8_t* dstY, int32_t dstStrideY, uint8_t* dstU, int32_t dstStrideU, uint8_t* dstV,
                   int32_t dstStrideV, uint32_t width, uint32_t height) {
    // Only width bytes of each row are set; the gap up to the stride keeps its content.
    for (uint32_t y = 0; y < height; ++y)
        std::memset(Row(dstY, dstStrideY, y), 0, width);
    for (uint32_t y = 0; y < height >> 1; ++y) {
        // 128 is the neutral chroma value, meaning no colour; 0 would tint the picture. Odd sizes
        // round down, so 5 rows of luma have 2 rows of chroma.
        std::memset(Row(dstU, dstStrideU, y), 128, width >> 1);
        std::memset(Row(dstV, dstStrideV, y), 128, width >> 1);
    }
}

// ---- blending ------------------------------------------------------------------------------

void BlendRgbaOverRgb24(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, int32_t srcX, int32_t srcY,
                        uint32_t width, uint32_t rows, uint8_t* dst, uint32_t dstWidth, uint32_t dstHeight,
                        int32_t dstX, int32_t dstY) {
    // Rows of 24-bit pixels are rounded up to a multiple of four bytes, as in Windows bitmaps.
    // Width 5 gives (120 + 31) >> 5 = 4 units, or 16 bytes, of which 15 hold pixels.
    const size_t dstStride = ((static_cast<size_t>(dstWidth) * 24 + 31) >> 5) * 4;
    BlendRgba<3>(src, srcWidth, srcX, srcY, width, rows, dst, dstStride, dstX, dstY);
}

void BlendRgbaOverRgba(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, int32_t srcX, int32_t srcY,
                       uint32_t width, uint32_t rows, uint8_t* dst, uint32_t dstWidth, uint32_t dstHeight,
                       int32_t dstX, int32_t dstY) {
    // Four-byte pixels always end on such a multiple, so this stride needs no rounding.
    BlendRgba<4>(src, srcWidth, srcX, srcY, width, rows, dst, static_cast<size_t>(dstWidth) * 4, dstX, dstY);
}

// ---- rotation and scaling ------------------------------------------------------------------

void RotateCopy24(int32_t angle, const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight,
                  uint8_t* dst, int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight) {
    RotateCopy<3>(angle, src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight);
}

void RotateCopy32(int32_t angle, const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight,
                  uint8_t* dst, int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight) {
    RotateCopy<4>(angle, src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight);
}

void ScaleBilinear32(const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight,
                     uint8_t* dst, int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight) {
    // The template argument and the kernel belong together: the column offsets are multiples of
    // the pixel size that the kernel reads.
    ScaleBilinear<4>(src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight,
                     ActiveImageRowKernels().bilinear32);
}

void ScaleBilinear24(const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight,
                     uint8_t* dst, int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight) {
    ScaleBilinear<3>(src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight,
                     ActiveImageRowKernels().bilinear24);
}

}  // namespace Corvane
