// The encoder core on whole 1280x720 clips beside two established encoders, one reference,
// no B pictures, fixed QP 22, 27, 32 and 37, one thread and four (four slices), every encoder
// with this processor's kernels (ours as the product's factory builds it):
// - at MD/ME 2 with CAVLC beside OpenH264 (CAVLC, rate control off with the QP pinned,
//   camera real-time usage); goal: at most its time, and a BD-rate of at most 0 %;
// - at MD/ME 4 with CABAC and 8x8 transforms beside libx264 (veryfast, zerolatency, CABAC);
//   goal: at most twice its time, and a BD-rate of at most +20 %.
// A row codes its clip at the four QPs; its time is the coding alone. Quality is measured
// by FFmpeg's psnr and ssim filters on the decoded streams, and the Bjøntegaard rate
// difference of ours against the other, from PSNR-Y and from SSIM, is computed by the numpy
// script beside this file and printed with the peer's row, when the two encoders' quality
// ranges overlap enough for the difference to mean something (the script says when not).
// The clips are testsrc2, mandelbrot and a camera-like clip (mandelbrot's zoom softened as a
// lens does, with temporal sensor noise: its PSNR moves with the QP where heavy noise would
// pin it), 300 frames each; MIRAVON_ENC_BENCH_FRAMES codes fewer for a quick look. The
// camera clip's one-thread cases also have a "plain" row: our encoder on its portable kernels,
// whose streams must be the same bytes (its time beside ours is the kernels' speed-up).
// The enc_rate rows hold the camera-like clip to bit rates instead (see below).
#include <benchmark/benchmark.h>

#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

#include "codec/avc/krv_enc_core_bench_x264.h"
#include "codec/avc/openh264_peer.h"

namespace {

constexpr int kW = 1280, kH = 720;
constexpr int kQps[] = {22, 27, 32, 37};

struct clip_desc {
    const char* name;
    const char* source;
    const char* filters;  // after the source's size and rate
};
const clip_desc kClips[] = {{"testsrc2", "testsrc2", ""},
                            {"mandelbrot", "mandelbrot", ""},
                            {"camera", "mandelbrot", ",gblur=sigma=0.7,noise=alls=4:allf=t"}};
const clip_desc& kCameraClip = kClips[2];
// Five seconds of the camera-like clip, then a cut to testsrc2 ("{size}" is the clip's size).
constexpr int kCutSecond = 5;
const clip_desc kCutClip = {"cut", "mandelbrot",
                            ",gblur=sigma=0.7,noise=alls=4:allf=t,trim=duration=5[a];"
                            "testsrc2=size={size}:rate=30,trim=duration=5[b];[a][b]concat=n=2"};

int frame_count() {
    const char* v = std::getenv("MIRAVON_ENC_BENCH_FRAMES");
    const int n = v ? std::atoi(v) : 300;
    return n > 0 ? n : 300;
}

// Runs a command with no standard input; true when it exits 0.
bool run(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = ::popen(("exec </dev/null; " + command).c_str(), "r");
    if (pipe == nullptr) return false;
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        text.append(chunk, n);
    const bool ok = ::pclose(pipe) == 0;
    if (output) *output = std::move(text);
    return ok;
}

// A folder of this run's own, removed with what is in it when the program ends: a clip's raw
// file alone is 400 MB, and the machine's temporary folder is shared.
std::filesystem::path work_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "krv_enc_core_bench.XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) return std::filesystem::temp_directory_path();
        static const std::string made_dir = made;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made_dir, ignored);
        });
        return std::filesystem::path(made_dir);
    }();
    return dir;
}

// One clip in memory at a time (300 pictures of 720p are 400 MB), with its raw file for the
// quality measurement.
struct source_clip {
    std::string name;
    int w = 0, h = 0;
    std::filesystem::path raw;
    std::vector<uint8_t> bytes;
    int frames = 0;
    size_t frame_bytes() const { return size_t(w) * h * 3 / 2; }
    const uint8_t* frame(int i) const { return bytes.data() + size_t(i) * frame_bytes(); }
};

const source_clip* clip(const clip_desc& desc, int w = kW, int h = kH) {
    static source_clip current;
    const std::string name = std::string(desc.name) + "_" + std::to_string(w) + "x" + std::to_string(h);
    if (current.name == name) return current.frames ? &current : nullptr;
    if (!current.raw.empty()) std::filesystem::remove(current.raw);
    current = {};
    current.name = name;
    current.w = w;
    current.h = h;
    current.raw = work_dir() / (name + ".yuv");
    const int n = frame_count();
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::string filters = desc.filters;
    for (size_t at; (at = filters.find("{size}")) != std::string::npos;)
        filters.replace(at, 6, size);
    if (!run("ffmpeg -v error -nostdin -f lavfi -i '" + std::string(desc.source) + "=size=" + size + ":rate=30" +
             filters + "' -frames:v " +
             std::to_string(n) + " -pix_fmt yuv420p -f rawvideo -y '" + current.raw.string() + "'"))
        return nullptr;
    // Read in one piece: byte by byte through a stream iterator, 400 MB took seconds.
    std::ifstream in(current.raw, std::ios::binary);
    current.bytes.resize(size_t(n) * current.frame_bytes());
    if (!in.read(reinterpret_cast<char*>(current.bytes.data()), std::streamsize(current.bytes.size())) ||
        in.peek() != std::ifstream::traits_type::eof())
        return nullptr;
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
    const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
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
    bool high;        // the pairing with libx264: MD/ME 4, CABAC, 8x8
    int bitrate = 0;  // bit/s under rate control; 0: the QP given
};

// Our core with this processor's kernels, as the product's factory builds it, or with the
// portable ones.
std::unique_ptr<ns_avc::krvCEncoderCore> host_core(ns_util::krvCThreadMgrWrapper* threads) {
    return std::make_unique<ns_avc::krvCEncoderCore>(0, threads, ns_util::g_krvCpuFlags);
}
std::unique_ptr<ns_avc::krvCEncoderCore> plain_core(ns_util::krvCThreadMgrWrapper* threads) {
    return std::make_unique<ns_avc::krvCEncoderCore>(0, threads, 0);
}

bool code_with(enc_test::core_session::core_maker make, const source_clip& c, const setup& s, int qp,
               std::string* stream) {
    enc_test::layer_desc d;
    d.width = c.w;
    d.height = c.h;
    d.qp = qp;
    d.bitrate = s.bitrate;  // on the caller clock: 30 pictures a second, whatever the time
    d.qp_max = 51;          // the peers' ceiling: the low rates are out of reach at 36
    d.md = d.me = s.high ? 4 : 2;
    d.cabac = s.high;
    d.t8x8 = s.high;
    d.profile = s.high ? 100 : 66;
    d.slices = d.threads = s.threads;
    enc_test::core_session session(d, make);
    if (session.created != 0) return false;
    session.read_back = false;
    for (int i = 0; i < c.frames; ++i)
        if (session.code(c.frame(i), i == 0 ? ns_avc::kEncPicIdr : ns_avc::kEncPicP) & 0xffff) return false;
    *stream = std::move(session.stream);
    return true;
}

bool code_ours(const source_clip& c, const setup& s, int qp, std::string* stream) {
    return code_with(host_core, c, s, qp, stream);
}
bool code_plain(const source_clip& c, const setup& s, int qp, std::string* stream) {
    return code_with(plain_core, c, s, qp, stream);
}

bool code_openh264(const source_clip& c, const setup& s, int qp, std::string* stream) {
    const krv_bench::openh264_encoder encoder = krv_bench::make_openh264_encoder();
    if (!encoder) return false;
    SEncParamExt p;
    encoder->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = c.w;
    p.iPicHeight = c.h;
    if (s.bitrate > 0) {
        p.iRCMode = RC_BITRATE_MODE;
        p.iTargetBitrate = s.bitrate;
        p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    } else {
        p.iRCMode = RC_OFF_MODE;
        p.iMinQp = p.iMaxQp = qp;
    }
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
    layer.iVideoWidth = c.w;
    layer.iVideoHeight = c.h;
    layer.fFrameRate = 30;
    layer.iDLayerQp = qp;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.sSliceArgument.uiSliceMode = s.threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(s.threads);
    if (encoder->InitializeExt(&p) != 0) return false;
    stream->clear();
    for (int f = 0; f < c.frames; ++f) {
        SSourcePicture picture = krv_bench::openh264_i420_picture(c.frame(f), c.w, c.h, f);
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
    if (s.bitrate > 0)
        return krv_bench::code_x264_rate(c.bytes.data(), c.frames, c.w, c.h, s.threads, s.bitrate, stream);
    return krv_bench::code_x264(c.bytes.data(), c.frames, c.w, c.h, s.threads, qp, stream);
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

// Prints a pair's rate differences with their verdicts and records them: each judged against
// its goal (NAN: none), or, where the two quality ranges overlap too little (the script's NaN),
// printed as no BD-rate at all.
void report_bd_rates(const std::string& key, const char* peer, double psnr, double ssim, double psnr_goal,
                     double ssim_goal) {
    std::string line = "bd-rate " + key + " vs " + peer + ":";
    const struct {
        const char* name;
        const char* row;
        double value, goal;
    } metrics[] = {{"PSNR-Y", "/bd_rate_psnr_y", psnr, psnr_goal},
                   {"SSIM", "/bd_rate_ssim", ssim, ssim_goal}};
    for (const auto& m : metrics) {
        bench_finding f(key + m.row, peer);
        f.unit = "%";
        f.ratio = m.value;
        char text[160];
        if (std::isnan(m.value)) {
            std::snprintf(text, sizeof text, " %s none, the quality ranges overlap too little;", m.name);
        } else if (std::isnan(m.goal)) {
            std::snprintf(text, sizeof text, " %s %+7.2f %% (no goal);", m.name, m.value);
        } else {
            // A goal of 0 prints without a sign: "<= 0 %".
            std::snprintf(text, sizeof text, m.goal == 0 ? "<= 0 %%" : "<= %+.0f %%", m.goal);
            f.goal = text;
            f.met = m.value <= m.goal ? 1 : 0;
            std::snprintf(text, sizeof text, " %s %+7.2f %% (goal %s): %s;", m.name, m.value, f.goal.c_str(),
                          bench_verdict(f.met));
        }
        line += text;
        bench_record(f);
    }
    line.back() = '\n';
    std::fputs(line.c_str(), stdout);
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

// Which encoder a row runs: ours, ours on its portable kernels, or the pairing's peer.
enum class side { ours, plain, peer };

// The cases with a plain row: the camera clip on one thread.
bool has_plain_row(const clip_desc& desc, int threads) {
    return &desc == &kCameraClip && threads == 1;
}

// Our streams of each case, by QP, for the plain row to match byte for byte.
std::map<std::string, std::vector<std::string>>& ours_streams() {
    static std::map<std::string, std::vector<std::string>> streams;
    return streams;
}

void run_row(benchmark::State& state, const clip_desc& desc, int threads, const pairing& pair, side who) {
    const source_clip* c = clip(desc);
    if (c == nullptr) return state.SkipWithError("ffmpeg could not make the clip");
    const setup s{threads, pair.high};
    const coder code = who == side::ours ? code_ours : who == side::plain ? code_plain : pair.peer_coder;
    const std::string key = case_name(desc, threads, pair);
    std::vector<point> points;
    std::vector<std::string> streams;
    for (auto _ : state) {
        double seconds = 0;
        points.clear();
        streams.clear();
        for (const int qp : kQps) {
            std::string stream;
            const auto start = std::chrono::steady_clock::now();
            const bool ok = code(*c, s, qp, &stream);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            point p{};
            if (!ok) return state.SkipWithError("the encoder failed");
            // The plain row's streams are ours to the byte, or it is not the same work.
            if (who == side::plain) {
                const auto mine = ours_streams().find(key);
                if (mine == ours_streams().end() || mine->second.size() <= streams.size() ||
                    mine->second[streams.size()] != stream)
                    return state.SkipWithError(
                        "the portable kernels coded other bytes than ours (or ours did not run)");
                streams.push_back(std::move(stream));
                continue;
            }
            if (!measure(*c, stream, &p)) return state.SkipWithError("FFmpeg could not measure the stream");
            points.push_back(p);
            if (who == side::ours && has_plain_row(desc, threads)) streams.push_back(std::move(stream));
        }
        state.SetIterationTime(seconds);
    }
    if (who == side::plain) return;
    state.counters["kbit_qp27"] = points[1].bits_per_frame * 30 / 1000;
    state.counters["psnr_y_qp27"] = points[1].psnr_y;
    if (who == side::ours) {
        ours_points()[key] = points;
        ours_streams()[key] = std::move(streams);
        return;
    }
    const auto mine = ours_points().find(key);
    if (mine == ours_points().end()) return;
    double psnr = 0, ssim = 0;
    if (!bd_rates(mine->second, points, &psnr, &ssim))
        return state.SkipWithError("the BD-rate script failed");
    state.counters["bd_rate_psnr_pct"] = psnr;
    state.counters["bd_rate_ssim_pct"] = ssim;
    report_bd_rates(key, pair.peer, psnr, ssim, pair.bd_goal, pair.bd_goal);
}

// ---- under rate control

// Ten seconds of the camera-like clip at 640x360 and 1280x720, one thread, each encoder held
// to 250, 500, 1000 and 2000 kbit/s with QPs up to 51: ours on the caller clock (30 pictures a
// second), OpenH264 in its bit-rate mode without frame skipping, libx264 at an average rate
// with a buffer of half a second at that maximum rate. From ffprobe's packet sizes: the mean absolute
// deviation of each second's bits from the target, as a share of the target, over every second and target;
// the ratio of ours to theirs is printed with its goal (at most 1.0), and so is each encoder's
// worst second (goal: none above 1.5 times the target). Beside them, each encoder's rate at
// the fixed QPs 40 and 51: where even QP 51 spends more than a target, no controller that
// stops at 51 can reach it. From FFmpeg's psnr and ssim: the Bjøntegaard rate difference over
// the four rates, from PSNR-Y and from SSIM (goal at most 0 % against OpenH264, as at the fixed
// QPs; against libx264 printed only).
// The cut rows code five seconds of the camera-like clip and five of testsrc2 at 640x360
// against OpenH264 and print every second's share of the target, so that the second after
// the cut shows whether the controller has recovered within one second.
constexpr int kRates[] = {250000, 500000, 1000000, 2000000};
constexpr int kRateSizes[][2] = {{640, 360}, {1280, 720}};
constexpr int kCeilingQps[] = {40, 51};

struct rate_point {
    point quality;
    double deviation;             // mean over the seconds of |bits - target| / target
    std::vector<double> seconds;  // each second's bits / target
    double worst() const {
        double w = 0;
        for (const double v : seconds)
            w = std::max(w, v);
        return w;
    }
};

// What a row measured: its points by target, and its rates at the fixed QPs (kbit/s).
struct rate_row {
    std::vector<rate_point> points;
    std::vector<double> fixed_kbit;
};

std::vector<int> packet_bytes(const std::string& stream) {
    const std::filesystem::path path = work_dir() / "rate.264";
    std::ofstream(path, std::ios::binary).write(stream.data(), std::streamsize(stream.size()));
    std::string text;
    if (!run("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 '" + path.string() +
                 "'",
             &text))
        return {};
    std::vector<int> sizes;
    for (const char* at = text.c_str(); *at;) {
        char* end = nullptr;
        const long v = std::strtol(at, &end, 10);
        if (end == at) break;
        sizes.push_back(int(v));
        at = end;
    }
    return sizes;
}

std::map<std::string, rate_row>& ours_rate_rows() {
    static std::map<std::string, rate_row> rows;
    return rows;
}

std::string rate_case_name(const clip_desc& desc, int w, int h, const pairing& p) {
    return "enc_rate_" + std::to_string(w) + "x" + std::to_string(h) + "_" + desc.name + "_" + p.suffix;
}

double mean_deviation(const std::vector<rate_point>& points) {
    double sum = 0;
    for (const rate_point& p : points)
        sum += p.deviation;
    return points.empty() ? 0 : sum / double(points.size());
}

// Prints one line of figures by target: `each`(k) gives the two values of target k.
template <class F>
void print_by_target(const std::string& key, const char* peer, const char* what, size_t n, F each) {
    std::string line;
    for (size_t k = 0; k < n; ++k) {
        char part[128];
        std::snprintf(part, sizeof part, " %d: %s;", kRates[k] / 1000, each(k).c_str());
        line += part;
    }
    std::printf("rate %-40s vs %-8s %s:%s\n", key.c_str(), peer, what, line.c_str());
}

std::string pair_text(const char* format, double ours, double theirs) {
    char text[64];
    std::snprintf(text, sizeof text, format, ours, theirs);
    return text;
}

void report_rate_rows(const std::string& key, const pairing& pair, const rate_row& mine, const rate_row& theirs) {
    const size_t n = std::min(mine.points.size(), theirs.points.size());
    // Each target on its own, where the mean hides which rates are out of reach.
    print_by_target(key, pair.peer, "deviation by target (ours, theirs)", n, [&](size_t k) {
        return pair_text("%.0f %%, %.0f %%", 100 * mine.points[k].deviation, 100 * theirs.points[k].deviation);
    });
    print_by_target(key, pair.peer, "worst second / target (ours, theirs)", n, [&](size_t k) {
        return pair_text("%.2f, %.2f", mine.points[k].worst(), theirs.points[k].worst());
    });
    std::string fixed;
    for (size_t q = 0; q < std::size(kCeilingQps) && q < mine.fixed_kbit.size() && q < theirs.fixed_kbit.size(); ++q)
        fixed += " QP " + std::to_string(kCeilingQps[q]) +
                 pair_text(": %.0f, %.0f kbit/s;", mine.fixed_kbit[q], theirs.fixed_kbit[q]);
    std::printf("rate %-40s vs %-8s at fixed QPs (ours, theirs):%s\n", key.c_str(), pair.peer, fixed.c_str());

    const double ratio = mean_deviation(mine.points) / mean_deviation(theirs.points);
    bench_finding f(key + "/deviation", pair.peer, mean_deviation(mine.points), mean_deviation(theirs.points));
    f.unit = "share of the target";
    f.ratio = ratio;
    f.goal = "<= 1.00";
    f.met = ratio <= 1.0 ? 1 : 0;
    std::printf("rate %-40s vs %-8s per-second deviation %.1f %% / %.1f %% = ratio %.2f (goal <= 1.00): %s\n",
                key.c_str(), pair.peer, 100 * f.ours, 100 * f.theirs, ratio, bench_verdict(f.met));
    bench_record(f);

    double worst_ours = 0, worst_theirs = 0;
    for (size_t k = 0; k < n; ++k) {
        worst_ours = std::max(worst_ours, mine.points[k].worst());
        worst_theirs = std::max(worst_theirs, theirs.points[k].worst());
    }
    bench_finding w(key + "/worst_second", pair.peer, worst_ours, worst_theirs);
    w.unit = "share of the target";
    w.ratio = worst_ours;
    w.goal = "<= 1.50";
    w.met = worst_ours <= 1.5 ? 1 : 0;
    std::printf("rate %-40s vs %-8s worst second %.2f / %.2f of the target (goal <= 1.50): %s\n", key.c_str(),
                pair.peer, worst_ours, worst_theirs, bench_verdict(w.met));
    bench_record(w);
}

// The cut rows: every second's share of the target, and the second after the cut's.
void report_cut_rows(const std::string& key, const pairing& pair, const rate_row& mine, const rate_row& theirs) {
    const size_t n = std::min(mine.points.size(), theirs.points.size());
    for (size_t k = 0; k < n; ++k) {
        std::string line;
        const auto& a = mine.points[k].seconds;
        const auto& b = theirs.points[k].seconds;
        for (size_t s = 0; s < a.size() && s < b.size(); ++s)
            line += pair_text(" %.2f/%.2f", a[s], b[s]);
        std::printf("rate %-40s vs %-8s %4d kbit/s, each second / target (ours/theirs):%s\n", key.c_str(),
                    pair.peer, kRates[k] / 1000, line.c_str());
        if (a.size() <= kCutSecond + 1 || b.size() <= kCutSecond + 1) continue;
        // The second that holds the cut may miss; the one after it must be back near the target.
        const double after = std::abs(a[kCutSecond + 1] - 1), peer_after = std::abs(b[kCutSecond + 1] - 1);
        bench_finding f(key + "/after_cut_" + std::to_string(kRates[k] / 1000), pair.peer, after, peer_after);
        f.unit = "share of the target";
        f.ratio = after;
        f.goal = "<= 0.10 off the target";
        f.met = after <= 0.10 ? 1 : 0;
        std::printf("rate %-40s vs %-8s %4d kbit/s, the second after the cut %.0f %% / %.0f %% off the target "
                    "(goal <= 10 %%): %s\n",
                    key.c_str(), pair.peer, kRates[k] / 1000, 100 * after, 100 * peer_after, bench_verdict(f.met));
        bench_record(f);
    }
}

void run_rate_row(benchmark::State& state, const clip_desc& desc, int w, int h, const pairing& pair, bool is_ours) {
    const source_clip* c = clip(desc, w, h);
    if (c == nullptr) return state.SkipWithError("ffmpeg could not make the clip");
    const coder code = is_ours ? code_ours : pair.peer_coder;
    const bool cut = &desc == &kCutClip;
    rate_row row;
    for (auto _ : state) {
        double seconds = 0;
        row.points.clear();
        for (const int rate : kRates) {
            const setup s{1, pair.high, rate};
            std::string stream;
            const auto start = std::chrono::steady_clock::now();
            const bool ok = code(*c, s, 0, &stream);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!ok) return state.SkipWithError("the encoder failed");
            rate_point p{};
            if (!measure(*c, stream, &p.quality))
                return state.SkipWithError("FFmpeg could not measure the stream");
            const std::vector<int> packets = packet_bytes(stream);
            if (int(packets.size()) != c->frames)
                return state.SkipWithError("ffprobe found another picture count");
            const int whole_seconds = c->frames / 30;
            for (int sec = 0; sec < whole_seconds; ++sec) {
                double bits = 0;
                for (int f = sec * 30; f < sec * 30 + 30; ++f)
                    bits += 8.0 * packets[size_t(f)];
                p.seconds.push_back(bits / rate);
                p.deviation += std::abs(bits - rate) / rate / whole_seconds;
            }
            row.points.push_back(p);
        }
        state.SetIterationTime(seconds);
    }
    // Outside the timing: the rates of the fixed QPs at the top of the range.
    row.fixed_kbit.clear();
    for (const int qp : kCeilingQps) {
        if (cut) break;
        std::string stream;
        if (!code(*c, setup{1, pair.high}, qp, &stream)) return state.SkipWithError("the encoder failed");
        row.fixed_kbit.push_back(8.0 * double(stream.size()) * 30 / c->frames / 1000);
    }
    const std::string key = rate_case_name(desc, w, h, pair);
    state.counters["deviation_pct"] = 100 * mean_deviation(row.points);
    state.counters["kbit_at_1000"] = row.points[2].quality.bits_per_frame * 30 / 1000;
    if (is_ours) {
        ours_rate_rows()[key] = std::move(row);
        return;
    }
    const auto mine = ours_rate_rows().find(key);
    if (mine == ours_rate_rows().end()) return;
    if (cut) return report_cut_rows(key, pair, mine->second, row);
    report_rate_rows(key, pair, mine->second, row);
    std::vector<point> ours_q, theirs_q;
    for (const rate_point& p : mine->second.points)
        ours_q.push_back(p.quality);
    for (const rate_point& p : row.points)
        theirs_q.push_back(p.quality);
    double psnr = 0, ssim = 0;
    if (!bd_rates(ours_q, theirs_q, &psnr, &ssim)) return state.SkipWithError("the BD-rate script failed");
    state.counters["bd_rate_psnr_pct"] = psnr;
    const double goal = &pair == &kPairings[0] ? pair.bd_goal : NAN;
    report_bd_rates(key, pair.peer, psnr, ssim, goal, goal);
}

const bool kRegistered = [] {
    for (const clip_desc& c : kClips)
        for (const int threads : {1, 4})
            for (const pairing& p : kPairings) {
                const std::string key = case_name(c, threads, p);
                bench_goal(key.c_str(), p.time_goal, p.peer);
                for (const side who : {side::ours, side::plain, side::peer}) {
                    if (who == side::plain && !has_plain_row(c, threads)) continue;
                    const char* impl = who == side::ours ? "miravon" : who == side::plain ? "plain" : p.peer;
                    benchmark::RegisterBenchmark((key + "/" + impl).c_str(),
                                                 [&c, threads, &p, who](benchmark::State& state) {
                                                     run_row(state, c, threads, p, who);
                                                 })
                        ->Iterations(1)
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
                }
            }
    const auto register_rate = [](const clip_desc& c, int w, int h, const pairing& p) {
        for (const bool ours : {true, false})
            benchmark::RegisterBenchmark((rate_case_name(c, w, h, p) + "/" + (ours ? "miravon" : p.peer)).c_str(),
                                         [&c, w, h, &p, ours](benchmark::State& state) {
                                             run_rate_row(state, c, w, h, p, ours);
                                         })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    };
    for (const auto& size : kRateSizes)
        for (const pairing& p : kPairings)
            register_rate(kCameraClip, size[0], size[1], p);
    register_rate(kCutClip, 640, 360, kPairings[0]);
    return true;
}();

}  // namespace
