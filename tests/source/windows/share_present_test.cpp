// The presentation rectangle of a shared screen: the full/half hysteresis over an injected
// clock, large shares and the aspect fit into small windows.
#include <gtest/gtest.h>

#include "source/windows/share_present.h"

namespace Corvane {
namespace share_present_test {

// Checks CalcPresentRect and the two scroll mappings against rectangles worked out by hand.
// RunTimeline feeds a list of steps to a single CVideoSharePresent, so the answer to a step
// depends on the sizes and ticks before it and the steps cannot be reordered. The aspect-fit cases
// build a new object each time and are independent of one another.
struct Step {
    const char* what;
    uint32_t tick;
    uint32_t sw, sh;
    CorvaneRect expect;  // in a 1920 × 1080 window
};

void RunTimeline(uint32_t pw, uint32_t ph, const std::vector<Step>& steps) {
    // Declared before `present`, whose clock reads it by reference. It is 0 at construction, so
    // the first wait counts from tick 0.
    uint32_t now = 0;
    CVideoSharePresent present([&now] { return now; });
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        now = s.tick;
        // No expected rectangle contains 99, so an output left unwritten fails the comparison.
        uint32_t x = 99, y = 99, w = 99, h = 99;
        present.CalcPresentRect(s.sw, s.sh, pw, ph, 1920, 1080, &x, &y, &w, &h);
        EXPECT_EQ((CorvaneRect{int32_t(x), int32_t(y), int32_t(w), int32_t(h)}), s.expect);
    }
}

// Centred: (1920 - 1280) / 2 = 320 and (1080 - 720) / 2 = 180.
constexpr CorvaneRect kFull{320, 180, 1280, 720};
constexpr CorvaneRect kHalf{640, 360, 640, 360};

// Waits count from the last size change, not from the new share's arrival: 270 rows first come at
// 10000 and win at 10001. The odd margin of 1281 columns, 639 / 2, is cut to 319.
TEST(share_present, small_shares_switch_size_with_hysteresis) {
    RunTimeline(2560, 1440, {
        {"720 rows: full", 1000, 1280, 720, kFull},
        {"360 rows: still full", 2000, 640, 360, kFull},
        {"270 rows, 10 s since start: stays", 10000, 480, 270, kFull},
        {"270 rows, over 10 s: half", 10001, 480, 270, kHalf},
        {"720 rows 5 s after the drop: stays", 15001, 1280, 720, kHalf},
        {"720 rows over 5 s after: full", 15002, 1280, 720, kFull},
        {"180 rows: half at once", 15003, 320, 180, kHalf},
        {"360 rows 10 s after: stays", 25003, 640, 360, kHalf},
        {"360 rows over 10 s after: full", 25004, 640, 360, kFull},
        {"1281 columns: large, own size", 25005, 1281, 720, {319, 180, 1281, 720}},
        {"1280 × 700 is wide: laid out on its width", 25006, 1280, 700, {320, 190, 1280, 700}},
    });
}

// The wrap is 4096 ms after the first tick, so the later ticks are really 904 and 905. Only a
// 32-bit unsigned difference still gives 5000 and 5001.
TEST(share_present, tick_differences_survive_the_wrap) {
    RunTimeline(2560, 1440, {
        {"180 rows just before the wrap: half", 0xFFFFF000u, 320, 180, kHalf},
        {"720 rows 5 s later across the wrap: stays", 0xFFFFF000u + 5000u, 1280, 720, kHalf},
        {"720 rows over 5 s later: full", 0xFFFFF000u + 5001u, 1280, 720, kFull},
    });
}

TEST(share_present, zero_picture_size_gives_an_empty_rect_at_the_centre) {
    RunTimeline(0, 0, {{"m = 0", 20000, 640, 360, {960, 540, 0, 0}}});
}

TEST(share_present, shares_larger_than_the_window_are_aspect_fitted) {
    struct Case {
        uint32_t sw, sh, ww, wh;
        CorvaneRect expect;
    };
    // Heights round to the nearest: 1280 × 720 / 1281 = 719.4 gives 719, and 800 × 768 / 1366 =
    // 449.8 gives 450.
    const Case cases[] = {
        {1281, 720, 1280, 720, {0, 0, 1280, 719}},     // wider than the window
        {1366, 768, 800, 600, {0, 75, 800, 450}},      // large by its height
        {1920, 1200, 1600, 900, {80, 0, 1440, 900}},   // taller than the window
        {1920, 1080, 1280, 720, {0, 0, 1280, 720}},    // the same ratio
        {1280, 720, 640, 480, {0, 60, 640, 360}},      // a small share at full size, window smaller
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " in " << c.ww << "x" << c.wh);
        CVideoSharePresent present([] { return 1u; });
        uint32_t x, y, w, h;
        present.CalcPresentRect(c.sw, c.sh, 2560, 1440, c.ww, c.wh, &x, &y, &w, &h);
        EXPECT_EQ((CorvaneRect{int32_t(x), int32_t(y), int32_t(w), int32_t(h)}), c.expect);
    }
}

TEST(share_present, scrolled_content_lands_the_offset_on_the_origin) {
    CorvaneRect r;
    // The offset shrinks with the content: 10 - 100 × 500 / 1000 = -40 and 20 - 50 × 250 / 500 =
    // -5.
    MapScrolledContentRect({100, 50}, {1000, 500}, {500, 250}, {10, 20}, &r);
    EXPECT_EQ(r, (CorvaneRect{-40, -5, 500, 250}));
    MapScrolledContentRectScaled({100, 50}, {1000, 500}, {500, 250}, {10, 20}, {100, 100}, {200, 50}, &r);
    // Scaling by 2 and 0.5 gives -80 and -2.5; adding a half and truncating toward zero makes them
    // -79 and -2.
    EXPECT_EQ(r, (CorvaneRect{-79, -2, 1000, 125}));
    // A zero-sized source must not turn the conversion into undefined behaviour.
    MapScrolledContentRect({100, 0}, {0, 0}, {500, 250}, {10, 20}, &r);
    EXPECT_EQ(r.width, 500);
}

}  // namespace
}  // namespace Corvane
