// The playout decision: once per 10 ms call it reads the signal half's status block, chooses
// what the next call's audio is made of, takes the packets that needs out of the packet
// buffer and writes the instruction message the signal half carries out.
#include <algorithm>
#include <cstring>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_inst.h"
#include "audio/jitter_buf_stretch.h"

namespace {

enum Decision : int {
    kNormal = 0,
    kAccelerate = 1,
    kMerge = 2,
    kExpand = 3,
    kResync = 4,
    kCngPacket = 5,
    kCngContinue = 6,
    kCodecCng = 7,
    kPreemptive = 8,
    kDecoderReset = 9,
    kDtmf = 10,
    kCodecConceal = 11,
    kCodecConcealAdvance = 12,
    kRepeat = 13,
    kRepeatAdvance = 14,
};

constexpr int32_t kMaxExpandsBeforeReset = 100;
constexpr int32_t kLevelOutsideStreaming = 1600;  // 8 kHz samples, 200 ms

// The last operation stretched the speech history in time.
bool StretchMode(int m) {
    return m == jbstretch::kAccelerated || m == jbstretch::kAcceleratedQuiet ||
           m == jbstretch::kPreemptiveDone || m == jbstretch::kPreemptiveQuiet;
}

bool ComfortNoiseMode(int m) {
    return m == jbmode::kComfortNoise || m == jbmode::kCodecComfortNoise;
}

void PutTimestamp(int16_t* message, int at, uint32_t value) {
    message[at] = static_cast<int16_t>(value >> 16);
    message[at + 1] = static_cast<int16_t>(value & 0xFFFF);
}

// The buffer level in whole milliseconds, as the statistics keep it.
uint16_t LevelMs(int32_t level) {
    return static_cast<uint16_t>(std::min<int32_t>(level / 8, 65535));
}

// The status block the signal half left at the start of the message, its flags taken apart.
struct Status {
    JitterBufStatus block;
    int m;  // the last operation, without its flags
    bool ranWithoutDecoding;
    bool masterPlaysDtmf;
};

// The packet to play next: the one with the lowest timestamp.
struct NextPacket {
    uint32_t timestamp = 0;
    int32_t slot = -1;
    int16_t type = -1;
    bool exists = false;
    bool isCng = false;
};

// What the rules look at.
struct Inputs {
    int32_t level;  // L, 8 kHz samples
    uint32_t end;   // c
    uint32_t next;  // d
    bool hasPacket;
    bool nextIsCng;
    int m;
    bool ranWithoutDecoding;
    bool dtmfActive;
};

// ---- the rules

// Codec concealment and repetition never stretch: a packet in time plays, a late one is
// concealed by the codec or repeated, with or without moving on.
int RulesWithoutStretching(const JitterBufDecisionHalf& d, const Inputs& in, bool due) {
    const bool repeat = d.playoutMode == jbplayout::kRepeat;
    const int s = d.comfortNoiseState;
    if (in.hasPacket && in.nextIsCng) return due ? kCngPacket : kCngContinue;
    if (!in.hasPacket) {
        if (s == jbcng::kPackets) return kCngContinue;
        if (s == jbcng::kCodec) return kCodecCng;
        return repeat ? kRepeat : kCodecConceal;
    }
    if (in.end == in.next || due) return kNormal;
    if (s == jbcng::kPackets) return kCngContinue;
    if (s == jbcng::kCodec) return kCodecCng;
    return repeat ? kRepeatAdvance : kCodecConcealAdvance;
}

// A gap before the next packet, in a playout that stretches: keep concealing a short loss,
// merge into a packet after concealment, or end comfort noise when the packet is due.
int DecideAtGap(const JitterBufDecisionHalf& d, const Inputs& in, bool due, int fallback) {
    const JitterBufEstimator& e = d.estimator;
    const int32_t tpc = d.timestampsPerCall;
    const int32_t n = d.consecutiveExpands;
    const int32_t o = e.optimalLevel;
    const int32_t p = d.packets.packetSamples;
    const uint32_t gap = in.next - in.end;
    if (in.m == jbmode::kExpand && gap < uint32_t(100 * tpc) && n < 10 &&
        in.end + uint32_t(n * tpc) < in.next && e.filteredLevel <= o)
        return fallback;
    if (!in.ranWithoutDecoding && !ComfortNoiseMode(in.m)) {
        if (in.m == jbmode::kExpand || in.m == jbmode::kFade || (p < tpc && 16 * in.level > 2560))
            return kMerge;
        return fallback;
    }
    if (due || (d.playoutMode != jbplayout::kStreaming &&
                (o * p / 256 < in.level || in.level > kLevelOutsideStreaming)))
        return kNormal;
    if (in.m == jbmode::kComfortNoise) return kCngContinue;
    if (in.m == jbmode::kCodecComfortNoise) return kCodecCng;
    return fallback;
}

// Normal and streaming playout: the filtered level against the target decides between
// playing, accelerating and pre-emptive expansion.
int RulesWithStretching(const JitterBufDecisionHalf& d, const Inputs& in, bool due) {
    const JitterBufEstimator& e = d.estimator;
    const int s = d.comfortNoiseState;
    const int fallback = in.dtmfActive ? kDtmf : kExpand;
    const int32_t o = e.optimalLevel;
    const int32_t f = e.filteredLevel;
    const int32_t p = d.packets.packetSamples;
    const int32_t low = o / 2 + o / 4;
    const int32_t high = std::max(o, low + (p > 0 ? (d.sampleRate / 8000) * 40960 / p : 0));
    const bool above = (f >= high && e.holdOff == 0) || f >= 4 * high;

    if (in.m == jbmode::kError) return in.hasPacket ? kResync : kExpand;
    if (in.hasPacket && in.nextIsCng) {
        if (due || in.m != jbmode::kComfortNoise) return kCngPacket;
        return above ? kCngPacket : kCngContinue;
    }
    if (!in.hasPacket) {
        if (s == jbcng::kPackets) return kCngContinue;
        if (s == jbcng::kCodec) return kCodecCng;
        return fallback;
    }
    if (d.consecutiveExpands > kMaxExpandsBeforeReset) return kDecoderReset;
    if (in.end == in.next) {
        if (in.m == jbmode::kExpand || in.m == jbmode::kFade || in.dtmfActive) return kNormal;
        if (above) return kAccelerate;
        if (f < low && e.holdOff == 0) return kPreemptive;
        return kNormal;
    }
    if (in.end > in.next) return kResync;
    return DecideAtGap(d, in, due, fallback);
}

int Rules(const JitterBufDecisionHalf& d, const Inputs& in) {
    // The comfort noise or concealment played so far has reached the next packet.
    const bool due = static_cast<int32_t>(uint32_t(d.comfortNoiseTime) + in.end - in.next) >= 0;
    if (d.playoutMode == jbplayout::kCodecConceal || d.playoutMode == jbplayout::kRepeat)
        return RulesWithoutStretching(d, in, due);
    return RulesWithStretching(d, in, due);
}

// ---- the steps of one decision, in the order they run

// The interval's clock, and the status block with what it says about the last call.
Status ReadStatus(JitterBufDecisionHalf& d, const int16_t* message) {
    JitterBufPacketBuffer& b = d.packets;
    JitterBufEstimator& e = d.estimator;
    const int32_t tpc = d.timestampsPerCall;
    d.stats.playedTimestamps += uint32_t(tpc);
    e.quality.playedSamples += tpc;

    Status s{};
    JitterBufStatus& st = s.block;
    st.endTimestamp = (uint32_t(uint16_t(message[0])) << 16) | uint16_t(message[1]);
    st.samplesLeft = uint16_t(message[2]);
    st.decoderInfo = message[3];
    st.lastMode = message[4];
    st.lastFrameLength = message[5];
    if ((st.lastMode & kJitterBufNoDecoder) && !d.firstPacket) d.currentCodecType = -1;
    const int32_t withRole = (st.lastMode & kJitterBufHasRole) ? 1 : 0;
    if (withRole && !d.masterSlave) JitterBufEstimator_Init(&e, b.slots);
    d.masterSlave = withRole;
    s.ranWithoutDecoding = (st.lastMode & kJitterBufRanWithoutDecoding) != 0;
    s.masterPlaysDtmf = (st.lastMode & kJitterBufMasterPlaysDtmf) != 0;
    s.m = st.lastMode & 0xFF;

    if (s.m == jbmode::kExpand || ComfortNoiseMode(s.m)) d.comfortNoiseTime += tpc;
    if (s.m == jbmode::kComfortNoise) d.comfortNoiseState = jbcng::kPackets;
    if (s.m == jbmode::kCodecComfortNoise) d.comfortNoiseState = jbcng::kCodec;
    if (st.lastFrameLength > 0) b.packetSamples = static_cast<uint16_t>(st.lastFrameLength);
    return s;
}

// The lowest timestamp held from the end of the speech history on; in comfort noise only the
// newest comfort-noise packet is kept. 0 or a packet-buffer code.
int FindNextPacket(JitterBufDecisionHalf& d, uint32_t endTimestamp, NextPacket* next) {
    JitterBufPacketBuffer& b = d.packets;
    for (;;) {
        if (const int r = JitterBufPacketBuffer_FindLowest(&b, endTimestamp, !d.firstPacket, &next->timestamp,
                                                           &next->slot, &next->type);
            r != 0)
            return r;
        if (d.comfortNoiseState != jbcng::kPackets || next->slot < 0 ||
            !JitterBufCodecDb_IsComfortNoise(&d.codecs, next->type) ||
            static_cast<int32_t>(next->timestamp - endTimestamp) > 0)
            break;
        JitterBufPacketBuffer_Release(&b, next->slot);
    }
    next->exists = next->slot >= 0;
    next->isCng = next->exists && JitterBufCodecDb_IsComfortNoise(&d.codecs, next->type);
    return 0;
}

// The buffer level in 8 kHz samples (unplayed history and held packets), and its statistics.
int32_t MeasureLevel(JitterBufDecisionHalf& d, const Status& s, int32_t rateFactor) {
    const JitterBufStatus& st = s.block;
    const int32_t held = JitterBufPacketBuffer_Samples(&d.packets);
    if (StretchMode(s.m)) {
        d.estimator.stretchMemory -= st.samplesLeft + d.timestampsPerCall;
        ++d.stretchCount;
    }
    const int32_t level = (st.samplesLeft + held) / rateFactor;
    const uint16_t levelMs = LevelMs(level);
    JitterBufDecisionStats& stats = d.stats;
    if (stats.levelCount == 0 || levelMs < stats.levelMinMs) stats.levelMinMs = levelMs;
    stats.levelMaxMs = std::max(stats.levelMaxMs, levelMs);
    const int64_t meanStep = (int64_t(levelMs) * 65536 + stats.levelCount / 2 - int64_t(stats.levelMeanMs)) /
                             (int64_t(stats.levelCount) + 1);
    stats.levelMeanMs = static_cast<uint32_t>(int64_t(stats.levelMeanMs) + meanStep);
    if (stats.levelCount < 65534) ++stats.levelCount;
    return level;
}

// A DTMF event due now goes first in the message, and the payload list moves behind it.
// Returns whether DTMF plays (this instance's event, or its master's).
bool QueueDtmf(JitterBufDecisionHalf& d, const Status& s, int16_t* message, int* pos) {
    message[0] = 0;
    *pos = 3;
    int16_t event = 0, volume = 0;
    if (!JitterBufDtmf_Next(&d.dtmf, s.block.endTimestamp + uint32_t(d.comfortNoiseTime), &event, &volume))
        return s.masterPlaysDtmf;
    message[0] = jbinstr::kDtmfFollows;
    message[3] = 4;
    message[4] = event;
    message[5] = volume;
    *pos = 6;
    return true;
}

// The estimator follows the level, except in comfort noise, where only its clocks run.
void FollowLevel(JitterBufDecisionHalf& d, int m, int32_t level, int32_t rateFactor) {
    JitterBufEstimator& e = d.estimator;
    const int32_t tpc = d.timestampsPerCall;
    if (!StretchMode(m)) e.stretchFlag = 0;
    if (!ComfortNoiseMode(m)) {
        JitterBufEstimator_FilterLevel(&e, level, tpc, rateFactor, d.playoutMode);
    } else {
        e.interArrival += tpc;
        e.sinceLastPeak += tpc;
        e.holdOff >>= 1;
    }
    d.stats.slowLevel =
        static_cast<int32_t>((int64_t(d.stats.slowLevel) * 511 + std::min(16 * level, 32767)) / 512);
    d.stats.levelPeakMs = std::max(d.stats.levelPeakMs, LevelMs(level));
}

// Streaming conceals until its pre-fill of packets is held; then the rules decide.
int Choose(JitterBufDecisionHalf& d, const Inputs& in) {
    const bool prefilling = d.playoutMode == jbplayout::kStreaming && d.waiting;
    if (prefilling && d.packets.packetsHeld < d.prefillPackets) return kExpand;
    if (prefilling) {
        d.waiting = 0;
        d.estimator.filteredLevel = 0;
    }
    return Rules(d, in);
}

void RestartInterval(JitterBufDecisionHalf& d) {
    d.stats.lostTimestamps = 0;
    d.stats.playedTimestamps = 0;
    d.packets.discardedInInterval = 0;
}

// An expand lengthens the concealment period (not while streaming waits for its pre-fill);
// anything else closes it and counts it by its length.
void CountConcealment(JitterBufDecisionHalf& d, int decision) {
    if (decision == kExpand) {
        if (!(d.playoutMode == jbplayout::kStreaming && d.waiting)) ++d.consecutiveExpands;
        return;
    }
    if (d.consecutiveExpands > 0 && d.sampleRate > 0) {
        const int64_t ms = int64_t(d.timestampsPerCall) * d.consecutiveExpands * 1000 / d.sampleRate;
        if (ms > 2000)
            ++d.stats.gapsOver2000Ms;
        else if (ms > 500)
            ++d.stats.gapsOver500Ms;
        else if (ms > 250)
            ++d.stats.gapsOver250Ms;
        else if (ms > 120)
            ++d.stats.gapsOver120Ms;
        d.stats.longestGapMs = std::max<int32_t>(d.stats.longestGapMs, static_cast<int32_t>(ms));
    }
    d.consecutiveExpands = 0;
}

// The first packet of a stream, or one the history has passed, restarts playout from its
// timestamp: the message then starts over with the codec's record and the comfort-noise
// decoder, and the decision becomes a plain one. 0, or the new rate's code.
int Resynchronise(JitterBufInst* instance, const NextPacket& next, int16_t* message, int* pos,
                  int* decision) {
    JitterBufDecisionHalf& d = instance->decision;
    message[0] = 0;
    *pos = 3;
    d.playoutTimestamp = next.timestamp;
    JitterBufCodecRecord record{};
    if (d.currentCodecType < 0 || JitterBufCodecDb_Entry(&d.codecs, d.currentCodecType, &record.codec) != 0) {
        record.codec = JitterBufCodecEntry{};
        const int32_t rate = next.isCng ? JitterBufCodecDb_RateOfPayload(&d.codecs, next.type) : d.sampleRate;
        record.codec.sampleRate = static_cast<uint16_t>(rate);
    }
    record.startTimestamp = d.playoutTimestamp;
    message[*pos] = static_cast<int16_t>(sizeof record);
    std::memcpy(message + *pos + 1, &record, sizeof record);
    *pos += 1 + int(sizeof record / 2);
    d.firstPacket = 0;
    if (const int r = JitterBuf_DecisionSetRate(instance, record.codec.sampleRate); r != 0) return r;
    d.packets.packetSamples = static_cast<uint16_t>(3 * d.timestampsPerCall);
    JitterBufEstimator_Init(&d.estimator, d.packets.slots);
    JitterBufCodecEntry cng{};
    JitterBufCodecDb_Entry(&d.codecs, kJitterBufCodecComfortNoise, &cng);  // absent: a null state
    message[*pos] = static_cast<int16_t>(sizeof(void*));
    std::memcpy(message + *pos + 1, &cng.state, sizeof(void*));
    *pos += 1 + int(sizeof(void*) / 2);
    message[0] = static_cast<int16_t>(jbinstr::kNewCodec);
    *decision = *decision == kCngContinue || *decision == kCngPacket ? kCngPacket : kNormal;
    RestartInterval(d);
    return 0;
}

// The instruction a decision gives the signal half, and the samples of packets it takes.
struct Instruction {
    uint16_t word = 0;
    int32_t required = 0;       // samples to extract; 0 none
    bool stretchAfter = false;  // the stretch is set up once the extraction is known
};

// Accelerate and pre-emptive expand: with 30 ms unplayed the history is stretched as it is;
// otherwise packets are taken first, as much as the packet length allows.
Instruction StretchInstruction(JitterBufEstimator& e, int decision, int32_t samplesLeft,
                               int32_t packetSamples, int32_t tpc, int32_t rateFactor) {
    const int32_t ms10 = 80 * rateFactor;
    const int32_t ms20 = 160 * rateFactor;
    const int32_t ms30 = 240 * rateFactor;
    const uint16_t word = decision == kAccelerate ? jbinstr::kAccelerate : jbinstr::kPreemptiveExpand;
    Instruction out;
    const auto stretchNow = [&] {
        out.word = word;
        e.stretchMemory = samplesLeft;
        e.stretchFlag = 1;
    };
    if (samplesLeft >= ms30) {
        stretchNow();
    } else if (samplesLeft < ms10 && packetSamples >= ms30) {
        out = {word, tpc, true};
    } else if (packetSamples < ms30) {
        out.word = samplesLeft >= ms20 || decision == kPreemptive ? word : jbinstr::kNormal;
        out.required = samplesLeft >= ms20 ? tpc : 2 * tpc;
        out.stretchAfter = out.word == word;
    } else if (decision == kAccelerate) {
        out.word = jbinstr::kNormal;
    } else {
        stretchNow();
    }
    return out;
}

// DTMF plays from the end of the history, moved on by the comfort noise or concealment that
// ran meanwhile, which also closes the concealment period.
void StartDtmf(JitterBufDecisionHalf& d, const Status& s, int16_t* message) {
    uint32_t advance = 0;
    if (d.comfortNoiseTime > 0 && s.m != jbmode::kDtmf) advance = uint32_t(d.comfortNoiseTime);
    PutTimestamp(message, 1, advance);
    d.playoutTimestamp = s.block.endTimestamp + advance;
    if (d.sampleRate > 0) d.stats.comfortNoiseMs += int64_t(d.comfortNoiseTime) * 1000 / d.sampleRate;
    d.comfortNoiseTime = 0;
    d.consecutiveExpands = 0;
}

// The instruction of each decision. `tpc` and `rateFactor` are those the call started with.
// 0, or -2001 for a decision outside the table.
int Instruct(JitterBufDecisionHalf& d, const Status& s, int decision, int32_t level, int32_t tpc,
             int32_t rateFactor, int16_t* message, Instruction* out) {
    switch (decision) {
        case kNormal:
        case kResync:
            *out = {jbinstr::kNormal, tpc, false};
            return 0;
        case kAccelerate:
        case kPreemptive:
            *out = StretchInstruction(d.estimator, decision, s.block.samplesLeft, d.packets.packetSamples,
                                      tpc, rateFactor);
            return 0;
        case kMerge:
            *out = s.block.decoderInfo ? Instruction{jbinstr::kDecodeNoPayload}
                                       : Instruction{jbinstr::kMerge, tpc};
            return 0;
        case kExpand:
            d.playoutTimestamp = s.block.endTimestamp;
            *out = {jbinstr::kExpand};
            return 0;
        case kCngPacket:
            *out = {jbinstr::kComfortNoise, tpc};
            // Far too much buffered for comfort noise outside streaming: the packet plays as
            // speech and the comfort noise ends.
            if (level > kLevelOutsideStreaming && d.playoutMode != jbplayout::kStreaming) {
                d.comfortNoiseState = jbcng::kNone;
                out->word = jbinstr::kNormal;
            }
            return 0;
        case kCngContinue:
            *out = {jbinstr::kComfortNoise};
            return 0;
        case kCodecCng:
            *out = {jbinstr::kCodecComfortNoise};
            return 0;
        case kDtmf:
            StartDtmf(d, s, message);
            *out = {jbinstr::kDtmf};
            return 0;
        case kCodecConceal:
            *out = {jbinstr::kCodecConceal};
            return 0;
        case kCodecConcealAdvance:
            *out = {jbinstr::kCodecConcealAdvance};
            return 0;
        case kRepeat:
            *out = {jbinstr::kRepeat};
            return 0;
        case kRepeatAdvance:
            *out = {jbinstr::kRepeatAdvance};
            return 0;
        default:
            return -jbrc::kUnknownBufstatDecision;
    }
}

struct Extraction {
    int32_t covered = 0;
};

// Takes packets from the lowest timestamp on into the payload list at `pos` until `required`
// samples are covered; returns 0 or a packet-buffer code.
int Extract(JitterBufDecisionHalf& d, int16_t* message, int* pos, int decision, uint32_t reference,
            uint32_t firstTs, int32_t slot, int32_t required, Extraction* out) {
    JitterBufPacketBuffer& b = d.packets;
    const uint32_t advance = firstTs - reference;
    PutTimestamp(message, 1, advance);
    if (d.comfortNoiseState == jbcng::kNone) {
        d.stats.lostTimestamps += advance;
        JitterBufQualityCounters& q = d.estimator.quality;
        if (advance != 0) {
            q.gapTotal += advance;
            if (int64_t(advance) >= 2 * int64_t(b.packetSamples)) ++q.burstCount;
            q.longestGap = std::max<int32_t>(q.longestGap, static_cast<int32_t>(std::min<uint32_t>(advance, INT32_MAX)));
        }
        ++q.packetCount;
    }
    if (decision != kCngPacket) d.comfortNoiseState = jbcng::kNone;
    if (d.sampleRate > 0) d.stats.comfortNoiseMs += int64_t(d.comfortNoiseTime) * 1000 / d.sampleRate;
    d.comfortNoiseTime = 0;

    const int16_t firstType = b.payloadTypes[slot];
    int32_t covered = 0;
    while (slot >= 0) {
        uint8_t* payload = reinterpret_cast<uint8_t*>(message + *pos + 1);
        int16_t length = 0, payloadType = 0, level = 0;
        uint16_t sequence = 0;
        uint32_t ts = 0;
        if (const int r = JitterBufPacketBuffer_TakeOut(&b, slot, payload, &length, &payloadType, &sequence, &ts, &level);
            r != 0)
            return r;
        d.playoutTimestamp = ts;
        message[*pos] = static_cast<int16_t>(uint16_t(length) | (level != 0 ? 0x8000u : 0u));
        *pos += 1 + (length + 1) / 2;
        covered = static_cast<int32_t>(b.packetSamples + ts - firstTs);
        uint32_t nextTs = 0;
        int16_t nextType = -1;
        int32_t nextSlot = -1;
        if (const int r = JitterBufPacketBuffer_FindLowest(&b, ts, false, &nextTs, &nextSlot, &nextType); r != 0) return r;
        if (covered >= required || nextSlot < 0 || nextType != firstType) break;
        const uint16_t nextSeq = b.sequenceNumbers[nextSlot];
        const bool follows = nextSeq == uint16_t(sequence + 1) ||
                             (nextSeq == sequence && nextTs == ts + uint32_t(b.packetSamples));
        // The list must still fit the message with its end word.
        const int words = 1 + (b.payloadLengths[nextSlot] + 1) / 2;
        if (!follows || *pos + words + 1 > kJitterBufMessageWords) break;
        slot = nextSlot;
    }
    out->covered = covered;
    return 0;
}

// Once the packets are taken, a stretch that waited for them is set up on what is then
// unplayed; an accelerate that would leave less than three calls' worth plays normally.
void StretchAfterExtraction(JitterBufEstimator& e, int decision, int32_t covered, int32_t samplesLeft,
                            int32_t tpc, Instruction* instruction) {
    if (decision == kAccelerate && covered + samplesLeft < 3 * tpc) {
        instruction->word = jbinstr::kNormal;
        return;
    }
    e.stretchMemory = covered + samplesLeft;
    e.stretchFlag = 1;
}

}  // namespace

void JitterBufStatus_Write(int16_t* message, const JitterBufStatus& status) {
    PutTimestamp(message, 0, status.endTimestamp);
    message[2] = static_cast<int16_t>(status.samplesLeft);
    message[3] = status.decoderInfo;
    message[4] = status.lastMode;
    message[5] = status.lastFrameLength;
}

int JitterBuf_DecisionSetRate(JitterBufInst* instance, int32_t rate) {
    int16_t tolerance = 0;
    switch (rate) {
        case 8000: tolerance = 560; break;
        case 16000: tolerance = 1120; break;
        case 32000: tolerance = 2240; break;
        case 48000: tolerance = 3360; break;
        default: return -jbrc::kCodecDbUnsupportedFs;
    }
    JitterBufDecisionHalf& d = instance->decision;
    d.sampleRate = rate;
    d.timestampsPerCall = static_cast<int16_t>(rate / 1000 * instance->signal.msPerCall);
    return JitterBufDtmf_Reset(&d.dtmf, rate, tolerance);
}

int JitterBuf_Decide(JitterBufInst* instance, int16_t* message) {
    JitterBufDecisionHalf& d = instance->decision;
    // A resynchronisation changes the rate; the call keeps the figures it started with.
    const int32_t tpc = d.timestampsPerCall;
    const int32_t rateFactor = std::max<int32_t>(1, d.sampleRate / 8000);

    const Status s = ReadStatus(d, message);
    NextPacket next;
    if (const int r = FindNextPacket(d, s.block.endTimestamp, &next); r != 0) return r;
    const int32_t level = MeasureLevel(d, s, rateFactor);
    int pos = 3;
    const bool dtmfActive = QueueDtmf(d, s, message, &pos);
    FollowLevel(d, s.m, level, rateFactor);
    int decision = Choose(d, {level, s.block.endTimestamp, next.timestamp, next.exists, next.isCng, s.m,
                              s.ranWithoutDecoding, dtmfActive});

    if (int64_t(d.stats.playedTimestamps) > int64_t(d.sampleRate) * 60) RestartInterval(d);
    // A call's worth still unplayed: the signal half plays on from its history, unless the
    // decision stretches that history.
    const bool stretching = decision == kAccelerate || decision == kMerge || decision == kPreemptive;
    if (s.block.samplesLeft >= tpc && !stretching) {
        message[0] = static_cast<int16_t>(uint16_t(message[0]) | jbinstr::kNormal);
        PutTimestamp(message, 1, 0);
        message[pos] = 0;
        return 0;
    }
    CountConcealment(d, decision);

    uint32_t reference = s.block.endTimestamp;
    if ((d.firstPacket || decision == kResync) && decision != kExpand && next.exists) {
        if (const int r = Resynchronise(instance, next, message, &pos, &decision); r != 0) return r;
        reference = next.timestamp;
    }
    if (decision == kDecoderReset) {
        message[0] = static_cast<int16_t>(uint16_t(message[0]) | jbinstr::kResetDecoder);
        decision = kNormal;
    }

    PutTimestamp(message, 1, 0);
    Instruction instruction;
    if (const int r = Instruct(d, s, decision, level, tpc, rateFactor, message, &instruction); r != 0)
        return r;
    if (instruction.required > 0 && next.exists) {
        Extraction ex;
        if (const int r = Extract(d, message, &pos, decision, reference, next.timestamp, next.slot,
                                  instruction.required, &ex);
            r != 0)
            return r;
        if (instruction.stretchAfter)
            StretchAfterExtraction(d.estimator, decision, ex.covered, s.block.samplesLeft, tpc, &instruction);
    }
    message[pos] = 0;
    message[0] = static_cast<int16_t>(uint16_t(message[0]) | instruction.word);
    return 0;
}
