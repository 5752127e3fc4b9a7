// Encoding QoS pdus into bytes and decoding them back, over one message block.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "asproxy/qos_pdu.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/pdu_stream.h"

namespace qos_test {

inline std::vector<uint8_t> encode(const tvn::qos_pdu_t& pdu, int* rc = nullptr, bool skip_header = false) {
    const auto n = static_cast<uint32_t>(pdu.length(skip_header));
    tvn::msg_db_t* block = tvn::msg_db_t::alloc(static_cast<int32_t>(n + 16));
    tvn::pdu_stream_t s(block);
    const int result = pdu.encode(s, skip_header);
    if (rc) *rc = result;
    std::vector<uint8_t> out(block->length());
    uint32_t copied = 0;
    block->read(out.data(), static_cast<uint32_t>(out.size()), &copied, false);
    block->release();
    return out;
}

// Decodes the bytes into pdu; `left` receives what the pdu did not read.
inline int decode(tvn::qos_pdu_t& pdu, const std::vector<uint8_t>& bytes, bool header_read = false,
                  uint32_t* left = nullptr) {
    tvn::msg_db_t* block = tvn::msg_db_t::alloc(static_cast<int32_t>(bytes.size() + 1));
    uint32_t written = 0;
    block->write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    tvn::pdu_stream_t s(block);
    const int rc = pdu.decode(s, header_read);
    if (left) *left = block->length();
    block->release();
    return rc;
}

}  // namespace qos_test
