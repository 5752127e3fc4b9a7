// The encoder core on whole 1280x720 clips beside two established encoders, one reference,
// no B pictures, fixed QP 22, 27, 32 and 37, one thread and four (four slices):
// - at MD/ME 2 with CAVLC beside OpenH264 (CAVLC, rate control off with the QP pinned,
//   camera real-time usage); goal: at most its time, and a BD-rate of at most 0 %;
// - at MD/ME 4 with CABAC and 8x8 transforms beside libx264 (veryfast, zerolatency, CABAC);
//   goal: at most twice its time, and a BD-rate of at most +20 %.
// A row codes its clip at the four QPs; its time is the coding alone. Quality is measured
// by FFmpeg's psnr and ssim filters on the decoded streams, and the Bjøntegaard rate
// difference of ours against the other, from PSNR-Y and from SSIM, is computed by the numpy
// script beside this file and printed with the peer's row.
// The clips are testsrc2, mandelbrot and testsrc2 with temporal noise (camera-like), 300
// frames each; MIRAVON_ENC_BENCH_FRAMES codes fewer for a quick look.
#include <benchmark/benchmark.h>

#include <wels/codec_api.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/enc_core_harness.h"
#include "support/bench_goal.h"

#include "codec/avc/krv_enc_core_bench_x264.h"

namespace {

constexpr int kW = 1280, kH = 720;
constexpr size_t kFrameBytes = size_t(kW) * kH * 3 / 2;
constexpr int kQps[] = {22, 27, 32, 37};

struct clip_desc {
    const char* name;
    const char* source;
    const char* filters;  // after the source's size and rate
};
const clip_desc kClips[] = {{"testsrc2", "testsrc2", ""},
                            {"mandelbrot", "mandelbrot", ""},
                            {"camera", "testsrc2", ",noise=alls=8:allf=t"}};

int frame_count() {
    const char* v = std::getenv("MIRAVON_ENC_BENCH_FRAMES");
    const int n = v ? std::atoi(v) : 300;
    return n > 0 ? n : 300;
}

bool run(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        text.append(chunk, n);
    const bool ok = ::pclose(pipe) == 0;
    if (output) *output = std::move(text);
    return ok;
}

std::filesystem::path work_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "krv_enc_core_bench.XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        return std::filesystem::path(made ? made : "/tmp");
    }();
    return dir;
}

// One clip in memory at a time (300 pictures of 720p are 400 MB), with its raw file for the
// quality measurement.
struct source_clip {
    std::string name;
    std::filesystem::path raw;
    std::vector<uint8_t> bytes;
    int frames = 0;
    const uint8_t* frame(int i) const { return bytes.data() + size_t(i) * kFrameBytes; }
};

const source_clip* clip(const clip_desc& desc) {
    static source_clip current;
    if (current.name == desc.name) return current.frames ? &current : nullptr;
    if (!current.raw.empty()) std::filesystem::remove(current.raw);
    current = {};
    current.name = desc.name;
    current.raw = work_dir() / (std::string(desc.name) + ".yuv");
    const int n = frame_count();
    if (!run("ffmpeg -v error -nostdin -f lavfi -i '" + std::string(desc.source) +
             "=size=" + std::to_string(kW) + "x" + std::to_string(kH) + ":rate=30" + desc.filters + "' -frames:v " +
             std::to_string(n) + " -pix_fmt yuv420p -f rawvideo -y '" + current.raw.string() + "'"))
        return nullptr;
    std::ifstream in(current.raw, std::ios::binary);
    current.bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (current.bytes.size() != size_t(n) * kFrameBytes) return nullptr;
    current.frames = n;
    return &current;
}

struct point {
    double bits_per_frame, psnr_y, ssim_y;
};

// FFmpeg decodes the stream and compares it with the source.
bool measure(const source_clip& c, const std::string& stream, point* out) {
    const std::filesystem::path path = work_dir() / "stream.264";
    std::ofstream(path, std::ios::binary).write(stream.data(), std::streamsize(stream.size()));
    std::string text;
    const std::string size = std::to_string(kW) + "x" + std::to_string(kH);
    // Both inputs at the clip's rate, so that the filters pair picture n with picture n.
    if (!run("ffmpeg -hide_banner -nostats -nostdin -r 30 -i '" + path.string() +
                 "' -f rawvideo -pix_fmt yuv420p -s " + size + " -r 30 -i '" + c.raw.string() +
                 "' -lavfi '[0:v]split[a][b];[1:v]split[c][d];[a][c]psnr;[b][d]ssim' -f null - 2>&1",
             &text))
        return false;
    const size_t p = text.find("PSNR y:"), s = text.find("SSIM Y:");
    if (p == std::string::npos || s == std::string::npos) return false;
    out->bits_per_frame = 8.0 * double(stream.size()) / c.frames;
    out->psnr_y = std::strtod(text.c_str() + p + 7, nullptr);
    out->ssim_y = std::strtod(text.c_str() + s + 7, nullptr);
    return true;
}

// ---- the three encoders: each codes the clip at one QP into an Annex-B stream

struct setup {
    int threads;
    bool high;  // the pairing with libx264: MD/ME 4, CABAC, 8x8
};

bool code_ours(const source_clip& c, const setup& s, int qp, std::string* stream) {
    enc_test::layer_desc d;
    d.width = kW;
    d.height = kH;
    d.qp = qp;
    d.md = d.me = s.high ? 4 : 2;
    d.cabac = s.high;
    d.t8x8 = s.high;
    d.profile = s.high ? 100 : 66;
    d.slices = d.threads = s.threads;
    enc_test::core_session session(d);
    if (session.created != 0) return false;
    session.read_back = false;
    for (int i = 0; i < c.frames; ++i)
        if (session.code(c.frame(i), i == 0 ? ns_avc::kEncPicIdr : ns_avc::kEncPicP) & 0xffff) return false;
    *stream = std::move(session.stream);
    return true;
}

bool code_openh264(const source_clip& c, const setup& s, int qp, std::string* stream) {
    ISVCEncoder* encoder = nullptr;
    if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) return false;
    const std::unique_ptr<ISVCEncoder, void (*)(ISVCEncoder*)> owner(encoder, [](ISVCEncoder* e) {
        e->Uninitialize();
        WelsDestroySVCEncoder(e);
    });
    SEncParamExt p;
    encoder->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = kW;
    p.iPicHeight = kH;
    p.iRCMode = RC_OFF_MODE;
    p.iMinQp = p.iMaxQp = qp;
    p.fMaxFrameRate = 30;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.uiIntraPeriod = 0;
    p.iEntropyCodingModeFlag = 0;
    p.iMultipleThreadIdc = static_cast<unsigned short>(s.threads);
    p.bEnableFrameSkip = false;
    p.bEnableSceneChangeDetect = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = false;
    p.bEnableDenoise = false;
    p.bEnableLongTermReference = false;
    p.iNumRefFrame = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = kW;
    layer.iVideoHeight = kH;
    layer.fFrameRate = 30;
    layer.iDLayerQp = qp;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.sSliceArgument.uiSliceMode = s.threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(s.threads);
    if (encoder->InitializeExt(&p) != 0) return false;
    stream->clear();
    for (int f = 0; f < c.frames; ++f) {
        SSourcePicture picture = {};
        picture.iColorFormat = videoFormatI420;
        picture.iPicWidth = kW;
        picture.iPicHeight = kH;
        picture.iStride[0] = kW;
        picture.iStride[1] = picture.iStride[2] = kW / 2;
        auto* y = const_cast<uint8_t*>(c.frame(f));
        picture.pData[0] = y;
        picture.pData[1] = y + kW * kH;
        picture.pData[2] = y + kW * kH * 5 / 4;
        picture.uiTimeStamp = int64_t(f) * 33;
        SFrameBSInfo info = {};
        if (encoder->EncodeFrame(&picture, &info) != 0) return false;
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo& bs = info.sLayerInfo[l];
            size_t size = 0;
            for (int n = 0; n < bs.iNalCount; ++n)
                size += size_t(bs.pNalLengthInByte[n]);
            stream->append(reinterpret_cast<const char*>(bs.pBsBuf), size);
        }
    }
    return true;
}

bool code_x264(const source_clip& c, const setup& s, int qp, std::string* stream) {
    return krv_bench::code_x264(c.bytes.data(), c.frames, kW, kH, s.threads, qp, stream);
}

using coder = bool (*)(const source_clip&, const setup&, int, std::string*);

// Bjøntegaard rate difference of `ours` against `theirs` (percent; below 0 means fewer bits
// for the same quality), from PSNR-Y and from SSIM, by the script beside this file.
bool bd_rates(const std::vector<point>& ours, const std::vector<point>& theirs, double* psnr, double* ssim) {
    std::string args;
    for (const auto* side : {&ours, &theirs}) {
        for (const point& p : *side) {
            // Appended piece by piece: GCC 12 at -O3 misreads `" " + std::string` as an overflow.
            args += ' ';
            args += std::to_string(p.bits_per_frame);
            args += ',';
            args += std::to_string(p.psnr_y);
            args += ',';
            args += std::to_string(p.ssim_y);
        }
        args += " --";
    }
    std::string text;
    std::string command = "/usr/bin/python3 '";
    command += KRV_BD_RATE_SCRIPT;
    command += "'";
    command += args;
    if (!run(command, &text)) return false;
    return std::sscanf(text.c_str(), "%lf %lf", psnr, ssim) == 2;
}

// Every row's rate-quality points, by case: our row runs first, the peer's row compares.
std::map<std::string, std::vector<point>>& ours_points() {
    static std::map<std::string, std::vector<point>> points;
    return points;
}

struct pairing {
    const char* suffix;
    const char* peer;
    coder peer_coder;
    bool high;
    double time_goal;  // our throughput at least this times theirs
    double bd_goal;    // percent, at most
};
const pairing kPairings[] = {{"vs_openh264", "openh264", code_openh264, false, 1.0, 0.0},
                             {"vs_x264", "x264", code_x264, true, 0.5, 20.0}};

std::string case_name(const clip_desc& c, int threads, const pairing& p) {
    return std::string("enc_core_720p_") + c.name + "_" + std::to_string(threads) + "t_" + p.suffix;
}

void run_row(benchmark::State& state, const clip_desc& desc, int threads, const pairing& pair, bool is_ours) {
    const source_clip* c = clip(desc);
    if (c == nullptr) return state.SkipWithError("ffmpeg could not make the clip");
    const setup s{threads, pair.high};
    const coder code = is_ours ? code_ours : pair.peer_coder;
    std::vector<point> points;
    for (auto _ : state) {
        double seconds = 0;
        points.clear();
        for (const int qp : kQps) {
            std::string stream;
            const auto start = std::chrono::steady_clock::now();
            const bool ok = code(*c, s, qp, &stream);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            point p{};
            if (!ok) return state.SkipWithError("the encoder failed");
            if (!measure(*c, stream, &p)) return state.SkipWithError("FFmpeg could not measure the stream");
            points.push_back(p);
        }
        state.SetIterationTime(seconds);
    }
    const std::string key = case_name(desc, threads, pair);
    state.counters["kbit_qp27"] = points[1].bits_per_frame * 30 / 1000;
    state.counters["psnr_y_qp27"] = points[1].psnr_y;
    if (is_ours) {
        ours_points()[key] = points;
        return;
    }
    const auto mine = ours_points().find(key);
    if (mine == ours_points().end()) return;
    double psnr = 0, ssim = 0;
    if (!bd_rates(mine->second, points, &psnr, &ssim))
        return state.SkipWithError("the BD-rate script failed");
    state.counters["bd_rate_psnr_pct"] = psnr;
    state.counters["bd_rate_ssim_pct"] = ssim;
    // NaN: the two encoders' quality ranges do not overlap, and no rate difference exists.
    std::printf("bd-rate %-44s vs %-8s PSNR-Y %+7.2f %%, SSIM %+7.2f %% (goal <= %+.0f %%): %s\n",
                key.c_str(), pair.peer, psnr, ssim, pair.bd_goal,
                psnr <= pair.bd_goal && ssim <= pair.bd_goal ? "met" : "NOT met");
}

const bool kRegistered = [] {
    for (const clip_desc& c : kClips)
        for (const int threads : {1, 4})
            for (const pairing& p : kPairings) {
                const std::string key = case_name(c, threads, p);
                bench_goal(key.c_str(), p.time_goal, p.peer);
                for (const bool ours : {true, false})
                    benchmark::RegisterBenchmark((key + "/" + (ours ? "miravon" : p.peer)).c_str(),
                                                 [&c, threads, &p, ours](benchmark::State& state) {
                                                     run_row(state, c, threads, p, ours);
                                                 })
                        ->Iterations(1)
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
            }
    return true;
}();

}  // namespace
