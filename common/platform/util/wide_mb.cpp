/*
 * Converts text between wide strings, UTF-8 and UTF-16, one code point at a time. Text leaving
 * UTF-8 goes through decode_utf8 and text entering it through append_utf8, so malformed input
 * becomes U+FFFD in either direction. No state is kept between calls. The two wchar_t conversions
 * build a string first, then copy it into a fresh array once its length is known.
 */
#include "common/platform/util/wide_mb.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

namespace tvn {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
    // Wide characters arrive unchecked: a negative wchar_t turns into a huge unsigned value here
    // and is replaced too.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one code point from s (at least one byte before end) and advances s. The accepted
// ranges of the second byte exclude overlong forms, surrogates and values above U+10FFFF; a
// byte that breaks a sequence is not consumed, so it starts the next one.
char32_t decode_utf8(const uint8_t*& s, const uint8_t* end) {
    const uint8_t b = *s++;
    if (b < 0x80) return b;
    int need;
    char32_t c;
    uint8_t lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        c = b & 0x0F;
        // Without the raised bound E0 80 80 would decode to U+0000; as it is, each of the three
        // bytes yields its own U+FFFD.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        c = b & 0x07;
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
    } else {
        return kReplacement;
    }
    for (; need > 0; --need) {
        if (s == end || *s < lower || *s > upper) return kReplacement;
        // E2 82 AC runs 0x2, 0x82, 0x20AC. The narrowed bounds hold for the second byte only, so
        // they are widened again after it.
        c = c << 6 | (*s++ & 0x3F);
        lower = 0x80;
        upper = 0xBF;
    }
    return c;
}

}  // namespace

int wide_to_mb(const wchar_t* wide, std::unique_ptr<char[]>& result, size_t& count) {
    // A null string leaves result and count untouched.
    if (!wide) return 2;
    std::string out;
    for (; *wide; ++wide)
        append_utf8(out, static_cast<char32_t>(*wide));
    result = std::make_unique<char[]>(out.size() + 1);  // value-initialised: zero-filled
    std::memcpy(result.get(), out.data(), out.size());
    count = out.size();
    return 0;
}

int mb_to_wide(const char* mb, std::unique_ptr<wchar_t[]>& result, size_t& count) {
    if (!mb) return 2;
    std::wstring out;
    const auto* s = reinterpret_cast<const uint8_t*>(mb);
    // decode_utf8 consumes at least one byte and never passes end, so s meets end exactly.
    for (const auto* end = s + std::strlen(mb); s != end;)
        out += static_cast<wchar_t>(decode_utf8(s, end));
    result = std::make_unique<wchar_t[]>(out.size() + 1);
    std::wmemcpy(result.get(), out.data(), out.size());
    count = out.size();
    return 0;
}

void utf8_to_utf16(std::string_view mb, std::u16string& out) {
    out.clear();
    // An upper bound: four bytes give at most two units, and shorter or ill-formed sequences give
    // one.
    out.reserve(mb.size());
    const auto* s = reinterpret_cast<const uint8_t*>(mb.data());
    for (const auto* end = s + mb.size(); s != end;) {
        const char32_t c = decode_utf8(s, end);
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
}

void utf16_to_utf8(std::u16string_view wide, std::string& out) {
    out.clear();
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t c = wide[i];
        // An unpaired high surrogate does not consume the unit after it: D83D 0041 gives U+FFFD,
        // then A.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        }
        append_utf8(out, c);  // a lone surrogate becomes U+FFFD there
    }
}

}  // namespace tvn
