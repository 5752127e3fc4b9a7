// The scripts the share receive fuzzers read: steps of an operation byte, a 16-bit big-endian
// length and that many bytes of packet (cut short at the end of the input), each put into a
// pooled buffer as the receive channel would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "source/buffer_pool.h"

namespace fuzz_script {

struct step {
    uint8_t op = 0;
    std::vector<uint8_t> packet;
};

// The next step from `at`; false at the end of the input.
inline bool next(const uint8_t* data, size_t size, size_t* at, step* s) {
    if (*at + 3 > size) return false;
    s->op = data[*at];
    const size_t length = std::min(static_cast<size_t>(data[*at + 1]) << 8 | data[*at + 2], size - *at - 3);
    s->packet.assign(data + *at + 3, data + *at + 3 + length);
    *at += 3 + length;
    return true;
}

// A pool buffer holding the packet, with one reference; null when memory runs out.
inline Corvane::CSimpleBuffer* buffer_of(Corvane::CSimpleBufferPoolBase& pool, const std::vector<uint8_t>& packet) {
    Corvane::CSimpleBuffer* buffer = pool.GetBuffer(static_cast<uint32_t>(packet.size() + 1));
    if (buffer == nullptr) return nullptr;
    if (!packet.empty()) std::memcpy(buffer->GetData(), packet.data(), packet.size());
    buffer->SetLength(static_cast<uint32_t>(packet.size()));
    return buffer;
}

}  // namespace fuzz_script
