// A capturer's frame shaping: the valid rectangle cropped to 4:3 or 16:9 on the even grid,
// centred, and the rotation stamp of each mode; and the capturer the application feeds,
// which shapes every picture it delivers that way.
#include <gtest/gtest.h>

#include <vector>

#include "source/content.h"
#include "source/dummy_video_capturer.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/video_cap_shaping.h"
#include "tests/source/fake_services.h"
#include "tests/source/test_nodes.h"

namespace video_cap_shaping_test {

using namespace Corvane;
using miravon::test::fake_clock;
using miravon::test::test_node;

// Exercises the crop and rotation helpers directly on bare frames, then the complete capturer
// through the interfaces an application queries from it. Frames made here carry a size but no
// picture memory, which is enough where only the valid rectangle and the rotation are read back.
// The fixture shares one clock, allocator, sink and picture; a delivered picture goes in through
// external_, is shaped by the capturer and arrives in the sink, where the tests inspect it. SetUp
// connects the sink, but pictures reach it only between Start and Stop.
CTvnPtr<IContainer> SizedFrame(uint32_t w, uint32_t h) {
    IContainer* made = nullptr;
    EXPECT_TRUE(CreateFrameContainer(&made));
    SetVideoFrameSize(made, w, h);
    return CTvnPtr<IContainer>(made);
}

TEST(capture_shaping, crops_the_valid_rectangle_to_the_modes_aspect_on_the_even_grid) {
    // Mode 1 asks for 4:3 and mode 2 for 16:9; modes 0 and 5 leave the rectangle whole. At 1920 x
    // 1080 the height limits 4:3 to 1080 * 4 / 3 = 1440 columns, so x is (1920 - 1440) / 2 = 240.
    const struct {
        uint32_t mode, w, h;
        TvnRect want;
    } cases[] = {
        {1, 1920, 1080, {240, 0, 1440, 1080}},
        {2, 640, 480, {0, 60, 640, 360}},
        {1, 6, 6, {0, 0, 6, 6}},  // smaller than 8 x 6: unchanged
        {2, 1280, 720, {0, 0, 1280, 720}},
        {1, 642, 480, {0, 0, 640, 480}},  // x 1 lowered to 0
        {0, 1920, 1080, {0, 0, 1920, 1080}},
        {5, 1920, 1080, {0, 0, 1920, 1080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " on " << c.w << " x " << c.h);
        CVideoCapCropping crop;
        crop.SetMode(c.mode);
        const auto frame = SizedFrame(c.w, c.h);
        crop.Apply(frame.get());
        // The container already carries the first call's rectangle, so the result must also
        // survive a second pass: 1440 x 1080 is 4:3 and must not shrink again.
        crop.Apply(frame.get());  // a second frame of the same size: the same crop
        const TvnRect got = GetVideoFrameValidRect(frame.get());
        EXPECT_EQ(got.x, c.want.x);
        EXPECT_EQ(got.y, c.want.y);
        EXPECT_EQ(got.width, c.want.width);
        EXPECT_EQ(got.height, c.want.height);
    }
    // A rectangle that does not start at the origin stays centred within itself.
    TvnRect out;
    // 384 x 216 is twelve steps of 32 x 18, the smallest 16:9 size with two even sides. The full
    // width would give 400 x 225, whose height is odd.
    ASSERT_TRUE(CropRectToAspect(16, 9, {100, 50, 400, 400}, &out));
    EXPECT_EQ(out.x, 100 + (400 - 384) / 2);
    EXPECT_EQ(out.y, 50 + (400 - 216) / 2);
    EXPECT_EQ(out.width, 384);
    CVideoCapCropping crop;
    crop.SetMode(2);
    EXPECT_TRUE(crop.ComputeCrop({0, 0, 640, 480}, &out));
    crop.SetMode(1);  // a new mode computes again for the same rectangle
    EXPECT_TRUE(crop.ComputeCrop({0, 0, 640, 480}, &out));
    // Mode 2 makes this height 360, so 480 shows that the earlier mode's result was not reused.
    EXPECT_EQ(out.height, 480);
}

TEST(capture_shaping, stamps_the_rotation_of_each_mode) {
    const struct {
        uint32_t mode, degrees;
    } cases[] = {{0, 0}, {1, 90}, {2, 180}, {3, 270}, {7, 0}};
    for (const auto& c : cases) {
        CVideoCapRotation rotation;
        rotation.SetMode(c.mode);
        const auto frame = SizedFrame(64, 48);
        // The frame starts at 90 degrees so that modes 0 and 7 must write 0 rather than leave the
        // value alone, and mode 1 must replace it rather than add to it.
        SetVideoFrameRotation(frame.get(), 90);
        rotation.Apply(frame.get());
        EXPECT_EQ(GetVideoFrameRotation(frame.get()), c.degrees) << "mode " << c.mode;
    }
}

class dummy_capturer : public testing::Test {
protected:
    void SetUp() override {
        IMemoryBufferAllocator* allocator = nullptr;
        ASSERT_EQ(CreateMemoryBufferAllocator(16, &allocator), CORVANE_OK);
        // The smart pointer takes over the creation reference; the raw pointer stays valid for the
        // call below because allocator_ lives as long as the fixture.
        allocator_ = CTvnPtr<IMemoryBufferAllocator>(allocator);
        const CaptureFormatDesc desc{VideoPixelFormat_I420, 1, 640, 480};
        IVideoCapturer* made = nullptr;
        ASSERT_EQ(CreateDummyVideoCapturer(&desc, 15.0f, clock_.get(), allocator, &made), CORVANE_OK);
        capturer_ = CTvnPtr<IVideoCapturer>(made);
        ASSERT_EQ(external_.Query(made, IID_IVideoCapturer_ExternalSource), CORVANE_OK);
        // Set before any delivery, because the tests read whole containers back through kept().
        sink_->keep_frames = true;
        ASSERT_EQ(made->Connect(sink_.get()), CORVANE_OK);
    }

    CTvnPtr<fake_clock> clock_ = fake_clock::make(500);
    CTvnPtr<IMemoryBufferAllocator> allocator_;
    CTvnPtr<test_node> sink_ = test_node::make();
    CTvnPtr<IVideoCapturer> capturer_;
    CTvnPtr<IVideoCapturer_ExternalSource> external_;
    // One I420 picture of 640 x 480 takes 640 * 480 * 3 / 2 = 460800 bytes. The uniform fill makes
    // a later change of one byte easy to notice.
    std::vector<uint8_t> picture_ = std::vector<uint8_t>(640 * 480 * 3 / 2, 0x33);
};

TEST_F(dummy_capturer, delivers_a_copy_of_each_whole_picture_only_while_running) {
    EXPECT_EQ(external_->DeliverExternalFrame(picture_.data(), 460800), CORVANE_OK);
    EXPECT_TRUE(sink_->received().empty()) << "not started: dropped";
    ASSERT_EQ(capturer_->Start(), CORVANE_OK);
    // One byte short of a whole picture is refused, while a whole picture outside the running
    // state is dropped and still answered with success.
    EXPECT_EQ(external_->DeliverExternalFrame(picture_.data(), 460799), CORVANE_E_INVALIDARG);
    EXPECT_EQ(external_->DeliverExternalFrame(nullptr, 460800), CORVANE_E_INVALIDARG);
    // Moved on from the 500 the clock was made with, so the stamp must be read at delivery and not
    // at creation.
    clock_->now = 640;
    ASSERT_EQ(external_->DeliverExternalFrame(picture_.data(), 460800), CORVANE_OK);
    // Changed after delivery: a frame that merely pointed at picture_ would show 0x44 below.
    picture_[0] = 0x44;
    ASSERT_EQ(capturer_->Stop(), CORVANE_OK);
    EXPECT_EQ(external_->DeliverExternalFrame(picture_.data(), 460800), CORVANE_OK);

    const auto got = sink_->received();
    // Of three whole pictures, those before Start and after Stop are missing.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 640u) << "stamped with the clock";
    IContainer* frame = sink_->kept()[0].get();
    EXPECT_TRUE(IsValidVideoFrame(frame, VideoFrameCheck_Memory));
    EXPECT_EQ(GetVideoFrameFormat(frame), uint32_t(VideoPixelFormat_I420));
    EXPECT_EQ(GetVideoFrameFormatFlag(frame), 1u);
    EXPECT_EQ(GetVideoFrameDataSize(frame), 460800u);
    EXPECT_EQ(GetVideoFrameData(frame)[0], 0x33) << "a copy, not the caller's memory";
    float rate = 0;
    EXPECT_EQ(frame->GetFloat(VFKEY_FRAME_RATE, &rate), CORVANE_OK);
    EXPECT_EQ(rate, 15.0f);
    EXPECT_EQ(GetVideoFrameRotation(frame), 0u);
    EXPECT_EQ(GetVideoFrameValidRect(frame).height, 480) << "no crop in mode 0";
}

TEST_F(dummy_capturer, crops_and_turns_by_its_modes) {
    CTvnPtr<IVideoCapCropping> crop;
    CTvnPtr<IVideoCapRotation> rotation;
    ASSERT_EQ(crop.Query(capturer_.get(), IID_IVideoCapCropping), CORVANE_OK);
    ASSERT_EQ(rotation.Query(capturer_.get(), IID_IVideoCapRotation), CORVANE_OK);
    ASSERT_EQ(crop->SetCropMode(2), CORVANE_OK);
    ASSERT_EQ(rotation->SetRotationMode(2), CORVANE_OK);
    uint32_t mode = 0;
    EXPECT_EQ(crop->GetCropMode(&mode), CORVANE_OK);
    EXPECT_EQ(mode, 2u);
    EXPECT_EQ(rotation->GetRotationMode(&mode), CORVANE_OK);
    EXPECT_EQ(mode, 2u);
    EXPECT_EQ(crop->GetCropMode(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(rotation->GetRotationMode(nullptr), CORVANE_E_INVALIDARG);
    ASSERT_EQ(capturer_->Start(), CORVANE_OK);
    ASSERT_EQ(external_->DeliverExternalFrame(picture_.data(), 460800), CORVANE_OK);
    // The mode changes while the capturer runs and applies from the next picture on; the frame
    // already delivered keeps its 360 rows.
    ASSERT_EQ(crop->SetCropMode(1), CORVANE_OK);
    ASSERT_EQ(external_->DeliverExternalFrame(picture_.data(), 460800), CORVANE_OK);

    const auto kept = sink_->kept();
    ASSERT_EQ(kept.size(), 2u);
    const TvnRect wide = GetVideoFrameValidRect(kept[0].get());
    EXPECT_EQ(wide.y, 60);
    EXPECT_EQ(wide.height, 360);
    EXPECT_EQ(GetVideoFrameValidRect(kept[1].get()).height, 480) << "4:3 fills a 640 x 480 picture";
    EXPECT_EQ(GetVideoFrameRotation(kept[0].get()), 180u);
}

TEST_F(dummy_capturer, reports_its_format_and_refuses_bad_descriptions) {
    float rate = 0;
    // Either output may be null, but not both.
    EXPECT_EQ(capturer_->GetCaptureFormat(nullptr, &rate), CORVANE_OK);
    EXPECT_EQ(rate, 15.0f);
    CaptureFormatDesc desc;
    EXPECT_EQ(capturer_->GetCaptureFormat(&desc, nullptr), CORVANE_OK);
    EXPECT_EQ(desc.width, 640u);
    EXPECT_EQ(desc.flag, 1u);
    EXPECT_EQ(capturer_->GetCaptureFormat(nullptr, nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(capturer_->SetDeviceOption(1, nullptr), CORVANE_E_NOTIMPL);
    CTvnPtr<IVideoOutput> output;
    EXPECT_EQ(output.Query(capturer_.get(), IID_IVideoOutput), CORVANE_OK);

    // Each description breaks one rule: the first has an odd width, the second a flag of 2.
    const CaptureFormatDesc odd{VideoPixelFormat_I420, 0, 639, 480}, flag2{VideoPixelFormat_I420, 2, 640, 480};
    IVideoCapturer* made = nullptr;
    EXPECT_EQ(CreateDummyVideoCapturer(&odd, 15, clock_.get(), allocator_.get(), &made), CORVANE_E_FAIL);
    EXPECT_EQ(CreateDummyVideoCapturer(&flag2, 15, clock_.get(), allocator_.get(), &made), CORVANE_E_FAIL);
    EXPECT_EQ(CreateDummyVideoCapturer(nullptr, 15, clock_.get(), allocator_.get(), &made), CORVANE_E_FAIL);
    EXPECT_EQ(CreateDummyVideoCapturer(&desc, 15, nullptr, allocator_.get(), &made), CORVANE_E_FAIL);
    // A null result pointer is the caller's error and has its own code, unlike the bad
    // descriptions and the missing clock above.
    EXPECT_EQ(CreateDummyVideoCapturer(&desc, 15, clock_.get(), allocator_.get(), nullptr), CORVANE_E_INVALIDARG);
    // None of the refused calls may have written to the result.
    EXPECT_EQ(made, nullptr);

    ASSERT_EQ(GetContent(0)->Init(), CORVANE_OK);
    EXPECT_EQ(GetContent(0)->CreateDummyVideoCapturer(&odd, 30, &made), CORVANE_E_FAIL);
    ASSERT_EQ(GetContent(0)->CreateDummyVideoCapturer(&desc, 30, &made), CORVANE_OK);
    // The capturer is released before the content that made it is shut down.
    made->Release();
    GetContent(0)->Uninit();
}

}  // namespace
