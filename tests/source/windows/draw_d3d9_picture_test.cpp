// Direct3D 9 draw pictures on described devices: every layout in both colour ranges on
// every storage path beside libyuv (whose bilinear chroma upsampling is what linear
// filtering of a half-size chroma texture computes), texture sizes and padding on the old
// caps profiles, the turned and mirrored quad, fading and blending, the alpha-mask picture,
// and the factory's refusals and the broken context a failing device call leaves.
#include <gtest/gtest.h>

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "draw_d3d9_test_support.h"
#include "os/gpu/shader_reference.h"
#include "source/windows/draw_d3d9_picture.h"
#include "source/windows/render_helpers.h"

using namespace d3d9_test;
using miravon::test::gpu::yuv_to_rgb_full;
using miravon::test::gpu::yuv_to_rgb_limited;

namespace draw_d3d9_picture_test {

// Both sides are even, so halved chroma is exactly 48 × 32 and no plane needs rounding.
constexpr int32_t kW = 96, kH = 64;

// A random picture's planes: luma and alpha kW × kH, chroma at the layout's resolution.
struct Planes {
    std::vector<uint8_t> y, u, v, a;
    int32_t cw = 0, ch = 0;
};

// The planes are filled from one generator in the order y, u, v, a. The same seed and chroma size
// therefore give the same samples, which lets two layouts be built from one picture.
Planes random_planes(int32_t cw, int32_t ch, uint32_t seed) {
    std::mt19937 random(seed);
    Planes p;
    p.cw = cw, p.ch = ch;
    p.y.resize(size_t(kW) * kH), p.a.resize(size_t(kW) * kH);
    p.u.resize(size_t(cw) * ch), p.v.resize(size_t(cw) * ch);
    for (auto* plane : {&p.y, &p.u, &p.v, &p.a})
        for (auto& s : *plane)
            s = uint8_t(random());
    return p;
}

// `rows` × `bytes` from (x, y) of a plane `stride` wide.
std::vector<uint8_t> crop(const std::vector<uint8_t>& plane, int32_t stride, int32_t x, int32_t y,
                          int32_t bytes, int32_t rows) {
    // The rows come out without gaps, so the result's stride is `bytes`. Nothing is clamped: the
    // caller keeps the rectangle inside the plane. With stride 96, a crop from (2, 4) starts at
    // byte 4 · 96 + 2 = 386.
    std::vector<uint8_t> out;
    for (int32_t r = 0; r < rows; ++r)
        out.insert(out.end(), plane.begin() + (y + r) * stride + x,
                   plane.begin() + (y + r) * stride + x + bytes);
    return out;
}

// A picture of `format`: its content buffer and libyuv's BGRA of the aligned source area
// `area` (chroma sampled bilinearly, as the GPU filters it, edges repeated).
struct Picture {
    // The content covers the full kW × kH picture because that is what UpdateContent takes, while
    // the two references cover `area` alone.
    std::vector<uint8_t> content;
    std::vector<uint8_t> reference;  // libyuv: area.width × area.height × 4
    std::vector<uint8_t> formula;    // the shaders' stated formulas, the same size
};

// The formula reference: chroma at each luma pixel sampled bilinearly (texel centres, edges
// repeated, 8-bit as a filtered UNORM texture gives it), then the range's conversion.
std::vector<uint8_t> formula_reference(const std::vector<uint8_t>& y, const std::vector<uint8_t>& u,
                                       const std::vector<uint8_t>& v, int32_t w, int32_t h, int32_t cw,
                                       int32_t ch, bool limited) {
    auto sample = [&](const std::vector<uint8_t>& plane, double x, double y) {
        // Coordinates can be negative at the first column and row, so floor is used, where a cast
        // would round towards zero. For x = −0.25 it gives −1 with weight 0.75 on the next texel;
        // after clamping both texels are column 0, and the edge repeats.
        const double fx = std::floor(x), fy = std::floor(y), ax = x - fx, ay = y - fy;
        auto at = [&](double px, double py) {
            const int32_t cx = std::clamp(int32_t(px), 0, cw - 1), cy = std::clamp(int32_t(py), 0, ch - 1);
            return double(plane[size_t(cy) * cw + cx]);
        };
        const double top = at(fx, fy) * (1 - ax) + at(fx + 1, fy) * ax;
        const double bottom = at(fx, fy + 1) * (1 - ax) + at(fx + 1, fy + 1) * ax;
        // The blended value is rounded to eight bits before the conversion, so the conversion's
        // gain acts on that rounding too.
        return uint8_t(std::lround(top * (1 - ay) + bottom * ay));
    };
    std::vector<uint8_t> out(size_t(w) * h * 4);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            // Maps the centre of a luma pixel into chroma texels. With chroma at half size, column
            // 1 gives 1.5 / 2 − 0.5 = 0.25: three quarters of texel 0 and one quarter of texel 1.
            // With full-size chroma the result is the column itself, and the sampling changes
            // nothing.
            const double x = (c + 0.5) * cw / w - 0.5, yy = (r + 0.5) * ch / h - 0.5;
            const uint8_t luma = y[size_t(r) * w + c], cu = sample(u, x, yy), cv = sample(v, x, yy);
            const auto rgb = limited ? yuv_to_rgb_limited(luma, cu, cv) : yuv_to_rgb_full(luma, cu, cv);
            uint8_t* p = &out[(size_t(r) * w + c) * 4];
            // The conversion returns red, green, blue, while the back buffer is laid out blue
            // first.
            p[0] = rgb[2], p[1] = rgb[1], p[2] = rgb[0], p[3] = 255;
        }
    return out;
}

// Builds the upload buffer and both references from one set of random planes. For the layouts with
// halved chroma, `area` must have even edges in the halved directions, since the chroma crop is
// found by integer division.
Picture make_picture(uint32_t format, bool limited, const CorvaneRect& area, uint32_t seed) {
    const libyuv::YuvConstants* matrix = limited ? &libyuv::kYuvI601Constants : &libyuv::kYuvJPEGConstants;
    const bool is420 = format == DrawPixelFormat_I420 || format == DrawPixelFormat_YV12 ||
                       format == DrawPixelFormat_NV12 || format == DrawPixelFormat_I420A;
    const bool is422 = format == DrawPixelFormat_YUY2 || format == DrawPixelFormat_UYVY;
    // Chroma is 48 × 32 for the 4:2:0 layouts, 48 × 64 for the packed 4:2:2 ones and 96 × 64
    // otherwise. For the RGB layouts these planes go unused, as the default branch makes its own
    // bytes.
    const Planes p = random_planes(is420 || is422 ? kW / 2 : kW, is420 ? kH / 2 : kH, seed);
    Picture pic;
    pic.reference.resize(size_t(area.width) * area.height * 4);
    auto append = [&](const std::vector<uint8_t>& plane) {
        pic.content.insert(pic.content.end(), plane.begin(), plane.end());
    };
    const int32_t w = area.width, h = area.height, cx = is420 || is422 ? area.x / 2 : area.x,
                  cy = is420 ? area.y / 2 : area.y, cw = is420 || is422 ? w / 2 : w, ch = is420 ? h / 2 : h;
    // The references are computed from cropped planes, so chroma at the border of `area` repeats
    // its edge and does not blend with neighbours outside it. The texture holds the same area and
    // filters the same way.
    const auto y = crop(p.y, kW, area.x, area.y, w, h), a = crop(p.a, kW, area.x, area.y, w, h);
    const auto u = crop(p.u, p.cw, cx, cy, cw, ch), v = crop(p.v, p.cw, cx, cy, cw, ch);
    uint8_t* out = pic.reference.data();
    const int32_t stride = w * 4;
    // The YUV layouts are numbered from I420 upwards; the RGB ones lie below it and set their
    // formula in the default branch.
    if (format >= DrawPixelFormat_I420) pic.formula = formula_reference(y, u, v, w, h, cw, ch, limited);
    switch (format) {
        case DrawPixelFormat_I420:
        case DrawPixelFormat_YV12:
        case DrawPixelFormat_I420A:
            append(p.y);
            // YV12 stores V ahead of U. Only the upload buffer is swapped: the libyuv calls take
            // the planes by role, so the reference is the same as for I420.
            append(format == DrawPixelFormat_YV12 ? p.v : p.u);
            append(format == DrawPixelFormat_YV12 ? p.u : p.v);
            if (format == DrawPixelFormat_I420A) {
                append(p.a);
                // The 0 before the filter turns attenuation off, so the colours are not multiplied
                // by alpha and can be compared with an unblended draw.
                libyuv::I420AlphaToARGBMatrixFilter(y.data(), w, u.data(), cw, v.data(), cw, a.data(), w, out,
                                                    stride, matrix, w, h, 0, libyuv::kFilterBilinear);
            } else {
                libyuv::I420ToARGBMatrixFilter(y.data(), w, u.data(), cw, v.data(), cw, out, stride, matrix,
                                               w, h, libyuv::kFilterBilinear);
            }
            break;
        case DrawPixelFormat_NV12: {
            append(p.y);
            std::vector<uint8_t> uv;
            // The interleaved plane holds U first and V second, at the resolution of the I420
            // chroma planes, so the I420 conversion serves as its reference.
            for (size_t i = 0; i < p.u.size(); ++i)
                uv.push_back(p.u[i]), uv.push_back(p.v[i]);
            append(uv);
            libyuv::I420ToARGBMatrixFilter(y.data(), w, u.data(), cw, v.data(), cw, out, stride, matrix, w, h,
                                           libyuv::kFilterBilinear);
            break;
        }
        case DrawPixelFormat_YUY2:
        case DrawPixelFormat_UYVY: {
            std::vector<uint8_t> packed(size_t(kW) * kH * 2);
            for (int32_t r = 0; r < kH; ++r)
                for (int32_t c = 0; c < kW / 2; ++c) {
                    // Two pixels share four bytes: a row is 192 bytes long, and pair c starts at 4
                    // · c within it.
                    uint8_t* q = &packed[size_t(r) * kW * 2 + size_t(c) * 4];
                    const uint8_t y0 = p.y[size_t(r) * kW + 2 * c], y1 = p.y[size_t(r) * kW + 2 * c + 1];
                    const uint8_t uu = p.u[size_t(r) * p.cw + c], vv = p.v[size_t(r) * p.cw + c];
                    if (format == DrawPixelFormat_YUY2)
                        q[0] = y0, q[1] = uu, q[2] = y1, q[3] = vv;
                    else
                        q[0] = uu, q[1] = y0, q[2] = vv, q[3] = y1;
                }
            append(packed);
            libyuv::I422ToARGBMatrixFilter(y.data(), w, u.data(), cw, v.data(), cw, out, stride, matrix, w, h,
                                           libyuv::kFilterBilinear);
            break;
        }
        case DrawPixelFormat_I444:
            append(p.y), append(p.u), append(p.v);
            // Chroma has the size of luma here, so the strides are equal and there is nothing to
            // filter.
            libyuv::I444ToARGBMatrix(y.data(), w, u.data(), w, v.data(), w, out, stride, matrix, w, h);
            break;
        default: {  // the RGB layouts: the reference is the pixels themselves
            // The buffer size and the stride come from the layout function, so row padding, if a
            // layout has some, is accounted for in the copy below.
            DrawPictureLayout layout;
            EXPECT_TRUE(GetDrawPictureLayout(format, kW, kH, &layout));
            pic.content.resize(layout.bytes);
            std::mt19937 random(seed);
            for (auto& b : pic.content)
                b = uint8_t(random());
            const bool packed24 = format == DrawPixelFormat_BGR24 || format == DrawPixelFormat_BGR24VFlip;
            for (int32_t r = 0; r < h; ++r) {
                // The flipped layout stores its last row first: picture row 4 lies at stored row
                // 64 − 1 − 4 = 59.
                const int32_t row = format == DrawPixelFormat_BGR24VFlip ? kH - 1 - (area.y + r) : area.y + r;
                for (int32_t c = 0; c < w; ++c) {
                    const uint8_t* s = &pic.content[size_t(row) * layout.stride[0] +
                                                    size_t(area.x + c) * (packed24 ? 3 : 4)];
                    // Three bytes are copied even for the 32-bit layouts. The fourth byte of the
                    // reference stays 0, which does no harm because the comparison skips it.
                    std::memcpy(&pic.reference[(size_t(r) * w + c) * 4], s, 3);
                }
            }
            pic.formula = pic.reference;
        }
    }
    return pic;
}

// The largest channel distance between the back buffer's `part` and the reference, whose
// pixel (dx, dy) is the shown (0, 0).
int worst_distance(const std::vector<uint8_t>& shown, int32_t shownWidth,
                   const std::vector<uint8_t>& reference, int32_t refWidth, CorvanePoint shift,
                   CorvaneSize part) {
    // Returns the single worst channel, so one bad pixel cannot hide in an average. The fourth
    // byte is skipped, and the shifted part has to fit inside the reference because no index is
    // checked.
    int worst = 0;
    for (int32_t r = 0; r < part.height; ++r)
        for (int32_t c = 0; c < part.width; ++c)
            for (int k = 0; k < 3; ++k) {
                const int got = shown[(size_t(r) * shownWidth + c) * 4 + k];
                const int want = reference[(size_t(r + shift.y) * refWidth + c + shift.x) * 4 + k];
                worst = std::max(worst, std::abs(got - want));
            }
    return worst;
}

using picture_ptr = held<IDrawPicture>;

// Unlike the plain constructor call, this records a refusal and returns whatever the factory left
// in `raw`, so tests that depend on the picture check it for null.
picture_ptr make(CDrawCtx_D3d9& c, uint32_t format, uint32_t range, CorvaneSize size, CorvaneRect source,
                 uint32_t upload, uint32_t kind = 0) {
    IDrawPicture* raw = nullptr;
    EXPECT_EQ(c.CreateDrawPicture(format, range, size, source, upload, kind, &raw), CORVANE_OK);
    return picture_ptr(raw);
}

// The cast is unchecked, so it holds only for pictures made by a Direct3D 9 context. It opens the
// storage path, the planes and the vertex buffer, which the interface does not offer.
CDrawPic_D3d9_Base& base(const picture_ptr& p) {
    return *static_cast<CDrawPic_D3d9_Base*>(p.get());
}

// One frame: the picture drawn from (0, 0, w, h) of its source to `dest`.
void frame(CDrawCtx_D3d9& c, IDrawPicture& p, const CorvaneRect& dest, uint32_t rotation = 0,
           uint8_t alpha = 255) {
    ASSERT_EQ(c.BeginDraw(), 1);
    // A quarter turn exchanges the sides, so an odd rotation takes its source size from the
    // destination's swapped sides and the draw stays 1:1. A 2 × 4 destination turned once reads a
    // 4 × 2 source.
    const CorvaneRect whole{0, 0, rotation & 1 ? dest.height : dest.width,
                            rotation & 1 ? dest.width : dest.height};
    p.Draw(whole, rotation, 0, 0, alpha, dest);
    p.Render();
    ASSERT_EQ(c.EndDraw(), 0);
}

// The four texture coordinates of plane `plane`'s set in the picture's vertex buffer.
std::array<std::array<float, 2>, 4> coordinates(const picture_ptr& p, uint32_t stride, uint32_t setOffset) {
    // Reads back what the last Draw wrote, so a Draw must come first; no Render is needed.
    // `stride` and `setOffset` must match the picture's vertex format, as eight bytes are copied
    // as two floats from wherever they point.
    void* bytes = nullptr;
    EXPECT_EQ(base(p).Vertices()->lock(0, 4 * stride, &bytes, 0), d9::hr::ok);
    // none
    std::array<std::array<float, 2>, 4> uv{};
    for (int v = 0; v < 4; ++v)
        std::memcpy(uv[v].data(), static_cast<uint8_t*>(bytes) + v * stride + setOffset, 8);
    base(p).Vertices()->unlock();
    return uv;
}

TEST_F(draw_d3d9, every_layout_and_range_draws_as_libyuv_on_every_storage_path) {
    struct path {
        const char* name;
        bool ex;
        bool dynamic_textures;
        uint32_t upload;
        // The path follows from upload mode and device: mode 1 uses dynamic textures where the
        // device has them and a twin otherwise, while mode 0 uses the managed pool. A 9Ex device
        // has no managed pool, so mode 0 falls to the twin there.
        D3d9Storage storage;
    } paths[] = {
        {"dynamic", false, true, 1, D3d9Storage::Dynamic},
        {"twin, no dynamic textures", false, false, 1, D3d9Storage::Twin},
        {"twin, 9Ex", true, true, 0, D3d9Storage::Twin},
        {"managed", false, true, 0, D3d9Storage::Managed},
    };
    // Odd position and odd size, so layouts with shared chroma cannot cut the picture exactly
    // there and have to widen the area and shift the coordinates.
    const CorvaneRect part{3, 5, 41, 27};
    const uint32_t formats[] = {
        DrawPixelFormat_I420,       DrawPixelFormat_YV12,   DrawPixelFormat_YUY2,
        DrawPixelFormat_UYVY,       DrawPixelFormat_NV12,   DrawPixelFormat_I444,
        DrawPixelFormat_I420A,      DrawPixelFormat_BGRX32, DrawPixelFormat_BGR24,
        DrawPixelFormat_BGR24VFlip, DrawPixelFormat_BGRA32, DrawPixelFormat_BGRA32Premul};
    for (const path& path : paths) {
        SCOPED_TRACE(path.name);
        d9::machine_plan plan;
        // The capability is cleared in the plan before the scope puts it in force; the context
        // made afterwards sees a device without dynamic textures.
        if (!path.dynamic_textures) plan.profile.caps2 &= ~d9::caps2::dynamic_textures;
        d9::machine_scope scope(plan);
        g::set_topology(machine(gpu(1), gpu(2)));
        const CorvaneRect view{100, 100, part.width, part.height};
        // Both branches of the conditional need one type, hence the cast of the 9Ex context to its
        // base.
        held<CDrawCtx_D3d9> c(path.ex ? static_cast<CDrawCtx_D3d9*>(Make<CDrawCtx_D3d9Ex>(view))
                                      : Make<CDrawCtx_D3d9>(view));
        ASSERT_NE(c, nullptr);
        for (uint32_t format : formats)
            for (uint32_t range : {uint32_t(DrawColorRange_Limited), uint32_t(DrawColorRange_Full)}) {
                SCOPED_TRACE(testing::Message() << "format " << format << " range " << range);
                CorvanePoint origin, shift;
                CorvaneSize aligned;
                // Yields the area that the textures really hold and where `part` starts within it.
                // The references are built for this widened area, and `shift` leads the comparison
                // back to the requested part.
                AlignPictureRect(format, part, &origin, &aligned, &shift);
                // The format serves as the seed, so both ranges and all four paths of a layout see
                // the same samples.
                const Picture pic = make_picture(format, range == DrawColorRange_Limited,
                                                 {origin.x, origin.y, aligned.width, aligned.height}, format);
                picture_ptr p = make(*c, format, range, {kW, kH}, part, path.upload);
                ASSERT_NE(p, nullptr);
                // Checked before the pixels: a picture that took another path could draw correctly
                // and leave the intended one untested.
                EXPECT_EQ(base(p).Storage(), path.storage);
                ASSERT_EQ(p->UpdateContent(pic.content.data()), 1);
                frame(*c, *p, {0, 0, part.width, part.height});
                const auto shown = back_buffer(*c);
                // The RGB layouts are numbered up to BGRA32Premul. They go through no conversion
                // and no chroma filter, so they must match exactly.
                const bool rgb = format <= DrawPixelFormat_BGRA32Premul;
                // These layouts halve chroma both across and down; they get the wider limit of 3,
                // against 1 for the other YUV layouts.
                const bool chroma2d = format == DrawPixelFormat_I420 || format == DrawPixelFormat_YV12 ||
                                      format == DrawPixelFormat_NV12 || format == DrawPixelFormat_I420A;
                const CorvaneSize shownSize{part.width, part.height};
                // Filtering in two directions goes through the sampler's fixed-point weights
                // twice: up to a step of chroma, amplified by the conversion's gain of 2.
                EXPECT_LE(worst_distance(shown, part.width, pic.formula, aligned.width, shift, shownSize),
                          rgb        ? 0
                          : chroma2d ? 3
                                     : 1);
                // libyuv's fixed-point limited-range coefficients and its 8-bit upsampled
                // chroma lie a few steps from the formulas themselves.
                EXPECT_LE(worst_distance(shown, part.width, pic.reference, aligned.width, shift, shownSize),
                          rgb ? 0 : 5);
            }
    }
}

TEST_F(draw_d3d9, packed_layouts_in_either_byte_order_show_the_same_colours) {
    g::set_topology(machine(gpu(1), gpu(2)));
    const CorvaneRect view{100, 100, 40, 20};
    held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>(view));
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> shown[2];
    for (int i = 0; i < 2; ++i) {
        const uint32_t format = i == 0 ? DrawPixelFormat_YUY2 : DrawPixelFormat_UYVY;
        // Seed 7 gives both layouts the same planes, and the two uploads differ in byte order
        // alone. That is why the frames are compared for equality, with no tolerance.
        const Picture pic = make_picture(format, true, {0, 0, 40, 20}, 7);
        picture_ptr p = make(*c, format, DrawColorRange_Limited, {kW, kH}, {0, 0, 40, 20}, 1);
        ASSERT_EQ(p->UpdateContent(pic.content.data()), 1);
        frame(*c, *p, {0, 0, 40, 20});
        shown[i] = back_buffer(*c);
    }
    EXPECT_EQ(shown[0], shown[1]);
}

TEST_F(draw_d3d9, old_profiles_round_textures_up_and_pad_them_with_the_edge) {
    struct row {
        const char* name;
        uint32_t texture_caps;
        // With POW2, 640 × 360 becomes 1024 × 512 and the 320 × 180 chroma 512 × 256. SQUAREONLY
        // then raises the shorter side to the longer, giving 1024 × 1024 or, without POW2, 640 ×
        // 640. The conditional capability keeps the exact size, as these pictures have no mip
        // chain.
        uint32_t luma_w, luma_h, chroma_w, chroma_h;
    } rows[] = {
        {"POW2", d9::texture_caps::pow2, 1024, 512, 512, 256},
        {"POW2 with NONPOW2CONDITIONAL", d9::texture_caps::pow2 | d9::texture_caps::nonpow2_conditional, 640,
         360, 320, 180},
        {"POW2 and SQUAREONLY", d9::texture_caps::pow2 | d9::texture_caps::square_only, 1024, 1024, 512, 512},
        {"SQUAREONLY", d9::texture_caps::square_only, 640, 640, 320, 320},
    };
    const CorvaneSize size{640, 360};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        d9::machine_plan plan;
        plan.profile = d9::ps20_profile(r.texture_caps);
        d9::machine_scope scope(plan);
        g::set_topology(machine(gpu(1), gpu(2)));
        held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>({100, 100, 640, 360}));
        ASSERT_NE(c, nullptr);
        picture_ptr p = make(*c, DrawPixelFormat_I420, DrawColorRange_Full, size, {0, 0, 640, 360}, 1);
        ASSERT_NE(p, nullptr);
        // Fatal, because the plane sizes read below mean nothing if a texture could not be made.
        ASSERT_FALSE(c->Broken());
        const auto& planes = base(p).Planes();
        ASSERT_EQ(planes.size(), 3u);
        EXPECT_EQ(planes[0].desc.width, r.luma_w);
        EXPECT_EQ(planes[0].desc.height, r.luma_h);
        // Plane 2 is V; checking the last plane shows that the rounding applies to chroma by its
        // own size.
        EXPECT_EQ(planes[2].desc.width, r.chroma_w);
        EXPECT_EQ(planes[2].desc.height, r.chroma_h);
        // Coordinates run over the textures' sizes: the bottom-right vertex of Y and of V.
        p->Draw({0, 0, 640, 360}, 0, 0, 0, 255, {0, 0, 640, 360});
        // A vertex of this picture is 40 bytes long, with the coordinate pairs for Y, U and V at
        // offsets 16, 24 and 32. The draw above needs no open frame, since filling the vertices is
        // all that is read here.
        const auto y = coordinates(p, 40, 16), v = coordinates(p, 40, 32);
        // The picture fills just a part of the rounded texture, so the far edge lies below 1: with
        // POW2 it is 640 / 1024 = 0.625 across and 360 / 512 ≈ 0.703 down. A coordinate of 1 would
        // draw the unused texels.
        EXPECT_FLOAT_EQ(y[3][0], 640.0f / float(r.luma_w));
        EXPECT_FLOAT_EQ(y[3][1], 360.0f / float(r.luma_h));
        EXPECT_FLOAT_EQ(v[3][0], 320.0f / float(r.chroma_w));
        EXPECT_FLOAT_EQ(v[3][1], 180.0f / float(r.chroma_h));
    }

    // The padding: two columns and two rows past the source repeat its last ones.
    d9::machine_plan plan;
    plan.profile = d9::ps20_profile(d9::texture_caps::pow2);
    d9::machine_scope scope(plan);
    g::set_topology(machine(gpu(1), gpu(2)));
    held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>({100, 100, 10, 6}));
    ASSERT_NE(c, nullptr);
    const Picture pic = make_picture(DrawPixelFormat_I420, false, {0, 0, kW, kH}, 3);
    // The 10 × 6 source is rounded up to a 16 × 8 texture, which leaves six spare columns and two
    // spare rows to look at.
    picture_ptr p = make(*c, DrawPixelFormat_I420, DrawColorRange_Full, {kW, kH}, {4, 2, 10, 6}, 1);
    ASSERT_EQ(base(p).Storage(), D3d9Storage::Twin);
    ASSERT_EQ(p->UpdateContent(pic.content.data()), 1);
    const D3d9Plane& luma = base(p).Planes()[0];
    ASSERT_EQ(luma.desc.width, 16u);
    ASSERT_EQ(luma.desc.height, 8u);
    std::shared_ptr<d9::surface> level;
    ASSERT_EQ(luma.texture->get_surface_level(0, &level), d9::hr::ok);
    std::vector<uint8_t> texels(16 * 8, 0);
    // The rows are read with a pitch of 16 bytes, one byte per luma texel.
    ASSERT_TRUE(d9::read_surface(*c->Device(), level, texels.data(), 16));
    // Luma lies at the head of the I420 content, so the offset (4, 2) of the source rectangle is
    // enough to find a texel's origin.
    auto source = [&](int32_t x, int32_t y) { return pic.content[size_t(2 + y) * kW + 4 + x]; };
    // Twelve columns are the ten of the source plus two of padding; eight rows are six plus two.
    // Texel (11, 7) must repeat source pixel (9, 5), which is byte 7 · 96 + 13 of the content.
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 12; ++x)
            EXPECT_EQ(texels[size_t(y) * 16 + x], source(std::min(x, 9), std::min(y, 5))) << x << "," << y;
    // Column 12 of the first row lies just past the padding and must be untouched.
    EXPECT_EQ(texels[12], 0) << "only two columns of padding";
}

TEST_F(draw_d3d9, rotations_and_flips_pick_the_texture_corners) {
    g::set_topology(machine(gpu(1), gpu(2)));
    held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>({100, 100, 2, 4}));
    ASSERT_NE(c, nullptr);
    // A 4 × 2 BGRX picture whose pixel (x, y) has blue 10·x + y + 1.
    std::vector<uint8_t> px(4 * 2 * 4, 0);
    // The eight values are all different, from 1 at (0, 0) to 32 at (3, 1), so a wrong corner or a
    // mirrored axis shows up as a wrong number.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            px[(y * 4 + x) * 4] = uint8_t(10 * x + y + 1);
    picture_ptr p = make(*c, DrawPixelFormat_BGRX32, 0, {4, 2}, {0, 0, 4, 2}, 0);
    ASSERT_EQ(p->UpdateContent(px.data()), 1);

    struct row {
        uint32_t rotation;
        uint8_t vflip, hflip;
        // The vertices run top left, top right, bottom left, bottom right, as the first row shows.
        // Rotation 1 puts the source's bottom left at the top left, a clockwise quarter turn.
        // Flips act on the turned picture: rotation 1 with a vertical flip exchanges the upper and
        // lower vertices of rotation 1. Both flips together equal rotation 2.
        const char* corners;  // per vertex: L or R, then T or B
    } rows[] = {
        {0, 0, 0, "LT RT LB RB"}, {1, 0, 0, "LB LT RB RT"}, {2, 0, 0, "RB LB RT LT"},
        {3, 0, 0, "RT RB LT LB"}, {1, 1, 0, "RB RT LB LT"}, {0, 0, 1, "RT LT RB LB"},
        {0, 1, 1, "RB LB RT LT"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.rotation << " " << int(r.vflip) << int(r.hflip));
        p->Draw({0, 0, 4, 2}, r.rotation, r.vflip, r.hflip, 255, {0, 0, 2, 4});
        // The single-texture vertex is 28 bytes long with its coordinates at offset 20, unlike the
        // 40-byte vertex of the three-plane pictures.
        const auto uv = coordinates(p, 28, 20);
        for (int v = 0; v < 4; ++v) {
            // A corner takes three characters with its space, so vertex v has its side at 3 · v
            // and its height at 3 · v + 1. The texture has the picture's exact size, hence
            // coordinates of plain 0 and 1.
            EXPECT_FLOAT_EQ(uv[v][0], r.corners[3 * v] == 'R' ? 1.0f : 0.0f) << "vertex " << v;
            EXPECT_FLOAT_EQ(uv[v][1], r.corners[3 * v + 1] == 'B' ? 1.0f : 0.0f) << "vertex " << v;
        }
    }
    // Turned a quarter clockwise into 2 × 4: the shown (c, r) is the source (r, 1 − c).
    frame(*c, *p, {0, 0, 2, 4}, 1);
    const auto shown = back_buffer(*c);
    // The shown (0, 0) is source (0, 1) with value 2, and the shown (1, 3) is source (3, 0) with
    // value 31. This checks in pixels what the table checked in coordinates.
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 2; ++col)
            EXPECT_EQ(shown[(r * 2 + col) * 4], 10 * r + (1 - col) + 1) << col << "," << r;
}

TEST_F(draw_d3d9, rgb_pictures_fade_by_alpha_and_blend_only_where_their_format_carries_it) {
    g::set_topology(machine(gpu(1), gpu(2)));
    held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>({100, 100, 4, 4}));
    ASSERT_NE(c, nullptr);
    // B, G, R, A = 50, 100, 200, 128 everywhere; drawn over white.
    const std::vector<uint8_t> px = [] {
        std::vector<uint8_t> v;
        for (int i = 0; i < 16; ++i)
            v.insert(v.end(), {50, 100, 200, 128});
        return v;
    }();
    struct row {
        const char* name;
        uint32_t format;
        uint8_t blend, alpha;
        // Fading scales towards black and ignores the white below: 200 · 128 / 255 ≈ 100. Blending
        // adds the rest of the white, 255 · 127 / 255 = 127: blue 50 becomes 25 + 127 = 152.
        // Premultiplied colour is added unscaled, 50 + 127 = 177, and red 200 + 127 is cut off at
        // 255.
        int expect[3];  // B, G, R
    } rows[] = {
        {"opaque", DrawPixelFormat_BGRX32, 0, 255, {50, 100, 200}},
        {"faded to 128", DrawPixelFormat_BGRX32, 0, 128, {25, 50, 100}},
        {"BGRX ignores blending", DrawPixelFormat_BGRX32, 1, 255, {50, 100, 200}},
        {"BGRA unblended", DrawPixelFormat_BGRA32, 0, 255, {50, 100, 200}},
        {"BGRA blended", DrawPixelFormat_BGRA32, 1, 255, {152, 177, 227}},
        {"premultiplied blended", DrawPixelFormat_BGRA32Premul, 1, 255, {177, 227, 255}},
    };
    static const uint8_t kWhite[3] = {255, 255, 255};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        picture_ptr p = make(*c, r.format, 0, {4, 4}, {0, 0, 4, 4}, 1);
        ASSERT_EQ(p->UpdateContent(px.data()), 1);
        p->SetAlphaBlend(r.blend);
        ASSERT_EQ(c->BeginDraw(), 1);
        // White goes down first within the same frame; over black, a fade and a blend of the same
        // alpha would look alike.
        c->FillRect({0, 0, 4, 4}, kWhite);
        p->Draw({0, 0, 4, 4}, 0, 0, 0, r.alpha, {0, 0, 4, 4});
        p->Render();
        ASSERT_EQ(c->EndDraw(), 0);
        const auto shown = back_buffer(*c);
        // Pixel 5 is (1, 1) of the 4 × 4 view, away from the border.
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(shown[5 * 4 + k], r.expect[k], 1) << "channel " << k;
    }
}

TEST_F(draw_d3d9, alpha_mask_pictures_blend_by_their_mask) {
    g::set_topology(machine(gpu(1), gpu(2)));
    held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>({100, 100, 8, 4}));
    ASSERT_NE(c, nullptr);
    IDrawPicture* raw = nullptr;
    // The mask picture is refused for NV12 and made for I420 below, with the same sizes and the
    // same upload mode.
    EXPECT_EQ(c->CreateAlphaMaskDrawPicture(DrawPixelFormat_NV12, 1, {8, 4}, {0, 0, 8, 4}, 1, &raw),
              CORVANE_E_INVALIDARG);
    ASSERT_EQ(c->CreateAlphaMaskDrawPicture(DrawPixelFormat_I420, DrawColorRange_Full, {8, 4}, {0, 0, 8, 4},
                                            1, &raw),
              CORVANE_OK);
    picture_ptr p(raw);
    CTvnPtr<IDrawPicture_AlphaMask> mask;
    // The mask is set through a second interface of the same object, so `p` and `mask` refer to
    // one picture.
    ASSERT_EQ(mask.Query(p.get(), IID_IDrawPicture_AlphaMask), CORVANE_OK);
    // Black (Y 0, neutral chroma) with a mask of 0 on the left half, 255 on the right.
    std::vector<uint8_t> content(8 * 4 + 2 * 4 * 2, 128);
    // The buffer starts as 128 throughout, which leaves the 16 chroma bytes neutral; the 32 luma
    // bytes in front are then set to 0 for black.
    std::fill(content.begin(), content.begin() + 32, 0);
    std::vector<uint8_t> alpha(8 * 4);
    for (int i = 0; i < 32; ++i)
        alpha[i] = i % 8 < 4 ? 0 : 255;
    ASSERT_EQ(p->UpdateContent(content.data()), 1);
    // Content and mask are separate uploads, and both are in place before the frame begins.
    // SetAlphaBlend is not called: the mask picture blends without it.
    ASSERT_EQ(mask->UpdateAlphaMask(alpha.data()), 1);
    static const uint8_t kWhite[3] = {255, 255, 255};
    ASSERT_EQ(c->BeginDraw(), 1);
    c->FillRect({0, 0, 8, 4}, kWhite);
    p->Draw({0, 0, 8, 4}, 0, 0, 0, 255, {0, 0, 8, 4});
    p->Render();
    ASSERT_EQ(c->EndDraw(), 0);
    // The two samples sit at the far left and far right of row 1, well away from the step between
    // columns 3 and 4 where filtering could mix the mask.
    const auto shown = back_buffer(*c);
    EXPECT_EQ(shown[(1 * 8 + 0) * 4 + 1], 255);  // mask 0: the white shows
    EXPECT_EQ(shown[(1 * 8 + 7) * 4 + 1], 0);    // mask 255: the picture
}

TEST_F(draw_d3d9, the_picture_factory_refuses_bad_requests) {
    g::set_topology(machine(gpu(1), gpu(2)));
    held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>());
    ASSERT_NE(c, nullptr);
    struct row {
        const char* name;
        uint32_t format, upload, kind;
        CorvaneSize size;
        // Two rows fail on the rectangle's right edge. For BGRX, 10 + 60 = 70 lies past 64. For
        // I420 the odd source from 1 to 63 fits the 63-wide picture, but widening it to even edges
        // needs columns 0 to 64.
        CorvaneRect source;
    } rows[] = {
        {"upload mode 2", DrawPixelFormat_I420, 2, 0, {64, 48}, {0, 0, 64, 48}},
        {"kind 5", DrawPixelFormat_I420, 0, 5, {64, 48}, {0, 0, 64, 48}},
        {"format 0", 0, 0, 0, {64, 48}, {0, 0, 64, 48}},
        {"format 13", 13, 0, 0, {64, 48}, {0, 0, 64, 48}},
        {"source past the right edge", DrawPixelFormat_BGRX32, 0, 0, {64, 48}, {10, 0, 60, 48}},
        {"odd source whose aligned area leaves the picture",
         DrawPixelFormat_I420,
         0,
         0,
         {63, 48},
         {1, 0, 62, 48}},
        {"empty source", DrawPixelFormat_NV12, 0, 0, {64, 48}, {0, 0, 0, 48}},
        {"no picture", DrawPixelFormat_I420, 0, 0, {0, 0}, {0, 0, 0, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Starts as a non-null address that is never dereferenced, so the null check below proves
        // that a refusal clears the output and does not merely leave it alone.
        IDrawPicture* out = reinterpret_cast<IDrawPicture*>(&c);
        EXPECT_EQ(c->CreateDrawPicture(r.format, 0, r.size, r.source, r.upload, r.kind, &out),
                  CORVANE_E_INVALIDARG);
        EXPECT_EQ(out, nullptr);
    }
    // A null output pointer is refused with the same code, although the rest of the request is
    // valid.
    EXPECT_EQ(c->CreateDrawPicture(DrawPixelFormat_I420, 0, {64, 48}, {0, 0, 64, 48}, 0, 0, nullptr),
              CORVANE_E_INVALIDARG);
    // Bad arguments are the caller's mistake and must leave the context usable, in contrast to a
    // failing device call.
    EXPECT_FALSE(c->Broken());
}

TEST_F(draw_d3d9, a_failing_device_call_in_a_picture_breaks_the_context) {
    g::set_topology(machine(gpu(1), gpu(2)));
    const std::vector<uint8_t> content(64 * 48 * 3 / 2, 100);
    struct row {
        const char* call;
        // Says when the fault must strike: while the picture is being made, or later while it is
        // updated and drawn.
        bool at_creation;
    } rows[] = {{"CreateTexture", true},
                {"CreateVertexBuffer", true},
                {"LockRect", false},
                {"UpdateTexture", false},
                {"DrawPrimitive", false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.call);
        d9::machine_plan plan;
        plan.profile.caps2 &= ~d9::caps2::dynamic_textures;  // the twin path, so UpdateTexture runs
        d9::machine_scope scope(plan);
        g::set_topology(machine(gpu(1), gpu(2)));
        held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>());
        ASSERT_NE(c, nullptr);
        g::fault_plan f;
        f.raise_in = r.call;
        // Creation rows need the fault in place before `make`. For the others it is armed after
        // the picture exists, so that creation itself goes through.
        if (r.at_creation) g::set_faults(f);
        picture_ptr p = make(*c, DrawPixelFormat_I420, 0, {64, 48}, {0, 0, 64, 48}, 1);
        ASSERT_NE(p, nullptr) << "a picture is made even when its resources are not";
        g::set_faults(f);
        if (!r.at_creation) {
            // Arming a fault breaks nothing by itself; the context turns broken once the named
            // call is made.
            EXPECT_FALSE(c->Broken());
            ASSERT_EQ(c->BeginDraw(), 1);
            // The result is kept and checked after the draw, so the whole sequence runs for each
            // of these rows even when the update has already failed.
            const int32_t updated = p->UpdateContent(content.data());
            p->Draw({0, 0, 64, 48}, 0, 0, 0, 255, kView);
            p->Render();
            // LockRect and UpdateTexture fail inside the update, which returns 0. DrawPrimitive is
            // reached later, so there the update still returns 1 and the draw breaks the context.
            EXPECT_EQ(updated, std::string(r.call) == "DrawPrimitive" ? 1 : 0);
        }
        EXPECT_TRUE(c->Broken());
        // With the faults gone, the calls below could succeed on the device. They show that the
        // broken state stays with the context and does not depend on the fault still being
        // present.
        g::clear_faults();
        // The creation rows get here without a BeginDraw; a broken context answers with the same
        // failure either way.
        EXPECT_EQ(c->EndDraw(), CORVANE_E_FAIL);
        EXPECT_EQ(p->UpdateContent(content.data()), 1) << "nothing done while broken";
        uint32_t state = 0;
        // Broken is reported to the caller as a lost device, the state in which a caller is
        // expected to make its drawing objects anew.
        EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_Lost));
    }
}

// Static pictures on a plain device live in the managed pool, so a reset goes through with
// them alive; video pictures hold DEFAULT-pool textures that must go first.
TEST_F(draw_d3d9, static_pictures_on_a_plain_device_survive_its_reset) {
    g::set_topology(machine(gpu(1), gpu(2)));
    held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>());
    ASSERT_NE(c, nullptr);
    {
        picture_ptr still = make(*c, DrawPixelFormat_I420, 0, {64, 48}, {0, 0, 64, 48}, 0);
        EXPECT_EQ(base(still).Storage(), D3d9Storage::Managed);
        // Nothing is counted although a picture is alive. Direct3D 9 refuses a reset while
        // resources of the default pool exist, so this is what lets the next line succeed.
        EXPECT_EQ(c->Device()->default_pool_resources(), 0);
        EXPECT_EQ(c->ResetDevice(), 1);
        picture_ptr video = make(*c, DrawPixelFormat_I420, 0, {64, 48}, {0, 0, 64, 48}, 1);
        // Upload mode 1 puts one default-pool texture on the device for each of the three I420
        // planes.
        EXPECT_EQ(c->Device()->default_pool_resources(), 3);
    }
    // Leaving the block released both pictures, the video textures with them, so the second reset
    // meets an empty default pool again.
    EXPECT_EQ(c->Device()->default_pool_resources(), 0);
    EXPECT_EQ(c->ResetDevice(), 1);
}

}  // namespace
