// A named shared mapping that the meeting client reads: created (or opened when it already
// exists) or opened by name, then given a view of a chosen size. Every operation holds the
// object's own lock.
//
// A view is asked for a byte count; when the mapping behind it is smaller (another process
// made it under that name with a smaller size), map() says so and the view's size stays 0,
// so nothing is ever written past the mapping's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "os/shm.h"

class gmv_named_mapping {
public:
    // The process-wide mapping that carries the video frames.
    static gmv_named_mapping& instance();

    gmv_named_mapping() = default;
    ~gmv_named_mapping();  // close
    gmv_named_mapping(const gmv_named_mapping&) = delete;
    gmv_named_mapping& operator=(const gmv_named_mapping&) = delete;

    // Only while nothing is open: creates the mapping `name` of `size` bytes, readable and
    // writable by this user's processes alone, or opens it when it exists already (at the
    // size it has). True when a mapping is open afterwards.
    bool create(std::string_view name, size_t size);
    // Only while nothing is open: opens the existing mapping `name`. True when a mapping is
    // open afterwards.
    bool open(std::string_view name);
    // With a mapping open and no view yet: a view of the first `bytes` bytes. False when the
    // mapping is smaller (the view then stays, with mapped size 0, until unmap), when a view
    // exists already or when nothing is open.
    bool map(size_t bytes);
    bool unmap();  // true
    bool close();  // unmap and close; true

    // Copies from or into the start of the view when it holds at least `length` bytes.
    bool read(void* destination, size_t length) const;
    bool write(const void* source, size_t length);

    bool is_open() const;
    uint8_t* view() const;  // null while no view is mapped
    size_t mapped_size() const;
    size_t maximum_size() const;  // as created; 0 when opened
    std::string name() const;

private:
    void unmap_locked();

    mutable std::mutex lock_;
    std::unique_ptr<os::shared_mapping> mapping_;
    uint8_t* view_ = nullptr;
    size_t maximum_size_ = 0;
    size_t mapped_size_ = 0;
    std::string name_;
};
