// Lengths in 96-DPI units scaled to fixed resolutions.
#include <gtest/gtest.h>

#include "app/dpi_scaler.h"

// Rows with unequal resolutions would expose swapped axes: at 120 × 96, 130 becomes 130 × 120 / 96
// = 162.5, so 163 across, but stays 130 down.
TEST(dpi_scaler, scales_each_axis_by_its_own_resolution) {
    struct scale_case {
        int dpi_x, dpi_y, n, want_x, want_y;
    };
    const scale_case cases[] = {
        {96, 96, 573, 573, 573},   {96, 96, -30, -30, -30},  // at 96 DPI nothing changes
        {72, 72, 100, 100, 100},                             // nor below it
        {144, 144, 100, 150, 150}, {144, 144, -30, -45, -45}, {144, 144, 1, 2, 2},  // 1.5 rounds away from 0
        {144, 144, -1, -2, -2},    {120, 96, 130, 163, 130},  {120, 96, 5, 6, 5},  // 162.5 → 163, 6.25 → 6
        {192, 192, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dpi_x << "x" << c.dpi_y << " n=" << c.n);
        const dpi_scaler s(c.dpi_x, c.dpi_y);
        EXPECT_EQ(s.scale_x(c.n), c.want_x);
        EXPECT_EQ(s.scale_y(c.n), c.want_y);
    }
}

// Here -1 means refusal: a zero divisor, or 0x7FFFFFFF × 2 / 1, which exceeds 32 bits. Divided by
// 2 the same product fits again, so only the final result may be range-checked. All three signs
// count: -6 × -1 / -4 is -1.5, giving -2.
TEST(dpi_scaler, mul_div_rounds_half_away_from_zero_and_refuses_what_does_not_fit) {
    struct mul_div_case {
        int32_t n, num, den, want;
    };
    const mul_div_case cases[] = {
        {3, 1, 2, 2},     {-3, 1, 2, -2}, {3, -1, 2, -2},         {5, 1, 4, 1},
        {7, 1, 4, 2},     {1, 1, 0, -1},  {0x7FFFFFFF, 2, 1, -1}, {0x7FFFFFFF, 2, 2, 0x7FFFFFFF},
        {-6, -1, -4, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << "*" << c.num << "/" << c.den);
        EXPECT_EQ(mul_div(c.n, c.num, c.den), c.want);
    }
}
