// Reads a fuzz input front to back: bytes, and big-endian 16-bit words; past the end it reads
// zeros, so a short input still runs every record it starts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace miravon::fuzz {

struct reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t word() { return static_cast<uint16_t>((byte() << 8) | byte()); }
};

}  // namespace miravon::fuzz
