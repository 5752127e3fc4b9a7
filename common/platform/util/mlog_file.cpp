/*
 * Stores one module's records in a ring on the heap or in a named section. open() picks the
 * storage and, for a section, resumes at its saved position; write() advances position_ and sets
 * wrapped_ when it reaches the end, and for_each() and keep_last() rely on those two values to
 * find the oldest and newest bytes.
 */
#include "common/platform/util/mlog_file.h"

#include <cstdlib>
#include <cstring>

#include "common/platform/util/log.h"
#include "common/platform/util/result.h"

namespace tvn {

mlog_file::~mlog_file() {
    close();
}

int mlog_file::open(uint32_t length, const char* name, bool create) {
    if (data_) return rc::ok;
    if (name) {
        const int r = section_.open(name, length, create);
        if (r == rc::ok) {
            shared_ = true;
            data_ = section_.data();
            capacity_ = length;
            section_.load_header(&wrapped_, &position_);
            if (position_ >= capacity_) position_ = 0;
            save_header();
        } else if (r == rc::buffer_too_small) {
            TVN_LOG(WARNING,
                    "mlog_file::open the existing section is smaller than the ring, logging to the heap"
                        << ", name = " << name << ", length = " << length);
            // Clearing the name leads into the heap branch below; other section failures keep it
            // and end in not_started.
            name = nullptr;
        }
    }
    if (!name && length) {
        heap_ = {static_cast<uint8_t*>(std::calloc(length, 1)), std::free};
        data_ = heap_.get();
        capacity_ = data_ ? length : 0;
        position_ = 0;
    }
    if (!data_) return rc::not_started;
    no_overwrite_ = false;
    return rc::ok;
}

int mlog_file::close() {
    capacity_ = 0;
    position_ = 0;
    section_.close();
    heap_.reset();
    wrapped_ = false;
    shared_ = false;
    data_ = nullptr;
    return rc::ok;
}

int mlog_file::write(const char* data, uint32_t length) {
    if (!data_) return rc::not_started;
    if (length > capacity_) return rc::bad_argument;
    const uint32_t room = capacity_ - position_;
    // An exact fit counts as wrapping: with capacity 100 and position 90, 10 bytes fill the ring
    // and position_ returns to 0. The no-overwrite refusal comes before any byte is copied, so the
    // caller can spill the ring and retry.
    if (length >= room) {
        if (no_overwrite_) return rc::out_of_range;
        wrapped_ = true;
        std::memcpy(data_ + position_, data, room);
        data += room;
        length -= room;
        position_ = 0;
    }
    if (length) std::memcpy(data_ + position_, data, length);
    position_ += length;
    save_header();
    return rc::ok;
}

int mlog_file::keep_last(uint32_t n) {
    if (!data_) return rc::not_started;
    if (wrapped_ ? n > capacity_ : n >= position_) return rc::bad_argument;
    ring_keep_newest(data_, capacity_, 0, position_, wrapped_, n);
    wrapped_ = false;
    position_ = n;
    save_header();
    return rc::ok;
}

int mlog_file::for_each(void* context, part_fn fn) {
    if (!data_) return rc::not_started;
    if (!fn) return rc::bad_argument;
    if (!wrapped_) {
        if (position_ == 0) return rc::empty;
        fn(context, data_, position_);
        return rc::ok;
    }
    // The oldest byte sits at position_: with capacity 100 and position 30, the 70 bytes from
    // offset 30 come first, then the 30 from offset 0.
    fn(context, data_ + position_, capacity_ - position_);
    fn(context, data_, position_);
    return rc::ok;
}

void mlog_file::save_header() {
    if (shared_) section_.save_header(wrapped_, position_);
}

}  // namespace tvn
