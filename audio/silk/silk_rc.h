// Result codes of the SILK speech codec. The negative codes are the codec's own; the codec
// itself (its bitstream decoder, encoder and resampler) is not part of this build, and every
// entry point that would need it answers kSilkUnavailable.
#pragma once

#include <cstdint>

inline constexpr int32_t kSilkNoError = 0;
inline constexpr int32_t kSilkEncPayloadBufTooShort = -4;  // output capacity below the main payload
inline constexpr int32_t kSilkEncInternalError = -9;       // a redundant payload larger than a slot
inline constexpr int32_t kSilkDecPayloadTooLarge = -11;    // a payload above kSilkMaxPayloadBytes
inline constexpr int32_t kSilkUnavailable = -100;          // no SILK codec in this build

// The most bytes one SILK payload (and one redundant copy) may hold.
inline constexpr int32_t kSilkMaxPayloadBytes = 1024;
