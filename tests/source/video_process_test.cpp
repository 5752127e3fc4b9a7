// The processing object: its library instance is made once and not retried after a failure
// until Reset; setters pack method | parameter << 24; operations describe their planes to
// the library as the records below say and pick their method; the library's error reports
// reach the event observer as kind 4; the alpha passes after a conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "source/corvane_trace.h"
#include "source/global_context.h"
#include "source/krv_wrapper.h"
#include "source/video_process.h"
#include "tests/source/gpu_platform_scopes.h"
#include "tests/source/recording_vpp.h"

namespace video_process_test {

using namespace Corvane;
using ns_util::krvPicture;
using recorded_process = miravon::test::recorded<CVideoProcess>;
using miravon::test::vpp_log;

// Copies each report as it arrives, so a test can look at it after the call that raised it has
// returned. The record is read as characters and value as their count, not as a terminated string,
// so a terminator counted by the sender stays in text. It therefore suits only reports whose value
// is a text length.
class event_recorder final : public ITraceEventObserver {
public:
    void OnEvent(uint32_t kind, void* record, uint32_t value) override {
        events.push_back({kind, std::string(static_cast<const char*>(record), value), value});
    }
    struct event {
        uint32_t kind;
        std::string text;
        uint32_t value;
    };
    std::vector<event> events;
};

// Every test starts from these makers. Tests that need creation to fail swap in an empty set and
// put this one back.
const ExternalSlotMakers kCodecWrappers = {&CKrvRhqWrapper::Make, &CKrvWrapper::Make};

class video_process : public testing::Test {
protected:
    // The context is one instance shared by all tests, so the makers are set again before each
    // one.
    void SetUp() override { context_.SetExternalSlotMakers(kCodecWrappers); }
    void TearDown() override {
        // A test's recorder is a local of its body and is already destroyed here, so its pointer
        // is dropped before the context is shut down.
        SetEventObserver(0, nullptr);
        context_.Uninit();
        // Leaves the shared context with working makers even when a test ended early while they
        // were emptied.
        context_.SetExternalSlotMakers(kCodecWrappers);
    }
    // Use count of slot 5. The tests compare it before and after a step to see whether a process
    // object holds the codec wrapper.
    uint32_t CodecWrapperUsers() { return context_.GetSlotUsers(5); }

    CGlobalContext& context_ = CGlobalContext::Instance();
    // As a member it is in place before SetUp and outlasts TearDown, so the context's Uninit also
    // runs under it.
    miravon::test::no_gpu_runtime noRuntime_;
};

// A small I420 picture with its planes in one buffer.
struct i420 {
    // Planes are packed without padding: w * h bytes of Y, then a quarter of that for U and again
    // for V. A 4 x 2 picture takes 12 bytes, with U at 8 and V at 10. Width and height must be
    // even for the quarters to come out right.
    i420(uint32_t w, uint32_t h, uint8_t fill) : w(w), h(h), bytes(w * h * 3 / 2, fill) {}
    uint8_t* y() { return bytes.data(); }
    uint8_t* u() { return bytes.data() + w * h; }
    uint8_t* v() { return bytes.data() + w * h + w * h / 4; }
    uint32_t w, h;
    std::vector<uint8_t> bytes;
};

// Follows one object through failure, Reset, success and Uninit, reading the slot's use count
// after the steps that could change it.
TEST_F(video_process, a_failed_creation_is_kept_until_reset_and_uninit_gives_the_codec_wrapper_back) {
    {
        CVideoProcess unused;  // never used: nothing is taken from the context
    }
    EXPECT_EQ(CodecWrapperUsers(), 0u);

    CVideoProcess process;
    i420 picture(4, 2, 128);
    std::vector<uint8_t> bgra(4 * 2 * 4);
    // Runs the same valid conversion each time, so a change in its answer comes from the object's
    // state and not from the arguments.
    const auto convert = [&] {
        return process.ConvertI420ToBgra32(0, picture.y(), picture.u(), picture.v(), 4, 2, bgra.data(), 16, 4,
                                           2);
    };
    context_.SetExternalSlotMakers({});  // no codec wrapper: the library cannot be made
    EXPECT_FALSE(convert());
    // With the makers back a new attempt would succeed, so the false answers that follow can only
    // come from the remembered failure.
    context_.SetExternalSlotMakers(kCodecWrappers);
    EXPECT_FALSE(convert()) << "Failed answers false without trying again";
    EXPECT_FALSE(process.EnsureInit());
    EXPECT_EQ(CodecWrapperUsers(), 0u);

    process.Reset();
    EXPECT_TRUE(convert()) << "Reset lets the next operation try again";
    EXPECT_EQ(CodecWrapperUsers(), 1u) << "a ready object holds one use of the codec wrapper";
    // A second EnsureInit on a ready object succeeds without taking another use; the count stays
    // at 1.
    EXPECT_TRUE(process.EnsureInit());
    EXPECT_EQ(CodecWrapperUsers(), 1u);

    process.Uninit();
    EXPECT_EQ(CodecWrapperUsers(), 0u);
    EXPECT_FALSE(convert()) << "Uninit of a ready object leaves it Failed";
    // After Uninit, too, Reset is what makes creation possible again.
    process.Reset();
    EXPECT_TRUE(process.EnsureInit());
}

TEST_F(video_process, setters_pack_the_method_and_parameter_and_map_their_values) {
    vpp_log log;
    // The log outlives the process declared after it, because locals are destroyed in reverse
    // order.
    recorded_process process(&log);
    EXPECT_FALSE(process.SetRotateAngle(90)) << "no instance yet: setters do not make one";
    ASSERT_TRUE(process.EnsureInit());

    // The setters differ in name and signature, so each row wraps its call in a lambda without
    // captures, which converts to the plain function pointer.
    struct setter_case {
        const char* name;
        bool (*set)(CVideoProcess&);
        uint32_t id;
        int32_t value;
    };
    // An id holds the method in its low 24 bits and the parameter above them: 0x400000e is
    // parameter 4 of method 14, 0x1000013 is parameter 1 of method 19, and 13 and 23 have
    // parameter 0. Angles 90, 180 and 270 become 1, 2 and 3; the other angles tried, 45, 0 and
    // -90, become 0 and still succeed.
    const setter_case cases[] = {
        {"rotate 90", [](CVideoProcess& p) { return p.SetRotateAngle(90); }, 0x2, 1},
        {"rotate 180", [](CVideoProcess& p) { return p.SetRotateAngle(180); }, 0x2, 2},
        {"rotate 270", [](CVideoProcess& p) { return p.SetRotateAngle(270); }, 0x2, 3},
        {"rotate 45", [](CVideoProcess& p) { return p.SetRotateAngle(45); }, 0x2, 0},
        {"rotate 0", [](CVideoProcess& p) { return p.SetRotateAngle(0); }, 0x2, 0},
        {"rotate -90", [](CVideoProcess& p) { return p.SetRotateAngle(-90); }, 0x2, 0},
        {"colour option 1: limited", [](CVideoProcess& p) { return p.SetColorConvertMode(1); }, 0x1, 0},
        {"colour option 0: full", [](CVideoProcess& p) { return p.SetColorConvertMode(0); }, 0x1, 1},
        {"colour option 2: full", [](CVideoProcess& p) { return p.SetColorConvertMode(2); }, 0x1, 1},
        {"colour adapt 0", [](CVideoProcess& p) { return p.SetColorAdaptMode0(); }, 13, 0},
        {"colour adapt 1", [](CVideoProcess& p) { return p.SetColorAdaptMode1(); }, 13, 1},
        {"background extract", [](CVideoProcess& p) { return p.SetBackgroundExtractRotation(270); },
         0x400000e, 3},
        {"background replace", [](CVideoProcess& p) { return p.SetBackgroundReplaceRotation(90); }, 0x1000013,
         1},
        {"face detect", [](CVideoProcess& p) { return p.SetFaceDetectRotation(180); }, 23, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, so the size check proves that one setter call sends exactly one
        // parameter.
        log.params.clear();
        EXPECT_TRUE(c.set(process));
        ASSERT_EQ(log.params.size(), 1u);
        EXPECT_EQ(log.params[0].id, c.id);
        EXPECT_EQ(log.params[0].value, c.value);
    }
    // 0x2 is the id the rotation setter sends in the table above.
    log.refuseParam = 0x2;
    EXPECT_FALSE(process.SetRotateAngle(90)) << "a refusing library makes the setter answer false";
}

// Uses deliberately odd strides and distinct plane pointers, so that a swapped argument or a size
// computed from the width shows up in the recorded picture.
TEST_F(video_process, records_describe_the_planes_by_format) {
    vpp_log log;
    recorded_process process(&log);
    std::vector<uint8_t> buffer(64 * 64 * 4);
    // The four pointers share one buffer and serve to tell the planes apart by address.
    uint8_t* const a = buffer.data();
    uint8_t* const b = a + 1000;
    uint8_t* const c = a + 2000;
    uint8_t* const d = a + 3000;

    // A bottom-up BGR24 source: the pointer at its top row, the plane's size from |stride|.
    ASSERT_TRUE(process.ConvertBgr24ToI420(d, -30, 1, a, b, c, 12, 7, 8, 6));
    ASSERT_EQ(log.calls.size(), 1u);
    const krvPicture& bgr = log.calls[0].in;
    EXPECT_EQ(bgr.format, ns_util::VIDEOFMT_BGR888);
    // BGR has a single plane, and its pointer, stride and size are repeated in all three slots.
    // The size is 30 * 6 = 180, positive although the stride is negative.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(bgr.plane[k], d);
        EXPECT_EQ(bgr.stride[k], -30);
        EXPECT_EQ(bgr.plane_size[k], 180);
    }
    EXPECT_EQ(bgr.bit_depth, 8);
    EXPECT_EQ(bgr.region_x, 0);
    EXPECT_EQ(bgr.region_width, 8);
    EXPECT_EQ(bgr.region_height, 6);
    EXPECT_EQ(bgr.side_info, nullptr);
    // The output's strides are 12 for Y and 7 for chroma over 6 rows: 12 * 6 = 72 and 7 * 6 / 2 =
    // 21.
    const krvPicture& yuv = log.calls[0].out;
    EXPECT_EQ(yuv.format, ns_util::VIDEOFMT_I420);
    EXPECT_EQ(yuv.plane[1], b);
    EXPECT_EQ(yuv.stride[2], 7);
    EXPECT_EQ(yuv.plane_size[0], 72);
    EXPECT_EQ(yuv.plane_size[1], 21) << "chroma stride × height, halved on the product";
    ASSERT_EQ(log.params.size(), 1u);
    EXPECT_EQ(log.params[0].id, 0x1u) << "the colour option goes to the library before the conversion";
    EXPECT_EQ(log.params[0].value, 0);

    // Colour option 2 is sent as value 1, whereas option 1 above was sent as 0. Both chroma slots
    // point at the one interleaved plane, whose size is 9 * 6 / 2 = 27.
    ASSERT_TRUE(process.ConvertNv12ToBgra32(2, a, b, 9, d, 40, 8, 6));
    const krvPicture& nv12 = log.calls[1].in;
    EXPECT_EQ(nv12.format, ns_util::VIDEOFMT_NV12);
    EXPECT_EQ(nv12.plane[1], b);
    EXPECT_EQ(nv12.plane[2], b);
    EXPECT_EQ(nv12.stride[1], 9) << "the luma stride in every slot";
    EXPECT_EQ(nv12.plane_size[1], 27);
    EXPECT_EQ(log.params.back().value, 1);

    // No luma pointer is passed: a addresses the alpha plane and the luma follows it at the same
    // stride, hence a first plane of 2 * 16 * 12 = 384 bytes.
    ASSERT_TRUE(process.ScaleBlendI420(a, b, c, 16, 8, 16, 12, 2, 4, 10, 8, d, d, d, 32, 16, 32, 24));
    const vpp_log::call& blend = log.calls[2];
    EXPECT_EQ(blend.method, 7);
    EXPECT_EQ(blend.in.format, ns_util::VIDEOFMT_xYUV);
    EXPECT_EQ(blend.in.plane_size[0], 2 * 16 * 12) << "alpha and luma in one region";
    ASSERT_EQ(blend.inSide.size(), 24u);
    int32_t rect[6];
    // The side data is recorded as bytes, so it is copied into integers rather than read through a
    // cast pointer. The edges 2, 4, 10, 8 arrive as position and size: 2, 4, then 10 - 2 = 8 wide
    // and 8 - 4 = 4 high.
    std::memcpy(rect, blend.inSide.data(), sizeof rect);
    EXPECT_EQ(std::vector<int32_t>(rect, rect + 6), (std::vector<int32_t>{0, 0, 2, 4, 8, 4}));

    // Cleared so that the next size check shows a rotation sends its angle alone, with no colour
    // option.
    log.params.clear();
    ASSERT_TRUE(process.RotateI420(90, a, b, c, 8, 4, 8, 6, d, d, d, 6, 3, 6, 8));
    EXPECT_EQ(log.calls.back().method, 2);
    ASSERT_EQ(log.params.size(), 1u);
    EXPECT_EQ(log.params[0].value, 1);

    log.refuseParam = 0x1;
    // Taken before the refused conversion, to show that it adds no call.
    const size_t calls = log.calls.size();
    EXPECT_FALSE(process.ConvertI420ToBgr24(0, a, b, c, 8, 4, d, 24, 8, 6));
    EXPECT_EQ(log.calls.size(), calls)
        << "a refused colour option ends the operation before the library call";
}

// Method 3 is expected only for a reduction that keeps the aspect ratio; the other size changes
// here expect method 5.
TEST_F(video_process, scaling_picks_its_method_by_size_and_aspect) {
    struct scale_case {
        uint32_t sw, sh, dw, dh;
        int method;
    };
    // The first row keeps its aspect, since 1920 * 720 equals 1280 * 1080. The third shrinks both
    // sides too, but 1920 * 960 differs from 1280 * 1080. Method 0 is this table's own mark for no
    // library call.
    const scale_case cases[] = {
        {1920, 1080, 1280, 720, 3},  // a reduction at the same aspect ratio
        {1280, 720, 1920, 1080, 5},  // up-scaling
        {1920, 1080, 1280, 960, 5},  // another aspect
        {1280, 720, 1280, 360, 5},   // only the height reduced
        {1280, 720, 1280, 720, 0},   // equal sizes: a copy, no library call
    };
    // Sized for the largest picture in the table and reused by every row.
    std::vector<uint8_t> src(1920 * 1080 * 3 / 2), dst(1920 * 1080 * 3 / 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " to " + std::to_string(c.dw) + "x" +
                     std::to_string(c.dh));
        vpp_log log;
        recorded_process process(&log);
        uint8_t* const s = src.data();
        uint8_t* const d = dst.data();
        // U starts after w * h bytes and V a quarter of that later, at w * h * 5 / 4.
        ASSERT_TRUE(process.ScaleI420(s, s + c.sw * c.sh, s + c.sw * c.sh * 5 / 4, c.sw, c.sw / 2, c.sw, c.sh,
                                      d, d + c.dw * c.dh, d + c.dw * c.dh * 5 / 4, c.dw, c.dw / 2, c.dw,
                                      c.dh));
        if (c.method == 0) {
            EXPECT_TRUE(log.calls.empty());
            continue;
        }
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(log.calls[0].method, c.method);
        EXPECT_EQ(log.calls[0].out.width, static_cast<int32_t>(c.dw));
    }
    vpp_log log;
    recorded_process process(&log);
    uint8_t* const s = src.data();
    // These are the sizes of the first table row, where ScaleI420 picks method 3, so the result
    // shows the general form choosing differently.
    ASSERT_TRUE(process.ScaleI420General(s, s, s, 1920, 960, 1920, 1080, s, s, s, 1280, 640, 1280, 720));
    EXPECT_EQ(log.calls.at(0).method, 5) << "the general form never scales bilinearly";
}

// Without makers any attempt to create the library would fail and be remembered, so both the
// copies and the later EnsureInit succeed only if copying leaves creation alone.
TEST_F(video_process, equal_sizes_copy_even_when_the_library_cannot_be_made) {
    context_.SetExternalSlotMakers({});
    CVideoProcess process;
    i420 from(6, 4, 0), to(6, 4, 0);
    // The 36 bytes run from 1 to 246 in steps of 7, all different, so a misplaced row or plane
    // cannot go unnoticed.
    for (size_t i = 0; i < from.bytes.size(); ++i)
        from.bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_TRUE(
        process.ScaleI420(from.y(), from.u(), from.v(), 6, 3, 6, 4, to.y(), to.u(), to.v(), 6, 3, 6, 4));
    EXPECT_EQ(to.bytes, from.bytes);
    EXPECT_TRUE(process.ScaleI420General(from.y(), from.u(), from.v(), 6, 3, 6, 4, to.y(), to.u(), to.v(), 6,
                                         3, 6, 4));
    context_.SetExternalSlotMakers(kCodecWrappers);
    EXPECT_TRUE(process.EnsureInit()) << "the copies did not spend the one creation attempt";
}

TEST_F(video_process, an_error_report_of_the_library_reaches_the_event_observer_as_kind_4) {
    event_recorder events;
    // All mask bits are set, so no kind is filtered out before it reaches the recorder.
    SetEventObserver(0xFFFFFFFF, &events);
    CVideoProcess process;
    i420 picture(4, 4, 128);
    std::vector<uint8_t> bgra(4 * 4 * 4);
    // An odd width is refused by the library, which reports the code (0xfe00ffbd) with the
    // length of its text, terminator included.
    EXPECT_FALSE(
        process.ConvertI420ToBgra32(0, picture.y(), picture.u(), picture.v(), 4, 2, bgra.data(), 16, 3, 4));
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0].kind, 4u);
    // The text has 13 characters and the terminator makes 14. Its number is the code 0xfe00ffbd
    // read as a signed 32-bit value.
    EXPECT_EQ(events.events[0].value, 14u);
    EXPECT_EQ(events.events[0].text, std::string("[P]=-33488963", 14));

    // The sink itself: only event 1 is forwarded, with the record and the text's length.
    CVideoProcess::CkrvIEventCallBack sink;
    ns_util::krvErrorReport report{};
    std::strcpy(report.text, "scaler: no memory");
    // Here the length leaves the terminator out, and the recorded text has none either: the sink
    // passes on the length it is given.
    report.length = 17;
    events.events.clear();
    // An event that is not forwarded also returns 0, so the return value does not tell whether the
    // observer was called.
    EXPECT_EQ(sink.OnEvent(2, &report), 0);
    EXPECT_TRUE(events.events.empty());
    EXPECT_EQ(sink.OnEvent(1, &report), 0);
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0].text, "scaler: no memory");
    SetEventObserver(0x2, &events);  // kind 4 not enabled
    EXPECT_EQ(sink.OnEvent(1, &report), 0);
    EXPECT_EQ(events.events.size(), 1u);
}

// Checks both alpha forms on the way to BGRA, then the way back, where alpha gets a plane of its
// own.
TEST_F(video_process, alpha_is_copied_or_premultiplied_after_the_conversion) {
    CVideoProcess process;
    // Full-range white (Y 255) under four alphas; the picture is 4 x 2.
    i420 white(4, 2, 255);
    // Each chroma plane of a 4 x 2 picture has 2 bytes and V follows U, so these 4 bytes set both
    // to neutral.
    std::fill(white.u(), white.u() + 4, uint8_t{128});
    const uint8_t alpha[8] = {0, 255, 128, 1, 255, 0, 64, 200};
    std::vector<uint8_t> bgra(4 * 2 * 4);
    ASSERT_TRUE(process.ConvertI420AlphaToBgra32(0, white.y(), white.u(), white.v(), alpha, 4, 2, bgra.data(),
                                                 16, 4, 2));
    const auto pixel = [&](int i) {
        return std::vector<int>{bgra[4 * i], bgra[4 * i + 1], bgra[4 * i + 2], bgra[4 * i + 3]};
    };
    // Each colour byte becomes colour * alpha >> 8 while alpha itself is stored unchanged. With
    // colour 255, alpha 128 gives 32640 >> 8 = 127, alpha 1 gives 0 and alpha 200 gives 199.
    EXPECT_EQ(pixel(0), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(1), (std::vector<int>{254, 254, 254, 255})) << "255 × 255 >> 8";
    EXPECT_EQ(pixel(2), (std::vector<int>{127, 127, 127, 128}));
    EXPECT_EQ(pixel(3), (std::vector<int>{0, 0, 0, 1}));
    EXPECT_EQ(pixel(7), (std::vector<int>{199, 199, 199, 200}));

    // Writes over the same buffer; the colours now stay 255 whatever the alpha, even where it is
    // 0.
    ASSERT_TRUE(process.ConvertI420AlphaToBgra32Straight(0, white.y(), white.u(), white.v(), alpha, 4, 2,
                                                         bgra.data(), 16, 4, 2));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(pixel(i), (std::vector<int>{255, 255, 255, alpha[i]})) << "pixel " << i;

    // BGRA to I420 with an alpha plane before the Y plane; the source bottom-up.
    std::vector<uint8_t> source(4 * 2 * 4, 255);
    for (int i = 0; i < 8; ++i)
        source[4 * i + 3] = alpha[i];  // stored row: 0 holds the picture's bottom row
    // 20 bytes in all: alpha at 0, Y at 8, U at 16 and V at 18.
    std::vector<uint8_t> planes(4 * 2 * 2 + 2 * 2, 0);
    // The source pointer addresses the second stored row and the stride of -16 steps back to the
    // first. The alpha plane therefore begins with the last four alphas, 255, 0, 64, 200.
    ASSERT_TRUE(process.ConvertBgra32ToI420Alpha(source.data() + 16, -16, 0, planes.data(),
                                                 planes.data() + 16, planes.data() + 18, 4, 2, 4, 2));
    EXPECT_EQ(std::vector<uint8_t>(planes.begin(), planes.begin() + 8),
              (std::vector<uint8_t>{255, 0, 64, 200, 0, 255, 128, 1}));
    EXPECT_EQ(std::vector<uint8_t>(planes.begin() + 8, planes.begin() + 16), std::vector<uint8_t>(8, 255))
        << "Y follows the alpha plane";
}

TEST_F(video_process, scale_and_blend_changes_only_its_rectangle) {
    // A 320 × 180 overlay (alpha 255 on its left half, 0 on its right) doubled into the
    // rectangle (100, 60)-(740, 420) of a 1280 × 720 frame.
    CVideoProcess process;
    const uint32_t sw = 320, sh = 180;
    // Alpha, luma, U and V lie back to back: 57600 + 57600 + 14400 + 14400 = 144000 bytes.
    std::vector<uint8_t> overlay(sw * sh * 2 + sw * sh / 2);
    uint8_t* alpha = overlay.data();
    for (uint32_t y = 0; y < sh; ++y)
        for (uint32_t x = 0; x < sw; ++x)
            alpha[y * sw + x] = x < sw / 2 ? 255 : 0;
    std::fill(alpha + sw * sh, alpha + 2 * sw * sh, uint8_t{200});                       // luma
    std::fill(alpha + 2 * sw * sh, alpha + 2 * sw * sh + sw * sh / 4, uint8_t{90});      // U
    std::fill(alpha + 2 * sw * sh + sw * sh / 4, alpha + overlay.size(), uint8_t{160});  // V
    i420 frame(1280, 720, 0);
    // Neighbouring bytes differ, so pixels shifted by one position are caught as well as
    // overwritten ones.
    for (size_t i = 0; i < frame.bytes.size(); ++i)
        frame.bytes[i] = static_cast<uint8_t>(i * 13 + 7);
    const std::vector<uint8_t> before = frame.bytes;
    ASSERT_TRUE(process.ScaleBlendI420(alpha, alpha + 2 * sw * sh, alpha + 2 * sw * sh + sw * sh / 4, sw,
                                       sw / 2, sw, sh, 100, 60, 740, 420, frame.y(), frame.u(), frame.v(),
                                       1280, 640, 1280, 720));
    // Compares every byte of one plane. A shift of 1 halves the rectangle for chroma: columns 50
    // to 369 and rows 30 to 209, with the overlay shown up to column 209.
    const auto check = [&](uint8_t* plane, uint32_t width, uint32_t height, int shift, uint8_t value) {
        const ptrdiff_t at = plane - frame.bytes.data();
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                // Valid because each plane's stride equals its width.
                const size_t i = static_cast<size_t>(at) + y * width + x;
                const bool inside =
                    x >= (100u >> shift) && x < (740u >> shift) && y >= (60u >> shift) && y < (420u >> shift);
                // The left half of the rectangle shows the overlay; its right half and the
                // rest of the frame keep what they were.
                const bool shown = inside && x < ((100u + 320u) >> shift);
                // A failed assertion returns from the lambda only, so the first mismatch ends this
                // plane and the remaining planes are still checked.
                ASSERT_EQ(frame.bytes[i], shown ? value : before[i]) << x << "," << y;
            }
    };
    // The expected values are exact up to the middle of the rectangle, so opaque alpha must give
    // the overlay's own 200 and the doubled alpha edge must leave no mixed column.
    check(frame.y(), 1280, 720, 0, 200);
    check(frame.u(), 640, 360, 1, 90);
    check(frame.v(), 640, 360, 1, 160);
}

}  // namespace
