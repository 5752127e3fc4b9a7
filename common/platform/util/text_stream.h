// The library's text formatter: appends text and numbers into a buffer that the caller owns.
// It never allocates for its own work, never grows and never writes past the buffer: the
// last byte is kept for a terminating zero, and a write that does not fit is cut (texts)
// or dropped (numbers, blocks). After every write that fitted the text is zero-terminated.
//
// Numbers follow the radix: 10 decimal (minus sign for negative values); 16 and 256
// fixed-width hexadecimal, upper- and lower-case, two digits per byte and signed values as
// their two's-complement bits; 2 fixed-width base-2, eight digits per byte; 8 octal with
// the fewest digits (a minus sign and the magnitude for negative values). A number is
// written only when the room holds the widest value of its type in that radix plus the
// terminator, and good() tells whether the last number fitted. Texts and blocks never
// change good().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/util/lock.h"

namespace tvn {

struct date_time_t;
class msg_db_t;
struct uuid_t;

class text_stream_t : no_copy {
public:
    static constexpr int32_t radix_bin = 2;
    static constexpr int32_t radix_oct = 8;
    static constexpr int32_t radix_dec = 10;
    static constexpr int32_t radix_hex = 16;         // "0123456789ABCDEF"
    static constexpr int32_t radix_hex_lower = 256;  // "0123456789abcdef"

    // size ≥ 1: the text holds at most size − 1 characters.
    text_stream_t(char* buffer, uint32_t size);
    virtual ~text_stream_t() = default;

    // Empties the text; radix 10, good.
    virtual void reset();

    bool good() const { return good_; }
    int32_t radix() const { return radix_; }
    // Takes one of the five radixes; any other value leaves the radix as it is.
    text_stream_t& set_radix(int32_t radix);

    const char* buffer() const { return buffer_; }
    uint32_t length() const { return capacity_ - room_; }
    uint32_t room() const { return room_; }

    // The bytes, all or nothing (in radix 16 and 256 dumped as hexadecimal pairs while room
    // lasts).
    text_stream_t& write(const void* data, size_t length);

    text_stream_t& operator<<(const char* s);  // null writes nothing
    text_stream_t& operator<<(const std::string& s) { return write(s.data(), s.size()); }
    text_stream_t& operator<<(std::string_view s) { return write(s.data(), s.size()); }
    text_stream_t& operator<<(char c) { return write(&c, 1); }
    // Each unit narrowed to its low byte.
    text_stream_t& operator<<(const wchar_t* s);
    text_stream_t& operator<<(const std::wstring& s);
    text_stream_t& operator<<(bool v) { return *this << (v ? "true" : "false"); }

    text_stream_t& operator<<(int8_t v) { return put_integer(v); }
    text_stream_t& operator<<(uint8_t v) { return put_integer(v); }
    text_stream_t& operator<<(int16_t v) { return put_integer(v); }
    text_stream_t& operator<<(uint16_t v) { return put_integer(v); }
    text_stream_t& operator<<(int32_t v) { return put_integer(v); }
    text_stream_t& operator<<(uint32_t v) { return put_integer(v); }
    text_stream_t& operator<<(int64_t v) { return put_integer(v); }
    text_stream_t& operator<<(uint64_t v) { return put_integer(v); }
    text_stream_t& operator<<(long long v) { return *this << static_cast<int64_t>(v); }
    text_stream_t& operator<<(unsigned long long v) { return *this << static_cast<uint64_t>(v); }

    // Fixed point: two decimals for float, four for double, rounded half away from zero.
    // Beyond 2^31 (float) or 2^63 (double) printf's "%.2f", cut to the room.
    text_stream_t& operator<<(float v);
    text_stream_t& operator<<(double v);

    // "0x" and all 16 lower-case hexadecimal digits of the address; the radix is kept.
    text_stream_t& operator<<(const void* p);
    // 8-4-4-4-12 upper-case hexadecimal groups.
    text_stream_t& operator<<(const uuid_t& id);
    // month/day/year hour:minute:second:millisecond, in the current radix (callers use 10).
    text_stream_t& operator<<(const date_time_t& t);
    // The same followed by " GMT".
    text_stream_t& write_gmt(const date_time_t& t);

    // Every readable byte of the chain as two upper-case hexadecimal digits, until one no
    // longer fits; the radix is kept.
    text_stream_t& operator<<(const msg_db_t& chain);
    // An IPv6 address: eight words of four upper-case hexadecimal digits joined by ":",
    // no zero compression; the radix is kept.
    text_stream_t& write_ipv6(const uint16_t (&words)[8]);

private:
    template <class T>
    text_stream_t& put_integer(T v);
    template <class T>
    bool put_decimal(T v);
    template <class T>
    bool put_octal(T v);
    template <class F>
    void put_floating(F v, F limit, int32_t (*format)(F, char*));
    void put_char(char c);
    void advance(uint32_t n) {
        pos_ += n;
        room_ -= n;
    }

    char* buffer_;
    uint32_t capacity_;
    char* pos_;
    uint32_t room_;
    int32_t radix_;
    bool good_;
};

// A text stream whose constructor writes the prefix of a log line: the local time with
// milliseconds (numbers without leading zeros), tab, the tag and a tab when given,
// "[pid:tid]", tab, the level and a tab when given. For example
// "12/15/2026 9:5:3:7\tVEXO\t[4242:5120]\tINFO\t".
class log_stream_t : public text_stream_t {
public:
    log_stream_t(char* buffer, uint32_t size, const char* level, const char* tag);
};

}  // namespace tvn
