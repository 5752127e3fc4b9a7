// What the jitter buffer's fuzz targets share: the input reader, an instance over memory the
// target owns, and the registration of one codec of the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/jitter_buf.h"
#include "fuzz/audio/fuzz_reader.h"

namespace miravon::fuzz {

struct codec {
    int32_t type;
    int16_t payloadType;
    uint16_t rate;
    JitterBufDecodeFn decode = nullptr;
    void* state = nullptr;
};

// An instance with `slots` packets in `bytes` of packet memory, started at 8 kHz.
struct owned_instance {
    std::vector<std::max_align_t> memory;
    std::vector<std::max_align_t> packets;
    JitterBufInst* jb = nullptr;

    owned_instance(int32_t slots, int32_t bytes) {
        int32_t size = 0;
        JitterBuf_AssignSize(&size);
        memory.resize(size_t(size) / sizeof(std::max_align_t) + 1);
        JitterBuf_Assign(&jb, memory.data());
        packets.resize(size_t(bytes) / sizeof(std::max_align_t));
        JitterBuf_AssignBuffer(jb, slots, packets.data(), bytes);
        JitterBuf_Init(jb, 8000, 0);
    }
};

inline void add_codec(JitterBufInst* jb, const codec& c) {
    JitterBufCodecDef def;
    def.codecType = c.type;
    def.payloadType = c.payloadType;
    def.sampleRate = c.rate;
    def.decode = c.decode;
    def.state = c.state;
    JitterBuf_CodecDbAdd(jb, &def);
}

}  // namespace miravon::fuzz
