// What the caller tells the encoder about each frame besides its pixels: the crop, the
// changed regions, the rotation and colour range, the relative rectangles of interest and an
// optional region-of-interest descriptor; and what the configuration makes of the descriptor
// for each layer. The encode configuration checks and takes these in before every frame; the
// pre-processing and the encoder cores read the taken-in copies.
#pragma once

#include <cstdint>

#include "codec/util/krv_picture.h"

namespace ns_avc {

// A rectangle in samples of the source picture.
struct krvEncRegion {
    int32_t x, y, width, height;
};

// A rectangle in coordinates relative to the picture (0..1, a little outside allowed) with
// the value the caller attaches to it.
struct krvEncRoiRect {
    float x0, y0, x1, y1;
    float value;
};

inline constexpr int kEncMaxRoiRects = 50;

// The caller's table of relative rectangles; it is copied whole.
struct krvEncRectTable {
    krvEncRoiRect rects[kEncMaxRoiRects];
    int32_t count;
};
static_assert(sizeof(krvEncRectTable) == 1004);

// The caller's region-of-interest descriptor. Type 0 marks a rectangle with a strength,
// type 1 a rectangle cut into a block map, type 2 a mask scaled from a reference size. The
// configuration writes the mask's fitted size and the fill bytes back into it.
struct krvEncRoiDescriptor {
    int32_t x, y, width, height;
    int32_t ref_width, ref_height;  // the size the rectangle or mask refers to
    int32_t value;
    int32_t strength;
    uint8_t* mask;
    int32_t map_kind;  // 0..3; others are clamped
    int32_t type;      // 0, 1 or 2
    int32_t absolute;  // 1: the rectangle is in the layer's own samples
    int32_t values[3];  // copied into every layer's map record
    uint8_t fill_y, fill_u, fill_v;
};

// The side information of one frame.
struct krvEncFrameSideInfo {
    int32_t region_mode;  // 0 the whole picture, 1 a list of changed regions
    const krvEncRegion* regions;
    int32_t region_count;
    int32_t rotation;      // quarter turns, 0..3
    uint8_t color_range;   // 0 not stated, 1 limited, 2 full
    const krvEncRectTable* rect_table;  // null: none
    krvEncRoiDescriptor* roi;           // null: none
};

// One frame as the caller hands it to the encoder.
struct krvEncFrameInput {
    int32_t width, height;  // the picture
    int32_t crop_x, crop_y, crop_width, crop_height;
    int32_t color_format;  // a VIDEOFMT code; bits 8..11 mark the YUV formats
    const krvEncFrameSideInfo* side;
    const ns_util::krvPicture* picture;  // the pixels; null: the frame cannot be coded
};

// What the configuration derives from the descriptor for one layer, each frame.
struct krvEncRoiMap {
    krvEncRegion rect;
    int32_t columns, rows;             // the block map's size in blocks
    int32_t block_width, block_height;  // -1: no block map
    uint8_t* map;                       // one byte per block, owned by the configuration
    int32_t level;
    int32_t values[3];
    uint8_t fill_y, fill_u, fill_v;
    int32_t fill;  // the fill bytes apply
};

// External motion hints for a layer encoded with them (encode kind 4). Kinds 0 and 1 bring
// two buffers, kind 2 a list of entries.
struct krvMotionHintDesc {
    int32_t kind;
    void* buffers[2];
    int32_t entry_count;
    void* const* entries;
};

struct krvMotionHintRequest {
    int32_t layer;
    krvMotionHintDesc* const* source;
};

// Per-layer quantiser bounds the caller sets; one entry per layer.
struct krvQpRangeEntry {
    uint8_t set;  // the range applies
    uint8_t reserved[3];
    uint8_t upper;  // at most 51
    uint8_t lower;  // at most upper
    uint8_t reserved2[2];
};
static_assert(sizeof(krvQpRangeEntry) == 8);

struct krvQpRangeList {
    uint8_t count;
    const krvQpRangeEntry* entries;
};

}  // namespace ns_avc
