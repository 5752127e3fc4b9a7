// A 720p screen clip (lines of text scrolling up a white document, made by FFmpeg) coded by
// the screen-content encoder core beside OpenH264's screen-content mode, both at QP 26 with
// CAVLC, one thread and one slice: time per frame, with the goal of at most 1.5 times
// OpenH264's. The bytes per frame of each are reported beside it (bytes_per_frame): the two
// use different tools, so their sizes are compared (bytes_vs_openh264), not judged.
#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/enc_core_harness.h"
#include "codec/avc/krv_sc_enc_core.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

#include "codec/avc/openh264_peer.h"

namespace {

using namespace ns_avc;

constexpr int kWidth = 1280, kHeight = 720, kFrames = 12, kQp = 26;

const bool kGoal = bench_goal("sc_encode_720p_text_scroll", 1.0 / 1.5, "openh264");

// The clip as I420 frames, made once; empty without FFmpeg.
const std::vector<std::vector<uint8_t>>& clip() {
    static const std::vector<std::vector<uint8_t>> frames = [] {
        std::vector<std::vector<uint8_t>> out;
        std::string graph = "color=size=1280x720:rate=30,lutyuv=y=235:u=128:v=128";
        for (int line = 0; line < 24; ++line)
            graph += ",drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf:fontsize=18:x=40:"
                     "text=Line_" +
                     std::to_string(line) + "_of_a_document_that_scrolls_up_the_screen:y=" +
                     std::to_string(40 + 30 * line) + "-n*6";
        const std::string command = "ffmpeg -v error -nostdin -f lavfi -i '" + graph + "' -frames:v " +
                                    std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo -";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return out;
        const size_t frame = size_t(kWidth) * kHeight * 3 / 2;
        std::vector<uint8_t> buffer(frame);
        while (std::fread(buffer.data(), 1, frame, pipe) == frame)
            out.push_back(buffer);
        pclose(pipe);
        if (int(out.size()) != kFrames) out.clear();
        return out;
    }();
    return frames;
}

std::unique_ptr<krvCEncoderCore> make_screen(ns_util::krvCThreadMgrWrapper* threads) {
    return std::make_unique<krvCScEncoderCore>(1, threads, ns_util::g_krvCpuFlags);
}

// Codes the clip; the bytes written.
size_t code_ours() {
    enc_test::layer_desc d;
    d.width = kWidth;
    d.height = kHeight;
    d.qp = kQp;
    d.profile = 66;
    enc_test::core_session s(d, make_screen);
    s.read_back = false;
    if (s.created != 0) return 0;
    for (int i = 0; i < kFrames; ++i)
        if (s.code(clip()[size_t(i)].data(), i == 0 ? kEncPicIdr : kEncPicP) != 0) return 0;
    return s.stream.size();
}

size_t code_openh264() {
    const krv_bench::openh264_encoder encoder = krv_bench::make_openh264_encoder();
    if (!encoder) return 0;
    SEncParamExt p;
    encoder->GetDefaultParams(&p);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = kWidth;
    p.iPicHeight = kHeight;
    p.fMaxFrameRate = 30;
    p.iRCMode = RC_OFF_MODE;
    p.iTargetBitrate = 8000000;
    p.iMultipleThreadIdc = 1;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.uiIntraPeriod = 0;
    p.iEntropyCodingModeFlag = 0;
    p.bEnableFrameSkip = false;
    // Neither is used for screen content; asking would only print a warning per frame.
    p.bEnableAdaptiveQuant = false;
    p.bEnableBackgroundDetection = false;
    p.sSpatialLayers[0].iVideoWidth = kWidth;
    p.sSpatialLayers[0].iVideoHeight = kHeight;
    p.sSpatialLayers[0].fFrameRate = 30;
    p.sSpatialLayers[0].iSpatialBitrate = 8000000;
    p.sSpatialLayers[0].iDLayerQp = kQp;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    size_t bytes = 0;
    if (encoder->InitializeExt(&p) == 0) {
        for (int i = 0; i < kFrames; ++i) {
            SSourcePicture pic = krv_bench::openh264_i420_picture(clip()[size_t(i)].data(), kWidth, kHeight, i);
            SFrameBSInfo info{};
            if (encoder->EncodeFrame(&pic, &info) != 0) {
                bytes = 0;
                break;
            }
            for (int l = 0; l < info.iLayerNum; ++l)
                for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n)
                    bytes += size_t(info.sLayerInfo[l].pNalLengthInByte[n]);
        }
    }
    return bytes;
}

void run(benchmark::State& state, size_t (*code)()) {
    if (clip().empty()) {
        state.SkipWithError("ffmpeg with drawtext is not installed");
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = code();
        if (bytes == 0) {
            state.SkipWithError("the clip did not code");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
    state.counters["bytes_per_frame"] = double(bytes) / kFrames;
}

void sc_encode_ours(benchmark::State& state) {
    run(state, code_ours);
    // Sizes side by side: ours over OpenH264's, both coding the clip once more.
    static const size_t theirs = clip().empty() ? 0 : code_openh264();
    if (const size_t ours = clip().empty() ? 0 : code_ours(); ours > 0 && theirs > 0)
        state.counters["bytes_vs_openh264"] = double(ours) / double(theirs);
}
void sc_encode_openh264(benchmark::State& state) {
    run(state, code_openh264);
}

BENCHMARK(sc_encode_ours)->Name("sc_encode_720p_text_scroll/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK(sc_encode_openh264)->Name("sc_encode_720p_text_scroll/openh264")->Unit(benchmark::kMillisecond);

}  // namespace
