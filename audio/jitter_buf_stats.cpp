// What the jitter buffer reports about the network and its playout: delays, short-term rates
// since the previous query, long-term figures and a 10-second quality score on the pattern of
// the E-model's transmission rating (R at most 93.2).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_inst.h"
#include "audio/jitter_buf_stats.h"

namespace {

// Turns counters kept in the decision and signal halves of an instance into millisecond figures,
// Q14 rates and a rating. JitterBuf_GetNetworkStatistics consumes its interval counters, so a
// query covers the time since the one before, while JitterBuf_GetJitterStatistics reads running
// totals without clearing them. Scoring has three steps: JitterBufQuality_Score closes a period
// once ten seconds have passed, JitterBufQuality_Rate rates it, and JitterBufQuality_Report hands
// out the worst period and starts over.
constexpr int64_t kScoringPeriodMs = 10000;
constexpr double kBestRating = 93.2;
// Lies above the highest real score (932, ten times the best rating), so the first period that
// counts replaces it.
constexpr int32_t kNoScore = 10000;

// Samples at `rate` as whole ms; 0 without a rate. Computed on the real rate: a 16-bit rate
// would read 48 kHz as negative and report nothing.
int64_t ToMs(int64_t samples, int32_t rate) {
    // Multiplies before dividing to keep precision, then truncates: 160 samples at 48000 Hz give 3
    // ms.
    return rate > 0 ? samples * 1000 / rate : 0;
}

uint16_t Clamp16(int64_t v) {
    return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535));
}

uint32_t Clamp32(int64_t v) {
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

// numerator / denominator in Q14, at most 1.0.
uint16_t RateQ14(uint64_t numerator, uint64_t denominator) {
    // Either zero gives 0, which also keeps the division below from seeing a zero denominator.
    if (numerator == 0 || denominator == 0) return 0;
    if (numerator >= denominator) return 16384;
    // The numerator is below the denominator here, so the quotient stays under 16384 and fits 16
    // bits: 160 of 8000 gives 327.
    return static_cast<uint16_t>((numerator << 14) / denominator);
}

int32_t UnplayedSamples(const JitterBufSignalHalf& s) {
    return std::max(0, s.end - s.current);
}

// Whole packets of the optimal level, as ms.
int64_t PreferredMs(const JitterBufDecisionHalf& d) {
    const int64_t packetMs = ToMs(d.packets.packetSamples, d.sampleRate);
    // The level carries 8 fraction bits, which the shift drops: 640 (2.5 packets) with 20 ms
    // packets gives 40 ms.
    return int64_t(d.estimator.optimalLevel >> 8) * packetMs;
}

int64_t CurrentMs(const JitterBufInst& inst) {
    const JitterBufDecisionHalf& d = inst.decision;
    const int32_t rate = d.sampleRate;
    // Adds packets still held to decoded samples not yet played, each truncated to ms on its own:
    // 3 packets of 160 plus 120 samples at 8000 Hz give 60 + 15 = 75 ms.
    return ToMs(int64_t(d.packets.primaryPacketsHeld) * d.packets.packetSamples, rate) +
           ToMs(UnplayedSamples(inst.signal), rate);
}

JitterBufQualityFigures NoWorst() {
    JitterBufQualityFigures f{};
    f.score = kNoScore;
    return f;
}

// The delay impairment of the E-model for a one-way delay of d ms.
double DelayImpairment(double d) {
    // The pieces are tested from the longest delay down, so each formula sees only its own range.
    // The cap of 60 is reached at 7300 ms; 200 ms costs log2(2) = 1 point, and 100 ms or less
    // costs nothing.
    if (d > 3500) return std::min(60.0, 41 + 0.005 * (d - 3500));
    if (d > 2000) return 23 + 0.012 * (d - 2000);
    if (d > 1000) return 7.7 + 0.015 * (d - 1000);
    if (d > 500) return 2.5 + 2 * std::log2((d - 400) / 100);
    if (d > 100) return std::log2(d / 100);
    return 0;
}

// The impairment of a share of FEC-recovered packets, in percent.
double FecImpairment(double a) {
    // The pieces meet at their borders (1 point at 10 %, 4 at 30 %, 8 at 50 %), and the cap of 20
    // is reached at 98 %.
    if (a < 10) return 0.1 * a;
    if (a < 30) return 1 + 0.15 * (a - 10);
    if (a < 50) return 4 + 0.2 * (a - 30);
    return std::min(20.0, 8 + 0.25 * (a - 50));
}

}  // namespace

// Starts from the best rating and subtracts one capped impairment after another. It works on its
// inputs alone and changes no instance state, so the caller has to gather and reset the counters.
JitterBufQualityFigures JitterBufQuality_Rate(const JitterBufQualityInputs& in) {
    JitterBufQualityFigures f{};
    f.delayMs = in.delayMs;
    // Without played samples there is no base for the percentages. The packet count stays 0 as
    // well, so JitterBufQuality_Score does not take the zero score for a worst period.
    if (in.playedSamples <= 0) return f;
    const int64_t p = in.packetLength;
    // A count of 0 (no packets, or comfort noise only) gives a mean of 0.
    f.meanInterArrivalMs = in.interArrivalCount > 0 ? int32_t(in.interArrivalSumMs / in.interArrivalCount) : 0;
    // The sum is made of levels with 8 fraction bits, hence the 256: a sum of 7680 over 10 levels
    // is a mean of 3 packets.
    f.meanLevel = in.levelCount > 0 ? int32_t(in.levelSum / (int64_t(in.levelCount) * 256)) : 0;
    const int64_t lost = p > 0 ? in.gapTotal / p : 0;
    const int64_t expected = p > 0 ? in.playedSamples / p : 0;
    double packets = in.packets;

    double r = kBestRating;
    // Loss is the share of concealed gap samples in the played ones: 1600 of 80000 is 2 %, which
    // costs 95 * 2 / 24.2, about 7.9 points.
    const double loss = std::min(100.0, double(in.gapTotal) * 100 / double(in.playedSamples));
    if (loss > 0) {
        r = kBestRating - std::min(kBestRating, 95 * loss / (loss + 22.2));
        // Scales the received packets up to the number sent: 490 at 2 % loss become 500. Excluding
        // 100 % avoids a division by zero.
        if (loss > 0.5 && loss < 100) packets = packets * 100 / (100 - loss);
    }
    // Bursts per 100 lost packets, counted only from 3 bursts and 6 lost packets on, which also
    // rules out a zero divisor. 4 bursts over 10 losses give 40 and cost 4 points.
    const double burst = in.burstCount > 2 && lost > 5 ? double(in.burstCount) * 100 / double(lost) : 0;
    r -= std::min(5.0, 0.1 * burst);
    f.longestGap = p > 0 ? int32_t(in.longestGap / p) : 0;
    // The first 5 packets of the longest gap are free; each further one costs 0.1, up to 5 points
    // at 55 packets.
    r -= std::min(5.0, std::max(0.0, 0.1 * (f.longestGap - 5)));
    const double fec = in.fecCopies > 0 && expected > 0 ? double(in.fecCopies) * 100 / double(expected) : 0;
    r -= FecImpairment(fec);
    // Each doubling beyond 30 ms costs 2 points: 60 ms costs 2, and the cap of 10 is reached at
    // 960 ms.
    if (f.meanInterArrivalMs > 30) r -= std::min(10.0, 2 * std::log2(f.meanInterArrivalMs / 30.0));
    f.longestInterArrivalMs = in.longestInterArrivalMs;
    // The cost sets in at 200 ms with 0.5 points, because it is measured from 150 ms.
    if (in.longestInterArrivalMs >= 200) r -= std::min(25.0, 0.01 * (in.longestInterArrivalMs - 150));
    if (f.meanLevel > 5) r -= std::min(5.0, 0.1 * (f.meanLevel - 5));
    r -= DelayImpairment(in.delayMs);
    r = std::clamp(r, 0.0, kBestRating);

    // Ratings and percentages are stored in tenths, truncated, so the score runs from 0 to 932 and
    // 2 % loss reads 20.
    f.score = static_cast<int32_t>(10 * r);
    f.lossPermille = static_cast<int32_t>(10 * loss);
    f.fecPermille = static_cast<int32_t>(10 * fec);
    f.burstPermille = static_cast<int32_t>(10 * burst);
    f.packets = static_cast<int32_t>(packets);
    return f;
}

// Closes the scoring period if it is due and returns 1, otherwise returns 0 and leaves the
// counters running. It has to be called regularly, since a late call simply makes the period
// longer.
int JitterBufQuality_Score(JitterBufInst* instance, int64_t nowMs, int32_t delayMs) {
    JitterBufDecisionHalf& d = instance->decision;
    JitterBufQualityState& q = d.quality;
    if (nowMs - q.lastScoringMs < kScoringPeriodMs) return 0;
    JitterBufQualityCounters& c = d.estimator.quality;
    JitterBufQualityInputs in{};
    in.playedSamples = c.playedSamples;
    // Falls back to the current packet size while the estimator has recorded none, so that sample
    // counts can still be turned into packets.
    in.packetLength = c.packetLength > 0 ? c.packetLength : d.packets.packetSamples;
    in.gapTotal = c.gapTotal;
    in.burstCount = c.burstCount;
    in.longestGap = c.longestGap;
    in.packets = c.packetCount;
    // The FEC count is a running total, so the period's share is its growth since the last
    // scoring.
    in.fecCopies = d.packets.fecCopiesTaken - q.fecAtScoring;
    in.interArrivalSumMs = c.interArrivalSumMs;
    in.interArrivalCount = c.interArrivalCount;
    in.longestInterArrivalMs = c.interArrivalLargestMs;
    in.levelSum = c.filteredLevelSum;
    in.levelCount = c.filteredLevelCount;
    in.delayMs = delayMs;
    q.last = JitterBufQuality_Rate(in);
    // Periods of 5 packets or fewer are too thin to judge and add nothing to the report.
    if (q.last.packets > 5) {
        q.reportPackets += q.last.packets;
        // The whole set of figures is copied, so a report describes one single period and not the
        // worst of each figure. On equal scores the earlier period stays.
        if (q.last.score < q.worst.score) q.worst = q.last;
    }
    // The packet length is a setting rather than a count, so it is carried across the reset.
    const int32_t packetLength = c.packetLength;
    c = JitterBufQualityCounters{};
    c.packetLength = packetLength;
    q.fecAtScoring = d.packets.fecCopiesTaken;
    q.lastScoringMs = nowMs;
    return 1;
}

// The time must come from the same clock as later calls, because the first period is measured from
// it.
void JitterBufQuality_Init(JitterBufQualityState* q, int64_t nowMs) {
    *q = JitterBufQualityState{};
    q->worst = NoWorst();
    q->lastScoringMs = nowMs;
    q->lastReportMs = nowMs;
}

// Scores a due period first, so that it can still enter this report. With `report` 0 the call only
// keeps scoring going and leaves `out` untouched.
int JitterBufQuality_Report(JitterBufInst* instance, JitterBufQualityReport* out, int64_t nowMs, int32_t delayMs,
                            uint8_t report) {
    JitterBufQuality_Score(instance, nowMs, delayMs);
    if (report == 0) return 0;
    JitterBufQualityState& q = instance->decision.quality;
    const JitterBufQualityFigures& w = q.worst;
    *out = JitterBufQualityReport{};
    out->lossPermille = Clamp16(w.lossPermille);
    out->packets = static_cast<uint16_t>(q.reportPackets);
    // Reads 10000 when no period has counted since the last report.
    out->score = Clamp16(w.score);
    out->fecPermille = Clamp32(w.fecPermille);
    out->meanInterArrivalMs = Clamp32(w.meanInterArrivalMs);
    out->meanLevel = Clamp32(w.meanLevel);
    out->longestGap = Clamp32(w.longestGap);
    out->burstPermille = Clamp32(w.burstPermille);
    out->longestInterArrivalMs = Clamp32(w.longestInterArrivalMs);
    out->delayMs = Clamp32(w.delayMs);
    q.worst = NoWorst();
    q.reportPackets = 0;
    q.lastReportMs = nowMs;
    return 0;
}

// The steady clock never runs backwards when the system time is changed; its start is arbitrary,
// so only differences between two readings mean anything.
int64_t JitterBufStats_NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// --- entry points ----------------------------------------------------------------------

int JitterBuf_GetCurrentDelay(JitterBufInst* instance, uint16_t* ms) {
    if (instance == nullptr || ms == nullptr) return -1;
    *ms = Clamp16(CurrentMs(*instance));
    return 0;
}

int JitterBuf_GetTargetDelay(JitterBufInst* instance, uint16_t* ms) {
    if (instance == nullptr || ms == nullptr) return -1;
    const JitterBufDecisionHalf& d = instance->decision;
    int64_t target = PreferredMs(d);
    // The extra delay is added only when positive and once a sample rate is known; before that the
    // target stays 0.
    if (d.sampleRate > 0 && d.extraDelayMs > 0) target += d.extraDelayMs;
    *ms = Clamp16(target);
    return 0;
}

// Reading has a side effect: the interval counters are cleared at the end, so two independent
// callers would each see only part of the events.
int JitterBuf_GetNetworkStatistics(JitterBufInst* instance, JitterBufNetworkStats* stats) {
    if (instance == nullptr || stats == nullptr) return -1;
    JitterBufDecisionHalf& d = instance->decision;
    JitterBufSignalCounters& c = instance->signal.counters;
    const uint64_t played = d.stats.playedTimestamps;
    stats->currentBufferSize = Clamp16(CurrentMs(*instance));
    stats->preferredBufferSize = Clamp16(PreferredMs(d));
    stats->packetLossRate = RateQ14(d.stats.lostTimestamps, played);
    // The count is signed, and a negative one would turn into a huge value in the unsigned
    // product, so it is floored at 0 first.
    stats->discardRate = RateQ14(uint64_t(std::max<int16_t>(0, d.packets.discardedInInterval)) * d.packets.packetSamples,
                                 played);
    stats->expandRate = RateQ14(c.expandedSamples, played);
    stats->preemptiveRate = RateQ14(c.preemptiveSamples, played);
    stats->accelerateRate = RateQ14(c.acceleratedSamples, played);
    // Must run before the counter is cleared below, or these samples would be missing from the
    // long-term accelerated time.
    d.acceleratedTotalMs += uint64_t(ToMs(c.acceleratedSamples, d.sampleRate));
    d.stats.lostTimestamps = 0;
    d.stats.playedTimestamps = 0;
    d.packets.discardedInInterval = 0;
    c.expandedSamples = 0;
    c.preemptiveSamples = 0;
    c.acceleratedSamples = 0;
    return 0;
}

int JitterBuf_GetJitterStatistics(JitterBufInst* instance, JitterBufJitterStats* stats) {
    if (instance == nullptr || stats == nullptr) return -1;
    const JitterBufDecisionHalf& d = instance->decision;
    const JitterBufSignalCounters& c = instance->signal.counters;
    const JitterBufEstimator& e = d.estimator;
    const int32_t rate = d.sampleRate;
    const int64_t p = d.packets.packetSamples;
    JitterBufJitterStats& s = *stats;
    // With no level recorded yet, the largest 32-bit value marks the minimum as absent.
    s.levelMinMs = d.stats.levelCount == 0 ? std::numeric_limits<uint32_t>::max() : d.stats.levelMinMs;
    s.levelMaxMs = d.stats.levelMaxMs;
    // The mean is kept with 16 fraction bits, dropped here.
    s.levelMeanMs = d.stats.levelMeanMs >> 16;
    s.stretches = Clamp32(d.stretchCount);
    s.discardedMs = Clamp32(ToMs(int64_t(d.packets.discardedTotal) * p, rate));
    // Adds the samples that JitterBuf_GetNetworkStatistics has not yet moved into the total, so
    // the figure does not depend on when that was last called.
    s.acceleratedMs = Clamp32(int64_t(d.acceleratedTotalMs) + ToMs(c.acceleratedSamples, rate));
    s.flushedMs = Clamp32(ToMs(int64_t(d.packets.flushedTotal) * p, rate));
    s.comfortNoiseMs = Clamp32(d.stats.comfortNoiseMs);
    s.concealVoiceMs = Clamp32(ToMs(c.concealVoiceSamples, rate));
    s.concealNoVoiceMs = Clamp32(ToMs(c.concealSilentSamples, rate));
    s.concealOver120Ms = Clamp32(d.stats.gapsOver120Ms);
    s.concealOver250Ms = Clamp32(d.stats.gapsOver250Ms);
    s.concealOver500Ms = Clamp32(d.stats.gapsOver500Ms);
    s.concealOver2000Ms = Clamp32(d.stats.gapsOver2000Ms);
    s.longestConcealMs = Clamp32(d.stats.longestGapMs);
    s.interArrivalOver500Ms = Clamp32(e.over500Ms);
    s.interArrivalOver1000Ms = Clamp32(e.over1000Ms);
    s.interArrivalOver2000Ms = Clamp32(e.over2000Ms);
    s.longestInterArrivalMs = Clamp32(e.largestInterArrivalMs);
    // The 16-bit maximum set by a reset means no minimum yet; it is widened to the 32-bit maximum
    // so that both minima mark absence alike.
    s.leadMinMs = d.lead.count == 0 || d.lead.minimum == std::numeric_limits<uint16_t>::max()
                      ? std::numeric_limits<uint32_t>::max()
                      : d.lead.minimum;
    s.leadMaxMs = d.lead.maximum;
    s.leadMeanMs = d.lead.mean;
    s.codecConcealCalls = c.codecConcealCalls;
    s.sequenceJumps = Clamp32(d.packets.sequenceJumps);
    s.fecPlayed = Clamp32(int64_t(d.packets.fecCopiesTaken) + c.redundantDecodes);
    return 0;
}

int JitterBuf_GetDiscardedPackets(JitterBufInst* instance, int32_t* count) {
    if (instance == nullptr || count == nullptr) return -1;
    *count = instance->decision.packets.discardedTotal;
    return 0;
}

int JitterBuf_ResetJitterStatistics(JitterBufInst* instance) {
    if (instance == nullptr) return -1;
    JitterBufStats_Reset(instance);
    return 0;
}

// Clears the long-term figures only. The interval counters stay for
// JitterBuf_GetNetworkStatistics, and the running quality period keeps its counts.
void JitterBufStats_Reset(JitterBufInst* instance) {
    JitterBufDecisionHalf& d = instance->decision;
    JitterBufSignalCounters& c = instance->signal.counters;
    // Minima restart from the largest value: a count of 0 reports it until the next sample.
    d.stats.levelCount = 0;
    d.stats.levelMinMs = 0;
    d.stats.levelMaxMs = 0;
    d.stats.levelMeanMs = 0;
    d.stats.levelPeakMs = 0;
    d.stats.slowLevel = 0;
    d.stats.gapsOver120Ms = 0;
    d.stats.gapsOver250Ms = 0;
    d.stats.gapsOver500Ms = 0;
    d.stats.gapsOver2000Ms = 0;
    d.stats.longestGapMs = 0;
    d.stats.comfortNoiseMs = 0;
    d.stretchCount = 0;
    d.packets.discardedTotal = 0;
    d.packets.flushedTotal = 0;
    d.acceleratedTotalMs = 0;
    d.estimator.over500Ms = 0;
    d.estimator.over1000Ms = 0;
    d.estimator.over2000Ms = 0;
    d.estimator.largestInterArrivalMs = 0;
    // The count behind the mean lead stays, so the mean restarts with its old weight.
    d.lead.minimum = std::numeric_limits<uint16_t>::max();
    d.lead.maximum = 0;
    d.lead.mean = 0;
    c.concealVoiceSamples = 0;
    c.concealSilentSamples = 0;
    c.codecConcealCalls = 0;
    c.redundantDecodes = 0;
    // Shifts the scoring baseline by the amount about to be cleared, so the period's FEC growth
    // survives. With 12 taken and a baseline of 9, the baseline becomes -3 and the next scoring
    // still sees 0 + 3. It has to come before the total is zeroed.
    d.quality.fecAtScoring -= d.packets.fecCopiesTaken;
    d.packets.fecCopiesTaken = 0;
}

int JitterBuf_GetQualityReport(JitterBufInst* instance, JitterBufQualityReport* out, int32_t delayMs,
                               uint8_t report) {
    if (instance == nullptr || out == nullptr) return -1;
    return JitterBufQuality_Report(instance, out, JitterBufStats_NowMs(), delayMs, report);
}

int JitterBuf_TakeAheadTime(JitterBufInst* instance, int16_t* remainingMs, int16_t* takenMs, uint8_t* taken) {
    if (instance == nullptr || remainingMs == nullptr || takenMs == nullptr || taken == nullptr) return -1;
    JitterBufSignalHalf& s = instance->signal;
    // Samples per ms, from whole multiples of 8000 Hz: 48 at 48000 Hz, and never below 8, so the
    // division is valid without a rate.
    const int32_t perMs = 8 * std::max(1, s.sampleRate / 8000);
    // Takes whole ms only, at most one call's worth; a negative lead takes nothing. msPerCall must
    // not be negative, since the clamp needs ordered bounds.
    const int32_t ms = std::clamp<int32_t>(s.samplesAhead / perMs, 0, s.msPerCall);
    *remainingMs = static_cast<int16_t>(s.msPerCall - ms);
    *takenMs = static_cast<int16_t>(ms);
    *taken = static_cast<uint8_t>(ms > 0);
    // The part below one ms stays for the next call: 100 samples at 16000 Hz with 10 ms calls take
    // 6 ms, leave 4 ms to play and keep 4 samples.
    s.samplesAhead = static_cast<int16_t>(s.samplesAhead - ms * perMs);
    return 0;
}
