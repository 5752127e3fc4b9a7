// The framework clock: every frame timestamp of the framework is read from it.
#pragma once

#include <cstdint>

#include "source/tvn_unknown.h"

namespace Corvane {

class IClock : public ITvnUnknown {
public:
    // Milliseconds since the system started, wrapping to 0 after 2^32 ms (about 49.7 days):
    // compare readings with the wrap-around comparisons of source/timing.h.
    virtual uint32_t Now() = 0;

protected:
    ~IClock() = default;
};

class CClock final : public CTvnUnknown, public IClock {
public:
    TVN_DECLARE_UNKNOWN
    uint32_t Now() override;

private:
    ~CClock() override = default;
};

// CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY when the clock cannot be made.
int32_t CreateClock(IClock** out);

}  // namespace Corvane
