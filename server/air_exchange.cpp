/*
 * Takes a request out of the transport's header map and assembles the reply to it. parse() has to
 * succeed before header() can find a value, because it stores the map pointer. The exchange's line
 * helpers read the request and append to the one reply buffer, so lines go out in the order a
 * handler calls them.
 */
#include "server/air_exchange.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/platform/net/transport.h"

bool air_request::parse(const tvn::header_store_t* store, const uint8_t* request_body, uint32_t length) {
    if (!store) return false;
    const auto line = store->headers.find(tvn::header_store_t::kFirstLine);
    if (line == store->headers.end()) return false;
    std::vector<std::string> tokens;
    tvn::str_split(line->second, " ", &tokens);
    if (tokens.size() < 3) return false;
    method = std::move(tokens[0]);
    target = std::move(tokens[1]);
    version = std::move(tokens[2]);
    // The map and the body are borrowed, not copied, so both must outlive the request.
    headers = store;
    body = request_body;
    body_length = length;
    return true;
}

std::string_view air_request::header(std::string_view name) const {
    if (!headers) return {};
    const auto it = headers->headers.find(std::string(name));
    // The view points into the map's own string and is valid only while that entry stays
    // unchanged.
    return it == headers->headers.end() ? std::string_view() : std::string_view(it->second);
}

air_reply& air_reply::operator<<(int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    bytes_.append(digits, end);
    return *this;
}

air_reply& air_reply::append(const uint8_t* data, size_t length) {
    if (data && length) bytes_.append(reinterpret_cast<const char*>(data), length);
    return *this;
}

bool air_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Folding by range keeps the result independent of the locale; other bytes must match
        // exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string air_reply_date(int64_t unix_seconds) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = static_cast<time_t>(unix_seconds);
    tm utc{};
    // Fails when the year does not fit; the caller then gets an empty text.
    if (!gmtime_r(&t, &utc)) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", kDays[utc.tm_wday % 7],
                  kMonths[utc.tm_mon % 12], utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  utc.tm_year + 1900);
    return text;
}

void air_exchange::cseq_line() {
    if (const std::string_view cseq = request.header("CSeq"); !cseq.empty())
        reply << "CSeq: " << cseq << kCrLf;
}

void air_exchange::date_line() {
    reply << "Date: " << air_reply_date(now) << kCrLf;
}
