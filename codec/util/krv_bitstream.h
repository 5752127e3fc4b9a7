// Coded video as the codec takes it in and hands it out. A NAL entry is one unit: its bytes
// (header byte first) and their count (the second count is a copy that writers use), with
// an optional side record. A bitstream descriptor is one access unit, or one layer of an
// encoder's output: an Annex B byte stream (kinds 0 and 1; kind 1 repeats its length), or
// an array of NAL entries (kind 2).
#pragma once

#include <cstdint>

namespace ns_util {

struct krvNalEntry {
    uint8_t* data;
    int32_t length;
    int32_t length2;
    void* sideRecord;
    int32_t sideRecordSize;
};

struct krvBitstreamDesc {
    int32_t kind;
    int32_t reserved0;
    uint8_t* data;  // kinds 0 and 1
    int32_t length;
    int32_t length2;  // kind 1: equal to length
    void* sideRecord;
    int32_t reserved1;
    int32_t reserved2;
    krvNalEntry* entries;  // kind 2
    int32_t capacity;      // kind 2: elements of entries, above 0
    int32_t count;         // kind 2: 0..capacity units present
    int32_t reserved3;
};

// One access unit given to a decoder: exactly one descriptor.
struct krvDecodeInput {
    krvBitstreamDesc* descriptors;
    int32_t descriptorCount;  // must be 1
    int32_t unitCount;        // must be 1
    int32_t reserved;
};

}  // namespace ns_util
