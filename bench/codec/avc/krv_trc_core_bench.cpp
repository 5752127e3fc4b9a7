// Transcoding a 1920x1080 screen stream (lines of text scrolling up a white document, made by
// FFmpeg, written by libx264) with the screen-content transcoder (each picture decoded and
// re-encoded at once, keeping the input's decisions where they still hold) beside what a
// receiver would do without it: decoding with libavcodec and encoding every picture again
// with libx264 (ultrafast, zero latency) through libavcodec, in the same process. One thread
// on both sides, this processor's kernels. Goal: at most 0.7 times the peer's time. The same
// with FFmpeg's moving test pattern (camera-like content, where little of the input's
// decisions is left to keep) is reported beside it, without a goal.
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

const bool kGoal = bench_goal("transcode_1080p_screen", 1 / 0.7, "libavcodec_libx264");

constexpr int kFrames = 10;
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// The screen clip: 32 lines of text scrolling up by 6 rows a picture; empty when FFmpeg,
// its text filter or libx264 is missing.
const std::vector<uint8_t>& screen_stream() {
    static const std::vector<uint8_t> s = [] {
        std::string graph = "color=size=1920x1080:rate=30,lutyuv=y=235:u=128:v=128";
        // Appended piece by piece: GCC 12 at -O2 misreads the concatenated temporaries as an overflow.
        for (int line = 0; line < 32; ++line) {
            graph += ",drawtext=fontfile=";
            graph += kFont;
            graph += ":fontsize=20:x=60:text=Line_";
            graph += std::to_string(line);
            graph += "_of_a_document_that_scrolls_up_the_screen_while_it_is_read:y=";
            graph += std::to_string(40 + 32 * line);
            graph += "-n*6";
        }
        return krv_bench::command_output("ffmpeg -v error -nostdin -f lavfi -i '" + graph + "' -frames:v " +
                                         std::to_string(kFrames) +
                                         " -c:v libx264 -pix_fmt yuv420p -x264-params bframes=0:ref=2 -f h264 - "
                                         "2>/dev/null");
    }();
    return s;
}

const std::vector<uint8_t>& pattern_stream() {
    static const std::vector<uint8_t> s = krv_bench::make_x264_stream(1920, 1080, kFrames, "bframes=0:ref=2");
    return s;
}

void transcode_core(benchmark::State& state, const std::vector<uint8_t>& (*clip)()) {
    const std::vector<uint8_t>& stream = clip();
    if (stream.empty()) return state.SkipWithError("ffmpeg with drawtext and libx264 is missing");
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
        if (driver.DecodeStream(stream) != 0 || failed) return state.SkipWithError("the stream does not transcode");
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["bytes_per_picture"] = double(bytes) / double(state.iterations() * kFrames);
}

void transcode_libavcodec_libx264(benchmark::State& state, const std::vector<uint8_t>& (*clip)()) {
    const std::vector<uint8_t>& stream = clip();
    if (stream.empty()) return state.SkipWithError("ffmpeg with drawtext and libx264 is missing");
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
    for (auto& nal : krv_bench::nal_units(stream)) {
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

BENCHMARK_CAPTURE(transcode_core, screen, screen_stream)
    ->Name("transcode_1080p_screen/miravon")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transcode_libavcodec_libx264, screen, screen_stream)
    ->Name("transcode_1080p_screen/libavcodec_libx264")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transcode_core, pattern, pattern_stream)
    ->Name("transcode_1080p_pattern/miravon")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transcode_libavcodec_libx264, pattern, pattern_stream)
    ->Name("transcode_1080p_pattern/libavcodec_libx264")
    ->Unit(benchmark::kMillisecond);
