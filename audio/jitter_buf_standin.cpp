// Stand-in body of the jitter buffer's entry points until the jitter buffer itself lands
// (see jitter_buf.h): set-up and codec registration succeed, packets are dropped, and no
// audio is ever ready, so the playout feeder plays silence in jitter-buffer mode.
#include "audio/jitter_buf.h"

struct JitterBufInst {
    JitterBufInst* self;  // the instance checks that it lives where it was assigned
};

namespace {

bool live(const JitterBufInst* instance) {
    return instance != nullptr && instance->self == instance;
}

}  // namespace

int JitterBuf_AssignSize(int32_t* size) {
    if (size == nullptr) return -1;
    *size = static_cast<int32_t>(sizeof(JitterBufInst));
    return 0;
}

int JitterBuf_Assign(JitterBufInst** instance, void* memory) {
    if (instance == nullptr || memory == nullptr) return -1;
    auto* inst = static_cast<JitterBufInst*>(memory);
    inst->self = inst;
    *instance = inst;
    return 0;
}

// The stand-in keeps no packets, so it asks for no packet memory.
int JitterBuf_GetRecommendedBufferSize(JitterBufInst*, const int32_t*, int32_t, int32_t, int32_t*, int32_t*) {
    return -1;
}

int JitterBuf_AssignBuffer(JitterBufInst* instance, int32_t, void*, int32_t) {
    return live(instance) ? 0 : -1;
}

int JitterBuf_Init(JitterBufInst* instance, int32_t, int32_t) {
    return live(instance) ? 0 : -1;
}

int JitterBuf_SetPlayoutMode(JitterBufInst* instance, int32_t, int32_t) {
    return live(instance) ? 0 : -1;
}

int JitterBuf_SetExtraDelay(JitterBufInst* instance, int32_t) {
    return live(instance) ? 0 : -1;
}

int JitterBuf_SetBgnMode(JitterBufInst* instance, int32_t) {
    return live(instance) ? 0 : -1;
}

int JitterBuf_CodecDbAdd(JitterBufInst* instance, const JitterBufCodecDef* codec) {
    return live(instance) && codec != nullptr ? 0 : -1;
}

int JitterBuf_CodecDbRemove(JitterBufInst* instance, int32_t) {
    return live(instance) ? 0 : -1;
}

int JitterBuf_RecIn(JitterBufInst* instance, const uint8_t* packet, int32_t, uint32_t) {
    return live(instance) && packet != nullptr ? 0 : -1;
}

int JitterBuf_RecOut(JitterBufInst*, int16_t*, int16_t*) {
    return -1;  // nothing to play
}

int JitterBuf_GetSpeechTimeStamp(JitterBufInst*, uint32_t*) {
    return -1;
}
