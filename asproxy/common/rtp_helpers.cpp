#include "asproxy/common/rtp_helpers.h"

#include "common/platform/util/byte_order.h"

uint8_t rtp_get_payload_type(const uint8_t* packet) {
    return packet[1] & 0x7f;
}

uint16_t rtp_get_sequence(const uint8_t* packet) {
    return tvn::load_be16(packet + 2);
}

uint32_t rtp_get_timestamp(const uint8_t* packet) {
    return tvn::load_be32(packet + 4);
}

int64_t ntp64_to_ms(uint32_t low, uint32_t high) {
    const uint64_t x = static_cast<uint64_t>(high) << 32 | low;
    return static_cast<int64_t>((x >> 22) - (x >> 28) - (x >> 29));
}
