// Rectangle placement, clipping, scaling, turning and fitting on worked examples, including
// the rounding that callers see at .5 and below zero.
#include "source/geometry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace Corvane {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of TvnRect;
// in geometry_test a failed EXPECT_EQ would not find it and would print raw bytes.
std::ostream& operator<<(std::ostream& os, const TvnRect& r) {
    return os << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}
// EXPECT_EQ compares inside GoogleTest's own templates, so this too has to sit beside TvnRect to
// be found.
bool operator==(const TvnRect& a, const TvnRect& b) {
    return EqualRect(a, b);
}

namespace geometry_test {

struct MoveCase {
    const char* name;
    // Which argument moves depends on the function: the pan functions write a shifted copy of the
    // first rectangle, while FitRectInto writes a shifted copy of the second. Neither changes a
    // size.
    void (*move)(const TvnRect&, const TvnRect&, TvnRect*);
    TvnRect frame, r, expected;
};

// PanRectToPoint takes a point: adapt it to the table's shape with a 0 x 0 rectangle.
void PanToPoint(const TvnRect& r, const TvnRect& p, TvnRect* out) {
    // Only the corner of p counts; its width and height are dropped.
    PanRectToPoint(r, {p.x, p.y}, out);
}

// In the centring rows the offset is half the difference in width: (100 - 150) / 2 = -25 for the
// fit, -50 + (300 - 100) / 2 = 50 for the pan. With 101 in 100 the half is -0.5, which becomes 0;
// rounding down would give -1.
const MoveCase kMoveCases[] = {
    {"pan to a point on the right", PanToPoint, {0, 0, 100, 100}, {150, 50, 0, 0}, {50, 0, 100, 100}},
    {"pan to a point on the left", PanToPoint, {0, 0, 100, 100}, {-20, 50, 0, 0}, {-20, 0, 100, 100}},
    {"pan: a point on the far corner needs no move",
     PanToPoint,
     {0, 0, 100, 100},
     {100, 100, 0, 0},
     {0, 0, 100, 100}},
    {"fit: pulled back from the right", FitRectInto, {0, 0, 100, 100}, {90, 10, 20, 20}, {80, 10, 20, 20}},
    {"fit: pushed in from the top", FitRectInto, {0, 0, 100, 100}, {10, -5, 20, 20}, {10, 0, 20, 20}},
    {"fit: a wider rect is centred", FitRectInto, {0, 0, 100, 100}, {10, 10, 150, 20}, {-25, 10, 150, 20}},
    {"fit: the centring halves toward zero", FitRectInto, {0, 0, 100, 100}, {0, 0, 101, 10}, {0, 0, 101, 10}},
    {"pan viewport to a target past its right",
     PanRectToRect,
     {0, 0, 100, 100},
     {150, 10, 20, 20},
     {70, 0, 100, 100}},
    {"pan viewport to a target above it",
     PanRectToRect,
     {0, 50, 100, 100},
     {10, 20, 20, 20},
     {0, 20, 100, 100}},
    {"pan viewport centred on a wider target",
     PanRectToRect,
     {0, 0, 100, 100},
     {-50, 0, 300, 50},
     {50, 0, 100, 100}},
};

TEST(geometry, panning_and_fitting) {
    for (const auto& c : kMoveCases) {
        SCOPED_TRACE(c.name);
        TvnRect out{};
        c.move(c.frame, c.r, &out);
        EXPECT_EQ(out, c.expected);
    }
    TvnPoint p{};
    // The clamp may land on the far edge itself, x = 100, although PointInRect counts an edge as
    // outside.
    ClampPointIntoRect({0, 0, 100, 100}, {150, -5}, &p);
    EXPECT_EQ(p.x, 100);
    EXPECT_EQ(p.y, 0);
}

TEST(geometry, edges_are_outside) {
    const TvnRect r{10, 10, 20, 20};
    struct {
        TvnPoint p;
        bool inside;
    } const kPoints[] = {{{11, 11}, true},  {{29, 29}, true},  {{10, 15}, false},
                         {{30, 15}, false}, {{15, 10}, false}, {{15, 30}, false}};
    for (const auto& c : kPoints)
        EXPECT_EQ(PointInRect(r, c.p), c.inside) << c.p.x << ", " << c.p.y;

    // Filled with distinct values to show that a failed intersection leaves the output as it was.
    TvnRect out{1, 2, 3, 4};
    EXPECT_FALSE(IntersectRect(&out, r, {30, 10, 5, 5}));  // touching on the right edge
    EXPECT_FALSE(IntersectRect(&out, r, {10, 30, 5, 5}));  // and on the bottom edge
    EXPECT_EQ(out, (TvnRect{1, 2, 3, 4}));
    // The overlap runs from x = 25 to min(30, 45) and from y = 10 to min(30, 15), hence 5 x 5.
    ASSERT_TRUE(IntersectRect(&out, r, {25, 0, 20, 15}));
    EXPECT_EQ(out, (TvnRect{25, 10, 5, 5}));

    EXPECT_TRUE(IsRectSizeEmpty({5, 5, 0, 3}));
    EXPECT_TRUE(IsEmptySize(TvnSize{3, 0}));
    EXPECT_FALSE(IsEmptySize(3, 1));
}

TEST(geometry, clipping_shrinks_the_companion_in_proportion) {
    TvnRect source{0, 0, 200, 100}, dest{0, 0, 400, 200};
    // The clip removes the left half of source, so dest loses its left half as well: 400 * 100 /
    // 200 = 200 for both offset and width.
    ASSERT_TRUE(ClipRectPair(&source, {100, 0, 200, 100}, &dest));
    EXPECT_EQ(source, (TvnRect{100, 0, 100, 100}));
    EXPECT_EQ(dest, (TvnRect{200, 0, 200, 200}));

    // Proportions that do not divide are truncated.
    TvnRect s2{0, 0, 3, 3}, d2{0, 0, 10, 10};
    // s2 keeps 2 of 3 units from offset 1, so d2 gets 10 * 1 / 3 = 3 and 10 * 2 / 3 = 6. Offset
    // and size are truncated separately, and the result ends at 9, not 10.
    ASSERT_TRUE(ClipRectPair(&s2, {1, 1, 5, 5}, &d2));
    EXPECT_EQ(d2, (TvnRect{3, 3, 6, 6}));

    // Nothing inside the clip: neither changes.
    TvnRect s3{0, 0, 10, 10}, d3{5, 5, 20, 20};
    EXPECT_FALSE(ClipRectPair(&s3, {10, 0, 5, 5}, &d3));
    EXPECT_EQ(s3, (TvnRect{0, 0, 10, 10}));
    EXPECT_EQ(d3, (TvnRect{5, 5, 20, 20}));
}

TEST(geometry, scaling_rounds_half_up_and_truncates_toward_zero) {
    TvnRect out{};
    MapRect({0, 0, 100, 100}, {10, 20, 200, 50}, {50, 50, 10, 10}, &out);
    EXPECT_EQ(out, (TvnRect{110, 45, 20, 5}));

    // 1.5 rounds to 2 and 4.5 to 5; the ratio form divides the other way round.
    ScaleRect({2, 2}, {3, 3}, {1, 3, 1, 1}, &out);
    EXPECT_EQ(out, (TvnRect{2, 5, 2, 2}));
    ScaleRectBySizeRatio({3, 3}, {2, 2}, {1, 3, 1, 1}, &out);
    EXPECT_EQ(out, (TvnRect{2, 5, 2, 2}));
    // A zero-sided reference (a sender's picture size) has no scale: an empty rect, not
    // coordinates of the lowest integer.
    for (const TvnSize zero : {TvnSize{0, 3}, TvnSize{3, 0}}) {
        // Refilled on each pass, so the check holds only if the call itself writes the empty rect.
        out = {7, 7, 7, 7};
        ScaleRect(zero, {3, 3}, {1, 3, 1, 1}, &out);
        EXPECT_EQ(out, (TvnRect{})) << zero.width << "x" << zero.height;
    }

    // -1.5 + 0.5 truncates to -1, -2.6 + 0.5 to -2.
    TvnPoint p{-3, -13};
    ScalePoint(&p, 0.5f, 0.2f);
    EXPECT_EQ(p.x, -1);
    // Rounding down instead of truncating would give -3 here, since -2.6 + 0.5 is -2.1.
    EXPECT_EQ(p.y, -2);

    TvnRect r{10, 20, 30, 40};
    // Width is scaled by itself, 30 * 0.25 = 7.5 to 8. Taking it from the rounded edges would give
    // 10 - 3 = 7.
    ScaleRectRounded(&r, 0.25f, 0.5f);
    EXPECT_EQ(r, (TvnRect{3, 10, 8, 20}));
}

// A quarter turn swaps the frame's sides, and the rect is placed from the old ones: at 90 degrees
// x = 50 - 5 - 40 = 5 and y = 10, at 270 x = 5 and y = 100 - 10 - 30 = 60. Angles such as 45 and
// -90 leave frame and rect unchanged.
TEST(geometry, rotation_turns_frame_and_rect_together) {
    struct {
        int32_t degrees;
        uint32_t width, height;
        TvnRect r;
    } const kTurns[] = {
        {90, 50, 100, {5, 10, 40, 30}}, {180, 100, 50, {60, 5, 30, 40}}, {270, 50, 100, {5, 60, 40, 30}},
        {45, 100, 50, {10, 5, 30, 40}}, {-90, 100, 50, {10, 5, 30, 40}},
    };
    for (const auto& t : kTurns) {
        SCOPED_TRACE(t.degrees);
        uint32_t w = 100, h = 50;
        TvnRect r{10, 5, 30, 40};
        RotateRect(t.degrees, &w, &h, &r);
        EXPECT_EQ(w, t.width);
        EXPECT_EQ(h, t.height);
        EXPECT_EQ(r, t.r);
        // The opposite turn brings everything back.
        if (t.degrees % 90 == 0 && t.degrees > 0) {
            // Works from the w and h that the first turn wrote back; the original 100 x 50 would
            // place the rect wrongly after a quarter turn.
            RotateRect(360 - t.degrees, &w, &h, &r);
            EXPECT_EQ(r, (TvnRect{10, 5, 30, 40}));
        }
    }
    TvnRect r{1, 2, 3, 4};
    TransposeRect(&r);
    EXPECT_EQ(r, (TvnRect{2, 1, 4, 3}));
}

// For the wide picture, fit gives a height of 640 * 1080 / 1920 = 360 and a top of (640 - 360) / 2
// = 140. Fill gives a width of 1137.8, rounded to 1138, and a left of (640 - 1138) / 2 = -249. A
// ratio of 1000 / 999 is close enough to the box's that both return the box itself.
TEST(geometry, aspect_fit_and_fill) {
    const TvnRect square{0, 0, 640, 640};
    struct {
        const char* name;
        uint32_t width, height;
        TvnRect fit, fill;
    } const kCases[] = {
        {"wide", 1920, 1080, {0, 140, 640, 360}, {-249, 0, 1138, 640}},
        {"tall", 1080, 1920, {140, 0, 360, 640}, {0, -249, 640, 1138}},
        {"within 0.01 of the box", 1000, 999, square, square},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TvnRect out{};
        AspectFitRect({c.width, c.height}, square, &out);
        EXPECT_EQ(out, c.fit);
        const TvnSignedSize signedSize{static_cast<int32_t>(c.width), static_cast<int32_t>(c.height)};
        AspectFitRectSigned(signedSize, square, &out);
        EXPECT_EQ(out, c.fit);
        AspectFillRect(signedSize, square, &out);
        EXPECT_EQ(out, c.fill);
    }
    // The box's origin carries over.
    TvnRect out{};
    AspectFitRect({1920, 1080}, {10, 20, 640, 640}, &out);
    EXPECT_EQ(out, (TvnRect{10, 160, 640, 360}));
}

TEST(aligned16_array, reserve_replaces_storage_unless_smaller) {
    CAligned16Array a;
    ASSERT_TRUE(a.Reserve(4));
    EXPECT_EQ(a.Capacity(), 4u);
    ASSERT_NE(a.Data(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.Data()) % 16, 0u);
    uint8_t* first = a.Data();
    for (uint32_t i = 0; i < 4 * CAligned16Array::kElementBytes; ++i)
        first[i] = static_cast<uint8_t>(i);

    ASSERT_TRUE(a.Reserve(3));  // below the capacity: kept
    EXPECT_EQ(a.Data(), first);
    ASSERT_TRUE(a.Reserve(4));  // the capacity itself: replaced
    // An allocator may hand a freed address straight out again, so this check relies on the new
    // block being obtained while the old one is still held. From here on, first must not be
    // dereferenced.
    EXPECT_NE(a.Data(), first);
    EXPECT_EQ(a.Capacity(), 4u);

    // 2^28 elements are 2^32 bytes: refused, the storage stays.
    uint8_t* kept = a.Data();
    // In 32 bits the byte count would wrap to 0, so the size has to be checked before anything is
    // allocated or released.
    EXPECT_FALSE(a.Reserve(1u << 28));
    EXPECT_EQ(a.Data(), kept);
    EXPECT_EQ(a.Capacity(), 4u);
}

}  // namespace
}  // namespace Corvane
