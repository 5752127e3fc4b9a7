// X25519 (RFC 7748): the Montgomery ladder, and the base-point multiplication through the
// Edwards table.
#include "server/curve25519.h"

#include "server/ed25519_group.h"

#include <cstring>

namespace {

using pairing_detail::F;
using pairing_detail::fe;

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
    const fe x1 = F::from_bytes(u);
    fe x2 = F::one(), z2 = F::zero(), x3 = x1, z3 = F::one();
    uint32_t swap = 0;
    for (int t = 255; t >= 0; --t) {
        const uint32_t bit = (e[t / 8] >> (t & 7)) & 1;
        swap ^= bit;
        F::cswap(&x2, &x3, swap);
        F::cswap(&z2, &z3, swap);
        swap = bit;
        // Every sum and difference here feeds a product only: none needs carrying.
        const fe a = F::add_uncarried(x2, z2);
        const fe aa = F::sq(a);
        const fe b = F::sub_uncarried(x2, z2);
        const fe bb = F::sq(b);
        const fe ee = F::sub_uncarried(aa, bb);
        const fe c = F::add_uncarried(x3, z3);
        const fe d = F::sub_uncarried(x3, z3);
        const fe da = F::mul(d, a);
        const fe cb = F::mul(c, b);
        x3 = F::sq(F::add_uncarried(da, cb));
        z3 = F::mul(x1, F::sq(F::sub_uncarried(da, cb)));
        x2 = F::mul(aa, bb);
        z2 = F::mul(ee, F::add_uncarried(aa, F::mul_small(ee, 121665)));
    }
    F::cswap(&x2, &x3, swap);
    F::cswap(&z2, &z3, swap);
    F::to_bytes(out, F::mul(x2, F::invert(z2)));
    return 0;
}

int x25519_scalar_base_mult(uint8_t out[32], const uint8_t scalar[32]) {
    uint8_t e[32];
    clamp(e, scalar);
    const pairing_detail::ge_p3 p = pairing_detail::scalar_mult_base(e);
    // The birational map to the Montgomery curve: u = (1 + y) / (1 - y) = (Z + Y) / (Z - Y).
    F::to_bytes(out, F::mul(F::add(p.Z, p.Y), F::invert(F::sub(p.Z, p.Y))));
    return 0;
}
