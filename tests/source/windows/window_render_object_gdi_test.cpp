// The GDI window render object drawing a real window under Xvfb: which parts of a frame it
// converts (watched through its converter), what reaches the back buffer and the window, the
// background around a letterboxed picture, the cursor's trace, overlays and quarter turns.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "gdi_test_support.h"
#include "os/ui/window.h"
#include "source/windows/window_render_object_gdi.h"
#include "support/service_fixture.h"
#include "support/ui_thread.h"
#include "support/x_client.h"

namespace Corvane {
namespace window_render_object_gdi_test {

using test::Rgb;

// Every conversion the render object asks for, by size.
class CountingConverter final : public CPixelConverter {
public:
    // The size is noted before the base class does the real work, so the pixels stay correct and a
    // test can clear the list, draw, and read exactly what that draw asked for.
    bool Convert(Layout layout, Target target, bool limited, const PlanarPicture& src, uint8_t* dst,
                 int32_t dstStride, int32_t width, int32_t height) override {
        sizes.push_back({width, height});
        return CPixelConverter::Convert(layout, target, limited, src, dst, dstStride, width, height);
    }
    std::vector<CorvaneSize> sizes;
};

// Both sides are even, so the 4:2:0 chroma planes are exactly 32 × 24 and a whole picture never
// needs the odd-size handling.
constexpr int32_t kW = 64, kH = 48;

// The order of the fields matters: `object` keeps a pointer to `converter` and is declared after
// it, so it is destroyed first even when a test ends early.
class render_object_gdi : public ::testing::Test {
protected:
    void SetUp() override {
        MIRAVON_REQUIRE_SERVICE("xvfb");
        ui = std::make_unique<miravon::test::ui_thread>();  // once the display is known
        ASSERT_TRUE(ui->ok());
        // The window is created through the UI thread's call, so it is also let go from that
        // thread object's stop hook and not by the fixture's destructor.
        ui->on_stop([this] { window.reset(); });
        // A failed creation or a failed show both come back as handle 0, which the assertion below
        // turns into a set-up failure.
        handle = ui->call([&] {
            os::ui::create_params p;
            p.class_name = "MiravonRenderObjectGdiTest";
            p.title = "render object gdi";
            p.styles = os::ui::style::popup;
            // The window is 16 wider and 8 higher than the picture, so a view moved to (8, 4)
            // still lies fully inside it with an equal margin on the far sides.
            p.bounds = {1500, 40, kW + 16, kH + 8};
            return window->create(p) && window->show(true) ? window->handle() : os::ui::window_handle(0);
        });
        ASSERT_NE(handle, 0u);
        reader = std::make_unique<miravon::test::x_client>();
        reader->keep_off_screen(handle);
        object = std::make_unique<CRenderObject_GDI>(handle, &converter);
        object->SetViewRect({0, 0, kW, kH});
    }
    // The render object goes before the window whose handle it draws to. `ui` is still null when
    // SetUp ended at the service check, hence the test before stopping it.
    void TearDown() override {
        object.reset();
        if (ui) ui->stop();
    }

    // The back buffer as 0xRRGGBB, rows from the top.
    Rgb Back() const {
        const os::gdi::bitmap* b = object->BackBuffer();
        Rgb out{b->width(), b->rows(), {}};
        std::vector<uint8_t> bytes(size_t(out.width) * size_t(out.height) * 4);
        b->read_top_down_32(bytes.data());
        // The bytes lie blue, green, red and a fourth one that is dropped: 33 66 99 becomes
        // 0x996633.
        for (size_t i = 0; i < bytes.size(); i += 4)
            out.px.push_back(uint32_t(bytes[i + 2]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i]);
        return out;
    }

    // A 32-bit frame of distinct pixels.
    RenderFrameDesc Frame32(const Rgb& picture) {
        // The description points into the `bytes` member, not into `picture`, so it stays readable
        // after the argument is gone but is overtaken by the next call.
        bytes = test::to_bgrx(picture);
        RenderFrameDesc d;
        d.data = bytes.data(), d.format = RenderPixelFormat_RGB32;
        d.width = picture.width, d.height = picture.height, d.valid = {0, 0, picture.width, picture.height};
        return d;
    }

    std::unique_ptr<miravon::test::ui_thread> ui;
    std::unique_ptr<os::ui::window> window = std::make_unique<os::ui::window>();
    os::ui::window_handle handle = 0;
    std::unique_ptr<miravon::test::x_client> reader;
    CountingConverter converter;
    std::unique_ptr<CRenderObject_GDI> object;
    std::vector<uint8_t> bytes;
};

// The size is 64 × 48 × 3 / 2 = 4608 bytes: 3072 of luma, then 768 for each chroma plane. A given
// seed gives the same frame on each run.
std::vector<uint8_t> RandomI420(uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> v(size_t(kW) * kH * 3 / 2);
    for (auto& s : v)
        s = uint8_t(random());
    return v;
}

// The picture bitmap's rows inside the picture rectangle.
std::vector<uint8_t> PictureOf(const CRenderObject_GDI& o) {
    // Rows are read from the picture rectangle's own origin, so two render objects can be compared
    // even if they place the picture at different spots of their bitmaps.
    const os::gdi::bitmap* b = o.PictureBitmap();
    const CorvaneRect& r = o.PictureRect();
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < r.height; ++y) {
        const uint8_t* row = b->row(r.y + y) + size_t(r.x) * 4;
        out.insert(out.end(), row, row + size_t(r.width) * 4);
    }
    return out;
}

TEST_F(render_object_gdi, converts_only_what_changed_and_repaints_every_frame) {
    std::vector<uint8_t> frame = RandomI420(1);
    RenderFrameDesc d;
    d.data = frame.data(), d.format = RenderPixelFormat_I420, d.width = kW, d.height = kH,
    d.valid = {0, 0, kW, kH};
    // The view is moved off the window's origin so that the window reads further down can tell
    // view coordinates from window coordinates.
    object->SetViewRect({8, 4, kW, kH});

    EXPECT_EQ(object->DrawFrame(d, nullptr, 0, nullptr), 1);  // a new picture bitmap: all of it
    EXPECT_EQ(converter.sizes, (std::vector<CorvaneSize>{{kW, kH}}));

    // A block changes; the dirty rectangle's odd origin is widened to even chroma.
    const std::vector<uint8_t> next = RandomI420(2);
    // Luma columns 11-31 and rows 9-29 take new values. The chroma samples changed next start at
    // (5, 4) and so also colour column 10 and row 8, which lie outside the dirty rectangle.
    for (int32_t y = 9; y < 30; ++y)
        for (int32_t x = 11; x < 32; ++x)
            frame[size_t(y) * kW + size_t(x)] = next[size_t(y) * kW + size_t(x)];
    for (int32_t y = 4; y < 15; ++y)
        for (int32_t x = 5; x < 16; ++x) {
            // Chroma rows are 32 bytes long. The first chroma plane starts at 3072 and the second
            // at 3072 × 5 / 4 = 3840.
            const size_t luma = size_t(kW) * kH, at = size_t(y) * (kW / 2) + size_t(x);
            frame[luma + at] = next[luma + at], frame[luma * 5 / 4 + at] = next[luma * 5 / 4 + at];
        }
    const CorvaneRect dirty{11, 9, 21, 21};
    converter.sizes.clear();
    EXPECT_EQ(object->DrawFrame(d, &dirty, 1, nullptr), 1);
    // The origin (11, 9) moves out to (10, 8), while the far edges 32 and 30 are already even: 22
    // × 22.
    EXPECT_EQ(converter.sizes, (std::vector<CorvaneSize>{{22, 22}}));
    CountingConverter fresh;
    // A second render object converts the changed frame whole and serves as the reference. If the
    // partial conversion had missed the widened column or row, stale colours there would make the
    // two pictures differ.
    CRenderObject_GDI whole(handle, &fresh);
    whole.SetViewRect({0, 0, kW, kH});
    whole.DrawFrame(d, nullptr, 0, nullptr);
    EXPECT_EQ(PictureOf(*object), PictureOf(whole));

    // No dirty rectangle: nothing converted, yet the window is drawn again, overlay and all.
    auto overlay = os::gdi::bitmap::create_dib_section(2, 2, 24);
    for (int32_t y = 0; y < 2; ++y)
        std::fill_n(overlay->row(y), 6, uint8_t(0xFF));
    RenderOverlayDesc o;
    // The right and bottom edges are inclusive, so 2 to 5 covers 4 × 4 pixels and the 2 × 2 image
    // is doubled. The point (3, 3) read below lies inside it.
    o.image = overlay.get(), o.left = 2, o.top = 2, o.right = 5, o.bottom = 5;
    object->SetOverlay(1, o);
    converter.sizes.clear();
    EXPECT_EQ(object->DrawFrame(d, nullptr, 0, nullptr), 1);
    EXPECT_TRUE(converter.sizes.empty());
    EXPECT_EQ(Back().at(3, 3), 0xFFFFFFu);
    EXPECT_EQ(reader->pixel(handle, 8 + 3, 4 + 3), 0xFFFFFFu);  // the back buffer lands at the view
    // A point well away from the overlay shows that the picture itself also reached the window,
    // shifted by the view's origin.
    EXPECT_EQ(reader->pixel(handle, 8 + 40, 4 + 30), Back().at(40, 30));

    // Released resources make the next frame convert all of it again.
    object->ReleaseResources();
    converter.sizes.clear();
    // The small dirty rectangle is passed on purpose: a new picture bitmap has no earlier content
    // to keep, so the whole frame must be converted despite it.
    object->DrawFrame(d, &dirty, 1, nullptr);
    EXPECT_EQ(converter.sizes, (std::vector<CorvaneSize>{{kW, kH}}));

    // An empty view draws nothing and keeps the changes for later.
    object->SetViewRect({0, 0, 0, kH});
    converter.sizes.clear();
    EXPECT_EQ(object->DrawFrame(d, &dirty, 1, nullptr), 1);
    EXPECT_TRUE(converter.sizes.empty());
    object->SetViewRect({0, 0, kW, kH});
    // No dirty rectangle comes with this call, so the 22 × 22 conversion can come only from the
    // change remembered while the view was empty.
    object->DrawFrame(d, nullptr, 0, nullptr);
    EXPECT_EQ(converter.sizes, (std::vector<CorvaneSize>{{22, 22}}));
}

TEST_F(render_object_gdi, letterbox_gets_the_background_colour) {
    // A 32 × 8 picture in the 64 × 48 view is limited by its width: scaled by 2 it is 64 × 16 and
    // leaves 16 background rows above and below.
    const Rgb picture = test::distinct_picture(32, 8);
    const RenderFrameDesc d = Frame32(picture);
    object->SetFitMode(2, 2);
    // The colour's bytes are 99 red, 66 green and 33 blue counted from the low end, so the
    // 0xRRGGBB value read back is 0x996633.
    object->SetBkColor(0x00336699);  // red in the low byte
    EXPECT_EQ(object->DrawFrame(d, nullptr, 0, nullptr), 1);
    const Rgb back = Back();
    EXPECT_EQ(back.at(0, 0), 0x996633u);
    EXPECT_EQ(back.at(kW - 1, kH - 1), 0x996633u);
    EXPECT_EQ(back.at(0, 16), picture.at(0, 0));  // 64 × 16 from row 16, doubled
    EXPECT_EQ(back.at(kW - 1, 31), picture.at(31, 7));

    // Row 20 lies within rows 16-31, where the picture was a moment ago, so finding the new colour
    // there shows that Redraw covered the picture as well.
    object->SetBkColor(0x000000FF);  // Redraw: background and overlays, no picture
    EXPECT_EQ(object->Redraw(), 1);
    EXPECT_EQ(Back().at(0, 20), 0xFF0000u);
}

TEST_F(render_object_gdi, cursor_leaves_no_trace_on_the_next_frame) {
    const Rgb picture = test::distinct_picture(kW, kH);
    const RenderFrameDesc d = Frame32(picture);
    // In a monochrome cursor a cleared AND bit with a set XOR bit gives white. A row takes two
    // bytes, and 0xC0 sets its two leftmost pixels.
    const uint8_t andBits[4] = {0, 0, 0, 0};
    const uint8_t xorBits[4] = {0xC0, 0, 0xC0, 0};  // 2 × 2 opaque white
    RenderCursorDesc c;
    c.identity = 1, c.width = 2, c.height = 2, c.planesAndBits = 1 | 1 << 8, c.andBits = andBits,
    c.xorBits = xorBits;
    object->SetCursor(c, {4, 4, 2, 2});
    // The cursor space of 32 × 24 is stretched to the 64 × 48 view, so (4, 4) with size 2 × 2
    // becomes columns and rows 8-11. Pixel (12, 12) is the first one outside.
    const CorvaneSize space{kW / 2, kH / 2};  // half the picture: the cursor doubles
    object->DrawFrame(d, nullptr, 0, &space);
    EXPECT_EQ(Back().at(8, 8), 0xFFFFFFu);
    EXPECT_EQ(Back().at(11, 11), 0xFFFFFFu);
    EXPECT_EQ(Back().at(12, 12), picture.at(12, 12));

    object->ClearCursor();
    // The dirty rectangle stays clear of the cursor's old place, so nothing there is converted
    // again. The picture shows there only if the cursor was not left behind in the kept picture
    // bitmap.
    const CorvaneRect elsewhere{40, 40, 4, 4};
    object->DrawFrame(d, &elsewhere, 1, &space);
    for (int32_t y = 8; y < 12; ++y)
        for (int32_t x = 8; x < 12; ++x)
            EXPECT_EQ(Back().at(x, y), picture.at(x, y)) << x << "," << y;
}

TEST_F(render_object_gdi, overlays_blend_mirror_and_keep_their_copies) {
    // A black frame adds nothing when blended, so the values read back are just what the overlays
    // contribute.
    std::vector<uint8_t> black(size_t(kW) * kH * 4, 0);
    RenderFrameDesc d;
    d.data = black.data(), d.format = RenderPixelFormat_RGB32, d.width = kW, d.height = kH,
    d.valid = {0, 0, kW, kH};

    // 32 bits with alpha, premultiplied: left half opaque red, right half green at 128.
    auto argb = os::gdi::bitmap::create_dib_section(4, 2, 32);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 4; ++x) {
            // Premultiplied means the colour is already scaled by alpha: full green at alpha 128
            // is stored as 128, and over black it must come out as about 128, not 64.
            uint8_t* p = argb->row(y) + x * 4;
            if (x < 2)
                p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
            else
                p[0] = 0, p[1] = 128, p[2] = 0, p[3] = 128;
        }
    RenderOverlayDesc mirrored;
    // A right edge left of the left edge asks for mirroring. The four source columns spread over
    // ten, so green takes about columns 11-15 and red 16-20; column 21 is the first one outside.
    mirrored.image = argb.get(), mirrored.left = 20, mirrored.right = 11, mirrored.top = 10,
    mirrored.bottom = 13;
    object->SetOverlay(5, mirrored);  // x 11-20, mirrored: green on the left

    // 24 bits, white, at alpha 128.
    auto rgb = os::gdi::bitmap::create_dib_section(2, 2, 24);
    for (int32_t y = 0; y < 2; ++y)
        std::fill_n(rgb->row(y), 6, uint8_t(0xFF));
    RenderOverlayDesc half;
    half.image = rgb.get(), half.alpha = 128, half.left = 30, half.right = 39, half.top = 30,
    half.bottom = 39;
    object->SetOverlay(7, half);

    // The hidden overlay would be opaque white on columns 0-5 and rows 30-39, so black at (2, 32)
    // shows that the flag is honoured.
    RenderOverlayDesc hidden = half;
    hidden.flags = RenderOverlayFlag_Hidden, hidden.alpha = 255, hidden.left = 0, hidden.right = 5;
    object->SetOverlay(9, hidden);

    object->DrawFrame(d, nullptr, 0, nullptr);
    const Rgb back = Back();
    // The blend may round either way, so the half-transparent values get a tolerance of 2, while
    // the opaque red and the untouched black must match exactly.
    EXPECT_NEAR(int(back.at(12, 11) >> 8 & 0xFF), 128, 2);
    EXPECT_EQ(back.at(12, 11) & 0xFF00FF, 0u);
    EXPECT_EQ(back.at(18, 11), 0xFF0000u);
    EXPECT_EQ(back.at(21, 11), 0u);
    for (int shift : {0, 8, 16})
        EXPECT_NEAR(int(back.at(35, 35) >> shift & 0xFF), 128, 2);
    EXPECT_EQ(back.at(2, 32), 0u);  // hidden

    // The addresses are kept to compare after Redraw: equal pointers mean the scaled copies were
    // used again and not built anew.
    const os::gdi::bitmap* mirroredCopy = object->ScaledOverlayCopy(5);
    const os::gdi::bitmap* halfCopy = object->ScaledOverlayCopy(7);
    ASSERT_NE(mirroredCopy, nullptr);
    ASSERT_NE(halfCopy, nullptr);
    EXPECT_EQ(mirroredCopy->width(), 10);
    EXPECT_EQ(halfCopy->row(0)[3], 0xFF);  // a picture without alpha becomes opaque
    object->Redraw();
    EXPECT_EQ(object->ScaledOverlayCopy(5), mirroredCopy);
    EXPECT_EQ(object->ScaledOverlayCopy(7), halfCopy);
    EXPECT_EQ(Back().at(18, 11), 0xFF0000u);

    // Left 20 with right 9 covers columns 9-20, which is 12 wide. The new copy is looked for after
    // a Redraw, since drawing is what makes it.
    mirrored.right = 9;  // another size: a new copy
    object->SetOverlay(5, mirrored);
    object->Redraw();
    ASSERT_NE(object->ScaledOverlayCopy(5), nullptr);
    EXPECT_EQ(object->ScaledOverlayCopy(5)->width(), 12);
    mirrored.image = rgb.get();  // another image: the copy goes at once
    // No drawing happens between this call and the check, so setting an overlay with another image
    // must itself drop the copy.
    object->SetOverlay(5, mirrored);
    EXPECT_EQ(object->ScaledOverlayCopy(5), nullptr);
}

// The view has the size of the turned picture, so nothing is scaled and each pixel can be compared
// exactly. Rotation 1 is a clockwise quarter turn: the top left corner shows the picture's column
// 0 and row 5, its bottom left.
TEST_F(render_object_gdi, turns_and_mirrors_the_picture) {
    const Rgb picture = test::distinct_picture(8, 6);
    RenderFrameDesc d = Frame32(picture);
    struct Case {
        uint32_t rotation, horizontal;
        CorvaneSize view;
        // The picture's column and row shown at (x, y).
        int32_t (*col)(int32_t x, int32_t y);
        int32_t (*row)(int32_t x, int32_t y);
    };
    const Case cases[] = {
        {0, 1, {8, 6}, [](int32_t x, int32_t) { return 7 - x; }, [](int32_t, int32_t y) { return y; }},
        {2, 0, {8, 6}, [](int32_t x, int32_t) { return 7 - x; }, [](int32_t, int32_t y) { return 5 - y; }},
        {1, 0, {6, 8}, [](int32_t, int32_t y) { return y; }, [](int32_t x, int32_t) { return 5 - x; }},
        {3, 0, {6, 8}, [](int32_t, int32_t y) { return 7 - y; }, [](int32_t x, int32_t) { return x; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation);
        // One render object serves all cases, so the mirror is set in each of them. Otherwise the
        // first case's horizontal mirror would carry over into the turns.
        object->SetMirror(0, c.horizontal);
        object->SetViewRect({0, 0, c.view.width, c.view.height});
        d.rotation = c.rotation;
        object->DrawFrame(d, nullptr, 0, nullptr);
        const Rgb back = Back();
        for (int32_t y = 0; y < c.view.height; ++y)
            for (int32_t x = 0; x < c.view.width; ++x)
                ASSERT_EQ(back.at(x, y), picture.at(c.col(x, y), c.row(x, y))) << x << "," << y;
    }
}

}  // namespace
}  // namespace Corvane
