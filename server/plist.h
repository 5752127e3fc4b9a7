// Property lists as the receiver exchanges them with senders: a tree of type-erased values,
// read from binary ("bplist00") or XML form and written in either.
//
// This header pulls in Boost.Any; only the property-list sources and their tests include it.
// The protocol code works through the flat interface of pl_node.h instead.
//
// A Value holds one of: bool, int64_t, double, std::string (UTF-8), Data, Date, Array,
// Dictionary. The writers also accept int, short and long long (widened to 64 bits) and
// float (widened to double); the readers only ever produce the eight kinds above. Everything
// else, an empty Value included, cannot be written. Dictionaries keep their keys in byte-wise
// order, and both writers emit them in that order.
//
// Failures are raised: Error with its message text, boost::bad_any_cast when a value is
// extracted as another type, boost::locale::conv::conversion_error for a binary UTF-16 string
// that is not valid UTF-16, and allocation failure.
#pragma once

#include <boost/any.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace Plist {

using Value = boost::any;
using Data = std::vector<char>;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Containers nest at most this deep in what the library reads and writes (the top value is
// level 1), so that a hostile list can never exhaust the stack.
inline constexpr int kMaxDepth = 256;

// Whole seconds since 1970-01-01T00:00:00Z; no zone, no fraction. Binary lists count from
// the reference date 2001-01-01T00:00:00Z in a double; XML lists carry the UTC text.
class Date {
public:
    static constexpr int64_t kReferenceEpoch = 978307200;  // 2001-01-01T00:00:00Z

    Date();  // the current time
    Date(int month, int day, int year, int hour, int minute, int second, bool utc);

    void set_now();
    // The fields read as local time (utc false, with today's daylight-saving flag) or as UTC.
    // Raises "Plist::Date::set() date invalid" when the platform cannot represent them.
    void set(int month, int day, int year, int hour, int minute, int second, bool utc);

    std::string to_text() const;              // "%Y-%m-%dT%H:%M:%SZ"
    void from_text(const std::string& text);  // that form, read as UTC

    // x counts seconds since the reference date; the fraction is dropped toward zero.
    // Raises "Plist: date out of range" for NaN or a time beyond 64-bit seconds.
    void set_reference_seconds(double x);
    double reference_seconds() const;
    int64_t epoch_seconds() const { return seconds_; }
    int64_t seconds_since(const Date& other) const;  // saturates at the 64-bit limits

    static int compare(const Date& a, const Date& b);  // -1, 0 or 1
    bool operator<(const Date& o) const { return compare(*this, o) == -1; }
    bool operator==(const Date& o) const { return compare(*this, o) == 0; }
    bool operator>(const Date& o) const { return compare(*this, o) == 1; }

private:
    int64_t seconds_ = 0;
};

// Reads a binary list when the input starts "bplist00", XML otherwise. out is replaced only
// on success. Raises "Plist: Empty plist data" for no bytes.
void parse(const char* bytes, int64_t size, Value& out);
// Reads the stream's remaining length, then that many bytes from its beginning.
void parse_stream(std::istream& in, Value& out);

// The writers raise "Plist Error: Can't serialize type <name>" for a value outside the model.
// A vector receives exactly the bytes of the list. A file that cannot be opened or written
// is simply not written; a value that cannot be serialised leaves the file untouched.
void write_binary(std::vector<char>& out, const Value& value);
void write_binary(std::ostream& out, const Value& value);
void write_binary_file(const std::string& path, const Value& value);
void write_binary_file(const std::wstring& path, const Value& value);
void write_xml(std::vector<char>& out, const Value& value);
void write_xml(std::ostream& out, const Value& value);
void write_xml_file(const std::string& path, const Value& value);
void write_xml_file(const std::wstring& path, const Value& value);

// RFC 4648 base64 with a CR LF after every 72 characters (every 18th full group, also when
// it ends the input). Decoding skips characters outside the alphabet, stops at the first
// "=" and drops a final group that ends without padding; it never fails.
void base64_encode(const Data& data, std::string& text);
void base64_encode(const void* bytes, size_t length, std::string& text);
Data base64_decode(const char* text);

}  // namespace Plist
