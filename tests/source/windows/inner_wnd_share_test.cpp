// The screen-share inner window: where the shared frame lands by scale and present modes,
// where the cursor goes, and when the mask overlay is used.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "inner_wnd_fakes.h"
#include "render_fakes.h"
#include "source/frame_attributes.h"
#include "source/mask_record.h"
#include "source/windows/inner_wnd_share.h"

namespace Corvane::test {
namespace inner_wnd_share_test {

// The rect is relative to the window's corner. For the window (10, 20, 400, 200) it writes {1, 2,
// 200, 100}, and the layout row expects {11, 22, 200, 100}, which is the same rect moved by (10,
// 20). The content size is ignored.
struct HalfLayout final : ICustomizedDrawToCallback {
    void GetDrawToRect(const CorvaneSize&, const CorvaneSize& window, CorvaneRect* out) override {
        *out = {1, 2, window.width / 2, window.height / 2};
    }
};

TEST(inner_wnd_share, content_rects_by_scale_and_present_mode) {
    struct Case {
        const char* what;
        float scale;
        uint32_t fit, overflow;
        CorvanePoint scroll;
        bool callback;
        CorvaneRect dest;
    };
    // 400 × 300 content in the window (10, 20, 400, 200).
    const CorvaneRect window{10, 20, 400, 200};
    // A dest is the scaled content plus the window's corner. At 0.5 the content is 200 × 150, so
    // the slack of 200 and 50 is halved to 100 and 25. At 1.0 the horizontal slack is 0, which
    // already counts as overflow and selects the overflow mode. The scroll is clamped to content
    // minus window, so {500, 500} becomes (0, 100). Aspect fit takes 200 / 300 of 400, rounded to
    // 267, which leaves 66 on the left.
    const Case cases[] = {
        {"half size fits: centred", 0.5f, 0, 1, {}, false, {10 + 100, 20 + 25, 200, 150}},
        {"as wide as the window: dx 0 does not fit", 1.0f, 0, 1, {}, false, window},
        {"scroll beyond the content: far edges", 1.0f, 0, 0, {500, 500}, false, {10, 20 - 100, 400, 300}},
        {"negative scroll: 0", 1.0f, 0, 0, {-5, -5}, false, {10, 20, 400, 300}},
        {"scroll inside", 1.0f, 0, 0, {0, 40}, false, {10, 20 - 40, 400, 300}},
        {"overflow aspect fit", 1.0f, 0, 2, {}, false, {10 + 66, 20, 267, 200}},
        {"fits, stretch mode", 0.5f, 1, 0, {}, false, window},
        {"layout callback", 1.0f, 0, 3, {}, true, {11, 22, 200, 100}},
        {"layout without a callback stretches", 1.0f, 0, 3, {}, false, window},
        {"scale 0: nothing", 0.0f, 0, 0, {}, false, {10 + 200, 20 + 100, 0, 0}},
        {"negative scale counts as 0", -2.0f, 0, 0, {}, false, {10 + 200, 20 + 100, 0, 0}},
    };
    Frames frames;
    AsFrameShape shape;
    shape.width = 400, shape.height = 300;
    IContainer* frame = MakeAsFrame(frames, shape);
    HalfLayout half;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShareLayout layout;
        layout.scale = c.scale, layout.fitMode = c.fit, layout.overflowMode = c.overflow;
        layout.scroll = c.scroll, layout.callback = c.callback ? &half : nullptr;
        CorvaneRect s, d;
        CalcShareContentRects(frame, layout, window, &s, &d);
        // The source stays the whole frame in each row. Cropping comes from a dest that reaches
        // out of the window, as with y = 20 - 100 for the far-edge scroll.
        EXPECT_EQ(s, (CorvaneRect{0, 0, 400, 300}));
        EXPECT_EQ(d, c.dest);
    }
}

// Share frames, overlays and colours that write what they were asked into one log.
class ShareLog final : public CTvnUnknown, public IRenderAsFrame, public IRenderFrame2, public IRenderColor {
public:
    // The unnamed int keeps the constructor in the (log, number) form that LogObject in the tree
    // test also has; the words here carry no number.
    ShareLog(std::string* log, int) : m_log(log) {}
    int32_t QueryInterface(const TVNGUID& iid, void** out) override { return CTvnUnknown::QueryInterface(iid, out); }
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }
    // Drawing is left out of the log, so what the tests read is only what was set or cleared.
    int32_t Draw() override { return CORVANE_OK; }
    int32_t Clear() override { return Note("clear"); }
    int32_t SetColor(const uint8_t*, uint8_t, const CorvaneRect&) override { return Note("fill"); }
    // The share form of SetFrame takes two uint8_t arguments and the video form three; that count
    // alone picks the overload. Only the destination is logged here, because the mask test looks
    // for the share's place in the window.
    int32_t SetFrame(IContainer*, uint8_t, uint8_t, const CorvaneRect&, const CorvaneRect& d) override {
        return Note("frame", d);
    }
    int32_t SetCursor(IContainer*, const CorvaneRect& s, const CorvaneRect& d) override {
        return Note("cursor", s) + Note("at", d);
    }
    int32_t ClearCursor() override { return Note("nocursor"); }
    int32_t SetFrame(IContainer*, uint8_t, uint8_t, uint8_t, const CorvaneRect&, const CorvaneRect&) override {
        return Note("video");
    }
    int32_t SetFrameWithMask(IContainer*, IMemoryBuffer*, uint32_t offset, uint8_t, uint8_t, const CorvaneRect& s,
                             const CorvaneRect& d) override {
        return Note(("mask@" + std::to_string(offset)).c_str(), s) + Note("at", d);
    }

private:
    int32_t Note(const char* what) {
        AddWord(m_log, what);
        return CORVANE_OK;
    }
    // Builds one word without blanks, such as frame(0,0,200,100), so a test can look for it as
    // plain text.
    int32_t Note(const char* what, const CorvaneRect& r) {
        return Note((std::string(what) + "(" + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
                     std::to_string(r.width) + "," + std::to_string(r.height) + ")")
                        .c_str());
    }
    // Borrowed from the context, which has to outlive the objects that write into it.
    std::string* m_log;
};

// A share window of 200 × 100 showing a 400 × 200 frame stretched, with a 32 × 32 cursor.
struct ShareScene {
    // Members are destroyed in reverse order: the manager goes first, while the context with its
    // log and the containers it was given still exist.
    Frames frames;
    Owned<LoggingContext<ShareLog>> context{new LoggingContext<ShareLog>};
    std::unique_ptr<CInnerWndMgr> mgr{CInnerWndMgr::Create()};
    IContainer* frame = nullptr;

    ShareScene() {
        // A context made with new needs this reference, as Owned gives one back at the end.
        // Pointers that come from a factory are wrapped without it.
        context->AddRef();
        AsFrameShape shape;
        shape.width = 400, shape.height = 200;
        frame = MakeAsFrame(frames, shape);
        // ASSERT_ macros return from the function and so cannot be used in a constructor; EXPECT_
        // reports the failure and lets the set-up go on.
        EXPECT_TRUE(mgr->CreateInnerWnd(0, 1, {0, 0, 200, 100}, InnerWndType_Share));
        EXPECT_TRUE(mgr->SetAsWndFrame(1, frame));
        // Mode 1 for both fit and overflow stretches the content over the window whatever the
        // scale, so 400 × 200 lands in 200 × 100 and each coordinate is halved.
        EXPECT_TRUE(mgr->SetAsWndScaleMode(1, 1, 1));
        IContainer* cursor = frames.Container();
        EXPECT_TRUE(SetCursorFrameSize(cursor, 32, 32));
        EXPECT_TRUE(mgr->SetAsWndCursor(1, cursor));
    }
    std::string Prepare() {
        // Drops the words of earlier passes, so the result describes this one alone.
        context->log.clear();
        mgr->PrepareDraw({0, 0, 0x7FFFFFFF, 0x7FFFFFFF}, context.p);
        return context->log;
    }
    // An overlay frame of `w` × `h` with a mask record of `length` bytes whose header puts
    // the overlay at (100, 50, 200, 100) of a reference of `refW` × `refH`.
    void AttachOverlay(uint32_t w, uint32_t h, uint32_t length, uint32_t refW, uint32_t refH) {
        VideoFrameShape shape;
        shape.width = w, shape.height = h, shape.valid = {0, 0, int32_t(w), int32_t(h)};
        IContainer* overlay = MakeVideoFrame(frames, shape);
        IMemoryBuffer* mask = frames.Buffer(length, 0);
        uint8_t* data = nullptr;
        mask->GetData(&data);
        // Fifteen words make 60 bytes. The first four are the overlay's rect and the last two the
        // size of the reference that rect is measured in.
        const uint32_t words[15] = {100, 50, 200, 100, w, h, w, 0, 0, 0, 0, 0, 0, refW, refH};
        // The row with 40 bytes has no room for these words, so the copy is skipped and the buffer
        // stays as it was made.
        if (length >= 60) std::memcpy(data, words, sizeof(words));
        EXPECT_EQ(overlay->SetUnknown(VFKEY_BACKGROUND_MASK, mask), CORVANE_OK);
        // The manager already has the share frame from the constructor. The overlay hangs on that
        // same container and the mask on the overlay, so the next Prepare has to find both through
        // the frame.
        EXPECT_EQ(frame->SetUnknown(ASKEY_PERSON_FRAME, overlay), CORVANE_OK);
    }
};

TEST(inner_wnd_share, cursor_is_mapped_clipped_or_moved_off_screen) {
    struct Case {
        const char* what;
        float scale;
        CorvaneRect cursor;
        const char* expect;
    };
    // With the share halved, (100, 40, 32, 32) becomes (50, 20, 16, 16). At x = 384 the cursor
    // ends at 416, 16 past the frame's 400, so the source is cut to 16 columns and the dest to 8
    // at x = 192. A cursor wholly outside keeps its source and its size and only moves far away.
    const Case cases[] = {
        {"inside: halved", 1.0f, {100, 40, 32, 32}, "cursor(0,0,32,32) at(50,20,16,16)"},
        {"over the right edge: cropped", 1.0f, {384, 0, 32, 32}, "cursor(0,0,16,32) at(192,0,8,16)"},
        {"outside: off screen", 1.0f, {500, 0, 32, 32}, "cursor(0,0,32,32) at(-32000,-32000,16,16)"},
        {"scale 0: cleared", 0.0f, {100, 40, 32, 32}, "nocursor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShareScene scene;
        ASSERT_TRUE(scene.mgr->SetAsWndCursorRect(1, c.cursor));
        ASSERT_TRUE(scene.mgr->SetAsWndScale(1, c.scale));
        // With the stretch modes of the scene the share would fill the window even at scale 0.
        // Mode 0 leaves it with an empty rect, so there is nothing to map the cursor onto and it
        // is cleared.
        if (c.scale == 0.0f) {
            ASSERT_TRUE(scene.mgr->SetAsWndScaleMode(1, 0, 0));
        }
        const std::string log = scene.Prepare();
        EXPECT_NE(log.find(c.expect), std::string::npos) << log;
    }
}

// A usable record holds a 72-byte header and one byte for each overlay pixel, 72 + 64 × 32 = 2120
// bytes in all. With 2119 the overlay is cleared. A reference side of 0 also refuses it, as the
// rect cannot be scaled by it.
TEST(inner_wnd_share, mask_overlay_is_used_only_when_its_record_holds_header_and_plane) {
    struct Case {
        const char* what;
        uint32_t length, refW, refH;
        const char* expect;
    };
    // The overlay's 200 × 100 region of a 400 × 200 reference, mapped onto the 400 × 200
    // share and halved into the window.
    const Case cases[] = {
        {"whole record", 72 + 64 * 32, 400, 200, "mask@72(0,0,64,32) at(50,25,100,50)"},
        {"plane one byte short", 72 + 64 * 32 - 1, 400, 200, "clear"},
        {"header only", 72, 400, 200, "clear"},
        {"shorter than the header", 40, 400, 200, "clear"},
        {"reference width 0", 72 + 64 * 32, 0, 200, "clear"},
        {"reference height 0", 72 + 64 * 32, 400, 0, "clear"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShareScene scene;
        ASSERT_TRUE(scene.mgr->ClearAsWndCursor(1));
        scene.AttachOverlay(64, 32, c.length, c.refW, c.refH);
        const std::string log = scene.Prepare();
        // The overlay is decided first, then the share frame is set.
        EXPECT_EQ(log.rfind(c.expect, 0), 0u) << log;
        // A refused overlay must not take the share with it: the frame still gets the whole window
        // in each row.
        EXPECT_NE(log.find("frame(0,0,200,100)"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace Corvane::test
