// The row loops behind the busiest image routines, each in a plain form and in SIMD forms
// that give the plain form's bytes for every input. The image routines call the set chosen
// once from the processor's feature word; tests ask for any level's set by its flags.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvane {

// One destination column of a bilinear row: the byte offsets of its two source pixels in a
// row (equal at the right edge) and the 11-bit weight of the second.
struct BilinearColumn {
    uint32_t x0;
    uint32_t x1;
    uint32_t fx;
};

struct ImageRowKernels {
    // `count` 32-bit pixels to 24-bit ones, keeping bytes 0-2 or exchanging 0 and 2.
    void (*copy32To24)(const uint8_t* src, uint8_t* dst, uint32_t count);
    void (*copy32To24SwapRB)(const uint8_t* src, uint8_t* dst, uint32_t count);
    // `count` 32-bit pixels between the rows `top` and `bottom` (the same row at the bottom
    // edge) with the bottom row's 11-bit weight fy.
    void (*bilinear32)(const uint8_t* top, const uint8_t* bottom, uint32_t fy, const BilinearColumn* columns,
                       uint32_t count, uint8_t* dst);
    // `rows` destination rows of `count` 32-bit pixels, pixel (i, j) read from
    // origin + i * rowStep + j * columnStep: a tile of a rotation.
    void (*gather32)(const uint8_t* origin, ptrdiff_t rowStep, ptrdiff_t columnStep, uint8_t* dst,
                     ptrdiff_t dstStride, uint32_t rows, uint32_t count);
    // The same for 24-bit pixels (plain at every level).
    void (*bilinear24)(const uint8_t* top, const uint8_t* bottom, uint32_t fy, const BilinearColumn* columns,
                       uint32_t count, uint8_t* dst);
    void (*gather24)(const uint8_t* origin, ptrdiff_t rowStep, ptrdiff_t columnStep, uint8_t* dst,
                     ptrdiff_t dstStride, uint32_t rows, uint32_t count);
};

// The best set that the feature bits allow (ns_util::krv_cpu bits); 0 gives the plain set.
ImageRowKernels SelectImageRowKernels(uint32_t cpuFlags);
// The set for this processor, chosen on first use.
const ImageRowKernels& ActiveImageRowKernels();

}  // namespace Corvane
