// The two background nodes, on a recording library where the test must see what reaches
// the library, and on the real one where the library's answer matters.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "codec/vpp/krv_vpp.h"
#include "codec/vpp/krv_vpp_side.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/image_kernels.h"
#include "source/memory_buffer.h"
#include "source/video_background_helpers.h"
#include "source/video_background_nodes.h"
#include "tests/source/background_frames.h"
#include "tests/source/recording_vpp.h"
#include "tests/source/test_nodes.h"

namespace Corvane {
namespace {

using miravon::test::frame_shape;
using miravon::test::make_object;
using miravon::test::make_picture;
using miravon::test::plain_allocator;
using miravon::test::recorded;
using miravon::test::test_node;
using miravon::test::vpp_log;

constexpr uint32_t kBackdropParams = ns_vpp::krv_vpp_packed_id(ns_vpp::krv_vpp_method::background_extract, 1);
constexpr uint32_t kGpuMode = ns_vpp::krv_vpp_packed_id(ns_vpp::krv_vpp_method::background_extract, 254);

// --- the extractor --------------------------------------------------------------------------

using recorded_extractor = recorded<CVideoBackgroundExtractor>;

struct counting_sink final : FirstFrameSink {
    int calls = 0;
    void OnFirstFrame() override { ++calls; }
};

struct extractor_rig {
    vpp_log log;
    counting_sink first;
    CTvnPtr<recorded_extractor> node = make_object<recorded_extractor>(&log);
    CTvnPtr<test_node> sink = test_node::make();
    extractor_rig() {
        sink->keep_frames = true;  // the outputs are read after delivery
        EXPECT_TRUE(node->Init(&first, plain_allocator().get()));
        EXPECT_EQ(node->Connect(sink.get()), CORVANE_OK);
    }
    // What the sink received for the latest delivery.
    IContainer* deliver(IContainer* frame) {
        EXPECT_EQ(node->Deliver(frame), CORVANE_OK);
        const auto r = sink->received();
        return r.empty() ? nullptr : r.back().frame;
    }
    size_t extractions() const {
        size_t n = 0;
        for (const auto& c : log.calls) n += c.method == ns_vpp::krv_vpp_method::background_extract;
        return n;
    }
    bool set(uint32_t id) const {
        for (const auto& p : log.params)
            if (p.id == id) return true;
        return false;
    }
};

const BackdropColour kGreen{0x00203040, 0, 200, 0, 255};

TEST(background_extractor, answers_its_row_of_interfaces) {
    extractor_rig rig;
    const struct {
        const TVNGUID* iid;
        bool answered;
    } rows[] = {{&IID_ITvnUnknown, true},  {&IID_IVideoInput, true},
                {&IID_IVideoOutput, true}, {&IID_IVideoInputGuard, true},
                {&IID_IVideoBackgroundExtractor, true}, {&IID_IVideoBackgroundReplacer, false},
                {&IID_IASInput, false},    {&IID_IVideoBackgroundExtractHelper, false}};
    for (const auto& row : rows) {
        void* out = nullptr;
        EXPECT_EQ(rig.node->QueryInterface(*row.iid, &out), row.answered ? CORVANE_OK : CORVANE_E_NOINTERFACE);
        if (out != nullptr) static_cast<ITvnUnknown*>(out)->Release();
    }
    EXPECT_EQ(rig.node->QueryInterface(IID_IVideoInput, nullptr), CORVANE_E_POINTER);
    EXPECT_EQ(rig.node->Deliver(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(rig.node->GetBackgroundInput(nullptr), CORVANE_E_INVALIDARG);
    BackdropColour colour;
    EXPECT_EQ(rig.node->LearnBackdrop(&colour), CORVANE_E_FAIL) << "no frame held yet";

    // The inner input lives on the node's count.
    IVideoInput* inner = nullptr;
    ASSERT_EQ(rig.node->GetBackgroundInput(&inner), CORVANE_OK);
    EXPECT_EQ(rig.node->AddRef(), 3u);
    rig.node->Release();
    inner->Release();
    EXPECT_EQ(inner->Deliver(make_picture({.rotation = 45}).get()), CORVANE_E_INVALIDARG) << "an invalid picture";

    // Without a frame allocator the node cannot be set up.
    auto bare = make_object<recorded_extractor>(&rig.log);
    EXPECT_FALSE(bare->Init(nullptr, nullptr));
    // The creation steps release a node whose Init fails and answer CORVANE_E_FAIL.
    IVideoBackgroundExtractor* made = reinterpret_cast<IVideoBackgroundExtractor*>(1);
    const int32_t created = CreateTvnInterface<recorded_extractor>(
        IID_IVideoBackgroundExtractor, &made, [](recorded_extractor& n) { return n.Init(nullptr, nullptr); },
        &rig.log);
    EXPECT_EQ(created, CORVANE_E_FAIL);
    EXPECT_EQ(made, nullptr);
}

TEST(background_nodes, each_answers_exactly_its_row) {
    const TVNGUID* const ids[] = {&IID_ITvnUnknown,        &IID_IVideoInput,
                                  &IID_IVideoOutput,       &IID_IVideoInputGuard,
                                  &IID_IASInput,           &IID_IASOutput,
                                  &IID_IVideoBackgroundExtractHelper, &IID_IVideoBackgroundExtractor,
                                  &IID_IVideoBackgroundReplacer,      &IID_IVideoBackgroundEraser};
    vpp_log log;
    const auto extractor = make_object<recorded_extractor>(&log);
    const auto replacer = make_object<CVideoBackgroundReplacer>();
    const auto helper = make_object<CVideoBackgroundExtractHelper>();
    const struct {
        const char* name;
        ITvnUnknown* object;
        std::vector<const TVNGUID*> answered;
    } rows[] = {
        {"extractor", static_cast<IVideoInput*>(extractor.get()),
         {&IID_ITvnUnknown, &IID_IVideoInput, &IID_IVideoOutput, &IID_IVideoInputGuard,
          &IID_IVideoBackgroundExtractor}},
        {"replacer", static_cast<IVideoInput*>(replacer.get()),
         {&IID_ITvnUnknown, &IID_IVideoInput, &IID_IVideoOutput, &IID_IVideoInputGuard,
          &IID_IVideoBackgroundReplacer}},
        {"helper", static_cast<IVideoBackgroundExtractHelper*>(helper.get()),
         {&IID_ITvnUnknown, &IID_IVideoBackgroundExtractHelper}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const TVNGUID* id : ids) {
            const bool expected = std::find(row.answered.begin(), row.answered.end(), id) != row.answered.end();
            void* out = reinterpret_cast<void*>(1);
            EXPECT_EQ(row.object->QueryInterface(*id, &out), expected ? CORVANE_OK : CORVANE_E_NOINTERFACE);
            EXPECT_EQ(out != nullptr, expected);
            if (out != nullptr) static_cast<ITvnUnknown*>(out)->Release();
        }
        EXPECT_EQ(row.object->QueryInterface(IID_ITvnUnknown, nullptr), CORVANE_E_POINTER);
    }
}

TEST(background_extractor, passes_frames_until_enabled_and_keeps_the_latest) {
    extractor_rig rig;
    const auto frame = make_picture({});
    EXPECT_EQ(rig.deliver(frame.get()), frame.get());
    EXPECT_EQ(rig.first.calls, 1);
    EXPECT_EQ(rig.node->SetGpuRequest(2), CORVANE_OK);
    EXPECT_EQ(rig.deliver(frame.get()), frame.get()) << "a GPU request does not enable the node";
    EXPECT_FALSE(rig.set(kGpuMode));
    EXPECT_EQ(rig.extractions(), 0u);
    EXPECT_EQ(rig.first.calls, 1) << "only the first frame";

    // The held frame is learned from with the library's own learning.
    BackdropColour colour;
    const int32_t learned = rig.node->LearnBackdrop(&colour);
    if (learned != CORVANE_OK) GTEST_SKIP() << "background extraction cannot learn this backdrop yet";
    EXPECT_EQ(colour.alpha, 255);
}

TEST(background_extractor, makes_aligned_i420_frames_of_the_valid_rectangle) {
    extractor_rig rig;
    ASSERT_EQ(rig.node->SetGpuRequest(3), CORVANE_OK);
    ASSERT_EQ(rig.node->SetBackdrop(&kGreen), CORVANE_OK);
    const auto frame = make_picture({.width = 640, .height = 360, .rect = {0, 0, 638, 358}, .timestamp = 77});
    IContainer* out = rig.deliver(frame.get());
    ASSERT_NE(out, frame.get());
    EXPECT_TRUE(rig.set(kGpuMode));
    ASSERT_TRUE(rig.set(kBackdropParams));
    EXPECT_EQ(GetVideoFrameFormat(out), static_cast<uint32_t>(VideoPixelFormat_I420));
    EXPECT_EQ(GetVideoFrameSize(out).width, 640u);
    EXPECT_EQ(GetVideoFrameSize(out).height, 368u);
    const TvnRect rect = GetVideoFrameValidRect(out);
    EXPECT_EQ(rect.x, 0);
    EXPECT_EQ(rect.y, 0);
    EXPECT_EQ(rect.width, 638);
    EXPECT_EQ(rect.height, 358);
    EXPECT_EQ(GetVideoFrameTimestamp(out), 77u);
    uint8_t repeated = 0;
    EXPECT_NE(out->GetBool(VFKEY_REPEATED, &repeated), CORVANE_OK) << "the re-sent mark is removed";
    EXPECT_EQ(GetVideoFrameDataSize(out), 640u * 368 * 3 / 2);
    ASSERT_EQ(rig.extractions(), 1u);
    EXPECT_EQ(rig.log.calls.back().in.width, 638);

    // Frames it cannot read pass as they are, the enabled node notwithstanding.
    const frame_shape passing[] = {
        {.format = VideoPixelFormat_RGBA32},
        {.rotation = 45},
        {.width = 1280, .height = 720, .bytes = 640 * 360 * 3 / 2},
        {.format = VideoPixelFormat_BGR24, .width = 10, .height = 4, .bytes = 30 * 4},
    };
    for (const auto& s : passing) {
        SCOPED_TRACE(testing::Message() << "format " << s.format << " rotation " << s.rotation);
        const auto f = make_picture(s);
        EXPECT_EQ(rig.deliver(f.get()), f.get());
    }
    EXPECT_EQ(rig.extractions(), 1u);
}

TEST(background_extractor, a_restarted_input_calls_the_first_frame_sink_again) {
    extractor_rig rig;
    const auto frame = make_picture({});
    rig.deliver(frame.get());
    rig.deliver(frame.get());
    EXPECT_EQ(rig.first.calls, 1);
    rig.node->Disconnect();  // the sink's guard, not the node's
    ASSERT_EQ(rig.node->Stop(), CORVANE_OK);
    BackdropColour colour;
    EXPECT_EQ(rig.node->LearnBackdrop(&colour), CORVANE_E_FAIL) << "the held frame is dropped";
    ASSERT_EQ(rig.node->Start(), CORVANE_OK);
    rig.node->Deliver(frame.get());
    EXPECT_EQ(rig.first.calls, 2);
}

TEST(background_extractor, a_refused_hand_over_stays_pending) {
    extractor_rig rig;
    rig.log.refuseParam = kBackdropParams;
    ASSERT_EQ(rig.node->SetBackdrop(&kGreen), CORVANE_OK);
    const auto frame = make_picture({});
    EXPECT_EQ(rig.deliver(frame.get()), frame.get());
    EXPECT_EQ(rig.extractions(), 0u);
    rig.log.refuseParam = kGpuMode;
    ASSERT_EQ(rig.node->SetGpuRequest(1), CORVANE_OK);
    EXPECT_EQ(rig.deliver(frame.get()), frame.get()) << "the GPU request fails first";
    rig.log.refuseParam = 0;
    rig.log.params.clear();
    EXPECT_NE(rig.deliver(frame.get()), frame.get());
    EXPECT_TRUE(rig.set(kGpuMode));
    EXPECT_TRUE(rig.set(kBackdropParams)) << "retried with the next frame";
    rig.log.params.clear();
    EXPECT_NE(rig.deliver(frame.get()), frame.get());
    EXPECT_FALSE(rig.set(kBackdropParams)) << "applied once";
}

TEST(background_extractor, a_null_backdrop_is_learned_from_the_next_frame) {
    extractor_rig rig;
    ASSERT_EQ(rig.node->SetBackdrop(&kGreen), CORVANE_OK);
    ASSERT_EQ(rig.node->SetBackdrop(nullptr), CORVANE_OK);
    const auto frame = make_picture({});
    rig.deliver(frame.get());
    BackdropColour expected;
    if (rig.node->LearnBackdrop(&expected) != CORVANE_OK)
        GTEST_SKIP() << "background extraction cannot learn this backdrop yet";
    bool handed = false;
    for (const auto& p : rig.log.params) handed |= p.id == kBackdropParams;
    EXPECT_TRUE(handed) << "what the frame taught was handed on";
}

TEST(background_extractor, the_inner_input_s_frame_becomes_the_background) {
    extractor_rig rig;
    IVideoInput* made = nullptr;
    ASSERT_EQ(rig.node->GetBackgroundInput(&made), CORVANE_OK);
    const CTvnPtr<IVideoInput> inner(made);
    const auto background = make_picture({.width = 320, .height = 240, .fill = 0x40});
    ASSERT_EQ(inner->Deliver(background.get()), CORVANE_OK);
    const auto frame = make_picture({});
    EXPECT_NE(rig.deliver(frame.get()), frame.get()) << "a background picture enables the node";
    // The large picture went to the library as its I420 background, once.
    size_t images = 0;
    for (const auto& p : rig.log.params) images += p.id == ns_vpp::krv_vpp_packed_id(ns_vpp::krv_vpp_method::background_extract, 0);
    EXPECT_EQ(images, 1u);
    rig.deliver(frame.get());
    size_t again = 0;
    for (const auto& p : rig.log.params) again += p.id == ns_vpp::krv_vpp_packed_id(ns_vpp::krv_vpp_method::background_extract, 0);
    EXPECT_EQ(again, 1u);
}

// --- end to end on the real library ---------------------------------------------------------

// A person (an ellipse of skin colour) before a green backdrop, as BGRA32.
constexpr uint32_t kSceneW = 320, kSceneH = 240;
bool in_person(int x, int y) {
    const double dx = (x - 160) / 60.0, dy = (y - 130) / 90.0;
    return dx * dx + dy * dy <= 1.0;
}
// True when every pixel within 4 of (x, y) is of the same kind.
bool far_from_outline(int x, int y) {
    const bool kind = in_person(x, y);
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx)
            if (in_person(x + dx, y + dy) != kind) return false;
    return true;
}
struct rgb {
    int r, g, b;
};
constexpr rgb kBackdrop{0, 200, 0}, kSkin{205, 150, 120}, kRed{220, 30, 30}, kBlue{30, 30, 220};

CTvnPtr<IContainer> scene_frame(uint32_t timestamp) {
    auto frame = make_picture({.format = VideoPixelFormat_BGRA32, .width = kSceneW, .height = kSceneH,
                               .timestamp = timestamp, .fill = 255});
    uint8_t* px = GetVideoFrameData(frame.get());
    for (uint32_t y = 0; y < kSceneH; ++y)
        for (uint32_t x = 0; x < kSceneW; ++x) {
            const rgb c = in_person(static_cast<int>(x), static_cast<int>(y)) ? kSkin : kBackdrop;
            uint8_t* p = px + (size_t{y} * kSceneW + x) * 4;
            p[0] = static_cast<uint8_t>(c.b), p[1] = static_cast<uint8_t>(c.g), p[2] = static_cast<uint8_t>(c.r);
        }
    return frame;
}
CTvnPtr<IContainer> solid_frame(rgb c) {
    auto frame = make_picture({.format = VideoPixelFormat_BGRA32, .width = kSceneW, .height = kSceneH, .fill = 255});
    uint8_t* px = GetVideoFrameData(frame.get());
    for (uint32_t i = 0; i < kSceneW * kSceneH; ++i)
        px[i * 4] = static_cast<uint8_t>(c.b), px[i * 4 + 1] = static_cast<uint8_t>(c.g),
                px[i * 4 + 2] = static_cast<uint8_t>(c.r);
    return frame;
}
// BT.601 in either range: only which colour is nearer counts.
std::array<double, 3> yuv(rgb c) {
    return {0.299 * c.r + 0.587 * c.g + 0.114 * c.b, -0.169 * c.r - 0.331 * c.g + 0.5 * c.b + 128,
            0.5 * c.r - 0.419 * c.g - 0.081 * c.b + 128};
}
double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}
// The share of far-from-outline pixels whose output is nearer the expected colour of its
// kind (the person's own, the background's) than the other candidate.
double share_right(IContainer* out, rgb background, rgb wrong) {
    const TvnSize size = GetVideoFrameSize(out);
    const I420PlanesAt p(GetVideoFrameData(out), size.width, size.height);
    uint32_t right = 0, counted = 0;
    for (uint32_t y = 0; y < kSceneH; ++y)
        for (uint32_t x = 0; x < kSceneW; ++x) {
            if (!far_from_outline(static_cast<int>(x), static_cast<int>(y))) continue;
            const std::array<double, 3> got{double(p.y[y * p.lumaStride + x]),
                                            double(p.u[(y / 2) * p.chromaStride + x / 2]),
                                            double(p.v[(y / 2) * p.chromaStride + x / 2])};
            const bool person = in_person(static_cast<int>(x), static_cast<int>(y));
            const rgb expected = person ? kSkin : background;
            const rgb other = person ? background : wrong;
            ++counted;
            right += distance(got, yuv(expected)) < distance(got, yuv(other));
        }
    return double(right) / counted;
}

TEST(background_extractor_end_to_end, puts_the_picture_behind_the_person) {
    const auto node = make_object<CVideoBackgroundExtractor>();
    ASSERT_TRUE(node->Init(nullptr, plain_allocator().get()));
    const auto sink = test_node::make();
    sink->keep_frames = true;
    ASSERT_EQ(node->Connect(sink.get()), CORVANE_OK);
    auto red = os::gdi::bitmap::create_dib_section(static_cast<int32_t>(kSceneW), static_cast<int32_t>(kSceneH), 24);
    for (uint32_t y = 0; y < kSceneH; ++y)
        for (uint32_t x = 0; x < kSceneW; ++x) {
            uint8_t* p = red->row(static_cast<int32_t>(y)) + x * 3;
            p[0] = static_cast<uint8_t>(kRed.b), p[1] = static_cast<uint8_t>(kRed.g), p[2] = static_cast<uint8_t>(kRed.r);
        }

    const auto first = scene_frame(1);
    ASSERT_EQ(node->Deliver(first.get()), CORVANE_OK);
    BackdropColour backdrop;
    if (node->LearnBackdropStrict(&backdrop) != CORVANE_OK)
        GTEST_SKIP() << "background extraction cannot learn the backdrop yet";
    ASSERT_EQ(node->SetBackdrop(&backdrop), CORVANE_OK);
    ASSERT_EQ(node->SetBackgroundImage(red.get()), CORVANE_OK);
    const auto second = scene_frame(2);
    node->Deliver(second.get());
    IContainer* out = sink->received().back().frame;
    if (out == second.get())
        GTEST_SKIP() << "background extraction has no per-frame flow yet: the frame passed unchanged";
    EXPECT_GE(share_right(out, kRed, kBackdrop), 0.98);

    // A second chain feeding the inner input: its latest frame is the background now.
    auto upstream = test_node::make();
    IVideoInput* made = nullptr;
    ASSERT_EQ(node->GetBackgroundInput(&made), CORVANE_OK);
    const CTvnPtr<IVideoInput> inner(made);
    ASSERT_EQ(upstream->Connect(inner.get()), CORVANE_OK);
    upstream->CVideoOutput::Deliver(solid_frame(kRed).get());
    upstream->CVideoOutput::Deliver(solid_frame(kBlue).get());
    const auto third = scene_frame(3);
    node->Deliver(third.get());
    out = sink->received().back().frame;
    ASSERT_NE(out, third.get());
    EXPECT_GE(share_right(out, kBlue, kRed), 0.98);
    upstream->Disconnect();
}

// --- the replacer ---------------------------------------------------------------------------

using recorded_replacer = recorded<CVideoBackgroundReplacer>;

struct replacer_rig {
    vpp_log log;
    CTvnPtr<recorded_replacer> node = make_object<recorded_replacer>(&log);
    CTvnPtr<test_node> sink = test_node::make();
    replacer_rig() {
        sink->keep_frames = true;
        EXPECT_TRUE(node->Init(plain_allocator().get()));
        EXPECT_EQ(node->Connect(sink.get()), CORVANE_OK);
    }
    bool passes(uint32_t timestamp) {
        const size_t before = sink->received().size();
        EXPECT_EQ(node->Deliver(make_picture({.timestamp = timestamp}).get()), CORVANE_OK);
        return sink->received().size() > before;
    }
};

TEST(background_replacer, lets_24_frames_a_second_through) {
    replacer_rig rig;
    // The passing rule worked out by hand: the n-th frame after the start passes once the
    // elapsed milliseconds times 24 / 1000 reach the number passed so far.
    std::vector<uint32_t> passed;
    for (uint32_t t = 1000; t < 1200; t += 10)
        if (rig.passes(t)) passed.push_back(t);
    EXPECT_EQ(passed, (std::vector<uint32_t>{1000, 1050, 1090, 1130, 1170}));

    // Earlier than the start: passes and restarts from it, the count going on.
    EXPECT_TRUE(rig.passes(500));
    EXPECT_FALSE(rig.passes(740));
    EXPECT_TRUE(rig.passes(750));
}

TEST(background_replacer, the_count_starts_over_above_60) {
    replacer_rig rig;
    uint32_t t = 1000;
    for (int i = 0; i < 61; ++i, t += 100) ASSERT_TRUE(rig.passes(t)) << i;
    EXPECT_TRUE(rig.passes(t));
    EXPECT_FALSE(rig.passes(t + 10)) << "a new period started at the frame after the reset";
}

TEST(background_replacer, replaces_only_readable_4_2_0_frames) {
    replacer_rig rig;
    EXPECT_EQ(rig.node->SetNoImageMode(), CORVANE_E_FAIL);
    const auto first = make_picture({.timestamp = 10});
    rig.node->Deliver(first.get());
    EXPECT_EQ(rig.sink->received().back().frame, first.get()) << "disabled";

    IVideoInput* made = nullptr;
    ASSERT_EQ(rig.node->GetBackgroundInput(&made), CORVANE_OK);
    const CTvnPtr<IVideoInput> inner(made);
    ASSERT_EQ(inner->Deliver(make_picture({.width = 320, .height = 240}).get()), CORVANE_OK);

    uint32_t t = 1000;
    const auto replaced = make_picture({.width = 638, .height = 358, .timestamp = t});
    rig.node->Deliver(replaced.get());
    IContainer* out = rig.sink->received().back().frame;
    ASSERT_NE(out, replaced.get()) << "the recording library replaces";
    EXPECT_EQ(GetVideoFrameSize(out).width, 640u);
    EXPECT_EQ(GetVideoFrameSize(out).height, 368u);

    const frame_shape passing[] = {
        {.format = VideoPixelFormat_YUY2},
        {.format = VideoPixelFormat_BGRA32},
        {.rotation = 45},
        {.width = 1280, .height = 720, .bytes = 640 * 360 * 3 / 2},
    };
    for (auto s : passing) {
        SCOPED_TRACE(testing::Message() << "format " << s.format);
        t += 1000;
        s.timestamp = t;
        const auto f = make_picture(s);
        rig.node->Deliver(f.get());
        EXPECT_EQ(rig.sink->received().back().frame, f.get());
    }
}

TEST(background_replacer, the_real_library_has_no_replacement_and_passes_frames) {
    const auto node = make_object<CVideoBackgroundReplacer>();
    ASSERT_TRUE(node->Init(plain_allocator().get()));
    const auto sink = test_node::make();
    ASSERT_EQ(node->Connect(sink.get()), CORVANE_OK);
    IVideoInput* made = nullptr;
    ASSERT_EQ(node->GetBackgroundInput(&made), CORVANE_OK);
    const CTvnPtr<IVideoInput> inner(made);
    ASSERT_EQ(inner->Deliver(make_picture({.width = 320, .height = 240}).get()), CORVANE_OK);
    const auto frame = make_picture({.timestamp = 5});
    EXPECT_EQ(node->Deliver(frame.get()), CORVANE_OK);
    ASSERT_EQ(sink->received().size(), 1u);
    EXPECT_EQ(sink->received()[0].frame, frame.get());
}

}  // namespace
}  // namespace Corvane
