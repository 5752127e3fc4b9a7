// X25519 key agreement (RFC 7748) and Ed25519 signatures (RFC 8032, pure variant) for the
// pairing steps: the receiver's long-term identity signs with Ed25519, pair-verify agrees on
// a shared secret with X25519 and checks the sender's Ed25519 signature.
//
// Keys, points and signatures are raw byte strings in the RFCs' encodings: 32-byte scalars,
// u-coordinates, seeds and public keys (little-endian), 64-byte signatures (R, then S).
// Operations on secrets run in constant time; only the checks, which see public data, use
// variable-time arithmetic. Nothing allocates memory or keeps state between calls. SHA-512
// and the random scalars of the batch check come from OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>

// out = X25519(scalar, u); the scalar is clamped, the top bit of u ignored. Returns 0.
int x25519_scalar_mult(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]);

// out = X25519(scalar, 9), computed through the Edwards base-point table (the same result
// as x25519_scalar_mult with u = 9, faster). Returns 0.
int x25519_scalar_base_mult(uint8_t out[32], const uint8_t scalar[32]);

// The RFC 8032 public key of a 32-byte seed.
void ed25519_derive_public_key(const uint8_t seed[32], uint8_t public_key[32]);

// The RFC 8032 signature of the message. `public_key` must be the one derived from `seed`:
// it enters the signature's hash as given.
void ed25519_create_signature(const uint8_t* message, size_t message_length, const uint8_t seed[32],
                              const uint8_t public_key[32], uint8_t signature[64]);

// 0 when the signature holds for the message under the public key, -1 otherwise (also when
// S is not below 2^253 or the key is no curve point).
int ed25519_check_signature(const uint8_t* message, size_t message_length, const uint8_t public_key[32],
                            const uint8_t signature[64]);

// Checks `count` signatures together (random linear combinations of up to 64 at a time,
// single checks for a short rest and for any group whose combined check fails). Writes 1
// (valid) or 0 to each entry of `valid`. Returns 0 when all hold; otherwise bit 0 is set
// when any signature failed and bit 1 when a combined equation failed.
int ed25519_check_batch(const uint8_t* const* messages, const size_t* message_lengths,
                        const uint8_t* const* public_keys, const uint8_t* const* signatures, size_t count,
                        int* valid);
