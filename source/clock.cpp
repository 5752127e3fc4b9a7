/*
 * Answers requests for the clock interface itself, leaves other identifiers to the base class, and
 * reads the time from the system's millisecond tick count.
 */
#include "source/clock.h"

#include "source/interface_ids.h"
#include "source/os_helpers.h"

namespace Corvane {

int32_t CClock::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IClock)) return CopyOut(static_cast<IClock*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

uint32_t CClock::Now() {
    return GetTickCountMs();
}

int32_t CreateClock(IClock** out) {
    return CreateTvnInterface<CClock>(IID_IClock, out, TvnNoInit{});
}

}  // namespace Corvane
