// The face tracker beside established implementations of the same work.
//
// One tracking step on a 640x360 I420 clip (a textured face on a card moving 3 pixels a
// frame) beside cv::TrackerKCF::update on the same frames as BGR (goal: no slower). KCF
// also updates its model on every frame, which ours does not; both follow the face.
//
// The 20 x 20 transform of one feature plane (rows 0 and 19 zero, as windowed features are)
// beside FFTW's single-precision 20 x 20 real-to-complex plan (FFTW_MEASURE), at this
// processor's kernels (goal: at most 1.5 times FFTW's time) and with the plain ones (printed,
// no goal).
//
// A full face detection of a 1280 x 720 I420 frame (a textured picture, a random model leaning to faces, so
// that every stage has work: the kernel sets give the same floats, so every set runs the same stages on the
// same boxes) with the AVX2 kernels beside the plain ones (goal: at most a quarter of the plain time), and
// beside OpenCV's Haar cascade face detector (cv::CascadeClassifier::detectMultiScale with
// opencv-data's frontal-face cascade, minimum face 160 pixels as ours) on the same frame's
// luma: printed only, the algorithms differ.
//
// Face beautification of a 1280 x 720 I420 frame (a textured picture): the default mode on one
// worker beside OpenCV's recursive edge-preserving filter (cv::edgePreservingFilter with
// RECURS_FILTER, the same class of filter) on the same picture as BGR, which filters three
// channels at full size where ours smooths the luma at half size (printed, no goal); the
// default mode on eight workers, its speed-up over one worker printed as a counter; the
// strength mode (an attached empty face list, so no detection) beside
// cv::ximgproc::guidedFilter of the quarter-size luma with the same 3 x 3 window (printed).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/photo.hpp>
#include <opencv2/ximgproc.hpp>
#include <opencv2/tracking.hpp>
#include <random>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/krv_face_beautification.h"
#include "codec/vpp/krv_face_detect.h"
#include "codec/vpp/krv_track.h"
#include "support/bench_goal.h"
#include "tests/codec/vpp/fd_model_gen.h"
#include "tests/codec/vpp/track_clip.h"

namespace {

using namespace ns_vpp;

constexpr int kW = 640, kH = 360;
constexpr int kLoop = 102;  // the clip's path returns to its start after these frames

// The clip's frames, rendered once: I420 bytes and their BGR form.
struct clip_frames {
    std::vector<std::vector<uint8_t>> i420;
    std::vector<cv::Mat> bgr;
    track_clip::box start{};
    clip_frames() {
        track_clip::clip clip(kW, kH, track_clip::motion::card);
        for (int t = 0; t < kLoop; ++t) {
            const ns_util::krvPicture* p = clip.Frame(t);
            if (t == 0) start = clip.Truth();
            std::vector<uint8_t> bytes(p->plane[0], p->plane[0] + kW * kH);
            bytes.insert(bytes.end(), p->plane[1], p->plane[1] + kW * kH / 4);
            bytes.insert(bytes.end(), p->plane[2], p->plane[2] + kW * kH / 4);
            cv::Mat yuv(kH * 3 / 2, kW, CV_8UC1, bytes.data()), out;
            cv::cvtColor(yuv, out, cv::COLOR_YUV2BGR_I420);
            bgr.push_back(out);
            i420.push_back(std::move(bytes));
        }
    }
    ns_util::krvPicture Picture(int t) {
        ns_util::krvPicture p{};
        p.width = p.region_width = kW;
        p.height = p.region_height = kH;
        p.format = ns_util::VIDEOFMT_I420;
        p.plane[0] = i420[size_t(t)].data();
        p.plane[1] = p.plane[0] + kW * kH;
        p.plane[2] = p.plane[1] + kW * kH / 4;
        p.stride[0] = kW, p.stride[1] = p.stride[2] = kW / 2;
        return p;
    }
};

clip_frames& Frames() {
    static clip_frames f;
    return f;
}

void track_step_miravon(benchmark::State& state) {
    clip_frames& f = Frames();
    std::unique_ptr<krvCTrack> tracker(krvCTrack::Create(ns_util::g_krvCpuFlags));
    krvTrackBox box{f.start.x0, f.start.y0, f.start.x1, f.start.y1, 1};
    ns_util::krvPicture first = f.Picture(0);
    tracker->SetParam(krvCTrack::kParamBox, &box);
    if (tracker->ProcessEx(krvCTrack::kInitialise, &first, nullptr) != 0)
        state.SkipWithError("no initialisation");
    int t = 1;
    int32_t on = 1;
    for (auto _ : state) {
        ns_util::krvPicture p = f.Picture(t);
        // Past the 101st call each step ends tracking: keep it going along the loop.
        tracker->SetParam(krvCTrack::kParamTracking, &on);
        benchmark::DoNotOptimize(tracker->ProcessEx(krvCTrack::kTrack, &p, nullptr));
        t = (t + 1) % kLoop;
    }
}
BENCHMARK(track_step_miravon)->Name("track_step_640x360/miravon");

void track_step_kcf(benchmark::State& state) {
    clip_frames& f = Frames();
    cv::Ptr<cv::TrackerKCF> tracker = cv::TrackerKCF::create();
    const cv::Rect start(int(f.start.x0 * kW + 0.5f), int(f.start.y0 * kH + 0.5f),
                         int((f.start.x1 - f.start.x0) * kW + 0.5f),
                         int((f.start.y1 - f.start.y0) * kH + 0.5f));
    tracker->init(f.bgr[0], start);
    int t = 1;
    cv::Rect box;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tracker->update(f.bgr[size_t(t)], box));
        t = (t + 1) % kLoop;
    }
}
BENCHMARK(track_step_kcf)->Name("track_step_640x360/kcf");
const bool kStepGoal = bench_goal("track_step_640x360", 1.0);

std::vector<float> Plane() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> p(kTrkPlane, 0.0f);
    for (int k = 20; k < 380; ++k)
        p[size_t(k)] = u(rng);
    return p;
}

void fft2(benchmark::State& state, uint32_t flags) {
    std::unique_ptr<krvCTrack> tracker(krvCTrack::Create(flags));
    const std::vector<float> plane = Plane();
    std::vector<float> spectrum(kTrkSpectrumFloats);
    for (auto _ : state) {
        tracker->Fft2(plane.data(), spectrum.data());
        benchmark::DoNotOptimize(spectrum.data());
        benchmark::ClobberMemory();
    }
}

void fft2_fftw(benchmark::State& state) {
    float* in = fftwf_alloc_real(kTrkPlane);
    fftwf_complex* out = fftwf_alloc_complex(20 * 11);
    const fftwf_plan plan = fftwf_plan_dft_r2c_2d(20, 20, in, out, FFTW_MEASURE);
    const std::vector<float> plane = Plane();
    std::copy(plane.begin(), plane.end(), in);
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(out);
    fftwf_free(in);
}

const bool kFftRegistered = [] {
    benchmark::RegisterBenchmark("fft2_20x20/miravon",
                                 [](benchmark::State& s) { fft2(s, ns_util::g_krvCpuFlags); });
    benchmark::RegisterBenchmark("fft2_20x20/plain", [](benchmark::State& s) { fft2(s, 0); });
    benchmark::RegisterBenchmark("fft2_20x20/fftw", fft2_fftw);
    return bench_goal("fft2_20x20", 1.0 / 1.5, "fftw");
}();

// ---- a full face detection

constexpr int kFdW = 1280, kFdH = 720;

// The frame, I420, and its luma for the cascade.
struct detection_frame {
    std::vector<uint8_t> bytes;
    ns_util::krvPicture record{};
    cv::Mat luma;
    detection_frame() {
        bytes = track_clip::Texture(kFdW, kFdH, 7, 120, 60, 15, 8);
        bytes.resize(size_t(kFdW) * kFdH * 3 / 2, 128);
        record.width = record.region_width = kFdW;
        record.height = record.region_height = kFdH;
        record.format = ns_util::VIDEOFMT_I420;
        record.plane[0] = bytes.data();
        record.plane[1] = bytes.data() + kFdW * kFdH;
        record.plane[2] = record.plane[1] + kFdW * kFdH / 4;
        record.stride[0] = kFdW, record.stride[1] = record.stride[2] = kFdW / 2;
        luma = cv::Mat(kFdH, kFdW, CV_8UC1, bytes.data());
    }
};

void detect_miravon(benchmark::State& state, uint32_t flags) {
    static detection_frame frame;
    fd_model_gen::scoped_model_file model(fd_model_gen::Leaning(41, 4.0f));
    std::unique_ptr<krvCFaceDetect> detector(krvCFaceDetect::Create(flags));
    int32_t off = 0;
    detector->SetParam(krvCFaceDetect::kParamTracking, &off);  // every frame a full detection
    detector->SetParam(krvCFaceDetect::kParamIntervalMultiplier, &off);
    for (auto _ : state) {
        ns_util::krvPicture in = frame.record, out{};
        if (detector->Process(&in, &out) != 0) state.SkipWithError("no detection (no model file?)");
    }
    const auto valid = [](const std::vector<krvFdCandidate>& list) {
        return double(
            std::count_if(list.begin(), list.end(), [](const krvFdCandidate& c) { return c.valid != 0; }));
    };
    state.counters["proposed"] = valid(detector->ProposalList());
    state.counters["refined"] = valid(detector->RefineList());
    state.counters["found"] = valid(detector->FinalList());
}

void detect_haar(benchmark::State& state) {
    static detection_frame frame;
    cv::CascadeClassifier cascade;
    if (!cascade.load("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml")) {
        state.SkipWithError("no cascade: opencv-data is not installed");
        return;
    }
    std::vector<cv::Rect> faces;
    for (auto _ : state) {
        cascade.detectMultiScale(frame.luma, faces, 1.1, 3, 0, cv::Size(160, 160));
        benchmark::DoNotOptimize(faces.data());
    }
}

const bool kDetectRegistered = [] {
    namespace cpu = ns_util::krv_cpu;
    constexpr uint32_t kAvx2 = cpu::sse2 | cpu::avx | cpu::avx2;
    if ((ns_util::g_krvCpuFlags & kAvx2) == kAvx2)
        benchmark::RegisterBenchmark("fd_detect_1280x720/miravon",
                                     [](benchmark::State& s) { detect_miravon(s, kAvx2); });
    benchmark::RegisterBenchmark("fd_detect_1280x720/plain",
                                 [](benchmark::State& s) { detect_miravon(s, 0); });
    benchmark::RegisterBenchmark("fd_detect_1280x720/opencv_haar", detect_haar);
    return bench_goal("fd_detect_1280x720", 1.0 / 0.25, "plain");
}();

}  // namespace

namespace {

using namespace ns_vpp;

constexpr int kFbW = 1280, kFbH = 720;

// A textured 1280 x 720 frame: ramps, noise and hard edges; its I420 record and BGR form.
struct beauty_frame {
    std::vector<uint8_t> in = std::vector<uint8_t>(kFbW * kFbH * 3 / 2), out = in;
    ns_util::krvPicture in_record{}, out_record{};
    cv::Mat bgr;
    beauty_frame() {
        std::mt19937 rng(189);
        for (int y = 0; y < kFbH; ++y)
            for (int x = 0; x < kFbW; ++x)
                in[size_t(y) * kFbW + x] =
                    uint8_t(std::clamp(90 + (x + 2 * y) % 50 + (((x / 37 + y / 23) & 1) ? 60 : 0) + int(rng() % 9) - 4, 0, 255));
        for (size_t i = size_t(kFbW) * kFbH; i < in.size(); ++i) in[i] = uint8_t(100 + rng() % 56);
        for (auto* r : {&in_record, &out_record}) {
            uint8_t* base = r == &in_record ? in.data() : out.data();
            r->format = ns_util::VIDEOFMT_I420;
            r->width = r->region_width = kFbW;
            r->height = r->region_height = kFbH;
            r->plane[0] = base, r->plane[1] = base + kFbW * kFbH, r->plane[2] = r->plane[1] + kFbW * kFbH / 4;
            r->stride[0] = kFbW, r->stride[1] = r->stride[2] = kFbW / 2;
        }
        cv::cvtColor(cv::Mat(kFbH * 3 / 2, kFbW, CV_8UC1, in.data()), bgr, cv::COLOR_YUV2BGR_I420);
    }
};

beauty_frame& BeautyFrame() {
    static beauty_frame frame;
    return frame;
}

// A default-mode object whose worker count comes from `processors`.
std::unique_ptr<krvCFaceBeautification> Beautifier(int processors) {
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(processors);
    std::unique_ptr<krvCFaceBeautification> fb(krvCFaceBeautification::Create(ns_util::g_krvCpuFlags));
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
    return fb;
}

double SecondsPerFrame(krvCFaceBeautification& fb, int frames) {
    beauty_frame& f = BeautyFrame();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) fb.Process(&f.in_record, &f.out_record);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / frames;
}

void beauty_default(benchmark::State& state, int processors) {
    beauty_frame& f = BeautyFrame();
    auto fb = Beautifier(processors);
    for (auto _ : state)
        if (fb->Process(&f.in_record, &f.out_record) != 0) state.SkipWithError("refused the frame");
    state.counters["workers"] = fb->Workers();
    if (processors > 1) {
        auto one = Beautifier(1);
        state.counters["speed_up"] = SecondsPerFrame(*one, 10) / SecondsPerFrame(*fb, 10);
    }
}

void beauty_edge_preserving(benchmark::State& state) {
    cv::Mat out;
    for (auto _ : state) {
        cv::edgePreservingFilter(BeautyFrame().bgr, out, cv::RECURS_FILTER);
        benchmark::DoNotOptimize(out.data);
    }
}

void beauty_strength(benchmark::State& state) {
    beauty_frame& f = BeautyFrame();
    auto fb = Beautifier(1);
    double strength = 0.5;
    fb->SetParam(krvCFaceBeautification::kParamStrength, &strength);
    static const krvFdResult none{};
    krvFbSideInfo side{{}, &none};
    f.in_record.side_info = &side;
    for (auto _ : state)
        if (fb->Process(&f.in_record, &f.out_record) != 0) state.SkipWithError("refused the frame");
    f.in_record.side_info = nullptr;
}

void beauty_guided(benchmark::State& state) {
    cv::Mat luma(kFbH, kFbW, CV_8UC1, BeautyFrame().in.data()), quarter, out;
    cv::resize(luma, quarter, cv::Size(kFbW / 4, kFbH / 4), 0, 0, cv::INTER_AREA);
    for (auto _ : state) {
        cv::ximgproc::guidedFilter(quarter, quarter, out, 1, 60.0);
        benchmark::DoNotOptimize(out.data);
    }
}

const bool kBeautyRegistered = [] {
    benchmark::RegisterBenchmark("fb_default_1280x720/miravon_1_worker", [](benchmark::State& s) { beauty_default(s, 1); });
    benchmark::RegisterBenchmark("fb_default_1280x720/opencv_edge_preserving", beauty_edge_preserving);
    benchmark::RegisterBenchmark("fb_default_1280x720/miravon_8_workers", [](benchmark::State& s) { beauty_default(s, 8); })
        ->UseRealTime();
    benchmark::RegisterBenchmark("fb_strength_1280x720/miravon", beauty_strength);
    benchmark::RegisterBenchmark("fb_strength_1280x720/opencv_guided_quarter", beauty_guided);
    return true;
}();

}  // namespace
