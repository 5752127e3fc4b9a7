// Scalars modulo the Ed25519 group order L = 2^252 + 27742317777372353535851937790883648493,
// held in nine limbs of 30 bits and reduced with Barrett's method. Constant time.
#pragma once

#include <cstdint>

namespace pairing_detail {

struct scalar25519 {
    uint32_t v[9] = {};
};

// A 64-byte little-endian number (a SHA-512 digest) reduced modulo L.
scalar25519 sc_reduce64(const uint8_t in[64]);

// A 32-byte little-endian number, not reduced (it must be below 2^256).
scalar25519 sc_from_bytes(const uint8_t in[32]);

// (a * b + c) mod L for a, b, c below 2^256.
scalar25519 sc_muladd(const scalar25519& a, const scalar25519& b, const scalar25519& c);

// (a + b) mod L for a, b below L.
scalar25519 sc_add(const scalar25519& a, const scalar25519& b);

// (L - a) mod L for a below L.
scalar25519 sc_negate(const scalar25519& a);

void sc_to_bytes(uint8_t out[32], const scalar25519& s);

}  // namespace pairing_detail
