/*
 * Turns a buffer of samples in one of five encodings into 16-bit PCM, interleaved whenever the
 * input was planar. Formats 0 to 4 are converted in their given order, and 5 to 9 hold the same
 * encodings with one channel after another. The output size is checked first, then each sample
 * goes through ConvertSample. A result of 0 means success, but also an unknown format or no whole
 * sample, and then nothing is written.
 */
#include "audio/pcm_convert.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

struct SampleFormat {
    int bytes;     // of one input sample
    int capacity;  // needed output bytes: srcBytes × num / den
    int den;
};

// By format modulo 5.
constexpr SampleFormat kFormats[] = {
    {1, 2, 1},  // 8-bit unsigned
    {2, 1, 1},  // 16-bit signed
    {4, 1, 2},  // 24 bits in 32
    {4, 1, 2},  // float
    {8, 1, 4},  // double
};

int16_t Saturate(double v) {
    // NaN fails both comparisons below, and casting it to an integer is undefined.
    if (std::isnan(v)) return 0;
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<int16_t>(v);  // toward zero
}

int16_t ConvertSample(const uint8_t* p, int kind) {
    switch (kind) {
        case 0:
            return static_cast<int16_t>((int(p[0]) - 128) * 256);
        case 1:
            return static_cast<int16_t>(p[0] | p[1] << 8);
        case 2: {
            const int32_t s = static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 |
                                                   uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
            // Bits 8 to 23 remain: 0x00123456 gives 0x1234, and the top byte falls away in the
            // cast.
            return static_cast<int16_t>(s >> 8);
        }
        case 3: {
            float f;
            std::memcpy(&f, p, sizeof f);
            return Saturate(f);
        }
        default: {
            double d;
            std::memcpy(&d, p, sizeof d);
            return Saturate(d);
        }
    }
}

}  // namespace

int ConvertToPcm16(const void* src, int srcBytes, void* dst, int dstCapacity, int format, int channels) {
    if (format < 0 || format > 9) return 0;
    if (srcBytes < 0 || dstCapacity < 0) return -1;
    const SampleFormat& f = kFormats[format % 5];
    // Widened to 64 bits because 8-bit input doubles srcBytes, which can pass the int range.
    const int64_t needed = int64_t(srcBytes) * f.capacity / f.den;
    if (dstCapacity < needed) return -1;
    const bool planar = format >= 5;
    if (planar && channels < 1) return -1;
    const int samples = srcBytes / f.bytes;
    if (samples == 0) return 0;
    if (src == nullptr || dst == nullptr) return -1;
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    auto put = [out](int i, int16_t v) { std::memcpy(out + 2 * i, &v, sizeof v); };
    if (!planar) {
        for (int i = 0; i < samples; ++i)
            put(i, ConvertSample(in + i * f.bytes, format % 5));
        return 0;
    }
    // Frame i, channel c takes input sample c × (samples / channels) + i.
    const int frames = samples / channels;
    // Samples beyond the last whole frame are dropped: 7 in stereo give 3 frames.
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            put(i * channels + c, ConvertSample(in + (c * frames + i) * f.bytes, format % 5));
    return 0;
}
