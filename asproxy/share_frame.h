// One coded share picture as it travels from frame assembly to the decoder: the record the
// assembler fills (share_assembly.h) is the one the decoder reads (share_decoders.h).
#pragma once

#include <cstdint>

namespace Corvane {

// One coded picture as the caller hands it over. The bytes are the caller's.
struct DSFrameDesc {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint8_t flags = 0;   // the sender's; passed back in feedback
    uint8_t type = 0;    // 0 predicted; 1 with id == reference a key frame; non-zero ends a key-frame wait
    uint8_t layer = 0;   // 0..2
    uint16_t frameId = 0;
    uint16_t referenceId = 0;
    uint16_t baseId = 0;  // layered decoding: the lower-layer frame this one depends on
};

}  // namespace Corvane
