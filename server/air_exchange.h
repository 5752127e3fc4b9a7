// One request of a control or mirroring connection as the protocol object reads it, the
// reply it builds, and what a request handler is given of both.
//
// The request comes from the connection's transport: the header map that the transport
// parsed (exact, case-sensitive names; values trimmed; the request line under "MOTHEDS")
// and the body gathered to its "Content-Length". The reply is written as text and bytes into
// one buffer that grows as needed, so a body is never cut behind a "Content-Length" that
// names all of it, whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class air_negotiation;
class air_session;
namespace tvn {
struct header_store_t;
}

// The protocol texts every reply shares.
inline constexpr std::string_view kCrLf = "\r\n";
inline constexpr std::string_view kServerLine = "Server: AirTunes/220.68\r\n";

struct air_request {
    std::string method;   // first token of the request line, as sent
    std::string target;   // second: path and query
    std::string version;  // third: "RTSP/1.0" or "HTTP/1.1"
    const tvn::header_store_t* headers = nullptr;
    const uint8_t* body = nullptr;
    uint32_t body_length = 0;

    // Splits the request line of the header map at every space into trimmed tokens: false,
    // the request left as it was, without a header map or with fewer than three tokens.
    bool parse(const tvn::header_store_t* store, const uint8_t* body, uint32_t body_length);
    // The value of the header named exactly `name`; empty when it was not sent.
    std::string_view header(std::string_view name) const;
};

// A reply under construction: header text, then body bytes.
class air_reply {
public:
    air_reply& operator<<(std::string_view text) {
        bytes_.append(text);
        return *this;
    }
    air_reply& operator<<(const char* text) { return *this << std::string_view(text ? text : ""); }
    air_reply& operator<<(const std::string& text) { return *this << std::string_view(text); }
    // Decimal.
    air_reply& operator<<(int64_t value);
    air_reply& operator<<(int32_t value) { return *this << static_cast<int64_t>(value); }
    air_reply& operator<<(uint32_t value) { return *this << static_cast<int64_t>(value); }
    air_reply& append(const uint8_t* data, size_t length);
    // Discards everything written.
    void reset() { bytes_.clear(); }

    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes_.data()); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::string_view text() const { return bytes_; }

private:
    std::string bytes_;
};

// ASCII letters compared without regard to case.
bool air_iequals(std::string_view a, std::string_view b);

// The current UTC time of a reply's "Date: " line: the three-letter English weekday and
// month, the day right-aligned in two characters, hh:mm:ss and the four-digit year, e.g.
// "Thu Jan  1 00:00:00 1970" (24 characters).
std::string air_reply_date(int64_t unix_seconds);

// What a handler works with: the protocol object, its media-session record (null without
// one), the request and the reply. Handlers answer a result code (see handle_request).
struct air_exchange {
    air_negotiation& protocol;
    air_session* session;
    const air_request& request;
    air_reply& reply;
    int64_t now;                           // seconds since 1970, UTC, for "Date: " lines
    bool authentication_required = false;  // the pairing code is asked and not yet proved

    // "CSeq: " and the request's CSeq value, when that is not empty.
    void cseq_line();
    // "Date: " and the time.
    void date_line();
};
