// The GPU layer's two ways of moving a picture, on PoCL's CPU device with the test rules
// (report only: PoCL's "device" memory is host memory, so this measures the layer's own
// work and the run time's, not a bus).
//
// A 1920 x 1080 I420 picture up into its buffer and back: mapping with copies (how the
// methods move data on Intel GPUs, platform kind 2) beside blocking writes and reads (every
// other device, kind 3). The ratio printed is the map path's throughput over the transfer
// path's.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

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
        rhqDevicePolicy policy;
        policy.rule = rhqDevicePolicy::rules::test;
        const rhqTestRuntimeScope runtime(policy, os::system_library_path("libOpenCL.so.1"));
        rhqPlatform* made = nullptr;
        if (rhqCreatePlatform(&made, nullptr) != 0) return;
        platform.reset(static_cast<rhqPlatformImp*>(made));
        if (platform->WaitForSetUp() != 0) return;
        krv_result code = 0;
        wrapper = rhqWrapper::Create(platform.get(), &code);
        picture.fill_random(1);
        int32_t changed = 0;
        if (wrapper != nullptr) buffer = wrapper->BufferList().AcquirePicture(&picture.desc, 4, &changed);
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

}  // namespace
