/*
 * Encrypts and decrypts whole messages with AES-GCM, one fresh OpenSSL context per call, so no
 * state is kept between messages. Both directions share a setup step that picks the cipher, sets
 * the IV length, loads key and IV and feeds in the additional data; the text and then the tag
 * follow. The output length is zeroed first and set only at the end, so a nonzero length implies
 * success.
 */
#include "server/aes_gcm.h"

#include <openssl/crypto.h>

#include <climits>

#include "server/evp_cipher.h"

namespace {

// A context keyed for one message, the IV as long as the key; null on any failure.
evp_cipher_ctx start(bool encrypt, const uint8_t* key, const uint8_t* iv, size_t key_size, const uint8_t* aad,
                     size_t aad_length) {
    const EVP_CIPHER* cipher = aes_for_key_size(kAesGcm, key_size);
    // EVP takes lengths as int, so a larger size_t would be cut by the cast below.
    if (!cipher || !key || !iv || aad_length > INT_MAX) return nullptr;
    evp_cipher_ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    const int enc = encrypt ? 1 : 0;
    // The order matters: the cipher is chosen without key or IV, then the IV length is set, and
    // only then are both loaded. GCM assumes a 12-byte IV otherwise, and would read just 12 bytes
    // of a 16-byte one.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(key_size), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, iv, enc) != 1) {
        return nullptr;
    }
    int n = 0;
    // A null output buffer marks the input as additional data, which has to go in before any of
    // the text.
    if (aad && aad_length > 0 &&
        EVP_CipherUpdate(ctx.get(), nullptr, &n, aad, static_cast<int>(aad_length)) != 1) {
        return nullptr;
    }
    return ctx;
}

}  // namespace

bool aes_gcm_encrypt(const uint8_t* plaintext, size_t length, const uint8_t* aad, size_t aad_length,
                     const uint8_t* key, const uint8_t* iv, size_t key_size, uint8_t* ciphertext,
                     size_t* ciphertext_length, uint8_t tag[kGcmTagBytes]) {
    if (!ciphertext_length) return false;
    *ciphertext_length = 0;
    // An empty message may come with a null plaintext, but the output buffer is required even
    // then.
    if ((!plaintext && length > 0) || !ciphertext || !tag || length > INT_MAX) return false;
    evp_cipher_ctx ctx = start(true, key, iv, key_size, aad, aad_length);
    if (!ctx) return false;
    int n = 0, tail = 0;
    // The tag can be read only after the final call. An empty message skips the update and still
    // gets a tag, which then covers just the additional data.
    if ((length > 0 &&
         EVP_EncryptUpdate(ctx.get(), ciphertext, &n, plaintext, static_cast<int>(length)) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), ciphertext + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, tag) != 1) {
        return false;
    }
    *ciphertext_length = static_cast<size_t>(n + tail);
    return true;
}

bool aes_gcm_decrypt(const uint8_t* ciphertext, size_t length, const uint8_t tag[kGcmTagBytes],
                     const uint8_t* aad, size_t aad_length, const uint8_t* key, const uint8_t* iv,
                     size_t key_size, uint8_t* plaintext, size_t* plaintext_length) {
    if (!plaintext_length) return false;
    *plaintext_length = 0;
    if ((!ciphertext && length > 0) || !plaintext || !tag || length > INT_MAX) return false;
    evp_cipher_ctx ctx = start(false, key, iv, key_size, aad, aad_length);
    if (!ctx) return false;
    // The control call takes a non-const pointer, so it is given a copy of the caller's tag.
    uint8_t expected[kGcmTagBytes];
    for (size_t i = 0; i < kGcmTagBytes; ++i)
        expected[i] = tag[i];
    int n = 0, tail = 0;
    // The expected tag must be in place before the final call, which does the comparison and fails
    // on a mismatch.
    const bool ok = (length == 0 || EVP_DecryptUpdate(ctx.get(), plaintext, &n, ciphertext,
                                                      static_cast<int>(length)) == 1) &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, expected) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), plaintext + n, &tail) == 1;
    // The update has already written plaintext before the tag is checked, hence the wipe of the
    // whole `length`, which GCM output never exceeds.
    if (!ok) {
        OPENSSL_cleanse(plaintext, length);
        return false;
    }
    *plaintext_length = static_cast<size_t>(n + tail);
    return true;
}
