// The ring of one module log: on the heap, or in a named section (the layout of
// log_section_t) that another process maps by the same name. Unlike the process sink it has
// no reserved head: it wraps to offset 0. While a file is attached the ring refuses to
// overwrite (no-overwrite), so its owner can spill it to the file instead.
//
// No lock of its own: it is reached only through the module-log manager, under its lock.
#pragma once

#include <cstdint>
#include <memory>

#include "common/platform/util/lock.h"
#include "common/platform/util/log_section.h"

namespace tvn {

class mlog_file : no_copy {
public:
    using part_fn = void (*)(void* context, const uint8_t* data, uint32_t length);

    mlog_file() = default;
    virtual ~mlog_file();

    // With a name: the section of that name (created when create is set), continuing at the
    // position stored there; without: length bytes on the heap. 0 (also when already open,
    // nothing changing); 9 when no ring could be had. An existing section too small for the
    // ring is left alone: the ring goes to the heap and a WARNING says so.
    int open(uint32_t length, const char* name, bool create);
    int close();  // 0
    // 0; 9 without a ring; 2 for a record longer than the ring; 8 when it would overwrite
    // and no-overwrite is set (nothing is written). A record that reaches the end of the
    // ring continues at its start.
    int write(const char* data, uint32_t length);
    // Keeps the newest n bytes at the start of the ring and clears the rest: 0; 2 when n is
    // more than the ring holds (not wrapped: n must be below the position).
    int keep_last(uint32_t n);
    // Hands the content to fn oldest first, in one or two parts: 0; 9 without a ring; 2
    // without fn; 7 when there is nothing.
    int for_each(void* context, part_fn fn);

    void set_no_overwrite(bool on) { no_overwrite_ = on; }
    bool no_overwrite() const { return no_overwrite_; }
    const uint8_t* data() const { return data_; }
    uint32_t capacity() const { return capacity_; }
    uint32_t position() const { return position_; }
    bool wrapped() const { return wrapped_; }
    bool shared() const { return shared_; }

private:
    void save_header();

    uint8_t* data_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t position_ = 0;
    bool wrapped_ = false;
    bool shared_ = false;
    bool no_overwrite_ = false;
    log_section_t section_;
    std::unique_ptr<uint8_t, void (*)(void*)> heap_{nullptr, nullptr};
};

}  // namespace tvn
