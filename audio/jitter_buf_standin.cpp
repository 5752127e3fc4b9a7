// Stand-in bodies of packet reception and the 10 ms step until they land: a live instance
// accepts every packet and drops it, and no audio is ever ready, so the playout feeder plays
// silence in jitter-buffer mode.
#include "audio/jitter_buf.h"
#include "audio/jitter_buf_inst.h"

namespace {

bool Live(JitterBufInst* instance) {
    if (instance == nullptr) return false;
    if (JitterBuf_Intact(instance)) return true;
    instance->lastError = -jbrc::kCorruptInstance;
    return false;
}

}  // namespace

int JitterBuf_RecIn(JitterBufInst* instance, const uint8_t* packet, int32_t, uint32_t) {
    return Live(instance) && packet != nullptr ? 0 : -1;
}

int JitterBuf_RecOut(JitterBufInst* instance, int16_t*, int16_t*) {
    Live(instance);
    return -1;  // nothing to play
}

int JitterBuf_GetSpeechTimeStamp(JitterBufInst*, uint32_t*) {
    return -1;
}
