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
#include <benchmark/benchmark.h>

#include <libyuv.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/vpp/rhq_platform.h"
#include "codec/vpp/rhq_wrapper.h"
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

}  // namespace
