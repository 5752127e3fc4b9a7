// The mirroring connection's stream once its stream request was accepted: packets of a
// 128-byte header (little-endian payload size at 0, type byte at 4, sender time in NTP 32.32
// at 8) and a payload. Video payloads (type 0) are AES-128-CTR ciphertext of length-prefixed
// NAL units, with one key stream running on across all of them; codec configurations (type 1,
// an AVC decoder configuration record) and heartbeats (type 2) are plain.
//
// Received bytes are collected into whole packets, video payloads deciphered straight into
// the frame area and their NAL lengths overwritten by start codes; a codec configuration
// becomes start code, SPS, start code, PPS in front of the next frame. Every frame goes to
// the sink as one H.264 item timed by the header that completed it.
//
// The object embeds its packet buffer and its 1 MiB frame area, so nothing is allocated per
// packet: make it on the heap. It is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/evp_cipher.h"
#include "server/stream_item.h"

namespace Corvane {
class frame_timing_log;
}

class mirror_stream {
public:
    static constexpr uint32_t kHeaderBytes = 128;
    static constexpr uint32_t kOutputBytes = 1024 * 1024;
    static constexpr uint32_t kMaxPayload = kOutputBytes;  // exactly 1 MiB is accepted
    // Bytes that may wait for their packet to complete, counting those of a new delivery.
    static constexpr uint32_t kBufferLimit = 5 * 1024 * 1024;

    // Results of mirror_feed besides 0 and the sink's push result.
    static constexpr int kMalformed = 1;  // reassembly emptied, pending frame dropped
    static constexpr int kOverflow = 2;   // as kMalformed; the new bytes were dropped too

    // Results of mirror_parse_packet.
    static constexpr int kBadConfig = -1;
    static constexpr int kNoRoom = -2;
    static constexpr int kBadPacket = -3;

    mirror_stream() = default;
    mirror_stream(const mirror_stream&) = delete;
    mirror_stream& operator=(const mirror_stream&) = delete;

    // Keys a new stream: AES-128 key and initial counter block. The next byte fed starts a
    // packet and the first video byte meets the first key-stream byte. 0, or -1 when the
    // library refuses the key (the stream then stays unkeyed).
    int start(const uint8_t key[16], const uint8_t iv[16]);
    // Forgets the key and whatever was buffered; bytes fed afterwards are dropped until start.
    void stop();
    bool key_ready() const { return mirror_key_ready_; }

    // Appends received bytes and handles every packet they complete; frames go to `sink`, or
    // are dropped when it is null. Result: 0 before start (bytes dropped), kOverflow when more
    // than kBufferLimit would wait, kMalformed for a bad header or packet, otherwise the
    // result of the last packet handled in this call (0, or the push result of a frame), or
    // 0 when none completed.
    int mirror_feed(const uint8_t* data, size_t length, stream_item_sink* sink);

    // A developer tool, called by no connection: the captured stream in file `in` (the bytes
    // of a mirroring connection from its first packet, enciphered under key and iv) fed as it
    // would arrive, each frame's Annex-B bytes appended to file `out`. The frames written;
    // -1 when a file fails, -2 at a malformed packet.
    static int convert_file(const char* in, const char* out, const uint8_t key[16], const uint8_t iv[16]);

    // One whole packet (header and payload) into `output`, whose room `*output_length` gives
    // on entry and which holds the bytes written on return. `*ready` tells whether a frame was
    // completed. 0, kBadConfig, kNoRoom or kBadPacket; packets of other types are skipped.
    int mirror_parse_packet(const uint8_t* packet, size_t length, uint8_t* output, uint32_t* output_length,
                            bool* ready);

    // AES-128-CTR over `length` bytes with the stream's key stream, which a payload that ends
    // inside a block leaves for the next one. `input` and `output` may be the same buffer.
    void mirror_ctr_decrypt(const uint8_t* input, size_t length, uint8_t* output);

private:
    int drop_stream(int result);
    bool handle_packet(const uint8_t* packet, uint32_t length, stream_item_sink* sink, int* result);

    evp_cipher_ctx mirror_cipher_;  // key schedule, counter block, key-stream block and offset
    bool mirror_key_ready_ = false;
    uint32_t mirror_buffered_ = 0;      // bytes of the packet begun at the front of the buffer
    uint32_t mirror_output_total_ = 0;  // bytes of the frame area in use
    // Frame timing (off: null) and when the delivery being handled arrived.
    Corvane::frame_timing_log* mirror_timing_ = nullptr;
    uint64_t mirror_received_ns_ = 0;
    // Whole packets of a delivery are handled where they lie, so only the one packet that a
    // delivery leaves incomplete ever waits here.
    uint8_t mirror_reassembly_buffer_[kHeaderBytes + kMaxPayload];
    uint8_t mirror_output_buffer_[kOutputBytes];
};
