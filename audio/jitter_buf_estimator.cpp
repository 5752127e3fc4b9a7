/*
 * Time comes from JitterBufEstimator_FilterLevel, which runs once per output call and advances the
 * sample clocks. JitterBufEstimator_Update turns the time gathered since the last packet into a
 * delay, adds it to a histogram that forgets old entries, and writes the target to optimalLevel.
 * The delay quantile it finds also sets how strongly FilterLevel smooths. All state lives in the
 * caller's struct, without locking. Init comes first, and FilterLevel counts the buffer as 0
 * packets until a packet length is set.
 */
#include "audio/jitter_buf_estimator.h"

#include <algorithm>
#include <iterator>

#include "audio/jitter_buf.h"

namespace {

constexpr int32_t kOne = 1 << 30;  // probability 1 in Q30
// Q15, about 0.9994: even in the steady state a new delay keeps a weight of at least 20/32768.
constexpr int16_t kForgettingLimit = 32748;
constexpr int32_t kTailStreaming = 536871;  // 0.0005
constexpr int32_t kTailNormal = 53687091;   // 0.05
constexpr int32_t kHoldOff = 32;

int LastBin(const JitterBufEstimator& e) {
    return (e.shortHistogram ? kJitterBufShortHistogramBins : kJitterBufHistogramBins) - 1;
}

// Q30 x Q15 from the 16-bit halves of the Q30 value, without a 64-bit product.
int32_t ScaleQ30(int32_t value, int32_t factorQ15) {
    const int32_t high = value >> 16;
    const int32_t low = value & 0xFFFF;
    // For values up to 2^30 and factors up to kForgettingLimit both products fit 32 bits; the
    // larger low one is 65535 * 32748 = 2146140180.
    return ((high * factorQ15) << 1) + ((low * factorQ15) >> 15);
}

// Scales every bin in use by f and gives bin k the freed 1 - f, so the total stays near 2^30.
// After Init f is 0, so the first delay wipes the start distribution and takes the whole
// probability.
void UpdateHistogram(JitterBufEstimator* e, int k) {
    const int last = LastBin(*e);
    const int32_t f = e->forgettingFactor;
    int64_t sum = 0;
    for (int i = 0; i <= last; ++i) {
        e->histogram[i] = ScaleQ30(e->histogram[i], f);
        sum += e->histogram[i];
    }
    e->histogram[k] += (32768 - f) * 32768;
    // Closes a quarter of the distance to the limit: 0, 8187, 14327 and so on. Early delays thus
    // weigh heavily and later ones less.
    e->forgettingFactor = static_cast<int16_t>(f + (kForgettingLimit - f) / 4);
    // The scaled bins should sum to f in Q30; what rounding left over is taken from (or given
    // to) the bins from the first on, none giving or taking more than a sixteenth of itself.
    int64_t error = sum - int64_t(f) * 32768;
    for (int i = 0; i <= last && error != 0; ++i) {
        const int64_t share = std::min<int64_t>(error > 0 ? error : -error, e->histogram[i] >> 4);
        if (error > 0) {
            e->histogram[i] -= static_cast<int32_t>(share);
            error -= share;
        } else {
            e->histogram[i] += static_cast<int32_t>(share);
            error += share;
        }
    }
}

// Smallest b from 1 up whose probability of a longer delay is within the threshold, or the last
// bin if none is. With bins 1/2, 1/4, 1/8, ... the normal 0.05 gives 4 (tail 1/32) and streaming's
// 0.0005 gives 10 (tail 1/2048).
int OptimalIndex(const JitterBufEstimator& e, bool streaming) {
    const int last = LastBin(e);
    const int32_t threshold = streaming ? kTailStreaming : kTailNormal;
    int64_t tail = kOne - e.histogram[0];
    int b = 1;
    for (; b < last; ++b) {
        tail -= e.histogram[b];
        if (tail <= threshold) break;
    }
    return b;
}

// A longer target smooths more: the newest level weighs 5/256 at b = 1 but 2/256 from b = 8.
int16_t FilterFactorFor(int b) {
    if (b <= 1) return 251;
    if (b <= 3) return 252;
    if (b <= 7) return 253;
    return 254;
}

void ClearPeaks(JitterBufEstimator* e) {
    std::fill(std::begin(e->peakPeriods), std::end(e->peakPeriods), 0);
    std::fill(std::begin(e->peakHeights), std::end(e->peakHeights), int16_t{0});
    e->peakIndex = -1;
    e->largestPeakPeriod = 0;
    e->largestPeakHeight = 0;
}

// The first peak only anchors the timing. Later ones 0.2 to 10 s apart store their period and
// height and halve peakModeCounter, 2, 1, 0, so peak mode needs three peaks. After a gap of 10 to
// 20 s only the timer restarts; beyond 20 s the stored peaks are dropped.
void DetectPeak(JitterBufEstimator* e, int k, int32_t fs) {
    const int64_t since = e->sinceLastPeak;
    if (e->peakIndex == -1) {
        e->peakIndex = 0;
        e->peakModeCounter = 2;
        e->peakPeriods[0] = 0;
        e->peakHeights[0] = static_cast<int16_t>(k);
    } else if (since <= int64_t(10) * fs) {
        // Anything closer than 0.2 s belongs to the same peak, which only a greater height
        // updates.
        if (since >= fs / 5) {
            e->peakIndex = static_cast<int16_t>((e->peakIndex + 1) % kJitterBufPeaks);
            e->peakPeriods[e->peakIndex] = static_cast<int32_t>(since);
            e->peakHeights[e->peakIndex] = static_cast<int16_t>(k);
            e->peakModeCounter = static_cast<int16_t>(e->peakModeCounter >> 1);
        } else if (e->peakHeights[e->peakIndex] < k) {
            e->peakPeriods[e->peakIndex] =
                static_cast<int32_t>(std::min<int64_t>(e->peakPeriods[e->peakIndex] + since, int64_t(20) * fs));
            e->peakHeights[e->peakIndex] = static_cast<int16_t>(k);
        }
    } else if (since > int64_t(20) * fs) {
        ClearPeaks(e);
    }
    if (e->peakIndex != -1) {
        e->largestPeakPeriod = *std::max_element(std::begin(e->peakPeriods), std::end(e->peakPeriods));
        e->largestPeakHeight = *std::max_element(std::begin(e->peakHeights), std::end(e->peakHeights));
    }
    e->sinceLastPeak = 0;
}

}  // namespace

void JitterBufEstimator_Init(JitterBufEstimator* e, int32_t slots) {
    // These two settings survive the reset, so they must hold valid values before Init is called.
    const uint8_t shortHistogram = e->shortHistogram;
    const int16_t extraDelayMs = e->extraDelayMs;
    *e = JitterBufEstimator{};
    e->shortHistogram = shortHistogram;
    e->extraDelayMs = extraDelayMs;
    ClearPeaks(e);
    e->skip = 1;
    e->peakModeCounter = 1;
    // Halving probabilities; the 14 values sum to 16384 * 65536, exactly 2^30.
    for (int k = 0; k <= LastBin(*e); ++k)
        e->histogram[k] = k < 14 ? (16386 >> (k + 1)) * 65536 : 0;
    e->holdOff = kHoldOff;
    e->filterFactor = 253;
    const int32_t even = slots < 2 ? 10 : slots & ~1;
    e->optimalLevel = static_cast<int16_t>(std::min(4, even));
}

void JitterBufEstimator_SetShortHistogram(JitterBufEstimator* e, uint8_t on) {
    e->shortHistogram = on ? 1 : 0;
}

void JitterBufEstimator_SetPacketLength(JitterBufEstimator* e, int32_t samples, int32_t fs) {
    if (samples <= 0 || fs <= 0) return;
    e->packetLength = static_cast<int16_t>(samples);
    e->skip = 1;
    e->interArrival = 0;
    // About 195 ms in whole packets: at 8000 Hz with 160 samples, 1562 / 160 = 9.
    e->peakThreshold = static_cast<int16_t>((((fs >> 6) * 50) >> 2) / samples);
}

void JitterBufEstimator_Restart(JitterBufEstimator* e, uint16_t sequence, uint32_t timestamp,
                                bool clearPeakSearch) {
    e->interArrival = 0;
    e->lastSequence = sequence;
    e->lastTimestamp = timestamp;
    e->initialised = 1;
    e->skip = 0;
    if (clearPeakSearch) e->peakSearchTimer = 0;
}

int JitterBufEstimator_Update(JitterBufEstimator* e, int32_t slots, uint16_t sequence, uint32_t timestamp,
                              int32_t fs, bool streaming) {
    if (slots < 2 || fs <= 0) return -1;
    if (!e->initialised) {
        e->lastSequence = sequence;
        e->lastTimestamp = timestamp;
        e->initialised = 1;
        return 0;
    }
    int32_t h = e->packetLength;
    // Timestamps 480 apart over 3 sequence numbers give 160. If either counter wrapped or went
    // back, the stored length stands.
    if (sequence > e->lastSequence && timestamp > e->lastTimestamp)
        h = static_cast<int32_t>((timestamp - e->lastTimestamp) / uint32_t(sequence - e->lastSequence));
    e->quality.packetLength = h;

    if (h > 0) {
        // The 16-bit cast carries the difference across a wrap: 65535 to 0 is 1 step, and a
        // reordered packet gives a negative count.
        const int32_t steps = static_cast<int16_t>(sequence - e->lastSequence);
        // Lateness in 1/256 packet: 480 samples waited for one 160-sample packet give 768 - 256 =
        // 512. The sum below leaks 2 per packet, so from 0 it becomes 510, which is bin 1.
        const auto d = static_cast<int16_t>(int64_t(e->interArrival) * 256 / h - 256 * steps);
        const auto cumulative = static_cast<int16_t>(e->cumulativeDelay + d - 2);
        e->cumulativeDelay = cumulative > 0 ? cumulative : int16_t{0};
        const int last = LastBin(*e);
        const int k = std::min(d > 0 ? e->cumulativeDelay >> 8 : 0, last);

        if (e->cumulativeDelay > e->largestCumulativeDelay) {
            e->largestCumulativeDelay = e->cumulativeDelay;
            e->peakSearchTimer = 0;
        } else if (streaming) {
            // The timer is not reset here, so once it has run out the maximum falls with each
            // packet until a new maximum restarts it.
            if (int64_t(e->peakSearchTimer) > int64_t(600) * fs && e->largestCumulativeDelay > 3)
                e->largestCumulativeDelay = static_cast<int16_t>(e->largestCumulativeDelay - 4);
        } else if (int64_t(e->peakSearchTimer) > int64_t(20) * fs && e->largestCumulativeDelay >= 64) {
            e->largestCumulativeDelay = static_cast<int16_t>(e->largestCumulativeDelay - 64);
        }

        UpdateHistogram(e, k);
        const int b = OptimalIndex(*e, streaming);
        e->filterFactor = FilterFactorFor(b);
        if (k > b + e->peakThreshold) DetectPeak(e, k, fs);

        int level = b;
        // The peak height counts only while the last peak is no older than twice the longest
        // period. DetectPeak runs first, so a peak found now already counts.
        if (e->peakModeCounter == 0 && int64_t(2) * e->largestPeakPeriod >= e->sinceLastPeak)
            level = std::max<int>(b, e->largestPeakHeight);
        int32_t result = level == 0 ? 256 : level * 256;
        if (streaming) result = std::max<int32_t>(result, e->largestCumulativeDelay);
        // Dividing before the 256 keeps whole packets only: 40 ms is 512 for 20 ms packets but 256
        // for 30 ms ones.
        const int64_t extra = int64_t(fs) * e->extraDelayMs / h / 1000 * 256;
        const int64_t floor = int64_t(fs) * 40 / h / 1000 * 256;
        result = static_cast<int32_t>(std::max<int64_t>({result, extra, floor}));
        // The cap of three quarters of the slots comes last, so it overrides even the delay floor.
        e->optimalLevel = static_cast<int16_t>(std::min<int64_t>(result, int64_t(slots) * 192));
    }

    const int64_t ms = int64_t(e->interArrival) * 1000 / fs;
    // The classes exclude each other: a wait of 1500 ms counts only as over 1000.
    if (ms > 2000)
        ++e->over2000Ms;
    else if (ms > 1000)
        ++e->over1000Ms;
    else if (ms > 500)
        ++e->over500Ms;
    e->largestInterArrivalMs = std::max<int32_t>(e->largestInterArrivalMs, static_cast<int32_t>(ms));
    e->quality.interArrivalSumMs += ms;
    ++e->quality.interArrivalCount;
    e->quality.interArrivalLargestMs = std::max<int32_t>(e->quality.interArrivalLargestMs, static_cast<int32_t>(ms));

    e->lastSequence = sequence;
    e->lastTimestamp = timestamp;
    e->interArrival = 0;
    return 0;
}

int JitterBufEstimator_FilterLevel(JitterBufEstimator* e, int32_t level, int32_t timestampsPerCall,
                                   int32_t rateFactor, int32_t playoutMode) {
    if (timestampsPerCall <= 0 || rateFactor <= 0) return -1;
    const int32_t packets = e->packetLength > 0 ? level * rateFactor / e->packetLength : 0;
    // Seeds the filter with the current level, so streaming does not climb slowly from 0.
    if (playoutMode == jbplayout::kStreaming && e->filteredLevel == 0)
        e->filteredLevel = static_cast<uint16_t>(packets * 256);
    // With factor 253, an old level of 512 and 4 packets, 506 + 12 = 518.
    if (e->filterFactor != 0)
        e->filteredLevel = static_cast<uint16_t>(e->filterFactor * e->filteredLevel / 256 +
                                                 (256 - e->filterFactor) * packets);
    // A time stretch changes the level at once, so it bypasses the smoothing: 80 samples of a
    // 160-sample packet take off 128. Clearing the flag applies it just once.
    if (e->stretchFlag) {
        const int32_t cut = e->packetLength > 0 ? e->stretchMemory * 256 / e->packetLength : 0;
        e->filteredLevel = static_cast<uint16_t>(std::max(0, e->filteredLevel - cut));
        e->stretchFlag = 0;
        e->holdOff = kHoldOff;
    }
    e->interArrival += timestampsPerCall;
    e->sinceLastPeak += timestampsPerCall;
    e->peakSearchTimer += timestampsPerCall;
    e->quality.filteredLevelSum += e->filteredLevel;
    ++e->quality.filteredLevelCount;
    // Halving takes 32 to 0 in six calls, counting the one that set it after a stretch.
    e->holdOff >>= 1;
    return 0;
}
