// What every QoS pdu of the share data connection has in common: the header with its
// variable-length type, tagged parameter values and the parameter table every pdu carries
// at its end, and the readers that pick single fields out of a received data packet.
//
// All integers are big-endian; encoding and decoding run over tvn::pdu_stream_t, whose first
// error sticks (11 short, 12 not writable, 2 null data), and every operation answers the
// stream's code at its end. A pdu limit that is violated answers -1 instead (Part of each
// pdu's own description in qos_pdus.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/platform/util/pdu_stream.h"
#include "common/platform/util/ref_count.h"

namespace tvn {

inline constexpr int kPduLimit = -1;  // a field outside the pdu's limits
inline constexpr uint32_t iid_pdu_base = 0x8202069e;
inline constexpr uint32_t iid_pdu_base_ver = 10;
inline constexpr uint32_t iid_dyna_para_table = 0x0e822c27;
inline constexpr uint32_t iid_dyna_para_table_ver = 2;

// A tagged value: empty, or an unsigned scalar of 8, 16, 32 or 64 bits, or an array of them
// (an 8-bit array is a byte string). Copies are deep.
class para_value_t {
public:
    enum : uint8_t { empty = 0, u8 = 1, u16 = 2, u32 = 3, u64 = 4 };

    para_value_t() = default;
    static para_value_t scalar(uint8_t type, uint64_t value);
    static para_value_t array(uint8_t type, std::vector<uint64_t> values);

    uint8_t type() const { return type_; }
    uint16_t count() const { return count_; }  // 0 for a scalar
    uint64_t value() const { return scalar_; }
    const std::vector<uint64_t>& elements() const { return array_; }
    void clear() { *this = para_value_t(); }

    size_t encoded_size() const;
    void encode(pdu_stream_t& s) const;
    // Replaces the value. An unlisted type code leaves the value as it was and reads nothing
    // after its count. An array is made only once the stream holds all of its bytes.
    void decode(pdu_stream_t& s);

    bool operator==(const para_value_t&) const = default;

private:
    uint8_t type_ = empty;
    uint16_t count_ = 0;
    uint64_t scalar_ = 0;
    std::vector<uint64_t> array_;
};

class dyna_para_table_it : public queriable_it {
public:
    virtual uint32_t size() = 0;
    virtual void set(const std::string& key, const para_value_t& value) = 0;
    virtual bool get(const std::string& key, para_value_t* value) = 0;
    virtual para_value_t get(const std::string& key) = 0;  // empty when absent
    virtual void erase(const std::string& key) = 0;
    // The cursor: the first key or the next one, with its value; null (and an empty value)
    // when there is none.
    virtual const char* first(para_value_t* value) = 0;
    virtual const char* next(para_value_t* value) = 0;
    virtual bool has(const std::string& key) = 0;

protected:
    ~dyna_para_table_it() = default;
};

// Keys in plain byte order.
class dyna_para_table_t final : public ref_count_t<null_lock>, public dyna_para_table_it {
public:
    void* query(uint32_t id, uint32_t version) override;
    uint32_t size() override { return static_cast<uint32_t>(entries_.size()); }
    void set(const std::string& key, const para_value_t& value) override { entries_[key] = value; }
    bool get(const std::string& key, para_value_t* value) override;
    para_value_t get(const std::string& key) override;
    void erase(const std::string& key) override { entries_.erase(key); }
    const char* first(para_value_t* value) override;
    const char* next(para_value_t* value) override;
    bool has(const std::string& key) override { return entries_.count(key) != 0; }

    size_t encoded_size() const;
    void encode(pdu_stream_t& s) const;
    // Empties the table, then inserts entry by entry while the stream is good; a key that
    // arrives again keeps its first value.
    void decode(pdu_stream_t& s);

private:
    std::map<std::string, para_value_t> entries_;
    std::map<std::string, para_value_t>::iterator cursor_ = entries_.end();
};

// The header: the type (15 bits; one byte below 128, else two with bit 7 set in the first),
// then the flags byte whose low 5 bits are the version.
class pdu_base_t {
public:
    static constexpr uint16_t kMaxType = 32767;

    explicit pdu_base_t(uint16_t type = 0) { set_type(type); }
    virtual ~pdu_base_t() = default;
    virtual void* query(uint32_t id, uint32_t version);

    uint16_t type() const { return type_; }
    void set_type(uint16_t type) { type_ = (type & 0x8000) ? kMaxType : type; }
    uint8_t flags() const { return flags_; }
    void set_flags(uint8_t flags) { flags_ = flags; }
    uint8_t version() const { return flags_ & 0x1f; }
    void set_version_1() { flags_ = static_cast<uint8_t>((flags_ & 0xe0) | 1); }

    uint32_t header_length(bool skip) const { return skip ? 0 : (type_ < 128 ? 2 : 3); }
    int write_header(pdu_stream_t& s, bool skip) const;
    int read_header(pdu_stream_t& s, bool skip);

private:
    uint16_t type_ = 0;
    uint8_t flags_ = 1;
};

// A QoS pdu: a header, its own body, then its parameter table (written as 0 entries when it
// has none; read only when the version is not 0).
class qos_pdu_t : public pdu_base_t {
public:
    explicit qos_pdu_t(uint16_t type);
    // Takes the type and flags of a header that was already read.
    explicit qos_pdu_t(const pdu_base_t& header);

    // Low 32 bits: the bytes encode writes (an upper bound for receiver reports); high 32
    // bits: the table's share of them.
    virtual uint64_t length(bool skip_header) const;
    virtual int encode(pdu_stream_t& s, bool skip_header) const;
    virtual int decode(pdu_stream_t& s, bool header_already_read);

    dyna_para_table_t* table() { return table_.get(); }
    const dyna_para_table_t* table() const { return table_.get(); }

protected:
    virtual uint32_t body_length() const = 0;
    // Checked before anything is written.
    virtual bool within_limits() const { return true; }
    virtual void encode_body(pdu_stream_t& s) const = 0;
    // -1 as soon as a field outside the limits has been read, else the stream's code.
    virtual int decode_body(pdu_stream_t& s) = 0;
    // What a pdu reads after its table (nothing but type 51 has anything there).
    virtual void after_table(pdu_stream_t&) {}

    // An 8-bit table value: 255 when the key is missing, 0 when it holds another type.
    uint8_t table_u8(const char* key) const;

private:
    ref_auto_ptr<dyna_para_table_t> table_;
};

// The QoS header of a media packet: five fields in nine bytes after the channel byte.
struct qos_packet_header_t {
    static constexpr size_t kSize = 9;
    uint8_t byte0 = 0;  // bit 1 report selector, bits 2-4 stream, bits 5-7 class
    uint8_t byte1 = 0;  // the sender's NACK interval unit
    uint16_t sequence = 0;
    uint32_t timestamp = 0;  // sender time in ms
    uint8_t flags = 0;       // bit 0 retransmitted, bit 1 loss-controlled, bit 2 abandon extension

    uint8_t stream() const { return (byte0 >> 2) & 7; }
    uint8_t packet_class() const { return byte0 >> 5; }
    bool class_report() const { return (byte0 & 2) != 0; }
    bool retransmitted() const { return (flags & 1) != 0; }
    bool loss_controlled() const { return (flags & 2) != 0; }
    bool has_abandon() const { return (flags & 4) != 0; }

    // False when fewer than nine bytes are given.
    static bool read(const uint8_t* bytes, size_t length, qos_packet_header_t* out);
    void write(uint8_t out[kSize]) const;
};

// Readers of a data packet seen as a data pdu: a pdu header, at header length + 4 the offset
// of the media inside the pdu, at 20 the extension flags, extension fields from 21 (field 0 of
// 4 bytes, field 1 of 3, field 2 of 2, each present when its flag bit is set). Every reader
// stays inside the given length.
uint32_t probe_header_length(const uint8_t* packet, size_t length);            // 3, 2, or 0 for none
int read_media_offset(const uint8_t* packet, size_t length, uint8_t* offset);  // 0, or 2
bool is_header_only(const uint8_t* packet, size_t length);
bool read_ext_flags(const uint8_t* packet, size_t length, uint8_t* flags);  // false for 20 bytes or fewer
void ext_offset(int index, uint8_t ext_flags, uint32_t* offset, uint32_t* size);
// The packet's protection group: its first sequence number and its packet count.
bool read_group_ext(const uint8_t* packet, size_t length, uint8_t ext_flags, uint32_t media_offset,
                    uint16_t* first, uint8_t* count);
// A sequence number the sender gives up; the field is then overwritten with 0x8000 (none), so
// the same packet never acts twice.
bool take_abandon_ext(uint8_t* packet, size_t length, uint8_t ext_flags, uint32_t media_offset,
                      uint16_t* sequence);

}  // namespace tvn
