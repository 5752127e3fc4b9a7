// The inside of one jitter-buffer instance, shared by the jitter buffer's own source files.
// The caller sees only the opaque JitterBufInst of jitter_buf.h and the size it must provide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_codec_db.h"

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

// The signal half: decoding, concealment, time stretching, comfort noise and speech history.
struct JitterBufSignalHalf {
    JitterBufInst* self;
    int16_t msPerCall;
    int16_t samplesPerCall;
    int32_t sampleRate;
    int32_t bgnMode;
    JitterBufCodecEntry decoder;  // the current codec's functions and state
    // The voice-activity hook.
    void* vadState;
    JitterBufVadInitFn vadInit;
    JitterBufVadSetModeFn vadSetMode;
    JitterBufVadDetectFn vadDetect;
    int32_t vadMode;
    uint8_t vadEnabled;
    uint8_t lastVadDecision;  // 1 active
};

// The decision half: packet buffer, codec table, jitter measurement and playout decision.
struct JitterBufDecisionHalf {
    JitterBufInst* self;
    int16_t currentCodecType;  // -1 none
    int16_t currentPayloadType;
    uint32_t lastPlayedTimestamp;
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
    int16_t reserved[2];  // statistics that nothing sets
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
