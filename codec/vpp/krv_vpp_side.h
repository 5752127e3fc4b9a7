// Side records: what a picture's side-data word may point to, for the library and the
// framework that fills them. The side-data size tells the records apart. It carries the
// record's tag, the byte count of its original 32-bit layout, and is compared with the tags
// below, never with sizeof: the records here hold native pointers.
#pragma once

#include <cstdint>

namespace ns_vpp {

struct krvMaskDesc;     // the special method's mask description
struct krvOverlayDesc;  // the special method's overlay description

// Tag 16: a region (the instance hands every algorithm its output region this way; the
// spatial denoiser reads its area from it).
inline constexpr int32_t kKrvSideRegionTag = 16;
struct krvVppSideRegion {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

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
    const krvMaskDesc* mask;        // the special method's mask, or null
    int32_t reserved_words[6];      // tag 56 only from here on
    const krvOverlayDesc* overlay;  // the special method's overlay, or null
};

}  // namespace ns_vpp
