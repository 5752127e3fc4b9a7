/*
 * Keeps a log ring in a named section behind a 5-byte header, and lets a reader turn such a
 * section into a checked view. The writer opens the section, fills the ring and then saves the
 * header; the reader decodes that header before it touches the data. A separate helper compacts a
 * ring in place.
 */
#include "common/platform/util/log_section.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/platform/util/result.h"

namespace tvn {

int log_section_t::open(const char* name, uint32_t capacity, bool create) {
    // Without this, a capacity of 4294967291 plus 5 would wrap to a size of 0.
    if (capacity > UINT32_MAX - header_size) return rc::bad_argument;
    const uint32_t size = capacity + header_size;
    const int r = section_.open(name, size, create);
    if (r != rc::ok) return r;
    // A section made by someone else with a smaller size must not be written past its end.
    if (section_.mapped_size() < size) {
        section_.close();
        return rc::buffer_too_small;
    }
    return rc::ok;
}

void log_section_t::save_header(bool wrapped, uint32_t position) {
    uint8_t* header = section_.view();
    if (!header) return;
    std::atomic_thread_fence(std::memory_order_release);
    header[0] = wrapped ? 1 : 0;
    // Lowest byte first: position 300 is stored as 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i)
        header[1 + i] = static_cast<uint8_t>(position >> (8 * i));
}

void log_section_t::load_header(bool* wrapped, uint32_t* position) const {
    read_header(section_.view(), wrapped, position);
}

void log_section_t::read_header(const uint8_t* section, bool* wrapped, uint32_t* position) {
    *wrapped = false;
    *position = 0;
    if (!section) return;
    *wrapped = section[0] != 0;
    for (int i = 0; i < 4; ++i)
        *position |= static_cast<uint32_t>(section[1 + i]) << (8 * i);
    // The ring bytes the header makes visible are read after it.
    std::atomic_thread_fence(std::memory_order_acquire);
}

bool view_log_section(const uint8_t* section, size_t size, uint32_t head, log_ring_view* out) {
    const uint32_t hs = log_section_t::header_size;
    if (section == nullptr || size <= hs || size - hs > UINT32_MAX || size - hs <= head) return false;
    log_ring_view r;
    r.data = section + hs;
    r.capacity = static_cast<uint32_t>(size - hs);
    r.head = head;
    log_section_t::read_header(section, &r.wrapped, &r.position);
    // for_each_in_order() subtracts position from capacity and, once wrapped, head from position;
    // either would underflow here. With head 20, a wrapped position of 10 is refused, an unwrapped
    // one accepted.
    if (r.position >= r.capacity || (r.wrapped && r.position < head)) return false;
    *out = r;
    return true;
}

void ring_keep_newest(uint8_t* data, uint32_t capacity, uint32_t head, uint32_t position, bool wrapped,
                      uint32_t n) {
    // With capacity 10, head 2 and position 5, the rotation puts old bytes 5 to 9 before 2 to 4,
    // so n = 3 copies the last three to the start.
    if (wrapped) {
        // Put the circular part in chronological order; its newest bytes are then its last.
        std::rotate(data + head, data + position, data + capacity);
        std::memmove(data, data + capacity - n, n);
    } else {
        std::memmove(data, data + position - n, n);
    }
    std::memset(data + n, 0, capacity - n);
}

}  // namespace tvn
