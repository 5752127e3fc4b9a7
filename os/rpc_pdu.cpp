/*
 * Writes PDUs straight into a growing byte vector and reads them back one fragment at a time,
 * keeping no state between calls. To write, start() puts down the 16-byte header, the body is
 * appended, and finish() patches in the length, in that order. To read, parse_header comes first;
 * the body parsers then check sizes against the fragment, mostly through a cursor placed right
 * behind the header. A parsed stub is a view into the fragment, so the fragment's bytes must stay
 * alive and unchanged while the stub is in use.
 */
#include "os/rpc_pdu.h"

#include <algorithm>

#include "os/byte_order.h"

namespace os::rpc_pdu {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kDrepLittleEndianAscii = 0x10;  // integer, character and float formats in one byte pair
constexpr size_t kSyntaxBytes = 20;

// Writes the common header with a zero length; finish() fills the length in.
size_t start(std::vector<uint8_t>* out, uint8_t type, uint8_t flags, uint32_t call_id) {
    // The vector may already hold earlier PDUs, so finish() and pad_to_4() count from this offset.
    const size_t at = out->size();
    out->insert(out->end(), {kVersion, 0, type, flags, kDrepLittleEndianAscii, 0, 0, 0});
    append_le16(out, 0);  // frag_length
    append_le16(out, 0);  // auth_length
    append_le32(out, call_id);
    return at;
}

// Runs after the last body byte, since the length covers everything from `at` to the end of the
// vector. The field has 16 bits, so a PDU may be at most 65535 bytes long.
void finish(std::vector<uint8_t>* out, size_t at) {
    store_le16(out->data() + at + 8, static_cast<uint16_t>(out->size() - at));
}

void pad_to_4(std::vector<uint8_t>* out, size_t at) {
    // Padding counts from the PDU's own start, not the vector's, because the reader sees each
    // fragment alone.
    while ((out->size() - at) % 4 != 0)
        out->push_back(0);
}

void append_syntax(std::vector<uint8_t>* out, const rpc_syntax_id& id) {
    out->insert(out->end(), id.uuid.bytes.begin(), id.uuid.bytes.end());
    append_le16(out, id.major);
    append_le16(out, id.minor);
}

rpc_syntax_id load_syntax(const uint8_t* p) {
    rpc_syntax_id id;
    std::copy(p, p + 16, id.uuid.bytes.begin());
    id.major = load_le16(p + 16);
    id.minor = load_le16(p + 18);
    return id;
}

// A cursor over a fragment body that refuses to move past its end.
class cursor {
public:
    cursor(std::span<const uint8_t> bytes, size_t pos) : bytes_(bytes), pos_(pos) {}
    // Compares n with what is left instead of adding it to pos_, so a large n cannot wrap round.
    // In a 30-byte fragment at position 16, has(14) is true and has(15) is false.
    bool has(size_t n) const { return pos_ <= bytes_.size() && n <= bytes_.size() - pos_; }
    // Checks nothing itself: a has() must already cover these n bytes, or the pointer runs past
    // the fragment.
    const uint8_t* take(size_t n) {
        const uint8_t* p = bytes_.data() + pos_;
        pos_ += n;
        return p;
    }
    size_t pos() const { return pos_; }
    std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }

private:
    std::span<const uint8_t> bytes_;
    size_t pos_;
};

void append_stub_pdus(std::vector<uint8_t>* out, uint8_t type, uint32_t call_id, uint16_t context_id,
                      uint16_t opnum, std::span<const uint8_t> stub, uint16_t fragment_limit) {
    // Every fragment but the last carries a multiple of 8 stub bytes.
    const size_t limit = std::max<size_t>(fragment_limit, must_receive_fragment);
    // The raised limit keeps this subtraction above zero. At 1432 a fragment holds 1408 stub
    // bytes, so a 3000-byte stub goes out as 1408, 1408 and 184 bytes, with alloc_hint 3000, 1592
    // and 184; the middle fragment has neither flag.
    const size_t chunk = (limit - request_header_bytes) / 8 * 8;
    size_t offset = 0;
    // The test comes last so that an empty stub still yields one PDU, flagged both first and last.
    do {
        const size_t n = std::min(chunk, stub.size() - offset);
        uint8_t flags = 0;
        if (offset == 0) flags |= first_frag;
        if (offset + n == stub.size()) flags |= last_frag;
        const size_t at = start(out, type, flags, call_id);
        append_le32(out, static_cast<uint32_t>(stub.size() - offset));  // alloc_hint: what is left
        append_le16(out, context_id);
        // Both branches write two bytes, so the stub starts at offset 24 in either type.
        if (type == request) {
            append_le16(out, opnum);
        } else {
            out->push_back(0);  // cancel count
            out->push_back(0);
        }
        out->insert(out->end(), stub.begin() + offset, stub.begin() + offset + n);
        finish(out, at);
        offset += n;
    } while (offset < stub.size());
}

}  // namespace

// Reads only bytes 8 and 9, so a reader can learn how much to wait for before the fragment is
// complete.
uint16_t declared_length(const uint8_t* first16) {
    return load_le16(first16 + 8);
}

bool parse_header(std::span<const uint8_t> fragment, header* h) {
    if (fragment.size() < header_bytes) return false;
    const uint8_t* p = fragment.data();
    // Minor versions 0 and 1 both pass.
    if (p[0] != kVersion || p[1] > 1) return false;
    if (p[4] != kDrepLittleEndianAscii || p[5] != 0) return false;
    h->type = p[2];
    h->flags = p[3];
    h->frag_length = load_le16(p + 8);
    h->auth_length = load_le16(p + 10);
    h->call_id = load_le32(p + 12);
    // The subtraction cannot wrap: the first test has already tied frag_length to a size of at
    // least header_bytes. On false here, *h has been filled in all the same.
    return h->frag_length == fragment.size() && h->auth_length <= h->frag_length - header_bytes;
}

bool parse_bind(std::span<const uint8_t> fragment, bind_body* body) {
    cursor c(fragment, header_bytes);
    if (!c.has(12)) return false;
    const uint8_t* p = c.take(12);
    body->max_xmit_frag = load_le16(p);
    body->max_recv_frag = load_le16(p + 2);
    body->assoc_group = load_le32(p + 4);
    const uint8_t count = p[8];
    body->items.clear();
    for (uint8_t i = 0; i < count; ++i) {
        if (!c.has(4 + kSyntaxBytes)) return false;
        const uint8_t* item = c.take(4 + kSyntaxBytes);
        context_item ci;
        ci.id = load_le16(item);
        const uint8_t transfers = item[2];
        ci.abstract_syntax = load_syntax(item + 4);
        // One check covers the whole list, at most 255 * 20 = 5100 bytes, so the takes in the loop
        // need none of their own.
        if (!c.has(transfers * kSyntaxBytes)) return false;
        for (uint8_t t = 0; t < transfers; ++t)
            ci.transfer_syntaxes.push_back(load_syntax(c.take(kSyntaxBytes)));
        body->items.push_back(std::move(ci));
    }
    return true;
}

bool parse_bind_ack(std::span<const uint8_t> fragment, bind_ack_body* body) {
    cursor c(fragment, header_bytes);
    if (!c.has(10)) return false;
    const uint8_t* p = c.take(10);
    body->max_xmit_frag = load_le16(p);
    body->max_recv_frag = load_le16(p + 2);
    body->assoc_group = load_le32(p + 4);
    const uint16_t address_length = load_le16(p + 8);
    if (!c.has(address_length)) return false;
    c.take(address_length);
    // The result list starts on a 4-byte boundary counted from the fragment's start. With no
    // address the position is 16 + 10 = 26 and pad is 2; after a 7-byte address it is 33 and pad
    // is 3.
    const size_t pad = (4 - c.pos() % 4) % 4;
    if (!c.has(pad + 4)) return false;
    c.take(pad);
    const uint8_t count = c.take(4)[0];
    body->results.clear();
    for (uint8_t i = 0; i < count; ++i) {
        if (!c.has(4 + kSyntaxBytes)) return false;
        const uint8_t* r = c.take(4 + kSyntaxBytes);
        body->results.push_back({load_le16(r), load_le16(r + 2), load_syntax(r + 4)});
    }
    return true;
}

bool parse_bind_nak(std::span<const uint8_t> fragment, uint16_t* reason) {
    if (fragment.size() < header_bytes + 2) return false;
    *reason = load_le16(fragment.data() + header_bytes);
    return true;
}

bool parse_request(std::span<const uint8_t> fragment, request_body* body) {
    cursor c(fragment, header_bytes);
    if (!c.has(8)) return false;
    const uint8_t* p = c.take(8);
    body->alloc_hint = load_le32(p);
    body->context_id = load_le16(p + 4);
    body->opnum = load_le16(p + 6);
    // fragment[3] is the header's flags byte. The optional UUID sits between the fixed fields and
    // the stub, so it must be skipped or it would be taken for stub data.
    if (fragment[3] & object_uuid) {
        if (!c.has(16)) return false;
        c.take(16);
    }
    body->stub = c.rest();
    return true;
}

bool parse_response(std::span<const uint8_t> fragment, response_body* body) {
    cursor c(fragment, header_bytes);
    if (!c.has(8)) return false;
    const uint8_t* p = c.take(8);
    body->alloc_hint = load_le32(p);
    body->context_id = load_le16(p + 4);
    body->stub = c.rest();
    return true;
}

bool parse_fault(std::span<const uint8_t> fragment, uint32_t* status) {
    if (fragment.size() < request_header_bytes + 4) return false;
    *status = load_le32(fragment.data() + request_header_bytes);
    return true;
}

void append_bind(std::vector<uint8_t>* out, uint32_t call_id, const bind_body& body) {
    const size_t at = start(out, bind, first_frag | last_frag, call_id);
    append_le16(out, body.max_xmit_frag);
    append_le16(out, body.max_recv_frag);
    append_le32(out, body.assoc_group);
    // The count is one byte, so a bind can declare at most 255 items; the same goes for the
    // transfer syntaxes of an item.
    out->insert(out->end(), {static_cast<uint8_t>(body.items.size()), 0, 0, 0});
    for (const context_item& item : body.items) {
        append_le16(out, item.id);
        out->insert(out->end(), {static_cast<uint8_t>(item.transfer_syntaxes.size()), 0});
        append_syntax(out, item.abstract_syntax);
        for (const rpc_syntax_id& t : item.transfer_syntaxes)
            append_syntax(out, t);
    }
    finish(out, at);
}

void append_bind_ack(std::vector<uint8_t>* out, uint32_t call_id, const bind_ack_body& body,
                     std::string_view secondary_address) {
    const size_t at = start(out, bind_ack, first_frag | last_frag, call_id);
    append_le16(out, body.max_xmit_frag);
    append_le16(out, body.max_recv_frag);
    append_le32(out, body.assoc_group);
    if (secondary_address.empty()) {
        append_le16(out, 0);
    } else {
        // The length includes the terminating zero: "ab" is written with length 3. It ends at
        // offset 29, and the padding below brings the results to 32.
        append_le16(out, static_cast<uint16_t>(secondary_address.size() + 1));
        out->insert(out->end(), secondary_address.begin(), secondary_address.end());
        out->push_back(0);
    }
    pad_to_4(out, at);
    out->insert(out->end(), {static_cast<uint8_t>(body.results.size()), 0, 0, 0});
    for (const bind_result& r : body.results) {
        append_le16(out, r.result);
        append_le16(out, r.reason);
        append_syntax(out, r.transfer_syntax);
    }
    finish(out, at);
}

void append_bind_nak(std::vector<uint8_t>* out, uint32_t call_id, uint16_t reason) {
    const size_t at = start(out, bind_nak, first_frag | last_frag, call_id);
    append_le16(out, reason);
    out->insert(out->end(), {1, kVersion, 0});  // the one protocol version spoken here: 5.0
    pad_to_4(out, at);
    finish(out, at);
}

void append_fault(std::vector<uint8_t>* out, uint32_t call_id, uint16_t context_id, uint32_t status,
                  uint8_t extra_flags) {
    const size_t at = start(out, fault, first_frag | last_frag | extra_flags, call_id);
    append_le32(out, 0);  // alloc_hint
    append_le16(out, context_id);
    out->insert(out->end(), {0, 0});  // cancel count, reserved
    // This lands at offset 24, where parse_fault looks for it.
    append_le32(out, status);
    append_le32(out, 0);
    finish(out, at);
}

void append_request(std::vector<uint8_t>* out, uint32_t call_id, uint16_t context_id, uint16_t opnum,
                    std::span<const uint8_t> stub, uint16_t fragment_limit) {
    append_stub_pdus(out, request, call_id, context_id, opnum, stub, fragment_limit);
}

void append_response(std::vector<uint8_t>* out, uint32_t call_id, uint16_t context_id,
                     std::span<const uint8_t> stub, uint16_t fragment_limit) {
    append_stub_pdus(out, response, call_id, context_id, 0, stub, fragment_limit);
}

}  // namespace os::rpc_pdu
