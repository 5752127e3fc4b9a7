/*
 * Converts one line of text into the bytes of one pdu and back. For encoding, the line is split
 * into a fields_t, a header is made for the chosen framing, and the encoder for the kind writes
 * into a single chain whose bytes become the hex. The encoders read their fields first and let
 * problems collect in fields_t; finish must run after the last getter and before the first byte is
 * written. Decoding reads the header, checks the length, then hands the body to the decoder for
 * the header's type. Decoders consume the body as they go, so what is left afterwards is either
 * printed as a field or refused.
 */
#include "tools/pkgpdu/pkgpdu_text.h"

#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "common/platform/tp/src/pkg_socket/pkg_pdu.h"
#include "common/platform/tp/src/pkg_socket/tp_pdu.h"
#include "common/platform/util/result.h"

namespace pkgpdu {
namespace {

using namespace tvn;

// ---- small text helpers

std::string to_hex(const uint8_t* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // The high half goes first, so the byte 0x2f gives '2' and then 'f', the order from_hex
        // reads.
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// Both "-" and an empty string mean no bytes and succeed. An odd number of digits fails at once; a
// bad pair fails midway and leaves the earlier bytes in out, so the result counts only when true
// is returned. For example, "0aff" gives 10 and 255.
bool from_hex(const std::string& text, std::vector<uint8_t>* out) {
    if (text == "-") {
        out->clear();
        return true;
    }
    if (text.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        // The end pointer matters as much as the error code: for "1g" from_chars reads the 1 and
        // reports success, but stops one character early.
        if (ec != std::errc() || p != text.data() + i + 2) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// A chain of one block holding bytes.
struct chain_t {
    // Holds one reference, which the destructor gives back. Encoders and decoders only borrow the
    // pointer, so the chain_t has to outlive their calls. It is null when the allocation yields
    // nothing.
    msg_db_t* head = nullptr;
    explicit chain_t(uint32_t room) : head(msg_db_t::alloc(static_cast<int32_t>(room))) {}
    ~chain_t() {
        if (head) head->release();
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(head->length());
        uint32_t copied = 0;
        // The final false copies without consuming, which is also how decode_response looks at the
        // version before decoding the same bytes.
        if (!out.empty()) head->read(out.data(), static_cast<uint32_t>(out.size()), &copied, false);
        return out;
    }
};

// The key=value fields of one line, with error reporting put off to the end. parse stores the
// text, each getter marks its key as used and notes a malformed value, and finish turns a noted
// problem or an unused key into the error. This lets encoders read fields in sequence without
// checking each one, but a key that is not read by the time finish runs is reported as unknown.
class fields_t {
public:
    bool parse(const std::string& line, std::string* error) {
        std::istringstream in(line);
        in >> kind;
        std::string token;
        while (in >> token) {
            // Only the first '=' splits, so a=b=c gives the key a and the value b=c. A token that
            // starts with '=' has no key and is refused.
            const size_t eq = token.find('=');
            if (eq == std::string::npos || eq == 0) {
                *error = "field without '=': " + token;
                return false;
            }
            // A repeated key keeps its last value: channel=1 channel=2 yields 2.
            values_[token.substr(0, eq)] = token.substr(eq + 1);
        }
        if (kind.empty()) *error = "empty line";
        return !kind.empty();
    }
    bool has(const std::string& key) const { return values_.count(key) != 0; }
    // Marks the key as understood; a number that does not parse becomes an error.
    uint32_t number(const std::string& key, uint32_t fallback = 0) {
        used_.insert(key);
        auto it = values_.find(key);
        if (it == values_.end()) return fallback;
        const std::string& v = it->second;
        int64_t n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
        // Accepts the signed and the unsigned 32-bit ranges together, which is why the number is
        // parsed as 64 bits. A negative wraps in the cast below: -1 becomes 4294967295, and
        // casting that to int32_t in the callers gives -1 again. An empty value or trailing
        // characters count as malformed.
        if (ec != std::errc() || p != v.data() + v.size() || n < INT32_MIN || n > UINT32_MAX) {
            bad_ = "not a number: " + key + "=" + v;
            return fallback;
        }
        return static_cast<uint32_t>(n);
    }
    std::vector<uint8_t> bytes(const std::string& key) {
        used_.insert(key);
        std::vector<uint8_t> out;
        auto it = values_.find(key);
        // A missing key gives the same empty result as "-"; callers that must tell the two apart
        // ask has first.
        if (it != values_.end() && !from_hex(it->second, &out)) bad_ = "not hex: " + key;
        return out;
    }
    std::string text(const std::string& key) {
        used_.insert(key);
        auto it = values_.find(key);
        return it == values_.end() ? std::string() : it->second;
    }
    // Every field understood and well formed.
    bool finish(std::string* error) const {
        // A malformed value is reported ahead of unknown keys. The early returns in read_extension
        // rely on this, because they can leave pad unread and it would otherwise be named as
        // unknown.
        if (!bad_.empty()) {
            *error = bad_;
            return false;
        }
        for (const auto& [key, value] : values_) {
            if (!used_.count(key)) {
                *error = "unknown field for " + kind + ": " + key;
                return false;
            }
        }
        return true;
    }
    // Keeps the first reason given, whereas number and bytes replace whatever is stored. In each
    // case a non-empty bad_ is enough to make finish fail.
    void fail(const std::string& why) {
        if (bad_.empty()) bad_ = why;
    }

    std::string kind;

private:
    std::map<std::string, std::string> values_;
    // Keys that a getter has asked for, whether or not the line contained them.
    std::set<std::string> used_;
    std::string bad_;
};

// ---- extension text

void read_extension(fields_t& f, tp_pdu_extension_t* ext) {
    for (uint8_t flag : f.bytes("flags"))
        if (ext->add_flag(flag)) f.fail("more than 16 flag bytes");
    const std::string tlv = f.text("tlv");
    std::istringstream list(tlv);
    std::string item;
    while (std::getline(list, item, ',')) {
        const size_t colon = item.find(':');
        std::vector<uint8_t> value;
        uint32_t type = 0;
        // Without a colon the range is empty and nothing is parsed; the test below then stops at
        // its first condition, before colon is used as an offset. The entry 5:0aff gives type 5,
        // in decimal, and the two bytes 0a and ff.
        auto [p, ec] =
            std::from_chars(item.data(), item.data() + (colon == std::string::npos ? 0 : colon), type);
        if (colon == std::string::npos || ec != std::errc() || p != item.data() + colon ||
            !from_hex(item.substr(colon + 1), &value)) {
            f.fail("tlv entries are TYPE:HEX, got " + item);
            return;
        }
        ref_auto_ptr<data_block_t> block(data_block_t::create(static_cast<int32_t>(value.size())));
        if (!block) {
            f.fail("out of memory");
            return;
        }
        // The guard is needed because an empty vector may return a null data pointer, which memcpy
        // must not be given even for a size of zero.
        if (!value.empty()) std::memcpy(block->data(), value.data(), value.size());
        if (ext->add_entry(type, block.get())) f.fail("tlv entry refused: " + item);
    }
    // set_padding is called only when the field is present, so pad=0 and no pad at all take
    // different paths.
    if (f.has("pad") && ext->set_padding(f.number("pad"))) f.fail("padding above 65535");
}

// Writes the extension in the form read_extension accepts, with a leading space so that it can
// follow other fields. The bits of the first flag byte, not the presence of entries or padding,
// decide what is shown. With both bits set, one entry of type 5 holding 0a ff and a padding of 3
// end the text with " tlv=5:0aff pad=3".
std::string extension_text(const tp_pdu_extension_t& ext) {
    std::string s = " flags=" + to_hex(ext.flags().data(), ext.flags().size());
    const uint8_t first = ext.flags().empty() ? 0 : ext.flags().front();
    if (first & tp_pdu_extension_t::kFlagTlv) {
        s += " tlv=";
        bool comma = false;
        for (const auto& e : ext.entries()) {
            if (comma) s += ',';
            comma = true;
            s += std::to_string(e.type) + ':' + to_hex(e.value->data(), static_cast<size_t>(e.value->size()));
        }
    }
    if (first & tp_pdu_extension_t::kFlagPadding) s += " pad=" + std::to_string(ext.padding());
    return s;
}

// The encoders and decode_hex work through the base pointer, so this is the one place where the
// stream and datagram headers are chosen.
std::unique_ptr<tp_pdu_base_t> make_header(const framing& f) {
    if (f.stream) return std::make_unique<pdu_with_length_t>();
    return std::make_unique<tp_pdu_base_t>();
}

// ---- encoding

int encode_request(fields_t& f, tp_pdu_base_t* header, msg_db_t* chain, std::string* error) {
    // The version picks the class and also which fields are legal. With v=1, for instance, retries
    // is never read, so finish rejects it as unknown.
    const uint32_t version = f.number("v", 1);
    std::unique_ptr<pdu_request_t> req;
    if (version == 1) {
        req = std::make_unique<pdu_request_t>(header, 1);
    } else if (version == 2) {
        auto r = std::make_unique<pdu_request_V2_t>(header, 2);
        r->set_retries(static_cast<int32_t>(f.number("retries")));
        req = std::move(r);
    } else if (version == 3) {
        auto r = std::make_unique<pdu_request_V3_t>(header);
        // An absent retries means -1 here but 0 in version 2. The fallback travels as 4294967295
        // through the unsigned getter and turns back into -1 in the cast.
        r->set_retries(static_cast<int32_t>(f.number("retries", static_cast<uint32_t>(-1))));
        r->set_sizes(static_cast<uint16_t>(f.number("rcv", 64)), static_cast<uint16_t>(f.number("snd", 64)));
        r->set_alive_time(f.number("alive", 30000));
        r->set_versions(static_cast<uint16_t>(f.number("low", 1)),
                        static_cast<uint16_t>(f.number("high", 3)));
        if (f.has("trailer")) {
            const auto t = f.bytes("trailer");
            // The setter takes a 16-bit length. A longer trailer is noted here, and finish then
            // stops the request before it is encoded.
            if (t.size() > UINT16_MAX) f.fail("trailer too long");
            r->set_trailer(t.data(), static_cast<uint16_t>(t.size()));
        }
        req = std::move(r);
    } else {
        *error = "request versions are 1, 2 and 3";
        return rc::bad_argument;
    }
    uuid_t uid;
    if (!uuid_t::parse(f.text("uid"), &uid)) f.fail("uid must be the 36-character identifier text");
    req->set_uid(uid);
    req->set_channel_id(f.number("channel"));
    req->set_mode(f.number("mode"));
    req->set_nonce(f.number("nonce"));
    req->set_created(f.number("created"));
    // The word sign is tested before the value is read as hex, since bytes would record it as
    // malformed. sign takes no arguments, so whatever it covers has to be set on req before this
    // point; keep new setters above it.
    if (f.text("digest") == "sign") {
        req->sign();
    } else {
        const auto d = f.bytes("digest");
        req->set_digest(std::string(d.begin(), d.end()));
    }
    const auto extra = f.bytes("extra");
    // The gate between reading and writing: extra is fetched just above so that its key is already
    // marked, and nothing reaches the chain if any field was wrong.
    if (!f.finish(error)) return rc::bad_argument;
    chain_t x(static_cast<uint32_t>(extra.size()));
    uint32_t written = 0;
    if (!extra.empty()) x.head->write(extra.data(), static_cast<uint32_t>(extra.size()), &written);
    // No extra is passed as a null chain, not an empty one. The temporary chain x stays alive
    // until encode has returned.
    return req->encode(chain, extra.empty() ? nullptr : x.head);
}

int encode_response(fields_t& f, tp_pdu_base_t* header, msg_db_t* chain, std::string* error) {
    const uint32_t version = f.number("v", 1);
    if (version != 1 && version != 3) {
        *error = "response versions are 1 and 3";
        return rc::bad_argument;
    }
    std::unique_ptr<pdu_response_t> resp = make_response(header, static_cast<uint16_t>(version));
    if (version == 3) {
        // The cast relies on make_response building the version 3 class when it is asked for
        // version 3.
        auto* v3 = static_cast<pdu_response_V3_t*>(resp.get());
        v3->set_sizes(static_cast<uint16_t>(f.number("rcv")), static_cast<uint16_t>(f.number("snd")));
        if (f.has("trailer")) {
            const auto t = f.bytes("trailer");
            v3->set_trailer(t.data(), static_cast<uint16_t>(t.size()));
        }
    }
    uuid_t uid;
    if (!uuid_t::parse(f.text("uid"), &uid)) f.fail("uid must be the 36-character identifier text");
    resp->set_uid(uid);
    resp->set_channel_id(f.number("channel"));
    resp->set_created(f.number("created"));
    // The result is an argument of encode and not a property of the response, so it is held here
    // until finish has accepted the line.
    const uint32_t result = f.number("result");
    const auto extra = f.bytes("extra");
    if (!f.finish(error)) return rc::bad_argument;
    chain_t x(static_cast<uint32_t>(extra.size()));
    uint32_t written = 0;
    if (!extra.empty()) x.head->write(extra.data(), static_cast<uint32_t>(extra.size()), &written);
    return resp->encode(chain, result, extra.empty() ? nullptr : x.head);
}

int encode_keepalive(fields_t& f, tp_pdu_base_t* header, msg_db_t* chain, std::string* error) {
    // A prefix test, so it is true for keepalive_resp and for keepalive_resp_ext. Together with
    // the suffix test below it tells the four kinds apart.
    const bool resp = f.kind.rfind("keepalive_resp", 0) == 0;
    const bool ext = f.kind.size() > 4 && f.kind.compare(f.kind.size() - 4, 4, "_ext") == 0;
    ref_auto_ptr<pdu_keepalive_t> held;
    if (ext) {
        // Owned by `held`.
        pdu_keepalive_t* p = resp ? static_cast<pdu_keepalive_t*>(new pdu_keepalive_resp_ext_t(header))
                                  : static_cast<pdu_keepalive_t*>(new pdu_keepalive_ext_t(header));
        held = p;
        // The base pointer is cast back to the class just created, so resp has to select the same
        // branch here as it did in the allocation above.
        read_extension(f, resp ? static_cast<pdu_keepalive_resp_ext_t*>(p)->extension()
                               : static_cast<pdu_keepalive_ext_t*>(p)->extension());
    } else {
        held = resp ? static_cast<pdu_keepalive_t*>(new pdu_keepalive_resp_t(header))  // owned by `held`
                    : new pdu_keepalive_t(header);
    }
    const uint32_t seq = f.number("seq"), time = f.number("time"), channel = f.number("channel");
    if (!f.finish(error)) return rc::bad_argument;
    // The header's length comes from size, so this has to wait until the extension is complete.
    // There is no separate encode_type call as in encode_close: held was built around this header,
    // and its encode writes both.
    header->set_type(resp ? pdu_type::keepalive_resp : pdu_type::keepalive,
                     static_cast<uint16_t>(held->size()));
    return held->encode(chain, time, seq, channel);
}

int encode_close(fields_t& f, tp_pdu_base_t* header, msg_db_t* chain, std::string* error) {
    std::unique_ptr<pdu_close_t> body;
    if (f.kind == "close_ext") {
        auto c = std::make_unique<pdu_close_ext_t>(f.number("reason"), f.number("channel"));
        read_extension(f, c->extension());
        body = std::move(c);
    } else {
        body = std::make_unique<pdu_close_t>(f.number("reason"));
    }
    if (!f.finish(error)) return rc::bad_argument;
    // The size is taken after read_extension has filled the body; taken earlier, the length would
    // miss flags, entries and padding. The header then goes into the chain ahead of the body.
    header->set_type(pdu_type::close, static_cast<uint16_t>(body->size()));
    if (int r = header->encode_type(chain)) return r;
    return body->encode(chain);
}

int encode_data(fields_t& f, tp_pdu_base_t* header, msg_db_t* chain, std::string* error) {
    pdu_data_header_t dh(header);
    const bool ext = f.kind == "data_ext";
    uint32_t seq = 0, channel = 0;
    if (ext) {
        seq = f.number("seq");
        channel = f.number("channel");
        read_extension(f, dh.extension());
    }
    const auto payload = f.bytes("payload");
    if (!f.finish(error)) return rc::bad_argument;
    // For data_ext the length covers the extended header as well as the payload. The sum is kept
    // in 64 bits so that it can be compared with the 16-bit limit before it is narrowed.
    const uint64_t body = payload.size() + (ext ? dh.size() : 0);
    // A payload of 65536 bytes is refused with the stream header but not with the datagram one,
    // whose single byte has no room for a length.
    if (body > UINT16_MAX && header->header_size() > 1) {
        *error = "a body above 65535 bytes does not fit the stream header";
        return rc::bad_argument;
    }
    header->set_type(pdu_type::data, static_cast<uint16_t>(body));
    if (ext) {
        // For data_ext, dh writes the pdu header along with its own fields; plain data needs only
        // the type header. Either way the payload has to come last.
        if (int r = dh.encode(chain, static_cast<uint16_t>(seq), channel)) return r;
    } else if (int r = header->encode_type(chain)) {
        return r;
    }
    pdu_stream_t out(chain);
    if (!payload.empty()) out.write(payload.data(), static_cast<uint32_t>(payload.size()));
    // Carries a failed payload write back to the caller, as write's own outcome is not checked
    // above.
    return out.result();
}

// ---- decoding

std::string rest_hex(msg_db_t* chain) {
    std::vector<uint8_t> rest(chain->length());
    uint32_t copied = 0;
    // Reads with consumption, so the body is empty afterwards. Call it only once the fixed part
    // has been decoded, or those bytes would show up in the rest.
    if (!rest.empty()) chain->read(rest.data(), static_cast<uint32_t>(rest.size()), &copied, true);
    return to_hex(rest.data(), rest.size());
}

int decode_request(msg_db_t* body, tp_pdu_base_t* header, std::string* line, std::string* error) {
    auto req = peek_request(body, header);
    if (!req) {
        *error = "not a request of version 1, 2 or 3";
        return rc::system_failure;
    }
    uint32_t consumed = 0;
    // The code is returned without a reason; decode_hex then supplies the generic text.
    if (int r = req->decode(body, &consumed)) return r;
    std::string s =
        "request v=" + std::to_string(req->version()) + " uid=" + req->uid().to_string() +
        " channel=" + std::to_string(req->channel_id()) + " mode=" + std::to_string(req->mode()) +
        " nonce=" + std::to_string(req->nonce()) + " created=" + std::to_string(req->created()) + " digest=" +
        (req->digest().empty()
             ? std::string("-")
             : to_hex(reinterpret_cast<const uint8_t*>(req->digest().data()), req->digest().size()));
    // Fields are printed only for versions whose encoder reads them; printed for version 1,
    // retries would make the line fail when encoded again.
    if (req->version() >= 2) s += " retries=" + std::to_string(req->retries());
    if (req->version() == 3) {
        s += " rcv=" + std::to_string(req->receive_size()) + " snd=" + std::to_string(req->send_size()) +
             " alive=" + std::to_string(req->alive_time()) + " low=" + std::to_string(req->lowest_version()) +
             " high=" + std::to_string(req->highest_version()) + " trailer=" +
             (req->trailer_length() ? to_hex(req->trailer(), req->trailer_length()) : std::string("-"));
    }
    // What decode left in the body is the extra part. It is dropped from the line when empty,
    // while an empty digest or trailer is shown as "-".
    const std::string extra = rest_hex(body);
    if (!extra.empty()) s += " extra=" + extra;
    *line = s;
    return rc::ok;
}

int decode_response(msg_db_t* body, tp_pdu_base_t* header, std::string* line, std::string* error) {
    uint8_t raw[2];
    uint32_t copied = 0;
    if (body->read(raw, 2, &copied, false) != rc::ok) return rc::too_short;
    // The version is in the first two bytes, high byte first: 00 03 gives 3. It has to be known
    // before decoding because it selects the class, and the peek above leaves both bytes in place
    // for decode.
    auto resp = make_response(header, static_cast<uint16_t>((raw[0] << 8) | raw[1]));
    uint32_t consumed = 0;
    if (int r = resp->decode(body, &consumed)) return r;
    std::string s = "response v=" + std::to_string(resp->version()) + " uid=" + resp->uid().to_string() +
                    " channel=" + std::to_string(resp->channel_id()) +
                    " created=" + std::to_string(resp->created()) +
                    " result=" + std::to_string(resp->result());
    if (resp->version() == 3) {
        s += " rcv=" + std::to_string(resp->receive_size()) + " snd=" + std::to_string(resp->send_size()) +
             " trailer=" + (resp->trailer_length() ? to_hex(resp->trailer(), resp->trailer_length()) : "-");
    }
    const std::string extra = rest_hex(body);
    if (!extra.empty()) s += " extra=" + extra;
    *line = s;
    return rc::ok;
}

// Ext and Plain must both derive from pdu_keepalive_t. The header type is the same for the two
// forms, so the caller's flag decides which one is decoded, and the wrong flag misreads the body.
template <class Ext, class Plain>
int decode_keepalive(const char* name, msg_db_t* body, bool extended, std::string* line) {
    std::string suffix;
    // Owned by ka.
    ref_auto_ptr<pdu_keepalive_t> ka(extended ? static_cast<pdu_keepalive_t*>(new Ext) : new Plain);
    if (int r = ka->decode(body)) return r;
    // The cast is valid because the same flag made the object an Ext. The extension is read only
    // after decode has succeeded.
    if (extended) suffix = extension_text(*static_cast<Ext*>(ka.get())->extension());
    *line = std::string(name) + (extended ? "_ext" : "") + " seq=" + std::to_string(ka->sequence()) +
            " time=" + std::to_string(ka->send_time()) + " channel=" + std::to_string(ka->channel_id()) +
            suffix;
    return rc::ok;
}

// For kinds whose text has no field for leftover bytes: dropping them silently would yield a line
// that does not encode back to the same pdu.
int check_no_rest(msg_db_t* body, std::string* error) {
    if (body->length() == 0) return rc::ok;
    *error = std::to_string(body->length()) + " bytes behind the body";
    return rc::system_failure;
}

}  // namespace

std::string varint_hex(uint32_t value) {
    // Eight bytes are enough, since 32 bits at seven per byte take at most five. The value 300
    // comes out as ac02: the low seven bits 0x2c with the continuation bit, then 2.
    chain_t c(8);
    pdu_stream_t out(c.head);
    write_varint(out, value);
    const auto b = c.bytes();
    return to_hex(b.data(), b.size());
}

int encode_line(const std::string& line, const framing& fr, std::string* hex, std::string* error) {
    fields_t f;
    if (!f.parse(line, error)) return rc::bad_argument;
    auto header = make_header(fr);
    // Room for the largest stream pdu, a 3-byte header and 65535 bytes of body, 65538 in all, with
    // some to spare.
    chain_t chain(70000);
    if (!chain.head) return rc::system_failure;
    int r = rc::bad_argument;
    if (f.kind == "request") {
        r = encode_request(f, header.get(), chain.head, error);
    } else if (f.kind == "response") {
        r = encode_response(f, header.get(), chain.head, error);
    } else if (f.kind.rfind("keepalive", 0) == 0 &&
               (f.kind == "keepalive" || f.kind == "keepalive_ext" || f.kind == "keepalive_resp" ||
                f.kind == "keepalive_resp_ext")) {
        r = encode_keepalive(f, header.get(), chain.head, error);
    } else if (f.kind == "close" || f.kind == "close_ext") {
        r = encode_close(f, header.get(), chain.head, error);
    } else if (f.kind == "data" || f.kind == "data_ext") {
        r = encode_data(f, header.get(), chain.head, error);
    } else if (f.kind == "nobody") {
        // No getter has run at this point, so any field on the line is refused as unknown.
        if (!f.finish(error)) return rc::bad_argument;
        header->set_type(pdu_type::nobody, 0);
        r = header->encode_type(chain.head);
    } else {
        *error = "unknown kind: " + f.kind;
        return rc::bad_argument;
    }
    if (r != rc::ok) {
        // Keeps a reason that an encoder has already given, which works only if the caller passes
        // in an empty error string.
        if (error->empty()) *error = "encoding failed with " + std::to_string(r);
        return r;
    }
    const auto bytes = chain.bytes();
    *hex = to_hex(bytes.data(), bytes.size());
    return rc::ok;
}

int decode_hex(const std::string& hex, const framing& fr, std::string* line, std::string* error) {
    std::vector<uint8_t> bytes;
    // The empty check also turns away "-", which from_hex accepts as a value of no bytes.
    if (!from_hex(hex, &bytes) || bytes.empty()) {
        *error = "expected the pdu's bytes in hex";
        return rc::bad_argument;
    }
    chain_t chain(static_cast<uint32_t>(bytes.size()));
    uint32_t written = 0;
    chain.head->write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    auto header = make_header(fr);
    if (!header->header_fits(chain.head->length())) {
        *error = "the header does not fit";
        return rc::too_short;
    }
    if (int r = header->decode_type(chain.head)) {
        *error = "header: " + std::to_string(r);
        return r;
    }
    // Can be asked only after decode_type, which reads the length and moves the chain past the
    // header. From here on the chain's length counts body bytes alone.
    if (!header->is_complete(chain.head->length())) {
        *error = "the body is shorter than the header's length";
        return rc::too_short;
    }
    // A stream pdu ends where its length says; what follows is another pdu.
    msg_db_t* body = chain.head;
    if (fr.stream) {
        const uint32_t n = header->body_length(chain.head);
        // If the header announces 4 bytes and 6 remain, the error speaks of 2 bytes behind the
        // pdu. The datagram header carries no length, so there the body is all that remains.
        if (n < chain.head->length()) {
            *error = std::to_string(chain.head->length() - n) + " bytes behind the pdu";
            return rc::system_failure;
        }
    }
    int r = rc::ok;
    switch (header->type()) {
        case pdu_type::request:
            r = decode_request(body, header.get(), line, error);
            break;
        case pdu_type::response:
            r = decode_response(body, header.get(), line, error);
            break;
        case pdu_type::keepalive:
            r = decode_keepalive<pdu_keepalive_ext_t, pdu_keepalive_t>("keepalive", body, fr.extended, line);
            if (r == rc::ok) r = check_no_rest(body, error);
            break;
        case pdu_type::keepalive_resp:
            r = decode_keepalive<pdu_keepalive_resp_ext_t, pdu_keepalive_resp_t>("keepalive_resp", body,
                                                                                 fr.extended, line);
            if (r == rc::ok) r = check_no_rest(body, error);
            break;
        case pdu_type::close: {
            // Both close forms share one type on the wire, so the framing has to say which is
            // meant. The line is filled in before the result is examined; callers may use it only
            // when 0 is returned.
            if (fr.extended) {
                pdu_close_ext_t c;
                r = c.decode(body);
                *line = "close_ext reason=" + std::to_string(c.reason()) +
                        " channel=" + std::to_string(c.channel_id()) + extension_text(*c.extension());
            } else {
                pdu_close_t c;
                r = c.decode(body);
                *line = "close reason=" + std::to_string(c.reason());
            }
            if (r == rc::ok) r = check_no_rest(body, error);
            break;
        }
        case pdu_type::data: {
            if (fr.extended) {
                pdu_data_header_t dh;
                r = dh.decode(body);
                if (r == rc::ok) {
                    // The payload is whatever dh.decode left, so the data kinds have no leftover
                    // bytes to check for.
                    const std::string payload = rest_hex(body);
                    *line = "data_ext seq=" + std::to_string(dh.sequence()) +
                            " channel=" + std::to_string(dh.channel_id()) + extension_text(*dh.extension()) +
                            " payload=" + (payload.empty() ? "-" : payload);
                }
            } else {
                const std::string payload = rest_hex(body);
                *line = "data payload=" + (payload.empty() ? std::string("-") : payload);
            }
            break;
        }
        case pdu_type::nobody:
            *line = "nobody";
            r = check_no_rest(body, error);
            break;
        default:
            *error = "unknown pdu type " + std::to_string(header->type());
            return rc::system_failure;
    }
    // Covers decoders that return a bare code, and leaves more specific text, such as that from
    // check_no_rest, untouched.
    if (r != rc::ok && error->empty()) *error = "decoding failed with " + std::to_string(r);
    return r;
}

}  // namespace pkgpdu
