// The effector turns a turned frame upright as libyuv's I420Rotate does, sample for sample:
// an effect that covers nothing leaves the front end's picture as it is.
#include <gtest/gtest.h>

#include <libyuv/rotate.h>

#include <cstring>
#include <vector>

#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/image_kernels.h"
#include "source/video_reshaper.h"
#include "tests/source/background_frames.h"
#include "tests/source/test_nodes.h"

namespace Corvane {
namespace video_reshaper_peer_test {

using miravon::test::make_object;
using miravon::test::make_picture;
using miravon::test::plain_allocator;
using miravon::test::test_node;

// Each row fills a frame with patterned planes, sends it through an effector whose single effect
// covers nothing, and compares the output with I420Rotate run on the same input planes. Whatever
// differs must therefore come from turning or padding in the front end, not from drawing.
TEST(video_effector_peer, turns_pictures_upright_as_libyuv) {
    const struct {
        uint32_t rotation;
        libyuv::RotationMode mode;
        uint32_t width, height;  // of the frame as stored
    } rows[] = {{90, libyuv::kRotate90, 64, 48},
                {180, libyuv::kRotate180, 64, 48},
                {270, libyuv::kRotate270, 64, 48},
                {0, libyuv::kRotate0, 64, 48},
                {90, libyuv::kRotate90, 48, 32},
                // Padded to 48 x 32 before turning: the valid rectangle keeps to the picture.
                {90, libyuv::kRotate90, 40, 24},
                {270, libyuv::kRotate270, 40, 24},
                {180, libyuv::kRotate180, 40, 24}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rotation);
        const uint32_t w = row.width, h = row.height;
        const auto frame =
            make_picture({.width = w, .height = h, .rotation = row.rotation, .repeated = false});
        const I420PlanesAt in(GetVideoFrameData(frame.get()), w, h);
        // At w = 64 a row advances by 64 * 7 = 448, which is 192 modulo 256, so i * 7 alone would
        // repeat every fourth row. Adding the row number makes row 4 start at 4 instead of 0, and
        // misplaced rows show up.
        for (uint32_t i = 0; i < w * h; ++i)
            in.y[i] = static_cast<uint8_t>(i * 7 + i / w);
        // The two chroma planes get different patterns, so swapped planes would not compare equal.
        for (uint32_t i = 0; i < w * h / 4; ++i) {
            in.u[i] = static_cast<uint8_t>(i * 3);
            in.v[i] = static_cast<uint8_t>(255 - i * 5);
        }

        const auto node = make_object<CVideoEffector>();
        ASSERT_TRUE(node->Init(plain_allocator().get()));
        const auto sink = test_node::make();
        sink->keep_frames = true;
        node->Connect(sink.get());
        static const uint8_t overlay[4 * 4 * 5 / 2] = {};
        // Left equals right and top equals bottom, so nothing is drawn. The effect is still
        // needed: with an empty table the effector passes the input frame itself and would turn
        // nothing.
        const VideoEffect nothing{overlay, 4, 4, 0.5f, 0.5f, 0.5f, 0.5f};
        ASSERT_EQ(node->SetVideoEffect(1, &nothing), CORVANE_OK);
        ASSERT_EQ(node->Deliver(frame.get()), CORVANE_OK);
        ASSERT_EQ(sink->received().size(), 1u);
        IContainer* out = sink->received()[0].frame;

        const bool quarter = row.rotation == 90 || row.rotation == 270;
        // A quarter turn swaps the sides: 64 x 48 comes out as 48 x 64, while 180 and 0 keep them.
        const uint32_t ow = quarter ? h : w, oh = quarter ? w : h;
        std::vector<uint8_t> expected(size_t{ow} * oh * 3 / 2);
        const I420PlanesAt e(expected.data(), ow, oh);
        ASSERT_EQ(libyuv::I420Rotate(in.y, int(w), in.u, int(w / 2), in.v, int(w / 2), e.y, int(ow), e.u,
                                     int(ow / 2), e.v, int(ow / 2), int(w), int(h), row.mode),
                  0);
        const TvnRect valid = GetVideoFrameValidRect(out);
        ASSERT_EQ(valid.width, int32_t(ow));
        ASSERT_EQ(valid.height, int32_t(oh));
        const TvnSize size = GetVideoFrameSize(out);
        // The output may be larger than the picture, so the planes are addressed with the full
        // frame's size and start at the valid rectangle's corner.
        const I420PlanesAt got(GetVideoFrameData(out), size.width, size.height, uint32_t(valid.x),
                               uint32_t(valid.y));
        // Only ow bytes of each row are compared, which leaves padding out. Chroma rows are
        // compared on even y because one of them serves two luma rows.
        size_t differ = 0;
        for (uint32_t y = 0; y < oh; ++y) {
            differ += std::memcmp(got.y + size_t{y} * got.lumaStride, e.y + size_t{y} * ow, ow) != 0;
            if (y % 2 == 0) {
                differ += std::memcmp(got.u + size_t{y / 2} * got.chromaStride,
                                      e.u + size_t{y / 2} * (ow / 2), ow / 2) != 0;
                differ += std::memcmp(got.v + size_t{y / 2} * got.chromaStride,
                                      e.v + size_t{y / 2} * (ow / 2), ow / 2) != 0;
            }
        }
        EXPECT_EQ(differ, 0u) << "rows that differ";
    }
}

}  // namespace
}  // namespace Corvane
