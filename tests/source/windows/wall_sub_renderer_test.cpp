// The wall's views: their windows in the model, video and screen-share delivery, cursor
// checks and following the remote pointer, and a whole wall drawn by the GDI back-end into
// a real window that another X client reads back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/setup_skip.h"
#include "support/x_client.h"
#include "tests/source/windows/gdi_test_support.h"
#include "tests/source/windows/wall_test_support.h"

namespace Corvane::test {
namespace wall_sub_renderer_test {

// Puts the wall's views through their interfaces and compares the answers with what the model
// holds. Most tests make a wall with WallRig, take views from it, deliver a frame or cursor, then
// read the result through a getter or through ReadModel with the key from KeyOf. Cursor tests
// share three helpers: MakeShareView delivers a frame first, because a cursor without one is
// dropped, MakeCursor builds the cursor container, and CursorRect reads back what was kept. The
// last two tests compare pixels instead, from snapshots taken while the render thread draws and
// from the real window while that thread is parked.
class wall_views : public ::testing::Test {
protected:
    void SetUp() override { MIRAVON_REQUIRE_SERVICE("xvfb"); }
};

// The model knows a window by the address of its view, turned into a number. Pass the pointer that
// View returned: a pointer to another interface of the same object may have a different address
// and would then match no window.
InnerWndKey KeyOf(ITvnUnknown* view) {
    return reinterpret_cast<InnerWndKey>(view);
}

TEST_F(wall_views, a_new_view_is_an_empty_window_under_its_parent) {
    WallRig rig;
    ASSERT_EQ(rig.Make({0, 0, 160, 120}), CORVANE_OK);
    const auto top = rig.View(1);
    const auto child = rig.View(0, top.get());
    IWallSubRenderer* none = nullptr;
    EXPECT_EQ(top->CreateSubRenderer(2, &none), CORVANE_E_INVALIDARG);

    // Filled with ones so that the zero rect below can only come from GetRect writing it.
    CorvaneRect rect{1, 1, 1, 1};
    EXPECT_EQ(child->GetRect(&rect), CORVANE_OK);
    EXPECT_EQ(rect, CorvaneRect{});
    IWallSubRenderer* hit = nullptr;
    EXPECT_EQ(rig.wall->HitTest({0, 0}, &hit), CORVANE_OK);
    EXPECT_EQ(hit, nullptr) << "a zero rect shows nothing";

    // Of the eight bits set only the low two are kept, so 0xFF reads back as 3; unknown bits are
    // dropped without an error.
    EXPECT_EQ(child->SetStyle(0xFF), CORVANE_OK);
    uint32_t style = 0;
    EXPECT_EQ(child->GetStyle(&style), CORVANE_OK);
    EXPECT_EQ(style, 3u);
    EXPECT_EQ(child->GetStyle(nullptr), CORVANE_E_INVALIDARG);

    // Starts as a non-null dummy, so the null read after the first GetParent shows that the call
    // stores null for a top-level view and does not leave the argument alone.
    IWallSubRenderer* parent = reinterpret_cast<IWallSubRenderer*>(1);
    EXPECT_EQ(top->GetParent(&parent), CORVANE_OK);
    EXPECT_EQ(parent, nullptr) << "a top-level view's parent is the wall";
    EXPECT_EQ(child->GetParent(&parent), CORVANE_OK);
    EXPECT_EQ(parent, top.get());
    // GetParent and HitTest hand out a reference with the pointer, which the caller has to
    // release.
    if (parent) parent->Release();

    ASSERT_EQ(top->SetRect({10, 10, 60, 40}), CORVANE_OK);
    ASSERT_EQ(child->SetRect({5, 5, 10, 10}), CORVANE_OK);
    // The point is in wall coordinates even though the call is made on a view. The child sits at
    // 10 + 5 = 15 and is 10 wide, so it covers 15 to 24 both ways and (16, 16) hits it; measured
    // from the parent's corner it would cover 5 to 14 and be missed.
    EXPECT_EQ(top->HitTest({16, 16}, &hit), CORVANE_OK);
    EXPECT_EQ(hit, child.get());
    if (hit) hit->Release();
    // (40, 30) is outside the child but inside the parent, which covers 10 to 69 across and 10 to
    // 49 down, so the view the call was made on can itself be the answer.
    EXPECT_EQ(top->HitTest({40, 30}, &hit), CORVANE_OK);
    EXPECT_EQ(hit, top.get());
    if (hit) hit->Release();
}

TEST_F(wall_views, a_video_view_takes_valid_frames_into_the_model) {
    WallRig rig;
    ASSERT_EQ(rig.Make({0, 0, 160, 120}), CORVANE_OK);
    const auto view = rig.View(0);
    const auto video = As<IVideoWallSubRenderer>(view.get(), IID_IVideoInput);
    Frames f;
    EXPECT_EQ(video->Deliver(MakeVideoFrame(f, {})), CORVANE_E_INVALIDARG) << "no pixels";
    EXPECT_EQ(video->Deliver(nullptr), CORVANE_E_INVALIDARG);
    // The buffer is 64 * 32 * 3 / 2 = 3072 bytes, one and a half bytes for each of 64 x 32 pixels.
    IContainer* frame = MakeVideoFrame(f, {.buffer = f.Buffer(64 * 32 * 3 / 2)});
    EXPECT_EQ(video->Deliver(frame), CORVANE_OK);
    IContainer* held = nullptr;
    rig.impl->ReadModel([&](CInnerWndMgr& m) { return m.GetVideoWndFrame(KeyOf(view.get()), &held); });
    // The model keeps the delivered container itself, not a copy; a share view with borrowed
    // pixels differs, as the next test shows.
    EXPECT_EQ(held, frame);
    if (held) held->Release();

    EXPECT_EQ(video->SetAspectRatio(3), CORVANE_E_INVALIDARG);
    EXPECT_EQ(video->SetAspectRatio(RenderAspectRatioMode_Fill), CORVANE_OK);
    uint32_t mode = 0;
    EXPECT_EQ(video->GetAspectRatio(&mode), CORVANE_OK);
    EXPECT_EQ(mode, uint32_t(RenderAspectRatioMode_Fill));
    EXPECT_EQ(video->SetMirror(1, 0), CORVANE_OK);
    uint8_t vertical = 0;
    // Each direction can be asked for alone: a null pointer for the other one is accepted.
    EXPECT_EQ(video->GetMirror(&vertical, nullptr), CORVANE_OK);
    EXPECT_EQ(vertical, 1);
    const auto accel = As<IVideoAccelInput>(view.get(), IID_IVideoAccelInput);
    // Set to 9 so that the 0 expected below has to be written by the call.
    uint32_t kind = 9, device[2] = {9, 9};
    EXPECT_EQ(accel->QueryAccelSupport(&kind, device), CORVANE_OK);
    EXPECT_EQ(kind, 0u) << "the scripted device offers no accelerated frames";
    EXPECT_EQ(video->ClearVideo(), CORVANE_OK);
    // The variable still holds the pointer released above, so null here means that the getter
    // overwrote it after ClearVideo emptied the window.
    rig.impl->ReadModel([&](CInnerWndMgr& m) { return m.GetVideoWndFrame(KeyOf(view.get()), &held); });
    EXPECT_EQ(held, nullptr);
}

TEST_F(wall_views, a_share_view_keeps_its_own_copy_of_borrowed_pixels) {
    WallRig rig;
    ASSERT_EQ(rig.Make({0, 0, 160, 120}), CORVANE_OK);
    const auto view = rig.View(1);
    const auto share = As<IASWallSubRenderer>(view.get(), IID_IASInput);
    Frames f;
    // 8 x 4 pixels of 4 bytes, 128 bytes in all, owned by the test; the frame only points at them
    // through SetASFrameRawData.
    std::vector<uint8_t> pixels(8 * 4 * 4, 0x33);
    IContainer* frame = f.Container();
    SetASFrameId(frame, 1);
    SetASFrameTimestamp(frame, 1);
    SetASFrameFormat(frame, ASPixelFormat_BGRA);
    SetASFrameSize(frame, 8, 4);
    SetASFramePictureSize(frame, 16, 8);
    SetASFrameSourceSize(frame, 16, 8);
    SetASFrameRawData(frame, pixels.data());
    SetASFrameRawDataSize(frame, uint32_t(pixels.size()));
    frame->Lock();
    EXPECT_EQ(share->Deliver(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(share->Deliver(frame), CORVANE_OK);
    // Wiping the source after delivery tells a copy from a borrowed pointer: a frame still reading
    // this memory would give 0 below, not 0x33.
    pixels.assign(pixels.size(), 0);
    IContainer* held = nullptr;
    rig.impl->ReadModel([&](CInnerWndMgr& m) { return m.GetAsWndFrame(KeyOf(view.get()), &held); });
    ASSERT_NE(held, nullptr);
    EXPECT_NE(held, frame);
    EXPECT_EQ(GetASFrameData(held)[0], 0x33);
    held->Release();
    uint32_t w = 0, h = 0;
    // The size reported is that of the delivered pixels, 8 x 4, not the 16 x 8 set as picture and
    // source size.
    EXPECT_EQ(share->GetASFrameSize(&w, &h), CORVANE_OK);
    EXPECT_EQ(w, 8u);
    EXPECT_EQ(h, 4u);

    EXPECT_EQ(share->SetPresentMode(4, 0), CORVANE_E_INVALIDARG);
    EXPECT_EQ(share->SetPresentMode(ASPresentMode_AspectFit, ASPresentMode_Callback), CORVANE_OK);
    uint32_t overflow = 0;
    // The getter takes null for a part that is not wanted, and the second value is the overflow
    // mode, which is kept apart from the mode passed first.
    EXPECT_EQ(share->GetPresentMode(nullptr, &overflow), CORVANE_OK);
    EXPECT_EQ(overflow, uint32_t(ASPresentMode_Callback));
    EXPECT_EQ(share->SetScaleFactor(1.5f), CORVANE_OK);
    float scale = 0;
    EXPECT_EQ(share->GetScaleFactor(&scale), CORVANE_OK);
    EXPECT_EQ(scale, 1.5f);
    EXPECT_EQ(share->ClearASData(), CORVANE_OK);
    EXPECT_EQ(share->GetASFrameSize(&w, nullptr), CORVANE_OK);
    EXPECT_EQ(w, 0u);
}

// ---- cursors -----------------------------------------------------------------------------------

struct CursorSpec {
    // The defaults form a valid 1 bpp cursor: 32 pixels take 4 bytes a row, so 32 rows fill 4 * 32
    // = 128 bytes in each of the two bitmaps. A case that changes the size, stride or depth has to
    // set the byte counts to match, unless the mismatch is what it tests.
    int32_t w = 32, h = 32;
    uint32_t stride = 4;
    uint32_t bpp = 1;
    uint32_t maskBytes = 4 * 32, colorBytes = 4 * 32;
    TvnPoint hotspot{0, 0};
    TvnSize display{32, 32};
    TvnPoint position{100, 80};
    bool withPosition = true;
};

IContainer* MakeCursor(Frames& f, const CursorSpec& s) {
    IContainer* cursor = f.Container();
    SetCursorFrameId(cursor, 5);
    SetCursorFrameTimestamp(cursor, 1);
    SetCursorFrameHotspot(cursor, s.hotspot.x, s.hotspot.y);
    SetCursorFrameSize(cursor, s.w, s.h);
    SetCursorFrameStride(cursor, s.stride);
    SetCursorFrameVisible(cursor, 1);
    SetCursorFrameBitsPerPixel(cursor, s.bpp);
    SetCursorFrameMask(cursor, f.Buffer(s.maskBytes));
    SetCursorFrameColor(cursor, f.Buffer(s.colorBytes));
    SetCursorFrameDisplaySize(cursor, s.display.width, s.display.height);
    // Without a position the property is left unset, which is not the same as (0, 0): the cursor
    // is then refused.
    if (s.withPosition) SetCursorFramePosition(cursor, s.position.x, s.position.y);
    cursor->Lock();
    return cursor;
}

struct ShareView {
    // Both pointers refer to the same view and keep it alive; the key is only its address as a
    // number and holds no reference, so use it no longer than they last.
    CTvnPtr<IWallSubRenderer> view;
    CTvnPtr<IASWallSubRenderer> share;
    InnerWndKey key = 0;
};

// Expects rather than asserts, since a fatal googletest assertion cannot be used in a function
// that returns a value. The last two arguments are the sender's picture size, against which cursor
// positions on the 64 x 48 frame are scaled.
ShareView MakeShareView(WallRig& rig, Frames& f, uint32_t pictureW, uint32_t pictureH) {
    ShareView v;
    v.view = rig.View(1);
    v.share = As<IASWallSubRenderer>(v.view.get(), IID_IASWallSubRenderer);
    v.key = KeyOf(v.view.get());
    EXPECT_EQ(v.view->SetRect({0, 0, 100, 100}), CORVANE_OK);
    EXPECT_EQ(v.share->Deliver(SolidAsFrame(f, 64, 48, 0xFF204080, pictureW, pictureH)), CORVANE_OK);
    return v;
}

CorvaneRect CursorRect(WallRig& rig, InnerWndKey key, bool* present) {
    CorvaneRect rect;
    IContainer* cursor = nullptr;
    // Cursor and rect are read in one visit to the model, so both describe the same state.
    rig.impl->ReadModel([&](CInnerWndMgr& m) {
        m.GetAsWndCursor(key, &cursor);
        return m.GetAsWndCursorRect(key, &rect);
    });
    *present = cursor != nullptr;
    if (cursor) cursor->Release();
    return rect;
}

TEST_F(wall_views, cursors_are_checked_then_laid_over_the_frame) {
    WallRig rig;
    ASSERT_EQ(rig.Make({0, 0, 160, 120}), CORVANE_OK);
    Frames f;
    {
        const auto early = rig.View(1);
        const auto share = As<IASWallSubRenderer>(early.get(), IID_IASInput);
        // A dropped cursor still answers OK, so the result alone does not tell whether it was
        // kept; the model has to be asked.
        EXPECT_EQ(share->DeliverCursor(MakeCursor(f, {})), CORVANE_OK) << "no frame yet: dropped";
        bool present = true;
        CursorRect(rig, KeyOf(early.get()), &present);
        EXPECT_FALSE(present);
    }
    struct cursor_case {
        const char* name;
        CursorSpec shape;
        int32_t result;
    };
    // The byte counts decide most cases. Four rows 8 bytes apart need 32 bytes, so 28 are too few;
    // two rows 64 apart cannot fit in 8 or 12. At 32 bpp a width of 8 needs 32 bytes a row, so a
    // stride of 28 is refused. The 24 bpp case has consistent sizes, 4 * 24 = 96, and fails for
    // its depth alone.
    const cursor_case kCases[] = {
        {"1 bpp, width 33, 8 mask bytes a row",
         {.w = 33, .h = 4, .stride = 8, .maskBytes = 32, .colorBytes = 32},
         CORVANE_OK},
        {"1 bpp, width 33, 7 mask bytes a row",
         {.w = 33, .h = 4, .stride = 8, .maskBytes = 28, .colorBytes = 28},
         CORVANE_E_INVALIDARG},
        {"1 bpp, rows 64 apart in bitmaps of 8 and 12",
         {.w = 32, .h = 2, .stride = 64, .maskBytes = 8, .colorBytes = 12},
         CORVANE_E_INVALIDARG},
        {"32 bpp", {.w = 8, .h = 4, .stride = 32, .bpp = 32, .maskBytes = 16, .colorBytes = 128}, CORVANE_OK},
        {"32 bpp, stride short of the width",
         {.w = 8, .h = 4, .stride = 28, .bpp = 32, .maskBytes = 16, .colorBytes = 128},
         CORVANE_E_INVALIDARG},
        {"24 bpp",
         {.w = 8, .h = 4, .stride = 24, .bpp = 24, .maskBytes = 16, .colorBytes = 96},
         CORVANE_E_INVALIDARG},
        {"no height", {.w = 8, .h = 0}, CORVANE_E_INVALIDARG},
        {"no position", {.withPosition = false}, CORVANE_E_INVALIDARG},
    };
    // This view has a frame already, so the results below are about the cursor's shape and not
    // about a missing frame.
    const ShareView v = MakeShareView(rig, f, 128, 96);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(v.share->DeliverCursor(MakeCursor(f, c.shape)), c.result);
    }
    EXPECT_EQ(v.share->DeliverCursor(nullptr), CORVANE_E_INVALIDARG);

    // 32 x 32 at (100, 80) of a 128 x 96 screen, shown in a 64 x 48 frame: half of it.
    EXPECT_EQ(v.share->DeliverCursor(MakeCursor(f, {})), CORVANE_OK);
    bool present = false;
    EXPECT_EQ(CursorRect(rig, v.key, &present), (CorvaneRect{50, 40, 16, 16}));
    EXPECT_TRUE(present);

    // A sender's picture size with a zero side leaves nothing to scale by: dropped.
    const ShareView flat = MakeShareView(rig, f, 0, 96);
    // Following is on, so the delivery also meets the zero width where it would scroll to the
    // pointer; it still has to answer OK and keep no cursor.
    ASSERT_EQ(flat.share->SetFollowCursor(1), CORVANE_OK);
    EXPECT_EQ(flat.share->DeliverCursor(MakeCursor(f, {})), CORVANE_OK);
    CursorRect(rig, flat.key, &present);
    EXPECT_FALSE(present);
}

// A 100 x 100 view of a 64 x 48 frame of a 128 x 96 screen at scale 4 (content 256 x 192):
// the pointer maps to twice its screen position, and the view scrolls to keep it inside its
// inner 70 % (15 pixels of margin), never past the content.
TEST_F(wall_views, following_the_pointer_scrolls_just_enough_and_stays_on_the_content) {
    WallRig rig;
    ASSERT_EQ(rig.Make({0, 0, 160, 120}), CORVANE_OK);
    Frames f;
    struct follow_case {
        const char* name;
        uint32_t overflow;
        std::vector<TvnPoint> positions;  // the scroll goes back to (0, 0) between them
        CorvanePoint scroll;
    };
    // Worked through: (60, 50) maps to (120, 100), and the inner area ends at 100 - 15 = 85, so
    // the scroll is 35 and 15. The corner (127, 95) maps to (254, 190) and would need 169 and 105,
    // but the content allows only 256 - 100 = 156 and 192 - 100 = 92. (20, 20) maps to (40, 40),
    // already between 15 and 85.
    const follow_case kCases[] = {
        {"overflow mode 1 never scrolls", ASPresentMode_Stretch, {{100, 80}}, {0, 0}},
        {"inside the inner 70 %", ASPresentMode_Natural, {{20, 20}}, {0, 0}},
        {"beyond the right and bottom margins", ASPresentMode_Natural, {{60, 50}}, {35, 15}},
        {"the same position twice scrolls once", ASPresentMode_Natural, {{60, 50}, {60, 50}}, {0, 0}},
        {"the far corner stops at the content's edge", ASPresentMode_Natural, {{127, 95}}, {156, 92}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new view, because a view does not scroll again for a position it has
        // already followed.
        const ShareView v = MakeShareView(rig, f, 128, 96);
        ASSERT_EQ(v.share->SetPresentMode(ASPresentMode_Natural, c.overflow), CORVANE_OK);
        ASSERT_EQ(v.share->SetScaleFactor(4.0f), CORVANE_OK);
        ASSERT_EQ(v.share->SetFollowCursor(1), CORVANE_OK);
        for (const TvnPoint& p : c.positions) {
            // Clearing the scroll before each delivery makes a repeat visible: the first (60, 50)
            // scrolls to (35, 15), this puts it back, and the second leaves it at (0, 0).
            ASSERT_EQ(v.share->SetViewportOrg(0, 0), CORVANE_OK);
            EXPECT_EQ(v.share->DeliverCursor(MakeCursor(f, {.position = p})), CORVANE_OK);
        }
        CorvanePoint scroll;
        rig.impl->ReadModel([&](CInnerWndMgr& m) { return m.GetAsWndScrollPos(v.key, &scroll); });
        EXPECT_EQ(scroll, c.scroll);
    }
}

// The presentation rule keeps state that both the render thread (drawing continuously here)
// and snapshot callers update while they lay the share out.
TEST_F(wall_views, the_share_layout_runs_on_the_render_thread_and_for_snapshots_at_once) {
    std::atomic<uint32_t> tick{0};  // before the rig: its render thread reads it until it ends
    WallRig rig;
    // Every reading of the clock is 100 ms later than the last, more than the 33 ms of a frame,
    // and the sleep does nothing, so the thread draws without a break.
    ASSERT_EQ(rig.Make({0, 0, 160, 120}, 0, {[&] { return tick += 100; }, [](uint32_t) {}}), CORVANE_OK);
    Frames f;
    const auto view = rig.View(1);
    const auto share = As<IASWallSubRenderer>(view.get(), IID_IASWallSubRenderer);
    ASSERT_EQ(view->SetRect({50, 40, 60, 40}), CORVANE_OK);
    ASSERT_EQ(share->SetPresentMode(ASPresentMode_Callback, ASPresentMode_Callback), CORVANE_OK);
    ASSERT_EQ(share->Deliver(SolidAsFrame(f, 16, 16, 0xFF10E0F0, 16, 16)), CORVANE_OK);
    const auto snap = As<IWallSnapshot>(rig.wall.get(), IID_IWallSnapshot);
    const int before = rig.device().Ends();
    for (int i = 0; i < 40; ++i) {
        os::gdi::bitmap* snapshot = nullptr;
        ASSERT_EQ(snap->SnapshotWindow(&snapshot), CORVANE_OK);
        const Rgb drawn = RgbOfBitmap(snapshot);
        ASSERT_EQ(drawn.px.size(), 160u * 120u);
        // The view's centre is (50 + 30, 40 + 20) = (80, 60), so the 16 x 16 square covers 72 to
        // 87 across and 52 to 67 down. The next point, (70, 50), lies just outside its corner and
        // would take the share's colour if a layout had moved or enlarged it.
        EXPECT_EQ(drawn.at(80, 60), 0x10E0F0u);
        EXPECT_NE(drawn.at(50 + 20, 40 + 10), 0x10E0F0u) << "the 16 x 16 share stays centred";
    }
    EXPECT_GT(rig.device().Ends(), before) << "the thread drew meanwhile";
    // Ends the continuous drawing before the wall is torn down.
    ASSERT_EQ(rig.wall->SetRenderMode(1), CORVANE_OK);
}

// ---- a whole wall on a real window --------------------------------------------------------------

Rgb ReadWindow(miravon::test::x_client& reader, os::ui::window_handle w, int32_t width, int32_t height) {
    Rgb out{width, height, {}};
    XImage* image = XGetImage(reader.d, w, 0, 0, width, height, AllPlanes, ZPixmap);
    // A failed read returns no pixels although the size is filled in, so callers have to check the
    // pixel count before they use at().
    if (image == nullptr) return out;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            out.px.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
    XDestroyImage(image);
    return out;
}

// The number of pixels in which ImageMagick, reading the window from the X server itself
// (`import`), differs from `snapshot` (`compare -metric AE`); -1 when it cannot tell, -2
// without ImageMagick.
long MagickDifference(os::ui::window_handle w, const Rgb& snapshot) {
    if (std::ifstream("/usr/bin/import").fail() || std::ifstream("/usr/bin/compare").fail()) return -2;
    miravon::test::temp_dir dir;
    {
        // The block closes the file, and so flushes it, before compare opens it. The pixels go out
        // as bare red, green and blue bytes without a header, which is why the size and depth are
        // given on the command line.
        std::ofstream f(dir / "snapshot.rgb", std::ios::binary);
        for (uint32_t v : snapshot.px)
            f.put(char(v >> 16)).put(char(v >> 8)).put(char(v));
    }
    const std::string size = std::to_string(snapshot.width) + "x" + std::to_string(snapshot.height);
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", w);
    const std::string grab = std::string("/usr/bin/import -window ") + id + " -crop " + size +
                             "+0+0 -depth 8 rgb:" + (dir / "window.rgb") + " 2>/dev/null";
    if (std::system(grab.c_str()) != 0) return -1;
    // compare prints its count on the error stream, so that stream is sent to a file; the
    // difference picture itself goes to null: and is discarded.
    const std::string diff = "/usr/bin/compare -metric AE -size " + size +
                             " -depth 8 rgb:" + (dir / "window.rgb") + " rgb:" + (dir / "snapshot.rgb") +
                             " null: 2>" + (dir / "ae.txt");
    (void)std::system(diff.c_str());  // 1 when they differ: the count tells
    std::ifstream f(dir / "ae.txt");
    // Read as a double because the count may come in exponent form: 1.92e+04 gives 19200, where
    // reading a long would stop at the point and give 1.
    double count = -1;
    return (f >> count) ? long(count) : -1;
}

// Four video views and a screen-share view laid out by the presentation rule, drawn by the
// render thread: what the X server holds for the window is what the snapshot draws.
TEST_F(wall_views, the_window_shows_what_the_snapshot_draws) {
    WallRig rig(false);
    ASSERT_NE(rig.app.handle, 0u);
    miravon::test::x_client reader;
    reader.keep_off_screen(rig.app.handle);
    ASSERT_EQ(rig.Make({0, 0, 160, 120}), CORVANE_OK);
    const CorvaneColor dark{{20, 20, 30, 255}};
    ASSERT_EQ(rig.wall->SetBkColor(&dark), CORVANE_OK);

    Frames f;
    // Keeps the views alive after the loop, since a view's window leaves the model with its last
    // reference. Being declared after the rig, the vector is destroyed before it.
    std::vector<CTvnPtr<IWallSubRenderer>> views;
    const uint8_t fills[4] = {40, 90, 160, 220};
    for (int i = 0; i < 4; ++i) {
        views.push_back(rig.View(0));
        // A two by two grid of 80 x 60 cells: view 3, for instance, sits at (80, 60).
        ASSERT_EQ(views.back()->SetRect({(i % 2) * 80, (i / 2) * 60, 80, 60}), CORVANE_OK);
        const CorvaneColor back{{uint8_t(60 * i), 100, 200, 255}};
        ASSERT_EQ(views.back()->SetBkColor(&back), CORVANE_OK);
        const auto video = As<IVideoWallSubRenderer>(views.back().get(), IID_IVideoWallSubRenderer);
        ASSERT_EQ(video->SetAspectRatio(RenderAspectRatioMode_Fit), CORVANE_OK);
        ASSERT_EQ(video->Deliver(MakeVideoFrame(f, {.buffer = f.Buffer(64 * 32 * 3 / 2, fills[i])})),
                  CORVANE_OK);
    }
    // Made last and laid across the corner where the four video views meet, from 50 to 109 and
    // from 40 to 79; the check at (80, 60) shows that it is drawn above them.
    views.push_back(rig.View(1));
    ASSERT_EQ(views.back()->SetRect({50, 40, 60, 40}), CORVANE_OK);
    const auto share = As<IASWallSubRenderer>(views.back().get(), IID_IASWallSubRenderer);
    ASSERT_EQ(share->SetPresentMode(ASPresentMode_Callback, ASPresentMode_Callback), CORVANE_OK);
    ASSERT_EQ(share->Deliver(SolidAsFrame(f, 16, 16, 0xFF10E0F0, 16, 16)), CORVANE_OK);

    // Every command has run and the frame after them is on the window once the thread parks.
    ASSERT_TRUE(rig.impl->WaitForRenderThread());
    // The thread stays parked until the window, the snapshot and ImageMagick's picture have been
    // taken, so all three are of the same state.
    rig.impl->PauseRenderThread();
    const Rgb shown = ReadWindow(reader, rig.app.handle, 160, 120);
    os::gdi::bitmap* snapshot = nullptr;
    const auto snap = As<IWallSnapshot>(rig.wall.get(), IID_IWallSnapshot);
    ASSERT_EQ(snap->SnapshotWindow(&snapshot), CORVANE_OK);
    const Rgb drawn = RgbOfBitmap(snapshot);
    const long magickDifference = MagickDifference(rig.app.handle, drawn);
    // Resumed before the size checks, which leave the test at once when they fail.
    rig.impl->ResumeRenderThread();

    ASSERT_EQ(drawn.width, 160);
    ASSERT_EQ(drawn.height, 120);
    // Stops here if the window could not be read, as the list of shown pixels is then empty.
    ASSERT_EQ(shown.px.size(), drawn.px.size());
    EXPECT_EQ(shown.px, drawn.px);
    EXPECT_NE(magickDifference, -1) << "ImageMagick's import and compare could not read the window";
    if (magickDifference >= 0) {
        EXPECT_EQ(magickDifference, 0) << "ImageMagick reads another window";
    }
    // The share is a 16 x 16 square centred in its view; the views differ from each other.
    EXPECT_EQ(drawn.at(80, 60), 0x10E0F0u);
    // The four points lie one in each video view, outside the share's 50 to 109 columns, so equal
    // colours would mean that two views drew the same frame.
    EXPECT_NE(drawn.at(20, 30), drawn.at(140, 30));
    EXPECT_NE(drawn.at(20, 90), drawn.at(140, 90));
    EXPECT_EQ(snap->SnapshotWindow(nullptr), CORVANE_E_INVALIDARG);
    // Comes last so that the comparison with the test's own X reader has been made even where
    // ImageMagick is absent.
    if (magickDifference == -2) MIRAVON_SKIP_NOT_INSTALLED("ImageMagick (only our own X reader compared)");
}

}  // namespace
}  // namespace Corvane::test
