#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "server/plist.h"

namespace Plist {

Date::Date() {
    set_now();
}

Date::Date(int month, int day, int year, int hour, int minute, int second, bool utc) {
    set(month, day, year, hour, minute, second, utc);
}

void Date::set_now() {
    seconds_ = static_cast<int64_t>(std::time(nullptr));
}

void Date::set(int month, int day, int year, int hour, int minute, int second, bool utc) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    std::time_t t;
    errno = 0;
    if (utc) {
        // The fields read as UTC whatever the local zone: no daylight-saving guess involved.
        t = timegm(&fields);
    } else {
        // Local time with the daylight-saving flag of the current moment, so a date across
        // a daylight-saving change from today converts with today's flag.
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        fields.tm_isdst = local.tm_isdst;
        t = std::mktime(&fields);
    }
    // -1 is also 1969-12-31T23:59:59Z; only the error number tells a failure apart.
    if (t == static_cast<std::time_t>(-1) && errno != 0) throw Error("Plist::Date::set() date invalid");
    seconds_ = static_cast<int64_t>(t);
}

std::string Date::to_text() const {
    const auto t = static_cast<std::time_t>(seconds_);
    std::tm fields{};
    char text[64];
    if (!gmtime_r(&t, &fields) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields) == 0)
        throw Error("Plist: date out of range");
    return text;
}

void Date::from_text(const std::string& text) {
    int year, month, day, hour, minute, second;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &year, &month, &day, &hour, &minute, &second) !=
        6)
        throw Error("Plist::Date::from_text() date invalid");
    set(month, day, year, hour, minute, second, true);
}

void Date::set_reference_seconds(double x) {
    // Truncated toward zero; 2^63 is exactly representable, so the range test is exact.
    const double t = std::trunc(x + static_cast<double>(kReferenceEpoch));
    constexpr double kLimit = 9223372036854775808.0;
    if (!(t >= -kLimit && t < kLimit)) throw Error("Plist: date out of range");
    seconds_ = static_cast<int64_t>(t);
}

double Date::reference_seconds() const {
    return static_cast<double>(seconds_) - static_cast<double>(kReferenceEpoch);
}

int64_t Date::seconds_since(const Date& other) const {
    int64_t d;
    if (!__builtin_sub_overflow(seconds_, other.seconds_, &d)) return d;
    return seconds_ < other.seconds_ ? std::numeric_limits<int64_t>::min()
                                     : std::numeric_limits<int64_t>::max();
}

int Date::compare(const Date& a, const Date& b) {
    return a.seconds_ < b.seconds_ ? -1 : a.seconds_ > b.seconds_ ? 1 : 0;
}

}  // namespace Plist
