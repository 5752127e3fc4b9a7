// The background extraction end to end with the GPU asked for (parameter 254): the seeded
// clips on PoCL beside the same clips on the CPU, the GPU's per-pixel matte judged against
// the CPU's mask away from the person's outline; and, on the test run time, every OpenCL call
// of a frame's GPU path failing in turn, which leaves that frame and the next to the CPU with
// the CPU's output until the request comes again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/vpp/bgx_clip_frames.h"
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_vpp_cpu_facts.h"
#include "tests/codec/vpp/rhq_test_support.h"

namespace ns_vpp {
namespace krv_bgx_gpu_clip_test {

using namespace bgx_test;
using ns_util::VIDEOFMT_I420;

constexpr int32_t kWidth = 640, kHeight = 360;  // the smallest frame the GPU takes

struct clip_run {
    std::vector<std::vector<uint8_t>> outputs;
    std::vector<bool> on_gpu;                // whether the frame went to the GPU
    std::vector<std::vector<uint8_t>> masks;  // kWidth × kHeight, when asked for
};

// The frame's full-size mask as the CPU left it.
std::vector<uint8_t> CpuMask(const krvCBackgroundExtraction& x) {
    std::vector<uint8_t> mask(size_t(kWidth) * kHeight);
    for (int32_t y = 0; y < kHeight; ++y)
        std::memcpy(&mask[size_t(y) * kWidth], x.Mask() + int64_t(y) * x.MaskStride(), kWidth);
    return mask;
}

// The GPU's per-pixel matte of the frame: its alpha buffer mapped for reading (the matte
// starts 4 rows and 16 columns in); empty when it cannot be read.
std::vector<uint8_t> GpuMatte(const krvCBackgroundExtraction& x) {
    std::vector<uint8_t> mask;
    const auto* planes = static_cast<const ns_rhq::rhqLinearDesc*>(x.GpuEntries()[5].pointer);
    ns_rhq::rhqBuffer* matte =
        planes != nullptr ? x.GpuWrapper()->BufferList().FindByHost(planes[0].host) : nullptr;
    if (matte == nullptr || matte->Map(CL_MAP_READ) != 0) return mask;
    const int32_t stride = planes[0].row_size;
    mask.resize(size_t(kWidth) * kHeight);
    for (int32_t y = 0; y < kHeight; ++y)
        std::memcpy(&mask[size_t(y) * kWidth], matte->mapped + int64_t(y + 4) * stride + 16, kWidth);
    EXPECT_EQ(matte->Unmap(), 0u);
    return mask;
}

// The clip through `x`: learned from frame 0, the replacement staged, every frame processed
// with `before(f)` called ahead of frame f; with `masks`, each frame's mask kept, the GPU's
// or the CPU's as the frame ran.
clip_run RunClip(krvCBackgroundExtraction* x, bgx_clip::backdrop backdrop, clip_frames* frames,
                 const std::function<void(int32_t)>& before = [](int32_t) {}, bool masks = false) {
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
        if (masks) run.masks.push_back(x->GpuInUse() ? GpuMatte(*x) : CpuMask(*x));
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

TEST_P(bgx_gpu_clip, keys_per_pixel_on_the_gpu_and_its_matte_agrees_with_the_cpu_mask_away_from_the_outline) {
    // PoCL compiles on the first launch: the runs are timed by a clock that stands still.
    krv_vpp_cpu_facts facts = krv_vpp_current_cpu_facts();
    facts.clock_us = [] { return uint64_t{1000}; };
    const krv_vpp_cpu_facts_override clock(facts);
    MakeReady(2);
    if (IsSkipped() || HasFatalFailure()) return;
    wrapper_.reset();  // the object makes its own

    clip_frames frames(GetParam(), kWidth, kHeight, kPoclFrames);
    auto cpu = NewExtraction();
    const clip_run on_cpu = RunClip(cpu.get(), GetParam(), &frames, [](int32_t) {}, true);
    auto gpu = AskingForTheGpu(made_.platform.get());
    const clip_run on_gpu = RunClip(gpu.get(), GetParam(), &frames, [](int32_t) {}, true);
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
        // The GPU keys every pixel at full size, the CPU quarter samples it then refines: the
        // two masks agree on the side of one half, not bit for bit.
        const std::vector<uint8_t>&gm = on_gpu.masks[size_t(f)], &cm = on_cpu.masks[size_t(f)];
        ASSERT_EQ(gm.size(), cm.size()) << "the GPU's matte could not be read";
        const auto at = [](const std::vector<uint8_t>& m, int32_t x, int32_t y) { return m[size_t(y) * kWidth + x]; };
        EXPECT_GE(Share(frames.clip, f, [&](int32_t x, int32_t y, bool) { return (at(gm, x, y) >= 128) == (at(cm, x, y) >= 128); }),
                  0.95) << "the masks";
        EXPECT_GE(Share(frames.clip, f, [&](int32_t x, int32_t y, bool person) { return (at(gm, x, y) >= 128) == person; }),
                  0.95) << "the GPU's matte against the drawing";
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

// The test run time's kernels compute nothing. Its conversion kernel is given the effect of
// the CPU converter here, so that a frame whose later GPU steps fail goes on from the
// converted frame the CPU would have made, and its output can be the CPU's to the byte.
struct fake_conversion {
    rhq_test::fake_runtime* fake = nullptr;
    krvCBackgroundExtraction* x = nullptr;
    ns_util::krvPicture* in = nullptr;
    std::unique_ptr<krvCColorSpaceCvt> cvt;
};
fake_conversion g_conversion;

void Convert(const char* kernel) {
    fake_conversion& c = g_conversion;
    if (std::strcmp(kernel, "Kernel_2") != 0 || c.x == nullptr || c.x->GpuWrapper() == nullptr) return;
    ns_util::krvPicture to = c.x->ConvertedInput();
    ns_rhq::rhqBuffer* buffer = c.x->GpuWrapper()->BufferList().FindByHost(to.plane[0]);
    size_t size = 0;
    uint8_t* bytes = buffer != nullptr ? c.fake->memory(buffer->buffer, &size) : nullptr;
    if (bytes == nullptr) return;
    for (int k = 0; k < 3; ++k) to.plane[k] = bytes + buffer->plane_offset[k];
    if (c.cvt == nullptr) c.cvt.reset(krvCColorSpaceCvt::Create(ns_util::g_krvCpuFlags));
    EXPECT_EQ(c.cvt->Process(c.in, &to), 0u);
}

class bgx_gpu_fault : public rhq_test::fake_fixture {
protected:
    void SetUp() override {
        fake_fixture::SetUp();
        g_conversion.fake = &fake_;
        fake_.state().launched = &Convert;
    }
    void TearDown() override { g_conversion.x = nullptr; }
    // An object asking for the GPU whose frames the fake converts.
    std::unique_ptr<krvCBackgroundExtraction> Converting() {
        auto x = AskingForTheGpu(made_.platform.get());
        g_conversion.x = x.get();
        return x;
    }
};

// One entry point per case, each of its calls in the first frame failing in turn. The path
// moves data by mapping on this platform (kind 2): reads, writes and flushes it never calls.
class bgx_gpu_fault_entry : public bgx_gpu_fault, public testing::WithParamInterface<int> {};

TEST_P(bgx_gpu_fault_entry, each_failing_call_leaves_the_frame_and_the_next_to_the_cpu_until_asked_again) {
    const int entry = GetParam();
    constexpr int32_t kFaultFrames = 3;
    clip_frames frames(bgx_clip::green_screen, kWidth, kHeight, kFaultFrames);
    auto cpu = NewExtraction();
    const clip_run reference = RunClip(cpu.get(), bgx_clip::green_screen, &frames);
    ASSERT_EQ(reference.outputs.size(), size_t(kFaultFrames));

    // How often the first frame calls the entry, the wrapper already made.
    int32_t calls = 0;
    {
        auto x = Converting();
        RunClip(x.get(), bgx_clip::green_screen, &frames, [&](int32_t f) {
            g_conversion.in = &frames.inputs[size_t(f)].record;
            if (f == 0) {
                EXPECT_EQ(x->EnsureHelpers(), 0u);
                fake_.fail(entry, CL_OUT_OF_RESOURCES, 1 << 30);  // counts, never fires
            } else if (f == 1) {
                calls = fake_.state().fault[0].matched;
                fake_.heal();
            }
        });
    }
    EXPECT_GT(calls, 0) << "the path calls the entry";
    for (int32_t nth = 1; nth <= calls; ++nth) {
        SCOPED_TRACE(testing::Message() << "call " << nth << " of " << calls);
        auto x = Converting();
        // Frame 2, with the fault healed and the request renewed, runs the whole path on the
        // GPU: the conversion, the block classification and the mask pass.
        const clip_run run = RunClip(x.get(), bgx_clip::green_screen, &frames, [&](int32_t f) {
            g_conversion.in = &frames.inputs[size_t(f)].record;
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
        EXPECT_EQ(x->GpuLastMode(), 3) << "to the mask pass";
    }
}

INSTANTIATE_TEST_SUITE_P(entries, bgx_gpu_fault_entry,
                         testing::Values(fake_clCreateBuffer, fake_clCreateKernel, fake_clSetKernelArg,
                                         fake_clEnqueueMapBuffer, fake_clEnqueueUnmapMemObject,
                                         fake_clEnqueueNDRangeKernel, fake_clWaitForEvents,
                                         fake_clGetEventProfilingInfo),
                         [](const testing::TestParamInfo<int>& info) {
                             switch (info.param) {
                                 case fake_clCreateBuffer: return std::string("create_buffer");
                                 case fake_clCreateKernel: return std::string("create_kernel");
                                 case fake_clSetKernelArg: return std::string("set_kernel_arg");
                                 case fake_clEnqueueMapBuffer: return std::string("map_buffer");
                                 case fake_clEnqueueUnmapMemObject: return std::string("unmap");
                                 case fake_clEnqueueNDRangeKernel: return std::string("launch");
                                 case fake_clWaitForEvents: return std::string("wait");
                                 default: return std::string("profiling_info");
                             }
                         });

// A conversion method that cannot be set up, beside the library's background method.
class unready_conversion final : public ns_rhq::rhqMethod {
public:
    static constexpr krv_result kFailure = 0xff41ffba;
    krv_result Init(ns_rhq::rhqWrapper* owner) override {
        ns_rhq::rhqMethod::Init(owner);
        return kFailure;
    }
};

TEST_F(bgx_gpu_fault, a_conversion_method_that_cannot_be_set_up_fails_the_first_frame_and_the_next_runs_on_the_cpu) {
    clip_frames frames(bgx_clip::green_screen, kWidth, kHeight, 2);
    // The CPU's output of frame 1 as an object's first frame: the failed frame ran no stage.
    auto cpu = NewExtraction();
    uint32_t word = 0;
    ASSERT_EQ(LearnClip(cpu.get(), bgx_clip::green_screen, &frames, &word), 0u);
    clip_picture replacement(VIDEOFMT_I420, kWidth, kHeight);
    ASSERT_EQ(StageReplacement(cpu.get(), &replacement), 0u);
    clip_picture reference(VIDEOFMT_I420, kWidth, kHeight);
    ASSERT_EQ(cpu->Process(&frames.inputs[1].record, &reference.record), 0u);

    static const ns_rhq::rhqMethodMakers makers = {
        {ns_rhq::rhqLibraryMethods().make[0],
         []() -> std::unique_ptr<ns_rhq::rhqMethod> { return std::make_unique<unready_conversion>(); }}};
    auto x = AskingForTheGpu(made_.platform.get());
    x->SetGpuMethodMakers(makers);
    ASSERT_EQ(LearnClip(x.get(), bgx_clip::green_screen, &frames, &word), 0u);
    ASSERT_EQ(StageReplacement(x.get(), &replacement), 0u);
    clip_picture out(VIDEOFMT_I420, kWidth, kHeight);
    EXPECT_EQ(x->Process(&frames.inputs[0].record, &out.record), unready_conversion::kFailure);
    EXPECT_NE(x->GpuWrapper(), nullptr) << "the wrapper stays";
    EXPECT_EQ(x->GpuRequest(), 0);
    ASSERT_EQ(x->Process(&frames.inputs[1].record, &out.record), 0u);
    EXPECT_FALSE(x->GpuInUse());
    EXPECT_TRUE(out.bytes == reference.bytes) << "not the CPU's output";
}

}  // namespace
}  // namespace ns_vpp
