// A mask record: an 8-bit person or background mask behind a 72-byte header that describes
// it. The header's 32-bit words 0-3 are a rectangle (x, y, width, height) in reference
// coordinates, words 4-6 the mask's width, height and row stride, and words 13 and 14 the
// reference width and height; the mask bytes follow the header.
#pragma once

#include <cstdint>

#include "source/frame_attributes.h"

namespace Corvane {

inline constexpr uint32_t kMaskRecordHeaderBytes = 72;

// The header as the record holds it, taken by value.
struct MaskRecordHeader {
    uint8_t bytes[kMaskRecordHeaderBytes];
};

uint32_t MaskRecordHeaderSize();  // 72
// The header's address word (word 8): the low 32 bits of an address. Nothing reads it back
// as a pointer, so the record keeps its 32-bit layout in a 64-bit process.
uint32_t MaskRecordAddressWord(const void* address);
// The mask bytes, 72 bytes into the record.
uint8_t* MaskRecordData(uint8_t* record);
const uint8_t* MaskRecordData(const uint8_t* record);
// The bytes of a record with a width x height mask: the mask and the header. False, with
// *out untouched, when that does not fit in 32 bits.
bool MaskRecordSize(const TvnSize& size, uint32_t* out);
// The header's rectangle from its reference size onto `size`, in unsigned 32-bit arithmetic
// (products modulo 2^32, then divided, truncating). A header without a reference width or
// height maps to the empty rectangle.
TvnRect MapRectToSize(MaskRecordHeader header, const TvnSize& size);

}  // namespace Corvane
