/*
 * Checks calendar arithmetic on fixed dates and the current-time reads on live ones. The fixed
 * records carry 9 as weekday, which no real day has, so a write to that field would show. For the
 * same reason the field-by-field comparison leaves the weekday out.
 */
#include "common/platform/util/date_time.h"

#include <gtest/gtest.h>

namespace date_time_test {

tvn::date_time_t make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    // The casts are needed because a braced initializer refuses to narrow an int variable to 16
    // bits.
    return {uint16_t(y), uint16_t(mo), uint16_t(d), uint16_t(h), uint16_t(mi), uint16_t(s), uint16_t(ms), 9};
}

void expect_same_time(const tvn::date_time_t& a, const tvn::date_time_t& b) {
    EXPECT_EQ(a.year, b.year);
    EXPECT_EQ(a.month, b.month);
    EXPECT_EQ(a.day, b.day);
    EXPECT_EQ(a.hour, b.hour);
    EXPECT_EQ(a.minute, b.minute);
    EXPECT_EQ(a.second, b.second);
    EXPECT_EQ(a.millisecond, b.millisecond);
}

TEST(date_time, add_ms_carries_across_days_months_and_years) {
    struct add_case {
        const char* name;
        tvn::date_time_t from;
        uint64_t n;
        tvn::date_time_t expect;
    };
    // In the 40-day case, 29 days lead from 30 January to 28 February 2023 and the other 11 to 11
    // March; the extra hour turns 12:00 into 13:00. The ull suffix matters, since 40 * 86400000 is
    // 3456000000, too large for a 32-bit int.
    const add_case cases[] = {
        {"into the new year", make(2023, 12, 31, 23, 59, 59, 999), 1, make(2024, 1, 1)},
        {"leap day", make(2024, 2, 28), 86400000, make(2024, 2, 29)},
        {"no leap day", make(2023, 2, 28), 86400000, make(2023, 3, 1)},
        {"many days in steps", make(2023, 1, 30, 12), 40ull * 86400000 + 3600000, make(2023, 3, 11, 13)},
        {"zero", make(2020, 5, 6, 7, 8, 9, 10), 0, make(2020, 5, 6, 7, 8, 9, 10)},
        {"years", make(1999, 12, 31), 366ull * 86400000, make(2000, 12, 31)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tvn::date_time_t d = c.from;
        d.add_ms(c.n);
        expect_same_time(d, c.expect);
        EXPECT_EQ(d.weekday, 9) << "the day of week is not updated";
    }
    expect_same_time(make(2023, 12, 31, 23, 59, 59, 999).plus_ms(1), make(2024, 1, 1));
}

TEST(date_time, calendar_rules) {
    // 1900 divides by 100 but not by 400, so it has no leap day; 2000 divides by 400 and has one.
    EXPECT_EQ(tvn::days_in_month(1900, 2), 28);
    EXPECT_EQ(tvn::days_in_month(2000, 2), 29);
    EXPECT_EQ(tvn::days_in_month(2024, 2), 29);
    EXPECT_EQ(tvn::days_in_month(2023, 4), 30);
    EXPECT_EQ(tvn::days_in_month(2023, 12), 31);
    EXPECT_EQ(make(2024, 1, 1).day_of_week(), 1) << "Monday";
    EXPECT_EQ(make(2000, 2, 29).day_of_week(), 2) << "Tuesday";
}

TEST(date_time, now_fills_consistent_records) {
    tvn::date_time_t local{}, gmt{};
    for (int i = 0; i < 50; ++i) {
        local.now_local(false);
        EXPECT_EQ(local.millisecond, 0) << "coarse form has no milliseconds";
    }
    gmt.now_gmt(true);
    EXPECT_GE(gmt.year, 2024);
    EXPECT_LE(gmt.millisecond, 999);
    EXPECT_EQ(gmt.weekday, gmt.day_of_week());
    local.now_local(true);
    EXPECT_EQ(local.weekday, local.day_of_week());
}

}  // namespace
