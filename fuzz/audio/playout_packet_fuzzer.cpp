// Packet mode of the playout feeder under arbitrary inserts and fills: payload types of every
// sizing class and arbitrary ones (113 and 114 carrying arbitrary Opus bytes, 110 to 112
// going through the SILK search), arbitrary sequence numbers, times and lengths, interleaved
// with device requests of arbitrary length at an arbitrary output format. The feeder never
// reads or writes outside its areas, answers only its documented codes, and a request gives
// its whole block.
//
// Input: output rate index and channels (1 byte each), then operations: a kind byte, then
//   insert: payload-type byte, sequence (2 bytes), time (2 bytes), length (2 bytes, modulo
//           7,800), the payload (what is left when the input is shorter);
//   fill:   frames (2 bytes, modulo 2,000);
//   control: one byte choosing a reset, a last sequence number or a decoder format change.
#include <opus/opus.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/playout_feeder.h"

namespace {

constexpr int kRates[] = {8000, 16000, 32000, 44100, 48000, 96000, 1000, 22050};
constexpr int32_t kPayloadTypes[] = {0, 8, 9, 10, 11, 18, 96, 110, 111, 112, 113, 114};

int copy_decode(void*, const uint8_t* payload, int length, int16_t* out, int capacity) {
    const int samples = length / 2 < capacity ? length / 2 : capacity;
    std::memcpy(out, payload, sizeof(int16_t) * size_t(samples));
    return samples;
}

// Every byte a huge number of samples: the areas behind the decoder must hold.
int spread_decode(void*, const uint8_t* payload, int length, int16_t* out, int capacity) {
    const int samples = length * 64 < capacity ? length * 64 : capacity;
    for (int i = 0; i < samples; ++i)
        out[i] = static_cast<int16_t>(payload[i / 64] << 8);
    return samples;
}

int opus_direct_decode(void* ctx, const uint8_t* payload, int length, int16_t* out, int capacity) {
    return opus_decode(static_cast<OpusDecoder*>(ctx), payload, length, out, capacity, 0);
}

struct reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint32_t take(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= uint32_t(at < size ? data[at++] : 0) << (8 * i);
        return v;
    }
};

PlayoutDecoderEntry entry(PlayoutDirectDecodeFn decode, void* ctx, int32_t rate, int32_t channels,
                          int32_t pt) {
    PlayoutDecoderEntry e{};
    e.directDecode = decode;
    e.ctx = ctx;
    e.sampleRate = rate;
    e.channels = channels;
    e.payloadType = pt;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    reader in{data, size};
    PlayoutFeeder feeder;
    const int rate = kRates[in.take(1) % std::size(kRates)];
    const int channels = 1 + int(in.take(1) % 6);
    feeder.SetOutputRate(rate);
    feeder.SetOutputChannels(channels);
    feeder.SetBufferingLimits(int(data[0]) * 4, 1000 + int(data[1]) * 8);

    int error = 0;
    OpusDecoder* opus = opus_decoder_create(48000, 1, &error);
    feeder.AddDecoder(entry(&copy_decode, nullptr, 44100, 2, 10));
    feeder.AddDecoder(entry(&spread_decode, nullptr, 8000, 1, 11));
    feeder.AddDecoder(entry(&opus_direct_decode, opus, 48000, 1, 113));
    feeder.AddDecoder(entry(&copy_decode, nullptr, 16000, 3, 96));
    feeder.AddDecoder(entry(&copy_decode, nullptr, 32000, 1, 112));

    std::vector<uint8_t> block;
    while (in.more()) {
        const uint32_t kind = in.take(1) % 8;
        if (kind < 5) {
            const uint32_t type = in.take(1);
            PlayoutPacket p;
            p.payloadType = type < 240 ? kPayloadTypes[type % std::size(kPayloadTypes)] : int32_t(type);
            p.sequence = static_cast<uint16_t>(in.take(2));
            p.timeMs = in.take(2);
            const size_t wanted = in.take(2) % 7800;
            const size_t length = wanted < in.size - in.at ? wanted : in.size - in.at;
            // A copy of exactly the payload, so that reading past it is caught.
            std::vector<uint8_t> payload(data + in.at, data + in.at + length);
            in.at += length;
            p.payload = payload.empty() ? nullptr : payload.data();
            p.length = static_cast<uint32_t>(payload.size());
            const int r = feeder.InsertPacket(p);
            if (r != 0 && r != -1 && r != -3 && r != -4) std::abort();
        } else if (kind < 7) {
            const int frames = int(in.take(2) % 2000);
            const int r = feeder.RequestPlayoutData(frames);
            if (r == -1) continue;
            if (r != frames) std::abort();
            block.assign(size_t(frames) * 2 * size_t(channels), 0);
            if (feeder.GetPlayoutData(block.data()) != frames) std::abort();
        } else {
            const uint32_t what = in.take(1);
            if (what % 3 == 0) feeder.ResetBuffering();
            if (what % 3 == 1) feeder.SetLastSequence(static_cast<uint16_t>(what * 257));
            if (what % 3 == 2)
                feeder.SetPayloadFormat(kPayloadTypes[what % std::size(kPayloadTypes)],
                                        kRates[(what >> 2) % std::size(kRates)], int(what >> 5) % 4);
        }
    }
    opus_decoder_destroy(opus);  // the feeder decodes no more
    return 0;
}
