/*
 * Turns the parts that QoS pdus share into bytes and back, and picks single fields out of raw data
 * packets. On encode, qos_pdu_t checks the limits, then writes header, body and parameter table to
 * one stream; decode follows the same order and leaves the table out for version 0. The table
 * hands each value to para_value_t, which handles a type, a count and the elements. The stream
 * keeps its first error, so reads run in groups and good() is asked before their results are
 * stored. The packet functions at the end work on plain bytes instead of a stream.
 */
#include "asproxy/qos_pdu.h"

#include "common/platform/util/byte_order.h"

namespace tvn {

namespace {

// Bytes of one element of each listed type; 0 for any other code.
constexpr uint32_t width_of(uint8_t type) {
    switch (type) {
        case para_value_t::u8:
            return 1;
        case para_value_t::u16:
            return 2;
        case para_value_t::u32:
            return 4;
        case para_value_t::u64:
            return 8;
        default:
            return 0;
    }
}

// The cast picks the stream operator and so the number of bytes written; the default branch is the
// 8-byte case. Callers return before this when the width is 0.
void put_element(pdu_stream_t& s, uint32_t width, uint64_t v) {
    switch (width) {
        case 1:
            s << static_cast<uint8_t>(v);
            break;
        case 2:
            s << static_cast<uint16_t>(v);
            break;
        case 4:
            s << static_cast<uint32_t>(v);
            break;
        default:
            s << v;
            break;
    }
}

// After a failed read the result means nothing, so callers ask good() before they keep it.
uint64_t get_element(pdu_stream_t& s, uint32_t width) {
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    uint64_t d = 0;
    switch (width) {
        case 1:
            s >> a;
            return a;
        case 2:
            s >> b;
            return b;
        case 4:
            s >> c;
            return c;
        default:
            s >> d;
            return d;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

para_value_t para_value_t::scalar(uint8_t type, uint64_t value) {
    para_value_t v;
    v.type_ = type;
    v.scalar_ = value;
    return v;
}

// The count has 16 bits, so the resize cuts the vector to the count that was stored and encode
// never indexes past its end. An empty vector gives count 0, which encodes as a scalar 0.
para_value_t para_value_t::array(uint8_t type, std::vector<uint64_t> values) {
    para_value_t v;
    v.type_ = type;
    v.count_ = static_cast<uint16_t>(values.size());
    v.array_ = std::move(values);
    v.array_.resize(v.count_);
    return v;
}

// Must agree with encode, because qos_pdu_t::length is built on it. A u32 scalar takes 3 + 4 = 7
// bytes, an array of five u16 takes 3 + 10 = 13.
size_t para_value_t::encoded_size() const {
    const uint32_t width = width_of(type_);
    if (width == 0) return 3;
    return 3 + (count_ ? size_t{count_} * width : width);
}

void para_value_t::encode(pdu_stream_t& s) const {
    s << type_ << count_;
    const uint32_t width = width_of(type_);
    if (width == 0) return;
    if (count_ == 0) {
        put_element(s, width, scalar_);
        return;
    }
    for (uint16_t i = 0; i < count_; ++i)
        put_element(s, width, array_[i]);
}

void para_value_t::decode(pdu_stream_t& s) {
    uint8_t type = 0;
    uint16_t count = 0;
    s >> type >> count;
    const uint32_t width = width_of(type);
    // An unlisted type leaves the stream good, so the table still stores the key, with an empty
    // value.
    if (!s.good() || width == 0) return;
    if (count == 0) {
        const uint64_t v = get_element(s, width);
        if (s.good()) *this = scalar(type, v);
        return;
    }
    // A count the datagram cannot hold would have us allocate for bytes that never come.
    if (s.length() < uint64_t{count} * width) {
        // Reading until the stream fails leaves its error set, so the table loop stops instead of
        // taking leftover bytes for the next entry. Three u32 need 12 bytes; with 10 left nothing
        // is allocated and decoding ends here.
        uint8_t sink[64];
        while (s.good())
            s.read(sink, sizeof sink);
        return;
    }
    std::vector<uint64_t> values(count);
    for (uint16_t i = 0; i < count && s.good(); ++i)
        values[i] = get_element(s, width);
    if (s.good()) *this = array(type, std::move(values));
}

// ---------------------------------------------------------------------------------------------

void* dyna_para_table_t::query(uint32_t id, uint32_t version) {
    if (id == iid_queriable && version == iid_queriable_ver) return this;
    // A void pointer carries no type, so the step to the interface's base subobject has to be made
    // before the conversion.
    if (id == iid_dyna_para_table && version == iid_dyna_para_table_ver)
        return static_cast<dyna_para_table_it*>(this);
    return nullptr;
}

bool dyna_para_table_t::get(const std::string& key, para_value_t* value) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    if (value) *value = it->second;
    return true;
}

// An absent key and a stored empty value look alike here; the two-argument get tells them apart.
para_value_t dyna_para_table_t::get(const std::string& key) {
    const auto it = entries_.find(key);
    return it == entries_.end() ? para_value_t() : it->second;
}

// The returned pointer refers to the key inside the map and lasts only as long as that entry.
const char* dyna_para_table_t::first(para_value_t* value) {
    cursor_ = entries_.begin();
    if (cursor_ == entries_.end()) {
        if (value) value->clear();
        return nullptr;
    }
    if (value) *value = cursor_->second;
    return cursor_->first.c_str();
}

// At the end the cursor stays put, so further calls keep returning null. A call before first does
// the same, because the cursor starts at the end.
const char* dyna_para_table_t::next(para_value_t* value) {
    if (cursor_ != entries_.end()) ++cursor_;
    if (cursor_ == entries_.end()) {
        if (value) value->clear();
        return nullptr;
    }
    if (value) *value = cursor_->second;
    return cursor_->first.c_str();
}

// Four bytes for the entry count, and four per key besides its characters. One entry with a
// 5-character key and a u8 scalar takes 4 + 4 + 5 + 4 = 17.
size_t dyna_para_table_t::encoded_size() const {
    size_t n = 4;
    for (const auto& [key, value] : entries_)
        n += 4 + key.size() + value.encoded_size();
    return n;
}

void dyna_para_table_t::encode(pdu_stream_t& s) const {
    s << static_cast<uint32_t>(entries_.size());
    for (const auto& [key, value] : entries_) {
        s << key;
        value.encode(s);
    }
}

void dyna_para_table_t::decode(pdu_stream_t& s) {
    entries_.clear();
    // Clearing destroys the entry the cursor may stand on, so the cursor must be moved off it.
    cursor_ = entries_.end();
    uint32_t count = 0;
    s >> count;
    for (uint32_t i = 0; i < count && s.good(); ++i) {
        std::string key;
        para_value_t value;
        s >> key;
        value.decode(s);
        if (s.good()) entries_.emplace(std::move(key), std::move(value));  // the first value stays
    }
}

// ---------------------------------------------------------------------------------------------

void* pdu_base_t::query(uint32_t id, uint32_t version) {
    if ((id == iid_queriable && version == iid_queriable_ver) ||
        (id == iid_pdu_base && version == iid_pdu_base_ver))
        return this;
    return nullptr;
}

int pdu_base_t::write_header(pdu_stream_t& s, bool skip) const {
    if (skip) return 0;
    uint8_t header[3];
    uint32_t n = 0;
    // Type 300 (0x012c) gives the bytes 0x81 0x2c, type 51 the single byte 0x33. The limit of 128
    // has to match header_length.
    if (type_ >= 128) header[n++] = static_cast<uint8_t>((type_ >> 8) | 0x80);
    header[n++] = static_cast<uint8_t>(type_ & 0xff);
    header[n++] = flags_;
    s.write(header, n);
    return s.result();
}

int pdu_base_t::read_header(pdu_stream_t& s, bool skip) {
    if (skip) return 0;
    uint8_t first = 0, second = 0, flags = 0;
    s >> first;
    if (first & 0x80) s >> second;
    s >> flags;
    if (!s.good()) return s.result();
    // Assigned only once the whole header has arrived, so a short one leaves type and flags as
    // they were. 0x81 0x2c gives 1 << 8 | 0x2c = 300.
    type_ = (first & 0x80) ? static_cast<uint16_t>((first & 0x7f) << 8 | second) : first;
    flags_ = flags;
    return 0;
}

// ---------------------------------------------------------------------------------------------

qos_pdu_t::qos_pdu_t(uint16_t type) : pdu_base_t(type), table_(tvn::make_ref<dyna_para_table_t>()) {
    set_version_1();
}

qos_pdu_t::qos_pdu_t(const pdu_base_t& header)
    : pdu_base_t(header.type()), table_(tvn::make_ref<dyna_para_table_t>()) {
    set_flags(header.flags());
}

// With a 2-byte header, a 10-byte body and an empty table of 4 bytes, the low half is 16 and the
// high half 4.
uint64_t qos_pdu_t::length(bool skip_header) const {
    const uint64_t table = table_ ? table_->encoded_size() : 4;
    return table << 32 | (header_length(skip_header) + body_length() + table);
}

int qos_pdu_t::encode(pdu_stream_t& s, bool skip_header) const {
    if (!within_limits()) return kPduLimit;
    write_header(s, skip_header);
    encode_body(s);
    if (table_)
        table_->encode(s);
    else
        s << uint32_t{0};
    return s.result();
}

int qos_pdu_t::decode(pdu_stream_t& s, bool header_already_read) {
    if (read_header(s, header_already_read) != 0) return s.result();
    if (decode_body(s) == kPduLimit) return kPduLimit;
    // The limit code has to be returned before this point, because the stream itself may still be
    // good then. after_table gets the stream as the table left it, even in error.
    if (s.good() && version() != 0) {
        if (!table_) table_ = tvn::make_ref<dyna_para_table_t>();
        table_->decode(s);
        after_table(s);
    }
    return s.result();
}

// A stored 255 cannot be told from a missing key, and a u8 array counts as another type and gives
// 0.
uint8_t qos_pdu_t::table_u8(const char* key) const {
    para_value_t v;
    if (!table_ || !const_cast<dyna_para_table_t*>(table_.get())->get(key, &v)) return 255;
    return v.type() == para_value_t::u8 && v.count() == 0 ? static_cast<uint8_t>(v.value()) : 0;
}

// ---------------------------------------------------------------------------------------------

bool qos_packet_header_t::read(const uint8_t* bytes, size_t length, qos_packet_header_t* out) {
    if (bytes == nullptr || length < kSize) return false;
    out->byte0 = bytes[0];
    out->byte1 = bytes[1];
    out->sequence = load_be16(bytes + 2);
    out->timestamp = load_be32(bytes + 4);
    out->flags = bytes[8];
    return true;
}

void qos_packet_header_t::write(uint8_t out[kSize]) const {
    out[0] = byte0;
    out[1] = byte1;
    store_be(out + 2, sequence);
    store_be(out + 4, timestamp);
    out[8] = flags;
}

uint32_t probe_header_length(const uint8_t* packet, size_t length) {
    if (packet == nullptr || length == 0) return 0;
    return (packet[0] & 0x80) ? 3 : 2;
}

// The offset byte sits at header + 4, so a 2-byte header needs at least 7 bytes of packet. On
// failure the output is left alone, which is_header_only relies on.
int read_media_offset(const uint8_t* packet, size_t length, uint8_t* offset) {
    const uint32_t header = probe_header_length(packet, length);
    if (header == 0 || offset == nullptr || length < header + 5) return 2;
    *offset = packet[header + 4];
    return 0;
}

// When the offset cannot be read it stays 0, so a short packet gives false and an empty one true.
// The offset is one byte, so packets above 255 bytes are never header only.
bool is_header_only(const uint8_t* packet, size_t length) {
    uint8_t offset = 0;
    read_media_offset(packet, length, &offset);
    return offset == length;
}

bool read_ext_flags(const uint8_t* packet, size_t length, uint8_t* flags) {
    if (packet == nullptr || flags == nullptr || length <= 20) return false;
    *flags = packet[20];
    return true;
}

void ext_offset(int index, uint8_t ext_flags, uint32_t* offset, uint32_t* size) {
    static constexpr uint32_t kSizes[3] = {4, 3, 2};
    *offset = 0;
    *size = 0;
    if ((ext_flags & 7) == 0 || index < 0 || index > 2) return;
    // Only fields whose bits are set take up room: with flags 5, field 2 starts at 21 + 4 = 25,
    // with flags 7 at 21 + 4 + 3 = 28. The wanted field's own bit is not looked at here, so
    // callers test it.
    uint32_t at = 21;
    for (int j = 0; j < index; ++j)
        if (ext_flags & (1u << j)) at += kSizes[j];
    *offset = at;
    *size = kSizes[index];
}

bool read_group_ext(const uint8_t* packet, size_t length, uint8_t ext_flags, uint32_t media_offset,
                    uint16_t* first, uint8_t* count) {
    // The field must end before the media as well as inside the packet. With flags 3 it covers
    // bytes 25 to 27, so both media offset and length must be at least 28.
    uint32_t at = 0, size = 0;
    ext_offset(1, ext_flags, &at, &size);
    if (!(ext_flags & 2) || media_offset < at + size || length < at + size) return false;
    *first = load_be16(packet + at);
    *count = packet[at + 2];
    return true;
}

bool take_abandon_ext(uint8_t* packet, size_t length, uint8_t ext_flags, uint32_t media_offset,
                      uint16_t* sequence) {
    uint32_t at = 0, size = 0;
    ext_offset(2, ext_flags, &at, &size);
    if (!(ext_flags & 4) || media_offset < at + size || length < at + size) return false;
    *sequence = load_be16(packet + at);
    // This changes the caller's packet. A second call still returns true, but with sequence
    // 0x8000, so callers have to treat that value as none.
    packet[at] = 0x80;
    packet[at + 1] = 0x00;
    return true;
}

}  // namespace tvn
