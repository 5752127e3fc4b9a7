// Random pictures of every YUV layout of the draw contract and libyuv's BGRA of each, the
// reference both the GDI and the Direct3D 11 back-ends are held to.
#pragma once

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <cmath>
#include <random>
#include <vector>

#include "source/windows/draw_interfaces.h"

namespace Corvane::test {

constexpr int32_t kW = 96, kH = 64;

struct Planes {
    std::vector<uint8_t> y, u, v, a;  // u, v: (w/2) × (h/2), or w × h for 4:4:4
};

// How a test picture is made and referenced.
struct YuvPictureStyle {
    // Chroma that changes by about 1 a sample, for back-ends that filter chroma where
    // libyuv repeats it: the two then agree within a step.
    bool smoothChroma = false;
    bool attenuateAlpha = true;  // the reference of I420A premultiplied by its alpha
};

inline Planes random_planes(bool full444, uint32_t seed, bool smoothChroma = false) {
    std::mt19937 random(seed);
    const size_t luma = size_t(kW) * kH, chroma = full444 ? luma : luma / 4;
    Planes p{std::vector<uint8_t>(luma), std::vector<uint8_t>(chroma), std::vector<uint8_t>(chroma),
             std::vector<uint8_t>(luma)};
    for (auto* plane : {&p.y, &p.u, &p.v, &p.a})
        for (auto& s : *plane) s = uint8_t(random());
    if (smoothChroma) {
        const int32_t cw = full444 ? kW : kW / 2, scale = full444 ? 2 : 1;
        for (size_t i = 0; i < chroma; ++i) {
            const double x = double(int32_t(i) % cw) / scale, y = double(int32_t(i) / cw) / scale;
            p.u[i] = uint8_t(128 + 12 * std::sin(0.07 * x + 0.05 * y));
            p.v[i] = uint8_t(128 + 12 * std::cos(0.06 * x - 0.07 * y));
        }
    }
    return p;
}

// The content buffer of `format` and libyuv's BGRA of the same picture.
inline bool build(uint32_t format, bool limited, std::vector<uint8_t>* content, std::vector<uint8_t>* reference,
                  YuvPictureStyle style = {}) {
    const libyuv::YuvConstants* matrix = limited ? &libyuv::kYuvI601Constants : &libyuv::kYuvJPEGConstants;
    const Planes p = random_planes(format == DrawPixelFormat_I444, format, style.smoothChroma);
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
                                                     p.a.data(), kW, out, stride, matrix, kW, kH,
                                                     style.attenuateAlpha ? 1 : 0) == 0;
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

}  // namespace Corvane::test
