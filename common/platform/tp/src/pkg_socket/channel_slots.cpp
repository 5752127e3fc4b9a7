#include "common/platform/tp/src/pkg_socket/channel_slots.h"

#include "common/platform/util/sys_util.h"

namespace tvn {

channel_slots_t::channel_slots_t() : channel_slots_t(rand15() & 0xFFFFFF) {}

channel_slots_t::channel_slots_t(uint32_t start) {
    if (start == 0) start = 1;
    end_ = start + kPoolSize;
    for (uint32_t id = start; id < end_; ++id) {
        free_set_.insert(free_set_.end(), id);
        free_queue_.push_back(id);
    }
    next_ = end_;
}

uint32_t channel_slots_t::allocate() {
    lock_guard_t<thread_mutex_recursive> guard(this);
    if (!free_queue_.empty()) {
        const uint32_t id = free_queue_.front();
        free_queue_.pop_front();
        free_set_.erase(id);
        return id;
    }
    if (++next_ == 0) next_ = 1;
    return next_;
}

void channel_slots_t::release(uint32_t id) {
    lock_guard_t<thread_mutex_recursive> guard(this);
    if (free_set_.insert(id).second) free_queue_.push_back(id);
}

}  // namespace tvn
