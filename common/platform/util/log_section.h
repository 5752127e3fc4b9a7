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

#include <cstddef>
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
    // The same from a section's first header_size bytes.
    static void read_header(const uint8_t* section, bool* wrapped, uint32_t* position);

private:
    shared_memory section_;
};

// The banners a reader puts around the reserved head of a ring that wrapped.
inline constexpr uint32_t log_banner_size = 56;
inline constexpr char log_reserved_begin_banner[] =
    "\n\n===============Reserved section begin===============\n\n";
inline constexpr char log_reserved_end_banner[] =
    "\n\n===============Reserved section end=================\n\n";
static_assert(sizeof log_reserved_begin_banner == log_banner_size + 1);
static_assert(sizeof log_reserved_end_banner == log_banner_size + 1);

// A ring as it stands: a sink's own, or one that another process writes in a section.
struct log_ring_view {
    const uint8_t* data = nullptr;
    uint32_t capacity = 0;
    uint32_t head = 0;  // the reserved head, kept once the ring wraps; 0: it wraps to its start
    uint32_t position = 0;
    bool wrapped = false;
};

// The ring in the `size` bytes of a section that another process writes, with a reserved head
// of `head` bytes, as its header stands now: false when the section cannot hold a header and
// a ring longer than the head, or when its position lies outside what the ring can be at.
bool view_log_section(const uint8_t* section, size_t size, uint32_t head, log_ring_view* out);

// Hands the ring's bytes to fn(const char* data, uint32_t length) in the order they were
// written: once it wrapped, its reserved head first, between the banners, then the rest from
// the oldest byte on.
template <typename Fn>
void for_each_in_order(const log_ring_view& r, Fn&& fn) {
    const char* bytes = reinterpret_cast<const char*>(r.data);
    if (!r.wrapped) {
        fn(bytes, r.position);
        return;
    }
    if (r.head != 0) {
        fn(log_reserved_begin_banner, log_banner_size);
        fn(bytes, r.head);
        fn(log_reserved_end_banner, log_banner_size);
    }
    fn(bytes + r.position, r.capacity - r.position);
    fn(bytes + r.head, r.position - r.head);
}

// Moves the newest n bytes of a ring to its start, in order, and clears the rest. The ring
// wraps back to head (the bytes before head stay as they are while it runs); position is
// where the next byte goes. The caller has checked that the ring holds n bytes.
void ring_keep_newest(uint8_t* data, uint32_t capacity, uint32_t head, uint32_t position, bool wrapped,
                      uint32_t n);

}  // namespace tvn
