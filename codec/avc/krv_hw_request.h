// What a decoder wrapper asks of the hardware decoder pool for one picture. The stream part
// comes from the lite parser (the access unit's sequence, cropping, display values and the
// codec's SEI values); the wrapper adds the request flags and the adapter.
#pragma once

#include <cstdint>

#include "codec/avc/krv_pic_roi_sei.h"

namespace ns_avc {

struct krvHwDecRequest {
    // ---- stream part
    int32_t width;        // coded size of the last SPS seen
    int32_t height;
    int32_t newSequence;  // 1 when this access unit holds an SPS
    int32_t cropX;
    int32_t cropY;
    int32_t cropWidth;
    int32_t cropHeight;
    int32_t sarWidth;  // the display values of the SPS
    int32_t sarHeight;
    int32_t darWidth;
    int32_t darHeight;
    uint8_t videoRange;
    int32_t assistValue[2];  // of the last video-assist SEI
    int32_t assistExtra[4];
    const krvRoiRegion* roiRecord;   // the picture-ROI parser's regions
    const krvRoiMaskInfo* roiData;   // its mask when one came with this access unit, else null
    uint32_t packedSize;             // width | height << 16
    uint32_t assistWord1;            // 0x200 forbids contrast enhancement, 0x400 sharpening
    uint32_t assistWord2;
    // ---- request part
    // Bit 0 copy-back (the picture comes back in system memory, the core is free at once);
    // bits 4..7 the graphics interface (0x10 Direct3D 9 only, 0x20 or 0 Direct3D 11
    // preferred); bit 31 any adapter.
    uint32_t flags;
    uint32_t adapterLuidLow;  // the caller's renderer's adapter
    int32_t adapterLuidHigh;
};

}  // namespace ns_avc
