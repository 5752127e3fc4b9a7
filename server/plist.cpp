/*
 * Turns property-list bytes into a value tree and back, and holds the base64 codec that the XML
 * form uses for its data elements. Reading picks a reader by the first eight bytes; the stream
 * variant only gathers bytes and ends in the same parse call. The stream and file writers hand the
 * vector form of a writer, as a function pointer, to one of two helpers that serialise in memory
 * before any output. No mutable state is shared between calls: the file-level data are constants.
 */
#include "server/plist.h"

#include <boost/core/demangle.hpp>

#include <cstring>
#include <fstream>
#include <istream>
#include <memory>

#include "common/platform/util/wide_mb.h"
#include "server/plist_detail.h"

namespace Plist {

void parse(const char* bytes, int64_t size, Value& out) {
    if (!bytes || size <= 0) throw Error("Plist: Empty plist data");
    // The readers fill this local, so one that throws halfway leaves the caller's value as it was.
    Value parsed;
    const auto length = static_cast<size_t>(size);
    // The length is tested first because memcmp may read all eight bytes; shorter input goes to
    // the XML reader.
    if (length >= 8 && std::memcmp(bytes, "bplist00", 8) == 0) {
        detail::read_binary(bytes, length, parsed);
    } else {
        detail::read_xml(bytes, length, parsed);
    }
    out = std::move(parsed);
}

void parse_stream(std::istream& in, Value& out) {
    const std::streamoff here = in.tellg();
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    // tellg gives -1 on failure, so a stream that cannot report its position counts as having no
    // data.
    const int64_t length = here < 0 || end < 0 ? 0 : end - here;
    if (length <= 0) throw Error("Can't read zero length data");
    in.seekg(0, std::ios::beg);
    std::vector<char> bytes(static_cast<size_t>(length));
    in.read(bytes.data(), length);
    // gcount is what really arrived: after a short read only those bytes are parsed, and none at
    // all is refused by parse.
    parse(bytes.data(), in.gcount(), out);
}

namespace {

using serializer = void (*)(std::vector<char>&, const Value&);

// The list is built in full first, so a value that cannot be written never truncates a file.
void to_stream(serializer serialize, std::ostream& out, const Value& value) {
    std::vector<char> bytes;
    serialize(bytes, value);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void to_file(serializer serialize, const std::string& path, const Value& value) {
    std::vector<char> bytes;
    serialize(bytes, value);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The string copies count bytes out of the buffer before mb frees it on return.
std::string narrow_path(const std::wstring& path) {
    std::unique_ptr<char[]> mb;
    size_t count = 0;
    tvn::wide_to_mb(path.c_str(), mb, count);
    return std::string(mb.get(), count);
}

}  // namespace

void write_binary(std::ostream& out, const Value& value) {
    // The serializer parameter type selects the vector overload here; the stream overload does not
    // match it, so this cannot call itself.
    to_stream(&write_binary, out, value);
}
void write_binary_file(const std::string& path, const Value& value) {
    to_file(&write_binary, path, value);
}
void write_binary_file(const std::wstring& path, const Value& value) {
    to_file(&write_binary, narrow_path(path), value);
}

void write_xml(std::ostream& out, const Value& value) {
    to_stream(&write_xml, out, value);
}
void write_xml_file(const std::string& path, const Value& value) {
    to_file(&write_xml, path, value);
}
void write_xml_file(const std::wstring& path, const Value& value) {
    to_file(&write_xml, narrow_path(path), value);
}

namespace {

// A character's position is its sextet value; the encoder indexes this string and decode_table
// inverts it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kGroupsPerLine = 18;  // 72 characters

// Sextet of each alphabet character; -2 for "=", -1 for everything that is skipped.
struct decode_table {
    int8_t value[256];
    constexpr decode_table() : value() {
        // Zero is the sextet of "A", so unused entries need their own mark before the alphabet is
        // entered.
        for (auto& v : value)
            v = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
        value[static_cast<uint8_t>('=')] = -2;
    }
};
constexpr decode_table kDecode;

}  // namespace

void base64_encode(const Data& data, std::string& text) {
    base64_encode(data.data(), data.size(), text);
}

void base64_encode(const void* bytes, size_t length, std::string& text) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    const size_t groups = length / 3;
    text.clear();
    // One extra group covers the padded tail, and each full line adds two for its break: 55 bytes
    // make 18 groups, so 19 * 4 + 2 = 78 characters.
    text.reserve((groups + 1) * 4 + groups / kGroupsPerLine * 2);
    for (size_t g = 0; g < groups; ++g, p += 3) {
        // Three bytes become 24 bits, cut into four sextets from the top: 4D 61 6E gives 19, 22,
        // 5, 46, written "TWFu".
        const uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
        const char quad[4] = {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63],
                              kAlphabet[v & 63]};
        text.append(quad, 4);
        if ((g + 1) % kGroupsPerLine == 0) text.append("\r\n", 2);
    }
    // The loop has left p at the one or two bytes that remain: 4D alone becomes "TQ==", 4D 61
    // becomes "TWE=". With no remainder nothing is added.
    switch (length % 3) {
        case 1:
            text += kAlphabet[p[0] >> 2];
            text += kAlphabet[(p[0] & 3) << 4];
            text.append("==", 2);
            break;
        case 2:
            text += kAlphabet[p[0] >> 2];
            text += kAlphabet[(p[0] & 3) << 4 | p[1] >> 4];
            text += kAlphabet[(p[1] & 15) << 2];
            text += '=';
            break;
    }
}

Data base64_decode(const char* text) {
    Data out;
    if (!text) return out;
    out.reserve(std::strlen(text) / 4 * 3);
    uint32_t group = 0;
    int have = 0;
    // Read as unsigned bytes, so that characters from 0x80 up give a valid table index rather than
    // a negative one.
    for (const auto* s = reinterpret_cast<const uint8_t*>(text); *s; ++s) {
        const int v = kDecode.value[*s];
        if (v == -1) continue;
        if (v == -2) {  // padding ends the text; what the group has so far is kept
            // Two sextets carry 12 bits, the low 4 being filler: "TQ" is 1232, and 1232 >> 4 is
            // 4D. Three carry 18 bits with 2 of filler, hence the shifts by 10 and 2.
            if (have == 2) out.push_back(static_cast<char>(group >> 4));
            if (have == 3) {
                out.push_back(static_cast<char>(group >> 10));
                out.push_back(static_cast<char>(group >> 2));
            }
            return out;
        }
        group = group << 6 | static_cast<uint32_t>(v);
        if (++have == 4) {
            // Each cast keeps the low eight bits, so the higher bytes of the group need no mask.
            out.push_back(static_cast<char>(group >> 16));
            out.push_back(static_cast<char>(group >> 8));
            out.push_back(static_cast<char>(group));
            group = 0;
            have = 0;
        }
    }
    return out;
}

namespace detail {

// An empty Value reports the type void, so it is named that way in the message.
void throw_unserializable(const std::type_info& held) {
    throw Error("Plist Error: Can't serialize type " + boost::core::demangle(held.name()));
}

void throw_too_deep() {
    throw Error("Plist: nesting too deep");
}

}  // namespace detail

}  // namespace Plist
