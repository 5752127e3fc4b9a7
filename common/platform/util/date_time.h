// Broken-down local or UTC time for log lines and file names, and a little calendar
// arithmetic.
#pragma once

#include <cstdint>

namespace tvn {

struct date_time_t {
    uint16_t year;
    uint16_t month;  // 1 to 12
    uint16_t day;    // 1 to 31
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t millisecond;
    uint16_t weekday;  // day of week, 0 Sunday to 6 Saturday, as filled by now_local and now_gmt

    // precise: with milliseconds; otherwise whole seconds and millisecond 0.
    void now_local(bool precise);
    void now_gmt(bool precise);
    // Adds n milliseconds in place, carrying up to the year; weekday is left as it is.
    void add_ms(uint64_t n);
    date_time_t plus_ms(uint32_t n) const;
    uint16_t day_of_week() const;  // computed from year, month and day
};

uint16_t days_in_month(uint16_t year, uint16_t month);  // 28 to 31

}  // namespace tvn
