#include "common/platform/util/notifier.h"

#include <poll.h>

namespace tvn {

int notifier_event_t::wait(int32_t ms, bool peek) {
    if (peek) {
        pollfd p{event_.handle(), POLLIN, 0};
        ::poll(&p, 1, ms);
        return 0;
    }
    event_.wait(ms < 0 ? event_t::kInfinite : static_cast<uint32_t>(ms));
    return 0;
}

}  // namespace tvn
