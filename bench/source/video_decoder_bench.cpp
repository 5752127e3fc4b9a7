// The H.264 framework decoder's own cost, and its square-pixel rescale:
// - 30 pictures of a 1080p libx264 stream through CVideoDecoder2 over a codec that decodes
//   with libavcodec, beside libavcodec alone on the same access units (goal: at most 1.1 x
//   its time): the difference is the node's records, buffer table and frames;
// - the rescale of a 704 x 576 picture at 12:11 to 768 x 576 beside libswscale's bilinear
//   scale (goal: at most 1.5 x).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "source/frame_attributes.h"
#include "source/global_context.h"
#include "source/video_decoder.h"
#include "support/bench_goal.h"
#include "support/h264_stream.h"
#include "tests/source/avcodec_krv_decoder.h"

namespace {

using namespace Corvane;

// Times two jobs, each as a pair of benchmarks whose names share the part before the slash, the
// key under which the goals are registered. Both decoders read the same access units, encoded once
// per process: the node takes them as NAL units split before timing starts, libavcodec takes them
// whole. Both rescalers read equal generated I420 pictures and write into buffers made before
// their loops, so only scaling is timed. If the stream can't be made, both decode benchmarks are
// skipped with an error.
constexpr int kFrames = 30;

// The static makes the first caller pay for the encoding, outside its timed loop, and gives the
// second caller the same bytes. Callers check for exactly kFrames units before using them.
const std::vector<std::vector<uint8_t>>& Stream() {
    static const std::vector<std::vector<uint8_t>> units = bench_h264_access_units(1920, 1080, kFrames);
    return units;
}

// NAL units without start codes, as the node's callers hand them in.
std::vector<VideoDecodeUnit> NalUnits(const std::vector<uint8_t>& au) {
    // The units hold pointers rather than copies, so the bytes of the access unit must outlive
    // them.
    std::vector<VideoDecodeUnit> units;
    for (const auto nal : miravon::test::split_nal_units(au))
        units.push_back({nal.data(), static_cast<uint32_t>(nal.size())});
    return units;
}

class AvcodecNode final : public CVideoDecoder2 {
public:
    AvcodecNode() : CVideoDecoder2(false) {}
    // Uninit is called here because virtual calls made from the base destructor would no longer
    // reach this class's overrides.
    ~AvcodecNode() override { Uninit(); }

protected:
    int CreateCodecDecoder(ns_avc::krvIDecoder** out, int) override {
        *out = new miravon::test::avcodec_krv_decoder(AV_CODEC_ID_H264);
        return 0;
    }
};

void decode_miravon(benchmark::State& state) {
    if (Stream().size() != kFrames) return state.SkipWithError("ffmpeg with libx264 is needed to make the stream");
    // The pointers stored here stay valid for the whole run because Stream() returns a static.
    std::vector<std::vector<VideoDecodeUnit>> units;
    for (const auto& au : Stream())
        units.push_back(NalUnits(au));
    IMemoryBufferAllocator* made = nullptr;
    CreateRecyclableFrameAllocator("bench", &made);
    // Declared before the node, which gets only a raw pointer from it, so it is destroyed after
    // the node.
    const CTvnPtr<IMemoryBufferAllocator> allocator(made);
    AvcodecNode node;
    node.Init(0, nullptr, allocator.get());
    // One node serves all iterations: the stream's first picture follows its last, and node set-up
    // stays out of the time.
    for (auto _ : state)
        for (const auto& au : units) {
            IContainer* frame = nullptr;
            bool severe = false;
            if (!node.Decode(au, &frame, &severe)) return state.SkipWithError("a picture did not decode");
            // Dropping the reference at once keeps pictures from piling up over the iterations.
            frame->Release();
        }
    // An iteration is 30 pictures, so the reported rate is pictures per second.
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void decode_libavcodec(benchmark::State& state) {
    if (Stream().size() != kFrames) return state.SkipWithError("ffmpeg with libx264 is needed to make the stream");
    bench_decode_with_libavcodec(state, Stream());
}

// 704 x 12 / 11 = 768; the height is unchanged.
constexpr int kSourceWidth = 704, kSourceHeight = 576, kSquareWidth = 768;

std::vector<uint8_t> Picture(size_t bytes) {
    std::vector<uint8_t> p(bytes);
    // The cast keeps the low eight bits. The shifted term breaks the 256-byte repeat: byte 0 is 0,
    // while byte 4096 is 28672 + 1, which wraps to 1.
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    return p;
}

void rescale_miravon(benchmark::State& state) {
    const auto src = Picture(size_t{kSourceWidth} * kSourceHeight * 3 / 2);
    std::vector<uint8_t> dst(size_t{kSquareWidth} * kSourceHeight * 3 / 2);
    CVideoProcess process;
    const uint8_t* y = src.data();
    // Planes are packed without padding: U starts at 704 x 576 = 405504 and V a quarter of that
    // later, at 506880.
    const uint8_t* u = y + kSourceWidth * kSourceHeight;
    uint8_t* dy = dst.data();
    uint8_t* du = dy + kSquareWidth * kSourceHeight;
    for (auto _ : state) {
        if (!process.ScaleI420(y, u, u + kSourceWidth * kSourceHeight / 4, kSourceWidth, kSourceWidth / 2,
                               kSourceWidth, kSourceHeight, dy, du, du + kSquareWidth * kSourceHeight / 4,
                               kSquareWidth, kSquareWidth / 2, kSquareWidth, kSourceHeight))
            return state.SkipWithError("the scaler refused");
        // Makes the compiler treat the output as read, so the writes can't be dropped.
        benchmark::ClobberMemory();
    }
}

void rescale_libswscale(benchmark::State& state) {
    const auto src = Picture(size_t{kSourceWidth} * kSourceHeight * 3 / 2);
    std::vector<uint8_t> dst(size_t{kSquareWidth} * kSourceHeight * 3 / 2);
    // Made once outside the loop, so building the scaler's tables isn't timed.
    SwsContext* sws = sws_getContext(kSourceWidth, kSourceHeight, AV_PIX_FMT_YUV420P, kSquareWidth, kSourceHeight,
                                     AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    const uint8_t* in[3] = {src.data(), src.data() + kSourceWidth * kSourceHeight,
                            src.data() + kSourceWidth * kSourceHeight * 5 / 4};
    const int inStride[3] = {kSourceWidth, kSourceWidth / 2, kSourceWidth / 2};
    uint8_t* out[3] = {dst.data(), dst.data() + kSquareWidth * kSourceHeight,
                       dst.data() + kSquareWidth * kSourceHeight * 5 / 4};
    const int outStride[3] = {kSquareWidth, kSquareWidth / 2, kSquareWidth / 2};
    for (auto _ : state) {
        sws_scale(sws, in, inStride, 0, kSourceHeight, out, outStride);
        benchmark::ClobberMemory();
    }
    sws_freeContext(sws);
}

// The initialiser runs before main, which puts the goals in place before any benchmark starts. A
// time limit of 1.1 x becomes a speed ratio of 1 / 1.1, about 0.91.
const bool kGoals = [] {
    bench_goal("video_decoder_decode_1080p", 1.0 / 1.1);
    bench_goal("video_decoder_rescale_704x576_to_768x576", 1.0 / 1.5);
    return true;
}();

}  // namespace

BENCHMARK(decode_miravon)->Name("video_decoder_decode_1080p/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK(decode_libavcodec)->Name("video_decoder_decode_1080p/libavcodec")->Unit(benchmark::kMillisecond);
BENCHMARK(rescale_miravon)->Name("video_decoder_rescale_704x576_to_768x576/miravon");
BENCHMARK(rescale_libswscale)->Name("video_decoder_rescale_704x576_to_768x576/libswscale");
