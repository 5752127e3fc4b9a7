// AES-GCM through OpenSSL's EVP interface, as pair-setup uses it: the key size (16, 24 or 32
// bytes) selects AES-128, AES-192 or AES-256, and the IV has as many bytes as the key.
// Tags are 16 bytes. Both return false, with the output length 0, on a missing buffer, an
// unsupported key size or a failure of the library; a decryption whose tag does not match
// also wipes what it had written, so no unauthenticated plaintext leaves it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kGcmTagBytes = 16;

// Additional data is authenticated only when `aad` is given with a positive length.
bool aes_gcm_encrypt(const uint8_t* plaintext, size_t length, const uint8_t* aad, size_t aad_length,
                     const uint8_t* key, const uint8_t* iv, size_t key_size, uint8_t* ciphertext,
                     size_t* ciphertext_length, uint8_t tag[kGcmTagBytes]);

bool aes_gcm_decrypt(const uint8_t* ciphertext, size_t length, const uint8_t tag[kGcmTagBytes],
                     const uint8_t* aad, size_t aad_length, const uint8_t* key, const uint8_t* iv,
                     size_t key_size, uint8_t* plaintext, size_t* plaintext_length);
