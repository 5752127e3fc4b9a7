// Pair-verify: the sender and the receiver agree on a fresh X25519 shared secret for the
// connection, and each proves its long-term Ed25519 identity by signing the two ephemeral
// keys. The signatures travel under AES-128-CTR with a key and IV drawn from the shared
// secret; the receiver's signature takes the first 64 bytes of that key stream.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "server/air_handlers.h"
#include "server/air_session.h"
#include "server/curve25519.h"
#include "server/digest.h"
#include "server/evp_cipher.h"
#include "server/pairing_identity.h"

namespace {

constexpr uint32_t kBodyBytes = 68;  // 4 header bytes, then two keys or one signature
constexpr uint32_t kHeaderBytes = 4;
constexpr uint32_t kReplyBytes = 96;
constexpr size_t kKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

// Runs `length` bytes through AES-128-CTR keyed from the shared secret, starting `offset`
// (at most 64) bytes into the key stream. False when the library fails.
bool verify_ctr(const uint8_t shared_secret[32], size_t offset, const uint8_t* in, size_t length,
                uint8_t* out) {
    static constexpr char kKeyLabel[] = "Pair-Verify-AES-Key";
    static constexpr char kIvLabel[] = "Pair-Verify-AES-IV";
    const byte_span secret(shared_secret, kKeyBytes);
    uint8_t key[16], iv[16];
    evp_cipher_ctx ctx(EVP_CIPHER_CTX_new());
    bool ok = ctx && offset <= kSignatureBytes &&
              sha512_16({text_bytes(kKeyLabel, sizeof kKeyLabel - 1), secret}, key) &&
              sha512_16({text_bytes(kIvLabel, sizeof kIvLabel - 1), secret}, iv) &&
              EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key, iv) == 1;
    OPENSSL_cleanse(key, sizeof key);
    uint8_t skipped[kSignatureBytes] = {};
    int n = 0;
    if (ok && offset > 0)
        ok = EVP_EncryptUpdate(ctx.get(), skipped, &n, skipped, static_cast<int>(offset)) == 1;
    return ok && EVP_EncryptUpdate(ctx.get(), out, &n, in, static_cast<int>(length)) == 1 &&
           static_cast<size_t>(n) == length;
}

}  // namespace

int32_t pair_verify_step1(air_session* record, const uint8_t* body, uint32_t body_length, uint8_t* reply,
                          uint32_t* reply_length) {
    if (!record || !body || !reply || !reply_length || body_length != kBodyBytes || *reply_length < kReplyBytes)
        return -1;
    const uint8_t* peer_curve_key = body + kHeaderBytes;
    const uint8_t* peer_identity = body + kHeaderBytes + kKeyBytes;

    // Everything is made aside first: a failed step leaves the last agreement in place.
    uint8_t private_key[kKeyBytes], public_key[kKeyBytes], shared[kKeyBytes];
    uint8_t signed_keys[2 * kKeyBytes], signature[kSignatureBytes], sealed[kSignatureBytes];
    bool ok = RAND_priv_bytes(private_key, sizeof private_key) == 1;
    if (ok) {
        x25519_scalar_base_mult(public_key, private_key);
        x25519_scalar_mult(shared, private_key, peer_curve_key);
        // The receiver signs its own key first.
        std::memcpy(signed_keys, public_key, kKeyBytes);
        std::memcpy(signed_keys + kKeyBytes, peer_curve_key, kKeyBytes);
        const receiver_identity& id = current_identity();
        ed25519_create_signature(signed_keys, sizeof signed_keys, id.identity_seed, id.identity_public_key,
                                 signature);
        ok = verify_ctr(shared, 0, signature, kSignatureBytes, sealed);
    }
    if (ok) {
        std::memcpy(record->verify_private_key, private_key, kKeyBytes);
        std::memcpy(record->verify_public_key, public_key, kKeyBytes);
        std::memcpy(record->peer_verify_public_key, peer_curve_key, kKeyBytes);
        std::memcpy(record->peer_identity_key, peer_identity, kKeyBytes);
        std::memcpy(record->verify_shared_secret, shared, kKeyBytes);
        std::memcpy(reply, public_key, kKeyBytes);
        std::memcpy(reply + kKeyBytes, sealed, kSignatureBytes);
        *reply_length = kReplyBytes;
    }
    OPENSSL_cleanse(private_key, sizeof private_key);
    OPENSSL_cleanse(shared, sizeof shared);
    return ok ? 0 : -1;
}

// What the step leaves open, the order of the two keys under the sender's signature and
// where in the key stream its 64 bytes lie, is set by what senders produce: they sign their
// own key first (sender key | receiver key, the mirror of the receiver's signature) and
// encrypt with the key stream running on after the 64 bytes of the receiver's signature.
int32_t pair_verify_step2(air_session* record, const uint8_t* body, uint32_t body_length) {
    if (!record || !body || body_length != kBodyBytes) return -1;
    uint8_t signature[kSignatureBytes];
    if (!verify_ctr(record->verify_shared_secret, kSignatureBytes, body + kHeaderBytes, kSignatureBytes,
                    signature))
        return -1;
    uint8_t signed_keys[2 * kKeyBytes];
    std::memcpy(signed_keys, record->peer_verify_public_key, kKeyBytes);
    std::memcpy(signed_keys + kKeyBytes, record->verify_public_key, kKeyBytes);
    return ed25519_check_signature(signed_keys, sizeof signed_keys, record->peer_identity_key, signature) == 0
               ? 0
               : -1;
}
