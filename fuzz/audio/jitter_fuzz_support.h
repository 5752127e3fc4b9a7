// What the jitter buffer's fuzz targets share: the input reader and the registration of one
// codec of the table.
#pragma once

#include <cstddef>
#include <cstdint>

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
