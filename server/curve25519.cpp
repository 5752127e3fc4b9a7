// X25519 (RFC 7748): the Montgomery ladder over 64-bit signed limbs, and the base-point
// multiplication through the Edwards table.
#include "server/curve25519.h"

#include "server/ed25519_group.h"

#include <cstring>

namespace {

using L = pairing_detail::fe_ops<int64_t>;
using lfe = pairing_detail::fe25519<int64_t>;

void clamp(uint8_t e[32], const uint8_t scalar[32]) {
    std::memcpy(e, scalar, 32);
    e[0] &= 248;
    e[31] &= 127;
    e[31] |= 64;
}

}  // namespace

int x25519_scalar_mult(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]) {
    uint8_t e[32];
    clamp(e, scalar);
    const lfe x1 = L::from_bytes(u);
    lfe x2 = L::one(), z2 = L::zero(), x3 = x1, z3 = L::one();
    uint32_t swap = 0;
    for (int t = 255; t >= 0; --t) {
        const uint32_t bit = (e[t / 8] >> (t & 7)) & 1;
        swap ^= bit;
        L::cswap(&x2, &x3, swap);
        L::cswap(&z2, &z3, swap);
        swap = bit;
        const lfe a = L::add(x2, z2);
        const lfe aa = L::sq(a);
        const lfe b = L::sub(x2, z2);
        const lfe bb = L::sq(b);
        const lfe ee = L::sub(aa, bb);
        const lfe c = L::add(x3, z3);
        const lfe d = L::sub(x3, z3);
        const lfe da = L::mul(d, a);
        const lfe cb = L::mul(c, b);
        x3 = L::sq(L::add(da, cb));
        z3 = L::mul(x1, L::sq(L::sub(da, cb)));
        x2 = L::mul(aa, bb);
        z2 = L::mul(ee, L::add(aa, L::mul_small(ee, 121665)));
    }
    L::cswap(&x2, &x3, swap);
    L::cswap(&z2, &z3, swap);
    L::to_bytes(out, L::mul(x2, L::invert(z2)));
    return 0;
}

int x25519_scalar_base_mult(uint8_t out[32], const uint8_t scalar[32]) {
    using pairing_detail::F;
    uint8_t e[32];
    clamp(e, scalar);
    const pairing_detail::ge_p3 p = pairing_detail::scalar_mult_base(e);
    // The birational map to the Montgomery curve: u = (1 + y) / (1 - y) = (Z + Y) / (Z - Y).
    F::to_bytes(out, F::mul(F::add(p.Z, p.Y), F::invert(F::sub(p.Z, p.Y))));
    return 0;
}
