// One unit of coded video as the codec hands it out: its bytes and their count (the second
// count is a copy that writers use), with an optional side record.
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

}  // namespace ns_util
