/*
 * Serves each allocation under the object's lock from the first source that has an id: the
 * untouched range, then the queue of released ids, then a counter beyond the range.
 */
#include "common/platform/tp/src/pkg_socket/channel_slots.h"

#include "common/platform/util/sys_util.h"

namespace tvn {

channel_slots_t::channel_slots_t() : channel_slots_t(rand15() & 0xFFFFFF) {}

channel_slots_t::channel_slots_t(uint32_t start) {
    if (start == 0) start = 1;
    fresh_ = start;
    end_ = start + kPoolSize;
    next_ = end_;
}

uint32_t channel_slots_t::allocate() {
    lock_guard_t<thread_mutex_recursive> guard(this);
    if (fresh_ != end_) return fresh_++;
    if (!free_queue_.empty()) {
        const uint32_t id = free_queue_.front();
        free_queue_.pop_front();
        free_set_.erase(id);
        return id;
    }
    // With start 1 the range ends at 100001 and the first id counted here is 100002.
    if (++next_ == 0) next_ = 1;
    return next_;
}

void channel_slots_t::release(uint32_t id) {
    lock_guard_t<thread_mutex_recursive> guard(this);
    // An id still waiting in the range would be handed out twice if it were queued as well.
    const bool never_handed_out = id >= fresh_ && id < end_;
    if (!never_handed_out && free_set_.insert(id).second) free_queue_.push_back(id);
}

}  // namespace tvn
