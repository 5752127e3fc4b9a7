// The audio of a session as it arrives on the media ports: RTP datagrams of payload type 96
// (audio) and 84 (time synchronisation). Sync packets feed a clock that maps RTP timestamps
// to presentation times in milliseconds; each audio packet is timed by it, its payload
// decrypted with AES-128-CBC (the IV restarts for every packet, a tail shorter than a block
// stays clear) and pushed to the sink as one audio item.
//
// Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/evp_cipher.h"
#include "server/stream_item.h"

// RTP timestamps to presentation times, from the last two sync points. All times are
// milliseconds since 1970 modulo 2^32; all sums wrap at 32 bits.
struct audio_clock {
    static constexpr uint8_t kPayloadAudio = 96;
    static constexpr uint8_t kPayloadSync = 84;

    uint32_t rate = 0;               // samples per second; 0 while unknown (audio packets are then dropped)
    uint32_t sync_ms[2] = {};        // times of the last two sync points, oldest first
    uint32_t sync_rtp[2] = {};       // their RTP timestamps (sync bytes 4-7)
    uint32_t sync_next_rtp[2] = {};  // the RTP timestamps from which each applies (bytes 16-19)
    uint8_t sync_count = 0;
    uint32_t last_pts = 0;
    uint32_t last_rtp = 0;
    uint32_t cur_rtp = 0;
    uint32_t cur_pts = 0;
    uint16_t cur_seq = 0;

    // Takes one datagram: a sync packet of at least 20 bytes adds a sync point, an audio
    // packet gets its time in cur_pts. Result: the payload type, or 0 for an audio packet
    // while the rate is unknown and for a datagram shorter than an RTP header, which changes
    // nothing.
    int update(const uint8_t* packet, size_t length);
    // Forgets the sync points and the previous packet; the rate stays.
    void clear();

private:
    void add_sync_point(const uint8_t* packet);
    uint32_t presentation_time(uint32_t t) const;
    uint32_t elapsed_ms(uint32_t t, uint32_t from) const;
};

// One audio packet on its way to the media session.
struct audio_packet {
    uint8_t codec = 0;  // 0 PCM, 1 ALAC, 3 AAC-ELD
    uint16_t sequence = 0;
    uint32_t rtp_timestamp = 0;
    uint32_t pts = 0;  // presentation time in milliseconds
    const uint8_t* payload = nullptr;
    size_t length = 0;
};

class audio_stream {
public:
    static constexpr uint8_t kNoCodec = 100;  // no audio stream set up yet
    static constexpr size_t kRtpHeaderBytes = 12;
    static constexpr size_t kBufferBytes = 2048;  // payloads up to this size need no allocation

    audio_stream() = default;
    audio_stream(const audio_stream&) = delete;
    audio_stream& operator=(const audio_stream&) = delete;

    // The decryption key (16, 24 or 32 bytes) of the stream; packets are decrypted from then
    // on. 0, or -1 when the key is refused (the stream then stays unkeyed).
    int set_key(const uint8_t* key, size_t key_length);
    void set_iv(const uint8_t iv[16]);
    void release_key();
    bool key_ready() const { return audio_key_ready_; }

    // One datagram of the media ports, with the codec of the stream set-up. -1 before any set-up
    // (`audio_codec` kNoCodec) and when an audio packet has no sink; 0 for sync packets, other
    // payload types, short datagrams, while the rate is unknown and before the key is set;
    // otherwise the push result of the audio item.
    int feed_audio_rtp(const uint8_t* packet, size_t length, uint8_t audio_codec, stream_item_sink* sink);
    // Decrypts one payload and pushes it: 0 (dropped) before the key is set, -1 without a
    // payload, without a sink or for a codec that makes no items, otherwise the push result.
    int decrypt_and_push(const audio_packet& packet, stream_item_sink* sink);

    audio_clock clock;

private:
    evp_cipher_ctx audio_cipher_;  // AES-CBC decryption, no padding
    uint8_t audio_iv_[16] = {};
    bool audio_key_ready_ = false;
    uint8_t audio_buffer_[kBufferBytes];
};
