// Decoding 1280x720 libx264 streams from memory, one access unit at a time, through the
// decode core beside libavcodec's h264 decoder (and, for CAVLC, OpenH264's decoder):
// - one thread, portable kernels on both sides (av_force_cpu_flags(0)): CAVLC Baseline and
//   CABAC High; goal: at most 1.5 times libavcodec's time;
// - one thread with this processor's kernels on both sides (printed: the kernel work sets
//   that goal);
// - four slices on four threads beside libavcodec's slice threads; goal: at most 1.5 times.
#include <benchmark/benchmark.h>

#include <wels/codec_api.h>

#include <memory>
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

const stream& cavlc() {
    static const stream s = cut(krv_bench::make_x264_stream(1280, 720, kFrames, "bframes=0:cabac=0:8x8dct=0:weightp=0"));
    return s;
}
const stream& cabac() {
    static const stream s = cut(krv_bench::make_x264_stream(1280, 720, kFrames, "bframes=0:weightp=1"));
    return s;
}
const stream& slices4() {
    static const stream s = cut(krv_bench::make_x264_stream(1280, 720, kFrames, "bframes=0:weightp=1:slices=4"));
    return s;
}

void decode_core(benchmark::State& state, const stream& s, uint32_t flags, int threads) {
    if (s.rbsp.empty()) {
        state.SkipWithError("ffmpeg with libx264 is missing");
        return;
    }
    std::unique_ptr<ns_avc::krvCDecodeCore> core(ns_avc::krvCreateDecoderCore(0, nullptr, flags));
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
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
}

void decode_libavcodec(benchmark::State& state, const stream& s, bool plain, int threads) {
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
        if (pictures != kFrames) {
            state.SkipWithError("libavcodec did not decode every frame");
            break;
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    av_force_cpu_flags(-1);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
}

void decode_openh264(benchmark::State& state, const stream& s) {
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
        if (pictures != kFrames) {
            state.SkipWithError("OpenH264 did not decode every frame");
            break;
        }
    }
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
}

}  // namespace

BENCHMARK_CAPTURE(decode_core, cavlc_plain, cavlc(), 0u, 1)
    ->Name("decode_720p_cavlc_plain/miravon")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_libavcodec, cavlc_plain, cavlc(), true, 1)
    ->Name("decode_720p_cavlc_plain/libavcodec")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_openh264, cavlc, cavlc())->Name("decode_720p_cavlc_plain/openh264")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_core, cabac_plain, cabac(), 0u, 1)
    ->Name("decode_720p_cabac_plain/miravon")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_libavcodec, cabac_plain, cabac(), true, 1)
    ->Name("decode_720p_cabac_plain/libavcodec")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_core, cabac_host, cabac(), ns_util::krv_detect_cpu_flags(), 1)
    ->Name("decode_720p_cabac_host/miravon")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_libavcodec, cabac_host, cabac(), false, 1)
    ->Name("decode_720p_cabac_host/libavcodec")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_core, slices, slices4(), ns_util::krv_detect_cpu_flags(), 4)
    ->Name("decode_720p_4_slices_4_threads/miravon")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(decode_libavcodec, slices, slices4(), false, 4)
    ->Name("decode_720p_4_slices_4_threads/libavcodec")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
