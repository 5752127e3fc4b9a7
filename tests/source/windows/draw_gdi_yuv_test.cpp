// Every YUV layout of the draw contract in both colour ranges, drawn 1:1 into memory from an
// odd source rectangle and read back with GetBitmap, beside libyuv's conversions (and, for
// limited-range I420, libswscale's, as the window renderer stand-in is checked).
#include <gtest/gtest.h>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "gdi_test_support.h"
#include "source/windows/draw_gdi.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace Corvane {
namespace {

constexpr int32_t kW = 96, kH = 64;

struct Planes {
    std::vector<uint8_t> y, u, v, a;  // u, v: (w/2) × (h/2), or w × h for 4:4:4
};

Planes random_planes(bool full444, uint32_t seed) {
    std::mt19937 random(seed);
    const size_t luma = size_t(kW) * kH, chroma = full444 ? luma : luma / 4;
    Planes p{std::vector<uint8_t>(luma), std::vector<uint8_t>(chroma), std::vector<uint8_t>(chroma),
             std::vector<uint8_t>(luma)};
    for (auto* plane : {&p.y, &p.u, &p.v, &p.a})
        for (auto& s : *plane) s = uint8_t(random());
    return p;
}

// The content buffer of `format` and libyuv's BGRA of the same picture.
bool build(uint32_t format, bool limited, std::vector<uint8_t>* content, std::vector<uint8_t>* reference) {
    const libyuv::YuvConstants* matrix = limited ? &libyuv::kYuvI601Constants : &libyuv::kYuvJPEGConstants;
    const Planes p = random_planes(format == DrawPixelFormat_I444, format);
    uint8_t* out = reference->data();
    const int32_t stride = kW * 4;
    auto append = [content](const std::vector<uint8_t>& plane) {
        content->insert(content->end(), plane.begin(), plane.end());
    };
    switch (format) {
        case DrawPixelFormat_I420:
        case DrawPixelFormat_YV12:
        case DrawPixelFormat_I420A:
            append(p.y);
            append(format == DrawPixelFormat_YV12 ? p.v : p.u);
            append(format == DrawPixelFormat_YV12 ? p.u : p.v);
            if (format == DrawPixelFormat_I420A) {
                append(p.a);
                return libyuv::I420AlphaToARGBMatrix(p.y.data(), kW, p.u.data(), kW / 2, p.v.data(), kW / 2,
                                                     p.a.data(), kW, out, stride, matrix, kW, kH, 1) == 0;
            }
            return libyuv::I420ToARGBMatrix(p.y.data(), kW, p.u.data(), kW / 2, p.v.data(), kW / 2, out, stride,
                                            matrix, kW, kH) == 0;
        case DrawPixelFormat_I444:
            append(p.y), append(p.u), append(p.v);
            return libyuv::I444ToARGBMatrix(p.y.data(), kW, p.u.data(), kW, p.v.data(), kW, out, stride, matrix, kW,
                                            kH) == 0;
        case DrawPixelFormat_NV12: {
            append(p.y);
            std::vector<uint8_t> uv;
            for (size_t i = 0; i < p.u.size(); ++i) uv.push_back(p.u[i]), uv.push_back(p.v[i]);
            append(uv);
            return libyuv::NV12ToARGBMatrix(p.y.data(), kW, uv.data(), kW, out, stride, matrix, kW, kH) == 0;
        }
        case DrawPixelFormat_YUY2:
        case DrawPixelFormat_UYVY: {
            // 4:2:2 from the luma and every second chroma row.
            std::vector<uint8_t> packed(size_t(kW) * kH * 2);
            for (int32_t r = 0; r < kH; ++r)
                for (int32_t c = 0; c < kW / 2; ++c) {
                    uint8_t* q = &packed[size_t(r) * kW * 2 + size_t(c) * 4];
                    const uint8_t y0 = p.y[size_t(r) * kW + 2 * c], y1 = p.y[size_t(r) * kW + 2 * c + 1];
                    const uint8_t u = p.u[size_t(r / 2) * (kW / 2) + c], v = p.v[size_t(r / 2) * (kW / 2) + c];
                    if (format == DrawPixelFormat_YUY2) {
                        q[0] = y0, q[1] = u, q[2] = y1, q[3] = v;
                    } else {
                        q[0] = u, q[1] = y0, q[2] = v, q[3] = y1;
                    }
                }
            append(packed);
            // libyuv's packed readers know only the limited range: through its 4:2:2 planes.
            std::vector<uint8_t> y(size_t(kW) * kH), u(size_t(kW / 2) * kH), v(size_t(kW / 2) * kH);
            const int unpacked = format == DrawPixelFormat_YUY2
                                     ? libyuv::YUY2ToI422(packed.data(), kW * 2, y.data(), kW, u.data(), kW / 2,
                                                          v.data(), kW / 2, kW, kH)
                                     : libyuv::UYVYToI422(packed.data(), kW * 2, y.data(), kW, u.data(), kW / 2,
                                                          v.data(), kW / 2, kW, kH);
            return unpacked == 0 && libyuv::I422ToARGBMatrix(y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, out,
                                                             stride, matrix, kW, kH) == 0;
        }
        default:
            return false;
    }
}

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
            ASSERT_TRUE(build(format, range == DrawColorRange_Limited, &content, &reference));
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
