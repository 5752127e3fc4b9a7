// Decoding libx264 streams from memory, one access unit at a time, through the decode core
// beside libavcodec's h264 decoder and OpenH264's decoder; every decoder hands out each picture
// at its access unit (libavcodec low-delay, slice threads only; OpenH264 without delay).
// 1280x720:
// - one thread, portable kernels on both sides (av_force_cpu_flags(0)): CAVLC Baseline and
//   CABAC High beside libavcodec; goal: at most 1.5 times its time. OpenH264 cannot be held to
//   its portable kernels, so it is not in these rows;
// - one thread with this processor's kernels on every side, CAVLC Baseline as the share road
//   receives it and CABAC High, beside libavcodec and OpenH264 (printed: the kernel work sets
//   that goal);
// - four slices on four threads beside libavcodec's slice threads; goal: at most 1.5 times.
// 1920x1080, this processor's kernels, CAVLC and CABAC, one slice and four slices a picture, on
// one thread and on four (threads share out a picture's slices, on both sides): beside
// libavcodec on as many threads ("libavcodec") and on one ("libavcodec_threads1"), and OpenH264
// on one (printed, no goal).
// And screen content: a 1920x1088 stream of mostly static text (a picture of text
// macroblocks, then P pictures of skipped macroblocks and one new text macroblock in
// twenty, CABAC, made by the tests' stream builder) through the screen-content core, one
// slice on one thread and four slices on four threads. No other decoder reads these
// macroblocks, so these rows stand alone: pictures per second.
#include <benchmark/benchmark.h>

#include <wels/codec_api.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/h264_stream.h"
#include "codec/avc/krv_decode_core.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
}

namespace {

const bool kCavlcGoal = bench_goal("decode_720p_cavlc_plain", 1 / 1.5, "libavcodec");
const bool kCabacGoal = bench_goal("decode_720p_cabac_plain", 1 / 1.5, "libavcodec");
const bool kSlicesGoal = bench_goal("decode_720p_4_slices_4_threads/real_time", 1 / 1.5, "libavcodec");

constexpr int kFrames = 10;

// A stream as access units: each with its Annex-B bytes and its NAL units' RBSP.
struct stream {
    std::vector<std::vector<uint8_t>> annexb;
    std::vector<std::vector<std::vector<uint8_t>>> rbsp;
};

stream cut(const std::vector<uint8_t>& bytes) {
    stream s;
    std::vector<uint8_t> au;
    std::vector<std::vector<uint8_t>> units;
    bool slices = false;
    for (auto& unit : krv_bench::nal_units(bytes)) {
        const int type = unit[0] & 0x1F;
        const bool starts = (type == 1 || type == 5) ? (unit[1] & 0x80) != 0 : (type >= 6 && type <= 9);
        if (starts && slices) {
            s.annexb.push_back(std::move(au));
            s.rbsp.push_back(std::move(units));
            au.clear();
            units.clear();
            slices = false;
        }
        slices = slices || type == 1 || type == 5;
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), unit.begin(), unit.end());
        std::vector<uint8_t> rbsp(unit.size() + 8);
        int32_t length = 0;
        ns_avc::krvEbspToRbsp(rbsp.data(), unit.data(), &length, static_cast<int32_t>(unit.size()), 1);
        rbsp.resize(static_cast<size_t>(length));
        units.push_back(std::move(rbsp));
    }
    if (slices) {
        s.annexb.push_back(std::move(au));
        s.rbsp.push_back(std::move(units));
    }
    return s;
}

// The builder's screen-content stream, kept in the build tree: writing it takes the builder
// a minute. Remade when the builder is newer than the kept copy; empty without Python.
std::vector<uint8_t> static_text_stream(int slices) {
    namespace fs = std::filesystem;
    const fs::path kept =
        fs::path(KRV_BENCH_CACHE_DIR) / ("static_text_1088p_" + std::to_string(slices) + ".264");
    std::error_code error;
    if (fs::exists(kept, error) &&
        fs::last_write_time(kept, error) >= fs::last_write_time(KRV_SC_BUILDER, error)) {
        std::ifstream in(kept, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::fprintf(stderr, "writing the %d-slice screen-content stream (about a minute)\n", slices);
    const std::vector<uint8_t> out =
        krv_bench::command_output("python3 " KRV_SC_BUILDER " bench " + std::to_string(slices));
    if (!out.empty())
        std::ofstream(kept, std::ios::binary)
            .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

const stream& static_text() {
    static const stream s = cut(static_text_stream(1));
    return s;
}
const stream& static_text_slices4() {
    static const stream s = cut(static_text_stream(4));
    return s;
}

// A libx264 stream of kFrames pictures, made at its first use and kept.
const stream& x264_stream(int width, int height, const std::string& params) {
    static std::map<std::string, stream> made;
    const std::string key = std::to_string(width) + "x" + std::to_string(height) + ":" + params;
    auto at = made.find(key);
    if (at == made.end())
        at = made.emplace(key, cut(krv_bench::make_x264_stream(width, height, kFrames, params))).first;
    return at->second;
}

constexpr const char* kBaseline = "bframes=0:cabac=0:8x8dct=0:weightp=0";
constexpr const char* kHigh = "bframes=0:weightp=1";
const std::string kSlices4 = ":slices=4";

const stream& cavlc() {
    return x264_stream(1280, 720, kBaseline);
}
const stream& cabac() {
    return x264_stream(1280, 720, kHigh);
}
const stream& slices4() {
    return x264_stream(1280, 720, kHigh + kSlices4);
}
const stream& cavlc_1080p() {
    return x264_stream(1920, 1080, kBaseline);
}
const stream& cavlc_1080p_slices4() {
    return x264_stream(1920, 1080, kBaseline + kSlices4);
}
const stream& cabac_1080p() {
    return x264_stream(1920, 1080, kHigh);
}
const stream& cabac_1080p_slices4() {
    return x264_stream(1920, 1080, kHigh + kSlices4);
}

// Streams are made when their case runs, not when the cases are registered.
using source = const stream& (*)();

void decode_core(benchmark::State& state, source get, uint32_t flags, int threads, int kind = 0) {
    const stream& s = get();
    if (s.rbsp.empty()) {
        state.SkipWithError(kind ? "the stream builder did not run (python3)"
                                 : "ffmpeg with libx264 is missing");
        return;
    }
    std::unique_ptr<ns_avc::krvCDecodeCore> core(ns_avc::krvCreateDecoderCore(kind, nullptr, flags));
    ns_avc::krvDecodeParams params = {};
    params.rbspMode = 1;
    params.tuning = static_cast<uint8_t>(threads);
    params.refWidth = params.refHeight = 16;
    core->SetDecodeParam(&params);
    // The slots over every unit, made once: the wrapper reuses its slots the same way.
    std::vector<std::vector<ns_avc::krvNalSlot>> slots(s.rbsp.size());
    std::vector<std::unique_ptr<ns_avc::krvCNalHdrParser>> headers;
    std::vector<std::unique_ptr<ns_avc::krvCDecBitstream>> readers;
    for (size_t a = 0; a < s.rbsp.size(); ++a)
        for (size_t u = 0; u < s.rbsp[a].size(); ++u) {
            headers.push_back(std::make_unique<ns_avc::krvCNalHdrParser>());
            readers.push_back(std::make_unique<ns_avc::krvCDecBitstream>());
            slots[a].push_back({headers.back().get(), readers.back().get()});
        }
    for (auto _ : state) {
        int pictures = 0;
        for (size_t a = 0; a < s.rbsp.size(); ++a) {
            for (size_t u = 0; u < s.rbsp[a].size(); ++u)
                slots[a][u].reader->Init(s.rbsp[a][u].data(), static_cast<int32_t>(s.rbsp[a][u].size()));
            ns_avc::krvCYuvPicture* picture = nullptr;
            if (core->DecodeNals(slots[a].data(), static_cast<int>(slots[a].size()), &picture) != 0) {
                state.SkipWithError("the stream does not decode");
                return;
            }
            if (picture) {
                ++pictures;
                core->ReleaseOutput();
            }
        }
        benchmark::DoNotOptimize(pictures);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.rbsp.size()));
    state.counters["pictures_per_second"] =
        benchmark::Counter(static_cast<double>(s.rbsp.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void decode_libavcodec(benchmark::State& state, source get, bool plain, int threads) {
    const stream& s = get();
    if (s.annexb.empty()) {
        state.SkipWithError("ffmpeg with libx264 is missing");
        return;
    }
    av_force_cpu_flags(plain ? 0 : -1);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->thread_count = threads;
    context->thread_type = threads > 1 ? FF_THREAD_SLICE : 0;
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (auto _ : state) {
        int pictures = 0;
        for (const auto& au : s.annexb) {
            packet->data = const_cast<uint8_t*>(au.data());
            packet->size = static_cast<int>(au.size());
            avcodec_send_packet(context, packet);
            while (avcodec_receive_frame(context, frame) == 0)
                ++pictures;
        }
        avcodec_send_packet(context, nullptr);  // drain, then start over
        while (avcodec_receive_frame(context, frame) == 0)
            ++pictures;
        avcodec_flush_buffers(context);
        if (pictures != static_cast<int>(s.annexb.size())) {
            state.SkipWithError("libavcodec did not decode every frame");
            break;
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    av_force_cpu_flags(-1);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.annexb.size()));
}

void decode_openh264(benchmark::State& state, source get) {
    const stream& s = get();
    ISVCDecoder* decoder = nullptr;
    if (s.annexb.empty() || WelsCreateDecoder(&decoder) != 0) {
        state.SkipWithError("no stream or no OpenH264 decoder");
        return;
    }
    SDecodingParam param = {};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    decoder->Initialize(&param);
    for (auto _ : state) {
        int pictures = 0;
        for (const auto& au : s.annexb) {
            unsigned char* planes[3] = {};
            SBufferInfo info = {};
            decoder->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
            pictures += info.iBufferStatus == 1;
        }
        // A High-profile stream may leave a picture held for reordering: taken out at the end,
        // as libavcodec is drained.
        for (int held = 0;;) {
            decoder->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &held);
            if (held <= 0) break;
            unsigned char* planes[3] = {};
            SBufferInfo info = {};
            decoder->FlushFrame(planes, &info);
            if (info.iBufferStatus != 1) break;
            ++pictures;
        }
        if (pictures != static_cast<int>(s.annexb.size())) {
            state.SkipWithError("OpenH264 did not decode every frame");
            break;
        }
    }
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.annexb.size()));
}

}  // namespace

BENCHMARK_CAPTURE(decode_core, cavlc_plain, cavlc, 0u, 1)
    ->Name("decode_720p_cavlc_plain/miravon")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_libavcodec, cavlc_plain, cavlc, true, 1)
    ->Name("decode_720p_cavlc_plain/libavcodec")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_core, cavlc_host, cavlc, ns_util::krv_detect_cpu_flags(), 1)
    ->Name("decode_720p_cavlc_host/miravon")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_libavcodec, cavlc_host, cavlc, false, 1)
    ->Name("decode_720p_cavlc_host/libavcodec")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_openh264, cavlc_host, cavlc)
    ->Name("decode_720p_cavlc_host/openh264")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_core, cabac_plain, cabac, 0u, 1)
    ->Name("decode_720p_cabac_plain/miravon")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_libavcodec, cabac_plain, cabac, true, 1)
    ->Name("decode_720p_cabac_plain/libavcodec")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_core, cabac_host, cabac, ns_util::krv_detect_cpu_flags(), 1)
    ->Name("decode_720p_cabac_host/miravon")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_libavcodec, cabac_host, cabac, false, 1)
    ->Name("decode_720p_cabac_host/libavcodec")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_openh264, cabac_host, cabac)
    ->Name("decode_720p_cabac_host/openh264")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_core, slices, slices4, ns_util::krv_detect_cpu_flags(), 4)
    ->Name("decode_720p_4_slices_4_threads/miravon")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(decode_libavcodec, slices, slices4, false, 4)
    ->Name("decode_720p_4_slices_4_threads/libavcodec")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

namespace {

// The 1080p rows: each stream on one thread and on four, every decoder at its best kernels.
void register_1080p() {
    struct {
        const char* name;
        source get;
    } const streams[] = {{"decode_1080p_cavlc_1_slice", cavlc_1080p},
                         {"decode_1080p_cavlc_4_slices", cavlc_1080p_slices4},
                         {"decode_1080p_cabac_1_slice", cabac_1080p},
                         {"decode_1080p_cabac_4_slices", cabac_1080p_slices4}};
    for (const auto& c : streams)
        for (const int threads : {1, 4}) {
            const std::string row =
                std::string(c.name) + "_" + std::to_string(threads) + (threads == 1 ? "_thread" : "_threads");
            const source get = c.get;
            const auto wall = [](benchmark::internal::Benchmark* b) {
                b->Unit(benchmark::kMillisecond)->UseRealTime();
            };
            wall(benchmark::RegisterBenchmark(
                (row + "/miravon").c_str(), [get, threads](benchmark::State& state) {
                    decode_core(state, get, ns_util::krv_detect_cpu_flags(), threads);
                }));
            wall(benchmark::RegisterBenchmark(
                (row + "/libavcodec").c_str(),
                [get, threads](benchmark::State& state) { decode_libavcodec(state, get, false, threads); }));
            if (threads > 1)
                wall(benchmark::RegisterBenchmark(
                    (row + "/libavcodec_threads1").c_str(),
                    [get](benchmark::State& state) { decode_libavcodec(state, get, false, 1); }));
            wall(benchmark::RegisterBenchmark((row + "/openh264").c_str(), [get](benchmark::State& state) {
                decode_openh264(state, get);
            }));
        }
}

const bool k1080p = (register_1080p(), true);

}  // namespace

BENCHMARK_CAPTURE(decode_core, static_text, static_text, ns_util::krv_detect_cpu_flags(), 1, 1)
    ->Name("decode_1088p_static_text/miravon")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_core, static_text_slices, static_text_slices4, ns_util::krv_detect_cpu_flags(), 4, 1)
    ->Name("decode_1088p_static_text_4_slices_4_threads/miravon")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
