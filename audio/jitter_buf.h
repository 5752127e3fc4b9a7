// The jitter buffer's entry points that the playout feeder calls: set-up, the codec table,
// packets in, 10 ms blocks out and the timestamp of the sample at the playout point.
//
// The jitter buffer is a set of free functions over one caller-owned memory block per
// instance; it never allocates, takes no lock and owns no thread, so its caller serialises
// every call on an instance. Results are 0 on success and negative on failure.
//
#pragma once

#include <cstdint>

// One instance, laid out by the jitter buffer in memory of the size JitterBuf_AssignSize
// reports.
struct JitterBufInst;

// Decoder functions of the codec table; each gets the codec's state first.
// decode: payload, length, output samples, out speech type (1 speech, 2 comfort noise)
//   → samples written, negative on failure.
using JitterBufDecodeFn = int (*)(void* state, const uint8_t* payload, int16_t length, int16_t* out,
                                  int16_t* speechType);
// concealment: output samples, frames to conceal → samples written.
using JitterBufConcealFn = int (*)(void* state, int16_t* out, int16_t frames);
// init, late packet, bandwidth update, decoder information, decoder error.
using JitterBufInitFn = int (*)(void* state);
using JitterBufLatePacketFn = int (*)(void* state, const uint8_t* payload, int16_t length);
using JitterBufDecoderInfoFn = int16_t (*)(void* state);
using JitterBufBandwidthFn = int (*)(void* state, const uint8_t* payload, int16_t length, uint16_t sequence,
                                     uint32_t timestamp, uint32_t arrival);
using JitterBufDecoderErrorFn = int16_t (*)(void* state);
using JitterBufSpareFn = void (*)();

// An outside voice-activity detector: init(state), set-mode(state, mode), and
// detect(state, rate, samples, length) → non-zero for an active block.
using JitterBufVadInitFn = int (*)(void* state);
using JitterBufVadSetModeFn = int (*)(void* state, int32_t mode);
using JitterBufVadDetectFn = int (*)(void* state, int32_t rate, const int16_t* samples, int16_t length);

// What a master instance tells its slave for the same 10 ms period.
struct JitterBufMasterSlaveInfo {
    int32_t role;  // 0 none, 1 master, 2 slave
    int32_t extra;
    int16_t instruction;
    int16_t concealLag[2];
    int16_t stretchLag;
    uint32_t endTimestamp;
    int16_t samplesLeft;
};

// One codec of the table. Function slots may be null.
struct JitterBufCodecDef {
    int32_t codecType = 0;  // 1..36
    int16_t payloadType = 0;
    JitterBufDecodeFn decode = nullptr;
    JitterBufDecodeFn decodeRedundant = nullptr;
    JitterBufConcealFn conceal = nullptr;
    JitterBufInitFn init = nullptr;
    JitterBufLatePacketFn latePacket = nullptr;
    JitterBufDecoderInfoFn decoderInfo = nullptr;
    JitterBufSpareFn spare = nullptr;
    JitterBufBandwidthFn bandwidthUpdate = nullptr;
    JitterBufDecoderErrorFn decoderError = nullptr;
    void* state = nullptr;
    uint16_t sampleRate = 0;
};

// A header the caller has already parsed, for JitterBuf_RecInHeader.
struct JitterBufRtpHeader {
    int16_t payloadType;
    uint16_t sequenceNumber;
    uint32_t timestamp;
    uint32_t ssrc;
};

// RTCP receiver figures (RFC 3550).
struct JitterBufRtcpStats {
    uint16_t fractionLost;
    uint32_t cumulativeLost;
    uint32_t extendedHighest;
    uint32_t jitter;
};

// Short-term network figures since the previous query; rates in Q14 (16384 = 1.0).
struct JitterBufNetworkStats {
    uint16_t currentBufferSize;    // ms
    uint16_t preferredBufferSize;  // ms
    uint16_t packetLossRate;
    uint16_t discardRate;
    uint16_t expandRate;
    uint16_t preemptiveRate;
    uint16_t accelerateRate;
};

// Long-term figures, in this order (ms unless said otherwise).
struct JitterBufJitterStats {
    uint32_t levelMinMs;
    uint32_t levelMaxMs;
    uint32_t levelMeanMs;
    uint32_t stretches;  // accelerate or pre-emptive expand done
    uint32_t discardedMs;
    uint32_t acceleratedMs;
    uint32_t flushedMs;
    uint32_t comfortNoiseMs;  // comfort noise or concealment before packets resumed
    uint32_t concealVoiceMs;
    uint32_t concealNoVoiceMs;
    uint32_t concealOver120Ms;  // concealment periods, each in its largest bucket
    uint32_t concealOver250Ms;
    uint32_t concealOver500Ms;
    uint32_t concealOver2000Ms;
    uint32_t longestConcealMs;
    uint32_t interArrivalOver500Ms;  // packet inter-arrival times, each in its largest bucket
    uint32_t interArrivalOver1000Ms;
    uint32_t interArrivalOver2000Ms;
    uint32_t longestInterArrivalMs;
    uint32_t leadMinMs;  // of an arriving packet over the playout point
    uint32_t leadMaxMs;
    uint32_t leadMeanMs;
    uint32_t codecConcealCalls;
    uint32_t sequenceJumps;  // of 4 to 29 when taking packets out
    uint32_t fecPlayed;      // FEC copies played and redundant payloads decoded as such
};

// The worst 10-second interval since the last report.
struct JitterBufQualityReport {
    uint16_t lossPermille;  // tenths of a percent
    uint16_t packets;       // counted in all scored intervals since the last report (low part)
    uint16_t score;         // x 10
    uint32_t reserved;      // always 0
    uint32_t fecPermille;
    uint32_t meanInterArrivalMs;
    uint32_t meanLevel;   // packets
    uint32_t longestGap;  // packets
    uint32_t burstPermille;
    uint32_t longestInterArrivalMs;
    uint32_t delayMs;  // as the caller gave it
};

// The codes an instance records as its last error (JitterBuf_GetErrorCode); inner routines
// report them negated.
namespace jbrc {
inline constexpr int16_t kOtherError = 1;
inline constexpr int16_t kFaultyInstruction = 1001;
inline constexpr int16_t kFaultyNetworkType = 1002;
inline constexpr int16_t kFaultyDelayValue = 1003;
inline constexpr int16_t kFaultyPlayoutMode = 1004;
inline constexpr int16_t kCorruptInstance = 1005;
inline constexpr int16_t kIllegalMasterSlaveSwitch = 1006;
inline constexpr int16_t kMasterSlaveError = 1007;
inline constexpr int16_t kInnerFailure = 1000;  // an inner routine's plain -1
inline constexpr int16_t kUnknownBufstatDecision = 2001;
inline constexpr int16_t kRecoutErrorDecoding = 2002;
inline constexpr int16_t kRecoutSampleUnderrun = 2003;
inline constexpr int16_t kRecoutDecodedTooMuch = 2004;
inline constexpr int16_t kRecinCngError = 3001;
inline constexpr int16_t kPbufferInitError = 4001;
inline constexpr int16_t kPbufferInsertWhole = 4006;
inline constexpr int16_t kPbufferInsertSampleBlock = 4002;
inline constexpr int16_t kPbufferInsertSampleRest = 4003;
inline constexpr int16_t kPbufferInsertFrame = 4004;
inline constexpr int16_t kPbufferInsertFrameRest = 4005;
inline constexpr int16_t kPbufferNonexistingPacket = 4008;
inline constexpr int16_t kPbufferNotInitialized = 4009;
inline constexpr int16_t kAmbiguousIlbcFrameSize = 4010;
inline constexpr int16_t kCodecDbFull = 5001;
inline constexpr int16_t kCodecDbNotExist = 5002;  // 5002 to 5005 by the lookup that failed
inline constexpr int16_t kCodecDbNotExistPayload = 5003;
inline constexpr int16_t kCodecDbNotExistType = 5004;
inline constexpr int16_t kCodecDbNotExistRemove = 5005;
inline constexpr int16_t kCodecDbUnknownCodec = 5006;
inline constexpr int16_t kCodecDbPayloadTaken = 5007;
inline constexpr int16_t kCodecDbUnsupportedCodec = 5008;
inline constexpr int16_t kCodecDbUnsupportedFs = 5009;
inline constexpr int16_t kDtmfParameterError = 6001;
inline constexpr int16_t kDtmfInsertError = 6002;
inline constexpr int16_t kDtmfUnknownRate = 6003;
inline constexpr int16_t kRedSplitError = 7002;
inline constexpr int16_t kRtpTooShortPacket = 7003;
inline constexpr int16_t kRtpCorruptPacket = 7004;
}  // namespace jbrc

// Playout modes (JitterBuf_SetPlayoutMode). Normal and streaming hold the delay at the
// estimator's target by time stretching; streaming first waits for a pre-fill of packets. The
// other two never stretch: a missing packet is concealed by the codec, or repeated.
namespace jbplayout {
inline constexpr int32_t kNormal = 0;
inline constexpr int32_t kCodecConceal = 1;
inline constexpr int32_t kRepeat = 2;
inline constexpr int32_t kStreaming = 3;
}  // namespace jbplayout

// Background-noise modes (JitterBuf_SetBgnMode).
namespace jbbgn {
inline constexpr int32_t kKeep = 0;
inline constexpr int32_t kFadeOut = 1;  // faded out during long concealment
inline constexpr int32_t kNone = 2;
}  // namespace jbbgn

// Set-up, in the order the caller runs it.
int JitterBuf_AssignSize(int32_t* size);
int JitterBuf_Assign(JitterBufInst** instance, void* memory);
int JitterBuf_GetRecommendedBufferSize(JitterBufInst* instance, const int32_t* codecTypes, int32_t count,
                                       int32_t networkType, int32_t* packets, int32_t* bytes);
int JitterBuf_AssignBuffer(JitterBufInst* instance, int32_t packets, void* memory, int32_t bytes);
int JitterBuf_Init(JitterBufInst* instance, int32_t sampleRate, int32_t histogramFlag);
int JitterBuf_SetPlayoutMode(JitterBufInst* instance, int32_t mode, int32_t packets);
int JitterBuf_SetExtraDelay(JitterBufInst* instance, int32_t ms);
// Background noise: 0 keep it, 1 fade it out during long concealment, 2 none.
int JitterBuf_SetBgnMode(JitterBufInst* instance, int32_t mode);
int JitterBuf_GetBgnMode(JitterBufInst* instance, int32_t* mode);
// Queuing and playing of received DTMF events; off after JitterBuf_Assign.
int JitterBuf_SetDtmfPlayout(JitterBufInst* instance, int32_t on);
// Installs a detector after JitterBuf_Init (which removes it). With the state and all three
// functions given it is initialised at once (init, then set-mode with the stored mode); a
// failure drops it and returns the OR of the two results.
int JitterBuf_SetVadInstance(JitterBufInst* instance, void* state, JitterBufVadInitFn init,
                             JitterBufVadSetModeFn setMode, JitterBufVadDetectFn detect);
// Stores the mode; with a detector, its set-mode result.
int JitterBuf_SetVadMode(JitterBufInst* instance, int32_t mode);

// The codec table.
int JitterBuf_CodecDbAdd(JitterBufInst* instance, const JitterBufCodecDef* codec);
int JitterBuf_CodecDbRemove(JitterBufInst* instance, int32_t codecType);
int JitterBuf_CodecDbReset(JitterBufInst* instance);
int JitterBuf_CodecDbGetSizeInfo(JitterBufInst* instance, int16_t* used, int16_t* capacity);
int JitterBuf_CodecDbGetCodecInfo(JitterBufInst* instance, int16_t position, int32_t* codecType);

// Running: an RTP packet (header and payload) with its arrival time in samples of the codec's
// rate; one call's worth (10 ms) of samples out, with their count; the RTP timestamp of the
// sample at the playout point.
int JitterBuf_RecIn(JitterBufInst* instance, const uint8_t* packet, int32_t length, uint32_t arrival);
int JitterBuf_RecInHeader(JitterBufInst* instance, const JitterBufRtpHeader* header, const uint8_t* payload,
                          int32_t length, uint32_t arrival);
int JitterBuf_RecOut(JitterBufInst* instance, int16_t* out, int16_t* samples);
// The same for a pair of instances that play one call together: the master decides, the slave
// follows its instruction and lags through `info`. The first call fixes an instance's role.
int JitterBuf_RecOutMasterSlave(JitterBufInst* instance, int16_t* out, int16_t* samples,
                                JitterBufMasterSlaveInfo* info, int16_t isMaster);
// One call's worth without decoding any packet: concealment or background noise.
int JitterBuf_RecOutNoDecode(JitterBufInst* instance, int16_t* out, int16_t* samples);
// Drops the buffered packets and the speech history; the next packet starts a new stream.
int JitterBuf_FlushBuffers(JitterBufInst* instance);
// RTCP figures, starting a new reporting interval or not.
int JitterBuf_GetRtcpStatistics(JitterBufInst* instance, JitterBufRtcpStats* stats);
int JitterBuf_GetRtcpStatisticsNoReset(JitterBufInst* instance, JitterBufRtcpStats* stats);
int JitterBuf_GetSpeechTimeStamp(JitterBufInst* instance, uint32_t* timestamp);
// 0 speech, 1 concealment still audible, 2 comfort noise, 3 faded concealment or a call
// without decoding, 4 judged passive by the voice-activity detector.
int JitterBuf_GetSpeechOutputType(JitterBufInst* instance, int32_t* type);

// Statistics. Delays in ms: what the buffer holds now, and what it aims for.
int JitterBuf_GetCurrentDelay(JitterBufInst* instance, uint16_t* ms);
int JitterBuf_GetTargetDelay(JitterBufInst* instance, uint16_t* ms);
// Figures since the previous call, which starts a new interval.
int JitterBuf_GetNetworkStatistics(JitterBufInst* instance, JitterBufNetworkStats* stats);
int JitterBuf_GetJitterStatistics(JitterBufInst* instance, JitterBufJitterStats* stats);
int JitterBuf_ResetJitterStatistics(JitterBufInst* instance);
// Packets dropped for arriving after their time had played, since the last reset of the
// long-term figures.
int JitterBuf_GetDiscardedPackets(JitterBufInst* instance, int32_t* count);
// Scores the last 10 s when they have passed; with `report` set copies the worst interval out
// and starts a new worst-interval record.
int JitterBuf_GetQualityReport(JitterBufInst* instance, JitterBufQualityReport* out, int32_t delayMs,
                               uint8_t report);
// Hands the whole ms of audio produced ahead of schedule (at most one call's) to the caller.
int JitterBuf_TakeAheadTime(JitterBufInst* instance, int16_t* remainingMs, int16_t* takenMs, uint8_t* taken);

// Small queries: the master/slave block's size; the streaming pre-fill state (1 while
// waiting); two frame constants (240 and 1, no instance needed); two statistics never set (0).
int JitterBuf_GetMasterSlaveInfoSize();
int JitterBuf_GetWaitState(JitterBufInst* instance, uint8_t* waiting);
int JitterBuf_GetFrameConstants(int16_t* samples, uint8_t* flag);
int JitterBuf_GetReservedPair(JitterBufInst* instance, int16_t* first, int16_t* second);

// Errors and identity. GetErrorCode: the last recorded code, -1 for a null instance.
// GetErrorName: the name of a code of either sign into text[0, length) (an empty string when
// it does not fit); 0 for a known code, -1 for an unknown one ("UNKNOWN_ERROR") and for a null
// buffer or a length of 0 or less. GetVersion writes "3.3.0" (6 bytes with its terminator).
int JitterBuf_GetErrorCode(JitterBufInst* instance);
int JitterBuf_GetErrorName(int32_t code, char* text, int32_t length);
int JitterBuf_GetVersion(char* text);
