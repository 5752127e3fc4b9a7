// The playout decision: once per 10 ms call it reads the signal half's status block, chooses
// what the next call's audio is made of, takes the packets that needs out of the packet
// buffer and writes the instruction message the signal half carries out.
#include <algorithm>
#include <cstring>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_inst.h"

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

bool StretchMode(int m) {
    return m == 3 || m == 6 || m == 10 || m == 12;
}

bool ComfortNoiseMode(int m) {
    return m == 5 || m == 9;
}

void PutTimestamp(int16_t* message, int at, uint32_t value) {
    message[at] = static_cast<int16_t>(value >> 16);
    message[at + 1] = static_cast<int16_t>(value & 0xFFFF);
}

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

int Rules(JitterBufDecisionHalf& d, const Inputs& in) {
    const JitterBufEstimator& e = d.estimator;
    const int32_t tpc = d.timestampsPerCall;
    const int32_t n = d.consecutiveExpands;
    const int s = d.comfortNoiseState;
    const bool due = static_cast<int32_t>(uint32_t(d.comfortNoiseTime) + in.end - in.next) >= 0;
    const auto fallback = [&] { return in.dtmfActive ? kDtmf : kExpand; };

    if (d.playoutMode == 1 || d.playoutMode == 2) {
        const bool repeat = d.playoutMode == 2;
        if (in.hasPacket && in.nextIsCng) return due ? kCngPacket : kCngContinue;
        if (!in.hasPacket) {
            if (s == 1) return kCngContinue;
            if (s == 2) return kCodecCng;
            return repeat ? kRepeat : kCodecConceal;
        }
        if (in.end == in.next || due) return kNormal;
        if (s == 1) return kCngContinue;
        if (s == 2) return kCodecCng;
        return repeat ? kRepeatAdvance : kCodecConcealAdvance;
    }

    const int32_t o = e.optimalLevel;
    const int32_t f = e.filteredLevel;
    const int32_t p = d.packets.packetSamples;
    const int32_t low = o / 2 + o / 4;
    const int32_t high = std::max(o, low + (p > 0 ? (d.sampleRate / 8000) * 40960 / p : 0));
    const bool above = (f >= high && e.holdOff == 0) || f >= 4 * high;

    if (in.m == 16) return in.hasPacket ? kResync : kExpand;
    if (in.hasPacket && in.nextIsCng) {
        if (due || in.m != 5) return kCngPacket;
        return above ? kCngPacket : kCngContinue;
    }
    if (!in.hasPacket) {
        if (s == 1) return kCngContinue;
        if (s == 2) return kCodecCng;
        return fallback();
    }
    if (n > kMaxExpandsBeforeReset) return kDecoderReset;
    if (in.end == in.next) {
        if (in.m == 1 || in.m == 13 || in.dtmfActive) return kNormal;
        if (above) return kAccelerate;
        if (f < low && e.holdOff == 0) return kPreemptive;
        return kNormal;
    }
    if (in.end > in.next) return kResync;
    // A gap before the next packet.
    const uint32_t gap = in.next - in.end;
    if (in.m == 1 && gap < uint32_t(100 * tpc) && n < 10 && in.end + uint32_t(n * tpc) < in.next && f <= o)
        return fallback();
    if (!in.ranWithoutDecoding && !ComfortNoiseMode(in.m)) {
        if (in.m == 1 || in.m == 13 || (p < tpc && 16 * in.level > 2560)) return kMerge;
        return fallback();
    }
    if (due || (d.playoutMode != 3 && (o * p / 256 < in.level || in.level > kLevelOutsideStreaming)))
        return kNormal;
    if (in.m == 5) return kCngContinue;
    if (in.m == 9) return kCodecCng;
    return fallback();
}

void RestartInterval(JitterBufDecisionHalf& d) {
    d.stats.lostTimestamps = 0;
    d.stats.playedTimestamps = 0;
    d.packets.discardedInInterval = 0;
}

void ClosePeriod(JitterBufDecisionHalf& d) {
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
    if (d.comfortNoiseState == 0) {
        d.stats.lostTimestamps += advance;
        JitterBufQualityCounters& q = d.estimator.quality;
        if (advance != 0) {
            q.gapTotal += advance;
            if (int64_t(advance) >= 2 * int64_t(b.packetSamples)) ++q.burstCount;
            q.longestGap = std::max<int32_t>(q.longestGap, static_cast<int32_t>(std::min<uint32_t>(advance, INT32_MAX)));
        }
        ++q.packetCount;
    }
    if (decision != kCngPacket) d.comfortNoiseState = 0;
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
    JitterBufPacketBuffer& b = d.packets;
    JitterBufEstimator& e = d.estimator;
    const int32_t tpc = d.timestampsPerCall;

    // 1-3: the interval's clock and the status block.
    d.stats.playedTimestamps += uint32_t(tpc);
    e.quality.playedSamples += tpc;
    JitterBufStatus st{};
    st.endTimestamp = (uint32_t(uint16_t(message[0])) << 16) | uint16_t(message[1]);
    st.samplesLeft = uint16_t(message[2]);
    st.decoderInfo = message[3];
    st.lastMode = message[4];
    st.lastFrameLength = message[5];
    if ((st.lastMode & kJitterBufNoDecoder) && !d.firstPacket) d.currentCodecType = -1;
    const int32_t withRole = (st.lastMode & kJitterBufHasRole) ? 1 : 0;
    if (withRole && !d.masterSlave) JitterBufEstimator_Init(&e, b.slots);
    d.masterSlave = withRole;
    const bool ranWithoutDecoding = (st.lastMode & kJitterBufRanWithoutDecoding) != 0;
    const bool masterPlaysDtmf = (st.lastMode & kJitterBufMasterPlaysDtmf) != 0;
    const int m = st.lastMode & 0xFF;
    if (m == 1 || ComfortNoiseMode(m)) d.comfortNoiseTime += tpc;
    if (m == 5) d.comfortNoiseState = 1;
    if (m == 9) d.comfortNoiseState = 2;
    if (st.lastFrameLength > 0) b.packetSamples = static_cast<uint16_t>(st.lastFrameLength);

    // 4: the next packet; in comfort noise only the newest comfort-noise packet is kept.
    uint32_t next = 0;
    int32_t slot = -1;
    int16_t nextType = -1;
    for (;;) {
        if (const int r = JitterBufPacketBuffer_FindLowest(&b, st.endTimestamp, !d.firstPacket, &next, &slot, &nextType);
            r != 0)
            return r;
        if (d.comfortNoiseState != 1 || slot < 0 || !JitterBufCodecDb_IsComfortNoise(&d.codecs, nextType) ||
            static_cast<int32_t>(next - st.endTimestamp) > 0)
            break;
        JitterBufPacketBuffer_Release(&b, slot);
    }
    const bool hasPacket = slot >= 0;
    const bool nextIsCng = hasPacket && JitterBufCodecDb_IsComfortNoise(&d.codecs, nextType);

    // 5-6: buffer level.
    const int32_t held = JitterBufPacketBuffer_Samples(&b);
    if (StretchMode(m)) {
        e.stretchMemory -= st.samplesLeft + tpc;
        ++d.stretchCount;
    }
    const int32_t rateFactor = std::max<int32_t>(1, d.sampleRate / 8000);
    const int32_t level = (st.samplesLeft + held) / rateFactor;
    const auto levelMs = static_cast<uint16_t>(std::min<int32_t>(level / 8, 65535));
    if (d.stats.levelCount == 0 || levelMs < d.stats.levelMinMs) d.stats.levelMinMs = levelMs;
    d.stats.levelMaxMs = std::max(d.stats.levelMaxMs, levelMs);
    const int64_t meanStep = (int64_t(levelMs) * 65536 + d.stats.levelCount / 2 - int64_t(d.stats.levelMeanMs)) /
                             (int64_t(d.stats.levelCount) + 1);
    d.stats.levelMeanMs = static_cast<uint32_t>(int64_t(d.stats.levelMeanMs) + meanStep);
    if (d.stats.levelCount < 65534) ++d.stats.levelCount;

    // 7: DTMF.
    message[0] = 0;
    int pos = 3;
    int16_t event = 0, volume = 0;
    bool dtmfActive = masterPlaysDtmf;
    if (JitterBufDtmf_Next(&d.dtmf, st.endTimestamp + uint32_t(d.comfortNoiseTime), &event, &volume)) {
        message[0] = jbinstr::kDtmfFollows;
        message[3] = 4;
        message[4] = event;
        message[5] = volume;
        pos = 6;
        dtmfActive = true;
    }

    // 8-9: the decision.
    if (!StretchMode(m)) e.stretchFlag = 0;
    if (!ComfortNoiseMode(m)) {
        JitterBufEstimator_FilterLevel(&e, level, tpc, rateFactor, d.playoutMode);
    } else {
        e.interArrival += tpc;
        e.sinceLastPeak += tpc;
        e.holdOff >>= 1;
    }
    d.stats.slowLevel = static_cast<int32_t>((int64_t(d.stats.slowLevel) * 511 + std::min(16 * level, 32767)) / 512);
    d.stats.levelPeakMs = std::max(d.stats.levelPeakMs, levelMs);

    const Inputs in{level, st.endTimestamp, next, hasPacket, nextIsCng, m, ranWithoutDecoding, dtmfActive};
    const bool prefilling = d.playoutMode == 3 && d.waiting;
    int decision = kExpand;
    if (prefilling && b.packetsHeld < d.prefillPackets) {
        decision = kExpand;
    } else {
        if (prefilling) {
            d.waiting = 0;
            e.filteredLevel = 0;
        }
        decision = Rules(d, in);
    }

    // 10-12.
    if (int64_t(d.stats.playedTimestamps) > int64_t(d.sampleRate) * 60) RestartInterval(d);
    const bool stretching = decision == kAccelerate || decision == kMerge || decision == kPreemptive;
    if (st.samplesLeft >= tpc && !stretching) {
        message[0] = static_cast<int16_t>(uint16_t(message[0]) | jbinstr::kNormal);
        PutTimestamp(message, 1, 0);
        message[pos] = 0;
        return 0;
    }
    if (decision == kExpand) {
        if (!(d.playoutMode == 3 && d.waiting)) ++d.consecutiveExpands;
    } else {
        ClosePeriod(d);
    }

    // 13: resynchronisation.
    uint32_t reference = st.endTimestamp;
    if ((d.firstPacket || decision == kResync) && decision != kExpand && hasPacket) {
        message[0] = 0;
        pos = 3;
        d.playoutTimestamp = next;
        reference = next;
        JitterBufCodecRecord record{};
        if (d.currentCodecType < 0 || JitterBufCodecDb_Entry(&d.codecs, d.currentCodecType, &record.codec) != 0) {
            record.codec = JitterBufCodecEntry{};
            const int32_t rate = nextIsCng ? JitterBufCodecDb_RateOfPayload(&d.codecs, nextType) : d.sampleRate;
            record.codec.sampleRate = static_cast<uint16_t>(rate);
        }
        record.startTimestamp = d.playoutTimestamp;
        message[pos] = static_cast<int16_t>(sizeof record);
        std::memcpy(message + pos + 1, &record, sizeof record);
        pos += 1 + int(sizeof record / 2);
        d.firstPacket = 0;
        if (const int r = JitterBuf_DecisionSetRate(instance, record.codec.sampleRate); r != 0) return r;
        b.packetSamples = static_cast<uint16_t>(3 * d.timestampsPerCall);
        JitterBufEstimator_Init(&e, b.slots);
        JitterBufCodecEntry cng{};
        JitterBufCodecDb_Entry(&d.codecs, kJitterBufCodecComfortNoise, &cng);  // absent: a null state
        message[pos] = static_cast<int16_t>(sizeof(void*));
        std::memcpy(message + pos + 1, &cng.state, sizeof(void*));
        pos += 1 + int(sizeof(void*) / 2);
        message[0] = static_cast<int16_t>(jbinstr::kNewCodec);
        decision = decision == kCngContinue || decision == kCngPacket ? kCngPacket : kNormal;
        RestartInterval(d);
    }
    if (decision == kDecoderReset) {
        message[0] = static_cast<int16_t>(uint16_t(message[0]) | jbinstr::kResetDecoder);
        decision = kNormal;
    }

    // 15: carry it out.
    const int32_t samplesLeft = st.samplesLeft;
    const int32_t ms10 = 80 * rateFactor;
    const int32_t ms20 = 160 * rateFactor;
    const int32_t ms30 = 240 * rateFactor;
    const int32_t p = b.packetSamples;
    uint16_t instruction = 0;
    int32_t required = 0;  // samples to extract; 0 none
    bool stretchAfter = false;
    const auto stretchNow = [&](uint16_t word) {
        instruction = word;
        e.stretchMemory = samplesLeft;
        e.stretchFlag = 1;
    };
    PutTimestamp(message, 1, 0);
    switch (decision) {
        case kNormal:
        case kResync:
            instruction = jbinstr::kNormal;
            required = tpc;
            break;
        case kAccelerate:
        case kPreemptive: {
            const uint16_t word = decision == kAccelerate ? jbinstr::kAccelerate : jbinstr::kPreemptiveExpand;
            if (samplesLeft >= ms30) {
                stretchNow(word);
            } else if (samplesLeft < ms10 && p >= ms30) {
                instruction = word;
                required = tpc;
                stretchAfter = true;
            } else if (p < ms30) {
                instruction = samplesLeft >= ms20 || decision == kPreemptive ? word : jbinstr::kNormal;
                required = samplesLeft >= ms20 ? tpc : 2 * tpc;
                stretchAfter = instruction == word;
            } else if (decision == kAccelerate) {
                instruction = jbinstr::kNormal;
            } else {
                stretchNow(word);
            }
            break;
        }
        case kMerge:
            if (st.decoderInfo) {
                instruction = jbinstr::kDecodeNoPayload;
            } else {
                instruction = jbinstr::kMerge;
                required = tpc;
            }
            break;
        case kExpand:
            d.playoutTimestamp = st.endTimestamp;
            instruction = jbinstr::kExpand;
            break;
        case kCngPacket:
            instruction = jbinstr::kComfortNoise;
            required = tpc;
            if (level > kLevelOutsideStreaming && d.playoutMode != 3) {
                d.comfortNoiseState = 0;
                instruction = jbinstr::kNormal;
            }
            break;
        case kCngContinue:
            instruction = jbinstr::kComfortNoise;
            break;
        case kCodecCng:
            instruction = jbinstr::kCodecComfortNoise;
            break;
        case kDtmf: {
            uint32_t advance = 0;
            if (d.comfortNoiseTime > 0 && m != 7) advance = uint32_t(d.comfortNoiseTime);
            PutTimestamp(message, 1, advance);
            d.playoutTimestamp = st.endTimestamp + advance;
            if (d.sampleRate > 0) d.stats.comfortNoiseMs += int64_t(d.comfortNoiseTime) * 1000 / d.sampleRate;
            d.comfortNoiseTime = 0;
            d.consecutiveExpands = 0;
            instruction = jbinstr::kDtmf;
            break;
        }
        case kCodecConceal:
            instruction = jbinstr::kCodecConceal;
            break;
        case kCodecConcealAdvance:
            instruction = jbinstr::kCodecConcealAdvance;
            break;
        case kRepeat:
            instruction = jbinstr::kRepeat;
            break;
        case kRepeatAdvance:
            instruction = jbinstr::kRepeatAdvance;
            break;
        default:
            return -jbrc::kUnknownBufstatDecision;
    }

    if (required > 0 && hasPacket) {
        Extraction ex;
        if (const int r = Extract(d, message, &pos, decision, reference, next, slot, required, &ex); r != 0) return r;
        if (stretchAfter) {
            if (decision == kAccelerate && ex.covered + samplesLeft < 3 * tpc) {
                instruction = jbinstr::kNormal;
            } else {
                e.stretchMemory = ex.covered + samplesLeft;
                e.stretchFlag = 1;
            }
        }
    }
    message[pos] = 0;
    message[0] = static_cast<int16_t>(uint16_t(message[0]) | instruction);
    return 0;
}
