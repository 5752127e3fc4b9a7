// Three spatial layers of one 720p source (1280x720, 640x360, 320x180) coded per input frame
// through the codec's encoder API (usage 3: the multi-spatial-layer session) beside
// OpenH264's encoder with the same three spatial layers as simulcast AVC streams: Baseline,
// CAVLC, fixed QP 27, one reference, one thread and four (four slices a layer). Each side
// downscales the source itself. A row codes a 30-frame testsrc2 clip from a fresh encoder;
// items are 3-layer frames. Goal: at most OpenH264's time.
// The layers ask for QoS level 1, at which our encoder decides modes and searches motion at
// level 4 with adaptive quantisation, where the encoder core's rows pair OpenH264 with level
// 2. The qos0 rows ask for QoS level 0 (level 2) beside the same OpenH264 rows: the part of
// the difference that the chosen level makes, printed without a goal.
#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/encode_param_block.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_encoder.h"
#include "codec/util/krv_picture_helpers.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "support/bench_goal.h"

#include "codec/avc/openh264_peer.h"

namespace {

constexpr int kW = 1280, kH = 720, kFrames = 30, kQp = 27;
constexpr int kLayers[3][2] = {{320, 180}, {640, 360}, {1280, 720}};

const bool kGoal1 = bench_goal("enc_session_3layer_720p_t1", 1.0, "openh264");
const bool kGoal4 = bench_goal("enc_session_3layer_720p_t4", 1.0, "openh264");

const std::vector<std::vector<uint8_t>>& clip() {
    static const std::vector<std::vector<uint8_t>> frames = [] {
        std::vector<std::vector<uint8_t>> out;
        const std::string command = "ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v " +
                                    std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo -";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return out;
        std::vector<uint8_t> buffer(size_t(kW) * kH * 3 / 2);
        while (std::fread(buffer.data(), 1, buffer.size(), pipe) == buffer.size())
            out.push_back(buffer);
        pclose(pipe);
        if (int(out.size()) != kFrames) out.clear();
        return out;
    }();
    return frames;
}

// The encoder's clock runs at the clip's rate, so that no frame is dropped for coming early;
// each run starts it at the same time, so that every iteration codes the same streams.
constexpr uint64_t kClockStart = 1000000;
std::atomic<uint64_t> g_now{kClockStart};
uint64_t clip_clock() {
    return g_now.load();
}

// Bytes of the three layers' streams, 0 on a failure.
size_t code_ours(int threads, int qos) {
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(threads);
    miravon::test::block b = miravon::test::valid(miravon::test::M0U3);
    b.p.nSpatialLayerNum = 3;
    for (int l = 0; l < 3; ++l) {
        ns_util::krvEncodeLayerParam& p = b.layers[l];
        miravon::test::plain_layer(p, kLayers[l][0], kLayers[l][1], 30);
        p.nProfileIdx = 0;
        p.nEntropyCodingMode = 1;
        p.nFixQp = kQp;
        p.nLayerQosLevel = qos;
        p.stReferenceFrameCtrl.nRefFrameNum = 1;
        p.stSliceThreadInfoCtrl.nThreadNum = threads;
        p.stSliceThreadInfoCtrl.nSliceNum = threads > 1 ? threads : 0;
    }
    size_t bytes = 0;
    g_now = kClockStart;
    {
        ns_avc::krvCEncoderWrapper e(0);
        krvDecoderInitParam init{};
        if (e.Init(&init, ns_avc::krv_encoder_mode::kSoftware) != 0) return 0;
        e.Config()->SetClock(clip_clock);
        if (e.SetOption(ns_avc::krv_enc_option::kParams, &b.p) != 0) return 0;
        for (int i = 0; i < kFrames; ++i) {
            ns_util::krvPicture picture{};
            picture.width = picture.region_width = kW;
            picture.height = picture.region_height = kH;
            picture.format = ns_util::VIDEOFMT_I420;
            ns_util::krv_set_picture_planes(&picture, const_cast<uint8_t*>(clip()[size_t(i)].data()));
            ns_avc::krvEncFrameSideInfo side{};
            side.color_range = 1;
            ns_avc::krvEncFrameInput in{kW, kH, 0, 0, kW, kH, ns_util::VIDEOFMT_I420, &side, &picture};
            ns_avc::krvEncodeOutput out{};
            const ns_util::krv_result rc = e.EncodeFrame(&in, &out);
            g_now += 33334;
            if (rc != 0 || out.hasOutput != 3) {
                bytes = 0;
                break;
            }
            for (int l = 0; l < 3; ++l)
                bytes += size_t(out.layers[l].length);
        }
    }
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
    return bytes;
}

size_t code_openh264(int threads) {
    const krv_bench::openh264_encoder encoder = krv_bench::make_openh264_encoder();
    if (!encoder) return 0;
    SEncParamExt p;
    encoder->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = kW;
    p.iPicHeight = kH;
    p.iRCMode = RC_OFF_MODE;
    p.iMinQp = p.iMaxQp = kQp;
    p.fMaxFrameRate = 30;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 3;
    p.bSimulcastAVC = true;  // three standard streams, as ours
    p.uiIntraPeriod = 0;
    p.iEntropyCodingModeFlag = 0;
    p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
    p.bEnableFrameSkip = false;
    p.bEnableLongTermReference = false;
    p.iNumRefFrame = 1;
    for (int l = 0; l < 3; ++l) {
        SSpatialLayerConfig& layer = p.sSpatialLayers[l];
        layer.iVideoWidth = kLayers[l][0];
        layer.iVideoHeight = kLayers[l][1];
        layer.fFrameRate = 30;
        layer.iDLayerQp = kQp;
        layer.uiProfileIdc = PRO_BASELINE;
        layer.iSpatialBitrate = p.iTargetBitrate / 3;
        layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
        layer.sSliceArgument.uiSliceMode = threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
        layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(threads);
    }
    if (encoder->InitializeExt(&p) != 0) return 0;
    size_t bytes = 0;
    for (int f = 0; f < kFrames; ++f) {
        SSourcePicture picture = krv_bench::openh264_i420_picture(clip()[size_t(f)].data(), kW, kH, f);
        SFrameBSInfo info = {};
        if (encoder->EncodeFrame(&picture, &info) != 0) return 0;
        int layers = 0;
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo& bs = info.sLayerInfo[l];
            if (bs.uiLayerType == VIDEO_CODING_LAYER) ++layers;
            for (int n = 0; n < bs.iNalCount; ++n)
                bytes += size_t(bs.pNalLengthInByte[n]);
        }
        if (layers != 3) return 0;  // every frame must code all three layers
    }
    return bytes;
}

template <class Code>
void run(benchmark::State& state, Code code, int threads) {
    if (clip().empty()) {
        state.SkipWithError("ffmpeg is not installed");
        return;
    }
    ns_vpp::krv_vpp_install_loader();
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = code(threads);
        if (bytes == 0) {
            state.SkipWithError("the clip did not code all three layers of every frame");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
    state.counters["bytes_per_frame"] = double(bytes) / kFrames;
}

// Each case: our row, then OpenH264's, at one and four threads.
const bool kRegistered = [] {
    for (const int qos : {1, 0})
        for (const int threads : {1, 4}) {
            const std::string key = std::string("enc_session_3layer_720p_") + (qos == 0 ? "qos0_" : "") + "t" +
                                    std::to_string(threads);
            benchmark::RegisterBenchmark((key + "/miravon").c_str(), [qos, threads](benchmark::State& state) {
                run(state, [qos](int t) { return code_ours(t, qos); }, threads);
            })->Unit(benchmark::kMillisecond)->UseRealTime();
            benchmark::RegisterBenchmark((key + "/openh264").c_str(), [threads](benchmark::State& state) {
                run(state, code_openh264, threads);
            })->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    return true;
}();

}  // namespace
