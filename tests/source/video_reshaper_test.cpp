// The reshaper and the effector: their shared front end (formats, short 24-bit memory, the
// kept frame and re-sending), the reshaper's sizes and black bars, the effector's drawing
// order and its refusals. Pictures go through the real library; where the test must see
// which scaler a frame asked for, through the recording one.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/vpp/krv_vpp.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/image_kernels.h"
#include "source/memory_buffer.h"
#include "source/video_reshaper.h"
#include "tests/source/background_frames.h"
#include "tests/source/recording_vpp.h"
#include "tests/source/test_nodes.h"

namespace Corvane {
namespace video_reshaper_test {

using miravon::test::frame_shape;
using miravon::test::make_object;
using miravon::test::make_picture;
using miravon::test::plain_allocator;
using miravon::test::recorded;
using miravon::test::test_node;
using miravon::test::vpp_log;

// A node of type Node on a plain allocator, its output kept by a test sink.
template <class Node>
struct rig {
    CTvnPtr<Node> node = make_object<Node>();
    CTvnPtr<test_node> sink = test_node::make();
    rig() {
        // The tests read pixels through last() after Deliver has returned, so the sink has to hold
        // on to the frames it was given.
        sink->keep_frames = true;
        EXPECT_TRUE(node->Init(plain_allocator().get()));
        EXPECT_EQ(node->Connect(sink.get()), CORVANE_OK);
    }
    size_t count() { return sink->received().size(); }
    // Gives the newest delivered frame, or null while there is none. The pointer is borrowed: the
    // tests never release it.
    IContainer* last() {
        const auto r = sink->received();
        return r.empty() ? nullptr : r.back().frame;
    }
};

// A frame that is not re-sent, its luma filled with `luma` and its chroma with 64 and 192.
CTvnPtr<IContainer> picture(frame_shape s, uint8_t luma = 200) {
    s.repeated = false;
    const auto frame = make_picture(s);
    // Only the planar formats are filled. A test that looks at 24-bit pixels has to write them
    // itself, as the bottom-up test does.
    if (s.format == VideoPixelFormat_I420 || s.format == VideoPixelFormat_YV12) {
        const I420PlanesAt p(GetVideoFrameData(frame.get()), s.width, s.height);
        std::memset(p.y, luma, size_t{s.width} * s.height);
        std::memset(p.u, 64, size_t{s.width / 2} * (s.height / 2));
        std::memset(p.v, 192, size_t{s.width / 2} * (s.height / 2));
    }
    return frame;
}

// The new frame has the size and format of `like` but its own memory and timestamp. A test can
// then tell by pointer whether the node passed this frame on or answered with a copy of the kept
// one.
CTvnPtr<IContainer> resent(IContainer* like, uint32_t timestamp) {
    frame_shape s;
    s.width = GetVideoFrameSize(like).width;
    s.height = GetVideoFrameSize(like).height;
    s.format = GetVideoFrameFormat(like);
    s.timestamp = timestamp;
    return make_picture(s);  // marked re-sent
}

// Coordinates count from the corner of the whole frame, not of its valid rectangle, and luma rows
// are taken as exactly one frame width apart.
uint8_t luma_at(IContainer* frame, uint32_t x, uint32_t y) {
    return GetVideoFrameData(frame)[size_t{y} * GetVideoFrameSize(frame).width + x];
}

// 24 and 40 are larger than 16 but not multiples of it, so a node that only compared sizes would
// wrongly take them.
TEST(video_shapers, take_only_allocators_aligned_to_16) {
    const struct {
        uint32_t alignment;
        bool taken;
    } rows[] = {{0, false},  {1, false}, {8, false}, {24, false},
                {40, false}, {16, true}, {32, true}, {64, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.alignment);
        IMemoryBufferAllocator* made = nullptr;
        ASSERT_EQ(CreateMemoryBufferAllocator(row.alignment, &made), CORVANE_OK);
        const CTvnPtr<IMemoryBufferAllocator> allocator(made);
        EXPECT_EQ(make_object<CVideoReshaper>()->Init(allocator.get()), row.taken);
        EXPECT_EQ(make_object<CVideoEffector>()->Init(allocator.get()), row.taken);
        // Created on such an allocator, the node goes again and the answer is CORVANE_E_FAIL.
        IVideoEffector* out = reinterpret_cast<IVideoEffector*>(1);
        EXPECT_EQ(CreateTvnInterface<CVideoEffector>(
                      IID_IVideoEffector, &out, [&](CVideoEffector& n) { return n.Init(allocator.get()); }),
                  row.taken ? CORVANE_OK : CORVANE_E_FAIL);
        // `out` began as the non-null value 1, so finding null here shows that the failed creation
        // wrote to it.
        EXPECT_EQ(out == nullptr, !row.taken);
        if (out != nullptr) out->Release();
    }
    EXPECT_FALSE(make_object<CVideoReshaper>()->Init(nullptr));
}

// Both nodes must answer for the shared interfaces and for their own, and refuse the other's as
// well as IID_IVideoAccelInput. Each successful query hands out a reference, which the loop
// releases.
TEST(video_shapers, answer_their_row_of_interfaces) {
    const auto reshaper = make_object<CVideoReshaper>();
    const auto effector = make_object<CVideoEffector>();
    const struct {
        ITvnUnknown* object;
        const TVNGUID* own;
        const TVNGUID* other;
    } rows[] = {{static_cast<IVideoInput*>(reshaper.get()), &IID_IVideoReshaper, &IID_IVideoEffector},
                {static_cast<IVideoInput*>(effector.get()), &IID_IVideoEffector, &IID_IVideoReshaper}};
    for (const auto& row : rows) {
        for (const TVNGUID* iid :
             {&IID_ITvnUnknown, &IID_IVideoInput, &IID_IVideoOutput, &IID_IVideoInputGuard, row.own}) {
            void* out = nullptr;
            EXPECT_EQ(row.object->QueryInterface(*iid, &out), CORVANE_OK);
            if (out != nullptr) static_cast<ITvnUnknown*>(out)->Release();
        }
        void* out = nullptr;
        EXPECT_EQ(row.object->QueryInterface(*row.other, &out), CORVANE_E_NOINTERFACE);
        EXPECT_EQ(row.object->QueryInterface(IID_IVideoAccelInput, &out), CORVANE_E_NOINTERFACE);
    }
}

// --- the front end --------------------------------------------------------------------------

TEST(video_shapers, pass_four_formats_and_refuse_the_rest_keeping_the_kept_frame) {
    rig<CVideoReshaper> r;
    // With no limits set this frame goes out as it came and becomes the kept frame that the
    // refused ones below must not displace.
    const auto kept = picture({});
    ASSERT_EQ(r.node->Deliver(kept.get()), CORVANE_OK);
    const struct {
        uint32_t format;
        int32_t result;
    } rows[] = {
        {VideoPixelFormat_YUY2, CORVANE_E_INVALIDARG},   {VideoPixelFormat_UYVY, CORVANE_E_INVALIDARG},
        {VideoPixelFormat_RGB24, CORVANE_E_INVALIDARG},  {VideoPixelFormat_RGB24VFlip, CORVANE_E_INVALIDARG},
        {VideoPixelFormat_BGRA32, CORVANE_E_INVALIDARG}, {VideoPixelFormat_NV12, CORVANE_E_INVALIDARG},
        {VideoPixelFormat_I420A, CORVANE_E_INVALIDARG}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.format);
        EXPECT_EQ(r.node->Deliver(picture({.format = row.format}).get()), row.result);
    }
    EXPECT_EQ(r.count(), 1u) << "nothing delivered for a refused frame";
    // The kept frame is still the first one: a re-sent frame copies it.
    ASSERT_EQ(r.node->Deliver(resent(kept.get(), 7).get()), CORVANE_OK);
    ASSERT_EQ(r.count(), 2u);
    // The container is a new one but the data address is the same, so the copy shares the kept
    // frame's pixel memory.
    EXPECT_NE(r.last(), kept.get());
    EXPECT_EQ(GetVideoFrameData(r.last()), GetVideoFrameData(kept.get()));

    for (const uint32_t format : {VideoPixelFormat_I420, VideoPixelFormat_YV12, VideoPixelFormat_BGR24,
                                  VideoPixelFormat_BGR24VFlip}) {
        SCOPED_TRACE(format);
        const auto frame = picture({.format = format});
        EXPECT_EQ(r.node->Deliver(frame.get()), CORVANE_OK);
        EXPECT_EQ(r.last(), frame.get()) << "no limits: the frame itself";
    }
    EXPECT_EQ(r.node->Deliver(nullptr), CORVANE_E_INVALIDARG);
}

// 24-bit rows are read 4-byte aligned: a 642-pixel row is 1928 bytes, not 1926.
TEST(video_shapers, refuse_24_bit_memory_shorter_than_its_padded_rows) {
    constexpr uint32_t w = 642, h = 32, row = 1928;
    // The last row needs no padding, so the smallest accepted size is 1928 * 31 + 1926 = 61694
    // bytes; one byte less is refused. Unpadded rows would need only 642 * 32 * 3 = 61632 bytes,
    // which must not be enough.
    const struct {
        uint32_t bytes;
        int32_t result;
    } rows[] = {{w * h * 3, CORVANE_E_INVALIDARG},
                {row * (h - 1) + w * 3 - 1, CORVANE_E_INVALIDARG},
                {row * (h - 1) + w * 3, CORVANE_OK},
                {row * h, CORVANE_OK}};
    for (const uint32_t format : {VideoPixelFormat_BGR24, VideoPixelFormat_BGR24VFlip}) {
        for (const auto& c : rows) {
            SCOPED_TRACE(testing::Message() << format << " with " << c.bytes << " bytes");
            rig<CVideoReshaper> reshaper;
            reshaper.node->SetSizeLimits(320, 16, 0, 0);  // every such frame is reshaped
            EXPECT_EQ(reshaper.node->Deliver(
                          picture({.format = format, .width = w, .height = h, .bytes = c.bytes}).get()),
                      c.result);
            rig<CVideoEffector> effector;
            static const uint8_t overlay[4 * 4 * 5 / 2] = {};
            const VideoEffect effect{overlay, 4, 4, 0, 0, 0.5f, 0.5f};
            // An empty table lets a frame through unconverted, so one effect with a real rectangle
            // is set to make the effector read the 24-bit rows.
            effector.node->SetVideoEffect(1, &effect);
            EXPECT_EQ(effector.node->Deliver(
                          picture({.format = format, .width = w, .height = h, .bytes = c.bytes}).get()),
                      c.result);
        }
    }
}

// A frame marked re-sent is answered with a copy of the last kept frame, if there is one. Every
// part below changes something and then sends a marked frame: getting that same pointer back means
// the kept frame was gone, getting another one means it was still there.
TEST(video_shapers, re_send_a_copy_of_the_kept_frame_until_a_setting_changes) {
    rig<CVideoReshaper> r;
    EXPECT_EQ(r.node->Deliver(resent(picture({}).get(), 3).get()), CORVANE_OK)
        << "nothing kept: the normal path";
    const auto first = picture({.width = 1280, .height = 720, .timestamp = 5});
    ASSERT_EQ(r.node->Deliver(first.get()), CORVANE_OK);
    // The copy mixes two sources: the timestamp 9 and the repeated mark belong to the re-sent
    // frame, the pixel memory to the kept one.
    ASSERT_EQ(r.node->Deliver(resent(first.get(), 9).get()), CORVANE_OK);
    IContainer* copy = r.last();
    EXPECT_NE(copy, first.get());
    EXPECT_EQ(GetVideoFrameTimestamp(copy), 9u);
    uint8_t mark = 0;
    EXPECT_EQ(copy->GetBool(VFKEY_REPEATED, &mark), CORVANE_OK);
    EXPECT_EQ(mark, 1);
    EXPECT_EQ(GetVideoFrameData(copy), GetVideoFrameData(first.get()));

    // The same limits again change nothing; new ones drop the kept frame.
    r.node->SetSizeLimits(0, 0, 0, 0);
    const auto again = resent(first.get(), 10);
    r.node->Deliver(again.get());
    EXPECT_NE(r.last(), again.get()) << "still re-sent from the kept frame";
    // These limits equal the picture's size, so nothing is scaled and the frame can come out as
    // the same pointer. The change of setting alone is what drops the kept frame.
    r.node->SetSizeLimits(1280, 720, 0, 0);
    const auto after = resent(first.get(), 11);
    r.node->Deliver(after.get());
    EXPECT_EQ(r.last(), after.get()) << "the kept frame went with the change: the frame goes as it came";

    // Starting and stopping drop it too.
    for (const bool start : {true, false}) {
        // An unmarked frame is kept again at the start of each pass; without it the second pass
        // would have nothing to drop.
        r.node->Deliver(first.get());
        start ? r.node->Start() : r.node->Stop();
        const auto next = resent(first.get(), 12);
        r.node->Deliver(next.get());
        EXPECT_EQ(r.last(), next.get()) << (start ? "start" : "stop");
    }

    // The effector's table changes drop it the same way.
    rig<CVideoEffector> e;
    static const uint8_t overlay[4 * 4 * 5 / 2] = {};
    const VideoEffect skipped{overlay, 4, 4, 0.5f, 0.5f, 0.5f, 0.5f};
    // Pass 0 adds an effect under id 2 and pass 1 removes it, so the removal meets an entry that
    // really exists. The effect under id 1 keeps the table from being empty in both passes.
    for (const int change : {0, 1}) {
        e.node->SetVideoEffect(1, &skipped);
        e.node->Deliver(first.get());
        change == 0 ? e.node->SetVideoEffect(2, &skipped) : e.node->RemoveVideoEffect(2);
        // A copy of the kept frame would be 1280 wide; the normal path makes this one's size.
        e.node->Deliver(make_picture({.width = 64, .height = 48, .timestamp = 13}).get());
        EXPECT_EQ(GetVideoFrameSize(e.last()).width, 64u) << change;
    }
}

// --- the reshaper ---------------------------------------------------------------------------

TEST(video_reshaper, stores_its_limits_rounded_to_the_scaler_grid) {
    // The limits and the target size are plain arithmetic, so the node needs no allocator here and
    // is never initialized.
    const auto node = make_object<CVideoReshaper>();
    // The maximum comes down, 1287 to 1280 and 721 to 720, while the minimum goes up, 1 x 1 to 16
    // x 2. Rounding each inward keeps results within the limits asked for.
    node->SetSizeLimits(1287, 721, 1, 1);
    bool reshape = false;
    // Limits read back through the sizes they give: the maximum for a picture above it, the
    // minimum for one below it.
    const TvnSize above = node->TargetSize({4000, 3000}, &reshape);
    EXPECT_TRUE(reshape);
    EXPECT_EQ(above.width, 1280u);
    EXPECT_EQ(above.height, 720u);
    const TvnSize below = node->TargetSize({8, 1}, &reshape);
    EXPECT_EQ(below.width, 16u);
    EXPECT_EQ(below.height, 2u);
}

TEST(video_reshaper, fits_pictures_between_its_limits_with_black_bars) {
    // For 640 x 480 under 1280 x 720, a 16:9 frame of height 480 would be 853.3 wide; that goes up
    // to 864, a multiple of 16, and the height follows as 864 * 9 / 16 = 486. The 4:3 picture then
    // fills 486 * 4 / 3 = 648 columns, leaving (864 - 648) / 2 = 108 on each side. With a 640 x
    // 360 minimum, 320 x 240 gives a 480-wide picture and bars of 80.
    const struct {
        const char* name;
        uint32_t width, height, rotation;
        TvnRect rect;
        uint32_t outWidth, outHeight;
        TvnRect content;  // empty: the frame goes as it came
        // Zero stands for no minimum, so most rows leave it out.
        TvnSize minimum{};
    } rows[] = {
        {"larger, same aspect", 1920, 1080, 0, {}, 1280, 720, {0, 0, 1280, 720}},
        {"smaller, narrower", 640, 480, 0, {}, 864, 486, {108, 0, 648, 486}},
        {"turned a quarter", 480, 640, 90, {}, 864, 486, {108, 0, 648, 486}},
        {"its rectangle counts", 1280, 720, 0, {0, 0, 640, 480}, 864, 486, {108, 0, 648, 486}},
        {"the maximum's aspect", 640, 360, 0, {}, 640, 360, {}},
        {"below the minimum", 320, 240, 0, {}, 640, 360, {80, 0, 480, 360}, {640, 360}},
        {"between the limits", 640, 480, 0, {}, 864, 486, {108, 0, 648, 486}, {640, 360}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rig<CVideoReshaper> r;
        r.node->SetSizeLimits(1280, 720, row.minimum.width, row.minimum.height);
        // Rotation and rectangle count before the limits do: 480 x 640 turned by 90 and a 640 x
        // 480 rectangle inside 1280 x 720 both end up with the sizes of a plain 640 x 480 picture.
        const auto frame =
            picture({.width = row.width, .height = row.height, .rect = row.rect, .rotation = row.rotation});
        ASSERT_EQ(r.node->Deliver(frame.get()), CORVANE_OK);
        IContainer* out = r.last();
        ASSERT_NE(out, nullptr);
        // A picture that already has the maximum's aspect and lies within the limits must not be
        // copied, so the very same container is expected.
        if (row.content.width == 0) {
            EXPECT_EQ(out, frame.get());
            continue;
        }
        EXPECT_TRUE(IsValidVideoFrame(out, VideoFrameCheck_Memory));
        EXPECT_EQ(GetVideoFrameFormat(out), uint32_t{VideoPixelFormat_I420});
        EXPECT_EQ(GetVideoFrameSize(out).width, row.outWidth);
        EXPECT_EQ(GetVideoFrameSize(out).height, row.outHeight);
        EXPECT_EQ(GetVideoFrameTimestamp(out), 1u);
        uint32_t ignored = 0;
        EXPECT_NE(out->GetBlobSize(VFKEY_VALID_RECT, &ignored), CORVANE_OK) << "the whole frame is valid";
        EXPECT_EQ(GetVideoFrameRotation(out), 0u);
        // Exact black outside the content rectangle, the picture inside it.
        const I420PlanesAt p(GetVideoFrameData(out), row.outWidth, row.outHeight);
        const TvnRect c = row.content;
        // The source planes are flat, so scaling must reproduce 200, 64 and 192 exactly, right up
        // to the edge of the content. Mismatches are counted so that a failure gives one number
        // instead of one message per pixel.
        size_t wrongLuma = 0, wrongChroma = 0;
        for (uint32_t y = 0; y < row.outHeight; ++y) {
            for (uint32_t x = 0; x < row.outWidth; ++x) {
                const bool inside = int32_t(x) >= c.x && int32_t(x) < c.x + c.width && int32_t(y) >= c.y &&
                                    int32_t(y) < c.y + c.height;
                // The bars are luma 0 with chroma 128, not limited-range black at 16.
                wrongLuma += p.y[size_t{y} * row.outWidth + x] != (inside ? 200 : 0);
                // Each chroma sample covers a 2 x 2 block and is checked at the block's first
                // pixel. The content rectangles have even edges, so no block straddles picture and
                // bar.
                if (x % 2 == 0 && y % 2 == 0) {
                    const size_t at = size_t{y / 2} * (row.outWidth / 2) + x / 2;
                    wrongChroma += p.u[at] != (inside ? 64 : 128) || p.v[at] != (inside ? 192 : 128);
                }
            }
        }
        EXPECT_EQ(wrongLuma, 0u);
        EXPECT_EQ(wrongChroma, 0u);
    }
}

TEST(video_reshaper, a_bottom_up_bgr24_picture_comes_out_upright_i420_when_reshaped) {
    // A row takes 64 * 3 = 192 bytes, already a multiple of 4, so there is no padding and y * w *
    // 3 finds the start of each row.
    constexpr uint32_t w = 64, h = 32;
    // Bottom-up memory: the first rows stored are the picture's bottom half (white), the
    // last ones its top half (black).
    const auto bgr = [&](uint32_t format) {
        const auto frame = picture({.format = format, .width = w, .height = h});
        uint8_t* data = GetVideoFrameData(frame.get());
        for (uint32_t y = 0; y < h; ++y)
            std::memset(data + size_t{y} * w * 3, y < h / 2 ? 255 : 0, w * 3);
        return frame;
    };
    rig<CVideoReshaper> r;
    const auto unshaped = bgr(VideoPixelFormat_BGR24VFlip);
    ASSERT_EQ(r.node->Deliver(unshaped.get()), CORVANE_OK);
    EXPECT_EQ(r.last(), unshaped.get()) << "no reshaping: the BGR24 frame itself";

    // Half the size at the same 2:1 aspect: the frame is scaled and converted, but no bars come in
    // to disturb the sampled pixels.
    r.node->SetSizeLimits(32, 16, 0, 0);
    const auto frame = bgr(VideoPixelFormat_BGR24VFlip);
    ASSERT_EQ(r.node->Deliver(frame.get()), CORVANE_OK);
    IContainer* out = r.last();
    ASSERT_NE(out, frame.get());
    EXPECT_EQ(GetVideoFrameFormat(out), uint32_t{VideoPixelFormat_I420});
    // The flip is carried out on the pixels, so the output must not still carry it as a format
    // flag; otherwise a reader would turn the picture over again.
    EXPECT_EQ(GetVideoFrameFormatFlag(out), 0u);
    EXPECT_EQ(GetVideoFrameSize(out).width, 32u);
    EXPECT_EQ(GetVideoFrameSize(out).height, 16u);
    // Rows 2 and 13 lie well away from row 8, where scaling may blend the two halves.
    // Limited-range black is 16 and white 235, so the bounds 32 and 224 leave room for rounding.
    EXPECT_LT(luma_at(out, 16, 2), 32) << "limited-range black at the top";
    EXPECT_GT(luma_at(out, 16, 13), 224) << "limited-range white at the bottom";
}

TEST(video_reshaper, screen_content_takes_the_general_scaler) {
    namespace method = ns_vpp::krv_vpp_method;
    for (const bool content : {false, true}) {
        SCOPED_TRACE(content);
        // The log is declared before the node that writes to it, so it is destroyed after the
        // node.
        vpp_log log;
        const auto node = make_object<recorded<CVideoReshaper>>(&log);
        ASSERT_TRUE(node->Init(plain_allocator().get()));
        node->SetSizeLimits(1280, 720, 0, 0);
        // The flag is written in both passes: a value of 0 must be treated as ordinary content,
        // since the key being there is not enough. The callback runs while make_picture builds the
        // frame, so capturing `content` by reference is fine.
        const auto frame = picture({.width = 1920, .height = 1080, .before_lock = [&](IContainer* f) {
                                        f->SetBool(VFKEY_CONTENT_FLAG, content ? 1 : 0);
                                    }});
        ASSERT_EQ(node->Deliver(frame.get()), CORVANE_OK);
        // Input and output are both 16:9 and I420, so scaling is the only library call. That makes
        // calls[0] the scaler's; a converted format would need more calls.
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(log.calls[0].method, content ? method::upsample_scale : method::bilinear_scale);
        EXPECT_EQ(log.calls[0].out.width, 1280);
    }
}

TEST(video_reshaper, withholds_the_frame_when_a_step_fails) {
    vpp_log log;
    log.refuseStep = 0;  // the scaler's call
    const auto node = make_object<recorded<CVideoReshaper>>(&log);
    ASSERT_TRUE(node->Init(plain_allocator().get()));
    const auto sink = test_node::make();
    node->Connect(sink.get());
    node->SetSizeLimits(1280, 720, 0, 0);
    const auto frame = picture({.width = 1920, .height = 1080});
    // The error must reach the caller and the sink must get nothing, not a half-made picture.
    EXPECT_EQ(node->Deliver(frame.get()), CORVANE_E_FAIL);
    EXPECT_TRUE(sink->received().empty());
    // Nothing was kept: a re-sent frame takes the normal path, which now succeeds.
    EXPECT_EQ(node->Deliver(resent(frame.get(), 2).get()), CORVANE_OK);
    ASSERT_EQ(sink->received().size(), 1u);
    // The re-sent frame is 1920 wide, so 1280 shows that it was reshaped itself and not passed
    // through.
    EXPECT_EQ(GetVideoFrameSize(sink->received()[0].frame).width, 1280u);
}

// --- the effector ---------------------------------------------------------------------------

// An opaque w x h overlay of one luma value: alpha plane 255, luma, chroma 128.
std::vector<uint8_t> overlay_of(uint32_t w, uint32_t h, uint8_t luma) {
    // The three parts add up to 5/2 bytes per pixel: a 16 x 16 overlay has 256 of alpha, 256 of
    // luma and 128 of chroma, 640 in all. Everything starts as 128, and the first two parts are
    // then overwritten, which leaves the chroma neutral.
    std::vector<uint8_t> p(size_t{w} * h * 5 / 2, 128);
    std::memset(p.data(), 255, size_t{w} * h);
    std::memset(p.data() + size_t{w} * h, luma, size_t{w} * h);
    return p;
}

// Three opaque effects share one rectangle, so the pixel shows whichever was drawn last. They are
// set in descending order: drawing in order of setting would leave 50, and comparing ids as signed
// would put 0x80000000 first and leave 100. Only ascending unsigned order gives 150.
TEST(video_effector, draws_in_ascending_unsigned_id_order) {
    rig<CVideoEffector> r;
    const auto a = overlay_of(16, 16, 50), b = overlay_of(16, 16, 100), c = overlay_of(16, 16, 150);
    const VideoEffect ea{a.data(), 16, 16, 0.25f, 0.25f, 0.75f, 0.75f};
    const VideoEffect eb{b.data(), 16, 16, 0.25f, 0.25f, 0.75f, 0.75f};
    const VideoEffect ec{c.data(), 16, 16, 0.25f, 0.25f, 0.75f, 0.75f};
    ASSERT_EQ(r.node->SetVideoEffect(0x80000000u, &ec), CORVANE_OK);
    ASSERT_EQ(r.node->SetVideoEffect(10, &eb), CORVANE_OK);
    ASSERT_EQ(r.node->SetVideoEffect(2, &ea), CORVANE_OK);
    // The valid rectangle starts at row 8 and has 32 rows. Effect coordinates are fractions of it,
    // not of the whole 64 x 48 frame, so the tests add 8 to reach a frame row.
    const auto frame = picture({.width = 64, .height = 48, .rect = {0, 8, 64, 32}});
    ASSERT_EQ(r.node->Deliver(frame.get()), CORVANE_OK);
    IContainer* out = r.last();
    ASSERT_NE(out, frame.get());
    const TvnRect rect = GetVideoFrameValidRect(out);
    EXPECT_EQ(rect.y, 8);
    EXPECT_EQ(rect.height, 32);
    // The effects cover x 16..48, y 8..24 of the valid rectangle.
    EXPECT_EQ(luma_at(out, 30, 8 + 16), 150) << "0x80000000 drawn last";
    EXPECT_EQ(luma_at(out, 10, 8 + 16), 200) << "outside the effects";
    EXPECT_EQ(luma_at(out, 30, 4), 200) << "outside the valid rectangle";

    ASSERT_EQ(r.node->RemoveVideoEffect(0x80000000u), CORVANE_OK);
    ASSERT_EQ(r.node->RemoveVideoEffect(77), CORVANE_OK) << "an id never set";
    // The same input is delivered a second time. It is not marked re-sent, so it is drawn anew
    // with the two remaining effects, and 100 also shows that the first drawing left the input
    // alone.
    ASSERT_EQ(r.node->Deliver(frame.get()), CORVANE_OK);
    EXPECT_EQ(luma_at(r.last(), 30, 8 + 16), 100) << "then 10 over 2";
}

TEST(video_effector, skips_empty_rectangles_and_withholds_a_frame_whose_effect_reaches_out) {
    const auto o = overlay_of(8, 8, 50);
    // An empty or reversed rectangle is no error and the frame still goes out. One that reaches
    // outside is not clipped: 1.5 * 64 puts the right edge at 96 and -0.5 * 64 the left edge at
    // -32, and the whole frame is withheld.
    const struct {
        const char* name;
        VideoEffect effect;
        int32_t result;
        bool delivered;
    } rows[] = {
        {"left = right", {o.data(), 8, 8, 0.5f, 0.1f, 0.5f, 0.9f}, CORVANE_OK, true},
        {"top below bottom", {o.data(), 8, 8, 0.1f, 0.9f, 0.9f, 0.1f}, CORVANE_OK, true},
        {"right beyond the rectangle", {o.data(), 8, 8, 0.5f, 0.1f, 1.5f, 0.9f}, CORVANE_E_FAIL, false},
        {"left before it", {o.data(), 8, 8, -0.5f, 0.1f, 0.5f, 0.9f}, CORVANE_E_FAIL, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rig<CVideoEffector> r;
        ASSERT_EQ(r.node->SetVideoEffect(1, &row.effect), CORVANE_OK);
        const auto frame = picture({.width = 64, .height = 48});
        EXPECT_EQ(r.node->Deliver(frame.get()), row.result);
        // The count is asserted first because last() gives null when nothing was delivered.
        ASSERT_EQ(r.count(), row.delivered ? 1u : 0u);
        if (row.delivered) {
            EXPECT_NE(r.last(), frame.get()) << "a new frame, the picture untouched";
            EXPECT_EQ(luma_at(r.last(), 32, 24), 200);
        }
    }
}

TEST(video_effector, refuses_bad_effects_and_answers_for_unknown_ids) {
    const auto node = make_object<CVideoEffector>();
    const auto o = overlay_of(8, 8, 50);
    // Each row spoils one field of an otherwise good effect. Odd sizes are refused along with
    // zero, as the chroma planes take half of each side.
    const struct {
        const char* name;
        VideoEffect effect;
    } bad[] = {{"null picture", {nullptr, 8, 8, 0, 0, 1, 1}},
               {"width 0", {o.data(), 0, 8, 0, 0, 1, 1}},
               {"height 0", {o.data(), 8, 0, 0, 0, 1, 1}},
               {"odd width", {o.data(), 7, 8, 0, 0, 1, 1}},
               {"odd height", {o.data(), 8, 7, 0, 0, 1, 1}}};
    for (const auto& row : bad)
        EXPECT_EQ(node->SetVideoEffect(1, &row.effect), CORVANE_E_INVALIDARG) << row.name;
    EXPECT_EQ(node->SetVideoEffect(1, nullptr), CORVANE_E_INVALIDARG);

    // `out` is filled with values that no refused effect had, so any write by the failed lookup
    // would show. An unknown id answers 1 and leaves the caller's struct alone.
    VideoEffect out{o.data(), 2, 4, 0.1f, 0.2f, 0.3f, 0.4f};
    EXPECT_EQ(node->GetVideoEffect(1, &out), 1) << "nothing was stored";
    EXPECT_EQ(out.width, 2u);
    EXPECT_EQ(out.bottom, 0.4f);
    const VideoEffect good{o.data(), 8, 8, 0.1f, 0.2f, 0.3f, 0.4f};
    ASSERT_EQ(node->SetVideoEffect(5, &good), CORVANE_OK);
    ASSERT_EQ(node->GetVideoEffect(5, &out), CORVANE_OK);
    // The width was 2 before the call, so 8 shows that the stored effect was written over it.
    EXPECT_EQ(out.width, 8u);
    EXPECT_EQ(out.left, 0.1f);
    EXPECT_EQ(node->GetVideoEffect(5, nullptr), CORVANE_E_INVALIDARG);

    // An empty table passes the frame itself.
    rig<CVideoEffector> r;
    const auto frame = picture({.format = VideoPixelFormat_BGR24VFlip});
    ASSERT_EQ(r.node->Deliver(frame.get()), CORVANE_OK);
    EXPECT_EQ(r.last(), frame.get());
    // With an effect it comes out as I420 of flag 0.
    r.node->SetVideoEffect(1, &good);
    // The same bottom-up frame now has to be converted before drawing, so a new container comes
    // out with the flip already worked into the pixels.
    ASSERT_EQ(r.node->Deliver(frame.get()), CORVANE_OK);
    EXPECT_EQ(GetVideoFrameFormat(r.last()), uint32_t{VideoPixelFormat_I420});
    EXPECT_EQ(GetVideoFrameFormatFlag(r.last()), 0u);
}

}  // namespace
}  // namespace Corvane
