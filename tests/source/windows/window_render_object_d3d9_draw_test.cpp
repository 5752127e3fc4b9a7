// Drawing of the Direct3D 9 window render object read back from its back buffer: every
// picture format in both colour ranges against libyuv, quarter turns against a rotated
// copy, the choice of the bicubic and luma-doubling shaders, overlays and the background
// pass, and the fixed-function path beside the shader path.
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <cstdlib>
#include <vector>

#include "os/gpu/d3d9.h"
#include "os/gpu/gl_context.h"
#include "source/image_kernels.h"
#include "source/windows/pixel_converter.h"
#include "tests/source/windows/render_object_host.h"
#include "source/windows/window_render_object_d3d9_draw.h"

using namespace Corvane;
namespace g = os::gpu;
namespace d9 = os::gpu::d3d9;

namespace window_render_object_d3d9_draw_test {

// A picture whose luma is a gradient and whose chroma is one value, so that every sampling
// of the chroma planes gives the same colour as libyuv's.
std::vector<uint8_t> MakePicture(uint32_t format, int32_t w, int32_t h, uint8_t u, uint8_t v, uint8_t yBase = 16,
                                 RenderFrameDesc* desc = nullptr) {
    // The layout supplies offsets, strides and row counts for each plane, and the buffer is sized
    // from its byte total. The check is an EXPECT because a function that returns a value cannot
    // hold a fatal gtest assertion.
    DrawPictureLayout l;
    EXPECT_TRUE(GetRenderFrameLayout(format, w, h, &l));
    std::vector<uint8_t> b(l.bytes);
    // The ramp wraps at 200 and so stays within yBase to yBase + 199: with the default 16 that is
    // 16 to 215. A yBase above 56 could pass 255 and wrap a second time in the byte. Reference
    // repeats this formula, so the two must change together.
    auto luma = [&](int x, int y) { return uint8_t(yBase + (x * 3 + y * 2) % 200); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            switch (format) {
                case RenderPixelFormat_RGB32: {
                    // Bytes go down as blue, green, red, alpha. Green and red wrap in the byte,
                    // for example x = 52 gives 260, stored as 4, so a 64 pixel wide picture has
                    // sharp edges in it.
                    uint8_t* p = &b[l.offset[0] + y * l.stride[0] + x * 4];
                    p[0] = luma(x, y), p[1] = uint8_t(x * 5), p[2] = uint8_t(y * 7), p[3] = 255;
                    break;
                }
                case RenderPixelFormat_YUY2:
                case RenderPixelFormat_UYVY: {
                    // Two pixels share four bytes, hence the rounding of x down to even. For x = 5
                    // the group starts at byte 8; the luma lands at byte 10 for YUY2 and at byte
                    // 11 for UYVY.
                    uint8_t* p = &b[l.offset[0] + y * l.stride[0] + (x & ~1) * 2];
                    const bool yuy2 = format == RenderPixelFormat_YUY2;
                    p[yuy2 ? (x & 1) * 2 : 1 + (x & 1) * 2] = luma(x, y);
                    // Both pixels of a pair write the same chroma bytes, which is harmless because
                    // u and v are constant over the picture.
                    p[yuy2 ? 1 : 0] = u, p[yuy2 ? 3 : 2] = v;
                    break;
                }
                default:
                    // Planar and semi-planar formats get their luma here; their chroma does not
                    // depend on x or y and is filled once after the loop.
                    b[l.offset[0] + y * l.stride[0] + x] = luma(x, y);
                    break;
            }
        }
    // Index 1 takes u and index 2 takes v for YV12 too, so any difference in plane order has to
    // come from the layout's offsets. The fill covers whole strides, padding included.
    if (format == RenderPixelFormat_I420 || format == RenderPixelFormat_YV12 || format == RenderPixelFormat_I444) {
        std::fill_n(&b[l.offset[1]], l.stride[1] * l.rows[1], u);
        std::fill_n(&b[l.offset[2]], l.stride[2] * l.rows[2], v);
    }
    // Chroma is interleaved in one plane, u on even bytes and v on odd ones.
    if (format == RenderPixelFormat_NV12)
        for (size_t i = 0; i < l.stride[1] * l.rows[1]; i += 2)
            b[l.offset[1] + i] = u, b[l.offset[1] + i + 1] = v;
    // Callers set the data pointer themselves, as well as colour range and enhancement where they
    // need them. The returned vector must outlive the draws that read through that pointer.
    if (desc != nullptr) {
        desc->format = format;
        desc->width = w;
        desc->height = h;
        desc->valid = {0, 0, w, h};
    }
    return b;
}

// libyuv's BGRA of the same content, through 4:4:4 so that no chroma siting enters.
std::vector<uint8_t> Reference(int32_t w, int32_t h, uint8_t u, uint8_t v, bool videoRange, uint8_t yBase = 16) {
    // One chroma sample per pixel, so the chroma stride passed to libyuv equals the width.
    std::vector<uint8_t> y(size_t(w) * h), uu(y.size(), u), vv(y.size(), v), out(y.size() * 4);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            y[size_t(r) * w + c] = uint8_t(yBase + (c * 3 + r * 2) % 200);
    // The constants select limited-range BT.601 or full-range JPEG conversion. The output is in
    // blue, green, red, alpha byte order, the same as the back buffer read back by the fixture.
    libyuv::I444ToARGBMatrix(y.data(), w, uu.data(), w, vv.data(), w, out.data(), w * 4,
                             videoRange ? &libyuv::kYuvI601Constants : &libyuv::kYuvJPEGConstants, w, h);
    return out;
}

// Largest difference of a single colour byte, with every fourth byte, the alpha, left out. For 10
// 20 30 0 against 12 20 27 255 the result is 3. The comparison ends at the shorter vector.
int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (i % 4 != 3) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// Holds one simulated device at a time together with the textures and renderer under test. A test
// calls Open for a profile and view size, then Draw, and may call Open again to repeat the same
// picture on a differently configured device.
class d3d9_picture_renderer : public testing::Test {
protected:
    void SetUp() override {
        // A skip here bypasses the test body, but TearDown still runs, so Close has to cope with a
        // fixture on which Open was never called.
        std::string why;
        if (!g::gl45_available(&why)) GTEST_SKIP() << "no OpenGL 4.5 core here: " << why;
    }
    void TearDown() override { Close(); }
    // Undoes Open in reverse: the renderer and textures let go of the device before the pointers
    // to the back buffer, device and Direct3D object are dropped, and the machine scope goes last
    // because the others were created under it.
    void Close() {
        renderer_.Detach();
        textures_.Detach();
        backBuffer_.reset();
        device_.reset();
        d3d_.reset();
        scope_.reset();
    }
    // A device whose back buffer is the view, with shaders when the profile allows them.
    void Open(const d9::caps_profile& profile, const CorvaneSize& view, bool mipmap = false, bool customBlit = false,
              bool dcc = false) {
        // Closing first lets a test open several devices in a loop without leftovers from the
        // previous one.
        Close();
        d9::machine_plan plan;
        plan.profile = profile;
        // The scope carries the capability profile and must be in place before the Direct3D object
        // is created. A failed ASSERT below leaves Open but not the calling test.
        scope_ = std::make_unique<d9::machine_scope>(plan);
        d3d_ = d9::direct3d_create9(d9::kSdkVersion);
        ASSERT_NE(d3d_, nullptr);
        d9::present_parameters pp;
        pp.back_buffer_width = uint32_t(view.width), pp.back_buffer_height = uint32_t(view.height);
        ASSERT_EQ(d3d_->create_device(0, 0, &pp, &device_), d9::hr::ok);
        ASSERT_EQ(device_->get_back_buffer(&backBuffer_), d9::hr::ok);
        // The view covers the whole back buffer, so the scale of a draw is simply view size
        // against picture size.
        host_.SetViewRect({0, 0, view.width, view.height});
        textures_.Attach(d3d_, device_, device_->get_device_caps(), d9::format::x8r8g8b8, mipmap, dcc);
        renderer_.Attach(device_);
        // The options precede CreateShaders, and dcc goes to both the textures and the renderer so
        // that the two agree.
        renderer_.SetOptions(customBlit, dcc);
        renderer_.CreateShaders(*d3d_, 0, d9::format::x8r8g8b8);
    }
    // Uploads the picture whole and draws one frame; the back buffer as BGRA.
    std::vector<uint8_t> Draw(const RenderFrameDesc& frame, uint32_t rotation = 0) {
        bool recreated = false;
        // Read once and handed to both texture creation and upload, so the textures are made and
        // filled for the same path, shader or fixed function.
        const bool shaders = renderer_.ShadersReady();
        EXPECT_TRUE(textures_.EnsureTextures(frame, shaders, host_.Cursor() != nullptr ||
                                                                 renderer_.Shader(D3d9ObjectShader_Bicubic) != nullptr,
                                             &recreated));
        // A single rectangle from the origin marks the whole valid area as changed.
        const CorvaneRect all{0, 0, frame.valid.width, frame.valid.height};
        EXPECT_TRUE(textures_.UploadPicture(host_, frame, &all, 1, {}, shaders));
        // Enhancement has to be set before Render, since it bears on whether the luma-doubling
        // pass is chosen.
        renderer_.SetPictureEnhanced(frame.dccAllowed != 0);
        EXPECT_TRUE(renderer_.Render(backBuffer_, CD3d9PictureRenderer::Mode_Frame, rotation, nullptr));
        return ReadBack();
    }
    // Rows are packed without padding, so pixel (x, y) starts at byte (y * width + x) * 4.
    std::vector<uint8_t> ReadBack() {
        const d9::surface_desc& d = backBuffer_->desc();
        std::vector<uint8_t> out(size_t(d.width) * d.height * 4);
        EXPECT_TRUE(d9::read_surface(*device_, backBuffer_, out.data(), d.width * 4));
        return out;
    }

    // Declaration order matters from here on: the host takes the converter's address, and the
    // renderer takes references to the host, textures and monitor, so each must be constructed
    // before its user and destroyed after it.
    CPixelConverter converter_;
    RenderObjectHost host_{&converter_};
    CShaderMonitor monitor_;
    CD3d9PictureTextures textures_;
    CD3d9PictureRenderer renderer_{host_, textures_, monitor_};
    std::unique_ptr<d9::machine_scope> scope_;
    std::shared_ptr<d9::direct3d> d3d_;
    std::shared_ptr<d9::device> device_;
    std::shared_ptr<d9::surface> backBuffer_;
};

// Pixel shader version 0 makes ShadersReady false after Open, which sends drawing down the
// fixed-function path. The other capabilities keep their defaults.
d9::caps_profile NoShaders() {
    d9::caps_profile p;
    p.pixel_shader_version = 0;
    return p;
}

TEST_F(d3d9_picture_renderer, every_format_converts_as_libyuv_does_in_both_colour_ranges) {
    struct Case {
        const char* name;
        uint32_t format;
    } const formats[] = {{"I420", RenderPixelFormat_I420}, {"YV12", RenderPixelFormat_YV12},
                         {"YUY2", RenderPixelFormat_YUY2}, {"UYVY", RenderPixelFormat_UYVY},
                         {"NV12", RenderPixelFormat_NV12}, {"I444", RenderPixelFormat_I444}};
    // The shaders centre chroma at 0.5 (127.5), libyuv at 128: an extreme chroma pair
    // differs by one more level.
    struct Chroma {
        uint8_t u, v;
        int tolerance;
    } const chromas[] = {{128, 128, 2}, {90, 200, 2}, {230, 40, 3}};
    // The view has the picture's size, so pixels compare one to one without scaling. One device
    // serves all 54 combinations, which also takes the textures through changes of format.
    Open({}, {64, 48});
    ASSERT_TRUE(renderer_.ShadersReady());
    for (const Case& c : formats)
        for (const Chroma& k : chromas)
            for (uint32_t range : {1u, 0u, 2u}) {
                SCOPED_TRACE(std::string(c.name) + " u " + std::to_string(k.u) + " v " + std::to_string(k.v) +
                             " range " + std::to_string(range));
                RenderFrameDesc frame;
                const std::vector<uint8_t> bytes = MakePicture(c.format, 64, 48, k.u, k.v, 16, &frame);
                frame.data = bytes.data();
                frame.colorRange = range;
                // Range 1 is held against the video-range reference; 0 and 2 are both expected to
                // convert as full range.
                EXPECT_LE(MaxDifference(Draw(frame), Reference(64, 48, k.u, k.v, range == 1)), k.tolerance);
            }
}

TEST_F(d3d9_picture_renderer, video_range_black_is_black) {
    Open({}, {16, 16});
    RenderFrameDesc frame;
    std::vector<uint8_t> bytes = MakePicture(RenderPixelFormat_I420, 16, 16, 128, 128, 16, &frame);
    // Flattens the luma plane to 16, counting on it lying first in the buffer with a stride of 16.
    // With neutral chroma this is black in video range, while full range leaves 16 in each colour.
    std::fill_n(bytes.begin(), 16 * 16, 16);
    frame.data = bytes.data();
    frame.colorRange = 1;
    const std::vector<uint8_t> out = Draw(frame);
    EXPECT_LE(MaxDifference(out, std::vector<uint8_t>(out.size(), 0)), 2);
    frame.colorRange = 0;
    const std::vector<uint8_t> full = Draw(frame);
    EXPECT_NEAR(full[0], 16, 2) << "full range keeps 16 as a dark grey";
}

TEST_F(d3d9_picture_renderer, a_quarter_turn_draws_the_rotated_picture_with_and_without_the_intermediate_target) {
    RenderFrameDesc frame;
    const std::vector<uint8_t> bytes = MakePicture(RenderPixelFormat_RGB32, 64, 48, 0, 0, 16, &frame);
    frame.data = bytes.data();
    std::vector<uint8_t> expect(size_t(48) * 64 * 4);
    // The turned copy swaps the dimensions: 64 x 48 becomes 48 x 64, with a stride of 48 * 4.
    RotateCopy32(90, bytes.data(), 64 * 4, 64, 48, expect.data(), 48 * 4, 48, 64);
    for (bool mipmap : {false, true}) {
        SCOPED_TRACE(mipmap ? "through the intermediate target" : "straight");
        // The view has the turned picture's size, so the draw is unscaled and both routes can be
        // held to the same expected pixels.
        Open({}, {48, 64}, mipmap);
        const std::vector<uint8_t> out = Draw(frame, 1);
        // Confirms that the intended route was taken; without this both passes could go the same
        // way and still match.
        EXPECT_EQ(textures_.Intermediate() != nullptr, mipmap);
        EXPECT_LE(MaxDifference(out, expect), 1);
    }
}

TEST_F(d3d9_picture_renderer, the_bicubic_shader_draws_only_for_ratios_strictly_between_one_and_four) {
    // The picture is 64 wide, so the views give ratios of 1, 1.6, 2, about 3.76 and 4. Both end
    // points are excluded, and the last case shows that quality 0 turns the shader off even at
    // ratio 2.
    struct Case {
        int32_t view;
        uint32_t quality;
        bool bicubic;
    } const cases[] = {{64, 1, false}, {40, 1, true}, {32, 1, true}, {17, 1, true}, {16, 1, false}, {32, 0, false}};
    RenderFrameDesc frame;
    const std::vector<uint8_t> bytes = MakePicture(RenderPixelFormat_RGB32, 64, 64, 0, 0, 16, &frame);
    frame.data = bytes.data();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.view) + " quality " + std::to_string(c.quality));
        Open({}, {c.view, c.view}, false, true);
        renderer_.SetScaleQuality(c.quality);
        // The shader has to exist in every case, so that a count of zero means it was not chosen
        // rather than not created.
        ASSERT_NE(renderer_.Shader(D3d9ObjectShader_Bicubic), nullptr);
        // The monitor belongs to the fixture and keeps its total across the loop, hence the
        // difference instead of the absolute count.
        const int32_t before = monitor_.TotalDraws();
        monitor_.BeginDraw();
        Draw(frame);
        monitor_.EndDraw();
        EXPECT_EQ(monitor_.TotalDraws() - before, c.bicubic ? 1 : 0);
    }
}

TEST_F(d3d9_picture_renderer, luma_doubling_runs_for_small_enhanced_pictures_drawn_straight_and_larger) {
    // The pair 960 and 961 pins the width limit as inclusive. The view of 1280 x 720 is larger
    // than either picture, so enlargement is not what separates the cases.
    struct Case {
        const char* name;
        int32_t width;
        bool intermediate;  // the mipmapped intermediate target takes the picture 1:1
        bool doubled;
    } const cases[] = {{"960 x 540", 960, false, true}, {"961 x 540", 961, false, false},
                       {"960 x 540 through the intermediate target", 960, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open({}, {1280, 720}, c.intermediate, false, true);
        RenderFrameDesc frame;
        const std::vector<uint8_t> bytes = MakePicture(RenderPixelFormat_I420, c.width, 540, 128, 128, 16, &frame);
        frame.data = bytes.data();
        frame.colorRange = 1;
        frame.dccAllowed = 1;
        Draw(frame);
        // The pending mark still being set after the draw is taken to mean that the doubling pass
        // did not run.
        EXPECT_EQ(!textures_.DccPending(), c.doubled);
    }
}

TEST_F(d3d9_picture_renderer, the_doubled_luma_of_a_flat_picture_keeps_its_colour) {
    Open({}, {128, 96}, false, false, true);
    RenderFrameDesc frame;
    std::vector<uint8_t> bytes = MakePicture(RenderPixelFormat_I420, 64, 48, 90, 200, 16, &frame);
    std::fill_n(bytes.begin(), 64 * 48, 120);
    frame.data = bytes.data();
    frame.colorRange = 1;
    frame.dccAllowed = 1;
    const std::vector<uint8_t> out = Draw(frame);
    // Without this check the colours below would also match if the picture had been drawn without
    // doubling.
    ASSERT_FALSE(textures_.DccPending());
    // The picture is flat, so one converted pixel stands for all of them; the expected blue, green
    // and red are roughly 44, 77 and 236.
    std::vector<uint8_t> y(1, 120), u(1, 90), v(1, 200), expect(4);
    libyuv::I444ToARGBMatrix(y.data(), 1, u.data(), 1, v.data(), 1, expect.data(), 4, &libyuv::kYuvI601Constants, 1, 1);
    for (size_t i = 0; i < out.size(); i += 4)
        for (int k = 0; k < 3; ++k)
            ASSERT_NEAR(out[i + k], expect[k], 2) << i / 4;
}

TEST_F(d3d9_picture_renderer, overlays_blend_unless_hidden_and_the_background_pass_needs_no_scene) {
    Open({}, {32, 32});
    // The colour value keeps red in its low byte, whereas the read-back bytes have blue first, so
    // red is looked for at index 2.
    host_.SetBkColor(0x0000FF);  // red
    // Without overlays the background pass fills without a scene: one already open is no obstacle.
    ASSERT_EQ(device_->begin_scene(), d9::hr::ok);
    EXPECT_TRUE(renderer_.Render(backBuffer_, CD3d9PictureRenderer::Mode_Background, 0, nullptr));
    // Ending the scene successfully also shows that Render did not close the one opened here.
    ASSERT_EQ(device_->end_scene(), d9::hr::ok);
    std::vector<uint8_t> out = ReadBack();
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[2], 255);

    // A green overlay over the left half, half transparent; a blue one hidden.
    auto record = [&](uint8_t b, uint8_t gr, uint8_t r, uint8_t a) {
        // Builds an 8 x 8 texture of one colour. Rows are stepped by the locked pitch, which may
        // be larger than 8 * 4 bytes.
        auto rec = std::make_unique<D3d9ImageRecord>();
        rec->width = rec->height = 8;
        EXPECT_EQ(device_->create_texture(8, 8, 1, 0, d9::format::a8r8g8b8, d9::pool::managed, &rec->texture), d9::hr::ok);
        d9::locked_rect l;
        EXPECT_EQ(rec->texture->lock_rect(0, &l, nullptr, 0), d9::hr::ok);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                uint8_t* p = l.bits + y * l.pitch + x * 4;
                p[0] = b, p[1] = gr, p[2] = r, p[3] = a;
            }
        rec->texture->unlock_rect(0);
        rec->texture->get_level_desc(0, &rec->desc);
        return rec;
    };
    RenderOverlayDesc shown;
    shown.right = 15, shown.bottom = 31, shown.alpha = 255;
    // Copies the visible overlay's rectangle, so a hidden overlay drawn by mistake on top would
    // show as blue at pixel 0.
    RenderOverlayDesc hidden = shown;
    hidden.flags = RenderOverlayFlag_Hidden;
    host_.SetOverlay(1, shown);
    host_.SetOverlay(2, hidden);
    host_.GiveOverlay(1, record(0, 255, 0, 255));
    host_.GiveOverlay(2, record(255, 0, 0, 255));
    // This time the test opens no scene of its own, unlike the call without overlays above.
    EXPECT_TRUE(renderer_.Render(backBuffer_, CD3d9PictureRenderer::Mode_Background, 0, nullptr));
    out = ReadBack();
    EXPECT_EQ(out[1], 255) << "the overlay";
    EXPECT_EQ(out[0], 0) << "the hidden one is not drawn";
    // Pixel (24, 10) lies in the right half, outside the overlay's rectangle, so the red
    // background must still be there.
    const size_t right = (10 * 32 + 24) * 4;
    EXPECT_EQ(out[right + 2], 255) << "background beside it";
}

TEST_F(d3d9_picture_renderer, the_fixed_function_path_draws_what_the_shaders_draw) {
    struct Case {
        const char* name;
        // Surface formats the fixed-function device claims to support; unnamed entries are zero,
        // and the empty list leaves an RGB surface as the way to draw YUY2.
        std::array<uint32_t, 8> offered;
        uint32_t format;
    } const cases[] = {
        {"YUY2 surface", {d9::fourcc("YUY2")}, RenderPixelFormat_YUY2},
        {"UYVY surface for YUY2", {d9::fourcc("UYVY")}, RenderPixelFormat_YUY2},
        {"RGB surface for YUY2", {}, RenderPixelFormat_YUY2},
        {"I420 into NV12", {d9::fourcc("NV12")}, RenderPixelFormat_I420},
        {"I420 into YV12", {d9::fourcc("YV12")}, RenderPixelFormat_I420},
    };
    // A gradient without a wrap: converting before or after the interpolation of a scaled
    // draw agrees only where no sharp edge saturates.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderFrameDesc frame;
        // At 32 x 24 the ramp peaks at 31 * 3 + 23 * 2 = 139, below the wrap at 200, so luma runs
        // smoothly from 16 to 155.
        const std::vector<uint8_t> bytes = MakePicture(c.format, 32, 24, 90, 200, 16, &frame);
        frame.data = bytes.data();
        frame.colorRange = 1;
        Open({}, {48, 36});
        // The shader result is copied out before the second Open destroys its device. Both views
        // are 48 x 36, an enlargement by 1.5, so the two images compare byte for byte.
        const std::vector<uint8_t> shaded = Draw(frame);
        d9::caps_profile fixed = NoShaders();
        fixed.fourcc_surfaces = c.offered;
        Open(fixed, {48, 36});
        // Guards against comparing the shader path with itself.
        ASSERT_FALSE(renderer_.ShadersReady());
        const std::vector<uint8_t> out = Draw(frame);
        EXPECT_LE(MaxDifference(out, shaded), 2);
    }
}

}  // namespace
