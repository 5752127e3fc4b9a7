// A named section of memory that another process of the same user can map by its name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/platform/util/lock.h"

namespace os {
class shared_mapping;
}

namespace tvn {

class shared_memory : no_copy {
public:
    shared_memory();
    virtual ~shared_memory();

    // Maps the section `name`, creating it zero-filled and `size` bytes long when `create` is
    // set and none exists → 0; 10 when already open (nothing changes); 2 for a null name; 14
    // when it can be neither opened nor created; 12 when it cannot be mapped.
    int open(const char* name, uint32_t size, bool create);
    void close();

    std::string name() const { return name_; }
    uint8_t* view() const { return view_; }
    uint32_t size() const { return size_; }  // the size asked for
    // The bytes actually mapped: less than size() when an existing section is smaller.
    uint32_t mapped_size() const;
    bool created() const { return created_; }

private:
    bool created_ = false;
    std::unique_ptr<os::shared_mapping> mapping_;
    std::string name_;
    uint8_t* view_ = nullptr;
    uint32_t size_ = 0;
};

}  // namespace tvn
