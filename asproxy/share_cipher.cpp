/*
 * Encrypts and decrypts the messages of a connection with AES-256 and refuses repeated ones.
 * share_connection_cipher_t derives a key, makes a GCM pair and, if allowed, a legacy pair, and
 * lets the first message it can decrypt settle the scheme for both directions. A GCM message
 * carries its IV, which is read as a 96-bit counter. The connection checks that counter against
 * its own window and reports it to share_replay_guard_t, which holds the ranges of the connections
 * that share it. Encrypted and decrypted output lies in buffers that the next message reuses. Two
 * base64 helpers complete the code.
 */
#include "asproxy/share_cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/platform/util/log.h"

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kBlock = 16;

// K cut or zero-filled to 32 bytes, V to 12.
void fit(const std::vector<uint8_t>& in, uint8_t* out, size_t size) {
    std::memset(out, 0, size);
    // An empty key or nonce has no data pointer, and memcpy must not be given a null one.
    if (!in.empty()) std::memcpy(out, in.data(), std::min(in.size(), size));
}

evp_cipher_ctx new_ctx() {
    return evp_cipher_ctx(EVP_CIPHER_CTX_new());
}

// EVP takes int lengths; the package layer never hands over more than 64 KiB.
bool fits_int(size_t length) {
    // Leaves room for the overhead and a block of padding, so that the lengths derived from this
    // one still fit an int.
    return length <= static_cast<size_t>(INT_MAX) - kShareAeadOverhead - kBlock;
}

// The buffer only grows. A resize may move it, so a pointer handed out earlier must not be used
// after the next call.
uint8_t* grow(std::vector<uint8_t>& buffer, size_t size) {
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
}

// A clear message already in memory: the bytes after its head go where the placement puts
// them, and *head_only becomes the head's length when they went.
void place_copy(share_clear_placement_it* placement, const uint8_t* clear, size_t length, size_t* head_only) {
    // With a head length of 16, a message of 1000 bytes sends 984 to the placement and *head_only
    // becomes 16. A message that is all head, or whose placement returns null, stays whole, and
    // *head_only keeps the length set by the caller.
    const size_t head = std::min(placement->head_length(), length);
    if (head == length) return;
    uint8_t* rest = placement->place_rest(clear, head, length);
    if (rest == nullptr) return;
    std::memcpy(rest, clear + head, length - head);
    *head_only = head;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::unique_ptr<share_legacy_stream_cipher_t> share_legacy_stream_cipher_t::create(
    bool encrypt, const share_key_material_t& material) {
    if (material.empty()) return nullptr;
    auto c = std::make_unique<share_legacy_stream_cipher_t>();
    c->ctx_ = new_ctx();
    c->encrypt_ = encrypt;
    uint8_t key[kKeyBytes], iv[kShareIvBytes];
    fit(material.key, key, sizeof key);
    fit(material.iv, iv, sizeof iv);
    // The IV length must be set after the cipher is chosen and before the IV is given. No later
    // call gives an IV, so one keystream runs on through all messages of this object.
    const bool ok = c->ctx_ &&
                    EVP_CipherInit_ex(c->ctx_.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) &&
                    EVP_CIPHER_CTX_ctrl(c->ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, kShareIvBytes, nullptr) &&
                    EVP_CipherInit_ex(c->ctx_.get(), nullptr, nullptr, key, iv, encrypt);
    // Wiped whether or not the setup worked. Unlike a plain memset of a dying array, this call is
    // not optimised away.
    OPENSSL_cleanse(key, sizeof key);
    return ok ? std::move(c) : nullptr;
}

// Serves both directions, as the context was set up for one of them. Each message must pass
// through exactly once and in order, or the keystreams of the two ends part.
bool share_legacy_stream_cipher_t::process(const uint8_t* in, size_t length, const uint8_t** out) {
    if (!fits_int(length) || (in == nullptr && length != 0)) return false;
    // The extra byte gives an empty message a non-null output pointer.
    uint8_t* dst = grow(buffer_, length + 1);
    int n = 0;
    if (length && !EVP_CipherUpdate(ctx_.get(), dst, &n, in, static_cast<int>(length))) return false;
    *out = dst;
    return true;
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<share_legacy_block_cipher_t> share_legacy_block_cipher_t::create(
    bool encrypt, const share_key_material_t& material) {
    if (material.empty()) return nullptr;
    auto c = std::make_unique<share_legacy_block_cipher_t>();
    c->ctx_ = new_ctx();
    uint8_t key[kKeyBytes];
    fit(material.key, key, sizeof key);
    // EVP's own padding is off because encrypt and decrypt handle it themselves; with it on, a
    // decrypting context would hold back the last block until a final call. ECB takes no IV, so
    // material.iv is not used.
    const bool ok = c->ctx_ &&
                    EVP_CipherInit_ex(c->ctx_.get(), EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt) &&
                    EVP_CIPHER_CTX_set_padding(c->ctx_.get(), 0);
    OPENSSL_cleanse(key, sizeof key);
    return ok ? std::move(c) : nullptr;
}

bool share_legacy_block_cipher_t::encrypt(const uint8_t* in, size_t length, const uint8_t** out,
                                          size_t* out_length) {
    if (!fits_int(length) || (in == nullptr && length != 0)) return false;
    // The padding is 1 to 16 bytes and never absent: 20 bytes get 12 and become 32, while 32 bytes
    // get a whole block and become 48.
    const size_t pad = kBlock - length % kBlock;
    const size_t total = length + pad;
    uint8_t* dst = grow(buffer_, 2 * total);
    // The padded plaintext goes into the second half of the buffer; ECB writes the first.
    uint8_t* padded = dst + total;
    if (length) std::memcpy(padded, in, length);
    std::memset(padded + length, static_cast<int>(pad), pad);
    int n = 0;
    // With EVP padding off, whole blocks come out at once, so no final call is needed and the
    // context can take the next message.
    if (!EVP_EncryptUpdate(ctx_.get(), dst, &n, padded, static_cast<int>(total)) ||
        static_cast<size_t>(n) != total)
        return false;
    *out = dst;
    *out_length = total;
    return true;
}

bool share_legacy_block_cipher_t::decrypt(const uint8_t* in, size_t length, const uint8_t** out,
                                          size_t* out_length) {
    if (in == nullptr || length == 0 || length % kBlock != 0 || !fits_int(length)) return false;
    uint8_t* dst = grow(buffer_, length);
    int n = 0;
    if (!EVP_DecryptUpdate(ctx_.get(), dst, &n, in, static_cast<int>(length)) || n <= 0) return false;
    // Padding of p bytes, each of value p (1 to 16), that leaves at least one byte.
    const size_t length_out = static_cast<size_t>(n);
    const size_t pad = dst[length_out - 1];
    // If 32 decrypted bytes end in the value 12, 20 remain. A single block that is all padding, 16
    // of 16, is refused.
    if (pad == 0 || pad > kBlock || pad >= length_out) return false;
    // Gathers the differences of all padding bytes instead of stopping at the first, so the loop's
    // running time does not depend on which byte is wrong.
    uint8_t differ = 0;
    for (size_t i = length_out - pad; i < length_out; ++i)
        differ |= static_cast<uint8_t>(dst[i] ^ pad);
    if (differ != 0) return false;
    *out = dst;
    *out_length = length_out - pad;
    return true;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Sets the key once and leaves the IV open. Each message then supplies only its IV, which spares a
// key setup per message.
evp_cipher_ctx gcm_ctx(const uint8_t key[32], bool encrypt) {
    evp_cipher_ctx ctx = new_ctx();
    if (!ctx || !EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) ||
        !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kShareIvBytes, nullptr) ||
        !EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, nullptr, encrypt))
        return nullptr;
    return ctx;
}

// The casts come before the shifts because a byte promoted to int and shifted by 24 could reach
// the sign bit.
uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void store_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

}  // namespace

// A given seed must be kShareIvBytes long; without one the starting IV is random. The first
// message uses the start plus one, because next_iv runs first. GCM needs a different IV for every
// message under a key, so a seed must not be used twice with the same key.
std::unique_ptr<share_aead_encryptor_t> share_aead_encryptor_t::create(const uint8_t key[32],
                                                                       const uint8_t* seed) {
    auto c = std::make_unique<share_aead_encryptor_t>();
    c->ctx_ = gcm_ctx(key, true);
    if (!c->ctx_) return nullptr;
    if (seed != nullptr)
        std::memcpy(c->iv_, seed, kShareIvBytes);
    else if (RAND_bytes(c->iv_, kShareIvBytes) != 1)
        return nullptr;
    return c;
}

// Adds one to a 96-bit number made of three little-endian words, the last word being the lowest.
// The carry moves on only when a word wraps to 0: the words 0, 5, 0xFFFFFFFF become 0, 6, 0.
void share_aead_encryptor_t::next_iv() {
    for (int word = 2; word >= 0; --word) {
        const uint32_t v = load_le32(iv_ + 4 * word) + 1;
        store_le32(iv_ + 4 * word, v);
        if (v != 0) return;
    }
}

bool share_aead_encryptor_t::encrypt(const uint8_t* in, size_t length, const uint8_t** out,
                                     size_t* out_length) {
    if (!fits_int(length) || (in == nullptr && length != 0)) return false;
    // Advanced before any cipher call can fail, so an IV tried in a failed call is not used again.
    next_iv();
    uint8_t* dst = grow(buffer_, length + kShareAeadOverhead);
    // The message is laid out as IV, tag, ciphertext. The tag exists only after the final call, so
    // its place is left open and filled last.
    std::memcpy(dst, iv_, kShareIvBytes);
    int n = 0, tail = 0;
    if (!EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_) ||
        (length &&
         !EVP_EncryptUpdate(ctx_.get(), dst + kShareAeadOverhead, &n, in, static_cast<int>(length))) ||
        !EVP_EncryptFinal_ex(ctx_.get(), dst + kShareAeadOverhead + n, &tail) ||
        !EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kShareTagBytes, dst + kShareIvBytes))
        return false;
    *out = dst;
    *out_length = length + kShareAeadOverhead;
    return true;
}

std::unique_ptr<share_aead_decryptor_t> share_aead_decryptor_t::create(const uint8_t key[32]) {
    auto c = std::make_unique<share_aead_decryptor_t>();
    c->ctx_ = gcm_ctx(key, false);
    return c->ctx_ ? std::move(c) : nullptr;
}

bool share_aead_decryptor_t::decrypt(const uint8_t* in, size_t length, const uint8_t** out,
                                     size_t* out_length, share_clear_placement_it* placement) {
    // Cleared before the first check, so that a refused call does not leave the previous message's
    // placement behind.
    placed_ = nullptr;
    placed_length_ = 0;
    if (in == nullptr || length <= kShareAeadOverhead || !fits_int(length)) return false;
    const size_t body = length - kShareAeadOverhead;
    uint8_t* dst = grow(buffer_, body);
    uint8_t tag[kShareTagBytes];
    std::memcpy(tag, in + kShareIvBytes, sizeof tag);
    const uint8_t* cipher_text = in + kShareAeadOverhead;
    // GCM runs as a stream: the head, then the rest wherever the placement puts it.
    const size_t head = placement != nullptr ? std::min(placement->head_length(), body) : body;
    int n = 0, tail = 0;
    bool ok = EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, in) &&
              EVP_DecryptUpdate(ctx_.get(), dst, &n, cipher_text, static_cast<int>(head)) &&
              static_cast<size_t>(n) == head;
    uint8_t* rest = dst + head;
    // place_rest sees the head before the tag is checked, so nothing may be acted on until decrypt
    // returns true. The area it returns must hold body - head bytes. With a body of 1000 and a
    // head of 16, a chosen area receives 984 bytes and *out_length is 16; on null the rest follows
    // the head in dst and *out_length is 1000.
    if (ok && head < body) {
        if (uint8_t* chosen = placement->place_rest(dst, head, body)) {
            rest = chosen;
            placed_ = chosen;
            placed_length_ = body - head;
        }
        ok = EVP_DecryptUpdate(ctx_.get(), rest, &n, cipher_text + head, static_cast<int>(body - head)) &&
             static_cast<size_t>(n) == body - head;
    }
    // The expected tag must be set before the final call, which returns 1 only if it matches. By
    // then both parts of the plaintext are written, so a failure has to wipe both.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kShareTagBytes, tag) &&
         EVP_DecryptFinal_ex(ctx_.get(), rest + (body - head), &tail) == 1;
    if (!ok) {
        // No unauthenticated plaintext stays behind.
        OPENSSL_cleanse(dst, body);
        if (placed_ != nullptr) OPENSSL_cleanse(placed_, placed_length_);
        return false;
    }
    *out = dst;
    *out_length = placed_ != nullptr ? head : body;
    return true;
}

// ---------------------------------------------------------------------------------------------

share_replay_guard_t::counter share_replay_guard_t::count_of(const uint8_t iv[kShareIvBytes]) {
    // Turns the successive IVs of an encryptor into successive numbers, so that ranges and
    // distances are plain arithmetic. The word order must match next_iv.
    return counter{load_le32(iv)} << 64 | counter{load_le32(iv + 4)} << 32 | load_le32(iv + 8);
}

share_replay_guard_t::share_replay_guard_t(size_t remembered) : remembered_(remembered) {}

// The caller must hold lock_. An id must not be 0, which open_received returns for a refusal and
// the connection takes to mean no stream.
uint64_t share_replay_guard_t::add(counter first, counter last) {
    const uint64_t id = next_id_++;
    streams_.emplace(id, stream{first, last, true});
    return id;
}

// A first IV inside any remembered range, open or ended, received or sent, is a repeat and yields
// 0. With 100 to 250 remembered, 180 is refused and 251 opens a stream.
uint64_t share_replay_guard_t::open_received(counter first) {
    std::lock_guard hold(lock_);
    for (const auto& [id, s] : streams_)
        if (s.first <= first && first <= s.last) return 0;
    return add(first, first);
}

// Reserves a range in advance, because the connection reports only the first IV it sends.
// Comparing the distance to the top keeps the end within 96 bits.
uint64_t share_replay_guard_t::open_sent(counter first) {
    constexpr counter kTop = ~counter{0} >> 32;  // 96 bits
    std::lock_guard hold(lock_);
    return add(first, kTop - first < kSentReach ? kTop : first + kSentReach);
}

void share_replay_guard_t::take(uint64_t id, counter iv) {
    std::lock_guard hold(lock_);
    const auto it = streams_.find(id);
    if (it == streams_.end()) return;
    // Both ends can move, since a data message that arrives late may lie before the first one
    // seen: taking 98 into 100 to 105 gives 98 to 105.
    it->second.first = std::min(it->second.first, iv);
    it->second.last = std::max(it->second.last, iv);
}

void share_replay_guard_t::close(uint64_t id) {
    std::lock_guard hold(lock_);
    auto it = streams_.find(id);
    // A second close of the same id does nothing, so ended_ counts each stream once. The range
    // outlives the close, so that a later connection with the same guard still recognises its
    // messages.
    if (it == streams_.end() || !it->second.open) return;
    it->second.open = false;
    ++ended_;
    // The oldest ended streams make room; open ones stay wherever they are.
    for (auto at = streams_.begin(); ended_ > remembered_ && at != streams_.end();) {
        if (at->second.open) {
            ++at;
            continue;
        }
        at = streams_.erase(at);
        --ended_;
    }
}

size_t share_replay_guard_t::streams() const {
    std::lock_guard hold(lock_);
    return streams_.size();
}

// ---------------------------------------------------------------------------------------------

struct share_connection_cipher_t::legacy_pair {
    // One of the two schemes, by the connection's kind.
    std::unique_ptr<share_legacy_stream_cipher_t> stream_enc, stream_dec;
    std::unique_ptr<share_legacy_block_cipher_t> block_enc, block_dec;
};

// Hashes the whole key, whereas fit cuts a long one. A data connection hashes the digest again, so
// the two kinds get different keys from the same material. material.iv plays no part.
void share_derive_key(share_connection_cipher_t::connection kind, const share_key_material_t& material,
                      uint8_t key[32]) {
    SHA256(material.key.data(), material.key.size(), key);
    if (kind == share_connection_cipher_t::connection::data) SHA256(key, 32, key);
}

share_connection_cipher_t::share_connection_cipher_t(connection kind, const share_key_material_t& material,
                                                     bool allow_legacy, std::shared_ptr<share_replay_guard_t> guard)
    : kind_(kind), guard_(std::move(guard)) {
    if (material.empty()) return;
    // Repeats across connections are noticed only among those given the same guard; a guard made
    // here covers this connection alone.
    if (!guard_) guard_ = std::make_shared<share_replay_guard_t>();
    uint8_t key[kKeyBytes];
    share_derive_key(kind, material, key);
    // Both directions share one key, so a message sent from here would authenticate if it came
    // back. That is why encrypt enters its IVs in the guard.
    auto enc = share_aead_encryptor_t::create(key);
    auto dec = share_aead_decryptor_t::create(key);
    OPENSSL_cleanse(key, sizeof key);
    // Kept as a pair or not at all, so that a connection cannot end up able to work in one
    // direction only.
    if (enc && dec) {
        aead_enc_ = std::move(enc);
        aead_dec_ = std::move(dec);
    }
    if (allow_legacy) {
        auto pair = std::make_unique<legacy_pair>();
        bool whole;
        // The legacy ciphers take the material itself, cut or zero-filled by fit, and not the
        // derived key.
        if (kind == connection::command) {
            pair->stream_enc = share_legacy_stream_cipher_t::create(true, material);
            pair->stream_dec = share_legacy_stream_cipher_t::create(false, material);
            whole = pair->stream_enc && pair->stream_dec;
        } else {
            pair->block_enc = share_legacy_block_cipher_t::create(true, material);
            pair->block_dec = share_legacy_block_cipher_t::create(false, material);
            whole = pair->block_enc && pair->block_dec;
        }
        if (whole) legacy_ = std::move(pair);
    }
    // With key material a connection never falls back to clear text, even when no pair could
    // be made: every message is then refused.
    scheme_ = scheme::undecided;
}

share_connection_cipher_t::~share_connection_cipher_t() {
    if (!guard_) return;
    if (received_stream_) guard_->close(received_stream_);
    if (sent_stream_) guard_->close(sent_stream_);
}

// Call this only for a message that has authenticated, after the first one has set newest_;
// otherwise an unverified IV could move the window.
bool share_connection_cipher_t::fresh(share_replay_guard_t::counter iv) {
    if (iv > newest_) {
        const share_replay_guard_t::counter ahead = iv - newest_;
        // A client counts one by one; a leap is another stream's IV (the server's, another
        // client's) sent into this connection.
        if (ahead > kMaxAhead) return false;
        // Bit i of the window stands for newest_ - i. If newest_ is 100 with only bit 0 set, IV
        // 103 shifts it to binary 1001. IV 101 then finds bit 2 clear and is taken once. The test
        // on kDataWindow avoids a shift as wide as the type or wider.
        window_ = ahead >= kDataWindow ? 1 : (window_ << static_cast<unsigned>(ahead)) | 1;
        newest_ = iv;
        guard_->take(received_stream_, iv);
        return true;
    }
    const share_replay_guard_t::counter behind = newest_ - iv;
    // Commands must arrive with rising IVs, so anything not newer is refused. Data messages may
    // arrive out of order within the window.
    if (kind_ == connection::command || behind >= kDataWindow) return false;
    const uint64_t bit = uint64_t{1} << static_cast<unsigned>(behind);
    if (window_ & bit) return false;
    window_ |= bit;
    guard_->take(received_stream_, iv);
    return true;
}

share_connection_cipher_t::received share_connection_cipher_t::decrypt_authenticated(
    const uint8_t* in, size_t length, const uint8_t** out, size_t* out_length,
    share_clear_placement_it* placement) {
    if (!aead_dec_->decrypt(in, length, out, out_length, placement)) return received::refused;
    const share_replay_guard_t::counter iv = share_replay_guard_t::count_of(in);
    received verdict = received::ok;
    // The first authentic message opens the stream. If the guard already knows its IV, the id
    // stays 0 and the next message is again treated as a first one.
    if (received_stream_ == 0) {
        received_stream_ = guard_->open_received(iv);
        if (received_stream_ != 0) {
            newest_ = iv;
            window_ = 1;
        } else {
            verdict = received::replayed;
        }
    } else if (!fresh(iv)) {
        verdict = kind_ == connection::command ? received::replayed : received::refused;
    }
    // The plaintext is already written when its IV is judged. After a placement *out_length covers
    // only the head, so the placed part is wiped separately.
    if (verdict != received::ok) {
        OPENSSL_cleanse(const_cast<uint8_t*>(*out), *out_length);
        if (aead_dec_->placed() != nullptr) OPENSSL_cleanse(aead_dec_->placed(), aead_dec_->placed_length());
    }
    return verdict;
}

bool share_connection_cipher_t::decrypt_legacy(const uint8_t* in, size_t length, const uint8_t** out,
                                               size_t* out_length) {
    if (kind_ == connection::command) {
        if (!legacy_->stream_dec->process(in, length, out)) return false;
        *out_length = length;
        return true;
    }
    return legacy_->block_dec->decrypt(in, length, out, out_length);
}

share_connection_cipher_t::received share_connection_cipher_t::decrypt(const uint8_t* in, size_t length,
                                                                       const uint8_t** out,
                                                                       size_t* out_length,
                                                                       share_clear_placement_it* placement) {
    switch (scheme_) {
        // Here *out is the caller's own input, so it is valid only as long as that input is.
        case scheme::plain:
            *out = in;
            *out_length = length;
            if (placement != nullptr) place_copy(placement, in, length, out_length);
            return received::ok;
        case scheme::authenticated:
            return decrypt_authenticated(in, length, out, out_length, placement);
        case scheme::legacy:
            if (!decrypt_legacy(in, length, out, out_length)) return received::refused;
            if (placement != nullptr) place_copy(placement, *out, *out_length, out_length);
            return received::ok;
        case scheme::undecided:
            break;
    }
    // The message that settles the scheme is not offered to the placement, so *out holds it whole
    // and the caller must accept that form as well.
    if (aead_dec_) {
        // A message that authenticates under the key is the authenticated scheme's, replayed or
        // not: the legacy pair is not asked about it.
        const received r = decrypt_authenticated(in, length, out, out_length, nullptr);
        if (r == received::ok) {
            scheme_ = scheme::authenticated;
            legacy_.reset();
        }
        // No received stream is open while the scheme is undecided, so refused can only mean
        // failed authentication here. Just that case goes on to the legacy pair.
        if (r != received::refused) return r;
    }
    if (legacy_ && decrypt_legacy(in, length, out, out_length)) {
        scheme_ = scheme::legacy;
        // Dropping the GCM pair is final: later messages are answered and read with the legacy
        // pair alone.
        aead_enc_.reset();
        aead_dec_.reset();
        if (!warned_) {
            warned_ = true;
            TVN_LOG(WARNING,
                    "share_connection_cipher_t::decrypt the client speaks a legacy cipher, connection = "
                        << (kind_ == connection::command ? "command" : "data")
                        << ", scheme = " << (kind_ == connection::command ? "stream" : "block")
                        << ", this = " << static_cast<const void*>(this));
        }
        return received::ok;
    }
    return received::refused;
}

bool share_connection_cipher_t::encrypt(const uint8_t* in, size_t length, const uint8_t** out,
                                        size_t* out_length) {
    switch (scheme_) {
        case scheme::plain:
            *out = in;
            *out_length = length;
            return true;
        case scheme::legacy:
            if (kind_ == connection::command) {
                if (!legacy_->stream_enc->process(in, length, out)) return false;
                *out_length = length;
                return true;
            }
            return legacy_->block_enc->encrypt(in, length, out, out_length);
        case scheme::authenticated:
        case scheme::undecided:
            // While undecided, messages already go out in the authenticated scheme. Without an
            // encryptor the call fails rather than passing the text on in clear.
            if (aead_enc_ == nullptr || !aead_enc_->encrypt(in, length, out, out_length)) return false;
            // The server's stream is set aside with its first message: sent back, it is refused.
            if (sent_stream_ == 0) sent_stream_ = guard_->open_sent(share_replay_guard_t::count_of(*out));
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

std::string share_base64_encode(const uint8_t* bytes, size_t length) {
    // The bound keeps the encoded length, 4 characters for every 3 bytes begun, and its terminator
    // within an int.
    if (bytes == nullptr || length == 0 || length > static_cast<size_t>(INT_MAX) / 4 * 3 - 3) return {};
    // EVP_EncodeBlock also writes a terminating zero, hence the extra character, which the resize
    // removes. 32 bytes need 44 characters and room for 45.
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(length));
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

std::vector<uint8_t> share_base64_decode(std::string_view text) {
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX) - 4) return {};
    std::unique_ptr<EVP_ENCODE_CTX, void (*)(EVP_ENCODE_CTX*)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    if (!ctx) return {};
    // An upper bound, cut down at the end to what was written: 44 characters reserve 36 bytes, of
    // which a 32-byte value uses 32.
    std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
    int n = 0, tail = 0;
    EVP_DecodeInit(ctx.get());
    // The update returns 0 at the end of padded input and 1 when more could follow, so only a
    // negative value is an error. The final call rejects an incomplete group. Failure and empty
    // text both give an empty vector.
    if (EVP_DecodeUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), out.data() + n, &tail) != 1)
        return {};
    out.resize(static_cast<size_t>(n + tail));
    return out;
}
