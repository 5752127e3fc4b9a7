// Hands out the channel ids that package servers give new reliable channels and takes them
// back when a channel ends. One per process, shared by every server socket.
//
// The pool starts as 100000 consecutive ids from a random start (1..32767); ids come from
// the pool's front, released ids join its back in the order of their release, and once the
// pool is empty counting goes on from one past its range. 0 is never handed out.
#pragma once

#include <cstdint>
#include <deque>
#include <set>

#include "common/platform/util/lazy_instance.h"
#include "common/platform/util/lock.h"

namespace tvn {

class channel_slots_t : public safe_obj<channel_slots_t, thread_mutex_recursive>,
                        public lazy_instance<channel_slots_t> {
public:
    static constexpr uint32_t kPoolSize = 100000;

    channel_slots_t();  // a random start
    explicit channel_slots_t(uint32_t start);

    uint32_t allocate();
    // A second release of an id that is already free changes nothing.
    void release(uint32_t id);

    uint32_t range_end() const { return end_; }

private:
    // The pool is the part of the range not yet handed out, [fresh_, end_), followed by the
    // released ids: kept as a range, it costs nothing to set up.
    uint32_t fresh_;
    uint32_t next_;
    uint32_t end_;
    std::set<uint32_t> free_set_;      // the released ids in the pool
    std::deque<uint32_t> free_queue_;  // holds exactly the ids of free_set_, oldest free first
};

}  // namespace tvn
