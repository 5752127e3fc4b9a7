// Side records: what a picture's side-data word may point to, for the library and the
// framework that fills them. The side-data size tells the records apart. It carries the
// record's tag, the byte count of its original 32-bit layout, and is compared with the tags
// below, never with sizeof: the records here hold native pointers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ns_vpp {

// A block map: columns × rows blocks of block width × block height samples, one byte each
// (0 background, 1 partial, 2 foreground). As the special method writes it and as a
// picture's overlay carries it, the bytes go column by column, down the even columns and
// up the odd ones; the colour-key helper reads it row by row.
struct krvBlockMapDesc {
    int32_t columns;
    int32_t rows;
    int32_t block_width;
    int32_t block_height;
    uint8_t* map;
};

// How the foreground of a picture goes into the special method's output: where, the block
// map that travels with it (block width and height -1: none), the erosion of its key mask,
// whose picture it is, the size the rectangle is given in, and the colour-key mode. An
// output picture carries one too (its source id and reference size are read).
struct krvOverlayDesc {
    int32_t x, y, width, height;
    krvBlockMapDesc map;
    int32_t level;      // erosion 0..3
    int32_t source_id;  // -1: none
    int32_t reference_width;
    int32_t reference_height;
    int32_t reserved0[2];
    uint8_t key[3];  // Y, U, V of the colour-key mode
    uint8_t colour_mode;
    int32_t reserved1;
};

// A caller's alpha mask (255 foreground) for the rectangle, its erosion, and the solid
// colour a background is replaced by (mode 2).
struct krvMaskDesc {
    int32_t x, y, width, height;
    int32_t mask_width, mask_height, mask_stride;
    int32_t reserved0;
    const uint8_t* mask;
    int32_t level;
    int32_t mode;  // 2: a solid-colour background
    int32_t reserved1[4];
    int32_t reference_width;  // the aspect the mask was made for
    int32_t reference_height;
    uint8_t fill[3];  // Y, U, V
    uint8_t spare;
};

// Tag 16: a region (the instance hands every algorithm its output region this way; the
// spatial denoiser reads its area from it).
inline constexpr int32_t kKrvSideRegionTag = 16;
struct krvVppSideRegion {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

// Tag 24: where a cut-out lands in the output of matting and blending: its top-left pixel
// at (x, y) of the output's planes, width × height in size. The two leading words are the
// producer's and are not read.
inline constexpr int32_t kKrvPlacementTag = 24;
struct krvPlacement {
    int32_t reserved[2];
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};
static_assert(sizeof(krvPlacement) == kKrvPlacementTag);

// Tag 28: what a decoder or a camera attaches to a picture. Tag 56: the same with the
// special method's overlay description. A reader takes only the fields its tag covers.
inline constexpr int32_t kKrvSideInfoTag = 28;
inline constexpr int32_t kKrvSideInfoLongTag = 56;

// Colour range codes of krvVppSideInfo::range.
inline constexpr uint8_t kKrvRangeUnstated = 0;
inline constexpr uint8_t kKrvRangeLimited = 1;
inline constexpr uint8_t kKrvRangeFull = 2;

struct krvVppSideInfo {
    int32_t producer[4];  // the producer's own words
    uint8_t range;        // byte 16: a kKrvRange* code
    uint8_t reserved[3];
    const void* roi;                // the 1004-byte region-of-interest block, or null
    const krvMaskDesc* mask;        // a caller's mask and its region (methods 26 and 14), or null
    int32_t reserved_words[6];      // tag 56 only from here on
    const krvOverlayDesc* overlay;  // the special method's overlay, or null
};

// ---- records of the effect methods (background, face, screen-share background, filter).
// Their tags are the byte counts of the original 32-bit layouts; pointer fields are native.

// The face-detection result (method 23) and the face input of methods 15, 28 and 29: the
// first word is the record's own size, the rest belongs to the library.
inline constexpr int32_t kKrvFaceRecordTag = 1004;
struct krvFaceRecord {
    int32_t size;  // kKrvFaceRecordTag
    uint8_t body[1000];
};

// Side information of method 14's queries (parameters 2, 3 and 5), tag 16: two inputs, a
// value read and written back, three result bytes.
inline constexpr int32_t kKrvBackgroundQueryTag = 16;
struct krvVppBackgroundQuery {
    int32_t input[2];
    int32_t value;
    uint8_t result[3];
    uint8_t reserved;
};

// The header of a screen-share background or mask record (tag 68, or 72 for the long form):
// word 8 is the address of the record's data, which follows the header in the caller's
// record. The other words belong to the library and the effect nodes: words 0-3 a
// rectangle; in a mask header words 4-6 the mask's width, height and row stride, word 12 a
// value and words 13-14 the reference size the rectangle is given in.
inline constexpr int32_t kKrvRecordHeaderTag = 68;
inline constexpr int32_t kKrvRecordHeaderLongTag = 72;
struct krvVppRecordHeader {
    int32_t head[8];  // words 0-7
    uint8_t* data;    // word 8
    int32_t tail[9];  // words 9-17 (9-16 in the short form)
};

// What the special method reads beside an output picture (tag 68): an overlay description
// of which only word 10 (a value, -1 for none) and words 11 and 12 (the output's width and
// height) are set. Word 8 is the overlay's map pointer, so the words after it sit where the
// overlay's do.
inline constexpr int32_t kKrvOutputDescTag = 68;
struct krvVppOutputDesc {
    int32_t head[8];
    void* map;
    int32_t level;
    int32_t value;
    int32_t width;
    int32_t height;
    int32_t tail[4];
};
static_assert(offsetof(krvVppOutputDesc, value) == offsetof(krvOverlayDesc, source_id));
static_assert(offsetof(krvVppOutputDesc, height) == offsetof(krvOverlayDesc, reference_height));
static_assert(offsetof(krvVppRecordHeader, data) == offsetof(krvOverlayDesc, map.map));
static_assert(offsetof(krvVppRecordHeader, data) == offsetof(krvMaskDesc, mask));
static_assert(sizeof(krvMaskDesc) <= sizeof(krvVppRecordHeader));

// The object of the special method's region query (command 4).
struct krvVppRegionQuery {
    int32_t width;
    int32_t height;
    int32_t* rect;  // x, y, width, height: read, then written by the library
};

// The object of method 23's face-region query (command 3).
struct krvVppFaceRegionQuery {
    int32_t input[2];
    int32_t width;
    int32_t height;
};

// Method 29's parameter 2 (tag 16): an effect's data. Parameter 3 (tag 28): one setting of
// an effect, whose kind says what the value is.
inline constexpr int32_t kKrvFilterDataTag = 16;
struct krvVppFilterData {
    int32_t effect;
    int32_t id;
    const void* data;
    int32_t length;
};
inline constexpr int32_t kKrvFilterSettingTag = 28;
inline constexpr int32_t kKrvFilterOnOff = 0;
inline constexpr int32_t kKrvFilterColour = 1;
inline constexpr int32_t kKrvFilterStrength = 2;
struct krvVppFilterSetting {
    int32_t effect;
    int32_t id;
    int32_t kind;
    int32_t value;
    int32_t reserved[3];
};

// ---- method 14's colour model of a backdrop.
// The colour model of a backdrop: parameter 1 takes it, parameters 2, 3 and 5 give it back
// in their point record. The word: bits 0–7 the chroma tolerance t, 8–15 the upper luma
// deviation, 16–23 the magnitude of the lower one, bit 24 a solid backdrop, bit 25 bit 24
// is valid (else the colour's chroma decides).
struct BackdropColour {
    uint32_t word;
    uint8_t r, g, b;
    uint8_t reserved;
};
inline constexpr uint32_t kBgModelSolid = 1u << 24;
inline constexpr uint32_t kBgModelSolidValid = 1u << 25;
static_assert(sizeof(BackdropColour) == 8);

}  // namespace ns_vpp
