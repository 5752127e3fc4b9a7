// The jitter buffer's codec table: for each registered codec its payload type, sample rate,
// decoder functions and decoder state, at dense positions in registration order, and per
// codec type the rule that cuts a received packet into frames. Lives inside the instance; the
// results are 0 or the negated code of jitter_buf.h.
#pragma once

#include <cstdint>

#include "audio/jitter_buf.h"

inline constexpr int kJitterBufCodecTypes = 37;  // types 0..36; 0 is never registered
inline constexpr int kJitterBufCodecCapacity = 47;
inline constexpr int32_t kJitterBufCodecComfortNoise = 13;

struct JitterBufCodecEntry {
    int16_t payloadType;
    uint16_t sampleRate;
    JitterBufDecodeFn decode;
    JitterBufDecodeFn decodeRedundant;
    JitterBufConcealFn conceal;
    JitterBufInitFn init;
    JitterBufLatePacketFn latePacket;
    JitterBufDecoderInfoFn decoderInfo;
    JitterBufSpareFn spare;
    JitterBufBandwidthFn bandwidthUpdate;
    JitterBufDecoderErrorFn decoderError;
    void* state;
};

struct JitterBufCodecDb {
    int16_t position[kJitterBufCodecTypes];  // -1 when the type is not registered
    int16_t count;
    JitterBufCodecEntry entries[kJitterBufCodecCapacity];
    int16_t comfortNoisePayloadTypes[4];  // 8, 16, 32 and 48 kHz; -1 when unset
};

// How a received packet of a codec is cut: code -1 whole; below -10 sample-based with
// `value` the shift (n bytes cover 2n >> shift timestamps); 0 or more fixed frames of `code`
// bytes covering `value` timestamps each.
struct JitterBufSplitRule {
    int16_t code;
    int16_t value;
};

void JitterBufCodecDb_Reset(JitterBufCodecDb* db);
int JitterBufCodecDb_Add(JitterBufCodecDb* db, const JitterBufCodecDef& codec);
int JitterBufCodecDb_Remove(JitterBufCodecDb* db, int32_t codecType);
// The lowest codec type registered with this payload type; else 13 for a comfort-noise
// payload type; else -5004.
int JitterBufCodecDb_TypeOfPayload(const JitterBufCodecDb* db, int16_t payloadType);
// The payload type registered for the type, or -5003.
int JitterBufCodecDb_PayloadOfType(const JitterBufCodecDb* db, int32_t codecType);
// The entry of a registered type into *entry; zeroed and -5002 otherwise.
int JitterBufCodecDb_Entry(const JitterBufCodecDb* db, int32_t codecType, JitterBufCodecEntry* entry);
// The rate of a payload type (a comfort-noise payload type gives its slot's rate); 0 when unknown.
int32_t JitterBufCodecDb_RateOfPayload(const JitterBufCodecDb* db, int16_t payloadType);
bool JitterBufCodecDb_IsComfortNoise(const JitterBufCodecDb* db, int16_t payloadType);
// The split rule of a type; type 3 needs the payload length. -5006 for a type without one,
// -4010 for a type-3 length that is no multiple of either frame size.
int JitterBufCodecDb_SplitRule(int32_t codecType, int32_t payloadLength, JitterBufSplitRule* rule);
// The per-packet bytes and packet count the packet buffer should hold for a type; false for a
// type outside 1..36.
bool JitterBufCodecDb_BufferNeeds(int32_t codecType, int32_t* bytes, int32_t* packets);
