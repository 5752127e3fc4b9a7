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
namespace draw_gdi_yuv_test {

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

// Content held by the caller is read when the picture is drawn, straight into the context
// where the placement allows: whatever the placement, the context shows what it shows for
// the same content copied in, and a new update shows the new content.
TEST(draw_gdi_yuv, held_content_draws_what_copied_content_draws) {
    struct placement {
        const char* name;
        CorvaneRect valid, source, dest;
        const CorvaneRect* clip;
    };
    const CorvaneRect clip{10, 6, 21, 17};
    const placement placements[] = {
        {"1:1 from the origin", {0, 0, kW, kH}, {0, 0, 64, 48}, {0, 0, 64, 48}, nullptr},
        {"part outside, even shift", {0, 0, kW, kH}, {0, 0, 40, 30}, {-6, -4, 40, 30}, nullptr},
        {"part outside, odd shift", {0, 0, kW, kH}, {0, 0, 40, 30}, {-5, -3, 40, 30}, nullptr},
        {"past the right and bottom", {0, 0, kW, kH}, {2, 2, 50, 40}, {30, 20, 50, 40}, nullptr},
        {"odd valid rectangle", {3, 5, 41, 27}, {0, 0, 41, 27}, {7, 9, 41, 27}, nullptr},
        {"even valid rectangle, clipped", {4, 6, 40, 26}, {0, 0, 40, 26}, {1, 2, 40, 26}, &clip},
        {"scaled", {0, 0, kW, kH}, {0, 0, kW, kH}, {0, 0, 64, 48}, nullptr},
        {"mirrored", {0, 0, kW, kH}, {0, 0, 64, 48}, {63, 0, -64, 48}, nullptr},
    };
    const uint32_t formats[] = {DrawPixelFormat_I420, DrawPixelFormat_NV12, DrawPixelFormat_YUY2};
    for (uint32_t format : formats) {
        std::vector<uint8_t> first, unused(size_t(kW) * kH * 4);
        ASSERT_TRUE(build(format, true, &first, &unused));
        std::vector<uint8_t> second = first;
        for (uint8_t& b : second) b ^= 0x5A;
        for (const placement& p : placements) {
            SCOPED_TRACE(testing::Message() << "format " << format << ", " << p.name);
            // Draws `content` twice over a grey fill, the second time without an update.
            const auto draw = [&](test::MemoryContext& m, IDrawPicture* picture) {
                const uint8_t grey[3] = {90, 90, 90};
                for (int pass = 0; pass < 2; ++pass) {
                    m.context->BeginDraw();
                    m.context->FillRect({0, 0, 64, 48}, grey);
                    if (p.clip != nullptr) m.context->SetClipRect(*p.clip);
                    picture->Draw(p.source, 0, 0, 0, 255, p.dest);
                    picture->Render();
                    m.context->EndDraw();
                }
                return m.read();
            };
            test::MemoryContext copied(64, 48), held(64, 48);
            IDrawPicture* raw = nullptr;
            ASSERT_EQ(copied.context->CreateDrawPicture(format, DrawColorRange_Limited, {kW, kH}, p.valid, 1, 0, &raw),
                      CORVANE_OK);
            test::Ref<IDrawPicture> copy(raw);
            ASSERT_EQ(held.context->CreateDrawPicture(format, DrawColorRange_Limited, {kW, kH}, p.valid, 1, 0, &raw),
                      CORVANE_OK);
            test::Ref<IDrawPicture> holding(raw);
            void* part = nullptr;
            ASSERT_EQ(holding->QueryInterface(IID_IDrawPicture_HeldContent, &part), CORVANE_OK);
            test::Ref<IDrawPicture_HeldContent> reader(static_cast<IDrawPicture_HeldContent*>(part));

            for (const std::vector<uint8_t>* content : {&first, &second}) {
                ASSERT_TRUE(copy->UpdateContent(content->data()));
                ASSERT_TRUE(reader->UpdateHeldContent(content->data()));
                const test::Rgb expected = draw(copied, copy.get());
                EXPECT_EQ(draw(held, holding.get()).px, expected.px) << (content == &first ? "first" : "second");
            }
        }
    }
}

}  // namespace
}  // namespace Corvane
