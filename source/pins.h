// The pins by which framework nodes are joined into chains: an input takes the frames of the
// node before it; the query tells upstream what the input would like to receive.
#pragma once

#include <cstdint>

#include "source/interface_ids.h"
#include "source/tvn_unknown.h"

namespace Corvane {

class IContainer;

class IVideoInput : public ITvnUnknown {
public:
    // Called on the producer's thread; the frame is locked and only read.
    virtual int32_t Deliver(IContainer* frame) = 0;

protected:
    ~IVideoInput() = default;
};

class IVideoInputQuery : public ITvnUnknown {
public:
    // Two words the input offers to its upstream; 0xFFFFFFFF in a word means no hint.
    virtual int32_t QueryInputHint(uint32_t hint[2]) = 0;

protected:
    ~IVideoInputQuery() = default;
};

}  // namespace Corvane
