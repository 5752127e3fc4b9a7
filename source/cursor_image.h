// Cursor shapes as plain 32-bit pixels with alpha, the form renderers and the screen-share
// converter draw. A cursor frame carries its shape as a 32-bit colour image or as the two
// 1-bit bitmaps (AND mask and colour) of desktop cursors; 1-bit rows are read most
// significant bit first and each begins at a multiple of the stride.
//
// Monochrome pixels that would invert the screen cannot be drawn as such: they are drawn
// black, and a cursor made of nothing but such pixels (a text caret) gets a one-pixel white
// outline so that it stays visible on dark backgrounds.
//
// Output is width x height pixels of blue, green, red, alpha, rows packed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvane {

// Bit n of a 1-bit row.
bool TestMaskBit(const uint8_t* row, uint32_t n);

// 32 bits per pixel: the colour image, width x 4 bytes of each row (the mask is not used);
// 1 bit per pixel: ConvertMonoCursor; any other depth writes nothing.
void CopyCursorImage(uint32_t width, uint32_t height, uint32_t stride, uint32_t bitsPerPixel,
                     const uint8_t* mask, const uint8_t* color, uint8_t* out);
// The same, with bytes 0 and 2 of every 32-bit pixel exchanged.
void CopyCursorImageSwapRB(uint32_t width, uint32_t height, uint32_t stride, uint32_t bitsPerPixel,
                           const uint8_t* mask, const uint8_t* color, uint8_t* out);

// The steps of the monochrome conversion.
struct MonoCursorTraits {
    bool inverts = false;    // some pixel inverts the screen (mask 1, colour 1)
    bool usesWhite = false;  // some pixel is white (mask 0, colour 1)
};
// Mask 0 draws the colour bit (black or white), mask 1 with colour 0 is transparent, mask 1
// with colour 1 (inversion) is drawn black.
MonoCursorTraits MonoCursorToRgba(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* mask,
                                  const uint8_t* color, uint8_t* out);
// MonoCursorToRgba, then a white outline when the cursor inverts and has no white.
void ConvertMonoCursor(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* mask,
                       const uint8_t* color, uint8_t* out);
// Four passes: rows left to right and right to left, columns top down and bottom up.
void OutlineCursor(uint32_t width, uint32_t height, uint8_t* pixels, const uint8_t outline[4]);
// One pass over `lines` lines of `length` pixels; `first` is the first pixel visited,
// `step` and `lineStep` the byte distances to the next pixel and to the next line's first.
// Wherever a visible pixel differs from the outline in all three colour bytes, the pixel
// visited just before it becomes the outline if it is fully transparent.
void OutlineCursorPass(uint8_t* first, uint32_t lines, ptrdiff_t lineStep, uint32_t length, ptrdiff_t step,
                       const uint8_t outline[4]);

}  // namespace Corvane
