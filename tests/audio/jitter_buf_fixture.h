// One jitter-buffer instance over memory the test owns, initialised at 8 kHz with a codec of
// every kind the packet path tells apart, plus builders of RTP packets and a view of what the
// packet buffer holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_inst.h"
#include "tests/audio/jitter_buf_owned.h"

namespace miravon::test::jbuf {

// Payload types of the registered codecs.
inline constexpr int16_t kPcmu = 0;         // type 1, sample-based (-12, 1)
inline constexpr int16_t kWide = 9;         // type 6, sample-based (-12, 2)
inline constexpr int16_t kFramed = 97;      // type 15, 10-byte frames of 80 timestamps
inline constexpr int16_t kIlbc = 96;        // type 3, frame size from the packet
inline constexpr int16_t kRed = 100;        // type 11
inline constexpr int16_t kDtmf = 101;       // type 12
inline constexpr int16_t kCn8 = 13;         // type 13 at 8 kHz
inline constexpr int16_t kCn16 = 98;        // type 13 at 16 kHz
inline constexpr int16_t kHalfClock = 102;  // type 10, timestamps scaled by 2
inline constexpr int16_t kWhole = 103;      // type 14, whole packets
inline constexpr int16_t kOpus = 113;       // type 35, whole packets with in-band FEC

struct held {
    uint32_t timestamp;
    int16_t length;
    int16_t payloadType;
    int16_t level;
    bool operator==(const held&) const = default;
};

class jitter_instance : public owned_jitter_buf {
public:
    explicit jitter_instance(int32_t slots = 600, int32_t bytes = 412800) : owned_jitter_buf(8000, slots, bytes) {
        const std::tuple<int32_t, int16_t, uint16_t> codecs[] = {
            {1, kPcmu, 8000}, {6, kWide, 16000}, {15, kFramed, 8000}, {3, kIlbc, 8000},
            {11, kRed, 8000}, {12, kDtmf, 8000}, {13, kCn8, 8000},    {13, kCn16, 16000},
            {10, kHalfClock, 16000}, {14, kWhole, 8000}, {35, kOpus, 48000},
        };
        for (const auto& [type, payloadType, rate] : codecs)
            add(type, payloadType, rate);
    }
    JitterBufDecisionHalf& decision() { return inst_->decision; }
    JitterBufPacketBuffer& buffer() { return inst_->decision.packets; }

    // What the buffer holds, by timestamp then level.
    std::vector<held> contents() {
        std::vector<held> out;
        const JitterBufPacketBuffer& b = buffer();
        for (int32_t i = 0; i < b.slots; ++i)
            if (b.payloadTypes[i] != -1)
                out.push_back({b.timestamps[i], b.payloadLengths[i], b.payloadTypes[i], b.redundancyLevels[i]});
        std::sort(out.begin(), out.end(), [](const held& a, const held& b) {
            return std::tie(a.timestamp, a.level) < std::tie(b.timestamp, b.level);
        });
        return out;
    }
};

inline std::vector<uint8_t> rtp(int payloadType, uint16_t sequence, uint32_t timestamp,
                                const std::vector<uint8_t>& payload, uint32_t ssrc = 0x1234) {
    std::vector<uint8_t> p(12 + payload.size());
    p[0] = 0x80;
    p[1] = uint8_t(payloadType);
    p[2] = uint8_t(sequence >> 8);
    p[3] = uint8_t(sequence);
    for (int i = 0; i < 4; ++i) {
        p[size_t(4 + i)] = uint8_t(timestamp >> (24 - 8 * i));
        p[size_t(8 + i)] = uint8_t(ssrc >> (24 - 8 * i));
    }
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

inline std::vector<uint8_t> bytes(size_t n, uint8_t fill = 0x55) {
    return std::vector<uint8_t>(n, fill);
}

}  // namespace miravon::test::jbuf
