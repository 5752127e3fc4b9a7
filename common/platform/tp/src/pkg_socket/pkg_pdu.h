// The package handshake: one request (type 1) from the client and one response (type 2) from
// the server, each in the protocol versions 1 to 3, and the cryptographic helpers that the
// handshake and the data path use (the request digest, SHA-256 of a key block, AES-256-GCM).
//
// Bodies are big-endian; a string is a 32-bit count and its bytes. The encoders write the
// sender's header first (setting its type and body length), so an encoded pdu begins with
// it; the decoders start behind a header the receiver has already read and leave any extra
// data in the chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/tp/src/pkg_socket/tp_pdu.h"
#include "common/platform/util/uuid.h"

namespace tvn {

// ---- the session identifier's memory order
//
// The digest hashes the identifier as it lies in memory, which is each 64-bit half
// little-endian, the high half first; the wire and the text carry the halves big-endian.
void uuid_to_memory(const uuid_t& uid, uint8_t (&bytes)[16]);
uuid_t uuid_from_memory(const uint8_t (&bytes)[16]);

// ---- crypto

inline constexpr uint32_t kDigestLength = 64;
inline constexpr uint32_t kGcmTagLength = 16;

// SHA-512 over nonce (little-endian), the identifier in memory order and mode (little-endian).
std::string request_digest(uint32_t nonce, const uuid_t& uid, uint32_t mode);
// SHA-256 of exactly 32 bytes → 0, 999 when the library fails.
int sha256_block(const uint8_t (&in)[32], uint8_t (&out)[32]);
// AES-256-GCM without additional data, the IV length set before key and IV. The output
// length (the input's), or −1 on any failure, including a tag that does not verify.
int aes_256_gcm_encrypt(const uint8_t* plain, int length, const uint8_t* key, const uint8_t* iv,
                        int iv_length, uint8_t* out, uint8_t* tag);
int aes_256_gcm_decrypt(const uint8_t* cipher, int length, const uint8_t* tag, const uint8_t* key,
                        const uint8_t* iv, int iv_length, uint8_t* out);

// The version-3 trailer shared by request and response: the packed option list of the
// header (or 64 zero bytes), and where a packed check value lies in it.
struct pdu_trailer_t {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(64, 0);
    uint32_t check = 0;  // offset of the check value in bytes, 0 for none

    void set(const uint8_t* data, uint16_t length);
    int pack(tp_pdu_base_t* header);
    int unpack(tp_pdu_base_t* header) const;
    // Writes length and bytes; points the header's check offset at the check value counted
    // from the pdu's first byte (start_length: the chain's length when the pdu began).
    void write(pdu_stream_t& out, tp_pdu_base_t* header, uint32_t start_length) const;
    int read(pdu_stream_t& in);
};

// ---- request

// Mode bits a client asks for.
inline constexpr uint32_t kModeReliable = 2;
inline constexpr uint32_t kModeMultiPath = 4;

class pdu_request_t {
public:
    // created is the millisecond tick of construction, echoed by the server.
    explicit pdu_request_t(tp_pdu_base_t* header, uint16_t version = 1);
    virtual ~pdu_request_t() = default;
    pdu_request_t(const pdu_request_t&) = delete;
    pdu_request_t& operator=(const pdu_request_t&) = delete;

    // Header, fields, then a shallow copy of extra (null for none) → 0 or the first write
    // error; 2 when the body would not fit the header's 16-bit length.
    virtual int encode(msg_db_t* chain, const msg_db_t* extra);
    // Reads the fields; *consumed = the body bytes they took. Extra data stays in the chain.
    virtual int decode(msg_db_t* chain, uint32_t* consumed);
    virtual uint32_t size() const { return static_cast<uint32_t>(digest_.size()) + 38; }
    virtual uint16_t lowest_version() const { return version_; }
    virtual uint16_t highest_version() const { return version_; }
    virtual int32_t retries() const { return -1; }
    virtual uint16_t trailer_length() const { return 0; }
    virtual const uint8_t* trailer() const { return nullptr; }
    virtual void set_trailer(const uint8_t* bytes, uint16_t length) {}
    // The header's flag bytes and options become the trailer (999 below version 3).
    virtual int pack_options() { return 999; }
    // The trailer becomes the header's flag bytes and options (999 when it is empty and
    // below version 3).
    virtual int unpack_options() { return 999; }
    virtual uint32_t check_offset() const { return 0; }
    virtual uint32_t check_remainder() const { return 0; }
    virtual bool has_check() const { return false; }
    virtual uint16_t receive_size() const { return 0; }
    virtual uint16_t send_size() const { return 0; }
    virtual uint32_t alive_time() const { return 0; }

    uint16_t version() const { return version_; }
    const uuid_t& uid() const { return uid_; }
    uint32_t channel_id() const { return channel_id_; }
    uint32_t mode() const { return mode_; }
    uint32_t nonce() const { return nonce_; }
    uint32_t created() const { return created_; }
    const std::string& digest() const { return digest_; }
    tp_pdu_base_t* header() const { return header_; }

    void set_uid(const uuid_t& uid) { uid_ = uid; }
    void set_channel_id(uint32_t id) { channel_id_ = id; }
    void set_mode(uint32_t mode) { mode_ = mode; }
    void set_nonce(uint32_t nonce) { nonce_ = nonce; }
    void set_created(uint32_t created) { created_ = created; }
    void set_digest(std::string digest) { digest_ = std::move(digest); }
    // The digest of this request's nonce, identifier and mode.
    void sign() { digest_ = request_digest(nonce_, uid_, mode_); }

protected:
    virtual void write_fields(pdu_stream_t& out, uint32_t start_length) {}
    virtual int read_fields(pdu_stream_t& in) { return 0; }

    tp_pdu_base_t* header_;
    uint16_t version_;
    uuid_t uid_;
    uint32_t channel_id_ = 0;
    uint32_t mode_ = 0;
    uint32_t nonce_ = 0;
    uint32_t created_;
    std::string digest_;
};

class pdu_request_V2_t : public pdu_request_t {
public:
    explicit pdu_request_V2_t(tp_pdu_base_t* header, uint16_t version = 2) : pdu_request_t(header, version) {}
    uint32_t size() const override { return pdu_request_t::size() + 4; }
    int32_t retries() const override { return retries_; }
    void set_retries(int32_t retries) { retries_ = retries; }

protected:
    void write_fields(pdu_stream_t& out, uint32_t start_length) override;
    int read_fields(pdu_stream_t& in) override;

    int32_t retries_ = 0;
};

class pdu_request_V3_t final : public pdu_request_V2_t {
public:
    explicit pdu_request_V3_t(tp_pdu_base_t* header) : pdu_request_V2_t(header, 3) { retries_ = -1; }
    uint32_t size() const override { return pdu_request_V2_t::size() + 14 + trailer_length(); }
    uint16_t lowest_version() const override { return lowest_; }
    uint16_t highest_version() const override { return highest_; }
    uint16_t trailer_length() const override { return static_cast<uint16_t>(trailer_.bytes.size()); }
    const uint8_t* trailer() const override { return trailer_.bytes.data(); }
    void set_trailer(const uint8_t* bytes, uint16_t length) override { trailer_.set(bytes, length); }
    int pack_options() override { return trailer_.pack(header_); }
    int unpack_options() override { return trailer_.unpack(header_); }
    uint32_t check_offset() const override { return header_->check_offset(); }
    uint32_t check_remainder() const override { return header_->check_remainder(); }
    bool has_check() const override { return header_->has_check(); }
    uint16_t receive_size() const override { return receive_size_; }
    uint16_t send_size() const override { return send_size_; }
    uint32_t alive_time() const override { return alive_time_; }

    void set_sizes(uint16_t receive, uint16_t send) {
        receive_size_ = receive;
        send_size_ = send;
    }
    void set_alive_time(uint32_t ms) { alive_time_ = ms; }
    void set_versions(uint16_t lowest, uint16_t highest) {
        lowest_ = lowest;
        highest_ = highest;
    }

private:
    void write_fields(pdu_stream_t& out, uint32_t start_length) override;
    int read_fields(pdu_stream_t& in) override;

    uint16_t receive_size_ = 64;
    uint16_t send_size_ = 64;
    uint32_t alive_time_ = 30000;
    uint16_t lowest_ = 1;
    uint16_t highest_ = 3;
    pdu_trailer_t trailer_;
};

// What the server does with a request body: peeks the version without consuming it and
// builds the request of that version; null for any other version (the request is ignored)
// or when fewer than two bytes are there.
std::unique_ptr<pdu_request_t> peek_request(msg_db_t* chain, tp_pdu_base_t* header);

// ---- response

class pdu_response_t {
public:
    explicit pdu_response_t(tp_pdu_base_t* header, uint16_t version = 1)
        : header_(header), version_(version) {}
    virtual ~pdu_response_t() = default;
    pdu_response_t(const pdu_response_t&) = delete;
    pdu_response_t& operator=(const pdu_response_t&) = delete;

    virtual int encode(msg_db_t* chain, uint32_t result, const msg_db_t* extra);
    virtual int decode_header(msg_db_t* chain) { return header_ ? header_->decode_type(chain) : 2; }
    virtual int decode(msg_db_t* chain, uint32_t* consumed);
    virtual uint32_t size() const { return static_cast<uint32_t>(text_.size()) + 34; }
    virtual void set_trailer(const uint8_t* bytes, uint16_t length) {}
    virtual uint16_t trailer_length() const { return 0; }
    virtual const uint8_t* trailer() const { return nullptr; }
    virtual int pack_options() { return 999; }
    virtual int unpack_options() { return 999; }
    virtual uint32_t check_offset() const { return 0; }
    virtual uint32_t check_remainder() const { return 0; }
    virtual bool has_check() const { return false; }
    virtual uint16_t receive_size() const { return 0; }
    virtual uint16_t send_size() const { return 0; }

    uint16_t version() const { return version_; }
    const uuid_t& uid() const { return uid_; }
    uint32_t channel_id() const { return channel_id_; }
    uint32_t created() const { return created_; }
    uint32_t result() const { return result_; }
    const std::string& text() const { return text_; }
    tp_pdu_base_t* header() const { return header_; }
    // The header's first flag byte, 0 when there is none.
    uint8_t first_flag() const { return header_ ? header_->first_flag() : 0; }

    void set_version(uint16_t version) { version_ = version; }
    void set_uid(const uuid_t& uid) { uid_ = uid; }
    void set_channel_id(uint32_t id) { channel_id_ = id; }
    void set_created(uint32_t created) { created_ = created; }

protected:
    virtual void write_fields(pdu_stream_t& out, uint32_t start_length) {}
    virtual int read_fields(pdu_stream_t& in) { return 0; }

    tp_pdu_base_t* header_;
    uint16_t version_;
    uuid_t uid_;
    uint32_t channel_id_ = 0;
    uint32_t created_ = 0;
    uint32_t result_ = 0;
    std::string text_;
};

class pdu_response_V3_t final : public pdu_response_t {
public:
    explicit pdu_response_V3_t(tp_pdu_base_t* header) : pdu_response_t(header, 3) {}
    uint32_t size() const override { return pdu_response_t::size() + 6 + trailer_length(); }
    void set_trailer(const uint8_t* bytes, uint16_t length) override { trailer_.set(bytes, length); }
    uint16_t trailer_length() const override { return static_cast<uint16_t>(trailer_.bytes.size()); }
    const uint8_t* trailer() const override { return trailer_.bytes.data(); }
    int pack_options() override { return trailer_.pack(header_); }
    int unpack_options() override { return trailer_.unpack(header_); }
    uint32_t check_offset() const override { return header_->check_offset(); }
    uint32_t check_remainder() const override { return header_->check_remainder(); }
    bool has_check() const override { return header_->has_check(); }
    uint16_t receive_size() const override { return receive_size_; }
    uint16_t send_size() const override { return send_size_; }
    void set_sizes(uint16_t receive, uint16_t send) {
        receive_size_ = receive;
        send_size_ = send;
    }

private:
    void write_fields(pdu_stream_t& out, uint32_t start_length) override;
    int read_fields(pdu_stream_t& in) override;

    uint16_t receive_size_ = 0;
    uint16_t send_size_ = 0;
    pdu_trailer_t trailer_;
};

// The response a client expects for the version it asked with: version 3 for 3, else 1.
std::unique_ptr<pdu_response_t> make_response(tp_pdu_base_t* header, uint16_t version);

}  // namespace tvn
