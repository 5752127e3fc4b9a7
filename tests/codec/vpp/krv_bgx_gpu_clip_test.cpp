// The background extraction end to end with the GPU asked for (parameter 254), on the test
// run time: every OpenCL call of a frame's GPU path failing in turn leaves that frame and the
// next to the CPU with the CPU's output until the request comes again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "codec/vpp/bgx_clip_frames.h"
#include "tests/codec/vpp/rhq_test_support.h"

namespace ns_vpp {
namespace {

using namespace bgx_test;
using ns_util::VIDEOFMT_I420;

constexpr int32_t kWidth = 640, kHeight = 360;  // the smallest frame the GPU takes

struct clip_run {
    std::vector<std::vector<uint8_t>> outputs;
    std::vector<bool> on_gpu;  // whether the frame went to the GPU
};

// The clip through `x`: learned from frame 0, the replacement staged, every frame processed
// with `before(f)` called ahead of frame f.
clip_run RunClip(krvCBackgroundExtraction* x, bgx_clip::backdrop backdrop, clip_frames* frames,
                 const std::function<void(int32_t)>& before = [](int32_t) {}) {
    clip_run run;
    uint32_t word = 0;
    if (LearnClip(x, backdrop, frames, &word) != 0) {
        ADD_FAILURE() << "the learning failed";
        return run;
    }
    clip_picture replacement(VIDEOFMT_I420, kWidth, kHeight);
    EXPECT_EQ(StageReplacement(x, &replacement), 0u);
    for (clip_picture& in : frames->inputs) {
        const int32_t f = int32_t(run.outputs.size());
        before(f);
        clip_picture out(VIDEOFMT_I420, kWidth, kHeight);
        const krv_result code = x->Process(&in.record, &out.record);
        EXPECT_EQ(code, 0u) << "frame " << f;
        if (code != 0) break;
        run.outputs.push_back(out.bytes);
        run.on_gpu.push_back(x->GpuInUse());
    }
    return run;
}

std::unique_ptr<krvCBackgroundExtraction> AskingForTheGpu(void* platform) {
    auto x = NewExtraction();
    int32_t on = 1;
    EXPECT_EQ(x->SetParam(krvCBackgroundExtraction::kParamPlatform, platform), 0u);
    EXPECT_EQ(x->SetParam(krvCBackgroundExtraction::kParamGpuRequest, &on), 0u);
    return x;
}

class bgx_gpu_fault : public rhq_test::fake_fixture {};

TEST_F(bgx_gpu_fault, each_failing_opencl_call_leaves_the_frame_and_the_next_to_the_cpu_until_asked_again) {
    constexpr int32_t kFaultFrames = 3;
    clip_frames frames(bgx_clip::green_screen, kWidth, kHeight, kFaultFrames);
    auto cpu = NewExtraction();
    const clip_run reference = RunClip(cpu.get(), bgx_clip::green_screen, &frames);
    ASSERT_EQ(reference.outputs.size(), size_t(kFaultFrames));

    const int entries[] = {fake_clCreateBuffer,         fake_clCreateKernel,
                           fake_clSetKernelArg,         fake_clEnqueueMapBuffer,
                           fake_clEnqueueUnmapMemObject, fake_clEnqueueNDRangeKernel,
                           fake_clEnqueueReadBuffer,    fake_clEnqueueWriteBuffer,
                           fake_clFlush,
                           fake_clGetEventProfilingInfo};
    for (const int entry : entries) {
        // How often the first frame calls the entry, the wrapper already made.
        int32_t calls = 0;
        {
            auto x = AskingForTheGpu(made_.platform.get());
            RunClip(x.get(), bgx_clip::green_screen, &frames, [&](int32_t f) {
                if (f == 0) {
                    EXPECT_EQ(x->EnsureHelpers(), 0u);
                    fake_.fail(entry, CL_OUT_OF_RESOURCES, 1 << 30);  // counts, never fires
                } else if (f == 1) {
                    calls = fake_.state().fault[0].matched;
                    fake_.heal();
                }
            });
        }
        for (int32_t nth = 1; nth <= calls; ++nth) {
            SCOPED_TRACE(testing::Message() << "entry point " << entry << ", call " << nth << " of " << calls);
            auto x = AskingForTheGpu(made_.platform.get());
            const clip_run run = RunClip(x.get(), bgx_clip::green_screen, &frames, [&](int32_t f) {
                if (f == 0) {
                    EXPECT_EQ(x->EnsureHelpers(), 0u);
                    fake_.fail(entry, CL_OUT_OF_RESOURCES, nth);
                } else if (f == 1) {
                    fake_.heal();
                } else if (f == 2) {
                    int32_t on = 1;
                    EXPECT_EQ(x->SetParam(krvCBackgroundExtraction::kParamGpuRequest, &on), 0u);
                }
            });
            ASSERT_EQ(run.outputs.size(), size_t(kFaultFrames));
            for (int32_t f = 0; f < 2; ++f) {
                EXPECT_FALSE(run.on_gpu[size_t(f)]) << "frame " << f;
                EXPECT_TRUE(run.outputs[size_t(f)] == reference.outputs[size_t(f)]) << "frame " << f << ": not the CPU's output";
            }
            EXPECT_TRUE(run.on_gpu[2]) << "parameter 254 asks again";
        }
    }
}

}  // namespace
}  // namespace ns_vpp
