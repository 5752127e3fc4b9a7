// Stand-in body of the 10 ms step until the signal half lands: no audio is ever ready, so the
// playout feeder plays silence in jitter-buffer mode while packets fill the packet buffer.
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

int JitterBuf_RecOut(JitterBufInst* instance, int16_t*, int16_t*) {
    Live(instance);
    return -1;  // nothing to play
}

