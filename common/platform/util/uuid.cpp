/*
 * Makes random identifiers and converts them to and from their 36-character text. Both halves are
 * handled highest digit first, so hi supplies the first 16 hexadecimal digits and lo the last 16,
 * in to_chars and parse alike. hex16 does the digit work for to_chars and also serves
 * u64_to_hex_upper.
 */
#include "common/platform/util/uuid.h"

#include <sys/random.h>

#include <cerrno>

#include "common/platform/util/byte_order.h"
#include "common/platform/util/result.h"
#include "common/platform/util/ui8_dict.h"

namespace tvn {
namespace {

constexpr const char* kUpper = kDigits + 16;

void hex16(uint64_t v, char* out) {
    for (int i = 15; i >= 0; --i) {
        out[i] = kUpper[v & 0xF];
        v >>= 4;
    }
}

}  // namespace

int uuid_t::generate() {
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what it has; any other failure clears both halves.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            clear();
            return rc::system_failure;
        }
        got += static_cast<size_t>(n);
    }
    hi = load_be64(bytes);
    lo = load_be64(bytes + 8);
    // RFC 4122: version 4 in the 13th digit, variant 10 in the top bits of the 17th.
    hi = (hi & ~uint64_t{0xF000}) | 0x4000;
    // The 17th digit keeps its two low bits and becomes 8, 9, A or B: F turns into B, 5 into 9.
    lo = (lo & ~(uint64_t{0x3} << 62)) | (uint64_t{0x2} << 62);
    return rc::ok;
}

int uuid_t::compare(const uuid_t& other) const {
    if (hi != other.hi) return hi < other.hi ? -1 : 1;
    if (lo != other.lo) return lo < other.lo ? -1 : 1;
    return 0;
}

void uuid_t::to_chars(char (&out)[text_length]) const {
    char digits[32];
    hex16(hi, digits);
    hex16(lo, digits + 16);
    // Hyphens after the 8th, 12th, 16th and 20th digit.
    size_t o = 0;
    for (size_t i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out[o++] = '-';
        out[o++] = digits[i];
    }
}

std::string uuid_t::to_string() const {
    char text[text_length];
    to_chars(text);
    return std::string(text, text_length);
}

bool uuid_t::parse(std::string_view text, uuid_t* out) {
    if (!out || text.size() < text_length) return false;
    uint64_t halves[2] = {0, 0};
    // Counts hexadecimal digits without the hyphens, so digits 0 to 15 fill the high half and 16
    // to 31 the low one. *out is written only after all 36 characters pass.
    size_t digit = 0;
    for (size_t i = 0; i < text_length; ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
            continue;
        }
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            return false;
        }
        uint64_t& half = halves[digit / 16];
        half = (half << 4) | static_cast<uint64_t>(v);
        ++digit;
    }
    out->hi = halves[0];
    out->lo = halves[1];
    return true;
}

int u64_to_hex_upper(uint64_t value, char* buffer, uint32_t* length) {
    // Read before *length is overwritten with the required 17, which a caller whose buffer was too
    // small can use to try again.
    const uint32_t given = *length;
    *length = 17;
    if (given <= 16) return rc::small_buffer;
    hex16(value, buffer);
    buffer[16] = 0;
    return rc::ok;
}

}  // namespace tvn
