// The test senders' key envelope made on the test side: RFC 3394 key wrap written out from
// single AES-128 block encryptions (RFC 3394 section 2.2.1), so that it shares no code with
// the receiver's unwrap; and the envelope's layout around it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/server/stream_test_util.h"

namespace miravon::test {

using key_bytes = std::vector<uint8_t>;

// RFC 3394 wrap of `plain` (a multiple of 8 bytes) under the AES-128 key `kek`.
inline key_bytes rfc3394_wrap(const uint8_t kek[16], const key_bytes& plain) {
    const size_t n = plain.size() / 8;
    uint8_t a[8];
    std::memset(a, 0xA6, sizeof a);
    key_bytes r = plain;
    for (uint64_t j = 0; j < 6; ++j) {
        for (size_t i = 0; i < n; ++i) {
            uint8_t block[16], out[16];
            std::memcpy(block, a, 8);
            std::memcpy(block + 8, &r[8 * i], 8);
            aes128_block(kek, block, out);
            const uint64_t t = n * j + i + 1;
            for (int k = 0; k < 8; ++k)
                a[k] = static_cast<uint8_t>(out[k] ^ (t >> (8 * (7 - k))));
            std::memcpy(&r[8 * i], out + 8, 8);
        }
    }
    key_bytes c(8 + r.size());
    std::memcpy(c.data(), a, 8);
    std::memcpy(c.data() + 8, r.data(), r.size());
    return c;
}

// "TKW1", the 24 wrapped bytes, 44 zero bytes: 72 bytes.
inline key_bytes envelope_around(const key_bytes& wrapped) {
    key_bytes m(72, 0);
    std::memcpy(m.data(), "TKW1", 4);
    std::memcpy(m.data() + 4, wrapped.data(), std::min<size_t>(wrapped.size(), 24));
    return m;
}

// The envelope of `session_key` under `kek`.
inline key_bytes test_envelope(const uint8_t kek[16], const key_bytes& session_key) {
    return envelope_around(rfc3394_wrap(kek, session_key));
}

inline std::string as_text(const key_bytes& b) {
    return std::string(b.begin(), b.end());
}

}  // namespace miravon::test
