// Device information replies: what a sender asks before it pairs or streams. "/info" is a
// binary property list with the receiver's audio formats and latencies, its display and its
// announced TXT records; "/server-info" and "/stream.xml" are small fixed XML lists that
// older senders read.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/platform/net/net_adaptors.h"
#include "common/platform/util/check.h"
#include "server/air_handlers.h"
#include "server/air_negotiation.h"
#include "server/mv_app_hooks.h"
#include "server/pairing_identity.h"
#include "server/pl_node.h"

namespace {

constexpr int64_t kAudioFormats = 67108860;
constexpr int64_t kFeatures = 0xC5A7FFFF7;
constexpr int64_t kDisplayFeatures = 14;
constexpr const char* kDisplayUuid = "e5f7a68d-7b0f-4305-984b-974f677a150b";
constexpr std::string_view kXmlContentType = "Content-Type: text/x-apple-plist+xml\r\n";

// The display block, laid out like an EDID base block with one extension. It is sent as it
// stands: 20 where an EDID holds 00 (header and descriptor padding), checksums not redone.
constexpr uint8_t kDisplayBlock[256] = {
    0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x20, 0x04, 0x72, 0xff, 0x03, 0x20, 0x20, 0x20, 0x20,  //
    0x0b, 0x19, 0x01, 0x03, 0x80, 0x3e, 0x22, 0x78, 0x2e, 0x08, 0xa5, 0xa2, 0x57, 0x4f, 0xa2, 0x28,  //
    0x0f, 0x50, 0x54, 0xbf, 0xef, 0x80, 0x81, 0xc0, 0x81, 0x20, 0x81, 0x80, 0x95, 0x20, 0xb3, 0x20,  //
    0x81, 0x40, 0xd1, 0xc0, 0x71, 0x4f, 0x04, 0x74, 0x20, 0x30, 0xf2, 0x70, 0x5a, 0x80, 0xb0, 0x58,  //
    0x8a, 0x20, 0x6d, 0x55, 0x21, 0x20, 0x20, 0x1a, 0x20, 0x20, 0x20, 0xff, 0x20, 0x20, 0x20, 0x20,  //
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0xfd, 0x20, 0x17,  //
    0x50, 0x1e, 0x63, 0x1e, 0x20, 0x0a, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0xfc,  //
    0x20, 0x41, 0x63, 0x65, 0x72, 0x20, 0x42, 0x32, 0x38, 0x36, 0x48, 0x4b, 0x0a, 0x20, 0x01, 0xe7,  //
    0x02, 0x03, 0x29, 0xf1, 0x4f, 0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x11, 0x12, 0x13, 0x1f, 0x14,  //
    0x06, 0x07, 0x20, 0x22, 0x23, 0x09, 0x07, 0x07, 0x83, 0x01, 0x20, 0x20, 0x6c, 0x03, 0x0c, 0x20,  //
    0x10, 0x20, 0x20, 0x3c, 0x20, 0x20, 0x40, 0x01, 0x03, 0x0e, 0x1f, 0x20, 0x80, 0x51, 0x20, 0x1e,  //
    0x30, 0x40, 0x80, 0x37, 0x20, 0x6d, 0x55, 0x21, 0x20, 0x20, 0x1c, 0x02, 0x3a, 0x80, 0x18, 0x71,  //
    0x38, 0x2d, 0x40, 0x58, 0x2c, 0x45, 0x20, 0x6d, 0x55, 0x21, 0x20, 0x20, 0x1e, 0x20, 0x20, 0x20,  //
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,  //
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,  //
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x5c,  //
};

// None of these three pieces ends in a line break, so the compact "/server-info" body and the
// line-by-line "/stream.xml" body can share them.
constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr const char* kXmlDoctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";
constexpr const char* kPlistOpen = "<plist version=\"1.0\">";

// Builds one dictionary through the property-list interface; the first failure sticks, so
// the builder can be used without a check after every member.
class dict_builder {
public:
    // If the dictionary cannot be created, dict_ starts null and every later set() takes the
    // failure path.
    dict_builder() : dict_(pl_new_dict()) {}

    // Takes ownership of the value whatever happens, so callers can pass a freshly made node
    // straight in. A null value counts as a failure too: it drops the whole dictionary, and
    // members set afterwards are released instead of stored.
    dict_builder& set(const char* key, pl_node value) {
        if (!dict_ || !value) {
            pl_free(value);
            dict_.reset();
        } else if (pl_dict_set(dict_.get(), key, value) != 0) {
            dict_.reset();  // the value went with the call
        }
        return *this;
    }
    dict_builder& integer(const char* key, int64_t value) { return set(key, pl_new_integer(value)); }
    dict_builder& boolean(const char* key, bool value) { return set(key, pl_new_bool(value ? 1 : 0)); }
    dict_builder& string(const char* key, const std::string& value) {
        return set(key, pl_new_string(value.c_str()));
    }
    // A data value holding the base64 text of the bytes.
    dict_builder& base64(const char* key, const uint8_t* bytes, uint32_t length) {
        // The length goes in as the number of bytes and is read on the next line as the number of
        // characters of the text, so the encoding has to come first. The text itself is a
        // temporary buffer, released on return.
        const pl_buffer_ptr<char> text(pl_base64_encode(bytes, &length));
        return set(key, text ? pl_new_data(reinterpret_cast<const uint8_t*>(text.get()), length) : nullptr);
    }
    // Moves the built dictionary out; null when anything failed.
    pl_node take() { return dict_.release(); }

private:
    // Frees the partly built tree when take() is not reached.
    pl_node_ptr dict_;
};

// An array of the given nodes; null when any is missing or the array cannot be built.
pl_node array_of(std::initializer_list<pl_node> items) {
    pl_node_ptr array(pl_new_array());
    // The loop goes on after a failure because the array owns only the items already appended;
    // leaving early would leak the remaining nodes. The null result then makes the enclosing
    // dict_builder fail as well.
    for (pl_node item : items) {
        if (!array || !item) {
            pl_free(item);
            array.reset();
        } else if (pl_array_append(array.get(), item, 1) != 0) {
            array.reset();  // the item went with the call
        }
    }
    return array.release();
}

pl_node audio_format(int64_t type) {
    return dict_builder()
        .integer("audioInputFormats", kAudioFormats)
        .integer("audioOutputFormats", kAudioFormats)
        .integer("type", type)
        .take();
}

pl_node audio_latency(int64_t type) {
    return dict_builder()
        .string("audioType", "default")
        .integer("inputLatencyMicros", 0)
        .integer("outputLatencyMicros", 0)
        .integer("type", type)
        .take();
}

pl_node display(int32_t width, int32_t height) {
    // The one size passed in is sent both as the plain and as the pixel size, while the physical
    // size is sent as 0. Arguments such as the refresh rate node are created even after an earlier
    // member failed; set() frees them in that case.
    return dict_builder()
        .base64("edid", kDisplayBlock, sizeof kDisplayBlock)
        .integer("features", kDisplayFeatures)
        .integer("height", height)
        .integer("heightPixels", height)
        .integer("heightPhysical", 0)
        .integer("widthPhysical", 0)
        .boolean("overscanned", true)
        .set("refreshRate", pl_new_real(1.0 / 30))
        .boolean("rotation", false)
        .string("uuid", kDisplayUuid)
        .integer("width", width)
        .integer("widthPixels", width)
        .take();
}

// The announced status flags: hexadecimal, "0x" in front allowed, as a signed 32-bit number.
// A text that does not start with a hexadecimal digit reads as 0.
int32_t hex_flags(const std::string& text) {
    // The prefix is skipped only when something follows it. A bare "0x" is read from its first
    // character, gives the digit 0 and stops at the "x", so the result is 0.
    size_t i = (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 2 : 0;
    uint32_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            break;
        // Each digit moves the earlier ones up by four bits: "0x204" goes 2, 0x20, 0x204, which is
        // 516. With more than eight digits the leading ones are shifted out and the last eight
        // remain; the unsigned type keeps that well defined.
        value = (value << 4) | digit;
    }
    // Values with the top bit set come out negative: "ffffffff" gives -1.
    return static_cast<int32_t>(value);
}

bool is_mobile(const std::string& model) {
    // A case-sensitive search anywhere in the text, so a model such as "iPhone12,1" matches. An
    // empty model matches none and counts as not mobile.
    for (const char* name : {"iPad", "iPhone", "iPod"}) {
        if (model.find(name) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// Builds the property list from the record's TXT data and display sizes, which air_reply_info()
// refreshes just before the call. On success the caller owns the buffer in *out and must free it;
// on failure neither output is written. Worker thread only.
int32_t air_session::build_info_reply(uint8_t** out, uint32_t* length) {
    TVN_DCHECK(worker_thread_.on_owner_thread());
    if (!out || !length) return -1;
    const bool mobile = is_mobile(sender_model);
    // display_sizes holds two width and height pairs: elements 0 and 1 for mobile senders, 2 and 3
    // for the others.
    const int32_t width = mobile ? display_sizes[0] : display_sizes[2];
    const int32_t height = mobile ? display_sizes[1] : display_sizes[3];

    dict_builder info;
    // Both TXT records are sent as raw bytes. The check matters because an empty record should
    // leave its key out, while a null node would fail the whole reply.
    if (!raop_txt.empty())
        info.set("txtRAOP", pl_new_data(raop_txt.data(), static_cast<uint32_t>(raop_txt.size())));
    if (!airplay_txt.empty())
        info.set("txtAirPlay", pl_new_data(airplay_txt.data(), static_cast<uint32_t>(airplay_txt.size())));
    // Types 100 and 101 appear in both audio lists, so a type added to one belongs in the other as
    // well. The public key is read as exactly 32 bytes.
    info.set("audioFormats", array_of({audio_format(100), audio_format(101)}))
        .set("audioLatencies", array_of({audio_latency(100), audio_latency(101)}))
        .set("displays", array_of({display(width, height)}))
        .boolean("keepAliveLowPower", true)
        .boolean("keepAliveSendStatsAsBody", true)
        .base64("pk", current_identity().identity_public_key, 32);

    // TXT values repeated under their "/info" names; an absent one leaves its key out.
    static constexpr std::pair<const char*, const char*> kFromTxt[] = {
        {"pi", "pi"},       {"macAddress", "deviceid"}, {"deviceID", "deviceid"},
        {"model", "model"}, {"name", "srvname"},        {"sourceVersion", "srcvers"},
        {"vv", "vv"},
    };
    // One TXT value can feed several keys: "deviceid" is sent as both "macAddress" and "deviceID".
    for (const auto& [key, txt] : kFromTxt) {
        const auto it = txt_info.find(txt);
        if (it != txt_info.end()) info.string(key, it->second);
    }
    // The TXT entry only decides whether the key is sent; the number is the constant, not the
    // entry's text.
    if (txt_info.count("features")) info.integer("features", kFeatures);
    if (const auto it = txt_info.find("flags"); it != txt_info.end()) {
        info.integer("statusFlags", hex_flags(it->second));
    }

    // Any failure while building shows up here as a null tree, which is why no step above is
    // checked. The pointer frees the tree once it has been serialised.
    const pl_node_ptr tree(info.take());
    uint8_t* bytes = nullptr;
    uint32_t n = 0;
    // The null test comes first, so the serialiser never runs on a failed tree.
    if (!tree || pl_to_binary(tree.get(), &bytes, &n) != 0 || !bytes) {
        std::free(bytes);
        return -1;
    }
    *out = bytes;
    *length = n;
    return 0;
}

int32_t air_reply_info(air_exchange& x) {
    if (!x.session) return air_rc::failed;
    // Must precede build_info_reply(), which picks the announced width and height from these
    // sizes.
    x.protocol.get_display_sizes(x.session->display_sizes);
    uint8_t* plist = nullptr;
    uint32_t length = 0;
    if (x.session->build_info_reply(&plist, &length) != 0) return air_rc::failed;
    // Only there to free the buffer at the end of the function; append() has copied the bytes into
    // the reply by then.
    const pl_buffer_ptr<uint8_t> owned(plist);
    // This handler writes a complete reply with its own status line, so text already in the buffer
    // would end up in front of it. The failure returns above come earlier and leave the reply as
    // it was.
    x.reply.reset();
    x.reply << "RTSP/1.0 200 OK\r\n"
            << "Content-Type: application/x-apple-binary-plist\r\n"
            << "Content-Length: " << length << kCrLf << kServerLine;
    x.cseq_line();
    x.reply << kCrLf;
    // The list is binary and may contain zero bytes, so it is appended by length and not as C
    // text.
    x.reply.append(plist, length);
    return air_rc::answered;
}

int32_t air_reply_server_info(air_exchange& x) {
    // Passed on even when the header was not sent, in which case the id is empty.
    x.protocol.set_verify_session_id(x.request.header("X-Apple-Session-ID"));
    // The body is built before any header because "Content-Length" needs its size. That size is
    // cast because the reply has no overload for size_t.
    const std::string body = build_server_info_body(air_mac_address_text());
    x.reply << "HTTP/1.1 200 OK\r\n"
            << kXmlContentType << "Content-Length: " << static_cast<uint32_t>(body.size()) << kCrLf;
    x.date_line();
    x.reply << kCrLf << body;
    return air_rc::answered;
}

// Older senders read the screen description; from here on the connection speaks their
// request forms, and their streams are keyed without derivation.
int32_t air_reply_stream_xml(air_exchange& x) {
    if (!x.session) return air_rc::failed;
    x.session->legacy_sender = 1;
    // Start at 0 so that the body has defined numbers even if the hook does not set them.
    int width = 0, height = 0;
    mv_hook_primary_screen_size(&width, &height);
    const std::string body = build_stream_xml_body(width, height);
    // The second line end after the length is the blank line that closes the headers.
    x.reply << "HTTP/1.1 200 OK\r\n"
            << kXmlContentType << "Content-Length: " << static_cast<uint32_t>(body.size()) << kCrLf << kCrLf
            << body;
    return air_rc::answered;
}

std::string air_mac_address_text() {
    const std::unique_ptr<tvn::net_adaptors_t> list = tvn::net_adaptors_t::enum_netadaptors();
    // Without an adapter list the text is empty, and "/server-info" then carries empty "deviceid"
    // and "macAddress" strings.
    return list ? list->get_mac_with_separator(":") : std::string();
}

std::string build_server_info_body(std::string_view mac_address) {
    // Copied because a std::string cannot be joined with a string_view by "+". The text goes into
    // the XML unescaped, so it must not contain markup characters; hexadecimal pairs with colons
    // never do.
    const std::string mac(mac_address);
    std::string body = std::string(kXmlHead) + kXmlDoctype + kPlistOpen + "<dict>";
    body += "<key>deviceid</key><string>" + mac + "</string>";
    body += "<key>features</key><integer>10743</integer>";
    body += "<key>macAddress</key><string>" + mac + "</string>";
    body += "<key>model</key><string>AppleTV3,2</string>";
    body += "<key>osBuildVersion</key><string>12H523</string>";
    body += "<key>protovers</key><string>1.0</string>";
    body += "<key>srcvers</key><string>220.68</string>";
    body += "<key>vv</key><integer>2</integer>";
    body += "</dict></plist>";
    return body;
}

std::string build_stream_xml_body(int32_t width, int32_t height) {
    char body[1024];
    // Apart from the two integers, of at most 11 characters each, the text is fixed and fits the
    // buffer. Six decimals are needed for the refresh rate: with five, 59.999999 would be rounded
    // to 60.00000.
    const int n = std::snprintf(body, sizeof body,
                                "%s\n%s\n%s\n<dict>\n"
                                "\t<key>width</key>\n\t<integer>%d</integer>\n"
                                "\t<key>height</key>\n\t<integer>%d</integer>\n"
                                "\t<key>overscanned</key>\n\t<false/>\n"
                                "\t<key>refreshRate</key>\n\t<real>%.6f</real>\n"
                                "\t<key>version</key>\n\t<string>220.68</string>\n"
                                "</dict>\n</plist>\n",
                                kXmlHead, kXmlDoctype, kPlistOpen, width, height, 59.999999);
    // snprintf returns the length the full text would have, which can exceed the buffer, so it is
    // capped at the 1023 characters that can be there. A negative result, an output error, gives
    // an empty body.
    return std::string(body, n > 0 ? std::min(static_cast<size_t>(n), sizeof body - 1) : 0);
}

bool air_dump_bytes_as_text(const char* from, const char* to, bool hex) {
    if (!from || !to) return false;
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. The file is read completely before the target is opened, so a failed read
    // leaves an existing target untouched.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    // The longest entry, "0xff,", needs six bytes with its terminator.
    char value[8];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // char may be signed; without the step through uint8_t a byte of 0xff would print as
        // 4294967295 instead of 255.
        const auto b = static_cast<unsigned>(static_cast<uint8_t>(bytes[i]));
        std::snprintf(value, sizeof value, hex ? "0x%02x," : "%u,", b);
        out << value;
        // Breaks after indexes 15, 31 and so on. A file of 20 bytes gives one full line and a
        // second of four values without a line end.
        if (i % 16 == 15) out << '\n';
    }
    // Write errors stay recorded in the stream, and flushing first brings out those still hidden
    // by buffering, so this one test covers the whole loop.
    return static_cast<bool>(out.flush());
}

bool air_dump_display_identification(const char* edid_path, const char* text_path) {
    // Hexadecimal gives rows in the form of the kDisplayBlock initialiser: 256 bytes make 16 rows.
    // The values are written as the file holds them.
    return air_dump_bytes_as_text(edid_path, text_path, true);
}
