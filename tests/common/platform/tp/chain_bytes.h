// Message-block chains from and to byte vectors, for the transport tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/util/msg_db.h"

namespace tp_test {

using bytes = std::vector<uint8_t>;

// Takes pairs of hex digits, with spaces allowed between pairs but not inside one. A single digit
// left at the end is dropped, and stoul throws on a pair that does not start with a number.
inline bytes from_hex(const std::string& hex) {
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ' ') {
            // Stepping back one makes the loop's step of two a net step of one, past the space. At
            // index 0 the unsigned value wraps and comes back to 1.
            --i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Owns a chain; the blocks hold at most `block` bytes each, so that fields cross blocks.
struct chain {
    explicit chain(uint32_t room = 4096) : head(tvn::msg_db_t::alloc(static_cast<int32_t>(room))) {}
    // Ten bytes with a block of 4 give blocks of 4, 4 and 2. Empty data still makes one empty
    // block, so head is set. The block size must not be 0, or the loop would not advance.
    chain(const bytes& data, uint32_t block) {
        for (size_t at = 0; at < data.size() || !head; at += block) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, data.size() - at));
            tvn::msg_db_t* b = tvn::msg_db_t::alloc(static_cast<int32_t>(block));
            uint32_t written = 0;
            if (n) b->write(data.data() + at, n, &written);
            if (head) {
                head->append(b);
            } else {
                head = b;
            }
            if (data.empty()) break;
        }
    }
    chain(const chain&) = delete;
    ~chain() {
        if (head) head->release();
    }
    bytes read_all() const {
        bytes out(head->length());
        uint32_t copied = 0;
        if (!out.empty()) head->read(out.data(), static_cast<uint32_t>(out.size()), &copied, false);
        return out;
    }
    uint32_t length() const { return head->length(); }

    tvn::msg_db_t* head = nullptr;
};

}  // namespace tp_test
