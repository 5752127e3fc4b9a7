// The share decoder's own cost: 30 pictures of a 1080p libx264 stream through CDSDecoder over
// a codec that decodes with libavcodec, beside libavcodec alone on the same access units
// (goal: at most 1.1 x its time). The difference is the decoder's records, the buffers it
// lends the codec and the screen-share frames it makes.
#include <benchmark/benchmark.h>

#include "asproxy/share_decoders.h"
#include "source/global_context.h"
#include "support/bench_goal.h"
#include "support/h264_stream.h"
#include "tests/source/avcodec_krv_decoder.h"

namespace {

using namespace Corvane;

constexpr int kFrames = 30;

const std::vector<std::vector<uint8_t>>& Stream() {
    static const std::vector<std::vector<uint8_t>> units = bench_h264_access_units(1920, 1080, kFrames);
    return units;
}

class AvcodecShareDecoder final : public CDSDecoder {
public:
    ~AvcodecShareDecoder() override { Uninit(); }

protected:
    int CreateCodecDecoder(ns_avc::krvIDecoder** out, int) override {
        *out = new miravon::test::avcodec_krv_decoder(AV_CODEC_ID_H264);
        return 0;
    }
};

void decode_miravon(benchmark::State& state) {
    if (Stream().size() != kFrames) return state.SkipWithError("ffmpeg with libx264 is needed to make the stream");
    CGlobalContext::Instance().SetExternalSlotMakers(CGlobalContext::BuiltInSlotMakers());
    AvcodecShareDecoder decoder;
    if (!decoder.Init(0, nullptr)) return state.SkipWithError("the decoder did not start");
    uint16_t id = 0;
    for (auto _ : state)
        for (size_t i = 0; i < Stream().size(); ++i) {
            DSFrameDesc frame;
            frame.data = Stream()[i].data();
            frame.length = static_cast<uint32_t>(Stream()[i].size());
            frame.type = i == 0 ? 1 : 0;
            frame.frameId = id;
            frame.referenceId = i == 0 ? id : static_cast<uint16_t>(id - 1);
            ++id;
            IContainer* out = nullptr;
            bool keyFrameNeeded = false;
            if (!decoder.CheckReference(frame) || !decoder.Decode(frame, &out, &keyFrameNeeded))
                return state.SkipWithError("a picture did not decode");
            out->Release();
        }
    state.SetItemsProcessed(state.iterations() * kFrames);
    decoder.Uninit();
}

void decode_libavcodec(benchmark::State& state) {
    if (Stream().size() != kFrames) return state.SkipWithError("ffmpeg with libx264 is needed to make the stream");
    bench_decode_with_libavcodec(state, Stream());
}

const bool kGoal = bench_goal("share_decoder_decode_1080p", 1.0 / 1.1);

}  // namespace

BENCHMARK(decode_miravon)->Name("share_decoder_decode_1080p/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK(decode_libavcodec)->Name("share_decoder_decode_1080p/libavcodec")->Unit(benchmark::kMillisecond);
