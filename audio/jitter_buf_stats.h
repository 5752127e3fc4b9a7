// The inside of the jitter buffer's statistics, shared with its set-up and its tests: the
// quality score over explicit inputs and times, so that the 10-second rhythm can be driven
// without waiting for it.
#pragma once

#include <cstdint>

#include "audio/jitter_buf_inst.h"

// What one scoring interval counted.
struct JitterBufQualityInputs {
    int64_t playedSamples;
    int32_t packetLength;  // samples
    int64_t gapTotal;      // timestamps skipped at resumptions outside comfort noise
    int32_t burstCount;    // resumptions that skipped at least two packets
    int32_t longestGap;    // timestamps
    int32_t packets;       // taken out
    int32_t fecCopies;     // played
    int64_t interArrivalSumMs;
    int32_t interArrivalCount;
    int32_t longestInterArrivalMs;
    int64_t levelSum;  // filtered levels, Q8 packets
    int32_t levelCount;
    int32_t delayMs;
};

// The figures and score (x 10) of one interval; all 0 when nothing was played.
JitterBufQualityFigures JitterBufQuality_Rate(const JitterBufQualityInputs& in);
// Scores the interval when 10 s passed since the last scoring (→ 1), else changes nothing (→ 0).
int JitterBufQuality_Score(JitterBufInst* instance, int64_t nowMs, int32_t delayMs);
// The score at `nowMs`, then with `report` the worst interval copied out and restarted.
int JitterBufQuality_Report(JitterBufInst* instance, JitterBufQualityReport* out, int64_t nowMs, int32_t delayMs,
                            uint8_t report);
// A fresh record whose first interval starts at `nowMs`.
void JitterBufQuality_Init(JitterBufQualityState* q, int64_t nowMs);
// The long-term figures of JitterBuf_GetJitterStatistics back to their start.
void JitterBufStats_Reset(JitterBufInst* instance);
// The steady millisecond clock the quality score runs on.
int64_t JitterBufStats_NowMs();
