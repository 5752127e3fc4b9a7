// The picture textures of the Direct3D 9 window render object on described devices: the
// size rule, the plane sets with their twins, what a format or size change releases, the
// bytes each upload path writes (odd origins, edge repeat, dirty rectangles) and the plain
// surface chosen without pixel shaders.
#include <gtest/gtest.h>

#include <vector>

#include "os/gpu/d3d9.h"
#include "os/gpu/gl_context.h"
#include "source/windows/pixel_converter.h"
#include "tests/source/windows/render_object_host.h"
#include "source/windows/window_render_object_d3d9_textures.h"

using namespace Corvane;
namespace g = os::gpu;
namespace d9 = os::gpu::d3d9;

namespace window_render_object_d3d9_textures_test {

// A picture of one format with recognisable planes: every byte tells where it is and which
// generation of content it belongs to.
struct Picture {
    // The description points into this buffer, so it must not be resized once the constructor has
    // set that pointer.
    std::vector<uint8_t> bytes;
    RenderFrameDesc desc;
    // Each byte is x * 3 + y * 11 + plane * 64 + generation * 101, cut to 8 bits. Plane 1 at x =
    // 2, y = 3 holds 6 + 33 + 64 = 103 in generation 0 and 204 in generation 1. As 101 is not a
    // multiple of 256, the same position differs between these two generations, which the dirty
    // rectangle test depends on.
    Picture(uint32_t format, int32_t w, int32_t h, const CorvaneRect& valid, uint8_t generation = 0) {
        DrawPictureLayout layout;
        EXPECT_TRUE(GetRenderFrameLayout(format, w, h, &layout));
        bytes.resize(layout.bytes);
        for (uint32_t p = 0; p < layout.planes; ++p)
            for (size_t y = 0; y < layout.rows[p]; ++y)
                for (size_t x = 0; x < layout.stride[p]; ++x)
                    bytes[layout.offset[p] + y * layout.stride[p] + x] =
                        uint8_t(x * 3 + y * 11 + p * 64 + generation * 101);
        // Taken after the resize, which may move the buffer.
        desc.data = bytes.data();
        desc.format = format;
        desc.width = w;
        desc.height = h;
        desc.valid = valid;
    }
    // Here x counts bytes and not pixels, and the position is in the whole plane, not in the valid
    // area or the texture. A test that compares with a texture has to add the origin of the valid
    // area itself.
    uint8_t At(uint32_t plane, size_t x, size_t y) const {
        DrawPictureLayout layout;
        GetRenderFrameLayout(desc.format, desc.width, desc.height, &layout);
        return bytes[layout.offset[plane] + y * layout.stride[plane] + x];
    }
};

class d3d9_picture_textures : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // The described device draws through OpenGL, so without it there is nothing to test. A
        // skip in SetUp keeps the test body from running, but TearDown still runs.
        if (!g::gl45_available(&why)) GTEST_SKIP() << "no OpenGL 4.5 core here: " << why;
    }
    // A device of `profile` with the textures attached.
    void Open(const d9::caps_profile& profile, bool mipmap = false, bool dcc = false) {
        d9::machine_plan plan;
        plan.profile = profile;
        // The scope puts the described machine in place, so it must exist before the runtime is
        // created on the next line.
        scope_ = std::make_unique<d9::machine_scope>(plan);
        d3d_ = d9::direct3d_create9(d9::kSdkVersion);
        // An ASSERT in a helper leaves the helper and not the test that called it.
        ASSERT_NE(d3d_, nullptr);
        d9::present_parameters pp;
        // The size is arbitrary: these tests upload and read textures and do not present.
        pp.back_buffer_width = pp.back_buffer_height = 64;
        ASSERT_EQ(d3d_->create_device(0, 0, &pp, &device_), d9::hr::ok);
        textures_.Attach(d3d_, device_, device_->get_device_caps(), d9::format::x8r8g8b8, mipmap, dcc);
    }
    void TearDown() override {
        // Undoes Open in reverse: textures first, then the device, the runtime and the machine
        // last. Several tests call this between two devices and the framework calls it once more
        // at the end, or after a skip with nothing opened, so each step must accept having nothing
        // to release.
        textures_.Detach();
        device_.reset();
        d3d_.reset();
        scope_.reset();
    }
    bool Upload(const Picture& p, const CorvaneRect* rects, uint32_t count, bool shaders = true) {
        // The shader choice must match the one given to EnsureTextures before, since it decides
        // whether plane textures or a plain surface receive the picture.
        return textures_.UploadPicture(host_, p.desc, rects, count, {}, shaders);
    }
    bool UploadWhole(const Picture& p, bool shaders = true) {
        // Rectangles are relative to the valid area, so the whole picture starts at 0, 0 even if
        // the area does not. A valid area of {3, 2, 59, 43} gives {0, 0, 59, 43}.
        const CorvaneRect all{0, 0, p.desc.valid.width, p.desc.valid.height};
        return Upload(p, &all, 1, shaders);
    }
    // A device texture's level 0 as bytes, rows of width × texel bytes.
    std::vector<uint8_t> Read(const std::shared_ptr<d9::texture>& t, uint32_t texelBytes) {
        std::shared_ptr<d9::surface> s;
        EXPECT_EQ(t->get_surface_level(0, &s), d9::hr::ok);
        // Sized by the texture and not by the picture, which can be smaller: a device limited to
        // powers of two keeps 60 x 44 pixels in 64 x 64. Callers must step by the texture width.
        std::vector<uint8_t> out(size_t(s->desc().width) * s->desc().height * texelBytes);
        EXPECT_TRUE(d9::read_surface(*device_, s, out.data(), s->desc().width * texelBytes));
        return out;
    }

    // Declared before the host, which is built with its address.
    CPixelConverter converter_;
    RenderObjectHost host_{&converter_};
    std::unique_ptr<d9::machine_scope> scope_;
    std::shared_ptr<d9::direct3d> d3d_;
    std::shared_ptr<d9::device> device_;
    // Declared last and so destroyed first, before the device it was attached to.
    CD3d9PictureTextures textures_;
};

d9::caps_profile NoDynamic() {
    // A default profile whose second capability word is replaced as a whole. The dynamic texture
    // bit is gone, and the textures then need staging twins.
    d9::caps_profile p;
    p.caps2 = d9::caps2::can_autogen_mipmap;
    return p;
}

TEST(d3d9_texture_size, follows_the_power_of_two_caps_and_the_mipmap_option) {
    using namespace d9::texture_caps;
    // Conditional support counts as full support only while no mipmaps are wanted, so 1280 x 720
    // stays as it is or grows to 2048 x 1024. Square devices take the larger side for both. A side
    // of 0 becomes 1, so no texture is empty.
    struct Case {
        const char* name;
        uint32_t caps;
        bool mipmap;
        uint32_t w, h;
        CorvaneSize expect;
    } const cases[] = {
        {"any size", 0, true, 1280, 720, {1280, 720}},
        {"conditional, no mipmaps", pow2 | nonpow2_conditional, false, 1280, 720, {1280, 720}},
        {"conditional, mipmaps", pow2 | nonpow2_conditional, true, 1280, 720, {2048, 1024}},
        {"powers of two only", pow2, false, 1280, 720, {2048, 1024}},
        {"square only", pow2 | square_only, false, 1280, 720, {2048, 2048}},
        {"0 and 1 give 1", pow2, false, 0, 1, {1, 1}},
        {"already a power", pow2, false, 512, 256, {512, 256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d9::caps caps;
        caps.texture_caps = c.caps;
        EXPECT_EQ(D3d9RenderTextureSize(caps, c.w, c.h, c.mipmap), c.expect);
    }
}

TEST_F(d3d9_picture_textures, each_format_gets_its_plane_set_and_twins_only_without_dynamic_textures) {
    struct Case {
        const char* name;
        uint32_t format;
        std::vector<d9::format> formats;
        // Chroma is halved both ways for I420 and NV12, giving 32 x 24. A YUY2 texel of 4 bytes
        // holds two pixels, so only the width is halved.
        std::vector<CorvaneSize> sizes;  // of a 64 × 48 picture
        bool intermediate;
    } const cases[] = {
        {"RGB32", RenderPixelFormat_RGB32, {d9::format::x8r8g8b8}, {{64, 48}}, false},
        {"I420", RenderPixelFormat_I420, {d9::format::l8, d9::format::l8, d9::format::l8}, {{64, 48}, {32, 24}, {32, 24}}, false},
        {"YUY2: a texel a pair", RenderPixelFormat_YUY2, {d9::format::a8r8g8b8}, {{32, 48}}, true},
        {"NV12", RenderPixelFormat_NV12, {d9::format::l8, d9::format::a8l8}, {{64, 48}, {32, 24}}, false},
        {"I444", RenderPixelFormat_I444, {d9::format::l8, d9::format::l8, d9::format::l8}, {{64, 48}, {64, 48}, {64, 48}}, false},
    };
    for (bool dynamic : {true, false}) {
        Open(dynamic ? d9::caps_profile{} : NoDynamic());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dynamic ? ", dynamic" : ", staging"));
            const Picture p(c.format, 64, 48, {0, 0, 64, 48});
            // Set anew for each case, although EnsureTextures writes it too. The cases share one
            // device, so each one but the first also replaces the textures of the format before
            // it.
            bool recreated = false;
            ASSERT_TRUE(textures_.EnsureTextures(p.desc, true, false, &recreated));
            EXPECT_TRUE(recreated);
            for (uint32_t i = 0; i < CD3d9PictureTextures::kPlanes; ++i) {
                const bool used = i < c.formats.size();
                // The description of the plane is read below, so a missing texture has to end the
                // test here.
                ASSERT_EQ(textures_.Plane(i) != nullptr, used) << "plane " << i;
                // Twins lie in the same table, kPlanes places after their plane. They exist for
                // the planes in use, and only if the device has no dynamic textures.
                EXPECT_EQ(textures_.Plane(CD3d9PictureTextures::kPlanes + i) != nullptr, used && !dynamic);
                if (!used) continue;
                const d9::surface_desc& d = textures_.PlaneDesc(i);
                EXPECT_EQ(d.fmt, c.formats[i]);
                EXPECT_EQ((CorvaneSize{int32_t(d.width), int32_t(d.height)}), c.sizes[i]);
                EXPECT_EQ(d.usage, dynamic ? d9::usage::dynamic : 0u);
            }
            EXPECT_EQ(textures_.Intermediate() != nullptr, c.intermediate);
            ASSERT_TRUE(UploadWhole(p));
            // The same picture again reuses everything.
            ASSERT_TRUE(textures_.EnsureTextures(p.desc, true, false, &recreated));
            EXPECT_FALSE(recreated);
        }
        // The next pass opens a different device, and the textures must be detached from this one
        // first.
        TearDown();
    }
}

TEST_F(d3d9_picture_textures, a_format_change_releases_every_texture_and_a_size_change_asks_for_a_whole_upload) {
    d9::caps_profile profile;
    // With powers of two a 64 x 48 picture gets 64 x 64 textures, which leaves room for a change
    // of picture size without a change of texture size.
    profile.texture_caps |= d9::texture_caps::pow2;
    Open(profile, false, true);
    const Picture i420(RenderPixelFormat_I420, 64, 48, {0, 0, 64, 48});
    bool recreated = false;
    ASSERT_TRUE(textures_.EnsureTextures(i420.desc, true, false, &recreated));
    ASSERT_NE(textures_.Dcc(CD3d9PictureTextures::Dcc_Doubled), nullptr);
    EXPECT_EQ(textures_.DccDesc().width, 64u);
    // Weak pointers, so the test sees whether the textures are really freed and does not keep them
    // alive.
    const std::weak_ptr<d9::texture> y = textures_.Plane(0), dcc = textures_.Dcc(0);

    // Same size, other format: planes and doubling targets go.
    const Picture nv12(RenderPixelFormat_NV12, 64, 48, {0, 0, 64, 48});
    ASSERT_TRUE(textures_.EnsureTextures(nv12.desc, true, false, &recreated));
    EXPECT_TRUE(y.expired());
    EXPECT_TRUE(dcc.expired());
    EXPECT_EQ(textures_.Dcc(0), nullptr);

    // Same format, a smaller picture in textures of the same size: kept, but re-uploaded whole.
    const std::weak_ptr<d9::texture> nv12y = textures_.Plane(0);
    // The valid width of 62 still rounds up to 64, so the present textures fit.
    const Picture smaller(RenderPixelFormat_NV12, 64, 48, {0, 0, 62, 48});
    ASSERT_TRUE(textures_.EnsureTextures(smaller.desc, true, false, &recreated));
    // The flag is true although no texture was replaced. Callers must read it as a demand to
    // upload the whole picture: the edge has moved, and dirty rectangles alone would leave old
    // pixels beyond it.
    EXPECT_TRUE(recreated);
    EXPECT_FALSE(nv12y.expired());
}

TEST_F(d3d9_picture_textures, luma_doubling_needs_dynamic_textures) {
    Open(NoDynamic(), false, true);
    bool recreated = false;
    for (uint32_t format : {RenderPixelFormat_I420, RenderPixelFormat_YV12}) {
        // With luma doubling on, the planar formats fail outright instead of falling back to
        // staging. NV12 below succeeds on the same device with the same option.
        const Picture p(format, 64, 48, {0, 0, 64, 48});
        EXPECT_FALSE(textures_.EnsureTextures(p.desc, true, false, &recreated)) << format;
    }
    const Picture nv12(RenderPixelFormat_NV12, 64, 48, {0, 0, 64, 48});
    EXPECT_TRUE(textures_.EnsureTextures(nv12.desc, true, false, &recreated));
}

TEST_F(d3d9_picture_textures, an_odd_origin_lands_at_one_and_the_edge_repeats_at_most_two_columns_and_rows) {
    // Powers of two: a 59 × 43 area from x = 3 is placed at x' = 1 of a 60 × 44 picture in
    // 64 × 64 textures.
    for (bool dynamic : {true, false}) {
        SCOPED_TRACE(dynamic ? "dynamic" : "staging");
        d9::caps_profile profile = dynamic ? d9::caps_profile{} : NoDynamic();
        profile.texture_caps |= d9::texture_caps::pow2;
        Open(profile);
        // Column 3 is odd and would split a chroma pair, so copying starts at column 2 and the
        // area begins at x' = 1. That makes 1 + 59 = 60 columns. Row 2 is even, so y' is 0, and 43
        // rows are rounded up to 44.
        const Picture p(RenderPixelFormat_I420, 64, 48, {3, 2, 59, 43});
        bool recreated = false;
        ASSERT_TRUE(textures_.EnsureTextures(p.desc, true, false, &recreated));
        EXPECT_EQ(textures_.Placement().x, 1);
        EXPECT_EQ(textures_.Placement().y, 0);
        // This is the part of the texture in use, while the allocated texture is 64 x 64.
        EXPECT_EQ(textures_.TextureSize(), (CorvaneSize{60, 44}));
        // The lambda below steps by 64 bytes a row, so a different width must stop the test.
        ASSERT_EQ(textures_.PlaneDesc(0).width, 64u);
        ASSERT_TRUE(UploadWhole(p));
        const std::vector<uint8_t> y = Read(textures_.Plane(0), 1);
        auto Y = [&](int x, int row) { return y[size_t(row) * 64 + x]; };
        // The first, a middle and the last row in use. Row 43 is picture row 45, one past the
        // valid area's last row 44: the row added by rounding holds real picture bytes.
        for (int row : {0, 21, 43}) {
            EXPECT_EQ(Y(0, row), p.At(0, 2, 2 + row)) << "the column left of the odd origin";
            EXPECT_EQ(Y(1, row), p.At(0, 3, 2 + row));
            // The last valid column is 3 + 59 - 1 = 61, and it lands at 1 + 58 = 59.
            EXPECT_EQ(Y(59, row), p.At(0, 61, 2 + row));
            EXPECT_EQ(Y(60, row), p.At(0, 61, 2 + row)) << "edge repeat";
            EXPECT_EQ(Y(61, row), p.At(0, 61, 2 + row));
            // The column after the repeated ones still has the zero of a fresh texture, so the
            // upload wrote no further than it had to.
            EXPECT_EQ(Y(62, row), 0) << "at most two columns";
        }
        EXPECT_EQ(Y(10, 44), Y(10, 43));
        EXPECT_EQ(Y(10, 45), Y(10, 43));
        EXPECT_EQ(Y(10, 46), 0) << "at most two rows";
        const std::vector<uint8_t> u = Read(textures_.Plane(1), 1);
        // Chroma starts at half of the even origin, (2 / 2, 2 / 2) = (1, 1). Its 30 columns are 1
        // to 30 of the picture, so texture column 29 is the last real one and column 30 repeats
        // it.
        EXPECT_EQ(u[0], p.At(1, 1, 1));
        EXPECT_EQ(u[30], p.At(1, 30, 1)) << "chroma repeats its last column";
        TearDown();
    }
}

TEST_F(d3d9_picture_textures, dirty_rectangles_change_only_their_area_on_both_paths) {
    struct Case {
        const char* name;
        uint32_t format;
        uint32_t texelBytes;
    } const cases[] = {{"I420", RenderPixelFormat_I420, 1}, {"YUY2", RenderPixelFormat_YUY2, 4},
                       {"RGB32", RenderPixelFormat_RGB32, 4}};
    for (bool dynamic : {true, false}) {
        Open(dynamic ? d9::caps_profile{} : NoDynamic());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dynamic ? ", dynamic" : ", staging"));
            // Same shape, different generation: the textures can be kept, and any byte taken from
            // the second picture differs from the first.
            const Picture first(c.format, 64, 48, {0, 0, 64, 48}, 0), second(c.format, 64, 48, {0, 0, 64, 48}, 1);
            bool recreated = false;
            ASSERT_TRUE(textures_.EnsureTextures(first.desc, true, false, &recreated));
            ASSERT_TRUE(UploadWhole(first));
            const std::vector<uint8_t> before = Read(textures_.Plane(0), c.texelBytes);
            // All edges are even, so no rectangle cuts a chroma sample or a YUY2 pair, and no
            // pixel outside is changed by a neighbour inside.
            const CorvaneRect dirty[] = {{8, 4, 8, 6}, {40, 30, 4, 2}};
            ASSERT_TRUE(textures_.EnsureTextures(second.desc, true, false, &recreated));
            // Had the textures been made anew, a partial upload would leave the rest undefined and
            // the comparison would mean nothing.
            ASSERT_FALSE(recreated);
            ASSERT_TRUE(Upload(second, dirty, 2));
            const std::vector<uint8_t> after = Read(textures_.Plane(0), c.texelBytes);
            const uint32_t pixelsPerTexel = c.format == RenderPixelFormat_YUY2 ? 2 : 1;
            const uint32_t width = textures_.PlaneDesc(0).width;
            for (int32_t y = 0; y < 48; ++y)
                for (int32_t x = 0; x < 64; ++x) {
                    bool inside = false;
                    for (const CorvaneRect& d : dirty)
                        inside |= x >= d.x && x < d.x + d.width && y >= d.y && y < d.y + d.height;
                    // Finds the first byte of the texel that holds the pixel. For YUY2 at x = 9, y
                    // = 5 that is texel 4 of a 32 texel row: (5 * 32 + 4) * 4 = 656. Pixels 8 and
                    // 9 share it.
                    const size_t at = (size_t(y) * width + x / pixelsPerTexel) * c.texelBytes;
                    if (inside)
                        ASSERT_NE(after[at], before[at]) << x << "," << y;
                    else
                        ASSERT_EQ(after[at], before[at]) << x << "," << y;
                }
        }
        TearDown();
    }
}

TEST_F(d3d9_picture_textures, without_shaders_a_yuy2_picture_takes_the_best_surface_the_driver_offers) {
    struct Case {
        const char* name;
        // The first case lists UYVY ahead of YUY2 and still expects YUY2, so the order of
        // preference is that of the textures and not of the driver. NV12 is passed over for this
        // picture, and with nothing else offered an RGB surface is used.
        std::array<uint32_t, 8> offered;
        d9::format expect;
    } const cases[] = {
        {"YUY2 offered", {d9::fourcc("UYVY"), d9::fourcc("YUY2")}, d9::fourcc_format("YUY2")},
        {"next candidate", {d9::fourcc("NV12"), d9::fourcc("UYVY")}, d9::fourcc_format("UYVY")},
        {"no candidate", {d9::fourcc("NV12")}, d9::format::x8r8g8b8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d9::caps_profile profile;
        profile.fourcc_surfaces = c.offered;
        Open(profile);
        const Picture p(RenderPixelFormat_YUY2, 64, 48, {0, 0, 64, 48});
        bool recreated = false;
        // The second argument is false here: no pixel shaders, which selects the plain surface in
        // place of plane textures.
        ASSERT_TRUE(textures_.EnsureTextures(p.desc, false, false, &recreated));
        EXPECT_TRUE(recreated);
        ASSERT_NE(textures_.PlainSurface(), nullptr);
        EXPECT_EQ(textures_.PlainDesc().fmt, c.expect);
        ASSERT_NE(textures_.IntermediateSurface(), nullptr);
        // Uploading must also be told that there are no shaders, or it would look for planes that
        // were not made.
        ASSERT_TRUE(UploadWhole(p, false));
        ASSERT_TRUE(textures_.EnsureTextures(p.desc, false, false, &recreated));
        EXPECT_FALSE(recreated);
        TearDown();
    }
}

}  // namespace
