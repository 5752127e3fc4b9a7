// The background erasers and the eraser agent: on a recording library where the test must
// see what reaches the library, on the effects agent's test module, and on the real library.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "codec/vpp/krv_vpp.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/image_kernels.h"
#include "source/video_background_erasers.h"
#include "tests/source/background_frames.h"
#include "tests/source/ezu_module_rig.h"
#include "tests/source/recording_vpp.h"
#include "tests/source/test_nodes.h"

namespace Corvane {
namespace video_background_erasers_test {

using miravon::test::frame_shape;
using miravon::test::make_frame;
using miravon::test::make_object;
using miravon::test::make_picture;
using miravon::test::recorded;
using miravon::test::test_node;
using miravon::test::vpp_log;
namespace krv_vpp_method = ns_vpp::krv_vpp_method;
using ns_vpp::krv_vpp_packed_id;

// The first three pair a method with one of its parameter numbers, in the form the recorded set
// steps carry; kEzuMaskPlane is matched against the effects module's calls instead.
constexpr uint32_t kBackdropParams = krv_vpp_packed_id(krv_vpp_method::background_extract, 1);
constexpr uint32_t kExtractMask = krv_vpp_packed_id(krv_vpp_method::background_extract, 8);
constexpr uint32_t kReplaceMask = krv_vpp_packed_id(krv_vpp_method::background_replace, 5);
constexpr uint32_t kEzuMaskPlane = 0x30004;
// The 0, 177, 64 here are the r, g, b that green_screen paints. The record has static storage, so
// its address can be passed to Init and, as an integer, through the agent's configuration.
const BackdropColour kGreen{0x03000001, 0, 177, 64, 255};

// Sets flag 1 before delivery so that the tests can tell a kept flag from a reset one: the YUV
// cases that use it expect 1 on the output, the RGB cases 0.
const auto kFlag1 = [](IContainer* f) { SetVideoFrameFormatFlag(f, 1); };

// A picture of varied bytes, so that a copy shows where it came from.
CTvnPtr<IContainer> textured(frame_shape shape) {
    auto frame = make_picture(shape);
    uint8_t* data = GetVideoFrameData(frame.get());
    const uint32_t bytes = GetVideoFrameDataSize(frame.get());
    // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, and byte 256
    // is 1792 + 1, stored as 1.
    for (uint32_t i = 0; i < bytes; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return frame;
}

// What a node sent for the latest delivery; null when nothing was sent.
IContainer* latest(test_node* sink, size_t before) {
    const auto r = sink->received();
    return r.size() > before ? r.back().frame : nullptr;
}

// An eraser over the recording library, its output kept, the mask record it hands over noted.
template <class Eraser>
struct eraser_rig {
    // Declared ahead of the node, which is given its address, so it is destroyed after the node.
    // The hook captures this, so a rig must stay where it was built.
    vpp_log log;
    CTvnPtr<recorded<Eraser>> node = make_object<recorded<Eraser>>(&log);
    CTvnPtr<test_node> sink = test_node::make();
    std::optional<ns_util::krvPicture> mask;
    eraser_rig() {
        sink->keep_frames = true;
        EXPECT_EQ(node->Connect(sink.get()), CORVANE_OK);
        log.hook = [this](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
            // The two erasers hand the mask over under different ids; either record is copied,
            // since it is reached through an untyped pointer during the step. The nullopt below
            // lets the set go through as usual.
            if (s.kind == vpp_log::op::set && (s.id == kExtractMask || s.id == kReplaceMask)) {
                mask.emplace();
                std::memcpy(&*mask, s.value, sizeof *mask);
            }
            return std::nullopt;
        };
    }
    IContainer* deliver(IContainer* frame, int32_t expected = CORVANE_OK) {
        const size_t before = sink->received().size();
        EXPECT_EQ(node->Deliver(frame), expected);
        return latest(sink.get(), before);
    }
};

// The erased frame's description against what it should be.
void expect_erased(IContainer* out, IContainer* in, TvnSize size, TvnSize rect, uint32_t flag) {
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out, in) << "erased";
    EXPECT_EQ(GetVideoFrameFormat(out), static_cast<uint32_t>(VideoPixelFormat_I420A));
    EXPECT_EQ(GetVideoFrameSize(out).width, size.width);
    EXPECT_EQ(GetVideoFrameSize(out).height, size.height);
    const TvnRect r = GetVideoFrameValidRect(out);
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, 0);
    EXPECT_EQ(static_cast<uint32_t>(r.width), rect.width);
    EXPECT_EQ(static_cast<uint32_t>(r.height), rect.height);
    EXPECT_EQ(GetVideoFrameFormatFlag(out), flag);
    // A full luma plane, two quarter chroma planes and a full mask plane make 5/2 bytes a pixel:
    // 640 x 480 gives 768000.
    EXPECT_EQ(GetVideoFrameDataSize(out), size.width * size.height * 5 / 2);
    EXPECT_EQ(GetVideoFrameTimestamp(out), GetVideoFrameTimestamp(in)) << "the input's items";
    uint8_t repeated = 0;
    EXPECT_NE(out->GetBool(VFKEY_REPEATED, &repeated), CORVANE_OK) << "but its re-sent mark";
}

// --- the library's erasers ------------------------------------------------------------------

struct geometry_case {
    frame_shape shape;
    TvnSize size;  // of the library erasers' output
    TvnSize rect;
};
// In the first case the odd 641 x 481 is cut to 640 x 480, which needs no padding, and rotation
// 270 does not swap the sides. In the second, 650 is rounded up to 21 x 32 = 672 and 490 to 31 x
// 16 = 496, while the valid rectangle stays at 650 x 490.
const geometry_case kGeometry[] = {
    {{.format = VideoPixelFormat_BGRA32,
      .width = 648,
      .height = 488,
      .rect = {2, 2, 641, 481},
      .rotation = 270},
     {640, 480},
     {640, 480}},
    {{.width = 656, .height = 496, .rect = {0, 0, 650, 490}}, {672, 496}, {650, 490}},
};

template <class Eraser>
void check_library_eraser(int method, std::function<void(Eraser&)> init) {
    for (const auto& c : kGeometry) {
        SCOPED_TRACE(testing::Message() << c.shape.rect.width << " x " << c.shape.rect.height);
        eraser_rig<Eraser> rig;
        // A fresh eraser for each case, set up before its first frame, so one case's backdrop and
        // calls do not reach the next.
        init(*rig.node.get());
        const auto in = textured(c.shape);
        IContainer* out = rig.deliver(in.get());
        expect_erased(out, in.get(), c.size, c.rect, 0);
        ASSERT_EQ(rig.log.calls.size(), 1u);
        const auto& call = rig.log.calls.back();
        EXPECT_EQ(call.method, method);
        EXPECT_EQ(call.in.width, static_cast<int32_t>(c.rect.width)) << "the even rectangle goes in";
        EXPECT_EQ(call.in.height, static_cast<int32_t>(c.rect.height));
        const uint32_t bytesPerPixel = c.shape.format == VideoPixelFormat_BGRA32 ? 4 : 1;
        // The library is pointed into the input's own memory, not at a cropped copy. For the
        // BGRA32 case that is (2 x 648 + 2) x 4 = 5192 bytes in; for the I420 case the offset is
        // 0.
        EXPECT_EQ(call.in.plane[0], GetVideoFrameData(in.get()) +
                                        (c.shape.rect.y * c.shape.width + c.shape.rect.x) * bytesPerPixel);
        uint8_t* const data = GetVideoFrameData(out);
        EXPECT_EQ(call.out.plane[0], data);
        EXPECT_EQ(call.out.stride[0], static_cast<int32_t>(c.size.width));
        ASSERT_TRUE(rig.mask.has_value()) << "the mask plane is handed over";
        // The mask goes directly into the output frame: it starts 460800 bytes in for 640 x 480
        // and 499968 for 672 x 496, and it has the padded width as its stride.
        EXPECT_EQ(rig.mask->plane[0], data + c.size.width * c.size.height * 3 / 2) << "after the I420 planes";
        EXPECT_EQ(rig.mask->stride[0], static_cast<int32_t>(c.size.width));
        EXPECT_EQ(rig.mask->width, static_cast<int32_t>(c.size.width));
        EXPECT_EQ(rig.mask->height, static_cast<int32_t>(c.size.height));
    }
}

TEST(background_erasers, make_aligned_frames_with_the_mask_after_the_i420_planes) {
    {
        SCOPED_TRACE("background extraction");
        // The backdrop is given, because the varied bytes of the test picture offer none to learn
        // and the frame would be forwarded instead of erased.
        check_library_eraser<CVideoBackgroundEraser>(
            krv_vpp_method::background_extract,
            [](CVideoBackgroundEraser& e) { EXPECT_TRUE(e.Init(&kGreen)); });
    }
    {
        SCOPED_TRACE("background replacement");
        check_library_eraser<CVideoBackgroundEraser2>(krv_vpp_method::background_replace,
                                                      [](CVideoBackgroundEraser2&) {});
    }
}

TEST(background_erasers, keep_the_yuv_flags_refuse_frames_without_memory_and_forward_what_they_cannot_read) {
    eraser_rig<CVideoBackgroundEraser> rig;
    ASSERT_TRUE(rig.node->Init(&kGreen));
    const struct {
        const char* name;
        frame_shape shape;
        bool erased;
        uint32_t flag;
    } cases[] = {
        {"BGRA32", {.format = VideoPixelFormat_BGRA32, .before_lock = kFlag1}, true, 0},
        {"bottom-up BGR24", {.format = VideoPixelFormat_BGR24VFlip, .before_lock = kFlag1}, true, 0},
        {"NV12", {.format = VideoPixelFormat_NV12, .before_lock = kFlag1}, true, 1},
        {"YV12", {.format = VideoPixelFormat_YV12, .before_lock = kFlag1}, true, 1},
        {"RGBA32", {.format = VideoPixelFormat_RGBA32}, false, 0},
        {"BGR24 short of its padded rows",
         {.format = VideoPixelFormat_BGR24, .width = 10, .height = 4, .bytes = 120},
         false,
         0},
    };
    // One eraser takes the cases in turn, changing format and size between frames. The short BGR24
    // frame has 120 bytes, four rows of 30 with nothing left for padding, and is forwarded with
    // CORVANE_OK.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.log.calls.clear();
        const auto in = make_picture(c.shape);
        IContainer* out = rig.deliver(in.get());
        if (!c.erased) {
            EXPECT_EQ(out, in.get()) << "forwarded as it came";
            EXPECT_TRUE(rig.log.calls.empty()) << "never read";
            continue;
        }
        expect_erased(out, in.get(), {64, 48}, {64, 48}, c.flag);
    }
    // Frames that fail validation are refused.
    const auto bare = make_frame(5);
    // Unlike a format the eraser cannot read, these come back as an error and do not reach the
    // sink.
    EXPECT_EQ(rig.deliver(bare.get(), CORVANE_E_INVALIDARG), nullptr) << "no picture: nothing delivered";
    const auto turned = make_picture({.rotation = 45});
    EXPECT_EQ(rig.deliver(turned.get(), CORVANE_E_INVALIDARG), nullptr) << "rotation 45";
    const auto odd = make_picture({.width = 64, .height = 48, .rect = {0, 0, 63, 47}});
    EXPECT_EQ(rig.deliver(odd.get(), CORVANE_E_INVALIDARG), nullptr) << "an odd 4:2:0 rectangle";
    EXPECT_EQ(rig.deliver(nullptr, CORVANE_E_INVALIDARG), nullptr);
    // The last case above cleared the log and made no call, so this covers the four refusals.
    EXPECT_TRUE(rig.log.calls.empty());
}

TEST(background_erasers, the_backdrop_goes_once_and_is_retried_until_taken) {
    eraser_rig<CVideoBackgroundEraser> rig;
    ASSERT_TRUE(rig.node->Init(&kGreen));
    // Refuses the set that hands over the backdrop. The frame is forwarded and the record stays
    // pending in the node.
    rig.log.refuseParam = kBackdropParams;
    const auto frame = make_picture({});
    EXPECT_EQ(rig.deliver(frame.get()), frame.get()) << "a refused backdrop skips the erasing";
    EXPECT_TRUE(rig.log.calls.empty());
    rig.log.refuseParam = 0;
    rig.log.params.clear();
    EXPECT_NE(rig.deliver(frame.get()), frame.get());
    EXPECT_NE(rig.deliver(frame.get()), frame.get());
    size_t handed = 0;
    for (const auto& p : rig.log.params)
        handed += p.id == kBackdropParams;
    EXPECT_EQ(handed, 1u) << "handed on with the next frame, then not again";
    ASSERT_FALSE(rig.log.params.empty());
    // The value noted for this set is the record's control word; finding it in front shows that
    // the backdrop is the first setting sent after the clear.
    EXPECT_EQ(static_cast<uint32_t>(rig.log.params[0].value), kGreen.control);

    // Without a record the backdrop is learned from the frame; noise has none to learn.
    eraser_rig<CVideoBackgroundEraser> learning;
    // Init with null succeeds and puts the eraser into learning. Frames are forwarded without a
    // processing call as long as no backdrop is found.
    ASSERT_TRUE(learning.node->Init(nullptr));
    for (uint32_t t : {1u, 2u}) {
        SCOPED_TRACE(t);
        const auto noise = textured({.format = VideoPixelFormat_BGRA32, .timestamp = t});
        EXPECT_EQ(learning.deliver(noise.get()), noise.get());
        EXPECT_TRUE(learning.log.calls.empty()) << "still pending: the next frame tries again";
    }
}

TEST(background_erasers, the_replacement_eraser_forwards_on_this_library) {
    ITvnUnknown* made = nullptr;
    ASSERT_EQ(CVideoBackgroundEraser2::Create(&made), CORVANE_OK);
    const CTvnPtr<ITvnUnknown> node(made);
    CTvnPtr<IVideoInput> input;
    CTvnPtr<IVideoOutput> output;
    ASSERT_EQ(input.Query(node.get(), IID_IVideoInput), CORVANE_OK);
    ASSERT_EQ(output.Query(node.get(), IID_IVideoOutput), CORVANE_OK);
    const auto sink = test_node::make();
    ASSERT_EQ(output->Connect(sink.get()), CORVANE_OK);
    const auto frame = make_picture({});
    EXPECT_EQ(input->Deliver(frame.get()), CORVANE_OK);
    EXPECT_EQ(latest(sink.get(), 0), frame.get());
    output->Disconnect();
}

// --- the effects module's eraser and the agent ----------------------------------------------

using miravon::test::kEzuSetParam;

class module_eraser : public miravon::test::ezu_module_rig {
protected:
    void SetUp() override {
        ezu_module_rig::SetUp();
        // A skip inside the base SetUp returns from that function only, so without this check the
        // lines below would go on to use a module that may not have been loaded.
        if (IsSkipped()) return;
        // A step of one column changes a byte by 5 and a step of one row by 64 (5 x 64 cut to a
        // byte), so a mask written one place off shows.
        for (size_t i = 0; i < sizeof ezu_->program.mask; ++i)
            ezu_->program.mask[i] = static_cast<uint8_t>(i * 5 + 3);
    }
    // The module's canned mask, repeated across a plane of `size` at `stride`.
    bool HasModuleMask(const uint8_t* plane, int32_t stride, TvnSize size) const {
        for (uint32_t row = 0; row < size.height; ++row)
            for (uint32_t column = 0; column < size.width; ++column)
                if (plane[size_t(stride) * row + column] != ezu_->program.mask[(row % 64) * 64 + column % 64])
                    return false;
        return true;
    }
};

TEST_F(module_eraser, keeps_the_even_rectangle_and_takes_the_module_s_mask) {
    // A made-up non-null address, so the null check after the refused mode proves that Create
    // wrote the pointer on failure.
    ITvnUnknown* made = reinterpret_cast<ITvnUnknown*>(1);
    EXPECT_EQ(CVideoBackgroundEraser2_EZU::Create(5, &made), CORVANE_E_FAIL);
    EXPECT_EQ(made, nullptr);
    ASSERT_EQ(CVideoBackgroundEraser2_EZU::Create(1, &made), CORVANE_OK);
    const CTvnPtr<ITvnUnknown> node(made);
    EXPECT_EQ(Count(kFakeEzuCreateObject, 1), 0) << "the object opens with the first frame";
    CTvnPtr<IVideoInput> input;
    CTvnPtr<IVideoOutput> output;
    ASSERT_EQ(input.Query(node.get(), IID_IVideoInput), CORVANE_OK);
    ASSERT_EQ(output.Query(node.get(), IID_IVideoOutput), CORVANE_OK);
    const auto sink = test_node::make();
    sink->keep_frames = true;
    ASSERT_EQ(output->Connect(sink.get()), CORVANE_OK);

    const struct {
        frame_shape shape;
        TvnSize size;
        uint32_t flag;
    } cases[] = {
        {{.format = VideoPixelFormat_NV12,
          .width = 648,
          .height = 488,
          .rect = {2, 2, 640, 480},
          .before_lock = kFlag1},
         {640, 480},
         1},
        {{.format = VideoPixelFormat_BGR24, .width = 641, .height = 481}, {640, 480}, 0},
        {{.width = 656, .height = 496, .rect = {0, 0, 650, 490}}, {650, 490}, 0},
        {{.format = VideoPixelFormat_BGRA32, .width = 650, .height = 490, .before_lock = kFlag1},
         {650, 490},
         0},
    };
    // The 641 x 481 frame without a rectangle is cut to 640 x 480. A picture of 650 x 490 stays as
    // it is: this eraser does not round up to 672 x 496 as the library's erasers do, so size and
    // rectangle are equal.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.size.width << " x " << c.size.height << " from format " << c.shape.format);
        // Rewinds the call record, so index 0 below is this frame's mask and not the first
        // frame's.
        ezu_->calls = 0;
        const auto in = textured(c.shape);
        const size_t before = sink->received().size();
        ASSERT_EQ(input->Deliver(in.get()), CORVANE_OK);
        IContainer* out = latest(sink.get(), before);
        expect_erased(out, in.get(), c.size, c.size, c.flag);
        const fake_ezu_call* set = Nth(kEzuSetParam, kEzuMaskPlane, 0);
        ASSERT_NE(set, nullptr);
        EZUPicture mask;
        std::memcpy(&mask, set->record, sizeof mask);
        uint8_t* const data = GetVideoFrameData(out);
        const uint32_t lumaBytes = c.size.width * c.size.height;
        EXPECT_EQ(mask.plane[0], data + lumaBytes * 3 / 2);
        EXPECT_EQ(mask.stride[0], static_cast<int32_t>(c.size.width));
        EXPECT_EQ(mask.width, c.size.width);
        EXPECT_EQ(mask.height, c.size.height);
        EXPECT_TRUE(HasModuleMask(data + lumaBytes * 3 / 2, static_cast<int32_t>(c.size.width), c.size));
    }
    EXPECT_EQ(ezu_->objects_made, 1) << "opened once";
    output->Disconnect();
}

class eraser_agent : public module_eraser {
protected:
    void TearDown() override {
        agent_.Reset();
        module_eraser::TearDown();
    }
    // Leaves three references on the agent: Create's, taken over by agent_, and one from each pin
    // query.
    void Make(const EraserAgentConfig& config) {
        IVideoBackgroundEraser* made = reinterpret_cast<IVideoBackgroundEraser*>(1);
        ASSERT_EQ(CVideoBackgroundEraserAgent::Create(&config, &made), CORVANE_OK);
        agent_ = CTvnPtr<IVideoBackgroundEraser>(made);
        ASSERT_EQ(input_.Query(made, IID_IVideoInput), CORVANE_OK);
        ASSERT_EQ(output_.Query(made, IID_IVideoOutput), CORVANE_OK);
        sink_->keep_frames = true;
        ASSERT_EQ(output_->Connect(sink_.get()), CORVANE_OK);
    }
    // What left the agent for a frame of the test module's size.
    IContainer* Deliver() {
        const size_t before = sink_->received().size();
        EXPECT_EQ(input_->Deliver(textured({}).get()), CORVANE_OK);
        return latest(sink_.get(), before);
    }
    // The format is tested first, because the mask plane at byte 4608 (64 x 48 x 3 / 2) belongs to
    // the I420A layout; a null or forwarded frame counts as not erased by the module.
    bool ModuleErased(IContainer* out) const {
        return out != nullptr && GetVideoFrameFormat(out) == VideoPixelFormat_I420A &&
               HasModuleMask(GetVideoFrameData(out) + 64 * 48 * 3 / 2, 64, {64, 48});
    }

    CTvnPtr<IVideoBackgroundEraser> agent_;
    CTvnPtr<IVideoInput> input_;
    CTvnPtr<IVideoOutput> output_;
    CTvnPtr<test_node> sink_ = test_node::make();
};

TEST_F(eraser_agent, makes_the_configured_eraser_and_keeps_it_when_a_configuration_is_refused) {
    IVideoBackgroundEraser* none = reinterpret_cast<IVideoBackgroundEraser*>(1);
    EXPECT_EQ(CVideoBackgroundEraserAgent::Create(nullptr, &none), CORVANE_E_INVALIDARG);
    const EraserAgentConfig unknown{2, 0}, badMode{EraserAgent_EffectsModule, 5};
    EXPECT_EQ(CVideoBackgroundEraserAgent::Create(&unknown, &none), CORVANE_E_FAIL);
    EXPECT_EQ(CVideoBackgroundEraserAgent::Create(&badMode, &none), CORVANE_E_FAIL);
    EXPECT_EQ(none, nullptr);

    Make({EraserAgent_BackgroundExtraction, 0});
    EXPECT_EQ(agent_->AddRef(), 4u) << "the caller's reference and the two pins'";
    agent_->Release();
    IContainer* out = Deliver();
    ASSERT_NE(out, nullptr) << "out of the agent's own output";
    EXPECT_FALSE(ModuleErased(out));
    EXPECT_EQ(Count(kFakeEzuCreateObject, 1), 0) << "background extraction, not the module";

    // Swaps the eraser while the sink stays connected: the pins belong to the agent, so nothing
    // has to be queried or connected again.
    const EraserAgentConfig module{EraserAgent_EffectsModule, 1};
    ASSERT_EQ(agent_->Configure(&module), CORVANE_OK);
    EXPECT_TRUE(ModuleErased(Deliver()));
    const fake_ezu_call* init = Nth(3, 0, 0);
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(Word(init, 1), 1u) << "opened in the configured mode";

    EXPECT_EQ(agent_->Configure(&unknown), CORVANE_E_FAIL);
    EXPECT_EQ(agent_->Configure(&badMode), CORVANE_E_FAIL);
    EXPECT_EQ(agent_->Configure(nullptr), CORVANE_E_INVALIDARG);
    // Cut to 32 bits this value would be 0, a mode the module's eraser accepts, so the range has
    // to be checked before any narrowing.
    const EraserAgentConfig wideMode{EraserAgent_EffectsModule, uintptr_t{1} << 32};
    EXPECT_EQ(agent_->Configure(&wideMode), CORVANE_E_FAIL) << "no wrap to mode 0";
    EXPECT_TRUE(ModuleErased(Deliver())) << "the previous eraser keeps working";
    EXPECT_EQ(ezu_->objects_made, 1) << "the same object";

    // The same integer field is a mode for the module and the address of a backdrop record for
    // background extraction, where 0 means none.
    const EraserAgentConfig green{EraserAgent_BackgroundExtraction, reinterpret_cast<uintptr_t>(&kGreen)};
    ASSERT_EQ(agent_->Configure(&green), CORVANE_OK);
    EXPECT_EQ(ezu_->live_objects, 0) << "the module's eraser went with its object";
    EXPECT_FALSE(ModuleErased(Deliver()));
}

TEST_F(eraser_agent, a_configuration_waits_for_the_running_frame) {
    Make({EraserAgent_EffectsModule, 0});
    // The sink keeps the delivering thread inside Deliver, which holds the agent busy for as long
    // as the test needs.
    sink_->hold();
    std::thread running([&] { input_->Deliver(textured({}).get()); });
    // On failure the thread has to be released and joined before leaving: destroying a joinable
    // std::thread terminates the program.
    if (!sink_->wait_for(1)) {
        sink_->release();
        running.join();
        FAIL() << "the frame never reached the sink";
    }
    const EraserAgentConfig extraction{EraserAgent_BackgroundExtraction, 0};
    // The async policy forces a thread of its own; a deferred call would report deferred, not
    // timeout, and would run Configure only at get.
    auto configured = std::async(std::launch::async, [&] { return agent_->Configure(&extraction); });
    // A Configure that did not wait would be done at once; this bound only limits a false pass.
    EXPECT_EQ(configured.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Release comes first: joining or calling get while the sink still holds the frame would wait
    // without end.
    sink_->release();
    running.join();
    EXPECT_EQ(configured.get(), CORVANE_OK);
    EXPECT_TRUE(ModuleErased(sink_->received()[0].frame)) << "the running frame left through the old eraser";
    EXPECT_EQ(ezu_->live_objects, 0);
}

// --- end to end on the real library ---------------------------------------------------------

// A green screen with a person (an ellipse of skin colour) moving 2 px a frame, as I420.
constexpr uint32_t kClipW = 640, kClipH = 360;
struct green_screen {
    int shift = 0;
    // An ellipse centred at 300 + shift, 200 with half-axes 90 and 150. At shift 0 the point 390,
    // 200 gives exactly 1 and is inside; 391, 200 is outside.
    bool in_person(int x, int y) const {
        const double dx = (x - 300 - shift) / 90.0, dy = (y - 200) / 150.0;
        return dx * dx + dy * dy <= 1.0;
    }
    // Looks at the 9 x 9 block around the point. The ellipse is computed rather than read from a
    // frame, so points beyond the picture's edge need no special case.
    bool far_from_outline(int x, int y) const {
        const bool kind = in_person(x, y);
        for (int dy = -4; dy <= 4; ++dy)
            for (int dx = -4; dx <= 4; ++dx)
                if (in_person(x + dx, y + dy) != kind) return false;
        return true;
    }
    CTvnPtr<IContainer> frame(uint32_t timestamp) const {
        auto f = make_picture({.width = kClipW, .height = kClipH, .timestamp = timestamp});
        const I420PlanesAt p(GetVideoFrameData(f.get()), kClipW, kClipH);
        // Integer BT.601 conversion to limited range. The person (205, 150, 120) becomes Y 156, U
        // 107, V 154 and the screen (0, 177, 64) Y 111, U 105, V 59, so V sets the two apart most.
        const auto luma = [](int r, int g, int b) {
            return uint8_t(16 + ((66 * r + 129 * g + 25 * b + 128) >> 8));
        };
        const auto cb = [](int r, int g, int b) {
            return uint8_t(128 + ((-38 * r - 74 * g + 112 * b + 128) >> 8));
        };
        const auto cr = [](int r, int g, int b) {
            return uint8_t(128 + ((112 * r - 94 * g - 18 * b + 128) >> 8));
        };
        for (uint32_t y = 0; y < kClipH; ++y)
            for (uint32_t x = 0; x < kClipW; ++x) {
                const bool person = in_person(int(x), int(y));
                const int r = person ? 205 : 0, g = person ? 150 : 177, b = person ? 120 : 64;
                p.y[y * kClipW + x] = uint8_t(luma(r, g, b) + ((x * 7 + y * 13) % 3));  // a little texture
                // Each 2 x 2 block takes its chroma from its top left pixel, so a block on the
                // outline carries one side's colour in full.
                if (x % 2 == 0 && y % 2 == 0) {
                    p.u[(y / 2) * (kClipW / 2) + x / 2] = cb(r, g, b);
                    p.v[(y / 2) * (kClipW / 2) + x / 2] = cr(r, g, b);
                }
            }
        return f;
    }
};

TEST(background_eraser_end_to_end, keeps_the_camera_picture_and_writes_the_person_s_mask) {
    IVideoBackgroundEraser* made = nullptr;
    // With 0 there is no backdrop record, and the agent's eraser learns the screen from the clip.
    const EraserAgentConfig learn{EraserAgent_BackgroundExtraction, 0};
    ASSERT_EQ(CVideoBackgroundEraserAgent::Create(&learn, &made), CORVANE_OK);
    const CTvnPtr<IVideoBackgroundEraser> agent(made);
    CTvnPtr<IVideoInput> input;
    CTvnPtr<IVideoOutput> output;
    ASSERT_EQ(input.Query(made, IID_IVideoInput), CORVANE_OK);
    ASSERT_EQ(output.Query(made, IID_IVideoOutput), CORVANE_OK);
    const auto sink = test_node::make();
    sink->keep_frames = true;
    ASSERT_EQ(output->Connect(sink.get()), CORVANE_OK);

    green_screen scene;
    CTvnPtr<IContainer> last;
    for (uint32_t t = 1; t <= 6; ++t, scene.shift += 2) {
        last = scene.frame(t);
        ASSERT_EQ(input->Deliver(last.get()), CORVANE_OK);
    }
    // The loop moved the scene on once more after frame 6. Taking 2 back gives shift 10, where
    // that frame was drawn, so the scene's geometry matches the last picture.
    scene.shift -= 2;
    IContainer* out = sink->received().back().frame;
    ASSERT_NE(out, last.get()) << "the backdrop was learned and the frame erased";
    ASSERT_EQ(GetVideoFrameFormat(out), static_cast<uint32_t>(VideoPixelFormat_I420A));
    const TvnSize size = GetVideoFrameSize(out);
    ASSERT_EQ(size.width, 640u);
    ASSERT_EQ(size.height, 368u);
    // The output's planes are found from its padded 368 rows (23 x 16) and the camera's from 360;
    // with the clip's height the output's chroma would be read from the wrong place.
    const I420PlanesAt got(GetVideoFrameData(out), size.width, size.height);
    const I420PlanesAt camera(GetVideoFrameData(last.get()), kClipW, kClipH);
    // The planes carry the camera picture, never a replacement. The green's cast is still taken
    // out of the blocks the key touches (darker, less saturated); the person's own pixels keep
    // the camera picture, and so does most of the backdrop, the last, partial block row too.
    const auto chroma_at = [&](const uint8_t* plane, uint32_t stride, uint32_t x, uint32_t y) {
        return int(plane[(y / 2) * (stride / 2) + x / 2]);
    };
    uint32_t person = 0, personKept = 0, backdrop = 0, kept = 0, bottom = 0, bottomKept = 0;
    for (uint32_t y = 0; y < kClipH; ++y)
        for (uint32_t x = 0; x < kClipW; ++x) {
            // Pixels within 4 of the outline are in no count, because the key may go either way
            // there and chroma blocks mix both sides.
            if (!scene.far_from_outline(int(x), int(y))) continue;
            const int gy = got.y[y * size.width + x], cy = camera.y[y * kClipW + x];
            const int gu = chroma_at(got.u, size.width, x, y), cu = chroma_at(camera.u, kClipW, x, y);
            const int gv = chroma_at(got.v, size.width, x, y), cv = chroma_at(camera.v, kClipW, x, y);
            if (scene.in_person(int(x), int(y))) {
                ASSERT_LE(std::abs(gy - cy), 2) << "person luma at " << x << ", " << y;
                ASSERT_LE(std::abs(gu - cu), 8) << "person U at " << x << ", " << y;
                ASSERT_LE(std::abs(gv - cv), 8) << "person V at " << x << ", " << y;
                ++person;
                personKept += gy == cy;
                continue;
            }
            // One-sided bounds: luma may drop by up to 32 but not rise, and chroma may not end
            // further from the neutral 128 than it was. The screen's V of 59 is 69 away, so the
            // output must stay within 59 to 197.
            ASSERT_LE(gy, cy) << "backdrop brightened at " << x << ", " << y;
            ASSERT_GE(gy, cy - 32) << "backdrop replaced at " << x << ", " << y;
            ASSERT_LE(std::abs(gu - 128), std::abs(cu - 128)) << "backdrop U saturated at " << x << ", " << y;
            ASSERT_LE(std::abs(gv - 128), std::abs(cv - 128)) << "backdrop V saturated at " << x << ", " << y;
            ++backdrop;
            kept += gy == cy;
            // The limit 360 / 16 * 16 is 352, so this counts rows 352 to 359, a half-filled block
            // row.
            if (y >= kClipH / 16 * 16) {
                ++bottom;
                bottomKept += gy == cy;
            }
        }
    EXPECT_GE(double(personKept) / person, 0.98);
    EXPECT_GE(double(kept) / backdrop, 0.9);
    ASSERT_GT(bottom, 0u);
    EXPECT_GE(double(bottomKept) / bottom, 0.8) << "the last block row";
    // The mask follows the padded I420 planes, 640 x 368 x 3 / 2 = 353280 bytes in.
    const uint8_t* alpha = GetVideoFrameData(out) + size.width * size.height * 3 / 2;
    uint32_t right = 0, counted = 0;
    for (uint32_t y = 0; y < kClipH; ++y)
        for (uint32_t x = 0; x < kClipW; ++x) {
            if (!scene.far_from_outline(int(x), int(y))) continue;
            ++counted;
            // Counts agreement both ways: a mask of 128 or more on the person and below 128 on the
            // screen. The 8 padded rows are not looked at.
            right += (alpha[y * size.width + x] >= 128) == scene.in_person(int(x), int(y));
        }
    EXPECT_GE(double(right) / counted, 0.98);
    output->Disconnect();
}

}  // namespace
}  // namespace Corvane
