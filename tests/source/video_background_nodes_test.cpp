// The background nodes, on a recording library where the test must see what reaches the
// library, on the real one where the library's answer matters, and (the effects module's
// replacer) on the effects agent's test module.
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
#include "tests/source/ezu_module_rig.h"
#include "tests/source/recording_vpp.h"
#include "tests/source/test_nodes.h"

namespace Corvane {
namespace video_background_nodes_test {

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

// log and first come before node because node is given pointers to both. Members are destroyed in
// reverse order, so the rig lets go of sink and node while the two are still there.
struct extractor_rig {
    vpp_log log;
    counting_sink first;
    CTvnPtr<recorded_extractor> node = make_object<recorded_extractor>(&log);
    CTvnPtr<test_node> sink = test_node::make();
    // The checks here are EXPECT and not ASSERT because a fatal assertion returns from its
    // function, which a constructor does not allow.
    extractor_rig() {
        sink->keep_frames = true;  // the outputs are read after delivery
        EXPECT_TRUE(node->Init(&first, plain_allocator().get()));
        EXPECT_EQ(node->Connect(sink.get()), CORVANE_OK);
    }
    // What the sink received for the latest delivery.
    IContainer* deliver(IContainer* frame) {
        EXPECT_EQ(node->Deliver(frame), CORVANE_OK);
        const auto r = sink->received();
        // This is the last frame the sink has had, which need not come from this delivery: had
        // nothing new arrived, the frame before it would be returned. It is null only while the
        // sink has received nothing at all.
        return r.empty() ? nullptr : r.back().frame;
    }
    // Counts the times the library was asked to extract, adding each comparison as 0 or 1.
    // Parameter hand-overs are kept apart in log.params and do not count here.
    size_t extractions() const {
        size_t n = 0;
        for (const auto& c : log.calls) n += c.method == ns_vpp::krv_vpp_method::background_extract;
        return n;
    }
    // Looks at everything in log.params, so a test that asks about a single delivery has to clear
    // the list before making it.
    bool set(uint32_t id) const {
        for (const auto& p : log.params)
            if (p.id == id) return true;
        return false;
    }
};

// The tests that set this colour check that a backdrop is handed over, not which values arrive.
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
        // An answered query hands out a counted reference. Were it not given back here, the count
        // checked further down would be higher than 3.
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
    // rig.node holds one reference and inner the second, so this AddRef makes three. A reference
    // to the inner input is thus a reference to the node itself.
    EXPECT_EQ(rig.node->AddRef(), 3u);
    rig.node->Release();
    inner->Release();
    // inner can still be called after its Release because it lives as long as the node does, and
    // rig.node still holds the node.
    EXPECT_EQ(inner->Deliver(make_picture({.rotation = 45}).get()), CORVANE_E_INVALIDARG) << "an invalid picture";

    // Without a frame allocator the node cannot be set up.
    auto bare = make_object<recorded_extractor>(&rig.log);
    EXPECT_FALSE(bare->Init(nullptr, nullptr));
    // The creation steps release a node whose Init fails and answer CORVANE_E_FAIL.
    IVideoBackgroundExtractor* made = reinterpret_cast<IVideoBackgroundExtractor*>(1);
    // made starts as a non-null dummy, so the null check below proves that the failed creation
    // wrote the output and did not merely leave it alone.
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
    // The rows hold bare pointers. The three smart pointers above own the objects and have to
    // outlive the loops. Adding an interface to a node means adding its id both to ids and to that
    // node's row.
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
            // The search compares the addresses of the id constants, not their contents. That
            // works because ids and the rows take the address of the same constants; a copy of an
            // id would never be found.
            const bool expected = std::find(row.answered.begin(), row.answered.end(), id) != row.answered.end();
            // Starting from a non-null dummy makes the test stricter than starting from null: a
            // refused query has to clear the output as well as return the error.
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
    // Identity tells the two outcomes apart throughout these tests. A frame passed on reaches the
    // sink as the very object that was delivered, while an extracted one is a new object.
    EXPECT_EQ(rig.deliver(frame.get()), frame.get());
    EXPECT_EQ(rig.first.calls, 1);
    EXPECT_EQ(rig.node->SetGpuRequest(2), CORVANE_OK);
    EXPECT_EQ(rig.deliver(frame.get()), frame.get()) << "a GPU request does not enable the node";
    EXPECT_FALSE(rig.set(kGpuMode));
    EXPECT_EQ(rig.extractions(), 0u);
    EXPECT_EQ(rig.first.calls, 1) << "only the first frame";

    // The held frame is learned from with the library's own learning.
    BackdropColour colour;
    // Learning works although the node was never enabled, since the latest frame is held whether
    // or not frames are being extracted.
    ASSERT_EQ(rig.node->LearnBackdrop(&colour), CORVANE_OK);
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
    // The output size is the valid rectangle rounded up to multiples of 16, not the source size:
    // 638 becomes 640 and 358 becomes 23 * 16 = 368, although the source is only 360 high. The
    // rectangle on the output still says 638 by 358, so a reader can tell the picture from the
    // padding.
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
    // One full luma plane plus two chroma planes of a quarter of its size, all counted on the
    // padded dimensions: 235520 * 3 / 2 = 353280 bytes.
    EXPECT_EQ(GetVideoFrameDataSize(out), 640u * 368 * 3 / 2);
    ASSERT_EQ(rig.extractions(), 1u);
    // The library is given the width of the valid rectangle, neither the source's 640 nor the
    // padded output's 640.
    EXPECT_EQ(rig.log.calls.back().in.width, 638);

    // Frames it cannot read pass as they are, the enabled node notwithstanding.
    const frame_shape passing[] = {
        {.format = VideoPixelFormat_RGBA32},
        {.rotation = 45},
        {.width = 1280, .height = 720, .bytes = 640 * 360 * 3 / 2},
        {.format = VideoPixelFormat_BGR24, .width = 10, .height = 4, .bytes = 30 * 4},
    };
    // The last two fail on their length. 1280 by 720 in 4:2:0 takes 1382400 bytes and only 345600
    // are there. A BGR24 row of 10 pixels has 30 bytes but is padded to a multiple of four, so 4
    // rows need 4 * 32 = 128 bytes and 120 are too few.
    for (const auto& s : passing) {
        SCOPED_TRACE(testing::Message() << "format " << s.format << " rotation " << s.rotation);
        const auto f = make_picture(s);
        EXPECT_EQ(rig.deliver(f.get()), f.get());
    }
    // Still the single extraction from the first half of the test, so none of the four frames got
    // as far as the library.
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
    // The result is left unchecked because no sink is connected any longer. Only the call to the
    // first-frame sink matters here.
    rig.node->Deliver(frame.get());
    EXPECT_EQ(rig.first.calls, 2);
}

TEST(background_extractor, a_refused_hand_over_stays_pending) {
    extractor_rig rig;
    rig.log.refuseParam = kBackdropParams;
    ASSERT_EQ(rig.node->SetBackdrop(&kGreen), CORVANE_OK);
    const auto frame = make_picture({});
    // A backdrop is not handed over when it is set but with the next frame. If that fails, the
    // frame is passed on untouched and no extraction is tried with settings the library has not
    // taken.
    EXPECT_EQ(rig.deliver(frame.get()), frame.get());
    EXPECT_EQ(rig.extractions(), 0u);
    rig.log.refuseParam = kGpuMode;
    ASSERT_EQ(rig.node->SetGpuRequest(1), CORVANE_OK);
    EXPECT_EQ(rig.deliver(frame.get()), frame.get()) << "the GPU request fails first";
    rig.log.refuseParam = 0;
    // Emptied so that the two checks after the next delivery see only what that delivery handed
    // over. The same is done again below, where an empty result shows that an accepted backdrop is
    // not sent with each frame.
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
    // No frame is delivered between the two calls, so null takes the place of a colour that was
    // still waiting to be handed over.
    ASSERT_EQ(rig.node->SetBackdrop(nullptr), CORVANE_OK);
    const auto frame = make_picture({});
    rig.deliver(frame.get());
    BackdropColour expected;
    ASSERT_EQ(rig.node->LearnBackdrop(&expected), CORVANE_OK);
    bool handed = false;
    for (const auto& p : rig.log.params) handed |= p.id == kBackdropParams;
    EXPECT_TRUE(handed) << "what the frame taught was handed on";
}

TEST(background_extractor, the_inner_input_s_frame_becomes_the_background) {
    extractor_rig rig;
    IVideoInput* made = nullptr;
    ASSERT_EQ(rig.node->GetBackgroundInput(&made), CORVANE_OK);
    // The smart pointer takes over the reference that GetBackgroundInput handed out and adds none
    // of its own, so no Release is written for made.
    const CTvnPtr<IVideoInput> inner(made);
    const auto background = make_picture({.width = 320, .height = 240, .fill = 0x40});
    ASSERT_EQ(inner->Deliver(background.get()), CORVANE_OK);
    const auto frame = make_picture({});
    EXPECT_NE(rig.deliver(frame.get()), frame.get()) << "a background picture enables the node";
    // The large picture went to the library as its I420 background, once.
    size_t images = 0;
    for (const auto& p : rig.log.params) images += p.id == ns_vpp::krv_vpp_packed_id(ns_vpp::krv_vpp_method::background_extract, 0);
    EXPECT_EQ(images, 1u);
    // The log is not emptied before this second delivery, so a count that stays at 1 means the
    // unchanged picture was not sent again.
    rig.deliver(frame.get());
    size_t again = 0;
    for (const auto& p : rig.log.params) again += p.id == ns_vpp::krv_vpp_packed_id(ns_vpp::krv_vpp_method::background_extract, 0);
    EXPECT_EQ(again, 1u);
}

// --- end to end on the real library ---------------------------------------------------------

// A person (an ellipse of skin colour) before a green backdrop, as BGRA32.
constexpr uint32_t kSceneW = 320, kSceneH = 240;
// The ellipse is centred on (160, 130) and reaches 60 pixels sideways and 90 up and down, so it
// covers x from 100 to 220 and y from 40 to 220, wholly inside the scene. Coordinates outside the
// picture are allowed and count as backdrop, which far_from_outline relies on at the borders.
bool in_person(int x, int y) {
    const double dx = (x - 160) / 60.0, dy = (y - 130) / 90.0;
    return dx * dx + dy * dy <= 1.0;
}
// True when every pixel within 4 of (x, y) is of the same kind.
bool far_from_outline(int x, int y) {
    // Compares the 9 by 9 square around the pixel with the pixel itself. Close to the outline, a
    // chroma sample shared by four pixels can mix skin and backdrop, so such pixels would say
    // little about whether the right side was replaced.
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
            // Only blue, green and red are written. The fourth byte keeps the 255 the frame was
            // filled with, so every pixel is opaque.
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
// The sum of the three absolute differences. The backdrop green is about (117, 62, 44) and the red
// about (87, 96, 223), which puts them some 243 apart, so the smaller shift between full and
// limited range cannot change which of the two is nearer.
double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}
// The share of far-from-outline pixels whose output is nearer the expected colour of its
// kind (the person's own, the background's) than the other candidate.
double share_right(IContainer* out, rgb background, rgb wrong) {
    const TvnSize size = GetVideoFrameSize(out);
    // The planes are laid out by the output's own size, while the loops run over the scene's. The
    // output must therefore be at least as large as the scene and start at its top left corner.
    const I420PlanesAt p(GetVideoFrameData(out), size.width, size.height);
    uint32_t right = 0, counted = 0;
    for (uint32_t y = 0; y < kSceneH; ++y)
        for (uint32_t x = 0; x < kSceneW; ++x) {
            if (!far_from_outline(static_cast<int>(x), static_cast<int>(y))) continue;
            // In 4:2:0 each chroma sample serves a block of 2 by 2 pixels, hence the halved
            // coordinates: pixels (10, 6) and (11, 7) both read chroma sample (5, 3).
            const std::array<double, 3> got{double(p.y[y * p.lumaStride + x]),
                                            double(p.u[(y / 2) * p.chromaStride + x / 2]),
                                            double(p.v[(y / 2) * p.chromaStride + x / 2])};
            const bool person = in_person(static_cast<int>(x), static_cast<int>(y));
            const rgb expected = person ? kSkin : background;
            // For the person the mistake looked for is the background showing through. Around the
            // person it is the colour that should have gone, such as the green backdrop or an
            // older picture. A tie counts as a mistake, as the comparison below is strict.
            const rgb other = person ? background : wrong;
            ++counted;
            right += distance(got, yuv(expected)) < distance(got, yuv(other));
        }
    // counted cannot be zero: the corner (0, 0) and the centre (160, 130) are both far from the
    // outline.
    return double(right) / counted;
}

TEST(background_extractor_end_to_end, puts_the_picture_behind_the_person) {
    const auto node = make_object<CVideoBackgroundExtractor>();
    // The first-frame sink is optional and may be null, whereas the allocator is required.
    ASSERT_TRUE(node->Init(nullptr, plain_allocator().get()));
    const auto sink = test_node::make();
    sink->keep_frames = true;
    ASSERT_EQ(node->Connect(sink.get()), CORVANE_OK);
    auto red = os::gdi::bitmap::create_dib_section(static_cast<int32_t>(kSceneW), static_cast<int32_t>(kSceneH), 24);
    for (uint32_t y = 0; y < kSceneH; ++y)
        for (uint32_t x = 0; x < kSceneW; ++x) {
            // The address comes from row() and not from a stride worked out here, since the rows
            // of a DIB are padded to four bytes. The fill is a single colour, so it makes no
            // difference which way up the rows are stored.
            uint8_t* p = red->row(static_cast<int32_t>(y)) + x * 3;
            p[0] = static_cast<uint8_t>(kRed.b), p[1] = static_cast<uint8_t>(kRed.g), p[2] = static_cast<uint8_t>(kRed.r);
        }

    const auto first = scene_frame(1);
    // This frame has to come before the learning, which works on the frame the node holds. The
    // colour learned is then set explicitly, so that the next frame can be extracted with it.
    ASSERT_EQ(node->Deliver(first.get()), CORVANE_OK);
    BackdropColour backdrop;
    ASSERT_EQ(node->LearnBackdropStrict(&backdrop), CORVANE_OK);
    ASSERT_EQ(node->SetBackdrop(&backdrop), CORVANE_OK);
    ASSERT_EQ(node->SetBackgroundImage(red.get()), CORVANE_OK);
    const auto second = scene_frame(2);
    node->Deliver(second.get());
    // The bare pointer stays valid because the sink was told to keep its frames.
    IContainer* out = sink->received().back().frame;
    ASSERT_NE(out, second.get()) << "the frame was extracted, not passed on";
    EXPECT_GE(share_right(out, kRed, kBackdrop), 0.98);

    // A second chain feeding the inner input: its latest frame is the background now.
    auto upstream = test_node::make();
    IVideoInput* made = nullptr;
    ASSERT_EQ(node->GetBackgroundInput(&made), CORVANE_OK);
    const CTvnPtr<IVideoInput> inner(made);
    ASSERT_EQ(upstream->Connect(inner.get()), CORVANE_OK);
    // The qualified call sends the frame out through the node's output side, to the input it is
    // connected to. The temporary frame is gone when the statement ends, so the receiver cannot
    // count on the sender to keep it alive.
    upstream->CVideoOutput::Deliver(solid_frame(kRed).get());
    upstream->CVideoOutput::Deliver(solid_frame(kBlue).get());
    const auto third = scene_frame(3);
    node->Deliver(third.get());
    out = sink->received().back().frame;
    ASSERT_NE(out, third.get());
    // Red was both the bitmap set earlier and the first frame sent by upstream. Taking it as the
    // wrong colour makes the check fail if either older background is still in use.
    EXPECT_GE(share_right(out, kBlue, kRed), 0.98);
    upstream->Disconnect();
}

// --- the replacer ---------------------------------------------------------------------------

using recorded_replacer = recorded<CVideoBackgroundReplacer>;

// As in the extractor's rig, log stands before node so that it outlives the rig's reference to it.
struct replacer_rig {
    vpp_log log;
    CTvnPtr<recorded_replacer> node = make_object<recorded_replacer>(&log);
    CTvnPtr<test_node> sink = test_node::make();
    replacer_rig() {
        sink->keep_frames = true;
        EXPECT_TRUE(node->Init(plain_allocator().get()));
        EXPECT_EQ(node->Connect(sink.get()), CORVANE_OK);
    }
    // No background has been set in the tests that call this, so the node replaces nothing and the
    // frame limiter alone decides. The sink's count is compared before and after because a dropped
    // frame is also answered with CORVANE_OK.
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
    // With one frame passed, 1040 gives 40 * 24 / 1000 = 0.96 and is dropped, while 1050 gives 1.2
    // and passes. With two passed, 1080 gives 1.92 and 1090 gives 2.16. The sixth frame would need
    // about 208 ms and so lies beyond the loop.
    EXPECT_EQ(passed, (std::vector<uint32_t>{1000, 1050, 1090, 1130, 1170}));

    // Earlier than the start: passes and restarts from it, the count going on.
    EXPECT_TRUE(rig.passes(500));
    // Five frames had passed and the one at 500 made six, now measured from 500. 240 ms give 5.76,
    // which is below 6, and 250 ms give exactly 6, which is enough.
    EXPECT_FALSE(rig.passes(740));
    EXPECT_TRUE(rig.passes(750));
}

TEST(background_replacer, the_count_starts_over_above_60) {
    replacer_rig rig;
    uint32_t t = 1000;
    for (int i = 0; i < 61; ++i, t += 100) ASSERT_TRUE(rig.passes(t)) << i;
    EXPECT_TRUE(rig.passes(t));
    // The frame at 7100 begins a new period with a count of one, and 10 ms later only 0.24 is
    // reached, so this frame is dropped. Had the old period gone on, 6110 ms would give about 146
    // against a count of 62 and the frame would pass.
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
    // The picture is what switches replacing on for this node, as its no-image mode was refused
    // above. The frames that pass below are therefore passed for their own sake, not because the
    // node is disabled.
    ASSERT_EQ(inner->Deliver(make_picture({.width = 320, .height = 240}).get()), CORVANE_OK);

    uint32_t t = 1000;
    // No rectangle is given, so the whole picture counts: 638 by 358 grows to 640 by 368, the same
    // rounding up to 16 as in the extractor.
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
        // A second between frames keeps the limiter out of the test. A dropped frame would leave
        // the previous one as the sink's last, and the identity check would fail for the wrong
        // reason.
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
    // A background has been set, so the node does try to replace. The frame arrives unchanged
    // because of the library's answer and not because the node was idle.
    EXPECT_EQ(sink->received()[0].frame, frame.get());
}


// --- the effects module's replacer ----------------------------------------------------------

using miravon::test::kEzuGetParam;
using miravon::test::kEzuSetInputs;
using miravon::test::kEzuSetParam;

// Codes that go with a slot number in the fake module's log: the slot tells which entry was called
// and the code what was asked of it.
constexpr uint32_t kEzuConfig = 0x10008, kEzuBackground = 0x30001, kEzuNoImage = 0x30006;
constexpr uint8_t kEzuConfigBytes[5] = {9, 8, 7, 6, 5};

class background_replacer_ezu : public miravon::test::ezu_module_rig {
protected:
    CTvnPtr<IVideoBackgroundReplacer> Create(uint32_t mode, float rate = 15.0f, int32_t expected = CORVANE_OK) {
        // The dummy makes a failed creation prove that it clears the output. If it did not, the
        // smart pointer returned below would hold address 1 and try to release it.
        IVideoBackgroundReplacer* made = reinterpret_cast<IVideoBackgroundReplacer*>(1);
        EXPECT_EQ(CVideoBackgroundReplacer_EZU::Create(rate, mode, kEzuConfigBytes, sizeof kEzuConfigBytes, &made),
                  expected);
        return CTvnPtr<IVideoBackgroundReplacer>(made);
    }
    // A node made by Create with a sink on its output.
    void Open(float rate = 15.0f) {
        node_ = Create(1, rate);
        ASSERT_TRUE(node_);
        ASSERT_EQ(input_.Query(node_.get(), IID_IVideoInput), CORVANE_OK);
        CTvnPtr<IVideoOutput> output;
        ASSERT_EQ(output.Query(node_.get(), IID_IVideoOutput), CORVANE_OK);
        sink_->keep_frames = true;
        ASSERT_EQ(output->Connect(sink_.get()), CORVANE_OK);
    }
    // The node closes its module object when its last reference goes, and input_ holds one as well
    // as node_. Both are dropped before the rig's own tear-down; left to the destructor, they
    // would go only after it.
    void TearDown() override {
        input_.Reset();
        node_.Reset();
        ezu_module_rig::TearDown();
    }
    // What left the node for the frame; null when it was dropped. Frames are a second apart,
    // so the limiter lets each through.
    IContainer* Deliver(frame_shape shape) {
        shape.timestamp = timestamp_ += 1000;
        const size_t before = sink_->received().size();
        // The delivered frame is a temporary the caller never sees. A test that has to compare
        // identities makes its own frame and delivers it through input_ directly.
        EXPECT_EQ(input_->Deliver(make_picture(shape).get()), CORVANE_OK);
        const auto r = sink_->received();
        return r.size() > before ? r.back().frame : nullptr;
    }
    void SetPicture() {
        IVideoInput* made = nullptr;
        ASSERT_EQ(node_->GetBackgroundInput(&made), CORVANE_OK);
        const CTvnPtr<IVideoInput> inner(made);
        ASSERT_EQ(inner->Deliver(make_picture({.width = 320, .height = 240, .fill = 0x40}).get()), CORVANE_OK);
    }
    // The slots and codes logged since the last reset, in order, as "slot:code" words.
    std::vector<std::pair<int, uint32_t>> Calls() const {
        std::vector<std::pair<int, uint32_t>> calls;
        // Setting calls to 0 is what the tests use as a reset. Older entries may remain in the
        // array, but nothing past the current count is read.
        for (int i = 0; i < ezu_->calls; ++i) calls.emplace_back(ezu_->call[i].slot, ezu_->call[i].code);
        return calls;
    }

    CTvnPtr<IVideoBackgroundReplacer> node_;
    CTvnPtr<IVideoInput> input_;
    CTvnPtr<test_node> sink_ = test_node::make();
    uint32_t timestamp_ = 0;
};

TEST_F(background_replacer_ezu, creation_refuses_a_mode_before_the_module_and_needs_the_module) {
    // Modes 0, 1 and 2 are used elsewhere in these tests; 3 is refused before any call is made,
    // which the empty log below confirms.
    EXPECT_FALSE(Create(3, 15.0f, CORVANE_E_FAIL));
    EXPECT_EQ(ezu_->calls, 0) << "the module is not touched";

    ezu_->program.object_init_result = 4;
    EXPECT_FALSE(Create(0, 15.0f, CORVANE_E_FAIL)) << "the object does not open";
    ezu_->program.object_init_result = 0;
    // A programmed answer: when this slot is called with this code, the fake returns 3, a failure.
    // The entry has to be cleared afterwards, or the creations that follow would fail too.
    ezu_->program.answers[0] = {kEzuSetParam, kEzuConfig, 3};
    EXPECT_FALSE(Create(0, 15.0f, CORVANE_E_FAIL)) << "the configuration is refused";
    ezu_->program.answers[0] = {};

    ezu_->calls = 0;
    {
        // The block ends the node's life before live_objects is read, so the zero shows that the
        // object was closed with the node.
        const auto node = Create(2);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->AddRef(), 2u) << "the caller holds the only reference";
        node->Release();
        const fake_ezu_call* init = Nth(3, 0, 0);
        ASSERT_NE(init, nullptr);
        EXPECT_EQ(Word(init, 1), 2u) << "opened in the mode given";
        const fake_ezu_call* config = Nth(kEzuSetParam, kEzuConfig, 0);
        ASSERT_NE(config, nullptr);
        ASSERT_EQ(config->size, sizeof kEzuConfigBytes);
        EXPECT_EQ(std::memcmp(config->record, kEzuConfigBytes, sizeof kEzuConfigBytes), 0);
    }
    EXPECT_EQ(ezu_->live_objects, 0) << "the node closed its object";

    // The node has gone: the context can let the module go.
    Corvane::SetTrustedModuleLoader(nullptr);
    // The loader is cleared before the context is shut down, so that the next creation has nothing
    // from which to load the module again.
    Corvane::CGlobalContext::Instance().Uninit();
    EXPECT_FALSE(Create(0, 15.0f, CORVANE_E_FAIL)) << "no module";
}

TEST_F(background_replacer_ezu, the_last_mode_chosen_drives_every_frame) {
    Open();
    ezu_->calls = 0;
    const auto first = make_picture({.timestamp = 1});
    ASSERT_EQ(input_->Deliver(first.get()), CORVANE_OK);
    EXPECT_EQ(sink_->received().back().frame, first.get()) << "neither mode is on";
    EXPECT_EQ(ezu_->calls, 0);

    using calls = std::vector<std::pair<int, uint32_t>>;
    // The calls that follow the mode step for each replaced frame, in order. The tests compare the
    // whole log with this list, so an extra, missing or reordered call fails as well.
    const calls replace = {{kEzuSetParam, 0x30002}, {kEzuSetInputs, 1}, {7, 0}, {kEzuGetParam, 0x10002}};
    const auto with = [&](std::pair<int, uint32_t> first_call) {
        calls c{first_call};
        c.insert(c.end(), replace.begin(), replace.end());
        return c;
    };
    ASSERT_EQ(node_->SetNoImageMode(), CORVANE_OK);
    EXPECT_NE(Deliver({}), nullptr);
    EXPECT_EQ(Calls(), with({kEzuSetParam, kEzuNoImage}));

    ezu_->calls = 0;
    // A picture arriving switches no-image mode off without a call for it. The switch shows at the
    // next frame, whose first call carries the background in place of the no-image code.
    SetPicture();
    IContainer* out = Deliver({});
    EXPECT_EQ(Calls(), with({kEzuSetParam, kEzuBackground})) << "the picture goes first, no-image mode is off";
    EXPECT_EQ(GetVideoFrameFormat(out), static_cast<uint32_t>(VideoPixelFormat_I420));
    ezu_->calls = 0;
    SetPicture();
    Deliver({});
    EXPECT_EQ(Calls(), with({kEzuSetParam, kEzuBackground})) << "a new picture before the next frame";

    ezu_->calls = 0;
    ASSERT_EQ(node_->SetNoImageMode(), CORVANE_OK);
    Deliver({});
    EXPECT_EQ(Calls(), with({kEzuSetParam, kEzuNoImage}));

    // A refused step forwards the frame as it came.
    ezu_->program.answers[0] = {kEzuSetParam, kEzuNoImage, 3};
    ezu_->calls = 0;
    const auto refused = make_picture({.timestamp = timestamp_ += 1000});
    // SetNoImageMode has not been called since the last frame, yet the code is sent again, so the
    // mode goes to the module with the frame and not just once when it is chosen. That is why a
    // refusal can still stop this frame.
    input_->Deliver(refused.get());
    EXPECT_EQ(sink_->received().back().frame, refused.get());
    EXPECT_EQ(Calls(), (calls{{kEzuSetParam, kEzuNoImage}})) << "no replacement after a refused mode";
}

TEST_F(background_replacer_ezu, makes_an_even_i420_frame_of_the_rectangle) {
    Open();
    ASSERT_EQ(node_->SetNoImageMode(), CORVANE_OK);
    const auto flag1 = [](IContainer* f) { SetVideoFrameFormatFlag(f, 1); };
    // flag is what the output's format flag should be. The 4:2:0 sources keep the 1 set on them,
    // while the RGB sources end with 0 even where the source had 1. Odd sizes are rounded down, so
    // 641 by 481 gives 640 by 480; this differs from the other nodes, which round up to 16.
    const struct {
        const char* name;
        frame_shape shape;
        bool replaced;
        uint32_t flag;
    } cases[] = {
        {"BGRA32 turned", {.format = VideoPixelFormat_BGRA32, .width = 648, .height = 488, .rect = {2, 2, 641, 481},
                           .rotation = 90, .before_lock = flag1}, true, 0},
        {"I420", {.width = 648, .height = 488, .rect = {2, 2, 640, 480}, .before_lock = flag1}, true, 1},
        {"BGR24", {.format = VideoPixelFormat_BGR24, .width = 641, .height = 481, .before_lock = flag1}, true, 0},
        {"bottom-up RGB24", {.format = VideoPixelFormat_RGB24VFlip, .width = 641, .height = 481}, true, 0},
        {"NV12", {.format = VideoPixelFormat_NV12, .width = 640, .height = 480, .before_lock = flag1}, true, 1},
        {"RGBA32", {.format = VideoPixelFormat_RGBA32, .width = 641, .height = 481}, false, 0},
        {"rotation 45", {.rotation = 45}, false, 0},
        {"BGR24 short of its padded rows", {.format = VideoPixelFormat_BGR24, .width = 10, .height = 4, .bytes = 120},
         false, 0},
    };
    for (const bool imageMode : {false, true}) {
        // The no-image pass has to come first, since delivering a picture switches the node to
        // image mode for all that follows.
        if (imageMode) SetPicture();
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (imageMode ? ", image mode" : ", no-image mode"));
            // Cleared for each case so that Nth and Count below find only the calls made for this
            // frame.
            ezu_->calls = 0;
            IContainer* out = Deliver(c.shape);
            ASSERT_NE(out, nullptr);
            // Both conditions are needed. The I420 source is already I420 but 648 wide, and the
            // NV12 source is already 640 wide but in another format.
            const bool replaced = GetVideoFrameFormat(out) == VideoPixelFormat_I420 &&
                                  GetVideoFrameSize(out).width == 640;
            EXPECT_EQ(replaced, c.replaced);
            if (!c.replaced) {
                EXPECT_EQ(Count(kEzuSetInputs, 1), 0) << "the module never sees it";
                continue;
            }
            EXPECT_EQ(GetVideoFrameSize(out).height, 480u);
            const TvnRect rect = GetVideoFrameValidRect(out);
            EXPECT_EQ(rect.x, 0);
            EXPECT_EQ(rect.y, 0);
            EXPECT_EQ(rect.width, 640);
            EXPECT_EQ(rect.height, 480);
            EXPECT_EQ(GetVideoFrameFormatFlag(out), c.flag);
            // The turned source also comes out as 640 by 480 with its rotation of 90 intact, so
            // the pixels are not turned and the sides are not swapped; that is left to whoever
            // shows the frame.
            EXPECT_EQ(GetVideoFrameRotation(out), c.shape.rotation) << "the rotation item is kept";
            EXPECT_EQ(GetVideoFrameDataSize(out), 640u * 480 * 3 / 2);
            uint8_t repeated = 0;
            EXPECT_NE(out->GetBool(VFKEY_REPEATED, &repeated), CORVANE_OK);
            const fake_ezu_call* inputs = Nth(kEzuSetInputs, 1, 0);
            ASSERT_NE(inputs, nullptr);
            EZUPicture picture;
            // The picture's description follows the input description in the recorded bytes. It is
            // copied out because a byte record need not be aligned for the struct.
            std::memcpy(&picture, inputs->record + sizeof(EZUInputDesc), sizeof picture);
            EXPECT_EQ(picture.width, 640u) << "the even size goes in";
            EXPECT_EQ(picture.height, 480u);
        }
    }
}

TEST_F(background_replacer_ezu, lets_about_its_rate_through) {
    Open(15.0f);
    size_t passed = 0;
    for (uint32_t t = 1000; t < 2000; t += 10) {
        const size_t before = sink_->received().size();
        input_->Deliver(make_picture({.timestamp = t}).get());
        passed += sink_->received().size() > before;
    }
    // The first frame starts the period; then one each 1000 / 15 ms.
    EXPECT_EQ(passed, 15u);
}

TEST_F(background_replacer_ezu, an_object_that_failed_to_open_is_never_tried_again) {
    // The node is built directly because Create gives back no node when opening fails, and this
    // test needs the failed one to go on working with.
    const auto node = make_object<CVideoBackgroundReplacer_EZU>(15.0f);
    ezu_->program.create_object_result = 5;
    ASSERT_FALSE(node->Init(0, nullptr, 0, plain_allocator().get()));
    ezu_->program.create_object_result = 0;
    ASSERT_EQ(Count(kFakeEzuCreateObject, 1), 1);
    const auto sink = test_node::make();
    ASSERT_EQ(node->Connect(sink.get()), CORVANE_OK);
    // Choosing the mode still succeeds, and it makes each frame want the module object. Without it
    // the frames would pass for lack of a mode and say nothing about a second attempt to open.
    ASSERT_EQ(node->SetNoImageMode(), CORVANE_OK);
    for (uint32_t t : {1000u, 2000u}) {
        const auto frame = make_picture({.timestamp = t});
        node->Deliver(frame.get());
        EXPECT_EQ(sink->received().back().frame, frame.get());
    }
    EXPECT_EQ(Count(kFakeEzuCreateObject, 1), 1) << "one attempt";
}

}  // namespace
}  // namespace Corvane
