// A frame whose picture lies in video memory, as a shareable surface, instead of in a
// memory buffer; a video frame carries it under VFKEY_ACCEL_FRAME.
#pragma once

#include <cstdint>

#include "source/interface_ids.h"
#include "source/tvn_unknown.h"

namespace Corvane {

class IVideoAccelFrame : public ITvnUnknown {
public:
    // The surface's shared handle (null when it has none); CORVANE_OK.
    virtual int32_t GetSharedHandle(void** out) = 0;

protected:
    ~IVideoAccelFrame() = default;
};

}  // namespace Corvane
