// The one place where the redundancy search meets the SILK bitstream: a scratch decoder
// state whose range decoder is set up over some bytes and whose parameter decoder reads
// one frame at a time, without synthesis. A SILK implementation plugs in here by giving a
// parser that wraps its range-decoder set-up and its frame parameter decoder; the search's
// own rules (levels, bounds, copies) stay in silk_lbrr.
#pragma once

#include <cstdint>

// What one parsed frame tells the search.
struct silk_frame_scan {
    int32_t terminator;  // 0 last frame; 1 another follows; 2 (or 3) last, redundancy follows
    int32_t nBytesLeft;  // bytes the range decoder leaves behind this frame
    int32_t error;       // the range decoder's error, 0 when none
};

class silk_frame_parser_it {
public:
    // Begins a fresh scratch state over bytes[0, length), 1 <= length <= kSilkMaxPayloadBytes:
    // frame counter 0, internal rate unset (the first frame sets it), loss counter 0,
    // previous NLSF vector zero. The bytes stay valid until the next start.
    virtual void start(const uint8_t* bytes, int32_t length) = 0;
    // Parses the next frame's parameters on the current scratch state.
    virtual silk_frame_scan parse_frame() = 0;

protected:
    ~silk_frame_parser_it() = default;
};

// The parser of this build: there is no SILK parameter decoder, so every frame reports the
// range-decoder error kSilkUnavailable and the search finds no redundancy in any packet.
class silk_unavailable_frame_parser final : public silk_frame_parser_it {
public:
    void start(const uint8_t* bytes, int32_t length) override {}
    silk_frame_scan parse_frame() override;
};
