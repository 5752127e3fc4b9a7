// The background extraction's hand-off to the GPU: the wrapper made once and only on a ready
// platform, method set-up failures, what the block classification sends and reads back,
// when a frame goes to the GPU, and the classification run for real on PoCL.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_vpp_cpu_facts.h"
#include "tests/codec/vpp/bgx_frame.h"
#include "tests/codec/vpp/rhq_test_support.h"

namespace krv_bg_gpu_test {

using namespace rhq_test;
using ns_rhq::rhqParamEntry;
using ns_util::krv_result;
using ns_vpp::krvBgGpuModel;
using ns_vpp::krvCBackgroundExtraction;

// What the test methods were asked, and what their set-up answers.
struct method_script {
    krv_result init[2] = {0, 0};
    int sets[2] = {};
    int runs[2] = {};
    int32_t count = 0;
    int32_t mode_word = -1;
    int32_t uploaded = -1;
    void* record = nullptr;
};
method_script g_script;

class scripted_method final : public ns_rhq::rhqMethod {
public:
    explicit scripted_method(int id) : id_(id) {}
    krv_result Init(ns_rhq::rhqWrapper* owner) override {
        ns_rhq::rhqMethod::Init(owner);
        return g_script.init[id_];
    }
    krv_result SetParam(rhqParamEntry* entries, int32_t count) override {
        ++g_script.sets[id_];
        g_script.count = count;
        if (id_ == 0) {
            g_script.mode_word = *static_cast<const int32_t*>(entries[0].pointer);
            g_script.uploaded = entries[3].value;
            g_script.record = entries[4].pointer;
        }
        return 0;
    }
    krv_result Run() override {
        ++g_script.runs[id_];
        return 0;
    }

private:
    int id_;
};

const ns_rhq::rhqMethodMakers kScripted = {
    {[]() -> std::unique_ptr<ns_rhq::rhqMethod> { return std::make_unique<scripted_method>(0); },
     []() -> std::unique_ptr<ns_rhq::rhqMethod> { return std::make_unique<scripted_method>(1); }}};

krvBgGpuModel SolidModel(bool solid) {
    return {solid, 10, 12, 14, {40, 200, 60}, 1};
}

class bg_gpu : public fake_fixture {
protected:
    void SetUp() override {
        g_script = {};
        x_.reset();  // its wrapper goes before the platform it was made on
        fake_fixture::SetUp();
        if (HasFatalFailure()) return;
        x_ = ns_vpp::bgx_test::NewExtraction();
        ASSERT_NE(x_, nullptr);
        ASSERT_EQ(x_->SetParam(krvCBackgroundExtraction::kParamPlatform, made_.platform.get()), 0u);
        int32_t on = 1;
        ASSERT_EQ(x_->SetParam(krvCBackgroundExtraction::kParamGpuRequest, &on), 0u);
        ASSERT_EQ(x_->EnsureSize(1280, 720), 0u);
    }

    std::unique_ptr<krvCBackgroundExtraction> x_;
};

TEST_F(bg_gpu, a_platform_not_ready_leaves_the_object_on_the_cpu_and_is_not_asked_again) {
    class not_ready final : public rhqPlatform {
    public:
        int IsReady() override {
            ++asked;
            return 0;
        }
        int asked = 0;
    } platform;
    ASSERT_EQ(x_->SetParam(krvCBackgroundExtraction::kParamPlatform, &platform), 0u);
    EXPECT_FALSE(x_->GpuWrapperAttempted());
    EXPECT_EQ(x_->EnsureHelpers(), 0u);
    EXPECT_EQ(x_->EnsureHelpers(), 0u);
    EXPECT_EQ(x_->CreateGpuWrapper(kScripted), 0u);
    EXPECT_EQ(platform.asked, 1);
    EXPECT_TRUE(x_->GpuWrapperAttempted());
    EXPECT_EQ(x_->GpuWrapper(), nullptr);
    EXPECT_FALSE(x_->GpuUsable(1280, 720, false));
}

TEST_F(bg_gpu, a_failing_method_set_up_keeps_the_wrapper_and_switches_the_request_off) {
    struct init_case {
        const char* name;
        krv_result init0, init1;
        krv_result returned;
    };
    const init_case cases[] = {
        {"both succeed", 0, 0, 0},
        {"method 1 fails: the creating call fails", 0, 0xff41ffba, 0xff41ffba},
        {"method 0 fails: only the request goes", 0xfef2ffba, 0, 0},
    };
    for (const init_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (HasFatalFailure()) return;
        g_script.init[0] = c.init0;
        g_script.init[1] = c.init1;
        EXPECT_EQ(x_->CreateGpuWrapper(kScripted), c.returned);
        EXPECT_NE(x_->GpuWrapper(), nullptr);
        EXPECT_TRUE(x_->GpuWrapperAttempted());
        const bool failed = c.init0 != 0 || c.init1 != 0;
        EXPECT_EQ(x_->GpuRequest(), failed ? 0 : 1);
        EXPECT_EQ(x_->GpuUsable(1280, 720, false), !failed) << "the next frame on the CPU";
        EXPECT_EQ(x_->CreateGpuWrapper(kScripted), 0u) << "made once";
    }
}

TEST_F(bg_gpu, a_frame_goes_to_the_gpu_only_when_large_enough_and_without_mask_or_region) {
    ASSERT_EQ(x_->CreateGpuWrapper(kScripted), 0u);
    EXPECT_TRUE(x_->GpuUsable(640, 360, false));
    EXPECT_FALSE(x_->GpuUsable(1280, 720, true)) << "a region of interest";
    EXPECT_TRUE(x_->GpuUsable(1280, 720, false)) << "and the next frame is on the GPU again";
    EXPECT_FALSE(x_->GpuUsable(320, 240, false));
    EXPECT_EQ(x_->GpuRequest(), 0) << "a small input ends the request";
    EXPECT_FALSE(x_->GpuUsable(1280, 720, false));

    int32_t on = 1;
    ASSERT_EQ(x_->SetParam(krvCBackgroundExtraction::kParamGpuRequest, &on), 0u);
    EXPECT_TRUE(x_->GpuUsable(1280, 720, false)) << "parameter 254 asks again";
    std::vector<uint8_t> mask(1280 * 720, 255);
    ns_util::krvPicture picture{};
    picture.plane[0] = mask.data();
    picture.region_width = 1280;
    picture.region_height = 720;
    ASSERT_EQ(x_->SetParam(krvCBackgroundExtraction::kParamMask, &picture), 0u);
    EXPECT_FALSE(x_->GpuUsable(1280, 720, false)) << "a mask picture";
}

TEST_F(bg_gpu, the_block_classification_sends_its_entries_and_reads_the_block_map_back) {
    ASSERT_EQ(x_->CreateGpuWrapper(kScripted), 0u);
    struct send_case {
        bool solid;
        int32_t count;
    };
    for (const send_case& c : {send_case{false, 6}, send_case{true, 7}}) {
        SCOPED_TRACE(c.solid ? "solid backdrop" : "general backdrop");
        int32_t on = 1;
        ASSERT_EQ(x_->SetParam(krvCBackgroundExtraction::kParamGpuRequest, &on), 0u);
        x_->ClearBackgroundChanged();
        // Nothing maps the block map: the scripted method makes no buffers.
        EXPECT_EQ(x_->GpuClassifyBlocks(SolidModel(c.solid)), 0xedb8ffbfu);
        EXPECT_EQ(g_script.count, c.count);
        EXPECT_EQ(g_script.mode_word, c.solid ? 1 : 0);
        EXPECT_EQ(x_->GpuLastMode(), c.solid ? 1 : 0);
        EXPECT_EQ(g_script.uploaded, 0) << "the replacement goes up the first time";
        EXPECT_EQ(x_->GpuRequest(), 0) << "the next step on the CPU";
    }

    // The block map mapped, as a matting run leaves it.
    const auto* planes = static_cast<const ns_rhq::rhqLinearDesc*>(x_->GpuEntries()[5].pointer);
    int32_t changed = 0;
    ns_rhq::rhqBuffer* map = x_->GpuWrapper()->BufferList().AcquireLinear(&planes[1], 0, &changed);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->Map(CL_MAP_READ), 0u);
    const int32_t blocks = x_->BlockCount();
    ASSERT_EQ(planes[1].width * planes[1].height, blocks);
    for (int32_t i = 0; i < blocks; ++i) map->mapped[i] = i % 3 == 0 ? 1 : 0;
    int32_t on = 1;
    ASSERT_EQ(x_->SetParam(krvCBackgroundExtraction::kParamGpuRequest, &on), 0u);
    ASSERT_EQ(x_->GpuClassifyBlocks(SolidModel(false)), 0u);
    EXPECT_EQ(g_script.uploaded, 1) << "already in GPU memory";
    int32_t flagged = 0;
    for (int32_t i = 0; i < blocks; ++i) {
        EXPECT_EQ(x_->Blocks()[i].mostlyBackdrop, i % 3 == 0 ? 1 : 0) << "block " << i;
        flagged += i % 3 == 0;
    }
    EXPECT_EQ(x_->BackdropBlockCount(), flagged);
    EXPECT_EQ(x_->GpuRequest(), 1);
    ASSERT_EQ(x_->GpuClassifyBlocks(SolidModel(false)), 0u);
    EXPECT_EQ(g_script.uploaded, 1);
    x_->ClearBackgroundChanged();  // a new replacement
    ASSERT_EQ(x_->GpuClassifyBlocks(SolidModel(false)), 0u);
    EXPECT_EQ(g_script.uploaded, 0);
}

TEST_F(bg_gpu, the_mask_pass_follows_the_classification_on_the_matte_with_its_borders_extended) {
    ASSERT_EQ(x_->CreateGpuWrapper(kScripted), 0u);
    ns_rhq::rhqBgxKeyRecord key{};
    // The first classification lays the records out; map what a matting run leaves mapped.
    EXPECT_EQ(x_->GpuKeyMask(SolidModel(false), &key), 0xedb8ffbfu);
    const auto* planes = static_cast<const ns_rhq::rhqLinearDesc*>(x_->GpuEntries()[5].pointer);
    int32_t changed = 0;
    ns_rhq::rhqBuffer* map = x_->GpuWrapper()->BufferList().AcquireLinear(&planes[1], 0, &changed);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->Map(CL_MAP_READ), 0u);
    int32_t on = 1;
    ASSERT_EQ(x_->SetParam(krvCBackgroundExtraction::kParamGpuRequest, &on), 0u);
    EXPECT_EQ(x_->GpuKeyMask(SolidModel(false), &key), 0xed4dffbfu) << "no mapped matte";
    EXPECT_EQ(x_->GpuRequest(), 0);

    ns_rhq::rhqBuffer* matte = x_->GpuWrapper()->BufferList().AcquireLinear(&planes[0], 0, &changed);
    ASSERT_NE(matte, nullptr);
    ASSERT_EQ(matte->Map(CL_MAP_READ | CL_MAP_WRITE), 0u);
    const int32_t stride = planes[0].row_size;
    uint8_t* origin = matte->mapped + 4 * stride + 16;
    for (int32_t y = 0; y < 720; ++y)
        for (int32_t x = 0; x < 1280; ++x) origin[y * stride + x] = uint8_t((x * 7 + y * 3) & 0xff);
    struct pass_case {
        bool solid;
        int32_t count, mode_word;
    };
    for (const pass_case& c : {pass_case{false, 5, 2}, pass_case{true, 6, 3}}) {
        SCOPED_TRACE(c.solid ? "solid: guided" : "general");
        ASSERT_EQ(x_->SetParam(krvCBackgroundExtraction::kParamGpuRequest, &on), 0u);
        ASSERT_EQ(x_->GpuKeyMask(SolidModel(c.solid), &key), 0u);
        EXPECT_EQ(g_script.count, c.count);
        EXPECT_EQ(g_script.mode_word, c.mode_word);
        EXPECT_EQ(x_->GpuLastMode(), c.mode_word);
        EXPECT_EQ(g_script.record == &key, c.solid) << "the key offset record only when guided";
        EXPECT_EQ(x_->GpuRequest(), 1);
    }
    const auto at = [&](int32_t x, int32_t y) { return origin[y * stride + x]; };
    for (const int32_t k : {1, 4}) {
        EXPECT_EQ(at(-k, 10), at(0, 10));
        EXPECT_EQ(at(1279 + k, 10), at(1279, 10));
        EXPECT_EQ(at(5, -k), at(5, 0));
        EXPECT_EQ(at(-k, 719 + k), at(0, 719)) << "a corner";
        EXPECT_EQ(at(1279 + k, -k), at(1279, 0)) << "a corner";
    }
}

TEST_F(bg_gpu, a_converted_frame_without_mapped_planes_stays_on_the_cpu) {
    ASSERT_EQ(x_->CreateGpuWrapper(kScripted), 0u);
    ns_util::krvPicture mapped{};
    EXPECT_EQ(x_->GpuQueryPlanes(x_->ConvertedInput(), &mapped), 0xed03ffc0u) << "in no buffer";
    ns_util::krvPicture* frame = &x_->ConvertedInput();
    x_->GpuMapFrame(&frame, x_->ConvertedInput());
    EXPECT_EQ(frame, &x_->ConvertedInput()) << "the record unchanged";
    EXPECT_EQ(x_->GpuRequest(), 0);
}

TEST(bg_gpu_record, the_block_record_is_made_of_the_smoothed_model) {
    auto x = ns_vpp::bgx_test::NewExtraction();
    ASSERT_EQ(x->EnsureSize(64, 64), 0u);
    struct record_case {
        krvBgGpuModel model;
        float expected[11];
    };
    // Backdrop (40, 200, 60), largest G, middle B: chroma (2B - G - R + 2) >> 2 = -30,
    // (2G - B - R + 2) >> 2 = 75, (2R - G - B + 2) >> 2 = -45; q = 8550, its root 92 → 12;
    // gap 18 + 60 - 200 → 0.
    const record_case cases[] = {
        {{false, 10, 12, 14, {40, 200, 60}, 1}, {10, 12, 14, 26, -14, 36, 40, 200, 60, 1, 0}},
        // Tolerance 8: gap (5 × 8 + 2) >> 2 = 10, 10 + 100 - 190 → 0; q = 2993 → 55 → 12;
        // 16-bit deviations.
        {{true, 65536 + 5, -3, 8, {100, 100, 190}, 2}, {5, -3, 8, 20, -19, 21, 100, 100, 190, 2, 0}},
        // A grey backdrop: q = 0, its root clamped up to 8; tolerance 30: gap 20.
        {{false, 0, 0, 30, {90, 90, 90}, 0}, {0, 0, 30, 38, -24, 24, 90, 90, 90, 0, 20}},
        // Largest R, middle B (190, not G's 60): gap 20 + 190 - 200 = 10.
        {{false, 0, 0, 30, {200, 60, 190}, 0}, {0, 0, 30, 42, -24, 24, 200, 60, 190, 0, 10}},
    };
    for (const record_case& c : cases) {
        const ns_rhq::rhqBgxParamSet record = ns_vpp::krv_bg_gpu_block_record(c.model, x->Sqrt10());
        for (int i = 0; i < 11; ++i) EXPECT_EQ(record.p[i], c.expected[i]) << "value " << i;
    }
}

// A 1280 × 720 I420 input: the left half (Y, U, V) = `left`, the right half `right`.
struct i420_input {
    i420_input(const uint8_t left[3], const uint8_t right[3]) : bytes(1280 * 720 * 3 / 2) {
        picture.format = output.format = 1280;  // I420
        picture.width = output.width = 1280;
        picture.height = output.height = 720;
        ns_util::krv_set_picture_planes(&picture, bytes.data());
        for (int k = 0; k < 3; ++k) {
            const int w = k == 0 ? 1280 : 640;
            const int h = k == 0 ? 720 : 360;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) picture.plane[k][y * picture.stride[k] + x] = x < w / 2 ? left[k] : right[k];
        }
        output_bytes.resize(bytes.size());
        ns_util::krv_set_picture_planes(&output, output_bytes.data());
    }
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> output_bytes;
    ns_util::krvPicture picture{};
    ns_util::krvPicture output{};
};

// Converts, maps and classifies one frame as a frame on the GPU path does; *frame the
// converted input as the following stages read it.
krv_result GpuFrame(krvCBackgroundExtraction* x, i420_input& input, const krvBgGpuModel& model,
                    ns_util::krvPicture** mapped = nullptr) {
    krv_result rc = x->GpuConvertPair(input.picture, x->ConvertedInput());
    if (ns_util::krv_failed(rc)) return rc;
    ns_util::krvPicture* frame = &x->ConvertedInput();
    x->GpuMapFrame(&frame, input.output);
    if (mapped != nullptr) *mapped = frame;
    if (frame == &x->ConvertedInput()) return 1;  // not mapped: the CPU reads it
    return x->GpuClassifyBlocks(model);
}

constexpr uint8_t kKeyYuv[3] = {150, 100, 90};  // R 97, G 187, B 100 by the conversion
constexpr uint8_t kFarYuv[3] = {60, 200, 200};

TEST_F(bg_gpu, every_failing_opencl_call_of_the_path_leaves_the_frame_to_the_cpu) {
    const int entries[] = {fake_clCreateBuffer,       fake_clCreateKernel,          fake_clSetKernelArg,
                           fake_clEnqueueMapBuffer,   fake_clEnqueueUnmapMemObject, fake_clEnqueueNDRangeKernel,
                           fake_clGetEventProfilingInfo};
    for (const int entry : entries) {
        SCOPED_TRACE(testing::Message() << "entry point " << entry);
        SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(x_->CreateGpuWrapper(), 0u);
        i420_input input(kKeyYuv, kFarYuv);
        fake_.fail(entry, CL_OUT_OF_RESOURCES);
        EXPECT_NE(GpuFrame(x_.get(), input, SolidModel(false)), 0u);
        fake_.heal();
        EXPECT_EQ(x_->GpuRequest(), 0) << "the CPU does the work";
        EXPECT_FALSE(x_->GpuUsable(1280, 720, false)) << "and the next frames";
    }
    // And without a fault the same path runs through.
    SetUp();
    ASSERT_EQ(x_->CreateGpuWrapper(), 0u);
    i420_input input(kKeyYuv, kFarYuv);
    EXPECT_EQ(GpuFrame(x_.get(), input, SolidModel(false)), 0u);
    EXPECT_EQ(x_->GpuRequest(), 1);
}

// ConvertInput on a frame; whether the converted input comes back through mapped memory.
struct converted_frame {
    krv_result result = 1;
    ns_util::krvPicture* converted = nullptr;
    bool mapped(krvCBackgroundExtraction* x) const { return converted != &x->ConvertedInput(); }
};
converted_frame Convert(krvCBackgroundExtraction* x, i420_input& input) {
    converted_frame frame;
    ns_util::krvPicture* second = nullptr;
    frame.result = x->ConvertInput(&frame.converted, &second, &input.picture, &input.output);
    return frame;
}

TEST_F(bg_gpu, a_ready_platform_gets_its_wrapper_once_through_the_helpers) {
    ASSERT_EQ(x_->EnsureHelpers(), 0u);
    const ns_rhq::rhqWrapper* made = x_->GpuWrapper();
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(x_->GpuWrapperAttempted());
    ASSERT_EQ(x_->EnsureHelpers(), 0u);
    EXPECT_EQ(x_->GpuWrapper(), made) << "made once";
    EXPECT_EQ(x_->GpuRequest(), 1);
}

TEST_F(bg_gpu, the_input_is_converted_on_the_gpu_unless_small_or_with_a_region_of_interest) {
    ASSERT_EQ(x_->EnsureHelpers(), 0u);
    i420_input input(kKeyYuv, kFarYuv);
    converted_frame frame = Convert(x_.get(), input);
    ASSERT_EQ(frame.result, 0u);
    EXPECT_TRUE(x_->GpuInUse());
    EXPECT_TRUE(frame.mapped(x_.get())) << "read through the GPU's buffer";

    const ns_vpp::krvBgRect roi{0, 0, 320, 180};
    x_->SetFrameRegionOfInterest(&roi);
    frame = Convert(x_.get(), input);
    ASSERT_EQ(frame.result, 0u);
    EXPECT_FALSE(x_->GpuInUse()) << "a region of interest";
    EXPECT_FALSE(frame.mapped(x_.get()));
    EXPECT_EQ(frame.converted->plane[0][0], 97) << "converted on the CPU";
    x_->SetFrameRegionOfInterest(nullptr);
    frame = Convert(x_.get(), input);
    EXPECT_TRUE(x_->GpuInUse()) << "the next frame on the GPU again";

    // A frame below 640 × 360 (its region) ends the request.
    input.picture.region_width = 320;
    input.picture.region_height = 240;
    ASSERT_EQ(x_->EnsureSize(320, 240), 0u);
    frame = Convert(x_.get(), input);
    ASSERT_EQ(frame.result, 0u);
    EXPECT_FALSE(x_->GpuInUse());
    EXPECT_FALSE(frame.mapped(x_.get()));
    EXPECT_EQ(x_->GpuRequest(), 0);
}

TEST_F(bg_gpu, a_failing_gpu_conversion_leaves_the_frame_to_the_cpu_converter) {
    ASSERT_EQ(x_->EnsureHelpers(), 0u);
    i420_input input(kKeyYuv, kFarYuv);
    fake_.fail(fake_clEnqueueNDRangeKernel, CL_OUT_OF_RESOURCES);
    const converted_frame frame = Convert(x_.get(), input);
    fake_.heal();
    ASSERT_EQ(frame.result, 0u) << "the GPU's failure is not the frame's";
    EXPECT_FALSE(x_->GpuInUse());
    EXPECT_FALSE(frame.mapped(x_.get()));
    EXPECT_EQ(x_->GpuRequest(), 0);
    const uint8_t want[3] = {97, 187, 100};
    for (int k = 0; k < 3; ++k) EXPECT_EQ(frame.converted->plane[k][0], want[k]) << "plane " << k;
    EXPECT_EQ(Convert(x_.get(), input).result, 0u);
    EXPECT_FALSE(x_->GpuInUse()) << "and the next frame";
}

TEST_F(bg_gpu, a_replacement_staged_anew_for_a_new_frame_size_goes_up_again) {
    ASSERT_EQ(x_->CreateGpuWrapper(kScripted), 0u);
    i420_input input(kKeyYuv, kFarYuv);
    ASSERT_EQ(x_->SetParam(krvCBackgroundExtraction::kParamBackground, &input.picture), 0u);
    ASSERT_EQ(x_->StageBackgroundPicture(), 0u);
    ASSERT_EQ(Convert(x_.get(), input).result, 0u);  // the working picture gets the replacement
    // The first classification sends it up (the block map mapped, as a matting run leaves it).
    int32_t on = 1;
    ASSERT_EQ(x_->SetParam(krvCBackgroundExtraction::kParamGpuRequest, &on), 0u);
    EXPECT_EQ(x_->GpuClassifyBlocks(SolidModel(false)), 0xedb8ffbfu);
    const auto* planes = static_cast<const ns_rhq::rhqLinearDesc*>(x_->GpuEntries()[5].pointer);
    int32_t changed = 0;
    ns_rhq::rhqBuffer* map = x_->GpuWrapper()->BufferList().AcquireLinear(&planes[1], 0, &changed);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->Map(CL_MAP_READ), 0u);
    ASSERT_EQ(x_->SetParam(krvCBackgroundExtraction::kParamGpuRequest, &on), 0u);
    ASSERT_EQ(x_->GpuClassifyBlocks(SolidModel(false)), 0u);
    ASSERT_TRUE(x_->BackgroundUploaded());

    // Frames of another size: the replacement is fitted to them and must go up again.
    input.picture.region_height = 704;
    ASSERT_EQ(x_->EnsureSize(1280, 704), 0u);
    ASSERT_EQ(x_->StageBackgroundPicture(), 0u);
    ASSERT_EQ(x_->SetParam(krvCBackgroundExtraction::kParamGpuRequest, &on), 0u);
    ASSERT_EQ(Convert(x_.get(), input).result, 0u);
    EXPECT_FALSE(x_->BackgroundUploaded()) << "the GPU would keep the replacement of the old size";
}

class bg_gpu_pocl : public pocl_fixture {
protected:
    // An object on the PoCL platform with the GPU asked for; null when PoCL is not here.
    std::unique_ptr<krvCBackgroundExtraction> NewOnPocl() {
        MakeReady(2);
        if (IsSkipped() || HasFatalFailure()) return nullptr;
        wrapper_.reset();  // the object makes its own
        auto x = ns_vpp::bgx_test::NewExtraction();
        int32_t on = 1;
        if (x->SetParam(krvCBackgroundExtraction::kParamPlatform, made_.platform.get()) != 0 ||
            x->SetParam(krvCBackgroundExtraction::kParamGpuRequest, &on) != 0) {
            ADD_FAILURE() << "the platform or the request refused";
            return nullptr;
        }
        return x;
    }
    // PoCL compiles on the first launch: the run is timed by a clock that stands still.
    ns_vpp::krv_vpp_cpu_facts StillClock() {
        ns_vpp::krv_vpp_cpu_facts facts = ns_vpp::krv_vpp_current_cpu_facts();
        facts.clock_us = [] { return uint64_t{1000}; };
        return facts;
    }
};

TEST_F(bg_gpu_pocl, a_frame_converted_mapped_and_classified_on_the_gpu_flags_the_key_half) {
    const ns_vpp::krv_vpp_cpu_facts_override clock(StillClock());
    auto x = NewOnPocl();
    if (x == nullptr) return;
    ASSERT_EQ(x->EnsureSize(1280, 720), 0u);
    ASSERT_EQ(x->CreateGpuWrapper(), 0u) << log_.All();
    ASSERT_TRUE(x->GpuUsable(1280, 720, false));

    i420_input input(kKeyYuv, kFarYuv);
    const krvBgGpuModel model{false, -10, 10, 14, {97, 187, 100}, 1};
    ns_util::krvPicture* converted = nullptr;
    ASSERT_EQ(GpuFrame(x.get(), input, model, &converted), 0u) << log_.All();
    ASSERT_NE(converted, &x->ConvertedInput()) << "read through the mapped buffer";
    EXPECT_EQ(converted->plane[0][0], 97);
    EXPECT_EQ(converted->plane[1][0], 187);
    EXPECT_EQ(converted->plane[2][0], 100);
    EXPECT_EQ(converted->plane[0][1279], 60 + int(1.3984375 * 72 + 60.5) - 60) << "the far half";
    const int32_t columns = x->BlockColumns();
    int32_t wrong = 0;
    for (int32_t row = 0; row < x->BlockRows(); ++row)
        for (int32_t column = 0; column < columns; ++column)
            wrong += x->Block(column, row)->mostlyBackdrop != (column < columns / 2 ? 1 : 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(x->BackdropBlockCount(), x->BlockCount() / 2);
    EXPECT_EQ(x->GpuRequest(), 1);

    // The mask pass composes the frame: the working picture (its starting replacement, blue:
    // Y 29) where the key is, the converted input where it is not.
    ASSERT_EQ(x->GpuKeyMask(model, nullptr), 0u) << log_.All();
    const uint8_t* far = &converted->plane[0][1279];
    const int32_t farY = (77 * far[0] + 150 * far[converted->plane[1] - converted->plane[0]] +
                          29 * far[converted->plane[2] - converted->plane[0]] + 128) >> 8;
    const ns_util::krvPicture& out = input.output;
    int32_t off = 0;
    for (int32_t y = 0; y < 720; ++y)
        for (const int32_t column : {0, 300, 600, 700, 1000, 1279})
            off += std::abs(int(out.plane[0][y * out.stride[0] + column]) - (column < 640 ? 29 : farY)) > 1;
    EXPECT_EQ(off, 0) << "far Y " << farY;
    EXPECT_EQ(x->GpuLastMode(), 2);
}


TEST_F(bg_gpu_pocl, the_input_converted_through_the_helpers_on_the_gpu_is_read_mapped_and_padded) {
    const ns_vpp::krv_vpp_cpu_facts_override clock(StillClock());
    auto x = NewOnPocl();
    if (x == nullptr) return;
    ASSERT_EQ(x->EnsureSize(1270, 720), 0u);
    ASSERT_EQ(x->EnsureHelpers(), 0u) << log_.All();
    ASSERT_NE(x->GpuWrapper(), nullptr);

    i420_input input(kKeyYuv, kFarYuv);
    input.picture.region_width = 1270;  // the last columns padded from column 1269
    const converted_frame frame = Convert(x.get(), input);
    ASSERT_EQ(frame.result, 0u) << log_.All();
    ASSERT_TRUE(x->GpuInUse());
    ASSERT_TRUE(frame.mapped(x.get()));
    const uint8_t want[3] = {97, 187, 100};
    for (int k = 0; k < 3; ++k) {
        const uint8_t* plane = frame.converted->plane[k];
        EXPECT_EQ(plane[0], want[k]) << "plane " << k;
        EXPECT_EQ(plane[1279], plane[1269]) << "plane " << k;
        EXPECT_EQ(plane[int64_t(719) * frame.converted->stride[k] + 1275], plane[1269]) << "plane " << k;
    }
    EXPECT_EQ(x->GpuRequest(), 1);
}

}  // namespace
