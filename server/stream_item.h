// What the mirroring and audio streams of a connection hand on: one media item at a time,
// pushed into whatever feeds the media session. The item and its bytes live only for the
// push; a receiver that keeps them copies them.
#pragma once

#include <cstdint>

#include "asproxy/common/rtp_helpers.h"

// Media types of the items, as the media session numbers them.
inline constexpr int32_t kMediaAlac = 1;
inline constexpr int32_t kMediaAacEld = 2;
inline constexpr int32_t kMediaPcm = 4;
inline constexpr int32_t kMediaH264 = 256;      // one Annex-B access unit
inline constexpr int32_t kMediaPicture = 4096;  // a JPEG picture
inline constexpr int32_t kMediaNotice = 4097;   // the session shows its notice picture

// A sender time (NTP 32.32, whole seconds since 1900 in `high`) as the items carry it:
// milliseconds since 1970, of which the lower 32 bits are kept. Pictures and sound are timed
// on this one scale, so that the pictures can follow the sound's clock.
inline uint32_t sender_time_ms(uint32_t low, uint32_t high) {
    constexpr int64_t kMsFrom1900To1970 = 2208988800000LL;
    return static_cast<uint32_t>(ntp64_to_ms(low, high) - kMsFrom1900To1970);
}

struct stream_item {
    int32_t media_type = 0;
    int32_t sample_bits = 8;  // 16 for PCM, 8 for everything else
    int32_t sequence = 0;     // audio: the RTP sequence number; video: 0
    int64_t timestamp = 0;    // presentation time in milliseconds, a 32-bit value zero-extended
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

class stream_item_sink {
public:
    // The media session's result: 0, or its negative code.
    virtual int32_t push(const stream_item& item) = 0;

protected:
    ~stream_item_sink() = default;
};
