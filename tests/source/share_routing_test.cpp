// The screen-share routing nodes: the tee fans out, the deliver adaptor hands the newest
// picture to its own thread (cursors pass at once), the coordinator fits I420 pictures to what
// the downstream asks for.
#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "source/as_coordinator.h"
#include "source/content.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/video_deliver_adaptor.h"
#include "source/video_tee.h"
#include "tests/source/share_frames.h"
#include "tests/source/test_nodes.h"

namespace share_routing_test {

using namespace Corvane;
using miravon::test::as_picture;
using miravon::test::cursor_shape;
using miravon::test::make_as_frame;
using miravon::test::make_cursor_frame;
using miravon::test::pattern;
using miravon::test::query;
using miravon::test::test_as_node;

// Sends made-up pictures and cursors through a tee, a deliver adaptor and a coordinator and checks
// what their sinks receive. The fixture initialises the shared content before each test, which its
// factory methods need, and each test queries the node it makes for the interfaces it uses. The
// tee and the coordinator deliver on the caller's thread, so their results are read straight after
// the call; the adaptor has its own thread, so its test holds the sink and waits for arrivals.
// Expected pixels come from the source picture itself or from libswscale.
class share_routing : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(GetContent(0)->Init(), CORVANE_OK); }
    void TearDown() override { GetContent(0)->Uninit(); }
    // Takes the factory as a callable, so one helper serves all three nodes. The reference the
    // factory hands out passes to the returned pointer, which is empty if creation failed.
    template <class Create>
    CTvnPtr<ITvnUnknown> Make(Create create) {
        ITvnUnknown* made = nullptr;
        EXPECT_EQ(create(&made), CORVANE_OK);
        return CTvnPtr<ITvnUnknown>(made);
    }
};

// The id also seeds the pixel pattern, so pictures with different ids differ in content and a
// mix-up shows in the bytes. The layout is a full luma plane and two quarter planes: 16x16 gives
// 384 bytes.
as_picture I420(uint32_t w, uint32_t h, uint32_t id = 1) {
    as_picture p;
    p.width = w;
    p.height = h;
    p.id = id;
    p.pixels = pattern(size_t{w} * h * 3 / 2, id);
    return p;
}

TEST_F(share_routing, the_tee_connects_each_sink_once_and_reports_the_smallest_hint) {
    auto tee = Make([](ITvnUnknown** o) { return GetContent(0)->CreateASTee(o); });
    auto output = query<IASTeeOutput>(tee.get(), IID_IASTeeOutput);
    auto input = query<IASInput>(tee.get(), IID_IASInput);
    auto hints = query<IASInputQuery>(tee.get(), IID_IASInputQuery);
    auto a = test_as_node::make(), b = test_as_node::make(), busy = test_as_node::make();

    // Starts at zero so that the all-ones answer, which means no limit, must have been written by
    // the tee.
    uint32_t hint[2] = {0, 0};
    hints->QueryInputHint(hint);
    EXPECT_EQ(hint[0], 0xFFFFFFFFu) << "no sink";
    EXPECT_EQ(hint[1], 0xFFFFFFFFu);

    EXPECT_EQ(output->Connect(a.get()), CORVANE_OK);
    EXPECT_EQ(output->Connect(a.get()), CORVANE_FALSE) << "the same sink twice";
    // Starting the node here occupies its guard, so the tee cannot start it and must not keep the
    // sink in its list.
    ASSERT_EQ(busy->Start(), CORVANE_OK);
    EXPECT_EQ(output->Connect(busy.get()), CORVANE_E_ALREADY) << "its guard is started elsewhere";
    EXPECT_EQ(output->IsConnected(busy.get()), CORVANE_FALSE);
    EXPECT_EQ(output->Connect(b.get()), CORVANE_OK);
    EXPECT_EQ(output->IsConnected(nullptr), CORVANE_E_INVALIDARG);
    IASInput* got = nullptr;
    // With a and b connected the valid indexes are 0 and 1. This also shows that neither the
    // repeated Connect nor the refused one added an entry.
    EXPECT_EQ(output->GetConnected(2, &got), CORVANE_FALSE) << "index at the count";
    EXPECT_EQ(output->GetConnected(1, &got), CORVANE_OK);
    EXPECT_EQ(got, static_cast<IASInput*>(b.get()));
    // GetConnected hands out a reference that the caller has to give back. Kept, it would outlive
    // the tee.
    got->Release();

    a->answers_hint = b->answers_hint = true;
    // A zero means the sink sets no limit in that direction. A plain minimum would give a height
    // of 0 here; the expected answer is 1280 by 720.
    a->hint[0] = 1920, a->hint[1] = 0;
    b->hint[0] = 1280, b->hint[1] = 720;
    hints->QueryInputHint(hint);
    EXPECT_EQ(hint[0], 1280u);
    EXPECT_EQ(hint[1], 720u);

    as_picture p = I420(16, 16);
    input->Deliver(make_as_frame(p).get());
    input->DeliverCursor(make_cursor_frame(cursor_shape{}).get());
    EXPECT_EQ(a->frames().size(), 1u) << "each frame once";
    EXPECT_EQ(a->cursors().size(), 1u);
    EXPECT_EQ(b->frames().size(), 1u);
    EXPECT_TRUE(busy->frames().empty());

    // The count is taken just before the tee goes, so only the stops caused by its destruction are
    // measured: one for a and one for b.
    const int stops = a->stops + b->stops;
    // Each of these pointers holds a reference to the tee, so it is destroyed only when the last
    // of them is reset.
    output.Reset();
    input.Reset();
    hints.Reset();
    tee.Reset();
    EXPECT_EQ(a->stops + b->stops, stops + 2) << "destruction stops every guard";
    // Matches the Start made by this test, since the tee never took this node over.
    busy->Stop();
}

TEST_F(share_routing, the_adaptor_delivers_only_the_newest_picture_and_owns_its_pixels) {
    // Counted before the adaptor exists. The inner block then ends the life of every object made
    // in the test before the count is compared.
    const int32_t live = GetLiveObjectCount();
    {
        const auto adaptor = Make([](ITvnUnknown** o) { return GetContent(0)->CreateASDeliverAdaptor(o); });
        const auto input = query<IASInput>(adaptor.get(), IID_IASInput);
        const auto sink = test_as_node::make();
        ASSERT_EQ(query<IASOutput>(adaptor.get(), IID_IASOutput)->Connect(sink.get()), CORVANE_OK);

        // The first picture holds the thread inside the sink; three more arrive meanwhile.
        sink->hold();
        as_picture first = I420(16, 16, 1);
        ASSERT_EQ(input->Deliver(make_as_frame(first).get()), CORVANE_OK);
        // The thread must be inside the sink before more pictures come, or the first could be
        // replaced while still pending and the counts below would be off.
        ASSERT_TRUE(sink->wait_for(1));
        std::vector<as_picture> later = {I420(16, 16, 2), I420(16, 16, 3), I420(16, 16, 4)};
        for (auto& p : later) {
            p.borrowed = true;  // pixels only borrowed for the call
            ASSERT_EQ(input->Deliver(make_as_frame(p).get()), CORVANE_OK);
        }
        // Copied before the source is cleared, so a match with the delivered frame proves that
        // Deliver took its own copy of the pixels.
        const std::vector<uint8_t> expected = later.back().pixels;
        std::fill(later.back().pixels.begin(), later.back().pixels.end(), 0);  // the caller reuses its memory

        // A cursor passes on the caller's thread, after the picture in progress.
        std::thread cursor([&] { input->DeliverCursor(make_cursor_frame(cursor_shape{}).get()); });
        // The cursor waits for the held picture to finish, so it needs a thread of its own: called
        // from this one, it would block before the release could be reached.
        sink->release();
        cursor.join();
        // Three arrivals are two pictures and one cursor. Pictures 2 and 3 were replaced while
        // pending and never arrive.
        ASSERT_TRUE(sink->wait_for(3));
        const auto frames = sink->frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(GetASFrameId(frames[1].get()), 4u) << "only the newest of the three";
        const uint8_t* data = GetASFrameData(frames[1].get());
        ASSERT_EQ(GetASFrameDataSize(frames[1].get()), expected.size());
        EXPECT_EQ(0, std::memcmp(data, expected.data(), expected.size())) << "the bytes at Deliver";
        void* raw = nullptr;
        EXPECT_NE(frames[1]->GetPointer(ASKEY_RAW_DATA, &raw), CORVANE_OK);
        EXPECT_EQ(sink->cursors().size(), 1u);
        // Pictures come from the adaptor's thread and cursors from the caller's, yet the sink must
        // never be entered by both at once.
        EXPECT_FALSE(sink->overlapped());
        EXPECT_EQ(input->Deliver(nullptr), CORVANE_E_INVALIDARG);

        // Frames may still be pending when the adaptor goes: they are let go with it.
        for (uint32_t id = 5; id < 8; ++id) {
            as_picture p = I420(16, 16, id);
            ASSERT_EQ(input->Deliver(make_as_frame(p).get()), CORVANE_OK);
        }
    }
    EXPECT_EQ(GetLiveObjectCount(), live) << "every frame, the adaptor and its pool are gone";
}

// An IASInputQuery sink double behind the coordinator.
class coordinator : public share_routing {
protected:
    void SetUp() override {
        // Comes first because the factory call below needs the initialised content.
        share_routing::SetUp();
        node_ = Make([](ITvnUnknown** o) { return GetContent(0)->CreateASCoordinator(o); });
        input_ = query<IASInput>(node_.get(), IID_IASInput);
        sink_ = test_as_node::make();
        // Without this the sink would give no size hint and there would be nothing to fit to.
        sink_->answers_hint = true;
        ASSERT_EQ(query<IASOutput>(node_.get(), IID_IASOutput)->Connect(sink_.get()), CORVANE_OK);
    }
    // Sets the hint just before delivering, so each picture can have its own. The result is the
    // newest frame in the sink, which keeps it alive; the caller gets no reference. It is null
    // only if the sink has received nothing at all, so a test also checks the frame's size.
    IContainer* Pass(as_picture& p, uint32_t maxWidth, uint32_t maxHeight) {
        sink_->hint[0] = maxWidth;
        sink_->hint[1] = maxHeight;
        EXPECT_EQ(input_->Deliver(make_as_frame(p).get()), CORVANE_OK);
        return sink_->frames().empty() ? nullptr : sink_->frames().back().get();
    }

    CTvnPtr<ITvnUnknown> node_;
    CTvnPtr<IASInput> input_;
    CTvnPtr<test_as_node> sink_;
};

// A frame without the key counts as 0.
uint32_t DirtyCount(IContainer* frame) {
    uint32_t n = 0;
    frame->GetUInt32(ASKEY_DIRTY_COUNT, &n);
    return n;
}

TEST_F(coordinator, fits_pictures_to_the_hint_by_cropping_or_scaling) {
    struct fit_case {
        const char* name;
        uint32_t format;
        uint32_t w, h;
        TvnRect valid;
        uint32_t hintW, hintH;
        uint32_t outW, outH;
        TvnRect outValid;
        uint32_t dirty;  // count afterwards
        bool unchanged;
    };
    // A valid area within the hint is cropped, a larger one scaled. Fitting 1600x900 into
    // 1000x1000 scales by 0.625 to 1000x562.5, cut to an even 562. A crop starts and ends on even
    // positions: 101 to 1101 widens to 100 to 1102, which gives width 1002 with the valid area at
    // x 1. Cropping keeps both changed rectangles; scaling leaves one.
    const fit_case cases[] = {
        {"scaled to the hint", ASPixelFormat_I420, 1920, 1080, {0, 0, 1920, 1080}, 1280, 720, 1280, 720,
         {0, 0, 1280, 720}, 1, false},
        {"cropped to the valid area", ASPixelFormat_I420, 1920, 1080, {100, 50, 1000, 700}, 1280, 720, 1000, 700,
         {0, 0, 1000, 700}, 2, false},
        {"cropped from an odd x", ASPixelFormat_I420, 1920, 1080, {101, 50, 1000, 700}, 1280, 720, 1002, 700,
         {1, 0, 1000, 700}, 2, false},
        {"scaled keeping the aspect", ASPixelFormat_I420, 1600, 900, {0, 0, 1600, 900}, 1000, 1000, 1000, 562,
         {0, 0, 1000, 562}, 1, false},
        {"fits already", ASPixelFormat_I420, 640, 360, {0, 0, 640, 360}, 1280, 720, 640, 360, {0, 0, 640, 360}, 2,
         true},
        {"not I420", ASPixelFormat_BGRA, 1920, 1080, {0, 0, 1920, 1080}, 640, 360, 1920, 1080,
         {0, 0, 1920, 1080}, 2, true},
        {"no hint", ASPixelFormat_I420, 1920, 1080, {0, 0, 1920, 1080}, 0xFFFFFFFF, 0xFFFFFFFF, 1920, 1080,
         {0, 0, 1920, 1080}, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        as_picture p = I420(c.w, c.h);
        p.format = c.format;
        // The helper sized the pixels for I420, and a BGRA picture needs four bytes a pixel.
        if (c.format == ASPixelFormat_BGRA) p.pixels.resize(size_t{c.w} * c.h * 4);
        p.valid = c.valid;
        // A borrowed picture shows whether it was passed on as it came: only then does the result
        // still have the raw pointer.
        p.borrowed = true;
        p.dirty_count = 2;
        p.dirty = {{0, 0, 8, 8}, {16, 16, 8, 8}};
        IContainer* out = Pass(p, c.hintW, c.hintH);
        ASSERT_NE(out, nullptr);
        const TvnSize size = GetASFrameSize(out);
        EXPECT_EQ(size.width, c.outW);
        EXPECT_EQ(size.height, c.outH);
        const TvnRect v = GetASFrameValidRect(out);
        EXPECT_EQ(v.x, c.outValid.x);
        EXPECT_EQ(v.y, c.outValid.y);
        EXPECT_EQ(v.width, c.outValid.width);
        EXPECT_EQ(v.height, c.outValid.height);
        EXPECT_EQ(DirtyCount(out), c.dirty);
        void* raw = nullptr;
        EXPECT_EQ(out->GetPointer(ASKEY_RAW_DATA, &raw) == CORVANE_OK, c.unchanged) << "new frames own their pixels";
        // Only the crop from an odd x has this width.
        if (c.outW == 1002) {
            // A crop is the source region byte for byte.
            const uint8_t* got = GetASFrameData(out);
            // Compares every 99th row, from 0 to 693. The crop begins at row 50, column 100 of a
            // source with 1920 bytes a row.
            for (uint32_t y = 0; y < 700; y += 99)
                ASSERT_EQ(0, std::memcmp(got + y * 1002, p.pixels.data() + (50 + y) * 1920 + 100, 1002)) << y;
            // Chroma has half the size both ways: rows of 501 bytes, cut from column 50 and row 25
            // of a source plane with 960 bytes a row. Row 10 stands for the rest.
            const uint8_t* u = got + 1002 * 700;
            ASSERT_EQ(0, std::memcmp(u + 10 * 501, p.pixels.data() + 1920 * 1080 + (25 + 10) * 960 + 50, 501));
        }
    }
}

// Scaled pictures against libswscale's bilinear scaler on the same region: PSNR of the luma.
TEST_F(coordinator, scaled_pictures_match_libswscale) {
    const uint32_t w = 1920, h = 1080;
    as_picture p = I420(w, h);
    // Smooth content, as screens mostly are: a scaler's differences show on edges only.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            p.pixels[y * w + x] = uint8_t(128 + 100 * std::sin(x / 37.0) * std::cos(y / 23.0));
    // Both sizes are 16:9, so the whole picture is scaled without rounding and can be compared
    // sample by sample.
    IContainer* out = Pass(p, 1280, 720);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(GetASFrameSize(out).width, 1280u);
    std::vector<uint8_t> ref(1280 * 720 * 3 / 2);
    SwsContext* sws = sws_getContext(int(w), int(h), AV_PIX_FMT_YUV420P, 1280, 720, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    // U follows the w * h luma samples and V comes a quarter of that later, hence the factor 5/4.
    // The fourth plane stays null.
    const uint8_t* in[4] = {p.pixels.data(), p.pixels.data() + w * h, p.pixels.data() + w * h * 5 / 4};
    const int inStride[4] = {int(w), int(w / 2), int(w / 2)};
    uint8_t* planes[4] = {ref.data(), ref.data() + 1280 * 720, ref.data() + 1280 * 720 * 5 / 4};
    const int strides[4] = {1280, 640, 640};
    sws_scale(sws, in, inStride, 0, int(h), planes, strides);
    sws_freeContext(sws);
    const uint8_t* got = GetASFrameData(out);
    double error = 0;
    // Covers the 1280 * 720 luma samples only. The chroma still holds the noisy pattern and is
    // left out.
    for (size_t i = 0; i < 1280 * 720; ++i)
        error += (got[i] - ref[i]) * double(got[i] - ref[i]);
    // The small constant keeps the division defined when the pictures are identical. The 35 dB
    // limit allows a mean squared error of about 20.6, or some 4.5 levels a sample.
    const double psnr = 10 * std::log10(255.0 * 255.0 / (error / (1280 * 720) + 1e-9));
    EXPECT_GE(psnr, 35.0);
}

TEST_F(coordinator, passes_cursors_drops_without_a_consumer_and_falls_back_to_the_picture) {
    input_->DeliverCursor(make_cursor_frame(cursor_shape{}).get());
    EXPECT_EQ(sink_->cursors().size(), 1u);

    as_picture bad = I420(16, 16);
    // A 16x16 I420 picture needs 384 bytes, so 10 must be refused before any pixel is read.
    bad.pixels.resize(10);
    EXPECT_EQ(input_->Deliver(make_as_frame(bad).get()), CORVANE_E_INVALIDARG);

    // A scale the library refuses (an odd region): the picture goes on as it came.
    as_picture odd = I420(64, 64);
    // At 63x63 the valid area is larger than the 16x16 hint, so a crop is not enough and the
    // scaler has to be tried.
    odd.valid = {0, 0, 63, 63};
    IContainer* out = Pass(odd, 16, 16);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(GetASFrameSize(out).width, 64u);

    ASSERT_EQ(query<IASOutput>(node_.get(), IID_IASOutput)->Disconnect(), CORVANE_OK);
    as_picture p = I420(64, 64);
    // Having no consumer is not an error for the sender.
    EXPECT_EQ(input_->Deliver(make_as_frame(p).get()), CORVANE_OK) << "dropped";
    // The one frame is the 64x64 picture that fell back. Neither the refused picture nor the one
    // sent after the disconnect arrived.
    EXPECT_EQ(sink_->frames().size(), 1u);
}

}  // namespace
