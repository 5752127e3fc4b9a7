// The receiver's long-term Ed25519 identity, one for the whole process. Senders learn its
// public key from the announcement, from "/info" and from "/pair-setup"; pair-verify proves
// possession of the private key by signing with it. The key pair comes from a 32-byte seed
// kept per user, so the receiver keeps its identity across runs.
#pragma once

#include <cstddef>
#include <cstdint>

struct receiver_identity {
    uint8_t identity_seed[32];        // the Ed25519 private key, RFC 8032 seed form
    uint8_t identity_public_key[32];  // its public key
};

// The process-wide identity: all zero until the first pairing_identity_init. Written on the
// server's start path before any connection is served, read afterwards without a lock.
const receiver_identity& current_identity();

// With `generate`: draws a new seed from the secure random source, derives its public key,
// makes both the process-wide identity and copies the seed to `seed` (for the caller to
// keep) and the public key to `public_key`. Without: derives the public key of the seed in
// `seed` and does the same. False, with the identity unchanged, when a buffer is missing
// or the random source fails.
bool pairing_identity_init(uint8_t* seed, uint8_t* public_key, bool generate);

// The "/pair-setup" answer: copies the 32-byte key into the reply and sets the reply length
// to 32. -1 unless key, reply and reply length are given, the key is 32 bytes and the reply
// has room for 32; 0 otherwise.
int pair_setup_copy_public_key(const uint8_t* key, size_t key_length, uint8_t* reply, size_t* reply_length);

// Loads the identity seed kept as the binary value "sk" under the user's key
// "Software\Vexo\Sharing", or creates and keeps a new one when there is none of 32 bytes,
// sets the process-wide identity and copies its public key to `public_key`. The seed is
// stored as the user's private data (a file only the user can read). False, with
// `public_key` untouched, only when no identity could be made.
bool mv_load_identity(uint8_t public_key[32]);
