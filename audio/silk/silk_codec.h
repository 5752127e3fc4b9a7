// What the audio engine calls of the SILK speech codec.
//
// This build carries no SILK bitstream decoder, encoder or resampler, so SILK is reported
// unavailable: silk_available() answers false, the decoder, concealment, resampler and
// encoder entry points answer kSilkUnavailable with their outputs emptied, and the
// redundancy search finds nothing in any packet (its frame parser has no parameter
// decoder). Callers therefore hold no decoder state. A SILK implementation defines the
// three state types, fills in these entry points and hands the search a parser of its own
// (silk_frame_parser.h); nothing else changes for the callers.
#pragma once

#include <cstdint>

#include "audio/silk/silk_rc.h"

struct silk_decoder_state;    // one stream's decoder, with its resampler inside
struct silk_resampler_state;  // the resampler inside a decoder state
struct silk_encoder_state;

struct silk_decoder_control {
    int32_t API_sampleRate;             // output rate in Hz
    int32_t frameSize;                  // samples of the last frame
    int32_t framesPerPacket;            // frames found in the payload
    int32_t moreInternalDecoderFrames;  // set while the payload holds further frames
    int32_t inBandFECOffset;            // 1 or 2 when decoding a redundant copy, else 0
};

struct silk_encoder_control {
    int32_t API_sampleRate;
    int32_t maxInternalSampleRate;
    int32_t packetSize;  // samples per packet at API_sampleRate
    int32_t bitRate;
    int32_t packetLossPercentage;
    int32_t complexity;
    int32_t useInBandFEC;
    int32_t useDTX;
};

// Whether this build can decode, conceal, resample and encode SILK.
bool silk_available();

// Bytes a caller allocates for one decoder or encoder state; 0 when there is no codec.
int32_t silk_decoder_state_size();
int32_t silk_encoder_state_size();
// The resampler inside a decoder state.
silk_resampler_state* silk_decoder_resampler(silk_decoder_state* state);

// Clears a decoder state and sets its start values.
int32_t silk_init_decoder(silk_decoder_state* state);

// Decodes the next 20 ms frame of `payload` (1 to kSilkMaxPayloadBytes bytes) at the API rate;
// called again on the same payload while control->moreInternalDecoderFrames is set.
int32_t silk_decode_next_frame(silk_decoder_state* state, silk_decoder_control* control, int32_t lost,
                               const uint8_t* payload, int32_t length, int16_t* samples, int16_t* nSamples);

// Conceals one lost frame at the decoder's internal rate (payload null, length 0, lost 1).
int32_t silk_decode_single_frame(silk_decoder_state* state, int16_t* samples, int16_t* nSamples,
                                 const uint8_t* payload, int32_t length, int32_t lost, int32_t* decodedBytes);

int32_t silk_resampler_setup(silk_resampler_state* state, int32_t in_hz, int32_t out_hz);
int32_t silk_resampler_run(silk_resampler_state* state, int16_t* out, const int16_t* in, int32_t in_samples);

// Copies the in-band redundant payload of the packet `level` places back (1 or 2) into `out`
// (kSilkMaxPayloadBytes bytes) and writes its length, 0 when the packet carries none.
void silk_search_for_lbrr(const uint8_t* payload, int32_t length, int32_t level, uint8_t* out,
                          int16_t* nBytesOut);

// Encodes `n_samples` samples into one packet; *nBytesOut is the capacity on entry.
int32_t silk_encode_packet(silk_encoder_state* state, const silk_encoder_control* control,
                           const int16_t* samples, int32_t n_samples, uint8_t* out, int16_t* nBytesOut);
