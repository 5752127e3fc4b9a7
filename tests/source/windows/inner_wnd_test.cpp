// The inner-window tree: a nested tree drawn into a memory context against a painter's
// model of the same tree, picture placement, the keyed tree operations and where the render
// objects of destroyed windows are released.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "gdi_test_support.h"
#include "inner_wnd_fakes.h"
#include "render_fakes.h"
#include "source/windows/inner_wnd.h"

namespace Corvane::test {
namespace inner_wnd_test {

struct MgrPtr {
    // Each test starts with a manager of its own that has no root yet.
    std::unique_ptr<CInnerWndMgr> p{CInnerWndMgr::Create()};
    CInnerWndMgr* operator->() const { return p.get(); }
};

// Splits 0xRRGGBB into red, green, blue and an opaque alpha: 0xC80000 gives {200, 0, 0, 255}.
// Picture bytes run the other way, blue first, as SolidPicture writes them.
CorvaneColor Color(uint32_t rgb) { return {{uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255}}; }

// An opaque picture of one colour; the caller releases the buffer.
CSimpleBuffer* SolidPicture(CSimpleBufferPoolMostSharing* pool, uint32_t rgb, uint32_t w, uint32_t h) {
    // Four bytes a pixel and no padding between rows, so pixel i starts at byte i * 4.
    CSimpleBuffer* buffer = pool->GetBuffer(w * h * 4);
    for (uint32_t i = 0; i < w * h; ++i) {
        uint8_t* p = buffer->GetData() + i * 4;
        p[0] = uint8_t(rgb), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb >> 16), p[3] = 255;
    }
    return buffer;
}

// Inclusive edges from the window's top-left corner.
RenderPicDesc At(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    // Both edges belong to the picture: At(0, 0, 9, 9) covers 10 × 10 pixels. The anchor is not
    // set here; the placement test sets it on the returned value.
    RenderPicDesc d;
    d.left = left, d.top = top, d.right = right, d.bottom = bottom;
    return d;
}

// Later calls overwrite earlier ones, which makes the order of calls the model's painting order.
// Nothing is clipped, so the rect must lie inside the image or the index runs off the vector.
void Paint(Rgb* image, CorvaneRect r, uint32_t rgb) {
    for (int32_t y = r.y; y < r.y + r.height; ++y)
        for (int32_t x = r.x; x < r.x + r.width; ++x) image->px[size_t(y) * size_t(image->width) + size_t(x)] = rgb;
}

TEST(inner_wnd_draw, nested_tree_draws_layers_children_and_clips_in_order) {
    constexpr int32_t kW = 40, kH = 30;
    constexpr uint32_t kGrey = 0x323232, kRed = 0xC80000, kBlue = 0x0000C8, kYellow = 0xC8C800,
                       kGreen = 0x00C800, kWhite = 0xF0F0F0, kMagenta = 0xC800C8, kCyan = 0x00C8C8;
    CSimpleBufferPoolMostSharing pool("inner window pictures", 16);
    MgrPtr mgr;
    ASSERT_TRUE(mgr.p);
    const InnerWndKey root = 1, a = 2, b = 3, hidden = 4, hiddenChild = 5, noBk = 6, empty = 7;
    ASSERT_TRUE(mgr->CreateInnerWnd(0, root, {0, 0, kW, kH}, InnerWndType_Plain));
    ASSERT_TRUE(mgr->CreateInnerWnd(root, a, {5, 5, 20, 15}, InnerWndType_Plain));
    // Child rects count from the parent's corner. a starts at (5, 5), so b starts at (20, 15) of
    // the root and would end at (30, 25). a ends at (25, 20), which leaves 5 × 5 pixels of b.
    ASSERT_TRUE(mgr->CreateInnerWnd(a, b, {15, 10, 10, 10}, InnerWndType_Plain));  // reaches out of a
    ASSERT_TRUE(mgr->CreateInnerWnd(root, hidden, {0, 20, 10, 10}, InnerWndType_Plain));
    // The child itself stays visible; only its parent is hidden. Magenta is absent from the
    // expected image, so a hidden window has to take its subtree with it.
    ASSERT_TRUE(mgr->CreateInnerWnd(hidden, hiddenChild, {0, 0, 10, 10}, InnerWndType_Plain));
    ASSERT_TRUE(mgr->CreateInnerWnd(root, noBk, {30, 0, 10, 10}, InnerWndType_Plain));
    ASSERT_TRUE(mgr->CreateInnerWnd(root, empty, {30, 20, 0, 10}, InnerWndType_Plain));
    // The parent is 0 wide, so its clip is empty and the child's 5 × 5 cyan pixels must not appear
    // at (30, 20).
    ASSERT_TRUE(mgr->CreateInnerWnd(empty, 8, {0, 0, 5, 5}, InnerWndType_Plain));
    mgr->SetInnerWndBkColor(root, Color(kGrey));
    mgr->SetInnerWndBkColor(a, Color(kBlue));
    mgr->SetInnerWndBkColor(b, Color(kYellow));
    mgr->SetInnerWndBkColor(hidden, Color(kMagenta));
    mgr->SetInnerWndBkColor(hiddenChild, Color(kMagenta));
    mgr->SetInnerWndVisible(hidden, 0);
    mgr->SetInnerWndBkColor(noBk, Color(kCyan));
    // Cyan is set on this window but expected nowhere: with these flags the grey of the root shows
    // through.
    mgr->SetInnerWndFlags(noBk, InnerWndFlag_Blend | InnerWndFlag_NoBackground);
    mgr->SetInnerWndBkColor(8, Color(kCyan));

    // The 2 × 2 pictures are stretched to 10 × 10, 5 × 5 and 3 × 3 places. One colour each keeps
    // the result independent of how pixels are interpolated.
    CSimpleBuffer* red = SolidPicture(&pool, kRed, 2, 2);
    CSimpleBuffer* green = SolidPicture(&pool, kGreen, 2, 2);
    CSimpleBuffer* white = SolidPicture(&pool, kWhite, 2, 2);
    // Layer 1 of the root lies under its children; layer 2 over them, in unsigned key order.
    ASSERT_TRUE(mgr->SetInnerPic(root, InnerPicPlace_OverContent, 1, At(0, 0, 9, 9), red, 2, 2));
    // As a signed number this key would be negative and sort before 3, and green would then cover
    // white where they overlap, from (17, 17) to (19, 19). It is also set before key 3, so plain
    // insertion order would fail as well.
    ASSERT_TRUE(mgr->SetInnerPic(root, InnerPicPlace_OverChildren, 0x80000000u, At(17, 17, 21, 21), white, 2, 2));
    ASSERT_TRUE(mgr->SetInnerPic(root, InnerPicPlace_OverChildren, 3, At(15, 15, 19, 19), green, 2, 2));
    // Layer 0 of a lies under nothing but its own background: a red corner stays visible.
    ASSERT_TRUE(mgr->SetInnerPic(a, InnerPicPlace_UnderContent, 1, At(0, 12, 2, 14), red, 2, 2));
    // The test's references go before anything is drawn, so the manager cannot rely on the caller
    // to keep the pictures alive.
    red->Release(), green->Release(), white->Release();

    Owned<IRenderContext> context;
    ASSERT_EQ(CreateRenderContextWinMemory({0, 0, kW, kH}, context.out()), CORVANE_OK);
    mgr->DrawToMemory(context.p);
    const Rgb got = ReadSnapshot(context.p);

    Rgb want{kW, kH, std::vector<uint32_t>(size_t(kW * kH), 0)};
    Paint(&want, {0, 0, kW, kH}, kGrey);
    Paint(&want, {0, 0, 10, 10}, kRed);
    // a covers the part of the red picture from (5, 5) on, because layer 1 of the root is painted
    // before the children.
    Paint(&want, {5, 5, 20, 15}, kBlue);
    // The picture's place (0, 12) to (2, 14) counts from a's corner, so it starts at (5, 17) and
    // is 3 × 3.
    Paint(&want, {5, 17, 3, 3}, kRed);
    Paint(&want, {20, 15, 5, 5}, kYellow);  // b clipped to a
    Paint(&want, {15, 15, 5, 5}, kGreen);
    Paint(&want, {17, 17, 5, 5}, kWhite);
    // Stops before the pixel loop if the snapshot has another width, since at() would then read
    // the wrong pixels.
    ASSERT_EQ(got.width, kW);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            SCOPED_TRACE(testing::Message() << "at " << x << "," << y);
            ASSERT_EQ(got.at(x, y), want.at(x, y));
        }
}

TEST(inner_wnd_placement, inclusive_edges_from_either_side) {
    struct Case {
        const char* what;
        uint32_t anchor;
        int32_t left, top, right, bottom;
        CorvaneRect expect;
    };
    const CorvaneRect window{100, 50, 40, 30};
    // Bits 0 and 1 of the anchor measure left and right from the right edge, bits 2 and 3 top and
    // bottom from the lower one. The last column is 139, so 9 from the right is 130 and the width
    // is 10. The last row is 79, so 4 from below is 75. In the mirrored row x stays on the left
    // edge at 109 and -10 counts the ten pixels down to 100.
    const Case cases[] = {
        {"left 0 right 9: 10 wide", 0, 0, 0, 9, 9, {100, 50, 10, 10}},
        {"both from the right: the last 10", 0b11, 9, 0, 0, 0, {130, 50, 10, 1}},
        {"both from the bottom", 0b1100, 0, 4, 0, 0, {100, 75, 1, 5}},
        {"right before left: mirrored", 0, 9, 0, 0, 0, {109, 50, -10, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RenderPicDesc d = At(c.left, c.top, c.right, c.bottom);
        d.anchor = c.anchor;
        EXPECT_EQ(CalcPicPlacement(window, d), c.expect);
    }
}

TEST(inner_wnd_tree, creation_refuses_a_second_root_a_taken_key_and_an_unknown_parent) {
    MgrPtr mgr;
    // InnerWndKey{1} makes the shift happen in the key's type; a plain int could not be shifted by
    // 32. If a lookup cut keys to 32 bits, this key would collide with 7 and its creation below
    // would be refused.
    const InnerWndKey high = InnerWndKey{1} << 32 | 7;  // differs from 7 only above bit 31
    EXPECT_FALSE(mgr->CreateInnerWnd(9, 1, {0, 0, 10, 10}, 0));  // no root yet, unknown parent
    ASSERT_TRUE(mgr->CreateInnerWnd(0, 1, {0, 0, 10, 10}, 0));
    EXPECT_FALSE(mgr->CreateInnerWnd(0, 2, {0, 0, 10, 10}, 0));
    ASSERT_TRUE(mgr->CreateInnerWnd(1, 7, {1, 1, 5, 5}, 0));
    EXPECT_TRUE(mgr->CreateInnerWnd(1, high, {2, 2, 5, 5}, 0));
    EXPECT_FALSE(mgr->CreateInnerWnd(1, 7, {0, 0, 1, 1}, 0));
    CorvaneRect r;
    ASSERT_TRUE(mgr->GetInnerWndRect(high, &r));
    EXPECT_EQ(r, (CorvaneRect{2, 2, 5, 5}));
    // Still the first rect: the refused second creation with key 7 changed nothing.
    ASSERT_TRUE(mgr->GetInnerWndRect(7, &r));
    EXPECT_EQ(r, (CorvaneRect{1, 1, 5, 5}));
    InnerWndKey parent = 0;
    // The root reports failure and not a parent of 0, although 0 is what creation takes to mean no
    // parent.
    EXPECT_FALSE(mgr->GetInnerWndParent(1, &parent));
    ASSERT_TRUE(mgr->GetInnerWndParent(high, &parent));
    EXPECT_EQ(parent, 1u);

    // Destroying the root also forgets the keys of its descendants, so the later calls for 7 and
    // high fail and a new root is accepted.
    EXPECT_TRUE(mgr->DestroyInnerWnd(1));  // the whole tree
    EXPECT_FALSE(mgr->GetInnerWndRect(7, &r));
    EXPECT_FALSE(mgr->DestroyInnerWnd(high));
    EXPECT_TRUE(mgr->CreateInnerWnd(0, 2, {0, 0, 10, 10}, 0));  // a new root
}

TEST(inner_wnd_tree, hit_test_and_z_order) {
    MgrPtr mgr;
    // In the coordinates of the tested points, 2 covers 110 to 130 in both directions, 3 covers
    // 120 to 140 and 4 covers 120 to 125. The point (125, 125) lies on the far edge of 4 and so
    // belongs to 3.
    ASSERT_TRUE(mgr->CreateInnerWnd(0, 1, {100, 100, 50, 50}, 0));
    ASSERT_TRUE(mgr->CreateInnerWnd(1, 2, {10, 10, 20, 20}, 0));
    ASSERT_TRUE(mgr->CreateInnerWnd(1, 3, {20, 20, 20, 20}, 0));
    ASSERT_TRUE(mgr->CreateInnerWnd(3, 4, {0, 0, 5, 5}, 0));
    auto hit = [&](int32_t x, int32_t y) {
        // 99 is no key in this tree, so a call that left the output alone would show. A miss still
        // returns true and writes 0.
        InnerWndKey key = 99;
        EXPECT_TRUE(mgr->HitTestInnerWnd(1, {x, y}, &key));
        return key;
    };
    EXPECT_EQ(hit(100, 120), 0u);  // the root's left edge
    EXPECT_EQ(hit(120, 100), 0u);  // its top edge
    EXPECT_EQ(hit(111, 111), 2u);
    EXPECT_EQ(hit(125, 125), 3u);  // overlap: the later sibling
    EXPECT_EQ(hit(122, 122), 4u);  // its child, strictly inside
    EXPECT_EQ(hit(120, 125), 2u);  // on 3's left edge

    EXPECT_TRUE(mgr->SetInnerWndZOrder(3, 3));  // itself: nothing moves
    // A move that has no effect is still a success; only the key without a window, in the next
    // line, is an error.
    EXPECT_TRUE(mgr->SetInnerWndZOrder(4, 2));  // different parents: nothing moves
    EXPECT_FALSE(mgr->SetInnerWndZOrder(3, 42));
    EXPECT_EQ(hit(125, 125), 3u);
    EXPECT_TRUE(mgr->SetInnerWndZOrder(3, 2));  // 3 beneath 2
    EXPECT_EQ(hit(125, 125), 2u);
    EXPECT_TRUE(mgr->BringInnerWndToTop(3));
    EXPECT_EQ(hit(125, 125), 3u);
    EXPECT_TRUE(mgr->BringInnerWndToTop(1));  // the root stays
    // A hidden window no longer catches the point, even though 3 is on top, and the sibling
    // beneath answers.
    mgr->SetInnerWndVisible(3, 0);
    EXPECT_EQ(hit(125, 125), 2u);
}

// Render objects that write what happens to them into a log.
class LogObject : public CTvnUnknown, public IRenderColor, public IRenderPicture {
public:
    // Numbers are given in the order of creation, so the log shows whether an object was reused or
    // made anew.
    LogObject(std::string* log, int n) : m_log(log), m_n(n) {}
    int32_t QueryInterface(const TVNGUID& iid, void** out) override { return CTvnUnknown::QueryInterface(iid, out); }
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }
    int32_t Draw() override { return Note("draw"); }
    int32_t Clear() override { return Note("clear"); }
    int32_t SetColor(const uint8_t*, uint8_t, const CorvaneRect&) override { return Note("fill"); }
    int32_t SetPicture(CSimpleBuffer*, int32_t, int32_t, uint8_t, uint32_t, const CorvaneRect&,
                       const CorvaneRect&) override {
        return Note("set");
    }

protected:
    // Logged when the last reference goes, not at each Release. Being protected, the destructor
    // cannot be called by outside code, which has to go through Release.
    ~LogObject() override { Note("release"); }

private:
    int32_t Note(const char* what) {
        AddWord(m_log, std::string(what) + ":" + std::to_string(m_n));
        return CORVANE_OK;
    }
    std::string* m_log;
    int m_n;
};

TEST(inner_wnd_release, objects_of_destroyed_windows_go_at_the_next_prepare) {
    CSimpleBufferPoolMostSharing pool("inner window pictures", 16);
    Owned<LoggingContext<LogObject>> context(new LoggingContext<LogObject>);
    context->AddRef();
    // Returns the log and leaves it empty, so each check covers just the calls since the one
    // before.
    auto take = [&] { return std::exchange(context->log, {}); };
    MgrPtr mgr;
    ASSERT_TRUE(mgr->CreateInnerWnd(0, 1, {0, 0, 10, 10}, 0));
    ASSERT_TRUE(mgr->CreateInnerWnd(1, 2, {0, 0, 5, 5}, 0));
    CSimpleBuffer* pixels = SolidPicture(&pool, 0xFFFFFF, 1, 1);
    ASSERT_TRUE(mgr->SetInnerPic(2, 0, 5, At(0, 0, 0, 0), pixels, 1, 1));
    pixels->Release();

    // The first prepare makes the objects: 1 for the root's background, 2 for the child's and 3
    // for the picture. Nothing is drawn yet.
    mgr->PrepareDraw({0, 0, 100, 100}, context.p);
    EXPECT_EQ(take(), "fill:1 fill:2 set:3");
    // Objects 4 to 6 belong to this call alone. All three are set before the first is drawn, and
    // they are released in reverse order. Objects 1 to 3 stay untouched for the window's own
    // context.
    mgr->DrawToMemory(context.p);  // snapshot objects are made and released at once
    EXPECT_EQ(take(), "fill:4 fill:5 set:6 draw:4 draw:5 draw:6 release:6 release:5 release:4");
    // Destroying a window only sets its render objects aside. They are released when a context is
    // at hand again, before the remaining windows are prepared. The root then refills object 1
    // without making a new one.
    ASSERT_TRUE(mgr->DestroyInnerWnd(2));
    EXPECT_EQ(take(), "");
    mgr->PrepareDraw({0, 0, 100, 100}, context.p);
    EXPECT_EQ(take(), "release:3 release:2 fill:1");
    // Without a further prepare, this gives back what the living windows still hold.
    mgr->ReleaseDrawResources();
    EXPECT_EQ(take(), "release:1");
}

}  // namespace
}  // namespace Corvane::test
