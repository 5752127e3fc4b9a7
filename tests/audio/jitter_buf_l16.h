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
#include "tests/audio/jitter_buf_owned.h"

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

class instance : public owned_jitter_buf {
public:
    explicit instance(bool redundantDecoder = false, int32_t startRate = 8000)
        : owned_jitter_buf(startRate, 600, 412800) {
        JitterBufCodecDef l16;
        l16.decode = &l16_decode;
        if (redundantDecoder) l16.decodeRedundant = &l16_decode_redundant;
        l16.init = &l16_init;
        l16.decoderError = &l16_error;
        l16.state = &codec;
        add(6, kL16At8k, 8000, l16);
        add(7, kL16At16k, 16000, l16);
        add(8, kL16At32k, 32000, l16);
        add(9, kL16At48k, 48000, l16);
        add(11, kRed, 8000);
        add(12, kDtmf, 8000);
        add(13, kCn, 8000);
    }
    JitterBufSignalHalf& signal() { return inst_->signal; }
    int mode() { return inst_->signal.lastMode; }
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
};

}  // namespace miravon::test::l16
