/*
 * Encodes and decodes the handshake pdus and supplies their digest and cipher routines. Encoding
 * computes the body size first, writes the header with it, then the common fields, the fields of
 * the derived version and last a copy of the extra data. Decoding runs through the same fields in
 * the same order, so each write_fields and read_fields pair and the matching size() must change
 * together. In version 3 the trailer carries the header's options: they are packed before encoding
 * and unpacked after decoding.
 */
#include "common/platform/tp/src/pkg_socket/pkg_pdu.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "common/platform/util/byte_order.h"
#include "common/platform/util/clock.h"
#include "common/platform/util/result.h"

namespace tvn {

// ---- identifier

void uuid_to_memory(const uuid_t& uid, uint8_t (&bytes)[16]) {
    // A high half of 0x0102030405060708 becomes the bytes 08 07 … 01, whatever the byte order of
    // the machine.
    uint64_t hi = uid.hi, lo = uid.lo;
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(hi >> (8 * i));
        bytes[8 + i] = static_cast<uint8_t>(lo >> (8 * i));
    }
}

uuid_t uuid_from_memory(const uint8_t (&bytes)[16]) {
    return uuid_t{load_le<uint64_t>(bytes), load_le<uint64_t>(bytes + 8)};
}

// ---- crypto

std::string request_digest(uint32_t nonce, const uuid_t& uid, uint32_t mode) {
    // Bytes 0–3 hold the nonce, 4–19 the identifier and 20–23 the mode. Both peers must hash this
    // exact layout, or their digests differ.
    uint8_t input[24];
    for (int i = 0; i < 4; ++i) {
        input[i] = static_cast<uint8_t>(nonce >> (8 * i));
        input[20 + i] = static_cast<uint8_t>(mode >> (8 * i));
    }
    uint8_t memory[16];
    uuid_to_memory(uid, memory);
    std::memcpy(input + 4, memory, 16);
    std::string digest(kDigestLength, '\0');
    SHA512(input, sizeof input, reinterpret_cast<uint8_t*>(digest.data()));
    return digest;
}

int sha256_block(const uint8_t (&in)[32], uint8_t (&out)[32]) {
    return SHA256(in, sizeof in, out) ? rc::ok : rc::system_failure;
}

namespace {

// One cipher context per thread, initialised again for every message with a cipher fetched
// once: making a context, or looking the cipher up by name, for each message costs as much
// as encrypting a small one.
struct cipher_ctx {
    // The holder owns the context and frees it when the thread ends; cipher_ctx only borrows it.
    // Two cipher_ctx objects on one thread share the same context, so one message must be finished
    // before the next begins.
    cipher_ctx() {
        static thread_local struct holder {
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            ~holder() { EVP_CIPHER_CTX_free(ctx); }
        } h;
        ctx = h.ctx;
    }
    EVP_CIPHER_CTX* ctx;
};

const EVP_CIPHER* aes_256_gcm() {
    // Initialised once even when several threads arrive together. If the fetch fails, the
    // library's built-in cipher object is used instead.
    static const EVP_CIPHER* cipher = [] {
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        return fetched ? fetched : EVP_aes_256_gcm();
    }();
    return cipher;
}

}  // namespace

int aes_256_gcm_encrypt(const uint8_t* plain, int length, const uint8_t* key, const uint8_t* iv,
                        int iv_length, uint8_t* out, uint8_t* tag) {
    if (length < 0 || (length && (!plain || !out)) || !key || !iv || iv_length <= 0 || !tag) return -1;
    cipher_ctx c;
    int n = 0, total = 0;
    // The order matters: the cipher must be chosen before its IV length can be set, and the length
    // must be set before the IV is loaded. The context is reused, so this also replaces the
    // previous message's state. The caller must not repeat an IV under the same key, as GCM loses
    // its protection then.
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, iv_length, nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key, iv) != 1)
        return -1;
    // An empty message skips the update, so plain and out may be null; n stays 0 and only the tag
    // is produced.
    if (length && EVP_EncryptUpdate(c.ctx, out, &n, plain, length) != 1) return -1;
    total = n;
    if (EVP_EncryptFinal_ex(c.ctx, out + total, &n) != 1) return -1;
    total += n;
    // The tag is complete only after the final step, so it cannot be fetched earlier.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagLength, tag) != 1) return -1;
    return total;
}

int aes_256_gcm_decrypt(const uint8_t* cipher, int length, const uint8_t* tag, const uint8_t* key,
                        const uint8_t* iv, int iv_length, uint8_t* out) {
    if (length < 0 || (length && (!cipher || !out)) || !key || !iv || iv_length <= 0 || !tag) return -1;
    cipher_ctx c;
    int n = 0, total = 0;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, iv_length, nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key, iv) != 1)
        return -1;
    if (length && EVP_DecryptUpdate(c.ctx, out, &n, cipher, length) != 1) return -1;
    total = n;
    // The expected tag must be in place before the final step, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagLength, const_cast<uint8_t*>(tag)) != 1)
        return -1;
    // The plaintext is already in out by now, so on −1 the caller must discard what out holds.
    if (EVP_DecryptFinal_ex(c.ctx, out + total, &n) != 1) return -1;
    return total + n;
}

// ---- the version-3 trailer

void pdu_trailer_t::set(const uint8_t* data, uint16_t length) {
    // Null data gives an empty trailer whatever the length says. Raw bytes come without a known
    // check position, hence the 0 below.
    bytes.assign(data, data + (data ? length : 0));
    check = 0;
}

int pdu_trailer_t::pack(tp_pdu_base_t* header) {
    if (!header) return rc::bad_argument;
    uint8_t buffer[1024];
    // Cleared first so that the offset read back below does not stem from an earlier use of the
    // header. Pack before encoding the pdu, because size() counts the trailer's bytes. If nothing
    // is encoded, the old trailer stays.
    header->set_check_offset(0);
    const uint32_t n = header->encode_options(buffer, sizeof buffer);
    if (n == 0) return rc::system_failure;
    bytes.assign(buffer, buffer + n);
    check = header->check_offset();
    return rc::ok;
}

int pdu_trailer_t::unpack(tp_pdu_base_t* header) const {
    if (!header) return rc::bad_argument;
    if (bytes.empty()) return rc::system_failure;
    // Without the reset, options the header already held could mix with those from the trailer.
    header->reset();
    return header->decode_options(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void pdu_trailer_t::write(pdu_stream_t& out, tp_pdu_base_t* header, uint32_t start_length) const {
    out << static_cast<uint16_t>(bytes.size());
    // Must stand between the length field and the bytes, where out.length() marks the trailer's
    // first byte. If the pdu began at 100, the chain is now 250 long and check is 12, the offset
    // becomes 162.
    if (check) header->set_check_offset(out.length() - start_length + check);
    if (!bytes.empty()) out.write(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

int pdu_trailer_t::read(pdu_stream_t& in) {
    uint16_t length = 0;
    if (!(in >> length).good()) return in.result();
    if (in.length() < length) return rc::too_short;
    // Read into a separate buffer, so a failed read leaves the previous trailer as it was.
    std::vector<uint8_t> got(length);
    if (length && !in.read(got.data(), length).good()) return in.result();
    bytes = std::move(got);
    check = 0;
    return rc::ok;
}

namespace {

// Sets the header for a body of body_size bytes plus the extra data, and writes it. The
// stream header's length is 16 bits: a longer body would wrap it and desynchronise the
// stream, so it is refused with nothing written.
int begin_pdu(tp_pdu_base_t* header, msg_db_t* chain, uint8_t type, uint32_t body_size,
              const msg_db_t* extra) {
    if (!header || !chain) return rc::bad_argument;
    // Summed in 64 bits so that the sum itself cannot wrap. A body of 65000 with 600 extra bytes
    // gives 65600 and is refused; cut to 16 bits it would announce 64. A one-byte header has no
    // room for such a length, so the limit is not applied to it.
    const uint64_t total = uint64_t{body_size} + (extra ? extra->length() : 0);
    if (total > UINT16_MAX && header->header_size() > 1) return rc::bad_argument;
    header->set_type(type, static_cast<uint16_t>(total));
    return header->encode_type(chain);
}

int append_extra(msg_db_t* chain, const msg_db_t* extra) {
    if (!extra || extra->length() == 0) return rc::ok;
    msg_db_t* copy = extra->duplicate();
    if (!copy) return rc::system_failure;
    const int r = chain->append(copy);
    // Once appended, the copy belongs to the chain; after a failed append it is still ours to
    // release. The caller keeps extra in both cases.
    if (r != rc::ok) copy->release();
    return r;
}

}  // namespace

// ---- request

pdu_request_t::pdu_request_t(tp_pdu_base_t* header, uint16_t version)
    : header_(header), version_(version), created_(now_ms()) {}

int pdu_request_t::encode(msg_db_t* chain, const msg_db_t* extra) {
    // Taken before the header is written, because the version-3 check offset counts from the
    // header's first byte.
    const uint32_t start = chain ? chain->length() : 0;
    if (int r = begin_pdu(header_, chain, pdu_type::request, size(), extra)) return r;
    pdu_stream_t out(chain);
    // These take 38 bytes plus the digest: 2 + 16 + four times 4 + 4 for the string count. With a
    // 64-byte digest that is 102, the value size() has already put into the header.
    out << version_ << uid_ << channel_id_ << mode_ << nonce_ << created_ << digest_;
    write_fields(out, start);
    if (!out.good()) return out.result();
    return append_extra(chain, extra);
}

int pdu_request_t::decode(msg_db_t* chain, uint32_t* consumed) {
    pdu_stream_t in(chain);
    const uint32_t before = in.length();
    in >> version_ >> uid_ >> channel_id_ >> mode_ >> nonce_ >> created_ >> digest_;
    // The object's class, not the version just read, decides which further fields follow, so the
    // class must be chosen with peek_request beforehand.
    int r = in.result();
    if (r == rc::ok) r = read_fields(in);
    // Set on failure too, then covering what was taken up to the error.
    if (consumed) *consumed = before - in.length();
    return r;
}

void pdu_request_V2_t::write_fields(pdu_stream_t& out, uint32_t start_length) {
    // A count of −1 travels as 0xFFFFFFFF and read_fields casts it back to −1.
    out << static_cast<uint32_t>(retries_);
}

int pdu_request_V2_t::read_fields(pdu_stream_t& in) {
    uint32_t retries = 0;
    if ((in >> retries).good()) retries_ = static_cast<int32_t>(retries);
    return in.result();
}

void pdu_request_V3_t::write_fields(pdu_stream_t& out, uint32_t start_length) {
    pdu_request_V2_t::write_fields(out, start_length);
    // 12 bytes here and 2 for the trailer's length make up the 14 in size(). With a 64-byte digest
    // and trailer the whole body is 106 + 14 + 64 = 184 bytes.
    out << receive_size_ << send_size_ << alive_time_ << lowest_ << highest_;
    trailer_.write(out, header_, start_length);
}

int pdu_request_V3_t::read_fields(pdu_stream_t& in) {
    if (int r = pdu_request_V2_t::read_fields(in)) return r;
    in >> receive_size_ >> send_size_ >> alive_time_ >> lowest_ >> highest_;
    if (!in.good()) return in.result();
    return trailer_.read(in);
}

std::unique_ptr<pdu_request_t> peek_request(msg_db_t* chain, tp_pdu_base_t* header) {
    if (!chain) return nullptr;
    uint8_t raw[2];
    uint32_t copied = 0;
    if (chain->read(raw, 2, &copied, false) != rc::ok || copied != 2) return nullptr;
    // The bytes 00 02 select version 2. The object returned holds only defaults until decode is
    // called, and it borrows the header, which must outlive it.
    switch (load_be16(raw)) {
        case 1:
            return std::make_unique<pdu_request_t>(header, 1);
        case 2:
            return std::make_unique<pdu_request_V2_t>(header, 2);
        case 3:
            return std::make_unique<pdu_request_V3_t>(header);
        default:
            return nullptr;
    }
}

// ---- response

int pdu_response_t::encode(msg_db_t* chain, uint32_t result, const msg_db_t* extra) {
    const uint32_t start = chain ? chain->length() : 0;
    // Stored before the size check, so result() reports it even when encoding is refused.
    result_ = result;
    if (int r = begin_pdu(header_, chain, pdu_type::response, size(), extra)) return r;
    pdu_stream_t out(chain);
    // 34 bytes plus the text, matching size(): 2 + 16 + three times 4 + 4 for the string count.
    out << version_ << uid_ << channel_id_ << created_ << result_ << text_;
    write_fields(out, start);
    if (!out.good()) return out.result();
    return append_extra(chain, extra);
}

int pdu_response_t::decode(msg_db_t* chain, uint32_t* consumed) {
    pdu_stream_t in(chain);
    const uint32_t before = in.length();
    in >> version_ >> uid_ >> channel_id_ >> created_ >> result_ >> text_;
    int r = in.result();
    if (r == rc::ok) r = read_fields(in);
    if (consumed) *consumed = before - in.length();
    return r;
}

void pdu_response_V3_t::write_fields(pdu_stream_t& out, uint32_t start_length) {
    // Two sizes and the trailer's length are the 6 extra bytes in size(); with empty text and a
    // 64-byte trailer the body is 34 + 6 + 64 = 104.
    out << receive_size_ << send_size_;
    trailer_.write(out, header_, start_length);
}

int pdu_response_V3_t::read_fields(pdu_stream_t& in) {
    in >> receive_size_ >> send_size_;
    // Stops before the trailer, whose length field would otherwise be read from a stream that has
    // already failed.
    if (!in.good()) return in.result();
    return trailer_.read(in);
}

std::unique_ptr<pdu_response_t> make_response(tp_pdu_base_t* header, uint16_t version) {
    // A version-2 request is therefore answered in the version-1 layout, without sizes or trailer.
    if (version == 3) return std::make_unique<pdu_response_V3_t>(header);
    return std::make_unique<pdu_response_t>(header, 1);
}

}  // namespace tvn
