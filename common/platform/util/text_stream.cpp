/*
 * Formats numbers, texts, dates, ids and byte chains into a caller's fixed buffer, and builds the
 * prefix of a log line on top of that. Each basic write checks room_ first, writes at pos_ and
 * moves both through advance, so pos_ + room_ stays at the buffer's reserved last byte and a
 * terminator fits even when room_ is 0. The radix steers later writes too, so the methods that
 * switch it for one value put the old one back. No lock guards this state: two threads must not
 * write to one stream at once.
 */
#include "common/platform/util/text_stream.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include <pthread.h>
#include <unistd.h>

#include "common/platform/util/date_time.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/ui8_dict.h"
#include "common/platform/util/uuid.h"

namespace tvn {
namespace {

// Room a decimal number needs: the widest value of its type plus the terminator.
template <class T>
constexpr uint32_t decimal_room() {
    // The literals count sign, digits and terminator: -128 takes 5, 255 takes 4, -32768 takes 7,
    // -2147483648 takes 12, and 21 covers both -9223372036854775808 and 18446744073709551615.
    if constexpr (sizeof(T) == 1) return std::is_signed_v<T> ? 5 : 4;
    if constexpr (sizeof(T) == 2) return 7;
    if constexpr (sizeof(T) == 4) return 12;
    return 21;
}

template <class T>
void format_decimal(T v, char* out, int32_t* count) {
    if constexpr (std::is_same_v<T, int8_t>) {
        format_i8(v, out, count);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        format_u8(v, out, count);
    } else if constexpr (sizeof(T) <= 4 && std::is_signed_v<T>) {
        format_i32(v, out, count);
    } else if constexpr (sizeof(T) <= 4) {
        format_u32(v, out, count);
    } else if constexpr (std::is_signed_v<T>) {
        format_i64(v, out, count);
    } else {
        format_u64(v, out, count);
    }
}

// Fixed-width digits of every byte, most significant byte first.
template <class T>
void put_hex(T v, char* out, const char* digits) {
    using U = std::make_unsigned_t<T>;
    // The unsigned copy keeps the bit pattern, so int16_t -2 is taken as 0xFFFE: shifts of 8 and 0
    // bits give the bytes FF and FE.
    const auto u = static_cast<U>(v);
    for (size_t i = 0; i < sizeof(T); ++i) {
        const auto byte = static_cast<uint8_t>(u >> (8 * (sizeof(T) - 1 - i)));
        out[2 * i] = digits[byte >> 4];
        out[2 * i + 1] = digits[byte & 0xF];
    }
    out[2 * sizeof(T)] = 0;
}

template <class T>
void put_base2(T v, char* out) {
    using U = std::make_unsigned_t<T>;
    const auto u = static_cast<U>(v);
    for (size_t i = 0; i < sizeof(T); ++i) {
        const auto byte = static_cast<uint8_t>(u >> (8 * (sizeof(T) - 1 - i)));
        std::memcpy(out + 8 * i, ui8_dict_t::base2(byte), 8);
    }
    out[8 * sizeof(T)] = 0;
}

// The ids in the log prefix are system calls; they are asked once (the thread id once per
// thread) and asked again in a child after fork.
std::atomic<uint32_t> g_process_id{0};
thread_local uint32_t t_thread_id = 0;

// Runs in the child of a fork, where only the forking thread exists, so clearing this one
// thread-local id is enough.
void forget_ids_after_fork() {
    g_process_id.store(0, std::memory_order_relaxed);
    t_thread_id = 0;
}

// Zero marks an id not yet fetched. Threads that race here store the same number, so relaxed order
// is enough. The fork handler is registered before the id is cached.
uint32_t process_id() {
    uint32_t id = g_process_id.load(std::memory_order_relaxed);
    if (id == 0) {
        static const bool watching_fork = pthread_atfork(nullptr, nullptr, forget_ids_after_fork) == 0;
        (void)watching_fork;
        id = static_cast<uint32_t>(::getpid());
        g_process_id.store(id, std::memory_order_relaxed);
    }
    return id;
}

uint32_t thread_id() {
    if (t_thread_id == 0) t_thread_id = static_cast<uint32_t>(::gettid());
    return t_thread_id;
}

}  // namespace

text_stream_t::text_stream_t(char* buffer, uint32_t size) : buffer_(buffer), capacity_(size - 1) {
    reset();
}

void text_stream_t::reset() {
    pos_ = buffer_;
    room_ = capacity_;
    radix_ = radix_dec;
    buffer_[0] = 0;
    buffer_[capacity_] = 0;
    good_ = true;
}

text_stream_t& text_stream_t::set_radix(int32_t radix) {
    if (radix == radix_bin || radix == radix_oct || radix == radix_dec || radix == radix_hex ||
        radix == radix_hex_lower) {
        radix_ = radix;
    }
    return *this;
}

text_stream_t& text_stream_t::write(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (radix_ == radix_hex || radix_ == radix_hex_lower) {
        // Each byte goes through put_integer, which sets good_; the value saved here is restored
        // because a block must not change the answer about the last number.
        const bool good = good_;
        for (size_t i = 0; i < length && room_ != 0; ++i)
            put_integer(static_cast<int8_t>(bytes[i]));
        good_ = good;
        return *this;
    }
    if (length > room_) return *this;
    if (length) std::memcpy(pos_, bytes, length);
    advance(static_cast<uint32_t>(length));
    *pos_ = 0;
    return *this;
}

text_stream_t& text_stream_t::operator<<(const char* s) {
    if (!s) return *this;
    if (radix_ == radix_hex || radix_ == radix_hex_lower) return write(s, std::strlen(s));
    const size_t n = strnlen(s, room_);
    std::memcpy(pos_, s, n);
    advance(static_cast<uint32_t>(n));
    *pos_ = 0;
    return *this;
}

text_stream_t& text_stream_t::operator<<(const wchar_t* s) {
    if (!s) return *this;
    return *this << std::wstring(s);
}

// Only the low byte of each unit survives, so U+0141 becomes 0x41, an A. The result takes the
// std::string path and is dropped whole when it does not fit, while a narrow C string is cut.
text_stream_t& text_stream_t::operator<<(const std::wstring& s) {
    std::string narrow(s.size(), '\0');
    for (size_t i = 0; i < s.size(); ++i)
        narrow[i] = static_cast<char>(s[i] & 0xFF);
    return *this << narrow;
}

text_stream_t& text_stream_t::operator<<(float v) {
    put_floating(v, 2147483648.0f, format_f32);
    return *this;
}

text_stream_t& text_stream_t::operator<<(double v) {
    put_floating(v, 9223372036854775808.0, format_f64);
    return *this;
}

text_stream_t& text_stream_t::operator<<(const void* p) {
    const int32_t radix = radix_;
    *this << "0x";
    radix_ = radix_hex_lower;
    put_integer(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)));
    radix_ = radix;
    return *this;
}

text_stream_t& text_stream_t::operator<<(const uuid_t& id) {
    char text[uuid_t::text_length];
    id.to_chars(text);
    return write(text, sizeof text);
}

text_stream_t& text_stream_t::operator<<(const date_time_t& t) {
    return *this << t.month << "/" << t.day << "/" << t.year << " " << t.hour << ":" << t.minute << ":"
                 << t.second << ":" << t.millisecond;
}

text_stream_t& text_stream_t::write_gmt(const date_time_t& t) {
    return *this << t << " GMT";
}

// Each byte needs a room of 3, two digits and a terminator; the first that lacks it ends both
// loops. Unlike in write, good_ is not restored, so good() tells whether the dump was cut.
text_stream_t& text_stream_t::operator<<(const msg_db_t& chain) {
    const int32_t radix = radix_;
    radix_ = radix_hex;
    bool fitted = true;
    for (const msg_db_t* b = &chain; b && fitted; b = b->next()) {
        for (const uint8_t* p = b->rd_ptr(); p != b->wr_ptr() && fitted; ++p) {
            put_integer(static_cast<int8_t>(*p));
            fitted = good_;
        }
    }
    radix_ = radix;
    return *this;
}

// The text has 39 characters, but a room of 40 is the least that takes it whole: seven words and
// seven colons use 35, and the last word needs 5 with its terminator.
text_stream_t& text_stream_t::write_ipv6(const uint16_t (&words)[8]) {
    const int32_t radix = radix_;
    radix_ = radix_hex;
    for (size_t i = 0; i < 8; ++i) {
        if (i) put_char(':');
        put_integer(words[i]);
    }
    radix_ = radix;
    return *this;
}

log_stream_t::log_stream_t(char* buffer, uint32_t size, const char* level, const char* tag)
    : text_stream_t(buffer, size) {
    date_time_t now;
    now.now_local(true);
    *this << now << "\t";
    if (tag) *this << tag << "\t";
    *this << "[" << process_id() << ":" << thread_id() << "]\t";
    if (level) *this << level << "\t";
}

// Octal and decimal make their own room checks; the fixed-width radixes are checked here. An
// int32_t needs 9 in hexadecimal and 33 in base 2, terminator included. A number that lacks the
// room leaves the text untouched.
template <class T>
text_stream_t& text_stream_t::put_integer(T v) {
    uint32_t need = 0;
    switch (radix_) {
        case radix_hex:
        case radix_hex_lower:
            need = 2 * sizeof(T) + 1;
            break;
        case radix_bin:
            need = 8 * sizeof(T) + 1;
            break;
        case radix_oct:
            good_ = put_octal(v);
            return *this;
        default:
            good_ = put_decimal(v);
            return *this;
    }
    if (room_ < need) {
        good_ = false;
        return *this;
    }
    if (radix_ == radix_bin) {
        put_base2(v, pos_);
    } else {
        put_hex(v, pos_, radix_ == radix_hex ? kDigits + 16 : kDigits);
    }
    advance(need - 1);
    good_ = true;
    return *this;
}

template <class T>
bool text_stream_t::put_decimal(T v) {
    if (room_ < decimal_room<T>()) return false;
    int32_t count = 0;
    format_decimal(v, pos_, &count);
    advance(static_cast<uint32_t>(count - 1));
    return true;
}

template <class T>
bool text_stream_t::put_octal(T v) {
    using U = std::make_unsigned_t<T>;
    const bool negative = v < 0;
    // The magnitude is formed in the unsigned type, where negating the lowest value cannot
    // overflow: int8_t -128 becomes 128, which has three octal digits and prints as -200. The room
    // test below covers sign, digits and terminator together, so a minus sign never stands alone.
    const U magnitude = negative ? static_cast<U>(U{0} - static_cast<U>(v)) : static_cast<U>(v);
    uint32_t digits = 1;
    for (U rest = magnitude >> 3; rest; rest >>= 3)
        ++digits;
    if (room_ < digits + 1 + (negative ? 1 : 0)) return false;
    if (negative) {
        *pos_ = '-';
        advance(1);
    }
    U rest = magnitude;
    for (uint32_t i = digits; i-- > 0;) {
        pos_[i] = static_cast<char>('0' + (rest & 7));
        rest >>= 3;
    }
    advance(digits);
    *pos_ = 0;
    return true;
}

// The header's inline operators call put_integer from other source files while its body is here,
// so each integer type they pass needs an instantiation in this list, or the program does not
// link.
template text_stream_t& text_stream_t::put_integer(int8_t);
template text_stream_t& text_stream_t::put_integer(uint8_t);
template text_stream_t& text_stream_t::put_integer(int16_t);
template text_stream_t& text_stream_t::put_integer(uint16_t);
template text_stream_t& text_stream_t::put_integer(int32_t);
template text_stream_t& text_stream_t::put_integer(uint32_t);
template text_stream_t& text_stream_t::put_integer(int64_t);
template text_stream_t& text_stream_t::put_integer(uint64_t);

// Fixed-point text with its terminator, written only when both fit; beyond the fixed-point
// range printf's two decimals, cut to the room.
template <class F>
void text_stream_t::put_floating(F v, F limit, int32_t (*format)(F, char*)) {
    // Infinity takes this branch too. snprintf gets room_ + 1 because its terminator may use the
    // reserved last byte; it answers the full length even when the text was cut, so the advance is
    // capped at room_.
    if (std::fabs(v) >= limit) {
        const int n = std::snprintf(pos_, room_ + 1, "%.2f", static_cast<double>(v));
        if (n > 0) advance(static_cast<uint32_t>(n) < room_ ? static_cast<uint32_t>(n) : room_);
        return;
    }
    char text[32];
    const int32_t count = format(v, text);
    // count includes the terminator, and 0 is taken as no text. good_ stays as it was, even for a
    // dropped value.
    if (count == 0 || static_cast<uint32_t>(count) > room_) return;
    std::memcpy(pos_, text, static_cast<size_t>(count));
    advance(static_cast<uint32_t>(count - 1));
}

void text_stream_t::put_char(char c) {
    if (room_ == 0) return;
    *pos_ = c;
    advance(1);
    *pos_ = 0;
}

}  // namespace tvn
