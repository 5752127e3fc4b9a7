// The video coordinator: frames larger than the downstream hint are cropped to their valid
// rectangle or scaled into the hint with the rectangle's aspect, into frames that keep every
// other item; frames that fit, other formats, inputs without a hint and GPU frames pass
// unchanged. Scaled pictures are checked against libswscale's bilinear scaler.
#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cmath>
#include <string>
#include <vector>

#include "source/content.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/global_context.h"
#include "source/video_accel_frame.h"
#include "source/video_coordinator.h"
#include "tests/source/test_buffers.h"
#include "tests/source/test_nodes.h"

namespace video_coordinator_test {

using namespace Corvane;
using miravon::test::test_buffer;
using miravon::test::test_node;

// Pushes frames into a coordinator whose sink announces a size hint and inspects what arrives
// there. Output sizes come from a table, crops are compared byte for byte with a rectangle cut out
// here, and scaled pictures are measured against a libswscale run on the same source. A test
// steers the node through the sink's answers_hint and hint, set before Deliver. Source frames
// carry a fixed rotation, a timestamp and an item under the key below, so that a rebuilt container
// can be checked for what it took over. The content is initialised before the fixture creates the
// node and shut down after its last pointer is reset.
constexpr TVNGUID kNodeKey = {0x5e1f00d1, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};

// A smooth picture: every plane a diagonal ramp, so bilinear scalers agree closely.
std::vector<uint8_t> Ramp(uint32_t w, uint32_t h) {
    // The ranges fit a byte: luma runs from 16 to below 216, chroma from 64 to below 194.
    std::vector<uint8_t> bytes(size_t{w} * h * 3 / 2);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            bytes[size_t{y} * w + x] = static_cast<uint8_t>(16 + (x + y) * 200 / (w + h));
    for (size_t i = size_t{w} * h; i < bytes.size(); ++i) {
        // k counts from the start of the chroma, and the remainder by w * h / 4 restarts the rows
        // in the second plane. At 1920 x 1080 a plane has 518400 bytes, so k = 519361 is row 1,
        // column 1 of the second plane.
        const size_t k = i - size_t{w} * h, row = (k % (size_t{w} * h / 4)) / (w / 2), col = k % (w / 2);
        // The second plane is 10 brighter, so exchanged planes would give about 28 dB and miss the
        // 35 dB that the scaling test demands.
        bytes[i] = static_cast<uint8_t>(64 + (row + col) * 120 / (w / 2 + h / 2) +
                                        (k >= size_t{w} * h / 4 ? 10 : 0));
    }
    return bytes;
}

CTvnPtr<IContainer> Frame(uint32_t format, uint32_t w, uint32_t h, const TvnRect& valid,
                          const std::vector<uint8_t>& bytes) {
    // Each attribute gets a value that a fresh container would hardly hold by chance, so a lost
    // item shows up in the comparison.
    IContainer* made = nullptr;
    EXPECT_TRUE(CreateFrameContainer(&made));
    SetVideoFrameFormat(made, format);
    SetVideoFrameFormatFlag(made, 1);
    SetVideoFrameSize(made, w, h);
    SetVideoFrameValidRect(made, valid);
    SetVideoFrameRotation(made, 90);
    SetVideoFrameTimestamp(made, 4321);
    made->SetUInt32(kNodeKey, 77);
    // I420, YV12 and NV12 all take w * h * 3 / 2 bytes, so one byte vector serves frames of each
    // format.
    IMemoryBuffer* buffer = test_buffer::make(uint32_t(bytes.size()));
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::copy(bytes.begin(), bytes.end(), data);
    SetVideoFrameBuffer(made, buffer);
    // Gives up the local reference; the frame holds its own from here on.
    buffer->Release();
    return CTvnPtr<IContainer>(made);
}

class video_coordinator : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(GetContent(0)->Init(), CORVANE_OK);
        ITvnUnknown* made = nullptr;
        ASSERT_EQ(GetContent(0)->CreateVideoCoordinator(&made), CORVANE_OK);
        // node_ takes over the creation reference, and the two queries below add one for each
        // interface.
        node_ = CTvnPtr<ITvnUnknown>(made);
        ASSERT_EQ(input_.Query(made, IID_IVideoInput), CORVANE_OK);
        ASSERT_EQ(output_.Query(made, IID_IVideoOutput), CORVANE_OK);
        sink_ = test_node::make();
        sink_->keep_frames = true;
        ASSERT_EQ(output_->Connect(sink_.get()), CORVANE_OK);
    }
    // The link to the sink is cut first, then every reference is dropped, so that nothing of the
    // node is left when the content shuts down.
    void TearDown() override {
        output_->Disconnect();
        input_.Reset();
        output_.Reset();
        node_.Reset();
        sink_.Reset();
        GetContent(0)->Uninit();
    }
    // The frame the sink received last.
    IContainer* Delivered() {
        // The local list is a copy. The returned pointer owns nothing and stays valid because the
        // sink still keeps the frame.
        const auto kept = sink_->kept();
        return kept.empty() ? nullptr : kept.back().get();
    }

    CTvnPtr<ITvnUnknown> node_;
    CTvnPtr<IVideoInput> input_;
    CTvnPtr<IVideoOutput> output_;
    CTvnPtr<test_node> sink_;
};

TEST_F(video_coordinator, frames_larger_than_the_hint_are_cropped_or_scaled_with_their_aspect) {
    struct fit_case {
        const char* name;
        uint32_t format;
        TvnRect valid;
        bool answersHint;
        uint32_t hint[2];
        bool unchanged;
        uint32_t width, height;
    };
    const TvnRect whole{0, 0, 1920, 1080};
    // The smaller ratio of hint to rectangle decides. For 1280 x 1024, 1280 / 1920 is below 1024 /
    // 1080, so the height becomes 1080 * 1280 / 1920 = 720. The rectangle of 1920 x 800 gives
    // 533.3, cut to 533 and lowered to 532. Whether anything is done depends on the frame's size,
    // not the rectangle's: "the frame fits" keeps its uncropped bars, while "crop only" has a
    // fitting rectangle in a frame that is too wide.
    const fit_case cases[] = {
        {"hint 1280x720", VideoPixelFormat_I420, whole, true, {1280, 720}, false, 1280, 720},
        {"hint 1280x1024: width decides", VideoPixelFormat_I420, whole, true, {1280, 1024}, false, 1280, 720},
        {"hint 640x640", VideoPixelFormat_I420, whole, true, {640, 640}, false, 640, 360},
        {"hint 1000x1000: 562.5 truncated",
         VideoPixelFormat_I420,
         whole,
         true,
         {1000, 1000},
         false,
         1000,
         562},
        {"the frame fits", VideoPixelFormat_I420, {0, 140, 1920, 800}, true, {1920, 1080}, true, 1920, 1080},
        {"533 lowered to even",
         VideoPixelFormat_I420,
         {0, 140, 1920, 800},
         true,
         {1280, 720},
         false,
         1280,
         532},
        {"crop only", VideoPixelFormat_I420, {320, 0, 1280, 1080}, true, {1280, 1080}, false, 1280, 1080},
        {"YV12 scaled", VideoPixelFormat_YV12, whole, true, {640, 640}, false, 640, 360},
        {"NV12 passes", VideoPixelFormat_NV12, whole, true, {640, 360}, true, 1920, 1080},
        {"no hint interface: no limit", VideoPixelFormat_I420, whole, false, {640, 360}, true, 1920, 1080},
    };
    const std::vector<uint8_t> bytes = Ramp(1920, 1080);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink_->answers_hint = c.answersHint;
        sink_->hint[0] = c.hint[0];
        sink_->hint[1] = c.hint[1];
        const auto frame = Frame(c.format, 1920, 1080, c.valid, bytes);
        ASSERT_EQ(input_->Deliver(frame.get()), CORVANE_OK);
        IContainer* out = Delivered();
        ASSERT_NE(out, nullptr);
        if (c.unchanged) {
            // The very same container must arrive, not an equal copy.
            EXPECT_EQ(out, frame.get());
            continue;
        }
        ASSERT_NE(out, frame.get());
        const TvnSize size = GetVideoFrameSize(out);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
        // The new frame holds nothing but the old rectangle's picture, so its valid rectangle
        // starts at the origin and fills it.
        const TvnRect valid = GetVideoFrameValidRect(out);
        EXPECT_EQ(valid.x, 0);
        EXPECT_EQ(valid.y, 0);
        EXPECT_EQ(valid.width, int32_t(c.width));
        EXPECT_EQ(valid.height, int32_t(c.height));
        EXPECT_EQ(GetVideoFrameFormat(out), c.format);
        EXPECT_EQ(GetVideoFrameFormatFlag(out), 1u);
        EXPECT_EQ(GetVideoFrameRotation(out), 90u);
        EXPECT_EQ(GetVideoFrameTimestamp(out), 4321u);
        uint32_t key = 0;
        EXPECT_EQ(out->GetUInt32(kNodeKey, &key), CORVANE_OK);
        EXPECT_EQ(key, 77u) << "the node's own keys go along";
        EXPECT_TRUE(IsValidVideoFrame(out, VideoFrameCheck_Memory));
        EXPECT_EQ(GetVideoFrameDataSize(out), c.width * c.height * 3 / 2);
    }
}

TEST_F(video_coordinator, a_crop_copies_the_rectangle_in_the_frames_plane_order) {
    const uint32_t w = 64, h = 32;
    std::vector<uint8_t> bytes(w * h * 3 / 2);
    // Rows of 64 bytes advance i * 13 by 832, so without i / 64 every fourth row would be
    // identical and a crop four rows off would go unnoticed.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + i / 64);
    sink_->answers_hint = true;
    sink_->hint[0] = 40;
    // The 64 columns exceed the hint's 40 while the 40 x 24 rectangle fits, so the node crops
    // without scaling and exact bytes can be expected.
    sink_->hint[1] = 32;
    const TvnRect valid{8, 4, 40, 24};
    for (uint32_t format : {uint32_t(VideoPixelFormat_I420), uint32_t(VideoPixelFormat_YV12)}) {
        SCOPED_TRACE(format == VideoPixelFormat_I420 ? "I420" : "YV12");
        const auto frame = Frame(format, w, h, valid, bytes);
        ASSERT_EQ(input_->Deliver(frame.get()), CORVANE_OK);
        IContainer* out = Delivered();
        ASSERT_NE(out, frame.get());
        const uint8_t* got = GetVideoFrameData(out);
        // The rectangle of each plane, tightly packed, the planes in the frame's own order.
        std::vector<uint8_t> expected;
        for (uint32_t y = 0; y < 24; ++y)
            expected.insert(expected.end(), bytes.begin() + (4 + y) * w + 8,
                            bytes.begin() + (4 + y) * w + 48);
        // Chroma halves the rectangle: rows 2 to 13 and columns 4 to 23 of each plane. The planes
        // are taken in memory order, so the same expectation serves both formats.
        for (size_t plane : {size_t{w} * h, size_t{w} * h * 5 / 4})
            for (uint32_t y = 0; y < 12; ++y)
                expected.insert(expected.end(), bytes.begin() + plane + (2 + y) * (w / 2) + 4,
                                bytes.begin() + plane + (2 + y) * (w / 2) + 24);
        EXPECT_EQ(std::vector<uint8_t>(got, got + expected.size()), expected);
    }
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    // Equal pictures would divide by zero and get 99 instead. As a scale for the limit of 35 dB:
    // an error of 4 in every byte gives about 36, an error of 5 about 34.
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

TEST_F(video_coordinator, scaled_pictures_come_close_to_libswscales_bilinear_scale) {
    const uint32_t w = 1920, h = 1080, ow = 1280, oh = 532;
    const std::vector<uint8_t> bytes = Ramp(w, h);
    sink_->answers_hint = true;
    sink_->hint[0] = 1280;
    sink_->hint[1] = 720;
    const TvnRect valid{0, 140, 1920, 800};
    const auto frame = Frame(VideoPixelFormat_I420, w, h, valid, bytes);
    ASSERT_EQ(input_->Deliver(frame.get()), CORVANE_OK);
    const uint8_t* got = GetVideoFrameData(Delivered());
    ASSERT_EQ(GetVideoFrameSize(Delivered()).height, oh);

    SwsContext* sws = sws_getContext(1920, 800, AV_PIX_FMT_YUV420P, int(ow), int(oh), AV_PIX_FMT_YUV420P,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    // The source pointers start at the valid rectangle, luma row 140 and chroma row 70. The
    // strides stay those of the whole frame.
    const uint8_t* in[3] = {bytes.data() + 140 * w, bytes.data() + w * h + 70 * (w / 2),
                            bytes.data() + w * h * 5 / 4 + 70 * (w / 2)};
    const int inStride[3] = {int(w), int(w / 2), int(w / 2)};
    std::vector<uint8_t> peer(ow * oh * 3 / 2);
    uint8_t* outPlanes[3] = {peer.data(), peer.data() + ow * oh, peer.data() + ow * oh * 5 / 4};
    const int outStride[3] = {int(ow), int(ow / 2), int(ow / 2)};
    ASSERT_EQ(sws_scale(sws, in, inStride, 0, 800, outPlanes, outStride), int(oh));
    sws_freeContext(sws);
    EXPECT_GE(Psnr(got, peer.data(), ow * oh), 35.0) << "luma";
    // Both chroma planes are measured together: two of ow * oh / 4 bytes make ow * oh / 2.
    EXPECT_GE(Psnr(got + ow * oh, peer.data() + ow * oh, ow * oh / 2), 35.0) << "chroma";
}

class test_accel_frame final : public CTvnUnknown, public IVideoAccelFrame {
public:
    TVN_DECLARE_UNKNOWN
    int32_t GetSharedHandle(void** out) override {
        *out = nullptr;  // no surface: a memory check would refuse the frame
        return CORVANE_OK;
    }
};

int32_t test_accel_frame::QueryInterface(const TVNGUID& iid, void** out) {
    // The cast selects the interface's own base, whose address may differ from that of the
    // object's other bases.
    if (IsEqualTvnGuid(iid, IID_IVideoAccelFrame)) return CopyOut(static_cast<IVideoAccelFrame*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

TEST_F(video_coordinator, gpu_frames_pass_unchecked_and_invalid_frames_are_refused) {
    sink_->answers_hint = true;
    // A limit this small would change any larger frame the node examined.
    sink_->hint[0] = sink_->hint[1] = 16;
    IContainer* made = nullptr;
    ASSERT_TRUE(CreateFrameContainer(&made));
    const CTvnPtr<IContainer> gpu(made);
    auto* accel = new test_accel_frame;
    accel->AddRef();
    SetVideoFrameAccelFrame(made, static_cast<IVideoAccelFrame*>(accel));
    // Leaves the frame as the holder of the object.
    accel->Release();
    ASSERT_EQ(input_->Deliver(made), CORVANE_OK);
    EXPECT_EQ(Delivered(), made);

    IContainer* empty = nullptr;
    ASSERT_TRUE(CreateFrameContainer(&empty));
    const CTvnPtr<IContainer> invalid(empty);
    EXPECT_EQ(input_->Deliver(empty), CORVANE_E_INVALIDARG);
    // The one entry is the GPU frame from before.
    EXPECT_EQ(sink_->received().size(), 1u) << "nothing delivered";

    // Unconnected: valid frames are dropped; the acceleration query answers for no input.
    output_->Disconnect();
    const auto frame = Frame(VideoPixelFormat_I420, 64, 32, {0, 0, 64, 32}, std::vector<uint8_t>(64 * 48));
    // Having no receiver is not an error: the call succeeds and the frame is let go.
    EXPECT_EQ(input_->Deliver(frame.get()), CORVANE_OK);
    CTvnPtr<IVideoAccelInput> query;
    ASSERT_EQ(query.Query(node_.get(), IID_IVideoAccelInput), CORVANE_OK);
    // Starts at 0, so the 1 below must have been written by the query.
    uint32_t mode = 0, device[2] = {0, 0};
    EXPECT_EQ(query->QueryAccelSupport(&mode, device), CORVANE_OK);
    EXPECT_EQ(mode, 1u);
}

TEST(video_coordinator_creation, holds_the_shared_frame_allocator_by_reference_not_by_use) {
    ITvnUnknown* made = nullptr;
    EXPECT_EQ(GetContent(0)->CreateVideoCoordinator(&made), CORVANE_E_NOTINITIALIZED);
    // The free function works without the content's Init, which the method above insists on.
    ASSERT_EQ(CreateVideoCoordinator(&made), CORVANE_OK);
    const CTvnPtr<ITvnUnknown> node(made);
    EXPECT_EQ(CGlobalContext::Instance().GetSlotUsers(1), 0u) << "the user count went back at once";
    CFrameBufferAllocatorGuard shared;
    ASSERT_NE(shared.Get(), nullptr);
    shared.Get()->AddRef();
    // Release returns the references that remain after the temporary one is gone. The count is a
    // lower bound, since other holders may add to it.
    EXPECT_GE(shared.Get()->Release(), 2u) << "the context's reference and the coordinator's";
}

}  // namespace
