// A capturer's frame shaping: the valid rectangle cropped to 4:3 or 16:9 on the even grid,
// centred, and the rotation stamp of each mode.
#include <gtest/gtest.h>

#include "source/frame_attributes.h"
#include "source/video_cap_shaping.h"

namespace {

using namespace Corvane;

CTvnPtr<IContainer> SizedFrame(uint32_t w, uint32_t h) {
    IContainer* made = nullptr;
    EXPECT_TRUE(CreateFrameContainer(&made));
    SetVideoFrameSize(made, w, h);
    return CTvnPtr<IContainer>(made);
}

TEST(capture_shaping, crops_the_valid_rectangle_to_the_modes_aspect_on_the_even_grid) {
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
        crop.Apply(frame.get());  // a second frame of the same size: the same crop
        const TvnRect got = GetVideoFrameValidRect(frame.get());
        EXPECT_EQ(got.x, c.want.x);
        EXPECT_EQ(got.y, c.want.y);
        EXPECT_EQ(got.width, c.want.width);
        EXPECT_EQ(got.height, c.want.height);
    }
    // A rectangle that does not start at the origin stays centred within itself.
    TvnRect out;
    ASSERT_TRUE(CropRectToAspect(16, 9, {100, 50, 400, 400}, &out));
    EXPECT_EQ(out.x, 100 + (400 - 384) / 2);
    EXPECT_EQ(out.y, 50 + (400 - 216) / 2);
    EXPECT_EQ(out.width, 384);
    CVideoCapCropping crop;
    crop.SetMode(2);
    EXPECT_TRUE(crop.ComputeCrop({0, 0, 640, 480}, &out));
    crop.SetMode(1);  // a new mode computes again for the same rectangle
    EXPECT_TRUE(crop.ComputeCrop({0, 0, 640, 480}, &out));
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
        SetVideoFrameRotation(frame.get(), 90);
        rotation.Apply(frame.get());
        EXPECT_EQ(GetVideoFrameRotation(frame.get()), c.degrees) << "mode " << c.mode;
    }
}

}  // namespace
