// The jitter estimator: measures how late each speech packet arrives against its predecessor,
// keeps a histogram of those delays and derives the packet buffer's target level from its
// tail, raised by delay peaks, the extra delay and a 40 ms floor. Levels are in 1/256 packet,
// probabilities in 2^-30, factors in 1/256 or 2^-15.
#pragma once

#include <cstdint>

inline constexpr int kJitterBufHistogramBins = 97;
inline constexpr int kJitterBufShortHistogramBins = 13;
inline constexpr int kJitterBufPeaks = 8;

// Counters the quality score reads.
struct JitterBufQualityCounters {
    int32_t packetLength;
    int64_t interArrivalSumMs;
    int32_t interArrivalCount;
    int32_t interArrivalLargestMs;
    int64_t filteredLevelSum;
    int32_t filteredLevelCount;
    int64_t playedSamples;
    int64_t gapTotal;
    int32_t burstCount;
    int32_t longestGap;
    int32_t packetCount;
};

struct JitterBufEstimator {
    int16_t filterFactor;    // Q8
    uint16_t filteredLevel;  // Q8 packets
    int32_t histogram[kJitterBufHistogramBins];
    int16_t forgettingFactor;  // Q15
    int32_t interArrival;      // output timestamps since the last packet
    int16_t optimalLevel;      // Q8 packets: the target
    int16_t packetLength;      // samples
    int16_t skip;              // 1 skip the next update, -1 restart the reference, 0 normal
    uint16_t lastSequence;
    uint32_t lastTimestamp;
    int32_t stretchMemory;  // samples added or removed by the last time stretch
    int16_t extraDelayMs;
    int16_t stretchFlag;
    int32_t holdOff;
    int32_t peakPeriods[kJitterBufPeaks];
    int16_t peakHeights[kJitterBufPeaks];
    int16_t peakIndex;  // -1 none
    int16_t peakThreshold;
    int32_t sinceLastPeak;
    int32_t largestPeakPeriod;
    int16_t largestPeakHeight;
    int16_t peakModeCounter;
    int32_t over500Ms;
    int32_t over1000Ms;
    int32_t over2000Ms;
    int32_t largestInterArrivalMs;
    int16_t cumulativeDelay;  // Q8 packets
    int16_t largestCumulativeDelay;
    int32_t peakSearchTimer;
    uint8_t initialised;
    uint8_t shortHistogram;
    JitterBufQualityCounters quality;
};

// Start state for a packet buffer of `slots` slots.
void JitterBufEstimator_Init(JitterBufEstimator* e, int32_t slots);
void JitterBufEstimator_SetShortHistogram(JitterBufEstimator* e, uint8_t on);
// A new packet length in samples at rate `fs`; nothing unless both are positive.
void JitterBufEstimator_SetPacketLength(JitterBufEstimator* e, int32_t samples, int32_t fs);
// One speech packet's arrival; -1 for fewer than 2 slots or a rate that is not positive.
int JitterBufEstimator_Update(JitterBufEstimator* e, int32_t slots, uint16_t sequence, uint32_t timestamp,
                              int32_t fs, bool streaming);
// Restart the reference at this packet (after a skipped one); clears the peak search outside
// streaming when `clearPeakSearch`.
void JitterBufEstimator_Restart(JitterBufEstimator* e, uint16_t sequence, uint32_t timestamp,
                                bool clearPeakSearch);
// Smooths the buffer level `level` (8 kHz samples) once per call of `timestampsPerCall`;
// `rateFactor` = rate / 8000. -1 unless both are positive.
int JitterBufEstimator_FilterLevel(JitterBufEstimator* e, int32_t level, int32_t timestampsPerCall,
                                   int32_t rateFactor, int32_t playoutMode);
