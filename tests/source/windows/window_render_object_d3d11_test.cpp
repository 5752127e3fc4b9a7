// The Direct3D 11 window render object on described machines: pictures of every format read
// back against libyuv and the processor's conversion, the choices of DCC, the bicubic
// downscale and the intermediate picture, overlays, the cursor and texture sets; then its
// device states: empty views, windows on no monitor, occlusion, foreign threads, refused
// adapters, removal and raised calls.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "gdi_test_support.h"
#include "os/gpu/d3d11.h"
#include "os/gpu/gl_context.h"
#include "os/gpu/shader_reference.h"
#include "os/gpu/topology.h"
#include "os/ui/window.h"
#include "source/corvane_trace.h"
#include "source/global_context.h"
#include "source/gpu_loaders.h"
#include "source/krv_wrapper.h"
#include "source/windows/window_render_object_d3d11.h"
#include "source/windows/window_render_object_gdi.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"
#include "support/ui_thread.h"

namespace Corvane {
namespace window_render_object_d3d11_test {

namespace g = os::gpu;
using test::Rgb;
using namespace miravon::test;

// Describes one adapter with a single output on DISPLAY1. That output is what places the adapter
// on the monitor: the refusal test clears the list to get a GPU that must be found through the
// device instead.
g::adapter_info Adapter(const char* name) {
    g::adapter_info a;
    a.description = name;
    a.vendor_id = 0x10DE;
    a.device_id = 0x1234;
    a.id = {0x101, 0};
    a.driver_version = "1.2.3.4";
    a.outputs = {{"\\\\.\\DISPLAY1", 1}};
    return a;
}

// One 1920 x 1080 monitor at the origin and one adapter of the given name. Views must meet that
// rectangle to be drawn, so a view at (5000, 5000) counts as on no monitor.
g::topology Machine(const char* adapter = "GPU") {
    g::topology t;
    t.monitors = {{{0, 0, 1920, 1080}, true}};
    t.adapters = {Adapter(adapter)};
    return t;
}

// A frame of any format made from smooth full-resolution Y, U and V planes, so that the
// GPU's filtered chroma and the processor's nearest chroma agree.
struct Frame {
    // Owns the pixels that desc.data points at. Moving a Frame keeps the heap buffer and so the
    // pointer, but a copy's desc would still point into the original's bytes.
    std::vector<uint8_t> bytes;
    RenderFrameDesc desc;
};

// Stays inside a byte for the pictures whose pixels are compared: at 64 x 48 the largest value is
// 40 + 126 + 47 = 213. For the 720-wide frames the sum wraps modulo 256, which does no harm
// because just the draw flags are checked there.
uint8_t SmoothY(int32_t x, int32_t y) {
    return uint8_t(40 + x * 2 + y);
}
// Rises by one every 8 pixels, from 120 to 127 over 64 columns, so neighbouring chroma samples
// differ by at most 1 and the choice of filter hardly shows in the result.
uint8_t SmoothU(int32_t x, int32_t) {
    return uint8_t(120 + x / 8);
}
uint8_t SmoothV(int32_t, int32_t y) {
    return uint8_t(100 + y / 4);
}

// Lays out the same picture in the memory order of the asked format. The RGB formats take
// test::distinct_picture and ignore Y, U and V. The range is merely recorded in the description:
// the bytes are the same for limited and full, and the converters read them differently.
Frame MakeFrame(uint32_t format, int32_t w, int32_t h, uint32_t range,
                uint8_t (*Y)(int32_t, int32_t) = SmoothY, uint8_t (*U)(int32_t, int32_t) = SmoothU,
                uint8_t (*V)(int32_t, int32_t) = SmoothV) {
    Frame f;
    std::vector<uint8_t>& b = f.bytes;
    const size_t luma = size_t(w) * size_t(h);
    switch (format) {
        case RenderPixelFormat_RGB32:
        case RenderPixelFormat_RGB24: {
            const Rgb p = test::distinct_picture(w, h);
            // RGB24 rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and get a
            // stride of 16. Libyuv() works out the same stride, so the two must change together.
            const int32_t stride = format == RenderPixelFormat_RGB32 ? w * 4 : (w * 3 + 3) / 4 * 4;
            b.assign(size_t(stride) * size_t(h), 0);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    // The step between pixels is chosen by comparing with a literal 0 for RGB32,
                    // so this line depends on that enumerator's value where the lines around it
                    // use the name.
                    uint8_t* o = &b[size_t(y) * size_t(stride) + size_t(x) * (format == 0 ? 4 : 3)];
                    const uint32_t v = p.at(x, y);
                    // Memory order is blue, green, red, taken from a 0xRRGGBB value: 0x102030 is
                    // stored as 30 20 10.
                    o[0] = uint8_t(v), o[1] = uint8_t(v >> 8), o[2] = uint8_t(v >> 16);
                    if (format == RenderPixelFormat_RGB32) o[3] = 255;
                }
            break;
        }
        case RenderPixelFormat_I420:
        case RenderPixelFormat_YV12:
        case RenderPixelFormat_NV12:
            // One byte of luma per pixel and a quarter as many of U and of V: 64 x 48 needs 3072 +
            // 768 + 768 = 4608 bytes.
            b.assign(luma + luma / 2, 0);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                    b[size_t(y) * size_t(w) + size_t(x)] = Y(x, y);
            for (int32_t y = 0; y < h / 2; ++y)
                for (int32_t x = 0; x < w / 2; ++x) {
                    // Chroma is picked at the top left pixel of every 2 x 2 block, not averaged
                    // over it. The smooth planes keep the difference between the two within the
                    // tests' tolerance.
                    const uint8_t u = U(2 * x, 2 * y), v = V(2 * x, 2 * y);
                    const size_t at = size_t(y) * size_t(w / 2) + size_t(x);
                    if (format == RenderPixelFormat_NV12) {
                        // An NV12 chroma row holds w / 2 pairs of U and V and is therefore w bytes
                        // long, the same stride as the luma.
                        b[luma + size_t(y) * size_t(w) + size_t(x) * 2] = u;
                        b[luma + size_t(y) * size_t(w) + size_t(x) * 2 + 1] = v;
                    } else {
                        // The two planar formats differ just in which chroma plane comes first. At
                        // 64 x 48, I420 has U at 3072 and V at 3840, while YV12 has V at 3072 and
                        // U at 3840.
                        const bool yv12 = format == RenderPixelFormat_YV12;
                        b[luma + (yv12 ? luma / 4 : 0) + at] = u;
                        b[luma + (yv12 ? 0 : luma / 4) + at] = v;
                    }
                }
            break;
        case RenderPixelFormat_YUY2:
        case RenderPixelFormat_UYVY:
            b.assign(luma * 2, 0);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; x += 2) {
                    // Four bytes carry two pixels that share the U and V of the left one. Y is
                    // asked for at x + 1 as well, so the width has to be even.
                    uint8_t* o = &b[(size_t(y) * size_t(w) + size_t(x)) * 2];
                    const uint8_t y0 = Y(x, y), y1 = Y(x + 1, y), u = U(x, y), v = V(x, y);
                    if (format == RenderPixelFormat_YUY2)
                        o[0] = y0, o[1] = u, o[2] = y1, o[3] = v;
                    else
                        o[0] = u, o[1] = y0, o[2] = v, o[3] = y1;
                }
            break;
        case RenderPixelFormat_I444:
            // Three full-size planes in the order Y, U, V, with no chroma subsampling.
            b.assign(luma * 3, 0);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const size_t at = size_t(y) * size_t(w) + size_t(x);
                    b[at] = Y(x, y), b[luma + at] = U(x, y), b[2 * luma + at] = V(x, y);
                }
            break;
        default:
            b.assign(luma * 4, 0);
    }
    // Taken after the last assign, since assigning may move the buffer. Returning f by value keeps
    // the address, as the vector is moved or built in place.
    f.desc.data = b.data();
    f.desc.format = format;
    f.desc.colorRange = range;
    f.desc.width = w;
    f.desc.height = h;
    f.desc.valid = {0, 0, w, h};
    return f;
}

// Turns 4-byte B, G, R, x rows into packed 0xRRGGBB values and drops the fourth byte, so that
// pictures from the GPU, libyuv and GDI compare without regard to alpha. The stride is in bytes
// and may exceed w * 4.
Rgb FromBgra(const uint8_t* bytes, int32_t w, int32_t h, int32_t stride) {
    Rgb out{w, h, {}};
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* p = bytes + size_t(y) * size_t(stride) + size_t(x) * 4;
            out.px.push_back(uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
        }
    return out;
}

// libyuv's picture of the frame: BT.601 limited range, or its full-range (JPEG) twin, with
// semi-planar and packed chroma taken apart into planes first.
Rgb Libyuv(const Frame& f) {
    const RenderFrameDesc& d = f.desc;
    const int32_t w = d.width, h = d.height;
    const uint8_t* b = f.bytes.data();
    const size_t luma = size_t(w) * size_t(h);
    std::vector<uint8_t> argb(luma * 4);
    // A colorRange of 1 means limited and anything else counts as full; the tests pass 1 and 0.
    const bool full = d.colorRange != 1;
    // Sized for one sample per pixel, which is more than the subsampled formats fill; the strides
    // given to libyuv tell how much of each row is used.
    std::vector<uint8_t> u(luma), v(luma);
    switch (d.format) {
        case RenderPixelFormat_RGB32:
            libyuv::ARGBCopy(b, w * 4, argb.data(), w * 4, w, h);
            break;
        case RenderPixelFormat_RGB24:
            libyuv::RGB24ToARGB(b, (w * 3 + 3) / 4 * 4, argb.data(), w * 4, w, h);
            break;
        case RenderPixelFormat_I420:
        case RenderPixelFormat_YV12: {
            const bool yv12 = d.format == RenderPixelFormat_YV12;
            // Mirrors the plane order of MakeFrame: for YV12 the U plane lies a quarter of the
            // luma size behind V.
            const uint8_t* pu = b + luma + (yv12 ? luma / 4 : 0);
            const uint8_t* pv = b + luma + (yv12 ? 0 : luma / 4);
            (full ? libyuv::J420ToARGB : libyuv::I420ToARGB)(b, w, pu, w / 2, pv, w / 2, argb.data(), w * 4,
                                                             w, h);
            break;
        }
        case RenderPixelFormat_NV12:
            if (!full) {
                libyuv::NV12ToARGB(b, w, b + luma, w, argb.data(), w * 4, w, h);
                break;
            }
            // Separates the interleaved pairs, 768 of them at 64 x 48, into planes with rows of w
            // / 2, which is what the J420 call takes.
            for (size_t i = 0; i < luma / 4; ++i)
                u[i] = b[luma + 2 * i], v[i] = b[luma + 2 * i + 1];
            libyuv::J420ToARGB(b, w, u.data(), w / 2, v.data(), w / 2, argb.data(), w * 4, w, h);
            break;
        case RenderPixelFormat_YUY2:
        case RenderPixelFormat_UYVY: {
            const bool yuy2 = d.format == RenderPixelFormat_YUY2;
            if (!full) {
                (yuy2 ? libyuv::YUY2ToARGB : libyuv::UYVYToARGB)(b, w * 2, argb.data(), w * 4, w, h);
                break;
            }
            std::vector<uint8_t> y(luma);
            // Each group of four bytes gives two luma samples and one U and V. The luma bytes sit
            // at offsets 0 and 2 in YUY2 and at 1 and 3 in UYVY, with the chroma in the other two.
            for (size_t i = 0; i < luma / 2; ++i) {
                const uint8_t* q = b + i * 4;
                y[2 * i] = yuy2 ? q[0] : q[1], y[2 * i + 1] = yuy2 ? q[2] : q[3];
                u[i] = yuy2 ? q[1] : q[0], v[i] = yuy2 ? q[3] : q[2];
            }
            // Packed 4:2:2 keeps chroma for every row and halves it across only, so J422 is used
            // with chroma rows of w / 2.
            libyuv::J422ToARGB(y.data(), w, u.data(), w / 2, v.data(), w / 2, argb.data(), w * 4, w, h);
            break;
        }
        case RenderPixelFormat_I444:
            (full ? libyuv::J444ToARGB : libyuv::I444ToARGB)(b, w, b + luma, w, b + 2 * luma, w, argb.data(),
                                                             w * 4, w, h);
            break;
    }
    // What libyuv calls ARGB lies in memory as B, G, R, A, which is the order FromBgra reads.
    return FromBgra(argb.data(), w, h, w * 4);
}

constexpr g::hresult hr_occluded = g::hr::dxgi_status_occluded, hr_fail = g::hr::fail,
                     hr_removed = g::hr::dxgi_device_removed, hr_removed9 = g::hr::d3d_device_removed;

// Limited-range black (Y 16, grey chroma) as the shaders round it: (1, 0, 1).
constexpr uint32_t kBlack = 0x010001;

// Channels of two pictures differ by at most `tolerance` everywhere; the first miss is
// reported.
::testing::AssertionResult Near(const Rgb& a, const Rgb& b, int tolerance) {
    // Sizes are compared first because the loops index both pictures by the size of the first. An
    // empty picture from Back() is thus reported as a mismatch and not read.
    if (a.width != b.width || a.height != b.height) return ::testing::AssertionFailure() << "sizes differ";
    for (int32_t y = 0; y < a.height; ++y)
        for (int32_t x = 0; x < a.width; ++x)
            for (int s = 0; s < 24; s += 8) {
                // The shifts 0, 8 and 16 take blue, green and red in turn. Both channels become
                // int before the subtraction so that the difference can go negative: 0x10 against
                // 0x12 gives -2, which passes at a tolerance of 2.
                const int d = int((a.at(x, y) >> s) & 0xFF) - int((b.at(x, y) >> s) & 0xFF);
                if (std::abs(d) > tolerance)
                    return ::testing::AssertionFailure()
                           << std::hex << "at (" << std::dec << x << ", " << y << ") " << std::hex
                           << a.at(x, y) << " vs " << b.at(x, y);
            }
    return ::testing::AssertionSuccess();
}

// An even ground for the cursor and overlay tests, drawn as kBlack. Those tests compare whole
// packed values with it, so a grey of 0x7F7F7F or white is far above the limit.
Frame BlackFrame(int32_t w, int32_t h) {
    return MakeFrame(
        RenderPixelFormat_I420, w, h, 1, [](int32_t, int32_t) { return uint8_t(16); },
        [](int32_t, int32_t) { return uint8_t(128); }, [](int32_t, int32_t) { return uint8_t(128); });
}

// Each test gets its own settings directory, an initialised global context with the conversion and
// loader slots filled, and a described machine in place of the real one. Make() builds the object
// under test, and Back() reads what it drew.
class render_object_d3d11 : public ::testing::Test {
protected:
    void SetUp() override {
        // The described Direct3D 11 device needs OpenGL 4.5 to draw, so without it the test is
        // skipped. The skip leaves SetUp before the context is initialised, and TearDown still
        // runs.
        std::string why;
        if (!g::gl45_available(&why)) GTEST_SKIP() << "no OpenGL 4.5 core here: " << why;
        std::filesystem::create_directories(home_ / "Vexo/data");
        ASSERT_TRUE(context_.Init());
        ExternalSlotMakers makers;
        makers.krvRhqWrapper = &CKrvRhqWrapper::Make;  // the processor's conversions
        makers.krvWrapper = &CKrvWrapper::Make;
        makers.dxgiLoader = &CDxgiLoader::Make;
        makers.d3d11Loader = &CD3d11Loader::Make;
        context_.SetExternalSlotMakers(makers);
        // Set before a test makes an object, as the object looks for its monitor and adapter here.
        // Tests that need another machine replace it before they call Make().
        g::set_topology(Machine());
    }
    void TearDown() override {
        // The object goes first, while the context whose slots gave it the converters and loaders
        // is still initialised. The slots are emptied last, so the process-wide context carries
        // nothing into the next test.
        object_.reset();
        context_.Uninit();
        context_.SetExternalSlotMakers({});
    }

    // A headless object (no window: the view is in screen space) on the first monitor.
    CRenderObject_Direct3D11& Make(uint32_t mip = 0, uint32_t bicubic = 0, uint32_t dcc = 0) {
        // Replaces the previous object, so a reference from an earlier call dangles after this
        // one. No device is made yet: that waits for a view or a frame, which is why tests can set
        // faults after Make().
        object_ = std::make_unique<CRenderObject_Direct3D11>(0, &converter_, mip, bicubic, dcc);
        EXPECT_TRUE(object_->Init());
        return *object_;
    }

    // The back buffer as 0xRRGGBB, rows from the top.
    static Rgb Back(CRenderObject_Direct3D11& o) {
        std::shared_ptr<g::texture2d> t = o.BackBuffer();
        // Without a back buffer the result is an empty picture. Near() reports that as a size
        // mismatch, but calling at() on it would read past its end.
        if (!t) return {};
        const int32_t w = int32_t(t->desc().width), h = int32_t(t->desc().height);
        std::vector<uint8_t> bytes(size_t(w) * size_t(h) * 4);
        // The rows are read tightly packed, w * 4 bytes apart, and FromBgra is given the same
        // stride.
        EXPECT_TRUE(g::read_texture(*o.Device(), t, 0, bytes.data(), uint32_t(w) * 4));
        return FromBgra(bytes.data(), w, h, w * 4);
    }

    // The processor's conversion of the whole frame, as the GDI object makes its picture.
    static Rgb Converted(CRenderObject_Direct3D11& o, const RenderFrameDesc& d) {
        std::vector<uint8_t> bgra(size_t(d.valid.width) * size_t(d.valid.height) * 4);
        bool fault = false;
        // The destination has the size of the valid rectangle, so nothing is scaled and the result
        // compares pixel by pixel with a 1:1 draw.
        o.ConvertToRgb32(d, d.valid, d.valid.width, d.valid.height, bgra.data(), d.valid.width * 4, &fault);
        EXPECT_FALSE(fault);
        return FromBgra(bgra.data(), d.valid.width, d.valid.height, d.valid.width * 4);
    }

    // One instance for the whole process, shared by all tests, which is why TearDown has to undo
    // what SetUp did.
    CGlobalContext& context_ = CGlobalContext::Instance();
    // Declared before config_home_, whose initialiser takes its path; the variable is therefore
    // also restored before the directory object is destroyed.
    temp_dir home_;
    scoped_env config_home_{"XDG_CONFIG_HOME", home_.path()};
    g::injection_scope injection_;
    // The render objects hold a pointer to it, so it is declared before object_ and outlives it.
    CPixelConverter converter_;
    std::unique_ptr<CRenderObject_Direct3D11> object_;
};

// Every draw is judged against two references, libyuv and the project's own processor conversion.
// A tolerance of 2 per channel leaves room for the different rounding of shaders and integer code.
// For the RGB formats the range makes no difference to libyuv's reference.
TEST_F(render_object_d3d11, every_format_reads_back_as_libyuv_and_the_processor_convert_it) {
    constexpr int32_t w = 64, h = 48;
    const uint32_t formats[] = {RenderPixelFormat_RGB32, RenderPixelFormat_RGB24, RenderPixelFormat_I420,
                                RenderPixelFormat_YV12,  RenderPixelFormat_YUY2,  RenderPixelFormat_UYVY,
                                RenderPixelFormat_NV12,  RenderPixelFormat_I444};
    CRenderObject_Direct3D11& o = Make();
    ASSERT_EQ(o.SetViewRect({0, 0, w, h}), 1);
    for (uint32_t format : formats)
        for (uint32_t range : {1u, 0u}) {
            SCOPED_TRACE(testing::Message() << "format " << format << (range == 1 ? " limited" : " full"));
            const Frame f = MakeFrame(format, w, h, range);
            const CorvaneRect all{0, 0, w, h};  // new pixels in the same texture set
            // The rectangle over the whole picture forces an upload. With a null list a second
            // frame of the same format is drawn from the textures already there, as the
            // dirty-rectangle test shows.
            ASSERT_EQ(o.DrawFrame(f.desc, &all, 1, nullptr), 1);
            const Rgb drawn = Back(o);
            EXPECT_TRUE(Near(drawn, Libyuv(f), 2));
            EXPECT_TRUE(Near(drawn, Converted(o, f.desc), 2));
        }
}

// The two layouts hold the same samples, so the pictures must be equal to the bit, with no
// tolerance.
TEST_F(render_object_d3d11, yv12_and_i420_of_one_picture_draw_the_same_and_bottom_up_frames_turn_over) {
    CRenderObject_Direct3D11& o = Make();
    o.SetViewRect({0, 0, 32, 24});
    const Frame i420 = MakeFrame(RenderPixelFormat_I420, 32, 24, 1),
                yv12 = MakeFrame(RenderPixelFormat_YV12, 32, 24, 1);
    ASSERT_EQ(o.DrawFrame(i420.desc, nullptr, 0, nullptr), 1);
    const Rgb a = Back(o);
    ASSERT_EQ(o.DrawFrame(yv12.desc, nullptr, 0, nullptr), 1);
    EXPECT_EQ(Back(o).px, a.px);

    Frame flipped = MakeFrame(RenderPixelFormat_RGB32, 32, 24, 0);
    // The first row in memory now counts as the lowest, so row 0 of the drawn picture comes from
    // row 23 of the source.
    flipped.desc.bottomUp = 1;
    ASSERT_EQ(o.DrawFrame(flipped.desc, nullptr, 0, nullptr), 1);
    const Rgb drawn = Back(o), picture = test::distinct_picture(32, 24);
    for (int32_t y = 0; y < 24; ++y)
        for (int32_t x = 0; x < 32; ++x)
            ASSERT_EQ(drawn.at(x, y), picture.at(x, 23 - y)) << x << "," << y;
}

TEST_F(render_object_d3d11, quarter_turns_and_mirrors_place_every_pixel) {
    // Clockwise quarter turns, then the mirrors of the turned picture.
    constexpr int32_t w = 16, h = 12;
    const Rgb picture = test::distinct_picture(w, h);
    const Frame f = MakeFrame(RenderPixelFormat_RGB32, w, h, 0);
    // One object serves all sixteen combinations, so each view change also has to resize what the
    // previous one left.
    CRenderObject_Direct3D11& o = Make();
    for (uint32_t rotation = 0; rotation < 4; ++rotation)
        for (uint32_t mirror = 0; mirror < 4; ++mirror) {
            SCOPED_TRACE(testing::Message() << "rotation " << rotation << " mirror " << mirror);
            // Bit 0 of the counter mirrors left to right and bit 1 top to bottom; SetMirror takes
            // the vertical one first.
            const bool hflip = mirror & 1, vflip = mirror & 2;
            const bool turned = rotation % 2 == 1;
            // Odd rotations swap the sides of the view, 12 x 16 for a 16 x 12 picture, so every
            // source pixel still lands on exactly one view pixel and exact equality can be asked
            // for.
            const int32_t vw = turned ? h : w, vh = turned ? w : h;
            o.SetViewRect({0, 0, vw, vh});
            o.SetMirror(vflip, hflip);
            RenderFrameDesc d = f.desc;
            d.rotation = rotation;
            ASSERT_EQ(o.DrawFrame(d, nullptr, 0, nullptr), 1);
            const Rgb drawn = Back(o);
            for (int32_t y = 0; y < vh; ++y)
                for (int32_t x = 0; x < vw; ++x) {
                    // The expectation runs backwards from the view to the source. The mirror is
                    // applied after the turn, so it has to be undone first.
                    const int32_t mx = hflip ? vw - 1 - x : x, my = vflip ? vh - 1 - y : y;
                    int32_t sx = mx, sy = my;
                    // A clockwise quarter turn brings the lower left corner to the top left: view
                    // pixel (0, 0) gives sx = 0 and sy = 12 - 1 - 0 = 11.
                    if (rotation == 1) sx = my, sy = h - 1 - mx;
                    if (rotation == 2) sx = w - 1 - mx, sy = h - 1 - my;
                    // Three quarter turns bring the upper right corner to the top left: view pixel
                    // (0, 0) gives sx = 16 - 1 - 0 = 15 and sy = 0.
                    if (rotation == 3) sx = w - 1 - my, sy = mx;
                    ASSERT_EQ(drawn.at(x, y), picture.at(sx, sy)) << "at " << x << "," << y;
                }
        }
}

TEST_F(render_object_d3d11,
       luma_is_doubled_for_small_planar_pictures_drawn_larger_and_not_through_the_intermediate) {
    struct Case {
        const char* name;
        int32_t w, h;
        CorvaneRect view;
        uint32_t allowed;
        bool cursor;
        bool dcc;
    };
    // The first row meets every condition and each later row breaks one of them. The size limit is
    // pinned between 720 x 720 = 518400 texels, which is doubled, and 722 x 720 = 519840, which is
    // not.
    const Case cases[] = {
        {"720 x 720 drawn larger", 720, 720, {0, 0, 800, 800}, 1, false, true},
        {"721 x 720: texture 722 x 720", 721, 720, {0, 0, 800, 800}, 1, false, false},
        {"the same area", 720, 720, {0, 0, 720, 720}, 1, false, false},
        {"the frame does not allow it", 720, 720, {0, 0, 800, 800}, 0, false, false},
        {"a cursor: drawn through the intermediate", 720, 720, {0, 0, 800, 800}, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so that no cursor or texture set from the case before
        // decides the outcome.
        CRenderObject_Direct3D11& o = Make(0, 0, 1);
        o.SetViewRect(c.view);
        // Two rows of two bytes, all zero, serve as both masks. The look of the cursor is not
        // checked; having one is what brings in the intermediate.
        const uint8_t mask[2 * 2] = {};
        if (c.cursor) {
            RenderCursorDesc cursor;
            cursor.identity = 1, cursor.width = 2, cursor.height = 2, cursor.stride = 2,
            cursor.planesAndBits = 0x101;
            cursor.andBits = mask, cursor.xorBits = mask;
            o.SetCursor(cursor, {0, 0, 2, 2});
        }
        Frame f = MakeFrame(RenderPixelFormat_I420, c.w, c.h, 1);
        // Doubling takes the frame's consent as well as the object's own dcc flag given to Make().
        f.desc.dccAllowed = c.allowed;
        const CorvaneSize space{c.w, c.h};
        ASSERT_EQ(o.DrawFrame(f.desc, nullptr, 0, &space), 1);
        EXPECT_EQ(o.LastFrame().dcc, c.dcc);
        EXPECT_EQ(o.LastFrame().intermediate, c.cursor);
    }
}

// The doubled luma drawn 1:1 is the luma of the C++ rule; grey chroma leaves G = Y − 0.5.
TEST_F(render_object_d3d11, doubled_luma_follows_the_rule_in_compute_and_in_three_passes) {
    constexpr int32_t w = 32, h = 24;
    // A rough pattern with sharp steps in many directions, so the rule's different branches are
    // reached. The remainder keeps it within 20 to 219, clear of clamping and byte overflow.
    auto Y = [](int32_t x, int32_t y) { return uint8_t(((x * 37) ^ (y * 53)) * 7 % 200 + 20); };
    auto Grey = [](int32_t, int32_t) { return uint8_t(128); };
    std::vector<uint8_t> luma;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            luma.push_back(Y(x, y));
    for (bool compute : {true, false}) {
        SCOPED_TRACE(compute ? "compute" : "three passes");
        // The fault plan is in place before the device is made, because the feature level found
        // then decides between the compute shader and the three passes.
        g::fault_plan plan;
        if (!compute) plan.max_feature_level = 0xa100;  // no compute shaders below 11_0
        g::set_faults(plan);
        CRenderObject_Direct3D11& o = Make(0, 0, 1);
        // The view is exactly twice the picture, so each doubled luma sample falls on one pixel
        // and no further scaling blurs it.
        o.SetViewRect({0, 0, 2 * w, 2 * h});
        // Full range lets luma reach green without being stretched. The unary plus turns each
        // captureless lambda into the plain function pointer MakeFrame takes.
        Frame f = MakeFrame(RenderPixelFormat_I420, w, h, 0, +Y, +Grey, +Grey);
        f.desc.dccAllowed = 1;
        ASSERT_EQ(o.DrawFrame(f.desc, nullptr, 0, nullptr), 1);
        ASSERT_TRUE(o.LastFrame().dcc);
        // Marks the output samples where the C++ rule reports a tie; these are left out of the
        // comparison below.
        std::vector<bool> ties;
        const std::vector<uint8_t> want =
            compute ? gpu::dcc_one_pass(luma, w, h, &ties) : gpu::dcc_three_pass(luma, w, h, &ties);
        const Rgb drawn = Back(o);
        int misses = 0;
        for (int32_t y = 0; y < 2 * h; ++y)
            for (int32_t x = 0; x < 2 * w; ++x) {
                const size_t at = size_t(y) * size_t(2 * w) + size_t(x);
                const int g8 = int(drawn.at(x, y) >> 8 & 0xFF);
                // Green is expected one below the luma, give or take one: a wanted luma of 100
                // accepts 98, 99 and 100. The counter advances on a miss only, and no more than
                // the first five are printed.
                if (!ties[at] && std::abs(g8 - (int(want[at]) - 1)) > 1 && misses++ < 5)
                    ADD_FAILURE() << "at " << x << "," << y << ": " << g8 << " vs " << int(want[at]);
            }
        g::clear_faults();
    }
}

// The ratio is source size over view size: 128 / 64 = 2 and 128 / 40 = 3.2 use the bicubic pass,
// while 1 and 4 themselves do not. Quality 0 turns it off even at 2.
TEST_F(render_object_d3d11, bicubic_downscale_runs_only_strictly_between_ratios_one_and_four) {
    struct Case {
        int32_t viewW, viewH;
        uint32_t quality;
        bool bicubic;
    };
    const Case cases[] = {
        {64, 48, 1, true}, {40, 30, 1, true}, {128, 96, 1, false}, {32, 24, 1, false}, {64, 48, 0, false}};
    const Frame f = MakeFrame(RenderPixelFormat_RGB32, 128, 96, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.viewW << " x " << c.viewH << " quality " << c.quality);
        CRenderObject_Direct3D11& o = Make(0, 1, 0);
        o.SetScaleQuality(c.quality);
        o.SetViewRect({0, 0, c.viewW, c.viewH});
        ASSERT_EQ(o.DrawFrame(f.desc, nullptr, 0, nullptr), 1);
        // Holds in every row: the object's bicubic flag brings the intermediate even when the
        // bicubic pass itself does not run.
        EXPECT_TRUE(o.LastFrame().intermediate);
        EXPECT_EQ(o.LastFrame().bicubic, c.bicubic);
        // Only the 2:1 case is compared pixel by pixel with the C++ reference scaler; the others
        // check the choice alone.
        if (c.bicubic && c.viewW == 64) {
            std::vector<uint8_t> bgra = test::to_bgrx(test::distinct_picture(128, 96));
            const std::vector<uint8_t> want = gpu::cubic_scale(bgra, 128, 96, 64, 48);
            EXPECT_TRUE(Near(Back(o), FromBgra(want.data(), 64, 48, 64 * 4), 2));
        }
    }
}

// With the mip flag the intermediate carries a mip chain: a quarter-size view samples the
// level that averages 4 × 4 blocks.
TEST_F(render_object_d3d11, the_mip_flag_minifies_through_the_intermediates_mip_chain) {
    const Frame f = MakeFrame(RenderPixelFormat_RGB32, 128, 96, 0);
    CRenderObject_Direct3D11& o = Make(1, 0, 0);
    // 128 / 32 = 96 / 24 = 4, two halvings, so one view pixel matches one texel of the second mip
    // level below the full picture.
    o.SetViewRect({0, 0, 32, 24});
    ASSERT_EQ(o.DrawFrame(f.desc, nullptr, 0, nullptr), 1);
    EXPECT_TRUE(o.LastFrame().intermediate);
    EXPECT_FALSE(o.LastFrame().bicubic);
    const Rgb picture = test::distinct_picture(128, 96);
    Rgb want{32, 24, {}};
    for (int32_t y = 0; y < 24; ++y)
        for (int32_t x = 0; x < 32; ++x) {
            uint32_t sum[3] = {};
            // Walks the 16 pixels of one block, k % 4 across and k / 4 down, and adds up blue,
            // green and red separately.
            for (int32_t k = 0; k < 16; ++k)
                for (int c = 0; c < 3; ++c)
                    sum[c] += picture.at(x * 4 + k % 4, y * 4 + k / 4) >> (c * 8) & 0xFF;
            // Adding 8 before the division by 16 rounds to nearest: a sum of 24, a mean of 1.5,
            // gives 32 / 16 = 2.
            want.px.push_back((sum[2] + 8) / 16 << 16 | (sum[1] + 8) / 16 << 8 | (sum[0] + 8) / 16);
        }
    EXPECT_TRUE(Near(Back(o), want, 2));
}

TEST_F(render_object_d3d11, a_cursor_brings_the_intermediate_and_clearing_it_takes_it_away) {
    constexpr int32_t w = 32, h = 24;
    CRenderObject_Direct3D11& o = Make();
    o.SetViewRect({0, 0, w, h});
    const Frame f = BlackFrame(w, h);
    const CorvaneSize space{w, h};
    ASSERT_EQ(o.DrawFrame(f.desc, nullptr, 0, &space), 1);
    EXPECT_FALSE(o.HasIntermediate());

    // An 8 × 8 cursor: AND 0 XOR 1 is white, AND 1 XOR 0 transparent (the left half).
    uint8_t andBits[8 * 2], xorBits[8 * 2];
    // Each row takes two bytes and uses the first. Bits run from the left, so 0xF0 in the AND mask
    // clears the way for the left four pixels and 0x0F in the XOR mask makes the right four white.
    for (int r = 0; r < 8; ++r)
        andBits[r * 2] = 0xF0, andBits[r * 2 + 1] = 0, xorBits[r * 2] = 0x0F, xorBits[r * 2 + 1] = 0;
    RenderCursorDesc cursor;
    cursor.identity = 7, cursor.width = 8, cursor.height = 8, cursor.stride = 2, cursor.planesAndBits = 0x101;
    cursor.andBits = andBits, cursor.xorBits = xorBits;
    o.SetCursor(cursor, {10, 6, 8, 8});
    ASSERT_EQ(o.DrawFrame(f.desc, nullptr, 0, &space), 1);
    EXPECT_TRUE(o.HasIntermediate());
    Rgb drawn = Back(o);
    // The cursor covers x 10 to 17 and y 6 to 13: 15 lies in its white half, 11 in the transparent
    // half, and 20 outside it.
    EXPECT_EQ(drawn.at(15, 8), 0xFFFFFFu);
    EXPECT_LE(drawn.at(11, 8), kBlack);
    EXPECT_LE(drawn.at(20, 8), kBlack);

    // A 32-bit cursor of another identity replaces the picture: white at alpha 128 is
    // premultiplied to 127 and blended over black.
    std::vector<uint8_t> colour(4 * 4 * 4, 255);
    // Starts at byte 3 and steps by 4, so just the alpha bytes change and the colour stays at 255.
    for (size_t i = 3; i < colour.size(); i += 4)
        colour[i] = 128;
    RenderCursorDesc argb;
    // 0x2001 packs 32 bits in the upper byte and one plane in the lower; the monochrome cursor's
    // 0x101 is one bit and one plane. A row of 4 pixels at 4 bytes gives the stride of 16.
    argb.identity = 8, argb.width = 4, argb.height = 4, argb.stride = 16, argb.planesAndBits = 0x2001;
    argb.andBits = andBits, argb.xorBits = colour.data();
    o.SetCursor(argb, {20, 10, 4, 4});
    ASSERT_EQ(o.DrawFrame(f.desc, nullptr, 0, &space), 1);
    drawn = Back(o);
    EXPECT_NEAR(int(drawn.at(21, 11) >> 8 & 0xFF), 127, 2);
    // The first cursor's white half must be gone, which shows that the new one took its place and
    // was not added to it.
    EXPECT_LE(drawn.at(15, 8), kBlack);

    o.ClearCursor();
    // The intermediate is checked after another frame, since it is the draw that finds it no
    // longer needed.
    ASSERT_EQ(o.DrawFrame(f.desc, nullptr, 0, &space), 1);
    EXPECT_FALSE(o.HasIntermediate());
    EXPECT_LE(Back(o).at(21, 11), kBlack);
}

TEST_F(render_object_d3d11, overlays_blend_in_key_order_and_hidden_ones_keep_their_record_undrawn) {
    constexpr int32_t w = 32, h = 24;
    CRenderObject_Direct3D11& o = Make();
    o.SetViewRect({0, 0, w, h});
    const Frame f = BlackFrame(w, h);
    // A premultiplied red 32-bit section and a green one without alpha at half strength.
    auto red = os::gdi::bitmap::create_dib_section(4, -4, 32);
    auto green = os::gdi::bitmap::create_dib_section(4, -4, 24);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x) {
            uint8_t* r = red->row(y) + x * 4;
            r[0] = 0, r[1] = 0, r[2] = 255, r[3] = 255;
            uint8_t* g8 = green->row(y) + x * 3;
            g8[0] = 0, g8[1] = 255, g8[2] = 0;
        }
    // Placed from the view's right and bottom: red (26, 18, 4, 4) above green (24, 16, 4, 4).
    RenderOverlayDesc top{red.get(), 0b1111, 5, 5, 2, 2, 255};
    // 32 - 4 - 4 = 24 across and 24 - 4 - 4 = 16 down, so green spans (24, 16) to (27, 19) and
    // shares its lower right 2 x 2 pixels with red, whose margins are 2.
    const RenderOverlayDesc under{green.get(), 0b1111, 7, 7, 4, 4, 128};
    // The higher key is set first, so red ending on top shows that the order follows the keys and
    // not the calls.
    o.SetOverlay(2, top);
    o.SetOverlay(1, under);
    ASSERT_EQ(o.DrawFrame(f.desc, nullptr, 0, nullptr), 1);
    EXPECT_EQ(o.LastFrame().overlaysDrawn, 2u);
    Rgb drawn = Back(o);
    EXPECT_EQ(drawn.at(27, 19), 0xFF0000u);
    EXPECT_NEAR(int(drawn.at(24, 16) >> 8 & 0xFF), 128, 2);
    // The mask ignores the lowest bit of red and blue, because the black below has a 1 there that
    // may survive the blend.
    EXPECT_EQ(drawn.at(24, 16) & 0xFE00FE, 0u);
    EXPECT_LE(drawn.at(23, 15), kBlack);

    top.flags |= RenderOverlayFlag_Hidden;
    o.SetOverlay(2, top);
    ASSERT_EQ(o.DrawFrame(f.desc, nullptr, 0, nullptr), 1);
    EXPECT_EQ(o.LastFrame().overlaysDrawn, 1u);
    EXPECT_TRUE(o.HasOverlayRecord(2));
    // With red hidden, the same pixel now shows the green overlay that lay beneath it.
    EXPECT_NEAR(int(Back(o).at(27, 19) >> 8 & 0xFF), 128, 2);
    ASSERT_EQ(o.Redraw(), 1);  // background and overlays only
    // Exactly 0 is the background colour. The video's black would be 0x010001, so this tells that
    // the last frame was not drawn again.
    EXPECT_EQ(Back(o).at(20, 10), 0u);
    EXPECT_NEAR(int(Back(o).at(27, 19) >> 8 & 0xFF), 128, 2);
}

TEST_F(render_object_d3d11, uploads_follow_dirty_rects_and_a_new_format_drops_the_texture_set) {
    constexpr int32_t w = 32, h = 24;
    CRenderObject_Direct3D11& o = Make();
    o.SetViewRect({0, 0, w, h});
    const Frame yuv = MakeFrame(RenderPixelFormat_I420, w, h, 1);
    ASSERT_EQ(o.DrawFrame(yuv.desc, nullptr, 0, nullptr), 1);
    EXPECT_TRUE(o.LastFrame().uploaded);
    // Holding the pointer keeps the texture alive, so the equality below cannot come from a new
    // texture at a reused address.
    const std::shared_ptr<g::texture2d> luma = o.PlaneTexture(0);
    ASSERT_TRUE(o.PlaneTexture(2));
    // The same frame again with no dirty list: the textures are drawn as they are.
    ASSERT_EQ(o.DrawFrame(yuv.desc, nullptr, 0, nullptr), 1);
    EXPECT_FALSE(o.LastFrame().uploaded);
    // The second rectangle begins at x = 32, just past the last column, so it touches no pixel and
    // must not cause an upload.
    const CorvaneRect dirty{4, 4, 2, 2}, outside{w, 0, 4, 4};
    ASSERT_EQ(o.DrawFrame(yuv.desc, &outside, 1, nullptr), 1);
    EXPECT_FALSE(o.LastFrame().uploaded);
    ASSERT_EQ(o.DrawFrame(yuv.desc, &dirty, 1, nullptr), 1);
    EXPECT_TRUE(o.LastFrame().uploaded);
    // The dirty rectangle was written into the existing texture; no new set was made for it.
    EXPECT_EQ(o.PlaneTexture(0), luma);

    const Frame rgb = MakeFrame(RenderPixelFormat_RGB32, w, h, 0);
    ASSERT_EQ(o.DrawFrame(rgb.desc, nullptr, 0, nullptr), 1);
    EXPECT_TRUE(o.LastFrame().uploaded);
    EXPECT_EQ(o.PlaneTexture(0)->desc().fmt, g::format::b8g8r8a8);
    // RGB32 needs a single texture, so the chroma planes of the I420 set must be gone.
    EXPECT_FALSE(o.PlaneTexture(1));
    EXPECT_FALSE(o.PlaneTexture(2));
    EXPECT_EQ(Back(o).px, test::distinct_picture(w, h).px);

    EXPECT_EQ(o.ReleaseResources(), 1);
    EXPECT_FALSE(o.PlaneTexture(0));
    // No dirty list is given, yet the frame is uploaded, because the released textures have to be
    // made and filled anew.
    ASSERT_EQ(o.DrawFrame(rgb.desc, nullptr, 0, nullptr), 1);
    EXPECT_TRUE(o.LastFrame().uploaded);

    // A format the object does not draw makes DrawFrame return 0 even though a device and textures
    // from the last good frame exist.
    for (uint32_t refused : {2u, 3u, 9u, 12u, 14u}) {
        RenderFrameDesc d = rgb.desc;
        d.format = refused;
        EXPECT_EQ(o.DrawFrame(d, nullptr, 0, nullptr), 0) << refused;
    }
}

// ---- device states ---------------------------------------------------------------------------

struct LogLines final : ITraceLogObserver {
    // Keeps the text alone, in order of arrival; the three numbers are ignored.
    void Log(uint32_t, uint32_t, uint32_t, const char* text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

TEST_F(render_object_d3d11, empty_views_and_views_on_no_monitor_draw_nothing_and_succeed) {
    const Frame f = MakeFrame(RenderPixelFormat_RGB32, 16, 12, 0);
    // No width, no height, and a place off the 1920 x 1080 monitor. All three are successes with
    // nothing to show, and a null Device() proves that no device was made for them.
    for (const CorvaneRect view :
         {CorvaneRect{0, 0, 0, 12}, CorvaneRect{0, 0, 16, 0}, CorvaneRect{5000, 5000, 16, 12}}) {
        SCOPED_TRACE(testing::Message()
                     << view.x << "," << view.y << " " << view.width << " x " << view.height);
        CRenderObject_Direct3D11& o = Make();
        EXPECT_EQ(o.SetViewRect(view), 1);
        EXPECT_EQ(o.DrawFrame(f.desc, nullptr, 0, nullptr), 1);
        EXPECT_EQ(o.Redraw(), 1);
        EXPECT_EQ(o.Device(), nullptr);
        EXPECT_FALSE(o.LastFrame().presented);
    }
}

TEST_F(render_object_d3d11, an_occluded_window_skips_frames_until_a_test_present_passes) {
    const Frame f = MakeFrame(RenderPixelFormat_RGB32, 16, 12, 0);
    CRenderObject_Direct3D11& o = Make();
    o.SetViewRect({0, 0, 16, 12});
    g::fault_plan plan;
    // Both answers say occluded: the present that ends the first frame and the test present that
    // later frames try first.
    plan.present_result = hr_occluded;
    plan.test_present_result = hr_occluded;
    g::set_faults(plan);
    ASSERT_EQ(o.DrawFrame(f.desc, nullptr, 0, nullptr), 1);  // shown, and now known to be occluded
    EXPECT_TRUE(o.LastFrame().presented);
    // The real present would now succeed, so a frame held back from here on was stopped by the
    // test present and nothing else.
    plan.present_result = 0;
    g::set_faults(plan);  // still occluded: the test present says so
    EXPECT_EQ(o.DrawFrame(f.desc, nullptr, 0, nullptr), 1);
    EXPECT_FALSE(o.LastFrame().presented);
    EXPECT_EQ(o.Redraw(), 1);
    EXPECT_FALSE(o.LastFrame().presented);
    g::clear_faults();
    // The test present passes now, and the same call goes on to draw and present, so no frame is
    // lost on the way back.
    EXPECT_EQ(o.DrawFrame(f.desc, nullptr, 0, nullptr), 1);
    EXPECT_TRUE(o.LastFrame().presented);
}

TEST_F(render_object_d3d11, refused_adapters_failed_devices_and_removal_fail_frames) {
    const Frame f = MakeFrame(RenderPixelFormat_RGB32, 16, 12, 0);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int32_t first, afterwards;  // the frame result while arranged, then with faults cleared
    };
    auto topology = [](const char* adapter, bool output) {
        // Captures by value, since the returned function runs after this call has ended. The names
        // are string literals, so the copied pointer stays valid.
        return [=] {
            g::topology t = Machine(adapter);
            if (!output) t.adapters[0].outputs.clear();  // found through the device instead
            g::set_topology(t);
        };
    };
    auto faults = [](std::function<void(g::fault_plan&)> edit) {
        // Keeps its own copy of the edit, and starts from a fresh plan on each run so that no
        // fault of another case is mixed in.
        return [=] {
            g::fault_plan p;
            edit(p);
            g::set_faults(p);
        };
    };
    // The last column tells lasting failures from passing ones. A refused adapter stays refused,
    // because clearing faults does not change the machine. A failed device creation is made good
    // by the next frame, but after a removal the object goes on failing.
    const Case cases[] = {
        {"only the basic render driver", topology("Microsoft Basic Render Driver", true), 0, 0},
        {"the basic render driver, any case, not on the monitor",
         topology("MICROSOFT basic RENDER driver", false), 0, 0},
        {"a GPU not on the monitor", topology("GPU", false), 1, 1},
        {"device creation fails", faults([](g::fault_plan& p) { p.device_creation_result = hr_fail; }), 0, 1},
        {"11_1 unknown to the runtime", faults([](g::fault_plan& p) { p.reject_feature_level_11_1 = true; }),
         1, 1},
        {"device removed at present", faults([](g::fault_plan& p) { p.present_result = hr_removed; }), 0, 0},
        {"device reported removed by Direct3D 9 code",
         faults([](g::fault_plan& p) { p.present_result = hr_removed9; }), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the topology a previous case may have set; clear_faults() below restores just the
        // faults.
        g::set_topology(Machine());
        c.arrange();
        CRenderObject_Direct3D11& o = Make();
        // The result is left unchecked, as some of the arranged cases fail here already while
        // others fail at the frame.
        o.SetViewRect({0, 0, 16, 12});
        EXPECT_EQ(o.DrawFrame(f.desc, nullptr, 0, nullptr), c.first);
        EXPECT_EQ(o.DrawFrame(f.desc, nullptr, 0, nullptr), c.first);  // every frame tries again
        g::clear_faults();
        EXPECT_EQ(o.DrawFrame(f.desc, nullptr, 0, nullptr), c.afterwards);
        EXPECT_EQ(o.Redraw(), c.afterwards);
    }
}

TEST_F(render_object_d3d11, a_device_that_cannot_be_made_fails_the_view_change) {
    CRenderObject_Direct3D11& o = Make();
    g::fault_plan p;
    p.device_creation_result = hr_fail;
    g::set_faults(p);
    EXPECT_EQ(o.SetViewRect({0, 0, 16, 12}), 0);
    g::clear_faults();
    // The same object succeeds once the fault is gone, so a failed creation leaves nothing behind
    // that blocks the next attempt.
    EXPECT_EQ(o.SetViewRect({0, 0, 16, 12}), 1);
    ASSERT_NE(o.Device(), nullptr);
    EXPECT_EQ(o.SetViewRect({0, 0, 20, 10}), 1);  // resized
    EXPECT_EQ(o.BackBuffer()->desc().width, 20u);
}

TEST_F(render_object_d3d11, a_raising_present_fails_the_frame_and_is_traced_with_its_wrapper) {
    LogLines log;
    // Attached before the object is made, so a line traced during its ordinary set-up would show
    // in the list below too.
    SetLogObserver(~0u, &log);
    const Frame f = MakeFrame(RenderPixelFormat_RGB32, 16, 12, 0);
    CRenderObject_Direct3D11& o = Make();
    o.SetViewRect({0, 0, 16, 12});
    g::fault_plan p;
    // Names the call that raises. The wrapper around it turns this into a traced line and a frame
    // that returns 0.
    p.raise_in = "Present";
    g::set_faults(p);
    EXPECT_EQ(o.DrawFrame(f.desc, nullptr, 0, nullptr), 0);
    p.raise_in = "D3D11CreateDevice";
    g::set_faults(p);
    // This destroys the first object, so o must not be used from here on.
    CRenderObject_Direct3D11& other = Make();
    EXPECT_EQ(other.SetViewRect({0, 0, 16, 12}), 0);
    // Detached while the log still exists, as the observer lives on this function's stack.
    SetLogObserver(0, nullptr);
    // The whole list is compared, in order, so an extra line fails the test as well. The texts
    // carry a source name and a number that must match to the letter.
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{
                  "SafePresent() occur an exception! f[source/windows/rodirect3d11] l[84]",
                  "SafeD3D11CreateDevice() occur an exception! f[source/windows/rodirect3d11] l[78]"}));
}

// ---- on a window -----------------------------------------------------------------------------

// Counts its paints and says when the first one came.
class PaintedWindow final : public os::ui::window {
public:
    // Can be set once; a second set_value would throw. The counter below lets just the first paint
    // reach it.
    std::promise<void> painted;
    // Raised on the window's thread; atomic so that another thread may read it.
    std::atomic<int> paints{0};

protected:
    intptr_t on_message(uint32_t id, uintptr_t wparam, intptr_t lparam) override {
        if (id == os::ui::wm::paint && paints++ == 0) painted.set_value();
        // Passed on for every message, paint included, so the window behaves like a plain one.
        return default_message(id, wparam, lparam);
    }
};

// Adds a real window on a UI thread to the described machine. Objects that belong to the window
// are put in objects_, and the stop handler destroys them and then the window on that thread.
class render_object_d3d11_window : public render_object_d3d11 {
protected:
    void SetUp() override {
        MIRAVON_REQUIRE_SERVICE("xvfb");
        render_object_d3d11::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be asked for
        // here before anything is built on top.
        if (IsSkipped()) return;
        ui_ = std::make_unique<ui_thread>();
        ASSERT_TRUE(ui_->ok());
        ui_->on_stop([this] {
            // The objects draw on the window, so they go before it.
            objects_.clear();
            window_.reset();
        });
        // The window is created and shown on the UI thread, which then owns it. The references
        // captured here hold because the test waits for the returned handle; 0 stands for failure.
        handle_ = ui_->call([&] {
            os::ui::create_params p;
            p.class_name = "MiravonRenderObjectD3d11Test";
            p.title = "render object d3d11";
            p.styles = os::ui::style::popup;
            // Lies inside the described monitor, so views in this window count as visible.
            p.bounds = {40, 40, kW, kH};
            return window_->create(p) && window_->show(true) ? window_->handle() : os::ui::window_handle(0);
        });
        ASSERT_NE(handle_, 0u);
    }
    void TearDown() override {
        // Null when SetUp was skipped. Stopping comes before the base TearDown, since the objects
        // must go while the global context is still initialised.
        if (ui_) ui_->stop();  // the objects and the window go on their own thread
        render_object_d3d11::TearDown();
    }

    static constexpr int32_t kW = 64, kH = 48;
    std::unique_ptr<PaintedWindow> window_ = std::make_unique<PaintedWindow>();
    std::vector<std::unique_ptr<CRenderObject>> objects_;  // made and used on the UI thread
    // Declared after the window and the objects, so it is destroyed before them if TearDown did
    // not stop it.
    std::unique_ptr<ui_thread> ui_;
    os::ui::window_handle handle_ = 0;
};

TEST_F(render_object_d3d11_window,
       another_thread_asks_the_window_to_paint_and_the_device_is_made_on_its_own) {
    auto made = std::make_unique<CRenderObject_Direct3D11>(handle_, &converter_, 0, 0, 0);
    CRenderObject_Direct3D11* o = made.get();
    // Moving the unique_ptr hands over ownership but leaves the object where it is, so o stays
    // valid until the UI thread stops.
    ui_->call([&] {
        objects_.push_back(std::move(made));  // destroyed with the window, on its thread
        return 0;
    });
    ASSERT_TRUE(o->Init());
    std::future<void> painted = window_->painted.get_future();
    EXPECT_EQ(o->SetViewRect({0, 0, kW, kH}), 1);  // not here: a paint is asked for instead
    const Frame f = MakeFrame(RenderPixelFormat_I420, kW, kH, 1);
    EXPECT_EQ(o->DrawFrame(f.desc, nullptr, 0, nullptr), 1);
    // Both calls reported success without making a device, because this is not the window's
    // thread.
    EXPECT_EQ(o->Device(), nullptr);
    EXPECT_EQ(painted.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // The same call on the window's thread makes the device and presents the frame.
    EXPECT_EQ(ui_->call([&] { return o->DrawFrame(f.desc, nullptr, 0, nullptr); }), 1);
    EXPECT_NE(o->Device(), nullptr);
    EXPECT_TRUE(o->LastFrame().presented);
}

TEST_F(render_object_d3d11_window, every_format_reads_back_as_the_gdi_object_draws_it) {
    const uint32_t formats[] = {RenderPixelFormat_RGB32, RenderPixelFormat_RGB24, RenderPixelFormat_I420,
                                RenderPixelFormat_YV12,  RenderPixelFormat_YUY2,  RenderPixelFormat_UYVY,
                                RenderPixelFormat_NV12,  RenderPixelFormat_I444};
    // Everything runs on the UI thread, the objects' construction and destruction included, so the
    // Direct3D object may make its device at once.
    ui_->call([&] {
        auto d3d = std::make_unique<CRenderObject_Direct3D11>(handle_, &converter_, 0, 0, 0);
        auto gdi = std::make_unique<CRenderObject_GDI>(handle_, &converter_);
        EXPECT_TRUE(d3d->Init());
        // The casts give both pointers one type, which the braced list needs. Both objects get the
        // same settings, so any difference comes from the drawing.
        for (CRenderObject* o :
             {static_cast<CRenderObject*>(d3d.get()), static_cast<CRenderObject*>(gdi.get())}) {
            o->SetViewRect({0, 0, kW, kH});
            o->SetFitMode(2, 2);  // letterboxed: the background shows above and below
            // The colour is given as 0xBBGGRR, while Back() yields 0xRRGGBB: 0x203040 reads back
            // as 0x403020.
            o->SetBkColor(0x203040);
        }
        for (uint32_t format : formats)
            for (uint32_t range : {1u, 0u}) {
                SCOPED_TRACE(testing::Message()
                             << "format " << format << (range == 1 ? " limited" : " full"));
                // Half the window's height, 24 of 48 rows, leaves bands of (48 - 24) / 2 = 12 rows
                // above and below.
                const Frame f = MakeFrame(format, kW, kH / 2, range);
                const CorvaneRect all{0, 0, kW, kH / 2};
                EXPECT_EQ(d3d->DrawFrame(f.desc, &all, 1, nullptr), 1);
                EXPECT_EQ(gdi->DrawFrame(f.desc, &all, 1, nullptr), 1);
                const os::gdi::bitmap* back = gdi->BackBuffer();
                std::vector<uint8_t> bytes(size_t(kW) * kH * 4);
                back->read_top_down_32(bytes.data());
                const Rgb want = FromBgra(bytes.data(), kW, kH, kW * 4), drawn = Back(*d3d);
                EXPECT_TRUE(Near(drawn, want, 2));  // the picture 1:1 at (0, 12), the colour around it
                // A size mismatch has been reported by then without ending the test, so this keeps
                // at() from reading an empty picture.
                if (drawn.px.size() == want.px.size()) {
                    // Row 2 lies in the upper band, so this checks the background itself against a
                    // fixed value and not just against GDI.
                    EXPECT_EQ(drawn.at(5, 2), 0x403020u);
                }
            }
        return 0;
    });
}

}  // namespace
}  // namespace Corvane
