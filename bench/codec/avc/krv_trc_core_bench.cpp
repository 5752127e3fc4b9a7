// Transcoding a 1920x1080 stream with the screen-content transcoder (each picture decoded and
// re-encoded at once, keeping the input's decisions where they still hold) beside what a
// receiver would do without it: decoding with libavcodec and encoding every picture again
// with libx264 (ultrafast, zero latency) through libavcodec, in the same process. One thread
// on both sides, this processor's kernels. Goal: at most 0.7 times the peer's time.
#include <benchmark/benchmark.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codec/avc/core_driver.h"
#include "codec/avc/h264_stream.h"
#include "codec/avc/krv_trc_core.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace {

const bool kGoal = bench_goal("transcode_1080p", 1 / 0.7, "libavcodec_libx264");

constexpr int kFrames = 5;

const std::vector<uint8_t>& stream() {
    static const std::vector<uint8_t> s = krv_bench::make_x264_stream(1920, 1080, kFrames, "bframes=0:ref=2");
    return s;
}

void transcode_core(benchmark::State& state) {
    if (stream().empty()) return state.SkipWithError("ffmpeg with libx264 is missing");
    ns_avc::krv_result made = 1;
    std::unique_ptr<ns_avc::krvCScTranscodeCore> core(
        new (std::nothrow) ns_avc::krvCScTranscodeCore(0x31, nullptr, ns_util::krv_detect_cpu_flags(), &made));
    if (!core || made != 0 || core->Init() != 0) return state.SkipWithError("the transcoder cannot be made");
    ns_avc::krvCScTranscodeCore* trc = core.get();
    const ns_avc::krvTrcGeometry geometry{0, 1920, 1080, 0, 0, 0, 0, 4};
    if (trc->SetOutputGeometry(&geometry) != 0) return state.SkipWithError("the output size is refused");
    miravon::test::core_driver driver(std::move(core), 1);
    driver.hash = false;
    int64_t bytes = 0;
    bool failed = false;
    driver.after_picture = [&] {
        ns_avc::krvTrcOutput out{};
        failed = failed || trc->Transcode(&out, false) != 0;
        bytes += out.bytes;
    };
    for (auto _ : state) {
        if (driver.DecodeStream(stream()) != 0 || failed) return state.SkipWithError("the stream does not transcode");
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["bytes_per_picture"] = double(bytes) / double(state.iterations() * kFrames);
}

void transcode_libavcodec_libx264(benchmark::State& state) {
    if (stream().empty()) return state.SkipWithError("ffmpeg with libx264 is missing");
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    if (x264 == nullptr) return state.SkipWithError("libavcodec has no libx264");
    AVCodecContext* decoder = avcodec_alloc_context3(h264);
    decoder->thread_count = 1;
    avcodec_open2(decoder, h264, nullptr);
    AVCodecContext* encoder = avcodec_alloc_context3(x264);
    encoder->width = 1920;
    encoder->height = 1080;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = {1, 25};
    encoder->thread_count = 1;
    av_opt_set(encoder->priv_data, "preset", "ultrafast", 0);
    av_opt_set(encoder->priv_data, "tune", "zerolatency", 0);
    if (avcodec_open2(encoder, x264, nullptr) != 0) {
        avcodec_free_context(&decoder);
        avcodec_free_context(&encoder);
        return state.SkipWithError("libx264 does not open");
    }
    std::vector<std::vector<uint8_t>> units;
    for (auto& nal : krv_bench::nal_units(stream())) {
        std::vector<uint8_t> au = {0, 0, 0, 1};
        au.insert(au.end(), nal.begin(), nal.end());
        units.push_back(std::move(au));
    }
    AVPacket* in = av_packet_alloc();
    AVPacket* out = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int64_t pts = 0, bytes = 0, pictures = 0;
    const auto encode = [&](AVFrame* f) {
        if (f) {
            f->pts = pts++;
            f->pict_type = AV_PICTURE_TYPE_NONE;  // the encoder decides, not the input
        }
        avcodec_send_frame(encoder, f);
        while (avcodec_receive_packet(encoder, out) == 0) {
            bytes += out->size;
            av_packet_unref(out);
        }
    };
    for (auto _ : state) {
        // NAL units one by one: the decoder finds the pictures' ends itself.
        for (auto& unit : units) {
            in->data = unit.data();
            in->size = int(unit.size());
            avcodec_send_packet(decoder, in);
            while (avcodec_receive_frame(decoder, frame) == 0) {
                ++pictures;
                encode(frame);
            }
        }
        avcodec_send_packet(decoder, nullptr);
        while (avcodec_receive_frame(decoder, frame) == 0) {
            ++pictures;
            encode(frame);
        }
        avcodec_flush_buffers(decoder);
    }
    if (pictures != state.iterations() * kFrames) state.SkipWithError("libavcodec did not decode every frame");
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["bytes_per_picture"] = double(bytes) / double(std::max<int64_t>(pictures, 1));
    av_frame_free(&frame);
    av_packet_free(&in);
    av_packet_free(&out);
    avcodec_free_context(&decoder);
    avcodec_free_context(&encoder);
}

}  // namespace

BENCHMARK(transcode_core)->Name("transcode_1080p/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK(transcode_libavcodec_libx264)->Name("transcode_1080p/libavcodec_libx264")->Unit(benchmark::kMillisecond);
