/*
 * Holds one named shared mapping and a view onto its start. The calls go in order: create or open,
 * then map, then read or write, then unmap or close. The view is the mapping's own data pointer,
 * so unmap merely forgets it, while close also lets go of the mapping.
 */
#include "app/gmv_named_mapping.h"

#include <cstdint>
#include <cstring>

gmv_named_mapping& gmv_named_mapping::instance() {
    static gmv_named_mapping mapping;
    return mapping;
}

gmv_named_mapping::~gmv_named_mapping() {
    close();
}

bool gmv_named_mapping::create(std::string_view name, size_t size) {
    std::lock_guard lock(lock_);
    if (mapping_) return false;
    os::shared_mapping::failure why;
    mapping_ = os::shared_mapping::open(name, size, true, &why);
    if (!mapping_) return false;
    // This is the size asked for; a mapping that already existed may be smaller, which is why map
    // checks against mapping_->size() instead.
    maximum_size_ = size;
    name_ = std::string(name);
    return true;
}

bool gmv_named_mapping::open(std::string_view name) {
    std::lock_guard lock(lock_);
    // A mapping that is already open counts as success whatever its name, whereas create refuses.
    if (mapping_) return true;
    // As large as the view may ever be asked: an existing mapping's view stops at its end.
    os::shared_mapping::failure why;
    mapping_ = os::shared_mapping::open(name, PTRDIFF_MAX, false, &why);
    if (!mapping_) return false;
    maximum_size_ = 0;
    name_ = std::string(name);
    return true;
}

bool gmv_named_mapping::map(size_t bytes) {
    std::lock_guard lock(lock_);
    if (!mapping_ || view_ != nullptr) return false;
    // Set before the size check, so a failed call still occupies the view and a retry with a
    // smaller size needs unmap first.
    view_ = mapping_->data();
    if (bytes == 0 || bytes > mapping_->size()) {
        mapped_size_ = 0;
        return false;
    }
    mapped_size_ = bytes;
    return true;
}

bool gmv_named_mapping::unmap() {
    std::lock_guard lock(lock_);
    unmap_locked();
    return true;
}

bool gmv_named_mapping::close() {
    std::lock_guard lock(lock_);
    unmap_locked();
    mapping_.reset();
    return true;
}

// The caller must hold lock_. The mutex is not recursive, so close uses this helper rather than
// unmap.
void gmv_named_mapping::unmap_locked() {
    view_ = nullptr;
    mapped_size_ = 0;
}

bool gmv_named_mapping::read(void* destination, size_t length) const {
    std::lock_guard lock(lock_);
    if (view_ == nullptr || mapped_size_ < length) return false;
    std::memcpy(destination, view_, length);
    return true;
}

bool gmv_named_mapping::write(const void* source, size_t length) {
    std::lock_guard lock(lock_);
    if (view_ == nullptr || mapped_size_ < length) return false;
    std::memcpy(view_, source, length);
    return true;
}

bool gmv_named_mapping::is_open() const {
    std::lock_guard lock(lock_);
    return mapping_ != nullptr;
}

// The lock covers only fetching the pointer; callers must stop using it before close.
uint8_t* gmv_named_mapping::view() const {
    std::lock_guard lock(lock_);
    return mapped_size_ != 0 ? view_ : nullptr;
}

size_t gmv_named_mapping::mapped_size() const {
    std::lock_guard lock(lock_);
    return mapped_size_;
}

size_t gmv_named_mapping::maximum_size() const {
    std::lock_guard lock(lock_);
    return maximum_size_;
}

std::string gmv_named_mapping::name() const {
    std::lock_guard lock(lock_);
    return name_;
}
