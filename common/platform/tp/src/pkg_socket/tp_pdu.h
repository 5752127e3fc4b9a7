// The package transport's pdus: a header (a type byte, plus a 16-bit body length on stream
// transports) and the keep-alive, keep-alive response, close and data-header bodies, with the
// varint TLV extension that the extended bodies carry. The handshake bodies are in pkg_pdu.h.
//
// Everything is big-endian and goes through pdu_stream_t over message-block chains. Every
// decode is bounded: an extension holds at most 16 flag bytes and 512 entries, a value or a
// padding at most 65535 bytes, a varint at most 5 bytes and 32 bits; nothing is allocated
// before the chain is known to hold the bytes it stands for. A failed decode leaves the pdu
// partly filled, and the caller drops it.
//
// Results: 0, 2 null argument, 5 not found, 11 too little data or room, 12 a block that may
// not be read or written, 999 malformed.
#pragma once

#include <cstdint>
#include <vector>

#include "common/platform/util/msg_db.h"
#include "common/platform/util/pdu_stream.h"
#include "common/platform/util/ref_count.h"

namespace tvn {

// The header's type byte.
namespace pdu_type {
inline constexpr uint8_t none = 0;  // not decoded yet
inline constexpr uint8_t request = 1;
inline constexpr uint8_t response = 2;
inline constexpr uint8_t keepalive = 3;
inline constexpr uint8_t keepalive_resp = 4;
inline constexpr uint8_t data = 5;
inline constexpr uint8_t nobody = 6;  // accepted and ignored
inline constexpr uint8_t close = 7;
}  // namespace pdu_type

// Option and TLV types with a meaning of their own.
inline constexpr uint8_t kOptionDhPrime = 0;
inline constexpr uint8_t kOptionDhGenerator = 1;
inline constexpr uint8_t kOptionDhPublic = 2;
inline constexpr uint8_t kOptionCheck = 5;  // a 64-byte message check
inline constexpr uint32_t kCheckLength = 64;

// LEB128: 7 bits a byte, least significant group first. Reading takes at most 5 bytes and a
// value that fits 32 bits; anything longer or larger is 999, never truncated.
uint32_t varint_size(uint32_t value);
void write_varint(pdu_stream_t& out, uint32_t value);
int read_varint(pdu_stream_t& in, uint32_t* value);

struct tp_option_t {
    uint8_t type = 0;
    uint8_t length = 0;
    uint8_t value[512] = {};
};

// The one-byte header of datagram transports, where the datagram's end is the body's end.
class tp_pdu_base_t {
public:
    virtual ~tp_pdu_base_t() = default;

    // Writes the type byte: 2 for a null chain, 12 for a block that may not be written, 11
    // for no room.
    virtual int encode_type(msg_db_t* chain);
    virtual int decode_type(msg_db_t* chain);
    virtual bool header_fits(uint32_t available) const { return available >= 1; }
    virtual bool is_complete(uint32_t available) const { return true; }
    virtual uint32_t body_length(const msg_db_t* chain) const { return chain ? chain->length() : 0; }
    virtual uint32_t header_size() const { return 1; }
    virtual void set_type(uint8_t type, uint16_t length) { type_ = type; }
    // The flag bytes and options in their wire form; the bytes written, 0 when there is no
    // flag byte to pack or the buffer is too small. Records where a check option's value
    // lands in the buffer.
    virtual uint32_t encode_options(uint8_t* buffer, uint32_t capacity);
    // Replaces flag bytes and options with those in buffer → 0, 11 when it ends early.
    // Records how many bytes were left when a check option's value began.
    virtual int decode_options(const uint8_t* buffer, uint32_t length);

    uint8_t type() const { return type_; }
    void reset();
    void push_flag(uint8_t flag) { flags_.push_back(flag); }
    uint8_t first_flag() const { return flags_.empty() ? 0 : flags_.front(); }
    const std::vector<uint8_t>& flags() const { return flags_; }
    // At most 255 options fit the count byte: 999 beyond.
    int push_option(uint8_t type, const uint8_t* value, uint8_t length);
    bool find_option(uint8_t type, tp_option_t* out) const;
    size_t option_count() const { return options_.size(); }
    const std::vector<tp_option_t>& options() const { return options_; }
    void clear_options() { options_.clear(); }

    uint32_t check_offset() const { return check_offset_; }
    void set_check_offset(uint32_t offset) { check_offset_ = offset; }
    uint32_t check_remainder() const { return check_remainder_; }
    bool has_check() const { return has_check_; }

protected:
    uint8_t type_ = pdu_type::none;

private:
    std::vector<uint8_t> flags_;
    std::vector<tp_option_t> options_;
    uint32_t check_offset_ = 0;
    uint32_t check_remainder_ = 0;
    bool has_check_ = false;
};

// The three-byte header of stream transports: type, then the body's length (the header's
// own bytes not counted).
class pdu_with_length_t final : public tp_pdu_base_t {
public:
    int encode_type(msg_db_t* chain) override;
    int decode_type(msg_db_t* chain) override;
    bool header_fits(uint32_t available) const override { return available > 2; }
    bool is_complete(uint32_t available) const override { return available >= length_; }
    uint32_t body_length(const msg_db_t* chain) const override { return length_; }
    uint32_t header_size() const override { return 3; }
    void set_type(uint8_t type, uint16_t length) override {
        type_ = type;
        length_ = length;
    }
    uint16_t length() const { return length_; }

private:
    uint16_t length_ = 0;
};

// A run of zero bytes that pads an extension.
struct tp_pdu_padding_t {
    uint32_t length = 0;
    ref_auto_ptr<data_block_t> buffer;
};

class tp_pdu_extension_t final : public ref_count_t<null_lock> {
public:
    static constexpr size_t kMaxFlags = 16;
    static constexpr size_t kMaxEntries = 512;
    static constexpr uint32_t kMaxValue = 65535;
    static constexpr uint8_t kFlagTlv = 1;
    static constexpr uint8_t kFlagPadding = 2;

    struct entry_t {
        uint32_t type;
        ref_auto_ptr<data_block_t> value;  // size() is the value's length
    };

    int add_flag(uint8_t flag);           // 999 beyond 16
    int first_flag(uint8_t* flag) const;  // 5 when there is none
    int set_first_flag(uint8_t flag);     // 5 when there is none
    size_t flag_count() const { return flags_.size(); }
    const std::vector<uint8_t>& flags() const { return flags_; }

    // 2 for a null block or one above 65535 bytes, 999 beyond 512 entries.
    int add_entry(uint32_t type, data_block_t* value);
    // Makes sure the TLV flag is set and appends a type-5 entry of 64 zero bytes, for the
    // sender to sign in place.
    int add_check_entry();
    // The first entry whose type matches in its low 8 bits.
    int find_length(uint32_t type, uint32_t* length) const;  // 5 when absent
    data_block_t* find(uint32_t type) const;                 // null when absent
    const std::vector<entry_t>& entries() const { return entries_; }

    // 999 above 65535 or when a padding is already there.
    int set_padding(uint32_t length);
    uint32_t padding() const { return padding_.length; }

    void clear();
    uint32_t size() const;
    int encode(pdu_stream_t& out);
    int decode(pdu_stream_t& in);

    // Where a check entry's value begins: the chain length at that point while encoding, the
    // readable length left while decoding.
    uint32_t check_position() const { return check_position_; }
    uint32_t check_remainder() const { return check_remainder_; }
    bool has_check() const { return has_check_; }

private:
    std::vector<uint8_t> flags_;
    std::vector<entry_t> entries_;
    tp_pdu_padding_t padding_;
    uint32_t check_position_ = 0;
    uint32_t check_remainder_ = 0;
    bool has_check_ = false;
};

// Keep-alive, type 3: sequence, send time, channel id. The encoder writes the sender's
// header first.
class pdu_keepalive_t : public ref_count_t<null_lock> {
public:
    static constexpr uint32_t kBodySize = 12;

    explicit pdu_keepalive_t(tp_pdu_base_t* header = nullptr) : header_(header) {}

    virtual uint32_t size() const { return kBodySize; }
    virtual int encode(msg_db_t* chain, uint32_t send_time, uint32_t sequence, uint32_t channel_id);
    virtual int decode(msg_db_t* chain);

    uint32_t sequence() const { return sequence_; }
    uint32_t send_time() const { return send_time_; }
    uint32_t channel_id() const { return channel_id_; }
    void set_header(tp_pdu_base_t* header) { header_ = header; }

protected:
    int encode_fixed(pdu_stream_t& out, uint32_t send_time, uint32_t sequence, uint32_t channel_id);
    int decode_fixed(pdu_stream_t& in);

    tp_pdu_base_t* header_;
    uint32_t sequence_ = 0;
    uint32_t send_time_ = 0;
    uint32_t channel_id_ = 0;
};

// Keep-alive response, type 4: built from the keep-alive it answers, it echoes that one's
// sequence and send time under the responder's channel id.
class pdu_keepalive_resp_t : public pdu_keepalive_t {
public:
    explicit pdu_keepalive_resp_t(tp_pdu_base_t* header = nullptr) : pdu_keepalive_t(header) {}
    pdu_keepalive_resp_t(tp_pdu_base_t* header, const pdu_keepalive_t& received);

    int encode_reply(msg_db_t* chain, uint32_t own_channel_id) {
        return encode(chain, send_time_, sequence_, own_channel_id);
    }
};

// The extended keep-alives carry an extension behind the fixed fields.
template <class Base>
class pdu_keepalive_ext_base_t : public Base {
public:
    using Base::Base;
    tp_pdu_extension_t* extension() const { return extension_.get(); }
    uint32_t size() const override { return Base::kBodySize + (extension_ ? extension_->size() : 0); }
    int encode(msg_db_t* chain, uint32_t send_time, uint32_t sequence, uint32_t channel_id) override;
    int decode(msg_db_t* chain) override;

protected:
    ref_auto_ptr<tp_pdu_extension_t> extension_{make_ref<tp_pdu_extension_t>()};
};
using pdu_keepalive_ext_t = pdu_keepalive_ext_base_t<pdu_keepalive_t>;
using pdu_keepalive_resp_ext_t = pdu_keepalive_ext_base_t<pdu_keepalive_resp_t>;

// Close, type 7: the reason code. The sender writes the header itself before it.
class pdu_close_t {
public:
    static constexpr uint32_t kBodySize = 4;

    explicit pdu_close_t(uint32_t reason = 0) : reason_(reason) {}
    virtual ~pdu_close_t() = default;
    virtual uint32_t size() const { return kBodySize; }
    virtual int encode(msg_db_t* chain);
    virtual int decode(msg_db_t* chain);
    uint32_t reason() const { return reason_; }

protected:
    uint32_t reason_;
};

// Extended close: reason, channel id, extension.
class pdu_close_ext_t final : public pdu_close_t {
public:
    explicit pdu_close_ext_t(uint32_t reason = 0, uint32_t channel_id = 0)
        : pdu_close_t(reason), channel_id_(channel_id) {}
    uint32_t size() const override { return 8 + (extension_ ? extension_->size() : 0); }
    int encode(msg_db_t* chain) override;
    int decode(msg_db_t* chain) override;
    uint32_t channel_id() const { return channel_id_; }
    tp_pdu_extension_t* extension() const { return extension_.get(); }

private:
    uint32_t channel_id_;
    ref_auto_ptr<tp_pdu_extension_t> extension_{make_ref<tp_pdu_extension_t>()};
};

// The front of a type-5 body when the session speaks extended pdus: a 16-bit data sequence,
// the sender's channel id and an extension. Encoding writes the sender's header first;
// decoding starts behind a header the receiver has already read.
class pdu_data_header_t {
public:
    explicit pdu_data_header_t(tp_pdu_base_t* header = nullptr) : header_(header) {}

    void clear() { extension_->clear(); }
    uint32_t size() const { return 6 + extension_->size(); }
    int encode(msg_db_t* chain, uint16_t sequence, uint32_t channel_id);
    int decode(msg_db_t* chain);

    uint16_t sequence() const { return sequence_; }
    uint32_t channel_id() const { return channel_id_; }
    tp_pdu_extension_t* extension() const { return extension_.get(); }
    void set_header(tp_pdu_base_t* header) { header_ = header; }

private:
    tp_pdu_base_t* header_;
    uint16_t sequence_ = 0;
    uint32_t channel_id_ = 0;
    ref_auto_ptr<tp_pdu_extension_t> extension_{make_ref<tp_pdu_extension_t>()};
};

}  // namespace tvn
