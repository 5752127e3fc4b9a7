// Comfort noise (RFC 3389): the decoder turns silence descriptors (a level byte, then
// reflection-coefficient bytes) into noise of that level and spectrum, smoothing from one
// descriptor to the next; the encoder makes descriptors from speech frames. Both are plain
// records the caller may place in its own memory. Every call returns 0 or -1, and a -1 leaves
// its code in the record for the error query.
#pragma once

#include <cstdint>

struct CngDecInst;
struct CngEncInst;

namespace cngrc {
inline constexpr int16_t kEncoderNotInitialised = 6120;
inline constexpr int16_t kInvalidOrder = 6130;
inline constexpr int16_t kTooManySamples = 6140;
inline constexpr int16_t kInvalidRate = 6150;
inline constexpr int16_t kEmptyInput = 6160;  // an empty descriptor or a frame of no samples
inline constexpr int16_t kDecoderNotInitialised = 6220;
}  // namespace cngrc

inline constexpr int16_t kCngMaxOrder = 12;
inline constexpr int16_t kCngMaxSamples = 640;

// Mean energy per sample of each descriptor level 0..93 (RFC 3389: -level dBov), full scale
// about 2^30; levels above 93 count as 93.
extern const int32_t kCngLevelEnergy[94];

// Decoder.
int Cng_DecoderSize(int16_t* bytes);
int Cng_CreateDecoder(CngDecInst** decoder);  // allocates; -1 when memory runs out
int Cng_AssignDecoder(CngDecInst** decoder, void* memory);
int Cng_InitDecoder(CngDecInst* decoder);  // reset: seed 7777, 5 coefficients, initialised
// A descriptor of `length` bytes; a level byte above 93 is rewritten to 93 in the payload.
int Cng_UpdateSid(CngDecInst* decoder, uint8_t* sid, int16_t length);
// `count` samples of noise (at most 640); newPeriod 1 for the first call after speech.
int Cng_Generate(CngDecInst* decoder, int16_t* out, int16_t count, int16_t newPeriod);
int16_t Cng_DecoderError(const CngDecInst* decoder);
int Cng_FreeDecoder(CngDecInst* decoder);

// Encoder.
int Cng_EncoderSize(int16_t* bytes);
int Cng_CreateEncoder(CngEncInst** encoder);
int Cng_AssignEncoder(CngEncInst** encoder, void* memory);
// Rate (positive), descriptor interval in ms, order (at most 12).
int Cng_InitEncoder(CngEncInst* encoder, int32_t rate, int16_t sidIntervalMs, int16_t order);
// One frame of speech (at most 640 samples). *sidLength is 0 when no descriptor is due, else
// order + 1 bytes written to `sid`. `force` makes a descriptor from this frame alone.
int Cng_Encode(CngEncInst* encoder, const int16_t* speech, int16_t count, uint8_t* sid, int16_t* sidLength,
               int16_t force);
int16_t Cng_EncoderError(const CngEncInst* encoder);
int Cng_FreeEncoder(CngEncInst* encoder);

// "1.2.0\n" with its terminator, into 7 bytes.
int Cng_Version(char* text);

// The signal half's comfort-noise step: 80 m samples of noise into `out`. The first call of a
// period (lastMode other than 5) generates 5 m more and fades them into the last 5 m samples
// of the history (newest last). 0; -1000 for another rate; minus the decoder's code when it
// fails.
int JitterBuf_PlayComfortNoise(CngDecInst* decoder, int32_t rate, int16_t lastMode, int16_t* history,
                               int32_t historyLength, int16_t* out, int16_t* count);
