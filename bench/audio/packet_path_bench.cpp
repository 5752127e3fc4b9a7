// One 10 ms request of the packet path as the AirPlay session drives it: a 10 ms frame of
// 44.1 kHz stereo inserted and decoded by copying, the request filled at 48 kHz stereo
// (decode, layout, resampling, level meter), beside speexdsp (quality 3) resampling the
// same block alone. Goal: at most twice speexdsp's time.
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "audio/playout_feeder.h"
#include "support/bench_goal.h"

namespace {

// Measures a full insert-and-request round against a bare resampling loop, both fed the same block
// of test tones. The feeder is configured and primed with three packets before timing, then each
// pass puts one packet in and takes one 10 ms block out, so the queue neither drains nor piles up.
// Packet and decoder are tied together by payload type 10, and the packet payload points straight
// into the sample vector, which must outlive the loop.
constexpr int kInFrames = 441;
constexpr int kOutFrames = 480;

// The ratio is a speed: at most twice the time means at least half the speed, 0.5.
[[maybe_unused]] const bool goal = bench_goal("packet_request_10ms", 1 / 2.0, "speexdsp");

// In 10 ms the left tone makes 10 whole cycles and the right one 5, so the block can be repeated
// end to end without a jump in the waveform.
std::vector<int16_t> block() {
    std::vector<int16_t> v(kInFrames * 2);
    for (int i = 0; i < kInFrames; ++i) {
        const double t = double(i) / 44100;
        v[size_t(2 * i)] = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 1000 * t));
        v[size_t(2 * i + 1)] = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 500 * t));
    }
    return v;
}

// The length is in bytes and the result in 16-bit values over both channels: 1764 bytes give 882
// samples, which is 441 stereo frames. The cap keeps the copy inside the output buffer.
int copy_decode(void*, const uint8_t* payload, int length, int16_t* out, int capacity) {
    const int samples = std::min(length / 2, capacity);
    std::memcpy(out, payload, sizeof(int16_t) * size_t(samples));
    return samples;
}

void packet_request_ours(benchmark::State& state) {
    PlayoutFeeder feeder;
    feeder.SetOutputRate(48000);
    feeder.SetOutputChannels(2);
    feeder.SetBufferingLimits(0, 1000);
    PlayoutDecoderEntry entry{};
    entry.directDecode = &copy_decode;
    entry.sampleRate = 44100;
    entry.channels = 2;
    entry.payloadType = 10;
    feeder.AddDecoder(entry);
    const std::vector<int16_t> pcm = block();
    PlayoutPacket packet;
    packet.payloadType = 10;
    packet.payload = reinterpret_cast<const uint8_t*>(pcm.data());
    packet.length = uint32_t(pcm.size() * 2);
    uint16_t sequence = 0;
    // Sequence and time must advance together, one step per 10 ms. The 16-bit sequence wraps from
    // 65535 to 0 in long runs.
    auto insert = [&] {
        packet.sequence = sequence++;
        packet.timeMs += 10;
        return feeder.InsertPacket(packet);
    };
    for (int i = 0; i < 3; ++i)
        insert();  // the buffering target
    for (auto _ : state) {
        if (insert() != 0) state.SkipWithError("refused");
        feeder.RequestPlayoutData(kOutFrames);
    }
    // A request that decoded nothing would be cheaper and make the timing meaningless, so the run
    // is rejected when fewer frames were decoded than requests made.
    if (feeder.GetPacketPathState().decodedFrames < state.iterations()) state.SkipWithError("not decoding");
}
BENCHMARK(packet_request_ours)->Name("packet_request_10ms/miravon");

void packet_request_speexdsp(benchmark::State& state) {
    int error = 0;
    SpeexResamplerState* s = speex_resampler_init(2, 44100, 48000, 3, &error);
    const std::vector<int16_t> pcm = block();
    std::vector<int16_t> out(kOutFrames * 2 + 64);
    for (auto _ : state) {
        // The call overwrites both lengths with what it consumed and produced, so they are set
        // afresh in each pass. The limit of 512 frames is exactly the 1024 values that the buffer
        // holds.
        spx_uint32_t in_len = kInFrames;
        spx_uint32_t out_len = kOutFrames + 32;
        speex_resampler_process_interleaved_int(s, pcm.data(), &in_len, out.data(), &out_len);
        benchmark::DoNotOptimize(out.data());
    }
    speex_resampler_destroy(s);
}
BENCHMARK(packet_request_speexdsp)->Name("packet_request_10ms/speexdsp");

}  // namespace
