/*
 * Converts cursor shapes, either 32-bit colour or a pair of 1-bit masks, into tightly packed
 * 4-byte pixels. The two copy functions share CopyCursor, which picks the route by bit depth.
 * Monochrome cursors go through MonoCursorToRgba, whose traits decide whether OutlineCursor then
 * draws a white edge in four directional passes.
 */
#include "source/cursor_image.h"

#include <cstring>

#include "source/image_kernels.h"

namespace Corvane {
namespace {

constexpr uint8_t kBlack[4] = {0, 0, 0, 255};
constexpr uint8_t kWhite[4] = {255, 255, 255, 255};
constexpr uint8_t kTransparent[4] = {0, 0, 0, 0};

// `stride` describes the source rows; the output has width * 4 bytes per row. Depths other than 32
// and 1 leave `out` untouched. swapRB matters for 32-bit input alone, since black, white and
// transparent have equal red and blue.
void CopyCursor(uint32_t width, uint32_t height, uint32_t stride, uint32_t bitsPerPixel, const uint8_t* mask,
                const uint8_t* color, uint8_t* out, bool swapRB) {
    const auto packed = static_cast<int32_t>(width * 4);
    const auto rows = static_cast<int32_t>(stride);
    if (bitsPerPixel == 32) {
        (swapRB ? SwapRB32 : CopyRows32)(color, rows, out, packed, width, height);
    } else if (bitsPerPixel == 1) {
        ConvertMonoCursor(width, height, stride, mask, color, out);
    }
}

// One matching channel is enough to fail: against white, pure red does not count as different,
// black does. Pixels already painted with the outline colour fail too, which keeps an outline from
// growing outlines of its own.
bool DiffersInEveryColour(const uint8_t* pixel, const uint8_t outline[4]) {
    return pixel[0] != outline[0] && pixel[1] != outline[1] && pixel[2] != outline[2];
}

}  // namespace

// The leftmost pixel is the highest bit. For n = 10 it reads bit 7 - 2 = 5 of byte 1.
bool TestMaskBit(const uint8_t* row, uint32_t n) {
    return (row[n >> 3] >> (7 - (n & 7))) & 1;
}

void CopyCursorImage(uint32_t width, uint32_t height, uint32_t stride, uint32_t bitsPerPixel,
                     const uint8_t* mask, const uint8_t* color, uint8_t* out) {
    CopyCursor(width, height, stride, bitsPerPixel, mask, color, out, false);
}

void CopyCursorImageSwapRB(uint32_t width, uint32_t height, uint32_t stride, uint32_t bitsPerPixel,
                           const uint8_t* mask, const uint8_t* color, uint8_t* out) {
    CopyCursor(width, height, stride, bitsPerPixel, mask, color, out, true);
}

MonoCursorTraits MonoCursorToRgba(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* mask,
                                  const uint8_t* color, uint8_t* out) {
    MonoCursorTraits traits;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* m = mask + static_cast<size_t>(y) * stride;
        const uint8_t* c = color + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < width; ++x, out += 4) {
            const bool masked = TestMaskBit(m, x), set = TestMaskBit(c, x);
            traits.inverts |= masked && set;
            traits.usesWhite |= !masked && set;
            // Mask 0 gives black or white by the colour bit. Mask 1 with colour 0 is transparent,
            // and mask 1 with colour 1 means inverting the screen, which a plain pixel cannot
            // express, so it becomes black and is noted in `inverts`.
            std::memcpy(out, masked ? (set ? kBlack : kTransparent) : (set ? kWhite : kBlack), 4);
        }
    }
    return traits;
}

void ConvertMonoCursor(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* mask,
                       const uint8_t* color, uint8_t* out) {
    const MonoCursorTraits traits = MonoCursorToRgba(width, height, stride, mask, color, out);
    // Inverting pixels have become black and would vanish on a dark background; the white edge
    // keeps them visible. A cursor that already has white pixels of its own is left alone.
    if (traits.inverts && !traits.usesWhite) OutlineCursor(width, height, out, kWhite);
}

void OutlineCursor(uint32_t width, uint32_t height, uint8_t* pixels, const uint8_t outline[4]) {
    // Without this, width - 1 or height - 1 would wrap and the pointers below would land far
    // outside the picture.
    if (width == 0 || height == 0) return;
    const ptrdiff_t pixel = 4, row = static_cast<ptrdiff_t>(width) * 4;
    uint8_t* lastInRow = pixels + (width - 1) * pixel;
    uint8_t* lastRow = pixels + (height - 1) * row;
    OutlineCursorPass(pixels, height, row, width, pixel, outline);      // rows, left to right
    OutlineCursorPass(lastInRow, height, row, width, -pixel, outline);  // rows, right to left
    OutlineCursorPass(pixels, width, pixel, height, row, outline);      // columns, top down
    OutlineCursorPass(lastRow, width, pixel, height, -row, outline);    // columns, bottom up
}

// Walks each line with `previous` one step behind `p` and paints `previous` when it is transparent
// and `p` is a visible pixel unlike the outline. For transparent, transparent, black, transparent,
// the forward pass paints the second pixel and the backward pass the fourth. Cursor pixels on the
// picture's border get no outline beyond it.
void OutlineCursorPass(uint8_t* first, uint32_t lines, ptrdiff_t lineStep, uint32_t length, ptrdiff_t step,
                       const uint8_t outline[4]) {
    for (uint32_t l = 0; l < lines; ++l, first += lineStep) {
        uint8_t* previous = first;
        uint8_t* p = first + step;
        for (uint32_t k = 1; k < length; ++k, previous = p, p += step) {
            if (p[3] != 0 && DiffersInEveryColour(p, outline) && previous[3] == 0)
                std::memcpy(previous, outline, 4);
        }
    }
}

}  // namespace Corvane
