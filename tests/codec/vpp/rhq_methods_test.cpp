// The library's GPU methods: the colour conversion into planar RGB and the background
// extraction's four kernels. Their checks and argument bookkeeping run on the test run time;
// what the kernels compute runs on PoCL and is compared with references written from the
// formulas (pixel by pixel, independently of the kernels' own tiling).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "codec/vpp/krv_vpp_cpu_facts.h"
#include "codec/vpp/rhq_background.h"
#include "codec/vpp/rhq_color_space_cvt.h"
#include "tests/codec/vpp/rhq_test_pictures.h"
#include "tests/codec/vpp/rhq_test_support.h"

namespace rhq_methods_test {

using namespace rhq_test;
using ns_rhq::rhqBgxKeyRecord;
using ns_rhq::rhqBgxParamSet;
using ns_rhq::rhqLinearDesc;
using ns_rhq::rhqParamEntry;
using ns_rhq::rhqWrapper;
using ns_util::krv_result;

constexpr int32_t kNv21 = 2304;

// PoCL forgives an integer division by zero in a kernel by its own SIGFPE handler; without
// it the division traps, as on a device that does not forgive it. Set before any test loads
// the run time.
[[maybe_unused]] const int g_trapping_divisions = setenv("POCL_SIGFPE_HANDLER", "0", 0);

// ---- references from the formulas

int Saturate(double v) {
    // Adding 0.5 and cutting off the fraction rounds positive values to the nearest: 177.6 becomes
    // 178. For negative values the cut goes towards zero, which does not matter because they clamp
    // to 0.
    return std::clamp(static_cast<int>(v + 0.5), 0, 255);
}

// The full-resolution chroma at (x, y) of a 4:2:0 plane of cw × ch samples `step` bytes apart.
int Chroma420(const uint8_t* plane, int pitch, int step, int cw, int ch, int x, int y) {
    const int cx = x / 2;
    const int cy = y / 2;
    // Each chroma sample spans two pixels, and the second sample to mix in lies on the side the
    // pixel leans to: x = 5 has cx = 2 and takes 3, x = 4 has cx = 2 and takes 1. At the picture's
    // edge the clamp makes it the same sample again.
    const int nx = std::clamp(x % 2 == 1 ? cx + 1 : cx - 1, 0, cw - 1);
    const int ny = std::clamp(y % 2 == 1 ? cy + 1 : cy - 1, 0, ch - 1);
    const auto at = [&](int sx, int sy) { return static_cast<int>(plane[sy * pitch + sx * step]); };
    // The weights 9, 3, 3 and 1 add up to 16, and the 8 rounds. With 100 at the nearest sample and
    // 116 at the other three: (900 + 348 + 348 + 116 + 8) / 16 = 107.
    return (9 * at(cx, cy) + 3 * at(nx, cy) + 3 * at(cx, ny) + at(nx, ny) + 8) / 16;
}

// Planar RGB (R, G, B planes of w × h) of a YUV test picture at rotation 0.
std::vector<uint8_t> ReferenceRgb(const test_picture& p) {
    const int w = p.desc.width;
    const int h = p.desc.height;
    // The result is three packed planes. Rows of the source are taken as packed too, with w luma
    // bytes and w / 2 samples of each chroma, so the function suits pictures of even size without
    // padding.
    std::vector<uint8_t> rgb(static_cast<size_t>(3 * w * h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int luma = 0;
            int u = 0;
            int v = 0;
            bool packed = false;
            const uint8_t* c = p.desc.plane[1];
            switch (p.desc.format) {
                case kI420:
                    u = Chroma420(p.desc.plane[1], w / 2, 1, w / 2, h / 2, x, y);
                    v = Chroma420(p.desc.plane[2], w / 2, 1, w / 2, h / 2, x, y);
                    break;
                // NV12 and NV21 keep both chroma values interleaved in plane 1, so a step of 2
                // walks one of them. They differ just in which value comes first: U in NV12, V in
                // NV21.
                case kNv12:
                    u = Chroma420(c, w, 2, w / 2, h / 2, x, y);
                    v = Chroma420(c + 1, w, 2, w / 2, h / 2, x, y);
                    break;
                case kNv21:
                    u = Chroma420(c + 1, w, 2, w / 2, h / 2, x, y);
                    v = Chroma420(c, w, 2, w / 2, h / 2, x, y);
                    break;
                default: {  // YUYV
                    packed = true;
                    // Two pixels share four bytes, Y U Y V, so luma sits at the even bytes and the
                    // chroma of pair cx at 4 * cx + 1 and 4 * cx + 3. Chroma has full height here,
                    // so it is mixed along the row alone, 3 to 1.
                    const uint8_t* row = p.desc.plane[0] + y * 2 * w;
                    const int cx = x / 2;
                    const int nx = std::clamp(x % 2 == 1 ? cx + 1 : cx - 1, 0, w / 2 - 1);
                    luma = row[2 * x];
                    u = (3 * row[4 * cx + 1] + row[4 * nx + 1] + 2) / 4;
                    v = (3 * row[4 * cx + 3] + row[4 * nx + 3] + 2) / 4;
                }
            }
            if (!packed) luma = p.desc.plane[0][y * w + x];
            const double du = u - 128;
            const double dv = v - 128;
            const size_t at = static_cast<size_t>(y * w + x);
            const size_t area = static_cast<size_t>(w * h);
            // The packed source has its own set of decimal coefficients. Those of the 4:2:0
            // formats are multiples of 1/128, for example 179/128 = 1.3984375, and mixing up the
            // two sets would shift the results.
            if (packed) {
                rgb[at] = static_cast<uint8_t>(Saturate(luma + 1.4 * dv));
                rgb[area + at] = static_cast<uint8_t>(Saturate(luma - 0.343 * du - 0.711 * dv));
                rgb[2 * area + at] = static_cast<uint8_t>(Saturate(luma + 1.765 * du));
            } else {
                rgb[at] = static_cast<uint8_t>(Saturate(luma + 1.3984375 * dv));
                rgb[area + at] = static_cast<uint8_t>(Saturate(luma - 0.34375 * du - 0.7109375 * dv));
                rgb[2 * area + at] = static_cast<uint8_t>(Saturate(luma + 1.7734375 * du));
            }
        }
    }
    return rgb;
}

// Planes of w × h turned by `rotation` quarter turns clockwise.
std::vector<uint8_t> Turned(const std::vector<uint8_t>& planes, int w, int h, int rotation) {
    std::vector<uint8_t> out(planes.size());
    const bool swap = rotation % 2 == 1;
    // Odd turns swap width and height, so rows of the result are h pixels long. The area stays w *
    // h, which is why the plane offsets below hold for both layouts.
    const int ow = swap ? h : w;
    for (int plane = 0; plane < 3; ++plane) {
        const uint8_t* in = planes.data() + plane * w * h;
        uint8_t* to = out.data() + plane * w * h;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                int dx = x;
                int dy = y;
                // For a 200 x 90 picture the top left pixel (0, 0) goes to (89, 0) after one turn,
                // to (199, 89) after two and to (0, 199) after three.
                if (rotation == 1) dx = h - 1 - y, dy = x;
                if (rotation == 2) dx = w - 1 - x, dy = h - 1 - y;
                if (rotation == 3) dx = y, dy = w - 1 - x;
                to[dy * ow + dx] = in[y * w + x];
            }
        }
    }
    return out;
}

// ---- the fake run time: checks and argument bookkeeping

class rhq_methods : public fake_fixture {
protected:
    void SetUp() override {
        fake_fixture::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so without this
        // check the lines below would use a wrapper that may not have been set up.
        if (HasFatalFailure()) return;
        ASSERT_EQ(wrapper_->InitMethod(0), 0u);
        ASSERT_EQ(wrapper_->InitMethod(1), 0u);
    }
};

TEST_F(rhq_methods, the_conversion_checks_its_pictures_rotation_and_format_pair) {
    test_picture i420(kI420, 1280, 720);
    test_picture wide(kRgbPlanar, 1280, 720);
    test_picture tall(kRgbPlanar, 720, 1280);
    test_picture other(kI420, 1280, 720);
    struct check_case {
        const char* name;
        test_picture* destination;
        int32_t rotation;
        krv_result expected;
    };
    // Rotations 1 and 3 need a destination with width and height exchanged, 0 and 2 one of equal
    // size. The two kinds of mismatch have different codes, and the rotation code and the format
    // pair have one each.
    const check_case cases[] = {
        {"rotation 0, equal sizes", &wide, 0, 0},
        {"rotation 1, turned sizes", &tall, 1, 0},
        {"rotation 1, equal sizes", &wide, 1, 0xff52ffba},
        {"rotation 3, equal sizes", &wide, 3, 0xff52ffba},
        {"rotation 0, turned sizes", &tall, 0, 0xff57ffba},
        {"rotation 2, turned sizes", &tall, 2, 0xff57ffba},
        {"rotation code 4", &wide, 4, 0xff4fffbf},
        {"I420 to I420", &other, 0, 0xff44ffba},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t rotation = c.rotation;
        // The three entries carry the same type 0, so their position tells source, destination and
        // rotation apart. The entries hold pointers, so the local rotation must outlive the call.
        rhqParamEntry entries[3] = {{0, &i420.desc, 0}, {0, &c.destination->desc, 0}, {0, &rotation, 0}};
        EXPECT_EQ(wrapper_->SetParam(1, entries, 3), c.expected);
    }
    EXPECT_TRUE(log_.Has("[G];E;186;500 500")) << log_.All();
    EXPECT_EQ(wrapper_->SetParam(1, nullptr, 3), 0xff67ffbfu);
    // The destination is valid here, while source and rotation have no data; that is a different
    // refusal from a missing entry array.
    rhqParamEntry none[3] = {{0, nullptr, 0}, {0, &wide.desc, 0}, {0, nullptr, 0}};
    EXPECT_EQ(wrapper_->SetParam(1, none, 3), 0xff5fffbfu);
}

TEST_F(rhq_methods, the_conversion_runs_its_kernel_over_the_stated_work_size) {
    struct size_case {
        int32_t format;
        int32_t width, height;
        int32_t kernel;
        size_t global[2];
    };
    // A work item of the 4:2:0 kernels covers 8 x 2 pixels, one of the YUYV kernel 8 x 1, and both
    // counts are rounded up to the work-group size of 8. So 100 x 50 in NV21 gives 13 x 25 items,
    // rounded to 16 x 32, and in YUYV 13 x 50, rounded to 16 x 56.
    const size_case cases[] = {
        {kI420, 1280, 720, 4, {160, 360}},
        {kNv12, 640, 360, 5, {80, 184}},
        {kNv21, 100, 50, 6, {16, 32}},
        {kYuyv, 1280, 720, 8, {160, 720}},
        {kYuyv, 100, 50, 8, {16, 56}},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(ns_rhq::rhqKernelName(c.kernel));
        test_picture source(c.format, c.width, c.height);
        test_picture target(kRgbPlanar, c.width, c.height);
        int32_t rotation = 0;
        rhqParamEntry entries[3] = {{0, &source.desc, 0}, {0, &target.desc, 0}, {0, &rotation, 0}};
        ASSERT_EQ(wrapper_->SetParam(1, entries, 3), 0u) << log_.All();
        ASSERT_EQ(wrapper_->RunMethod(1), 0u) << log_.All();
        EXPECT_EQ(fake_.state().last_global[0], c.global[0]);
        EXPECT_EQ(fake_.state().last_global[1], c.global[1]);
        EXPECT_EQ(fake_.state().last_local[0], 8u);
        EXPECT_EQ(fake_.state().last_local[1], 8u);
        int32_t changed = 0;
        // Acquiring the kernel once more is a way to learn which one ran: changed stays 0 if the
        // list already holds the kernel with this number.
        const ns_rhq::rhqKernel* kernel =
            wrapper_->KernelList().Acquire(wrapper_->Program(), wrapper_->Queue(), c.kernel, 1, &changed);
        ASSERT_NE(kernel, nullptr);
        EXPECT_EQ(changed, 0) << "the conversion made it";
    }
}

TEST_F(rhq_methods, a_second_conversion_of_unchanged_pictures_sets_only_the_buffer_arguments) {
    test_picture source(kI420, 320, 240);
    test_picture target(kRgbPlanar, 320, 240);
    int32_t rotation = 0;
    rhqParamEntry entries[3] = {{0, &source.desc, 0}, {0, &target.desc, 0}, {0, &rotation, 0}};
    ASSERT_EQ(wrapper_->SetParam(1, entries, 3), 0u);
    const int first = fake_.state().calls[fake_clSetKernelArg];
    EXPECT_EQ(first, 12) << "every argument the first time";
    ASSERT_EQ(wrapper_->SetParam(1, entries, 3), 0u);
    // Repeating the set-up with the same pictures sends two arguments instead of twelve, the
    // buffers, and index 5 is the last of them.
    EXPECT_EQ(fake_.state().calls[fake_clSetKernelArg] - first, 2);
    EXPECT_EQ(fake_.state().last_arg_index, 5u);

    // The entry points at this variable, so the new value reaches the next set-up without
    // rebuilding the entries. Half a turn keeps the picture sizes valid, so the same destination
    // can serve.
    rotation = 2;
    const int before = fake_.state().calls[fake_clSetKernelArg];
    ASSERT_EQ(wrapper_->SetParam(1, entries, 3), 0u);
    EXPECT_EQ(fake_.state().calls[fake_clSetKernelArg] - before, 7) << "buffers, rotation and destination";
}

TEST_F(rhq_methods, a_failing_argument_ends_the_conversion_set_up_with_its_code) {
    test_picture source(kI420, 320, 240);
    test_picture target(kRgbPlanar, 320, 240);
    int32_t rotation = 0;
    rhqParamEntry entries[3] = {{0, &source.desc, 0}, {0, &target.desc, 0}, {0, &rotation, 0}};
    fake_.fail(fake_clSetKernelArg, CL_INVALID_ARG_VALUE, 0, 5);
    EXPECT_EQ(wrapper_->SetParam(1, entries, 3), 0xff49ffc9u);
    fake_.heal();
    // The set-up launches nothing, so it succeeds with this failure in place; the error shows in
    // RunMethod.
    fake_.fail(fake_clEnqueueNDRangeKernel, CL_OUT_OF_RESOURCES);
    ASSERT_EQ(wrapper_->SetParam(1, entries, 3), 0u);
    EXPECT_EQ(wrapper_->RunMethod(1), 0xff2bfff8u) << "a failed launch is no success";
}

// A planar RGB source, I420 output, planar RGB background and the matte's buffers of one
// w × h frame, with the entries that send them.
struct bgx_frame {
    // Sizes are rounded up to whole 16 x 16 blocks. The matte has a border of 16 columns on both
    // sides and 4 rows above and below, so 64 x 48 takes 96 x 56 bytes, and there is one flag byte
    // a block, 12 here. Flags start as 0xee to tell an unwritten one from 0 or 1. The threshold
    // table has 361 hues by 181 angles.
    bgx_frame(int32_t w, int32_t h)
        : source(kRgbPlanar, w, h),
          output(kI420, w, h),
          background(kRgbPlanar, w, h),
          aligned_w((w + 15) / 16 * 16),
          aligned_h((h + 15) / 16 * 16),
          alpha(static_cast<size_t>((aligned_w + 32) * (aligned_h + 8)), 0),
          flags(static_cast<size_t>(aligned_w / 16 * aligned_h / 16), 0xee),
          table(361 * 181, 0) {
        // These descriptors point into the frame's own vectors. Copying a frame or resizing a
        // vector would leave them pointing at the old memory, so a frame is built once and passed
        // by reference.
        linear[0] = {alpha.data(), 0, nullptr, 2, aligned_w + 32, aligned_h + 8, aligned_w + 32};
        linear[1] = {flags.data(), 0, nullptr, 2, aligned_w / 16, aligned_h / 16, aligned_w / 16};
        table_desc = {table.data(), 0, nullptr, 1, 361 * 181 * 4, 1, 361 * 181 * 4};
    }
    // Coordinates count from the picture's corner inside the border. For a width of 64, (0, 0) is
    // byte 4 * 96 + 16 = 400, and slightly negative coordinates are valid as long as they stay in
    // the border.
    uint8_t& alpha_at(int x, int y) { return alpha[static_cast<size_t>((y + 4) * (aligned_w + 32) + x + 16)]; }

    // Entries for `mode` with the given parameter record.
    std::vector<rhqParamEntry> entries(int32_t* mode, void* record) {
        // The first value is the entry's type, which lets a test leave entries out or send one
        // alone. The mode stands first and the table last, so both can be dropped by moving the
        // start or shortening the count. Mode and record are passed by address and must stay alive
        // while the entries are in use.
        return {{0, mode, 0},        {1, &source.desc, 0},  {2, &output.desc, 0}, {3, &background.desc, 0},
                {4, record, 0},      {5, linear, 1},        {6, &table_desc, 0}};
    }

    test_picture source;
    test_picture output;
    test_picture background;
    // The initialisers of alpha and flags read the aligned sizes, and members are initialised in
    // the order of declaration, so these two must stay declared above the vectors.
    int32_t aligned_w;
    int32_t aligned_h;
    std::vector<uint8_t> alpha;
    std::vector<uint8_t> flags;
    std::vector<int32_t> table;
    rhqLinearDesc linear[2];
    rhqLinearDesc table_desc;
};

TEST_F(rhq_methods, a_background_set_up_without_a_mode_keeps_the_kernel_and_mode) {
    bgx_frame frame(64, 48);
    int32_t changed = 0;
    // The background set-up looks its source up among the known buffers and does not make one, so
    // the picture has to be acquired first. The stranger further down shows the refusal without
    // this step.
    ASSERT_NE(wrapper_->BufferList().AcquirePicture(&frame.source.desc, 0, &changed), nullptr);
    rhqBgxParamSet params{};
    int32_t mode = 1;
    std::vector<rhqParamEntry> entries = frame.entries(&mode, &params);
    ASSERT_EQ(wrapper_->SetParam(0, entries.data(), static_cast<int32_t>(entries.size())), 0u) << log_.All();
    auto* method = static_cast<ns_rhq::rhqBackgroundExtracton*>(wrapper_->MethodList().Acquire(0));
    const ns_rhq::rhqKernel* kernel = method->Kernel();
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->Id(), 1);
    const int before = fake_.state().calls[fake_clSetKernelArg];
    // Starting one entry later leaves out the mode. The method must then go on with mode 1 and the
    // same kernel object.
    ASSERT_EQ(wrapper_->SetParam(0, entries.data() + 1, static_cast<int32_t>(entries.size()) - 1), 0u);
    EXPECT_EQ(method->Mode(), 1);
    EXPECT_EQ(method->Kernel(), kernel);
    EXPECT_EQ(fake_.state().last_arg_index, 18u) << "the threshold table of mode 1 still";
    // The last index is 18, so setting the arguments from 0 on would take 19 calls; fewer calls
    // mean that unchanged values were skipped.
    EXPECT_LT(fake_.state().calls[fake_clSetKernelArg] - before, 19) << "unchanged geometry is not set again";

    struct entry_case {
        int32_t type;
        krv_result expected;
    };
    // entries() sends no type 9, yet null data under that type gives the same code as under 0 and
    // 3, so the missing data is noticed before the type matters.
    for (const entry_case& c : {entry_case{0, 0xfefaffbf}, entry_case{3, 0xfefaffbf}, entry_case{9, 0xfefaffbf}}) {
        rhqParamEntry null{c.type, nullptr, 0};
        EXPECT_EQ(wrapper_->SetParam(0, &null, 1), c.expected) << "type " << c.type;
    }
    test_picture stranger(kRgbPlanar, 64, 48);
    rhqParamEntry unknown[2] = {{0, &mode, 0}, {1, &stranger.desc, 0}};
    EXPECT_EQ(wrapper_->SetParam(0, unknown, 2), 0xfeebffbfu) << "a source in no buffer";
    // The modes run from 0 to 3, so 4 is the first value past the end.
    int32_t beyond = 4;
    rhqParamEntry bad{0, &beyond, 0};
    EXPECT_EQ(wrapper_->SetParam(0, &bad, 1), 0xfef2ffbau);
}

uint64_t g_clock_us = 0;
// Each reading moves the clock on by 600000, so two readings around a run measure exactly that
// much, however fast the run was.
uint64_t SteppingClock() {
    const uint64_t now = g_clock_us;
    g_clock_us += 600000;
    return now;
}

TEST_F(rhq_methods, a_background_run_over_its_budget_fails_although_the_work_succeeded) {
    ns_vpp::krv_vpp_cpu_facts facts = ns_vpp::krv_vpp_current_cpu_facts();
    facts.clock_us = &SteppingClock;
    // The override must be a named object: it holds until the end of the test, while an unnamed
    // one would end with this statement and bring the real clock back before the run.
    const ns_vpp::krv_vpp_cpu_facts_override clock(facts);
    bgx_frame frame(64, 48);
    int32_t changed = 0;
    ASSERT_NE(wrapper_->BufferList().AcquirePicture(&frame.source.desc, 0, &changed), nullptr);
    rhqBgxParamSet params{};
    int32_t mode = 0;
    std::vector<rhqParamEntry> entries = frame.entries(&mode, &params);
    // Six entries leave out the threshold table, which mode 0 does not need.
    ASSERT_EQ(wrapper_->SetParam(0, entries.data(), 6), 0u) << log_.All();
    g_clock_us = 0;
    EXPECT_EQ(wrapper_->RunMethod(0), 0xff0fffc9u);
    EXPECT_TRUE(log_.Has("[G];E;239;600000")) << log_.All();
    EXPECT_EQ(fake_.state().calls[fake_clEnqueueNDRangeKernel], 1) << "the kernel ran";

    // The output is replaced alone and the set-up accepts it. Source and output are compared when
    // the method runs, so a mismatch of 32 against 64 columns shows there.
    test_picture small(kI420, 32, 48);
    rhqParamEntry output{2, &small.desc, 0};
    ASSERT_EQ(wrapper_->SetParam(0, &output, 1), 0u);
    EXPECT_EQ(wrapper_->RunMethod(0), 0xff99ffbau) << "source and output of different sizes";
}

// ---- PoCL: what the kernels compute

uint64_t StillClock() {
    // With the same value at each reading, the elapsed time is 0 and no run exceeds its budget.
    return 1000;
}

// PoCL compiles a kernel on its first launch: the run budget reads a clock that stands still
// (the budget itself is checked on the test run time).
ns_vpp::krv_vpp_cpu_facts StillFacts() {
    ns_vpp::krv_vpp_cpu_facts facts = ns_vpp::krv_vpp_current_cpu_facts();
    facts.clock_us = &StillClock;
    return facts;
}

class rhq_methods_pocl : public pocl_fixture {
protected:
    // As a member the override is in place before a test's body begins and lasts until the fixture
    // is destroyed, so it covers kernel compilation in the first launch as well.
    const ns_vpp::krv_vpp_cpu_facts_override clock_{StillFacts()};

    void Ready() {
        MakeReady(2);
        // A skip or fatal failure inside a helper leaves that helper alone. This check protects
        // the lines below, and each test has to repeat it after calling Ready.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(wrapper_->InitMethod(0), 0u);
        ASSERT_EQ(wrapper_->InitMethod(1), 0u);
    }

    // Converts `source` into `target` by the GPU.
    void Convert(test_picture& source, test_picture& target, int32_t rotation) {
        rhqParamEntry entries[3] = {{0, &source.desc, 0}, {0, &target.desc, 0}, {0, &rotation, 0}};
        ASSERT_EQ(wrapper_->SetParam(1, entries, 3), 0u) << log_.All();
        // When RunMethod returns, the result is in the target's host bytes, which is where the
        // tests read it. The assertions here end just this helper, so callers look at
        // HasFatalFailure before they use the target.
        ASSERT_EQ(wrapper_->RunMethod(1), 0u) << log_.All();
    }
};

TEST_F(rhq_methods_pocl, single_colours_convert_as_the_coefficients_say) {
    Ready();
    if (IsSkipped() || HasFatalFailure()) return;
    struct colour_case {
        uint8_t y, u, v;
        uint8_t r, g, b;
    };
    // R = Y + 1.3984375 V', G = Y - 0.34375 U' - 0.7109375 V', B = Y + 1.7734375 U'.
    const colour_case cases[] = {
        {100, 128, 128, 100, 100, 100},
        {0, 128, 255, 178, 0, 0},
        {255, 128, 255, 255, 165, 255},
        {50, 0, 128, 50, 94, 0},
    };
    for (const colour_case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.y) << " " << int(c.u) << " " << int(c.v));
        test_picture source(kI420, 64, 32);
        // The I420 bytes are one run: 2048 of luma, 512 of U up to 64 * 32 * 5 / 4 = 2560, then
        // 512 of V.
        std::fill(source.bytes.begin(), source.bytes.begin() + 64 * 32, c.y);
        std::fill(source.bytes.begin() + 64 * 32, source.bytes.begin() + 64 * 32 * 5 / 4, c.u);
        std::fill(source.bytes.begin() + 64 * 32 * 5 / 4, source.bytes.end(), c.v);
        test_picture target(kRgbPlanar, 64, 32);
        Convert(source, target, 0);
        if (HasFatalFailure()) return;
        EXPECT_EQ(target.bytes[0], c.r);
        EXPECT_EQ(target.bytes[64 * 32], c.g);
        EXPECT_EQ(target.bytes[2 * 64 * 32], c.b);
        EXPECT_TRUE(std::all_of(target.bytes.begin(), target.bytes.begin() + 64 * 32, [&](uint8_t b) { return b == c.r; }));
    }
}

TEST_F(rhq_methods_pocl, every_source_format_matches_the_formulas_and_turns_exactly) {
    Ready();
    if (IsSkipped() || HasFatalFailure()) return;
    struct format_case {
        int32_t format;
        int tolerance;
    };
    // Odd tiles: neither size a multiple of a work-group's pixels.
    const int w = 200;
    // A work-group of 8 x 8 items covers 64 x 16 pixels in the 4:2:0 kernels. 200 x 90 therefore
    // leaves 8 columns and 10 rows over, which makes the kernels handle groups that stick out of
    // the picture.
    const int h = 90;
    for (const format_case& c : {format_case{kI420, 0}, format_case{kNv12, 0}, format_case{kNv21, 0},
                                 format_case{kYuyv, 1}}) {
        SCOPED_TRACE(testing::Message() << "format " << c.format);
        test_picture source(c.format, w, h);
        source.fill_random(static_cast<uint32_t>(c.format));
        test_picture upright(kRgbPlanar, w, h);
        Convert(source, upright, 0);
        if (HasFatalFailure()) return;
        const std::vector<uint8_t> expected = ReferenceRgb(source);
        int worst = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, std::abs(int(upright.bytes[i]) - int(expected[i])));
        EXPECT_LE(worst, c.tolerance);
        // The turned pictures are compared with the GPU's own upright result, not with the
        // reference. Turning must be exact to the byte, and YUYV's tolerance of 1 would otherwise
        // get in the way.
        const std::vector<uint8_t> planes(upright.bytes.begin(), upright.bytes.begin() + 3 * w * h);
        for (int rotation = 1; rotation < 4; ++rotation) {
            SCOPED_TRACE(testing::Message() << "rotation " << rotation);
            const bool swap = rotation % 2 == 1;
            test_picture turned(kRgbPlanar, swap ? h : w, swap ? w : h);
            Convert(source, turned, rotation);
            if (HasFatalFailure()) return;
            const std::vector<uint8_t> expectedTurn = Turned(planes, w, h, rotation);
            EXPECT_TRUE(std::equal(expectedTurn.begin(), expectedTurn.end(), turned.bytes.begin()));
        }
    }
}

// ---- background references from the formulas

struct rgb {
    int r, g, b;
};

rgb SourceAt(const test_picture& p, int x, int y) {
    // The colours lie in three packed planes, so one pixel's R, G and B are one area apart.
    const size_t at = static_cast<size_t>(y * p.desc.width + x);
    const size_t area = static_cast<size_t>(p.desc.width * p.desc.height);
    return {p.bytes[at], p.bytes[area + at], p.bytes[2 * area + at]};
}

int Floor4(int v) {
    // This rounds down for negative values too, where integer division would round towards zero:
    // -5 gives -2 and not -1.
    return static_cast<int>(std::floor(v / 4.0));
}

// Works on the difference from the key colour in p[6] to p[8]: l measures brightness and d the
// distance in chroma. p[0] to p[1] is the band of l that counts as backdrop, p[4] to p[5] the
// wider soft zone, and p[2] and p[3] are the inner and outer chroma limits.
int KeyAlpha(const rhqBgxParamSet& ps, rgb c) {
    const int dr = c.r - static_cast<int>(ps.p[6]);
    const int dg = c.g - static_cast<int>(ps.p[7]);
    const int db = c.b - static_cast<int>(ps.p[8]);
    const double l = Floor4(dr + dg + db + 2);
    const int a = Floor4(2 * dr - dg - db + 2);
    const int b = Floor4(2 * dg - dr - db + 2);
    const int cc = Floor4(2 * db - dr - dg + 2);
    const double d = std::round(std::sqrt(std::min(a * a + b * b + cc * cc, 65535)));
    const auto p = [&](int i) { return static_cast<double>(ps.p[i]); };
    // The foreground test has to come first: a pixel inside the band but beyond the outer chroma
    // limit is 255, although the next line alone would make it 0.
    if (l < p(4) || l > p(5) || d > p(3)) return 255;
    if (d <= p(2) || (p(0) <= l && l <= p(1))) return 0;
    // What is left lies between the limits in both measures, so neither divisor is 0. With the
    // numbers of SolidKey, l = 25 and d = 23 give m = 15 and w = 30, and alpha is 255 * 18 * 15 /
    // (30 * 35) = 65.
    const double m = l < p(0) ? p(0) - l : l - p(1);
    const double w = l < p(0) ? p(0) - p(4) : p(5) - p(1);
    return std::clamp(static_cast<int>(255.0 * (d - p(2)) * m / (w * std::clamp(p(3) - p(2), 0.0, 255.0))), 0, 255);
}

double Hue(int r, int g, int b) {
    const int mx = std::max({r, g, b});
    const int mn = std::min({r, g, b});
    // Grey has no hue and gets 60, the same as pure red. The scale is turned by 60 degrees, with
    // pure green at 180 and pure blue at 300, which keeps results from 0 up to 360 without
    // negative values. Red is tested first and so wins a tie.
    if (mx == mn) return 60.0;
    const double span = mx - mn;
    if (r == mx) return 60.0 * (g - b) / span + 60.0;
    if (g == mx) return 60.0 * (b - r) / span + 180.0;
    return 60.0 * (r - g) / span + 300.0;
}

// Treats the difference from the key colour as a vector and looks up, by its hue and its angle to
// the grey axis, how long it may be. Short vectors are backdrop, long ones foreground, and the
// range between is a ramp.
int BackdropAlpha(const rhqBgxParamSet& ps, const std::vector<int32_t>& table, rgb c) {
    const int dr = c.r - static_cast<int>(ps.p[6]);
    const int dg = c.g - static_cast<int>(ps.p[7]);
    const int db = c.b - static_cast<int>(ps.p[8]);
    const int hue = std::min(static_cast<int>(Hue(dr, dg, db) + 0.5), 360);
    const double n = std::sqrt(static_cast<double>(dr * dr + dg * dg + db * db));
    const double length = std::round(n);
    const int s = dr + dg + db;
    // q is 0 for a difference along the grey axis and grows to 1 at right angles to it. When the
    // pixel equals the key, n and s are both 0; the divisor 1 avoids dividing by zero and q
    // becomes 1, which gives 90 degrees.
    const double q = 1.0 - std::abs(s) / (n != 0 ? n * std::sqrt(3.0) : 1.0);
    // A polynomial with a square root stands in for the arc cosine: q = 0 gives 0 and q = 1 gives
    // 90 degrees. Differences towards black are mirrored to the range above 90 in the next line.
    int angle = static_cast<int>(std::round(90.0 * (0.909 * (std::sqrt(q) - q * q) + q * q)));
    if (s < 0) angle = 180 - angle;
    // The table has 181 angles for each hue, so hue 60 at angle 90 is entry 10950. An entry packs
    // two signed 16-bit limits, the lower one in the low half.
    const int32_t limits = table[static_cast<size_t>(hue * 181 + angle)];
    const double lo = static_cast<int16_t>(limits & 0xffff);
    const double hi = limits >> 16;
    if (length <= lo) return 0;
    if (length >= hi) return 255;
    // With limits 100 and 300, a length of 150 gives 50 * 255 / 200 + 0.5, cut to 64. The two
    // returns above leave lengths strictly between the limits, so the divisor is above 0.
    return static_cast<int>((length - lo) * 255.0 / (hi - lo) + 0.5);
}

// The spill of the key colour out of one colour; den = 0 leaves it as it is.
rgb Despilled(const rhqBgxKeyRecord& key, rgb c) {
    double h = Hue(c.r, c.g, c.b);
    // Values over 359 wrap round, so 359.7 becomes -0.3 and rounds to hue 0; the rounded hue stays
    // within 0 to 359.
    if (h > 359) h -= 360;
    const int hue = static_cast<int>(h + 0.5);
    const int a = Floor4(2 * c.r - c.g - c.b);
    const int b = Floor4(2 * c.g - c.r - c.b);
    const int cc = Floor4(2 * c.b - c.r - c.g);
    const int q = a * a + b * b + cc * cc;
    const int diff = static_cast<int16_t>(hue - static_cast<int16_t>(key.key_hue));
    // The distance is taken the short way round the circle. Hue 350 against key 10 gives diff 340,
    // hence distance 20 on side1, the side below the key. The two sides have their own
    // half-widths, side1 in the upper 16 bits.
    const int distance = std::abs(diff) > 180 ? 360 - std::abs(diff) : std::abs(diff);
    const bool side1 = (diff >= -180 && diff <= -1) || diff > 180;
    const int limit = side1 ? key.hue_half_widths >> 16 : static_cast<int16_t>(key.hue_half_widths);
    // Both conditions are strict: a hue exactly at the half-width stays as it is, and so does a
    // colour whose squared chroma merely equals the threshold.
    if (!(distance < limit && q > key.chroma_threshold)) return c;
    const int sum = c.r + c.g + c.b;
    const int grey = (sum * 85 + sum / 2) >> 8;
    const int c0 = static_cast<int16_t>(key.spill_direction[0]);
    const int c1 = key.spill_direction[0] >> 16;
    const int c2 = static_cast<int16_t>(key.spill_direction[1]);
    const int d0 = static_cast<int16_t>(key.spill_planes[0]);
    const int d1 = key.spill_planes[0] >> 16;
    const int d2 = static_cast<int16_t>(key.spill_planes[1]);
    const int d3 = key.spill_planes[1] >> 16;
    // The side of the key picks the pair that describes the plane to project on. k below is how
    // far the colour has to move along the spill direction to reach that plane, in units of
    // 1/1024.
    const int p = side1 ? d3 : d1;
    const int qq = side1 ? d2 : d0;
    const int den = p * c0 - qq * c1;
    if (den == 0) return c;
    const int num = p * (c.r - grey) - qq * (c.g - grey);
    // With the green key used below, (130, 160, 100) has hue 150 and grey 130. Then den = -196608,
    // num = -7680 and k = 40, and subtracting k times (-256, 512, -256) / 1024 gives (140, 140,
    // 110).
    const int k = static_cast<int16_t>((num * 1024 + (den >> 1)) / den);
    return {std::clamp(c.r - ((k * c0) >> 10), 0, 255), std::clamp(c.g - ((k * c1) >> 10), 0, 255),
            std::clamp(c.b - ((k * c2) >> 10), 0, 255)};
}

// The I420 picture the compositing modes make of `frame` (the matte in frame.alpha).
std::vector<uint8_t> ReferenceComposite(bgx_frame& frame, const rhqBgxKeyRecord* key) {
    const int w = frame.source.desc.width;
    const int h = frame.source.desc.height;
    std::vector<uint8_t> out(frame.output.bytes.size(), 0);
    // The weights add up to 8 in one direction and 64 in both, which is the divisor of the
    // smoothed alpha.
    const int weights[5] = {1, 2, 2, 2, 1};
    // The picture is walked in blocks of 2 x 2 pixels because they share one U and one V; i & 1
    // and i >> 1 pick the column and row inside the block.
    for (int by = 0; by < h / 2; ++by) {
        for (int bx = 0; bx < w / 2; ++bx) {
            int sums[3] = {};
            for (int i = 0; i < 4; ++i) {
                const int x = 2 * bx + (i & 1);
                const int y = 2 * by + (i >> 1);
                int sum = 0;
                // The window reaches two pixels past the picture at its edges and there reads the
                // matte's border, so the border's contents take part in the result.
                for (int j = -2; j <= 2; ++j)
                    for (int k = -2; k <= 2; ++k) sum += weights[k + 2] * weights[j + 2] * frame.alpha_at(x + k, y + j);
                const int a = (sum + 32) / 64;
                rgb f = SourceAt(frame.source, x, y);
                // Spill is taken out of the source before blending; the background colours are
                // left alone.
                if (key != nullptr) f = Despilled(*key, f);
                const rgb back = SourceAt(frame.background, x, y);
                // The weights add up to 255 but the shift divides by 256, so full alpha does not
                // quite keep bright values: 255 comes out as 65153 >> 8 = 254.
                const int c[3] = {(f.r * a + 128 + back.r * (255 - a)) >> 8, (f.g * a + 128 + back.g * (255 - a)) >> 8,
                                  (f.b * a + 128 + back.b * (255 - a)) >> 8};
                for (int ch = 0; ch < 3; ++ch) sums[ch] += c[ch];
                out[static_cast<size_t>(y * w + x)] =
                    static_cast<uint8_t>(std::clamp((77 * c[0] + 150 * c[1] + 29 * c[2] + 128) >> 8, 0, 255));
            }
            const size_t chroma = static_cast<size_t>(by * (w / 2) + bx);
            const size_t u = static_cast<size_t>(w * h) + chroma;
            const size_t v = u + static_cast<size_t>(w * h / 4);
            // The sums hold four pixels, so the shift is 10 instead of 8. The coefficients of
            // either chroma add up to 0, so grey pixels give exactly 128.
            out[u] = static_cast<uint8_t>(
                std::clamp(((-43 * sums[0] - 85 * sums[1] + 128 * sums[2] + 512) >> 10) + 128, 0, 255));
            out[v] = static_cast<uint8_t>(
                std::clamp(((128 * sums[0] - 107 * sums[1] - 21 * sums[2] + 512) >> 10) + 128, 0, 255));
        }
    }
    return out;
}

int WorstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int worst = 0;
    // Compares the common length alone; bytes past the shorter vector do not count.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

void PaintSource(test_picture& p, int x, int y, rgb c) {
    const size_t at = static_cast<size_t>(y * p.desc.width + x);
    const size_t area = static_cast<size_t>(p.desc.width * p.desc.height);
    p.bytes[at] = static_cast<uint8_t>(c.r);
    p.bytes[area + at] = static_cast<uint8_t>(c.g);
    p.bytes[2 * area + at] = static_cast<uint8_t>(c.b);
}

class rhq_background_pocl : public rhq_methods_pocl {
protected:
    // Runs `mode` over the frame; the source is uploaded by the matting modes.
    krv_result Run(bgx_frame& frame, int32_t mode, void* record) {
        int32_t changed = 0;
        // The 1 is no code of the library. Being other than 0 is enough to fail the caller's
        // assertion.
        if (wrapper_->BufferList().AcquirePicture(&frame.source.desc, mode, &changed) == nullptr) return 1;
        // The entries hold the address of this copy, which therefore has to live until the run
        // below is over.
        int32_t m = mode;
        std::vector<rhqParamEntry> entries = frame.entries(&m, record);
        // The threshold table is the last entry and goes with mode 1 alone. The source is acquired
        // under the mode's own number as the column.
        const krv_result set = wrapper_->SetParam(0, entries.data(), mode == 1 ? 7 : 6);
        return set != 0 ? set : wrapper_->RunMethod(0);
    }

    // The mapped matte after a matting run, with the frame's alpha bytes written into it.
    void WriteMatte(bgx_frame& frame) {
        // The query names the matte by its host address and gets back the address at which it is
        // mapped. A matting run has to come first, since it creates the matte and leaves it
        // mapped.
        ns_rhq::rhqMappedQuery query{frame.alpha.data(), nullptr};
        rhqParamEntry request{0, &query, 0};
        ASSERT_EQ(wrapper_->QueryBuffer(0, &request, 0, 1, 0), 0u);
        ASSERT_NE(query.mapped, nullptr) << "the matte stays mapped after a matting run";
        std::memcpy(query.mapped, frame.alpha.data(), frame.alpha.size());
    }

    // The mapped matte and block flags after a matting run.
    void ReadMatte(bgx_frame& frame) {
        // The frame's host addresses serve as the keys for the lookup and then as the targets of
        // the copy, so what alpha and flags held before is overwritten, border included.
        for (void* host : {static_cast<void*>(frame.alpha.data()), static_cast<void*>(frame.flags.data())}) {
            ns_rhq::rhqMappedQuery query{host, nullptr};
            rhqParamEntry request{0, &query, 0};
            ASSERT_EQ(wrapper_->QueryBuffer(0, &request, 0, 1, 0), 0u);
            ASSERT_NE(query.mapped, nullptr);
            const size_t bytes = host == frame.alpha.data() ? frame.alpha.size() : frame.flags.size();
            std::memcpy(host, query.mapped, bytes);
        }
    }
};

rhqBgxParamSet SolidKey() {
    // Band -10..10, chroma 5..40, soft zone -40..40, key (100, 200, 100).
    return {{-10, 10, 5, 40, -40, 40, 100, 200, 100, 0, 0}, 0};
}

TEST_F(rhq_background_pocl, the_solid_key_mattes_pixels_and_flags_mostly_backdrop_blocks) {
    Ready();
    if (IsSkipped() || HasFatalFailure()) return;
    const int w = 64;
    const int h = 48;
    bgx_frame frame(w, h);
    const rgb key{100, 200, 100};
    const rgb far{250, 10, 250};
    // Block 0: 193 key pixels; block 1: 192; block 2 all key; the rest far from it.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Blocks are numbered row by row, four to a row for a width of 64, and inside counts
            // the pixels of one block in the same way. The first 193 or 192 pixels of a block are
            // thus its first twelve rows, with one pixel more in block 0.
            const int block = y / 16 * (w / 16) + x / 16;
            const int inside = (y % 16) * 16 + x % 16;
            const bool keyed = (block == 0 && inside < 193) || (block == 1 && inside < 192) || block == 2;
            PaintSource(frame.source, x, y, keyed ? key : far);
        }
    }
    // One pixel darker than the soft zone with the key's chroma: foreground all the same.
    PaintSource(frame.source, 40, 5, {40, 140, 40});
    rhqBgxParamSet params = SolidKey();
    ASSERT_EQ(Run(frame, 0, &params), 0u) << log_.All();
    ReadMatte(frame);
    if (HasFatalFailure()) return;
    EXPECT_EQ(frame.alpha_at(0, 0), 0) << "the key itself";
    EXPECT_EQ(frame.alpha_at(40, 5), 255) << "L below the soft zone";
    EXPECT_EQ(frame.alpha_at(63, 47), 255);
    const std::vector<uint8_t> flags(frame.flags.begin(), frame.flags.end());
    // A block is flagged when more than 192 of its 256 pixels are backdrop, that is more than
    // three quarters: 193 is enough and 192 is not. Block 2 keeps its flag with 255, having lost
    // the dark pixel.
    EXPECT_EQ(flags, (std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(rhq_background_pocl, both_matting_modes_match_their_formulas_on_random_frames) {
    Ready();
    if (IsSkipped() || HasFatalFailure()) return;
    const int w = 96;
    const int h = 64;
    for (const int32_t mode : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        bgx_frame frame(w, h);
        frame.source.fill_random(static_cast<uint32_t>(11 + mode));
        std::mt19937 random(5);
        for (int32_t& entry : frame.table) {
            // The upper limit is at least one above the lower, so an entry's ramp has a width and
            // the reference does not divide by 0. Fixed seeds give the same frames and table in
            // each run.
            const int lo = static_cast<int>(random() % 200);
            entry = (lo + 1 + static_cast<int>(random() % 200)) << 16 | lo;
        }
        // A key near the random colours' middle, so that every zone of the matte is met.
        rhqBgxParamSet params = {{-20, 20, 10, 60, -90, 90, 128, 128, 128, 0, 0}, 0};
        ASSERT_EQ(Run(frame, mode, &params), 0u) << log_.All();
        ReadMatte(frame);
        if (HasFatalFailure()) return;
        int worst = 0;
        int soft = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const rgb c = SourceAt(frame.source, x, y);
                const int expected = mode == 0 ? KeyAlpha(params, c) : BackdropAlpha(params, frame.table, c);
                // Counting the partly transparent pixels makes sure the ramps are compared at all;
                // a frame of just 0 and 255 would pass without testing them.
                soft += expected > 0 && expected < 255;
                worst = std::max(worst, std::abs(expected - frame.alpha_at(x, y)));
            }
        }
        EXPECT_LE(worst, 1);
        EXPECT_GT(soft, 50) << "the soft zone is met";
    }
}

TEST_F(rhq_background_pocl, compositing_blends_the_smoothed_matte_over_the_background) {
    Ready();
    if (IsSkipped() || HasFatalFailure()) return;
    const int w = 64;
    const int h = 48;
    struct composite_case {
        const char* name;
        int32_t mode;
        int alpha;  // -1: random
        rhqBgxKeyRecord key;
    };
    // Key hue 120 (green) with half-widths 60 on both sides, direction (-1, 2, -1) × 256,
    // planes (1, 1 | 1, 1) × 256.
    const rhqBgxKeyRecord green{120, 60 << 16 | 60, {(512 << 16) | (0xffff & -256), 0xffff & -256},
                                {(256 << 16) | 256, (256 << 16) | 256}, 100};
    // The full and the empty matte have answers that can be checked without the blending
    // reference; the random ones exercise smoothing and spill removal. The default key record in
    // the first three rows is not used, since mode 2 takes the parameter set.
    const composite_case cases[] = {
        {"alpha 255: the source", 2, 255, {}},
        {"alpha 0: the background", 2, 0, {}},
        {"random matte", 2, -1, {}},
        {"random matte with the spill taken out", 3, -1, green},
    };
    for (const composite_case& c : cases) {
        SCOPED_TRACE(c.name);
        bgx_frame frame(w, h);
        frame.source.fill_random(21);
        frame.background.fill_random(22);
        rhqBgxParamSet params = SolidKey();
        // This matting run is needed for its side effects: it uploads the source and leaves the
        // matte mapped. The alpha it computes is replaced by the values written next.
        ASSERT_EQ(Run(frame, 0, &params), 0u) << log_.All();
        std::mt19937 random(23);
        // The fill covers the border as well, so the smoothing window finds known values beyond
        // the picture's edges, the same ones the reference reads.
        for (uint8_t& a : frame.alpha) a = c.alpha < 0 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(c.alpha);
        WriteMatte(frame);
        if (HasFatalFailure()) return;
        rhqBgxKeyRecord key = c.key;
        // The record's type depends on the mode: mode 3 reads a key record, the others a parameter
        // set. It travels as a void pointer, so the compiler would not notice a mix-up.
        ASSERT_EQ(Run(frame, c.mode, c.mode == 3 ? static_cast<void*>(&key) : &params), 0u) << log_.All();
        const std::vector<uint8_t> expected = ReferenceComposite(frame, c.mode == 3 ? &key : nullptr);
        EXPECT_LE(WorstDifference(frame.output.bytes, expected), 1);
        if (c.alpha >= 0) {
            // Within the I420 rounding of the picture it shows.
            const test_picture& shown = c.alpha == 255 ? frame.source : frame.background;
            int worst = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const rgb s = SourceAt(shown, x, y);
                    // The luma of the expected picture is computed directly, without the blend.
                    // White gives 255 here and 254 after blending, which is why a difference of 1
                    // is allowed.
                    worst = std::max(worst, std::abs(((77 * s.r + 150 * s.g + 29 * s.b + 128) >> 8) -
                                                     frame.output.bytes[static_cast<size_t>(y * w + x)]));
                }
            EXPECT_LE(worst, 1);
        }
        if (c.mode == 3) {
            // Counts the pixels that the reference itself changes, so the comparison above cannot
            // pass merely because the key touched no colour.
            int changed = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const rgb s = SourceAt(frame.source, x, y);
                    const rgb d = Despilled(key, s);
                    changed += d.r != s.r || d.g != s.g || d.b != s.b;
                }
            EXPECT_GT(changed, 100) << "the spill step is met";
        }
    }
}

TEST_F(rhq_background_pocl, a_spill_key_without_a_plane_to_project_on_leaves_the_colours) {
    Ready();
    if (IsSkipped() || HasFatalFailure()) return;
    bgx_frame frame(64, 48);
    frame.source.fill_random(31);
    frame.background.fill_random(32);
    rhqBgxParamSet params = SolidKey();
    ASSERT_EQ(Run(frame, 0, &params), 0u) << log_.All();
    // Full alpha shows the source undiluted, so a colour altered by the spill step would be
    // visible in the output.
    std::fill(frame.alpha.begin(), frame.alpha.end(), 255);
    WriteMatte(frame);
    if (HasFatalFailure()) return;
    ASSERT_EQ(Run(frame, 2, &params), 0u) << log_.All();
    // The output is copied because the next run writes into the same picture.
    const std::vector<uint8_t> plain = frame.output.bytes;
    // Every pixel near the key hue with any chroma, and c0 = c1 = 0: den = P c0 - Q c1 = 0.
    rhqBgxKeyRecord key{120, 181 << 16 | 181, {0, 256}, {(256 << 16) | 256, (256 << 16) | 256}, -1};
    ASSERT_EQ(Run(frame, 3, &key), 0u) << log_.All();
    EXPECT_EQ(frame.output.bytes, plain);
}

}  // namespace
