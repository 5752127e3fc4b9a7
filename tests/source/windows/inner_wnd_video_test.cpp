// The video inner window: where the frame lands by fit mode, crop and rotation, and when its
// background is drawn.
#include <gtest/gtest.h>

#include <memory>

#include "inner_wnd_fakes.h"
#include "render_fakes.h"
#include "source/frame_attributes.h"
#include "source/windows/inner_wnd_video.h"

namespace Corvane::test {
namespace inner_wnd_video_test {

TEST(inner_wnd_video, content_rects_by_fit_mode_crop_and_rotation) {
    struct Case {
        const char* what;
        uint32_t rotation;
        CorvaneRect crop;
        uint32_t fit;
        // drawSource is in the frame's stored orientation and shownSource in the displayed one.
        // They differ only at 90 degrees, where 640 × 480 is shown as 480 × 640.
        CorvaneRect drawSource, shownSource, dest;
    };
    const CorvaneRect window{0, 0, 1280, 480};
    // Fit takes the smaller of the two factors and fill the larger. For 640 × 480 in 1280 × 480
    // these are 1 and 2: fit leaves (1280 - 640) / 2 = 320 at each side, and fill makes 1280 × 960
    // with y = -240. Turned by 90 degrees, 480 × 640 fits at 0.75 as 360 × 480, with x = 460. The
    // crop from 600 to 700 is cut at 640, which leaves 40 columns.
    const Case cases[] = {
        {"fit: bars left and right", 0, {}, 1, {0, 0, 640, 480}, {0, 0, 640, 480}, {320, 0, 640, 480}},
        {"fill: cropped top and bottom", 0, {}, 2, {0, 0, 640, 480}, {0, 0, 640, 480}, {0, -240, 1280, 960}},
        {"stretch", 0, {}, 0, {0, 0, 640, 480}, {0, 0, 640, 480}, window},
        {"unknown mode stretches", 0, {}, 7, {0, 0, 640, 480}, {0, 0, 640, 480}, window},
        {"crop inside the frame", 0, {100, 100, 240, 180}, 1, {100, 100, 240, 180}, {100, 100, 240, 180},
         {320, 0, 640, 480}},
        {"crop partly outside is cut", 0, {600, 0, 100, 480}, 0, {600, 0, 40, 480}, {600, 0, 40, 480}, window},
        {"crop that misses: the visible rect", 0, {700, 0, 10, 10}, 0, {8, 4, 640, 480}, {8, 4, 640, 480},
         window},
        {"crop with zero width is no crop", 0, {10, 10, 0, 50}, 0, {0, 0, 640, 480}, {0, 0, 640, 480}, window},
        {"turned 90: laid out 480 x 640", 90, {}, 1, {0, 0, 640, 480}, {0, 0, 480, 640}, {460, 0, 360, 480}},
        {"turned 180: as is", 180, {}, 1, {0, 0, 640, 480}, {0, 0, 640, 480}, {320, 0, 640, 480}},
    };
    Frames frames;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VideoFrameShape shape;
        // The stored frame is larger than its visible rect of 640 × 480 at (8, 4). A layout that
        // took the stored size would miss the expected rects.
        shape.width = 656, shape.height = 488;
        shape.valid = {8, 4, 640, 480};
        shape.rotation = c.rotation;
        IContainer* frame = MakeVideoFrame(frames, shape);
        CorvaneRect s, d;
        CalcVideoContentRects(frame, c.crop, c.fit, window, true, &s, &d);
        EXPECT_EQ(s, c.drawSource);
        EXPECT_EQ(d, c.dest);

        // The manager reports the displayed source for the window's absolute rect.
        std::unique_ptr<CInnerWndMgr> mgr(CInnerWndMgr::Create());
        // The root starts at (0, 0) and is larger than the video window, so the window's absolute
        // rect equals the one given to CalcVideoContentRects and both ways can share one expected
        // dest.
        ASSERT_TRUE(mgr->CreateInnerWnd(0, 1, {0, 0, 2000, 2000}, InnerWndType_Plain));
        ASSERT_TRUE(mgr->CreateInnerWnd(1, 2, {0, 0, 1280, 480}, InnerWndType_Video));
        ASSERT_TRUE(mgr->SetVideoWndFrame(2, frame));
        ASSERT_TRUE(mgr->SetVideoWndFitMode(2, c.fit));
        ASSERT_TRUE(mgr->SetVideoWndCropRect(2, c.crop));
        ASSERT_TRUE(mgr->GetVideoWndContentRects(2, &s, &d));
        EXPECT_EQ(s, c.shownSource);
        EXPECT_EQ(d, c.dest);
    }
}

TEST(inner_wnd_video, fit_modes_centre_the_frame_and_keep_its_aspect) {
    struct Case {
        const char* what;
        uint32_t fit, width, height;
        CorvaneRect window, dest;
    };
    // 1600 × 900 fits 800 × 600 at 0.5, giving 800 × 450 and a bar of 75 above. 600 × 1200 also
    // fits at 0.5, as 300 × 600 with x = 10 + 250. Fill scales by 600 / 900 to a width of 1066.67,
    // rounded to 1067; the 267 too many are halved towards zero, which gives -133.
    const Case cases[] = {
        {"fit, wide: bars above and below", 1, 1600, 900, {0, 0, 800, 600}, {0, 75, 800, 450}},
        {"fit, tall: bars left and right", 1, 600, 1200, {10, 20, 800, 600}, {260, 20, 300, 600}},
        {"fill, wide: cut left and right", 2, 1600, 900, {0, 0, 800, 600}, {-133, 0, 1067, 600}},
        {"stretch", 0, 1600, 900, {0, 0, 800, 600}, {0, 0, 800, 600}},
    };
    Frames frames;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VideoFrameShape shape;
        shape.width = c.width, shape.height = c.height;
        shape.valid = {0, 0, int32_t(c.width), int32_t(c.height)};
        CorvaneRect s, d;
        CalcVideoContentRects(MakeVideoFrame(frames, shape), {}, c.fit, c.window, false, &s, &d);
        EXPECT_EQ(d, c.dest);
        // No mode trims the source: what fill cuts away is the part of dest that lies outside the
        // window.
        EXPECT_EQ(s, (CorvaneRect{0, 0, int32_t(c.width), int32_t(c.height)}));
    }
}

TEST(inner_wnd_video, keyed_operations_refuse_other_windows_and_null_frames) {
    Frames frames;
    IContainer* frame = MakeVideoFrame(frames, VideoFrameShape{});
    std::unique_ptr<CInnerWndMgr> mgr(CInnerWndMgr::Create());
    ASSERT_TRUE(mgr->CreateInnerWnd(0, 1, {0, 0, 100, 100}, InnerWndType_Plain));
    ASSERT_TRUE(mgr->CreateInnerWnd(1, 2, {0, 0, 100, 100}, InnerWndType_Video));
    EXPECT_FALSE(mgr->SetVideoWndFrame(1, frame));  // a plain window
    EXPECT_FALSE(mgr->SetVideoWndFrame(3, frame));  // no window
    // Null is refused rather than taken as a request to remove the frame; ClearVideoWndFrame does
    // that.
    EXPECT_FALSE(mgr->SetVideoWndFrame(2, nullptr));
    // Filled with ones so that the empty rects checked below must have been written by the call.
    CorvaneRect s{1, 1, 1, 1}, d{1, 1, 1, 1};
    ASSERT_TRUE(mgr->GetVideoWndContentRects(2, &s, &d));  // no frame: empty
    EXPECT_EQ(s, CorvaneRect{});
    EXPECT_EQ(d, CorvaneRect{});
    ASSERT_TRUE(mgr->SetVideoWndFrame(2, frame));
    IContainer* held = nullptr;
    ASSERT_TRUE(mgr->GetVideoWndFrame(2, &held));
    EXPECT_EQ(held, frame);
    // The getter hands out a reference of its own, which the caller has to give back.
    if (held) held->Release();
    ASSERT_TRUE(mgr->ClearVideoWndFrame(2));
    // held still has the old pointer here. With no frame the call succeeds and must overwrite it
    // with null.
    ASSERT_TRUE(mgr->GetVideoWndFrame(2, &held));
    EXPECT_EQ(held, nullptr);
}

// Render objects that only say whether the background was filled or cleared.
class BackgroundLog final : public CTvnUnknown, public IRenderColor, public IRenderFrame {
public:
    BackgroundLog(std::string* log, int) : m_log(log) {}
    int32_t QueryInterface(const TVNGUID& iid, void** out) override { return CTvnUnknown::QueryInterface(iid, out); }
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }
    int32_t Draw() override { return CORVANE_OK; }
    int32_t Clear() override { return Note("clear "); }
    int32_t SetColor(const uint8_t*, uint8_t, const CorvaneRect&) override { return Note("fill "); }
    // The word tells whether blending was asked for, so one log line proves both the frame's mode
    // and what became of the background.
    int32_t SetFrame(IContainer*, uint8_t blend, uint8_t, uint8_t, const CorvaneRect&, const CorvaneRect&) override {
        return Note(blend ? "frame+blend " : "frame ");
    }

private:
    // Joins the words as they are, which is why each ends in a blank and the expected texts do
    // too.
    int32_t Note(const char* what) {
        *m_log += what;
        return CORVANE_OK;
    }
    std::string* m_log;
};

TEST(inner_wnd_video, background_is_cleared_under_covering_content_unless_flags_say_otherwise) {
    struct Case {
        uint32_t fit;
        uint32_t flags;
        const char* expect;
    };
    // The frame comes first in each text, since the background depends on whether the content
    // covers the window. Fit 1 puts the 64 × 32 frame into 100 × 100 as 100 × 50, so bars remain
    // and the background is filled. Blend asks for the fill even under full cover, and
    // NoBackground overrides both reasons.
    const Case cases[] = {
        {0, 0, "frame clear "},                                               // the frame covers the window
        {1, 0, "frame fill "},                                                // bars show the background
        {0, InnerWndFlag_Blend, "frame+blend fill "},                         // blended: always filled
        {0, InnerWndFlag_Blend | InnerWndFlag_NoBackground, "frame+blend clear "},  // never filled
        {1, InnerWndFlag_NoBackground, "frame clear "},
    };
    Frames frames;
    IContainer* frame = MakeVideoFrame(frames, VideoFrameShape{});  // 64 × 32
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fit " << c.fit << " flags " << c.flags);
        // A context for each row starts with an empty log, so rows cannot see each other's words.
        Owned<LoggingContext<BackgroundLog>> context(new LoggingContext<BackgroundLog>);
        context->AddRef();
        std::unique_ptr<CInnerWndMgr> mgr(CInnerWndMgr::Create());
        ASSERT_TRUE(mgr->CreateInnerWnd(0, 1, {0, 0, 100, 100}, InnerWndType_Video));
        ASSERT_TRUE(mgr->SetVideoWndFrame(1, frame));
        mgr->SetVideoWndFitMode(1, c.fit);
        mgr->SetInnerWndFlags(1, c.flags);
        mgr->PrepareDraw({0, 0, 0x7FFFFFFF, 0x7FFFFFFF}, context.p);
        EXPECT_EQ(context->log, c.expect);
        // Gives the render objects back while the context and the log they point into still exist.
        mgr->ReleaseDrawResources();
    }
}

}  // namespace
}  // namespace Corvane::test
