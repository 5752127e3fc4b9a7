/*
 * Holds at most one mapping and keeps its address beside it, so a pointer taken from view() must
 * not be used after close() or destruction.
 */
#include "common/platform/util/shared_memory.h"

#include "common/platform/util/result.h"
#include "os/shm.h"

namespace tvn {

namespace rc {
inline constexpr int section_unavailable = 14;
}

shared_memory::shared_memory() = default;

shared_memory::~shared_memory() {
    close();
}

int shared_memory::open(const char* name, uint32_t size, bool create) {
    if (mapping_) return rc::already_done;
    if (!name) return rc::bad_argument;
    name_ = name;
    size_ = size;
    os::shared_mapping::failure why;
    mapping_ = os::shared_mapping::open(name_, size, create, &why);
    if (!mapping_) {
        // Undoes the name and size stored above, so a failed open leaves the object closed and a
        // later open can try again.
        close();
        return why == os::shared_mapping::failure::unmappable ? rc::not_allowed : rc::section_unavailable;
    }
    created_ = mapping_->created();
    view_ = mapping_->data();
    return rc::ok;
}

void shared_memory::close() {
    mapping_.reset();
    view_ = nullptr;
    name_.clear();
    size_ = 0;
    created_ = false;
}

uint32_t shared_memory::mapped_size() const {
    return mapping_ ? static_cast<uint32_t>(mapping_->size()) : 0;
}

}  // namespace tvn
