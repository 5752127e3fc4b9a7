// Packet-loss concealment and the background-noise model of the jitter buffer's signal half.
//
// Expand continues the speech history through a loss: its first call of a loss analyses the
// newest history (pitch lags, voicing, an order-6 noise model) and keeps two amplitude-matched
// concealment vectors; every later call of the same loss synthesises one pitch period from
// them, mixes a voiced part with filtered noise, fades the whole out as the loss lasts and adds
// the background noise, whose own model is learnt during normal playout from stationary
// stretches only. Everything is 16/32-bit fixed point on the routines of jitter_buf_spl.h, so
// two instances fed alike produce the same samples.
//
// The history handed to these functions is the speech history as the signal half keeps it,
// oldest sample first and newest last; only its newest 256 m samples are read (m = rate / 8000).
#pragma once

#include <cstdint>

struct JitterBufInst;

// Largest rate multiple and the sizes that follow from it.
inline constexpr int kJitterBufMaxRateMultiple = 6;
inline constexpr int kJitterBufConcealVectorMax = 126 * kJitterBufMaxRateMultiple;
// A background-only call produces at most this many samples; a synthesis call at most one
// pitch lag (120 m).
inline constexpr int kJitterBufExpandMaxOut = 750;

// The overlap fade from the history into new samples at 8, 16, 32 or 48 kHz: the old
// sample's Q15 weight starts at `start` and falls by `step` per sample, the new one's starts
// at `step` and rises by it (weights applied with + 16384 >> 15). False for another rate.
bool JitterBuf_OverlapFade(int32_t rate, int16_t* start, int16_t* step);

// The concealment state of one loss period. Set to its start values by
// JitterBuf_ConcealmentInit; Expand keeps it across the calls of one loss.
struct JitterBufConcealment {
    int16_t consecutiveExpands;  // expand calls since the last other operation
    int16_t lags[3];             // the three pitch lags used in turn
    int16_t maxLag;
    int16_t lagIndex;      // cycles 0, 1, 2, 1, 0, ... (-1 before the first synthesis)
    int16_t lagDirection;  // +1 or -1
    int16_t vectorLength;  // overlap + maximum lag
    int16_t vector0[kJitterBufConcealVectorMax];
    int16_t vector1[kJitterBufConcealVectorMax];
    int16_t arState[6];   // order-6 synthesis filter: the last 6 outputs, oldest first
    int16_t arFilter[7];  // Q12
    int16_t noiseGain;
    int16_t noiseGainShift;
    int16_t voiceMixTarget;       // Q14
    int16_t voiceMix;             // Q14
    int16_t muteFactor;           // Q14, 16384 at the start of a loss
    int32_t muteSlope;            // Q20 per sample
    int16_t onset;                // 1: the signal was rising, the first call does not mute
    int16_t calledFromOperation;  // set by normal and merge around their own Expand call
    uint32_t seed;                // random excitation: table walk position
    uint32_t increment;           // and its step
};

// The stationary-noise model, learnt during playout and played under concealment.
struct JitterBufBackgroundNoise {
    int16_t initialised;
    int16_t filter[11];       // Q12, order 10
    int16_t filterState[10];  // the last 10 outputs, oldest first
    int16_t gain;
    int16_t gainShift;
    int32_t energy;           // mean energy per sample
    int32_t updateThreshold;  // energies from here on do not update the model
    int16_t thresholdLow;     // 16 fraction bits of the threshold's slow growth
    int32_t maxEnergy;
    int16_t muteFactor;  // Q14
};

// Operation counters the statistics read, in samples (codec concealment: calls).
struct JitterBufSignalCounters {
    uint32_t expandedSamples;
    uint32_t preemptiveSamples;
    uint32_t acceleratedSamples;
    uint32_t concealVoiceSamples;
    uint32_t concealSilentSamples;
    uint32_t codecConcealCalls;
    uint32_t redundantDecodes;
};

// Start values of the concealment state and of the background-noise model (no model yet),
// as initialising the signal half for a rate sets them. Counters and mode are left alone.
void JitterBuf_ConcealmentInit(JitterBufInst* instance);

// One Expand call into `out` (room for kJitterBufExpandMaxOut samples). `*length` is the
// request of a background-only call (120 m when below 1, at most 750) and becomes the number
// of samples produced. Uses the instance's rate, background-noise mode and master/slave block.
// A synthesis call of a voiced loss fades the start of its period into the newest 5 m history
// samples (not yet played), so that the period joins on; otherwise Expand only reads the
// history. The caller records last mode 1 and moves the history.
// The master/slave block's role is this call's: a master stores the lags it found, a slave
// uses its master's when they are valid.
// 0; -1007 without a master/slave block; -1000 when the history is too short for the
// concealment vectors (the first call of a loss reads 256 m samples; nothing produced, state
// untouched).
int JitterBuf_Expand(JitterBufInst* instance, int16_t* history, int32_t historyLength, int16_t* out,
                     int16_t* length, bool backgroundOnly);

// n samples of background noise alone into `out`, by background-only Expand calls. 0 or the
// first failing call's code.
int JitterBuf_ExpandFill(JitterBufInst* instance, int16_t* history, int32_t historyLength, int16_t* out,
                         int32_t n);

// Learns the background noise from the newest 256 samples of the history, after operations
// that played decoded speech. Nothing while an enabled detector judged the last output active.
void JitterBuf_BgnUpdate(JitterBufInst* instance, const int16_t* history, int32_t historyLength);

// Background energy for the quiet test of time stretching: the model's, or 75000 without one.
int32_t JitterBuf_BgnEnergy(const JitterBufInst* instance);

// cross / sqrt(energyA energyB) in Q14, at most 16384; 0 when an energy is 0 or cross is not
// positive. The voicing measure of concealment and time stretching.
int16_t JitterBuf_CorrelationQ14(int64_t cross, int64_t energyA, int64_t energyB);

// Searches `peaks` peaks in corr[0, length) of a 4 kHz correlation, each refined by a parabola
// to 1/(2 m) of a 4 kHz lag and reported in full-rate samples (2 m x index + offset) with its
// interpolated value. A found peak clears its neighbours within 2 entries for the next search.
// Returns the number found (at most `peaks`).
int JitterBuf_PeakSearch(int16_t* corr, int length, int peaks, int m, int16_t* positions, int32_t* values);
