// The background extraction end to end with the GPU asked for (parameter 254): the seeded
// clips on PoCL beside the same clips on the CPU, judged by what the output shows away from
// the person's outline; and, on the test run time, every OpenCL call of a frame's GPU path
// failing in turn, which leaves that frame and the next to the CPU with the CPU's output
// until the request comes again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "codec/vpp/bgx_clip_frames.h"
#include "codec/vpp/krv_vpp_cpu_facts.h"
#include "tests/codec/vpp/rhq_test_support.h"

namespace ns_vpp {
namespace krv_bgx_gpu_clip_test {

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

// Whether the output shows the replacement at (x, y): its luma and both chroma samples.
bool Replaced(const std::vector<uint8_t>& out, int32_t x, int32_t y) {
    const size_t luma = size_t(kWidth) * kHeight;
    const size_t chroma = size_t(y / 2) * (kWidth / 2) + x / 2;
    const auto near = [](uint8_t v, uint8_t want) { return std::abs(int32_t(v) - int32_t(want)) <= 8; };
    return near(out[size_t(y) * kWidth + x], kReplacementLuma) && near(out[luma + chroma], kReplacementChroma) &&
           near(out[luma + luma / 4 + chroma], kReplacementChroma);
}

std::unique_ptr<krvCBackgroundExtraction> AskingForTheGpu(void* platform) {
    auto x = NewExtraction();
    int32_t on = 1;
    EXPECT_EQ(x->SetParam(krvCBackgroundExtraction::kParamPlatform, platform), 0u);
    EXPECT_EQ(x->SetParam(krvCBackgroundExtraction::kParamGpuRequest, &on), 0u);
    return x;
}

class bgx_gpu_clip : public rhq_test::pocl_fixture, public testing::WithParamInterface<bgx_clip::backdrop> {};

constexpr int32_t kPoclFrames = 4;

TEST_P(bgx_gpu_clip, runs_on_the_gpu_and_its_mask_agrees_with_the_cpu_away_from_the_outline) {
    // PoCL compiles on the first launch: the runs are timed by a clock that stands still.
    krv_vpp_cpu_facts facts = krv_vpp_current_cpu_facts();
    facts.clock_us = [] { return uint64_t{1000}; };
    const krv_vpp_cpu_facts_override clock(facts);
    MakeReady(2);
    if (IsSkipped() || HasFatalFailure()) return;
    wrapper_.reset();  // the object makes its own

    clip_frames frames(GetParam(), kWidth, kHeight, kPoclFrames);
    auto cpu = NewExtraction();
    const clip_run on_cpu = RunClip(cpu.get(), GetParam(), &frames);
    auto gpu = AskingForTheGpu(made_.platform.get());
    const clip_run on_gpu = RunClip(gpu.get(), GetParam(), &frames);
    ASSERT_EQ(on_cpu.outputs.size(), size_t(kPoclFrames));
    ASSERT_EQ(on_gpu.outputs.size(), size_t(kPoclFrames)) << log_.All();
    EXPECT_EQ(gpu->GpuRequest(), 1) << log_.All();
    for (int32_t f = 0; f < kPoclFrames; ++f) {
        SCOPED_TRACE(testing::Message() << "frame " << f);
        EXPECT_TRUE(on_gpu.on_gpu[size_t(f)]);
        EXPECT_FALSE(on_cpu.on_gpu[size_t(f)]);
        const std::vector<uint8_t>&a = on_gpu.outputs[size_t(f)], &b = on_cpu.outputs[size_t(f)];
        EXPECT_GE(Share(frames.clip, f, [&](int32_t x, int32_t y, bool) { return Replaced(a, x, y) == Replaced(b, x, y); }),
                  0.95);
        const clip_picture& in = frames.inputs[size_t(f)];
        EXPECT_GE(Share(frames.clip, f,
                        [&](int32_t x, int32_t y, bool person) {
                            const int32_t want = person ? in.Luma(x, y) : kReplacementLuma;
                            return std::abs(int32_t(a[size_t(y) * kWidth + x]) - want) <= 12;
                        }),
                  0.95)
            << "against the drawing";
    }
}

INSTANTIATE_TEST_SUITE_P(clips, bgx_gpu_clip,
                         testing::Values(bgx_clip::green_screen, bgx_clip::blue_screen, bgx_clip::beige_wall),
                         [](const testing::TestParamInfo<bgx_clip::backdrop>& info) {
                             return std::string(info.param == bgx_clip::green_screen  ? "green_screen"
                                                : info.param == bgx_clip::blue_screen ? "blue_screen"
                                                                                      : "beige_wall");
                         });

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
