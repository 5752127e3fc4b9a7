// A jitter-buffer instance with a pass-through codec: 16-bit big-endian linear PCM (RFC 3551
// L16, mono) registered at every rate, whose decoder counts its calls and can be told to fail
// or to report other sample counts. Beside it RED, DTMF and comfort noise, as a stream would
// carry them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_inst.h"

namespace miravon::test::l16 {

// Payload types of the test's registrations.
inline constexpr int16_t kL16At8k = 96;   // codec type 6
inline constexpr int16_t kL16At16k = 97;  // type 7
inline constexpr int16_t kL16At32k = 98;  // type 8
inline constexpr int16_t kL16At48k = 99;  // type 9
inline constexpr int16_t kRed = 100;
inline constexpr int16_t kDtmf = 101;
inline constexpr int16_t kCn = 13;

struct decoder {
    int calls = 0;
    int redundantCalls = 0;
    int inits = 0;
    int fail = 0;           // non-zero: every decode fails
    int16_t errorCode = 0;  // reported by the decoder-error function
    int forceSamples = 0;   // non-zero: report this many samples (written as zeros)
};

inline int decode_l16(decoder* d, const uint8_t* payload, int16_t length, int16_t* out) {
    if (d->fail) return -1;
    if (d->forceSamples) {
        for (int i = 0; i < d->forceSamples; ++i)
            out[i] = 0;
        return d->forceSamples;
    }
    const int n = payload == nullptr ? 0 : length / 2;
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<int16_t>((payload[2 * i] << 8) | payload[2 * i + 1]);
    return n;
}

inline int l16_decode(void* state, const uint8_t* payload, int16_t length, int16_t* out, int16_t* speechType) {
    auto* d = static_cast<decoder*>(state);
    ++d->calls;
    *speechType = 1;
    return decode_l16(d, payload, length, out);
}

inline int l16_decode_redundant(void* state, const uint8_t* payload, int16_t length, int16_t* out,
                                int16_t* speechType) {
    auto* d = static_cast<decoder*>(state);
    ++d->redundantCalls;
    *speechType = 1;
    return decode_l16(d, payload, length, out);
}

inline int l16_init(void* state) {
    ++static_cast<decoder*>(state)->inits;
    return 0;
}

inline int16_t l16_error(void* state) {
    return static_cast<decoder*>(state)->errorCode;
}

// Big-endian 16-bit samples.
inline std::vector<uint8_t> l16_payload(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> p;
    for (const int16_t s : samples) {
        p.push_back(uint8_t(uint16_t(s) >> 8));
        p.push_back(uint8_t(s));
    }
    return p;
}

class instance {
public:
    explicit instance(bool redundantDecoder = false, int32_t startRate = 8000) {
        int32_t size = 0;
        JitterBuf_AssignSize(&size);
        memory_.resize(size_t(size) / sizeof(std::max_align_t) + 1);
        packets_.resize(412800 / sizeof(std::max_align_t) + 1);
        EXPECT_EQ(JitterBuf_Assign(&inst_, memory_.data()), 0);
        EXPECT_EQ(JitterBuf_AssignBuffer(inst_, 600, packets_.data(), 412800), 0);
        EXPECT_EQ(JitterBuf_Init(inst_, startRate, 0), 0);
        const struct {
            int32_t type;
            int16_t payloadType;
            uint16_t rate;
        } codecs[] = {{6, kL16At8k, 8000}, {7, kL16At16k, 16000}, {8, kL16At32k, 32000}, {9, kL16At48k, 48000}};
        for (const auto& c : codecs) {
            JitterBufCodecDef def;
            def.codecType = c.type;
            def.payloadType = c.payloadType;
            def.sampleRate = c.rate;
            def.decode = &l16_decode;
            if (redundantDecoder) def.decodeRedundant = &l16_decode_redundant;
            def.init = &l16_init;
            def.decoderError = &l16_error;
            def.state = &codec;
            EXPECT_EQ(JitterBuf_CodecDbAdd(inst_, &def), 0) << c.type;
        }
        const std::pair<int32_t, int16_t> others[] = {{11, kRed}, {12, kDtmf}, {13, kCn}};
        for (const auto& [type, payloadType] : others) {
            JitterBufCodecDef def;
            def.codecType = type;
            def.payloadType = payloadType;
            def.sampleRate = 8000;
            EXPECT_EQ(JitterBuf_CodecDbAdd(inst_, &def), 0) << type;
        }
    }
    JitterBufInst* get() { return inst_; }
    JitterBufSignalHalf& signal() { return inst_->signal; }
    int error() { return JitterBuf_GetErrorCode(inst_); }
    int mode() { return inst_->signal.lastMode; }

    int in(const std::vector<uint8_t>& packet, uint32_t arrival = 0) {
        return JitterBuf_RecIn(inst_, packet.data(), static_cast<int32_t>(packet.size()), arrival);
    }
    // One call: its result, with the samples in `last`.
    int out() {
        last.assign(480, 0);
        int16_t n = 0;
        const int r = JitterBuf_RecOut(inst_, last.data(), &n);
        last.resize(size_t(n > 0 ? n : 0));
        return r;
    }

    decoder codec;
    std::vector<int16_t> last;

private:
    std::vector<std::max_align_t> memory_;
    std::vector<std::max_align_t> packets_;
    JitterBufInst* inst_ = nullptr;
};

}  // namespace miravon::test::l16
