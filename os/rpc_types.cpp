/*
 * Converts 16-byte ids between dashed hex text and wire byte order, and builds the link's transfer
 * syntax id from such a text. Parsing and printing share one index table, so printing a parsed id
 * gives back its text in lower case.
 */
#include "os/rpc_types.h"

namespace os {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Text order of the 16 bytes → their wire position (the first three fields are reversed).
constexpr std::array<uint8_t, 16> kWireIndex = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

std::optional<rpc_uuid> rpc_uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    rpc_uuid id;
    size_t pos = 0;
    for (size_t i = 0; i < 16; ++i) {
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
            if (text[pos] != '-') return std::nullopt;
            ++pos;
        }
        // The length check keeps pos + 1 in range: 32 digits and four dashes use up exactly 36
        // characters.
        const int hi = hex_value(text[pos]);
        const int lo = hex_value(text[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For text starting "8a885d04", i = 0 stores 0x8a in bytes[3] and i = 3 stores 0x04 in
        // bytes[0].
        id.bytes[kWireIndex[i]] = static_cast<uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    return id;
}

std::string rpc_uuid::to_string() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        const uint8_t b = bytes[kWireIndex[i]];
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

bool rpc_uuid::is_nil() const {
    for (uint8_t b : bytes)
        if (b != 0) return false;
    return true;
}

const rpc_syntax_id& ndr20_syntax() {
    static const rpc_syntax_id id{*rpc_uuid::parse("8a885d04-1ceb-11c9-9fe8-08002b104860"), 2, 0};
    return id;
}

}  // namespace os
