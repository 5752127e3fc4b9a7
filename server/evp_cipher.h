// Ownership of OpenSSL cipher contexts (freeing one also wipes the key schedule it holds),
// and the choice of AES by key size.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>

struct evp_cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using evp_cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, evp_cipher_ctx_free>;

// One mode of AES, as OpenSSL names a cipher for each key size.
struct aes_mode {
    const EVP_CIPHER* (*aes128)();
    const EVP_CIPHER* (*aes192)();
    const EVP_CIPHER* (*aes256)();
};
inline constexpr aes_mode kAesCbc = {EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc};
inline constexpr aes_mode kAesGcm = {EVP_aes_128_gcm, EVP_aes_192_gcm, EVP_aes_256_gcm};

// The cipher for a key of 16, 24 or 32 bytes; null for any other size.
inline const EVP_CIPHER* aes_for_key_size(const aes_mode& mode, size_t key_size) {
    switch (key_size) {
        case 16:
            return mode.aes128();
        case 24:
            return mode.aes192();
        case 32:
            return mode.aes256();
        default:
            return nullptr;
    }
}
