// Snapshots of memory render contexts: what render objects draw equals what the GDI back-end
// draws for the same pixels and placement when driven directly (its own readbacks are
// checked against libyuv, libswscale and ImageMagick).
#include <gtest/gtest.h>

#include "gdi_test_support.h"
#include "render_fakes.h"
#include "source/cursor_image.h"
#include "source/frame_attributes.h"

namespace Corvane::test {
namespace render_memory_test {

// A memory render context and the plain GDI context the expected picture is drawn on.
struct Snapshot {
    // Both contexts take these sides, so the two readbacks hold 40 * 30 = 1200 pixels each and can
    // be compared as whole vectors.
    static constexpr int32_t kWidth = 40, kHeight = 30;
    Owned<IRenderContext> context;
    MemoryContext reference{kWidth, kHeight};
    Frames frames;

    Snapshot() {
        EXPECT_EQ(CreateRenderContextWinMemory({0, 0, kWidth, kHeight}, context.out()), CORVANE_OK);
    }

    // The object must have its content set before this call. The snapshot is read only after
    // EndDraw closes the pass, and one call draws one object; a test that layers objects brackets
    // its own pass.
    Rgb Draw(IRenderObj* object) {
        context->BeginDraw();
        object->Draw();
        context->EndDraw();
        return ReadSnapshot(context.p);
    }
    // What the back-end draws for a picture made, filled and placed as given.
    Ref<IDrawPicture> Picture(uint32_t format, uint32_t range, CorvaneSize size, CorvaneRect valid,
                              uint32_t mode, uint32_t kind, const void* content, uint8_t blend,
                              CorvaneRect src, uint32_t rotation, uint8_t alpha, CorvaneRect dst) {
        IDrawPicture* made = nullptr;
        EXPECT_EQ(reference.context->CreateDrawPicture(format, range, size, valid, mode, kind, &made),
                  CORVANE_OK);
        Ref<IDrawPicture> picture(made);
        // EXPECT_EQ does not end the function, so a failed creation gets this far with a null
        // picture, which is returned before the calls below would dereference it.
        if (!picture) return picture;
        picture->SetAlphaBlend(blend);
        picture->SetDrawFlags(0);
        picture->UpdateContent(content);
        // This only places the picture. Its pixels reach the reference context when Expected calls
        // Render between BeginDraw and EndDraw.
        picture->Draw(src, rotation, 0, 0, alpha, dst);
        return picture;
    }
    // Pictures render in list order, so a later one covers or blends over an earlier one. The
    // pointers are borrowed: the caller's Refs must live until this returns.
    Rgb Expected(std::initializer_list<IDrawPicture*> pictures) {
        reference.context->BeginDraw();
        for (IDrawPicture* p : pictures)
            p->Render();
        reference.context->EndDraw();
        return reference.read();
    }
};

// A full-size luma plane followed by two quarter-size chroma planes, so 16x12 gives 192 + 48 + 48
// = 288 bytes. Both sides must be even for the planes to add up.
std::vector<uint8_t> I420Gradient(int32_t w, int32_t h) {
    std::vector<uint8_t> bytes(size_t(w) * h * 3 / 2);
    // The remainder is 0 to 219, so bytes stay within 16 to 235: index 8 gives 232 % 220 = 12,
    // stored as 28. As 29 and 220 share no factor, values repeat only after 220 bytes.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(16 + (i * 29) % 220);
    return bytes;
}

// The buffer gets a copy of exactly bytes.size() bytes, so the vector can still be handed to the
// reference picture as the same content.
IMemoryBuffer* BufferOf(Frames& f, const std::vector<uint8_t>& bytes) {
    IMemoryBuffer* buffer = f.Buffer(uint32_t(bytes.size()));
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memcpy(data, bytes.data(), bytes.size());
    return buffer;
}

TEST(render_memory_snapshot, video_frame_equals_the_back_end_drawing) {
    Snapshot s;
    const std::vector<uint8_t> pixels = I420Gradient(16, 12);
    VideoFrameShape shape;
    shape.width = 16;
    shape.height = 12;
    shape.valid = {0, 0, 16, 12};
    // The frame states its rotation in degrees; the back-end picture below takes the same quarter
    // turn as 1.
    shape.rotation = 90;
    shape.buffer = BufferOf(s.frames, pixels);
    Owned<IRenderFrame> object;
    ASSERT_EQ(s.context->CreateRenderFrame(object.out()), CORVANE_OK);
    const CorvaneRect src{0, 0, 16, 12}, dst{4, 2, 24, 26};
    ASSERT_EQ(object->SetFrame(MakeVideoFrame(s.frames, shape), 0, 0, 0, src, dst), CORVANE_OK);
    const Rgb got = s.Draw(object.p);
    auto picture = s.Picture(DrawPixelFormat_I420, DrawColorRange_Limited, {16, 12}, src, 1,
                             DrawPictureKind_Dcc, pixels.data(), 0, src, 1, 255, dst);
    const Rgb want = s.Expected({picture.get()});
    // Two empty readbacks would compare equal, so the size is asserted before the pixels are.
    ASSERT_EQ(got.px.size(), size_t(Snapshot::kWidth * Snapshot::kHeight));
    EXPECT_EQ(got.px, want.px);
    EXPECT_NE(got.at(10, 10), 0u);  // something was drawn
}

TEST(render_memory_snapshot, colour_fills_its_rectangle_with_the_opaque_colour) {
    Snapshot s;
    Owned<IRenderColor> object;
    ASSERT_EQ(s.context->CreateRenderColor(object.out()), CORVANE_OK);
    // The object takes red, green, blue, alpha. The expected pixel below is in blue, green, red
    // order with 255 in the last byte, so the alpha of 60 must have no effect on the result.
    const uint8_t color[4] = {200, 10, 20, 60};
    ASSERT_EQ(object->SetColor(color, 0, {5, 4, 10, 8}), CORVANE_OK);
    const Rgb got = s.Draw(object.p);
    const uint8_t pixel[4] = {20, 10, 200, 255};
    // A single pixel stretched over the 10x8 rectangle is the whole picture.
    auto picture = s.Picture(DrawPixelFormat_BGRX32, 0, {1, 1}, {0, 0, 1, 1}, 0, 0, pixel, 0, {0, 0, 1, 1}, 0,
                             255, {5, 4, 10, 8});
    EXPECT_EQ(got.px, s.Expected({picture.get()}).px);
    // Rectangles are position and size: x runs from 5 to 5 + 10 - 1 = 14 and y from 4 to 4 + 8 - 1
    // = 11. The two checks hit opposite corners, and (15, 12) is the first pixel diagonally
    // outside.
    EXPECT_EQ(got.at(5, 4), 0xC80A14u);
    EXPECT_EQ(got.at(14, 11), 0xC80A14u);
    EXPECT_NE(got.at(15, 12), 0xC80A14u);
}

TEST(render_memory_snapshot, picture_blends_with_its_alpha) {
    Snapshot s;
    Owned<IRenderColor> background;
    ASSERT_EQ(s.context->CreateRenderColor(background.out()), CORVANE_OK);
    const uint8_t grey[4] = {90, 90, 90, 255};
    ASSERT_EQ(background->SetColor(grey, 0, {0, 0, Snapshot::kWidth, Snapshot::kHeight}), CORVANE_OK);
    CSimpleBufferPoolMostSharing pool("snapshot pictures", 16);
    CSimpleBuffer* buffer = pool.GetBuffer(8 * 6 * 4);
    for (uint32_t i = 0; i < 8 * 6; ++i) {  // premultiplied: colour bytes never above alpha
        // Alpha climbs from 40 to 40 + 47 * 4 = 228 and so never wraps. At i = 47 blue is 228 * 2
        // / 2 = 228, green 114 and red 0, none above alpha.
        const uint8_t a = uint8_t(40 + i * 4);
        uint8_t* p = buffer->GetData() + i * 4;
        p[0] = uint8_t(a * (i % 3) / 2), p[1] = uint8_t(a / 2), p[2] = uint8_t(a * ((i + 1) % 3) / 2),
        p[3] = a;
    }
    {
        // The inner scope ends the render object and both reference pictures before the buffer
        // they were given is released.
        Owned<IRenderPicture> object;
        ASSERT_EQ(s.context->CreateRenderPicture(object.out()), CORVANE_OK);
        const CorvaneRect src{0, 0, 8, 6}, dst{3, 3, 16, 12};
        ASSERT_EQ(object->SetPicture(buffer, 8, 6, 1, 200, src, dst), CORVANE_OK);
        s.context->BeginDraw();
        // The grey goes first because the picture blends with what is already there; the reference
        // list below keeps the same order.
        background->Draw();
        object->Draw();
        s.context->EndDraw();
        const Rgb got = ReadSnapshot(s.context.p);
        const uint8_t pixel[4] = {90, 90, 90, 255};
        auto fill = s.Picture(DrawPixelFormat_BGRX32, 0, {1, 1}, {0, 0, 1, 1}, 0, 0, pixel, 0, {0, 0, 1, 1},
                              0, 255, {0, 0, Snapshot::kWidth, Snapshot::kHeight});
        auto picture = s.Picture(DrawPixelFormat_BGRA32Premul, 0, {8, 6}, src, 0, 0, buffer->GetData(), 1,
                                 src, 0, 200, dst);
        EXPECT_EQ(got.px, s.Expected({fill.get(), picture.get()}).px);
        EXPECT_NE(got.at(4, 4), 0x5A5A5Au);  // the picture shows over the grey
    }
    buffer->Release();
}

TEST(render_memory_snapshot, screen_share_frame_with_cursor_equals_the_back_end_drawing) {
    Snapshot s;
    std::vector<uint8_t> pixels(20 * 16 * 4);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i * 7 + 3);
    AsFrameShape shape;
    shape.width = 20;
    shape.height = 16;
    shape.buffer = BufferOf(s.frames, pixels);
    IContainer* cursor = s.frames.Container();
    ASSERT_TRUE(FillDefaultCursorFrame(cursor, s.frames.allocator.p));
    Owned<IRenderAsFrame> object;
    ASSERT_EQ(s.context->CreateRenderAsFrame(object.out()), CORVANE_OK);
    // The frame is stretched by 2 across and 1.875 down. The cursor reaches x = 42 and y = 40,
    // past the 40x30 context, so clipping at the right and bottom edges is compared too.
    const CorvaneRect src{0, 0, 20, 16}, dst{0, 0, 40, 30}, cursorDst{10, 8, 32, 32};
    ASSERT_EQ(object->SetFrame(MakeAsFrame(s.frames, shape), 0, 1, src, dst), CORVANE_OK);
    ASSERT_EQ(object->SetCursor(cursor, {0, 0, 32, 32}, cursorDst), CORVANE_OK);
    const Rgb got = s.Draw(object.p);

    std::vector<uint8_t> arrow(32 * 32 * 4);
    // The reference pointer is built from the mask and colour data of the very cursor given to the
    // object, turned into 32x32 BGRA, so both sides start from one image.
    CopyCursorImage(32, 32, GetCursorFrameStride(cursor), GetCursorFrameBitsPerPixel(cursor),
                    GetCursorFrameMaskData(cursor), GetCursorFrameColorData(cursor), arrow.data());
    // The quality selector 1 passed to SetFrame is matched here by a mipmap picture; another
    // selector would need another kind.
    auto frame = s.Picture(DrawPixelFormat_BGRX32, DrawColorRange_Full, {20, 16}, src, 1,
                           DrawPictureKind_Mipmap, pixels.data(), 0, src, 0, 255, dst);
    auto pointer = s.Picture(DrawPixelFormat_BGRA32, 0, {32, 32}, {0, 0, 32, 32}, 0, 0, arrow.data(), 1,
                             {0, 0, 32, 32}, 0, 255, cursorDst);
    const Rgb want = s.Expected({frame.get(), pointer.get()});
    EXPECT_EQ(got.px, want.px);
    EXPECT_EQ(got.at(10, 8), 0u);  // the arrow's black tip over the frame
}

}  // namespace
}  // namespace Corvane::test
