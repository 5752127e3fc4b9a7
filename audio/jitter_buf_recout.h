// The inside of frame production shared with the jitter buffer's set-up and its tests.
#pragma once

#include <cstdint>

#include "audio/jitter_buf_inst.h"

// The signal half's start state for a rate (8000, 16000, 32000, 48000; otherwise -5009),
// keeping the codec-independent fields; then the voice-activity detector's start, whose
// failure drops it and is returned.
int JitterBufSignal_Init(JitterBufInst* instance, int32_t rate);
// (Re)starts an installed detector with its mode: 0, or the OR of its two failing results.
int JitterBufSignal_StartVad(JitterBufInst* instance);
// Silence in the whole sample buffer, the play point one overlap before its end.
void JitterBufSignal_Flush(JitterBufInst* instance);

// DTMF tone: event 0..15, volume 0..36 dB of attenuation, `count` samples (-1: one call of
// `samplesPerCall`) at 8, 16, 32 or 48 kHz into out. The number of samples, -6001 for a bad
// event, volume or count, -6003 for another rate. The generator continues its oscillators
// unless it is in its restart state, which it leaves.
int JitterBufTone_Generate(JitterBufToneGenerator* g, int16_t event, int16_t volume, int32_t rate, int32_t count,
                           int16_t* out, int32_t samplesPerCall);
// The DTMF frequencies in Hz: 0..3 the low group, 4..7 the high group.
int16_t JitterBufTone_Frequency(int index);
