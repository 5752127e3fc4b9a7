// Render objects over a recording fake context: what each content call pushes to its draw
// picture (nothing, a placement, pixels, or a new picture), and the checks on what frames,
// masks and cursors claim about their buffers.
#include <gtest/gtest.h>

#include <functional>

#include "render_fakes.h"
#include "source/frame_attributes.h"
#include "source/video_accel_frame.h"

namespace Corvane::test {
namespace render_objects_test {

// Stands in for a decoded GPU frame. It carries no pixels: it only has to be recognised through
// QueryInterface and give a handle, so tests can see how a render object reacts to a frame without
// a memory buffer.
class FakeAccelFrame final : public CTvnUnknown, public IVideoAccelFrame {
public:
    int32_t QueryInterface(const TVNGUID& iid, void** out) override {
        if (out == nullptr) return CORVANE_E_POINTER;
        if (IsEqualTvnGuid(iid, IID_IVideoAccelFrame))
            return CopyOut(static_cast<IVideoAccelFrame*>(this), out);
        return CTvnUnknown::QueryInterface(iid, out);
    }
    // Both bases declare the reference-count calls; forwarding them to CTvnUnknown gives the
    // object one count, whichever interface it is held through.
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }
    // The object's own address serves as the handle: non-null and distinct for each live fake, but
    // good only for comparing and passing on.
    int32_t GetSharedHandle(void** out) override {
        *out = this;
        return CORVANE_OK;
    }
};

// An I420 picture of 64x32 takes 2048 luma and 1024 chroma bytes, 3072 in all.
constexpr uint32_t kI420Bytes = 64 * 32 * 3 / 2;
constexpr CorvaneRect kSource{0, 0, 64, 32};
constexpr CorvaneRect kDest{0, 0, 64, 64};

// A Smart context over a scripted Direct3D 11 fake, and frames for it.
struct FakeRenderTarget {
    // Declared before the context, so the scripted back-ends exist when Init runs and are
    // destroyed after the context that uses them.
    ScriptedBackends backends;
    Owned<CRenderContextWin_Smart> context{new CRenderContextWin_Smart};
    Frames frames;
    FakeRenderTarget() {
        context->AddRef();
        EXPECT_TRUE(context->Init(0, {0, 0, 64, 64}, 0));
    }
    // The described frame; a memory frame gets a buffer of its own unless the shape names one.
    IContainer* Video(VideoFrameShape shape = {}) {
        // The shape is a copy, so the buffer made here does not reach the caller's shape. Two
        // calls with the same bufferless shape therefore give two different buffers, which a
        // render object sees as new pixels.
        if (shape.accel == nullptr && shape.buffer == nullptr) shape.buffer = frames.Buffer(kI420Bytes);
        return MakeVideoFrame(frames, shape);
    }
    // Pictures a render object has already dropped still count, so a replacement shows up as 2,
    // not 1.
    size_t made() const { return backends.pictures.pictures.size(); }
    FakePicture* last() const { return backends.pictures.last(); }
};

TEST(render_frame, pushes_only_what_changed_to_its_picture) {
    // The expected numbers are the calls caused by the second SetFrame alone: added to the first
    // picture's counts when it is kept, or the full counts of the new picture when it is replaced.
    struct Case {
        const char* name;
        std::function<void(VideoFrameShape&, Frames&)> change;
        bool newPicture;
        int uploads, draws, blends;
        uint8_t blend = 0;
    };
    FakeAccelFrame* accel = new FakeAccelFrame;
    accel->AddRef();
    Owned<FakeAccelFrame> accelRef(accel);
    // Rows that keep the picture cost one kind of call at most: an upload for a new buffer, a draw
    // for a new placement, a blend call for the flag. Rows that change what the picture was
    // created from need a new one, which starts blank and gets all three.
    const Case cases[] = {
        {"same buffer, new timestamp", [](VideoFrameShape& s, Frames&) { s.timestamp = 2; }, false, 0, 0, 0},
        {"rotation alone", [](VideoFrameShape& s, Frames&) { s.rotation = 90; }, false, 0, 1, 0},
        {"new buffer", [](VideoFrameShape& s, Frames& f) { s.buffer = f.Buffer(kI420Bytes); }, false, 1, 0, 0},
        {"blend flag", [](VideoFrameShape&, Frames&) {}, false, 0, 0, 1, 1},
        {"new size",
         [](VideoFrameShape& s, Frames& f) {
             // Size, valid rectangle and buffer change together so the frame stays consistent: 32
             // * 32 * 3 / 2 = 1536 bytes.
             s.width = 32;
             s.valid = {0, 0, 32, 32};
             s.buffer = f.Buffer(32 * 32 * 3 / 2);
         },
         true, 1, 1, 1},
        {"new format", [](VideoFrameShape& s, Frames&) { s.format = VideoPixelFormat_YV12; }, true, 1, 1, 1},
        {"range flag", [](VideoFrameShape& s, Frames&) { s.flag = 1; }, true, 1, 1, 1},
        {"valid rect",
         [](VideoFrameShape& s, Frames&) {
             // The rectangle ends at x = 62 and y = 30, inside the 64x32 frame, so this is a legal
             // frame that differs only in its valid part.
             s.valid = {2, 2, 60, 28};
         },
         true, 1, 1, 1},
        {"GPU frame after memory",
         [&](VideoFrameShape& s, Frames&) { s.accel = static_cast<IVideoAccelFrame*>(accel); }, true, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderTarget target;
        VideoFrameShape shape;
        // The buffer is fixed here, not left to Video, which would make a fresh one for each call
        // and add an upload to rows such as "rotation alone".
        shape.buffer = target.frames.Buffer(kI420Bytes);
        Owned<IRenderFrame> object;
        ASSERT_EQ(target.context->CreateRenderFrame(object.out()), CORVANE_OK);
        ASSERT_EQ(object->SetFrame(target.Video(shape), 0, 0, 0, kSource, kDest), CORVANE_OK);
        FakePicture* first = target.last();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->kind, uint32_t(DrawPictureKind_Dcc));
        EXPECT_EQ(first->uploadMode, 1u);
        // Counts are taken before the change so the first frame's own calls can be subtracted. For
        // "new buffer" uploads go from 1 to 2, a difference of 1.
        const int uploads = first->uploads, draws = first->draws, blends = first->blends;

        c.change(shape, target.frames);
        ASSERT_EQ(object->SetFrame(target.Video(shape), c.blend, 0, 0, kSource, kDest), CORVANE_OK);
        EXPECT_EQ(target.made(), c.newPicture ? 2u : 1u);
        FakePicture* now = target.last();
        EXPECT_EQ(now->uploads - (c.newPicture ? 0 : uploads), c.uploads);
        EXPECT_EQ(now->draws - (c.newPicture ? 0 : draws), c.draws);
        EXPECT_EQ(now->blends - (c.newPicture ? 0 : blends), c.blends);
        object->Draw();
        // SetFrame by itself renders nothing; the single render comes from Draw.
        EXPECT_EQ(now->renders, 1);
    }
}

TEST(render_frame, refuses_frames_it_cannot_draw_and_then_draws_nothing) {
    struct Case {
        const char* name;
        uint32_t format;
        uint32_t width;
        uint32_t length;
    };
    // The I420 row offers 383 bytes where 384 are needed. The BGR24 row has 15 * 3 = 45 bytes a
    // line, 720 in all, which is too few once each line is padded.
    const Case cases[] = {
        {"RGB24 has no draw format", VideoPixelFormat_RGB24, 16, 16 * 16 * 3},
        {"I420 buffer one byte short", VideoPixelFormat_I420, 16, 16 * 16 * 3 / 2 - 1},
        {"BGR24 rows packed where the picture pads them", VideoPixelFormat_BGR24, 15, 15 * 16 * 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderTarget target;
        Owned<IRenderFrame> object;
        ASSERT_EQ(target.context->CreateRenderFrame(object.out()), CORVANE_OK);
        VideoFrameShape good;
        good.width = good.height = 16;
        good.valid = {0, 0, 16, 16};
        good.buffer = target.frames.Buffer(16 * 16 * 3 / 2);
        // A good frame is shown first, so there is a picture that a refused frame could wrongly
        // leave on screen.
        ASSERT_EQ(
            object->SetFrame(MakeVideoFrame(target.frames, good), 0, 0, 0, {0, 0, 16, 16}, {0, 0, 16, 16}),
            CORVANE_OK);
        const size_t made = target.made();

        VideoFrameShape bad = good;
        bad.format = c.format;
        bad.width = c.width;
        bad.valid = {0, 0, int32_t(c.width), 16};
        bad.buffer = target.frames.Buffer(c.length);
        EXPECT_EQ(
            object->SetFrame(MakeVideoFrame(target.frames, bad), 0, 0, 0, {0, 0, 16, 16}, {0, 0, 16, 16}),
            CORVANE_E_FAIL);
        // The refusal comes before a picture is created, and the render total below covers the
        // earlier picture as well: after a refused frame, Draw shows nothing, not the last good
        // one.
        EXPECT_EQ(target.made(), made);
        object->Draw();
        EXPECT_EQ(target.backends.pictures.renders(), 0);
    }
    FakeRenderTarget target;
    Owned<IRenderFrame> object;
    ASSERT_EQ(target.context->CreateRenderFrame(object.out()), CORVANE_OK);
    // A null frame is a caller's error and has its own code, apart from the E_FAIL for a frame
    // that cannot be drawn.
    EXPECT_EQ(object->SetFrame(nullptr, 0, 0, 0, {}, {}), CORVANE_E_INVALIDARG);
}

TEST(render_frame, asks_for_dcc_upscaling_when_the_frame_does) {
    FakeRenderTarget target;
    Owned<IRenderFrame> object;
    ASSERT_EQ(target.context->CreateRenderFrame(object.out()), CORVANE_OK);
    VideoFrameShape dcc;
    dcc.dcc = true;
    ASSERT_EQ(object->SetFrame(target.Video(dcc), 0, 0, 0, kSource, kDest), CORVANE_OK);
    EXPECT_EQ(target.last()->flags, kDrawFlagDccUpscale);
    // The flag follows each frame and does not stick: a plain frame after a DCC one clears it.
    ASSERT_EQ(object->SetFrame(target.Video(), 0, 0, 0, kSource, kDest), CORVANE_OK);
    EXPECT_EQ(target.last()->flags, 0u);
}

TEST(render_frame, three_hundred_frames_of_one_size_make_one_picture) {
    FakeRenderTarget target;
    Owned<IRenderFrame> object;
    ASSERT_EQ(target.context->CreateRenderFrame(object.out()), CORVANE_OK);
    for (int i = 0; i < 300; ++i) {
        VideoFrameShape shape;
        shape.timestamp = uint32_t(i);
        ASSERT_EQ(object->SetFrame(target.Video(shape), 0, 0, 0, kSource, kDest), CORVANE_OK);
        // Trimming the oldest four entries keeps memory bounded while the newest stay held. A
        // buffer freed too early could come back at the same address and pass for unchanged
        // content, which would lower the upload count.
        auto& keep = target.frames.keep;
        if (keep.size() > 8) keep.erase(keep.begin(), keep.begin() + 4);
    }
    EXPECT_EQ(target.made(), 1u);
    EXPECT_EQ(target.last()->uploads, 300);
}

TEST(render_frame, device_release_drops_the_picture_until_the_next_frame) {
    FakeRenderTarget target;
    Owned<IRenderFrame> object;
    ASSERT_EQ(target.context->CreateRenderFrame(object.out()), CORVANE_OK);
    // One container serves both SetFrame calls, so the second upload can only come from the lost
    // picture, not from new content.
    IContainer* frame = target.Video();
    ASSERT_EQ(object->SetFrame(frame, 0, 0, 0, kSource, kDest), CORVANE_OK);
    target.context->ReleaseAllKinds();
    target.context->RestoreAllKinds();
    // Restoring the device does not bring the picture back; until the next SetFrame there is
    // nothing to render.
    object->Draw();
    EXPECT_EQ(target.backends.pictures.renders(), 0);
    ASSERT_EQ(object->SetFrame(frame, 0, 0, 0, kSource, kDest), CORVANE_OK);
    EXPECT_EQ(target.made(), 2u);
    EXPECT_EQ(target.last()->uploads, 1);
    object->Draw();
    EXPECT_EQ(target.last()->renders, 1);
}

TEST(render_frame2, uploads_the_mask_again_only_when_it_or_its_offset_changes) {
    FakeRenderTarget target;
    Owned<IRenderFrame2> object;
    ASSERT_EQ(target.context->CreateRenderFrame2(object.out()), CORVANE_OK);
    IContainer* frame = target.Video();
    // The mask has 2048 bytes for the 64x32 picture plus 64 spare. Offset 64 leaves exactly 2048
    // and is accepted; offset 65 leaves 2047 and is refused.
    IMemoryBuffer* mask = target.frames.Buffer(64 * 32 + 64);
    EXPECT_EQ(object->SetFrameWithMask(frame, nullptr, 0, 0, 0, kSource, kDest), CORVANE_E_INVALIDARG);
    ASSERT_EQ(object->SetFrameWithMask(frame, mask, 0, 0, 0, kSource, kDest), CORVANE_OK);
    FakePicture* picture = target.last();
    EXPECT_TRUE(picture->hasMask);
    EXPECT_EQ(picture->blend, 1);
    EXPECT_EQ(picture->maskUploads, 1);
    // The same mask at the same offset is recognised, so the count stays at 1; moving the offset
    // alone then raises it to 2.
    ASSERT_EQ(object->SetFrameWithMask(frame, mask, 0, 0, 0, kSource, kDest), CORVANE_OK);
    EXPECT_EQ(picture->maskUploads, 1);
    ASSERT_EQ(object->SetFrameWithMask(frame, mask, 64, 0, 0, kSource, kDest), CORVANE_OK);
    EXPECT_EQ(picture->maskUploads, 2);
    uint8_t* data = nullptr;
    mask->GetData(&data);
    // The picture receives a pointer into the mask's own memory at the offset, not a copy of it.
    EXPECT_EQ(picture->lastMask, data + 64);
    EXPECT_EQ(target.made(), 1u);
    // The frame's pixels are tracked apart from the mask: one upload serves all the accepted
    // calls.
    EXPECT_EQ(picture->uploads, 1);
    // A mask shorter than the picture from its offset on is refused before it is read.
    EXPECT_EQ(object->SetFrameWithMask(frame, mask, 65, 0, 0, kSource, kDest), CORVANE_E_INVALIDARG);
    EXPECT_EQ(picture->maskUploads, 2);
}

TEST(render_color, uploads_an_opaque_pixel_when_any_byte_changes_and_clear_keeps_the_colour) {
    FakeRenderTarget target;
    Owned<IRenderColor> object;
    ASSERT_EQ(target.context->CreateRenderColor(object.out()), CORVANE_OK);
    EXPECT_EQ(object->SetColor(nullptr, 0, {0, 0, 8, 8}), CORVANE_E_INVALIDARG);
    const uint8_t red[4] = {200, 10, 20, 255};
    // Only the alpha differs from red. It still counts as a change and uploads again, although the
    // pixel sent is opaque both times.
    const uint8_t faded[4] = {200, 10, 20, 40};
    ASSERT_EQ(object->SetColor(red, 0, {0, 0, 8, 8}), CORVANE_OK);
    FakePicture* picture = target.last();
    EXPECT_EQ(picture->kind, uint32_t(DrawPictureKind_Plain));
    ASSERT_EQ(object->SetColor(faded, 0, {0, 0, 8, 8}), CORVANE_OK);
    EXPECT_EQ(picture->uploads, 2);
    EXPECT_EQ(picture->draws, 1);
    const uint8_t expect[4] = {20, 10, 200, 255};
    EXPECT_EQ(std::memcmp(picture->lastPixel, expect, 4), 0);
    // Moving the rectangle under an unchanged colour costs a placement and no upload.
    ASSERT_EQ(object->SetColor(faded, 0, {1, 1, 8, 8}), CORVANE_OK);
    EXPECT_EQ(picture->uploads, 2);
    EXPECT_EQ(picture->draws, 2);

    // Clear drops the picture, so Draw renders nothing, and setting the very same colour and
    // rectangle afterwards makes a second picture with an upload of its own.
    object->Clear();
    object->Draw();
    EXPECT_EQ(picture->renders, 0);
    ASSERT_EQ(object->SetColor(faded, 0, {1, 1, 8, 8}), CORVANE_OK);
    EXPECT_EQ(target.made(), 2u);
    EXPECT_EQ(target.last()->uploads, 1);
}

TEST(render_as_frame, quality_selector_picks_the_picture_kind_and_short_memory_is_refused) {
    // Each pair is the selector passed to SetFrame and the kind of picture it must lead to: 0
    // gives 4, 1 gives 2 and 5 gives 0.
    for (const auto& [quality, kind] : {std::pair<uint8_t, uint32_t>{0, 4}, {1, 2}, {5, 0}}) {
        SCOPED_TRACE(int(quality));
        FakeRenderTarget target;
        Owned<IRenderAsFrame> object;
        ASSERT_EQ(target.context->CreateRenderAsFrame(object.out()), CORVANE_OK);
        AsFrameShape shape;
        shape.buffer = target.frames.Buffer(16 * 16 * 4);
        ASSERT_EQ(
            object->SetFrame(MakeAsFrame(target.frames, shape), 0, quality, {0, 0, 16, 16}, {0, 0, 32, 32}),
            CORVANE_OK);
        EXPECT_EQ(target.last()->kind, kind);
        shape.id = 2;  // the same memory with another id is new content
        ASSERT_EQ(
            object->SetFrame(MakeAsFrame(target.frames, shape), 0, quality, {0, 0, 16, 16}, {0, 0, 32, 32}),
            CORVANE_OK);
        // Two uploads into one picture: a new id refills the existing picture and does not replace
        // it.
        EXPECT_EQ(target.last()->uploads, 2);
        EXPECT_EQ(target.made(), 1u);
    }
    FakeRenderTarget target;
    Owned<IRenderAsFrame> object;
    ASSERT_EQ(target.context->CreateRenderAsFrame(object.out()), CORVANE_OK);
    AsFrameShape shortSpec;
    // A 16x16 frame at four bytes a pixel needs 1024 bytes; with 1023 it is refused before a
    // picture is made.
    shortSpec.buffer = target.frames.Buffer(16 * 16 * 4 - 1);
    EXPECT_EQ(object->SetFrame(MakeAsFrame(target.frames, shortSpec), 0, 0, {0, 0, 16, 16}, {0, 0, 16, 16}),
              CORVANE_E_FAIL);
    EXPECT_EQ(target.made(), 0u);
}

// The defaults describe a valid 1 bpp cursor: 32 pixels take 4 bytes a row, and 32 rows make 128
// bytes for the mask and as many for the colour bitmap.
struct CursorShape {
    int32_t width = 32, height = 32;
    uint32_t stride = 4;
    uint32_t bpp = 1;
    uint32_t maskLength = 128, colorLength = 128;
};
// Claimed sizes and real buffer lengths are set independently, so a shape can claim more than its
// buffers hold.
IContainer* MakeCursor(Frames& f, const CursorShape& s) {
    IContainer* cursor = f.Container();
    SetCursorFrameId(cursor, 7);
    SetCursorFrameSize(cursor, s.width, s.height);
    SetCursorFrameStride(cursor, s.stride);
    SetCursorFrameBitsPerPixel(cursor, s.bpp);
    SetCursorFrameMask(cursor, f.Buffer(s.maskLength, 0xFF));
    SetCursorFrameColor(cursor, f.Buffer(s.colorLength, 0));
    return cursor;
}

TEST(render_as_frame, cursor_images_are_checked_against_their_buffers) {
    struct Case {
        const char* name;
        CursorShape shape;
        int32_t expect;
    };
    // With 32 bpp the stride of 128 belongs to the colour rows, while the mask stays at 4 bytes a
    // row. In the "64 apart" row the second line would start at byte 64 of bitmaps of 8 and 12
    // bytes. The 2048-sided cursor has buffers that fit, 256 mask bytes a row, so only the size
    // cap refuses it.
    const Case cases[] = {
        {"1 bpp arrow", {}, CORVANE_OK},
        {"32 bpp", {32, 32, 128, 32, 128, 32 * 128}, CORVANE_OK},
        {"mask one row short", {32, 32, 4, 1, 124, 128}, CORVANE_E_INVALIDARG},
        {"1 bpp rows 64 apart in bitmaps of 8 and 12", {32, 2, 64, 1, 8, 12}, CORVANE_E_INVALIDARG},
        {"1 bpp rows 2 MiB apart", {32, 2, 0x200000, 1, 8, 12}, CORVANE_E_INVALIDARG},
        {"colour rows beyond their buffer", {32, 32, 128, 32, 128, 31 * 128}, CORVANE_E_INVALIDARG},
        {"sides above the cap", {2048, 2048, 8192, 32, 2048 * 256, 2048u * 8192u}, CORVANE_E_INVALIDARG},
        {"no width", {0, 32, 4, 1, 128, 128}, CORVANE_E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderTarget target;
        Owned<IRenderAsFrame> object;
        ASSERT_EQ(target.context->CreateRenderAsFrame(object.out()), CORVANE_OK);
        EXPECT_EQ(object->SetCursor(MakeCursor(target.frames, c.shape), {0, 0, 32, 32}, {4, 4, 32, 32}),
                  c.expect);
        // A refused cursor must leave no picture behind, which is also why the checks on the last
        // picture below are skipped for it.
        EXPECT_EQ(target.made(), c.expect == CORVANE_OK ? 1u : 0u);
        if (c.expect != CORVANE_OK) continue;
        EXPECT_EQ(target.last()->format, uint32_t(DrawPixelFormat_BGRA32));
        EXPECT_EQ(target.last()->blend, 1);
        EXPECT_EQ(target.last()->uploads, 1);
    }
}

TEST(render_picture, reuses_its_picture_for_buffers_of_one_size) {
    FakeRenderTarget target;
    CSimpleBufferPoolMostSharing pool("render picture test", 16);
    CSimpleBuffer* a = pool.GetBuffer(8 * 8 * 4);
    CSimpleBuffer* b = pool.GetBuffer(8 * 8 * 4);
    // This holds 128 bytes, half of the 256 that an 8x8 picture needs.
    CSimpleBuffer* small = pool.GetBuffer(8 * 4 * 4);
    {
        // The scope destroys the render object before the test gives up its own references to the
        // buffers.
        Owned<IRenderPicture> object;
        ASSERT_EQ(target.context->CreateRenderPicture(object.out()), CORVANE_OK);
        EXPECT_EQ(object->SetPicture(nullptr, 8, 8, 0, 255, {0, 0, 8, 8}, {0, 0, 8, 8}),
                  CORVANE_E_INVALIDARG);
        ASSERT_EQ(object->SetPicture(a, 8, 8, 0, 255, {0, 0, 8, 8}, {0, 0, 8, 8}), CORVANE_OK);
        FakePicture* picture = target.last();
        EXPECT_EQ(picture->format, uint32_t(DrawPixelFormat_BGRA32Premul));
        EXPECT_EQ(picture->uploadMode, 0u);
        // Only the alpha changes, so the picture is placed again with 128 and the pixels are not
        // sent a second time.
        ASSERT_EQ(object->SetPicture(a, 8, 8, 0, 128, {0, 0, 8, 8}, {0, 0, 8, 8}), CORVANE_OK);
        EXPECT_EQ(picture->uploads, 1);
        EXPECT_EQ(picture->draws, 2);
        EXPECT_EQ(picture->lastAlpha, 128);
        // A different buffer of the same size means new pixels for the same picture: a second
        // upload, but still one picture made.
        ASSERT_EQ(object->SetPicture(b, 8, 8, 0, 128, {0, 0, 8, 8}, {0, 0, 8, 8}), CORVANE_OK);
        EXPECT_EQ(picture->uploads, 2);
        EXPECT_EQ(target.made(), 1u);
        // A buffer smaller than the picture it claims is refused before any upload reads it.
        EXPECT_EQ(object->SetPicture(small, 8, 8, 0, 128, {0, 0, 8, 8}, {0, 0, 8, 8}), CORVANE_E_INVALIDARG);
        EXPECT_EQ(picture->uploads, 2);
    }
    a->Release();
    b->Release();
    small->Release();
}

}  // namespace
}  // namespace Corvane::test
