// In-band redundancy of SILK packets. A packet may carry, behind its main payload, a coarse
// copy of the packet before it and, behind that, of the packet two places back; no length
// field separates the regions, so the receiver finds them from the bytes the range decoder
// leaves after the last frame of each level. The encoder side decides per packet whether
// its copy travels in the next packet or, behind the next packet's own copy, in the one
// after, and appends the due copies while finishing the payload.
#pragma once

#include <cstdint>

#include "audio/silk/silk_frame_parser.h"
#include "audio/silk/silk_rc.h"

// Finds the redundant copy of the packet `offset` places before this one (1 or 2) in
// packet[0, length), through `parser`'s scratch states only. Writes the copy to `out` (the
// caller's kSilkMaxPayloadBytes bytes) and its length to *nBytesOut; 0 means none: a bad
// offset, a corrupt or empty packet, one above kSilkMaxPayloadBytes or no redundancy. After
// a 0, `out` may hold stale bytes. Whatever the parser answers, the copy is a tail of the
// packet and never reaches outside it or outside `out`.
void silk_search_for_lbrr(silk_frame_parser_it& parser, const uint8_t* packet, int32_t length, int32_t offset,
                          uint8_t* out, int16_t* nBytesOut);

// The encoder-side facts that decide a frame's redundancy usage.
struct silk_lbrr_usage_inputs {
    int32_t useInBandFEC;          // in-band FEC switched on in the encoder control
    int32_t packetLossPercentage;  // the encoder control's expected loss
    int32_t bitRate;               // target bit/s
    int32_t fs_kHz;                // internal sampling rate: 8, 12, 16 or 24
    float speech_activity;         // voice activity of the frame, 0 to 1
};

// Whether the encoder makes redundant payloads at all: FEC on, loss above 1 % and a bit rate
// of at least 9000, 12000, 15000 or 18000 bit/s at 8, 12, 16 and 24 kHz.
bool silk_lbrr_enabled(const silk_lbrr_usage_inputs& in);
// 0 none, 1 the copy rides in the next packet, 2 it rides second in the packet after next.
int32_t silk_lbrr_usage(const silk_lbrr_usage_inputs& in);

// Closes a packet's main payload once its last terminator is known: writes `terminator` as
// the last frame's terminator symbol, finishes the range coder over payload and updates *length.
class silk_terminator_writer_it {
public:
    virtual void write_terminator(int32_t terminator, uint8_t* payload, int32_t* length) = 0;

protected:
    ~silk_terminator_writer_it() = default;
};

// One packet's redundant payload as the store keeps it.
struct silk_lbrr_slot {
    uint8_t payload[kSilkMaxPayloadBytes];
    int32_t nBytes;
    int32_t usage;
    bool appendable;  // false when redundancy was off for that packet: never appended
};

// The encoder's redundancy store: the redundant payloads of the last two packets, and the
// finishing of each new packet from them. Part of one encoder state; not thread-safe.
class silk_lbrr_store {
public:
    silk_lbrr_store();

    // Finishes one packet. `main` (*main_length bytes) holds the packet's frames with the last
    // terminator still to write; `copy` (copy_length bytes, 0 to kSilkMaxPayloadBytes) is this
    // packet's redundant payload; `usage_in` describes its last frame. On entry *nBytesOut is
    // the capacity of `out`, on return the packet's length. Returns kSilkNoError,
    // kSilkEncPayloadBufTooShort (nothing written, count 0, store unchanged) or
    // kSilkEncInternalError for a copy that no slot holds (nothing done).
    int32_t finalise(uint8_t* main, int32_t* main_length, const uint8_t* copy, int32_t copy_length,
                     const silk_lbrr_usage_inputs& usage_in, silk_terminator_writer_it* writer, uint8_t* out,
                     int32_t* nBytesOut);

    const silk_lbrr_slot& newer() const { return slots_[1 - oldest_]; }
    const silk_lbrr_slot& older() const { return slots_[oldest_]; }

private:
    silk_lbrr_slot slots_[2];
    int32_t oldest_ = 0;
};
