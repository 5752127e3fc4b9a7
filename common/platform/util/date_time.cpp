/*
 * Splits the system's wall clock into calendar fields and does arithmetic on those fields alone.
 * Adding time therefore knows no time zone or daylight-saving change, and a caller who needs the
 * weekday afterwards takes it from day_of_week.
 */
#include "common/platform/util/date_time.h"

#include <time.h>

namespace tvn {

namespace {

date_time_t from_tm(const tm& t, uint16_t millisecond) {
    // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    date_time_t d;
    d.year = static_cast<uint16_t>(t.tm_year + 1900);
    d.month = static_cast<uint16_t>(t.tm_mon + 1);
    d.day = static_cast<uint16_t>(t.tm_mday);
    d.hour = static_cast<uint16_t>(t.tm_hour);
    d.minute = static_cast<uint16_t>(t.tm_min);
    d.second = static_cast<uint16_t>(t.tm_sec);
    d.millisecond = millisecond;
    d.weekday = static_cast<uint16_t>(t.tm_wday);
    return d;
}

date_time_t now(bool precise, tm* (*breakdown)(const time_t*, tm*)) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (!precise) ts.tv_nsec = 0;
    tm t{};
    breakdown(&ts.tv_sec, &t);
    return from_tm(t, static_cast<uint16_t>(ts.tv_nsec / 1000000));
}

}  // namespace

void date_time_t::now_local(bool precise) {
    *this = now(precise, &localtime_r);
}

void date_time_t::now_gmt(bool precise) {
    *this = now(precise, &gmtime_r);
}

void date_time_t::add_ms(uint64_t n) {
    constexpr uint64_t kDayMs = 86400000;
    // At most one day per round, because the month carry below handles a single overflow. Adding
    // 600 ms to 31 December 23:59:59.500 gives millisecond 100 and carries through to day 32,
    // which becomes 1 January of the next year.
    while (n > 0) {
        const uint64_t step = n < kDayMs ? n : kDayMs;
        n -= step;
        // With a step of at most one day every carry stays far below 2^32.
        uint64_t v = millisecond + step;
        millisecond = static_cast<uint16_t>(v % 1000);
        v = second + v / 1000;
        second = static_cast<uint16_t>(v % 60);
        v = minute + v / 60;
        minute = static_cast<uint16_t>(v % 60);
        v = hour + v / 60;
        hour = static_cast<uint16_t>(v % 24);
        day = static_cast<uint16_t>(day + v / 24);
        if (day > days_in_month(year, month)) {
            day = 1;
            if (month >= 12) {
                month = 1;
                ++year;
            } else {
                ++month;
            }
        }
    }
}

date_time_t date_time_t::plus_ms(uint32_t n) const {
    date_time_t copy = *this;
    copy.add_ms(n);
    return copy;
}

uint16_t date_time_t::day_of_week() const {
    static constexpr int t[13] = {0, 0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    const int m = month >= 1 && month <= 12 ? month : 1;
    // January and February count with the year before, so a leap day falls at the end of the
    // counted year. For 29 February 2024, y is 2023 and the sum 2545, which leaves 4, Thursday.
    const int y = year - (m < 3 ? 1 : 0);
    return static_cast<uint16_t>((y + y / 4 - y / 100 + y / 400 + t[m] + day) % 7);
}

uint16_t days_in_month(uint16_t year, uint16_t month) {
    switch (month) {
        case 2:
            return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        default:
            return 31;
    }
}

}  // namespace tvn
