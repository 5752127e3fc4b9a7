// Every YUV layout of the draw contract in both colour ranges, drawn 1:1 into memory from an
// odd source rectangle and read back with GetBitmap, beside libyuv's conversions (and, for
// limited-range I420, libswscale's, as the window renderer stand-in is checked).
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "gdi_test_support.h"
#include "source/windows/draw_gdi.h"
#include "yuv_test_pictures.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace Corvane {
namespace {

using test::build;
using test::kH;
using test::kW;

int worst_distance(const test::Rgb& got, const std::vector<uint8_t>& bgra, CorvaneRect part) {
    int worst = 0;
    for (int32_t r = 0; r < part.height; ++r)
        for (int32_t c = 0; c < part.width; ++c) {
            const uint32_t ours = got.at(c, r);
            const uint8_t* ref = &bgra[(size_t(part.y + r) * kW + size_t(part.x + c)) * 4];
            for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int((ours >> (8 * k)) & 0xFF) - int(ref[k])));
        }
    return worst;
}

// `part` of a picture of `format` drawn 1:1 into a memory context of its size, read back.
test::Rgb draw_part(uint32_t format, uint32_t range, const std::vector<uint8_t>& content, CorvaneRect part) {
    test::MemoryContext m(part.width, part.height);
    IDrawPicture* raw = nullptr;
    if (!m.context || m.context->CreateDrawPicture(format, range, {kW, kH}, part, 1, 0, &raw) != CORVANE_OK) return {};
    test::Ref<IDrawPicture> picture(raw);
    if (!picture->UpdateContent(content.data())) return {};
    m.context->BeginDraw();
    picture->Draw({0, 0, part.width, part.height}, 0, 0, 0, 255, {0, 0, part.width, part.height});
    picture->Render();
    m.context->EndDraw();
    return m.read();
}

TEST(draw_gdi_yuv, every_layout_in_both_ranges_matches_libyuv) {
    const CorvaneRect part{3, 5, 41, 27};
    const uint32_t formats[] = {DrawPixelFormat_I420, DrawPixelFormat_YV12, DrawPixelFormat_YUY2, DrawPixelFormat_UYVY,
                                DrawPixelFormat_NV12, DrawPixelFormat_I444, DrawPixelFormat_I420A};
    for (uint32_t format : formats) {
        for (uint32_t range : {uint32_t(DrawColorRange_Limited), uint32_t(DrawColorRange_Full)}) {
            SCOPED_TRACE(testing::Message() << "format " << format << " range " << range);
            std::vector<uint8_t> content, reference(size_t(kW) * kH * 4);
            // I420A is premultiplied after the conversion by a shift (c · a >> 8), which differs
            // from libyuv's attenuation (about c · a / 255) by up to 2 on its own: the reference
            // is libyuv's straight colour premultiplied the same way, so that the conversion
            // keeps the bound of the other layouts.
            const bool alpha = format == DrawPixelFormat_I420A;
            test::YuvPictureStyle style;
            style.attenuateAlpha = !alpha;
            ASSERT_TRUE(build(format, range == DrawColorRange_Limited, &content, &reference, style));
            if (alpha) {
                const uint8_t* a = content.data() + content.size() - size_t(kW) * kH;
                for (size_t i = 0; i < size_t(kW) * kH; ++i)
                    for (int k = 0; k < 3; ++k) reference[4 * i + k] = uint8_t(reference[4 * i + k] * a[i] >> 8);
            }
            const test::Rgb got = draw_part(format, range, content, part);
            ASSERT_EQ(got.px.size(), size_t(part.width) * size_t(part.height));
            EXPECT_LE(worst_distance(got, reference, part), 2);
        }
    }
}

TEST(draw_gdi_yuv, limited_i420_agrees_with_libswscale) {
    std::vector<uint8_t> content, unused(size_t(kW) * kH * 4);
    ASSERT_TRUE(build(DrawPixelFormat_I420, true, &content, &unused));
    SwsContext* sws =
        sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    std::vector<uint8_t> expected(size_t(kW) * kH * 4);
    const uint8_t* planes[3] = {content.data(), content.data() + kW * kH, content.data() + kW * kH * 5 / 4};
    const int strides[3] = {kW, kW / 2, kW / 2};
    uint8_t* outPlanes[1] = {expected.data()};
    const int outStrides[1] = {kW * 4};
    ASSERT_EQ(sws_scale(sws, planes, strides, 0, kH, outPlanes, outStrides), kH);
    sws_freeContext(sws);

    const CorvaneRect parts[] = {{0, 0, kW, kH}, {3, 5, 41, 27}, {kW - 1, 0, 1, kH}};
    for (const CorvaneRect& part : parts) {
        SCOPED_TRACE(testing::Message() << part.x << "," << part.y << " " << part.width << "x" << part.height);
        const test::Rgb got = draw_part(DrawPixelFormat_I420, DrawColorRange_Limited, content, part);
        ASSERT_EQ(got.px.size(), size_t(part.width) * size_t(part.height));
        // libswscale rounds its own way: libyuv itself lies up to 4 from it on random pictures.
        EXPECT_LE(worst_distance(got, expected, part), 4);
    }
}

}  // namespace
}  // namespace Corvane
