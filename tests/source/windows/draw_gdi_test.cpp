// The draw contract as the GDI back-end answers it, drawn into memory and read back with
// GetBitmap: factory codes, interfaces, the pixel layouts, geometry against ImageMagick,
// blending, alpha masks, clipping, and the faults it must not have.
#include <gtest/gtest.h>

#include <cstring>

#include "gdi_test_support.h"
#include "source/windows/draw_gdi.h"
#include "support/setup_skip.h"

namespace Corvane {
namespace draw_gdi_test {

using test::MemoryContext;
using test::Ref;
using test::Rgb;

// ---- contract ------------------------------------------------------------------------------

TEST(draw_contract, factories_refuse_bad_arguments_in_order) {
    // The accelerated and alpha-mask factories are not on IDrawContext itself, so both are fetched
    // from the one memory context through QueryInterface before the table runs. A failed query
    // stops the test here, because later rows would call through a null pointer.
    MemoryContext m(16, 16);
    ASSERT_TRUE(m.context);
    IDrawContext* ctx = m.context.get();
    void* accelOut = nullptr;
    ASSERT_EQ(ctx->QueryInterface(IID_IDrawContextAccel, &accelOut), CORVANE_OK);
    Ref<IDrawContextAccel> accel(static_cast<IDrawContextAccel*>(accelOut));
    void* maskOut = nullptr;
    ASSERT_EQ(ctx->QueryInterface(IID_IDrawContext_AlphaMaskSupport, &maskOut), CORVANE_OK);
    Ref<IDrawContext_AlphaMaskSupport> masks(static_cast<IDrawContext_AlphaMaskSupport*>(maskOut));

    const CorvaneSize size{8, 8};
    const CorvaneRect all{0, 0, 8, 8};
    enum Factory { Plain, Mask, Accel };
    struct Case {
        const char* name;
        Factory factory;
        uint32_t format;
        uint32_t upload;
        uint32_t kind;
        CorvaneRect source;
        CorvaneSize size;
        bool nullOut;
        int32_t expect;
    };
    // Each refused row is meant to break one argument and keep the others legal, so that the
    // result points at that argument. For example {4, 0, 5, 8} ends at column 9 of an 8-wide
    // picture, while the "picture too large" row keeps its source inside and leaves only the
    // height of 1 << 20 to object to. A new row should keep to this, or a refusal no longer shows
    // which check answered.
    const Case cases[] = {
        {"format 0", Plain, 0, 0, 0, all, size, false, CORVANE_E_INVALIDARG},
        {"format 13", Plain, 13, 0, 0, all, size, false, CORVANE_E_INVALIDARG},
        {"upload mode 2", Plain, 1, 2, 0, all, size, false, CORVANE_E_INVALIDARG},
        {"kind 5", Plain, 1, 0, 5, all, size, false, CORVANE_E_INVALIDARG},
        {"null out", Plain, 1, 0, 0, all, size, true, CORVANE_E_INVALIDARG},
        {"every format", Plain, 12, 1, 4, all, size, false, CORVANE_OK},
        {"mask format 5", Mask, 5, 0, 0, all, size, false, CORVANE_E_INVALIDARG},
        {"mask format 12", Mask, 12, 0, 0, all, size, false, CORVANE_E_INVALIDARG},
        {"mask upload mode 2", Mask, 6, 2, 0, all, size, false, CORVANE_E_INVALIDARG},
        {"mask format 6", Mask, 6, 0, 0, all, size, false, CORVANE_OK},
        {"accel format 6", Accel, 6, 0, 0, all, size, false, CORVANE_E_INVALIDARG},
        {"accel kind 5", Accel, 1, 0, 5, all, size, false, CORVANE_E_INVALIDARG},
        {"accel null out", Accel, 10, 0, 0, all, size, true, CORVANE_E_INVALIDARG},
        {"accel format 10", Accel, 10, 0, 0, all, size, false, CORVANE_OK},
        // Source rectangles that, aligned, leave the picture: uploads would read and alpha
        // masks write outside the caller's buffers.
        {"source past the right edge", Plain, 1, 0, 0, {4, 0, 5, 8}, size, false, CORVANE_E_INVALIDARG},
        {"source above the top", Plain, 1, 0, 0, {0, -1, 8, 8}, size, false, CORVANE_E_INVALIDARG},
        {"empty source", Plain, 1, 0, 0, {0, 0, 0, 8}, size, false, CORVANE_E_INVALIDARG},
        {"aligned source inside", Plain, 6, 0, 0, {3, 3, 5, 5}, size, false, CORVANE_OK},
        {"aligned source outside", Plain, 6, 0, 0, {3, 3, 5, 5}, {7, 8}, false, CORVANE_E_INVALIDARG},
        {"mask source outside", Mask, 1, 0, 0, {6, 6, 4, 4}, size, false, CORVANE_E_INVALIDARG},
        {"accel source outside", Accel, 10, 0, 0, {1, 0, 8, 8}, size, false, CORVANE_E_INVALIDARG},
        {"picture too large", Plain, 1, 0, 0, {0, 0, 8, 8}, {8, 1 << 20}, false, CORVANE_E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from null lets one comparison below cover both outcomes: a refused call must
        // leave no picture behind, and an accepted one must hand one over. In the null-out rows
        // the factory never sees this variable, so it stays null and agrees with the expected
        // error.
        IDrawPicture* made = nullptr;
        IDrawPicture** out = c.nullOut ? nullptr : &made;
        int32_t result = 0;
        // The factories take different arguments: the mask factory has no kind and the accelerated
        // one has no upload mode. The table's value for the missing argument is ignored, so a row
        // testing it there would prove nothing.
        switch (c.factory) {
            case Plain:
                result = ctx->CreateDrawPicture(c.format, 0, c.size, c.source, c.upload, c.kind, out);
                break;
            case Mask:
                result = masks->CreateAlphaMaskDrawPicture(c.format, 0, c.size, c.source, c.upload, out);
                break;
            case Accel:
                result = accel->CreateAccelDrawPicture(c.format, 0, c.size, c.source, c.kind, out);
                break;
        }
        EXPECT_EQ(result, c.expect);
        EXPECT_EQ(made != nullptr, c.expect == CORVANE_OK);
        // A created picture carries a reference that belongs to the caller, so it is given back on
        // each pass of the loop.
        if (made != nullptr) made->Release();
    }
}

TEST(draw_contract, interfaces_by_mode) {
    MemoryContext m(4, 4);
    ASSERT_TRUE(m.context);
    const TVNGUID answered[] = {IID_IDrawContext, IID_IDrawContextGDI, IID_IDrawContextAccel,
                                IID_IDrawContext_AlphaMaskSupport};
    for (const TVNGUID& iid : answered) {
        void* out = nullptr;
        EXPECT_EQ(m.context->QueryInterface(iid, &out), CORVANE_OK);
        // Each successful query hands out a reference of its own, which has to be released even
        // though the pointer is not otherwise used.
        static_cast<ITvnUnknown*>(out)->Release();
    }
    // The variable is filled with a non-null address first. Otherwise the null check after the
    // refused query would pass even if QueryInterface had left the output alone.
    void* out = &out;
    EXPECT_EQ(m.context->QueryInterface(IID_IDrawContextD3d11, &out), CORVANE_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    int32_t high = 0;
    uint32_t low = 0;
    void* accel = nullptr;
    ASSERT_EQ(m.context->QueryInterface(IID_IDrawContextAccel, &accel), CORVANE_OK);
    // Offering the interface does not mean an adapter stands behind it: a memory context answers
    // IDrawContextAccel but reports its adapter LUID as not implemented.
    EXPECT_EQ(static_cast<IDrawContextAccel*>(accel)->GetAdapterLuid(&high, &low), CORVANE_E_NOTIMPL);
    static_cast<IDrawContextAccel*>(accel)->Release();

    // A window context never offers the accelerated pictures.
    auto* window = new CDrawCtx_GDI(DrawGdiMode_Window);
    // The object comes straight from new rather than from a factory, so the test takes its own
    // reference before calling into it and drops it with the Release below. The context is never
    // initialised, which shows that the refusal depends on the mode alone.
    window->AddRef();
    out = &out;
    EXPECT_EQ(window->QueryInterface(IID_IDrawContextAccel, &out), CORVANE_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    window->Release();

    // Pictures: the alpha-mask one answers its own interface too.
    Ref<IDrawPicture> plain = m.picture(1, {2, 2}, {0, 0, 2, 2});
    // Whether a picture answers the mask interface depends on the factory that made it. This one
    // comes from the ordinary path and refuses; alpha_mask_is_composed_premultiplied queries one
    // made by CreateAlphaMaskDrawPicture and succeeds.
    EXPECT_EQ(plain->QueryInterface(IID_IDrawPicture_AlphaMask, &out), CORVANE_E_NOINTERFACE);
}

// The expected numbers can be worked out by hand. Format 3 at width 5 needs 15 bytes a row, padded
// to 16, so two rows take 32. Format 12 at 4 × 2 takes 8 + 2 + 2 + 8 = 20. Format 7 has plane 1 at
// 10, after the 8 bytes of the first plane and a 2-byte plane, so offsets need not rise with the
// plane number.
TEST(draw_contract, twelve_pixel_layouts) {
    struct Case {
        uint32_t format;
        int32_t width;
        size_t bytes;
        size_t secondPlane;
        size_t firstStride;
    };
    // A picture of width × 2 rows.
    const Case cases[] = {
        {1, 4, 32, 0, 16},  {2, 4, 24, 0, 12},  {3, 5, 32, 0, 16},  {4, 4, 32, 0, 16},
        {5, 4, 32, 0, 16},  {6, 4, 12, 8, 4},   {7, 4, 12, 10, 4},  {8, 4, 16, 0, 8},
        {9, 4, 16, 0, 8},   {10, 4, 12, 8, 4},  {11, 4, 24, 8, 4},  {12, 4, 20, 8, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        DrawPictureLayout l;
        ASSERT_TRUE(GetDrawPictureLayout(c.format, c.width, 2, &l));
        EXPECT_EQ(l.bytes, c.bytes);
        EXPECT_EQ(l.stride[0], c.firstStride);
        // Single-plane rows carry 0 as a filler in the second-plane column, so the offset is
        // compared only when the layout has a second plane.
        if (l.planes > 1) {
            EXPECT_EQ(l.offset[1], c.secondPlane);
        }
    }
    DrawPictureLayout l;
    EXPECT_FALSE(GetDrawPictureLayout(0, 4, 2, &l));
    EXPECT_FALSE(GetDrawPictureLayout(13, 4, 2, &l));
    EXPECT_FALSE(GetDrawPictureLayout(1, 0, 2, &l));

    // The mapping functions return 0 for a format with no drawable counterpart, such as NV21 here.
    // That is also a number the picture factories refuse, so an unmapped format passed straight on
    // ends in CORVANE_E_INVALIDARG.
    EXPECT_EQ(MapVideoPixelFormatToDrawPixelFormat(VideoPixelFormat_I420A), 12u);
    EXPECT_EQ(MapVideoPixelFormatToDrawPixelFormat(VideoPixelFormat_BGRA32), 1u);
    EXPECT_EQ(MapVideoPixelFormatToDrawPixelFormat(VideoPixelFormat_NV21), 0u);
    EXPECT_EQ(MapAsPixelFormatToDrawPixelFormat(6), 11u);
    EXPECT_EQ(MapAsPixelFormatToDrawPixelFormat(3), 0u);
    // Degrees become quarter turns, 270 / 90 = 3. A negative angle is not wrapped round: -90 gives
    // 0, no rotation, and not 3.
    EXPECT_EQ(RotationDegreesToIndex(270), 3u);
    EXPECT_EQ(RotationDegreesToIndex(-90), 0u);
    // The flag is not a plain boolean: 0 gives 2, 1 gives 1, and the unexpected value 7 falls to
    // 0.
    EXPECT_EQ(ColorRangeFromFullRangeFlag(0), 2u);
    EXPECT_EQ(ColorRangeFromFullRangeFlag(1), 1u);
    EXPECT_EQ(ColorRangeFromFullRangeFlag(7), 0u);
}

// A zero width and a width of 20000 both fail with CORVANE_E_FAIL, since the context cannot get
// its back buffer, and the output stays null. The last call has a usable size, so its different
// code can only come from the null output pointer.
TEST(draw_gdi, context_without_a_back_buffer_is_refused) {
    IDrawContext* out = nullptr;
    EXPECT_EQ(CreateDrawCtxGdi(0, {0, 0, 0, 10}, DrawGdiMode_Memory, &out), CORVANE_E_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CreateDrawCtxGdi(0, {0, 0, 20000, 10}, DrawGdiMode_Memory, &out), CORVANE_E_FAIL);
    EXPECT_EQ(CreateDrawCtxGdi(0, {0, 0, 10, 10}, DrawGdiMode_Memory, nullptr), CORVANE_E_INVALIDARG);
}

// ---- drawing in memory ---------------------------------------------------------------------

// Draws `picture` at `dest` and reads the view back.
Rgb draw_once(MemoryContext& m, IDrawPicture* picture, CorvaneRect source, uint32_t rotation, bool v, bool h,
              CorvaneRect dest, uint8_t alpha = 255) {
    // Draw only works out the placement and Render does the painting, so Draw must come first and
    // both sit between BeginDraw and EndDraw. The view is read after EndDraw, when the frame is
    // complete. Note that this helper takes alpha last, while Draw takes it before the
    // destination.
    m.context->BeginDraw();
    picture->Draw(source, rotation, v, h, alpha, dest);
    picture->Render();
    m.context->EndDraw();
    return m.read();
}

// All sixteen combinations of four quarter turns and two flips are compared with ImageMagick. Its
// options run from left to right, so the expected picture is rotated clockwise first and flipped
// afterwards. Swapping that order would change the result for the quarter turns: a flip before a
// 90 degree turn equals a flop after it.
TEST(draw_gdi, rotations_and_flips_match_imagemagick) {
    const Rgb in = test::distinct_picture(5, 3);
    const std::vector<uint8_t> bytes = test::to_bgrx(in);
    MemoryContext m(12, 12);
    ASSERT_TRUE(m.context);
    Ref<IDrawPicture> picture = m.picture(1, {5, 3}, {0, 0, 5, 3});
    ASSERT_TRUE(picture->UpdateContent(bytes.data()));
    for (uint32_t rotation = 0; rotation < 4; ++rotation) {
        for (int v = 0; v < 2; ++v) {
            for (int h = 0; h < 2; ++h) {
                SCOPED_TRACE(testing::Message() << "rotation " << rotation << " v " << v << " h " << h);
                const bool turned = rotation % 2 == 1;
                // An odd number of quarter turns swaps the sides, so 5 × 3 lands in 3 × 5. The
                // destination follows this to stay at one to one, which is what allows an exact
                // comparison of pixels.
                const int32_t w = turned ? 3 : 5, ht = turned ? 5 : 3;
                std::string ops = "-rotate " + std::to_string(rotation * 90);
                if (v) ops += " -flip";
                if (h) ops += " -flop";
                Rgb expect;
                if (!test::magick(in, ops, w, ht, &expect))
                    MIRAVON_SKIP_NOT_INSTALLED("ImageMagick's convert");
                const Rgb got = draw_once(m, picture.get(), {0, 0, 5, 3}, rotation, v, h, {2, 3, w, ht});
                EXPECT_EQ(test::crop(got, 2, 3, w, ht).px, expect.px);
                // Nothing around the destination was touched.
                EXPECT_EQ(got.at(1, 3) | got.at(2, 2) | got.at(2 + w, 3) | got.at(2, 3 + ht), 0u);
            }
        }
    }
}

TEST(draw_gdi, every_rgb_layout_at_one_to_one_with_odd_source_rects) {
    const Rgb in = test::distinct_picture(7, 5);
    // BGRX, BGR rows padded to 4 bytes top-down and bottom-up, BGRA straight and premultiplied.
    std::vector<uint8_t> bgr(size_t((7 * 24 + 31) / 32 * 4) * 5, 0xEE);
    // A row of 7 pixels takes 21 bytes and is padded to (7 * 24 + 31) / 32 * 4 = 24. The buffer
    // starts out as 0xEE, so the three padding bytes would show up as wrong colours if a row were
    // read with the wrong stride.
    const size_t row = (7 * 24 + 31) / 32 * 4;
    std::vector<uint8_t> bgrUp = bgr;
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 7; ++x) {
            const uint32_t v = in.at(x, y);
            uint8_t* p = &bgr[size_t(y) * row + size_t(x) * 3];
            // The bottom-up copy stores picture row y at memory row 4 - y, so row 0 comes last.
            // Both copies must show the same upright picture.
            uint8_t* q = &bgrUp[size_t(4 - y) * row + size_t(x) * 3];
            p[0] = q[0] = uint8_t(v), p[1] = q[1] = uint8_t(v >> 8), p[2] = q[2] = uint8_t(v >> 16);
        }
    // The fourth byte is 0x80 rather than 255. Blending is not switched on in this test, so that
    // byte must not darken or fade anything, and formats 1, 4 and 5 must all return the same
    // colours from these bytes.
    const std::vector<uint8_t> bgrx = test::to_bgrx(in, 0x80);
    struct Case {
        uint32_t format;
        const uint8_t* bytes;
    };
    const Case cases[] = {{1, bgrx.data()}, {2, bgr.data()}, {3, bgrUp.data()}, {4, bgrx.data()}, {5, bgrx.data()}};
    // UpdateContent receives the whole 7 × 5 picture, but the rectangle given to Draw counts from
    // this source rectangle. Drawing from (0, 0) therefore shows pixel (1, 1) of the input, which
    // is what the final comparison crops.
    const CorvaneRect source{1, 1, 5, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        MemoryContext m(9, 7);
        ASSERT_TRUE(m.context);
        Ref<IDrawPicture> picture = m.picture(c.format, {7, 5}, source);
        ASSERT_TRUE(picture->UpdateContent(c.bytes));
        const Rgb got = draw_once(m, picture.get(), {0, 0, 5, 3}, 0, false, false, {2, 2, 5, 3});
        EXPECT_EQ(test::crop(got, 2, 2, 5, 3).px, test::crop(in, 1, 1, 5, 3).px);
    }
}

// With a negative width, x names the rightmost column and the picture runs leftwards from it. The
// result has to equal an ordinary left-to-right mirror of the same size.
TEST(draw_gdi, negative_destination_width_mirrors) {
    const Rgb in = test::distinct_picture(5, 3);
    const std::vector<uint8_t> bytes = test::to_bgrx(in);
    MemoryContext m(10, 6);
    ASSERT_TRUE(m.context);
    Ref<IDrawPicture> picture = m.picture(1, {5, 3}, {0, 0, 5, 3});
    ASSERT_TRUE(picture->UpdateContent(bytes.data()));
    Rgb expect;
    if (!test::magick(in, "-flop", 5, 3, &expect)) MIRAVON_SKIP_NOT_INSTALLED("ImageMagick's convert");
    // x + width + 1 = 2: the picture covers columns 2 to 6, right to left.
    const Rgb got = draw_once(m, picture.get(), {0, 0, 5, 3}, 0, false, false, {6, 1, -5, 3});
    EXPECT_EQ(test::crop(got, 2, 1, 5, 3).px, expect.px);
    EXPECT_EQ(got.at(1, 1) | got.at(7, 1), 0u);
}

TEST(draw_gdi, quarter_turn_into_a_wide_destination_exchanges_its_extents) {
    const Rgb in = test::distinct_picture(5, 3);
    const std::vector<uint8_t> bytes = test::to_bgrx(in);
    MemoryContext m(130, 80);
    ASSERT_TRUE(m.context);
    IDrawPicture* raw = nullptr;
    // The raw pointer is kept beside the Ref because the test needs the concrete CDrawPic_GDI to
    // look at its transform.
    ASSERT_EQ(m.gdi->CreateDrawPicture(1, 0, {5, 3}, {0, 0, 5, 3}, 0, 0, &raw), CORVANE_OK);
    Ref<IDrawPicture> picture(raw);
    ASSERT_TRUE(picture->UpdateContent(bytes.data()));
    const CorvaneRect dest{10, 20, 100, 50};
    // This Draw stands outside BeginDraw and EndDraw because only the computed transform is
    // wanted. It is also checked before ImageMagick is called, so this half of the test still runs
    // where convert is not installed.
    picture->Draw({0, 0, 5, 3}, 1, 0, 0, 255, dest);
    const os::gdi::xform& t = static_cast<CDrawPic_GDI*>(raw)->Transform();
    // Read as a GDI transform, this maps x' = 120 - y and y' = x. To land on columns 10 to 110 and
    // rows 20 to 70, the untransformed rectangle must span x 20 to 70 and y 10 to 110: 50 wide and
    // 100 tall, the destination with its extents exchanged. The offset 120 is the sum of the left
    // and right edges, 10 + 110.
    EXPECT_EQ(t, (os::gdi::xform{0, 1, -1, 0, 120, 0}));

    Rgb turned;
    if (!test::magick(in, "-rotate 90", 3, 5, &turned)) MIRAVON_SKIP_NOT_INSTALLED("ImageMagick's convert");
    const Rgb got = draw_once(m, raw, {0, 0, 5, 3}, 1, false, false, dest);
    // Every cell of the turned 3 × 5 picture fills its share of the 100 × 50 area.
    for (int32_t r = 0; r < 5; ++r)
        for (int32_t c = 0; c < 3; ++c) {
            SCOPED_TRACE(testing::Message() << "cell " << c << "," << r);
            // Each cell is about 33 × 10 pixels and is sampled near its middle, at columns 26, 59
            // and 92 and rows 25, 35 and so on. This keeps the check clear of the cell borders,
            // where rounding decides which colour wins.
            EXPECT_EQ(got.at(10 + c * 100 / 3 + 16, 20 + r * 10 + 5), turned.at(c, r));
        }
    // The area and nothing more.
    EXPECT_NE(got.at(10, 20), 0u);
    EXPECT_NE(got.at(109, 69), 0u);
    // The four samples lie one pixel outside the area on each side; OR-ing them gives 0 only if
    // all are still black.
    EXPECT_EQ(got.at(9, 20) | got.at(110, 20) | got.at(10, 19) | got.at(10, 70), 0u);
}

TEST(draw_gdi, one_opaque_pixel_fills_its_destination) {
    MemoryContext m(8, 8);
    ASSERT_TRUE(m.context);
    const uint8_t opaque[4] = {0x30, 0x20, 0x10, 0xFF};
    const uint8_t clear[4] = {0x30, 0x20, 0x10, 0x00};
    for (const uint8_t* px : {opaque, clear}) {
        IDrawPicture* raw = nullptr;
        ASSERT_EQ(m.context->CreateDrawPicture(1, 0, {1, 1}, {0, 0, 1, 1}, 0, 0, &raw), CORVANE_OK);
        Ref<IDrawPicture> picture(raw);
        ASSERT_TRUE(picture->UpdateContent(px));
        // The loop variable points at one of the two arrays, so comparing addresses tells which
        // case is running. IsSolid looks at the alpha byte even though format 1 is drawn without
        // alpha: only the 0xFF pixel counts as solid. The two pixels can thus take different paths
        // but must look alike.
        EXPECT_EQ(static_cast<CDrawPic_GDI*>(raw)->IsSolid(), px == opaque);
        // Blending is off, so a placed alpha of 128 must not fade the copy either.
        for (uint8_t alpha : {uint8_t(255), uint8_t(128)}) {
            SCOPED_TRACE(testing::Message() << "alpha byte " << int(px[3]) << ", placed alpha " << int(alpha));
            // Filled or stretched, an opaque copy shows the colour over the whole area.
            const Rgb got = draw_once(m, raw, {0, 0, 1, 1}, 0, false, false, {1, 2, 5, 4}, alpha);
            EXPECT_EQ(got.at(1, 2), 0x102030u);
            EXPECT_EQ(got.at(5, 5), 0x102030u);
            EXPECT_EQ(got.at(6, 5) | got.at(1, 6), 0u);
        }
    }
}

// GDI's source-over of a premultiplied pixel, scaled by a constant alpha.
uint8_t blended(uint8_t src, uint8_t srcAlpha, uint8_t dst, uint8_t constant) {
    // The source colour is already premultiplied, so it is scaled by the constant alone and not by
    // its own alpha. For src 200, alpha 128, dst 60 and constant 255 this gives 200 + 60 * (1 -
    // 128/255) = 229.9, rounded to 230; with constant 100 it gives 78.4 + 48.2, rounded to 127.
    // Nothing clamps the sum, so inputs must keep it within 255.
    const double s = src * constant / 255.0, a = srcAlpha * constant / 255.0;
    return uint8_t(std::lround(s + dst * (1 - a / 255.0)));
}

TEST(draw_gdi, blended_pictures_go_over_the_target) {
    // Two pixels of format 4 over a grey background: B 100 G 50 R 200 A 128, then a clear one.
    const uint8_t bytes[8] = {100, 50, 200, 128, 90, 90, 90, 0};
    const uint8_t grey[3] = {60, 60, 60};
    for (uint32_t format : {4u, 1u}) {
        for (int flip = 0; flip < 2; ++flip) {
            for (uint8_t constant : {uint8_t(255), uint8_t(100)}) {
                SCOPED_TRACE(testing::Message() << "format " << format << " flip " << flip << " alpha " << int(constant));
                MemoryContext m(4, 1);
                ASSERT_TRUE(m.context);
                Ref<IDrawPicture> picture = m.picture(format, {2, 1}, {0, 0, 2, 1});
                ASSERT_TRUE(picture->UpdateContent(bytes));
                // Blending is requested for both formats, but only format 4 carries alpha. Format
                // 1 must ignore the request along with the constant alpha.
                picture->SetAlphaBlend(1);
                m.context->BeginDraw();
                m.context->FillRect({0, 0, 4, 1}, grey);
                picture->Draw({0, 0, 2, 1}, 0, 0, uint8_t(flip), constant, {1, 0, 2, 1});
                picture->Render();
                m.context->EndDraw();
                const Rgb got = m.read();
                // The picture covers columns 1 and 2. A horizontal flip swaps its two pixels, so
                // the columns are exchanged here and the checks below can stay the same for both
                // directions.
                const uint32_t first = got.at(flip ? 2 : 1, 0), second = got.at(flip ? 1 : 2, 0);
                if (format == 1) {  // no alpha: copied as it is
                    EXPECT_EQ(first, 0xC83264u);
                    EXPECT_EQ(second, 0x5A5A5Au);
                    continue;
                }
                const uint8_t r = blended(200, 128, 60, constant), g = blended(50, 128, 60, constant),
                              b = blended(100, 128, 60, constant);
                // One level of difference is allowed because the expected value is rounded from
                // floating point and the blend may round its steps differently.
                EXPECT_NEAR(int((first >> 16) & 0xFF), r, 1);
                EXPECT_NEAR(int((first >> 8) & 0xFF), g, 1);
                EXPECT_NEAR(int(first & 0xFF), b, 1);
                // The clear pixel adds its (premultiplied) colour, as GDI's blend does.
                EXPECT_NEAR(int(second & 0xFF), blended(90, 0, 60, constant), 1);
                // Column 0 lies outside the picture and must keep the plain grey of the fill, 60 =
                // 0x3C in each channel.
                EXPECT_EQ(got.at(0, 0), 0x3C3C3Cu);
            }
        }
    }
}

// Each frame starts black; the clear is left out only under a first drawing that covers the
// whole view opaquely. After a red frame, whatever a second frame does not cover must be
// black again, not red.
TEST(draw_gdi, each_frame_starts_black_unless_its_first_drawing_covers_the_view) {
    // The blue is premultiplied, 128 with alpha 128, so over black it gives exactly 0x000080. Over
    // a leftover red frame it would let about half the red through, which is how the blended case
    // detects a missing clear.
    const uint8_t red[4] = {0, 0, 255, 255}, halfBlue[4] = {128, 0, 0, 128};
    std::vector<uint8_t> redPicture, bluePicture;
    for (int i = 0; i < 8 * 6; ++i) {
        redPicture.insert(redPicture.end(), red, red + 4);
        bluePicture.insert(bluePicture.end(), halfBlue, halfBlue + 4);
    }
    const uint8_t green[3] = {0, 255, 0};
    struct second_frame {
        const char* name;
        // A plain function pointer accepts only lambdas without captures, so the context and both
        // pictures arrive as arguments and the fill case declares its own colour.
        void (*draw)(MemoryContext&, IDrawPicture* opaque, IDrawPicture* blended);
        uint32_t corner;  // the pixel at (0, 0) afterwards
    };
    const second_frame cases[] = {
        {"nothing drawn", [](MemoryContext&, IDrawPicture*, IDrawPicture*) {}, 0},
        {"a picture over part of the view",
         [](MemoryContext&, IDrawPicture* p, IDrawPicture*) {
             p->Draw({0, 0, 8, 6}, 0, 0, 0, 255, {2, 2, 4, 3});
             p->Render();
         },
         0},
        {"a blended picture over the whole view",
         [](MemoryContext&, IDrawPicture*, IDrawPicture* b) {
             b->Draw({0, 0, 8, 6}, 0, 0, 0, 255, {0, 0, 8, 6});
             b->Render();
         },
         0x000080u},
        {"a mirrored picture over the whole view",
         [](MemoryContext&, IDrawPicture* p, IDrawPicture*) {
             p->Draw({0, 0, 8, 6}, 0, 0, 1, 255, {0, 0, 8, 6});
             p->Render();
         },
         0xFF0000u},
        {"a clip, then a picture over the whole view",
         [](MemoryContext& m, IDrawPicture* p, IDrawPicture*) {
             // The picture covers the view but the clip lets only columns 4 to 7 through. The
             // clear therefore has to happen, and has to reach outside the clip, for the corner at
             // column 0 to be black.
             m.context->SetClipRect({4, 0, 4, 6});
             p->Draw({0, 0, 8, 6}, 0, 0, 0, 255, {0, 0, 8, 6});
             p->Render();
         },
         0},
        {"a clip of the whole view, then a picture over it",
         [](MemoryContext& m, IDrawPicture* p, IDrawPicture*) {
             m.context->SetClipRect({0, 0, 8, 6});
             p->Draw({0, 0, 8, 6}, 0, 0, 0, 255, {0, 0, 8, 6});
             p->Render();
         },
         0xFF0000u},
        {"a fill of part of the view",
         [](MemoryContext& m, IDrawPicture*, IDrawPicture*) {
             static const uint8_t green[3] = {0, 255, 0};
             m.context->FillRect({4, 3, 4, 3}, green);
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryContext m(8, 6);
        ASSERT_TRUE(m.context);
        Ref<IDrawPicture> opaque = m.picture(1, {8, 6}, {0, 0, 8, 6});
        Ref<IDrawPicture> blended = m.picture(4, {8, 6}, {0, 0, 8, 6});
        ASSERT_TRUE(opaque->UpdateContent(redPicture.data()));
        ASSERT_TRUE(blended->UpdateContent(bluePicture.data()));
        blended->SetAlphaBlend(1);
        m.context->BeginDraw();
        m.context->FillRect({0, 0, 8, 6}, green);  // covers all: no clear needed first
        opaque->Draw({0, 0, 8, 6}, 0, 0, 0, 255, {0, 0, 8, 6});
        opaque->Render();
        m.context->EndDraw();
        EXPECT_EQ(m.read().at(7, 5), 0xFF0000u);

        // The back buffer still holds the red frame at this point, so red in the corner means
        // either that the second frame painted it there or that the clear was wrongly left out.
        // The expected corner value tells the two apart.
        m.context->BeginDraw();
        c.draw(m, opaque.get(), blended.get());
        m.context->EndDraw();
        const Rgb got = m.read();
        EXPECT_EQ(got.at(0, 0), c.corner);
    }
}

TEST(draw_gdi, alpha_mask_is_composed_premultiplied) {
    MemoryContext m(2, 2);
    ASSERT_TRUE(m.context);
    void* out = nullptr;
    ASSERT_EQ(m.context->QueryInterface(IID_IDrawContext_AlphaMaskSupport, &out), CORVANE_OK);
    Ref<IDrawContext_AlphaMaskSupport> masks(static_cast<IDrawContext_AlphaMaskSupport*>(out));
    IDrawPicture* raw = nullptr;
    ASSERT_EQ(masks->CreateAlphaMaskDrawPicture(1, 0, {2, 2}, {0, 0, 2, 2}, 0, &raw), CORVANE_OK);
    Ref<IDrawPicture> picture(raw);
    ASSERT_EQ(raw->QueryInterface(IID_IDrawPicture_AlphaMask, &out), CORVANE_OK);
    Ref<IDrawPicture_AlphaMask> mask(static_cast<IDrawPicture_AlphaMask*>(out));

    // The fourth byte of each colour is 0, so the alpha in the result can only have come from the
    // separate mask, which holds one byte per pixel.
    const uint8_t colour[16] = {200, 100, 50, 0, 255, 255, 255, 0, 10, 20, 30, 0, 7, 250, 128, 0};
    const uint8_t alpha[4] = {0, 128, 255, 77};
    ASSERT_TRUE(picture->UpdateContent(colour));
    ASSERT_TRUE(mask->UpdateAlphaMask(alpha));
    m.context->BeginDraw();
    picture->Draw({0, 0, 2, 2}, 0, 0, 0, 255, {0, 0, 2, 2});
    picture->Render();
    m.context->EndDraw();

    // The pixels are read from the bitmap itself because the alpha byte is part of the check. The
    // caller owns the returned bitmap, hence the unique_ptr.
    std::unique_ptr<os::gdi::bitmap> copy(m.gdi->GetBitmap(nullptr));
    ASSERT_TRUE(copy);
    uint32_t px[4];
    copy->read_top_down_32(reinterpret_cast<uint8_t*>(px));
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const uint32_t a = alpha[i];
        // The product is divided by 255 and truncated, not rounded. For the last pixel, with alpha
        // 77, green is 250 * 77 / 255 = 75 and red is 128 * 77 / 255 = 38. White under alpha 128
        // becomes 0x80808080, and alpha 0 clears the pixel entirely.
        const uint32_t expect = a << 24 | (colour[i * 4 + 2] * a / 255) << 16 | (colour[i * 4 + 1] * a / 255) << 8 |
                                (colour[i * 4] * a / 255);
        EXPECT_EQ(px[i], expect);
    }
}

TEST(draw_gdi, clip_and_view_size) {
    const Rgb in = test::distinct_picture(4, 4);
    const std::vector<uint8_t> bytes = test::to_bgrx(in);
    MemoryContext m(6, 6);
    ASSERT_TRUE(m.context);
    Ref<IDrawPicture> picture = m.picture(1, {4, 4}, {0, 0, 4, 4});
    ASSERT_TRUE(picture->UpdateContent(bytes.data()));
    const uint8_t white[3] = {255, 255, 255};
    m.context->BeginDraw();
    // The clip covers columns 1 and 2 and rows 1 to 3, while the picture starts at (2, 2). They
    // share only column 2, rows 2 and 3, which is where the picture's own pixels are expected.
    m.context->SetClipRect({1, 1, 2, 3});
    m.context->FillRect({0, 0, 6, 6}, white);
    picture->Draw({0, 0, 4, 4}, 0, 0, 0, 255, {2, 2, 4, 4});
    picture->Render();
    m.context->EndDraw();
    const Rgb got = m.read();
    EXPECT_EQ(got.at(1, 1), 0xFFFFFFu);  // clip, outside the picture
    EXPECT_EQ(got.at(2, 2), in.at(0, 0));
    EXPECT_EQ(got.at(2, 3), in.at(0, 1));
    EXPECT_EQ(got.at(3, 2), 0u);  // picture outside the clip
    EXPECT_EQ(got.at(0, 0), 0u);

    // The next frame starts unclipped and black.
    m.context->BeginDraw();
    m.context->FillRect({0, 0, 6, 6}, white);
    m.context->EndDraw();
    EXPECT_EQ(m.read().at(5, 5), 0xFFFFFFu);

    // Setting a view of the same size must keep the existing bitmap, so the pointer is compared. A
    // new size replaces it, and the next checks go by the dimensions read back.
    const os::gdi::bitmap* before = m.gdi->BackBuffer();
    m.context->SetViewRect({0, 0, 6, 6});
    EXPECT_EQ(m.gdi->BackBuffer(), before);
    m.context->SetViewRect({0, 0, 9, 3});
    ASSERT_NE(m.gdi->BackBuffer(), nullptr);
    EXPECT_EQ(m.read().width, 9);
    EXPECT_EQ(m.read().height, 3);
}

TEST(draw_gdi, halftone_downscale_matches_a_box_resize) {
    Rgb in{64, 48, {}};
    // Red and green are smooth ramps, while blue is a checkerboard of 4 × 4 blocks at 0 or 200.
    // Shrinking by 1.6 puts block edges inside target pixels, so a stretch that merely drops
    // pixels would differ from the averaged one in blue.
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 0; x < 64; ++x)
            in.px.push_back(uint32_t(x * 4) << 16 | uint32_t(y * 5) << 8 | uint32_t(((x / 4 + y / 4) & 1) * 200));
    Rgb expect;
    if (!test::magick(in, "-filter box -resize 40x30!", 40, 30, &expect))
        MIRAVON_SKIP_NOT_INSTALLED("ImageMagick's convert");
    const std::vector<uint8_t> bytes = test::to_bgrx(in);
    MemoryContext m(40, 30);  // memory pictures stretch smoothly
    ASSERT_TRUE(m.context);
    Ref<IDrawPicture> picture = m.picture(1, {64, 48}, {0, 0, 64, 48});
    ASSERT_TRUE(picture->UpdateContent(bytes.data()));
    const Rgb got = draw_once(m, picture.get(), {0, 0, 64, 48}, 0, false, false, {0, 0, 40, 30});
    // Two averaging methods need not agree to the last bit, so closeness is measured instead: with
    // a peak of 255, 35 dB is a root mean square error of about 4.5 levels.
    EXPECT_GE(test::psnr(got, expect), 35.0);

    // Mirrored while shrinking: the same average, right to left.
    Rgb flopped;
    // This is an assertion and not a skip, because the earlier call has already shown that convert
    // is present.
    ASSERT_TRUE(test::magick(in, "-filter box -resize 40x30! -flop", 40, 30, &flopped));
    // By the rule for negative widths the picture covers columns 39 - 40 + 1 = 0 to 39, the whole
    // view.
    const Rgb mirrored = draw_once(m, picture.get(), {0, 0, 64, 48}, 0, false, false, {39, 0, -40, 30});
    EXPECT_GE(test::psnr(mirrored, flopped), 35.0);
}

TEST(draw_gdi, failed_conversion_reports_failure_and_keeps_the_old_pixels) {
    MemoryContext m(6, 4);
    ASSERT_TRUE(m.context);
    // An I420 picture 5 pixels wide: the converter refuses odd widths.
    Ref<IDrawPicture> picture = m.picture(6, {5, 4}, {0, 0, 4, 4});
    // The buffer holds 20 luma bytes and 8 chroma bytes, all 128. Had they been converted, the
    // picture would show mid grey, so the black read back below proves that the failed update
    // wrote nothing.
    std::vector<uint8_t> i420(5 * 4 + 2 * 4, 128);
    EXPECT_EQ(picture->UpdateContent(i420.data()), 0);
    EXPECT_EQ(picture->UpdateContent(nullptr), 0);
    const Rgb got = draw_once(m, picture.get(), {0, 0, 4, 4}, 0, false, false, {0, 0, 4, 4});
    EXPECT_EQ(got.at(0, 0), 0u);  // the picture's bitmap as made: black

    // The accelerated picture has no shared-handle helper to read textures through.
    void* out = nullptr;
    ASSERT_EQ(m.context->QueryInterface(IID_IDrawContextAccel, &out), CORVANE_OK);
    Ref<IDrawContextAccel> accel(static_cast<IDrawContextAccel*>(out));
    IDrawPicture* raw = nullptr;
    ASSERT_EQ(accel->CreateAccelDrawPicture(1, 0, {4, 4}, {0, 0, 4, 4}, 0, &raw), CORVANE_OK);
    Ref<IDrawPicture> shared(raw);
    int handle = 0;
    // The argument is a valid non-null address, so the failure is not simply the null refusal seen
    // above.
    EXPECT_EQ(shared->UpdateContent(&handle), 0);
}

}  // namespace
}  // namespace Corvane
