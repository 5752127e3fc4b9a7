// A jitter-buffer instance laid out in memory the test owns, with its packet memory, started
// at a rate; the fixtures register their codecs on it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/jitter_buf.h"

namespace miravon::test {

class owned_jitter_buf {
public:
    owned_jitter_buf(int32_t rate, int32_t slots, int32_t bytes) {
        int32_t size = 0;
        JitterBuf_AssignSize(&size);
        memory_.resize(size_t(size) / sizeof(std::max_align_t) + 1);
        packets_.resize(size_t(bytes) / sizeof(std::max_align_t) + 1);
        EXPECT_EQ(JitterBuf_Assign(&inst_, memory_.data()), 0);
        EXPECT_EQ(JitterBuf_AssignBuffer(inst_, slots, packets_.data(), bytes), 0);
        EXPECT_EQ(JitterBuf_Init(inst_, rate, 0), 0);
    }
    owned_jitter_buf(const owned_jitter_buf&) = delete;
    owned_jitter_buf& operator=(const owned_jitter_buf&) = delete;

    JitterBufInst* get() { return inst_; }
    int error() { return JitterBuf_GetErrorCode(inst_); }

    int in(const std::vector<uint8_t>& packet, uint32_t arrival = 0) {
        return JitterBuf_RecIn(inst_, packet.data(), static_cast<int32_t>(packet.size()), arrival);
    }

protected:
    // Registers a codec: `def`'s functions under the type, payload type and rate given.
    void add(int32_t type, int16_t payloadType, uint16_t rate, JitterBufCodecDef def = {}) {
        def.codecType = type;
        def.payloadType = payloadType;
        def.sampleRate = rate;
        EXPECT_EQ(JitterBuf_CodecDbAdd(inst_, &def), 0) << type;
    }

    JitterBufInst* inst_ = nullptr;

private:
    std::vector<std::max_align_t> memory_;
    std::vector<std::max_align_t> packets_;
};

}  // namespace miravon::test
