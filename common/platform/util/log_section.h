// The named-section form of a log ring, shared by the process sink and the module rings so
// that another process can read it:
//
//   byte 0       wrapped flag, 0 or 1
//   bytes 1..4   position, uint32 little-endian, offset of the next byte in the data area
//   bytes 5..    the data area (the ring)
//
// A section of that name that already exists but is smaller than header and ring is never
// written: open refuses it and the caller keeps its ring on the heap.
#pragma once

#include <cstdint>

#include "common/platform/util/lock.h"
#include "common/platform/util/shared_memory.h"

namespace tvn {

class log_section_t : no_copy {
public:
    static constexpr uint32_t header_size = 5;

    // Maps (or, with create, makes) the section for a ring of capacity bytes → 0; 24 when
    // an existing section is too small (nothing stays mapped); else shared_memory's error.
    int open(const char* name, uint32_t capacity, bool create);
    void close() { section_.close(); }
    bool is_open() const { return section_.view() != nullptr; }
    uint8_t* data() const { return section_.view() ? section_.view() + header_size : nullptr; }

    // Publishes the header after the ring bytes it makes visible.
    void save_header(bool wrapped, uint32_t position);
    // The stored header as it is: what another process left there is for the caller to
    // check against its ring.
    void load_header(bool* wrapped, uint32_t* position) const;

private:
    shared_memory section_;
};

// Moves the newest n bytes of a ring to its start, in order, and clears the rest. The ring
// wraps back to head (the bytes before head stay as they are while it runs); position is
// where the next byte goes. The caller has checked that the ring holds n bytes.
void ring_keep_newest(uint8_t* data, uint32_t capacity, uint32_t head, uint32_t position, bool wrapped,
                      uint32_t n);

}  // namespace tvn
