// The reliable layer's packets: ack lists, plain and extended, and the data packet header.
#include "common/platform/tp/rlb.h"

#include "common/platform/util/result.h"

namespace tvn {

// ---- rlb_ack_t

rlb_t::rlb_ack_t::rlb_ack_t(uint8_t type, uint32_t capacity) : rlb_pkg_t(type), capacity_(capacity) {
    // The reserve only saves reallocations; the limit itself is enforced in add_pair and
    // decode_list.
    entries_.reserve(capacity);
}

void rlb_t::rlb_ack_t::reset() {
    count_ = 0;
    entries_.clear();
}

int rlb_t::rlb_ack_t::add_pair(uint16_t first, uint16_t last) {
    // Both bounds count single entries, not pairs. With a capacity of 256 the second one decides:
    // from 252 entries one more pair gives 254, but the next would need 256, which the one-byte
    // count_ cannot hold.
    if (count_ + 2u > capacity_ || count_ + 2u > 255) return rc::queue_full;
    entries_.push_back(first);
    entries_.push_back(last);
    count_ = static_cast<uint8_t>(count_ + 2);
    return rc::ok;
}

int rlb_t::rlb_ack_t::encode(pdu_stream_t& out) const {
    out << type_;
    return encode_list(out);
}

// The type byte that encode writes is not read back here, so the caller must have consumed it
// already.
int rlb_t::rlb_ack_t::decode(pdu_stream_t& in) {
    return decode_list(in);
}

int rlb_t::rlb_ack_t::encode_list(pdu_stream_t& out) const {
    out << count_;
    for (uint16_t e : entries_)
        out << e;
    return out.result();
}

int rlb_t::rlb_ack_t::decode_list(pdu_stream_t& in) {
    reset();
    uint8_t n = 0;
    if (!(in >> n).good()) return in.result();
    // Pairs only, and never more than the list can hold.
    if ((n & 1) || n >= capacity_) return rc::system_failure;
    // Six entries need 12 bytes; a shorter packet is refused before any entry is stored.
    if (in.length() < 2u * n) return rc::too_short;
    for (uint8_t i = 0; i < n; ++i) {
        uint16_t e = 0;
        if (!(in >> e).good()) return in.result();
        entries_.push_back(e);
    }
    // Set last, so a decode that fails on the way leaves count_ at the 0 from reset.
    count_ = n;
    return rc::ok;
}

// ---- rlb_ack_ext_t

rlb_t::rlb_ack_ext_t::rlb_ack_ext_t() : rlb_ack_t(kTypeAck, 256) {}

void rlb_t::rlb_ack_ext_t::reset() {
    rlb_ack_t::reset();
    words_[0] = words_[1] = 0;
    extension_->clear();
}

uint32_t rlb_t::rlb_ack_ext_t::list_size() const {
    // Three pairs are six entries: 1 count byte + 12 + 4 for the two words = 17, plus the
    // extension. The type byte is not included.
    return 1 + 2u * count_ + (count_ ? 4 : 0) + extension_->size();
}

int rlb_t::rlb_ack_ext_t::encode(pdu_stream_t& out) const {
    out << type_;
    return encode_ext_list(out);
}

int rlb_t::rlb_ack_ext_t::decode(pdu_stream_t& in) {
    return decode_ext_list(in);
}

int rlb_t::rlb_ack_ext_t::encode_ext_list(pdu_stream_t& out) const {
    if (int r = encode_list(out)) return r;
    // The two words exist only behind a non-empty list. decode_ext_list and list_size use the same
    // condition, so all three must change together.
    if (count_) out << uint16_t{0} << uint16_t{0};
    if (!out.good()) return out.result();
    return extension_->encode(out);
}

int rlb_t::rlb_ack_ext_t::decode_ext_list(pdu_stream_t& in) {
    if (int r = decode_list(in)) return r;
    words_[0] = words_[1] = 0;
    if (count_ && !(in >> words_[0] >> words_[1]).good()) return in.result();
    return extension_->decode(in);
}

// ---- rlb_data_t

uint32_t rlb_t::rlb_data_t::header_size(bool timestamps) const {
    // Type, optional timestamp and sequence, so 5 or 3 bytes; the acks that encode_header appends
    // are not counted.
    return 1 + (timestamps ? 2 : 0) + 2;
}

int rlb_t::rlb_data_t::encode_header(pdu_stream_t& out, uint8_t type, bool timestamps, uint16_t timestamp,
                                     uint16_t sequence) const {
    out << type;
    if (timestamps) out << timestamp;
    out << sequence;
    if (!out.good()) return out.result();
    return encode_acks(out);
}

int rlb_t::rlb_data_t::decode_header(pdu_stream_t& in, bool timestamps) {
    timestamp_ = 0;
    // Nothing read here tells whether a timestamp is present, so the flag must match the one used
    // for encoding. Otherwise the timestamp's two bytes would be taken for the sequence.
    if (timestamps && !(in >> timestamp_).good()) return in.result();
    if (!(in >> sequence_).good()) return in.result();
    return decode_acks(in);
}

}  // namespace tvn
