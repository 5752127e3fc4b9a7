// The jitter buffer's entry points that the playout feeder calls: set-up, the codec table,
// packets in, 10 ms blocks out and the timestamp of the sample at the playout point.
//
// The jitter buffer is a set of free functions over one caller-owned memory block per
// instance; it never allocates, takes no lock and owns no thread, so its caller serialises
// every call on an instance. Results are 0 on success and negative on failure.
//
// This build still links a stand-in body (jitter_buf_standin.cpp) that accepts the set-up
// and the codec registrations, drops every packet and never has audio to give, so that
// jitter-buffer mode plays silence. The jitter buffer itself replaces that file and keeps
// these declarations.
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

// Set-up, in the order the caller runs it.
int JitterBuf_AssignSize(int32_t* size);
int JitterBuf_Assign(JitterBufInst** instance, void* memory);
int JitterBuf_GetRecommendedBufferSize(JitterBufInst* instance, const int32_t* codecTypes, int32_t count,
                                       int32_t networkType, int32_t* packets, int32_t* bytes);
int JitterBuf_AssignBuffer(JitterBufInst* instance, int32_t packets, void* memory, int32_t bytes);
int JitterBuf_Init(JitterBufInst* instance, int32_t sampleRate, int32_t histogramFlag);
int JitterBuf_SetPlayoutMode(JitterBufInst* instance, int32_t mode, int32_t packets);
int JitterBuf_SetExtraDelay(JitterBufInst* instance, int32_t ms);
int JitterBuf_SetBgnMode(JitterBufInst* instance, int32_t mode);

// The codec table.
int JitterBuf_CodecDbAdd(JitterBufInst* instance, const JitterBufCodecDef* codec);
int JitterBuf_CodecDbRemove(JitterBufInst* instance, int32_t codecType);

// Running: an RTP packet (header and payload) with its arrival time in samples of the codec's
// rate; one call's worth (10 ms) of samples out, with their count; the RTP timestamp of the
// sample at the playout point.
int JitterBuf_RecIn(JitterBufInst* instance, const uint8_t* packet, int32_t length, uint32_t arrival);
int JitterBuf_RecOut(JitterBufInst* instance, int16_t* out, int16_t* samples);
int JitterBuf_GetSpeechTimeStamp(JitterBufInst* instance, uint32_t* timestamp);
