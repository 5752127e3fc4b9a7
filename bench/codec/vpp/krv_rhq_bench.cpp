// The GPU layer's two ways of moving a picture, on PoCL's CPU device with the test rules
// (report only: PoCL's "device" memory is host memory, so this measures the layer's own
// work and the run time's, not a bus).
//
// A 1920 x 1080 I420 picture up into its buffer and back: mapping with copies (how the
// methods move data on Intel GPUs, platform kind 2) beside blocking writes and reads (every
// other device, kind 3). The ratio printed is the map path's throughput over the transfer
// path's.
//
// A 1280 x 720 I420 picture into planar RGB: the conversion method (up, kernel, down) beside
// libyuv's I420ToRGB24 and SplitRGBPlane, the nearest a CPU library comes to it.
//
// Whole 1280 x 720 frames of the tests' clips through the background extraction (method 14)
// on the GPU path ("miravon": conversion, block classification and per-pixel mask pass on
// PoCL; the analysis stages stay on the CPU) beside the same object on the CPU path
// ("cpu_path"), for a green screen and a wall. The label counts the frames the GPU finished: PoCL's kernels may trip
// the 15 ms launch watchdog, which hands the rest of the run to the CPU.
#include <benchmark/benchmark.h>

#include <libyuv.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_vpp_side.h"
#include "codec/vpp/rhq_platform.h"
#include "codec/vpp/rhq_wrapper.h"
#include "tests/codec/vpp/bgx_clip.h"
#include "tests/codec/vpp/rhq_test_pictures.h"

namespace {

using namespace ns_rhq;

// One ready platform on the system's run time for the whole program, with a wrapper and the
// picture's buffer; null pieces when there is no OpenCL platform.
struct pocl_picture {
    std::unique_ptr<rhqPlatformImp> platform;
    std::unique_ptr<rhqWrapper> wrapper;
    rhq_test::test_picture picture{rhq_test::kI420, 1920, 1080};
    rhqBuffer* buffer = nullptr;

    pocl_picture() {
        if (!MakeReady()) return;
        picture.fill_random(1);
        int32_t changed = 0;
        buffer = wrapper->BufferList().AcquirePicture(&picture.desc, 4, &changed);
    }

    // The platform and wrapper; false when there is no OpenCL platform.
    bool MakeReady() {
        rhqDevicePolicy policy;
        policy.rule = rhqDevicePolicy::rules::test;
        const rhqTestRuntimeScope runtime(policy, os::system_library_path("libOpenCL.so.1"));
        rhqPlatform* made = nullptr;
        if (rhqCreatePlatform(&made, nullptr) != 0) return false;
        platform.reset(static_cast<rhqPlatformImp*>(made));
        if (platform->WaitForSetUp() != 0) return false;
        krv_result code = 0;
        wrapper = rhqWrapper::Create(platform.get(), &code);
        return wrapper != nullptr;
    }
};

pocl_picture& Shared() {
    static pocl_picture shared;
    return shared;
}

void Finish(benchmark::State& state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * int64_t(Shared().picture.bytes.size()));
}

void round_trip_map(benchmark::State& state) {
    rhqBuffer* buffer = Shared().buffer;
    if (buffer == nullptr) return state.SkipWithError("no OpenCL platform (scripts/setup installs PoCL)");
    for (auto _ : state) {
        const bool ok = buffer->Map(CL_MAP_WRITE) == 0 && buffer->CopyMapped(1) == 0 && buffer->Unmap() == 0 &&
                        buffer->Map(CL_MAP_READ) == 0 && buffer->CopyMapped(2) == 0 && buffer->Unmap() == 0;
        if (!ok) return state.SkipWithError("the map path failed");
    }
    Finish(state);
}
BENCHMARK(round_trip_map)->Name("rhq_round_trip_i420_1080p/miravon")->UseRealTime();

void round_trip_transfer(benchmark::State& state) {
    rhqBuffer* buffer = Shared().buffer;
    if (buffer == nullptr) return state.SkipWithError("no OpenCL platform (scripts/setup installs PoCL)");
    for (auto _ : state) {
        if (buffer->Transfer(1) != 0 || buffer->Transfer(2) != 0) return state.SkipWithError("a transfer failed");
    }
    Finish(state);
}
BENCHMARK(round_trip_transfer)->Name("rhq_round_trip_i420_1080p/transfer")->UseRealTime();

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

void convert_gpu(benchmark::State& state) {
    pocl_picture& shared = Shared();
    if (shared.wrapper == nullptr || shared.wrapper->InitMethod(1) != 0)
        return state.SkipWithError("no OpenCL platform (scripts/setup installs PoCL)");
    rhq_test::test_picture source(rhq_test::kI420, kWidth, kHeight);
    source.fill_random(2);
    rhq_test::test_picture target(rhq_test::kRgbPlanar, kWidth, kHeight);
    int32_t rotation = 0;
    rhqParamEntry entries[3] = {{0, &source.desc, 0}, {0, &target.desc, 0}, {0, &rotation, 0}};
    // PoCL compiles the kernel on its first launch: not part of the measure.
    if (shared.wrapper->SetParam(1, entries, 3) != 0 || shared.wrapper->RunMethod(1) != 0)
        return state.SkipWithError("the conversion failed");
    for (auto _ : state) {
        if (shared.wrapper->SetParam(1, entries, 3) != 0 || shared.wrapper->RunMethod(1) != 0)
            return state.SkipWithError("the conversion failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(convert_gpu)->Name("rhq_i420_to_planar_rgb_720p/miravon")->UseRealTime();

void convert_libyuv(benchmark::State& state) {
    rhq_test::test_picture source(rhq_test::kI420, kWidth, kHeight);
    source.fill_random(2);
    const ns_rhq::rhqPictureDesc& s = source.desc;
    std::vector<uint8_t> packed(size_t(kWidth) * kHeight * 3);
    std::vector<uint8_t> planes(size_t(kWidth) * kHeight * 3);
    uint8_t* r = planes.data();
    uint8_t* g = r + kWidth * kHeight;
    uint8_t* b = g + kWidth * kHeight;
    for (auto _ : state) {
        // RGB24 is B, G, R in memory: split into B, G, R planes.
        libyuv::I420ToRGB24(s.plane[0], s.stride[0], s.plane[1], s.stride[1], s.plane[2], s.stride[2], packed.data(),
                            kWidth * 3, kWidth, kHeight);
        libyuv::SplitRGBPlane(packed.data(), kWidth * 3, b, kWidth, g, kWidth, r, kWidth, kWidth, kHeight);
        benchmark::DoNotOptimize(planes.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(convert_libyuv)->Name("rhq_i420_to_planar_rgb_720p/libyuv")->UseRealTime();

// ---- whole frames of the background extraction

using ns_vpp::krvCBackgroundExtraction;
using ns_vpp::bgx_test::bgx_clip;

constexpr int32_t kClipFrames = 8;  // cycled

// The clip's frames as I420 pictures (16-aligned rows), frame 0 also as planar RGB for the
// learning, and a mid-grey replacement.
struct extraction_clip {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> reference;
    std::vector<uint8_t> replacement = std::vector<uint8_t>(size_t(kWidth) * kHeight * 3 / 2, 128);

    explicit extraction_clip(bgx_clip::backdrop backdrop) {
        const bgx_clip clip(backdrop, kWidth, kHeight, 7);
        std::unique_ptr<ns_vpp::krvCColorSpaceCvt> cvt(ns_vpp::krvCColorSpaceCvt::Create(ns_util::g_krvCpuFlags));
        for (int32_t f = 0; f < kClipFrames; ++f) {
            std::vector<uint8_t> rgb = clip.Planar(f);
            ns_util::krvPicture from = Planar(rgb.data());
            frames.emplace_back(replacement.size());
            ns_util::krvPicture to = I420(frames.back().data());
            if (cvt == nullptr || cvt->Process(&from, &to) != 0) {
                frames.clear();  // the rows skip
                return;
            }
            if (f == 0) reference = std::move(rgb);
        }
    }
    static ns_util::krvPicture Planar(uint8_t* bytes) {
        ns_util::krvPicture p{};
        for (int k = 0; k < 3; ++k) {
            p.plane[k] = bytes + size_t(k) * kWidth * kHeight;
            p.stride[k] = kWidth;
            p.plane_size[k] = kWidth * kHeight;
        }
        p.width = p.region_width = kWidth;
        p.height = p.region_height = kHeight;
        p.bit_depth = 8;
        p.format = ns_util::VIDEOFMT_RGB_PLANAR;
        return p;
    }
    static ns_util::krvPicture I420(uint8_t* bytes) {
        ns_util::krvPicture p{};
        ns_vpp::krv_bg_describe_i420(&p, bytes, kWidth, kHeight, kWidth, kHeight);
        return p;
    }
};

extraction_clip& ExtractionClip(bool solid) {
    static extraction_clip green(bgx_clip::green_screen), wall(bgx_clip::beige_wall);
    return solid ? green : wall;
}

// An extraction with the clip's backdrop learned (the strict key variant on the green screen,
// a point on the wall) and the replacement set; with `gpu`, on the shared platform with the
// GPU asked for. Null when a step fails.
std::unique_ptr<krvCBackgroundExtraction> Learned(extraction_clip& c, bool solid, bool gpu) {
    std::unique_ptr<krvCBackgroundExtraction> x(krvCBackgroundExtraction::Create(ns_util::g_krvCpuFlags));
    if (x == nullptr || c.frames.empty()) return nullptr;
    ns_util::krvPicture reference = extraction_clip::Planar(c.reference.data());
    ns_vpp::krvVppBackgroundQuery point{};
    point.input[0] = point.input[1] = 24;
    reference.side_info = &point;
    reference.side_info_size = ns_vpp::kKrvBackgroundQueryTag;
    ns_util::krvPicture replacement = extraction_clip::I420(c.replacement.data());
    if (x->SetParam(solid ? krvCBackgroundExtraction::kParamLearnKeyStrict : krvCBackgroundExtraction::kParamLearnAtPoint,
                    &reference) != 0 ||
        x->SetParam(krvCBackgroundExtraction::kParamBackground, &replacement) != 0)
        return nullptr;
    if (!gpu) return x;
    int32_t on = 1;
    if (Shared().platform == nullptr || x->SetParam(krvCBackgroundExtraction::kParamPlatform, Shared().platform.get()) != 0 ||
        x->SetParam(krvCBackgroundExtraction::kParamGpuRequest, &on) != 0)
        return nullptr;
    return x;
}

void extraction_frame(benchmark::State& state, bool solid, bool gpu) {
    extraction_clip& c = ExtractionClip(solid);
    std::unique_ptr<krvCBackgroundExtraction> x = Learned(c, solid, gpu);
    if (x == nullptr) return state.SkipWithError(gpu ? "no OpenCL platform, or the learning failed" : "the learning failed");
    std::vector<uint8_t> out_bytes(c.replacement.size());
    ns_util::krvPicture out = extraction_clip::I420(out_bytes.data());
    size_t f = 0;
    const auto frame = [&] {
        ns_util::krvPicture in = extraction_clip::I420(c.frames[f++ % c.frames.size()].data());
        return x->Process(&in, &out) == 0;
    };
    // PoCL compiles each kernel on its first launch, which can overrun a run's 500 ms budget:
    // warm-up frames, not measured, renew the request until one is done on the GPU.
    for (int32_t warm = 0; warm < 4; ++warm) {
        int32_t on = 1;
        if (gpu) x->SetParam(krvCBackgroundExtraction::kParamGpuRequest, &on);
        if (!frame()) return state.SkipWithError("a frame failed");
        if (!gpu || x->GpuInUse()) break;
    }
    int64_t on_gpu = 0, frames = 0;
    for (auto _ : state) {
        if (!frame()) return state.SkipWithError("a frame failed");
        on_gpu += x->GpuInUse() ? 1 : 0;
        ++frames;
        benchmark::DoNotOptimize(out_bytes.data());
    }
    state.SetItemsProcessed(frames);
    if (gpu) state.SetLabel("on the GPU: " + std::to_string(on_gpu) + " of " + std::to_string(frames));
}
BENCHMARK_CAPTURE(extraction_frame, solid_gpu, true, true)->Name("rhq_bgx_frame_solid_720p/miravon")->UseRealTime();
BENCHMARK_CAPTURE(extraction_frame, solid_cpu, true, false)->Name("rhq_bgx_frame_solid_720p/cpu_path")->UseRealTime();
BENCHMARK_CAPTURE(extraction_frame, general_gpu, false, true)
    ->Name("rhq_bgx_frame_general_720p/miravon")
    ->UseRealTime();
BENCHMARK_CAPTURE(extraction_frame, general_cpu, false, false)
    ->Name("rhq_bgx_frame_general_720p/cpu_path")
    ->UseRealTime();

}  // namespace
