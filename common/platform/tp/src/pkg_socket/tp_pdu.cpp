/*
 * Writes the parts of a transport pdu to a message chain and reads them back: the type, the fixed
 * fields of keep-alive, close and data pdus, and an extension of flags, typed entries and padding.
 * Keep-alive and data encoding put the type on the chain through the header object, then their own
 * fields through a new stream, so the order of calls is the order on the wire. The decode methods
 * for these bodies start behind the type, which must be taken off first. Early returns of the form
 * if (int r = ...) rely on rc::ok being 0.
 */
#include "common/platform/tp/src/pkg_socket/tp_pdu.h"

#include <cstring>

#include "common/platform/util/result.h"

namespace tvn {

// ---- varints

uint32_t varint_size(uint32_t value) {
    // Must agree with write_varint(), because size() uses it to foretell what encode() writes. A
    // byte carries 7 bits: 127 takes one, 300 two, the largest value five, and 0 still one.
    uint32_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

void write_varint(pdu_stream_t& out, uint32_t value) {
    while (value >= 0x80) {
        // The cast keeps the low byte, whose top bit says that more follow: 300 goes out as 0xAC,
        // 0x02.
        out << static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    out << static_cast<uint8_t>(value);
}

int read_varint(pdu_stream_t& in, uint32_t* value) {
    // Five groups of 7 bits make 35, more than uint32_t holds, so the sum is wider and is checked
    // at the end. A fifth byte with its top bit set is refused, and value is written only on
    // success.
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i) {
        uint8_t byte = 0;
        if (!(in >> byte).good()) return in.result();
        v |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            if (v > UINT32_MAX) return rc::system_failure;
            *value = static_cast<uint32_t>(v);
            return rc::ok;
        }
    }
    return rc::system_failure;
}

// ---- header

int tp_pdu_base_t::encode_type(msg_db_t* chain) {
    pdu_stream_t out(chain);
    out << type_;
    return out.result();
}

int tp_pdu_base_t::decode_type(msg_db_t* chain) {
    pdu_stream_t in(chain);
    in >> type_;
    return in.result();
}

// decode_options() clears the flags and options but not the check fields, so an object that reads
// a second pdu needs this call first. The type stays.
void tp_pdu_base_t::reset() {
    flags_.clear();
    options_.clear();
    check_offset_ = check_remainder_ = 0;
    has_check_ = false;
}

int tp_pdu_base_t::push_option(uint8_t type, const uint8_t* value, uint8_t length) {
    // The count goes out as a single byte.
    if (options_.size() >= 255) return rc::system_failure;
    if (length && !value) return rc::bad_argument;
    tp_option_t& o = options_.emplace_back();
    o.type = type;
    o.length = length;
    if (length) std::memcpy(o.value, value, length);
    return rc::ok;
}

// The first of several options with one type wins; a null out just asks whether it is there.
bool tp_pdu_base_t::find_option(uint8_t type, tp_option_t* out) const {
    for (const tp_option_t& o : options_) {
        if (o.type != type) continue;
        if (out) *out = o;
        return true;
    }
    return false;
}

// Answers the bytes written, or 0 with the buffer untouched when flags, buffer or room are
// missing. One flag and one option of 4 bytes need 1 + 1 + 2 + 4 = 8, with the value at offset 4.
// Flags go out as stored, so each but the last must carry 0x80 for decode_options() to find their
// end.
uint32_t tp_pdu_base_t::encode_options(uint8_t* buffer, uint32_t capacity) {
    if (flags_.empty() || !buffer) return 0;
    uint32_t need = static_cast<uint32_t>(flags_.size()) + 1;
    for (const tp_option_t& o : options_)
        need += 2u + o.length;
    if (need > capacity) return 0;
    uint32_t at = 0;
    for (uint8_t f : flags_)
        buffer[at++] = f;
    buffer[at++] = static_cast<uint8_t>(options_.size());
    for (const tp_option_t& o : options_) {
        buffer[at++] = o.type;
        buffer[at++] = o.length;
        if (o.type == kOptionCheck) check_offset_ = at;
        std::memcpy(buffer + at, o.value, o.length);
        at += o.length;
    }
    return at;
}

// Bytes behind the last option are ignored. A failure leaves the lists partly filled, so they
// count only with rc::ok.
int tp_pdu_base_t::decode_options(const uint8_t* buffer, uint32_t length) {
    if (!buffer && length) return rc::bad_argument;
    flags_.clear();
    options_.clear();
    uint32_t at = 0;
    uint8_t byte = 0;
    do {
        if (at >= length) return rc::too_short;
        byte = buffer[at++];
        flags_.push_back(byte);
    } while (byte & 0x80);
    if (at >= length) return rc::too_short;
    const uint32_t count = buffer[at++];
    for (uint32_t i = 0; i < count; ++i) {
        // at never passes length, so this subtraction cannot wrap.
        if (length - at < 2) return rc::too_short;
        tp_option_t& o = options_.emplace_back();
        o.type = buffer[at++];
        o.length = buffer[at++];
        if (o.type == kOptionCheck) {
            // Measured to the end of the buffer and including the check value, whereas
            // encode_options() records an offset from the front.
            check_remainder_ = length - at;
            has_check_ = true;
        }
        if (length - at < o.length) return rc::too_short;
        std::memcpy(o.value, buffer + at, o.length);
        at += o.length;
    }
    return rc::ok;
}

int pdu_with_length_t::encode_type(msg_db_t* chain) {
    pdu_stream_t out(chain);
    out << type_;
    if (!out.good()) return out.result();
    out << length_;
    // A failed length answers system_failure, while a failed type passes on the stream's own code.
    return out.good() ? rc::ok : rc::system_failure;
}

int pdu_with_length_t::decode_type(msg_db_t* chain) {
    pdu_stream_t in(chain);
    in >> type_;
    if (!in.good()) return in.result();
    in >> length_;
    return in.good() ? rc::ok : rc::system_failure;
}

// ---- extension

int tp_pdu_extension_t::add_flag(uint8_t flag) {
    if (flags_.size() >= kMaxFlags) return rc::system_failure;
    flags_.push_back(flag);
    return rc::ok;
}

int tp_pdu_extension_t::first_flag(uint8_t* flag) const {
    if (flags_.empty()) return rc::not_found;
    *flag = flags_.front();
    return rc::ok;
}

int tp_pdu_extension_t::set_first_flag(uint8_t flag) {
    if (flags_.empty()) return rc::not_found;
    flags_.front() = flag;
    return rc::ok;
}

// The entry refers to the caller's block and makes no copy. Type 0 must not be used, since
// decode() takes it for the end of the list. Entries go out only when the first flag has kFlagTlv,
// which this method does not set.
int tp_pdu_extension_t::add_entry(uint32_t type, data_block_t* value) {
    if (!value || static_cast<uint32_t>(value->size()) > kMaxValue) return rc::bad_argument;
    if (entries_.size() >= kMaxEntries) return rc::system_failure;
    entries_.push_back({type, ref_auto_ptr<data_block_t>(value)});
    return rc::ok;
}

int tp_pdu_extension_t::add_check_entry() {
    if (flags_.empty()) {
        flags_.push_back(kFlagTlv);
    } else {
        // Adds the bit and keeps the others, since encode() would otherwise skip the entries.
        flags_.front() |= kFlagTlv;
    }
    ref_auto_ptr<data_block_t> zeros(data_block_t::create(kCheckLength));
    if (!zeros || zeros->size() != static_cast<int32_t>(kCheckLength)) return rc::system_failure;
    // The value goes out as zeros, and encode() notes in check_position_ where it starts.
    std::memset(zeros->data(), 0, kCheckLength);
    return add_entry(kOptionCheck, zeros.get());
}

int tp_pdu_extension_t::find_length(uint32_t type, uint32_t* length) const {
    const data_block_t* b = find(type);
    if (!b) return rc::not_found;
    *length = static_cast<uint32_t>(b->size());
    return rc::ok;
}

// Compares low bytes only, so 0x101 finds an entry of type 0x01, and the first match wins. The
// pointer is borrowed from the entry, which clear() and decode() drop.
data_block_t* tp_pdu_extension_t::find(uint32_t type) const {
    for (const entry_t& e : entries_)
        if ((e.type & 0xFF) == (type & 0xFF)) return e.value.get();
    return nullptr;
}

int tp_pdu_extension_t::set_padding(uint32_t length) {
    // Once a non-zero padding is set, further calls fail until clear(). It is written only if the
    // first flag has kFlagPadding, which the caller sets.
    if (length > kMaxValue || padding_.buffer) return rc::system_failure;
    if (length) {
        data_block_t* zeros = data_block_t::create(static_cast<int32_t>(length));
        ref_auto_ptr<data_block_t> held(zeros);
        if (!zeros || zeros->size() != static_cast<int32_t>(length)) return rc::system_failure;
        std::memset(zeros->data(), 0, length);
        padding_.buffer = std::move(held);
    }
    padding_.length = length;
    return rc::ok;
}

void tp_pdu_extension_t::clear() {
    flags_.clear();
    entries_.clear();
    padding_ = {};
    check_position_ = check_remainder_ = 0;
    has_check_ = false;
}

// Mirrors encode() and must change with it. One flag with kFlagTlv and one entry of a type below
// 128 with 4 bytes make 1 + 1 + 1 + 4 + 1 = 8, the last being the closing type 0. Padding of 200
// adds 2 + 200.
uint32_t tp_pdu_extension_t::size() const {
    if (flags_.empty()) return 1;
    uint32_t n = static_cast<uint32_t>(flags_.size());
    if (flags_.front() & kFlagTlv) {
        for (const entry_t& e : entries_) {
            const uint32_t len = static_cast<uint32_t>(e.value->size());
            n += varint_size(e.type) + varint_size(len) + len;
        }
        n += 1;
    }
    if (flags_.front() & kFlagPadding) n += varint_size(padding_.length) + padding_.length;
    return n;
}

int tp_pdu_extension_t::encode(pdu_stream_t& out) {
    // decode() expects at least one flag byte, so an empty extension goes out as a single 0, the 1
    // that size() answers.
    if (flags_.empty()) flags_.push_back(0);
    for (uint8_t f : flags_)
        out << f;
    if (flags_.front() & kFlagTlv) {
        for (const entry_t& e : entries_) {
            const uint32_t len = static_cast<uint32_t>(e.value->size());
            write_varint(out, e.type);
            write_varint(out, len);
            if (e.type == kOptionCheck) check_position_ = out.length();
            if (len) out.write(e.value->data(), len);
        }
        write_varint(out, 0);
    }
    if (flags_.front() & kFlagPadding) {
        write_varint(out, padding_.length);
        if (padding_.length) {
            if (padding_.buffer) {
                out.write(padding_.buffer->data(), padding_.length);
            } else {
                static const uint8_t kZeros[256] = {};
                for (uint32_t left = padding_.length; left && out.good();) {
                    const uint32_t n = left < sizeof kZeros ? left : sizeof kZeros;
                    out.write(kZeros, n);
                    left -= n;
                }
            }
        }
    }
    return out.result();
}

namespace {

// A data block of exactly length bytes read from in; the length is checked against what the
// chain holds before anything is allocated.
int read_block(pdu_stream_t& in, uint32_t length, ref_auto_ptr<data_block_t>* out) {
    if (in.length() < length) return rc::too_short;
    ref_auto_ptr<data_block_t> b(data_block_t::create(static_cast<int32_t>(length)));
    if (!b || b->size() != static_cast<int32_t>(length)) return rc::system_failure;
    if (length && !in.read(b->data(), length).good()) return in.result();
    *out = std::move(b);
    return rc::ok;
}

}  // namespace

int tp_pdu_extension_t::decode(pdu_stream_t& in) {
    // An extension used again keeps nothing of the pdu before. After a failure it holds the part
    // read so far.
    clear();
    uint8_t byte = 0;
    do {
        if (!(in >> byte).good()) return in.result();
        if (flags_.size() >= kMaxFlags) return rc::system_failure;
        flags_.push_back(byte);
    } while (byte & 0x80);

    if (flags_.front() & kFlagTlv) {
        uint32_t type = 0;
        if (int r = read_varint(in, &type)) return r;
        while (type != 0) {
            uint32_t length = 0;
            if (int r = read_varint(in, &length)) return r;
            // Both limits come before read_block(), so they bound the number and size of the
            // blocks a pdu can cause.
            if (length > kMaxValue) return rc::system_failure;
            if (entries_.size() >= kMaxEntries) return rc::system_failure;
            if (type == kOptionCheck) {
                // Taken before the value is read, so it counts the check value and what follows
                // it.
                check_remainder_ = in.length();
                has_check_ = true;
            }
            ref_auto_ptr<data_block_t> value;
            if (int r = read_block(in, length, &value)) return r;
            entries_.push_back({type, std::move(value)});
            if (int r = read_varint(in, &type)) return r;
        }
    }
    if (flags_.front() & kFlagPadding) {
        uint32_t length = 0;
        if (int r = read_varint(in, &length)) return r;
        if (length > kMaxValue) return rc::system_failure;
        if (length) {
            if (int r = read_block(in, length, &padding_.buffer)) return r;
        }
        padding_.length = length;
    }
    return rc::ok;
}

// ---- keep-alive

int pdu_keepalive_t::encode_fixed(pdu_stream_t& out, uint32_t send_time, uint32_t sequence,
                                  uint32_t channel_id) {
    // The sequence precedes the time on the wire, though the parameters come the other way round;
    // decode_fixed() reads in this order.
    out << sequence << send_time << channel_id;
    return out.result();
}

int pdu_keepalive_t::decode_fixed(pdu_stream_t& in) {
    // Read into locals first, so a short pdu leaves the fields as they were.
    uint32_t seq = 0, time = 0, channel = 0;
    in >> seq >> time >> channel;
    if (!in.good()) return in.result();
    sequence_ = seq;
    send_time_ = time;
    channel_id_ = channel;
    return rc::ok;
}

int pdu_keepalive_t::encode(msg_db_t* chain, uint32_t send_time, uint32_t sequence, uint32_t channel_id) {
    if (!header_) return rc::bad_argument;
    if (int r = header_->encode_type(chain)) return r;
    pdu_stream_t out(chain);
    return encode_fixed(out, send_time, sequence, channel_id);
}

int pdu_keepalive_t::decode(msg_db_t* chain) {
    pdu_stream_t in(chain);
    return decode_fixed(in);
}

pdu_keepalive_resp_t::pdu_keepalive_resp_t(tp_pdu_base_t* header, const pdu_keepalive_t& received)
    : pdu_keepalive_t(header) {
    // pdu_keepalive_t::encode() writes its arguments, not these fields, so a caller that echoes
    // them has to pass them in.
    sequence_ = received.sequence();
    send_time_ = received.send_time();
    channel_id_ = received.channel_id();
}

template <class Base>
int pdu_keepalive_ext_base_t<Base>::encode(msg_db_t* chain, uint32_t send_time, uint32_t sequence,
                                           uint32_t channel_id) {
    // Tested first, so a missing extension leaves the chain untouched.
    if (!extension_) return rc::system_failure;
    if (int r = Base::encode(chain, send_time, sequence, channel_id)) return r;
    pdu_stream_t out(chain);
    return extension_->encode(out);
}

template <class Base>
int pdu_keepalive_ext_base_t<Base>::decode(msg_db_t* chain) {
    if (!extension_) return rc::system_failure;
    pdu_stream_t in(chain);
    // One stream reads both parts, so the extension starts right behind the channel id.
    if (int r = this->decode_fixed(in)) return r;
    return extension_->decode(in);
}

// The template bodies are in this file, so a further base needs its own line here, or its users
// will not link.
template class pdu_keepalive_ext_base_t<pdu_keepalive_t>;
template class pdu_keepalive_ext_base_t<pdu_keepalive_resp_t>;

// ---- close

int pdu_close_t::encode(msg_db_t* chain) {
    pdu_stream_t out(chain);
    // Unlike the keep-alive, this writes no type; the caller has to put it on the chain before.
    out << reason_;
    return out.result();
}

int pdu_close_t::decode(msg_db_t* chain) {
    pdu_stream_t in(chain);
    uint32_t reason = 0;
    if ((in >> reason).good()) reason_ = reason;
    return in.result();
}

int pdu_close_ext_t::encode(msg_db_t* chain) {
    if (!extension_) return rc::system_failure;
    pdu_stream_t out(chain);
    // Starts with the same reason field as the plain close and adds the channel id and the
    // extension.
    out << reason_ << channel_id_;
    if (!out.good()) return out.result();
    return extension_->encode(out);
}

int pdu_close_ext_t::decode(msg_db_t* chain) {
    if (!extension_) return rc::system_failure;
    pdu_stream_t in(chain);
    uint32_t reason = 0, channel = 0;
    in >> reason >> channel;
    if (!in.good()) return in.result();
    reason_ = reason;
    channel_id_ = channel;
    return extension_->decode(in);
}

// ---- data header

int pdu_data_header_t::encode(msg_db_t* chain, uint16_t sequence, uint32_t channel_id) {
    if (!header_) return rc::bad_argument;
    if (int r = header_->encode_type(chain)) return r;
    pdu_stream_t out(chain);
    out << sequence << channel_id;
    if (!out.good()) return out.result();
    // Stored once the fixed part is written; a failing extension does not undo it.
    sequence_ = sequence;
    channel_id_ = channel_id;
    return extension_->encode(out);
}

int pdu_data_header_t::decode(msg_db_t* chain) {
    pdu_stream_t in(chain);
    uint16_t seq = 0;
    uint32_t channel = 0;
    in >> seq >> channel;
    if (!in.good()) return in.result();
    // Set before the extension is read, so a failure there leaves new fields beside a partial
    // extension.
    sequence_ = seq;
    channel_id_ = channel;
    return extension_->decode(in);
}

}  // namespace tvn
