// Readers of the fixed RTP header and the conversion of 64-bit NTP times (32.32 fixed point,
// whole seconds since 1900 in the upper half) to milliseconds.
#pragma once

#include <cstdint>

// The readers take a packet that holds at least the 12 bytes of a fixed RTP header; the
// caller checks its length first.
uint8_t rtp_get_payload_type(const uint8_t* packet);  // byte 1 without the marker bit
uint16_t rtp_get_sequence(const uint8_t* packet);     // bytes 2-3, big-endian
uint32_t rtp_get_timestamp(const uint8_t* packet);    // bytes 4-7, big-endian

// Milliseconds of the NTP time high:low as (x >> 22) - (x >> 28) - (x >> 29): x * 1000 / 2^32
// with each of the three terms truncated on its own, so the result may differ from the exact
// quotient by up to 2 ms (0xffffffff, just under one second, gives 1001).
int64_t ntp64_to_ms(uint32_t low, uint32_t high);
