// Diffie-Hellman over a 64-bit safe prime with generator 2, as package peers speak it.
// OpenSSL 3 refuses groups this small, so the arithmetic is our own (128-bit products). The
// group is far too small to protect anything; the session key does not depend on it.
#pragma once

#include <cstdint>
#include <string>

namespace tvn::dh64 {

uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t m);
uint64_t pow_mod(uint64_t base, uint64_t exponent, uint64_t m);
// Deterministic Miller-Rabin, exact for every 64-bit number.
bool is_prime(uint64_t n);

struct key_pair_t {
    uint64_t prime = 0;
    uint64_t generator = 2;
    uint64_t private_key = 0;
    uint64_t public_key = 0;
};

// A new group (a safe prime of 64 bits, generator 2) and a key pair in it → 0; 999 when the
// system gives no random bytes.
int generate_group(key_pair_t* pair);
// A key pair in the group already set → 0; 2 for a prime that is not a safe prime or a
// generator outside 2 … prime − 2; 999 without random bytes.
int generate_key(key_pair_t* pair);
// The shared value from the peer's public value → 0; 2 for a public value outside 2 … prime − 2.
int shared_secret(const key_pair_t& pair, uint64_t peer_public, uint64_t* secret);

// Decimal text, and back: false for empty text, non-digits or a value above 64 bits.
std::string to_text(uint64_t value);
bool from_text(const std::string& text, uint64_t* value);

}  // namespace tvn::dh64
