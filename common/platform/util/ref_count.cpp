/*
 * Compares kernel thread ids to tell whether the caller owns an object; id 0 means no owner yet.
 */
#include "common/platform/util/ref_count.h"

#include <unistd.h>

namespace tvn {

thread_checker::thread_checker() : thread_id_(static_cast<uint32_t>(::gettid())) {}

thread_checker::thread_checker(uint32_t owner) : thread_id_(owner) {}

bool thread_checker::on_owner_thread() const {
    const auto caller = static_cast<uint32_t>(::gettid());
    uint32_t owner = thread_id_.load(std::memory_order_relaxed);
    // If two threads claim at once, the loser's failed exchange loads the winner's id into owner.
    if (owner == 0 && thread_id_.compare_exchange_strong(owner, caller, std::memory_order_relaxed))
        return true;
    return owner == caller;
}

}  // namespace tvn
