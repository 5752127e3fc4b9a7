// The inside of one jitter-buffer instance, shared by the jitter buffer's own source files.
// The caller sees only the opaque JitterBufInst of jitter_buf.h and the size it must provide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_codec_db.h"
#include "audio/jitter_buf_estimator.h"
#include "audio/jitter_buf_expand.h"

// The packet buffer: slot arrays and payload memory laid out in the caller's block by
// JitterBuf_AssignBuffer, one entry per slot in each array. A free slot has payload type -1.
struct JitterBufPacketBuffer {
    uint16_t packetSamples;  // packet length in samples, from the decoder's last frame
    int16_t* payloadMemory;  // null until assigned
    int32_t payloadWords;    // 16-bit words of payload memory
    int16_t* writePosition;
    int32_t packetsHeld;
    int32_t primaryPacketsHeld;  // of redundancy level 0
    int32_t lastSlotWritten;
    int32_t slots;
    const uint8_t** payloads;  // where each slot's payload starts
    uint32_t* timestamps;
    uint16_t* sequenceNumbers;
    int16_t* payloadTypes;
    int16_t* payloadLengths;  // bytes
    int16_t* redundancyLevels;
    int16_t discardedInInterval;
    int32_t discardedTotal;
    int32_t flushedTotal;
    uint16_t lastTakenSequence;
    int32_t sequenceJumps;
    int32_t fecCopiesTaken;
};

// One received packet (or frame of one) on its way into the packet buffer.
struct JitterBufPacket {
    uint16_t sequenceNumber;
    uint32_t timestamp;
    uint32_t ssrc;
    int16_t payloadType;
    const uint8_t* payload;
    int16_t payloadLength;    // bytes
    int16_t startsByteLate;   // 1: the payload begins at the byte after `payload`
    int16_t redundancyLevel;  // 0 primary, 1 or 2 a redundant copy
    int16_t fecCopy;          // 1: made by forward-error-correction recovery
};

// RTCP receive figures (RFC 3550), jitter in sixteenths of a timestamp unit.
struct JitterBufRtcpState {
    uint16_t cycles;
    uint16_t highestSequence;
    uint32_t baseSequence;
    uint32_t received;
    uint32_t receivedAtReport;
    uint32_t expectedAtReport;
    uint32_t jitter;
    int32_t transit;  // timestamp - arrival of the previous packet
};

// Received DTMF events (RFC 4733) waiting to be played, oldest first.
struct JitterBufDtmfEntry {
    int16_t event;  // -1 empty
    int16_t volume;
    int16_t ended;
    uint32_t start;
    uint32_t end;
};
struct JitterBufDtmfQueue {
    int16_t tolerance;  // timestamps an event without an end may play past its end
    int16_t lastEndDeviation;
    int16_t frameLength;
    int16_t count;
    JitterBufDtmfEntry entries[4];
};

// Timestamp scaling for codecs whose RTP clock runs at half their sample rate.
struct JitterBufScaling {
    uint8_t active;
    uint8_t started;
    uint32_t lastExternal;
    uint32_t lastInternal;
};

// The lead of each packet's timestamp over the playout point, in ms.
struct JitterBufLeadStats {
    uint16_t minimum;
    uint16_t maximum;
    uint16_t mean;
    uint16_t count;
};

// Counters of the playout decision over the statistics interval and the whole stream.
struct JitterBufDecisionStats {
    uint32_t lostTimestamps;
    uint32_t playedTimestamps;
    uint16_t levelMinMs;
    uint16_t levelMaxMs;
    uint32_t levelMeanMs;  // 16 fraction bits
    uint16_t levelCount;
    int32_t slowLevel;  // 16 x level, smoothed by 511/512
    uint16_t levelPeakMs;
    int32_t gapsOver120Ms;
    int32_t gapsOver250Ms;
    int32_t gapsOver500Ms;
    int32_t gapsOver2000Ms;
    int32_t longestGapMs;
    int64_t comfortNoiseMs;
};

// The speech history holds this many samples per 8 kHz of rate (m = rate / 8000).
inline constexpr int32_t kJitterBufHistoryPerRate = 565;
inline constexpr int32_t kJitterBufHistoryMax = kJitterBufHistoryPerRate * 6;

// The DTMF tone generator: two recursive oscillators (the two previous outputs each).
struct JitterBufToneGenerator {
    uint8_t restart;  // 1: the next tone starts its oscillators afresh
    int16_t low[2];
    int16_t high[2];
};

// The 10-second quality score: the last scoring's figures, the worst interval since the last
// report, and the long-term counters as they stood at the last scoring.
struct JitterBufQualityFigures {
    int32_t score;  // x 10
    int32_t lossPermille;
    int32_t fecPermille;
    int32_t burstPermille;
    int32_t meanInterArrivalMs;
    int32_t meanLevel;
    int32_t longestGap;
    int32_t longestInterArrivalMs;
    int32_t packets;
    int32_t delayMs;
};
struct JitterBufQualityState {
    JitterBufQualityFigures last;
    JitterBufQualityFigures worst;  // score 10000 when none
    int32_t reportPackets;
    int64_t lastScoringMs;
    int64_t lastReportMs;
    int32_t fecAtScoring;  // FEC copies taken out, as counted at the last scoring
};

// The signal half: decoding, concealment, time stretching, comfort noise and speech history.
struct JitterBufSignalHalf {
    JitterBufInst* self;
    int16_t msPerCall;
    int16_t samplesPerCall;  // S = 80 m
    int32_t sampleRate;
    int32_t bgnMode;
    JitterBufCodecEntry decoder;  // the current codec's functions and state
    // The sample buffer: history in [0, end), the next sample to play at `current` (down to
    // -S); [current, end) is decoded but not yet played.
    int16_t speech[kJitterBufHistoryMax];
    int32_t end;
    int32_t current;
    uint32_t endTimestamp;       // just past the last buffered sample
    uint32_t playoutTimestamp;   // of the sample at the play point
    int16_t lastFrameLength;
    int16_t lastMode;            // decision codes, 0x200 added after a call without decoding
    int16_t muteFactor;          // Q14
    int16_t overlap;             // 5 m
    int16_t samplesAhead;        // produced ahead of schedule
    uint32_t startTimestamp;     // of the current codec
    void* cngDecoder;            // the RFC 3389 decoder's state, null when none
    JitterBufToneGenerator tone;
    int16_t toneEvent;  // of the tone playing
    int16_t toneVolume;
    int32_t toneEnd;             // history samples before it hold no tone
    int16_t callsWithoutVad;
    // The voice-activity hook.
    void* vadState;
    JitterBufVadInitFn vadInit;
    JitterBufVadSetModeFn vadSetMode;
    JitterBufVadDetectFn vadDetect;
    int32_t vadMode;
    uint8_t vadEnabled;
    uint8_t lastVadDecision;  // 1 active
    // Concealment, the background-noise model and the operation counters; the concealment's
    // consecutive-expand count is the signal half's.
    JitterBufConcealment conceal;
    JitterBufBackgroundNoise bgn;
    JitterBufSignalCounters counters;
    JitterBufMasterSlaveInfo* masterSlave;  // of the current call; operations that need it fail without
};

// The decision half: packet buffer, codec table, jitter measurement and playout decision.
struct JitterBufDecisionHalf {
    JitterBufInst* self;
    int16_t currentCodecType;  // -1 none
    int16_t currentPayloadType;
    uint32_t playoutTimestamp;  // the reference for late packets
    int16_t timestampsPerCall;
    int32_t sampleRate;
    uint32_t ssrc;
    uint8_t firstPacket;
    uint8_t resetFlag;
    JitterBufCodecDb codecs;
    JitterBufSplitRule splitRule;
    JitterBufPacketBuffer packets;
    uint8_t dtmfPlayout;
    int32_t playoutMode;
    int32_t extraDelayMs;
    uint8_t waiting;  // streaming pre-fill: 1 while waiting
    int16_t prefillPackets;
    JitterBufRtcpState rtcp;
    JitterBufEstimator estimator;
    JitterBufDtmfQueue dtmf;
    JitterBufScaling scaling;
    JitterBufLeadStats lead;
    int16_t comfortNoiseState;  // jbcng: none, RFC 3389 packets, codec-internal
    int32_t comfortNoiseTime;   // timestamps played while concealing or in comfort noise
    int32_t consecutiveExpands;
    int32_t stretchCount;
    int32_t masterSlave;  // the last call ran with a role
    JitterBufDecisionStats stats;
    int16_t reserved[2];  // statistics that nothing sets
    JitterBufQualityState quality;
    uint64_t acceleratedTotalMs;  // intervals the network statistics closed
};

struct JitterBufInst {
    JitterBufSignalHalf signal;
    JitterBufDecisionHalf decision;
    uint8_t histogramFlag;
    int16_t lastError;
    int16_t role;  // 0 none yet, 1 master, 2 slave
};

// Whether an instance lives where it was assigned.
inline bool JitterBuf_Intact(const JitterBufInst* instance) {
    return instance->signal.self == instance && instance->decision.self == instance;
}

// Packet-buffer operations the set-up and the recovery share.
int JitterBufPacketBuffer_Assign(JitterBufPacketBuffer* buffer, int32_t slots, void* memory, int32_t bytes);
void JitterBufPacketBuffer_Flush(JitterBufPacketBuffer* buffer);
// Frees one slot: payload type -1, length, sequence number and timestamp 0.
void JitterBufPacketBuffer_FreeSlot(JitterBufPacketBuffer* buffer, int32_t slot);
// Frees an occupied slot and counts its packet as no longer held.
void JitterBufPacketBuffer_Release(JitterBufPacketBuffer* buffer, int32_t slot);

// The message the decision half writes for the signal half holds this many 16-bit words; a
// payload the message could not carry beside its headers is refused at insertion.
inline constexpr int32_t kJitterBufMessageWords = 2880;
inline constexpr int32_t kJitterBufMessageHeaderWords = 64;
inline constexpr int32_t kJitterBufMaxPayloadBytes =
    (kJitterBufMessageWords - kJitterBufMessageHeaderWords) * 2;

// Stores one packet record; 0, 1 when the buffer had to be flushed to make room, -1 when it
// cannot be stored (unassigned buffer, no payload, a payload larger than the memory or the
// message).
int JitterBufPacketBuffer_Insert(JitterBufPacketBuffer* buffer, const JitterBufPacket& packet);
// Takes the packet of `slot` out into `out` (room for kJitterBufMaxPayloadBytes); 0, -4009,
// -1000 for a slot outside the buffer, -4008 for an empty slot.
int JitterBufPacketBuffer_TakeOut(JitterBufPacketBuffer* buffer, int32_t slot, uint8_t* out, int16_t* length,
                                  int16_t* payloadType, uint16_t* sequence, uint32_t* timestamp,
                                  int16_t* redundancyLevel);
// The packet with the lowest timestamp relative to `now`, dropping (with the flag) those from
// 1 to 299,999 timestamps behind it. Slot and payload type -1 when none; 0 or -4009.
int JitterBufPacketBuffer_FindLowest(JitterBufPacketBuffer* buffer, uint32_t now, bool discardOld,
                                     uint32_t* timestamp, int32_t* slot, int16_t* payloadType);
// Samples held in primary packets.
int32_t JitterBufPacketBuffer_Samples(const JitterBufPacketBuffer* buffer);

// The DTMF queue: reset for a rate with a tolerance (-6001 for another rate); insert a 4-byte
// event payload (-6002 otherwise); the event to play at timestamp `at` (false when none).
int JitterBufDtmf_Reset(JitterBufDtmfQueue* queue, int32_t rate, int16_t tolerance);
int JitterBufDtmf_Insert(JitterBufDtmfQueue* queue, const uint8_t* payload, int32_t length,
                         uint32_t timestamp);
bool JitterBufDtmf_Next(JitterBufDtmfQueue* queue, uint32_t at, int16_t* event, int16_t* volume);

// Starts the RTCP figures afresh with this sequence number as base and highest.
void JitterBufRtcp_Init(JitterBufRtcpState* rtcp, uint16_t sequence);

// The decision half's comfort-noise state.
namespace jbcng {
inline constexpr int16_t kNone = 0;
inline constexpr int16_t kPackets = 1;  // RFC 3389 comfort-noise packets
inline constexpr int16_t kCodec = 2;    // the codec's own
}  // namespace jbcng

// What the signal half reports before each decision, at the start of the message area.
struct JitterBufStatus {
    uint32_t endTimestamp;  // just past the last sample in the speech history
    uint16_t samplesLeft;   // not yet played, less the overlap
    int16_t decoderInfo;    // 1 when the decoder-information function reported a positive value
    int16_t lastMode;       // last operation in the low byte, with the flags below
    int16_t lastFrameLength;
};
// The signal half's last operation in that low byte (time stretching reports its own codes,
// jbstretch).
namespace jbmode {
inline constexpr int16_t kNormal = 0;
inline constexpr int16_t kExpand = 1;
inline constexpr int16_t kMerge = 2;
inline constexpr int16_t kComfortNoise = 5;
inline constexpr int16_t kDtmf = 7;
inline constexpr int16_t kDecodeNoPayload = 8;
inline constexpr int16_t kCodecComfortNoise = 9;
inline constexpr int16_t kFade = 13;
inline constexpr int16_t kError = 16;
}  // namespace jbmode
inline constexpr int16_t kJitterBufNoDecoder = 0x100;
inline constexpr int16_t kJitterBufRanWithoutDecoding = 0x200;
inline constexpr int16_t kJitterBufMasterPlaysDtmf = 0x400;
inline constexpr int16_t kJitterBufHasRole = 0x800;
void JitterBufStatus_Write(int16_t* message, const JitterBufStatus& status);

// The codec record a resynchronising message carries (word 3: its size in bytes, then the
// record), read by both halves through this one layout.
struct JitterBufCodecRecord {
    JitterBufCodecEntry codec;  // functions, state and sample rate of the codec to decode
    uint32_t startTimestamp;
};

// Instruction words (bits 12 to 15 of word 0) and the flags beside them.
namespace jbinstr {
inline constexpr uint16_t kNormal = 0x1000;
inline constexpr uint16_t kMerge = 0x2000;
inline constexpr uint16_t kExpand = 0x3000;
inline constexpr uint16_t kAccelerate = 0x4000;
inline constexpr uint16_t kComfortNoise = 0x5000;
inline constexpr uint16_t kDtmf = 0x6000;
inline constexpr uint16_t kDecodeNoPayload = 0x7000;
inline constexpr uint16_t kCodecComfortNoise = 0x8000;
inline constexpr uint16_t kPreemptiveExpand = 0x9000;
inline constexpr uint16_t kCodecConceal = 0xB000;
inline constexpr uint16_t kCodecConcealAdvance = 0xC000;
inline constexpr uint16_t kRepeat = 0xD000;
inline constexpr uint16_t kRepeatAdvance = 0xE000;
inline constexpr uint16_t kNewCodec = 0x0200;
inline constexpr uint16_t kResetDecoder = 0x0400;
inline constexpr uint16_t kDtmfFollows = 0x0010;
}  // namespace jbinstr

// One playout decision over `message` (kJitterBufMessageWords words) holding the status block;
// writes the instruction message. 0, or a negative code (then the message is incomplete).
int JitterBuf_Decide(JitterBufInst* instance, int16_t* message);
// New rate for a new codec: timestamps per call and the DTMF queue; -5009 for another rate.
int JitterBuf_DecisionSetRate(JitterBufInst* instance, int32_t rate);
