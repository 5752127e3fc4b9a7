// CRC-32 (reflected polynomial 0xEDB88320) and CRC-16 (reflected polynomial 0xA001) updates.
// Neither inverts: the standard CRC-32 starts from 0xFFFFFFFF and inverts the result; the
// callers that need other start values pass them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvn {

// The new state, also stored in state; a length of 0 leaves it unchanged.
uint32_t crc32_update(uint32_t& state, const void* data, size_t length);
uint16_t crc16_update(uint16_t& state, const void* data, size_t length);

}  // namespace tvn
