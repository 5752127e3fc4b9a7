// The server side of a reliable datagram session, as far as the package server and the
// session registry know it: a counted object registered under its channel id while it runs.
#pragma once

#include <cstdint>

#include "common/platform/util/ref_count.h"

namespace tvn {

class rlb_svr_t : public ref_count_t<null_lock> {
public:
    explicit rlb_svr_t(uint32_t channel_id) : channel_id_(channel_id) {}

    uint32_t channel_id() const { return channel_id_; }

    // The session registered under channel_id in the registry that the socket's
    // clone-before-send byte selects: non-zero the process-wide one, zero the calling
    // thread's. Null when there is none.
    static ref_auto_ptr<rlb_svr_t> find_by_id(uint32_t channel_id, bool process_wide);

protected:
    ~rlb_svr_t() override = default;

private:
    uint32_t channel_id_;
};

}  // namespace tvn
