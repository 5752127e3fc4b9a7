// Adapters that fit the Opus decoder and the SILK speech codec to the jitter buffer's decoder
// functions (jitter_buf.h), and the states the engine creates for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/silk/silk_codec.h"

struct OpusDecoder;

// --- Opus --------------------------------------------------------------------------------

// An Opus decoder at 48 kHz with its channel count. The Opus library in use does not report a
// decoder's channel count, so the state keeps it: a one-channel decoder's output passes
// through unchanged and a two-channel decoder's output is split per channel. The memory has
// room for two channels so that either init adapter may run on it.
class JitterBufOpusState {
public:
    // A decoder with 1 or 2 channels; null (and *error set) when it cannot be made.
    static std::unique_ptr<JitterBufOpusState> Create(int channels, int* error);

    OpusDecoder* decoder() { return reinterpret_cast<OpusDecoder*>(memory_.get()); }
    int channels() const { return channels_; }
    // opus_decoder_init with that channel count; the count is kept only when it succeeds.
    int Init(int channels);

private:
    std::unique_ptr<std::max_align_t[]> memory_;
    int channels_ = 0;
};

// `out` holds 5760 samples per channel of the decoder (the adapters keep one channel at its
// front). Decode: at most 5760 samples per channel, no FEC; the speech type is 1; the result is the
// samples per channel as opus_decode reports them (negative on failure).
int JitterBufOpus_DecodeFirst(void* state, const uint8_t* payload, int16_t length, int16_t* out,
                              int16_t* speechType);
int JitterBufOpus_DecodeSecond(void* state, const uint8_t* payload, int16_t length, int16_t* out,
                               int16_t* speechType);
// The frame before this packet, from its in-band FEC (a frame of the packet's own duration).
int JitterBufOpus_FecDecodeFirst(void* state, const uint8_t* payload, int16_t length, int16_t* out,
                                 int16_t* speechType);
int JitterBufOpus_FecDecodeSecond(void* state, const uint8_t* payload, int16_t length, int16_t* out,
                                  int16_t* speechType);
// Concealment of frames x 960 samples (5760 above six frames).
int JitterBufOpus_ConcealFirst(void* state, int16_t* out, int16_t frames);
int JitterBufOpus_ConcealSecond(void* state, int16_t* out, int16_t frames);
int JitterBufOpus_InitMono(void* state);
int JitterBufOpus_InitMono2(void* state);
int JitterBufOpus_InitStereo(void* state);
// "1.1.0" into a 6-byte buffer.
int JitterBufOpus_Version(char* text);

// --- SILK --------------------------------------------------------------------------------

// A SILK decoder state with the control fields the decoder reads and writes, and the rates the
// concealment's resampler was last set up for.
struct JitterBufSilkDecoder {
    silk_decoder_state* state;
    silk_decoder_control control;
    int32_t resamplerInHz;
    int32_t resamplerOutHz;
};

struct JitterBufSilkEncoder {
    silk_encoder_state* state;
    silk_encoder_control control;
};

// 0 and the new wrapper, or -1 when the codec's state cannot be made (as without SILK).
int JitterBufSilk_CreateDecoder(JitterBufSilkDecoder** decoder);
int JitterBufSilk_CreateEncoder(JitterBufSilkEncoder** encoder);
// Frees the state, then the wrapper; null is accepted.
int JitterBufSilk_FreeDecoder(JitterBufSilkDecoder* decoder);
int JitterBufSilk_FreeEncoder(JitterBufSilkEncoder* encoder);

// Resets the decoder for output at that rate, one frame per packet; -1 for a null wrapper.
int JitterBufSilk_Init8k(void* decoder);
int JitterBufSilk_Init16k(void* decoder);
int JitterBufSilk_Init32k(void* decoder);
// Every internal frame of one payload (1..1920 bytes; none or another length gives 0 samples),
// at most five; -1 for a null wrapper or a failing frame. The speech type is 1.
int JitterBufSilk_Decode(void* decoder, const uint8_t* payload, int16_t length, int16_t* out,
                         int16_t* speechType);
// One concealed frame per requested frame at the API rate; 0 samples for a null wrapper, -1 for
// an API rate outside 8000..48000.
int JitterBufSilk_Conceal(void* decoder, int16_t* out, int16_t frames);
// The API rate, -1 for a null wrapper.
int JitterBufSilk_Rate(void* decoder);
int JitterBufSilk_Version(char* text);

// Encoder set-up: API rate 8000, 16000 or 32000 (else 16000) with a maximum internal rate of
// 8000, 16000 or 24000; a packet of 20, 40, 60 or 80 ms when `packetSamples` is one of them at
// that rate, else 20 ms; complexity 2; a bit rate of 5000..100000 (-1 means 0, others -1).
int JitterBufSilk_EncoderInit(JitterBufSilkEncoder* encoder, int32_t apiRate, int32_t packetSamples,
                              int32_t bitRate);
// Changes only what is given: maximum internal rate when positive (at most 24000), loss
// percentage when at most 100, FEC and DTX when not negative, bit rate when positive.
int JitterBufSilk_EncoderSettings(JitterBufSilkEncoder* encoder, int32_t maxInternalRate, int32_t lossPercent,
                                  int32_t inBandFec, int32_t bitRate, int32_t dtx);
// The packet's byte count (at most 1250), 0 on failure.
int JitterBufSilk_Encode(JitterBufSilkEncoder* encoder, const int16_t* samples, int32_t count, uint8_t* out);
